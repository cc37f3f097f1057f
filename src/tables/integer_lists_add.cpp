// IntegerLists: adding values. A value is appended when it is above the list's last
// value (joined into a range when it follows it, or lies within the granularity), and
// placed by binary search otherwise; a list longer than arrayCacheSwitchLength entries
// that receives a value out of order switches to a bitmap. Stores with an insertion
// buffer collect (list, value) records first, spill them to the local table
// `insertions` when the buffer fills, and apply them sorted.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>

#include "config/config_node.h"
#include "config/database_paths.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/paging_caching_buffer.h"
#include "core/thread_struct.h"
#include "tables/integer_lists.h"
#include "tables/integer_lists_internal.h"
#include "tables/table_factory.h"
#include "tables/table_sort.h"
#include "tables/table_stand_ins.h"
#include "tables/table_support.h"

namespace {

// A list placed for the first time takes its room at the pool's end (an empty one has none).
void GiveListItsPoolSpace(ListInfo& li, int64_t& poolPos) {
  if (li.offset != -1) return;
  if (li.max == 0) {
    li.offset = 0;
  } else {
    li.offset = poolPos;
    poolPos += li.max * 8;
  }
}

}  // namespace

#define RAISE_STORE(ts, text) RaiseStoreMessage((ts), (text), __FILE__, __LINE__)

void IntegerLists::AddItemToList(ThreadStruct* ts, int64_t n, int64_t v) {
  StoreOperation op(this);
  listInUse = n;
  if (readOnly)
    RAISE_STORE(ts, sstring("Internal Error: Write attempted to read-only IntegerLists object (") + directory + ")");
  CheckListNumber(ts, n, "AddItemToList");
  // A negative value would read as the start of a range, and the two largest ones as
  // the end of an iteration.
  if (v < 0 || v > kLargestListValue)
    RAISE_STORE(ts, sstring("Internal: attempt to add ") + DecimalText(v) + " to list " + DecimalText(n) +
                        " of IntegerLists " + directory + "; list values lie between 0 and " +
                        DecimalText(kLargestListValue));
  modified = true;

  if (insertionBuffer != nullptr && !directMode) {
    if (lastBuffered.listNum == n && lastBuffered.item == v) return;
    insertionBuffer[insertionCount++] = ListInsertionRecord{n, v};
    lastBuffered = ListInsertionRecord{n, v};
    if (insertionCount >= insertionCapacity) FlushInsertionBuffer(ts);
    return;
  }

  // Direct. A list that switches to a bitmap takes the value there on the next round.
  for (;;) {
    listInUse = n;
    LocalListInfo* local = GetLocalListInfo(ts, n, true);
    local->lastAccess = accessCounter++;
    if (local->arrayCache != nullptr) {
      AddToArrayCache(ts, n, v);
      return;
    }
    if (v == local->lastItemAdded) return;
    local->lastItemAdded = v;
    HoldListInfo(ts, n, true);
    ListInfo& li = heldListInfo;
    GiveListItsPoolSpace(li, poolPos);
    // Two free entries before a value is placed: placing never needs to grow.
    while (li.length + 2 >= li.max) GrowList(ts, n);
    if (PlaceAtEnd(ts, n, v)) return;
  }
}

void IntegerLists::AddItemsToList(ThreadStruct* ts, int64_t n, const int64_t* values, int64_t count, bool ascending) {
  int64_t k = 0;
  while (k < count) {
    if (count - k >= 2 && !readOnly && n >= 0 && (insertionBuffer == nullptr || directMode)) {
      k += PlaceRunAtEnd(ts, n, values + k, count - k, ascending);
      if (k >= count) return;
    }
    // What the run could not place (a value inside the list, a list with a bitmap, a
    // value out of bounds) goes the single way, which also raises what is wrong.
    AddItemToList(ts, n, values[k++]);
  }
}

int64_t IntegerLists::PlaceRunAtEnd(ThreadStruct* ts, int64_t n, const int64_t* values, int64_t count,
                                    bool ascending) {
  StoreOperation op(this);
  listInUse = n;
  LocalListInfo* local = GetLocalListInfo(ts, n, true);
  if (local->arrayCache != nullptr) return 0;
  modified = true;
  HoldListInfo(ts, n, true);
  ListInfo& li = heldListInfo;

  // The list's last entries in memory: tail[j] is entry tailStart + j, for entries up to
  // length; those from dirtyFrom on are not in lists.dat yet. Each value is decided as
  // PlaceAtEnd decides it, and the space grows at the same points, so the list comes out
  // as adding the values one by one makes it.
  constexpr int64_t kTailEntries = 256;
  int64_t tail[kTailEntries + 2];
  int64_t length = li.length;
  int64_t tailStart = length >= 2 ? length - 2 : 0;
  if (length > 0) ReadEntries(ts, li.offset + 8 * tailStart, tail, 8 * (length - tailStart));
  int64_t dirtyFrom = length;
  auto writeTail = [&] {
    if (dirtyFrom < length)
      WriteEntries(ts, li.offset + 8 * dirtyFrom, tail + (dirtyFrom - tailStart), 8 * (length - dirtyFrom));
    dirtyFrom = length;
    li.length = length;
  };

  int64_t k = 0;
  for (; k < count; k++) {
    int64_t v = values[k];
    if (v < 0 || v > kLargestListValue) break;
    if (v == local->lastItemAdded) {
      local->lastAccess = accessCounter++;
      continue;
    }
    enum { kFirst, kNothing, kExtendRange, kMakeRange, kAppend } place = kFirst;
    int64_t last = 0;
    bool lastEndsRange = false;
    if (length > 0) {
      last = tail[length - 1 - tailStart];
      int64_t previous = length >= 2 ? tail[length - 2 - tailStart] : 0;
      lastEndsRange = length >= 2 && previous < 0;
      if (v == last || (lastEndsRange && v < last && v >= -previous))
        place = kNothing;
      else if (last < v && (granularity >= v || last >= v - granularity - 1))
        place = lastEndsRange ? kExtendRange : kMakeRange;
      else if (last < v)
        place = kAppend;
      else
        break;  // inside the list: placed the single way
    }
    local->lastAccess = accessCounter++;
    local->lastItemAdded = v;
    GiveListItsPoolSpace(li, poolPos);
    while (length + 2 >= li.max) {
      // The new space takes the entries from lists.dat: the tail goes there first.
      writeTail();
      GrowList(ts, n);
    }
    switch (place) {
      case kFirst:
        tail[0] = v;
        dirtyFrom = 0;
        length = 1;
        break;
      case kNothing:
        break;
      case kExtendRange:
        tail[length - 1 - tailStart] = v;
        dirtyFrom = std::min(dirtyFrom, length - 1);
        break;
      case kMakeRange:
        tail[length - 1 - tailStart] = -last;
        tail[length - tailStart] = v;
        dirtyFrom = std::min(dirtyFrom, length - 1);
        length++;
        break;
      case kAppend:
        tail[length - tailStart] = v;
        dirtyFrom = std::min(dirtyFrom, length);
        length++;
        break;
    }
    if (length >= 2 && tail[length - 2 - tailStart] < 0 && length + 2 < li.max) {
      // The list ends in a range, and needs no room to grow: the values that follow
      // within the granularity (or repeat the last) move only the range's end, so they
      // are taken here without the full decision above.
      // The end and the granularity are held in locals for the scan: through a reference
      // into the tail and the member, each step stored the end and read the granularity.
      int64_t end = tail[length - 1 - tailStart];
      const int64_t reach = granularity;
      const int64_t first = k;
      if (reach >= 0 && reach < kLargestListValue) {
        // The next value is not checked yet: the scan stops at a value it may not take.
        k = (ascending ? TakeAscendingIntoRange(values, k + 1, count, static_cast<uint64_t>(reach) + 1, end)
                       : TakeIntoRange(values, k + 1, count, static_cast<uint64_t>(reach) + 1, end)) -
            1;
      } else {
        while (k + 1 < count) {
          int64_t w = values[k + 1];
          if (w != end) {
            if (w < end || w > kLargestListValue || !(reach >= w || end >= w - reach - 1)) break;
            end = w;
          }
          k++;
        }
      }
      const int64_t taken = k - first;
      if (taken > 0) {
        tail[length - 1 - tailStart] = end;
        accessCounter += taken;
        local->lastAccess = accessCounter - 1;
        local->lastItemAdded = end;
        dirtyFrom = std::min(dirtyFrom, length - 1);
      }
    }
    if (length - tailStart >= kTailEntries) {
      writeTail();
      memmove(tail, tail + (length - 2 - tailStart), 16);
      tailStart = length - 2;
    }
  }
  writeTail();
  return k;
}

bool IntegerLists::PlaceAtEnd(ThreadStruct* ts, int64_t n, int64_t v) {
  ListInfo& li = heldListInfo;
  int64_t i = li.length;
  if (i == 0) {
    WriteEntries(ts, li.offset, &v, 8);
    li.length = 1;
    return true;
  }
  // The last two entries: P (when there are two) and L.
  int64_t lastTwo[2] = {0, 0};
  if (i >= 2)
    ReadEntries(ts, li.offset + 8 * (i - 2), lastTwo, 16);
  else
    ReadEntries(ts, li.offset, &lastTwo[1], 8);
  int64_t previous = lastTwo[0];
  int64_t last = lastTwo[1];
  bool lastEndsRange = i >= 2 && previous < 0;
  if (v == last) return true;
  if (lastEndsRange && v < last && v >= -previous) return true;  // inside the last range
  if (last < v && (granularity >= v || last >= v - granularity - 1)) {
    if (lastEndsRange) {
      WriteEntries(ts, li.offset + 8 * (i - 1), &v, 8);  // the range now ends at v
    } else {
      // last and v become a range (a last value of 0 stays a single value, as -0 is 0).
      int64_t pair[2] = {-last, v};
      WriteEntries(ts, li.offset + 8 * (i - 1), pair, 16);
      li.length = i + 1;
    }
    return true;
  }
  if (last < v) {
    WriteEntries(ts, li.offset + 8 * i, &v, 8);
    li.length = i + 1;
    return true;
  }
  if (li.length > arrayCacheSwitchLength) {
    if (std::ostream* d = ts->DebugLine(kIntegerListsTableCategory))
      *d << "Switching to array cache for list " << n << " of " << directory << "\n";
    CreateArrayCache(ts, n);
    return false;
  }
  PlaceInside(ts, n, v);
  return true;
}

void IntegerLists::PlaceInside(ThreadStruct* ts, int64_t n, int64_t v) {
  ListInfo& li = heldListInfo;
  int64_t i = li.length;
  auto entry = [&](int64_t k) {
    int64_t e;
    ReadEntries(ts, li.offset + 8 * k, &e, 8);
    return e;
  };
  auto absolute = [](int64_t e) { return e < 0 ? -e : e; };
  // Every entry before hi is at most v by absolute value; entry hi is above it.
  int64_t lo = -1;
  int64_t hi = i;
  while (lo + 1 < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (v >= absolute(entry(mid)))
      lo = mid;
    else
      hi = mid;
  }
  if (lo >= 0) {
    int64_t at = entry(lo);
    if (at == v) return;  // already there
    if (at < 0) return;   // inside the range that starts at lo
  }
  if (lo >= 1 && entry(lo - 1) < 0 && v == entry(lo) + 1) {
    // v extends the range that ends at lo.
    WriteEntries(ts, li.offset + 8 * lo, &v, 8);
    JoinPair(ts, n, lo);
    return;
  }
  ShiftEntries(ts, li, hi, i - hi, 1);
  WriteEntries(ts, li.offset + 8 * hi, &v, 8);
  li.length = i + 1;
  if (lo >= 0) JoinPair(ts, n, lo);
  if (hi + 1 < li.length) JoinPair(ts, n, lo + 1);
}

void IntegerLists::JoinPair(ThreadStruct* ts, int64_t n, int64_t a) {
  ListInfo& li = heldListInfo;
  if (a < 0 || a + 1 >= li.length) return;
  int64_t pair[2];
  ReadEntries(ts, li.offset + 8 * a, pair, 16);
  int64_t A = pair[0];
  int64_t B = pair[1];
  int64_t before = 0;
  if (a >= 1) ReadEntries(ts, li.offset + 8 * (a - 1), &before, 8);
  bool aEndsRange = a >= 1 && A >= 1 && before < 0;
  if (!aEndsRange) {
    // A single A right below the range that B starts: the range starts at A. Not for 0,
    // which cannot start a range (-0 is 0): the range would be lost.
    if (B < 0 && A > 0 && A + 1 == -B) {
      int64_t start = -A;
      WriteEntries(ts, li.offset + 8 * (a + 1), &start, 8);
      RemoveEntry(ts, n, a);
    } else if (A > 0 && B > 0 && A + 1 == B && (a == 0 || A >= 2)) {
      int64_t start = -A;
      WriteEntries(ts, li.offset + 8 * a, &start, 8);
    }
  } else if (B > 0 && A + 1 == B) {
    RemoveEntry(ts, n, a);  // the range now ends at B
  } else if (B < 0 && A + 1 == -B) {
    // The two ranges become one.
    ShiftEntries(ts, li, a + 2, li.length - a - 2, -2);
    li.length -= 2;
  }
}

void IntegerLists::RemoveEntry(ThreadStruct* ts, int64_t n, int64_t a) {
  ListInfo& li = heldListInfo;
  ShiftEntries(ts, li, a + 1, li.length - a - 1, -1);
  li.length -= 1;
}

// ---------------------------------------------------------------------------------------
// The insertion buffer

void IntegerLists::OpenInsertionsFile(ThreadStruct* ts, bool truncate) {
  insertionsFile = OpenFile(threadStruct, insertionsDataPath.text, truncate ? "wb" : "ab", true, false);
}

void IntegerLists::FlushInsertionBuffer(ThreadStruct* ts) {
  StoreOperation op(this);
  if (insertionBuffer == nullptr || insertionCount == 0) return;
  if (!insertionsSpilled) {
    if (insertionsHeader == nullptr) {
      insertionsHeader = new_ConfigNode_named(threadStruct, nullptr, "header");
      for (const char* column : {"listnum", "listitemnum"}) {
        ConfigNode* node = EnsureTableNode(threadStruct, insertionsHeader, column);
        SetTableTextNode(threadStruct, node, "field_name", column);
        SetTableTextNode(threadStruct, node, "table_field_type", "int");
      }
    }
    MakeParentDirectory(ts, insertionsDirectory, 0);
    LocalFileTable* table = NewLocalFileTableFromSstring(ts, insertionsHeader, insertionsTableName, false, false,
                                                         insertionsDirectory.text, false, 0);
    insertionsDataPath = table->dataPath;
    release_table(ts, table);
    OpenInsertionsFile(ts, true);
    insertionsSpilled = true;
  } else if (insertionsFile == nullptr) {
    OpenInsertionsFile(ts, false);
  }
  WriteBytes(ts, insertionsFile, insertionBuffer, insertionCount * static_cast<int64_t>(sizeof(ListInsertionRecord)));
  // Handed to the system at once: a spill is in the file even if the process ends.
  if (fflush(insertionsFile) != 0) {
    int err = errno;
    SetErrorParameter(ts, 1, insertionsDataPath);
    SetErrorParameter(ts, 2, DecimalText(insertionCount * static_cast<int64_t>(sizeof(ListInsertionRecord))));
    SetErrorParameter(ts, 3, strerror(err));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_SHORT");
  }
  insertionCount = 0;
}

void IntegerLists::ApplyInsertionRecords(ThreadStruct* ts, const ListInsertionRecord* records, int64_t count,
                                         ListInsertionRecord* previous) {
  for (int64_t k = 0; k < count; k++) {
    const ListInsertionRecord& r = records[k];
    if (previous != nullptr) {
      if (r.listNum == previous->listNum && r.item == previous->item) continue;
      *previous = r;
    }
    AddItemToList(ts, r.listNum, r.item);
  }
}

void IntegerLists::IntegrateInsertions(ThreadStruct* ts) {
  StoreOperation op(this);
  if (insertionBuffer == nullptr) return;
  if (insertionCount > 0) {
    if (insertionsSpilled) {
      FlushInsertionBuffer(ts);
    } else {
      ScopedValue<bool> direct(directMode, true);
      // Applied in place; a failure leaves them buffered, to be applied again (adding
      // a value twice changes nothing).
      ApplyInsertionRecords(ts, insertionBuffer, insertionCount, nullptr);
      insertionCount = 0;
    }
  }
  lastBuffered = ListInsertionRecord{-1, std::numeric_limits<int64_t>::max()};
  if (!insertionsSpilled) return;
  if (insertionsFile != nullptr) {
    FILE* f = insertionsFile;
    insertionsFile = nullptr;
    CloseFile(threadStruct, f);
  }

  // The index lists of the main table arrive in row order already.
  sstring mainTable = get_main_table_name(ts);
  if (!(directory.Contains(mainTable) && directory.Contains("indices"))) {
    LocalFileTable* table = NewLocalFileTableFromSstring(ts, nullptr, insertionsTableName, false, false,
                                                         insertionsDirectory.text, false, 0);
    try {
      SortColumn byList;
      byList.column = 0;
      byList.kind = SORT_COMPARISON_INTEGER;
      byList.databaseFieldNum = -1;
      byList.ascending = true;
      SortColumn byItem = byList;
      byItem.column = 1;
      table->Sort(ts, {byList, byItem});
    } catch (...) {
      RunQuietly(ts, [&] { release_table(ts, table); });
      throw;
    }
    release_table(ts, table);
  }

  if (FileExists(ts, insertionsDataPath)) {
    FILE* in = OpenFile(threadStruct, insertionsDataPath.text, "rb", true, false);
    try {
      int64_t records = FileSize(ts, insertionsDataPath) / static_cast<int64_t>(sizeof(ListInsertionRecord));
      // Every list's last value added reads -1 from now on.
      lastItemGeneration++;
      if (heldLocalListInfoNum >= 0) {
        heldLocalListInfo.lastItemAdded = -1;
        heldLocalListInfoDirty = true;
      }
      ScopedValue<bool> direct(directMode, true);
      ListInsertionRecord previous{-1, std::numeric_limits<int64_t>::max()};
      for (int64_t done = 0; done < records;) {
        int64_t k = std::min(insertionCapacity, records - done);
        ReadExactly(ts, in, insertionBuffer, k * static_cast<int64_t>(sizeof(ListInsertionRecord)));
        ApplyInsertionRecords(ts, insertionBuffer, k, &previous);
        done += k;
      }
    } catch (...) {
      RunQuietly(ts, [&] { CloseFile(threadStruct, in); });
      throw;
    }
    CloseFile(threadStruct, in);
    DeleteInBackground(ts, insertionsDirectory);
  }
  // Only now: a failure above leaves the records to be applied again.
  insertionsSpilled = false;
}

bool IntegerLists::IsCachedFileOpen() {
  // Only the owning thread, and only between operations: another thread's clean-up
  // must not close a file this one is writing.
  return std::this_thread::get_id() == ownerThread && busyDepth == 0 && insertionsFile != nullptr;
}

void IntegerLists::CloseCachedFile(ThreadStruct* ts) {
  if (std::this_thread::get_id() != ownerThread || busyDepth != 0 || insertionsFile == nullptr) return;
  FILE* f = insertionsFile;
  insertionsFile = nullptr;
  CloseFile(threadStruct, f);
}

// This source's own macros end here (a unity build compiles the next source after it).
#undef RAISE_STORE
