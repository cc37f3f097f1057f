// The progress meter in one process: the step table, the progress file as a reader in
// another process parses it back, the hand-over of a raised error, cancel requests,
// the console line and the result files of a request.

#include "control/progress_meter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/numbers.h"
#include "data_directory_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for a scope (unset with a null value) and puts the old
// state back.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnvironment() {
    if (old_.has_value())
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A scratch data directory and a context bound to it.
class MeterTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  std::string data = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c{data};

  // The meter of the context's task; without a progress thread unless asked for, so that
  // the test decides when the file is written.
  ProgressMeter* MakeMeter(bool withThread = false) {
    ScopedEnvironment noProgress("NO_PROGRESS", withThread ? nullptr : "1");
    c.ts->progressMeter = new ProgressMeter(c.ts);
    return c.ts->progressMeter;
  }

  // The progress file of the meter's task as a reader gets it: exists, and the entries.
  ConfigNode* ReadProgress(ProgressMeter* meter) {
    ConfigNode* node = new_ConfigNode(c.ts);
    node->SetName(c.ts, "result");
    read_task_progress(c.ts, DecimalText(meter->taskId), node);
    return node;
  }

  std::string Value(ConfigNode* node, const char* path) {
    ConfigNode* found = node->GetSubnode(c.ts, path, false, false, false, false);
    return found != nullptr ? std::string(found->GetStringValue(c.ts)) : std::string("<missing>");
  }

  std::vector<std::string> Names(ProgressMeter* meter) {
    std::vector<std::string> names;
    for (const ProgressStep& step : meter->Steps()) names.push_back(step.name.text);
    return names;
  }
};

}  // namespace

// ---- Steps ----

TEST_F(MeterTest, DeclaredStepsTakeTheirLabelsAndPartsAreNumberedFromOne) {
  ProgressMeter* meter = MakeMeter();
  ProgressMeter::SetSteps(c.ts, {"reading_log_data__part_0", "reading_log_data__part_1", "erasing_database"});
  std::vector<ProgressStep> steps = meter->Steps();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(std::string(steps[0].label.text), "Reading log data (1)");
  EXPECT_EQ(std::string(steps[1].label.text), "Reading log data (2)");
  EXPECT_EQ(std::string(steps[2].label.text), "Erasing the database");
  EXPECT_EQ(std::string(steps[2].description.text), "-");

  // A step without a label is the lookup error, and nothing is declared.
  std::string raised = RaisedText(c.ts, [&] { ProgressMeter::SetSteps(c.ts, {"erasing_database", "no_such_step"}); });
  EXPECT_NE(raised, "<nothing raised>");
  EXPECT_EQ(meter->Steps().size(), 3u);
}

TEST_F(MeterTest, StartingAStepFinishesTheCurrentOneAndInsertsUndeclaredSteps) {
  ProgressMeter* meter = MakeMeter();
  ProgressMeter::SetSteps(c.ts, {"erasing_database", "reading_log_data"});
  ProgressMeter::StartStep(c.ts, "erasing_database", 40);
  meter->SetPosition(7);
  ProgressMeter::StartStep(c.ts, "reading_log_data", 0);
  std::vector<ProgressStep> steps = meter->Steps();
  EXPECT_EQ(steps[0].value, 40);  // finished: value = maximum
  EXPECT_GE(steps[0].endTime, steps[0].startTime);
  EXPECT_GT(steps[0].endTime, 0);
  EXPECT_EQ(meter->LastFinishedStep(), 0);
  EXPECT_EQ(meter->CurrentStep(), 1);
  EXPECT_EQ(meter->GetPosition(), 0);

  // Not declared: inserted right after the last finished step.
  ProgressMeter::StartStep(c.ts, "building_xref_tables", 5);
  ProgressMeter::StartStep(c.ts, "my_own_step", 5);
  EXPECT_EQ(Names(meter), (std::vector<std::string>{"erasing_database", "reading_log_data", "building_xref_tables",
                                                    "my_own_step"}));
  steps = meter->Steps();
  EXPECT_EQ(std::string(steps[2].label.text), "Building cross-reference tables");
  EXPECT_EQ(std::string(steps[3].label.text), "unknown");
  EXPECT_EQ(meter->CurrentStep(), 3);

  // The task's status names the step (once the meter stops, whatever the spacing of its
  // writes held back).
  meter->Kill(false);
  std::string status = ReadFileText(fs::path(data) / "IPC" / ("Task-" + std::to_string(meter->taskId) + "-Status"));
  EXPECT_EQ(status, "my_own_step\n");
}

TEST_F(MeterTest, StepsInQuickSuccessionWriteTheStatusFileOnceAndTheLatestNameLater) {
  fs::path statusFile;
  auto status = [&] { return fs::exists(statusFile) ? ReadFileText(statusFile) : std::string("<missing>"); };
  {
    // Without the progress thread: the first name at once, the others held back until
    // the meter stops.
    ProgressMeter* meter = MakeMeter();
    statusFile = fs::path(data) / "IPC" / ("Task-" + std::to_string(meter->taskId) + "-Status");
    auto begun = std::chrono::steady_clock::now();
    ProgressMeter::StartStep(c.ts, "erasing_database", 1);
    EXPECT_EQ(status(), "erasing_database\n");
    fs::file_time_type written = fs::last_write_time(statusFile);
    for (const char* name : {"reading_log_data", "building_xref_tables", "erasing_database", "reading_log_data"})
      ProgressMeter::StartStep(c.ts, name, 1);
    // Held back only while the first write is under 100 ms old: a machine slow enough to
    // take longer over these steps may write one of them, which is not what this checks.
    if (std::chrono::steady_clock::now() - begun < std::chrono::milliseconds(90)) {
      EXPECT_EQ(status(), "erasing_database\n");
      EXPECT_EQ(fs::last_write_time(statusFile), written);
    }
    meter->Kill(false);
    EXPECT_EQ(status(), "reading_log_data\n");
    delete meter;
    c.ts->progressMeter = nullptr;
  }
  {
    // With it: the latest name shows soon, while the task still runs.
    ProgressMeter* meter = MakeMeter(true);
    statusFile = fs::path(data) / "IPC" / ("Task-" + std::to_string(meter->taskId) + "-Status");
    ProgressMeter::StartStep(c.ts, "erasing_database", 1);
    ProgressMeter::StartStep(c.ts, "building_xref_tables", 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (status() != "building_xref_tables\n" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(status(), "building_xref_tables\n");
    meter->Kill(false);
  }
}

TEST_F(MeterTest, WithoutDeclaredStepsEveryStartAppendsAndTheFirstEntryIsBegunAgain) {
  ProgressMeter* meter = MakeMeter();
  ProgressMeter::StartStep(c.ts, "a", 10);
  ProgressMeter::StartStep(c.ts, "b", 10);
  ProgressMeter::StartStep(c.ts, "a", 10);
  EXPECT_EQ(Names(meter), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(meter->CurrentStep(), 0);
  EXPECT_EQ(meter->Steps()[2].startTime, 0);  // never begun
}

TEST_F(MeterTest, FinishingAnotherStepWarnsAndFinishesTheCurrentOne) {
  ProgressMeter* meter = MakeMeter();
  ProgressMeter::StartStep(c.ts, "a", 10);
  testing::internal::CaptureStdout();
  ProgressMeter::FinishStep(c.ts, "b");
  ProgressMeter::FinishStep(c.ts, "b");
  std::vector<std::string> lines = Lines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Attempting to finish process with type 'b' when type 'a' is active"), std::string::npos);
  EXPECT_NE(lines[1].find("### AUTOMATICALLY REMEDIED; FINISHING ACTUAL CURRENT STEP"), std::string::npos);
  EXPECT_NE(lines[2].find("Attempting to finish process with type 'b' when no step is active"), std::string::npos);
  EXPECT_EQ(meter->CurrentStep(), -1);
  EXPECT_EQ(meter->LastFinishedStep(), 0);
  EXPECT_EQ(meter->Steps()[0].value, 10);
}

TEST_F(MeterTest, ComputingProgressStepsChangesNothing) {
  ProgressMeter* meter = MakeMeter();
  config_set_bool(c.ts, c.gs->volatileRoot, "computing_progress_steps", true);
  ProgressMeter::StartStep(c.ts, "a", 10);
  EXPECT_TRUE(meter->Steps().empty());
  EXPECT_FALSE(fs::exists(fs::path(data) / "IPC" / ("Task-" + std::to_string(meter->taskId) + "-Status")));
  config_set_bool(c.ts, c.gs->volatileRoot, "computing_progress_steps", false);
  ProgressMeter::StartStep(c.ts, "a", 10);
  config_set_bool(c.ts, c.gs->volatileRoot, "computing_progress_steps", true);
  ProgressMeter::FinishStep(c.ts, "a");
  EXPECT_EQ(meter->CurrentStep(), 0);
}

TEST_F(MeterTest, SubstepPercentRewritesOnlyABracketedPercentage) {
  ProgressMeter* meter = MakeMeter();
  ProgressMeter::StartStep(c.ts, "a", 10);
  meter->SetCurrentStepDescription("Sorting rows [0.00%] of the table");
  meter->SetSubstepPercent(c.ts, "sorting", "37.50");
  EXPECT_EQ(std::string(meter->GetCurrentStepDescription().text), "Sorting rows [sorting 37.50%] of the table");
  meter->SetCurrentStepDescription("No figure here");
  meter->SetSubstepPercent(c.ts, "sorting", "40.00");
  EXPECT_EQ(std::string(meter->GetCurrentStepDescription().text), "No figure here");
}

// ---- The progress file ----

TEST_F(MeterTest, ATaskWithoutStepsShowsThePlaceholderStep) {
  ProgressMeter* meter = MakeMeter();
  meter->WriteProgressFile();
  ConfigNode* progress = ReadProgress(meter);
  EXPECT_EQ(Value(progress, "exists"), "true");
  EXPECT_EQ(Value(progress, "task_id"), std::to_string(getpid()));
  EXPECT_EQ(Value(progress, "progress_meter_position"), "0.00");
  EXPECT_EQ(Value(progress, "number_of_steps"), "0");
  EXPECT_EQ(Value(progress, "step.0.max_value"), "1");
  EXPECT_EQ(Value(progress, "step.0.percent_complete"), "0.0");
  EXPECT_EQ(Value(progress, "error_message"), "<missing>");
  delete_ConfigNode(c.ts, progress);

  // Another task's progress that does not exist, and an id that names no task.
  for (const char* id : {"999999999", "../x", ""}) {
    ConfigNode* none = new_ConfigNode(c.ts);
    read_task_progress(c.ts, id, none);
    EXPECT_EQ(Value(none, "exists"), "false") << id;
    delete_ConfigNode(c.ts, none);
  }
}

TEST_F(MeterTest, PositionOfTheCurrentStepAmongThreeAndTheStepsAroundIt) {
  ProgressMeter* meter = MakeMeter();
  ProgressMeter::SetSteps(c.ts, {"erasing_database", "reading_log_data", "building_xref_tables"});
  ProgressMeter::StartStep(c.ts, "erasing_database", 10);
  ProgressMeter::StartStep(c.ts, "reading_log_data", 100);
  meter->SetPosition(50);
  // The position reaches the step at the first write and the task's figure at the next.
  meter->WriteProgressFile();
  meter->WriteProgressFile();
  ConfigNode* progress = ReadProgress(meter);
  EXPECT_EQ(Value(progress, "progress_meter_position"), "50.00");
  EXPECT_EQ(Value(progress, "current_step"), "1");
  EXPECT_EQ(Value(progress, "number_of_steps"), "3");
  EXPECT_EQ(Value(progress, "step.0.percent_complete"), "100.0");
  EXPECT_EQ(Value(progress, "step.0.value"), "10");
  EXPECT_EQ(Value(progress, "step.1.value"), "50");
  EXPECT_EQ(Value(progress, "step.1.max_value"), "100");
  EXPECT_EQ(Value(progress, "step.1.percent_complete"), "50.00");
  EXPECT_EQ(Value(progress, "step.1.label"), "Reading log data");
  EXPECT_EQ(Value(progress, "step.2.percent_complete"), "0.0");
  EXPECT_EQ(Value(progress, "step.2.time_elapsed"), "0");
  delete_ConfigNode(c.ts, progress);

  // Beyond its maximum a step is complete, not more.
  meter->SetPosition(250);
  meter->WriteProgressFile();
  progress = ReadProgress(meter);
  EXPECT_EQ(Value(progress, "step.1.percent_complete"), "100.00");
  delete_ConfigNode(c.ts, progress);

  // The final write shows the task complete.
  meter->Kill(true);
  progress = ReadProgress(meter);
  EXPECT_EQ(Value(progress, "progress_meter_position"), "100.00");
  delete_ConfigNode(c.ts, progress);
}

// A step's maximum is written as printf's "%.0f" writes it: whole numbers of any size,
// halves rounded to even, a negative zero with its sign.
TEST_F(MeterTest, StepMaximumWrittenAsAWholeNumber) {
  // A step begun with a maximum of 0 keeps the one it has, so the negative zero is
  // given to the last step once it runs.
  const double maxima[] = {0, 7, 2.5, 3.5, 123456789012.0, 1e15, 1e20, -4, 0.49, -0.0};
  std::vector<sstring> names;
  for (size_t i = 0; i < sizeof(maxima) / sizeof(maxima[0]); i++) names.push_back("reading_log_data");
  ProgressMeter* meter = MakeMeter();
  ProgressMeter::SetSteps(c.ts, names);
  for (double maximum : maxima) ProgressMeter::StartStep(c.ts, "reading_log_data", maximum);
  meter->SetCurrentStepMaximum(-0.0);
  meter->WriteProgressFile();
  ConfigNode* progress = ReadProgress(meter);
  for (size_t i = 0; i < sizeof(maxima) / sizeof(maxima[0]); i++) {
    char expected[64];
    snprintf(expected, sizeof(expected), "%.0f", maxima[i]);
    EXPECT_EQ(Value(progress, ("step." + std::to_string(i) + ".max_value").c_str()), expected) << maxima[i];
  }
  delete_ConfigNode(c.ts, progress);
}

TEST_F(MeterTest, DeclaredStepsNoneBegunReportTheFirstWithThePosition) {
  ProgressMeter* meter = MakeMeter();
  ProgressMeter::SetSteps(c.ts, {"erasing_database", "reading_log_data"});
  meter->SetPosition(3);
  meter->WriteProgressFile();
  ConfigNode* progress = ReadProgress(meter);
  EXPECT_EQ(Value(progress, "current_step"), "0");
  EXPECT_EQ(Value(progress, "step.0.value"), "3");
  delete_ConfigNode(c.ts, progress);
}

// The task's position as a build's steps go by: the same step names for a second field,
// a position counted in bytes between two steps, a position beyond a step's maximum. It
// never goes back, and reads 100 only once the task is over.
TEST_F(MeterTest, TheTaskPositionNeverGoesBackAndReachesAHundredOnlyAtTheEnd) {
  ProgressMeter* meter = MakeMeter();
  ProgressMeter::SetSteps(c.ts, {"erasing_database", "reading_log_data", "creating_subitems_table",
                                 "creating_bottomlevelitems_table", "creating_subitems_table",
                                 "creating_bottomlevelitems_table"});
  double last = -1;
  auto read = [&](const std::string& when) {
    meter->WriteProgressFile();
    meter->WriteProgressFile();
    ConfigNode* progress = ReadProgress(meter);
    double position = std::stod(Value(progress, "progress_meter_position"));
    delete_ConfigNode(c.ts, progress);
    EXPECT_GE(position, last) << when;
    EXPECT_LT(position, 100.0) << when;
    last = position;
  };
  ProgressMeter::StartStep(c.ts, "erasing_database", 1);
  read("erasing");
  ProgressMeter::FinishStep(c.ts, "erasing_database");
  // Bytes read before the reading step is begun: no step's figure.
  meter->SetPosition(5000000);
  read("between the first two steps");
  ProgressMeter::StartStep(c.ts, "reading_log_data", 0);
  meter->SetPosition(7000000);
  read("reading with no maximum");
  ProgressMeter::FinishStep(c.ts, "reading_log_data");
  for (int field = 0; field < 2; field++) {
    for (const char* step : {"creating_subitems_table", "creating_bottomlevelitems_table"}) {
      ProgressMeter::StartStep(c.ts, step, 1);
      read(std::string(step) + " begun");
      meter->SetPosition(400);  // far beyond its maximum
      read(std::string(step) + " beyond its maximum");
      ProgressMeter::FinishStep(c.ts, step);
      read(std::string(step) + " finished");
    }
  }
  meter->Kill(true);
  ConfigNode* progress = ReadProgress(meter);
  EXPECT_EQ(Value(progress, "progress_meter_position"), "100.00");
  delete_ConfigNode(c.ts, progress);
}

// Whatever the texts hold, the reader gets them back as they were.
TEST_F(MeterTest, TextsWithQuotesAndLineEndsReadBackUnchanged) {
  ProgressMeter* meter = MakeMeter();
  ConfigNode* info = new_ConfigNode(c.ts);
  info->SetName(c.ts, "info");
  const std::string label = "Say \"hello\" # not a comment";
  const std::string description = "two\nlines and a \\ backslash {";
  info->SetSubnodeString(c.ts, "label", label.c_str());
  info->SetSubnodeString(c.ts, "step.s.operation", "x");
  info->SetSubnodeString(c.ts, "step.s.label", "Step \"one\"");
  info->SetSubnodeString(c.ts, "step.s.suboperation_description", description.c_str());
  info->SetSubnodeString(c.ts, "step.s.value", "2");
  info->SetSubnodeString(c.ts, "step.s.max_value", "4");
  meter->SetProgressInfo(c.ts, info);
  delete_ConfigNode(c.ts, info);
  // No step of such a table is begun: the first shows the position.
  meter->SetPosition(3);
  meter->ReportWarning(c.ts, "ODD KEY", "warned \"loudly\"");
  {
    MutexLockHolder hold(meter->mutex);
    meter->errorMessage = "failed: \"x\"";
    meter->errorTraceback = "at \"y\"\n  line 2";
    meter->errorId = "id\"3";
  }
  meter->errorPending = true;
  meter->WriteProgressFile();
  meter->errorPending = false;

  ConfigNode* progress = ReadProgress(meter);
  EXPECT_EQ(Value(progress, "major_task"), "internal");
  EXPECT_EQ(Value(progress, "label"), label);
  EXPECT_EQ(Value(progress, "step.0.label"), "Step \"one\"");
  EXPECT_EQ(Value(progress, "step.0.suboperation_description"), description);
  EXPECT_EQ(Value(progress, "step.0.value"), "3");
  EXPECT_EQ(Value(progress, "step.0.max_value"), "4");
  EXPECT_EQ(Value(progress, "error_message"), "failed: \"x\"");
  EXPECT_EQ(Value(progress, "error_traceback"), "at \"y\"\n  line 2");
  EXPECT_EQ(Value(progress, "error_id"), "id\"3");
  ConfigNode* warnings = progress->GetSubnode(c.ts, "warnings", false, false, false, false);
  ASSERT_NE(warnings, nullptr);
  ASSERT_EQ(warnings->NumNodes(c.ts), 1);
  EXPECT_EQ(std::string(warnings->GetSubnodeByNumber(c.ts, 0)->GetName()), "ODD KEY");
  EXPECT_EQ(std::string(warnings->GetSubnodeByNumber(c.ts, 0)->GetStringValue(c.ts)), "warned \"loudly\"");
  // The page that shows the error finds it in volatile.
  EXPECT_EQ(std::string(c.gs->volatileRoot->GetSubnode(c.ts, "error_id")->GetStringValue(c.ts)), "id\"3");
  delete_ConfigNode(c.ts, progress);
}

TEST_F(MeterTest, DetailsOfLogProcessingWhenAsked) {
  ProgressMeter* meter = MakeMeter();
  meter->WriteProgressFile();
  ConfigNode* progress = ReadProgress(meter);
  EXPECT_EQ(progress->GetSubnode(c.ts, "details")->NumNodes(c.ts), 0);
  delete_ConfigNode(c.ts, progress);

  meter->showDetails = true;
  meter->linesProcessed = 1200;
  meter->bytesProcessed = 50000;
  meter->WriteProgressFile();
  progress = ReadProgress(meter);
  EXPECT_EQ(Value(progress, "details.log_lines_processed.value"), "1200");
  EXPECT_EQ(Value(progress, "details.log_lines_processed.display_format_type"), "integer");
  EXPECT_EQ(Value(progress, "details.log_bytes_processed.value"), "50000");
  EXPECT_EQ(Value(progress, "details.log_bytes_processed.label"),
            "$lang_stats.progress.details.log_bytes_processed");
  EXPECT_EQ(Value(progress, "details.log_bytes_downloaded.value"), "<missing>");
  delete_ConfigNode(c.ts, progress);
}

// ---- Errors and cancel requests ----

TEST_F(MeterTest, ARaisedErrorIsInTheProgressFileBeforeItUnwindsTheTask) {
  for (bool withThread : {true, false}) {
    ProgressMeter* meter = MakeMeter(withThread);
    std::string shown;
    try {
      RAISE_MESSAGE(c.ts, "The disk is on fire");
    } catch (const sstring&) {
      // Read while the error is still the task's: the next write would drop it once cleared.
      ConfigNode* progress = ReadProgress(meter);
      shown = Value(progress, "error_message");
      delete_ConfigNode(c.ts, progress);
      c.ts->ClearError();
    }
    EXPECT_EQ(shown, "The disk is on fire") << withThread;
    delete meter;
    c.ts->progressMeter = nullptr;
  }
}

TEST_F(MeterTest, CancelFileEndsTheTaskAtItsNextSafePointAndIsAnswered) {
  ProgressMeter* meter = MakeMeter(true);
  ProgressMeter::StopIfCancelled(c.ts);  // nothing asked yet
  fs::path cancel = fs::path(data) / "IPC" / ("Task-" + std::to_string(meter->taskId) + ".cancel");
  fs::path cancelled = fs::path(data) / "IPC" / ("Task-" + std::to_string(meter->taskId) + ".cancelled");
  WriteFileText(cancel, "CANCEL");
  // The progress thread sees it at its next write (a second apart without a profile).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!meter->cancelRequested && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(meter->cancelRequested);
  // Nothing is answered until the task has ended.
  EXPECT_FALSE(fs::exists(cancelled));
  EXPECT_EQ(RaisedMessage(c.ts, [&] { ProgressMeter::StopIfCancelled(c.ts); }), "$lang_messages.ERROR_TASK_CANCELLED");
  meter->Kill(false);
  EXPECT_EQ(ReadFileText(cancelled), "CANCELLED");
  EXPECT_FALSE(fs::exists(cancel));
}

TEST_F(MeterTest, AMasterThatIsGoneEndsTheTaskQuietly) {
  ProgressMeter* meter = MakeMeter();
  meter->masterGone = true;
  EXPECT_EQ(RaisedText(c.ts, [&] { ProgressMeter::StopIfCancelled(c.ts); }).rfind("No error -- exit", 0), 0u);
}

// ---- Console line ----

TEST(ProgressConsoleLine, BarTextAndFieldsFillTheWidth) {
  struct Case {
    double position;
    const char* bar;
  };
  const Case cases[] = {
      {0, "[                    ] 0.00%"},
      {0.5, "[##########          ] 50.00%"},
      {0.04, "[=                   ] 4.00%"},    // 0.8 of a twentieth
      {0.025, "[-                   ] 2.50%"},   // 0.5 of a twentieth
      {0.01, "[                    ] 1.00%"},    // 0.2 of a twentieth
      {1, "[####################] 100.00%"},
      {7, "[####################] 100.00%"},   // held to the whole
  };
  for (const Case& k : cases) {
    std::string line = FormatProgressConsoleLine(131, "Reading", k.position, -1, 3723, "10 MB");
    EXPECT_EQ(line.size(), 131u) << k.position;
    EXPECT_NE(line.find(std::string(" ") + k.bar + "  01:02:03E RAM:10 MB "), std::string::npos) << line;
    EXPECT_EQ(line.rfind("Reading ", 0), 0u) << line;
  }
  std::string withEntries = FormatProgressConsoleLine(131, "Reading", 0, 1234, 5, "1 MB");
  EXPECT_NE(withEntries.find("0.00% 1234e 00:00:05E RAM:1 MB"), std::string::npos) << withEntries;
}

TEST(ProgressConsoleLine, LongTextIsCutInTheMiddle) {
  std::string text;
  for (int i = 0; i < 200; i++) text.push_back(static_cast<char>('a' + i % 26));
  std::string line = FormatProgressConsoleLine(131, text, 0.5, -1, 0, "1 MB");
  EXPECT_EQ(line.size(), 131u);
  // The room: 131 - (bar 29 + entries 0 + elapsed 9 + memory 8) - 5 = 80, even: 38 + "..."
  // + 38, and a blank up to the room.
  EXPECT_EQ(line.substr(0, 81), text.substr(0, 38) + "..." + text.substr(200 - 38) + "  ");
  // One character more of memory text: room 79, odd: 37 + "..." + 38.
  std::string odd = FormatProgressConsoleLine(131, text, 0.5, -1, 0, "12 MB");
  EXPECT_EQ(odd.substr(0, 80), text.substr(0, 37) + "..." + text.substr(200 - 38) + "  ");
  // No room at all: no text.
  std::string narrow = FormatProgressConsoleLine(40, text, 0.5, -1, 0, "1 MB");
  EXPECT_EQ(narrow.find('a'), std::string::npos) << narrow;
}

// The text of the line's step: its description or label, and for the reading of the log
// how much of it is read (the position while the step runs, all of it once done).
TEST(ProgressConsoleLine, AStepReadingTheLogShowsTheBytesRead) {
  auto step = [](const char* name, const char* label, const char* description, double maximum) {
    ProgressStep s;
    s.name = name;
    s.label = label;
    s.description = description;
    s.maximum = maximum;
    return s;
  };
  struct Case {
    ProgressStep step;
    bool runs;
    double position;
    const char* text;
  };
  const Case cases[] = {
      {step("reading_log_data", "Reading log data", "-", 4 * 1048576.0), true, 2097152, "Reading log data (2.00M of 4.00M, 50%)"},
      {step("reading_log_data__part_1", "Reading log data (2)", "Reading the log file /x/a.log", 2048), true, 2048,
       "Reading the log file /x/a.log (2.00K of 2.00K, 100%)"},
      {step("reading_log_data", "Reading log data", "-", 2048), false, 0, "Reading log data (2.00K of 2.00K, 100%)"},
      // A source whose size is not known beforehand: the label alone.
      {step("reading_log_data", "Reading log data", "-", 0), true, 500, "Reading log data"},
      {step("erasing_database", "Erasing the database", "-", 1), true, 0, "Erasing the database"},
      {step("creating_subitems_table", "Creating the subitems table", "Creating the subitems table of Page", 10), true,
       3, "Creating the subitems table of Page"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgressConsoleText(c.step, c.runs, c.position), c.text) << c.step.name;
}

// ---- Result files of a request ----

TEST_F(MeterTest, ResultFilesHoldHeadersAndTheWholeBody) {
  c.ts->requestId = "77";
  c.ts->responseExtraHeaders = "Set-Cookie: a=b\r\n";
  config_set_string(c.ts, c.gs->internal, "extra_http_headers", "Return-Code: 404\r\n");
  std::string body("page\0with a NUL", 15);
  SetResultPageWritten(false);
  write_task_result_page(c.ts, body);
  fs::path ipc = fs::path(data) / "IPC";
  EXPECT_EQ(ReadFileText(ipc / "Task-Result_77"),
            "Set-Cookie: a=b\r\nReturn-Code: 404\r\nContent-length: 15\r\n\r\n" + body + "\n");
  EXPECT_EQ(ReadFileText(ipc / "Task-ResultWritten_77"), "WRITTEN\n");
  EXPECT_TRUE(IsResultPageWritten());

  // HEAD: the headers alone, with the length of the body not sent.
  c.ts->requestMethod = "HEAD";
  write_task_result(c.ts, body, true);
  EXPECT_EQ(ReadFileText(ipc / "Task-Result_77"),
            "Set-Cookie: a=b\r\nReturn-Code: 404\r\nContent-length: 15\r\n\r\n\n");
  // Without a request nothing is written.
  c.ts->requestId = "";
  fs::remove(ipc / "Task-ResultWritten_77");
  write_task_result(c.ts, body, false);
  EXPECT_FALSE(fs::exists(ipc / "Task-ResultWritten_77"));
  SetResultPageWritten(false);
}
