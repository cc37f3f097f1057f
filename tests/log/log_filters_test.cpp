// The parsing expression and the log filters: which fields the expression fills, when it
// rejects a line, and how the two filter phases run, skip, stop and reject.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config_access.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/thread_struct.h"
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

class LogFiltersTest : public LogProfileTest {
 protected:
  // A profile whose database keeps the log's date: the final pass checks it.
  void UseDatedProfile(const std::string& fields, const std::string& filters) {
    UseProfile(fields, {{"date_format", "dd/mmm/yyyy:hh:mm:ss"}, {"time_format", "dd/mmm/yyyy:hh:mm:ss"}}, filters,
               R"(  database = {
    fields = {
      date_time = {
      }
    }
  }
)");
  }
};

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

// Profiles read in turn (a server answering for several, a fuzzing run that switches
// formats) reuse what was compiled for each expression instead of keeping one more copy
// per switch; ever new expressions are kept only up to the bound, and the thread's own
// stays usable after the globals let it go.
TEST_F(LogFiltersTest, CompiledExpressionsAreReusedAndKeptWithinABound) {
  UseProfile(FiveFields(), {{"parsing_regular_expression", "^([a-z]+) "}});
  LogEntry entry(ts, "");
  auto firstField = [&](const char* expression, const char* line) {
    config_set_string(ts, profile, "log.format.parsing_regular_expression", expression);
    entry.SetLine(ts, line);
    return std::string(entry.GetFieldValue(ts, 0));
  };
  for (int turn = 0; turn < 10; turn++) {
    EXPECT_EQ(firstField("^([a-z]+) ", "ab 12"), "ab");
    EXPECT_EQ(firstField("^[a-z]+ ([0-9]+)", "ab 12"), "12");
  }
  EXPECT_EQ(gs->parsingExpressions.size(), 2u);

  for (size_t n = 1; n <= 2 * kKeptParsingExpressions; n++) {
    const std::string expression = "^([a-z]{1," + std::to_string(n) + "})";
    EXPECT_EQ(firstField(expression.c_str(), "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"),
              std::string("abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz").substr(0, n));
  }
  EXPECT_EQ(gs->parsingExpressions.size(), kKeptParsingExpressions);
  // The first ones went from the globals' list; reading with one again compiles it anew.
  EXPECT_EQ(firstField("^([a-z]+) ", "cd 34"), "cd");
  EXPECT_EQ(gs->parsingExpressions.size(), kKeptParsingExpressions);
}

// A thread keeps matching with the expression it compiled after the globals' list let it
// go (other expressions pushed it out): it neither compiles it again nor finds it freed.
TEST_F(LogFiltersTest, AThreadKeepsItsExpressionOnceTheGlobalsLetItGo) {
  UseProfile(FiveFields(), {{"parsing_regular_expression", "^([a-z]+) "}});
  gs->ShareConfigTree();
  std::mutex lock;
  std::condition_variable changed;
  int step = 0;  // 1: the worker matched once; 2: the expression was pushed out; 3: done.
  auto await = [&](int wanted) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return step >= wanted; });
  };
  auto advance = [&](int to) {
    std::lock_guard<std::mutex> hold(lock);
    step = to;
    changed.notify_all();
  };
  std::string before, after;
  std::thread worker([&] {
    ThreadStruct wts(gs);
    LogEntry entry(&wts, "ab 12");
    before = entry.GetFieldValue(&wts, 0);
    advance(1);
    await(2);
    entry.SetLine(&wts, "cd 34");
    after = entry.GetFieldValue(&wts, 0);
    advance(3);
  });
  await(1);
  // Other expressions, compiled by this thread, push the worker's out of the list; the
  // option is back at the worker's text when it reads again.
  const std::string letters(kKeptParsingExpressions, 'q');
  for (size_t n = 1; n <= kKeptParsingExpressions; n++) {
    const std::string expression = "^([a-z]{" + std::to_string(n) + "})";
    config_set_string(ts, profile, "log.format.parsing_regular_expression", expression.c_str());
    LogEntry entry(ts, letters.c_str());
    EXPECT_EQ(std::string(entry.GetFieldValue(ts, 0)).size(), n);
  }
  config_set_string(ts, profile, "log.format.parsing_regular_expression", "^([a-z]+) ");
  std::vector<const void*> kept;
  for (const auto& expression : gs->parsingExpressions) kept.push_back(expression.get());
  advance(2);
  await(3);
  worker.join();
  EXPECT_EQ(before, "ab");
  EXPECT_EQ(after, "cd");
  // The worker matched with its own copy: the list is as it was.
  std::vector<const void*> keptAfter;
  for (const auto& expression : gs->parsingExpressions) keptAfter.push_back(expression.get());
  EXPECT_EQ(keptAfter, kept);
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
  UseDatedProfile(Field("date_time", "date_time", 1) + Field("page", "flat", 2),
                  "    filters = {\n" + Filter("mark", "page = 'filtered'") + "    }\n");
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
  // The database field given another log field in place: the date is no longer kept,
  // and the check, known for the descriptions as they were, follows the change.
  config_set_string(ts, profile, "database.fields.date_time.log_field", "page");
  entry.SetLine(ts, "");
  EXPECT_STREQ(RunLogFilters(ts, &entry, false), "accept");
  config_set_string(ts, profile, "database.fields.date_time.log_field", "date_time");
  entry.SetLine(ts, "");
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

// A profile without filters accepts its lines and still rejects one without a usable
// date; a filter, a preprocessor or a parsing expression that it gains between two lines
// applies to the second.
TEST_F(LogFiltersTest, ProfileWithoutFiltersSeesFiltersAddedBetweenLines) {
  const std::string fields = Field("date_time", "date_time", 1) + Field("page", "flat", 2);
  const std::string line = "10/Oct/2000:13:55:36 /index.html";
  struct Case {
    const char* path;
    const char* value;
    bool parsingPhaseRejects;
  };
  const Case cases[] = {
      {"log.filters.drop", "'reject'", false},
      {"log.parsing_filters.drop", "'reject'", true},
      {"log.filter_preprocessor", "'reject'", true},
      {"log.format.parsing_regular_expression", "^nothing$", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    UseDatedProfile(fields, "");
    LogEntry entry(ts, line.c_str());
    // Twice: the second line finds the profile as the first left it.
    for (int i = 0; i < 2; i++) {
      entry.SetLine(ts, line.c_str());
      EXPECT_STREQ(RunLogFilters(ts, &entry, true), "accept");
      EXPECT_TRUE(entry.parsingExpressionApplied);
      EXPECT_FALSE(entry.rejectedByParsingExpression);
      EXPECT_STREQ(RunLogFilters(ts, &entry, false), "accept");
      EXPECT_EQ(ts->currentLogEntry, &entry);
    }
    // The date check stays: a line without a usable date is rejected and marked.
    entry.SetLine(ts, "{corrupt} /x");
    EXPECT_STREQ(RunLogFilters(ts, &entry, true), "accept");
    EXPECT_STREQ(RunLogFilters(ts, &entry, false), "reject");
    EXPECT_TRUE(entry.corruptDate);

    config_set_string(ts, profile, c.path, c.value);
    entry.SetLine(ts, line.c_str());
    EXPECT_STREQ(RunLogFilters(ts, &entry, true), c.parsingPhaseRejects ? "reject" : "accept");
    if (!c.parsingPhaseRejects) {
      EXPECT_STREQ(RunLogFilters(ts, &entry, false), "reject");
    }
  }
}

TEST_F(LogFiltersTest, MissingFilterListIsAnError) {
  UseProfile(FiveFields());
  profile->GetSubnode(ts, "log")->DeleteNode(ts, profile->GetSubnode(ts, "log.filters"));
  LogEntry entry(ts, "a");
  EXPECT_NE(RaisedMessage(ts, [&] { RunLogFilters(ts, &entry, false); }), "<nothing raised>");
}

}  // namespace
