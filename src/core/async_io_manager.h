// AsyncIOManager: carries out file operations on a worker thread of its own, so the
// thread that asks for them goes on at once. Above all the deletion of paths already
// moved aside for deletion, and the writing of a finished in-memory buffer to an open
// file. One process-wide instance, created by the first queued operation. Operations
// run one at a time, strictly in the order they were queued; the end of the program
// drains the queue (wait_for_async_io_to_finish, then destroy_async_io_manager).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

#include "core/sstring.h"

class ThreadStruct;
class GlobalsStruct;

struct AsyncIOOperation {
  enum Type : int32_t { kDelete = 0, kWrite = 1, kRead = 2, kClose = 3 };
  int32_t type = kDelete;
  sstring path;               // kDelete: the file or folder tree to delete
  FILE* file = nullptr;       // kWrite, kRead, kClose
  int64_t offset = 0;         // kWrite, kRead: byte position from the file's start
  int64_t count = 0;          // kWrite, kRead: number of bytes
  void* writeBuffer = nullptr;  // a memory-manager block owned (and freed) by the operation
  void* readBuffer = nullptr;   // where a read puts its bytes; owned by whoever queued it
};

class AsyncIOManager {
 public:
  // The one instance, created on the first call (exactly once, also when several
  // threads queue their first operations at the same moment).
  static AsyncIOManager* Get(ThreadStruct* ts);

  // Appends the operation (which the manager then owns) to the queue.
  static void Enqueue(ThreadStruct* ts, AsyncIOOperation* operation);
  // Deletes a file or a whole folder tree (symbolic links are removed, never followed).
  static void QueueDelete(ThreadStruct* ts, const sstring& path);
  // Writes count bytes of buffer at offset in file, then frees the buffer through the
  // memory manager. takeBuffer must be true: the operation owns the buffer. The file
  // stays open and untouched by its owner until the end-of-program drain.
  static void WriteDataToFile(ThreadStruct* ts, FILE* file, void* buffer, int64_t offset,
                              int64_t count, bool takeBuffer);
  // Reads exactly count bytes at offset of file into buffer (owned by the caller).
  static void QueueRead(ThreadStruct* ts, FILE* file, void* buffer, int64_t offset,
                        int64_t count);
  // Closes the file.
  static void QueueClose(ThreadStruct* ts, FILE* file);

  // Stops the worker once every queued operation has run, and releases the manager.
  ~AsyncIOManager();

  // Waits until no operation is queued or running.
  void WaitUntilIdle();
  // Operations queued or running; 0 when the worker is idle.
  int64_t PendingOperations();
  // Operations that ended with an error (each was reported and the worker went on).
  int64_t FailedOperations();

 private:
  AsyncIOManager(ThreadStruct* ts);
  static void WorkerMain(void* argument);
  void RunWorker();
  void Execute(AsyncIOOperation* operation);
  void ExecuteReportingErrors(AsyncIOOperation* operation);

  // What the worker shares with the manager. It lives until both are done with it, so
  // the worker's last unlock never touches a destroyed lock.
  struct Queue {
    std::mutex mutex;
    std::condition_variable workAvailable;  // an operation was queued, or stop requested
    std::condition_variable idle;           // pending reached 0, or the worker exited
    std::deque<AsyncIOOperation*> operations;
    int64_t pending = 0;  // queued plus running
    int64_t failed = 0;
    bool stopRequested = false;
    bool workerExited = false;
  };

 public:
  ThreadStruct* workerThreadStruct = nullptr;
  GlobalsStruct* workerGlobals = nullptr;
  uint32_t workerThread = 0;

 private:
  std::shared_ptr<Queue> queue;
};

// When the manager exists, waits until every queued operation has run. Returns at once
// when nothing was ever queued.
void wait_for_async_io_to_finish(ThreadStruct* ts);
// Deletions queued and not yet done are left where they are, and the one running stops
// at its next entry: at the end of the process nothing waits for them. What they leave
// is in TemporaryFiles/DeleteMe under the process's id, which no reader looks at, and a
// later run's cleanup deletes it once that process has ended. Writes, reads and closes
// still run.
void abandon_background_deletions();

// The end of the program: drains the queue, stops the worker and destroys the manager.
// Nothing may be queued afterwards.
void destroy_async_io_manager(ThreadStruct* ts);

// After destroy_async_io_manager, lets operations be queued again (the next one creates
// a new manager), for a process that goes through the program's life more than once,
// as a test program does (deletions run again too). Does nothing while a manager exists.
void allow_async_io_after_stop();

// The manager, or null when nothing has been queued yet.
AsyncIOManager* get_async_io_manager();
