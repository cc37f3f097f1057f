#include "platform/machine.h"

#include <gtest/gtest.h>

#include "platform/threads.h"

TEST(PlatformTest, CgroupLimitParsing) {
  EXPECT_EQ(platform::ParseCgroupMemoryLimit("max\n"), -1);
  EXPECT_EQ(platform::ParseCgroupMemoryLimit("1073741824\n"), 1073741824);
  EXPECT_EQ(platform::ParseCgroupMemoryLimit("9223372036854771712"), -1);  // v1 "unlimited"
  EXPECT_EQ(platform::ParseCgroupMemoryLimit(""), -1);
  EXPECT_EQ(platform::ParseCgroupMemoryLimit(nullptr), -1);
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
