// ProgressMeter: the progress object of a running task, owned by the thread context.
// Minimal for now: the members the core touches. The progress thread and task files
// arrive with program control.
#pragma once

#include <map>
#include <set>

#include "core/mutex.h"
#include "core/sstring.h"

class ThreadStruct;

class ProgressMeter {
 public:
  ProgressMeter() = default;
  virtual ~ProgressMeter() = default;

  // Stops the progress thread (with or without a final write of the progress file).
  void Kill(bool finalWrite);
  // Clears the pending error.
  void ClearError();
  // Hands an error to the task's progress file; waits until it has been written.
  void ReportError(const sstring& message, const sstring& traceback, const sstring& errorId);

  // ---- Warnings and substep percentages (operation tracking) ----
  // Keeps message as the latest under key; the first warning under a key also goes to
  // the task log and to the debug output (category e). Any thread of the task may call.
  void ReportWarning(ThreadStruct* ts, const sstring& key, const sstring& message);
  // Records the percentage of a substep of the current step ("37.50"). Minimal until
  // the progress display is built: the latest substep and percentage are kept.
  void SetSubstepPercent(ThreadStruct* ts, const sstring& substep, const sstring& percent);
  sstring substepName;
  sstring substepPercent;

  // The profile of the task the meter belongs to.
  sstring profileName;

  std::map<sstring, sstring> warnings;
  std::set<sstring> warnedKeys;
  Mutex mutex;

  bool hasPendingError = false;
  sstring pendingErrorMessage;
  sstring pendingErrorTraceback;
  sstring pendingErrorId;
};
