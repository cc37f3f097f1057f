// Parsing servers and their feeder, as the thread context holds them. Minimal until
// distributed parsing is built.
#pragma once

class ThreadStruct;

class ParsingServer {
 public:
  virtual ~ParsingServer() = default;
};

class ParsingServerFeeder {
 public:
  virtual ~ParsingServerFeeder() = default;
  // Waits until the parsing servers are idle and says goodbye to them.
  virtual void End(ThreadStruct* ts) {}
  // Hands the partly filled block of log lines to a parsing server, so that the next
  // line starts a new block (a log source calls it when it starts a new file).
  virtual void FlushPendingData(ThreadStruct* ts) {}
  // Sends the rows the feeder's own main-table loader still holds, so that a row count
  // of the main table includes them.
  virtual void FlushMainTableLoader(ThreadStruct* ts) {}
};
