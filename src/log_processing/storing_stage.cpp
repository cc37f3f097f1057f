#include "log_processing/storing_stage.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/errors.h"
#include "core/test_kill_point.h"
#include "core/thread_struct.h"
#include "database/database_filters.h"
#include "database/sql_connection.h"
#include "database/sql_table_loader.h"
#include "database/storing_context.h"
#include "platform/threads.h"

void ItemNumberMap::clear() {
  room.reset();
  count = 0;
  capacity = 0;
}

void ItemNumberMap::resize(size_t n) {
  if (n <= count) return;
  if (n > capacity) {
    // New room: the numbers so far are copied, and the old room stays as it is for the
    // batches that hold it.
    const size_t more = capacity < 1024 ? 1024 : capacity * 2;
    const size_t bigger = n > more ? n : more;
    std::shared_ptr<int64_t[]> moved(new int64_t[bigger]);
    if (count > 0) memcpy(moved.get(), room.get(), count * sizeof(int64_t));
    room = std::move(moved);
    capacity = bigger;
  }
  std::fill(room.get() + count, room.get() + n, int64_t{0});
  count = n;
}

void SettleBatchRows(StoringBatch& batch, int64_t from, int64_t to) {
  if (!batch.settle || from >= to) return;
  const size_t width = batch.rowWidth;
  const int64_t mark = batch.mark;
  // A few hundred rows at a time, a column at a time: the run's rows stay in the cache
  // over its columns, and a column's numbers are looked up four rows at once, so that
  // the look-ups in the maps (large, and written on the main thread) wait together.
  constexpr int64_t kRun = 256;
  for (int64_t start = from; start < to; start += kRun) {
    const size_t n = static_cast<size_t>(std::min(to, start + kRun) - start);
    int64_t* const first = batch.cells.data() + static_cast<size_t>(start) * width;
    int64_t order = batch.firstLoadOrder + start;
    int64_t* row = first;
    for (size_t r = 0; r < n; r++, row += width) {
      row[0] = order++;
      row[1] = mark;
    }
    // The merge checked every number against the map's size before it queued the rows.
    for (const StoringBatch::MappedCell& mapped : batch.mapped) {
      const int64_t* const numbers = mapped.numbers;
      int64_t* p = first + mapped.cell;
      size_t r = 0;
      for (; r + 4 <= n; r += 4, p += 4 * width) {
        const int64_t v0 = p[0];
        const int64_t v1 = p[width];
        const int64_t v2 = p[2 * width];
        const int64_t v3 = p[3 * width];
        p[0] = numbers[v0];
        p[width] = numbers[v1];
        p[2 * width] = numbers[v2];
        p[3 * width] = numbers[v3];
      }
      for (; r < n; r++, p += width) *p = numbers[*p];
    }
    for (const size_t k : batch.nulled) {
      int64_t* p = first + k;
      for (size_t r = 0; r < n; r++, p += width) *p = kSQLNullInteger;
    }
  }
}

void StoreBatchRows(ThreadStruct* ts, SQLTableLoader* loader, StoringBatch& batch) {
  const size_t width = batch.rowWidth;
  const int64_t* row = batch.cells.data();
  if (batch.breaks.empty()) {
    for (int64_t r = 0; r < batch.rows;) {
      // Rows the loader holds back go over a run at a time: each row still passes the
      // point "load" before it is given, and the run ends where the loader stores what
      // it holds, so that every row is stored between the same two points as when
      // given one by one.
      const int64_t room = std::min(loader->HeldRowsRoom(width), batch.rows - r);
      if (room == 0) {
        SettleBatchRows(batch, r, r + 1);
        TestKillPoint("load");
        loader->SetIntCells(ts, row, width);
        r++;
        row += width;
        continue;
      }
      // The run is settled whole: the loader may take it as it is.
      SettleBatchRows(batch, r, r + room);
      for (int64_t k = 0; k < room; k++) TestKillPoint("load");
      loader->HoldIntRows(ts, row, room);
      r += room;
      row += static_cast<size_t>(room) * width;
    }
    return;
  }
  for (int64_t r = 0; r < batch.rows; r++, row += width) {
    SettleBatchRows(batch, r, r + 1);
    // The same point, at the same row, as where the main thread stores its rows itself.
    TestKillPoint("load");
    size_t runStart = 0;
    for (size_t b = 0; b < batch.breaks.size(); b++) {
      const size_t k = batch.breaks[b];
      loader->SetIntCells(ts, row + runStart, k - runStart);
      if (batch.breakIsText[b]) {
        loader->SetStringCell(ts, nullptr, batch.texts.data() + row[k]);
      } else {
        double real;
        memcpy(&real, &row[k], sizeof(real));
        loader->SetDoubleCell(ts, real);
      }
      runStart = k + 1;
    }
    loader->SetIntCells(ts, row + runStart, width - runStart);
  }
}

StoringStage::StoringStage(ThreadStruct* mainThread, SQLTableLoader* owned, StoreRows storeRows, int64_t mostRows)
    : main(mainThread), loader(owned), store(std::move(storeRows)), context(std::make_shared<StoringContext>(mainThread)),
      mostQueuedRows(mostRows) {
  thread = std::thread([this] { Work(); });
}

StoringStage::~StoringStage() {
  if (stopped) return;
  Abort();
  FinishLoaderQuietly();
  Stop();
}

void StoringStage::FinishLoaderQuietly() {
  // The loader goes as a loader dropped on the way or after an error goes: finished when
  // it can be, its error dropped (the one that ended the load is the one reported).
  CarriedError ignored;
  RunJob(
      [](ThreadStruct* cx, SQLTableLoader* l) {
        try {
          l->Finish(cx);
        } catch (...) {
          cx->ClearError();
        }
        delete l;
      },
      &ignored);
  loader = nullptr;
}

void StoringStage::Work() {
  platform::NameThisThread("storing");
  std::unique_lock<std::mutex> hold(lock);
  while (true) {
    wake.wait(hold, [&] { return stopping || !jobs.empty(); });
    if (jobs.empty()) return;
    std::shared_ptr<Job> job = jobs.front();
    jobs.pop_front();
    if (job->rows) {
      queuedRows--;
      queuedRowCount -= job->batch.rows;
      settled.notify_all();
    }
    const bool skip = job->rows && failed;
    busy = true;
    hold.unlock();
    CarriedError error;
    bool ran = true;
    if (!skip) {
      if (job->rows) {
        ran = context->Run([&](ThreadStruct* cx) { store(cx, loader, job->batch); }, &error);
      } else {
        ran = context->Run([&](ThreadStruct* cx) { job->work(cx, loader); }, &error);
      }
      context->Context()->ResetTempStrings();
    }
    hold.lock();
    busy = false;
    if (!ran) {
      if (job->rows) {
        if (!failed) failure = error;
        failed = true;
      } else {
        job->failed = true;
        job->error = error;
      }
    }
    if (job->rows && spares.size() < kLeastQueued + 1) {
      job->batch.rows = 0;
      // A spare holds no map's room: the merge may have moved on from it.
      job->batch.settle = false;
      job->batch.mapped.clear();
      job->batch.nulled.clear();
      job->batch.rooms.clear();
      spares.push_back(std::move(job->batch));
    }
    job->done = true;
    settled.notify_all();
  }
}

StoringBatch StoringStage::TakeSpare() {
  std::lock_guard<std::mutex> hold(lock);
  if (spares.empty()) return StoringBatch();
  StoringBatch spare = std::move(spares.back());
  spares.pop_back();
  return spare;
}

void StoringStage::WaitIdle(std::unique_lock<std::mutex>& hold) {
  settled.wait(hold, [&] { return jobs.empty() && !busy; });
}

void StoringStage::WaitForRoom(std::unique_lock<std::mutex>& hold) {
  settled.wait(hold, [&] { return failed || queuedRows < kLeastQueued || queuedRowCount < mostQueuedRows; });
}

void StoringStage::PushRows(StoringBatch&& batch) {
  auto job = std::make_shared<Job>();
  job->rows = true;
  job->batch = std::move(batch);
  queuedRowCount += job->batch.rows;
  jobs.push_back(job);
  queuedRows++;
  firstStored = true;
}

void StoringStage::RaiseFailure(ThreadStruct* ts) {
  CarriedError error;
  {
    std::lock_guard<std::mutex> hold(lock);
    error = failure;
  }
  RaiseCarriedError(ts, error, __FILE__, __LINE__);
}

void StoringStage::Queue(ThreadStruct* ts, StoringBatch&& batch) {
  bool first = false;
  {
    std::unique_lock<std::mutex> hold(lock);
    WaitForRoom(hold);
    if (failed) {
      hold.unlock();
      RaiseFailure(ts);
    }
    first = !firstStored;
    PushRows(std::move(batch));
  }
  wake.notify_one();
  // Killed here, rows the main thread merged (their items numbered, their load orders
  // given) wait to be stored: as a kill at "load" leaves them.
  TestKillPoint("storing_batch");
  if (first) Drain(ts);
}

void StoringStage::QueueQuietly(StoringBatch&& batch) {
  {
    std::unique_lock<std::mutex> hold(lock);
    WaitForRoom(hold);
    if (failed) return;
    PushRows(std::move(batch));
  }
  wake.notify_one();
}

void StoringStage::Drain(ThreadStruct* ts) {
  bool raise = false;
  {
    std::unique_lock<std::mutex> hold(lock);
    WaitIdle(hold);
    raise = failed;
  }
  if (raise) RaiseFailure(ts);
}

void StoringStage::DrainAndHandBack(ThreadStruct* ts) {
  Drain(ts);
  context->HandBack();
}

bool StoringStage::RunJob(const std::function<void(ThreadStruct* context, SQLTableLoader* loader)>& work,
                          CarriedError* error) {
  auto job = std::make_shared<Job>();
  job->work = work;
  {
    std::unique_lock<std::mutex> hold(lock);
    jobs.push_back(job);
    wake.notify_one();
    settled.wait(hold, [&] { return job->done; });
  }
  if (job->failed) *error = job->error;
  return !job->failed;
}

void StoringStage::RunWaiting(ThreadStruct* ts,
                              const std::function<void(ThreadStruct* context, SQLTableLoader* loader)>& job) {
  Drain(ts);
  CarriedError error;
  if (!RunJob(job, &error)) RaiseCarriedError(ts, error, __FILE__, __LINE__);
}

void StoringStage::Finish(ThreadStruct* ts) {
  CarriedError error;
  bool ran = true;
  bool raise = false;
  {
    std::unique_lock<std::mutex> hold(lock);
    WaitIdle(hold);
    raise = failed;
  }
  if (!raise) {
    ran = RunJob(
        [](ThreadStruct* cx, SQLTableLoader* l) {
          std::unique_ptr<SQLTableLoader> owned(l);
          owned->Finish(cx);
        },
        &error);
    loader = nullptr;
  }
  if (raise) {
    FinishLoaderQuietly();
  }
  Stop();
  if (raise) RaiseCarriedError(ts, failure, __FILE__, __LINE__);
  if (!ran) RaiseCarriedError(ts, error, __FILE__, __LINE__);
}

void StoringStage::Abort() {
  std::unique_lock<std::mutex> hold(lock);
  WaitIdle(hold);
}

size_t StoringStage::Queued() {
  std::lock_guard<std::mutex> hold(lock);
  return queuedRows;
}

void StoringStage::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock);
    stopping = true;
  }
  wake.notify_all();
  thread.join();
  stopped = true;
  // What the store path built goes to the main thread, for the pass after the load.
  // The builds may point into the context's own descriptions of the groups: the
  // context lives as long as the main thread's request of the visit (until that pass
  // is done), or goes now when there is none.
  context->HandBack();
  context->Context()->databaseFilter.storedRowsRequest.reset();
  KeepWithStoredRowsRequest(main, std::static_pointer_cast<void>(context));
  context.reset();
}
