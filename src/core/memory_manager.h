// The memory manager: one process-wide budget for large buffers. Every block it hands
// out is recorded with a literal description and the caller's source file and line;
// when a request does not fit the budget, caches are flushed before it is served.
// smalloc/srealloc are the checked allocations under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <vector>

#include "core/mutex.h"
#include "core/sstring.h"

class ThreadStruct;
class PagingCachingBuffer;
class IntegerLists;

// A new block of size bytes (1 byte when size is 0); never null. When the heap refuses,
// the out-of-memory reserve is given back and ERROR_OUT_OF_MEMORY2 is raised.
void* smalloc(ThreadStruct* ts, size_t size, const char* purpose);
// The resized block; null, without any error, when size is 0 (the block is released).
void* srealloc(ThreadStruct* ts, void* block, size_t size, const char* purpose);

// The size text of a byte count: "0 B", "1.00K", "1.00M" ...
sstring format_byte_count(int64_t count);

struct AllocatedBlockInfo {
  int64_t size;
  const char* description;  // a literal: it must live as long as the process
};

class MemoryManager {
 public:
  static MemoryManager& Instance();

  void* Allocate(ThreadStruct* ts, size_t size, const char* description,
                 const char* sourceFile, int64_t sourceLine);
  void* Reallocate(ThreadStruct* ts, void* block, size_t newSize, const char* description,
                   const char* sourceFile, int64_t sourceLine);
  void Free(void* block, const char* sourceFile, int64_t sourceLine);
  void* AllocateFixed(size_t size);
  void FreeFixed(void* block);

  int64_t GetAvailableMemory();
  int64_t GetCurrentMemoryUsage();
  int64_t GetMaximumMemoryUsage();
  sstring GetMemoryUsageText();
  sstring GetMaximumMemoryUsageText();

  void RegisterPagingCachingBuffer(ThreadStruct* ts, PagingCachingBuffer* buffer);
  void DeregisterPagingCachingBuffer(ThreadStruct* ts, PagingCachingBuffer* buffer);
  void RegisterIntegerLists(ThreadStruct* ts, IntegerLists* lists);
  void DeregisterIntegerLists(ThreadStruct* ts, IntegerLists* lists);

  // Sets the budget directly (tests and the budget computation use it).
  void SetMaximumMemoryUsageBytes(int64_t bytes);

 private:
  MemoryManager();

  Mutex mutex;
  std::map<void*, AllocatedBlockInfo> allocatedBlockInfos;
  std::vector<PagingCachingBuffer*> pagingCachingBuffers;
  std::vector<IntegerLists*> integerLists;
  int64_t maximumMemoryUsage;
  int64_t currentMemoryUsage = 0;
  int64_t fixedMemoryUsage = 0;
};

// Allocation through the memory manager with the caller's file and line.
#define MM_ALLOCATE(ts, size, description) \
  MemoryManager::Instance().Allocate((ts), (size), (description), __FILE__, __LINE__)
#define MM_REALLOCATE(ts, block, size, description) \
  MemoryManager::Instance().Reallocate((ts), (block), (size), (description), __FILE__, __LINE__)
#define MM_FREE(block) MemoryManager::Instance().Free((block), __FILE__, __LINE__)
