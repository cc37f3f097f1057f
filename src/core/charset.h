// The messages log and charset conversion.
//
// Messages log: when message logging is on (QUORLIN_MESSAGE_LOGGING exactly "1" at
// start-up), processes note the milestones of their life in "Messages.log" of the data
// directory, one line "date_time=<dd/mm/yyyy hh:mm:ss> | pid=<pid> | message=<text>".
// Each line is one write() to a descriptor opened with O_APPEND, so lines of several
// processes never mix; the threads of a process are serialised by one lock. Lines end
// with LF. Secrets must never be passed here: callers mask them first (see
// core/secret_masking.h).
//
// Charset conversion goes through glibc iconv. The UTF-16 side of the per-thread
// converters is "UTF-16LE" (16-bit units, little-endian as on every supported machine).
// The local code page of the platform is UTF-8, so the ANSI and OEM conversions are the
// identity.
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;

// Message logging, off until turned on (by main, from QUORLIN_MESSAGE_LOGGING).
void SetMessageLogging(bool on);
bool GetMessageLogging();
// Turns message logging on when the environment value is exactly "1".
void SetMessageLoggingFromEnvironment();

// Appends one line when message logging is on; otherwise nothing. Needs no context. A
// log that cannot be opened loses the message silently. Line breaks inside the message
// are written as blanks, so every message stays one line.
void AppendToMessagesLog(const char* message);
void AppendToMessagesLog(const sstring& message);

// Identity under a UTF-8 locale (copies).
sstring ANSIToUTF8(const char* text);
sstring UTF8ToANSI(const char* text);
sstring UTF8ToOEM(const char* text);

// Converts the text (up to its NUL) from charset `from` to charset `to`; characters
// that cannot be converted are skipped ("//IGNORE"). A name iconv does not know raises
// "Error creating converter to convert from charset 'F' to charset 'O': <error>".
// The output grows as needed, so conversions into wider encodings are never cut.
sstring ConvertCharset(ThreadStruct* ts, const char* text, const char* from, const char* to);

// UTF-16LE text of units 16-bit units (or up to its 16-bit zero when units < 0) to
// UTF-8, NUL-terminated, in the thread's conversion buffer (valid until the thread's
// next conversion).
const char* ConvertUCS2ToUTF8(ThreadStruct* ts, const uint16_t* text, int64_t units = -1);
// UTF-8 text to UTF-16LE ending with a 16-bit zero, in the same buffer.
const uint16_t* ConvertUTF8ToUCS2(ThreadStruct* ts, const char* text);
