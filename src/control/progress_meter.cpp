#include "control/progress_meter.h"

#include <ostream>

#include "control/task_log.h"
#include "core/thread_struct.h"

void ProgressMeter::Kill(bool /*finalWrite*/) {}

void ProgressMeter::ClearError() {
  MutexLockHolder hold(mutex);
  hasPendingError = false;
}

void ProgressMeter::ReportError(const sstring& message, const sstring& traceback,
                                const sstring& errorId) {
  MutexLockHolder hold(mutex);
  hasPendingError = true;
  pendingErrorMessage = message;
  pendingErrorTraceback = traceback;
  pendingErrorId = errorId;
}

void ProgressMeter::ReportWarning(ThreadStruct* ts, const sstring& key, const sstring& message) {
  bool firstUnderKey = false;
  {
    MutexLockHolder hold(mutex);
    warnings[key] = message;
    firstUnderKey = warnedKeys.insert(key).second;
  }
  if (!firstUnderKey) return;
  TaskLog(ts, "WARNING", TaskLogAction(ts), TaskLogProfileName(ts), TaskLogRemoteHost(ts), "",
          "", message);
  const int kWarningCategory = 3;  // "e"
  if (std::ostream* d = ts->DebugLine(kWarningCategory)) *d << "WARNING: " << message << "\n";
}

void ProgressMeter::SetSubstepPercent(ThreadStruct* ts, const sstring& substep,
                                      const sstring& percent) {
  MutexLockHolder hold(mutex);
  substepName = substep;
  substepPercent = percent;
}
