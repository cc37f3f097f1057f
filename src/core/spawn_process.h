// Starting child processes. Children are started with posix_spawn and an argument
// vector: no shell ever sees the arguments, so none of their characters has a meaning
// beyond being text. When the command is this program itself (its file name equals the
// globals' executableName, or it is /proc/self/exe), the child gets "-mpi" <master id>,
// "-ppi" <this process's id> and "-v" <the debug letters on in this thread> after the
// caller's arguments, which ties it to this process tree; given by its bare name, it is
// started from /proc/self/exe rather than looked up in PATH. In CGI mode the child's own
// environment gets QUORLIN_NONCGI=YES.
//
// Arguments marked secret are passed to the child unchanged but are written as "<hidden>"
// in Messages.log and in debug lines; so are the values of secret options, by the one
// rule of core/secret_masking.h.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "core/sstring.h"

class ThreadStruct;

// Starts command with the arguments. With wait: waits for the child and returns its
// exit code (a child ended by a signal gives 128 + the signal number). Without wait:
// returns the child's id; the child is reaped later (ReapFinishedChildren, which every
// spawn also runs). secretArguments holds indexes into arguments. A child that cannot
// be started raises ERROR_CREATING_PROCESS with param1 the (masked) command line.
uint32_t SpawnProcess(ThreadStruct* ts, const char* command, std::vector<sstring> arguments,
                      bool noMasterId, bool wait,
                      const std::set<size_t>& secretArguments = std::set<size_t>());

// SpawnProcess with variables added to the child's own environment ("NAME=value"), so
// that a value meant for the child alone never passes through a command line or this
// process's environment.
uint32_t SpawnProcessWithEnvironment(ThreadStruct* ts, const char* command, std::vector<sstring> arguments,
                                     bool noMasterId, bool wait, const std::vector<sstring>& extraEnvironment,
                                     const std::set<size_t>& secretArguments = std::set<size_t>());

// Waits up to graceMilliseconds for a child started without wait to end, then kills it
// (SIGKILL) and reaps it. A child already reaped is left alone.
void EndSpawnedChild(uint32_t child, int64_t graceMilliseconds);
// The same for several children together: they share the one grace period.
void EndSpawnedChildren(const std::vector<uint32_t>& children, int64_t graceMilliseconds);

// Starts command with the arguments and waits for it; returns its exit code, or -1
// when it cannot be started (nothing is raised). The options for the program itself are
// always added.
int RunForegroundProcess(ThreadStruct* ts, const char* command, std::vector<sstring> arguments,
                         const std::set<size_t>& secretArguments = std::set<size_t>());

// Collects the exit status of children started without wait that have ended, so none
// stays a zombie. Returns how many were collected.
int ReapFinishedChildren();

// True when command starts this program itself.
bool IsOwnExecutable(ThreadStruct* ts, const char* command);

// The arguments as one line for logs: each after a space, quoted when it holds a
// blank, "*", "(", ")", "[" or "]" or is empty, with double quotes escaped; secret
// arguments written "<hidden>".
sstring ArgumentsForLog(const std::vector<sstring>& arguments, const std::set<size_t>& secretArguments);
