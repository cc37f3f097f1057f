// Display formatting: one raw value (always a text) and one display specifier give the
// text people see. A specifier is a keyword ("integer", "bandwidth", "duration",
// "day_of_week", ...), a prefix form ("strftime:", "localstrftime:", "{=",
// "!Encryption:"), or a printf-style pattern with exactly one conversion. A specifier
// that matches none of them leaves the value unchanged.
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;

// The display text of value under specifier. Raises "Invalid format specifier: '...'"
// for a malformed "!Encryption:" form or a printf pattern that is not exactly one
// allowed conversion (d i u x X o f e E g G s with flags, width and precision; "%%"
// is literal text), and "format() specifier contains opening curly-equal, but no
// closing equal-curly" for a "{=" form without "=}".
sstring format(ThreadStruct* ts, const char* value, const char* specifier);

// format of value with the display_format_type option of a database field of the
// current profile (the empty specifier when the field has none).
sstring FormatByFieldDisplayType(ThreadStruct* ts, int64_t fieldNumber, const char* value);
// The same for a specifier already looked up. Forms that would reveal stored secrets in
// reports ("!decrypt", "!Encryption:<algorithm>:<any mode but encrypt>") are refused
// with "Invalid format specifier: '...'".
sstring FormatWithFieldSpecifier(ThreadStruct* ts, const char* specifier, const char* value);

// The decimal text of n with the thread's thousands divider between groups of three.
sstring FormatInteger(ThreadStruct* ts, int64_t n);

// A byte count with a unit: below the base "<n> B", else "%.2f" of the count divided by
// the base once per step and the unit K, M, G, TB, PB or EB. The base is 1024, or 1000
// when the profile's output.use_base_ten_for_byte_display is true.
sstring FormatByteSize(ThreadStruct* ts, int64_t bytes);
