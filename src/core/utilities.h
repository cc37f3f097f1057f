// Small shared operations: splitting texts, listing folders, digit tests, file-name
// encoding, HTML to plain text, and the machine facts (clock, processors, memory).
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "core/sstring.h"

class ThreadStruct;

// Appends the pieces of text between occurrences of separator; the rest after the last
// occurrence is always the final piece. An empty separator gives the whole text.
void SplitByString(std::list<sstring>& pieces, const sstring& text, const sstring& separator);
// The same for one character; adjacent separators give an empty piece.
void SplitByChar(ThreadStruct* ts, std::list<sstring>& pieces, const char* text, char separator);
// Appends one entry per name in the folder, leaving out names that begin with ".";
// with fullPaths the entry is folder/name. A folder that cannot be listed adds nothing.
void ListDirectory(ThreadStruct* ts, const sstring& folder, std::list<sstring>& entries,
                   bool fullPaths);
// True when every character is a decimal digit; the empty text gives true.
bool IsAllDigits(const char* text);
// True when the two texts have the same length and are equal once every ASCII letter of
// both is lowered (field names, format names).
bool strings_equal_ignore_case(const char* a, const char* b);
// Text order without regard to ASCII case (A-Z read as a-z), bytes compared unsigned:
// negative, 0 or positive as strcmp.
int compare_ignoring_ascii_case(const char* a, const char* b);
// Letters and digits stay (letters lowered); every other byte becomes two lowercase
// hexadecimal digits.
sstring EncodeAsFileName(const sstring& text);
// Replaces every occurrence of needle in s, left to right, without scanning the inserted
// text again; an empty needle changes nothing.
void ReplaceEvery(std::string& s, const std::string& needle, const std::string& with);
// One component (a name or a value) of a URL query, decoded once: "+" is a blank and
// "%XX" the byte XX; a "%" not followed by two hexadecimal digits stays. The result may
// hold NUL bytes (from "%00"); callers decide whether to accept them.
std::string DecodeQueryComponent(const std::string& text);
// The path without one trailing "/" (the root "/" stays).
sstring WithoutTrailingSlash(const char* path);
// Removes "<br />", turns "<hr>" into 60 dashes, removes "<pre>\n" and "</pre>".
sstring HTMLToPlainText(const sstring& text);

class ConfigNode;

// A new parentless string node holding the node's string value, with its backslash
// escapes resolved when it has any.
ConfigNode* UnescapeNodeValue(ThreadStruct* ts, ConfigNode* node);
// The name of the report table being generated (volatile.report_table_name); the lookup
// error when it is not set.
sstring GetReportTableName(ThreadStruct* ts);

// The C library's text for an errno value.
sstring ErrnoText(int error);
// The name of the user the program runs as; its user id in digits when the system has
// no name for it.
sstring RunningUserName();

// Microseconds from a fixed point; monotonic, never wraps. Only differences count.
int64_t MicrosecondClock();
int64_t ProcessorCount();
int64_t TotalPhysicalMemory();
