// Tasks of the built program watched from outside: the progress file of a long action,
// cancelling it, a writer refused while another task writes the profile, and the
// housekeeping at the end of a run.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "control/tasks.h"
#include "core/file_lock.h"
#include "core/numbers.h"
#include "database/database.h"
#include "program_fixture.h"

namespace fs = std::filesystem;

namespace {

// An action that reports a step and runs for up to a minute, a piece of its work between
// two reports of its position.
const char* kLongTask = R"(
  long_task = {
    shortcut = "lt"
    expression = `
start_progress_meter_step("reading_log_data");
set_progress_meter_maximum(6000);
int i = 0;
while (i < 6000) (
  set_progress_meter_position(i);
  sleep_milliseconds(10);
  i = i + 1;
);
"finished"
`
  }
  database_access = {
    shortcut = "dba"
    expression = `get_database_access(); "access granted"`
  }
)";

void SetAgeTaskProgramTest(const fs::path& path, int64_t seconds) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class TaskProgramTest : public ProgramTest {
 protected:
  // Runs the action until it stops at the named point, asks it to cancel there, and lets
  // it go on to its end; id receives its task id.
  ProgramResult CancelledAt(const std::vector<std::string>& arguments, std::map<std::string, std::string> env,
                            const std::string& point, std::string& id);

  void SetUp() override {
    ProgramTest::SetUp();
    std::string actions = ReadFileText(data / "actions.cfg");
    actions.insert(actions.rfind('}'), kLongTask);
    WriteFileText(data / "actions.cfg", actions);
    AddProfile("alpha", "First");
    // The progress file of a run on this profile is rewritten twenty times a second.
    std::string profile = ReadFileText(data / "profiles" / "alpha.cfg");
    size_t at = profile.find("progress_page_interval = \"5\"");
    ASSERT_NE(at, std::string::npos);
    profile.replace(at, std::string("progress_page_interval = \"5\"").size(), "progress_page_interval = \"0.05\"");
    WriteFileText(data / "profiles" / "alpha.cfg", profile);
  }
};


// Waits until the run has stopped itself at its named point (QUORLIN_TEST_STOP_AT).
void WaitUntilStopped(const StartedProgram& run) {
  int status = 0;
  ASSERT_EQ(waitpid(run.pid, &status, WUNTRACED), run.pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "the run ended before its stop point";
}

bool Exited(pid_t pid) {
  // Without reaping: the output is read to its end before the status is collected.
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

TEST_F(TaskProgramTest, LongActionShowsItsStepAndEndsCancelledWhenAsked) {
  StartedProgram run = Start({"-p", "alpha", "-a", "long_task"});
  ASSERT_GT(run.pid, 0);
  std::string id = std::to_string(run.pid);
  fs::path progressFile = data / "IPC" / ("Task-" + id + "-Progress.cfg");

  // The progress file, read as another process's page reads it, shows the step.
  std::string label;
  std::string steps;
  {
    DataDirectoryContext reader(data.string());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (label != "Reading log data" && !Exited(run.pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!fs::exists(progressFile)) continue;
      ConfigNode* progress = new_ConfigNode(reader.ts);
      read_task_progress(reader.ts, sstring(id.c_str()), progress);
      ConfigNode* stepLabel = progress->GetSubnode(reader.ts, "step.0.label", false, false, false, false);
      if (stepLabel != nullptr) label = stepLabel->GetStringValue(reader.ts);
      ConfigNode* count = progress->GetSubnode(reader.ts, "number_of_steps", false, false, false, false);
      if (count != nullptr) steps = count->GetStringValue(reader.ts);
      delete_ConfigNode(reader.ts, progress);
    }
  }
  EXPECT_EQ(label, "Reading log data");
  EXPECT_EQ(steps, "1");
  // The status file is written just after the step shows in the progress file.
  fs::path statusFile = data / "IPC" / ("Task-" + id + "-Status");
  std::string status;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       status != "reading_log_data\n" && !Exited(run.pid) && std::chrono::steady_clock::now() < deadline;) {
    if (fs::exists(statusFile)) status = ReadFileText(statusFile);
    if (status != "reading_log_data\n") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, "reading_log_data\n");

  // Asked to cancel, the task ends with an error that says so and answers the request.
  WriteFileText(data / "IPC" / ("Task-" + id + ".cancel"), "CANCEL");
  ProgramResult r = FinishQuorlin(run);
  EXPECT_EQ(r.exitCode, 255) << r.output;
  EXPECT_TRUE(Contains(r.output, "#### Task " + id + " was cancelled\n")) << r.output;
  EXPECT_FALSE(Contains(r.output, "finished")) << r.output;
  EXPECT_EQ(ReadFileText(data / "IPC" / ("Task-" + id + ".cancelled")), "CANCELLED");
  EXPECT_FALSE(fs::exists(data / "IPC" / ("Task-" + id + ".cancel")));
  std::vector<std::string> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "BEGIN_TASK long_task alpha");
  EXPECT_EQ(events[1], "ERROR long_task alpha");
  // The page watching the task learns why it ended.
  EXPECT_TRUE(Contains(ReadFileText(progressFile), "error_message = \"Task " + id + " was cancelled\""));
}

TEST_F(TaskProgramTest, ASecondWriterIsRefusedWhileTheFirstHoldsTheWriteMark) {
  {
    // This test's process is the first writer of the profile's database.
    DataDirectoryContext writer(data.string());
    writer.gs->currentProfile = writer.gs->profiles->GetSubnode(writer.ts, "alpha");
    open_database(writer.ts, false);
    AcquireDatabaseWriteLock(writer.ts);
    std::string writerId = std::to_string(writer.ts->taskProcessId);
    EXPECT_EQ(ReadFileText(data / "Databases" / "alpha" / "main" / "writing_task_id"), writerId);

    struct Case {
      const char* action;
      const char* message;
    };
    const Case cases[] = {
        {"bd", "#### The database of profile 'alpha' cannot be built now: another task is writing it\n"},
        {"ud", "#### The database of profile 'alpha' cannot be updated now: another task is writing it\n"},
        {"rdd", "#### Data cannot be removed from the database of profile 'alpha' now: another task is writing it\n"},
    };
    for (const Case& k : cases) {
      ProgramResult r = Run({"-p", "alpha", "-a", k.action});
      EXPECT_EQ(r.exitCode, 255) << r.output;
      EXPECT_TRUE(Contains(r.output, k.message)) << r.output;
    }
    // A report waits for no writer outside real time: it is refused.
    ProgramResult report = Run({"-p", "alpha", "-a", "dba"});
    EXPECT_EQ(report.exitCode, 255) << report.output;
    EXPECT_TRUE(Contains(report.output, "#### The database of profile 'alpha' cannot be used now: task " + writerId +
                                            " is writing it\n"))
        << report.output;
    // The writer's process ends here; its mark stays behind.
    delete writer.ts->databaseLock;
    writer.ts->databaseLock = nullptr;
  }
  EXPECT_TRUE(fs::exists(data / "Databases" / "alpha" / "main" / "writing_task_id"));
  // A writer passes the check now that the first one is gone.
  ProgramResult afterwards = Run({"-p", "alpha", "-a", "rcrt"});
  EXPECT_EQ(afterwards.exitCode, 0) << afterwards.output;
  EXPECT_FALSE(Contains(afterwards.output, "another task is writing it")) << afterwards.output;
  ProgramResult report = Run({"-p", "alpha", "-a", "dba"});
  EXPECT_EQ(report.exitCode, 0) << report.output;
  EXPECT_TRUE(Contains(report.output, "access granted")) << report.output;
}

TEST_F(TaskProgramTest, EndOfARunCleansStaleFilesAndKeepsWhatALiveLockGuards) {
  fs::path ipc = data / "IPC";
  fs::path temporary = data / "TemporaryFiles";
  auto make = [](const fs::path& path, int64_t age) {
    WriteFileText(path, "x");
    SetAgeTaskProgramTest(path, age);
    return path;
  };
  const int64_t day = 86400;
  // A task that ended long ago and one that is live (its lock held by this process).
  fs::path deadLock = make(ipc / "Task-900-Lock", 2 * day);
  fs::path deadUser = make(ipc / "Task-900-Username", 2 * day);
  fs::path deadFolder = make(temporary / "Task900" / "part", 3 * day);
  SetAgeTaskProgramTest(temporary / "Task900", 3 * day);
  fs::path liveLock = make(ipc / "Task-901-Lock", 2 * day);
  FileLock live(nullptr, sstring(liveLock.c_str()), true, false, true);
  fs::path liveUser = make(ipc / "Task-901-Username", 2 * day);
  fs::path liveFolder = make(temporary / "Task901" / "part", 3 * day);
  SetAgeTaskProgramTest(temporary / "Task901", 3 * day);
  fs::path oldRequest = make(ipc / "HTTPRequest-3", 2 * day);
  fs::path deleteMe = make(temporary / "DeleteMe" / "leftover", 120);
  fs::path freshTemporary = make(temporary / "fresh.tmp", 5);

  ProgramResult r = Run({"-a", "lp"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  for (const fs::path& gone : {deadLock, deadUser, temporary / "Task900", oldRequest, deleteMe})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  for (const fs::path& kept : {liveLock, liveUser, liveFolder, freshTemporary}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::exists(ipc / "LastCleanup"));

  // A run within the minute after leaves what became stale meanwhile.
  fs::path laterRequest = make(ipc / "HTTPRequest-4", 2 * day);
  ProgramResult again = Run({"-a", "lp"});
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_TRUE(fs::exists(laterRequest));
  live.Release();
}

// Every run of a report leaves its task's files in the IPC folder (the task list shows an
// ended task until the clean-up takes it) and its master lock; none of them is left for
// good. Once they are old, the clean-up at the end of the next run takes every one, while
// the files of a task that still runs and a master lock that is still held stay, however
// old. So the folder holds the runs of the last minutes, not of all time.
TEST_F(TaskProgramTest, ReportRunsLeaveNothingTheCleanUpDoesNotTakeOnceOld) {
  fs::path ipc = data / "IPC";
  BuildProfile("web", SampleLogLines(20));
  auto names = [&]() {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(ipc)) found.insert(entry.path().filename().string());
    return found;
  };
  auto ofRun = [](const std::set<std::string>& found, const std::string& pid) {
    std::set<std::string> files;
    for (const std::string& name : found)
      if (name.rfind("Task-" + pid + "-", 0) == 0 || name == "MasterProcessLock." + pid) files.insert(name);
    return files;
  };
  fs::path out = scratch.path / "out";
  std::set<std::string> before = names();
  std::vector<std::string> runs;
  for (int i = 0; i < 3; i++) {
    Ok({"-p", "web", "-a", "grf", "-rn", "page", "-od", out.string()});
    std::set<std::string> after = names();
    std::set<std::string> added;
    for (const std::string& name : after)
      if (!before.count(name)) added.insert(name);
    // One task's files and its master lock, all under the run's process id.
    std::string pid;
    for (const std::string& name : added)
      if (name.rfind("MasterProcessLock.", 0) == 0) pid = name.substr(std::string("MasterProcessLock.").size());
    ASSERT_FALSE(pid.empty()) << "no master lock among the run's files";
    EXPECT_EQ(ofRun(added, pid), added);
    EXPECT_TRUE(added.count("Task-" + pid + "-Lock"));
    EXPECT_EQ(ProbeFileLock((ipc / ("Task-" + pid + "-Lock")).c_str()), LockProbe::kFree);
    runs.push_back(pid);
    before = after;
  }

  // A task that still runs and a master that still lives, both long ago started.
  fs::path liveLock = ipc / "Task-901-Lock";
  WriteFileText(liveLock, "");
  FileLock live(nullptr, sstring(liveLock.c_str()), true, false, true);
  WriteFileText(ipc / "Task-901-StartTime", "1\n");
  fs::path liveMaster = ipc / "MasterProcessLock.902";
  WriteFileText(liveMaster, "");
  FileLock master(nullptr, sstring(liveMaster.c_str()), true, false, true);
  for (const auto& entry : fs::directory_iterator(ipc)) SetAgeTaskProgramTest(entry.path(), 20 * 60);
  fs::remove(ipc / "LastCleanup");

  Ok({"-p", "web", "-a", "grf", "-rn", "page", "-od", out.string()});
  std::set<std::string> left = names();
  for (const std::string& pid : runs) EXPECT_EQ(ofRun(left, pid), std::set<std::string>()) << "run " << pid;
  for (const char* kept : {"Task-901-Lock", "Task-901-StartTime", "MasterProcessLock.902"})
    EXPECT_TRUE(left.count(kept)) << kept;
  // The master's check of a live process still finds its lock held.
  EXPECT_EQ(ProbeFileLock(liveMaster.c_str()), LockProbe::kHeld);
  live.Release();
  master.Release();
}

// Files made by a run get exactly the configured mode, whatever mask the process runs
// under.
TEST_F(TaskProgramTest, FilesOfARunTakeTheConfiguredModeExactly) {
  ASSERT_TRUE(SetSecurityPreference(data.string(), "default_permissions", "0660"));
  ProgramResult r;
  {
    ScopedUmask mask(077);
    r = Run({"-p", "alpha", "-a", "who"});
  }
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(ModeOf((data / "TaskLog").string()), 0660);
  EXPECT_EQ(ModeOf((data / "EmergencySpace").string()), 0660);
  bool sawProgress = false;
  for (const auto& entry : fs::directory_iterator(data / "IPC")) {
    if (entry.path().string().find("-Progress.cfg") == std::string::npos) continue;
    sawProgress = true;
    EXPECT_EQ(ModeOf(entry.path().string()), 0660) << entry.path();
  }
  EXPECT_TRUE(sawProgress);
}

// A cancel that comes when the task's work is done, with its final write, is answered:
// the task ends as it would have, and the one who asked is not left waiting.
ProgramResult TaskProgramTest::CancelledAt(const std::vector<std::string>& arguments,
                                          std::map<std::string, std::string> env, const std::string& point,
                                          std::string& id) {
  env["QUORLIN_TEST_STOP_AT"] = point;
  StartedProgram run = Start(arguments, env);
  EXPECT_GT(run.pid, 0);
  WaitUntilStopped(run);
  id = std::to_string(run.pid);
  WriteFileText(data / "IPC" / ("Task-" + id + ".cancel"), "CANCEL");
  kill(run.pid, SIGCONT);
  return FinishQuorlin(run);
}

TEST_F(TaskProgramTest, ACancelThatComesWithTheFinalWriteIsAnswered) {
  std::string id;
  ProgramResult r = CancelledAt({"-p", "alpha", "-a", "whoami"}, {}, "final_write", id);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(ReadFileText(data / "IPC" / ("Task-" + id + ".cancelled")), "CANCELLED");
  EXPECT_FALSE(fs::exists(data / "IPC" / ("Task-" + id + ".cancel")));
}

// An update asked to cancel before it commits stops without committing, also when the
// request comes after the progress thread last looked (here there is none): asked once
// its rows reached the main table, in its filter pass.
TEST_F(TaskProgramTest, AnUpdateObeysACancelUpToItsCommit) {
  std::vector<std::string> lines = SampleLogLines(30);
  BuildProfile("beta", std::vector<std::string>(lines.begin(), lines.begin() + 20));
  WriteLog("beta.log", lines);
  std::string id;
  ProgramResult r = CancelledAt({"-p", "beta", "-a", "ud"}, {{"NO_PROGRESS", "1"}}, "update_rows", id);
  EXPECT_EQ(r.exitCode, 255) << r.output;
  EXPECT_TRUE(Contains(r.output, "#### Task " + id + " was cancelled\n")) << r.output;
  EXPECT_EQ(ReadFileText(data / "IPC" / ("Task-" + id + ".cancelled")), "CANCELLED");
  // Nothing was committed: the next update adds the ten lines.
  ProgramResult next = Ok({"-p", "beta", "-a", "ud"});
  EXPECT_TRUE(Contains(next.output, "10 new log entries accepted")) << next.output;
  EXPECT_EQ(Query("beta", "select count(loadorder) from main_table")[0][0], "30");
}
