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

#include "control/process_state.h"
#include "core/sstring.h"

class ThreadStruct;

// The process entry (program_main.cpp calls it): 0, or -1 after a caught error.
int QuorlinMain(int argc, char** argv);

// The road chooser. Returns to main after the scheduler pass, the handed-over request
// or StartRunning; ends the process itself after the help text.
void mainCore(ThreadStruct* ts, int argc, char** argv, const sstring& requestId);

// True when the master process of that id holds IPC/MasterProcessLock.<id> locked.
bool IsMasterProcessLocked(ThreadStruct* ts, int64_t pid);

// The help options, each accepted only as the sole argument.
bool IsHelpOption(const char* argument);
