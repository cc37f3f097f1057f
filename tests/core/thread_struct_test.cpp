/*
 * Exercises the per-thread context and the process-wide settings beside it, from thread numbering
 * and growing buffers to error raising, teardown and data directory paths. Most tests build a
 * TestContext and act directly on its ThreadStruct (ts) and GlobalsStruct (gs). Errors arrive as
 * thrown sstring objects, so the error tests catch that type and then look at errorRegistered. The
 * thread counter and the paths outlive a single test.
 */
#include "core/thread_struct.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/mutex.h"
#include "data_directory_support.h"
#include "test_support.h"

TEST(ThreadStructTest, ThreadNumbersCountAcrossThreads) {
  GlobalsStruct gs;
  int64_t first = get_thread_counter();
  std::vector<int64_t> numbers(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    // Each thread writes only its own slot of a vector already at full size, so no lock is needed.
    threads.emplace_back([&gs, &numbers, i] {
      ThreadStruct ts(&gs);
      numbers[i] = ts.threadNumber;
    });
  }
  for (auto& t : threads) t.join();
  // The set sorts and drops duplicates, so the checks prove consecutive numbers in whatever order
  // the threads ran: with first at 7, they are 7, 8, 9 and 10.
  std::set<int64_t> seen(numbers.begin(), numbers.end());
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(*seen.begin(), first);
  EXPECT_EQ(*seen.rbegin(), first + 3);
  ThreadStruct next(&gs);
  EXPECT_EQ(next.threadNumber, first + 4);
}

TEST(ThreadStructTest, InitialState) {
  TestContext c;
  EXPECT_EQ(c.ts->debugFlags, 14u);  // categories 1, 2 and 3 before the verbose letters
  EXPECT_FALSE(c.ts->debugFlagsParsed);
  EXPECT_EQ(c.ts->copyBuffer, nullptr);  // made at its first use
  EXPECT_EQ(c.ts->tokenBufferSize, 50000);
  EXPECT_EQ(std::string(c.ts->tokenBuffer, 20), std::string(20, '0'));
  EXPECT_EQ(c.ts->regexMatchCapacity, 100);
  EXPECT_STREQ(c.ts->productLabel.text, "Quorlin");
  EXPECT_TRUE(c.ts->printErrors);
  EXPECT_NE(c.ts->tarvicFunctionMap, nullptr);
}

// The copy buffer is as large as the largest use so far wanted (64 kB at least, 1 MB at
// the most), and every byte of it is usable.
TEST(ThreadStructTest, CopyBufferGrowsToWhatItsUsesWant) {
  TestContext c;
  struct Case {
    int64_t want, size;
  } cases[] = {
      {1, 65536},
      {65536, 65536},
      {65537, 131072},
      {100, 131072},           // a smaller use keeps the larger block
      {300000, 524288},
      {5 << 20, 1048576},      // capped at the most
      {1048576, 1048576},
  };
  for (const Case& k : cases) {
    // The cases share one context, so each starts from the block the last one left. For 300000,
    // 262144 is too small and the size becomes 524288. A 5 MB request gets only 1 MB, so callers
    // must go by copyBufferSize.
    char* block = c.ts->CopyBuffer(k.want);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(c.ts->copyBufferSize, k.size) << k.want;
    memset(block, 'c', static_cast<size_t>(c.ts->copyBufferSize));
  }
}

TEST(ThreadStructTest, ScratchTableFamiliesAreAHeadAndTailWithANumberOrNothingBetween) {
  TestContext c;
  EXPECT_FALSE(c.ts->IsScratchTableName("main_table_update"));  // none named yet
  // Each pair is a family's head and tail. With the second pair, pre_f_main_table_p12_suf leaves
  // 12 between them and matches; pre_f_main_table_p1x_suf leaves 1x and does not.
  c.ts->scratchTableNames = {{"main_table_update", ""}, {"pre_f_main_table_p", "_suf"}, {"", "x"}};
  struct Case {
    const char* name;
    bool scratch;
  } cases[] = {
      {"main_table_update", true},
      {"MAIN_TABLE_UPDATE", true},  // table names compare without case
      {"main_table_update7", true},
      {"main_table", false},
      {"main_table_update_x", false},
      {"main_table_updat", false},
      {"pre_f_main_table_p_suf", true},
      {"pre_f_main_table_p12_suf", true},
      {"pre_f_main_table_p1x_suf", false},
      {"pre_f_main_table_p12", false},  // the tail is part of the name
      {"f_main_table_p12_suf", false},
      {"x", false},  // a family without a head names nothing
  };
  for (const Case& k : cases) EXPECT_EQ(c.ts->IsScratchTableName(sstring(k.name)), k.scratch) << k.name;
}

TEST(ThreadStructTest, MarkGlobalsInitializedOnlyOnce) {
  TestContext c;
  c.ts->MarkGlobalsInitialized();
  EXPECT_TRUE(c.gs->globalsInitialized);
  try {
    c.ts->MarkGlobalsInitialized();
    FAIL() << "a second call must raise";
  } catch (const sstring& message) {
    EXPECT_STREQ(message.text, "$lang_messages.ERROR_INTERNAL_MISC");
  }
  EXPECT_TRUE(c.ts->errorRegistered);
  // Catching the exception does not reset the error state; the flag stays set until ClearError.
  c.ts->ClearError();
  EXPECT_FALSE(c.ts->errorRegistered);
  EXPECT_EQ(c.ts->errorStream->str(), "");
}

TEST(ThreadStructTest, RegexMatchCapacityGrowsForManyGroups) {
  TestContext c;
  std::string manyGroups(160, '(');
  manyGroups += std::string(140, 'a');
  c.ts->EnsureRegexMatchCapacity(manyGroups.c_str());
  EXPECT_EQ(c.ts->regexMatchCapacity, 320);
  TestContext d;
  // A fresh context is needed because c has already grown. Here 150 brackets leave the capacity at
  // 100, so having more brackets than the capacity is not by itself enough to grow it.
  std::string shortPattern(150, '(');
  d.ts->EnsureRegexMatchCapacity(shortPattern.c_str());
  EXPECT_EQ(d.ts->regexMatchCapacity, 100);
}

TEST(ThreadStructTest, TeardownLeavesReplacedStandardStreamAlone) {
  {
    TestContext c;
    // The context's own stream is deleted before its pointer is replaced, or it would leak. The
    // inner block ends the context before cout is checked.
    delete c.ts->outputStream;
    c.ts->outputStream = &std::cout;
  }
  std::cout << "";
  EXPECT_TRUE(std::cout.good());
}

TEST(ThreadStructTest, DataDirectoryPathKeepsOneTrailingSeparator) {
  DataDirectoryStateGuard savedState;
  // Before any set the path is the relative default.
  EXPECT_STREQ(get_log_analysis_info_directory().text, "VedIvuzidarInfo/");
  set_log_analysis_info_directory("/srv/quorlin/VedIvuzidarInfo");
  EXPECT_STREQ(get_log_analysis_info_directory().text, "/srv/quorlin/VedIvuzidarInfo/");
  set_log_analysis_info_directory("/srv/data/");
  EXPECT_STREQ(get_log_analysis_info_directory_text(), "/srv/data/");
  set_log_analysis_info_directory("VedIvuzidarInfo/");

  set_default_profile_path("/srv/data/default_profile.cfg");
  EXPECT_STREQ(get_default_profile_path().text, "/srv/data/default_profile.cfg");
}

TEST(ThreadStructTest, JoinPathPutsOneSeparator) {
  EXPECT_STREQ(JoinPath("a", "b").text, "a/b");
  EXPECT_STREQ(JoinPath("a/", "b").text, "a/b");
  EXPECT_STREQ(JoinPath("a/", "/b").text, "a/b");
  // An empty first part adds no separator, so the result stays relative instead of becoming /b.
  EXPECT_STREQ(JoinPath("", "b").text, "b");
}

TEST(ThreadStructTest, ErrorRaisedUnderHandlingIsReentryError) {
  TestContext c;
  // With this flag set, a raise throws a fixed text instead of its own message and registers
  // nothing.
  c.ts->handlingError = true;
  try {
    RAISE_MESSAGE(c.ts, "Internal: anything");
  } catch (const sstring& message) {
    EXPECT_STREQ(message.text, "Error occurred while handling error");
  }
  EXPECT_FALSE(c.ts->errorRegistered);
}

TEST(IdentityTest, VersionAndPlatform) {
  sstring version = get_version_string();
  int dots = 0;
  for (const char* p = version.text; *p; p++) dots += (*p == '.');
  EXPECT_EQ(dots, 3);
  EXPECT_STREQ(get_platform_name().text, "x64_linux");
}
