// The text export and import of a profile's database, and the conversion of version-7
// databases: an export folder with awkward values goes into a database and comes out
// the same on internal_sql and on MariaDB, a bad folder leaves the database as it was,
// and a version-7 file database written here converts as expected.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "program/database_actions.h"
#include "database/database.h"
#include "database/database_exporter.h"
#include "database/database_field_info.h"
#include "database/database_importer.h"
#include "database/sql_query_result.h"
#include "database/v7database.h"
#include "profile_database_support.h"
#include "sql_test_support.h"
#include "tables/itemnums.h"

namespace fs = std::filesystem;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The three fields reach different storage: bytes holds 64-bit integers, ratio is a summed float,
// and note is an unnormalized string, whose text stands in the main table itself. That is why note
// has no item file in these tests, and why a comma or line end in it must be escaped in
// main_table.txt.
const char* const kExportFields = R"(combined = {
  database = {
    fields = {
      bytes = { single_value_integer_bits = "64" }
      ratio = { type = "float" log_field = "size" aggregation_method = "sum" }
      note = { type = "unnormalized_string" log_field = "agent" sql_field_length = "100" }
    }
  }
})";

// A profile of a few fields on one back end ("internal_sql", or "mysql" on the test
// server with a database of its own, dropped at the end).
struct ExportProfile {
  // Declared first so that it is destroyed last: the destructor body, and the members below, still
  // have a live profile and thread to work with.
  CombinedProfile p;
  ScopedEnvironment environment;
  // Empty for internal_sql. The destructor takes a non-empty name as the sign that there is a
  // server database to drop.
  std::string databaseName;

  // Starts from the "combined" profile with the overlay applied, then removes each database field
  // not named in keep, so a test knows exactly which columns its export has. A test that passes
  // its own overlay must also list the overlay's fields in keep, or they are deleted again.
  ExportProfile(const std::map<std::string, std::string>& server, const char* type,
                const char* overlay = kExportFields,
                const std::set<std::string>& keep = {"date_time", "page", "bytes", "ratio", "note"})
      : p("combined", overlay) {
    ConfigNode* fields = p.profile->GetSubnode(p.ts, "database.fields");
    // Runs from the last field to the first, so that deleting one does not shift the positions
    // still to be visited.
    for (int64_t i = fields->NumNodes(p.ts) - 1; i >= 0; i--) {
      ConfigNode* field = fields->SubnodeAt(i);
      if (keep.count(field->GetName()) == 0) fields->DeleteNode(p.ts, field);
    }
    RefreshConfigCaches(p.ts);
    if (std::string(type) != "internal_sql") {
      databaseName = UseSQLTestServer(p, environment, server, type, "qex");
    }
  }
  // Drops the server database through a freshly opened connection. An error raised here is caught
  // and cleared, because an exception leaving a destructor would end the whole test program.
  ~ExportProfile() {
    if (!databaseName.empty()) {
      try {
        open_database(p.ts, false);
        // ExecuteQuery hands its result object to the caller, so it is deleted even for a
        // statement whose result nobody reads.
        delete Db()->GetSQLConnection(p.ts)->ExecuteQuery(p.ts, ("drop database if exists " + databaseName).c_str(),
                                                          __FILE__, __LINE__);
      } catch (const sstring&) {
        p.ts->ClearError();
      }
    }
  }
  ThreadStruct* ts() { return p.ts; }
  // Opens the profile's database if need be and selects it on its connection. The tests call this
  // again after a CloseDatabase instead of keeping the pointer.
  SQLDatabase* Db() {
    open_database(p.ts, false);
    SQLDatabase* database = static_cast<SQLDatabase*>(get_database(p.ts));
    database->GetSQLConnection(p.ts)->UseDatabase(p.ts, nullptr, true);
    return database;
  }
  int64_t Field(const char* name) { return get_database_field_num(p.ts, name); }

  // The importer does all its work in its constructor. When that raises, the CloseDatabase below
  // is skipped, so a test that expects a refusal has to call e.p.CloseDatabase() itself before it
  // looks at the database again.
  void Import(const fs::path& folder) {
    DatabaseImporter importer(p.ts, sstring(folder.string().c_str()), Db());
    p.CloseDatabase();
  }
  // As with Import, constructing the object is the whole export, and the database is closed only
  // when nothing was raised.
  void Export(const fs::path& folder) {
    DatabaseExporter exporter(p.ts, sstring(folder.string().c_str()), Db());
    p.CloseDatabase();
  }

  // The main table's rows, each cell in one form whatever the back end, sorted.
  Rows MainTable() {
    // Unlike an exported main_table.txt, "select *" also returns the loadorder and filtered
    // columns, as cells 0 and 1. Comparing two results of this method therefore also shows whether
    // rows were loaded again in another order.
    Rows rows;
    std::string statement = "select * from " + std::string(Db()->MainTableSQLName(p.ts).text);
    std::unique_ptr<SQLQueryResult> result(
        Db()->GetSQLConnection(p.ts)->ExecuteQuery(p.ts, statement.c_str(), __FILE__, __LINE__));
    while (SQLQueryResultRow* row = result->FetchRow(p.ts)) {
      std::vector<std::string> cells;
      for (int64_t i = 0; i < static_cast<int64_t>(result->GetNumColumns()); i++) {
        // Dates become whole seconds and floats go through ExportFloatText, whose 17 significant
        // digits tell any two different doubles apart. Comparing the cells as strings is then as
        // strict as comparing the values.
        switch (row->GetColumnType(i)) {
          case SQL_COLUMN_TYPE_DATETIME: cells.push_back(std::to_string(row->GetColumnAsDateTime(i))); break;
          case SQL_COLUMN_TYPE_FLOAT: cells.push_back(ExportFloatText(row->GetColumnAsDouble(i))); break;
          case SQL_COLUMN_TYPE_TEXT: cells.push_back(row->GetColumnAsVarchar(i)); break;
          default: cells.push_back(std::to_string(row->GetColumnAsInt64(i))); break;
        }
      }
      rows.push_back(cells);
    }
    // The result belongs to the open connection, so it is released before the database is closed.
    result.reset();
    p.CloseDatabase();
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

// The name holds the field's number in the profile, not its name, so it has to be computed for the
// profile at hand. Field 3, for example, gives "itemnums/dbfieldnum_3.txt".
std::string ItemFileName(int64_t field) { return "itemnums/dbfieldnum_" + std::to_string(field) + ".txt"; }

// The item texts of an item file by number.
std::map<std::string, std::string> ReadItems(const fs::path& file) {
  // The keys stay strings, since they are matched against cells cut out of main_table.txt. Each
  // line is split at its first "=", so a text may contain that sign itself: "5=50%25 = half" gives
  // item "5" the text "50% = half".
  std::map<std::string, std::string> items;
  for (std::string line : Lines(ReadFileText(file))) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t equals = line.find('=');
    items[line.substr(0, equals)] = UnescapeExportText(line.substr(equals + 1));
  }
  return items;
}

// An export folder's rows with every item number replaced by its text (from the item
// files), so that folders whose numbering differs compare by what they mean. Columns
// named in skip are left out.
Rows ResolvedRows(const fs::path& folder, const std::map<std::string, int64_t>& itemColumns,
                  const std::set<std::string>& skip = {}) {
  std::vector<std::string> lines = Lines(ReadFileText(folder / "main_table.txt"));
  // EXPECT_FALSE only records the failure, and ASSERT_FALSE cannot be used in a function that
  // returns a value. The explicit return below keeps lines[0] from being read when the file is
  // empty.
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return {};
  // Takes a value at each comma, so it relies on the format's closing comma: "1,0,2," gives three
  // values, and text after the last comma is dropped. Splitting comes before unescaping, so that a
  // "%2C" inside a text does not count as a separator.
  auto split = [](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> values;
    size_t start = 0;
    for (size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
      values.push_back(line.substr(start, comma - start));
    return values;
  };
  std::vector<std::string> header = split(lines[0]);
  std::map<std::string, std::map<std::string, std::string>> items;
  // Keyed by column name because a column and its item file need not share a field:
  // bottomleveldate is looked up in the items of date_time.
  for (const auto& [name, field] : itemColumns) items[name] = ReadItems(folder / ItemFileName(field));
  Rows rows;
  for (size_t l = 1; l < lines.size(); l++) {
    std::vector<std::string> values = split(lines[l]);
    std::vector<std::string> row;
    // Stops at the shorter of header and line, so a line with missing values yields a shorter row,
    // which then fails the comparison instead of reading past the end.
    for (size_t c = 0; c < header.size() && c < values.size(); c++) {
      if (skip.count(header[c]) != 0) continue;
      auto it = items.find(header[c]);
      // Quotes mark a cell that was looked up as an item. The root item and a number the item file
      // lacks both come out as ''.
      row.push_back(header[c] + "=" +
                    (it != items.end() ? "'" + it->second[values[c]] + "'" : UnescapeExportText(values[c])));
    }
    rows.push_back(row);
  }
  // Rows are ordered as strings, not by date: "date_time=86400" sorts after
  // "date_time=4102444800". Expected rows have to be written in that order.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The source folder: items with quotes, tab, CR, LF, "%", "=", "," and UTF-8; rows with
// negatives, 64-bit values, 1/3, 1e300, dates after 2038 and texts of every kind. The
// bottom-level dates are 0, to be computed by the import.
void WriteSourceFolder(ExportProfile& e, const fs::path& folder) {
  // Only the root item is given for dates. The items for the bottom-level dates have to be created
  // by the import along with the dates themselves.
  WriteFileText(folder / ItemFileName(e.Field("date_time")), "1=\r\n");
  // The lines end in CR LF except the last, which ends in LF alone, so both line ends are read.
  // Tab and UTF-8 stand unescaped, while CR, LF and "%" are written as %0D, %0A and %25.
  WriteFileText(folder / ItemFileName(e.Field("page")),
                "1=\r\n2=it's \"quoted\"\r\n3=tab\there\r\n4=cr%0Dand lf%0A\r\n5=50%25 = half\r\n"
                "6=a,b,c\r\n7=caf\xC3\xA9 \xE2\x98\x83\n");
  // The last row has no line end, so anything appended to this file must begin with "\r\n" to
  // become a line of its own. The string literal is split before "de" because the compiler would
  // otherwise read those letters as more digits of the hex escape.
  WriteFileText(folder / "main_table.txt",
                "date_time,bottomleveldate,page,bytes,ratio,note,\r\n"
                "2200000000,0,2,-5,0.33333333333333331,a%2Cb%25c\td%0De%0Af='h\",\r\n"
                "4102444800,0,3,9007199254740993,1e+300,,\r\n"
                "86400,0,4,-9223372036854775807,-2.5e-300,\xC3\xBCnic\xC3\xB6" "de \xE2\x98\x83,\r\n"
                "1700000000,0,7,0,-0.5,%25%2C%0A,");
}

// note is left out because its cells are texts already. Were it listed, ResolvedRows would look
// for an item file for it.
std::map<std::string, int64_t> ItemColumns(ExportProfile& e) {
  return {{"bottomleveldate", e.Field("date_time")}, {"page", e.Field("page")}};
}

// What the source folder means once exported, in the string order of ResolvedRows. The value
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
// would show. 1e+300 comes back as 1.0000000000000001e+300, the same double written with 17
// digits.
const Rows kSourceRows = {
    {"date_time=1700000000", "page='caf\xC3\xA9 \xE2\x98\x83'", "bytes=0", "ratio=-0.5", "note=%,\n"},
    {"date_time=2200000000", "page='it's \"quoted\"'", "bytes=-5", "ratio=0.33333333333333331",
     "note=a,b%c\td\re\nf='h\""},
    {"date_time=4102444800", "page='tab\there'", "bytes=9007199254740993", "ratio=1.0000000000000001e+300", "note="},
    {"date_time=86400", "page='cr\rand lf\n'", "bytes=-9223372036854775807", "ratio=-2.5e-300",
     "note=\xC3\xBCnic\xC3\xB6" "de \xE2\x98\x83"},
};

}  // namespace

TEST(DatabaseTextExport, FormatPieces) {
  // 17 significant digits are enough to read the same double back. Trailing zeros are not written,
  // so 1234567 stays free of a decimal point.
  EXPECT_EQ(ExportFloatText(1.0 / 3), "0.33333333333333331");
  EXPECT_EQ(ExportFloatText(1234567), "1234567");
  EXPECT_EQ(EscapeExportText("a,b%c\r\nd=e"), "a%2Cb%25c%0D%0Ad=e");
  // Unescaping accepts hex digits in either case, as in %0d and %0A, but only the escapes that the
  // export writes: "%41" and a lone "%" at the end stay as they are.
  EXPECT_EQ(UnescapeExportText("a%2Cb%25c%0d%0Ad%41%"), "a,b%c\r\nd%41%");
  // Slots are little-endian: the first byte is the lowest and the last the highest, so 0x80 at the
  // end sets the sign bit. The second slot holds 0x3FE0000000000000, the bit pattern of the double
  // 0.5.
  unsigned char slot[8] = {0x01, 0x02, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(V7SlotInteger(slot), static_cast<int64_t>(0x8000000000000201ULL));
  unsigned char half[8] = {0, 0, 0, 0, 0, 0, 0xE0, 0x3F};
  EXPECT_EQ(V7SlotDouble(half), 0.5);
}

// Into internal_sql and out again: the same rows and items, the bottom-level dates
// computed, the files in their format; then a missing item file and a short line are
// refused before anything changes.
TEST(DatabaseTextExport, InternalSQLRoundTripAndRefusedFolders) {
  ExportProfile e({}, "internal_sql");
  ThreadStruct* ts = e.ts();
  ScratchDir dir;
  WriteSourceFolder(e, dir.path / "source");
  e.Import(dir.path / "source");
  e.Export(dir.path / "out");

  // bottomleveldate is skipped because the source has 0 there and the export has computed numbers.
  // Those are checked separately below.
  EXPECT_EQ(ResolvedRows(dir.path / "out", ItemColumns(e), {"bottomleveldate"}), kSourceRows);
  std::string mainTable = ReadFileText(dir.path / "out" / "main_table.txt");
  EXPECT_EQ(mainTable.substr(0, mainTable.find('\n') + 1), "date_time,bottomleveldate,page,bytes,ratio,note,\r\n");
  EXPECT_EQ(Lines(mainTable).size(), 5u);
  for (const std::string& line : Lines(mainTable)) EXPECT_EQ(line.back(), '\r');
  // Every date got its bottom-level item, an item of the date dictionary.
  auto dateItems = ReadItems(dir.path / "out" / ItemFileName(e.Field("date_time")));
  // With no item columns given, the cells keep their raw numbers. row[1] is then
  // "bottomleveldate=<number>", and that number is looked up among the exported date items.
  for (const auto& row : ResolvedRows(dir.path / "out", {}, {})) {
    std::string level = row[1].substr(row[1].find('=') + 1);
    EXPECT_NE(level, "0");
    EXPECT_TRUE(dateItems.count(level)) << level;
  }
  EXPECT_TRUE(fs::exists(dir.path / "out" / "database_fields.cfg"));
  // The texts are stored as they are, not in their escaped form.
  Itemnums* pages = e.Db()->GetItemnums(ts, e.Field("page"));
  EXPECT_STREQ(pages->GetItemFromNum(ts, 4), "cr\rand lf\n");
  e.p.CloseDatabase();
  // Kept as the reference for the rest of the test: after each refused import the table must equal
  // this, loadorder included.
  Rows stored = e.MainTable();
  ASSERT_EQ(stored.size(), 4u);
  // loadorder counts from 1 in file order; every row is marked filtered.
  std::set<std::string> loadOrders;
  for (const auto& row : stored) {
    loadOrders.insert(row[0]);
    EXPECT_EQ(row[1], "1");
  }
  EXPECT_EQ(loadOrders, (std::set<std::string>{"1", "2", "3", "4"}));

  // A folder without the page items: nothing changes.
  fs::copy(dir.path / "source", dir.path / "missing", fs::copy_options::recursive);
  fs::remove(dir.path / "missing" / ItemFileName(e.Field("page")));
  std::string message = RaisedMessage(ts, [&] { e.Import(dir.path / "missing"); });
  EXPECT_NE(message.find("ERROR_IMPORT_FILE_MISSING"), std::string::npos) << message;
  // The refused Import left without closing the database, so it is closed here before MainTable
  // opens it again.
  e.p.CloseDatabase();
  EXPECT_EQ(e.MainTable(), stored);

  // A short line names its file and line; a value of the wrong kind too.
  fs::copy(dir.path / "source", dir.path / "short", fs::copy_options::recursive);
  std::ofstream(dir.path / "short" / "main_table.txt", std::ios::app) << "\r\n1700000001,0,2,\r\n";
  std::string text = RaisedText(ts, [&] { e.Import(dir.path / "short"); });
  EXPECT_NE(text.find("line 6 of file '" + (dir.path / "short" / "main_table.txt").string() + "'"), std::string::npos)
      << text;
  e.p.CloseDatabase();
  fs::copy(dir.path / "source", dir.path / "wrong", fs::copy_options::recursive);
  // This line has all six values, so the count is right and "12x" for the integer field bytes is
  // the only thing left to refuse.
  std::ofstream(dir.path / "wrong" / "main_table.txt", std::ios::app) << "\r\n1700000001,0,2,12x,1,,\r\n";
  text = RaisedText(ts, [&] { e.Import(dir.path / "wrong"); });
  EXPECT_NE(text.find("'12x' is not a whole number (field bytes)"), std::string::npos) << text;
  e.p.CloseDatabase();
  EXPECT_EQ(e.MainTable(), stored);
}

// The same folder through MariaDB, and MariaDB's export back into internal_sql: every
// export means the same rows.
TEST(DatabaseTextExport, MariaDBRoundTripAndBackToInternalSQL) {
  auto server = SQLTestServerSettings();
  SKIP_WITHOUT_SQL_SERVER(server);
  ScratchDir dir;
  Rows fromMariaDB;
  {
    ExportProfile e(server, "mysql");
    WriteSourceFolder(e, dir.path / "source");
    // RaisedText returns "<nothing raised>" when the call succeeds. Comparing with that puts the
    // text of an unexpected error into the test's output.
    ASSERT_EQ(RaisedText(e.ts(), [&] { e.Import(dir.path / "source"); }), "<nothing raised>");
    ASSERT_EQ(RaisedText(e.ts(), [&] { e.Export(dir.path / "mariadb"); }), "<nothing raised>");
    EXPECT_EQ(ResolvedRows(dir.path / "mariadb", ItemColumns(e), {"bottomleveldate"}), kSourceRows);
    // Unlike the check above, this keeps bottomleveldate, resolved to its date text, since the
    // rows are later compared with another export and not with the hand-written source.
    fromMariaDB = ResolvedRows(dir.path / "mariadb", ItemColumns(e));
    // The item table on the server holds the texts as they are.
    std::map<int64_t, std::string> items;
    // The query runs inside the lambda so that its result is released before the database is
    // closed below. Column 0 is the item number and column 1 its text.
    ASSERT_EQ(RaisedText(e.ts(), [&] {
      std::string statement =
          "select * from " + std::string(e.Db()->ItemnumTableName(e.ts(), e.Field("page")).text);
      std::unique_ptr<SQLQueryResult> result(
          e.Db()->GetSQLConnection(e.ts())->ExecuteQuery(e.ts(), statement.c_str(), __FILE__, __LINE__));
      while (SQLQueryResultRow* row = result->FetchRow(e.ts())) items[row->GetColumnAsInt64(0)] = row->GetColumnAsVarchar(1);
    }), "<nothing raised>");
    e.p.CloseDatabase();
    EXPECT_EQ(items[4], "cr\rand lf\n");
    EXPECT_EQ(items[6], "a,b,c");
  }
  ExportProfile back({}, "internal_sql");
  ASSERT_EQ(RaisedText(back.ts(), [&] { back.Import(dir.path / "mariadb"); }), "<nothing raised>");
  ASSERT_EQ(RaisedText(back.ts(), [&] { back.Export(dir.path / "back"); }), "<nothing raised>");
  // Compares resolved texts because the two back ends are free to number their items differently.
  // The bottom-level dates take part here too.
  EXPECT_EQ(ResolvedRows(dir.path / "back", ItemColumns(back)), fromMariaDB);
}

// A version-7 file database: segments 0, 1 and 3 (only 0 and 1 belong to the table), a
// session field without a slot, an hour item "13", a partial entry at a segment's end.
TEST(DatabaseTextExport, Version7FileDatabaseConverts) {
  const char* overlay = R"(combined = {
  database = {
    fields = {
      bytes = { single_value_integer_bits = "64" }
      ratio = { type = "float" log_field = "size" aggregation_method = "sum" }
      ssession_id = { type = "string" log_field = "host" }
    }
    tuning = { maximum_main_table_segment_size = "100M" }
  }
})";
  ExportProfile e({}, "internal_sql", overlay, {"date_time", "hour_of_day", "page", "bytes", "ratio", "ssession_id"});
  ThreadStruct* ts = e.ts();
  ScratchDir dir;
  // The database lies one level below the directory passed to the conversion: "directory" is set
  // to "old", and the files are in "old/main".
  fs::path v7 = dir.path / "old" / "main";
  {
    // Numbers are given out in the order the texts are added: "" is 1, "/index.html" is 2 and the
    // text with a line break is 3; among the hours, "13" is 2 and "x" is 3. The block ends both
    // dictionaries' lives before the conversion reads their files.
    Itemnums pages(ts, nullptr, e.Field("page"), (v7 / "items" / "page").string().c_str(), 0, false, false);
    for (const char* text : {"", "/index.html", "line\r\nbreak"}) pages.GetNumFromItem(ts, text, true);
    Itemnums hours(ts, nullptr, -1, (v7 / "items" / "hour_of_day").string().c_str(), 0, false, false);
    for (const char* text : {"", "13", "x"}) hours.GetNumFromItem(ts, text, true);
  }
  WriteFileText(v7 / "config", "config = {\r\n}\r\n");
  // Fields in order: date_time, hour_of_day, page, bytes, ratio (ssession_id has no slot).
  auto entry = [](int64_t date, int64_t hour, int64_t page, int64_t bytes, double ratio) {
    std::string bytesOut;
    auto put = [&](uint64_t v) {
      for (int i = 0; i < 8; i++) bytesOut.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    uint64_t ratioBits;
    // Copies the double's bit pattern into an integer so that put can write it byte by byte. A
    // cast would convert the value, turning 0.5 into 0.
    memcpy(&ratioBits, &ratio, sizeof(ratioBits));
    put(static_cast<uint64_t>(date));
    put(static_cast<uint64_t>(hour));
    put(static_cast<uint64_t>(page));
    put(static_cast<uint64_t>(bytes));
    put(ratioBits);
    return bytesOut;
  };
  // Hour item 2 is "13" and converts to 13, while hour item 3 is "x", which is no number, and
  // converts to 0. The byte count 5000000000 needs more than 32 bits.
  WriteFileText(v7 / "main_table" / "0" / "table.dat",
                entry(2200000000, 2, 2, -7, 0.5) + entry(1000000000, 3, 3, 5000000000, -1.25));
  // The 7 bytes of "partial" are less than one 40-byte entry, and no row is expected from them.
  WriteFileText(v7 / "main_table" / "1" / "table.dat", entry(1500000000, 2, 2, 1, 1234567.0) + "partial");
  // There is no segment 2, so this one stands after a gap. Its row carries 99 bytes, a value that
  // appears nowhere in the expected output and would show at once if the segment were read.
  WriteFileText(v7 / "main_table" / "3" / "table.dat", entry(1600000000, 2, 2, 99, 9.0));

  config_set_string(ts, e.p.gs->commandLine, "directory", (dir.path / "old").string().c_str());
  ConvertDatabase7To8(ts);

  fs::path exported = e.p.Main().parent_path() / "v7export";
  // Compared as exact text, so the order counts: segment 0 first, then segment 1, with rows in
  // stored order. Bottom-level dates are 0, hours are already plain numbers, and ssession_id has
  // no column because it had no slot.
  EXPECT_EQ(ReadFileText(exported / "main_table.txt"),
            "date_time,bottomleveldate,hour_of_day,page,bytes,ratio,\r\n"
            "2200000000,0,13,2,-7,0.5,\r\n"
            "1000000000,0,0,3,5000000000,-1.25,\r\n"
            "1500000000,0,13,2,1,1234567,\r\n");
  EXPECT_EQ(ReadFileText(exported / ItemFileName(e.Field("page"))), "1=\r\n2=/index.html\r\n3=line%0D%0Abreak\r\n");
  EXPECT_EQ(ReadFileText(exported / ItemFileName(e.Field("date_time"))), "");
  EXPECT_EQ(ReadFileText(exported / "config"), "config = {\r\n}\r\n");

  // The rows in the database: dates, hours, pages by text, values.
  e.Export(dir.path / "check");
  // ssession_id was absent from the exported folder, yet the imported table has the column, with
  // an empty text in each row.
  Rows rows = ResolvedRows(dir.path / "check", {{"page", e.Field("page")}, {"ssession_id", e.Field("ssession_id")}},
                           {"bottomleveldate"});
  EXPECT_EQ(rows, (Rows{
                      {"date_time=1000000000", "hour_of_day=0", "page='line\r\nbreak'", "bytes=5000000000",
                       "ratio=-1.25", "ssession_id=''"},
                      {"date_time=1500000000", "hour_of_day=13", "page='/index.html'", "bytes=1", "ratio=1234567",
                       "ssession_id=''"},
                      {"date_time=2200000000", "hour_of_day=13", "page='/index.html'", "bytes=-7", "ratio=0.5",
                       "ssession_id=''"},
                  }));
}

// The actions: each refuses a missing directory before it touches anything; export and
// import through the actions move the database between two profiles' databases.
TEST(DatabaseTextExport, ActionsNeedADirectoryAndMoveTheDatabase) {
  ExportProfile e({}, "internal_sql");
  ThreadStruct* ts = e.ts();
  ScratchDir dir;
  EXPECT_EQ(RaisedText(ts, [&] { ExportDatabaseAction(ts); }),
            "You must specify the directory to export to with -d {pathname}");
  EXPECT_EQ(RaisedText(ts, [&] { ImportDatabaseAction(ts); }),
            "You must specify the directory to import from with -d {pathname}");
  EXPECT_EQ(RaisedText(ts, [&] { ConvertDatabase7To8(ts); }),
            "You must specify the directory of the database to convert with -d {pathname}");
  // Opening the database would have created its folder, so its absence shows that the three
  // refusals came first.
  EXPECT_FALSE(fs::exists(e.p.Main()));

  WriteSourceFolder(e, dir.path / "source");
  config_set_string(ts, e.p.gs->commandLine, "directory", (dir.path / "source").string().c_str());
  ImportDatabaseAction(ts);
  // The action closes the database itself, unlike the importer class, for which
  // ExportProfile::Import does the closing.
  EXPECT_EQ(ts->gs->theDatabase, nullptr);
  config_set_string(ts, e.p.gs->commandLine, "directory", (dir.path / "out").string().c_str());
  ExportDatabaseAction(ts);
  EXPECT_EQ(ResolvedRows(dir.path / "out", ItemColumns(e), {"bottomleveldate"}), kSourceRows);
  // The new information file marks the database built.
  std::string info = ReadFileText(e.p.Main() / "info.cfg");
  EXPECT_NE(info.find("initial_build_done = \"true\""), std::string::npos) << info;
}

// A version-7 MySQL database: <field>itemnum tables and logfile, written as an export
// folder.
TEST(DatabaseTextExport, Version7MySQLDatabaseExports) {
  auto server = SQLTestServerSettings();
  SKIP_WITHOUT_SQL_SERVER(server);
  ExportProfile e(server, "mysql", kExportFields, {"date_time", "page", "bytes", "ratio"});
  ThreadStruct* ts = e.ts();
  std::string v7 = UniqueSQLName("qv7");
  SQLConnection* connection = e.Db()->GetSQLConnection(ts);
  // Runs a statement for its effect alone and frees the result. The tables are named with their
  // database, because the connection has the profile's own database selected.
  auto run = [&](const std::string& statement) { delete connection->ExecuteQuery(ts, statement.c_str(), __FILE__, __LINE__); };
  run("create database " + v7);
  run("create table " + v7 + ".pageitemnum (itemnum int, item varchar(100))");
  // The doubled backslashes send \r and \n to the server as SQL escapes, which it turns into a
  // real CR and LF. The stored "a", CR, LF, "b" is exported as "a%0D%0Ab".
  run("insert into " + v7 + ".pageitemnum values (1, ''), (2, 'a\\r\\nb'), (3, '50%')");
  run("create table " + v7 + ".bottomleveldateitemnum (itemnum int, item varchar(100))");
  run("insert into " + v7 + ".bottomleveldateitemnum values (1, ''), (2, '2039/Sep/18')");
  run("create table " + v7 +
      ".logfile (date_time datetime, bottomleveldate int, page int, bytes bigint, ratio double)");
  // This date lies beyond the 32-bit limit of January 2038. Read as UTC it is 2199945600 seconds,
  // the number expected in main_table.txt.
  run("insert into " + v7 + ".logfile values ('2039-09-18 08:00:00', 2, 3, -12, 0.25)");
  ScratchDir dir;
  std::string raised = RaisedText(ts, [&] { export_v7_sql_database(ts, sstring((dir.path / "v7").string().c_str()), sstring(v7.c_str())); });
  // The version-7 database is dropped before the outcome is asserted, since a failed ASSERT leaves
  // the test at once. The fixture's destructor only drops the profile's own database.
  run("drop database " + v7);
  e.p.CloseDatabase();
  ASSERT_EQ(raised, "<nothing raised>");
  EXPECT_EQ(ReadFileText(dir.path / "v7" / "main_table.txt"),
            "date_time,bottomleveldate,page,bytes,ratio,\r\n2199945600,2,3,-12,0.25,\r\n");
  EXPECT_EQ(ReadFileText(dir.path / "v7" / ItemFileName(e.Field("page"))), "1=\r\n2=a%0D%0Ab\r\n3=50%25\r\n");
  // The items of bottomleveldate are exported under the number of the date_time field.
  EXPECT_EQ(ReadFileText(dir.path / "v7" / ItemFileName(e.Field("date_time"))), "1=\r\n2=2039/Sep/18\r\n");
  EXPECT_TRUE(fs::exists(dir.path / "v7" / "database_fields.cfg"));
}

// An empty database: the header line alone, and an item file holding the root item.
TEST(DatabaseTextExport, EmptyDatabaseExportsItsHeader) {
  ExportProfile e({}, "internal_sql");
  // Creates the table without any rows, so that the export has a header to write.
  e.Db()->CreateMainTable(e.ts());
  e.p.CloseDatabase();
  ScratchDir dir;
  e.Export(dir.path / "out");
  EXPECT_EQ(ReadFileText(dir.path / "out" / "main_table.txt"), "date_time,bottomleveldate,page,bytes,ratio,note,\r\n");
  EXPECT_TRUE(fs::exists(dir.path / "out" / ItemFileName(e.Field("page"))));
  // And back: an empty main table.
  e.Import(dir.path / "out");
  EXPECT_TRUE(e.MainTable().empty());
}

namespace {

// One way an export folder can be damaged: what is done to a copy of the source folder,
// and the message the import must refuse it with.
struct Damage {
  const char* what;
  // Receives the copied folder, never the source, and the profile, which is needed to find the
  // number in an item file's name.
  std::function<void(const fs::path& folder, ExportProfile& e)> apply;
  // Looked for as a part of the raised message, so the message may carry more text around it.
  const char* refusal;
};

// Adds the text as it is, without a line end before it. The page item file ends in a line end, but
// main_table.txt does not, so rows added there start with "\r\n".
void Append(const fs::path& file, const std::string& text) { WriteFileText(file, ReadFileText(file) + text); }

// Changes the first occurrence only, which for column names is the one in the header. If the text
// is missing, the ASSERT records a failure and leaves just this function, with the file unchanged.
void Replace(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text = ReadFileText(file);
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " in " << file;
  text.replace(at, from.size(), to);
  WriteFileText(file, text);
}

const std::vector<Damage>& Damages() {
  // Where a damage is noticed decides its message. "1=root" counts as a duplicate number because
  // the file already has "1=". An item file cut inside a line is a syntax error, but one cut at a
  // line end still reads well, and only the row that uses page 7 reveals the lost item. The number
  // 4294967297 is 2^32 + 1.
  static const std::vector<Damage> damages = {
      {"a number given a second text", [](const fs::path& f, ExportProfile& e) { Append(f / ItemFileName(e.Field("page")), "3=other\r\n"); },
       "ERROR_ITEMNUMS_IMPORT_DUPLICATE_NUMBER"},
      {"a text given a second number", [](const fs::path& f, ExportProfile& e) { Append(f / ItemFileName(e.Field("page")), "8=tab\there\r\n"); },
       "ERROR_ITEMNUMS_IMPORT_DUPLICATE_ITEM"},
      {"the root item with a text", [](const fs::path& f, ExportProfile& e) { Append(f / ItemFileName(e.Field("page")), "1=root\r\n"); },
       "ERROR_ITEMNUMS_IMPORT_DUPLICATE_NUMBER"},
      {"a number above the limit", [](const fs::path& f, ExportProfile& e) { Append(f / ItemFileName(e.Field("page")), "4294967297=big\r\n"); },
       "ERROR_ITEMNUMS_IMPORT_BAD_NUMBER"},
      {"a negative number", [](const fs::path& f, ExportProfile& e) { Append(f / ItemFileName(e.Field("page")), "-3=minus\r\n"); },
       "ERROR_ITEMNUMS_IMPORT_BAD_NUMBER"},
      {"an item line without '='", [](const fs::path& f, ExportProfile& e) { Append(f / ItemFileName(e.Field("page")), "9 nine\r\n"); },
       "ERROR_IMPORT_SYNTAX"},
      {"an item file cut inside a line",
       [](const fs::path& f, ExportProfile& e) { Replace(f / ItemFileName(e.Field("page")), "7=caf\xC3\xA9 \xE2\x98\x83\n", "7=ca"); },
       "ERROR_IMPORT_SYNTAX"},
      {"an item file cut at a line end",
       [](const fs::path& f, ExportProfile& e) { Replace(f / ItemFileName(e.Field("page")), "7=caf\xC3\xA9 \xE2\x98\x83\n", ""); },
       "ERROR_IMPORT_UNKNOWN_ITEM"},
      {"a missing item file", [](const fs::path& f, ExportProfile& e) { fs::remove(f / ItemFileName(e.Field("page"))); },
       "ERROR_IMPORT_FILE_MISSING"},
      {"a row naming an item the export lacks",
       [](const fs::path& f, ExportProfile&) { Append(f / "main_table.txt", "\r\n1700000001,0,99,1,1,x,\r\n"); },
       "ERROR_IMPORT_UNKNOWN_ITEM"},
      {"a bottom-level date the date items lack",
       [](const fs::path& f, ExportProfile&) { Append(f / "main_table.txt", "\r\n1700000001,5,2,1,1,x,\r\n"); },
       "ERROR_IMPORT_UNKNOWN_ITEM"},
      {"a short line", [](const fs::path& f, ExportProfile&) { Append(f / "main_table.txt", "\r\n1700000001,0,2,\r\n"); },
       "ERROR_IMPORT_SYNTAX"},
      {"a value of the wrong kind", [](const fs::path& f, ExportProfile&) { Append(f / "main_table.txt", "\r\n1700000001,0,2,12x,1,,\r\n"); },
       "ERROR_IMPORT_SYNTAX"},
      {"a misspelt header column", [](const fs::path& f, ExportProfile&) { Replace(f / "main_table.txt", ",page,", ",pgae,"); },
       "ERROR_IMPORT_HEADER"},
      {"a column named twice", [](const fs::path& f, ExportProfile&) { Replace(f / "main_table.txt", ",page,bytes,", ",page,page,"); },
       "ERROR_IMPORT_HEADER"},
      {"another profile's layout", [](const fs::path& f, ExportProfile&) { Replace(f / "main_table.txt", ",note,", ",host,"); },
       "ERROR_IMPORT_HEADER"},
      {"a field of another type",
       [](const fs::path& f, ExportProfile&) {
         // The source folder has no such file, so this damage adds one. It calls bytes a float
         // where the profile has an integer, and the other fields agree with the profile.
         WriteFileText(f / "database_fields.cfg",
                       "fields = {\r\n  date_time = {\r\n  }\r\n  page = {\r\n  }\r\n  bytes = {\r\n    type = \"float\"\r\n"
                       "  }\r\n  ratio = {\r\n    type = \"float\"\r\n  }\r\n  note = {\r\n    type = \"unnormalized_string\"\r\n"
                       "  }\r\n}\r\n");
       },
       "ERROR_IMPORT_FIELD_TYPE"},
  };
  return damages;
}

// Every damage is refused before anything changes: the database exports as it did, and
// no staging copy is left.
void CheckDamagedExportsAreRefused(ExportProfile& e) {
  ThreadStruct* ts = e.ts();
  ScratchDir dir;
  WriteSourceFolder(e, dir.path / "source");
  ASSERT_EQ(RaisedText(ts, [&] { e.Import(dir.path / "source"); }), "<nothing raised>");
  // The reference is an export of the imported database, not the source folder, whose bottom-level
  // dates are still 0.
  e.Export(dir.path / "before");
  int n = 0;
  for (const Damage& damage : Damages()) {
    SCOPED_TRACE(damage.what);
    fs::path damaged = dir.path / ("damaged" + std::to_string(n));
    // The number is raised only here, so the damaged folder and the export made after it share one
    // number.
    fs::path after = dir.path / ("after" + std::to_string(n++));
    fs::copy(dir.path / "source", damaged, fs::copy_options::recursive);
    damage.apply(damaged, e);
    std::string message = RaisedMessage(ts, [&] { e.Import(damaged); });
    EXPECT_NE(message.find(damage.refusal), std::string::npos) << message;
    e.p.CloseDatabase();
    ASSERT_EQ(RaisedText(ts, [&] { e.Export(after); }), "<nothing raised>");
    // Compared as raw text, without resolving items: the same untouched database must export the
    // same numbers in the same row order.
    EXPECT_EQ(ReadFileText(after / "main_table.txt"), ReadFileText(dir.path / "before" / "main_table.txt"));
    EXPECT_EQ(ReadFileText(after / ItemFileName(e.Field("page"))),
              ReadFileText(dir.path / "before" / ItemFileName(e.Field("page"))));
    // The staging copy would lie beside the main database folder.
    EXPECT_FALSE(fs::exists(e.p.Main().parent_path() / "import_staging"));
  }
}

}  // namespace

TEST(DatabaseTextExport, DamagedExportsAreRefusedWithTheDatabaseAsItWas) {
  {
    ExportProfile e({}, "internal_sql");
    CheckDamagedExportsAreRefused(e);
  }
  auto server = SQLTestServerSettings();
  // Returns instead of skipping, because the internal_sql half has already run and the test should
  // count as passed without a server.
  if (server.empty()) return;
  ExportProfile e(server, "mysql");
  CheckDamagedExportsAreRefused(e);
}

// An item numbered 4,000,000,000 is imported as the next number after the others: the
// dictionary (and everything built from it) holds three items, not four billion slots.
TEST(DatabaseTextExport, ItemNumbersAreMadeDenseOnImport) {
  ExportProfile e({}, "internal_sql");
  ThreadStruct* ts = e.ts();
  ScratchDir dir;
  WriteFileText(dir.path / "sparse" / ItemFileName(e.Field("date_time")), "1=\r\n");
  // 4000000000 is below 2^32, so the number itself is accepted. New numbers follow the old
  // numbers' order, not the order of the lines: 1 stays 1, 7 becomes 2 and 4000000000 becomes 3.
  WriteFileText(dir.path / "sparse" / ItemFileName(e.Field("page")), "1=\r\n4000000000=/far\r\n7=/near\r\n");
  WriteFileText(dir.path / "sparse" / "main_table.txt",
                "date_time,bottomleveldate,page,bytes,ratio,note,\r\n"
                "1700000000,0,4000000000,1,1,,\r\n1700000001,0,7,2,2,,\r\n1700000002,0,1,3,3,,\r\n");
  ASSERT_EQ(RaisedText(ts, [&] { e.Import(dir.path / "sparse"); }), "<nothing raised>");
  EXPECT_EQ(e.Db()->GetItemnums(ts, e.Field("page"))->GetNumItems(ts), 3);
  e.p.CloseDatabase();
  e.Export(dir.path / "out");
  EXPECT_EQ(ReadFileText(dir.path / "out" / ItemFileName(e.Field("page"))), "1=\r\n2=/near\r\n3=/far\r\n");
  // The rows must follow the renumbering: the row that named 4000000000 still means "/far", and
  // the one that named 1 still means the empty root item.
  EXPECT_EQ(ResolvedRows(dir.path / "out", {{"page", e.Field("page")}}, {"bottomleveldate", "ratio", "note"}),
            (Rows{{"date_time=1700000000", "page='/far'", "bytes=1"},
                  {"date_time=1700000001", "page='/near'", "bytes=2"},
                  {"date_time=1700000002", "page=''", "bytes=3"}}));
}
