// Reading the log data inside a compressed local file: a gzip file, a bzip2 file (of one
// stream or of several, as parallel compressors write them), or the members of a zip
// archive one after another as one stream. The local-file source reads compressed logs
// through it where they lie; the remote sources read their downloaded copies through it.
//
// Damaged or cut-short data never reads as a normal end: Read reports it, and the
// caller then leaves the file unmarked as processed.
#pragma once

#include <bzlib.h>
#include <minizip/unzip.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>

#include "core/sstring.h"

class ThreadStruct;

enum class CompressionKind { kNone, kGzip, kBzip2, kZip };

// The kind by the name's ending, without regard to case: ".gz", ".bz" or ".bz2", ".zip";
// kNone for any other name (a name no longer than the ending does not have it).
CompressionKind CompressionKindOfName(const sstring& name);

// Whether text ends with ending, compared without regard to case.
bool EndsWithIgnoringCase(const sstring& text, const char* ending);

// The zip archive opened for reading (close-on-exec); null when it cannot be.
unzFile OpenZipArchive(const sstring& path);

class CompressedFileReader {
 public:
  explicit CompressedFileReader(ThreadStruct* ts) : ts_(ts) {}
  ~CompressedFileReader() { Close(true); }
  CompressedFileReader(const CompressedFileReader&) = delete;
  CompressedFileReader& operator=(const CompressedFileReader&) = delete;

  // Opens the file at localPath as kind (not kNone). False when it cannot be opened.
  // shownName names the data in the errors Read raises (an archive whose first or a
  // later member cannot be opened).
  bool Open(const sstring& localPath, CompressionKind kind, const sstring& shownName);
  bool IsOpen() const { return gzipFile_ != nullptr || bzipUnderlying_ != nullptr || zipFile_ != nullptr; }

  // Up to length bytes of data; 0 at the end of the data; -1 when it cannot be read to
  // its end, with errorTag ("GZ", "BZ" or "ZIP") and errorReason saying why.
  int64_t Read(char* buffer, int64_t length);

  // Bytes consumed since the last call, in the unit sizes of such files are counted in:
  // compressed bytes of gzip and bzip2 files, member bytes of zip archives.
  int64_t TakeConsumedBytes() {
    int64_t n = consumed_;
    consumed_ = 0;
    return n;
  }

  // Closes what is open; quiet: failures are ignored and nothing is raised.
  void Close(bool quiet);

  const char* errorTag = "";
  sstring errorReason;

 private:
  int64_t ReadGzip(char* buffer, int64_t length);
  int64_t ReadBzip(char* buffer, int64_t length);
  int64_t ReadZip(char* buffer, int64_t length);
  int64_t Failed(const char* tag, const sstring& reason);

  ThreadStruct* ts_;
  sstring shownName_;
  int64_t consumed_ = 0;
  gzFile gzipFile_ = nullptr;
  // The bzip2 reader and the file under it.
  BZFILE* bzipFile_ = nullptr;
  FILE* bzipUnderlying_ = nullptr;
  bool bzipAtEnd_ = false;
  // The bzip2 stream being read follows another in the same file and has given no data.
  bool bzipLaterStream_ = false;
  unzFile zipFile_ = nullptr;
  bool zipEntryPending_ = false;
  bool zipFinished_ = false;
};
