#include "core/date_time.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/config_tree_lock.h"
#include "config/globals_struct.h"
#include "core/pending_services.h"
#include "core/thread_struct.h"

const char* const kZeroDateTimeText = "01/Jan/1970 00:00:00";

namespace {

const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The last second whose year still has four digits: 31/Dec/9999 23:59:59.
const int64_t kLastFourDigitYearSecond = 253402300799LL;

// Reads n characters from position start of text as a base-10 number (strtol on a copy
// of just those characters, so a placeholder reads as 0).
int ReadField(const char* text, int start, int n) {
  char piece[8];
  memcpy(piece, text + start, n);
  piece[n] = 0;
  return static_cast<int>(strtol(piece, nullptr, 10));
}

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The character at index i of a text of the given length, or NUL past its end, so that
// short or odd item texts are never read beyond their terminator.
char CharAt(const char* text, size_t length, size_t i) { return i < length ? text[i] : 0; }

// The whole part of a double as a 64-bit integer, held to the 64-bit range; NaN gives 0.
int64_t TruncateToInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

}  // namespace

void ParseDateTimeFields(ThreadStruct* ts, const char* text, int& year, int& month, int& day,
                         int& hour, int& minute, int& second) {
  if (text == nullptr || text[0] == 0) text = kZeroDateTimeText;
  if (strlen(text) < 20) {
    year = month = day = hour = minute = second = 0;
    return;
  }
  day = ReadField(text, 0, 2);
  char monthName[4];
  memcpy(monthName, text + 3, 3);
  monthName[3] = 0;
  month = MonthNameToNumber(monthName);
  year = ReadField(text, 7, 4);
  hour = ReadField(text, 12, 2);
  minute = ReadField(text, 15, 2);
  second = ReadField(text, 18, 2);
  if (day == 0) day = 1;
  if (month == 0) month = 1;
}

namespace {

int64_t ParseDateTimeToEpoch(ThreadStruct* ts, const char* text) {
  int year, month, day, hour, minute, second;
  ParseDateTimeFields(ts, text, year, month, day, hour, minute, second);
  struct tm fields = {};
  fields.tm_sec = second;
  fields.tm_min = minute;
  fields.tm_hour = hour;
  fields.tm_mday = day;
  fields.tm_mon = month - 1;
  fields.tm_year = year - 1900;
  return tm_to_seconds_since_1970(&fields);
}

// The last minute read on this thread: consecutive log lines mostly fall in the same
// minute, so its first 18 characters ("dd/Mon/yyyy hh:mm:") and its first second are
// kept, and a text that shares them only adds its two seconds digits.
struct LastDateTimeMinute {
  char prefix[18] = {};
  int64_t minuteStart = 0;
  bool valid = false;
  // The day of a minute read before ("dd/Mon/yyyy ", its first twelve characters) and
  // the seconds of its hour 0, minute 0, as the fields read them before the hold at 0:
  // the seconds are linear in the hour and minute, so another minute of the same day,
  // with digits for its hour and minute, needs no reading of its date.
  char day[12] = {};
  int64_t dayStart = 0;
  bool dayValid = false;
};
thread_local LastDateTimeMinute lastDateTimeMinute;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int64_t DateTimeToEpoch(ThreadStruct* ts, const char* text) {
  // Only the first 20 characters count; a shorter text (or the empty one) goes the
  // long way.
  if (text == nullptr || strnlen(text, 20) < 20) return ParseDateTimeToEpoch(ts, text);
  LastDateTimeMinute& last = lastDateTimeMinute;
  if (!IsDigit(text[18]) || !IsDigit(text[19])) return ParseDateTimeToEpoch(ts, text);
  int64_t second = (text[18] - '0') * 10 + (text[19] - '0');
  if (!last.valid || memcmp(last.prefix, text, 18) != 0) {
    const bool clockDigits = IsDigit(text[12]) && IsDigit(text[13]) && IsDigit(text[15]) && IsDigit(text[16]);
    const int64_t clock =
        clockDigits ? ((text[12] - '0') * 10 + (text[13] - '0')) * 3600 + ((text[15] - '0') * 10 + (text[16] - '0')) * 60
                    : 0;
    int64_t start;
    if (clockDigits && last.dayValid && memcmp(last.day, text, sizeof last.day) == 0) {
      start = last.dayStart + clock;
    } else {
      // The minute's first second: the same text with "00" for its seconds.
      char minute[21];
      memcpy(minute, text, 18);
      minute[18] = '0';
      minute[19] = '0';
      minute[20] = 0;
      start = ParseDateTimeToEpoch(ts, minute);
      // A start above 0 was not held: its day's hour 0 lies the clock before it.
      if (start > 0 && clockDigits) {
        memcpy(last.day, text, sizeof last.day);
        last.dayStart = start - clock;
        last.dayValid = true;
      }
    }
    // A minute whose start is held to 0 (before 1970, or fields below range) is not
    // linear in its seconds: it is never kept.
    if (start <= 0) {
      last.valid = false;
      return ParseDateTimeToEpoch(ts, text);
    }
    memcpy(last.prefix, text, 18);
    last.minuteStart = start;
    last.valid = true;
  }
  return last.minuteStart + second;
}

namespace {

// DateTimeToEpoch called out of line, so that the kept minute's answer below needs no
// saved registers.
__attribute__((noinline)) int64_t DateTimeToEpochOutOfLine(ThreadStruct* ts, const char* text) {
  return DateTimeToEpoch(ts, text);
}

}  // namespace

int64_t DateTimeToEpochOfLength(ThreadStruct* ts, const char* text, size_t length) {
  // The kept minute's 18 characters hold no NUL (its text was 20 long at least), and
  // two digits follow them here: the text is then 20 long at least too, and
  // DateTimeToEpoch would answer from the same minute.
  const LastDateTimeMinute& last = lastDateTimeMinute;
  if (length >= 20 && last.valid && memcmp(last.prefix, text, 18) == 0) {
    const unsigned tens = static_cast<unsigned char>(text[18]) - unsigned{'0'};
    const unsigned units = static_cast<unsigned char>(text[19]) - unsigned{'0'};
    if (tens <= 9 && units <= 9) return last.minuteStart + tens * 10 + units;
  }
  return DateTimeToEpochOutOfLine(ts, text);
}

char* EpochToDateTime(ThreadStruct* ts, int64_t seconds) {
  char* out = ts->CarveTempString(22);
  struct tm fields;
  time_t t = static_cast<time_t>(seconds);
  if (seconds < 0 || seconds > kLastFourDigitYearSecond || gmtime_r(&t, &fields) == nullptr) {
    memcpy(out, kZeroDateTimeText, 21);
    return out;
  }
  // Written field by field (not with strftime) so the text never depends on a locale.
  char text[64];
  snprintf(text, sizeof text, "%02d/%s/%04d %02d:%02d:%02d", fields.tm_mday,
           kMonthNames[fields.tm_mon], fields.tm_year + 1900, fields.tm_hour, fields.tm_min,
           fields.tm_sec);
  memcpy(out, text, 21);
  out[21] = 0;
  return out;
}

int64_t tm_to_seconds_since_1970(const struct tm* fields) {
  // Months days from 1 March to the first of each month (January and February count
  // to the previous year, so the leap day is the last day of that year).
  static const int64_t kDaysFromMarch[12] = {306, 337, 0,   31,  61,  92,
                                             122, 153, 184, 214, 245, 275};
  int64_t year = fields->tm_year;
  int64_t month = fields->tm_mon;
  if (month < 0 || month > 11) {
    int64_t carry = month >= 0 ? month / 12 : -((11 - month) / 12);
    year += carry;
    month -= carry * 12;
  }
  if (year < 70) return 0;
  int64_t y = year;
  if (month < 2) y--;
  int64_t days = y * 365 + (y / 100 + 3) / 4 + y / 4 - y / 100 + kDaysFromMarch[month] +
                 fields->tm_mday - 1 - 25508;
  int64_t seconds =
      ((days * 24 + fields->tm_hour) * 60 + fields->tm_min) * 60 + fields->tm_sec;
  return seconds < 0 ? 0 : seconds;
}

int64_t DateTimeBucketSeconds(const char* item) {
  size_t length = item == nullptr ? 0 : strlen(item);
  if (length == 0) return 31536000;
  int64_t year = length > 7 ? atoi(item + 7) : 0;
  bool leap = IsLeapYear(year);
  if (CharAt(item, length, 3) == '_') return leap ? 31622400 : 31536000;
  if (CharAt(item, length, 0) != '_') {
    if (length <= 11 || CharAt(item, length, 12) == '_') return 86400;
    if (CharAt(item, length, 15) == '_') return 3600;
    if (CharAt(item, length, 18) == '_') return 60;
    return 1;
  }
  char month[4] = {CharAt(item, length, 3), CharAt(item, length, 4), CharAt(item, length, 5), 0};
  if (!strcmp(month, "Sep") || !strcmp(month, "Apr") || !strcmp(month, "Jun") ||
      !strcmp(month, "Nov")) {
    return 2592000;
  }
  if (!strcmp(month, "Feb")) return (leap ? 29 : 28) * 86400;
  return 2678400;
}

int64_t TAI64NToEpoch(const char* label) {
  if (label == nullptr || label[0] == 0) return 0;
  // The first digit is the "4" of 2^62, so the 15 digits after it are already the
  // seconds since 1970. Unsigned arithmetic: stray characters give nonsense, never
  // undefined behaviour.
  uint64_t value = 0;
  const char* p = label + 1;
  for (int i = 0; i < 15 && p[i] != 0; i++) {
    char c = p[i];
    uint64_t digit;
    if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      digit = static_cast<uint64_t>(static_cast<int64_t>(c - '0'));
    }
    value = value * 16 + digit;
  }
  return static_cast<int64_t>(value);
}

int DayOfWeek(int day, int month, int year) {
  int64_t a = (14 - static_cast<int64_t>(month)) / 12;
  int64_t y = static_cast<int64_t>(year) - a;
  int64_t m = month + 12 * a - 2;
  int64_t r = (day + y + y / 4 - y / 100 + y / 400 + (31 * m) / 12) % 7;
  return static_cast<int>(r < 0 ? r + 7 : r);
}

int MonthOfThreeLetters(const char* text, bool anyCase) {
  const auto a = static_cast<unsigned char>(text[0]);
  const auto b = static_cast<unsigned char>(text[1]);
  const auto c = static_cast<unsigned char>(text[2]);
  // Setting bit 5 turns an upper-case letter into its lower-case one, and only letters
  // become letters; as written, the first letter is a capital and the others are not.
  if (!anyCase && !(a >= 'A' && a <= 'Z' && b >= 'a' && b <= 'z' && c >= 'a' && c <= 'z')) return 0;
  const uint32_t key = (static_cast<uint32_t>(a | 0x20) << 16) | (static_cast<uint32_t>(b | 0x20) << 8) | (c | 0x20);
  constexpr auto k = [](const char* name) {
    return (static_cast<uint32_t>(name[0]) << 16) | (static_cast<uint32_t>(name[1]) << 8) | static_cast<uint32_t>(name[2]);
  };
  switch (key) {
    case k("jan"): return 1;
    case k("feb"): return 2;
    case k("mar"): return 3;
    case k("apr"): return 4;
    case k("may"): return 5;
    case k("jun"): return 6;
    case k("jul"): return 7;
    case k("aug"): return 8;
    case k("sep"): return 9;
    case k("oct"): return 10;
    case k("nov"): return 11;
    case k("dec"): return 12;
    default: return 0;
  }
}

int MonthNameToNumber(const char* text) {
  if (text == nullptr || text[0] == 0 || text[1] == 0 || text[2] == 0 || text[3] != 0) return 0;
  return MonthOfThreeLetters(text, false);
}

int DaysInMonth(int64_t year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsValidDateTimeText(const char* text) {
  if (text == nullptr || strnlen(text, 21) != 20) return false;
  // "dd/Mon/yyyy hh:mm:ss", the month's letters checked with its name; every line of a
  // build asks, so the places are named rather than read from a pattern.
  for (int i : {0, 1, 7, 8, 9, 10, 12, 13, 15, 16, 18, 19})
    if (!IsDigit(text[i])) return false;
  if (text[2] != '/' || text[6] != '/' || text[11] != ' ' || text[14] != ':' || text[17] != ':') return false;
  const int month = MonthOfThreeLetters(text + 3, false);
  const int day = (text[0] - '0') * 10 + (text[1] - '0');
  const int64_t year = (text[7] - '0') * 1000 + (text[8] - '0') * 100 + (text[9] - '0') * 10 + (text[10] - '0');
  const int hour = (text[12] - '0') * 10 + (text[13] - '0');
  const int minute = (text[15] - '0') * 10 + (text[16] - '0');
  const int second = (text[18] - '0') * 10 + (text[19] - '0');
  // A leap second (60) is a real time; everything else beyond its range is none.
  return month != 0 && day >= 1 && day <= DaysInMonth(year, month) && hour <= 23 && minute <= 59 && second <= 60;
}

const char* MonthNumberToName(int month) {
  return month >= 1 && month <= 12 ? kMonthNames[month - 1] : "";
}

int TextToInt(ThreadStruct* ts, const char* text) {
  if (text == nullptr) return 0;
  long v = strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

DurationFields SplitDuration(double seconds) {
  // Division rather than multiplication by the reciprocal, so an exact multiple of a
  // unit (3600 seconds) is one whole unit, not 59 minutes and 59 seconds.
  DurationFields f;
  if (std::isnan(seconds)) return f;
  double s = seconds;
  f.years = TruncateToInt64(s / 31536000.0);
  s -= static_cast<double>(f.years) * 31536000.0;
  f.days = TruncateToInt64(s / 86400.0);
  s -= static_cast<double>(f.days) * 86400.0;
  f.hours = TruncateToInt64(s / 3600.0);
  s -= static_cast<double>(f.hours) * 3600.0;
  f.minutes = TruncateToInt64(s / 60.0);
  s -= static_cast<double>(f.minutes) * 60.0;
  f.seconds = TruncateToInt64(s);
  return f;
}

void LoadWeekdayNames(ThreadStruct* ts) {
  if (ts->weekdayIndexLoaded) return;
  ConfigNode* weekdays = ts->gs->root->GetSubnode(ts, "lang_stats.weekdays");
  ConfigTreeLockHolder hold(ts);
  int64_t n = weekdays->NumNodes(ts);
  for (int64_t i = 0; i < n; i++) {
    ts->weekdayIndexMap[sstring(weekdays->GetSubnodeByNumber(ts, i)->GetStringValue(ts))] = i;
  }
  ts->weekdayIndexLoaded = true;
}

int64_t WeekdayNameToIndex(ThreadStruct* ts, const char* name) {
  LoadWeekdayNames(ts);
  // A name not in the map gives 0 and is not added: bad weekday texts in log data must
  // not grow the map without bound.
  auto it = ts->weekdayIndexMap.find(sstring(name));
  return it == ts->weekdayIndexMap.end() ? 0 : it->second;
}

ConfigNode* DurationText(ThreadStruct* ts, double seconds, bool longForm) {
  DurationFields f = SplitDuration(seconds);
  GlobalsStruct* gs = ts->gs;
  ConfigTreeLockHolder hold(ts);
  config_set_integer(ts, gs->internal, "duration.years", f.years);
  config_set_integer(ts, gs->internal, "duration.days", f.days);
  config_set_integer(ts, gs->internal, "duration.hours", f.hours);
  config_set_integer(ts, gs->internal, "duration.minutes", f.minutes);
  config_set_integer(ts, gs->internal, "duration.seconds", f.seconds);
  config_set_bool(ts, gs->internal, "duration.compact", !longForm);
  const char* templateText = nullptr;
  if (ts->durationCode == nullptr) {
    templateText = config_get_string(ts, gs->root, "lang_stats.duration.calculation");
  }
  return EvaluateCachedTemplate(ts, &ts->durationCode, templateText, "duration");
}

sstring DurationTextString(ThreadStruct* ts, double seconds, bool longForm) {
  ConfigNode* node = DurationText(ts, seconds, longForm);
  sstring text(node->GetStringValue(ts));
  delete_ConfigNode(ts, node);
  return text;
}
