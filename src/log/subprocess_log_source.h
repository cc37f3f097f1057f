// SubprocessLogSource: log data handed over by a parent process through files in a
// folder (log source entries of type "subprocess"). The parent drops one complete
// buffer at a time under the name "logdata.log"; the reader reads it, deletes it (which
// tells the parent to drop the next one), and ends when "no_more_log_data" appears once
// no buffer is left. A "cancel" file, seen when neither of the others is there, ends
// the reading process at once with exit code 0. Every buffer is a file of its own for
// the reading loop.
//
// The reader never waits for a parent that is gone: when the process that made the
// source (its parent) no longer exists, the read raises ERROR_SUBPROCESS_PARENT_GONE
// instead of polling for buffers that will never come.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "log/log_source.h"

class SubprocessLogSource : public LogSource {
 public:
  SubprocessLogSource(ThreadStruct* ts, const sstring& folder);
  ~SubprocessLogSource() override;

  void Open() override;
  int64_t LowLevelRead(LogReadState* state, char* buffer, int64_t length) override;
  void Close() override;
  bool OpenListsMatches() override { return false; }
  void ShowMatches() override {}
  sstring GetReadingMessage() override { return sstring("Subprocess description"); }
  int64_t RescanFiles() override { return 0; }
  sstring GetProgressLabel() override { return sstring("Subprocess bar title"); }
  const char* GetCurrentFileName() override { return data_file_path.text; }
  double GetTotalSize() override { return 0.0; }

  sstring directory;
  sstring data_file_path;
  sstring end_marker_path;
  sstring cancel_marker_path;
  FILE* data_file = nullptr;
  // The process that drops the buffers: the parent of the process that made the source.
  pid_t parent_pid;

 private:
  bool ParentIsGone() const;
};
