// The serving half of the web server inside the test process: a listener on a free
// loopback port, the workers and the accept loop, with a request handler of the test's
// own answering some paths in process. Each test talks to it over real connections.

#include <gtest/gtest.h>

#include <chrono>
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
  Start();
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0x10\r\n\r\n", "HTTP/1.1 400 Bad Request"},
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

TEST_F(HTTPServerTest, AtMostNPlusOneConnectionsWaitWhileEveryWorkerIsBusy) {
  Start("1");  // two workers; at most two connections wait
  HTTPClient busy1(port), busy2(port);
  // A worker stays with its connection: these two let theirs go after the answer.
  ASSERT_TRUE(busy1.Send("GET /block HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(busy2.Send("GET /block HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(WaitForBlocked(2));
  // Accepted in this order by the one accepting thread: two wait, the third is turned
  // away without a reply.
  HTTPClient waiting1(port), waiting2(port), refused(port);
  ASSERT_TRUE(waiting1.Send(kEcho));
  ASSERT_TRUE(waiting2.Send(kEcho));
  EXPECT_TRUE(refused.ClosedByServer());
  Release();
  EXPECT_EQ(busy1.ReadResponse().body, "released");
  EXPECT_EQ(busy2.ReadResponse().body, "released");
  EXPECT_EQ(waiting1.ReadResponse().statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(waiting2.ReadResponse().statusLine, "HTTP/1.1 200 OK");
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

}  // namespace
