// A parser on a thread of this process: what a local parsing server does, without its
// process, its port files and its connection. The thread has a context of its own (its
// own globals object with the profile read afresh, as a server process reads it), parses
// the blocks the feeder hands it with the server's own code, and answers with the reply
// body a server would send, which the feeder merges in the same way.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/sstring.h"
#include "core/unset_allocator.h"
#include "log/log_entry.h"
#include "log_processing/parsing_server_protocol.h"

class ThreadStruct;
class ParsingServer;
class SharedDerivedAnswers;

// The bytes of a block handed to a parsing thread. Growing it leaves the new bytes unset,
// so that the reader can copy lines straight into the room it makes.
using BlockBytes = std::vector<char, UnsetAllocator<char>>;
// The bytes a block handed to a parser has behind its data: two to end its last line in
// place, and the bytes a log entry may read past that line's end when it reads the line
// where it lies (see LogEntry::SetLineInPlace).
constexpr int64_t kBlockTailBytes = 2 + static_cast<int64_t>(LogEntry::kInPlaceLineSlack);

// What a parsing thread's context is made from, taken on the master's thread.
struct ParsingThreadSettings {
  sstring profileName;
  // The master's debug categories and task: the thread's debug lines and errors are the
  // master's.
  uint64_t debugFlags = 0;
  int64_t taskProcessId = 0;
  // What the load's parsing threads found out about source texts, shared among them
  // (null: each thread keeps its own).
  std::shared_ptr<SharedDerivedAnswers> sharedAnswers;
};

// Makes a parsing thread's context (a new globals object whose command line names the
// profile, read as a run reads it) on the calling thread, and ends one there. The
// program installs them; without them no parsing thread is made.
using ParsingThreadContextMaker = ThreadStruct* (*)(const ParsingThreadSettings& settings);
using ParsingThreadContextEnder = void (*)(ThreadStruct* ts);
void SetParsingThreadContextFactory(ParsingThreadContextMaker make, ParsingThreadContextEnder end);
bool ParsingThreadsAvailable();

// The bytes of item dictionaries (and the master's maps of them) a parsing thread given
// blocks of this size keeps from block to block before it starts afresh.
size_t KeptItemsBound(int64_t blockSize);

// Tells the feeder that some parsing thread has finished a block, so that it waits
// for results without polling.
class ParsingThreadSignal {
 public:
  void Notify();
  // Waits until a notice later than the count seen (the count of the last call), or at
  // most the time given; returns the count now.
  uint64_t WaitFor(uint64_t seen, int64_t milliseconds);
  uint64_t Count();

 private:
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t count = 0;
};

// The blocks the parsing threads are done with, kept for the reading thread's next
// blocks. Room the heap gives afresh is cleared by the kernel page by page on its first
// touch, and a block freed on a parsing thread is soon split up by other allocations:
// the reading thread, which cuts every block, would otherwise take new room from the
// heap's top for each one and pay for clearing most of the heap as it grows, on the
// path every parsing thread waits on. Kept blocks are filled again instead.
class SpareBlocks {
 public:
  // Keeps at most most blocks; more given back are freed.
  explicit SpareBlocks(size_t most) : most(most) {}
  void GiveBack(BlockBytes block);
  // A kept block emptied, the one with the most room when none has room bytes (whose
  // room then serves as far as it goes); an empty one with no room when none is kept.
  BlockBytes Take(size_t room);
  // Frees the kept blocks (the load is over).
  void Clear();

 private:
  std::mutex mutex;
  std::vector<BlockBytes> kept;
  size_t most;
};

class LocalParsingThread {
 public:
  // Starts the thread, which makes its context before it takes the first block. The
  // blocks it has parsed go to spares (none: they are freed).
  LocalParsingThread(const ParsingThreadSettings& settings, ParsingThreadSignal* signal,
                     SpareBlocks* spares = nullptr);
  // Lets the blocks in hand finish, ends the context and joins the thread.
  ~LocalParsingThread();
  LocalParsingThread(const LocalParsingThread&) = delete;
  LocalParsingThread& operator=(const LocalParsingThread&) = delete;

  // Whether the thread takes another block now: it holds fewer than mostWaiting that it
  // has not begun.
  bool CanTake(size_t mostWaiting);
  // Hands over a block: the format lines in front of the log lines, length bytes, and a
  // tail of kBlockTailBytes more (the parse ends the last line in place, and entries
  // read lines where they lie up to the block's end: a shorter tail has its last lines
  // copied), and its info. Blocks are parsed in the order they are handed over.
  void Submit(BlockBytes block, int64_t length, const ParsingServerInfo& info);
  // Whether the result of the oldest block not yet taken is ready.
  bool ResultReady();
  // That result (ResultReady must have said so).
  ParsedBlock TakeResult();
  // A result once merged: the thread lays its next blocks' records, record texts and
  // item texts out in the room of its buffers instead of growing new room for each
  // block (freed on the master's thread, that room would go to whichever allocation
  // came first). One is kept.
  void GiveBack(ParsedBlock done);

 private:
  struct Request {
    BlockBytes block;
    int64_t length = 0;
    ParsingServerInfo info;
  };
  void Run();
  void ParseOne(ThreadStruct* ts, Request& request, ParsedBlock& result);

  ParsingThreadSettings settings;
  ParsingThreadSignal* signal;
  SpareBlocks* spareBlocks;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::deque<Request> waiting;  // oldest first
  std::deque<ParsedBlock> results;  // oldest first
  ParsedBlock spare;
  bool hasSpare = false;
  // The cells of the last block this thread parsed (the thread's own).
  size_t lastCells = 0;
  std::thread thread;
};
