// FastSequentialWriter: appends fixed-size records to a file through one large block.
// The block holds whole records only: from an eighth of the memory the budget has
// left, at least 16 KiB and at most 1 GiB, and never less than one record; when the
// caller knows how many records it writes, never more than they need.
#pragma once

#include <cstdint>
#include <cstdio>

class ThreadStruct;

class FastSequentialWriter {
 public:
  // file is open for writing and stays the caller's; expectedRecords, when not negative,
  // is the most records that will be written.
  FastSequentialWriter(ThreadStruct* ts, FILE* file, int64_t recordSize, int64_t expectedRecords = -1);
  // Frees the block; what Finish did not write is lost.
  ~FastSequentialWriter();
  FastSequentialWriter(const FastSequentialWriter&) = delete;
  FastSequentialWriter& operator=(const FastSequentialWriter&) = delete;

  // Appends one record (written to the file whenever the block is full).
  void WriteBlock(const void* source);
  // Writes what the block holds and frees it.
  void Finish();

  ThreadStruct* threadStruct;
  FILE* file;
  int64_t recordSize;
  int64_t blockSize;
  char* block = nullptr;
  char* position = nullptr;
  char* end = nullptr;
};
