#include "core/date_time.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "language_test_support.h"
#include "test_support.h"

namespace {

struct EpochPair {
  int64_t seconds;
  const char* text;
};

// Pairs that convert both ways: the zero point, the turn of 2000, both sides of the
// 32-bit limit, leap days, the non-leap century 2100, 2^32 and the last 4-digit year.
const EpochPair kEpochPairs[] = {
    {0, "01/Jan/1970 00:00:00"},
    {86399, "01/Jan/1970 23:59:59"},
    {946684800, "01/Jan/2000 00:00:00"},
    {951782400, "29/Feb/2000 00:00:00"},
    {1136073600, "01/Jan/2006 00:00:00"},
    {2147483647, "19/Jan/2038 03:14:07"},
    {2147483648LL, "19/Jan/2038 03:14:08"},
    {4107542399LL, "28/Feb/2100 23:59:59"},
    {4107542400LL, "01/Mar/2100 00:00:00"},
    {4294967296LL, "07/Feb/2106 06:28:16"},
    {253402300799LL, "31/Dec/9999 23:59:59"},
};

// The English language context with the error helper of the date tests.
struct LanguageContext : LanguageContextOf<TestContext> {
  std::string Raised(const std::function<void()>& f) { return RaisedText(ts, f, "no error"); }
};

}  // namespace

TEST(DateTimeTest, EpochPairsConvertBothWays) {
  TestContext c;
  for (const EpochPair& p : kEpochPairs) {
    EXPECT_STREQ(EpochToDateTime(c.ts, p.seconds), p.text) << p.seconds;
    EXPECT_EQ(DateTimeToEpoch(c.ts, p.text), p.seconds) << p.text;
  }
}

TEST(DateTimeTest, SecondsOutsideTheTextGiveTheZeroText) {
  TestContext c;
  for (int64_t s : {int64_t{-1}, int64_t{-86400}, INT64_MIN, int64_t{253402300800LL}, INT64_MAX}) {
    EXPECT_STREQ(EpochToDateTime(c.ts, s), "01/Jan/1970 00:00:00") << s;
  }
}

TEST(DateTimeTest, RoundTripAcrossCenturiesAgreesWithTimegm) {
  TestContext c;
  // A stride that is not a whole number of days, minutes or hours visits every field.
  for (int64_t s = 0; s <= 253402300799LL; s += 7777777 * 13 + 17) {
    const char* text = EpochToDateTime(c.ts, s);
    ASSERT_EQ(DateTimeToEpoch(c.ts, text), s) << text;
    struct tm fields;
    time_t t = static_cast<time_t>(s);
    ASSERT_NE(gmtime_r(&t, &fields), nullptr);
    EXPECT_EQ(tm_to_seconds_since_1970(&fields), static_cast<int64_t>(timegm(&fields)));
  }
}

TEST(DateTimeTest, ParseFieldsOfTextsPeriodsAndShortTexts) {
  TestContext c;
  struct Case {
    const char* text;
    int year, month, day, hour, minute, second;
  } cases[] = {
      {"", 1970, 1, 1, 0, 0, 0},
      {"15/Jan/2006 13:45:07", 2006, 1, 15, 13, 45, 7},
      {"__/Jan/2006 __:__:__", 2006, 1, 1, 0, 0, 0},
      {"__/___/2006 __:__:__", 2006, 1, 1, 0, 0, 0},
      {"15/Xyz/2006 99:00:00", 2006, 1, 15, 99, 0, 0},  // unknown month is January
      {"15/Jan/2006", 0, 0, 0, 0, 0, 0},                 // shorter than 20 characters
      {"15/Jan/2006 13:45", 0, 0, 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    int y, mo, d, h, mi, s;
    ParseDateTimeFields(c.ts, k.text, y, mo, d, h, mi, s);
    EXPECT_EQ((std::vector<int>{y, mo, d, h, mi, s}),
              (std::vector<int>{k.year, k.month, k.day, k.hour, k.minute, k.second}))
        << "'" << k.text << "'";
  }
}

TEST(DateTimeTest, DateTimeToEpochOfPeriodsAndUncheckedFields) {
  TestContext c;
  EXPECT_EQ(DateTimeToEpoch(c.ts, ""), 0);
  EXPECT_EQ(DateTimeToEpoch(c.ts, "15/Jan/2006"), 0);
  EXPECT_EQ(DateTimeToEpoch(c.ts, "__/Jan/2006 __:__:__"), 1136073600);
  EXPECT_EQ(DateTimeToEpoch(c.ts, "15/Jan/2006 13:__:__"), 1136073600 + 14 * 86400 + 13 * 3600);
  EXPECT_EQ(DateTimeToEpoch(c.ts, "__/___/____ __:__:__"), 0);  // a year placeholder
  EXPECT_EQ(DateTimeToEpoch(c.ts, "31/Feb/2006 00:00:00"), 1141344000);  // 3 March 2006
  EXPECT_EQ(DateTimeToEpoch(c.ts, "31/Dec/1969 23:59:59"), 0);
}

// The seconds of a text read field by field, with nothing remembered between calls.
int64_t EpochOfFields(ThreadStruct* ts, const char* text) {
  int year, month, day, hour, minute, second;
  ParseDateTimeFields(ts, text, year, month, day, hour, minute, second);
  struct tm f = {};
  f.tm_sec = second;
  f.tm_min = minute;
  f.tm_hour = hour;
  f.tm_mday = day;
  f.tm_mon = month - 1;
  f.tm_year = year - 1900;
  return tm_to_seconds_since_1970(&f);
}

TEST(DateTimeTest, ConsecutiveTextsAgreeWithAFreshReadOfEachText) {
  TestContext c;
  // In this order each text follows one that shares its minute, or one that does not,
  // or one that only looks alike: seconds that are placeholders, padded or signed, a
  // minute held to 0 before 1970 or by a negative day, and texts longer than 20.
  const char* const texts[] = {
      "05/Mar/2024 13:45:07", "05/Mar/2024 13:45:07", "05/Mar/2024 13:45:08", "05/Mar/2024 13:45:59",
      "05/Mar/2024 13:45:99", "05/Mar/2024 13:46:00", "05/Mar/2024 13:45:09", "05/Mar/2024 13:45:_5",
      "05/Mar/2024 13:45:5_", "05/Mar/2024 13:45: 5", "05/Mar/2024 13:45:-1", "05/Mar/2024 13:45:+7",
      "05/Mar/2024 13:45:__", "05/Mar/2024 13:45:07 +0000", "05/Mar/2024 13:45", "",
      "05/Mar/2024 13:45:10", "05/Mar/2025 13:45:10", "05/Xyz/2024 13:45:10", "31/Dec/1969 23:59:59",
      "31/Dec/1969 23:59:30", "01/Jan/1970 00:00:00", "01/Jan/1970 00:00:01", "01/Jan/1970 00:00:00",
      "-1/Jan/1970 00:00:30", "-1/Jan/1970 00:00:31", "00/Jan/1970 00:01:02", "__/___/____ __:__:__",
      "__/Jan/2006 __:__:__", "15/Jan/2006 13:__:__", "31/Dec/9999 23:59:59", "31/Dec/9999 23:59:58",
      "05/Mar/2024 13:45:07",
  };
  for (const char* text : texts) EXPECT_EQ(DateTimeToEpoch(c.ts, text), EpochOfFields(c.ts, text)) << text;
  EXPECT_EQ(DateTimeToEpoch(c.ts, "05/Mar/2024 13:45:07"), 1709646307);
  EXPECT_EQ(DateTimeToEpoch(c.ts, "05/Mar/2024 13:45:08"), 1709646308);
  EXPECT_EQ(DateTimeToEpoch(c.ts, "01/Jan/1970 00:00:09"), 9);
  EXPECT_EQ(DateTimeToEpoch(c.ts, "31/Dec/1969 23:59:09"), 0);
  // Each thread reads its own texts with what it last read itself.
  int64_t other = -1;
  std::thread reader([&] {
    ThreadStruct* none = nullptr;
    other = DateTimeToEpoch(none, "06/Mar/2024 13:45:01");
  });
  reader.join();
  EXPECT_EQ(other, 1709646301 + 86400);
  EXPECT_EQ(DateTimeToEpoch(c.ts, "05/Mar/2024 13:45:01"), 1709646301);
}

// Another minute of a day read before is worked out from that day; each text must still
// read as a fresh read of it gives: hours and minutes at and past their ends, a day held
// below 1970 for some hours only, a clock that is no pair of digits, other days between.
TEST(DateTimeTest, AnotherMinuteOfADayReadBeforeAgreesWithAFreshRead) {
  TestContext c;
  std::vector<std::string> texts;
  for (const char* day : {"05/Mar/2024 ", "05/Mar/2024_", "01/Jan/1970 ", "-1/Jan/1970 ", "00/Jan/1970 ", "31/Dec/1969 ",
                          "29/Feb/2023 ", "31/Dec/9999 ", "05/Xyz/2024 "}) {
    for (const char* clock : {"13:45:07", "13:46:07", "00:00:00", "00:00:09", "23:59:59", "99:99:99", "47:00:01",
                              "13:45:07", "1_:45:07", "13:4_:07", " 3:45:07", "+1:45:07", "13:-5:07", "00:01:02",
                              "13:45:07"}) {
      texts.push_back(std::string(day) + clock);
      texts.push_back("05/Mar/2024 13:45:07");
      texts.push_back(std::string(day) + clock);
      texts.push_back(std::string(day) + "12:00:00");
    }
  }
  for (const std::string& text : texts) EXPECT_EQ(DateTimeToEpoch(c.ts, text.c_str()), EpochOfFields(c.ts, text.c_str())) << text;
}

// A row's value whose length is known is read through the kept minute without being
// measured. Each text, in an order that crosses seconds, minutes, days, month and year
// ends, leap days (and days that are none), and goes back to earlier days and minutes,
// must read as a fresh read gives, whichever of the two calls read the text before.
TEST(DateTimeTest, TextsOfKnownLengthReadAsAFreshRead) {
  TestContext c;
  const std::vector<std::string> texts = {
      "05/Mar/2024 13:45:07", "05/Mar/2024 13:45:07", "05/Mar/2024 13:45:08", "05/Mar/2024 13:45:59",
      "05/Mar/2024 13:46:00", "05/Mar/2024 13:45:30", "05/Mar/2024 23:59:59", "06/Mar/2024 00:00:00",
      "05/Mar/2024 23:59:58", "31/Jan/2024 23:59:59", "01/Feb/2024 00:00:00", "28/Feb/2024 23:59:59",
      "29/Feb/2024 00:00:00", "29/Feb/2024 23:59:59", "01/Mar/2024 00:00:00", "28/Feb/2023 23:59:59",
      "29/Feb/2023 00:00:01", "01/Mar/2023 00:00:01", "29/Feb/1900 12:00:00", "29/Feb/2000 12:00:00",
      "31/Dec/1999 23:59:59", "01/Jan/2000 00:00:00", "31/Dec/1999 23:59:60", "31/Dec/1999 23:59:99",
      "31/Dec/1969 23:59:59", "31/Dec/1969 23:59:58", "01/Jan/1970 00:00:00", "01/Jan/1970 00:00:59",
      "01/Jan/1970 00:01:00", "-1/Jan/1970 00:00:31", "05/Mar/2024 13:45:5_", "05/Mar/2024 13:45:_5",
      "05/Mar/2024 13:45: 5", "05/Mar/2024 13:45:+5", "05/Mar/2024 13:45:__", "05/Mar/2024 13:__:__",
      "__/Mar/2024 __:__:__", "05/Xyz/2024 13:45:07", "05/Mar/2024 13:45:07 +0000", "05/Mar/2024 13:45:0",
      "05/Mar/2024", "", "31/Dec/9999 23:59:59", "31/Dec/9999 23:59:58", "05/Mar/2024 13:45:09",
  };
  for (int order = 0; order < 3; order++) {
    for (size_t i = 0; i < texts.size(); i++) {
      const std::string& text = texts[i];
      // Order 0 reads every text by its length, 1 alternates the two calls, 2 reads each
      // text both ways in turn.
      const bool ofLength = order == 0 || (order == 1 && i % 2 == 0);
      const int64_t expected = EpochOfFields(c.ts, text.c_str());
      if (order == 2) {
        EXPECT_EQ(DateTimeToEpoch(c.ts, text.c_str()), expected) << text;
      }
      const int64_t read = ofLength || order == 2 ? DateTimeToEpochOfLength(c.ts, text.c_str(), text.size())
                                                  : DateTimeToEpoch(c.ts, text.c_str());
      EXPECT_EQ(read, expected) << text << " order " << order;
    }
  }
  // A NUL among a text's first twenty characters ends the text there, even where the
  // rest is the kept minute's and the length counts past it.
  const std::string base = "05/Mar/2024 13:45:07";
  for (size_t at = 0; at < base.size(); at++) {
    ASSERT_EQ(DateTimeToEpochOfLength(c.ts, base.c_str(), base.size()), 1709646307);
    std::string cut = base;
    cut[at] = 0;
    EXPECT_EQ(DateTimeToEpochOfLength(c.ts, cut.c_str(), cut.size()), EpochOfFields(c.ts, cut.c_str())) << at;
  }
}

TEST(DateTimeTest, CivilCalendarConversion) {
  struct tm f = {};
  f.tm_year = 69;
  f.tm_mon = 11;
  f.tm_mday = 31;
  f.tm_hour = 23;
  EXPECT_EQ(tm_to_seconds_since_1970(&f), 0);  // any date in 1969
  f = {};
  f.tm_year = 100;
  f.tm_mday = 1;
  EXPECT_EQ(tm_to_seconds_since_1970(&f), 946684800);
  // A month beyond December carries into the year, and before January borrows from it.
  f.tm_year = 99;
  f.tm_mon = 12;
  EXPECT_EQ(tm_to_seconds_since_1970(&f), 946684800);
  f.tm_year = 101;
  f.tm_mon = -12;
  EXPECT_EQ(tm_to_seconds_since_1970(&f), 946684800);
  f.tm_year = 100;
  f.tm_mon = -1;
  EXPECT_EQ(tm_to_seconds_since_1970(&f), 946684800 - 31 * 86400);
  // Far years stay in 64 bits.
  f = {};
  f.tm_year = 8099;
  f.tm_mon = 11;
  f.tm_mday = 31;
  f.tm_hour = 23;
  f.tm_min = 59;
  f.tm_sec = 59;
  EXPECT_EQ(tm_to_seconds_since_1970(&f), 253402300799LL);
}

TEST(DateTimeTest, BucketSecondsOfEveryPeriodKind) {
  struct Case {
    const char* item;
    int64_t seconds;
  } cases[] = {
      {"", 31536000},
      {"__/___/2000 __:__:__", 31622400},
      {"__/___/1900 __:__:__", 31536000},
      {"__/___/2006 __:__:__", 31536000},
      {"__/Feb/2004 __:__:__", 2505600},
      {"__/Feb/1900 __:__:__", 2419200},
      {"__/Feb/2000 __:__:__", 2505600},
      {"__/Apr/2006 __:__:__", 2592000},
      {"__/Jan/2006 __:__:__", 2678400},
      {"15/Jan/2006", 86400},
      {"15/Jan/2006 __:__:__", 86400},
      {"15/Jan/2006 13:__:__", 3600},
      {"15/Jan/2006 13:45:__", 60},
      {"15/Jan/2006 13:45:00", 1},
      // Texts too short for their form are read without passing their end.
      {"_", 2678400},
      {"1", 86400},
      {"15/Jan/2006 1", 1},
  };
  for (const Case& k : cases) EXPECT_EQ(DateTimeBucketSeconds(k.item), k.seconds) << k.item;
}

TEST(DateTimeTest, TAI64NLabels) {
  EXPECT_EQ(TAI64NToEpoch("4000000037c219bf2ef02e94"), 935467455);
  EXPECT_EQ(TAI64NToEpoch("4000000037C219BF2EF02E94"), 935467455);
  EXPECT_EQ(TAI64NToEpoch("4000000080000000"), 2147483648LL);  // after 2038
  EXPECT_EQ(TAI64NToEpoch("40000000"), 0);                       // short: reads what is there
  EXPECT_EQ(TAI64NToEpoch(""), 0);
}

TEST(DateTimeTest, DayOfWeek) {
  EXPECT_EQ(DayOfWeek(1, 1, 1970), 4);   // Thursday
  EXPECT_EQ(DayOfWeek(29, 2, 2000), 2);  // Tuesday
  EXPECT_EQ(DayOfWeek(1, 1, 2000), 6);   // Saturday
  EXPECT_EQ(DayOfWeek(19, 1, 2038), 2);  // Tuesday
  EXPECT_EQ(DayOfWeek(1, 3, 2100), 1);   // Monday
  EXPECT_EQ(DayOfWeek(12, 12, 2026), 6);
}

TEST(DateTimeTest, MonthNames) {
  const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; i++) {
    EXPECT_EQ(MonthNameToNumber(names[i]), i + 1);
    EXPECT_STREQ(MonthNumberToName(i + 1), names[i]);
  }
  for (const char* bad : {"jan", "January", "", "JAN", "Ja"}) EXPECT_EQ(MonthNameToNumber(bad), 0) << bad;
  // Three letters read as written, or in any case; a short text or a sign is no month.
  struct Case {
    const char* text;
    int written, anyCase;
  };
  for (const Case& c : std::initializer_list<Case>{{"May", 5, 5},
                                                   {"Dec", 12, 12},
                                                   {"mAY", 0, 5},
                                                   {"JUL", 0, 7},
                                                   {"sep", 0, 9},
                                                   {"Jun+", 6, 6},
                                                   {"J@n", 0, 0},
                                                   {"Ja", 0, 0},
                                                   {"O\x03T", 0, 0},
                                                   {"Mai", 0, 0},
                                                   {"   ", 0, 0}}) {
    EXPECT_EQ(MonthOfThreeLetters(c.text, false), c.written) << c.text;
    EXPECT_EQ(MonthOfThreeLetters(c.text, true), c.anyCase) << c.text;
  }
  EXPECT_STREQ(MonthNumberToName(0), "");
  EXPECT_STREQ(MonthNumberToName(13), "");
}

// Only a real second passes: the fields a text would carry into another date fail.
TEST(DateTimeTest, ValidDateTimeTextsNameRealSeconds) {
  for (const char* good : {"01/Jan/1970 00:00:00", "29/Feb/2016 23:59:59", "31/Dec/2016 23:59:60",
                           "30/Apr/2024 12:00:00", "29/Feb/2000 00:00:00"})
    EXPECT_TRUE(IsValidDateTimeText(good)) << good;
  for (const char* bad : {"32/Foo/2015 99:99:99", "05/Foo/2015 04:40:39", "05/feb/2015 04:40:39",
                          "29/Feb/2015 10:00:00", "29/Feb/1900 10:00:00", "31/Apr/2024 10:00:00",
                          "00/Jan/2024 10:00:00", "10/Jan/2024 24:00:00", "10/Jan/2024 10:60:00",
                          "10/Jan/2024 10:00:61", "10/Jan/2024 10:00:0", "10/Jan/2024 10:00:00x",
                          "__/Jan/2024 __:__:__", "10/Jan/2024", "{corrupt}", "", "1", "10/J", "10/Ja",
                          "10/Jan", "10/Jan/2024 10:00:00 "})
    EXPECT_FALSE(IsValidDateTimeText(bad)) << bad;
  EXPECT_FALSE(IsValidDateTimeText(nullptr));
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2100, 2), 28);
  EXPECT_EQ(DaysInMonth(2024, 13), 0);
}

TEST(DateTimeTest, TextToIntReadsLikeAtoiWithinIntRange) {
  TestContext c;
  EXPECT_EQ(TextToInt(c.ts, "42abc"), 42);
  EXPECT_EQ(TextToInt(c.ts, " -7"), -7);
  EXPECT_EQ(TextToInt(c.ts, "x"), 0);
  EXPECT_EQ(TextToInt(c.ts, "99999999999"), INT_MAX);
  EXPECT_EQ(TextToInt(c.ts, "-99999999999"), INT_MIN);
}

TEST(DateTimeTest, SplitDuration) {
  struct Case {
    double seconds;
    int64_t years, days, hours, minutes, secs;
  } cases[] = {
      {90061, 0, 1, 1, 1, 1},
      {3600, 0, 0, 1, 0, 0},  // an exact hour, not 59:59
      {86400, 0, 1, 0, 0, 0},
      {31536000 + 59.9, 1, 0, 0, 0, 59},
      {0.5, 0, 0, 0, 0, 0},
      {-61, 0, 0, 0, -1, -1},
      {NAN, 0, 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    DurationFields f = SplitDuration(k.seconds);
    EXPECT_EQ((std::vector<int64_t>{f.years, f.days, f.hours, f.minutes, f.seconds}),
              (std::vector<int64_t>{k.years, k.days, k.hours, k.minutes, k.secs}))
        << k.seconds;
  }
  // Infinite and huge values stay defined.
  DurationFields f = SplitDuration(INFINITY);
  EXPECT_EQ(f.years, INT64_MAX);
}

TEST(DateTimeTest, WeekdayNamesByPosition) {
  LanguageContext c;
  EXPECT_EQ(WeekdayNameToIndex(c.ts, "Sunday"), 0);
  EXPECT_EQ(WeekdayNameToIndex(c.ts, "Saturday"), 6);
  EXPECT_EQ(WeekdayNameToIndex(c.ts, "(corrupt)"), 7);
  EXPECT_EQ(c.ts->weekdayIndexMap.size(), 8u);
  // Unknown names give 0 and are not remembered, however many there are.
  for (int i = 0; i < 1000; i++) {
    EXPECT_EQ(WeekdayNameToIndex(c.ts, ("Caturday" + std::to_string(i)).c_str()), 0);
  }
  EXPECT_EQ(WeekdayNameToIndex(c.ts, "sunday"), 0);
  EXPECT_EQ(c.ts->weekdayIndexMap.size(), 8u);
}

TEST(DateTimeTest, LaterEqualWeekdayNamesWin) {
  LanguageContext c;
  c.Add(c.weekdays, "extra", "Monday");
  EXPECT_EQ(WeekdayNameToIndex(c.ts, "Monday"), 8);
}

TEST(DateTimeTest, DurationTextSetsTheTemplateValues) {
  LanguageContext c;
  // The language's template reads the values set for it.
  ConfigNode* text = DurationText(c.ts, 90061, true);
  EXPECT_STREQ(text->GetStringValue(c.ts), "1 days");
  delete_ConfigNode(c.ts, text);
  EXPECT_STREQ(config_get_string(c.ts, c.gs->internal, "duration.years"), "0");
  EXPECT_STREQ(config_get_string(c.ts, c.gs->internal, "duration.days"), "1");
  EXPECT_STREQ(config_get_string(c.ts, c.gs->internal, "duration.hours"), "1");
  EXPECT_STREQ(config_get_string(c.ts, c.gs->internal, "duration.minutes"), "1");
  EXPECT_STREQ(config_get_string(c.ts, c.gs->internal, "duration.seconds"), "1");
  EXPECT_STREQ(config_get_string(c.ts, c.gs->internal, "duration.compact"), "false");
  EXPECT_EQ(DurationTextString(c.ts, 31536000.0 * 2 + 59, false), sstring("0 days"));
  EXPECT_STREQ(config_get_string(c.ts, c.gs->internal, "duration.years"), "2");
  EXPECT_STREQ(config_get_string(c.ts, c.gs->internal, "duration.seconds"), "59");
  EXPECT_STREQ(config_get_string(c.ts, c.gs->internal, "duration.compact"), "true");
}
