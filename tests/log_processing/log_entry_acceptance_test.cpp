// The fate of a log entry between its parse and its sink: the date test, the final
// filters, the IP look-ups (before or after the filters, as the network options say at
// that moment) and the return of every entry to the pool.
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "config/config_access.h"
#include "core/date_time.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "log/log_test_support.h"
#include "log_processing/log_processing_services.h"
#include "log_processing/log_reading.h"

namespace {

std::string PageOf(ThreadStruct* ts, LogEntry* entry) {
  return entry->GetFieldValue(ts, FindLogFieldIndex(ts, "page"));
}

struct PageRecorder : public MainTableRowReceiver {
  void AddRow(ThreadStruct* ts, LogEntry* entry) override { pages.push_back(PageOf(ts, entry)); }
  std::vector<std::string> pages;
};

// The IP look-up, recorded: the entry is then accepted as the real look-up does once its
// names are known.
struct RecordedLookUps {
  static inline std::vector<std::string> pages;
  LogProcessingServices previous;
  RecordedLookUps() {
    pages.clear();
    LogProcessingServices services = GetLogProcessingServices();
    previous = services;
    services.lookUpIPNumbersOfEntry = [](ThreadStruct* ts, LogEntry* entry) {
      pages.push_back(PageOf(ts, entry));
      AcceptLogEntry(ts, entry);
    };
    SetLogProcessingServices(services);
  }
  ~RecordedLookUps() { SetLogProcessingServices(previous); }
};

class LogEntryAcceptanceTest : public LogProfileTest {
 protected:
  PageRecorder rows;
  RecordedLookUps lookUps;
  MainTableRowReceiver* previousReceiver = nullptr;

  LogEntryAcceptanceTest() {
    UseProfile(Field("date_time", "date_time", 1) + Field("page", "flat", 2),
               {{"date_format", "dd/mmm/yyyy:hh:mm:ss"}, {"time_format", "dd/mmm/yyyy:hh:mm:ss"}},
               "    filters = {\n      drop = \"if (page eq '/rejected') then 'reject'\"\n    }\n",
               "  database = {\n    fields = {\n      date_time = {\n      }\n      page = {\n      }\n    }\n  }\n");
    gs->buildingDatabase = true;
    previousReceiver = SetMainTableRowReceiver(&rows);
    // One pooled entry, so that every line below takes it and must give it back.
    ReleaseLogEntry(ts, GetPooledLogEntry(ts));
  }
  ~LogEntryAcceptanceTest() override {
    SetMainTableRowReceiver(previousReceiver);
    FreeLogEntryPool(ts);
  }

  void Feed(const char* line) {
    LogEntry* entry = GetPooledLogEntry(ts);
    entry->SetLine(ts, line);
    ProcessLogEntry(ts, entry);
    EXPECT_EQ(gs->logEntryPool.size(), 1u) << "entry of '" << line << "' not given back";
  }
};

TEST_F(LogEntryAcceptanceTest, DatesAndFiltersDecideWhichEntriesReachTheSink) {
  struct Case {
    const char* line;
    bool stored;
  } cases[] = {
      {"10/Oct/2000:13:55:36 /a", true},
      {"10/Oct/2000:13:55:36 /same-second", true},  // the date that passed, again
      {"01/Jan/1970:00:00:05 /in-1970", false},  // the year the system reads as no date
      {"31/Feb/2000:13:55:36 /no-such-day", false},
      {"{corrupt} /corrupt", false},
      {"", false},
      {"10/Oct/2000:13:55:36 /rejected", false},  // by the filter
      {"11/Oct/2000:01:02:03 /b", true},
  };
  std::vector<std::string> expected;
  for (const Case& k : cases) {
    Feed(k.line);
    if (k.stored) expected.push_back(std::string(k.line).substr(std::string(k.line).find(' ') + 1));
    EXPECT_EQ(rows.pages, expected) << k.line;
  }
  EXPECT_TRUE(lookUps.pages.empty());
  EXPECT_EQ(gs->logEntriesAccepted, 3);
}

// The date test answers as a full read of the text would, whatever text passed before:
// texts that differ from the one before at every place (in the day or in the time) by
// each of a set of bytes, NUL included (with the length of the whole buffer, as a slot
// that holds one would give), longer texts (also with a length of 20), times at and past
// their ends, other days, 1970.
TEST(DateTimeTextPassesTest, AnswersAsAFullReadAfterAnyTextBefore) {
  const std::string base = "10/Oct/2000 13:55:36";
  std::vector<std::string> texts;
  const std::string bytes = std::string("0123456789: /\x01\xff") + '\0' + "aO";
  for (size_t at = 0; at <= base.size(); at++) {
    for (char c : bytes) {
      std::string changed = base;
      if (at < base.size()) changed[at] = c;
      else changed += c;
      texts.push_back(base);
      texts.push_back(changed);
      texts.push_back(changed);
    }
    texts.push_back(base.substr(0, at));
  }
  for (const char* text : {"10/Oct/2000 23:59:59", "10/Oct/2000 23:59:60", "10/Oct/2000 23:59:61", "10/Oct/2000 24:00:00",
                           "10/Oct/2000 23:60:00", "10/Oct/2000 00:00:00", "10/Oct/2000 99:99:99", "10/Oct/2000 1:02:03",
                           "11/Oct/2000 13:55:36", "29/Feb/2000 13:55:36", "29/Feb/1900 13:55:36", "31/Apr/2000 13:55:36",
                           "01/Jan/1970 00:00:05", "01/Jan/1970 00:00:06", "31/Dec/1970 23:59:59", "01/Jan/1971 00:00:00",
                           "10/oct/2000 13:55:36", "{corrupt}", "", "10/Oct/2000 13:55:36 "}) {
    texts.push_back(text);
    texts.push_back(base);
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const char* c = text.c_str();
    const bool expected = IsValidDateTimeText(c) && memcmp(c + 7, "1970", 4) != 0;
    EXPECT_EQ(DateTimeTextPasses(c, strlen(c)), expected);
    // The slot's length may count bytes past a NUL inside.
    if (text.size() != strlen(c)) {
      EXPECT_EQ(DateTimeTextPasses(c, text.size()), expected);
    }
    // A length short of the text is no reason to read less of it.
    if (strlen(c) > 20) {
      EXPECT_EQ(DateTimeTextPasses(c, 20), expected);
    }
  }
  EXPECT_FALSE(DateTimeTextPasses(nullptr, 0));
}

// The look-up options are read when the entry reaches them: a filter that switches the
// look-ups on sends the very entry it ran for to them; with look-ups before filtering,
// the filters run after the look-up and may still reject.
TEST_F(LogEntryAcceptanceTest, LookUpOptionsAreThoseInForceWhenTheEntryReachesThem) {
  Feed("10/Oct/2000:13:55:36 /plain");
  EXPECT_EQ(rows.pages, std::vector<std::string>{"/plain"});
  config_set_string(ts, profile, "log.filters.switch_on", "p.network.look_up_ip_numbers = 'true'");
  Feed("10/Oct/2000:13:55:37 /switching");
  EXPECT_EQ(lookUps.pages, std::vector<std::string>{"/switching"});
  EXPECT_EQ(rows.pages, (std::vector<std::string>{"/plain", "/switching"}));

  config_set_string(ts, profile, "network.look_up_ip_numbers_before_filtering", "true");
  Feed("10/Oct/2000:13:55:38 /rejected");
  Feed("10/Oct/2000:13:55:39 /after");
  EXPECT_EQ(lookUps.pages, (std::vector<std::string>{"/switching", "/rejected", "/after"}));
  EXPECT_EQ(rows.pages, (std::vector<std::string>{"/plain", "/switching", "/after"}));
}

// A setting that the lines' kept descriptions and options stand for holds from the very
// line that changes it: changed by the test between two lines, or by filter code within
// a line (a parsing filter before any field is read, a final filter after the fields
// were read and before the row is made, on a line after others that it let be). Each
// line comes twice, so that the second one finds what the first one kept.
TEST_F(LogEntryAcceptanceTest, ChangedSettingsHoldFromTheLineThatChangesThem) {
  struct Step {
    const char* change;  // key under the profile, or ""
    const char* value;
    const char* line;
    const char* stored;  // the page stored, or null: the line is rejected
  } steps[] = {
      {"", "", "10/Oct/2000:13:55:36 /a/", "/a/"},
      // The field separator, between lines.
      {"log.format.field_separator", "|", "10/Oct/2000:13:55:37|/b c/", "/b c/"},
      // Back to blanks by a parsing filter, on the line it first runs for.
      {"log.parsing_filters.blanks", "p.log.format.field_separator = ''", "10/Oct/2000:13:55:38 /d/", "/d/"},
      {"log.parsing_filters.blanks", "'accept'", "10/Oct/2000:13:55:39 /d/", "/d/"},
      // Dividers for the page, which stays flat, and a final filter that makes it
      // hierarchical on the line of /e/: a value ending with its divider gets the
      // default item on that line already.
      {"log.fields.page.hierarchy_dividers", "/", "10/Oct/2000:13:55:40 /d/", "/d/"},
      {"log.filters.divide", "if (page eq '/e/') then p.log.fields.page.type = 'hierarchical'",
       "10/Oct/2000:13:55:41 /d/", "/d/"},
      {"", "", "10/Oct/2000:13:55:42 /e/", "/e/{default}"},
      {"log.filters.divide", "if (page eq '/g/') then p.log.fields.page.type = 'flat'", "10/Oct/2000:13:55:43 /f/",
       "/f/{default}"},
      {"", "", "10/Oct/2000:13:55:44 /g/", "/g/"},
      // A parsing expression set by a final filter on the line of /h/ (read by the
      // parsing filters' pass of the lines after it): /x/ does not match it.
      {"log.filters.narrow", "if (page eq '/h/') then p.log.format.parsing_regular_expression = '^([^ ]+) (/[hi]/)'",
       "10/Oct/2000:13:55:45 /h/", "/h/"},
      {"", "", "10/Oct/2000:13:55:46 /x/", nullptr},
      {"", "", "10/Oct/2000:13:55:47 /i/", "/i/"},
  };
  std::vector<std::string> expected;
  for (const Step& step : steps) {
    if (step.change[0] != 0) config_set_string(ts, profile, step.change, step.value);
    for (int again = 0; again < 2; again++) {
      Feed(step.line);
      if (step.stored != nullptr) expected.push_back(step.stored);
      EXPECT_EQ(rows.pages, expected) << step.line << (again ? " (again)" : "");
    }
  }
}

}  // namespace
