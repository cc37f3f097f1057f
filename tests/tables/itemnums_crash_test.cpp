// A writer that dies without closing its dictionary: the numbers it handed out keep
// their texts, and later numbers never reuse them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/memory_manager.h"
#include "tables/itemnums.h"
#include "tables_test_support.h"

namespace fs = std::filesystem;

namespace {

std::string TextOf(int64_t i) { return "/crash/page" + std::to_string(i * 31) + ".html"; }

bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The writers the tests kill, by name: each works on the dictionary at d and hands every
// number it is given to report.
using Writer = std::function<void(TablesContext&, const fs::path&, const std::function<void(int64_t)>&)>;
const std::map<std::string, Writer>& Writers();

// Runs the writer `name` in a process of its own (this test program started again, see
// StartChildHelper) under a tight memory budget (bytes over what is in use when it
// starts), so that pages go back to the files in whatever order the memory manager
// picks; it sends each number it reports here. Once `wanted` numbers have come (or the
// child stopped) the child is killed. The numbers come back; status gets the child's
// wait status.
std::vector<int64_t> NumbersOfAKilledWriter(int64_t budget, const std::string& name, const fs::path& d,
                                            size_t wanted, int& status) {
  std::vector<int64_t> numbers;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return numbers;
  pid_t child = StartChildHelper("ItemnumsCrashWriter.Run", "itemnums-writer",
                                 {name, d.string(), std::to_string(budget), std::to_string(pipeFds[1]),
                                  std::to_string(pipeFds[0])});
  close(pipeFds[1]);
  if (child < 0) {
    close(pipeFds[0]);
    return numbers;
  }
  while (numbers.size() < wanted) {
    int64_t n;
    if (!ReadAll(pipeFds[0], &n, sizeof n)) break;
    numbers.push_back(n);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  close(pipeFds[0]);
  return numbers;
}

// The items a dictionary holds before the writer starts: "old <i>" is item i + 2.
const int64_t kOld = 100;
std::string OldText(int64_t i) { return "old " + std::to_string(i); }

void AddOldItems(TablesContext& c, const fs::path& d) {
  Itemnums items(c.ts, nullptr, -1, d.string().c_str(), 0, false, false);
  for (int64_t i = 0; i < kOld; i++) items.GetNumFromItem(c.ts, OldText(i).c_str(), true);
}

// Reopens the dictionary a killed writer left: the old items keep their numbers,
// checkNew checks the writer's items (given the highest number), every slot names a
// number with its text, nothing needs repair, the next text gets the next number, and
// the close writes a clean header. Returns the highest number found at the reopen.
int64_t CheckOldItems(TablesContext& c, const fs::path& d,
                      const std::function<void(Itemnums&, int64_t)>& checkNew) {
  int64_t highest = 0;
  {
    Itemnums items(c.ts, nullptr, -1, d.string().c_str(), 0, false, false);
    highest = items.GetNumItems(c.ts);
    EXPECT_GE(highest, kOld + 1);
    for (int64_t i = 0; i < kOld; i++) {
      EXPECT_EQ(items.GetNumFromItem(c.ts, OldText(i).c_str(), false), i + 2) << i;
    }
    checkNew(items, highest);
    EXPECT_EQ(items.occupiedSlots, highest);
    EXPECT_EQ(items.Repair(c.ts), 0);
    EXPECT_EQ(items.GetNumFromItem(c.ts, "after the crash", true), highest + 1);
  }
  std::string header = ReadFileText(d / "header");
  EXPECT_EQ(header.size(), 24u);
  int64_t mark = 0;
  if (header.size() >= 8) memcpy(&mark, header.data(), 8);
  EXPECT_EQ(mark, 24);
  return highest;
}

// Every number after the old items, up to highest, holds the writer's text of that rank
// (TextOf(0) first) and is found again from it.
void ExpectTheWritersItemsInOrder(TablesContext& c, Itemnums& items, int64_t highest) {
  for (int64_t n = kOld + 2; n <= highest; n++) {
    const char* text = items.GetItemFromNum(c.ts, n);
    ASSERT_NE(text, nullptr) << n << " of " << highest;
    ASSERT_EQ(std::string(text), TextOf(n - kOld - 2));
    ASSERT_EQ(items.FindNumFromItem(c.ts, text), n);
    c.ts->ResetTempStrings();
  }
}

// The numbers a writer adding TextOf(0), TextOf(1), ... to the dictionary at d was given,
// killed once it had reported `wanted` of them (3 MB over its start).
std::vector<int64_t> NumbersOfAKilledAdder(const fs::path& d, size_t wanted, int& status) {
  return NumbersOfAKilledWriter(int64_t{3} << 20, "adder", d, wanted, status);
}

// Past the first growth of the slot table (a third of 16,000 slots), whose new file is
// renamed in while the scope defers.
const int64_t kDeferredAdded = 6000;

void DeferredScopeWriter(TablesContext& c, const fs::path& d, const std::function<void(int64_t)>& report, bool ended) {
  Itemnums items(c.ts, nullptr, -1, d.string().c_str(), 0, false, false);
  ItemnumsDeferredScope scope(c.ts, &items);
  std::vector<int64_t> given;
  for (int64_t i = 0; i < kDeferredAdded; i++) given.push_back(items.GetNumFromItem(c.ts, TextOf(i).c_str(), true));
  if (ended) scope.End();
  for (int64_t n : given) report(n);
  for (;;) pause();
}

const std::map<std::string, Writer>& Writers() {
  static const std::map<std::string, Writer> writers = {
      // Adds texts without end.
      {"adder",
       [](TablesContext& c, const fs::path& d, const std::function<void(int64_t)>& report) {
         Itemnums items(c.ts, nullptr, -1, d.string().c_str(), 0, false, false);
         for (int64_t i = 0;; i++) report(items.GetNumFromItem(c.ts, TextOf(i).c_str(), true));
       }},
      // Adds texts without end, its writes deferred.
      {"deferring",
       [](TablesContext& c, const fs::path& d, const std::function<void(int64_t)>& report) {
         Itemnums items(c.ts, nullptr, -1, d.string().c_str(), 0, false, false);
         items.SetDeferredWrites(c.ts, true);
         for (int64_t i = 0;; i++) {
           int64_t n = items.GetNumFromItem(c.ts, TextOf(i).c_str(), true);
           // Lookups of older items keep their pages in use, so the flushes of old pages
           // pick pages out of order.
           if (i > 0 && items.GetNumFromItem(c.ts, TextOf(i / 2).c_str(), true) != kOld + 2 + i / 2) _exit(5);
           report(n);
         }
       }},
      // Adds one text and waits.
      {"one addition",
       [](TablesContext& c, const fs::path& d, const std::function<void(int64_t)>& report) {
         Itemnums items(c.ts, nullptr, -1, d.string().c_str(), 0, false, false);
         report(items.GetNumFromItem(c.ts, "the first addition", true));
         pause();
       }},
      // Adds kDeferredAdded texts in a deferred scope, ends the scope or not, reports the
      // numbers and waits.
      {"deferred scope", [](TablesContext& c, const fs::path& d,
                            const std::function<void(int64_t)>& report) { DeferredScopeWriter(c, d, report, false); }},
      {"deferred scope ended", [](TablesContext& c, const fs::path& d,
                                  const std::function<void(int64_t)>& report) { DeferredScopeWriter(c, d, report, true); }},
  };
  return writers;
}

}  // namespace

// The writer's process (NumbersOfAKilledWriter): in a normal run it does nothing.
TEST(ItemnumsCrashWriter, Run) {
  std::vector<std::string> rest;
  if (ChildHelperMode(rest) != "itemnums-writer") GTEST_SKIP() << "only runs as the writer of the dictionary crash tests";
  const Writer& writer = Writers().at(rest.at(0));
  const fs::path d = rest.at(1);
  const int64_t budget = std::stoll(rest.at(2));
  const int out = std::stoi(rest.at(3));
  close(std::stoi(rest.at(4)));
  TablesContext c;
  MemoryManager::Instance().SetMaximumMemoryUsageBytes(MemoryManager::Instance().GetCurrentMemoryUsage() + budget);
  try {
    writer(c, d, [&](int64_t n) {
      if (!WriteAll(out, &n, sizeof n)) _exit(4);
    });
  } catch (...) {
    _exit(3);
  }
  _exit(0);
}

TEST(ItemnumsCrash, KilledWriterKeepsEveryNumberItHandedOut) {
  TablesContext c;
  ScratchDir dir;
  fs::path d = dir.path / "items" / "page";
  AddOldItems(c, d);

  // The writer: adds texts without end and reports each number it was given.
  const int64_t kReported = 40000;
  int status = 0;
  std::vector<int64_t> numbers = NumbersOfAKilledAdder(d, kReported, status);
  ASSERT_EQ(static_cast<int64_t>(numbers.size()), kReported) << "the writer stopped early";
  ASSERT_TRUE(WIFSIGNALED(status));

  // The writer never closed: the header still says the files changed.
  std::string header = ReadFileText(d / "header");
  ASSERT_EQ(header.size(), 24u);
  int64_t mark;
  memcpy(&mark, header.data(), 8);
  EXPECT_NE(mark, 24);

  int64_t highest = CheckOldItems(c, d, [&](Itemnums& items, int64_t found) {
    EXPECT_GE(found, kOld + 1 + kReported);
    for (int64_t i = 0; i < kReported; i++) {
      ASSERT_EQ(numbers[i], kOld + 2 + i);
      const char* text = items.GetItemFromNum(c.ts, numbers[i]);
      ASSERT_NE(text, nullptr) << numbers[i];
      ASSERT_EQ(std::string(text), TextOf(i));
      ASSERT_EQ(items.FindNumFromItem(c.ts, TextOf(i).c_str()), numbers[i]) << i;
      c.ts->ResetTempStrings();
    }
  });
  // The reopen counted every number and its slot again.
  std::vector<int64_t> words(3);
  memcpy(words.data(), ReadFileText(d / "header").data(), 24);
  EXPECT_EQ(words, (std::vector<int64_t>{24, highest + 1, highest + 1}));
}

// A writer that defers its writes (a database's load) and dies: the items it handed out
// since the last write-out may be gone with the load's uncommitted rows, but whatever
// reached the files agrees. Every number that has an offset has its own text, with no
// number missing below it; every slot names such a number; the items from before the
// load are all there; and the dictionary takes new items again. A tight memory budget
// makes the memory manager flush pages of all three files in between.
TEST(ItemnumsCrash, KilledDeferringWriterLeavesFilesThatAgree) {
  TablesContext c;
  ScratchDir dir;
  fs::path d = dir.path / "items" / "page";
  AddOldItems(c, d);

  // A second name for the pool file: the first change copies the pool, and the buffer
  // made anew over the copy comes last in the memory manager's list, so its clean-up
  // reaches the slots and the offsets before the texts.
  fs::create_hard_link(d / "pool", dir.path / "pool.second-name");
  const int64_t kReported = 60000;
  int status = 0;
  std::vector<int64_t> numbers = NumbersOfAKilledWriter(int64_t{3} << 19, "deferring", d,
      kReported, status);
  const int64_t reported = static_cast<int64_t>(numbers.size());
  for (int64_t k = 0; k < reported; k++) ASSERT_EQ(numbers[k], kOld + 2 + k);
  ASSERT_EQ(reported, kReported) << "the writer stopped early";
  ASSERT_TRUE(WIFSIGNALED(status));

  // The files as the writer left them, before any recovery: every offset names its own
  // text, and every slot a number with an offset.
  {
    std::string pool = ReadFileText(d / "pool"), offsets = ReadFileText(d / "offsets_by_num"),
                slots = ReadFileText(d / "nums_by_item");
    auto entry = [](const std::string& file, int64_t k) {
      int64_t value = 0;
      if (static_cast<size_t>(k * 8 + 8) <= file.size()) memcpy(&value, file.data() + k * 8, 8);
      return value;
    };
    int64_t named = 0;
    for (int64_t n = kOld + 2; n < static_cast<int64_t>(offsets.size() / 8); n++) {
      int64_t at = entry(offsets, n);
      if (at == 0) continue;
      named++;
      ASSERT_LT(static_cast<size_t>(at), pool.size()) << n;
      ASSERT_EQ(std::string(pool.c_str() + at), TextOf(n - kOld - 2)) << "item " << n << " at " << at;
    }
    EXPECT_GT(named, 1000);
    for (int64_t k = 0; k < static_cast<int64_t>(slots.size() / 8); k++) {
      int64_t n = entry(slots, k);
      if (n != 0) {
        ASSERT_NE(entry(offsets, n), 0) << "slot " << k << " names " << n;
      }
    }
  }

  CheckOldItems(c, d, [&](Itemnums& items, int64_t highest) {
    // Some of the load reached the files on the way (the bound, the growths of the
    // table, the flushes under the tight budget).
    EXPECT_GT(highest, kOld + 1 + 1000);
    ExpectTheWritersItemsInOrder(c, items, highest);
  });
}

// A writable open over the files a killed writer left (its header dirty, as another
// process's is while it changes them) writes nothing while it only reads: it finds every
// item, the ones whose slot never reached the file too, and leaves every file as it was.
// Its first addition repairs the files; killed right after it, the dictionary still keeps
// every number, and the next writer ends clean.
TEST(ItemnumsCrash, AWritableOpenOverADirtyHeaderWritesNothingUntilItsFirstAddition) {
  TablesContext c;
  ScratchDir dir;
  fs::path d = dir.path / "items" / "page";
  AddOldItems(c, d);
  const int64_t kReported = 20000;
  int status = 0;
  std::vector<int64_t> numbers = NumbersOfAKilledAdder(d, kReported, status);
  ASSERT_EQ(static_cast<int64_t>(numbers.size()), kReported);
  const std::vector<const char*> files{"header", "pool", "offsets_by_num", "nums_by_item"};
  std::vector<std::string> left;
  for (const char* file : files) left.push_back(ReadFileText(d / file));

  int64_t highest = 0;
  {
    Itemnums items(c.ts, nullptr, -1, d.string().c_str(), 0, false, false);
    highest = items.GetNumItems(c.ts);
    EXPECT_GE(highest, kOld + 1 + kReported);
    for (int64_t i = 0; i < kReported; i++) {
      ASSERT_EQ(items.FindNumFromItem(c.ts, TextOf(i).c_str()), numbers[i]) << i;
      ASSERT_TRUE(items.ItemExists(c.ts, TextOf(i).c_str())) << i;
    }
    // Known texts are not additions.
    EXPECT_EQ(items.GetNumFromItem(c.ts, OldText(3).c_str(), true), 5);
  }
  for (size_t k = 0; k < files.size(); k++) EXPECT_TRUE(ReadFileText(d / files[k]) == left[k]) << files[k];

  // The first addition, killed once it returned.
  std::vector<int64_t> added = NumbersOfAKilledWriter(int64_t{3} << 20, "one addition", d, 1, status);
  ASSERT_EQ(added, (std::vector<int64_t>{highest + 1}));
  CheckOldItems(c, d, [&](Itemnums& items, int64_t found) {
    EXPECT_EQ(found, highest + 1);
    for (int64_t i = 0; i < kReported; i++) ASSERT_EQ(items.FindNumFromItem(c.ts, TextOf(i).c_str()), numbers[i]) << i;
    EXPECT_EQ(items.FindNumFromItem(c.ts, "the first addition"), highest + 1);
  });
}

// A stretch of additions deferred by a scope (a hierarchy scan's super items) and the
// writer killed: before the scope's end only what the table's growth wrote out on the
// way may have reached the files, and it agrees (every number there has its own text);
// after the end every number handed out keeps its text, as written through.
TEST(ItemnumsCrash, AWriterKilledInADeferredScopeLeavesFilesThatAgreeAndAfterItsEndKeepsEveryNumber) {
  const int64_t kAdded = kDeferredAdded;
  for (bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "killed after the end" : "killed before the end");
    TablesContext c;
    ScratchDir dir;
    fs::path d = dir.path / "items" / "page";
    AddOldItems(c, d);
    int status = 0;
    std::vector<int64_t> numbers =
        NumbersOfAKilledWriter(int64_t{64} << 20, ended ? "deferred scope ended" : "deferred scope", d, kAdded, status);
    ASSERT_EQ(static_cast<int64_t>(numbers.size()), kAdded) << "the writer stopped early";
    ASSERT_TRUE(WIFSIGNALED(status));
    for (int64_t k = 0; k < kAdded; k++) ASSERT_EQ(numbers[k], kOld + 2 + k);
    CheckOldItems(c, d, [&](Itemnums& items, int64_t highest) {
      if (ended) {
        EXPECT_EQ(highest, kOld + 1 + kAdded);
      } else {
        EXPECT_LT(highest, kOld + 1 + kAdded);
      }
      ExpectTheWritersItemsInOrder(c, items, highest);
    });
  }
}
