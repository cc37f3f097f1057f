#include "core/fstring.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/memory_manager.h"
#include "core/thread_struct.h"

namespace {
const uint64_t kRecordsPerBlock = 1000;

// A kept block and which of its records are still in use. The last record given back
// frees the block; that may happen on any thread (a node of a shared tree freed by
// another context), so the kept blocks are looked up under a process-wide lock. The
// same lock orders a record given back on another thread against its owner's end: the
// owner clears the records' owner under it, and a record given back elsewhere is read
// and handed to its owner under it.
struct KeptBlock {
  std::vector<bool> inUse;
  int64_t count = 0;
};
struct KeptBlocks {
  std::mutex lock;
  std::map<const fstring*, KeptBlock> byStart;  // by the block's first record
};
// Never destroyed: records may be given back while the process exits.
KeptBlocks& Kept() {
  static KeptBlocks* kept = new KeptBlocks();
  return *kept;
}

// Counts a kept record as given back; returns its block when it was the last one, for
// the caller to free once the lock is let go. The caller holds the lock.
fstring* ForgetKeptRecord(KeptBlocks& kept, const fstring* record) {
  auto it = kept.byStart.upper_bound(record);
  if (it == kept.byStart.begin()) return nullptr;
  --it;
  uint64_t index = static_cast<uint64_t>(record - it->first);
  if (index >= kRecordsPerBlock || !it->second.inUse[index]) return nullptr;
  it->second.inUse[index] = false;
  if (--it->second.count > 0) return nullptr;
  fstring* emptied = const_cast<fstring*>(it->first);
  kept.byStart.erase(it);
  return emptied;
}

// A record back in a pool keeps a small buffer for its next text.
void ShrinkForReuse(fstring* record) {
  if (record->capacity <= 40) return;
  MM_FREE(record->buffer);
  record->buffer = static_cast<char*>(malloc(10));
  if (record->buffer == nullptr) throw std::bad_alloc();
  record->capacity = 10;
}
}

void fstring::Grow() {
  uint64_t newCapacity = (2 * length + 1) * 2;
  if (newCapacity < 4) newCapacity = 4;
  buffer = static_cast<char*>(MM_REALLOCATE(owner, buffer, newCapacity, "fstring buffer"));
  capacity = newCapacity;
}

void fstring::Release() {
  ThreadStruct* holder = owner.load(std::memory_order_acquire);
  if (holder != nullptr && holder == CurrentThreadStruct()) {
    // Only the owner's thread clears its records' owner, so on it the record stays its.
    ShrinkForReuse(this);
    length = 0;
    holder->freeFstrings.push_back(this);
    return;
  }
  // Another context's record, or one whose context has ended: which of the two is
  // settled under the lock its owner ends under.
  fstring* emptied = nullptr;
  {
    KeptBlocks& kept = Kept();
    std::lock_guard<std::mutex> hold(kept.lock);
    holder = owner.load(std::memory_order_relaxed);
    if (holder != nullptr) {
      ShrinkForReuse(this);
      length = 0;
      holder->returnedFstrings.push_back(this);
      holder->returnedFstringCount.fetch_add(1, std::memory_order_release);
      return;
    }
    // Kept while a node used it: its text goes, the record is not used again.
    MM_FREE(buffer);
    buffer = nullptr;
    capacity = 0;
    length = 0;
    emptied = ForgetKeptRecord(kept, this);
  }
  delete[] emptied;  // this record with it
}

void fstring::AppendFrom(const char* s, int64_t offset) {
  if (s == nullptr) return;
  for (const char* p = s + offset; *p; p++) {
    if (length + 1 >= capacity) Grow();
    buffer[length++] = *p;
  }
}

void fstring::Append(const char* s) { AppendFrom(s, 0); }

void fstring::Append(const sstring& s) { AppendFrom(s.text, 0); }

void fstring::Assign(const char* s) {
  length = 0;
  AppendFrom(s, 0);
}

void fstring::AssignFrom(const char* s, int64_t offset) {
  length = 0;
  AppendFrom(s, offset);
}

void fstring::AppendFstring(fstring* other) {
  if (other == this) {
    // Appending a record to itself: copy the text first.
    sstring copy(Terminated());
    AppendFrom(copy.text, 0);
    return;
  }
  AppendFrom(other->Terminated(), 0);
}

void fstring::AppendChar(char c) {
  if (c == 0) return;
  if (length + 1 >= capacity) Grow();
  buffer[length++] = c;
}

void fstring::AssignBytes(const char* data, int64_t offset, int64_t n) {
  if (n < 0) n = 0;
  if (static_cast<uint64_t>(n) + 2 >= capacity) {
    uint64_t newCapacity = 2 * static_cast<uint64_t>(n) + 4;
    buffer = static_cast<char*>(MM_REALLOCATE(owner, buffer, newCapacity, "fstring buffer"));
    capacity = newCapacity;
  }
  const char* src = data + offset;
  const void* zero = memchr(src, 0, static_cast<size_t>(n));
  size_t count = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - src) : static_cast<size_t>(n);
  memmove(buffer, src, count);
  length = count;
  buffer[length] = 0;
}

void fstring::Reserve(uint64_t n) {
  if (n >= capacity) {
    uint64_t newCapacity = 2 * n;
    if (newCapacity < 4) newCapacity = 4;
    buffer = static_cast<char*>(MM_REALLOCATE(owner, buffer, newCapacity, "fstring buffer"));
    capacity = newCapacity;
  }
}

void fstring::ReplaceAll(ThreadStruct* ts, const char* needle, const char* replacement) {
  if (needle == nullptr || needle[0] == 0) return;
  const char* result = ::ReplaceAll(ts, Terminated(), needle, replacement, true);
  Assign(result);
}

const char* fstring::Terminated() {
  if (length + 1 > capacity) Grow();
  buffer[length] = 0;
  return buffer;
}

bool fstring::ContainsChar(char c) const {
  return buffer != nullptr && memchr(buffer, c, length) != nullptr;
}

fstring* ThreadStruct::GetFstring(const char* s) {
  if (s == nullptr) s = "";
  if (freeFstrings.empty() && returnedFstringCount.load(std::memory_order_acquire) > 0) {
    std::lock_guard<std::mutex> hold(Kept().lock);
    freeFstrings.swap(returnedFstrings);
    returnedFstringCount.store(0, std::memory_order_relaxed);
  }
  if (!freeFstrings.empty()) {
    fstring* f = freeFstrings.back();
    freeFstrings.pop_back();
    f->length = 0;
    f->Append(s);
    return f;
  }
  if (currentFstringBlock == nullptr ||
      static_cast<uint64_t>(nextFstringIndex) >= kRecordsPerBlock) {
    currentFstringBlock = new fstring[kRecordsPerBlock];
    fstringBlocks.push_back(currentFstringBlock);
    nextFstringIndex = 0;
  }
  fstring* f = &currentFstringBlock[nextFstringIndex++];
  f->owner.store(this, std::memory_order_relaxed);
  uint64_t n = strlen(s);
  f->length = n;
  f->capacity = n + 1;
  f->buffer = static_cast<char*>(MM_ALLOCATE(this, n + 1, "fstring buffer"));
  memcpy(f->buffer, s, n + 1);
  return f;
}

fstring* ThreadStruct::GetEmptyFstring() { return GetFstring(""); }

void ThreadStruct::FreeFstringBlocks() {
  // A record still in use when the context ends holds the text of a node that outlives
  // the context (a node this thread added to a shared tree, or a value it handed on). Its
  // block is kept and the record is left without an owner, which it then needs for
  // nothing but giving its text back (fstring::Release); the last one given back frees
  // the block. Every other record goes. All under the registry's lock: a record given
  // back on another thread meanwhile is either among those returned here, or finds
  // itself without an owner.
  KeptBlocks& registry = Kept();
  std::lock_guard<std::mutex> hold(registry.lock);
  freeFstrings.insert(freeFstrings.end(), returnedFstrings.begin(), returnedFstrings.end());
  returnedFstrings.clear();
  returnedFstringCount.store(0, std::memory_order_relaxed);
  std::unordered_set<const fstring*> free(freeFstrings.begin(), freeFstrings.end());
  for (fstring* block : fstringBlocks) {
    uint64_t carved = block == currentFstringBlock ? static_cast<uint64_t>(nextFstringIndex) : kRecordsPerBlock;
    KeptBlock kept;
    for (uint64_t i = 0; i < carved; i++) {
      if (block[i].owner.load(std::memory_order_relaxed) == this && free.count(&block[i]) == 0) {
        if (kept.inUse.empty()) kept.inUse.assign(kRecordsPerBlock, false);
        kept.inUse[i] = true;
        kept.count++;
      }
    }
    for (uint64_t i = 0; i < kRecordsPerBlock; i++) {
      fstring& record = block[i];
      if (kept.count > 0 && kept.inUse[i]) {
        record.owner.store(nullptr, std::memory_order_relaxed);
        continue;
      }
      if (record.owner.load(std::memory_order_relaxed) == nullptr) continue;
      MM_FREE(record.buffer);
      record.buffer = nullptr;
      record.capacity = 0;
      record.length = 0;
      record.owner.store(nullptr, std::memory_order_relaxed);
    }
    if (kept.count == 0) {
      delete[] block;
      continue;
    }
    registry.byStart.emplace(block, std::move(kept));
  }
  fstringBlocks.clear();
  freeFstrings.clear();
  currentFstringBlock = nullptr;
  nextFstringIndex = 0;
}

int64_t KeptFstringBlockCount() {
  KeptBlocks& kept = Kept();
  std::lock_guard<std::mutex> hold(kept.lock);
  return static_cast<int64_t>(kept.byStart.size());
}
