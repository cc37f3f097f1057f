// The progress and task built-ins in one process: the meter moved from Tarvic code (and
// left alone where the thread has none), another task's progress read into a node, the
// task list, cancel requests answered or not, task ids that could name other files, and
// the names kept from earlier versions.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

class ProgressBuiltinsTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  std::string data = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c{data};
  ThreadStruct* ts = c.ts;

  // A meter of this context's task whose file is written only when the test asks.
  ProgressMeter* MakeMeter() {
    setenv("NO_PROGRESS", "1", 1);
    ts->progressMeter = new ProgressMeter(ts);
    unsetenv("NO_PROGRESS");
    return ts->progressMeter;
  }

  // "type:text" of the result, or "error:" and the raised message.
  std::string Eval(const std::string& code) {
    try {
      ConfigNode* result = ts->EvaluateCodeText(code.c_str());
      std::string type = result->nodeType == CONFIG_NODE_BOOL    ? "bool"
                         : result->nodeType == CONFIG_NODE_INT64 ? "int64"
                         : result->nodeType == CONFIG_NODE_NODE  ? "node"
                                                                 : "string";
      std::string out = type + ":" + result->GetStringValue(ts);
      delete_ConfigNode(ts, result);
      return out;
    } catch (const sstring& message) {
      std::string text = message.text;
      ts->ClearError();
      return "error:" + text;
    }
  }

  std::string Value(const char* path) {
    ConfigNode* node = c.gs->root->GetSubnode(ts, path, false, false, false, false);
    return node != nullptr ? std::string(node->GetStringValue(ts)) : std::string("<missing>");
  }

  // The names in the IPC folder that belong to cancel requests.
  std::vector<std::string> CancelFiles() {
    std::vector<std::string> names;
    if (!fs::exists(fs::path(data) / "IPC")) return names;
    for (const auto& entry : fs::directory_iterator(fs::path(data) / "IPC")) {
      std::string name = entry.path().filename().string();
      if (name.find(".cancel") != std::string::npos) names.push_back(name);
    }
    return names;
  }
};

// ---- The thread's meter ----

TEST_F(ProgressBuiltinsTest, WithoutAMeterOnlyTheDescriptionMakesOne) {
  for (const char* code : {"set_progress_meter_maximum(50)", "set_progress_meter_position('7')",
                           "start_progress_meter_step('reading_log_data')",
                           "finish_progress_meter_step('reading_log_data')"}) {
    EXPECT_EQ(Eval(code), "string:") << code;
    EXPECT_EQ(ts->progressMeter, nullptr) << code;
  }
  setenv("NO_PROGRESS", "1", 1);
  EXPECT_EQ(Eval("set_progress_meter_description('Reading')"), "string:");
  unsetenv("NO_PROGRESS");
  ASSERT_NE(ts->progressMeter, nullptr);
  // No step was current: the text went nowhere.
  EXPECT_TRUE(ts->progressMeter->Steps().empty());
  EXPECT_EQ(ts->progressMeter->GetCurrentStepDescription(), "");
}

TEST_F(ProgressBuiltinsTest, StepsMaximumPositionAndDescriptionFromCode) {
  struct Case {
    const char* code;
    double maximum;
    double position;
    const char* description;
  };
  const Case cases[] = {
      {"start_progress_meter_step('reading_log_data'); set_progress_meter_maximum(200); "
       "set_progress_meter_position('12abc'); set_progress_meter_description('Reading a.log')",
       200, 12, "Reading a.log"},
      // The maximum is read as a number, the position as the leading number of its text.
      {"start_progress_meter_step('reading_log_data'); set_progress_meter_maximum('2.5e2'); "
       "set_progress_meter_position('abc')",
       250, 0, "-"},
      {"start_progress_meter_step('reading_log_data'); set_progress_meter_position(' 33.5 of 40')", 0, 33.5, "-"},
  };
  for (const Case& k : cases) {
    ProgressMeter* meter = MakeMeter();
    ASSERT_EQ(Eval(k.code), "string:") << k.code;
    std::vector<ProgressStep> steps = meter->Steps();
    ASSERT_EQ(steps.size(), 1u) << k.code;
    EXPECT_EQ(steps[0].name, "reading_log_data");
    EXPECT_EQ(steps[0].label, "Reading log data");
    EXPECT_EQ(steps[0].maximum, k.maximum) << k.code;
    EXPECT_EQ(meter->GetPosition(), k.position) << k.code;
    EXPECT_EQ(steps[0].description, k.description) << k.code;
    delete meter;
    ts->progressMeter = nullptr;
  }
}

TEST_F(ProgressBuiltinsTest, NoCurrentStepKeepsMaximumAndDescriptionButTakesThePosition) {
  ProgressMeter* meter = MakeMeter();
  ASSERT_EQ(Eval("start_progress_meter_step('a'); set_progress_meter_maximum(10); finish_progress_meter_step('a'); "
                 "set_progress_meter_maximum(99); set_progress_meter_description('later'); "
                 "set_progress_meter_position(5)"),
            "string:");
  std::vector<ProgressStep> steps = meter->Steps();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].maximum, 10);
  EXPECT_EQ(steps[0].description, "-");
  EXPECT_EQ(meter->CurrentStep(), -1);
  EXPECT_EQ(meter->GetPosition(), 5);

  // While the steps are being computed, starting and finishing change nothing.
  config_set_bool(ts, c.gs->volatileRoot, "computing_progress_steps", true);
  ASSERT_EQ(Eval("start_progress_meter_step('b'); finish_progress_meter_step('a')"), "string:");
  EXPECT_EQ(meter->Steps().size(), 1u);
  EXPECT_EQ(meter->CurrentStep(), -1);
  config_set_bool(ts, c.gs->volatileRoot, "computing_progress_steps", false);

  // A finish naming another step finishes the current one all the same.
  ASSERT_EQ(Eval("start_progress_meter_step('b'); finish_progress_meter_step('zzz')"), "string:");
  EXPECT_EQ(meter->CurrentStep(), -1);
  EXPECT_EQ(meter->LastFinishedStep(), 1);
}

TEST_F(ProgressBuiltinsTest, ProgressInfoReplacesTheStepsByValueOrByPath) {
  const char* table = "{ label = \"Importing\" step = { 0 = { operation = \"first\" label = \"First\" "
                      "suboperation_description = \"one\" \"value\" = 3 max_value = 9 } 1 = { operation = "
                      "\"second\" label = \"Second\" suboperation_description = \"-\" \"value\" = 0 "
                      "max_value = 0 } } }";
  // The same table as a node of the configuration tree, named by its path.
  ConfigNode* named = c.gs->volatileRoot->GetSubnode(ts, "p", false, false, true, false);
  ParseConfigText(ts, named, (std::string("p = ") + table).c_str(), "progress_test", CFG_MODE_DEFAULT);
  for (const std::string& code :
       {std::string("set_progress_info(string_to_node('") + table + "'))", std::string("set_progress_info('volatile.p')")}) {
    ProgressMeter* meter = MakeMeter();
    ASSERT_EQ(Eval(code), "string:") << code;
    std::vector<ProgressStep> steps = meter->Steps();
    ASSERT_EQ(steps.size(), 2u) << code;
    EXPECT_EQ(steps[0].label, "First");
    EXPECT_EQ(steps[0].maximum, 9);
    EXPECT_EQ(steps[1].name, "second");
    EXPECT_EQ(meter->TaskLabel(), "Importing");
    delete meter;
    ts->progressMeter = nullptr;
  }
  // A path that names no node is the lookup's error.
  EXPECT_EQ(Eval("set_progress_info('volatile.nothing_here')").rfind("error:", 0), 0u);
}

// ---- Tasks ----

TEST_F(ProgressBuiltinsTest, TaskIdListAndProgressOfThisTask) {
  EXPECT_EQ(Eval("current_task_id()"), "int64:" + std::to_string(getpid()));
  ProgressMeter* meter = MakeMeter();
  std::string id = std::to_string(meter->taskId);
  ASSERT_EQ(id, std::to_string(getpid()));
  ASSERT_EQ(Eval("start_progress_meter_step('reading_log_data'); set_progress_meter_maximum(8); "
                 "set_progress_meter_position(2)"),
            "string:");
  meter->WriteProgressFile();

  // The list has this task, live, with its process ids.
  ConfigNode* result = ts->EvaluateCodeText("get_task_info()");
  ConfigNode* tasks = result->GetNodeValue(ts);
  ASSERT_NE(tasks, nullptr);
  EXPECT_STREQ(tasks->GetName(), "task_info");
  auto field = [&](const char* name) {
    ConfigNode* node = tasks->GetSubnode(ts, (id + "." + name).c_str(), false, false, false, false);
    return node != nullptr ? std::string(node->GetStringValue(ts)) : std::string("<missing>");
  };
  EXPECT_EQ(field("pid"), id);
  EXPECT_EQ(field("active"), "true");
  delete_ConfigNode(ts, tasks);
  delete_ConfigNode(ts, result);

  // Its progress, read as a page reads it, into a node made for it.
  ASSERT_EQ(Eval("get_progress_info('" + id + "', 'volatile.watch.progress')"), "string:");
  EXPECT_EQ(Value("volatile.watch.progress.exists"), "true");
  EXPECT_EQ(Value("volatile.watch.progress.step.0.label"), "Reading log data");
  EXPECT_EQ(Value("volatile.watch.progress.step.0.max_value"), "8");
  EXPECT_EQ(Value("volatile.watch.progress.step.0.value"), "2");
  // The polling process leaves temporary data for the tasks it watches.
  EXPECT_FALSE(ts->cleanupAtExit);
}

TEST_F(ProgressBuiltinsTest, ProgressOfATaskWithoutAFileIsNoError) {
  ASSERT_EQ(Eval("get_progress_info('999999999', 'volatile.a.b.c')"), "string:");
  EXPECT_EQ(Value("volatile.a.b.c.exists"), "false");
}

TEST_F(ProgressBuiltinsTest, AProgressThatEndedInAnErrorShowsTheAlertPageAndEndsTheRunQuietly) {
  WriteFileText(fs::path(data) / "IPC" / "Task-777777-Progress.cfg",
                "progress = {\n  major_task = \"build_database\"\n  error_message = \"The log could not be read\"\n"
                "  error_traceback = \"at line 3\"\n  error_id = \"17\"\n} # progress\n");
  // The alert page shows the task's error; the quiet end that follows is no error of
  // this run.
  EXPECT_EQ(Eval("get_progress_info('777777', 'volatile.watch')"), "error:No error -- exit");
  EXPECT_EQ(Value("volatile.watch.exists"), "true");
  EXPECT_EQ(Value("volatile.error_message"), "The log could not be read");
  EXPECT_EQ(Value("command_line.display_page"), "templates.alert");
}

TEST_F(ProgressBuiltinsTest, TaskIdsThatAreNotDigitsAreRefusedBeforeAnyFileIsMade) {
  const char* ids[] = {"", "../../x", "12a", "-5", " 12", "1/2", "12345678901234567890"};
  for (const char* id : ids) {
    for (const std::string& code : {std::string("cancel_task('") + id + "')",
                                    std::string("get_progress_info('") + id + "', 'volatile.p')"}) {
      std::string out = Eval(code);
      EXPECT_EQ(out, std::string("error:'") + id +
                         "' is not a task id: a task id is the number of the task's process, in digits only")
          << code;
    }
  }
  EXPECT_TRUE(CancelFiles().empty());
  EXPECT_EQ(Value("volatile.p"), "<missing>");
}

TEST_F(ProgressBuiltinsTest, CancelReturnsWhenTheTaskAnswersAndLeavesNoFiles) {
  const std::string id = "4242424";
  fs::path cancel = fs::path(data) / "IPC" / ("Task-" + id + ".cancel");
  fs::path cancelled = fs::path(data) / "IPC" / ("Task-" + id + ".cancelled");
  // A cancelled file from an earlier request is no answer to this one.
  WriteFileText(cancelled, "CANCELLED");
  std::string seen;
  std::thread task([&] {
    // The task sees the request and answers it 300 ms later.
    while (!fs::exists(cancel)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = ReadFileText(cancel);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    WriteFileText(cancelled, "CANCELLED");
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Eval("cancel_task('" + id + "')"), "string:");
  auto waited = std::chrono::steady_clock::now() - start;
  task.join();
  EXPECT_EQ(seen, "CANCEL");
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(9));
  EXPECT_TRUE(CancelFiles().empty());
}

TEST_F(ProgressBuiltinsTest, CancelOfATaskThatNeverAnswersGivesUpAfterTenSeconds) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Eval("cancel_task('4242425')"), "string:");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(9900));
  EXPECT_TRUE(CancelFiles().empty());
}

// ---- Names of earlier versions ----

TEST_F(ProgressBuiltinsTest, RetiredNamesGiveTheirFixedValuesOrErrors) {
  struct Case {
    const char* code;
    const char* expected;
  };
  const Case cases[] = {
      {"generate_report_id('p', 'x=1')", "string:report_ids_are_deprecated"},
      {"cached_report_exists('p', 'r')", "bool:false"},
      {"display_cached_report('p', 'r')", "string:"},
      {"delete_cached_report('p', 'r')", "string:"},
      {"display_statistics_filters('a', 'b')", "error:Internal: display_statistics_filters() deprecated"},
      {"cancel_report('p', 'r')", "error:cancel_report() is no longer available"},
      {"report_progress_exists('p', 'r')", "error:report_progress_exists() is no longer implemented"},
  };
  for (const Case& k : cases) EXPECT_EQ(Eval(k.code), k.expected) << k.code;

  // The cached-report names evaluate their parameters; the erroring names never do.
  ASSERT_EQ(Eval("cached_report_exists(volatile.seen = 'yes', '')"), "bool:false");
  EXPECT_EQ(Value("volatile.seen"), "yes");
  for (const char* code : {"cancel_report(volatile.hidden = 'yes', '')",
                           "report_progress_exists(volatile.hidden = 'yes', '')",
                           "display_statistics_filters(volatile.hidden = 'yes', '')"}) {
    EXPECT_EQ(Eval(code).rfind("error:", 0), 0u) << code;
    EXPECT_EQ(Value("volatile.hidden"), "<missing>") << code;
  }

  // uniques does nothing on an internal database and is refused on a SQL one.
  ts->useSQLDatabase = 0;
  EXPECT_EQ(Eval("uniques('f', 'host', 'volatile.u')"), "string:");
  ts->useSQLDatabase = 1;
  EXPECT_EQ(Eval("uniques('f', 'host', 'volatile.u')"), "error:uniques is not implemented for MySQL datbaases");
  EXPECT_EQ(Value("volatile.u"), "<missing>");
}

}  // namespace
