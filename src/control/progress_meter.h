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

  std::map<sstring, sstring> warnings;
  std::set<sstring> warnedKeys;
  Mutex mutex;

  bool hasPendingError = false;
  sstring pendingErrorMessage;
  sstring pendingErrorTraceback;
  sstring pendingErrorId;
};
