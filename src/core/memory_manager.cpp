#include "core/memory_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <unordered_map>

#include "core/config_lookup.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "platform/machine.h"

namespace {

const size_t kOutOfMemoryReserveSize = 50000;
const int64_t kMebi256 = 268435456;
const int64_t kMebi512 = 536870912;
const int64_t kMebi768 = 805306368;
const int kMemoryCategory = 16;

std::atomic<void*> outOfMemoryReserve{nullptr};
thread_local ThreadStruct* currentThreadStruct = nullptr;

// Gives the reserve back so that the error about the failure can still be built.
void ReleaseReserve() {
  void* reserve = outOfMemoryReserve.exchange(nullptr);
  free(reserve);
}

[[noreturn]] void RaiseOutOfMemory(ThreadStruct* ts, size_t size, const char* purpose) {
  ReleaseReserve();
  if (ts == nullptr) throw std::bad_alloc();
  SetErrorParameter(ts, 1, sstring(std::to_string(size).c_str()));
  SetErrorParameter(ts, 2, sstring(purpose != nullptr ? purpose : ""));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_OUT_OF_MEMORY2");
}

// Raises a literal message on the context; code without a context (a container's
// allocator on a thread that has none) gets the standard allocation failure.
[[noreturn]] void RaiseTextOrBadAlloc(ThreadStruct* ts, const sstring& message, const char* file, int64_t line) {
  if (ts == nullptr) throw std::bad_alloc();
  RaiseMessage(ts, message.text, file, line);
}

// A debug line of the memory category, or null when that category is off (or there is
// no context to write through).
std::ostream* MemoryDebug(ThreadStruct* ts) {
  if (ts == nullptr) return nullptr;
  return ts->DebugLine(kMemoryCategory);
}

bool MemoryCategoryOn(ThreadStruct* ts) {
  return ts != nullptr && ts->GetDebugStream(kMemoryCategory) != nullptr;
}

// Whole lines to standard output, under the console lock so that they do not mix with
// other threads' lines.
void WriteToStandardOutput(const std::string& text) {
  MutexLockHolder hold(ProcessOutputLock());
  std::cout << text;
  std::cout.flush();
}

// Holds a registered object's own lock, taken without waiting and only while the
// object is still registered (checked under the manager's mutex), so the object is
// alive for as long as the holder has it: deregistration waits for the lock.
class CleanupLockHolder {
 public:
  template <typename T>
  CleanupLockHolder(Mutex& registryMutex, const std::vector<T*>& registry, T* object)
      : object(object), held(false) {
    MutexLockHolder hold(registryMutex);
    if (std::find(registry.begin(), registry.end(), object) != registry.end())
      held = object->TryLockForMemoryCleanup();
  }
  ~CleanupLockHolder() {
    if (held) object->UnlockAfterMemoryCleanup();
  }
  CleanupLockHolder(const CleanupLockHolder&) = delete;
  CleanupLockHolder& operator=(const CleanupLockHolder&) = delete;
  bool Held() const { return held; }

 private:
  MemoryManagedObject* object;
  bool held;
};

template <typename T>
std::vector<T*> Snapshot(Mutex& registryMutex, const std::vector<T*>& registry) {
  MutexLockHolder hold(registryMutex);
  return registry;
}

// Waits until no clean-up is inside a deregistered object; it cannot be entered again.
void WaitUntilLeft(MemoryManagedObject* object) {
  object->memoryCleanupLock.Lock();
  object->memoryCleanupLock.Unlock();
}

// Takes object off the manager's list of its kind (under the manager's mutex), raising an
// internal error when it is not there, then waits until no clean-up is inside it.
template <class T>
void Deregister(ThreadStruct* ts, Mutex& mutex, std::vector<T*>& list, T* object, const char* kind) {
  bool known;
  {
    MutexLockHolder hold(mutex);
    auto it = std::find(list.begin(), list.end(), object);
    known = it != list.end();
    if (known) list.erase(it);
  }
  if (!known) {
    char address[32];
    snprintf(address, sizeof(address), "%p", static_cast<void*>(object));
    RaiseTextOrBadAlloc(ts, sstring("Internal: attempt to deregister unknown ") + kind + " " + address, __FILE__,
                        __LINE__);
  }
  WaitUntilLeft(object);
}

// Clears a flag when the scope is left, also by an error.
class FlagClearer {
 public:
  explicit FlagClearer(std::atomic<bool>& flag) : flag(flag) {}
  ~FlagClearer() { flag = false; }
  FlagClearer(const FlagClearer&) = delete;
  FlagClearer& operator=(const FlagClearer&) = delete;

 private:
  std::atomic<bool>& flag;
};

// A preference read by the budget computation; while none can be read the default type
// applies.
bool ReadServerPreference(ThreadStruct* ts, const char* name, sstring& value) {
  return LookupConfigValue(ts, (sstring("preferences.server.") + name).text, value);
}

}  // namespace

// ---- Checked allocation ----

void* smalloc(ThreadStruct* ts, size_t size, const char* purpose) {
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) RaiseOutOfMemory(ts, size, purpose);
  return p;
}

void* srealloc(ThreadStruct* ts, void* block, size_t size, const char* purpose) {
  if (size == 0) {
    free(block);
    return nullptr;
  }
  void* p = realloc(block, size);
  if (p == nullptr) RaiseOutOfMemory(ts, size, purpose);
  return p;
}

void AllocateOutOfMemoryReserve() {
  void* block = malloc(kOutOfMemoryReserveSize);
  void* old = outOfMemoryReserve.exchange(block);
  free(old);
}

void FreeOutOfMemoryReserve() { ReleaseReserve(); }

bool HasOutOfMemoryReserve() { return outOfMemoryReserve.load() != nullptr; }

ThreadStruct* CurrentThreadStruct() { return currentThreadStruct; }

void SetCurrentThreadStruct(ThreadStruct* ts) { currentThreadStruct = ts; }

sstring format_byte_count(int64_t count) {
  char buf[64];
  double x = static_cast<double>(count);
  if (x > 1073741824.0) {
    snprintf(buf, sizeof(buf), "%.2f%s", x / 1073741824.0, "G");
  } else if (x > 1048576.0) {
    snprintf(buf, sizeof(buf), "%.2f%s", x / 1048576.0, "M");
  } else if (x > 1024.0) {
    snprintf(buf, sizeof(buf), "%.2f%s", x / 1024.0, "K");
  } else {
    snprintf(buf, sizeof(buf), "%lld %s", static_cast<long long>(count), "B");
  }
  return sstring(buf);
}

// ---- Block records ----

BlockRecordTable::~BlockRecordTable() { free(slots); }

size_t BlockRecordTable::HomeOf(void* block) const {
  // Heap blocks are 16-byte aligned: the low bits say nothing.
  uint64_t h = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block)) >> 4) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> 32) & (capacity - 1);
}

void BlockRecordTable::Grow() {
  Slot* old = slots;
  size_t oldCapacity = capacity;
  size_t newCapacity = capacity == 0 ? 4096 : capacity * 2;  // a report page keeps ~2,000
  // calloc: the heap's fresh memory is zero already and is not written until a slot is.
  Slot* fresh = static_cast<Slot*>(calloc(newCapacity, sizeof(Slot)));
  if (fresh == nullptr) throw std::bad_alloc();
  slots = fresh;
  capacity = newCapacity;
  used = 0;
  for (size_t i = 0; i < oldCapacity; i++)
    if (old[i].block != nullptr) Set(old[i].block, old[i].info);
  free(old);
}

void BlockRecordTable::Set(void* block, const AllocatedBlockInfo& info) {
  if ((used + 1) * 2 > capacity) Grow();  // at most half full
  for (size_t i = HomeOf(block);; i = (i + 1) & (capacity - 1)) {
    if (slots[i].block == block) {
      slots[i].info = info;
      return;
    }
    if (slots[i].block == nullptr) {
      slots[i].block = block;
      slots[i].info = info;
      used++;
      return;
    }
  }
}

AllocatedBlockInfo* BlockRecordTable::Find(void* block) {
  if (used == 0) return nullptr;
  for (size_t i = HomeOf(block);; i = (i + 1) & (capacity - 1)) {
    if (slots[i].block == block) return &slots[i].info;
    if (slots[i].block == nullptr) return nullptr;
  }
}

bool BlockRecordTable::Erase(void* block) {
  if (used == 0) return false;
  size_t i = HomeOf(block);
  for (;; i = (i + 1) & (capacity - 1)) {
    if (slots[i].block == block) break;
    if (slots[i].block == nullptr) return false;
  }
  // Backward shift: each later record of the run moves into the hole when its home does
  // not lie between the hole and itself, so that no lookup meets a free slot too early.
  const size_t mask = capacity - 1;
  size_t hole = i;
  for (size_t j = (hole + 1) & mask; slots[j].block != nullptr; j = (j + 1) & mask) {
    size_t home = HomeOf(slots[j].block);
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      slots[hole] = slots[j];
      hole = j;
    }
  }
  slots[hole].block = nullptr;
  used--;
  return true;
}

// ---- The manager ----

MemoryManager& MemoryManager::Instance() {
  static MemoryManager* instance = new MemoryManager();  // lives as long as the process
  return *instance;
}

MemoryManager::MemoryManager() : maximumMemoryUsage(platform::TotalPhysicalMemory() / 2) {}

void* MemoryManager::Allocate(ThreadStruct* ts, size_t size, const char* description,
                              const char* sourceFile, int64_t sourceLine) {
  CleanUpMemory(ts, static_cast<int64_t>(size), description, sourceFile, sourceLine);
  void* p = smalloc(ts, size, description);
  MutexLockHolder hold(mutex);
  allocatedBlockInfos.Set(p, AllocatedBlockInfo{static_cast<int64_t>(size), description});
  currentMemoryUsage += static_cast<int64_t>(size);
  return p;
}

void MemoryManager::ForgetBlock(void* block) {
  AllocatedBlockInfo* info = allocatedBlockInfos.Find(block);
  if (info == nullptr) return;
  currentMemoryUsage -= info->size;
  allocatedBlockInfos.Erase(block);
}

void* MemoryManager::Reallocate(ThreadStruct* ts, void* block, size_t newSize,
                                const char* description, const char* sourceFile,
                                int64_t sourceLine) {
  int64_t oldSize = 0;
  // A new buffer (no block yet) has no record to look up: strings grown from empty come
  // here by the thousand while a text is parsed.
  if (block != nullptr) {
    MutexLockHolder hold(mutex);
    if (AllocatedBlockInfo* info = allocatedBlockInfos.Find(block)) oldSize = info->size;
  }
  if (oldSize < static_cast<int64_t>(newSize))
    CleanUpMemory(ts, static_cast<int64_t>(newSize) - oldSize, description, sourceFile,
                  sourceLine);
  // The old record goes first, so that its address is never recorded while the heap
  // may hand it to another thread. The heap is asked outside the mutex (a refusal
  // raises, and raising may need other locks); a refusal leaves the old block in place,
  // and its record is put back.
  AllocatedBlockInfo old{0, nullptr};
  bool hadRecord = false;
  if (block != nullptr) {
    MutexLockHolder hold(mutex);
    if (AllocatedBlockInfo* info = allocatedBlockInfos.Find(block)) {
      old = *info;
      hadRecord = true;
      currentMemoryUsage -= old.size;
      allocatedBlockInfos.Erase(block);
    }
  }
  void* p;
  try {
    p = srealloc(ts, block, newSize, description);
  } catch (...) {
    if (hadRecord) {
      MutexLockHolder hold(mutex);
      allocatedBlockInfos.Set(block, old);
      currentMemoryUsage += old.size;
    }
    throw;
  }
  if (p == nullptr) return nullptr;  // size 0: the block was released
  MutexLockHolder hold(mutex);
  currentMemoryUsage += static_cast<int64_t>(newSize);
  allocatedBlockInfos.Set(p, AllocatedBlockInfo{static_cast<int64_t>(newSize), description});
  return p;
}

void MemoryManager::Free(void* block, const char* sourceFile, int64_t sourceLine) {
  (void)sourceFile;
  (void)sourceLine;
  if (block == nullptr) return;
  MutexLockHolder hold(mutex);
  ForgetBlock(block);
  free(block);
}

void* MemoryManager::AllocateFixed(size_t size) {
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  fixedMemoryUsage += static_cast<int64_t>(size);
  return p;
}

void MemoryManager::FreeFixed(void* block) { free(block); }

int64_t MemoryManager::GetAvailableMemory() { return maximumMemoryUsage - currentMemoryUsage; }

int64_t MemoryManager::GetCurrentMemoryUsage() { return currentMemoryUsage; }

int64_t MemoryManager::GetMaximumMemoryUsage() { return maximumMemoryUsage; }

int64_t MemoryManager::GetFixedMemoryUsage() { return fixedMemoryUsage; }

sstring MemoryManager::GetMemoryUsageText() { return format_byte_count(currentMemoryUsage); }

sstring MemoryManager::GetMaximumMemoryUsageText() {
  return format_byte_count(maximumMemoryUsage);
}

int64_t MemoryManager::GetNumOpenFiles(ThreadStruct* ts) {
  return static_cast<int64_t>(ts->OpenFileNames.size());
}

bool MemoryManager::CloseOneCachedFile(ThreadStruct* ts) {
  bool closed = false;
  for (MemoryManagedLists* lists : Snapshot(mutex, integerLists)) {
    CleanupLockHolder busy(mutex, integerLists, lists);
    if (!busy.Held() || !lists->IsCachedFileOpen()) continue;
    lists->CloseCachedFile(ts);
    closed = true;
    break;
  }
  for (MemoryManagedBuffer* buffer : Snapshot(mutex, pagingCachingBuffers)) {
    CleanupLockHolder busy(mutex, pagingCachingBuffers, buffer);
    if (!busy.Held() || !buffer->IsFileOpen()) continue;
    buffer->CloseFile(ts);
    closed = true;
    break;
  }
  return closed;
}

void MemoryManager::RegisterPagingCachingBuffer(ThreadStruct*, MemoryManagedBuffer* buffer) {
  MutexLockHolder hold(mutex);
  pagingCachingBuffers.push_back(buffer);
}

void MemoryManager::DeregisterPagingCachingBuffer(ThreadStruct* ts, MemoryManagedBuffer* buffer) {
  Deregister(ts, mutex, pagingCachingBuffers, buffer, "PagingCachingBuffer");
}

void MemoryManager::RegisterIntegerLists(ThreadStruct*, MemoryManagedLists* lists) {
  MutexLockHolder hold(mutex);
  integerLists.push_back(lists);
}

void MemoryManager::DeregisterIntegerLists(ThreadStruct* ts, MemoryManagedLists* lists) {
  Deregister(ts, mutex, integerLists, lists, "IntegerLists");
}

void MemoryManager::SetMaximumMemoryUsageBytes(int64_t bytes) { maximumMemoryUsage = bytes; }

void MemoryManager::SetMaximumMemoryUsage(ThreadStruct* ts) {
  const int64_t physical = platform::TotalPhysicalMemory();
  sstring type;
  if (!ReadServerPreference(ts, "maximum_memory_usage_type", type)) type = "auto_shared";
  int64_t raw;
  if (type == "auto_shared") {
    raw = physical > kMebi512 ? (physical - kMebi512) / 4 : kMebi256;
    raw = std::max(raw, kMebi256);
  } else if (type == "auto_dedicated") {
    raw = physical > kMebi768 ? physical - kMebi512 : kMebi256;
    raw = std::max(raw, kMebi256);
  } else if (type == "custom") {
    sstring size;
    ReadServerPreference(ts, "maximum_memory_usage_size", size);
    raw = ParseByteSize(ts, size.text);
  } else {
    RAISE_MESSAGE(ts, (sstring("Unsupported value '") + EscapeForMessage(type) +
                       "' for preferences.server.maximum_memory_usage_type").text);
  }
  if (ts->subprocessNumber != 0 || ts->parsingServer != nullptr) {
    raw = static_cast<int64_t>(static_cast<uint64_t>(raw) /
                               static_cast<uint64_t>(platform::ProcessorCount()));
  }
  maximumMemoryUsage = static_cast<int64_t>(static_cast<double>(raw) * 0.95) - fixedMemoryUsage;
}

void MemoryManager::PauseMemoryCleanup() { cleanupPaused++; }

void MemoryManager::UnpauseMemoryCleanup(ThreadStruct* ts) {
  if (cleanupPaused > 0) cleanupPaused--;
  if (cleanupPaused == 0) CleanUpMemory(ts, 1, "unpausing memory cleanup", __FILE__, __LINE__);
}

void MemoryManager::CleanUpMemory(ThreadStruct* ts, int64_t size, const char* description,
                                  const char* sourceFile, int64_t sourceLine) {
  if (size + currentMemoryUsage < maximumMemoryUsage) return;
  // A thread without a context (container storage asked for on such a thread) cannot
  // flush: the objects need a context for their debug lines, file writes and errors. Its
  // request is served over the budget, which the next request of a thread with a context
  // brings back under.
  if (ts == nullptr) return;
  if (std::ostream* d = MemoryDebug(ts))
    *d << "Insufficient memory available for request of size=" << size
       << " for description=" << description << "\n";
  if (cleaningUpMemory) {
    if (std::ostream* d = MemoryDebug(ts))
      *d << "BUT, not cleaning up, because cleaningUpMemory=true\n";
    return;
  }
  if (cleanupPaused > 0) {
    if (std::ostream* d = MemoryDebug(ts))
      *d << "BUT, not cleaning up, because cleanupPaused=true\n";
    return;
  }
  // One run at a time in the process: a thread that finds a run under way is served
  // over the budget, as is an allocation made by the run itself.
  bool expected = false;
  if (!cleaningUpMemory.compare_exchange_strong(expected, true)) {
    if (std::ostream* d = MemoryDebug(ts))
      *d << "BUT, not cleaning up, because cleaningUpMemory=true\n";
    return;
  }
  bool outOfMemory = false;
  {
    FlagClearer clearFlag(cleaningUpMemory);
    if (MemoryCategoryOn(ts)) {
      *MemoryDebug(ts) << "Memory usage at start of memory freeing attempt:\n";
      PrintMemoryUsageStatistics(*ts->GetDebugStream(kMemoryCategory));
    }

    // The walk enters an object only through its own lock, taken without waiting while
    // the object is registered; an object its owner is working in is passed over, and
    // one being deregistered is either skipped or waited for by its owner. The
    // manager's mutex itself is not held while objects flush, so other threads'
    // allocations go on meanwhile.
    int64_t pagesBytes = 0;
    for (MemoryManagedBuffer* buffer : Snapshot(mutex, pagingCachingBuffers)) {
      CleanupLockHolder busy(mutex, pagingCachingBuffers, buffer);
      if (busy.Held()) pagesBytes += buffer->GetPagesArrayBytes();
    }
    if (std::ostream* d = MemoryDebug(ts)) {
      if (pagesBytes <= maximumMemoryUsage / 20)
        *d << "Memory used by 'pages' vectors (" << format_byte_count(pagesBytes)
           << ") is less than 1/20 of allowable memory; leaving it alone\n";
      else
        *d << "Memory used by 'pages' vectors (" << format_byte_count(pagesBytes)
           << ") exceeds 1/20 of allowable memory; expanding page sizes [BUT: page debugging "
              "disabled for now]\n";
    }

    for (MemoryManagedLists* lists : Snapshot(mutex, integerLists)) {
      CleanupLockHolder busy(mutex, integerLists, lists);
      if (!busy.Held()) continue;
      if (std::ostream* d = MemoryDebug(ts))
        *d << "Freeing memory by asking IntegerLists '" << lists->GetListsName()
           << "' to shrink its buffers\n";
      lists->ShrinkArrayCaches(ts, false);
    }

    int64_t age = pageUseClock.fetch_add(1);
    // Buffers advance the clock without a locked instruction, so a lost advance can leave
    // it behind the last boundary for a moment: then there is no age-based pass.
    int64_t sinceBoundary = age - lastFlushBoundary;
    uint64_t span = sinceBoundary > 0 ? static_cast<uint64_t>(sinceBoundary) / 2 : 0;
    while (size + currentMemoryUsage > maximumMemoryUsage && span > 1) {
      int64_t threshold = pageUseClock - static_cast<int64_t>(span);
      if (std::ostream* d = MemoryDebug(ts))
        *d << "Cleaning up memory usage (currentMemoryUsage=" << format_byte_count(currentMemoryUsage)
           << "); flushing buffers going back back " << span << " to " << threshold
           << "; trying to free enough memory to allocate " << format_byte_count(size) << "\n";
      for (MemoryManagedBuffer* buffer : Snapshot(mutex, pagingCachingBuffers)) {
        CleanupLockHolder busy(mutex, pagingCachingBuffers, buffer);
        if (busy.Held()) buffer->FlushPagesUsedBefore(ts, threshold);
      }
      lastFlushBoundary = threshold;
      if (std::ostream* d = MemoryDebug(ts))
        *d << "After flush, currentMemoryUsage=" << format_byte_count(currentMemoryUsage) << "\n";
      span /= 2;
    }

    if (size + currentMemoryUsage > maximumMemoryUsage) {
      if (std::ostream* d = MemoryDebug(ts)) *d << "Flushing all pages of all PagingCachingBuffer\n";
      for (MemoryManagedBuffer* buffer : Snapshot(mutex, pagingCachingBuffers)) {
        CleanupLockHolder busy(mutex, pagingCachingBuffers, buffer);
        if (!busy.Held()) continue;
        const void* address = buffer;
        if (std::ostream* d = MemoryDebug(ts))
          *d << "Flushing all pages from PagingCachingBuffer " << address << ", which has "
             << buffer->GetPagesInMemory() << " pages in memory\n";
        if (std::ostream* d = MemoryDebug(ts))
          *d << "Before flush, currentMemoryUsage=" << format_byte_count(currentMemoryUsage) << "\n";
        buffer->FlushOldestHalfPages(ts);
        if (std::ostream* d = MemoryDebug(ts))
          *d << "After flush, currentMemoryUsage=" << format_byte_count(currentMemoryUsage) << "\n";
        if (std::ostream* d = MemoryDebug(ts))
          *d << "After flush, " << address << ", has " << buffer->GetPagesInMemory()
             << " pages in memory\n";
      }
    }

    if (MemoryCategoryOn(ts)) {
      *MemoryDebug(ts) << "Memory usage at end of memory freeing attempt:\n";
      PrintMemoryUsageStatistics(*ts->GetDebugStream(kMemoryCategory));
    }

    if (size + currentMemoryUsage > maximumMemoryUsage) {
      outOfMemory = true;
      std::ostringstream report;
      report << "Out of memory; dumping current memory usage:\n";
      PrintMemoryUsageStatistics(report);
      WriteToStandardOutput(report.str());
    }
  }
  if (outOfMemory) {
    sstring message = sstring("Unable to allocate ") + std::to_string(size).c_str() +
                      " bytes of memory; maximum memory is " +
                      std::to_string(maximumMemoryUsage.load()).c_str() + ", but " +
                      std::to_string(currentMemoryUsage.load()).c_str() +
                      " is already used, and no further memory can be freed.  Allocation "
                      "attempted at " +
                      sourceFile + ":" + std::to_string(sourceLine).c_str() +
                      ", description: \"" + description + "\"";
    RaiseTextOrBadAlloc(ts, message, __FILE__, __LINE__);
  }
}

void MemoryManager::PrintMemoryUsageStatistics(std::ostream& out) {
  int64_t start = platform::MonotonicMicroseconds();
  struct Group {
    int64_t blocks = 0;
    int64_t total = 0;
  };
  std::vector<std::pair<const char*, Group>> ordered;
  int64_t pagingCachingBufferBlocks = 0;
  std::vector<std::string> bufferLines;
  int64_t totalPagesInMemory = 0;
  bool anyBufferBusy = false;
  {
    MutexLockHolder hold(mutex);
    // Descriptions are literals, but the same text may sit at several addresses, so
    // they are grouped by their text.
    std::unordered_map<std::string, size_t> index;
    allocatedBlockInfos.ForEach([&](void*, const AllocatedBlockInfo& info) {
      std::string key(info.description != nullptr ? info.description : "");
      auto [it, added] = index.try_emplace(key, ordered.size());
      if (added) ordered.push_back({info.description, Group()});
      Group& g = ordered[it->second].second;
      g.blocks++;
      g.total += info.size;
    });
    auto found = index.find("paging caching buffer");
    if (found != index.end()) pagingCachingBufferBlocks = ordered[found->second].second.blocks;
    for (MemoryManagedBuffer* buffer : pagingCachingBuffers) {
      // The registry is held here, so the buffer is registered and alive.
      bool held = buffer->TryLockForMemoryCleanup();
      if (!held) {
        // Its owner is inside it: its counts cannot be read safely now.
        anyBufferBusy = true;
        bufferLines.push_back(std::string("  PCB ") + "(busy)");
        continue;
      }
      int64_t pages = buffer->GetPagesInMemory();
      totalPagesInMemory += pages;
      bufferLines.push_back(std::string("  PCB ") + buffer->GetPathname().text + " has " +
                            std::to_string(pages) + " pages in memory " +
                            std::to_string(pages * buffer->GetPageSize()) +
                            " bytes (optimizeForRandomAccess=" +
                            (buffer->IsOptimizedForRandomAccess() ? "1" : "0") + ")");
      buffer->UnlockAfterMemoryCleanup();
    }
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
  out << "Memory Usage Statistics:\n";
  int64_t remainder = 0;
  for (size_t i = 0; i < ordered.size(); i++) {
    if (i < 10)
      out << "Memory used by '" << (ordered[i].first ? ordered[i].first : "") << "': "
          << format_byte_count(ordered[i].second.total) << " in " << ordered[i].second.blocks
          << " blocks\n";
    else
      remainder += ordered[i].second.total;
  }
  out << "Memory used by remainder: " << format_byte_count(remainder) << "\n";
  out << "Time to generate memory usage information: " << (platform::MonotonicMicroseconds() - start)
      << "us\n";
  out << "PagingCachingBuffer memory usage: \n";
  for (const std::string& line : bufferLines) out << line << "\n";
  out << "==== PCB: totalPagesInMemory=" << totalPagesInMemory << "\n";
  if (!anyBufferBusy && totalPagesInMemory != pagingCachingBufferBlocks) {
    WriteToStandardOutput("Internal: totalPagesInMemory=" + std::to_string(totalPagesInMemory) +
                          " for paging caching buffers, but pagingCachingBufferBlocks=" +
                          std::to_string(pagingCachingBufferBlocks) + "\n");
  }
}
