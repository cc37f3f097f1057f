// fstring: a growable text with an explicit length, taken from a per-thread pool of
// records and given back with Release. Configuration nodes keep their long names and
// values in these. A record belongs to one thread's context; a record of a shared tree's
// node may be given back on another thread (see Release).
#pragma once

#include <atomic>
#include <cstdint>

class ThreadStruct;
class sstring;

// Record blocks of contexts that have ended, kept because records in them were still in
// use (see ThreadStruct::FreeFstringBlocks); a kept block goes when its last record is
// given back, on whichever thread that happens.
int64_t KeptFstringBlockCount();

class fstring {
 public:
  // The context whose pool the record came from; cleared when that context ends while
  // the record is still in use. Read by any thread that gives the record back.
  std::atomic<ThreadStruct*> owner{nullptr};
  char* buffer = nullptr;
  uint64_t capacity = 0;
  uint64_t length = 0;  // bytes of text; not terminated unless an operation says so

  // Gives the record back to its owner's pool, on any thread: on the owner's own thread
  // straight into its free list; on another, into the list of records returned to the
  // owner, which the owner takes back when it next needs one or when it ends. A record
  // whose context has ended drops its text and is not used again; the last of its block
  // frees the block.
  void Release();

  void Assign(const char* s);
  void AssignFrom(const char* s, int64_t offset);
  void Append(const char* s);
  void AppendFrom(const char* s, int64_t offset);
  void Append(const sstring& s);
  void AppendFstring(fstring* other);
  void AppendChar(char c);
  // Up to n bytes from data + offset, stopping at a zero byte (copied, not counted).
  void AssignBytes(const char* data, int64_t offset, int64_t n);
  // Makes capacity greater than n.
  void Reserve(uint64_t n);
  void ReplaceAll(ThreadStruct* ts, const char* needle, const char* replacement);

  // Terminates the text and returns it.
  const char* Terminated();
  // True when the text holds the character.
  bool ContainsChar(char c) const;

 private:
  void Grow();
};
