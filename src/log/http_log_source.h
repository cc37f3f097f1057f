// HTTPLogSource: one log file fetched by URL (log source entries of type "http"). A file
// whose name ends in ".gz", ".bz", ".bz2" or ".zip" is downloaded whole into TempLogs
// (see temp_log_copy.h) and read from there; any other file is delivered as it arrives.
//
// The file name of the source is the path's part from its last "/" on ("/access.log"
// for "/logs/access.log"): processed-file records, the new-file notice, the date from
// the file name and the compression test use it; messages use the whole path. Updates
// skip the data read before by the seen-data rules; the file itself is never recorded as
// processed (a processed record made by other means still skips it).
#pragma once

#include <cstdint>

#include "log/compressed_file_reader.h"
#include "log/log_source.h"

class HTTPSession;

class HTTPLogSource : public LogSource {
 public:
  // hostname: "<name>" or "<name>:<port>"; pathname: sent unchanged in the request.
  HTTPLogSource(ThreadStruct* ts, const sstring& hostname, const sstring& pathname, bool skipSeenData);
  ~HTTPLogSource() override;

  // Checks that the file is there (a first request, whose body is not read) and makes
  // the connection for reading.
  void Open() override;
  int64_t LowLevelRead(LogReadState* state, char* buffer, int64_t length) override;
  void Close() override;
  bool OpenListsMatches() override { return true; }
  void ShowMatches() override;
  sstring GetReadingMessage() override;
  int64_t RescanFiles() override { return 0; }
  sstring GetProgressLabel() override { return GetReadingMessage(); }
  const char* GetCurrentFileName() override { return pathname.text; }
  double GetTotalSize() override { return -1.0; }
  // The file name: the path from its last "/" on.
  sstring FileName() const;

  sstring hostname;
  sstring pathname;
  bool fileOpen = false;
  // The source's one file has been started.
  bool fileDone = false;
  HTTPSession* httpSession = nullptr;
  sstring tempPathname;
  CompressedFileReader compressed{ts};

 private:
  void StartFile(LogReadState* state);
  int64_t ReadFailed(const sstring& reason);
  void DropCopy();
  void ClearStepDescription();
};
