// The storing stage of a load on parsing threads into a local table: the main thread
// merges each block (its new items numbered, its load orders taken, its cells checked)
// and queues its rows; one storing thread completes their cells (the master's item
// numbers, the load orders) and stores them through the feeder's main-table loader, in
// the order they were merged, with the very calls the main thread would make. The
// storing thread runs in a StoringContext (a second ThreadStruct on the same globals)
// and owns the loader from its first row to its end: the load's set-up (at the first
// row) and its Finish run there while the main thread waits.
//
// The main thread drains the queue (waits until every queued row is stored) before it
// counts the main table's rows, before it pauses the load for a waiting report, at the
// load's end and when it aborts the load; a drain raises what the storing thread raised
// (carried to the main thread with its message and parameters). After an error the
// storing thread stores nothing more. Batches wait up to kMostQueuedRows rows (two of
// them whatever their rows): the main thread waits for room before it queues another.
// The room lets the main thread go on merging while the storing thread waits for its
// helpers (a block of index lists handed over takes longer to add than its rows took to
// store), so that neither stalls the parsing threads behind them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/carried_error.h"

class SQLTableLoader;
class StoringContext;
class ThreadStruct;

// A parsing thread's item numbers -> the master's, of one field: number j of the thread
// is master number at(j). The main thread's merge appends the numbers of a block's new
// items while the storing thread maps the cells of blocks merged before through the
// numbers they were merged with. So no number a queued batch may read is ever written
// again: the map grows in place only past its numbers so far, moves to new room when
// its room is full, and starts afresh in new room; a batch keeps the room it reads
// (Room) for as long as it waits.
class ItemNumberMap {
 public:
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  const int64_t* data() const { return room.get(); }
  int64_t& operator[](size_t j) { return room.get()[j]; }
  // The numbers so far go; the room stays with the batches that read it.
  void clear();
  // Grows to n numbers, the new ones 0 (a smaller n leaves the map as it is).
  void resize(size_t n);
  const std::shared_ptr<int64_t[]>& Room() const { return room; }

 private:
  std::shared_ptr<int64_t[]> room;
  size_t count = 0;
  size_t capacity = 0;
};

// The rows of one merged block, ready for the loader: each row rowWidth integers (its
// load order, its rebuild mark, then the record's cells), a text cell as the offset of
// its text in texts, a float cell as its bits.
struct StoringBatch {
  std::vector<int64_t> cells;
  size_t rowWidth = 0;
  int64_t rows = 0;
  std::string texts;
  // Where in a row the cells of other kinds than integers are, in order (the integer
  // cells between them go to the loader in runs), and whether each is a text (else a
  // float).
  std::vector<size_t> breaks;
  std::vector<bool> breakIsText;
  // Set (settle) for rows as a parsing thread gave them, which the storing thread
  // completes just before it hands them to the loader, so that the merge need not touch
  // the cells of the rows: the load orders from firstLoadOrder on and the rebuild mark go
  // in each row's first two cells, each mapped cell's number (a thread's item number)
  // becomes the master's through its numbers, and each nulled cell becomes NULL.
  // Unset, the rows are stored as they are.
  bool settle = false;
  int64_t firstLoadOrder = 0;
  int64_t mark = 0;
  struct MappedCell {
    size_t cell = 0;  // in the row
    const int64_t* numbers = nullptr;
  };
  std::vector<MappedCell> mapped;
  std::vector<size_t> nulled;
  // The rooms of the maps the mapped cells read, held while the batch waits.
  std::vector<std::shared_ptr<int64_t[]>> rooms;
};

// Completes rows from to to (less) of a batch to settle, as its fields say.
void SettleBatchRows(StoringBatch& batch, int64_t from, int64_t to);

// Stores a batch's rows through loader on ts's thread: per row the kill point "load",
// then its cells in runs, as the inline merge does (each run of rows settled first).
void StoreBatchRows(ThreadStruct* ts, SQLTableLoader* loader, StoringBatch& batch);

class StoringStage {
 public:
  // Batches that may wait whatever their rows, and the rows beyond which no more wait:
  // two blocks of index lists' rows, a few megabytes of cells.
  static constexpr size_t kLeastQueued = 2;
  static constexpr int64_t kMostQueuedRows = 65536;

  // How the storing thread stores a batch: StoreBatchRows (a test puts its own around it).
  using StoreRows = std::function<void(ThreadStruct* context, SQLTableLoader* loader, StoringBatch& batch)>;

  // On the main thread: starts the storing thread for loader (made on main), which the
  // stage now owns.
  // mostQueuedRows: kMostQueuedRows (a test gives fewer).
  StoringStage(ThreadStruct* main, SQLTableLoader* loader, StoreRows store = StoreBatchRows,
               int64_t mostQueuedRows = kMostQueuedRows);
  // Ends the stage quietly (Abort, then the loader finished and dropped on the storing
  // thread, what it built handed back); errors go.
  ~StoringStage();
  StoringStage(const StoringStage&) = delete;
  StoringStage& operator=(const StoringStage&) = delete;

  // A batch to fill, with the room of one stored before.
  StoringBatch TakeSpare();
  // Queues a merged block's rows, after waiting for room; raises what the storing
  // thread raised. The first batch of the stage is stored before this returns (the
  // loader sets its load up at its first row, while the main thread waits).
  void Queue(ThreadStruct* ts, StoringBatch&& batch);
  // Queue on the way out of an error: no room is waited for past an error of the storing
  // thread, nothing is raised (the batch then goes).
  void QueueQuietly(StoringBatch&& batch);
  // Waits until every queued row is stored; raises what the storing thread raised.
  void Drain(ThreadStruct* ts);
  // Drain, then what the store path built for the pass moves to the main thread: the
  // pass of a paused load, or the one after the load, completes it there.
  void DrainAndHandBack(ThreadStruct* ts);
  // Drain, then job runs on the storing thread while the main thread waits; raises
  // what it raised.
  void RunWaiting(ThreadStruct* ts, const std::function<void(ThreadStruct* context, SQLTableLoader* loader)>& job);
  // The load's end: the last rows, the loader's Finish and its end on the storing
  // thread, the thread ended, the builds handed back; raises what went wrong.
  void Finish(ThreadStruct* ts);
  // The load fails: waits for the rows queued to be stored (what the inline store had
  // stored by now), raising nothing.
  void Abort();

  // For tests: batches waiting (not counting one being stored).
  size_t Queued();

 private:
  struct Job {
    // A batch of rows (skipped after an error), or a job of the main thread's.
    bool rows = false;
    StoringBatch batch;
    std::function<void(ThreadStruct* context, SQLTableLoader* loader)> work;
    // The job's own error (for a job the main thread waits for).
    bool failed = false;
    CarriedError error;
    bool done = false;
  };
  void Work();
  // Under lock: until the queue is empty and nothing is being stored.
  void WaitIdle(std::unique_lock<std::mutex>& lock);
  // Under lock: until a batch of rows may be queued, or the storing thread failed.
  void WaitForRoom(std::unique_lock<std::mutex>& lock);
  // Puts a batch of rows at the end of the queue (under the lock, room made).
  void PushRows(StoringBatch&& batch);
  [[noreturn]] void RaiseFailure(ThreadStruct* ts);
  // Runs a job on the storing thread and waits for it; false with its error when it
  // raised.
  bool RunJob(const std::function<void(ThreadStruct* context, SQLTableLoader* loader)>& job, CarriedError* error);
  // Ends the thread, hands back and keeps the context for the pass.
  void Stop();
  // Finishes and deletes the loader on the storing thread, dropping any error it raises.
  void FinishLoaderQuietly();

  ThreadStruct* main;
  SQLTableLoader* loader;
  StoreRows store;
  std::shared_ptr<StoringContext> context;
  std::mutex lock;
  std::condition_variable wake;     // the storing thread: a job waits, or stop
  std::condition_variable settled;  // the main thread: a job is done
  std::deque<std::shared_ptr<Job>> jobs;
  // Batches of rows waiting, and their rows.
  size_t queuedRows = 0;
  int64_t queuedRowCount = 0;
  int64_t mostQueuedRows;
  bool busy = false;
  bool stopping = false;
  bool stopped = false;
  bool firstStored = false;
  // The storing thread raised: nothing more is stored.
  bool failed = false;
  CarriedError failure;
  std::vector<StoringBatch> spares;
  std::thread thread;
};
