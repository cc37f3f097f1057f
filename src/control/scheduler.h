// The scheduler: the file schedule.cfg of the data directory, read into the root node
// `schedule`, holds one group per entry with a time pattern (disabled, month, day, hour,
// minute: "*" or a number; day also a weekday name) and a group of actions. At the
// first check of each new local minute, every enabled entry whose pattern matches is
// started as its own background run of the program (action run_scheduler_task, option
// tnn naming the entry), which runs the entry's actions one after another, each as a
// child run that it waits for.
//
// The web server's serving process runs the scheduler and housekeeping thread: once a
// second it refreshes the process current time, runs the housekeeping beat with its IPC
// checks (DoPeriodicTasks: the hourly clean-up, the stop request IPC/Terminate, the end
// of a process whose master is gone) and checks the schedule. It works on a globals
// object and thread context of its own. An error inside the thread is recorded (as
// every raised error is) and the thread goes on with the next entry and the next second.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

// A pattern over profile names and labels (a POSIX extended regular expression),
// compiled once; one that does not compile raises ERROR_COMPILING_REGEXP.
class ProfilePattern {
 public:
  ProfilePattern(ThreadStruct* ts, const sstring& expression);
  ~ProfilePattern();
  ProfilePattern(const ProfilePattern&) = delete;
  ProfilePattern& operator=(const ProfilePattern&) = delete;
  bool Matches(const char* text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled;
};

// The profiles root's nodes in byte order of their names: the order of the folder's
// listing is the file system's and differs between machines and runs.
std::vector<ConfigNode*> SortedProfiles(ThreadStruct* ts);

// Starts the thread once per process; later calls do nothing.
void StartSchedulerThread();

// Reloads the root's `schedule` node when schedule.cfg has changed since it was last
// read (by its text, read at each call). A missing file leaves the node as it is. A file
// that cannot be read or parsed raises, and leaves the schedule empty until it changes.
void ReadSchedule(ThreadStruct* ts);

// Reloads the root's `preferences` node when preferences.cfg or its overlay
// preferences.cfga has changed since they were last looked at (by their texts, read at
// each call; the overlay's appearing or disappearing is a change too), for a process
// that keeps its preferences for its life. The first call reads them in any case: the
// tree read when the process started may come from a file that another program was
// rewriting in place (cut short, or empty). A missing preferences.cfg leaves the tree as
// it is. A file that cannot be read or parsed raises with the reading's own message and
// keeps the last good tree; it is not read again (nor reported again) until one of the
// two changes.
void ReadPreferences(ThreadStruct* ts);

// Whether the entry's pattern matches the local time. Reads month, day, hour and minute
// (each required): "*" is any; another value is a whole number; a day whose leading
// number is not 0 is a day of the month, a weekday name ("sunday" ... "saturday", any
// case) a weekday, and any other day text (also "0") Sunday.
bool ScheduleEntryMatches(ThreadStruct* ts, ConfigNode* entry, const struct tm& local);

// Starts one matching entry (by its name).
using ScheduledEntryStarter = std::function<void(ThreadStruct* ts, const sstring& entryName)>;

// One check for the time (seconds since 1970): nothing when this globals object has
// checked that local minute already; otherwise the schedule is read again and each
// enabled entry whose pattern matches is started. An entry that raises (a missing value,
// a start that fails) is recorded and skipped; its name is in the result ("schedule.cfg"
// when the file itself could not be read). A check that looked at no enabled entry
// leaves the minute open, so the next check reads the schedule again.
std::vector<sstring> CheckScheduleAt(ThreadStruct* ts, int64_t secondsSince1970, const ScheduledEntryStarter& start);

// CheckScheduleAt for the process current time, starting each matching entry in the
// background as run_scheduler_task with no master process, so that it outlives the
// process that checked.
std::vector<sstring> CheckSchedule(ThreadStruct* ts);

// The command-line pass (-scheduler): CheckSchedule once; entries that could not be
// checked or started raise ERROR_SCHEDULE_ENTRIES_FAILED naming them, after the others
// have been started.
void RunSchedulerPass(ThreadStruct* ts);

// Runs the entry's actions in order (see the comment at the top). Each action writes the
// task-log line RUN_SCHEDULED_TASK. With results, each action gets a subnode named like
// it, holding one subnode per profile it ran for ("noprofile" without one) with retval
// (the child's exit code) and error_message (when the child left one). An error (a
// missing type, a bad profile pattern, a child that cannot be started) ends the run.
void RunScheduledTask(ThreadStruct* ts, ConfigNode* entry, ConfigNode* results);

// The action run_scheduler_task: runs the entry command_line.task_node_name. Unless the
// entry sets allow_overlap, a run of an entry whose earlier run still goes on is refused
// (ERROR_SCHEDULED_TASK_STILL_RUNNING).
void RunSchedulerTaskAction(ThreadStruct* ts);
