// Housekeeping on fixture folders: what is old goes, what a live lock holder guards
// stays, the throttles, and the terminate request and the lost master.

#include "control/cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/globals_struct.h"
#include "core/file_lock.h"
#include "core/ipc_files.h"
#include "core/spawn_process.h"
#include "data_directory_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const int64_t kMinute = 60;
const int64_t kDay = 86400;

// Makes the entry (not what a link points to) look modified that many seconds ago.
void SetAge(const fs::path& path, int64_t seconds) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class HousekeepingTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  fs::path data = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c{data.string()};
  fs::path ipc = data / "IPC";
  std::vector<std::unique_ptr<FileLock>> held;

  // A file of that age.
  fs::path Make(const fs::path& path, int64_t age, const std::string& text = "x") {
    WriteFileText(path, text);
    SetAge(path, age);
    return path;
  }
  // A file of that age whose lock is held, as a live process holds it.
  fs::path MakeHeld(const fs::path& path, int64_t age) {
    Make(path, age);
    held.push_back(std::make_unique<FileLock>(c.ts, sstring(path.c_str()), true, false, true));
    return path;
  }
};

}  // namespace

TEST_F(HousekeepingTest, IpcFolderKeepsWhatLiveTasksHoldAndDropsWhatIsStale) {
  // A live task: its lock is held, so its files stay however old they are.
  fs::path liveLock = MakeHeld(ipc / "Task-100-Lock", 40 * kDay);
  fs::path liveUser = Make(ipc / "Task-100-Username", 40 * kDay);
  fs::path liveStatus = Make(ipc / "Task-100-Status", 2 * kDay);
  fs::path liveStart = Make(ipc / "Task-100-StartTime", 40 * kDay);
  // A task that is gone: lock free and old; nothing reads its start time any more.
  fs::path deadLock = Make(ipc / "Task-200-Lock", 2 * kDay);
  fs::path deadUser = Make(ipc / "Task-200-Username", 2 * kDay);
  fs::path deadStart = Make(ipc / "Task-200-StartTime", 2 * kDay);
  // What an earlier pass left of a task once it had deleted its lock.
  fs::path orphanStart = Make(ipc / "Task-201-StartTime", 2 * kDay);
  // Free locks of young tasks: without a start time it goes; with a young one it stays;
  // with an old one both go.
  fs::path unknownAge = Make(ipc / "Task-300-Lock", 10);
  fs::path youngLock = Make(ipc / "Task-301-Lock", 10);
  fs::path youngStart = Make(ipc / "Task-301-StartTime", 10);
  fs::path staleLock = Make(ipc / "Task-302-Lock", 10);
  fs::path staleStart = Make(ipc / "Task-302-StartTime", 700);
  // Master locks: a free one older than ten minutes goes, a held one stays for ever.
  fs::path oldMaster = Make(ipc / "MasterProcessLock.1", 700);
  fs::path liveMaster = MakeHeld(ipc / "MasterProcessLock.2", 40 * kDay);
  // Requests: a day old goes untested; younger, only when nobody holds it.
  fs::path oldRequest = Make(ipc / "HTTPRequest-5", 2 * kDay);
  fs::path freeRequest = Make(ipc / "HTTPRequest-6", 700);
  fs::path heldRequest = MakeHeld(ipc / "HTTPRequest-7", 700);
  // Anything old enough, and nothing young.
  fs::path ancient = Make(ipc / "SomethingOld", 31 * kDay);
  fs::path young = Make(ipc / "Task-500-Status", 10);

  CleanIPCDirectory(c.ts);

  for (const fs::path& kept : {liveLock, liveUser, liveStatus, liveStart, youngLock, youngStart, liveMaster,
                               heldRequest, young})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  for (const fs::path& gone : {deadLock, deadUser, deadStart, orphanStart, unknownAge, staleLock, staleStart, oldMaster,
                               oldRequest, freeRequest, ancient})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_TRUE(fs::exists(ipc / "LastCleanup"));

  // Within the minute a second pass does nothing.
  fs::path later = Make(ipc / "HTTPRequest-8", 2 * kDay);
  CleanIPCDirectory(c.ts);
  EXPECT_TRUE(fs::exists(later));
  // Once the last pass is a minute old, it runs again.
  SetAge(ipc / "LastCleanup", kMinute + 5);
  CleanIPCDirectory(c.ts);
  EXPECT_FALSE(fs::exists(later));
}

TEST_F(HousekeepingTest, AFullIpcFolderIsEmptiedOverSeveralPassesOfBoundedWork) {
  // Ended tasks' files, three per task, far more than one pass deletes; a live task's old
  // files among them, which no pass deletes and which cost no pass anything.
  const int64_t tasks = kIPCDeletionsPerPass;
  std::vector<fs::path> stale;
  for (int64_t id = 1000; id < 1000 + tasks; id++) {
    std::string stem = "Task-" + std::to_string(id) + "-";
    for (const char* name : {"Lock", "PID", "Config"}) stale.push_back(Make(ipc / (stem + name), 2 * kDay));
  }
  std::vector<fs::path> live;
  for (const char* name : {"Lock", "PID", "Config"}) live.push_back(Make(ipc / (std::string("Task-999-") + name), 2 * kDay));
  held.push_back(std::make_unique<FileLock>(c.ts, sstring((ipc / "Task-999-Lock").c_str()), true, false, true));
  auto left = [&] {
    int64_t n = 0;
    for (const fs::path& path : stale) n += fs::exists(path) ? 1 : 0;
    return n;
  };

  CleanIPCDirectory(c.ts);
  int64_t afterOne = left();
  EXPECT_EQ(afterOne, static_cast<int64_t>(stale.size()) - kIPCDeletionsPerPass);
  // Stopped short: the mark is taken back, so the next process goes on at once.
  EXPECT_FALSE(fs::exists(ipc / "LastCleanup"));

  // Each process's pass goes on until one gets through, which marks the folder clean for
  // the minute.
  int64_t passes = 1;
  while (!fs::exists(ipc / "LastCleanup") && passes < 10) {
    CleanIPCDirectory(c.ts);
    passes++;
  }
  EXPECT_EQ(left(), 0);
  int64_t needed = static_cast<int64_t>(stale.size()) / kIPCDeletionsPerPass;
  EXPECT_GE(passes, needed);
  EXPECT_LE(passes, needed + 1);
  for (const fs::path& path : live) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST_F(HousekeepingTest, IpcDecisionsTable) {
  // name, age, held (its own lock held), kept after one pass.
  struct Case {
    const char* name;
    int64_t age;
    bool held;
    bool kept;
  };
  const Case cases[] = {
      // A running task (lock held): every file stays, young or ancient.
      {"Task-10-Lock", 40 * kDay, true, true},
      {"Task-10-PID", 40 * kDay, false, true},
      {"Task-10-Progress.cfg", 700, false, true},
      {"Task-10-StartTime", 10, false, true},
      // An ended task, old: all goes.
      {"Task-20-Lock", 2 * kDay, false, false},
      {"Task-20-PID", 700, false, false},
      {"Task-20-StartTime", 2 * kDay, false, false},
      // An ended task, recent (its lock under a minute, its start time young): all stays.
      {"Task-30-Lock", 10, false, true},
      {"Task-30-PID", 120, false, true},
      {"Task-30-StartTime", 120, false, true},
      // A task whose process died: lock free and over a minute old goes with its request
      // at once; its young files wait for their ten minutes; an old result goes.
      {"Task-40-Lock", 120, false, false},
      {"Task-40-Request", 120, false, false},
      {"Task-40-Result", 700, false, false},
      {"Task-40-PID", 120, false, true},
      // Files whose lock an earlier pass took: by their own age.
      {"Task-50-PID", 120, false, true},
      {"Task-50-ErrorMessage", 700, false, false},
      // Odd names: a task word with dashes or ending in Lock is its own lock.
      {"Task-60-Foo-Lock", 10, false, false},
      {"Task-61-XLock", 120, false, false},
      {"Task-62-Foo-Lock", 10, true, true},
      {"Task--Lock", 700, false, false},
      {"Task-x-PID", 120, false, true},
      {"HTTPRequest-9", 2 * kDay, false, false},
      {"Other", 700, false, false},
      {"Other2", 120, false, true},
      {"MasterProcessLock.77", 120, false, true},
      {"MasterProcessLock.78", 700, false, false},
      {"MasterProcessLock.79", 40 * kDay, false, false},
  };
  for (const Case& k : cases) {
    if (k.held)
      MakeHeld(ipc / k.name, k.age);
    else
      Make(ipc / k.name, k.age);
  }
  // A folder of a running task's name, and a link: a folder is cleaned by age inside (a
  // day), a link is deleted itself, never what it points to.
  fs::create_directory(ipc / "Task-10-Dir");
  fs::path inside = Make(ipc / "Task-10-Dir" / "f", 2 * kDay);
  SetAge(ipc / "Task-10-Dir", 40 * kDay);
  fs::path target = Make(data / "Target", 2 * kDay);
  fs::create_symlink(target, ipc / "Task-20-Link");
  SetAge(ipc / "Task-20-Link", 2 * kDay);

  CleanIPCDirectory(c.ts);

  for (const Case& k : cases) EXPECT_EQ(fs::exists(ipc / k.name), k.kept) << k.name;
  EXPECT_TRUE(fs::is_directory(ipc / "Task-10-Dir"));
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_FALSE(fs::is_symlink(ipc / "Task-20-Link"));
  EXPECT_TRUE(fs::exists(target));
}

namespace {

// The child side of the concurrent clean-up: passes over the folder until told to stop.
int CleanRepeatedly(const std::string& dataDir, int passes) {
  DataDirectoryContext child(dataDir);
  for (int i = 0; i < passes; i++) {
    std::error_code ignored;
    fs::remove(fs::path(dataDir) / "IPC" / "LastCleanup", ignored);
    CleanIPCDirectory(child.ts);
  }
  return 0;
}

}  // namespace

TEST_F(HousekeepingTest, TwoProcessesCleaningAtOnceKeepARunningTaskAndTakeTheRest) {
  // A running task among many ended ones; files that vanish while another lists them.
  MakeHeld(ipc / "Task-7-Lock", 2 * kDay);
  std::vector<fs::path> live = {ipc / "Task-7-Lock", Make(ipc / "Task-7-PID", 2 * kDay),
                                Make(ipc / "Task-7-StartTime", 2 * kDay)};
  std::vector<fs::path> stale;
  for (int id = 1000; id < 1150; id++)
    for (const char* word : {"Lock", "PID", "StartTime"})
      stale.push_back(Make(ipc / ("Task-" + std::to_string(id) + "-" + word), 2 * kDay));
  std::vector<pid_t> children;
  for (int i = 0; i < 2; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(CleanRepeatedly(data.string(), 6));
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (const fs::path& path : live) EXPECT_TRUE(fs::exists(path)) << path;
  for (const fs::path& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
}

TEST_F(HousekeepingTest, TemporaryFolderKeepsRunningTasksAndNeverFollowsLinks) {
  fs::path temporary = data / "TemporaryFiles";
  // The folder of a running task (its lock held) stays however old it is.
  MakeHeld(ipc / "Task-4242-Lock", 10);
  fs::path running = temporary / "Task4242";
  Make(running / "work.tmp", 3 * kDay);
  SetAge(running, 3 * kDay);
  fs::path ended = temporary / "Task4343";
  Make(ended / "work.tmp", 3 * kDay);
  SetAge(ended, 3 * kDay);
  // "Task" and anything but digits is an ordinary entry.
  fs::path named = Make(temporary / "TaskNotes", 3 * kDay);
  fs::path fresh = Make(temporary / "fresh.tmp", 10);
  // A link into a folder outside: the link goes, what it points to stays.
  ScratchDir outside;
  fs::path precious = outside.path / "precious.txt";
  WriteFileText(precious, "keep me");
  fs::path link = temporary / "link";
  fs::create_directory_symlink(outside.path, link);
  SetAge(link, 3 * kDay);

  CleanTemporaryDirectory(c.ts, sstring(temporary.c_str()));

  EXPECT_TRUE(fs::exists(running / "work.tmp"));
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_FALSE(fs::exists(named));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(ReadFileText(precious), "keep me");
}

TEST_F(HousekeepingTest, FoldersCleanedByAgeKeepHeldLocksAndTheirSubfolders) {
  fs::path locks = data / "Locks";
  fs::path freeLock = Make(locks / "ipc.lock", 2 * kDay);
  fs::path heldLock = MakeHeld(locks / "profile_alpha.lock", 2 * kDay);
  fs::path youngLock = Make(locks / "GeneratingReport_alpha.lock", 10);
  fs::path nested = Make(locks / "alpha" / "db_write_lock", 2 * kDay);
  fs::path exports = Make(data / "WebServerRoot" / "csv_export" / "table.csv", 2 * kDay);

  CleanDirectoryByAge(c.ts, sstring(locks.c_str()), kDay);
  EXPECT_FALSE(fs::exists(freeLock));
  EXPECT_TRUE(fs::exists(heldLock));
  EXPECT_TRUE(fs::exists(youngLock));
  EXPECT_FALSE(fs::exists(nested));
  EXPECT_TRUE(fs::is_directory(locks / "alpha"));  // folders stay, also empty
  EXPECT_TRUE(fs::exists(exports));                // not this folder
}

TEST_F(HousekeepingTest, OnePassPerHourPerProcessAndAMinuteAcrossProcesses) {
  // A second process cleaned less than a minute ago: this one does nothing.
  Make(ipc / "LastCleanup", 10, "LastCleanup\n");
  fs::path stale = Make(data / "TemporaryFiles" / "DeleteMe" / "old", 2 * kMinute);
  fs::path oldRequest = Make(ipc / "HTTPRequest-9", 2 * kDay);
  DoPeriodicTasks(c.ts, false);
  EXPECT_TRUE(fs::exists(stale));
  EXPECT_NE(c.gs->lastCleanupTime, 0);

  // This process passed a moment ago: not again within the hour, whatever the file says.
  SetAge(ipc / "LastCleanup", 2 * kMinute);
  DoPeriodicTasks(c.ts, false);
  EXPECT_TRUE(fs::exists(stale));

  // A new globals object starts with a pass, the IPC folder included in the same pass.
  c.gs->lastCleanupTime = 0;
  DoPeriodicTasks(c.ts, false);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(oldRequest));
}

// What a process left to delete in the background when it ended goes once that process
// no longer runs; a running process's goes only after a day.
TEST_F(HousekeepingTest, DeletionsLeftByAnEndedProcessAreFinished) {
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  int status = 0;
  ASSERT_EQ(waitpid(ended, &status, 0), ended);
  fs::path deleteMe = data / "TemporaryFiles" / "DeleteMe";
  int64_t now = static_cast<int64_t>(time(nullptr));
  auto name = [](int64_t pid, int64_t seconds, int n) {
    return std::to_string(pid) + "_" + std::to_string(seconds) + "_" + std::to_string(n);
  };
  fs::path endedTree = deleteMe / name(ended, now, 0);
  Make(endedTree / "items" / "host" / "pool", 10);
  fs::path running = deleteMe / name(getppid(), now, 1);
  Make(running / "file", 10);
  fs::path own = deleteMe / name(getpid(), now, 2);
  Make(own / "file", 10);
  fs::path runningLongAgo = deleteMe / name(getppid(), now - 2 * kDay, 3);
  Make(runningLongAgo / "file", 10);
  fs::path other = Make(deleteMe / "other", 10);
  fs::path otherOld = Make(deleteMe / "other_old", 2 * kMinute);

  CleanupTemporaryData(c.ts);
  EXPECT_FALSE(fs::exists(endedTree));
  EXPECT_TRUE(fs::exists(running / "file"));
  EXPECT_TRUE(fs::exists(own / "file"));
  EXPECT_FALSE(fs::exists(runningLongAgo));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(fs::exists(otherOld));
}

TEST_F(HousekeepingTest, SessionCacheIsCleanedOnlyWithATimeout) {
  fs::path session = Make(data / "sessions_cache" / "s1", 2 * 3600);
  ASSERT_TRUE(SetSecurityPreference(data.string(), "server_session_timeout", "0"));
  {
    DataDirectoryContext fresh(data.string());
    CleanupTemporaryData(fresh.ts);
  }
  EXPECT_TRUE(fs::exists(session));
  ASSERT_TRUE(SetSecurityPreference(data.string(), "server_session_timeout", "3600"));
  fs::remove(ipc / "LastCleanup");
  {
    DataDirectoryContext fresh(data.string());
    CleanupTemporaryData(fresh.ts);
  }
  EXPECT_FALSE(fs::exists(session));
}

// ---- Ending the process: the terminate request and a lost master ----

// The child side: does nothing in a normal run.
TEST(HousekeepingChild, Run) {
  std::vector<std::string> rest;
  std::string mode = ChildHelperMode(rest);
  if (mode.empty()) GTEST_SKIP() << "only runs as a child of the housekeeping tests";
  DataDirectoryContext c(rest.at(0));
  c.gs->lastCleanupTime = GetProcessCurrentTime();  // no clean-up pass
  if (mode == "lost-master") SetMasterProcessId(std::stoll(rest.at(1)));
  DoPeriodicTasks(c.ts, true);
  _exit(3);  // went on
}

namespace {

// Runs this test program as a child in the helper mode; its exit status.
int RunChild(const std::string& mode, const std::vector<std::string>& rest) {
  std::vector<sstring> args = {"--gtest_filter=HousekeepingChild.Run", sstring(("--quorlin-child=" + mode).c_str())};
  for (const std::string& r : rest) args.push_back(sstring(r.c_str()));
  TestContext c;
  std::string command = OwnExecutablePath();
  return static_cast<int>(SpawnProcess(c.ts, command.c_str(), args, true, true));
}

}  // namespace

TEST_F(HousekeepingTest, TerminateFileEndsTheWatchingProcessAndLeavesKilled) {
  EXPECT_EQ(RunChild("terminate", {data.string()}), 3);
  EXPECT_FALSE(fs::exists(ipc / "Killed"));
  WriteFileText(ipc / "Terminate", "DIE\n");
  EXPECT_EQ(RunChild("terminate", {data.string()}), 0);
  EXPECT_FALSE(fs::exists(ipc / "Terminate"));
  EXPECT_EQ(ReadFileText(ipc / "Killed"), "Killed\n");
}

TEST_F(HousekeepingTest, AChildWhoseMasterIsGoneEnds) {
  // A master lock file nobody holds: the master has gone.
  Make(ipc / "MasterProcessLock.424242", 10);
  EXPECT_EQ(RunChild("lost-master", {data.string(), "424242"}), 0);
  // A master that holds its lock keeps the child going.
  MakeHeld(ipc / "MasterProcessLock.434343", 10);
  EXPECT_EQ(RunChild("lost-master", {data.string(), "434343"}), 3);
}
