// Progress and task built-ins: Tarvic code moves its task's progress meter (steps,
// position, maximum, description, a whole progress table), learns its task id, asks
// another task to cancel itself, waits for access to the profile's database, and sleeps.
//
// The meter's built-ins are also the points where a cancel request (or the loss of the
// master process) ends the task: code that reports progress is between two pieces of
// its work.

#include <cerrno>
#include <cstdlib>
#include <string>

#include "config/config_node.h"
#include "control/progress_meter.h"
#include "control/scheduler.h"
#include "control/tasks.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/ipc_files.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

std::string TextOf(ThreadStruct* ts, ConfigNode* node, int64_t n) {
  NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, n)));
  return std::string(value->GetStringValue(ts));
}

ConfigNode* Empty(ThreadStruct* ts) { return new_string_value_node(ts, ""); }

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
  std::string id = TextOf(ts, node, 1);
  // The id names files: only a task id (digits) does.
  if (id.empty() || id.size() > 19 || !IsAllDigits(id.c_str())) {
    sstring message = sstring("Invalid task id '") + EscapeForMessage(sstring(id.c_str())) + "'";
    RAISE_MESSAGE(ts, message.text);
  }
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

// The whole count of milliseconds; a negative count sleeps not at all.
ConfigNode* builtin_sleep_milliseconds(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextOf(ts, node, 1);
  long long milliseconds = strtoll(text.c_str(), nullptr, 10);
  if (milliseconds > 0) SleepMilliseconds(static_cast<uint64_t>(milliseconds));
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
}
