// Opening tables by name, work tables, temporary tables, table names as paths, and the
// auto-increment counter after a crash.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "core/paging_caching_buffer.h"
#include "table_process.h"
#include "table_test_support.h"

TEST_F(TableTest, MainTablesGetLargePagesAndOpensAreIndependent) {
  ConfigNode* header = Header({{"a", "int8"}});
  // These two calls differ in the name alone, so it is the name that selects pages of 1 << 20
  // bytes (1 MiB) over 1 << 16 (64 KiB) and switches random access off.
  LocalFileTable* main = NewLocalFileTable(ts, header, "main_table_update", true, false, nullptr, false, 0);
  LocalFileTable* other = NewLocalFileTable(ts, header, "lookup", true, false, nullptr, false, 0);
  // The caller still owns the header and may delete it while the tables stay in use.
  delete_ConfigNode(ts, header);
  EXPECT_FALSE(main->optimizeForRandomAccess);
  EXPECT_EQ(main->dataBuffer->GetPageSize(), 1 << 20);
  EXPECT_TRUE(other->optimizeForRandomAccess);
  EXPECT_EQ(other->dataBuffer->GetPageSize(), 1 << 16);
  main->SetIntCell(ts, 0, 0, 1);
  // Releasing writes the 1 to the file, where both opens below find it.
  release_table(ts, main);

  LocalFileTable* first = Open("main_table_update");
  LocalFileTable* second = Open("main_table_update");
  first->SetIntCell(ts, 0, 0, 42);
  // Each open has its own buffers, so the 42 set through the first is not visible through the
  // second.
  EXPECT_EQ(second->GetIntCell(ts, 0, 0, false), 1);  // not written back yet
  release_table(ts, first);
  release_table(ts, second);
  release_table(ts, other);
  // Releasing null is allowed; the last test of these relies on it.
  release_table(ts, nullptr);
}

TEST_F(TableTest, WorkTablesStartEmpty) {
  LocalFileTable* t = Create("work", Header({{"x", "int64"}}));
  // Setting row 3 makes the table four rows long, so the zero rows below prove that the old
  // contents were dropped along with the old column.
  t->SetIntCell(ts, 3, 0, 9);
  release_table(ts, t);

  t = create_int8_column_table(ts, "work", "flag", false);
  EXPECT_EQ(t->numRows, 0);
  ASSERT_EQ(t->numColumns, 1);
  EXPECT_STREQ(t->GetColumnName(0), "flag");
  EXPECT_EQ(t->columns[0].width, 1);
  release_table(ts, t);

  t = create_two_int_column_table(ts, "pairs", "key", "row", true);
  EXPECT_EQ(t->rowSize, 16u);
  t->SetIntCell(ts, 0, 0, 1);
  t->SetIntCell(ts, 0, 1, -2);
  release_table(ts, t);
  // Read after the release, when the row is in the file. The file holds the bare rows: two int64
  // cells make 16 bytes, with the first column at byte 0 and the second at byte 8.
  std::string bytes = ReadFileText(TableDir("pairs") / "data.tbl");
  ASSERT_EQ(bytes.size(), 16u);
  int64_t a, b;
  memcpy(&a, bytes.data(), 8);
  memcpy(&b, bytes.data() + 8, 8);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, -2);
  std::string header = ReadFileText(TableDir("pairs") / "header.cfg");
  // The order of the nodes in the header is the order of the columns in a row, so "key" must come
  // first.
  EXPECT_LT(header.find("key = {"), header.find("row = {"));
  EXPECT_NE(header.find("field_name = \"key\""), std::string::npos) << header;

  t = create_two_column_table(ts, "mixed", "k", "int32", "s", "varchar", false);
  // 4 bytes for the int32 and 8 for the varchar, without padding.
  EXPECT_EQ(t->rowSize, 12u);
  EXPECT_EQ(t->columns[1].type, TABLE_COLUMN_VARCHAR);
  release_table(ts, t);
}

TEST_F(TableTest, TemporaryTablesVanishWhenReleased) {
  LocalFileTable* t = Create("scratchwork", Header({{"a", "int8"}, {"s", "varchar"}}));
  t->temporary = true;
  t->SetIntCell(ts, 0, 0, 1);
  t->SetStringCell(ts, 0, 1, "x");
  // Writes info.cfg while the table is still open, which lets the test read it before the release
  // removes the folder.
  t->SetIndexRowsIndexed(ts, "a", 1);
  std::string info = ReadFileText(TableDir("scratchwork") / "info.cfg");
  EXPECT_NE(info.find("temporary_table_owner_pid = " + std::to_string(getpid())), std::string::npos) << info;
  EXPECT_NE(info.find("rows_indexed = 1"), std::string::npos) << info;
  EXPECT_TRUE(fs::is_directory(TableDir("scratchwork")));
  release_table(ts, t);
  EXPECT_FALSE(fs::exists(TableDir("scratchwork")));
  // The files are removed in the background, so DeleteMe can be checked only after that work has
  // finished.
  wait_for_async_io_to_finish(ts);
  EXPECT_TRUE(fs::is_empty(dir.path / "TemporaryFiles" / "DeleteMe"));

  t = Create("owned", Header({{"a", "int8"}}));
  // This table is not marked temporary: an owner pid alone does not make the folder vanish on
  // release.
  t->SetTemporaryTableOwnerPid(ts, 12345);
  release_table(ts, t);
  EXPECT_NE(ReadFileText(TableDir("owned") / "info.cfg").find("temporary_table_owner_pid = 12345"), std::string::npos);
}

TEST_F(TableTest, TableNamesAreFolderNamesInsideTables) {
  for (const char* bad : {"", ".", "..", "a/b", "../main", "back\\slash"}) {
    SCOPED_TRACE(bad);
    const std::string expected = "$lang_messages.ERROR_INVALID_TABLE_NAME";
    EXPECT_EQ(Raised([&] { Table::TableExists(ts, bad); }), expected);
    EXPECT_EQ(Raised([&] { Table::DropTable(ts, bad, false); }), expected);
    EXPECT_EQ(Raised([&] { get_table_directory(ts, bad); }), expected);
    // A valid header is passed so that the name is the one thing Open can object to. The refused
    // call leaves the header to the caller, who deletes it.
    ConfigNode* header = Header({{"a", "int8"}});
    EXPECT_EQ(Raised([&] { Open(bad, header); }), expected);
    delete_ConfigNode(ts, header);
  }
  EXPECT_FALSE(fs::exists(dir.path / "db"));

  // Names are lower-cased wherever they become paths.
  release_table(ts, Create("MyTable", Header({{"a", "int8"}})));
  EXPECT_TRUE(fs::exists(TableDir("mytable") / "data.tbl"));
  EXPECT_TRUE(Table::TableExists(ts, "MYTABLE"));
  EXPECT_STREQ(get_table_directory(ts, "MyTable").text, TableDir("mytable").c_str());
  // The last argument says whether the table must exist: with true a missing table raises, with
  // false it is ignored.
  Table::DropTable(ts, "MyTable", true);
  EXPECT_FALSE(Table::TableExists(ts, "mytable"));
  EXPECT_EQ(Raised([&] { Table::DropTable(ts, "nosuch", true); }), "Trying to drop table nosuch, but it doesn't exist");
  Table::DropTable(ts, "nosuch", false);

  // A table dropped while open does not come back as a folder when it is released.
  LocalFileTable* open = Create("dropped", Header({{"a", "int8"}}, {{"a.auto_increment", "true"}}));
  // A null in an auto-increment column draws a number, so the table has a changed counter to save
  // when it is released. That save must not recreate the dropped folder.
  open->SetIntCell(ts, 0, 0, kTableNullInt);
  Table::DropTable(ts, "dropped", true);
  release_table(ts, open);
  EXPECT_FALSE(fs::exists(TableDir("dropped")));
}

// Appends rows to the table crash and dies without closing it.
TABLE_PROCESS_JOB("rows appended, then a crash") {
  ThreadStruct* ts = t.ts;
  LocalFileTable* c = t.Open("crash");
  // Continues after rows 0 to 2 of the parent test, so the ids drawn are 4 to 8.
  for (int r = 3; r < 8; r++) {
    c->SetIntCell(ts, r, 0, kTableNullInt);
    c->SetIntCell(ts, r, 1, r);
  }
  // The row buffer goes first, so that the rows it holds are included when the pages are written.
  c->FlushRowBuffer(ts);
  c->FlushDataPages(ts);
  // _exit skips destructors and exit handlers, so nothing else is saved on the way out. The status
  // tells the parent whether row 7 drew id 8.
  _exit(c->GetIntCell(ts, 7, 0, false) == 8 ? 0 : 1);
}

TEST_F(TableTest, AutoIncrementCounterSurvivesACrash) {
  LocalFileTable* t = Create("crash", Header({{"id", "int64"}, {"v", "int32"}}, {{"id.auto_increment", "true"}}));
  for (int r = 0; r < 3; r++) {
    t->SetIntCell(ts, r, 0, kTableNullInt);
    t->SetIntCell(ts, r, 1, r);
  }
  release_table(ts, t);

  // A process appends rows and dies without closing the table: its rows reached the
  // file, the counter in info.cfg did not.
  ASSERT_EQ(RunTableProcess(ts, dir.str(), "rows appended, then a crash"), 0);
  // The saved counter is the next id to give out: ids 1 to 3 were used before the release, and the
  // crashed process did not update it.
  EXPECT_NE(ReadFileText(TableDir("crash") / "info.cfg").find("id = 4"), std::string::npos);

  t = Open("crash");
  ASSERT_EQ(t->numRows, 8);
  // Going by the saved 4 would repeat the id of row 3. The open must look at the ids in the rows,
  // where the highest is 8, so this row gets 9 and the release saves 10.
  t->SetIntCell(ts, 8, 0, kTableNullInt);
  EXPECT_EQ(t->GetIntCell(ts, 8, 0, false), 9);
  release_table(ts, t);
  EXPECT_NE(ReadFileText(TableDir("crash") / "info.cfg").find("id = 10"), std::string::npos);
}

TEST_F(TableTest, ATableCanLiveInAFolderOfItsOwn) {
  fs::path folder = dir.path / "elsewhere" / "index_values";
  ConfigNode* header = Header({{"v", "int64"}, {"s", "varchar"}});
  // With a folder given, the files go straight into it and the table name adds no folder below it.
  LocalFileTable* t = NewLocalFileTable(ts, header, "Values", true, false, folder.c_str(), false, 0);
  delete_ConfigNode(ts, header);
  t->SetIntCell(ts, 0, 0, 3);
  t->SetStringCell(ts, 0, 1, "here");
  release_table(ts, t);
  for (const char* file : {"data.tbl", "header.cfg", "strings_s"})
    EXPECT_TRUE(fs::exists(folder / file)) << file;
  EXPECT_FALSE(fs::exists(TablesDir()));
  // No header is passed, so the columns come from the header.cfg in the folder.
  t = NewLocalFileTable(ts, nullptr, "values", true, true, folder.c_str(), false, 0);
  EXPECT_STREQ(t->GetStringCell(ts, 0, 1), "here");
  release_table(ts, t);
}

// Writes two strings to the table lost, flushes its rows and dies without closing it.
TABLE_PROCESS_JOB("strings written, then a crash") {
  ThreadStruct* ts = t.ts;
  LocalFileTable* c = t.Open("lost");
  c->SetStringCell(ts, 1, 0, "second");
  c->SetStringCell(ts, 2, 0, "third");
  c->FlushRowBuffer(ts);
  c->FlushDataPages(ts);
  // Ends the process without a release, so the two strings are lost although the rows that refer
  // to them were flushed.
  _exit(0);
}

TEST_F(TableTest, StringsLostInACrashNeverTurnIntoOtherRowsStrings) {
  LocalFileTable* t = Create("lost", Header({{"s", "varchar"}}));
  t->SetStringCell(ts, 0, 0, "first");
  release_table(ts, t);

  // The rows reach data.tbl, their strings never reach strings_s.
  ASSERT_EQ(RunTableProcess(ts, dir.str(), "strings written, then a crash"), 0);
  // The size left by "first" alone.
  EXPECT_EQ(fs::file_size(TableDir("lost") / "strings_s"), 14u);

  t = Open("lost");
  ASSERT_EQ(t->numRows, 3);
  // Rows 1 and 2 still refer to places beyond the end of strings_s. If "new" were stored at the
  // place "second" had been given, row 1 would read "new"; both rows must read as empty instead.
  t->SetStringCell(ts, 3, 0, "new");
  EXPECT_STREQ(t->GetStringCell(ts, 3, 0), "new");
  EXPECT_STREQ(t->GetStringCell(ts, 0, 0), "first");
  EXPECT_STREQ(t->GetStringCell(ts, 1, 0), "");
  EXPECT_STREQ(t->GetStringCell(ts, 2, 0), "");
  release_table(ts, t);
}

// A work table is kept in memory only while its rows fit the bound, however large the
// row count it is asked for (a profile's row count may be any size: a product that wraps
// must not pass as a small one).
TEST_F(TableTest, AWorkTableOfAnyRowCountIsKeptInMemoryOnlyWithinTheBound) {
  // A row takes 8 + 8 = 16 bytes, so kWorkTableMemoryBytes rows are far over the bound. INT64_MAX
  // / 8 + 1 is 2^60, and 2^60 * 16 = 2^64 wraps to 0 in 64 bits, which would look like an empty
  // table.
  const struct {
    int64_t rows;
    bool inMemory;
  } cases[] = {{0, true}, {100, true}, {kWorkTableMemoryBytes, false}, {INT64_MAX / 8 + 1, false}, {INT64_MAX, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    LocalFileTable* t = NewInMemoryWorkTable(ts, Header({{"x", "int64"}, {"s", "varchar"}}), sstring("bounded"), false, c.rows);
    // Null is the answer for a table that does not fit.
    EXPECT_EQ(t != nullptr, c.inMemory);
    release_table(ts, t);
  }
}
