// The start of every QuorlinCL process: main settles the working directory, reads the
// debug environment variables, the leading words and the options needed before any
// configuration is read, builds the globals object and the main thread's context,
// finds the data directory and hands over to mainCore, which takes exactly one road:
// the help text, one scheduler pass, a request handed over by the web server, the CGI
// front end, or StartRunning. An error that reaches main is printed ("#### " and the
// message), written to the task's IPC value "ErrorMessage", and ends the process with
// status 255; a quiet end ("No error -- exit") gives status 0.
#pragma once

#include <cstdint>
#include <string>

#include "core/sstring.h"

class ThreadStruct;

// The process entry (program_main.cpp calls it): 0, or -1 after a caught error.
int QuorlinMain(int argc, char** argv);

// The road chooser. Returns to main after the scheduler pass, the handed-over request
// or StartRunning; ends the process itself after the help text.
void mainCore(ThreadStruct* ts, int argc, char** argv, const sstring& requestId);

// True when the master process of that id holds IPC/MasterProcessLock.<id> locked.
bool IsMasterProcessLocked(ThreadStruct* ts, int64_t pid);

// ---- Process-wide start-up state (written by main before any other thread exists) ----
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

// The help options, each accepted only as the sole argument.
bool IsHelpOption(const char* argument);

// Small text functions other subsystems use.
// True when both texts are identical to their ends.
bool string_equals(const char* a, const char* b);
// An optional "-", then decimal digits up to the first non-digit; end (when given)
// receives the position of the first character not read.
int64_t parse_signed_integer(const char* text, const char** end = nullptr);
