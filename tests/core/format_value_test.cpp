/*
 * Checks how a value text becomes display text under a specifier: a keyword, a strftime or printf
 * pattern, an expression or a secret transform. Most tests build a context, send rows of value,
 * specifier and expected text through format(), and compare the results. Several then change a
 * divider or a config node on the same context and format again, so the order of statements inside
 * a test matters. Errors are caught as text and compared with the expected message. Weekday and
 * hour names, worded durations and profile settings need the language context; the other tests use
 * the plain one with two dividers.
 */
#include "core/format_value.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "language_test_support.h"
#include "test_support.h"

namespace {

// A context whose number dividers are "," and ".", as a language module sets them.
struct FormatContext : TestContext {
  // The base context is built first, so ts already exists when the dividers are set. Tests
  // overwrite them later, which works because formatting reads them at each call.
  FormatContext() {
    ts->thousandsDivider = ",";
    ts->decimalDivider = ".";
  }
  // The copy into a std::string outlives the object format() returns and makes comparisons go by
  // content, not by pointer.
  std::string F(const char* value, const char* specifier) {
    return format(ts, value, specifier).text;
  }
  // The message of the error raised by f, or "no error"; the context is ready again
  // afterwards.
  std::string Raised(const std::function<void()>& f) { return RaisedText(ts, f, "no error"); }
};

// The English language context with the hour names as well and the number dividers;
// tests add a profile where they need one.
struct LanguageContextFormatValueTest : LanguageContextOf<FormatContext> {
  // Each hour's text differs from its key ("3" gives "3h"), so a test can tell a looked-up name
  // from the number merely passed through.
  LanguageContextFormatValueTest() {
    ConfigNode* hours = Add(stats, "hours");
    for (int i = 0; i < 24; i++) Add(hours, std::to_string(i).c_str(), (std::to_string(i) + "h").c_str());
  }
};

struct Row {
  const char* value;
  const char* specifier;
  const char* expected;
};

// A mismatch is reported with its specifier and value and the remaining rows still run. Errors are
// not caught here, so rows that should raise one belong in Raised.
void ExpectRows(FormatContext& c, std::initializer_list<Row> rows) {
  for (const Row& r : rows) {
    EXPECT_EQ(c.F(r.value, r.specifier), r.expected) << r.specifier << " of '" << r.value << "'";
  }
}

}  // namespace

TEST(FormatValueTest, IntegersWithDividers) {
  FormatContext c;
  // Reading stops at the first character that does not fit, so "12abc" is 12 and a lone "-" is 0.
  // Plain digits beyond 64 bits stop at the nearer limit, but the exponent form does not: 1e300 is
  // positive and still gives the smallest value.
  ExpectRows(c, {
                    {"1234567", "integer", "1,234,567"},
                    {"-1234", "integer", "-1,234"},
                    {"1.5e3", "integer", "1,500"},
                    {"12abc", "integer", "12"},
                    {"123", "integer", "123"},
                    {"", "integer", "0"},
                    {"-", "integer", "0"},
                    {"99999999999999999999", "integer", "9,223,372,036,854,775,807"},
                    {"-9223372036854775808", "integer", "-9,223,372,036,854,775,808"},
                    {"-99999999999999999999", "integer", "-9,223,372,036,854,775,808"},
                    {"1e300", "integer", "-9,223,372,036,854,775,808"},  // outside: the smallest
                    {"nan-e", "integer", "-9,223,372,036,854,775,808"},
                });
  // INT64_MIN has no positive counterpart, so code that negates the number before grouping its
  // digits would overflow. 999 and -100000 check that no divider lands before the first group or
  // right after the sign.
  EXPECT_STREQ(FormatInteger(c.ts, INT64_MIN).text, "-9,223,372,036,854,775,808");
  EXPECT_STREQ(FormatInteger(c.ts, 999).text, "999");
  EXPECT_STREQ(FormatInteger(c.ts, -100000).text, "-100,000");
  c.ts->thousandsDivider = "";
  EXPECT_STREQ(FormatInteger(c.ts, 1234567).text, "1234567");
  c.ts->thousandsDivider = "\xC2\xA0";  // a divider of more than one byte goes in whole
  // The literal is split because a hex escape takes in every hex digit that follows: "\xA0234"
  // would be read as one escape, not as a byte and three digits.
  EXPECT_STREQ(FormatInteger(c.ts, 1234567).text, "1\xC2\xA0" "234\xC2\xA0" "567");
}

TEST(FormatValueTest, FixedPoint) {
  FormatContext c;
  ExpectRows(c, {
                    {"1234567.891", "two_digit_fixed", "1,234,567.89"},
                    {"1234567.891", "float", "1,234,567.89"},
                    {"-1234.5", "float", "-1,234.50"},
                    {"0", "float", "0.00"},
                    {"abc", "float", "0.00"},
                });
  // With the dividers swapped, the decimal point has to be handled apart from the grouping.
  // Replacing every "." in the grouped text would give 1,234,567,89.
  c.ts->decimalDivider = ",";
  c.ts->thousandsDivider = ".";
  EXPECT_EQ(c.F("1234567.891", "float"), "1.234.567,89");
}

TEST(FormatValueTest, DurationsWithoutTheLanguageTemplate) {
  LanguageContextFormatValueTest c;
  // 3725 is 3600 + 2 * 60 + 5, and the fraction .9 is dropped, not rounded up. For -61 the sign
  // stands once before the whole text, not on the minutes or seconds.
  ExpectRows(c, {
                    {"3725.9", "duration_hhmmss", "1:02:05"},
                    {"90061", "duration_hhmmss", "25:01:01"},  // hours are not held to 24
                    {"0", "duration_hhmmss", "0:00:00"},
                    {"-61", "duration_hhmmss", "-0:01:01"},
                });
  // The worded forms run the language's duration template.
  for (const char* spec : {"duration", "duration_compact", "duration_milliseconds",
                           "duration_microseconds"}) {
    std::string message = c.Raised([&] { format(c.ts, "90061", spec); });
    EXPECT_EQ(message, "no error") << spec;
  }
  // 90061 seconds hold one whole day of 86400; the remaining 3661 do not appear in this form.
  EXPECT_EQ(c.F("90061", "duration"), "1 days");
}

TEST(FormatValueTest, EpochTexts) {
  FormatContext c;
  // 2147483648 is one more than a signed 32-bit number holds, so the time must be kept in a wider
  // type. 2100 is not a leap year, which makes 1 March the day after 28 February. Characters after
  // the digits are ignored.
  ExpectRows(c, {
                    {"0", "epoc_to_date_time", "01/Jan/1970 00:00:00"},
                    {"2147483648", "epoc_to_date_time", "19/Jan/2038 03:14:08"},
                    {"4107542400xyz", "epoc_to_date_time", "01/Mar/2100 00:00:00"},
                    {"-5", "epoc_to_date_time", "01/Jan/1970 00:00:00"},  // no sign is read
                    {"4107542401", "epoc_to_time", "00:00:01"},
                });
}

TEST(FormatValueTest, ByteSizes) {
  FormatContext c;
  // The unit is the largest power of 1024 that the size reaches: 1023 stays in whole bytes, 1536 /
  // 1024 gives 1.50 K. The largest 64-bit value is just under 8 * 2^60 and rounds to 8.00 EB. A
  // negative size is never scaled. "megabytes" and "gigabytes" keep their unit whatever the size.
  ExpectRows(c, {
                    {"1536", "bandwidth", "1.50 K"},
                    {"1023", "bandwidth", "1023 B"},
                    {"1024", "bandwidth", "1.00 K"},
                    {"1048576", "bandwidth", "1.00 M"},
                    {"1073741824", "bandwidth", "1.00 G"},
                    {"1099511627776", "bandwidth", "1.00 TB"},
                    {"1125899906842624", "bandwidth", "1.00 PB"},
                    {"9223372036854775807", "bandwidth", "8.00 EB"},
                    {"-5000", "bandwidth", "-5000 B"},
                    {"1.5e3", "bandwidth", "1.46 K"},
                    {"2048", "bytes_per_second", "2.00 K/s"},
                    {"1048576", "megabytes", "1.00 M"},
                    {"1610612736", "gigabytes", "1.50 G"},
                    {"x", "megabytes", "0.00 M"},
                });
  c.ts->decimalDivider = ",";
  EXPECT_EQ(c.F("1536", "bandwidth"), "1,50 K");
  EXPECT_STREQ(FormatByteSize(c.ts, 1536).text, "1,50 K");
  EXPECT_EQ(c.F("1048576", "megabytes"), "1.00 M");  // no divider here
}

TEST(FormatValueTest, ItemLabels) {
  FormatContext c;
  // An empty value stands for the whole, with a wording that depends on the specifier. Date parts
  // filled with underscores are dropped together with their separators, so a month or an hour can
  // be shown alone.
  ExpectRows(c, {
                    {"", "date_time", "entire log period"},
                    {"__/Jan/2006 __:__:__", "date_time", "Jan/2006"},
                    {"15/Jan/2006 13:__:__", "date/time", "15/Jan/2006 13"},
                    {"86400", "epoc_to_date", "02/Jan/1970"},
                    {"", "hostname", "entire network"},
                    {"www.example.com", "hostname", "www.example.com"},
                    {"/a/b.html?sessionColumn(3)", "page", "/a/b.html"},
                });
}

TEST(FormatValueTest, NodeNames) {
  FormatContext c;
  // Letters become lower case and other characters an underscore, one per byte: the two-byte
  // \xC3\xA9 becomes two underscores.
  ExpectRows(c, {
                    {"Log Files/2024", "node_name", "log_files_2024"},
                    {"a.b-C\xC3\xA9", "node_name", "a_b_c__"},
                    {"", "node_name", ""},
                });
}

TEST(FormatValueTest, StrftimePatterns) {
  FormatContext c;
  ExpectRows(c, {
                    {"86400", "strftime:%Y-%m-%d", "1970-01-02"},
                    {"4107542400", "strftime:%Y-%m-%d %a %b", "2100-03-01 Mon Mar"},
                    {"0", "strftime:", ""},
                    {"99999999999999999999", "strftime:%Y", ""},  // beyond the calendar
                });
  // A result longer than 99 characters is empty rather than cut or overrun.
  EXPECT_EQ(c.F("0", (std::string("strftime:") + std::string(120, 'x')).c_str()), "");
  // The other side of the limit: exactly 99 characters still come out whole.
  EXPECT_EQ(c.F("0", (std::string("strftime:") + std::string(99, 'x')).c_str()),
            std::string(99, 'x'));

  // The local time zone of the process: 5 hours behind UTC.
  setenv("TZ", "QQQ+5", 1);
  // tzset makes the C library read the changed TZ. In this POSIX notation a positive offset lies
  // west of Greenwich, so +5 means UTC minus 5.
  tzset();
  // Time 0 is midnight UTC, which is 19:00 of the day before in this zone. The plain strftime form
  // below must stay at 00.
  EXPECT_EQ(c.F("0", "localstrftime:%H"), "19");
  EXPECT_EQ(c.F("0", "strftime:%H"), "00");
}

TEST(FormatValueTest, PrintfPatternsWithOneConversion) {
  FormatContext c;
  // The value is converted to the type its conversion takes. For %d and %u that is 32 bits wide:
  // 99999999999 stops at the type's maximum, while -1 wraps to 4294967295 under %u. "%%" is
  // literal text and does not count as the one conversion allowed.
  ExpectRows(c, {
                    {"42", "%05d", "00042"},
                    {"42", "[%-4i]", "[42  ]"},
                    {"255", "%x", "ff"},
                    {"255", "%#X", "0XFF"},
                    {"8", "%o", "10"},
                    {"-1", "%u", "4294967295"},
                    {"99999999999", "%u", "4294967295"},
                    {"99999999999", "%d", "2147483647"},
                    {"2.5", "%.1f", "2.5"},
                    {"12345.678", "%.2e", "1.23e+04"},
                    {"0.5", "%g%%", "0.5%"},
                    {"www.example.com", "<%s>", "<www.example.com>"},
                    {"x", "%10s|", "         x|"},
                    {"12", "100%% of %d", "100% of 12"},
                });
  c.ts->decimalDivider = ",";
  EXPECT_EQ(c.F("2.5", "%.1f"), "2,5");
  // Only the first "." changes, also in a text.
  EXPECT_EQ(c.F("www.example.com", "%s"), "www,example.com");
}

TEST(FormatValueTest, HostilePrintfPatternsAreRefused) {
  FormatContext c;
  // Only one value is passed, so a second conversion, a "*" width or a length such as "ld" would
  // make printf read arguments that are absent or of another size, and %n would write to memory.
  // The list also has unfinished conversions, huge widths and precisions, and flags that C leaves
  // undefined for their conversion, such as "%05s". "%%%n" is an escaped percent followed by a
  // real %n.
  const char* hostile[] = {
      "%n",       "%s%s",   "%d%d",  "%*d",    "%.*f",  "%1$d",  "%ld",    "%lld",
      "%p",       "%c",     "%a",    "%S",     "%",     "abc%",  "%5",     "%1000d",
      "%.1000f",  "%#d",    "%05s",  "%+s",    "%d and %n",      "%%%n",   "%hhn",
  };
  // The message shows the specifier exactly as written ("%10" is not a byte escape).
  for (const char* spec : hostile) {
    std::string message = c.Raised([&] { format(c.ts, "42", spec); });
    EXPECT_EQ(message, std::string("Invalid format specifier: '") + spec + "'") << spec;
  }
  // Outside text in the message is shown, never expanded.
  std::string message = c.Raised([&] { format(c.ts, "42", "%n${=x=}"); });
  EXPECT_EQ(message, "Invalid format specifier: '%n${=x=}'");
}

TEST(FormatValueTest, KeywordsAreExactAndUnknownSpecifiersKeepTheValue) {
  FormatContext c;
  // Case, a trailing space and a longer word each prevent a match. A specifier that matches
  // nothing is no error; the value comes back unchanged.
  ExpectRows(c, {
                    {"1234", "", "1234"},
                    {"1234", "Integer", "1234"},
                    {"1234", "integer ", "1234"},
                    {"1234", "bandwidth_x", "1234"},
                    {"", "no_such_specifier", ""},
                });
}

TEST(FormatValueTest, ExpressionAndSecretFormsRaiseClearly) {
  FormatContext c;
  // A missing "=}" is found before anything is evaluated, also for an empty value.
  EXPECT_EQ(c.Raised([&] { format(c.ts, "", "{= v . 'x'"); }),
            "format() specifier contains opening curly-equal, but no closing equal-curly");
  // An algorithm without an action after it is rejected as a whole, before the algorithm's name
  // matters.
  EXPECT_EQ(c.Raised([&] { format(c.ts, "v", "!Encryption:SEA1"); }),
            "Invalid format specifier: '!Encryption:SEA1'");
  // The expression sees the value as the variable v; the value itself is never run.
  EXPECT_STREQ(format(c.ts, "a{=b=}$c", "{= v =}").text, "a{=b=}$c");
  // The stored-secret transforms: a scrambled text, and a plain one left as it is.
  EXPECT_STREQ(format(c.ts, format(c.ts, "v", "!encrypt").text, "!decrypt").text, "v");
  EXPECT_STREQ(format(c.ts, "v", "!decrypt").text, "v");
  // This form is complete, so the error names the unknown algorithm instead of the specifier.
  EXPECT_EQ(c.Raised([&] { format(c.ts, "v", "!Encryption:ROT13:encrypt"); }),
            "Unknown encryption algorithm: 'ROT13'");
}

TEST(FormatValueTest, FieldSpecifiersNeverRevealStoredSecrets) {
  FormatContext c;
  // format() itself accepts "!decrypt", but the entry point for field specifiers must refuse it,
  // or a field's configuration could display a stored secret. The last form shows that the refusal
  // does not depend on the action being "decrypt".
  for (const char* spec : {"!decrypt", "!Encryption:SEA1:decrypt", "!Encryption:SEA1:anything"}) {
    EXPECT_EQ(c.Raised([&] { FormatWithFieldSpecifier(c.ts, spec, "__SEA1__x"); }),
              std::string("Invalid format specifier: '") + spec + "'");
  }
  EXPECT_STREQ(FormatWithFieldSpecifier(c.ts, "integer", "1234").text, "1,234");
  EXPECT_STREQ(FormatWithFieldSpecifier(c.ts, "", "x").text, "x");
}

TEST(FormatValueTest, WeekdayAndHourNamesOfTheLanguageModule) {
  LanguageContextFormatValueTest c;
  // Weekdays count from 1 for Sunday to 7, hours from 0 to 23, so 0 is a valid hour but not a
  // valid weekday. Anything else, text included, gives "(corrupt)" and raises no error.
  ExpectRows(c, {
                    {"1", "day_of_week", "Sunday"},
                    {"7", "day_of_week", "Saturday"},
                    {"0", "day_of_week", "(corrupt)"},
                    {"8", "day_of_week", "(corrupt)"},
                    {"x", "day_of_week", "(corrupt)"},
                    {"0", "hour_of_day", "0h"},
                    {"23", "hour_of_day", "23h"},
                    {"24", "hour_of_day", "(corrupt)"},
                    {"-1", "hour_of_day", "(corrupt)"},
                    {"99999999999", "hour_of_day", "(corrupt)"},
                });
  // Filled once per globals object: a later change of the module is not seen.
  c.stats->GetSubnode(c.ts, "weekdays.1")->SetStringValue(c.ts, "Dimanche");
  // This relies on the rows above: formatting a weekday there is what filled the names.
  EXPECT_EQ(c.F("1", "day_of_week"), "Sunday");
}

TEST(FormatValueTest, AMissingLanguageTextIsNamed) {
  LanguageContextFormatValueTest c;
  // The node has to go before any hour is formatted, since names once filled are kept.
  c.stats->DeleteNode(c.ts, c.stats->GetSubnode(c.ts, "hours"));
  // Hour 3 was asked for, but the message names hours.0: the whole set is read from the start, and
  // the first missing text stops it.
  EXPECT_EQ(c.Raised([&] { format(c.ts, "3", "hour_of_day"); }),
            "Couldn't find node lang_stats.hours.0 in the language module");
  // Nothing half-filled was kept: the names are read again once they are there.
  ConfigNode* hours = c.Add(c.stats, "hours");
  for (int i = 0; i < 24; i++) c.Add(hours, std::to_string(i).c_str(), "h");
  EXPECT_EQ(c.F("3", "hour_of_day"), "h");
}

TEST(FormatValueTest, NamesAreFilledOnceForThreadsSharingTheGlobals) {
  LanguageContextFormatValueTest c;
  // Done before the first thread starts, as the threads all reach the same configuration through
  // c.gs.
  c.gs->ShareConfigTree();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&c, &wrong, t] {
      // Each thread has its own ThreadStruct over the shared globals. The dividers belong to that
      // struct, so those set in c do not reach it.
      ThreadStruct ts(c.gs);
      ts.thousandsDivider = ",";
      ts.decimalDivider = ".";
      for (int i = 0; i < 200; i++) {
        // Adding t makes the threads start on different days (1 to 4) while the names may still be
        // being filled. The result stays within 1 to 7, which is why days has an empty entry at
        // index 0.
        int day = (i + t) % 7 + 1;
        const char* days[] = {"", "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
        if (format(&ts, std::to_string(day).c_str(), "day_of_week") != days[day]) wrong++;
        if (format(&ts, std::to_string(i % 24).c_str(), "hour_of_day") != (std::to_string(i % 24) + "h").c_str()) wrong++;
      }
    });
  }
  // All threads must end before the count is read and before c, which they use by reference, is
  // destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(FormatValueTest, ByteSizesInBaseTenForAProfileThatAsks) {
  LanguageContextFormatValueTest c;
  ConfigNode* profile = c.Add(c.root, "profile_x");
  c.gs->currentProfile = profile;
  EXPECT_EQ(c.F("1500", "bandwidth"), "1.46 K");
  // The setting is added after a size was already formatted and still takes effect, so unlike the
  // weekday names it is not kept from the first use. 1500 / 1000 now gives 1.50 K, where 1500 /
  // 1024 gave 1.46 K.
  c.Add(c.Add(profile, "output"), "use_base_ten_for_byte_display", "true");
  ExpectRows(c, {
                    {"1500", "bandwidth", "1.50 K"},
                    {"999", "bandwidth", "999 B"},
                    {"1000000", "bandwidth", "1.00 M"},
                    {"2000", "bytes_per_second", "2.00 K/s"},
                });
}

TEST(FormatValueTest, DatabaseFieldsFormatByTheirDisplayType) {
  LanguageContextFormatValueTest c;
  ConfigNode* profile = c.Add(c.root, "profile_x");
  c.gs->currentProfile = profile;
  ConfigNode* fields = c.Add(c.Add(profile, "database"), "fields");
  // The order of these additions matters, because fields are later addressed by position:
  // date_time is 0, bytes 1, secret 2 and hits 3. date_time has no display type, so its value
  // comes back unchanged.
  c.Add(fields, "date_time");
  c.Add(c.Add(fields, "bytes"), "display_format_type", "bandwidth");
  c.Add(c.Add(fields, "secret"), "display_format_type", "!decrypt");
  c.Add(c.Add(fields, "hits"), "display_format_type", "integer");
  EXPECT_STREQ(FormatByFieldDisplayType(c.ts, 0, "abc").text, "abc");
  EXPECT_STREQ(FormatByFieldDisplayType(c.ts, 1, "1536").text, "1.50 K");
  EXPECT_STREQ(FormatByFieldDisplayType(c.ts, 3, "1234567").text, "1,234,567");
  EXPECT_EQ(c.Raised([&] { FormatByFieldDisplayType(c.ts, 2, "__SEA1__x"); }),
            "Invalid format specifier: '!decrypt'");
  // Four fields end at position 3, so 4 is the first one past the end. Only part of the message is
  // compared.
  EXPECT_NE(c.Raised([&] { FormatByFieldDisplayType(c.ts, 4, "1"); }).find("Attempt to get node number 4"),
            std::string::npos);
}
