/*
 * Runs a poll loop on its own thread that greets incoming connections, gathers each one's token
 * line piece by piece, and queues the handles that pass. Connections still authenticating sit in a
 * list local to that loop, so they need no lock. The mutex guards what other threads reach: the
 * queue of authenticated handles, which NextConnection empties, and the refusal texts, which
 * TakeEvents empties. A handle has one owner at a time: the loop, then the queue, then the caller
 * of NextConnection.
 */
#include "log_processing/parsing_server_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/utilities.h"
#include "log_processing/parsing_server_protocol.h"

namespace {

// Sends a short text whole on a fresh connection, whose send buffer is empty; false when
// the connection would not take it.
bool SendShort(int fd, const std::string& text) {
  // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE, and MSG_DONTWAIT
  // keeps one client from stalling the loop. A partial send counts as failure.
  ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n == static_cast<ssize_t>(text.size());
}

}  // namespace

ParsingServerGate::ParsingServerGate(int listeningSocket, const ParsingServerGateSettings& settings)
    : listening(listeningSocket), settings(settings) {
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake[0] = wake[1] = -1;
    return;
  }
  thread.Start(Run, this);
}

ParsingServerGate::~ParsingServerGate() {
  // The byte wakes the poll even when it has no timeout. The join must precede the closes below,
  // because the loop still uses the pipe and the queue until it ends.
  if (wake[1] >= 0) {
    char stop = 1;
    while (write(wake[1], &stop, 1) < 0 && errno == EINTR) {
    }
  }
  thread.Join();
  for (int fd : authenticated) close(fd);
  for (int fd : wake)
    if (fd >= 0) close(fd);
}

int ParsingServerGate::NextConnection(int64_t milliseconds) {
  std::unique_lock<std::mutex> hold(mutex);
  arrived.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return !authenticated.empty(); });
  if (authenticated.empty()) return -1;
  int fd = authenticated.front();
  authenticated.pop_front();
  return fd;
}

std::vector<std::string> ParsingServerGate::TakeEvents() {
  std::lock_guard<std::mutex> hold(mutex);
  std::vector<std::string> taken;
  taken.swap(events);
  // With 130 refusals since the last call, the caller gets 100 texts and one line counting 30
  // more.
  if (eventsLeftOut > 0)
    taken.push_back("Parsing server closed " + std::to_string(eventsLeftOut) + " more connections");
  eventsLeftOut = 0;
  return taken;
}

void ParsingServerGate::Run(void* gate) { static_cast<ParsingServerGate*>(gate)->Serve(); }

void ParsingServerGate::Serve() {
  std::vector<Waiting> waiting;
  while (true) {
    int64_t now = MicrosecondClock();
    for (size_t i = 0; i < waiting.size();) {
      if (waiting[i].deadline <= now) {
        Refuse(waiting[i].fd, "sent no token within " + std::to_string(settings.deadlineMilliseconds) + " ms");
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        i++;
      }
    }
    int timeout = -1;
    for (const Waiting& connection : waiting) {
      // Rounded up, so that 400 microseconds left wait 1 ms; rounding down would give 0 and spin
      // until the deadline. The sweep above leaves only deadlines later than now.
      int64_t milliseconds = (connection.deadline - now + 999) / 1000;
      if (timeout < 0 || milliseconds < timeout) timeout = static_cast<int>(milliseconds);
    }
    std::vector<pollfd> watched;
    // Slot 0 is the pipe, slot 1 the listening socket, and waiting[i] is at slot i + 2.
    watched.push_back({wake[0], POLLIN, 0});
    watched.push_back({listening, POLLIN, 0});
    for (const Waiting& connection : waiting) watched.push_back({connection.fd, POLLIN, 0});
    int ready = poll(watched.data(), watched.size(), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (watched[0].revents != 0) break;
    // The connections first: the list changes when a new one is accepted.
    for (size_t i = waiting.size(); i-- > 0;) {
      // Going backwards, an erase shifts only entries already handled, so i + 2 still matches the
      // rest.
      if (watched[i + 2].revents == 0) continue;
      if (!ReadToken(waiting[i])) waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (watched[1].revents != 0) Accept(waiting);
  }
  for (const Waiting& connection : waiting) close(connection.fd);
}

void ParsingServerGate::Accept(std::vector<Waiting>& waiting) {
  int fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // Entries are appended as they are accepted and erased in place, so the front is the oldest.
  if (waiting.size() >= settings.maximumWaiting) {
    // The one that has waited longest is the likeliest to be stuck.
    Refuse(waiting.front().fd, "had waited longest, to make room for a newer one");
    waiting.erase(waiting.begin());
  }
  if (!SendShort(fd, std::string(kParsingServerGreeting) + "\r\n")) {
    close(fd);
    return;
  }
  // The deadline is fixed here; bytes that trickle in later do not extend it.
  waiting.push_back({fd, MicrosecondClock() + settings.deadlineMilliseconds * 1000, std::string()});
}

bool ParsingServerGate::ReadToken(Waiting& connection) {
  // Room for the longest line with its CR and LF; what waits is looked at in blocks and
  // nothing after the line end is taken, which belongs to the serving of the connection.
  char block[4096];
  // Never 0, since an unfinished line is kept only while shorter than the cap plus 2; a
  // zero-length recv would look like a close.
  size_t room = static_cast<size_t>(settings.maximumLineLength) + 2 - connection.line.size();
  size_t wanted = room < sizeof(block) ? room : sizeof(block);
  ssize_t seen = recv(connection.fd, block, wanted, MSG_PEEK);
  if (seen < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (seen <= 0) {
    Refuse(connection.fd, "closed before sending a token");
    return false;
  }
  const char* lineFeed = static_cast<const char*>(memchr(block, '\n', static_cast<size_t>(seen)));
  // Of "AUTH x\r\nNEXT" this takes 8 bytes and leaves "NEXT" in the socket.
  size_t take = lineFeed != nullptr ? static_cast<size_t>(lineFeed - block) + 1 : static_cast<size_t>(seen);
  ssize_t got = recv(connection.fd, block, take, 0);
  if (got <= 0) {
    Refuse(connection.fd, "closed before sending a token");
    return false;
  }
  bool ended = block[got - 1] == '\n';
  connection.line.append(block, static_cast<size_t>(ended ? got - 1 : got));
  if (!ended) {
    if (connection.line.size() < static_cast<size_t>(settings.maximumLineLength) + 2) return true;
    Refuse(connection.fd, "sent a line longer than " + std::to_string(settings.maximumLineLength) + " bytes");
    return false;
  }
  std::string& line = connection.line;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The cap is tested again because a line one byte too long still fits the room when it ends in a
  // bare LF. The prefix test comes before substr(5), which would throw on a shorter line.
  bool valid = line.size() <= static_cast<size_t>(settings.maximumLineLength) && line.compare(0, 5, "AUTH ") == 0 &&
               ParsingServerTokensEqual(std::string_view(line).substr(5), settings.token);
  if (!valid) {
    Refuse(connection.fd, "did not send the right token");
    return false;
  }
  // Sent before the handle is queued, as another thread may use it from then on.
  if (!SendShort(connection.fd, "200 Authenticated\r\n")) {
    Refuse(connection.fd, "closed after sending its token");
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(mutex);
    authenticated.push_back(connection.fd);
  }
  arrived.notify_one();
  // False here means handed on: Serve drops the entry without closing the handle.
  return false;
}

// Closes the handle, so callers must drop their entry and not touch it again.
void ParsingServerGate::Refuse(int fd, const std::string& why) {
  {
    std::lock_guard<std::mutex> hold(mutex);
    // While the server is busy nobody takes the texts; a flood of connections only counts.
    if (events.size() < kMaximumEvents) {
      events.push_back("Parsing server closed a connection that " + why);
    } else {
      eventsLeftOut++;
    }
  }
  close(fd);
}
