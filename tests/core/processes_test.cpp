// IPC files, the master process, task registration, child processes and error
// registration across processes. Children are this test program itself, started in a
// helper mode (--quorlin-child=<mode>) that runs only the ChildHelper test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "core/charset.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/ipc_files.h"
#include "core/numbers.h"
#include "core/spawn_process.h"
#include "core/thread_ostream.h"
#include "config/data_directory.h"
#include "data_directory_support.h"

namespace fs = std::filesystem;

namespace {

// Waits until the path exists; false when the child process ends first. No clock
// bound: how long a loaded machine takes to start a child is not the test's business
// (CTest's time-out ends a run that hangs).
bool WaitForPathWhileChildRuns(const fs::path& path, pid_t child) {
  while (!fs::exists(path)) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return fs::exists(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The child side: waits until the path exists or the parent (the test) is gone.
void WaitForPathWhileParentLives(const fs::path& path, pid_t parent) {
  while (!fs::exists(path) && getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Arguments that make a child run only the helper test in the given mode.
std::vector<sstring> HelperArguments(const std::string& mode, const std::vector<std::string>& rest) {
  std::vector<sstring> args = {sstring("--gtest_filter=ChildHelper.Run"), sstring(("--quorlin-child=" + mode).c_str())};
  for (const std::string& r : rest) args.push_back(sstring(r.c_str()));
  return args;
}

int RaiseAndClear(ThreadStruct* ts, const char* message) {
  try {
    RAISE_MESSAGE(ts, message);
  } catch (const sstring&) {
    ts->ClearError();
    return 1;
  }
  return 0;
}

std::string NameOfSelf() { return fs::path(OwnExecutablePath()).filename().string(); }

// What these tests change process-wide, put back at the end of each: the data
// directory, the master role and the master and parent ids (a child started from here
// makes this process the master), message logging and the environment value it is read
// from.
class ProcessesTest : public ::testing::Test {
 protected:
  ~ProcessesTest() override {
    SetMessageLogging(messageLogging);
    if (messageLoggingEnvironment.has_value())
      setenv("QUORLIN_MESSAGE_LOGGING", messageLoggingEnvironment->c_str(), 1);
    else
      unsetenv("QUORLIN_MESSAGE_LOGGING");
  }

 private:
  DataDirectoryStateGuard dataDirectory;
  RunStateGuard runState;
  bool messageLogging = GetMessageLogging();
  std::optional<std::string> messageLoggingEnvironment =
      getenv("QUORLIN_MESSAGE_LOGGING") != nullptr ? std::optional<std::string>(getenv("QUORLIN_MESSAGE_LOGGING")) : std::nullopt;
};

}  // namespace

// The child side: does nothing in a normal run.
// Children that do not end by themselves share one grace period: four of them are
// killed after it, not one after another's.
TEST_F(ProcessesTest, ChildrenEndedTogetherShareTheirGracePeriod) {
  TestContext c;
  std::vector<uint32_t> children;
  for (int i = 0; i < 4; i++) children.push_back(SpawnProcess(c.ts, "sleep", {sstring("60")}, false, false));
  auto start = std::chrono::steady_clock::now();
  EndSpawnedChildren(children, 1000);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  for (uint32_t child : children) {
    EXPECT_NE(kill(static_cast<pid_t>(child), 0), 0) << child;
    EXPECT_EQ(errno, ESRCH);
  }
  EXPECT_LT(waited.count(), 3000) << "the children were waited for one after another";
}

TEST(ChildHelper, Run) {
  std::vector<std::string> rest;
  std::string mode = ChildHelperMode(rest);
  if (mode.empty()) GTEST_SKIP() << "only runs as a child of the process tests";
  if (mode == "echo") {
    // Writes every argument it got and its QUORLIN_NONCGI, then ends with code 7.
    std::string out;
    for (const std::string& a : OwnArguments()) out += a + '\0';
    const char* noncgi = getenv("QUORLIN_NONCGI");
    out += std::string("QUORLIN_NONCGI=") + (noncgi ? noncgi : "(unset)");
    WriteFileText(rest.at(0), out);
    _exit(7);
  }
  if (mode == "master") {
    // Becomes the master of the data directory, says so, and lives until told to end.
    TestContext c;
    UseDataDirectory(c.ts, rest.at(0));
    BecomeMasterProcess(c.ts);
    WriteFileText(rest.at(1), "ready");
    WaitForPathWhileParentLives(rest.at(2), static_cast<pid_t>(std::stoll(rest.at(3))));
    _exit(0);
  }
  if (mode == "check-master") {
    // Started as a child of the master given: ends (status 0) when that master is gone,
    // else goes on (status 3).
    DataDirectoryContext c(rest.at(0));
    SetMasterProcessId(std::stoll(rest.at(1)));
    CheckMasterProcessAlive();
    _exit(3);
  }
  if (mode == "threads-master") {
    // Eight threads ask to become master at once: one lock, one id, this process's.
    DataDirectoryContext c(rest.at(0));
    std::vector<std::thread> threads;
    std::vector<int64_t> ids(8);
    for (int i = 0; i < 8; i++)
      threads.emplace_back([&, i] {
        ThreadStruct ts(c.gs);
        ids[static_cast<size_t>(i)] = BecomeMasterProcess(&ts);
      });
    for (std::thread& t : threads) t.join();
    bool ok = IsMasterProcess() && IsIPCFileLocked(c.ts, ("MasterProcessLock." + std::to_string(getpid())).c_str());
    for (int64_t id : ids) ok = ok && id == getpid();
    _exit(ok ? 0 : 1);
  }
  if (mode == "no-master") {
    // A data directory whose IPC folder cannot hold files: no master, asked twice.
    DataDirectoryContext c(rest.at(0));
    int64_t id = BecomeMasterProcess(c.ts);
    _exit(id == 0 && BecomeMasterProcess(c.ts) == 0 && !IsMasterProcess() ? 0 : 1);
  }
  if (mode == "errors") {
    // Registers n errors in the data directory.
    DataDirectoryContext c(rest.at(0));
    int n = std::stoi(rest.at(1));
    for (int i = 0; i < n; i++) RaiseAndClear(c.ts, ("child error " + std::to_string(i)).c_str());
    _exit(0);
  }
  _exit(99);
}

TEST_F(ProcessesTest, SpawningTheProgramItselfPassesTreeOptionsAsArgvWithoutAShell) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c(dir);
  ThreadStruct* ts = c.ts;
  c.gs->executableName = NameOfSelf().c_str();
  SetMasterProcessId(900);
  config_set_string(ts, c.gs->commandLine, "verbose", "ec");
  std::string out = (scratch.path / "echo.out").string();
  std::string hostile = "a;b $(touch " + (scratch.path / "pwned").string() + ") `id` \"q\" *";
  uint32_t code = SpawnProcess(ts, OwnExecutablePath().c_str(), HelperArguments("echo", {out, hostile, "-a", "build_database", ""}),
                               false, true);
  EXPECT_EQ(code, 7u);
  EXPECT_GT(ts->lastSpawnedProcessId, 0);
  std::vector<std::string> got = SplitNul(ReadFileText(out));
  std::vector<std::string> expected = {OwnExecutablePath(), "--gtest_filter=ChildHelper.Run", "--quorlin-child=echo", out, hostile,
                                       "-a", "build_database", "", "-mpi", "900", "-ppi", std::to_string(getpid()), "-v", "ec"};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(ReadFileText(out).substr(ReadFileText(out).rfind('\0') + 1), "QUORLIN_NONCGI=(unset)");
  EXPECT_FALSE(fs::exists(scratch.path / "pwned"));

  // "-mpi" already given: none added. No category on: an empty letters argument.
  ts->debugFlags = 0;  // no category on
  ts->debugFlagsParsed = true;
  SpawnProcess(ts, OwnExecutablePath().c_str(), HelperArguments("echo", {out, "-mpi", "5"}), false, true);
  got = SplitNul(ReadFileText(out));
  expected = {OwnExecutablePath(), "--gtest_filter=ChildHelper.Run", "--quorlin-child=echo", out, "-mpi", "5",
              "-ppi", std::to_string(getpid()), "-v", ""};
  EXPECT_EQ(got, expected);

  // Given by its bare name, the program starts itself, not whatever PATH leads to: the
  // PATH here holds a folder with another program of that name first, and none holds the
  // test program.
  fs::path decoyFolder = scratch.path / "decoy";
  fs::create_directory(decoyFolder);
  fs::copy_file("/bin/false", decoyFolder / NameOfSelf());
  std::string savedPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", (decoyFolder.string() + ":/usr/bin:/bin").c_str(), 1);
  code = SpawnProcess(ts, NameOfSelf().c_str(), HelperArguments("echo", {out}), false, true);
  int foreground = RunForegroundProcess(ts, NameOfSelf().c_str(), HelperArguments("echo", {out}));
  setenv("PATH", savedPath.c_str(), 1);
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(foreground, 7);
  got = SplitNul(ReadFileText(out));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], NameOfSelf());

  // Another program gets no added options; a program whose path merely contains the
  // executable's name is another program.
  fs::path other = scratch.path / (NameOfSelf() + "-other");
  fs::copy_file("/bin/true", other);
  EXPECT_FALSE(IsOwnExecutable(ts, other.c_str()));
  EXPECT_EQ(SpawnProcess(ts, other.c_str(), {}, false, true), 0u);
  EXPECT_EQ(SpawnProcess(ts, "false", {}, false, true), 1u);
  EXPECT_EQ(RunForegroundProcess(ts, "sh", {sstring("-c"), sstring("exit 3")}), 3);
  EXPECT_EQ(RunForegroundProcess(ts, (scratch.path / "missing").c_str(), {}), -1);
}

TEST_F(ProcessesTest, CgiChildrenGetNonCgiInTheirOwnEnvironmentAndNoMaster) {
  ScratchDir scratch;
  DataDirectoryContext c(CopyShippedDataDirectory(scratch.path));
  c.gs->executableName = NameOfSelf().c_str();
  c.gs->cgiMode = true;
  std::string out = (scratch.path / "echo.out").string();
  int64_t master = GetMasterProcessId();
  EXPECT_EQ(SpawnProcess(c.ts, OwnExecutablePath().c_str(), HelperArguments("echo", {out}), false, true), 7u);
  std::string text = ReadFileText(out);
  EXPECT_NE(text.find(std::string("-mpi") + '\0' + "0" + '\0'), std::string::npos);
  EXPECT_EQ(text.substr(text.rfind('\0') + 1), "QUORLIN_NONCGI=YES");
  EXPECT_EQ(getenv("QUORLIN_NONCGI"), nullptr);  // this process's environment is untouched
  EXPECT_EQ(GetMasterProcessId(), master);       // nor did it become a master
}

TEST_F(ProcessesTest, ChildrenStartedWithoutWaitAreReapedAndFailuresRaise) {
  TestContext c;
  uint32_t pid = SpawnProcess(c.ts, "true", {}, false, false);
  ASSERT_GT(pid, 0u);
  // Reaped as soon as it has ended, however long that takes: until then it exists (a
  // zombie still answers kill 0), afterwards it is gone.
  int collected = 0;
  while (kill(static_cast<pid_t>(pid), 0) == 0) {
    collected += ReapFinishedChildren();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(errno, ESRCH);
  EXPECT_GE(collected, 1);
  try {
    SpawnProcess(c.ts, "/nonexistent/program", {sstring("x")}, false, true);
    ADD_FAILURE() << "nothing raised";
  } catch (const sstring& e) {
    EXPECT_STREQ(e.text, "$lang_messages.ERROR_CREATING_PROCESS");
    EXPECT_EQ(GetErrorParameter(c.ts, 1), "/nonexistent/program x");
    c.ts->ClearError();
  }
}

TEST_F(ProcessesTest, SecretArgumentsNeverReachTheMessagesLog) {
  ScratchDir scratch;
  TestContext c;
  UseDataDirectory(c.ts, CopyShippedDataDirectory(scratch.path));
  SetMessageLogging(true);
  std::set<size_t> secret = {1};
  SpawnProcess(c.ts, "true", {sstring("user"), sstring("hunter2"), sstring("-db_password"), sstring("s3cret"),
                              sstring("PASSWORD=topsecret"), sstring("plain words")},
               false, true, secret);
  std::string log = ReadFileText(fs::path(get_log_analysis_info_directory().text) / "Messages.log");
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find("topsecret"), std::string::npos);
  EXPECT_NE(log.find("Spawning background process: true user <hidden> -db_password <hidden> PASSWORD=<hidden> \"plain words\"\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("^date_time=\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d \\| pid=" +
                                                std::to_string(getpid()) + " \\| message=")));
}

TEST_F(ProcessesTest, MessagesLogIsOffUnlessExactlyOneAndKeepsLinesWhole) {
  ScratchDir scratch;
  TestContext c;
  UseDataDirectory(c.ts, CopyShippedDataDirectory(scratch.path));
  fs::path log = fs::path(get_log_analysis_info_directory().text) / "Messages.log";
  for (const char* value : {"yes", "0", ""}) {
    setenv("QUORLIN_MESSAGE_LOGGING", value, 1);
    SetMessageLoggingFromEnvironment();
    AppendToMessagesLog("not written");
  }
  EXPECT_FALSE(fs::exists(log));
  setenv("QUORLIN_MESSAGE_LOGGING", "1", 1);
  SetMessageLoggingFromEnvironment();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++) AppendToMessagesLog(std::string(100, static_cast<char>('a' + t)).c_str());
    });
  for (std::thread& t : threads) t.join();
  AppendToMessagesLog("two\nlines");
  std::string text = ReadFileText(log);
  std::regex line("date_time=[^|]+ \\| pid=\\d+ \\| message=(a{100}|b{100}|c{100}|d{100}|two lines)\n");
  size_t lines = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) lines++;
  EXPECT_EQ(lines, 801u);
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), 801u);
}

TEST_F(ProcessesTest, IPCFilesAreWrittenWholeOnlyOncePreferencesAreLoaded) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  {
    TestContext bare;
    UseDataDirectory(bare.ts, dir);
    EXPECT_FALSE(WriteIPCFile(bare.ts, "Early", "7", false, false, true));
    EXPECT_FALSE(fs::exists(fs::path(dir) / "IPC" / "Early"));
  }
  DataDirectoryContext c(dir);
  WriteIPCFileLine(c.ts, "Value", "7");
  EXPECT_EQ(ReadFileText(fs::path(dir) / "IPC" / "Value"), "7\n");
  EXPECT_EQ(std::string(ReadIPCFile(c.ts, "Value").text), "7\n");
  WriteIPCFile(c.ts, "Value", "8", true, false, false);
  EXPECT_EQ(ReadFileText(fs::path(dir) / "IPC" / "Value"), "7\n8");
  WriteIPCFileLine(c.ts, "Value", "9");
  EXPECT_EQ(ReadFileText(fs::path(dir) / "IPC" / "Value"), "9\n");
  EXPECT_TRUE(IPCFileExistsNamed(c.ts, "Value"));
  DeleteIPCFile(c.ts, "Value");
  DeleteIPCFile(c.ts, "Value");  // missing: no error
  EXPECT_FALSE(IPCFileExistsNamed(c.ts, "Value"));
  // A write that cannot be made is an error, not a success.
  fs::create_directories(fs::path(dir) / "IPC" / "Blocked" / "inside");
  EXPECT_FALSE(WriteIPCFile(c.ts, "Blocked", "x", false, true, true));
  try {
    WriteIPCFileLine(c.ts, "Blocked", "x");
    ADD_FAILURE() << "nothing raised";
  } catch (const sstring&) {
    EXPECT_EQ(c.ts->errorStream->str(), "$lang_messages.ERROR_WRITE_FILE");
    c.ts->ClearError();
  }
  for (const auto& entry : fs::directory_iterator(fs::path(dir) / "IPC"))
    EXPECT_NE(entry.path().filename().string().rfind(".ipc-", 0), 0u) << entry.path();
  // The temporary folder of the task.
  sstring path = TaskTemporaryFilePath(c.ts, "work.tmp");
  EXPECT_EQ(std::string(path.text), (fs::path(dir) / "TemporaryFiles" / ("Task" + std::to_string(getpid())) / "work.tmp").string());
  EXPECT_TRUE(fs::is_directory(fs::path(path.text).parent_path()));
}

// IPC folders and files get the configured modes exactly, whatever the umask, so that
// processes of another user of the group can read and remove them.
TEST_F(ProcessesTest, IPCFilesGetTheConfiguredModesAndTheIPCFolderIsTheAccountsAlone) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  ASSERT_TRUE(SetSecurityPreference(dir, "default_permissions", "0660"));
  ASSERT_TRUE(SetSecurityPreference(dir, "log_analysis_info_directory_permissions", "0770"));
  ScopedUmask narrow(077);
  DataDirectoryContext c(dir);
  WriteIPCFileLine(c.ts, "Whole", "1");
  WriteIPCFile(c.ts, "Appended", "2", true, false, false);
  sstring task = TaskTemporaryFilePath(c.ts, "work.tmp");
  fs::path ipc = fs::path(dir) / "IPC";
  // Requests with their cookies pass through the IPC folder: whatever mode the other
  // folders are given, only the account enters it.
  EXPECT_EQ(ModeOf(ipc.string()), 0700);
  EXPECT_EQ(ModeOf((ipc / "Whole").string()), 0660);
  EXPECT_EQ(ModeOf((ipc / "Appended").string()), 0660);
  EXPECT_EQ(ModeOf(fs::path(task.text).parent_path().string()), 0770);
  EXPECT_EQ(ReadFileText(ipc / "Appended"), "2");
  // A write that finds the folder gone makes it again, with the same mode, whole file
  // or appended.
  for (bool append : {false, true}) {
    fs::remove_all(ipc);
    WriteIPCFile(c.ts, "Again", "3", append, false, false);
    EXPECT_EQ(ModeOf(ipc.string()), 0700) << append;
    EXPECT_EQ(ModeOf((ipc / "Again").string()), 0660) << append;
    EXPECT_EQ(ReadFileText(ipc / "Again"), "3") << append;
  }
}

TEST_F(ProcessesTest, WaitForIPCFileTimesOutAfterTheConfiguredSeconds) {
  ScratchDir scratch;
  DataDirectoryContext c(CopyShippedDataDirectory(scratch.path));
  config_set_string(c.ts, c.gs->preferences, "miscellaneous.ipc_timeout", "1");
  auto start = std::chrono::steady_clock::now();
  try {
    WaitForIPCFile(c.ts, "Never");
    ADD_FAILURE() << "nothing raised";
  } catch (const sstring& e) {
    EXPECT_STREQ(e.text, "Timeout while waiting for IPC file to appear (Never)");
    c.ts->ClearError();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  WriteIPCFileLine(c.ts, "Present", "1");
  WaitForIPCFile(c.ts, "Present");
}

// A time-out beyond what milliseconds can count waits as long as needed, without
// overflowing (the largest values included).
TEST_F(ProcessesTest, WaitForIPCFileTakesAnyConfiguredTimeout) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c(dir);
  for (const char* timeout : {"9223372036854775807", "99999999999999999999999", "9223372036854776"}) {
    config_set_string(c.ts, c.gs->preferences, "miscellaneous.ipc_timeout", timeout);
    std::string name = std::string("Later-") + std::to_string(strlen(timeout));
    // The file appears only once the wait is under way (or so nearly always); the
    // result is the same either way.
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      WriteFileText(fs::path(dir) / "IPC" / name, "x");
    });
    WaitForIPCFile(c.ts, name.c_str());
    writer.join();
  }
}

TEST_F(ProcessesTest, TaskRegistrationWritesItsFilesOnceAndHoldsItsLock) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c(dir);
  SetMasterProcessId(1234);  // started with -mpi 1234
  SetParentProcessId(77);
  c.gs->volatileRoot->SetSubnodeString(c.ts, "authenticated_user", "alice");
  c.gs->currentProfile = c.gs->root->GetSubnode(c.ts, "default_profile");
  RegisterTaskInIPC(c.ts);
  fs::path ipc = fs::path(dir) / "IPC";
  std::string prefix = "Task-" + std::to_string(getpid()) + "-";
  EXPECT_EQ(c.ts->taskProcessId, getpid());
  EXPECT_EQ(ReadFileText(ipc / (prefix + "PID")), std::to_string(getpid()) + "\n");
  EXPECT_EQ(ReadFileText(ipc / (prefix + "MasterPID")), "1234\n");
  EXPECT_EQ(ReadFileText(ipc / (prefix + "ParentPID")), "77\n");
  EXPECT_EQ(ReadFileText(ipc / (prefix + "Username")), "alice\n");
  EXPECT_EQ(ReadFileText(ipc / (prefix + "Config")), "default_profile\n");
  EXPECT_FALSE(fs::exists(ipc / ("MasterProcessLock." + std::to_string(getpid()))));
  EXPECT_TRUE(IsFileLocked(c.ts, (ipc / (prefix + "Lock")).c_str()));
  // A second registration writes nothing.
  fs::remove(ipc / (prefix + "PID"));
  RegisterTaskInIPC(c.ts);
  EXPECT_FALSE(fs::exists(ipc / (prefix + "PID")));
  // A second context of the same process runs without a lock of its own, without waiting.
  ThreadStruct second(c.gs);
  RegisterTaskInIPC(&second);
  EXPECT_EQ(second.taskLock, nullptr);
}

// A task's lock file is locked from the moment it can be seen: a task list read while the
// task registers would otherwise show it as a task that has ended (its progress page
// said "stopped" for a build just starting).
TEST_F(ProcessesTest, ATaskLockFileIsNeverSeenUnlockedWhileTheTaskRegisters) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c(dir);
  fs::path lock = fs::path(dir) / "IPC" / ("Task-" + std::to_string(getpid()) + "-Lock");
  std::atomic<bool> done{false};
  std::atomic<int> seenFree{0};
  // Counts a look that found the lock free on the file that stayed at the name all along
  // (the test takes the name away before it lets a lock go).
  auto look = [&] {
    while (!done.load()) {
      int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_len = 1;
      struct stat opened, named;
      if (fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK && fstat(fd, &opened) == 0 &&
          stat(lock.c_str(), &named) == 0 && opened.st_ino == named.st_ino)
        seenFree++;
      close(fd);
    }
  };
  // Several readers, so that one of them looks within the moment that matters.
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) readers.emplace_back(look);
  for (int i = 0; i < 200 && seenFree.load() == 0; i++) {
    ThreadStruct ts(c.gs);
    RegisterTaskInIPC(&ts);
    if (ts.taskLock == nullptr) {
      ADD_FAILURE() << "registration " << i << " took no lock";
      break;
    }
    // Gone before it is let go, so that the reader never sees it free here either.
    fs::remove(lock);
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(seenFree.load(), 0);
  EXPECT_FALSE(fs::exists(lock.string() + ".pending"));
}

TEST_F(ProcessesTest, SecondProcessSeesTheFirstAsMasterUntilItEnds) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c(dir);
  c.gs->executableName = NameOfSelf().c_str();
  fs::path ready = scratch.path / "ready";
  fs::path end = scratch.path / "end";
  uint32_t child = SpawnProcess(c.ts, OwnExecutablePath().c_str(),
                                HelperArguments("master", {dir, ready.string(), end.string(), std::to_string(getpid())}),
                                true, false);
  ASSERT_TRUE(WaitForPathWhileChildRuns(ready, static_cast<pid_t>(child)));
  std::string lockName = "MasterProcessLock." + std::to_string(child);
  EXPECT_TRUE(IsIPCFileLocked(c.ts, lockName.c_str()));
  // A process started with -mpi <child> keeps running while the master lives, and ends
  // once it is gone. It runs in a process of its own: the master state of this one is
  // whatever earlier tests left (a registered error makes a process master).
  auto checkMaster = [&]() {
    return SpawnProcess(c.ts, OwnExecutablePath().c_str(), HelperArguments("check-master", {dir, std::to_string(child)}),
                        true, true);
  };
  EXPECT_EQ(checkMaster(), 3u);
  WriteFileText(end, "end");
  int status = 0;
  ASSERT_EQ(waitpid(static_cast<pid_t>(child), &status, 0), static_cast<pid_t>(child));
  EXPECT_FALSE(IsIPCFileLocked(c.ts, lockName.c_str()));
  EXPECT_EQ(checkMaster(), 0u);
}

TEST_F(ProcessesTest, BecomingMasterHappensOnceWhateverThreadsAsk) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  TestContext c;
  c.gs->executableName = NameOfSelf().c_str();
  // A process stays master until it ends, so the threads ask in a process of their own.
  EXPECT_EQ(SpawnProcess(c.ts, OwnExecutablePath().c_str(), HelperArguments("threads-master", {dir}), true, true), 0u);
}

TEST_F(ProcessesTest, DataDirectoryThatCannotBeWrittenMakesNoMaster) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  TestContext c;
  c.gs->executableName = NameOfSelf().c_str();
  // The IPC folder cannot hold files (a file stands in its place; permissions would not
  // stop a test that runs as root).
  fs::remove_all(fs::path(dir) / "IPC");
  WriteFileText(fs::path(dir) / "IPC", "not a folder");
  EXPECT_EQ(SpawnProcess(c.ts, OwnExecutablePath().c_str(), HelperArguments("no-master", {dir}), true, true), 0u);
}
