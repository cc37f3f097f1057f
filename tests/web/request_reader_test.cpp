// Reading requests: where a request ends, what its three texts hold, the flags it leaves
// on the connection, and the requests that are refused.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "memory_socket.h"
#include "net/unix_socket.h"
#include "test_support.h"
#include "web/server_util.h"

namespace {

struct ReadResult {
  HTTPRequestText request;
  std::string unread;
  bool http11 = false;
  bool lastRequest = false;
  bool timedOut = false;
  bool remoteClose = false;
  std::string written;
};

ReadResult ReadPieces(const std::vector<std::string>& pieces, const HTTPRequestLimits& limits = HTTPRequestLimits(),
                      bool silentAtEnd = false) {
  TestContext c;
  MemorySocket socket(c.ts, pieces, silentAtEnd);
  ReadResult result;
  GetHTTPRequest(c.ts, &socket, result.unread, limits, result.request);
  result.http11 = socket.isHTTP11;
  result.lastRequest = socket.lastRequest;
  result.timedOut = socket.timedOut;
  result.remoteClose = socket.remoteClose;
  result.written = socket.written;
  return result;
}

const std::string kGet = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(RequestReaderTest, AGetEndsAtItsEmptyLineAndItsHeaderTextEndsWithTheLastCR) {
  ReadResult r = ReadPieces({kGet});
  EXPECT_EQ(r.request.refusal, 0);
  EXPECT_EQ(r.request.headers, "GET /a HTTP/1.1\r\nHost: x\r");
  EXPECT_EQ(r.request.body, "");
  EXPECT_EQ(r.request.message, kGet);
  EXPECT_TRUE(r.http11);
  EXPECT_FALSE(r.lastRequest);
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.remoteClose);
}

TEST(RequestReaderTest, BodiesAreReadToTheirLengthHoweverTheBytesArrive) {
  std::string body(1000, 'b');
  body[10] = '\0';  // bytes, not text: a NUL does not end the body
  body[999] = 'z';
  std::string head = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
  const std::vector<std::vector<std::string>> splits = {
      {head + body},
      {head, body},
      {head + body.substr(0, 300), body.substr(300)},
      {head.substr(0, 7), head.substr(7, 40), head.substr(47) + body.substr(0, 1), body.substr(1, 500), body.substr(501)},
  };
  for (const auto& pieces : splits) {
    ReadResult r = ReadPieces(pieces);
    EXPECT_EQ(r.request.refusal, 0);
    EXPECT_EQ(r.request.body, body);
    EXPECT_EQ(r.request.message, head + body);
    EXPECT_EQ(r.unread, "");
  }
}

TEST(RequestReaderTest, HeaderNamesAreMatchedInAnyLetterCaseAndOnlyAtLineStarts) {
  // A lower-case content-length still takes the body.
  ReadResult lower = ReadPieces({"POST / HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\n\r\n", "abc"});
  EXPECT_EQ(lower.request.body, "abc");
  // Header-like text inside another header's value is no header.
  ReadResult inValue = ReadPieces({"GET / HTTP/1.1\r\nX-Note: Content-Length: 5\r\nReferer: a Connection: close\r\n\r\n"});
  EXPECT_EQ(inValue.request.body, "");
  EXPECT_FALSE(inValue.lastRequest);
  // A blank before the colon still names the header.
  ReadResult blank = ReadPieces({"POST / HTTP/1.1\r\nContent-Length : 2\r\n\r\nok"});
  EXPECT_EQ(blank.request.body, "ok");
}

TEST(RequestReaderTest, ConnectionAndVersionFlags) {
  struct Case {
    std::string request;
    bool http11;
    bool lastRequest;
  };
  const Case cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, true},
      {"GET / HTTP/1.1\r\nHost: x\r\nconnection: Keep-Alive, CLOSE\r\n\r\n", true, true},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n", true, false},
      {"GET /HTTP/1.1 HTTP/1.0\r\n\r\n", false, false},
  };
  for (const Case& c : cases) {
    ReadResult r = ReadPieces({c.request});
    EXPECT_EQ(r.http11, c.http11) << c.request;
    EXPECT_EQ(r.lastRequest, c.lastRequest) << c.request;
  }
}

TEST(RequestReaderTest, ExpectContinueIsAnsweredOnceBeforeTheBodyIsRead) {
  ReadResult r = ReadPieces({"PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", "da", "ta"});
  EXPECT_EQ(r.written, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(r.request.body, "data");

  // The interim reply goes out while the body is still unread.
  TestContext c;
  MemorySocket socket(c.ts, {"PUT / HTTP/1.1\r\nHost: x\r\nexpect: 100-Continue\r\nContent-Length: 4\r\n\r\n", "data"});
  std::string unread;
  HTTPRequestText request;
  GetHTTPRequest(c.ts, &socket, unread, HTTPRequestLimits(), request);
  ASSERT_EQ(socket.writtenWhileUnread.size(), 1u);
  EXPECT_EQ(socket.writtenWhileUnread[0], 1u);

  // A body that came with the header block needs no interim reply.
  ReadResult whole = ReadPieces({"PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\ndata"});
  EXPECT_EQ(whole.written, "");
  EXPECT_EQ(whole.request.body, "data");
}

TEST(RequestReaderTest, PipelinedRequestsAreReadOneAtATime) {
  std::string post = "POST /1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";
  std::string get = "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n";
  TestContext c;
  MemorySocket socket(c.ts, {post + get + get.substr(0, 5), get.substr(5)});
  std::string unread;
  HTTPRequestText first, second, third;
  GetHTTPRequest(c.ts, &socket, unread, HTTPRequestLimits(), first);
  EXPECT_EQ(first.message, post);
  EXPECT_EQ(first.body, "hi");
  EXPECT_EQ(unread, get + get.substr(0, 5));
  GetHTTPRequest(c.ts, &socket, unread, HTTPRequestLimits(), second);
  EXPECT_EQ(second.message, get);
  GetHTTPRequest(c.ts, &socket, unread, HTTPRequestLimits(), third);
  EXPECT_EQ(third.message, get);
  EXPECT_EQ(unread, "");
  EXPECT_FALSE(socket.remoteClose);
}

TEST(RequestReaderTest, EmptyLinesBeforeARequestAreSkipped) {
  ReadResult r = ReadPieces({"\r\n\r\n\n", kGet});
  EXPECT_EQ(r.request.message, kGet);
  EXPECT_EQ(r.request.headers, "GET /a HTTP/1.1\r\nHost: x\r");
}

TEST(RequestReaderTest, MalformedAndOversizedRequestsAreRefused) {
  HTTPRequestLimits limits;
  limits.maximumHeaderBytes = 200;
  limits.maximumBodyBytes = 100;
  std::string longHeader = "X-Long: " + std::string(300, 'a') + "\r\n";
  struct Case {
    std::vector<std::string> pieces;
    int refusal;
  };
  const std::vector<Case> cases = {
      {{"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n"}, 400},
      {{"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"}, 400},
      {{"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1 2\r\n\r\n"}, 400},
      {{"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\n"}, 400},
      {{"POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n"}, 400},
      {{"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n"}, 400},
      {{"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"}, 400},
      {{"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, 411},
      {{"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n"}, 413},
      {{"GET / HTTP/1.1\r\nHost: x\r\n" + longHeader + "\r\n"}, 431},
      {{"GET / HTTP/1.1\r\nHost: x\r\n" + longHeader}, 431},  // refused before its end arrives
  };
  for (const Case& c : cases) {
    ReadResult r = ReadPieces(c.pieces, limits, true);
    EXPECT_EQ(r.request.refusal, c.refusal) << c.pieces[0];
    EXPECT_EQ(r.request.message, "") << c.pieces[0];
  }
  // Two equal lengths and a length at the limit are fine.
  ReadResult equal = ReadPieces({"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc"}, limits);
  EXPECT_EQ(equal.request.refusal, 0);
  EXPECT_EQ(equal.request.body, "abc");
  ReadResult atLimit =
      ReadPieces({"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'q')}, limits);
  EXPECT_EQ(atLimit.request.refusal, 0);
  EXPECT_EQ(atLimit.request.body.size(), 100u);
}

TEST(RequestReaderTest, APeerThatClosesOrFallsSilentEndsTheRequestWithNothing) {
  struct Case {
    std::vector<std::string> pieces;
    bool silent;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"GET / HTTP/1.1\r\nHo"}, false},
      {{"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"}, false},
      {{}, true},
      {{"GET / HTTP/1.1\r\nHo"}, true},
      {{"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"}, true},
  };
  for (const Case& c : cases) {
    ReadResult r = ReadPieces(c.pieces, HTTPRequestLimits(), c.silent);
    EXPECT_EQ(r.timedOut, c.silent);
    EXPECT_EQ(r.remoteClose, !c.silent);
    EXPECT_EQ(r.request.message, "");
    EXPECT_EQ(r.request.headers, "");
    EXPECT_EQ(r.request.body, "");
    EXPECT_EQ(r.request.refusal, 0);
  }
}

TEST(RequestReaderTest, ReadsWaitTheIdleTimeBeforeARequestAndTheHeaderTimeWithinOne) {
  HTTPRequestLimits limits;
  limits.idleSeconds = 50;
  limits.headerSeconds = 7;
  limits.bodyReadSeconds = 20;
  TestContext c;
  MemorySocket socket(c.ts, {"POST / HTTP/1.1\r\n", "Host: x\r\nContent-Length: 2\r\n\r\n", "a", "b"});
  std::string unread;
  HTTPRequestText request;
  GetHTTPRequest(c.ts, &socket, unread, limits, request);
  ASSERT_EQ(socket.readTimeouts.size(), 4u);
  EXPECT_EQ(socket.readTimeouts[0], 50);
  EXPECT_LE(socket.readTimeouts[1], 7);
  EXPECT_GE(socket.readTimeouts[1], 6);
  EXPECT_EQ(socket.readTimeouts[2], 20);
  EXPECT_EQ(socket.readTimeouts[3], 20);
  EXPECT_EQ(socket.timeout, 60);  // the socket's own wait is left as it was
}

// A client that sends its header block a byte at a time, never finishing it, is cut off
// when the header time is up, although every single byte comes well within it.
TEST(RequestReaderTest, ATricklingHeaderBlockIsCutOffAtTheHeaderDeadline) {
  TestContext c;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::atomic<bool> stop{false};
  std::thread client([&] {
    const std::string text = "GET / HTTP/1.1\r\nX-Slow: " + std::string(1000, 'a');
    for (size_t i = 0; i < text.size() && !stop.load(); i++) {
      if (send(pair[1], &text[i], 1, MSG_NOSIGNAL) != 1) break;
      usleep(50 * 1000);
    }
  });
  UnixSocket socket(c.ts, pair[0], false);
  HTTPRequestLimits limits;
  limits.headerSeconds = 1;
  std::string unread;
  HTTPRequestText request;
  GetHTTPRequest(c.ts, &socket, unread, limits, request);
  stop = true;
  client.join();
  close(pair[1]);
  EXPECT_TRUE(socket.timedOut);
  EXPECT_FALSE(socket.remoteClose);
  EXPECT_EQ(request.message, "");
}

TEST(RequestHeadersTest, TheServersOwnHeadersAreDroppedFromWhatTheClientSent) {
  HTTPRequestText request;
  request.headers =
      "POST /x HTTP/1.1\r\nHost: h\r\nsource-ip: 6.6.6.6\r\nX-Source-IP: kept\r\nSTATS-SERVER-IP: 1.1.1.1\r\n"
      "Stats-Server-Port : 1\r\nVedIvuzidarInfoDir: /tmp/evil\r\n\tcontinued\r\nMaster-PID: 1\r\n"
      "Quorlin-CGI-Mode: true\r\nCookie: a=b\r";
  request.body = "Source-IP: in the body stays";
  request.message = request.headers + "\n\r\n" + request.body;
  DropInternalHeaders(request);
  EXPECT_EQ(request.headers, "POST /x HTTP/1.1\r\nHost: h\r\nX-Source-IP: kept\r\nCookie: a=b\r");
  EXPECT_EQ(request.message, request.headers + "\n\r\n" + request.body);

  HTTPRequestText clean;
  clean.headers = "GET / HTTP/1.1\nHost: h\r";
  clean.message = "GET / HTTP/1.1\nHost: h\r\n\r\n";
  DropInternalHeaders(clean);
  EXPECT_EQ(clean.message, "GET / HTTP/1.1\nHost: h\r\n\r\n");
}

TEST(RequestHeadersTest, HeaderLookups) {
  std::string headers = "GET / HTTP/1.1\r\nHost:  example.org \r\nConnection: keep-alive, Upgrade\r";
  std::string value;
  EXPECT_TRUE(FindHTTPHeader(headers, "host", &value));
  EXPECT_EQ(value, "example.org");
  EXPECT_FALSE(FindHTTPHeader(headers, "Hos", nullptr));
  EXPECT_FALSE(FindHTTPHeader("Host: x\r\nGET / HTTP/1.1\r", "Referer", nullptr));
  EXPECT_FALSE(FindHTTPHeader("Host: only a request line\r", "Host", nullptr));
  EXPECT_TRUE(HTTPHeaderHasToken(headers, "CONNECTION", "upgrade"));
  EXPECT_FALSE(HTTPHeaderHasToken(headers, "Connection", "close"));
  EXPECT_EQ(RequestLineVersion(headers), "HTTP/1.1");
  EXPECT_EQ(RequestLineVersion("GET\r"), "");
}

}  // namespace
