#include "core/async_io_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/memory_manager.h"
#include "core/thread_ostream.h"
#include "file_test_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

void* BlockHolding(ThreadStruct* ts, const std::string& text) {
  void* block = MM_ALLOCATE(ts, text.size(), "test write buffer");
  memcpy(block, text.data(), text.size());
  return block;
}

// Each test starts without a manager and leaves none behind.
struct AsyncIOManagerTest : ::testing::Test {
  AsyncWriterScope writer;
};

}  // namespace

TEST_F(AsyncIOManagerTest, NothingQueuedMeansNoManager) {
  TestContext c;
  EXPECT_EQ(get_async_io_manager(), nullptr);
  wait_for_async_io_to_finish(c.ts);  // returns at once
  destroy_async_io_manager(c.ts);
  EXPECT_EQ(get_async_io_manager(), nullptr);
}

// Writes and reads of one byte range interleaved: each read sees exactly the writes
// queued before it, so the worker ran them one at a time in queue order.
TEST_F(AsyncIOManagerTest, OperationsRunInQueueOrder) {
  TestContext c;
  ScratchDir dir;
  std::string path = (dir.path / "data").string();
  FILE* f = fopen(path.c_str(), "w+be");
  ASSERT_NE(f, nullptr);
  const int kRounds = 200;
  std::vector<std::array<char, 8>> seen(kRounds);
  for (int i = 0; i < kRounds; i++) {
    char text[9];
    snprintf(text, sizeof(text), "%08d", i);
    AsyncIOManager::WriteDataToFile(c.ts, f, BlockHolding(c.ts, text), 0, 8, true);
    AsyncIOManager::QueueRead(c.ts, f, seen[i].data(), 0, 8);
  }
  // Deletions in order: B's deletion runs after A's, and both before the close.
  fs::create_directories(dir.path / "A" / "inner");
  std::ofstream(dir.path / "A" / "inner" / ".hidden") << "x";
  std::ofstream(dir.path / "B") << "y";
  AsyncIOManager::QueueDelete(c.ts, (dir.path / "A").string().c_str());
  AsyncIOManager::QueueDelete(c.ts, (dir.path / "B").string().c_str());
  AsyncIOManager::QueueClose(c.ts, f);
  wait_for_async_io_to_finish(c.ts);
  EXPECT_EQ(get_async_io_manager()->PendingOperations(), 0);
  EXPECT_EQ(get_async_io_manager()->FailedOperations(), 0);
  for (int i = 0; i < kRounds; i++) {
    char expected[9];
    snprintf(expected, sizeof(expected), "%08d", i);
    EXPECT_EQ(std::string(seen[i].data(), 8), expected) << "read " << i;
  }
  EXPECT_FALSE(fs::exists(dir.path / "A"));
  EXPECT_FALSE(fs::exists(dir.path / "B"));
  destroy_async_io_manager(c.ts);
}

// The end of the program: the destructor runs every operation queued before it.
TEST_F(AsyncIOManagerTest, DestroyDrainsTheQueueFirst) {
  TestContext c;
  ScratchDir dir;
  std::string path = (dir.path / "out").string();
  FILE* f = fopen(path.c_str(), "w+be");
  ASSERT_NE(f, nullptr);
  int64_t usageBefore = MemoryManager::Instance().GetCurrentMemoryUsage();
  std::string big(1 << 20, 'q');
  AsyncIOManager::WriteDataToFile(c.ts, f, BlockHolding(c.ts, "first"), 0, 5, true);
  AsyncIOManager::WriteDataToFile(c.ts, f, BlockHolding(c.ts, big), 5, big.size(), true);
  AsyncIOManager::WriteDataToFile(c.ts, f, BlockHolding(c.ts, "last"), 5 + big.size(), 4, true);
  AsyncIOManager::QueueClose(c.ts, f);
  destroy_async_io_manager(c.ts);
  EXPECT_EQ(get_async_io_manager(), nullptr);
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "first" + big + "last");
  // Every write freed its buffer through the memory manager.
  EXPECT_EQ(MemoryManager::Instance().GetCurrentMemoryUsage(), usageBefore);
  // Nothing may be queued once the writer has stopped.
  EXPECT_THROW(AsyncIOManager::QueueDelete(c.ts, "nothing"), sstring);
}

// A failing operation is reported, its buffer freed, and the worker goes on.
TEST_F(AsyncIOManagerTest, FailedOperationIsReportedAndTheWorkerGoesOn) {
  TestContext c;
  UnexpandedErrorMessages counted;
  ScratchDir dir;
  std::string path = (dir.path / "short").string();
  FILE* f = fopen(path.c_str(), "w+be");
  ASSERT_NE(f, nullptr);
  AsyncIOManager::Get(c.ts);  // the worker's own context is not part of the count below
  int64_t usageBefore = MemoryManager::Instance().GetCurrentMemoryUsage();
  // Capture before queuing: the worker may report a failure as soon as it is queued.
  testing::internal::CaptureStdout();
  char buffer[100];
  AsyncIOManager::QueueRead(c.ts, f, buffer, 0, sizeof(buffer));  // the file is empty
  AsyncIOOperation* unknown = new AsyncIOOperation();
  unknown->type = 7;
  AsyncIOManager::Enqueue(c.ts, unknown);
  FILE* readOnly = fopen(path.c_str(), "rbe");
  AsyncIOManager::WriteDataToFile(c.ts, readOnly, BlockHolding(c.ts, "lost"), 0, 4, true);
  AsyncIOManager::WriteDataToFile(c.ts, f, BlockHolding(c.ts, "kept"), 0, 4, true);
  AsyncIOManager::QueueClose(c.ts, readOnly);
  AsyncIOManager::QueueClose(c.ts, f);
  wait_for_async_io_to_finish(c.ts);
  std::string report = testing::internal::GetCapturedStdout();
  EXPECT_EQ(get_async_io_manager()->FailedOperations(), 3);
  EXPECT_NE(report.find("Unable to read 100 bytes"), std::string::npos) << report;
  EXPECT_NE(report.find("Unknown async operation type 7"), std::string::npos) << report;
  EXPECT_NE(report.find("ERROR_WRITE_SHORT"), std::string::npos) << report;
  EXPECT_EQ(MemoryManager::Instance().GetCurrentMemoryUsage(), usageBefore);
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "kept");
  destroy_async_io_manager(c.ts);
}

TEST_F(AsyncIOManagerTest, WriteMustTakeTheBuffer) {
  TestContext c;
  char data[4] = {1, 2, 3, 4};
  EXPECT_THROW(AsyncIOManager::WriteDataToFile(c.ts, stdout, data, 0, 4, false), sstring);
  EXPECT_EQ(get_async_io_manager(), nullptr);  // nothing was queued
}

// Threads that queue their first operations at the same moment share one manager.
TEST_F(AsyncIOManagerTest, OneManagerForConcurrentFirstUse) {
  TestContext c;
  ScratchDir dir;
  const int kThreads = 8;
  std::vector<AsyncIOManager*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i]() {
      TestContext own;
      std::string p = (dir.path / ("f" + std::to_string(i))).string();
      std::ofstream(p) << "x";
      AsyncIOManager::QueueDelete(own.ts, p.c_str());
      seen[i] = get_async_io_manager();
    });
  }
  for (auto& t : threads) t.join();
  wait_for_async_io_to_finish(c.ts);
  for (int i = 0; i < kThreads; i++) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_FALSE(fs::exists(dir.path / ("f" + std::to_string(i))));
  }
  destroy_async_io_manager(c.ts);
}

// The worker writes its debug lines (category y) when the process's letters ask for it.
TEST_F(AsyncIOManagerTest, WorkerDebugLinesFollowTheProcessVerboseLetters) {
  SetProcessVerboseLetters("y");
  TestContext c;
  ScratchDir dir;
  std::ofstream(dir.path / "gone") << "x";
  testing::internal::CaptureStdout();
  AsyncIOManager::QueueDelete(c.ts, (dir.path / "gone").string().c_str());
  destroy_async_io_manager(c.ts);
  std::string out = testing::internal::GetCapturedStdout();
  ClearProcessVerboseLetters();
  EXPECT_NE(out.find("[y]: || ASYNCIO: Deleting file "), std::string::npos) << out;
  EXPECT_NE(out.find("[y]: || ASYNCIO: DONE Deleting file "), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir.path / "gone"));
}
