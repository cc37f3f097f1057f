/*
 * Checks the conversions between numbers, sizes, labels, escaped text, paths and process facts,
 * mostly by running tables of inputs and expected outputs through one loop per table. Results that
 * may be plain C strings or sstring go through the S helpers, so comparisons are made on content.
 * Tests that need a thread build their own TestContext, so a value cached in one context cannot
 * answer for another. A few settings, such as the data directory and the web server flag, are set
 * without a context and therefore reach beyond the test that changes them.
 */
#include "core/numbers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <regex>
#include <tuple>
#include <unistd.h>
#include <string>

#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "platform/machine.h"
#include "data_directory_support.h"
#include "test_support.h"

namespace {

// Without this conversion, EXPECT_EQ on two const char* values would compare addresses rather than
// characters. The argument must not be null, since std::string cannot be built from a null
// pointer.
std::string S(const char* s) { return s; }
std::string S(const sstring& s) { return s.text; }

}  // namespace

TEST(NumbersTest, IntegerTexts) {
  TestContext c;
  struct Case {
    int64_t value;
    const char* text;
    // Negative values give an empty text here, not "0" and not a signed number, so -5 becomes ""
    // while 0 stays "0".
    const char* nonNegative;
  } cases[] = {{0, "0", "0"},
               {-5, "-5", ""},
               {7, "7", "7"},
               {-9223372036854775807LL, "-9223372036854775807", ""},
               {INT64_MIN, "-9223372036854775808", ""},
               {INT64_MAX, "9223372036854775807", "9223372036854775807"}};
  for (const Case& k : cases) {
    EXPECT_EQ(S(IntToText(c.ts, k.value)), k.text);
    EXPECT_EQ(S(NonNegativeIntToText(c.ts, k.value)), k.nonNegative);
    EXPECT_EQ(S(IntToTempString(c.ts, k.value)), k.text);
  }
  // Two digits is a minimum width: 7 is padded to "07", but 123 keeps its third digit.
  EXPECT_EQ(S(TwoDigitToTempString(c.ts, 7)), "07");
  EXPECT_EQ(S(TwoDigitToTempString(c.ts, 123)), "123");
  // 4294967296 is 2 to the 32nd, so a conversion through a 32-bit type would print 0.
  EXPECT_EQ(S(UnsignedToTempString(c.ts, 4294967296ULL)), "4294967296");
  // Sixteen significant digits for one third; with seventeen, 0.1 would print as
  // 0.10000000000000001.
  EXPECT_EQ(S(DoubleToTempString(c.ts, 1.0 / 3)), "0.3333333333333333");
  EXPECT_EQ(S(DoubleToTempString(c.ts, 0.1)), "0.1");
  EXPECT_EQ(S(DoubleToTempString(c.ts, 2.5)), "2.5");
}

TEST(NumbersTest, NumberDividersDefaultToADecimalPoint) {
  TestContext c;
  ComputeNumberDividers(c.ts);
  EXPECT_EQ(S(c.ts->decimalDivider), ".");
  // A comma is planted by hand so that a second computation would show itself by putting the
  // decimal point back.
  c.ts->decimalDivider = ",";
  ComputeNumberDividers(c.ts);  // computed once per thread
  EXPECT_EQ(S(c.ts->decimalDivider), ",");
}

// The sizes as corrected: "kB" is kilo (not bytes), fractions count, units in any case.
TEST(NumbersTest, ParseByteSize) {
  TestContext c;
  struct Case {
    const char* text;
    // The same text is read once per base. For "1.5G" that is 1.5 * 1024^3 = 1610612736 and 1.5 *
    // 1000^3 = 1500000000, so the fraction has to survive until after the multiplication.
    int64_t base1024;
    int64_t base1000;
  } cases[] = {
      {"10", 10240, 10000},                // no unit: kilobytes
      {"10 MB", 10485760, 10000000},
      {"5kB", 5120, 5000},
      {"5KB", 5120, 5000},
      {"5 kb", 5120, 5000},
      {"5k", 5120, 5000},
      {"5KiB", 5120, 5000},
      {"2T", 2199023255552LL, 2000000000000LL},
      {"3G", 3221225472LL, 3000000000LL},
      {"3gig", 3221225472LL, 3000000000LL},
      {"2 Meg", 2097152, 2000000},
      {"1.5G", 1610612736LL, 1500000000LL},
      {"0.5k", 512, 500},
      {"300 bytes", 300, 300},
      {"300B", 300, 300},
      {"300 b", 300, 300},
      {"0k", 0, 0},
      {"k", 0, 0},
      {"", 0, 0},
      {"8589934592 B", 8589934592LL, 8589934592LL},  // beyond 32 bits
      {"5 widgets", 5120, 5000},                    // an unknown ending counts as the base
      {"-5k", 0, 0},                                // no sign: not a size
  };
  for (const Case& k : cases) {
    EXPECT_EQ(ParseByteSizeWithBase(c.ts, k.text, 1024), k.base1024) << k.text;
    EXPECT_EQ(ParseByteSizeWithBase(c.ts, k.text, 1000), k.base1000) << k.text;
  }
  EXPECT_EQ(ParseByteSize(c.ts, "10 MB"), 10485760);  // base 1024 without a profile

  // A size beyond the 64-bit range is refused, never wrapped or clamped.
  for (const char* text : {"9999999999999999999999", "9000000T"}) {
    // The two texts overflow at different points: the first has too many digits to fit at all,
    // while 9000000 fits and only passes the limit once multiplied by 1024^4, giving about 9.9e18
    // against a maximum of about 9.22e18.
    try {
      ParseByteSizeWithBase(c.ts, text, 1024);
      // Reached only when nothing was thrown; without it, a size that was wrongly accepted would
      // pass unnoticed.
      ADD_FAILURE() << text;
    } catch (const sstring& e) {
      EXPECT_EQ(S(e), std::string("Byte size out of range: '") + text + "'");
    }
    c.ts->ClearError();
  }
}

// The numbers of log fields: what reads, as what, and what does not (the line is then
// rejected).
TEST(NumbersTest, LogValuesReadAsNumbersOrNotAtAll) {
  struct IntegerCase {
    const char* text;
    // The signed width the value must fit: 127 reads in 8 bits and 128 does not. A width of 0
    // still accepts INT64_MIN, so it sets no narrower limit.
    int32_t bits;
    bool reads;
    int64_t value;
  };
  // Empty text, "-" and "(empty)" count as zero, and a fraction is cut toward zero, so "-12.9"
  // gives -12. Blanks and tabs around the number are accepted, but a newline is not.
  const IntegerCase integers[] = {
      {"123", 32, true, 123},
      {"-7", 32, true, -7},
      {"+7", 32, true, 7},
      {" 42\t", 32, true, 42},
      {"12.9", 32, true, 12},
      {"-12.9", 32, true, -12},
      {".5", 32, true, 0},
      {"", 32, true, 0},
      {"-", 32, true, 0},
      {"(empty)", 32, true, 0},
      {"2147483647", 32, true, 2147483647},
      {"2147483648", 32, false, 0},
      {"-2147483648", 32, true, -2147483648LL},
      {"9223372036854775807", 64, true, INT64_MAX},
      {"9223372036854775808", 64, false, 0},
      {"-9223372036854775808", 0, true, INT64_MIN},
      {"99999999999999999999999", 64, false, 0},
      // Plain digits up to 18 are read in one pass; more, or a blank after them, the
      // general way.
      {"999999999999999999", 64, true, 999999999999999999LL},
      {"1000000000000000000", 64, true, 1000000000000000000LL},
      {"0000000000000000000042", 16, true, 42},
      {"0", 8, true, 0},
      {"65536", 16, false, 0},
      {"42 ", 8, true, 42},
      {"4\n", 8, false, 0},
      {"127", 8, true, 127},
      {"128", 8, false, 0},
      {"12abc", 64, false, 0},
      {"Wget/1.0", 64, false, 0},
      {"1e5", 64, false, 0},
      {"1 2", 64, false, 0},
      {"--5", 64, false, 0},
      {".", 64, false, 0},
      {"+", 64, false, 0},
      {"0x10", 64, false, 0},
  };
  for (const IntegerCase& c : integers) {
    // No case expects -99, so a parser that reports success without storing a value is caught.
    // After a refusal the value is not checked.
    int64_t value = -99;
    EXPECT_EQ(ParseLogInteger(c.text, c.bits, value), c.reads) << c.text << " in " << c.bits << " bits";
    if (c.reads) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  struct FloatCase {
    const char* text;
    bool reads;
    double value;
  };
  // Exponents are accepted here, unlike in integers, but "nan", "inf" and hexadecimal forms are
  // refused even though strtod would read them. "1e309" is refused because the largest double is
  // about 1.8e308.
  const FloatCase floats[] = {
      {"1.5", true, 1.5},     {"-2.25e2", true, -225.0}, {" 3 ", true, 3.0},   {"-", true, 0.0},
      {"", true, 0.0},        {"1e-3", true, 0.001},     {"1e309", false, 0},  {"nan", false, 0},
      {"inf", false, 0},      {"1.5x", false, 0},        {"e5", false, 0},     {"1e", false, 0},
      {"0x1p3", false, 0},
  };
  for (const FloatCase& c : floats) {
    double value = -99;
    EXPECT_EQ(ParseLogFloat(c.text, value), c.reads) << c.text;
    if (c.reads) {
      EXPECT_DOUBLE_EQ(value, c.value) << c.text;
    }
  }
}

TEST(NumbersTest, Labels) {
  TestContext c;
  struct Case {
    const char* item;
    const char* label;
  } dates[] = {
      {"", "entire log period"},
      {"15/Jan/2006", "15/Jan/2006"},
      {"__/Jan/2006 __:__:__", "Jan/2006"},
      {"15/Jan/2006 13:__:__", "15/Jan/2006 13"},
      {"15/Jan/2006 13:45:__", "15/Jan/2006 13:45"},
      {"15/Jan/2006 __:__:__", "15/Jan/2006"},
      {"15/Jan/2006 13:45:10", "15/Jan/2006 13:45:10"},
      {"__/___/2006 __:__:__", "2006"},
      {"123456789012345", "123456789012345"},  // 15 characters: unchanged
  };
  // Underscores stand for unset parts and are dropped with their separators: "__/Jan/2006
  // __:__:__" becomes "Jan/2006", and "15/Jan/2006 13:__:__" keeps the hour alone.
  for (const Case& k : dates) EXPECT_EQ(S(DateRangeLabel(c.ts, k.item)), k.label) << k.item;

  EXPECT_EQ(S(NetworkLabel("")), "entire network");
  // The special label needs the whole item to match; the next case has text before the suffix and
  // comes back unchanged.
  EXPECT_EQ(S(NetworkLabel(".ipnumberonly")), "IP numbers");
  EXPECT_EQ(S(NetworkLabel("foo.ipnumberonly")), "foo.ipnumberonly");

  // Only the start is compared, so the wording that replaces the {default} marker can change
  // without breaking this. Escaped braces must be recognised as the same marker.
  EXPECT_EQ(S(PageLabel(c.ts, "/docs/{default}")).rfind("/docs/ ", 0), 0u);
  EXPECT_EQ(S(PageLabel(c.ts, "/docs/\\{default\\}")).rfind("/docs/ ", 0), 0u);
  EXPECT_EQ(S(PageLabel(c.ts, "/cart?sessionColumn(3)")), "/cart");
  EXPECT_EQ(S(PageLabel(c.ts, "/index.html")), "/index.html");
}

TEST(NumbersTest, Escapes) {
  TestContext c;
  struct Case {
    const char* in;
    const char* out;
  };
  for (Case k : {Case{"plain", "plain"}, Case{"a$b$", "a\\$b\\$"}, Case{"", ""}})
    EXPECT_EQ(S(EscapeDollars(c.ts, k.in)), k.out);
  // A lone brace is left as it is; only the pairs "{=" and "=}" and the dollar sign gain a
  // backslash.
  for (Case k : {Case{"plain {text}", "plain {text}"}, Case{"{=x=}", "\\{=x=\\}"},
                 Case{"$lang_messages.X {= 1 =}", "\\$lang_messages.X \\{= 1 =\\}"}})
    EXPECT_EQ(S(EscapeExpressionMarkers(c.ts, k.in)), k.out);

  const char* noBackslash = "no escapes";
  EXPECT_EQ(UnescapeBackslashes(c.ts, noBackslash), noBackslash);  // the same text
  // An unknown escape loses its backslash and keeps its letter, a doubled backslash becomes one,
  // and a single one at the very end disappears.
  for (Case k : {Case{"a\\tb", "a\tb"}, Case{"l1\\nl2\\r", "l1\nl2\r"}, Case{"\\q\\\\", "q\\"},
                 Case{"end\\", "end"}})
    EXPECT_EQ(S(UnescapeBackslashes(c.ts, k.in)), k.out) << k.in;

  EXPECT_EQ(S(PercentEncodeAll(c.ts, "ab")), "%61%62");
  // The byte 0xff must be treated as unsigned; a sign-extended char would not come out as two hex
  // digits.
  EXPECT_EQ(S(PercentEncodeAll(c.ts, "\xff ")), "%FF%20");
  // Backslashes are taken in pairs from the left: four become two, and three become two because
  // the odd one is kept.
  EXPECT_EQ(S(CollapseDoubleBackslashes(c.ts, "a\\\\\\\\b\\\\\\c")), "a\\\\b\\\\c");
  // Replacement works byte by byte, so the two UTF-8 bytes of the accented letter give two
  // underscores.
  EXPECT_EQ(S(ToIdentifier(c.ts, "My Field-2\xc3\xa9")), "my_field_2__");

  // The flag decides only whether "+" is encoded. A quote after a backslash becomes %22 and loses
  // the backslash, a bare quote stays, and a CR LF pair becomes a single %0A. The first entry
  // names the tuple type so that the bare brace lists after it can convert to it.
  for (auto [in, plus, out] : {std::tuple<const char*, bool, const char*>{"a b+c", true, "a%20b%2Bc"},
                               {"a b+c", false, "a%20b+c"},
                               {"C:\\x", false, "C:%5cx"},
                               {"say \\\"hi\" #1", false, "say%20%22hi\"%20%231"},
                               {"two\r\nlines", false, "two%0Alines"}})
    EXPECT_EQ(S(EncodeCommandLineValue(c.ts, in, plus)), out) << in;

  // Letters become two-case classes, so matching ignores case without a regexp flag. "*" becomes
  // ".*", "?" becomes ".", other regexp characters are escaped, and anchoring adds "^" and "$".
  for (auto [in, anchored, out] :
       {std::tuple<const char*, bool, const char*>{"*.log", true, "^.*\\.[lL][oO][gG]$"},
        {"a?1", false, "[aA].1"},
        {"x+(y)|$^[]{}\\", false, "[xX]\\+\\([yY]\\)\\|\\$\\^\\[\\]\\{\\}\\\\"}})
    EXPECT_EQ(S(WildcardToRegexp(c.ts, in, anchored)), out) << in;

  // The null pointer ends the list; the empty string does not, so "bc" and "d" are still joined.
  const char* parts[] = {"a", "", "bc", "d", nullptr};
  EXPECT_EQ(S(ConcatStrings(c.ts, parts)), "abcd");
}

TEST(NumbersTest, FileTests) {
  TestContext c;
  ScratchDir dir;
  std::string file = dir.str() + "/f.txt";
  std::ofstream(file) << "x";
  struct utimbuf old;
  old.actime = old.modtime = static_cast<time_t>(platform::WallClockSeconds() - 100);
  // The temporary stream above has already closed the file, so no later write can replace the
  // backdated time.
  utime(file.c_str(), &old);

  EXPECT_TRUE(FileExists(c.ts, file.c_str()));
  EXPECT_TRUE(FileExists(c.ts, (dir.str() + "/").c_str()));
  EXPECT_FALSE(FileExists(c.ts, (dir.str() + "/missing").c_str()));
  EXPECT_FALSE(FileExists(c.ts, ""));
  EXPECT_TRUE(FileExists(c.ts, "/"));
  EXPECT_TRUE(IsDirectory(c.ts, (dir.str() + "/").c_str()));
  EXPECT_FALSE(IsDirectory(c.ts, file.c_str()));
  EXPECT_FALSE(IsDirectory(c.ts, (dir.str() + "/missing").c_str()));
  int64_t age = FileAgeSeconds(c.ts, file.c_str());
  EXPECT_GE(age, 100);
  // The upper bound leaves room for a slow run between setting the time and reading the age.
  EXPECT_LT(age, 200);
  // A missing file gives -1, while an empty path gives 0, so callers can tell the two apart.
  EXPECT_EQ(FileAgeSeconds(c.ts, (dir.str() + "/missing").c_str()), -1);
  EXPECT_EQ(FileAgeSeconds(c.ts, ""), 0);

  // Trailing blanks and line ends are removed before the directory is looked up. The slash is
  // added only when the directory exists, and the last case shows it is not doubled.
  EXPECT_EQ(S(NormalizeDirectoryPath(c.ts, (dir.str() + " \r\n").c_str())), dir.str() + "/");
  EXPECT_EQ(S(NormalizeDirectoryPath(c.ts, "some\\missing\\folder\t")), "some/missing/folder");
  EXPECT_EQ(S(NormalizeDirectoryPath(c.ts, (dir.str() + "/").c_str())), dir.str() + "/");

  EXPECT_EQ(ModeForPermissions(0750), 0750u);
  // 0100000 is the regular-file type bit of a stat mode; only the permission bits remain.
  EXPECT_EQ(ModeForPermissions(0100644), 0644u);
}

TEST(NumbersTest, TaskNamesAndProcess) {
  // Declared first, so it is destroyed after the context and the scratch directory.
  DataDirectoryStateGuard savedState;
  TestContext c;
  EXPECT_EQ(S(TaskIdPrefix(c.ts, 4120)), "Task-4120-");
  set_log_analysis_info_directory("VedIvuzidarInfo/");
  EXPECT_EQ(S(TaskIPCPathPrefix(c.ts, 4120)), "VedIvuzidarInfo/IPC/Task-4120-");
  // With this directory there is nothing to pass on; after the change below, the option and the
  // path appear as two separate arguments, the path with a slash added.
  EXPECT_TRUE(VedIvuzidarInfoArguments().empty());
  ScratchDir dir;
  set_log_analysis_info_directory(dir.str().c_str());
  std::vector<sstring> args = VedIvuzidarInfoArguments();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(S(args[0]), "-laid");
  EXPECT_EQ(S(args[1]), dir.str() + "/");
  EXPECT_FALSE(IPCFileExists(c.ts, "Terminate"));
  // An ofstream does not create missing directories, so without this the file below would never
  // appear.
  mkdir((dir.str() + "/IPC").c_str(), 0750);
  std::ofstream(dir.str() + "/IPC/Terminate") << "DIE\n";
  EXPECT_TRUE(IPCFileExists(c.ts, "Terminate"));

  EXPECT_EQ(CurrentProcessId(), static_cast<int64_t>(getpid()));
}

TEST(NumbersTest, TimestampText) {
  SetProcessStartTime(platform::WallClockSeconds() - 12);
  std::string t = S(TimestampText());
  // "15/Jan/2006 13:45:00][12s"
  ASSERT_GE(t.size(), 25u) << t;
  // The size check before this keeps the fixed positions within the text.
  EXPECT_EQ(t[2], '/');
  EXPECT_EQ(t[6], '/');
  // The elapsed part may read 12 or 13 seconds, since the clock can tick between setting the start
  // time and formatting the text. The text has no outer brackets, only the "][" in the middle.
  EXPECT_TRUE(std::regex_search(t, std::regex("^\\d\\d/[A-Z][a-z]{2}/\\d{4} \\d\\d:\\d\\d:\\d\\d\\]\\[1[23]s$")))
      << t;
}

TEST(NumbersTest, ScriptUrlIsTheExecutableNameCachedPerGlobals) {
  TestContext c;
  c.gs->executableName = "quorlin.exe";
  EXPECT_EQ(S(GetScriptURL(c.ts)), "quorlin.exe");
  c.gs->executableName = "other";
  EXPECT_EQ(S(GetScriptURL(c.ts)), "quorlin.exe");  // the cache answers

  // A fresh context is needed because the first one would keep answering from its cache whatever
  // the flag says.
  TestContext d;
  d.gs->executableName = "quorlin.exe";
  SetServedByOwnWebServer(true);
  EXPECT_EQ(S(GetScriptURL(d.ts)), "quorlin");
  // The flag belongs to no context, so it is cleared here to keep it from reaching later tests.
  SetServedByOwnWebServer(false);
}
