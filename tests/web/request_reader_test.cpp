// Finding requests in the bytes of a connection: where a request ends, what its three
// texts hold, how the bytes may be cut, and the requests that are refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/server_util.h"

namespace {

using Step = HTTPRequestReader::Step;

struct ReadResult {
  Step step = Step::kMore;
  HTTPRequestText request;
  // The bytes left for the next request.
  std::string unread;
  // The pieces the reader had seen when it finished (or all of them).
  size_t piecesSeen = 0;
  // The pieces it had seen when the interim "100 Continue" became due; 0 for never.
  size_t continueAfter = 0;
};

// Gives the reader the pieces one after another, as a connection would bring them, until
// it has a whole request or refuses one.
ReadResult Feed(const std::vector<std::string>& pieces, const HTTPRequestLimits& limits = HTTPRequestLimits()) {
  HTTPRequestReader reader(limits);
  ReadResult r;
  std::string bytes;
  for (const std::string& piece : pieces) {
    bytes += piece;
    r.piecesSeen++;
    r.step = reader.Examine(bytes, r.request);
    if (reader.TakeContinue()) r.continueAfter = r.piecesSeen;
    if (r.step != Step::kMore) break;
  }
  r.unread = bytes;
  return r;
}

const std::string kGet = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(RequestReaderTest, AGetEndsAtItsEmptyLineAndItsHeaderTextEndsWithTheLastCR) {
  ReadResult r = Feed({kGet});
  EXPECT_EQ(r.step, Step::kComplete);
  EXPECT_EQ(r.request.refusal, 0);
  EXPECT_EQ(r.request.headers, "GET /a HTTP/1.1\r\nHost: x\r");
  EXPECT_EQ(r.request.body, "");
  EXPECT_EQ(r.request.message, kGet);
  EXPECT_EQ(r.unread, "");
  // Short of its empty line a request is not complete.
  for (size_t cut = 1; cut < kGet.size(); cut++) EXPECT_EQ(Feed({kGet.substr(0, cut)}).step, Step::kMore) << cut;
}

TEST(RequestReaderTest, BodiesAreReadToTheirLengthHoweverTheBytesArrive) {
  std::string body(1000, 'b');
  body[10] = '\0';  // bytes, not text: a NUL does not end the body
  body[999] = 'z';
  std::string head = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
  std::vector<std::string> byteByByte;
  for (char c : head + body) byteByByte.push_back(std::string(1, c));
  const std::vector<std::vector<std::string>> splits = {
      {head + body},
      {head, body},
      {head + body.substr(0, 300), body.substr(300)},
      {head.substr(0, 7), head.substr(7, 40), head.substr(47) + body.substr(0, 1), body.substr(1, 500), body.substr(501)},
      byteByByte,
  };
  for (const auto& pieces : splits) {
    ReadResult r = Feed(pieces);
    EXPECT_EQ(r.step, Step::kComplete);
    EXPECT_EQ(r.piecesSeen, pieces.size());
    EXPECT_EQ(r.request.body, body);
    EXPECT_EQ(r.request.message, head + body);
    EXPECT_EQ(r.unread, "");
  }
}

TEST(RequestReaderTest, HeaderNamesAreMatchedInAnyLetterCaseAndOnlyAtLineStarts) {
  // A lower-case content-length still takes the body.
  ReadResult lower = Feed({"POST / HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\n\r\n", "abc"});
  EXPECT_EQ(lower.request.body, "abc");
  // Header-like text inside another header's value is no header.
  ReadResult inValue = Feed({"GET / HTTP/1.1\r\nX-Note: Content-Length: 5\r\nReferer: a Transfer-Encoding: x\r\n\r\n"});
  EXPECT_EQ(inValue.step, Step::kComplete);
  EXPECT_EQ(inValue.request.body, "");
  // Nor is a folded continuation of a value.
  ReadResult folded = Feed({"GET / HTTP/1.1\r\nX-Note: a\r\n Content-Length : 5\r\n\r\n"});
  EXPECT_EQ(folded.step, Step::kComplete);
  EXPECT_EQ(folded.request.body, "");
}

TEST(RequestReaderTest, ExpectContinueIsDueOnceBetweenTheHeaderBlockAndTheBody) {
  ReadResult r = Feed({"PUT / HTTP/1.1\r\nHost: x\r\nexpect: 100-Continue\r\nContent-Length: 4\r\n\r\n", "da", "ta"});
  EXPECT_EQ(r.continueAfter, 1u);
  EXPECT_EQ(r.request.body, "data");
  // A body that came with the header block needs no interim reply, nor does HTTP/1.0.
  EXPECT_EQ(Feed({"PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\ndata"}).continueAfter, 0u);
  EXPECT_EQ(Feed({"PUT / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", "data"}).continueAfter, 0u);
}

TEST(RequestReaderTest, PipelinedRequestsAreTakenOneAtATime) {
  std::string post = "POST /1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";
  std::string get = "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n";
  HTTPRequestReader reader;
  std::string bytes = post + get + get.substr(0, 5);
  HTTPRequestText first, second, third;
  ASSERT_EQ(reader.Examine(bytes, first), Step::kComplete);
  EXPECT_EQ(first.message, post);
  EXPECT_EQ(first.body, "hi");
  EXPECT_EQ(bytes, get + get.substr(0, 5));
  ASSERT_EQ(reader.Examine(bytes, second), Step::kComplete);
  EXPECT_EQ(second.message, get);
  EXPECT_EQ(reader.Examine(bytes, third), Step::kMore);
  EXPECT_TRUE(reader.Started());
  bytes += get.substr(5);
  ASSERT_EQ(reader.Examine(bytes, third), Step::kComplete);
  EXPECT_EQ(third.message, get);
  EXPECT_EQ(bytes, "");
  EXPECT_FALSE(reader.Started());
}

TEST(RequestReaderTest, EmptyLinesBeforeARequestAreSkippedAndDoNotStartIt) {
  HTTPRequestReader reader;
  std::string bytes = "\r\n\r\n\n";
  HTTPRequestText request;
  EXPECT_EQ(reader.Examine(bytes, request), Step::kMore);
  EXPECT_FALSE(reader.Started());
  EXPECT_EQ(bytes, "");
  bytes = kGet;
  ASSERT_EQ(reader.Examine(bytes, request), Step::kComplete);
  EXPECT_EQ(request.message, kGet);
  EXPECT_EQ(request.headers, "GET /a HTTP/1.1\r\nHost: x\r");
}

TEST(RequestReaderTest, MalformedAndOversizedRequestsAreRefusedAsSoonAsTheirBytesShowIt) {
  HTTPRequestLimits limits;
  limits.maximumHeaderBytes = 200;
  limits.maximumBodyBytes = 100;
  std::string longHeader = "X-Long: " + std::string(300, 'a') + "\r\n";
  struct Case {
    std::string bytes;
    int refusal;
  };
  const std::vector<Case> cases = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1 2\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      // A blank between a header's name and its colon: read two ways by two servers.
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length : 5\r\n\r\nhello", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length\t: 5\r\n\r\nhello", 400},
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX Y: z\r\n\r\n", 400},
      // A line that ends in a bare line feed, refused before the request could end.
      {"GET / HTTP/1.1\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 411},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n", 413},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + longHeader + "\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + longHeader, 431},
  };
  for (const Case& c : cases) {
    HTTPRequestReader reader(limits);
    std::string bytes = c.bytes;
    HTTPRequestText request;
    EXPECT_EQ(reader.Examine(bytes, request), Step::kRefused) << c.bytes;
    EXPECT_EQ(request.refusal, c.refusal) << c.bytes;
    EXPECT_EQ(request.message, "") << c.bytes;
    // The refusal stands however many more bytes come.
    bytes += kGet;
    HTTPRequestText later;
    EXPECT_EQ(reader.Examine(bytes, later), Step::kRefused) << c.bytes;
    EXPECT_EQ(later.refusal, c.refusal) << c.bytes;
  }
  // Two equal lengths and a length at the limit are fine.
  ReadResult equal = Feed({"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc"}, limits);
  EXPECT_EQ(equal.step, Step::kComplete);
  EXPECT_EQ(equal.request.body, "abc");
  ReadResult atLimit =
      Feed({"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'q')}, limits);
  EXPECT_EQ(atLimit.step, Step::kComplete);
  EXPECT_EQ(atLimit.request.body.size(), 100u);
}

TEST(RequestReaderTest, WhereARequestStandsIsKnownForItsDeadlines) {
  HTTPRequestReader reader;
  HTTPRequestText request;
  std::string bytes;
  EXPECT_FALSE(reader.Started());
  bytes = "POST / HTTP/1.1\r\nHost: x\r\nContent-";
  EXPECT_EQ(reader.Examine(bytes, request), Step::kMore);
  EXPECT_TRUE(reader.Started());
  EXPECT_FALSE(reader.ReadingBody());
  bytes += "Length: 3\r\n\r\na";
  EXPECT_EQ(reader.Examine(bytes, request), Step::kMore);
  EXPECT_TRUE(reader.ReadingBody());
  bytes += "bc";
  EXPECT_EQ(reader.Examine(bytes, request), Step::kComplete);
  EXPECT_FALSE(reader.Started());
  EXPECT_FALSE(reader.ReadingBody());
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
