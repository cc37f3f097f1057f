// The log-reading loop as a build sees it: log data read in blocks from a source whose
// block borders the test chooses, cut into lines (across borders, with CR LF split over
// one, with a line longer than a block), format and date lines recognised, and every
// accepted entry counted by a collecting receiver standing where the main table would be.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "log/log_format_autodetection.h"
#include "log/log_source.h"
#include "log/log_source_services.h"
#include "log/log_test_support.h"
#include "log/processed_files.h"
#include "log/seen_data.h"
#include "log_processing/line_end_reference.h"
#include "log_processing/log_reading.h"
#include "log_processing/parsing_server.h"

namespace {

// A source of one stream whose reads end exactly at the chunk borders given (a chunk
// longer than a read is delivered in pieces).
class ScriptedLogSource : public LogSource {
 public:
  ScriptedLogSource(ThreadStruct* t, std::vector<std::string> chunks) : LogSource(t), chunks_(std::move(chunks)) {}
  void Open() override { closed = false; }
  int64_t LowLevelRead(LogReadState*, char* buffer, int64_t length) override {
    if (next_ >= chunks_.size()) {
      ended = true;
      return 0;
    }
    const std::string& chunk = chunks_[next_];
    int64_t n = std::min<int64_t>(static_cast<int64_t>(chunk.size() - offset_), length);
    memcpy(buffer, chunk.data() + offset_, static_cast<size_t>(n));
    offset_ += static_cast<size_t>(n);
    if (reads != nullptr) reads->push_back(n);
    if (offset_ == chunk.size()) {
      next_++;
      offset_ = 0;
    }
    return n;
  }
  void Close() override { closed = true; }
  bool OpenListsMatches() override { return false; }
  void ShowMatches() override {}
  sstring GetReadingMessage() override { return sstring("Reading the test data"); }
  int64_t RescanFiles() override { return 0; }
  sstring GetProgressLabel() override { return sstring(); }
  const char* GetCurrentFileName() override { return "(test data)"; }
  double GetTotalSize() override { return -1; }
  // When set, the size of every read is kept here.
  std::vector<int64_t>* reads = nullptr;

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
  size_t offset_ = 0;
};

// Stands where the main table is: keeps the value of one log field of every row.
class CollectingReceiver : public MainTableRowReceiver {
 public:
  void AddRow(ThreadStruct* ts, LogEntry* entry) override {
    values.push_back(field >= 0 ? entry->GetFieldValue(ts, field) : std::string(entry->GetLine()));
  }
  int64_t field = -1;
  std::vector<std::string> values;
};

// A combined log line for a page.
std::string Combined(const std::string& page, const char* operation = "GET",
                     const char* date = "10/Oct/2000:13:55:36") {
  return std::string("192.168.0.7 - - [") + date + " -0700] \"" + operation + " " + page +
         " HTTP/1.0\" 200 2326 \"http://www.example.com/start.html\" \"Mozilla/4.08 [en] (Win98; I ;Nav)\"";
}

class LogReadingTest : public CombinedProfileTest {
 protected:
  CollectingReceiver receiver;
  MainTableRowReceiver* previousReceiver = nullptr;

  void SetUp() override {
    CombinedProfileTest::SetUp();
    previousReceiver = SetMainTableRowReceiver(&receiver);
    config_set_string(ts, profile, "database.options.server.database_directory",
                      (scratch.path / "db").string().c_str());
  }
  void TearDown() override {
    SetMainTableRowReceiver(previousReceiver);
    ts->processLogsInitialized = false;
    ts->processLogsOutput = nullptr;
    ts->logDataIsCSV = false;
    ts->parsingServerFeeder = nullptr;
    // The seen-data records of this test's reads are not the next test's.
    ForgetSeenDataList();
    CombinedProfileTest::TearDown();
  }

  std::vector<int64_t> reads;
  void Read(const std::vector<std::string>& chunks, bool sample = false) {
    reads.clear();
    auto* source = new ScriptedLogSource(ts, chunks);
    source->reads = &reads;
    try {
      ReadLog(ts, source, !sample, sample, false);
    } catch (const sstring& e) {
      std::cerr << "raised: " << e.text << "\n";
      throw;
    }
  }
  void CollectPages() {
    receiver.field = FieldNumber("page");
    receiver.values.clear();
  }
  std::string Option(const char* path) { return config_get_string(ts, profile, path); }
};

TEST_F(LogReadingTest, LinesAcrossBlockBordersWithCRLFSplitOverOne) {
  config_set_string(ts, profile, "log.processing.read_block_size", "4096B");
  CollectPages();
  const std::string a = Combined("/a") + "\r\n";
  const std::string b = Combined("/b") + "\r\n";
  const std::string c = Combined("/c") + "\r\n";
  // The CR of b's line end closes the first read, its LF opens the second; c's line
  // runs across the second border; the last line has no line end at all.
  std::string first = a + b.substr(0, b.size() - 1);
  std::string second = "\n" + c.substr(0, 40);
  std::string third = c.substr(40) + Combined("/d");
  Read({first, second, third});
  // Each chunk came in one read, so the borders lie where the test put them.
  EXPECT_EQ(reads, (std::vector<int64_t>{static_cast<int64_t>(first.size()), static_cast<int64_t>(second.size()),
                                         static_cast<int64_t>(third.size())}));
  EXPECT_EQ(receiver.values, (std::vector<std::string>{"/a", "/b", "/c", "/d"}));
  EXPECT_EQ(gs->logLinesProcessed, 4);
  EXPECT_EQ(gs->logEntriesAccepted, 4);
  EXPECT_EQ(gs->logBytesRead, static_cast<int64_t>(first.size() + second.size() + third.size()) + 1);
  // The pool is emptied at the end of every read, and no source is left current.
  EXPECT_TRUE(gs->logEntryPool.empty());
  EXPECT_EQ(gs->currentLogSource, nullptr);
}

TEST_F(LogReadingTest, BlankLinesAndLineEndsOfEveryKind) {
  CollectPages();
  // LF, CR, CR LF and an empty line (which becomes an entry and is rejected by the date
  // test); only the four combined lines are rows.
  Read({Combined("/lf") + "\n" + Combined("/cr") + "\r" + Combined("/crlf") + "\r\n\r\n" + Combined("/last") + "\n"});
  EXPECT_EQ(receiver.values, (std::vector<std::string>{"/lf", "/cr", "/crlf", "/last"}));
  EXPECT_EQ(gs->logLinesProcessed, 5);
}

TEST_F(LogReadingTest, ALineLongerThanTheBlockGrowsTheBuffer) {
  config_set_string(ts, profile, "log.processing.read_block_size", "16384B");
  CollectPages();
  std::string longPage = "/" + std::string(40000 - Combined("/").size(), 'x');
  std::string longLine = Combined(longPage);
  ASSERT_EQ(longLine.size(), 40000u);
  Read({Combined("/before") + "\n", longLine + "\n" + Combined("/after") + "\n"});
  ASSERT_EQ(receiver.values.size(), 3u);
  EXPECT_TRUE(receiver.values[1] == longPage);
  EXPECT_EQ(receiver.values[2], "/after");
  // Grown twice, and the next read starts at the grown size.
  EXPECT_EQ(Option("log.processing.read_block_size"), "65536B");
}

TEST_F(LogReadingTest, ALineLongerThanTheLargestBufferIsSkippedWhole) {
  config_set_string(ts, profile, "log.processing.read_block_size", "16384B");
  config_set_string(ts, profile, "log.processing.maximum_read_block_size", "16K");
  CollectPages();
  std::string longLine = Combined("/" + std::string(40000, 'x'));
  Read({Combined("/before") + "\n", longLine + "\n" + Combined("/after") + "\n"});
  // Neither the line nor a piece of it becomes a row; the lines around it do.
  ASSERT_EQ(receiver.values.size(), 2u);
  EXPECT_EQ(receiver.values[0], "/before");
  EXPECT_EQ(receiver.values[1], "/after");
  EXPECT_EQ(Option("log.processing.read_block_size"), "16384B");
}

TEST_F(LogReadingTest, FiltersAndTheDateTestDecideWhatIsAccepted) {
  config_set_string(ts, profile, "log.filters.drop_posts", "if (operation eq 'POST') then 'reject'");
  CollectPages();
  Read({Combined("/kept") + "\n" + Combined("/posted", "POST") + "\n" +
        Combined("/epoch", "GET", "01/Jan/1970:00:00:00") + "\n" + Combined("/late", "GET", "31/Dec/1969:23:59:59") +
        "\n" + Combined("/next", "GET", "01/Jan/1971:00:00:00") + "\n"});
  // Any date in 1970 is taken for a broken one; the seconds around that year pass.
  EXPECT_EQ(receiver.values, (std::vector<std::string>{"/kept", "/late", "/next"}));
  EXPECT_EQ(gs->logEntriesAccepted, 3);
}

TEST_F(LogReadingTest, EntriesReachNoSinkOutsideABuild) {
  CollectPages();
  InitializeLogReading(ts, false, false);
  // The language's texts for values the data lacks are at hand.
  EXPECT_EQ(std::string(gs->itemDescriptions[sstring("screen_depth.8")].text), "256 colors");
  LogEntry* entry = GetPooledLogEntry(ts);
  entry->SetLine(ts, Combined("/x").c_str());
  EXPECT_EQ(RaisedMessage(ts, [&] { AcceptLogEntry(ts, entry); }), "$lang_messages.ERROR_INTERNAL_MISC");
  // The entry went back to the pool all the same.
  EXPECT_EQ(gs->logEntryPool.size(), 1u);
  FinishLogReading(ts, false, false);
  EXPECT_TRUE(gs->logEntryPool.empty());
  EXPECT_TRUE(receiver.values.empty());
}

TEST_F(LogReadingTest, LineInsertionsComeBeforeTheNextLineOfTheData) {
  CollectPages();
  std::string code = "if (page eq '/first') then (volatile.log_line_insertions.a = '" + Combined("/inserted1") +
                     "'; volatile.log_line_insertions.b = '" + Combined("/inserted2") + "')";
  config_set_string(ts, profile, "log.filters.insert", code.c_str());
  Read({Combined("/first") + "\n" + Combined("/second") + "\n"});
  EXPECT_EQ(receiver.values, (std::vector<std::string>{"/first", "/inserted1", "/inserted2", "/second"}));
  EXPECT_EQ(gs->volatileRoot->GetSubnode(ts, "log_line_insertions")->NumNodes(ts), 0);
}

// The insertion list is found empty line after line and then filled, emptied by the
// reading, and filled again: each time the next line read is an insertion.
TEST_F(LogReadingTest, LineInsertionsMadeAfterEmptyChecksAreSeenEachTime) {
  CollectPages();
  std::string code = "if (page eq '/third' or page eq '/fifth') then (volatile.log_line_insertions.a = '" +
                     Combined("/inserted") + "')";
  config_set_string(ts, profile, "log.filters.insert", code.c_str());
  std::string data;
  for (const char* page : {"/first", "/second", "/third", "/fourth", "/fifth", "/sixth"}) data += Combined(page) + "\n";
  Read({data});
  EXPECT_EQ(receiver.values, (std::vector<std::string>{"/first", "/second", "/third", "/inserted", "/fourth", "/fifth",
                                                       "/inserted", "/sixth"}));
  EXPECT_EQ(gs->volatileRoot->GetSubnode(ts, "log_line_insertions")->NumNodes(ts), 0);
}

TEST_F(LogReadingTest, QuotedNewlinesJoinLinesOnlyWhenAllowed) {
  receiver.field = -1;
  // The agent's quotes hold a line end.
  std::string split = Combined("/q");
  split.insert(split.find("(Win98"), "\n");
  Read({split + "\n" + Combined("/r") + "\n"});
  EXPECT_EQ(gs->logLinesProcessed, 3);
  receiver.values.clear();
  config_set_string(ts, profile, "log.format.allow_newlines_inside_quotes", "true");
  Read({split + "\n" + Combined("/r") + "\n"});
  EXPECT_EQ(gs->logLinesProcessed, 2);
  EXPECT_EQ(receiver.values.size(), 2u);
}

TEST_F(LogReadingTest, QuotesAndLineEndsAreFollowedAcrossLongRunsAndBlockBorders) {
  // Line ends are looked for many characters at a time: a quote, CR or LF at any place
  // in a run, and a quote opened in one read and closed in the next, must count.
  receiver.field = -1;
  config_set_string(ts, profile, "log.format.allow_newlines_inside_quotes", "true");
  std::string split = Combined("/q");
  const size_t agent = split.find("(Win98");
  split.insert(agent, "\n");
  std::string text = split + "\r\n" + Combined("/n") + "\n" + Combined("/m") + "\r" + std::string(40, 'x') + "\n";
  for (size_t border : {size_t{1}, agent - 3, agent, agent + 1, split.size(), split.size() + 1, text.size() - 2}) {
    receiver.values.clear();
    Read({text.substr(0, border), text.substr(border)});
    EXPECT_EQ(receiver.values, (std::vector<std::string>{split, Combined("/n"), Combined("/m")})) << border;
    EXPECT_EQ(gs->logLinesProcessed, 4) << border;
  }
}

TEST_F(LogReadingTest, WithoutQuotedNewlinesAnOpenQuoteHoldsNoLineEnd) {
  // Quotes are only counted on the way when they cannot hold a line end: a line with a
  // quote left open still ends at its CR or LF, wherever the runs and reads are cut.
  receiver.field = -1;
  std::string open = Combined("/o");
  open.insert(open.find("(Win98"), "\"" + std::string(37, 'q'));
  const std::string trailing = Combined("/t") + " \"" + std::string(70, 'y');
  const std::string text = open + "\n" + trailing + "\r\n" + Combined("/p") + "\r" + Combined("/s") + "\n";
  for (size_t border : {size_t{1}, open.size() - 17, open.size(), open.size() + 1, open.size() + 40, text.size() - 3}) {
    receiver.values.clear();
    Read({text.substr(0, border), text.substr(border)});
    EXPECT_EQ(receiver.values, (std::vector<std::string>{open, trailing, Combined("/p"), Combined("/s")})) << border;
    EXPECT_EQ(gs->logLinesProcessed, 4) << border;
  }
}

TEST_F(LogReadingTest, ALineEndAtAnyPlaceOfAStepEndsTheLine) {
  // Without quoted newlines a run is passed up to thirty-two characters a step: a line
  // end (LF, CR, CR LF) at each place in the first or second half of a step, and at the
  // borders between steps, ends its line there, with quotes before it or not.
  receiver.field = -1;
  std::string text;
  std::vector<std::string> lines;
  const char* const ends[] = {"\n", "\r", "\r\n"};
  for (size_t pad = 0; pad < 70; pad++) {
    std::string tail(pad, 'x');
    if (pad % 2 == 0 && pad > 0) tail[pad / 2] = '"';
    const std::string line = Combined("/s") + " " + tail;
    text += line + ends[pad % 3];
    lines.push_back(line);
  }
  for (size_t border : {size_t{0}, size_t{31}, size_t{32}, text.size() / 2 + 1}) {
    receiver.values.clear();
    if (border == 0)
      Read({text});
    else
      Read({text.substr(0, border), text.substr(border)});
    EXPECT_EQ(receiver.values, lines) << border;
  }
}

// The count of a run of whole lines that the reader hands to parsing threads as read:
// its lines, CR LFs and whether a line there is one the reader handles itself, with the
// widest steps and without, equal what the line-end search's cuts give. Texts of line
// ends of every kind (a CR LF across a step's border among them), NULs, quotes and the
// first characters of header, date and comment lines, at every place of a step.
TEST(WholeLinesCount, EqualsTheLineEndSearchCutsAtEveryPlaceOfAStep) {
  const std::vector<std::string> pieces = {"\n", "\r", "\r\n", std::string(1, '\0'), "\"", "x", "f", "n", "-", "!",
                                           "#",  "ab", "format=", "num;", "--- ", "!!", "\"Number\" ", "fo", "nu", "--"};
  uint32_t state = 12345;
  auto next = [&state]() {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  int plainRuns = 0;
  for (int round = 0; round < 3000; round++) {
    std::string text;
    const size_t length = next() % 400;
    // Mostly plain characters, so that runs pass whole steps; header-like pieces now and
    // then.
    while (text.size() < length) {
      const uint32_t pick = next() % 100;
      text += pick < 70 ? std::string(1 + next() % 40, 'a') : pieces[next() % pieces.size()];
      if (pick < 10) text += "\n";
    }
    const size_t lastLF = text.rfind('\n');
    if (lastLF == std::string::npos) continue;
    std::vector<char> cut(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(lastLF) + 1);
    const size_t size = cut.size();
    cut.push_back(0);
    const WholeLinesCount expected = WholeLinesByCharacters(cut.data(), size);
    if (expected.plain) plainRuns++;
    for (bool wide : {true, false}) {
      gWideWholeLinesScan = wide;
      const WholeLinesCount count = CountWholeLines(cut.data(), cut.data() + size);
      gWideWholeLinesScan = true;
      ASSERT_EQ(count.plain, expected.plain) << round << " wide " << wide;
      if (!expected.plain) continue;
      ASSERT_EQ(count.lines, expected.lines) << round << " wide " << wide;
      ASSERT_EQ(count.crLfs, expected.crLfs) << round << " wide " << wide;
    }
  }
  EXPECT_GT(plainRuns, 300);
  // A host name that begins as a header line does not make its line the reader's.
  std::string hosts = "fw.example GET\nns1.example GET\r\n-- x\nnumber 1\n\"Numbers\"\nformat\n!x\n";
  WholeLinesCount count = CountWholeLines(hosts.data(), hosts.data() + hosts.size());
  EXPECT_TRUE(count.plain);
  EXPECT_EQ(count.lines, 7);
  EXPECT_EQ(count.crLfs, 1);
}

TEST_F(LogReadingTest, SampleReadsHandOnTheLimitAndOneMore) {
  std::string data;
  for (int i = 0; i < 30; i++) data += Combined("/s" + std::to_string(i)) + "\n";
  ts->sampleLineLimit = 10;
  Read({data}, true);
  EXPECT_EQ(gs->logLinesProcessed, 11);
  EXPECT_TRUE(receiver.values.empty());
  // A sample read that sees no line at all is an empty source.
  EXPECT_EQ(RaisedMessage(ts, [&] { Read({}, true); }), "$lang_messages.ERROR_NO_DATA_IN_LOG_SOURCE");
}

TEST_F(LogReadingTest, SampledLinesFeedLogFormatDetection) {
  MatchedLogFormats* matched = StartLogFormatDetection(ts);
  std::string data;
  for (int i = 0; i < 5; i++) data += Combined("/d" + std::to_string(i)) + "\n";
  Read({data}, true);
  std::vector<std::string> names;
  for (const FormatCandidate& format : matched->formats) names.push_back(format.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "apache_combined"), names.end());
  gs->autodetectCandidates.reset();
}

TEST_F(LogReadingTest, ExitAtLineNumberEndsTheProcess) {
  // The child runs this test alone, whatever threads this process has.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  config_set_string(ts, gs->volatileRoot, "exit_at_line_number", "3");
  EXPECT_EXIT(Read({Combined("/1") + "\n" + Combined("/2") + "\n" + Combined("/3") + "\n" + Combined("/4") + "\n"}),
              ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style.c_str());
  config_set_string(ts, gs->volatileRoot, "exit_at_line_number", "0");
}

TEST_F(LogReadingTest, JoinExpressionContinuesALineInTheNext) {
  receiver.field = -1;
  config_set_string(ts, profile, "log.format.ignore_newlines_after_log_line_regexp", "\\\\$");
  Read({Combined("/joined") + " \\\n" + "tail\n" + Combined("/alone") + "\n"});
  ASSERT_EQ(receiver.values.size(), 2u);
  EXPECT_EQ(receiver.values[0], Combined("/joined") + " \\$tail");
  // A broken expression is an error on the first line that needs it.
  config_set_string(ts, profile, "log.format.ignore_newlines_after_log_line_regexp", "(");
  EXPECT_EQ(RaisedMessage(ts, [&] { Read({Combined("/x") + "\n"}); }), "$lang_messages.ERROR_COMPILING_REGEXP");
  EXPECT_TRUE(gs->logEntryPool.empty());
}

// ---- Header, date and comment lines ----

class HeaderLineReadingTest : public LogReadingTest {
 protected:
  void SetUp() override {
    LogReadingTest::SetUp();
    // A profile whose columns come from the data.
    config_set_string(ts, profile, "log.format.ignore_format_lines", "false");
    profile->GetSubnode(ts, "log.fields")->DeleteAllSubnodes(ts);
    profile->GetSubnode(ts, "database.fields")->DeleteAllSubnodes(ts);
    ts->lastW3CFormatLine = sstring();
  }
};

TEST_F(HeaderLineReadingTest, W3CFieldsAndDateLines) {
  Read({"#Software: Microsoft Internet Information Services 6.0\r\n#Version: 1.0\r\n"
        "#Date: 2004-03-01 00:00:00\r\n#Fields: date time c-ip cs-method cs-uri-stem sc-status\r\n"
        "2004-03-01 00:01:02 10.0.0.1 GET /one.html 200\r\n2004-03-01 00:01:03 10.0.0.2 GET /two.html 404\r\n"
        "#Remark: rotated\r\n2004-03-01 00:01:04 10.0.0.3 POST /three.html 200\r\n"});
  receiver.field = FieldNumber("cs_uri_stem");
  ASSERT_GE(receiver.field, 0);
  EXPECT_EQ(receiver.values.size(), 3u);
  EXPECT_EQ(std::string(gs->globalDate.text), "2004-03-01");
  EXPECT_STREQ(config_get_string(ts, gs->root, "internal.global_date_line"), "#Date: 2004-03-01 00:00:00");
  // With format lines ignored, #Fields: is dropped and the other # lines are data.
  receiver.values.clear();
  config_set_string(ts, profile, "log.format.ignore_format_lines", "true");
  Read({"#Fields: a b\n#Remark: x\n2004-03-01 00:01:02 10.0.0.1 GET /one.html 200\n"});
  EXPECT_EQ(receiver.values.size(), 2u);
}

TEST_F(HeaderLineReadingTest, CSVTitleRowThenData) {
  config_set_string(ts, profile, "log.miscellaneous.log_data_type", "CSV");
  Read({"\"Date\",\"Time\",\"Client IP\",\"Page\"\n2004-03-01,00:01:02,10.0.0.1,/one.html\n"
        "2004-03-01,00:01:03,10.0.0.2,/two.html\n2004-03-01,00:01:04,10.0.0.3,/three.html"});
  receiver.field = FieldNumber("page");
  ASSERT_GE(receiver.field, 0);
  EXPECT_EQ(receiver.values.size(), 3u);
  EXPECT_TRUE(ts->logDataIsCSV);
}

TEST_F(HeaderLineReadingTest, FixedDateLineForms) {
  struct Case {
    const char* line;
    const char* globalDate;  // null: the line is data
  };
  const Case cases[] = {
      {"#Start-Date:\t2001-02-03 10:00", "2001-02-03"},
      {"--- Monday 01/02/03 ---", "01/02/03"},
      {"--- Monday 01/02/3 ---", nullptr},  // 22 bytes
  };
  for (const Case& k : cases) {
    gs->globalDate = sstring("none");
    receiver.values.clear();
    receiver.field = -1;
    Read({std::string(k.line) + "\n"});
    if (k.globalDate != nullptr) {
      EXPECT_EQ(std::string(gs->globalDate.text), k.globalDate) << k.line;
      EXPECT_TRUE(receiver.values.empty()) << k.line;
    } else {
      EXPECT_EQ(std::string(gs->globalDate.text), "none") << k.line;
      EXPECT_EQ(receiver.values.size(), 1u) << k.line;
    }
  }
}

TEST_F(HeaderLineReadingTest, GlobalDateExpressionTakesItsFirstGroup) {
  config_set_string(ts, profile, "log.format.global_date_regular_expression", "^DAY ([0-9-]+)$");
  receiver.field = -1;
  Read({"DAY 2004-01-02\nnot a date line\n"});
  EXPECT_EQ(std::string(gs->globalDate.text), "2004-01-02");
  EXPECT_EQ(receiver.values, std::vector<std::string>{"not a date line"});
}

// ---- The end of a read ----

TEST_F(LogReadingTest, AnErrorAtTheEndOfAReadIsRaised) {
  config_set_string(ts, profile, "log.filter_finalization", "error('finalization failed')");
  CollectPages();
  EXPECT_NE(RaisedText(ts, [&] { Read({Combined("/a") + "\n"}); }).find("finalization failed"), std::string::npos);
  // The rows before it were written; nothing is left in the pool.
  EXPECT_EQ(receiver.values, std::vector<std::string>{"/a"});
  EXPECT_TRUE(gs->logEntryPool.empty());
}

TEST_F(LogReadingTest, EntriesHeldBackToTheEndOfAReadLeaveNothingInThePool) {
  // Each line is held back under its page; the expiry at the end of the read finishes
  // them all, and the entries it gives back must be freed with the rest of the read's pool.
  config_set_string(ts, profile, "log.format.collected_entry_lifespan", "100");
  config_set_string(ts, profile, "log.filters.hold", "set_collected_field(page, 'page', page); 'reject'");
  Read({Combined("/a") + "\n" + Combined("/b") + "\n" + Combined("/c") + "\n"});
  EXPECT_TRUE(gs->logEntryPool.empty());
}

// ---- process_logs output ----

TEST_F(LogReadingTest, ProcessLogsOutputMatchesTheGoldenFile) {
  config_set_string(ts, profile, "log.processing.output.field_delimiter", ",");
  config_set_string(ts, profile, "log.processing.output.empty_output_value", "-");
  config_set_string(ts, profile, "log.filters.quoted",
                    "if (operation eq 'POST') then authenticated_user = 'say \"hi\", bob'");
  std::ostringstream output;
  ts->processLogsInitialized = true;
  ts->processLogsOutput = &output;
  Read({Combined("/plain.html") + "\n" + Combined("/form", "POST") + "\n" +
        "10.1.2.3 - - [01/Feb/2004:00:00:01 +0000] \"GET /a,b HTTP/1.1\" 304 - \"-\" \"-\"\n"});
  EXPECT_TRUE(receiver.values.empty());
  EXPECT_EQ(gs->logEntriesAccepted, 3);
  std::string golden = ReadFileText(std::string(QUORLIN_SOURCE_DIR) + "/tests/log/process_logs_output.golden");
  EXPECT_EQ(output.str(), golden);
}

TEST_F(LogReadingTest, ProcessLogsWithItsOutputTurnedOffReadsEverythingAndStoresNothing) {
  // "-output_file none": the entries are read, filtered and counted, and go nowhere (there
  // is no database to take them).
  ts->processLogsInitialized = true;
  ts->processLogsOutput = nullptr;
  EXPECT_EQ(RaisedText(ts, [&] { Read({Combined("/one") + "\n" + Combined("/two") + "\n"}); }), "<nothing raised>");
  EXPECT_TRUE(receiver.values.empty());
  EXPECT_EQ(gs->logEntriesAccepted, 2);
}

// ---- The whole source of a profile ----

TEST_F(LogReadingTest, ProcessLogsReadsTheProfileSourceAndAppliesTheEmptySourceRule) {
  ConfigNode* source = profile->GetSubnode(ts, "log.source", false, false, true);
  source->DeleteAllSubnodes(ts);
  // No entries: an empty source.
  EXPECT_EQ(RaisedMessage(ts, [&] { ProcessLogs(ts, true, false, false); }),
            "$lang_messages.ERROR_NO_DATA_IN_LOG_SOURCE");
  // An update that skips seen data may find nothing new.
  EXPECT_EQ(RaisedMessage(ts, [&] { ProcessLogs(ts, true, false, true); }), "<nothing raised>");
  config_set_string(ts, profile, "log.processing.allow_empty_log_source", "true");
  EXPECT_EQ(RaisedMessage(ts, [&] { ProcessLogs(ts, true, false, false); }), "<nothing raised>");

  std::string path = (scratch.path / "access.log").string();
  std::ofstream(path) << Combined("/one") << "\n" << Combined("/two") << "\n";
  config_set_string(ts, source, "0.type", "local");
  config_set_string(ts, source, "0.pathname", path.c_str());
  config_set_string(ts, source, "0.process_subdirectories", "false");
  config_set_string(ts, source, "0.pattern_is_regular_expression", "false");
  CollectPages();
  EXPECT_EQ(RaisedText(ts, [&] { ProcessLogs(ts, true, false, false); }), "<nothing raised>");
  EXPECT_EQ(receiver.values, (std::vector<std::string>{"/one", "/two"}));
}

TEST_F(LogReadingTest, FiltersSeeThePathnameOfTheFileBeingRead) {
  ConfigNode* source = profile->GetSubnode(ts, "log.source", false, false, true);
  source->DeleteAllSubnodes(ts);
  std::vector<std::string> paths;
  for (const char* name : {"first.log", "second.log"}) {
    paths.push_back((scratch.path / name).string());
    std::ofstream(paths.back()) << Combined("/page") << "\n";
  }
  for (size_t i = 0; i < paths.size(); i++) {
    std::string entry = std::to_string(i);
    config_set_string(ts, source, (entry + ".type").c_str(), "local");
    config_set_string(ts, source, (entry + ".pathname").c_str(), paths[i].c_str());
    config_set_string(ts, source, (entry + ".process_subdirectories").c_str(), "false");
    config_set_string(ts, source, (entry + ".pattern_is_regular_expression").c_str(), "false");
  }
  config_set_string(ts, profile, "log.filters.from_file", "authenticated_user = current_log_pathname()");
  receiver.field = FieldNumber("authenticated_user");
  receiver.values.clear();
  EXPECT_EQ(RaisedText(ts, [&] { ProcessLogs(ts, true, false, false); }), "<nothing raised>");
  EXPECT_EQ(receiver.values, paths);
  // Once the read is over no source is being read.
  ConfigNode* after = ts->EvaluateCodeText("current_log_pathname()");
  EXPECT_STREQ(after->GetStringValue(ts), "(unknown -- no log source)");
  delete_ConfigNode(ts, after);
}

// ---- File-by-file distribution ----

// Takes the files handed to parsing servers.
class RecordingFeeder : public ParsingServerFeeder {
 public:
  void SubmitLocalFile(ThreadStruct*, const sstring& pathname) override { files.push_back(pathname.text); }
  std::vector<std::string> files;
};

ConfigNode* testDatabaseInfo = nullptr;

TEST_F(LogReadingTest, FileByFileRecordsAFileOnlyOnceItsResultIsMerged) {
  testDatabaseInfo = new_ConfigNode_named(ts, nullptr, "database_info");
  LogSourceServices saved = GetLogSourceServices();
  LogSourceServices services = saved;
  services.getDatabaseInfoNode = [](ThreadStruct*) { return testDatabaseInfo; };
  services.saveDatabaseInfo = [](ThreadStruct*) {};
  SetLogSourceServices(services);
  RecordingFeeder feeder;
  ts->parsingServerFeeder = &feeder;

  std::filesystem::create_directories(scratch.path / "logs");
  std::string done = (scratch.path / "logs" / "a.log").string();
  std::string fresh = (scratch.path / "logs" / "b.log").string();
  std::ofstream(done) << Combined("/a") << "\n";
  std::ofstream(fresh) << Combined("/b") << "\n";
  config_set_string(ts, testDatabaseInfo, ("processed_filenames." + std::string(EncodeProcessedFileName(sstring(done.c_str())).text)).c_str(), "true");
  ConfigNode* source = profile->GetSubnode(ts, "log.source", false, false, true);
  config_set_string(ts, source, "0.type", "local");
  config_set_string(ts, source, "0.pathname", (scratch.path / "logs" / "*.log").string().c_str());
  config_set_string(ts, source, "0.process_subdirectories", "false");
  config_set_string(ts, source, "0.pattern_is_regular_expression", "false");
  config_set_string(ts, profile, "log.processing.distributed.file_by_file", "true");

  EXPECT_EQ(RaisedText(ts, [&] { ProcessLogs(ts, true, false, true); }), "<nothing raised>");
  // The processed file went to no server; the other is not recorded before its result
  // has been merged.
  EXPECT_EQ(feeder.files, std::vector<std::string>{fresh});
  EXPECT_FALSE(IsFileAlreadyProcessed(ts, sstring(fresh.c_str())));
  MarkFileParsedByServer(ts, sstring(fresh.c_str()));
  EXPECT_TRUE(IsFileAlreadyProcessed(ts, sstring(fresh.c_str())));
  EXPECT_TRUE(receiver.values.empty());

  ts->parsingServerFeeder = nullptr;
  SetLogSourceServices(saved);
  delete_ConfigNode(ts, testDatabaseInfo);
  testDatabaseInfo = nullptr;
}

// ---- Set-up checks and the distributed decision ----

TEST_F(LogReadingTest, SetUpRefusesFieldsThatCannotBeBuilt) {
  config_set_string(ts, profile, "log.fields.second_page.type", "page");
  config_set_string(ts, profile, "log.fields.second_page.index", "99");
  config_set_string(ts, profile, "log.fields.second_page.subindex", "0");
  EXPECT_EQ(RaisedMessage(ts, [&] { InitializeLogReading(ts, true, false); }),
            "$lang_messages.ERROR_MULTIPLE_PAGE_FIELDS");
  profile->GetSubnode(ts, "log.fields")->DeleteNode(ts, profile->GetSubnode(ts, "log.fields.second_page"));

  config_set_string(ts, profile, "log.format.global_date_regular_expression", "([0-9]");
  EXPECT_EQ(RaisedMessage(ts, [&] { InitializeLogReading(ts, true, false); }), "$lang_messages.ERROR_COMPILING_REGEXP");
  config_set_string(ts, profile, "log.format.global_date_regular_expression", "");

  config_set_string(ts, gs->currentLanguage, "FIELD_NAME_time", "Hour");
  config_set_string(ts, gs->currentLanguage, "FIELD_NAME_hour of day", "Hour");
  EXPECT_NE(RaisedText(ts, [&] { InitializeLogReading(ts, true, false); }).find("that is not allowed"),
            std::string::npos);
  FinishLogReading(ts, false, false);
}

TEST_F(LogReadingTest, DistributedMethods) {
  struct Case {
    const char* method;
    bool applies;
  };
  const Case cases[] = {{"one_processor", false}, {"1", false}, {"LISTED_SERVERS", true}, {"listed_servers", true}};
  for (const Case& k : cases) {
    config_set_string(ts, profile, "log.processing.distributed.method", k.method);
    EXPECT_EQ(DistributedParsingApplies(ts), k.applies) << k.method;
    // No parsing servers in this build: never a feeder.
    EXPECT_FALSE(IsDistributedParsingEnabled(ts, false)) << k.method;
  }
  config_set_string(ts, profile, "log.processing.distributed.method", "many");
  EXPECT_EQ(RaisedText(ts, [&] { DistributedParsingApplies(ts); }), "Unknown distributed parsing method: 'many'");
}

}  // namespace

namespace {


// FindLineEnd passes runs many characters a step (sixty-four with AVX2, else thirty-two
// and sixteen): with the wide steps and without, it stops where the search of one
// character at a time stops and leaves the same quote state and last character, for
// line ends (LF, CR, CR LF, NUL), quotes and both at every place of runs around the
// steps' widths, from both quote states, with quoted newlines allowed or not.
TEST(FindLineEndTest, EveryStepWidthStopsWhereTheCharactersSay) {
  const char decisive[] = {'\n', '\r', '"', '\0', 'x'};
  uint64_t seed = 0x13198a2e03707344ULL;
  auto random = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(seed >> 33);
  };
  std::vector<std::string> texts;
  for (size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 95, 127, 128, 129, 200, 300}) {
    const std::string run(length, 'a');
    texts.push_back(run);
    // One decisive character (or a CR LF, or a quote then a line end) at every place.
    for (size_t at = 0; at < length; at++) {
      for (const char* piece : {"\n", "\r", "\r\n", "\"", "\0", "\"\n", "\"\"\r"}) {
        std::string text = run;
        text.replace(at, 1, piece[0] == 0 ? std::string(1, '\0') : std::string(piece));
        texts.push_back(text);
      }
    }
    // Every character value at places on and between the steps' bounds: those that share
    // a low nibble with a line end or a quote (0x1A, 0x2D, 0x8A, 0xDA, ...) decide nothing.
    if (length == 129) {
      for (int value = 0; value < 256; value++) {
        for (size_t at : {0, 15, 16, 31, 32, 63, 64, 100}) {
          std::string text = run;
          text[at] = static_cast<char>(value);
          texts.push_back(text);
        }
      }
    }
    // Quotes in the steps before the one that holds the line end, and in that step
    // before and after the end: the quote state is carried over the steps passed.
    if (length == 200) {
      for (size_t end : {64, 65, 95, 96, 127, 128, 150, 199}) {
        for (size_t first : {0, 1, 31, 32, 63, 64, 100}) {
          for (size_t second : {size_t{0}, first + 1, first + 33, end + 1}) {
            if (first >= end || (second != 0 && (second == end || second >= length))) continue;
            std::string text = run;
            text[first] = '"';
            if (second != 0) text[second] = '"';
            text[end] = '\n';
            texts.push_back(text);
          }
        }
      }
    }
    // Quotes and line ends strewn at random.
    for (int round = 0; round < 20; round++) {
      std::string text = run;
      for (size_t i = 0; i < length; i++)
        if (random() % 11 == 0) text[i] = decisive[random() % sizeof decisive];
      texts.push_back(text);
    }
  }
  for (const std::string& text : texts) {
    for (bool newlinesInQuotes : {false, true}) {
      for (bool startQuoted : {false, true}) {
        for (char startLast : {'a', '\r'}) {
          std::vector<char> expectedBuffer(text.begin(), text.end());
          char* const expectedFrom = expectedBuffer.data();
          char expectedLast = startLast;
          bool expectedQuoted = startQuoted;
          const char* expected = LineEndByCharacters(expectedFrom, expectedFrom + text.size(), expectedLast,
                                                     expectedQuoted, newlinesInQuotes);
          for (bool wide : {true, false}) {
            gWideLineEndSearch = wide;
            std::vector<char> buffer(text.begin(), text.end());
            char last = startLast;
            bool quoted = startQuoted;
            const char* found = FindLineEnd(buffer.data(), buffer.data() + text.size(), last, quoted, newlinesInQuotes);
            gWideLineEndSearch = true;
            ASSERT_EQ(found - buffer.data(), expected - expectedFrom)
                << "length " << text.size() << ", wide " << wide << ", quoted newlines " << newlinesInQuotes;
            ASSERT_EQ(quoted, expectedQuoted) << "length " << text.size() << ", wide " << wide;
            ASSERT_EQ(last, expectedLast) << "length " << text.size() << ", wide " << wide;
          }
        }
      }
    }
  }
}

}  // namespace
