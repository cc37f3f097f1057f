#include "core/format_value.h"

#include <locale.h>

#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config/config_node.h"
#include "config/config_tree_lock.h"
#include "config/globals_struct.h"
#include "core/config_lookup.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/pending_services.h"
#include "core/thread_struct.h"

namespace {

// A text of the current language module; a missing one is an error that names it.
sstring LanguageText(ThreadStruct* ts, const sstring& key) {
  sstring value;
  if (!LookupConfigValue(ts, key.text, value)) {
    sstring message = sstring("Couldn't find node ") + EscapeForMessage(key) +
                      " in the language module";
    RAISE_MESSAGE(ts, message.text);
  }
  return value;
}

// Entry n of a list of language texts key + "." + i for i from first to last, filled
// once per globals object under the tree lock, so threads sharing it never see it half
// made (and a formatter called from code that holds the tree lock takes no second lock).
sstring NamedEntry(ThreadStruct* ts, bool& loaded, std::vector<sstring>& names, const char* key,
                   int first, int last, int n) {
  GlobalsStruct* gs = ts->gs;
  ConfigTreeLockHolder hold(ts);
  if (!loaded) {
    std::vector<sstring> filled(static_cast<size_t>(last) + 1);
    for (int i = first; i <= last; i++) {
      filled[static_cast<size_t>(i)] =
          LanguageText(ts, sstring(key) + "." + std::to_string(i).c_str());
    }
    names = filled;
    loaded = true;
  }
  if (n >= first && n <= last) return names[static_cast<size_t>(n)];
  if (!gs->corruptDateTimeLoaded) {
    gs->corruptDateTimeText = LanguageText(ts, "lang_stats.weekdays.corrupt_date_time");
    gs->corruptDateTimeLoaded = true;
  }
  return gs->corruptDateTimeText;
}

sstring WeekdayDisplayName(ThreadStruct* ts, int n) {
  return NamedEntry(ts, ts->gs->weekdayNamesLoaded, ts->gs->weekdayNames, "lang_stats.weekdays",
                    1, 7, n);
}

sstring HourDisplayName(ThreadStruct* ts, int n) {
  return NamedEntry(ts, ts->gs->hourNamesLoaded, ts->gs->hourNames, "lang_stats.hours", 0, 23, n);
}

// ---- Number readings of the value ----

// The C locale, for every number written or read here, whatever the process locale.
locale_t CLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

// Switches the calling thread to the C locale for the length of a scope.
class CLocaleScope {
 public:
  CLocaleScope() : previous(uselocale(CLocale())) {}
  ~CLocaleScope() { uselocale(previous); }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t previous;
};

// Decimal digits at the start of the text, held to the 64-bit range; none gives 0.
int64_t LeadingDigits(const char* s) {
  uint64_t v = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    uint64_t d = static_cast<uint64_t>(*s - '0');
    if (v > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return INT64_MAX;
    v = v * 10 + d;
  }
  return static_cast<int64_t>(v);
}

// The same after an optional "-".
int64_t SignedLeadingDigits(const char* s) {
  if (*s != '-') return LeadingDigits(s);
  uint64_t v = 0;
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + 1;
  for (s++; *s >= '0' && *s <= '9'; s++) {
    uint64_t d = static_cast<uint64_t>(*s - '0');
    if (v > (limit - d) / 10) return INT64_MIN;
    v = v * 10 + d;
  }
  return v == limit ? INT64_MIN : -static_cast<int64_t>(v);
}

double Floating(const char* s) { return strtod_l(s, nullptr, CLocale()); }

// A floating value as a 64-bit integer; outside the range, or not a number, gives the
// smallest 64-bit integer.
int64_t FloatingToInt64(double v) {
  if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) {
    return INT64_MIN;
  }
  return static_cast<int64_t>(v);
}

bool HasExponent(const char* s) { return strchr(s, 'e') != nullptr || strchr(s, 'E') != nullptr; }

int32_t ReadInt32(const char* s) {
  long long v = strtoll_l(s, nullptr, 10, CLocale());
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// As a 32-bit unsigned number: a negative number wraps as it does in 32 bits, a number
// beyond the range is held at the largest.
uint32_t ReadUInt32(const char* s) {
  const char* p = s;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') p++;
  unsigned long long v = strtoull_l(p, nullptr, 10, CLocale());
  if (*p != '-' && v > UINT32_MAX) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

// ---- Text helpers ----

std::string Printf(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* pattern, ...) {
  CLocaleScope c;
  va_list args;
  va_start(args, pattern);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, pattern, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(out.data(), out.size(), pattern, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

// Inserts the divider between groups of three digits left of position end, stopping at
// the first position whose preceding character is not a digit (the sign).
void InsertThousandsDividers(std::string& text, size_t end, const sstring& divider) {
  if (divider.IsEmpty()) return;
  for (int64_t p = static_cast<int64_t>(end) - 3; p > 0; p -= 3) {
    char before = text[static_cast<size_t>(p - 1)];
    if (before < '0' || before > '9') break;
    text.insert(static_cast<size_t>(p), divider.text);
  }
}

// Puts the language's decimal divider in place of the first "." of text (an empty
// divider cuts the text there) and returns where it stood: npos when there is none. The
// thread's number dividers are computed on the way.
size_t LocalizeDecimalPoint(ThreadStruct* ts, std::string& text) {
  ComputeNumberDividers(ts);
  size_t point = text.find('.');
  if (point == std::string::npos) return point;
  if (ts->decimalDivider.IsEmpty()) {
    text.resize(point);
  } else {
    text[point] = ts->decimalDivider.text[0];
  }
  return point;
}

sstring FixedPoint(ThreadStruct* ts, double v) {
  std::string text = Printf("%.2f", v);
  size_t point = LocalizeDecimalPoint(ts, text);
  InsertThousandsDividers(text, point == std::string::npos ? text.size() : point, ts->thousandsDivider);
  return sstring(text.c_str());
}

// The compact duration of the whole seconds of v (in units per second), then "." and
// the rest in units, with at least digits digits.
sstring SubSecondDuration(ThreadStruct* ts, double v, double unitsPerSecond, int digits) {
  if (!std::isfinite(v)) v = 0;
  double whole = std::floor(v / unitsPerSecond);
  double rest = v - whole * unitsPerSecond;
  std::string restText = Printf("%0*lld", digits, static_cast<long long>(FloatingToInt64(rest)));
  return DurationTextString(ts, whole, false) + "." + restText.c_str();
}

sstring DurationHhMmSs(double v) {
  if (std::isnan(v)) v = 0;
  bool negative = v < 0;
  double a = std::fabs(v);
  if (a > 1.8e19) a = 1.8e19;
  uint64_t totalSeconds = static_cast<uint64_t>(a);
  uint64_t minutes = totalSeconds / 60;
  uint64_t seconds = totalSeconds % 60;
  std::string text = Printf("%s%llu:%02llu:%02llu", negative && totalSeconds > 0 ? "-" : "",
                            static_cast<unsigned long long>(minutes / 60),
                            static_cast<unsigned long long>(minutes % 60),
                            static_cast<unsigned long long>(seconds));
  return sstring(text.c_str());
}

sstring NodeName(const char* value) {
  std::string out;
  for (const char* p = value; *p; p++) {
    char c = *p;
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else {
      out.push_back('_');
    }
  }
  return sstring(out.c_str());
}

[[noreturn]] void RaiseInvalidSpecifier(ThreadStruct* ts, const char* specifier) {
  // The specifier may come from a template: it is shown exactly as written (so "%1000d"
  // is not read as the escape "%10"), never run.
  sstring message = sstring("Invalid format specifier: '") + EscapeForMessage(sstring(specifier)) + "'";
  RAISE_MESSAGE(ts, message.text);
}

// strftime of the pattern on the time (UTC or local), in the C locale; at most 99
// characters. A time the calendar cannot hold, or a longer result, gives the empty text.
sstring StrftimeText(const char* pattern, int64_t seconds, bool local) {
  struct tm fields;
  time_t t = static_cast<time_t>(seconds);
  struct tm* ok = local ? localtime_r(&t, &fields) : gmtime_r(&t, &fields);
  if (ok == nullptr) return sstring();
  char buffer[100];
  size_t n = strftime_l(buffer, sizeof buffer, pattern, &fields, CLocale());
  buffer[n] = 0;
  return sstring(buffer);
}

// A printf pattern as it is allowed: literal text, "%%", and exactly one conversion
// "%" [flags] [width] ["." precision] letter.
struct PrintfConversion {
  char letter = 0;
};

bool ParsePrintfPattern(const char* pattern, PrintfConversion& conversion) {
  int conversions = 0;
  for (const char* p = pattern; *p; p++) {
    if (*p != '%') continue;
    p++;
    if (*p == '%') continue;
    bool other = false, hash = false;
    for (; *p != 0 && strchr("-+ #0", *p) != nullptr; p++) {
      if (*p == '#') {
        hash = true;
      } else {
        if (*p != '-') other = true;
      }
    }
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
      if (++digits > 3) return false;  // width held to 999
    }
    if (*p == '.') {
      p++;
      digits = 0;
      for (; *p >= '0' && *p <= '9'; p++) {
        if (++digits > 3) return false;  // precision held to 999
      }
    }
    char letter = *p;
    if (letter == 0 || strchr("diuxXofeEgGs", letter) == nullptr) return false;
    // Flags the C library leaves undefined for a conversion are refused with it.
    if (hash && strchr("diu", letter) != nullptr) return false;
    if (letter == 's' && (hash || other)) return false;
    if (++conversions > 1) return false;
    conversion.letter = letter;
  }
  return conversions == 1;
}

sstring PrintfPatternText(ThreadStruct* ts, const char* value, const char* specifier) {
  PrintfConversion conversion;
  if (!ParsePrintfPattern(specifier, conversion)) RaiseInvalidSpecifier(ts, specifier);
  std::string text;
  // The pattern has been checked to hold exactly one conversion of this kind.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  switch (conversion.letter) {
    case 'd':
    case 'i':
      text = Printf(specifier, static_cast<int>(ReadInt32(value)));
      break;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      text = Printf(specifier, static_cast<unsigned int>(ReadUInt32(value)));
      break;
    case 's':
      text = Printf(specifier, value);
      break;
    default:
      text = Printf(specifier, Floating(value));
      break;
  }
#pragma GCC diagnostic pop
  LocalizeDecimalPoint(ts, text);
  return sstring(text.c_str());
}

sstring ExpressionText(ThreadStruct* ts, const char* value, const char* specifier) {
  const char* start = specifier + 2;
  const char* end = strstr(start, "=}");
  if (end == nullptr) {
    RAISE_MESSAGE(ts, "format() specifier contains opening curly-equal, but no closing equal-curly");
  }
  std::string expression(start, static_cast<size_t>(end - start));
  return EvaluateExpressionWithValue(ts, expression.c_str(), value);
}

sstring EncryptionText(ThreadStruct* ts, const char* value, const char* specifier) {
  const char* colon = strchr(specifier + 12, ':');
  if (colon == nullptr) RaiseInvalidSpecifier(ts, specifier);
  std::string algorithm(specifier + 12, static_cast<size_t>(colon - (specifier + 12)));
  bool encode = strcmp(colon + 1, "encrypt") == 0;
  return TransformStoredSecret(ts, value, algorithm.c_str(), encode);
}

}  // namespace

sstring FormatInteger(ThreadStruct* ts, int64_t n) {
  ComputeNumberDividers(ts);
  std::string text = Printf("%lld", static_cast<long long>(n));
  InsertThousandsDividers(text, text.size(), ts->thousandsDivider);
  return sstring(text.c_str());
}

sstring FormatByteSize(ThreadStruct* ts, int64_t bytes) {
  ComputeNumberDividers(ts);
  int64_t base = LookupUseBaseTenForByteDisplay(ts) ? 1000 : 1024;
  std::string text;
  if (bytes < base) {
    text = Printf("%lld B", static_cast<long long>(bytes));
  } else {
    static const char* const kUnits[] = {"", "K", "M", "G", "TB", "PB", "EB"};
    double quotient = static_cast<double>(bytes) / static_cast<double>(base);
    int divisions = 1;
    while (quotient >= static_cast<double>(base) && divisions < 6) {
      quotient /= static_cast<double>(base);
      divisions++;
    }
    text = Printf("%.2f %s", quotient, kUnits[divisions]);
  }
  const sstring& divider = ts->decimalDivider;
  if (!divider.IsEmpty() && divider != ".") {
    std::string replaced;
    for (char c : text) {
      if (c == '.') {
        replaced += divider.text;
      } else {
        replaced.push_back(c);
      }
    }
    text = replaced;
  }
  return sstring(text.c_str());
}

sstring format(ThreadStruct* ts, const char* value, const char* specifier) {
  if (value == nullptr) value = "";
  if (specifier == nullptr) specifier = "";
  auto is = [specifier](const char* keyword) { return strcmp(specifier, keyword) == 0; };
  auto startsWith = [specifier](const char* prefix) {
    return strncmp(specifier, prefix, strlen(prefix)) == 0;
  };

  if (is("integer")) {
    int64_t n = HasExponent(value) ? FloatingToInt64(Floating(value)) : SignedLeadingDigits(value);
    return FormatInteger(ts, n);
  }
  if (is("two_digit_fixed") || is("float")) return FixedPoint(ts, Floating(value));
  if (is("duration")) return DurationTextString(ts, Floating(value), true);
  if (is("duration_compact")) return DurationTextString(ts, Floating(value), false);
  if (is("duration_hhmmss")) return DurationHhMmSs(Floating(value));
  if (is("duration_milliseconds")) return SubSecondDuration(ts, Floating(value), 1000.0, 3);
  if (is("duration_microseconds")) return SubSecondDuration(ts, Floating(value), 1000000.0, 6);
  if (is("epoc_to_date_time")) return sstring(EpochToDateTime(ts, LeadingDigits(value)));
  if (is("epoc_to_date")) {
    sstring day(EpochToDateTime(ts, LeadingDigits(value)), 11);
    return format(ts, day.text, "date_time");
  }
  if (is("epoc_to_time")) return sstring(EpochToDateTime(ts, LeadingDigits(value)) + 12);
  if (is("bandwidth") || is("bytes_per_second")) {
    int64_t n = HasExponent(value) ? FloatingToInt64(Floating(value))
                                   : static_cast<int64_t>(strtoll_l(value, nullptr, 10, CLocale()));
    sstring text = FormatByteSize(ts, n);
    if (is("bytes_per_second")) text += "/s";
    return text;
  }
  if (is("megabytes")) {
    return sstring(Printf("%.2f M", static_cast<double>(LeadingDigits(value)) / 1048576.0).c_str());
  }
  if (is("gigabytes")) {
    return sstring(Printf("%.2f G", static_cast<double>(LeadingDigits(value)) / 1073741824.0).c_str());
  }
  if (is("date_time") || is("date/time")) return DateRangeLabel(ts, sstring(value));
  if (is("page")) return PageLabel(ts, sstring(value));
  if (is("hostname")) return NetworkLabel(sstring(value));
  if (is("day_of_week")) return WeekdayDisplayName(ts, ReadInt32(value));
  if (is("hour_of_day")) return HourDisplayName(ts, ReadInt32(value));
  if (is("node_name")) return NodeName(value);
  if (startsWith("{=")) return ExpressionText(ts, value, specifier);
  if (startsWith("!Encryption:")) return EncryptionText(ts, value, specifier);
  if (is("!encrypt")) return TransformStoredSecret(ts, value, "SEA1", true);
  if (is("!decrypt")) return DecodeStoredSecret(ts, value);
  if (startsWith("strftime:")) return StrftimeText(specifier + 9, LeadingDigits(value), false);
  if (startsWith("localstrftime:")) return StrftimeText(specifier + 14, LeadingDigits(value), true);
  if (strchr(specifier, '%') != nullptr) return PrintfPatternText(ts, value, specifier);
  return sstring(value);
}

sstring FormatWithFieldSpecifier(ThreadStruct* ts, const char* specifier, const char* value) {
  if (specifier == nullptr) specifier = "";
  // Reports must never show stored secrets in the clear.
  if (strcmp(specifier, "!decrypt") == 0) RaiseInvalidSpecifier(ts, specifier);
  if (strncmp(specifier, "!Encryption:", 12) == 0) {
    const char* colon = strchr(specifier + 12, ':');
    if (colon != nullptr && strcmp(colon + 1, "encrypt") != 0) RaiseInvalidSpecifier(ts, specifier);
  }
  return format(ts, value, specifier);
}

sstring FormatByFieldDisplayType(ThreadStruct* ts, int64_t fieldNumber, const char* value) {
  sstring specifier;
  {
    // The field's options are the subnodes of entry fieldNumber of the profile's
    // database.fields, in their configured order.
    ConfigTreeLockHolder hold(ts);
    ConfigNode* profile = ts->gs->currentProfile;
    if (profile == nullptr) RAISE_MESSAGE(ts, "Internal: database field display without a profile");
    ConfigNode* field = profile->GetSubnode(ts, "database.fields")->GetSubnodeByNumber(ts, fieldNumber);
    ConfigNode* type = field->GetSubnode(ts, "display_format_type", false, false);
    if (type != nullptr) specifier = type->GetStringValue(ts);
  }
  return FormatWithFieldSpecifier(ts, specifier.text, value);
}
