// Log date and time format names and their codes. The codes are stored by callers (the
// log-format options cache, the field records, compiled expressions) and stay fixed.
// Reading a date or time text by its code is normalize_date_time.h's.
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;

// Names by code; index 0 is empty. 40 date formats, 19 time formats.
extern const char* const kLogDateFormatNames[41];
extern const char* const kLogTimeFormatNames[20];

// The code (1-40) of a date format name, compared exactly (case-sensitive) after the
// aliases; an unknown name raises ERROR_LOG_DATE_FORMAT with the name as param1.
int32_t DateFormatNameToCode(ThreadStruct* ts, const sstring& name);
// The code (1-19) of a time format name; an unknown name raises ERROR_LOG_TIME_FORMAT.
int32_t TimeFormatNameToCode(ThreadStruct* ts, const sstring& name);
