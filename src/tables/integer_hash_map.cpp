/*
 * Maps 64-bit integer keys to 64-bit values by open addressing with linear probing in a single
 * slot array. GetValue and SetValue both go through FindRecord, which also remembers the last key
 * found. An insert that fills more than half of an expandable map calls ResizeBuffer, which puts
 * the entries into a new array through SetValue and so comes back into FindRecord. The rehashing
 * flag stops that inner pass from starting another resize.
 */
#include "tables/integer_hash_map.h"

#include <cstring>

#include "core/errors.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/thread_struct.h"

namespace {

// The finalizer of MurmurHash3: every key bit reaches every result bit.
inline uint64_t MixKey(uint64_t k) {
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDULL;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53ULL;
  k ^= k >> 33;
  return k;
}

// 8 gives the mask 7, while 12 gives 0, which sends StartSlot to the slower remainder. A count of
// 1 also gives 0, so StartSlot tests for it separately.
uint64_t MaskFor(uint64_t count) { return (count & (count - 1)) == 0 ? count - 1 : 0; }

IntegerHashMap::Slot* NewSlotArray(ThreadStruct* ts, uint64_t count, const char* description) {
  auto* array = static_cast<IntegerHashMap::Slot*>(
      MM_ALLOCATE(ts, count * sizeof(IntegerHashMap::Slot), description));
  // The probe ends at kSlotEmpty, so zeroed memory has to read as that state.
  memset(static_cast<void*>(array), 0, count * sizeof(IntegerHashMap::Slot));
  return array;
}

// The caller passes its own __LINE__; taken here, it would name this helper instead.
[[noreturn]] void RaiseInternal(ThreadStruct* ts, const sstring& text, int64_t line) {
  RaiseMessage(ts, EscapeExpressionMarkers(text).text, __FILE__, line);
}

}  // namespace

IntegerHashMap::IntegerHashMap(ThreadStruct* ts, const sstring& mapName) : name(mapName) {
  slots = NewSlotArray(ts, 1, "Allocating IntegerHashMap buffer");
  slotCount = 1;
  slotMask = 0;
}

IntegerHashMap::~IntegerHashMap() { MM_FREE(slots); }

uint64_t IntegerHashMap::StartSlot(int64_t key) const {
  uint64_t k = static_cast<uint64_t>(key);
  uint64_t h = MixKey(k);
  return slotMask != 0 || slotCount == 1 ? (h & slotMask) : h % slotCount;
}

uint64_t IntegerHashMap::FindRecord(ThreadStruct* ts, int64_t key, bool insert) {
  // The cache holds only occupied positions, so a hit serves lookups and inserts alike. It must be
  // cleared whenever slots move.
  if (cacheValid && key == cachedKey) return cachedPosition;
  uint64_t start = StartSlot(key);
  uint64_t position = start;
  while (true) {
    Slot& slot = slots[position];
    if (slot.state == kSlotEmpty) break;
    if (slot.state == kSlotOccupied && slot.key == key) {
      cacheValid = true;
      cachedKey = key;
      cachedPosition = position;
      return position;
    }
    position++;
    if (position == slotCount) position = 0;
    // Reached when no slot is empty and the key is absent. A map that is not expandable therefore
    // needs a spare slot for such searches.
    if (position == start)
      RaiseInternal(ts, "Internal: IntegerHashMap::FindRecord(): Linear probe wrapped around",
                    __LINE__);
  }
  if (!insert) return INTEGER_HASH_MAP_NULL_RECORD_POS;

  slots[position].state = kSlotOccupied;
  slots[position].key = key;
  slots[position].value = 0;
  usedCount++;
  // Starting from one slot, the first key grows the array to 2, the second to 4, the third to 8
  // and the fifth to 16.
  if (expandable && 2 * usedCount > slotCount) {
    if (rehashing) {
      RaiseInternal(ts, sstring("Internal: attempt to rehash ") + name +
                            ", but we are already rehashing it",
                    __LINE__);
    }
    ResizeBuffer(ts, 2 * slotCount);
    // The resize has moved the entries, so the old position no longer applies.
    position = FindRecord(ts, key, false);
  }
  cacheValid = true;
  cachedKey = key;
  cachedPosition = position;
  return position;
}

int64_t* IntegerHashMap::GetValue(ThreadStruct* ts, int64_t key) {
  uint64_t position = FindRecord(ts, key, false);
  // The pointer leads into the slot array and dangles once an insert or ResizeBuffer replaces it.
  return position == INTEGER_HASH_MAP_NULL_RECORD_POS ? nullptr : &slots[position].value;
}

void IntegerHashMap::SetValue(ThreadStruct* ts, int64_t key, int64_t value) {
  uint64_t position = FindRecord(ts, key, true);
  if (position == INTEGER_HASH_MAP_NULL_RECORD_POS)
    RaiseInternal(ts, "Internal: got INTEGER_HASH_MAP_NULL_RECORD_POS as recordPos in SetValue()",
                  __LINE__);
  slots[position].value = value;
  slots[position].state = kSlotOccupied;
}

void IntegerHashMap::ResizeBuffer(ThreadStruct* ts, uint64_t newSlotCount) {
  if (!expandable && newSlotCount != slotCount) {
    RaiseInternal(ts, sstring("Internal: IntegerHashMap ") + name +
                          " is not expandable, but ResizeBuffer() was called",
                  __LINE__);
  }
  if (newSlotCount == 0 || newSlotCount < usedCount) {
    RaiseInternal(ts, sstring("Internal: IntegerHashMap ") + name + " cannot hold " +
                          DecimalText(static_cast<int64_t>(usedCount)) + " keys in " +
                          DecimalText(static_cast<int64_t>(newSlotCount)) + " slots",
                  __LINE__);
  }
  Slot* oldSlots = slots;
  uint64_t oldCount = slotCount;
  // Allocated before any member changes, so a failure here leaves the map intact.
  Slot* newSlots = NewSlotArray(ts, newSlotCount, "IntegerHashMap buffer");
  slots = newSlots;
  slotCount = newSlotCount;
  slotMask = MaskFor(newSlotCount);
  // SetValue counts each key again. Asking an expandable map with 3 keys for 4 slots raises at the
  // third, since 6 > 4 while rehashing, and the handler below restores the old array.
  usedCount = 0;
  cacheValid = false;
  rehashing = true;
  try {
    for (uint64_t i = 0; i < oldCount; i++) {
      if (oldSlots[i].state == kSlotOccupied) SetValue(ts, oldSlots[i].key, oldSlots[i].value);
    }
  } catch (...) {
    // Leave the map as it was before the call.
    MM_FREE(newSlots);
    slots = oldSlots;
    slotCount = oldCount;
    slotMask = MaskFor(oldCount);
    usedCount = 0;
    for (uint64_t i = 0; i < oldCount; i++) usedCount += oldSlots[i].state == kSlotOccupied;
    rehashing = false;
    cacheValid = false;
    throw;
  }
  rehashing = false;
  cacheValid = false;
  // The old array is freed only now because the handler needs it until every entry has been moved.
  MM_FREE(oldSlots);
}
