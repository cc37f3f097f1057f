// IntegerLists: bitmaps (array caches) and merging. Bit i of a list's bitmap (byte i / 8,
// mask 1 << (i % 8)) stands for the value i; while a list has one, it holds the list's
// whole content. Bitmaps come from the memory manager under "IntegerLists array cache".
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <ostream>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/format_value.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "tables/integer_lists.h"
#include "tables/integer_lists_internal.h"

// Turns a list into an in-memory bitmap, where values may arrive in any order, and back into
// stored entries when memory is wanted. CreateArrayCache builds the bitmap from the stored values,
// AddToArrayCache and EnsureArrayCacheSize enlarge it, and IntegrateCache replays its bits through
// AddItemToList. ShrinkArrayCaches writes back the bitmaps used longest ago, going by lastAccess,
// and MergeList unites two lists by copying, by combining bitmaps or by adding single values. The
// bitmap fields of LocalListInfo, sumOfAllArrayCacheSizes and listsWithArrayCaches describe the
// same state and must change together.
#define RAISE_STORE(ts, text) RaiseStoreMessage((ts), (text), __FILE__, __LINE__)

namespace {

const char* const kArrayCacheDescription = "IntegerLists array cache";

// No bounds check: the caller makes sure that i is not negative and lies below the bitmap's size.
// Value 20 sets mask 1 << 4 in byte 2.
inline void SetBit(unsigned char* bits, int64_t i) {
  bits[i / 8] = static_cast<unsigned char>(bits[i / 8] | (1u << (i % 8)));
}

}  // namespace

// Takes a new block when block is null and resizes the given one otherwise. The contents of added
// bytes are undefined, so each caller clears them. After a resize the old pointer must not be used
// again.
unsigned char* IntegerLists::AllocateArrayCache(ThreadStruct* ts, unsigned char* block, int64_t bytes) {
  if (bytes <= 0 || bytes > std::numeric_limits<int64_t>::max() / 2)
    RAISE_STORE(ts, sstring("Internal: array cache of ") + DecimalText(bytes) + " bytes requested for IntegerLists " +
                        directory);
  // The list being worked on is in use and its working record is the held one: a
  // clean-up inside the allocation keeps its bitmap.
  ShrinkWindow window(this, listInUse);
  if (block == nullptr)
    return static_cast<unsigned char*>(MM_ALLOCATE(ts, static_cast<size_t>(bytes), kArrayCacheDescription));
  return static_cast<unsigned char*>(MM_REALLOCATE(ts, block, static_cast<size_t>(bytes), kArrayCacheDescription));
}

// Detaches the bitmap without freeing it: the caller must have copied the block pointer before, to
// free it or to put it back. The sum is reduced first, because it is worked out from the size that
// is then set to 0.
void IntegerLists::ForgetArrayCache(ThreadStruct* ts, int64_t n, LocalListInfo* local) {
  sumOfAllArrayCacheSizes -= ArrayCacheBytes(local->arrayCacheSize);
  local->arrayCache = nullptr;
  local->arrayCacheSize = 0;
  listsWithArrayCaches.erase(n);
}

// For a list that already has a bitmap, since listsWithArrayCaches is not touched here. A value at
// or above the size enlarges the bitmap to about twice the value, so that rising values do not
// cause a reallocation each.
void IntegerLists::AddToArrayCache(ThreadStruct* ts, int64_t n, int64_t v) {
  LocalListInfo* local = GetLocalListInfo(ts, n, true);
  int64_t size = local->arrayCacheSize;
  if (v >= size) {
    // Keeps 2 * v + 1 from overflowing, and raises before anything has changed.
    if (v > (std::numeric_limits<int64_t>::max() - 1) / 2)
      RAISE_STORE(ts, sstring("Internal: value ") + DecimalText(v) + " is too large for the array cache of list " +
                          DecimalText(n) + " of IntegerLists " + directory);
    // With 50 bits and v = 100 the new size is 201 bits, for the values 0 to 200.
    int64_t newSize = 2 * v + 1;
    int64_t oldBytes = ArrayCacheBytes(size);
    int64_t newBytes = ArrayCacheBytes(newSize);
    unsigned char* block = AllocateArrayCache(ts, local->arrayCache, newBytes);
    // Fetched again because the allocation may run a clean-up that asks for the records of other
    // lists, after which the earlier pointer need not belong to list n.
    local = GetLocalListInfo(ts, n, true);
    memset(block + oldBytes, 0, static_cast<size_t>(newBytes - oldBytes));
    // Bits at the old size and above in its last byte carry nothing.
    block[size / 8] = static_cast<unsigned char>(block[size / 8] & ((1u << (size % 8)) - 1));
    local->arrayCache = block;
    local->arrayCacheSize = newSize;
    sumOfAllArrayCacheSizes += newBytes - oldBytes;
  }
  SetBit(local->arrayCache, v);
}

// Does nothing when the list already has a bitmap. The stored entries are left as they are; from
// the moment the bitmap is installed they no longer count, and IntegrateCache later replaces them.
void IntegerLists::CreateArrayCache(ThreadStruct* ts, int64_t n) {
  StoreOperation op(this);
  listInUse = n;
  if (GetLocalListInfo(ts, n, false)->arrayCache != nullptr) return;
  int64_t size = GetListMaxItem(ts, n);
  if (size >= std::numeric_limits<int64_t>::max() / 2)
    RAISE_STORE(ts, sstring("Internal: value ") + DecimalText(size) + " is too large for the array cache of list " +
                        DecimalText(n) + " of IntegerLists " + directory);
  // One bit more than the highest value, as bit 0 stands for value 0: a highest value of 20 needs
  // 21 bits.
  size += 1;
  int64_t bytes = ArrayCacheBytes(size);
  // The result is not needed: the call makes n the held record again after GetListMaxItem, which
  // is what keeps a clean-up during the allocation away from it.
  GetLocalListInfo(ts, n, false);
  unsigned char* block = AllocateArrayCache(ts, nullptr, bytes);
  // Filled before it is installed: a bitmap that failed half-way never stands for the
  // list.
  try {
    memset(block, 0, static_cast<size_t>(bytes));
    ListIterator it;
    for (int64_t v = StartListIteration(ts, n, &it); v != kListIterationEnd; v = GetNextListItem(ts, &it)) {
      // SetBit would write outside the block for such a value, so an entry that does not agree
      // with the highest value found above ends the build.
      if (v < 0 || v >= size)
        RAISE_STORE(ts, sstring("Internal: listitem=") + DecimalText(v) + " (" + directory +
                            "), which is larger than the array cache size (" + DecimalText(size) + ")");
      SetBit(block, v);
    }
  } catch (...) {
    MM_FREE(block);
    throw;
  }
  LocalListInfo* local = GetLocalListInfo(ts, n, true);
  local->arrayCache = block;
  local->arrayCacheSize = size;
  sumOfAllArrayCacheSizes += bytes;
  listsWithArrayCaches.insert(n);
}

// Gives the list a bitmap of at least size bits, creating it first if there is none. The added
// bits are cleared, so the list's values do not change; MergeList relies on this before it sets
// bits directly.
void IntegerLists::EnsureArrayCacheSize(ThreadStruct* ts, int64_t n, int64_t size) {
  StoreOperation op(this);
  listInUse = n;
  CreateArrayCache(ts, n);
  listInUse = n;
  LocalListInfo* local = GetLocalListInfo(ts, n, false);
  int64_t old = local->arrayCacheSize;
  if (old >= size) return;
  if (size > (std::numeric_limits<int64_t>::max() - 2) / 2)
    RAISE_STORE(ts, sstring("Internal: array cache of ") + DecimalText(size) + " bits requested for list " +
                        DecimalText(n) + " of IntegerLists " + directory);
  // Room beyond the request, so that a series of slightly larger requests does not reallocate each
  // time: 100 bits asked for give 202. The check above keeps this from overflowing.
  int64_t newSize = 2 * size + 2;
  int64_t oldBytes = ArrayCacheBytes(old);
  int64_t newBytes = ArrayCacheBytes(newSize);
  unsigned char* block = AllocateArrayCache(ts, local->arrayCache, newBytes);
  local = GetLocalListInfo(ts, n, true);
  memset(block + oldBytes, 0, static_cast<size_t>(newBytes - oldBytes));
  block[old / 8] = static_cast<unsigned char>(block[old / 8] & ((1u << (old % 8)) - 1));
  local->arrayCache = block;
  local->arrayCacheSize = newSize;
  sumOfAllArrayCacheSizes += newBytes - oldBytes;
}

// Writes the bitmap back as stored entries and frees it. A list without a bitmap is left alone,
// but a read-only store raises in either case.
void IntegerLists::IntegrateCache(ThreadStruct* ts, int64_t n) {
  StoreOperation op(this);
  listInUse = n;
  if (readOnly) RAISE_STORE(ts, "Internal: IntegerLists::IntegrateCache() called on a read-only IntegerLists");
  LocalListInfo* local = GetLocalListInfo(ts, n, true);
  if (local->arrayCache == nullptr) return;
  unsigned char* block = local->arrayCache;
  int64_t size = local->arrayCacheSize;
  // The list starts again empty (its old space is abandoned) and takes the bitmap's
  // values in ascending order, every one an append.
  HoldListInfo(ts, n, true);
  heldListInfo.length = 0;
  // With offset -1 the next placed value is given new space at the pool's end, as for a list that
  // was never stored.
  heldListInfo.offset = -1;
  heldListInfo.max = 0;
  local = GetLocalListInfo(ts, n, true);
  // No list value can equal this one. AddItemToList skips a value equal to lastItemAdded, so if 5
  // had been added last and is also in the bitmap, it would be lost here.
  local->lastItemAdded = std::numeric_limits<int64_t>::max();
  // Detached before the values are replayed: with the bitmap still attached, AddItemToList would
  // set the same bits again instead of storing entries.
  ForgetArrayCache(ts, n, local);
  try {
    int64_t words = size / 64;
    // Takes 64 values at a time and passes over empty words quickly. Bit 3 of word 1 is the value
    // 67. This numbering agrees with the byte-wise one of SetBit where the lowest byte of a word
    // comes first in memory.
    for (int64_t w = 0; w < words; w++) {
      uint64_t bits;
      memcpy(&bits, block + 8 * w, 8);
      while (bits != 0) {
        int b = std::countr_zero(bits);
        // Clears the lowest set bit, so the loop runs once per value and in ascending order.
        bits &= bits - 1;
        AddItemToList(ts, n, 64 * w + b);
      }
    }
    // The values past the last full word: with 130 bits the words cover 0 to 127 and this loop
    // takes 128 and 129.
    for (int64_t i = 64 * words; i < size; i++)
      if ((block[i / 8] >> (i % 8)) & 1) AddItemToList(ts, n, i);
  } catch (...) {
    // The bitmap still holds the whole content: it goes back to the list.
    local = GetLocalListInfo(ts, n, true);
    local->arrayCache = block;
    local->arrayCacheSize = size;
    sumOfAllArrayCacheSizes += ArrayCacheBytes(size);
    listsWithArrayCaches.insert(n);
    throw;
  }
  // Freed last, because until every value has been added the block is the one complete copy of the
  // list.
  MM_FREE(block);
}

void IntegerLists::FreeArrayCache(ThreadStruct* ts, int64_t n) {
  StoreOperation op(this);
  CheckListNumber(ts, n, "FreeArrayCache");
  if (n >= numLists) return;
  listInUse = n;
  LocalListInfo* local = GetLocalListInfo(ts, n, true);
  if (local->arrayCache == nullptr) return;
  if (!readOnly) {
    IntegrateCache(ts, n);
    return;
  }
  // A read-only store's bitmaps were built from its stored values only.
  unsigned char* block = local->arrayCache;
  ForgetArrayCache(ts, n, local);
  MM_FREE(block);
}

// Decides whether a clean-up may run now. A call from a thread other than the owner's, or on a
// closed store, returns without doing anything; the flag has no effect.
void IntegerLists::ShrinkArrayCaches(ThreadStruct* ts, bool flag) {
  (void)flag;
  if (std::this_thread::get_id() != ownerThread || closed) return;
  // In the middle of an operation only where a bitmap is being allocated: elsewhere the
  // operation's state is half-way and writing a bitmap back would disturb it.
  if (busyDepth > 0 && shrinkWindows == 0) {
    if (std::ostream* d = ts->DebugLine(kIntegerListsMemoryCategory))
      *d << "Not shrinking array cache memory usage for " << directory
         << " because an operation on it is under way; sumOfAllArrayCacheSizes=" << sumOfAllArrayCacheSizes << "\n";
    return;
  }
  ShrinkArrayCaches(ts);
}

// Aims at a quarter of the present bitmap memory, releasing the longest unused bitmaps first. It
// may stop above that, since the list in use and the held one keep theirs.
void IntegerLists::ShrinkArrayCaches(ThreadStruct* ts) {
  StoreOperation op(this);
  if (sumOfAllArrayCacheSizes == 0) {
    if (std::ostream* d = ts->DebugLine(kIntegerListsMemoryCategory))
      *d << "Not shrinking array cache memory usage for " << directory
         << " because it's not using any memory; sumOfAllArrayCacheSizes=" << sumOfAllArrayCacheSizes << "\n";
    return;
  }
  if (allArrayCachesLocked) {
    if (std::ostream* d = ts->DebugLine(kIntegerListsMemoryCategory))
      *d << "Not shrinking array cache memory usage for " << directory
         << " [sumOfAllArrayCacheSizes=" << sumOfAllArrayCacheSizes << "] because allArrayCachesLocked=true\n";
    return;
  }
  int64_t inUse = listInUse;
  // Noted before the loop, because the GetLocalListInfo calls below change which record is held,
  // while a caller may still be working with this one.
  int64_t held = heldLocalListInfoNum;
  int64_t target = sumOfAllArrayCacheSizes / 4;
  if (std::ostream* d = ts->DebugLine(kIntegerListsMemoryCategory))
    *d << "Shrinking array cache memory usage for " << directory << " from "
       << FormatByteSize(ts, sumOfAllArrayCacheSizes) << " to " << FormatByteSize(ts, target) << "\n";
  // Writing bitmaps back allocates: no clean-up may enter this store meanwhile.
  ScopedValue<bool> locked(allArrayCachesLocked, true);
  // FreeArrayCache sets listInUse to the list it frees, so the caller's value has to be kept.
  ScopedValue<int64_t> keepInUse(listInUse, inUse);
  std::vector<std::pair<int64_t, uint64_t>> stamps;
  while (sumOfAllArrayCacheSizes > target) {
    stamps.clear();
    // Copied first, because releasing a bitmap erases its list from listsWithArrayCaches, which
    // must not happen while that set is being walked.
    for (int64_t n : listsWithArrayCaches)
      stamps.emplace_back(n, static_cast<uint64_t>(GetLocalListInfo(ts, n, false)->lastAccess));
    if (stamps.empty()) break;
    uint64_t hi = 0;
    uint64_t lo = std::numeric_limits<uint64_t>::max();
    for (const auto& [n, stamp] : stamps) {
      hi = std::max(hi, stamp);
      lo = std::min(lo, stamp);
    }
    // The middle of the time span, not of the number of lists. Stamps 10, 20 and 100 give 55, so
    // the first two go and 100 stays for now. The result is never below lo, so each round has at
    // least one candidate.
    uint64_t threshold = hi - (hi - lo) / 2;
    bool released = false;
    for (const auto& [n, stamp] : stamps) {
      if (stamp > threshold) continue;
      if (n == inUse) {
        if (std::ostream* d = ts->DebugLine(kIntegerListsMemoryCategory))
          *d << "Not freeing array cache of list " << n << " of " << directory << " because it is locked (in use)\n";
      } else if (n == held) {
        if (std::ostream* d = ts->DebugLine(kIntegerListsMemoryCategory))
          *d << "Not freeing array cache of list " << n << " of " << directory
             << " because it is the current local ListInfo buffer list (presumed in use)\n";
      } else {
        FreeArrayCache(ts, n);
        released = true;
      }
    }
    if (std::ostream* d = ts->DebugLine(kIntegerListsMemoryCategory))
      *d << "After shrink iteration: sumOfAllArrayCacheSizes=" << FormatByteSize(ts, sumOfAllArrayCacheSizes) << "\n";
    // Nothing was released, so another round would find the same candidates and the loop would not
    // end.
    if (!released) break;
  }
  if (std::ostream* d = ts->DebugLine(kIntegerListsMemoryCategory))
    *d << "Done shrinking array caches; sumOfAllArrayCacheSizes=" << FormatByteSize(ts, sumOfAllArrayCacheSizes)
       << "\n";
}

// ---------------------------------------------------------------------------------------
// Merging

namespace {

// Clears the bitmap locks of the two stores and the target's list in use when the merge
// ends, also by an error.
class MergeLocks {
 public:
  // While the locks are set ShrinkArrayCaches returns at once, so the block pointers used in the
  // merge stay valid. The destructor sets false instead of restoring a former value, so two of
  // these must not overlap on one store.
  MergeLocks(IntegerLists* t, IntegerLists* s) : target(t), source(s) {
    target->allArrayCachesLocked = true;
    source->allArrayCachesLocked = true;
  }
  ~MergeLocks() {
    target->listInUse = -1;
    target->allArrayCachesLocked = false;
    source->allArrayCachesLocked = false;
  }
  MergeLocks(const MergeLocks&) = delete;
  MergeLocks& operator=(const MergeLocks&) = delete;

 private:
  IntegerLists* target;
  IntegerLists* source;
};

}  // namespace

// Adds the values of the source's list m to list n of this store. The source keeps its values, but
// a bitmap it has for m is given up at the end. Both may be the same store with different lists.
void IntegerLists::MergeList(ThreadStruct* ts, int64_t n, IntegerLists* source, int64_t m) {
  StoreOperation op(this);
  StoreOperation sourceOp(source);
  CheckListNumber(ts, n, "MergeList");
  source->CheckListNumber(ts, m, "MergeList");
  // The source's buffered values first: a list that only they hold does not exist yet.
  source->listInUse = m;
  source->IntegrateInsertions(ts);
  if (m >= source->numLists) return;
  // A list merged into itself stays as it is.
  if (source == this && n == m) return;

  // Both stores are reduced before MergeLocks is made, because from then on no clean-up can
  // release their bitmaps.
  int64_t budget = MemoryManager::Instance().GetMaximumMemoryUsage();
  if (sumOfAllArrayCacheSizes > budget / 4) {
    if (std::ostream* d = ts->DebugLine(kIntegerListsMemoryCategory))
      *d << "Shrinking array caches for target lists " << directory << " before merge, because usage ("
         << sumOfAllArrayCacheSizes << ") is more than 1/4 max (" << budget << ")\n";
    ShrinkArrayCaches(ts);
  }
  if (source->sumOfAllArrayCacheSizes > budget / 4) {
    if (std::ostream* d = ts->DebugLine(kIntegerListsMemoryCategory))
      *d << "Shrinking array caches for addend lists " << source->directory << " before merge, because usage ("
         << source->sumOfAllArrayCacheSizes << ") is more than 1/4 max (" << budget << ")\n";
    source->ShrinkArrayCaches(ts);
  }

  {
    MergeLocks locks(this, source);
    listInUse = n;
    source->listInUse = m;
    source->IntegrateInsertions(ts);
    source->listInUse = m;
    modified = true;

    // A list counts as empty only without a bitmap: a bitmap holds the whole content.
    bool sourceHasBitmap = source->GetLocalListInfo(ts, m, false)->arrayCache != nullptr;
    source->HoldListInfo(ts, m, false);
    bool sourceEmpty = source->heldListInfo.length == 0 && !sourceHasBitmap;
    if (!sourceEmpty) {
      bool targetEmpty = n >= numLists;
      if (!targetEmpty) {
        HoldListInfo(ts, n, false);
        targetEmpty = heldListInfo.length == 0 && GetLocalListInfo(ts, n, false)->arrayCache == nullptr;
      }
      // Copying the stored entries is right only without a source bitmap, as they may be out of
      // date beside one.
      if (targetEmpty && !sourceHasBitmap) {
        CopyList(ts, n, source, m);
      } else {
        int64_t threshold = ts->listMergeCacheThreshold;
        // max is the number of entries the list has room for, not its length. With a threshold of
        // 1000 a source with room for 1000 gets a bitmap here, while a target further down needs
        // more than 1000.
        if (!sourceHasBitmap && source->GetListInfoInBufferForReading(ts, m)->max >= threshold) {
          source->CreateArrayCache(ts, m);
          sourceHasBitmap = true;
        }
        if (sourceHasBitmap) {
          int64_t sourceBits = source->GetArrayCacheSize(ts, m);
          EnsureArrayCacheSize(ts, n, sourceBits);
          listInUse = n;
          // The block pointers are copied out instead of keeping the records: when both lists are
          // in one store, the second fetch may replace the first record.
          unsigned char* into = GetLocalListInfo(ts, n, true)->arrayCache;
          const unsigned char* from = source->GetLocalListInfo(ts, m, false)->arrayCache;
          int64_t bytes = ArrayCacheBytes(sourceBits);
          // Unites the lists eight values at a time. Bits past the source's size are kept at zero,
          // so its last byte brings in no values of its own.
          for (int64_t k = 0; k < bytes; k++) into[k] = static_cast<unsigned char>(into[k] | from[k]);
        } else {
          bool targetHasBitmap = GetLocalListInfo(ts, n, false)->arrayCache != nullptr;
          if (!targetHasBitmap && GetListInfoInBufferForReading(ts, n)->max > threshold) {
            CreateArrayCache(ts, n);
            targetHasBitmap = true;
          }
          listInUse = n;
          ListIterator it;
          if (targetHasBitmap) {
            EnsureArrayCacheSize(ts, n, source->GetListMaxItem(ts, m) + 1);
            listInUse = n;
            for (int64_t v = source->StartListIteration(ts, m, &it); v != kListIterationEnd;
                 v = source->GetNextListItem(ts, &it)) {
              // Fetched for every value, because reading the source or AddItemToList may change
              // the held record or move the block.
              LocalListInfo* local = GetLocalListInfo(ts, n, true);
              if (v >= 0 && v < local->arrayCacheSize)
                SetBit(local->arrayCache, v);
              else
                AddItemToList(ts, n, v);  // a list read from text may be out of order
            }
          } else {
            // Neither list has a bitmap here. A value out of order may still switch a long target
            // to one midway, which AddItemToList handles by itself.
            for (int64_t v = source->StartListIteration(ts, m, &it); v != kListIterationEnd;
                 v = source->GetNextListItem(ts, &it))
              AddItemToList(ts, n, v);
          }
        }
      }
      StampList(ts, n);
    }
  }
  source->listInUse = m;
  // Outside the block above, so the locks are already released. In a writable source this stores
  // the bitmap's values again; in a read-only one it just drops the bitmap.
  source->FreeArrayCache(ts, m);
}

// This source's own macros end here (a unity build compiles the next source after it).
#undef RAISE_STORE
