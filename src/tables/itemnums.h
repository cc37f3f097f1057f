// Itemnums: a persistent two-way dictionary between item texts and item numbers. Every
// normalized database field has one, so does every custom item-number column of a
// local table; rows store the numbers, reports turn them back into texts. Parsing
// servers keep theirs wholly in memory.
//
// Item numbers are handed out densely in order of first appearance, starting at 1, and
// are never taken back: number 1 is always the empty text (the root item). Text to
// number goes through an open-addressing hash table of item numbers (nums_by_item,
// probed linearly, grown when more than a third full: doubled, four times over from
// 16,000 slots to 4,000,000); number to text through an array of offsets
// (offsets_by_num) into a pool of NUL-terminated texts (pool). Every integer in the
// files is a little-endian int64:
//
//   header          24 bytes: the clean mark 24, numItems, occupiedSlots
//   pool            offset 0: the next append position; from 8 the texts, each + NUL
//   offsets_by_num  entry n (at 8n): pool offset of item n; 0 or all ones: no item
//   nums_by_item    one item number per hash slot, 0 for an empty slot
//
// Crash safety. Item numbers give rows their meaning, so a crash must never let a
// number name another text. The texts and their offsets reach the files as they are
// added (written through the paged buffers to the operating system), so any number a
// caller was given can be read back after the process dies; the hash table reaches
// the file lazily. During a database's main-table load (SetDeferredWrites) the texts
// and offsets stay in the paged buffers instead and are written out, the pool first,
// then the offsets, then the slots, at the end of the load, at Close, before another
// process may read the files (WriteOutAllDeferred), and whenever a megabyte is pending;
// the buffers are linked so that any other flush keeps the same order. A crash in the
// load loses the load's new items with its uncommitted rows, never the agreement of
// the files. The header is marked dirty before the first change of a session and
// clean only after the data files are synced at close. A dirty or missing header makes
// an open count the items from the offsets and the pool; a writable dictionary then
// rebuilds the counters, the pool position and any hash slot that did not reach the
// file before its first change, from the files read again at that moment. Until then
// nothing is written: a dirty header may also be another process's that is changing
// the files (a hierarchy builder holding the field's lock), and a copy read before
// that change ended must never be written back over it. Growing the hash table writes
// a new file and renames it over the old one.
//
// The host field keeps its texts in a compact form: a canonical dotted quad (four
// decimal parts 0-255 without leading zeros) as a flag byte (0x01, plus 0x10 << j for
// each octet j that is 0) and the four octets (0 written as '*'); anything else as the
// byte 0x02 and the text.
//
// A dictionary is used by one thread at a time and takes no lock; readers of files that
// a writer may change open them read-only.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sstring.h"

class ThreadStruct;
class PagingCachingBuffer;
class IntegerHashMap;
class ItemnumsDatabase;
class TableAccess;

// The length of a text once cut to maxLength bytes (0: no cut), never inside a UTF-8
// character: the text a dictionary, and a SQL server's item table after it, holds.
int64_t ItemTextCutLength(const char* text, int64_t maxLength);

class Itemnums {
 public:
  // With a database: the dictionary of the database field databaseFieldNum, in the
  // items directory + field name (directoryPath is not used), shaped by the field's
  // hash function, case sensitivity and host-field flag. Without one: the dictionary
  // in directoryPath (created at once; null or "" for a memory dictionary), case-sensitive,
  // with the hash function and host flag of the current profile's database field
  // databaseFieldNum when it is not -1. maxItemLength (bytes, 0 for none) cuts longer
  // texts. No data file is touched until the first use.
  Itemnums(ThreadStruct* ts, ItemnumsDatabase* database, int64_t databaseFieldNum,
           const char* directoryPath, int64_t maxItemLength, bool readOnly, bool inMemory);
  // Closes the dictionary (a writable one writes its header and pool position).
  ~Itemnums();
  Itemnums(const Itemnums&) = delete;
  Itemnums& operator=(const Itemnums&) = delete;

  // The number of the text (cut to maxItemLength). Absent: with add on a writable
  // dictionary the text becomes item numItems + 1; otherwise 0.
  int64_t GetNumFromItem(ThreadStruct* ts, const char* text, bool add);
  // The same for a caller that keeps its own answers per text (the main-table load):
  // the text is not copied aside as the last lookup, which such a caller never repeats.
  int64_t GetNumFromItemUncopied(ThreadStruct* ts, const char* text, bool add);
  // The number of the text, or -1 when the dictionary does not hold it. Never adds: for
  // reports and filters, which must not grow a dictionary.
  int64_t FindNumFromItem(ThreadStruct* ts, const char* text);
  bool ItemExists(ThreadStruct* ts, const char* text);
  // Stores a text that is not yet present under number n.
  void AddItemWithNum(ThreadStruct* ts, int64_t n, const char* text);
  // The text of number n (a temporary string of the thread), or null when n has none.
  const char* GetItemFromNum(ThreadStruct* ts, int64_t n);
  // The same text into text, without the thread's temporary copy; false (text left as
  // it was) when n has none.
  bool GetItemFromNum(ThreadStruct* ts, int64_t n, std::string& text);
  // The texts of items first .. first + count - 1 in number order, as GetItemFromNum
  // gives them, for a caller that reads many numbers in turn (a hierarchy scan): the
  // offsets are read a block at a time and the pool under one lock, without the
  // temporary copy of each read. texts gets each text and a NUL after it; spans[k] the
  // start and length in texts of item first + k, start -1 when that number has none.
  struct TextSpan {
    int64_t start;
    int64_t length;
  };
  void GetItemsFromNums(ThreadStruct* ts, int64_t first, int64_t count, std::string& texts,
                        std::vector<TextSpan>& spans);
  // The highest item number (the root item included).
  int64_t GetNumItems(ThreadStruct* ts);
  // The same number from the dictionary opened, for a caller about to use it whole: the
  // count from a clean header alone would read that header and the pool's position
  // once more just before the open reads them again.
  int64_t GetNumItemsOpened(ThreadStruct* ts);
  // Switching a disk dictionary between read-only and writable closes and reopens it.
  void SetReadOnly(ThreadStruct* ts, bool flag);

  // Deferred writes, for the length of a main-table load: on, new texts and offsets
  // wait in the paged buffers; off, whatever waits is written out and every later
  // addition goes straight through to the files again.
  void SetDeferredWrites(ThreadStruct* ts, bool on);
  bool DefersWrites() const { return deferWrites; }
  // Writes out what waits, in file order (pool, offsets, slots); nothing when nothing
  // waits.
  void WriteOutDeferred(ThreadStruct* ts);
  // The same for every dictionary of the thread that defers its writes: before another
  // process reads the files.
  static void WriteOutAllDeferred(ThreadStruct* ts);
  // Bytes of texts and offsets waiting to be written out.
  int64_t PendingBytes() const { return pendingBytes; }

  // The date/time bucket that EpochToDateTimeItemnum found last on this dictionary: the
  // moments strictly between its start and end belong to item bucketItemNum (none yet
  // while bucketItemNum is 0). It lives and dies with the dictionary, so a dictionary made
  // anew never answers from an old one's bucket.
  int64_t bucketStart = 0;
  int64_t bucketEnd = 0;
  int64_t bucketItemNum = 0;

  // ---- Maintenance ----
  // A listing of the dictionary for debugging (null: the thread's output stream).
  void Dump(ThreadStruct* ts, std::ostream* out);
  // Checks items 1..numItems; with volatile.repair true gives each damaged number the
  // text "item#<n>". Returns the number of damaged items; checked (when given) receives
  // the number of items looked at.
  int64_t Repair(ThreadStruct* ts, int64_t* checked = nullptr);
  // Writes the text form, "<n>=<text>" per line in number order, with "%", line feed and
  // carriage return written as %25, %0A and %0D. With a marking table only the numbers
  // n whose row n has 1 in column 0 are written.
  void Export(ThreadStruct* ts, int64_t databaseFieldNum, const char* path,
              TableAccess* markingTable);
  // Replaces the database's dictionary of the field with the content of a text-form
  // file. The new dictionary is built beside the old one and swapped in only when the
  // whole file was read; on any error the old dictionary stays as it was.
  static void Import(ThreadStruct* ts, ItemnumsDatabase* database, int64_t databaseFieldNum,
                     const char* path);

  // Whether this opening changed the disk files (its header is marked dirty until its
  // close), and the dictionary is the thread ts's: until it closes, the files are this
  // copy's own.
  bool ChangedSinceOpenedBy(const ThreadStruct* ts) const {
    return mapped && modified && !inMemory && threadStruct == ts;
  }

  // ---- State (read by tests and maintenance) ----
  sstring directory;
  sstring poolPath;
  sstring offsetsPath;
  sstring numsPath;
  ItemnumsDatabase* database = nullptr;
  int64_t databaseFieldNum = -1;
  bool readOnly = false;
  bool inMemory = false;
  bool mapped = false;
  bool openOnFirstUse = true;
  bool hostField = false;
  bool caseSensitive = true;
  int64_t hashFunction = 0;
  int64_t maxItemLength = 0;
  int64_t numItems = 0;
  int64_t occupiedSlots = 0;
  int64_t slotCount = 0;
  int64_t expansionThreshold = 0;
  int64_t offsetsCapacity = 0;
  int64_t poolPosition = 0;
  int64_t poolCapacity = 0;

  // The hash of a text in stored form (before "mod slotCount").
  uint64_t HashOf(ThreadStruct* ts, const char* stored, int64_t length) const;
  // The stored form of a text: the compact form for the host field, else the text.
  // For the host field the result lives in the compact-form buffer.
  const char* StoredForm(ThreadStruct* ts, const char* text, int64_t& length);

 private:
  void EnsureOpen(ThreadStruct* ts);
  void Open(ThreadStruct* ts);
  void Close(ThreadStruct* ts);
  void OpenDiskFiles(ThreadStruct* ts);
  // A missing or dirty header: counters from the files; with repair (a writable
  // dictionary about to change) also the pool position and lost slots, written back.
  void RecoverFromFiles(ThreadStruct* ts, bool repair);
  // Before the first change of a session: a writable copy whose repair was put off
  // (recoveryDeferred), or whose header was written anew since it was opened (another
  // process or copy changed the files), is opened again, and repaired. True when it was.
  bool RepairBeforeChange(ThreadStruct* ts);
  void WriteHeader(ThreadStruct* ts, bool clean);
  // Marks the header dirty on disk before the first change of a session.
  void UnshareDataFiles(ThreadStruct* ts);
  void MarkModified(ThreadStruct* ts);
  void SyncDataFiles(ThreadStruct* ts);

  // The length of a text after the maxItemLength cut (never inside a UTF-8 character).
  int64_t CutLength(const char* text) const;
  bool FoldsCase(const char* stored) const;
  std::string UnslottedKey(const char* stored, int64_t length) const;
  // The number of a text kept in unslotted (0: none), and its pool offset.
  int64_t FindUnslotted(ThreadStruct* ts, const char* stored, int64_t length, int64_t& offset);
  // The slot where the stored text is, or where it belongs; num gets the slot's number
  // (0: the text is absent), and hash (where given) the text's hash.
  int64_t FindSlot(ThreadStruct* ts, const char* stored, int64_t length, int64_t& num, uint64_t* hash = nullptr);
  // The same for a text whose hash is known; offset gets the pool offset of the text
  // found (-1 when absent).
  int64_t FindSlotHashed(ThreadStruct* ts, const char* stored, int64_t length, uint64_t hash,
                         int64_t& num, int64_t& offset);
  // Recent lookups: a direct-mapped cache from a text's hash to its number and pool
  // offset, so that a frequent text is checked against its pool copy alone, without
  // reading its slot and offset entries. Sized by the hash table.
  struct RecentLookup {
    uint64_t hash;
    int64_t num;
    int64_t offset;
    int64_t length;
  };
  // Sets the cache's size from the hash table's (and drops a cache of another size);
  // AllocateRecentLookups makes it, when a text is first looked up.
  void ResizeRecentLookups(ThreadStruct* ts);
  void AllocateRecentLookups(ThreadStruct* ts);
  void ForgetRecentLookups();
  // Stores text, whose hash is h, under n in the slot FindSlot gave for it.
  void AddItemAtSlot(ThreadStruct* ts, int64_t slot, int64_t n, const char* stored, int64_t length, uint64_t h);
  void ExpandHashTable(ThreadStruct* ts);
  // The text of n in stored form, or null; in the text-read buffer (disk) or the pool
  // (memory), valid until the next read or addition. length gets its length.
  const char* StoredTextOfNum(ThreadStruct* ts, int64_t n, int64_t& length);
  // StoredTextOfNum of an open dictionary, for a number that can name an item.
  const char* StoredTextOfItem(ThreadStruct* ts, int64_t n, int64_t& length);
  // The readable text of a stored text (a temporary string of the thread).
  const char* TextForm(ThreadStruct* ts, const char* stored, int64_t length);
  std::string TextFormString(const char* stored, int64_t length) const;
  // TextFormString appended to out, ended at its first NUL as GetItemFromNum ends it.
  void AppendTextForm(const char* stored, int64_t length, std::string& out) const;
  // Points a dictionary that is not open at another folder.
  void UseDirectory(ThreadStruct* ts, const sstring& path);
  void RememberLastLookup(ThreadStruct* ts, const char* stored, int64_t length, int64_t n);
  // Number lookup shared by GetNumFromItem and FindNumFromItem: -1 when absent.
  // remember: keep the text as the last lookup.
  // makeCache false leaves the recent lookups unmade if they are not yet (the root check
  // at open, which a reader that never looks up a text would otherwise pay for).
  int64_t LookUp(ThreadStruct* ts, const char* text, bool add, bool remember = true, bool makeCache = true);

  // Raw access to the three structures. held: the caller holds the buffer's cleanup
  // lock (FindSlotHashed takes all three for a probe).
  int64_t ReadSlot(ThreadStruct* ts, int64_t slot, bool held = false);
  void WriteSlot(ThreadStruct* ts, int64_t slot, int64_t n);
  // The pool offset of n, or -1 when n has none.
  int64_t ReadOffset(ThreadStruct* ts, int64_t n, bool held = false);
  void WriteOffset(ThreadStruct* ts, int64_t n, int64_t offset);
  // Appends the text and its NUL to the pool; returns its offset.
  int64_t AppendToPool(ThreadStruct* ts, const char* stored, int64_t length);
  const char* ReadPoolText(ThreadStruct* ts, int64_t offset, int64_t& length);
  bool PoolTextEquals(ThreadStruct* ts, int64_t offset, const char* stored, int64_t length, bool fold,
                      bool held = false);
  // Links (or unlinks) the paged buffers so that a flush of the slots writes the
  // offsets first, and a flush of the offsets the pool.
  void LinkBuffers(ThreadStruct* ts, bool on);
  // Counts bytes that wait in deferred mode and writes them out past the bound.
  void AddPending(ThreadStruct* ts, int64_t bytes);
  // Writes out the waiting texts, then the waiting offsets.
  void WriteOutPoolAndOffsets(ThreadStruct* ts);
  // Writes bytes (and a NUL after them) straight to a data file as well; the paged
  // buffer holds them too and writes the same bytes back later.
  void WriteThrough(ThreadStruct* ts, PagingCachingBuffer* buffer, int64_t offset,
                    const void* data, int64_t length, bool withNul);
  char* GrowBuffer(ThreadStruct* ts, char* buffer, int64_t& capacity, int64_t needed,
                   const char* description);
  [[noreturn]] void RaiseReadOnlyAdd(ThreadStruct* ts, int64_t n, const char* text);
  void ReportHighlyUniqueField(ThreadStruct* ts);

  ThreadStruct* threadStruct;
  sstring fieldName;
  sstring fieldLabel;

  // Memory mode.
  char* pool = nullptr;
  int64_t* numsByItem = nullptr;
  IntegerHashMap* offsetsByNum = nullptr;

  // Disk mode.
  PagingCachingBuffer* poolBuffer = nullptr;
  PagingCachingBuffer* offsetsBuffer = nullptr;
  PagingCachingBuffer* numsBuffer = nullptr;
  // The header on disk is marked dirty (changes since it was last written clean).
  bool modified = false;
  // Opened writable over a header that was not clean, and counted without a repair:
  // nothing of it may be written back until RepairBeforeChange has read the files again.
  bool recoveryDeferred = false;
  // The open RepairBeforeChange makes, which repairs at once.
  bool repairingOpen = false;
  // The header file as the open found it (headerSeen false: there was none).
  bool headerSeen = false;
  int64_t headerStamp[5] = {0, 0, 0, 0, 0};
  // The filesystem of the folder's files (st_dev), from a look the open or a header write
  // took anyway (filesDeviceKnown false: none yet): the close's syncs need no look of
  // their own at a filesystem a sync batch covers already.
  bool filesDeviceKnown = false;
  unsigned long long filesDevice = 0;
  // The open made all three data files anew (none was there): each is a file of one
  // link, which no update's copy shares (a copy links the files it finds when it is made,
  // before its dictionaries open), so the first change has none to unshare.
  bool dataFilesMadeByOpen = false;
  // Until that repair: the items whose slot did not reach the file, by their stored text
  // (folded where the table folds case), which lookups that miss ask.
  std::unordered_map<std::string, int64_t> unslotted;
  // New texts and offsets wait in the buffers (a main-table load).
  bool deferWrites = false;
  int64_t pendingBytes = 0;

  // The hashes of items 1..size() in number order, as this open added them or a growth
  // of the hash table read them: the next growth places those items without reading and
  // hashing their texts again. In memory only, and dropped at every open and close
  // (another process may change the files meanwhile).
  std::vector<uint64_t> hashOfNum;

  RecentLookup* recent = nullptr;
  uint64_t recentMask = 0;
  // Entries the cache gets when made (0 while the table is closed).
  int64_t recentWanted = 0;

  // Last lookup of GetNumFromItem, in stored form.
  char* lastItem = nullptr;
  int64_t lastItemCapacity = 0;
  int64_t lastItemLength = 0;
  int64_t lastItemNum = 0;
  bool lastItemValid = false;

  // Work buffers.
  char* itemBuffer = nullptr;
  int64_t itemBufferCapacity = 0;
  char* compactBuffer = nullptr;
  int64_t compactBufferCapacity = 0;
};

// Defers a disk dictionary's writes for a stretch of additions whose numbers stay in this
// process until it ends (a hierarchy scan's super items: the tables that hold them are
// written after): what was added goes out at End (pool, then offsets, then slots, a run
// of pages each) instead of two writes an item as it is added. A crash meanwhile loses
// only those additions, which nothing outside the process has seen; the header says dirty
// from the first addition until the close that syncs them. A dictionary that defers
// already (a main-table load) is left as it is. Left by an exception, the scope writes
// out what it can; what it cannot still waits, in order, for the dictionary's close.
class ItemnumsDeferredScope {
 public:
  ItemnumsDeferredScope(ThreadStruct* ts, Itemnums* dictionary);
  ~ItemnumsDeferredScope();
  ItemnumsDeferredScope(const ItemnumsDeferredScope&) = delete;
  ItemnumsDeferredScope& operator=(const ItemnumsDeferredScope&) = delete;
  // Writes out what waits (raising on a failed write) and stops deferring.
  void End();

 private:
  ThreadStruct* ts_;
  Itemnums* dictionary_;
};
