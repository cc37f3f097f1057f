// The table loader: blocks of rows through LOAD DATA LOCAL (client library and ODBC) and
// through ODBC parameter arrays against the private MariaDB server; the statement texts
// and the sqlldr run of the back ends that cannot be reached here; direct writes on
// internal_sql.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/ipc_files.h"
#include "database/sql_connection.h"
#include "database/sql_table_loader.h"
#include "sql_test_support.h"
#include "tables/local_file_table.h"
#include "tables/table_factory.h"

namespace {

namespace fs = std::filesystem;

struct LoaderBackEnd {
  const char* name;
  const char* type;
  const char* bulkImportMethod;  // "" for the default
};

const std::vector<LoaderBackEnd>& LiveLoaderBackEnds() {
  static const std::vector<LoaderBackEnd> kinds = {
      {"mysql_load_data_local", "mysql", ""},
      {"odbc_mysql_load_data_local", "odbc_mysql", ""},
      {"odbc_mysql_parameter_arrays", "odbc_mysql", "odbc_parameter_arrays"},
  };
  return kinds;
}

class LiveLoaderTest : public ::testing::TestWithParam<LoaderBackEnd> {
 protected:
  std::map<std::string, std::string> server = SQLTestServerSettings();
};

INSTANTIATE_TEST_SUITE_P(BackEnds, LiveLoaderTest, ::testing::ValuesIn(LiveLoaderBackEnds()),
                         [](const ::testing::TestParamInfo<LoaderBackEnd>& info) {
                           return std::string(info.param.name);
                         });

// The files left in the process's task folder of temporary files.
std::vector<std::string> TaskFiles(ThreadStruct* ts) {
  std::vector<std::string> names;
  fs::path folder = fs::path(TaskTemporaryFilePath(ts, "probe").text).parent_path();
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

void DeclareSampleColumns(ThreadStruct* ts, SQLTableLoader& loader) {
  loader.AddColumn(ts, SQL_LOADER_COLUMN_INT, "big", 64, false);
  loader.AddColumn(ts, SQL_LOADER_COLUMN_INT, "small", 32, false);
  loader.AddColumn(ts, SQL_LOADER_COLUMN_STRING, "txt", 12, false);
  loader.AddColumn(ts, SQL_LOADER_COLUMN_DOUBLE, "ratio", 0, false);
  loader.AddColumn(ts, SQL_LOADER_COLUMN_DATETIME, "seen", 0, false);
}

TEST_P(LiveLoaderTest, RowsArriveWholeAcrossBlocks) {
  SKIP_WITHOUT_SQL_SERVER(server);
  SQLTestContext t;
  LiveDatabase db(t, server, GetParam().type);
  t.Set("database.options.server.bulk_import_method", GetParam().bulkImportMethod);
  t.Set("database.tuning.load_data_rows_per_block", "2");
  struct Row {
    int64_t big;
    int64_t small;
    std::string text;
    double ratio;
    int64_t seen;
    std::string expectedText;
    std::string expectedSeen;
  };
  const int64_t kNull = INT64_MAX;
  // "é" is two bytes: a cut never splits it.
  const std::vector<Row> rows = {
      {INT64_MAX - 1, -1, "tab\there", 0.5, 1709646307, "tab\there", "2024-03-05 13:45:07"},
      {-9000000000000LL, kNull, "line\nbreak\r", -2.25, 0, "line\nbreak\r", "1970-01-01 00:00:00"},
      {kNull, 2147483647, "back\\slash\\N", 1e300, 2524608000LL, "back\\slash\\N", "2050-01-01 00:00:00"},
      {0, -2147483648LL, "abcdefghijkl", 0, -5, "abcdefghijkl", "1970-01-01 00:00:00"},
      {5, 7, "abcdefghijk\xc3\xa9xyz", 1, 60, "abcdefghijk", "1970-01-01 00:01:00"},
  };
  {
    SQLTableLoader loader(t.ts, db.connection.get(), "loaded", true, false, false);
    DeclareSampleColumns(t.ts, loader);
    for (const Row& r : rows) {
      loader.SetIntCell(t.ts, "big", r.big);
      loader.SetIntCell(t.ts, "small", r.small);
      loader.SetStringCell(t.ts, "txt", r.text.c_str());
      loader.SetDoubleCell(t.ts, r.ratio);
      loader.SetDateTimeCell(t.ts, "seen", r.seen);
      if (!loader.GetLoadFilePath().IsEmpty()) {
        struct stat st;
        ASSERT_EQ(stat(loader.GetLoadFilePath().text, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
    }
    loader.Finish(t.ts);
    EXPECT_EQ(loader.GetTotalRowsLoaded(), 5);
  }
  auto stored = db.Rows("select big, small, txt, ratio, date_format(seen, '%Y-%m-%d %H:%i:%s'), big is null, small is null from loaded order by txt");
  ASSERT_EQ(stored.size(), rows.size());
  std::vector<Row> sorted = rows;
  std::sort(sorted.begin(), sorted.end(), [](const Row& a, const Row& b) { return a.expectedText < b.expectedText; });
  for (size_t i = 0; i < sorted.size(); i++) {
    const Row& r = sorted[i];
    SCOPED_TRACE(r.expectedText);
    EXPECT_EQ(stored[i][5], r.big == kNull ? "1" : "0");
    if (r.big != kNull) {
      EXPECT_EQ(stored[i][0], std::to_string(r.big));
    }
    EXPECT_EQ(stored[i][6], r.small == kNull ? "1" : "0");
    if (r.small != kNull) {
      EXPECT_EQ(stored[i][1], std::to_string(r.small));
    }
    EXPECT_EQ(stored[i][2], r.expectedText);
    EXPECT_DOUBLE_EQ(std::stod(stored[i][3]), r.ratio);
    EXPECT_EQ(stored[i][4].substr(0, 19), r.expectedSeen);
  }
  EXPECT_TRUE(TaskFiles(t.ts).empty());
}

TEST_P(LiveLoaderTest, CreatesTheTableWithoutRowsAndAppendsOtherwise) {
  SKIP_WITHOUT_SQL_SERVER(server);
  SQLTestContext t;
  LiveDatabase db(t, server, GetParam().type);
  t.Set("database.options.server.bulk_import_method", GetParam().bulkImportMethod);
  {
    SQLTableLoader loader(t.ts, db.connection.get(), "empty_one", true, false, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "n", 0, false);
  }
  EXPECT_TRUE(db->TableExists(t.ts, "empty_one"));
  EXPECT_TRUE(db.Rows("select * from empty_one").empty());
  for (int round = 0; round < 2; round++) {
    SQLTableLoader loader(t.ts, db.connection.get(), "empty_one", false, false, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "n", 0, false);
    loader.SetIntCell(t.ts, "n", round + 10);
  }
  EXPECT_EQ(db.Rows("select n from empty_one order by n"),
            (std::vector<std::vector<std::string>>{{"10"}, {"11"}}));
  EXPECT_TRUE(TaskFiles(t.ts).empty());
}

TEST_P(LiveLoaderTest, LongTextsArriveWhole) {
  SKIP_WITHOUT_SQL_SERVER(server);
  SQLTestContext t;
  LiveDatabase db(t, server, GetParam().type);
  t.Set("database.options.server.bulk_import_method", GetParam().bulkImportMethod);
  std::string text;
  for (int i = 0; i < 150; i++) text += "x\xc3\xa9\xe2\x82\xac";  // 900 bytes, 450 characters
  {
    SQLTableLoader loader(t.ts, db.connection.get(), "long_texts", true, false, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_STRING, "txt", 1000, false);
    loader.SetStringCell(t.ts, "txt", text.c_str());
  }
  EXPECT_EQ(db.Rows("select txt from long_texts"), (std::vector<std::vector<std::string>>{{text}}));
}

TEST_P(LiveLoaderTest, ARefusedOrChangedLoadIsAnError) {
  SKIP_WITHOUT_SQL_SERVER(server);
  SQLTestContext t;
  LiveDatabase db(t, server, GetParam().type);
  t.Set("database.options.server.bulk_import_method", GetParam().bulkImportMethod);
  // Without the table the statement fails.
  std::string missing = RaisedText(t.ts, [&] {
    SQLTableLoader loader(t.ts, db.connection.get(), "not_there", false, false, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "n", 0, false);
    loader.SetIntCell(t.ts, "n", 1);
    loader.Finish(t.ts);
  });
  EXPECT_NE(missing.find("not_there"), std::string::npos) << missing;
  // A value the column cannot hold is changed by a lenient server: that is no success.
  db.Run("set session sql_mode = ''");
  db.Run("create table narrow (n tinyint)");
  std::string narrow = RaisedText(t.ts, [&] {
    SQLTableLoader loader(t.ts, db.connection.get(), "narrow", false, false, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "n", 0, false);
    loader.SetIntCell(t.ts, "n", 1000);
    loader.Finish(t.ts);
  });
  EXPECT_FALSE(narrow.empty());
  EXPECT_TRUE(TaskFiles(t.ts).empty());
}

// ---- Back ends that are not reachable here: the statements they would get ----

struct RecordingLoader {
  SQLTestContext t;
  std::vector<std::string> statements;
  std::unique_ptr<SQLConnection> connection;
  explicit RecordingLoader(SQLServerType type) {
    t.Set("database.options.server.type", SQLServerTypeName(type));
    connection.reset(SQLConnection::NewRecordingConnection(t.ts, type, &statements));
  }
  std::string Joined() const {
    std::string all;
    for (const std::string& s : statements) all += s + "\n";
    return all;
  }
};

TEST(TableLoaderStatements, BulkInsertQuotesThePathAndReadsUTF8) {
  RecordingLoader r(SQL_SERVER_TYPE_ODBC_MSSQL);
  r.t.Set("database.options.server.bulk_import_method", "bulk_insert");
  std::string folder = r.t.dir.str() + "/it's";
  fs::create_directories(folder);
  r.t.Set("database.options.server.load_data_directory", folder);
  r.t.Set("database.options.server.load_data_directory_on_server", "D:/loads");
  {
    SQLTableLoader loader(r.t.ts, r.connection.get(), "items", true, false, false);
    loader.AddColumn(r.t.ts, SQL_LOADER_COLUMN_INT, "itemnum", 0, false);
    loader.AddColumn(r.t.ts, SQL_LOADER_COLUMN_STRING, "item", 20, false);
    loader.SetIntCell(r.t.ts, "itemnum", 1);
    loader.SetStringCell(r.t.ts, "item", "a\tb");
  }
  std::string all = r.Joined();
  EXPECT_NE(all.find("nvarchar(40)"), std::string::npos) << all;
  EXPECT_NE(all.find("BULK INSERT items FROM 'D:/loads/sql_load_data_"), std::string::npos) << all;
  EXPECT_NE(all.find("CODEPAGE='65001'"), std::string::npos) << all;
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(TableLoaderStatements, ServerInfileNeedsItsFolder) {
  RecordingLoader r(SQL_SERVER_TYPE_MYSQL);
  r.t.Set("database.options.server.bulk_import_method", "load_data_server_infile");
  std::string text = RaisedText(r.t.ts, [&] {
    SQLTableLoader loader(r.t.ts, r.connection.get(), "t", false, false, false);
    loader.AddColumn(r.t.ts, SQL_LOADER_COLUMN_INT, "n", 0, false);
    loader.SetIntCell(r.t.ts, "n", 1);
  });
  EXPECT_NE(text.find("load_data_directory must be specified"), std::string::npos) << text;
}

TEST(TableLoaderStatements, ColumnDeclarationsAreChecked) {
  RecordingLoader r(SQL_SERVER_TYPE_MYSQL);
  SQLTableLoader loader(r.t.ts, r.connection.get(), "t", false, false, false);
  EXPECT_NE(RaisedText(r.t.ts, [&] { loader.AddColumn(r.t.ts, SQL_LOADER_COLUMN_STRING, "s", 0, false); })
                .find("No length specified for string field s"),
            std::string::npos);
  EXPECT_NE(RaisedText(r.t.ts, [&] { loader.AddColumn(r.t.ts, 9, "x", 0, false); })
                .find("Unknown field type 9"),
            std::string::npos);
  loader.AddColumn(r.t.ts, SQL_LOADER_COLUMN_INT, "n", 0, false);
  EXPECT_NE(RaisedText(r.t.ts, [&] { loader.SetStringCell(r.t.ts, "n", "x"); })
                .find("Attempt to load string value into a int STL table column 0 (n)"),
            std::string::npos);
}

// A stand-in sqlldr: records its arguments and what the files it got hold, and ends
// as the test asks (exit status, rejected rows).
struct FakeSqlldr {
  ScratchDir bin;
  std::string record = bin.str() + "/record";
  explicit FakeSqlldr(ScopedEnvironment& environment, int exitStatus, bool rejectRows) {
    std::ofstream script(bin.str() + "/sqlldr");
    script << "#!/bin/sh\n"
           << "echo \"$@\" > '" << record << ".args'\n"
           << "for a in \"$@\"; do case \"$a\" in\n"
           << "  parfile=*) p=${a#parfile=}; cat \"$p\" > '" << record << ".par'; stat -c %a \"$p\" > '" << record
           << ".parmode';;\n"
           << "  control=*) c=${a#control=}; cat \"$c\" > '" << record << ".ctl'; stat -c %a \"$c\" > '" << record
           << ".ctlmode';;\n"
           << "  bad=*) b=${a#bad=};;\n"
           << "esac; done\n"
           << (rejectRows ? "echo rejected > \"$b\"\n" : "") << "exit " << exitStatus << "\n";
    script.close();
    fs::permissions(bin.str() + "/sqlldr", fs::perms::owner_all);
    environment.Set("PATH", bin.str() + ":" + getenv("PATH"));
  }
  std::string Read(const char* suffix) {
    std::ifstream in(record + suffix);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

void LoadTwoOracleRows(RecordingLoader& r) {
  SQLTableLoader loader(r.t.ts, r.connection.get(), "items", false, false, false);
  loader.AddColumn(r.t.ts, SQL_LOADER_COLUMN_INT, "itemnum", 64, false);
  loader.AddColumn(r.t.ts, SQL_LOADER_COLUMN_DATETIME, "seen", 0, false);
  loader.SetIntCell(r.t.ts, "itemnum", 5000000000LL);
  loader.SetDateTimeCell(r.t.ts, "seen", 86400);
  loader.SetIntCell(r.t.ts, "itemnum", INT64_MAX);
  loader.SetDateTimeCell(r.t.ts, "seen", 0);
  loader.Finish(r.t.ts);
}

TEST(TableLoaderSqlldr, CredentialsStayOffTheCommandLineAndFilesArePrivate) {
  RecordingLoader r(SQL_SERVER_TYPE_ODBC_ORACLE);
  FakeSqlldr fake(r.t.environment, 0, false);
  r.t.Set("database.options.server.bulk_import_method", "sqlldr");
  r.t.Set("database.options.server.username", "scott");
  r.t.Set("database.options.server.password", "ti ger$");
  LoadTwoOracleRows(r);
  std::string arguments = fake.Read(".args");
  EXPECT_EQ(arguments.find("ti ger"), std::string::npos) << arguments;
  EXPECT_NE(arguments.find("DIRECT=TRUE"), std::string::npos) << arguments;
  EXPECT_EQ(fake.Read(".par"), "userid=\"scott/ti ger$\"\n");
  EXPECT_EQ(fake.Read(".parmode"), "600\n");
  EXPECT_EQ(fake.Read(".ctlmode"), "600\n");
  EXPECT_EQ(fake.Read(".ctl"),
            "LOAD DATA\nINFILE *\nAPPEND INTO TABLE items\nFIELDS TERMINATED BY X'09'\n"
            "  ( itemnum, seen TIMESTAMP \"YYYY-MM-DD HH24:MI:SS\" )\nBEGINDATA\n"
            "5000000000\t1970-01-02 00:00:00\t\n\t1970-01-01 00:00:00\t\n");
  EXPECT_TRUE(TaskFiles(r.t.ts).empty());
}

TEST(TableLoaderSqlldr, AFailedOrPartialRunIsAnError) {
  for (auto [status, reject] : std::vector<std::pair<int, bool>>{{1, false}, {0, true}}) {
    RecordingLoader r(SQL_SERVER_TYPE_ODBC_ORACLE);
    FakeSqlldr fake(r.t.environment, status, reject);
    r.t.Set("database.options.server.bulk_import_method", "sqlldr");
    r.t.Set("database.options.server.username", "scott");
    r.t.Set("database.options.server.password", "tiger");
    std::string text = RaisedText(r.t.ts, [&] { LoadTwoOracleRows(r); });
    EXPECT_NE(text.find("Loading rows into table items failed"), std::string::npos) << text;
    EXPECT_TRUE(TaskFiles(r.t.ts).empty());
  }
}

// ---- internal_sql ----

std::unique_ptr<SQLConnection> InternalConnection(SQLTestContext& t) {
  for (const char* key : {"hostname", "dsn", "username", "password"})
    t.Set((std::string("database.options.server.") + key).c_str(), "");
  t.Set("database.options.server.type", "internal_sql");
  std::unique_ptr<SQLConnection> connection;
  EXPECT_EQ(RaisedText(t.ts, [&] { connection.reset(NewProfileSQLConnection(t.ts)); }), "<nothing raised>");
  return connection;
}

TEST(TableLoaderInternal, AppendsToAnExistingTableAndRefusesStringsInANewOne) {
  SQLTestContext t;
  std::unique_ptr<SQLConnection> connection = InternalConnection(t);
  for (int round = 0; round < 2; round++) {
    SQLTableLoader loader(t.ts, connection.get(), "numbers", false, false, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "n", 64, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_DOUBLE, "f", 0, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_DATETIME, "d", 0, false);
    for (int i = 0; i < 3; i++) {
      loader.SetIntCell(t.ts, "n", round == 0 ? -1 : INT64_MAX - 1 - i);
      loader.SetDoubleCell(t.ts, 0.5 * i);
      loader.SetDateTimeCell(t.ts, "d", 100 + i);
    }
  }
  LocalFileTable* table = NewLocalFileTable(t.ts, nullptr, "numbers", false, true, nullptr, false, 0);
  ASSERT_EQ(table->GetNumRows(), 6);
  EXPECT_EQ(table->GetIntCell(t.ts, 0, 0, false), -1);
  EXPECT_EQ(table->GetIntCell(t.ts, 5, 0, false), INT64_MAX - 3);
  EXPECT_DOUBLE_EQ(table->GetFloatCell(t.ts, 4, 1), 0.5);
  EXPECT_EQ(table->GetIntCell(t.ts, 5, 2, false), 102);
  release_table(t.ts, table);

  std::string text = RaisedText(t.ts, [&] {
    SQLTableLoader loader(t.ts, connection.get(), "texts", false, false, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_STRING, "s", 10, false);
    loader.Finish(t.ts);
  });
  EXPECT_NE(text.find("does not support string fields"), std::string::npos) << text;
}

// Runs of integer cells give the same rows as the cells set one by one: narrow widths,
// date/time columns, the NULL that takes an auto-increment value, a float between two
// runs, and a run that goes on into the next row.
TEST(TableLoaderInternal, RunsOfIntegerCellsMatchCellsSetOneByOne) {
  SQLTestContext t;
  std::unique_ptr<SQLConnection> connection = InternalConnection(t);
  const int64_t kNull = INT64_MAX;
  // Per row: id, small, seen, (ratio), mid, wide.
  const std::vector<std::vector<int64_t>> rows = {
      {kNull, 300, 1709646307, 7, -5},
      {kNull, -1, 0, 70000, INT64_MIN + 1},
      {41, 127, -5, -32768, kNull},
      {kNull, 0, 2524608000LL, 1, 2},
  };
  auto declare = [&](SQLTableLoader& loader) {
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "id", 64, true);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "small", 8, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_DATETIME, "seen", 0, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_DOUBLE, "ratio", 0, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "mid", 16, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "wide", 64, false);
  };
  {
    SQLTableLoader loader(t.ts, connection.get(), "single", true, false, false);
    declare(loader);
    for (size_t r = 0; r < rows.size(); r++) {
      loader.SetIntCell(t.ts, "id", rows[r][0]);
      loader.SetIntCell(t.ts, "small", rows[r][1]);
      loader.SetDateTimeCell(t.ts, "seen", rows[r][2]);
      loader.SetDoubleCell(t.ts, 0.25 * static_cast<double>(r));
      loader.SetIntCell(t.ts, "mid", rows[r][3]);
      loader.SetIntCell(t.ts, "wide", rows[r][4]);
    }
  }
  {
    SQLTableLoader loader(t.ts, connection.get(), "runs", true, false, false);
    declare(loader);
    for (size_t r = 0; r < 2; r++) {
      loader.SetIntCells(t.ts, rows[r].data(), 3);
      loader.SetDoubleCell(t.ts, 0.25 * static_cast<double>(r));
      loader.SetIntCells(t.ts, rows[r].data() + 3, 2);
    }
    // Row 2 whole, then the head of row 3 in the same run.
    loader.SetIntCells(t.ts, rows[2].data(), 3);
    loader.SetDoubleCell(t.ts, 0.5);
    std::vector<int64_t> across = {rows[2][3], rows[2][4], rows[3][0], rows[3][1], rows[3][2]};
    loader.SetIntCells(t.ts, across.data(), across.size());
    loader.SetDoubleCell(t.ts, 0.75);
    loader.SetIntCells(t.ts, rows[3].data() + 3, 2);
    loader.SetIntCells(t.ts, nullptr, 0);
  }
  LocalFileTable* single = NewLocalFileTable(t.ts, nullptr, "single", false, true, nullptr, false, 0);
  LocalFileTable* runs = NewLocalFileTable(t.ts, nullptr, "runs", false, true, nullptr, false, 0);
  ASSERT_EQ(single->GetNumRows(), 4);
  ASSERT_EQ(runs->GetNumRows(), 4);
  for (int64_t r = 0; r < 4; r++) {
    for (uint32_t c : {0u, 1u, 2u, 4u, 5u}) {
      SCOPED_TRACE("row " + std::to_string(r) + " column " + std::to_string(c));
      EXPECT_EQ(runs->GetIntCell(t.ts, r, c, false), single->GetIntCell(t.ts, r, c, false));
    }
    EXPECT_DOUBLE_EQ(runs->GetFloatCell(t.ts, r, 3), single->GetFloatCell(t.ts, r, 3));
  }
  // The NULL ids took counter values, and the 8-bit cell kept its low byte.
  EXPECT_NE(runs->GetIntCell(t.ts, 0, 0, false), kNull);
  EXPECT_NE(runs->GetIntCell(t.ts, 0, 0, false), runs->GetIntCell(t.ts, 1, 0, false));
  EXPECT_EQ(runs->GetIntCell(t.ts, 2, 0, false), 41);
  release_table(t.ts, single);
  release_table(t.ts, runs);

  // A run that reaches a float column is refused there, as a single cell would be.
  std::string text = RaisedText(t.ts, [&] {
    SQLTableLoader loader(t.ts, connection.get(), "wrong", true, false, false);
    declare(loader);
    loader.SetIntCells(t.ts, rows[0].data(), 4);
  });
  EXPECT_NE(text.find("Attempt to load int value into a"), std::string::npos) << text;
}

// Whole rows handed over at once give the table the rows, and the data file the bytes,
// that the rows set one by one give: a new table and one appended to in a second load,
// a block after a row set cell by cell, and rows whose NULL ids take auto-increment
// values (which the table writes row by row).
TEST(TableLoaderInternal, WholeRowsMatchRowsSetOneByOne) {
  SQLTestContext t;
  std::unique_ptr<SQLConnection> connection = InternalConnection(t);
  const int64_t kNull = INT64_MAX;
  std::vector<int64_t> cells;
  for (int64_t r = 0; r < 5000; r++) {
    const int64_t row[4] = {r % 7 == 0 ? kNull : r * 3, (r % 5 == 0) ? kNull : -r, r * 1000003 - 7, 1709646307 + r};
    cells.insert(cells.end(), row, row + 4);
  }
  const int64_t rows = static_cast<int64_t>(cells.size() / 4);
  for (bool autoIncrement : {false, true}) {
    SCOPED_TRACE(autoIncrement ? "auto-increment id" : "plain id");
    const std::string suffix = autoIncrement ? "_auto" : "";
    auto load = [&](const std::string& name, bool whole, int64_t from, int64_t to) {
      // The first load makes the table (with its auto-increment column), the second appends.
      SQLTableLoader loader(t.ts, connection.get(), name.c_str(), from == 0, false, false);
      loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "id", 64, autoIncrement);
      loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "small", 16, false);
      loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "wide", 64, false);
      loader.AddColumn(t.ts, SQL_LOADER_COLUMN_DATETIME, "seen", 0, false);
      if (!whole) {
        for (int64_t r = from; r < to; r++) loader.SetIntCells(t.ts, &cells[static_cast<size_t>(r) * 4], 4);
      } else {
        // The first row cell by cell, then the rest in blocks of uneven sizes.
        for (int c = 0; c < 4; c++) loader.SetIntCell(t.ts, "cell", cells[static_cast<size_t>(from) * 4 + c]);
        for (int64_t r = from + 1; r < to;) {
          const int64_t n = std::min<int64_t>(to - r, 1 + (r % 1777));
          loader.SetIntRows(t.ts, &cells[static_cast<size_t>(r) * 4], n);
          r += n;
        }
        loader.SetIntRows(t.ts, cells.data(), 0);
      }
      loader.Finish(t.ts);
    };
    for (bool whole : {false, true}) {
      const std::string name = (whole ? "whole" : "single") + suffix;
      load(name, whole, 0, 3000);
      load(name, whole, 3000, rows);
    }
    LocalFileTable* single = NewLocalFileTable(t.ts, nullptr, ("single" + suffix).c_str(), false, true, nullptr,
                                               false, 0);
    LocalFileTable* whole = NewLocalFileTable(t.ts, nullptr, ("whole" + suffix).c_str(), false, true, nullptr,
                                              false, 0);
    ASSERT_EQ(single->GetNumRows(), rows);
    ASSERT_EQ(whole->GetNumRows(), rows);
    for (int64_t r = 0; r < rows; r++)
      for (uint32_t c = 0; c < 4; c++)
        ASSERT_EQ(whole->GetIntCell(t.ts, r, c, false), single->GetIntCell(t.ts, r, c, false))
            << "row " << r << " column " << c;
    // The ids that were NULL took counter values in the auto-increment table.
    EXPECT_EQ(whole->GetIntCell(t.ts, 0, 0, false) == kNull, !autoIncrement);
    release_table(t.ts, single);
    release_table(t.ts, whole);
    auto bytes = [&](const std::string& name) {
      std::ifstream in(fs::path(get_table_directory(t.ts, sstring(name.c_str())).text) / "data.tbl", std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(bytes("whole" + suffix), bytes("single" + suffix));
    EXPECT_FALSE(bytes("whole" + suffix).empty());
  }
}

// Whole rows that a loader holds back reach the table in their places among rows given
// otherwise: rows set cell by cell, a run of rows (SetIntRows), rows written back for a
// count (FlushTablePages), runs of held rows given at once (HoldIntRows) and a second
// load appending to the first. The table gets the
// rows, and its data file the bytes, of every row set one cell at a time, also where a
// row read back just before is one the held rows' block has since written over.
TEST(TableLoaderInternal, HeldWholeRowsKeepTheirPlacesAmongOtherCalls) {
  SQLTestContext t;
  std::unique_ptr<SQLConnection> connection = InternalConnection(t);
  const int64_t kNull = INT64_MAX;
  const int kWidth = 5;
  const int64_t rows = 7000;  // past two blocks of the table's appended rows
  std::vector<int64_t> cells;
  for (int64_t r = 0; r < rows; r++) {
    const int64_t row[kWidth] = {r, r % 3 == 0 ? kNull : -r, (r * 7919) % 40000 - 20000, r * 1000003 - 7,
                                 1709646307 + r};
    cells.insert(cells.end(), row, row + kWidth);
  }
  auto declare = [&](SQLTableLoader& loader) {
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "id", 64, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "tiny", 8, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "mid", 16, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "wide", 64, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_DATETIME, "seen", 0, false);
  };
  const int64_t* at = cells.data();
  auto row = [&](int64_t r) { return at + r * kWidth; };
  {
    SQLTableLoader loader(t.ts, connection.get(), "single", true, false, false);
    declare(loader);
    for (int64_t r = 0; r < rows; r++)
      for (int c = 0; c < kWidth; c++) loader.SetIntCell(t.ts, nullptr, row(r)[c]);
  }
  // The ways a row can come, in turn: whole rows held back, then a row cell by cell, a
  // run of rows, a row in two runs, a count, and the next load.
  auto mixed = [&](SQLTableLoader& loader, int64_t from, int64_t to) {
    for (int64_t r = from; r < to;) {
      const int64_t step = r % 1000;
      if (step == 100) {
        for (int c = 0; c < kWidth; c++) loader.SetIntCell(t.ts, nullptr, row(r)[c]);
        r++;
      } else if (step == 300) {
        const int64_t n = std::min<int64_t>(to - r, 37);
        loader.SetIntRows(t.ts, row(r), n);
        r += n;
      } else if (step == 500) {
        loader.SetIntCells(t.ts, row(r), 2);
        // Not at a row's start: no whole row is held here.
        EXPECT_EQ(loader.HeldRowsRoom(kWidth), 0);
        loader.SetIntCells(t.ts, row(r) + 2, kWidth - 2);
        r++;
      } else if (step >= 800) {
        // Runs of held rows given at once, as far as the loader holds them: a short run
        // after held rows, then runs that each reach the next store (the first of them
        // after rows held before, the next from a store to the next).
        int64_t n = std::min<int64_t>({to - r, loader.HeldRowsRoom(kWidth), step == 800 ? 3 : 400});
        if (n == 0) {
          loader.SetIntCells(t.ts, row(r), kWidth);
          n = 1;
        } else {
          loader.HoldIntRows(t.ts, row(r), n);
        }
        r += n;
      } else {
        if (step == 700) loader.FlushTablePages(t.ts);
        loader.SetIntCells(t.ts, row(r), kWidth);
        r++;
      }
    }
  };
  {
    SQLTableLoader loader(t.ts, connection.get(), "mixed", true, false, false);
    declare(loader);
    mixed(loader, 0, 3333);
  }
  {
    SQLTableLoader loader(t.ts, connection.get(), "mixed", false, false, false);
    declare(loader);
    mixed(loader, 3333, rows);
  }
  // A row built at the end and read back, then more rows appended after it than a block
  // of appended rows holds: the slot it was built in is written over.
  const int64_t more = 12000;
  auto moreRow = [&](int64_t k) { return row(k % rows); };
  {
    LocalFileTable* table = NewLocalFileTable(t.ts, nullptr, "mixed", false, false, nullptr, false, 0);
    ASSERT_EQ(table->GetNumRows(), rows);
    table->SetIntCellsDirect(t.ts, rows, 0, moreRow(0), kWidth);
    EXPECT_EQ(table->GetIntCell(t.ts, rows, 3, false), moreRow(0)[3]);
    std::vector<int64_t> after;
    for (int64_t k = 1; k < more; k++) after.insert(after.end(), moreRow(k), moreRow(k) + kWidth);
    table->AppendIntRows(t.ts, rows + 1, after.data(), more - 1);
    EXPECT_EQ(table->GetIntCell(t.ts, rows, 3, false), moreRow(0)[3]);
    EXPECT_EQ(table->GetIntCell(t.ts, rows, 0, false), 0);
    EXPECT_EQ(table->GetIntCell(t.ts, rows + more - 1, 0, false), (more - 1) % rows);
    EXPECT_EQ(table->GetNumRows(), rows + more);
    release_table(t.ts, table);
  }
  {
    SQLTableLoader loader(t.ts, connection.get(), "single", false, false, false);
    declare(loader);
    for (int64_t k = 0; k < more; k++)
      for (int c = 0; c < kWidth; c++) loader.SetIntCell(t.ts, nullptr, moreRow(k)[c]);
  }
  auto bytes = [&](const char* name) {
    std::ifstream in(fs::path(get_table_directory(t.ts, sstring(name)).text) / "data.tbl", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  LocalFileTable* mixedTable = NewLocalFileTable(t.ts, nullptr, "mixed", false, true, nullptr, false, 0);
  const std::string expected = bytes("single");
  EXPECT_EQ(expected.size(), static_cast<size_t>(rows + more) * mixedTable->rowSize);
  EXPECT_TRUE(bytes("mixed") == expected);
  for (int64_t r : {int64_t{0}, int64_t{127}, int64_t{128}, int64_t{1100}, int64_t{3332}, int64_t{3333}, rows - 1})
    for (int c = 0; c < kWidth; c++)
      EXPECT_EQ(mixedTable->GetIntCell(t.ts, r, static_cast<uint32_t>(c), false),
                LocalFileTable::StoredCellValue(row(r)[c], mixedTable->GetCellLayout()[c].width))
          << "row " << r << " column " << c;
  release_table(t.ts, mixedTable);
}

// Whole rows held back are stored with neighbouring cells of one width taken together.
// Whatever the mix of widths (runs of a width that end inside a group of four or two,
// single cells between them), the bytes stored are each cell's low bytes, as set one
// cell at a time.
TEST(TableLoaderInternal, HeldRowsOfMixedWidthsStoreTheBytesOfCellsSetOneByOne) {
  SQLTestContext t;
  std::unique_ptr<SQLConnection> connection = InternalConnection(t);
  const int64_t kNull = INT64_MAX;
  // Column widths in bits (0: a date/time column, 8 bytes).
  const std::vector<std::vector<int>> layouts = {
      {64, 8, 64, 32, 32, 32, 32, 16, 32, 32, 32, 32, 16, 8, 32, 32, 32, 32, 16, 32, 16, 16, 8, 32, 32},
      {32, 32, 32, 32, 32, 32, 32, 16, 16, 16, 16, 16, 8, 8, 8, 64, 64, 64, 0, 16, 16, 16, 32},
      {16, 32, 32, 32, 64, 64, 8, 16, 16, 16, 16, 32, 32, 32, 32, 32, 32, 32, 32, 8},
      {8},
      {16, 16},
      {32, 32, 32},
  };
  for (size_t l = 0; l < layouts.size(); l++) {
    SCOPED_TRACE(l);
    const std::vector<int>& bits = layouts[l];
    const size_t width = bits.size();
    const int64_t rows = 1000;  // a last run of held rows shorter than the others
    std::vector<int64_t> cells;
    for (int64_t r = 0; r < rows; r++)
      for (size_t c = 0; c < width; c++) {
        // Values of every sign and size, some wider than their column (each cell keeps
        // its low bytes), and NULL.
        const int64_t k = r * static_cast<int64_t>(width) + static_cast<int64_t>(c);
        const int64_t value = (k % 11 == 0)  ? kNull
                              : (k % 5 == 0) ? -(k * 2654435761LL)
                              : (k % 3 == 0) ? k * 0x9E3779B97F4A7LL
                                             : k % 200 - 100;
        cells.push_back(value);
      }
    auto declare = [&](SQLTableLoader& loader) {
      for (size_t c = 0; c < width; c++) {
        const std::string name = "c" + std::to_string(c);
        if (bits[c] == 0)
          loader.AddColumn(t.ts, SQL_LOADER_COLUMN_DATETIME, name.c_str(), 0, false);
        else
          loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, name.c_str(), bits[c], false);
      }
    };
    const std::string single = "single" + std::to_string(l);
    const std::string held = "held" + std::to_string(l);
    {
      SQLTableLoader loader(t.ts, connection.get(), single.c_str(), true, false, false);
      declare(loader);
      for (int64_t r = 0; r < rows; r++)
        for (size_t c = 0; c < width; c++) loader.SetIntCell(t.ts, nullptr, cells[r * width + c]);
    }
    {
      SQLTableLoader loader(t.ts, connection.get(), held.c_str(), true, false, false);
      declare(loader);
      for (int64_t r = 0; r < rows; r++) loader.SetIntCells(t.ts, cells.data() + r * width, width);
    }
    auto bytes = [&](const std::string& name) {
      std::ifstream in(fs::path(get_table_directory(t.ts, sstring(name.c_str())).text) / "data.tbl",
                       std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    LocalFileTable* table = NewLocalFileTable(t.ts, nullptr, held.c_str(), false, true, nullptr, false, 0);
    const std::string expected = bytes(single);
    EXPECT_EQ(expected.size(), static_cast<size_t>(rows) * table->rowSize);
    EXPECT_TRUE(bytes(held) == expected);
    for (int64_t r : {int64_t{0}, int64_t{63}, int64_t{64}, int64_t{999}})
      for (size_t c = 0; c < width; c++)
        EXPECT_EQ(table->GetIntCell(t.ts, r, static_cast<uint32_t>(c), false),
                  LocalFileTable::StoredCellValue(cells[r * width + c], table->GetCellLayout()[c].width))
            << "row " << r << " column " << c;
    release_table(t.ts, table);
  }
}

TEST(TableLoaderInternal, CreateFlagMakesAnEmptyTable) {
  SQLTestContext t;
  std::unique_ptr<SQLConnection> connection = InternalConnection(t);
  EXPECT_EQ(RaisedText(t.ts, [&] {
    SQLTableLoader loader(t.ts, connection.get(), "made", true, false, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "n", 32, false);
  }), "<nothing raised>");
  {
    SQLTableLoader loader(t.ts, connection.get(), "made", true, false, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "n", 32, false);
  }
  EXPECT_TRUE(connection->TableExists(t.ts, "made"));
  EXPECT_EQ(connection->GetNumRows(t.ts, "made"), 0);
}

// A table made from its columns and handed to its loader still open is filled as the
// loader would fill it opened by name: the rows of whole-row and cell-by-cell calls, or
// none; either way the loader releases it, so that the table can be dropped and made
// again under its name afterwards.
TEST(TableLoaderInternal, ATableHandedOverAsMadeIsFilledAndReleased) {
  SQLTestContext t;
  std::unique_ptr<SQLConnection> connection = InternalConnection(t);
  const std::vector<std::pair<sstring, sstring>> columns = {{"superitem", "int"}, {"subitem", "int"}};
  for (int rows : {0, 3}) {
    SCOPED_TRACE(rows);
    for (int round = 0; round < 2; round++) {
      LocalFileTable* made = nullptr;
      ASSERT_TRUE(connection->CreateDeclaredTable(t.ts, "pairs", columns, &made));
      ASSERT_NE(made, nullptr);
      EXPECT_EQ(made->GetNumRows(), 0);
      SQLTableLoader loader(t.ts, connection.get(), "pairs", false, false, false);
      loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "superitem", 0, false);
      loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "subitem", 0, false);
      loader.UseMadeTable(made);
      if (rows > 0) {
        const int64_t whole[] = {1, 2, 1, 3};
        loader.SetIntRows(t.ts, whole, 2);
        loader.SetIntCell(t.ts, "superitem", 3);
        loader.SetIntCell(t.ts, "subitem", 4 + round);
      }
      loader.Finish(t.ts);
    }
    LocalFileTable* table = NewLocalFileTable(t.ts, nullptr, "pairs", false, true, nullptr, false, 0);
    ASSERT_EQ(table->GetNumRows(), rows);
    if (rows > 0) {
      EXPECT_EQ(table->GetIntCell(t.ts, 1, 1, false), 3);
      EXPECT_EQ(table->GetIntCell(t.ts, 2, 0, false), 3);
      EXPECT_EQ(table->GetIntCell(t.ts, 2, 1, false), 5);
    }
    release_table(t.ts, table);
    EXPECT_EQ(connection->GetNumRows(t.ts, "pairs"), rows);
  }
  // Handed over and never filled: the loader still releases it.
  LocalFileTable* made = nullptr;
  ASSERT_TRUE(connection->CreateDeclaredTable(t.ts, "unused", columns, &made));
  {
    SQLTableLoader loader(t.ts, connection.get(), "unused", false, false, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "superitem", 0, false);
    loader.AddColumn(t.ts, SQL_LOADER_COLUMN_INT, "subitem", 0, false);
    loader.UseMadeTable(made);
  }
  EXPECT_TRUE(connection->TableExists(t.ts, "unused"));
  EXPECT_EQ(connection->GetNumRows(t.ts, "unused"), 0);
}

}  // namespace
