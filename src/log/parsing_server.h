// Parsing servers and their feeder, as the thread context holds them. Minimal until
// distributed parsing is built.
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;

class LogEntry;

class ParsingServer {
 public:
  virtual ~ParsingServer() = default;
  // Adds an accepted entry to the reply as one record.
  virtual void AddRecord(ThreadStruct* ts, LogEntry* entry) {}
};

class ParsingServerFeeder {
 public:
  virtual ~ParsingServerFeeder() = default;
  // Waits until the parsing servers are idle and says goodbye to them.
  virtual void End(ThreadStruct* ts) {}
  // Hands the partly filled block of log lines to a parsing server, so that the next
  // line starts a new block (a log source calls it when it starts a new file).
  virtual void FlushPendingData(ThreadStruct* ts) {}
  // Hands a local file to an idle parsing server, which reads it itself; once the
  // server's result is merged the feeder records the file (MarkFileParsedByServer).
  virtual void SubmitLocalFile(ThreadStruct* ts, const sstring& pathname) {}
  // Hands one line of log data (a data, format or date line) and its number to the
  // servers.
  virtual void AddLogLine(ThreadStruct* ts, const char* line, int64_t lineNumber) {}
};
