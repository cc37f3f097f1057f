// Parsing threads of the feeder: each parses blocks with the parsing server's own code
// in a context of its own, so that what it gives back is what a server process sends.
#include "log_processing/local_parsing_thread.h"

#include <chrono>
#include <exception>
#include <utility>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "log_processing/log_reading.h"
#include "log_processing/parsing_server.h"
#include "platform/threads.h"

namespace {

// The bytes of item dictionaries a thread keeps, per byte of its blocks, and at most
// in all: huge blocks or many threads keep no more than a fixed amount each.
constexpr size_t kKeptItemsPerBlockByte = 32;
constexpr size_t kKeptItemsMostBytes = size_t{64} * 1024 * 1024;

ParsingThreadContextMaker contextMaker = nullptr;
ParsingThreadContextEnder contextEnder = nullptr;

}  // namespace

void SetParsingThreadContextFactory(ParsingThreadContextMaker make, ParsingThreadContextEnder end) {
  contextMaker = make;
  contextEnder = end;
}

size_t KeptItemsBound(int64_t blockSize) {
  const size_t block = blockSize < 1 ? 1 : static_cast<size_t>(blockSize);
  return block >= kKeptItemsMostBytes / kKeptItemsPerBlockByte ? kKeptItemsMostBytes : block * kKeptItemsPerBlockByte;
}

bool ParsingThreadsAvailable() { return contextMaker != nullptr && contextEnder != nullptr; }

void ParsingThreadSignal::Notify() {
  {
    std::lock_guard<std::mutex> hold(mutex);
    count++;
  }
  changed.notify_all();
}

uint64_t ParsingThreadSignal::WaitFor(uint64_t seen, int64_t milliseconds) {
  std::unique_lock<std::mutex> hold(mutex);
  changed.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] { return count != seen; });
  return count;
}

uint64_t ParsingThreadSignal::Count() {
  std::lock_guard<std::mutex> hold(mutex);
  return count;
}

void SpareBlocks::GiveBack(BlockBytes block) {
  if (block.capacity() == 0) return;
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (kept.size() < most) {
      kept.push_back(std::move(block));
      return;
    }
  }
  // Freed outside the lock.
}

BlockBytes SpareBlocks::Take(size_t room) {
  BlockBytes taken;
  std::lock_guard<std::mutex> hold(mutex);
  if (kept.empty()) return taken;
  size_t best = 0;
  for (size_t i = 0; i < kept.size(); i++) {
    if (kept[i].capacity() >= room) {
      best = i;
      break;
    }
    if (kept[i].capacity() > kept[best].capacity()) best = i;
  }
  taken.swap(kept[best]);
  kept[best].swap(kept.back());
  kept.pop_back();
  taken.clear();
  return taken;
}

void SpareBlocks::Clear() {
  std::vector<BlockBytes> dropped;
  {
    std::lock_guard<std::mutex> hold(mutex);
    dropped.swap(kept);
  }
}

LocalParsingThread::LocalParsingThread(const ParsingThreadSettings& threadSettings, ParsingThreadSignal* doneSignal,
                                       SpareBlocks* spares)
    : settings(threadSettings), signal(doneSignal), spareBlocks(spares) {
  thread = std::thread([this] { Run(); });
}

LocalParsingThread::~LocalParsingThread() {
  {
    std::lock_guard<std::mutex> hold(mutex);
    stopping = true;
  }
  wake.notify_all();
  if (thread.joinable()) thread.join();
}

bool LocalParsingThread::CanTake(size_t mostWaiting) {
  std::lock_guard<std::mutex> hold(mutex);
  return waiting.size() < mostWaiting;
}

void LocalParsingThread::Submit(BlockBytes data, int64_t dataLength, const ParsingServerInfo& blockInfo) {
  {
    std::lock_guard<std::mutex> hold(mutex);
    Request request;
    request.block = std::move(data);
    request.length = dataLength;
    request.info = blockInfo;
    waiting.push_back(std::move(request));
  }
  wake.notify_all();
}

bool LocalParsingThread::ResultReady() {
  std::lock_guard<std::mutex> hold(mutex);
  return !results.empty();
}

ParsedBlock LocalParsingThread::TakeResult() {
  std::lock_guard<std::mutex> hold(mutex);
  ParsedBlock taken = std::move(results.front());
  results.pop_front();
  return taken;
}

void LocalParsingThread::GiveBack(ParsedBlock done) {
  std::lock_guard<std::mutex> hold(mutex);
  if (hasSpare && done.cells.capacity() <= spare.cells.capacity()) return;
  spare = std::move(done);
  hasSpare = true;
}

namespace {

// Empties a result given back, keeping the room of its buffers.
void EmptyKeepingRoom(ParsedBlock& parsed) {
  parsed.body.clear();
  parsed.binary = false;
  parsed.records = 0;
  parsed.cells.clear();
  parsed.strings.clear();
  for (ParsedItems& items : parsed.items) {
    items.databaseFieldNum = 0;
    items.first = 1;
    items.count = 0;
    items.texts.clear();
    items.ends.clear();
  }
  parsed.itemsRestarted = true;
  parsed.itemsRestartedAtBound = false;
  parsed.fieldsRenumbered = 0;
  parsed.warnings.clear();
  parsed.lines = 0;
  parsed.rawBytes = 0;
  parsed.dataBytes = 0;
  parsed.failed = false;
  parsed.error = sstring();
}

}  // namespace

void LocalParsingThread::Run() {
  platform::NameThisThread("parsing");
  ThreadStruct* ts = nullptr;
  sstring startError;
  try {
    ts = contextMaker(settings);
    ts->parsingServer = new ParsingServer(ts);
    // The feeder loads the records as values, without reading them as text.
    ts->parsingServer->binaryRecords = true;
    ts->parsingServer->sharedAnswers = settings.sharedAnswers;
    // The thread keeps its item dictionaries from block to block, within a bound that
    // grows with the blocks it is given, up to a fixed cap: each value is then normalized
    // once, and the master looks it up once, per thread.
    int64_t blockSize = 1024 * 1024;
    if (ts->gs->currentProfile != nullptr &&
        ts->gs->currentProfile->GetSubnode(ts, "log.processing.thread_data_block_size", false, false, false, false) !=
            nullptr)
      blockSize = config_get_byte_size(ts, ts->gs->currentProfile, "log.processing.thread_data_block_size");
    if (blockSize < 1) blockSize = 1;
    ts->parsingServer->keepItemsBytes = KeptItemsBound(blockSize);
    InitializeLogReading(ts, true, false);
  } catch (const sstring& error) {
    startError = error;
  } catch (const std::exception& failure) {
    startError = sstring("Internal: a parsing thread could not start: ") + failure.what();
  } catch (...) {
    startError = sstring("Internal: a parsing thread could not start");
  }
  if (ts != nullptr && !startError.IsEmpty()) ts->ClearError();
  while (true) {
    Request request;
    ParsedBlock parsed;
    {
      std::unique_lock<std::mutex> hold(mutex);
      wake.wait(hold, [&] { return stopping || !waiting.empty(); });
      if (waiting.empty()) break;
      request = std::move(waiting.front());
      waiting.pop_front();
      if (hasSpare) {
        parsed = std::move(spare);
        hasSpare = false;
      }
    }
    EmptyKeepingRoom(parsed);
    // The records of the block go into room the master gave back, when there is some.
    // Its other buffers take this block's texts and serve the blocks after it (the
    // parse swaps them in).
    if (ts != nullptr && startError.IsEmpty() && ts->parsingServer->recordCells.capacity() == 0) {
      ts->parsingServer->recordCells.swap(parsed.cells);
      ts->parsingServer->recordCells.clear();
    }
    // While the master still merges the earlier blocks no room has come back: room for as
    // many cells as the last block took, and an eighth more, is made at once, rather than
    // grown by doubling and copying the records laid out so far each time.
    if (ts != nullptr && startError.IsEmpty() && ts->parsingServer->recordCells.capacity() < lastCells)
      ts->parsingServer->recordCells.reserve(lastCells + lastCells / 8);
    if (!startError.IsEmpty()) {
      parsed.failed = true;
      parsed.error = startError;
    } else {
      ParseOne(ts, request, parsed);
      lastCells = parsed.cells.size();
    }
    // The records hold no pointer into the block (their texts are copied out).
    if (spareBlocks != nullptr) spareBlocks->GiveBack(std::move(request.block));
    {
      std::lock_guard<std::mutex> hold(mutex);
      results.push_back(std::move(parsed));
    }
    signal->Notify();
  }
  if (ts != nullptr) {
    try {
      if (startError.IsEmpty()) FinishLogReading(ts, false, false);
    } catch (const sstring&) {
      ts->ClearError();
    }
    contextEnder(ts);
  }
}

void LocalParsingThread::ParseOne(ThreadStruct* ts, Request& request, ParsedBlock& parsed) {
  try {
    ApplyParsingServerInfo(ts->parsingServer, ts, request.info);
    ts->logDataIsCSV = request.info.logDataIsCSV;
    // Its lines are read where they lie in the block, as far as its tail lets them.
    ParseRequest(ts->parsingServer, ts, nullptr, request.block.data(), request.length,
                 static_cast<int64_t>(request.block.size()), request.info.formatLineCount > 0, parsed);
  } catch (const sstring& error) {
    parsed.failed = true;
    parsed.error = error;
    ts->ClearError();
  } catch (const std::exception& failure) {
    parsed.failed = true;
    parsed.error = sstring("Internal: ") + failure.what();
  } catch (...) {
    parsed.failed = true;
    parsed.error = sstring("Internal: a parsing thread failed");
  }
  ts->ResetTempStrings();
}
