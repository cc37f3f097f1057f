/*
 * Remembers host names under integer forms of IPv4 addresses, in one table and one name pool
 * shared by the whole process. Text becomes a key, the key's walk through the table ends at its
 * slot or at an empty one, and the slot's offset leads to the name in the pool. The first use
 * creates the cache, under a mutex of its own; walks and changes then run under the cache's lock.
 * Additions alone make the table or the pool grow, apart from a direct call to expand the table.
 */
#include "net/ip_number_cache.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>

#include "core/memory_manager.h"
#include "core/mutex.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"

namespace {

// The name is held as an offset, not a pointer, so slots stay right when the pool moves to a
// larger block.
struct IPCacheSlot {
  uint64_t key;
  uint64_t offset;
};

// The cache of the process.
struct IPNumberCache {
  IPCacheSlot* slots = nullptr;
  uint64_t slotCount = 0;
  // Counts distinct keys; storing a new name for a known key leaves it alone.
  uint64_t keyCount = 0;
  char* pool = nullptr;
  int64_t poolSize = 0;
  // The next free byte of the pool. It only grows while the cache exists, because a replaced
  // name's bytes are not reused.
  int64_t poolUsed = 0;
  // Must allow its holder to take it again: AddHostnameToIPCache calls ExpandIPCacheHashTable with
  // the lock held.
  Mutex lock;
  bool initialised = false;
};

IPNumberCache cache;
// Guards creation and freeing, and is separate from the lock inside the cache.
std::mutex creationMutex;

constexpr uint64_t kInitialSlots = 1000;
constexpr int64_t kInitialPool = 10000;

// The table grows before an addition would take it past this share of its slots
// (numerator / denominator), so a probe walk stays a few slots long.
constexpr uint64_t kLoadNumerator = 3;
constexpr uint64_t kLoadDenominator = 5;

uint64_t HomeSlot(uint64_t key, uint64_t slotCount) {
  const uint64_t doubled = 2 * key;
  return (key + doubled * doubled) % slotCount;
}

// The decimal value at p as atoi reads it (blanks and a sign first), wrapping as the
// key arithmetic does instead of overflowing.
uint64_t ReadPart(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') p++;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    p++;
  }
  uint64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    p++;
  }
  // A negative part wraps modulo 2^64, and the sum wraps back: "0.0.1.-1" gives 256 - 1 = 255.
  return negative ? 0 - value : value;
}

std::ostream* CacheDebug(ThreadStruct* ts) {
  static const int category = DebugCategoryOfLetter('N');
  return ts != nullptr ? ts->DebugLine(category) : nullptr;
}

// The slot of the key or the first empty one from its home slot; the table is never
// full (it grows at the load bound), so the walk ends.
uint64_t WalkToSlot(uint64_t key) {
  // The caller holds the lock and has made sure that the cache exists.
  uint64_t slot = HomeSlot(key, cache.slotCount);
  while (cache.slots[slot].key != 0 && cache.slots[slot].key != key) {
    // Past the last slot the walk goes on at slot 0.
    slot = slot + 1 == cache.slotCount ? 0 : slot + 1;
  }
  return slot;
}

void EnsureCache(ThreadStruct* ts) {
  if (!cache.initialised) InitializeIPNumberCache(ts);
}

}  // namespace

int64_t IPNumberToInteger(ThreadStruct*, const char* text) {
  if (text == nullptr) return 0;
  uint64_t result = ReadPart(text) << 24;
  const uint64_t shifts[3] = {16, 8, 0};
  const char* dot = text;
  for (uint64_t shift : shifts) {
    // Each search starts just after the previous dot, so an empty part counts 0: "1..3" gives 2^24
    // + 3 * 256 = 16777984. Text after a fourth dot is ignored.
    dot = strchr(dot, '.');
    if (dot == nullptr) break;
    dot++;
    result += ReadPart(dot) << shift;
  }
  return static_cast<int64_t>(result);
}

void InitializeIPNumberCache(ThreadStruct* ts) {
  std::lock_guard<std::mutex> guard(creationMutex);
  // Tested under the mutex, so a thread that waited while another created the cache does not
  // create a second one.
  if (cache.initialised) return;
  cache.poolSize = kInitialPool;
  cache.poolUsed = 0;
  cache.pool = static_cast<char*>(MM_ALLOCATE(ts, cache.poolSize, "initializing IP cache hostnames pool"));
  cache.slotCount = kInitialSlots;
  cache.keyCount = 0;
  cache.slots = static_cast<IPCacheSlot*>(
      MM_ALLOCATE(ts, static_cast<int64_t>(cache.slotCount * sizeof(IPCacheSlot)), "initializing IP cache hash table"));
  // Zeroed memory makes every slot empty, since key 0 means empty.
  memset(cache.slots, 0, cache.slotCount * sizeof(IPCacheSlot));
  cache.initialised = true;
}

void ResetIPNumberCacheState(ThreadStruct* ts) { EnsureCache(ts); }

const char* LookUpIPNumberInCache(ThreadStruct* ts, const char* text) {
  EnsureCache(ts);
  const uint64_t key = static_cast<uint64_t>(IPNumberToInteger(ts, text));
  // Key 0 would match the first empty slot of its walk and return whatever name lies at offset 0.
  if (key == 0) return nullptr;
  MutexLockHolder hold(cache.lock);
  const uint64_t slot = WalkToSlot(key);
  if (cache.slots[slot].key != key) return nullptr;
  return cache.pool + cache.slots[slot].offset;
}

// The lock is released on return, so the slot number holds only until the table next grows or the
// slot is filled.
uint64_t FindIPCacheSlot(ThreadStruct* ts, int64_t key) {
  EnsureCache(ts);
  MutexLockHolder hold(cache.lock);
  return WalkToSlot(static_cast<uint64_t>(key));
}

void ExpandIPCacheHashTable(ThreadStruct* ts) {
  EnsureCache(ts);
  MutexLockHolder hold(cache.lock);
  IPCacheSlot* old = cache.slots;
  const uint64_t oldCount = cache.slotCount;
  // The new size and table must be in place before the loop, because WalkToSlot works on the
  // cache's current ones.
  cache.slotCount = oldCount * 2;
  cache.slots = static_cast<IPCacheSlot*>(
      MM_ALLOCATE(ts, static_cast<int64_t>(cache.slotCount * sizeof(IPCacheSlot)), "expanding IP cache hash table"));
  memset(cache.slots, 0, cache.slotCount * sizeof(IPCacheSlot));
  for (uint64_t i = 0; i < oldCount; i++) {
    if (old[i].key == 0) continue;
    // Offsets are copied as they are, since the pool does not change. Keys are distinct, so each
    // walk ends at an empty slot.
    cache.slots[WalkToSlot(old[i].key)] = old[i];
  }
  MM_FREE(old);
}

void AddHostnameToIPCache(ThreadStruct* ts, int64_t signedKey, const char* hostname) {
  const uint64_t key = static_cast<uint64_t>(signedKey);
  if (key == 0 || hostname == nullptr) return;  // 0 marks an empty slot
  EnsureCache(ts);
  MutexLockHolder hold(cache.lock);
  if (std::ostream* out = CacheDebug(ts)) *out << "Looking up cache slot for ip " << signedKey << "\n";
  uint64_t slot = WalkToSlot(key);
  if (cache.slots[slot].key != key) {
    // With 1000 slots the 600th key still fits (600 * 5 = 3000 is not above 1000 * 3); the 601st
    // doubles the table first. A known key never causes growth.
    if ((cache.keyCount + 1) * kLoadDenominator > cache.slotCount * kLoadNumerator) {
      ExpandIPCacheHashTable(ts);
      // The slot found before belongs to the old table, so the key is walked again.
      slot = WalkToSlot(key);
    }
    cache.keyCount++;
  }
  const int64_t length = static_cast<int64_t>(strlen(hostname));
  if (std::ostream* out = CacheDebug(ts)) *out << "Adding hostname of length " << length << " to pool\n";
  // The + 1 is for the terminator. With 9990 of 10000 bytes used, a 9-character name needs 10,
  // reaches the bound and grows the pool to 20001; the loop repeats for longer names.
  while (cache.poolUsed + length + 1 >= cache.poolSize) {
    if (std::ostream* out = CacheDebug(ts)) *out << "Expanding cache pool (size=" << cache.poolSize << ")\n";
    const int64_t newSize = 2 * cache.poolSize + 1;
    char* pool = static_cast<char*>(MM_ALLOCATE(ts, newSize, "expanding IP cache hostnames pool"));
    memcpy(pool, cache.pool, static_cast<size_t>(cache.poolUsed));
    // The old block goes before the name is copied, so hostname must not point into the pool.
    MM_FREE(cache.pool);
    cache.pool = pool;
    cache.poolSize = newSize;
  }
  if (std::ostream* out = CacheDebug(ts)) *out << "Setting cache slot for ip " << signedKey << "\n";
  cache.slots[slot].key = key;
  // For a known key this drops the earlier name, whose bytes stay in the pool unused.
  cache.slots[slot].offset = static_cast<uint64_t>(cache.poolUsed);
  if (std::ostream* out = CacheDebug(ts)) *out << "Adding hostname to cache pool " << hostname << "\n";
  memcpy(cache.pool + cache.poolUsed, hostname, static_cast<size_t>(length) + 1);
  const char* stored = cache.pool + cache.poolUsed;
  cache.poolUsed += length + 1;
  if (std::ostream* out = CacheDebug(ts)) *out << "Added hostname to cache pool " << stored << "\n";
}

void AddHostnameToIPCacheByText(ThreadStruct* ts, const char* text, const char* hostname) {
  AddHostnameToIPCache(ts, IPNumberToInteger(ts, text), hostname);
}

// Names returned earlier die with the pool, and no other thread may be using the cache, since its
// lock is not taken here.
void FreeIPNumberCache() {
  std::lock_guard<std::mutex> guard(creationMutex);
  if (!cache.initialised) return;
  MM_FREE(cache.pool);
  MM_FREE(cache.slots);
  cache.pool = nullptr;
  cache.slots = nullptr;
  cache.slotCount = 0;
  cache.keyCount = 0;
  cache.poolSize = 0;
  cache.poolUsed = 0;
  cache.initialised = false;
}

// Does not create the cache: before first use and after freeing, the counts are 0. poolUsed
// includes the bytes of replaced names.
IPNumberCacheStatistics GetIPNumberCacheStatistics() {
  IPNumberCacheStatistics s;
  s.slotCount = cache.slotCount;
  s.keyCount = cache.keyCount;
  s.poolSize = cache.poolSize;
  s.poolUsed = cache.poolUsed;
  return s;
}
