#include "log/normalize_date_time.h"

#include <cstring>
#include <string>

#include "config/config_node_cache.h"
#include "core/clock_text.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/thread_struct.h"
#include "log/date_time_format_codes.h"
#include "log/log_entry.h"
#include "log/log_option_caches.h"

const char* const kCorruptDateMarker = "{corrupt}";

namespace {

const char kMonthAbbreviations[13][4] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Seconds below this (about nine months after the start of 1970) are no time stamp of
// any log: such a number is something else read by mistake.
constexpr int64_t kFewestEpochSeconds = 22896000;
// 31/Dec/9999 23:59:59, the last second with a four-digit year.
constexpr int64_t kLastFourDigitYearSecond = 253402300799LL;

bool IsDigitNormalizeDateTime(char c) { return c >= '0' && c <= '9'; }
char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// 1 to 12 for the three letters of a month name in any case ("jan", "JAN"); 0 else.
int MonthOfName(const char* name) { return MonthOfThreeLetters(name, true); }

const char* Corrupt(LogEntry* entry) {
  if (entry != nullptr) entry->corruptDate = true;
  return kCorruptDateMarker;
}

// The decimal number at position i as the C library reads one (white space and a sign
// first, up to the first non-digit), held well inside the int range. Sets end to the
// position after its digits (i itself when there are none).
long NumberAt(const char* text, size_t length, size_t i, size_t* end = nullptr) {
  size_t p = i;
  while (p < length && (text[p] == ' ' || (text[p] >= '\t' && text[p] <= '\r'))) p++;
  bool negative = false;
  if (p < length && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
  size_t digitsStart = p;
  long value = 0;
  while (p < length && IsDigitNormalizeDateTime(text[p])) {
    if (value < 100000000) value = value * 10 + (text[p] - '0');
    p++;
  }
  if (end != nullptr) *end = p > digitsStart ? p : i;
  return negative ? -value : value;
}

// The UTC calendar date of a day count since 1970-01-01 (the civil calendar with the
// 400-year rule, for any 64-bit count).
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

void PutTwoDigits(char* out, int64_t n) {
  out[0] = static_cast<char>('0' + n / 10 % 10);
  out[1] = static_cast<char>('0' + n % 10);
}

void PutFourDigits(char* out, int64_t n) {
  out[0] = static_cast<char>('0' + n / 1000 % 10);
  out[1] = static_cast<char>('0' + n / 100 % 10);
  out[2] = static_cast<char>('0' + n / 10 % 10);
  out[3] = static_cast<char>('0' + n % 10);
}

// The seconds since 1970 that a text of the seconds_since_jan1_1970 format stands for:
// whole seconds (a text of up to 10 characters, or one with a fraction), else
// milliseconds. False for times before kFewestEpochSeconds.
bool EpochSecondsOfText(const char* text, size_t length, int64_t& seconds) {
  // Digits are read into 64 bits and held there: a longer number is far beyond year
  // 9999 and is refused when it is written.
  auto read = [&](int64_t& value) {
    size_t p = 0;
    while (p < length && (text[p] == ' ' || (text[p] >= '\t' && text[p] <= '\r'))) p++;
    bool negative = false;
    if (p < length && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
    value = 0;
    for (; p < length && IsDigitNormalizeDateTime(text[p]); p++) value = value < 100000000000000000LL ? value * 10 + (text[p] - '0') : value;
    if (negative) value = -value;
  };
  int64_t value;
  read(value);
  if (length <= 10 || memchr(text, '.', length) != nullptr) {
    seconds = value;
  } else {
    // Milliseconds; whole seconds by exact integer division (no rounding of a double).
    seconds = value / 1000;
  }
  return seconds >= kFewestEpochSeconds;
}

// ---- The date layouts ----

// The result "dd/Mon/yyyy" put together in the thread's date buffer from positions of
// the text; any position beyond the text, or a failed check, makes it corrupt.
class DateBuilder {
 public:
  DateBuilder(const char* text, size_t length, char* out) : text_(text), length_(length), out_(out) {
    out_[2] = '/';
    out_[6] = '/';
    out_[11] = 0;
  }
  bool ok = true;

  char At(size_t i) const { return i < length_ ? text_[i] : 0; }
  bool Has(size_t i, size_t n) const { return i + n <= length_; }

  void Day(size_t i) {
    if (!Has(i, 2)) return Fail();
    out_[0] = text_[i];
    out_[1] = text_[i + 1];
  }
  // Two characters, a blank at the first becoming "0".
  void DayBlankAsZero(size_t i) {
    Day(i);
    if (ok && out_[0] == ' ') out_[0] = '0';
  }
  // "0" and one character.
  void DayOne(size_t i) {
    if (!Has(i, 1)) return Fail();
    out_[0] = '0';
    out_[1] = text_[i];
  }
  void DayNumber(long day) {
    if (day < 0 || day > 99) return Fail();
    PutTwoDigits(out_, day);
  }
  void MonthNumber(long month) {
    if (month < 1 || month > 12) return Fail();
    memcpy(out_ + 3, kMonthAbbreviations[month], 3);
  }
  // Two digits forming 1 to 12.
  void MonthTwoDigits(size_t i) {
    if (!Has(i, 2) || !IsDigitNormalizeDateTime(text_[i]) || !IsDigitNormalizeDateTime(text_[i + 1])) return Fail();
    MonthNumber((text_[i] - '0') * 10 + (text_[i + 1] - '0'));
  }
  void MonthAt(size_t i) { MonthNumber(NumberAt(text_, length_, i)); }
  // Three letters as written.
  void MonthLetters(size_t i) {
    if (!Has(i, 3)) return Fail();
    memcpy(out_ + 3, text_ + i, 3);
  }
  // Three letters, the first upper-cased and the other two lower-cased.
  void MonthCapitalized(size_t i) {
    if (!Has(i, 3)) return Fail();
    out_[3] = ToUpper(text_[i]);
    out_[4] = ToLower(text_[i + 1]);
    out_[5] = ToLower(text_[i + 2]);
  }
  void Year(size_t i) {
    if (!Has(i, 4)) return Fail();
    memcpy(out_ + 7, text_ + i, 4);
  }
  void YearNumber(long year) {
    if (year < 0 || year > 9999) return Fail();
    PutFourDigits(out_ + 7, year);
  }
  // Two digits of a year: 00-79 are 2000-2079, 80-99 are 1980-1999.
  void Century(size_t i) {
    if (!Has(i, 2)) return Fail();
    out_[7] = text_[i] <= '7' ? '2' : '1';
    out_[8] = text_[i] <= '7' ? '0' : '9';
    out_[9] = text_[i];
    out_[10] = text_[i + 1];
  }
  // The rest of the text as a year: one character (200y), two (the century rule) or
  // four (as written).
  void YearFromRest(size_t i) {
    if (i > length_) return Fail();
    size_t rest = length_ - i;
    if (rest == 1) {
      memcpy(out_ + 7, "200", 3);
      out_[10] = text_[i];
    } else if (rest == 2) {
      Century(i);
    } else if (rest == 4) {
      Year(i);
    } else {
      Fail();
    }
  }
  void DefaultYear(ThreadStruct* ts) {
    const ConfigLogProcessingOptionsCache* options = GetLogProcessingOptions(ts);
    const sstring& year = options->defaultLogDateYear;
    if (year.length < 4) return Fail();
    memcpy(out_ + 7, year.text, 4);
    if (options->defaultLogDateYearIsThisYear) TakeYearBeforeIfLater(options->latestYearlessDate);
  }
  // A log without years is read after it was written: a day and month that would lie
  // in the future this year are of the year before (so an archive from November to
  // February read in March goes from one year into the next as its lines go on).
  void TakeYearBeforeIfLater(int64_t latest) {
    const int month = MonthOfName(out_ + 3);
    if (month == 0 || !IsDigitNormalizeDateTime(out_[0]) || !IsDigitNormalizeDateTime(out_[1])) return;
    int64_t year = 0;
    for (int i = 7; i < 11; i++) {
      if (!IsDigitNormalizeDateTime(out_[i])) return;
      year = year * 10 + (out_[i] - '0');
    }
    const int64_t day = (out_[0] - '0') * 10 + (out_[1] - '0');
    if (year * 10000 + month * 100 + day > latest && year > 0) YearNumber(year - 1);
  }

  // A part of one digit followed by "/" ("0" and the digit), else two characters; the
  // position after the "/" that follows the part, or Fail when there is none.
  size_t FlexiblePart(size_t i, char* two) {
    if (!Has(i, 1)) {
      Fail();
      return i;
    }
    if (At(i + 1) == '/') {
      two[0] = '0';
      two[1] = text_[i];
    } else {
      if (!Has(i, 2)) {
        Fail();
        return i;
      }
      two[0] = text_[i];
      two[1] = text_[i + 1];
    }
    const void* slash = memchr(text_ + i + 1, '/', length_ - i - 1);
    if (slash == nullptr) {
      Fail();
      return length_;
    }
    return static_cast<size_t>(static_cast<const char*>(slash) - text_) + 1;
  }
  void MonthOfTwo(const char* two) {
    if (!IsDigitNormalizeDateTime(two[0]) || !IsDigitNormalizeDateTime(two[1])) return Fail();
    MonthNumber((two[0] - '0') * 10 + (two[1] - '0'));
  }
  void DayOfTwo(const char* two) {
    out_[0] = two[0];
    out_[1] = two[1];
  }

  void Fail() { ok = false; }

  // The last check of the day/month/year layout with brackets: two digits, three ASCII
  // letters, four digits.
  bool StrictlyShaped() const {
    return IsDigitNormalizeDateTime(out_[0]) && IsDigitNormalizeDateTime(out_[1]) && IsAsciiLetter(out_[3]) && IsAsciiLetter(out_[4]) &&
           IsAsciiLetter(out_[5]) && IsDigitNormalizeDateTime(out_[7]) && IsDigitNormalizeDateTime(out_[8]) && IsDigitNormalizeDateTime(out_[9]) && IsDigitNormalizeDateTime(out_[10]);
  }

 private:
  const char* text_;
  size_t length_;
  char* out_;
};

// Month flexible (m or mm, then "/"), day flexible, and what the layout does with the
// rest: the position after the day's "/".
size_t MonthThenDay(DateBuilder& d, size_t start) {
  char month[2], day[2];
  size_t next = d.FlexiblePart(start, month);
  if (!d.ok) return next;
  d.MonthOfTwo(month);
  next = d.FlexiblePart(next, day);
  if (d.ok) d.DayOfTwo(day);
  return next;
}

size_t DayThenMonth(DateBuilder& d, size_t start) {
  char month[2], day[2];
  size_t next = d.FlexiblePart(start, day);
  if (!d.ok) return next;
  d.DayOfTwo(day);
  next = d.FlexiblePart(next, month);
  if (d.ok) d.MonthOfTwo(month);
  return next;
}

// Dates of any layout. Walking the text, a number above 31 (or a third number) is the
// year, 00-29 and 30-99 standing for 2000-2029 and 1930-1999; other numbers fill a first
// and a second slot; an English month name moves the first slot's number to the second
// and takes the first. Read month first: "10/11/12" is 11 October 2012, "11 Oct 2012"
// the same day. Years from 1971 to 4999 only.
bool AutoDate(const char* text, size_t length, char* out) {
  long first = 0, second = 0, year = 0;
  size_t p = 0;
  while (p < length) {
    if (IsDigitNormalizeDateTime(text[p])) {
      size_t end;
      long n = NumberAt(text, length, p, &end);
      if (n > 31 || (first != 0 && second != 0 && year == 0)) {
        year = n < 30 ? n + 2000 : n < 100 ? n + 1900 : n;
      } else if (first == 0) {
        first = n;
      } else {
        second = n;
      }
      p = end;
    }
    // A month name begins with a letter: the other characters (most of a date) are
    // passed over at once.
    if (p + 2 < length && IsAsciiLetter(text[p])) {
      if (const int month = MonthOfName(text + p); month != 0) {
        if (first != 0) second = first;
        first = month;
        p += 2;
      }
    }
    p++;
  }
  if (year < 1971 || year > 4999 || first < 1 || first > 12 || second < 1 || second > 31) return false;
  PutTwoDigits(out, second);
  out[2] = '/';
  memcpy(out + 3, kMonthAbbreviations[first], 3);
  out[6] = '/';
  PutFourDigits(out + 7, year);
  out[11] = 0;
  return true;
}

// ---- The time layouts ----

class TimeBuilder {
 public:
  TimeBuilder(const char* text, size_t length, char* out) : text_(text), length_(length), out_(out) {
    out_[2] = ':';
    out_[5] = ':';
    out_[8] = 0;
  }
  bool ok = true;

  char At(size_t i) const { return i < length_ ? text_[i] : 0; }
  bool Has(size_t i, size_t n) const { return i + n <= length_; }
  void Fail() { ok = false; }

  // Two characters into part 0 (hours), 1 (minutes) or 2 (seconds).
  void Pair(int part, size_t i) {
    if (!Has(i, 2)) return Fail();
    out_[part * 3] = text_[i];
    out_[part * 3 + 1] = text_[i + 1];
  }
  void PairChars(int part, char a, char b) {
    out_[part * 3] = a;
    out_[part * 3 + 1] = b;
  }
  void PairNumber(int part, long n) {
    if (n < 0 || n > 99) return Fail();
    PutTwoDigits(out_ + part * 3, n);
  }
  // hh:mm:ss from the eight characters at i.
  void Clock(size_t i) {
    Pair(0, i);
    Pair(1, i + 3);
    Pair(2, i + 6);
  }

 private:
  const char* text_;
  size_t length_;
  char* out_;
};

// The hour of a 12-hour clock on the 24-hour clock, by the letter of "AM" or "PM".
long TwentyFourHour(long hour, char letter) {
  bool morning = letter == 'A' || letter == 'a';
  if (hour == 12) return morning ? 0 : 12;
  return morning ? hour : hour + 12;
}

// Times of any layout: the numbers in turn are the hours, the minutes and the seconds,
// with "am", "pm" or "p.m." moving the hours.
bool AutoTime(const char* text, size_t length, char* out) {
  long hour = -1, minute = -1, second = 0;
  bool afternoon = false, morning = false;
  size_t p = 0;
  while (p < length) {
    if (IsDigitNormalizeDateTime(text[p])) {
      size_t end;
      long n = NumberAt(text, length, p, &end);
      if (hour < 0) {
        hour = n;
      } else if (minute < 0) {
        minute = n;
      } else {
        second = n;
      }
      p = end;
      if (p >= length) break;
    }
    char c = text[p];
    char next = p + 1 < length ? text[p + 1] : 0;
    char afterNext = p + 2 < length ? text[p + 2] : 0;
    if ((c == 'P' || c == 'p') &&
        (next == 'M' || next == 'm' || (next == '.' && (afterNext == 'M' || afterNext == 'm')))) {
      afternoon = true;
    } else if ((c == 'A' || c == 'a') && (next == 'M' || next == 'm')) {
      morning = true;
    }
    if (c == '.' && hour >= 0 && minute >= 0) break;
    p++;
  }
  if (hour < 0 || minute < 0) return false;
  if (hour == 12 && morning) hour = 0;
  if (afternoon && hour != 12) hour += 12;
  if (hour > 99 || minute > 99 || second < 0 || second > 99) return false;
  PutTwoDigits(out, hour);
  out[2] = ':';
  PutTwoDigits(out + 3, minute);
  out[5] = ':';
  PutTwoDigits(out + 6, second);
  out[8] = 0;
  return true;
}

// The last check of every date a layout put together: a day the month has, and one of
// the twelve month names in any case, written as the table writes it (a name in other
// letters, or another word, would be read as January where the text becomes seconds).
bool FinishDate(char* out) {
  if (!IsDigitNormalizeDateTime(out[0]) || !IsDigitNormalizeDateTime(out[1])) return false;
  for (int i = 7; i <= 10; i++)
    if (!IsDigitNormalizeDateTime(out[i])) return false;
  const int month = MonthOfName(out + 3);
  if (month == 0) return false;
  memcpy(out + 3, kMonthAbbreviations[month], 3);
  const int day = (out[0] - '0') * 10 + (out[1] - '0');
  const int year = (out[7] - '0') * 1000 + (out[8] - '0') * 100 + (out[9] - '0') * 10 + (out[10] - '0');
  return day >= 1 && day <= DaysInMonth(year, month);
}

// The last check of every time: hours 00-23, minutes 00-59, seconds 00-60 (a leap
// second); an hour of 99 would carry into another day.
bool FinishTime(const char* out) {
  for (int i : {0, 1, 3, 4, 6, 7})
    if (!IsDigitNormalizeDateTime(out[i])) return false;
  return (out[0] - '0') * 10 + (out[1] - '0') <= 23 && (out[3] - '0') * 10 + (out[4] - '0') <= 59 &&
         (out[6] - '0') * 10 + (out[7] - '0') <= 60;
}

// The raise for a code that has no rule, naming the format.
[[noreturn]] void RaiseNoRule(ThreadStruct* ts, int32_t code, bool date) {
  const char* name = nullptr;
  if (date && code >= 1 && code <= 40) name = kLogDateFormatNames[code];
  if (!date && code >= 1 && code <= 19) name = kLogTimeFormatNames[code];
  SetErrorParameter(ts, 1, sstring(name != nullptr ? name : std::to_string(code).c_str()));
  RAISE_MESSAGE(ts, date ? "$lang_messages.ERROR_LOG_DATE_FORMAT" : "$lang_messages.ERROR_LOG_TIME_FORMAT");
}

}  // namespace

bool WriteDateTimeOfEpoch(int64_t seconds, char* out) {
  if (seconds < 0 || seconds > kLastFourDigitYearSecond) return false;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  int64_t year;
  int month, day;
  CivilFromDays(days, year, month, day);
  PutTwoDigits(out, day);
  out[2] = '/';
  memcpy(out + 3, kMonthAbbreviations[month], 3);
  out[6] = '/';
  PutFourDigits(out + 7, year);
  out[11] = ' ';
  PutTwoDigits(out + 12, rest / 3600);
  out[14] = ':';
  PutTwoDigits(out + 15, rest / 60 % 60);
  out[17] = ':';
  PutTwoDigits(out + 18, rest % 60);
  out[20] = 0;
  return true;
}

namespace {

bool IsUsualDay(const char* t) {
  auto digit = [t](int i) { return IsDigitNormalizeDateTime(t[i]); };
  if (!(digit(0) && digit(1) && t[2] == '/' && t[6] == '/' && digit(7) && digit(8) && digit(9) && digit(10)))
    return false;
  int month = 0;
  for (int m = 1; m <= 12 && month == 0; m++)
    if (memcmp(t + 3, kMonthAbbreviations[m], 3) == 0) month = m;
  if (month == 0) return false;
  const int day = (t[0] - '0') * 10 + (t[1] - '0');
  const int year = (t[7] - '0') * 1000 + (t[8] - '0') * 100 + (t[9] - '0') * 10 + (t[10] - '0');
  return day >= 1 && day <= DaysInMonth(year, month);
}

// The clock of a usual text whose day was read, and the date_time text when it is real.
inline bool FinishUsualDateTime(const char* text, char* out) {
  if (text[11] != ':' || !IsRealClockText(text + 12)) return false;
  memcpy(out, text, 20);
  out[11] = ' ';
  out[20] = 0;
  return true;
}

}  // namespace

bool UsualDateTimeReader::Read(const char* text, size_t length, char* out) {
  if (length == 21 && text[0] == '[') {
    text++;
    length--;
  }
  // Twenty bytes then the NUL: the text holds no NUL of its own, since every byte is
  // checked for a digit, a separator or a month's letter (or equals one so checked).
  if (length != 20 || text[20] != 0) return false;
  // The text read last again (the same second) is not checked again. The date reads
  // bytes 0 to 10 alone, the time bytes 11 to 19 alone: a new second of the day read
  // before has only its clock checked.
  uint64_t a, b;
  uint32_t c, d;
  memcpy(&a, text, 8);
  memcpy(&b, text + 8, 8);
  memcpy(&c, text + 16, 4);
  if (haveText_ && a == text0_ && b == text8_ && c == text16_) {
    memcpy(out, text, 20);
    out[11] = ' ';
    out[20] = 0;
    return true;
  }
  memcpy(&d, text + 7, 4);
  if (!(haveDay_ && a == day0_ && d == day7_)) return ReadNewDay(text, a, d, out);
  if (!FinishUsualDateTime(text, out)) return false;
  text0_ = a;
  text8_ = b;
  text16_ = c;
  haveText_ = true;
  return true;
}

// Out of line, so that the path of a kept day (nearly every line) calls nothing and saves
// no registers.
__attribute__((noinline)) bool UsualDateTimeReader::ReadNewDay(const char* text, uint64_t a, uint32_t d, char* out) {
  if (!IsUsualDay(text)) return false;
  day0_ = a;
  day7_ = d;
  haveDay_ = true;
  if (!FinishUsualDateTime(text, out)) return false;
  memcpy(&text0_, text, 8);
  memcpy(&text8_, text + 8, 8);
  memcpy(&text16_, text + 16, 4);
  haveText_ = true;
  return true;
}

// The dates without a year (mmdd, mm/dd, mmm/dd, dd mmm): the profile's default year
// completes them.

const char* NormalizeDate(ThreadStruct* ts, const char* text, int32_t code, LogEntry* entry) {
  if (text == nullptr) text = "";
  size_t length = strlen(text);
  char* out = ts->normalizedDateBuffer;
  DateBuilder d(text, length, out);
  switch (code) {
    case 1: {
      // dd/mmm/yyyy:hh:mm:ss, also in brackets and with a one-digit day.
      if (text[0] == '[') {
        text++;
        length--;
        d = DateBuilder(text, length, out);
      }
      if (length == 10 || length == 19) {
        d.DayOne(0);
        d.MonthCapitalized(2);
        d.Year(6);
      } else if (length <= 11) {
        return Corrupt(entry);
      } else {
        d.Day(0);
        d.MonthCapitalized(3);
        d.Year(7);
      }
      if (d.ok && !d.StrictlyShaped()) d.Fail();
      break;
    }
    case 2:  // www mmm dd hh:mm:ss GMT-hh:mm yyyy
      if (length != 34) return Corrupt(entry);
      d.Day(8);
      d.MonthLetters(4);
      d.Year(30);
      break;
    case 3:  // yyyy/mm/dd hh:mm:ss (any separators)
      if (length < 19) return Corrupt(entry);
      d.MonthTwoDigits(5);
      d.Day(8);
      d.Year(0);
      break;
    case 4:  // mm/dd/yyyy:hh:mm:ss, or with a two-digit year
      if (length < 17) return Corrupt(entry);
      d.MonthTwoDigits(0);
      d.Day(3);
      if (length == 19) {
        d.Year(6);
      } else {
        d.Century(6);
      }
      break;
    case 5:  // mm/dd/yy
      if (length != 8) return Corrupt(entry);
      d.MonthAt(0);
      d.Day(3);
      d.Century(6);
      break;
    case 6:  // mm/dd/yyyy or mm/dd/yy
      if (length != 8 && length != 10) return Corrupt(entry);
      d.MonthTwoDigits(0);
      d.Day(3);
      if (length == 10) {
        d.Year(6);
      } else {
        d.Century(6);
      }
      break;
    case 7:  // dd/mm/yy
      if (length != 8) return Corrupt(entry);
      d.MonthAt(3);
      d.Day(0);
      d.Century(6);
      break;
    case 8:  // dd/mm/yyyy
      if (length != 10) return Corrupt(entry);
      d.MonthAt(3);
      d.Day(0);
      d.Year(6);
      break;
    case 9:  // ddmmmyy
      if (length != 7) return Corrupt(entry);
      d.Day(0);
      d.MonthLetters(2);
      d.Century(5);
      break;
    case 11:  // dmmmyyyy or ddmmmyyyy
      if (length != 8 && length != 9) return Corrupt(entry);
      if (IsDigitNormalizeDateTime(text[1])) {
        d.DayBlankAsZero(0);
        d.MonthLetters(2);
        d.Year(5);
      } else {
        d.DayOne(0);
        d.MonthLetters(1);
        d.Year(4);
      }
      break;
    case 12:  // d/mmm/yyyy or dd/mmm/yyyy
      if (length == 10) {
        d.DayOne(0);
        d.MonthLetters(2);
        d.Year(6);
      } else if (length == 11) {
        d.Day(0);
        out[3] = text[3];
        out[4] = ToLower(text[4]);
        out[5] = ToLower(text[5]);
        d.Year(7);
      } else {
        return Corrupt(entry);
      }
      break;
    case 13: {  // mmm/dd/yyyy, "mmm d, yyyy" and the like
      if (length != 11 && length != 12) return Corrupt(entry);
      d.MonthLetters(0);
      size_t p = IsDigitNormalizeDateTime(text[3]) ? 3 : 4;
      if (!IsDigitNormalizeDateTime(d.At(p + 1))) {
        d.DayOne(p);
        p += 1;
      } else {
        d.Day(p);
        p += 2;
      }
      for (int skipped = 0; skipped < 2 && p < length && !IsDigitNormalizeDateTime(text[p]); skipped++) p++;
      d.Year(p);
      break;
    }
    case 14:  // mmm/dd/yy
      if (length != 9) return Corrupt(entry);
      d.MonthLetters(0);
      d.Day(4);
      d.Century(7);
      break;
    case 15:  // yyyymmdd
      if (length != 8) return Corrupt(entry);
      d.MonthTwoDigits(4);
      d.Day(6);
      d.Year(0);
      break;
    case 16:  // yymmdd
      if (length != 6) return Corrupt(entry);
      d.MonthTwoDigits(2);
      d.Day(4);
      d.Century(0);
      break;
    case 17:
    case 18: {  // yyyy/m/d, yyyy/mm/dd (any separators)
      if (length < 8 || length > 10) return Corrupt(entry);
      size_t dayStart;
      if (IsDigitNormalizeDateTime(text[6])) {
        d.MonthTwoDigits(5);
        dayStart = 8;
      } else {
        if (!IsDigitNormalizeDateTime(text[5])) return Corrupt(entry);
        d.MonthNumber(text[5] - '0');
        dayStart = 7;
      }
      if (dayStart + 2 <= length) {
        d.Day(dayStart);
      } else {
        d.DayOne(dayStart);
      }
      d.Year(0);
      break;
    }
    case 19:  // mmddyyyy
      if (length != 8) return Corrupt(entry);
      d.MonthTwoDigits(0);
      d.Day(2);
      d.Year(4);
      break;
    case 20:  // yyyymmddhhmmss
      if (length != 14) return Corrupt(entry);
      d.MonthTwoDigits(4);
      d.Day(6);
      d.Year(0);
      break;
    case 21:  // yymmdd-hhmmss
      if (length != 13) return Corrupt(entry);
      d.MonthTwoDigits(2);
      d.Day(4);
      d.Century(0);
      break;
    case 22:
    case 23: {  // m/d/yy h:mm, m/d/yy
      if ((code == 22 && length > 14) || (code == 23 && length < 6)) return Corrupt(entry);
      size_t next = MonthThenDay(d, 0);
      if (d.ok) d.Century(next);
      break;
    }
    case 24: {  // m/d/y
      if (length < 5) return Corrupt(entry);
      size_t next = MonthThenDay(d, 0);
      if (d.ok) d.YearFromRest(next);
      break;
    }
    case 25: {  // y/m/d with numbers of any width
      if (length < 5) return Corrupt(entry);
      size_t p;
      long year = NumberAt(text, length, 0, &p);
      if (year < 70) {
        year += 2000;
      } else if (year < 100) {
        year += 1900;
      }
      while (p < length && !IsDigitNormalizeDateTime(text[p])) p++;
      long month = NumberAt(text, length, p, &p);
      while (p < length && !IsDigitNormalizeDateTime(text[p])) p++;
      long day = NumberAt(text, length, p, &p);
      d.MonthNumber(month);
      d.DayNumber(day);
      d.YearNumber(year);
      break;
    }
    case 26: {  // m/d/yyyy
      if (length < 8) return Corrupt(entry);
      size_t next = MonthThenDay(d, 0);
      if (d.ok) d.Year(next);
      break;
    }
    case 27: {  // d/m/yyyy (any separators)
      if (length < 8) return Corrupt(entry);
      size_t monthStart;
      if (IsDigitNormalizeDateTime(text[1])) {
        d.Day(0);
        monthStart = 3;
      } else {
        d.DayOne(0);
        monthStart = 2;
      }
      size_t next;
      if (IsDigitNormalizeDateTime(d.At(monthStart + 1))) {
        d.MonthTwoDigits(monthStart);
        next = monthStart + 2;
      } else {
        if (!IsDigitNormalizeDateTime(d.At(monthStart))) return Corrupt(entry);
        d.MonthNumber(text[monthStart] - '0');
        next = monthStart + 1;
      }
      d.Year(next + 1);
      break;
    }
    case 28: {  // d/m/yy
      if (length < 6) return Corrupt(entry);
      size_t next = DayThenMonth(d, 0);
      if (d.ok) d.Century(next);
      break;
    }
    case 29: {  // d/m/y
      if (length < 5) return Corrupt(entry);
      size_t next = DayThenMonth(d, 0);
      if (d.ok) d.YearFromRest(next);
      break;
    }
    case 30:  // mmdd
      if (length != 4) return Corrupt(entry);
      d.MonthTwoDigits(0);
      d.Day(2);
      break;
    case 31:  // mm/dd
      if (length != 5) return Corrupt(entry);
      d.MonthTwoDigits(0);
      d.Day(3);
      break;
    case 32:  // mmm/dd
      if (length == 5) {
        d.DayOne(4);
      } else if (length == 6) {
        d.DayBlankAsZero(4);
      } else {
        return Corrupt(entry);
      }
      d.MonthLetters(0);
      break;
    case 33:  // dd mmm
      if (length != 6) return Corrupt(entry);
      d.DayBlankAsZero(0);
      d.MonthLetters(3);
      break;
    case 34: {  // mmm dd yyyy, "mmm d, yyyy"
      if (length != 11 && length != 12) return Corrupt(entry);
      d.MonthLetters(0);
      size_t p = text[3] == ' ' ? 4 : 3;
      if (d.At(p + 1) == ',') {
        d.DayOne(p);
        p += 1;
      } else {
        d.Day(p);
        p += 2;
      }
      if (d.At(p) == ',') p++;
      if (d.At(p) == ' ') p++;
      d.Year(p);
      break;
    }
    case 35:  // yyyy/mmm/dd
      if (length != 11) return Corrupt(entry);
      d.DayBlankAsZero(9);
      d.MonthLetters(5);
      d.Year(0);
      break;
    case 36: {  // a month name of any length, the day and the year
      d.MonthLetters(0);
      size_t p = 3;
      while (p < length && !IsDigitNormalizeDateTime(text[p])) p++;
      if (p >= length) return Corrupt(entry);
      if (!IsDigitNormalizeDateTime(d.At(p + 1))) {
        if (p + 1 >= length) return Corrupt(entry);
        d.DayOne(p);
        p += 1;
      } else {
        d.Day(p);
        p += 2;
      }
      while (p < length && !IsDigitNormalizeDateTime(text[p])) p++;
      if (p >= length) return Corrupt(entry);
      d.Year(p);
      break;
    }
    case 37: {  // seconds (or milliseconds) since 1970
      int64_t seconds;
      char dateTime[21];
      if (!EpochSecondsOfText(text, length, seconds) || !WriteDateTimeOfEpoch(seconds, dateTime))
        return Corrupt(entry);
      memcpy(out, dateTime, 11);
      out[11] = 0;
      return out;
    }
    case 38: {  // TAI64N label
      char dateTime[21];
      if (length != 24 || !WriteDateTimeOfEpoch(TAI64NToEpoch(text), dateTime)) return Corrupt(entry);
      memcpy(out, dateTime, 11);
      out[11] = 0;
      return out;
    }
    case 39:
      if (!AutoDate(text, length, out) || !FinishDate(out)) return Corrupt(entry);
      return out;
    case 40: {  // mmm dd hh:mm:ss yyyy, also with a zone name before the year
      if (length < 20) return Corrupt(entry);
      d.MonthCapitalized(0);
      size_t p = 3;
      while (p < length && !IsDigitNormalizeDateTime(text[p])) p++;
      if (p >= length) return Corrupt(entry);
      if (d.At(p + 1) == ' ') {
        d.DayOne(p);
        p += 1;
      } else {
        d.Day(p);
        p += 2;
      }
      p++;
      while (p < length && text[p] != ' ') p++;
      if (p >= length) return Corrupt(entry);
      p++;
      if (!IsDigitNormalizeDateTime(d.At(p))) p += 4;
      d.Year(p);
      break;
    }
    default:
      RaiseNoRule(ts, code, true);
  }
  // The rules of the dates without a year leave it to the profile's default year.
  if (d.ok && DateRuleReadsDefaultYear(code)) d.DefaultYear(ts);
  if (!d.ok || !FinishDate(out)) return Corrupt(entry);
  return out;
}

const char* NormalizeTime(ThreadStruct* ts, const char* text, int32_t code, LogEntry* entry) {
  if (text == nullptr) text = "";
  size_t length = strlen(text);
  char* out = ts->normalizedTimeBuffer;
  TimeBuilder t(text, length, out);
  switch (code) {
    case 1: {
      // dd/mmm/yyyy:hh:mm:ss, also in brackets; what follows the seconds (a zone, the
      // closing bracket) is no part of the time.
      if (text[0] == '[') {
        text++;
        length--;
        t = TimeBuilder(text, length, out);
      }
      if (length == 19) {
        t.Clock(11);
      } else if (length >= 20) {
        t.Clock(12);
      } else {
        return Corrupt(entry);
      }
      break;
    }
    case 2:
    case 4: {
      // mm/dd/yyyy:hh:mm:ss, yyyy/mm/dd hh:mm:ss, yyyy-mm-ddThh:mm:ss: the time follows
      // a four-digit year's separator at position 10; after a two-digit year
      // (mm/dd/yy:hh:mm:ss) it begins at position 9.
      if (length < 17) return Corrupt(entry);
      char c10 = text[10];
      t.Clock(c10 == ' ' || c10 == 'T' || c10 == ':' ? 11 : 9);
      break;
    }
    case 3:  // www mmm dd hh:mm:ss GMT-hh:mm yyyy
      if (length != 34) return Corrupt(entry);
      t.Clock(11);
      break;
    case 5:  // yyyymmddhhmmss
      if (length != 14) return Corrupt(entry);
      t.Pair(0, 8);
      t.Pair(1, 10);
      t.Pair(2, 12);
      break;
    case 6:  // yymmdd-hhmmss
      if (length != 13) return Corrupt(entry);
      t.Pair(0, 7);
      t.Pair(1, 9);
      t.Pair(2, 11);
      break;
    case 8:  // hh:mm:ss (any separators)
      // Fractions of the second (W3C logs write "17:00:00.363") are left out; without
      // that every line of such a log would be rejected.
      if (length != 8 && !(length > 9 && text[8] == '.' && IsDigitNormalizeDateTime(text[9]))) return Corrupt(entry);
      t.Clock(0);
      break;
    case 9: {  // hhmmss, leading zeros left out
      if (length > 6) return Corrupt(entry);
      char padded[6];
      memset(padded, '0', 6 - length);
      memcpy(padded + (6 - length), text, length);
      t.PairChars(0, padded[0], padded[1]);
      t.PairChars(1, padded[2], padded[3]);
      t.PairChars(2, padded[4], padded[5]);
      break;
    }
    case 10:  // h:mm:ss
      if (length == 7) {
        t.PairChars(0, '0', text[0]);
        t.Pair(1, 2);
        t.Pair(2, 5);
      } else if (length == 8) {
        t.Clock(0);
        if (out[0] == ' ') out[0] = '0';
      } else {
        return Corrupt(entry);
      }
      break;
    case 11: {  // h:m:s, perhaps followed by a zone
      if (length < 5 || length > 12) return Corrupt(entry);
      size_t p = 0;
      for (int part = 0; part < 3; part++) {
        if (p >= length) return Corrupt(entry);
        if (IsDigitNormalizeDateTime(t.At(p + 1))) {
          t.Pair(part, p);
          p += 2;
        } else {
          t.PairChars(part, '0', text[p]);
          p += 1;
        }
        if (part < 2) p++;
      }
      break;
    }
    case 12:  // hhmm
      if (length == 4) {
        t.Pair(0, 0);
        t.Pair(1, 2);
      } else if (length == 5) {
        t.Pair(0, 0);
        t.Pair(1, 3);
      } else {
        return Corrupt(entry);
      }
      t.PairChars(2, '0', '0');
      break;
    case 13:  // h:mm
      if (length != 4 && length != 5) return Corrupt(entry);
      t.PairNumber(0, NumberAt(text, length, 0));
      t.Pair(1, text[1] == ':' ? 2 : 3);
      t.PairChars(2, '0', '0');
      break;
    case 14:
    case 15: {  // h:mm:ss AM/PM, h:mm AM/PM
      bool withSeconds = code == 14;
      if (withSeconds ? (length != 10 && length != 11) : (length != 7 && length != 8)) return Corrupt(entry);
      size_t k = text[1] == ':' ? 0 : 1;
      char letter = t.At((withSeconds ? 8 : 5) + k);
      t.PairNumber(0, TwentyFourHour(NumberAt(text, length, 0), letter));
      t.Pair(1, 2 + k);
      if (withSeconds) {
        t.Pair(2, 5 + k);
      } else {
        t.PairChars(2, '0', '0');
      }
      break;
    }
    case 16: {  // seconds (or milliseconds) since 1970
      int64_t seconds;
      char dateTime[21];
      if (!EpochSecondsOfText(text, length, seconds) || !WriteDateTimeOfEpoch(seconds, dateTime))
        return Corrupt(entry);
      memcpy(out, dateTime + 12, 9);
      return out;
    }
    case 17: {  // TAI64N label
      char dateTime[21];
      if (length != 24 || !WriteDateTimeOfEpoch(TAI64NToEpoch(text), dateTime)) return Corrupt(entry);
      memcpy(out, dateTime + 12, 9);
      return out;
    }
    case 18:
      if (length < 4 || !AutoTime(text, length, out) || !FinishTime(out)) return Corrupt(entry);
      return out;
    case 19: {  // mmm dd hh:mm:ss yyyy: the third word
      if (length < 20) return Corrupt(entry);
      size_t p = 0;
      for (int word = 0; word < 2; word++) {
        while (p < length && text[p] != ' ') p++;
        if (p >= length) return Corrupt(entry);
        while (p < length && text[p] == ' ') p++;
        if (p >= length) return Corrupt(entry);
      }
      t.Clock(p);
      break;
    }
    default:
      RaiseNoRule(ts, code, false);
  }
  if (!t.ok || !FinishTime(out)) return Corrupt(entry);
  return out;
}
