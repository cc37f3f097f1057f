// The HTTP client: Python's HTTP server for plain requests, 404 and downloads, and a
// scripted server for the request text, status lines, body framings (length, chunks,
// until the close), bounds of the response head and downloads that break.

#include "log/http_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/remote_test_support.h"

namespace fs = std::filesystem;

namespace {

// Serves connections one after another: connection i gets responses[i] (the last one
// again when there are fewer), sent after the request head has arrived, and is closed.
class ScriptedHTTPServer {
 public:
  explicit ScriptedHTTPServer(std::vector<std::string> responses)
      : responses_(std::move(responses)), thread_([this] { Serve(); }) {}
  ~ScriptedHTTPServer() {
    stop_.store(true);
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(listener_.port); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    for (size_t index = 0;; index++) {
      int connection = listener_.Accept(stop_);
      if (connection < 0) return;
      std::string request;
      char c;
      while (request.find("\r\n\r\n") == std::string::npos && recv(connection, &c, 1, 0) == 1) request.push_back(c);
      {
        std::lock_guard<std::mutex> hold(mutex_);
        requests_.push_back(request);
      }
      const std::string& response = responses_[std::min(index, responses_.size() - 1)];
      size_t done = 0;
      while (done < response.size()) {
        ssize_t n = send(connection, response.data() + done, response.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(connection);
    }
  }
  std::vector<std::string> responses_;
  std::atomic<bool> stop_{false};
  LoopbackListener listener_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

std::string ReadBody(HTTPSession& session, int64_t block = 5) {
  std::string body;
  std::vector<char> buffer(static_cast<size_t>(block));
  for (;;) {
    int64_t n = session.Read(buffer.data(), block);
    body.append(buffer.data(), static_cast<size_t>(n));
    if (n < block) break;
  }
  EXPECT_TRUE(session.atEnd);
  EXPECT_EQ(session.Read(buffer.data(), block), 0);
  return body;
}

}  // namespace

class HTTPSessionTest : public LocalSourceTest {};

// A real server: a file read in pieces, a missing file (404, also on the same session),
// and downloads to a local file.
TEST_F(HTTPSessionTest, RealServerFilesAndDownloads) {
  ScratchDir root;
  std::string log = NumberedLines("http", 200);
  WritePlain(root.path / "logs" / "a.log", log);
  HTTPTestServer server(root.str());
  HTTPSession session(c.ts, sstring(server.Address().c_str()), nullptr);
  EXPECT_STREQ(session.host.text, "127.0.0.1");
  EXPECT_EQ(session.port, server.Port());
  session.Get("/logs/a.log");
  EXPECT_EQ(session.contentLength, static_cast<int64_t>(log.size()));
  EXPECT_EQ(ReadBody(session, 1000), log);
  EXPECT_EQ(RaisedText(c.ts, [&] { session.Get("/logs/missing.log"); }),
            "No such file /logs/missing.log on server: server said \"HTTP/1.0 404 File not found\"");
  EXPECT_TRUE(session.notFound);

  ScratchDir local;
  std::string saved = local.str() + "/a.log";
  session.SaveURLToFile(c.ts, "/logs/a.log", sstring(saved.c_str()));
  EXPECT_EQ(ReadFileText(saved), log);
  session.SaveURLToFile(c.ts, "/logs/missing.log", sstring((local.str() + "/missing.log").c_str()));
  EXPECT_EQ(TreeOf(local.path), std::vector<std::string>{"a.log"});
}

// The request: request line, Host (the server text, or the text given), a close request;
// blanks in the path encoded, control characters refused before anything is sent.
// Bodies framed by a length (header name in any case), by chunks, or by the close.
TEST_F(HTTPSessionTest, RequestsAndBodyFramings) {
  ScriptedHTTPServer server({"HTTP/1.1 200 OK\r\ncontent-length :  11\r\nX-Other: 1\r\n\r\nhello worldIGNORED",
                             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "6;name=value\r\nchunk \r\n"
                             "A\r\nof chunked\r\n"
                             "1\r\n\n\r\n0\r\nTrailer: x\r\n\r\n",
                             "HTTP/1.0 200 OK\r\n\r\nuntil the close\n"});
  HTTPSession session(c.ts, sstring(server.Address().c_str()), nullptr);
  session.Get("/logs/a log.txt");
  EXPECT_EQ(session.contentLength, 11);
  EXPECT_EQ(ReadBody(session), "hello world");
  HTTPSession named(c.ts, sstring(server.Address().c_str()), "logs.example.com");
  named.Get("/b");
  EXPECT_TRUE(named.chunked);
  EXPECT_EQ(ReadBody(named, 4), "chunk of chunked\n");
  named.Get("/c");
  EXPECT_EQ(ReadBody(named, 100), "until the close\n");
  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], "GET /logs/a%20log.txt HTTP/1.1\r\nHost: " + server.Address() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(requests[1], "GET /b HTTP/1.1\r\nHost: logs.example.com\r\nConnection: close\r\n\r\n");

  EXPECT_EQ(RaisedMessage(c.ts, [&] { named.Get("/x\r\nEvil: yes"); }), "$lang_messages.ERROR_HTTP_BAD_REQUEST_TEXT");
  EXPECT_EQ(server.Requests().size(), 3u);
}

// Only a 200 status line is a success; the status line is shown as it came, never
// expanded.
TEST_F(HTTPSessionTest, StatusLines) {
  struct Case {
    std::string status;
    std::string raised;
  };
  std::vector<Case> cases = {
      {"HTTP/1.1 200 OK", "<nothing raised>"},
      {"HTTP/1.0 200 OK", "<nothing raised>"},
      {"HTTP/1.1 200", "Error getting file /a on server: server said \"HTTP/1.1 200\""},
      {"HTTP/1.1 301 Moved Permanently", "Error getting file /a on server: server said \"HTTP/1.1 301 Moved Permanently\""},
      {"HTTP/1.1 206 Partial Content", "Error getting file /a on server: server said \"HTTP/1.1 206 Partial Content\""},
      {"HTTP/1.1 500 $lang_messages.ERROR_READ_FILE {=1+1=}",
       "Error getting file /a on server: server said \"HTTP/1.1 500 $lang_messages.ERROR_READ_FILE {=1+1=}\""},
      {"ICY 200 OK", "Error getting file /a on server: server said \"ICY 200 OK\""},
  };
  for (const Case& k : cases) {
    ScriptedHTTPServer server({k.status + "\r\nContent-Length: 0\r\n\r\n"});
    HTTPSession session(c.ts, sstring(server.Address().c_str()), nullptr);
    EXPECT_EQ(RaisedText(c.ts, [&] { session.Get("/a"); }), k.raised) << k.status;
    EXPECT_FALSE(session.notFound);
  }
}

// What cannot be read raises: an oversized head line, too many header lines, a body
// shorter than its length, a damaged chunk size, a transfer coding other than chunked.
TEST_F(HTTPSessionTest, BadResponsesRaise) {
  std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 150; i++) manyHeaders += "X-" + std::to_string(i) + ": y\r\n";
  struct Case {
    std::string response;
    std::string raised;
  };
  std::string prefix = "The HTTP server 127.0.0.1 answered the request for '/a' in a way that cannot be read: ";
  std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(9000, 'x') + "\r\n\r\n", prefix + "a line of it is too long"},
      {manyHeaders + "\r\n", prefix + "more header lines than are accepted"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", prefix + "its Content-Length cannot be read"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", prefix + "its transfer coding is not chunked"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this",
       "The transfer of '/a' from the HTTP server 127.0.0.1 ended early: the connection was closed"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", prefix + "a chunk size cannot be read"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc",
       "The transfer of '/a' from the HTTP server 127.0.0.1 ended early: the connection was closed"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\n", prefix + "a chunk size is out of range"},
  };
  for (const Case& k : cases) {
    ScriptedHTTPServer server({k.response});
    HTTPSession session(c.ts, sstring(server.Address().c_str()), nullptr);
    EXPECT_EQ(RaisedText(c.ts,
                         [&] {
                           session.Get("/a");
                           ReadBody(session, 100);
                         }),
              k.raised)
        << k.response.substr(0, 60);
  }
}

// A download whose connection breaks starts again on a new connection; the local file
// holds only a complete body. Ten broken attempts raise and leave nothing behind (an
// older file of that name stays as it was); a response without a length is refused.
TEST_F(HTTPSessionTest, DownloadsRetryAndNeverLeavePartialFiles) {
  std::string body = NumberedLines("download", 50);
  std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string broken = whole.substr(0, whole.size() - 100);
  ScratchDir local;
  std::string target = local.str() + "/geo.dat";
  {
    ScriptedHTTPServer server({broken, broken, whole});
    HTTPSession session(c.ts, sstring(server.Address().c_str()), nullptr);
    session.SaveURLToFile(c.ts, "/geo.dat", sstring(target.c_str()));
    EXPECT_EQ(ReadFileText(target), body);
    EXPECT_EQ(server.Requests().size(), 3u);
  }
  TestCertificates::WriteText(target, "older file\n");
  for (const std::string& failing : {broken, std::string("HTTP/1.0 200 OK\r\n\r\nno length\n")}) {
    ScriptedHTTPServer server({failing});
    HTTPSession session(c.ts, sstring(server.Address().c_str()), nullptr);
    EXPECT_EQ(RaisedMessage(c.ts, [&] { session.SaveURLToFile(c.ts, "/geo.dat?token=abc", sstring(target.c_str())); }),
              "$lang_messages.ERROR_HTTP_DOWNLOAD_FAILED");
    EXPECT_EQ(server.Requests().size(), 10u);
    EXPECT_EQ(ReadFileText(target), "older file\n");
    EXPECT_EQ(TreeOf(local.path), std::vector<std::string>{"geo.dat"});
  }
  // The message hides secret query values.
  ScriptedHTTPServer server({broken});
  HTTPSession session(c.ts, sstring(server.Address().c_str()), nullptr);
  std::string text = RaisedText(c.ts, [&] { session.SaveURLToFile(c.ts, "/geo.dat?token=abc", sstring(target.c_str())); });
  EXPECT_EQ(text.rfind("Could not download '/geo.dat?token=<hidden>' from the HTTP server 127.0.0.1 (", 0), 0u) << text;
}
