#include "control/progress_meter.h"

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
