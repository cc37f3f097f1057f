// The memory manager: one process-wide budget for large buffers. Every block it hands
// out is recorded with a literal description and the caller's source file and line;
// when a request does not fit the budget, caches are flushed before it is served.
// smalloc/srealloc are the checked allocations under it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <map>
#include <new>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "core/sstring.h"

class ThreadStruct;

// A new block of size bytes (1 byte when size is 0); never null. When the heap refuses,
// the out-of-memory reserve is given back and ERROR_OUT_OF_MEMORY2 is raised with the
// size as param1 and the purpose as param2.
void* smalloc(ThreadStruct* ts, size_t size, const char* purpose);
// The resized block; null, without any error, when size is 0 (the block is released).
void* srealloc(ThreadStruct* ts, void* block, size_t size, const char* purpose);

// The 50,000-byte block kept back so that an out-of-memory error can still be reported.
// The program's start allocates it, the first failing smalloc/srealloc gives it back.
void AllocateOutOfMemoryReserve();
void FreeOutOfMemoryReserve();
bool HasOutOfMemoryReserve();

// The size text of a byte count: "0 B", "1024 B", "1.50K", "1.00M", "1024.00M" ...
sstring format_byte_count(int64_t count);

// The context of the calling thread, for code that has none at hand (the container
// allocator below). Set by the first context built on a thread; null before.
ThreadStruct* CurrentThreadStruct();
void SetCurrentThreadStruct(ThreadStruct* ts);

// ---- What the clean-up needs of the objects registered with the manager ----
//
// The clean-up runs on whichever thread finds the budget exhausted, and walks objects
// that other threads own. So each registered object carries a lock of its own: the
// owner holds memoryCleanupLock inside every operation that touches its pages, caches
// or file handle, and the clean-up (and CloseOneCachedFile) only try-locks it and
// passes over an object that is busy. The lock is re-entrant: a thread that allocates
// while inside its own object may have that object's older pages flushed, so an owner
// keeps its state consistent (and its page in use protected) whenever it allocates.
// The walk enters an object only while it is registered, and deregistration waits
// until a clean-up inside the object has left it (it cannot enter again afterwards):
// deregister first, then tear the object down. The manager's mutex is not held while
// objects flush.
class MemoryManagedObject {
 public:
  virtual ~MemoryManagedObject() = default;
  bool TryLockForMemoryCleanup() { return memoryCleanupLock.TryLock(); }
  void UnlockAfterMemoryCleanup() { memoryCleanupLock.Unlock(); }

  Mutex memoryCleanupLock;
};

// A paged caching file buffer (PagingCachingBuffer derives from this).
class MemoryManagedBuffer : public MemoryManagedObject {
 public:
  // The path of the backing file, shown in the statistics.
  virtual sstring GetPathname() = 0;
  virtual int64_t GetPagesInMemory() = 0;
  virtual int64_t GetPageSize() = 0;
  virtual bool IsOptimizedForRandomAccess() = 0;
  // Bytes of the array of page records (entries x size of one entry).
  virtual int64_t GetPagesArrayBytes() = 0;
  // Writes back (if modified) and drops every resident page last used before the stamp
  // of pageUseClock. The page in use and the only copy of in-memory data stay.
  virtual void FlushPagesUsedBefore(ThreadStruct* ts, int64_t stamp) = 0;
  // Writes back and drops every resident page (unless the buffer is busy).
  virtual void FlushOldestHalfPages(ThreadStruct* ts) = 0;
  // The cached file handle, which the manager may close when file handles run out; the
  // buffer reopens its file when it next needs it.
  virtual bool IsFileOpen() = 0;
  virtual void CloseFile(ThreadStruct* ts) = 0;
};

// An integer-list store of the table engine (IntegerLists derives from this).
class MemoryManagedLists : public MemoryManagedObject {
 public:
  // The store's name, shown in the clean-up's debug line.
  virtual sstring GetListsName() = 0;
  // Frees the least recently used array caches until they hold at most a quarter of
  // what they held at the call.
  virtual void ShrinkArrayCaches(ThreadStruct* ts, bool flag) = 0;
  // The file of buffered insertions held open while merging; the store tests the
  // handle before each use and reopens it.
  virtual bool IsCachedFileOpen() = 0;
  virtual void CloseCachedFile(ThreadStruct* ts) = 0;
};

struct AllocatedBlockInfo {
  int64_t size;
  const char* description;  // a literal: it must live as long as the process
};

// The records of the blocks the manager handed out, by address: an open-addressed table
// (linear probing, no tombstones), so that recording a block allocates nothing and
// costs a few dozen instructions. Every text that is stored long passes through here,
// and a node-based hash map cost a heap allocation and ~280 instructions a record.
// Not locked: the manager holds its mutex around every use.
class BlockRecordTable {
 public:
  BlockRecordTable() = default;
  ~BlockRecordTable();
  BlockRecordTable(const BlockRecordTable&) = delete;
  BlockRecordTable& operator=(const BlockRecordTable&) = delete;

  // Records block (not null), replacing its record if it has one.
  void Set(void* block, const AllocatedBlockInfo& info);
  // The record of block, or null (valid until the table next changes).
  AllocatedBlockInfo* Find(void* block);
  // Drops the record of block; false when it had none.
  bool Erase(void* block);
  size_t Size() const { return used; }
  // Calls visit(block, info) for every record, in no particular order.
  template <class Visit>
  void ForEach(Visit visit) const {
    for (size_t i = 0; i < capacity; i++)
      if (slots[i].block != nullptr) visit(slots[i].block, slots[i].info);
  }

 private:
  struct Slot {
    void* block;  // null: free
    AllocatedBlockInfo info;
  };
  size_t HomeOf(void* block) const;
  void Grow();
  Slot* slots = nullptr;  // zeroed on allocation: every slot free
  size_t capacity = 0;    // a power of two, or 0
  size_t used = 0;
};

class MemoryManager {
 public:
  static MemoryManager& Instance();

  void* Allocate(ThreadStruct* ts, size_t size, const char* description,
                 const char* sourceFile, int64_t sourceLine);
  void* Reallocate(ThreadStruct* ts, void* block, size_t newSize, const char* description,
                   const char* sourceFile, int64_t sourceLine);
  void Free(void* block, const char* sourceFile, int64_t sourceLine);
  // A plain allocation outside the budget (no check, no record); its size is added to
  // fixedMemoryUsage, which is taken off the budget.
  void* AllocateFixed(size_t size);
  void FreeFixed(void* block);

  int64_t GetAvailableMemory();
  int64_t GetCurrentMemoryUsage();
  int64_t GetMaximumMemoryUsage();
  int64_t GetFixedMemoryUsage();
  sstring GetMemoryUsageText();
  sstring GetMaximumMemoryUsageText();
  // Files the thread has open through the file functions.
  int64_t GetNumOpenFiles(ThreadStruct* ts);
  // Closes at most one cached file handle of an integer-list store and one of a paged
  // buffer (passing over busy ones); the file-opening functions call it when a file
  // cannot be opened. Returns true when a handle was closed.
  bool CloseOneCachedFile(ThreadStruct* ts);

  void RegisterPagingCachingBuffer(ThreadStruct* ts, MemoryManagedBuffer* buffer);
  void DeregisterPagingCachingBuffer(ThreadStruct* ts, MemoryManagedBuffer* buffer);
  void RegisterIntegerLists(ThreadStruct* ts, MemoryManagedLists* lists);
  void DeregisterIntegerLists(ThreadStruct* ts, MemoryManagedLists* lists);

  // Recomputes the budget from the preferences and the machine's memory.
  void SetMaximumMemoryUsage(ThreadStruct* ts);
  // Sets the budget directly (tests and the budget computation use it).
  void SetMaximumMemoryUsageBytes(int64_t bytes);

  // Tries to make room for a request of size bytes; raises the "Unable to allocate"
  // error when flushing cannot. Without a context (ts null) nothing is flushed and the
  // request is served over the budget.
  void CleanUpMemory(ThreadStruct* ts, int64_t size, const char* description,
                     const char* sourceFile, int64_t sourceLine);
  // Cleanup is suspended while a paged buffer extends its file. Pauses nest (several
  // threads may extend files at once); the last unpause runs a cleanup for 1 byte.
  void PauseMemoryCleanup();
  void UnpauseMemoryCleanup(ThreadStruct* ts);

  void PrintMemoryUsageStatistics(std::ostream& out);

  // The logical clock of page use: a page access takes a stamp (and advances the
  // clock); each cleanup run advances it by one.
  int64_t NextPageUseStamp() { return pageUseClock.fetch_add(1); }
  // The same for the accesses of one paged buffer, taken on every access: a plain load
  // and store instead of a locked instruction. ownClock (one past the buffer's latest
  // stamp, kept by the buffer under its own lock) keeps the buffer's stamps growing even
  // when two threads advance the clock at the same moment and one advance is lost or
  // briefly set back; with one thread at work the stamps and the clock are exactly those
  // of NextPageUseStamp. The clean-up tolerates a clock that briefly stands behind its
  // last boundary.
  int64_t NextPageUseStamp(int64_t& ownClock) {
    int64_t now = pageUseClock.load(std::memory_order_relaxed);
    if (now < ownClock) now = ownClock;
    ownClock = now + 1;
    pageUseClock.store(now + 1, std::memory_order_relaxed);
    return now;
  }

  std::atomic<int64_t> pageUseClock{0};
  std::atomic<int64_t> lastFlushBoundary{0};
  std::atomic<bool> cleaningUpMemory{false};
  std::atomic<int64_t> cleanupPaused{0};

 private:
  MemoryManager();
  void ForgetBlock(void* block);

  Mutex mutex;
  // Hashed: every string that grows passes through here, and a tree's rebalancing on each
  // growth showed in the profile of a report (and then a node-based map's allocations).
  BlockRecordTable allocatedBlockInfos;
  std::vector<MemoryManagedBuffer*> pagingCachingBuffers;
  std::vector<MemoryManagedLists*> integerLists;
  std::atomic<int64_t> maximumMemoryUsage;
  std::atomic<int64_t> currentMemoryUsage{0};
  std::atomic<int64_t> fixedMemoryUsage{0};
};

// Allocation through the memory manager with the caller's file and line.
#define MM_ALLOCATE(ts, size, description) \
  MemoryManager::Instance().Allocate((ts), (size), (description), __FILE__, __LINE__)
#define MM_REALLOCATE(ts, block, size, description) \
  MemoryManager::Instance().Reallocate((ts), (block), (size), (description), __FILE__, __LINE__)
#define MM_FREE(block) MemoryManager::Instance().Free((block), __FILE__, __LINE__)

// Allocator for standard containers that takes their storage from the memory manager
// under the description "paging caching buffer page info array". It charges the
// calling thread's own context (never another thread's).
template <typename T>
struct memory_manager_allocator {
  using value_type = T;
  memory_manager_allocator() noexcept = default;
  template <typename U>
  memory_manager_allocator(const memory_manager_allocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(MemoryManager::Instance().Allocate(
        CurrentThreadStruct(), n * sizeof(T), "paging caching buffer page info array", __FILE__,
        __LINE__));
  }
  void deallocate(T* p, size_t) noexcept { MemoryManager::Instance().Free(p, __FILE__, __LINE__); }
  template <typename U>
  bool operator==(const memory_manager_allocator<U>&) const noexcept {
    return true;
  }
};
