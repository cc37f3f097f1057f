// Reading the date or the time of a log text by its format code (the codes of
// date_time_format_codes.h) into the system's own forms: dates as dd/Mon/yyyy, times
// as hh:mm:ss. A text that does not fit its format gives the corrupt marker
// "{corrupt}" (and, with an entry, sets the entry's corrupt-date flag).
//
// Minimal for now: the rules of date code 3 ("yyyy/mm/dd hh:mm:ss", which also reads
// yyyy-mm-dd texts) and of time codes 2 and 4, which SSQL date constants use. The other
// codes come with the log-entry work and raise "Internal: ... not available yet" until
// then.
#pragma once

#include <cstdint>

class ThreadStruct;
class LogEntry;

extern const char* const kCorruptDateMarker;

// The date in the thread's temporary strings, or kCorruptDateMarker.
const char* NormalizeDate(ThreadStruct* ts, const char* text, int32_t dateFormatCode, LogEntry* entry);
// The time in the thread's temporary strings, or kCorruptDateMarker.
const char* NormalizeTime(ThreadStruct* ts, const char* text, int32_t timeFormatCode, LogEntry* entry);
