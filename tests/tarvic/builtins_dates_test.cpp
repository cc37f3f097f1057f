// The date, time and math built-ins: epoch seconds and date_time texts both ways
// (1970, 2000, 2038 and after, 2100), item lengths, local time with daylight saving,
// the clocks, random tokens, the log date normalisers' format checks and trigonometry.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "builtins_text_fixture.h"
#include "core/numbers.h"

namespace {

// Sets the process time zone for one test (tests run in processes of their own).
class ZoneScope {
 public:
  // Switches the zone for the life of the object. It has to be declared before the first Eval
  // whose result depends on local time.
  explicit ZoneScope(const char* zone) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    // The text is copied because getenv returns a pointer into the environment, which the setenv
    // below may overwrite or invalidate.
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    // localtime_r is not required to reread TZ by itself, so tzset makes the change take effect
    // here and again after the restore.
    tzset();
  }
  ~ZoneScope() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // A variable that was unset is removed again rather than set to an empty text, which the C
      // library treats differently from a missing one.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

using DateBuiltinsTest = BuiltinTextFixture;

TEST_F(DateBuiltinsTest, EpochAndDateTimeConvertBothWaysPast2038) {
  // Each pair is checked in both directions. 2147483647 is the largest signed 32-bit value, so the
  // entry after it fails if seconds are narrowed anywhere. The last entry lies 59 days and 86399
  // seconds after 01/Jan/2100, which holds only if February 2100 has 28 days.
  const struct {
    const char* epoch;
    const char* text;
  } pairs[] = {
      {"0", "01/Jan/1970 00:00:00"},
      {"10", "01/Jan/1970 00:00:10"},
      {"946684800", "01/Jan/2000 00:00:00"},
      {"951782400", "29/Feb/2000 00:00:00"},
      {"2147483647", "19/Jan/2038 03:14:07"},
      {"2147483648", "19/Jan/2038 03:14:08"},
      {"4102444800", "01/Jan/2100 00:00:00"},
      {"4107628799", "01/Mar/2100 23:59:59"},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(Eval(std::string("epoc_to_date_time(") + p.epoch + ")"), std::string("string:") + p.text);
    EXPECT_EQ(Eval(std::string("date_time_to_epoc('") + p.text + "')"), std::string("int64:") + p.epoch);
  }
  // Input that is negative, not a number, incomplete or before 1970 gives epoch 0. Underscores
  // stand for open parts: the start of the item is its earliest moment (1204329600 is 01/Mar/2008
  // 00:00:00) and its duration is the span left open. February 2000 gives 29 * 86400 = 2505600,
  // February 1900 only 28 days, and an empty text 365 days.
  const CodeCase cases[] = {
      {"epoc_to_date_time(-1)", "string:01/Jan/1970 00:00:00"},
      {"epoc_to_date_time('abc')", "string:01/Jan/1970 00:00:00"},
      {"date_time_to_epoc('01/Jan/1970 00:00:1')", "int64:0"},
      {"date_time_to_epoc('31/Dec/1969 23:59:59')", "int64:0"},
      {"date_time_to_epoc('__/Mar/2008 __:__:__')", "int64:1204329600"},
      {"date_time_duration('__/Feb/2000 __:__:__')", "int64:2505600"},
      {"date_time_duration('__/Feb/1900 __:__:__')", "int64:2419200"},
      {"date_time_duration('__/Apr/2001 __:__:__')", "int64:2592000"},
      {"date_time_duration('__/___/2000 __:__:__')", "int64:31622400"},
      {"date_time_duration('05/Mar/2008 17:__:__')", "int64:3600"},
      {"date_time_duration('05/Mar/2008 17:04:__')", "int64:60"},
      {"date_time_duration('05/Mar/2008 17:04:09')", "int64:1"},
      {"date_time_duration('05/Mar/2008')", "int64:86400"},
      {"date_time_duration('')", "int64:31536000"},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(Eval(c.code), c.expected) << c.code;
}

TEST_F(DateBuiltinsTest, LocalTimeAppliesDaylightSaving) {
  // Central European time without any zone files: +1 in winter, +2 in summer.
  ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // 1200000000 is 21:20:00 UTC, shown one hour later in winter; the July value below is 12:00:00
  // UTC, shown two hours later.
  EXPECT_EQ(Eval("epoc_to_local_date_time(1200000000)"), "string:10/Jan/2008 22:20:00");
  EXPECT_EQ(Eval("epoc_to_local_date_time(1215000000)"), "string:02/Jul/2008 14:00:00");
  EXPECT_EQ(Eval("epoc_to_local_date_time(4102444800)"), "string:01/Jan/2100 01:00:00");
  // A negative epoch gives the bare 1970 text with no zone offset added; otherwise the hour would
  // be 01.
  EXPECT_EQ(Eval("epoc_to_local_date_time(-5)"), "string:01/Jan/1970 00:00:00");
  // now_localzone is the wall clock: the offset that applies now, daylight saving
  // included (read the clock around the call so a second boundary cannot fail it).
  std::string out = Eval("now_localzone() - now()");
  time_t t = time(nullptr);
  struct tm fields;
  localtime_r(&t, &fields);
  // tm_gmtoff counts seconds east of UTC, so the expected value is 3600 or 7200 depending on the
  // season in which the test runs.
  EXPECT_EQ(out, "int64:" + std::to_string(fields.tm_gmtoff));
}

TEST_F(DateBuiltinsTest, ZoneWithoutDaylightSaving) {
  // POSIX zone texts count hours west of UTC, so -3 means three hours east: 3 * 3600 = 10800.
  ZoneScope zone("XST-3");
  EXPECT_EQ(Eval("now_localzone() - now()"), "int64:10800");
  EXPECT_EQ(Eval("epoc_to_local_date_time(0)"), "string:01/Jan/1970 03:00:00");
}

TEST_F(DateBuiltinsTest, ClocksAndTokens) {
  std::string now = Eval("now()");
  // rfind with position 0 tests for a prefix. It is an ASSERT because stoll below would throw on a
  // text without a number after the six characters of the type.
  ASSERT_EQ(now.rfind("int64:", 0), 0u) << now;
  int64_t seconds = std::stoll(now.substr(6));
  EXPECT_LE(std::llabs(seconds - static_cast<int64_t>(time(nullptr))), 2);

  std::string first = Eval("now_us()");
  ASSERT_EQ(first.rfind("uint64:", 0), 0u) << first;
  SleepMilliseconds(30);
  std::string second = Eval("now_us()");
  int64_t elapsed = std::stoll(second.substr(7)) - std::stoll(first.substr(7));
  // 30 ms are 30000 microseconds. There is no upper bound, since a busy machine may sleep longer.
  EXPECT_GE(elapsed, 30000);

  std::string a = Text("get_token()");
  std::string b = Text("get_token()");
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_TRUE(std::regex_match(b, std::regex("[0-9a-f]{32}"))) << b;
  EXPECT_NE(a, b);
}

TEST_F(DateBuiltinsTest, NormalizersReadDatesAndTimesByTheirFormat) {
  EXPECT_EQ(Eval("normalize_date('05/Mar/2008', 'no_such_format')"), "error:$lang_messages.ERROR_LOG_DATE_FORMAT");
  // Reads what the failed call above left behind, so it must run before another call raises an
  // error with its own parameter.
  EXPECT_EQ(Volatile("param1"), "no_such_format");
  EXPECT_EQ(Eval("string f = 'bogus'; normalize_time('10:00:00', f)"), "error:$lang_messages.ERROR_LOG_TIME_FORMAT");
  // Day and month are both valid either way round here, so only the format decides that this is 5
  // March and not 3 May.
  EXPECT_EQ(Eval("normalize_date('05/03/2008', 'dd/mm/yyyy')"), "string:05/Mar/2008");
  EXPECT_EQ(Eval("normalize_time('1:05:09 pm', 'h:mm:ss AM/PM')"), "string:13:05:09");
  // A format given at run time is converted at each call.
  EXPECT_EQ(Eval("string f = 'yyyy-mm-dd'; normalize_date('2005-1-9', f)"), "string:09/Jan/2005");
  // A known format whose value does not fit yields the {corrupt} text, whereas an unknown format
  // raises an error.
  EXPECT_EQ(Eval("normalize_date('5/Mar/2008', 'yyyymmdd')"), "string:{corrupt}");
  // A format without a rule.
  EXPECT_EQ(Eval("normalize_date('05/Mar/08', 'dd/mmm/yy')"), "error:$lang_messages.ERROR_LOG_DATE_FORMAT");
}

TEST_F(DateBuiltinsTest, Trigonometry) {
  // The expected texts carry at most 16 significant digits. The two atan2 cases pin the argument
  // order, y before x, and the last case shows a text operand being converted to a number.
  const CodeCase cases[] = {
      {"sin(0)", "float:0"},
      {"cos(0)", "float:1"},
      {"tan(0)", "float:0"},
      {"asin(1)", "float:1.570796326794897"},
      {"acos(1)", "float:0"},
      {"atan(1) * 4", "float:3.141592653589793"},
      {"atan2(1, 0)", "float:1.570796326794897"},
      {"atan2(0, 1)", "float:0"},
      {"sin('0.5')", "float:0.479425538604203"},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(Eval(c.code), c.expected) << c.code;
}

}  // namespace
