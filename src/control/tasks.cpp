#include "control/tasks.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/config_node.h"
#include "config/database_paths.h"
#include "config/globals_struct.h"
#include "config/read_config_file.h"
#include "control/cleanup.h"
#include "control/process_state.h"
#include "control/progress_meter.h"
#include "control/upper_layer_hooks.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/ipc_files.h"
#include "core/make_directory.h"
#include "core/message_expansion.h"
#include "core/mutex.h"
#include "core/numbers.h"
#include "core/spawn_process.h"
#include "core/thread_struct.h"
#include "core/utilities.h"

namespace {

Mutex& TaskListLock() {
  static Mutex* lock = new Mutex();
  return *lock;
}

// The IPC values of a task and the subnodes of its task node that show them.
struct TaskValue {
  const char* subnode;
  const char* value;
};
const TaskValue kTaskValues[] = {
    {"profile", "Config"},           {"username", "Username"},
    {"error_message", "ErrorMessage"}, {"error_traceback", "ErrorTraceback"},
    {"error_id", "ErrorID"},         {"writing_db", "WritingDB"},
    {"autodetecting_id", "AutodetectingID"}, {"pid", "PID"},
    {"master_pid", "MasterPID"},     {"parent_pid", "ParentPID"},
    {"status", "Status"},            {"action", "Action"},
    {"using_database_for_profile", "UsingDBForProfile"}, {"report_id", "ReportID"},
};

sstring DataPathTasks(const char* name) { return JoinPath(get_log_analysis_info_directory(), name); }

// The current profile, or the error of an action that needs one.
ConfigNode* RequireProfile(ThreadStruct* ts) {
  ConfigNode* profile = ts->gs->currentProfile;
  if (profile == nullptr) RAISE_MESSAGE(ts, "Please specify the profile with '-p profilename'");
  return profile;
}

bool ProfileInRealTime(ThreadStruct* ts, ConfigNode* profile) {
  ConfigNode* node = profile->GetSubnode(ts, "log.processing.real_time", false, false, false, true);
  return node != nullptr && node->GetBoolValue(ts);
}

// A profile name that becomes part of paths stays one name inside its folder.
sstring CheckedProfileName(ThreadStruct* ts, ConfigNode* profile) {
  sstring name(profile->GetName());
  if (!IsSafeFileName(name.text)) {
    SetErrorParameter(ts, 1, name);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_FILE_NAME");
  }
  return name;
}

// Writes the decimal task id into a marker file of the database folder. A marker that
// names this task already stays as it is: a task takes its lock more than once, and each
// rewrite would wait for the disk. Only a durable marker waits for the disk at all: the
// writer's must survive a crash, the reader's names a task that a crash ends anyway (and
// whether a task lives is judged by its lock, never by the marker).
void WriteTaskMarker(ThreadStruct* ts, const sstring& directory, const char* name, int64_t taskId, bool durable) {
  MakeDirectoryPath(ts, directory.text, PermissionsPreference(ts, "database_directory_permissions"));
  sstring text = DecimalText(taskId);
  sstring path = JoinPath(directory, name);
  if (FileHoldsText(ts, path, text.text, text.length)) return;
  int permissions = PermissionsPreference(ts, "database_file_permissions");
  if (durable)
    WriteFileAtomically(ts, text.text, text.length, path.text, permissions, false);
  else
    WriteScratchFile(ts, text, path, permissions);
}

// The task's IPC value <key> = "true", unless it holds that already: a page that takes
// its database's lock twice rewrites no file.
void MarkTaskIPCValue(ThreadStruct* ts, const char* key) {
  sstring name = sstring(TaskIdPrefix(ts, ts->taskProcessId)) + key;
  if (FileHoldsText(ts, IPCFilePath(name), "true\n", 5)) return;
  WriteIPCFileLine(ts, name, "true");
}

// The step's text in words, as every description is kept: the console's progress line
// shows it as it stands.
void SetWaitingDescription(ThreadStruct* ts) {
  if (ProgressMeter* meter = ts->progressMeter)
    meter->SetCurrentStepDescription(sstring(ExpandLangExpression(ts, "$lang_stats.progress.waiting_for_database")));
}

// Sleeps a pause that grows by a millisecond each time (and stays below a second).
void SleepGrowing(int64_t& pause) {
  SleepMilliseconds(static_cast<uint64_t>(pause));
  if (pause < 1000) pause++;
}

}  // namespace

// ---- The task list ----

bool TaskIsRunning(ThreadStruct* ts, int64_t taskId) {
  sstring path = IPCFilePath(sstring("Task-") + DecimalText(taskId) + "-Lock");
  // A lock file that cannot be looked at is counted as held: the task's files stay.
  return CountsAsHeld(ProbeFileLock(path.text));
}

bool ProfileDatabaseMayBeWritten(ThreadStruct* ts, const sstring& profileName, const sstring& mainDirectory) {
  if (!IsSafeFileName(profileName.text)) return true;
  sstring writeLock = JoinPath(JoinPath(DataPathTasks("Locks"), profileName), "db_write_lock");
  if (CountsAsHeld(ProbeFileLock(writeLock.text))) return true;
  return CountsAsHeld(ProbeFileLock(JoinPath(mainDirectory, "lock").text, true));
}

void GetTaskList(ThreadStruct* ts, ConfigNode* node, bool activeOnly) {
  // Only the full list shows ended tasks, and so only it wants their stale files gone
  // first; the live list (asked inside every report request) reads none of them and
  // leaves the clean-up to the pass at the end of the process.
  if (!activeOnly) CleanIPCDirectory(ts);
  MutexLockHolder hold(TaskListLock());
  MakeDirectory(ts, DataPathTasks("Locks"), false, PermissionsPreference(ts, "log_analysis_info_directory_permissions"));
  FileLock listing(ts, JoinPath(DataPathTasks("Locks"), "ipc.lock"), true, false, true);
  node->DeleteAllSubnodes(ts);
  sstring folder = DataPathTasks("IPC");
  std::list<sstring> names;
  ListDirectory(ts, folder, names, false);
  for (const sstring& name : names) {
    // Task-<id>-Lock
    if (!name.StartsWith("Task-") || !name.EndsWith("-Lock") || name.length <= 10) continue;
    sstring id = name.Substring(5, name.length - 10);
    if (!IsAllDigits(id.text) || id.length > 19) continue;
    bool active = CountsAsHeld(ProbeFileLock(JoinPath(folder, name).text));
    if (activeOnly && !active) continue;
    ConfigNode* task = node->GetSubnode(ts, id.text, false, false, true, false);
    sstring prefix = sstring("Task-") + id + "-";
    for (const TaskValue& value : kTaskValues) {
      sstring path = JoinPath(folder, prefix + value.value);
      if (!FileExists(ts, path)) continue;
      sstring text;
      try {
        text = ReadWholeFileTrimNewline(ts, path);
      } catch (const sstring&) {
        // Gone between the test and the read: the task has ended meanwhile.
        ts->ClearError();
        continue;
      }
      task->SetSubnodeString(ts, value.subnode, text.text);
    }
    if (FileExists(ts, JoinPath(folder, prefix + "Complete")))
      task->SetSubnodeString(ts, "status", "$lang_admin.task_manager.task_complete");
    task->SetSubnodeBool(ts, "active", active);
  }
  listing.Release(ts);
}

// ---- Starting tasks ----

std::vector<sstring> SplitExtraOptions(const sstring& text) {
  std::vector<sstring> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (const char* p = text.text; *p; p++) {
    char c = *p;
    if (quote != 0) {
      if (c == quote) {
        words.push_back(sstring(word.c_str()));
        word.clear();
        inWord = false;
        quote = 0;
      } else {
        word.push_back(c);
      }
    } else if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(sstring(word.c_str()));
      word.clear();
      inWord = false;
    } else if (c == '"' || c == '\'' || c == '`') {
      quote = c;
      inWord = true;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (inWord && !word.empty()) words.push_back(sstring(word.c_str()));
  return words;
}

std::vector<sstring> BackgroundTaskArguments(ThreadStruct* ts, const sstring& action, const sstring& command,
                                             const sstring& profile, const sstring& reportId, ConfigNode* options,
                                             const sstring& extraOptions, const sstring& originator) {
  std::vector<sstring> arguments;
  if (command.IsEmpty()) {
    arguments.push_back("background");
    if (!profile.IsEmpty()) {
      arguments.push_back("-p");
      arguments.push_back(profile);
    }
    arguments.push_back("-a");
    arguments.push_back(action);
    arguments.push_back("-v");
    arguments.push_back("P");
    arguments.push_back("-volatile.task_originator");
    arguments.push_back(originator);
    arguments.push_back("volatile.update_task_id");
    arguments.push_back(DecimalText(ts->taskProcessId));
    if (!reportId.IsEmpty()) {
      arguments.push_back("volatile.update_report_id");
      arguments.push_back(reportId);
    }
  }
  if (options != nullptr) {
    int64_t count = options->NumNodes(ts);
    for (int64_t i = 0; i < count; i++) {
      ConfigNode* option = options->GetSubnodeByNumber(ts, i);
      arguments.push_back(option->GetName());
      arguments.push_back(option->GetStringValue(ts));
    }
  }
  for (const sstring& word : SplitExtraOptions(extraOptions)) arguments.push_back(word);
  return arguments;
}

void ReleaseDatabaseForChild(ThreadStruct* ts) {
  if (ts->gs->theDatabase != nullptr) {
    Database* database = ts->gs->theDatabase;
    ts->gs->theDatabase = nullptr;
    DeleteDatabaseObject(database);
  }
  if (ts->databaseLock != nullptr) {
    ts->databaseLock->Release(ts);
    delete ts->databaseLock;
    ts->databaseLock = nullptr;
  }
}

int StartBackgroundTask(ThreadStruct* ts, const sstring& action, const sstring& command, const sstring& profile,
                        const sstring& reportId, ConfigNode* options, const sstring& extraOptions,
                        const sstring& originator, bool foreground, bool withoutAutomaticOptions) {
  // The child may want the database this task has open.
  ReleaseDatabaseForChild(ts);
  RegisterTaskInIPC(ts);
  std::vector<sstring> arguments =
      BackgroundTaskArguments(ts, action, command, profile, reportId, options, extraOptions, originator);
  // Each child finds this data directory whatever its working directory holds.
  for (const sstring& argument : VedIvuzidarInfoArguments()) arguments.push_back(argument);
  sstring program = own_executable_command();
  if (foreground) {
    sstring childErrorName = sstring("Task-") + DecimalText(CurrentProcessId()) + "-ChildErrorMessage";
    DeleteIPCFile(ts, childErrorName);
    arguments.push_back("volatile.parent_pid");
    arguments.push_back(DecimalText(CurrentProcessId()));
    int status = RunForegroundProcess(ts, program.text, arguments);
    ts->childErrorMessage = "";
    if (IPCFileExistsNamed(ts, childErrorName)) {
      try {
        ts->childErrorMessage = ReadIPCFile(ts, childErrorName);
      } catch (const sstring&) {
        ts->ClearError();
      }
    }
    return status;
  }
  SpawnProcess(ts, program.text, arguments, withoutAutomaticOptions, false);
  return 0;
}

// ---- Database marks and locks ----

sstring ProfileDatabaseDirectory(ThreadStruct* ts) {
  RequireProfile(ts);
  return WithoutTrailingSlash(get_main_database_directory(ts).text);
}

void AcquireDatabaseWriteLock(ThreadStruct* ts, Database* database) {
  sstring directory = DatabaseDirectoryOf(ts, database);
  if (ts->subprocessNumber != 0) return;
  RegisterTaskInIPC(ts);
  WriteTaskMarker(ts, directory, "writing_task_id", ts->taskProcessId, true);
  MarkTaskIPCValue(ts, "WritingDB");
  sstring lockPath = JoinPath(directory, "lock");
  if (ts->databaseLock != nullptr) {
    if (ts->databaseLock->exclusive && ts->databaseLock->path == lockPath) return;
    // A reader becoming the writer gives up its shared lock first: waiting for the
    // exclusive one while holding it would wait for itself.
    ts->databaseLock->Release(ts);
    delete ts->databaseLock;
    ts->databaseLock = nullptr;
  }
  ts->databaseLock = new FileLock(ts, lockPath, true, false, true);
}

void AcquireDatabaseReadLock(ThreadStruct* ts, Database* database) {
  sstring directory = DatabaseDirectoryOf(ts, database);
  if (ts->subprocessNumber != 0) return;
  RegisterTaskInIPC(ts);
  WriteTaskMarker(ts, directory, "reading_task_id", ts->taskProcessId, false);
  MarkTaskIPCValue(ts, "ReadingDB");
  if (ts->databaseLock == nullptr) ts->databaseLock = new FileLock(ts, JoinPath(directory, "lock"), false, false, true);
}

int64_t DatabaseWriterTaskId(ThreadStruct* ts, const sstring& databaseDirectory) {
  sstring path = JoinPath(databaseDirectory, "writing_task_id");
  if (!FileExists(ts, path)) return 0;
  sstring text;
  try {
    text = ReadWholeFileTrimNewline(ts, path);
  } catch (const sstring&) {
    ts->ClearError();
    return 0;
  }
  if (text.IsEmpty() || !IsAllDigits(text.text) || text.length > 18) return 0;
  return parse_signed_integer(text.text);
}

void LockProfileDatabaseForWriting(ThreadStruct* ts, const char* messageKey, bool reportOnly) {
  ConfigNode* profile = RequireProfile(ts);
  if (reportOnly && ProfileInRealTime(ts, profile)) return;
  sstring name = CheckedProfileName(ts, profile);
  auto refuse = [&]() {
    SetErrorParameter(ts, 1, name);
    RAISE_MESSAGE(ts, messageKey);
  };

  sstring lockName = "db_write_lock";
  if (ts->subprocessNumber > 0) lockName += sstring("_thread_") + DecimalText(ts->subprocessNumber);
  sstring lockPath = JoinPath(JoinPath(DataPathTasks("Locks"), name), lockName);
  MakeParentDirectory(ts, lockPath, PermissionsPreference(ts, "database_directory_permissions"));
  bool alreadyHeld = ts->profileWriteLock != nullptr && ts->profileWriteLock->path == lockPath;
  FileLock* taken = nullptr;
  if (!alreadyHeld) {
    if (reportOnly || ts->subprocessNumber != 0) {
      if (CountsAsHeld(ProbeFileLock(lockPath.text))) refuse();
    } else {
      taken = new FileLock(ts, lockPath, true, false, false);
      bool got = false;
      try {
        got = taken->TryAcquire(ts);
      } catch (const sstring&) {
        delete taken;
        throw;
      }
      if (!got) {
        delete taken;
        refuse();
      }
    }
  }

  int64_t writer = DatabaseWriterTaskId(ts, ProfileDatabaseDirectory(ts));
  if (writer != 0 && writer != ts->taskProcessId && TaskIsRunning(ts, writer)) {
    delete taken;  // unlocks
    refuse();
  }
  if (taken != nullptr) {
    delete ts->profileWriteLock;
    ts->profileWriteLock = taken;
  }
}

void WaitToLockProfileDatabaseForWriting(ThreadStruct* ts) {
  if (ts->subprocessNumber != 0) return;
  ConfigNode* profile = RequireProfile(ts);
  sstring name = CheckedProfileName(ts, profile);
  sstring lockPath = JoinPath(JoinPath(DataPathTasks("Locks"), name), "db_write_lock");
  if (ts->profileWriteLock != nullptr && ts->profileWriteLock->path == lockPath) return;
  MakeParentDirectory(ts, lockPath, PermissionsPreference(ts, "database_directory_permissions"));
  std::unique_ptr<FileLock> taken(new FileLock(ts, lockPath, true, false, false));
  int64_t pause = 1;
  bool said = false;
  while (!taken->TryAcquire(ts)) {
    if (!said) {
      SetWaitingDescription(ts);
      said = true;
    }
    ProgressMeter::StopIfCancelled(ts);
    SleepGrowing(pause);
  }
  delete ts->profileWriteLock;
  ts->profileWriteLock = taken.release();
}

void WaitForDatabaseAccess(ThreadStruct* ts) {
  ConfigNode* profile = RequireProfile(ts);
  sstring name = CheckedProfileName(ts, profile);
  sstring directory = ProfileDatabaseDirectory(ts);
  int64_t writer = DatabaseWriterTaskId(ts, directory);
  if (writer == ts->taskProcessId && writer != 0) writer = 0;

  if (ProfileInRealTime(ts, profile)) {
    SetWaitingDescription(ts);
    RegisterTaskInIPC(ts);
    WriteIPCFileLine(ts, sstring(TaskIdPrefix(ts, ts->taskProcessId)) + "UsingDBForProfile", name);
    MakeDirectory(ts, DataPathTasks("Locks"), false, PermissionsPreference(ts, "log_analysis_info_directory_permissions"));
    FileLock report(ts, JoinPath(DataPathTasks("Locks"), sstring("GeneratingReport_") + name + ".lock"), true, false,
                    true);
    sstring ready = sstring("GeneratingReport_") + name + "_ready";
    if (IPCFileExistsNamed(ts, ready)) DeleteIPCFile(ts, ready);
    if (writer != 0) {
      int64_t pause = 1;
      while (TaskIsRunning(ts, writer) && !IPCFileExistsNamed(ts, ready)) {
        ProgressMeter::StopIfCancelled(ts);
        SleepGrowing(pause);
      }
    }
    report.Release(ts);
    return;
  }

  if (writer != 0 && TaskIsRunning(ts, writer)) {
    SetErrorParameter(ts, 1, name);
    SetErrorParameter(ts, 2, DecimalText(writer));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_CANT_ACCESS_DATABASE_WRITING");
  }
}

void wait_for_database_users(Database* database, ThreadStruct* ts, int64_t entriesAccepted) {
  // The writer looks itself: its progress thread looks only between two writes of the
  // progress file, half a second apart by default, and a short load can end in between,
  // keeping a report that already waits waiting for the whole load.
  if (ts->progressMeter != nullptr) ts->progressMeter->LookForWaitingReport();
  if (!IsReportGenerationWaiting() || entriesAccepted == 0) return;
  sstring name = CheckedProfileName(ts, RequireProfile(ts));
  FinishDatabaseLoad(ts, database);
  sstring ready = sstring("GeneratingReport_") + name + "_ready";
  WriteIPCFileLine(ts, ready, "READY");
  ConfigNode* tasks = new_ConfigNode(ts);
  tasks->SetName(ts, "task_info");
  try {
    for (int64_t pause = 1000;; pause++) {
      WriteIPCFileLine(ts, ready, "READY");
      SleepMilliseconds(static_cast<uint64_t>(pause));
      GetTaskList(ts, tasks);
      bool readerLeft = false;
      int64_t count = tasks->NumNodes(ts);
      for (int64_t i = 0; i < count && !readerLeft; i++) {
        ConfigNode* task = tasks->GetSubnodeByNumber(ts, i);
        ConfigNode* active = task->GetSubnode(ts, "active", false, false, false, false);
        ConfigNode* using_ = task->GetSubnode(ts, "using_database_for_profile", false, false, false, false);
        readerLeft = active != nullptr && active->GetBoolValue(ts) && using_ != nullptr &&
                     name == using_->GetStringValue(ts);
      }
      if (!readerLeft) break;
      // The tables are consistent here: a cancel may end the task.
      ProgressMeter::StopIfCancelled(ts);
    }
  } catch (const sstring&) {
    delete_ConfigNode(ts, tasks);
    DeleteIPCFile(ts, ready);
    SetReportGenerationWaiting(false);
    throw;
  }
  delete_ConfigNode(ts, tasks);
  DeleteIPCFile(ts, ready);
  LoadDatabaseItemTables(ts, database);
  SetReportGenerationWaiting(false);
}

// ---- Saving changed configuration ----

void save_profile_config(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs->preferences != nullptr && gs->preferences->isModified) gs->preferences->SaveToFile(ts);
  if (ConfigNode* schedule = gs->schedule) {
    if (schedule->isModified) {
      for (int64_t i = schedule->NumNodes(ts) - 1; i >= 0; i--) {
        ConfigNode* entry = schedule->GetSubnodeByNumber(ts, i);
        ConfigNode* mark = entry->GetSubnode(ts, "delete_this_node_before_saving", false, false, false, false);
        if (mark != nullptr && mark->GetBoolValue(ts)) schedule->DeleteNode(ts, entry);
      }
      schedule->SaveToFile(ts);
    }
  }
  if (ConfigNode* profiles = gs->profiles) {
    if (profiles->isModified) {
      int64_t count = profiles->SubnodeCount();
      for (int64_t i = 0; i < count; i++) {
        ConfigNode* profile = profiles->SubnodeAt(i);
        if (profile->isModified) save_profile_config(ts, profile);
      }
    }
  }
  gs->root->ClearModified(ts, true);
}
