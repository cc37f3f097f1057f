// PagingCachingBuffer: random read and write access to the bytes of one file while only
// some fixed-size pages of it are held in memory (table data files, indexes, item-number
// dictionaries, integer-list files). Pages are loaded on first use, marked when modified,
// written back when dropped, and dropped under memory pressure by the memory manager,
// whose page-use clock stamps every page access. Writing past the end grows the content
// with zeros. A buffer can also live only in memory, optionally as one page of a fixed
// size that its owner can take over as a plain block.
//
// A buffer belongs to one thread. The memory manager's clean-up (which may run on any
// thread) reaches it only through the MemoryManagedBuffer interface and only while it
// can take the buffer's memoryCleanupLock, which the owner holds inside every operation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "core/memory_manager.h"
#include "core/mutex.h"
#include "core/sstring.h"

class ThreadStruct;

// A look its owner has a buffer take after each page it loads from the file once
// opened (not the whole-file load of the opening): a reader whose file another
// process may start writing after the opening raises from AfterPageLoad when it can no
// longer trust a page it loads then (PagesChangedUnderReader), and the owner drops the
// buffer. The buffer takes the same look before it makes its file anew when a later
// load finds it missing (a writer removed it since the opening).
class PageLoadCheck {
 public:
  virtual ~PageLoadCheck() = default;
  virtual void AfterPageLoad(ThreadStruct* ts) = 0;
};

// Raised by a PageLoadCheck: the file changed since the reader opened it, so the pages
// it loads now may not match those it loaded before. Not an error message: the reader
// that set the check catches it and answers another way.
struct PagesChangedUnderReader {
  sstring pathname;
};

struct PageInfo {
  char* buffer = nullptr;  // capacity bytes when resident, else null
  // The bytes the block holds: the page size, or less for a page that held less when it
  // loaded (see PagingCachingBuffer::LoadPage); never less than endOffset - startOffset.
  int64_t capacity = 0;
  bool modified = false;
  // The buffer's change count at the first and the latest write since the page was last
  // clean (what a flush must keep in order).
  int64_t firstChange = 0;
  int64_t lastChange = 0;
  // The bytes written since the page was last clean, [dirtyFrom, dirtyTo) in file
  // offsets: only they go back to the file, since the rest of the page holds what the
  // file holds (a table appended to rewrites its new rows, not its whole last page).
  int64_t dirtyFrom = 0;
  int64_t dirtyTo = 0;
  int64_t lastUsed = 0;    // stamp of the memory manager's page-use clock
  int64_t pageNum = 0;
  int64_t startOffset = 0;  // pageNum << pageSizeBits
  int64_t endOffset = 0;    // one past the last valid byte of the page
};

class PagingCachingBuffer : public MemoryManagedBuffer {
 public:
  // Opens the buffer over pathname (creating an empty file when it is missing, unless
  // inMemory), loads small files whole, and registers with the memory manager. With
  // maxSizeInBytes (in-memory buffers only) the buffer is one page of that size.
  // A small file loaded whole at the opening is what the opener reads from then on,
  // whatever another process changes in place later. An owner that no other process
  // changes the file under (it holds the lock that keeps every other writer out, and
  // no reader shares its file) passes loadOnFirstUse: its pages load when first used.
  // A work file of the owner's alone (workFile: nothing outside the buffer reads it, and
  // nothing it held before the opening matters) is made only when a page first has to
  // leave memory: until then the buffer's content lives in its pages, and what was never
  // written reads as zeros without a read, as the grown file would give. Its pages still
  // go to the file under memory pressure, as any file's do. An in-memory buffer, and a
  // work file not made yet, allocate a page only when it is first used (zeroed then): a
  // growth only records its new pages.
  // diskSizeSeen: the file's size as the opener's own look at it just found it (it
  // spares the buffer a second look); -1 when it took none; kFileKnownMissing when the
  // opener made the file's folder itself just now, so that the file is made without a
  // look (one found there after all is looked at as usual).
  // zeroFilled: the opener has just written the file whole as diskSizeSeen zero bytes:
  // the opening's whole load takes those bytes as zeros without reading them back (the
  // file as the opener's own write left it, what a read at that moment would find).
  static constexpr int64_t kFileKnownMissing = -2;
  PagingCachingBuffer(ThreadStruct* ts, const sstring& pathname, bool readOnly,
                      bool optimizeForRandomAccess, bool inMemory, int64_t maxSizeInBytes,
                      bool loadOnFirstUse = false, bool workFile = false, int64_t diskSizeSeen = -1,
                      bool zeroFilled = false);
  // Deregisters, writes back every modified page, closes the file.
  ~PagingCachingBuffer() override;
  PagingCachingBuffer(const PagingCachingBuffer&) = delete;
  PagingCachingBuffer& operator=(const PagingCachingBuffer&) = delete;

  // Holds the buffer for a run of accesses by its owner. The buffer's own operations
  // inside the scope find the lock already held by their thread and only count the
  // re-entry, so a caller that makes several small reads or writes in a row takes the
  // lock once. The memory manager's clean-up passes a held buffer over, so a hold spans
  // a run of accesses, not long stretches of other work.
  class Hold {
   public:
    explicit Hold(PagingCachingBuffer& buffer) : lock(buffer.memoryCleanupLock) {}
    explicit Hold(PagingCachingBuffer* buffer) : lock(buffer->memoryCleanupLock) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    MutexLockHolder lock;
  };
  // Whether the calling thread holds the buffer (a Hold, or inside one of its operations).
  bool HeldByCurrentThread() const { return memoryCleanupLock.HeldByCurrentThread(); }

  // Copies length bytes at offset into data (write false) or from data into the buffer
  // (write true). A write past the end first grows the content with zeros; a read past
  // the end waits up to 10 seconds for the file on disk to grow (another process
  // writing it), then raises "Attempt to read beyond end of ...".
  //
  // The common case, a few bytes inside one page that is in memory, is served here
  // inline (no growth, no load); everything else goes to ReadWriteAnyPages.
  void ReadWrite(ThreadStruct* ts, int64_t offset, void* data, int64_t length, bool write) {
    MutexLockHolder hold(memoryCleanupLock);
    if (length <= 0) return;
    if (offset >= 0 && length <= fileSize - offset) {
      const int64_t n = offset >> pageSizeBits;
      if (n < static_cast<int64_t>(pages.size())) {
        PageInfo& pi = pages[static_cast<size_t>(n)];
        // endOffset never passes the end of its page, so this keeps the copy in one page.
        if (pi.buffer != nullptr && offset + length <= pi.endOffset) {
          pi.lastUsed = StampPageUse();
          char* at = pi.buffer + (offset - pi.startOffset);
          if (write) {
            memcpy(at, data, static_cast<size_t>(length));
            MarkChanged(pi, offset, offset + length);
          } else {
            memcpy(data, at, static_cast<size_t>(length));
          }
          return;
        }
      }
    }
    ReadWriteAnyPages(ts, offset, data, length, write);
  }
  // A write, refused on a read-only buffer. Inline: tables and lists write a few bytes at
  // a time, many times per log line.
  void Write(ThreadStruct* ts, int64_t offset, const void* data, int64_t length) {
    if (readOnly) RaiseReadOnly(ts);
    ReadWrite(ts, offset, const_cast<void*>(data), length, true);
  }
  // Copies a range inside the buffer; overlapping ranges copy as if through a
  // temporary copy of the source.
  void CopyData(ThreadStruct* ts, int64_t sourceOffset, int64_t destinationOffset, int64_t length);
  // Writes zeros over a range (growing the content when it ends past the end).
  void ZeroData(ThreadStruct* ts, int64_t offset, int64_t length);
  // Grows the content with zero bytes to newFileSize (which must be larger).
  void ExtendFile(ThreadStruct* ts, int64_t newFileSize);
  // The block of the single page of a fixed-size in-memory buffer. With takeBuffer the
  // caller owns it from then on (and frees it with MM_FREE).
  void* GetPointerToSolePage(ThreadStruct* ts, bool takeBuffer);

  // ---- Ordering between buffers ----
  // Names another buffer whose modified pages must reach their file before any
  // modified page of this one does (null: none), for an owner whose files point into
  // each other: every flush of this buffer that writes pages first writes out the
  // other's, then with the pages it writes every own page changed before them (so a
  // flush of old pages never puts a later change in the file without an earlier one);
  // pages changed only after them stay in memory, still modified.
  // A clean-up on another thread that cannot take the other buffer's lock without
  // waiting keeps this buffer's modified pages. The owner clears the link before it
  // deletes the other buffer.
  void SetWriteFirst(ThreadStruct* ts, PagingCachingBuffer* other);
  // Sets the look taken after each page load from the file (null: none). The owner
  // keeps it alive while it is set.
  void SetPageLoadCheck(PageLoadCheck* check) { pageLoadCheck = check; }
  PagingCachingBuffer* GetWriteFirst() const { return writeFirst; }
  // Writes every modified resident page back to the file; the pages stay resident,
  // now clean. False (nothing written) only for a clean-up on another thread that found
  // the writeFirst buffer busy.
  bool WriteModifiedPages(ThreadStruct* ts);

  // ---- Flushing (also called by the memory manager) ----
  // Writes back and drops every resident page except the page in use, then closes the
  // file. Does nothing while the buffer is extending or loading.
  void FlushOldestHalfPages(ThreadStruct* ts) override;
  // Writes back and drops every resident page last used before the stamp.
  void FlushPagesUsedBefore(ThreadStruct* ts, int64_t stamp) override;
  // Writes back page n if modified and drops it (not the page in use). The pages of an
  // in-memory buffer are its only copy and are never dropped.
  void FlushPage(ThreadStruct* ts, int64_t n);

  // The record of page n (records are created up to n), stamped; loaded when asked.
  // The reference is valid until the next call that may add records.
  PageInfo& GetPageInfo(ThreadStruct* ts, int64_t n, bool load);
  void LoadPage(ThreadStruct* ts, PageInfo& pi, int64_t n);
  void EnsureFileOpen(ThreadStruct* ts);
  // Takes over a stream its owner has just opened for reading and writing on the
  // buffer's own file (one it made), so that the first write or load needs no opening
  // of its own; from then on it is the buffer's, closed as one it opened. Closed at once
  // when the buffer keeps no file open for writing (read-only, in memory, or one open
  // already).
  void AdoptOpenFile(ThreadStruct* ts, FILE* opened);

  // ---- The rest of the memory manager's interface ----
  bool IsFileOpen() override;
  void CloseFile(ThreadStruct* ts) override;
  sstring GetPathname() override { return pathname; }
  int64_t GetPagesInMemory() override { return pagesInMemory; }
  int64_t GetPageSize() override { return pageSize; }
  bool IsOptimizedForRandomAccess() override { return optimizeForRandomAccess; }
  int64_t GetPagesArrayBytes() override;

  int64_t GetFileSize() const { return fileSize; }
  int64_t GetNumPageRecords() const { return static_cast<int64_t>(pages.size()); }
  const PageInfo& PageRecord(int64_t n) const { return pages[n]; }
  bool IsResident(int64_t n) const { return n < GetNumPageRecords() && pages[n].buffer != nullptr; }
  // Whether a page holds changes not written to the file yet.
  bool HasModifiedPages() const {
    for (int64_t n : residentPages)
      if (pages[n].modified) return true;
    return false;
  }

  ThreadStruct* threadStruct;
  bool readOnly;
  sstring pathname;
  bool onlyInMemory;
  int64_t maxSizeInBytes;
  FILE* file = nullptr;
  int64_t fileSize = 0;
  bool extending = false;
  bool loading = false;
  std::vector<PageInfo, memory_manager_allocator<PageInfo>> pages;
  int64_t pageSize = 0;
  int64_t pageSizeBits = 0;
  int64_t fullLoadPages = 0;
  int64_t pagesInMemory = 0;
  bool optimizeForRandomAccess;
  int64_t currentPage = -1;
  // How long a read past the end waits for the file on disk to grow.
  int64_t growthWaitLimitMilliseconds = 10000;

 private:
  // A stamp of the page-use clock for an access to this buffer (see NextPageUseStamp).
  int64_t StampPageUse() { return memoryManager->NextPageUseStamp(latestPageUseStamp); }
  // ReadWrite for every case: checks, growth, waiting, loads and copies across pages.
  void ReadWriteAnyPages(ThreadStruct* ts, int64_t offset, void* data, int64_t length, bool write);
  // Writes back (when asked and modified) and drops one resident page. With reuse, a
  // full-size block is handed back instead of freed (still counted by the memory
  // manager).
  void DropPage(ThreadStruct* ts, int64_t n, bool writeBack, char** reuse);
  // Writes back and drops every resident page except the page in use.
  void FlushAllPages(ThreadStruct* ts);
  void WritePageToFile(ThreadStruct* ts, PageInfo& pi);
  // Grows a resident page's block to hold at least bytes (from the page's start) before
  // its content grows into them. The page must be the page in use or cleanup paused, so
  // that no flush drops it meanwhile.
  void EnsurePageRoom(ThreadStruct* ts, PageInfo& pi, int64_t bytes);
  // Reads bytes [from, to) of the file into the page's block.
  void ReadIntoPage(ThreadStruct* ts, PageInfo& pi, int64_t from, int64_t to);
  // A read past the end: waits for the file on disk to reach end, then brings the page
  // records up to the grown size.
  void WaitForGrowth(ThreadStruct* ts, int64_t offset, int64_t end);
  void CloseFileQuietly();
  // The file's size on disk, or -1 when it has none.
  int64_t DiskFileSize();
  [[noreturn]] void RaiseReadOnly(ThreadStruct* ts);

  // Writes out the modified pages of the writeFirst buffer, then all of this buffer's;
  // false when this buffer may not write its own modified pages now (a clean-up on
  // another thread found the other buffer busy).
  bool WriteFirstBuffer(ThreadStruct* ts);
  void WriteOwnModifiedPages(ThreadStruct* ts);
  // For a linked buffer: writes the own modified pages that the order needs before the
  // file gets changes up to the count through: every page first changed by then, and
  // again for the later changes those pages carry. Unlinked buffers keep no order.
  void WriteOwnChangesThrough(ThreadStruct* ts, int64_t through);
  // Records a write of the bytes [from, to) (file offsets) to a resident page.
  void MarkChanged(PageInfo& pi, int64_t from, int64_t to) {
    pi.lastChange = ++changeCount;
    if (!pi.modified) {
      pi.firstChange = pi.lastChange;
      pi.modified = true;
      pi.dirtyFrom = from;
      pi.dirtyTo = to;
      return;
    }
    if (from < pi.dirtyFrom) pi.dirtyFrom = from;
    if (to > pi.dirtyTo) pi.dirtyTo = to;
  }

  PagingCachingBuffer* writeFirst = nullptr;
  PageLoadCheck* pageLoadCheck = nullptr;
  // Writes counted so far (the order of the changes of the pages).
  int64_t changeCount = 0;
  // The constructor is loading the whole file: no sequential eviction meanwhile.
  bool fullLoading = false;
  // A work file (see the constructor) not made yet: every byte not in a page is zero.
  bool workFileNotMade = false;
  // While the constructor loads a file its opener has just written as zeros: the bytes
  // before this offset are zeros on disk, and a page within them is not read.
  int64_t zeroFilledThrough = 0;
  // Bytes written to the file since its write-back was last started (see
  // WritePageToFile).
  int64_t writtenSinceWriteBack = 0;
  // Page numbers of the resident pages, in page order.
  std::set<int64_t> residentPages;
  MemoryManager* memoryManager = &MemoryManager::Instance();
  // One past the latest stamp this buffer took: its own stamps only grow.
  int64_t latestPageUseStamp = 0;
};
