/*
 * Converts numbers, byte sizes, log fields, paths and labels between their stored and shown forms,
 * and keeps a few process-wide values. Results leave in one of two ways: the allocation-free
 * number texts share one per-thread buffer, so the next such call overwrites the last result,
 * while the other texts are built locally and then copied into the thread's temporary strings.
 * Labels, dividers and the byte base come from configuration lookups through the ThreadStruct. The
 * start time, the current time and the web server flag are atomics shared by all threads; the
 * start time and the flag need their setters called before they affect results.
 */
#include "core/numbers.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/globals_struct.h"
#include "core/config_lookup.h"
#include "core/errors.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "platform/machine.h"

namespace {

// Digits are written backwards so that they end just before the fixed terminator.
const int kNumberBufferSize = 64;
// IntToText, NonNegativeIntToText and TaskIdPrefix all write here. Two of their results used in
// one expression share the same tail bytes, so copy the first before asking for the second.
thread_local char numberBuffer[kNumberBufferSize];

// Zero means not set yet; TimestampText then reports an elapsed time of 0 seconds.
std::atomic<int64_t> processStartTime{0};
std::atomic<bool> servedByOwnWebServer{false};

// Needs room for up to 20 digits before end, the length of the largest 64-bit value. The loop
// tests after writing, so zero still yields "0". For 407 it stores 7, 0, 4 while moving left and
// returns the address of the 4.
char* WriteDigitsBackwards(char* end, uint64_t magnitude) {
  char* p = end;
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  return p;
}

// Returns the address of the terminator in the last byte, which leaves 63 characters in front of
// it for the callers to fill from right to left.
char* NumberBufferEnd() {
  char* end = numberBuffer + kNumberBufferSize - 1;
  *end = 0;
  return end;
}

// Copies text into the thread's temporary strings.
char* TempCopy(ThreadStruct* ts, const std::string& text) { return ts->TempStrdup(text.c_str()); }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A language text, or the fallback when the language module cannot be reached.
sstring LanguageText(ThreadStruct* ts, const sstring& path, const char* fallback) {
  sstring value;
  if (LookupConfigValue(ts, path.text, value)) return value;
  return sstring(fallback);
}

}  // namespace

// ---- Number texts ----

const char* IntToText(ThreadStruct* ts, int64_t value) {
  (void)ts;
  char* end = NumberBufferEnd();
  // The magnitude is taken in unsigned arithmetic, so the most negative value works.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char* p = WriteDigitsBackwards(end, magnitude);
  // The sign goes in last because writing runs leftwards: -42 is stored as 2, 4, then "-".
  if (value < 0) *--p = '-';
  return p;
}

const char* NonNegativeIntToText(ThreadStruct* ts, int64_t value) {
  (void)ts;
  char* end = NumberBufferEnd();
  // end points at the terminator, so the caller gets an empty text rather than null.
  if (value < 0) return end;
  return WriteDigitsBackwards(end, static_cast<uint64_t>(value));
}

char* IntToTempString(ThreadStruct* ts, int64_t value) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(value));
  return ts->TempStrdup(buf);
}

// The width of two is a minimum and counts a minus sign: 7 gives "07", 123 gives "123" and -5
// gives "-5".
char* TwoDigitToTempString(ThreadStruct* ts, int64_t value) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%02lld", static_cast<long long>(value));
  return ts->TempStrdup(buf);
}

char* UnsignedToTempString(ThreadStruct* ts, uint64_t value) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(value));
  return ts->TempStrdup(buf);
}

char* DoubleToTempString(ThreadStruct* ts, double value) {
  char buf[64];
  // Sixteen significant digits keep binary noise out of the text: 0.1 prints as "0.1", where
  // seventeen would print 0.10000000000000001. Large values switch to exponent form, so 1e20
  // becomes "1e+20".
  snprintf(buf, sizeof(buf), "%.16g", value);
  return ts->TempStrdup(buf);
}

// Searches from the most specific setting to the language default and stops at the first hit. The
// name must begin with "number_", because the last lookup skips those seven characters:
// "number_decimal_divider" is sought there as "decimal_divider".
static sstring FindDivider(ThreadStruct* ts, const char* name) {
  sstring value;
  if (LookupConfigValue(ts, (sstring("internal.") + name).text, value)) return value;
  if (LookupConfigValue(ts, (sstring("user.") + name).text, value)) return value;
  // An empty profile value does not count as a choice and falls through to the language. The word
  // "none" does count: it ends the search with an empty divider.
  if (LookupConfigValue(ts, (sstring("profile.output.") + name).text, value) && !value.IsEmpty())
    return value == "none" ? sstring() : value;
  if (LookupConfigValue(ts, (sstring("lang_stats.numbers.") + (name + 7)).text, value)) return value;
  return sstring();
}

void ComputeNumberDividers(ThreadStruct* ts) {
  // The decimal divider marks the work as done, since the thousands divider may rightly be empty.
  // This is why it is filled last and never left empty.
  if (!ts->decimalDivider.IsEmpty()) return;
  ts->thousandsDivider = FindDivider(ts, "number_thousands_divider");
  ts->decimalDivider = FindDivider(ts, "number_decimal_divider");
  if (ts->decimalDivider.IsEmpty()) ts->decimalDivider = ".";
}

// ---- Byte sizes ----

int64_t ParseByteSize(ThreadStruct* ts, const char* text) {
  return ParseByteSizeWithBase(ts, text, LookupUseBaseTenForByteDisplay(ts) ? 1000 : 1024);
}

// Computes in 128-bit integers, so no rounding of a double enters. "1.5G" with base 1024 gives
// whole 1, fraction 5, scale 10 and factor 1073741824, hence 1073741824 + 536870912 = 1610612736.
int64_t ParseByteSizeWithBase(ThreadStruct* ts, const char* text, int64_t base) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t') p++;
  // Whole part and an optional decimal fraction, read without the locale.
  unsigned __int128 whole = 0;
  bool tooLarge = false;
  bool anyDigit = false;
  while (IsAsciiDigit(*p)) {
    anyDigit = true;
    whole = whole * 10 + static_cast<unsigned>(*p - '0');
    if (whole > static_cast<unsigned __int128>(INT64_MAX)) tooLarge = true;
    // Pins the number just above the 64-bit limit, so that a digit run of any length cannot wrap
    // the 128-bit value and come back looking small. Reading goes on so that the unit is still
    // found.
    if (tooLarge) whole = static_cast<unsigned __int128>(INT64_MAX) + 1;
    p++;
  }
  uint64_t fraction = 0;
  uint64_t fractionScale = 1;
  // A point without a digit after it is left for the unit text. ".5k" is accepted, with a whole
  // part of 0, and gives 512 in base 1024.
  if (*p == '.' && IsAsciiDigit(p[1])) {
    p++;
    while (IsAsciiDigit(*p)) {
      anyDigit = true;
      // Stops after 18 fraction digits, which keeps both fraction and scale inside 64 bits.
      if (fractionScale < 1000000000000000000ULL) {  // further digits cannot matter
        fraction = fraction * 10 + static_cast<uint64_t>(*p - '0');
        fractionScale *= 10;
      }
      p++;
    }
  }
  // The unit is what follows the number, blanks and case aside.
  std::string unit;
  for (; *p; p++)
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') unit.push_back(AsciiLower(*p));
  // The starting factor also serves every ending not matched below, so "10" with base 1024 is
  // 10240 bytes, not 10.
  unsigned __int128 factor = static_cast<unsigned __int128>(base);
  unsigned __int128 b = static_cast<unsigned __int128>(base);
  if (unit == "b" || unit == "bytes" || unit == "byte") {
    factor = 1;
  } else if (unit == "k" || unit == "kb" || unit == "ki" || unit == "kib") {
    factor = b;
  } else if (unit == "m" || unit == "mb" || unit == "mi" || unit == "mib" || unit == "meg") {
    factor = b * b;
  } else if (unit == "g" || unit == "gb" || unit == "gi" || unit == "gib" || unit == "gig") {
    factor = b * b * b;
  } else if (unit == "t" || unit == "tb" || unit == "ti" || unit == "tib") {
    factor = b * b * b * b;
  }
  // Tested before the range check, so a text such as "MB" or "-5", where no digit follows the
  // leading blanks, gives 0 whatever its ending.
  if (!anyDigit) return 0;
  // Multiplies before dividing, because fraction / fractionScale in integers would be 0. The
  // product is cut down to a whole byte.
  unsigned __int128 result = whole * factor + (static_cast<unsigned __int128>(fraction) * factor) / fractionScale;
  if (tooLarge || result > static_cast<unsigned __int128>(INT64_MAX)) {
    sstring message = sstring("Byte size out of range: '") + EscapeExpressionMarkers(sstring(text)) + "'";
    RAISE_MESSAGE(ts, message.text);
  }
  return static_cast<int64_t>(result);
}

// ---- Labels ----

sstring DateRangeLabel(ThreadStruct* ts, const sstring& item) {
  const int64_t n = static_cast<int64_t>(strlen(item.text));
  // Items look like "05/Mar/2024 07:__:__", with underscores for the parts that are left open. The
  // label keeps the parts that are fixed, here "05/Mar/2024 07".
  if (n == 0) return sstring("entire log period");
  // A bare date has 11 characters; the open time brings it to the full 20, so the recursion ends
  // after one step.
  if (n == 11) return DateRangeLabel(ts, item + " __:__:__");
  if (n < 20) return item;
  // An open month means that a whole year is meant, and the year sits at positions 7 to 10. This
  // must come before the month lookup, which would otherwise search for underscores.
  if (item.CharAt(3) == '_') return item.Substring(7, 4);
  sstring t(item);
  t.ConvertEscapes(ts);
  // Decoding the escapes can shorten the text, so the length is checked again before fixed
  // positions are read.
  if (strlen(t.text) < 20) return t;
  sstring englishMonth = t.Substring(3, 3);
  sstring month =
      LanguageText(ts, sstring("lang_stats.months_short.") + englishMonth, englishMonth.text);
  sstring label = t.Substring(0, 3) + month + t.SubstringFrom(6);
  // A translated month may be longer or shorter than three bytes, so every position after it is
  // counted from L. With L = 3 the hour starts at 12, the minute at 15 and the second at 18.
  const int64_t L = static_cast<int64_t>(strlen(month.text));
  auto placeholderAt = [&](int64_t position) {
    return position < static_cast<int64_t>(strlen(label.text)) && label.CharAt(position) == '_';
  };
  // Goes from the coarsest open part to the finest, since an open day also has an open time.
  // "__/Mar/2024 __:__:__" gives "Mar/2024": the text from position 3, L + 5 bytes long.
  if (label.CharAt(0) == '_') return label.Substring(3, L + 5);
  if (placeholderAt(L + 9)) return label.Substring(0, L + 8);
  if (placeholderAt(L + 12)) return label.Substring(0, L + 11);
  if (placeholderAt(L + 15)) return label.Substring(0, L + 14);
  return label;
}

sstring NetworkLabel(const sstring& item) {
  if (item.IsEmpty()) return sstring("entire network");
  if (item == ".ipnumberonly") return sstring("IP numbers");
  return item;
}

sstring PageLabel(ThreadStruct* ts, const sstring& item) {
  // The marker may come with plain braces or with backslashes before them; both are cut right
  // after the slash. "/docs/{default}" matches at 5, keeps "/docs/" and gains a blank and the
  // default page text.
  int64_t a = item.Find("/{default}");
  if (a < 0) a = item.Find("/\\{default\\}");
  if (a >= 0)
    return item.Substring(0, a + 1) + " " +
           LanguageText(ts, sstring("lang_stats.miscellaneous.default_page"), "(default page)");
  int64_t s = item.Find("?sessionColumn(");
  if (s >= 0) return item.Substring(0, s);
  return item;
}

// ---- Escapes and encodings ----

sstring EscapeDollars(const sstring& value) {
  std::string out;
  for (const char* p = value.text; *p; p++) {
    if (*p == '$') out.push_back('\\');
    out.push_back(*p);
  }
  return sstring(out.c_str());
}

char* EscapeDollars(ThreadStruct* ts, const char* text) {
  return ts->TempStrdup(EscapeDollars(sstring(text)).text);
}

sstring EscapeExpressionMarkers(const sstring& text) {
  if (!text.ContainsChar('{') && !text.ContainsChar('$')) return text;
  // The three replacements do not disturb each other, as none inserts a marker that a later one
  // looks for. "{=x=}" becomes "\{=x=\}".
  std::string s(text.text);
  ReplaceEvery(s, "{=", "\\{=");
  ReplaceEvery(s, "=}", "=\\}");
  ReplaceEvery(s, "$", "\\$");
  return sstring(s.c_str());
}

sstring EscapeForMessage(const sstring& text) {
  // Markers are escaped first, then percent signs; neither step creates input for the other, so
  // "5%$" becomes "5%25\$".
  sstring escaped = EscapeExpressionMarkers(text);
  if (!escaped.ContainsChar('%')) return escaped;
  std::string s(escaped.text);
  ReplaceEvery(s, "%", "%25");
  return sstring(s.c_str());
}

char* EscapeExpressionMarkers(ThreadStruct* ts, const char* text) {
  return ts->TempStrdup(EscapeExpressionMarkers(sstring(text)).text);
}

const char* UnescapeBackslashes(ThreadStruct* ts, const char* text) {
  // Without a backslash the caller's own pointer comes back, so the result then lives only as long
  // as that text does.
  if (strchr(text, '\\') == nullptr) return text;
  std::string out;
  for (const char* p = text; *p; p++) {
    if (*p != '\\') {
      out.push_back(*p);
      continue;
    }
    // Consumes the backslash together with the character after it. Two backslashes followed by "n"
    // therefore give one backslash and a plain "n", not a line end.
    p++;
    if (*p == 0) break;  // a final backslash is dropped
    if (*p == 'n')
      out.push_back('\n');
    else if (*p == 'r')
      out.push_back('\r');
    else if (*p == 't')
      out.push_back('\t');
    else
      out.push_back(*p);
  }
  return TempCopy(ts, out);
}

char* PercentEncodeAll(ThreadStruct* ts, const char* text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned: where char is signed, a byte above 127 would give a negative index
  // into digits. "A" becomes "%41".
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
    out.push_back('%');
    out.push_back(digits[*p >> 4]);
    out.push_back(digits[*p & 15]);
  }
  return TempCopy(ts, out);
}

char* CollapseDoubleBackslashes(ThreadStruct* ts, const sstring& path) {
  std::string s(path.text);
  ReplaceEvery(s, "\\\\", "\\");
  return TempCopy(ts, s);
}

char* ToIdentifier(ThreadStruct* ts, const char* text) {
  std::string out(text);
  // Works byte by byte, so a UTF-8 letter of two bytes turns into two underscores. "Page Views"
  // becomes "page_views"; different texts can end up with the same identifier.
  for (char& c : out) c = (IsAsciiLetter(c) || IsAsciiDigit(c)) ? AsciiLower(c) : '_';
  return TempCopy(ts, out);
}

char* EncodeCommandLineValue(ThreadStruct* ts, const sstring& value, bool encodePlus) {
  std::string s(value.text);
  ReplaceEvery(s, " ", "%20");
  ReplaceEvery(s, "\r\n", "%0A");
  if (encodePlus) ReplaceEvery(s, "+", "%2B");
  // Must run before the single backslash is replaced, or the pair would become "%5c" followed by a
  // bare quote instead of "%22".
  ReplaceEvery(s, "\\\"", "%22");
  ReplaceEvery(s, "\\", "%5c");
  ReplaceEvery(s, "#", "%23");
  return TempCopy(ts, s);
}

// Translates one character at a time. Anchored, "*.log" becomes "^.*\.[lL][oO][gG]$"; the letter
// pairs give the case-insensitive match without a flag for the regular expression engine.
char* WildcardToRegexp(ThreadStruct* ts, const sstring& pattern, bool anchored) {
  std::string out;
  if (anchored) out.push_back('^');
  for (const char* p = pattern.text; *p; p++) {
    char c = *p;
    if (c == '?') {
      out.push_back('.');
    } else if (c == '*') {
      out += ".*";
    } else if (strchr("+.[]{}()$^|", c) != nullptr) {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\\') {
      out += "\\\\";
    } else if (IsAsciiLetter(c)) {
      out.push_back('[');
      out.push_back(AsciiLower(c));
      out.push_back(AsciiUpper(c));
      out.push_back(']');
    } else {
      out.push_back(c);
    }
  }
  if (anchored) out.push_back('$');
  return TempCopy(ts, out);
}

char* ConcatStrings(ThreadStruct* ts, const char* const* texts) {
  std::string out;
  for (const char* const* p = texts; *p != nullptr; p++) out += *p;
  return TempCopy(ts, out);
}

// ---- Files, folders and task names ----

bool FileExists(ThreadStruct* ts, const char* path) {
  (void)ts;
  if (path == nullptr || path[0] == 0) return false;
  struct stat st;
  // The trailing slash is removed because stat fails on a regular file's name with a slash after
  // it. A symbolic link is followed, so one with a missing target counts as not existing.
  return stat(WithoutTrailingSlash(path).text, &st) == 0;
}

bool FileExists(ThreadStruct* ts, const sstring& path) { return FileExists(ts, path.text); }

int64_t FileAgeSeconds(ThreadStruct* ts, const char* path) {
  (void)ts;
  if (path == nullptr || path[0] == 0) return 0;
  struct stat st;
  if (stat(WithoutTrailingSlash(path).text, &st) != 0) return -1;
  return platform::WallClockSeconds() - static_cast<int64_t>(st.st_mtime);
}

int64_t FileAgeSeconds(ThreadStruct* ts, const sstring& path) { return FileAgeSeconds(ts, path.text); }

bool IsDirectory(ThreadStruct* ts, const char* path) {
  (void)ts;
  if (path == nullptr || path[0] == 0) return false;
  struct stat st;
  if (stat(WithoutTrailingSlash(path).text, &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

bool IsDirectory(ThreadStruct* ts, const sstring& path) { return IsDirectory(ts, path.text); }

sstring NormalizeDirectoryPath(ThreadStruct* ts, const sstring& path) {
  std::string p(path.text);
  for (char& c : p)
    if (c == '\\') c = '/';
  // Blanks go before the folder test, which would otherwise look up a name that includes them. A
  // path that names no existing folder stays without a final slash.
  while (!p.empty() && (p.back() == ' ' || p.back() == '\t' || p.back() == '\r' || p.back() == '\n'))
    p.pop_back();
  if (!p.empty() && p.back() != '/' && IsDirectory(ts, p.c_str())) p.push_back('/');
  return sstring(p.c_str());
}

bool IPCFileExists(ThreadStruct* ts, const char* name) {
  sstring path = JoinPath(JoinPath(get_log_analysis_info_directory(), "IPC"), name);
  return FileExists(ts, path);
}

// The mask keeps the nine read, write and execute bits plus set-user-ID, set-group-ID and sticky.
unsigned ModeForPermissions(int64_t permissions) { return static_cast<unsigned>(permissions) & 07777u; }

const char* TaskIdPrefix(ThreadStruct* ts, int64_t taskId) {
  (void)ts;
  // Builds the text from right to left in the shared number buffer: the hyphen, the digits, a
  // possible sign, then "Task-". Task 12 gives "Task-12-".
  char* end = NumberBufferEnd();
  static const char kSuffix[] = "-";
  static const char kPrefix[] = "Task-";
  char* p = end - 1;
  *p = kSuffix[0];
  uint64_t magnitude = taskId < 0 ? 0 - static_cast<uint64_t>(taskId) : static_cast<uint64_t>(taskId);
  p = WriteDigitsBackwards(p, magnitude);
  if (taskId < 0) *--p = '-';
  p -= sizeof(kPrefix) - 1;
  memcpy(p, kPrefix, sizeof(kPrefix) - 1);
  return p;
}

const char* TaskIPCPathPrefix(ThreadStruct* ts, int64_t taskId) {
  sstring folder = JoinPath(get_log_analysis_info_directory(), "IPC");
  // The prefix still lies in the number buffer here and is joined into a temporary string at once,
  // so later number texts do not change the returned path.
  return ts->TempConcat3(folder.text, "/", TaskIdPrefix(ts, taskId));
}

std::vector<sstring> VedIvuzidarInfoArguments() {
  std::vector<sstring> args;
  sstring dataDirectory = get_log_analysis_info_directory();
  if (dataDirectory != "VedIvuzidarInfo/") {
    args.push_back(sstring("-laid"));
    args.push_back(dataDirectory);
  }
  return args;
}

// ---- Process and time ----

int64_t CurrentProcessId() { return platform::ProcessId(); }

void SleepMilliseconds(uint64_t milliseconds) { platform::SleepMilliseconds(milliseconds); }

void SetProcessStartTime(int64_t secondsSince1970) { processStartTime = secondsSince1970; }

int64_t GetProcessStartTime() { return processStartTime; }

namespace {
// Read and written by several threads without a lock; whole values only.
std::atomic<int64_t> processCurrentTime{0};
}  // namespace

int64_t RefreshProcessCurrentTime() {
  int64_t now = platform::WallClockSeconds();
  // Relaxed order is enough because the time stands alone: no other data is published through it.
  processCurrentTime.store(now, std::memory_order_relaxed);
  return now;
}

// Reads 0 until the first refresh, and afterwards may lag behind the clock, as nothing here
// updates it on reading.
int64_t GetProcessCurrentTime() { return processCurrentTime.load(std::memory_order_relaxed); }

sstring TimestampText() {
  // The clock is read once, so the date and the elapsed seconds describe the same moment.
  int64_t now = platform::WallClockSeconds();
  time_t t = static_cast<time_t>(now);
  struct tm local;
  localtime_r(&t, &local);
  // %b is written by hand: strftime's month name follows the locale.
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[96];
  int64_t start = processStartTime;
  // tm_mon counts from 0 and so indexes kMonths directly, while tm_year counts from 1900. A result
  // looks like "05/Mar/2024 07:08:09][12s", with no bracket at either end.
  snprintf(buf, sizeof(buf), "%02d/%s/%04d %02d:%02d:%02d][%llds", local.tm_mday,
           kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min,
           local.tm_sec, static_cast<long long>(start == 0 ? 0 : now - start));
  return sstring(buf);
}

void SetServedByOwnWebServer(bool on) { servedByOwnWebServer = on; }

sstring GetScriptURL(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  MutexLockHolder hold(gs->scriptURLLock);
  // The lock covers both the test and the filling, so threads sharing one globals object do not
  // build the URL at the same time. The web server flag counts only when the URL is built;
  // changing it later leaves a cached URL as it is.
  if (gs->scriptURL.IsEmpty()) {
    std::string url(gs->executableName.text);
    if (servedByOwnWebServer) ReplaceEvery(url, ".exe", "");
    gs->scriptURL = url.c_str();
  }
  return gs->scriptURL;
}

size_t ReadBytes(ThreadStruct* ts, FILE* file, void* buffer, size_t count) {
  (void)ts;
  // An element size of 1 makes the result a byte count, so a short read at the end of the file is
  // reported exactly.
  return fread(buffer, 1, count, file);
}

bool FitsSignedBits(int64_t value, int32_t bits) {
  if (bits <= 0 || bits >= 64) return true;
  // For 8 bits high is 127, and the accepted range is -128 to 127. The early return above keeps
  // the shift within its defined range.
  int64_t high = (int64_t{1} << (bits - 1)) - 1;
  return value >= -high - 1 && value <= high;
}

namespace {

bool IsLogValueBlank(char c) { return c == ' ' || c == '\t'; }

// The text without the blanks around it, [begin, end); false for a text that stands for
// no value ("", "-", "(empty)").
bool LogNumberText(const char* text, const char*& begin, const char*& end) {
  // Both pointers refer into the caller's text and nothing is copied; end may lie before the
  // terminator when blanks follow the number.
  begin = text;
  while (IsLogValueBlank(*begin)) begin++;
  end = begin + strlen(begin);
  while (end > begin && IsLogValueBlank(end[-1])) end--;
  const size_t length = static_cast<size_t>(end - begin);
  return !(length == 0 || (length == 1 && *begin == '-') || (length == 7 && memcmp(begin, "(empty)", 7) == 0));
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Tries a quick path for plain digits, then a full one for signs, blanks and fractions. When the
// result is false because of the width, value still holds the number read; after a malformed text
// it is 0.
bool ParseLogInteger(const char* text, int32_t bits, int64_t& value) {
  // Most values are plain digits: up to 18 of them cannot overflow, and are read here in
  // one pass with no measuring and no overflow test per digit.
  {
    uint64_t magnitude = 0;
    const char* q = text;
    while (q - text < 18 && IsDecimalDigit(*q)) magnitude = magnitude * 10 + static_cast<uint64_t>(*q++ - '0');
    // Accepts only if the digits reach the terminator. An empty text, a longer number or any other
    // character starts over below.
    if (q != text && *q == 0) {
      value = static_cast<int64_t>(magnitude);
      return FitsSignedBits(value, bits);
    }
  }
  value = 0;
  const char* p;
  const char* end;
  if (!LogNumberText(text, p, end)) return true;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  uint64_t magnitude = 0;
  // The negative side reaches one further than the positive, so the lowest 64-bit value can be
  // read.
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  int digits = 0;
  for (; p < end && IsDecimalDigit(*p); p++, digits++) {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tests before multiplying, so magnitude never wraps. With the positive limit and
    // 922337203685477580 read so far, a next digit 7 passes and 8 is refused.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (p < end && *p == '.') {
    // Fraction digits are checked and counted but not used, which cuts toward zero: "-2.9" gives
    // -2. Counting them lets ".5" pass as 0 while a lone "." fails.
    for (p++; p < end && IsDecimalDigit(*p); p++) digits++;
  }
  if (p != end || digits == 0) return false;
  // The negation is done in unsigned arithmetic because the magnitude of the lowest value does not
  // fit a signed integer.
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return FitsSignedBits(value, bits);
}

bool ParseLogFloat(const char* text, double& value) {
  value = 0;
  const char* begin;
  const char* end;
  if (!LogNumberText(text, begin, end)) return true;
  // The form is checked by hand first because strtod accepts more than a log number may be, such
  // as "inf", "nan" and hexadecimal.
  const char* p = begin;
  if (*p == '-' || *p == '+') p++;
  int digits = 0;
  for (; p < end && IsDecimalDigit(*p); p++) digits++;
  if (p < end && *p == '.') {
    for (p++; p < end && IsDecimalDigit(*p); p++) digits++;
  }
  if (digits == 0) return false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    p++;
    if (p < end && (*p == '-' || *p == '+')) p++;
    int exponentDigits = 0;
    for (; p < end && IsDecimalDigit(*p); p++) exponentDigits++;
    if (exponentDigits == 0) return false;
  }
  if (p != end) return false;
  // The C locale's reading of exactly these characters.
  const std::string number(begin, end);
  const double read = strtod(number.c_str(), nullptr);
  // A number too large for a double, such as "1e999", is read as infinity and refused, leaving
  // value at 0.
  if (!std::isfinite(read)) return false;
  value = read;
  return true;
}
