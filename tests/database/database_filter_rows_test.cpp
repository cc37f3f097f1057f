// The database-filter pass as its row built-ins and the column indexes see it: a profile
// on internal_sql with lines loaded into its main table, the main table (or a table with
// its columns) made the thread's filter table, and rows visited one by one as the pass
// visits them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "core/raise_text.h"
#include "core/sync_batch.h"
#include "core/thread_ostream.h"
#include "database/column_indexes.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/database_filters.h"
#include "database/database_info.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"
#include "database/sql_table_loader.h"
#include "database/storing_context.h"
#include "log/log_entry.h"
#include "profile_database_support.h"
#include "tables/integer_lists.h"
#include "tables/local_file_table.h"
#include "tables/table.h"
#include "tables/table_factory.h"

namespace {

// One field of each kind the pass treats differently: normalized (one with list
// granularity 0, so its lists are exact), not indexed, an int kept per row, aggregated
// int and float, and an unnormalized string.
const char* const kFields = R"(
    date_time = { type = "string" log_field = "date_time" }
    page = { type = "string" log_field = "page" index_granularity = "0" }
    host = { type = "string" log_field = "host" }
    status = { type = "string" log_field = "server_response" index = "false" }
    code = { type = "int" log_field = "server_response" aggregation_method = "none" }
    bytes = { type = "int" log_field = "size" }
    seconds = { type = "float" log_field = "size" }
    agent_text = { type = "unnormalized_string" log_field = "agent" sql_field_length = "40" }
)";

std::string Line(int i) {
  char line[300];
  snprintf(line, sizeof(line),
           "10.1.2.%d - - [05/Mar/2024:13:%02d:07 +0000] \"GET /p%d.html HTTP/1.1\" %d %d \"-\" \"agent%d\"", i % 3,
           i % 7, (i * 7) % 5, i % 4 == 0 ? 404 : 200, 100 + i, i % 2);
  return line;
}

// Collects the debug lines of one category while it lives.
struct DebugCapture {
  ThreadStruct* ts;
  uint64_t flags;
  bool parsed;
  std::ostringstream out;
  std::ostream* savedTarget;
  DebugCapture(ThreadStruct* t, char letter)
      : ts(t), flags(t->debugFlags), parsed(t->debugFlagsParsed), savedTarget(t->outputBuffer->target) {
    ts->debugFlags = flags | (uint64_t{1} << DebugCategoryOfLetter(letter));
    ts->debugFlagsParsed = true;
    ts->outputBuffer->target = &out;
  }
  ~DebugCapture() {
    ts->outputBuffer->target = savedTarget;
    ts->debugFlags = flags;
    ts->debugFlagsParsed = parsed;
  }
  std::string Text() const { return out.str(); }
};

struct FilterRows {
  CombinedProfile p;
  ThreadStruct* ts = p.ts;
  SQLDatabase* db = nullptr;
  LocalFileTable* table = nullptr;
  int loaded = 0;

  explicit FilterRows(int lines, const std::string& groups = "") {
    ConfigNode* database = p.profile->GetSubnode(ts, "database");
    for (const char* name : {"fields", "cross_reference_groups"}) {
      if (ConfigNode* node = database->GetSubnode(ts, name, false, false, false, true)) database->DeleteNode(ts, node);
    }
    std::string text = std::string("combined = {\n database = {\n  fields = {\n") + kFields +
                       "  }\n  cross_reference_groups = {\n" + groups + "  }\n }\n}\n";
    ParseConfigText(ts, p.profile, text.c_str(), "test fields", CFG_MODE_FILE);
    RefreshConfigCaches(ts);
    p.gs->volatileRoot = p.gs->root->GetSubnode(ts, "volatile", false, false, true);
    open_database(ts, false);
    db = static_cast<SQLDatabase*>(get_database(ts));
    db->DropSessionsTable(ts);
    db->CreateMainTable(ts);
    db->CreateItemnumTable(ts);
    Load(lines);
  }
  ~FilterRows() {
    Close();
    DiscardIndexBuilds(ts);
    ts->databaseFilter = DatabaseFilterContext();
    ts->currentDatabaseFilterRow = 0;
    ts->rebuildingAllRows = false;
    ts->skipXrefBuild = false;
    ts->xrefGroupBuilds.clear();
    ts->xrefGroupBuildsPrepared = false;
  }

  // Appends lines to the main table.
  void Load(int lines) {
    LogEntry entry(ts);
    for (int i = 0; i < lines; i++, loaded++) {
      entry.SetLine(ts, Line(loaded).c_str());
      db->AddMainTableRow(ts, &entry);
    }
    db->ReleaseTableLoader(ts);
  }

  int64_t Field(const char* name) { return get_database_field_num(ts, name); }
  uint32_t Column(const char* field) { return static_cast<uint32_t>(db->GetMainTableColumnNum(ts, Field(field))); }

  // Makes t the filter table of the pass, its column fields as the pass fills them.
  void Use(LocalFileTable* t) {
    table = t;
    ts->currentDatabaseFilterTable = t;
    DatabaseFilterContext& c = ts->databaseFilter;
    c.columnFields.assign(static_cast<size_t>(t->numColumns), -1);
    DatabaseFieldsInfo* fields = get_database_fields_info(ts);
    for (int64_t n = 0; n < fields->GetNumberOfFields(); n++) {
      size_t column = static_cast<size_t>(db->GetMainTableColumnNum(ts, n));
      if (column < c.columnFields.size()) c.columnFields[column] = static_cast<int32_t>(n);
    }
    c.numRows = t->GetNumRows();
    c.firstRow = 0;
  }
  void OpenMainTable() { Use(NewLocalFileTable(ts, nullptr, db->MainTableSQLName(ts).text, true, false, nullptr, false, 0)); }
  void Close() {
    ts->currentDatabaseFilterTable = nullptr;
    release_table(ts, table);
    table = nullptr;
  }

  // The result's text, or "error:" and the raised text.
  std::string Eval(const std::string& code) {
    try {
      ConfigNode* result = ts->EvaluateCodeText(code.c_str());
      std::string out = result->GetStringValue(ts);
      delete_ConfigNode(ts, result);
      return out;
    } catch (const sstring& message) {
      std::string text = message.text;
      ts->ClearError();
      return "error:" + text;
    }
  }

  // Runs internal_optimize over rows [from, to) of the filter table, then closes it.
  // Indexes every loaded row from row 0, without cross-reference tables, as a rebuild
  // does; rebuildingAllRows stays set.
  void IndexAllRows(int64_t rows) {
    OpenMainTable();
    ts->rebuildingAllRows = true;
    ts->skipXrefBuild = true;
    ts->databaseFilter.mainTableRowBase = 0;
    Optimize(0, rows);
    Close();
    db->CompleteIndexBuilds(ts);
  }
  void Optimize(int64_t from, int64_t to) {
    for (int64_t row = from; row < to; row++) {
      ts->currentDatabaseFilterRow = row;
      ASSERT_EQ(Eval("internal_optimize_current_database_filter_row()"), "");
    }
  }

  // The index entries of the main table: name -> (column, rows_indexed, granularity).
  std::map<std::string, std::string> IndexEntries() {
    std::map<std::string, std::string> entries;
    LocalFileTable* t = NewLocalFileTable(ts, nullptr, db->MainTableSQLName(ts).text, false, true, nullptr, false, 0);
    ConfigNode* indices = t->infoNode->FindDirectSubnode(ts, "indices", 7);
    for (int64_t i = 0; indices != nullptr && i < indices->SubnodeCount(); i++) {
      ConfigNode* e = indices->SubnodeAt(i);
      auto text = [&](const char* key) {
        ConfigNode* n = e->FindDirectSubnode(ts, key, strlen(key));
        return n != nullptr ? std::string(n->GetStringValue(ts)) : std::string("-");
      };
      entries[e->GetName()] = text("field") + " " + text("rows_indexed") + " " + text("granularity");
    }
    release_table(ts, t);
    return entries;
  }

  // The first column of every row a statement gives, each followed by a blank.
  std::string Values(const std::string& statement) {
    std::string out;
    std::unique_ptr<SQLQueryResult> result(
        db->GetSQLConnection(ts)->RunQuery(ts, sstring(statement.c_str()), __FILE__, __LINE__));
    while (SQLQueryResultRow* row = result->FetchRow(ts)) out += std::to_string(row->GetColumnAsInt64(0)) + " ";
    return out;
  }

  // Every integer cell of the main table, row by row.
  std::vector<std::vector<int64_t>> MainRows() {
    std::vector<std::vector<int64_t>> rows;
    LocalFileTable* t = NewLocalFileTable(ts, nullptr, db->MainTableSQLName(ts).text, false, true, nullptr, false, 0);
    for (int64_t r = 0; r < t->GetNumRows(); r++) {
      std::vector<int64_t> row;
      for (uint32_t c = 0; c < static_cast<uint32_t>(t->numColumns); c++)
        if (t->GetColumnType(c) != TABLE_COLUMN_VARCHAR && t->GetColumnType(c) != TABLE_COLUMN_FLOAT)
          row.push_back(t->GetIntCell(ts, r, c, false));
      rows.push_back(row);
    }
    release_table(ts, t);
    return rows;
  }

  // The loadorders of the rows a query selects, in row order.
  std::string Loadorders(const std::string& where, bool indexes) {
    Eval(std::string("volatile.disable_ssql_indices = ") + (indexes ? "false" : "true"));
    std::string out;
    std::unique_ptr<SQLQueryResult> result(db->GetSQLConnection(ts)->RunQuery(
        ts, sstring(("select loadorder from main_table where " + where).c_str()), __FILE__, __LINE__));
    while (SQLQueryResultRow* row = result->FetchRow(ts)) out += std::to_string(row->GetColumnAsInt64(0)) + " ";
    result.reset();
    Eval("volatile.disable_ssql_indices = false");
    return out;
  }

  // Row numbers (from 1) of list v of a main-table index, read as a query reads it; "stale"
  // when the table engine would have to catch it up first.
  std::string Listed(const char* field, int64_t v) {
    LocalFileTable* t = NewLocalFileTable(ts, nullptr, db->MainTableSQLName(ts).text, false, true, nullptr, false, 0);
    IntegerLists* lists = t->GetNonUniqueIndex(ts, field, false, true);
    std::string out = "stale";
    if (lists != nullptr) {
      out.clear();
      ListIterator it;
      lists->IntegratePendingItems(ts, v);
      for (int64_t r = lists->StartListIteration(ts, v, &it); r != kListIterationEnd; r = lists->GetNextListItem(ts, &it))
        out += std::to_string(r) + " ";
      delete lists;
    }
    release_table(ts, t);
    return out;
  }

  // The rows (from 1) whose cell in the field's column holds v.
  std::string Holding(const char* field, int64_t v) {
    LocalFileTable* t = NewLocalFileTable(ts, nullptr, db->MainTableSQLName(ts).text, false, true, nullptr, false, 0);
    std::string out;
    uint32_t c = Column(field);
    for (int64_t r = 0; r < t->GetNumRows(); r++)
      if (t->GetIntCell(ts, r, c, false) == v) out += std::to_string(r + 1) + " ";
    release_table(ts, t);
    return out;
  }

  // The cross-reference table holds each page's bytes once: its sums equal main_table's
  // for every page that has rows (at least three of them).
  void ExpectXrefHoldsEachPagesBytesOnce() {
    int64_t pages = 0;
    for (int64_t v = 0; v < 12; v++) {
      std::string where = " where page = " + std::to_string(v);
      std::string main = Values("select sum(bytes) from main_table" + where);
      if (main.empty() || main == "9223372036854775807 ") continue;
      EXPECT_EQ(Values("select sum(bytes) from xref0" + where), main) << v;
      pages++;
    }
    EXPECT_GE(pages, 3);
  }

  // Every equality query on the indexed item fields selects what a full scan selects.
  void ExpectQueriesMatchScans() {
    for (const char* field : {"page", "host", "date_time", "code"}) {
      std::string column = field == std::string("date_time") ? "bottomleveldate" : field;
      std::vector<int64_t> values = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
      if (field == std::string("code")) values = {0, 1, 200, 404, 405};
      for (int64_t v : values) {
        std::string where = column + " = " + std::to_string(v);
        EXPECT_EQ(Loadorders(where, true), Loadorders(where, false)) << where;
      }
    }
  }
};

// ---- Column indexes ----

TEST(ColumnIndexes, ARebuildIndexesEachIndexedFieldAndQueriesMatchAScan) {
  FilterRows f(40);
  f.IndexAllRows(40);
  EXPECT_EQ(f.ts->databaseFilter.indexBuilders, nullptr);

  // Not indexed: index false, aggregated int and float, unnormalized string.
  EXPECT_EQ(f.IndexEntries(), (std::map<std::string, std::string>{{"mt_code", "code 40 1000"},
                                                                   {"mt_date_time", "bottomleveldate 40 1000"},
                                                                   {"mt_host", "host 40 1000"},
                                                                   {"mt_page", "page 40 0"}}));
  // Granularity 0 keeps each list exact: list v names the rows holding v, from 1.
  for (int64_t v = 0; v < 8; v++) EXPECT_EQ(f.Listed("page", v), f.Holding("page", v)) << v;
  EXPECT_NE(f.Holding("page", 2), "");
  f.ExpectQueriesMatchScans();
}

TEST(ColumnIndexes, APassOverNewRowsListsThemWhereTheWriteBackPutsThem) {
  FilterRows f(20);
  f.IndexAllRows(20);
  f.ts->rebuildingAllRows = false;

  // Ten new rows; the pass reads them in reverse (its sort order) from a table of their
  // own, and the write-back puts them after the 20 rows in that order.
  f.Load(10);
  LocalFileTable* main = NewLocalFileTable(f.ts, nullptr, f.db->MainTableSQLName(f.ts).text, false, false, nullptr, false, 0);
  ConfigNode* header = main->headerNode->Clone(f.ts);
  header->parentNode = nullptr;
  Table::DropTable(f.ts, sstring("f_main_table_p0"), false);
  LocalFileTable* pass = NewLocalFileTable(f.ts, header, "f_main_table_p0", false, false, nullptr, false, 0);
  delete_ConfigNode(f.ts, header);
  auto copyRow = [&](Table* from, int64_t a, Table* to, int64_t b) {
    for (uint32_t c = 0; c < static_cast<uint32_t>(from->numColumns); c++) {
      switch (from->GetColumnType(c)) {
        case TABLE_COLUMN_FLOAT: to->SetFloatCell(f.ts, b, c, from->GetFloatCell(f.ts, a, c)); break;
        case TABLE_COLUMN_VARCHAR: to->SetStringCell(f.ts, b, c, from->GetStringCell(f.ts, a, c)); break;
        default: to->SetIntCell(f.ts, b, c, from->GetIntCell(f.ts, a, c, false));
      }
    }
  };
  for (int64_t i = 0; i < 10; i++) copyRow(main, 29 - i, pass, i);
  f.Use(pass);
  f.ts->databaseFilter.mainTableRowBase = 20;
  f.Optimize(0, 10);
  for (int64_t i = 0; i < 10; i++) copyRow(pass, i, main, 20 + i);
  release_table(f.ts, main);
  f.Close();
  f.db->CompleteIndexBuilds(f.ts);
  Table::DropTable(f.ts, sstring("f_main_table_p0"), false);

  EXPECT_EQ(f.IndexEntries().at("mt_page"), "page 30 0");
  for (int64_t v = 0; v < 8; v++) EXPECT_EQ(f.Listed("page", v), f.Holding("page", v)) << v;
  f.ExpectQueriesMatchScans();
}

TEST(ColumnIndexes, AnIndexThatDoesNotMeetThePassIsLeftToTheCatchUp) {
  FilterRows f(12);
  f.IndexAllRows(12);
  f.ts->rebuildingAllRows = false;

  // A base the index does not cover (and an unknown one): nothing is added, the
  // recorded count stays, and queries catch the index up.
  f.Load(6);
  for (int64_t base : {int64_t{15}, int64_t{-1}}) {
    f.OpenMainTable();
    f.ts->databaseFilter.mainTableRowBase = base;
    f.Optimize(12, 18);
    f.Close();
    f.db->CompleteIndexBuilds(f.ts);
    EXPECT_EQ(f.IndexEntries().at("mt_page"), "page 12 0") << base;
    EXPECT_EQ(f.Listed("page", 1), "stale");
  }
  f.ExpectQueriesMatchScans();
  EXPECT_EQ(f.IndexEntries().at("mt_page"), "page 18 0");
}

// A pass that extends some indexes and leaves another between them alone: each row's
// cells reach the lists of their own fields.
TEST(ColumnIndexes, APassThatSkipsOneIndexFillsTheOthersFromTheirOwnColumns) {
  FilterRows f(12);
  f.ts->databaseFilter.indexFieldToBuild = f.Field("host");
  f.IndexAllRows(12);
  ASSERT_EQ(f.IndexEntries(), (std::map<std::string, std::string>{{"mt_host", "host 12 1000"}}));

  // The other indexes are made empty and cover row 0 on: they take the pass; mt_host
  // covers 12 rows already and is left as it is.
  f.ts->rebuildingAllRows = false;
  f.ts->databaseFilter.indexFieldToBuild = -1;
  f.OpenMainTable();
  f.ts->databaseFilter.mainTableRowBase = 0;
  f.Optimize(0, 12);
  f.Close();
  f.db->CompleteIndexBuilds(f.ts);
  EXPECT_EQ(f.IndexEntries(), (std::map<std::string, std::string>{{"mt_code", "code 12 1000"},
                                                                   {"mt_date_time", "bottomleveldate 12 1000"},
                                                                   {"mt_host", "host 12 1000"},
                                                                   {"mt_page", "page 12 0"}}));
  for (int64_t v = 0; v < 8; v++) EXPECT_EQ(f.Listed("page", v), f.Holding("page", v)) << v;
  f.ExpectQueriesMatchScans();
}

TEST(ColumnIndexes, AFailedPassDropsItsBuildsAndTheNextPassCompletesThem) {
  FilterRows f(30, "    by_page = { fields = { page ; bytes ; } }\n");
  auto setFilters = [&](const char* stop) {
    ConfigNode* database = f.p.profile->GetSubnode(f.ts, "database");
    if (ConfigNode* old = database->GetSubnode(f.ts, "filters", false, false, false, true))
      database->DeleteNode(f.ts, old);
    std::string text = std::string("combined = {\n database = {\n  filters = {\n   stop = { expression = \"") +
                       stop + "\" }\n   internal_optimize = { expression = \"internal_optimize_current_database_filter_row()\" }\n"
                       "  }\n }\n}\n";
    ParseConfigText(f.ts, f.p.profile, text.c_str(), "test filters", CFG_MODE_FILE);
  };
  // Every row again, as a build filters them.
  config_set_string(f.ts, f.ts->gs->commandLine, "force_rebuild", "true");
  f.ts->rebuildingAllRows = true;
  std::vector<std::vector<int64_t>> before = f.MainRows();

  // The optimize step has seen 20 rows when the filter before it fails.
  setFilters("if (thisrownum == 20) then error('stopped at row 20')");
  std::string text = RaisedText(f.ts, [&] { ApplyDatabaseFiltersToNewRows(f.ts); });
  EXPECT_NE(text.find("stopped at row 20"), std::string::npos) << text;
  EXPECT_EQ(f.ts->databaseFilter.indexBuilders, nullptr);
  EXPECT_TRUE(f.ts->xrefGroupBuilds.empty());
  EXPECT_FALSE(f.ts->xrefGroupBuildsPrepared);
  EXPECT_EQ(f.MainRows(), before);
  // The index says it covers nothing yet, so nothing relies on its partial lists.
  EXPECT_EQ(f.IndexEntries().at("mt_page"), "page 0 0");
  f.ExpectQueriesMatchScans();

  // The same pass without the failure completes the cross-references. Its write-back
  // (a text column keeps the data file from being moved) rebuilds the main table in a
  // new folder, whose indexes start again from row 0: the lists of the pass do not
  // apply there, and the first queries catch the indexes up.
  setFilters("1");
  ApplyDatabaseFiltersToNewRows(f.ts);
  EXPECT_EQ(f.ts->databaseFilter.indexBuilders, nullptr);
  EXPECT_EQ(f.IndexEntries().at("mt_page"), "page 0 0");
  f.ExpectQueriesMatchScans();
  EXPECT_EQ(f.IndexEntries().at("mt_page"), "page 30 0");
  for (int64_t v = 0; v < 8; v++) EXPECT_EQ(f.Listed("page", v), f.Holding("page", v)) << v;
  f.ExpectXrefHoldsEachPagesBytesOnce();
  ConfigNode* force = f.ts->gs->commandLine->GetSubnode(f.ts, "force_rebuild", false, false, false, false);
  f.ts->gs->commandLine->DeleteNode(f.ts, force);
  ConfigNode* database = f.p.profile->GetSubnode(f.ts, "database");
  database->DeleteNode(f.ts, database->GetSubnode(f.ts, "filters"));
}

// The rows per index block for the length of a scope.
struct ScopedIndexBlock {
  size_t saved;
  explicit ScopedIndexBlock(size_t rows) : saved(SetRowsPerIndexBlock(rows)) {}
  ~ScopedIndexBlock() { SetRowsPerIndexBlock(saved); }
};

// The entries of every list of a main-table index, as stored.
std::vector<std::vector<int64_t>> StoredLists(FilterRows& f, const char* index) {
  IntegerLists lists(f.ts, (f.p.Main() / "Tables" / "main_table" / "indices" / index).string().c_str(), true, false, 0);
  std::vector<std::vector<int64_t>> out;
  for (int64_t n = 0; n < lists.GetNumLists(); n++) {
    std::vector<int64_t> entries;
    int64_t length = lists.GetListInfoInBufferForReading(f.ts, n)->length;
    for (int64_t j = 0; j < length; j++) entries.push_back(lists.GetListItem(f.ts, n, j));
    out.push_back(entries);
  }
  return out;
}

// The space (capacity in entries) of every list of a main-table index.
std::vector<int64_t> StoredCapacities(FilterRows& f, const char* index) {
  IntegerLists lists(f.ts, (f.p.Main() / "Tables" / "main_table" / "indices" / index).string().c_str(), true, false, 0);
  std::vector<int64_t> out;
  for (int64_t n = 0; n < lists.GetNumLists(); n++) out.push_back(lists.GetListInfoInBufferForReading(f.ts, n)->max);
  return out;
}

TEST(ColumnIndexes, RowsAddedABlockAtATimeMakeTheListsOfRowByRowAppends) {
  const char* const indexes[] = {"mt_page", "mt_host", "mt_code", "mt_date_time"};
  std::map<std::string, std::vector<std::vector<int64_t>>> byRow;
  std::map<std::string, std::vector<int64_t>> capacities;
  // One row a block is the row-by-row form. Seven rows split each item's rows over
  // blocks and leave a partial block for the completion; the usual size takes all. A
  // build that parses on threads hands each full block to a worker while the next one
  // fills.
  // Rows whose cells the loader kept as it stored them are added from those cells, in
  // sweeps that begin and end anywhere in a block; the cells are given as a loader may
  // give them, wider than their columns, which keep only their low bytes.
  // Another reader of the kept rows may have their cells read out on the same walk: the
  // lists stay as they are, and it gets every cell as the table reads it back, of
  // indexed columns and others alike, in its own order of columns.
  struct Case {
    size_t rows;
    bool worker;
    bool kept = false;
    bool copied = false;
  };
  for (const Case& c : {Case{1, false}, Case{7, false}, Case{16384, false}, Case{1, true}, Case{7, true},
                        Case{1, false, true}, Case{7, false, true}, Case{7, true, true}, Case{1, false, true, true},
                        Case{7, false, true, true}, Case{7, true, true, true}}) {
    const size_t rows = c.rows;
    SCOPED_TRACE(c.worker ? "blocks added on a worker" : "blocks added in place");
    SCOPED_TRACE(c.kept ? "kept cells" : "cells read back");
    SCOPED_TRACE(c.copied ? "cells read out on the way" : "no cells read out");
    ScopedIndexBlock block(rows);
    FilterRows f(47);
    f.OpenMainTable();
    f.ts->rebuildingAllRows = true;
    f.ts->skipXrefBuild = true;
    f.ts->databaseFilter.mainTableRowBase = 0;
    f.ts->autoParsingThreads = c.worker ? 2 : -1;
    if (c.kept) {
      LocalFileTable* t = f.table;
      const size_t stride = static_cast<size_t>(t->numColumns);
      const LocalFileTable::CellLayout* layout = t->GetCellLayout();
      std::vector<int64_t> cells;
      for (int64_t r = 0; r < 47; r++)
        for (uint32_t col = 0; col < stride; col++) {
          int64_t v = t->GetIntCell(f.ts, r, col, false);
          if (v != kTableNullInt && layout[col].width < 8) v += int64_t{1} << (8 * layout[col].width);
          cells.push_back(v);
        }
      static int visits = 0;
      visits = 0;
      std::vector<uint32_t> readOut;
      for (uint32_t col = static_cast<uint32_t>(stride); col-- > 0;) readOut.push_back(col);
      std::vector<int64_t> out(47 * stride, -7);
      for (auto [first, end] : {std::pair<int64_t, int64_t>{0, 3}, {3, 20}, {20, 47}}) {
        KeptCellsCopy copy;
        copy.columns = readOut.data();
        copy.width = readOut.size();
        copy.out = out.data() + static_cast<size_t>(first) * stride;
        AddKeptRowsToIndices(f.ts, f.db, first, end, cells.data() + first * stride, stride, layout, [] { visits++; },
                             c.copied ? &copy : nullptr);
      }
      EXPECT_EQ(visits, 47);
      if (c.copied) {
        for (int64_t r = 0; r < 47; r++)
          for (size_t k = 0; k < readOut.size(); k++)
            ASSERT_EQ(out[static_cast<size_t>(r) * stride + k], t->GetIntCell(f.ts, r, readOut[k], false))
                << "row " << r << ", column " << readOut[k];
      }
    } else {
      f.Optimize(0, 47);
    }
    f.ts->autoParsingThreads = -1;
    f.Close();
    f.db->CompleteIndexBuilds(f.ts);
    EXPECT_EQ(f.IndexEntries().at("mt_host"), "host 47 1000") << rows;
    for (const char* index : indexes) {
      std::vector<std::vector<int64_t>> lists = StoredLists(f, index);
      EXPECT_GE(lists.size(), 2u) << index;
      // The lists grow at the same points whatever order the block places them in.
      std::vector<int64_t> spaces = StoredCapacities(f, index);
      if (rows == 1 && !c.worker) {
        byRow[index] = lists;
        capacities[index] = spaces;
      } else {
        EXPECT_EQ(lists, byRow[index]) << index << ", " << rows << " rows a block";
        EXPECT_EQ(spaces, capacities[index]) << index << ", " << rows << " rows a block";
      }
    }
    for (int64_t v = 0; v < 8; v++) EXPECT_EQ(f.Listed("page", v), f.Holding("page", v)) << v;
  }
}

// internal_optimize's usual code, the built-in's call alone, is run without the
// interpreter; code that does more than the call still runs whole.
TEST(ColumnIndexes, InternalOptimizeCodeBeyondTheBuiltInCallStillRuns) {
  struct Case {
    const char* code;
    const char* raised;  // empty: the pass completes
  };
  const Case cases[] = {
      {"internal_optimize_current_database_filter_row()", ""},
      {"internal_optimize_current_database_filter_row(); if (thisrownum == 5) then error('code after the call ran')",
       "code after the call ran"},
      {"if (thisrownum == 3) then error('code before the call ran'); internal_optimize_current_database_filter_row()",
       "code before the call ran"},
  };
  for (const Case& c : cases) {
    FilterRows f(12, "    by_page = { fields = { page ; bytes ; } }\n");
    ConfigNode* database = f.p.profile->GetSubnode(f.ts, "database");
    std::string text = std::string("combined = {\n database = {\n  filters = {\n   internal_optimize = { expression = \"") +
                       c.code + "\" }\n  }\n }\n}\n";
    ParseConfigText(f.ts, f.p.profile, text.c_str(), "test filters", CFG_MODE_FILE);
    config_set_string(f.ts, f.ts->gs->commandLine, "force_rebuild", "true");
    f.ts->rebuildingAllRows = true;
    std::string raised = RaisedText(f.ts, [&] { ApplyDatabaseFiltersToNewRows(f.ts); });
    if (*c.raised == 0) {
      EXPECT_EQ(raised, "<nothing raised>") << c.code;
      // The rows reached the cross-reference group through the built-in's work.
      int64_t pages = 0;
      for (int64_t v = 0; v < 12; v++) {
        std::string where = " where page = " + std::to_string(v);
        std::string main = f.Values("select sum(bytes) from main_table" + where);
        if (main.empty() || main == "9223372036854775807 ") continue;
        EXPECT_EQ(f.Values("select sum(bytes) from xref0" + where), main) << c.code << " " << v;
        pages++;
      }
      EXPECT_GE(pages, 3) << c.code;
      f.ExpectQueriesMatchScans();
    } else {
      EXPECT_NE(raised.find(c.raised), std::string::npos) << c.code << ": " << raised;
    }
    ConfigNode* force = f.ts->gs->commandLine->GetSubnode(f.ts, "force_rebuild", false, false, false, false);
    f.ts->gs->commandLine->DeleteNode(f.ts, force);
    database->DeleteNode(f.ts, database->GetSubnode(f.ts, "filters"));
  }
}

TEST(ColumnIndexes, APassThatFailsMidBlockKeepsItsVisitedRowsAndTheMark) {
  ScopedIndexBlock block(7);
  FilterRows f(30);
  ConfigNode* database = f.p.profile->GetSubnode(f.ts, "database");
  std::string text =
      "combined = {\n database = {\n  filters = {\n   stop = { expression = \"if (thisrownum == 17) then "
      "error('stopped at row 17')\" }\n   internal_optimize = { expression = "
      "\"internal_optimize_current_database_filter_row()\" }\n  }\n }\n}\n";
  ParseConfigText(f.ts, f.p.profile, text.c_str(), "test filters", CFG_MODE_FILE);
  config_set_string(f.ts, f.ts->gs->commandLine, "force_rebuild", "true");
  f.ts->rebuildingAllRows = true;
  std::string raised = RaisedText(f.ts, [&] { ApplyDatabaseFiltersToNewRows(f.ts); });
  EXPECT_NE(raised.find("stopped at row 17"), std::string::npos) << raised;
  EXPECT_EQ(f.ts->databaseFilter.indexBuilders, nullptr);
  // The update is marked unfinished, the index covers no rows yet, and its lists hold
  // the 17 rows visited (two full blocks and the partial third), as row-by-row appends
  // would have left them.
  EXPECT_TRUE(DerivedTablesMarkRemains(f.ts));
  EXPECT_EQ(f.IndexEntries().at("mt_page"), "page 0 0");
  std::vector<std::vector<int64_t>> lists = StoredLists(f, "mt_page");
  for (int64_t v = 0; v < 8; v++) {
    std::string holding;
    int64_t row = 0;
    for (std::istringstream in(f.Holding("page", v)); in >> row && row <= 17;) holding += std::to_string(row) + " ";
    std::string listed;
    if (v < static_cast<int64_t>(lists.size()))
      for (int64_t e : lists[static_cast<size_t>(v)]) listed += std::to_string(e) + " ";
    EXPECT_EQ(listed, holding) << v;
  }
  ConfigNode* force = f.ts->gs->commandLine->GetSubnode(f.ts, "force_rebuild", false, false, false, false);
  f.ts->gs->commandLine->DeleteNode(f.ts, force);
  database->DeleteNode(f.ts, database->GetSubnode(f.ts, "filters"));
}

TEST(ColumnIndexes, WhichFieldsAreIndexed) {
  FilterRows f(3);
  std::map<std::string, bool> expected = {{"date_time", true}, {"page", true},   {"host", true},
                                          {"status", false},   {"code", true},   {"bytes", false},
                                          {"seconds", false},  {"agent_text", false}};
  for (const auto& [field, indexed] : expected) EXPECT_EQ(FieldHasColumnIndex(f.ts, f.Field(field.c_str())), indexed) << field;

  // With one field to build, only that index is made and filled.
  f.ts->databaseFilter.indexFieldToBuild = f.Field("host");
  EXPECT_FALSE(FieldHasColumnIndex(f.ts, f.Field("page")));
  f.OpenMainTable();
  f.ts->rebuildingAllRows = true;
  f.ts->skipXrefBuild = true;
  f.ts->databaseFilter.mainTableRowBase = 0;
  f.Optimize(0, 3);
  f.Close();
  {
    // The indexed unnormalized string field is reported, once per completion.
    DebugCapture capture(f.ts, 'e');
    f.db->CompleteIndexBuilds(f.ts);
    EXPECT_NE(capture.Text().find("WARNING: The database field 'agent_text' is indexed"), std::string::npos)
        << capture.Text();
  }
  EXPECT_EQ(f.IndexEntries(), (std::map<std::string, std::string>{{"mt_host", "host 3 1000"}}));
}

// Filling the indexes and clearing them record the same indexes with the same
// granularity: 0 keeps exact lists; anything else that is no whole number of at least 0
// is the default, 1000.
TEST(ColumnIndexes, FillingAndClearingAgreeOnIndexesAndGranularity) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "0"},     {"250", "250"},  {"", "1000"}, {"-1", "1000"}, {"-9223372036854775808", "1000"},
      {"12x", "1000"}, {"many", "1000"}, {"9223372036854775807", "9223372036854775807"},
      // Past 64 bits (these digits once wrapped to a granularity of 1).
      {"18446744073709551617", "1000"}};
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE("index_granularity '" + given + "'");
    FilterRows f(5);
    config_set_string(f.ts, f.p.profile, "database.fields.host.index_granularity", given.c_str());
    f.IndexAllRows(5);
    std::map<std::string, std::string> filled = f.IndexEntries();
    EXPECT_EQ(filled, (std::map<std::string, std::string>{{"mt_date_time", "bottomleveldate 5 1000"},
                                                          {"mt_page", "page 5 0"},
                                                          {"mt_host", "host 5 " + expected},
                                                          {"mt_code", "code 5 1000"}}));
    ClearMainTableIndices(f.ts);
    std::map<std::string, std::string> cleared;
    for (const auto& [name, entry] : filled) {
      std::istringstream in(entry);
      std::string column, rows, granularity;
      in >> column >> rows >> granularity;
      cleared[name] = column + " 0 " + granularity;
    }
    EXPECT_EQ(f.IndexEntries(), cleared);
  }
}

TEST(ColumnIndexes, CreateIndexesListsRowNumbersOfOneField) {
  FilterRows f(9);
  f.db->CreateIndexes(f.ts, f.Field("code"), 2, 100);
  IntegerLists lists(f.ts, (f.p.Main() / "Tables" / "main_table" / "code.index").string().c_str(), true, false, 0);
  auto list = [&](int64_t v) {
    std::string out;
    ListIterator it;
    for (int64_t r = lists.StartListIteration(f.ts, v, &it); r != kListIterationEnd; r = lists.GetNextListItem(f.ts, &it))
      out += std::to_string(r) + " ";
    return out;
  };
  // Lines 4 and 8 answered 404; the rows before the first row are left out.
  EXPECT_EQ(list(404), "4 8 ");
  EXPECT_EQ(list(200), "2 3 5 6 7 ");
}

// ---- Row built-ins ----

TEST(DatabaseFilterBuiltins, CellsAndRowNumbersOfThePass) {
  FilterRows f(3);
  f.OpenMainTable();
  f.ts->databaseFilter.numRows = 7;  // the expected total, not the table's rows
  f.ts->currentDatabaseFilterRow = 1;
  auto num = [&](const char* page) { return std::to_string(f.db->GetNumFromItem(f.ts, f.Field("page"), page)); };
  // In order: later cases see what earlier ones set.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"first_rownum", "0"},
      {"number_of_rows", "7"},
      {"thisrownum", "1"},
      {"thisrow{'page'}", "/p2.html"},
      {"page", "/p2.html"},
      {"thisrowraw{'page'}", num("/p2.html")},
      {"get_database_filter_cell('page', false)", num("/p2.html")},
      // A numerical field reads as its number either way; a varchar as stored.
      {"thisrow{'code'} . ' ' . thisrowraw{'code'}", "200 200"},
      {"thisrow{'agent_text'}", "agent1"},
      {"thisrow{'db_filters_computed'}", "0"},
      {"thistable[2]{'page'}", "/p4.html"},
      {"thistableraw[0]{'page'}", num("/p0.html")},
      {"get_database_filter_cell_rownum_colname(0, 'page', true)", "/p0.html"},
      // An item number the dictionary lacks.
      {"thisrowraw{'host'} = 999999; thisrow{'host'} . ' ' . thistable[1]{'host'}", "(null) (null)"},
      // A new item is added and its number stored.
      {"thisrow{'page'} = '/new.html'; thisrow{'page'}", "/new.html"},
      {"thisrowraw{'page'} == " + num("/new.html"), "true"},
      {"thisrow{'code'} = 302; thisrowraw{'code'}", "302"},
      {"thistableraw[0]{'code'} = 301; thistable[0]{'code'}", "301"},
      {"set_database_filter_cell_rownum_colname(2, 'code', '17', true); thistable[2]{'code'}", "17"},
      // Unknown columns: a constant name when the code is compiled, others when run.
      {"thisrow{'nosuch'}", "error:Unknown column 'nosuch' in get_database_filter_cell_rownum_colname() or similar"},
      {"thistable[0]{'nosuch'} = 1",
       "error:Unknown column 'nosuch' in get_database_filter_cell_rownum_colname() or similar"},
      {"string v = 'nosuch'; get_database_filter_cell(v, true)",
       "error:Unknown column 'nosuch' in get_database_filter_cell_rownum_colname() or similar"},
      {"string v = 'nosuch'; thistable[0]{v}",
       "error:Unknown column 'nosuch' in get_database_filter_cell_rownum_colname()"},
      {"string v = 'nosuch'; thisrow{v} = 1", "error:Unknown column nosuch in table main_table\n"},
      {"string v = 'nosuch'; thistable[0]{v} = 1",
       "error:Unknown column 'nosuch' in set_database_filter_cell_rownum_colname()"},
      // Rows outside the filter table are neither read nor appended.
      {"thistable[3]{'page'}", "error:Row 3 is outside the database filter table, whose rows are 0 to 2"},
      {"thistable[-1]{'code'} = 1", "error:Row -1 is outside the database filter table, whose rows are 0 to 2"},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(f.Eval(code), expected) << code;
  EXPECT_EQ(f.table->GetNumRows(), 3);

  // Setting a cell writes a debug line on H.
  {
    DebugCapture capture(f.ts, 'H');
    f.Eval("thisrow{'code'} = 303");
    EXPECT_NE(capture.Text().find("Set database filter field code to 303 in row 1"), std::string::npos)
        << capture.Text();
  }

  // Outside a pass there is no table to work on.
  f.Close();
  for (const char* code :
       {"get_database_filter_cell('page', true)", "get_database_filter_cell_rownum_colname(0, 'page', true)",
        "set_database_filter_cell('code', 1, false)", "set_database_filter_cell_rownum_colname(0, 'code', 1, false)",
        "internal_optimize_current_database_filter_row()"}) {
    EXPECT_EQ(RaisedMessage(f.ts, [&] { delete_ConfigNode(f.ts, f.ts->EvaluateCodeText(code)); }),
              "$lang_messages.ERROR_INTERNAL_MISC")
        << code;
  }
}

TEST(DatabaseFilterBuiltins, SettersTakeIntColumnsAndItemNumbersWithoutARowNumber) {
  FilterRows f(1);
  // A filter table whose item column is typed as such (the main table's is int).
  ConfigNode* header = new_ConfigNode_named(f.ts, nullptr, "header");
  for (auto [name, type] : {std::pair{"loadorder", "int64"}, {"db_filters_computed", "int"},
                            {"page", "database_itemnum"}, {"seconds", "float"}}) {
    ConfigNode* column = new_ConfigNode_child_with_value(f.ts, header, name, true, true, "");
    new_ConfigNode_child_with_value(f.ts, column, "field_name", true, true, name);
    new_ConfigNode_child_with_value(f.ts, column, "table_field_type", true, true, type);
  }
  Table::DropTable(f.ts, sstring("f_main_table_p0"), false);
  LocalFileTable* t = NewLocalFileTable(f.ts, header, "f_main_table_p0", false, false, nullptr, false, 0);
  delete_ConfigNode(f.ts, header);
  for (uint32_t c = 0; c < 3; c++) t->SetIntCell(f.ts, 0, c, 1);
  t->SetFloatCell(f.ts, 0, 3, 1.5);
  f.Use(t);
  f.ts->databaseFilter.columnFields = {-1, -1, static_cast<int32_t>(f.Field("page")), -1};
  f.ts->currentDatabaseFilterRow = 0;
  EXPECT_EQ(f.Eval("thisrow{'page'} = '/set.html'; thisrow{'page'}"), "/set.html");
  EXPECT_EQ(f.Eval("thisrow{'seconds'} = 5"),
            "error:Unsupported column type float in Evaluate_set_database_filter_cell()\n");
  EXPECT_EQ(f.Eval("thistable[0]{'page'} = 'x'"), "error:Unknown table column type: 2\n");
  EXPECT_EQ(f.Eval("thistable[0]{'page'}"), "/set.html");
  f.Close();
  Table::DropTable(f.ts, sstring("f_main_table_p0"), false);
}

TEST(DatabaseFilterBuiltins, TheOptimizeStepFollowsTheTaskFlags) {
  FilterRows f(4, "    by_page = { fields = { page ; bytes ; } }\n");
  f.OpenMainTable();
  f.ts->databaseFilter.mainTableRowBase = 0;
  f.ts->rebuildingAllRows = true;
  // Rebuilding indexes only: no cross-reference build is started.
  f.ts->skipXrefBuild = true;
  f.Optimize(0, 4);
  EXPECT_FALSE(f.ts->xrefGroupBuildsPrepared);
  EXPECT_TRUE(f.ts->xrefGroupBuilds.empty());
  EXPECT_NE(f.ts->databaseFilter.indexBuilders, nullptr);
  DiscardIndexBuilds(f.ts);
  // Cross-references only: no index store is opened.
  f.ts->skipXrefBuild = false;
  f.ts->databaseFilter.skipIndexBuild = true;
  f.Optimize(0, 4);
  EXPECT_TRUE(f.ts->xrefGroupBuildsPrepared);
  EXPECT_EQ(f.ts->databaseFilter.indexBuilders, nullptr);
}

// ---- Storing on a thread of its own ----

// A build's rows stored by a loader on another thread, through a storing context on the
// same globals, while the main thread goes on counting rows and writing in its sync
// batch: the visit begun there (on its own aggregation thread and index worker, index
// blocks reaching the lists during the load) is handed over with the loader's end, the
// builds come back to the main thread, and the pass completes them as if the main
// thread had stored the rows. The storing thread's row-count clears reach the main
// thread's cache.
TEST(StoringContext, RowsStoredOnAnotherThreadAreVisitedAndThePassCompletesTheirBuilds) {
  const int64_t kRows = 9000;
  ScopedIndexBlock block(1000);
  FilterRows f(static_cast<int>(kRows), "    by_page = { fields = { page ; bytes ; } }\n");
  ThreadStruct* ts = f.ts;
  ConfigNode* database = f.p.profile->GetSubnode(ts, "database");
  if (ConfigNode* old = database->GetSubnode(ts, "filters", false, false, false, true)) database->DeleteNode(ts, old);
  ParseConfigText(ts, f.p.profile,
                  "combined = {\n database = {\n  filters = {\n   internal_optimize = { expression = "
                  "\"internal_optimize_current_database_filter_row()\" }\n  }\n }\n}\n",
                  "test filters", CFG_MODE_FILE);
  // The rows as the main thread stored them, every cell.
  struct Cell {
    int64_t value = 0;
    double real = 0;
    std::string text;
  };
  std::vector<std::vector<Cell>> rows;
  std::vector<int32_t> types;
  {
    LocalFileTable* t = NewLocalFileTable(ts, nullptr, f.db->MainTableSQLName(ts).text, false, true, nullptr, false, 0);
    for (uint32_t c = 0; c < static_cast<uint32_t>(t->numColumns); c++) types.push_back(t->GetColumnType(c));
    for (int64_t r = 0; r < t->GetNumRows(); r++) {
      std::vector<Cell> row(types.size());
      for (uint32_t c = 0; c < types.size(); c++) {
        if (types[c] == TABLE_COLUMN_FLOAT)
          row[c].real = t->GetFloatCell(ts, r, c);
        else if (types[c] == TABLE_COLUMN_VARCHAR)
          row[c].text = t->GetStringCell(ts, r, c);
        else
          row[c].value = t->GetIntCell(ts, r, c, false);
      }
      rows.push_back(std::move(row));
    }
    release_table(ts, t);
  }
  ASSERT_EQ(static_cast<int64_t>(rows.size()), kRows);
  std::vector<std::vector<int64_t>> stored = f.MainRows();

  // A build of the same rows: an empty main table, the visit asked for, the groups on a
  // thread of their own and the index blocks on a worker, as when parsing on threads.
  f.db->CreateMainTable(ts);
  config_set_string(ts, ts->gs->commandLine, "force_rebuild", "true");
  ts->rebuildingAllRows = true;
  ts->autoParsingThreads = 2;
  OptimizeRowsAsStored(ts, true);
  SQLConnection* connection = f.db->GetSQLConnection(ts);
  const sstring mainTable = f.db->MainTableSQLName(ts);
  EXPECT_EQ(connection->GetTableNumRows(ts, mainTable), 0);
  // A table of the main thread's own, which it counts while the rows are stored.
  delete connection->RunQuery(ts, sstring("create table side_count (a int)"), __FILE__, __LINE__);
  std::unique_ptr<SQLTableLoader> loader(f.db->CreateMainTableLoader(ts));
  std::string written = (f.p.Main() / "written_meanwhile").string();
  {
    SyncBatchScope batch(SyncBatchKind::kOrdered);
    StoringContext context(ts);
    CarriedError error;
    bool stored = false;
    std::atomic<bool> storingDone{false};
    std::thread storing([&] {
      stored = context.Run(
          [&](ThreadStruct* c) {
            for (size_t r = 0; r < rows.size(); r++) {
              const std::vector<Cell>& row = rows[r];
              // Integer runs together, as the merge sends them; two rows a cell at a
              // time, so that the rows handed over together end off a sweep's bounds.
              if (r == 1500 || r == 5000) {
                for (size_t k = 0; k < row.size(); k++) {
                  if (types[k] == TABLE_COLUMN_FLOAT)
                    loader->SetDoubleCell(c, row[k].real);
                  else if (types[k] == TABLE_COLUMN_VARCHAR)
                    loader->SetStringCell(c, nullptr, row[k].text.c_str());
                  else
                    loader->SetIntCell(c, nullptr, row[k].value);
                }
                continue;
              }
              size_t k = 0;
              while (k < row.size()) {
                if (types[k] == TABLE_COLUMN_FLOAT) {
                  loader->SetDoubleCell(c, row[k++].real);
                } else if (types[k] == TABLE_COLUMN_VARCHAR) {
                  loader->SetStringCell(c, nullptr, row[k++].text.c_str());
                } else {
                  std::vector<int64_t> run;
                  while (k < row.size() && types[k] != TABLE_COLUMN_FLOAT && types[k] != TABLE_COLUMN_VARCHAR)
                    run.push_back(row[k++].value);
                  loader->SetIntCells(c, run.data(), run.size());
                }
              }
            }
            loader->Finish(c);
          },
          &error);
      storingDone = true;
    });
    // The main thread meanwhile counts another table and writes a file in its batch, until
    // the storing thread is done (its clears then meet the main thread's counts).
    for (int i = 0; i < 200 || !storingDone; i++) {
      connection->ClearTableNumRowsCache(ts, sstring("side_count"));
      EXPECT_EQ(connection->GetTableNumRows(ts, sstring("side_count")), 0);
      FILE* file = fopen(written.c_str(), "w");
      ASSERT_NE(file, nullptr);
      fprintf(file, "%d\n", i);
      fflush(file);
      SyncFileOrDefer(fileno(file));
      fclose(file);
    }
    storing.join();
    ASSERT_TRUE(stored) << error.message.text;
    context.HandBack();
    loader.reset();
    EXPECT_EQ(connection->GetTableNumRows(ts, mainTable), kRows);
    DebugCapture capture(ts, 'Q');
    ApplyDatabaseFiltersToNewRows(ts);
    EXPECT_NE(capture.Text().find("optimized as they were stored"), std::string::npos) << capture.Text();
    CommitSyncBatch(ts, f.p.Main().string().c_str());
  }
  EXPECT_EQ(f.MainRows(), stored);
  EXPECT_EQ(ts->databaseFilter.indexBuilders, nullptr);
  EXPECT_EQ(f.IndexEntries().at("mt_page"), "page 9000 0");
  for (int64_t v = 0; v < 8; v++) EXPECT_EQ(f.Listed("page", v), f.Holding("page", v)) << v;
  f.ExpectQueriesMatchScans();
  f.ExpectXrefHoldsEachPagesBytesOnce();
  OptimizeRowsAsStored(ts, false);
  ts->autoParsingThreads = -1;
  ConfigNode* force = ts->gs->commandLine->GetSubnode(ts, "force_rebuild", false, false, false, false);
  ts->gs->commandLine->DeleteNode(ts, force);
  database->DeleteNode(ts, database->GetSubnode(ts, "filters"));
}

// What a job raises in the storing context reaches the main thread as raised, to be
// raised there as its own; the context serves the next job.
TEST(StoringContext, WhatTheStoringThreadRaisesIsRaisedOnTheMainThread) {
  FilterRows f(0);
  StoringContext context(f.ts);
  EXPECT_EQ(context.Context()->gs, f.ts->gs);
  EXPECT_EQ(context.Context()->storingFor, f.ts);
  // The configuration both threads share: the main thread reads it meanwhile, so a
  // raise on the storing thread writes nothing into it (no volatile.error_message or
  // param1, no record); the main thread's raise of the carried error sets and records it.
  auto volatileValue = [&](const char* name) {
    ConfigNode* n = f.ts->gs->volatileRoot->GetSubnode(f.ts, name, false, false, false, true);
    return n != nullptr ? std::string(n->GetStringValue(f.ts)) : std::string("<none>");
  };
  auto volatileError = [&] { return volatileValue("error_message") + "|" + volatileValue("param1"); };
  const std::string before = volatileError();
  CarriedError error;
  bool ran = true;
  bool ranAgain = false;
  std::thread storing([&] {
    ran = context.Run(
        [](ThreadStruct* c) {
          SetErrorParameter(c, 1, sstring("row 7"));
          RAISE_ESCAPED_MESSAGE(c, std::string("a row was refused"));
        },
        &error);
    ranAgain = context.Run([](ThreadStruct*) {}, nullptr);
  });
  storing.join();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(ranAgain);
  EXPECT_EQ(volatileError(), before);
  std::string raised = RaisedText(f.ts, [&] { RaiseCarriedError(f.ts, error, __FILE__, __LINE__); });
  EXPECT_NE(raised.find("a row was refused"), std::string::npos) << raised;
  EXPECT_NE(volatileError().find("a row was refused"), std::string::npos) << volatileError();
  EXPECT_EQ(volatileValue("param1"), "row 7");
}

}  // namespace
