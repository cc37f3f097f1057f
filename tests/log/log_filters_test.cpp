// The parsing expression and the log filters: which fields the expression fills, when it
// rejects a line, and how the two filter phases run, skip, stop and reject.
#include <gtest/gtest.h>

#include <string>

#include "config/config_access.h"
#include "core/errors.h"
#include "log/log_entry.h"
#include "log/log_filters.h"
#include "log_test_support.h"

namespace {

std::string FiveFields() {
  return Field("f1", "flat", 1) + Field("f2", "flat", 2) + Field("f3", "flat", 3) + Field("f4", "flat", 4) +
         Field("f5", "flat", 5);
}

// A filter node in configuration text; disabled when asked.
std::string Filter(const std::string& name, const std::string& code, bool disabled = false) {
  return "      " + name + " = {\n        value = `" + code + "`\n" +
         (disabled ? "        disabled = \"true\"\n" : "") + "      }\n";
}

class LogFiltersTest : public LogProfileTest {};

TEST_F(LogFiltersTest, ExpressionGroupsFillTheFieldsInOrder) {
  UseProfile(FiveFields(), {{"parsing_regular_expression", "^([a-z]+) ([a-z]+) ([0-9]+)"}});
  LogEntry entry(ts, "ab cd 12 tail");
  EXPECT_STREQ(entry.GetFieldValue(ts, 2), "12");
  EXPECT_STREQ(entry.GetFieldValue(ts, 0), "ab");
  EXPECT_STREQ(entry.GetFieldValue(ts, 1), "cd");
  EXPECT_STREQ(entry.GetFieldValue(ts, 3), "(empty)");
  EXPECT_STREQ(entry.GetFieldValue(ts, 4), "(empty)");
  EXPECT_TRUE(entry.parsingExpressionApplied);
  EXPECT_FALSE(entry.rejectedByParsingExpression);

  // A group that takes no part leaves its field unset; a line that does not fit is
  // rejected.
  config_set_string(ts, profile, "log.format.parsing_regular_expression", "^(x)?([a-z]+)$");
  entry.SetLine(ts, "word");
  EXPECT_STREQ(entry.GetFieldValue(ts, 0), "(empty)");
  EXPECT_STREQ(entry.GetFieldValue(ts, 1), "word");
  entry.SetLine(ts, "two words");
  EXPECT_STREQ(entry.GetFieldValue(ts, 1), "(empty)");
  EXPECT_TRUE(entry.rejectedByParsingExpression);

  // ".*" leaves the fields to the token scanner.
  config_set_string(ts, profile, "log.format.parsing_regular_expression", ".*");
  entry.SetLine(ts, "two words");
  EXPECT_STREQ(entry.GetFieldValue(ts, 1), "words");
  EXPECT_STREQ(RunLogFilters(ts, &entry, true), "accept");
}

TEST_F(LogFiltersTest, ExpressionThatDoesNotCompileIsReportedWithItsText) {
  UseProfile(FiveFields(), {{"parsing_regular_expression", "^($cost"}});
  LogEntry entry(ts, "line");
  EXPECT_EQ(RaisedMessage(ts, [&] { entry.GetFieldValue(ts, 0); }), "$lang_messages.ERROR_COMPILING_REGEXP");
  // The parameter shows the dollar sign, never expands it.
  EXPECT_EQ(GetErrorParameter(ts, 1), sstring("^(\\$cost"));
}

TEST_F(LogFiltersTest, ParsingPhaseRunsPreprocessorExpressionThenParsingFilters) {
  UseProfile(FiveFields(), {{"parsing_regular_expression", "^([a-z]+) ([a-z]+)$"}},
             "    filter_preprocessor = `if (starts_with(current_log_line(), '#')) then 'reject'`\n"
             "    parsing_filters = {\n" +
                 Filter("mark", "f3 = 'parsed'") + Filter("skip_rest", "if (f1 eq 'stop') then 'done'") +
                 Filter("never", "f4 = 'disabled ran'", true) + Filter("other_answer", "'anything'") +
                 Filter("drop", "if (f2 eq 'bad') then 'reject'") + Filter("last", "f5 = 'ran'") + "    }\n");
  LogEntry entry(ts, "ab cd");
  EXPECT_STREQ(RunLogFilters(ts, &entry, true), "accept");
  EXPECT_STREQ(entry.FieldText(2), "parsed");
  EXPECT_EQ(entry.FieldText(3), nullptr);
  EXPECT_STREQ(entry.FieldText(4), "ran");

  entry.SetLine(ts, "stop cd");
  EXPECT_STREQ(RunLogFilters(ts, &entry, true), "accept");
  EXPECT_STREQ(entry.FieldText(2), "parsed");
  EXPECT_EQ(entry.FieldText(4), nullptr);

  entry.SetLine(ts, "ab bad");
  EXPECT_STREQ(RunLogFilters(ts, &entry, true), "reject");
  EXPECT_EQ(entry.FieldText(4), nullptr);

  // The preprocessor rejects before the expression is applied.
  entry.SetLine(ts, "#comment line");
  EXPECT_STREQ(RunFilterPreprocessor(ts, &entry), "reject");
  EXPECT_STREQ(RunLogFilters(ts, &entry, true), "reject");
  EXPECT_FALSE(entry.parsingExpressionApplied);
  EXPECT_EQ(entry.FieldText(2), nullptr);

  // A line the expression does not fit is rejected before the parsing filters.
  entry.SetLine(ts, "one two three");
  EXPECT_STREQ(RunLogFilters(ts, &entry, true), "reject");
  EXPECT_EQ(entry.FieldText(2), nullptr);
}

TEST_F(LogFiltersTest, FinalPhaseRejectsUnusableDatesBeforeTheFilters) {
  const std::string database = R"(  database = {
    fields = {
      date_time = {
      }
    }
  }
)";
  const std::vector<std::pair<std::string, std::string>> formats = {{"date_format", "dd/mmm/yyyy:hh:mm:ss"},
                                                                      {"time_format", "dd/mmm/yyyy:hh:mm:ss"}};
  UseProfile(Field("date_time", "date_time", 1) + Field("page", "flat", 2), formats,
             "    filters = {\n" + Filter("mark", "page = 'filtered'") + "    }\n", database);
  LogEntry entry(ts, "10/Oct/2000:13:55:36 /index.html");
  EXPECT_STREQ(RunLogFilters(ts, &entry, false), "accept");
  EXPECT_STREQ(entry.FieldText(1), "filtered");
  // An empty line has no date: rejected and marked, and no filter ran.
  entry.SetLine(ts, "");
  EXPECT_STREQ(RunLogFilters(ts, &entry, false), "reject");
  EXPECT_TRUE(entry.corruptDate);
  EXPECT_EQ(entry.FieldText(1), nullptr);
  entry.SetLine(ts, "{corrupt} /x");
  EXPECT_STREQ(RunLogFilters(ts, &entry, false), "reject");
  // A date that the date rules found unreadable (after the scan, which starts afresh).
  entry.SetLine(ts, "10/Oct/2000:13:55:36 /x");
  entry.GetFieldValue(ts, 0);
  entry.corruptDate = true;
  EXPECT_STREQ(RunLogFilters(ts, &entry, false), "reject");

  // Without a database field that keeps the date, the date is not checked.
  UseProfile(Field("date_time", "date_time", 1) + Field("page", "flat", 2), {},
             "    filters = {\n" + Filter("mark", "page = 'filtered'") + "    }\n");
  entry.SetLine(ts, "");
  EXPECT_STREQ(RunLogFilters(ts, &entry, false), "accept");
  EXPECT_STREQ(entry.FieldText(1), "filtered");
}

TEST_F(LogFiltersTest, ChangedFiltersAreSeenAndBadCodeIsRefused) {
  UseProfile(FiveFields(), {}, "    filters = {\n" + Filter("one", "f2 = 'first'") + "    }\n");
  LogEntry entry(ts, "a b");
  EXPECT_STREQ(RunLogFilters(ts, &entry, false), "accept");
  EXPECT_STREQ(entry.FieldText(1), "first");
  // New code, a filter switched off and one added are seen by the next entry.
  config_set_string(ts, profile, "log.filters.one", "f2 = 'second'");
  entry.SetLine(ts, "a b");
  RunLogFilters(ts, &entry, false);
  EXPECT_STREQ(entry.FieldText(1), "second");
  config_set_string(ts, profile, "log.filters.one.disabled", "true");
  config_set_string(ts, profile, "log.filters.two", "'reject'");
  entry.SetLine(ts, "a b");
  EXPECT_STREQ(RunLogFilters(ts, &entry, false), "reject");
  EXPECT_EQ(entry.FieldText(1), nullptr);
  // Code with text left after its statements fails on every entry.
  config_set_string(ts, profile, "log.filters.two", "'reject' )junk");
  entry.SetLine(ts, "a b");
  EXPECT_EQ(RaisedMessage(ts, [&] { RunLogFilters(ts, &entry, false); }),
            "$lang_messages.ERROR_EXTRA_CODE_AFTER_END_OF_STATEMENTS");
  EXPECT_EQ(RaisedMessage(ts, [&] { RunLogFilters(ts, &entry, false); }),
            "$lang_messages.ERROR_EXTRA_CODE_AFTER_END_OF_STATEMENTS");
}

TEST_F(LogFiltersTest, MissingFilterListIsAnError) {
  UseProfile(FiveFields());
  profile->GetSubnode(ts, "log")->DeleteNode(ts, profile->GetSubnode(ts, "log.filters"));
  LogEntry entry(ts, "a");
  EXPECT_NE(RaisedMessage(ts, [&] { RunLogFilters(ts, &entry, false); }), "<nothing raised>");
}

}  // namespace
