// Small operations every subsystem uses on numbers, texts and paths: numbers as decimal
// text without allocation, byte sizes with unit suffixes, the labels under which items
// are shown, the escapes that keep text from being expanded as Tarvic, wildcard
// patterns, file tests, task file names, sleeping and the debug-line time stamp.
//
// Results marked "temporary" live in the thread's temporary strings; those marked
// "number buffer" live in a small per-thread buffer until the next such call on the
// same thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/sstring.h"

class ThreadStruct;

// ---- Number texts ----
// Decimal digits, "-" before a negative value. Number buffer; allocates nothing.
const char* IntToText(ThreadStruct* ts, int64_t value);
// Decimal digits; the empty text for a negative value. Number buffer.
const char* NonNegativeIntToText(ThreadStruct* ts, int64_t value);
// Temporary texts.
char* IntToTempString(ThreadStruct* ts, int64_t value);
char* TwoDigitToTempString(ThreadStruct* ts, int64_t value);
char* UnsignedToTempString(ThreadStruct* ts, uint64_t value);
char* DoubleToTempString(ThreadStruct* ts, double value);

// Fills ts->thousandsDivider and ts->decimalDivider once per thread (the decimal
// divider is never empty afterwards).
void ComputeNumberDividers(ThreadStruct* ts);

// ---- Byte sizes ----
// A byte count from a text such as "10", "10 MB", "5kB", "1.5G", "300 bytes". The units
// k, M, G, T are read in any case, with an optional "i" and "b"/"B" ("5kB" is 5 x base);
// a lone "B"/"b"/"bytes" means bytes; a bare number, or any other ending, counts in
// units of the base (kilobytes). A decimal fraction is accepted. The base is 1024, or
// 1000 when the current profile displays byte sizes in base ten. A text without a
// number gives 0; a size beyond the 64-bit range raises an error.
int64_t ParseByteSize(ThreadStruct* ts, const char* text);
int64_t ParseByteSizeWithBase(ThreadStruct* ts, const char* text, int64_t base);

// ---- Labels ----
sstring DateRangeLabel(ThreadStruct* ts, const sstring& item);
sstring NetworkLabel(const sstring& item);
sstring PageLabel(ThreadStruct* ts, const sstring& item);

// True when the value fits a signed integer of that many bits (0 or 64 and more: always).
bool FitsSignedBits(int64_t value, int32_t bits);

// ---- Numbers in log data ----
// The value of a log field that feeds an integer database field: blanks around it, an
// optional sign, decimal digits and an optional decimal fraction (cut toward zero).
// "", "-" and "(empty)" stand for no value and read as 0. False for any other text
// ("12abc", "Wget/1.0", "1e5") and for a value that does not fit a signed integer of
// that many bits (0 or 64: 64 bits).
bool ParseLogInteger(const char* text, int32_t bits, int64_t& value);
// The same for a float database field: a decimal number with an optional exponent; an
// infinite or unreadable value is false.
bool ParseLogFloat(const char* text, double& value);

// ---- Escapes and encodings ----
// Every "$" becomes "\$", so that a value stored in the configuration (such as an error
// parameter) is shown, not expanded.
char* EscapeDollars(ThreadStruct* ts, const char* text);
sstring EscapeDollars(const sstring& value);
// "{=" -> "\{=", "=}" -> "=\}", "$" -> "\$": outside text placed into a message that is
// expanded later is thus only shown, never run.
char* EscapeExpressionMarkers(ThreadStruct* ts, const char* text);
sstring EscapeExpressionMarkers(const sstring& text);
// Outside text for an error message: the expression markers escaped as above, and every
// "%" written "%25", since a registered message is URL-decoded once; the text is then
// shown exactly as it came, never run and never decoded.
sstring EscapeForMessage(const sstring& text);
// "\n", "\r", "\t" decoded; a "\" before any other character is dropped (the character
// stays); a final "\" is dropped. Temporary (the text itself when it holds no "\").
const char* UnescapeBackslashes(ThreadStruct* ts, const char* text);
// Every byte as "%XX" (uppercase hex). Temporary.
char* PercentEncodeAll(ThreadStruct* ts, const char* text);
// Every "\\" becomes "\", left to right, without overlap. Temporary.
char* CollapseDoubleBackslashes(ThreadStruct* ts, const sstring& path);
// ASCII capitals lowered; every byte that is not an ASCII letter or digit becomes "_".
char* ToIdentifier(ThreadStruct* ts, const char* text);
// Encodes a value for the command-line text the configuration reader parses: " " ->
// %20, CR LF -> %0A, "+" -> %2B (with encodePlus), backslash-quote -> %22, "\" -> %5c,
// "#" -> %23. Temporary.
char* EncodeCommandLineValue(ThreadStruct* ts, const sstring& value, bool encodePlus);
// A regular expression for a wildcard pattern ("?" one character, "*" any run),
// matching ASCII letters in either case; anchored adds "^" and "$". Temporary.
char* WildcardToRegexp(ThreadStruct* ts, const sstring& pattern, bool anchored);
// All the texts joined, in order; the list ends with a null entry. Temporary.
char* ConcatStrings(ThreadStruct* ts, const char* const* texts);

// ---- Files, folders and task names ----
bool FileExists(ThreadStruct* ts, const char* path);
bool FileExists(ThreadStruct* ts, const sstring& path);
// Seconds since the last modification; -1 when it does not exist, 0 for "".
int64_t FileAgeSeconds(ThreadStruct* ts, const char* path);
int64_t FileAgeSeconds(ThreadStruct* ts, const sstring& path);
bool IsDirectory(ThreadStruct* ts, const char* path);
bool IsDirectory(ThreadStruct* ts, const sstring& path);
// The folder path in canonical form: "\" turned into "/", trailing blanks and line
// ends removed, and a "/" appended when it names an existing folder.
sstring NormalizeDirectoryPath(ThreadStruct* ts, const sstring& path);
bool IPCFileExists(ThreadStruct* ts, const char* name);
// The file mode for octal permissions read from a security.*_permissions preference
// (only the permission bits). Modes are passed to open/mkdir; the umask is never set.
unsigned ModeForPermissions(int64_t permissions);
// "Task-<id>-" (number buffer) and data directory + "IPC/" + that (temporary).
const char* TaskIdPrefix(ThreadStruct* ts, int64_t taskId);
const char* TaskIPCPathPrefix(ThreadStruct* ts, int64_t taskId);
// The arguments that make a child of this executable find the same data directory:
// {"-laid", <data directory>} when it is not the default, else none.
std::vector<sstring> VedIvuzidarInfoArguments();

// ---- Process and time ----
int64_t CurrentProcessId();
// Sleeps the whole count.
void SleepMilliseconds(uint64_t milliseconds);
// The process start time (seconds since 1970) read by TimestampText; set by main.
void SetProcessStartTime(int64_t secondsSince1970);
int64_t GetProcessStartTime();
// Local time "%d/%b/%Y %H:%M:%S" + "][" + seconds since the start + "s".
sstring TimestampText();
// The process current time: seconds since 1970 as last refreshed (by a new globals
// object, the housekeeping pass, the scheduler's check, log processing); the schedule
// and the relative date filters read it. Refresh sets it to now and returns it.
int64_t RefreshProcessCurrentTime();
int64_t GetProcessCurrentTime();
// Whether the request is served by the system's own web server (set by the server).
void SetServedByOwnWebServer(bool on);
// The program's own URL used in form actions: the globals' executableName, without any
// ".exe" when the system's own web server serves the request. Cached per globals object.
sstring GetScriptURL(ThreadStruct* ts);
size_t ReadBytes(ThreadStruct* ts, FILE* file, void* buffer, size_t count);
