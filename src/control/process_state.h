// What every part of a QuorlinCL process may ask about the process itself: the start-up
// state that main records before any other thread exists (how the program was started,
// the executable's name and folder, the main thread's context), the program's own path
// for starting children, and the run's standard output. Start-up (src/program) writes
// the state; everything else only reads it.
#pragma once

#include <cstdint>
#include <string>

#include "core/sstring.h"

class ThreadStruct;

// The state main records (see WritableProcessState).
struct ProcessStartupState {
  sstring executableName = "quorlin";
  bool subordinate = false;
  bool background = false;
  bool noncgiWord = false;
  bool cgiEnvironmentSeen = false;
  bool configParseDebugging = false;
  sstring verboseForChildren;
  sstring dataDirectoryOverride;
  ThreadStruct* mainThread = nullptr;
};

// For main only, before any other thread exists.
ProcessStartupState& WritableProcessState();

// The executable's file name without its folder ("quorlin" when argument 0 is empty).
sstring GetExecutableName();
// Leading word "subordinate": this process is the web server's subordinate child.
bool IsSubordinateProcess();
// Leading word "background", or a run that served as a parsing server.
bool IsBackgroundProcess();
void SetBackgroundProcess(bool on);
// One of the CGI variables (HTTP_HOST, HTTP_REFERER, REMOTE_HOST, REMOTE_USER,
// QUERY_STRING, HTTP_COOKIE) was set.
bool IsCgiEnvironmentSeen();
// QUORLIN_CONFIG_PARSING_DEBUG was set.
bool IsConfigParseDebugging();
// The letters given with -v, for threads and children started later.
sstring GetVerboseLettersForChildren();
// The main thread's context while main runs; null before and after.
ThreadStruct* GetMainThreadStruct();
// The folder of the running executable; empty when the system does not tell.
std::string ExecutableFolder();

// The program itself, as children of it are started: the absolute path of the running
// executable.
sstring own_executable_command();

// Writes an action's text to the run's standard output at once.
void WriteActionOutput(ThreadStruct* ts, const char* text);

// Small text functions other subsystems use.
// True when both texts are identical to their ends.
bool string_equals(const char* a, const char* b);
// An optional "-", then decimal digits up to the first non-digit; end (when given)
// receives the position of the first character not read. A number past the int64 range
// clamps to INT64_MAX or INT64_MIN.
int64_t parse_signed_integer(const char* text, const char** end = nullptr);
