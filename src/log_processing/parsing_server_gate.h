// The door of a parsing server. Every new connection is greeted and must send the
// server's token ("AUTH <token>") within a short deadline and a length cap before the
// server serves it. The gate works on a thread of its own: a client that is slow to
// authenticate, or never does, holds up neither a master that does nor the server's
// parsing, and it is closed at its deadline (or as soon as its line passes the cap)
// whatever the server is doing meanwhile.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/threads.h"

struct ParsingServerGateSettings {
  std::string token;
  // How long a connection may take from its acceptance to a complete token line.
  int64_t deadlineMilliseconds = 10000;
  // The longest token line, without its line end.
  int64_t maximumLineLength = 65536;
  // Connections authenticating at once; a new one beyond this closes the oldest.
  size_t maximumWaiting = 64;
};

class ParsingServerGate {
 public:
  // Starts the gate on the listening socket, which stays the caller's. Raises nothing:
  // Started() tells whether the thread runs.
  ParsingServerGate(int listeningSocket, const ParsingServerGateSettings& settings);
  // Stops the thread and closes every connection it has not handed on.
  ~ParsingServerGate();
  ParsingServerGate(const ParsingServerGate&) = delete;
  ParsingServerGate& operator=(const ParsingServerGate&) = delete;

  bool Started() const { return thread.Started(); }
  // The next connection that authenticated (its handle, now the caller's; "200
  // Authenticated" has been sent on it), waiting up to the milliseconds; -1 when none
  // came by then.
  int NextConnection(int64_t milliseconds);
  // What the gate did since the last call, one text per refused connection (the first
  // hundred; a count of the others).
  std::vector<std::string> TakeEvents();

 private:
  struct Waiting {
    int fd;
    int64_t deadline;  // monotonic microseconds
    std::string line;
  };
  static void Run(void* gate);
  void Serve();
  void Accept(std::vector<Waiting>& waiting);
  // Reads what the connection sent; false when it is done (handed on or refused).
  bool ReadToken(Waiting& connection);
  void Refuse(int fd, const std::string& why);

  const int listening;
  const ParsingServerGateSettings settings;
  int wake[2] = {-1, -1};  // a pipe: a byte in it stops the thread
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<int> authenticated;
  std::vector<std::string> events;
  static constexpr size_t kMaximumEvents = 100;
  int64_t eventsLeftOut = 0;
  platform::JoinableThread thread;
};
