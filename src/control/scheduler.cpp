#include "control/scheduler.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/regex.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <ostream>
#include <string>

#include "config/cfg_format.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/read_config_file.h"
#include "control/cleanup.h"
#include "control/process_state.h"
#include "control/task_log.h"
#include "control/tasks.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/make_directory.h"
#include "core/memory_manager.h"
#include "core/mutex.h"
#include "core/numbers.h"
#include "core/spawn_process.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"

struct ProfilePattern::Compiled {
  boost::regex_tA expression;
};

ProfilePattern::ProfilePattern(ThreadStruct* ts, const sstring& expression) : compiled(new Compiled) {
  if (boost::regcompA(&compiled->expression, expression.text, boost::REG_EXTENDED) != 0) {
    SetErrorParameter(ts, 1, expression);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_COMPILING_REGEXP");
  }
}

ProfilePattern::~ProfilePattern() { boost::regfreeA(&compiled->expression); }

bool ProfilePattern::Matches(const char* text) const {
  return boost::regexecA(&compiled->expression, text, 0, nullptr, 0) == 0;
}

std::vector<ConfigNode*> SortedProfiles(ThreadStruct* ts) {
  ConfigNode* profiles = ts->gs->profiles;
  std::vector<ConfigNode*> nodes;
  int64_t count = profiles->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) nodes.push_back(profiles->GetSubnodeByNumber(ts, i));
  std::sort(nodes.begin(), nodes.end(),
            [](ConfigNode* a, ConfigNode* b) { return strcmp(a->GetName(), b->GetName()) < 0; });
  return nodes;
}

namespace {

std::atomic<bool> schedulerStarted{false};

const uint64_t kBeatMilliseconds = 1000;

// Held while one check runs.
Mutex& SchedulerMutex() {
  static Mutex* mutex = new Mutex();
  return *mutex;
}

int DebugC() {
  static const int category = DebugCategoryOfLetter('c');
  return category;
}

// A parentless node freed at the end of the scope.
struct OwnedNode {
  ThreadStruct* ts;
  ConfigNode* node;
  ~OwnedNode() {
    if (node != nullptr) delete_ConfigNode(ts, node);
  }
};

sstring OptionalText(ThreadStruct* ts, ConfigNode* node, const char* name) {
  ConfigNode* found = node->GetSubnode(ts, name, false, false, false, false);
  return found != nullptr ? sstring(found->GetStringValue(ts)) : sstring();
}

// The direct subnode of that name (never a dotted path below it), made when missing.
ConfigNode* ChildNamed(ThreadStruct* ts, ConfigNode* parent, const sstring& name) {
  if (ConfigNode* found = parent->FindDirectSubnode(ts, name.text, static_cast<size_t>(name.length))) return found;
  ConfigNode* child = new_ConfigNode_named(ts, parent, name.text);
  parent->AddSubnode(ts, child, nullptr, nullptr, false);
  return child;
}

// The local minute as one number, for "the same minute" comparisons.
int64_t MinuteKey(const struct tm& local) {
  return ((((static_cast<int64_t>(local.tm_year) * 100 + local.tm_mon) * 100 + local.tm_mday) * 100 + local.tm_hour) *
          100) +
         local.tm_min;
}

// One field of an entry's pattern: "*" (any, -1) or its whole number.
int64_t PatternValue(ThreadStruct* ts, ConfigNode* entry, const char* name) {
  ConfigNode* node = entry->GetSubnode(ts, name);
  if (strcmp(node->GetStringValue(ts), "*") == 0) return -1;
  return node->GetIntValue(ts);
}

const char* const kWeekdayNames[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

void StartScheduledEntry(ThreadStruct* ts, const sstring& entryName) {
  OwnedNode options{ts, new_ConfigNode_named(ts, nullptr, "options")};
  ChildNamed(ts, options.node, "tnn")->AssignString(ts, entryName.text);
  if (std::ostream* d = ts->DebugLine(DebugC())) *d << "Starting scheduled task " << entryName << "\n";
  StartBackgroundTask(ts, "run_scheduler_task", "", "", "", options.node, "", "run_scheduler_task", false, true);
}

void SchedulerThread(void* argument) {
  ThreadStruct* ts = static_cast<ThreadStruct*>(argument);
  SetCurrentThreadStruct(ts);
  while (true) {
    RefreshProcessCurrentTime();
    try {
      // Before the clean-up, which needs the session time-out among others.
      ReadPreferences(ts);
    } catch (const sstring& error) {
      if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('e')))
        *out << "The preferences could not be read again: " << error << "\n";
      ts->ClearError();
    }
    try {
      DoPeriodicTasks(ts, true);
    } catch (const sstring& error) {
      // A failed clean-up pass is tried again at the next hourly turn; the stop request
      // and the master check run every second regardless.
      if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('e')))
        *out << "Housekeeping failed: " << error << "\n";
      ts->ClearError();
    }
    {
      MutexLockHolder hold(SchedulerMutex());
      try {
        // Entries that fail are recorded one by one inside the check.
        CheckSchedule(ts);
      } catch (const sstring& error) {
        if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('e')))
          *out << "Schedule check failed: " << error << "\n";
        ts->ClearError();
      }
    }
    // Started runs do not stay zombies until the next start.
    ReapFinishedChildren();
    SleepMilliseconds(kBeatMilliseconds);
  }
}

// The profiles whose name, or else label, the regular expression matches, in byte order
// of their names; default_profile never. Profiles whose files appeared since the tree
// was read are looked up as well, so that new ones are seen; the nodes already loaded
// stay (a caller may hold one).
std::vector<sstring> ProfilesMatching(ThreadStruct* ts, const sstring& expression) {
  ProfilePattern pattern(ts, expression);

  ConfigNode* profiles = ts->gs->profiles;
  std::list<sstring> files;
  ListDirectory(ts, JoinPath(get_log_analysis_info_directory(), "profiles"), files, false);
  for (const sstring& file : files) {
    if (!file.EndsWith(".cfg")) continue;
    sstring name = file.Substring(0, file.length - 4);
    // A dotted name could never be reached in the tree.
    if (name.IsEmpty() || name.FindChar('.') >= 0 || !IsSafeFileName(name.text)) continue;
    profiles->GetSubnode(ts, name.text, false, false, false, true);
  }

  std::vector<sstring> names;
  for (ConfigNode* profile : SortedProfiles(ts)) {
    sstring name(profile->GetName());
    if (name == "default_profile") continue;
    bool matches = pattern.Matches(name.text);
    if (!matches) {
      // Every profile has a label; a missing one is the lookup error.
      sstring label(profile->GetSubnode(ts, "label")->GetStringValue(ts));
      matches = pattern.Matches(label.text);
    }
    if (matches) names.push_back(name);
  }
  return names;
}

// The options a child of the action gets: the action's options group, and the language
// as the option command_line.language. The language is one argument of its own, never
// split into words, so that no value can add options of its own.
ConfigNode* ChildOptions(ThreadStruct* ts, ConfigNode* options, const sstring& language) {
  ConfigNode* merged = new_ConfigNode_named(ts, nullptr, "options");
  try {
    if (options != nullptr) {
      int64_t count = options->NumNodes(ts);
      for (int64_t i = 0; i < count; i++) {
        ConfigNode* option = options->GetSubnodeByNumber(ts, i);
        ConfigNode* copy = new_ConfigNode_named(ts, merged, option->GetName());
        merged->AddSubnode(ts, copy, nullptr, nullptr, false);
        copy->AssignString(ts, option->GetStringValue(ts));
      }
    }
    if (!language.IsEmpty()) {
      ConfigNode* copy = new_ConfigNode_named(ts, merged, "command_line.language");
      merged->AddSubnode(ts, copy, nullptr, nullptr, false);
      copy->AssignString(ts, language.text);
    }
  } catch (...) {
    delete_ConfigNode(ts, merged);
    throw;
  }
  return merged;
}

}  // namespace

void StartSchedulerThread() {
  if (schedulerStarted.exchange(true)) return;
  // The thread's own globals and context live as long as the process.
  GlobalsStruct* gs = new GlobalsStruct();
  ThreadStruct* ts = new ThreadStruct(gs);
  gs->firstThreadStruct = ts;
  gs->CreateConfigRoots(ts);
  ts->MarkGlobalsInitialized();
  if (StartThread(ts, SchedulerThread, 0, ts) == 0) schedulerStarted.store(false);
}

// Reads a small file the scheduler watches and tells whether it differs from what
// `seen` holds (its text, or the error that kept it from being read), keeping the new
// state in `seen`. A missing file is no change, unless `absenceCounts`: then it is the
// state ENOENT, and its appearing or disappearing is a change. The text tells a change,
// where the file's times may not (an edit within one tick of a coarse clock keeps them,
// and an editor may put the old modification time back); such files are small and read
// at most once a second.
static bool ReadIfChanged(const sstring& path, GlobalsStruct::WatchedFileText& seen, bool absenceCounts = false) {
  std::string text;
  int error = 0;
  int fd = open(path.text, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      if (!absenceCounts) return false;
      error = ENOENT;
    } else {
      error = errno;
    }
  } else {
    if (!ReadDescriptorToEnd(fd, text)) error = errno != 0 ? errno : EIO;
    close(fd);
  }
  if (seen.read && error == seen.error && text == seen.text) return false;
  seen.read = true;
  seen.error = error;
  seen.text = std::move(text);
  return true;
}

void ReadSchedule(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  sstring path = JoinPath(get_log_analysis_info_directory(), "schedule.cfg");
  if (!ReadIfChanged(path, gs->scheduleFile)) return;
  ConfigNode* schedule = gs->root->GetSubnode(ts, "schedule");
  schedule->Unload(ts);
  schedule->fileType = CONFIG_FILE_CFG;
  try {
    schedule->Load(ts);
  } catch (const sstring&) {
    // Nothing of a file that cannot be read is run, and it is not read again (nor
    // reported again) until it changes.
    schedule->DeleteAllSubnodes(ts);
    schedule->loaded = true;
    throw;
  }
  if (std::ostream* d = ts->DebugLine(DebugC())) *d << "Read the schedule from " << path << "\n";
}

void ReadPreferences(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  sstring path = JoinPath(get_log_analysis_info_directory(), "preferences.cfg");
  sstring overlay = JoinPath(get_log_analysis_info_directory(), "preferences.cfga");
  // Both are looked at every time, so that a change of either is taken once.
  bool changed = ReadIfChanged(path, gs->preferencesFile);
  if (ReadIfChanged(overlay, gs->preferencesOverlayFile, true)) changed = true;
  // Without a preferences.cfg read yet there is nothing to lay the overlay on; the
  // file's appearing reads both.
  if (!changed || !gs->preferencesFile.read) return;
  const std::string& text = gs->preferencesFile.text;
  sstring bytes(text.c_str(), static_cast<int64_t>(text.size()));
  // Read as at the start, which raises the system's message for a file it cannot read.
  if (gs->preferencesFile.error != 0) ReadWholeFile(ts, bytes, path.text);
  const GlobalsStruct::WatchedFileText& seenOverlay = gs->preferencesOverlayFile;
  bool hasOverlay = seenOverlay.error != ENOENT;
  sstring overlayBytes(seenOverlay.text.c_str(), static_cast<int64_t>(seenOverlay.text.size()));
  if (hasOverlay && seenOverlay.error != 0) ReadWholeFile(ts, overlayBytes, overlay.text);
  // Parsed aside first: a text that does not parse leaves the tree as it was.
  {
    OwnedNode check{ts, new_ConfigNode_named(ts, nullptr, "preferences")};
    ParseConfigFileBytes(ts, check.node, bytes, path.text, CFG_MODE_FILE);
    if (hasOverlay) ParseConfigFileBytes(ts, check.node, overlayBytes, overlay.text, CFG_MODE_FILE);
  }
  ConfigNode* preferences = gs->root->GetSubnode(ts, "preferences");
  preferences->DeleteAllSubnodes(ts);
  preferences->loaded = true;
  ParseConfigFileBytes(ts, preferences, bytes, path.text, CFG_MODE_FILE);
  if (hasOverlay) ParseConfigFileBytes(ts, preferences, overlayBytes, overlay.text, CFG_MODE_FILE);
  gs->preferences = preferences;
  if (std::ostream* d = ts->DebugLine(DebugC())) *d << "Read the preferences from " << path << "\n";
}

bool ScheduleEntryMatches(ThreadStruct* ts, ConfigNode* entry, const struct tm& local) {
  int64_t month = PatternValue(ts, entry, "month");
  int64_t dayOfMonth = -1;
  int64_t weekday = -1;
  sstring day(entry->GetSubnode(ts, "day")->GetStringValue(ts));
  if (day != "*") {
    int64_t number = parse_signed_integer(day.text);
    if (number != 0) {
      dayOfMonth = number;
    } else {
      weekday = 1;  // an unknown word (and "0") means Sunday
      for (int i = 0; i < 7; i++)
        if (strcasecmp(day.text, kWeekdayNames[i]) == 0) weekday = i + 1;
    }
  }
  int64_t hour = PatternValue(ts, entry, "hour");
  int64_t minute = PatternValue(ts, entry, "minute");
  return (month < 0 || month == local.tm_mon + 1) && (dayOfMonth < 0 || dayOfMonth == local.tm_mday) &&
         (weekday < 0 || weekday == local.tm_wday + 1) && (hour < 0 || hour == local.tm_hour) &&
         (minute < 0 || minute == local.tm_min);
}

std::vector<sstring> CheckScheduleAt(ThreadStruct* ts, int64_t secondsSince1970, const ScheduledEntryStarter& start) {
  GlobalsStruct* gs = ts->gs;
  time_t now = static_cast<time_t>(secondsSince1970);
  struct tm local;
  localtime_r(&now, &local);
  int64_t minute = MinuteKey(local);
  std::vector<sstring> failed;
  if (minute == gs->lastScheduleCheckMinute) return failed;

  try {
    ReadSchedule(ts);
  } catch (const sstring&) {
    // Recorded when raised; reported once for this minute.
    ts->ClearError();
    gs->lastScheduleCheckMinute = minute;
    failed.push_back("schedule.cfg");
    return failed;
  }

  ConfigNode* schedule = gs->root->GetSubnode(ts, "schedule");
  int64_t count = schedule->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* entry = schedule->GetSubnodeByNumber(ts, i);
    sstring name(entry->GetName());
    try {
      if (entry->GetSubnode(ts, "disabled")->GetBoolValue(ts)) continue;
      bool due = ScheduleEntryMatches(ts, entry, local);
      gs->lastScheduleCheckMinute = minute;
      if (due) start(ts, name);
    } catch (const sstring&) {
      // The error is recorded where it was raised (task log, error list); the other
      // entries still run, and a broken entry is reported once a minute, not once a
      // second.
      ts->ClearError();
      gs->lastScheduleCheckMinute = minute;
      failed.push_back(name);
    }
  }
  return failed;
}

std::vector<sstring> CheckSchedule(ThreadStruct* ts) {
  return CheckScheduleAt(ts, GetProcessCurrentTime(), StartScheduledEntry);
}

void RunSchedulerPass(ThreadStruct* ts) {
  std::vector<sstring> failed;
  {
    MutexLockHolder hold(SchedulerMutex());
    failed = CheckSchedule(ts);
  }
  if (failed.empty()) return;
  sstring names;
  for (const sstring& name : failed) names += (names.IsEmpty() ? "" : ", ") + name;
  SetErrorParameter(ts, 1, names);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_SCHEDULE_ENTRIES_FAILED");
}

void RunScheduledTask(ThreadStruct* ts, ConfigNode* entry, ConfigNode* results) {
  ConfigNode* actions = entry->GetSubnode(ts, "actions");
  int64_t count = actions->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* action = actions->GetSubnodeByNumber(ts, i);
    sstring actionName(action->GetName());
    ConfigNode* actionResults = nullptr;
    if (results != nullptr) {
      actionResults = ChildNamed(ts, results, actionName);
      actionResults->AssignString(ts, "");
    }

    sstring type(action->GetSubnode(ts, "type")->GetStringValue(ts));
    sstring profile = OptionalText(ts, action, "profile");
    bool profileIsPattern = action->GetSubnode(ts, "profile_is_pattern", false, false, false, false) != nullptr;
    sstring extraOptions = OptionalText(ts, action, "extra_options");
    if (extraOptions == "none") extraOptions = "";
    sstring language = OptionalText(ts, action, "language");
    ConfigNode* options = action->GetSubnode(ts, "options", false, false, false, false);
    sstring originator(action->GetFullName(ts));

    TaskLog(ts, "RUN_SCHEDULED_TASK", type, profile, "", "", "", "");

    OwnedNode childOptions{ts, nullptr};
    if (!language.IsEmpty()) {
      childOptions.node = ChildOptions(ts, options, language);
      options = childOptions.node;
    }

    if (type == "run_command") {
      sstring command(action->GetSubnode(ts, "command")->GetStringValue(ts));
      StartBackgroundTask(ts, "run_command", command, "", "", options, extraOptions, originator, true, true);
      continue;
    }
    if (type == "execute_command_line") {
      sstring commandLine(action->GetSubnode(ts, "command_line")->GetStringValue(ts));
      if (std::ostream* d = ts->DebugLine(DebugC())) *d << "Running command line: " << commandLine << "\n";
      // Running the configured command line is the point here, so it goes to the shell.
      SpawnProcess(ts, "/bin/sh", {sstring("-c"), commandLine}, true, true);
      continue;
    }

    std::vector<sstring> profileList;
    if (profile == "*" || profileIsPattern || profile.StartsWith("pattern:")) {
      sstring wildcard = profileIsPattern ? profile : profile == "*" ? sstring("*") : profile.SubstringFrom(8);
      sstring expression(WildcardToRegexp(ts, wildcard, true));
      profileList = ProfilesMatching(ts, expression);
    } else {
      profileList.push_back(profile);
    }
    for (const sstring& name : profileList) {
      int status = StartBackgroundTask(ts, type, "", name, "", options, extraOptions, originator, true, true);
      if (actionResults == nullptr) continue;
      ConfigNode* profileResults = ChildNamed(ts, actionResults, name.IsEmpty() ? sstring("noprofile") : name);
      ChildNamed(ts, profileResults, "retval")->SetIntValue(ts, status);
      if (!ts->childErrorMessage.IsEmpty())
        ChildNamed(ts, profileResults, "error_message")->AssignString(ts, ts->childErrorMessage.text);
    }
  }
}

void RunSchedulerTaskAction(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  ConfigNode* nameNode = gs->commandLine->GetSubnode(ts, "task_node_name", false, false, false, false);
  sstring name = nameNode != nullptr ? sstring(nameNode->GetStringValue(ts)) : sstring();
  if (name.IsEmpty()) RAISE_MESSAGE(ts, "You must specify the task node name with -tnn");
  // The name is one entry of the schedule, never a path below one.
  ConfigNode* schedule = gs->root->GetSubnode(ts, "schedule");
  ConfigNode* entry = nullptr;
  if (name.FindChar('.') < 0) entry = schedule->GetSubnode(ts, name.text, false, false, false, false);
  if (entry == nullptr) {
    SetErrorParameter(ts, 1, name);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_NO_SUCH_SCHEDULE_ENTRY");
  }

  // One run of an entry at a time: a run that takes longer than the time until the
  // entry's next start would otherwise run beside itself.
  std::unique_ptr<FileLock> running;
  ConfigNode* overlap = entry->GetSubnode(ts, "allow_overlap", false, false, false, false);
  if (overlap == nullptr || !overlap->GetBoolValue(ts)) {
    sstring locks = JoinPath(get_log_analysis_info_directory(), "Locks");
    MakeDirectory(ts, locks, false, PermissionsPreference(ts, "log_analysis_info_directory_permissions"));
    sstring path = JoinPath(locks, sstring("scheduled_task_") + EncodeAsFileName(name) + ".lock");
    running.reset(new FileLock(ts, path, true, false, false));
    if (!running->TryAcquire(ts)) {
      SetErrorParameter(ts, 1, name);
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_SCHEDULED_TASK_STILL_RUNNING");
    }
  }
  RunScheduledTask(ts, entry, nullptr);
}
