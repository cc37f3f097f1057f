// IntegerHashMap: an in-memory open-addressing hash map with linear probing from one
// 64-bit key to one 64-bit value. The item-number dictionaries keep one in memory mode
// (item number -> offset of the item's text in the pool).
//
// The map starts with one slot and doubles whenever an insertion leaves it more than
// half full, so probes stay short and re-inserting costs linear time overall. Keys are
// never removed. The start slot mixes all 64 bits of the key, so dense or strided keys
// (item numbers, keys that share their low bits) spread over the whole array even at
// millions of keys. A one-entry cache remembers the last key found or inserted.
//
// A map belongs to one thread at a time; it takes no lock.
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;

// The slot position that means "no slot": lookups that find nothing return it.
constexpr uint64_t INTEGER_HASH_MAP_NULL_RECORD_POS = ~uint64_t{0};

class IntegerHashMap {
 public:
  enum : uint32_t { kSlotEmpty = 0, kSlotOccupied = 2 };
  struct Slot {
    uint32_t state;
    int64_t key;
    int64_t value;
  };

  // One empty slot, expandable. The name is used only in messages.
  IntegerHashMap(ThreadStruct* ts, const sstring& name);
  ~IntegerHashMap();
  IntegerHashMap(const IntegerHashMap&) = delete;
  IntegerHashMap& operator=(const IntegerHashMap&) = delete;

  // The key's slot position. Absent: INTEGER_HASH_MAP_NULL_RECORD_POS without insert;
  // with insert the key is placed (value 0, for the caller to set) and its position
  // returned, after the map grew when it had to.
  uint64_t FindRecord(ThreadStruct* ts, int64_t key, bool insert);
  // Pointer to the key's value, or null when the key is absent (nothing is inserted).
  // Valid until the next insertion.
  int64_t* GetValue(ThreadStruct* ts, int64_t key);
  // Inserts the key when needed and sets its value.
  void SetValue(ThreadStruct* ts, int64_t key, int64_t value);
  // Re-inserts every key into a new array of newSlotCount slots.
  void ResizeBuffer(ThreadStruct* ts, uint64_t newSlotCount);

  uint64_t GetSlotCount() const { return slotCount; }
  uint64_t GetUsedCount() const { return usedCount; }

  Slot* slots = nullptr;
  uint64_t slotCount = 1;
  uint64_t usedCount = 0;
  bool expandable = true;
  bool rehashing = false;
  sstring name;

 private:
  uint64_t StartSlot(int64_t key) const;

  // slotCount - 1 when slotCount is a power of two (always, unless ResizeBuffer was
  // given another count), else 0 and the start slot is taken modulo slotCount.
  uint64_t slotMask = 0;
  bool cacheValid = false;
  int64_t cachedKey = 0;
  uint64_t cachedPosition = 0;
};
