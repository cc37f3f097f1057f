// Tasks seeing each other and sharing a profile's database, in one process: a task is
// made live by holding its lock file, as its own process would (open-file-description
// locks exclude each other within a process as between processes).

#include "control/tasks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/file_lock.h"
#include "core/numbers.h"
#include "database/database.h"
#include "database/database_info.h"
#include "data_directory_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Texts(const std::vector<sstring>& values) {
  std::vector<std::string> texts;
  for (const sstring& v : values) texts.push_back(v.text);
  return texts;
}

// Waits for a condition that another thread brings about; false after a generous limit.
template <class Condition>
bool WaitFor(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string ProfileTextTasksTest(const fs::path& data, const std::string& name, const std::string& extra = "") {
  std::string text = ReadFileText(data / "default_profile.cfg");
  size_t start = text.find("default_profile = {");
  text.replace(start, std::string("default_profile = {").size(), name + " = {\n  label = \"" + name + "\"" + extra);
  return text;
}

class TasksTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  fs::path data = Prepare();
  DataDirectoryContext c{data.string()};
  fs::path ipc = data / "IPC";
  fs::path database = data / "Databases" / "alpha" / "main";
  std::vector<std::unique_ptr<FileLock>> held;

  fs::path Prepare() {
    fs::path d = CopyShippedDataDirectory(scratch.path);
    WriteFileText(d / "profiles" / "alpha.cfg", ProfileTextTasksTest(d, "alpha"));
    WriteFileText(d / "profiles" / "beta.cfg", ProfileTextTasksTest(d, "beta"));
    return d;
  }

  void SelectProfile(const char* name) { c.gs->currentProfile = c.gs->profiles->GetSubnode(c.ts, name); }

  // A live task of that id with some of its values; returns its lock.
  FileLock* LiveTask(int64_t id, const std::string& profile) {
    std::string prefix = "Task-" + std::to_string(id) + "-";
    WriteFileText(ipc / (prefix + "StartTime"), "1\n");
    WriteFileText(ipc / (prefix + "Config"), profile + "\n");
    held.push_back(
        std::make_unique<FileLock>(c.ts, sstring((ipc / (prefix + "Lock")).c_str()), true, false, true));
    return held.back().get();
  }

  void MarkWriter(int64_t id) { WriteFileText(database / "writing_task_id", std::to_string(id)); }
};

}  // namespace

TEST(ExtraOptions, WordsAndQuotedSections) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"a b  c", {"a", "b", "c"}},
      {"\"\" x", {"", "x"}},             // a quoted empty text is an argument
      {"\"a b\" c", {"a b", "c"}},       // a blank inside quotes stays
      {"'say \"hi\"'", {"say \"hi\""}},  // other quotes inside are ordinary
      {"x`y z`w", {"xy z", "w"}},        // the closing quote ends the word
      {"\"open", {"open"}},              // an open word at the end is kept
      {"", {}},
  };
  for (const Case& k : cases) EXPECT_EQ(Texts(SplitExtraOptions(k.text)), k.words) << k.text;
}

TEST_F(TasksTest, BackgroundTaskArgumentsNameTheActionProfileAndOrigin) {
  c.ts->taskProcessId = 4321;
  EXPECT_EQ(Texts(BackgroundTaskArguments(c.ts, "build_database", "", "p", "r", nullptr, "", "page")),
            (std::vector<std::string>{"background", "-p", "p", "-a", "build_database", "-v", "P",
                                      "-volatile.task_originator", "page", "volatile.update_task_id", "4321",
                                      "volatile.update_report_id", "r"}));
  ConfigNode* options = new_ConfigNode(c.ts);
  options->SetSubnodeString(c.ts, "-output_directory", "/tmp/out dir");
  EXPECT_EQ(Texts(BackgroundTaskArguments(c.ts, "x", "run this", "p", "", options, "-v 'e f'", "scheduler")),
            (std::vector<std::string>{"-output_directory", "/tmp/out dir", "-v", "e f"}));
  delete_ConfigNode(c.ts, options);
  c.ts->taskProcessId = 0;
}

TEST_F(TasksTest, TaskListShowsEachTaskAndWhetherItIsLive) {
  LiveTask(1001, "alpha");
  WriteFileText(ipc / "Task-1001-Status", "reading_log_data\n");
  // A task whose process ended: its files stay, its lock is free.
  WriteFileText(ipc / "Task-1002-StartTime", "1\n");
  WriteFileText(ipc / "Task-1002-Lock", "");
  WriteFileText(ipc / "Task-1002-Status", "building\n");
  WriteFileText(ipc / "Task-1002-Complete", "");
  EXPECT_TRUE(TaskIsRunning(c.ts, 1001));
  EXPECT_FALSE(TaskIsRunning(c.ts, 1002));
  EXPECT_FALSE(TaskIsRunning(c.ts, 1003));
  EXPECT_FALSE(fs::exists(ipc / "Task-1003-Lock"));  // looking creates nothing

  ConfigNode* list = new_ConfigNode(c.ts);
  list->SetName(c.ts, "task_info");
  GetTaskList(c.ts, list);
  ConfigNode* live = list->GetSubnode(c.ts, "1001", false, false, false, false);
  ConfigNode* ended = list->GetSubnode(c.ts, "1002", false, false, false, false);
  ASSERT_NE(live, nullptr);
  ASSERT_NE(ended, nullptr);
  EXPECT_TRUE(live->GetSubnode(c.ts, "active")->GetBoolValue(c.ts));
  EXPECT_EQ(std::string(live->GetSubnode(c.ts, "profile")->GetStringValue(c.ts)), "alpha");
  EXPECT_EQ(std::string(live->GetSubnode(c.ts, "status")->GetStringValue(c.ts)), "reading_log_data");
  EXPECT_EQ(live->GetSubnode(c.ts, "username", false, false, false, false), nullptr);
  EXPECT_FALSE(ended->GetSubnode(c.ts, "active")->GetBoolValue(c.ts));
  EXPECT_EQ(std::string(ended->GetSubnode(c.ts, "status")->GetStringValue(c.ts)),
            "$lang_admin.task_manager.task_complete");
  // Live tasks only: the ended one is left out, the live one keeps its values, and
  // nothing is cleaned on the way (this list is taken inside report requests).
  fs::path stale = ipc / "Task-1004-Status";
  WriteFileText(stale, "old\n");
  struct timespec old[2];
  clock_gettime(CLOCK_REALTIME, &old[0]);
  old[0].tv_sec -= 2 * 86400;
  old[1] = old[0];
  ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
  fs::remove(ipc / "LastCleanup");
  GetTaskList(c.ts, list, true);
  EXPECT_TRUE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(ipc / "LastCleanup"));
  EXPECT_EQ(list->NumNodes(c.ts), 1);
  live = list->GetSubnode(c.ts, "1001", false, false, false, false);
  ASSERT_NE(live, nullptr);
  EXPECT_TRUE(live->GetSubnode(c.ts, "active")->GetBoolValue(c.ts));
  EXPECT_EQ(std::string(live->GetSubnode(c.ts, "status")->GetStringValue(c.ts)), "reading_log_data");
  delete_ConfigNode(c.ts, list);
}

TEST_F(TasksTest, AWriterIsRefusedWhileAnotherLiveTaskWrites) {
  SelectProfile("alpha");
  const char* key = "$lang_messages.ERROR_CANT_BUILD_DATABASE_WRITING";
  FileLock* writer = LiveTask(2001, "alpha");
  MarkWriter(2001);
  EXPECT_EQ(RaisedMessage(c.ts, [&] { LockProfileDatabaseForWriting(c.ts, key, false); }), key);
  EXPECT_EQ(std::string(c.gs->volatileRoot->GetSubnode(c.ts, "param1")->GetStringValue(c.ts)), "alpha");
  EXPECT_EQ(c.ts->profileWriteLock, nullptr);  // nothing kept after a refusal
  // The report actions of a profile processed in real time are not refused.
  config_set_string(c.ts, c.gs->currentProfile, "log.processing.real_time", "true");
  EXPECT_EQ(RaisedMessage(c.ts, [&] { LockProfileDatabaseForWriting(c.ts, key, true); }), "<nothing raised>");
  config_set_string(c.ts, c.gs->currentProfile, "log.processing.real_time", "false");
  EXPECT_EQ(RaisedMessage(c.ts, [&] { LockProfileDatabaseForWriting(c.ts, key, true); }), key);

  // The writer's process ends: its mark stays, but nobody holds its lock.
  writer->Release(c.ts);
  LockProfileDatabaseForWriting(c.ts, key, false);
  ASSERT_NE(c.ts->profileWriteLock, nullptr);
  LockProfileDatabaseForWriting(c.ts, key, false);  // the same action checks again
  // A second writer of the profile is refused while the first holds the write lock.
  {
    ThreadStruct other(c.gs);
    EXPECT_EQ(RaisedMessage(&other, [&] { LockProfileDatabaseForWriting(&other, key, false); }), key);
  }
  delete c.ts->profileWriteLock;
  c.ts->profileWriteLock = nullptr;
}

// The writer's mark is looked for in the folder the profile's database works in: a
// configured folder is expanded as the database expands it, and a profile name that
// cannot be a folder name is refused, not joined into a path.
TEST_F(TasksTest, TheWriterMarkIsInTheFolderTheDatabaseUses) {
  const char* key = "$lang_messages.ERROR_CANT_BUILD_DATABASE_WRITING";
  SelectProfile("alpha");
  fs::path configured = scratch.path / "elsewhere";
  config_set_string(c.ts, c.gs->currentProfile, "database.options.server.database_directory",
                    ("{= '" + configured.string() + "' =}").c_str());
  EXPECT_EQ(std::string(ProfileDatabaseDirectory(c.ts).text), (configured / "main").string());
  LiveTask(2101, "alpha");
  WriteFileText(configured / "main" / "writing_task_id", "2101");
  EXPECT_EQ(RaisedMessage(c.ts, [&] { LockProfileDatabaseForWriting(c.ts, key, false); }), key);
  EXPECT_EQ(RaisedMessage(c.ts, [&] { WaitForDatabaseAccess(c.ts); }),
            "$lang_messages.ERROR_CANT_ACCESS_DATABASE_WRITING");

  // Without a configured folder, the profile's name is the folder's name.
  SelectProfile("beta");
  EXPECT_EQ(std::string(ProfileDatabaseDirectory(c.ts).text), (data / "Databases" / "beta" / "main").string());
  c.gs->currentProfile->SetName(c.ts, "../beta");
  EXPECT_EQ(RaisedMessage(c.ts, [&] { ProfileDatabaseDirectory(c.ts); }), "$lang_messages.ERROR_INVALID_FILE_NAME");
  c.gs->currentProfile->SetName(c.ts, "beta");
}

// The database information names a live task that writes the profile's database, found
// in the task list while the task holds one of the database's write locks; without a
// holder the list is not read, and what ended tasks left in the IPC folder (however many,
// writers among them) changes nothing.
TEST_F(TasksTest, DatabaseInformationNamesTheLiveWriterOnly) {
  auto writerOf = [&](const char* profile = "alpha") -> std::string {
    ConfigNode* info = new_ConfigNode(c.ts);
    compute_database_info(c.ts, sstring(profile), info, false);
    ConfigNode* writer = info->GetSubnode(c.ts, "writing_task_id", false, false, false, false);
    std::string text = writer != nullptr ? writer->GetStringValue(c.ts) : "";
    delete_ConfigNode(c.ts, info);
    return text;
  };
  // Ended writers and readers of alpha: their files stay behind, their locks are free.
  for (int id = 7000; id < 7040; id++) {
    std::string prefix = "Task-" + std::to_string(id) + "-";
    WriteFileText(ipc / (prefix + "Config"), "alpha\n");
    WriteFileText(ipc / (prefix + (id % 2 == 0 ? "WritingDB" : "ReadingDB")), "true\n");
    WriteFileText(ipc / (prefix + "Lock"), "");
  }
  EXPECT_EQ(writerOf(), "");
  // A live reader (a shared hold on the database's lock) is no writer.
  fs::create_directories(database);
  LiveTask(7100, "alpha");
  WriteFileText(ipc / "Task-7100-ReadingDB", "true\n");
  FileLock reading(c.ts, sstring((database / "lock").c_str()), false, false, true);
  EXPECT_EQ(writerOf(), "");
  reading.Release(c.ts);

  struct Case {
    const char* what;
    fs::path lock;
  };
  const Case cases[] = {
      {"the profile's write lock", data / "Locks" / "alpha" / "db_write_lock"},
      {"the database's lock, exclusively", database / "lock"},
  };
  int64_t id = 7200;
  for (const Case& k : cases) {
    id++;
    FileLock* task = LiveTask(id, "alpha");
    WriteFileText(ipc / ("Task-" + std::to_string(id) + "-WritingDB"), "true\n");
    // Live and marked, but holding neither write lock: it writes nothing now (a writer
    // names itself in the database's writing_task_id before it marks its task).
    EXPECT_EQ(writerOf(), "") << k.what;
    fs::create_directories(k.lock.parent_path());
    {
      FileLock writing(c.ts, sstring(k.lock.c_str()), true, false, true);
      EXPECT_EQ(writerOf(), std::to_string(id)) << k.what;
      // A writer of another profile is not alpha's.
      EXPECT_EQ(writerOf("beta"), "") << k.what;
    }
    task->Release(c.ts);
    EXPECT_EQ(writerOf(), "") << k.what;
  }
}

TEST_F(TasksTest, WriteAndReadMarksOfTheDatabase) {
  SelectProfile("alpha");
  // The marks go to the current database's folder.
  EXPECT_EQ(RaisedMessage(c.ts, [&] { AcquireDatabaseWriteLock(c.ts); }), "$lang_messages.ERROR_INTERNAL_MISC");
  open_database(c.ts, false);
  AcquireDatabaseWriteLock(c.ts);
  int64_t own = c.ts->taskProcessId;
  ASSERT_EQ(own, getpid());
  EXPECT_EQ(ReadFileText(database / "writing_task_id"), std::to_string(own));
  EXPECT_EQ(ReadFileText(ipc / ("Task-" + std::to_string(own) + "-WritingDB")), "true\n");
  EXPECT_EQ(ProbeFileLock((database / "lock").c_str()), LockProbe::kHeld);
  EXPECT_EQ(DatabaseWriterTaskId(c.ts, sstring(database.c_str())), own);
  // Its own mark does not refuse the writer itself.
  LockProfileDatabaseForWriting(c.ts, "$lang_messages.ERROR_CANT_UPDATE_DATABASE_WRITING", false);
  WaitForDatabaseAccess(c.ts);
  // A reader of another process would have to wait for the lock: readers share it.
  delete c.ts->databaseLock;
  c.ts->databaseLock = nullptr;
  WriteFileText(database / "reading_task_id", "3001");
  AcquireDatabaseReadLock(c.ts);
  EXPECT_EQ(ReadFileText(database / "reading_task_id"), std::to_string(own));
  // Taken again, the lock leaves a mark that names this task as it is (no rewrite that
  // waits for the disk): the file is the same one.
  // The same holds for the task's IPC value.
  const auto readingValue = ipc / ("Task-" + std::to_string(own) + "-ReadingDB");
  EXPECT_EQ(ReadFileText(readingValue), "true\n");
  struct stat before {};
  ASSERT_EQ(stat((database / "reading_task_id").c_str(), &before), 0);
  struct stat valueBefore {};
  ASSERT_EQ(stat(readingValue.c_str(), &valueBefore), 0);
  AcquireDatabaseReadLock(c.ts);
  struct stat after {};
  ASSERT_EQ(stat((database / "reading_task_id").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  struct stat valueAfter {};
  ASSERT_EQ(stat(readingValue.c_str(), &valueAfter), 0);
  EXPECT_EQ(valueAfter.st_ino, valueBefore.st_ino);
  // A value that no longer says so is written again.
  WriteFileText(readingValue, "false\n");
  AcquireDatabaseReadLock(c.ts);
  EXPECT_EQ(ReadFileText(readingValue), "true\n");
  ASSERT_NE(c.ts->databaseLock, nullptr);
  FileLock reader(c.ts, sstring((database / "lock").c_str()), false, false, false);
  EXPECT_TRUE(reader.TryAcquire(c.ts));
  FileLock writer(c.ts, sstring((database / "lock").c_str()), true, false, false);
  EXPECT_FALSE(writer.TryAcquire(c.ts));
  delete c.ts->databaseLock;
  c.ts->databaseLock = nullptr;
  delete c.ts->profileWriteLock;
  c.ts->profileWriteLock = nullptr;
}

TEST_F(TasksTest, AReportIsRefusedOrWaitsWhileTheDatabaseIsWritten) {
  SelectProfile("alpha");
  LiveTask(3001, "alpha");
  MarkWriter(3001);
  EXPECT_EQ(RaisedMessage(c.ts, [&] { WaitForDatabaseAccess(c.ts); }),
            "$lang_messages.ERROR_CANT_ACCESS_DATABASE_WRITING");
  EXPECT_EQ(std::string(c.gs->volatileRoot->GetSubnode(c.ts, "param2")->GetStringValue(c.ts)), "3001");

  // In real time the reader announces itself and waits until the writer lets it in; a
  // marker left from an earlier run does not let it in.
  config_set_string(c.ts, c.gs->currentProfile, "log.processing.real_time", "true");
  fs::path ready = ipc / "GeneratingReport_alpha_ready";
  WriteFileText(ready, "READY\n");
  // The waiting task's progress, which says in words that it waits (no progress thread:
  // the test reads the meter itself).
  setenv("NO_PROGRESS", "1", 1);
  c.ts->progressMeter = new ProgressMeter(c.ts);
  unsetenv("NO_PROGRESS");
  ProgressMeter::StartStep(c.ts, sstring("reading_log_data"), 1.0);
  std::atomic<bool> letIn{false};
  std::thread writer([&] {
    bool announced = WaitFor([&] {
      return ProbeFileLock((data / "Locks" / "GeneratingReport_alpha.lock").c_str()) == LockProbe::kHeld &&
             !fs::exists(ready);
    });
    letIn = announced;
    WriteFileText(ready, "READY\n");
  });
  WaitForDatabaseAccess(c.ts);
  writer.join();
  EXPECT_EQ(std::string(c.ts->progressMeter->GetCurrentStepDescription().text),
            "Waiting for the database, which is being updated");
  delete c.ts->progressMeter;
  c.ts->progressMeter = nullptr;
  EXPECT_TRUE(letIn.load());
  EXPECT_EQ(ReadFileText(ipc / ("Task-" + std::to_string(c.ts->taskProcessId) + "-UsingDBForProfile")), "alpha\n");
  EXPECT_EQ(ProbeFileLock((data / "Locks" / "GeneratingReport_alpha.lock").c_str()), LockProbe::kFree);
}

// A database that counts the pauses of its load.
struct PausingDatabase : SQLDatabase {
  std::atomic<int> finished{0};
  std::atomic<int> reloaded{0};
  explicit PausingDatabase(ThreadStruct* ts) : SQLDatabase(ts, sstring(), sstring(), false) {}
  void FinishLoad(ThreadStruct*) override { finished++; }
  void LoadItemTables(ThreadStruct*) override { reloaded++; }
};

TEST_F(TasksTest, TheWriterLetsAWaitingReaderInAndGoesOnWhenItHasLeft) {
  SelectProfile("alpha");
  PausingDatabase database(c.ts);
  std::atomic<int>& finished = database.finished;
  std::atomic<int>& reloaded = database.reloaded;
  // Nobody waits: nothing happens.
  wait_for_database_users(&database, c.ts, 100);
  EXPECT_EQ(finished.load(), 0);

  FileLock* reader = LiveTask(4001, "alpha");
  WriteFileText(ipc / "Task-4001-UsingDBForProfile", "alpha\n");
  SetReportGenerationWaiting(true);
  fs::path ready = ipc / "GeneratingReport_alpha_ready";
  std::atomic<bool> sawReady{false};
  std::thread leaving([&] {
    sawReady = WaitFor([&] { return fs::exists(ready) && finished.load() == 1; });
    reader->Release(nullptr);  // the reader's report is done and its process ends
  });
  wait_for_database_users(&database, c.ts, 100);
  leaving.join();
  EXPECT_TRUE(sawReady.load());
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(reloaded.load(), 1);
  EXPECT_FALSE(fs::exists(ready));
  EXPECT_FALSE(IsReportGenerationWaiting());
}

// The writer itself sees a report that waits, between two rows, without its progress
// thread: that thread looks only between its writes, and a short load ended in between
// (an update of ten lines did, under load) without letting the report in.
TEST_F(TasksTest, TheWriterSeesAWaitingReportWithoutItsProgressThread) {
  SelectProfile("alpha");
  PausingDatabase database(c.ts);
  setenv("NO_PROGRESS", "1", 1);
  c.ts->progressMeter = new ProgressMeter(c.ts);
  unsetenv("NO_PROGRESS");
  c.ts->progressMeter->SetProfileName("alpha");
  c.ts->progressMeter->watchReportLock.store(true);
  fs::create_directories(data / "Locks");
  held.push_back(std::make_unique<FileLock>(
      c.ts, sstring((data / "Locks" / "GeneratingReport_alpha.lock").c_str()), true, false, true));
  // No reader is using the database: the writer goes on after one look at the tasks.
  wait_for_database_users(&database, c.ts, 1);
  EXPECT_EQ(database.finished.load(), 1);
  EXPECT_FALSE(IsReportGenerationWaiting());
  delete c.ts->progressMeter;
  c.ts->progressMeter = nullptr;
}

TEST_F(TasksTest, SavingWritesOnlyTheProfilesThatChanged) {
  ConfigNode* alpha = c.gs->profiles->GetSubnode(c.ts, "alpha");
  c.gs->profiles->GetSubnode(c.ts, "beta");
  std::string betaBefore = ReadFileText(data / "profiles" / "beta.cfg");
  auto betaTime = fs::last_write_time(data / "profiles" / "beta.cfg");
  auto preferencesTime = fs::last_write_time(data / "preferences.cfg");
  config_set_string(c.ts, alpha, "label", "Renamed");
  save_profile_config(c.ts);
  EXPECT_NE(ReadFileText(data / "profiles" / "alpha.cfg").find("Renamed"), std::string::npos);
  EXPECT_EQ(ReadFileText(data / "profiles" / "beta.cfg"), betaBefore);
  EXPECT_EQ(fs::last_write_time(data / "profiles" / "beta.cfg"), betaTime);
  EXPECT_EQ(fs::last_write_time(data / "preferences.cfg"), preferencesTime);
  EXPECT_FALSE(alpha->isModified);
}
