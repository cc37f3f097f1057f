// MultipleLogSource: the enabled entries of a profile's log sources read one after the
// other as one stream. The factory always hands the log-reading loop one of these. The
// children deliver their raw bytes (through their own raw layer) into this source's
// read state, so the seen-data check and the charset conversion run once, here, while
// each child keeps its own progress step.
#pragma once

#include <cstdint>
#include <vector>

#include "log/log_source.h"

class MultipleLogSource : public LogSource {
 public:
  // Takes over the children (in the order of the entries).
  MultipleLogSource(ThreadStruct* ts, std::vector<LogSource*> children, bool skipSeenData);
  ~MultipleLogSource() override;

  void Open() override;
  int64_t LowLevelRead(LogReadState* state, char* buffer, int64_t length) override;
  void Close() override;
  bool OpenListsMatches() override { return true; }
  void ShowMatches() override;
  sstring GetReadingMessage() override;
  int64_t RescanFiles() override;
  sstring GetProgressLabel() override;
  const char* GetCurrentFileName() override;
  double GetTotalSize() override;
  bool HasMoreData() override;
  bool IsMultiple() override { return true; }
  bool IsLocalFileSource() override;
  std::vector<sstring>& GetLocalPathnames(std::vector<sstring>& pathnames, ThreadStruct* ts) override;
  // Skips in the child being read.
  int64_t SkipInCurrentChild(LogReadState* state, int64_t count);
  LogSource* CurrentChild() { return current_index < children.size() ? current : nullptr; }

  std::vector<LogSource*> children;
  LogSource* current = nullptr;
  // The position of current in children; equal to their number when all are done.
  uint64_t current_index = 0;
};
