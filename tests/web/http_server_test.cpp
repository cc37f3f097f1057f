// The serving half of the web server inside the test process: a listener on a free
// loopback port, the workers and the accept loop, with a request handler of the test's
// own answering some paths in process. Each test talks to it over real connections.

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "core/errors.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "http_client.h"
#include "net/net_test_support.h"
#include "net/unix_socket.h"
#include "net/pisocket.h"
#include "web/http_server.h"
#include "web/request_handler.h"
#include "web/server_util.h"

namespace {

// Paths the test handler answers; every other request is a dynamic page.
struct HandlerState {
  std::mutex lock;
  std::condition_variable changed;
  int blocked = 0;
  bool released = false;
};

HandlerState& Handler() {
  static HandlerState* state = new HandlerState();
  return *state;
}

std::string RequestPath(const std::string& headers) {
  size_t start = headers.find(' ');
  if (start == std::string::npos) return std::string();
  size_t end = headers.find(' ', start + 1);
  return headers.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

void Answer(ThreadStruct* ts, const std::string& body) {
  SendHeader(ts, "200 OK", "text/plain", static_cast<int64_t>(body.size()), true, false);
  ts->Output(body.c_str());
}

bool TestHandler(ThreadStruct* ts, const HTTPRequestText& request, PISocket* connection, const sstring& peer) {
  std::string path = RequestPath(request.headers);
  if (path == "/echo") {
    Answer(ts, "peer=" + std::string(peer.text) + "\nbody=" + request.body + "\nheaders=" + request.headers);
    return true;
  }
  if (path == "/raise") RAISE_MESSAGE(ts, "Internal: the test handler failed");
  if (path == "/late") RAISE_MESSAGE(ts, "Timeout while waiting for IPC file to appear (Task-ResultWritten_7)");
  if (path == "/partial") {
    SendHeader(ts, "200 OK", "text/plain", 100, true, false);
    ts->Output("half a page");
    RAISE_MESSAGE(ts, "Internal: the test handler failed halfway");
  }
  if (path == "/block") {
    HandlerState& state = Handler();
    std::unique_lock<std::mutex> hold(state.lock);
    state.blocked++;
    state.changed.notify_all();
    state.changed.wait(hold, [&] { return state.released; });
    hold.unlock();
    Answer(ts, "released");
    return true;
  }
  return false;
}

struct ServingStateGuard {
  bool started = IsWebServerStarted();
  ~ServingStateGuard() {
    SetWebServerStarted(started);
    SetInProcessRequestHandler(nullptr);
  }
};

class HTTPServerTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  std::string data = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c{data};
  ServingStateGuard guard;
  std::unique_ptr<ThreadStruct> acceptContext;
  std::thread acceptThread;
  uint16_t port = 0;

  void SetUp() override {
    HandlerState& state = Handler();
    std::lock_guard<std::mutex> hold(state.lock);
    state.blocked = 0;
    state.released = false;
  }

  void TearDown() override {
    Release();
    if (acceptThread.joinable()) {
      StopServing(c.ts);
      acceptThread.join();
    }
    acceptContext.reset();
  }

  void SetPreference(const char* path, const char* value) { config_set_string(c.ts, c.gs->preferences, path, value); }

  void Start(const char* maximumThreads = "2") {
    SetPreference("server.server_hostname", "127.0.0.1");
    SetPreference("server.maximum_number_of_threads", maximumThreads);
    SetInProcessRequestHandler(TestHandler);
    int listener = StartListening(c.ts, 0, false);
    port = c.gs->webServerPort;
    BeginServing(c.ts, listener);
    StartConnectionWorkers(c.ts);
    acceptContext = std::make_unique<ThreadStruct>(c.gs);
    ThreadStruct* acceptTs = acceptContext.get();
    acceptThread = std::thread([acceptTs, listener] { AcceptConnections(acceptTs, listener); });
  }

  void Release() {
    HandlerState& state = Handler();
    std::lock_guard<std::mutex> hold(state.lock);
    state.released = true;
    state.changed.notify_all();
  }

  // Waits until n requests wait in the blocking handler.
  bool WaitForBlocked(int n) {
    HandlerState& state = Handler();
    std::unique_lock<std::mutex> hold(state.lock);
    return state.changed.wait_for(hold, std::chrono::seconds(30), [&] { return state.blocked >= n; });
  }
};

const char kEcho[] = "GET /echo HTTP/1.1\r\nHost: test\r\n\r\n";

TEST_F(HTTPServerTest, AnHTTP11RequestWithoutHostGetsTheFixed400AndTheConnectionStaysOpen) {
  Start();
  HTTPClient client(port);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send("GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n"));
  HTTPResponse missing = client.ReadResponse();
  EXPECT_EQ(missing.statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(missing.Header("Content-Length"), "197");
  EXPECT_EQ(missing.body.size(), 197u);
  EXPECT_NE(missing.body.find("<h2>No Host: header received</h2>"), std::string::npos);
  // A host header in lower case is a host header.
  ASSERT_TRUE(client.Send("GET /echo HTTP/1.1\r\nhost: test\r\n\r\n"));
  HTTPResponse answered = client.ReadResponse();
  EXPECT_EQ(answered.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answered.Header("Connection"), "Keep-Alive");
}

TEST_F(HTTPServerTest, ConnectionsStayOpenOnlyForHTTP11WithoutACloseRequest) {
  Start();
  struct Case {
    std::string request;
    bool staysOpen;
    std::string connectionHeader;
  };
  const Case cases[] = {
      {kEcho, true, "Keep-Alive"},
      {"GET /echo HTTP/1.0\r\n\r\n", false, "<none>"},
      {"GET /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false, "close"},
      {"GET /echo HTTP/1.1\r\nHost: t\r\nconnection: CLOSE\r\n\r\n", false, "close"},
      {"GET /echo HTTP/1.1\r\nHost: t\r\nUser-Agent: Opera/9.80\r\n\r\n", false, "close"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\nConnection: close", true, "Keep-Alive"},
  };
  for (const Case& c : cases) {
    HTTPClient client(port);
    ASSERT_TRUE(client.Send(c.request));
    HTTPResponse first = client.ReadResponse();
    EXPECT_NE(first.statusLine.find(" 200 OK"), std::string::npos) << c.request;
    EXPECT_EQ(first.Header("Connection"), c.connectionHeader) << c.request;
    if (c.staysOpen) {
      ASSERT_TRUE(client.Send(kEcho));
      EXPECT_EQ(client.ReadResponse().statusLine, "HTTP/1.1 200 OK") << c.request;
    } else {
      EXPECT_TRUE(client.ClosedByServer()) << c.request;
    }
  }
}

TEST_F(HTTPServerTest, AnExpectedContinueComesBeforeTheBodyIsSent) {
  Start();
  HTTPClient client(port);
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(client.ReadBytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("hello"));
  HTTPResponse response = client.ReadResponse();
  EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK");
  EXPECT_NE(response.body.find("body=hello\n"), std::string::npos);
}

TEST_F(HTTPServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Start();
  HTTPClient client(port);
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nfirst"
                          "POST /echo HTTP/1.1\r\nHost: t\r\ncontent-length: 6\r\n\r\nsecond" +
                          std::string(kEcho)));
  EXPECT_NE(client.ReadResponse().body.find("body=first\n"), std::string::npos);
  EXPECT_NE(client.ReadResponse().body.find("body=second\n"), std::string::npos);
  EXPECT_NE(client.ReadResponse().body.find("body=\n"), std::string::npos);
}

TEST_F(HTTPServerTest, BadOrOversizedRequestsAreRefusedAndTheConnectionCloses) {
  SetPreference("server.maximum_request_body_size", "10 bytes");
  SetPreference("server.request_header_timeout", "300");
  Start();
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0x10\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // A blank before the colon: some servers take the length and some do not.
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length : 5\r\n\r\nhello", "HTTP/1.1 400 Bad Request"},
      // A bare line feed: refused at once, not left to wait for the header deadline.
      {"GET /echo HTTP/1.1\nHost: t\n\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 411 Length Required"},
      {"GET /echo HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    HTTPClient client(port);
    client.Send(c.request);
    HTTPResponse response = client.ReadResponse();
    EXPECT_EQ(response.statusLine, c.status);
    EXPECT_EQ(response.Header("Connection"), "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
}

TEST_F(HTTPServerTest, AFailingHandlerGetsAnErrorReplyAndTheWorkersServeOn) {
  Start("1");  // two workers, each of which meets several failures
  for (int i = 0; i < 5; i++) {
    HTTPClient client(port);
    ASSERT_TRUE(client.Send("GET /raise HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(client.ReadResponse().statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    HTTPClient client(port);
    ASSERT_TRUE(client.Send("GET /late HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(client.ReadResponse().statusLine, "HTTP/1.1 504 Gateway Timeout");
  }
  {
    // Nothing of the half-written page had left: the client sees the error alone.
    HTTPClient client(port);
    ASSERT_TRUE(client.Send("GET /partial HTTP/1.1\r\nHost: t\r\n\r\n"));
    HTTPResponse response = client.ReadResponse();
    EXPECT_EQ(response.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(response.body.find("half a page"), std::string::npos);
  }
  HTTPClient client(port);
  ASSERT_TRUE(client.Send(kEcho));
  EXPECT_EQ(client.ReadResponse().statusLine, "HTTP/1.1 200 OK");
}

TEST_F(HTTPServerTest, AHandlerThatEndsWithoutAResultGets502AndTheWorkerServesOn) {
  // A handler program that ends at once, writing nothing.
  SetRequestHandlerProgram("/bin/false");
  struct Restore {
    ~Restore() { SetRequestHandlerProgram(""); }
  } restore;
  Start("1");
  {
    HTTPClient client(port);
    ASSERT_TRUE(client.Send("GET /?dp=index HTTP/1.1\r\nHost: t\r\n\r\n"));
    HTTPResponse page = client.ReadResponse();
    EXPECT_EQ(page.statusLine, "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(page.Header("Content-length"), std::to_string(page.body.size()));
  }
  // The only worker is still there, and no request file is left behind.
  HTTPClient client(port);
  ASSERT_TRUE(client.Send(kEcho));
  EXPECT_EQ(client.ReadResponse().statusLine, "HTTP/1.1 200 OK");
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(data) / "IPC"))
    EXPECT_NE(entry.path().filename().string().rfind("HTTPRequest-", 0), 0u) << entry.path();
}

TEST_F(HTTPServerTest, HeadersThatOnlyTheServerWritesAreDroppedFromRequests) {
  Start();
  HTTPClient client(port);
  ASSERT_TRUE(client.Send(
      "GET /echo HTTP/1.1\r\nHost: t\r\nsource-ip: 6.6.6.6\r\nMaster-PID: 1\r\nQuorlin-CGI-Mode: true\r\n"
      "X-Kept: yes\r\n\r\n"));
  HTTPResponse response = client.ReadResponse();
  EXPECT_NE(response.body.find("peer=127.0.0.1\n"), std::string::npos);
  EXPECT_NE(response.body.find("X-Kept: yes"), std::string::npos);
  EXPECT_EQ(response.body.find("6.6.6.6"), std::string::npos);
  EXPECT_EQ(response.body.find("Master-PID"), std::string::npos);
  EXPECT_EQ(response.body.find("Quorlin-CGI-Mode"), std::string::npos);
}

TEST_F(HTTPServerTest, AtMostNPlusOneRequestsWaitWhileEveryWorkerIsBusy) {
  Start("1");  // two workers; at most two requests wait
  HTTPClient busy1(port), busy2(port);
  ASSERT_TRUE(busy1.Send("GET /block HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(busy2.Send("GET /block HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(WaitForBlocked(2));
  // Of three more requests two wait; the connection of the one that comes last is
  // closed without a reply.
  std::vector<std::unique_ptr<HTTPClient>> clients;
  std::vector<struct pollfd> entries;
  for (int i = 0; i < 3; i++) {
    clients.push_back(std::make_unique<HTTPClient>(port));
    ASSERT_TRUE(clients.back()->Send(kEcho));
    entries.push_back({clients.back()->Handle(), POLLIN, 0});
  }
  ASSERT_EQ(poll(entries.data(), entries.size(), 30000), 1);
  size_t refused = 0;
  while (entries[refused].revents == 0) refused++;
  EXPECT_TRUE(clients[refused]->ClosedByServer());
  Release();
  EXPECT_EQ(busy1.ReadResponse().body, "released");
  EXPECT_EQ(busy2.ReadResponse().body, "released");
  for (size_t i = 0; i < clients.size(); i++) {
    if (i != refused) {
      EXPECT_EQ(clients[i]->ReadResponse().statusLine, "HTTP/1.1 200 OK") << i;
    }
  }
}

// Clients that send slowly: each connects from one of several loopback addresses, sends
// the first part of its request at once and then one byte every fifth of a second,
// never finishing. Noted is when each one's deadline began to run at the latest and when
// the server closed it.
class SlowClients {
 public:
  using Clock = std::chrono::steady_clock;

  // count clients from 127.0.1.1, 127.0.1.2, ..., perAddress from each.
  void Add(uint16_t port, int count, int perAddress, const std::string& first, char trickled) {
    for (int i = 0; i < count; i++) {
      Client client;
      std::string from = "127.0.1." + std::to_string(1 + static_cast<int>(clients.size()) / perAddress);
      client.started = Clock::now();
      client.connection = std::make_unique<HTTPClient>(port, "127.0.0.1", from.c_str());
      ASSERT_TRUE(client.connection->Connected()) << from;
      // A body's deadline runs from its header block.
      if (first.find("\r\n\r\n") != std::string::npos) client.started = Clock::now();
      ASSERT_TRUE(client.connection->Send(first));
      client.trickled = trickled;
      clients.push_back(std::move(client));
    }
  }

  // Starts trickling; it goes on until the server has closed every client (or a minute
  // has passed).
  void Trickle() {
    trickler = std::thread([this] {
      auto end = Clock::now() + std::chrono::seconds(60);
      while (Clock::now() < end) {
        std::vector<struct pollfd> entries;
        std::vector<size_t> open;
        for (size_t i = 0; i < clients.size(); i++) {
          if (clients[i].closed.load()) continue;
          entries.push_back({clients[i].connection->Handle(), POLLIN, 0});
          open.push_back(i);
        }
        if (open.empty()) return;
        // Waiting for the server to close one, a fifth of a second at most.
        if (poll(entries.data(), entries.size(), 200) > 0) {
          for (size_t k = 0; k < entries.size(); k++) {
            if (entries[k].revents == 0) continue;
            Client& client = clients[open[k]];
            if (client.connection->ClosedByServer(0)) {
              client.closedAt = Clock::now();
              client.closed.store(true);
            }
          }
          continue;
        }
        for (size_t i : open) clients[i].connection->Send(std::string(1, clients[i].trickled));
      }
    });
  }

  void WaitUntilAllClosed() {
    if (trickler.joinable()) trickler.join();
  }
  ~SlowClients() { WaitUntilAllClosed(); }

  int OpenCount() const {
    int open = 0;
    for (const Client& client : clients) open += client.closed.load() ? 0 : 1;
    return open;
  }

  // The seconds from each client's start to its close (-1 while open), from index
  // `from` on.
  std::vector<double> LifeTimes(size_t from, size_t count) const {
    std::vector<double> times;
    for (size_t i = from; i < from + count && i < clients.size(); i++) {
      const Client& client = clients[i];
      times.push_back(client.closed.load()
                          ? std::chrono::duration<double>(client.closedAt - client.started).count()
                          : -1);
    }
    return times;
  }

 private:
  struct Client {
    std::unique_ptr<HTTPClient> connection;
    Clock::time_point started;
    Clock::time_point closedAt;
    std::atomic<bool> closed{false};
    char trickled = 'a';
    Client() = default;
    Client(Client&& other) noexcept
        : connection(std::move(other.connection)), started(other.started), closedAt(other.closedAt),
          closed(other.closed.load()), trickled(other.trickled) {}
  };
  std::vector<Client> clients;
  std::thread trickler;
};

TEST_F(HTTPServerTest, SlowClientsHoldNoWorkerAndAreClosedAtTheirDeadlines) {
  SetPreference("server.request_header_timeout", "3");
  SetPreference("server.request_body_timeout", "4");
  Start("2");  // four workers, at most three requests waiting
  SlowClients slow;
  // 100 header blocks that never end and 100 bodies that never end, from 20 addresses.
  slow.Add(port, 100, 10, "GET /echo HTTP/1.1\r\nHost: t\r\nX-Slow: ", 'a');
  slow.Add(port, 100, 10, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n", 'b');
  slow.Trickle();
  // Meanwhile another client is answered every time, pages and static files alike.
  int answered = 0;
  for (int i = 0; i < 20; i++) {
    HTTPClient client(port);
    ASSERT_TRUE(client.Send(i % 2 == 0 ? std::string(kEcho) : "GET /quorlin.css HTTP/1.1\r\nHost: t\r\n\r\n"));
    if (client.ReadResponse().statusLine == "HTTP/1.1 200 OK") answered++;
  }
  int stillOpen = slow.OpenCount();
  EXPECT_EQ(answered, 20);
  EXPECT_EQ(stillOpen, 200);  // they were all there while the other client was served

  slow.WaitUntilAllClosed();
  struct Batch {
    size_t from;
    double deadline;
  };
  for (const Batch& batch : {Batch{0, 3}, Batch{100, 4}}) {
    for (double seconds : slow.LifeTimes(batch.from, 100)) {
      EXPECT_GE(seconds, batch.deadline);
      EXPECT_LE(seconds, batch.deadline + 5);
    }
  }
}

TEST_F(HTTPServerTest, AClientAddressHasAtMostItsShareOfConnections) {
  SetPreference("server.maximum_connections_per_address", "3");
  Start();
  std::vector<std::unique_ptr<HTTPClient>> held;
  for (int i = 0; i < 3; i++) {
    held.push_back(std::make_unique<HTTPClient>(port));
    // Each of them is served, and stays open.
    ASSERT_TRUE(held.back()->Send(kEcho));
    EXPECT_EQ(held.back()->ReadResponse().statusLine, "HTTP/1.1 200 OK");
  }
  HTTPClient fourth(port);
  ASSERT_TRUE(fourth.Connected());
  fourth.Send(kEcho);
  EXPECT_TRUE(fourth.ClosedByServer());
  // Another address has its own share.
  HTTPClient other(port, "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(other.Send(kEcho));
  EXPECT_EQ(other.ReadResponse().statusLine, "HTTP/1.1 200 OK");
  // A connection that closes gives its place back (once the server has seen it go: on a
  // loaded machine that can take longer than a burst of attempts, so wait by the clock).
  held.pop_back();
  bool servedAgain = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!servedAgain && std::chrono::steady_clock::now() < giveUp) {
    HTTPClient again(port);
    again.Send(kEcho);
    servedAgain = again.ReadResponse().statusLine == "HTTP/1.1 200 OK";
    if (!servedAgain) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(servedAgain);
}

TEST_F(HTTPServerTest, HTTPSHandshakesThatStallHoldNoWorker) {
  std::filesystem::copy_file(Certificates().Path("good.crt"), std::filesystem::path(data) / "server.crt");
  std::filesystem::copy_file(Certificates().Path("good.key"), std::filesystem::path(data) / "server.key");
  SetPreference("server.https", "true");
  SetPreference("security.tls_ca_file", Certificates().Path("ca.crt").c_str());
  SetPreference("server.request_header_timeout", "3");
  Start("1");  // two workers
  // Connections that never begin their handshake, and some that stop within it (the
  // first bytes of a TLS ClientHello).
  std::vector<std::unique_ptr<HTTPClient>> stalled;
  for (int i = 0; i < 20; i++) {
    stalled.push_back(std::make_unique<HTTPClient>(port, "127.0.0.1", ("127.0.2." + std::to_string(1 + i)).c_str()));
    ASSERT_TRUE(stalled.back()->Connected());
    if (i % 2 == 1) {
      ASSERT_TRUE(stalled.back()->Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03", 10)));
    }
  }
  // A client that completes its handshake is answered.
  for (int i = 0; i < 3; i++) {
    UnixSocket client(c.ts, "127.0.0.1", port, false, true, true);
    ASSERT_TRUE(client.useSSL);
    ASSERT_TRUE(client.WriteString(c.ts, kEcho));
    EXPECT_EQ(std::string(client.ReadLine().text), "HTTP/1.1 200 OK");
  }
  // The stalled ones are closed at the header deadline.
  for (auto& connection : stalled) EXPECT_TRUE(connection->ClosedByServer());
}

TEST_F(HTTPServerTest, AThreadCountBelowOneStillServes) {
  Start("0");
  HTTPClient client(port);
  ASSERT_TRUE(client.Send(kEcho));
  EXPECT_EQ(client.ReadResponse().statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(MaximumNumberOfThreads(c.ts), 1);
}

TEST_F(HTTPServerTest, TheServersHeadersFollowTheClientsForTheHandlerProcess) {
  c.gs->serverHostname = "10.0.0.5";
  c.gs->webServerPort = 80;
  std::string message = "POST /x HTTP/1.1\r\nHost: h\r\nCookie: a=b\r\n\r\nbody\r\n\r\nmore";
  std::string added = AddServerHeaders(c.ts, message, "10.1.2.3");
  EXPECT_EQ(added, "POST /x HTTP/1.1\r\nHost: h\r\nCookie: a=b\r\nSource-IP: 10.1.2.3\r\nStats-Server-IP: 10.0.0.5\r\n"
                   "Stats-Server-Port: 80\r\nVedIvuzidarInfoDir: " +
                       std::string(get_log_analysis_info_directory_text()) + "\r\n\r\nbody\r\n\r\nmore");
  EXPECT_EQ(AddServerHeaders(c.ts, "GET / HTTP/1.0\r\n", "1.2.3.4"), "GET / HTTP/1.0\r\n");
}

// A server stopped from another thread (StopServing, as a program that runs a server
// inside it does) shuts down the listening socket and the connections being served,
// while the accepting thread closes the one and a worker the other: here the worker
// waits a moment for a following request on a kept connection, is woken by the shutdown
// and finds the connection ended. Each handle is shut down and closed in an order both
// threads agree on, never shut down once its number was closed (and perhaps given to
// another file); the thread checker's tree sees the race otherwise.
TEST_F(HTTPServerTest, AServerStoppedWhileAWorkerWaitsOnAKeptConnectionEndsCleanly) {
  for (int round = 0; round < 5; round++) {
    Start();
    HTTPClient client(port);
    ASSERT_TRUE(client.Send(kEcho));
    EXPECT_EQ(client.ReadResponse().statusLine, "HTTP/1.1 200 OK") << round;
    std::thread stopper([this] { StopServing(c.ts); });
    stopper.join();
    acceptThread.join();
    acceptContext.reset();
    EXPECT_FALSE(IsWebServerStarted()) << round;
    EXPECT_TRUE(client.ClosedByServer()) << round;
  }
}

}  // namespace
