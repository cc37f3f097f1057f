// The time stamp of a log entry: the date_time value from the date, time and date_time
// fields and the global date, the date offset, the corrupt marker, and the fields
// derived from date_time.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "log/date_hour_key.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "log/log_option_caches.h"
#include "log/normalize_date_time.h"
#include "debug_capture.h"
#include "log_test_support.h"

namespace {

class LogDatesTest : public LogProfileTest {
 protected:
  std::string Value(LogEntry& entry, const char* field) { return entry.GetFieldValue(ts, FieldNumber(field)); }

  // The date_time value and the four fields derived from it.
  std::vector<std::string> Stamp(LogEntry& entry) {
    return {Value(entry, "date_time"), Value(entry, "hour_of_day"), Value(entry, "day_of_week"),
            Value(entry, "week_of_year"), Value(entry, "day_of_year")};
  }

  // A W3C-like profile: a date and a time column.
  void UseDateAndTimeProfile(const char* dateFormat = "yyyy-mm-dd", const char* timeFormat = "hh:mm:ss") {
    UseProfile(Field("date", "date", 1) + Field("time", "time", 2) + Field("page", "page", 3),
               {{"date_format", dateFormat}, {"time_format", timeFormat}});
  }

  // A profile with one date_time column in the Apache layout.
  void UseDateTimeProfile() {
    UseProfile(Field("date_time", "date_time", 1),
               {{"date_format", "dd/mmm/yyyy:hh:mm:ss"}, {"time_format", "dd/mmm/yyyy:hh:mm:ss"}});
  }
};

TEST_F(LogDatesTest, DateAndTimeColumnsMakeTheDateTimeAndItsDerivedFields) {
  UseDateAndTimeProfile();
  LogEntry entry(ts, "2005-10-10 13:55:36 /x");
  // 10 October 2005 was a Monday, the 283rd day of the year.
  EXPECT_EQ(Stamp(entry), (std::vector<std::string>{"10/Oct/2005 13:55:36", "13", "2", "41", "282"}));
  EXPECT_FALSE(entry.corruptDate);
  // The columns themselves keep their text.
  EXPECT_EQ(Value(entry, "date"), "2005-10-10");
  EXPECT_EQ(Value(entry, "time"), "13:55:36");

  // The date offset moves the date_time and what derives from it, not the entry's
  // normalized date and time.
  config_set_string(ts, profile, "log.processing.date_offset", "2");
  entry.SetLine(ts, "2005-10-10 13:55:36 /x");
  EXPECT_EQ(Stamp(entry), (std::vector<std::string>{"10/Oct/2005 15:55:36", "15", "2", "41", "282"}));
  EXPECT_STREQ(entry.GetNormalizedDate(ts), "10/Oct/2005");
  EXPECT_STREQ(entry.GetNormalizedTime(ts), "13:55:36");
  config_set_string(ts, profile, "log.processing.date_offset", "-14");
  entry.SetLine(ts, "2005-10-10 13:55:36 /x");
  EXPECT_EQ(Stamp(entry), (std::vector<std::string>{"09/Oct/2005 23:55:36", "23", "1", "41", "281"}));
  // Post-processed again, the value is shifted from the line's time once, not twice.
  int64_t dateTime = FieldNumber("date_time");
  entry.postProcessedFlags[dateTime] = 0;
  EXPECT_EQ(Value(entry, "date_time"), "09/Oct/2005 23:55:36");
  // A shift that would end before 1970 is not made.
  entry.SetLine(ts, "1970-01-01 05:00:00 /x");
  EXPECT_EQ(Value(entry, "date_time"), "01/Jan/1970 05:00:00");
  // Dates after 2038 are dates like any other.
  config_set_string(ts, profile, "log.processing.date_offset", "1");
  entry.SetLine(ts, "2038-01-19 03:14:07 /x");
  EXPECT_EQ(Value(entry, "date_time"), "19/Jan/2038 04:14:07");
  // An offset of more hours than 64-bit seconds hold makes the value corrupt.
  config_set_string(ts, profile, "log.processing.date_offset", "9000000000000000");
  entry.SetLine(ts, "2005-10-10 13:55:36 /x");
  EXPECT_EQ(Value(entry, "date_time"), kCorruptDateMarker);
}

TEST_F(LogDatesTest, WeeksAndDaysOfTheYear) {
  UseDateTimeProfile();
  const struct {
    const char* line;
    const char* weekday;
    const char* week;
    const char* day;
  } cases[] = {
      {"01/Jan/2005:00:00:00", "7", "1", "0"},     // a Saturday: week 1 all the same
      {"07/Jan/2005:23:59:59", "6", "1", "6"},
      {"08/Jan/2005:00:00:00", "7", "2", "7"},
      {"31/Dec/2004:12:00:00", "6", "53", "365"},  // 2004 is a leap year
      {"31/Dec/2005:12:00:00", "7", "53", "364"},
      {"01/Mar/2000:00:00:00", "4", "9", "60"},    // 2000 is a leap year, 1900 was not
      {"05/Mar/2040:10:00:00", "2", "10", "64"},
      {"05/Mar/1969:10:00:00", "4", "1", "0"},     // before 1970: counted as 1 January
  };
  for (const auto& c : cases) {
    LogEntry entry(ts, c.line);
    EXPECT_EQ(Value(entry, "day_of_week"), c.weekday) << c.line;
    EXPECT_EQ(Value(entry, "week_of_year"), c.week) << c.line;
    EXPECT_EQ(Value(entry, "day_of_year"), c.day) << c.line;
  }
}

// The weekday of the last date is kept for the next lines: each line must still get the
// weekday of its own date when dates repeat, change and come back, and a value stored by
// other means that shares the date's text but not the normalized shape is read its own way.
TEST_F(LogDatesTest, WeekdaysFollowEachLineWhenDatesRepeatAndChange) {
  UseDateTimeProfile();
  const std::pair<const char*, const char*> lines[] = {
      {"10/Oct/2005:13:55:36", "2"}, {"10/Oct/2005:23:59:59", "2"}, {"11/Oct/2005:00:00:00", "3"},
      {"10/Oct/2005:00:00:01", "2"}, {"10/Oct/2006:00:00:01", "3"}, {"10/Nov/2005:12:00:00", "5"},
      {"10/Nov/2005:12:00:00", "5"}, {"29/Feb/2004:12:00:00", "1"},
  };
  LogEntry entry(ts, "");
  for (const auto& [line, weekday] : lines) {
    entry.SetLine(ts, line);
    EXPECT_EQ(Value(entry, "day_of_week"), weekday) << line;
  }
  const int64_t dateTime = FieldNumber("date_time");
  auto weekdayOfStored = [&](const char* value) {
    entry.SetLine(ts, "");
    entry.SetField(ts, dateTime, value);
    entry.postProcessedFlags[dateTime] = 1;
    return Value(entry, "day_of_week");
  };
  for (const char* odd : {"10/Oct/2005 13:55", "10/Oct/2005 13:55:36:00", "10/Oct/2005 ", "10/Oct/2005",
                          "10/Oct/2005 13:55:3", "10/Oct/2005 13:55:360"}) {
    entry.SetLine(ts, "01/Jan/2005:00:00:00");
    ASSERT_EQ(Value(entry, "day_of_week"), "7");
    const std::string alone = weekdayOfStored(odd);
    entry.SetLine(ts, "10/Oct/2005:13:55:36");
    ASSERT_EQ(Value(entry, "day_of_week"), "2");
    EXPECT_EQ(weekdayOfStored(odd), alone) << odd;
  }
}

// The stored length of date_time is what later steps (the row, the item lookup) take
// as the value's length: it must be that of its text, whether the text was assembled,
// is the corrupt marker, or was shifted by the date offset.
TEST_F(LogDatesTest, TheDateTimeValueKeepsTheLengthOfItsText) {
  UseDateTimeProfile();
  const int64_t dateTime = FieldNumber("date_time");
  const struct {
    const char* offset;
    const char* line;
    const char* expected;
  } cases[] = {
      {"0", "10/Oct/2005:13:55:36", "10/Oct/2005 13:55:36"},
      {"0", "garbage", kCorruptDateMarker},
      {"2", "10/Oct/2005:23:55:36", "11/Oct/2005 01:55:36"},
      {"2", "garbage", kCorruptDateMarker},
  };
  LogEntry entry(ts, "");
  for (const auto& c : cases) {
    config_set_string(ts, profile, "log.processing.date_offset", c.offset);
    entry.SetLine(ts, c.line);
    const std::string value = Value(entry, "date_time");
    EXPECT_EQ(value, c.expected) << c.line << " offset " << c.offset;
    EXPECT_EQ(entry.FieldLength(dateTime), value.size()) << c.line << " offset " << c.offset;
  }
}

TEST_F(LogDatesTest, AnUnreadableDateGivesTheCorruptMarkerAndTheFlag) {
  UseDateTimeProfile();
  for (const char* line : {"garbage", "99/Xyz/20q0:13:55:36", "-", ""}) {
    LogEntry entry(ts, line);
    EXPECT_EQ(Value(entry, "date_time"), kCorruptDateMarker) << line;
    EXPECT_TRUE(entry.corruptDate) << line;
    // The derived fields read nothing beyond the marker.
    EXPECT_EQ(Value(entry, "hour_of_day"), "0") << line;
    EXPECT_EQ(Value(entry, "week_of_year"), "1") << line;
    EXPECT_EQ(Value(entry, "day_of_year"), "0") << line;
  }
  // A new line starts without the flag.
  LogEntry entry(ts, "garbage");
  Value(entry, "date_time");
  entry.SetLine(ts, "17/May/2015:10:05:03");
  EXPECT_EQ(Value(entry, "date_time"), "17/May/2015 10:05:03");
  EXPECT_FALSE(entry.corruptDate);

  // A readable time does not clear the flag of an unreadable date.
  UseDateAndTimeProfile();
  entry.SetLine(ts, "2005-13-10 13:55:36 /x");
  EXPECT_EQ(Value(entry, "date_time"), kCorruptDateMarker);
  EXPECT_TRUE(entry.corruptDate);
}

TEST_F(LogDatesTest, WithoutATimeColumnTheTimeIsMidnightOrFromTheDateTimeColumn) {
  UseProfile(Field("date", "date", 1) + Field("date_time", "date_time", 2),
             {{"date_format", "yyyy-mm-dd"}, {"time_format", "hh:mm:ss"}});
  LogEntry entry(ts, "2005-10-10 10/Oct/2005:13:55:36");
  EXPECT_EQ(Value(entry, "date_time"), "10/Oct/2005 00:00:00");
  // A time format that cannot read "00:00:00" reads the date_time column instead.
  config_set_string(ts, profile, "log.format.time_format", "dd/mmm/yyyy:hh:mm:ss");
  entry.SetLine(ts, "2005-10-10 10/Oct/2005:13:55:36");
  EXPECT_EQ(Value(entry, "date_time"), "10/Oct/2005 13:55:36");
  EXPECT_FALSE(entry.corruptDate);
}

TEST_F(LogDatesTest, AnUnreadableDateColumnIsRetriedFromTheDateTimeColumn) {
  UseProfile(Field("date", "date", 1) + Field("date_time", "date_time", 2),
             {{"date_format", "dd/mmm/yyyy:hh:mm:ss"}, {"time_format", "dd/mmm/yyyy:hh:mm:ss"}});
  DebugCapture debug(ts, "p");
  LogEntry entry(ts, "- 10/Oct/2005:13:55:36");
  EXPECT_EQ(Value(entry, "date_time"), "10/Oct/2005 13:55:36");
  EXPECT_FALSE(entry.corruptDate);
  std::string shown = debug.Text();
  const char* expected[] = {"[p]: Got normalized date from date field: {corrupt}\n", "[p]: Retrying with date_time field\n",
                            "[p]: Got normalized date from date_time field: 10/Oct/2005\n",
                            "[p]: Got normalized time from date_time field: 13:55:36\n"};
  size_t at = 0;
  for (const char* line : expected) {
    size_t found = shown.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << " in\n" << shown;
    if (found != std::string::npos) at = found;
  }
}

TEST_F(LogDatesTest, TheGlobalDateStandsInForAMissingDate) {
  UseDateAndTimeProfile();
  gs->globalDate = "2005-10-11";
  // The date column is empty ("-" is a value and is read, and fails, first).
  LogEntry entry(ts, "\"\" 13:55:36 /x");
  EXPECT_EQ(Value(entry, "date_time"), "11/Oct/2005 13:55:36");
  entry.SetLine(ts, "- 13:55:36 /x");
  EXPECT_EQ(Value(entry, "date_time"), "11/Oct/2005 13:55:36");
  EXPECT_FALSE(entry.corruptDate);
  // A date of its own wins.
  entry.SetLine(ts, "2005-10-10 13:55:36 /x");
  EXPECT_EQ(Value(entry, "date_time"), "10/Oct/2005 13:55:36");
  gs->globalDate = "";
  entry.SetLine(ts, "- 13:55:36 /x");
  EXPECT_EQ(Value(entry, "date_time"), kCorruptDateMarker);
}

// A line whose date and time texts repeat the line before's takes that line's date_time
// text: every text a rule read must then be the same, and the rules too.
TEST_F(LogDatesTest, EachLineGetsItsOwnStampWhenItsTextsRepeatThoseBefore) {
  struct Step {
    const char* line;
    const char* dateTime;
  };
  auto run = [&](const char* what, std::initializer_list<Step> steps) {
    LogEntry entry(ts, "");
    for (const Step& step : steps) {
      entry.SetLine(ts, step.line);
      EXPECT_EQ(Value(entry, "date_time"), step.dateTime) << what << ": " << step.line;
      EXPECT_EQ(entry.corruptDate, std::string(step.dateTime) == kCorruptDateMarker) << what << ": " << step.line;
    }
  };
  UseDateTimeProfile();
  run("one date_time column", {{"10/Oct/2005:13:55:36", "10/Oct/2005 13:55:36"},
                               {"10/Oct/2005:13:55:36", "10/Oct/2005 13:55:36"},
                               {"10/Oct/2005:13:55:37", "10/Oct/2005 13:55:37"},
                               {"garbage", kCorruptDateMarker},
                               {"10/Oct/2005:13:55:37", "10/Oct/2005 13:55:37"},
                               {"11/Oct/2005:13:55:37", "11/Oct/2005 13:55:37"}});
  UseDateAndTimeProfile();
  run("date and time columns", {{"2005-10-10 13:55:36 /x", "10/Oct/2005 13:55:36"},
                                {"2005-10-10 13:55:36 /y", "10/Oct/2005 13:55:36"},
                                {"2005-10-10 14:00:00 /x", "10/Oct/2005 14:00:00"},
                                {"2005-10-11 14:00:00 /x", "11/Oct/2005 14:00:00"},
                                {"2005-10-11 99:00:00 /x", kCorruptDateMarker},
                                {"2005-10-11 14:00:00 /x", "11/Oct/2005 14:00:00"}});
  // The time read at the second try, from the date_time column, under the same date.
  UseProfile(Field("date", "date", 1) + Field("date_time", "date_time", 2),
             {{"date_format", "yyyy-mm-dd"}, {"time_format", "dd/mmm/yyyy:hh:mm:ss"}});
  run("time from the date_time column", {{"2005-10-10 10/Oct/2005:13:55:36", "10/Oct/2005 13:55:36"},
                                         {"2005-10-10 10/Oct/2005:14:00:00", "10/Oct/2005 14:00:00"},
                                         {"2005-10-10 10/Oct/2005:14:00:00", "10/Oct/2005 14:00:00"}});
  // The same texts under other rules: the day and month change places.
  UseDateAndTimeProfile("dd/mm/yyyy");
  run("days first", {{"10/11/2005 13:55:36 /x", "10/Nov/2005 13:55:36"}});
  UseDateAndTimeProfile("mm/dd/yyyy");
  run("months first", {{"10/11/2005 13:55:36 /x", "11/Oct/2005 13:55:36"}});
}

// A line whose date text differs from the line before's only in its time keeps the date
// read from that line's day part; any other difference in the text (the day, the month's
// letters, a bracket, a length that reads the date in another layout) reads it afresh.
// Each line's stamp is what the date and time rules give for its text alone.
TEST_F(LogDatesTest, ADateTextDifferingOnlyInItsTimeKeepsTheDateOfTheLineBefore) {
  UseDateTimeProfile();
  const char* const texts[] = {
      "10/Oct/2005:13:55:36", "10/Oct/2005:13:55:37", "10/Oct/2005:23:59:59 +0100", "10/oct/2005:23:00:00",
      "11/Oct/2005:00:00:00", "10/Oct/2005:00:00:0",  "10/Oct/2005:00:00:00", "[10/Oct/2005:01:02:03",
      "[10/Oct/2005:01:02:04]", "1/Oct/2005:01:02:03", "10/Oct/2005:01:02:03", "31/Feb/2005:01:02:03",
      "31/Feb/2005:01:02:04", "10/Oct/2005:1",        "10/Oct/2005:99:00:00", "10/Oct/2005:01:00:00",
      "10/Oct/20055:01:00:00", "10/Oct/2005",         "10/Oct/2005:01:00:01",
  };
  const std::vector<std::string> expectedStart = {"10/Oct/2005 13:55:36", "10/Oct/2005 13:55:37",
                                                  "10/Oct/2005 23:59:59", "10/Oct/2005 23:00:00"};
  LogEntry entry(ts, "");
  size_t at = 0;
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const std::string date = NormalizeDate(ts, text, 1, nullptr);
    const std::string time = NormalizeTime(ts, text, 1, nullptr);
    const bool corrupt = date == kCorruptDateMarker || time == kCorruptDateMarker;
    const std::string expected = corrupt ? std::string(kCorruptDateMarker) : date + " " + time;
    if (at < expectedStart.size()) {
      EXPECT_EQ(expected, expectedStart[at]);
    }
    at++;
    entry.SetLine(ts, text);
    EXPECT_EQ(Value(entry, "date_time"), expected);
    EXPECT_EQ(entry.corruptDate, corrupt);
  }
}

// The time read at the first try from the time column, else at the second from the
// date_time column, line after line: a time text that failed before is known to fail
// again under the same rule, and a date_time column that is also the date's text is
// compared once. Each line's stamp is what the rules give for its own texts, whatever
// the line before read: the time text and the date_time text change apart, a failing
// text turns readable and back, the rule changes, and the date comes from the
// date_time column itself.
TEST_F(LogDatesTest, TheSecondTryOfTheTimeFollowsEachLinesOwnTexts) {
  struct Layout {
    const char* what;
    std::string fields;
    const char* dateFormat;
    const char* timeFormat;
    int dateColumn, timeColumn, dateTimeColumn;  // 1-based; 0: none
  };
  const Layout layouts[] = {
      {"date, time and date_time columns",
       Field("date", "date", 1) + Field("time", "time", 2) + Field("date_time", "date_time", 3), "yyyy-mm-dd",
       "hh:mm:ss", 1, 2, 3},
      {"a date_time column read for the date and the time", Field("date_time", "date_time", 1),
       "dd/mmm/yyyy:hh:mm:ss", "dd/mmm/yyyy:hh:mm:ss", 0, 0, 1},
      {"a time column read by the date_time rule", Field("time", "time", 1) + Field("date_time", "date_time", 2),
       "dd/mmm/yyyy:hh:mm:ss", "dd/mmm/yyyy:hh:mm:ss", 0, 1, 2},
  };
  const char* const lines[][3] = {
      {"2005-10-10", "13:55:36", "13:00:00"},    {"2005-10-10", "xx", "13:00:01"},
      {"2005-10-10", "xx", "13:00:02"},          {"2005-10-10", "xx", "13:00:02"},
      {"2005-10-10", "13:55:37", "13:00:02"},    {"2005-10-10", "xx", "13:00:02"},
      {"2005-10-11", "xx", "14:00:00"},          {"2005-10-11", "xx", "99:00:00"},
      {"2005-10-11", "xx", "14:00:00"},          {"2005-10-11", "14:00:01", "14:00:00"},
      {"2005-10-11", "14:00:01", "14:00:00"},    {"2005-10-11", "yy", "14:00:00"},
      {"2005-10-11", "10/Oct/2005:01:02:03", "10/Oct/2005:04:05:06"},
      {"2005-10-11", "xx", "10/Oct/2005:04:05:06"},
      {"2005-10-11", "xx", "[10/Oct/2005:04:05:07"},
      {"2005-10-11", "xx", "[10/Oct/2005:04:05:07"},
      {"2005-10-11", "[11/Oct/2005:04:05:08", "[10/Oct/2005:04:05:07"},
      {"2005-10-11", "xx", "11/Oct/2005:04:05:09 +0100"},
      {"2005-10-11", "xx", "10/Oct/2005:1"},
      {"2005-10-11", "xx", "11/Oct/2005:04:05:09 +0100"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    UseProfile(layout.fields, {{"date_format", layout.dateFormat}, {"time_format", layout.timeFormat}});
    const int32_t dateCode = GetLogFormatOptions(ts)->dateFormat;
    const int32_t timeCode = GetLogFormatOptions(ts)->timeFormat;
    LogEntry entry(ts, "");
    for (const auto& texts : lines) {
      // The line holds the columns the layout has, in their order.
      std::string line;
      const char* columns[3] = {nullptr, nullptr, nullptr};
      if (layout.dateColumn > 0) columns[layout.dateColumn - 1] = texts[0];
      if (layout.timeColumn > 0) columns[layout.timeColumn - 1] = texts[1];
      if (layout.dateTimeColumn > 0) columns[layout.dateTimeColumn - 1] = texts[2];
      for (const char* column : columns)
        if (column != nullptr) line += (line.empty() ? "" : " ") + std::string(column);
      SCOPED_TRACE(line);
      const char* dateText = layout.dateColumn > 0 ? texts[0] : texts[2];
      const std::string date = NormalizeDate(ts, dateText, dateCode, nullptr);
      std::string time = NormalizeTime(ts, layout.timeColumn > 0 ? texts[1] : "00:00:00", timeCode, nullptr);
      if (time == kCorruptDateMarker) time = NormalizeTime(ts, texts[2], timeCode, nullptr);
      const bool corrupt = date == kCorruptDateMarker || time == kCorruptDateMarker;
      const std::string expected = corrupt ? std::string(kCorruptDateMarker) : date + " " + time;
      entry.SetLine(ts, line.c_str());
      EXPECT_EQ(Value(entry, "date_time"), expected);
      EXPECT_EQ(entry.FieldLength(FieldNumber("date_time")), expected.size());
      EXPECT_EQ(entry.corruptDate, corrupt);
    }
  }
  // The date_time text that was the date's own text on the line before, read next under
  // a layout with a date column: the date_time text is compared on its own again.
  const std::vector<std::pair<std::string, std::string>> formats = {{"date_format", "dd/mmm/yyyy:hh:mm:ss"},
                                                                    {"time_format", "dd/mmm/yyyy:hh:mm:ss"}};
  UseProfile(Field("date_time", "date_time", 1), formats);
  LogEntry before(ts, "10/Oct/2005:13:55:36");
  EXPECT_EQ(Value(before, "date_time"), "10/Oct/2005 13:55:36");
  UseProfile(Field("date", "date", 1) + Field("date_time", "date_time", 2), formats);
  LogEntry after(ts, "10/Oct/2005:13:55:36 10/Oct/2005:14:00:00");
  EXPECT_EQ(Value(after, "date_time"), "10/Oct/2005 14:00:00");
}

// A line whose date text repeats the line before's is given that line's date_time. A
// text that differs from the one before at any one place, is a prefix of it or goes on
// past it (around 16, 32 and the 48 bytes kept) is read by the rules afresh: each
// line's date_time is what the rules give for its own text.
TEST_F(LogDatesTest, ATextDifferingAtAnyPlaceFromTheLineBeforeIsReadAfresh) {
  UseProfile(Field("date_time", "date_time", 1), {{"date_format", "dd/mmm/yyyy:hh:mm:ss"},
                                                  {"time_format", "dd/mmm/yyyy:hh:mm:ss"}});
  const int32_t dateCode = GetLogFormatOptions(ts)->dateFormat;
  const int32_t timeCode = GetLogFormatOptions(ts)->timeFormat;
  const std::string base = "10/Oct/2005:04:05:06";
  std::vector<std::string> texts;
  for (size_t at = 0; at < base.size(); at++) {
    std::string changed = base;
    changed[at] = changed[at] == '0' ? '1' : changed[at] == 'O' ? 'N' : '0';
    texts.push_back(base);
    texts.push_back(changed);
    texts.push_back(base);
    texts.push_back(base.substr(0, at));
  }
  // A text that goes on past the one before, both read: a one-digit second, then two.
  for (const char* shorter : {"10/Oct/2005:04:05:1", "1/Oct/2005:04:05:1", "10/Oct/2005:04:05:06"}) {
    texts.push_back(shorter);
    texts.push_back(std::string(shorter) + "2");
    texts.push_back(shorter);
  }
  for (size_t length : {15, 16, 17, 21, 31, 32, 33, 46, 47, 48, 60}) {
    std::string longer = base + "+";
    while (longer.size() < length) longer += longer.size() % 2 ? '0' : '1';
    longer.resize(length);
    texts.push_back(base);
    texts.push_back(longer);
    texts.push_back(longer);
    std::string other = longer;
    other.back() = other.back() == '9' ? '8' : '9';
    texts.push_back(other);
    texts.push_back(longer.substr(0, length - 1));
  }
  LogEntry entry(ts, "");
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string date = NormalizeDate(ts, text.c_str(), dateCode, nullptr);
    std::string time = NormalizeTime(ts, "00:00:00", timeCode, nullptr);
    if (time == kCorruptDateMarker) time = NormalizeTime(ts, text.c_str(), timeCode, nullptr);
    const bool corrupt = date == kCorruptDateMarker || time == kCorruptDateMarker;
    entry.SetLine(ts, text.c_str());
    EXPECT_EQ(Value(entry, "date_time"), corrupt ? std::string(kCorruptDateMarker) : date + " " + time);
  }
  // A date column whose text goes on past the one before (a one-digit day, then two),
  // both read.
  UseProfile(Field("date", "date", 1) + Field("time", "time", 2) + Field("date_time", "date_time", 3),
             {{"date_format", "yyyy-mm-dd"}, {"time_format", "hh:mm:ss"}});
  LogEntry columns(ts, "");
  for (const char* line : {"2005-10-1 13:55:36 x", "2005-10-12 13:55:36 x", "2005-10-1 13:55:36 x",
                           "2005-10-12 13:55:36 x", "2005-10-1 13:55:36 x", "2005-10-12 13:55:36 x"}) {
    SCOPED_TRACE(line);
    const std::string dateText = std::string(line).substr(0, std::string(line).find(' '));
    const std::string date = NormalizeDate(ts, dateText.c_str(), GetLogFormatOptions(ts)->dateFormat, nullptr);
    columns.SetLine(ts, line);
    EXPECT_EQ(Value(columns, "date_time"),
              date == kCorruptDateMarker ? std::string(kCorruptDateMarker) : date + " 13:55:36");
  }
}

// The usual web log stamp ("[dd/Mon/yyyy:hh:mm:ss") read by position: a reader that
// answers must answer what date and time code 1 give the same text (the time's first try
// failing), after any text before it; each usual text must be read so; and a line of
// the Apache date_time layout must get the same date_time either way.
TEST_F(LogDatesTest, TheUsualStampReadByPositionGivesWhatTheRulesGive) {
  const std::string base = "10/Oct/2005:04:05:06";
  std::vector<std::string> texts;
  auto both = [&](const std::string& text) {
    texts.push_back(text);
    texts.push_back("[" + text);
  };
  // Every byte replaced by each of these, every byte left out, every prefix, and
  // extensions (a zone, a bracket, a long tail).
  const std::string bytes = std::string("0159/: [] \t\x01\x7f\xff") + '\0' + "aOoNx+";
  for (size_t at = 0; at <= base.size(); at++) {
    for (char c : bytes) {
      std::string changed = base;
      if (at < base.size()) changed[at] = c;
      else changed += c;
      both(base);
      both(changed);
    }
    both(base.substr(0, at));
    both(base.substr(0, at) + base.substr(std::min(at + 1, base.size())));
  }
  for (const std::string& tail : {std::string(" +0000"), std::string("]"), std::string(" +0000]"), std::string("+0100"),
                                  std::string(3000, 'x')})
    both(base + tail);
  // Days, months, hours, minutes and seconds at and past their ends; leap days.
  for (const char* text : {"01/Jan/2005:00:00:00", "31/Jan/2005:23:59:59", "31/Dec/9999:23:59:60", "00/Jan/2005:00:00:00",
                           "32/Jan/2005:00:00:00", "31/Apr/2005:00:00:00", "30/Apr/2005:00:00:00", "29/Feb/2024:12:00:00",
                           "29/Feb/2023:12:00:00", "29/Feb/2000:12:00:00", "29/Feb/1900:12:00:00", "28/Feb/1900:12:00:00",
                           "29/Feb/0000:12:00:00", "01/Jan/0000:00:00:00", "01/Jan/1970:00:00:00", "10/Oct/2005:24:00:00",
                           "10/Oct/2005:23:60:00", "10/Oct/2005:23:59:61", "10/Oct/2005:99:99:99", "10/oct/2005:04:05:06",
                           "10/OCT/2005:04:05:06", "10/Oct/2005 04:05:06", "10-Oct-2005:04:05:06", "1/Oct/2005:04:05:06",
                           "10/Oct/05:04:05:06", "10/Okt/2005:04:05:06", "10/Oct/2005:4:05:06", "+10/Oc/2005:04:05:06",
                           " 10/Oct/2005:04:05:0", "10/Oct/2005:04:05:06\n", "]10/Oct/2005:04:05:06", "[[10/Oct/2005:04:05:06"}) {
    both(text);
    both(base);
  }
  for (int month = 1; month <= 12; month++) {
    static const char* const kNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (const char* day : {"28", "29", "30", "31"}) both(std::string(day) + "/" + kNames[month - 1] + "/2004:10:11:12");
  }
  UsualDateTimeReader reader;
  size_t read = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const std::string value(text.c_str());
    const std::string date = NormalizeDate(ts, value.c_str(), 1, nullptr);
    std::string time = NormalizeTime(ts, "00:00:00", 1, nullptr);
    ASSERT_EQ(time, kCorruptDateMarker);
    time = NormalizeTime(ts, value.c_str(), 1, nullptr);
    const bool corrupt = date == kCorruptDateMarker || time == kCorruptDateMarker;
    const std::string general = corrupt ? std::string(kCorruptDateMarker) : date + " " + time;
    char out[21] = {};
    // The field's length is the text's, NULs and all.
    const bool answered = reader.Read(text.c_str(), text.size(), out);
    if (answered) {
      read++;
      EXPECT_EQ(std::string(out), general);
    }
    const std::string bare = !value.empty() && value[0] == '[' ? value.substr(1) : value;
    if (text == value && bare.size() == 20 && bare[11] == ':' && general == bare.substr(0, 11) + " " + bare.substr(12)) {
      EXPECT_TRUE(answered);
    }
  }
  EXPECT_GT(read, texts.size() / 3);
  // The same texts as lines of a date_time column (a line holds no NUL).
  UseDateTimeProfile();
  LogEntry entry(ts, "");
  for (const std::string& text : texts) {
    const std::string value(text.c_str());
    // Bracketed stamps are the combined format's (see the sample test below).
    if (value.empty() || value.find_first_of(" \t\n[]\"'+") != std::string::npos) continue;
    SCOPED_TRACE(testing::PrintToString(value));
    const std::string date = NormalizeDate(ts, value.c_str(), 1, nullptr);
    const std::string time = NormalizeTime(ts, value.c_str(), 1, nullptr);
    const bool corrupt = date == kCorruptDateMarker || time == kCorruptDateMarker;
    entry.SetLine(ts, value.c_str());
    EXPECT_EQ(Value(entry, "date_time"), corrupt ? std::string(kCorruptDateMarker) : date + " " + time);
  }
}

// The first line of the shared sample log (a real Apache combined log), read with the
// shipped combined format.
class SampleLogDatesTest : public CombinedProfileTest {};

TEST_F(SampleLogDatesTest, TheFirstSampleLineGetsItsTimeStamp) {
  std::ifstream in(std::string(QUORLIN_SOURCE_DIR) + "/samples/logs/elastic_apache_logs_2015.log");
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << "the sample log is missing";
  ASSERT_NE(line.find("[17/May/2015:10:05:03 +0000]"), std::string::npos);
  LogEntry entry(ts, line.c_str());
  auto value = [&](const char* name) { return std::string(entry.GetFieldValue(ts, FieldNumber(name))); };
  EXPECT_EQ(value("date_time"), "17/May/2015 10:05:03");
  {
    // The derived fields are reported as they are found.
    DebugCapture debug(ts, "p");
    EXPECT_EQ(value("hour_of_day"), "10");
    EXPECT_NE(debug.Text().find("[p]: Found hour_of_day: '10'\n"), std::string::npos) << debug.Text();
  }
  EXPECT_EQ(value("day_of_week"), "1");  // a Sunday
  EXPECT_EQ(value("week_of_year"), "20");
  EXPECT_EQ(value("day_of_year"), "136");
  EXPECT_FALSE(entry.corruptDate);
}

}  // namespace

// The stored shape's tail: twenty bytes with none of the last six zero, whatever the
// others hold and whatever the bytes of the tail are (high bytes, ones, the byte before a
// zero). Read against the byte by byte rule, for a zero at each place and for none.
TEST(StoredTimeTail, TwentyBytesWithNoZeroInTheLastSix) {
  auto byBytes = [](const char* text, size_t length) {
    if (length != 20) return false;
    for (size_t i = 14; i < 20; i++)
      if (text[i] == 0) return false;
    return true;
  };
  const std::vector<std::string> tails = {"13:55:36", "\x01\x01\x01\x01\x01\x01\x01\x01",
                                          "\x80\x80\x80\x80\x80\x80\x80\x80",
                                          "\xff\xff\xff\xff\xff\xff\xff\xff", "\x01\x80\x01\x80\x01\x80\x01\x80"};
  for (const std::string& tail : tails) {
    for (int zeroAt = -1; zeroAt < 20; zeroAt++) {
      char text[32];
      memset(text, 'x', sizeof text);
      memcpy(text, "10/Oct/2000 ", 12);
      memcpy(text + 12, tail.data(), 8);
      if (zeroAt >= 0) text[zeroAt] = 0;
      for (size_t length : {size_t{19}, size_t{20}, size_t{21}}) {
        SCOPED_TRACE("zero at " + std::to_string(zeroAt) + ", length " + std::to_string(length));
        EXPECT_EQ(HasStoredTimeTail(text, length), byBytes(text, length));
      }
    }
  }
  EXPECT_TRUE(HasStoredTimeTail("10/Oct/2000 13:55:36", 20));
  EXPECT_FALSE(HasStoredTimeTail("10/Oct/2000 13:55:3", 19));
}
