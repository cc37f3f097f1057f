// Unique indexes of local tables: lookups (row + 1), catching up after appends, the
// rebuild of an index whose table lost rows, repair of a damaged index, cleared index
// data, sorted tables, and the errors of subprocesses, names and columns.
#include <cstring>

#include "config/cfg_format.h"
#include "core/file_io.h"
#include "table_test_support.h"
#include "tables/local_file_table_index.h"
#include "tables/table_sort.h"

namespace {

// Sets the thread's subprocess number for the life of the object.
struct SubprocessScopeUniqueIndexTest {
  ThreadStruct* ts;
  int64_t saved;
  SubprocessScopeUniqueIndexTest(ThreadStruct* t, int64_t n) : ts(t), saved(t->subprocessNumber) { ts->subprocessNumber = n; }
  ~SubprocessScopeUniqueIndexTest() { ts->subprocessNumber = saved; }
};

}  // namespace

struct UniqueIndexTest : TableTest {
  // Columns v (int32, indexed) and w.
  LocalFileTable* Values(const char* name, const std::vector<int64_t>& values) {
    LocalFileTable* t = Create(name, Header({{"v", "int32"}, {"w", "int64"}}));
    Append(t, values);
    return t;
  }
  void Append(LocalFileTable* t, const std::vector<int64_t>& values) {
    int64_t row = t->GetNumRows();
    for (int64_t v : values) {
      t->SetIntCell(ts, row, 0, v);
      t->SetIntCell(ts, row, 1, row);
      row++;
    }
  }
  // Lookup of each value through a fresh index object.
  std::vector<int64_t> Lookups(LocalFileTable* t, const std::vector<int64_t>& values) {
    LocalFileTableUniqueIndex* index = t->GetUniqueIndex(ts, "v", false);
    EXPECT_NE(index, nullptr);
    std::vector<int64_t> found;
    if (index == nullptr) return found;
    for (int64_t v : values) found.push_back(index->Lookup(ts, v));
    delete index;
    return found;
  }
  int64_t RowsIndexed(LocalFileTable* t, const char* indexName) {
    ConfigNode* entry = t->infoNode->GetSubnode(ts, (std::string("indices.") + indexName).c_str(), false, false);
    ConfigNode* rows = entry == nullptr ? nullptr : entry->GetSubnode(ts, "rows_indexed", false, false);
    return rows == nullptr ? -1 : static_cast<int64_t>(rows->GetUInt64Value(ts));
  }
};

TEST_F(UniqueIndexTest, LookupGivesRowPlusOne) {
  // Row 4 repeats the value of row 1 (the last row wins); NULL and negative values get
  // no entry.
  LocalFileTable* t = Values("t", {7, 3, 0, kTableNullInt, 3, -4, 12});
  EXPECT_EQ(t->GetUniqueIndex(ts, "v", false), nullptr);  // no index yet
  t->AddUniqueIndex(ts, "by_v", "v");
  EXPECT_TRUE(t->UniqueIndexExists(ts, "v"));
  EXPECT_FALSE(t->UniqueIndexExists(ts, "w"));
  EXPECT_EQ(RowsIndexed(t, "by_v"), 7);
  EXPECT_EQ(Lookups(t, {7, 3, 0, 12, 5, 13, 100, -4, -1, kTableNullInt}),
            (std::vector<int64_t>{1, 5, 3, 7, 0, 0, 0, 0, 0, 0}));

  // The value table: one 8-byte entry per value up to the largest, in the index folder.
  fs::path folder = TableDir("t") / "indices" / "by_v";
  EXPECT_EQ(fs::file_size(folder / "data.tbl"), 13u * 8);
  std::string header = ReadFileText(folder / "header.cfg");
  EXPECT_NE(header.find("row_number"), std::string::npos) << header;
  EXPECT_TRUE(fs::exists(folder / "index.lock"));
  release_table(ts, t);
  std::string info = ReadFileText(TableDir("t") / "info.cfg");
  EXPECT_NE(info.find("type = \"unique\""), std::string::npos) << info;
  EXPECT_NE(info.find("field = \"v\""), std::string::npos) << info;
}

TEST_F(UniqueIndexTest, CreatedOnDemandAndCaughtUpAfterAppends) {
  LocalFileTable* t = Values("t", {4, 2});
  // Created on demand, the index is named after the column.
  LocalFileTableUniqueIndex* index = t->GetUniqueIndex(ts, "v", true);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->indexName, "v");
  EXPECT_EQ(index->Lookup(ts, 2), 2);
  delete index;

  Append(t, {9, 2, 1});
  {
    // A split-query subprocess never catches up.
    SubprocessScopeUniqueIndexTest subprocess(ts, 3);
    EXPECT_EQ(Raised([&] { t->GetUniqueIndex(ts, "v", false); }),
              "Internal: subprocess 3 can't use unique index for v on " + TableDir("t").string() +
                  ", because it's out of date; the main process should have created this by now");
  }
  EXPECT_EQ(RowsIndexed(t, "v"), 2);
  EXPECT_EQ(Lookups(t, {4, 2, 9, 1, 3}), (std::vector<int64_t>{1, 4, 3, 5, 0}));
  EXPECT_EQ(RowsIndexed(t, "v"), 5);
  {
    SubprocessScopeUniqueIndexTest subprocess(ts, 3);
    EXPECT_EQ(Lookups(t, {9}), (std::vector<int64_t>{3}));  // up to date: opens read-only
  }
  release_table(ts, t);

  // The count is kept in info.cfg: a new table object catches up only the new rows.
  t = Open("t");
  Append(t, {6});
  EXPECT_EQ(Lookups(t, {6, 4}), (std::vector<int64_t>{6, 1}));
  EXPECT_EQ(RowsIndexed(t, "v"), 6);
  release_table(ts, t);
}

TEST_F(UniqueIndexTest, ATableThatLostRowsGetsItsIndexRebuilt) {
  LocalFileTable* t = Values("t", {10, 11, 12, 13, 14, 15});
  t->AddUniqueIndex(ts, "by_v", "v");
  // The rows go without the index being cleared; new rows hold old and new values.
  t->Clear(ts);
  Append(t, {13, 20, 10});
  EXPECT_EQ(Lookups(t, {10, 11, 12, 13, 14, 15, 20}), (std::vector<int64_t>{3, 0, 0, 1, 0, 0, 2}));
  EXPECT_EQ(RowsIndexed(t, "by_v"), 3);
  EXPECT_EQ(fs::file_size(TableDir("t") / "indices" / "by_v" / "data.tbl"), 21u * 8);

  // A data file cut short by hand: the same.
  release_table(ts, t);
  fs::resize_file(TableDir("t") / "data.tbl", 12);
  t = Open("t");
  ASSERT_EQ(t->GetNumRows(), 1);
  EXPECT_EQ(Lookups(t, {13, 20, 10}), (std::vector<int64_t>{1, 0, 0}));
  release_table(ts, t);
}

TEST_F(UniqueIndexTest, DamagedOrClearedIndexesAreBuiltAgain) {
  LocalFileTable* t = Values("t", {5, 1, 3});
  t->AddUniqueIndex(ts, "by_v", "v");
  fs::path folder = TableDir("t") / "indices" / "by_v";

  // A value table whose header lost its column.
  WriteWholeFile(ts, sstring("header = {\r\n}\r\n"), sstring((folder / "header.cfg").c_str()));
  {
    SubprocessScopeUniqueIndexTest subprocess(ts, 2);
    EXPECT_EQ(Raised([&] { t->GetUniqueIndex(ts, "v", false); }),
              "Internal: Index by_v exists, but is invalid; the main process should have detected and repaired this.");
  }
  EXPECT_EQ(Lookups(t, {5, 1, 3}), (std::vector<int64_t>{1, 2, 3}));

  // A value table without its header at all.
  fs::remove(folder / "header.cfg");
  EXPECT_EQ(Lookups(t, {5, 1, 3}), (std::vector<int64_t>{1, 2, 3}));

  // Cleared index data: the entry stays, the folder goes, the next use rebuilds it.
  t->ClearAllIndexData(ts);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(RowsIndexed(t, "by_v"), 0);
  EXPECT_FALSE(t->UniqueIndexExists(ts, "v"));
  EXPECT_EQ(Lookups(t, {5, 1, 3}), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(t->UniqueIndexExists(ts, "v"));

  // Sorting moves the rows: the index is cleared with them and follows them.
  SortColumn byValue;
  byValue.column = 0;
  t->Sort(ts, {byValue});
  EXPECT_EQ(RowsIndexed(t, "by_v"), 0);
  EXPECT_EQ(Lookups(t, {1, 3, 5}), (std::vector<int64_t>{1, 2, 3}));
  release_table(ts, t);
}

TEST_F(UniqueIndexTest, EmptyTablesNamesAndColumns) {
  LocalFileTable* t = Values("t", {});
  t->AddUniqueIndex(ts, "by_v", "v");
  EXPECT_EQ(Lookups(t, {0, 1}), (std::vector<int64_t>{0, 0}));
  {
    SubprocessScopeUniqueIndexTest subprocess(ts, 1);
    EXPECT_NE(Raised([&] { t->GetUniqueIndex(ts, "v", false); }).find("because it's out of date"),
              std::string::npos);
  }
  // Two unique entries on one column: the later one is used.
  Append(t, {2});
  t->AddUniqueIndex(ts, "second", "v");
  LocalFileTableUniqueIndex* index = t->GetUniqueIndex(ts, "v", false);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->indexName, "second");
  EXPECT_EQ(index->Lookup(ts, 2), 1);
  delete index;

  // Index names become folder names; columns must exist.
  for (const char* name : {"..", "a/b", ""})
    EXPECT_EQ(RaisedMessage(ts, [&] { t->AddUniqueIndex(ts, name, "v"); }),
              "$lang_messages.ERROR_INVALID_INDEX_NAME")
        << name;
  EXPECT_EQ(RaisedMessage(ts, [&] { t->AddUniqueIndex(ts, "by_x", "x"); }),
            "$lang_messages.ERROR_TABLE_COLUMN_NOT_FOUND");
  EXPECT_EQ(RaisedMessage(ts, [&] { t->GetUniqueIndex(ts, "x", true); }),
            "$lang_messages.ERROR_TABLE_COLUMN_NOT_FOUND");
  EXPECT_FALSE(fs::exists(TableDir("t") / "indices" / "by_x"));
  LocalFileTable* memory = InMemory(Header({{"v", "int"}}), 1);
  EXPECT_FALSE(memory->UniqueIndexExists(ts, "v"));
  EXPECT_EQ(Raised([&] { memory->GetUniqueIndex(ts, "v", true); }),
            "Internal: table memtable lives in memory only and can have no index");
  release_table(ts, memory);
  release_table(ts, t);
  EXPECT_EQ(ReadFileText(TableDir("t") / "info.cfg").find("by_x"), std::string::npos);
}

// A unique index's catch-up, and its repair, record only its own entry's count, and
// leave every other entry as the file has it. They used to write back the whole
// information the reader read at opening, which brought an index dropped since back
// into the record (its folder gone) and erased one created since (its folder left
// unrecorded).
TEST_F(UniqueIndexTest, ACatchUpOrRepairRecordsOnlyItsOwnIndexAndLeavesTheOthersAsTheFileHasThem) {
  enum Writer { kNone, kDrop, kCreate };
  struct Case {
    const char* what;
    bool repair;  // else a catch-up of appended rows
    Writer writer;
  };
  const std::vector<Case> cases = {
      {"catch-up, another index dropped", false, kDrop},
      {"catch-up, another index created", false, kCreate},
      {"catch-up, no other writer", false, kNone},
      {"repair, another index dropped", true, kDrop},
      {"repair, another index created", true, kCreate},
      {"repair, no other writer", true, kNone},
  };
  const fs::path indices = TableDir("t") / "indices";
  auto infoText = [&] { return ReadFileText(TableDir("t") / "info.cfg"); };
  auto field = [&](LocalFileTable* t, const char* indexName) {
    ConfigNode* node = t->infoNode->GetSubnode(ts, (std::string("indices.") + indexName + ".field").c_str(), false,
                                               false);
    return node == nullptr ? std::string("(none)") : std::string(node->GetStringValue(ts));
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LocalFileTable* t = Values("t", {5, 1, 3});
    t->AddUniqueIndex(ts, "by_v", "v");
    t->AddNonUniqueIndex(ts, "by_w", "w");
    if (k.repair)
      WriteWholeFile(ts, sstring("header = {\r\n}\r\n"), sstring((indices / "by_v" / "header.cfg").c_str()));
    else
      Append(t, {7, 2});  // by_v is behind now
    int64_t rows = t->GetNumRows();
    release_table(ts, t);

    LocalFileTable* reader = Open("t");
    if (k.writer != kNone) {
      LocalFileTable* other = Open("t");
      if (k.writer == kDrop)
        EXPECT_TRUE(other->RemoveIndex(ts, "by_w"));
      else
        other->AddNonUniqueIndex(ts, "by_x", "w");
      release_table(ts, other);
    }
    EXPECT_EQ(Lookups(reader, {5, 1, 3}), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(RowsIndexed(reader, "by_v"), rows);
    // Byte for byte what writing the reader's whole information gives when nothing else
    // changed the file.
    if (k.writer == kNone) {
      EXPECT_EQ(infoText(), std::string(reader->infoNode->ToConfigString(ts, sstring(), false, true, nullptr,
                                                                          CFG_WRITE_AS_READ).text) + "\r\n");
    }
    release_table(ts, reader);

    LocalFileTable* after = Open("t");
    EXPECT_EQ(RowsIndexed(after, "by_v"), rows) << infoText();
    if (k.writer == kDrop) {
      EXPECT_EQ(field(after, "by_w"), "(none)") << "the dropped index is recorded again\n" << infoText();
      EXPECT_FALSE(fs::exists(indices / "by_w"));
    } else {
      EXPECT_EQ(field(after, "by_w"), "w") << infoText();
    }
    if (k.writer == kCreate) {
      EXPECT_EQ(field(after, "by_x"), "w") << "the index created since lost its entry\n" << infoText();
      EXPECT_EQ(RowsIndexed(after, "by_x"), rows) << infoText();
    }
    release_table(ts, after);
    Table::DropTable(ts, sstring("t"), true);
  }
}
