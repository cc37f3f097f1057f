#include "platform/machine.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/threads.h"

TEST(PlatformTest, CgroupLimitParsing) {
  EXPECT_EQ(platform::ParseCgroupMemoryLimit("max\n"), -1);
  EXPECT_EQ(platform::ParseCgroupMemoryLimit("1073741824\n"), 1073741824);
  EXPECT_EQ(platform::ParseCgroupMemoryLimit("9223372036854771712"), -1);  // v1 "unlimited"
  EXPECT_EQ(platform::ParseCgroupMemoryLimit(""), -1);
  EXPECT_EQ(platform::ParseCgroupMemoryLimit(nullptr), -1);
}

// The processors left idle by the load, this process not counted against them.
TEST(PlatformTest, IdleProcessorsFromTheLoadAverage) {
  EXPECT_EQ(platform::IdleProcessorsFromLoad("0.00 0.01 0.05 1/200 123\n", 8), 8);
  EXPECT_EQ(platform::IdleProcessorsFromLoad("1.02 0.80 0.50 2/200 123\n", 8), 8);  // this process alone
  EXPECT_EQ(platform::IdleProcessorsFromLoad("4.60 3.00 2.00 5/200 123\n", 8), 4);
  EXPECT_EQ(platform::IdleProcessorsFromLoad("23.12 11.13 11.92 29/389 16739\n", 8), 1);  // never under one
  EXPECT_EQ(platform::IdleProcessorsFromLoad("", 8), 1);
  EXPECT_EQ(platform::IdleProcessorsFromLoad("nan 1 1", 8), 1);
  // A load beyond any processor count leaves one, whatever its size.
  EXPECT_EQ(platform::IdleProcessorsFromLoad("inf 1 1", 8), 1);
  EXPECT_EQ(platform::IdleProcessorsFromLoad("1e300 1 1", 8), 1);
  EXPECT_EQ(platform::IdleProcessorsFromLoad("9.3e18 1 1", 8), 1);
  EXPECT_EQ(platform::IdleProcessorsFromLoad(nullptr, 8), 1);
  EXPECT_GE(platform::IdleProcessorCount(), 1);
  EXPECT_LE(platform::IdleProcessorCount(), platform::ProcessorCount());
}

TEST(PlatformTest, SleepIsWholeAndClockIsMonotonic) {
  int64_t start = platform::MonotonicMicroseconds();
  platform::SleepMilliseconds(70);
  int64_t elapsed = platform::MonotonicMicroseconds() - start;
  EXPECT_GE(elapsed, 70000);
  EXPECT_GT(platform::WallClockSeconds(), 1700000000);
}

TEST(PlatformTest, ProcessFacts) {
  EXPECT_GT(platform::ProcessId(), 0);
  EXPECT_GT(platform::CurrentThreadId(), 0);
  EXPECT_GE(platform::ProcessorCount(), 1);
}

// The process id is kept once read: a child made by fork reads its own, not its parent's.
TEST(PlatformTest, ProcessIdInAForkedChild) {
  ASSERT_EQ(platform::ProcessId(), static_cast<int64_t>(getpid()));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(platform::ProcessId() == static_cast<int64_t>(getpid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(platform::ProcessId(), static_cast<int64_t>(getpid()));
}

TEST(PlatformTest, ProcStatSummaryLine) {
  uint64_t total = 0, idle = 0;
  ASSERT_TRUE(platform::ParseProcStatCpuLine("cpu  100 5 50 800 40 3 2 0 7 0\n", total, idle));
  EXPECT_EQ(total, 1000u);  // the guest times are inside user
  EXPECT_EQ(idle, 840u);
  ASSERT_TRUE(platform::ParseProcStatCpuLine("cpu 10 0 10 80", total, idle));
  EXPECT_EQ(total, 100u);
  EXPECT_EQ(idle, 80u);
  EXPECT_FALSE(platform::ParseProcStatCpuLine("cpu0 1 2 3 4 5", total, idle));
  EXPECT_FALSE(platform::ParseProcStatCpuLine("cpu 1 2", total, idle));
  EXPECT_FALSE(platform::ParseProcStatCpuLine(nullptr, total, idle));
  double idleNow = platform::IdleProcessors(20);
  EXPECT_LE(idleNow, static_cast<double>(platform::ProcessorCount()));
}

// Prefaulting a range provides its pages (where the kernel can) and changes nothing in
// them: not what was written before, not the untouched zeros, not errno, not the memory
// beside it; a range that starts or ends inside a page takes that page whole.
TEST(PlatformTest, PrefaultedPagesKeepTheirContents) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t pages = 8;
  char* memory = static_cast<char*>(
      mmap(nullptr, page * pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(memory, MAP_FAILED);
  memory[page + 5] = 'x';  // page 1 is in memory already, with a byte set
  errno = ENOENT;
  // From inside page 1 to inside page 6.
  platform::PrefaultWritableRange(memory + page + 100, page * 5);
  EXPECT_EQ(errno, ENOENT);
  unsigned char resident[pages];
  ASSERT_EQ(mincore(memory, page * pages, resident), 0);
  EXPECT_EQ(resident[0] & 1, 0);  // before the range: untouched
  EXPECT_EQ(resident[7] & 1, 0);  // after it
  // Where the kernel knows the advice (Linux 5.14 on), the range's pages are in memory.
  const bool kernelPrefaults = madvise(memory + page * 7, page, 23 /* MADV_POPULATE_WRITE */) == 0;
  if (kernelPrefaults) {
    for (size_t i = 1; i <= 6; i++) EXPECT_EQ(resident[i] & 1, 1) << "page " << i;
  }
  for (size_t i = 0; i < page * pages; i++) ASSERT_EQ(memory[i], i == page + 5 ? 'x' : 0) << i;
  platform::PrefaultWritableRange(memory, 0);  // nothing
  munmap(memory, page * pages);
}
