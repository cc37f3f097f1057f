#include "tables/fast_sequential_writer.h"

#include <algorithm>
#include <cstring>

#include "core/file_io.h"
#include "core/memory_manager.h"
#include "core/thread_struct.h"

namespace {

const int64_t kSmallestBlockFastSequentialWriter = 16384;
const int64_t kLargestBlockFastSequentialWriter = int64_t{1} << 30;

}  // namespace

FastSequentialWriter::FastSequentialWriter(ThreadStruct* ts, FILE* outputFile, int64_t size, int64_t expectedRecords)
    : threadStruct(ts), file(outputFile), recordSize(std::max<int64_t>(size, 1)) {
  int64_t bytes = std::clamp(MemoryManager::Instance().GetAvailableMemory() / 8, kSmallestBlockFastSequentialWriter, kLargestBlockFastSequentialWriter);
  int64_t records = std::max<int64_t>(bytes / recordSize, 1);
  // A small table's block is its size, not a share of all memory: mapping (and with some
  // allocators clearing) hundreds of megabytes for a few rows costs more than the sort.
  if (expectedRecords >= 0) records = std::min(records, std::max<int64_t>(expectedRecords, 1));
  blockSize = recordSize * records;
  block = static_cast<char*>(MM_ALLOCATE(ts, static_cast<size_t>(blockSize), "fast sequential read block buffer"));
  position = block;
  end = block + blockSize;
}

FastSequentialWriter::~FastSequentialWriter() {
  if (block != nullptr) MM_FREE(block);
}

void FastSequentialWriter::WriteBlock(const void* source) {
  memcpy(position, source, static_cast<size_t>(recordSize));
  position += recordSize;
  if (position == end) {
    WriteBytes(threadStruct, file, block, blockSize);
    position = block;
  }
}

void FastSequentialWriter::Finish() {
  if (block == nullptr) return;
  if (position > block) WriteBytes(threadStruct, file, block, position - block);
  MM_FREE(block);
  block = position = end = nullptr;
}
