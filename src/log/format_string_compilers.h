// Format strings of servers turned into a profile's log format: the Apache LogFormat
// %-codes, the EZproxy %-codes and the %-codes of named columns of the proxy custom
// format. Each compiler adds the log fields of the codes in the order of their capture
// groups (group i + 1 fills the field at position i of log.fields), writes the date and
// time formats the codes imply, and writes the parsing regular expression built from
// the string.
//
// A string that cannot be compiled raises ERROR_UNRECOGNIZED_FORMAT_CODE: an unknown
// code, a "%" or "\" at the very end, a "%{" without its "}". A string that would give
// one field two capture groups raises ERROR_FORMAT_STRING_FIELD_TWICE, since every group
// after the second one would fill the wrong field. A line's date and time come from the
// first code that gives them both (a date_time, or a date and a time together); a later
// code that gives them again is matched as text and adds no field and no format.
#pragma once

#include <cstdint>

class ThreadStruct;

void CompileApacheFormatString(ThreadStruct* ts, const char* formatString);
void CompileEZproxyFormatString(ThreadStruct* ts, const char* formatString);
void CompileProxyCustomFormatString(ThreadStruct* ts, const char* formatString);

// Compiles the string with the compiler of the library's format of that name
// (apache_custom, ez_proxy_custom, tessaly_custom); false, with nothing changed, for a
// format that is not made from a format string.
bool CompileFormatStringOf(ThreadStruct* ts, const char* formatName, const char* formatString);

// Moves the field of that name (made safe first; created when missing) to the position
// in log.fields, or to the end when the position is at or past the number of fields.
void ReorderLogField(ThreadStruct* ts, const char* name, int64_t position);
