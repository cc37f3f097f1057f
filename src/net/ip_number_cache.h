// The IP-number cache: dotted IPv4 addresses (as integers) to host names, kept in memory
// for the life of the process and shared by every profile and run in it. Log reading
// asks it before it starts a reverse lookup and stores every outcome in it, so that an
// address is looked up at most once per process.
//
// An open-addressing hash table whose slots hold the key and the offset of the name in
// one growing pool of NUL-terminated names. Key 0 marks an empty slot, so "0.0.0.0" (and
// any text that reads as 0) is never stored. The table doubles once it is more than
// about 60 % full, so that a walk from a home slot stays short.
//
// Additions hold the cache's lock; creation holds a process-wide mutex. A name returned
// by a look-up stays valid until the next addition (which may move the pool).
#pragma once

#include <cstdint>

class ThreadStruct;

// The address as an integer: a * 2^24 + b * 2^16 + c * 2^8 + d, each part the decimal
// value at its start (blanks and a sign allowed before the first). Missing parts count
// 0; no range check ("300.1.1.1" gives 300 * 2^24 + 65793). Null gives 0.
int64_t IPNumberToInteger(ThreadStruct* ts, const char* text);

// Creates the cache (1000 slots, a 10000-byte pool) unless it exists.
void InitializeIPNumberCache(ThreadStruct* ts);
// Makes sure the cache exists; its contents are kept.
void ResetIPNumberCacheState(ThreadStruct* ts);
// The cached host name of the address (a pointer into the pool), or null.
const char* LookUpIPNumberInCache(ThreadStruct* ts, const char* text);
// Stores the name of the key (replacing an earlier one). Key 0 is never stored.
void AddHostnameToIPCache(ThreadStruct* ts, int64_t key, const char* hostname);
void AddHostnameToIPCacheByText(ThreadStruct* ts, const char* text, const char* hostname);
// The slot holding the key, or the first empty slot of its walk.
uint64_t FindIPCacheSlot(ThreadStruct* ts, int64_t key);
// Doubles the table and re-inserts every key.
void ExpandIPCacheHashTable(ThreadStruct* ts);
// Frees the table and the pool; the next use creates them again.
void FreeIPNumberCache();

// What the cache holds now (for tests and benchmarks): slots, keys stored, pool bytes
// allocated and in use.
struct IPNumberCacheStatistics {
  uint64_t slotCount = 0;
  uint64_t keyCount = 0;
  int64_t poolSize = 0;
  int64_t poolUsed = 0;
};
IPNumberCacheStatistics GetIPNumberCacheStatistics();
