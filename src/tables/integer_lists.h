// IntegerLists: a store of numbered lists of non-negative 64-bit integers, kept in one
// folder as two files (set columns keep one store per column, non-unique indexes one
// per index):
//
//   header.dat   an 80-byte header, then one 64-byte ListInfo record per list at
//                80 + 64 x n: entries in use, byte offset of entry 0 in lists.dat (-1
//                while the list has no space), capacity in entries
//   lists.dat    the pool of 8-byte entries, handed out upwards from poolPos and never
//                reused: a list that outgrows its space moves to the end of the pool
//
// All numbers are little-endian. A list's entries are ascending by absolute value; an
// entry v >= 0 is the value v, a negative entry -s followed by e is every value s..e.
// The header words: size (80; 72 for the older form, which is read and written back as
// it is), numLists at 24, poolPos at 56 (48), poolSize at 64 (56) and the next list
// number at 72 (64). The word at byte 8 is zero in a store that was closed; from a
// writer's first change until it closes the store it is 1 there, so that an opening
// after a crash knows the other words may be stale.
//
// Crash safety: the header reaches disk at close, the records and entries whenever
// their pages are flushed. An opening that finds the store was not closed takes the
// list count from the size of header.dat, the pool position from the end of lists.dat
// and of every list's space (whichever is largest), and the next list number from a
// reservation that GetNextListNum keeps on disk ahead of the numbers it hands out; so
// space that live lists use, and list numbers that cells hold, are never handed out
// twice. A clean close or Flush brings every pending value into lists.dat first.
//
// Per process, each list also has a 40-byte working record (LocalListInfo) in a paged
// file under TemporaryFiles (in memory for a read-only store of up to 26,214 lists,
// whose number of lists cannot grow): the stamp of its last access, the last value added to it
// directly, and its bitmap (array cache) when it has one. While a list has a bitmap,
// the bitmap holds its whole content; values added set bits in any order. Bitmaps are
// written back when the list is counted or written as text, when the store closes or
// flushes, and when the memory manager runs short (ShrinkArrayCaches, oldest first).
//
// A store with buffered insertions (set columns, memory-only stores) collects added
// values as (list, value) records and applies them in bulk: spilled to a local table
// `insertions` in the store's folder when the buffer fills, sorted, then appended list
// by list. Readers that iterate see buffered values only after IntegrateInsertions
// (IntegratePendingItems does everything a list needs before it is read).
//
// A store belongs to the thread that opened it. The memory manager may call
// ShrinkArrayCaches from that thread's allocations: between operations, or at the
// points inside an operation where a bitmap is allocated, and never from another
// thread; the list being worked on keeps its bitmap.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "core/memory_manager.h"
#include "core/paging_caching_buffer.h"
#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

// What list iteration returns after the last value (not INT64_MAX, which ends row
// iteration).
constexpr int64_t kListIterationEnd = std::numeric_limits<int64_t>::max() - 1;
// The largest value a list can hold: the end marker and INT64_MAX cannot be values.
constexpr int64_t kLargestListValue = kListIterationEnd - 1;

// The record of one list in header.dat.
struct ListInfo {
  int64_t length = 0;
  int64_t offset = -1;
  int64_t max = 0;
  char reserved[40] = {};
};
static_assert(sizeof(ListInfo) == 64, "ListInfo records are 64 bytes");

// The per-process working record of one list.
struct LocalListInfo {
  int64_t lastAccess = 0;
  // The last value added directly; INT64_MAX (or -1) when none.
  int64_t lastItemAdded = std::numeric_limits<int64_t>::max();
  int64_t spare = 0;
  // The bitmap's size in bits (0 without one) and its block.
  int64_t arrayCacheSize = 0;
  unsigned char* arrayCache = nullptr;
};
static_assert(sizeof(LocalListInfo) == 40, "LocalListInfo records are 40 bytes");

// The state of one iteration over a list. Callers only hand it to StartListIteration
// and GetNextListItem.
struct ListIterator {
  int64_t listNum = 0;
  int64_t position = 0;
  bool inRange = false;
  int64_t nextValue = 0;
  int64_t rangeEnd = 0;
  // Entries read ahead from lists.dat: cacheCount of them from entry cacheStart.
  int64_t cacheStart = 0;
  int64_t cacheCount = 0;
  int64_t cache[32];
};

// One buffered addition; also a row of the insertions table (two 8-byte int columns).
struct ListInsertionRecord {
  int64_t listNum;
  int64_t item;
};
static_assert(sizeof(ListInsertionRecord) == 16, "insertion records are 16 bytes");

class IntegerLists : public MemoryManagedLists {
 public:
  // Opens the store in directory, or creates it there; an empty or null directory makes
  // a store that lives in memory only. With bufferedInsertions added values go through
  // the insertion buffer. granularity: a value appended within granularity + 1 of a
  // list's last value fills the gap. An owner that no other process changes the files
  // under while it has them open (it holds the lock that keeps every other writer of the
  // store out, and closes the store before it lets go) passes loadOnFirstUse: header and
  // lists then load the pages it uses when it first uses them, not whole at the opening
  // (a writer that adds the entries of a few rows reads a few pages).
  IntegerLists(ThreadStruct* ts, const char* directory, bool readOnly, bool bufferedInsertions,
               int64_t granularity, bool loadOnFirstUse = false);
  // Closes the store (Close) when that was not done; failures are written to the output
  // stream.
  ~IntegerLists() override;
  IntegerLists(const IntegerLists&) = delete;
  IntegerLists& operator=(const IntegerLists&) = delete;

  // Brings every pending value into lists.dat, writes the header and flushes the files,
  // raising on failure; afterwards the object only frees memory.
  void Close(ThreadStruct* ts);
  // The same without closing: after it, a crash loses nothing added so far.
  void Flush(ThreadStruct* ts);
  // Ends a writer's part as Close does (everything written back, the header marked
  // closed) but keeps the object for reading: from then on it is read-only, as a store
  // opened read-only now would be, without reading its files again.
  void CloseForWriting(ThreadStruct* ts);
  // Forgets every change not yet written (the store's folder was deleted under it);
  // closing then writes nothing.
  void DiscardChanges(ThreadStruct* ts);

  // ---- Lists ----
  int64_t GetNextListNum(ThreadStruct* ts);
  int64_t GetNumLists() const { return numLists; }
  // The record of list n, held in the object until another list's record is asked for.
  // On a writable store lists up to n are created; on a read-only one n >= numLists
  // raises.
  ListInfo* GetListInfoInBufferForReading(ThreadStruct* ts, int64_t n);
  ListInfo* GetListInfoInBufferForWriting(ThreadStruct* ts, int64_t n);
  // Creates the empty lists numLists..n; returns numLists.
  int64_t EnsureListExists(ThreadStruct* ts, int64_t n);
  // Raw entry j of list n.
  int64_t GetListItem(ThreadStruct* ts, int64_t n, int64_t j);
  void SetListItem(ThreadStruct* ts, int64_t n, int64_t j, int64_t value);
  // Moves list n to new space of 2 x max + 10 entries at the end of the pool.
  void GrowList(ThreadStruct* ts, int64_t n);
  // Makes list n a copy of list m of source (space and entries).
  void CopyList(ThreadStruct* ts, int64_t n, IntegerLists* source, int64_t m);

  // ---- Reading ----
  // The first value of list n, or kListIterationEnd; then GetNextListItem.
  int64_t StartListIteration(ThreadStruct* ts, int64_t n, ListIterator* it);
  int64_t GetNextListItem(ThreadStruct* ts, ListIterator* it);
  // Integrates what list n has pending (insertions, its bitmap), so that iteration sees
  // all of it. Nothing on a read-only store.
  void IntegratePendingItems(ThreadStruct* ts, int64_t n);
  // The number of values of list n (0 for a list that does not exist).
  int64_t GetListItemCount(ThreadStruct* ts, int64_t n);
  // The largest value (the last entry's absolute value), 0 for an empty list.
  int64_t GetListMaxItem(ThreadStruct* ts, int64_t n);

  // ---- Text form: "{" entries separated by ";" "}" ----
  // Replaces the entries of list n by those of text, as written. With checkForm (text
  // from outside) the entries must also form a valid list: ascending by absolute value,
  // every range start followed by a larger end, no value above kLargestListValue.
  void ParseListText(ThreadStruct* ts, int64_t n, const char* text, bool checkForm = false);
  // Writes the raw entries of list n separated by ";" (without the braces).
  void WriteListAsText(ThreadStruct* ts, int64_t n, std::ostream& out);
  // A listing of every list, to out or to the thread's output stream.
  void Dump(ThreadStruct* ts, std::ostream* out);

  // ---- Header ----
  // The list count and the entries in use of list 0 as the header.dat of the store in
  // directory records them, read without opening the store (two small reads; the caller
  // holds what keeps writers out). False when there is no header or a writer left the
  // store open: its counts may be stale then.
  static bool ReadClosedStoreCounts(const sstring& directory, int64_t* lists, int64_t* firstListEntries);
  void ReadHeaderFromDisk(ThreadStruct* ts);
  void WriteHeaderFromDisk(ThreadStruct* ts);
  // Loads header.dat and lists.dat whole (index builds that fit in memory).
  void SetBuffersInMemory(ThreadStruct* ts, bool inMemory);
  // Has every page that header.dat and lists.dat load from now on looked at by check
  // (a reader whose files a writer may start changing after it opened them); the store
  // keeps it until it is deleted.
  void CheckPageLoads(std::unique_ptr<PageLoadCheck> check);

  // ---- Fields of a list's working record (lists up to n are created first) ----
  unsigned char* GetArrayCache(ThreadStruct* ts, int64_t n);
  int64_t GetArrayCacheSize(ThreadStruct* ts, int64_t n);
  void SetArrayCache(ThreadStruct* ts, int64_t n, unsigned char* cache);
  void SetArrayCacheSize(ThreadStruct* ts, int64_t n, int64_t size);
  void SetLastItemAdded(ThreadStruct* ts, int64_t n, int64_t item);
  int64_t GetLastItemAdded(ThreadStruct* ts, int64_t n);
  int64_t GetLastAccess(ThreadStruct* ts, int64_t n);
  void SetLastAccess(ThreadStruct* ts, int64_t n, int64_t stamp);

  // ---- Adding values ----
  // Adds v (0 <= v <= kLargestListValue) to list n.
  void AddItemToList(ThreadStruct* ts, int64_t n, int64_t v);
  // Adds values[0..count) to list n in that order: the same lists as AddItemToList for
  // each in turn, but a run that ascends past the list's end is placed with one look at
  // the list's records and one write of its new tail.
  // ascending: the caller knows the values ascend strictly, which lets long runs into a
  // range be taken a stretch at a time (the lists come out the same).
  void AddItemsToList(ThreadStruct* ts, int64_t n, const int64_t* values, int64_t count, bool ascending = false);
  // AddItemsToList for a list made by EnsureListExists and used by nothing since (its
  // record empty, no space, a blank working record, neither record held): the run is
  // decided in memory and the list's first space, its record and its working record are
  // each written once, as the bytes the usual path leaves. False, with nothing changed,
  // when the list would outgrow its first space, a value is out of bounds or out of
  // order, or the store buffers its insertions: the caller then calls AddItemsToList.
  bool AddItemsToNewList(ThreadStruct* ts, int64_t n, const int64_t* values, int64_t count, bool ascending = false);
  // A new list's first space, as AddItemsToNewList decides it in memory.
  struct NewList {
    static constexpr int64_t kFirstSpace = 10;
    int64_t entries[kFirstSpace] = {};
    int64_t length = 0;
    int64_t lastAdded = -1;
    int64_t stamps = 0;
  };
  // Decides list n's first space for values[0..count), false where AddItemsToNewList
  // would be: nothing is read or written.
  bool PlanNewList(int64_t n, const int64_t* values, int64_t count, NewList* list, bool ascending = false) const;
  // Writes lists first .. first + count - 1, each planned by PlanNewList, as count calls
  // of AddItemsToNewList in that order write them (the same bytes, the spaces taken from
  // the pool's end in the same order), each file in one write: the lists of a
  // bottom-level item table come one after another, a few values each.
  void WriteNewLists(ThreadStruct* ts, int64_t first, const NewList* lists, int64_t count);
  // Holds the store's files for a run of additions by its owner (several lists in a
  // row), so that their many small reads and writes take each buffer's lock once. The
  // memory manager passes held buffers over: a hold spans one batch of additions, not
  // other work.
  class BufferHold {
   public:
    explicit BufferHold(IntegerLists* store) {
      for (int i = 0; i < 3; i++) {
        PagingCachingBuffer* buffer =
            i == 0 ? store->headerBuffer : i == 1 ? store->listsBuffer : store->localListInfoBuffer;
        if (buffer != nullptr) holds[i].emplace(buffer);
      }
    }
    BufferHold(const BufferHold&) = delete;
    BufferHold& operator=(const BufferHold&) = delete;

   private:
    std::optional<PagingCachingBuffer::Hold> holds[3];
  };
  // Writes the buffered records to the insertions table.
  void FlushInsertionBuffer(ThreadStruct* ts);
  // Applies every pending record to the lists.
  void IntegrateInsertions(ThreadStruct* ts);

  // ---- Bitmaps and merging ----
  void CreateArrayCache(ThreadStruct* ts, int64_t n);
  void EnsureArrayCacheSize(ThreadStruct* ts, int64_t n, int64_t size);
  void IntegrateCache(ThreadStruct* ts, int64_t n);
  void FreeArrayCache(ThreadStruct* ts, int64_t n);
  // Releases bitmaps, oldest first, until a quarter of their usage is left.
  void ShrinkArrayCaches(ThreadStruct* ts);
  // Adds every value of list m of source to list n of this store.
  void MergeList(ThreadStruct* ts, int64_t n, IntegerLists* source, int64_t m);

  // ---- The memory manager's interface ----
  sstring GetListsName() override { return directory; }
  // The memory manager's hook: ShrinkArrayCaches, when that is safe here (on the
  // owning thread, between operations or where a bitmap is being allocated).
  void ShrinkArrayCaches(ThreadStruct* ts, bool flag) override;
  bool IsCachedFileOpen() override;
  void CloseCachedFile(ThreadStruct* ts) override;

  // ---- Members ----
  ThreadStruct* threadStruct;
  bool modified = false;
  PagingCachingBuffer* headerBuffer = nullptr;
  PagingCachingBuffer* listsBuffer = nullptr;
  PagingCachingBuffer* localListInfoBuffer = nullptr;
  char* copyBuffer = nullptr;
  int64_t copyBufferEntries = 16384;
  sstring localListInfoPath;
  bool directMode = false;
  sstring directory;
  sstring headerPath;
  sstring listsPath;
  bool memoryOnly;
  int64_t sumOfAllArrayCacheSizes = 0;
  int64_t numLists = 0;
  int64_t listInUse = -1;
  bool allArrayCachesLocked = false;
  // The insertions table and the insertion buffer.
  ConfigNode* insertionsHeader = nullptr;
  sstring insertionsTableName;
  sstring insertionsDirectory;
  sstring insertionsDataPath;
  bool insertionsSpilled = false;
  FILE* insertionsFile = nullptr;
  ListInsertionRecord* insertionBuffer = nullptr;
  int64_t insertionCount = 0;
  int64_t insertionCapacity = 0;
  ListInsertionRecord lastBuffered = {-1, std::numeric_limits<int64_t>::max()};
  int64_t accessCounter = 0;
  int64_t arrayCacheSwitchLength = 8192;
  bool olderHeaderForm = false;
  int64_t poolSize = 1000;
  int64_t poolPos = 0;
  int64_t nextListNum = 0;
  ListInfo heldListInfo;
  int64_t heldListInfoNum = -1;
  bool heldListInfoDirty = false;
  LocalListInfo heldLocalListInfo;
  int64_t heldLocalListInfoNum = -1;
  bool heldLocalListInfoDirty = false;
  int64_t granularity;
  bool readOnly;
  bool loadOnFirstUse;
  // Operations under way (nested ones count), and windows inside them where the memory
  // manager may shrink bitmaps.
  int64_t busyDepth = 0;
  int64_t shrinkWindows = 0;

 private:
  friend class StoreOperation;
  friend class ShrinkWindow;

  void Open(ThreadStruct* ts, const char* givenDirectory, bool bufferedInsertions);
  // Frees what the object holds; nothing is written.
  void ReleaseResources(ThreadStruct* ts);
  // Integrates bitmaps and insertions until nothing is pending (writable stores).
  void IntegrateEverything(ThreadStruct* ts);
  // Writes the held records back and the files' pages (and the header) to disk.
  void WriteBack(ThreadStruct* ts, bool closing);
  // The header bytes as this store writes them.
  void EncodeHeader(char* bytes, bool closing);
  // Marks the store as open for writing on disk, once, before its files first change.
  void MarkOpenForWriting(ThreadStruct* ts);
  // Writes the header to the buffer and straight to the file.
  void WriteHeaderThrough(ThreadStruct* ts, bool closing);
  // Recomputes the counters of a store that was not closed.
  void RecoverAfterCrash(ThreadStruct* ts);
  // A negative list number raises; the check is inline, the raise is not.
  void CheckListNumber(ThreadStruct* ts, int64_t n, const char* operation) {
    if (n < 0) [[unlikely]]
      RaiseBadListNumber(ts, n, operation);
  }
  [[noreturn]] void RaiseBadListNumber(ThreadStruct* ts, int64_t n, const char* operation);
  // Makes list n's record the held one (a write marks it to go back). Inline for the
  // record already held, which every list operation asks for again and again; another
  // record goes through SwitchHeldListInfo.
  void HoldListInfo(ThreadStruct* ts, int64_t n, bool forWriting) {
    // (No record held reads as -1, which a negative n must not match.)
    if (n == heldListInfoNum && n >= 0 && !(forWriting && readOnly)) {
      if (forWriting) heldListInfoDirty = true;
      return;
    }
    SwitchHeldListInfo(ts, n, forWriting);
  }
  void SwitchHeldListInfo(ThreadStruct* ts, int64_t n, bool forWriting);
  void WriteBackHeldListInfo(ThreadStruct* ts);
  // The working record of list n, held the same way.
  LocalListInfo* GetLocalListInfo(ThreadStruct* ts, int64_t n, bool forWriting) {
    if (n == heldLocalListInfoNum && n >= 0) {
      if (forWriting) heldLocalListInfoDirty = true;
      return &heldLocalListInfo;
    }
    return SwitchLocalListInfo(ts, n, forWriting);
  }
  LocalListInfo* SwitchLocalListInfo(ThreadStruct* ts, int64_t n, bool forWriting);
  void WriteBackHeldLocalListInfo(ThreadStruct* ts);
  void StampList(ThreadStruct* ts, int64_t n);
  // Writes to lists.dat and header.dat (after marking the store open for writing).
  void WriteEntries(ThreadStruct* ts, int64_t offset, const void* data, int64_t bytes);
  void ReadEntries(ThreadStruct* ts, int64_t offset, void* data, int64_t bytes);
  // Moves entries [from, length) of list n by delta places (+1 or -1).
  void ShiftEntries(ThreadStruct* ts, const ListInfo& info, int64_t from, int64_t count, int64_t delta);
  [[noreturn]] void RaiseStoreMessage(ThreadStruct* ts, const sstring& text, const char* file, int64_t line);

  // Placing values (AddItemToList, direct).
  void PlaceItem(ThreadStruct* ts, int64_t n, int64_t v);
  // false when the list had to switch to a bitmap first.
  bool PlaceAtEnd(ThreadStruct* ts, int64_t n, int64_t v);
  // AddItemsToList on a direct store: the values of the run it placed.
  int64_t PlaceRunAtEnd(ThreadStruct* ts, int64_t n, const int64_t* values, int64_t count, bool ascending);
  void PlaceInside(ThreadStruct* ts, int64_t n, int64_t v);
  void JoinPair(ThreadStruct* ts, int64_t n, int64_t a);
  void RemoveEntry(ThreadStruct* ts, int64_t n, int64_t a);
  void AddToArrayCache(ThreadStruct* ts, int64_t n, int64_t v);
  // Opens the insertions data file for appending (or truncating).
  void OpenInsertionsFile(ThreadStruct* ts, bool truncate);
  void ApplyInsertionRecords(ThreadStruct* ts, const ListInsertionRecord* records, int64_t count,
                             ListInsertionRecord* previous);
  // Allocates, reallocates a bitmap block; the memory manager may shrink other lists'
  // bitmaps meanwhile.
  unsigned char* AllocateArrayCache(ThreadStruct* ts, unsigned char* block, int64_t bytes);
  void ForgetArrayCache(ThreadStruct* ts, int64_t n, LocalListInfo* local);

  // Closes the insertions data file, reporting nothing.
  void RunQuietlyClose(ThreadStruct* ts);

  bool closed = false;
  bool discarded = false;
  // The header read had the open-for-writing mark: the last writer did not close.
  bool headerWasOpen = false;
  // The store changed its files since it was opened, and header.dat says so.
  bool openForWritingOnDisk = false;
  // The next list number as last recorded on disk (numbers below it may be in use).
  int64_t reservedNextListNum = 0;
  // Last-item values written in an earlier generation read as -1 (IntegrateInsertions
  // resets them all at once this way).
  int64_t lastItemGeneration = 0;
  // The lists that have bitmaps.
  std::set<int64_t> listsWithArrayCaches;
  // The look of CheckPageLoads (the buffers point at it).
  std::unique_ptr<PageLoadCheck> pageLoadCheck;
  std::thread::id ownerThread;
};
