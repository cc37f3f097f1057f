// The query editor table: a walk over a query's rows as the database filter pass makes
// it (read each row, change some cells, look back at earlier rows and change them too),
// after which the target table holds every row with the changes. Paged on MariaDB
// (client library and ODBC), direct on internal_sql; the page's edge cases and the
// errors of misuse.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/sql_connection.h"
#include "database/sql_query_editor_table.h"
#include "database/sql_query_result.h"
#include "database/sql_table_loader.h"
#include "profile_database_support.h"
#include "sql_test_support.h"
#include "tables/table.h"
#include "tables/table_sort.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Columns of the source table and of the editor's header, in order.
enum : uint32_t { kLoadOrder = 0, kFlag = 1, kN = 2, kX = 3, kT = 4, kTime = 5 };
const char* const kSelect = "select loadorder, flag, n, x, t, date_time from qe_src order by loadorder";
constexpr int64_t kBaseTime = 1700000000;

// The source values of row i; n is NULL now and then, and negative for the first rows.
bool NIsNull(int64_t i) { return i % 97 == 5; }
int64_t SourceN(int64_t i) { return i * 3 - 8; }  // never -1, which a 4-byte cell reads as NULL
std::string SourceText(int64_t i) { return "row " + std::to_string(i) + (i % 2 == 0 ? " é" : ""); }

std::string IntText(int64_t v) { return v == kSQLNullInteger ? "NULL" : std::to_string(v); }
std::string DoubleText(double v) {
  char text[40];
  snprintf(text, sizeof(text), "%.17g", v);
  return text;
}

// A profile on one back end ("internal_sql", or "mysql" / "odbc_mysql" on the test
// server in a database of its own, dropped at the end), its database open.
struct EditorProfile {
  CombinedProfile p;
  ScopedEnvironment environment;
  std::string databaseName;
  ThreadStruct* ts = p.ts;
  ConfigNode* header = nullptr;

  EditorProfile(const std::map<std::string, std::string>& server, const std::string& type,
                const std::string& overlay = "")
      : p("combined", overlay) {
    if (type != "internal_sql") {
      databaseName = UseSQLTestServer(p, environment, server, type, "qqe");
    }
    p.Set("database.tuning.load_data_rows_per_block", "700");
    open_database(ts, false);
    header = new_ConfigNode_named(ts, nullptr, "header");
    for (auto [column, type] : std::vector<std::pair<const char*, const char*>>{{"loadorder", "int64"},
                                                                               {"flag", "int8"},
                                                                               {"n", "int32"},
                                                                               {"x", "float"},
                                                                               {"t", "varchar"},
                                                                               {"date_time", "int64"}})
      config_set_string(ts, header, (std::string(column) + ".table_field_type").c_str(), type);
  }
  ~EditorProfile() {
    delete_ConfigNode(ts, header);
    if (!databaseName.empty()) {
      try {
        delete Connection()->ExecuteQuery(ts, ("drop database if exists " + databaseName).c_str(), __FILE__,
                                          __LINE__);
      } catch (const sstring&) {
        ts->ClearError();
      }
    }
  }
  SQLConnection* Connection() { return get_database(ts)->GetSQLConnection(ts); }
  bool Direct() { return Connection()->GetServerType() == SQL_SERVER_TYPE_INTERNAL_SQL; }

  // The source table qe_src with rows 0 to count - 1.
  void MakeSource(int64_t count) {
    SQLTableLoader loader(ts, Connection(), "qe_src", true, false, false);
    loader.AddColumn(ts, SQL_LOADER_COLUMN_INT, "loadorder", 64, false);
    loader.AddColumn(ts, SQL_LOADER_COLUMN_INT, "flag", 8, false);
    loader.AddColumn(ts, SQL_LOADER_COLUMN_INT, "n", 32, false);
    loader.AddColumn(ts, SQL_LOADER_COLUMN_DOUBLE, "x", 0, false);
    loader.AddColumn(ts, SQL_LOADER_COLUMN_STRING, "t", 40, false);
    loader.AddColumn(ts, SQL_LOADER_COLUMN_DATETIME, "date_time", 0, false);
    for (int64_t i = 0; i < count; i++) {
      loader.SetIntCell(ts, "loadorder", i);
      loader.SetIntCell(ts, "flag", 0);
      loader.SetIntCell(ts, "n", NIsNull(i) ? kSQLNullInteger : SourceN(i));
      loader.SetDoubleCell(ts, static_cast<double>(i) + 0.5);
      loader.SetStringCell(ts, "t", SourceText(i).c_str());
      loader.SetDateTimeCell(ts, "date_time", kBaseTime + i * 60);
    }
    loader.Finish(ts);
  }

  // The editor over the source query into qe_tgt, as the filter pass makes it; in
  // direct mode the query creates the target table.
  std::unique_ptr<SQLQueryEditorTable> Open(int64_t expectedRows, int64_t lookback, const char* query = kSelect,
                                            const char* target = "qe_tgt") {
    return std::make_unique<SQLQueryEditorTable>(ts, sstring(query), sstring(target), header, 0,
                                                 static_cast<uint64_t>(expectedRows), lookback);
  }

  // Every row of the table in loadorder order, as texts.
  Rows Dump(const char* table) {
    Rows rows;
    std::unique_ptr<SQLQueryResult> result(Connection()->ExecuteQuery(
        ts, (std::string("select loadorder, flag, n, x, t, date_time from ") + table + " order by loadorder").c_str(),
        __FILE__, __LINE__));
    while (SQLQueryResultRow* row = result->FetchRow(ts)) {
      rows.push_back({IntText(row->GetColumnAsInt64(0)), IntText(row->GetColumnAsInt64(1)),
                      IntText(row->GetColumnAsInt64(2)), DoubleText(row->GetColumnAsDouble(3)),
                      row->GetColumnAsVarchar(4), std::to_string(row->GetColumnAsDateTime(5))});
    }
    return rows;
  }
};

// The rows of the source as they are, in Dump's texts.
Rows SourceRows(int64_t count) {
  Rows rows;
  for (int64_t i = 0; i < count; i++)
    rows.push_back({std::to_string(i), "0", NIsNull(i) ? "NULL" : std::to_string(SourceN(i)),
                    DoubleText(static_cast<double>(i) + 0.5), SourceText(i), std::to_string(kBaseTime + i * 60)});
  return rows;
}

// GetIntCells reads what GetIntCell reads for each of the int columns (NULLs in the
// narrow n among them), in an order other than the row's and with a column repeated.
void ExpectIntCellsAgree(ThreadStruct* ts, SQLQueryEditorTable& table, int64_t row) {
  const uint32_t columns[] = {kTime, kN, kLoadOrder, kFlag, kN};
  int64_t cells[5] = {};
  table.GetIntCells(ts, row, columns, 5, cells);
  for (size_t k = 0; k < 5; k++)
    EXPECT_EQ(cells[k], table.GetIntCell(ts, row, columns[k], false)) << "row " << row << ", column " << columns[k];
}

// GetIntCells as the first read of a row (it finds the row itself: in the read-ahead
// block, or after another row was changed) gives the row's values as expected holds
// them, a NULL in the 1-byte flag or the 4-byte n among them.
void ExpectIntCellsOfUnreadRow(ThreadStruct* ts, SQLQueryEditorTable& table, int64_t row, const Rows& expected) {
  const uint32_t columns[] = {kN, kFlag, kTime, kLoadOrder, kFlag};
  int64_t cells[5] = {};
  table.GetIntCells(ts, row, columns, 5, cells);
  for (size_t k = 0; k < 5; k++)
    EXPECT_EQ(IntText(cells[k]), expected[row][columns[k]]) << "row " << row << ", column " << columns[k];
}

// Walks every row as the filter pass does and changes the table; the same changes are
// made to expected. Each row's n is doubled (every third row) and its text replaced
// (every 250th row); lookback rows back, the earlier row is read (it must show those
// changes) and its flag (NULL every seventh time) and x set. Checks every value read on
// the way, also through GetIntCells before and after the row's changes.
void WalkAndEdit(EditorProfile& e, SQLQueryEditorTable& table, int64_t count, int64_t lookback, Rows& expected) {
  ThreadStruct* ts = e.ts;
  for (int64_t i = 0; i < count; i++) {
    ASSERT_TRUE(table.HasRow(ts, i)) << i;
    ExpectIntCellsOfUnreadRow(ts, table, i, expected);
    ASSERT_EQ(table.GetIntCell(ts, i, kLoadOrder, false), i);
    ASSERT_EQ(table.GetIntCell(ts, i, kN, false), NIsNull(i) ? kTableNullInt : SourceN(i)) << i;
    ASSERT_EQ(table.GetFloatCell(ts, i, kX), static_cast<double>(i) + 0.5);
    ASSERT_EQ(std::string(table.GetStringCell(ts, i, kT)), SourceText(i));
    ASSERT_EQ(table.GetIntCell(ts, i, kTime, false), kBaseTime + i * 60);
    if (i % 3 == 0 && !NIsNull(i)) {
      table.SetIntCell(ts, i, kN, SourceN(i) * 2);
      expected[i][kN] = std::to_string(SourceN(i) * 2);
    }
    if (i % 250 == 0) {
      std::string text = "changed " + std::to_string(i);
      table.SetStringCell(ts, i, kT, text.c_str());
      expected[i][kT] = text;
    }
    ExpectIntCellsAgree(ts, table, i);
    if (lookback > 0 && i >= lookback) {
      int64_t back = i - lookback;
      ExpectIntCellsOfUnreadRow(ts, table, back, expected);
      ASSERT_EQ(expected[back][kN], IntText(table.GetIntCell(ts, back, kN, false))) << back;
      ASSERT_EQ(expected[back][kT], table.GetStringCell(ts, back, kT)) << back;
      int64_t flag = back % 7 == 0 ? kTableNullInt : 1;
      table.SetIntCell(ts, back, kFlag, flag);
      table.SetFloatCell(ts, back, kX, -static_cast<double>(back) - 0.25);
      expected[back][kFlag] = IntText(flag);
      expected[back][kX] = DoubleText(-static_cast<double>(back) - 0.25);
      ExpectIntCellsAgree(ts, table, back);
    }
  }
  ASSERT_FALSE(table.HasRow(ts, count));
}

class QueryEditorTableTest : public ::testing::TestWithParam<const char*> {};

// The main use, on each back end: 2500 rows (three pages) with a lookback of 10; the
// target holds every row once, with every change, also those made to rows that had
// moved to the front of the next page.
TEST_P(QueryEditorTableTest, AWalkWritesEveryRowWithItsChanges) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  std::string type = GetParam();
  if (type != "internal_sql") SKIP_WITHOUT_SQL_SERVER(server);
  EditorProfile e(server, type);
  constexpr int64_t kRows = 2500;
  e.MakeSource(kRows);
  Rows expected = SourceRows(kRows);
  {
    std::unique_ptr<SQLQueryEditorTable> table = e.Open(kRows, 10);
    EXPECT_EQ(table->IsDirectAccess(), type == "internal_sql");
    EXPECT_EQ(table->GetNumRows(), kRows);
    EXPECT_EQ(std::string(table->name.text), "sqedit_qe_tgt");
    WalkAndEdit(e, *table, kRows, 10, expected);
    if (HasFailure()) return;
    table->Finish(e.ts);
    if (!table->IsDirectAccess()) {
      EXPECT_EQ(table->GetRowsUploaded(), static_cast<uint64_t>(kRows));
    }
  }
  EXPECT_EQ(e.Dump("qe_tgt"), expected);
  // The page table is gone with the editor.
  EXPECT_FALSE(Table::TableExists(e.ts, sstring("sqedit_lft_qe_tgt")));
}

// Direct mode with an empty query edits an existing table in place.
TEST(QueryEditorTable, DirectModeWithoutAQueryEditsTheTableInPlace) {
  EditorProfile e({}, "internal_sql");
  e.MakeSource(30);
  Rows expected = SourceRows(30);
  {
    std::unique_ptr<SQLQueryEditorTable> table = e.Open(30, 5, "", "qe_src");
    ASSERT_TRUE(table->IsDirectAccess());
    WalkAndEdit(e, *table, 30, 5, expected);
  }  // the destructor finishes it
  EXPECT_EQ(e.Dump("qe_src"), expected);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, QueryEditorTableTest, ::testing::Values("internal_sql", "mysql", "odbc_mysql"));

// The page on MariaDB: its edges and what the database's connections do.
class QueryEditorPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = SQLTestServerSettings();
    SKIP_WITHOUT_SQL_SERVER(server);
    e = std::make_unique<EditorProfile>(server, "mysql");
  }
  std::map<std::string, std::string> server;
  std::unique_ptr<EditorProfile> e;
};

TEST_F(QueryEditorPageTest, AQueryWithoutRowsStillCreatesTheTarget) {
  e->MakeSource(0);
  std::unique_ptr<SQLQueryEditorTable> table = e->Open(0, 0);
  EXPECT_TRUE(table->IsQueryDone());
  EXPECT_EQ(table->GetPageSize(), 0);
  EXPECT_FALSE(table->HasRow(e->ts, 0));
  table->Finish(e->ts);
  EXPECT_EQ(table->GetRowsUploaded(), 0u);
  EXPECT_TRUE(e->Connection()->TableExists(e->ts, "qe_tgt"));
  EXPECT_EQ(e->Dump("qe_tgt"), Rows());
}

TEST_F(QueryEditorPageTest, ExactlyOnePageOfRows) {
  e->MakeSource(1000);
  std::unique_ptr<SQLQueryEditorTable> table = e->Open(1000, 0);
  // The page is full; only a page move would find that no row follows.
  EXPECT_FALSE(table->IsQueryDone());
  EXPECT_EQ(table->GetPageSize(), 1000);
  EXPECT_EQ(table->GetIntCell(e->ts, 999, kLoadOrder, false), 999);
  EXPECT_EQ(table->GetRowsUploaded(), 0u);
  EXPECT_FALSE(table->HasRow(e->ts, 1000));
  EXPECT_TRUE(table->IsQueryDone());
  table->Finish(e->ts);
  EXPECT_EQ(table->GetRowsUploaded(), 1000u);
  EXPECT_EQ(e->Dump("qe_tgt"), SourceRows(1000));
}

TEST_F(QueryEditorPageTest, ThePageMovesKeepingTheLookbackRows) {
  e->MakeSource(2100);
  std::unique_ptr<SQLQueryEditorTable> table = e->Open(2100, 10);
  table->GetIntCell(e->ts, 999, kLoadOrder, false);
  EXPECT_EQ(table->GetPageStart(), 0);
  EXPECT_EQ(table->GetIntCell(e->ts, 1000, kLoadOrder, false), 1000);
  // Rows 0-989 went out; 990-999 are page rows 0-9, 1000-1989 follow them.
  EXPECT_EQ(table->GetPageStart(), 990);
  EXPECT_EQ(table->GetRowsUploaded(), 990u);
  EXPECT_EQ(table->GetIntCell(e->ts, 990, kLoadOrder, false), 990);
  EXPECT_EQ(table->GetIntCell(e->ts, 1989, kLoadOrder, false), 1989);
  EXPECT_EQ(table->GetRowsUploaded(), 990u);
  // A row that left the page is an error, never another row's value.
  EXPECT_EQ(RaisedMessage(e->ts, [&] { table->GetIntCell(e->ts, 989, kLoadOrder, false); }),
            "$lang_messages.ERROR_QUERY_EDITOR_ROW_NOT_HELD");
  EXPECT_EQ(RaisedMessage(e->ts, [&] { table->SetIntCell(e->ts, 0, kFlag, 1); }),
            "$lang_messages.ERROR_QUERY_EDITOR_ROW_NOT_HELD");
  EXPECT_NE(RaisedText(e->ts, [&] { table->GetIntCell(e->ts, 989, kLoadOrder, false); }).find("row 990 on"),
            std::string::npos);
  // The last page ends with the query; a row after it is not there.
  EXPECT_EQ(table->GetIntCell(e->ts, 2099, kLoadOrder, false), 2099);
  EXPECT_TRUE(table->IsQueryDone());
  EXPECT_EQ(table->GetPageStart(), 1980);
  EXPECT_EQ(table->GetPageSize(), 120);
  EXPECT_NE(RaisedText(e->ts, [&] { table->GetIntCell(e->ts, 2100, kLoadOrder, false); })
                .find("PageForward() called, but queryDone=true; rowsUploaded=1980"),
            std::string::npos);
  table->Finish(e->ts);
  EXPECT_EQ(e->Dump("qe_tgt"), SourceRows(2100));
}

// In the first page too, a row after the query's end raises rather than reading zeros.
TEST_F(QueryEditorPageTest, ARowAfterAShortQueryIsNotThere) {
  e->MakeSource(5);
  std::unique_ptr<SQLQueryEditorTable> table = e->Open(10, 0);
  EXPECT_TRUE(table->IsQueryDone());
  EXPECT_EQ(table->GetPageSize(), 5);
  EXPECT_TRUE(table->HasRow(e->ts, 4));
  EXPECT_FALSE(table->HasRow(e->ts, 5));
  EXPECT_NE(RaisedText(e->ts, [&] { table->GetIntCell(e->ts, 7, kLoadOrder, false); }).find("queryDone=true"),
            std::string::npos);
  table->Finish(e->ts);
  EXPECT_EQ(e->Dump("qe_tgt"), SourceRows(5));
}

// -1 in a 4-byte cell reads as NULL and is written as NULL; StoreIntCell answers the
// bytes stored.
TEST_F(QueryEditorPageTest, MinusOneInANarrowCellIsNull) {
  e->MakeSource(3);
  std::unique_ptr<SQLQueryEditorTable> table = e->Open(3, 0);
  EXPECT_EQ(table->StoreIntCell(e->ts, 1, kN, -1), 0xFFFFFFFFu);
  EXPECT_EQ(table->GetIntCell(e->ts, 1, kN, false), kTableNullInt);
  EXPECT_EQ(table->StoreIntCell(e->ts, 2, kN, 0x100000005), 5u);
  EXPECT_EQ(table->StoreIntCell(e->ts, 2, kLoadOrder, -2), static_cast<uint64_t>(-2));
  table->Finish(e->ts);
  Rows expected = SourceRows(3);
  expected[1][kN] = "NULL";
  expected[2][kN] = "5";
  expected[2][kLoadOrder] = "-2";
  Rows rows = e->Dump("qe_tgt");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], expected[2]);
  EXPECT_EQ(rows[1], expected[0]);
  EXPECT_EQ(rows[2], expected[1]);
}

// The database gives its connection up to the query and opens a second one for the
// loader; the first is ended with the table, dropping the temporary tables it had.
TEST_F(QueryEditorPageTest, TheFirstConnectionEndsWithTheTable) {
  e->MakeSource(1200);
  SQLConnection* first = e->Connection();
  delete first->ExecuteQuery(e->ts, "create table qe_scratch (a int)", __FILE__, __LINE__);
  first->RegisterTemporaryTable(e->ts, "qe_scratch");
  std::unique_ptr<SQLQueryEditorTable> table = e->Open(1200, 0);
  SQLConnection* second = e->Connection();
  EXPECT_NE(second, first);
  // The second connection serves other statements while the query streams.
  EXPECT_TRUE(second->TableExists(e->ts, "qe_scratch"));
  EXPECT_EQ(table->GetIntCell(e->ts, 1100, kLoadOrder, false), 1100);
  table->Finish(e->ts);
  EXPECT_EQ(e->Connection(), second);
  EXPECT_FALSE(second->TableExists(e->ts, "qe_scratch"));
  EXPECT_EQ(e->Dump("qe_tgt").size(), 1200u);
}

// Misuse and unsupported operations raise, on a paged and a direct table alike.
TEST(QueryEditorTable, ErrorsOfMisuse) {
  EditorProfile e({}, "internal_sql");
  e.MakeSource(3);
  for (int64_t lookback : {1000, 5000, -1}) {
    EXPECT_EQ(RaisedMessage(e.ts, [&] { e.Open(3, lookback); }),
              "$lang_messages.ERROR_QUERY_EDITOR_LOOKBACK_OUT_OF_RANGE")
        << lookback;
  }
  // Nothing ran: the target was not made.
  EXPECT_FALSE(Table::TableExists(e.ts, sstring("qe_tgt")));
  EXPECT_NE(RaisedText(e.ts, [&] { e.Open(3, 999); }).find("<nothing"), std::string::npos);

  std::unique_ptr<SQLQueryEditorTable> table = e.Open(3, 0, "", "qe_src");
  ThreadStruct* ts = e.ts;
  struct Case {
    const char* text;
    std::function<void()> call;
  };
  std::vector<Case> cases = {
      {"SQLQueryEditorTable::SetNumRows() is not supported", [&] { table->SetNumRows(1); }},
      {"SQLQueryEditorTable::Clear() is not supported", [&] { table->Clear(ts); }},
      {"SQLQueryEditorTable::AddSetItem() is not supported", [&] { table->AddSetItem(ts, 0, 0, 1); }},
      {"SQLQueryEditorTable::MergeSetCell() is not supported", [&] { table->MergeSetCell(ts, 0, 0, nullptr, 0, 0); }},
      {"SQLQueryEditorTable::GetSetColumnIntegerLists() is not supported",
       [&] { table->GetSetColumnIntegerLists(ts, 0); }},
      {"SQLQueryEditorTable::GetSetCellListNum() is not supported", [&] { table->GetSetCellListNum(ts, 0, 0); }},
      {"SQLQueryEditorTable::Sort() is not supported", [&] { table->Sort(ts, {}); }},
      {"SQLQueryEditorTable::Verify() is not supported", [&] { table->Verify(ts); }},
      {"Internal: GetSSQLConditionRowSelector() is not implemented in MainTableTable",
       [&] { table->GetSSQLConditionRowSelector(ts, nullptr); }},
      {"SQLQueryEditorTable::Dump() called, but directAccess=true", [&] { table->Dump(ts, nullptr); }},
  };
  for (const Case& c : cases) EXPECT_NE(RaisedText(ts, c.call).find(c.text), std::string::npos) << c.text;
  EXPECT_FALSE(table->IsLocalFileTable());
  EXPECT_EQ(table->GetNonUniqueIndexGranularity(ts, "n"), 0);
  EXPECT_NE(RaisedText(ts, [&] { table->GetStringCell(ts, 0, kN); }).find("non-varchar column"), std::string::npos);
  table->Finish(ts);
  EXPECT_NE(RaisedText(ts, [&] { table->GetIntCell(ts, 0, kN, false); }).find("after it was finished"),
            std::string::npos);
}

TEST_F(QueryEditorPageTest, AQueryWhoseColumnsDoNotMatchTheHeader) {
  e->MakeSource(2);
  SQLConnection* before = e->Connection();
  EXPECT_NE(RaisedText(e->ts, [&] { e->Open(2, 0, "select loadorder, n from qe_src"); })
                .find("query result has 2 columns, but table has 6 columns"),
            std::string::npos);
  // Nothing was given up: the database keeps its connection.
  EXPECT_EQ(e->Connection(), before);
  EXPECT_FALSE(e->Connection()->TableExists(e->ts, "qe_tgt"));
}

// A text column of a database field gets the field's length in the target; texts are
// cut there at a character boundary.
TEST_F(QueryEditorPageTest, ATextColumnHasItsFieldsLength) {
  e.reset();
  e = std::make_unique<EditorProfile>(
      server, "mysql",
      R"(combined = { database = { fields = {
           t = { type = "unnormalized_string" log_field = "agent" sql_field_length = "8" } } } })");
  e->MakeSource(12);
  e->Open(12, 0)->Finish(e->ts);
  Rows rows = e->Dump("qe_tgt");
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows[0][kT], "row 0 \xC3\xA9");
  EXPECT_EQ(rows[10][kT], "row 10 ");
  EXPECT_EQ(rows[11][kT], "row 11");
}

TEST_F(QueryEditorPageTest, DumpShowsThePage) {
  e->MakeSource(2);
  std::unique_ptr<SQLQueryEditorTable> table = e->Open(2, 0);
  table->SetIntCell(e->ts, 1, kN, -1);
  std::ostringstream out;
  table->Dump(e->ts, &out);
  EXPECT_EQ(out.str(),
            "Dumping page:\n"
            "[pageRownum=0; queryRownum=0]: 0, 0, -8, 0, row 0 é, 1700000000, \n"
            "[pageRownum=1; queryRownum=1]: 1, 0, 9223372036854775807, 1, row 1, 1700000060, \n");
}

}  // namespace
