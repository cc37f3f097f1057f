/*
 * Turns the contents of a gzip, bzip2 or zip file into one stream of plain bytes. Open resets what
 * an earlier file left behind and sets the handles of one library; Read picks its decoder by which
 * handle is set, and with none set it returns 0. Damaged data goes through Failed, which records
 * tag and reason, closes the reader and returns -1, while a zip member that cannot be opened
 * raises an error instead. The decoders add to one shared count of consumed bytes, which the
 * caller drains between reads.
 */
#include "log/compressed_file_reader.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ostream>

#include "core/errors.h"
#include "core/file_io.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"

namespace {

// The gzip reader's input buffer.
constexpr unsigned kGzipBufferSize = 128 * 1024;

int DebugU() {
  static const int category = DebugCategoryOfLetter('U');
  return category;
}

// The archive opened through minizip's standard file functions, but close-on-exec.
voidpf ZCALLBACK OpenZipFileCloseOnExec(voidpf, const void* filename, int mode) {
  // The mask leaves just the read and write bits, so minizip's "read an existing file" (1 | 4 = 5)
  // gives 1 and passes. A mode that writes gets null, which minizip takes as a failed open.
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ || filename == nullptr) return nullptr;
  return fopen64(static_cast<const char*>(filename), "rbe");
}

const char* ZipErrorText(int code) {
  switch (code) {
    case UNZ_ERRNO:
      return "the archive could not be read";
    case UNZ_BADZIPFILE:
      return "the archive is damaged";
    case UNZ_CRCERROR:
      return "a member's data does not match its checksum";
    case Z_DATA_ERROR:
      return "a member's compressed data is damaged";
    default:
      return "the archive's data could not be read";
  }
}

[[noreturn]] void RaiseWithPath(ThreadStruct* ts, const char* key, const sstring& path) {
  SetErrorParameter(ts, 1, path);
  RAISE_MESSAGE(ts, key);
}

}  // namespace

// The length test keeps the start of the comparison inside the text: "access.GZ" has 9 characters,
// so ".gz" is compared from offset 6. A text equal to the ending matches too.
bool EndsWithIgnoringCase(const sstring& text, const char* ending) {
  size_t n = strlen(ending);
  if (static_cast<size_t>(text.length) < n) return false;
  return strcasecmp(text.text + text.length - n, ending) == 0;
}

unzFile OpenZipArchive(const sstring& path) {
  zlib_filefunc64_def functions;
  fill_fopen64_filefunc(&functions);
  // Must follow the fill, which sets every function pointer. Only opening is replaced; the
  // standard read, seek and close functions work on the FILE* it returns.
  functions.zopen64_file = OpenZipFileCloseOnExec;
  return unzOpen2_64(path.text, &functions);
}

CompressionKind CompressionKindOfName(const sstring& name) {
  if (EndsWithIgnoringCase(name, ".gz")) return CompressionKind::kGzip;
  if (EndsWithIgnoringCase(name, ".bz") || EndsWithIgnoringCase(name, ".bz2")) return CompressionKind::kBzip2;
  if (EndsWithIgnoringCase(name, ".zip")) return CompressionKind::kZip;
  return CompressionKind::kNone;
}

bool CompressedFileReader::Open(const sstring& localPath, CompressionKind kind, const sstring& shownName) {
  Close(true);
  shownName_ = shownName;
  consumed_ = 0;
  errorTag = "";
  errorReason = sstring();
  bzipAtEnd_ = false;
  bzipLaterStream_ = false;
  zipEntryPending_ = false;
  zipFinished_ = false;
  switch (kind) {
    case CompressionKind::kGzip: {
      int fd = open(localPath.text, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      gzipFile_ = gzdopen(fd, "rb");
      if (gzipFile_ == nullptr) {
        // gzdopen takes over the descriptor only when it succeeds; after that gzclose_r closes it.
        close(fd);
        return false;
      }
      // zlib accepts a buffer size only before the first read, when it allocates its buffers.
      gzbuffer(gzipFile_, kGzipBufferSize);
      return true;
    }
    case CompressionKind::kBzip2: {
      bzipUnderlying_ = OpenFileOptional(ts_, localPath.text, "rb", false);
      if (bzipUnderlying_ == nullptr) return false;
      int error = BZ_OK;
      bzipFile_ = BZ2_bzReadOpen(&error, bzipUnderlying_, 0, 0, nullptr, 0);
      if (error != BZ_OK || bzipFile_ == nullptr) {
        if (bzipFile_ != nullptr) BZ2_bzReadClose(&error, bzipFile_);
        bzipFile_ = nullptr;
        CloseFile(ts_, bzipUnderlying_);
        return false;
      }
      return true;
    }
    case CompressionKind::kZip: {
      zipFile_ = OpenZipArchive(localPath);
      // The first member is opened by the first Read, so an archive that opens here can still
      // raise there.
      zipEntryPending_ = zipFile_ != nullptr;
      return zipFile_ != nullptr;
    }
    case CompressionKind::kNone:
      break;
  }
  return false;
}

void CompressedFileReader::Close(bool quiet) {
  if (gzipFile_ != nullptr) {
    gzclose_r(gzipFile_);
    gzipFile_ = nullptr;
  }
  // The bzip2 reader goes before the file under it, which BZ2_bzReadClose leaves open.
  if (bzipFile_ != nullptr) {
    int error;
    BZ2_bzReadClose(&error, bzipFile_);
    bzipFile_ = nullptr;
  }
  if (bzipUnderlying_ != nullptr) {
    if (quiet) {
      // This path bypasses CloseFile, so it removes the thread's record of the file itself, before
      // fclose lets the pointer be reused.
      ts_->OpenFileNames.erase(bzipUnderlying_);
      fclose(bzipUnderlying_);
      bzipUnderlying_ = nullptr;
    } else {
      CloseFile(ts_, bzipUnderlying_);
    }
  }
  if (zipFile_ != nullptr) {
    unzCloseCurrentFile(zipFile_);
    unzClose(zipFile_);
    zipFile_ = nullptr;
  }
}

int64_t CompressedFileReader::Read(char* buffer, int64_t length) {
  if (length <= 0) return 0;
  if (gzipFile_ != nullptr) return ReadGzip(buffer, length);
  // Tests the file, not the bzip2 reader: after the last stream the reader is null while the file
  // is still open.
  if (bzipUnderlying_ != nullptr) return ReadBzip(buffer, length);
  if (zipFile_ != nullptr) return ReadZip(buffer, length);
  return 0;
}

// Closing clears the handles, so -1 is returned once and a further Read gives 0. The caller has to
// act on the first -1.
int64_t CompressedFileReader::Failed(const char* tag, const sstring& reason) {
  errorTag = tag;
  errorReason = reason;
  Close(true);
  return -1;
}

int64_t CompressedFileReader::ReadGzip(char* buffer, int64_t length) {
  unsigned request = length > INT_MAX ? static_cast<unsigned>(INT_MAX) : static_cast<unsigned>(length);
  // gzoffset64 gives the position in the compressed file without input that is buffered but
  // unused, or -1 on failure. Going from 4096 to 6144 adds 2048 to the count.
  int64_t before = gzoffset64(gzipFile_);
  int n = gzread(gzipFile_, buffer, request);
  int64_t after = gzoffset64(gzipFile_);
  if (std::ostream* debug = ts_->DebugLine(DebugU()))
    *debug << "Read " << n << " from gzfile, before: " << before << ", after: " << after << "\n";
  if (before >= 0 && after > before) consumed_ += after - before;
  // Decoded bytes are handed over first; the error state is looked at only when a read gives none.
  if (n > 0) return n;
  // A stream cut short reads as its end, with the error kept beside it.
  int code = Z_OK;
  const char* message = gzerror(gzipFile_, &code);
  if (n < 0 || (code != Z_OK && code != Z_STREAM_END)) {
    return Failed("GZ", sstring(message != nullptr && message[0] != 0 ? message : "the gzip data is damaged"));
  }
  return 0;
}

int64_t CompressedFileReader::ReadBzip(char* buffer, int64_t length) {
  int request = length > INT_MAX ? INT_MAX : static_cast<int>(length);
  for (;;) {
    if (bzipAtEnd_) return 0;
    int64_t before = ftello(bzipUnderlying_);
    int error = BZ_OK;
    int n = BZ2_bzRead(&error, bzipFile_, buffer, request);
    int64_t after = ftello(bzipUnderlying_);
    // The position includes what the library has read ahead, so the count moves in its input
    // chunks. Bytes carried over to a next stream are not read from the file again and so count
    // once.
    if (before >= 0 && after > before) consumed_ += after - before;
    if (n > 0) bzipLaterStream_ = false;
    if (error == BZ_OK) {
      if (n > 0) return n;
      continue;
    }
    // In the first stream the flag is false, so a file that does not begin as bzip2 data fails
    // below.
    if (error == BZ_DATA_ERROR_MAGIC && bzipLaterStream_) {
      // Bytes after the last stream that begin no stream of their own (padding) are
      // ignored, as the bzip2 tool does.
      bzipAtEnd_ = true;
      continue;
    }
    if (error != BZ_STREAM_END) return Failed("BZ", sstring("the bzip2 data is damaged or cut short"));
    // One stream has ended. Files written by parallel compressors hold several streams
    // one after another: the next one starts with the bytes read past this one.
    void* unused = nullptr;
    int unusedCount = 0;
    BZ2_bzReadGetUnused(&error, bzipFile_, &unused, &unusedCount);
    char rest[BZ_MAX_UNUSED];
    // The unused bytes lie in the reader's own buffer, which BZ2_bzReadClose frees, so they are
    // copied out first.
    if (error == BZ_OK && unusedCount > 0) memcpy(rest, unused, static_cast<size_t>(unusedCount));
    if (error != BZ_OK) unusedCount = 0;
    BZ2_bzReadClose(&error, bzipFile_);
    bzipFile_ = nullptr;
    bool more = unusedCount > 0;
    if (!more) {
      // With nothing left over, one byte is peeked and put back to tell a following stream from
      // the end of the file. EOF can also mean a read error, hence the ferror test.
      int c = getc(bzipUnderlying_);
      if (c != EOF) {
        ungetc(c, bzipUnderlying_);
        more = true;
      } else if (ferror(bzipUnderlying_)) {
        return Failed("BZ", ErrnoText(errno));
      }
    }
    if (more) {
      // The library copies the leftover bytes into the new reader, so the local array need not
      // outlive this pass.
      bzipFile_ = BZ2_bzReadOpen(&error, bzipUnderlying_, 0, 0, unusedCount > 0 ? rest : nullptr, unusedCount);
      if (error != BZ_OK || bzipFile_ == nullptr) return Failed("BZ", sstring("the bzip2 data could not be read"));
      bzipLaterStream_ = true;
    } else {
      bzipAtEnd_ = true;
    }
    // A stream can end without giving data in this call. The loop then goes on to the next one,
    // since returning 0 would tell the caller that all data has ended.
    if (n > 0) return n;
  }
}

// Members follow each other with nothing put between them, and empty ones are passed over inside
// the loop. With members of 10, 0 and 5 bytes and a large buffer, the calls return 10, 5 and then
// 0.
int64_t CompressedFileReader::ReadZip(char* buffer, int64_t length) {
  unsigned request = length > INT_MAX ? static_cast<unsigned>(INT_MAX) : static_cast<unsigned>(length);
  for (;;) {
    if (zipFinished_) return 0;
    if (zipEntryPending_) {
      if (unzGoToFirstFile(zipFile_) != UNZ_OK || unzOpenCurrentFile(zipFile_) != UNZ_OK)
        RaiseWithPath(ts_, "$lang_messages.ERROR_INVALID_GZIP_DATA_IN_LOG_SOURCE", shownName_);
      zipEntryPending_ = false;
    }
    int n = unzReadCurrentFile(zipFile_, buffer, request);
    if (n > 0) {
      consumed_ += n;
      return n;
    }
    if (n < 0) return Failed("ZIP", sstring(ZipErrorText(n)));
    // The member has ended; its checksum is checked as it is closed.
    int closedStatus = unzCloseCurrentFile(zipFile_);
    if (closedStatus != UNZ_OK) return Failed("ZIP", sstring(ZipErrorText(closedStatus)));
    int next = unzGoToNextFile(zipFile_);
    if (next == UNZ_END_OF_LIST_OF_FILE) {
      // The archive stays open; the flag makes this and later reads return 0 until Close or the
      // next Open.
      zipFinished_ = true;
    } else if (next != UNZ_OK) {
      return Failed("ZIP", sstring(ZipErrorText(next)));
    } else if (unzOpenCurrentFile(zipFile_) != UNZ_OK) {
      RaiseWithPath(ts_, "$lang_messages.ERROR_INVALID_ZIP_FILE", shownName_);
    }
  }
}
