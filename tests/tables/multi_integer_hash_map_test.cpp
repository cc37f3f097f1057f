#include "tables/multi_integer_hash_map.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "table_process.h"
#include "tables_test_support.h"

namespace fs = std::filesystem;

// The thread checker's tree: a test below forks (so that a file-size limit binds its
// child alone) from a process whose earlier tests started threads, and the child starts
// a thread of its own. The checker cannot follow threads across a fork of a process
// with threads and would end the child; it is told to let it run (only the child's own
// accesses are then checked, the parent's threads being gone there).
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

TEST(MultiIntegerHashMap, GrowsAtTheSamePointsAndMovesToNumberedFiles) {
  TablesContext c;
  ScratchDir dir;
  std::string path = (dir.path / "groupbymap").string();
  {
    MultiIntegerHashMap map(c.ts, "groupbymap", path.c_str(), 2);
    const uint64_t expected[] = {2, 4, 8, 8, 16};
    for (int64_t i = 0; i < 5; i++) {
      int64_t keys[2] = {i, 100 - i};
      map.SetValue(c.ts, keys, i + 1);
      EXPECT_EQ(map.slotCount, expected[i]) << "after insertion " << i + 1;
    }
    // Four expansions: the records live in the fourth file, and every earlier one is gone.
    EXPECT_EQ(map.GetCurrentPath(), sstring((path + ".expanded4").c_str()));
    EXPECT_FALSE(fs::exists(path));
    for (int k = 1; k <= 3; k++) EXPECT_FALSE(fs::exists(path + ".expanded" + std::to_string(k)));
    for (int64_t i = 0; i < 5; i++) {
      int64_t keys[2] = {i, 100 - i};
      int64_t* value = map.GetValue(c.ts, keys);
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(*value, i + 1);
    }
  }
  // The owner deletes the last file; the map leaves it, with every slot written.
  ASSERT_TRUE(fs::exists(path + ".expanded4"));
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(path + ".expanded4")), 16 * (8 * 2 + 23));
}

// Records pushed out of the one-record buffer are written to their slots and read back;
// the destructor writes the last one. The file holds the documented layout.
TEST(MultiIntegerHashMap, RecordsSurviveEvictionAndUseTheFileLayout) {
  TablesContext c;
  ScratchDir dir;
  std::string path = (dir.path / "xref").string();
  std::string finalPath;
  int64_t recordSize = 0;
  const int64_t kGroups = 20000;
  {
    MultiIntegerHashMap map(c.ts, "xref", path.c_str(), 3);
    recordSize = map.GetRecordSize();
    EXPECT_EQ(recordSize, 8 * 3 + 23);
    for (int64_t i = 0; i < kGroups; i++) {
      int64_t keys[3] = {i % 7, i, -i};
      map.SetValue(c.ts, keys, i * 3 + 1);
    }
    EXPECT_EQ(map.usedCount, static_cast<uint64_t>(kGroups));
    for (int64_t i = 0; i < kGroups; i += 13) {
      int64_t keys[3] = {i % 7, i, -i};
      int64_t* value = map.GetValue(c.ts, keys);
      ASSERT_NE(value, nullptr) << i;
      EXPECT_EQ(*value, i * 3 + 1);
      *value += 0;  // reading does not mark the record changed
    }
    int64_t wrong[3] = {1, 1, 1};
    EXPECT_EQ(map.GetValue(c.ts, wrong), nullptr);
    EXPECT_EQ(map.FindRecord(c.ts, wrong, false), INTEGER_HASH_MAP_NULL_RECORD_POS);
    EXPECT_EQ(map.usedCount, static_cast<uint64_t>(kGroups));
    // The last change sits in the record buffer until the map goes.
    int64_t last[3] = {5, 5, -5};
    map.SetValue(c.ts, last, 777);
    finalPath = map.GetCurrentPath().text;
  }
  std::string bytes = ReadFileText(finalPath);
  ASSERT_EQ(static_cast<int64_t>(bytes.size()) % recordSize, 0);
  int64_t occupied = 0;
  bool sawLast = false;
  for (size_t at = 0; at < bytes.size(); at += recordSize) {
    uint32_t state;
    int64_t value, k[3];
    memcpy(&state, bytes.data() + at, 4);
    memcpy(&value, bytes.data() + at + 8, 8);
    memcpy(k, bytes.data() + at + 16, 24);
    if (state == 0) continue;
    ASSERT_EQ(state, 2u);
    occupied++;
    if (k[1] == 5) {
      sawLast = true;
      EXPECT_EQ(value, 777);
    } else {
      EXPECT_EQ(value, k[1] * 3 + 1);
    }
    EXPECT_EQ(k[0], k[1] % 7);
    EXPECT_EQ(k[2], -k[1]);
  }
  EXPECT_EQ(occupied, kGroups);
  EXPECT_TRUE(sawLast);
}

// A text key compares the texts behind its offsets: equal texts at different offsets
// are one key, and NULL stands for the text "MUINT_MAX". Key order counts.
TEST(MultiIntegerHashMap, TextKeysCompareByText) {
  TablesContext c;
  ScratchDir dir;
  FakeTable table;
  table.texts = {{0, "alpha"}, {10, "beta"}, {20, "alpha"}, {30, "MUINT_MAX"}, {40, ""}};
  MultiIntegerHashMap map(c.ts, "texts", (dir.path / "m").c_str(), 2);
  map.SetTextKey(1, &table, 3);
  int64_t a[2] = {1, 0};
  int64_t b[2] = {1, 10};
  int64_t sameTextAsA[2] = {1, 20};
  int64_t nullKey[2] = {1, -1};
  int64_t nullText[2] = {1, 30};
  int64_t empty[2] = {1, 40};
  int64_t otherPlain[2] = {2, 0};
  map.SetValue(c.ts, a, 1);
  map.SetValue(c.ts, b, 2);
  map.SetValue(c.ts, nullKey, 3);
  map.SetValue(c.ts, empty, 4);
  map.SetValue(c.ts, otherPlain, 5);
  EXPECT_EQ(map.usedCount, 5u);
  EXPECT_EQ(*map.GetValue(c.ts, sameTextAsA), 1);
  EXPECT_EQ(*map.GetValue(c.ts, nullText), 3);
  map.SetValue(c.ts, sameTextAsA, 11);
  EXPECT_EQ(*map.GetValue(c.ts, a), 11);
  EXPECT_EQ(map.usedCount, 5u);

  // Folding case: texts that differ only in ASCII case are one key, with one hash.
  FakeTable words;
  words.texts = {{0, "Index.HTML"}, {10, "index.html"}, {20, "INDEX.html"}, {30, "other"}};
  MultiIntegerHashMap folded(c.ts, "folded", (dir.path / "f").c_str(), 1);
  folded.SetTextKey(0, &words, 0, true);
  int64_t first[1] = {0}, lower[1] = {10}, upper[1] = {20}, other[1] = {30};
  folded.SetValue(c.ts, first, 1);
  folded.SetValue(c.ts, other, 2);
  ASSERT_NE(folded.GetValue(c.ts, lower), nullptr);
  EXPECT_EQ(*folded.GetValue(c.ts, lower), 1);
  EXPECT_EQ(*folded.GetValue(c.ts, upper), 1);
  EXPECT_EQ(folded.usedCount, 2u);

  // Plain keys: (x, y) and (y, x) are different groups.
  MultiIntegerHashMap plain(c.ts, "plain", (dir.path / "p").c_str(), 2);
  int64_t xy[2] = {3, 4}, yx[2] = {4, 3};
  plain.SetValue(c.ts, xy, 1);
  plain.SetValue(c.ts, yx, 2);
  EXPECT_EQ(*plain.GetValue(c.ts, xy), 1);
  EXPECT_EQ(*plain.GetValue(c.ts, yx), 2);
}

TEST(MultiIntegerHashMap, ResizeOfAFixedMapIsRefused) {
  TablesContext c;
  ScratchDir dir;
  MultiIntegerHashMap map(c.ts, "fixed", (dir.path / "f").c_str(), 1);
  map.expandable = false;
  EXPECT_EQ(c.Raised([&] { map.ResizeBuffer(c.ts, 8); }),
            "Internal: MultiIntegerHashMap fixed is not expandable, but ResizeBuffer() was called");
  int64_t k1[1] = {1}, k2[1] = {2};
  map.SetValue(c.ts, k1, 10);
  EXPECT_EQ(c.Raised([&] { map.SetValue(c.ts, k2, 20); }),
            "Internal: MultiIntegerHashMap::FindRecord(): Linear probe wrapped around");
  EXPECT_EQ(*map.GetValue(c.ts, k1), 10);
}

// A map kept in memory grows there without a file of its own (none is ever made at its
// path), and moves to the next numbered file, every record with it, once a doubling
// passes its bound; it only starts that way empty. A map not kept in memory makes its
// file when it first writes a slot.
namespace {

// The folder a map's files go to, made by the map (through madeFolders) only when it
// makes its first file.
fs::path laterFolder;
int madeFolders = 0;
void MakeLaterFolder(ThreadStruct*) {
  madeFolders++;
  fs::create_directory(laterFolder);
}

}  // namespace

TEST(MultiIntegerHashMap, AMapKeptInMemoryMovesToItsFileWhenItOutgrowsTheBound) {
  TablesContext c;
  ScratchDir dir;
  laterFolder = dir.path / "later";
  madeFolders = 0;
  std::string path = (laterFolder / "groupbymap").string();
  MultiIntegerHashMap map(c.ts, "groupbymap", path.c_str(), 2);
  map.makeFolder = MakeLaterFolder;
  const int64_t recordSize = map.GetRecordSize();
  // 256 slots fit: up to 128 records the map stays in memory.
  map.KeepInMemory(c.ts, 256 * recordSize);
  auto keysOf = [](int64_t i, int64_t* keys) {
    keys[0] = i % 5;
    keys[1] = -i;
  };
  auto insert = [&](int64_t from, int64_t to) {
    for (int64_t i = from; i < to; i++) {
      int64_t keys[2];
      keysOf(i, keys);
      map.SetValue(c.ts, keys, i + 1);
    }
  };
  auto expectAll = [&](int64_t count) {
    for (int64_t i = 0; i < count; i++) {
      int64_t keys[2];
      keysOf(i, keys);
      int64_t* value = map.GetValue(c.ts, keys);
      ASSERT_NE(value, nullptr) << i;
      EXPECT_EQ(*value, i + 1) << i;
    }
    int64_t absent[2] = {7, 7};
    EXPECT_EQ(map.GetValue(c.ts, absent), nullptr);
  };
  insert(0, 128);
  EXPECT_TRUE(map.InMemory());
  EXPECT_EQ(map.slotCount, 256u);
  EXPECT_EQ(map.GetCurrentPath(), sstring());
  EXPECT_FALSE(fs::exists(laterFolder));
  EXPECT_EQ(madeFolders, 0);
  expectAll(128);
  EXPECT_EQ(c.Raised([&] { map.KeepInMemory(c.ts, 1 << 20); }),
            "Internal: MultiIntegerHashMap groupbymap already holds records");

  // The 129th record doubles the map past its bound: into the first numbered file.
  insert(128, 300);
  EXPECT_FALSE(map.InMemory());
  EXPECT_EQ(map.usedCount, 300u);
  EXPECT_EQ(map.GetCurrentPath(), sstring((path + ".expanded2").c_str()));
  EXPECT_EQ(madeFolders, 1);
  EXPECT_TRUE(fs::exists(map.GetCurrentPath().text));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".expanded1"));
  expectAll(300);

  std::string onDisk = (dir.path / "ondisk").string();
  {
    MultiIntegerHashMap fileMap(c.ts, "ondisk", onDisk.c_str(), 1);
    EXPECT_FALSE(fs::exists(onDisk));
    for (int64_t i = 0; i < 3; i++) fileMap.SetValue(c.ts, &i, i + 10);
    EXPECT_EQ(fileMap.GetCurrentPath().IsEmpty(), false);
    EXPECT_TRUE(fs::exists(fileMap.GetCurrentPath().text));
    for (int64_t i = 0; i < 3; i++) EXPECT_EQ(*fileMap.GetValue(c.ts, &i), i + 10);
  }
}

// Grows the map at args[0] on a helper thread, then closes it past a file-size limit
// (which binds this process alone); ends with 0 when the closing's failure was reported
// to the map's owner.
TABLE_PROCESS_JOB("a map grown on a helper thread, its closing failing") {
  (void)t;  // the map lives outside the tables' folder
  const std::string path = args.at(0);
  bool reported = false;
  {
    TablesContext c;
    auto* map = new MultiIntegerHashMap(c.ts, "xrefmap", path.c_str(), 2);
    map->KeepInMemory(c.ts, 64 * map->GetRecordSize());
    std::thread helper([&] {
      ThreadStruct ts(c.gs);
      for (int64_t i = 0; i < 100; i++) {
        int64_t keys[2] = {i, -i};
        map->SetValue(&ts, keys, i + 1);
      }
    });
    helper.join();
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1, 1};
    setrlimit(RLIMIT_FSIZE, &limit);
    sstring file = map->GetCurrentPath();
    delete map;
    reported = c.Output().find(std::string("Error while closing paged file ") + file.text + ": ") != std::string::npos;
  }
  _exit(reported ? 0 : 1);
}

// The file a map moves to while a helper thread grows it (a build adds its rows to the
// cross-reference groups on a thread of their own) lives as long as the map, past the
// helper's context: what closing it has to report goes to the map's owner. Here the
// closing fails (a file-size limit stops the write of the slots, as a full disk would)
// after the helper's context has ended; in a child process, which the limit binds.
TEST(MultiIntegerHashMap, AFileMadeOnAHelperThreadReportsItsClosingToTheMapsOwner) {
  TablesContext c;
  ScratchDir dir;
  std::string path = (dir.path / "xrefmap").string();
  EXPECT_EQ(RunTableProcess(c.ts, dir.str(), "a map grown on a helper thread, its closing failing", {path}), 0);
}

// A map given room up front takes its records without doubling, within its memory bound;
// FindOrInsertValue places a key once (value 0 until set) and finds it after.
TEST(MultiIntegerHashMap, AReservedMapTakesItsRecordsWithoutDoubling) {
  TablesContext c;
  ScratchDir dir;
  std::string path = (dir.path / "groupbymap").string();
  MultiIntegerHashMap map(c.ts, "groupbymap", path.c_str(), 1);
  const int64_t recordSize = map.GetRecordSize();
  map.KeepInMemory(c.ts, 1024 * recordSize);
  map.Reserve(c.ts, 300);
  EXPECT_EQ(map.slotCount, 1024u);
  // Twice the records, each key looked up twice: placed once, found once.
  for (int64_t round = 0; round < 2; round++) {
    for (int64_t i = 0; i < 300; i++) {
      int64_t key = i * 1024;  // many keys start at one slot
      int64_t* value = map.FindOrInsertValue(c.ts, &key);
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(*value, round == 0 ? 0 : i + 1) << i;
      if (round == 0) map.SetValue(c.ts, &key, i + 1);
    }
  }
  EXPECT_EQ(map.usedCount, 300u);
  EXPECT_EQ(map.slotCount, 1024u);
  EXPECT_TRUE(map.InMemory());
  int64_t absent = 7;
  EXPECT_EQ(map.GetValue(c.ts, &absent), nullptr);
  // Room beyond the bound, or for a map that holds records, is not made.
  map.Reserve(c.ts, 5000);
  EXPECT_EQ(map.slotCount, 1024u);
  MultiIntegerHashMap bounded(c.ts, "bounded", (path + "b").c_str(), 1);
  bounded.KeepInMemory(c.ts, 64 * recordSize);
  bounded.Reserve(c.ts, 5000);
  EXPECT_EQ(bounded.slotCount, 64u);
  EXPECT_TRUE(bounded.InMemory());
}

// Records that fill a map exactly half are room enough: a reserve for a power of two
// takes twice as many slots, not four times (the slots of a large query's groups are
// memory it touches all over).
TEST(MultiIntegerHashMap, AReserveForAPowerOfTwoTakesTwiceTheSlots) {
  TablesContext c;
  ScratchDir dir;
  std::string path = (dir.path / "groupbymap").string();
  for (int64_t records : {int64_t{1}, int64_t{511}, int64_t{512}, int64_t{513}}) {
    SCOPED_TRACE(records);
    MultiIntegerHashMap map(c.ts, "groupbymap", (path + std::to_string(records)).c_str(), 1);
    map.KeepInMemory(c.ts, 1 << 20);
    map.Reserve(c.ts, records);
    const uint64_t reserved = map.slotCount;
    EXPECT_GE(reserved, static_cast<uint64_t>(2 * records));
    EXPECT_LT(reserved, static_cast<uint64_t>(4 * records));
    for (int64_t i = 0; i < records; i++) map.SetValue(c.ts, &i, i + 1);
    EXPECT_EQ(map.slotCount, reserved);
    for (int64_t i = 0; i < records; i++) EXPECT_EQ(*map.GetValue(c.ts, &i), i + 1) << i;
  }
}
