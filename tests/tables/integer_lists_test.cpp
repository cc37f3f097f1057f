// The integer-list store: its two files and their layouts, list records and space,
// iteration, counting, the text form, the dump, read-only and memory-only stores, and
// reopening after a writer died without closing.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "integer_lists_test_support.h"
#include "table_process.h"

namespace {

void WriteBytesTo(const fs::path& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

std::string Printed(const void* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

std::string Int64s(std::initializer_list<int64_t> values) {
  std::string s;
  for (int64_t v : values) s.append(reinterpret_cast<const char*>(&v), 8);
  return s;
}

}  // namespace

TEST_F(IntegerListsTest, ANewStoreHasAnEmptyPoolAndAHeaderOfEightyBytes) {
  IntegerLists* lists = OpenStore("fresh");
  EXPECT_EQ(lists->GetNextListNum(ts), 0);
  EXPECT_EQ(lists->GetNextListNum(ts), 1);
  delete lists;

  std::string header = ReadFileText(StoreDir("fresh") / "header.dat");
  ASSERT_EQ(header.size(), 80u);
  EXPECT_EQ(header, Int64s({80, 0, 0, 0, 0, 0, 0, 0, 1000, 2}));
  EXPECT_EQ(fs::file_size(StoreDir("fresh") / "lists.dat"), 0u);

  lists = OpenStore("fresh");
  EXPECT_EQ(lists->GetNextListNum(ts), 2);
  EXPECT_EQ(lists->poolSize, 1000);
  delete lists;
}

TEST_F(IntegerListsTest, RecordsAndEntriesHaveTheDocumentedLayout) {
  IntegerLists* lists = OpenStore("layout");
  for (int64_t v : {4, 5, 6, 9}) lists->AddItemToList(ts, 1, v);
  lists->AddItemToList(ts, 0, 7);
  delete lists;

  fs::path d = StoreDir("layout");
  std::string header = ReadFileText(d / "header.dat");
  ASSERT_EQ(header.size(), 80u + 2 * 64);
  EXPECT_EQ(Word(header, 0), 80);
  EXPECT_EQ(Word(header, 8), 0);  // closed cleanly
  EXPECT_EQ(Word(header, 24), 2);
  EXPECT_EQ(Word(header, 64), 1000);
  int64_t poolPos = Word(header, 56);
  // List 1 first got 10 entries of space, list 0 after it.
  std::string record1 = header.substr(80 + 64, 64);
  EXPECT_EQ(record1, Int64s({3, 0, 10}) + std::string(40, '\0'));
  std::string record0 = header.substr(80, 64);
  EXPECT_EQ(record0, Int64s({1, 80, 10}) + std::string(40, '\0'));
  EXPECT_EQ(poolPos, 160);
  std::string pool = ReadFileText(d / "lists.dat");
  ASSERT_EQ(pool.size(), 160u);
  EXPECT_EQ(pool.substr(0, 24), Int64s({-4, 6, 9}));
  EXPECT_EQ(pool.substr(24, 56), std::string(56, '\0'));  // grown space is zeroed
  EXPECT_EQ(pool.substr(80, 8), Int64s({7}));

  lists = OpenStore("layout", true);
  EXPECT_EQ(Values(lists, 1), (std::vector<int64_t>{4, 5, 6, 9}));
  EXPECT_EQ(Values(lists, 0), (std::vector<int64_t>{7}));
  delete lists;
}

TEST_F(IntegerListsTest, AStoreOfTheOlderHeaderFormIsWrittenBackInThatForm) {
  fs::path d = StoreDir("older");
  fs::create_directories(d);
  // numLists 1 at 24, poolPos 80 at 48, poolSize 1000 at 56, next 5 at 64; bytes 72-79
  // hold something of their own; list 0 has entries 3 and 4.
  std::string header = Int64s({72, 0, 0, 1, 0, 0, 80, 1000, 5}) + "XXXXXXXX" + Int64s({2, 0, 10}) + std::string(40, '\0');
  WriteBytesTo(d / "header.dat", header);
  WriteBytesTo(d / "lists.dat", Int64s({3, 4, 0, 0, 0, 0, 0, 0, 0, 0}));

  IntegerLists* lists = OpenStore("older");
  EXPECT_TRUE(lists->olderHeaderForm);
  EXPECT_EQ(Values(lists, 0), (std::vector<int64_t>{3, 4}));
  lists->AddItemToList(ts, 1, 11);
  EXPECT_EQ(lists->GetNextListNum(ts), 5);
  delete lists;

  std::string after = ReadFileText(d / "header.dat");
  EXPECT_EQ(Word(after, 0), 72);
  EXPECT_EQ(Word(after, 24), 2);
  EXPECT_EQ(Word(after, 48), 160);
  EXPECT_EQ(Word(after, 56), 1000);
  EXPECT_EQ(Word(after, 64), 6);
  EXPECT_EQ(after.substr(72, 8), "XXXXXXXX");

  lists = OpenStore("older", true);
  EXPECT_EQ(lists->numLists, 2);
  EXPECT_EQ(lists->poolPos, 160);
  EXPECT_EQ(lists->poolSize, 1000);
  EXPECT_EQ(lists->nextListNum, 6);
  EXPECT_EQ(Values(lists, 1), (std::vector<int64_t>{11}));
  delete lists;
}

// The counts a reader takes from the header alone: only from a store its last writer
// closed, in either header form.
TEST_F(IntegerListsTest, ClosedStoreCountsComeFromTheHeaderAlone) {
  IntegerLists* lists = OpenStore("written");
  for (int64_t v : {4, 5, 6, 9}) lists->AddItemToList(ts, 0, v);
  lists->AddItemToList(ts, 2, 1);
  const int64_t written = lists->GetListInfoInBufferForReading(ts, 0)->length;
  delete lists;
  ASSERT_GT(written, 0);
  std::string record0 = Int64s({2, 0, 10}) + std::string(40, '\0');
  struct Case {
    const char* name;
    std::string header;  // empty: the store as written above
    bool known;
    int64_t lists;
    int64_t firstEntries;
  } cases[] = {
      {"written", "", true, 3, written},
      {"empty", Int64s({80, 0, 0, 0, 0, 0, 0, 0, 0, 0}), true, 0, 0},
      {"older", Int64s({72, 0, 0, 1, 0, 0, 80, 1000, 5}) + "XXXXXXXX" + record0, true, 1, 2},
      {"left_open", Int64s({80, 1, 0, 1, 0, 0, 0, 80, 1000, 5}) + record0, false, 0, 0},
      {"odd_size", Int64s({64, 0, 0, 1, 0, 0, 0, 0}) + record0, false, 0, 0},
      {"cut_short", Int64s({80, 0, 0, 1, 0, 0, 0, 80, 1000, 5}), false, 1, 0},
      {"missing", "-", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path d = StoreDir(c.name);
    if (!c.header.empty() && c.header != "-") {
      fs::create_directories(d);
      WriteBytesTo(d / "header.dat", c.header);
    }
    int64_t count = -1;
    int64_t entries = -1;
    EXPECT_EQ(IntegerLists::ReadClosedStoreCounts(d.string().c_str(), &count, &entries), c.known);
    if (c.known) {
      EXPECT_EQ(count, c.lists);
      EXPECT_EQ(entries, c.firstEntries);
    }
  }
}

TEST_F(IntegerListsTest, AHeaderOfAnotherSizeIsRefused) {
  fs::path d = StoreDir("odd");
  fs::create_directories(d);
  WriteBytesTo(d / "header.dat", Int64s({64, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  WriteBytesTo(d / "lists.dat", "");
  EXPECT_EQ(Raised([&] { delete OpenStore("odd"); }),
            "The header of " + d.string() +
                " is not the expected size (expected 80; found 64); this may be an older (beta) database version, or "
                "this file may be corrupt.  Rebuilding the database should fix this.");
  EXPECT_EQ(Raised([&] { delete OpenStore("missing", true); }),
            "Internal error: mapping '" + StoreDir("missing").string() + "' read-only, but its lists.dat (" +
                (StoreDir("missing") / "lists.dat").string() + ") does not exist");
}

// A header read from disk whose counts no store can have (negative, or more lists than
// header.dat could hold records of: a corrupt or hostile file) is refused with a clear
// error, for a reader and a writer, and the store's files stay as they were.
TEST_F(IntegerListsTest, AHeaderWithImpossibleCountsIsRefusedAndLeftAsItWas) {
  const std::string record0 = Int64s({2, 0, 10}) + std::string(40, '\0');
  const std::string pool = Int64s({3, 4, 0, 0, 0, 0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    std::string header;
    const char* counts;  // as the error names them
  } cases[] = {
      {"negative_lists", Int64s({80, 0, 0, -1, 0, 0, 0, 80, 1000, 1}) + record0, "numLists=-1, poolPos=80"},
      {"negative_pool", Int64s({80, 0, 0, 1, 0, 0, 0, -8, 1000, 1}) + record0, "numLists=1, poolPos=-8"},
      {"negative_next", Int64s({80, 0, 0, 1, 0, 0, 0, 80, 1000, -5}) + record0, "next list number=-5"},
      {"lowest_lists", Int64s({80, 0, 0, INT64_MIN, 0, 0, 0, 80, 1000, 1}) + record0, "numLists=-9223372036854775808"},
      {"older_negative", Int64s({72, 0, 0, -3, 0, 0, 80, 1000, 1}) + record0, "numLists=-3"},
      {"too_many_lists", Int64s({80, 0, 0, int64_t{1} << 60, 0, 0, 0, 80, 1000, 1}) + record0,
       "no store can have (numLists=1152921504606846976, next list number=1)"},
      {"most_lists", Int64s({80, 0, 0, INT64_MAX, 0, 0, 0, 80, 1000, 1}) + record0, "numLists=9223372036854775807"},
      {"too_many_next", Int64s({80, 0, 0, 1, 0, 0, 0, 80, 1000, INT64_MAX / 64}) + record0,
       "next list number=144115188075855871"},
  };
  for (const Case& c : cases) {
    for (bool readOnly : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (readOnly ? " read-only" : " writable"));
      fs::path d = StoreDir(c.name);
      fs::create_directories(d);
      WriteBytesTo(d / "header.dat", c.header);
      WriteBytesTo(d / "lists.dat", pool);
      const std::string raised = Raised([&] { delete OpenStore(c.name, readOnly); });
      EXPECT_EQ(raised.rfind("The header of " + d.string() + " holds ", 0), 0u) << raised;
      EXPECT_NE(raised.find(c.counts), std::string::npos) << raised;
      EXPECT_NE(raised.find("Rebuilding the database should fix this."), std::string::npos) << raised;
      EXPECT_EQ(ReadFileText(d / "header.dat"), c.header);
      EXPECT_EQ(ReadFileText(d / "lists.dat"), pool);
    }
  }
}

TEST_F(IntegerListsTest, IterationExpandsRangesAndEndsWithTheEndMarker) {
  IntegerLists* lists = OpenStore("iterate");
  SetEntries(lists, 0, {1, -3, 5});
  ListIterator it;
  std::vector<int64_t> got;
  for (int64_t v = lists->StartListIteration(ts, 0, &it); v != kListIterationEnd; v = lists->GetNextListItem(ts, &it))
    got.push_back(v);
  EXPECT_EQ(got, (std::vector<int64_t>{1, 3, 4, 5}));
  EXPECT_EQ(lists->GetNextListItem(ts, &it), 9223372036854775806);
  EXPECT_EQ(lists->GetListItemCount(ts, 0), 4);
  EXPECT_EQ(lists->GetListMaxItem(ts, 0), 5);

  // A long list read across the iterator's read-ahead, ranges spanning its blocks.
  std::vector<int64_t> entries;
  std::vector<int64_t> expected;
  for (int64_t k = 0; k < 100; k++) {
    entries.push_back(-(10 * k + 1));
    entries.push_back(10 * k + 3);
    for (int64_t v = 10 * k + 1; v <= 10 * k + 3; v++) expected.push_back(v);
  }
  SetEntries(lists, 2, entries);
  EXPECT_EQ(Values(lists, 2), expected);
  EXPECT_EQ(lists->GetListItemCount(ts, 2), 300);

  SetEntries(lists, 1, {2, -7});
  EXPECT_EQ(lists->StartListIteration(ts, 1, &it), 2);
  EXPECT_EQ(Raised([&] { lists->GetNextListItem(ts, &it); }),
            "Internal: listnum=1 in IntegerLists " + StoreDir("iterate").string() +
                " ends with -7, which is the start of a range");

  // Beyond the lists: the end at once, and nothing created by iterating.
  EXPECT_EQ(lists->StartListIteration(ts, 10, &it), kListIterationEnd);
  EXPECT_EQ(lists->GetNextListItem(ts, &it), kListIterationEnd);
  EXPECT_EQ(lists->numLists, 3);
  // Counting and the largest value create them on a writable store.
  EXPECT_EQ(lists->GetListItemCount(ts, 10), 0);
  EXPECT_EQ(lists->numLists, 11);
  EXPECT_EQ(lists->GetListMaxItem(ts, 12), 0);
  EXPECT_EQ(lists->numLists, 13);
  delete lists;

  lists = OpenStore("iterate", true);
  EXPECT_EQ(lists->GetListItemCount(ts, 40), 0);
  EXPECT_EQ(lists->numLists, 13);
  EXPECT_EQ(Raised([&] { lists->GetListMaxItem(ts, 40); }),
            "Internal: GetListInfoInBufferForReading() called on read-only IntegerLists, with listnum=40; but numLists=13");
  delete lists;
}

TEST_F(IntegerListsTest, TheTextFormIsParsedAsWrittenAndWrittenRaw) {
  IntegerLists* lists = OpenStore("text");
  struct Case {
    const char* text;
    std::vector<int64_t> entries;
  };
  for (const Case& c : {Case{"{}", {}}, Case{"{7}", {7}}, Case{"{7;}", {7}}, Case{"{-}", {0}},
                        Case{"{5;1;5}", {5, 1, 5}}, Case{"{3;-5;9}", {3, -5, 9}}}) {
    lists->ParseListText(ts, 0, c.text);
    EXPECT_EQ(Entries(lists, 0), c.entries) << c.text;
  }
  EXPECT_EQ(Text(lists, 0), "3;-5;9");

  std::string prefix = "Internal: invalid format for Itemnums in Meta ESQ string; ";
  EXPECT_EQ(Raised([&] { lists->ParseListText(ts, 0, "{;}"); }),
            prefix + "no further integers found, but no '}' found");
  EXPECT_EQ(Raised([&] { lists->ParseListText(ts, 0, "{1,2}"); }),
            prefix + "expected ';' or '}' after integer; found ','");
  EXPECT_EQ(Raised([&] { lists->ParseListText(ts, 0, "x{1}"); }), prefix + "expected '{', found 'x'");
  EXPECT_EQ(Raised([&] { lists->ParseListText(ts, 0, "{99999999999999999999}"); }),
            prefix + "the integer '99999999999999999999' is out of range");
  // A bad text leaves the list as it was.
  EXPECT_EQ(Entries(lists, 0), (std::vector<int64_t>{3, -5, 9}));

  // Text from outside must form a list.
  for (const char* bad : {"{5;1}", "{-5}", "{-5;3}", "{1;-1;4}", "{9223372036854775806}", "{-1;9223372036854775807}"})
    EXPECT_NE(Raised([&] { lists->ParseListText(ts, 0, bad, true); }).find(prefix), std::string::npos) << bad;
  lists->ParseListText(ts, 0, "{0;2;-4;6;9}", true);
  EXPECT_EQ(Values(lists, 0), (std::vector<int64_t>{0, 2, 4, 5, 6, 9}));

  // Twelve entries into a new list: space of 10, then 30.
  lists->ParseListText(ts, 3, "{1;2;3;4;5;6;7;8;9;10;11;12}");
  EXPECT_EQ(lists->GetListInfoInBufferForReading(ts, 3)->max, 30);
  EXPECT_EQ(lists->GetListInfoInBufferForReading(ts, 3)->length, 12);
  delete lists;
}

TEST_F(IntegerListsTest, DumpListsEveryListWithItsContentAndRawEntries) {
  IntegerLists* lists = MemoryStore(false);
  std::ostringstream empty;
  lists->Dump(ts, &empty);
  EXPECT_EQ(empty.str(), "Dump of [" + Printed(lists) + "] ; numLists=0, poolSize=1000, poolPos=0; granularity=0\n\n");

  SetEntries(lists, 0, {1, -3, 5});
  std::ostringstream out;
  lists->Dump(ts, &out);
  std::vector<std::string> lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "listnum=0, length=3, max=10, offset=0: 1 3-5  [1 -3 5 ]");
  delete lists;
}

TEST_F(IntegerListsTest, ANegativeListNumberRaisesAndChangesNothing) {
  IntegerLists* lists = OpenStore("negative");
  const std::string directory = StoreDir("negative").string();
  auto named = [&](const char* operation, int64_t n) {
    return std::string("Internal: ") + operation + "() called with listnum=" + std::to_string(n) +
           " for IntegerLists " + directory;
  };
  // A fresh store holds no record, which reads as -1: the number -1 must not pass for it.
  EXPECT_EQ(Raised([&] { lists->GetListInfoInBufferForReading(ts, -1); }),
            named("GetListInfoInBufferForReading", -1));
  EXPECT_EQ(Raised([&] { lists->GetLastItemAdded(ts, -1); }), named("GetLocalListInfo", -1));
  lists->AddItemToList(ts, 0, 3);
  lists->AddItemToList(ts, 1, 7);
  const int64_t run[] = {4, 5, 6};
  // Each asked while another list's records are held, so that the check is the one
  // that decides.
  EXPECT_EQ(Raised([&] { lists->AddItemToList(ts, -1, 5); }), named("AddItemToList", -1));
  EXPECT_EQ(Raised([&] { lists->AddItemsToList(ts, -3, run, 3); }), named("AddItemToList", -3));
  EXPECT_EQ(Raised([&] { lists->GetListInfoInBufferForReading(ts, -2); }),
            named("GetListInfoInBufferForReading", -2));
  EXPECT_EQ(Raised([&] { lists->GetListInfoInBufferForWriting(ts, -4); }),
            named("GetListInfoInBufferForWriting", -4));
  EXPECT_EQ(Raised([&] { lists->EnsureListExists(ts, -5); }), named("EnsureListExists", -5));
  lists->AddItemToList(ts, 1, 8);
  EXPECT_EQ(Values(lists, 0), (std::vector<int64_t>{3}));
  EXPECT_EQ(Values(lists, 1), (std::vector<int64_t>{7, 8}));
  delete lists;
  lists = OpenStore("negative");
  EXPECT_EQ(Values(lists, 0), (std::vector<int64_t>{3}));
  EXPECT_EQ(Values(lists, 1), (std::vector<int64_t>{7, 8}));
  delete lists;
}

TEST_F(IntegerListsTest, AReadOnlyStoreChangesNothing) {
  IntegerLists* lists = OpenStore("ro");
  lists->AddItemToList(ts, 0, 3);
  delete lists;
  fs::path header = StoreDir("ro") / "header.dat";
  std::string before = ReadFileText(header);
  struct stat st;
  ASSERT_EQ(stat(header.c_str(), &st), 0);
  ASSERT_EQ(chmod(header.c_str(), 0440), 0);

  lists = OpenStore("ro", true);
  std::string directory = StoreDir("ro").string();
  EXPECT_EQ(Raised([&] { lists->AddItemToList(ts, 0, 4); }),
            "Internal Error: Write attempted to read-only IntegerLists object (" + directory + ")");
  EXPECT_EQ(Raised([&] { lists->GetListInfoInBufferForWriting(ts, 0); }),
            "Internal: GetListInfoInBufferForWriting() called on read-only IntegerLists");
  EXPECT_EQ(Raised([&] { lists->IntegrateCache(ts, 0); }),
            "Internal: IntegerLists::IntegrateCache() called on a read-only IntegerLists");
  EXPECT_EQ(Raised([&] { lists->EnsureListExists(ts, 5); }),
            "Internal: attempted to write to " + header.string() + ", which is read-only");
  // A read-only store still builds bitmaps of what it holds, and frees them unwritten.
  lists->CreateArrayCache(ts, 0);
  EXPECT_NE(lists->GetArrayCache(ts, 0), nullptr);
  lists->FreeArrayCache(ts, 0);
  EXPECT_EQ(lists->GetArrayCache(ts, 0), nullptr);
  EXPECT_EQ(Values(lists, 0), (std::vector<int64_t>{3}));
  delete lists;
  chmod(header.c_str(), 0640);
  EXPECT_EQ(ReadFileText(header), before);
}

TEST_F(IntegerListsTest, StoresNeverShareAWorkFile) {
  IntegerLists* lists = OpenStore("shared");
  SetEntries(lists, 0, {1, 2, 3});
  delete lists;

  // Two readers on one folder (a table joined with itself) keep their working records in
  // memory, each its own; a writer and two stores in memory have work files of their own,
  // made only when memory pressure first moves a page of records out.
  IntegerLists* a = OpenStore("shared", true);
  IntegerLists* b = OpenStore("shared", true);
  IntegerLists* w = OpenStore("writer");
  IntegerLists* m1 = MemoryStore();
  IntegerLists* m2 = MemoryStore();
  for (IntegerLists* s : {a, b}) EXPECT_TRUE(s->localListInfoPath.IsEmpty());
  std::set<std::string> paths;
  for (IntegerLists* s : {w, m1, m2}) {
    EXPECT_FALSE(s->localListInfoPath.IsEmpty());
    EXPECT_FALSE(fs::exists(s->localListInfoPath.text));
    paths.insert(s->localListInfoPath.text);
  }
  EXPECT_EQ(paths.size(), 3u);
  EXPECT_NE(m1->insertionsDirectory, m2->insertionsDirectory);
  for (IntegerLists* s : {m1, m2}) EXPECT_TRUE(s->insertionsDirectory.StartsWith((dir.path / "TemporaryFiles").c_str()));

  a->CreateArrayCache(ts, 0);
  EXPECT_NE(a->GetArrayCache(ts, 0), nullptr);
  EXPECT_EQ(b->GetArrayCache(ts, 0), nullptr);

  // Memory-only stores spill to their own folders and lose nothing.
  m1->insertionCapacity = 4;
  m2->insertionCapacity = 4;
  for (int64_t v = 0; v < 20; v++) {
    m1->AddItemToList(ts, 1, 100 - v);
    m2->AddItemToList(ts, 1, 200 + v);
  }
  EXPECT_TRUE(fs::exists(m1->insertionsDataPath.text));
  EXPECT_EQ(m1->GetListItemCount(ts, 1), 20);
  EXPECT_EQ(m2->GetListItemCount(ts, 1), 20);
  EXPECT_EQ(Entries(m1, 1), (std::vector<int64_t>{-81, 100}));
  EXPECT_EQ(Entries(m2, 1), (std::vector<int64_t>{-200, 219}));
  // Pressure moves the records out, each store's to its own file, and they come back.
  // (Only written records leave: pages of records never written are not in memory.)
  SetEntries(w, 2, {4, 5});
  w->CreateArrayCache(ts, 2);
  EXPECT_EQ(w->GetArrayCache(ts, 0), nullptr);  // list 2's record is written back
  for (IntegerLists* s : {m1, m2}) s->CreateArrayCache(ts, 2);  // list 1's record is written back
  for (IntegerLists* s : {w, m1, m2}) {
    s->localListInfoBuffer->FlushPagesUsedBefore(ts, MemoryManager::Instance().pageUseClock.load() + 1);
    EXPECT_EQ(s->localListInfoBuffer->GetPagesInMemory(), 0);
    EXPECT_TRUE(fs::exists(s->localListInfoPath.text));
  }
  EXPECT_NE(w->GetArrayCache(ts, 2), nullptr);
  EXPECT_EQ(Values(w, 2), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(m1->GetListItemCount(ts, 1), 20);
  EXPECT_EQ(Entries(m2, 1), (std::vector<int64_t>{-200, 219}));
  for (IntegerLists* s : {a, b, w, m1, m2}) delete s;
  for (const std::string& path : paths) EXPECT_FALSE(fs::exists(path)) << path;

  // A reader of more lists than its records' memory allows keeps them in a work file.
  lists = OpenStore("many");
  lists->EnsureListExists(ts, 26214);
  SetEntries(lists, 26214, {7});
  delete lists;
  lists = OpenStore("many", true);
  std::string local = lists->localListInfoPath.text;
  EXPECT_FALSE(local.empty());
  lists->CreateArrayCache(ts, 26214);
  EXPECT_EQ(Values(lists, 26214), (std::vector<int64_t>{7}));
  EXPECT_EQ(lists->GetArrayCache(ts, 0), nullptr);
  lists->localListInfoBuffer->FlushPagesUsedBefore(ts, MemoryManager::Instance().pageUseClock.load() + 1);
  EXPECT_TRUE(fs::exists(local));
  EXPECT_NE(lists->GetArrayCache(ts, 26214), nullptr);
  delete lists;
  EXPECT_FALSE(fs::exists(local));
}

// An owner that has the files to itself opens with loadOnFirstUse: it reads only the pages
// it uses, and what it writes is byte for byte what a store loaded whole writes after the
// same changes (lists on several header and list pages, a list grown past its space, new
// lists past the end).
TEST_F(IntegerListsTest, AStoreLoadingPagesOnFirstUseWritesWhatAStoreLoadedWholeWrites) {
  const int64_t kLists = 12000;
  IntegerLists* lists = OpenStore("base");
  lists->EnsureListExists(ts, kLists - 1);
  for (int64_t n = 0; n < kLists; n += 7) SetEntries(lists, n, {n, n + 3, n + 9});
  delete lists;
  for (const char* copy : {"whole", "lazy"})
    fs::copy(StoreDir("base"), StoreDir(copy), fs::copy_options::recursive);

  IntegerLists* whole = OpenStore("whole");
  IntegerLists* lazy = new IntegerLists(ts, StoreDir("lazy").c_str(), false, false, 0, true);
  // A store of this size is taken whole at the opening unless asked otherwise.
  EXPECT_GT(whole->headerBuffer->pagesInMemory, 2);
  EXPECT_GT(whole->listsBuffer->pagesInMemory, 2);
  EXPECT_LE(lazy->headerBuffer->pagesInMemory, 2);
  EXPECT_LE(lazy->listsBuffer->pagesInMemory, 2);
  const int64_t run[] = {500, 501, 502, 900};
  for (IntegerLists* s : {whole, lazy}) {
    s->AddItemToList(ts, 0, 20);
    s->AddItemToList(ts, 7 * 1000, 70000);
    s->AddItemsToList(ts, 7 * 1700, run, 4);
    for (int64_t v = 0; v < 40; v++) s->AddItemToList(ts, 7 * 1500, 100 + 2 * v);
    s->AddItemToList(ts, kLists + 3, 5);
  }
  EXPECT_LT(lazy->headerBuffer->pagesInMemory, whole->headerBuffer->pagesInMemory);
  delete whole;
  delete lazy;
  for (const char* file : {"header.dat", "lists.dat"}) {
    EXPECT_EQ(ReadFileText(StoreDir("lazy") / file), ReadFileText(StoreDir("whole") / file)) << file;
  }
  lists = OpenStore("lazy", true);
  EXPECT_EQ(Values(lists, 0), (std::vector<int64_t>{0, 3, 9, 20}));
  EXPECT_EQ(Values(lists, 7 * 1700), (std::vector<int64_t>{500, 501, 502, 900, 11900, 11903, 11909}));
  EXPECT_EQ(Values(lists, 7 * 1500).size(), 43u);
  EXPECT_EQ(Values(lists, kLists + 3), (std::vector<int64_t>{5}));
  delete lists;
}

// Grows lists of the store crash, writes pages back but not the header, and dies.
TABLE_PROCESS_JOB("lists grown, then a crash") {
  ThreadStruct* ts = t.ts;
  IntegerLists* c = new IntegerLists(ts, (t.dir.path / "stores" / "crash").c_str(), false, false, 0);
  // Lists grow (and move) several times; the pages reach the files, the header not.
  for (int64_t n = 0; n < 40; n++)
    for (int64_t v = 0; v < 60; v++) c->AddItemToList(ts, n, 3 * v + (n % 3));
  c->GetListInfoInBufferForReading(ts, 0);  // writes the held record back
  c->listsBuffer->FlushOldestHalfPages(ts);
  c->headerBuffer->FlushOldestHalfPages(ts);
  _exit(c->numLists == 40 ? 0 : 1);
}

// A writer that dies without closing leaves a stale header: the next opening takes the
// list count and the pool's end from the files, so new space never lands on live lists.
TEST_F(IntegerListsTest, AStoreOfAWriterThatDiedReopensWithoutOverlappingLists) {
  IntegerLists* lists = OpenStore("crash");
  for (int64_t n = 0; n < 5; n++) lists->AddItemToList(ts, n, 1000 + n);
  delete lists;

  ASSERT_EQ(RunTableProcess(ts, dir.str(), "lists grown, then a crash"), 0);
  std::string stale = ReadFileText(StoreDir("crash") / "header.dat");
  EXPECT_EQ(Word(stale, 8), 1);   // still marked open
  EXPECT_EQ(Word(stale, 24), 5);  // the count of the last close

  lists = OpenStore("crash");
  EXPECT_EQ(lists->numLists, 40);
  EXPECT_GE(lists->poolPos, static_cast<int64_t>(fs::file_size(StoreDir("crash") / "lists.dat")));
  // New lists and growth of old ones take new space.
  for (int64_t n = 40; n < 60; n++)
    for (int64_t v = 0; v < 30; v++) lists->AddItemToList(ts, n, 7 * v);
  for (int64_t v = 500; v < 530; v += 2) lists->AddItemToList(ts, 3, v);
  delete lists;

  lists = OpenStore("crash", true);
  std::vector<std::pair<int64_t, int64_t>> spaces;
  for (int64_t n = 0; n < 60; n++) {
    ListInfo info = *lists->GetListInfoInBufferForReading(ts, n);
    if (info.max > 0) spaces.emplace_back(info.offset, info.offset + 8 * info.max);
    std::vector<int64_t> expected;
    if (n < 40) {
      std::set<int64_t> values;
      if (n < 5) values.insert(1000 + n);
      for (int64_t v = 0; v < 60; v++) values.insert(3 * v + (n % 3));
      if (n == 3)
        for (int64_t v = 500; v < 530; v += 2) values.insert(v);
      expected.assign(values.begin(), values.end());
    } else {
      for (int64_t v = 0; v < 30; v++) expected.push_back(7 * v);
    }
    EXPECT_EQ(Values(lists, n), expected) << "list " << n;
  }
  std::sort(spaces.begin(), spaces.end());
  for (size_t i = 1; i < spaces.size(); i++)
    EXPECT_LE(spaces[i - 1].second, spaces[i].first) << "space " << i << " overlaps the one before it";
  delete lists;
}

// Hands out list numbers of the store numbers and dies without closing it.
TABLE_PROCESS_JOB("list numbers handed out, then a crash") {
  ThreadStruct* ts = t.ts;
  IntegerLists* c = new IntegerLists(ts, (t.dir.path / "stores" / "numbers").c_str(), false, true, 0);
  for (int k = 0; k < 1500; k++) c->GetNextListNum(ts);
  _exit(0);
}

// A list number handed out before a crash is never handed out again.
TEST_F(IntegerListsTest, ListNumbersHandedOutBeforeACrashAreNotHandedOutAgain) {
  ASSERT_EQ(RunTableProcess(ts, dir.str(), "list numbers handed out, then a crash"), 0);
  IntegerLists* lists = OpenStore("numbers", false, true);
  EXPECT_GE(lists->GetNextListNum(ts), 1500);
  delete lists;
}
