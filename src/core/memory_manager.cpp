#include "core/memory_manager.h"

#include <cstdio>
#include <cstdlib>

#include "platform/machine.h"

void* smalloc(ThreadStruct* ts, size_t size, const char* purpose) {
  if (size == 0) size = 1;
  void* p = malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* srealloc(ThreadStruct* ts, void* block, size_t size, const char* purpose) {
  if (size == 0) {
    free(block);
    return nullptr;
  }
  void* p = realloc(block, size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

sstring format_byte_count(int64_t count) {
  char buf[64];
  const char* units[] = {"K", "M", "G", "T", "P", "E"};
  if (count < 1024 && count > -1024) {
    snprintf(buf, sizeof(buf), "%lld B", static_cast<long long>(count));
    return sstring(buf);
  }
  double v = static_cast<double>(count);
  int unit = -1;
  while ((v >= 1024.0 || v <= -1024.0) && unit < 5) {
    v /= 1024.0;
    unit++;
  }
  snprintf(buf, sizeof(buf), "%.2f%s", v, units[unit]);
  return sstring(buf);
}

MemoryManager& MemoryManager::Instance() {
  static MemoryManager* instance = new MemoryManager();  // lives as long as the process
  return *instance;
}

MemoryManager::MemoryManager() : maximumMemoryUsage(platform::TotalPhysicalMemory() / 2) {}

void* MemoryManager::Allocate(ThreadStruct* ts, size_t size, const char* description,
                              const char* sourceFile, int64_t sourceLine) {
  void* p = smalloc(ts, size, description);
  MutexLockHolder hold(mutex);
  allocatedBlockInfos[p] = AllocatedBlockInfo{static_cast<int64_t>(size), description};
  currentMemoryUsage += static_cast<int64_t>(size);
  return p;
}

void* MemoryManager::Reallocate(ThreadStruct* ts, void* block, size_t newSize,
                                const char* description, const char* sourceFile,
                                int64_t sourceLine) {
  int64_t oldSize = 0;
  {
    MutexLockHolder hold(mutex);
    if (block != nullptr) {
      auto it = allocatedBlockInfos.find(block);
      if (it != allocatedBlockInfos.end()) {
        oldSize = it->second.size;
        allocatedBlockInfos.erase(it);
      }
    }
    currentMemoryUsage -= oldSize;
  }
  void* p = srealloc(ts, block, newSize, description);
  if (p == nullptr) return nullptr;
  MutexLockHolder hold(mutex);
  allocatedBlockInfos[p] = AllocatedBlockInfo{static_cast<int64_t>(newSize), description};
  currentMemoryUsage += static_cast<int64_t>(newSize);
  return p;
}

void MemoryManager::Free(void* block, const char* sourceFile, int64_t sourceLine) {
  if (block == nullptr) return;
  {
    MutexLockHolder hold(mutex);
    auto it = allocatedBlockInfos.find(block);
    if (it != allocatedBlockInfos.end()) {
      currentMemoryUsage -= it->second.size;
      allocatedBlockInfos.erase(it);
    }
  }
  free(block);
}

void* MemoryManager::AllocateFixed(size_t size) {
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  MutexLockHolder hold(mutex);
  fixedMemoryUsage += static_cast<int64_t>(size);
  return p;
}

void MemoryManager::FreeFixed(void* block) { free(block); }

int64_t MemoryManager::GetAvailableMemory() {
  MutexLockHolder hold(mutex);
  return maximumMemoryUsage - currentMemoryUsage;
}

int64_t MemoryManager::GetCurrentMemoryUsage() {
  MutexLockHolder hold(mutex);
  return currentMemoryUsage;
}

int64_t MemoryManager::GetMaximumMemoryUsage() {
  MutexLockHolder hold(mutex);
  return maximumMemoryUsage;
}

sstring MemoryManager::GetMemoryUsageText() { return format_byte_count(GetCurrentMemoryUsage()); }

sstring MemoryManager::GetMaximumMemoryUsageText() {
  return format_byte_count(GetMaximumMemoryUsage());
}

void MemoryManager::RegisterPagingCachingBuffer(ThreadStruct*, PagingCachingBuffer* buffer) {
  MutexLockHolder hold(mutex);
  pagingCachingBuffers.push_back(buffer);
}

void MemoryManager::DeregisterPagingCachingBuffer(ThreadStruct*, PagingCachingBuffer* buffer) {
  MutexLockHolder hold(mutex);
  std::erase(pagingCachingBuffers, buffer);
}

void MemoryManager::RegisterIntegerLists(ThreadStruct*, IntegerLists* lists) {
  MutexLockHolder hold(mutex);
  integerLists.push_back(lists);
}

void MemoryManager::DeregisterIntegerLists(ThreadStruct*, IntegerLists* lists) {
  MutexLockHolder hold(mutex);
  std::erase(integerLists, lists);
}

void MemoryManager::SetMaximumMemoryUsageBytes(int64_t bytes) {
  MutexLockHolder hold(mutex);
  maximumMemoryUsage = bytes;
}
