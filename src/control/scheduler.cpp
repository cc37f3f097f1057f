#include "control/scheduler.h"

#include <atomic>
#include <ostream>

#include "config/globals_struct.h"
#include "control/cleanup.h"
#include "core/memory_manager.h"
#include "core/mutex.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"

namespace {

std::atomic<bool> schedulerStarted{false};

const uint64_t kBeatMilliseconds = 1000;

void SchedulerThread(void* argument) {
  ThreadStruct* ts = static_cast<ThreadStruct*>(argument);
  SetCurrentThreadStruct(ts);
  while (true) {
    RefreshProcessCurrentTime();
    try {
      DoPeriodicTasks(ts, true);
    } catch (const sstring& error) {
      // A failed clean-up pass is tried again at the next hourly turn; the stop request
      // and the master check run every second regardless.
      if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('e')))
        *out << "Housekeeping failed: " << error << "\n";
      ts->ClearError();
    }
    SleepMilliseconds(kBeatMilliseconds);
  }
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
