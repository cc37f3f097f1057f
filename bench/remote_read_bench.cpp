// The remote clients must not be the bottleneck of reading remote logs. 64 MB of log
// lines are received over loopback from a server in a thread of this process, through
// the HTTP client (a body framed by Content-Length, and the same body chunked in 16 KB
// chunks) and through the FTP client (a passive-mode RETR), in 1 MB blocks as the
// log-reading loop asks for them. The figure is set beside a plain recv() loop over a
// loopback connection that carries the same bytes in the same run (BM_PlainRecvLoop,
// the baseline).
//
// Figures: bytes_per_second of each benchmark (body bytes).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/thread_struct.h"
#include "log/ftp_session.h"
#include "log/http_session.h"

namespace {

constexpr int64_t kBodySize = 64LL * 1024 * 1024;
constexpr int64_t kBlockSize = 1 << 20;
// The 64 MiB body divides evenly into 4096 chunks of this size, so the chunked form has no short
// last chunk.
constexpr size_t kChunkSize = 16 * 1024;

// The static is filled by the first caller, here or in a server thread, and C++ makes concurrent
// first calls wait for it. Later calls return the same string, so the transfers share one copy.
const std::string& Body() {
  static const std::string body = [] {
    std::string text;
    text.reserve(static_cast<size_t>(kBodySize) + 200);
    const char* line =
        "192.0.2.10 - - [10/Oct/2024:13:55:36 +0000] \"GET /index.html HTTP/1.1\" 200 2326 \"-\" \"Mozilla/5.0\"\n";
    while (static_cast<int64_t>(text.size()) < kBodySize) text += line;
    // Whole lines overshoot the size by less than one line, which the extra 200 reserved bytes
    // absorb without a reallocation. Cutting back makes the length exactly kBodySize, which the
    // benchmarks compare their totals with; the last line is therefore incomplete.
    text.resize(static_cast<size_t>(kBodySize));
    return text;
  }();
  return body;
}

const std::string& ChunkedBody() {
  static const std::string chunked = [] {
    const std::string& body = Body();
    std::string text;
    char size[32];
    for (size_t at = 0; at < body.size(); at += kChunkSize) {
      size_t n = std::min(kChunkSize, body.size() - at);
      // Chunk sizes are hexadecimal: 16384 bytes are announced as "4000".
      snprintf(size, sizeof size, "%zx\r\n", n);
      text += size;
      text.append(body, at, n);
      text += "\r\n";
    }
    // A chunk of size zero and an empty trailer end the body.
    text += "0\r\n\r\n";
    return text;
  }();
  return chunked;
}

// send() may accept only part of the data, so the loop advances until nothing is left.
// MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE could
// end the whole benchmark process.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The port stays zero from the memset, so the kernel picks a free one and getsockname() reads it
// back for the caller. The caller owns the returned descriptor.
int Listen(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<struct sockaddr*>(&address), size);
  listen(fd, 8);
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &size);
  *port = ntohs(address.sin_port);
  return fd;
}

// A line from the connection (without CR LF); "" when it closes.
std::string ReceiveLine(int fd) {
  // Reading one byte at a time leaves everything after the newline in the socket for the next
  // call. A blank line and a closed connection both give "", so callers stop on either.
  std::string line;
  char c;
  while (recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Serves each connection in turn with the kind of conversation it was made for.
class LoopbackServer {
 public:
  enum Kind { kRaw, kHTTPLength, kHTTPChunked, kFTP };
  explicit LoopbackServer(Kind kind) : kind_(kind) {
    // Listening starts before the thread does, so the port is known once the constructor returns
    // and early clients wait in the backlog.
    listener_ = Listen(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  // The flag is looked at only while waiting in Accept, so a conversation under way finishes
  // first. The listener is closed after the join because the thread may still be polling it.
  ~LoopbackServer() {
    stop_.store(true);
    thread_.join();
    close(listener_);
  }
  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int Accept(int fd) {
    while (!stop_.load()) {
      struct pollfd entry = {fd, POLLIN, 0};
      // The 50 ms timeout bounds how long a stop request goes unnoticed while no client connects.
      if (poll(&entry, 1, 50) > 0) return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return -1;
  }
  void Serve() {
    for (;;) {
      int connection = Accept(listener_);
      if (connection < 0) return;
      switch (kind_) {
        case kRaw:
          SendAll(connection, Body().data(), Body().size());
          break;
        case kHTTPLength:
        case kHTTPChunked: {
          // The request line and headers are read up to the blank line and ignored; whatever path
          // is asked for, the same body is sent.
          while (!ReceiveLine(connection).empty()) {
          }
          std::string head = kind_ == kHTTPLength
                                 ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Body().size()) + "\r\n\r\n"
                                 : std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
          SendAll(connection, head.data(), head.size());
          const std::string& body = kind_ == kHTTPLength ? Body() : ChunkedBody();
          SendAll(connection, body.data(), body.size());
          break;
        }
        case kFTP:
          ServeFTP(connection);
          break;
      }
      // For kRaw this close is the only end marker: the client's recv() then returns 0.
      close(connection);
    }
  }
  void Reply(int fd, const std::string& text) { SendAll(fd, (text + "\r\n").data(), text.size() + 2); }
  // Answers one control connection until QUIT or its close. PASV opens a listener that the
  // following RETR uses for a single transfer, so each RETR needs its own PASV before it.
  void ServeFTP(int control) {
    Reply(control, "220 ready");
    int dataListener = -1;
    for (;;) {
      std::string command = ReceiveLine(control);
      if (command.empty()) break;
      std::string verb = command.substr(0, command.find(' '));
      if (verb == "USER") {
        Reply(control, "331 password");
      } else if (verb == "PASS") {
        Reply(control, "230 in");
      } else if (verb == "TYPE") {
        Reply(control, "200 ok");
      } else if (verb == "PASV") {
        uint16_t port = 0;
        dataListener = Listen(&port);
        // The port travels as high and low byte: 50000 is sent as 195,80, since 195 * 256 + 80 =
        // 50000.
        Reply(control, "227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," +
                           std::to_string(port % 256) + ")");
      } else if (verb == "RETR") {
        Reply(control, "150 sending");
        int data = Accept(dataListener);
        close(dataListener);
        SendAll(data, Body().data(), Body().size());
        // Closing the data connection tells the client that the file is complete; the 226 reply
        // follows on the control connection.
        close(data);
        Reply(control, "226 done");
      } else if (verb == "QUIT") {
        Reply(control, "221 bye");
        break;
      } else {
        Reply(control, "502 no");
      }
    }
  }

  Kind kind_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Context {
  GlobalsStruct* gs = NewBenchGlobals();
  // Members are initialised in declaration order, so gs must stay above ts, which is built from
  // it.
  ThreadStruct* ts = new ThreadStruct(gs);
  Context() { gs->firstThreadStruct = ts; }
  ~Context() {
    delete ts;
    delete gs;
  }
};

void BM_PlainRecvLoop(benchmark::State& state) {
  LoopbackServer server(LoopbackServer::kRaw);
  std::vector<char> buffer(kBlockSize);
  for (auto _ : state) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server.Port());
    connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    int64_t total = 0;
    // Reads until the server closes the connection; the total check below catches a transfer that
    // broke off early.
    for (ssize_t n; (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;) total += n;
    close(fd);
    if (total != kBodySize) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(state.iterations() * kBodySize);
}

void ReadHTTP(benchmark::State& state, LoopbackServer::Kind kind) {
  LoopbackServer server(kind);
  Context c;
  std::vector<char> buffer(kBlockSize + 1);
  for (auto _ : state) {
    // The server closes the connection after one response, so each iteration makes a new session,
    // and connecting is part of the measured time, as in the plain loop.
    HTTPSession session(c.ts, sstring(server.Address().c_str()), nullptr);
    session.Get("/access.log");
    int64_t total = 0;
    for (int64_t n; (n = session.Read(buffer.data(), kBlockSize)) > 0;) total += n;
    session.Close();
    // Only body bytes may be counted: in the chunked case size lines left in the data would make
    // the total too large.
    if (total != kBodySize) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(state.iterations() * kBodySize);
}

void BM_HTTPContentLength(benchmark::State& state) { ReadHTTP(state, LoopbackServer::kHTTPLength); }
void BM_HTTPChunked(benchmark::State& state) { ReadHTTP(state, LoopbackServer::kHTTPChunked); }

void BM_FTPPassiveRetrieve(benchmark::State& state) {
  LoopbackServer server(LoopbackServer::kFTP);
  Context c;
  std::vector<char> buffer(kBlockSize + 1);
  for (auto _ : state) {
    FTPSession session(c.ts, sstring(server.Address().c_str()), "user", "password", true);
    // Login, passive-mode setup and the closing dialogue are timed along with the transfer.
    session.OpenFile("/access.log");
    int64_t total = 0;
    for (int64_t n; (n = session.Read(buffer.data(), kBlockSize)) > 0;) total += n;
    session.CloseFile();
    session.Close();
    if (total != kBodySize) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(state.iterations() * kBodySize);
}

}  // namespace

// Wall time is used because the sending happens in another thread and the reader spends part of
// its time blocked, neither of which the reader's CPU time would show.
BENCHMARK(BM_PlainRecvLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HTTPContentLength)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HTTPChunked)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FTPPassiveRetrieve)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
