/*
 * Implements an open-addressing hash map from a fixed number of 64-bit keys to one 64-bit value,
 * held either in a memory block or in a file. StartSlot hashes the keys, FindRecord probes
 * linearly from there, and callers then work on the one record copied into currentRecord. LoadSlot
 * writes a changed copy back before it brings in another slot, so currentPosition and currentDirty
 * have to describe that copy. ResizeBuffer inserts the records afresh into a larger table and also
 * carries the map from memory to file. Text keys change the hash, so SetTextKey belongs before the
 * first insert.
 */
#include "tables/multi_integer_hash_map.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/make_directory.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/paging_caching_buffer.h"
#include "core/random_value_table.h"
#include "core/thread_struct.h"
#include "tables/table_access.h"

namespace {

// A record has a 32-bit state at offset 0, the value at 8 and the keys from 16. With two keys it
// takes 16 + 16 + 7 = 39 bytes, so records laid end to end are not 8-byte aligned and their fields
// are read with memcpy.
const int64_t kValueOffset = 8;
const int64_t kKeysOffset = 16;
const int64_t kTrailingPadding = 7;
// Old records read at once while resizing.
const int64_t kResizeBlockRecords = 256;
// The text that a NULL text key stands for in comparisons.
const char* const kNullKeyText = "MUINT_MAX";

// Only A to Z change ('A', 65, becomes 97); bytes above 127 pass through unfolded.
inline unsigned char FoldAsciiCase(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool EqualFoldingAsciiCase(const char* x, const char* y) {
  const unsigned char* a = reinterpret_cast<const unsigned char*>(x);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(y);
  for (;; a++, b++) {
    if (FoldAsciiCase(*a) != FoldAsciiCase(*b)) return false;
    // The bytes matched on the line before, so a zero here ends both texts. "ab" against "abc" has
    // already failed, on zero against 'c'.
    if (*a == 0) return true;
  }
}

// Each step can be undone modulo 2^64, so different inputs give different outputs. The shifts
// bring high bits down, which matters because the remainder by a power-of-two slot count uses only
// the low bits.
inline uint64_t Mix(uint64_t k) {
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDULL;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53ULL;
  k ^= k >> 33;
  return k;
}

// The caller passes its own __LINE__, since the macro used in here would report this function's
// line.
[[noreturn]] void RaiseInternalMultiIntegerHashMap(ThreadStruct* ts, const sstring& text, int64_t line) {
  RaiseMessage(ts, EscapeExpressionMarkers(text).text, __FILE__, line);
}

}  // namespace

// makeFolder runs before the first file is opened and is cleared only after it returns, so if it
// throws, the next open tries it again.
PagingCachingBuffer* MultiIntegerHashMap::OpenFile(ThreadStruct* ts, const sstring& filePath) {
  if (makeFolder != nullptr) {
    makeFolder(ts);
    makeFolder = nullptr;
  }
  return new PagingCachingBuffer(ts, filePath, false, true, false, 0);
}

MultiIntegerHashMap::MultiIntegerHashMap(ThreadStruct* ts, const sstring& mapName,
                                         const sstring& backingPath, int64_t keyCount)
    : numKeys(keyCount),
      path(backingPath),
      name(mapName),
      threadStruct(ts),
      keyBytes(8 * keyCount),
      recordSize(8 * keyCount + kKeysOffset + kTrailingPadding) {
  if (keyCount < 1) {
    RaiseInternalMultiIntegerHashMap(ts, sstring("Internal: MultiIntegerHashMap ") + mapName + " needs at least one key",
                  __LINE__);
  }
  tempKey = static_cast<int64_t*>(MM_ALLOCATE(ts, keyBytes, "MultiIntegerHashMap temporary key"));
  rememberedKey = static_cast<int64_t*>(MM_ALLOCATE(ts, keyBytes, "MultiIntegerHashMap previous key"));
  currentRecord = static_cast<char*>(MM_ALLOCATE(ts, recordSize, "MultiIntegerHashMap current record"));
  otherRecord = static_cast<char*>(MM_ALLOCATE(ts, recordSize * kResizeBlockRecords,
                                               "MultiIntegerHashMap other buffer current record"));
  // The empty parentheses zero the arrays: the keys are plain integers until SetTextKey says
  // otherwise.
  textKeys = new bool[keyCount]();
  keyTables = new TableAccess*[keyCount]();
  keyColumns = new uint32_t[keyCount]();
  // The file is made when a slot is first written to it: a map kept in memory from the
  // start never makes one.
  slotCount = 1;
  usedCount = 0;
  // Slot 0 starts empty in the current record, written on the next flush.
  memset(currentRecord, 0, recordSize);
  currentPosition = 0;
  currentDirty = true;
}

// An error while writing back is caught and cleared, because an exception must not leave a
// destructor.
MultiIntegerHashMap::~MultiIntegerHashMap() {
  ThreadStruct* ts = threadStruct;
  try {
    // A map that never made its file has nothing to write back to one.
    if (inMemory || buffer != nullptr) FlushCurrentRecord(ts);
  } catch (const sstring&) {
    ts->ClearError();
  }
  delete buffer;
  MM_FREE(tempKey);
  MM_FREE(rememberedKey);
  MM_FREE(currentRecord);
  MM_FREE(otherRecord);
  delete[] textKeys;
  delete[] keyTables;
  delete[] keyColumns;
}

// A null table turns the key back into a plain integer. The table is borrowed: the map frees its
// array of pointers, not the tables, so they must outlive its use of the key.
void MultiIntegerHashMap::SetTextKey(int64_t keyIndex, TableAccess* table, uint32_t column, bool foldCase) {
  if (foldedTextKeys.empty()) foldedTextKeys.assign(static_cast<size_t>(numKeys), false);
  foldedTextKeys[static_cast<size_t>(keyIndex)] = table != nullptr && foldCase;
  textKeys[keyIndex] = table != nullptr;
  keyTables[keyIndex] = table;
  keyColumns[keyIndex] = column;
}

// For a text key the integer is an offset into the table's column, and -1 means NULL. A real text
// equal to kNullKeyText therefore falls in the same group as NULL.
const char* MultiIntegerHashMap::TextOfKey(ThreadStruct* ts, int64_t keyIndex, int64_t value) {
  if (value == -1) return kNullKeyText;
  const char* text = keyTables[keyIndex]->GetStringValueFromOffset(ts, keyColumns[keyIndex], value);
  return text != nullptr ? text : kNullKeyText;
}

// Keys that KeysMatch calls equal must start at the same slot, so text is hashed by content, with
// the same case folding, and not by its offset. The result depends on slotCount, which is why a
// resize has to reinsert the records.
uint64_t MultiIntegerHashMap::StartSlot(ThreadStruct* ts, const int64_t* keys) {
  // Each key integer is folded in with a mix, so the order of the keys counts: (a, b)
  // and (b, a) are different groups and should not start at one slot.
  uint64_t sum = 0;
  for (int64_t i = 0; i < numKeys; i++) {
    uint64_t part;
    if (textKeys[i]) {
      // NULL hashes as the text it compares equal to.
      part = 0;
      bool fold = foldedTextKeys[static_cast<size_t>(i)];
      for (const unsigned char* p = reinterpret_cast<const unsigned char*>(TextOfKey(ts, i, keys[i]));
           *p; p++)
        part = part * 31 + RandomValueTable[fold ? FoldAsciiCase(*p) : *p];
    } else {
      uint64_t k = static_cast<uint64_t>(keys[i]);
      part = k + RandomValueTable[k & 0xFFFF];
    }
    sum = Mix(sum + part);
  }
  return sum % slotCount;
}

bool MultiIntegerHashMap::KeysMatch(ThreadStruct* ts, const int64_t* recordKeys,
                                    const int64_t* keys) {
  for (int64_t i = 0; i < numKeys; i++) {
    // Equal integers need no text fetch: for a text key they are the same offset in the same
    // column.
    if (recordKeys[i] == keys[i]) continue;
    if (!textKeys[i]) return false;
    // Both texts may come from one table whose text buffer the second fetch reuses.
    firstText = TextOfKey(ts, i, recordKeys[i]);
    const char* second = TextOfKey(ts, i, keys[i]);
    if (foldedTextKeys[static_cast<size_t>(i)]) {
      if (!EqualFoldingAsciiCase(firstText.c_str(), second)) return false;
    } else if (firstText != second) {
      return false;
    }
  }
  return true;
}

uint32_t MultiIntegerHashMap::CurrentState() const {
  uint32_t state;
  memcpy(&state, currentRecord, sizeof state);
  return state;
}

// Points into currentRecord, so loading another slot replaces what the pointer shows.
int64_t* MultiIntegerHashMap::CurrentValue() const {
  return reinterpret_cast<int64_t*>(currentRecord + kValueOffset);
}

// Opens the file on first need and makes it long enough for the slots. The member is set only once
// both steps succeed, so a failure leaves the map without a file and a later call can try again.
PagingCachingBuffer* MultiIntegerHashMap::Backing(ThreadStruct* ts) {
  if (buffer != nullptr) return buffer;
  PagingCachingBuffer* made = OpenFile(ts, path);
  try {
    if (made->GetFileSize() < static_cast<int64_t>(slotCount) * recordSize)
      made->ExtendFile(ts, static_cast<int64_t>(slotCount) * recordSize);
  } catch (...) {
    delete made;
    throw;
  }
  buffer = made;
  currentPath = path;
  return buffer;
}

void MultiIntegerHashMap::LoadSlot(ThreadStruct* ts, uint64_t s) {
  // The copy may be newer than the stored slot, so reading it again would lose changes.
  if (s == currentPosition) return;
  FlushCurrentRecord(ts);
  if (inMemory)
    memcpy(currentRecord, memorySlots.data() + static_cast<int64_t>(s) * recordSize, static_cast<size_t>(recordSize));
  else
    Backing(ts)->ReadWrite(ts, static_cast<int64_t>(s) * recordSize, currentRecord, recordSize, false);
  currentPosition = s;
  currentDirty = false;
}

void MultiIntegerHashMap::FlushCurrentRecord(ThreadStruct* ts) {
  if (currentPosition == INTEGER_HASH_MAP_NULL_RECORD_POS || !currentDirty) return;
  if (inMemory)
    memcpy(memorySlots.data() + static_cast<int64_t>(currentPosition) * recordSize, currentRecord,
           static_cast<size_t>(recordSize));
  else
    Backing(ts)->Write(ts, static_cast<int64_t>(currentPosition) * recordSize, currentRecord, recordSize);
  // Cleared only after the write, so a write that throws leaves the record marked as changed.
  currentDirty = false;
}

// Must be called while the map is empty. If the limit cannot hold even the present slots, it
// returns quietly and the map stays on its file.
void MultiIntegerHashMap::KeepInMemory(ThreadStruct* ts, int64_t limitBytes) {
  if (usedCount != 0 || inMemory) {
    RaiseInternalMultiIntegerHashMap(ts, sstring("Internal: MultiIntegerHashMap ") + name + " already holds records", __LINE__);
  }
  if (limitBytes < static_cast<int64_t>(slotCount) * recordSize) return;
  // The slots hold no record yet: one in the file, if there is a file, stays there.
  if (buffer != nullptr) FlushCurrentRecord(ts);
  memorySlots.assign(static_cast<size_t>(static_cast<int64_t>(slotCount) * recordSize), 0);
  inMemory = true;
  memoryLimitBytes = limitBytes;
  // The copy belonged to the file's slot; with no current position, the next LoadSlot reads from
  // the zeroed memory block.
  currentPosition = INTEGER_HASH_MAP_NULL_RECORD_POS;
  rememberedPosition = INTEGER_HASH_MAP_NULL_RECORD_POS;
  currentDirty = false;
}

// Goes through SetValue, so each record is hashed for the new slotCount and counted again in
// usedCount.
void MultiIntegerHashMap::ReinsertRecords(ThreadStruct* ts, const char* records, int64_t count) {
  // FindRecord compares probed records in tempKey, so the keys being moved need their
  // own buffer.
  std::vector<int64_t> moving(static_cast<size_t>(numKeys));
  for (int64_t j = 0; j < count; j++) {
    const char* record = records + j * recordSize;
    uint32_t state;
    memcpy(&state, record, sizeof state);
    if (state != kSlotOccupied) continue;
    int64_t value;
    memcpy(&value, record + kValueOffset, sizeof value);
    memcpy(moving.data(), record + kKeysOffset, keyBytes);
    SetValue(ts, moving.data(), value);
  }
}

// Returns the slot of the matching record, or the null position when it is missing and insert is
// false. The probe ends at an empty slot; if it comes back to its start without finding one, it
// raises instead of looping.
uint64_t MultiIntegerHashMap::FindRecord(ThreadStruct* ts, const int64_t* keys, bool insert) {
  // Compares the integers only, so an equal text at another offset still takes the full probe. The
  // current record may be a different slot, so callers load the position they get back.
  if (rememberedPosition != INTEGER_HASH_MAP_NULL_RECORD_POS &&
      memcmp(keys, rememberedKey, keyBytes) == 0)
    return rememberedPosition;
  uint64_t start = StartSlot(ts, keys);
  uint64_t position = start;
  // The loop below then normally stops at its first slot, which it loads as the current record.
  if (inMemory) position = ProbeInMemory(ts, keys, start);
  while (true) {
    LoadSlot(ts, position);
    uint32_t state = CurrentState();
    if (state == kSlotEmpty) break;
    if (state == kSlotOccupied) {
      memcpy(tempKey, currentRecord + kKeysOffset, keyBytes);
      if (KeysMatch(ts, tempKey, keys)) {
        memcpy(rememberedKey, keys, keyBytes);
        rememberedPosition = position;
        return position;
      }
    }
    position++;
    if (position == slotCount) position = 0;
    if (position == start) {
      RaiseInternalMultiIntegerHashMap(ts, "Internal: MultiIntegerHashMap::FindRecord(): Linear probe wrapped around",
                    __LINE__);
    }
  }
  if (!insert) return INTEGER_HASH_MAP_NULL_RECORD_POS;

  uint32_t occupied = kSlotOccupied;
  memcpy(currentRecord, &occupied, sizeof occupied);
  // A new record's value starts at 0, so FindOrInsertValue can hand it out as a fresh counter or
  // total.
  memset(currentRecord + kValueOffset, 0, 8);
  memcpy(currentRecord + kKeysOffset, keys, keyBytes);
  currentDirty = true;
  usedCount++;
  // Doubling past half full keeps probes short and leaves empty slots to end them. From 1 slot,
  // the first insert gives 2 > 1 and grows to 2, the second 4 > 2 and grows to 4, the third 6 > 4
  // and grows to 8.
  if (expandable && 2 * usedCount > slotCount) {
    if (rehashing) {
      RaiseInternalMultiIntegerHashMap(ts, sstring("Internal: attempt to rehash ") + name +
                            ", but we are already rehashing it",
                    __LINE__);
    }
    ResizeBuffer(ts, 2 * slotCount);
    // The resize wrote the new record back and moved it with the others, so its old position no
    // longer holds.
    position = FindRecord(ts, keys, false);
  }
  memcpy(rememberedKey, keys, keyBytes);
  rememberedPosition = position;
  return position;
}

uint64_t MultiIntegerHashMap::ProbeInMemory(ThreadStruct* ts, const int64_t* keys, uint64_t start) {
  // The slots are read where they lie; only the slot found becomes the current record.
  // The current record may be newer than its slot: it is written back first.
  FlushCurrentRecord(ts);
  // Matching only reads the slots, so this pointer stays good for the whole probe.
  const char* slots = memorySlots.data();
  uint64_t position = start;
  while (true) {
    const char* record = slots + static_cast<int64_t>(position) * recordSize;
    uint32_t state;
    memcpy(&state, record, sizeof state);
    if (state != kSlotOccupied) return position;
    memcpy(tempKey, record + kKeysOffset, keyBytes);
    if (KeysMatch(ts, tempKey, keys)) return position;
    position++;
    if (position == slotCount) position = 0;
    if (position == start)
      RaiseInternalMultiIntegerHashMap(ts, "Internal: MultiIntegerHashMap::FindRecord(): Linear probe wrapped around", __LINE__);
  }
}

int64_t* MultiIntegerHashMap::FindOrInsertValue(ThreadStruct* ts, const int64_t* keys) {
  uint64_t position = FindRecord(ts, keys, true);
  LoadSlot(ts, position);
  return CurrentValue();
}

// Does nothing unless the map is empty, expandable and in memory. For 100 records of 39 bytes from
// 1 slot it goes to 256 slots (9984 bytes); with a limit of 5000 bytes it stops at 128 (4992
// bytes).
void MultiIntegerHashMap::Reserve(ThreadStruct* ts, int64_t records) {
  if (usedCount != 0 || !expandable || !inMemory) return;
  uint64_t slots = slotCount;
  // Room for the records without a doubling (the map doubles past half full, so half
  // full is room enough), within the memory bound.
  while (static_cast<int64_t>(slots) < 2 * records &&
         static_cast<int64_t>(2 * slots) * recordSize <= memoryLimitBytes)
    slots *= 2;
  if (slots != slotCount) ResizeBuffer(ts, slots);
}

// Returns null for a missing key and inserts nothing.
int64_t* MultiIntegerHashMap::GetValue(ThreadStruct* ts, const int64_t* keys) {
  uint64_t position = FindRecord(ts, keys, false);
  if (position == INTEGER_HASH_MAP_NULL_RECORD_POS) return nullptr;
  LoadSlot(ts, position);
  return CurrentValue();
}

void MultiIntegerHashMap::SetValue(ThreadStruct* ts, const int64_t* keys, int64_t value) {
  uint64_t position = FindRecord(ts, keys, true);
  if (position == INTEGER_HASH_MAP_NULL_RECORD_POS)
    RaiseInternalMultiIntegerHashMap(ts, "Internal: got INTEGER_HASH_MAP_NULL_RECORD_POS as recordPos in SetValue()",
                  __LINE__);
  // Needed when FindRecord answered from the remembered position, as another slot may have been
  // loaded since.
  LoadSlot(ts, position);
  memcpy(currentRecord + kValueOffset, &value, sizeof value);
  uint32_t occupied = kSlotOccupied;
  memcpy(currentRecord, &occupied, sizeof occupied);
  currentDirty = true;
}

// Either completes or puts the old table back and rethrows. New slots must number at least twice
// usedCount, or reinserting trips the growth check in FindRecord while rehashing is set.
void MultiIntegerHashMap::ResizeBuffer(ThreadStruct* ts, uint64_t newSlotCount) {
  if (!expandable && newSlotCount != slotCount) {
    RaiseInternalMultiIntegerHashMap(ts, sstring("Internal: MultiIntegerHashMap ") + name +
                          " is not expandable, but ResizeBuffer() was called",
                  __LINE__);
  }
  if (newSlotCount == 0 || newSlotCount < usedCount) {
    RaiseInternalMultiIntegerHashMap(ts, sstring("Internal: MultiIntegerHashMap ") + name + " cannot hold " +
                          DecimalText(static_cast<int64_t>(usedCount)) + " keys in " +
                          DecimalText(static_cast<int64_t>(newSlotCount)) + " slots",
                  __LINE__);
  }
  // The last change must reach the old table before it is read. Dropping the position then keeps
  // the next LoadSlot from writing an old record into the new table.
  FlushCurrentRecord(ts);
  currentPosition = INTEGER_HASH_MAP_NULL_RECORD_POS;
  rememberedPosition = INTEGER_HASH_MAP_NULL_RECORD_POS;

  if (inMemory && static_cast<int64_t>(newSlotCount) * recordSize <= memoryLimitBytes) {
    // After the swap, old holds the records and memorySlots the larger zeroed block; the failure
    // path swaps them back.
    std::vector<char> old(static_cast<size_t>(static_cast<int64_t>(newSlotCount) * recordSize), 0);
    old.swap(memorySlots);
    uint64_t oldCount = slotCount;
    uint64_t oldUsed = usedCount;
    slotCount = newSlotCount;
    usedCount = 0;
    rehashing = true;
    try {
      ReinsertRecords(ts, old.data(), static_cast<int64_t>(oldCount));
      FlushCurrentRecord(ts);
    } catch (...) {
      currentPosition = INTEGER_HASH_MAP_NULL_RECORD_POS;
      currentDirty = false;
      rememberedPosition = INTEGER_HASH_MAP_NULL_RECORD_POS;
      memorySlots.swap(old);
      slotCount = oldCount;
      usedCount = oldUsed;
      rehashing = false;
      throw;
    }
    rehashing = false;
    return;
  }

  // The number goes up even when the resize fails, so each expansion tries a new name.
  sstring newPath = path + ".expanded" + DecimalText(expansionGeneration);
  expansionGeneration++;
  const bool fromMemory = inMemory;
  // From memory this may be null, when the map never opened a file. Otherwise Backing sets
  // currentPath as it opens one, so oldPath has to be read after this line.
  PagingCachingBuffer* oldBuffer = fromMemory ? buffer : Backing(ts);
  sstring oldPath = currentPath;
  uint64_t oldCount = slotCount;
  uint64_t oldUsed = usedCount;
  DeleteFileWithRetry(ts, newPath, false);
  PagingCachingBuffer* newBuffer = OpenFile(ts, newPath);
  // The file lives as long as the map, whose owner may outlive the thread that grew it (a
  // helper adding rows for the owner ends before the map is freed): what its closing has
  // to say goes to the owner.
  newBuffer->threadStruct = threadStruct;
  buffer = newBuffer;
  currentPath = newPath;
  slotCount = newSlotCount;
  usedCount = 0;
  rehashing = true;
  try {
    // Zero bytes are empty slots.
    newBuffer->ExtendFile(ts, static_cast<int64_t>(newSlotCount) * recordSize);
    // From memory, the map goes on in the file from here.
    inMemory = false;
    if (fromMemory) {
      ReinsertRecords(ts, memorySlots.data(), static_cast<int64_t>(oldCount));
    } else {
      for (uint64_t first = 0; first < oldCount; first += kResizeBlockRecords) {
        // The last block may be short: 4 old slots are read as one block of 4, not 256.
        int64_t n = std::min<int64_t>(kResizeBlockRecords, static_cast<int64_t>(oldCount - first));
        oldBuffer->ReadWrite(ts, static_cast<int64_t>(first) * recordSize, otherRecord, n * recordSize, false);
        ReinsertRecords(ts, otherRecord, n);
      }
    }
    // The last record moved is still only in currentRecord; writing it inside the try lets a
    // failed write bring back the old table.
    FlushCurrentRecord(ts);
  } catch (...) {
    inMemory = fromMemory;
    // Back to the old file, as it was before the call.
    currentPosition = INTEGER_HASH_MAP_NULL_RECORD_POS;
    currentDirty = false;
    rememberedPosition = INTEGER_HASH_MAP_NULL_RECORD_POS;
    // The new file is closed before it is deleted. The old file and memorySlots were only read
    // from, so restoring the members is enough.
    delete newBuffer;
    DeleteFileWithRetry(ts, newPath, false);
    buffer = oldBuffer;
    currentPath = oldPath;
    slotCount = oldCount;
    usedCount = oldUsed;
    rehashing = false;
    throw;
  }
  rehashing = false;
  // Swapping with an empty vector gives the memory back, which clear() need not do. The old
  // storage goes only now, when every record is in the new file.
  std::vector<char>().swap(memorySlots);
  delete oldBuffer;
  if (!oldPath.IsEmpty()) DeleteFileWithRetry(ts, oldPath, false);
}
