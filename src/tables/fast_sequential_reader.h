// FastSequentialReader: reads fixed-size records from a file front to back through one
// large block, so that a merge reading several files at once moves data in big pieces.
// The block holds whole records only: from a sixteenth of the memory the budget has
// left, at least 16 KiB and at most 1 GiB, never less than one record, and never more
// than the file holds.
#pragma once

#include <cstdint>
#include <cstdio>

class ThreadStruct;

class FastSequentialReader {
 public:
  // file is open for reading at its start and stays the caller's; fileSize is the
  // number of bytes to read from it.
  FastSequentialReader(ThreadStruct* ts, FILE* file, int64_t recordSize, int64_t fileSize);
  ~FastSequentialReader();
  FastSequentialReader(const FastSequentialReader&) = delete;
  FastSequentialReader& operator=(const FastSequentialReader&) = delete;

  // Copies the next record to destination. Fewer bytes left than one record raise.
  void ReadBlock(ThreadStruct* ts, void* destination);
  // Every byte has been read (a file that ends in part of a record is not at its end:
  // the next ReadBlock raises).
  bool AtEnd() const { return remaining == 0 && position == end; }

  ThreadStruct* threadStruct;
  FILE* file;
  int64_t recordSize;
  int64_t blockSize;
  // Bytes of the file not read yet.
  int64_t remaining;
  char* block = nullptr;
  char* position = nullptr;
  char* end = nullptr;
};
