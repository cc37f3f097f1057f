#include "core/paging_caching_buffer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/memory_manager.h"
#include "core/sync_batch.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const int64_t kSmallPage = 65536;
const int64_t kLargePage = 1048576;

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Bytes that differ from page to page and from offset to offset.
std::string Pattern(int64_t n, int seed) {
  std::string s(static_cast<size_t>(n), 0);
  std::mt19937 random(seed);
  for (auto& c : s) c = static_cast<char>(random());
  return s;
}

std::string ReadBack(ThreadStruct* ts, PagingCachingBuffer& b, int64_t offset, int64_t n) {
  std::string s(static_cast<size_t>(n), 0);
  b.ReadWrite(ts, offset, s.data(), n, false);
  return s;
}

struct PagingBufferTest : ::testing::Test {
  TestContext c;
  ScratchDir dir;
  fs::path Path(const char* name) { return dir.path / name; }
};

}  // namespace

TEST_F(PagingBufferTest, NewFileIsCreatedWithOneEmptyResidentPage) {
  fs::path path = Path("sub/folder/new.dat");  // missing folders are created
  {
    PagingCachingBuffer b(c.ts, path.string().c_str(), false, true, false, 0);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(b.GetFileSize(), 0);
    ASSERT_EQ(b.GetNumPageRecords(), 1);
    EXPECT_EQ(b.PageRecord(0).startOffset, 0);
    EXPECT_EQ(b.PageRecord(0).endOffset, 0);
    EXPECT_TRUE(b.IsResident(0));
    EXPECT_FALSE(b.IsFileOpen());
    EXPECT_EQ(b.pageSize, kSmallPage);
  }
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(PagingBufferTest, ExactMultipleOfThePageSizeHasAnEmptyLastRecord) {
  fs::path path = Path("two-pages.dat");
  WriteFile(path, Pattern(2 * kSmallPage, 1));
  PagingCachingBuffer b(c.ts, path.string().c_str(), true, true, false, 0);
  ASSERT_EQ(b.GetNumPageRecords(), 3);
  EXPECT_EQ(b.PageRecord(2).startOffset, 2 * kSmallPage);
  EXPECT_EQ(b.PageRecord(2).endOffset, 2 * kSmallPage);
  EXPECT_EQ(ReadBack(c.ts, b, kSmallPage - 5, 10), Pattern(2 * kSmallPage, 1).substr(kSmallPage - 5, 10));
}

TEST_F(PagingBufferTest, WritePastTheEndLeavesAZeroGap) {
  fs::path path = Path("gap.dat");
  WriteFile(path, "0123456789");
  {
    PagingCachingBuffer b(c.ts, path.string().c_str(), false, true, false, 0);
    b.Write(c.ts, b.GetFileSize() + 100, "abcdefghij", 10);
    EXPECT_EQ(b.GetFileSize(), 120);
    EXPECT_EQ(ReadBack(c.ts, b, 10, 100), std::string(100, '\0'));
    // Far past the end, across many pages: the pages in between are zeros too.
    b.Write(c.ts, 50 * kSmallPage + 7, "Z", 1);
    EXPECT_EQ(b.GetFileSize(), 50 * kSmallPage + 8);
    EXPECT_LE(b.GetPagesInMemory(), 3);
    EXPECT_EQ(ReadBack(c.ts, b, 20 * kSmallPage - 3, 6), std::string(6, '\0'));
  }
  std::string content = ReadFileText(path);
  ASSERT_EQ(content.size(), static_cast<size_t>(50 * kSmallPage + 8));
  EXPECT_EQ(content.substr(0, 10), "0123456789");
  EXPECT_EQ(content.substr(10, 100), std::string(100, '\0'));
  EXPECT_EQ(content.substr(110, 10), "abcdefghij");
  EXPECT_EQ(content.find_first_not_of('\0', 120), static_cast<size_t>(50 * kSmallPage + 7));
}

// A small file is loaded whole at the opening, read-only or writable (an SQL statement
// or a report opens its tables and dictionaries writable without any lock): another
// process that changes it in place afterwards does not change what the opener reads.
// An owner that asks for its pages on first use (nobody else changes its file while it
// has it) loads one page when it first uses it, and reads what the file holds then.
TEST_F(PagingBufferTest, SmallFilesAreTakenWholeUnlessTheOwnerAsksForPagesOnFirstUse) {
  struct Case {
    const char* name;
    bool readOnly;
    bool loadOnFirstUse;
    int64_t residentAtOpening;
    bool seesTheLaterChange;
  };
  for (const Case& k : {Case{"reader.dat", true, false, 4, false}, Case{"opener.dat", false, false, 4, false},
                        Case{"owner.dat", false, true, 0, true}}) {
    SCOPED_TRACE(k.name);
    fs::path path = Path(k.name);
    const int64_t size = 3 * kSmallPage + 100;
    std::string before = Pattern(size, 11);
    WriteFile(path, before);
    PagingCachingBuffer b(c.ts, path.string().c_str(), k.readOnly, true, false, 0, k.loadOnFirstUse);
    EXPECT_EQ(b.GetPagesInMemory(), k.residentAtOpening);
    EXPECT_FALSE(b.IsFileOpen());
    std::string after = before;
    after.replace(2 * kSmallPage + 10, 4, "LATE");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::fstream behind(path, std::ios::binary | std::ios::in | std::ios::out);
      behind.seekp(2 * kSmallPage + 10);
      behind.write("LATE", 4);
      behind.close();
      _exit(behind ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadBack(c.ts, b, 2 * kSmallPage, 64),
              (k.seesTheLaterChange ? after : before).substr(2 * kSmallPage, 64));
    // Loading on first use read one page of the three and a bit.
    if (k.loadOnFirstUse) {
      EXPECT_EQ(b.GetPagesInMemory(), 1);
    }
  }
}

// A flush writes back the bytes written since the page was clean (from the first to the
// last of them, with the zeros of a growth), not the whole page: a table appended to
// rewrites its new rows only. Bytes of the page outside that range are left on disk as
// they are there (changed behind the buffer's back here, to see that they were not
// written), for a page loaded whole and for one of a file larger than the full load.
TEST_F(PagingBufferTest, FlushWritesOnlyTheChangedBytesOfAPage) {
  struct Case {
    const char* name;
    int64_t size;
  };
  for (const Case& k : {Case{"whole.dat", 200000}, Case{"paged.dat", 3 * kLargePage + 500}}) {
    SCOPED_TRACE(k.name);
    fs::path path = Path(k.name);
    std::string expected = Pattern(k.size, 3);
    WriteFile(path, expected);
    PagingCachingBuffer b(c.ts, path.string().c_str(), false, false, false, 0);
    const int64_t base = k.size > kLargePage ? kLargePage : 0;  // a page with room for the writes
    ASSERT_EQ(ReadBack(c.ts, b, base + 1000, 8), expected.substr(static_cast<size_t>(base + 1000), 8));
    b.Write(c.ts, base + 5000, "ABCDEFGH", 8);
    b.Write(c.ts, base + 1000, "abcdefgh", 8);
    // An append past the end, leaving a gap of zeros.
    b.Write(c.ts, k.size + 10, "tail", 4);
    expected.replace(static_cast<size_t>(base + 5000), 8, "ABCDEFGH");
    expected.replace(static_cast<size_t>(base + 1000), 8, "abcdefgh");
    expected += std::string(10, '\0') + "tail";
    {
      std::fstream behind(path, std::ios::binary | std::ios::in | std::ios::out);
      for (int64_t at : {base + 100, base + 4000, base + 900}) {
        behind.seekp(at);
        behind.write("!", 1);
        // Outside the range written since the load (bytes 1000 to 5008 of the page, and
        // the growth): kept; inside it: the buffer's bytes win.
        if (at != base + 4000) expected[static_cast<size_t>(at)] = '!';
      }
    }
    b.FlushOldestHalfPages(c.ts);
    std::string content = ReadFileText(path);
    ASSERT_EQ(content.size(), expected.size());
    auto differ = std::mismatch(content.begin(), content.end(), expected.begin());
    EXPECT_TRUE(differ.first == content.end()) << "the file differs at byte " << (differ.first - content.begin());
  }
}

// The kinds of buffer the whole-file tests run over: a file read at random, one read in
// order (large pages), and one held only in memory.
namespace {
struct BufferKind {
  const char* name;
  bool randomAccess;
  bool inMemory;
  int64_t pageSize;
};
const BufferKind kBufferKinds[] = {{"random.dat", true, false, kSmallPage},
                                   {"sequential.dat", false, false, kLargePage},
                                   {"memory.dat", true, true, kSmallPage}};
}  // namespace

// Appends in uneven pieces, some starting inside the content and some crossing a page
// end, with flushes in between (the partial last page then comes back from the file):
// the content, the last record and the file all end exactly where the last write ends,
// and nothing but the written bytes is there. For each kind of buffer.
TEST_F(PagingBufferTest, AppendsInPiecesKeepEveryByteAndTheRecords) {
  for (const BufferKind& k : kBufferKinds) {
    SCOPED_TRACE(k.name);
    fs::path path = Path(k.name);
    std::string head = "start of the file";
    if (!k.inMemory) WriteFile(path, head);
    std::string expected = k.inMemory ? std::string() : head;
    const std::string pattern = Pattern(3 * k.pageSize + 1000, 7);
    {
      PagingCachingBuffer b(c.ts, k.inMemory ? "IN-MEMORY" : path.string().c_str(), false, k.randomAccess,
                            k.inMemory, 0);
      int64_t step = 1;
      for (int piece = 0; static_cast<int64_t>(expected.size()) < 3 * k.pageSize; piece++) {
        // Every third piece rewrites the last few bytes before it extends.
        int64_t back = piece % 3 == 2 ? std::min<int64_t>(5, static_cast<int64_t>(expected.size())) : 0;
        int64_t offset = static_cast<int64_t>(expected.size()) - back;
        std::string bytes = pattern.substr(static_cast<size_t>(offset % 1000), static_cast<size_t>(step + back));
        b.Write(c.ts, offset, bytes.data(), static_cast<int64_t>(bytes.size()));
        expected.replace(static_cast<size_t>(offset), std::string::npos, bytes);
        ASSERT_EQ(b.GetFileSize(), static_cast<int64_t>(expected.size()));
        const PageInfo& last = b.PageRecord(b.GetNumPageRecords() - 1);
        ASSERT_EQ(last.endOffset, b.GetFileSize());
        ASSERT_EQ(last.startOffset, (b.GetFileSize() / b.pageSize) * b.pageSize);
        if (piece % 50 == 49) b.FlushOldestHalfPages(c.ts);
        step = step * 3 % 8191 + 1;
      }
      // One write up to a page end, then one over more than a page, also from a page end.
      for (int64_t length : {4 * k.pageSize - static_cast<int64_t>(expected.size()), k.pageSize + 3}) {
        int64_t offset = static_cast<int64_t>(expected.size());
        std::string bytes = Pattern(length, static_cast<int>(length));
        b.Write(c.ts, offset, bytes.data(), length);
        expected += bytes;
        EXPECT_EQ(b.GetFileSize(), static_cast<int64_t>(expected.size()));
        ASSERT_EQ(b.GetNumPageRecords(), b.GetFileSize() / k.pageSize + 1);
        EXPECT_EQ(b.PageRecord(b.GetNumPageRecords() - 1).endOffset, b.GetFileSize());
      }
      EXPECT_EQ(b.pageSize, k.pageSize);
      EXPECT_EQ(ReadBack(c.ts, b, 0, static_cast<int64_t>(expected.size())), expected);
    }
    if (!k.inMemory) {
      EXPECT_EQ(ReadFileText(path), expected);
    }
  }
}

// Growth with zeros in uneven steps, most inside the last page, some to a page end or
// across pages, between writes and flushes: the content reads back and reaches the file
// with the zeros, and the last record ends where the content ends. For each kind of
// buffer.
TEST_F(PagingBufferTest, GrowingWithZerosKeepsEveryByteAndTheRecords) {
  for (const BufferKind& k : kBufferKinds) {
    SCOPED_TRACE(k.name);
    fs::path path = Path(k.name);
    std::string expected = k.inMemory ? std::string() : Pattern(k.pageSize + 300, 11);
    if (!k.inMemory) WriteFile(path, expected);
    {
      PagingCachingBuffer b(c.ts, k.inMemory ? "IN-MEMORY" : path.string().c_str(), false, k.randomAccess,
                            k.inMemory, 0);
      int64_t step = 1;
      for (int piece = 0; static_cast<int64_t>(expected.size()) < 3 * k.pageSize; piece++) {
        const int64_t size = static_cast<int64_t>(expected.size());
        // Now and then up to the page's end exactly, or a page and a bit further.
        int64_t grow = piece % 17 == 16 ? k.pageSize - size % k.pageSize : piece % 29 == 28 ? k.pageSize + 7 : step;
        b.ExtendFile(c.ts, size + grow);
        expected += std::string(static_cast<size_t>(grow), '\0');
        ASSERT_EQ(b.GetFileSize(), static_cast<int64_t>(expected.size()));
        const PageInfo& last = b.PageRecord(b.GetNumPageRecords() - 1);
        ASSERT_EQ(last.endOffset, b.GetFileSize());
        ASSERT_EQ(b.GetNumPageRecords(), b.GetFileSize() / k.pageSize + 1);
        if (piece % 3 == 0) {
          // A few bytes over the end of the zeros, and on past them.
          const std::string bytes = Pattern(9, piece);
          const int64_t at = std::max<int64_t>(0, static_cast<int64_t>(expected.size()) - 4);
          b.Write(c.ts, at, bytes.data(), 9);
          expected.replace(static_cast<size_t>(at), std::string::npos, bytes);
        }
        if (piece % 40 == 39) b.FlushOldestHalfPages(c.ts);
        step = step * 5 % 4093 + 1;
      }
      // Growth alone, inside a clean last page, still reaches the file.
      b.WriteModifiedPages(c.ts);
      ASSERT_LT(b.GetFileSize() % k.pageSize + 5, k.pageSize);
      b.ExtendFile(c.ts, b.GetFileSize() + 5);
      expected += std::string(5, '\0');
      EXPECT_EQ(ReadBack(c.ts, b, 0, static_cast<int64_t>(expected.size())), expected);
    }
    if (!k.inMemory) {
      EXPECT_EQ(ReadFileText(path), expected);
    }
  }
}

// Sequential mode keeps the page before the one it loads; more than ten resident pages
// are all flushed (and written back) first.
TEST_F(PagingBufferTest, SequentialEvictionKeepsThePreviousPage) {
  fs::path path = Path("seq.dat");
  std::string original = Pattern(12 * kLargePage, 2);
  WriteFile(path, original);
  PagingCachingBuffer b(c.ts, path.string().c_str(), false, false, false, 0);
  ASSERT_EQ(b.pageSize, kLargePage);
  // Make pages 2, 3 and 4 resident without eviction, then load page 5 the normal way.
  b.optimizeForRandomAccess = true;
  for (int64_t n : {2, 3, 4}) b.GetPageInfo(c.ts, n, true);
  b.optimizeForRandomAccess = false;
  b.GetPageInfo(c.ts, 5, true);
  EXPECT_FALSE(b.IsResident(2));
  EXPECT_FALSE(b.IsResident(3));
  EXPECT_TRUE(b.IsResident(4));
  EXPECT_TRUE(b.IsResident(5));

  b.optimizeForRandomAccess = true;
  for (int64_t n = 0; n <= 10; n++) {
    b.GetPageInfo(c.ts, n, true);
    b.Write(c.ts, n * kLargePage, "M", 1);  // each resident page is modified
  }
  EXPECT_EQ(b.GetPagesInMemory(), 11);
  b.optimizeForRandomAccess = false;
  b.GetPageInfo(c.ts, 11, true);
  EXPECT_EQ(b.GetPagesInMemory(), 1);
  EXPECT_TRUE(b.IsResident(11));
  std::string content = ReadFileText(path);
  for (int64_t n = 0; n <= 10; n++) EXPECT_EQ(content[n * kLargePage], 'M') << "page " << n;
  EXPECT_EQ(content.substr(1, kLargePage - 1), original.substr(1, kLargePage - 1));
}

// A page that holds less than a full page gets a block for what it holds, which grows
// as every kind of growth reaches into it (a write past the end, a growth with zeros, a
// reader finding the file grown); a page past the first that starts empty takes the
// full size. A small block is never handed on to a full page when sequential eviction
// drops it. The content reads back whole after each step (the checked build catches a
// byte put past a block).
TEST_F(PagingBufferTest, APageHoldingLessGetsABlockForWhatItHolds) {
  auto blockOf = [](const PagingCachingBuffer& b, int64_t n) {
    const PageInfo& pi = b.PageRecord(n);
    EXPECT_GE(pi.capacity, pi.endOffset - pi.startOffset) << "page " << n;
    return pi.capacity;
  };
  fs::path path = Path("small.dat");
  std::string expected = Pattern(100, 3);
  WriteFile(path, expected);
  {
    PagingCachingBuffer b(c.ts, path.string().c_str(), false, false, false, 0);
    ASSERT_EQ(b.pageSize, kLargePage);
    ASSERT_TRUE(b.IsResident(0));
    EXPECT_EQ(blockOf(b, 0), 4096);
    const std::string piece = Pattern(5000, 4);
    b.Write(c.ts, b.GetFileSize(), piece.data(), 5000);  // written past the end
    expected += piece;
    EXPECT_EQ(blockOf(b, 0), 16384);
    b.ExtendFile(c.ts, 300000);  // grown with zeros inside the page
    expected.resize(300000, '\0');
    EXPECT_EQ(blockOf(b, 0), 524288);
    b.ExtendFile(c.ts, kLargePage + 10);  // across the page's end
    expected.resize(static_cast<size_t>(kLargePage + 10), '\0');
    EXPECT_EQ(blockOf(b, 0), kLargePage);
    const std::string tail = Pattern(kLargePage, 5);
    b.Write(c.ts, b.GetFileSize(), tail.data(), kLargePage);  // page 2 starts empty
    expected += tail;
    EXPECT_EQ(blockOf(b, 2), kLargePage);
    EXPECT_EQ(ReadBack(c.ts, b, 0, static_cast<int64_t>(expected.size())), expected);
  }
  EXPECT_EQ(ReadFileText(path), expected);
  {
    // Loaded on first use: the last page holds 10 bytes and gets the least block. Going
    // back to page 0 drops it without handing it on, and page 0 comes back whole.
    PagingCachingBuffer b(c.ts, path.string().c_str(), false, false, false, 0, true);
    EXPECT_EQ(ReadBack(c.ts, b, 2 * kLargePage, 10), expected.substr(2 * kLargePage, 10));
    EXPECT_EQ(blockOf(b, 2), 4096);
    EXPECT_EQ(ReadBack(c.ts, b, 0, kLargePage), expected.substr(0, kLargePage));
    EXPECT_FALSE(b.IsResident(2));
    EXPECT_EQ(blockOf(b, 0), kLargePage);
  }
  {
    // A reader whose small last page is resident finds the file grown by another writer.
    PagingCachingBuffer reader(c.ts, path.string().c_str(), true, true, false, 0, true);
    EXPECT_EQ(ReadBack(c.ts, reader, 2 * kLargePage, 10), expected.substr(2 * kLargePage, 10));
    const int64_t page = 2 * kLargePage / kSmallPage;
    EXPECT_EQ(blockOf(reader, page), 4096);
    const std::string more = Pattern(20000, 6);
    {
      std::ofstream out(path, std::ios::binary | std::ios::app);
      out.write(more.data(), static_cast<std::streamsize>(more.size()));
    }
    expected += more;
    EXPECT_EQ(ReadBack(c.ts, reader, 2 * kLargePage, 20010), expected.substr(2 * kLargePage));
    EXPECT_EQ(blockOf(reader, page), 32768);
  }
}

// One write over many pages in sequential mode: loading each page evicts the pages
// before the previous one, so each must be marked modified as soon as it is written.
TEST_F(PagingBufferTest, MultiPageSequentialWriteLosesNothing) {
  fs::path path = Path("multi.dat");
  WriteFile(path, std::string(6 * kLargePage, 'x'));
  std::string data = Pattern(4 * kLargePage + 12345, 3);
  {
    PagingCachingBuffer b(c.ts, path.string().c_str(), false, false, false, 0);
    b.Write(c.ts, kLargePage / 2, data.data(), static_cast<int64_t>(data.size()));
    EXPECT_LE(b.GetPagesInMemory(), 2);
    EXPECT_EQ(ReadBack(c.ts, b, kLargePage / 2, data.size()), data);
    // Past the end in one write, too.
    b.Write(c.ts, 5 * kLargePage, data.data(), static_cast<int64_t>(data.size()));
  }
  std::string content = ReadFileText(path);
  EXPECT_EQ(content.substr(kLargePage / 2, data.size()), data);
  EXPECT_EQ(content.substr(5 * kLargePage), data);
  EXPECT_EQ(content.substr(0, kLargePage / 2), std::string(kLargePage / 2, 'x'));
}

// Overlapping moves inside the buffer, larger than the copy buffer, in both directions;
// the first, a few bytes, leaves the thread a small copy buffer that the larger ones
// then grow.
TEST_F(PagingBufferTest, OverlappingCopyMovesLikeMemmove) {
  fs::path path = Path("copy.dat");
  const int64_t size = 3 * kLargePage + 777;
  std::string original = Pattern(size, 4);
  WriteFile(path, original);
  struct Case {
    int64_t source, destination, length;
  } cases[] = {
      {3, 1, 20},                     // a few bytes, destination below, overlapping
      {0, 100, size - 100},           // destination above, overlapping
      {5000, 17, size - 5000},        // destination below, overlapping
      {10, kLargePage + 3, 2 * kLargePage},  // overlapping by far more than one chunk
      {size - 50, size + 10, 50},     // beyond the end: grows the content
  };
  for (const Case& k : cases) {
    WriteFile(path, original);
    std::string expected = original;
    if (k.destination + k.length > static_cast<int64_t>(expected.size()))
      expected.resize(k.destination + k.length, '\0');
    memmove(expected.data() + k.destination, expected.data() + k.source, k.length);
    {
      PagingCachingBuffer b(c.ts, path.string().c_str(), false, true, false, 0);
      b.CopyData(c.ts, k.source, k.destination, k.length);
      EXPECT_EQ(ReadBack(c.ts, b, 0, b.GetFileSize()), expected) << k.source << "->" << k.destination;
    }
    EXPECT_EQ(ReadFileText(path), expected) << k.source << "->" << k.destination;
  }
}

TEST_F(PagingBufferTest, ZeroDataAndReadOnlyRefusal) {
  fs::path path = Path("zero.dat");
  WriteFile(path, std::string(3 * kSmallPage, 'y'));
  {
    PagingCachingBuffer b(c.ts, path.string().c_str(), false, true, false, 0);
    b.ZeroData(c.ts, 10, 2 * kSmallPage);
    b.ZeroData(c.ts, 3 * kSmallPage - 1, 2);  // the last byte and one past the end
  }
  std::string content = ReadFileText(path);
  ASSERT_EQ(content.size(), static_cast<size_t>(3 * kSmallPage + 1));
  EXPECT_EQ(content.substr(0, 10), std::string(10, 'y'));
  EXPECT_EQ(content.substr(10, 2 * kSmallPage), std::string(2 * kSmallPage, '\0'));
  EXPECT_EQ(content[2 * kSmallPage + 10], 'y');
  EXPECT_EQ(content.substr(3 * kSmallPage - 1), std::string(2, '\0'));

  PagingCachingBuffer readOnly(c.ts, path.string().c_str(), true, true, false, 0);
  EXPECT_THROW(readOnly.Write(c.ts, 0, "x", 1), sstring);
  EXPECT_THROW(readOnly.ZeroData(c.ts, 0, 1), sstring);
  EXPECT_THROW(readOnly.CopyData(c.ts, 0, 5, 1), sstring);
  EXPECT_EQ(ReadBack(c.ts, readOnly, 0, 1), "y");
}

// Memory pressure flushes pages of every registered buffer, but never the only copy of
// an in-memory buffer's content, and every modified byte of a file-backed buffer
// reaches the file.
TEST_F(PagingBufferTest, MemoryPressureAcrossTwoBuffersKeepsEveryModifiedByte) {
  MemoryManager& mm = MemoryManager::Instance();
  fs::path path = Path("pressure.dat");
  const int64_t fileBytes = 12 * kLargePage;
  const int64_t memoryBytes = 2 * kLargePage;
  std::string fileData = Pattern(fileBytes, 5);
  std::string memoryData = Pattern(memoryBytes, 6);
  int64_t savedBudget = mm.GetMaximumMemoryUsage();
  {
    PagingCachingBuffer inMemory(c.ts, "IN-MEMORY", false, true, true, 0);
    PagingCachingBuffer onDisk(c.ts, path.string().c_str(), false, true, false, 0);
    inMemory.Write(c.ts, 0, memoryData.data(), memoryBytes);
    int64_t inMemoryPages = inMemory.GetPagesInMemory();
    // Room for the in-memory content and a few pages more.
    mm.SetMaximumMemoryUsageBytes(mm.GetCurrentMemoryUsage() + 4 * kLargePage);
    for (int64_t off = 0; off < fileBytes; off += 4096)
      onDisk.Write(c.ts, off, fileData.data() + off, 4096);
    EXPECT_LT(onDisk.GetPagesInMemory() * kSmallPage, 6 * kLargePage);  // pages were flushed
    EXPECT_EQ(inMemory.GetPagesInMemory(), inMemoryPages);              // none of these
    // The memory manager's flush of everything leaves in-memory content alone.
    inMemory.FlushOldestHalfPages(c.ts);
    inMemory.FlushPagesUsedBefore(c.ts, mm.pageUseClock.load() + 1);
    EXPECT_EQ(inMemory.GetPagesInMemory(), inMemoryPages);
    EXPECT_EQ(ReadBack(c.ts, inMemory, 0, memoryBytes), memoryData);
    EXPECT_EQ(ReadBack(c.ts, onDisk, 0, fileBytes), fileData);
    mm.SetMaximumMemoryUsageBytes(savedBudget);
  }
  EXPECT_EQ(ReadFileText(path), fileData);
}

// A work file is made only when a page first has to leave memory: until then growth
// and reads of what was never written cost no file, and afterwards the bytes written
// before and after come back, zeros everywhere else (also past the file's end on disk).
TEST_F(PagingBufferTest, AWorkFileIsMadeOnlyWhenAPageFirstLeavesMemory) {
  MemoryManager& mm = MemoryManager::Instance();
  fs::path path = Path("work.dat");
  std::string expected(static_cast<size_t>(40 * kSmallPage), 0);
  auto put = [&](PagingCachingBuffer& b, int64_t offset, const std::string& bytes) {
    b.Write(c.ts, offset, bytes.data(), static_cast<int64_t>(bytes.size()));
    expected.replace(static_cast<size_t>(offset), bytes.size(), bytes);
  };
  {
    PagingCachingBuffer b(c.ts, path.string().c_str(), false, true, false, 0, true, true);
    EXPECT_FALSE(fs::exists(path));
    b.ExtendFile(c.ts, 40 * kSmallPage);  // far past the pages it makes in memory
    put(b, 10, Pattern(100, 1));
    put(b, 17 * kSmallPage - 50, Pattern(100, 2));  // across a page boundary
    EXPECT_EQ(ReadBack(c.ts, b, 0, 40 * kSmallPage), expected);
    EXPECT_FALSE(fs::exists(path));

    b.FlushPagesUsedBefore(c.ts, mm.pageUseClock.load() + 1);
    EXPECT_EQ(b.GetPagesInMemory(), 0);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_LT(static_cast<int64_t>(fs::file_size(path)), 40 * kSmallPage);
    put(b, 30 * kSmallPage, Pattern(64, 3));
    EXPECT_EQ(ReadBack(c.ts, b, 0, 40 * kSmallPage), expected);

    // Made, the file grows with the content again.
    b.ExtendFile(c.ts, 60 * kSmallPage);
    expected.resize(static_cast<size_t>(60 * kSmallPage), 0);
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), 60 * kSmallPage);
    b.FlushPagesUsedBefore(c.ts, mm.pageUseClock.load() + 1);
    EXPECT_EQ(ReadBack(c.ts, b, 0, 60 * kSmallPage), expected);
  }
  // Left modified at the end, its pages reach the file as any buffer's do.
  EXPECT_EQ(ReadFileText(path), expected);
  fs::remove(path);

  // A buffer that nothing pushes out never makes its file.
  {
    PagingCachingBuffer b(c.ts, path.string().c_str(), false, true, false, 0, true, true);
    b.ExtendFile(c.ts, 5 * kSmallPage);
    std::string zeros(static_cast<size_t>(5 * kSmallPage), 0);
    EXPECT_EQ(ReadBack(c.ts, b, 0, 5 * kSmallPage), zeros);
    for (PageInfo& page : b.pages) page.modified = false;  // its owner deletes it unwritten
  }
  EXPECT_FALSE(fs::exists(path));
}

// An in-memory buffer and a work file not made yet hold bytes only in their resident
// pages: growing them zeroes nothing, and a page is zeroed when it is first used.
TEST_F(PagingBufferTest, GrowthWithNothingOutsideTheBufferZeroesOnlyThePagesUsed) {
  MemoryManager& mm = MemoryManager::Instance();
  for (bool inMemory : {true, false}) {
    SCOPED_TRACE(inMemory ? "in memory" : "work file");
    fs::path path = Path("grown-work.dat");
    PagingCachingBuffer b(c.ts, inMemory ? "IN-MEMORY" : path.string().c_str(), false, true, inMemory, 0, !inMemory,
                          !inMemory);
    EXPECT_EQ(b.GetPagesInMemory(), 0);
    std::string expected;
    // Inside the first page, to a page and a half, and ten pages on: all only recorded.
    for (int64_t size : {int64_t{100}, kSmallPage + kSmallPage / 2, 12 * kSmallPage - 7}) {
      b.ExtendFile(c.ts, size);
      expected.resize(static_cast<size_t>(size), 0);
      ASSERT_EQ(b.GetFileSize(), size);
      ASSERT_EQ(b.GetNumPageRecords(), size / kSmallPage + 1);
      EXPECT_EQ(b.PageRecord(b.GetNumPageRecords() - 1).endOffset, size);
      EXPECT_EQ(b.GetPagesInMemory(), 0);
    }
    // A read takes the pages it covers, as zeros.
    EXPECT_EQ(ReadBack(c.ts, b, 7 * kSmallPage + 5, 10), std::string(10, '\0'));
    EXPECT_EQ(b.GetPagesInMemory(), 1);
    // Writes across a page boundary and into the last page; a growth inside a resident
    // last page zeroes its new bytes there.
    const std::string across = Pattern(300, 4);
    b.Write(c.ts, 3 * kSmallPage - 100, across.data(), 300);
    expected.replace(static_cast<size_t>(3 * kSmallPage - 100), 300, across);
    const std::string tail = Pattern(7, 5);
    b.Write(c.ts, 12 * kSmallPage - 14, tail.data(), 7);
    expected.replace(static_cast<size_t>(12 * kSmallPage - 14), 7, tail);
    b.ExtendFile(c.ts, 12 * kSmallPage + 50);
    expected.resize(static_cast<size_t>(12 * kSmallPage + 50), 0);
    EXPECT_EQ(ReadBack(c.ts, b, 0, b.GetFileSize()), expected);
    if (!inMemory) {
      // Pushed out, the pages reach the file; then a growth takes the file's way.
      EXPECT_FALSE(fs::exists(path));
      b.FlushPagesUsedBefore(c.ts, mm.pageUseClock.load() + 1);
      ASSERT_TRUE(fs::exists(path));
      b.ExtendFile(c.ts, 20 * kSmallPage);
      expected.resize(static_cast<size_t>(20 * kSmallPage), 0);
      EXPECT_EQ(ReadBack(c.ts, b, 0, b.GetFileSize()), expected);
      for (PageInfo& page : b.pages) page.modified = false;
    }
  }
}

// A clean-up on another thread passes over a buffer whose owner is inside it.
TEST_F(PagingBufferTest, CleanupSkipsABusyBuffer) {
  MemoryManager& mm = MemoryManager::Instance();
  fs::path path = Path("busy.dat");
  PagingCachingBuffer b(c.ts, path.string().c_str(), false, true, false, 0);
  std::string data = Pattern(8 * kSmallPage, 7);
  b.Write(c.ts, 0, data.data(), static_cast<int64_t>(data.size()));
  int64_t resident = b.GetPagesInMemory();
  int64_t savedBudget = mm.GetMaximumMemoryUsage();
  b.memoryCleanupLock.Lock();  // the owner is busy
  std::thread other([&]() {
    TestContext own;
    mm.SetMaximumMemoryUsageBytes(0);
    try {
      mm.CleanUpMemory(own.ts, 1, "test", __FILE__, __LINE__);
    } catch (const sstring&) {
      // nothing could be freed: expected
    }
    mm.SetMaximumMemoryUsageBytes(savedBudget);
  });
  other.join();
  EXPECT_EQ(b.GetPagesInMemory(), resident);
  b.memoryCleanupLock.Unlock();
  // Not busy any more: the flush of everything drops the pages and writes them.
  mm.SetMaximumMemoryUsageBytes(0);
  try {
    mm.CleanUpMemory(c.ts, 1, "test", __FILE__, __LINE__);
  } catch (const sstring&) {
  }
  mm.SetMaximumMemoryUsageBytes(savedBudget);
  EXPECT_EQ(b.GetPagesInMemory(), 0);
  EXPECT_EQ(ReadFileText(path), data);
  EXPECT_EQ(ReadBack(c.ts, b, 0, static_cast<int64_t>(data.size())), data);
}

// A reader of a file that another process is still writing waits for it to grow and is
// served from the grown file, also from the page it already holds.
TEST_F(PagingBufferTest, ReadWaitsForGrowthAndRefreshesTheLastPage) {
  fs::path path = Path("growing.dat");
  std::string first = Pattern(1000, 8), second = Pattern(200000, 9);
  WriteFile(path, first);
  PagingCachingBuffer b(c.ts, path.string().c_str(), true, true, false, 0);
  EXPECT_TRUE(b.IsResident(0));  // small files load whole
  std::thread writer([&]() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(second.data(), static_cast<std::streamsize>(second.size()));
  });
  std::string got = ReadBack(c.ts, b, 900, 100 + 150000);
  writer.join();
  EXPECT_EQ(got, (first + second).substr(900, 100 + 150000));
  // The reader may have seen the file part way through the append (the size grows page
  // by page while the writer's one call runs): reading to the end waits for the rest.
  EXPECT_GE(b.GetFileSize(), 151000);
  EXPECT_EQ(ReadBack(c.ts, b, 0, 201000), first + second);
  EXPECT_EQ(b.GetFileSize(), 201000);

  // A file that does not grow: the wait ends with the error.
  b.growthWaitLimitMilliseconds = 20;
  try {
    ReadBack(c.ts, b, 200990, 20);
    FAIL() << "no error";
  } catch (const sstring& error) {
    EXPECT_NE(std::string(error.text).find("Attempt to read beyond end of "), std::string::npos)
        << error.text;
    EXPECT_NE(std::string(error.text).find("attempted to read from 200990 to 201010"),
              std::string::npos)
        << error.text;
  }
}

TEST_F(PagingBufferTest, SolePageOfAFixedSizeInMemoryBuffer) {
  UnexpandedErrorMessages counted;
  MemoryManager& mm = MemoryManager::Instance();
  void* block = nullptr;
  int64_t before = mm.GetCurrentMemoryUsage();
  {
    PagingCachingBuffer b(c.ts, "IN-MEMORY", false, true, true, 100000);
    EXPECT_EQ(b.pageSize, 100000);
    EXPECT_EQ(b.pageSizeBits, 17);
    b.Write(c.ts, 0, "hello", 5);
    b.Write(c.ts, 99990, "0123456789", 10);  // up to the last byte of the page
    EXPECT_THROW(b.Write(c.ts, 99999, "xy", 2), sstring);  // past the page
    block = b.GetPointerToSolePage(c.ts, true);
    EXPECT_EQ(b.GetPagesInMemory(), 0);
  }
  // The caller owns the block; it stays counted until freed.
  EXPECT_EQ(memcmp(block, "hello", 5), 0);
  EXPECT_EQ(memcmp(static_cast<char*>(block) + 99990, "0123456789", 10), 0);
  EXPECT_GE(mm.GetCurrentMemoryUsage(), before + 100000);
  MM_FREE(block);
  EXPECT_EQ(mm.GetCurrentMemoryUsage(), before);

  PagingCachingBuffer onDisk(c.ts, Path("x").string().c_str(), false, true, false, 0);
  EXPECT_THROW(onDisk.GetPointerToSolePage(c.ts, false), sstring);
}

TEST_F(PagingBufferTest, InMemoryBufferOverAnExistingFileIsAnInternalError) {
  UnexpandedErrorMessages counted;
  fs::path path = Path("exists.dat");
  WriteFile(path, "content");
  int64_t before = MemoryManager::Instance().GetCurrentMemoryUsage();
  try {
    PagingCachingBuffer b(c.ts, path.string().c_str(), false, true, true, 0);
    FAIL() << "no error";
  } catch (const sstring& error) {
    EXPECT_NE(std::string(error.text).find("EnsureFileOpen() called, but onlyInMemory=1"),
              std::string::npos)
        << error.text;
  }
  EXPECT_EQ(MemoryManager::Instance().GetCurrentMemoryUsage(), before);  // nothing leaked
}

// The memory manager may close a buffer's file when descriptors run out; the buffer
// opens it again when it next needs it.
TEST_F(PagingBufferTest, ClosedCachedFileIsReopened) {
  fs::path path = Path("reopen.dat");
  std::string data = Pattern(40 * kSmallPage, 10);
  WriteFile(path, data);
  PagingCachingBuffer b(c.ts, path.string().c_str(), false, true, false, 0);
  EXPECT_EQ(ReadBack(c.ts, b, 0, 10), data.substr(0, 10));
  EXPECT_TRUE(b.IsFileOpen());
  EXPECT_TRUE(MemoryManager::Instance().CloseOneCachedFile(c.ts));
  EXPECT_FALSE(b.IsFileOpen());
  EXPECT_EQ(ReadBack(c.ts, b, 30 * kSmallPage, 10), data.substr(30 * kSmallPage, 10));
  b.FlushOldestHalfPages(c.ts);
  EXPECT_EQ(b.GetPagesInMemory(), 0);
  EXPECT_FALSE(b.IsFileOpen());
  // A file (and folder) gone while closed is made again when the buffer next needs it.
  fs::path gone = Path("gone/again.dat");
  fs::create_directories(gone.parent_path());
  WriteFile(gone, data);
  PagingCachingBuffer g(c.ts, gone.string().c_str(), false, true, false, 0);
  fs::remove_all(gone.parent_path());
  g.Write(c.ts, 5, "xyz", 3);
  EXPECT_TRUE(g.IsFileOpen());
  g.FlushOldestHalfPages(c.ts);
  EXPECT_EQ(ReadFileText(gone), std::string(5, '\0') + "xyz");
}

// Out of descriptors, the buffer has the memory manager close a cached file and opens its
// own again; a file that turns out to be missing then is made, as it is when descriptors
// are plenty, instead of the open giving up on the missing file.
TEST_F(PagingBufferTest, AMissingFileIsMadeWhenDescriptorsRanOutFirst) {
  fs::path heldPath = Path("held.dat");
  WriteFile(heldPath, Pattern(40 * kSmallPage, 3));
  PagingCachingBuffer held(c.ts, heldPath.string().c_str(), false, true, false, 0);
  // Closed once and opened again, and an error raised, first: the undefined-behaviour
  // checker may need a descriptor to check a kind of call it has not seen yet.
  ReadBack(c.ts, held, 0, 10);
  EXPECT_TRUE(MemoryManager::Instance().CloseOneCachedFile(c.ts));
  ReadBack(c.ts, held, 30 * kSmallPage, 10);
  ASSERT_TRUE(held.IsFileOpen());
  EXPECT_EQ(RaisedText(c.ts, [&] { RAISE_MESSAGE(c.ts, "Internal: a first error"); }), "Internal: a first error");
  fs::path gone = Path("gone.dat");
  WriteFile(gone, "abc");
  PagingCachingBuffer g(c.ts, gone.string().c_str(), false, true, false, 0);
  fs::remove(gone);
  ASSERT_FALSE(g.IsFileOpen());

  // Every descriptor under a lowered limit in use, the held file's among them.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  struct rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filling;
  for (int fd; (fd = dup(0)) >= 0;) filling.push_back(fd);
  const int dupError = errno;
  std::string raised = RaisedText(c.ts, [&] {
    g.Write(c.ts, 2, "xyz", 3);
    g.FlushOldestHalfPages(c.ts);
  }, "");
  for (int fd : filling) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(dupError, EMFILE);
  EXPECT_EQ(raised, "");
  EXPECT_EQ(ReadFileText(gone), std::string(2, '\0') + "xyz");
}

// The page size may be configured, within a sane range; the whole-file load limit comes
// from the current profile.
TEST_F(PagingBufferTest, ConfiguredPageSizeAndFullLoadLimit) {
  ConfigNode* root = new_ConfigNode_named(c.ts, nullptr, "root");
  c.gs->root = root;
  fs::path path = Path("configured.dat");
  WriteFile(path, std::string(5 * 16384 + 3, 'c'));
  struct Case {
    const char* bits;
    int64_t pageSize;
  } cases[] = {{"14", 16384}, {"64", kSmallPage}, {"3", kSmallPage}, {"-1", kSmallPage},
               {"20", kLargePage}, {"31", kSmallPage}, {"x", kSmallPage}};
  for (const Case& k : cases) {
    config_set_string(c.ts, root, "volatile.paging_caching_buffer_page_size_bits", k.bits);
    PagingCachingBuffer b(c.ts, path.string().c_str(), true, true, false, 0);
    EXPECT_EQ(b.pageSize, k.pageSize) << k.bits;
    EXPECT_EQ(ReadBack(c.ts, b, 5 * 16384, 3), "ccc") << k.bits;
  }
  config_set_string(c.ts, root, "volatile.paging_caching_buffer_page_size_bits", "14");
  ConfigNode* profile = new_ConfigNode_named(c.ts, nullptr, "profile");
  c.gs->currentProfile = profile;
  // 5 pages after the shift: loaded whole with a limit of 5 pages, not with 4.
  config_set_string(c.ts, profile, "database.tuning.maximum_paging_caching_buffer_full_load", "80k");
  {
    PagingCachingBuffer b(c.ts, path.string().c_str(), true, true, false, 0);
    EXPECT_EQ(b.GetPagesInMemory(), 6);
  }
  config_set_string(c.ts, profile, "database.tuning.maximum_paging_caching_buffer_full_load", "64k");
  {
    PagingCachingBuffer b(c.ts, path.string().c_str(), true, true, false, 0);
    EXPECT_EQ(b.GetPagesInMemory(), 0);
  }
  c.gs->currentProfile = nullptr;
  c.gs->root = nullptr;
}

// The two settings are kept between openings, and every opening still takes them as they
// stand: set, removed, read under another profile or another root, with the profile's
// base for byte sizes changed. What a buffer takes is what a first look-up gives.
TEST_F(PagingBufferTest, EveryOpeningTakesTheSettingsAsTheyStandNow) {
  fs::path path = Path("settings.dat");  // in memory: never made
  auto opened = [&] {
    PagingCachingBuffer b(c.ts, path.string().c_str(), false, true, true, 0);
    return std::make_pair(b.pageSizeBits, b.fullLoadPages);
  };
  using Taken = std::pair<int64_t, int64_t>;
  // What an opening takes on a thread that has kept nothing.
  auto fresh = [&] {
    Taken taken;
    std::thread([&] { taken = opened(); }).join();
    return taken;
  };
  EXPECT_EQ(opened(), Taken(16, 16));  // no root: the defaults
  ConfigNode* root = new_ConfigNode_named(c.ts, nullptr, "root");
  c.gs->root = root;
  EXPECT_EQ(opened(), Taken(16, 16));
  config_set_string(c.ts, root, "volatile.paging_caching_buffer_page_size_bits", "14");
  EXPECT_EQ(opened(), Taken(14, 64));
  ConfigNode* first = new_ConfigNode_named(c.ts, nullptr, "first");
  ConfigNode* second = new_ConfigNode_named(c.ts, nullptr, "second");
  config_set_string(c.ts, first, "database.tuning.maximum_paging_caching_buffer_full_load", "80k");
  config_set_string(c.ts, second, "database.tuning.maximum_paging_caching_buffer_full_load", "2M");
  c.gs->currentProfile = first;
  EXPECT_EQ(opened(), Taken(14, 5));
  EXPECT_EQ(opened(), Taken(14, 5));
  config_set_string(c.ts, first, "database.tuning.maximum_paging_caching_buffer_full_load", "64k");
  EXPECT_EQ(opened(), Taken(14, 4));
  c.gs->currentProfile = second;
  EXPECT_EQ(opened(), Taken(14, 128));
  config_set_bool(c.ts, second, "output.use_base_ten_for_byte_display", true);
  EXPECT_EQ(opened(), Taken(14, 2000000 >> 14));
  c.gs->currentProfile = first;
  EXPECT_EQ(opened(), Taken(14, 4));
  config_set_string(c.ts, root, "volatile.paging_caching_buffer_page_size_bits", "15");
  EXPECT_EQ(opened(), Taken(15, 2));
  // A setting that refers to another node reads as that node's name, which a renaming
  // outside the root may change: it is read again, and gives what a first look-up gives.
  ConfigNode* named = new_ConfigNode_named(c.ts, nullptr, "13");
  root->GetSubnode(c.ts, "volatile.paging_caching_buffer_page_size_bits")->SetNodeValue(c.ts, named);
  EXPECT_EQ(opened(), Taken(13, 8));
  named->SetName(c.ts, "12");
  EXPECT_EQ(opened(), fresh());
  config_set_string(c.ts, root, "volatile.paging_caching_buffer_page_size_bits", "15");
  EXPECT_EQ(opened(), Taken(15, 2));
  // A change elsewhere below the root, then the value removed.
  config_set_string(c.ts, root, "volatile.other", "x");
  EXPECT_EQ(opened(), Taken(15, 2));
  ConfigNode* group = root->GetSubnode(c.ts, "volatile");
  group->DeleteNode(c.ts, group->GetSubnode(c.ts, "paging_caching_buffer_page_size_bits"));
  EXPECT_EQ(opened(), Taken(16, 1));
  // The profile's group removed: the default limit.
  first->DeleteNode(c.ts, first->GetSubnode(c.ts, "database"));
  EXPECT_EQ(opened(), Taken(16, 16));
  // Another root in its place.
  ConfigNode* other = new_ConfigNode_named(c.ts, nullptr, "root");
  config_set_string(c.ts, other, "volatile.paging_caching_buffer_page_size_bits", "12");
  c.gs->root = other;
  EXPECT_EQ(opened(), Taken(12, 256));
  EXPECT_EQ(opened(), fresh());
  // A size out of range raises at every opening: nothing is kept from a failed one.
  config_set_string(c.ts, second, "database.tuning.maximum_paging_caching_buffer_full_load", "9999999999T");
  c.gs->currentProfile = second;
  for (int i = 0; i < 2; i++) EXPECT_NE(RaisedText(c.ts, [&] { opened(); }, ""), "") << i;
  c.gs->currentProfile = nullptr;
  EXPECT_EQ(opened(), Taken(12, 256));
  c.gs->root = nullptr;
  EXPECT_EQ(opened(), Taken(16, 16));
}

// A hold keeps the clean-up out across several accesses; the accesses inside it leave
// the hold as they found it, also when one of them fails.
TEST_F(PagingBufferTest, HoldSpansSeveralAccessesAndKeepsTheCleanupOut) {
  fs::path path = Path("hold.dat");
  PagingCachingBuffer b(c.ts, path.string().c_str(), false, true, false, 0);
  std::string data = Pattern(4 * kSmallPage, 11);
  b.Write(c.ts, 0, data.data(), static_cast<int64_t>(data.size()));
  auto cleanupGetsIn = [&b] {
    bool flushed = false;
    std::thread other([&] {
      TestContext own;
      if (b.TryLockForMemoryCleanup()) {
        b.FlushOldestHalfPages(own.ts);
        flushed = true;
        b.UnlockAfterMemoryCleanup();
      }
    });
    other.join();
    return flushed;
  };
  EXPECT_FALSE(b.HeldByCurrentThread());
  {
    PagingCachingBuffer::Hold hold(b);
    EXPECT_TRUE(b.HeldByCurrentThread());
    char bytes[16];
    for (int64_t off = 0; off < 4 * kSmallPage; off += kSmallPage / 2) {
      b.ReadWrite(c.ts, off, bytes, 16, false);
      EXPECT_EQ(std::string(bytes, 16), data.substr(static_cast<size_t>(off), 16));
      b.Write(c.ts, off, "held", 4);
      data.replace(static_cast<size_t>(off), 4, "held");
    }
    b.growthWaitLimitMilliseconds = 0;
    EXPECT_THROW(b.ReadWrite(c.ts, 4 * kSmallPage - 2, bytes, 4, false), sstring);
    c.ts->ClearError();
    EXPECT_EQ(b.memoryCleanupLock.DepthOfCurrentThread(), 1);
    EXPECT_FALSE(cleanupGetsIn());
    EXPECT_GT(b.GetPagesInMemory(), 0);
  }
  EXPECT_FALSE(b.HeldByCurrentThread());
  EXPECT_TRUE(cleanupGetsIn());
  EXPECT_EQ(b.GetPagesInMemory(), 0);
  EXPECT_EQ(ReadFileText(path), data);
}

// The owner reads and writes (alone and under holds) while a second thread keeps
// flushing the buffer, closing its file and reading its statistics, as the memory
// manager's clean-up does from whichever thread runs out of budget. Every byte read
// must be the last byte written, and every byte must reach the file.
TEST_F(PagingBufferTest, ConcurrentCleanupLosesNothing) {
  MemoryManager& mm = MemoryManager::Instance();
  fs::path path = Path("concurrent.dat");
  const int64_t fileBytes = 16 * kSmallPage;
  std::string shadow = Pattern(fileBytes, 12);
  WriteFile(path, shadow);
  std::atomic<bool> ownerDone{false};
  std::atomic<int64_t> flushes{0};
  {
    PagingCachingBuffer b(c.ts, path.string().c_str(), false, true, false, 0);
    std::thread cleaner([&] {
      TestContext own;
      std::ostringstream statistics;
      for (int64_t round = 0; !ownerDone.load(); round++) {
        if (b.TryLockForMemoryCleanup()) {
          if (round % 3 == 0)
            b.FlushOldestHalfPages(own.ts);
          else
            b.FlushPagesUsedBefore(own.ts, mm.pageUseClock.load() - 20);
          b.UnlockAfterMemoryCleanup();
          flushes++;
        }
        if (round % 7 == 0) mm.CloseOneCachedFile(own.ts);
        if (round % 50 == 0) mm.PrintMemoryUsageStatistics(statistics);
        std::this_thread::yield();
      }
    });
    std::mt19937_64 random(13);
    char bytes[300];
    auto oneAccess = [&] {
      int64_t length = 1 + static_cast<int64_t>(random() % 200);
      int64_t offset = static_cast<int64_t>(random() % static_cast<uint64_t>(fileBytes - length));
      if (random() % 2 == 0) {
        for (int64_t i = 0; i < length; i++) bytes[i] = static_cast<char>(random());
        b.Write(c.ts, offset, bytes, length);
        shadow.replace(static_cast<size_t>(offset), static_cast<size_t>(length), bytes,
                       static_cast<size_t>(length));
      } else {
        b.ReadWrite(c.ts, offset, bytes, length, false);
        ASSERT_EQ(std::string(bytes, static_cast<size_t>(length)),
                  shadow.substr(static_cast<size_t>(offset), static_cast<size_t>(length)))
            << "at " << offset;
      }
    };
    auto started = std::chrono::steady_clock::now();
    for (int64_t done = 0; done < 20000 || (flushes.load() < 100 && std::chrono::steady_clock::now() -
                                                started < std::chrono::seconds(20));
         done++) {
      if (done % 10 == 0) {
        PagingCachingBuffer::Hold hold(b);
        for (int k = 0; k < 5; k++) oneAccess();
      } else {
        oneAccess();
      }
      if (HasFailure()) break;
    }
    ownerDone = true;
    cleaner.join();
    EXPECT_GT(flushes.load(), 0);
    EXPECT_EQ(ReadBack(c.ts, b, 0, fileBytes), shadow);
  }
  EXPECT_EQ(ReadFileText(path), shadow);
}

// A buffer linked to another writes the other's modified pages to their file before any
// of its own, whichever flush writes them: a chain of three, flushed each way.
TEST_F(PagingBufferTest, LinkedBufferIsWrittenAfterTheOneItNames) {
  MemoryManager& mm = MemoryManager::Instance();
  struct Way {
    const char* name;
    std::function<void(ThreadStruct*, PagingCachingBuffer&)> flush;
    bool keepsPages;
  };
  const std::vector<Way> ways = {
      {"page", [](ThreadStruct* ts, PagingCachingBuffer& b) { b.FlushPage(ts, 1); }, false},
      {"old pages", [&](ThreadStruct* ts, PagingCachingBuffer& b) { b.FlushPagesUsedBefore(ts, mm.pageUseClock.load() + 1); },
       false},
      {"all pages", [](ThreadStruct* ts, PagingCachingBuffer& b) { b.FlushOldestHalfPages(ts); }, false},
      {"write back", [](ThreadStruct* ts, PagingCachingBuffer& b) { EXPECT_TRUE(b.WriteModifiedPages(ts)); }, true},
  };
  int seed = 20;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    fs::path first = Path((std::string(way.name) + ".first").c_str());
    fs::path second = Path((std::string(way.name) + ".second").c_str());
    fs::path third = Path((std::string(way.name) + ".third").c_str());
    PagingCachingBuffer a(c.ts, first.string().c_str(), false, true, false, 0);
    PagingCachingBuffer b(c.ts, second.string().c_str(), false, true, false, 0);
    PagingCachingBuffer t(c.ts, third.string().c_str(), false, true, false, 0);
    b.SetWriteFirst(c.ts, &a);
    t.SetWriteFirst(c.ts, &b);
    EXPECT_EQ(t.GetWriteFirst(), &b);
    std::string aData = Pattern(3 * kSmallPage, seed++), bData = Pattern(2 * kSmallPage, seed++),
                tData = Pattern(2 * kSmallPage, seed++);
    a.Write(c.ts, 0, aData.data(), static_cast<int64_t>(aData.size()));
    b.Write(c.ts, 0, bData.data(), static_cast<int64_t>(bData.size()));
    t.Write(c.ts, 0, tData.data(), static_cast<int64_t>(tData.size()));
    int64_t aResident = a.GetPagesInMemory(), bResident = b.GetPagesInMemory();
    way.flush(c.ts, t);
    // The third's pages went to its file (all of its changes together), so the two
    // before it are there whole.
    EXPECT_EQ(ReadFileText(first), aData);
    EXPECT_EQ(ReadFileText(second), bData);
    EXPECT_EQ(ReadFileText(third), tData);
    // Written, not dropped: the buffers named first keep their pages.
    EXPECT_EQ(a.GetPagesInMemory(), aResident);
    EXPECT_EQ(b.GetPagesInMemory(), bResident);
    if (way.keepsPages) {
      EXPECT_GT(t.GetPagesInMemory(), 0);
    }
    EXPECT_EQ(ReadBack(c.ts, a, 0, static_cast<int64_t>(aData.size())), aData);
    EXPECT_EQ(ReadBack(c.ts, t, 0, static_cast<int64_t>(tData.size())), tData);
    t.SetWriteFirst(c.ts, nullptr);
    b.SetWriteFirst(c.ts, nullptr);
  }
  EXPECT_THROW(
      {
        PagingCachingBuffer self(c.ts, Path("self").string().c_str(), false, true, false, 0);
        self.SetWriteFirst(c.ts, &self);
      },
      sstring);
  c.ts->ClearError();
}

// A flush of a linked buffer's page writes, in order, the own pages changed before the
// page's latest change (and those changed before theirs), and keeps the pages changed
// only after it in memory, modified: the file never gets a later change without an
// earlier one.
TEST_F(PagingBufferTest, LinkedFlushWritesTheChangesBeforeThePageAndKeepsTheLaterOnes) {
  struct Case {
    const char* name;
    std::vector<int> writes;  // pages in the order they are changed
    int flushed;
    std::vector<int> written;  // pages the file then holds changed
  } cases[] = {
      {"later pages stay", {1, 0, 3, 2}, 0, {0, 1}},
      {"the latest change of an earlier page pulls it in", {0, 2, 1, 0}, 2, {0, 1, 2}},
      {"an earlier page goes out with it", {2, 0, 1}, 0, {0, 2}},
      {"the last change takes all", {0, 1, 2, 3}, 3, {0, 1, 2, 3}},
  };
  int seed = 40;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::path first = Path((std::string(k.name) + ".first").c_str()), second = Path((std::string(k.name) + ".second").c_str());
    std::string old = Pattern(4 * kSmallPage, seed++);
    WriteFile(second, old);
    PagingCachingBuffer a(c.ts, first.string().c_str(), false, true, false, 0);
    PagingCachingBuffer b(c.ts, second.string().c_str(), false, true, false, 0);
    b.SetWriteFirst(c.ts, &a);
    a.Write(c.ts, 0, "named", 5);
    std::string now = old;
    for (int page : k.writes) {
      std::string mark = "change " + std::to_string(page) + " " + std::to_string(seed++);
      b.Write(c.ts, page * kSmallPage + 100, mark.data(), static_cast<int64_t>(mark.size()));
      now.replace(static_cast<size_t>(page * kSmallPage + 100), mark.size(), mark);
    }
    b.FlushPage(c.ts, k.flushed);
    EXPECT_EQ(ReadFileText(first), "named");  // the named buffer first
    std::string file = ReadFileText(second);
    for (int page = 0; page < 4; page++) {
      bool written = std::find(k.written.begin(), k.written.end(), page) != k.written.end();
      size_t at = static_cast<size_t>(page * kSmallPage);
      EXPECT_EQ(file.substr(at, kSmallPage), (written ? now : old).substr(at, kSmallPage)) << "page " << page;
      bool changed = std::find(k.writes.begin(), k.writes.end(), page) != k.writes.end();
      if (page != k.flushed) {
        EXPECT_EQ(b.PageRecord(page).modified, changed && !written) << "page " << page;
      }
    }
    EXPECT_FALSE(b.IsResident(k.flushed));
    // Nothing is lost: the pages kept write out with the next flush.
    EXPECT_EQ(ReadBack(c.ts, b, 0, 4 * kSmallPage), now);
    EXPECT_TRUE(b.WriteModifiedPages(c.ts));
    EXPECT_EQ(ReadFileText(second), now);
    b.SetWriteFirst(c.ts, nullptr);
  }
}

// A clean-up on another thread that finds the named buffer busy writes none of the
// linked buffer's modified pages (it still drops clean ones); once the owner lets go, the
// same clean-up writes both, in order.
TEST_F(PagingBufferTest, CleanupKeepsLinkedPagesWhileTheNamedBufferIsBusy) {
  fs::path first = Path("first.dat"), second = Path("second.dat");
  std::string aData = Pattern(2 * kSmallPage, 30), bData = Pattern(3 * kSmallPage, 31);
  WriteFile(second, bData);
  PagingCachingBuffer a(c.ts, first.string().c_str(), false, true, false, 0);
  PagingCachingBuffer b(c.ts, second.string().c_str(), false, true, false, 0);
  b.SetWriteFirst(c.ts, &a);
  a.Write(c.ts, 0, aData.data(), static_cast<int64_t>(aData.size()));
  b.Write(c.ts, 10, "changed", 7);  // page 0 modified, pages 1 and 2 clean
  bData.replace(10, 7, "changed");
  auto cleanup = [&b] {
    std::thread other([&] {
      TestContext own;
      if (b.TryLockForMemoryCleanup()) {
        b.FlushOldestHalfPages(own.ts);
        b.UnlockAfterMemoryCleanup();
      }
    });
    other.join();
  };
  a.memoryCleanupLock.Lock();  // the owner is inside the named buffer
  cleanup();
  EXPECT_EQ(b.GetPagesInMemory(), 1);
  EXPECT_TRUE(b.IsResident(0));
  EXPECT_EQ(ReadFileText(first), "");
  EXPECT_NE(ReadFileText(second), bData);
  a.memoryCleanupLock.Unlock();
  cleanup();
  EXPECT_EQ(b.GetPagesInMemory(), 0);
  EXPECT_EQ(ReadFileText(first), aData);
  EXPECT_EQ(ReadFileText(second), bData);
  b.SetWriteFirst(c.ts, nullptr);
}

// An opener that made the file's folder itself just now says the file is missing: the
// buffer makes it without a look first. A file found there after all (another process
// made it meanwhile) is taken as it is, and a folder that went away meanwhile is made
// again, as without the word.
TEST_F(PagingBufferTest, AFileSaidMissingIsMadeAndOneFoundThereAfterAllIsTakenAsItIs) {
  fs::create_directories(Path("t"));
  const std::string bytes = Pattern(3000, 7);
  WriteFile(Path("t/there.dat"), bytes);
  struct Case {
    const char* name;
    int64_t size;
  };
  for (const Case& k : {Case{"t/new.dat", 0}, Case{"t/there.dat", 3000}, Case{"gone/new.dat", 0}}) {
    SCOPED_TRACE(k.name);
    const fs::path path = Path(k.name);
    {
      PagingCachingBuffer b(c.ts, path.string().c_str(), false, true, false, 0, false, false,
                            PagingCachingBuffer::kFileKnownMissing);
      EXPECT_TRUE(fs::exists(path));
      EXPECT_EQ(b.GetFileSize(), k.size);
      if (k.size > 0) {
        EXPECT_EQ(ReadBack(c.ts, b, 0, k.size), bytes);
      }
      const char more[] = "more";
      b.Write(c.ts, k.size, more, 4);
    }
    EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(k.size + 4));
  }
}

namespace {

int OpenDescriptorCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) n++;
  return n;
}

}  // namespace

// A stream its owner opened on the file it has just made is the buffer's own from then
// on: the writes go through it, with no opening of their own, and it is closed with the
// buffer. A read-only buffer keeps no file open: it closes the stream at once. The
// stream is no longer one of the thread's named open files (its name would outlive it).
TEST_F(PagingBufferTest, AnAdoptedStreamIsTheBuffersOwnFile) {
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "writable");
    const fs::path path = Path(readOnly ? "ro.dat" : "rw.dat");
    const int before = OpenDescriptorCount();
    FILE* made = CreateZeroFilledFileKeptOpen(c.ts, path.string().c_str(), 1000);
    EXPECT_EQ(c.ts->OpenFileNames.count(made), 0u);
    {
      PagingCachingBuffer b(c.ts, path.string().c_str(), readOnly, true, false, 0, false, false, 1000, true);
      b.AdoptOpenFile(c.ts, made);
      EXPECT_EQ(b.IsFileOpen(), !readOnly);
      EXPECT_EQ(OpenDescriptorCount(), before + (readOnly ? 0 : 1));
      if (!readOnly) {
        b.Write(c.ts, 10, "abc", 3);
        EXPECT_TRUE(b.WriteModifiedPages(c.ts));
        EXPECT_EQ(OpenDescriptorCount(), before + 1);
      }
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
    std::string expected(1000, '\0');
    if (!readOnly) expected.replace(10, 3, "abc");
    EXPECT_EQ(ReadFileText(path.string()), expected);
  }
}

// An opener that has just written the file as zeros (a new dictionary's files) has its
// whole load take them as zeros, unread; pages that load later, on first use, are read
// from the file. The file is marked behind the buffer's back before the opening (which
// such an opener's contract rules out) only to see which bytes were read. What the
// buffer writes reaches the file over the zeros.
TEST_F(PagingBufferTest, AFileJustWrittenAsZerosIsTakenUnreadByItsWholeLoad) {
  struct Case {
    const char* name;
    bool zeroFilled;
    bool loadOnFirstUse;
    int64_t residentAtOpening;
    bool seesTheMark;
  };
  for (const Case& k : {Case{"read.dat", false, false, 3, true}, Case{"zeros.dat", true, false, 3, false},
                        Case{"later.dat", true, true, 0, true}}) {
    SCOPED_TRACE(k.name);
    fs::path path = Path(k.name);
    const int64_t size = 2 * kSmallPage + 100;
    std::string content(static_cast<size_t>(size), '\0');
    std::string marked = content;
    marked.replace(kSmallPage + 10, 4, "MARK");
    WriteFile(path, marked);
    {
      PagingCachingBuffer b(c.ts, path.string().c_str(), false, true, false, 0, k.loadOnFirstUse, false, size,
                            k.zeroFilled);
      EXPECT_EQ(b.GetPagesInMemory(), k.residentAtOpening);
      EXPECT_EQ(b.GetFileSize(), size);
      EXPECT_EQ(ReadBack(c.ts, b, kSmallPage, 64), (k.seesTheMark ? marked : content).substr(kSmallPage, 64));
      b.ReadWrite(c.ts, 2 * kSmallPage + 20, const_cast<char*>("DATA"), 4, true);
    }
    std::string expected = marked;
    expected.replace(2 * kSmallPage + 20, 4, "DATA");
    EXPECT_EQ(ReadFileText(path.string()), expected);
  }
}

namespace {

// The pages of a file the system holds changed and not yet being written (Linux 6.5 and
// later tell, through cachestat); -1 where it does not tell.
int64_t DirtyPagesOf(const fs::path& path) {
  struct {
    uint64_t offset, length;
  } range{0, 0};
  struct {
    uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
  } stat{};
  const int fd = open(path.string().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const long told = syscall(451 /* cachestat */, fd, &range, &stat, 0);
  close(fd);
  return told == 0 ? static_cast<int64_t>(stat.dirty) : -1;
}

}  // namespace

// A large file written under a sync batch has its write-back started as it grows, so
// that the batch's commit finds little of it still to write rather than all of it.
TEST_F(PagingBufferTest, AFileWrittenUnderASyncBatchIsWrittenBackAsItGrows) {
  struct statfs where;
  ASSERT_EQ(statfs(dir.str().c_str(), &where), 0);
  if (where.f_type == 0x01021994 /* tmpfs: nothing to write back */) {
    GTEST_SKIP() << "scratch on tmpfs";
  }
  const fs::path path = Path("large");
  const int64_t written = int64_t{32} << 20;
  SyncBatchScope batch(SyncBatchKind::kAllOrNothing);
  // The batch's first deferred write notes the scratch filesystem.
  WriteWholeFile(c.ts, sstring("noted\n"), sstring(Path("first").string().c_str()));
  {
    PagingCachingBuffer b(c.ts, path.string().c_str(), false, false, false, 0);
    const std::string piece = Pattern(kLargePage, 11);
    for (int64_t at = 0; at < written; at += kLargePage) b.Write(c.ts, at, piece.data(), kLargePage);
    ASSERT_TRUE(b.WriteModifiedPages(c.ts));
    const int64_t dirty = DirtyPagesOf(path);
    if (dirty < 0) {
      GTEST_SKIP() << "the system does not count dirty pages";
    }
    // Everything but the last stride (8 MB) at most is on its way to the disk.
    EXPECT_LT(dirty * sysconf(_SC_PAGESIZE), written / 3) << dirty << " pages still wait";
  }
  EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(written));
  CommitSyncBatch(c.ts, dir.str().c_str());
}
