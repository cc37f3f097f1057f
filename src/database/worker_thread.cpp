/*
 * Runs jobs on a second thread and brings their errors back to the owner. Post stores a job and
 * sets busy; Serve runs it through RunCarryingError, stores the outcome and clears busy, which
 * Wait sleeps on. The mutex guards this shared state but is not held while a job runs.
 */
#include "database/worker_thread.h"

#include <exception>
#include <utility>

#include "config/globals_struct.h"
#include "core/memory_manager.h"
#include "core/thread_struct.h"
#include "platform/threads.h"

bool RunCarryingError(ThreadStruct* context, const std::function<void(ThreadStruct* context)>& job,
                      CarriedError* error, const char* failureText) {
  try {
    job(context);
    return true;
  } catch (const sstring& thrown) {
    *error = CarryRaisedError(context, thrown);
    // Cleared only after the error is carried, as CarryRaisedError is given the context too.
    context->ClearError();
  } catch (const std::exception& thrown) {
    *error = CarryText(sstring("Internal: ") + thrown.what());
  } catch (...) {
    *error = CarryText(failureText);
  }
  return false;
}

WorkerThread::WorkerThread(const char* threadName) : name(threadName) {
  GlobalsStruct* globals = new GlobalsStruct();
  ThreadStruct* made = new ThreadStruct(globals);
  globals->firstThreadStruct = made;
  // Made on the owner's thread, the context belongs to the worker.
  if (CurrentThreadStruct() == made) SetCurrentThreadStruct(nullptr);
  made->MarkGlobalsInitialized();
  made->printErrors = false;
  made->debugFlags = 0;
  made->debugFlagsParsed = true;
  context = made;
  // Started last, because Serve uses context and name at once.
  thread = std::thread([this] { Serve(); });
}

WorkerThread::~WorkerThread() {
  {
    std::lock_guard<std::mutex> hold(mutex);
    stopping = true;
  }
  wake.notify_all();
  thread.join();
  // Read before the context that holds the pointer is deleted; the join has ended Serve's use of
  // both.
  GlobalsStruct* globals = context->gs;
  delete context;
  delete globals;
}

void WorkerThread::Serve() {
  platform::NameThisThread(name);
  SetCurrentThreadStruct(context);
  std::unique_lock<std::mutex> hold(mutex);
  while (true) {
    wake.wait(hold, [&] { return stopping || busy; });
    // Tests busy, not stopping, so a job posted before the stop still runs; the next round ends
    // the loop.
    if (!busy) break;
    Job running = std::move(job);
    hold.unlock();
    CarriedError error;
    bool raised = !RunCarryingError(context, running, &error, "Internal: a worker thread failed");
    hold.lock();
    failed = raised;
    failure = error;
    busy = false;
    idle.notify_all();
  }
  SetCurrentThreadStruct(nullptr);
}

// Posting while busy could lose a job: Serve clears busy when the running one ends.
void WorkerThread::Post(Job posted) {
  {
    std::lock_guard<std::mutex> hold(mutex);
    job = std::move(posted);
    busy = true;
    failed = false;
  }
  wake.notify_all();
}

bool WorkerThread::Wait(CarriedError* error) {
  std::unique_lock<std::mutex> hold(mutex);
  idle.wait(hold, [&] { return !busy; });
  if (!failed) return true;
  // An error is reported once: a second Wait returns true.
  failed = false;
  if (error != nullptr) *error = failure;
  return false;
}
