/*
 * Checks how OperationTracker reports progress and how ProgressMeter records warnings. The tracker
 * tests share a fixture whose thread state holds a ProgressMeter; a tracker given a key writes its
 * percentage there, and its debug lines go to stdout. Stdout is captured before a tracker is built
 * and, where closing output matters, read after its scope ends. The warning tests point the log
 * directory at a scratch folder and read the TaskLog file back.
 */
#include "core/operation_tracker.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "control/progress_meter.h"
#include "data_directory_support.h"
#include "test_support.h"

namespace {

// Bit 23 of debugFlags selects the lines that start with "[Q]".
const uint64_t kCategoryQ = 1ull << 23;

struct TrackerFixture : ::testing::Test {
  TestContext c;
  TrackerFixture() {
    c.ts->progressMeter = new ProgressMeter();
    c.ts->debugFlagsParsed = true;
  }
};

}  // namespace

TEST_F(TrackerFixture, ReportsAtEachIntervalStepOnly) {
  c.ts->debugFlags = kCategoryQ;
  testing::internal::CaptureStdout();
  {
    OperationTracker tracker(c.ts, "Database filter", "row", "r/s", 0, 500000, 10000, "filtering",
                             false, false, false);
    EXPECT_EQ(std::string(c.ts->progressMeter->substepPercent.text), "0.00");
    // One short of the first report position, 0 + 10000, so the percentage stays at 0.00.
    tracker.Update(c.ts, 9999);
    EXPECT_EQ(std::string(c.ts->progressMeter->substepPercent.text), "0.00");
    // 12000 of 500000 is 2.40%. The next report is due one interval after the reported position,
    // 12000 + 10000 = 22000, not at the next multiple of 10000.
    tracker.Update(c.ts, 12000);  // first report
    EXPECT_EQ(std::string(c.ts->progressMeter->substepPercent.text), "2.40");
    EXPECT_EQ(tracker.nextReportPosition, 22000);
    tracker.Update(c.ts, 21999);  // nothing
    tracker.Update(c.ts, 500000);  // the end
    EXPECT_EQ(std::string(c.ts->progressMeter->substepPercent.text), "100.00");
  }
  std::vector<std::string> lines = Lines(testing::internal::GetCapturedStdout());
  // Four updates give two lines, and the tracker's destructor, which ran before the capture ended,
  // adds none because the last constructor argument is false.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[Q]: Database filter performance [thread0]: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" current r/s; "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" avg r/s (row 12000 of 500000; 2.40% done)"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("(row 500000 of 500000; 100.00% done)"), std::string::npos) << lines[1];
}

TEST_F(TrackerFixture, VerboseBeginAndEndLines) {
  c.ts->debugFlags = kCategoryQ;
  testing::internal::CaptureStdout();
  { OperationTracker tracker(c.ts, "Sort merge", "row", "row/s", 0, 10, 100, nullptr, false, false, true); }
  std::vector<std::string> lines = Lines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[Q]: Beginning operation: 'Sort merge'");
  EXPECT_EQ(lines[1], "[Q]: Done with operation 'Sort merge'; total time: 0s");
}

// Without category Q nothing is written, and without a key no substep is touched.
TEST_F(TrackerFixture, QuietWithoutCategoryOrKey) {
  c.ts->debugFlags = 0;
  testing::internal::CaptureStdout();
  {
    OperationTracker tracker(c.ts, "Page flush", "page", "pages/sec", 0, 100, 10, nullptr, false,
                             false, true);
    for (int64_t p = 0; p <= 100; p++) tracker.Update(c.ts, p);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(c.ts->progressMeter->substepName.IsEmpty());
}

// An empty range and reports with no time between them give a complete percentage and a
// zero rate instead of a division by zero.
TEST_F(TrackerFixture, NoDivisionByZero) {
  c.ts->debugFlags = kCategoryQ;
  testing::internal::CaptureStdout();
  // Positions print relative to the start, so position 5 in the range 5 to 5 shows as row 0 of 0.
  OperationTracker tracker(c.ts, "Empty", "row", "r/s", 5, 5, 1, "x", false, false, false);
  tracker.startTime = tracker.lastReportTime = INT64_MAX;  // "now" is never later
  tracker.Update(c.ts, 5);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("]: 0 current r/s; 0 avg r/s (row 0 of 0; 100.00% done)"), std::string::npos)
      << out;
  EXPECT_EQ(OperationTracker::Rate(100, 0), 0);
  // The elapsed time is in microseconds: 100 units in half a second make 200 per second.
  EXPECT_EQ(OperationTracker::Rate(100, 500000), 200);
}

TEST_F(TrackerFixture, ResetsTemporaryStringsWhenAsked) {
  c.ts->debugFlags = 0;
  OperationTracker tracker(c.ts, "Scan", "row", "r/s", 0, 100, 10, nullptr, true, true, false);
  c.ts->TempStrdup("some temporary text");
  EXPECT_GT(c.ts->tempStringUsed, 0);
  // Position 10 reaches the first report position, and that update empties the temporary strings
  // made since construction.
  tracker.Update(c.ts, 10);
  EXPECT_EQ(c.ts->tempStringUsed, 0);
}

TEST(ProgressMeterTest, WarningReachesTheTaskLogOncePerKey) {
  // Declared first, so it is destroyed last, after the meter and the scratch directory object.
  DataDirectoryStateGuard savedState;
  TestContext c;
  ScratchDir dir;
  set_log_analysis_info_directory(dir.str().c_str());
  ProgressMeter meter;
  c.ts->debugFlags = 1ull << 3;  // "e"
  c.ts->debugFlagsParsed = true;
  testing::internal::CaptureStdout();
  meter.ReportWarning(c.ts, "NO_FILES_IN_LOG_SOURCE", "No files in source 1");
  // A repeated key replaces the stored text but adds neither a debug line nor a log line.
  meter.ReportWarning(c.ts, "NO_FILES_IN_LOG_SOURCE", "No files in source 2");
  meter.ReportWarning(c.ts, "INDEX_ON_VARCHAR_FIELD_page", "Index on page");
  std::vector<std::string> debug = Lines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(debug, (std::vector<std::string>{"[e]: WARNING: No files in source 1",
                                             "[e]: WARNING: Index on page"}));
  EXPECT_EQ(std::string(meter.warnings["NO_FILES_IN_LOG_SOURCE"].text), "No files in source 2");
  EXPECT_EQ(meter.warnings.size(), 2u);

  std::vector<std::string> lines = Lines(ReadFileText(dir.path / "TaskLog"));
  ASSERT_EQ(lines.size(), 2u);
  // date, time, then WARNING, action, profile, remote host, two empty fields, message.
  auto fields = [](const std::string& line) {
    std::vector<std::string> f;
    std::istringstream in(line);
    // Empty fields between tabs are kept, but getline yields no field after a trailing tab.
    for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
    return f;
  };
  std::vector<std::string> f = fields(lines[0]);
  // Stops here on a short line, since f[8] is read below.
  ASSERT_EQ(f.size(), 9u) << lines[0];
  EXPECT_EQ(f[1].size(), 8u);  // hh:mm:ss
  EXPECT_EQ(f[2], "WARNING");
  EXPECT_EQ(f[5], "unknown");
  EXPECT_EQ(f[6], "-");
  // A message with blanks is quoted.
  EXPECT_EQ(f[8], "\"No files in source 1\"");
  EXPECT_EQ(fields(lines[1])[8], "\"Index on page\"");
}

TEST(ProgressMeterTest, ConcurrentWarningsLogEachKeyOnce) {
  DataDirectoryStateGuard savedState;
  TestContext c;
  ScratchDir dir;
  set_log_analysis_info_directory(dir.str().c_str());
  ProgressMeter meter;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    // The meter is shared by reference; i is copied because the loop changes it while threads run.
    threads.emplace_back([&meter, i]() {
      TestContext own;
      own.ts->debugFlags = 0;
      own.ts->debugFlagsParsed = true;
      // Eight threads make 160 calls over four keys, so exactly four lines may reach the log, even
      // with debug flags at 0.
      for (int k = 0; k < 20; k++)
        meter.ReportWarning(own.ts, ("KEY_" + std::to_string(k % 4)).c_str(),
                            ("from thread " + std::to_string(i)).c_str());
    });
  }
  // All writers must have finished before the log and warnedKeys are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(Lines(ReadFileText(dir.path / "TaskLog")).size(), 4u);
  EXPECT_EQ(meter.warnedKeys.size(), 4u);
}
