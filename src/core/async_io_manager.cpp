#include "core/async_io_manager.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <system_error>

#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/memory_manager.h"
#include "core/mutex.h"
#include "core/thread_struct.h"

namespace {

const int kAsyncIODebugCategory = 29;  // "y"

std::mutex creationLock;
std::atomic<AsyncIOManager*> theManager{nullptr};
std::atomic<bool> managerStopped{false};
// Set at the end of the process: deletions not yet done are left (see
// abandon_background_deletions).
std::atomic<bool> deletionsAbandoned{false};

// The debug stream of category "y" with its line prefix, or null when it is off.
std::ostream* AsyncDebug(ThreadStruct* ts) {
  return ts->DebugLine(kAsyncIODebugCategory);
}

sstring Address(const void* p) {
  char text[32];
  snprintf(text, sizeof(text), "%p", p);
  return sstring(text);
}

[[noreturn]] void RaiseText(ThreadStruct* ts, const sstring& text) {
  RAISE_MESSAGE(ts, EscapeDollars(text).text);
}

}  // namespace

AsyncIOManager* get_async_io_manager() { return theManager.load(); }

AsyncIOManager* AsyncIOManager::Get(ThreadStruct* ts) {
  AsyncIOManager* manager = managerStopped.load() ? nullptr : theManager.load();
  if (manager != nullptr) return manager;
  {
    // Exactly one instance, also when several threads queue their first operations at
    // the same moment; none once the writer has been stopped.
    std::lock_guard<std::mutex> hold(creationLock);
    if (!managerStopped.load()) {
      manager = theManager.load();
      if (manager == nullptr) {
        manager = new AsyncIOManager(ts);
        theManager.store(manager);
      }
    }
  }
  if (manager == nullptr) {
    RAISE_MESSAGE(ts, "Internal: an asynchronous file operation was queued after the "
                      "asynchronous writer was stopped");
  }
  return manager;
}

AsyncIOManager::AsyncIOManager(ThreadStruct* ts) : queue(std::make_shared<Queue>()) {
  // The worker has a globals object and a context of its own, so that its errors,
  // debug lines and temporary strings never touch those of the threads it serves.
  workerGlobals = new GlobalsStruct();
  workerThreadStruct = new ThreadStruct(workerGlobals);
  workerGlobals->firstThreadStruct = workerThreadStruct;
  // The context belongs to the worker thread, not to the thread that builds it.
  if (CurrentThreadStruct() == workerThreadStruct) SetCurrentThreadStruct(nullptr);
  workerThreadStruct->MarkGlobalsInitialized();
  // The worker reads the process's verbose letters itself, on its first debug test.
  workerThreadStruct->debugFlagsParsed = false;
  workerThread = StartThread(ts, &AsyncIOManager::WorkerMain, 0, this);
  // Without a worker thread, Enqueue runs each operation on the caller's thread.
}

void AsyncIOManager::WorkerMain(void* argument) {
  static_cast<AsyncIOManager*>(argument)->RunWorker();
}

void AsyncIOManager::RunWorker() {
  std::shared_ptr<Queue> q = queue;  // keeps the queue alive to the thread's last step
  ThreadStruct* ts = workerThreadStruct;
  GlobalsStruct* globals = workerGlobals;
  SetCurrentThreadStruct(ts);
  SetDeletionStopFlag(&deletionsAbandoned);
  for (;;) {
    AsyncIOOperation* operation = nullptr;
    {
      std::unique_lock<std::mutex> hold(q->mutex);
      q->workAvailable.wait(hold, [&q]() { return !q->operations.empty() || q->stopRequested; });
      if (!q->operations.empty()) {
        operation = q->operations.front();
        q->operations.pop_front();
      } else {
        // Stop is honoured only with an empty queue: everything queued before the
        // destructor ran has been executed.
        break;
      }
    }
    ExecuteReportingErrors(operation);
    std::lock_guard<std::mutex> hold(q->mutex);
    q->pending--;
    if (q->pending == 0) q->idle.notify_all();
  }
  // The manager is waiting in its destructor; from here on only q is touched.
  delete ts;
  delete globals;
  std::lock_guard<std::mutex> hold(q->mutex);
  q->workerExited = true;
  q->idle.notify_all();
}

void AsyncIOManager::ExecuteReportingErrors(AsyncIOOperation* operation) {
  ThreadStruct* ts = workerThreadStruct;
  bool failed = false;
  sstring message;
  try {
    Execute(operation);
  } catch (const sstring& error) {
    failed = true;
    message = error;
  } catch (const std::exception& error) {
    failed = true;
    message = error.what();
  } catch (...) {
    failed = true;
    message = "unknown exception";
  }
  if (failed) {
    // The operation ends; the worker reports it and goes on with the next one.
    if (ts->outputStream != nullptr) {
      *ts->outputStream << "|| ASYNCIO: operation of type " << operation->type
                        << " failed: " << message << "\n";
      ts->outputStream->flush();
    }
    ts->ClearError();
    std::lock_guard<std::mutex> hold(queue->mutex);
    queue->failed++;
  }
  // A write operation owns its buffer, whether the write ran or not.
  if (operation->type == AsyncIOOperation::kWrite && operation->writeBuffer != nullptr) {
    MM_FREE(operation->writeBuffer);
    operation->writeBuffer = nullptr;
  }
  delete operation;
}

void AsyncIOManager::Execute(AsyncIOOperation* op) {
  ThreadStruct* ts = workerThreadStruct;
  switch (op->type) {
    case AsyncIOOperation::kDelete: {
      if (deletionsAbandoned.load()) break;
      if (std::ostream* d = AsyncDebug(ts)) *d << "|| ASYNCIO: Deleting file " << op->path << "\n";
      // The deletion never follows a symbolic link out of the tree.
      DeletePath(ts, op->path, true, false, false);
      if (std::ostream* d = AsyncDebug(ts))
        *d << "|| ASYNCIO: DONE Deleting file " << op->path << "\n";
      break;
    }
    case AsyncIOOperation::kWrite: {
      sstring what = DecimalText(op->count) + " bytes to offset " + DecimalText(op->offset) + " in file " +
                     Address(op->file) + " from buffer " + Address(op->writeBuffer);
      if (std::ostream* d = AsyncDebug(ts)) *d << "|| ASYNCIO: Writing " << what << "\n";
      SeekFile(ts, op->file, op->offset, SEEK_SET);
      if (op->count > 0) WriteBytes(ts, op->file, op->writeBuffer, op->count);
      if (std::ostream* d = AsyncDebug(ts)) *d << "|| ASYNCIO: DONE Writing " << what << "\n";
      MM_FREE(op->writeBuffer);
      op->writeBuffer = nullptr;
      break;
    }
    case AsyncIOOperation::kRead: {
      sstring what = DecimalText(op->count) + " bytes from offset " + DecimalText(op->offset) +
                     " in file " + Address(op->file) + " from buffer " + Address(op->readBuffer);
      if (std::ostream* d = AsyncDebug(ts)) *d << "|| ASYNCIO: Reading " << what << "\n";
      SeekFile(ts, op->file, op->offset, SEEK_SET);
      if (op->count > 0) ReadExactly(ts, op->file, op->readBuffer, op->count);
      if (std::ostream* d = AsyncDebug(ts)) *d << "|| ASYNCIO: DONE Reading " << what << "\n";
      break;
    }
    case AsyncIOOperation::kClose: {
      if (std::ostream* d = AsyncDebug(ts))
        *d << "|| ASYNCIO: Closing file " << Address(op->file) << "\n";
      // The file was opened by another thread, so it is closed here directly rather than
      // through CloseFile, which knows only this thread's files.
      sstring name = FileNameOf(ts, op->file);
      sstring address = Address(op->file);
      FILE* file = op->file;
      op->file = nullptr;
      if (fclose(file) != 0) {
        int err = errno;
        RaiseText(ts, sstring("Can't close file ") + name + " (" + strerror(err) + ")");
      }
      if (std::ostream* d = AsyncDebug(ts))
        *d << "|| ASYNCIO: DONE Closing file " << address << "\n";
      break;
    }
    default:
      RaiseText(ts, sstring("Internal: Unknown async operation type ") + DecimalText(op->type));
  }
}

void AsyncIOManager::Enqueue(ThreadStruct* ts, AsyncIOOperation* operation) {
  AsyncIOManager* manager = nullptr;
  try {
    manager = Get(ts);
  } catch (...) {
    if (operation->type == AsyncIOOperation::kWrite) MM_FREE(operation->writeBuffer);
    delete operation;
    throw;
  }
  if (manager->workerThread == 0) {
    // No worker thread could be started: run the operation here, in queue order.
    static std::mutex inlineLock;
    std::lock_guard<std::mutex> hold(inlineLock);
    manager->ExecuteReportingErrors(operation);
    return;
  }
  std::lock_guard<std::mutex> hold(manager->queue->mutex);
  manager->queue->operations.push_back(operation);
  manager->queue->pending++;
  manager->queue->workAvailable.notify_one();
}

void AsyncIOManager::QueueDelete(ThreadStruct* ts, const sstring& path) {
  AsyncIOOperation* op = new AsyncIOOperation();
  op->type = AsyncIOOperation::kDelete;
  op->path = path;
  Enqueue(ts, op);
}

void AsyncIOManager::WriteDataToFile(ThreadStruct* ts, FILE* file, void* buffer, int64_t offset,
                                     int64_t count, bool takeBuffer) {
  if (!takeBuffer) {
    RAISE_MESSAGE(ts, "Internal: in AsyncIOManager::WriteDataToFile(), takeBuffer=false not "
                      "implemented");
  }
  AsyncIOOperation* op = new AsyncIOOperation();
  op->type = AsyncIOOperation::kWrite;
  op->file = file;
  op->writeBuffer = buffer;
  op->offset = offset;
  op->count = count;
  Enqueue(ts, op);
}

void AsyncIOManager::QueueRead(ThreadStruct* ts, FILE* file, void* buffer, int64_t offset,
                               int64_t count) {
  AsyncIOOperation* op = new AsyncIOOperation();
  op->type = AsyncIOOperation::kRead;
  op->file = file;
  op->readBuffer = buffer;
  op->offset = offset;
  op->count = count;
  Enqueue(ts, op);
}

void AsyncIOManager::QueueClose(ThreadStruct* ts, FILE* file) {
  AsyncIOOperation* op = new AsyncIOOperation();
  op->type = AsyncIOOperation::kClose;
  op->file = file;
  Enqueue(ts, op);
}

int64_t AsyncIOManager::PendingOperations() {
  std::lock_guard<std::mutex> hold(queue->mutex);
  return queue->pending;
}

int64_t AsyncIOManager::FailedOperations() {
  std::lock_guard<std::mutex> hold(queue->mutex);
  return queue->failed;
}

AsyncIOManager::~AsyncIOManager() {
  if (workerThread != 0) {
    std::unique_lock<std::mutex> hold(queue->mutex);
    queue->stopRequested = true;
    queue->workAvailable.notify_all();
    queue->idle.wait(hold, [this]() { return queue->workerExited; });
    // The worker freed its own context and globals as it ended.
  } else {
    delete workerThreadStruct;
    delete workerGlobals;
  }
  workerThreadStruct = nullptr;
  workerGlobals = nullptr;
}

void AsyncIOManager::WaitUntilIdle() {
  // The count covers queued and running operations and is decremented also after a
  // failed operation, so this wait ends once the worker has run the queue.
  std::unique_lock<std::mutex> hold(queue->mutex);
  queue->idle.wait(hold, [this]() { return queue->pending == 0 || queue->workerExited; });
}

void abandon_background_deletions() { deletionsAbandoned.store(true); }

void wait_for_async_io_to_finish(ThreadStruct* ts) {
  AsyncIOManager* manager = theManager.load();
  if (manager != nullptr) manager->WaitUntilIdle();
}

void destroy_async_io_manager(ThreadStruct* ts) {
  managerStopped.store(true);
  AsyncIOManager* manager;
  {
    std::lock_guard<std::mutex> hold(creationLock);
    manager = theManager.exchange(nullptr);
  }
  delete manager;  // drains the queue first
}

void allow_async_io_after_stop() {
  std::lock_guard<std::mutex> hold(creationLock);
  if (theManager.load() == nullptr) {
    managerStopped.store(false);
    deletionsAbandoned.store(false);
  }
}
