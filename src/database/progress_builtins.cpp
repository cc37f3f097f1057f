// Progress and task built-ins: Tarvic code moves its task's progress meter (steps,
// position, maximum, description, a whole progress table), learns its task id, reads
// another task's progress, lists the tasks, asks a task to cancel itself, runs a
// schedule entry now, starts a database build or update or a report in a process of its
// own, waits for access to the profile's database, and sleeps. A few names of earlier
// versions stay registered: they raise a clear error or give a fixed value.
//
// The meter's built-ins are also the points where a cancel request (or the loss of the
// master process) ends the task: code that reports progress is between two pieces of
// its work.

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "control/process_state.h"
#include "control/scheduler.h"
#include "control/tasks.h"
#include "control/upper_layer_hooks.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/ipc_files.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/spawn_process.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "database/database.h"
#include "database/database_builtins.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

std::string TextOf(ThreadStruct* ts, ConfigNode* node, int64_t n) {
  NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, n)));
  return std::string(value->GetStringValue(ts));
}

ConfigNode* Empty(ThreadStruct* ts) { return new_string_value_node(ts, ""); }

// A task id given to a built-in names the task's files: only a decimal task id (a
// process number) is taken, anything else is refused before a path is made of it.
std::string TaskIdParameter(ThreadStruct* ts, ConfigNode* node, int64_t n) {
  std::string id = TextOf(ts, node, n);
  if (id.empty() || id.size() > 19 || !IsAllDigits(id.c_str())) {
    SetErrorParameter(ts, 1, sstring(id.c_str()));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_TASK_ID");
  }
  return id;
}

ConfigNode* builtin_start_progress_meter_step(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string name = TextOf(ts, node, 1);
  ProgressMeter::StopIfCancelled(ts);
  ProgressMeter::StartStep(ts, sstring(name.c_str()), 0);
  return Empty(ts);
}

ConfigNode* builtin_finish_progress_meter_step(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string name = TextOf(ts, node, 1);
  ProgressMeter::StopIfCancelled(ts);
  ProgressMeter::FinishStep(ts, sstring(name.c_str()));
  return Empty(ts);
}

ConfigNode* builtin_set_progress_meter_description(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string description = TextOf(ts, node, 1);
  ProgressMeter* meter = ProgressMeter::EnsureMeter(ts);
  ProgressMeter::StopIfCancelled(ts);
  meter->SetCurrentStepDescription(sstring(description.c_str()));
  return Empty(ts);
}

ConfigNode* builtin_set_progress_meter_maximum(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  if (ts->progressMeter == nullptr) return Empty(ts);
  NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  double maximum = value->GetFloatValue(ts);
  ProgressMeter::StopIfCancelled(ts);
  if (ts->progressMeter != nullptr) ts->progressMeter->SetCurrentStepMaximum(maximum);
  return Empty(ts);
}

// The leading decimal number of the text ("12abc" is 12, "abc" is 0).
ConfigNode* builtin_set_progress_meter_position(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  if (ts->progressMeter == nullptr) return Empty(ts);
  std::string text = TextOf(ts, node, 1);
  double position = strtod(text.c_str(), nullptr);
  ProgressMeter::StopIfCancelled(ts);
  if (ts->progressMeter != nullptr) ts->progressMeter->SetPosition(position);
  return Empty(ts);
}

ConfigNode* builtin_set_progress_info(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  ConfigNode* progress = value->GetNodeValue(ts);
  if (progress == nullptr) RAISE_MESSAGE(ts, "set_progress_info() needs a progress node");
  ProgressMeter* meter = ProgressMeter::EnsureMeter(ts);
  ProgressMeter::StopIfCancelled(ts);
  meter->SetProgressInfo(ts, progress);
  return Empty(ts);
}

// Runs the actions of a schedule entry now and returns what each child run gave.
ConfigNode* builtin_run_task(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  ConfigNode* entry = value->GetNodeValue(ts);
  if (entry == nullptr) RAISE_MESSAGE(ts, "run_task() needs a schedule entry");
  ConfigNode* results = new_string_value_node(ts, "");
  results->SetName(ts, "task_results");
  try {
    RunScheduledTask(ts, entry, results);
  } catch (...) {
    delete_ConfigNode(ts, results);
    throw;
  }
  return new_node_value_node(ts, results);
}

ConfigNode* builtin_current_task_id(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  return new_int64_value_node(ts, CurrentProcessId());
}

// Asks the task to cancel itself and waits up to ten seconds for its answer; leaves
// neither file behind.
ConfigNode* builtin_cancel_task(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string id = TaskIdParameter(ts, node, 1);
  sstring cancel = IPCFilePath(sstring("Task-") + id.c_str() + ".cancel");
  sstring cancelled = IPCFilePath(sstring("Task-") + id.c_str() + ".cancelled");
  DeleteFileWithRetry(ts, cancelled, false);
  MakeParentDirectory(ts, cancel, PermissionsPreference(ts, "database_directory_permissions"));
  WriteWholeFile(ts, sstring("CANCEL"), cancel);
  for (int i = 0; i < 100 && !FileExists(ts, cancelled); i++) SleepMilliseconds(100);
  DeleteFileWithRetry(ts, cancel, false);
  DeleteFileWithRetry(ts, cancelled, false);
  return Empty(ts);
}

ConfigNode* builtin_get_database_access(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  WaitForDatabaseAccess(ts);
  return Empty(ts);
}

// Reads another task's progress into the node named by `result` (made when missing). A
// progress that ends in an error shows the alert page with it and ends this run quietly.
ConfigNode* builtin_get_progress_info(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  // The process that polls a progress page leaves the temporary data alone at its end.
  ts->cleanupAtExit = false;
  std::string id = TaskIdParameter(ts, node, 1);
  std::string path = TextOf(ts, node, 2);
  ConfigNode* result = ts->gs->root->GetSubnode(ts, path.c_str(), false, true, true, true);
  read_task_progress(ts, sstring(id.c_str()), result);
  if (result->GetSubnode(ts, "error_message", false, false, false, false) != nullptr) {
    DisplayPageFromBelow(ts, "templates.alert");
    RAISE_MESSAGE(ts, "No error -- exit");
  }
  return Empty(ts);
}

// The running tasks, one subnode per task id.
ConfigNode* builtin_get_task_info(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  ConfigNode* tasks = new_string_value_node(ts, "");
  tasks->SetName(ts, "task_info");
  try {
    GetTaskList(ts, tasks);
  } catch (...) {
    delete_ConfigNode(ts, tasks);
    throw;
  }
  return new_node_value_node(ts, tasks);
}

// build_database(profile_name, report_id) and update_database(...): the action runs in
// a task of its own in the background; the built-in returns once that is started.
template <int kAction>
ConfigNode* builtin_background_database_action(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string profile = TextOf(ts, node, 1);
  std::string reportId = TextOf(ts, node, 2);
  sstring action = kAction == kTarvic_build_database ? "build_database" : "update_database";
  StartBackgroundTask(ts, action, sstring(), sstring(profile.c_str()), sstring(reportId.c_str()), nullptr,
                      sstring(), action, false, false);
  return Empty(ts);
}

// Hands a report of the profile to a child run of the program; the child needs the
// database, so this process lets go of it first.
ConfigNode* builtin_generate_report(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string profile = TextOf(ts, node, 1);
  std::string reportId = TextOf(ts, node, 2);
  ReleaseDatabaseForChild(ts);
  std::vector<sstring> arguments = {"-p",
                                    sstring(profile.c_str()),
                                    "-gr",
                                    sstring(reportId.c_str()),
                                    "-volatile.authenticated_user",
                                    ts->authenticatedUsername,
                                    "volatile.task_originator",
                                    "generate_report"};
  // The child finds this data directory whatever its working directory holds.
  for (const sstring& argument : VedIvuzidarInfoArguments()) arguments.push_back(argument);
  SpawnProcess(ts, own_executable_command().text, arguments, false, false);
  return Empty(ts);
}

// ---- Names kept from earlier versions, so that old templates fail clearly or keep
// running ----

// generate_report_id(profile_name, config_additions): report ids are gone.
ConfigNode* builtin_generate_report_id(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  TextOf(ts, node, 1);
  TextOf(ts, node, 2);
  return new_string_value_node(ts, "report_ids_are_deprecated");
}

// display_cached_report and delete_cached_report(profile_name, report_id): reports are
// not cached any more; nothing is shown or deleted.
ConfigNode* builtin_cached_report_noop(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  TextOf(ts, node, 1);
  TextOf(ts, node, 2);
  return Empty(ts);
}

ConfigNode* builtin_cached_report_exists(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  TextOf(ts, node, 1);
  TextOf(ts, node, 2);
  return new_bool_value_node(ts, false);
}

// These raise at once; their parameters are never evaluated.
ConfigNode* builtin_display_statistics_filters(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  RAISE_MESSAGE(ts, "Internal: display_statistics_filters() deprecated");
}

ConfigNode* builtin_cancel_report(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  RAISE_MESSAGE(ts, "cancel_report() is no longer available");
}

ConfigNode* builtin_report_progress_exists(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  RAISE_MESSAGE(ts, "report_progress_exists() is no longer implemented");
}

// uniques(filter, dbfieldname, result): nothing to do on an internal database; a SQL
// database does not offer it.
ConfigNode* builtin_uniques(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  if (ts->useSQLDatabase != 0) RAISE_MESSAGE(ts, "uniques is not implemented for MySQL datbaases");
  return Empty(ts);
}

// The whole count of milliseconds; a negative count sleeps not at all.
ConfigNode* builtin_sleep_milliseconds(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextOf(ts, node, 1);
  long long milliseconds = strtoll(text.c_str(), nullptr, 10);
  // In slices, so that a cancel request ends a long sleep without waiting it out.
  while (milliseconds > 0) {
    long long slice = milliseconds < 100 ? milliseconds : 100;
    SleepMilliseconds(static_cast<uint64_t>(slice));
    milliseconds -= slice;
    ProgressMeter::StopIfCancelled(ts);
  }
  return Empty(ts);
}

}  // namespace

void RegisterProgressBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_start_progress_meter_step] = builtin_start_progress_meter_step;
  slots[kTarvic_finish_progress_meter_step] = builtin_finish_progress_meter_step;
  slots[kTarvic_set_progress_meter_description] = builtin_set_progress_meter_description;
  slots[kTarvic_set_progress_meter_maximum] = builtin_set_progress_meter_maximum;
  slots[kTarvic_set_progress_meter_position] = builtin_set_progress_meter_position;
  slots[kTarvic_set_progress_info] = builtin_set_progress_info;
  slots[kTarvic_current_task_id] = builtin_current_task_id;
  slots[kTarvic_run_task] = builtin_run_task;
  slots[kTarvic_cancel_task] = builtin_cancel_task;
  slots[kTarvic_get_database_access] = builtin_get_database_access;
  slots[kTarvic_sleep_milliseconds] = builtin_sleep_milliseconds;
  slots[kTarvic_get_progress_info] = builtin_get_progress_info;
  slots[kTarvic_get_task_info] = builtin_get_task_info;
  slots[kTarvic_build_database] = builtin_background_database_action<kTarvic_build_database>;
  slots[kTarvic_update_database] = builtin_background_database_action<kTarvic_update_database>;
  slots[kTarvic_generate_report] = builtin_generate_report;
  slots[kTarvic_generate_report_id] = builtin_generate_report_id;
  slots[kTarvic_display_cached_report] = builtin_cached_report_noop;
  slots[kTarvic_delete_cached_report] = builtin_cached_report_noop;
  slots[kTarvic_cached_report_exists] = builtin_cached_report_exists;
  slots[kTarvic_display_statistics_filters] = builtin_display_statistics_filters;
  slots[kTarvic_cancel_report] = builtin_cancel_report;
  slots[kTarvic_report_progress_exists] = builtin_report_progress_exists;
  slots[kTarvic_uniques] = builtin_uniques;
}
