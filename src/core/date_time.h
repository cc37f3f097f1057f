// Dates and times. Every point in time is whole UTC seconds since 1970-01-01 00:00:00,
// held in 64 bits, and written as the 20-character date_time text
// "dd/Mon/yyyy hh:mm:ss" (English month abbreviations, C locale). Period items write
// the fields below their unit as "_" (a month: "__/Jan/2006 __:__:__"); a day may also
// be the 11 characters "15/Jan/2006". This file also holds the calendar helpers (day of
// week, month names, TAI64N labels, period lengths) and the duration text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

// The text of second 0, also given for seconds the text cannot hold.
extern const char* const kZeroDateTimeText;

// Splits a date_time text into its fields (month 1-12). The empty text counts as
// "01/Jan/1970 00:00:00"; a text shorter than 20 characters gives 0 for every field.
// Placeholders read as 0; then a day of 0 becomes 1 and a month of 0 (or an unknown
// month name) becomes 1. Nothing else is checked: 31/Feb or hour 99 pass unchanged.
void ParseDateTimeFields(ThreadStruct* ts, const char* text, int& year, int& month, int& day,
                         int& hour, int& minute, int& second);

// The UTC seconds of a date_time text. A period item gives the first second of its
// period; a text shorter than 20 characters (the day form included) gives 0.
int64_t DateTimeToEpoch(ThreadStruct* ts, const char* text);
// The same for a text whose length is known (the text holds length characters before
// its NUL, and may hold a NUL among them). A text of the minute this thread read last
// is answered from that minute without measuring the text: a row's date_time value,
// read once a row, mostly shares its minute with the row before.
int64_t DateTimeToEpochOfLength(ThreadStruct* ts, const char* text, size_t length);

// The date_time text of UTC seconds, in the thread's temporary strings. Negative
// seconds, and seconds after 31/Dec/9999 23:59:59 (whose year has five digits), give
// kZeroDateTimeText; everything between is the real date, 2038 and later included.
char* EpochToDateTime(ThreadStruct* ts, int64_t seconds);

// The UTC seconds of calendar fields in the order of the C library's tm record (second,
// minute, hour, day of month, month 0-11, years since 1900). The civil calendar with
// the 400-year leap rule, no leap seconds. Days and hours beyond their range carry into
// the next unit; a month outside 0-11 carries into the year. A date before 1970 gives 0.
int64_t tm_to_seconds_since_1970(const struct tm* fields);

// The length in seconds of the period a date_time item stands for: a year (365 or 366
// days; also the empty item, 365 days), a month (28 to 31 days), a day, an hour, a
// minute or one second.
int64_t DateTimeBucketSeconds(const char* item);

// The seconds since 1970 of a TAI64N label given without its leading "@": the 15
// hexadecimal digits after the label's first character. The nanoseconds are not read
// and the 10-second TAI offset is not removed.
int64_t TAI64NToEpoch(const char* label);

// 0 for Sunday through 6 for Saturday (month 1-12).
int DayOfWeek(int day, int month, int year);

// 1 for "Jan" through 12 for "Dec" on an exact, case-sensitive match of the whole text;
// anything else gives 0.
int MonthNameToNumber(const char* text);
// 1 to 12 for the three letters at text (which holds at least three bytes) when they
// are a month's name as written above, or in any case when anyCase; 0 else. A few
// comparisons, not one per month: every line of a log asks.
int MonthOfThreeLetters(const char* text, bool anyCase);
// The days of the month (1-12) in that year; 0 for another month number.
int DaysInMonth(int64_t year, int month);
// True when the text is exactly a date_time text of a real second: "dd/Mon/yyyy
// hh:mm:ss" with one of the twelve month names as written there, a day that the month
// has, hours 00-23, minutes 00-59 and seconds 00-60 (a leap second). Anything else
// (an unknown month, 31/Feb, hour 99, a period item) would become another second.
bool IsValidDateTimeText(const char* text);
// "Jan" through "Dec" for 1 to 12; the empty text for any other number.
const char* MonthNumberToName(int month);

// The decimal number at the start of the text, as atoi reads it, held to the int range.
int TextToInt(ThreadStruct* ts, const char* text);

// Weekday names of the language module (lang_stats.weekdays), by their position from 0.
// LoadWeekdayNames fills the thread's map once; WeekdayNameToIndex gives 0 for a name
// it does not know, without remembering it.
void LoadWeekdayNames(ThreadStruct* ts);
int64_t WeekdayNameToIndex(ThreadStruct* ts, const char* name);

// A duration split into 365-day years, days, hours, minutes and whole seconds.
struct DurationFields {
  int64_t years = 0;
  int64_t days = 0;
  int64_t hours = 0;
  int64_t minutes = 0;
  int64_t seconds = 0;
};
// Splits seconds into the fields the duration template reads. Each unit takes the
// whole part of what is left, truncated toward zero (a negative duration gives negative
// fields); a value that is not a number counts as 0.
DurationFields SplitDuration(double seconds);

// The duration in words, as the language module's duration template
// (lang_stats.duration.calculation) writes it from the values internal.duration.years,
// days, hours, minutes, seconds (SplitDuration) and compact ("true" when longForm is
// false). The template is parsed once per thread. The values are set and the template
// evaluated under one hold of the tree lock, so threads never mix their durations.
// Returns a new parentless node that the caller frees with delete_ConfigNode.
ConfigNode* DurationText(ThreadStruct* ts, double seconds, bool longForm);
// The same as a text.
sstring DurationTextString(ThreadStruct* ts, double seconds, bool longForm);
