// The pieces of the parsing-server protocol both sides share: the info block, request
// lines, result lines, the escaping of values and item texts, output file names and the
// connection token.
#include "log_processing/parsing_server_protocol.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "log_processing/local_parsing_thread.h"
#include "log_processing/log_reading.h"
#include "test_support.h"

namespace {

class ParsingServerProtocolTest : public ::testing::Test {
 protected:
  TestContext c;
  ThreadStruct* ts = c.ts;
};

TEST_F(ParsingServerProtocolTest, InfoBlockTravelsOnOneLineAndReadsBack) {
  // A backslash before an "n" (as in a Windows path) stays what it is.
  for (const char* path : {"/var/log/a b\"c.log", "C:\\logs\\new\\n.log", "a\\\\nb", "line\nend\\"}) {
    ParsingServerInfo info;
    info.pathname = sstring(path);
    info.action = sstring("x\\n");
    ParsingServerInfo back = DecodeParsingServerInfo(ts, EncodeParsingServerInfo(ts, info));
    EXPECT_STREQ(back.pathname.text, path);
    EXPECT_STREQ(back.action.text, "x\\n");
  }
  ParsingServerInfo info;
  info.pathname = sstring("/var/log/a b\"c.log");
  info.action = sstring("build_database");
  info.outputFile = sstring("out.txt");
  info.servernum = 3;
  info.formatLineCount = 2;
  info.logDataIsCSV = true;
  sstring encoded = EncodeParsingServerInfo(ts, info);
  EXPECT_EQ(std::string(encoded.text).find('\n'), std::string::npos);
  ParsingServerInfo back = DecodeParsingServerInfo(ts, encoded);
  EXPECT_STREQ(back.pathname.text, info.pathname.text);
  EXPECT_STREQ(back.action.text, "build_database");
  EXPECT_TRUE(back.hasAction);
  EXPECT_STREQ(back.outputFile.text, "out.txt");
  EXPECT_EQ(back.servernum, 3);
  EXPECT_EQ(back.formatLineCount, 2);
  EXPECT_TRUE(back.logDataIsCSV);
}

TEST_F(ParsingServerProtocolTest, InfoBlockNeedsOnlyThePathname) {
  ParsingServerInfo back = DecodeParsingServerInfo(ts, sstring("info = {\\n  pathname = \"x.log\"\\n}\\n"));
  EXPECT_STREQ(back.pathname.text, "x.log");
  EXPECT_FALSE(back.hasAction);
  EXPECT_FALSE(back.hasOutputFile);
  EXPECT_EQ(back.servernum, 0);
  // Without the pathname the configuration lookup error is raised.
  EXPECT_NE(RaisedText(ts, [&] { DecodeParsingServerInfo(ts, sstring("info = {\\n  action = \"x\"\\n}\\n")); }),
            "<nothing raised>");
}

TEST_F(ParsingServerProtocolTest, RequestLinesAreClassified) {
  struct Case {
    const char* line;
    bool closed;
    ParsingServerRequestKind kind;
    int64_t length;
    bool hasInfo;
    const char* rest;  // pathname or info
  };
  using K = ParsingServerRequestKind;
  const Case cases[] = {
      {"", true, K::kGoodbye, 0, false, ""},
      {"QUIT", false, K::kQuit, 0, false, ""},
      {"GOODBYE", false, K::kGoodbye, 0, false, ""},
      // Neither a trailing space nor lower case makes a quit.
      {"QUIT ", false, K::kInvalid, 0, false, ""},
      {"quit", false, K::kInvalid, 0, false, ""},
      {"LOG AT /var/log/x.log", false, K::kLogAt, 0, false, "/var/log/x.log"},
      {"LOG 0", false, K::kLog, 0, false, ""},
      {"LOG 1234 info = {}", false, K::kLog, 1234, true, "info = {}"},
      {"LOG abc", false, K::kLog, 0, false, ""},
      // A length past the signed 32-bit range is refused, not wrapped.
      {"LOG 2147483648 x", false, K::kInvalid, 0, true, "x"},
      {"LOG 2147483647", false, K::kLog, 2147483647, false, ""},
      {"PARSE 12", false, K::kInvalid, 0, false, ""},
  };
  for (const Case& c : cases) {
    ParsingServerRequest r = ClassifyParsingServerRequest(sstring(c.line), c.closed);
    EXPECT_EQ(r.kind, c.kind) << c.line;
    if (c.kind == K::kLog) {
      EXPECT_EQ(r.length, c.length) << c.line;
      EXPECT_EQ(r.hasInfo, c.hasInfo) << c.line;
      if (c.hasInfo) {
        EXPECT_STREQ(r.info.text, c.rest) << c.line;
      }
    }
    if (c.kind == K::kLogAt) {
      EXPECT_STREQ(r.pathname.text, c.rest);
    }
  }
}

TEST_F(ParsingServerProtocolTest, ResultLinesGiveFourNumbers) {
  ParsedResultLine r = ParseParsedResultLine(ts, sstring("PARSED 120 7 0 0\r\n"));
  EXPECT_EQ(r.bodyLength, 120);
  EXPECT_EQ(r.lines, 7);
  EXPECT_EQ(r.rawBytes, 0);
  EXPECT_EQ(r.dataBytes, 0);
  r = ParseParsedResultLine(ts, sstring("PARSED 5 1 300 900"));
  EXPECT_EQ(r.rawBytes, 300);
  EXPECT_EQ(r.dataBytes, 900);
  for (const char* bad : {"PARSED 12 3 4", "PARSED 12", "PARSED x 1 2 3", "PARSED -1 1 2 3", "PARSED 3000000000 1 2 3"})
    EXPECT_EQ(RaisedText(ts, [&] { ParseParsedResultLine(ts, sstring(bad)); }).rfind("Invalid format of PARSED line: ", 0),
              0u)
        << bad;
}

TEST_F(ParsingServerProtocolTest, ValuesWithSeparatorsSurviveTheRecord) {
  const std::string values[] = {"plain", "tab\there", "line\nend", "cr\rx", "100%", "%09 stays", "", "%"};
  for (const std::string& value : values) {
    std::string encoded;
    AppendPercentEncodedValue(encoded, value.c_str());
    EXPECT_EQ(encoded.find_first_of("\t\n\r"), std::string::npos) << value;
    std::string buffer = encoded;
    size_t length = PercentDecodeValueInPlace(buffer.data(), buffer.size());
    EXPECT_EQ(buffer.substr(0, length), value);
  }
}

TEST_F(ParsingServerProtocolTest, EachServerWritesItsOwnOutputFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"out.txt", "out-2.txt"},
      {"report.v1.txt", "report.v1-2.txt"},
      // Without a dot the number goes at the end, so servers never share a file.
      {"report", "report-2"},
      {"/data/v1.d/report", "/data/v1.d/report-2"},
  };
  for (const auto& [name, expected] : cases) EXPECT_STREQ(ServerOutputFileName(sstring(name), 2).text, expected);
}

TEST_F(ParsingServerProtocolTest, TokensAreFreshAndComparedWhole) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; i++) {
    sstring token = NewParsingServerToken(ts);
    EXPECT_EQ(strlen(token.text), 64u);
    seen.insert(token.text);
  }
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_TRUE(ParsingServerTokensEqual("abc", "abc"));
  EXPECT_FALSE(ParsingServerTokensEqual("abc", "abd"));
  EXPECT_FALSE(ParsingServerTokensEqual("abc", "abcd"));
  // An empty token never matches, not even an empty one.
  EXPECT_FALSE(ParsingServerTokensEqual("", ""));
}

// What a parsing thread keeps grows with its blocks, up to a fixed cap that huge blocks
// do not pass.
TEST(ParsingThreadKeptItems, BoundGrowsWithTheBlockUpToACap) {
  const size_t cap = size_t{64} * 1024 * 1024;
  EXPECT_EQ(KeptItemsBound(0), 32u);
  EXPECT_EQ(KeptItemsBound(4096), 128u * 1024);
  EXPECT_EQ(KeptItemsBound(1024 * 1024), 32u * 1024 * 1024);
  EXPECT_EQ(KeptItemsBound(2 * 1024 * 1024), cap);
  EXPECT_EQ(KeptItemsBound(int64_t{64} * 1024 * 1024), cap);
  EXPECT_EQ(KeptItemsBound(INT64_MAX), cap);
}

// How many parsing threads "auto" takes, from the log's size, the processors and how many
// of them stand idle: the reading and the storing thread keep one each, the reading
// thread feeds at most six, a small log or a busy machine reads on one processor, and
// a configured count wins.
TEST(AutoParsingThreads, ChosenFromTheLogTheProcessorsAndTheLoad) {
  constexpr int64_t kMB = 1024 * 1024;
  struct Case {
    const char* what;
    int64_t configured;
    int64_t processors;
    double idle;
    int64_t logBytes;
    int64_t blockSize;
    int64_t threads;
  };
  const Case cases[] = {
      // An idle machine, a large log: as many as the reading thread keeps fed.
      {"idle 8, 2 GB", -1, 8, 7.0, 2048 * kMB, kMB, 6},
      {"idle 16, 2 GB", -1, 16, 15.0, 2048 * kMB, kMB, 6},
      {"idle 64, size unknown", -1, 64, 63.0, -1, kMB, 6},
      // Fewer processors: the two beside the parsers keep theirs.
      {"idle 6, 2 GB", -1, 6, 5.0, 2048 * kMB, kMB, 4},
      {"idle 5", -1, 5, 4.0, 2048 * kMB, kMB, 3},
      {"idle 4", -1, 4, 3.0, 2048 * kMB, kMB, 2},
      {"3 processors: one parser is no gain", -1, 3, 2.0, 2048 * kMB, kMB, 0},
      {"2 processors", -1, 2, 1.0, 2048 * kMB, kMB, 0},
      {"1 processor", -1, 1, 0.0, 2048 * kMB, kMB, 0},
      // Load: only the idle processors count, less the storing thread's.
      {"8, 4.6 idle", -1, 8, 4.6, 2048 * kMB, kMB, 4},
      {"8, 3.4 idle", -1, 8, 3.4, 2048 * kMB, kMB, 2},
      {"8, 2.4 idle", -1, 8, 2.4, 2048 * kMB, kMB, 0},
      {"8, busy", -1, 8, 0.0, 2048 * kMB, kMB, 0},
      {"8, idle not told", -1, 8, -1.0, 2048 * kMB, kMB, 6},
      // The log's size: two blocks a thread at least, none under eight blocks.
      {"7 blocks", -1, 8, 7.0, 7 * kMB + kMB / 2, kMB, 0},
      {"8 blocks", -1, 8, 7.0, 8 * kMB, kMB, 4},
      {"9 blocks", -1, 8, 7.0, 9 * kMB, kMB, 4},
      {"10 blocks", -1, 8, 7.0, 10 * kMB, kMB, 5},
      {"12 blocks", -1, 8, 7.0, 12 * kMB, kMB, 6},
      {"empty log", -1, 8, 7.0, 0, kMB, 0},
      {"small blocks", -1, 8, 7.0, 9 * 4096, 4096, 4},
      {"block size 0 read as 1", -1, 8, 7.0, 64, 0, 6},
      // A configured count wins over size and load, within the most there may be.
      {"configured 6 on a busy machine", 6, 8, 0.0, 4096, kMB, 6},
      {"configured 1", 1, 8, 7.0, 2048 * kMB, kMB, 1},
      {"configured 0", 0, 8, 7.0, 2048 * kMB, kMB, 0},
      {"configured 1000", 1000, 8, 7.0, 2048 * kMB, kMB, 64},
      {"configured on 1 processor", 4, 1, 0.0, 2048 * kMB, kMB, 0},
  };
  for (const Case& c : cases) {
    AutoParsingFacts facts;
    facts.configured = c.configured;
    facts.processors = c.processors;
    facts.idleProcessors = c.idle;
    facts.logBytes = c.logBytes;
    facts.blockSize = c.blockSize;
    EXPECT_EQ(AutoParsingThreadsFor(facts), c.threads) << c.what;
  }
}

}  // namespace
