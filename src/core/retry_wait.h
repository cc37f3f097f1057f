// The waiting rule for a file that another process holds: after the n-th failed attempt
// sleep n milliseconds, and give up once the waits add up to the limit (10,000 ms for
// files and folders, 30,000 ms for opening a lock file). For 10,000 ms that is 141
// waits and 10,011 ms in all; for 30,000 ms, 245 waits and 30,135 ms.
#pragma once

#include <cstdint>

class RetryWaiter {
 public:
  explicit RetryWaiter(int64_t limitMilliseconds) : limit(limitMilliseconds) {}

  // Called after a failed attempt: sleeps the next wait and returns true while the
  // waits so far stay below the limit, so another attempt is due.
  bool WaitAfterFailure();

  int64_t limit;
  int64_t waits = 0;   // sleeps done so far
  int64_t waited = 0;  // milliseconds slept so far
};

// The sleep the waiting rule uses; the platform's sleep unless replaced. Tests replace
// it so that a rule that would wait ten seconds runs at once; null restores the real one.
using RetrySleepFunction = void (*)(int64_t milliseconds);
void SetRetrySleepFunction(RetrySleepFunction function);
void RetrySleep(int64_t milliseconds);
