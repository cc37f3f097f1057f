/*
 * Lengthens each sleep by one millisecond until the total reaches the limit, through a
 * process-wide replaceable sleep function.
 */
#include "core/retry_wait.h"

#include <atomic>

#include "platform/machine.h"

namespace {
std::atomic<RetrySleepFunction> sleepFunction{nullptr};
}  // namespace

void SetRetrySleepFunction(RetrySleepFunction function) { sleepFunction.store(function); }

void RetrySleep(int64_t milliseconds) {
  RetrySleepFunction f = sleepFunction.load();
  if (f != nullptr)
    f(milliseconds);
  else
    platform::SleepMilliseconds(static_cast<uint64_t>(milliseconds));
}

bool RetryWaiter::WaitAfterFailure() {
  int64_t next = waits + 1;
  RetrySleep(next);
  waits = next;
  waited += next;
  // With limit 3: sleeps 1, true; then 2, total 3, false.
  return waited < limit;
}
