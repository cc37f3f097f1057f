// Local file tables: their files and byte layouts, cells, strings, auto-increment,
// read-only and in-memory tables.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/paging_caching_buffer.h"
#include "core/sync_batch.h"
#include "openings_watch.h"
#include "table_process.h"
#include "table_test_support.h"
#include "tables/table_support.h"

namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

std::string Int64Bytes(int64_t v) {
  std::string s(8, 0);
  memcpy(s.data(), &v, 8);
  return s;
}

void WriteText(const fs::path& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

ino_t Inode(const fs::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The files below folder that this process holds open (a deleted one as the system
// names it, with " (deleted)").
std::vector<std::string> HeldFilesBelow(const fs::path& folder) {
  std::vector<std::string> held;
  std::string prefix = folder.string() + "/";
  for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    fs::path target = fs::read_symlink(fd.path(), error);
    if (!error && target.string().compare(0, prefix.size(), prefix) == 0) held.push_back(target.string());
  }
  return held;
}

// Runs the table job in another process of the program (see table_process.h) on the
// test's tables; whether it went through.
bool InAnotherProcess(TableTest& test, const std::string& job, const std::vector<std::string>& args = {}) {
  return RunTableProcess(test.ts, test.dir.str(), job, args) == 0;
}

}  // namespace

// The other processes of the tests below: each fails with an error when it went wrong.

// Writes args[1] to args[0] by a rename, as a process that rewrites a header does.
TABLE_PROCESS_JOB("header replaced") {
  WriteText(args.at(0) + ".new", args.at(1));
  if (rename((args.at(0) + ".new").c_str(), args.at(0).c_str()) != 0) throw 1;
  return 0;
}

// Drops the table args[0] by removing its folder and makes it again with the columns
// a int32, b int8.
TABLE_PROCESS_JOB("table made again") {
  fs::remove_all(t.TableDir(args.at(0)));
  release_table(t.ts, t.Create(args.at(0).c_str(), t.Header({{"a", "int32"}, {"b", "int8"}})));
  return 0;
}

// A report: reads the table madehere (which must have the columns a int8, b int32 and
// 2 * args[0] rows), then adds a row of b = 100 + args[0].
TABLE_PROCESS_JOB("a report reads and writes madehere") {
  ThreadStruct* ts = t.ts;
  const int report = std::stoi(args.at(0));
  LocalFileTable* r = t.Open("madehere", nullptr, true);
  bool right = r->numColumns == 2 && r->columns[0].width == 1 && r->GetNumRows() == 2 * report;
  release_table(ts, r);
  LocalFileTable* w = t.Open("madehere");
  w->SetIntCell(ts, w->GetNumRows(), 1, 100 + report);
  release_table(ts, w);
  if (!right) throw 1;
  return 0;
}

// Leaves two rows in a data.tbl of the folder args[0], made for it.
TABLE_PROCESS_JOB("rows left in a folder") {
  fs::create_directories(args.at(0));
  WriteText(fs::path(args.at(0)) / "data.tbl", Bytes({1, 0, 0, 0, 0, 2, 0, 0, 0, 0}));
  return 0;
}

// Drops the table args[0].
TABLE_PROCESS_JOB("table dropped") {
  Table::DropTable(t.ts, args.at(0).c_str(), true);
  return 0;
}

// Appends a row to the table args[0], its first cell NULL (an auto-increment's next).
TABLE_PROCESS_JOB("a row appended") {
  LocalFileTable* c = t.Open(args.at(0).c_str());
  c->SetIntCell(t.ts, c->GetNumRows(), 0, kTableNullInt);
  release_table(t.ts, c);
  return 0;
}

TEST_F(TableTest, ThirteenByteRowsHaveTheDocumentedBytes) {
  LocalFileTable* t = Create("layout", Header({{"a", "int8"}, {"b", "int32"}, {"s", "varchar"}}));
  EXPECT_EQ(t->rowSize, 13u);
  EXPECT_EQ(t->columns[0].offset, 0u);
  EXPECT_EQ(t->columns[1].offset, 1u);
  EXPECT_EQ(t->columns[2].offset, 5u);
  t->SetIntCell(ts, 0, 0, 5);
  t->SetIntCell(ts, 0, 1, kTableNullInt);
  EXPECT_EQ(t->SetStringCell(ts, 0, 2, "hi"), 3);
  t->SetIntCell(ts, 1, 0, kTableNullInt);
  t->SetIntCell(ts, 1, 1, -2);
  EXPECT_EQ(t->SetStringCell(ts, 1, 2, ""), 1);
  release_table(ts, t);

  fs::path d = TableDir("layout");
  EXPECT_EQ(ReadFileText(d / "data.tbl"),
            Bytes({5, 0xFF, 0xFF, 0xFF, 0xFF}) + Int64Bytes(0) + Bytes({0xFF, 0xFE, 0xFF, 0xFF, 0xFF}) + Int64Bytes(11));
  EXPECT_EQ(ReadFileText(d / "strings_s"), Int64Bytes(2) + "hi" + Bytes({0}) + Int64Bytes(0) + Bytes({0}));
  std::string header = ReadFileText(d / "header.cfg");
  EXPECT_EQ(header.rfind("header = {\r\n", 0), 0u) << header;
  EXPECT_NE(header.find("table_field_integer_bytes = 8"), std::string::npos) << header;
  EXPECT_NE(header.find("table_field_integer_bytes = 1"), std::string::npos) << header;
  EXPECT_NE(header.find("table_field_integer_is_big_endian = false"), std::string::npos) << header;
  // Its information holds nothing, which reads as no file at all: none is written.
  EXPECT_FALSE(fs::exists(d / "info.cfg"));
  EXPECT_FALSE(fs::exists(d / "info.lock"));
}

TEST_F(TableTest, AllCellKindsSurviveReleaseAndReopen) {
  auto header = [&] {
    return Header({{"id", "int64"}, {"i8", "int8"}, {"i16", "int16"}, {"i32", "int32"}, {"i64", "int64"},
                   {"f", "float"}, {"s", "varchar"}},
                  {{"id.auto_increment", "true"}});
  };
  struct Row {
    int64_t i8, i16, i32, i64;
    double f;
    const char* s;
  };
  const Row rows[] = {
      {-128, -32768, -2147483648LL, INT64_MIN, -1.5, "first"},
      {kTableNullInt, kTableNullInt, kTableNullInt, kTableNullInt, kTableNullFloat, nullptr},
      {127, 32767, 2147483647, -1, 1e300, ""},
  };
  LocalFileTable* t = Create("alltypes", header());
  for (int r = 0; r < 3; r++) {
    t->SetIntCell(ts, r, 0, kTableNullInt);
    t->SetIntCell(ts, r, 1, rows[r].i8);
    t->SetIntCell(ts, r, 2, rows[r].i16);
    t->SetIntCell(ts, r, 3, rows[r].i32);
    t->SetIntCell(ts, r, 4, rows[r].i64);
    t->SetFloatCell(ts, r, 5, rows[r].f);
    t->SetStringCell(ts, r, 6, rows[r].s);
  }
  release_table(ts, t);
  EXPECT_NE(ReadFileText(TableDir("alltypes") / "info.cfg").find("id = 4"), std::string::npos)
      << ReadFileText(TableDir("alltypes") / "info.cfg");

  // The header passed at a reopen is ignored: header.cfg describes the table.
  t = Create("alltypes", Header({{"other", "int8"}}));
  ASSERT_EQ(t->numColumns, 7);
  ASSERT_EQ(t->numRows, 3);
  for (int r = 0; r < 3; r++) {
    SCOPED_TRACE(r);
    EXPECT_EQ(t->GetIntCell(ts, r, 0, false), r + 1);
    EXPECT_EQ(t->GetIntCell(ts, r, 1, false), rows[r].i8);
    EXPECT_EQ(t->GetIntCell(ts, r, 2, false), rows[r].i16);
    EXPECT_EQ(t->GetIntCell(ts, r, 3, false), rows[r].i32);
    // An 8-byte -1 stays -1; only narrow cells of all ones are NULL.
    EXPECT_EQ(t->GetIntCell(ts, r, 4, false), rows[r].i64);
    EXPECT_EQ(t->GetFloatCell(ts, r, 5), rows[r].f);
    EXPECT_STREQ(t->GetStringCell(ts, r, 6), rows[r].s == nullptr ? "NULL" : rows[r].s);
  }
  t->SetIntCell(ts, 3, 0, kTableNullInt);
  EXPECT_EQ(t->GetIntCell(ts, 3, 0, false), 4);
  release_table(ts, t);
}

TEST_F(TableTest, NarrowCellsStoreLowBytesAndAddInTheirWidth) {
  LocalFileTable* t = Create("narrow", Header({{"a", "int8"}, {"b", "int16"}, {"c", "int64"}}));
  t->SetIntCell(ts, 0, 0, kTableNullInt);
  t->SetIntCell(ts, 0, 1, -1);
  t->SetIntCell(ts, 0, 2, -1);
  EXPECT_EQ(t->GetIntCell(ts, 0, 0, false), kTableNullInt);
  EXPECT_EQ(t->GetIntCell(ts, 0, 1, false), kTableNullInt);
  EXPECT_EQ(t->GetIntCell(ts, 0, 2, false), -1);
  t->SetIntCell(ts, 1, 0, 127);
  t->AddToIntCell(ts, 1, 0, 1);
  EXPECT_EQ(t->GetIntCell(ts, 1, 0, false), -128);
  t->SetIntCell(ts, 1, 1, 300);
  t->AddToIntCell(ts, 1, 1, -310);
  EXPECT_EQ(t->GetIntCell(ts, 1, 1, false), -10);

  char image[11] = {0};
  EXPECT_EQ(t->SetIntInRowBuffer(ts, image, 0, -2), 0xFEu);
  EXPECT_EQ(t->SetIntInRowBuffer(ts, image, 1, 0x12345), 0x2345u);
  EXPECT_EQ(t->GetIntCell(ts, image, 0), -2);
  EXPECT_EQ(t->GetIntCell(ts, image, 1), 0x2345);
  // All 8 bytes at the column's place, but never past the row image.
  t->SetInt64InRowBuffer(image, 2, 0x0102030405060708);
  EXPECT_EQ(t->GetIntCell(ts, image, 2), 0x0102030405060708);

  EXPECT_EQ(Raised([&] { t->SetFloatCell(ts, 0, 0, 1.0); }),
            "Internal: attempt to store a float in column 0 of table 'narrow', whose cells are 1 bytes wide");
  EXPECT_EQ(Raised([&] { t->GetStringCell(ts, 0, 0); }),
            "Internal: attempt to get string value from non-varchar column 0 of table 'narrow' with GetStringCell()");
  EXPECT_EQ(Raised([&] { t->SetStringCell(ts, 0, 1, "x"); }),
            "Internal: attempt to set non-varchar column 1 of table 'narrow' with SetStringCell()");
  release_table(ts, t);
}

// A run of cells stored in one call, in a row of every width: each cell reads back as
// StoredCellValue says (its low bytes, all ones being NULL), and a run that ends before
// the row does leaves the cells after it as they were, whether set before or after it.
TEST_F(TableTest, RunsOfCellsReadBackAsTheStoredFormSaysAndLeaveTheirNeighbours) {
  const std::vector<std::pair<std::string, uint32_t>> kinds = {
      {"int8", 1}, {"int16", 2}, {"int32", 4}, {"int64", 8}, {"int8", 1}, {"int32", 4}, {"int16", 2}};
  std::vector<std::pair<std::string, std::string>> header;
  for (size_t c = 0; c < kinds.size(); c++) header.push_back({"c" + std::to_string(c), kinds[c].first});
  LocalFileTable* t = Create("runs", Header(header));
  const size_t n = kinds.size();
  const std::vector<int64_t> values = {0,          1,          -1,        kTableNullInt, 127,      128,
                                       -128,       -129,       32767,     65535,         65536 + 5, -2147483648LL,
                                       4294967295LL, (int64_t{1} << 40) + 7, INT64_MIN, INT64_MAX - 1};
  const LocalFileTable::CellLayout* layout = t->GetCellLayout();
  for (size_t c = 0; c < n; c++) EXPECT_EQ(layout[c].width, kinds[c].second) << c;
  for (int64_t v : values) {
    SCOPED_TRACE(v);
    std::vector<int64_t> row(n, v);
    // The whole row in one run, then a run of the first columns only, between cells set
    // before it (the last column) and after it (the one just past the run).
    t->SetIntCellsDirect(ts, 0, 0, row.data(), static_cast<uint32_t>(n));
    t->SetIntCell(ts, 1, static_cast<uint32_t>(n - 1), 77);
    t->SetIntCellsDirect(ts, 1, 0, row.data(), static_cast<uint32_t>(n - 3));
    t->SetIntCell(ts, 1, static_cast<uint32_t>(n - 3), -5);
    std::vector<uint32_t> all(n);
    for (size_t c = 0; c < n; c++) all[c] = static_cast<uint32_t>(c);
    std::vector<int64_t> read(n);
    t->GetIntCells(ts, 0, all.data(), n, read.data());
    for (size_t c = 0; c < n; c++) {
      EXPECT_EQ(read[c], LocalFileTable::StoredCellValue(v, kinds[c].second)) << c;
      EXPECT_EQ(t->GetIntCell(ts, 0, static_cast<uint32_t>(c), false), read[c]) << c;
    }
    t->GetIntCells(ts, 1, all.data(), n, read.data());
    for (size_t c = 0; c < n - 3; c++) EXPECT_EQ(read[c], LocalFileTable::StoredCellValue(v, kinds[c].second)) << c;
    EXPECT_EQ(read[n - 3], -5);
    EXPECT_EQ(read[n - 2], 0);
    EXPECT_EQ(read[n - 1], 77);
  }
  // Runs from every column, of every length, alternating, and all of them twice (the
  // second time where the table knows the run already): each stores its own cells and
  // leaves the cells around it.
  std::vector<uint32_t> every(n);
  for (size_t c = 0; c < n; c++) every[c] = static_cast<uint32_t>(c);
  for (int64_t pass = 0; pass < 2; pass++) {
    for (size_t from = 0; from < n; from++) {
      for (size_t length = 1; from + length <= n; length++) {
        SCOPED_TRACE(std::to_string(pass) + ": " + std::to_string(from) + "+" + std::to_string(length));
        const std::vector<int64_t> around(n, 3);
        const std::vector<int64_t> run(length, -77 - pass);
        t->SetIntCellsDirect(ts, 2, 0, around.data(), static_cast<uint32_t>(n));
        t->SetIntCellsDirect(ts, 2, static_cast<uint32_t>(from), run.data(), static_cast<uint32_t>(length));
        std::vector<int64_t> read(n);
        t->GetIntCells(ts, 2, every.data(), n, read.data());
        for (size_t c = 0; c < n; c++)
          EXPECT_EQ(read[c], c >= from && c < from + length ? -77 - pass : 3) << c;
      }
    }
  }
  EXPECT_EQ(LocalFileTable::StoredCellValue(0x1FF, 1), kTableNullInt);
  EXPECT_EQ(LocalFileTable::StoredCellValue(0x17F, 1), 127);
  EXPECT_EQ(LocalFileTable::StoredCellValue(-1, 8), -1);
  release_table(ts, t);
}

// Rows appended in blocks hold the same bytes as the same rows written one by one, on
// disk and in memory (also past the capacity asked for): after a row still being built,
// across more than one block, with a row written after them, and where the rows do not
// begin at the end (rewritten in place instead).
TEST_F(TableTest, AppendedRowsHoldTheBytesOfRowsWrittenOneByOne) {
  const std::vector<std::string> kinds = {"int8", "int16", "int32", "int64", "int8", "int32", "int16"};
  std::vector<std::pair<std::string, std::string>> columns;
  for (size_t c = 0; c < kinds.size(); c++) columns.push_back({"c" + std::to_string(c), kinds[c]});
  const size_t n = kinds.size();
  const int64_t rows = (int64_t{1} << 20) / 22 + 300;  // a 22-byte row: two blocks
  const std::vector<int64_t> pattern = {0, -1, kTableNullInt, 127, -129, 65536 + 5, INT64_MIN, 4294967295LL};
  std::vector<int64_t> values(static_cast<size_t>(rows) * n);
  for (size_t k = 0; k < values.size(); k++) values[k] = pattern[k % pattern.size()] ^ static_cast<int64_t>(k / 13);
  // The table's rows as bytes: its data file once closed, or those it holds in memory.
  auto bytesOf = [&](LocalFileTable* t, const char* name) {
    if (!t->onlyInMemory) {
      release_table(ts, t);
      return ReadFileText(TableDir(name) / "data.tbl");
    }
    fs::path out = dir.path / "rows.bin";
    FILE* f = fopen(out.c_str(), "wb");
    t->WriteDataToStream(ts, f, false);
    fclose(f);
    release_table(ts, t);
    return ReadFileText(out);
  };
  for (int64_t capacity : {int64_t{-1}, int64_t{0}, int64_t{16}}) {
    SCOPED_TRACE(capacity);
    auto make = [&](const char* name) {
      return capacity < 0 ? Create(name, Header(columns)) : InMemory(Header(columns), capacity);
    };
    LocalFileTable* appended = make("appended");
    LocalFileTable* oneByOne = make("onebyone");
    for (LocalFileTable* t : {appended, oneByOne})
      for (int64_t r = 0; r < 3; r++) t->SetIntCellsDirect(ts, r, 0, &values[r * n], static_cast<uint32_t>(n));
    appended->AppendIntRows(ts, 3, values.data(), rows);
    for (int64_t r = 0; r < rows; r++)
      oneByOne->SetIntCellsDirect(ts, 3 + r, 0, &values[r * n], static_cast<uint32_t>(n));
    for (LocalFileTable* t : {appended, oneByOne}) t->SetIntCell(ts, 3 + rows, 2, 9);
    appended->AppendIntRows(ts, 1, &values[40 * n], 2);
    for (int64_t r = 0; r < 2; r++)
      oneByOne->SetIntCellsDirect(ts, 1 + r, 0, &values[(40 + r) * n], static_cast<uint32_t>(n));
    EXPECT_EQ(appended->GetNumRows(), rows + 4);
    EXPECT_EQ(appended->GetIntCell(ts, 3 + rows - 1, 3, false), values[(rows - 1) * n + 3]);
    const std::string expected = bytesOf(oneByOne, "onebyone");
    EXPECT_EQ(expected.size(), static_cast<size_t>(rows + 4) * 22);
    EXPECT_TRUE(bytesOf(appended, "appended") == expected);
  }
}

// Runs of rows read at once give the cells GetIntCell gives, row by row: on disk and in
// memory, rows inside a page and rows across two (a 22-byte row), every width with its
// NULL, a row still being written and rows appended but not yet written to the data,
// runs that start anywhere, and reads between writes.
TEST_F(TableTest, RunsOfRowsReadTheCellsOfEachRow) {
  const std::vector<std::string> kinds = {"int8", "int16", "int32", "int64", "int8", "int32", "int16"};
  std::vector<std::pair<std::string, std::string>> columns;
  for (size_t c = 0; c < kinds.size(); c++) columns.push_back({"c" + std::to_string(c), kinds[c]});
  const size_t n = kinds.size();
  const int64_t rows = 70000;  // more than one page and one read-ahead block
  const std::vector<int64_t> pattern = {0, -1, kTableNullInt, 127, -129, 65536 + 5, INT64_MIN, 4294967295LL, 3};
  for (bool inMemory : {false, true}) {
    SCOPED_TRACE(inMemory ? "in memory" : "on disk");
    LocalFileTable* t = inMemory ? InMemory(Header(columns), 0) : Create("runs", Header(columns));
    auto check = [&](int64_t first, int64_t count, const std::vector<uint32_t>& list) {
      std::vector<int64_t> got(static_cast<size_t>(count) * list.size());
      t->GetIntCellsOfRows(ts, first, count, list.data(), list.size(), got.data());
      for (int64_t r = 0; r < count; r++)
        for (size_t k = 0; k < list.size(); k++)
          ASSERT_EQ(got[static_cast<size_t>(r) * list.size() + k], t->GetIntCell(ts, first + r, list[k], false))
              << "row " << first + r << " column " << list[k];
    };
    for (int64_t r = 0; r < rows; r++)
      for (uint32_t c = 0; c < n; c++) t->SetIntCell(ts, r, c, pattern[(static_cast<size_t>(r) * n + c) % pattern.size()] ^ (r / 7));
    // The last row is still in the row buffer (and rows may wait to be appended).
    check(0, rows, {3, 0, 6, 2});
    check(rows - 5, 5, {1});
    t->SetIntCell(ts, 12345, 4, 77);  // a changed row in the middle
    check(12000, 1000, {4, 5});
    t->SetIntCell(ts, rows, 0, 5);  // a new row at the end
    check(rows - 300, 301, {0, 1, 2, 3, 4, 5, 6});
    check(777, 0, {0});
    for (int64_t first : {int64_t{1}, int64_t{4095}, int64_t{47000}}) check(first, 3000, {2, 3});
    release_table(ts, t);
  }
}

// One cell of one row read alone gives what GetIntCell gives: from the file without
// loading the row's page (a freshly opened table), and from memory where the row was
// changed since (the row being written, a page holding changes, rows waiting to be
// appended), for every width and NULL.
TEST_F(TableTest, OneCellOfOneRowReadsAsGetIntCell) {
  const std::vector<std::string> kinds = {"int8", "int16", "int32", "int64"};
  std::vector<std::pair<std::string, std::string>> columns;
  for (size_t c = 0; c < kinds.size(); c++) columns.push_back({"c" + std::to_string(c), kinds[c]});
  // Over two pages of data: a table that large is not read whole at its opening.
  const int64_t rows = 150000;
  const std::vector<int64_t> pattern = {0, -1, kTableNullInt, 127, -129, 65536 + 5, INT64_MIN, 4294967295LL, 3};
  auto value = [&](int64_t r, uint32_t c) { return pattern[(static_cast<size_t>(r) * 4 + c) % pattern.size()] ^ (r / 7); };
  LocalFileTable* t = Create("one", Header(columns));
  for (int64_t r = 0; r < rows; r++)
    for (uint32_t c = 0; c < 4; c++) t->SetIntCell(ts, r, c, value(r, c));
  release_table(ts, t);

  t = Open("one");
  for (uint32_t c = 0; c < 4; c++) {
    const int64_t alone = t->GetIntCellOfOneRow(ts, rows - 1, c);
    EXPECT_EQ(alone, t->GetIntCell(ts, rows - 1, c, false)) << c;
  }
  for (int64_t r : {int64_t{0}, int64_t{4095}, int64_t{70000}, rows - 2})
    for (uint32_t c = 0; c < 4; c++) {
      release_table(ts, t);
      t = Open("one");
      const int64_t alone = t->GetIntCellOfOneRow(ts, r, c);
      EXPECT_EQ(alone, t->GetIntCell(ts, r, c, false)) << r << " " << c;
    }
  // Changes not yet in the file: the row being written, a changed row of a cached page,
  // an appended row.
  t->SetIntCell(ts, 47000, 2, 99);
  EXPECT_EQ(t->GetIntCellOfOneRow(ts, 47000, 2), 99);
  t->SetIntCell(ts, 3, 3, -7);
  t->SetIntCell(ts, 4, 3, -8);
  EXPECT_EQ(t->GetIntCellOfOneRow(ts, 3, 3), -7);
  EXPECT_EQ(t->GetIntCellOfOneRow(ts, 47000, 2), 99);
  t->SetIntCell(ts, rows, 1, 1234);
  t->SetIntCell(ts, rows + 1, 1, 4321);
  EXPECT_EQ(t->GetIntCellOfOneRow(ts, rows, 1), 1234);
  EXPECT_EQ(t->GetIntCellOfOneRow(ts, rows + 1, 1), 4321);
  release_table(ts, t);
  t = Open("one");
  EXPECT_EQ(t->GetIntCellOfOneRow(ts, 47000, 2), 99);
  EXPECT_EQ(t->GetIntCellOfOneRow(ts, rows + 1, 1), 4321);
  release_table(ts, t);
}

// A count of a table's rows without opening it gives what a read-only opening counts,
// once this process has read a table with the same header text and holds its info.cfg
// parsed; otherwise it answers nothing, so that the opening (and whatever it raises)
// still decides.
TEST_F(TableTest, RowsOnDiskCountAsAReadOnlyOpeningOnceTheHeaderWasRead) {
  ForgetParsedTableInformation(ts);
  LocalFileTable* t = Create("counted", Header({{"a", "int32"}, {"b", "int8"}}));
  t->SetIntCell(ts, 10, 1, 9);
  release_table(ts, t);
  auto opened = [&] {
    LocalFileTable* o = Open("counted", nullptr, true);
    int64_t rows = o->GetNumRows();
    release_table(ts, o);
    return rows;
  };
  auto fast = [&](int64_t* rows) { return LocalFileTable::RowsOnDisk(ts, sstring("counted"), rows); };
  int64_t rows = -1;
  // Made here, never read back: its header text is not known to open without error.
  EXPECT_FALSE(fast(&rows));
  EXPECT_EQ(rows, -1);
  EXPECT_EQ(opened(), 11);
  ASSERT_TRUE(fast(&rows));
  EXPECT_EQ(rows, 11);
  // Upper case is the same table, as an opening takes it.
  ASSERT_TRUE(LocalFileTable::RowsOnDisk(ts, sstring("COUNTED"), &rows));
  EXPECT_EQ(rows, 11);

  // Rows another writer appended, and a data file with a partial row at its end.
  t = Open("counted");
  t->SetIntCell(ts, 19, 0, 4);
  release_table(ts, t);
  const fs::path data = TableDir("counted") / "data.tbl";
  for (uintmax_t size : {uintmax_t{100}, uintmax_t{103}, uintmax_t{4}, uintmax_t{0}}) {
    SCOPED_TRACE(size);
    if (size != 100) fs::resize_file(data, size);
    rows = -1;
    bool counted = fast(&rows);
    EXPECT_EQ(rows, opened());
    EXPECT_TRUE(counted);
  }

  // An info.cfg other than the one parsed: only an opening reads it (a broken one raises
  // there), and then its text is known again.
  const fs::path info = TableDir("counted") / "info.cfg";
  const std::string infoText = fs::exists(info) ? ReadFileText(info) : std::string();
  WriteText(TableDir("counted") / "info.new", "info = {\n  broken = \"\n");
  fs::rename(TableDir("counted") / "info.new", info);
  rows = -1;
  EXPECT_FALSE(fast(&rows));
  EXPECT_EQ(rows, -1);
  EXPECT_THROW(opened(), sstring);
  WriteText(TableDir("counted") / "info.new", infoText.empty() ? "info = {\n}\n" : infoText);
  fs::rename(TableDir("counted") / "info.new", info);
  EXPECT_FALSE(fast(&rows));
  fs::resize_file(data, 30);
  EXPECT_EQ(opened(), 6);
  ASSERT_TRUE(fast(&rows));
  EXPECT_EQ(rows, 6);

  // An info.cfg this process wrote (an index recorded) after it parsed the one before
  // counts without an opening; the same text put in its place by another writer does not.
  t = Open("counted");
  t->AddNonUniqueIndex(ts, "by_a", "a");
  release_table(ts, t);
  rows = -1;
  ASSERT_TRUE(fast(&rows));
  EXPECT_EQ(rows, 6);
  EXPECT_EQ(opened(), 6);
  const std::string written = ReadFileText(info);
  ASSERT_NE(written, infoText);
  t = Open("counted");
  t->AddNonUniqueIndex(ts, "by_b", "b");
  release_table(ts, t);
  WriteText(TableDir("counted") / "info.new", written);
  fs::rename(TableDir("counted") / "info.new", info);
  EXPECT_FALSE(fast(&rows));
  EXPECT_EQ(opened(), 6);

  // A header of another text (a column more) is not known until a table with it opens.
  const fs::path headerFile = TableDir("counted") / "header.cfg";
  LocalFileTable* wider = Create("wider", Header({{"a", "int32"}, {"b", "int8"}, {"c", "int64"}}));
  release_table(ts, wider);
  fs::copy_file(TableDir("wider") / "header.cfg", headerFile, fs::copy_options::overwrite_existing);
  EXPECT_FALSE(fast(&rows));
  fs::resize_file(data, 26);
  EXPECT_EQ(opened(), 2);
  ASSERT_TRUE(fast(&rows));
  EXPECT_EQ(rows, 2);

  // No data file, no table folder: the opening decides.
  fs::remove(data);
  EXPECT_FALSE(fast(&rows));
  fs::remove_all(TableDir("counted"));
  EXPECT_FALSE(fast(&rows));
  EXPECT_FALSE(LocalFileTable::RowsOnDisk(ts, sstring("never_made"), &rows));
}

TEST_F(TableTest, RowCountFollowsWritesFileSizeAndClear) {
  LocalFileTable* t = Create("rows", Header({{"a", "int32"}, {"b", "int8"}}));
  t->SetIntCell(ts, 10, 1, 9);
  EXPECT_EQ(t->numRows, 11);
  for (int r = 0; r < 10; r++) EXPECT_EQ(t->GetIntCell(ts, r, 0, false), 0) << r;
  release_table(ts, t);
  EXPECT_EQ(fs::file_size(TableDir("rows") / "data.tbl"), 11u * 5u);

  // A smaller row count is only the object's; the file keeps its rows.
  t = Open("rows");
  t->SetNumRows(4);
  EXPECT_EQ(t->GetNumRows(), 4);
  release_table(ts, t);
  t = Open("rows");
  EXPECT_EQ(t->numRows, 11);

  // Clear empties the file; a later write starts from nothing.
  t->SetIntCell(ts, 0, 0, 77);
  t->Clear(ts);
  EXPECT_EQ(t->numRows, 0);
  t->SetIntCell(ts, 1, 0, 5);
  EXPECT_EQ(t->GetIntCell(ts, 0, 0, false), 0);
  release_table(ts, t);
  EXPECT_EQ(fs::file_size(TableDir("rows") / "data.tbl"), 2u * 5u);

  // A table that never held a row keeps its (empty) data file as it is: nothing to
  // delete and make again.
  t = Create("fresh", Header({{"a", "int32"}}));
  fs::path data = TableDir("fresh") / "data.tbl";
  // A second name keeps the file's inode from being handed to a new file.
  fs::path kept = TableDir("fresh") / "data.kept";
  fs::create_hard_link(data, kept);
  t->Clear(ts);
  EXPECT_TRUE(fs::exists(data) && fs::equivalent(data, kept));
  fs::remove(kept);
  t->SetIntCell(ts, 0, 0, 3);
  EXPECT_EQ(t->GetIntCell(ts, 0, 0, false), 3);
  release_table(ts, t);
  EXPECT_EQ(fs::file_size(data), 4u);
}

TEST_F(TableTest, StringsAreAppendedRecords) {
  LocalFileTable* t = Create("strs", Header({{"s", "varchar"}, {"n", "int8"}}));
  EXPECT_EQ(t->SetStringCell(ts, 0, 0, "abc"), 4);
  EXPECT_EQ(t->SetStringCell(ts, 0, 0, "defg"), 5);  // the old record stays
  EXPECT_EQ(t->SetStringCell(ts, 1, 0, nullptr), 0);
  EXPECT_STREQ(t->GetStringCell(ts, 0, 0), "defg");
  EXPECT_STREQ(t->GetStringCell(ts, 1, 0), "NULL");
  EXPECT_EQ(t->GetIntCell(ts, 1, 0, false), kTableNullInt);
  EXPECT_STREQ(t->GetStringValueFromOffset(ts, 0, 0), "abc");
  char image[9] = {0};
  EXPECT_EQ(t->SetStringInRowBuffer(ts, image, 0, "img"), 4);
  EXPECT_STREQ(t->GetStringFromRowBuffer(ts, image, 0), "img");
  release_table(ts, t);
  EXPECT_EQ(fs::file_size(TableDir("strs") / "strings_s"), (8u + 4) + (8 + 5) + (8 + 4));
}

TEST_F(TableTest, StringRecordsPastTwoGibibytesReadBack) {
  release_table(ts, Create("big", Header({{"s", "varchar"}})));
  // A sparse strings file just over 2 GiB: the next record starts past what a 32-bit
  // offset can hold.
  const int64_t start = (int64_t{1} << 31) + 16;
  fs::path strings = TableDir("big") / "strings_s";
  WriteText(strings, "");
  fs::resize_file(strings, static_cast<uintmax_t>(start));
  LocalFileTable* t = Open("big");
  t->SetStringCell(ts, 0, 0, "far away");
  t->SetStringCell(ts, 1, 0, "further");
  EXPECT_EQ(t->GetIntCell(ts, 0, 0, false), start);
  release_table(ts, t);
  t = Open("big", nullptr, true);
  EXPECT_STREQ(t->GetStringCell(ts, 0, 0), "far away");
  EXPECT_STREQ(t->GetStringCell(ts, 1, 0), "further");
  release_table(ts, t);
}

TEST_F(TableTest, DamagedStringCellsRaiseInsteadOfReadingGarbage) {
  LocalFileTable* t = Create("damaged", Header({{"s", "varchar"}}));
  t->SetStringCell(ts, 0, 0, "ok");
  int64_t negative = -5;
  t->columns[0].stringsBuffer->Write(ts, t->columns[0].stringsEnd, &negative, 8);
  t->SetIntCell(ts, 1, 0, t->columns[0].stringsEnd);  // points at a negative length
  EXPECT_EQ(Raised([&] { t->GetStringCell(ts, 1, 0); }), "$lang_messages.ERROR_TABLE_STRING_RECORD_DAMAGED");
  t->columns[0].stringsBuffer->growthWaitLimitMilliseconds = 0;
  t->SetIntCell(ts, 2, 0, 1 << 20);  // beyond the file
  EXPECT_EQ(Raised([&] { t->GetStringCell(ts, 2, 0); }).rfind("Attempt to read beyond end of ", 0), 0u);
  EXPECT_STREQ(t->GetStringCell(ts, 0, 0), "ok");
  release_table(ts, t);
}

TEST_F(TableTest, ColumnsSharingANameGetTheirOwnStringsFiles) {
  ConfigNode* header = Header({{"t1:a", "varchar"}, {"t2:a", "varchar"}, {"a1", "varchar"}},
                              {{"t1:a.table_field_name", "a"}, {"t2:a.table_field_name", "a"}});
  LocalFileTable* t = Create("shared", header);
  t->SetStringCell(ts, 0, 0, "left");
  t->SetStringCell(ts, 0, 1, "right");
  t->SetStringCell(ts, 0, 2, "third");
  release_table(ts, t);
  fs::path d = TableDir("shared");
  EXPECT_TRUE(fs::exists(d / "strings_a"));
  EXPECT_TRUE(fs::exists(d / "strings_a1"));
  EXPECT_TRUE(fs::exists(d / "strings_a12"));
  t = Open("shared");
  EXPECT_STREQ(t->GetStringCell(ts, 0, 0), "left");
  EXPECT_STREQ(t->GetStringCell(ts, 0, 1), "right");
  EXPECT_STREQ(t->GetStringCell(ts, 0, 2), "third");
  release_table(ts, t);
}

TEST_F(TableTest, NamesThatWouldLeaveTheTableFolderAreRefused) {
  for (const char* column : {"../../escape", "a/b", "back\\slash"}) {
    SCOPED_TRACE(column);
    EXPECT_EQ(Raised([&] { Create("evil", Header({{column, "varchar"}})); }),
              "$lang_messages.ERROR_INVALID_TABLE_COLUMN_NAME");
    EXPECT_FALSE(fs::exists(TableDir("evil")));
  }
  ConfigNode* header = Header({{"c", "custom_itemnum"}}, {{"c.field_name", ".."}});
  EXPECT_EQ(Raised([&] { Create("evil", header); }), "$lang_messages.ERROR_INVALID_TABLE_COLUMN_NAME");
  EXPECT_FALSE(fs::exists(TableDir("evil")));
  // A bad type is found before anything is written, too.
  EXPECT_EQ(Raised([&] { Create("evil", Header({{"a", "text"}})); }), "Unknown table_field_type: 'text' in evil");
  EXPECT_FALSE(fs::exists(TableDir("evil")));
}

TEST_F(TableTest, AutoIncrementCountersAreKeptUnderTheSubnodeName) {
  ConfigNode* header =
      Header({{"id", "int32"}, {"v", "int8"}}, {{"id.table_field_name", "ident"}, {"id.auto_increment", "true"}});
  LocalFileTable* t = Create("ai", header);
  for (int r = 0; r < 2; r++) t->SetIntCell(ts, r, 0, kTableNullInt);
  release_table(ts, t);
  std::string info = ReadFileText(TableDir("ai") / "info.cfg");
  EXPECT_NE(info.find("autoincrement_counters = {"), std::string::npos) << info;
  EXPECT_NE(info.find("id = 3"), std::string::npos) << info;
  t = Open("ai");
  EXPECT_EQ(t->columns[0].autoIncrementCounter, 3);
  t->SetIntCell(ts, 2, 0, kTableNullInt);
  EXPECT_EQ(t->GetIntCell(ts, 2, 0, false), 3);
  release_table(ts, t);
}

TEST_F(TableTest, HeaderAndInfoAreRewrittenOnlyWhenTheyChange) {
  release_table(ts, Create("stable", Header({{"a", "int8"}, {"b", "int"}})));
  fs::path d = TableDir("stable");
  ino_t header = Inode(d / "header.cfg");
  LocalFileTable* t = Open("stable");
  t->SetIntCell(ts, 0, 0, 1);
  EXPECT_EQ(t->GetIntCell(ts, 0, 0, false), 1);
  t->SetIndexRowsIndexed(ts, "ix", 1, false);
  release_table(ts, t);
  EXPECT_EQ(Inode(d / "header.cfg"), header);
  ino_t info = Inode(d / "info.cfg");
  t = Open("stable");
  t->SetIntCell(ts, 1, 0, 2);
  release_table(ts, t);
  EXPECT_EQ(Inode(d / "info.cfg"), info);

  t = Open("stable");
  t->SetColumnType(ts, 1, TABLE_COLUMN_DATABASE_ITEMNUM);
  release_table(ts, t);
  EXPECT_NE(Inode(d / "header.cfg"), header);
  EXPECT_NE(ReadFileText(d / "header.cfg").find("table_field_type = \"database_itemnum\""), std::string::npos);

  // A hand-written header without the normalised keys gains them at a writable open
  // only.
  fs::create_directories(TableDir("plain"));
  WriteText(TableDir("plain") / "header.cfg", "header = {\r\n  a = {\r\n    table_field_type = \"int16\"\r\n  }\r\n}\r\n");
  release_table(ts, Open("plain", nullptr, true));
  EXPECT_EQ(ReadFileText(TableDir("plain") / "header.cfg").find("table_field_integer_bytes"), std::string::npos);
  release_table(ts, Open("plain"));
  EXPECT_NE(ReadFileText(TableDir("plain") / "header.cfg").find("table_field_integer_bytes = 2"), std::string::npos);
}

// Opens reuse the parse of a header text seen before: tables that share a text, and one
// whose header.cfg is replaced by another text between two opens, each read the columns
// their file describes at that open.
TEST_F(TableTest, EachOpenReadsTheColumnsItsHeaderFileHoldsThen) {
  release_table(ts, Create("same1", Header({{"a", "int8"}, {"b", "int32"}})));
  release_table(ts, Create("same2", Header({{"a", "int8"}, {"b", "int32"}})));
  release_table(ts, Create("other", Header({{"x", "int16"}})));
  for (const char* name : {"same1", "other", "same2", "other", "same1"}) {
    SCOPED_TRACE(name);
    LocalFileTable* t = Open(name, nullptr, true);
    EXPECT_EQ(t->numColumns, std::string(name) == "other" ? 1 : 2);
    EXPECT_EQ(t->rowSize, std::string(name) == "other" ? 2u : 5u);
    release_table(ts, t);
  }
  // The same table, its header now the other's text: read anew, not as before.
  WriteText(TableDir("same2") / "header.cfg", ReadFileText(TableDir("other") / "header.cfg"));
  LocalFileTable* t = Open("same2", nullptr, true);
  EXPECT_EQ(t->numColumns, 1);
  EXPECT_EQ(t->rowSize, 2u);
  release_table(ts, t);
}

// The columns read from a header text are kept beside its parse, and a later open of the
// same text takes them: every edit of header.cfg, of whatever kind (a type, a name of the
// same length, the order, a key added, a comment, a header that needs normalising, one
// that does not open), gives at the next open what a process that never saw a header
// before reads from that file, and an open that takes kept columns gives the same again.
TEST_F(TableTest, KeptColumnsOfAHeaderTextGiveWhatReadingTheFileGives) {
  auto header = [](const std::vector<std::string>& columns) {
    std::string text = "header = {\r\n";
    for (const std::string& c : columns) text += c;
    return text + "}\r\n";
  };
  auto column = [](const std::string& name, const std::string& type, const std::string& extra = "") {
    return "  " + name + " = {\r\n    table_field_type = \"" + type + "\"\r\n" + extra + "  }\r\n";
  };
  const std::string a8 = column("a", "int8"), b32 = column("b", "int32");
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"first", header({a8, b32})},
      {"a wider type", header({column("a", "int16"), b32})},
      {"a name of the same length", header({column("z", "int8"), b32})},
      {"the columns swapped", header({b32, a8})},
      {"a table_field_name", header({a8, column("b", "int32", "    table_field_name = \"bee\"\r\n")})},
      {"an auto-increment column", header({a8, column("b", "int32", "    auto_increment = true\r\n")})},
      {"a comment", "# kept\r\n" + header({a8, b32})},
      {"a plain int with its bits", header({a8, column("b", "int", "    integer_bits = 16\r\n")})},
      {"an unknown type", header({a8, column("b", "text")})},
      {"the first again", header({a8, b32})},
  };
  fs::create_directories(TableDir("edited"));
  const fs::path file = TableDir("edited") / "header.cfg";
  // What a read-only open reads: each column's record, the row size and the header node.
  auto read = [&] {
    LocalFileTable* t = nullptr;
    const std::string raised = Raised([&] { t = Open("edited", nullptr, true); });
    if (t == nullptr) return raised;
    std::ostringstream seen;
    for (const TableColumnInfo& c : t->columns)
      seen << c.name.text << " " << c.type << " " << c.width << " " << c.offset << " " << c.autoIncrement << " "
           << c.autoIncrementCounter << " " << c.databaseFieldNum << " " << c.tableFieldName.text << "; ";
    seen << t->rowSize << "\n" << t->headerNode->ToConfigString(ts).text;
    release_table(ts, t);
    return seen.str();
  };
  release_table(ts, Create("between", Header({{"x", "int64"}})));
  for (const auto& [what, text] : texts) {
    SCOPED_TRACE(what);
    ForgetParsedTableInformation(ts);
    WriteText(file, text);
    const std::string fresh = read();
    // Read again, now from what was kept, after a table of another text opened between.
    release_table(ts, Open("between", nullptr, true));
    EXPECT_EQ(read(), fresh);
    // An edit made with the columns of this text kept is read from the file, and so is
    // the edit back.
    WriteText(file, texts.front().second);
    const std::string edited = read();
    WriteText(file, text);
    EXPECT_EQ(read(), fresh);
    ForgetParsedTableInformation(ts);
    WriteText(file, texts.front().second);
    EXPECT_EQ(read(), edited);
  }
  // Every text read in turn with all of them kept: each open reads its own.
  std::vector<std::string> fresh;
  for (const auto& [what, text] : texts) {
    WriteText(file, text);
    ForgetParsedTableInformation(ts);
    fresh.push_back(read());
  }
  for (size_t i = 0; i < texts.size(); i++) {
    WriteText(file, texts[i].second);
    read();
  }
  for (size_t round = 0; round < 2; round++)
    for (size_t i = 0; i < texts.size(); i++) {
      SCOPED_TRACE(texts[i].first);
      WriteText(file, texts[i].second);
      EXPECT_EQ(read(), fresh[i]);
    }

  // A header that needs normalising, kept from a read-only open: a writable open of it
  // still writes the normalised text.
  WriteText(file, texts[7].second);
  read();
  read();
  release_table(ts, Open("edited"));
  const std::string normalised = ReadFileText(file);
  EXPECT_NE(normalised.find("table_field_integer_bytes = 2"), std::string::npos) << normalised;
  ForgetParsedTableInformation(ts);
  WriteText(file, texts[7].second);
  release_table(ts, Open("edited"));
  EXPECT_EQ(ReadFileText(file), normalised);
}

// Tables that share a header text each take their own auto-increment counter, the one
// their info.cfg holds at the open, also when the columns come from what was kept.
TEST_F(TableTest, TablesSharingAHeaderTextKeepTheirOwnCounters) {
  ForgetParsedTableInformation(ts);
  auto header = [&] { return Header({{"id", "int32"}, {"v", "int8"}}, {{"id.auto_increment", "true"}}); };
  for (auto [name, rows] : {std::pair{"one", 2}, std::pair{"two", 5}}) {
    LocalFileTable* t = Create(name, header());
    for (int r = 0; r < rows; r++) t->SetIntCell(ts, r, 0, kTableNullInt);
    release_table(ts, t);
  }
  for (int round = 0; round < 2; round++)
    for (auto [name, next] : {std::pair{"one", 3}, std::pair{"two", 6}}) {
      SCOPED_TRACE(name);
      LocalFileTable* t = Open(name);
      EXPECT_EQ(t->columns[0].autoIncrementCounter, next + round);
      t->SetIntCell(ts, t->numRows, 0, kTableNullInt);
      EXPECT_EQ(t->GetIntCell(ts, t->numRows - 1, 0, false), next + round);
      release_table(ts, t);
    }
}

// Index counts written by one opening and saved unchanged by the next leave info.cfg as
// it is (no rewrite, lock or rename), also for the entries the saving one did not set.
TEST_F(TableTest, SavingUnchangedIndexCountsLeavesTheInformationFileAlone) {
  release_table(ts, Create("counts", Header({{"a", "int8"}})));
  fs::path info = TableDir("counts") / "info.cfg";
  LocalFileTable* t = Open("counts");
  t->SetIndexRowsIndexed(ts, "ix", 1, true);
  t->SetIndexRowsIndexed(ts, "iy", 2, true);
  release_table(ts, t);
  std::string text = ReadFileText(info);
  ino_t inode = Inode(info);
  for (const char* name : {"ix", "iy"}) {
    SCOPED_TRACE(name);
    t = Open("counts");
    t->SetIndexRowsIndexed(ts, name, std::string(name) == "ix" ? 1 : 2, true);
    release_table(ts, t);
    EXPECT_EQ(Inode(info), inode);
    EXPECT_EQ(ReadFileText(info), text);
  }
  // A change to one entry rewrites the file; the other keeps its form.
  t = Open("counts");
  t->SetIndexRowsIndexed(ts, "iy", 5, true);
  release_table(ts, t);
  std::string changed = ReadFileText(info);
  EXPECT_NE(changed.find("rows_indexed = 5"), std::string::npos) << changed;
  EXPECT_NE(changed.find("rows_indexed = 1"), std::string::npos) << changed;
  EXPECT_EQ(changed.find('"'), std::string::npos) << changed;
}

// An index's record saved on a table with no information file yet writes the whole
// information under one taking of info.lock, by each of the three ways a record is saved;
// the instance has nothing left to save at its close, and a table dropped while open gets
// no file and no folder back.
TEST_F(TableTest, AnIndexRecordOnATableWithoutInformationIsWrittenWholeUnderOneLock) {
  struct Case {
    const char* what;
    std::function<void(LocalFileTable*)> save;
  };
  const std::vector<Case> cases = {
      {"a catch-up's count", [&](LocalFileTable* t) { t->RecordCaughtUpRows(ts, "ix", 4); }},
      {"an index's own change",
       [&](LocalFileTable* t) {
         t->SaveIndexChange(ts, [&](ConfigNode* info) {
           SetTableUInt64Node(ts, EnsureTableNode(ts, EnsureTableNode(ts, info, "indices"), "ix"), "rows_indexed", 4);
           return true;
         });
       }},
      {"a writer's own changes",
       [&](LocalFileTable* t) {
         t->SetIndexRowsIndexed(ts, "ix", 4, false);
         t->SaveOwnIndexChanges(ts, false, [&](ConfigNode* info) {
           SetTableUInt64Node(ts, EnsureTableNode(ts, EnsureTableNode(ts, info, "indices"), "ix"), "rows_indexed", 4);
           return true;
         });
       }},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "noinfo" + std::to_string(number++);
    release_table(ts, Create(name.c_str(), Header({{"a", "int8"}})));
    const fs::path info = TableDir(name) / "info.cfg";
    ASSERT_FALSE(fs::exists(info));
    OpeningsWatch locks(TableDir(name), "info.lock");
    LocalFileTable* t = Open(name.c_str());
    c.save(t);
    EXPECT_EQ(locks.Count(), 1);
    EXPECT_FALSE(t->infoModified);
    const ino_t written = Inode(info);
    release_table(ts, t);
    EXPECT_EQ(Inode(info), written);
    EXPECT_NE(ReadFileText(info).find("rows_indexed = 4"), std::string::npos) << ReadFileText(info);
    // Read back by a new opening.
    t = Open(name.c_str());
    release_table(ts, t);
    EXPECT_NE(ReadFileText(info).find("rows_indexed = 4"), std::string::npos);

    // Dropped while open: nothing is written.
    const std::string dropped = name + "_dropped";
    release_table(ts, Create(dropped.c_str(), Header({{"a", "int8"}})));
    t = Open(dropped.c_str());
    Table::DropTable(ts, sstring(dropped.c_str()), true);
    c.save(t);
    release_table(ts, t);
    EXPECT_FALSE(fs::exists(TableDir(dropped)));
  }
}

// A table opened again takes the information it read before only while info.cfg is the
// file it read: each time another process changed the counters in between, the next
// opening here sees that process's text, and a change made here is seen as well.
TEST_F(TableTest, AnOpeningSeesTheInformationOtherProcessesWroteSinceTheLastOne) {
  ConfigNode* header =
      Header({{"id", "int32"}, {"v", "int8"}}, {{"id.auto_increment", "true"}});
  LocalFileTable* t = Create("shared", header);
  t->SetIntCell(ts, 0, 0, kTableNullInt);
  release_table(ts, t);
  fs::path info = TableDir("shared") / "info.cfg";
  // The counter as an opening reads it, and as the file holds it.
  auto counterAsOpened = [&](bool readOnly) {
    LocalFileTable* opened = Open("shared", nullptr, readOnly);
    ConfigNode* node = opened->infoNode->GetSubnode(ts, "autoincrement_counters.id", false, false);
    std::string value = node == nullptr ? "(none)" : node->GetStringValue(ts);
    release_table(ts, opened);
    return value;
  };
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    // Twice: the second opening may take the copy of the first.
    EXPECT_EQ(counterAsOpened(true), std::to_string(round + 2));
    EXPECT_EQ(counterAsOpened(false), std::to_string(round + 2));
    ASSERT_TRUE(InAnotherProcess(*this, "a row appended", {"shared"}));
    EXPECT_NE(ReadFileText(info).find("id = " + std::to_string(round + 3)), std::string::npos) << ReadFileText(info);
    EXPECT_EQ(counterAsOpened(true), std::to_string(round + 3));
  }
  // A change made here, and the table dropped and made again under the same name.
  t = Open("shared");
  t->SetIntCell(ts, t->GetNumRows(), 0, kTableNullInt);
  release_table(ts, t);
  EXPECT_NE(ReadFileText(info).find("id = 7"), std::string::npos);
  EXPECT_EQ(counterAsOpened(true), "7");
  fs::remove_all(TableDir("shared"));
  t = Create("shared", Header({{"id", "int32"}, {"v", "int8"}}, {{"id.auto_increment", "true"}}));
  release_table(ts, t);
  EXPECT_NE(ReadFileText(info).find("id = 1"), std::string::npos) << ReadFileText(info);
  EXPECT_EQ(counterAsOpened(true), "1");
}

// The information file of a table opened again is kept parsed, with the file held open:
// dropping the table, or deleting its database, lets go of it first. A deleted file
// still open stays on NFS as a ".nfs..." file that keeps its folder from being removed
// (and elsewhere keeps its disk space), so the deletion leaves nothing behind.
TEST_F(TableTest, DroppingATableOrDeletingItsDatabaseLetsGoOfItsKeptInformationFile) {
  struct Case {
    const char* what;
    std::function<void()> remove;
    fs::path gone;
  };
  const Case cases[] = {
      {"the table dropped", [&] { Table::DropTable(ts, sstring("held"), true); }, TableDir("held")},
      {"the database deleted", [&] { DeletePath(ts, (dir.path / "db" / "main").string().c_str(), true, false, true); },
       dir.path / "db" / "main"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LocalFileTable* t = Create("held", Header({{"id", "int32"}, {"v", "int8"}}, {{"id.auto_increment", "true"}}));
    t->SetIntCell(ts, 0, 0, kTableNullInt);
    release_table(ts, t);
    for (int i = 0; i < 2; i++) release_table(ts, Open("held", nullptr, true));
    ASSERT_EQ(HeldFilesBelow(dir.path), std::vector<std::string>{TableDir("held") / "info.cfg"});
    k.remove();
    wait_for_async_io_to_finish(ts);
    EXPECT_EQ(HeldFilesBelow(dir.path), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(k.gone));
    fs::path deleteMe = dir.path / "TemporaryFiles" / "DeleteMe";
    EXPECT_TRUE(!fs::exists(deleteMe) || fs::is_empty(deleteMe));
  }
}

// A build rewrites a file of the database folder it makes anew in place when the new
// bytes are as many as the old: a table's information with a counter of as many digits.
// Where file times are coarse (one clock tick), such a rewrite within the tick of the
// last read leaves inode, size and times as the kept parse saw them; here the times are
// left out of the comparison, which is what such a kernel shows. The rewrite lets go of
// the kept parse, so the next opening in this process reads the new counter.
TEST_F(TableTest, ABuildsSameLengthRewriteInPlaceOfTheInformationIsReadAnewByThisProcess) {
  LocalFileTable* t = Create("inplace", Header({{"id", "int32"}, {"v", "int8"}}, {{"id.auto_increment", "true"}}));
  t->SetIntCell(ts, 0, 0, kTableNullInt);
  release_table(ts, t);
  const fs::path info = TableDir("inplace") / "info.cfg";
  auto counterAsOpened = [&] {
    LocalFileTable* opened = Open("inplace", nullptr, true);
    ConfigNode* node = opened->infoNode->GetSubnode(ts, "autoincrement_counters.id", false, false);
    std::string value = node == nullptr ? "(none)" : node->GetStringValue(ts);
    release_table(ts, opened);
    return value;
  };
  struct CoarseTimes {
    CoarseTimes() { CompareTableInformationWithoutTimes(true); }
    ~CoarseTimes() { CompareTableInformationWithoutTimes(false); }
  } coarse;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    // Read, and read again from what is kept.
    ASSERT_EQ(counterAsOpened(), std::to_string(round + 2));
    ASSERT_EQ(counterAsOpened(), std::to_string(round + 2));
    ASSERT_EQ(HeldFilesBelow(dir.path), std::vector<std::string>{info.string()});
    struct stat before {};
    ASSERT_EQ(stat(info.c_str(), &before), 0);
    {
      SyncBatchScope build(SyncBatchKind::kAllOrNothing, (dir.path / "db" / "main").c_str());
      t = Open("inplace");
      t->SetIntCell(ts, t->GetNumRows(), 0, kTableNullInt);
      release_table(ts, t);
    }
    struct stat after {};
    ASSERT_EQ(stat(info.c_str(), &after), 0);
    // Written in place (the case at hand), with the new counter.
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_NE(ReadFileText(info).find("id = " + std::to_string(round + 3)), std::string::npos) << ReadFileText(info);
    // Nothing of the old file is kept, and the next opening reads the new one.
    EXPECT_EQ(HeldFilesBelow(dir.path), std::vector<std::string>{});
    EXPECT_EQ(counterAsOpened(), std::to_string(round + 3));
  }
  // Unchanged information is still taken from what is kept.
  release_table(ts, Open("inplace", nullptr, true));
  EXPECT_EQ(HeldFilesBelow(dir.path), std::vector<std::string>{info.string()});
}

// Two threads of one process open, drop and make again the same table at once, in turns:
// an opening while the other thread drops and makes the table reads the information of
// the table as it was or as it is being made, or finds it missing; once the making is done,
// every opening on either thread reads the new table's information (the kept copy of the
// old one is never served), and once the table is dropped for good nothing holds its
// information file open.
TEST_F(TableTest, TwoThreadsOpeningDroppingAndReopeningOneTableReadItsCurrentInformation) {
  auto make = [&](ThreadStruct* own, int rows) {
    ConfigNode* header = new_ConfigNode_named(own, nullptr, "header");
    ConfigNode* id = new_ConfigNode_child_with_value(own, header, "id", true, true, "");
    new_ConfigNode_child_with_value(own, id, "table_field_type", true, true, "int32");
    new_ConfigNode_child_with_value(own, id, "auto_increment", true, true, "true");
    LocalFileTable* t = nullptr;
    try {
      t = NewLocalFileTable(own, header, "shared", false, false, nullptr, false, 0);
    } catch (...) {
      delete_ConfigNode(own, header);
      throw;
    }
    delete_ConfigNode(own, header);
    for (int r = 0; r < rows; r++) t->SetIntCell(own, r, 0, kTableNullInt);
    release_table(own, t);
  };
  // The counter an opening reads: the rows made plus one.
  auto counter = [&](ThreadStruct* own) {
    LocalFileTable* t = NewLocalFileTable(own, nullptr, "shared", false, true, nullptr, false, 0);
    ConfigNode* node = t->infoNode->GetSubnode(own, "autoincrement_counters.id", false, false);
    int value = node == nullptr ? 0 : atoi(node->GetStringValue(own));
    release_table(own, t);
    return value;
  };
  make(ts, 1);
  release_table(ts, Open("shared", nullptr, true));
  c.gs->ShareConfigTree();
  constexpr int kRounds = 30;
  std::barrier step(2);
  std::vector<std::string> faults[2];
  auto run = [&](int self) {
    ThreadStruct* own = new ThreadStruct(c.gs);
    for (int round = 0; round < kRounds; round++) {
      const int before = round + 2, after = round + 3;
      step.arrive_and_wait();
      if (round % 2 == self) {
        try {
          Table::DropTable(own, sstring("shared"), true);
          make(own, round + 2);
        } catch (const sstring& e) {
          faults[self].push_back("round " + std::to_string(round) + ": remaking raised " + e.text);
          own->ClearError();
        }
      } else {
        for (int k = 0; k < 20; k++) {
          try {
            const int seen = counter(own);
            // (0: made, its first row not yet added)
            if (seen != before && seen != after && seen != 0)
              faults[self].push_back("round " + std::to_string(round) + ": read " + std::to_string(seen) +
                                     " while the table was remade");
          } catch (const sstring&) {
            own->ClearError();  // missing while it is remade
          }
        }
      }
      step.arrive_and_wait();
      for (int k = 0; k < 2; k++) {
        try {
          const int seen = counter(own);
          if (seen != after)
            faults[self].push_back("round " + std::to_string(round) + ": read " + std::to_string(seen) +
                                   " once the table was remade");
        } catch (const sstring& e) {
          faults[self].push_back("round " + std::to_string(round) + ": opening raised " + e.text);
          own->ClearError();
        }
      }
    }
    delete own;
  };
  std::thread first(run, 0), second(run, 1);
  first.join();
  second.join();
  EXPECT_EQ(faults[0], std::vector<std::string>{});
  EXPECT_EQ(faults[1], std::vector<std::string>{});
  EXPECT_EQ(counter(ts), kRounds + 2);
  Table::DropTable(ts, sstring("shared"), true);
  wait_for_async_io_to_finish(ts);
  EXPECT_EQ(HeldFilesBelow(dir.path), std::vector<std::string>{});
}

// A new table's first information holds nothing, and a missing file reads the same: no
// file (and no lock file for it) is written. Each form that information may take on
// disk (none, an empty file, a file that says nothing) opens as the same table, a
// writable open and close leaves it as it was, and a later change is written in full.
TEST_F(TableTest, EveryFormOfANewTablesEmptyInformationOpensTheSame) {
  for (const char* left : {"missing", "empty", "nothing said"}) {
    SCOPED_TRACE(left);
    std::string name = std::string("fresh_") + left[0];
    LocalFileTable* t = Create(name.c_str(), Header({{"a", "int"}}));
    t->SetIntCell(ts, 0, 0, 7);
    release_table(ts, t);
    fs::path info = TableDir(name) / "info.cfg";
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(TableDir(name))) files.insert(entry.path().filename().string());
    ASSERT_EQ(files, (std::set<std::string>{"data.tbl", "header.cfg"}));
    if (left[0] == 'e') WriteText(info, "");
    if (left[0] == 'n') WriteText(info, "info = \"\"\r\n\r\n");
    std::string before = left[0] == 'm' ? "" : ReadFileText(info);
    release_table(ts, Open(name.c_str()));
    EXPECT_EQ(fs::exists(info), left[0] != 'm');
    if (left[0] != 'm') {
      EXPECT_EQ(ReadFileText(info), before);
    }
    t = Open(name.c_str());
    EXPECT_EQ(t->GetIntCell(ts, 0, 0, false), 7);
    t->SetIndexRowsIndexed(ts, "ix", 1);
    release_table(ts, t);
    EXPECT_NE(ReadFileText(info).find("rows_indexed = 1"), std::string::npos) << ReadFileText(info);
  }
}

// An instance opened while the table had no information file still holds nothing to
// save: its close leaves what another instance wrote meanwhile.
TEST_F(TableTest, AnInstanceOpenedBeforeTheInformationWasWrittenLeavesIt) {
  release_table(ts, Create("shared", Header({{"a", "int"}})));
  LocalFileTable* early = Open("shared");
  LocalFileTable* t = Open("shared");
  t->SetIndexRowsIndexed(ts, "ix", 3);
  release_table(ts, t);
  early->SetIntCell(ts, 0, 0, 1);
  release_table(ts, early);
  fs::path info = TableDir("shared") / "info.cfg";
  EXPECT_NE(ReadFileText(info).find("rows_indexed = 3"), std::string::npos) << ReadFileText(info);
}

// A table its thread names as scratch (an update's own tables) still gets whole files
// that read back.
TEST_F(TableTest, ATableNamedAsScratchWritesItsFilesWhole) {
  ts->scratchTableNames = {{"upd_p", ""}};
  LocalFileTable* t = Create("upd_p3", Header({{"a", "int"}}));
  EXPECT_TRUE(t->IsScratchTable());
  t->SetIntCell(ts, 0, 0, 5);
  t->SetIndexRowsIndexed(ts, "ix", 1);
  release_table(ts, t);
  ts->scratchTableNames.clear();
  t = Open("upd_p3");
  EXPECT_FALSE(t->IsScratchTable());
  EXPECT_EQ(t->GetIntCell(ts, 0, 0, false), 5);
  release_table(ts, t);
  EXPECT_NE(ReadFileText(TableDir("upd_p3") / "info.cfg").find("rows_indexed = 1"), std::string::npos);
}

// A work table named with this process's id (a report's, a join's) is scratch from its
// start; the same name with another process's id, or a table of no creator's pattern, is
// not.
TEST_F(TableTest, ThisProcesssWorkTablesAreScratch) {
  const std::string pid = std::to_string(getpid());
  const struct {
    std::string name;
    bool scratch;
  } kCases[] = {
      {"reporttmp_" + pid + "_0", true},
      {"rows_0_" + pid + "o", true},
      {"join_maptable_" + pid + "_1", true},
      {"reporttmp_" + std::to_string(getpid() + 1) + "_0", false},
      {"report_" + pid, false},
  };
  for (const auto& c : kCases) {
    LocalFileTable* t = Create(c.name.c_str(), Header({{"a", "int"}}));
    EXPECT_EQ(t->IsScratchTable(), c.scratch) << c.name;
    t->SetIntCell(ts, 0, 0, 5);
    release_table(ts, t);
    t = Open(c.name.c_str());
    EXPECT_EQ(t->GetIntCell(ts, 0, 0, false), 5) << c.name;
    release_table(ts, t);
  }
}

TEST_F(TableTest, ReadOnlyTablesWriteNothing) {
  LocalFileTable* t = Create("ro", Header({{"a", "int8"}, {"s", "varchar"}}, {{"a.auto_increment", "true"}}));
  t->SetIntCell(ts, 0, 0, kTableNullInt);
  t->SetStringCell(ts, 0, 1, "keep");
  release_table(ts, t);
  fs::path d = TableDir("ro");
  auto snapshot = [&] {
    std::string s;
    for (const auto& e : fs::directory_iterator(d))
      s += e.path().filename().string() + ":" + std::to_string(Inode(e.path())) + ":" + ReadFileText(e.path()) + "|";
    return s;
  };
  std::string before = snapshot();
  t = Open("ro", nullptr, true);
  EXPECT_STREQ(t->GetStringCell(ts, 0, 1), "keep");
  std::string path = (d / "data.tbl").string();
  EXPECT_EQ(Raised([&] { t->SetIntCell(ts, 0, 0, kTableNullInt); }),
            "Internal: attempted to write to " + path + ", which is read-only");
  EXPECT_EQ(Raised([&] { t->SetStringCell(ts, 1, 1, "x"); }),
            "Internal: attempted to write to " + path + ", which is read-only");
  EXPECT_EQ(Raised([&] { t->Clear(ts); }), "Internal: attempted to write to " + path + ", which is read-only");
  release_table(ts, t);
  EXPECT_EQ(snapshot(), before);

  ConfigNode* header = Header({{"a", "int8"}});
  EXPECT_EQ(Raised([&] { release_table(ts, Open("newro", header, true)); }),
            "Internal: Attempt to write header for read-only table newro");
  delete_ConfigNode(ts, header);
  EXPECT_FALSE(fs::exists(TableDir("newro")));
}

TEST_F(TableTest, InMemoryTablesTouchNoFilesAndGrowPastTheirCapacity) {
  LocalFileTable* t = InMemory(Header({{"a", "int32"}, {"s", "varchar"}}), 2);
  EXPECT_TRUE(t->Valid(ts));
  for (int r = 0; r < 5; r++) {
    t->SetIntCell(ts, r, 0, r * 10);
    t->SetStringCell(ts, r, 1, std::to_string(r).c_str());
  }
  for (int r = 0; r < 5; r++) {
    EXPECT_EQ(t->GetIntCell(ts, r, 0, false), r * 10);
    EXPECT_STREQ(t->GetStringCell(ts, r, 1), std::to_string(r).c_str());
  }
  fs::path out = dir.path / "rows.bin";
  FILE* f = fopen(out.c_str(), "wb");
  t->WriteDataToStream(ts, f, false);
  fclose(f);
  EXPECT_EQ(fs::file_size(out), 5u * 12u);
  EXPECT_EQ(Raised([&] { t->WriteInfoNode(ts); }),
            "Internal: LocalFileTable::WriteInfoNode() called, but onlyInMemory=1");
  release_table(ts, t);
  EXPECT_FALSE(fs::exists(dir.path / "db"));
  EXPECT_FALSE(fs::exists("IN-MEMORY"));

  // Rows within the capacity are one block, handed whole to the asynchronous writer.
  t = InMemory(Header({{"a", "int16"}}), 4);
  for (int r = 0; r < 3; r++) t->SetIntCell(ts, r, 0, 0x4100 + r);
  f = fopen(out.c_str(), "wb");
  t->WriteDataToStream(ts, f, true);
  release_table(ts, t);
  wait_for_async_io_to_finish(ts);
  fclose(f);
  EXPECT_EQ(ReadFileText(out), Bytes({0, 0x41, 1, 0x41, 2, 0x41}));

  t = InMemory(Header({}), 0);
  EXPECT_FALSE(t->Valid(ts));
  release_table(ts, t);
}

TEST_F(TableTest, ReadsInOrderSeeEveryWrite) {
  LocalFileTable* t = Create("scan", Header({{"a", "int64"}, {"b", "int16"}}));
  const int n = 20000;
  for (int r = 0; r < n; r++) t->SetIntCell(ts, r, 0, r);
  release_table(ts, t);
  t = Open("scan");
  int64_t sum = 0;
  for (int r = 0; r < n; r++) {
    if (r == 500) {
      t->SetIntCell(ts, 600, 0, 1000000);  // ahead of the scan, likely in its block
      t->SetIntCell(ts, 10, 0, -10);       // behind it
    }
    sum += t->GetIntCell(ts, r, 0, false);
  }
  EXPECT_EQ(sum, int64_t{n} * (n - 1) / 2 - 600 + 1000000);
  EXPECT_EQ(t->GetIntCell(ts, 10, 0, false), -10);
  // A second object on the same file sees what the first wrote back.
  t->FlushRowBuffer(ts);
  t->FlushDataPages(ts);
  LocalFileTable* other = Open("scan", nullptr, true);
  EXPECT_EQ(other->GetIntCell(ts, 600, 0, false), 1000000);
  release_table(ts, other);
  release_table(ts, t);
}

TEST_F(TableTest, AppendedRowsAreVisibleBeforeTheyReachTheFile) {
  LocalFileTable* t = Create("appends", Header({{"a", "int64"}, {"s", "varchar"}}));
  const int64_t blockRows = 262144 / 16;  // rows per block of appended rows
  const int64_t n = blockRows + 100;        // one full block and part of the next
  for (int64_t r = 0; r < n; r++) {
    t->SetIntCell(ts, r, 0, r);
    t->SetStringCell(ts, r, 1, std::to_string(r).c_str());
    if (r == 50) {
      EXPECT_EQ(t->GetIntCell(ts, 7, 0, false), 7);  // a row still waiting to be written
      EXPECT_STREQ(t->GetStringCell(ts, 7, 1), "7");
    }
    if (r == 60) t->SetIntCell(ts, 8, 0, -8);  // rewriting a waiting row
  }
  t->SetIntCell(ts, n + 5, 0, 1);  // past the end, leaving a gap of zero rows
  EXPECT_EQ(t->GetIntCell(ts, n + 2, 0, false), 0);
  EXPECT_EQ(t->GetIntCell(ts, n - 1, 0, false), n - 1);
  release_table(ts, t);
  EXPECT_EQ(fs::file_size(TableDir("appends") / "data.tbl"), static_cast<uintmax_t>((n + 6) * 16));

  t = Open("appends", nullptr, true);
  int64_t sum = 0;
  for (int64_t r = 0; r < n; r++) sum += t->GetIntCell(ts, r, 0, false);
  EXPECT_EQ(sum, n * (n - 1) / 2 - 8 - 8);
  EXPECT_STREQ(t->GetStringCell(ts, blockRows + 3, 1), std::to_string(blockRows + 3).c_str());
  EXPECT_EQ(t->GetIntCell(ts, n + 5, 0, false), 1);
  release_table(ts, t);
}

// A row that extends the table is built where it waits to be written: it must keep its
// cells when the waiting rows are written under it, be read back and rewritten from
// there, and end up with the same bytes whether the table was new or reopened.
TEST_F(TableTest, RowsBuiltAtTheEndKeepTheirCellsWhateverHappensMidRow) {
  const int64_t blockRows = 262144 / 20;  // a 20-byte row
  auto cells = [](int64_t r) { return std::vector<int64_t>{r, r + 5, -3 * r}; };
  auto build = [&](LocalFileTable* t, int64_t from, int64_t to) {
    for (int64_t r = from; r < to; r++) {
      std::vector<int64_t> v = cells(r);
      t->SetIntCellsDirect(ts, r, 0, v.data(), 2);
      if (r % 1000 == 7) t->FlushDataPages(ts);  // the waiting rows go, this one stays
      if (r % 1000 == 9) {
        EXPECT_EQ(t->GetIntCell(ts, r, 1, false), r + 5);  // the row being built
        EXPECT_EQ(t->GetIntCell(ts, r - 1, 0, false), r - 1);  // a waiting row
      }
      t->SetIntCell(ts, r, 2, v[2]);
    }
  };
  auto check = [&](LocalFileTable* t, int64_t from, int64_t n) {
    EXPECT_EQ(t->GetNumRows(), n);
    int64_t wrong = 0;
    for (int64_t r = from; r < n; r++)
      for (uint32_t c = 0; c < 3; c++) wrong += t->GetIntCell(ts, r, c, false) != cells(r)[c];
    EXPECT_EQ(wrong, 0);
  };
  const int64_t n = blockRows + 2500;  // a full block, and rows flushed mid-row after it
  LocalFileTable* t = Create("built", Header({{"a", "int64"}, {"b", "int32"}, {"c", "int64"}}));
  build(t, 0, n);
  release_table(ts, t);
  t = Open("built");
  build(t, n, n + 1200);  // appended after a reopen
  release_table(ts, t);
  EXPECT_EQ(fs::file_size(TableDir("built") / "data.tbl"), static_cast<uintmax_t>((n + 1200) * 20));
  t = Open("built", nullptr, true);
  check(t, 0, n + 1200);
  release_table(ts, t);

  // In memory, the last row is shown from where it was built after the rows are handed
  // out; rewriting it then must reach the rows handed out next.
  for (int64_t capacity : {int64_t{0}, int64_t{40}}) {
    SCOPED_TRACE(capacity);
    t = InMemory(Header({{"a", "int64"}, {"b", "int32"}, {"c", "int64"}}), capacity);
    build(t, 0, 30);
    fs::path out = dir.path / "rows.bin";
    FILE* f = fopen(out.c_str(), "wb");
    t->WriteDataToStream(ts, f, false);
    fclose(f);
    t->SetIntCell(ts, 29, 1, 1234);
    EXPECT_EQ(t->GetIntCell(ts, 29, 1, false), 1234);
    build(t, 30, 35);
    check(t, 30, 35);
    EXPECT_EQ(t->GetIntCell(ts, 29, 1, false), 1234);
    f = fopen(out.c_str(), "wb");
    t->WriteDataToStream(ts, f, false);
    fclose(f);
    std::string bytes = ReadFileText(out);
    ASSERT_EQ(bytes.size(), 35u * 20u);
    int32_t b29;
    memcpy(&b29, bytes.data() + 29 * 20 + 8, 4);
    EXPECT_EQ(b29, 1234);
    release_table(ts, t);
  }
}

// The block of rows waiting to be appended starts small and grows once it fills (a
// table of a few rows takes a few kilobytes for it, not a quarter of a megabyte): a row
// read or rewritten right where one block fills and the next, larger one takes over
// keeps its cells, on disk and in memory, and the rows reach the data in order.
TEST_F(TableTest, RowsAroundEachGrowthOfTheAppendBlockKeepTheirCells) {
  // 16-byte rows: a first block of 1,024 rows, then blocks of 16,384.
  std::set<int64_t> blockEnds;
  for (int64_t end = 0, block = 1024; end < 40000; block = 16384) {
    end += block;
    for (int64_t r : {end - 2, end - 1, end, end + 1}) blockEnds.insert(r);
  }
  auto cell = [](int64_t r, uint32_t c) { return c == 0 ? r : 7 * r + 1; };
  const int64_t n = 40000;
  for (bool inMemory : {false, true}) {
    SCOPED_TRACE(inMemory ? "in memory" : "on disk");
    auto header = Header({{"a", "int64"}, {"b", "int64"}});
    LocalFileTable* t = inMemory ? InMemory(header, 0) : Create("grows", header);
    int64_t wrong = 0;
    for (int64_t r = 0; r < n; r++) {
      t->SetIntCell(ts, r, 0, cell(r, 0));
      if (blockEnds.count(r) != 0) {
        // The row being built, and the one before it (waiting, or just handed over).
        t->SetIntCell(ts, r, 1, -1);
        wrong += t->GetIntCell(ts, r, 1, false) != -1;
        wrong += t->GetIntCell(ts, r - 1, 1, false) != cell(r - 1, 1);
      }
      t->SetIntCell(ts, r, 1, cell(r, 1));
      if (blockEnds.count(r) != 0) wrong += t->GetIntCell(ts, r, 0, false) != cell(r, 0);
    }
    EXPECT_EQ(wrong, 0);
    std::string bytes;
    if (inMemory) {
      fs::path out = dir.path / "grown.bin";
      FILE* f = fopen(out.c_str(), "wb");
      t->WriteDataToStream(ts, f, false);
      fclose(f);
      bytes = ReadFileText(out);
    }
    release_table(ts, t);
    if (!inMemory) bytes = ReadFileText(TableDir("grows") / "data.tbl");
    ASSERT_EQ(bytes.size(), static_cast<size_t>(n) * 16);
    for (int64_t r = 0; r < n; r++) {
      int64_t a;
      int64_t b;
      memcpy(&a, bytes.data() + r * 16, 8);
      memcpy(&b, bytes.data() + r * 16 + 8, 8);
      if (a != cell(r, 0) || b != cell(r, 1)) {
        ADD_FAILURE() << "row " << r << " holds " << a << ", " << b;
        break;
      }
    }
  }
}

// A custom_itemnum column keeps its texts in the table's own dictionary on disk, which
// a reopened table reads back.
TEST_F(TableTest, CustomItemnumCellsKeepTheirTextsInTheTablesDictionary) {
  LocalFileTable* t = Create("items", Header({{"c", "custom_itemnum"}}, {{"c.field_name", "page"}}));
  const char* texts[] = {"/index.html", "/a b?c='d'", "/index.html", ""};
  for (int64_t row = 0; row < 4; row++) t->SetCellValueAsString(ts, row, 0, texts[row]);
  EXPECT_EQ(t->GetIntCell(ts, 0, 0, false), t->GetIntCell(ts, 2, 0, false));
  EXPECT_NE(t->GetIntCell(ts, 0, 0, false), t->GetIntCell(ts, 1, 0, false));
  t->resolveSqlItemnums = true;
  for (int64_t row = 0; row < 4; row++) EXPECT_STREQ(t->GetCellValueAsString(ts, row, 0, false), texts[row]) << row;
  release_table(ts, t);
  EXPECT_TRUE(fs::exists(TableDir("items") / "itemnums" / "page"));
  t = Open("items");
  t->resolveSqlItemnums = true;
  for (int64_t row = 0; row < 4; row++) EXPECT_STREQ(t->GetCellValueAsString(ts, row, 0, false), texts[row]) << row;
  release_table(ts, t);
}

// A table made in the folder a build makes anew has its header.cfg written under its own
// name, and this process keeps the text written: the openings that follow take it after
// one look at the path, without opening the file, while the path shows the very file
// written. An edit of any kind in between is seen (read from the file): by hand in
// place, by another process replacing the file or dropping and making the table again,
// and the build's own rewrite in place of as many bytes even where times are coarse.
TEST_F(TableTest, ATableMadeInABuildOpensWithTheHeaderItWroteWhileTheFileIsThatOne) {
  SyncBatchScope build(SyncBatchKind::kAllOrNothing, (dir.path / "db" / "main").c_str());
  // The other columns' text is as long: a int32, b int8.
  release_table(ts, Create("swapped", Header({{"a", "int32"}, {"b", "int8"}})));
  const std::string swappedText = ReadFileText(TableDir("swapped") / "header.cfg");
  struct Case {
    const char* what;
    std::function<void(const std::string& name, const fs::path& header)> edit;
  };
  const Case cases[] = {
      {"no edit", nullptr},
      {"rewritten in place by hand",
       [&](const std::string&, const fs::path& header) { WriteText(header, swappedText); }},
      {"replaced by another process",
       [&](const std::string&, const fs::path& header) {
         ASSERT_TRUE(InAnotherProcess(*this, "header replaced", {header.string(), swappedText}));
       }},
      {"dropped and made again by another process",
       [&](const std::string& name, const fs::path&) {
         ASSERT_TRUE(InAnotherProcess(*this, "table made again", {name}));
       }},
      {"rewritten in place by the build, times left out",
       [&](const std::string&, const fs::path& header) {
         struct stat before {};
         ASSERT_EQ(stat(header.c_str(), &before), 0);
         CompareTableInformationWithoutTimes(true);  // until the case's openings are done
         WriteWholeFile(ts, sstring(swappedText.c_str()), sstring(header.c_str()));
         struct stat after {};
         ASSERT_EQ(stat(header.c_str(), &after), 0);
         ASSERT_EQ(after.st_ino, before.st_ino);  // the case at hand: in place
       }},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "made" + std::to_string(number++);
    release_table(ts, Create(name.c_str(), Header({{"a", "int8"}, {"b", "int32"}})));
    const fs::path header = TableDir(name) / "header.cfg";
    if (c.edit) c.edit(name, header);
    // Watched from here (the folder may be a new one).
    OpeningsWatch openings(TableDir(name), "header.cfg");
    // Opened twice: the second opening is served as the first was.
    for (int round = 0; round < 2; round++) {
      LocalFileTable* t = Open(name.c_str());
      const bool edited = c.edit != nullptr;
      EXPECT_EQ(t->numColumns, 2);
      EXPECT_EQ(t->columns[0].width, edited ? 4 : 1) << round;
      EXPECT_EQ(t->columns[1].width, edited ? 1 : 4) << round;
      t->SetIntCell(ts, t->GetNumRows(), 0, 7);
      release_table(ts, t);
      // Only an edited header is read, at each opening; the one written here is not.
      EXPECT_EQ(openings.Count(), edited ? 1 : 0) << round;
    }
    CompareTableInformationWithoutTimes(false);
    LocalFileTable* t = Open(name.c_str(), nullptr, true);
    EXPECT_EQ(t->GetNumRows(), 2);
    release_table(ts, t);
  }
}

// A report (another process) opens and writes a table that this process made in a build,
// between the making and the next opening here, as a report let in at a pause of the
// build may: the header it finds is the one written, its rows are there for the next
// opening here, which still takes the header kept; and a table made outside such a
// folder (written by a rename) is read from its file as always.
TEST_F(TableTest, AReportOpeningAMadeTableMeanwhileLeavesItsHeaderKeptAndItsRowsSeen) {
  {
    SyncBatchScope build(SyncBatchKind::kAllOrNothing, (dir.path / "db" / "main").c_str());
    release_table(ts, Create("madehere", Header({{"a", "int8"}, {"b", "int32"}})));
    OpeningsWatch openings(TableDir("madehere"), "header.cfg");
    for (int report = 0; report < 3; report++) {
      SCOPED_TRACE(report);
      ASSERT_TRUE(InAnotherProcess(*this, "a report reads and writes madehere", {std::to_string(report)}));
      openings.Count();
      LocalFileTable* t = Open("madehere");
      EXPECT_EQ(t->columns[0].width, 1);
      EXPECT_EQ(t->GetNumRows(), 2 * report + 1);
      EXPECT_EQ(t->GetIntCell(ts, 2 * report, 1, false), 100 + report);
      t->SetIntCell(ts, t->GetNumRows(), 1, 200 + report);
      release_table(ts, t);
      EXPECT_EQ(openings.Count(), 0);
    }
  }
  // Outside a build's folder the header goes by a rename, and is read at each opening.
  release_table(ts, Create("outside", Header({{"a", "int8"}})));
  OpeningsWatch openings(TableDir("outside"), "header.cfg");
  release_table(ts, Open("outside"));
  EXPECT_EQ(openings.Count(), 1);
}

// A new table's folder is nearly always missing, and its files are then made without a
// look at each. One made where its folder is there already (left by a crash, or by another
// process meanwhile) takes what lies there as before: rows of a data.tbl and the
// information of an info.cfg. Inside a build's folder and outside it alike.
TEST_F(TableTest, ATableMadeWhereItsFolderIsThereTakesWhatItHolds) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> prepare;
    int64_t rows;
    bool counterKept;
  };
  const Case cases[] = {
      {"nothing there, not even the tables' folder",
       [&](const fs::path&) { fs::remove_all(TablesDir()); }, 0, false},
      {"nothing there", nullptr, 0, false},
      {"an empty folder", [](const fs::path& folder) { fs::create_directories(folder); }, 0, false},
      {"rows left by another process",
       [&](const fs::path& folder) {
         ASSERT_TRUE(InAnotherProcess(*this, "rows left in a folder", {folder.string()}));
       },
       2, false},
      {"an info.cfg left there",
       [](const fs::path& folder) {
         fs::create_directories(folder);
         WriteText(folder / "info.cfg", "info = {\r\n  autoincrement_counters = {\r\n    id = \"41\"\r\n  }\r\n}\r\n");
       },
       0, true},
  };
  const int permissions = PermissionsPreference(ts, "database_directory_permissions");
  int number = 0;
  for (bool inBuild : {true, false}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.what) + (inBuild ? ", in a build" : ""));
      const std::string name = "over" + std::to_string(number++);
      if (k.prepare) k.prepare(TableDir(name));
      std::optional<SyncBatchScope> build;
      if (inBuild) build.emplace(SyncBatchKind::kAllOrNothing, (dir.path / "db" / "main").c_str());
      LocalFileTable* t = Create(name.c_str(), Header({{"a", "int8"}, {"id", "int32"}}, {{"id.auto_increment", "true"}}));
      EXPECT_EQ(t->GetNumRows(), k.rows);
      if (k.rows > 0) {
        EXPECT_EQ(t->GetIntCell(ts, 1, 1, false), 0);
      }
      EXPECT_EQ(t->columns[1].autoIncrementCounter, k.counterKept ? 41 : 1);
      t->SetIntCell(ts, t->GetNumRows(), 0, 9);
      release_table(ts, t);
      if (build) CommitSyncBatch(ts, (dir.path / "db" / "main").c_str());
      build.reset();
      struct stat folder {};
      ASSERT_EQ(stat(TableDir(name).c_str(), &folder), 0);
      if (k.prepare == nullptr) {
        EXPECT_EQ(static_cast<int>(folder.st_mode & 07777), permissions);
      }
      ForgetParsedTableInformation(ts);
      LocalFileTable* r = Open(name.c_str(), nullptr, true);
      EXPECT_EQ(r->GetNumRows(), k.rows + 1);
      EXPECT_EQ(r->numColumns, 2);
      EXPECT_EQ(r->GetIntCell(ts, k.rows, 0, false), 9);
      release_table(ts, r);
    }
  }
}

// A table dropped while open (here or by another process) does not come back as a folder
// when it is closed, whatever the opening holds then: nothing changed, a row in the
// one-row buffer or in the data pages, strings, a set, only a counter moved.
TEST_F(TableTest, ATableDroppedWhileOpenStaysGoneWhateverItsClosingHolds) {
  struct Case {
    const char* what;
    std::function<void(LocalFileTable* t)> change;
  };
  const Case cases[] = {
      {"nothing changed", [](LocalFileTable* t) { (void)t->GetNumRows(); }},
      {"a row in the one-row buffer", [&](LocalFileTable* t) { t->SetIntCell(ts, 1, 1, 5); }},
      {"a row in the data pages",
       [&](LocalFileTable* t) {
         t->SetIntCell(ts, 1, 1, 5);
         t->FlushRowBuffer(ts);
       }},
      {"a string", [&](LocalFileTable* t) { t->SetStringCell(ts, 1, 2, "text"); }},
      {"a counter moved", [&](LocalFileTable* t) { t->SetIntCell(ts, 1, 0, kTableNullInt); }},
  };
  int number = 0;
  for (bool byAnother : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.what) + (byAnother ? ", dropped by another process" : ""));
      const std::string name = "gone" + std::to_string(number++);
      LocalFileTable* made = Create(name.c_str(), Header({{"id", "int32"}, {"v", "int8"}, {"s", "varchar"}},
                                                         {{"id.auto_increment", "true"}}));
      made->SetIntCell(ts, 0, 0, kTableNullInt);
      made->SetStringCell(ts, 0, 2, "first");
      release_table(ts, made);
      LocalFileTable* t = Open(name.c_str());
      k.change(t);
      if (byAnother)
        ASSERT_TRUE(InAnotherProcess(*this, "table dropped", {name}));
      else
        Table::DropTable(ts, name.c_str(), true);
      release_table(ts, t);
      EXPECT_FALSE(fs::exists(TableDir(name)));
    }
  }
}
