// A thread that runs one job at a time for the thread that owns it, in a context of its
// own (its errors, temporary strings and allocations are its own; it reads no
// configuration). The owner hands a job over and goes on with its own work; it waits for
// the job before it hands the next one over or touches what the job touches.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/carried_error.h"

class ThreadStruct;

// Runs job in context on the calling thread: false, with what it raised carried in *error
// (as raised, for another thread to raise as its own), when it raised; the context is
// readied for the next job. failureText is the error of a failure that is no raise.
bool RunCarryingError(ThreadStruct* context, const std::function<void(ThreadStruct* context)>& job,
                      CarriedError* error, const char* failureText);

class WorkerThread {
 public:
  // name: the thread's name for the system's tools.
  explicit WorkerThread(const char* name = "worker");
  // Waits for the job in hand, then ends the thread.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  using Job = std::function<void(ThreadStruct* context)>;
  // Hands the job over; the one before has been waited for.
  void Post(Job job);
  // Waits for the job handed over, if any: false, with its error, when it raised one.
  // The error is carried as the job raised it (the worker's context has no language
  // tree to expand it), for the owner to raise in its own context.
  bool Wait(CarriedError* error);

 private:
  void Serve();

  ThreadStruct* context = nullptr;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  Job job;
  bool busy = false;
  bool stopping = false;
  bool failed = false;
  CarriedError failure;
  const char* name;
  std::thread thread;
};
