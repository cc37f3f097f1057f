// Sources whose data is one stream rather than a list of files: the standard output of
// a configured command (log source entries of type "command") and the process's own
// standard input (type "stdin"). Neither lists files; each delivers its stream as one
// file that starts with the source.
#pragma once

#include <cstdint>
#include <cstdio>

#include "log/log_source.h"

class CommandLogSource : public LogSource {
 public:
  // The command comes from the profile's configuration only and runs through /bin/sh.
  CommandLogSource(ThreadStruct* ts, const sstring& command, bool skipSeenData);
  ~CommandLogSource() override;

  // Starts the command; raises ERROR_EXECUTE_COMMAND when it cannot be started.
  void Open() override;
  // Bytes of the command's output. At the end of the output the command is reaped and
  // a command that failed (non-zero exit status, or killed by a signal) raises
  // ERROR_COMMAND_FAILED, so that a failing command never passes for an empty log.
  int64_t LowLevelRead(LogReadState* state, char* buffer, int64_t length) override;
  void Close() override;
  bool OpenListsMatches() override { return false; }
  void ShowMatches() override;
  sstring GetReadingMessage() override;
  int64_t RescanFiles() override { return 0; }
  sstring GetProgressLabel() override;
  const char* GetCurrentFileName() override { return "command"; }
  double GetTotalSize() override { return -1.0; }

  sstring command;
  FILE* pipe = nullptr;

 private:
  // Closes the pipe and waits for the command; its wait status.
  int ReapCommand();
};

class StdinLogSource : public LogSource {
 public:
  StdinLogSource(ThreadStruct* ts, bool skipSeenData);

  void Open() override;
  // Waits (in 100 ms steps, letting waiting report generators use the database between
  // them) until standard input has data or ends; 0 at its end.
  int64_t LowLevelRead(LogReadState* state, char* buffer, int64_t length) override;
  void Close() override;
  bool OpenListsMatches() override { return false; }
  void ShowMatches() override;
  sstring GetReadingMessage() override;
  int64_t RescanFiles() override { return 0; }
  sstring GetProgressLabel() override;
  const char* GetCurrentFileName() override { return "stdin"; }
  double GetTotalSize() override { return -1.0; }

  // The descriptor read (standard input; tests may point it elsewhere).
  int input_fd = 0;
};
