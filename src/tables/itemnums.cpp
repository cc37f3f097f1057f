#include "tables/itemnums.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config_access.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/memory_manager.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/paging_caching_buffer.h"
#include "core/pending_services.h"
#include "core/random_value_table.h"
#include "core/sync_batch.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "tables/integer_hash_map.h"
#include "tables/itemnums_database.h"
#include "tables/table_support.h"

namespace {

const int64_t kHeaderBytesItemnums = 24;
// The first word of a header written at a clean close; any other value means the
// dictionary was changed since and the other two words may be stale.
const int64_t kHeaderClean = 24;
const int64_t kHeaderDirty = 0;
const int64_t kNewPoolBytes = 10000;
const int64_t kPoolStart = 8;
const int64_t kNewSlotCount = 1000;
const int64_t kNewOffsetsBytes = 8000;
// Hash tables from the first of these sizes up to the second grow four times over; the
// others double, so that a very large field's slot file is at most twice what it needs.
const int64_t kQuadrupleFromSlots = 16000;
const int64_t kQuadrupleBelowSlots = 4000000;
// Past this many items every expansion warns that the field is highly unique.
const int64_t kHighlyUniqueItems = 5000000;
// Pool files grow by their size, but by no more than this at once.
const int64_t kMaxPoolGrowth = int64_t{64} << 20;
// A slot file up to this many slots is rebuilt in memory when it grows (8 bytes each).
const int64_t kRehashInMemorySlots = int64_t{4} << 20;
// Entries read at once when the files are scanned.
const int64_t kScanBlockEntries = 8192;
// Deferred texts and offsets are written out once this many bytes of them wait.
const int64_t kDeferredWriteBound = int64_t{1} << 20;

// Recent lookups: one entry per this many hash slots, at least and at most this many
// entries.
const int64_t kSlotsPerRecentLookup = 16;
const int64_t kMinRecentLookups = 64;
const int64_t kMaxRecentLookups = 32768;

const int kTableEngineCategory = 23;  // "Q"
const int kWarningCategory = 3;

const char* const kRootText = "";

std::atomic<ItemnumsFieldInfoFunction> fieldInfoFunction{nullptr};

// The dictionaries that defer their writes, so that they can be written out before
// another process reads their files.
std::mutex deferringLock;
std::vector<Itemnums*>& DeferringDictionaries() {
  static std::vector<Itemnums*>* list = new std::vector<Itemnums*>;
  return *list;
}

void ForgetDeferring(Itemnums* dictionary) {
  std::lock_guard<std::mutex> hold(deferringLock);
  std::vector<Itemnums*>& list = DeferringDictionaries();
  list.erase(std::remove(list.begin(), list.end(), dictionary), list.end());
}

// Bytes a-z folded to A-Z; every other byte stays.
struct FoldTable {
  unsigned char upper[256];
  unsigned char same[256];
  constexpr FoldTable() : upper(), same() {
    for (int c = 0; c < 256; c++) {
      same[c] = static_cast<unsigned char>(c);
      upper[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
  }
};
constexpr FoldTable kFold;

sstring Dec(int64_t n) { return DecimalText(n); }

// Puts the numbers read from a hash table's slots into ascending order. They are
// distinct and lie between 1 and the dictionary's largest number, so a bitmap by number
// orders them in one pass over them and one over the bitmap's words, where a sort took
// n log n steps: a growth in an update orders every number the field ever had. Anything
// else (a number outside that range, or one found in two slots) is sorted as before.
void OrderSlotNumbers(std::vector<int64_t>& nums, int64_t largest) {
  if (nums.size() < 2) return;
  if (largest <= 0 || static_cast<uint64_t>(largest) > nums.size() * uint64_t{64}) {
    std::sort(nums.begin(), nums.end());
    return;
  }
  std::vector<uint64_t> seen(static_cast<size_t>(largest / 64 + 1), 0);
  for (const int64_t n : nums) {
    if (n <= 0 || n > largest) {
      std::sort(nums.begin(), nums.end());
      return;
    }
    uint64_t& word = seen[static_cast<size_t>(n >> 6)];
    const uint64_t bit = uint64_t{1} << (n & 63);
    if ((word & bit) != 0) {
      std::sort(nums.begin(), nums.end());
      return;
    }
    word |= bit;
  }
  size_t at = 0;
  for (size_t w = 0; w < seen.size(); w++) {
    for (uint64_t word = seen[w]; word != 0; word &= word - 1)
      nums[at++] = static_cast<int64_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(word)));
  }
}

// ---- Paged-file access ----
//
// The dictionary reads its files a few bytes at a time on the hottest path of a
// database build, so it reads resident pages in place instead of copying through
// ReadWrite. The caller holds the buffer's memoryCleanupLock, so no other thread can
// drop the page; the pointer is used before this thread loads any other page.

// The bytes from offset to the end of its page (or of the file); available gets their
// count, 0 past the end of the file.
inline const char* PageBytes(ThreadStruct* ts, PagingCachingBuffer* b, int64_t offset,
                             int64_t& available) {
  if (offset >= b->fileSize) {
    available = 0;
    return nullptr;
  }
  PageInfo& pi = b->GetPageInfo(ts, offset >> b->pageSizeBits, true);
  available = std::min(pi.endOffset, b->fileSize) - offset;
  return pi.buffer + (offset - pi.startOffset);
}

// Hands take(bytes, count) the parts, page by page, of the pool text at offset, up to
// its NUL; the end of the pool ends a damaged text. The caller holds the lock.
template <typename Take>
void ForEachPoolTextPart(ThreadStruct* ts, PagingCachingBuffer* pool, int64_t offset, Take take) {
  for (int64_t at = offset;;) {
    int64_t available;
    const char* bytes = PageBytes(ts, pool, at, available);
    if (available <= 0) return;
    const void* nul = memchr(bytes, 0, static_cast<size_t>(available));
    const int64_t part = nul != nullptr ? static_cast<const char*>(nul) - bytes : available;
    take(bytes, part);
    if (nul != nullptr) return;
    at += part;
  }
}

// Without the lock when the caller holds it already (a probe of the hash table).
inline int64_t ReadInt64AtHeld(ThreadStruct* ts, PagingCachingBuffer* b, int64_t offset) {
  int64_t available;
  const char* p = PageBytes(ts, b, offset, available);
  int64_t value;
  if (available >= 8) {
    memcpy(&value, p, 8);
  } else {
    b->ReadWrite(ts, offset, &value, 8, false);
  }
  return value;
}

inline int64_t ReadInt64At(ThreadStruct* ts, PagingCachingBuffer* b, int64_t offset) {
  MutexLockHolder hold(b->memoryCleanupLock);
  int64_t available;
  const char* p = PageBytes(ts, b, offset, available);
  int64_t value;
  if (available >= 8) {
    memcpy(&value, p, 8);
  } else {
    b->ReadWrite(ts, offset, &value, 8, false);
  }
  return value;
}

void WriteInt64At(ThreadStruct* ts, PagingCachingBuffer* b, int64_t offset, int64_t value) {
  b->Write(ts, offset, &value, 8);
}

// Reads entries [first, first + count) of a file of int64 values.
void ReadInt64Block(ThreadStruct* ts, PagingCachingBuffer* b, int64_t first, int64_t count,
                    int64_t* out) {
  b->ReadWrite(ts, first * 8, out, count * 8, false);
}

// Holds the cleanup locks of up to three paged buffers (null: none) for one scope.
class ProbeLocks {
 public:
  ProbeLocks(PagingCachingBuffer* a, PagingCachingBuffer* b, PagingCachingBuffer* c) : held{a, b, c} {
    for (PagingCachingBuffer* p : held)
      if (p != nullptr) p->memoryCleanupLock.Lock();
  }
  ~ProbeLocks() {
    for (int i = 2; i >= 0; i--)
      if (held[i] != nullptr) held[i]->memoryCleanupLock.Unlock();
  }
  ProbeLocks(const ProbeLocks&) = delete;
  ProbeLocks& operator=(const ProbeLocks&) = delete;

 private:
  PagingCachingBuffer* held[3];
};

bool ValidOffset(int64_t entry) { return entry != 0 && entry != -1; }

void StampOfStatus(const struct stat& st, int64_t stamp[5]) {
  stamp[0] = static_cast<int64_t>(st.st_ino);
  stamp[1] = static_cast<int64_t>(st.st_dev);
  stamp[2] = static_cast<int64_t>(st.st_size);
  stamp[3] = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp[4] = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// What tells one header file from the next: every write replaces the file whole (a new
// file renamed over it) or, in a build's own new folder, rewrites its bytes in place, so
// a header written since has another inode or other times. False when there is none.
bool HeaderStampOf(const sstring& path, int64_t stamp[5]) {
  struct stat st;
  if (stat(path.text, &st) != 0) return false;
  StampOfStatus(st, stamp);
  return true;
}

// Clean headers this process wrote in place (a build's own new folder), by path: the
// file as the write left it and the words written. Every session that changes a
// dictionary's files, in this process or another, first writes its header again (dirty),
// so while the file at the path is still that very one, its words are the ones written
// and the files are as the close that wrote it left them: its count needs no second
// read of the header and the pool's position, and an opening no second read of the
// header. Another process writes a header by renaming a new file over it (a new inode
// and new times); this process forgets the entry before it writes one.
struct WrittenHeader {
  int64_t stamp[5];
  int64_t words[3];
};
std::mutex writtenHeadersLock;
std::unordered_map<std::string, WrittenHeader>& WrittenHeaders() {
  static auto* headers = new std::unordered_map<std::string, WrittenHeader>();
  return *headers;
}

void ForgetWrittenHeader(const sstring& path) {
  std::lock_guard<std::mutex> hold(writtenHeadersLock);
  WrittenHeaders().erase(std::string(path.text, static_cast<size_t>(path.length)));
}

void RememberWrittenHeader(const sstring& path, const struct stat& written, const int64_t words[3]) {
  WrittenHeader entry;
  StampOfStatus(written, entry.stamp);
  std::copy(words, words + 3, entry.words);
  std::lock_guard<std::mutex> hold(writtenHeadersLock);
  WrittenHeaders()[std::string(path.text, static_cast<size_t>(path.length))] = entry;
}

// The words of the header at path when this process wrote that very file (stamp: the
// file as it is now, which the caller looked at); false otherwise, the entry dropped.
bool WordsOfWrittenHeader(const sstring& path, const int64_t stamp[5], int64_t words[3]) {
  std::lock_guard<std::mutex> hold(writtenHeadersLock);
  auto& headers = WrittenHeaders();
  auto it = headers.find(std::string(path.text, static_cast<size_t>(path.length)));
  if (it == headers.end()) return false;
  if (!std::equal(stamp, stamp + 5, it->second.stamp)) {
    headers.erase(it);
    return false;
  }
  std::copy(it->second.words, it->second.words + 3, words);
  return true;
}

// The count of a dictionary whose clean header this process wrote, while it is still
// that file: one look at the header. False (nothing asked of the system) for any other.
bool CountFromWrittenHeader(const sstring& headerPath, int64_t& count) {
  {
    std::lock_guard<std::mutex> hold(writtenHeadersLock);
    if (WrittenHeaders().count(std::string(headerPath.text, static_cast<size_t>(headerPath.length))) == 0)
      return false;
  }
  int64_t stamp[5];
  int64_t words[3];
  if (!HeaderStampOf(headerPath, stamp) || !WordsOfWrittenHeader(headerPath, stamp, words)) {
    ForgetWrittenHeader(headerPath);
    return false;
  }
  count = words[1];
  return true;
}

// The size of a file, or -1 when it is missing or not a plain file.
int64_t PlainFileSize(const sstring& path) {
  struct stat st;
  if (stat(path.text, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Reads size bytes at the start of path; false unless all of them were there.
bool ReadFileStart(const sstring& path, void* into, int64_t size) {
  int fd = open(path.text, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got = pread(fd, into, static_cast<size_t>(size), 0);
  close(fd);
  return got == size;
}

// The number of items of a dictionary on disk, from its header, without opening it:
// true only when opening would trust the header as it is (a clean close, data files of
// the sizes the header fits, a root item already there) and so would count the same.
// Anything else (a missing file, a dirty header, a folder moved aside) is left to the
// open, which repairs what it finds.
bool CountFromCleanHeader(const sstring& directory, const sstring& poolPath, const sstring& offsetsPath,
                          const sstring& numsPath, int64_t& count) {
  // The files lie in the folder: a folder that is missing, or not a folder, fails
  // their status calls, so it needs none of its own.
  if (directory.IsEmpty()) return false;
  int64_t poolSize = PlainFileSize(poolPath);
  int64_t offsetsSize = PlainFileSize(offsetsPath);
  int64_t numsSize = PlainFileSize(numsPath);
  if (poolSize < kPoolStart || offsetsSize < 0 || numsSize < 8) return false;
  sstring headerPath = JoinPath(directory, "header");
  if (PlainFileSize(headerPath) < kHeaderBytesItemnums) return false;
  int64_t words[3] = {0, 0, 0};
  int64_t poolPosition = 0;
  if (!ReadFileStart(headerPath, words, kHeaderBytesItemnums) || !ReadFileStart(poolPath, &poolPosition, 8)) return false;
  int64_t offsetsCapacity = offsetsSize / 8;
  int64_t slotCount = numsSize / 8;
  int64_t numItems = std::min(std::max<int64_t>(words[1], 0), std::max<int64_t>(offsetsCapacity - 1, 0));
  int64_t occupiedSlots = std::max<int64_t>(words[2], 0);
  bool trusted = words[0] == kHeaderClean && poolPosition >= kPoolStart && poolPosition <= poolSize &&
                 occupiedSlots <= slotCount;
  if (!trusted || numItems < 1) return false;
  count = numItems;
  return true;
}

// ---- Hash functions (over the stored bytes, folded by the table) ----

// mult_sum_c_i multiplies by an odd function of each byte, 2c + 1. Multiplying by the
// byte itself, as an even byte does, shifts the hash left: after the low bits of a few
// dozen even bytes the earlier bytes are gone entirely, and every text with the same
// long tail ("...xxxx", "...&utm_medium=email") lands on one slot.
inline uint64_t Odd(uint64_t c) { return 2 * c + 1; }

uint64_t HashMultSum(const unsigned char* s, int64_t n, const unsigned char* fold) {
  // h = (h + 1) * c + (i + 1) for every byte (c odd, above). Four steps make one
  // multiplication of h by c1c2c3c4 plus a term that does not depend on h, so the chain
  // of dependent multiplications is a quarter as long; the result is the same, modulo
  // 2^64.
  uint64_t h = 1;
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint64_t c1 = Odd(fold[s[i]]), c2 = Odd(fold[s[i + 1]]), c3 = Odd(fold[s[i + 2]]),
             c4 = Odd(fold[s[i + 3]]);
    uint64_t p = static_cast<uint64_t>(i) + 1;
    uint64_t k = c4 * (c3 * (c2 * (c1 + p) + c2 + p + 1) + c3 + p + 2) + c4 + p + 3;
    h = (c1 * c2) * (c3 * c4) * h + k;
  }
  for (; i < n; i++) h = (h + 1) * Odd(fold[s[i]]) + static_cast<uint64_t>(i + 1);
  return h;
}

uint64_t HashMultSum8(const unsigned char* s, int64_t n, const unsigned char* fold) {
  uint64_t h = 1;
  int64_t step = n / 8 + 1;
  uint64_t k = 1;
  for (int64_t i = 0; i < n; i += step, k++) h = (h + 1) * Odd(fold[s[i]]) + k;
  return h;
}

uint64_t HashShiftSum(const unsigned char* s, int64_t n, const unsigned char* fold) {
  uint64_t h = 1;
  uint64_t m = 65536;
  for (int64_t i = 0; i < n; i++) {
    uint64_t c = fold[s[i]];
    h = (h ^ (c * m)) + c + static_cast<uint64_t>(i);
    m *= 2;
    if (m == 0) m = 1;
  }
  return h;
}

uint64_t HashRandSum(const unsigned char* s, int64_t n, const unsigned char* fold) {
  uint64_t h = 1;
  for (int64_t i = 0; i < n; i++) h += RandomValueTable[fold[s[i]]];
  return h;
}

uint64_t HashRandSumShift(const unsigned char* s, int64_t n, const unsigned char* fold) {
  const uint64_t kLimit = (uint64_t{1} << 62) - 1;
  uint64_t h = 1;
  uint64_t m = 1;
  for (int64_t i = 0; i < n; i++) {
    h = h + (RandomValueTable[fold[s[i]]] + RandomValueTable[h & 0xFFFF]) * m;
    m *= 8;
    if (m > kLimit) m = 1;
  }
  return h;
}

// ---- Host compact form ----

// True for a canonical dotted quad: four parts of 1-3 digits, each at most 255, without
// leading zeros ("0" itself is fine). The octets go to octets.
// The start slot of a hash. The functions above leave their low bits weakly mixed (a
// product's low bits depend only on the factors' low bits), so the whole hash is mixed
// before it is reduced to a slot.
inline uint64_t MixHash(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

inline int64_t StartSlotOf(uint64_t h, int64_t slotCount) {
  h = MixHash(h);
  // The high half of h x slotCount: h scaled onto [0, slotCount) without a division.
  return static_cast<int64_t>((static_cast<unsigned __int128>(h) * static_cast<uint64_t>(slotCount)) >> 64);
}

bool ParseCanonicalDottedQuad(const char* text, int64_t length, unsigned char octets[4]) {
  int part = 0;
  int64_t i = 0;
  while (true) {
    int64_t start = i;
    int value = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      i++;
    }
    int64_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    octets[part] = static_cast<unsigned char>(value);
    if (part == 3) return i == length;
    if (i >= length || text[i] != '.') return false;
    i++;
    part++;
  }
}

// Whether the dictionary lies in an update's own copy of the items folder. No other
// process opens that copy, and the update holds the database's write lock, so nothing
// else changes its files (linked to the committed ones until their first change) while
// the update has them open: their pages may load when first used.
bool InUpdateCopy(ThreadStruct* ts, const sstring& directory, bool readOnly) {
  if (readOnly || !ts->itemsDirectorySet) return false;
  const sstring& copy = ts->itemsDirectory;
  return copy.length > 0 && directory.length > copy.length &&
         strncmp(directory.text, copy.text, static_cast<size_t>(copy.length)) == 0 &&
         directory.text[copy.length] == '/';
}

// A buffer over one of the dictionary's files, opened read-only with the dictionary
// unless forWriting; its pages load when first used where the dictionary lies in an
// update's own copy (InUpdateCopy, which asks with the dictionary's readOnly).
// sizeSeen: the file's size as a look just taken found it (-1: none taken); zeroFilled:
// the file was just made here as sizeSeen zero bytes, which its buffer takes unread.
PagingCachingBuffer* NewFileBuffer(ThreadStruct* ts, const sstring& path, const sstring& directory, bool readOnly,
                                   bool forWriting = false, int64_t sizeSeen = -1, bool zeroFilled = false) {
  return new PagingCachingBuffer(ts, path, readOnly && !forWriting, true, false, 0,
                                 InUpdateCopy(ts, directory, readOnly), false, sizeSeen, zeroFilled);
}

}  // namespace

void SetItemnumsFieldInfoFunction(ItemnumsFieldInfoFunction function) {
  fieldInfoFunction.store(function);
}

ItemnumsFieldInfoFunction GetItemnumsFieldInfoFunction() { return fieldInfoFunction.load(); }

// ---------------------------------------------------------------------------------------
// Construction

Itemnums::Itemnums(ThreadStruct* ts, ItemnumsDatabase* owner, int64_t fieldNum,
                   const char* directoryPath, int64_t maxLength, bool isReadOnly, bool isInMemory)
    : database(owner),
      databaseFieldNum(fieldNum),
      readOnly(isReadOnly),
      inMemory(isInMemory),
      maxItemLength(maxLength > 0 ? maxLength : 0),
      threadStruct(ts) {
  ItemnumsFieldInfo info;
  if (database != nullptr) {
    database->GetItemnumsFieldInfo(ts, fieldNum, info);
    if (info.type == 6) RAISE_TABLE_MESSAGE(ts, "Internal: dft_unnormalized_string found in Itemnums");
    directory = JoinPath(database->GetItemsDirectory(ts), info.name);
    hashFunction = info.hashFunction;
    caseSensitive = info.caseSensitive;
    hostField = info.hostField;
    openOnFirstUse = info.type == 1 || info.type == 5;
    fieldName = info.name;
    fieldLabel = info.label;
  } else {
    directory = directoryPath;
    caseSensitive = true;
    openOnFirstUse = true;
    if (fieldNum != -1) {
      ItemnumsFieldInfoFunction lookup = GetItemnumsFieldInfoFunction();
      if (lookup == nullptr) RaiseServiceNotAvailable(ts, "database field information");
      if (!lookup(ts, fieldNum, info))
        RAISE_TABLE_MESSAGE(ts, "Internal: Itemnums: no database field number " + Dec(fieldNum));
      hashFunction = info.hashFunction;
      hostField = info.hostField;
      fieldName = info.name;
      fieldLabel = info.label;
    }
    if (!directory.IsEmpty())
      MakeDirectoryPath(ts, directory.text, PermissionsPreference(ts, "database_directory_permissions"));
  }
  if (!directory.IsEmpty()) {
    poolPath = JoinPath(directory, "pool");
    offsetsPath = JoinPath(directory, "offsets_by_num");
    numsPath = JoinPath(directory, "nums_by_item");
  }
  itemBufferCapacity = 16;
  itemBuffer = static_cast<char*>(MM_ALLOCATE(ts, itemBufferCapacity, "allocating temp item buffer"));
  compactBufferCapacity = 1024;
  compactBuffer =
      static_cast<char*>(MM_ALLOCATE(ts, compactBufferCapacity, "allocating compact item buffer"));
}

Itemnums::~Itemnums() {
  ThreadStruct* ts = threadStruct;
  if (deferWrites) ForgetDeferring(this);
  if (mapped) {
    try {
      Close(ts);
    } catch (const sstring& error) {
      if (ts->outputStream != nullptr)
        *ts->outputStream << "Error while closing itemnums table " << directory << ": " << error << "\n";
      ts->ClearError();
    }
  }
  MM_FREE(recent);
  MM_FREE(lastItem);
  MM_FREE(itemBuffer);
  MM_FREE(compactBuffer);
}

char* Itemnums::GrowBuffer(ThreadStruct* ts, char* buffer, int64_t& capacity, int64_t needed,
                           const char* description) {
  if (needed <= capacity) return buffer;
  int64_t grown = std::max(needed, 2 * capacity);
  char* block = static_cast<char*>(MM_REALLOCATE(ts, buffer, grown, description));
  capacity = grown;
  return block;
}

// ---------------------------------------------------------------------------------------
// Opening and closing

void Itemnums::EnsureOpen(ThreadStruct* ts) {
  if (mapped) return;
  if (!openOnFirstUse) RAISE_TABLE_MESSAGE(ts, "Internal: itemnums table " + directory + " used before it was opened");
  Open(ts);
}

void Itemnums::Open(ThreadStruct* ts) {
  if (mapped) {
    RAISE_TABLE_MESSAGE(
        ts, "Internal Error: attempt to map items file for database field " + directory + ", but it is already mapped");
  }
  lastItemValid = false;
  hashOfNum.clear();
  try {
    if (inMemory) {
      poolCapacity = kNewPoolBytes;
      pool = static_cast<char*>(MM_ALLOCATE(ts, poolCapacity, "allocating pool"));
      memset(pool, 0, poolCapacity);
      poolPosition = kPoolStart;
      offsetsByNum = new IntegerHashMap(ts, offsetsPath);
      offsetsCapacity = INT64_MAX;
      slotCount = kNewSlotCount;
      numsByItem = static_cast<int64_t*>(MM_ALLOCATE(ts, slotCount * 8, "allocating nums_by_item"));
      memset(numsByItem, 0, slotCount * 8);
      expansionThreshold = slotCount / 3;
      numItems = 0;
      occupiedSlots = 0;
    } else {
      OpenDiskFiles(ts);
    }
    mapped = true;
    ResizeRecentLookups(ts);

    if (!readOnly) {
      int64_t length = 0;
      const char* root = StoredForm(ts, kRootText, length);
      if (numItems == 0) {
        int64_t found;
        uint64_t h;
        int64_t slot = FindSlot(ts, root, length, found, &h);
        if (found == 0) AddItemAtSlot(ts, slot, 1, root, length, h);
      }
      int64_t n = LookUp(ts, "", true, true, false);
      if (n < 0) n = 0;
      if (n != 1) {
        int64_t textLength;
        const char* stored = StoredTextOfNum(ts, 1, textLength);
        sstring first = stored != nullptr ? sstring(TextForm(ts, stored, textLength)) : sstring("");
        RAISE_TABLE_MESSAGE(ts, "Internal: found a root item for " + directory +
                                    " which is not 1; root item num=" + Dec(n) + "; actual item 1 is '" + first + "'");
      }
    }
  } catch (...) {
    // Give everything back without marking the header clean.
    mapped = false;
    MM_FREE(recent);
    recent = nullptr;
    recentMask = 0;
    recentWanted = 0;
    MM_FREE(pool);
    pool = nullptr;
    MM_FREE(numsByItem);
    numsByItem = nullptr;
    delete offsetsByNum;
    offsetsByNum = nullptr;
    LinkBuffers(ts, false);
    delete poolBuffer;
    delete offsetsBuffer;
    delete numsBuffer;
    poolBuffer = offsetsBuffer = numsBuffer = nullptr;
    modified = false;
    pendingBytes = 0;
    throw;
  }
}

void Itemnums::OpenDiskFiles(ThreadStruct* ts) {
  if (directory.IsEmpty()) RAISE_TABLE_MESSAGE(ts, "Internal: itemnums table on disk without a directory");
  // An import that could not swap folders in one step moved the old one aside first.
  sstring aside = directory + ".old";
  bool haveDirectory = FileExists(ts, directory);
  if (!haveDirectory && FileExists(ts, aside)) {
    RenameWithRetry(ts, aside, directory, true, false);
    haveDirectory = FileExists(ts, directory);
  }
  // A folder this opening made itself holds none of the files, nor a header or a slot
  // file left by an expansion: nothing in it is looked for.
  bool madeFolder = false;
  if (!haveDirectory) {
    MakeParentDirectory(ts, directory, 0);
    madeFolder = MakeDirectoryWithVedIvuzidarInfoPermissions(ts, directory, true);
  }
  // Each file's look tells its buffer the size too (a file made here has the size it was
  // made with: it was written whole and closed before).
  // A file made here goes to its buffer still open: its first write (the deferred
  // writes' flush, most often) needs no opening of its own.
  auto fileBuffer = [&](const sstring& path, bool made, int64_t madeSize, int64_t sizeSeen) {
    FILE* kept = made ? CreateZeroFilledFileKeptOpen(ts, path.text, madeSize) : nullptr;
    PagingCachingBuffer* buffer = nullptr;
    try {
      buffer = NewFileBuffer(ts, path, directory, readOnly, false, made ? madeSize : sizeSeen, made);
    } catch (...) {
      if (kept != nullptr) fclose(kept);
      throw;
    }
    try {
      buffer->AdoptOpenFile(ts, kept);
    } catch (...) {
      delete buffer;
      throw;
    }
    return buffer;
  };
  struct stat pool;
  bool newPool = madeFolder || stat(poolPath.text, &pool) != 0;
  filesDeviceKnown = !newPool;
  filesDevice = newPool ? 0 : static_cast<unsigned long long>(pool.st_dev);
  poolBuffer = fileBuffer(poolPath, newPool, kNewPoolBytes, newPool ? 0 : pool.st_size);
  poolCapacity = kNewPoolBytes;
  int64_t poolSize = poolBuffer->GetFileSize();
  poolPosition = newPool || poolSize < kPoolStart ? kPoolStart : ReadInt64At(ts, poolBuffer, 0);

  struct stat offsets;
  bool newOffsets = madeFolder || stat(offsetsPath.text, &offsets) != 0;
  offsetsBuffer = fileBuffer(offsetsPath, newOffsets, kNewOffsetsBytes, newOffsets ? 0 : offsets.st_size);
  offsetsCapacity = offsetsBuffer->GetFileSize() / 8;

  // A slot file without one whole slot was cut short while it was made.
  struct stat nums;
  bool newNums = madeFolder || stat(numsPath.text, &nums) != 0 || nums.st_size < 8;
  numsBuffer = fileBuffer(numsPath, newNums, kNewSlotCount * 8, newNums ? 0 : nums.st_size);
  if (deferWrites) LinkBuffers(ts, true);
  dataFilesMadeByOpen = newPool && newOffsets && newNums;
  slotCount = numsBuffer->GetFileSize() / 8;
  expansionThreshold = slotCount / 3;
  occupiedSlots = 0;
  numItems = 0;

  sstring headerPath = JoinPath(directory, "header");
  bool trusted = false;
  headerSeen = !madeFolder && HeaderStampOf(headerPath, headerStamp);
  if (headerSeen) {
    int64_t size = kHeaderBytesItemnums;
    int64_t words[3] = {0, 0, 0};
    if (!WordsOfWrittenHeader(headerPath, headerStamp, words)) {
      char* bytes = ReadWholeFileToBuffer(ts, headerPath.text, size);
      if (size >= kHeaderBytesItemnums) memcpy(words, bytes, kHeaderBytesItemnums);
      MM_FREE(bytes);
    }
    // Every number ever handed out has its entry in the offsets file.
    numItems = std::min(std::max<int64_t>(words[1], 0), std::max<int64_t>(offsetsCapacity - 1, 0));
    occupiedSlots = std::max<int64_t>(words[2], 0);
    trusted = size >= kHeaderBytesItemnums && words[0] == kHeaderClean && poolPosition >= kPoolStart &&
              poolPosition <= poolSize && occupiedSlots <= slotCount;
  }
  recoveryDeferred = false;
  if (trusted || readOnly || repairingOpen) {
    // An expansion that did not finish: the old slot file is still whole. (A header
    // written clean means nobody changes the files now: each change of a session marks
    // it dirty first.)
    if (!readOnly) DeleteFileWithRetry(ts, numsPath + ".expanded", false);
    if (!trusted) RecoverFromFiles(ts, !readOnly);
    return;
  }
  // A header that is not clean: a crash left it, or another process is changing the
  // files right now (a hierarchy builder holding the field's lock, while this one only
  // looks). The files are counted as a reader counts them and nothing is written: their
  // repair waits for this dictionary's first change (RepairBeforeChange), which the
  // caller makes holding what keeps other writers out, and which reads the files again.
  RecoverFromFiles(ts, false);
  // Nothing at all yet: a dictionary being made gets its root item at once.
  if (numItems == 0) {
    RecoverFromFiles(ts, true);
    if (!madeFolder) DeleteFileWithRetry(ts, numsPath + ".expanded", false);
    return;
  }
  recoveryDeferred = true;
}

bool Itemnums::RepairBeforeChange(ThreadStruct* ts) {
  // Once the session changed the files, they are its own until it closes.
  if (modified || inMemory || !mapped) return false;
  if (!recoveryDeferred) {
    // A copy opened before another process (or another copy) changed the files holds
    // their old count and pool position: a header written since is a new file.
    int64_t stamp[5] = {0, 0, 0, 0, 0};
    bool seen = HeaderStampOf(JoinPath(directory, "header"), stamp);
    if (seen == headerSeen && (!seen || std::equal(stamp, stamp + 5, headerStamp))) return false;
  }
  // The copy changed nothing, so closing it writes nothing; opened again, it reads the
  // files as they are now (and repairs them) before the change.
  Close(ts);
  repairingOpen = true;
  try {
    Open(ts);
  } catch (...) {
    repairingOpen = false;
    throw;
  }
  repairingOpen = false;
  return true;
}

void Itemnums::RecoverFromFiles(ThreadStruct* ts, bool repair) {
  // Texts reach the files before their offsets (as they are added, or written out in
  // that order during a load), so the offsets say which numbers exist. Never hand out a number below one the header
  // already counted, even when its text is gone.
  // The three files this opening made itself, zero-filled, with no header: every offset
  // and every slot is 0, so the scans below would find no number and no slot, and a
  // repair would only mark the files changed and leave the pool at its start.
  if (dataFilesMadeByOpen && !headerSeen && numItems == 0 && poolPosition == kPoolStart) {
    occupiedSlots = 0;
    if (repair) MarkModified(ts);
    return;
  }
  int64_t poolSize = poolBuffer->GetFileSize();
  int64_t highest = numItems;
  int64_t highestOffset = -1;
  int64_t validCount = 0;
  std::vector<uint64_t> valid(static_cast<size_t>(offsetsCapacity / 64 + 1), 0);
  // No larger than the files: a new dictionary's are a few kilobytes.
  std::vector<int64_t> block(
      static_cast<size_t>(std::max<int64_t>(std::min(kScanBlockEntries, std::max(offsetsCapacity, slotCount)), 1)));
  for (int64_t first = 0; first < offsetsCapacity; first += kScanBlockEntries) {
    int64_t count = std::min(kScanBlockEntries, offsetsCapacity - first);
    ReadInt64Block(ts, offsetsBuffer, first, count, block.data());
    for (int64_t j = 0; j < count; j++) {
      int64_t n = first + j;
      int64_t entry = block[j];
      if (n == 0 || !ValidOffset(entry)) continue;
      if (entry < kPoolStart || entry >= poolSize) {
        // Points outside the pool: the number has no readable text.
        if (repair) {
          MarkModified(ts);
          WriteOffset(ts, n, 0);
        }
        highest = std::max(highest, n);
        continue;
      }
      valid[n / 64] |= uint64_t{1} << (n % 64);
      validCount++;
      highest = std::max(highest, n);
      highestOffset = std::max(highestOffset, entry);
    }
  }
  numItems = highest;

  // Slots that name a number without a text cannot be compared: drop them.
  occupiedSlots = 0;
  for (int64_t first = 0; first < slotCount; first += kScanBlockEntries) {
    int64_t count = std::min(kScanBlockEntries, slotCount - first);
    ReadInt64Block(ts, numsBuffer, first, count, block.data());
    for (int64_t j = 0; j < count; j++) {
      int64_t n = block[j];
      if (n == 0) continue;
      bool named = n > 0 && n < offsetsCapacity && (valid[n / 64] >> (n % 64) & 1) != 0;
      if (named) {
        occupiedSlots++;
      } else if (repair) {
        MarkModified(ts);
        WriteSlot(ts, first + j, 0);
      }
    }
  }
  // Each number with a text whose slot page did not reach the file (no slot finds its
  // text), with its text and the slot it would take.
  auto forEachUnslotted = [&](auto&& act) {
    for (int64_t n = 1; n <= numItems && n < offsetsCapacity; n++) {
      if ((valid[n / 64] >> (n % 64) & 1) == 0) continue;
      int64_t length;
      const char* stored = StoredTextOfNum(ts, n, length);
      if (stored == nullptr) continue;
      // The text is in the read buffer, which FindSlot reuses: keep a copy.
      std::string text(stored, static_cast<size_t>(length));
      int64_t found;
      int64_t slot = FindSlot(ts, text.data(), length, found);
      if (found != 0) continue;  // present (or the same text under another number)
      act(n, text, slot);
    }
  };
  if (!repair) {
    // A writable copy that puts its repair off still finds every item: those whose slot
    // did not reach the file are kept aside, as the repair would put them back.
    if (!readOnly && occupiedSlots < validCount) {
      forEachUnslotted([&](int64_t n, const std::string& text, int64_t) {
        if (unslotted.emplace(UnslottedKey(text.data(), static_cast<int64_t>(text.size())), n).second) occupiedSlots++;
      });
    }
    return;
  }

  MarkModified(ts);
  int64_t end = kPoolStart;
  if (highestOffset >= 0) {
    int64_t length;
    ReadPoolText(ts, highestOffset, length);
    end = std::min(poolSize, highestOffset + length + 1);
  }
  // A larger recorded position only skips bytes whose numbers never reached the file.
  if (poolPosition >= kPoolStart && poolPosition <= poolSize) end = std::max(end, poolPosition);
  poolPosition = end;

  // Put back the slots of numbers whose slot page did not reach the file.
  if (occupiedSlots < validCount) {
    forEachUnslotted([&](int64_t n, const std::string&, int64_t slot) {
      WriteSlot(ts, slot, n);
      occupiedSlots++;
      if (occupiedSlots > expansionThreshold) ExpandHashTable(ts);
    });
  }
}

void Itemnums::WriteHeader(ThreadStruct* ts, bool clean) {
  int64_t words[3] = {clean ? kHeaderClean : kHeaderDirty, numItems, occupiedSlots};
  sstring path = JoinPath(directory, "header");
  ForgetWrittenHeader(path);
  struct stat written;
  WriteFileAtomicallyNoting(ts, reinterpret_cast<const char*>(words), kHeaderBytesItemnums, path.text, &written);
  // Kept only for a file written under its own name: a rename moves the change time.
  if (written.st_ino == 0) return;
  if (!filesDeviceKnown) {
    filesDevice = static_cast<unsigned long long>(written.st_dev);
    filesDeviceKnown = true;
  }
  if (clean && numItems >= 1) RememberWrittenHeader(path, written, words);
}

void Itemnums::MarkModified(ThreadStruct* ts) {
  if (modified || inMemory) return;
  // A copy read without its repair holds what the files held then, which another
  // process may have changed since: written back, it would undo that.
  if (recoveryDeferred) RAISE_TABLE_MESSAGE(ts, "Internal: itemnums table " + directory + " changed before its repair");
  UnshareDataFiles(ts);
  WriteHeader(ts, false);
  modified = true;
}

void Itemnums::UnshareDataFiles(ThreadStruct* ts) {
  // An update works on a linked copy of the items folder (the header is always replaced
  // whole, never written in place): a data file still shared with the committed folder is
  // copied and the copy renamed over it before the first change, so that the committed
  // dictionary stays as it was until the update is complete.
  struct Shared {
    const sstring& path;
    PagingCachingBuffer*& buffer;
  };
  for (Shared file : {Shared{poolPath, poolBuffer}, Shared{offsetsPath, offsetsBuffer}, Shared{numsPath, numsBuffer}}) {
    struct stat st;
    if (file.buffer == nullptr || dataFilesMadeByOpen || stat(file.path.text, &st) != 0 || st.st_nlink <= 1) continue;
    // The buffer is replaced: no link may point at it meanwhile.
    LinkBuffers(ts, false);
    file.buffer->FlushOldestHalfPages(ts);
    sstring copy = file.path + ".unshared";
    CopyFileContents(ts, file.path.text, copy.text, true, 0);
    SyncPathOrDefer(copy.text);
    RenameWithRetry(ts, copy, file.path, true, false);
    delete file.buffer;
    file.buffer = nullptr;
    file.buffer = NewFileBuffer(ts, file.path, directory, readOnly);
  }
  if (deferWrites) LinkBuffers(ts, true);
}

void Itemnums::SyncDataFiles(ThreadStruct* ts) {
  // The three files lie in one folder, on the filesystem the look noted.
  for (const sstring* path : {&poolPath, &offsetsPath, &numsPath}) {
    if (filesDeviceKnown)
      SyncPathOrDeferOn(path->text, filesDevice);
    else
      SyncPathOrDefer(path->text);
  }
}

void Itemnums::Close(ThreadStruct* ts) {
  mapped = false;
  lastItemValid = false;
  recoveryDeferred = false;
  dataFilesMadeByOpen = false;
  unslotted.clear();
  hashOfNum.clear();
  hashOfNum.shrink_to_fit();
  // Another process may change the files while they are closed.
  MM_FREE(recent);
  recent = nullptr;
  recentMask = 0;
  recentWanted = 0;
  if (inMemory) {
    MM_FREE(pool);
    pool = nullptr;
    MM_FREE(numsByItem);
    numsByItem = nullptr;
    delete offsetsByNum;
    offsetsByNum = nullptr;
    return;
  }
  bool writeHeader = !readOnly && modified;
  sstring failure;
  try {
    if (writeHeader) WriteInt64At(ts, poolBuffer, 0, poolPosition);
    // Written back here, so that a failure is seen before the header says clean.
    poolBuffer->FlushOldestHalfPages(ts);
    offsetsBuffer->FlushOldestHalfPages(ts);
    numsBuffer->FlushOldestHalfPages(ts);
  } catch (const sstring& error) {
    failure = error;
    writeHeader = false;
  }
  pendingBytes = 0;
  LinkBuffers(ts, false);
  delete poolBuffer;
  delete offsetsBuffer;
  delete numsBuffer;
  poolBuffer = offsetsBuffer = numsBuffer = nullptr;
  if (!failure.IsEmpty()) {
    modified = false;
    throw failure;
  }
  if (writeHeader) {
    SyncDataFiles(ts);
    WriteHeader(ts, true);
  }
  modified = false;
}

void Itemnums::SetReadOnly(ThreadStruct* ts, bool flag) {
  if (!inMemory && flag != readOnly) {
    if (mapped) Close(ts);
    readOnly = flag;
    Open(ts);
    return;
  }
  readOnly = flag;
}

// ---------------------------------------------------------------------------------------
// Texts and their stored form

int64_t Itemnums::CutLength(const char* text) const { return ItemTextCutLength(text, maxItemLength); }

int64_t ItemTextCutLength(const char* text, int64_t maxLength) {
  int64_t length = static_cast<int64_t>(strlen(text));
  if (maxLength <= 0 || length <= maxLength) return length;
  // Never end inside a UTF-8 character: back up over continuation bytes to the lead
  // byte of the character that would be split. Text that is not UTF-8 is cut as is.
  int64_t cut = maxLength;
  int64_t back = cut;
  const auto* u = reinterpret_cast<const unsigned char*>(text);
  while (back > 0 && cut - back < 4 && (u[back] & 0xC0) == 0x80) back--;
  if (back < cut && u[back] >= 0xC0) return back;
  return cut;
}

const char* Itemnums::StoredForm(ThreadStruct* ts, const char* text, int64_t& length) {
  if (!hostField) return text;
  unsigned char octets[4];
  if (ParseCanonicalDottedQuad(text, length, octets)) {
    unsigned char flag = 0x01;
    for (int j = 0; j < 4; j++) {
      if (octets[j] == 0) flag |= static_cast<unsigned char>(0x10 << j);
      compactBuffer[1 + j] = octets[j] == 0 ? '*' : static_cast<char>(octets[j]);
    }
    compactBuffer[0] = static_cast<char>(flag);
    compactBuffer[5] = 0;
    length = 5;
    return compactBuffer;
  }
  compactBuffer = GrowBuffer(ts, compactBuffer, compactBufferCapacity, length + 2,
                             "reallocating compact item buffer");
  compactBuffer[0] = 0x02;
  memcpy(compactBuffer + 1, text, static_cast<size_t>(length));
  compactBuffer[length + 1] = 0;
  length += 1;
  return compactBuffer;
}

const char* Itemnums::TextForm(ThreadStruct* ts, const char* stored, int64_t length) {
  return ts->TempStrdup(TextFormString(stored, length).c_str());
}

std::string Itemnums::UnslottedKey(const char* stored, int64_t length) const {
  std::string key(stored, static_cast<size_t>(length));
  if (FoldsCase(stored))
    for (char& c : key) c = static_cast<char>(kFold.upper[static_cast<unsigned char>(c)]);
  return key;
}

int64_t Itemnums::FindUnslotted(ThreadStruct* ts, const char* stored, int64_t length, int64_t& offset) {
  auto it = unslotted.find(UnslottedKey(stored, length));
  if (it == unslotted.end()) return 0;
  offset = ReadOffset(ts, it->second);
  return it->second;
}

bool Itemnums::FoldsCase(const char* stored) const {
  if (caseSensitive) return false;
  return !(hostField && (static_cast<unsigned char>(stored[0]) & 0x0F) == 1);
}

uint64_t Itemnums::HashOf(ThreadStruct* ts, const char* stored, int64_t length) const {
  const auto* s = reinterpret_cast<const unsigned char*>(stored);
  const unsigned char* fold = FoldsCase(stored) ? kFold.upper : kFold.same;
  switch (hashFunction) {
    case 0:
      return HashMultSum(s, length, fold);
    case 1:
      return HashMultSum8(s, length, fold);
    case 2:
      return HashShiftSum(s, length, fold);
    case 3:
      return HashRandSum(s, length, fold);
    case 4:
      return HashRandSumShift(s, length, fold);
    default:
      RAISE_TABLE_MESSAGE(ts, "Unknown hash function " + Dec(hashFunction));
  }
}

// ---------------------------------------------------------------------------------------
// The three structures

int64_t Itemnums::ReadSlot(ThreadStruct* ts, int64_t slot, bool held) {
  if (inMemory) return numsByItem[slot];
  return held ? ReadInt64AtHeld(ts, numsBuffer, slot * 8) : ReadInt64At(ts, numsBuffer, slot * 8);
}

void Itemnums::WriteSlot(ThreadStruct* ts, int64_t slot, int64_t n) {
  if (inMemory) {
    numsByItem[slot] = n;
    return;
  }
  WriteInt64At(ts, numsBuffer, slot * 8, n);
}

int64_t Itemnums::ReadOffset(ThreadStruct* ts, int64_t n, bool held) {
  if (n <= 0) return -1;
  if (inMemory) {
    int64_t* value = offsetsByNum->GetValue(ts, n);
    return value == nullptr ? -1 : *value;
  }
  if (n >= offsetsCapacity) return -1;
  int64_t entry = held ? ReadInt64AtHeld(ts, offsetsBuffer, n * 8) : ReadInt64At(ts, offsetsBuffer, n * 8);
  return ValidOffset(entry) ? entry : -1;
}

void Itemnums::WriteOffset(ThreadStruct* ts, int64_t n, int64_t offset) {
  if (inMemory) {
    offsetsByNum->SetValue(ts, n, offset);
    return;
  }
  if (n + 1 >= offsetsCapacity) {
    // Entries past the old end read as 0: no item.
    int64_t capacity = 2 * n + 2;
    if (capacity * 8 > offsetsBuffer->GetFileSize()) offsetsBuffer->ExtendFile(ts, capacity * 8);
    offsetsCapacity = capacity;
  }
  WriteInt64At(ts, offsetsBuffer, n * 8, offset);
  if (deferWrites) {
    AddPending(ts, 8);
  } else {
    WriteThrough(ts, offsetsBuffer, n * 8, &offset, 8, false);
  }
}

void Itemnums::WriteThrough(ThreadStruct* ts, PagingCachingBuffer* buffer, int64_t offset,
                            const void* data, int64_t length, bool withNul) {
  // Through the buffer's own file handle (which the memory manager may close and the
  // buffer reopens), at the same offset as the bytes the buffer holds.
  MutexLockHolder hold(buffer->memoryCleanupLock);
  buffer->EnsureFileOpen(ts);
  int fd = fileno(buffer->file);
  static const char kNul = 0;
  int64_t total = length + (withNul ? 1 : 0);
  int64_t done = 0;
  while (done < total) {
    // The text and its terminating NUL go out in one call.
    struct iovec pieces[2];
    int count = 0;
    if (done < length) {
      pieces[count].iov_base = const_cast<char*>(static_cast<const char*>(data) + done);
      pieces[count].iov_len = static_cast<size_t>(length - done);
      count++;
    }
    if (withNul) {
      pieces[count].iov_base = const_cast<char*>(&kNul);
      pieces[count].iov_len = 1;
      count++;
    }
    ssize_t w = pwritev(fd, pieces, count, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int error = w < 0 ? errno : ENOSPC;
      SetErrorParameter(ts, 1, buffer->pathname);
      SetErrorParameter(ts, 2, Dec(total));
      SetErrorParameter(ts, 3, ErrnoText(error));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_SHORT");
    }
    done += w;
  }
}

void Itemnums::SetDeferredWrites(ThreadStruct* ts, bool on) {
  if (on == deferWrites) return;
  if (on) {
    {
      std::lock_guard<std::mutex> hold(deferringLock);
      DeferringDictionaries().push_back(this);
    }
    deferWrites = true;
    if (mapped && !inMemory) LinkBuffers(ts, true);
    return;
  }
  // Whatever waits goes out first; a failure leaves the dictionary deferring, its
  // additions still in the buffers.
  WriteOutDeferred(ts);
  deferWrites = false;
  ForgetDeferring(this);
  if (mapped && !inMemory) LinkBuffers(ts, false);
}

void Itemnums::LinkBuffers(ThreadStruct* ts, bool on) {
  if (offsetsBuffer != nullptr) offsetsBuffer->SetWriteFirst(ts, on ? poolBuffer : nullptr);
  if (numsBuffer != nullptr) numsBuffer->SetWriteFirst(ts, on ? offsetsBuffer : nullptr);
}

void Itemnums::AddPending(ThreadStruct* ts, int64_t bytes) {
  pendingBytes += bytes;
  if (pendingBytes >= kDeferredWriteBound) WriteOutPoolAndOffsets(ts);
}

void Itemnums::WriteOutPoolAndOffsets(ThreadStruct* ts) {
  if (!mapped || inMemory || readOnly) return;
  poolBuffer->WriteModifiedPages(ts);
  offsetsBuffer->WriteModifiedPages(ts);
  pendingBytes = 0;
}

void Itemnums::WriteOutDeferred(ThreadStruct* ts) {
  if (!deferWrites || !mapped || inMemory || readOnly) return;
  WriteOutPoolAndOffsets(ts);
  numsBuffer->WriteModifiedPages(ts);
}

void Itemnums::WriteOutAllDeferred(ThreadStruct* ts) {
  std::vector<Itemnums*> mine;
  {
    std::lock_guard<std::mutex> hold(deferringLock);
    for (Itemnums* dictionary : DeferringDictionaries())
      if (dictionary->threadStruct == ts) mine.push_back(dictionary);
  }
  // A dictionary belongs to its thread: none of these goes away meanwhile.
  for (Itemnums* dictionary : mine) dictionary->WriteOutDeferred(ts);
}

ItemnumsDeferredScope::ItemnumsDeferredScope(ThreadStruct* ts, Itemnums* dictionary)
    : ts_(ts), dictionary_(dictionary != nullptr && !dictionary->inMemory && !dictionary->DefersWrites() ? dictionary
                                                                                                           : nullptr) {
  if (dictionary_ != nullptr) dictionary_->SetDeferredWrites(ts_, true);
}

ItemnumsDeferredScope::~ItemnumsDeferredScope() {
  if (dictionary_ == nullptr) return;
  try {
    End();
  } catch (const sstring&) {
    // Still deferring: the close writes the rest in order, or its header stays dirty.
    ts_->ClearError();
  }
}

void ItemnumsDeferredScope::End() {
  if (dictionary_ == nullptr) return;
  Itemnums* dictionary = dictionary_;
  dictionary->SetDeferredWrites(ts_, false);
  dictionary_ = nullptr;
}

int64_t Itemnums::AppendToPool(ThreadStruct* ts, const char* stored, int64_t length) {
  int64_t offset = poolPosition;
  if (inMemory) {
    if (poolPosition + length + 1 >= poolCapacity) {
      int64_t capacity = 2 * (poolPosition + length) + 2;
      pool = static_cast<char*>(MM_REALLOCATE(ts, pool, capacity, "reallocating pool"));
      memset(pool + poolCapacity, 0, static_cast<size_t>(capacity - poolCapacity));
      poolCapacity = capacity;
    }
    memcpy(pool + offset, stored, static_cast<size_t>(length));
    pool[offset + length] = 0;
  } else {
    int64_t end = offset + length + 1;
    int64_t size = poolBuffer->GetFileSize();
    if (end > size) poolBuffer->ExtendFile(ts, std::max(end, size + std::min(size, kMaxPoolGrowth)));
    poolBuffer->Write(ts, offset, stored, length);
    static const char kNul = 0;
    poolBuffer->Write(ts, offset + length, &kNul, 1);
    // Deferred: counted, and written out with its offset (never before the text).
    if (deferWrites)
      pendingBytes += length + 1;
    else
      WriteThrough(ts, poolBuffer, offset, stored, length, true);
  }
  poolPosition += length + 1;
  return offset;
}

const char* Itemnums::ReadPoolText(ThreadStruct* ts, int64_t offset, int64_t& length) {
  if (inMemory) {
    // Texts never run past the pool position; a damaged offset stops there.
    if (offset < 0 || offset >= poolPosition) {
      length = 0;
      return "";
    }
    length = static_cast<int64_t>(strnlen(pool + offset, static_cast<size_t>(poolPosition - offset)));
    return pool + offset;
  }
  MutexLockHolder hold(poolBuffer->memoryCleanupLock);
  length = 0;
  ForEachPoolTextPart(ts, poolBuffer, offset, [&](const char* bytes, int64_t n) {
    itemBuffer = GrowBuffer(ts, itemBuffer, itemBufferCapacity, length + n + 1,
                            "reallocating temp item buffer");
    memcpy(itemBuffer + length, bytes, static_cast<size_t>(n));
    length += n;
  });
  itemBuffer[length] = 0;
  return itemBuffer;
}

bool Itemnums::PoolTextEquals(ThreadStruct* ts, int64_t offset, const char* stored, int64_t length,
                              bool fold, bool held) {
  auto same = [fold](const char* a, const char* b, int64_t n) {
    if (memcmp(a, b, static_cast<size_t>(n)) == 0) return true;
    if (!fold) return false;
    for (int64_t i = 0; i < n; i++) {
      if (kFold.upper[static_cast<unsigned char>(a[i])] != kFold.upper[static_cast<unsigned char>(b[i])])
        return false;
    }
    return true;
  };
  if (inMemory) {
    if (offset < 0 || offset + length >= poolPosition) return false;
    return pool[offset + length] == 0 && same(pool + offset, stored, length);
  }
  if (!held) poolBuffer->memoryCleanupLock.Lock();
  // Let go of the lock on every way out (a page load may raise).
  struct Release {
    PagingCachingBuffer* buffer;
    ~Release() {
      if (buffer != nullptr) buffer->memoryCleanupLock.Unlock();
    }
  } release{held ? nullptr : poolBuffer};
  int64_t done = 0;
  while (done <= length) {
    int64_t available;
    const char* bytes = PageBytes(ts, poolBuffer, offset + done, available);
    if (available <= 0) return false;
    int64_t n = std::min(available, length - done);
    if (n > 0 && !same(bytes, stored + done, n)) return false;
    done += n;
    if (done == length) {
      if (available > n) return bytes[n] == 0;
      // The NUL is on the next page.
      const char* next = PageBytes(ts, poolBuffer, offset + done, available);
      return available > 0 && next[0] == 0;
    }
  }
  return false;
}

const char* Itemnums::StoredTextOfNum(ThreadStruct* ts, int64_t n, int64_t& length) {
  int64_t offset = ReadOffset(ts, n);
  if (offset < 0) return nullptr;
  return ReadPoolText(ts, offset, length);
}

// ---------------------------------------------------------------------------------------
// The hash table

int64_t Itemnums::FindSlot(ThreadStruct* ts, const char* stored, int64_t length, int64_t& num, uint64_t* hash) {
  int64_t offset;
  const uint64_t h = HashOf(ts, stored, length);
  if (hash != nullptr) *hash = h;
  return FindSlotHashed(ts, stored, length, h, num, offset);
}

int64_t Itemnums::FindSlotHashed(ThreadStruct* ts, const char* stored, int64_t length, uint64_t h,
                                 int64_t& num, int64_t& foundOffset) {
  bool fold = FoldsCase(stored);
  while (true) {
    {
      // A probe reads all three files a few bytes at a time. Their locks are taken once
      // for the whole probe, so that each read below only re-enters a lock this thread
      // holds; they are let go before the table grows, which replaces the slot file.
      ProbeLocks locks(inMemory ? nullptr : numsBuffer, inMemory ? nullptr : offsetsBuffer,
                       inMemory ? nullptr : poolBuffer);
      int64_t start = StartSlotOf(h, slotCount);
      int64_t slot = start;
      do {
        int64_t n = ReadSlot(ts, slot, true);
        if (n == 0) {
          num = 0;
          foundOffset = -1;
          return slot;
        }
        int64_t offset = ReadOffset(ts, n, true);
        if (offset < 0) {
          if (!inMemory) {
            RAISE_TABLE_MESSAGE(ts, "Internal Error: Found MUINT_MAX in on-disk itemnum hash table at " + directory +
                                        " for item " + Dec(n) + " (offset=" + Dec(offset));
          }
          if (!fold) {
            RAISE_TABLE_MESSAGE(ts, "Internal: itemnum " + Dec(n) + " not found in cache btree for " + directory);
          }
          RAISE_TABLE_MESSAGE(ts, "Internal: Got NULL offset for num=" + Dec(n) +
                                      " from itemnums cache; directoryPathname=" + directory);
        }
        if (PoolTextEquals(ts, offset, stored, length, fold, true)) {
          num = n;
          foundOffset = offset;
          return slot;
        }
        slot++;
        if (slot == slotCount) slot = 0;
      } while (slot != start);
    }
    // Every slot is taken: grow and probe again.
    ExpandHashTable(ts);
  }
}

void Itemnums::ResizeRecentLookups(ThreadStruct* ts) {
  // Even a small dictionary keeps a few: its texts (methods, status codes, agents) are
  // looked up on every row, and a cache hit skips the locked reads of a probe.
  // The cache is made at the first lookup of a text (AllocateRecentLookups): a reader
  // that only turns numbers into texts (a report) never pays for its zeroed pages.
  int64_t wanted = kMinRecentLookups;
  while (wanted * 2 <= slotCount / kSlotsPerRecentLookup && wanted < kMaxRecentLookups) wanted *= 2;
  recentWanted = wanted;
  if (recent == nullptr || wanted == static_cast<int64_t>(recentMask + 1)) return;
  MM_FREE(recent);
  recent = nullptr;
  recentMask = 0;
}

void Itemnums::AllocateRecentLookups(ThreadStruct* ts) {
  if (recent != nullptr || recentWanted <= 0) return;
  recent = static_cast<RecentLookup*>(
      MM_ALLOCATE(ts, recentWanted * static_cast<int64_t>(sizeof(RecentLookup)), "itemnums recent lookups"));
  memset(static_cast<void*>(recent), 0, static_cast<size_t>(recentWanted) * sizeof(RecentLookup));
  recentMask = static_cast<uint64_t>(recentWanted - 1);
}

void Itemnums::ForgetRecentLookups() {
  if (recent != nullptr) memset(static_cast<void*>(recent), 0, (recentMask + 1) * sizeof(RecentLookup));
  lastItemValid = false;
}

void Itemnums::RaiseReadOnlyAdd(ThreadStruct* ts, int64_t n, const char* text) {
  RAISE_TABLE_MESSAGE(ts, "Internal Error: attempt to add itemnum=" + Dec(n) + "; item=" + text +
                              " to read-only itemnum table at " + directory);
}

void Itemnums::AddItemAtSlot(ThreadStruct* ts, int64_t slot, int64_t n, const char* stored,
                             int64_t length, uint64_t h) {
  if (readOnly) {
    RAISE_TABLE_MESSAGE(
        ts, "Internal Error: attempt to add itemnum=" + Dec(n) + " to read-only itemnum table at " + directory);
  }
  if (n <= 0) RAISE_TABLE_MESSAGE(ts, "Internal: attempt to add itemnum=" + Dec(n) + " to " + directory);
  MarkModified(ts);
  // A number that gets a new text (repair) invalidates what was remembered of it.
  if (ReadOffset(ts, n) >= 0) ForgetRecentLookups();
  // So does the hash kept of it: the kept hashes end below it.
  if (n <= static_cast<int64_t>(hashOfNum.size())) hashOfNum.resize(static_cast<size_t>(n - 1));
  // The text first, then its offset, then the slot: whatever of this reaches the files
  // before a crash, no slot or offset names a text that is not there.
  int64_t offset = AppendToPool(ts, stored, length);
  WriteOffset(ts, n, offset);
  numItems = std::max(numItems, n);
  if (n == static_cast<int64_t>(hashOfNum.size()) + 1) hashOfNum.push_back(h);
  int64_t present = ReadSlot(ts, slot);
  if (present != 0) return;  // the text keeps its number; n is reached by number only
  WriteSlot(ts, slot, n);
  occupiedSlots++;
  if (occupiedSlots > expansionThreshold) ExpandHashTable(ts);
}

void Itemnums::ExpandHashTable(ThreadStruct* ts) {
  if (occupiedSlots < expansionThreshold) {
    SetErrorParameter(ts, 1, sstring("itemnums:") + Dec(__LINE__));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
  }
  int64_t oldCount = slotCount;
  // Each growth reads every text again and writes a new slot file: a table that has
  // become large (a field of many values, which usually goes on growing) grows four
  // times over, until the slot file is large enough that doubling it is cost enough.
  int64_t newCount =
      oldCount >= kQuadrupleFromSlots && oldCount < kQuadrupleBelowSlots ? 4 * oldCount : 2 * oldCount;
  int64_t started = MicrosecondClock();
  if (!directory.IsEmpty()) {
    if (std::ostream* d = ts->DebugLine(kTableEngineCategory)) {
      *d << "Expanding itemnums table " << directory << " from " << oldCount << " slots to "
         << newCount << " slots\n";
    }
  }
  MarkModified(ts);

  // The numbers of the old table, in number order: their texts are then read from the
  // pool nearly in order.
  std::vector<int64_t> nums;
  nums.reserve(static_cast<size_t>(occupiedSlots));
  if (inMemory) {
    for (int64_t s = 0; s < oldCount; s++)
      if (numsByItem[s] != 0) nums.push_back(numsByItem[s]);
  } else {
    std::vector<int64_t> block(kScanBlockEntries);
    for (int64_t first = 0; first < oldCount; first += kScanBlockEntries) {
      int64_t count = std::min(kScanBlockEntries, oldCount - first);
      ReadInt64Block(ts, numsBuffer, first, count, block.data());
      for (int64_t j = 0; j < count; j++)
        if (block[j] != 0) nums.push_back(block[j]);
    }
  }
  OrderSlotNumbers(nums, numItems);

  // The text of number n (StoredTextOfNum): on disk, the numbers coming in order, their
  // offsets are read a block at a time rather than one look-up each.
  std::vector<int64_t> offsets;
  int64_t offsetsFirst = 0;
  auto textOf = [&](int64_t n, int64_t& length) -> const char* {
    if (inMemory) return StoredTextOfNum(ts, n, length);
    if (n <= 0 || n >= offsetsCapacity) return nullptr;
    if (n < offsetsFirst || n - offsetsFirst >= static_cast<int64_t>(offsets.size())) {
      offsetsFirst = n;
      offsets.resize(static_cast<size_t>(std::min(kScanBlockEntries, offsetsCapacity - n)));
      ReadInt64Block(ts, offsetsBuffer, n, static_cast<int64_t>(offsets.size()), offsets.data());
    }
    const int64_t entry = offsets[static_cast<size_t>(n - offsetsFirst)];
    return ValidOffset(entry) && entry >= 0 ? ReadPoolText(ts, entry, length) : nullptr;
  };

  // The hash of n: kept from when it was added or last placed, else from its text (and
  // kept from now on when it extends the kept run, as the numbers come in order).
  auto hashOf = [&](int64_t n) -> uint64_t {
    const int64_t kept = static_cast<int64_t>(hashOfNum.size());
    if (n >= 1 && n <= kept) return hashOfNum[static_cast<size_t>(n - 1)];
    int64_t length;
    const char* stored = textOf(n, length);
    if (stored == nullptr) {
      RAISE_TABLE_MESSAGE(ts, "Internal Error: Found MUINT_MAX in on-disk itemnum hash table at " + directory +
                                  " for item " + Dec(n) + " (offset=-1");
    }
    const uint64_t h = HashOf(ts, stored, length);
    if (n == kept + 1) hashOfNum.push_back(h);
    return h;
  };

  // Texts in the table are distinct, so each goes to the first empty slot of its probe.
  auto place = [&](auto&& readSlot, auto&& writeSlot) {
    for (int64_t n : nums) {
      const uint64_t h = hashOf(n);
      int64_t slot = StartSlotOf(h, newCount);
      while (readSlot(slot) != 0) {
        slot++;
        if (slot == newCount) slot = 0;
      }
      writeSlot(slot, n);
    }
  };

  if (inMemory) {
    auto* grown = static_cast<int64_t*>(MM_ALLOCATE(ts, newCount * 8, "allocating nums_by_item"));
    memset(grown, 0, static_cast<size_t>(newCount * 8));
    try {
      place([&](int64_t s) { return grown[s]; }, [&](int64_t s, int64_t n) { grown[s] = n; });
    } catch (...) {
      MM_FREE(grown);
      throw;
    }
    MM_FREE(numsByItem);
    numsByItem = grown;
  } else {
    // The new slot file reaches the disk whole, before the texts it names would: they
    // go first.
    if (deferWrites) WriteOutPoolAndOffsets(ts);
    sstring expandedPath = numsPath + ".expanded";
    DeleteFileWithRetry(ts, expandedPath, false);
    PagingCachingBuffer* grown = NewFileBuffer(ts, expandedPath, directory, readOnly, true);
    try {
      if (newCount <= kRehashInMemorySlots) {
        // Placed in memory and written at once: probing the new file slot by slot
        // through its pages costs far more than the texts' hashes.
        std::vector<int64_t> slots(static_cast<size_t>(newCount), 0);
        place([&](int64_t s) { return slots[static_cast<size_t>(s)]; },
              [&](int64_t s, int64_t n) { slots[static_cast<size_t>(s)] = n; });
        // Written to the new file straight from here: through the buffer every page
        // would be zeroed or read back, then copied, before it went out.
        WriteThrough(ts, grown, 0, slots.data(), newCount * 8, false);
      } else {
        grown->ExtendFile(ts, newCount * 8);
        place([&](int64_t s) { return ReadInt64At(ts, grown, s * 8); },
              [&](int64_t s, int64_t n) { WriteInt64At(ts, grown, s * 8, n); });
      }
      grown->FlushOldestHalfPages(ts);
    } catch (...) {
      delete grown;
      DeleteFileWithRetry(ts, expandedPath, false);
      throw;
    }
    delete grown;
    SyncPathOrDefer(expandedPath.text);
    // The new table replaces the old one in one rename: a crash leaves either whole.
    numsBuffer->FlushOldestHalfPages(ts);
    delete numsBuffer;
    numsBuffer = nullptr;
    try {
      RenameWithRetry(ts, expandedPath, numsPath, true, false);
    } catch (...) {
      numsBuffer = NewFileBuffer(ts, numsPath, directory, readOnly);
      if (deferWrites) LinkBuffers(ts, true);
      throw;
    }
    numsBuffer = NewFileBuffer(ts, numsPath, directory, readOnly);
    if (deferWrites) LinkBuffers(ts, true);
  }
  slotCount = newCount;
  expansionThreshold = newCount / 3;
  ResizeRecentLookups(ts);

  if (numItems > kHighlyUniqueItems && databaseFieldNum != -1) ReportHighlyUniqueField(ts);
  if (!directory.IsEmpty()) {
    if (std::ostream* d = ts->DebugLine(kTableEngineCategory)) {
      *d << "Done expanding itemnums table " << directory << " from " << oldCount << " slots to "
         << newCount << " slots (" << (MicrosecondClock() - started) << "us elapsed)\n";
    }
  }
}

void Itemnums::ReportHighlyUniqueField(ThreadStruct* ts) {
  // Only a configured run has the language texts and the volatile node.
  if (ts->gs == nullptr || ts->gs->volatileRoot == nullptr) return;
  ConfigNode* v = ts->gs->volatileRoot;
  config_set_sstring(ts, v, "pw_dbfieldlabel", fieldLabel);
  config_set_sstring(ts, v, "pw_dbfieldname", fieldName);
  config_set_sstring(ts, v, "pw_numitems", Dec(numItems));
  sstring message(ExpandLangExpression(ts, "$lang_messages.PERFWARN_HIGHLY_UNIQUE_NORMALIZED_DBFIELD"));
  sstring key = sstring("PERFWARN_HIGHLY_UNIQUE_NORMALIZED_DBFIELD_") + fieldName;
  if (ts->progressMeter != nullptr) {
    ts->progressMeter->ReportWarning(ts, key, message);
  } else if (std::ostream* d = ts->DebugLine(kWarningCategory)) {
    *d << "WARNING: " << message << "\n";
  }
}

// ---------------------------------------------------------------------------------------
// Lookups

void Itemnums::RememberLastLookup(ThreadStruct* ts, const char* stored, int64_t length, int64_t n) {
  lastItem = GrowBuffer(ts, lastItem, lastItemCapacity, length + 1, "itemnums last lookup");
  memcpy(lastItem, stored, static_cast<size_t>(length));
  lastItem[length] = 0;
  lastItemLength = length;
  lastItemNum = n;
  lastItemValid = true;
}

int64_t Itemnums::LookUp(ThreadStruct* ts, const char* text, bool add, bool remember, bool makeCache) {
  EnsureOpen(ts);
  int64_t length = CutLength(text);
  const char* stored = StoredForm(ts, text, length);
  if (lastItemValid && length == lastItemLength && memcmp(stored, lastItem, static_cast<size_t>(length)) == 0)
    return lastItemNum;
  uint64_t h = HashOf(ts, stored, length);
  RecentLookup* entry = nullptr;
  if (recent == nullptr && makeCache) AllocateRecentLookups(ts);
  if (recent != nullptr) {
    entry = &recent[MixHash(h) & recentMask];
    if (entry->num != 0 && entry->hash == h && entry->length == length &&
        PoolTextEquals(ts, entry->offset, stored, length, FoldsCase(stored))) {
      if (remember) RememberLastLookup(ts, stored, length, entry->num);
      return entry->num;
    }
  }
  int64_t n, offset;
  int64_t slot = FindSlotHashed(ts, stored, length, h, n, offset);
  if (n == 0 && !unslotted.empty()) n = FindUnslotted(ts, stored, length, offset);
  if (n == 0) {
    if (!add || readOnly) return -1;
    // The first change of a session reads the files again when they may not be the
    // ones this copy read (its repair may put back the slot of this very text, another
    // process may have added it): the text is looked up again then.
    if (!modified && RepairBeforeChange(ts)) return LookUp(ts, text, add, remember, makeCache);
    n = numItems + 1;
    numItems = n;
    offset = poolPosition;
    AddItemAtSlot(ts, slot, n, stored, length, h);
    // An expansion on the way may have replaced the cache.
    if (recent == nullptr && makeCache) AllocateRecentLookups(ts);
    if (recent != nullptr) entry = &recent[MixHash(h) & recentMask];
  }
  if (entry != nullptr) *entry = RecentLookup{h, n, offset, length};
  // Left as it was, the last lookup still names a text and its number, which never part.
  if (remember) RememberLastLookup(ts, stored, length, n);
  return n;
}

int64_t Itemnums::GetNumFromItem(ThreadStruct* ts, const char* text, bool add) {
  int64_t n = LookUp(ts, text, add);
  return n < 0 ? 0 : n;
}

int64_t Itemnums::GetNumFromItemUncopied(ThreadStruct* ts, const char* text, bool add) {
  int64_t n = LookUp(ts, text, add, false);
  return n < 0 ? 0 : n;
}

int64_t Itemnums::FindNumFromItem(ThreadStruct* ts, const char* text) { return LookUp(ts, text, false); }

bool Itemnums::ItemExists(ThreadStruct* ts, const char* text) {
  EnsureOpen(ts);
  int64_t length = CutLength(text);
  const char* stored = StoredForm(ts, text, length);
  int64_t n;
  FindSlot(ts, stored, length, n);
  if (n == 0 && !unslotted.empty()) {
    int64_t offset;
    n = FindUnslotted(ts, stored, length, offset);
  }
  return n != 0;
}

void Itemnums::AddItemWithNum(ThreadStruct* ts, int64_t n, const char* text) {
  EnsureOpen(ts);
  if (readOnly) RaiseReadOnlyAdd(ts, n, text);
  RepairBeforeChange(ts);
  if (n <= 0) RAISE_TABLE_MESSAGE(ts, "Internal: attempt to add itemnum=" + Dec(n) + " to " + directory);
  if (ReadOffset(ts, n) >= 0) {
    RAISE_TABLE_MESSAGE(ts, "Internal: itemnum " + Dec(n) + " already names an item in " + directory);
  }
  int64_t length = CutLength(text);
  const char* stored = StoredForm(ts, text, length);
  int64_t present;
  uint64_t h;
  int64_t slot = FindSlot(ts, stored, length, present, &h);
  if (present != 0) {
    RAISE_TABLE_MESSAGE(ts, sstring("Internal: item '") + sstring(text, length) + "' already has itemnum " +
                                Dec(present) + " in " + directory);
  }
  AddItemAtSlot(ts, slot, n, stored, length, h);
}

const char* Itemnums::StoredTextOfItem(ThreadStruct* ts, int64_t n, int64_t& length) {
  if (n == 0 || n == -1) {
    RAISE_TABLE_MESSAGE(ts, "Internal Error: GetItemFromNum() called with itemnum=" + Dec(n) + " for " + directory);
  }
  EnsureOpen(ts);
  return StoredTextOfNum(ts, n, length);
}

const char* Itemnums::GetItemFromNum(ThreadStruct* ts, int64_t n) {
  int64_t length;
  const char* stored = StoredTextOfItem(ts, n, length);
  if (stored == nullptr) return nullptr;
  return TextForm(ts, stored, length);
}

bool Itemnums::GetItemFromNum(ThreadStruct* ts, int64_t n, std::string& text) {
  int64_t length;
  const char* stored = StoredTextOfItem(ts, n, length);
  if (stored == nullptr) return false;
  if (!hostField || length == 0)
    text.assign(stored, static_cast<size_t>(length));
  else
    text = TextFormString(stored, length);
  // The text ends at its first NUL, as the temporary copy's does.
  const size_t end = text.find('\0');
  if (end != std::string::npos) text.resize(end);
  return true;
}

void Itemnums::GetItemsFromNums(ThreadStruct* ts, int64_t first, int64_t count, std::string& texts,
                                std::vector<TextSpan>& spans) {
  texts.clear();
  spans.assign(static_cast<size_t>(std::max<int64_t>(count, 0)), TextSpan{-1, 0});
  if (count <= 0) return;
  const int64_t end = first + count;
  // The numbers that never name an item raise, as a read of each does.
  for (int64_t bad : {int64_t{-1}, int64_t{0}}) {
    int64_t length;
    if (bad >= first && bad < end) StoredTextOfItem(ts, bad, length);
  }
  EnsureOpen(ts);
  auto spanOf = [&](int64_t n) -> TextSpan& { return spans[static_cast<size_t>(n - first)]; };
  if (inMemory) {
    for (int64_t n = std::max<int64_t>(first, 1); n < end; n++) {
      int64_t length;
      const char* stored = StoredTextOfNum(ts, n, length);
      if (stored == nullptr) continue;
      const size_t start = texts.size();
      AppendTextForm(stored, length, texts);
      spanOf(n) = TextSpan{static_cast<int64_t>(start), static_cast<int64_t>(texts.size() - start)};
      texts.push_back('\0');
    }
    return;
  }
  std::vector<int64_t> offsets;
  std::string raw;
  for (int64_t blockFirst = std::max<int64_t>(first, 1); blockFirst < end; blockFirst += kScanBlockEntries) {
    // Numbers from the offsets' capacity on have no item.
    const int64_t blockEnd = std::min({blockFirst + kScanBlockEntries, end, offsetsCapacity});
    if (blockFirst >= blockEnd) break;
    offsets.resize(static_cast<size_t>(blockEnd - blockFirst));
    ReadInt64Block(ts, offsetsBuffer, blockFirst, blockEnd - blockFirst, offsets.data());
    MutexLockHolder hold(poolBuffer->memoryCleanupLock);
    for (int64_t n = blockFirst; n < blockEnd; n++) {
      const int64_t entry = offsets[static_cast<size_t>(n - blockFirst)];
      if (!ValidOffset(entry) || entry < 0) continue;
      // The text runs to its NUL (or to the end of the pool, which ends a damaged one),
      // page by page; the host field's compact form is made readable after.
      std::string& into = hostField ? raw : texts;
      if (hostField) raw.clear();
      const size_t start = into.size();
      ForEachPoolTextPart(ts, poolBuffer, entry, [&](const char* bytes, int64_t n) { into.append(bytes, static_cast<size_t>(n)); });
      const size_t textStart = hostField ? texts.size() : start;
      if (hostField) AppendTextForm(raw.data(), static_cast<int64_t>(raw.size()), texts);
      spanOf(n) = TextSpan{static_cast<int64_t>(textStart), static_cast<int64_t>(texts.size() - textStart)};
      texts.push_back('\0');
    }
  }
}

int64_t Itemnums::GetNumItems(ThreadStruct* ts) {
  // Asking for the count alone is common (an update that finds nothing new asks it of
  // every field, to see whether the hierarchy tables are behind), and opening loads the
  // three data files whole; a header written at a clean close already has it.
  if (!mapped && openOnFirstUse && !inMemory && !directory.IsEmpty()) {
    int64_t count = 0;
    if (CountFromWrittenHeader(JoinPath(directory, "header"), count) ||
        CountFromCleanHeader(directory, poolPath, offsetsPath, numsPath, count))
      return count;
  }
  EnsureOpen(ts);
  return numItems;
}

int64_t Itemnums::GetNumItemsOpened(ThreadStruct* ts) {
  // The open trusts the header exactly when the count from it alone would, and counts
  // the same; otherwise the count from the header would have opened it anyway.
  EnsureOpen(ts);
  return numItems;
}
