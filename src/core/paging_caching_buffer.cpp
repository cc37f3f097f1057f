#include "core/paging_caching_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/config_lookup.h"
#include "core/errors.h"
#include "core/make_directory.h"
#include "core/mutex.h"
#include "core/numbers.h"
#include "core/operation_tracker.h"
#include "core/sync_batch.h"
#include "core/thread_struct.h"
#include "platform/machine.h"

namespace {

const int kMemoryCategoryPagingCachingBuffer = 16;   // "m"
const int kCleanupCategory = 25;  // "c"
const int64_t kDefaultFullLoadBytes = 1048576;
const int64_t kRandomAccessPageBits = 16;
const int64_t kSequentialPageBits = 20;
// A configured page size outside this range would make a record per few bytes or a page
// that cannot be allocated; the default is kept then.
const int64_t kMinimumPageBits = 9;
const int64_t kMaximumPageBits = 30;
// A growth of the content by more than this many whole pages leaves the new pages on
// disk (the file is grown with zeros) instead of loading each one to zero it in memory.
const int64_t kMaterializedExtensionPages = 2;
// The least block a page that holds less than a full page is given (see LoadPage).
const int64_t kLeastPageBlock = 4096;
const mode_t kFileMode = 0640;
// Pages are written in pieces of this size: large single writes make the kernel look for
// large page-cache folios, which is slow and erratic when memory is fragmented.
const int64_t kWritePiece = 65536;
// A file's write-back is started after every this many bytes written to it under a sync
// batch, and at its closing when at least the smaller count waits (a small file is left
// to the commit's sync, which takes many at once).
const int64_t kWriteBackStride = int64_t{8} << 20;
const int64_t kLeastWriteBackAtClose = int64_t{1} << 20;

[[noreturn]] void RaiseTextPagingCachingBuffer(ThreadStruct* ts, const sstring& text) {
  RAISE_MESSAGE(ts, EscapeDollars(text).text);
}

// Restores a value when the scope is left, also by an error.
template <typename T>
class Restore {
 public:
  Restore(T& variable, T value) : variable(variable), saved(variable) { variable = value; }
  ~Restore() { variable = saved; }
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

 private:
  T& variable;
  T saved;
};

// The two settings every buffer reads as it opens, kept on each thread with the
// configuration's mark of the look-up, and read again once the root or the current
// profile (or which ones they are) has changed: a value set by any means, a profile
// selected, reloaded or switched. The whole-file load limit depends on the profile's base
// for byte sizes too, which lies under the profile. A value the mark cannot vouch for is
// read again every time.
struct KeptPageSizeBits {
  ConfigReadMark mark;
  int64_t bits = 0;  // 0: none configured (or out of range)
};
struct KeptFullLoadBytes {
  ConfigReadMark mark;
  int64_t bytes = kDefaultFullLoadBytes;
};
thread_local KeptPageSizeBits keptPageSizeBits;
thread_local KeptFullLoadBytes keptFullLoadBytes;

// The configured page size's bits, within the sane range; 0 when none is.
int64_t ConfiguredPageSizeBits(ThreadStruct* ts) {
  KeptPageSizeBits& kept = keptPageSizeBits;
  if (ConfigUnchangedSince(ts, kept.mark)) return kept.bits;
  ConfigReadMark mark;
  NoteConfigReadMark(ts, mark);
  int64_t result = 0;
  sstring configured;
  bool keepable = false;
  if (LookupConfigValueKeepable(ts, "volatile.paging_caching_buffer_page_size_bits", configured, keepable)) {
    int64_t bits = parse_signed_decimal(configured.text);
    if (bits >= kMinimumPageBits && bits <= kMaximumPageBits) result = bits;
  }
  kept.mark = keepable ? mark : ConfigReadMark();
  kept.bits = result;
  return result;
}

// The profile's whole-file load limit in bytes (a byte size that is not positive, or
// none, gives the default). A size that does not parse raises, every time.
int64_t ConfiguredFullLoadBytes(ThreadStruct* ts) {
  KeptFullLoadBytes& kept = keptFullLoadBytes;
  if (ConfigUnchangedSince(ts, kept.mark)) return kept.bytes;
  ConfigReadMark mark;
  NoteConfigReadMark(ts, mark);
  int64_t result = kDefaultFullLoadBytes;
  sstring fullLoad;
  bool keepable = false;
  if (LookupConfigValueKeepable(ts, "profile.database.tuning.maximum_paging_caching_buffer_full_load", fullLoad,
                                keepable)) {
    int64_t bytes = ParseByteSize(ts, fullLoad.text);
    if (bytes > 0) result = bytes;
  }
  kept.mark = keepable ? mark : ConfigReadMark();
  kept.bytes = result;
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction and destruction

PagingCachingBuffer::PagingCachingBuffer(ThreadStruct* ts, const sstring& path, bool isReadOnly,
                                         bool randomAccess, bool inMemory, int64_t maxSize,
                                         bool loadOnFirstUse, bool workFile, int64_t diskSizeSeen,
                                         bool zeroFilled)
    : threadStruct(ts),
      readOnly(isReadOnly),
      pathname(path),
      onlyInMemory(inMemory),
      maxSizeInBytes(maxSize),
      optimizeForRandomAccess(randomAccess) {
  MutexLockHolder hold(memoryCleanupLock);
  pageSizeBits = optimizeForRandomAccess ? kRandomAccessPageBits : kSequentialPageBits;
  int64_t configuredBits = ConfiguredPageSizeBits(ts);
  if (configuredBits != 0) pageSizeBits = configuredBits;
  pageSize = int64_t{1} << pageSizeBits;
  if (maxSizeInBytes != 0) {
    pageSize = maxSizeInBytes;
    pageSizeBits = 1;
    while ((int64_t{1} << pageSizeBits) < maxSizeInBytes) pageSizeBits++;
  }

  try {
    // A size the opener just saw (its own look at the file) spares a second look. A file
    // known to be missing is made at once, only if nobody made it meanwhile.
    const bool knownMissing = diskSizeSeen == kFileKnownMissing && !onlyInMemory && !workFile;
    int64_t diskSize = -1;
    if (knownMissing) {
      int fd = open(pathname.text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
      if (fd >= 0) {
        close(fd);
        diskSize = 0;
      } else {
        diskSize = DiskFileSize();
      }
    } else {
      diskSize = diskSizeSeen >= 0 && !onlyInMemory ? diskSizeSeen : DiskFileSize();
    }
    if (diskSize >= 0) {
      fileSize = diskSize;
      if (zeroFilled && !knownMissing && diskSizeSeen >= 0 && !onlyInMemory && !workFile) zeroFilledThrough = diskSize;
    } else {
      fileSize = 0;
      if (workFile && !onlyInMemory) {
        workFileNotMade = true;
      } else if (!onlyInMemory) {
        // The folder is nearly always there: it is made only when the file cannot be.
        int fd = open(pathname.text, O_WRONLY | O_CREAT | O_CLOEXEC, kFileMode);
        if (fd < 0 && errno == ENOENT) {
          MakeParentDirectory(ts, pathname, 0);
          fd = open(pathname.text, O_WRONLY | O_CREAT | O_CLOEXEC, kFileMode);
        }
        if (fd < 0) {
          int err = errno;
          RaiseTextPagingCachingBuffer(ts, sstring("Can't open file ") + pathname + " (mode=" +
                            (readOnly ? "wb" : "w+b") + ") (" + strerror(err) +
                            ") [retry=0; gave up after 0 tries, total time waited: 0ms]");
        }
        close(fd);
      }
    }

    fullLoadPages = ConfiguredFullLoadBytes(ts) >> pageSizeBits;

    int64_t lastPage = fileSize >> pageSizeBits;
    GetPageInfo(ts, lastPage, false);
    // A small file is taken whole now, so that what the opener reads later is the file
    // as it was when it opened it (a reader's lock is gone by then; an SQL statement or
    // a report opens tables and dictionaries writable without holding any). An owner
    // whose file nobody else changes meanwhile reads only the pages it uses, when it
    // first uses them (an update that adds a few items reads a few pages).
    // An in-memory buffer and a work file not made yet have nothing to take: their pages
    // load (as zeros) when first used. (An in-memory buffer over an existing file is
    // refused, as the first page it took from the file would be.)
    if (onlyInMemory && fileSize > 0) EnsureFileOpen(ts);
    if (!onlyInMemory && !workFileNotMade && (!loadOnFirstUse || fileSize == 0) && lastPage <= fullLoadPages) {
      // The whole file is wanted: no sequential eviction while it loads.
      Restore<bool> noEviction(fullLoading, true);
      for (int64_t n = 0; n <= lastPage; n++) GetPageInfo(ts, n, true);
    }
    // Later loads read the file, whatever its writer has put there since.
    zeroFilledThrough = 0;
    if (file != nullptr) CloseFile(ts);
  } catch (...) {
    for (int64_t n : std::set<int64_t>(residentPages)) DropPage(ts, n, false, nullptr);
    CloseFileQuietly();
    throw;
  }
  MemoryManager::Instance().RegisterPagingCachingBuffer(ts, this);
}

PagingCachingBuffer::~PagingCachingBuffer() {
  ThreadStruct* ts = threadStruct;
  try {
    MemoryManager::Instance().DeregisterPagingCachingBuffer(ts, this);
  } catch (...) {
    // Never registered (or already gone): nothing to undo.
  }
  MutexLockHolder hold(memoryCleanupLock);
  currentPage = -1;
  sstring failure;
  try {
    FlushAllPages(ts);
    if (file != nullptr) CloseFile(ts);
  } catch (const sstring& error) {
    failure = error;
  }
  // Whatever is still resident now (in-memory content, or pages that could not be
  // written) goes with the buffer.
  for (int64_t n : std::set<int64_t>(residentPages)) DropPage(ts, n, false, nullptr);
  CloseFileQuietly();
  if (!failure.IsEmpty() && ts != nullptr && ts->outputStream != nullptr) {
    *ts->outputStream << "Error while closing paged file " << pathname << ": " << failure << "\n";
    ts->ClearError();
  }
}

// ---------------------------------------------------------------------------------------
// Page records and loading

PageInfo& PagingCachingBuffer::GetPageInfo(ThreadStruct* ts, int64_t n, bool load) {
  if (n >= static_cast<int64_t>(pages.size())) {
    if (static_cast<size_t>(n) >= pages.capacity())
      pages.reserve(std::max<size_t>(static_cast<size_t>(n) + 1, pages.capacity() * 2));
    for (int64_t k = static_cast<int64_t>(pages.size()); k <= n; k++) {
      PageInfo pi;
      pi.pageNum = k;
      pi.startOffset = k << pageSizeBits;
      pi.endOffset = std::max(pi.startOffset, std::min(fileSize, pi.startOffset + pageSize));
      pages.push_back(pi);
    }
  }
  PageInfo& pi = pages[n];
  pi.lastUsed = StampPageUse();
  if (load && pi.buffer == nullptr) LoadPage(ts, pi, n);
  return pi;
}

void PagingCachingBuffer::LoadPage(ThreadStruct* ts, PageInfo& pi, int64_t n) {
  MutexLockHolder hold(memoryCleanupLock);
  Restore<bool> busy(loading, true);
  Restore<int64_t> inUse(currentPage, n);
  if (maxSizeInBytes != 0 && n != 0 && n != 1) {
    RaiseTextPagingCachingBuffer(ts, sstring("Internal: Error in PagingCachingBuffer::LoadPage(): maxSizeInBytes=") +
                      DecimalText(maxSizeInBytes) + " but pageNum=" + DecimalText(n) +
                      " (pageSize=" + DecimalText(pageSize) + ")");
  }

  // Sequential eviction: a sequential reader keeps the page before the one it loads.
  // The block of a dropped page is taken over for the new one.
  char* reuse = nullptr;
  if (!optimizeForRandomAccess && !onlyInMemory && !fullLoading) {
    int64_t resident = static_cast<int64_t>(residentPages.size());
    try {
      std::vector<int64_t> leaving;
      if (!(resident == 1 && n >= 1))
        for (int64_t p : residentPages)
          if (resident > 10 || p != n - 1) leaving.push_back(p);
      int64_t through = 0;
      for (int64_t p : leaving)
        if (pages[p].modified) through = std::max(through, pages[p].lastChange);
      bool mayWrite = through == 0 || WriteFirstBuffer(ts);
      if (mayWrite && through > 0) WriteOwnChangesThrough(ts, through);
      for (int64_t p : leaving)
        if (mayWrite || !pages[p].modified) DropPage(ts, p, true, &reuse);
    } catch (...) {
      if (reuse != nullptr) MM_FREE(reuse);
      throw;
    }
  }

  if (pi.buffer != nullptr) {
    if (reuse != nullptr) MM_FREE(reuse);
    RAISE_MESSAGE(ts, "Internal: pi.buffer is non-NULL in LoadPage()");
  }
  // A page that holds less than a full page (a small file, a file's last page) takes a
  // block for what it holds, grown as the content grows into it: most of a database's
  // files are far smaller than a page, and a full block for each would be fresh memory
  // never used. An empty page past the first is a file growing page by page: it takes
  // the full size at once. A fixed-size buffer's page is its whole block.
  int64_t capacity = pageSize;
  const int64_t held = pi.endOffset - pi.startOffset;
  if (reuse == nullptr && maxSizeInBytes == 0 && held < pageSize && (held > 0 || n == 0)) {
    capacity = kLeastPageBlock;
    while (capacity < held) capacity *= 2;
    capacity = std::min(capacity, pageSize);
  }
  char* block = reuse != nullptr
                    ? reuse
                    : static_cast<char*>(MM_ALLOCATE(ts, capacity, "paging caching buffer"));
  pi.buffer = block;
  pi.capacity = capacity;
  pagesInMemory++;
  residentPages.insert(n);
  if (pi.endOffset > pi.startOffset) {
    try {
      ReadIntoPage(ts, pi, pi.startOffset, pi.endOffset);
    } catch (...) {
      DropPage(ts, n, false, nullptr);
      throw;
    }
  }
  if (pi.endOffset > fileSize) {
    RaiseTextPagingCachingBuffer(ts, sstring("Internal: pi.endOffset=") + DecimalText(pi.endOffset) + " but fileSize=" +
                      DecimalText(fileSize) + " for page " + DecimalText(n) + " of " + pathname);
  }
  // Read from the file after the opening: its owner may have to distrust it. The page
  // goes again, so that nothing reads it from memory later.
  if (pageLoadCheck != nullptr && !fullLoading && !onlyInMemory) {
    try {
      pageLoadCheck->AfterPageLoad(ts);
    } catch (...) {
      DropPage(ts, n, false, nullptr);
      throw;
    }
  }
}

namespace {
// Reads of at least this much have their target's pages made present first.
constexpr int64_t kPrefaultedReadBytes = 64 * 1024;
}  // namespace

void PagingCachingBuffer::ReadIntoPage(ThreadStruct* ts, PageInfo& pi, int64_t from, int64_t to) {
  int64_t n = to - from;
  char* target = pi.buffer + (from - pi.startOffset);
  if (workFileNotMade || onlyInMemory || to <= zeroFilledThrough) {
    memset(target, 0, static_cast<size_t>(n));
    return;
  }
  EnsureFileOpen(ts);
  // The copy into a block new to the process faults once a memory page; a large read
  // (a cross-reference table's whole data file on a report page: 150 pages) takes its
  // pages in one call instead. Pages already present cost nothing more.
  if (n >= kPrefaultedReadBytes) platform::PrefaultWritableRange(target, static_cast<size_t>(n));
  // Positional reads on the descriptor: no stdio buffering or seek state in the way.
  int64_t got = 0;
  while (got < n) {
    ssize_t r = pread(fileno(file), target + got, static_cast<size_t>(n - got),
                      static_cast<off_t>(from + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      RaiseTextPagingCachingBuffer(ts, sstring("Unable to read ") + DecimalText(n) + " bytes from " + pathname +
                        "; got only " + DecimalText(got) + " bytes (" + strerror(err) + ")");
    }
    if (r == 0) break;
    got += r;
  }
  if (got < n) {
    // The content reaches past the file on disk (a growth not yet written): zeros.
    memset(target + got, 0, static_cast<size_t>(n - got));
  }
}

// ---------------------------------------------------------------------------------------
// Reading and writing

void PagingCachingBuffer::ReadWriteAnyPages(ThreadStruct* ts, int64_t offset, void* data,
                                            int64_t length, bool write) {
  MutexLockHolder hold(memoryCleanupLock);
  if (offset < 0) {
    RaiseTextPagingCachingBuffer(ts, sstring("Internal: Error in PagingCachingBuffer [") + pathname +
                      "]: position=" + DecimalText(offset));
  }
  int64_t end = offset + length;
  int64_t first = offset >> pageSizeBits;
  int64_t last = (end - 1) >> pageSizeBits;
  // A write that starts inside the content (or right at its end) and runs past the end
  // grows the content page by page as its bytes arrive: every new byte is written here,
  // so none is zeroed first, and a new page is never read from the file. Growths that
  // would leave pages on disk only (see ExtendFile) keep that path.
  const int64_t lastRecord = static_cast<int64_t>(pages.size()) - 1;
  const bool growInPlace = write && end > fileSize && offset <= fileSize && maxSizeInBytes == 0 &&
                           !extending &&
                           (onlyInMemory || last - lastRecord <= kMaterializedExtensionPages);
  if (end > fileSize && !growInPlace) {
    if (write)
      ExtendFile(ts, end);
    else
      WaitForGrowth(ts, offset, end);
  }
  Restore<int64_t> inUse(currentPage, first);
  char* bytes = static_cast<char*>(data);
  for (int64_t i = first; i <= last; i++) {
    currentPage = i;
    // (A page past the end gets a record that ends where it starts: the content reaches
    // its start by now.)
    PageInfo& pi = GetPageInfo(ts, i, true);
    int64_t from = std::max(offset, pi.startOffset);
    int64_t to = std::min(end, pi.startOffset + pageSize);
    if (growInPlace && to > pi.endOffset && pi.endOffset == fileSize) {
      // The last page: it now ends where this write's bytes in it end.
      EnsurePageRoom(ts, pi, to - pi.startOffset);
      pi.endOffset = to;
      fileSize = to;
    }
    if (pi.endOffset < to) {
      RaiseTextPagingCachingBuffer(ts, sstring("Internal: Error in PagingCachingBuffer [") + pathname +
                        "]: position=" + DecimalText(offset) +
                        ", but pi.endOffset=" + DecimalText(pi.endOffset));
    }
    char* at = pi.buffer + (from - pi.startOffset);
    if (write) {
      memcpy(at, bytes + (from - offset), static_cast<size_t>(to - from));
      // Marked at once: loading the next page may evict this one, which must then be
      // written back.
      MarkChanged(pi, from, to);
    } else {
      memcpy(bytes + (from - offset), at, static_cast<size_t>(to - from));
    }
  }
  // Content that now ends on a page boundary has an empty record for the page after it.
  if (growInPlace) GetPageInfo(ts, fileSize >> pageSizeBits, false);
}

void PagingCachingBuffer::RaiseReadOnly(ThreadStruct* ts) {
  RaiseTextPagingCachingBuffer(ts, sstring("Internal: attempted to write to ") + pathname + ", which is read-only");
}

void PagingCachingBuffer::CopyData(ThreadStruct* ts, int64_t source, int64_t destination,
                                   int64_t length) {
  MutexLockHolder hold(memoryCleanupLock);
  if (length <= 0 || source == destination) return;
  char* chunk = ts->CopyBuffer(length);
  int64_t chunkSize = ts->copyBufferSize;
  if (destination > source && destination < source + length) {
    // The destination overlaps the end of the source: copy from the highest chunk down,
    // so no source byte is overwritten before it has been read.
    int64_t done = length;
    while (done > 0) {
      int64_t n = std::min(chunkSize, done);
      done -= n;
      ReadWrite(ts, source + done, chunk, n, false);
      if (readOnly) RaiseReadOnly(ts);
      ReadWrite(ts, destination + done, chunk, n, true);
    }
    return;
  }
  for (int64_t done = 0; done < length;) {
    int64_t n = std::min(chunkSize, length - done);
    ReadWrite(ts, source + done, chunk, n, false);
    if (readOnly) RaiseReadOnly(ts);
    ReadWrite(ts, destination + done, chunk, n, true);
    done += n;
  }
}

void PagingCachingBuffer::ZeroData(ThreadStruct* ts, int64_t offset, int64_t length) {
  MutexLockHolder hold(memoryCleanupLock);
  if (length <= 0) return;
  char* chunk = ts->CopyBuffer(length);
  int64_t chunkSize = ts->copyBufferSize;
  memset(chunk, 0, static_cast<size_t>(std::min(chunkSize, length)));
  for (int64_t done = 0; done < length;) {
    int64_t n = std::min(chunkSize, length - done);
    if (readOnly) RaiseReadOnly(ts);
    ReadWrite(ts, offset + done, chunk, n, true);
    done += n;
  }
}

void PagingCachingBuffer::WaitForGrowth(ThreadStruct* ts, int64_t offset, int64_t end) {
  int64_t newSize = fileSize;
  if (!onlyInMemory) {
    int64_t waited = 0;
    int64_t nextWait = 1;
    newSize = std::max(fileSize, DiskFileSize());
    while (newSize < end && waited < growthWaitLimitMilliseconds) {
      if (std::ostream* d = ts->DebugLine(kCleanupCategory))
        *d << "Retrying file size in PagingCachingBuffer for " << pathname << " (waited "
           << waited << " so far)\n";
      platform::SleepMilliseconds(static_cast<uint64_t>(nextWait));
      waited += nextWait;
      nextWait++;
      newSize = std::max(fileSize, DiskFileSize());
    }
  }
  if (newSize > fileSize) {
    // Bring the records up to the grown file: the last record (and its resident bytes)
    // ends at the old size; the pages after it have no records yet.
    PageInfo& lastRecord = pages.back();
    int64_t grownEnd = std::min(newSize, lastRecord.startOffset + pageSize);
    if (lastRecord.buffer != nullptr && grownEnd > lastRecord.endOffset) {
      Restore<int64_t> inUse(currentPage, lastRecord.pageNum);
      EnsurePageRoom(ts, lastRecord, grownEnd - lastRecord.startOffset);
      ReadIntoPage(ts, lastRecord, lastRecord.endOffset, grownEnd);
    }
    lastRecord.endOffset = std::max(lastRecord.endOffset, grownEnd);
    fileSize = newSize;
    GetPageInfo(ts, fileSize >> pageSizeBits, false);
  }
  if (fileSize < end) {
    RaiseTextPagingCachingBuffer(ts, sstring("Attempt to read beyond end of ") + pathname +
                      " (fileSize=" + DecimalText(fileSize) + "); attempted to read from " +
                      DecimalText(offset) + " to " + DecimalText(end));
  }
}

void PagingCachingBuffer::ExtendFile(ThreadStruct* ts, int64_t newFileSize) {
  MutexLockHolder hold(memoryCleanupLock);
  if (extending) {
    RaiseTextPagingCachingBuffer(ts, sstring("Internal: recursion in PagingCachingBuffer::ExtendFile(); pathname=") +
                      pathname + "; newFileSize=" + DecimalText(newFileSize) +
                      "; fileSize=" + DecimalText(fileSize));
  }
  if (newFileSize <= fileSize) {
    RaiseTextPagingCachingBuffer(ts, sstring("Internal: PagingCachingBuffer::ExtendFile(); extending to newFileSize=") +
                      DecimalText(newFileSize) + ", but fileSize=" + DecimalText(fileSize) +
                      "; pathname=" + pathname);
  }
  if (pages.empty()) {
    RaiseTextPagingCachingBuffer(ts, sstring("Internal: Error in PagingCachingBuffer::ExtendFile() [") + pathname +
                      "]: pages array is length 0");
  }
  int64_t oldFileSize = fileSize;
  int64_t oldLastPage = static_cast<int64_t>(pages.size()) - 1;
  int64_t newLastPage = newFileSize >> pageSizeBits;
  if (newLastPage == oldLastPage && (maxSizeInBytes == 0 || newFileSize <= maxSizeInBytes)) {
    PageInfo& pi = pages[static_cast<size_t>(oldLastPage)];
    if (pi.buffer != nullptr && pi.endOffset == fileSize) {
      // Growth inside the last page, which is in memory (a list's new space, most
      // often): its new bytes are zeroed there, as below, without the page walk. The
      // page is stamped twice, as the walk's two look-ups stamp it: the clean-up's
      // thresholds count the clock's steps, so it flushes the pages it flushed.
      MemoryManager::Instance().PauseMemoryCleanup();
      StampPageUse();
      pi.lastUsed = StampPageUse();
      try {
        EnsurePageRoom(ts, pi, newFileSize - pi.startOffset);
      } catch (...) {
        MemoryManager::Instance().UnpauseMemoryCleanup(ts);
        throw;
      }
      memset(pi.buffer + (pi.endOffset - pi.startOffset), 0, static_cast<size_t>(newFileSize - pi.endOffset));
      MarkChanged(pi, pi.endOffset, newFileSize);
      pi.endOffset = newFileSize;
      fileSize = newFileSize;
      MemoryManager::Instance().UnpauseMemoryCleanup(ts);
      return;
    }
  }
  auto pageTooLarge = [&](const PageInfo& pi, int64_t n) {
    RaiseTextPagingCachingBuffer(ts, sstring("Internal: Error in PagingCachingBuffer::ExtendFile() [") + pathname +
                      "]: pi.endOffset=" + DecimalText(pi.endOffset) +
                      "; pi.startOffset=" + DecimalText(pi.startOffset) + "; page=" + DecimalText(n) +
                      "; pageSize=" + DecimalText(pageSize) + "; page too large!; newFileSize=" +
                      DecimalText(newFileSize) + "; fileSize=" + DecimalText(oldFileSize) +
                      "; lastPage=" + DecimalText(oldLastPage) + "; newLastPage=" +
                      DecimalText(newLastPage));
  };
  // A fixed-size in-memory buffer is its one block.
  if (maxSizeInBytes != 0 && newFileSize > maxSizeInBytes) pageTooLarge(pages.back(), oldLastPage);

  // Allocations while pages are half extended must not flush this buffer.
  MemoryManager::Instance().PauseMemoryCleanup();
  extending = true;
  Restore<int64_t> inUse(currentPage, oldLastPage);
  try {
    // Pages after the first few new ones are only recorded: the file on disk is grown
    // with zeros, and they load from there when first used. An in-memory buffer and a
    // work file not made yet have no bytes anywhere but in their resident pages, and
    // every other page loads as zeros: their new pages are all only recorded, and so is
    // the old last page when it is not resident (zeroing such pages now would zero what
    // may never be read; a page that is read is zeroed when it loads).
    const bool nothingOutside = onlyInMemory || workFileNotMade;
    bool recordOnly = nothingOutside || newLastPage - oldLastPage > kMaterializedExtensionPages;
    int64_t lastMaterialized = recordOnly ? oldLastPage : newLastPage;
    for (int64_t i = oldLastPage; i <= lastMaterialized; i++) {
      currentPage = i;
      int64_t target = i == newLastPage ? newFileSize : (i << pageSizeBits) + pageSize;
      PageInfo* pi = &GetPageInfo(ts, i, false);
      if (target - pi->startOffset > pageSize) pageTooLarge(*pi, i);
      if (target <= pi->endOffset) continue;  // an empty last record: nothing to zero
      if (nothingOutside && pi->buffer == nullptr) {
        pi->endOffset = target;
        fileSize = target;
        continue;
      }
      pi = &GetPageInfo(ts, i, true);
      EnsurePageRoom(ts, *pi, target - pi->startOffset);
      memset(pi->buffer + (pi->endOffset - pi->startOffset), 0,
             static_cast<size_t>(target - pi->endOffset));
      fileSize += target - pi->endOffset;
      MarkChanged(*pi, pi->endOffset, target);
      pi->endOffset = target;
    }
    if (recordOnly) {
      fileSize = newFileSize;
      GetPageInfo(ts, newLastPage, false);
      // A work file not made yet reads as zeros past its pages already: nothing to grow.
      if (!nothingOutside) EnsureFileOpen(ts);
      if (!nothingOutside && DiskFileSize() < newFileSize && ftruncate(fileno(file), static_cast<off_t>(newFileSize)) != 0) {
        int err = errno;
        RaiseTextPagingCachingBuffer(ts, sstring("Can't extend file ") + pathname + " to " + DecimalText(newFileSize) +
                          " bytes (" + strerror(err) + ")");
      }
    }
  } catch (...) {
    extending = false;
    try {
      MemoryManager::Instance().UnpauseMemoryCleanup(ts);
    } catch (...) {
      // The first error is the one reported.
    }
    throw;
  }
  extending = false;
  MemoryManager::Instance().UnpauseMemoryCleanup(ts);
}

void* PagingCachingBuffer::GetPointerToSolePage(ThreadStruct* ts, bool takeBuffer) {
  MutexLockHolder hold(memoryCleanupLock);
  if (!onlyInMemory)
    RAISE_MESSAGE(ts, "Internal: PagingCachingBuffer::GetPointerToSolePage called, but inMemory=false");
  if (maxSizeInBytes == 0)
    RAISE_MESSAGE(ts, "Internal: PagingCachingBuffer::GetPointerToSolePage called, but maxSizeInBytes=0");
  PageInfo& pi = GetPageInfo(ts, 0, true);
  void* block = pi.buffer;
  if (takeBuffer) {
    // The block now belongs to the caller (still counted by the memory manager until
    // the caller frees it).
    pi.buffer = nullptr;
    pi.capacity = 0;
    pagesInMemory = 0;
    residentPages.clear();
  }
  return block;
}

// ---------------------------------------------------------------------------------------
// Flushing

void PagingCachingBuffer::WritePageToFile(ThreadStruct* ts, PageInfo& pi) {
  // The written bytes only (every byte past the file's old end among them: a growth
  // marks the zeros it adds). Only pages marked modified come here.
  int64_t from = std::max(pi.dirtyFrom, pi.startOffset);
  int64_t to = std::min(pi.dirtyTo, pi.endOffset);
  int64_t n = to - from;
  if (n <= 0) return;
  EnsureFileOpen(ts);
  const char* bytes = pi.buffer + (from - pi.startOffset);
  int64_t put = 0;
  while (put < n) {
    ssize_t w = pwrite(fileno(file), bytes + put, static_cast<size_t>(std::min(n - put, kWritePiece)),
                       static_cast<off_t>(from + put));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int err = w < 0 ? errno : ENOSPC;
      SetErrorParameter(ts, 1, pathname);
      SetErrorParameter(ts, 2, DecimalText(n));
      SetErrorParameter(ts, 3, strerror(err));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_SHORT");
    }
    put += w;
  }
  // A large file written under a sync batch (a build's or an update's tables and
  // lists) has its write-back started every few megabytes, so that the disk takes the
  // pages while the work goes on rather than all at the commit's sync, which otherwise
  // finds the whole of a build's data still in memory.
  writtenSinceWriteBack += n;
  if (writtenSinceWriteBack >= kWriteBackStride) {
    writtenSinceWriteBack = 0;
    StartWriteBackWithBatch(fileno(file));
  }
}

void PagingCachingBuffer::EnsurePageRoom(ThreadStruct* ts, PageInfo& pi, int64_t bytes) {
  if (bytes <= pi.capacity) return;
  // Four times the block at each step: a page that fills up (a file growing from
  // nothing) copies its bytes a third of a page in all, not a whole page.
  int64_t capacity = std::max(pi.capacity * 4, kLeastPageBlock);
  while (capacity < bytes) capacity *= 2;
  capacity = std::min(capacity, pageSize);
  pi.buffer = static_cast<char*>(MM_REALLOCATE(ts, pi.buffer, static_cast<size_t>(capacity), "paging caching buffer"));
  pi.capacity = capacity;
}

void PagingCachingBuffer::DropPage(ThreadStruct* ts, int64_t n, bool writeBack, char** reuse) {
  PageInfo& pi = pages[n];
  if (pi.buffer == nullptr) return;
  if (writeBack && pi.modified && !onlyInMemory) WritePageToFile(ts, pi);
  pi.modified = false;
  char* block = pi.buffer;
  const bool fullBlock = pi.capacity == pageSize;
  pi.buffer = nullptr;
  pi.capacity = 0;
  pagesInMemory--;
  residentPages.erase(n);
  if (reuse != nullptr && *reuse == nullptr && fullBlock)
    *reuse = block;
  else
    MM_FREE(block);
}

void PagingCachingBuffer::FlushAllPages(ThreadStruct* ts) {
  // The pages of an in-memory buffer are its only copy.
  if (onlyInMemory) return;
  int64_t through = 0;
  for (int64_t n : residentPages)
    if (n != currentPage && pages[n].modified) through = std::max(through, pages[n].lastChange);
  bool mayWrite = through == 0 || WriteFirstBuffer(ts);
  if (mayWrite && through > 0) WriteOwnChangesThrough(ts, through);
  for (int64_t n : std::set<int64_t>(residentPages))
    if (n != currentPage && (mayWrite || !pages[n].modified)) DropPage(ts, n, true, nullptr);
}

void PagingCachingBuffer::FlushPage(ThreadStruct* ts, int64_t n) {
  MutexLockHolder hold(memoryCleanupLock);
  if (n == currentPage) {
    if (std::ostream* d = ts->DebugLine(kMemoryCategoryPagingCachingBuffer))
      *d << "NOT flushing page " << n << " of " << pathname << " because it is locked\n";
    return;
  }
  if (onlyInMemory || n < 0 || n >= static_cast<int64_t>(pages.size())) return;
  if (pages[n].modified) {
    if (!WriteFirstBuffer(ts)) return;
    WriteOwnChangesThrough(ts, pages[n].lastChange);
  }
  DropPage(ts, n, true, nullptr);
}

void PagingCachingBuffer::SetWriteFirst(ThreadStruct* ts, PagingCachingBuffer* other) {
  // Under the lock: a clean-up inside this buffer has left before the link changes, so
  // it never follows a link to a buffer its owner is about to delete.
  MutexLockHolder hold(memoryCleanupLock);
  if (other == this) RaiseTextPagingCachingBuffer(ts, sstring("Internal: a paged buffer cannot be written before itself: ") + pathname);
  writeFirst = other;
}

bool PagingCachingBuffer::WriteFirstBuffer(ThreadStruct* ts) {
  PagingCachingBuffer* other = writeFirst;
  if (other == nullptr) return true;
  // The owner waits for the other buffer as in any of its own operations. A clean-up
  // on another thread never waits inside an object: it keeps this buffer's modified
  // pages for a later flush instead.
  if (ts == threadStruct) {
    other->memoryCleanupLock.Lock();
  } else if (!other->memoryCleanupLock.TryLock()) {
    return false;
  }
  struct Unlock {
    Mutex& lock;
    ~Unlock() { lock.Unlock(); }
  } unlock{other->memoryCleanupLock};
  // The caller writes what its own order needs (WriteOwnChangesThrough).
  return other->WriteModifiedPages(ts);
}

bool PagingCachingBuffer::WriteModifiedPages(ThreadStruct* ts) {
  MutexLockHolder hold(memoryCleanupLock);
  if (onlyInMemory) return true;
  if (!WriteFirstBuffer(ts)) return false;
  WriteOwnModifiedPages(ts);
  return true;
}

void PagingCachingBuffer::WriteOwnChangesThrough(ThreadStruct* ts, int64_t through) {
  if (writeFirst == nullptr) return;
  // In the order of their first changes: a page first changed by the count goes out,
  // and its own later changes move the count on.
  std::vector<std::pair<int64_t, int64_t>> changed;
  for (int64_t n : residentPages)
    if (pages[n].modified) changed.emplace_back(pages[n].firstChange, n);
  std::sort(changed.begin(), changed.end());
  for (const auto& [first, n] : changed) {
    if (first > through) break;
    PageInfo& pi = pages[n];
    through = std::max(through, pi.lastChange);
    WritePageToFile(ts, pi);
    pi.modified = false;
  }
}

void PagingCachingBuffer::WriteOwnModifiedPages(ThreadStruct* ts) {
  for (int64_t n : residentPages) {
    PageInfo& pi = pages[n];
    if (!pi.modified) continue;
    WritePageToFile(ts, pi);
    pi.modified = false;
  }
}

void PagingCachingBuffer::FlushOldestHalfPages(ThreadStruct* ts) {
  MutexLockHolder hold(memoryCleanupLock);
  if (extending || loading) {
    if (std::ostream* d = ts->DebugLine(kMemoryCategoryPagingCachingBuffer))
      *d << "PagingCachingBuffer::FlushOldestHalfPages(); pathname=" << pathname
         << ": not flushing, because this buffer is busy.  Ask someone else.\n";
    return;
  }
  FlushAllPages(ts);
  if (file != nullptr) CloseFile(ts);
}

void PagingCachingBuffer::FlushPagesUsedBefore(ThreadStruct* ts, int64_t stamp) {
  MutexLockHolder hold(memoryCleanupLock);
  if (std::ostream* d = ts->DebugLine(kMemoryCategoryPagingCachingBuffer))
    *d << "Flushing old pages from '" << pathname << "'\n";
  if (!onlyInMemory) {
    OperationTracker tracker(ts, "Page flush", "page", "pages/sec", 0,
                             static_cast<int64_t>(pages.size()), 100000, nullptr, false, false,
                             false);
    int64_t through = 0;
    for (int64_t n : residentPages)
      if (n != currentPage && pages[n].lastUsed < stamp && pages[n].modified)
        through = std::max(through, pages[n].lastChange);
    bool mayWrite = through == 0 || WriteFirstBuffer(ts);
    if (mayWrite && through > 0) WriteOwnChangesThrough(ts, through);
    for (int64_t n : std::set<int64_t>(residentPages)) {
      tracker.Update(ts, n);
      if (n != currentPage && pages[n].lastUsed < stamp && (mayWrite || !pages[n].modified))
        DropPage(ts, n, true, nullptr);
    }
  }
  if (file != nullptr) CloseFile(ts);
}

// ---------------------------------------------------------------------------------------
// The backing file

int64_t PagingCachingBuffer::DiskFileSize() {
  struct stat st;
  if (stat(pathname.text, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

void PagingCachingBuffer::EnsureFileOpen(ThreadStruct* ts) {
  MutexLockHolder hold(memoryCleanupLock);
  if (onlyInMemory) {
    RaiseTextPagingCachingBuffer(ts, sstring("Internal: PagingCachingBuffer::EnsureFileOpen() called, but "
                          "onlyInMemory=1 [") + pathname + "]");
  }
  if (file != nullptr) return;
  if (pathname == "IN-MEMORY")
    RAISE_MESSAGE(ts, "Internal: PagingCachingBuffer::EnsureFileOpen() called, but pathname=IN-MEMORY");
  // "e": the descriptor is closed on exec, so children never inherit it. The file is
  // nearly always there: it is opened without a look first, and made (with its folder)
  // only when it is missing.
  // Out of descriptors, the memory manager is asked to close cached files of other
  // objects, and the open is tried again from the start: the file may be missing too.
  const char* mode = nullptr;
  for (int tries = 0;; tries++) {
    mode = readOnly ? "rbe" : "r+be";
    file = fopen(pathname.text, mode);
    if (file == nullptr && errno == ENOENT) {
      // A reader whose owner watches the file (a page load check) finds it gone when a
      // writer removed or replaced it since the opening: the check says so, rather than
      // a file made anew here (and its folder with it) that reads as zeros.
      if (pageLoadCheck != nullptr) pageLoadCheck->AfterPageLoad(ts);
      MakeParentDirectory(ts, pathname, 0);
      mode = readOnly ? "wbe" : "w+be";
      file = fopen(pathname.text, mode);
    }
    if (file != nullptr || (errno != EMFILE && errno != ENFILE) || tries == 2) break;
    MemoryManager::Instance().CloseOneCachedFile(ts);
  }
  if (file != nullptr) workFileNotMade = false;
  if (file == nullptr) {
    int err = errno;
    sstring shownMode(mode, static_cast<int64_t>(strlen(mode)) - 1);  // without the "e"
    RaiseTextPagingCachingBuffer(ts, sstring("Can't open file ") + pathname + " (mode=" + shownMode + ") (" +
                      strerror(err) + ") [retry=0; gave up after 0 tries, total time waited: 0ms]");
  }
}

void PagingCachingBuffer::AdoptOpenFile(ThreadStruct* ts, FILE* opened) {
  MutexLockHolder hold(memoryCleanupLock);
  if (opened == nullptr) return;
  if (readOnly || onlyInMemory || file != nullptr) {
    if (fclose(opened) != 0) {
      int err = errno;
      RaiseTextPagingCachingBuffer(ts, sstring("Can't close file ") + pathname + " (" + strerror(err) + ")");
    }
    return;
  }
  file = opened;
  workFileNotMade = false;
}

bool PagingCachingBuffer::IsFileOpen() { return file != nullptr; }

void PagingCachingBuffer::CloseFile(ThreadStruct* ts) {
  MutexLockHolder hold(memoryCleanupLock);
  if (file == nullptr) return;
  FILE* closing = file;
  file = nullptr;
  // The rest of a file written in large part goes to the disk from here on too.
  if (writtenSinceWriteBack >= kLeastWriteBackAtClose) StartWriteBackWithBatch(fileno(closing));
  writtenSinceWriteBack = 0;
  if (fclose(closing) != 0) {
    int err = errno;
    RaiseTextPagingCachingBuffer(ts, sstring("Can't close file ") + pathname + " (" + strerror(err) + ")");
  }
}

void PagingCachingBuffer::CloseFileQuietly() {
  if (file != nullptr) fclose(file);
  file = nullptr;
}

int64_t PagingCachingBuffer::GetPagesArrayBytes() {
  return static_cast<int64_t>(pages.size() * sizeof(PageInfo));
}
