// Every log date and time format reads its texts into dd/Mon/yyyy and hh:mm:ss, refuses
// the texts it cannot read with the corrupt marker (and the entry's flag), and a code
// without a rule raises the format error.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>

#include "core/errors.h"
#include "log/date_time_format_codes.h"
#include "log/log_entry.h"
#include "log/normalize_date_time.h"
#include "log_test_support.h"

namespace {

// Both tables use this shape. The tests turn format into a code by its name and compare the result
// with expected as plain text, so "{corrupt}" has to stay the same text as kCorruptDateMarker.
struct FormatCase {
  const char* format;
  const char* text;
  const char* expected;  // "{corrupt}" for a text the format refuses
};

// Date formats by name (aliases included), with the default year 2004 of the test
// profile.
const FormatCase kDateCases[] = {
    {"dd/mmm/yyyy:hh:mm:ss", "[10/Oct/2000:13:55:36 -0700]", "10/Oct/2000"},
    {"dd/mmm/yyyy:hh:mm:ss", "17/May/2015:10:05:03", "17/May/2015"},
    {"dd/mmm/yyyy:hh:mm:ss", "1/oct/2000:13:55:36", "01/Oct/2000"},
    {"dd/mmm/yyyy:hh:mm:ss", "10/OCT/2000:13:55:36", "10/Oct/2000"},
    {"dd/mmm/yyyy:hh:mm:ss", "1/Oct/2000", "01/Oct/2000"},
    {"dd/mmm/yyyy:hh:mm:ss", "10/Oct/00:13:55:36", "{corrupt}"},
    {"dd/mmm/yyyy:hh:mm:ss", "10/Oct/2000", "{corrupt}"},
    {"dd/mmm/yyyy:hh:mm:ss", "xx/Oct/2000:13:55:36", "{corrupt}"},
    // Only real days: an unknown month or a day the month lacks is no date.
    {"dd/mmm/yyyy:hh:mm:ss", "[32/Foo/2015:99:99:99 +0000]", "{corrupt}"},
    {"dd/mmm/yyyy:hh:mm:ss", "[10/Foo/2015:10:00:00 +0000]", "{corrupt}"},
    {"dd/mmm/yyyy:hh:mm:ss", "[32/Oct/2015:10:00:00 +0000]", "{corrupt}"},
    {"dd/mmm/yyyy:hh:mm:ss", "[00/Oct/2015:10:00:00 +0000]", "{corrupt}"},
    {"dd/mmm/yyyy:hh:mm:ss", "[29/Feb/2015:10:00:00 +0000]", "{corrupt}"},
    {"dd/mmm/yyyy:hh:mm:ss", "[29/Feb/2016:10:00:00 +0000]", "29/Feb/2016"},
    {"dd/mmm/yyyy:hh:mm:ss", "[31/Apr/2016:10:00:00 +0000]", "{corrupt}"},
    {"dd/mmm/yyyy:hh:mm:ss", "[", "{corrupt}"},
    {"dd/mmm/yyyy hh:mm:ss", "10/Oct/2000 13:55:36", "10/Oct/2000"},
    {"www mmm dd hh:mm:ss GMT-hh:mm yyyy", "Tue Oct 10 13:55:36 GMT-07:00 2000", "10/Oct/2000"},
    {"www mmm dd hh:mm:ss GMT-hh:mm yyyy", "Tue Oct 10 13:55:36 GMT 2000", "{corrupt}"},
    {"yyyy/mm/dd hh:mm:ss", "2005-10-10 13:55:36", "10/Oct/2005"},
    {"yyyy/mm/dd hh:mm:ss", "2005-13-10 13:55:36", "{corrupt}"},
    {"yyyy/mm/dd hh:mm:ss", "2005-1x-10 13:55:36", "{corrupt}"},
    {"yyyy/mm/dd hh:mm:ss", "2005-10-10", "{corrupt}"},
    {"mm/dd/yyyy:hh:mm:ss", "10/09/2005:13:55:36", "09/Oct/2005"},
    {"mm/dd/yyyy:hh:mm:ss", "10/09/05:13:55:36", "09/Oct/2005"},
    {"mm/dd/yyyy:hh:mm:ss", "10/09/85:13:55:36", "09/Oct/1985"},
    {"mm/dd/yy", "12/31/79", "31/Dec/2079"},
    {"mm/dd/yy", "01/01/80", "01/Jan/1980"},
    {"mm/dd/yy", "00/12/05", "{corrupt}"},
    {"mm/dd/yy", "13/01/05", "{corrupt}"},
    {"mm/dd/yyyy", "12/31/2005", "31/Dec/2005"},
    {"mm/dd/yyyy", "12/31/05", "31/Dec/2005"},
    {"mm/dd/yyyy", "12/31/205", "{corrupt}"},
    {"mm/dd/yyyy", "12/31/20051", "{corrupt}"},
    {"dd/mm/yy", "31/12/05", "31/Dec/2005"},
    {"dd/mm/yyyy", "31/12/2005", "31/Dec/2005"},
    {"dd/mm/yyyy", "31/13/2005", "{corrupt}"},
    {"ddmmmyy", "05Mar04", "05/Mar/2004"},
    {"dmmmyyyy", "5Mar2004", "05/Mar/2004"},
    {"ddmmmyyyy", "15Mar2004", "15/Mar/2004"},
    {"ddmmmyyyy", " 5Mar2004", "05/Mar/2004"},
    {"dmmmyyyy", "15Mar204", "{corrupt}"},
    {"d/mmm/yyyy", "5/Mar/2004", "05/Mar/2004"},
    {"dd/mmm/yyyy", "15/MAR/2004", "15/Mar/2004"},
    {"mmm/dd/yyyy", "Mar/15/2004", "15/Mar/2004"},
    {"mmm/dd/yyyy", "Mar 5, 2004", "05/Mar/2004"},
    {"mmm/dd/yy", "Mar/15/04", "15/Mar/2004"},
    {"yyyymmdd", "20040315", "15/Mar/2004"},
    {"yymmdd", "040315", "15/Mar/2004"},
    {"yymmdd", "990315", "15/Mar/1999"},
    {"yyyy-mm-dd", "2005-10-10", "10/Oct/2005"},
    {"yyyy-mm-dd", "2005-1-9", "09/Jan/2005"},
    {"yyyy/m/d", "2005/1/19", "19/Jan/2005"},
    {"yyyy/m/d", "2005-10-10 13:55:36", "{corrupt}"},
    {"yyyy/mm/dd", "2005/01/09", "09/Jan/2005"},
    {"mmddyyyy", "03152004", "15/Mar/2004"},
    {"yyyymmddhhmmss", "20040315135536", "15/Mar/2004"},
    {"yymmdd-hhmmss", "040315-135536", "15/Mar/2004"},
    {"m/d/yy h:mm", "3/5/04 1:05", "05/Mar/2004"},
    {"m/d/yy h:mm", "12/25/04 13:05", "25/Dec/2004"},
    {"m/d/yy", "3/15/04", "15/Mar/2004"},
    {"m/d/yy", "13/15/04", "{corrupt}"},
    {"m/d/yy", "3-15-04", "{corrupt}"},
    {"m/d/y", "3/5/4", "05/Mar/2004"},
    {"m/d/y", "3/5/2004", "05/Mar/2004"},
    {"m/d/y", "3/5/204", "{corrupt}"},
    {"y/m/d", "69/1/2", "02/Jan/2069"},
    {"y/m/d", "70/1/2", "02/Jan/1970"},
    {"y/m/d", "2004.3.15", "15/Mar/2004"},
    {"y/m/d", "2004/13/1", "{corrupt}"},
    {"y/m/d", "2004/1/123", "{corrupt}"},
    {"m/d/yyyy", "3/5/2004", "05/Mar/2004"},
    {"d/m/yyyy", "5/3/2004", "05/Mar/2004"},
    {"d/m/yyyy", "15.12.2004", "15/Dec/2004"},
    {"d/m/yy", "5/3/04", "05/Mar/2004"},
    {"d/m/y", "5/3/4", "05/Mar/2004"},
    {"mmdd", "0315", "15/Mar/2004"},
    {"mm/dd", "03/15", "15/Mar/2004"},
    {"mmm/dd", "Oct/5", "05/Oct/2004"},
    // A month name in other letters is written as the table writes it; another word is
    // no month.
    {"mmm/dd", "oct/5", "05/Oct/2004"},
    {"mmm/dd", "Foo/5", "{corrupt}"},
    {"mmm dd", "Oct  5", "05/Oct/2004"},
    {"dd mmm", "15 Mar", "15/Mar/2004"},
    {"dd mmm", " 5 Mar", "05/Mar/2004"},
    {"mmm dd yyyy", "Mar 15 2004", "15/Mar/2004"},
    {"mmm dd yyyy", "Mar 5, 2004", "05/Mar/2004"},
    {"yyyy/mmm/dd", "2004/Mar/15", "15/Mar/2004"},
    {"yyyy/mmm/dd", "2004 Mar  5", "05/Mar/2004"},
    {"mmmmm/dd/yyyy", "March 15, 2004", "15/Mar/2004"},
    {"mmmmm/dd/yyyy", "September 5 2004", "05/Sep/2004"},
    {"mmmmm/dd/yyyy", "March", "{corrupt}"},
    {"mmmmm/dd/yyyy", "March 5", "{corrupt}"},
    {"seconds_since_jan1_1970", "1100000000", "09/Nov/2004"},
    {"seconds_since_jan1_1970", "1100000000.25", "09/Nov/2004"},
    {"seconds_since_jan1_1970", "1100000000123", "09/Nov/2004"},
    {"seconds_since_jan1_1970", "22895999", "{corrupt}"},
    {"seconds_since_jan1_1970", "22896000", "23/Sep/1970"},
    {"seconds_since_jan1_1970", "4102444800", "01/Jan/2100"},
    {"seconds_since_jan1_1970", "99999999999999999999999", "{corrupt}"},
    {"seconds_since_jan1_1970", "-1100000000", "{corrupt}"},
    {"TAI64N", "4000000037c219bf2ef02e94", "24/Aug/1999"},
    {"TAI64N", "4000000080000000000000aa", "19/Jan/2038"},
    {"TAI64N", "40000000f4865700deadbeef", "01/Jan/2100"},
    {"TAI64N", "4000000037c219bf2ef02e9", "{corrupt}"},
    {"auto", "10/11/12", "11/Oct/2012"},
    {"auto", "11 Oct 2012", "11/Oct/2012"},
    {"auto", "Oct 11, 2012", "11/Oct/2012"},
    {"auto", "2012-10-11", "11/Oct/2012"},
    {"auto", "1/2/29", "02/Jan/2029"},
    {"auto", "1/2/71", "02/Jan/1971"},
    {"auto", "1/2/30", "{corrupt}"},
    {"auto", "1970-01-01", "{corrupt}"},
    {"auto", "31/12/2012", "{corrupt}"},
    {"auto", "31 Feb 2012", "{corrupt}"},
    {"auto", "no date here", "{corrupt}"},
    {"auto", "", "{corrupt}"},
    {"mmm dd hh:mm:ss yyyy", "Oct 10 13:55:36 2000", "10/Oct/2000"},
    {"mmm dd hh:mm:ss yyyy", "OCT  5 13:55:36 PDT 2000", "05/Oct/2000"},
    {"mmm dd hh:mm:ss yyyy", "Oct 10 13:55:36", "{corrupt}"},
    {"mmm dd hh:mm:ss yyyy", "Oct 10 13:55:36x2000", "{corrupt}"},
};

// Results have two-digit parts on a 24-hour clock. "930" under hhmmss is filled to 000930, so
// 00:09:30; 12:30:00 AM gives hour 0, 12:30:00 PM stays 12 and 1:05:09 pm becomes 13. Epoch
// seconds are read in UTC: 1100000000 modulo 86400 is 41600, which is 11:33:20, and a fraction or
// three further digits change nothing. For TAI64N the second group of eight hex digits counts the
// seconds: 37c219bf is 935467455, which leaves 14655 after whole days, so 04:04:15.
const FormatCase kTimeCases[] = {
    // What follows the seconds (a zone, the bracket) is no part of the time.
    {"dd/mmm/yyyy:hh:mm:ss", "[10/Oct/2000:13:55:36 -0700]", "13:55:36"},
    {"dd/mmm/yyyy:hh:mm:ss", "10/Oct/2000:13:55:36", "13:55:36"},
    {"dd/mmm/yyyy:hh:mm:ss", "1/Oct/2000:13:55:36", "13:55:36"},
    {"dd/mmm/yyyy:hh:mm:ss", "13:55:36", "{corrupt}"},
    {"dd/mmm/yyyy:hh:mm:ss", "00:00:00", "{corrupt}"},
    // Hours, minutes and seconds in their ranges only (a leap second is one).
    {"dd/mmm/yyyy:hh:mm:ss", "[10/Oct/2015:99:99:99 +0000]", "{corrupt}"},
    {"dd/mmm/yyyy:hh:mm:ss", "[10/Oct/2015:24:00:00 +0000]", "{corrupt}"},
    {"dd/mmm/yyyy:hh:mm:ss", "[10/Oct/2015:23:60:00 +0000]", "{corrupt}"},
    {"dd/mmm/yyyy:hh:mm:ss", "[31/Dec/2016:23:59:60 +0000]", "23:59:60"},
    {"dd/mmm/yyyy:hh:mm:ss", "[10/Oct/2015:23:59:61 +0000]", "{corrupt}"},
    // With a four-digit year the time follows the colon at position 10.
    {"mm/dd/yyyy:hh:mm:ss", "10/09/2005:13:55:36", "13:55:36"},
    {"mm/dd/yyyy:hh:mm:ss", "10/09/05:13:55:36", "13:55:36"},
    {"www mmm dd hh:mm:ss GMT-hh:mm yyyy", "Tue Oct 10 13:55:36 GMT-07:00 2000", "13:55:36"},
    {"yyyy/mm/dd hh:mm:ss", "2005-10-10 13:55:36", "13:55:36"},
    {"yyyy/mm/dd hh:mm:ss", "2005-10-10T13:55:36Z", "13:55:36"},
    {"yyyy/mm/dd hh:mm:ss", "2005-10-10 13:5", "{corrupt}"},
    {"yyyymmddhhmmss", "20040315135536", "13:55:36"},
    {"yymmdd-hhmmss", "040315-135536", "13:55:36"},
    {"hh:mm:ss", "13:55:36", "13:55:36"},
    {"hh:mm:ss", "1:55:36", "{corrupt}"},
    {"hh:mm:ss", "13:55:36.363", "13:55:36"},
    {"hh:mm:ss", "13:55:36.", "{corrupt}"},
    {"hh:mm:ss", "13:55:36 GMT", "{corrupt}"},
    {"hhmmss", "930", "00:09:30"},
    {"hhmmss", "135536", "13:55:36"},
    {"hhmmss", "1355360", "{corrupt}"},
    {"h:mm:ss", "1:05:09", "01:05:09"},
    {"h:mm:ss", " 1:05:09", "01:05:09"},
    {"h:mm:ss", "1:05", "{corrupt}"},
    {"h:m:s", "1:2:3", "01:02:03"},
    {"h:mm:ss GMT", "13:55:36 GMT", "13:55:36"},
    {"h:m:s GMT", "1:5:36 GMT", "01:05:36"},
    {"hhmm", "1355", "13:55:00"},
    {"hhmm", "13:55", "13:55:00"},
    {"h:mm", "9:41", "09:41:00"},
    {"h:mm", "13:05", "13:05:00"},
    {"h:mm:ss AM/PM", "12:30:00 AM", "00:30:00"},
    {"h:mm:ss AM/PM", "12:30:00 PM", "12:30:00"},
    {"h:mm:ss AM/PM", "1:05:09 pm", "13:05:09"},
    {"h:mm:ss AM/PM", "11:05:09 am", "11:05:09"},
    {"h:mm AM/PM", "12:05 AM", "00:05:00"},
    {"h:mm AM/PM", "9:41 PM", "21:41:00"},
    {"seconds_since_jan1_1970", "1100000000", "11:33:20"},
    {"seconds_since_jan1_1970", "1100000000.25", "11:33:20"},
    {"seconds_since_jan1_1970", "1100000000123", "11:33:20"},
    {"seconds_since_jan1_1970", "22895999", "{corrupt}"},
    {"TAI64N", "4000000037c219bf2ef02e94", "04:04:15"},
    {"TAI64N", "40000000f486654d00000000", "01:01:01"},
    {"auto", "9:30 p.m.", "21:30:00"},
    {"auto", "12:00:01.500", "12:00:01"},
    {"auto", "12:15 am", "00:15:00"},
    {"auto", "13:55:36", "13:55:36"},
    {"auto", "7", "{corrupt}"},
    {"auto", "700pm", "{corrupt}"},
    {"auto", "25:00", "{corrupt}"},
    {"mmm dd hh:mm:ss yyyy", "Oct 10 13:55:36 2000", "13:55:36"},
    {"mmm dd hh:mm:ss yyyy", "Oct  5 13:55:36 PDT 2000", "13:55:36"},
    {"mmm dd hh:mm:ss yyyy", "Oct10 13:55:36 2000x", "{corrupt}"},
};

class NormalizeDateTimeTest : public LogProfileTest {
 protected:
  // The codes are passed to the functions directly, so the one field is there just to complete the
  // profile. What the cases need from it is default_log_date_year, 2004 in kLogFormatDefaults:
  // "Oct/5" becomes 05/Oct/2004. The base constructor has already made the configuration root that
  // UseProfile adds to.
  NormalizeDateTimeTest() { UseProfile(Field("date_time", "date_time", 1)); }
};

// Two-digit years are widened by a limit that differs between formats: mm/dd/yy reads 79 as 2079
// and 80 as 1980, y/m/d reads 69 as 2069 and 70 as 1970, while auto takes 29 as 2029, refuses 30
// and takes 71 as 1971. The epoch cases put the lowest accepted value at 22896000, which is 265
// days of 86400 seconds and so 23/Sep/1970.
TEST_F(NormalizeDateTimeTest, EveryDateFormatReadsItsTexts) {
  // Every code with a rule is among the cases.
  bool covered[41] = {};
  for (const FormatCase& c : kDateCases) {
    int32_t code = DateFormatNameToCode(ts, c.format);
    // Codes run from 1 to 40 and element 0 stays unused. A code above 40 would index past the
    // array, so its size and the limit of the loop below have to grow together with the codes.
    covered[code] = true;
    // Each row gets a new entry, so a corruptDate flag set by a refused text cannot show up in the
    // check of a later row.
    LogEntry entry(ts, "");
    // The result is copied into a string because the function returns a pointer into a buffer of
    // the thread, and because the comparisons below are by content.
    std::string got = NormalizeDate(ts, c.text, code, &entry);
    EXPECT_EQ(got, c.expected) << c.format << " on '" << c.text << "'";
    // Checks the flag in both directions: set when the text was refused, and left unset when a
    // date came back.
    EXPECT_EQ(entry.corruptDate, got == kCorruptDateMarker) << c.format << " on '" << c.text << "'";
  }
  // Code 10, dd/mmm/yy, has a name but no rule and raises the format error, so it can have no row
  // in the table. Another code left without a row fails here.
  for (int code = 1; code <= 40; code++)
    if (code != 10) {
      EXPECT_TRUE(covered[code]) << "date code " << code;
    }
}

// Times share the marker and the corruptDate flag with dates, so a refused time alone is enough to
// flag the entry.
TEST_F(NormalizeDateTimeTest, EveryTimeFormatReadsItsTexts) {
  bool covered[20] = {};
  for (const FormatCase& c : kTimeCases) {
    int32_t code = TimeFormatNameToCode(ts, c.format);
    // Time codes run from 1 to 19 and have a name lookup of their own; a date code must not be
    // passed on to NormalizeTime.
    covered[code] = true;
    LogEntry entry(ts, "");
    std::string got = NormalizeTime(ts, c.text, code, &entry);
    EXPECT_EQ(got, c.expected) << c.format << " on '" << c.text << "'";
    EXPECT_EQ(entry.corruptDate, got == kCorruptDateMarker) << c.format << " on '" << c.text << "'";
  }
  // Code 7, m/d/yy h:mm, is left out because NormalizeTime has no rule for it and raises the
  // format error, although the format of the same name does have a date rule.
  for (int code = 1; code <= 19; code++)
    if (code != 7) {
      EXPECT_TRUE(covered[code]) << "time code " << code;
    }
}

TEST_F(NormalizeDateTimeTest, ResultsLiveInTheThreadsBuffersAndNoEntryIsNeeded) {
  const char* date = NormalizeDate(ts, "2005-10-10 13:55:36", 3, nullptr);
  // EXPECT_EQ on two char pointers compares the addresses, which is the point here: the caller
  // gets the thread's own buffer and must not free it. Text that has to outlast further calls
  // needs a copy.
  EXPECT_EQ(date, ts->normalizedDateBuffer);
  const char* time = NormalizeTime(ts, "2005-10-10 13:55:36", 4, nullptr);
  // Dates and times have separate buffers, so a caller can hold one result of each kind at once.
  EXPECT_EQ(time, ts->normalizedTimeBuffer);
  // With a null entry the refusal shows in the returned marker alone, as there is no flag to set.
  EXPECT_STREQ(NormalizeDate(ts, "x", 3, nullptr), kCorruptDateMarker);
  // The default year comes from the profile's log.processing.default_log_date_year.
  config_set_string(ts, profile, "log.processing.default_log_date_year", "1999");
  // The new year takes effect on the next call, with no refresh of the configuration in between.
  EXPECT_STREQ(NormalizeDate(ts, "Oct/5", DateFormatNameToCode(ts, "mmm/dd"), nullptr), "05/Oct/1999");
  config_set_string(ts, profile, "log.processing.default_log_date_year", "99");
  // A two-digit default year is not widened to 1999; the date is refused instead.
  EXPECT_STREQ(NormalizeDate(ts, "Oct/5", DateFormatNameToCode(ts, "mmm/dd"), nullptr), kCorruptDateMarker);
}

// A log without years (syslog) is read after it was written: with the year "thisyear", a
// day that would lie more than a day ahead is of the year before, so an archive from
// November to February read in March goes from one year into the next as its lines go
// on. A year given as a number is taken as it stands.
TEST_F(NormalizeDateTimeTest, DatesWithoutAYearAreNeverInTheFuture) {
  // The expected years depend on the clock, so they are worked out from the current time instead
  // of standing in a table.
  const int32_t code = DateFormatNameToCode(ts, "mmm dd");
  config_set_string(ts, profile, "log.processing.default_log_date_year", "thisyear");
  const time_t now = time(nullptr);
  // The offsets lie on both sides of the limit: 1 is still this side of it, 2 is past it. They
  // stay under a year either way, because a text without a year cannot tell a day from the same
  // day a year earlier. Read on 10 March 2024, offset 5 gives "Mar 15", expected in 2023, and
  // offset 300 falls on 4 January 2025, expected as 04/Jan/2024.
  for (int offset : {-300, -40, -1, 0, 1, 2, 5, 60, 300}) {
    const time_t when = now + offset * 24 * 60 * 60;
    struct tm day;
    // The day is taken in local time, so the comparison with today follows the machine's time
    // zone.
    localtime_r(&when, &day);
    char text[16], expected[16];
    // %e pads a one-digit day with a space, while the expected text below uses %d and pads with a
    // zero: "Dec  4" has to come back as 04/Dec/ and the year. %b must give English month names,
    // so the test relies on the default C locale.
    strftime(text, sizeof text, "%b %e", &day);  // as syslog writes it: "Dec  4"
    // Up to tomorrow a day is of its own year; after it, of the year before.
    const int year = day.tm_year + 1900 - (offset >= 2 ? 1 : 0);
    strftime(expected, sizeof expected, "%d/%b/", &day);
    // The result is made a string so that the contents are compared and not the pointers.
    EXPECT_EQ(std::string(NormalizeDate(ts, text, code, nullptr)), expected + std::to_string(year)) << text;
  }
  config_set_string(ts, profile, "log.processing.default_log_date_year", "2010");
  // Five days ahead would be moved back a year under "thisyear"; with a number set, the year has
  // to come out as 2010 unchanged.
  const time_t later = now + 5 * 24 * 60 * 60;
  struct tm day;
  localtime_r(&later, &day);
  char text[16];
  strftime(text, sizeof text, "%b %e", &day);
  EXPECT_TRUE(std::string(NormalizeDate(ts, text, code, nullptr)).find("/2010") != std::string::npos) << text;
}

TEST_F(NormalizeDateTimeTest, CodesWithoutARuleAndUnknownNamesRaiseTheFormatError) {
  // The calls are stored as functions so that each error is raised inside RaisedMessage and not
  // while the table is built. A code that has a name is reported by it, as 10 is by dd/mmm/yy; 41
  // and 0 have none and are reported as numbers. Names are matched by case: HH:MM:SS is unknown
  // although hh:mm:ss is a format.
  const struct {
    std::function<void()> call;
    const char* message;
    const char* format;
  } cases[] = {
      {[&] { NormalizeDate(ts, "10/Oct/00", 10, nullptr); }, "$lang_messages.ERROR_LOG_DATE_FORMAT", "dd/mmm/yy"},
      {[&] { NormalizeTime(ts, "3/5/04 1:05", 7, nullptr); }, "$lang_messages.ERROR_LOG_TIME_FORMAT", "m/d/yy h:mm"},
      {[&] { NormalizeDate(ts, "x", 41, nullptr); }, "$lang_messages.ERROR_LOG_DATE_FORMAT", "41"},
      {[&] { NormalizeTime(ts, "x", 0, nullptr); }, "$lang_messages.ERROR_LOG_TIME_FORMAT", "0"},
      {[&] { DateFormatNameToCode(ts, "dd-mm-yyyy"); }, "$lang_messages.ERROR_LOG_DATE_FORMAT", "dd-mm-yyyy"},
      {[&] { TimeFormatNameToCode(ts, "HH:MM:SS"); }, "$lang_messages.ERROR_LOG_TIME_FORMAT", "HH:MM:SS"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RaisedMessage(ts, c.call), c.message) << c.format;
    // The parameter belongs to the error just raised, so it is read before the next case raises
    // another.
    EXPECT_STREQ(GetErrorParameter(ts, 1).text, c.format);
  }
}

TEST(DateTimeOfEpochTest, FourDigitYearsOnly) {
  // Exactly the room needed: 11 characters of date, a space, 8 of time and the ending zero make
  // 21.
  char text[21];
  // ASSERT stops the test on a refusal, so the buffer is not compared when nothing valid was
  // written to it.
  ASSERT_TRUE(WriteDateTimeOfEpoch(0, text));
  EXPECT_STREQ(text, "01/Jan/1970 00:00:00");
  // The year 2000 is a leap year, as a century divisible by 400.
  ASSERT_TRUE(WriteDateTimeOfEpoch(951782400, text));
  EXPECT_STREQ(text, "29/Feb/2000 00:00:00");
  // This is 2 to the power of 31, one more than a signed 32-bit integer holds, so the seconds have
  // to stay 64 bits wide throughout.
  ASSERT_TRUE(WriteDateTimeOfEpoch(2147483648LL, text));
  EXPECT_STREQ(text, "19/Jan/2038 03:14:08");
  ASSERT_TRUE(WriteDateTimeOfEpoch(253402300799LL, text));
  EXPECT_STREQ(text, "31/Dec/9999 23:59:59");
  // One second later the year would be 10000, whose fifth digit would not fit the 21 characters,
  // so the function answers false. Times before 1970 are refused as well.
  EXPECT_FALSE(WriteDateTimeOfEpoch(253402300800LL, text));
  EXPECT_FALSE(WriteDateTimeOfEpoch(-1, text));
}

}  // namespace
