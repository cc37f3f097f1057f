// Reading the date or the time of a log text by its format code (the codes of
// date_time_format_codes.h) into the system's own forms: dates as dd/Mon/yyyy (English
// month abbreviations), times as hh:mm:ss on the 24-hour clock. A text that does not
// fit its format gives the corrupt marker "{corrupt}" and, with an entry, sets the
// entry's corrupt-date flag; reading a text never raises. A code without a rule (date
// code 10, time code 7, a number outside the tables) raises ERROR_LOG_DATE_FORMAT or
// ERROR_LOG_TIME_FORMAT with the format's name.
//
// Both run for every log line: the fixed layouts only check the length and copy
// characters by position into the thread's result buffers, without allocating.
#pragma once

#include <cstddef>
#include <cstdint>

class ThreadStruct;
class LogEntry;

extern const char* const kCorruptDateMarker;

// The normalized date in the thread's date buffer (valid until the thread's next
// NormalizeDate), or kCorruptDateMarker.
const char* NormalizeDate(ThreadStruct* ts, const char* text, int32_t dateFormatCode, LogEntry* entry);
// The date rule of the code completes its dates with the profile's default year, so its
// result depends on more than the text it reads.
inline bool DateRuleReadsDefaultYear(int32_t dateFormatCode) { return dateFormatCode >= 30 && dateFormatCode <= 33; }
// The normalized time in the thread's time buffer (valid until the thread's next
// NormalizeTime), or kCorruptDateMarker.
const char* NormalizeTime(ThreadStruct* ts, const char* text, int32_t timeFormatCode, LogEntry* entry);

// Reads the usual form of web logs' time stamps as date and time code 1 read it, when
// both come from the same text: "dd/Mon/yyyy:hh:mm:ss", perhaps after a "[", and
// nothing after the seconds: a two-digit day, a month name as the table writes it
// ("Oct", not "oct"), a four-digit year, the separators in their places, a real day and
// a real second. Read answers true, with the date_time text "dd/Mon/yyyy hh:mm:ss" in
// out (21 bytes with the NUL), only for such a text; any other is left to NormalizeDate
// and NormalizeTime (which may still read it). A log's lines mostly repeat the second,
// or at least the day, of the line before: the last text and the last day read are kept,
// a repeat is not checked again, and of a new second of the kept day only the clock is.
class UsualDateTimeReader {
 public:
  // text: length bytes and a NUL after them.
  bool Read(const char* text, size_t length, char* out);

 private:
  // Read for a text whose day part is not the one kept: a, d its bytes 0 to 7 and 7 to 10.
  bool ReadNewDay(const char* text, uint64_t a, uint32_t d, char* out);
  // The last text read (its twenty bytes) and the last day part ("dd/Mon/yyyy", bytes 0
  // to 10) found a real day.
  bool haveText_ = false;
  uint64_t text0_ = 0, text8_ = 0;
  uint32_t text16_ = 0;
  bool haveDay_ = false;
  uint64_t day0_ = 0;
  uint32_t day7_ = 0;
};

// Writes the date_time text "dd/Mon/yyyy hh:mm:ss" of UTC seconds since 1970 into out
// (21 bytes with the NUL). False, with nothing written, for negative seconds and for
// seconds after 31/Dec/9999 23:59:59, whose year has no four-digit form.
bool WriteDateTimeOfEpoch(int64_t seconds, char* out);

