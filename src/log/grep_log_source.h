// GrepLogSource: log data in local files. Given a folder and a file mask (a wildcard
// pattern, a plain file name or a regular expression), it finds the files of that
// folder whose names match, optionally in all its subfolders, and delivers their
// contents one file after another. Files ending in ".gz", ".bz" or ".bz2" are
// decompressed as they are read; the members of a ".zip" archive are read one after
// another, in archive order, as one stream under the archive's pathname.
//
// Order of the files: a subfolder's matches come at the moment the listing reaches the
// subfolder, before the matches of the folder that holds it; within a folder the
// listing's order is kept, or, while the log reader only samples the data (to detect a
// format or prepare a profile), the newest file comes first. Names that begin with "."
// are never matched. Wildcards and regular expressions ignore case; a plain file name
// matches only that name. A subfolder already on the path being scanned (a symbolic
// link back up the tree) is not entered again.
//
// A file counts as processed once it has been read to its end and delivered at least
// one byte. A file whose data cannot be read to its end (a damaged or cut-short
// compressed file, a read error) is never marked processed: the run fails with an error,
// or, where the profile allows empty log sources, the file is left out with a warning.
#pragma once

#include <regex.h>

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "log/compressed_file_reader.h"
#include "log/log_source.h"

class GrepLogSource : public LogSource {
 public:
  GrepLogSource(ThreadStruct* ts, const sstring& directory, const sstring& fileMask, bool patternIsRegularExpression,
                bool processSubdirectories, bool skipSeenData);
  ~GrepLogSource() override;

  void Open() override;
  int64_t LowLevelRead(LogReadState* state, char* buffer, int64_t length) override;
  void Close() override;
  bool OpenListsMatches() override { return true; }
  void ShowMatches() override;
  sstring GetReadingMessage() override;
  int64_t RescanFiles() override;
  sstring GetProgressLabel() override;
  const char* GetCurrentFileName() override { return currentPathname.text; }
  double GetTotalSize() override;
  bool IsLocalFileSource() override { return true; }
  std::vector<sstring>& GetLocalPathnames(std::vector<sstring>& pathnames, ThreadStruct* ts) override;
  // Only a plain file that may still be written to may grow: the newest file of the
  // source, changed within log.processing.unfinished_line_wait_seconds (60 when not
  // set). An older file, a compressed one, and any file read only to sample or print it
  // are final, so their last line is read even without a line end.
  bool CurrentFileMayGrow() override { return currentIsPlain && currentMayGrow; }
  bool SeekForwardInFile(int64_t held, int64_t count) override;

  // ---- Fields ----
  sstring directory;
  sstring regexpText;
  FILE* plainFile = nullptr;
  // The compressed file being read (gzip, bzip2 or zip).
  CompressedFileReader compressed{ts};
  regex_t compiledRegexp;
  double totalSize = -1.0;
  int64_t currentIndex = -1;
  bool processSubdirectories;
  bool isLiteralName = false;
  sstring literalName;
  int64_t newestModificationTime = 0;
  sstring newestPathname;
  sstring currentPathname;

 private:
  struct MatchedFile {
    sstring pathname;
    int64_t modificationTime;
  };
  // A folder on the path of the scan, by device and inode.
  using FolderIdentity = std::pair<uint64_t, uint64_t>;

  bool CompilePattern(const sstring& text, int flags, sstring* problem);
  void FreePattern();
  // Scans directory from the top: totalSize starts at 0, matches are appended.
  void Scan();
  void ScanFolder(const sstring& folder, std::vector<FolderIdentity>& path);
  bool NameMatches(const char* name);
  void AddArchiveSize(const sstring& pathname);
  // Whether the thread's profile lets a log source be empty.
  bool EmptySourcesAllowed();
  void WarnCantRead(const sstring& pathname);

  // Starts the file currentPathname; false when it is left out (vanished, unreadable
  // and empty sources allowed).
  bool StartCurrentFile(LogReadState* state);
  bool OpenCurrentFile();
  // Reads from the open file; 0 at its end (the file is then closed).
  int64_t ReadOpenFile(LogReadState* state, char* buffer, int64_t length);
  int64_t ReadPlain(char* buffer, int64_t length);
  int64_t ReadCompressed(char* buffer, int64_t length);
  // The end of the open file: it is closed and marked processed at the next read.
  int64_t FinishFile();
  // The open file could not be read to its end: closed and not marked processed; the
  // error is raised, or, with empty sources allowed, a warning ends the file here.
  int64_t ReadFailed(const char* tag, const sstring& reason);
  void CountBytes(int64_t bytes);
  bool AnyFileOpen() const { return plainFile != nullptr || compressed.IsOpen(); }
  // Closes whatever is open; quiet: failures are ignored (the destructor).
  void CloseHandles(bool quiet);

  bool patternCompiled = false;
  // The file being read is plain (kept after it is closed, for the layers that finish it).
  bool currentIsPlain = false;
  // The plain file being read may still be written to (see CurrentFileMayGrow); looked
  // at when it is opened and again at its end.
  bool currentMayGrow = false;
  void DecideWhetherCurrentFileMayGrow();
  // The file just finished, to be marked processed once its last bytes have gone.
  bool markPending = false;
  sstring markPathname;
};
