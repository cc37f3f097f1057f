// The SSQL statements other than SELECT: DROP TABLE, USE, SHOW TABLES, CREATE and DROP
// INDEX, DELETE FROM and ALTER TABLE, each on a fixture table, indexes included.
#include <map>
#include <regex>

#include "core/file_io.h"
#include "ssql_execution_support.h"
#include "tables/itemnums.h"

namespace {

using Rows = std::vector<std::string>;

}  // namespace

struct StatementsTest : SSQLExecutionTest {
  // id int, x int, s varchar, c custom_itemnum, g set: eight rows.
  void Facts() {
    std::vector<std::vector<Cell>> rows;
    const int64_t xs[] = {5, 7, 5, 0, -5, 7, 5, 9};
    for (int64_t i = 0; i < 8; i++)
      rows.push_back({i, xs[i], i == 3 ? kNull : Cell("s" + std::to_string(i)), Cell("item" + std::to_string(i % 3))});
    Fill("t", {{"id", "int"}, {"x", "int"}, {"s", "varchar"}, {"c", "custom_itemnum"}, {"g", "set"}}, rows);
    LocalFileTable* t = Open("t");
    for (int64_t i = 0; i < 8; i++)
      for (int64_t item = 1; item <= i; item++) t->AddSetItem(ts, i, 4, item * 10);
    release_table(ts, t);
  }
  // Each row as id|x|s|item text (item number)|set items.
  Rows FactRows(const char* name = "t") {
    Rows rows;
    LocalFileTable* t = Open(name, nullptr, true);
    for (int64_t r = 0; r < t->GetNumRows(); r++) {
      std::string row;
      for (int32_t i = 0; i < t->numColumns; i++) {
        uint32_t c = static_cast<uint32_t>(i);
        if (i > 0) row += "|";
        if (t->GetColumnType(c) == TABLE_COLUMN_CUSTOM_ITEMNUM) {
          int64_t n = t->GetIntCell(ts, r, c, false);
          row += n == kTableNullInt ? "NULL" : std::string(t->columns[c].itemnums->GetItemFromNum(ts, n)) + "#" + std::to_string(n);
        } else if (t->GetColumnType(c) == TABLE_COLUMN_SET) {
          std::ostringstream items;
          int64_t list = t->GetSetCellListNum(ts, r, c);
          if (list != 0 && list != kTableNullInt) t->GetSetColumnIntegerLists(ts, c)->WriteListAsText(ts, list, items);
          row += "{" + items.str() + "}";
        } else {
          row += CellText(t, r, c);
        }
      }
      rows.push_back(row);
    }
    release_table(ts, t);
    return rows;
  }
  std::string Info(const char* name = "t") { return ReadFileText(TableDir(name) / "info.cfg"); }
  // The names SHOW TABLES lists.
  Rows Shown(const std::string& pattern) {
    auto q = ParseSSQL(ts, "show tables like '" + pattern + "'");
    Table* result = q->Execute(ts, false);
    Rows names;
    for (int64_t r = 0; r < result->GetNumRows(); r++) {
      SSQLResultRow row(result, nullptr, r);
      names.push_back(row.GetStringValue(ts, 0));
    }
    sstring folder = static_cast<LocalFileTable*>(result)->directory;
    release_table(ts, result);
    EXPECT_FALSE(fs::exists(folder.text));  // a temporary table
    return names;
  }
  std::string Count(const std::string& condition) {
    return Iterated("select count(*) from t where " + condition).at(0);
  }
};

TEST_F(StatementsTest, DropTableUseAndShowTables) {
  Fill("log_data", {{"a", "int"}}, {});
  Fill("other", {{"a", "int"}}, {});
  // A folder of another case (a table from elsewhere), and one without a header.
  fs::create_directories(TableDir("Log_x"));
  fs::copy_file(TableDir("log_data") / "header.cfg", TableDir("Log_x") / "header.cfg");
  fs::create_directories(TableDir("nohdr"));
  EXPECT_EQ(Shown("%"), (Rows{"Log_x", "log_data", "other"}));
  EXPECT_EQ(Shown("log%"), (Rows{"Log_x", "log_data"}));
  EXPECT_EQ(Shown("%_x"), (Rows{"Log_x"}));
  EXPECT_EQ(Shown("nothing%"), (Rows{}));

  auto use = ParseSSQL(ts, "use anything");
  EXPECT_EQ(use->Execute(ts, false), nullptr);

  Run("drop table other");
  EXPECT_FALSE(fs::exists(TableDir("other")));
  EXPECT_EQ(Raised([&] { Run("drop table other"); }), "Trying to drop table other, but it doesn't exist");
  EXPECT_EQ(Shown("%"), (Rows{"Log_x", "log_data"}));
}

TEST_F(StatementsTest, IndexesAreCreatedUsedAndDropped) {
  Facts();
  // Only the first column named is indexed.
  Run("create index ix on t (x, id)");
  Run("create unique index ux on t (id)");
  std::string info = Info();
  EXPECT_NE(info.find("ix = {"), std::string::npos) << info;
  EXPECT_NE(info.find("field = \"x\""), std::string::npos) << info;
  EXPECT_NE(info.find("type = \"nonunique\""), std::string::npos) << info;
  EXPECT_NE(info.find("type = \"unique\""), std::string::npos) << info;
  EXPECT_TRUE(fs::exists(TableDir("t") / "indices" / "ix" / "lists.dat"));
  EXPECT_EQ(Iterated("select id from t where x = 5"), (Rows{"0", "2", "6"}));
  EXPECT_EQ(Iterated("select id from t where x = -5 or x = 0"), (Rows{"3", "4"}));

  // Through the index, x = 5 reads only the rows listed under 5: a row changed in place
  // behind the index's back is not seen; a scan sees it.
  LocalFileTable* t = Open("t");
  t->SetIntCell(ts, 1, 1, 5);
  release_table(ts, t);
  EXPECT_EQ(Count("x = 5"), "3");
  Switch("disable_ssql_indices", true);
  EXPECT_EQ(Count("x = 5"), "4");
  Switch("disable_ssql_indices", false);

  // Dropped: the folder and the entry go, and the condition reads every row again.
  Run("drop index ix on t");
  EXPECT_FALSE(fs::exists(TableDir("t") / "indices" / "ix"));
  EXPECT_EQ(Info().find("ix = {"), std::string::npos);
  EXPECT_EQ(Count("x = 5"), "4");
  EXPECT_EQ(Raised([&] { Run("drop index ix on t"); }),
            "Attempt to drop index ix on table t, but it does not exist [" + (TableDir("t") / "indices" / "ix").string() +
                "]");
  // An index whose data was cleared is still dropped with its entry.
  t = Open("t");
  t->ClearAllIndexData(ts);
  release_table(ts, t);
  Run("drop index ux on t");
  EXPECT_EQ(Info().find("ux = {"), std::string::npos);
  EXPECT_EQ(RaisedMessage(ts, [&] { Run("create index iz on nowhere (x)"); }), "$lang_messages.ERROR_SSQL_NO_SUCH_TABLE");
  EXPECT_EQ(RaisedMessage(ts, [&] { Run("create index iz on t (nothere)"); }),
            "$lang_messages.ERROR_TABLE_COLUMN_NOT_FOUND");
}

// Byte counts in the billions: CREATE INDEX and a join's own index stay small, and
// equality and joins still find exactly the rows holding each value.
TEST_F(StatementsTest, IndexesOfLargeValuesFindTheirRows) {
  const int64_t big = 5000000000LL;
  Fill("bytes", {{"id", "int"}, {"b", "int64"}},
       {{int64_t{0}, big}, {int64_t{1}, big + 1}, {int64_t{2}, big}, {int64_t{3}, int64_t{3}}, {int64_t{4}, kNull}});
  Fill("sizes", {{"b", "int64"}, {"label", "varchar"}},
       {{big + 1, std::string("one more")}, {big, std::string("five")}, {int64_t{3}, std::string("three")}});
  Run("create index by_b on bytes (b)");
  EXPECT_EQ(Iterated("select id from bytes where b = 5000000000"), (Rows{"0", "2"}));
  EXPECT_EQ(Iterated("select id from bytes where b = 5000000001 or b = 3"), (Rows{"1", "3"}));
  EXPECT_EQ(Iterated("select x.id, y.label from bytes x left join sizes y on x.b = y.b order by x.id"),
            (Rows{"0|five", "1|one more", "2|five", "3|three", "4|NULL"}));
  EXPECT_EQ(Iterated("select y.label, x.id from sizes y join bytes x on y.b = x.b order by x.id"),
            (Rows{"five|0", "one more|1", "five|2", "three|3"}));
  for (const char* table : {"bytes", "sizes"})
    for (const auto& entry : fs::recursive_directory_iterator(TableDir(table) / "indices"))
      if (entry.is_regular_file()) {
        EXPECT_LT(entry.file_size(), 1u << 20) << entry.path();
      }
}

TEST_F(StatementsTest, DeleteFromKeepsTheOtherRowsTheirItemsSetsAndIndexes) {
  Facts();
  Run("create index ix on t (x)");
  Run("create unique index ux on t (id)");
  Rows before = FactRows();
  std::string infoBefore = Info();

  TableDebugCapture capture(ts);
  Run("delete from t where x = 5");
  EXPECT_EQ(FactRows(), (Rows{before[1], before[3], before[4], before[5], before[7]}));
  EXPECT_EQ(capture.Count("Cleaing all index data from t because a DELETE FROM query just changed the data"), 1);
  // info.cfg is the one from before, every index to be built again from row 0.
  std::string expected = std::regex_replace(infoBefore, std::regex("rows_indexed = \"?[0-9]+\"?"), "rows_indexed = 0");
  EXPECT_NE(expected, infoBefore);
  EXPECT_EQ(Info(), expected);
  EXPECT_FALSE(fs::exists(TableDir("t") / "indices"));
  // The indexes follow the new rows.
  EXPECT_EQ(Iterated("select id from t where x = 7"), (Rows{"1", "5"}));
  EXPECT_EQ(Iterated("select id from t where id >= 4"), (Rows{"4", "5", "7"}));
  EXPECT_EQ(Iterated("select id from t where x = -5"), (Rows{"4"}));
  // No work folder is left behind.
  EXPECT_EQ(Shown("%"), (Rows{"t"}));

  // A condition that selects nothing changes nothing.
  std::string infoNow = Info();
  Run("delete from t where x = 1000");
  EXPECT_EQ(Info(), infoNow);
  EXPECT_EQ(FactRows().size(), 5u);

  // Over a left join: the rows without a partner go.
  Fill("keep", {{"x", "int"}}, {{int64_t{7}}, {int64_t{9}}});
  Run("delete from t a left join keep b on a.x = b.x where b.x is null");
  EXPECT_EQ(FactRows(), (Rows{before[1], before[5], before[7]}));

  // Errors leave the table as it was.
  EXPECT_EQ(Raised([&] { Run("delete from t where nothere = 1"); }), "Can't find tableAlias=t, fieldName=nothere in table t");
  EXPECT_EQ(RaisedMessage(ts, [&] { Run("delete from nowhere where x = 1"); }), "$lang_messages.ERROR_SSQL_NO_SUCH_TABLE");
  EXPECT_EQ(FactRows().size(), 3u);

  // Every row, over a left join (each of the table's rows is in the view) and alone: the
  // table stays, empty, and its indexes with it.
  Run("delete from t a left join keep b on a.x = b.x where true");
  EXPECT_EQ(FactRows(), (Rows{}));
  Fill("again", {{"x", "int"}}, {{int64_t{3}}});
  Run("delete from again where true");
  EXPECT_EQ(Contents("again"), (Rows{}));
  Run("delete from again where true");
  EXPECT_EQ(Iterated("select count(*) from again"), (Rows{"0"}));
  EXPECT_EQ(Iterated("select id from t where x = 7"), (Rows{}));
}

TEST_F(StatementsTest, DeleteDuringADatabaseUpdateLeavesTheMainTableIndexesToTheBuild) {
  Fill("main_table", {{"x", "int"}}, {{int64_t{1}}, {int64_t{2}}});
  Fill("other", {{"x", "int"}}, {{int64_t{1}}, {int64_t{2}}});
  ConfigNode* commandLine = root->GetSubnode(ts, "command_line", false, false, true);
  config_set_string(ts, root, "command_line.action", "update_database");
  c.gs->commandLine = commandLine;
  TableDebugCapture capture(ts);
  Run("delete from main_table where x = 1");
  Run("delete from other where x = 1");
  c.gs->commandLine = nullptr;
  EXPECT_EQ(capture.Count("NOT Clearing all index data from main_table during a DELETE FROM query"), 1);
  EXPECT_EQ(capture.Count("Cleaing all index data from other"), 1);
  EXPECT_EQ(Contents("main_table"), (Rows{"2"}));
}

TEST_F(StatementsTest, AlterTableAddsAndDropsColumns) {
  Facts();
  Run("create index ix on t (x)");
  Run("create index iid on t (id)");
  Rows before = FactRows();
  // The new column comes last and is NULL in every row, the row whose first column is 0
  // included.
  Run("alter table t add n int");
  Rows withN;
  for (const std::string& row : before) withN.push_back(row + "|NULL");
  EXPECT_EQ(FactRows(), withN);
  EXPECT_EQ(Iterated("select id from t where x = 7 and n is null"), (Rows{"1", "5"}));
  EXPECT_EQ(Raised([&] { Run("alter table t add n int"); }), "Column 'n' already exists in table t");
  EXPECT_EQ(Raised([&] { Run("alter table t add m text"); }), "Unsupported field type in ALTER TABLE ... ADD: 'text'");

  // Dropped: the other columns keep their cells; the column's index entry goes.
  Run("alter table t drop column x");
  Rows withoutX;
  for (const std::string& row : withN) {
    size_t first = row.find('|');
    withoutX.push_back(row.substr(0, first) + row.substr(row.find('|', first + 1)));
  }
  EXPECT_EQ(FactRows(), withoutX);
  std::string info = Info();
  EXPECT_EQ(info.find("ix = {"), std::string::npos) << info;
  EXPECT_NE(info.find("iid = {"), std::string::npos) << info;
  EXPECT_EQ(Iterated("select s from t where id = 6"), (Rows{"s6"}));
  EXPECT_EQ(Raised([&] { Run("alter table t drop column nothere"); }), "No such column 'nothere'");
  Fill("single", {{"a", "int"}}, {{int64_t{1}}});
  EXPECT_EQ(Raised([&] { Run("alter table single drop column a"); }),
            "Column 'a' is the only column of table single; drop the table instead");
  EXPECT_EQ(Shown("%"), (Rows{"single", "t"}));
}

// A table and column of the longest names a statement may give take every statement:
// the work folders and files named after them still fit in a file name.
TEST_F(StatementsTest, TheLongestNamesTakeEveryStatement) {
  std::string table(kLongestTableEntityName, 't');
  std::string column(kLongestTableEntityName, 'c');
  Run("create table " + table + " (" + column + " int, s varchar(10))");
  Fill("src", {{"n", "int"}, {"s", "varchar"}}, {{int64_t{1}, Cell("a")}, {int64_t{2}, Cell("b")}});
  Run("insert into " + table + " select n, s from src");
  Run("create index " + column + " on " + table + " (" + column + ")");
  Run("delete from " + table + " where " + column + " = 1");
  Run("alter table " + table + " add " + std::string(kLongestTableEntityName, 'd') + " float");
  EXPECT_EQ(Iterated("select * from " + table), (Rows{"2|b|NULL"}));
  Run("drop table " + table);
  EXPECT_FALSE(fs::exists(TableDir(table)));
}

// A table made from its declared columns is the table its CREATE TABLE statement makes:
// the same files with the same bytes, an older table of the name dropped first; it comes
// back open, and what is appended to it is read back. Names and types the statement's
// parse would change are left to the statement.
TEST_F(StatementsTest, ADeclaredTableIsTheTableItsCreateStatementMakes) {
  using Columns = std::vector<std::pair<sstring, sstring>>;
  auto files = [&](const std::string& name) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(TableDir(name)))
      if (entry.is_regular_file())
        found[fs::relative(entry.path(), TableDir(name)).string()] = ReadFileText(entry.path());
    return found;
  };
  const std::vector<std::pair<std::string, Columns>> cases = {
      {"x1", {{"a", "int"}}},
      {"x2", {{"k_1", "int32"}, {"k2", "int64"}, {"s", "varchar(40)"}, {"n", "int8"}, {"m", "int16"}}},
      {"xref3_update_segment0", {{"d", "datetime"}, {"f", "double precision"}, {"g", "set"}, {"h", "float"}}},
  };
  for (const auto& [name, columns] : cases) {
    SCOPED_TRACE(name);
    std::string text = "create table " + name + " (";
    for (size_t i = 0; i < columns.size(); i++)
      text += (i > 0 ? ", " : "") + std::string(columns[i].first.text) + " " + columns[i].second.text;
    text += ")";
    Fill(name.c_str(), {{"old", "int"}}, {{int64_t{1}}});
    Run(text);
    const std::map<std::string, std::string> expected = files(name);
    Fill(name.c_str(), {{"old", "int"}}, {{int64_t{1}}});
    LocalFileTable* made = SSQLCreateDeclaredTable(ts, name.c_str(), columns, true);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetNumRows(), 0);
    release_table(ts, made);
    EXPECT_EQ(files(name), expected);

    made = SSQLCreateDeclaredTable(ts, name.c_str(), columns, true);
    ASSERT_NE(made, nullptr);
    made->SetIntCell(ts, 0, 0, 42);
    made->SetIntCell(ts, 1, 0, 43);
    release_table(ts, made);
    LocalFileTable* read = Open(name.c_str(), nullptr, true);
    EXPECT_EQ(read->GetNumRows(), 2);
    EXPECT_EQ(read->GetIntCell(ts, 1, 0, false), 43);
    release_table(ts, read);
  }

  // Left to the statement: nothing is done, the older table stays.
  Fill("kept", {{"old", "int"}}, {{int64_t{1}}});
  for (const Columns& columns : std::vector<Columns>{
           {}, {{"Upper", "int"}}, {{"two words", "int"}}, {{"\"q\"", "int"}}, {{"a", "INT"}}, {{"a", "blob"}}}) {
    EXPECT_EQ(SSQLCreateDeclaredTable(ts, "kept", columns, false), nullptr);
    EXPECT_EQ(Contents("kept"), (Rows{"1"}));
  }
  EXPECT_EQ(SSQLCreateDeclaredTable(ts, "Kept", {{"a", "int"}}, false), nullptr);
  EXPECT_EQ(Contents("kept"), (Rows{"1"}));

  // A name the statement refuses is refused with its message.
  const std::string tooLong(kLongestTableEntityName + 1, 'c');
  const std::string refused = Raised([&] { Run("create table kept (" + tooLong + " int)"); });
  EXPECT_FALSE(refused.empty());
  EXPECT_EQ(Raised([&] { SSQLCreateDeclaredTable(ts, "kept", {{tooLong.c_str(), "int"}}, false); }), refused);
  EXPECT_EQ(Contents("kept"), (Rows{"1"}));
}
