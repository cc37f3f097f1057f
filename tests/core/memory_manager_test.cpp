#include "core/memory_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/paging_caching_buffer.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "platform/machine.h"
#include "data_directory_support.h"
#include "test_support.h"

// Allocation failures are part of what is tested: the sanitizer's allocator is asked to
// report them as null results, as the C library does (the thread checker's tree too).
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

// A stand-in for a paged buffer: pages are blocks of the memory manager stamped with
// the page-use clock, dropped by the two flush operations.
class FakeBuffer : public MemoryManagedBuffer {
 public:
  struct Page {
    void* block;
    int64_t lastUsed;
  };
  FakeBuffer(ThreadStruct* ts, int64_t pageSize) : ts(ts), pageSize(pageSize) {
    MemoryManager::Instance().RegisterPagingCachingBuffer(ts, this);
  }
  ~FakeBuffer() override {
    if (registered) MemoryManager::Instance().DeregisterPagingCachingBuffer(ts, this);
    for (Page& p : pages) MM_FREE(p.block);
  }
  void AddPage() {
    pages.push_back({MM_ALLOCATE(ts, static_cast<size_t>(pageSize), "paging caching buffer"),
                     MemoryManager::Instance().NextPageUseStamp()});
  }
  sstring GetPathname() override { return sstring("/data/fake.dat"); }
  int64_t GetPagesInMemory() override { return static_cast<int64_t>(pages.size()); }
  int64_t GetPageSize() override { return pageSize; }
  bool IsOptimizedForRandomAccess() override { return true; }
  int64_t GetPagesArrayBytes() override { return 0; }
  void FlushPagesUsedBefore(ThreadStruct*, int64_t stamp) override {
    flushBeforeCalls.push_back(stamp);
    std::vector<Page> kept;
    for (Page& p : pages) {
      if (p.lastUsed < stamp)
        MM_FREE(p.block);
      else
        kept.push_back(p);
    }
    pages = kept;
  }
  void FlushOldestHalfPages(ThreadStruct* t) override {
    flushAllCalls++;
    insideFlush = true;
    while (holdFlush) std::this_thread::yield();
    if (allocateWhileFlushing) {
      // An allocation made by the clean-up itself is served over the budget.
      void* extra = MM_ALLOCATE(t, 1000, "allocated during flush");
      MM_FREE(extra);
    }
    for (Page& p : pages) MM_FREE(p.block);
    pages.clear();
  }
  bool IsFileOpen() override { return fileOpen; }
  void CloseFile(ThreadStruct*) override { fileOpen = false; }

  ThreadStruct* ts;
  int64_t pageSize;
  std::vector<Page> pages;
  std::vector<int64_t> flushBeforeCalls;
  int flushAllCalls = 0;
  bool fileOpen = false;
  bool allocateWhileFlushing = false;
  bool registered = true;
  std::atomic<bool> insideFlush{false};
  std::atomic<bool> holdFlush{false};
};

class FakeLists : public MemoryManagedLists {
 public:
  explicit FakeLists(ThreadStruct* ts, bool registered = true) : ts(ts), registered(registered) {
    if (registered) MemoryManager::Instance().RegisterIntegerLists(ts, this);
  }
  ~FakeLists() override {
    if (registered) MemoryManager::Instance().DeregisterIntegerLists(ts, this);
  }
  sstring GetListsName() override { return sstring("hits.lists"); }
  void ShrinkArrayCaches(ThreadStruct*, bool flag) override {
    shrinkCalls++;
    lastFlag = flag;
  }
  bool IsCachedFileOpen() override { return fileOpen; }
  void CloseCachedFile(ThreadStruct*) override { fileOpen = false; }

  ThreadStruct* ts;
  bool registered;
  int shrinkCalls = 0;
  bool lastFlag = true;
  bool fileOpen = false;
};

MemoryManager& MM() { return MemoryManager::Instance(); }

// Leaves room for exactly `room` more bytes.
void SetRoom(int64_t room) { MM().SetMaximumMemoryUsageBytes(MM().GetCurrentMemoryUsage() + room); }

struct MemoryFixture : ::testing::Test {
  TestContext c;
  int64_t savedBudget = MM().GetMaximumMemoryUsage();
  ~MemoryFixture() override { MM().SetMaximumMemoryUsageBytes(savedBudget); }
};

std::string Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const sstring& s) {
    return s.text;
  }
  return "";
}

}  // namespace

TEST(MemoryManagerTest, FormatByteCount) {
  struct Case {
    int64_t count;
    const char* text;
  } cases[] = {{0, "0 B"},          {1024, "1024 B"},           {1025, "1.00K"},
               {1536, "1.50K"},     {1048576, "1024.00K"},      {1048577, "1.00M"},
               {1073741824, "1024.00M"}, {1073741825, "1.00G"}, {-5, "-5 B"},
               {INT64_C(5497558138880), "5120.00G"}};
  for (const Case& k : cases) EXPECT_EQ(std::string(format_byte_count(k.count).text), k.text) << k.count;
}

TEST_F(MemoryFixture, AccountingOfAllocateReallocateAndFree) {
  int64_t start = MM().GetCurrentMemoryUsage();
  void* a = MM_ALLOCATE(c.ts, 1000, "test block");
  EXPECT_EQ(MM().GetCurrentMemoryUsage(), start + 1000);
  a = MM_REALLOCATE(c.ts, a, 5000, "test block grown");
  EXPECT_EQ(MM().GetCurrentMemoryUsage(), start + 5000);
  a = MM_REALLOCATE(c.ts, a, 10, "test block shrunk");
  EXPECT_EQ(MM().GetCurrentMemoryUsage(), start + 10);
  MM_FREE(a);
  EXPECT_EQ(MM().GetCurrentMemoryUsage(), start);

  // A block without a record: reallocating counts its old size as 0; freeing leaves
  // the usage alone. Freeing null is ignored.
  void* plain = malloc(100);
  plain = MM_REALLOCATE(c.ts, plain, 200, "adopted");
  EXPECT_EQ(MM().GetCurrentMemoryUsage(), start + 200);
  MM_FREE(plain);
  EXPECT_EQ(MM().GetCurrentMemoryUsage(), start);
  MM_FREE(nullptr);
  void* gone = MM_ALLOCATE(c.ts, 64, "to zero");
  EXPECT_EQ(MM_REALLOCATE(c.ts, gone, 0, "to zero"), nullptr);
  EXPECT_EQ(MM().GetCurrentMemoryUsage(), start);

  int64_t fixed = MM().GetFixedMemoryUsage();
  void* f = MM().AllocateFixed(300);
  EXPECT_EQ(MM().GetFixedMemoryUsage(), fixed + 300);
  EXPECT_EQ(MM().GetCurrentMemoryUsage(), start);
  MM().FreeFixed(f);
}

TEST_F(MemoryFixture, RequestReachingTheBudgetRunsACleanupWithoutFlushing) {
  FakeLists lists(c.ts);
  FakeBuffer buffer(c.ts, 4096);
  buffer.AddPage();
  SetRoom(10000);
  int64_t clock = MM().pageUseClock;
  void* p = MM_ALLOCATE(c.ts, 10000, "exactly the budget");
  EXPECT_EQ(lists.shrinkCalls, 1);
  EXPECT_FALSE(lists.lastFlag);
  EXPECT_EQ(MM().pageUseClock, clock + 1);
  EXPECT_TRUE(buffer.flushBeforeCalls.empty());
  EXPECT_EQ(buffer.flushAllCalls, 0);
  EXPECT_EQ(buffer.pages.size(), 1u);
  MM_FREE(p);
}

TEST_F(MemoryFixture, OldestPagesGoFirst) {
  FakeBuffer buffer(c.ts, 10000);
  MM().lastFlushBoundary = MM().pageUseClock.load();
  buffer.AddPage();  // old page
  for (int i = 0; i < 200; i++) MM().NextPageUseStamp();
  buffer.AddPage();  // recent page
  SetRoom(5000);
  void* p = MM_ALLOCATE(c.ts, 12000, "needs one page");
  ASSERT_EQ(buffer.pages.size(), 1u);  // the old page went, the recent one stayed
  EXPECT_EQ(buffer.flushBeforeCalls.size(), 1u);
  EXPECT_EQ(buffer.flushAllCalls, 0);
  EXPECT_EQ(MM().lastFlushBoundary, buffer.flushBeforeCalls[0]);
  MM_FREE(p);
}

TEST_F(MemoryFixture, OverBudgetFlushesThenRaisesWithSizeAndPurpose) {
  FakeBuffer buffer(c.ts, 50000);
  buffer.AddPage();
  buffer.AddPage();
  SetRoom(0);
  // Flushing everything makes room for the first request.
  void* p = MM_ALLOCATE(c.ts, 60000, "fits after flushing");
  EXPECT_EQ(buffer.flushAllCalls, 1);
  EXPECT_TRUE(buffer.pages.empty());
  MM_FREE(p);

  // Nothing left to free: the request is refused with the error naming it.
  SetRoom(100);
  // The use when the request is refused (registering the error may take memory of its own).
  const int64_t used = MM().GetCurrentMemoryUsage();
  testing::internal::CaptureStdout();
  int64_t line = __LINE__ + 1;
  std::string message = Raised([&] { MM_ALLOCATE(c.ts, 1000000, "report table"); });
  std::string out = testing::internal::GetCapturedStdout();
  std::string expected = "Unable to allocate 1000000 bytes of memory; maximum memory is " +
                         std::to_string(MM().GetMaximumMemoryUsage()) + ", but " +
                         std::to_string(used) +
                         " is already used, and no further memory can be freed.  Allocation "
                         "attempted at " + __FILE__ + ":" + std::to_string(line) +
                         ", description: \"report table\"";
  EXPECT_EQ(message, expected);
  EXPECT_EQ(out.rfind("Out of memory; dumping current memory usage:\nMemory Usage Statistics:\n", 0), 0u)
      << out;
  EXPECT_FALSE(MM().cleaningUpMemory);
  c.ts->ClearError();
}

TEST_F(MemoryFixture, AllocationDuringCleanupOrPauseIsServedOverBudget) {
  FakeBuffer buffer(c.ts, 1000);
  buffer.AddPage();
  buffer.allocateWhileFlushing = true;
  c.ts->debugFlagsParsed = true;
  c.ts->debugFlags = 1ull << 16;
  std::ostringstream out;
  c.ts->outputBuffer->target = &out;
  SetRoom(0);
  // The page's 1000 bytes make room; the allocation inside the flush is served over.
  void* p = MM_ALLOCATE(c.ts, 500, "during cleanup");
  EXPECT_EQ(buffer.flushAllCalls, 1);
  EXPECT_NE(out.str().find("BUT, not cleaning up, because cleaningUpMemory=true"), std::string::npos);
  MM_FREE(p);

  out.str("");
  buffer.AddPage();
  SetRoom(0);
  MM().PauseMemoryCleanup();
  p = MM_ALLOCATE(c.ts, 500, "while extending");
  EXPECT_NE(out.str().find("BUT, not cleaning up, because cleanupPaused=true"), std::string::npos);
  EXPECT_EQ(buffer.flushAllCalls, 1);
  // The end of the extension runs the postponed cleanup at once.
  MM().UnpauseMemoryCleanup(c.ts);
  EXPECT_EQ(buffer.flushAllCalls, 2);
  EXPECT_NE(out.str().find("for description=unpausing memory cleanup"), std::string::npos);
  MM_FREE(p);
  c.ts->outputBuffer->target = &std::cout;
}

TEST_F(MemoryFixture, CleanupPassesOverObjectsBusyInAnotherThread) {
  FakeBuffer buffer(c.ts, 20000);
  buffer.AddPage();
  buffer.fileOpen = true;
  FakeLists lists(c.ts);
  lists.fileOpen = true;
  std::atomic<bool> locked{false}, release{false};
  std::thread owner([&] {
    buffer.memoryCleanupLock.Lock();
    lists.memoryCleanupLock.Lock();
    locked = true;
    while (!release) std::this_thread::yield();
    lists.memoryCleanupLock.Unlock();
    buffer.memoryCleanupLock.Unlock();
  });
  while (!locked) std::this_thread::yield();
  EXPECT_FALSE(MM().CloseOneCachedFile(c.ts));
  EXPECT_TRUE(buffer.fileOpen);
  SetRoom(0);
  testing::internal::CaptureStdout();
  std::string message = Raised([&] { MM_ALLOCATE(c.ts, 5000, "while busy"); });
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(message.rfind("Unable to allocate 5000 bytes", 0), 0u) << message;
  EXPECT_EQ(buffer.pages.size(), 1u);
  EXPECT_EQ(lists.shrinkCalls, 0);
  c.ts->ClearError();
  release = true;
  owner.join();

  // Once the owner is done, both cached files can be closed, one of each kind.
  EXPECT_TRUE(MM().CloseOneCachedFile(c.ts));
  EXPECT_FALSE(buffer.fileOpen);
  EXPECT_FALSE(lists.fileOpen);
  EXPECT_FALSE(MM().CloseOneCachedFile(c.ts));
}

TEST_F(MemoryFixture, DeregisteringAnUnknownObjectIsAnInternalError) {
  FakeLists lists(c.ts, false);
  std::string message = Raised([&] { MM().DeregisterIntegerLists(c.ts, &lists); });
  EXPECT_EQ(message.rfind("Internal: attempt to deregister unknown IntegerLists 0x", 0), 0u) << message;
}

// Code without a context (a container's allocator on a bare thread) gets the standard
// allocation failure, never a raise on a null context.
TEST_F(MemoryFixture, DeregisteringAnUnknownObjectWithoutAContextIsAnAllocationFailure) {
  FakeLists lists(c.ts, false);
  EXPECT_THROW(MM().DeregisterIntegerLists(nullptr, &lists), std::bad_alloc);
}

TEST_F(MemoryFixture, StatisticsGroupByDescriptionLargestFirst) {
  std::vector<void*> blocks;
  for (int i = 0; i < 3; i++) blocks.push_back(MM_ALLOCATE(c.ts, 3 * 1048576, "statistics big"));
  blocks.push_back(MM_ALLOCATE(c.ts, 2048, "statistics small"));
  FakeBuffer buffer(c.ts, 65536);
  buffer.AddPage();
  buffer.AddPage();
  std::ostringstream out;
  MM().PrintMemoryUsageStatistics(out);
  std::string text = out.str();
  // Blocks of earlier contexts of the process may be listed too (node pools are never
  // given back), so the order is checked by size rather than by position.
  EXPECT_EQ(text.rfind("Memory Usage Statistics:\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nMemory used by 'statistics big': 9.00M in 3 blocks\n"), std::string::npos) << text;
  auto bytesOf = [](const std::string& size) {
    char* unit = nullptr;
    double x = strtod(size.c_str(), &unit);
    double scale = *unit == 'G' ? 1073741824.0 : *unit == 'M' ? 1048576.0 : *unit == 'K' ? 1024.0 : 1.0;
    return x * scale;
  };
  std::regex group("Memory used by '[^']*': (\\S+(?: B)?) in \\d+ blocks");
  std::vector<double> totals;
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    if (std::regex_match(line, m, group)) totals.push_back(bytesOf(m[1]));
  }
  EXPECT_GE(totals.size(), 2u);
  EXPECT_LE(totals.size(), 10u);
  for (size_t i = 1; i < totals.size(); i++) EXPECT_GE(totals[i - 1], totals[i]) << text;
  EXPECT_NE(text.find("Memory used by remainder: "), std::string::npos);
  EXPECT_NE(text.find("\nPagingCachingBuffer memory usage: \n  PCB /data/fake.dat has 2 pages in memory "
                      "131072 bytes (optimizeForRandomAccess=1)\n==== PCB: totalPagesInMemory=2\n"),
            std::string::npos)
      << text;
  size_t small = text.find("'statistics small': 2.00K in 1 blocks");
  size_t big = text.find("'statistics big'");
  EXPECT_TRUE(small == std::string::npos || small > big);
  for (void* b : blocks) MM_FREE(b);
}

TEST_F(MemoryFixture, CheckedAllocation) {
  void* one = smalloc(c.ts, 0, "empty");
  ASSERT_NE(one, nullptr);
  static_cast<char*>(one)[0] = 'x';
  EXPECT_EQ(srealloc(c.ts, one, 0, "gone"), nullptr);

  AllocateOutOfMemoryReserve();
  ASSERT_TRUE(HasOutOfMemoryReserve());
  const size_t huge = SIZE_MAX / 2;
  std::string message = Raised([&] { smalloc(c.ts, huge, "giant table"); });
  EXPECT_EQ(message, "$lang_messages.ERROR_OUT_OF_MEMORY2");
  EXPECT_EQ(std::string(GetErrorParameter(c.ts, 1).text), std::to_string(huge));
  EXPECT_EQ(std::string(GetErrorParameter(c.ts, 2).text), "giant table");
  EXPECT_FALSE(HasOutOfMemoryReserve());
  c.ts->ClearError();

  // With the reserve already given back, the next failure raises at once too.
  void* block = smalloc(c.ts, 16, "small");
  message = Raised([&] { block = srealloc(c.ts, block, huge, "grow $it"); });
  EXPECT_EQ(message, "$lang_messages.ERROR_OUT_OF_MEMORY2");
  EXPECT_EQ(std::string(GetErrorParameter(c.ts, 2).text), "grow \\$it");
  free(block);  // a refused resize leaves the block in place
  c.ts->ClearError();
}

TEST_F(MemoryFixture, BudgetFromPhysicalMemory) {
  MM().SetMaximumMemoryUsage(c.ts);
  int64_t physical = platform::TotalPhysicalMemory();
  const int64_t mib256 = 268435456, mib512 = 536870912;
  int64_t raw = physical > mib512 ? (physical - mib512) / 4 : mib256;
  if (raw < mib256) raw = mib256;
  int64_t fixed = MM().GetFixedMemoryUsage();
  EXPECT_EQ(MM().GetMaximumMemoryUsage(), static_cast<int64_t>(static_cast<double>(raw) * 0.95) - fixed);

  // A query subprocess shares the machine with the others: its budget is divided.
  c.ts->subprocessNumber = 2;
  MM().SetMaximumMemoryUsage(c.ts);
  int64_t divided = raw / platform::ProcessorCount();
  EXPECT_EQ(MM().GetMaximumMemoryUsage(),
            static_cast<int64_t>(static_cast<double>(divided) * 0.95) - fixed);
}

TEST(MemoryManagerAllocatorTest, ContainerStorageIsChargedToTheCallingThread) {
  TestContext c;
  EXPECT_EQ(CurrentThreadStruct(), c.ts);
  int64_t before = MM().GetCurrentMemoryUsage();
  {
    std::vector<int64_t, memory_manager_allocator<int64_t>> pages;
    pages.reserve(1000);
    EXPECT_EQ(MM().GetCurrentMemoryUsage(), before + 8000);
    std::ostringstream stats;
    MM().PrintMemoryUsageStatistics(stats);
    EXPECT_NE(stats.str().find("'paging caching buffer page info array'"), std::string::npos);
  }
  EXPECT_EQ(MM().GetCurrentMemoryUsage(), before);
}

// Container storage asked for on a thread that has no context of its own cannot run the
// clean-up (flushing needs a context for its debug lines and errors): it is served over
// the budget, and the registered buffers keep their pages for a thread that can.
TEST_F(MemoryFixture, RequestFromAThreadWithoutAContextIsServedOverTheBudget) {
  ScratchDir dir;
  PagingCachingBuffer buffer(c.ts, (dir.path / "pages.dat").string().c_str(), false, true, false, 0);
  std::string block(200000, 'p');
  buffer.Write(c.ts, 0, block.data(), static_cast<int64_t>(block.size()));
  int64_t resident = buffer.GetPagesInMemory();
  ASSERT_GT(resident, 1);
  FakeLists lists(c.ts);
  SetRoom(0);
  int64_t before = MM().GetCurrentMemoryUsage();
  bool servedWithoutContext = false;
  std::thread bare([&] {
    servedWithoutContext = CurrentThreadStruct() == nullptr;
    std::vector<int64_t, memory_manager_allocator<int64_t>> records;
    records.reserve(1000);
    EXPECT_EQ(MM().GetCurrentMemoryUsage(), before + 8000);
  });
  bare.join();
  EXPECT_TRUE(servedWithoutContext);
  EXPECT_EQ(MM().GetCurrentMemoryUsage(), before);
  EXPECT_EQ(buffer.GetPagesInMemory(), resident);
  EXPECT_EQ(lists.shrinkCalls, 0);
  // A thread with a context runs the clean-up as usual.
  void* p = MM_ALLOCATE(c.ts, 1000, "with a context");
  EXPECT_EQ(lists.shrinkCalls, 1);
  EXPECT_LT(buffer.GetPagesInMemory(), resident);
  MM_FREE(p);
}

TEST_F(MemoryFixture, DeregistrationWaitsUntilTheCleanupHasLeftTheObject) {
  FakeBuffer buffer(c.ts, 4096);
  buffer.AddPage();
  buffer.holdFlush = true;
  std::atomic<bool> ready{false}, go{false};
  std::thread cleaner([&] {
    ThreadStruct ts(c.gs);
    ready = true;
    while (!go) std::this_thread::yield();
    void* p = MM_ALLOCATE(&ts, 100, "from another thread");
    MM_FREE(p);
  });
  while (!ready) std::this_thread::yield();
  SetRoom(0);
  go = true;
  while (!buffer.insideFlush) std::this_thread::yield();
  std::atomic<bool> deregistered{false};
  std::thread owner([&] {
    MM().DeregisterPagingCachingBuffer(c.ts, &buffer);
    deregistered = true;
  });
  // While the clean-up is inside the buffer, its owner cannot finish deregistering.
  platform::SleepMilliseconds(50);
  EXPECT_FALSE(deregistered);
  buffer.holdFlush = false;
  owner.join();
  cleaner.join();
  EXPECT_TRUE(deregistered);
  buffer.registered = false;
  // Deregistered, it is no longer visited.
  buffer.AddPage();
  SetRoom(0);
  testing::internal::CaptureStdout();
  std::string message = Raised([&] { MM_ALLOCATE(c.ts, 100, "after deregistration"); });
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(buffer.flushAllCalls, 1);
  EXPECT_EQ(message.rfind("Unable to allocate 100 bytes", 0), 0u);
  c.ts->ClearError();
}

TEST_F(MemoryFixture, BudgetTypesFromThePreferences) {
  // The unsupported types below raise errors, which are recorded in a scratch data
  // directory (and make the process the master meanwhile).
  DataDirectoryStateGuard savedState;
  RunStateGuard savedRunState;
  ScratchDir dir;
  set_log_analysis_info_directory(sstring(dir.str().c_str()));
  ConfigNode* root = new_ConfigNode_named(c.ts, nullptr, "root");
  c.gs->root = root;
  c.gs->preferences = new_ConfigNode_child_with_value(c.ts, root, "preferences", true, true, "");
  ConfigNode* server =
      new_ConfigNode_child_with_value(c.ts, c.gs->preferences, "server", true, true, "");
  ConfigNode* type = new_ConfigNode_child_with_value(c.ts, server, "maximum_memory_usage_type",
                                                     true, true, "auto_dedicated");
  int64_t physical = platform::TotalPhysicalMemory();
  const int64_t mib256 = 268435456, mib512 = 536870912, mib768 = 805306368;
  int64_t fixed = MM().GetFixedMemoryUsage();
  MM().SetMaximumMemoryUsage(c.ts);
  int64_t raw = physical > mib768 ? physical - mib512 : mib256;
  if (raw < mib256) raw = mib256;
  EXPECT_EQ(MM().GetMaximumMemoryUsage(), static_cast<int64_t>(static_cast<double>(raw) * 0.95) - fixed);

  config_set_string(c.ts, server, "maximum_memory_usage_type", "custom");
  config_set_string(c.ts, server, "maximum_memory_usage_size", "2G");
  MM().SetMaximumMemoryUsage(c.ts);
  EXPECT_EQ(MM().GetMaximumMemoryUsage(),
            static_cast<int64_t>(2147483648.0 * 0.95) - fixed);

  // A custom size of 0 leaves a negative budget: every allocation starts a clean-up.
  config_set_string(c.ts, server, "maximum_memory_usage_size", "0");
  MM().SetMaximumMemoryUsage(c.ts);
  EXPECT_EQ(MM().GetMaximumMemoryUsage(), -fixed);

  // An unsupported type (the empty text too) raises and keeps the budget. The budget
  // leaves room for what the raise itself takes (its message is expanded).
  const int64_t kept = MM().GetCurrentMemoryUsage() + 123456789;
  MM().SetMaximumMemoryUsageBytes(kept);
  for (const char* bad : {"", "lots$"}) {
    type->SetStringValue(c.ts, bad);
    std::string message = Raised([&] { MM().SetMaximumMemoryUsage(c.ts); });
    // The value is shown as it is, never expanded.
    EXPECT_EQ(message, std::string("Unsupported value '") + bad + "' for preferences.server.maximum_memory_usage_type");
    EXPECT_EQ(MM().GetMaximumMemoryUsage(), kept);
    c.ts->ClearError();
  }
}

// The block records against a plain map, through random records, replacements and
// removals: addresses that share their home slot (the table's runs and wrap-around),
// removals from the middle of a run, and growth past several capacities. Every record
// must stay findable with its latest value until it is removed, and no other.
TEST(BlockRecordTableTest, AgreesWithAMapThroughRandomChanges) {
  BlockRecordTable table;
  std::map<uintptr_t, int64_t> model;
  uint64_t state = 12345;
  auto next = [&state]() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  // Addresses from a small range (16-byte steps, as heap blocks), so that many collide
  // and most are seen again; the range grows to force growth.
  for (int round = 0; round < 200000; round++) {
    const uint64_t range = round < 100000 ? 3000 : 20000;
    uintptr_t address = 0x10000 + 16 * (next() % range);
    void* block = reinterpret_cast<void*>(address);
    switch (next() % 3) {
      case 0:
      case 1: {
        const int64_t size = static_cast<int64_t>(next() % 1000);
        table.Set(block, AllocatedBlockInfo{size, "test"});
        model[address] = size;
        break;
      }
      default:
        ASSERT_EQ(table.Erase(block), model.erase(address) == 1) << round;
    }
    if (round % 997 == 0) {
      ASSERT_EQ(table.Size(), model.size()) << round;
      for (uint64_t i = 0; i < range; i++) {
        uintptr_t a = 0x10000 + 16 * i;
        AllocatedBlockInfo* info = table.Find(reinterpret_cast<void*>(a));
        auto it = model.find(a);
        ASSERT_EQ(info != nullptr, it != model.end()) << round << " " << i;
        if (info != nullptr) {
          ASSERT_EQ(info->size, it->second) << round << " " << i;
        }
      }
    }
  }
  size_t visited = 0;
  table.ForEach([&](void* block, const AllocatedBlockInfo& info) {
    auto it = model.find(reinterpret_cast<uintptr_t>(block));
    ASSERT_NE(it, model.end());
    EXPECT_EQ(info.size, it->second);
    visited++;
  });
  EXPECT_EQ(visited, model.size());
  // Empty again: nothing found, nothing to erase.
  for (const auto& [address, size] : model) EXPECT_TRUE(table.Erase(reinterpret_cast<void*>(address)));
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.Find(reinterpret_cast<void*>(0x10000)), nullptr);
  EXPECT_FALSE(table.Erase(reinterpret_cast<void*>(0x10000)));
}
