// Log-format detection over a small library of formats written here: which formats a
// sample's lines fit, in which order, over how many lines, and how catch-all formats
// give way.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "core/thread_ostream.h"
#include "log/log_format_autodetection.h"
#include "log_test_support.h"

namespace {

// A format node: its label, data type and test keys.
std::string FormatText(const std::string& name, const std::string& tests, const std::string& label = "Label",
                       const std::string& dataType = "web") {
  std::string text = "  \"" + name + "\" = {\n    log = {\n      format = {\n" + tests;
  if (!label.empty()) text += "        format_label = \"" + label + " " + name + "\"\n";
  text += "      }\n";
  if (!dataType.empty()) text += "      miscellaneous = {\n        log_data_type = \"" + dataType + "\"\n      }\n";
  return text + "    }\n  }\n";
}
std::string Regex(const std::string& expression, int lines = -1) {
  std::string text = "        autodetect_regular_expression = `" + expression + "`\n";
  if (lines >= 0) text += "        autodetect_lines = \"" + std::to_string(lines) + "\"\n";
  return text;
}
std::string Code(const std::string& code) { return "        autodetect_expression = `" + code + "`\n"; }

class AutodetectionTest : public LogProfileTest {
 protected:
  ConfigNode* formats = nullptr;

  // The shipped English messages, for the warnings.
  AutodetectionTest() {
    ConfigNode* messages = new_ConfigNode_child(ts, gs->root, "lang_messages", true, true);
    std::string text = ReadFileText(ShippedDataDirectory() / "language" / "english" / "lang_messages.cfg");
    ParseConfigText(ts, messages, text.c_str(), "lang_messages", CFG_MODE_FILE);
  }
  ~AutodetectionTest() override {
    gs->autodetectCandidates.reset();
    gs->logFormatCandidates.reset();
  }

  void UseFormats(const std::string& text) {
    if (formats != nullptr) gs->root->DeleteNode(ts, formats);
    formats = new_ConfigNode_child(ts, gs->root, "log_formats", true, true);
    ParseConfigText(ts, formats, ("log_formats = {\n" + text + "}\n").c_str(), "formats", CFG_MODE_FILE);
    gs->logFormatCandidates.reset();
  }

  // The names matched after each line of the sample, lines numbered from 0.
  std::vector<std::string> Detect(const std::vector<std::string>& lines) {
    StartLogFormatDetection(ts);
    for (const std::string& line : lines) {
      AutodetectLogFormat(ts, line.c_str());
      ts->autodetectLineNumber++;
    }
    return Matched();
  }
  std::vector<std::string> Matched() {
    std::vector<std::string> names;
    for (const FormatCandidate& c : gs->autodetectCandidates->formats) names.push_back(c.name);
    return names;
  }
};

TEST_F(AutodetectionTest, FormatsAreListedInTheOrderOfTheirFirstMatch) {
  UseFormats(FormatText("first_line_only", Regex("^A", 0)) + FormatText("b", Regex("^B")) +
             FormatText("any_(Generic)", Regex(".")) +
             FormatText("d", Code("starts_with(volatile.log_data_line, 'D')")) +
             FormatText("regex_wins", Regex("^Z") + Code("true")) + FormatText("late", Regex("^L", 12)));
  StartLogFormatDetection(ts);
  auto next = [&](const char* line) {
    AutodetectLogFormat(ts, line);
    ts->autodetectLineNumber++;
    return Matched();
  };
  // Only the catch-all fits: it stays.
  EXPECT_EQ(next("x"), (std::vector<std::string>{"any_(Generic)"}));
  // Line 1 lies beyond the window of the first format.
  EXPECT_EQ(next("A"), (std::vector<std::string>{"any_(Generic)"}));
  // A specific format sends the catch-all away ...
  EXPECT_EQ(next("B"), (std::vector<std::string>{"b"}));
  // ... and again when it comes back on a later line.
  EXPECT_EQ(next("y"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(next("D"), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(next("B again"), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(ts->autodetectMaxLines, 12);
  // The default window is lines 0 to 10; a larger one reaches further.
  ts->autodetectLineNumber = 11;
  EXPECT_EQ(next("B"), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(next("L"), (std::vector<std::string>{"b", "d", "late"}));
  // The line of a format whose test is a regular expression never runs its code.
  EXPECT_EQ(Detect({"Z"}), (std::vector<std::string>{"regex_wins"}));
  EXPECT_EQ(Detect({"q"}), (std::vector<std::string>{"any_(Generic)"}));
  // A detection starts again from line 0 with an empty list.
  EXPECT_EQ(Detect({"A"}), (std::vector<std::string>{"first_line_only"}));
}

TEST_F(AutodetectionTest, CatchAllsStayWhenNothingElseFits) {
  UseFormats(FormatText("one_(Generic)", Regex("^[a-z]")) + FormatText("two_(Generic)", Regex("^[a-m]")) +
             FormatText("specific", Regex("^s")));
  EXPECT_EQ(Detect({"abc"}), (std::vector<std::string>{"one_(Generic)", "two_(Generic)"}));
  EXPECT_EQ(Detect({"abc", "sss"}), (std::vector<std::string>{"specific"}));
  // The name decides, case and all.
  UseFormats(FormatText("x_(generic)", Regex(".")) + FormatText("y", Regex("^y")));
  EXPECT_EQ(Detect({"y"}), (std::vector<std::string>{"x_(generic)", "y"}));
}

// A regular expression is first tried cheaply: when anchored at the line's start, on the
// line's first byte alone; and for a text that every match holds. What fits is what the
// whole expression matches, whatever the expression's shape (alternatives outside and
// inside groups, bracket expressions with "]", "|" or a class, elements that may be
// absent or repeat, escapes, the empty line, a line end inside the line).
TEST_F(AutodetectionTest, TheCheapTestsAgreeWithTheWholeExpression) {
  struct Case {
    const char* expression;
    bool anchored;         // tried on the first byte first
    const char* required;  // the text every match holds
    std::vector<std::pair<std::string, bool>> lines;
  };
  const std::vector<Case> cases = {
      {"^ab", true, "ab", {{"abc", true}, {"xab", false}, {"", false}}},
      {"^a|b", false, "", {{"a", true}, {"xb", true}, {"x", false}}},
      {"^(a)|b", false, "", {{"zb", true}}},
      {"^(a|b)c", true, "c", {{"bc", true}, {"ac", true}, {"xc", false}}},
      {"^[]x]y", true, "y", {{"]y", true}, {"xy", true}, {"yy", false}}},
      {"^[|]a", true, "a", {{"|a", true}, {"a", false}}},
      {"^[^a]b", true, "b", {{"cb", true}, {"ab", false}}},
      {"^[[:digit:]]x", true, "x", {{"5x", true}, {"dx", false}}},
      {"^\\\\[x", true, "[x", {{"[x", true}, {"x", false}}},
      {"^a*b", true, "b", {{"b", true}, {"aab", true}, {"xb", false}}},
      {"^(|a)b", true, "b", {{"b", true}, {"ab", true}, {"cb", false}}},
      {"^$", true, "", {{"", true}, {"a", false}}},
      {"^a", true, "a", {{"x\na", true}, {"x\ra", true}, {"x\fa", true}, {"x", false}}},
      {"\\\\[b", false, "[b", {{"a[b", true}, {"ab", false}}},
      {"(^|[ ])id=[^ ]+ sn=", false, " sn=", {{"x id=1 sn=2", true}, {"id=1 sn=", true}, {"xid=1 sn=", false}}},
      {"ab+c", false, "a", {{"xabbbc", true}, {"xac", false}}},
      {"x(yz)?wv{2}u", false, "x", {{"xwvvu", true}, {"xyzwvvu", true}, {"xwvu", false}}},
      {"a.b\\\\.c", false, "b.c", {{"a-b.c", true}, {"a-bxc", false}}},
      {"\\\\<ab", false, "ab", {{"x ab", true}, {"xab", false}}},
      // The digits and letter of a code escape are not plain characters of the text.
      {"^\\\\x41yz", true, "yz", {{"Ayz", true}, {"x41yz", false}}},
      {"ab\\\\0101Z", false, "ab", {{"abAZ", true}, {"ab101Z", false}}},
      {"a\\\\cAde", false, "de", {{"a\001de", true}, {"aAde", false}}},
      {"^\\\\Qab\\\\E*c", false, "", {{"ac", true}, {"abbc", true}, {"xc", false}}},
      // Every run of plain characters, in its order.
      {"ab.cd", false, "ab", {{"abXcd", true}, {"cd ab", false}, {"abcd", false}, {"abcd ab-cd", true}}},
      {"^a(x)b[0-9]c", true, "a", {{"axb1c", true}, {"ac b", false}, {"acb", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    UseFormats(FormatText("f", Regex(c.expression)));
    for (const auto& [line, fits] : c.lines)
      EXPECT_EQ(Detect({line}), fits ? std::vector<std::string>{"f"} : std::vector<std::string>{}) << line;
    ASSERT_EQ(gs->logFormatCandidates->formats.size(), 1u);
    EXPECT_EQ(gs->logFormatCandidates->formats[0].firstBytesKnown, c.anchored);
    EXPECT_EQ(gs->logFormatCandidates->formats[0].requiredText, c.required);
  }
}

TEST_F(AutodetectionTest, ExpressionsAreTrueForTheTextTrueOrTOrANonZeroNumber) {
  UseFormats(FormatText("text_t", Code("'t'")) + FormatText("text_one", Code("'1'")) +
             FormatText("number_one", Code("1")) + FormatText("reads_line", Code("volatile.log_data_line eq 'abc'")));
  EXPECT_EQ(Detect({"abc"}), (std::vector<std::string>{"text_t", "number_one", "reads_line"}));
  EXPECT_STREQ(config_get_string(ts, gs->volatileRoot, "log_data_line"), "abc");
}

TEST_F(AutodetectionTest, UnusableFormatsAreNamedAndLeftOut) {
  UseFormats(FormatText("no_test", "") + FormatText("no_label", Regex("."), "") +
             FormatText("no_type", Regex("."), "Label", "") + FormatText("bad_regex", Regex("a(b")) +
             FormatText("good", Regex("^g")));
  std::ostringstream out;
  std::ostream* savedOutput = ts->outputStream;
  uint64_t savedFlags = ts->debugFlags;
  bool savedParsed = ts->debugFlagsParsed;
  ts->GetDebugStream(0);
  ts->outputStream = &out;
  ts->debugFlags = uint64_t{1} << DebugCategoryOfLetter('e');
  ts->debugFlagsParsed = true;
  std::vector<std::string> found;
  std::string raised = RaisedText(ts, [&] { found = Detect({"good"}); });
  ts->outputStream = savedOutput;
  ts->debugFlags = savedFlags;
  ts->debugFlagsParsed = savedParsed;
  EXPECT_EQ(raised, "<nothing raised>");
  EXPECT_EQ(found, (std::vector<std::string>{"good"}));
  EXPECT_EQ(gs->logFormatCandidates->formats.size(), 1u);
  std::string shown = out.str();
  EXPECT_NE(shown.find("The log format 'Label no_test' (no_test) has no autodetection test"), std::string::npos) << shown;
  EXPECT_NE(shown.find("The log format 'no_label' has no label or no log data type"), std::string::npos) << shown;
  EXPECT_NE(shown.find("The log format 'no_type' has no label"), std::string::npos) << shown;
  EXPECT_NE(shown.find("regular expression of the log format 'Label bad_regex' (bad_regex) cannot be compiled"),
            std::string::npos)
      << shown;
}

TEST_F(AutodetectionTest, AnErrorWhileMakingTheListLeavesNoList) {
  UseFormats(FormatText("first", Regex("^f")) + FormatText("broken", Code("(1 +")) + FormatText("last", Regex("^l")));
  StartLogFormatDetection(ts);
  EXPECT_NE(RaisedMessage(ts, [&] { AutodetectLogFormat(ts, "f"); }), "<nothing raised>");
  EXPECT_EQ(gs->logFormatCandidates, nullptr);
  // Mended, the next detection has every format.
  config_set_string(ts, formats, "broken.log.format.autodetect_expression", "0");
  EXPECT_EQ(Detect({"l", "f"}), (std::vector<std::string>{"last", "first"}));
  // A detection that was never started is an internal error.
  gs->autodetectCandidates.reset();
  EXPECT_EQ(RaisedMessage(ts, [&] { AutodetectLogFormat(ts, "f"); }),
            "Internal: log format detection has not been started");
}

}  // namespace
