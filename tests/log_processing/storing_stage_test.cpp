// The storing stage's queue: a main thread that queues batches of rows and a storing
// thread that stores them through a loader into a local table, in the order queued; at
// most two batches wait; every drain point waits for every queued row; an error of the
// storing thread reaches the main thread at its next queue or drain and stops the
// storing; an abort with batches queued stores them and raises nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/raise_text.h"
#include "core/thread_struct.h"
#include "database/sql_connection.h"
#include "database/sql_table_loader.h"
#include "database/sql_test_support.h"
#include "log_processing/storing_stage.h"
#include "tables/local_file_table.h"
#include "tables/table_factory.h"

namespace {

constexpr size_t kWidth = 3;

// A gate the storing thread waits at before it stores a batch, while it is shut.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = true;
  int waiting = 0;
  void Shut() {
    std::lock_guard<std::mutex> hold(m);
    open = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> hold(m);
      open = true;
    }
    cv.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> hold(m);
    waiting++;
    cv.notify_all();
    cv.wait(hold, [&] { return open; });
    waiting--;
  }
  // Until the storing thread waits at the gate.
  void AwaitWaiter() {
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [&] { return waiting > 0; });
  }
};

struct Stage {
  SQLTestContext t;
  std::unique_ptr<SQLConnection> connection;
  Gate gate;
  std::atomic<int> batchesStored{0};
  std::unique_ptr<StoringStage> stage;
  int64_t next = 0;

  explicit Stage(int64_t mostQueuedRows = StoringStage::kMostQueuedRows) {
    for (const char* key : {"hostname", "dsn", "username", "password"})
      t.Set((std::string("database.options.server.") + key).c_str(), "");
    t.Set("database.options.server.type", "internal_sql");
    connection.reset(NewProfileSQLConnection(t.ts));
    auto* loader = new SQLTableLoader(t.ts, connection.get(), "staged", false, false, false);
    for (const char* name : {"a", "b", "c"}) loader->AddColumn(t.ts, SQL_LOADER_COLUMN_INT, name, 64, false);
    stage = std::make_unique<StoringStage>(
        t.ts, loader, [this](ThreadStruct* cx, SQLTableLoader* l, StoringBatch& batch) {
          gate.Pass();
          StoreBatchRows(cx, l, batch);
          batchesStored++;
        },
        mostQueuedRows);
  }
  ~Stage() { stage.reset(); }

  // rows rows, numbered on from the last batch: (n, 2n, 3n).
  StoringBatch Batch(int64_t rows) {
    StoringBatch batch = stage->TakeSpare();
    batch.rowWidth = kWidth;
    batch.rows = rows;
    batch.cells.clear();
    batch.breaks.clear();
    batch.breakIsText.clear();
    for (int64_t r = 0; r < rows; r++, next++)
      for (int64_t k = 1; k <= 3; k++) batch.cells.push_back(next * k);
    return batch;
  }
  // A batch whose first cell the loader refuses (a text into an integer column).
  StoringBatch Refused() {
    StoringBatch batch = Batch(2);
    batch.breaks = {0};
    batch.breakIsText = {true};
    batch.texts = std::string("x\0", 2);
    batch.cells[0] = 0;
    return batch;
  }

  // The rows of the table, read once the loader has ended.
  std::vector<int64_t> StoredFirstCells() {
    std::vector<int64_t> firsts;
    LocalFileTable* table = NewLocalFileTable(t.ts, nullptr, "staged", false, true, nullptr, false, 0);
    for (int64_t r = 0; r < table->GetNumRows(); r++) {
      firsts.push_back(table->GetIntCell(t.ts, r, 0, false));
      EXPECT_EQ(table->GetIntCell(t.ts, r, 2, false), 3 * firsts.back());
    }
    release_table(t.ts, table);
    return firsts;
  }
  // Queues a batch of first rows, then one of held rows that the storing thread holds at
  // the shut gate, then two that wait behind it; the returned thread opens the gate 50 ms
  // later.
  std::thread QueueBehindTheShutGate(int first, int held, int waiting, int last) {
    stage->Queue(t.ts, Batch(first));
    gate.Shut();
    stage->Queue(t.ts, Batch(held));
    gate.AwaitWaiter();
    stage->Queue(t.ts, Batch(waiting));
    stage->Queue(t.ts, Batch(last));
    return std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gate.Open();
    });
  }
  // The batches stored when a job of the main thread's runs on the storing thread (the
  // table's pages flushed, as before a row count).
  int BatchesStoredBeforeAJob() {
    int stored = -1;
    stage->RunWaiting(t.ts, [&](ThreadStruct* cx, SQLTableLoader* l) {
      stored = batchesStored.load();
      l->FlushTablePages(cx);
    });
    return stored;
  }
};

std::vector<int64_t> Numbers(int64_t count) {
  std::vector<int64_t> numbers;
  for (int64_t i = 0; i < count; i++) numbers.push_back(i);
  return numbers;
}

TEST(StoringStage, RowsAreStoredInTheOrderQueuedWithRoomCountedInRows) {
  // Room for 5 waiting rows: two batches wait whatever their rows, a third only while
  // the rows waiting are fewer.
  Stage s(5);
  // The first batch is stored before its queue returns (the load is set up meanwhile).
  s.stage->Queue(s.t.ts, s.Batch(5));
  EXPECT_EQ(s.batchesStored.load(), 1);
  s.gate.Shut();
  s.stage->Queue(s.t.ts, s.Batch(7));
  s.gate.AwaitWaiter();
  s.stage->Queue(s.t.ts, s.Batch(1));
  s.stage->Queue(s.t.ts, s.Batch(4));
  EXPECT_EQ(s.stage->Queued(), 2u);
  // A third waiting batch waits for room.
  std::atomic<bool> queued{false};
  std::thread third([&] {
    s.stage->Queue(s.t.ts, s.Batch(3));
    queued = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(queued.load());
  EXPECT_EQ(s.stage->Queued(), 2u);
  s.gate.Open();
  third.join();
  EXPECT_TRUE(queued.load());
  s.stage->Finish(s.t.ts);
  EXPECT_EQ(s.batchesStored.load(), 5);
  EXPECT_EQ(s.StoredFirstCells(), Numbers(20));
}

TEST(StoringStage, SmallBatchesWaitBeyondTwoWhileTheirRowsFit) {
  // While the storing thread is held (its helpers busy), the main thread goes on queuing
  // small batches up to the rows allowed.
  Stage s(10);
  s.stage->Queue(s.t.ts, s.Batch(2));
  s.gate.Shut();
  s.stage->Queue(s.t.ts, s.Batch(3));
  s.gate.AwaitWaiter();
  std::atomic<int> queued{0};
  std::thread main([&] {
    for (int rows : {1, 4, 3, 2, 6}) {
      s.stage->Queue(s.t.ts, s.Batch(rows));
      queued++;
    }
  });
  // 1 + 4 + 3 + 2 = 10 rows wait, all there is room for: the batch of 6 waits. The
  // four are waited for however slow the machine; a while later the fifth still waits.
  for (int waited = 0; queued.load() < 4 && waited < 30000; waited++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(queued.load(), 4);
  EXPECT_EQ(s.stage->Queued(), 4u);
  s.gate.Open();
  main.join();
  s.stage->Finish(s.t.ts);
  EXPECT_EQ(s.batchesStored.load(), 7);
  EXPECT_EQ(s.StoredFirstCells(), Numbers(21));
}

TEST(StoringStage, EveryDrainPointWaitsForEveryQueuedRow) {
  // Each drain in turn, with two batches waiting behind one being stored: a drain,
  // a job of the main thread's (the row count's flush), the hand-back before a pause,
  // and the load's end.
  for (int point = 0; point < 4; point++) {
    SCOPED_TRACE(point);
    Stage s;
    std::thread opener = s.QueueBehindTheShutGate(2, 3, 4, 5);
    switch (point) {
      case 0: s.stage->Drain(s.t.ts); break;
      case 1: EXPECT_EQ(s.BatchesStoredBeforeAJob(), 4); break;
      case 2: s.stage->DrainAndHandBack(s.t.ts); break;
      case 3: s.stage->Finish(s.t.ts); break;
    }
    opener.join();
    EXPECT_EQ(s.batchesStored.load(), 4);
    EXPECT_EQ(s.stage->Queued(), 0u);
    if (point != 3) s.stage->Finish(s.t.ts);
    EXPECT_EQ(s.StoredFirstCells(), Numbers(14));
  }
}

TEST(StoringStage, AnErrorOfTheStoringThreadIsRaisedAtTheNextQueueOrDrainAndStopsTheStoring) {
  for (bool atDrain : {true, false}) {
    SCOPED_TRACE(atDrain);
    Stage s;
    s.stage->Queue(s.t.ts, s.Batch(2));
    s.stage->Queue(s.t.ts, s.Refused());
    std::string raised = RaisedText(s.t.ts, [&] {
      if (atDrain) {
        s.stage->Drain(s.t.ts);
      } else {
        // Batches are queued until the error is seen.
        for (int i = 0; i < 1000; i++) {
          s.stage->Queue(s.t.ts, s.Batch(1));
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
    EXPECT_NE(raised.find("Attempt to load string value"), std::string::npos) << raised;
    // Nothing after the refused row is stored, and every later drain says so again.
    std::string again = RaisedText(s.t.ts, [&] { s.stage->Finish(s.t.ts); });
    EXPECT_EQ(again, raised);
    EXPECT_EQ(s.StoredFirstCells(), Numbers(2));
  }
}

TEST(StoringStage, AnAbortWithBatchesQueuedStoresThemAndRaisesNothing) {
  Stage s;
  std::thread opener = s.QueueBehindTheShutGate(1, 2, 3, 4);
  s.stage->Abort();
  opener.join();
  EXPECT_EQ(s.batchesStored.load(), 4);
  // The stage dropped after an abort finishes its loader.
  s.stage.reset();
  EXPECT_EQ(s.StoredFirstCells(), Numbers(10));
}

// Rows the storing thread settles map their item cells through the numbers of the map
// as it was when they were queued. While they wait, the merge's map starts afresh (a
// thread numbered its items anew) with other numbers, grows past its room, and goes;
// the rows still store the numbers they were queued with, and their load orders and
// mark.
TEST(StoringStage, QueuedRowsMapTheirCellsThroughTheNumbersTheyWereQueuedWith) {
  Stage s;
  auto map = std::make_unique<ItemNumberMap>();
  auto number = [&](int64_t first) {
    map->resize(4);
    for (int64_t j = 1; j <= 3; j++) (*map)[static_cast<size_t>(j)] = first + j;
  };
  int64_t loadOrder = 100;
  auto settled = [&]() {
    StoringBatch batch = s.stage->TakeSpare();
    batch.rowWidth = kWidth;
    batch.rows = 3;
    batch.cells.clear();
    for (int64_t r = 0; r < batch.rows; r++)
      for (int64_t cell : {int64_t{-1}, int64_t{-1}, r + 1}) batch.cells.push_back(cell);
    batch.breaks.clear();
    batch.breakIsText.clear();
    batch.settle = true;
    batch.firstLoadOrder = loadOrder;
    loadOrder += batch.rows;
    batch.mark = 7;
    batch.mapped = {StoringBatch::MappedCell{2, map->data()}};
    batch.rooms = {map->Room()};
    return batch;
  };
  number(10);
  s.stage->Queue(s.t.ts, settled());
  s.gate.Shut();
  s.stage->Queue(s.t.ts, settled());
  s.gate.AwaitWaiter();
  s.stage->Queue(s.t.ts, settled());
  map->clear();
  number(40);
  s.stage->Queue(s.t.ts, settled());
  // New items of the fresh numbering, past the room the map had.
  map->resize(5000);
  for (size_t j = 4; j < 5000; j++) (*map)[j] = 1000 + static_cast<int64_t>(j);
  map.reset();
  s.gate.Open();
  s.stage->Finish(s.t.ts);

  std::vector<std::vector<int64_t>> rows;
  LocalFileTable* table = NewLocalFileTable(s.t.ts, nullptr, "staged", false, true, nullptr, false, 0);
  for (int64_t r = 0; r < table->GetNumRows(); r++) {
    std::vector<int64_t> row;
    for (int64_t c = 0; c < 3; c++) row.push_back(table->GetIntCell(s.t.ts, r, c, false));
    rows.push_back(row);
  }
  release_table(s.t.ts, table);
  std::vector<std::vector<int64_t>> expected;
  for (int64_t r = 0; r < 12; r++) expected.push_back({100 + r, 7, (r < 9 ? 10 : 40) + r % 3 + 1});
  EXPECT_EQ(rows, expected);
}

}  // namespace
