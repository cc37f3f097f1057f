// The token scanner: how a line is split into tokens under the log format options, and
// how tokens reach their fields through the (index, subindex) map.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/config_access.h"
#include "log/line_marks.h"
#include "log/log_entry.h"
#include "log/log_entry_inline.h"
#include "log/log_entry_internal.h"
#include "log/log_fields_info.h"
#include "debug_capture.h"
#include "log_test_support.h"

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// Four fields f1 ... f4 at indexes 1 to 4.
std::string FourFields() {
  return Field("f1", "flat", 1) + Field("f2", "flat", 2) + Field("f3", "flat", 3) + Field("f4", "flat", 4);
}

// The twelve fields of a combined line (the date's zone and the request's three parts
// as subfields), the host and the page of the given types.
std::string CombinedFields(const std::string& hostType = "flat", const std::string& pageType = "flat") {
  return Field("host", hostType, 1) + Field("logname", "flat", 2) + Field("user", "flat", 3) +
         Field("date_time", "date_time", 4, 1) + Field("zone", "flat", 4, 2) + Field("operation", "flat", 5, 1) +
         Field("page", pageType, 5, 2) + Field("protocol", "flat", 5, 3) + Field("status", "flat", 6) +
         Field("size", "flat", 7) + Field("referrer", "flat", 8) + Field("agent", "flat", 9);
}

struct ScanCase {
  const char* what;
  const char* line;
  Options options;
  std::vector<std::string> expected;  // f1 ... f4 as the slots hold them
  std::string fields = FourFields();
};

class TokenScannerTest : public LogProfileTest {
 protected:
  // Asks for every field in order, as the token step does, and returns the slots.
  std::vector<std::string> Scan(const char* line) {
    LogEntry entry(ts, line);
    std::vector<std::string> values;
    int64_t count = GetNumberOfLogFields(ts);
    for (int64_t n = 0; n < count && n < 4; n++) {
      if (!entry.IsFieldSet(n)) entry.ComputeFieldFromTokens(ts, n);
      values.push_back(Slot(entry, n));
    }
    return values;
  }
};

TEST_F(TokenScannerTest, SplitsLinesUnderTheFormatOptions) {
  const Options comma = {{"field_separator", ","}};
  const ScanCase cases[] = {
      {"fewer tokens than fields: the next position gets an empty value", "a b", {}, {"a", "b", "", "(empty)"}},
      {"an empty line", "", {}, {"", "(empty)", "(empty)", "(empty)"}},
      {"runs of blanks make no empty tokens", "a  \t b", {}, {"a", "b", "", "(empty)"}},
      {"a quoted token loses its quotes", "\"abc\" x", {}, {"abc", "x", "", "(empty)"}},
      {"two double quotes inside a quoted token are one", "\"a\"\"b\" c", {}, {"a\"b", "c", "", "(empty)"}},
      {"a quote before a letter stays in the quoted token", "\"a\"b c\" d", {}, {"a\"b c", "d", "", "(empty)"}},
      {"a quote inside a token opens a quote and drops what came before", "ab\"cd ef\" g", {},
       {"cd ef", "g", "", "(empty)"}},
      {"a quote that never closes runs to the end of the line", "a \"b c", {}, {"a", "b c", "", "(empty)"}},
      {"with quotes ignored a lone quote stays, a quoted token loses its quotes", "\" \"ab\" c\"d e",
       {{"ignore_quotes", "true"}}, {"\"", "ab", "c\"d", "e"}},
      {"brackets as quotes", "[a b] c", {{"treat_brackets_as_quotes", "true"}}, {"a b", "c", "", "(empty)"}},
      {"a bracket quote closes only at the closing bracket", "[a \"b' c] d",
       {{"treat_brackets_as_quotes", "true"}}, {"a \"b' c", "d", "", "(empty)"}},
      {"a bracket quote that never closes runs to the end of the line", "x [a b",
       {{"treat_brackets_as_quotes", "true"}}, {"x", "a b", "", "(empty)"}},
      {"an apostrophe quote holds double quotes", "'a \"b\" c' d", {{"treat_apostrophes_as_quotes", "true"}},
       {"a \"b\" c", "d", "", "(empty)"}},
      {"a long quoted text is one token", "\"Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0\" z",
       {}, {"Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0", "z", "", "(empty)"}},
      {"brackets as ordinary characters", "[10/Oct/2000:13:55:36 -0700] x", {},
       {"[10/Oct/2000:13:55:36", "-0700]", "x", ""}},
      {"apostrophes as quotes", "'a b' c", {{"treat_apostrophes_as_quotes", "true"}}, {"a b", "c", "", "(empty)"}},
      {"adjacent separators make an empty token", "a,,b", comma, {"a", "", "b", ""}},
      {"a line starting with the separator has an empty first token", ",a,b", comma, {"", "a", "b", ""}},
      {"with a separator, blanks belong to the token", "a b, c", comma, {"a b", " c", "", "(empty)"}},
      {"with a separator, a quote inside a token is a character", "ab\"cd,ef", comma, {"ab\"cd", "ef", "", "(empty)"}},
      {"a two-character separator after a closing quote is passed over whole", "\"a b\", \"c\", d",
       {{"field_separator", ", "}}, {"a b", "c", "d", ""}},
      {"fields only from filters", "a b c d", {{"parse_only_with_filters", "true"}}, {"", "", "", ""}},
      // Apache writes a quote inside a quoted value as \" and a backslash as \\.
      {"a backslash-escaped quote before a blank stays in its token", "\"a \\\"b c\\\" d\" e", {},
       {"a \\\"b c\\\" d", "e", "", "(empty)"}},
      {"an escaped quote at the end of a quoted token", "\"ab\\\"\" c", {}, {"ab\\\"", "c", "", "(empty)"}},
      {"an escaped backslash before the closing quote", "\"ab\\\\\" c", {}, {"ab\\\\", "c", "", "(empty)"}},
      {"three backslashes: an escaped backslash and an escaped quote", "\"a\\\\\\\" b\" c", {},
       {"a\\\\\\\" b", "c", "", "(empty)"}},
      {"with a separator a backslash escapes nothing", "\"a\\\",b", comma, {"a\\", "b", "", "(empty)"}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.what);
    UseProfile(c.fields, c.options);
    EXPECT_EQ(Scan(c.line), c.expected);
  }
}

TEST_F(TokenScannerTest, CommonLogFormatUserRunsToTheDateBracket) {
  UseProfile(Field("host", "host", 1) + Field("logname", "flat", 2) + Field("user", "flat", 3) +
                 Field("date_time", "date_time", 4),
             {{"common_log_format", "true"}, {"treat_brackets_as_quotes", "true"}});
  EXPECT_EQ(Scan("h1 - frank  smith [10/Oct/2000:13:55:36 -0700] x"),
            (std::vector<std::string>{"h1", "-", "frank  smith", "10/Oct/2000:13:55:36 -0700"}));
  // Without the option the user is one token and the rest shifts along.
  config_set_string(ts, profile, "log.format.common_log_format", "false");
  EXPECT_EQ(Scan("h1 - frank smith [10/Oct/2000:13:55:36 -0700] x"),
            (std::vector<std::string>{"h1", "-", "frank", "smith"}));
}

TEST_F(TokenScannerTest, QuotedTextOnSubindexedIndexSplitsIntoParts) {
  UseProfile(Field("host", "flat", 1) + Field("operation", "flat", 2, 1) + Field("page", "flat", 2, 2) +
             Field("protocol", "flat", 2, 3) + Field("status", "flat", 3));
  LogEntry entry(ts, "h \"GET /a b HTTP/1.1\" 200");
  // The fourth part of the request has no field; the index goes on after the quote.
  EXPECT_STREQ(entry.GetFieldValue(ts, FieldNumber("status")), "200");
  EXPECT_STREQ(entry.GetFieldValue(ts, FieldNumber("operation")), "GET");
  EXPECT_STREQ(entry.GetFieldValue(ts, FieldNumber("page")), "/a");
  EXPECT_STREQ(entry.GetFieldValue(ts, FieldNumber("protocol")), "b");

  // An escaped quote followed by a blank ends neither the part nor the quote.
  LogEntry escaped(ts, "h \"GET /q?a=\\\"b\\\" HTTP/1.1\" 200");
  EXPECT_STREQ(escaped.GetFieldValue(ts, FieldNumber("page")), "/q?a=\\\"b\\\"");
  EXPECT_STREQ(escaped.GetFieldValue(ts, FieldNumber("protocol")), "HTTP/1.1");
  EXPECT_STREQ(escaped.GetFieldValue(ts, FieldNumber("status")), "200");
  LogEntry spaced(ts, "h \"GET /q?a=\\\"b c\\\" HTTP/1.1\" 200");
  EXPECT_STREQ(spaced.GetFieldValue(ts, FieldNumber("status")), "200");
}

TEST_F(TokenScannerTest, TheFirstRequestScansTheWholeLine) {
  UseProfile(FourFields());
  LogEntry entry(ts, "alpha beta gamma delta");
  EXPECT_STREQ(entry.GetFieldValue(ts, 1), "beta");
  // Every field of the map takes its token, so the later ones are set on the way.
  EXPECT_STREQ(entry.FieldText(0), "alpha");
  EXPECT_STREQ(entry.FieldText(2), "gamma");
  EXPECT_STREQ(entry.FieldText(3), "delta");
  // A new line starts the scan over.
  entry.SetLine(ts, "one two");
  EXPECT_FALSE(entry.IsFieldSet(0));
  EXPECT_STREQ(entry.GetFieldValue(ts, 1), "two");
  EXPECT_STREQ(entry.FieldText(0), "one");
  EXPECT_STREQ(entry.GetFieldValue(ts, 3), "(empty)");
}

// A field no token reaches (index 0, as hits) takes its default, or "(empty)" without
// one, however far the scan has gone when it is asked for: before the scan starts, after
// the scan of every token has read the line (where it is answered without scanning on),
// on a line shorter than the map, with a separator (whose scan reads on to the line's
// end), and with the parsing debug lines on (a scan on demand). Each way must give what
// the scan on demand gives, and leave the fields the tokens give as they were.
TEST_F(TokenScannerTest, AFieldNoTokenReachesTakesItsDefaultHoweverFarTheScanHasGone) {
  const std::string fields =
      FourFields() + Field("hits", "flat", 0, 0, "        default = \"1\"\n") + Field("plain", "flat", 0);
  const Options comma = {{"field_separator", ","}};
  struct Case {
    const char* what;
    const char* line;
    Options options;
    bool debug;
    int64_t firstAsked;  // the field asked for before hits and plain (-1: none)
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"asked before the scan", "a b c d", {}, false, -1, {"a", "b", "c", "d"}},
      {"asked after the whole line", "a b c d", {}, false, 0, {"a", "b", "c", "d"}},
      {"asked after the last field", "a b c d", {}, false, 3, {"a", "b", "c", "d"}},
      {"a line shorter than the map", "a b", {}, false, 0, {"a", "b", "(empty)", "(empty)"}},
      {"a line longer than the map", "a b c d e f", {}, false, 1, {"a", "b", "c", "d"}},
      {"an empty line", "", {}, false, 0, {"(empty)", "(empty)", "(empty)", "(empty)"}},
      {"a quote left open", "a \"b c", {}, false, 0, {"a", "b c", "(empty)", "(empty)"}},
      {"with a separator", "a,b,c,d", comma, false, 0, {"a", "b", "c", "d"}},
      {"with a separator, asked before the scan", "a,b,c,d", comma, false, -1, {"a", "b", "c", "d"}},
      {"debug lines on", "a b c d", {}, true, 0, {"a", "b", "c", "d"}},
      {"debug lines on, asked before the scan", "a b c d", {}, true, -1, {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseProfile(fields, c.options);
    std::unique_ptr<DebugCapture> debug;
    if (c.debug) debug = std::make_unique<DebugCapture>(ts, "p");
    LogEntry entry(ts, c.line);
    if (c.firstAsked >= 0) entry.GetFieldValue(ts, c.firstAsked);
    EXPECT_STREQ(entry.GetFieldValue(ts, FieldNumber("hits")), "1");
    EXPECT_EQ(entry.FieldLength(FieldNumber("hits")), 1u);
    EXPECT_STREQ(entry.GetFieldValue(ts, FieldNumber("plain")), "(empty)");
    std::vector<std::string> tokens;
    for (int64_t n = 0; n < 4; n++) tokens.push_back(entry.GetFieldValue(ts, n));
    EXPECT_EQ(tokens, c.tokens);
    // Asked again on the next line, after the scan has read it.
    entry.SetLine(ts, c.line);
    entry.GetFieldValue(ts, 0);
    EXPECT_STREQ(entry.GetFieldValue(ts, FieldNumber("hits")), "1");
  }
}

// A field with a rule of its own placed in the map gets its token only when the scan
// passes it before the field is asked for; so with one there the scan stops at the
// requested field and resumes from there, and the rule's field asked for next is
// computed by its rule.
TEST_F(TokenScannerTest, AMapHoldingARuleFieldIsScannedOnDemand) {
  UseProfile(Field("f1", "flat", 1) + Field("f2", "flat", 2) + Field("f3", "flat", 3) +
             Field("spider", "flat", 4) + Field("f5", "flat", 5));
  LogEntry entry(ts, "alpha beta gamma delta epsilon");
  EXPECT_STREQ(entry.GetFieldValue(ts, 1), "beta");
  EXPECT_FALSE(entry.IsFieldSet(2));
  EXPECT_STREQ(entry.scanPosition, "gamma delta epsilon");
  EXPECT_STRNE(entry.GetFieldValue(ts, FieldNumber("spider")), "delta");
  EXPECT_STREQ(entry.GetFieldValue(ts, 2), "gamma");
  // The first field was passed on the way and is not scanned again.
  EXPECT_STREQ(entry.GetFieldValue(ts, 0), "alpha");
  // Asked for after the scan has passed it, the rule's field keeps its token.
  entry.SetLine(ts, "alpha beta gamma delta epsilon");
  EXPECT_STREQ(entry.GetFieldValue(ts, FieldNumber("f5")), "epsilon");
  EXPECT_STREQ(entry.FieldText(FieldNumber("spider")), "delta");
}

// With the parsing debug lines on, each token is shown as the field asked for reaches
// it, so the scan stays on demand there and the lines follow the requests.
TEST_F(TokenScannerTest, ParsingDebugLinesFollowTheRequests) {
  UseProfile(FourFields());
  DebugCapture debug(ts, "p");
  LogEntry entry(ts, "alpha beta gamma delta");
  entry.GetFieldValue(ts, 1);
  const bool thirdSetEarly = entry.IsFieldSet(2);
  debug.Stream() << "-- asked for f4\n";
  entry.GetFieldValue(ts, 3);
  debug.Stop();
  EXPECT_FALSE(thirdSetEarly);
  const std::string shown = debug.Text();
  const size_t beta = shown.find("Setting log field f2 to beta\n");
  const size_t asked = shown.find("-- asked for f4\n");
  const size_t gamma = shown.find("Setting log field f3 to gamma\n");
  ASSERT_NE(beta, std::string::npos) << shown;
  ASSERT_NE(gamma, std::string::npos) << shown;
  EXPECT_LT(beta, asked) << shown;
  EXPECT_LT(asked, gamma) << shown;
}

TEST_F(TokenScannerTest, TheMapFollowsChangedFieldPositions) {
  UseProfile(FourFields());
  LogEntry entry(ts, "a b c d");
  EXPECT_STREQ(entry.GetFieldValue(ts, 1), "b");
  // Moving f2 to the third column (and f3 out of the map) is seen by the next line.
  config_set_string(ts, profile, "log.fields.f2.index", "3");
  config_set_string(ts, profile, "log.fields.f3.index", "999");
  config_set_string(ts, profile, "log.fields.f3.subindex", "999");
  entry.SetLine(ts, "a b c d");
  EXPECT_STREQ(entry.GetFieldValue(ts, 1), "c");
  EXPECT_STREQ(entry.GetFieldValue(ts, 2), "(empty)");
  EXPECT_STREQ(entry.GetFieldValue(ts, 3), "d");
}

TEST_F(TokenScannerTest, TokensGrowTheBuffersAndTrailingTokensEndTheLine) {
  UseProfile(FourFields());
  std::string longToken(5000, 'x');
  std::string line = "a " + longToken + " c";
  LogEntry entry(ts, line.c_str());
  EXPECT_EQ(entry.GetFieldValue(ts, 1), longToken);
  EXPECT_STREQ(entry.GetFieldValue(ts, 2), "c");
  // A token put together from pieces of the line, and every token handed out by
  // NextToken, lies in the entry's token buffer, which grows for it.
  std::string quoted = "a \"" + longToken + "\"\"" + longToken + "\" c";
  entry.SetLine(ts, quoted.c_str());
  EXPECT_EQ(entry.GetFieldValue(ts, 1), longToken + "\"" + longToken);
  EXPECT_GE(entry.tokenCapacity, 2 * longToken.size() + 2);
  entry.SetLine(ts, line.c_str());
  entry.StartTokenizing(ts);
  EXPECT_STREQ(entry.NextToken(ts), "a");
  EXPECT_EQ(entry.NextToken(ts), longToken);
  EXPECT_STREQ(entry.NextToken(ts), "c");
  // Blanks after the last token leave an empty token, then the line is exhausted.
  entry.SetLine(ts, "a b  ");
  EXPECT_STREQ(entry.GetFieldValue(ts, 1), "b");
  entry.ComputeFieldFromTokens(ts, 2);
  EXPECT_STREQ(entry.FieldText(2), "");
}

// Runs of ordinary characters are searched many bytes at a time: each case is tried with
// the run's length on both sides of the widths such a search reads, in a fresh entry
// whose line buffer is as small as the line allows, so that a read past the buffer shows.
TEST_F(TokenScannerTest, RunsEndAtTheirStopWhateverTheirLength) {
  struct RunCase {
    const char* what;
    Options options;
    const char* before;  // the line is before + run + after
    const char* after;
    std::vector<std::string> expected;  // "@" stands for the run
  };
  const Options brackets = {{"treat_brackets_as_quotes", "true"}};
  const RunCase cases[] = {
      {"a run that ends the line, with no stop after it", {}, "", "", {"@", "", "(empty)", "(empty)"}},
      {"a run ended by a blank", {}, "", " z", {"@", "z", "", "(empty)"}},
      {"a run ended by a tab", {}, "", "\tz", {"@", "z", "", "(empty)"}},
      {"a run ended by a line feed", {}, "", "\nz", {"@", "z", "", "(empty)"}},
      {"a blank as the last byte", {}, "a ", " ", {"a", "@", "", "(empty)"}},
      {"a quote in a word opens a quote", {}, "", "\"q r\" z", {"q r", "z", "", "(empty)"}},
      {"a quote as the last byte opens an empty quote", {}, "a ", "\"", {"a", "", "", "(empty)"}},
      {"a run inside a quote on an index of one token", {}, "\"", " z\" y", {"@ z", "y", "", "(empty)"}},
      {"bytes that end runs only under other options stay in the run", {}, "", "[!#$%&']x y",
       {"@[!#$%&']x", "y", "", "(empty)"}},
      {"a bracket opens a quote under the option", brackets, "a ", "[b c] d", {"a", "b c", "d", ""}},
      {"a bracket as the last byte opens an empty quote", brackets, "", "[", {"", "", "(empty)", "(empty)"}},
      {"a closing bracket outside a quote is a character", brackets, "", "] z", {"@]", "z", "", "(empty)"}},
      {"a run inside brackets", brackets, "[", "] z", {"@", "z", "", "(empty)"}},
      {"a separator ends a run", {{"field_separator", "|"}}, "", "|z|", {"@", "z", "", "(empty)"}},
      {"with a separator blanks and tabs stay in the run", {{"field_separator", "|"}}, "", " \t x|z",
       {"@ \t x", "z", "", "(empty)"}},
      {"a separator as the last byte", {{"field_separator", ","}}, "a,", ",", {"a", "@", "", "(empty)"}},
      {"a two-byte separator whose first byte stands alone in the run", {{"field_separator", ";;"}}, "", ";x;;z",
       {"@;x", "z", "", "(empty)"}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.what);
    UseProfile(FourFields(), c.options);
    for (size_t length = 1; length <= 50; length++) {
      SCOPED_TRACE(length);
      const std::string run(length, 'r');
      const std::string line = c.before + run + c.after;
      std::vector<std::string> expected = c.expected;
      for (std::string& value : expected)
        if (size_t at = value.find('@'); at != std::string::npos) value.replace(at, 1, run);
      EXPECT_EQ(Scan(line.c_str()), expected);
    }
  }
}

// The line is read as far as its first NUL, whatever its length says; a very long line
// is read whole; and a shorter line after a longer one in the same entry sees nothing of
// the longer one.
TEST_F(TokenScannerTest, NulBytesAndVeryLongLines) {
  UseProfile(FourFields());
  LogEntry entry(ts, "");
  const std::string withNul("ab\0cd ef", 8);
  // (An empty value reads as "(empty)".)
  const char* const firsts[] = {"ab", "b", "(empty)"};
  for (size_t cut = 0; cut < 3; cut++) {
    SCOPED_TRACE(cut);
    entry.SetLine(ts, withNul.data() + cut, withNul.size() - cut);
    EXPECT_STREQ(entry.GetFieldValue(ts, 0), firsts[cut]);
    EXPECT_STREQ(entry.GetFieldValue(ts, 1), "(empty)");
    EXPECT_STREQ(entry.GetFieldValue(ts, 2), "(empty)");
  }
  const std::string huge(1 << 20, 'h');
  const std::string line = "a " + huge + "\t" + huge + "x \"" + huge + "\" d";
  entry.SetLine(ts, line.c_str(), line.size());
  EXPECT_STREQ(entry.GetFieldValue(ts, 0), "a");
  EXPECT_EQ(entry.GetFieldValue(ts, 1), huge);
  EXPECT_EQ(entry.GetFieldValue(ts, 2), huge + "x");
  EXPECT_EQ(entry.GetFieldValue(ts, 3), huge);
  entry.SetLine(ts, "s t");
  EXPECT_STREQ(entry.GetFieldValue(ts, 1), "t");
  EXPECT_STREQ(entry.GetFieldValue(ts, 2), "(empty)");
  EXPECT_STREQ(entry.GetFieldValue(ts, 3), "(empty)");
}

}  // namespace

namespace {

// A field set before the scanner reaches its token (as a log filter sets it) keeps that
// value; the token is passed over, and the fields around it still get theirs.
TEST_F(TokenScannerTest, AFieldSetBeforeItsTokenKeepsItsValue) {
  UseProfile(FourFields(), {});
  LogEntry entry(ts, "a b c d");
  entry.ComputeFieldFromTokens(ts, 0);
  entry.SetField(ts, 2, "set");
  entry.ComputeFieldFromTokens(ts, 3);
  EXPECT_EQ(Slot(entry, 0), "a");
  EXPECT_EQ(Slot(entry, 1), "b");
  EXPECT_EQ(Slot(entry, 2), "set");
  EXPECT_EQ(Slot(entry, 3), "d");
}

}  // namespace

namespace {

// The scanner's shortcuts for lines split by white space read the common shapes of
// tokens themselves and leave the rest to the general scanner: on any line, under any
// options, the fields and the scanner's state after the line are the general scanner's.
// Lines are made of the bytes that decide (blanks, tabs, quotes, brackets, apostrophes,
// backslashes, NUL, bytes of no valid UTF-8) and runs of ordinary bytes of every length
// around the sixteen-byte blocks of the run search, quotes and brackets falling on each
// side of a block's edge.
class TokenScannerShortcutTest : public TokenScannerTest {
 protected:
  struct Result {
    std::vector<std::string> values;
    std::string state;
    bool wholeLine = false;  // the line was read by the scan of every token
    bool operator==(const Result& other) const { return values == other.values && state == other.state; }
  };

  Result ScanAll(const std::string& line, bool shortcuts) {
    gTokenScannerShortcuts = shortcuts;
    LogEntry entry(ts, "");
    entry.SetLine(ts, line.data(), line.size());
    Result result;
    // The first request reads the line: the scanner's state after it, then every field.
    entry.ComputeFieldFromTokens(ts, 0);
    result.wholeLine = entry.scan.wholeLine;
    result.state = std::to_string(entry.scanPosition == nullptr ? -1 : entry.scanPosition - entry.line) + "/" +
                   std::to_string(static_cast<int>(entry.quoteState)) + "/" + std::to_string(entry.index) + "/" +
                   std::to_string(entry.subindex) + "/" + std::to_string(entry.lineExhausted);
    const int64_t count = GetNumberOfLogFields(ts);
    for (int64_t n = 0; n < count; n++) {
      if (!entry.IsFieldSet(n)) entry.ComputeFieldFromTokens(ts, n);
      result.values.push_back(Slot(entry, n));
    }
    gTokenScannerShortcuts = true;
    return result;
  }

  void ExpectSameAsGeneral(const std::string& line) {
    const Result general = ScanAll(line, false);
    const Result fast = ScanAll(line, true);
    if (!(fast == general)) {
      std::string shown;
      for (unsigned char c : line) shown += c >= 32 && c < 127 ? std::string(1, static_cast<char>(c)) : "\\x" + std::to_string(c);
      ADD_FAILURE() << "line [" << shown << "]: state " << fast.state << " (general " << general.state << ")";
      for (size_t i = 0; i < fast.values.size() && i < general.values.size(); i++)
        EXPECT_EQ(fast.values[i], general.values[i]) << "field " << i;
    }
  }

  void TearDown() override {
    gTokenScannerShortcuts = true;
    gTokenScannerLineMarks = true;
  }
};

TEST_F(TokenScannerShortcutTest, EveryLineScansAsTheGeneralScannerScansIt) {
  const std::string combined = Field("host", "flat", 1) + Field("logname", "flat", 2) + Field("user", "flat", 3) +
                               Field("date_time", "date_time", 4, 1) + Field("zone", "flat", 4, 2) +
                               Field("operation", "flat", 5, 1) + Field("page", "flat", 5, 2) +
                               Field("protocol", "flat", 5, 3) + Field("status", "flat", 6) +
                               Field("size", "flat", 7) + Field("referrer", "flat", 8) + Field("agent", "flat", 9);
  const std::string subindexed = Field("f1", "flat", 1) + Field("f2", "flat", 2, 1) + Field("f3", "flat", 2, 2) +
                                 Field("f4", "flat", 3);
  struct Layout {
    const char* what;
    std::string fields;
    Options options;
  };
  const Layout layouts[] = {
      {"the combined layout", combined, {{"common_log_format", "true"}, {"treat_brackets_as_quotes", "true"}}},
      {"four plain fields", FourFields(), {}},
      {"brackets and apostrophes as quotes on a subindexed index", subindexed,
       {{"treat_brackets_as_quotes", "true"}, {"treat_apostrophes_as_quotes", "true"}}},
      {"quotes ignored", subindexed, {{"ignore_quotes", "true"}}},
  };
  const std::string apache = "182.68.198.94 - - [01/Oct/2025:00:00:11 +0000] \"GET /contact.html HTTP/1.1\" 200 "
                             "44429 \"https://www.example.com/a.html\" \"Mozilla/5.0 (X11; Linux) Firefox/133.0\"";
  std::vector<std::string> lines = {
      apache,
      "h - frank  smith [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 200 1 \"-\" \"-\"",
      "h - - [01/Oct/2025:00:00:11 +0000] \"GET /q?a=\\\"b c\\\" HTTP/1.1\" 200 1 \"r\\\"\" \"a\\\\\"",
      "h - - [01/Oct/2025:00:00:11 +0000] \"\" 200 1 \"\" \"\"\"\"",
      "h - - [x]y] \"GET\"x /a\" 200",
      "h - - [] \"a\"\"b c\" d",
      "h - - [01/Oct/2025 \"GET",
      "a\"b c\" d",
      "a 'b c' [d e] f",
      "  \t\n a b  ",
      "\"a \"",
      "[a",
      "'",
      std::string("a\0b c", 5),
      std::string("h - - [01/Oct\0/2025] x", 22),
      "\xff\xfe \xc3\x28 \"\xe2\x82\" [\x80\x81 \xf0] \xed\xa0\x80",
  };
  // Quotes, brackets and blanks at every place around the blocks' edges.
  const char* const edges[] = {"\"", "[", "]", "'", " ", "\t", "\\", "\"\"", "\\\"", "\" ", "] ", "' "};
  for (size_t length = 0; length <= 40; length++) {
    const std::string run(length, 'r');
    for (const char* edge : edges) {
      lines.push_back(run + edge + "s t");
      lines.push_back("h - - [" + run + edge + "x] \"" + run + edge + " y\" z");
      lines.push_back("a \"" + run + edge + "\" [" + run + "] '" + run + edge + "' w");
    }
    lines.push_back("h - - [" + run + "] \"" + run + "\" " + run);
    lines.push_back(run);
    lines.push_back(run + " ");
  }
  // Random lines of the bytes that decide and short runs.
  const char* const pieces[] = {" ", "\t", "\"", "[", "]", "'", "\\", "x", "yyyyyyyyyyyyyyyy", "zzzzzzz", "\xff", "\xc3",
                                "(NUL)"};
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 3000; i++) {
    std::string line;
    for (int n = 0; n < 24; n++) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      const size_t pick = static_cast<size_t>(seed >> 33) % (sizeof pieces / sizeof pieces[0]);
      if (pick == 12)
        line.push_back('\0');
      else
        line += pieces[pick];
      if ((seed >> 20) % 9 == 0) break;
    }
    lines.push_back(line);
  }
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    UseProfile(layout.fields, layout.options);
    for (const std::string& line : lines) ExpectSameAsGeneral(line);
  }
}

// The combined layout's lines are read in one step, which gives back any line of
// another shape: hostile lines (over-long tokens, bytes of no valid UTF-8, NULs, lines
// cut short, odd quoting, dates and requests of other numbers of words) read as the
// general scanner reads them, under the layout as it ships, with a field left out of the
// map, with a fourth request word mapped, and with fields a filter set before the scan.
TEST_F(TokenScannerShortcutTest, CombinedLayoutHostileLines) {
  const std::string head = Field("host", "flat", 1) + Field("logname", "flat", 2) + Field("user", "flat", 3) +
                           Field("date_time", "date_time", 4, 1);
  const std::string request = Field("operation", "flat", 5, 1) + Field("page", "flat", 5, 2) +
                              Field("protocol", "flat", 5, 3);
  const std::string tail = Field("status", "flat", 6) + Field("size", "flat", 7) + Field("referrer", "flat", 8) +
                           Field("agent", "flat", 9);
  const Options options = {{"common_log_format", "true"}, {"treat_brackets_as_quotes", "true"}};
  const std::string ok = "[01/Oct/2025:00:00:11 +0000] \"GET /a HTTP/1.1\" 200 1 \"-\" \"-\"";
  const std::vector<std::string> lines = {
      "182.68.198.94 - - " + ok,
      "h - - [01/Oct/2025:00:00:11 +0000] \"GET /" + std::string(70000, 'x') + " HTTP/1.1\" 200 1 \"-\" \"" +
          std::string(5000, 'a') + "\"",
      "h - - [01/Oct/2025:00:00:11 +0000] \"GET /\xff\xfe\xc3\x28 HTTP/1.1\" 200 1 \"\xe2\x82\" \"\xed\xa0\x80\"",
      std::string("h - - [01/Oct/2025:00:00:11 +0000] \"GET /a\0b HTTP/1.1\" 200 1 \"-\" \"-\"", 61),
      std::string("h - - [01/Oct/2025:00:00:11 +0000] \"GET /a HTTP/1.1\" 200 1 \"-\" \"-\0\"", 56),
      "h - - [01/Oct/2025:00:00:11 +0000] \"GET /a HTTP/1.1\" 200",
      "h - - [01/Oct/2025:00:00:11 +0000] \"GET /a HTTP/1.1\"",
      "h - - [01/Oct/2025:00:00:11 +0000] \"GET",
      "h - - [01/Oct/2025:00:00:11",
      "h - -",
      "h - - ",
      "h - frank smith " + ok,
      "h - - x y ",
      "h - - [01/Oct/2025:00:00:11 +0000] \"GET /q?a=\\\"b c\\\" HTTP/1.1\" 200 1 \"r\\\"\" \"a\\\\\"",
      "h - - [01/Oct/2025:00:00:11 +0000] \"GET /a \"\"b\"\" HTTP/1.1\" 200 1 \"\" \"\"\"\"",
      "h - - [01/Oct/2025:00:00:11] \"GET /a HTTP/1.1\" 200 1 \"-\" \"-\"",
      "h - - [01/Oct/2025:00:00:11 +0000 x] \"GET /a HTTP/1.1\" 200 1 \"-\" \"-\"",
      "h - - [01/Oct/2025:00:00:11 +0000]x \"GET /a HTTP/1.1\" 200 1 \"-\" \"-\"",
      "h - - [01/Oct/2025:00:00:11 +0000] \"GET /a\" 200 1 \"-\" \"-\"",
      "h - - [01/Oct/2025:00:00:11 +0000] \"GET /a HTTP/1.1 extra\" 200 1 \"-\" \"-\"",
      "h - - [01/Oct/2025:00:00:11 +0000] \"GET /a HTTP/1.1 200 1 - -",
      "h - - [01/Oct/2025:00:00:11 +0000 x \"GET /a HTTP/1.1\" 200 1 - -",
      "h - - " + ok + " extra tokens",
      "h - - [01/Oct/2025:00:00:11 +0000] \"GET /a HTTP/1.1\" 200 1 \"-\" \"unclosed agent",
      "h - - [01/Oct/2025:00:00:11 +0000] \"GET /a HTTP/1.1\" 200 1 \"-\" \"a\"x",
      "h - - [01/Oct/2025:00:00:11 +0000] \"GET /a HTTP/1.1\"x 200 1 \"-\" \"-\"",
      "h\t-\t-\t[01/Oct/2025:00:00:11\t+0000]\t\"GET\t/a\tHTTP/1.1\"\t200\t1\t\"-\"\t\"-\"",
      "  h   -  - [01/Oct/2025:00:00:11  +0000]  \"GET  /a  HTTP/1.1\"  200  1  \"-\"  \"-\"  ",
      "h - - [ 01/Oct/2025:00:00:11 +0000 ] \" GET /a HTTP/1.1 \" 200 1 \"-\" \"-\"",
      "h - - [01/Oct/2025:00:00:11 +0000] [GET /a HTTP/1.1] 200 1 [r] [a]",
      "\"quoted host\" - - " + ok,
      "[bracket host] - - " + ok,
      "h\"x - - " + ok,
      "h - 'o'brien' [01/Oct/2025:00:00:11 +0000] \"GET /it's HTTP/1.1\" 200 1 \"-\" \"-\"",
      "h - - [01/Oct/2025:00:00:11 +0000] \"GET /a HTTP/1.1\" 200 1 \"-\" \"-\"\r",
      "h - - [01/Oct/2025:00:00:11 +0000] \"\" 200 1 \"-\" \"-\"",
      "h - - [] \"\" - - \"\" \"\"",
      "h - - [01/Oct/2025:00:00:11 +0000] \"GET /a HTTP/1.1\" 200 1 \"\"x\"\" \"\"",
      "h - - [01/Oct/2025:00:00:11 +0000] \"GET /a HTTP/1.1\" 200 1 - -",
      "h - - [01/Oct/2025:00:00:11 +0000] \"GET /a HTTP/1.1\" \"200\" \"1\" \"-\" \"-\"",
      "",
      "\"",
      "[",
  };
  struct Layout {
    const char* what;
    std::string fields;
  };
  const Layout layouts[] = {
      {"as it ships", head + Field("zone", "flat", 4, 2) + request + tail},
      {"without the zone", head + request + tail},
      {"with a fourth request word", head + Field("zone", "flat", 4, 2) + request + Field("extra", "flat", 5, 4) + tail},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    UseProfile(layout.fields, options);
    for (const std::string& line : lines) ExpectSameAsGeneral(line);
    // The layout is read in one step: a plain line reads as such, its state the general one's.
    LogEntry entry(ts, ("h - - " + ok).c_str());
    entry.ComputeFieldFromTokens(ts, 0);
    EXPECT_TRUE(entry.scan.combinedLayout);
    EXPECT_EQ(entry.index, 10);
  }
  // A field set before the scan (as a filter sets it) keeps its value in both ways, in
  // each of the twelve places, and the others take their tokens: with the layout's
  // fields numbered one after another from the first field or from the second (a field
  // out of the scanner's reach before them), which the scan stores as one run when none
  // of them is set, and with two of them swapped, which it does not.
  const std::string request4 = Field("operation", "flat", 5, 1) + Field("page", "flat", 5, 2) +
                               Field("protocol", "flat", 5, 3) + Field("status", "flat", 6) + Field("size", "flat", 7);
  const std::string ends = Field("referrer", "flat", 8) + Field("agent", "flat", 9);
  const struct {
    const char* what;
    std::string fields;
    int64_t first;  // the first field of the run; -1: none
  } runs[] = {
      {"from the first field", layouts[0].fields, 0},
      {"from the second field", Field("unscanned", "flat", 0) + layouts[0].fields, 1},
      {"two swapped", head + Field("zone", "flat", 4, 2) + request4 + Field("agent", "flat", 9) +
                          Field("referrer", "flat", 8), -1},
  };
  const std::string line = "h - - " + ok;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.what);
    UseProfile(run.fields, options);
    const int64_t first = run.first < 0 ? 0 : run.first;
    for (int64_t place = first; place < first + 12; place++) {
      SCOPED_TRACE(place);
      std::vector<std::string> seen[2];
      for (bool shortcuts : {false, true}) {
        gTokenScannerShortcuts = shortcuts;
        LogEntry entry(ts, line.c_str());
        entry.SetField(ts, place, "set");
        entry.ComputeFieldFromTokens(ts, first);
        if (shortcuts) {
          EXPECT_EQ(entry.scan.combinedFirstField, run.first);
        }
        for (int64_t n = 0; n < GetNumberOfLogFields(ts); n++) {
          if (!entry.IsFieldSet(n)) entry.ComputeFieldFromTokens(ts, n);
          seen[shortcuts ? 1 : 0].push_back(Slot(entry, n));
        }
      }
      EXPECT_EQ(seen[1], seen[0]);
      EXPECT_EQ(seen[1].at(static_cast<size_t>(place)), "set");
      EXPECT_EQ(seen[1].at(static_cast<size_t>(first + (place == first ? 1 : 0))), place == first ? "-" : "h");
    }
  }
  gTokenScannerShortcuts = true;
}

// The shortcuts' own results on the combined layout, as the parts of a line are stored.
// One entry line after line, as the log reader reuses it: a combined line's tokens go
// to slots whose buffers have grown or not, with lengths around the least buffer (and
// quotes around them, which the length leaves out), in each of the twelve places, and
// in every place at once. A line in the plain shape tests its ten words' lengths
// together: short words whose lengths together reach the least buffer, and a long word
// among short ones, are both read. Each line's fields are the general scanner's, read
// by an entry reused the same way.
TEST_F(TokenScannerShortcutTest, TokensAroundTheLeastBufferLineAfterLine) {
  UseProfile(CombinedFields(), {{"common_log_format", "true"}, {"treat_brackets_as_quotes", "true"}});
  const size_t lengths[] = {1, 15, 16, 17, 31, 32, 47, 48, 49, 50, 51, 52, 99, 100, 101, 300, 49, 50, 1, 51, 48};
  LogEntry fast(ts, ""), general(ts, "");
  auto fields = [&](LogEntry& entry, const std::string& line, bool shortcuts) {
    gTokenScannerShortcuts = shortcuts;
    entry.SetLine(ts, line.data(), line.size());
    std::vector<std::string> values;
    for (int64_t n = 0; n < GetNumberOfLogFields(ts); n++) {
      if (!entry.IsFieldSet(n)) entry.ComputeFieldFromTokens(ts, n);
      values.push_back(Slot(entry, n) + "/" + std::to_string(entry.FieldLength(n)));
    }
    gTokenScannerShortcuts = true;
    return values;
  };
  auto lineOf = [](const std::string token[12]) {
    return token[0] + " " + token[1] + " " + token[2] + " [" + token[3] + " " + token[4] + "] \"" + token[5] + " " +
           token[6] + " " + token[7] + "\" " + token[8] + " " + token[9] + " \"" + token[10] + "\" \"" + token[11] +
           "\"";
  };
  const std::string usual[12] = {"h",   "-", "u", "01/Oct/2025:00:00:11", "+0000", "GET", "/p", "HTTP/1.1",
                                 "200", "1", "r", "agent"};
  // Each place in turn, then every place at once (12): each place's buffer grows first
  // on its own.
  for (int place = 0; place <= 12; place++) {
    for (size_t length : lengths) {
      std::string token[12];
      for (int t = 0; t < 12; t++)
        token[t] = place == 12 || t == place ? std::string(length, static_cast<char>('a' + t)) : usual[t];
      const std::string line = lineOf(token);
      SCOPED_TRACE(std::to_string(place) + ": " + std::to_string(length));
      EXPECT_EQ(fields(fast, line, true), fields(general, line, false));
    }
  }
}

// An entry made while the profile had fewer fields, given a combined line once the
// layout's fields are defined: the tokens whose fields lie past its slots go the general
// way, in the first request's cut of the line as in the scan of every token.
TEST_F(TokenScannerShortcutTest, FieldsDefinedAfterTheEntryWasMade) {
  const std::vector<std::pair<std::string, std::string>> options = {{"common_log_format", "true"},
                                                                    {"treat_brackets_as_quotes", "true"}};
  const std::string combined = Field("host", "flat", 1) + Field("logname", "flat", 2) + Field("user", "flat", 3) +
                               Field("date_time", "date_time", 4, 1) + Field("zone", "flat", 4, 2) +
                               Field("operation", "flat", 5, 1) + Field("page", "flat", 5, 2) +
                               Field("protocol", "flat", 5, 3) + Field("status", "flat", 6) +
                               Field("size", "flat", 7) + Field("referrer", "flat", 8) + Field("agent", "flat", 9);
  const std::string lines[] = {
      "h - - [01/Oct/2025:00:00:11 +0000] \"GET /a HTTP/1.1\" 200 1 \"http://r/\" \"Mozilla/5.0 (X11)\"",
      "h - a b [01/Oct/2025:00:00:11 +0000] \"GET /a HTTP/1.1\" 200 1 \"-\" \"x \\\"q\\\"\"",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::vector<std::string> seen[2];
    for (bool shortcuts : {false, true}) {
      gTokenScannerShortcuts = shortcuts;
      UseProfile(Field("host", "flat", 1), options);
      LogEntry entry(ts, "");
      entry.SetLine(ts, "h", 1);
      entry.ComputeFieldFromTokens(ts, 0);
      UseProfile(combined, options);
      entry.SetLine(ts, line.data(), line.size());
      entry.ComputeFieldFromTokens(ts, 0);
      std::vector<std::string>& values = seen[shortcuts ? 1 : 0];
      values.push_back(std::to_string(entry.scanPosition == nullptr ? -1 : entry.scanPosition - entry.line) + "/" +
                       std::to_string(entry.index));
      for (int64_t n = 0; n < GetNumberOfLogFields(ts); n++) {
        if (!entry.IsFieldSet(n)) entry.ComputeFieldFromTokens(ts, n);
        values.push_back(Slot(entry, n));
      }
      gTokenScannerShortcuts = true;
    }
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[1].at(2), "-");
  }
}

// The combined scan marks the plain tokens of a line in the plain shape, and a row's read
// of such a value only marks it post-processed: every value reads as the post-processing
// gives it without the marks, with and without the trim of trailing blanks, for tokens
// at the edges of plainness (empty, a trailing blank inside the quotes, a quote left
// inside) and for values changed in place after the scan (a host that loses its final
// dot, down to nothing).
TEST_F(TokenScannerShortcutTest, PlainMarksReadAsThePostProcessing) {
  UseProfile(CombinedFields("host", "page"),
             {{"common_log_format", "true"}, {"treat_brackets_as_quotes", "true"}}, "",
             R"(  database = {
    fields = {
      host = {
      }
      page = {
      }
      referrer = {
      }
      agent = {
      }
    }
  }
)");
  const std::string request = " - - [01/Oct/2025:00:00:11 +0000] \"GET /a HTTP/1.1\" 200 1 ";
  const std::string lines[] = {
      "h" + request + "\"http://r/\" \"Mozilla/5.0 (X11)\"",
      "h" + request + "\"\" \"\"",
      "h" + request + "\"r \" \"a  \"",
      "h" + request + "\" \" \" \"",
      "h" + request + "\"\"r\"\" \"a\"",
      "h." + request + "\"-\" \"-\"",
      "." + request + "\"-\" \"-\"",
  };
  // The marks are given only under line views that hold: the look-ups they trust are
  // made first, as the first line of a log makes them.
  {
    LogEntry first(ts, ("h" + request + "\"-\" \"-\"").c_str());
    first.GetDatabaseFieldValue(ts, 0);
  }
  const uint8_t useSQL = ts->useSQLDatabase;
  bool marked = false;
  for (uint8_t sql : {uint8_t{0}, uint8_t{1}}) {
    ts->useSQLDatabase = sql;
    for (const std::string& line : lines) {
      SCOPED_TRACE(std::to_string(sql) + ": " + line);
      auto read = [&](bool keepMarks) {
        LogEntry entry(ts, "");
        entry.SetLine(ts, line.data(), line.size());
        entry.ComputeFieldFromTokens(ts, 0);
        for (int64_t n = 0; n < entry.slotCount; n++) {
          if (entry.setFlags[n] != LogEntry::kSetAsPlainToken) continue;
          marked = true;
          if (!keepMarks) entry.setFlags[n] = 1;
        }
        // The host's final dot goes before the row reads it.
        entry.NormalizeHierarchicalValues(ts);
        std::vector<std::string> values;
        for (int64_t n = 0; n < 12; n++) {
          const char* value = entry.RowFieldValue(ts, n);
          values.push_back(std::string(value) + "/" + std::to_string(entry.FieldLength(n)));
        }
        return values;
      };
      EXPECT_EQ(read(true), read(false));
    }
  }
  ts->useSQLDatabase = useSQL;
  EXPECT_TRUE(marked);
}

TEST_F(TokenScannerShortcutTest, CombinedLineFields) {
  UseProfile(CombinedFields(), {{"common_log_format", "true"}, {"treat_brackets_as_quotes", "true"}});
  Result result = ScanAll(
      "h - a b [01/Oct/2025:00:00:11 +0000] \"GET /x HTTP/1.1\" 200 5 \"http://r/\" \"Mozilla/5.0 (X11) \\\"q\\\"\"",
      true);
  EXPECT_TRUE(result.wholeLine);
  // (The fields the date_time field brings along follow the twelve of the line.)
  result.values.resize(12);
  EXPECT_EQ(result.values, (std::vector<std::string>{"h", "-", "a b", "01/Oct/2025:00:00:11", "+0000", "GET", "/x",
                                                     "HTTP/1.1", "200", "5", "http://r/",
                                                     "Mozilla/5.0 (X11) \\\"q\\\""}));
}

}  // namespace

namespace {

// The one-step read of the combined layout under other orders of its fields (each place
// may name any field), on users of every short length and users
// that touch the date's bracket, and on lines whose last token ends the line: each reads
// as the general scanner reads it.
TEST_F(TokenScannerShortcutTest, CombinedLayoutInOtherFieldOrders) {
  const Options options = {{"common_log_format", "true"}, {"treat_brackets_as_quotes", "true"}};
  const std::string date = "[01/Oct/2025:00:00:11 +0000]";
  const std::string rest = " \"GET /a HTTP/1.1\" 200 1 \"-\" \"-\"";
  const std::vector<std::string> lines = {
      "h - u " + date + rest,
      "h - uv " + date + rest,
      "h - u" + date + rest,
      "h - uvw" + date + rest,
      "h -  " + date + rest,
      "h - " + date + rest,
      "h -" + date + rest,
      "h - u  " + date + rest,
      "h - \"u\" " + date + rest,
      "h - u\t" + date + rest,
      "h - u v" + date + rest,
      "h - - " + date + " \"GET /a HTTP/1.1\" 200 1 \"-\" \"",
      "h - - " + date + " \"GET /a HTTP/1.1\" 200 1 \"-\" \"x\"",
      "h - - " + date + " \"GET /a HTTP/1.1\" 200 1 \"-\" x",
      "h - - " + date + " \"GET /a HTTP/1.1\" 200 1 \"-\" \"\"",
      "h - - " + date + " \"GET /a HTTP/1.1\" 200 1 \"-\" -\r\n",
  };
  const std::string date4 = Field("date_time", "date_time", 4, 1) + Field("zone", "flat", 4, 2);
  const struct {
    const char* what;
    std::string fields;
  } layouts[] = {
      {"referrer and agent, status and size swapped",
       Field("host", "flat", 1) + Field("logname", "flat", 2) + Field("user", "flat", 3) + date4 +
           Field("operation", "flat", 5, 1) + Field("page", "flat", 5, 2) + Field("protocol", "flat", 5, 3) +
           Field("size", "flat", 6) + Field("status", "flat", 7) + Field("agent", "flat", 8) +
           Field("referrer", "flat", 9)},
      {"the user where the host stands and the host where the user stands",
       Field("user", "flat", 1) + Field("logname", "flat", 2) + Field("host", "flat", 3) + date4 +
           Field("page", "flat", 5, 1) + Field("operation", "flat", 5, 2) + Field("protocol", "flat", 5, 3) +
           Field("status", "flat", 6) + Field("size", "flat", 7) + Field("referrer", "flat", 8) +
           Field("agent", "flat", 9)},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.what);
    UseProfile(layout.fields, options);
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      ExpectSameAsGeneral(line);
    }
    // The layout is the combined one: a line is read in one step.
    LogEntry entry(ts, lines[0].c_str());
    entry.ComputeFieldFromTokens(ts, 0);
    EXPECT_TRUE(entry.scan.combinedLayout);
  }
}

}  // namespace

namespace {

// The line-mark ways this build and processor have beside the byte-by-byte one (0).
std::vector<int> WideLineMarkMethods() {
  std::vector<int> methods;
#if defined(__SSE2__)
  methods.push_back(1);
#endif
#if defined(QUORLIN_LINE_MARKS_AVX2)
  if (__builtin_cpu_supports("avx2")) methods.push_back(2);
#endif
  return methods;
}

// The line's marks, made each way the processor allows (byte by byte, SSE2, AVX2), hold
// exactly the bytes they are said to hold; the searches on them stop where a search of
// the bytes from the same place stops, from every place of the line, for the classes
// the combined layout's shortcut asks for. Lines of every length around the 64-byte
// words and the longest marked length, of the bytes that decide, bytes of no valid
// UTF-8 and NULs inside.
TEST(LineMarksTest, MarksAndSearchesAgreeWithTheBytes) {
  // The scanner's classes: end, double quote, opening and closing bracket, blank.
  enum : uint8_t { kEnd = 1, kQuote = 2, kOpen = 4, kClose = 8, kBlank = 32 };
  auto classOf = [](char c) -> uint8_t {
    switch (c) {
      case 0: return kEnd;
      case '"': return kQuote;
      case '[': return kOpen;
      case ']': return kClose;
      case ' ': case '\t': case '\n': return kBlank;
      default: return 0;
    }
  };
  const uint8_t stopSets[] = {kEnd | kBlank | kQuote | kOpen, kEnd | kClose | kBlank, kEnd | kQuote | kBlank, kEnd};
  const char alphabet[] = {' ', '\t', '\n', '\r', '"', '[', ']', '\\', '\'', 'a', 'b', '\x01', '\x1f', '!', '\x7f',
                           '\x80', '\xff', '\xc3', '^', '{'};
  std::vector<int> methods = {0};
  for (int method : WideLineMarkMethods()) methods.push_back(method);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; n++) lengths.push_back(n);
  for (size_t n : {255, 256, 257, 511, 512, 513, 2040, 2046, 2047, 2048, 2049}) lengths.push_back(n);
  const int savedMethod = line_marks::Method();
  uint64_t seed = 0x243f6a8885a308d3ULL;
  auto random = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(seed >> 33);
  };
  for (size_t length : lengths) {
    for (int round = 0; round < 3; round++) {
      // The buffer as the entry keeps it: the line, its terminator, the slack; the slack
      // is filled with marked bytes here, which the marks must not let a search reach.
      std::vector<char> buffer(length + 1 + line_marks::kReadPastEnd, '"');
      const bool sparse = round == 0;  // mostly ordinary bytes, long runs
      for (size_t i = 0; i < length; i++)
        buffer[i] = sparse && random() % 8 != 0 ? 'x' : alphabet[random() % sizeof alphabet];
      if (round == 2 && length > 2) buffer[random() % length] = 0;  // a NUL inside
      buffer[length] = 0;
      const char* line = buffer.data();
      const size_t end = strlen(line);
      for (int method : methods) {
        SCOPED_TRACE("length " + std::to_string(length) + ", round " + std::to_string(round) + ", method " +
                     std::to_string(method));
        line_marks::Method() = method;
        line_marks::Marks marks;
        ASSERT_EQ(line_marks::Mark(marks, line, length), length <= line_marks::kMaxLength);
        if (length > line_marks::kMaxLength) continue;
        for (size_t i = 0; i <= length; i++) {
          const unsigned char c = static_cast<unsigned char>(line[i]);
          const bool low = ((marks.low[i / 64] >> (i % 64)) & 1) != 0;
          const bool quote = ((marks.quote[i / 64] >> (i % 64)) & 1) != 0;
          ASSERT_EQ(low, c <= ' ') << "byte " << i;
          ASSERT_EQ(quote, c == '"' || c == '[' || c == ']' || c == '\\' || c == 0) << "byte " << i;
        }
        for (size_t from = 0; from <= end; from++) {
          for (uint8_t stops : stopSets) {
            const char* expected = line + from;
            while ((classOf(*expected) & stops) == 0) expected++;
            ASSERT_EQ(line_marks::RunEnd(marks, line + from, stops, classOf) - line, expected - line)
                << "from " << from << ", stops " << int{stops};
          }
          for (char c : {'"', '[', ']', '\\'})
            ASSERT_EQ(line_marks::Next(marks, line + from, c) - line, strchrnul(line + from, c) - line)
                << "from " << from << ", byte " << c;
          size_t mark = from;
          while (!(static_cast<unsigned char>(line[mark]) <= ' ' || line[mark] == '"' || line[mark] == '[' ||
                   line[mark] == ']' || line[mark] == '\\'))
            mark++;
          ASSERT_EQ(line_marks::NextMark(marks, from), mark) << "from " << from;
        }
      }
    }
  }
  line_marks::Method() = savedMethod;
}

// Every byte value, at every place of a line's words, is marked by each way the
// processor allows as the byte-by-byte way marks it: the bytes that share a low nibble
// with a quote-set byte ('2', 'k', 0x10, 0xA2, ...) and the bytes of 0x80 and up too.
TEST(LineMarksTest, EveryByteValueIsMarkedAsTheByteByByteWayMarksIt) {
  const std::vector<int> methods = WideLineMarkMethods();
  const int savedMethod = line_marks::Method();
  const size_t length = 191;
  for (int value = 0; value < 256; value++) {
    for (size_t offset = 0; offset < 7; offset++) {
      // The value at every seventh place from the offset, between bytes of every value.
      std::vector<char> buffer(length + 1 + line_marks::kReadPastEnd, 'x');
      for (size_t i = 0; i < length; i++)
        buffer[i] = static_cast<char>(i % 7 == offset ? value : (value + 37 * i) % 255 + 1);
      buffer[length] = 0;
      const char* line = buffer.data();
      line_marks::Method() = 0;
      line_marks::Marks expected;
      ASSERT_TRUE(line_marks::Mark(expected, line, length));
      for (int method : methods) {
        line_marks::Method() = method;
        line_marks::Marks marks;
        ASSERT_TRUE(line_marks::Mark(marks, line, length));
        for (size_t w = 0; w <= length / 64; w++) {
          ASSERT_EQ(marks.low[w], expected.low[w]) << "value " << value << ", offset " << offset << ", method " << method;
          ASSERT_EQ(marks.quote[w], expected.quote[w])
              << "value " << value << ", offset " << offset << ", method " << method;
        }
      }
    }
  }
  line_marks::Method() = savedMethod;
}

// The combined line in its plain shape is read from its marks alone; any line that
// leaves that shape by a byte is read the other ways. Plain lines whose blanks, quotes
// and brackets fall at every offset of a 64-byte word, and lines around the longest
// marked length; then each byte of a plain line replaced by each byte that decides (and
// by a NUL), and bytes inserted: every line reads as the general scanner reads it, with
// the marks and without them.
TEST_F(TokenScannerShortcutTest, PlainCombinedLinesAtEveryOffset) {
  UseProfile(CombinedFields(), {{"common_log_format", "true"}, {"treat_brackets_as_quotes", "true"}});
  auto line = [](size_t host, size_t page, size_t agent) {
    return std::string(host, 'h') + " - u [01/Oct/2025:00:00:11 +0000] \"GET /" + std::string(page, 'p') +
           " HTTP/1.1\" 200 44429 \"-\" \"Mozilla/5.0 (X11; [Linux]) " + std::string(agent, 'a') + "\"";
  };
  auto expectSame = [&](const std::string& text) {
    const Result general = ScanAll(text, false);
    gTokenScannerLineMarks = false;
    const Result unmarked = ScanAll(text, true);
    gTokenScannerLineMarks = true;
    const Result marked = ScanAll(text, true);
    if (!(marked == general) || !(unmarked == general)) {
      std::string shown;
      for (unsigned char c : text) shown += c >= 32 && c < 127 ? std::string(1, static_cast<char>(c)) : "\\x" + std::to_string(c);
      ADD_FAILURE() << "line [" << shown << "]: state " << marked.state << " / " << unmarked.state << " (general "
                    << general.state << ")";
      for (size_t i = 0; i < marked.values.size() && i < general.values.size(); i++)
        EXPECT_EQ(marked.values[i], general.values[i]) << "field " << i;
    }
  };
  for (size_t host = 1; host <= 64; host++) expectSame(line(host, 1, 0));
  for (size_t page = 0; page <= 64; page++) expectSame(line(1, page, 0));
  for (size_t agent = 0; agent <= 64; agent++) expectSame(line(3, 5, agent));
  // Around the longest marked line: the shortcut reads it, one byte more, and it is
  // read from each token's start.
  const size_t shortest = line(1, 1, 0).size();
  for (size_t total : {line_marks::kMaxLength - 1, line_marks::kMaxLength, line_marks::kMaxLength + 1,
                       line_marks::kMaxLength + 2, line_marks::kMaxLength + 64})
    for (size_t agentShare : {size_t{0}, size_t{1}})
      expectSame(agentShare == 0 ? line(1, 1 + total - shortest, 0) : line(1, 1, total - shortest));
  // Every byte of a plain line replaced, and bytes inserted, at every place.
  const std::string plain = "10.0.0.1 - - [01/Oct/2025:00:00:11 +0000] \"GET /a HTTP/1.1\" 200 1 \"http://r/\" \"M a\"";
  const char bytes[] = {' ', '\t', '"', '[', ']', '\\', '\'', '\x01', '\r', '\xff', 'x', '\0'};
  for (size_t at = 0; at < plain.size(); at++) {
    for (char c : bytes) {
      std::string changed = plain;
      changed[at] = c;
      expectSame(changed);
      std::string longer = plain;
      longer.insert(at, 1, c);
      expectSame(longer);
    }
    expectSame(plain.substr(0, at));
    expectSame(plain.substr(at));
  }
  expectSame(plain + " ");
  expectSame(plain + "x");
}

}  // namespace
