/*
 * Serves records out of a memory block and refills it from the file whenever it runs empty. The
 * unread records lie between position and end, while remaining counts the bytes still in the file.
 * Refills continue from the file's current position, so nothing else may move it between calls.
 */
#include "tables/fast_sequential_reader.h"

#include <algorithm>
#include <cstring>

#include "core/file_io.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "tables/table_support.h"

namespace {

const int64_t kSmallestBlock = 16384;
const int64_t kLargestBlock = int64_t{1} << 30;

}  // namespace

FastSequentialReader::FastSequentialReader(ThreadStruct* ts, FILE* inputFile, int64_t size, int64_t fileSize)
    : threadStruct(ts), file(inputFile), recordSize(std::max<int64_t>(size, 1)), remaining(fileSize) {
  int64_t bytes = std::clamp(MemoryManager::Instance().GetAvailableMemory() / 16, kSmallestBlock, kLargestBlock);
  // Rounds down to whole records, or up to one when a record is larger than the share of memory.
  int64_t records = std::max<int64_t>(bytes / recordSize, 1);
  // A small file is read in one block of its own size.
  records = std::min(records, std::max<int64_t>((fileSize + recordSize - 1) / recordSize, 1));
  blockSize = recordSize * records;
  block = static_cast<char*>(MM_ALLOCATE(ts, static_cast<size_t>(blockSize), "fast sequential read block buffer"));
  position = block;
  end = block;
}

FastSequentialReader::~FastSequentialReader() {
  if (block != nullptr) MM_FREE(block);
}

void FastSequentialReader::ReadBlock(ThreadStruct* ts, void* destination) {
  if (position == end) {
    // Only whole records are read, so a record never straddles two fills.
    int64_t whole = remaining - remaining % recordSize;
    if (whole == 0)
      RAISE_TABLE_MESSAGE(ts, sstring("Internal: in FastSequentialReader::ReadBlock(), attempted to read ") +
                                  DecimalText(recordSize) + " from file, but only " + DecimalText(remaining) +
                                  " bytes remain");
    // Both sizes are multiples of recordSize, so position meets end exactly. With 24-byte records,
    // 1000 bytes give 984 here; the 16 left over make the next call raise.
    int64_t n = std::min(blockSize, whole);
    ReadExactly(ts, file, block, n);
    remaining -= n;
    position = block;
    end = block + n;
  }
  memcpy(destination, position, static_cast<size_t>(recordSize));
  position += recordSize;
}
