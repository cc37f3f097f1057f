// IntegerLists: opening and closing, the header, list records, entries, iteration,
// counting, the text form and the dump. Adding values is in integer_lists_add.cpp,
// bitmaps and merging in integer_lists_caches.cpp.
#include "tables/integer_lists.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/memory_manager.h"
#include "core/mutex.h"
#include "core/numbers.h"
#include "core/paging_caching_buffer.h"
#include "core/thread_struct.h"
#include "tables/integer_lists_internal.h"

namespace {

const int64_t kHeaderBytes = 80;
const int64_t kOlderHeaderBytes = 72;
const int64_t kRecordBytes = 64;
const int64_t kLocalRecordBytes = 40;
// The most working-record bytes a read-only store keeps in memory rather than in a work
// file (the records of 26,214 lists).
const int64_t kLocalRecordsInMemoryBytes = 1 << 20;
const int64_t kCopyBufferBytes = 131072;
// GetNextListNum records this many numbers ahead on disk, so that a crash never hands
// out again a number that a cell may hold.
const int64_t kListNumberReserve = 1024;
// Empty records written per step when lists are created.
const int64_t kRecordsPerStep = 128;
const char* const kInMemoryPath = "IN-MEMORY";

// Numbers the work files of the stores of this process: no two stores share one.
std::atomic<int64_t> storeCounter{0};

int64_t NextStoreNumber() { return storeCounter.fetch_add(1) + 1; }

}  // namespace

void IntegerLists::RaiseStoreMessage(ThreadStruct* ts, const sstring& text, const char* file, int64_t line) {
  RaiseMessage(ts, EscapeForMessage(text).text, file, line);
}

#define RAISE_STORE(ts, text) RaiseStoreMessage((ts), (text), __FILE__, __LINE__)

// ---------------------------------------------------------------------------------------
// Opening

IntegerLists::IntegerLists(ThreadStruct* ts, const char* givenDirectory, bool isReadOnly,
                           bool bufferedInsertions, int64_t listGranularity, bool pagesOnFirstUse)
    : threadStruct(ts),
      memoryOnly(givenDirectory == nullptr || givenDirectory[0] == 0),
      granularity(listGranularity),
      readOnly(isReadOnly),
      loadOnFirstUse(pagesOnFirstUse),
      ownerThread(std::this_thread::get_id()) {
  try {
    Open(ts, givenDirectory, bufferedInsertions);
  } catch (...) {
    closed = true;
    ReleaseResources(ts);
    throw;
  }
  MemoryManager::Instance().RegisterIntegerLists(ts, this);
}

void IntegerLists::Open(ThreadStruct* ts, const char* givenDirectory, bool bufferedInsertions) {
  StoreOperation op(this);
  bool listsExist = false;
  if (!memoryOnly) {
    directory = givenDirectory;
    if (directory.EndsWithChar('/') && directory.length > 1)
      directory = directory.Substring(0, static_cast<int64_t>(strlen(directory.text)) - 1);
    listsPath = JoinPath(directory, "lists.dat");
    headerPath = JoinPath(directory, "header.dat");
    listsExist = FileExists(ts, listsPath);
  }

  sstring temporaryFiles = TemporaryFilesDirectory();
  int64_t storeNumber = NextStoreNumber();
  sstring workName = DecimalText(CurrentProcessId()) + "_" + DecimalText(storeNumber);
  if (bufferedInsertions) {
    int64_t available = MemoryManager::Instance().GetAvailableMemory();
    insertionCapacity = std::max<int64_t>(10000, (available / 10000) / 16);
    insertionBuffer = static_cast<ListInsertionRecord*>(MM_ALLOCATE(
        ts, static_cast<size_t>(insertionCapacity) * sizeof(ListInsertionRecord),
        "insertion record memory write buffer"));
    insertionsTableName = "insertions";
    // A memory-only store has no folder: its spills go to a work folder of its own.
    insertionsDirectory = memoryOnly ? JoinPath(temporaryFiles, sstring("ilinsertions_") + workName)
                                     : JoinPath(directory, insertionsTableName);
    insertionsDataPath = JoinPath(insertionsDirectory, "data.tbl");
  }

  if (readOnly && !memoryOnly && !listsExist)
    RAISE_STORE(ts, sstring("Internal error: mapping '") + givenDirectory + "' read-only, but its lists.dat (" +
                        listsPath + ") does not exist");

  poolSize = 1000;

  if (memoryOnly || !listsExist) {
    if (memoryOnly) {
      headerBuffer = new PagingCachingBuffer(ts, kInMemoryPath, readOnly, true, true, 0);
      listsBuffer = new PagingCachingBuffer(ts, kInMemoryPath, readOnly, true, true, 0);
    } else {
      MakeParentDirectory(ts, listsPath, 0);
      // header.dat is complete before lists.dat appears: an opener that finds lists.dat
      // finds a header too.
      headerBuffer = new PagingCachingBuffer(ts, headerPath, readOnly, true, false, 0);
      numLists = 0;
      nextListNum = 0;
      poolPos = 0;
      MarkOpenForWriting(ts);
      listsBuffer = new PagingCachingBuffer(ts, listsPath, readOnly, true, false, 0);
    }
    modified = true;
    numLists = 0;
    nextListNum = 0;
    poolPos = 0;
  } else {
    headerBuffer = new PagingCachingBuffer(ts, headerPath, readOnly, true, false, 0, loadOnFirstUse);
    listsBuffer = new PagingCachingBuffer(ts, listsPath, readOnly, true, false, 0, loadOnFirstUse);
    ReadHeaderFromDisk(ts);
    if (!readOnly) {
      if (headerWasOpen) RecoverAfterCrash(ts);
      // List space past the end of lists.dat (a file cut short) reads as zeros rather
      // than being handed out again.
      if (listsBuffer->GetFileSize() < poolPos) {
        MarkOpenForWriting(ts);
        listsBuffer->ExtendFile(ts, poolPos);
      }
      // Insertions spilled by a writer that never integrated them are applied with
      // the next integration.
      if (insertionBuffer != nullptr && FileExists(ts, insertionsDataPath)) insertionsSpilled = true;
    }
  }
  reservedNextListNum = std::max(reservedNextListNum, nextListNum);

  accessCounter = 0;
  if (readOnly && !memoryOnly && numLists * kLocalRecordBytes <= kLocalRecordsInMemoryBytes) {
    // A reader's lists stay as many as it found: their working records fit in memory, and
    // a work file would cost more to create and delete than the reader's look-ups.
    localListInfoBuffer = new PagingCachingBuffer(ts, kInMemoryPath, false, true, true, 0);
  } else {
    // The process and the store's number in it name the file: no other store of a live
    // process has them.
    localListInfoPath = JoinPath(temporaryFiles, sstring("illocal_") + workName);
    // A file left by an earlier process of the same id holds nothing of ours.
    DeletePath(ts, localListInfoPath, true, false, false);
    // The work file is this store's alone: it is made only when memory pressure first
    // moves some of its pages out (a small store never makes it), and its pages load when
    // first used, unwritten records as zeros.
    localListInfoBuffer = new PagingCachingBuffer(ts, localListInfoPath, false, true, false, 0, true, true);
  }
  // Working records read as empty until written (see GetLocalListInfo).
  if (numLists > 0) localListInfoBuffer->ExtendFile(ts, numLists * kLocalRecordBytes);
}

void IntegerLists::RecoverAfterCrash(ThreadStruct* ts) {
  // Records that reached header.dat name lists, whatever the header's count says.
  int64_t recorded = (headerBuffer->GetFileSize() - kHeaderBytes) / kRecordBytes;
  if (recorded > numLists) numLists = recorded;
  // Space is never handed out twice: past the end of lists.dat and of every list.
  int64_t end = std::max(poolPos, listsBuffer->GetFileSize());
  ListInfo records[kRecordsPerStep];
  for (int64_t first = 0; first < numLists; first += kRecordsPerStep) {
    int64_t count = std::min(kRecordsPerStep, numLists - first);
    headerBuffer->ReadWrite(ts, kHeaderBytes + first * kRecordBytes, records, count * kRecordBytes, false);
    for (int64_t i = 0; i < count; i++) {
      const ListInfo& r = records[i];
      if (r.offset < 0 || r.max <= 0 || r.max > (std::numeric_limits<int64_t>::max() - r.offset) / 8) continue;
      end = std::max(end, r.offset + 8 * r.max);
    }
  }
  poolPos = (end + 7) / 8 * 8;
  nextListNum = std::max(nextListNum, numLists);
  if (std::ostream* d = ts->DebugLine(kIntegerListsTableCategory))
    *d << "IntegerLists " << directory << " was not closed; recovered numLists=" << numLists
       << ", poolPos=" << poolPos << ", next list number=" << nextListNum << "\n";
}

// ---------------------------------------------------------------------------------------
// Header

bool IntegerLists::ReadClosedStoreCounts(const sstring& storeDirectory, int64_t* lists, int64_t* firstListEntries) {
  *lists = 0;
  *firstListEntries = 0;
  sstring path = JoinPath(storeDirectory, "header.dat");
  int fd = open(path.text, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char bytes[kHeaderBytes + kRecordBytes];
  ssize_t got = pread(fd, bytes, sizeof(bytes), 0);
  close(fd);
  if (got < kOlderHeaderBytes) return false;
  int64_t size = LoadInt64(bytes);
  if ((size != kHeaderBytes && size != kOlderHeaderBytes) || LoadInt64(bytes + 8) != 0) return false;
  int64_t count = LoadInt64(bytes + 24);
  if (count < 0) return false;
  *lists = count;
  if (count == 0) return true;
  // List 0's record: its first word is the entries in use.
  if (got < kHeaderBytes + 8) return false;
  *firstListEntries = LoadInt64(bytes + kHeaderBytes);
  return true;
}

void IntegerLists::ReadHeaderFromDisk(ThreadStruct* ts) {
  if (memoryOnly) RAISE_STORE(ts, "Internal Error: ReadHeaderFromDisk() called for memory-only IntegerLists");
  StoreOperation op(this);
  char bytes[kHeaderBytes];
  headerBuffer->ReadWrite(ts, 0, bytes, 8, false);
  int64_t size = LoadInt64(bytes);
  if (size != kHeaderBytes && size != kOlderHeaderBytes)
    RAISE_STORE(ts, sstring("The header of ") + directory + " is not the expected size (expected 80; found " +
                        DecimalText(size) +
                        "); this may be an older (beta) database version, or this file may be corrupt.  "
                        "Rebuilding the database should fix this.");
  headerBuffer->ReadWrite(ts, 0, bytes, size, false);
  olderHeaderForm = size == kOlderHeaderBytes;
  headerWasOpen = LoadInt64(bytes + 8) != 0;
  numLists = LoadInt64(bytes + 24);
  if (olderHeaderForm) {
    poolPos = LoadInt64(bytes + 48);
    poolSize = LoadInt64(bytes + 56);
    nextListNum = LoadInt64(bytes + 64);
  } else {
    poolPos = LoadInt64(bytes + 56);
    poolSize = LoadInt64(bytes + 64);
    nextListNum = LoadInt64(bytes + 72);
  }
  if (numLists < 0 || poolPos < 0 || nextListNum < 0)
    RAISE_STORE(ts, sstring("The header of ") + directory + " holds negative counts (numLists=" +
                        DecimalText(numLists) + ", poolPos=" + DecimalText(poolPos) + ", next list number=" +
                        DecimalText(nextListNum) + "); this file may be corrupt.  Rebuilding the database "
                        "should fix this.");
  // Every list has its record in header.dat: more lists than a file can hold records of
  // is no count a store ever wrote (and the sizes worked out from it would overflow).
  const int64_t mostLists = (std::numeric_limits<int64_t>::max() - kHeaderBytes) / kRecordBytes;
  if (numLists > mostLists || nextListNum > mostLists)
    RAISE_STORE(ts, sstring("The header of ") + directory + " holds counts no store can have (numLists=" +
                        DecimalText(numLists) + ", next list number=" + DecimalText(nextListNum) +
                        "); this file may be corrupt.  Rebuilding the database should fix this.");
}

void IntegerLists::EncodeHeader(char* bytes, bool markOpen) {
  memset(bytes, 0, kHeaderBytes);
  int64_t next = markOpen ? std::max(nextListNum, reservedNextListNum) : nextListNum;
  StoreInt64(bytes + 8, markOpen ? 1 : 0);
  StoreInt64(bytes + 24, numLists);
  if (olderHeaderForm) {
    StoreInt64(bytes, kOlderHeaderBytes);
    StoreInt64(bytes + 48, poolPos);
    StoreInt64(bytes + 56, poolSize);
    StoreInt64(bytes + 64, next);
  } else {
    StoreInt64(bytes, kHeaderBytes);
    StoreInt64(bytes + 56, poolPos);
    StoreInt64(bytes + 64, poolSize);
    StoreInt64(bytes + 72, next);
  }
}

void IntegerLists::WriteHeaderThrough(ThreadStruct* ts, bool markOpen) {
  char bytes[kHeaderBytes];
  EncodeHeader(bytes, markOpen);
  int64_t size = olderHeaderForm ? kOlderHeaderBytes : kHeaderBytes;
  headerBuffer->Write(ts, 0, bytes, size);
  // Straight to the file as well: the header on disk must not wait for its page.
  MutexLockHolder hold(headerBuffer->memoryCleanupLock);
  headerBuffer->EnsureFileOpen(ts);
  int64_t put = 0;
  while (put < size) {
    ssize_t w = pwrite(fileno(headerBuffer->file), bytes + put, static_cast<size_t>(size - put), put);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int err = w < 0 ? errno : ENOSPC;
      SetErrorParameter(ts, 1, headerPath);
      SetErrorParameter(ts, 2, DecimalText(size));
      SetErrorParameter(ts, 3, strerror(err));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_SHORT");
    }
    put += w;
  }
}

void IntegerLists::WriteHeaderFromDisk(ThreadStruct* ts) {
  if (memoryOnly) RAISE_STORE(ts, "Internal Error: WriteHeaderFromDisk() called for memory-only IntegerLists");
  StoreOperation op(this);
  WriteHeaderThrough(ts, openForWritingOnDisk);
}

void IntegerLists::MarkOpenForWriting(ThreadStruct* ts) {
  if (openForWritingOnDisk || memoryOnly || readOnly) return;
  openForWritingOnDisk = true;
  try {
    WriteHeaderThrough(ts, true);
  } catch (...) {
    openForWritingOnDisk = false;
    throw;
  }
}

void IntegerLists::CheckPageLoads(std::unique_ptr<PageLoadCheck> check) {
  pageLoadCheck = std::move(check);
  for (PagingCachingBuffer* b : {headerBuffer, listsBuffer})
    if (b != nullptr) b->SetPageLoadCheck(pageLoadCheck.get());
}

void IntegerLists::SetBuffersInMemory(ThreadStruct* ts, bool inMemory) {
  StoreOperation op(this);
  if (!inMemory || memoryOnly) return;
  for (PagingCachingBuffer* b : {headerBuffer, listsBuffer}) {
    int64_t pages = b->GetFileSize() >> b->pageSizeBits;
    for (int64_t p = 0; p <= pages; p++) b->GetPageInfo(ts, p, true);
  }
}

// ---------------------------------------------------------------------------------------
// Closing

IntegerLists::~IntegerLists() {
  ThreadStruct* ts = threadStruct;
  if (closed) return;
  try {
    Close(ts);
  } catch (const sstring& error) {
    if (ts->outputStream != nullptr)
      *ts->outputStream << "Error while closing IntegerLists " << directory << ": " << error << "\n";
    ts->ClearError();
  }
}

void IntegerLists::Close(ThreadStruct* ts) {
  if (closed) return;
  closed = true;
  try {
    MemoryManager::Instance().DeregisterIntegerLists(ts, this);
  } catch (const sstring&) {
    ts->ClearError();
  }
  try {
    StoreOperation op(this);
    if (!discarded) {
      if (!readOnly) IntegrateEverything(ts);
      WriteBack(ts, true);
    }
  } catch (...) {
    ReleaseResources(ts);
    throw;
  }
  ReleaseResources(ts);
}

void IntegerLists::Flush(ThreadStruct* ts) {
  StoreOperation op(this);
  if (closed || discarded) return;
  if (!readOnly) IntegrateEverything(ts);
  WriteBack(ts, false);
}

void IntegerLists::CloseForWriting(ThreadStruct* ts) {
  StoreOperation op(this);
  if (closed || discarded || readOnly) return;
  IntegrateEverything(ts);
  WriteBack(ts, true);
  readOnly = true;
}

void IntegerLists::IntegrateEverything(ThreadStruct* ts) {
  // Integrating insertions can give a long list a bitmap again, and writing a bitmap
  // back goes through the insertions: round until neither holds anything.
  for (int round = 0;; round++) {
    while (!listsWithArrayCaches.empty()) IntegrateCache(ts, *listsWithArrayCaches.begin());
    IntegrateInsertions(ts);
    if (listsWithArrayCaches.empty() && insertionCount == 0 && !insertionsSpilled) return;
    if (round == 20)
      RAISE_STORE(ts, sstring("Internal: IntegerLists ") + directory + " still holds pending values after " +
                          DecimalText(round) + " rounds of integration");
  }
}

void IntegerLists::WriteBack(ThreadStruct* ts, bool closing) {
  WriteBackHeldListInfo(ts);
  if (memoryOnly || readOnly) return;
  if (!modified && !openForWritingOnDisk) return;
  MakeParentDirectory(ts, listsPath, 0);
  MarkOpenForWriting(ts);
  // The entries first, then the header that covers them.
  listsBuffer->FlushOldestHalfPages(ts);
  headerBuffer->FlushOldestHalfPages(ts);
  if (closing) openForWritingOnDisk = false;
  WriteHeaderThrough(ts, !closing);
  headerBuffer->FlushOldestHalfPages(ts);
}

void IntegerLists::DiscardChanges(ThreadStruct* ts) {
  StoreOperation op(this);
  discarded = true;
  modified = false;
  openForWritingOnDisk = false;
  insertionCount = 0;
  insertionsSpilled = false;
  if (insertionsFile != nullptr) RunQuietlyClose(ts);
  heldListInfoDirty = false;
  heldListInfoNum = -1;
  for (PagingCachingBuffer* b : {headerBuffer, listsBuffer}) {
    if (b == nullptr) continue;
    for (PageInfo& page : b->pages) page.modified = false;
  }
}

void IntegerLists::RunQuietlyClose(ThreadStruct* ts) {
  FILE* f = insertionsFile;
  insertionsFile = nullptr;
  try {
    CloseFile(threadStruct, f);
  } catch (const sstring&) {
    ts->ClearError();
  }
}

void IntegerLists::ReleaseResources(ThreadStruct* ts) {
  auto quietly = [&](const std::function<void()>& step) {
    try {
      step();
    } catch (const sstring&) {
      ts->ClearError();
    }
  };
  // Bitmaps still held (a read-only store's, or after a failure) go without writing.
  while (!listsWithArrayCaches.empty()) {
    int64_t n = *listsWithArrayCaches.begin();
    listsWithArrayCaches.erase(listsWithArrayCaches.begin());
    quietly([&] {
      LocalListInfo* local = GetLocalListInfo(ts, n, true);
      if (local->arrayCache != nullptr) MM_FREE(local->arrayCache);
      local->arrayCache = nullptr;
      local->arrayCacheSize = 0;
    });
  }
  sumOfAllArrayCacheSizes = 0;
  if (insertionsFile != nullptr) RunQuietlyClose(ts);
  heldLocalListInfoDirty = false;
  delete headerBuffer;
  headerBuffer = nullptr;
  delete listsBuffer;
  listsBuffer = nullptr;
  // The working records' file is deleted next: its pages need not reach it first.
  if (localListInfoBuffer != nullptr && !localListInfoPath.IsEmpty())
    for (PageInfo& page : localListInfoBuffer->pages) page.modified = false;
  delete localListInfoBuffer;
  localListInfoBuffer = nullptr;
  if (!localListInfoPath.IsEmpty()) quietly([&] { DeletePath(ts, localListInfoPath, true, false, false); });
  if (memoryOnly && !insertionsDirectory.IsEmpty())
    quietly([&] { DeletePath(ts, insertionsDirectory, true, false, false); });
  if (insertionsHeader != nullptr) delete_ConfigNode(threadStruct, insertionsHeader);
  insertionsHeader = nullptr;
  if (insertionBuffer != nullptr) MM_FREE(insertionBuffer);
  insertionBuffer = nullptr;
  if (copyBuffer != nullptr) MM_FREE(copyBuffer);
  copyBuffer = nullptr;
}

// ---------------------------------------------------------------------------------------
// List records

void IntegerLists::RaiseBadListNumber(ThreadStruct* ts, int64_t n, const char* operation) {
  RAISE_STORE(ts, sstring("Internal: ") + operation + "() called with listnum=" + DecimalText(n) +
                      " for IntegerLists " + directory);
}

void IntegerLists::WriteBackHeldListInfo(ThreadStruct* ts) {
  if (!heldListInfoDirty || heldListInfoNum < 0) return;
  MarkOpenForWriting(ts);
  headerBuffer->Write(ts, kHeaderBytes + heldListInfoNum * kRecordBytes, &heldListInfo, kRecordBytes);
  heldListInfoDirty = false;
}

void IntegerLists::SwitchHeldListInfo(ThreadStruct* ts, int64_t n, bool forWriting) {
  if (n == heldListInfoNum && n >= 0) {
    if (forWriting) {
      if (readOnly) RAISE_STORE(ts, "Internal: GetListInfoInBufferForWriting() called on read-only IntegerLists");
      heldListInfoDirty = true;
    }
    return;
  }
  if (forWriting && readOnly)
    RAISE_STORE(ts, "Internal: GetListInfoInBufferForWriting() called on read-only IntegerLists");
  CheckListNumber(ts, n, forWriting ? "GetListInfoInBufferForWriting" : "GetListInfoInBufferForReading");
  WriteBackHeldListInfo(ts);
  heldListInfoNum = -1;
  if (n >= numLists) {
    if (readOnly)
      RAISE_STORE(ts, sstring("Internal: GetListInfoInBufferForReading() called on read-only IntegerLists, with listnum=") +
                          DecimalText(n) + "; but numLists=" + DecimalText(numLists));
    EnsureListExists(ts, n);
  }
  headerBuffer->ReadWrite(ts, kHeaderBytes + n * kRecordBytes, &heldListInfo, kRecordBytes, false);
  heldListInfoNum = n;
  heldListInfoDirty = forWriting;
}

ListInfo* IntegerLists::GetListInfoInBufferForReading(ThreadStruct* ts, int64_t n) {
  StoreOperation op(this);
  listInUse = n;
  HoldListInfo(ts, n, false);
  return &heldListInfo;
}

ListInfo* IntegerLists::GetListInfoInBufferForWriting(ThreadStruct* ts, int64_t n) {
  StoreOperation op(this);
  listInUse = n;
  HoldListInfo(ts, n, true);
  return &heldListInfo;
}

int64_t IntegerLists::EnsureListExists(ThreadStruct* ts, int64_t n) {
  StoreOperation op(this);
  CheckListNumber(ts, n, "EnsureListExists");
  if (n < numLists) return numLists;
  WriteBackHeldListInfo(ts);
  heldListInfoNum = -1;
  WriteBackHeldLocalListInfo(ts);
  heldLocalListInfoNum = -1;
  if (!readOnly) MarkOpenForWriting(ts);
  // Made once: most calls add a single list, and building a whole step of records each
  // time cost more than writing them.
  static const ListInfo empty[kRecordsPerStep];
  for (int64_t first = numLists; first <= n; first += kRecordsPerStep) {
    int64_t count = std::min(kRecordsPerStep, n + 1 - first);
    headerBuffer->Write(ts, kHeaderBytes + first * kRecordBytes, empty, count * kRecordBytes);
  }
  // Working records of new lists are zero bytes, which read as empty records. The file
  // grows ahead of need, so that adding lists one by one does not grow it each time; and
  // by two pages at most, which the buffer zeroes in memory (a longer growth leaves the
  // pages on disk, each read back as zeros when its lists are first used).
  int64_t needed = (n + 1) * kLocalRecordBytes;
  int64_t have = localListInfoBuffer->GetFileSize();
  if (have < needed) {
    int64_t twoPagesOn = (localListInfoBuffer->GetNumPageRecords() + 2) * localListInfoBuffer->GetPageSize() - 1;
    localListInfoBuffer->ExtendFile(
        ts, std::max(needed, std::min({2 * have, needed + (int64_t{1} << 24), twoPagesOn})));
  }
  numLists = n + 1;
  return numLists;
}

// ---------------------------------------------------------------------------------------
// Working records

LocalListInfo* IntegerLists::SwitchLocalListInfo(ThreadStruct* ts, int64_t n, bool forWriting) {
  CheckListNumber(ts, n, "GetLocalListInfo");
  WriteBackHeldLocalListInfo(ts);
  heldLocalListInfoNum = -1;
  if (n >= numLists) EnsureListExists(ts, n);
  LocalListInfo raw;
  localListInfoBuffer->ReadWrite(ts, n * kLocalRecordBytes, &raw, kLocalRecordBytes, false);
  // On file the last item is kept XOR INT64_MAX, so that zero bytes mean "none"; and a
  // value written before the last reset (the spare word holds its generation) reads -1.
  heldLocalListInfo = raw;
  heldLocalListInfo.lastItemAdded =
      raw.spare < lastItemGeneration ? -1 : (raw.lastItemAdded ^ std::numeric_limits<int64_t>::max());
  heldLocalListInfo.spare = 0;
  heldLocalListInfoNum = n;
  heldLocalListInfoDirty = forWriting;
  return &heldLocalListInfo;
}

void IntegerLists::WriteBackHeldLocalListInfo(ThreadStruct* ts) {
  if (!heldLocalListInfoDirty || heldLocalListInfoNum < 0) return;
  LocalListInfo raw = heldLocalListInfo;
  raw.lastItemAdded ^= std::numeric_limits<int64_t>::max();
  raw.spare = lastItemGeneration;
  localListInfoBuffer->Write(ts, heldLocalListInfoNum * kLocalRecordBytes, &raw, kLocalRecordBytes);
  heldLocalListInfoDirty = false;
}

void IntegerLists::StampList(ThreadStruct* ts, int64_t n) {
  LocalListInfo* local = GetLocalListInfo(ts, n, true);
  local->lastAccess = accessCounter++;
}

unsigned char* IntegerLists::GetArrayCache(ThreadStruct* ts, int64_t n) {
  StoreOperation op(this);
  listInUse = n;
  return GetLocalListInfo(ts, n, false)->arrayCache;
}

int64_t IntegerLists::GetArrayCacheSize(ThreadStruct* ts, int64_t n) {
  StoreOperation op(this);
  listInUse = n;
  return GetLocalListInfo(ts, n, false)->arrayCacheSize;
}

void IntegerLists::SetArrayCache(ThreadStruct* ts, int64_t n, unsigned char* cache) {
  StoreOperation op(this);
  listInUse = n;
  GetLocalListInfo(ts, n, true)->arrayCache = cache;
  if (cache != nullptr)
    listsWithArrayCaches.insert(n);
  else
    listsWithArrayCaches.erase(n);
}

void IntegerLists::SetArrayCacheSize(ThreadStruct* ts, int64_t n, int64_t size) {
  StoreOperation op(this);
  listInUse = n;
  GetLocalListInfo(ts, n, true)->arrayCacheSize = size;
}

void IntegerLists::SetLastItemAdded(ThreadStruct* ts, int64_t n, int64_t item) {
  StoreOperation op(this);
  listInUse = n;
  GetLocalListInfo(ts, n, true)->lastItemAdded = item;
}

int64_t IntegerLists::GetLastItemAdded(ThreadStruct* ts, int64_t n) {
  StoreOperation op(this);
  listInUse = n;
  return GetLocalListInfo(ts, n, false)->lastItemAdded;
}

int64_t IntegerLists::GetLastAccess(ThreadStruct* ts, int64_t n) {
  StoreOperation op(this);
  return GetLocalListInfo(ts, n, false)->lastAccess;
}

void IntegerLists::SetLastAccess(ThreadStruct* ts, int64_t n, int64_t stamp) {
  StoreOperation op(this);
  GetLocalListInfo(ts, n, true)->lastAccess = stamp;
}

// ---------------------------------------------------------------------------------------
// Entries and space

int64_t IntegerLists::GetNextListNum(ThreadStruct* ts) {
  StoreOperation op(this);
  int64_t n = nextListNum++;
  if (!memoryOnly && !readOnly && nextListNum > reservedNextListNum) {
    reservedNextListNum = nextListNum + kListNumberReserve;
    if (openForWritingOnDisk)
      WriteHeaderThrough(ts, true);
    else
      MarkOpenForWriting(ts);
  }
  return n;
}

void IntegerLists::WriteEntries(ThreadStruct* ts, int64_t offset, const void* data, int64_t bytes) {
  MarkOpenForWriting(ts);
  listsBuffer->Write(ts, offset, data, bytes);
}

void IntegerLists::ReadEntries(ThreadStruct* ts, int64_t offset, void* data, int64_t bytes) {
  listsBuffer->ReadWrite(ts, offset, data, bytes, false);
}

int64_t IntegerLists::GetListItem(ThreadStruct* ts, int64_t n, int64_t j) {
  StoreOperation op(this);
  listInUse = n;
  HoldListInfo(ts, n, false);
  int64_t v;
  ReadEntries(ts, heldListInfo.offset + 8 * j, &v, 8);
  return v;
}

void IntegerLists::SetListItem(ThreadStruct* ts, int64_t n, int64_t j, int64_t value) {
  StoreOperation op(this);
  listInUse = n;
  HoldListInfo(ts, n, false);
  WriteEntries(ts, heldListInfo.offset + 8 * j, &value, 8);
}

void IntegerLists::ShiftEntries(ThreadStruct* ts, const ListInfo& info, int64_t from, int64_t count,
                                int64_t delta) {
  if (count <= 0) return;
  MarkOpenForWriting(ts);
  listsBuffer->CopyData(ts, info.offset + 8 * from, info.offset + 8 * (from + delta), 8 * count);
}

void IntegerLists::GrowList(ThreadStruct* ts, int64_t n) {
  StoreOperation op(this);
  listInUse = n;
  HoldListInfo(ts, n, true);
  int64_t c = heldListInfo.max;
  int64_t oldOffset = heldListInfo.offset;
  int64_t newMax = 2 * c + 10;
  int64_t newOffset = poolPos;
  poolPos += newMax * 8;
  MarkOpenForWriting(ts);
  PagingCachingBuffer::Hold hold(listsBuffer);
  // New space past the end of lists.dat is zeros once the file grows over it; only space
  // inside the file (a lists.dat that runs on past the pool) is cleared here.
  int64_t newEnd = newOffset + newMax * 8;
  int64_t fileEnd = listsBuffer->GetFileSize();
  if (c > 0 && oldOffset >= 0 && newOffset == fileEnd) {
    // The usual case: the new space starts at the file's end. The entries are copied
    // there first, so the file grows by them as they arrive, and only the free space
    // after them is zeroed: zeroing the whole space would clear bytes that the copy
    // overwrites at once.
    listsBuffer->CopyData(ts, oldOffset, newOffset, c * 8);
    listsBuffer->ExtendFile(ts, newEnd);
  } else {
    if (newOffset >= fileEnd && newEnd > fileEnd) listsBuffer->ExtendFile(ts, newEnd);
    if (c > 0 && oldOffset >= 0) {
      listsBuffer->CopyData(ts, oldOffset, newOffset, c * 8);
      if (newOffset < fileEnd) listsBuffer->ZeroData(ts, newOffset + c * 8, (c + 10) * 8);
    } else if (newOffset < fileEnd) {
      listsBuffer->ZeroData(ts, newOffset, newMax * 8);
    }
  }
  HoldListInfo(ts, n, true);
  heldListInfo.offset = newOffset;
  heldListInfo.max = newMax;
}

bool IntegerLists::AddItemsToNewList(ThreadStruct* ts, int64_t n, const int64_t* values, int64_t count,
                                     bool ascending) {
  NewList list;
  if (!PlanNewList(n, values, count, &list, ascending)) return false;
  WriteNewLists(ts, n, &list, 1);
  return true;
}

bool IntegerLists::PlanNewList(int64_t n, const int64_t* values, int64_t count, NewList* list, bool ascending) const {
  // The list's first space, as GrowList gives an empty list.
  constexpr int64_t kFirstSpace = NewList::kFirstSpace;
  if (count <= 0 || readOnly || n < 0 || n >= numLists || (insertionBuffer != nullptr && !directMode) ||
      n == heldListInfoNum || n == heldLocalListInfoNum)
    return false;
  // The values decided one by one as PlaceAtEnd decides them, in memory: a blank working
  // record has no last value, so only repeats of the value before are passed over.
  int64_t* entries = list->entries;
  int64_t length = 0;
  int64_t lastAdded = -1;
  int64_t stamps = 0;
  // A value at most granularity + 1 past a range's end (or the end again) moves only the
  // end, as in PlaceRunAtEnd's scan.
  const bool scan = granularity >= 0 && granularity < kLargestListValue;
  for (int64_t k = 0; k < count; k++) {
    if (scan && length >= 2 && entries[length - 2] < 0 && length + 2 < kFirstSpace) {
      int64_t end = entries[length - 1];
      const uint64_t limit = static_cast<uint64_t>(granularity) + 1;
      const int64_t j = ascending ? TakeAscendingIntoRange(values, k, count, limit, end)
                                  : TakeIntoRange(values, k, count, limit, end);
      if (j > k) {
        stamps += j - k;
        entries[length - 1] = end;
        lastAdded = end;
        k = j;
        if (k == count) break;
      }
    }
    const int64_t v = values[k];
    if (v < 0 || v > kLargestListValue) return false;
    stamps++;
    if (k > 0 && v == lastAdded) continue;
    // Past 8 entries the list grows before the value is placed: the usual path does that.
    if (length + 2 >= kFirstSpace) return false;
    lastAdded = v;
    if (length == 0) {
      entries[0] = v;
      length = 1;
      continue;
    }
    const int64_t last = entries[length - 1];
    const int64_t previous = length >= 2 ? entries[length - 2] : 0;
    const bool lastEndsRange = length >= 2 && previous < 0;
    if (v == last || (lastEndsRange && v < last && v >= -previous)) continue;
    if (last < v && (granularity >= v || last >= v - granularity - 1)) {
      if (lastEndsRange) {
        entries[length - 1] = v;
      } else {
        entries[length - 1] = -last;
        entries[length] = v;
        length++;
      }
    } else if (last < v) {
      entries[length] = v;
      length++;
    } else {
      return false;  // inside the list
    }
  }
  list->length = length;
  list->lastAdded = lastAdded;
  list->stamps = stamps;
  return true;
}

void IntegerLists::WriteNewLists(ThreadStruct* ts, int64_t first, const NewList* lists, int64_t count) {
  if (count <= 0) return;
  constexpr int64_t kFirstSpace = NewList::kFirstSpace;
  StoreOperation op(this);
  listInUse = first + count - 1;
  modified = true;
  MarkOpenForWriting(ts);
  // Each list's space at the pool's end with its entries and the zeros after them, its
  // record and its working record: the bytes the usual path leaves, each file's in one
  // write.
  static_assert(sizeof(LocalListInfo) == kLocalRecordBytes, "working records are written as they are");
  auto writeChunk = [&](int64_t at, int64_t chunk, int64_t* entries, ListInfo* infos, LocalListInfo* locals) {
    const int64_t offset = poolPos;
    poolPos += chunk * kFirstSpace * 8;
    for (int64_t k = 0; k < chunk; k++) {
      const NewList& list = lists[at + k];
      std::copy(list.entries, list.entries + kFirstSpace, entries + k * kFirstSpace);
      new (infos + k) ListInfo();
      infos[k].length = list.length;
      infos[k].offset = offset + k * kFirstSpace * 8;
      infos[k].max = kFirstSpace;
      accessCounter += list.stamps;
      new (locals + k) LocalListInfo();
      locals[k].lastAccess = accessCounter - 1;
      locals[k].lastItemAdded = list.lastAdded ^ std::numeric_limits<int64_t>::max();
      locals[k].spare = lastItemGeneration;
    }
    listsBuffer->Write(ts, offset, entries, chunk * kFirstSpace * 8);
    headerBuffer->Write(ts, kHeaderBytes + (first + at) * kRecordBytes, infos, chunk * kRecordBytes);
    localListInfoBuffer->Write(ts, (first + at) * kLocalRecordBytes, locals, chunk * kLocalRecordBytes);
  };
  if (count == 1) {  // the common caller: no room for more on the stack
    int64_t entries[kFirstSpace];
    ListInfo info;
    LocalListInfo local;
    writeChunk(0, 1, entries, &info, &local);
    return;
  }
  // A chunk of lists at a time. The records are made as writeChunk fills them: the
  // arrays are bare space, since records made for a whole chunk were zeroed on every
  // call, however few lists it wrote (an index block writes a handful at a time).
  constexpr int64_t kChunk = 128;
  int64_t entries[kChunk * kFirstSpace];
  alignas(ListInfo) unsigned char infoSpace[kChunk * sizeof(ListInfo)];
  alignas(LocalListInfo) unsigned char localSpace[kChunk * sizeof(LocalListInfo)];
  ListInfo* const infos = reinterpret_cast<ListInfo*>(infoSpace);
  LocalListInfo* const locals = reinterpret_cast<LocalListInfo*>(localSpace);
  for (int64_t at = 0; at < count; at += kChunk) writeChunk(at, std::min(kChunk, count - at), entries, infos, locals);
}

void IntegerLists::CopyList(ThreadStruct* ts, int64_t n, IntegerLists* source, int64_t m) {
  StoreOperation op(this);
  StoreOperation sourceOp(source);
  // The copy's buffer is made by the first copy, before any record is held: most stores
  // never copy a list, and an update opens a store per index.
  if (copyBuffer == nullptr) {
    copyBuffer = static_cast<char*>(MM_ALLOCATE(ts, kCopyBufferBytes, "copying list"));
    copyBufferEntries = kCopyBufferBytes / 8;
  }
  listInUse = n;
  source->listInUse = m;
  const ListInfo* from = source->GetListInfoInBufferForReading(ts, m);
  int64_t capacity = from->max;
  int64_t length = from->length;
  int64_t sourceOffset = from->offset;
  HoldListInfo(ts, n, true);
  heldListInfo.max = capacity;
  heldListInfo.length = length;
  int64_t target = 0;
  if (capacity > 0) {
    target = poolPos;
    poolPos += capacity * 8;
  }
  heldListInfo.offset = target;
  for (int64_t done = 0; done < capacity;) {
    int64_t k = std::min(copyBufferEntries, capacity - done);
    if (sourceOffset >= 0)
      source->ReadEntries(ts, sourceOffset + 8 * done, copyBuffer, 8 * k);
    else
      memset(copyBuffer, 0, static_cast<size_t>(8 * k));
    WriteEntries(ts, target + 8 * done, copyBuffer, 8 * k);
    done += k;
  }
}

// ---------------------------------------------------------------------------------------
// Iteration and counting

int64_t IntegerLists::StartListIteration(ThreadStruct* ts, int64_t n, ListIterator* it) {
  StoreOperation op(this);
  listInUse = n;
  it->listNum = n;
  it->position = 0;
  it->inRange = false;
  it->cacheCount = 0;
  CheckListNumber(ts, n, "StartListIteration");
  if (n >= numLists) return kListIterationEnd;
  HoldListInfo(ts, n, false);
  if (heldListInfo.length == 0) return kListIterationEnd;
  StampList(ts, n);
  return GetNextListItem(ts, it);
}

int64_t IntegerLists::GetNextListItem(ThreadStruct* ts, ListIterator* it) {
  for (;;) {
    if (it->inRange) {
      if (it->nextValue <= it->rangeEnd) {
        int64_t v = it->nextValue;
        if (v == it->rangeEnd)
          it->inRange = false;
        else
          it->nextValue = v + 1;
        return v;
      }
      it->inRange = false;
    }
    int64_t p = it->position;
    if (p < it->cacheStart || p >= it->cacheStart + it->cacheCount) {
      if (it->listNum < 0 || it->listNum >= numLists) return kListIterationEnd;
      StoreOperation op(this);
      HoldListInfo(ts, it->listNum, false);
      if (p >= heldListInfo.length) return kListIterationEnd;
      int64_t k = std::min<int64_t>(static_cast<int64_t>(sizeof(it->cache) / 8), heldListInfo.length - p);
      ReadEntries(ts, heldListInfo.offset + 8 * p, it->cache, 8 * k);
      it->cacheStart = p;
      it->cacheCount = k;
    }
    int64_t e = it->cache[p - it->cacheStart];
    if (e >= 0) {
      it->position = p + 1;
      return e;
    }
    // A range: its end is the next entry.
    int64_t endAt = p + 1;
    int64_t end;
    if (endAt < it->cacheStart + it->cacheCount && e != std::numeric_limits<int64_t>::min()) {
      end = it->cache[endAt - it->cacheStart];
    } else {
      StoreOperation op(this);
      HoldListInfo(ts, it->listNum, false);
      if (endAt >= heldListInfo.length || e == std::numeric_limits<int64_t>::min())
        RAISE_STORE(ts, sstring("Internal: listnum=") + DecimalText(it->listNum) + " in IntegerLists " + directory +
                            " ends with " + DecimalText(e) + ", which is the start of a range");
      ReadEntries(ts, heldListInfo.offset + 8 * endAt, &end, 8);
    }
    it->nextValue = -e;
    it->rangeEnd = end;
    it->position = p + 2;
    it->inRange = true;
  }
}

void IntegerLists::IntegratePendingItems(ThreadStruct* ts, int64_t n) {
  StoreOperation op(this);
  listInUse = n;
  if (readOnly) return;
  IntegrateInsertions(ts);
  if (GetLocalListInfo(ts, n, false)->arrayCache != nullptr) {
    IntegrateCache(ts, n);
    IntegrateInsertions(ts);
  }
  listInUse = n;
}

int64_t IntegerLists::GetListItemCount(ThreadStruct* ts, int64_t n) {
  StoreOperation op(this);
  listInUse = n;
  CheckListNumber(ts, n, "GetListItemCount");
  IntegratePendingItems(ts, n);
  if (n >= numLists) return 0;
  HoldListInfo(ts, n, false);
  if (heldListInfo.length == 0) return 0;
  StampList(ts, n);
  // The values, counted as iteration would produce them (a range whose end lies below
  // its start yields nothing).
  HoldListInfo(ts, n, false);
  int64_t length = heldListInfo.length;
  int64_t offset = heldListInfo.offset;
  int64_t count = 0;
  int64_t block[512];
  int64_t pendingStart = -1;  // start of a range whose end is in the next block
  for (int64_t first = 0; first < length; first += 512) {
    int64_t k = std::min<int64_t>(512, length - first);
    ReadEntries(ts, offset + 8 * first, block, 8 * k);
    int64_t i = 0;
    if (pendingStart >= 0) {
      if (block[0] >= pendingStart) count += block[0] - pendingStart + 1;
      pendingStart = -1;
      i = 1;
    }
    for (; i < k; i++) {
      int64_t e = block[i];
      if (e >= 0) {
        count++;
        continue;
      }
      if (first + i + 1 >= length || e == std::numeric_limits<int64_t>::min())
        RAISE_STORE(ts, sstring("Internal: listnum=") + DecimalText(n) + " in IntegerLists " + directory +
                            " ends with " + DecimalText(e) + ", which is the start of a range");
      if (i + 1 < k) {
        if (block[i + 1] >= -e) count += block[i + 1] + e + 1;
        i++;
      } else {
        pendingStart = -e;
      }
    }
  }
  return count;
}

int64_t IntegerLists::GetListMaxItem(ThreadStruct* ts, int64_t n) {
  StoreOperation op(this);
  listInUse = n;
  HoldListInfo(ts, n, false);
  if (heldListInfo.length == 0) return 0;
  int64_t last;
  ReadEntries(ts, heldListInfo.offset + 8 * (heldListInfo.length - 1), &last, 8);
  if (last == std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::max();
  return last < 0 ? -last : last;
}

// ---------------------------------------------------------------------------------------
// Text form

namespace {

sstring CharacterText(char c) { return c == 0 ? sstring("") : sstring(c); }

}  // namespace

void IntegerLists::ParseListText(ThreadStruct* ts, int64_t n, const char* text, bool checkForm) {
  StoreOperation op(this);
  listInUse = n;
  const char* formatError = "Internal: invalid format for Itemnums in Meta ESQ string; ";
  // The whole text is read before the list changes: a bad text leaves the list as it was.
  const char* p = text;
  if (*p != '{') RAISE_STORE(ts, sstring(formatError) + "expected '{', found '" + CharacterText(*p) + "'");
  p++;
  std::vector<int64_t> entries;
  while (*p != '}') {
    const char* start = p;
    bool negative = *p == '-';
    if (negative) p++;
    uint64_t magnitude = 0;
    bool tooLarge = false;
    while (*p >= '0' && *p <= '9') {
      uint64_t digit = static_cast<uint64_t>(*p - '0');
      if (magnitude > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10) tooLarge = true;
      if (!tooLarge) magnitude = magnitude * 10 + digit;
      p++;
    }
    if (p == start) RAISE_STORE(ts, sstring(formatError) + "no further integers found, but no '}' found");
    if (tooLarge)
      RAISE_STORE(ts, sstring(formatError) + "the integer '" + sstring(start, p - start) + "' is out of range");
    entries.push_back(negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude));
    if (*p == ';') {
      p++;
    } else if (*p != '}') {
      RAISE_STORE(ts, sstring(formatError) + "expected ';' or '}' after integer; found '" + CharacterText(*p) + "'");
    }
  }
  if (checkForm) {
    // Ascending by absolute value, each range start followed by a larger end, no value
    // that iteration would mistake for its end.
    int64_t last = -1;
    for (size_t i = 0; i < entries.size(); i++) {
      int64_t e = entries[i];
      bool bad;
      if (e >= 0) {
        bad = e <= last || e > kLargestListValue;
        last = e;
      } else {
        bad = i + 1 >= entries.size() || -e <= last || entries[i + 1] <= -e || entries[i + 1] > kLargestListValue;
        if (!bad) last = entries[++i];
      }
      if (bad)
        RAISE_STORE(ts, sstring(formatError) + "the entry " + DecimalText(e) + " (number " + DecimalText(static_cast<int64_t>(i)) +
                            ") does not continue an ascending list");
    }
  }
  HoldListInfo(ts, n, true);
  // The text replaces the list: a bitmap or a last value added belongs to the old one.
  LocalListInfo* local = GetLocalListInfo(ts, n, true);
  if (local->arrayCache != nullptr) {
    MM_FREE(local->arrayCache);
    sumOfAllArrayCacheSizes -= ArrayCacheBytes(local->arrayCacheSize);
    local->arrayCache = nullptr;
    local->arrayCacheSize = 0;
    listsWithArrayCaches.erase(n);
  }
  local->lastItemAdded = std::numeric_limits<int64_t>::max();
  HoldListInfo(ts, n, true);
  heldListInfo.length = 0;
  for (int64_t e : entries) {
    HoldListInfo(ts, n, true);
    while (heldListInfo.length >= heldListInfo.max) GrowList(ts, n);
    WriteEntries(ts, heldListInfo.offset + 8 * heldListInfo.length, &e, 8);
    heldListInfo.length++;
  }
}

void IntegerLists::WriteListAsText(ThreadStruct* ts, int64_t n, std::ostream& out) {
  StoreOperation op(this);
  listInUse = n;
  CheckListNumber(ts, n, "WriteListAsText");
  IntegratePendingItems(ts, n);
  if (n >= numLists) return;
  HoldListInfo(ts, n, false);
  int64_t length = heldListInfo.length;
  int64_t offset = heldListInfo.offset;
  int64_t block[512];
  for (int64_t first = 0; first < length; first += 512) {
    int64_t k = std::min<int64_t>(512, length - first);
    ReadEntries(ts, offset + 8 * first, block, 8 * k);
    for (int64_t i = 0; i < k; i++) {
      if (first + i > 0) out << ';';
      out << block[i];
    }
  }
}

void IntegerLists::Dump(ThreadStruct* ts, std::ostream* out) {
  StoreOperation op(this);
  IntegrateInsertions(ts);
  if (out == nullptr) out = ts->GetDebugStream(0);
  if (out == nullptr) return;
  std::ostream& o = *out;
  o << "Dump of [" << static_cast<const void*>(this) << "] " << directory << "; numLists=" << numLists
    << ", poolSize=" << poolSize << ", poolPos=" << poolPos << "; granularity=" << granularity << "\n";
  if (numLists == 0) {
    o << "\n";
    return;
  }
  std::vector<int64_t> entries;
  for (int64_t n = 0; n < numLists; n++) {
    HoldListInfo(ts, n, false);
    ListInfo info = heldListInfo;
    o << "listnum=" << n << ", length=" << info.length << ", max=" << info.max << ", offset=" << info.offset << ": ";
    entries.assign(static_cast<size_t>(std::max<int64_t>(info.length, 0)), 0);
    if (info.length > 0) ReadEntries(ts, info.offset, entries.data(), 8 * info.length);
    for (size_t i = 0; i < entries.size(); i++) {
      int64_t e = entries[i];
      if (e >= 0) {
        o << e << " ";
      } else if (i + 1 < entries.size()) {
        o << -e << "-" << entries[i + 1] << " ";
        i++;
      } else {
        o << -e << "- ";
      }
    }
    o << " [";
    for (int64_t e : entries) o << e << " ";
    o << "]\n";
  }
}

// This source's own macros end here (a unity build compiles the next source after it).
#undef RAISE_STORE
