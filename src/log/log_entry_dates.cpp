// The time stamp of a log entry: its normalized date and time, the date_time value
// ("dd/Mon/yyyy hh:mm:ss", shifted by the profile's date offset) and the fields derived
// from it (hour of day, day of week, week and day of year).
//
// The date_time text is put together once per line in the entry's own buffers, so a
// line's dates cost no allocation, and a kept entry (a collected one) keeps its texts
// whatever the thread does with its temporary strings meanwhile.

#include <cstring>

#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/thread_struct.h"
#include "log/log_entry.h"
#include "log/log_entry_internal.h"
#include "log/log_fields_info.h"
#include "log/normalize_date_time.h"

namespace {

// Days before the first of each month in a year of 365 days.
const int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

// The month (1 to 12) of a value of the normalized shape, or 0.
int MonthByPosition(const char* v) {
  for (int i = 0; i < 12; i++)
    if (kMonths[3 * i] == v[3] && kMonths[3 * i + 1] == v[4] && kMonths[3 * i + 2] == v[5]) return i + 1;
  return 0;
}

bool HasNormalizedShape(const char* v) {
  return IsDigit(v[0]) && IsDigit(v[1]) && v[2] == '/' && v[3] != 0 && v[4] != 0 && v[5] != 0 && v[6] == '/' &&
         IsDigit(v[7]) && IsDigit(v[8]) && IsDigit(v[9]) && IsDigit(v[10]) && v[11] == ' ' && v[12] != 0 &&
         v[13] != 0 && v[14] != 0 && v[15] != 0 && v[16] != 0 && v[17] != 0 && v[18] != 0 && v[19] != 0 &&
         v[20] == 0;
}

// Whether DateOfDateTime reads the value by position (its date then comes from the
// first eleven characters alone).
bool IsReadByPosition(const char* v) { return HasNormalizedShape(v) && MonthByPosition(v) != 0; }

// The calendar date of a date_time value, as ParseDateTimeFields reads it. The value is
// nearly always the normalized text this file wrote, which is read here by position;
// anything else (the corrupt marker, a value a filter stored) goes the general way.
void DateOfDateTime(ThreadStruct* ts, const char* value, int& year, int& month, int& day) {
  const char* v = value;
  if (HasNormalizedShape(v)) {
    const int m = MonthByPosition(v);
    if (m != 0) {
      day = (v[0] - '0') * 10 + (v[1] - '0');
      if (day == 0) day = 1;
      month = m;
      year = (v[7] - '0') * 1000 + (v[8] - '0') * 100 + (v[9] - '0') * 10 + (v[10] - '0');
      return;
    }
  }
  int hour, minute, second;
  ParseDateTimeFields(ts, value, year, month, day, hour, minute, second);
}

void DebugDateLine(ThreadStruct* ts, const char* what, const char* result) {
  // Known to be off: no call to ask for the stream (every line passes here).
  if (ts->debugFlagsParsed && ((ts->debugFlags >> kParsingDebugCategory) & 1) == 0) return;
  if (std::ostream* out = ts->DebugLine(kParsingDebugCategory)) *out << what << result << "\n";
}

}  // namespace

// The value of field n as it is stored, "" when the slot holds none.
static const char* StoredText(const LogEntry& entry, int64_t n) {
  const char* text = entry.FieldText(n);
  return text != nullptr ? text : "";
}

const char* LogEntry::GetNormalizedDate(ThreadStruct* ts) {
  if (normalizedDate != nullptr) return normalizedDate;
  LogFieldsInfo* info = Fields(ts);
  const int32_t code = FormatOptions(ts)->dateFormat;
  const int64_t dateField = info->date;
  const int64_t dateTimeField = info->dateTime;
  for (int64_t n : {dateField, dateTimeField}) {
    if (n < 0) continue;
    EnsureFieldCapacity(ts, n);
    if (!IsFieldSet(n)) ComputeField(ts, n);
  }
  const char* source = StoredText(*this, dateField >= 0 ? dateField : dateTimeField);
  bool retry = dateField >= 0;
  const char* globalDate = ts->gs->globalDate.text;
  const bool hasGlobalDate = globalDate != nullptr && globalDate[0] != 0;
  if ((source[0] == 0 || source[0] == '{' || source[0] == '(') && hasGlobalDate) {
    source = globalDate;
    retry = true;
  }
  const char* result = NormalizeDate(ts, source, code, this);
  DebugDateLine(ts, "Got normalized date from date field: ", result);
  if (corruptDate && retry) {
    DebugDateLine(ts, "Retrying with date_time field", "");
    corruptDate = false;
    result = NormalizeDate(ts, StoredText(*this, dateTimeField), code, this);
    DebugDateLine(ts, "Got normalized date from date_time field: ", result);
  }
  if (corruptDate && hasGlobalDate) {
    corruptDate = false;
    result = NormalizeDate(ts, globalDate, code, this);
    DebugDateLine(ts, "Got normalized date from global date: ", result);
  }
  if (result == kCorruptDateMarker) {
    normalizedDate = kCorruptDateMarker;
  } else {
    memcpy(normalizedDateText, result, sizeof normalizedDateText);
    normalizedDateText[sizeof normalizedDateText - 1] = 0;
    normalizedDate = normalizedDateText;
  }
  return normalizedDate;
}

const char* LogEntry::GetNormalizedTime(ThreadStruct* ts) {
  if (normalizedTime != nullptr) return normalizedTime;
  LogFieldsInfo* info = Fields(ts);
  const int32_t code = FormatOptions(ts)->timeFormat;
  const int64_t timeField = info->time;
  const int64_t dateTimeField = info->dateTime;
  const char* source = "00:00:00";
  if (timeField >= 0) {
    for (int64_t n : {timeField, dateTimeField}) {
      if (n < 0) continue;
      EnsureFieldCapacity(ts, n);
      if (!IsFieldSet(n)) ComputeField(ts, n);
    }
    source = StoredText(*this, timeField);
  }
  // A date found unreadable before stays so whatever the time gives: the flag tells the
  // log reader to reject the line.
  const bool dateWasCorrupt = corruptDate;
  corruptDate = false;
  const char* result = NormalizeTime(ts, source, code, this);
  DebugDateLine(ts, "Got normalized time from time field: ", result);
  if (corruptDate && dateTimeField >= 0) {
    DebugDateLine(ts, "Retrying with date_time field", "");
    corruptDate = false;
    result = NormalizeTime(ts, StoredText(*this, dateTimeField), code, this);
    DebugDateLine(ts, "Got normalized time from date_time field: ", result);
  }
  corruptDate = corruptDate || dateWasCorrupt;
  if (result == kCorruptDateMarker) {
    normalizedTime = kCorruptDateMarker;
  } else {
    memcpy(normalizedTimeText, result, sizeof normalizedTimeText);
    normalizedTimeText[sizeof normalizedTimeText - 1] = 0;
    normalizedTime = normalizedTimeText;
  }
  return normalizedTime;
}

namespace {

// The date_time text this thread last assembled from the texts its date and time were
// read from, with those texts and their rules: a log's lines come in order, and most
// share their second with the line before, which then needs no rule run. The rules of a
// date without a year read the profile's default year as well, so their dates are never
// kept.
struct LastDateTime {
  static constexpr size_t kTextBytes = 48;
  // A text a rule read: the date's, the time field's, and the date_time field's when
  // the time was read from it at the second try. A kept text is shorter than
  // kTextBytes and ends with its NUL (a longer one leaves nothing kept).
  struct Source {
    bool read = false;
    char text[kTextBytes] = {};
    bool Same(bool readNow, const char* now) const {
      return read == readNow && (!read || strcmp(text, now) == 0);
    }
    bool Keep(bool readNow, const char* now) {
      read = readNow;
      size_t length = readNow ? strnlen(now, kTextBytes) : 0;
      if (length == kTextBytes) return false;
      memcpy(text, now, length);
      text[length] = 0;
      return true;
    }
  };
  bool have = false;
  int32_t dateCode = 0;
  int32_t timeCode = 0;
  Source date, time, dateTime;
  // The date_time text kept is the date's text kept, read from the same field (a log
  // with no date field of its own): the date's comparison answers for both.
  bool dateTimeIsDate = false;
  // The time text kept failed at the time rule's first try (the date_time text gave the
  // time): the rule reads nothing but its text and code, so the same text fails again.
  bool timeFailsFirstTry = false;
  char result[21] = {};
  // The normalized date last read from a date text whose rule reads only the text's
  // first characters (its day part, DayPartLength): a line whose date text differs from
  // it only after them, in its time, has the same date.
  struct Day {
    bool have = false;
    int32_t code = 0;
    size_t length = 0;
    char text[12] = {};
    char normalized[12] = {};
  } day;
};
thread_local LastDateTime lastDateTime;

// The number of leading characters of a date text that its date rule reads when, with the
// text's length, they alone decide the date; 0 for a rule or a text that reads otherwise.
// dd/mmm/yyyy:hh:mm:ss, perhaps in brackets: a text of at least twelve characters (not
// nineteen, the one-digit day with its time) is read by position in its first eleven.
size_t DayPartLength(int32_t dateCode, const char* text) {
  if (dateCode != 1) return 0;
  const size_t skip = text[0] == '[' ? 1 : 0;
  const size_t rest = strlen(text + skip);
  return rest >= 12 && rest != 19 ? skip + 11 : 0;
}

// A text the date rule reads as it is: a missing date ("", "{...}", "(...)") may be
// read from the log's global date instead.
bool IsPlainDateSource(const char* text) { return text[0] != 0 && text[0] != '{' && text[0] != '('; }

}  // namespace

bool LogEntry::TakeRepeatedDateTime(ThreadStruct* ts) {
  // The parsing debug lines show each rule's result: the rules run then. (Asked without
  // keeping the answer for the line, as the date rules' own lines ask.)
  if (corruptDate || normalizedDate != nullptr || normalizedTime != nullptr ||
      ts->GetDebugStream(kParsingDebugCategory) != nullptr)
    return false;
  LogFieldsInfo* info = Fields(ts);
  const int32_t dateCode = FormatOptions(ts)->dateFormat;
  const int32_t timeCode = FormatOptions(ts)->timeFormat;
  if (DateRuleReadsDefaultYear(dateCode) || info->dateTime < 0) return false;
  // The fields the date and time rules read, worked out as they would.
  for (int64_t f : {info->date, info->dateTime, info->time}) {
    if (f < 0) continue;
    EnsureFieldCapacity(ts, f);
    if (!IsFieldSet(f)) ComputeField(ts, f);
  }
  const char* date = StoredText(*this, info->date >= 0 ? info->date : info->dateTime);
  if (!IsPlainDateSource(date)) return false;
  const bool hasTime = info->time >= 0;
  const char* time = hasTime ? StoredText(*this, info->time) : "00:00:00";
  const char* dateTime = StoredText(*this, info->dateTime);
  LastDateTime& last = lastDateTime;
  const bool sameTime = last.have && last.timeCode == timeCode && last.time.Same(hasTime, time);
  if (sameTime && last.dateCode == dateCode && last.date.Same(true, date) &&
      ((last.dateTimeIsDate && dateTime == date) || last.dateTime.Same(last.dateTime.read, dateTime))) {
    memcpy(dateTimeTextBuffer, last.result, sizeof dateTimeTextBuffer);
    dateTimeText = dateTimeTextBuffer;
    return true;
  }
  // Read as GetNormalizedDate and GetNormalizedTime read them, where the date reads at
  // the first try; any other way is theirs.
  const char* normalized;
  const size_t dayLength = DayPartLength(dateCode, date);
  if (dayLength != 0 && last.day.have && last.day.code == dateCode && last.day.length == dayLength &&
      memcmp(last.day.text, date, dayLength) == 0) {
    normalized = last.day.normalized;
  } else {
    normalized = NormalizeDate(ts, date, dateCode, nullptr);
    if (normalized == kCorruptDateMarker) return false;
    if (dayLength != 0) {
      last.day.code = dateCode;
      last.day.length = dayLength;
      memcpy(last.day.text, date, dayLength);
      memcpy(last.day.normalized, normalized, sizeof last.day.normalized);
      last.day.normalized[sizeof last.day.normalized - 1] = 0;
      last.day.have = true;
    }
  }
  memcpy(normalizedDateText, normalized, sizeof normalizedDateText);
  normalizedDateText[sizeof normalizedDateText - 1] = 0;
  bool secondTry = false;
  normalized = sameTime && last.timeFailsFirstTry ? kCorruptDateMarker : NormalizeTime(ts, time, timeCode, nullptr);
  if (normalized == kCorruptDateMarker) {
    secondTry = true;
    normalized = NormalizeTime(ts, dateTime, timeCode, nullptr);
    if (normalized == kCorruptDateMarker) return false;
  }
  memcpy(normalizedTimeText, normalized, sizeof normalizedTimeText);
  normalizedTimeText[sizeof normalizedTimeText - 1] = 0;
  normalizedDate = normalizedDateText;
  normalizedTime = normalizedTimeText;
  memcpy(dateTimeTextBuffer, normalizedDateText, 11);
  dateTimeTextBuffer[11] = ' ';
  memcpy(dateTimeTextBuffer + 12, normalizedTimeText, 8);
  dateTimeTextBuffer[20] = 0;
  dateTimeText = dateTimeTextBuffer;
  last.dateCode = dateCode;
  last.timeCode = timeCode;
  last.have = last.date.Keep(true, date) && last.time.Keep(hasTime, time) && last.dateTime.Keep(secondTry, dateTime);
  last.dateTimeIsDate = secondTry && dateTime == date;
  last.timeFailsFirstTry = secondTry;
  memcpy(last.result, dateTimeTextBuffer, sizeof last.result);
  return true;
}

namespace {
thread_local UsualDateTimeReader usualDateTimeReader;
}  // namespace

bool LogEntry::TakeUsualDateTime(ThreadStruct* ts, int64_t n) {
  // What TakeRepeatedDateTime asks first, for a log whose date and time are both read
  // by code 1 from field n alone, set already (its post-processing set it): there the
  // time's first try ("00:00:00") always fails, and its second reads the same text.
  if (corruptDate || normalizedDate != nullptr || normalizedTime != nullptr || n < 0 || n >= slotCount ||
      setFlags[n] == 0 || ts->GetDebugStream(kParsingDebugCategory) != nullptr)
    return false;
  LogFieldsInfo* info = Fields(ts);
  if (info->dateTime != n || info->time >= 0 || (info->date >= 0 && info->date != n)) return false;
  ConfigLogFormatOptionsCache* format = FormatOptions(ts);
  if (format->dateFormat != 1 || format->timeFormat != 1) return false;
  if (!usualDateTimeReader.Read(values[n], valueLengths[n], dateTimeTextBuffer)) return false;
  dateTimeText = dateTimeTextBuffer;
  return true;
}

void LogEntry::PostProcessDateTimeField(ThreadStruct* ts, int64_t n) {
  if (dateTimeText == nullptr && !TakeUsualDateTime(ts, n) && !TakeRepeatedDateTime(ts)) {
    const char* date = GetNormalizedDate(ts);
    const char* time = GetNormalizedTime(ts);
    if (date == kCorruptDateMarker || time == kCorruptDateMarker) corruptDate = true;
    if (corruptDate) {
      dateTimeText = kCorruptDateMarker;
    } else {
      memcpy(dateTimeTextBuffer, date, 11);
      dateTimeTextBuffer[11] = ' ';
      memcpy(dateTimeTextBuffer + 12, time, 8);
      dateTimeTextBuffer[20] = 0;
      dateTimeText = dateTimeTextBuffer;
    }
  }
  // Storing the text forgets the offset state, so the offset is applied to it afresh.
  // The assembled text is always twenty characters long; only the marker is measured.
  if (dateTimeText == dateTimeTextBuffer && n >= 0 && n < slotCount && valueCapacities[n] >= sizeof dateTimeTextBuffer) {
    // SetField's store of the text and its date rule, for this one field.
    memcpy(values[n], dateTimeTextBuffer, sizeof dateTimeTextBuffer);
    valueLengths[n] = sizeof dateTimeTextBuffer - 1;
    setFlags[n] = 1;
    dateOffsetApplied = false;
    epochSeconds = 0;
  } else {
    SetField(ts, n, dateTimeText, dateTimeText == dateTimeTextBuffer ? 20 : strlen(dateTimeText));
  }
  if (!corruptDate) ApplyDateOffset(ts, n);
}

namespace {

// The shift of the date_time value by a date offset (hours, not 0) not yet applied to it:
// out of line, so that the usual profile, which shifts nothing, asks only for its offset.
__attribute__((noinline)) void ShiftDateTimeField(ThreadStruct* ts, LogEntry& entry, int64_t n, int64_t offset) {
  int64_t seconds = entry.epochSeconds != 0 ? entry.epochSeconds : DateTimeToEpoch(ts, entry.values[n]);
  int64_t shift;
  char text[21];
  const char* shifted = kCorruptDateMarker;
  if (!__builtin_mul_overflow(offset, int64_t{3600}, &shift)) {
    // A shift that would end at or before the first second of 1970 is not made.
    if (seconds > -shift) seconds += shift;
    if (WriteDateTimeOfEpoch(seconds, text)) shifted = text;
  }
  entry.SetField(ts, n, shifted);
  entry.epochSeconds = seconds;
  entry.dateOffsetApplied = true;
}

}  // namespace

void LogEntry::ApplyDateOffset(ThreadStruct* ts, int64_t n) {
  const int64_t offset = ProcessingOptions(ts)->dateOffset;
  if (offset != 0 && !dateOffsetApplied) ShiftDateTimeField(ts, *this, n, offset);
}

void LogEntry::StoreDerivedNumber(ThreadStruct* ts, int64_t n, int64_t value) {
  char text[24];
  char* end = text + sizeof text;
  char* p = end;
  *--p = 0;
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  SetField(ts, n, p, static_cast<size_t>(end - p - 1));
  if (ParsingDebug(ts)) {
    SetErrorParameter(ts, 1, Fields(ts)->GetFieldInfo(n)->GetName(ts));
    SetErrorParameter(ts, 2, sstring(p));
    WriteLogDebugMessage(ts, kParsingDebugCategory, "$lang_messages.MSG_FOUND_FIELD");
  }
}

// The derived fields read the date_time value as the database stores it: computed,
// normalized and shifted by the date offset.

void LogEntry::ComputeHourOfDayField(ThreadStruct* ts) {
  LogFieldsInfo* info = Fields(ts);
  if (info->dateTime < 0 || info->hourOfDay < 0) return;
  const char* value = GetFieldValue(ts, info->dateTime);
  // A value without the hour's digits in their place (the corrupt marker) gives 0.
  int64_t hour = 0;
  if (strnlen(value, 14) == 14 && IsDigit(value[12]) && IsDigit(value[13])) hour = (value[12] - '0') * 10 + (value[13] - '0');
  StoreDerivedNumber(ts, info->hourOfDay, hour);
}

namespace {

// The weekday of the last normalized date read by this thread, by the date's text
// ("dd/Mon/yyyy "): the lines of a log mostly follow each other within a day.
struct LastWeekday {
  bool have = false;
  char date[12] = {};
  int weekday = 0;
};
thread_local LastWeekday lastWeekday;

}  // namespace

void LogEntry::ComputeDayOfWeekField(ThreadStruct* ts) {
  LogFieldsInfo* info = Fields(ts);
  if (info->dateTime < 0 || info->dayOfWeek < 0) return;
  const char* value = GetFieldValue(ts, info->dateTime);
  LastWeekday& last = lastWeekday;
  // The date part and the length of the time part decide that the value is read by
  // position, and the date part alone gives the weekday. (The kept date holds no NUL, so
  // a shorter value differs before its end.)
  if (last.have && strncmp(value, last.date, sizeof last.date) == 0 && strnlen(value + 12, 9) == 8) {
    StoreDerivedNumber(ts, info->dayOfWeek, last.weekday);
    return;
  }
  int year, month, day;
  DateOfDateTime(ts, value, year, month, day);
  // 1 is Sunday, 7 Saturday.
  const int weekday = DayOfWeek(day, month, year) + 1;
  if (IsReadByPosition(value)) {
    memcpy(last.date, value, sizeof last.date);
    last.weekday = weekday;
    last.have = true;
  }
  StoreDerivedNumber(ts, info->dayOfWeek, weekday);
}

void LogEntry::ComputeWeekOfYearField(ThreadStruct* ts, int64_t n) {
  LogFieldsInfo* info = Fields(ts);
  if (info->dateTime < 0 || n < 0) return;
  int year, month, day;
  DateOfDateTime(ts, GetFieldValue(ts, info->dateTime), year, month, day);
  // The day of the year from 0 (1 January); a value without a date, or before 1970,
  // counts as 1 January.
  int64_t dayOfYear = 0;
  if (year >= 1970 && month >= 1 && month <= 12) {
    dayOfYear = kDaysBeforeMonth[month - 1] + (month > 2 && IsLeapYear(year) ? 1 : 0) + day - 1;
  }
  // Week 1 is 1 to 7 January, whatever their weekdays.
  StoreDerivedNumber(ts, n, n == info->weekOfYear ? dayOfYear / 7 + 1 : dayOfYear);
}
