// The task built-ins as the built program runs them: a task started by run_task and
// caught in a loop is cancelled from another process; a database build and update are
// started from Tarvic in the background, followed through the task list and the
// progress file, and end with the database built; a report is handed to a child run.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/tasks.h"
#include "core/thread_struct.h"
#include "program_fixture.h"

namespace fs = std::filesystem;

namespace {

// The first n lines of a file.
std::string HeadTaskBuiltinsProgramTest(const fs::path& path, size_t n) {
  std::ifstream in(path);
  std::string text;
  std::string line;
  for (size_t i = 0; i < n && std::getline(in, line); i++) text += line + "\n";
  return text;
}

bool WaitForTaskBuiltinsProgramTest(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class TaskBuiltinsProgramTest : public ProgramTest {
 protected:
  fs::path stopFile;

  void SetUp() override {
    ProgramTest::SetUp();
    stopFile = scratch.path / "stop";
    // Actions that start work in another task and then stay until the test lets them
    // go: a run of the program is the master of the tasks it starts, which end with it.
    std::string wait = "int n = 0; while (!file_exists('" + stopFile.string() +
                       "') and (n < 1200)) (sleep_milliseconds(100); n = n + 1;); ";
    std::string actions = ReadFileText(data / "actions.cfg");
    actions.insert(actions.rfind('}'), R"(
  spin = {
    shortcut = "spin"
    expression = `int until = now() + 120; int i = 0; while (now() < until) (i = i + 1;); "spun out"`
  }
  run_spin = {
    shortcut = "rspin"
    expression = `node_as_string(run_task('schedule.spinning'))`
  }
  background_build = {
    shortcut = "bgb"
    expression = `build_database('web', ''); )" + wait + R"("parent done"`
  }
  background_update = {
    shortcut = "bgu"
    expression = `update_database('web', 'r7'); )" + wait + R"("parent done"`
  }
  report_child = {
    shortcut = "grc"
    expression = `generate_report('web', 'r9'); )" + wait + R"("parent done"`
  }
)");
    WriteFileText(data / "actions.cfg", actions);
  }

  // The task list as get_task_info gives it, read in this process.
  struct Task {
    std::string id, profile, parentPid;
    bool active = false;
  };
  std::vector<Task> Tasks() {
    DataDirectoryContext reader(data.string());
    ConfigNode* result = reader.ts->EvaluateCodeText("get_task_info()");
    ConfigNode* list = result->GetNodeValue(reader.ts);
    std::vector<Task> tasks;
    auto text = [&](ConfigNode* task, const char* name) {
      ConfigNode* node = task->GetSubnode(reader.ts, name, false, false, false, false);
      return node != nullptr ? std::string(node->GetStringValue(reader.ts)) : std::string();
    };
    for (int64_t i = 0; i < list->SubnodeCount(); i++) {
      ConfigNode* task = list->SubnodeAt(i);
      tasks.push_back({task->GetName(), text(task, "profile"), text(task, "parent_pid"), text(task, "active") == "true"});
    }
    delete_ConfigNode(reader.ts, list);
    delete_ConfigNode(reader.ts, result);
    return tasks;
  }

  // The id of a live task started by the process for the profile, or "".
  std::string LiveChild(pid_t parent, const std::string& profile) {
    for (const Task& task : Tasks())
      if (task.parentPid == std::to_string(parent) && task.profile == profile && task.active) return task.id;
    return "";
  }

  // Entries of the progress file of the task as get_progress_info reads them.
  std::map<std::string, std::string> Progress(const std::string& id, const std::vector<std::string>& paths) {
    DataDirectoryContext reader(data.string());
    ConfigNode* result = reader.ts->EvaluateCodeText(("get_progress_info('" + id + "', 'volatile.watch')").c_str());
    delete_ConfigNode(reader.ts, result);
    std::map<std::string, std::string> values;
    for (const std::string& path : paths) {
      ConfigNode* node = reader.gs->volatileRoot->GetSubnode(reader.ts, ("watch." + path).c_str(), false, false,
                                                            false, false);
      values[path] = node != nullptr ? node->GetStringValue(reader.ts) : "<missing>";
    }
    return values;
  }

  // Whether the task still holds its lock, seen in this data directory.
  bool Running(const std::string& id) {
    DataDirectoryContext reader(data.string());
    return TaskIsRunning(reader.ts, std::stoll(id));
  }

  std::vector<std::string> CancelFiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data / "IPC")) {
      std::string name = entry.path().filename().string();
      if (name.find(".cancel") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  int64_t RowCount(const std::string& profile) {
    ProgramResult result = Run({"-p", profile, "-a", "esq", "-sql_query", "select count(loadorder) from main_table"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    auto rows = EsqRows(result.output);
    return rows.empty() ? -1 : std::stoll(rows[0][0]);
  }

  fs::path SampleLog(size_t lines) {
    fs::path log = scratch.path / "access.log";
    WriteFileText(log, HeadTaskBuiltinsProgramTest(fs::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" / "elastic_apache_logs_2015.log", lines));
    return log;
  }
};

}  // namespace

TEST_F(TaskBuiltinsProgramTest, ALoopingTaskStartedByRunTaskEndsWhenCancelled) {
  AddProfile("alpha", "First");
  WriteFileText(data / "schedule.cfg",
                "schedule = {\n  spinning = {\n    disabled = \"false\"\n    month = \"*\"\n    day = \"*\"\n"
                "    hour = \"*\"\n    minute = \"*\"\n    actions = {\n      s = {\n        type = \"spin\"\n"
                "        profile = \"alpha\"\n      }\n    }\n  }\n}\n");
  StartedProgram parent = Start({"-a", "rspin"});
  ASSERT_GT(parent.pid, 0);
  std::string id;
  ASSERT_TRUE(WaitForTaskBuiltinsProgramTest([&] { return !(id = LiveChild(parent.pid, "alpha")).empty(); })) << FinishQuorlin(parent).output;

  auto start = std::chrono::steady_clock::now();
  {
    DataDirectoryContext asker(data.string());
    ConfigNode* result = asker.ts->EvaluateCodeText(("cancel_task('" + id + "')").c_str());
    delete_ConfigNode(asker.ts, result);
  }
  auto waited = std::chrono::steady_clock::now() - start;
  // The task answered: cancel_task did not wait out its ten seconds, and the task has
  // ended (its process lets go of the task's lock as it exits).
  EXPECT_LT(waited, std::chrono::milliseconds(9900));
  EXPECT_TRUE(WaitForTaskBuiltinsProgramTest([&] { return !Running(id); }, std::chrono::seconds(10)));
  EXPECT_TRUE(CancelFiles().empty());

  // run_task reports the child's end and why.
  ProgramResult r = FinishQuorlin(parent);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_FALSE(Contains(r.output, "spun out")) << r.output;
  std::string text;
  for (char ch : r.output)
    if (ch != '\r') text.push_back(ch);
  EXPECT_TRUE(Contains(text, "alpha = {\n      retval = \"255\"\n      error_message = \"Task " + id + " was cancelled"))
      << text;
  EXPECT_TRUE(CancelFiles().empty());
}

TEST_F(TaskBuiltinsProgramTest, BuildAndUpdateStartedFromTarvicRunInTheBackground) {
  fs::path log = SampleLog(40);
  ProgramResult created = Run({"-a", "cp", "-log", log.string(), "-name", "web"});
  ASSERT_EQ(created.exitCode, 0) << created.output;

  struct Case {
    const char* parentAction;
    const char* action;
    const char* reportId;
    size_t appended;
    int64_t rows;
  };
  const Case cases[] = {{"bgb", "build_database", "", 0, 40}, {"bgu", "update_database", "r7", 5, 45}};
  std::vector<std::string> lines = Lines(HeadTaskBuiltinsProgramTest(fs::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" /
                                              "elastic_apache_logs_2015.log", 45));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.action);
    if (k.appended != 0) {
      std::ofstream out(log, std::ios::app);
      for (size_t i = 40; i < 40 + k.appended; i++) out << lines[i] << "\n";
    }
    fs::remove(stopFile);
    StartedProgram parent = Start({"-a", k.parentAction});
    ASSERT_GT(parent.pid, 0);
    // The task appears in the list, for the profile, started by this run.
    std::string id;
    ASSERT_TRUE(WaitForTaskBuiltinsProgramTest([&] { return !(id = LiveChild(parent.pid, "web")).empty(); })) << FinishQuorlin(parent).output;
    // It ends, and its progress tells of the whole task.
    ASSERT_TRUE(WaitForTaskBuiltinsProgramTest([&] { return !Running(id); }));
    std::map<std::string, std::string> progress =
        Progress(id, {"exists", "major_task", "task_id", "label", "progress_meter_position", "step.0.label"});
    EXPECT_EQ(progress["exists"], "true");
    EXPECT_EQ(progress["major_task"], k.action);
    EXPECT_EQ(progress["task_id"], id);
    EXPECT_EQ(progress["label"], k.action == std::string("build_database") ? "Building the database"
                                                                           : "Updating the database");
    EXPECT_EQ(progress["progress_meter_position"], "100.00");
    EXPECT_NE(progress["step.0.label"], "<missing>");
    WriteFileText(stopFile, "");
    ProgramResult r = FinishQuorlin(parent);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "parent done")) << r.output;
    EXPECT_EQ(RowCount("web"), k.rows);
    // The report id reached the update.
    if (*k.reportId != 0) {
      EXPECT_EQ(ReadFileText(data / "Databases" / "web" / "main" / "writing_for_report_id"), k.reportId);
    }
  }
  bool built = false, updated = false;
  for (const auto& fields : Log()) {
    if (fields.size() > 4 && fields[2] == "END_TASK" && fields[4] == "web") {
      built = built || fields[3] == "build_database";
      updated = updated || fields[3] == "update_database";
    }
  }
  EXPECT_TRUE(built);
  EXPECT_TRUE(updated);
}

TEST_F(TaskBuiltinsProgramTest, AReportIsHandedToAChildRunOfTheProgram) {
  ProgramResult created = Run({"-a", "cp", "-log", SampleLog(5).string(), "-name", "web"});
  ASSERT_EQ(created.exitCode, 0) << created.output;
  StartedProgram parent = Start({"-a", "grc"});
  ASSERT_GT(parent.pid, 0);
  // The child is a run for the profile with the report option, which this version
  // refuses: its error stays among its task's values.
  fs::path ipc = data / "IPC";
  std::string childError;
  std::string childParent;
  ASSERT_TRUE(WaitForTaskBuiltinsProgramTest([&] {
    for (const auto& entry : fs::directory_iterator(ipc)) {
      std::string name = entry.path().filename().string();
      if (name.size() < 18 || name.compare(name.size() - 13, 13, "-ErrorMessage") != 0) continue;
      std::string text = ReadFileText(entry.path());
      if (!Contains(text, "GenerateReport")) continue;
      childError = text;
      std::string stem = name.substr(0, name.size() - 13);
      if (fs::exists(ipc / (stem + "-ParentPID"))) childParent = ReadFileText(ipc / (stem + "-ParentPID"));
      if (fs::exists(ipc / (stem + "-Config"))) childParent += "|" + ReadFileText(ipc / (stem + "-Config"));
      return true;
    }
    return false;
  })) << FinishQuorlin(parent).output;
  EXPECT_TRUE(Contains(childError, "GenerateReport() is deprecated")) << childError;
  EXPECT_EQ(childParent, std::to_string(parent.pid) + "\n|web\n");
  WriteFileText(stopFile, "");
  ProgramResult r = FinishQuorlin(parent);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}
