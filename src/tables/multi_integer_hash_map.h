// MultiIntegerHashMap: an open-addressing hash map with linear probing from a key of a
// fixed number of 64-bit integers to a record carrying one 64-bit value. Its slots live
// in a file behind a paged buffer, so a map can outgrow the memory budget; only one
// record is held in memory at a time and written back when another slot is loaded (or
// on FlushCurrentRecord). SQL GROUP BY and the cross-reference build keep one record per
// group (the value is the output row + 1, so 0 means "no row yet").
//
// Record layout in the file, little-endian, 8n + 23 bytes for n key integers: state
// (uint32 at 0: 0 empty, 2 occupied), 4 bytes of padding, value (int64 at 8), the n key
// integers (int64 each, from 16), 7 bytes of padding. Slot i is at i x record size.
//
// The map starts with one slot and doubles when an insertion leaves it more than half
// full. Each doubling writes a new file, path + ".expanded" + generation (1, 2, ...),
// and deletes the previous one; the file at path is never reused after the first
// expansion. Deleting the last file after the map is gone is the owner's matter.
//
// A map told KeepInMemory before its first insertion holds its slots in memory (in the
// same layout) while they fit in the given number of bytes: its file stays the one-slot
// file at path, unused, until a doubling goes beyond the bound and moves the slots to
// the next numbered file, from where the map goes on as above.
//
// A key integer may be a text key: an offset into a varchar column of a table, compared
// and hashed by its text (the all-ones NULL value stands for the text "MUINT_MAX").
//
// A map belongs to one thread; it takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/sstring.h"
#include "tables/integer_hash_map.h"

class ThreadStruct;
class PagingCachingBuffer;
class TableAccess;

class MultiIntegerHashMap {
 public:
  enum : uint32_t { kSlotEmpty = 0, kSlotOccupied = 2 };

  MultiIntegerHashMap(ThreadStruct* ts, const sstring& name, const sstring& path, int64_t numKeys);
  ~MultiIntegerHashMap();
  MultiIntegerHashMap(const MultiIntegerHashMap&) = delete;
  MultiIntegerHashMap& operator=(const MultiIntegerHashMap&) = delete;

  // The slot of the keys (numKeys integers). Absent: INTEGER_HASH_MAP_NULL_RECORD_POS
  // without insert; with insert the keys are placed (value 0) and their slot returned.
  uint64_t FindRecord(ThreadStruct* ts, const int64_t* keys, bool insert);
  // Pointer to the value of the keys' record (inside the current-record buffer, valid
  // until the next operation on the map), or null when the keys are absent.
  int64_t* GetValue(ThreadStruct* ts, const int64_t* keys);
  // Inserts the keys when needed and sets the value of their record.
  void SetValue(ThreadStruct* ts, const int64_t* keys, int64_t value);
  // Pointer to the value of the keys' record, inserted (value 0) when absent; valid
  // until the next operation on the map.
  int64_t* FindOrInsertValue(ThreadStruct* ts, const int64_t* keys);
  // Makes room for about that many records at once, so that the map need not double
  // its way there; only for an empty map kept in memory, and within its memory bound.
  void Reserve(ThreadStruct* ts, int64_t records);
  // Writes the current record back to its slot when it is loaded and changed.
  void FlushCurrentRecord(ThreadStruct* ts);
  // Re-inserts every record into newSlotCount slots: in memory while they fit the
  // bound of KeepInMemory, else in a new file.
  void ResizeBuffer(ThreadStruct* ts, uint64_t newSlotCount);
  // Holds the slots in memory while they take at most limitBytes; only for a map that
  // holds no record yet.
  void KeepInMemory(ThreadStruct* ts, int64_t limitBytes);
  bool InMemory() const { return inMemory; }
  // Makes key integer keyIndex a text key: its values are offsets of the column's texts.
  // With foldCase the texts hash and compare without regard to ASCII case.
  void SetTextKey(int64_t keyIndex, TableAccess* table, uint32_t column, bool foldCase = false);

  // The file that holds the slots now; empty while the map has made none (it is kept
  // in memory, or nothing was written yet).
  sstring GetCurrentPath() const { return currentPath; }
  uint64_t GetSlotCount() const { return slotCount; }
  uint64_t GetUsedCount() const { return usedCount; }
  int64_t GetRecordSize() const { return recordSize; }

  const int64_t numKeys;
  uint64_t slotCount = 1;
  uint64_t usedCount = 0;
  bool expandable = true;
  bool rehashing = false;
  int64_t expansionGeneration = 1;
  // Per key integer: text key flag, its table and column.
  bool* textKeys = nullptr;
  TableAccess** keyTables = nullptr;
  uint32_t* keyColumns = nullptr;
  // Per key integer: its texts compare without regard to ASCII case.
  std::vector<bool> foldedTextKeys;
  sstring path;
  sstring name;
  // Run once before the map makes its first file: makes the folder of path, for a map
  // that may live in memory to its end and so need none.
  void (*makeFolder)(ThreadStruct* ts) = nullptr;

 private:
  // Opens (making it) a file of the map.
  PagingCachingBuffer* OpenFile(ThreadStruct* ts, const sstring& filePath);
  uint64_t StartSlot(ThreadStruct* ts, const int64_t* keys);
  // The slot from start on that holds the keys or is the first free one, probed in
  // memory.
  uint64_t ProbeInMemory(ThreadStruct* ts, const int64_t* keys, uint64_t start);
  bool KeysMatch(ThreadStruct* ts, const int64_t* recordKeys, const int64_t* keys);
  // The buffer over the map's file, made (slotCount empty slots) on first use.
  PagingCachingBuffer* Backing(ThreadStruct* ts);
  // Makes slot s the current record (writing back a changed one first).
  void LoadSlot(ThreadStruct* ts, uint64_t s);
  // Inserts the occupied records among count records laid out as in the file.
  void ReinsertRecords(ThreadStruct* ts, const char* records, int64_t count);
  uint32_t CurrentState() const;
  int64_t* CurrentValue() const;
  const char* TextOfKey(ThreadStruct* ts, int64_t keyIndex, int64_t value);

  ThreadStruct* threadStruct;
  const int64_t keyBytes;
  const int64_t recordSize;
  PagingCachingBuffer* buffer = nullptr;
  sstring currentPath;
  // The slots while the map keeps them in memory (slotCount x recordSize bytes).
  bool inMemory = false;
  int64_t memoryLimitBytes = 0;
  std::vector<char> memorySlots;
  char* currentRecord = nullptr;
  uint64_t currentPosition = INTEGER_HASH_MAP_NULL_RECORD_POS;
  bool currentDirty = false;
  // Records of the old file, read in blocks while resizing.
  char* otherRecord = nullptr;
  int64_t* tempKey = nullptr;
  int64_t* rememberedKey = nullptr;
  uint64_t rememberedPosition = INTEGER_HASH_MAP_NULL_RECORD_POS;
  std::string firstText;
};
