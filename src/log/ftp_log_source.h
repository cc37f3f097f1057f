// FTPFileLogSource: log files on a remote server, reached by FTP or SFTP. It logs in
// through a FileTransferSession, walks the remote folder (and, when asked, its
// subfolders), takes the files whose names match the file mask, and delivers their
// contents one after another. Plain files are streamed from the server; files ending in
// ".gz", ".bz", ".bz2" or ".zip" are first downloaded whole into TempLogs (see
// temp_log_copy.h) and read from that copy.
//
// Files read to their end are recorded as processed, and updates skip processed files
// and data seen before, as for local files. A file the server refuses, a transfer that
// fails, a damaged compressed file and a ".7z" archive (which cannot be read) are never
// recorded: they are warnings when the profile allows empty log sources, errors
// otherwise (the refused file and the archive are always warnings).
//
// Names in a listing are the server's: an entry whose name holds a "/", a control
// character, or is "." or ".." for a file, is left out with a warning, and subfolders
// are walked at most 64 levels deep.
#pragma once

#include <regex.h>

#include <cstdint>

#include "log/compressed_file_reader.h"
#include "log/log_source.h"

class FileTransferSession;

class FTPFileLogSource : public LogSource {
 public:
  FTPFileLogSource(ThreadStruct* ts, bool isSftp, const sstring& hostname, const sstring& username,
                   const sstring& password, const sstring& directory, const sstring& fileMask,
                   bool patternIsRegularExpression, bool usePassive, bool processSubdirectories, bool skipSeenData);
  ~FTPFileLogSource() override;

  void Open() override;
  int64_t LowLevelRead(LogReadState* state, char* buffer, int64_t length) override;
  void Close() override;
  bool OpenListsMatches() override { return true; }
  void ShowMatches() override;
  sstring GetReadingMessage() override;
  int64_t RescanFiles() override { return 0; }
  sstring GetProgressLabel() override { return GetReadingMessage(); }
  const char* GetCurrentFileName() override { return currentPathname.text; }
  double GetTotalSize() override { return 0.0; }
  // A plain remote file may still grow, as a local one may; downloaded copies are final.
  bool CurrentFileMayGrow() override { return currentIsPlain; }
  // The remote walk from the session's current folder thisDirPathname.
  void ScanForMatches(const sstring& thisDirPathname, bool inSubdirectory, bool matchAll);

  // ---- Fields ----
  bool isSftp;
  sstring hostname;
  sstring username;
  // As stored in the configuration (possibly scrambled); decoded only to log in.
  sstring password;
  sstring directory;
  sstring fileMask;
  bool isLiteralName = false;
  sstring literalName;
  sstring regexpText;
  regex_t compiledRegexp;
  int64_t matchCount = 0;
  bool usePassive;
  bool processSubdirectories;
  int64_t currentIndex = -1;
  sstring currentPathname;
  bool fileOpen = false;
  FileTransferSession* session = nullptr;
  // The local copy of the compressed file being read; empty when none.
  sstring tempPathname;
  CompressedFileReader compressed{ts};

 private:
  void Connect();
  // A session whose current folder is the source's folder, connected again when an
  // earlier failure dropped it.
  void EnsureSession();
  // Ends the session, quietly when it may be in a bad state.
  void EndSession(bool quiet);
  void ScanFolder(const sstring& thisDirPathname, bool inSubdirectory, bool matchAll, int depth);
  bool SafeLabel(const sstring& label, bool isDirectory, const sstring& folder);
  bool NameMatches(const sstring& label);
  bool EmptySourcesAllowed();
  // Starts the file currentPathname; false when it is passed over.
  bool StartCurrentFile(LogReadState* state);
  int64_t ReadOpenFile(char* buffer, int64_t length);
  int64_t FinishFile();
  // The file could not be read to its end: nothing of it is recorded; a warning when
  // empty sources are allowed (the source goes on with the next file), else the error.
  int64_t ReadFailed(const sstring& reason);
  void DropCopy();
  void ClearStepDescription();

  bool patternCompiled = false;
  // The file being read is streamed from the server (kept after its end, for the layers
  // that finish it).
  bool currentIsPlain = false;
  bool markPending = false;
  sstring markPathname;
};
