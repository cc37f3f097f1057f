#include "tables/local_file_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <bit>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "config/cfg_format.h"
#include "config/config_node.h"
#include "config/database_paths.h"
#include "core/async_io_manager.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/make_directory.h"
#include "core/memory_manager.h"
#include "core/mutex.h"
#include "core/numbers.h"
#include "core/paging_caching_buffer.h"
#include "core/thread_struct.h"
#include "tables/integer_lists.h"
#include "tables/named_work_tables.h"
#include "tables/profile_database_access.h"
#include "tables/table_support.h"
#include "tables/table_write_lock.h"
#include "tables/work_table_names.h"

// Cells are stored little-endian, which is the machine's own order here.
static_assert(std::endian::native == std::endian::little, "tables assume a little-endian machine");

namespace {

const char* const kInMemoryPathLocalFileTable = "IN-MEMORY";
const char* const kInMemoryFilePath = "IN MEMORY";
// Rows read in order are fetched up to this many bytes at a time (starting from a few
// rows), and appended rows are written in blocks of this size.
const int64_t kReadAheadBytes = 262144;
const int64_t kFirstReadAheadRows = 16;
// The first block of appended rows; once a table fills it, the block takes its full size
// (kReadAheadBytes). Most of a database's tables hold a few rows (a cross-reference table
// of a field with a handful of values: a few hundred bytes), and a full block each would
// be a quarter of a megabyte of memory new to the process, never used. One step, not a
// doubling: each larger write would make the data buffer's last page grow and copy again.
const int64_t kFirstAppendBytes = 16384;
// Appended strings are written in blocks of this size.
const int64_t kStringsBlockBytes = 65536;

const char* const kSortBufferDescriptions[5] = {
    "allocating temp buffer 1 for local file table", "allocating temp buffer 2 for local file table",
    "allocating temp buffer swap for local file table", "allocating temp buffer pivot for local file table",
    "allocating temp buffer right for local file table"};

[[noreturn]] void RaiseIntegerSize(ThreadStruct* ts, int64_t width, const char* operation) {
  RAISE_TABLE_MESSAGE(ts, sstring("Invalid integer size ") + DecimalText(width) + " in LocalFileTable::" +
                              operation + "()");
}

// An integer cell by width: narrow cells sign-extended, with all ones meaning NULL.
inline int64_t ReadCell(ThreadStruct* ts, const char* at, int64_t width) {
  switch (width) {
    case 1: {
      int8_t v;
      memcpy(&v, at, 1);
      return v == -1 ? kTableNullInt : v;
    }
    case 2: {
      int16_t v;
      memcpy(&v, at, 2);
      return v == -1 ? kTableNullInt : v;
    }
    case 4: {
      int32_t v;
      memcpy(&v, at, 4);
      return v == -1 ? kTableNullInt : v;
    }
    case 8: {
      int64_t v;
      memcpy(&v, at, 8);
      return v;
    }
    default:
      RaiseIntegerSize(ts, width, "GetIntCell");
  }
}

// ReadCell of the cell at at in each of run rows of size bytes, into out every stride
// values.
template <typename Cell>
inline void ReadCellRun(const char* at, int64_t size, int64_t run, int64_t* out, size_t stride) {
  for (int64_t j = 0; j < run; j++, at += size, out += stride) {
    Cell v;
    memcpy(&v, at, sizeof(Cell));
    // A narrow cell of all ones is NULL.
    *out = sizeof(Cell) < 8 && v == Cell(-1) ? kTableNullInt : static_cast<int64_t>(v);
  }
}

// Stores the low width bytes of value; returns them as an unsigned number.
inline uint64_t StoreCell(ThreadStruct* ts, char* at, int64_t width, int64_t value) {
  // Each width is one fixed-size store: a copy of a run-time size would be a call.
  uint64_t bits = static_cast<uint64_t>(value);
  switch (width) {
    case 1: {
      uint8_t narrow = static_cast<uint8_t>(bits);
      memcpy(at, &narrow, 1);
      return narrow;
    }
    case 2: {
      uint16_t narrow = static_cast<uint16_t>(bits);
      memcpy(at, &narrow, 2);
      return narrow;
    }
    case 4: {
      uint32_t narrow = static_cast<uint32_t>(bits);
      memcpy(at, &narrow, 4);
      return narrow;
    }
    case 8: memcpy(at, &bits, 8); return bits;
    default:
      RaiseIntegerSize(ts, width, "SetIntCell");
  }
}

// How AppendIntRows stores a group of neighbouring cells of one width: the count of
// cells and their width in the name.
enum CellGroupKind : uint8_t {
  kCells1x1,
  kCells1x2,
  kCells1x4,
  kCells1x8,
  kCells2x2,
  kCells4x2,
  kCells2x4,
  kCells4x4,
  kCells2x8,
  // One to four neighbouring cells of any widths, each stored as a whole 8-byte word:
  // the bytes past a narrower cell belong to the cells after it in the same row, which
  // are stored later.
  kWords1,
  kWords2,
  kWords3,
  kWords4,
  kCellsBadWidth,
};

// Stores store(at, values) into each of run rows of size bytes, values stepping stride
// cells a row.
template <typename Store>
inline void StoreGroupRun(char* at, int64_t size, int64_t run, const int64_t* values, size_t stride, Store store) {
  // Four rows a step, no more: a longer unrolled loop would keep a pointer a row in
  // memory.
#pragma GCC unroll 4
  for (int64_t j = 0; j < run; j++, at += size, values += stride) store(at, values);
}

#if defined(__SSE2__)
// The low 4 bytes of each of the 4 values, in order. The shuffle moves bits, whatever
// they would mean as floats.
inline __m128i LowDwordsOf4(const int64_t* values) {
  const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values)));
  const __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 2)));
  return _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
}

// The low 4 bytes of each of the 2 values, in the low 8 bytes.
inline __m128i LowDwordsOf2(const int64_t* values) {
  return _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values)), _MM_SHUFFLE(3, 1, 2, 0));
}

// Words 0, 2, 4 and 6 of x, in its low 8 bytes.
inline __m128i EvenWords(__m128i x) {
  x = _mm_shufflelo_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
  x = _mm_shufflehi_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
  return _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 1, 2, 0));
}
#endif

// Stores the count values from values on as whole words at the offsets from at, into
// each of run rows of size bytes (values stepping stride a row).
template <int count>
inline void StoreWordsRun(char* at, int64_t size, int64_t run, const int64_t* values, size_t stride,
                          const uint8_t* offsets) {
  // The places in registers for the loop.
  size_t place[count];
  for (int k = 0; k < count; k++) place[k] = offsets[k];
  StoreGroupRun(at, size, run, values, stride, [&](char* a, const int64_t* v) {
    for (int k = 0; k < count; k++) memcpy(a + place[k], v + k, 8);
  });
}

// Stores the low sizeof(Cell) bytes of every stride-th value from values on into each of
// run rows of size bytes.
template <typename Cell>
inline void StoreCellsOfOneWidth(char* at, int64_t size, int64_t run, const int64_t* values, size_t stride) {
  StoreGroupRun(at, size, run, values, stride, [](char* a, const int64_t* v) {
    const auto c = static_cast<Cell>(static_cast<uint64_t>(*v));
    memcpy(a, &c, sizeof(Cell));
  });
}

// Stores the cells of a group of the kind, from every stride-th value from values on,
// into each of run rows of size bytes from at: each cell's low bytes (a group of words
// stores more, see kWords1).
void StoreCellGroupRun(char* at, int64_t size, int64_t run, const int64_t* values, size_t stride, uint8_t kind,
                       const uint8_t* wordOffsets) {
  switch (kind) {
    case kWords1: StoreWordsRun<1>(at, size, run, values, stride, wordOffsets); return;
    case kWords2: StoreWordsRun<2>(at, size, run, values, stride, wordOffsets); return;
    case kWords3: StoreWordsRun<3>(at, size, run, values, stride, wordOffsets); return;
    case kWords4: StoreWordsRun<4>(at, size, run, values, stride, wordOffsets); return;
    case kCells1x1: StoreCellsOfOneWidth<uint8_t>(at, size, run, values, stride); return;
    case kCells1x2: StoreCellsOfOneWidth<uint16_t>(at, size, run, values, stride); return;
    case kCells1x4: StoreCellsOfOneWidth<uint32_t>(at, size, run, values, stride); return;
    case kCells1x8: StoreCellsOfOneWidth<uint64_t>(at, size, run, values, stride); return;
#if defined(__SSE2__)
    case kCells2x2:
      StoreGroupRun(at, size, run, values, stride, [](char* a, const int64_t* v) {
        const int32_t both = _mm_cvtsi128_si32(_mm_shufflelo_epi16(LowDwordsOf2(v), _MM_SHUFFLE(3, 1, 2, 0)));
        memcpy(a, &both, 4);
      });
      return;
    case kCells4x2:
      StoreGroupRun(at, size, run, values, stride, [](char* a, const int64_t* v) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(a), EvenWords(LowDwordsOf4(v)));
      });
      return;
    case kCells2x4:
      StoreGroupRun(at, size, run, values, stride, [](char* a, const int64_t* v) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(a), LowDwordsOf2(v));
      });
      return;
    case kCells4x4:
      StoreGroupRun(at, size, run, values, stride,
                    [](char* a, const int64_t* v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(a), LowDwordsOf4(v)); });
      return;
    case kCells2x8:
      StoreGroupRun(at, size, run, values, stride, [](char* a, const int64_t* v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(a), _mm_loadu_si128(reinterpret_cast<const __m128i*>(v)));
      });
      return;
#endif
    default:
      return;
  }
}

// A column name as one component of a file or folder name: ":" written "_". Names that
// would step out of the table's folder are refused.
sstring ColumnFileComponent(ThreadStruct* ts, const sstring& columnName, const sstring& tableName,
                            bool isFolder) {
  sstring component(columnName);
  component.ReplaceAll(ts, ":", "_");
  bool bad = static_cast<int64_t>(strlen(columnName.text)) != columnName.length ||
             component.ContainsChar('/') || component.ContainsChar('\\');
  if (isFolder) bad = bad || component.IsEmpty() || component == "." || component == "..";
  if (!bad) {
    CheckNameLength(ts, columnName, kLongestTableEntityName);
    return component;
  }
  SetErrorParameter(ts, 1, columnName);
  SetErrorParameter(ts, 2, tableName);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_TABLE_COLUMN_NAME");
}

// Whether a cache entry for the file held at path held (status heldFile) goes with path
// (of the given length: the file itself or anything under it) or with file (same device
// and inode).
bool HeldUnderOrSame(const std::string& held, const struct stat& heldFile, const char* path, size_t length,
                     const struct stat* file) {
  if (held.compare(0, length, path) == 0 && (held.size() == length || held[length] == '/')) return true;
  return file != nullptr && heldFile.st_dev == file->st_dev && heldFile.st_ino == file->st_ino;
}

// The entry of a path-keyed cache for path: its own, else a new one while there is room,
// else the one used longest ago (whose old contents the caller lets go).
template <typename Entry>
Entry* SlotForPath(std::vector<Entry>& entries, const char* path, size_t capacity) {
  for (Entry& e : entries)
    if (e.path == path) return &e;
  if (entries.size() < capacity) {
    entries.emplace_back();
    return &entries.back();
  }
  Entry* slot = &entries.front();
  for (Entry& e : entries)
    if (e.lastUse < slot->lastUse) slot = &e;
  return slot;
}

// The info.cfg texts this process parsed, by path, each with the file it was read from
// held open. Writers replace info.cfg by renaming a new file over it, and an inode held
// open is never handed to another file: so while the path still names the held file
// (same device and inode; size and times are compared too, which shows most edits made
// in place by hand), it holds the text parsed, and a table opened again takes a copy of
// the parsed node instead of locking, reading and parsing the file. A rewrite by another
// process gives the path another inode, and the file is read again. The one writer that
// overwrites in place (a build's rewrite of a file of its new folder with as many bytes)
// is this process's own, and it has the entry dropped first (ReleaseHeldFiles): the
// times alone would not show it where they are coarse.
class InfoFileCache {
 public:
  // A copy of the node parsed from path, or null when the file is not the one parsed.
  ConfigNode* Copy(ThreadStruct* ts, const sstring& path, const struct stat& now) {
    MutexLockHolder hold(lock);
    for (Entry& e : entries) {
      if (e.path != path.text) continue;
      if (!SameFile(e.file, now)) return nullptr;
      e.lastUse = ++uses;
      return e.node->Clone(ts);
    }
    return nullptr;
  }
  // Whether the file at path is the one parsed (its text parsed without error).
  bool Holds(const sstring& path, const struct stat& now) {
    MutexLockHolder hold(lock);
    for (const Entry& e : entries)
      if (e.path == path.text) return SameFile(e.file, now);
    return false;
  }
  // Remembers the node parsed from the file open on fd (whose status is file); takes fd.
  void Remember(ThreadStruct* ts, const sstring& path, int fd, const struct stat& file, ConfigNode* parsed) {
    ConfigNode* copy = nullptr;
    try {
      copy = parsed->Clone(ts);
    } catch (...) {
      close(fd);  // taken: nobody else closes it
      throw;
    }
    MutexLockHolder hold(lock);
    Entry* slot = SlotForPath(entries, path.text, kEntries);
    if (slot->node != nullptr) {
      delete_ConfigNode(ts, slot->node);
      close(slot->fd);
    }
    slot->path = path.text;
    slot->fd = fd;
    slot->file = file;
    slot->node = copy;
    slot->lastUse = ++uses;
  }
  // Gives back every node and descriptor kept.
  void Clear(ThreadStruct* ts) {
    MutexLockHolder hold(lock);
    for (Entry& e : entries) {
      delete_ConfigNode(ts, e.node);
      close(e.fd);
    }
    entries.clear();
  }
  // Gives back those of files at path or under it (a table or a database being deleted:
  // an open file would keep its folder, see SetHeldFilesReleaseHook), and, with file,
  // that of the file of its device and inode (about to be overwritten in place).
  void ForgetUnder(ThreadStruct* ts, const char* path, const struct stat* file) {
    size_t length = strlen(path);
    MutexLockHolder hold(lock);
    for (size_t i = entries.size(); i-- > 0;) {
      const bool goes = HeldUnderOrSame(entries[i].path, entries[i].file, path, length, file);
      if (!goes) continue;
      delete_ConfigNode(ts, entries[i].node);
      close(entries[i].fd);
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

 private:
  // Enough for the tables one statement or one update step opens again and again; each
  // holds one descriptor.
  static constexpr size_t kEntries = 64;
  struct Entry {
    std::string path;
    int fd = -1;
    struct stat file {};
    ConfigNode* node = nullptr;
    uint64_t lastUse = 0;
  };
  static bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           (withoutTimes.load(std::memory_order_relaxed) ||
            (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
             a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec));
  }

 public:
  // For tests: files compared without their times, as a kernel whose times are coarse
  // sees a rewrite within one clock tick (CompareTableInformationWithoutTimes).
  static inline std::atomic<bool> withoutTimes{false};

 private:
  Mutex lock;
  std::vector<Entry> entries;
  uint64_t uses = 0;
};

void ForgetMadeHeadersUnder(const char* path, const struct stat* file);

InfoFileCache& InfoFiles() {
  static InfoFileCache* cache = [] {
    SetHeldFilesReleaseHook(
        [](ThreadStruct* ts, const char* path, const struct stat* file) {
          InfoFiles().ForgetUnder(ts, path, file);
          ForgetMadeHeadersUnder(path, file);
        });
    return new InfoFileCache();
  }();
  return *cache;
}

// The header.cfg texts this process parsed, each with its parsed node. The key is the
// whole text (read from the file at every open, so an edit of any kind is seen): a table
// whose header reads as one parsed before takes a copy of that node instead of parsing
// the text again. Many tables share a text (the hierarchy tables of every field, the
// cross-reference tables of a kind), so the text alone is the key, not the path.
class HeaderTextCache {
 public:
  // A copy of the node parsed from text, or null when none was kept.
  ConfigNode* Copy(ThreadStruct* ts, const sstring& text) {
    MutexLockHolder hold(lock);
    for (Entry& e : entries) {
      if (!Matches(e, text)) continue;
      e.lastUse = ++uses;
      return e.node->Clone(ts);
    }
    return nullptr;
  }
  // The row size of a table opened from text (its columns read and checked without
  // error, none of them needing files beside data.tbl), or -1 when none was noted.
  int64_t RowSize(const sstring& text) {
    MutexLockHolder hold(lock);
    for (Entry& e : entries) {
      if (!Matches(e, text)) continue;
      e.lastUse = ++uses;
      return e.rowSize;
    }
    return -1;
  }
  void NoteRowSize(const sstring& text, int64_t rowSize) {
    MutexLockHolder hold(lock);
    for (Entry& e : entries)
      if (Matches(e, text)) e.rowSize = rowSize;
  }
  // What reading the columns of a table opened from text made, kept beside its parse
  // (read is the header node as ReadHeader left it); false when none was kept.
  bool CopyColumns(ThreadStruct* ts, const sstring& text, ConfigNode** read, std::vector<TableColumnInfo>* columns,
                   std::vector<sstring>* fieldNames, bool* normalized) {
    MutexLockHolder hold(lock);
    for (Entry& e : entries) {
      if (!Matches(e, text) || e.read == nullptr) continue;
      e.lastUse = ++uses;
      *read = e.read->Clone(ts);
      *columns = e.columns;
      *fieldNames = e.fieldNames;
      *normalized = e.normalized;
      return true;
    }
    return false;
  }
  // Keeps what reading the columns of a table opened from text made: the header node
  // as ReadHeader left it, its column records, the field names it looked up, and whether
  // it changed the node.
  void NoteColumns(ThreadStruct* ts, const sstring& text, ConfigNode* read, const std::vector<TableColumnInfo>& columns,
                   const std::vector<sstring>& fieldNames, bool normalized) {
    MutexLockHolder hold(lock);
    for (Entry& e : entries) {
      if (!Matches(e, text) || e.read != nullptr) continue;
      e.read = read->Clone(ts);
      e.columns = columns;
      e.fieldNames = fieldNames;
      e.normalized = normalized;
    }
  }
  void Remember(ThreadStruct* ts, const sstring& text, ConfigNode* parsed) {
    ConfigNode* copy = parsed->Clone(ts);
    MutexLockHolder hold(lock);
    Entry* slot = nullptr;
    if (entries.size() < kEntries) {
      entries.emplace_back();
      slot = &entries.back();
    } else {
      slot = &entries.front();
      for (Entry& e : entries)
        if (e.lastUse < slot->lastUse) slot = &e;
      delete_ConfigNode(ts, slot->node);
      if (slot->read != nullptr) delete_ConfigNode(ts, slot->read);
    }
    slot->text.assign(text.text, static_cast<size_t>(text.length));
    slot->node = copy;
    slot->rowSize = -1;
    slot->read = nullptr;
    slot->columns.clear();
    slot->fieldNames.clear();
    slot->normalized = false;
    slot->lastUse = ++uses;
  }
  void Clear(ThreadStruct* ts) {
    MutexLockHolder hold(lock);
    for (Entry& e : entries) {
      delete_ConfigNode(ts, e.node);
      if (e.read != nullptr) delete_ConfigNode(ts, e.read);
    }
    entries.clear();
  }

 private:
  static constexpr size_t kEntries = 32;
  struct Entry {
    std::string text;
    ConfigNode* node = nullptr;
    int64_t rowSize = -1;
    // The columns read from node (see NoteColumns); read is null until a table's were.
    ConfigNode* read = nullptr;
    std::vector<TableColumnInfo> columns;
    std::vector<sstring> fieldNames;
    bool normalized = false;
    uint64_t lastUse = 0;
  };
  static bool Matches(const Entry& e, const sstring& text) {
    return e.text.size() == static_cast<size_t>(text.length) && memcmp(e.text.data(), text.text, e.text.size()) == 0;
  }
  Mutex lock;
  std::vector<Entry> entries;
  uint64_t uses = 0;
};

HeaderTextCache& HeaderTexts() {
  static HeaderTextCache* cache = new HeaderTextCache();
  return *cache;
}

// The header.cfg texts this process wrote under the file's own name (a table made in the
// folder a build makes anew is written so), by path, each with the file's status as the
// write left it. A table is nearly always opened again right after it is made (one
// statement makes it, the next fills it): while the path shows the very file written
// (same device and inode, size, modification and change times; any write, rename or
// change of mode moves the change time), the opening takes the text kept after one look
// at the path, instead of opening and reading the file. So an edit of any kind, in place
// or by replacing the file, is seen, as a reading would see it: the file is read again.
// The one writer that overwrites a file in place with as many bytes (a build's rewrite)
// and the deletion of a table's folder drop the entries concerned first
// (ReleaseHeldFiles), as for the information cache. A path with no entry costs nothing
// more than before: tables this process did not make are read as they always were.
class MadeHeaderCache {
 public:
  // Whether the file at path, whose status is now, is the one written (its entry kept).
  bool Holds(const sstring& path, const struct stat& now) {
    MutexLockHolder hold(lock);
    for (const Entry& e : entries)
      if (e.path == path.text) return SameFile(e.file, now);
    return false;
  }
  // Whether an entry for path is kept (then one look at the path may spare the read).
  bool Has(const sstring& path) {
    MutexLockHolder hold(lock);
    for (const Entry& e : entries)
      if (e.path == path.text) return true;
    return false;
  }
  // The text kept for path into text, when now shows the file written; an entry whose
  // file is no longer the one written is dropped.
  bool Take(const sstring& path, const struct stat& now, sstring& text) {
    MutexLockHolder hold(lock);
    for (size_t i = 0; i < entries.size(); i++) {
      Entry& e = entries[i];
      if (e.path != path.text) continue;
      if (!SameFile(e.file, now)) {
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        return false;
      }
      e.lastUse = ++uses;
      text = sstring(e.text.data(), static_cast<int64_t>(e.text.size()));
      return true;
    }
    return false;
  }
  // Keeps text as that of the file at path whose status the write left as file.
  void Remember(const sstring& path, const sstring& text, const struct stat& file) {
    MutexLockHolder hold(lock);
    Entry* slot = SlotForPath(entries, path.text, kEntries);
    slot->path = path.text;
    slot->text.assign(text.text, static_cast<size_t>(text.length));
    slot->file = file;
    slot->lastUse = ++uses;
  }
  void Forget(const sstring& path) {
    MutexLockHolder hold(lock);
    for (size_t i = entries.size(); i-- > 0;)
      if (entries[i].path == path.text) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // Drops those of files at path or under it, and, with file, that of the file of its
  // device and inode.
  void ForgetUnder(const char* path, const struct stat* file) {
    size_t length = strlen(path);
    MutexLockHolder hold(lock);
    for (size_t i = entries.size(); i-- > 0;) {
      const bool goes = HeldUnderOrSame(entries[i].path, entries[i].file, path, length, file);
      if (goes) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  void Clear() {
    MutexLockHolder hold(lock);
    entries.clear();
  }

 private:
  // Enough for the tables one build step makes and opens again.
  static constexpr size_t kEntries = 64;
  struct Entry {
    std::string path;
    std::string text;
    struct stat file {};
    uint64_t lastUse = 0;
  };
  static bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           (InfoFileCache::withoutTimes.load(std::memory_order_relaxed) ||
            (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
             a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec));
  }
  Mutex lock;
  std::vector<Entry> entries;
  uint64_t uses = 0;
};

MadeHeaderCache& MadeHeaders() {
  static MadeHeaderCache* cache = [] {
    InfoFiles();  // sets the release hook, which drops this cache's entries too
    return new MadeHeaderCache();
  }();
  return *cache;
}

// The info.cfg files this process wrote, by path, each with the file's status as the
// write left it (kept as the headers are, without a text: only whether the path still
// shows that file is asked). Every writer of an info.cfg holds the table's info.lock
// while it writes, and this process looks at the file before it lets the lock go: while
// the path shows that very file, it holds text this process wrote from the information
// it held, which parses as an opening reads it.
// So a count of the rows need not open the table to learn that (RowsOnDisk), after this
// process rewrote the information (a build's or an update's index records) as well as
// after it read it.
MadeHeaderCache& MadeInfos() {
  static MadeHeaderCache* cache = [] {
    InfoFiles();  // sets the release hook, which drops this cache's entries too
    return new MadeHeaderCache();
  }();
  return *cache;
}

void ForgetMadeHeadersUnder(const char* path, const struct stat* file) {
  MadeHeaders().ForgetUnder(path, file);
  MadeInfos().ForgetUnder(path, file);
}

// The text of the header.cfg at path: the one this process wrote there while the path
// shows that very file, else the file's, read (which raises what is wrong with it).
sstring ReadHeaderText(ThreadStruct* ts, const sstring& path) {
  struct stat now;
  sstring kept;
  if (MadeHeaders().Has(path) && stat(path.text, &now) == 0 && MadeHeaders().Take(path, now, kept)) return kept;
  return ReadWholeFileToString(ts, path);
}

}  // namespace

void ForgetParsedTableInformation(ThreadStruct* ts) {
  InfoFiles().Clear(ts);
  HeaderTexts().Clear(ts);
  MadeHeaders().Clear();
  MadeInfos().Clear();
}

void CompareTableInformationWithoutTimes(bool on) { InfoFileCache::withoutTimes.store(on); }
bool TableInformationComparedWithoutTimes() { return InfoFileCache::withoutTimes.load(); }

// ---------------------------------------------------------------------------------------
// Construction

LocalFileTable::LocalFileTable(ThreadStruct* ts, ConfigNode* header, const sstring& tableName,
                               bool randomAccess, bool isReadOnly, const char* pathname, bool inMemory,
                               int64_t rows)
    : Table(ts, tableName),
      threadStruct(ts),
      onlyInMemory(inMemory),
      initialRows(rows),
      readOnly(isReadOnly),
      optimizeForRandomAccess(randomAccess),
      stringsTable(this) {
  try {
    Construct(ts, header, pathname);
  } catch (...) {
    // Nothing was written that matters; free what was built and pass the error on.
    closed = true;
    ReleaseResources(ts, true);
    throw;
  }
}

void LocalFileTable::Construct(ThreadStruct* ts, ConfigNode* header, const char* pathname) {
  stringResult = ts->GetEmptyFstring();

  // 1. Paths. A table on disk belongs to the profile's database, which is opened first
  // (a table in memory touches no file: item columns open the database when read).
  if (pathname != nullptr) {
    OpenProfileDatabase(ts, readOnly);
    directory = pathname;
  } else if (onlyInMemory) {
    directory = kInMemoryPathLocalFileTable;
  } else {
    CheckTableName(ts, name);
    OpenProfileDatabase(ts, readOnly);
    directory = JoinPath(JoinPath(get_main_database_directory(ts), "Tables"), name);
  }
  // A table the thread names as scratch (an update's own tables) is one from its start,
  // and so is a work table of this process (a report's, a join's): the process drops it
  // before it ends, and if it dies first, the clean-up drops the table as an orphan, so
  // no crash leaves it to be read again.
  scratch = ts->IsScratchTableName(name) || TemporaryTableProcessId(name) == CurrentProcessId();
  dataPath = onlyInMemory ? sstring(kInMemoryPathLocalFileTable) : JoinPath(directory, "data.tbl");
  headerPath = onlyInMemory ? sstring(kInMemoryFilePath) : JoinPath(directory, "header.cfg");
  infoPath = onlyInMemory ? sstring(kInMemoryFilePath) : JoinPath(directory, "info.cfg");

  // 2. Header: a copy of the one given for a new table, else header.cfg. A new table's
  // folder is nearly always missing (a drop took it, or the build's folder is new): one
  // look at it then tells that header.cfg, info.cfg and data.tbl are missing too. A drop
  // under the table's write lock, still held, may have looked already.
  bool folderMissing = false;
  bool creating = onlyInMemory;
  if (!onlyInMemory && header != nullptr) {
    struct stat folder;
    folderMissing = TakeTableFolderMissing(ts, name, directory) && pathname == nullptr;
    if (!folderMissing) folderMissing = stat(directory.text, &folder) != 0 && errno == ENOENT;
    creating = folderMissing || !FileExists(ts, headerPath);
  }
  sstring headerFileText;
  bool columnsKept = false;
  std::vector<TableColumnInfo> keptColumns;
  std::vector<sstring> keptFieldNames;
  bool keptNormalized = false;
  if (creating) {
    if (header == nullptr)
      RAISE_TABLE_MESSAGE(ts, sstring("Internal: no header given for new table ") + name);
    headerNode = header->Clone(ts);
    int64_t count = headerNode->NumNodes(ts);
    for (int64_t i = 0; i < count; i++) {
      ConfigNode* sub = headerNode->SubnodeAt(i);
      if (ConfigNode* n = FindTableNode(ts, sub, "table_name")) sub->DeleteNode(ts, n);
      if (ConfigNode* n = FindTableNode(ts, sub, "table_alias")) sub->DeleteNode(ts, n);
    }
    headerNode->SetName(ts, "header");
    if (readOnly) RAISE_TABLE_MESSAGE(ts, sstring("Internal: Attempt to write header for read-only table ") + name);
  } else {
    headerFileText = ReadHeaderText(ts, headerPath);
    columnsKept = HeaderTexts().CopyColumns(ts, headerFileText, &headerNode, &keptColumns, &keptFieldNames,
                                           &keptNormalized);
    if (!columnsKept) headerNode = HeaderTexts().Copy(ts, headerFileText);
    if (headerNode == nullptr) {
      headerNode = new_ConfigNode_named(ts, nullptr, "header");
      ParseConfigText(ts, headerNode, headerFileText.text, headerPath.text, CFG_MODE_NO_NAME_CHECK);
      HeaderTexts().Remember(ts, headerFileText, headerNode);
    }
  }

  // 3. Info.
  // A missing file reads as information that holds nothing, which is nothing to save:
  // an instance opened before another writes the file must not empty it at its close.
  infoModified = false;
  struct stat infoFile;
  if (!onlyInMemory && !folderMissing && stat(infoPath.text, &infoFile) == 0) {
    infoNode = InfoFiles().Copy(ts, infoPath, infoFile);
    if (infoNode == nullptr) {
      infoNode = new_ConfigNode_named(ts, nullptr, "info");
      ReadInfoFile(ts);
    }
  } else {
    infoNode = new_ConfigNode_named(ts, nullptr, "info");
  }

  // 4. Columns; everything about them is checked before a new table's files appear. A
  // header text whose columns were read before takes the records read then (the same
  // text gives the same records, checks and normalised node); the field numbers and
  // counters are taken again.
  bool headerNormalized = keptNormalized;
  if (columnsKept)
    AdoptHeaderColumns(ts, std::move(keptColumns), keptFieldNames);
  else
    headerNormalized = ReadHeader(ts, &keptFieldNames);
  CheckColumnWidths(ts);
  if (!creating && !columnsKept)
    HeaderTexts().NoteColumns(ts, headerFileText, headerNode, columns, keptFieldNames, headerNormalized);
  ComputeColumnFileNames(ts);

  // 5. header.cfg: written for a new table, and rewritten only when normalising the
  // columns changed its text. A header the normalising left alone (every header this
  // program wrote) is not written out to be compared; one it changed is compared with
  // the file's text parsed again and written out the same way. A folder this opening
  // made itself holds nothing yet: its files are made without a look first.
  bool folderMade = false;
  if (!onlyInMemory) {
    if (creating) {
      folderMade = folderMissing && MakeTableFolder(ts);
      if (!folderMade) MakeParentDirectory(ts, dataPath, 0);
      WriteTableFile(ts, headerNode->ToConfigString(ts), headerPath, folderMade);
    } else if (!readOnly && headerNormalized) {
      ConfigNode* asRead = new_ConfigNode_named(ts, nullptr, "header");
      sstring textAsRead;
      try {
        ParseConfigText(ts, asRead, headerFileText.text, headerPath.text, CFG_MODE_NO_NAME_CHECK);
        textAsRead = asRead->ToConfigString(ts);
      } catch (...) {
        delete_ConfigNode(ts, asRead);
        throw;
      }
      delete_ConfigNode(ts, asRead);
      if (!(headerNode->ToConfigString(ts) == textAsRead)) WriteHeader(ts);
    }
  }

  // 6. Row layout and column dictionaries.
  uint64_t offset = 0;
  for (int32_t i = 0; i < numColumns; i++) {
    TableColumnInfo& c = columns[i];
    c.offset = offset;
    offset += static_cast<uint64_t>(c.width);
    if (c.type == TABLE_COLUMN_CUSTOM_ITEMNUM) {
      // The dictionary is named after the column's field_name, kept in columnFileNames.
      ConfigNode* fieldNode = FindTableNode(ts, headerNode->SubnodeAt(i), "field_name");
      sstring fieldName = fieldNode != nullptr ? sstring(fieldNode->GetStringValue(ts)) : sstring("_none");
      sstring path = JoinPath(JoinPath(JoinPath(JoinPath(get_main_database_directory(ts), "Tables"), name),
                                       "itemnums"),
                              columnFileNames[i]);
      c.itemnums = new Itemnums(ts, nullptr, GetProfileDatabaseFieldNum(ts, fieldName.text), path.text, 0,
                                false, false);
    }
  }
  rowSize = offset;
  cellLayout.resize(columns.size());
  for (size_t i = 0; i < columns.size(); i++) {
    cellLayout[i].offset = static_cast<uint32_t>(columns[i].offset);
    cellLayout[i].width = static_cast<uint8_t>(columns[i].width);
    cellLayout[i].autoIncrement = columns[i].autoIncrement;
    if (columns[i].autoIncrement) anyAutoIncrement = true;
  }
  wholeCellsOfRun.assign(columns.size(), WholeCells());
  MakeCellGroups();
  autoIncrementChecked.assign(columns.size(), false);
  stringsEndChecked.assign(columns.size(), false);
  pendingStrings.assign(columns.size(), PendingStrings());

  // 7. The one-row buffer and the sort's scratch rows.
  size_t bytes = static_cast<size_t>(std::max<uint64_t>(rowSize, 1));
  rowBuffer = static_cast<char*>(MM_ALLOCATE(ts, bytes, "allocating temp buffer for get/set"));
  memset(rowBuffer, 0, bytes);
  writtenRow = rowBuffer;
  for (int i = 0; i < 5; i++) {
    sortBuffers[i] = static_cast<char*>(MM_ALLOCATE(ts, bytes, kSortBufferDescriptions[i]));
    memset(sortBuffers[i], 0, bytes);
  }
  bufferedRow = -1;
  rowBufferDirty = false;

  // 8. The data buffer, and the rows on hand: the size the buffer found (one look at the
  // file, which a new table's buffer creates).
  if (rowSize > 0 && kReadAheadBytes / static_cast<int64_t>(rowSize) >= 2)
    readAheadCapacity = kReadAheadBytes / static_cast<int64_t>(rowSize);
  OpenDataBuffer(ts, folderMade);
  numRows = 0;
  if (!onlyInMemory && rowSize > 0) numRows = dataBuffer->GetFileSize() / static_cast<int64_t>(rowSize);

  // 9. Set stores.
  bool filesBesideData = false;
  for (int32_t i = 0; i < numColumns; i++) {
    if (columns[i].type == TABLE_COLUMN_SET) GetSetColumnIntegerLists(ts, static_cast<uint32_t>(i));
    filesBesideData = filesBesideData || columns[i].type == TABLE_COLUMN_SET ||
                      columns[i].type == TABLE_COLUMN_CUSTOM_ITEMNUM;
  }

  // 10. The header read from header.cfg opened without error: a count of the rows of a
  // table with this text needs no opening (RowsOnDisk).
  if (!creating && !filesBesideData) HeaderTexts().NoteRowSize(headerFileText, static_cast<int64_t>(rowSize));
}

bool LocalFileTable::RowsOnDisk(ThreadStruct* ts, const sstring& tableName, int64_t* rows) {
  const sstring name = LowerCaseTableName(tableName);
  CheckTableName(ts, name);
  if (IsNamedWorkTableHeld(ts, name)) return false;
  OpenProfileDatabase(ts, true);
  const sstring directory = JoinPath(JoinPath(get_main_database_directory(ts), "Tables"), name);
  const sstring headerPath = JoinPath(directory, "header.cfg");
  const sstring infoPath = JoinPath(directory, "info.cfg");
  const sstring dataPath = JoinPath(directory, "data.tbl");
  // An opening reads and parses info.cfg: it is known to parse while it is the file
  // already parsed, or the one this process wrote. A missing one reads as empty.
  struct stat status;
  if (stat(infoPath.text, &status) == 0 && !InfoFiles().Holds(infoPath, status) &&
      !MadeInfos().Holds(infoPath, status))
    return false;
  if (!FileExists(ts, headerPath)) return false;
  const int64_t rowSize = HeaderTexts().RowSize(ReadHeaderText(ts, headerPath));
  if (rowSize < 0 || stat(dataPath.text, &status) != 0) return false;
  *rows = rowSize > 0 ? static_cast<int64_t>(status.st_size) / rowSize : 0;
  return true;
}

void LocalFileTable::ReadInfoFile(ThreadStruct* ts) {
  FileLock lock(ts, JoinPath(directory, "info.lock"), false, false, true);
  // The text of the very file whose status the cache keeps.
  int fd = open(infoPath.text, O_RDONLY | O_CLOEXEC);
  struct stat file;
  std::string text;
  const bool read = fd >= 0 && fstat(fd, &file) == 0 && ReadDescriptorToEnd(fd, text);
  if (!read) {
    if (fd >= 0) close(fd);
    // Gone between the look and the lock (a drop), or unreadable: the plain read raises
    // what is wrong.
    sstring plain = ReadWholeFileToString(ts, infoPath);
    ParseConfigText(ts, infoNode, plain.text, infoPath.text, CFG_MODE_NO_NAME_CHECK);
    lock.Release(ts);
    return;
  }
  try {
    ParseConfigText(ts, infoNode, text.c_str(), infoPath.text, CFG_MODE_NO_NAME_CHECK);
  } catch (...) {
    close(fd);
    throw;
  }
  lock.Release(ts);
  InfoFiles().Remember(ts, infoPath, fd, file, infoNode);
}

void LocalFileTable::CheckColumnWidths(ThreadStruct* ts) {
  for (int32_t i = 0; i < numColumns; i++) {
    int64_t w = columns[i].width;
    if (w == 1 || w == 2 || w == 4 || w == 8) continue;
    SetErrorParameter(ts, 1, columns[i].name);
    SetErrorParameter(ts, 2, name);
    SetErrorParameter(ts, 3, DecimalText(w));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_TABLE_INTEGER_SIZE");
  }
}

// Strings files and set folders are named after their columns. Two columns of one kind
// may share a name (a join copies t1:a and t2:a as "a"): the later one gets its column
// number appended, once for each earlier column of that name, and again until the
// name is unused, so that no two columns ever share a file.
void LocalFileTable::ComputeColumnFileNames(ThreadStruct* ts) {
  columnFileNames.assign(columns.size(), sstring());
  for (int32_t i = 0; i < numColumns; i++) {
    if (columns[i].type != TABLE_COLUMN_CUSTOM_ITEMNUM) continue;
    // Dictionaries lie under Tables/<name>/itemnums, whatever folder the table is in.
    CheckTableName(ts, name);
    ConfigNode* fieldNode = FindTableNode(ts, headerNode->SubnodeAt(i), "field_name");
    sstring fieldName = fieldNode != nullptr ? sstring(fieldNode->GetStringValue(ts)) : sstring("_none");
    columnFileNames[i] = ColumnFileComponent(ts, fieldName, name, true);
  }
  for (int kind : {TABLE_COLUMN_VARCHAR, TABLE_COLUMN_SET}) {
    std::set<std::string> used;
    for (int32_t i = 0; i < numColumns; i++) {
      if (columns[i].type != kind) continue;
      sstring component = ColumnFileComponent(ts, columns[i].name, name, kind == TABLE_COLUMN_SET);
      sstring number = DecimalText(i);
      for (int32_t j = 0; j < i; j++)
        if (columns[j].type == kind && columns[j].name == columns[i].name) component += number;
      while (used.count(component.text) != 0) component += number;
      used.insert(component.text);
      columnFileNames[i] = component;
    }
  }
}

bool LocalFileTable::MakeTableFolder(ThreadStruct* ts) {
  const int permissions = PermissionsPreference(ts, "database_directory_permissions");
  int made = mkdir(directory.text, static_cast<mode_t>(permissions));
  if (made != 0 && errno == ENOENT) {
    // The first table of a new database: its folders above are made first.
    const int64_t slash = directory.FindLastChar('/');
    if (slash <= 0) return false;
    MakeDirectoryPath(ts, directory.Substring(0, slash).text, permissions);
    made = mkdir(directory.text, static_cast<mode_t>(permissions));
  }
  if (made != 0) return false;
  SetExactModeOfNewFolder(directory.text, permissions);
  return true;
}

void LocalFileTable::OpenDataBuffer(ThreadStruct* ts, bool dataMissing) {
  if (onlyInMemory) {
    // With a row capacity, the rows are one block the owner can take over (see
    // WriteDataToStream); without one, the buffer grows page by page.
    int64_t fixed = initialRows > 0 ? static_cast<int64_t>(rowSize) * initialRows : 0;
    dataBuffer = new PagingCachingBuffer(ts, kInMemoryPathLocalFileTable, readOnly, optimizeForRandomAccess, true, fixed);
  } else {
    dataBuffer = new PagingCachingBuffer(ts, dataPath, readOnly, optimizeForRandomAccess, false, 0, false, false,
                                         dataMissing ? PagingCachingBuffer::kFileKnownMissing : -1);
  }
}

// ---------------------------------------------------------------------------------------
// Closing

bool LocalFileTable::HasWritesPending() const {
  if (rowBufferDirty || appendRows > 0) return true;
  if (dataBuffer != nullptr && dataBuffer->HasModifiedPages()) return true;
  for (size_t i = 0; i < columns.size(); i++) {
    const TableColumnInfo& c = columns[i];
    if (c.integerLists != nullptr) return true;
    if (c.stringsBuffer != nullptr && c.stringsBuffer->HasModifiedPages()) return true;
    if (i < pendingStrings.size() && pendingStrings[i].used > 0) return true;
  }
  return false;
}

void LocalFileTable::Close(ThreadStruct* ts) {
  if (closed) return;
  // Only rows, strings and sets still to be written need the look at the folder (the
  // information file takes its own look before it is written).
  if (!onlyInMemory && HasWritesPending() && !IsDirectory(ts, directory)) {
    // Dropped while open: what it holds is meant to vanish, and writing it back would
    // bring back a folder with a data file and no header.
    rowBufferDirty = false;
    appendRows = 0;
    for (PendingStrings& p : pendingStrings) p.used = 0;
    auto discard = [](PagingCachingBuffer* b) {
      if (b != nullptr)
        for (PageInfo& page : b->pages) page.modified = false;
    };
    discard(dataBuffer);
    for (TableColumnInfo& c : columns) {
      discard(c.stringsBuffer);
      if (c.integerLists != nullptr) c.integerLists->DiscardChanges(ts);
    }
    infoModified = false;
  }
  FlushDirtyRow(ts);
  for (int32_t i = 0; i < numColumns; i++) {
    TableColumnInfo& c = columns[i];
    if (c.integerLists != nullptr) {
      // Closed here, so that a failure to write the set back is raised.
      IntegerLists* lists = c.integerLists;
      c.integerLists = nullptr;
      try {
        lists->Close(ts);
      } catch (...) {
        delete lists;
        throw;
      }
      delete lists;
    }
    delete c.itemnums;
    c.itemnums = nullptr;
    if (c.stringsBuffer != nullptr) {
      // Written back here, so that a failure is raised rather than only reported.
      FlushPendingStrings(ts, static_cast<uint32_t>(i));
      if (!c.stringsBuffer->onlyInMemory) c.stringsBuffer->FlushOldestHalfPages(ts);
      delete c.stringsBuffer;
      c.stringsBuffer = nullptr;
    }
  }
  if (dataBuffer != nullptr) {
    if (!dataBuffer->onlyInMemory) dataBuffer->FlushOldestHalfPages(ts);
    delete dataBuffer;
    dataBuffer = nullptr;
  }
  bufferedRow = -1;
  ForgetReadAhead();

  for (int32_t i = 0; i < numColumns; i++) {
    if (!columns[i].autoIncrement) continue;
    bool hadGroup = FindTableNode(ts, infoNode, "autoincrement_counters") != nullptr;
    ConfigNode* counters = EnsureTableNode(ts, infoNode, "autoincrement_counters");
    if (!hadGroup) infoModified = true;
    if (SetTableIntNode(ts, counters, headerNode->SubnodeAt(i)->GetName(), columns[i].autoIncrementCounter))
      infoModified = true;
  }
  // A temporary table records its owner in its information.
  if (!readOnly && !onlyInMemory && (infoModified || temporary)) WriteInfoNode(ts);
  closed = true;
}

LocalFileTable::~LocalFileTable() { ReleaseResources(threadStruct, false); }

void LocalFileTable::ReleaseResources(ThreadStruct* ts, bool quiet) {
  auto report = [&](const sstring& error) {
    if (!quiet && ts->outputStream != nullptr)
      *ts->outputStream << "Error while closing table " << name << ": " << error << "\n";
    ts->ClearError();
  };
  if (!closed) {
    try {
      Close(ts);
    } catch (const sstring& error) {
      report(error);
    }
  }
  // Whatever Close did not get to goes now (buffers write back what they can).
  for (size_t i = 0; i < columns.size(); i++) {
    TableColumnInfo& c = columns[i];
    if (c.stringsBuffer != nullptr && i < pendingStrings.size() && pendingStrings[i].used > 0) {
      try {
        FlushPendingStrings(ts, static_cast<uint32_t>(i));
      } catch (const sstring& error) {
        report(error);
      }
    }
    delete c.integerLists;
    c.integerLists = nullptr;
    delete c.itemnums;
    c.itemnums = nullptr;
    delete c.stringsBuffer;
    c.stringsBuffer = nullptr;
  }
  delete dataBuffer;
  dataBuffer = nullptr;
  if (infoNode != nullptr) delete_ConfigNode(ts, infoNode);
  infoNode = nullptr;
  if (headerNode != nullptr) delete_ConfigNode(ts, headerNode);
  headerNode = nullptr;
  if (temporary && !onlyInMemory) {
    try {
      DeleteInBackground(ts, directory);
    } catch (const sstring& error) {
      report(error);
    }
  }
  for (char*& b : sortBuffers) {
    if (b != nullptr) MM_FREE(b);
    b = nullptr;
  }
  if (rowBuffer != nullptr) MM_FREE(rowBuffer);
  rowBuffer = nullptr;
  if (readAhead != nullptr) MM_FREE(readAhead);
  readAhead = nullptr;
  if (appendBlock != nullptr) MM_FREE(appendBlock);
  appendBlock = nullptr;
  appendCapacity = 0;
  for (PendingStrings& p : pendingStrings) {
    if (p.block != nullptr) MM_FREE(p.block);
    p.block = nullptr;
  }
  if (stringResult != nullptr) stringResult->Release();
  stringResult = nullptr;
}

// ---------------------------------------------------------------------------------------
// The one-row buffer

void LocalFileTable::RaiseReadOnly(ThreadStruct* ts, const sstring& path) {
  RAISE_TABLE_MESSAGE(ts, sstring("Internal: attempted to write to ") + path + ", which is read-only");
}

void LocalFileTable::EnsureDataCapacity(ThreadStruct* ts, int64_t end) {
  if (!onlyInMemory || dataBuffer->maxSizeInBytes == 0 || end <= dataBuffer->maxSizeInBytes) return;
  // More rows than the capacity asked for: move them to a buffer that grows.
  PagingCachingBuffer* grown = new PagingCachingBuffer(ts, kInMemoryPathLocalFileTable, readOnly, optimizeForRandomAccess, true, 0);
  try {
    int64_t size = dataBuffer->GetFileSize();
    if (size > 0) grown->Write(ts, 0, dataBuffer->GetPointerToSolePage(ts, false), size);
  } catch (...) {
    delete grown;
    throw;
  }
  delete dataBuffer;
  dataBuffer = grown;
}

void LocalFileTable::FlushAppendedRows(ThreadStruct* ts) {
  if (appendRows == 0) return;
  int64_t size = static_cast<int64_t>(rowSize);
  if (rowBufferDirty && writtenRow != rowBuffer) {
    // The row being built behind the pending ones would lose its slot: it goes on in
    // the one-row buffer and joins the next block when written back.
    memcpy(rowBuffer, writtenRow, rowSize);
    writtenRow = rowBuffer;
    currentRow = rowBuffer;
  }
  EnsureDataCapacity(ts, (appendFirstRow + appendRows) * size);
  dataBuffer->Write(ts, appendFirstRow * size, appendBlock, appendRows * size);
  appendBlockFilled = appendRows == appendCapacity;
  appendRows = 0;
}

char* LocalFileTable::PendingRowSlot(ThreadStruct* ts, int64_t row) {
  int64_t size = static_cast<int64_t>(rowSize);
  if (appendBlock == nullptr) {
    appendCapacity = std::clamp<int64_t>(kFirstAppendBytes / size, 2, readAheadCapacity);
    appendBlock = static_cast<char*>(MM_ALLOCATE(ts, static_cast<size_t>(appendCapacity * size),
                                                 "allocating appended rows for local file table"));
    appendBlockFilled = false;
  } else if (appendRows == 0 && appendBlockFilled && appendCapacity < readAheadCapacity) {
    // The table took a whole block: the next one has the full size. No row waits in the block,
    // but the image of the last row written may still be shown from its slot: that row
    // (and the image handed out for writing, should it lie there) moves to the new block.
    const int64_t grown = readAheadCapacity;
    char* const old = appendBlock;
    char* const block = static_cast<char*>(MM_ALLOCATE(ts, static_cast<size_t>(grown * size),
                                                       "allocating appended rows for local file table"));
    const uintptr_t oldStart = reinterpret_cast<uintptr_t>(old);
    const uintptr_t oldBytes = static_cast<uintptr_t>(appendCapacity * size);
    auto move = [&](auto*& image) {
      const uintptr_t at = reinterpret_cast<uintptr_t>(image) - oldStart;
      if (image == nullptr || at >= oldBytes) return;
      const uintptr_t rowStart = at - at % static_cast<uintptr_t>(size);
      memcpy(block + rowStart, old + rowStart, rowSize);
      image = block + at;
    };
    move(currentRow);
    move(writtenRow);
    appendBlock = block;
    appendCapacity = grown;
    appendBlockFilled = false;
    MM_FREE(old);
  }
  if (appendRows == 0) appendFirstRow = row;
  return appendBlock + appendRows * size;
}

void LocalFileTable::FlushDirtyRow(ThreadStruct* ts, bool mayBatch) {
  if (!rowBufferDirty) {
    if (!mayBatch) FlushAppendedRows(ts);
    return;
  }
  int64_t size = static_cast<int64_t>(rowSize);
  if (writtenRow != rowBuffer) {
    // Built in its slot of the appended rows: it only needs counting.
    appendRows++;
    rowBufferDirty = false;
    if (!mayBatch || appendRows == appendCapacity) FlushAppendedRows(ts);
    return;
  }
  int64_t offset = bufferedRow * size;
  if (mayBatch && readAheadCapacity > 0) {
    bool extendsEnd = appendRows > 0 ? bufferedRow == appendFirstRow + appendRows
                                     : offset == dataBuffer->GetFileSize();
    if (extendsEnd) {
      memcpy(PendingRowSlot(ts, bufferedRow), rowBuffer, rowSize);
      appendRows++;
      rowBufferDirty = false;
      if (appendRows == appendCapacity) FlushAppendedRows(ts);
      return;
    }
  }
  FlushAppendedRows(ts);
  EnsureDataCapacity(ts, offset + size);
  dataBuffer->Write(ts, offset, rowBuffer, static_cast<int64_t>(rowSize));
  if (bufferedRow >= readAheadFirstRow && bufferedRow < readAheadFirstRow + readAheadRows)
    memcpy(readAhead + (bufferedRow - readAheadFirstRow) * static_cast<int64_t>(rowSize), rowBuffer, rowSize);
  rowBufferDirty = false;
}

void LocalFileTable::FlushRowBuffer(ThreadStruct* ts) {
  FlushDirtyRow(ts);
  bufferedRow = -1;
  currentRow = nullptr;
  lastReadRow = -1;
  ForgetReadAhead();
}

bool LocalFileTable::ReadFromDisk(ThreadStruct* ts, int64_t offset, int64_t length, char* into) {
  if (into == nullptr) into = readAhead;
  PagingCachingBuffer* b = dataBuffer;
  if (b->onlyInMemory || offset + length > b->GetFileSize()) return false;
  // The buffer's lock keeps the memory manager from closing its file meanwhile.
  MutexLockHolder hold(b->memoryCleanupLock);
  for (int64_t page = offset >> b->pageSizeBits; page <= (offset + length - 1) >> b->pageSizeBits; page++)
    if (b->IsResident(page)) return false;  // the cached page may hold changes
  b->EnsureFileOpen(ts);
  int fd = fileno(b->file);
  int64_t got = 0;
  while (got < length) {
    ssize_t r = pread(fd, into + got, static_cast<size_t>(length - got), static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // let the buffer read it (and report what is wrong)
    got += r;
  }
  return true;
}

const char* LocalFileTable::LoadRowForReading(ThreadStruct* ts, int64_t row) {
  if (row == bufferedRow) return currentRow;
  FlushDirtyRow(ts);
  int64_t size = static_cast<int64_t>(rowSize);
  if (row >= readAheadFirstRow && row < readAheadFirstRow + readAheadRows) {
    currentRow = readAhead + (row - readAheadFirstRow) * size;
  } else if (row == lastReadRow + 1 && readAheadCapacity > 0) {
    // Reading in order: fetch the following rows too, twice as many each time the
    // order holds (a lookup that happens to hit the next row fetches only a few).
    readAheadRun = std::clamp<int64_t>(readAheadRun * 2, kFirstReadAheadRows, readAheadCapacity);
    bufferedRow = -1;
    readAheadRows = 0;
    if (readAheadRun > readAheadAllocatedRows) {
      readAhead = static_cast<char*>(MM_REALLOCATE(ts, readAhead, static_cast<size_t>(readAheadRun * size),
                                                   "allocating read-ahead rows for local file table"));
      readAheadAllocatedRows = readAheadRun;
    }
    int64_t available = dataBuffer->GetFileSize() / size - row;
    int64_t n = std::clamp<int64_t>(available, 1, readAheadRun);
    if (!ReadFromDisk(ts, row * size, n * size)) dataBuffer->ReadWrite(ts, row * size, readAhead, n * size, false);
    readAheadFirstRow = row;
    readAheadRows = n;
    currentRow = readAhead;
  } else {
    readAheadRun = 0;
    bufferedRow = -1;
    dataBuffer->ReadWrite(ts, row * size, rowBuffer, size, false);
    currentRow = rowBuffer;
  }
  bufferedRow = row;
  lastReadRow = row;
  return currentRow;
}

char* LocalFileTable::LoadRowForWriting(ThreadStruct* ts, int64_t row) {
  if (readOnly) RaiseReadOnly(ts, dataPath);
  int64_t size = static_cast<int64_t>(rowSize);
  if (row == bufferedRow + 1 && rowBufferDirty && writtenRow != rowBuffer && appendRows + 1 < appendCapacity &&
      (row < readAheadFirstRow || row >= readAheadFirstRow + readAheadRows)) [[likely]] {
    // A loader's next row: the row built in its slot of the appended rows is counted
    // (as writing it back would, with room left), and the next one is built in the
    // slot after it.
    appendRows++;
    writtenRow = appendBlock + appendRows * size;
    memset(writtenRow, 0, rowSize);
    currentRow = writtenRow;
    bufferedRow = row;
    if (row + 1 >= numRows) numRows = row + 1;
    return writtenRow;
  }
  if (row == bufferedRow && (rowBufferDirty || currentRow == rowBuffer)) {
    // Already the image to write (a dirty row is always the one handed out).
    if (!rowBufferDirty) writtenRow = rowBuffer;
  } else {
    if (row == bufferedRow) {
      // A clean row shown from the read-ahead block or among the appended rows.
      memcpy(rowBuffer, currentRow, rowSize);
      writtenRow = rowBuffer;
    } else {
      FlushDirtyRow(ts, true);
      writtenRow = rowBuffer;
      bufferedRow = -1;
      if (row < 0)
        RAISE_TABLE_MESSAGE(ts, sstring("Internal: attempt to write row ") + DecimalText(row) + " of table " + name);
      // A row that is waiting among the appended rows, or one past them, needs them in
      // the data buffer first.
      if (appendRows > 0 && row != appendFirstRow + appendRows) FlushAppendedRows(ts);
      int64_t start = row * size;
      if (row >= readAheadFirstRow && row < readAheadFirstRow + readAheadRows) {
        memcpy(rowBuffer, readAhead + (row - readAheadFirstRow) * size, rowSize);
      } else if (readAheadCapacity > 0 && (appendRows > 0 || start == dataBuffer->GetFileSize())) {
        // The next row at the end: built in place in its slot of the appended rows, which
        // writing it back only counts (no copy through the one-row buffer).
        writtenRow = PendingRowSlot(ts, row);
        memset(writtenRow, 0, rowSize);
      } else if (start >= dataBuffer->GetFileSize()) {
        // Past the end: a new row of zeros. Writing it back grows the data (with zeros
        // for any rows skipped).
        memset(rowBuffer, 0, rowSize);
      } else {
        if (start + size > dataBuffer->GetFileSize()) {
          EnsureDataCapacity(ts, start + size);
          dataBuffer->ExtendFile(ts, start + size);
        }
        dataBuffer->ReadWrite(ts, start, rowBuffer, size, false);
      }
    }
    currentRow = writtenRow;
    bufferedRow = row;
  }
  rowBufferDirty = true;
  if (row + 1 >= numRows) numRows = row + 1;
  return writtenRow;
}

// ---------------------------------------------------------------------------------------
// Integer and float cells

int64_t LocalFileTable::NextAutoIncrementValue(ThreadStruct* ts, uint32_t column) {
  TableColumnInfo& c = columns[column];
  if (!autoIncrementChecked[column]) {
    // The saved counter reaches info.cfg only when the table is closed; after a crash it
    // may be behind the values already stored. Hand out nothing below them.
    if (!onlyInMemory && !readOnly) {
      int64_t largest = 0;
      bool found = false;
      for (int64_t row = 0; row < numRows; row++) {
        int64_t v = GetIntCell(ts, row, column, false);
        if (v == kTableNullInt) continue;
        if (!found || v > largest) largest = v;
        found = true;
      }
      if (found && largest >= c.autoIncrementCounter && largest < kTableNullInt - 1)
        c.autoIncrementCounter = largest + 1;
    }
    autoIncrementChecked[column] = true;
  }
  return c.autoIncrementCounter++;
}

void LocalFileTable::SetIntCellDirect(ThreadStruct* ts, int64_t row, uint32_t column, int64_t value) {
  TableColumnInfo& c = columns[column];
  if (value == kTableNullInt && c.autoIncrement) value = NextAutoIncrementValue(ts, column);
  char* image = LoadRowForWriting(ts, row);
  StoreCell(ts, image + c.offset, c.width, value);
}

void LocalFileTable::SetIntCellsDirect(ThreadStruct* ts, int64_t row, uint32_t firstColumn, const int64_t* values,
                                       uint32_t count) {
  if (count == 0) return;
  if (static_cast<size_t>(firstColumn) + count > columns.size())
    RAISE_TABLE_MESSAGE(ts, sstring("Internal: attempt to write columns ") + DecimalText(firstColumn) + " to " +
                                DecimalText(static_cast<int64_t>(firstColumn) + count - 1) + " of table " + name);
  char* image = LoadRowForWriting(ts, row);
  // The layout in a local: the cells are stored through a char pointer, which may alias
  // anything, so the vector's own pointer would be read again for every cell.
  const CellLayout* const first = cellLayout.data() + firstColumn;
  uint32_t i = 0;
  if (!anyAutoIncrement) {
    // The cells lie end to end in column order: 8 bytes stored for a narrower cell spill
    // into the cells after it, which the loop stores next. So each cell whose 8 bytes end
    // within the run is stored whole, a store of one size; the others in their width.
    // Where they stop depends on the run alone: worked out once for the runs a loader
    // repeats row after row.
    WholeCells& known = wholeCellsOfRun[firstColumn];
    if (known.count != count) {
      const uint64_t runEnd = static_cast<uint64_t>(first[count - 1].offset) + first[count - 1].width;
      uint32_t whole = 0;
      while (whole < count && first[whole].offset + uint64_t{8} <= runEnd) whole++;
      known = WholeCells{count, whole};
    }
    const uint32_t whole = known.whole;
    // Four cells a step: a main table row stores a few dozen, and the loop's own count
    // and test cost as much as a cell's load and store.
#pragma GCC unroll 4
    for (; i < whole; i++) memcpy(image + first[i].offset, values + i, 8);
  }
  for (; i < count; i++) {
    const CellLayout c = first[i];
    int64_t value = values[i];
    if (value == kTableNullInt && c.autoIncrement) [[unlikely]] {
      // Taking the next counter value may read other rows through the row buffer.
      value = NextAutoIncrementValue(ts, firstColumn + i);
      image = LoadRowForWriting(ts, row);
    }
    StoreCell(ts, image + c.offset, c.width, value);
  }
}

void LocalFileTable::MakeCellGroups() {
  cellGroups.clear();
  // Four neighbouring cells of 4 or 2 bytes (each ending where the next begins) are one
  // vector store. The other cells are stored as whole words, up to four a group, where
  // the word ends within the row; the last few cells of a row in their widths, two of
  // one width together. Without vector stores each cell is a group of its own.
#if defined(__SSE2__)
  constexpr bool kGrouped = true;
#else
  constexpr bool kGrouped = false;
#endif
  const size_t count = cellLayout.size();
  auto sameRun = [&](size_t i, size_t cells) {
    const CellLayout& c = cellLayout[i];
    if (!kGrouped || i + cells > count) return false;
    for (size_t k = 1; k < cells; k++)
      if (cellLayout[i + k].width != c.width || cellLayout[i + k].offset != c.offset + k * c.width) return false;
    return true;
  };
  auto word = [&](size_t i) {
    const CellLayout& c = cellLayout[i];
    return kGrouped && (c.width == 1 || c.width == 2 || c.width == 4 || c.width == 8) &&
           uint64_t{c.offset} + 8 <= rowSize;
  };
  for (size_t i = 0; i < count;) {
    const CellLayout& c = cellLayout[i];
    CellGroup group;
    group.firstColumn = static_cast<uint32_t>(i);
    group.offset = c.offset;
    group.width = c.width;
    size_t cells = 1;
    if ((c.width == 4 || c.width == 2) && sameRun(i, 4)) {
      cells = 4;
      group.kind = c.width == 4 ? kCells4x4 : kCells4x2;
    } else if (word(i)) {
      // Up to the next group of four, which is stored after these.
      while (cells < 4 && i + cells < count && word(i + cells) &&
             !((cellLayout[i + cells].width == 4 || cellLayout[i + cells].width == 2) && sameRun(i + cells, 4)))
        cells++;
      for (size_t k = 0; k < cells; k++) group.wordOffsets[k] = static_cast<uint8_t>(cellLayout[i + k].offset - c.offset);
      group.kind = static_cast<uint8_t>(kWords1 + (cells - 1));
    } else if ((c.width == 2 || c.width == 4 || c.width == 8) && sameRun(i, 2)) {
      cells = 2;
      group.kind = c.width == 2 ? kCells2x2 : c.width == 4 ? kCells2x4 : kCells2x8;
    } else {
      switch (c.width) {
        case 1: group.kind = kCells1x1; break;
        case 2: group.kind = kCells1x2; break;
        case 4: group.kind = kCells1x4; break;
        case 8: group.kind = kCells1x8; break;
        default: group.kind = kCellsBadWidth; break;
      }
    }
    cellGroups.push_back(group);
    i += cells;
  }
}

void LocalFileTable::AppendIntRows(ThreadStruct* ts, int64_t firstRow, const int64_t* values, int64_t rows) {
  const uint32_t width = static_cast<uint32_t>(columns.size());
  if (rows <= 0 || width == 0) return;
  if (readOnly) RaiseReadOnly(ts, dataPath);
  const int64_t size = static_cast<int64_t>(rowSize);
  // A row still being built, or written back and held, joins the appended rows first
  // when it extends them; any other is written back.
  FlushDirtyRow(ts, true);
  const bool atEnd = appendRows > 0 ? firstRow == appendFirstRow + appendRows
                                    : firstRow >= 0 && firstRow * size == dataBuffer->GetFileSize();
  if (anyAutoIncrement || readAheadCapacity == 0 || !atEnd) {
    FlushRowBuffer(ts);
    for (int64_t r = 0; r < rows; r++) SetIntCellsDirect(ts, firstRow + r, 0, values + r * width, width);
    return;
  }
  // The rows join the appended rows, so that the data buffer gets the blocks it gets when
  // the rows are written one by one: the same writes, at the same rows. The image the
  // one-row buffer shows may lie in the block, which the rows overwrite once it is
  // written: nothing is shown any more.
  bufferedRow = -1;
  currentRow = nullptr;
  lastReadRow = -1;
  writtenRow = rowBuffer;
  const CellGroup* const groups = cellGroups.data();
  const size_t groupCount = cellGroups.size();
  // A few rows at a time, whose values stay in the first cache while each group of their
  // cells is stored (a group at a time keeps its widths fixed in the loop). The cells
  // lie end to end, so storing them writes every byte of a row: nothing is cleared first.
  constexpr int64_t kTileRows = 64;
  for (int64_t done = 0; done < rows;) {
    char* block = PendingRowSlot(ts, firstRow + done);
    const int64_t n = std::min(rows - done, appendCapacity - appendRows);
    for (int64_t tile = 0; tile < n; tile += kTileRows) {
      const int64_t m = std::min(kTileRows, n - tile);
      for (size_t g = 0; g < groupCount; g++) {
        const CellGroup& group = groups[g];
        if (group.kind == kCellsBadWidth) RaiseIntegerSize(ts, group.width, "SetIntCell");
        StoreCellGroupRun(block + tile * size + group.offset, size, m,
                          values + (done + tile) * width + group.firstColumn, width, group.kind,
                          group.wordOffsets);
      }
    }
    appendRows += n;
    done += n;
    if (firstRow + done > numRows) numRows = firstRow + done;
    if (appendRows == appendCapacity) FlushAppendedRows(ts);
  }
}

void LocalFileTable::SetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, int64_t value) {
  SetIntCellDirect(ts, row, column, value);
}

inline const char* LocalFileTable::BufferedRowImage(int64_t row) {
  if (row == bufferedRow) return currentRow;
  uint64_t inBlock = static_cast<uint64_t>(row - readAheadFirstRow);
  if (rowBufferDirty || inBlock >= static_cast<uint64_t>(readAheadRows)) return nullptr;
  currentRow = readAhead + static_cast<int64_t>(inBlock) * static_cast<int64_t>(rowSize);
  bufferedRow = row;
  lastReadRow = row;
  return currentRow;
}

int64_t LocalFileTable::GetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, bool setSize) {
  // The path of a scan makes no calls (everything else is a tail call): the buffered
  // row or the next row of the read-ahead block, and an 8-byte cell.
  const char* image = BufferedRowImage(row);
  if (image == nullptr) return ReadCellOfOtherRow(ts, row, column, setSize);
  const TableColumnInfo& c = columns[column];
  if (!setSize || c.type != TABLE_COLUMN_SET) {
    // 8-byte cells, and the 4-byte cells of item numbers.
    if (c.width == 8) {
      int64_t v;
      memcpy(&v, image + c.offset, 8);
      return v;
    }
    if (c.width == 4) {
      int32_t v;
      memcpy(&v, image + c.offset, 4);
      return v == -1 ? kTableNullInt : v;
    }
  }
  return ReadNarrowOrSetCell(ts, image, column, setSize);
}

void LocalFileTable::GetIntCells(ThreadStruct* ts, int64_t row, const uint32_t* columnList, size_t count,
                                 int64_t* values) {
  // The row is found as GetIntCell finds it, once; the cells are then read in place.
  const char* image = BufferedRowImage(row);
  if (image == nullptr) image = LoadRowForReading(ts, row);
  const CellLayout* const all = cellLayout.data();
  for (size_t k = 0; k < count; k++) {
    const CellLayout c = all[columnList[k]];
    values[k] = ReadCell(ts, image + c.offset, c.width);
  }
}

void LocalFileTable::GetIntCellsOfRows(ThreadStruct* ts, int64_t firstRow, int64_t rowCount, const uint32_t* columnList,
                                       size_t count, int64_t* values) {
  const CellLayout* const all = cellLayout.data();
  const int64_t size = static_cast<int64_t>(rowSize);
  // Rows that lie wholly in a page of the data held in memory are read where they lie,
  // without a copy; the others through the read-ahead block. Changes not yet in the data
  // (a written row, appended rows) go there first, as a read of another row would send
  // them; the hold keeps the pages where they are meanwhile.
  if (rowBufferDirty || appendRows > 0) FlushRowBuffer(ts);
  PagingCachingBuffer* const data = dataBuffer;
  PagingCachingBuffer::Hold hold(data);
  int64_t r = 0;
  while (r < rowCount) {
    const int64_t row = firstRow + r;
    const int64_t offset = row * size;
    const int64_t page = offset >> data->pageSizeBits;
    const char* image;
    int64_t run = 1;
    if (data->IsResident(page) && offset + size <= data->PageRecord(page).endOffset) {
      const PageInfo& held = data->PageRecord(page);
      image = held.buffer + (offset - held.startOffset);
      run = std::min(rowCount - r, (held.endOffset - offset) / size);
    } else {
      image = BufferedRowImage(row);
      if (image == nullptr) image = LoadRowForReading(ts, row);
    }
    // A row shown from the read-ahead block is followed there by the rows after it,
    // read in place; the table is left showing the last of them, as a scan row by row
    // would leave it. A row of the one-row buffer is read alone.
    if (run == 1 && !rowBufferDirty && row >= readAheadFirstRow && row < readAheadFirstRow + readAheadRows &&
        image == readAhead + (row - readAheadFirstRow) * size)
      run = std::min(rowCount - r, readAheadFirstRow + readAheadRows - row);
    // Column by column: one choice of width for the whole run.
    for (size_t k = 0; k < count; k++) {
      const CellLayout c = all[columnList[k]];
      const char* at = image + c.offset;
      int64_t* out = values + static_cast<size_t>(r) * count + k;
      switch (c.width) {
        case 1:
          ReadCellRun<int8_t>(at, size, run, out, count);
          break;
        case 2:
          ReadCellRun<int16_t>(at, size, run, out, count);
          break;
        case 4:
          ReadCellRun<int32_t>(at, size, run, out, count);
          break;
        case 8:
          ReadCellRun<int64_t>(at, size, run, out, count);
          break;
        default:
          RaiseIntegerSize(ts, c.width, "GetIntCell");
      }
    }
    if (run > 1 && image == readAhead + (row - readAheadFirstRow) * size) {
      bufferedRow = row + run - 1;
      currentRow = image + (run - 1) * size;
      lastReadRow = bufferedRow;
    }
    r += run;
  }
}

int64_t LocalFileTable::ReadCellOfOtherRow(ThreadStruct* ts, int64_t row, uint32_t column, bool setSize) {
  return ReadNarrowOrSetCell(ts, LoadRowForReading(ts, row), column, setSize);
}

int64_t LocalFileTable::ReadNarrowOrSetCell(ThreadStruct* ts, const char* image, uint32_t column, bool setSize) {
  const TableColumnInfo& c = columns[column];
  int64_t v = ReadCell(ts, image + c.offset, c.width);
  if (setSize && c.type == TABLE_COLUMN_SET) return GetSetItemCount(ts, column, v);
  return v;
}

void LocalFileTable::AddToIntCell(ThreadStruct* ts, int64_t row, uint32_t column, int64_t delta) {
  const TableColumnInfo& c = columns[column];
  if (c.width != 1 && c.width != 2 && c.width != 4 && c.width != 8) RaiseIntegerSize(ts, c.width, "GetIntCell");
  char* at = LoadRowForWriting(ts, row) + c.offset;
  uint64_t bits = 0;
  memcpy(&bits, at, static_cast<size_t>(c.width));
  bits += static_cast<uint64_t>(delta);  // wraps in the cell's width once stored
  memcpy(at, &bits, static_cast<size_t>(c.width));
}

void LocalFileTable::SetCellNull(ThreadStruct* ts, int64_t row, uint32_t column) {
  switch (columns[column].type) {
    case TABLE_COLUMN_FLOAT:
      SetFloatCell(ts, row, column, kTableNullFloat);
      return;
    case TABLE_COLUMN_VARCHAR:
      SetStringCell(ts, row, column, nullptr);
      return;
    default:
      SetIntCellDirect(ts, row, column, kTableNullInt);
  }
}

void LocalFileTable::SetFloatCell(ThreadStruct* ts, int64_t row, uint32_t column, double value) {
  const TableColumnInfo& c = columns[column];
  // Float access moves 8 bytes: on a narrower cell it would overwrite its neighbours.
  if (c.width != 8)
    RAISE_TABLE_MESSAGE(ts, sstring("Internal: attempt to store a float in column ") + DecimalText(column) +
                                " of table '" + name + "', whose cells are " + DecimalText(c.width) +
                                " bytes wide");
  char* image = LoadRowForWriting(ts, row);
  memcpy(image + c.offset, &value, 8);
}

double LocalFileTable::GetFloatCell(ThreadStruct* ts, int64_t row, uint32_t column) {
  const TableColumnInfo& c = columns[column];
  if (c.width != 8)
    RAISE_TABLE_MESSAGE(ts, sstring("Internal: attempt to read a float from column ") + DecimalText(column) +
                                " of table '" + name + "', whose cells are " + DecimalText(c.width) +
                                " bytes wide");
  const char* image = row == bufferedRow ? currentRow : LoadRowForReading(ts, row);
  if (row + 1 > numRows) numRows = row + 1;
  double v;
  memcpy(&v, image + c.offset, 8);
  return v;
}

// ---------------------------------------------------------------------------------------
// Strings

sstring LocalFileTable::GetStringsPath(ThreadStruct* ts, uint32_t column) {
  return JoinPath(stringsTable->directory, sstring("strings_") + columnFileNames[column]);
}

PagingCachingBuffer* LocalFileTable::OpenStringsBuffer(ThreadStruct* ts, uint32_t column) {
  TableColumnInfo& c = columns[column];
  if (c.stringsBuffer != nullptr) return c.stringsBuffer;
  bool memory = stringsTable->onlyInMemory;
  sstring path = memory ? sstring(kInMemoryPathLocalFileTable) : GetStringsPath(ts, column);
  c.stringsBuffer = new PagingCachingBuffer(ts, path, readOnly, true, memory, 0);
  c.stringsEnd = c.stringsBuffer->GetFileSize();
  return c.stringsBuffer;
}

void LocalFileTable::CheckStringsEnd(ThreadStruct* ts, uint32_t column) {
  if (stringsEndChecked[column]) return;
  TableColumnInfo& c = columns[column];
  OpenStringsBuffer(ts, column);
  if (!readOnly && !stringsTable->onlyInMemory && stringsTable == this) {
    // Offset 0 is left out: it is also what a cell that was never written holds.
    int64_t largest = 0;
    for (int64_t row = 0; row < numRows; row++) {
      int64_t offset = GetIntCell(ts, row, column, false);
      if (offset != kTableNullInt && offset > largest) largest = offset;
    }
    // A lost record is at least its length word and its zero byte; the gap up to the
    // new end reads as zeros, so a row pointing into it reads as an empty text.
    if (largest > 0 && largest >= c.stringsEnd && largest < kTableNullInt - 9) c.stringsEnd = largest + 9;
  }
  stringsEndChecked[column] = true;
}

void LocalFileTable::FlushPendingStrings(ThreadStruct* ts, uint32_t column) {
  PendingStrings& p = pendingStrings[column];
  if (p.used == 0) return;
  columns[column].stringsBuffer->Write(ts, p.start, p.block, p.used);
  p.used = 0;
}

int64_t LocalFileTable::AppendString(ThreadStruct* ts, uint32_t column, const char* text, int64_t length) {
  TableColumnInfo& c = columns[column];
  PagingCachingBuffer* strings = OpenStringsBuffer(ts, column);
  if (strings->readOnly) RaiseReadOnly(ts, strings->pathname);
  PendingStrings& p = pendingStrings[column];
  int64_t offset = c.stringsEnd;
  int64_t record = 8 + length + 1;
  if (record > kStringsBlockBytes / 2) {
    FlushPendingStrings(ts, column);
    strings->Write(ts, offset, &length, 8);
    strings->Write(ts, offset + 8, text, length + 1);
  } else {
    if (p.used + record > kStringsBlockBytes) FlushPendingStrings(ts, column);
    if (p.block == nullptr)
      p.block = static_cast<char*>(MM_ALLOCATE(ts, kStringsBlockBytes, "allocating appended strings for local file table"));
    if (p.used == 0) p.start = offset;
    memcpy(p.block + p.used, &length, 8);
    memcpy(p.block + p.used + 8, text, static_cast<size_t>(length + 1));
    p.used += record;
  }
  c.stringsEnd = offset + record;
  return offset;
}

int64_t LocalFileTable::SetStringCell(ThreadStruct* ts, int64_t row, uint32_t column, const char* text) {
  // Before the row is loaded: the check reads other rows through the one-row buffer.
  if (columns[column].type == TABLE_COLUMN_VARCHAR && text != nullptr) CheckStringsEnd(ts, column);
  char* image = LoadRowForWriting(ts, row);
  const TableColumnInfo& c = columns[column];
  if (c.type != TABLE_COLUMN_VARCHAR)
    RAISE_TABLE_MESSAGE(ts, sstring("Internal: attempt to set non-varchar column ") + DecimalText(column) +
                                " of table '" + name + "' with SetStringCell()");
  return SetStringInRowBuffer(ts, image, column, text);
}

const char* LocalFileTable::GetStringCell(ThreadStruct* ts, int64_t row, uint32_t column) {
  const char* image = row == bufferedRow ? currentRow : LoadRowForReading(ts, row);
  if (row + 1 > numRows) numRows = row + 1;
  if (columns[column].type != TABLE_COLUMN_VARCHAR)
    RAISE_TABLE_MESSAGE(ts, sstring("Internal: attempt to get string value from non-varchar column ") +
                                DecimalText(column) + " of table '" + name + "' with GetStringCell()");
  return GetStringFromRowBuffer(ts, image, column);
}

const char* LocalFileTable::GetStringValueFromOffset(ThreadStruct* ts, uint32_t column, int64_t offset) {
  PagingCachingBuffer* strings = OpenStringsBuffer(ts, column);
  FlushPendingStrings(ts, column);
  auto damaged = [&]() {
    SetErrorParameter(ts, 1, strings->pathname);
    SetErrorParameter(ts, 2, DecimalText(offset));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_TABLE_STRING_RECORD_DAMAGED");
  };
  if (offset < 0) damaged();
  // Offsets are 64-bit: records past 2 GiB read like any other.
  int64_t length = 0;
  strings->ReadWrite(ts, offset, &length, 8, false);
  if (length < 0 || length > kTableNullInt - offset - 9) damaged();
  int64_t end = offset + 8 + length + 1;
  // A length beyond the file is read as far as the file goes first (waiting for a
  // writer in another process to catch up), so garbage is refused before memory is
  // reserved for it.
  if (end > strings->GetFileSize()) {
    char last;
    strings->ReadWrite(ts, end - 1, &last, 1, false);
  }
  stringResult->Reserve(static_cast<uint64_t>(length) + 1);
  strings->ReadWrite(ts, offset + 8, stringResult->buffer, length + 1, false);
  stringResult->buffer[length] = 0;
  stringResult->length = static_cast<uint64_t>(length);
  return stringResult->buffer;
}

// ---------------------------------------------------------------------------------------
// Row images

int64_t LocalFileTable::GetIntCell(ThreadStruct* ts, const char* rowImage, uint32_t column) {
  const TableColumnInfo& c = columns[column];
  return ReadCell(ts, rowImage + c.offset, c.width);
}

int64_t LocalFileTable::GetIntCellOfOneRow(ThreadStruct* ts, int64_t row, uint32_t column) {
  // The row buffer and read-ahead block may hold the row newer than the file.
  if (row >= 0 && row < numRows && column < columns.size() && row != bufferedRow && !rowBufferDirty &&
      !(row >= readAheadFirstRow && row < readAheadFirstRow + readAheadRows) && appendRows == 0 &&
      columns[column].type == TABLE_COLUMN_INT) {
    std::vector<char> image(rowSize);
    const int64_t size = static_cast<int64_t>(rowSize);
    if (ReadFromDisk(ts, row * size, size, image.data())) return GetIntCell(ts, image.data(), column);
  }
  return GetIntCell(ts, row, column, false);
}

uint64_t LocalFileTable::SetIntInRowBuffer(ThreadStruct* ts, char* rowImage, uint32_t column, int64_t value) {
  const TableColumnInfo& c = columns[column];
  return StoreCell(ts, rowImage + c.offset, c.width, value);
}

void LocalFileTable::SetFloatInRowBuffer(ThreadStruct* ts, char* rowImage, uint32_t column, double value) {
  const TableColumnInfo& c = columns[column];
  if (c.width != 8)
    RAISE_TABLE_MESSAGE(ts, sstring("Internal: attempt to store a float in column ") + DecimalText(column) +
                                " of table '" + name + "', whose cells are " + DecimalText(c.width) +
                                " bytes wide");
  memcpy(rowImage + c.offset, &value, 8);
}

void LocalFileTable::SetInt64InRowBuffer(char* rowImage, uint32_t column, int64_t value) {
  const TableColumnInfo& c = columns[column];
  // All 8 bytes whatever the width, but never past the end of the row image.
  size_t n = static_cast<size_t>(std::min<uint64_t>(8, rowSize - c.offset));
  memcpy(rowImage + c.offset, &value, n);
}

const char* LocalFileTable::GetStringFromRowBuffer(ThreadStruct* ts, const char* rowImage, uint32_t column) {
  const TableColumnInfo& c = columns[column];
  if (c.type != TABLE_COLUMN_VARCHAR)
    RAISE_TABLE_MESSAGE(ts, sstring("Internal: attempt to get string value from non-varchar column ") +
                                DecimalText(column) + " of table '" + name + "' with GetStringCell()");
  int64_t offset = ReadCell(ts, rowImage + c.offset, c.width);
  // NULL is a cell without a string, never an offset.
  if (offset == kTableNullInt) return "NULL";
  return GetStringValueFromOffset(ts, column, offset);
}

int64_t LocalFileTable::SetStringInRowBuffer(ThreadStruct* ts, char* rowImage, uint32_t column, const char* text) {
  const TableColumnInfo& c = columns[column];
  if (c.type != TABLE_COLUMN_VARCHAR)
    RAISE_TABLE_MESSAGE(ts, sstring("Internal: attempt to set non-varchar column ") + DecimalText(column) +
                                " of table '" + name + "' with SetStringCell()");
  if (text == nullptr) {
    // No string (a join row without a right row): the cell is NULL.
    StoreCell(ts, rowImage + c.offset, c.width, kTableNullInt);
    return 0;
  }
  CheckStringsEnd(ts, column);
  int64_t length = static_cast<int64_t>(strlen(text));
  int64_t offset = AppendString(ts, column, text, length);
  StoreCell(ts, rowImage + c.offset, c.width, offset);
  return length + 1;
}

// ---------------------------------------------------------------------------------------
// Whole-table operations

void LocalFileTable::Clear(ThreadStruct* ts) {
  if (readOnly) RaiseReadOnly(ts, dataPath);
  // A table that never held a row (a select's result table just made) keeps its empty
  // buffer: deleting its file and opening it again would change nothing.
  bool empty = numRows == 0 && appendRows == 0 && dataBuffer != nullptr && dataBuffer->GetFileSize() == 0;
  bufferedRow = -1;
  rowBufferDirty = false;
  currentRow = nullptr;
  lastReadRow = -1;
  ForgetReadAhead();
  appendRows = 0;
  if (empty) return;
  delete dataBuffer;
  dataBuffer = nullptr;
  numRows = 0;
  if (!onlyInMemory) DeleteFileWithRetry(ts, dataPath, false);
  OpenDataBuffer(ts);
}

void LocalFileTable::FlushDataPages(ThreadStruct* ts) {
  FlushAppendedRows(ts);
  dataBuffer->FlushOldestHalfPages(ts);
  // The sets that the rows name reach their files too: a crash after this point loses
  // no value added to them.
  if (!readOnly)
    for (TableColumnInfo& c : columns)
      if (c.integerLists != nullptr) c.integerLists->Flush(ts);
}

void LocalFileTable::WriteHeader(ThreadStruct* ts) {
  if (readOnly) RAISE_TABLE_MESSAGE(ts, sstring("Internal: Attempt to write header for read-only table ") + name);
  if (onlyInMemory) return;
  sstring text = headerNode->ToConfigString(ts);
  if (FileExists(ts, headerPath) && ReadHeaderText(ts, headerPath) == text) return;
  WriteTableFile(ts, text, headerPath);
}

bool LocalFileTable::IsScratchTable() const {
  // A select's result table is known as one by its name before it is marked temporary.
  return temporary || scratch || name.StartsWith("_select_result_");
}

void LocalFileTable::WriteTableFile(ThreadStruct* ts, const sstring& text, const sstring& path, bool knownMissing) {
  // A scratch table is dropped before its process ends and no crash leaves it to be read
  // again, so its bookkeeping files are not synced to disk.
  if (!(path == headerPath)) {
    // info.cfg is written under info.lock (held by the caller): the file found after the
    // write is the one written (see MadeInfos). A failed write leaves no entry.
    const bool info = path == infoPath;
    if (info) MadeInfos().Forget(path);
    if (IsScratchTable())
      WriteScratchFile(ts, text, path);
    else
      WriteWholeFile(ts, text, path);
    struct stat written;
    if (info && stat(path.text, &written) == 0) MadeInfos().Remember(path, sstring(), written);
    return;
  }
  // A header written under its own name is kept for the openings that follow; one that
  // went by a rename (or a failed write) is read from the file again.
  MadeHeaders().Forget(path);
  struct stat written;
  WriteWholeFileNoting(ts, text, path, !IsScratchTable(), &written, knownMissing);
  if (written.st_ino != 0) MadeHeaders().Remember(path, text, written);
}

void LocalFileTable::WriteInfoNode(ThreadStruct* ts) {
  if (onlyInMemory)
    RAISE_TABLE_MESSAGE(ts, "Internal: LocalFileTable::WriteInfoNode() called, but onlyInMemory=1");
  if (readOnly) RaiseReadOnly(ts, infoPath);
  if (temporary) SetTableIntNode(ts, infoNode, "temporary_table_owner_pid", CurrentProcessId());
  // A table dropped while open keeps its folder gone: a stray info.cfg would hand its
  // counters and index entries to the next table of that name.
  if (!IsDirectory(ts, directory)) {
    infoModified = false;
    return;
  }
  // Information that holds nothing reads as a missing file does: a new table's first
  // (most work tables never have more) writes no file, and takes no lock for it.
  bool empty = infoNode->NumNodes(ts) == 0 && *infoNode->GetStringValue(ts) == 0;
  if (empty && !FileExists(ts, infoPath)) {
    infoModified = false;
    return;
  }
  FileLock lock(ts, JoinPath(directory, "info.lock"), true, false, true);
  // In the form it was read: a count read back and saved unchanged matches the file.
  sstring text = InfoFileText(ts);
  if (!FileExists(ts, infoPath) || !(ReadWholeFileToString(ts, infoPath) == text))
    WriteTableFile(ts, text, infoPath);
  infoModified = false;
  lock.Release(ts);
}

sstring LocalFileTable::InfoFileText(ThreadStruct* ts) {
  return infoNode->ToConfigString(ts, sstring(), false, true, nullptr, CFG_WRITE_AS_READ) + "\r\n";
}

void LocalFileTable::WriteMissingInfoFile(ThreadStruct* ts) {
  // As WriteInfoNode, for a table none of whose owner checks apply (the callers of the
  // rewrite write no temporary, read-only or in-memory table this way): information
  // that holds nothing stays a missing file.
  bool empty = infoNode->NumNodes(ts) == 0 && *infoNode->GetStringValue(ts) == 0;
  if (!empty) WriteTableFile(ts, InfoFileText(ts), infoPath);
  infoModified = false;
}

void LocalFileTable::SetColumnType(ThreadStruct* ts, uint32_t column, int32_t type) {
  const char* typeText = TableColumnTypeToString(ts, type);
  columns[column].type = type;
  // The column's own subnode (the header lists the columns in order).
  SetTableTextNode(ts, headerNode->SubnodeAt(column), "table_field_type", typeText);
  WriteHeader(ts);
}

void LocalFileTable::SetIndexRowsIndexed(ThreadStruct* ts, const char* indexName, uint64_t count, bool save) {
  ConfigNode* index = EnsureTableNode(ts, EnsureTableNode(ts, infoNode, "indices"), indexName);
  SetTableUInt64Node(ts, index, "rows_indexed", count);
  infoModified = true;
  if (save) WriteInfoNode(ts);
}

void LocalFileTable::RecordCaughtUpRows(ThreadStruct* ts, const char* indexName, uint64_t count) {
  // An object with changes of its own waiting to be saved (or a temporary table, which
  // records its owner with each save) saves them all, as it always did.
  if (infoModified || temporary || onlyInMemory || readOnly)
    SetIndexRowsIndexed(ts, indexName, count);
  else
    RecordIndexRowsIndexed(ts, indexName, count);
}

void LocalFileTable::RecordIndexRowsIndexed(ThreadStruct* ts, const char* indexName, uint64_t count) {
  SetTableUInt64Node(ts, EnsureTableNode(ts, EnsureTableNode(ts, infoNode, "indices"), indexName), "rows_indexed",
                     count);
  RewriteInfoFile(ts, [&](ConfigNode* onDisk) {
    // An index dropped since this object read the information stays dropped: its count
    // is not recorded, nor anything else.
    if (ConfigNode* entry = FindTableNode(ts, FindTableNode(ts, onDisk, "indices"), indexName)) {
      SetTableUInt64Node(ts, entry, "rows_indexed", count);
      return true;
    }
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "Index " << indexName << " of " << name << " was dropped as it was caught up; its rows are not recorded\n";
    return false;
  });
}

void LocalFileTable::SaveIndexChange(ThreadStruct* ts, const std::function<bool(ConfigNode* info)>& change) {
  change(infoNode);
  // An object with changes of its own waiting to be saved (or a temporary table, which
  // records its owner with each save) saves them all, as it always did.
  if (infoModified || temporary || onlyInMemory || readOnly) {
    infoModified = true;
    WriteInfoNode(ts);
    return;
  }
  RewriteInfoFile(ts, change);
}

void LocalFileTable::SaveOwnIndexChanges(ThreadStruct* ts, bool othersPending,
                                         const std::function<bool(ConfigNode* info)>& change) {
  if (othersPending || temporary || onlyInMemory || readOnly) {
    infoModified = true;
    WriteInfoNode(ts);
    return;
  }
  RewriteInfoFile(ts, change);
  infoModified = false;
}

void LocalFileTable::RewriteInfoFile(ThreadStruct* ts, const std::function<bool(ConfigNode* info)>& change) {
  // A table dropped while open writes nothing (as WriteInfoNode).
  if (!IsDirectory(ts, directory)) return;
  FileLock lock(ts, JoinPath(directory, "info.lock"), true, false, true);
  // No file to change: the whole information is written, as every caller would do next,
  // under the lock already held (taking it again would look at the folder and the file
  // once more, and leave a moment between in which another writer could come).
  if (!FileExists(ts, infoPath)) {
    WriteMissingInfoFile(ts);
    lock.Release(ts);
    return;
  }
  sstring text = ReadWholeFileToString(ts, infoPath);
  ConfigNode* onDisk = new_ConfigNode_named(ts, nullptr, "info");
  try {
    ParseConfigText(ts, onDisk, text.text, infoPath.text, CFG_MODE_NO_NAME_CHECK);
    if (change(onDisk)) {
      // In the form it was read, as WriteInfoNode writes it.
      sstring written = onDisk->ToConfigString(ts, sstring(), false, true, nullptr, CFG_WRITE_AS_READ) + "\r\n";
      if (!(written == text)) WriteTableFile(ts, written, infoPath);
    }
  } catch (...) {
    delete_ConfigNode(ts, onDisk);
    throw;
  }
  delete_ConfigNode(ts, onDisk);
  lock.Release(ts);
}

void LocalFileTable::SetTemporaryTableOwnerPid(ThreadStruct* ts, int64_t processId) {
  if (SetTableIntNode(ts, infoNode, "temporary_table_owner_pid", processId)) infoModified = true;
}

bool LocalFileTable::Valid(ThreadStruct* ts) {
  if (headerNode != nullptr && headerNode->NumNodes(ts) > 0) return true;
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "#### LocalFileTable::Valid() fails for " << name << ", because header size is 0\n";
  return false;
}

void LocalFileTable::Verify(ThreadStruct* ts) {
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "Verifying table " << name << " [" << static_cast<const void*>(this) << "]...\n";
  if (!Valid(ts)) RAISE_TABLE_MESSAGE(ts, sstring("Table ") + name + " failed verification");
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "PASSED verification\n";
}

void LocalFileTable::WriteDataToStream(ThreadStruct* ts, FILE* file, bool async) {
  FlushDirtyRow(ts);
  int64_t bytes = numRows * static_cast<int64_t>(rowSize);
  if (!onlyInMemory || dataBuffer->maxSizeInBytes != 0) {
    // The rows are the one page of the buffer (a file-backed buffer refuses this).
    void* page = dataBuffer->GetPointerToSolePage(ts, async);
    if (async) {
      FlushRowBuffer(ts);
      AsyncIOManager::WriteDataToFile(ts, file, page, 0, bytes, true);
    } else {
      WriteBytes(ts, file, page, bytes);
    }
    return;
  }
  // A growable buffer (no capacity given, or rows beyond it): copy it out in pieces.
  const int64_t piece = 1 << 20;
  char* chunk = static_cast<char*>(MM_ALLOCATE(ts, piece, "copying rows of in-memory table"));
  try {
    for (int64_t done = 0; done < bytes;) {
      int64_t n = std::min(piece, bytes - done);
      dataBuffer->ReadWrite(ts, done, chunk, n, false);
      WriteBytes(ts, file, chunk, n);
      done += n;
    }
  } catch (...) {
    MM_FREE(chunk);
    throw;
  }
  MM_FREE(chunk);
}

// ---------------------------------------------------------------------------------------
// Set columns: opening the stores

sstring LocalFileTable::GetSetColumnDirectory(ThreadStruct* ts, uint32_t column) {
  CheckTableName(ts, name);
  return JoinPath(JoinPath(JoinPath(JoinPath(get_main_database_directory(ts), "Tables"), name), "sets"),
                  columnFileNames[column]);
}

IntegerLists* LocalFileTable::GetSetColumnIntegerLists(ThreadStruct* ts, uint32_t column) {
  TableColumnInfo& c = columns[column];
  if (c.type != TABLE_COLUMN_SET)
    RAISE_TABLE_MESSAGE(ts, sstring("Internal: Attempt to get InegerLists for non-set column '") +
                                DecimalText(column) + "' of table " + name);
  if (setsTable != nullptr && setsTable != this) return setsTable->GetSetColumnIntegerLists(ts, column);
  if (c.integerLists == nullptr)
    c.integerLists = new IntegerLists(ts, GetSetColumnDirectory(ts, column).text, readOnly, true, 0);
  return c.integerLists;
}

int64_t LocalFileTable::GetSetCellListNum(ThreadStruct* ts, int64_t row, uint32_t column) {
  return GetIntCell(ts, row, column, false);
}
