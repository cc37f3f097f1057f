// Temporary strings: C texts carved one after another from large per-thread pools and
// reclaimed all at once by ResetTempStrings. Carving is a bound check and a bump.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/memory_manager.h"
#include "core/thread_struct.h"

namespace {
const int64_t kStandardPoolSize = 1000000;
// A thread starts with a small pool: most carve a few kilobytes a line (the log
// reader, the storing side), and memory that is new to the process costs a page fault
// and the kernel's clearing of it, a huge page at a time on the huge-page heap,
// touched or not. A thread whose line outgrows it moves to a standard pool for good
// (the small one is freed with the next reset).
const int64_t kFirstPoolSize = 65536;
const int64_t kScratchSize = 100000;
const size_t kRetiredPoolWarningCount = 100;
}  // namespace

void ThreadStruct::InitTempStrings() {
  tempStringScratch = static_cast<char*>(MM_ALLOCATE(this, kScratchSize, "temporary string buffer"));
  tempStringPool = static_cast<char*>(MM_ALLOCATE(this, kFirstPoolSize + 1, "temporary string pool"));
  tempStringPoolSize = kFirstPoolSize;
  tempStringUsed = 0;
}

void ThreadStruct::NewTempStringPool(int64_t size) {
  if (tempStringPool != nullptr) retiredTempStringPools.push_back(tempStringPool);
  tempStringPool = static_cast<char*>(MM_ALLOCATE(this, size + 1, "temporary string pool"));
  tempStringPoolSize = size;
  tempStringUsed = 0;
  if (retiredTempStringPools.size() > kRetiredPoolWarningCount) {
    printf("#### WARNING: PROBABLE MEMORY LEAK; WE NOW HAVE %zu TEMP STRING POOLS\n",
           retiredTempStringPools.size());
    fflush(stdout);
  }
}

void ThreadStruct::NewStandardTempStringPool() { NewTempStringPool(kStandardPoolSize); }

char* ThreadStruct::CarveTempString(int64_t need) {
  if (tempStringUsed + need + 1 > tempStringPoolSize) {
    if (need + 1 > kStandardPoolSize)
      NewTempStringPool(need);
    else
      NewStandardTempStringPool();
  }
  char* p = tempStringPool + tempStringUsed;
  tempStringUsed += need;
  return p;
}

void ThreadStruct::FreeRetiredTempStringPools() {
  for (char* pool : retiredTempStringPools) MM_FREE(pool);
  retiredTempStringPools.clear();
}

ThreadStruct::TempStringMark ThreadStruct::MarkTempStrings() const {
  return TempStringMark{tempStringPool, tempStringPoolSize, tempStringUsed, retiredTempStringPools.size(),
                        tempStringResets};
}

void ThreadStruct::RewindTempStrings(const TempStringMark& mark) {
  // A reset since the mark has reclaimed the pools already; what the mark names may be
  // gone.
  if (mark.resets != tempStringResets || mark.pool == nullptr) return;
  if (retiredTempStringPools.size() > mark.retired) {
    // New pools were started after the mark: the marked pool is the first one retired
    // since, and the current pool again; the later ones go.
    for (size_t i = mark.retired + 1; i < retiredTempStringPools.size(); i++) MM_FREE(retiredTempStringPools[i]);
    MM_FREE(tempStringPool);
    retiredTempStringPools.resize(mark.retired);
    tempStringPool = mark.pool;
    tempStringPoolSize = mark.poolSize;
  }
  tempStringUsed = mark.used;
}

void ThreadStruct::FreeTempStrings() {
  tempStringResets++;
  for (char* pool : retiredTempStringPools) MM_FREE(pool);
  retiredTempStringPools.clear();
  MM_FREE(tempStringPool);
  tempStringPool = nullptr;
  MM_FREE(tempStringScratch);
  tempStringScratch = nullptr;
  tempStringUsed = 0;
  tempStringPoolSize = 0;
}

char* ThreadStruct::TempStrdup(const char* s) {
  if (s == nullptr) s = "";
  int64_t n = static_cast<int64_t>(strlen(s));
  char* p = CarveTempString(n + 1);
  memcpy(p, s, static_cast<size_t>(n) + 1);
  return p;
}

char* ThreadStruct::TempSubstring(const char* s, int64_t start, int64_t n) {
  if (n < 0) n = 0;
  const char* src = s + start;
  int64_t len = 0;
  while (len < n && src[len] != 0) len++;
  char* p = CarveTempString(len + 1);
  memcpy(p, src, static_cast<size_t>(len));
  p[len] = 0;
  return p;
}

char* ThreadStruct::TempConcat2(const char* a, const char* b) {
  size_t la = strlen(a), lb = strlen(b);
  char* p = CarveTempString(static_cast<int64_t>(la + lb + 1));
  memcpy(p, a, la);
  memcpy(p + la, b, lb + 1);
  return p;
}

char* ThreadStruct::TempConcat3(const char* a, const char* b, const char* c) {
  size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
  char* p = CarveTempString(static_cast<int64_t>(la + lb + lc + 1));
  memcpy(p, a, la);
  memcpy(p + la, b, lb);
  memcpy(p + la + lb, c, lc + 1);
  return p;
}

char* ThreadStruct::Concat4(const char* a, const char* b, const char* c, const char* d) {
  size_t la = strlen(a), lb = strlen(b), lc = strlen(c), ld = strlen(d);
  char* p = CarveTempString(static_cast<int64_t>(la + lb + lc + ld + 1));
  memcpy(p, a, la);
  memcpy(p + la, b, lb);
  memcpy(p + la + lb, c, lc);
  memcpy(p + la + lb + lc, d, ld + 1);
  return p;
}

char* ReplaceAll(ThreadStruct* ts, const char* text, const char* needle,
                 const char* replacement, bool useMemoryManager) {
  if (text == nullptr) text = "";
  if (replacement == nullptr) replacement = "";
  size_t needleLength = needle == nullptr ? 0 : strlen(needle);
  // An empty needle makes no progress: the text comes back unchanged.
  if (needleLength == 0) return ts->TempStrdup(text);

  size_t textLength = strlen(text);
  size_t replacementLength = strlen(replacement);
  size_t areaSize = 2 * textLength + replacementLength + 2;
  char* area = useMemoryManager
                   ? static_cast<char*>(MM_ALLOCATE(ts, areaSize, "allocating temporary memory block for ReplaceAll"))
                   : static_cast<char*>(malloc(areaSize));
  if (area == nullptr) throw std::bad_alloc();
  size_t used = 0;
  const char* p = text;
  while (*p) {
    bool match = strncmp(p, needle, needleLength) == 0;
    size_t step = match ? replacementLength : 1;
    if (used + step + 1 > areaSize) {
      while (used + step + 1 > areaSize) areaSize *= 2;
      if (useMemoryManager) {
        area = static_cast<char*>(MM_REALLOCATE(ts, area, areaSize, "allocating larger temporary memory block for ReplaceAll"));
      } else {
        char* grown = static_cast<char*>(realloc(area, areaSize));
        if (grown == nullptr) {
          free(area);
          throw std::bad_alloc();
        }
        area = grown;
      }
    }
    if (match) {
      memcpy(area + used, replacement, replacementLength);
      used += replacementLength;
      p += needleLength;
    } else {
      area[used++] = *p++;
    }
  }
  area[used] = 0;

  // Place the result on an 8-byte boundary in the pool.
  int64_t need = static_cast<int64_t>(used) + 10;
  if (ts->tempStringUsed + need + 1 > ts->tempStringPoolSize) {
    if (need + 1 > 1000000)
      ts->NewTempStringPool(need + 9);
    else
      ts->NewStandardTempStringPool();
  }
  int64_t offset = (ts->tempStringUsed + 7) & ~static_cast<int64_t>(7);
  char* result = ts->tempStringPool + offset;
  memcpy(result, area, used + 1);
  ts->tempStringUsed = offset + static_cast<int64_t>(used) + 2;
  if (useMemoryManager)
    MM_FREE(area);
  else
    free(area);
  return result;
}
