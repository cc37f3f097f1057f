/*
 * Starts child programs, either waits for them or remembers their ids, and later reaps or kills
 * the remembered ones. Each start first collects children that have ended, then adds the options
 * for a child running this same program, builds a masked command line for the logs and hands the
 * unmasked arguments to the spawn. The ids of children nobody waits for sit in one process-wide
 * list behind one lock. An id leaves that list either when its child is reaped or when a caller
 * takes it out to end that child, so the two paths never wait for the same child.
 */
#include "core/spawn_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "config/globals_struct.h"
#include "core/charset.h"
#include "core/errors.h"
#include "core/ipc_files.h"
#include "core/mutex.h"
#include "core/secret_masking.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"

extern char** environ;

namespace {

// Allocated once and never freed, like the list it guards: no destructor runs at exit, so code
// that runs that late can still take the lock.
Mutex& ChildrenLock() {
  static Mutex* lock = new Mutex();
  return *lock;
}

// Children started without wait, not yet reaped.
std::vector<pid_t>& PendingChildren() {
  static std::vector<pid_t>* children = new std::vector<pid_t>();
  return *children;
}

const int kDebugProcessCategory = 25;  // "c"

bool NeedsQuotes(const sstring& a) {
  if (a.IsEmpty()) return true;
  for (const char* p = a.text; *p; p++)
    if (*p == ' ' || *p == '*' || *p == '(' || *p == ')' || *p == '[' || *p == ']') return true;
  return false;
}

// Text for people only: the child receives its arguments through argv, so quoting here has no
// effect on what runs. The need for outer quotes is judged on the raw argument: one holding x"y is
// shown as x\"y without them, while one with a blank gets both the escapes and the quotes.
sstring CommandLineText(const char* command, const std::vector<sstring>& shown) {
  sstring line(command);
  for (const sstring& a : shown) {
    line += " ";
    sstring escaped;
    for (const char* p = a.text; *p; p++) {
      if (*p == '"') escaped += "\\";
      escaped += *p;
    }
    if (NeedsQuotes(a)) line += sstring("\"") + escaped + "\"";
    else line += escaped;
  }
  return line;
}

// The options that tie a child of this program to the process tree.
void AddOwnOptions(ThreadStruct* ts, const char* command, std::vector<sstring>& arguments, bool noMasterId) {
  if (!IsOwnExecutable(ts, command)) return;
  if (!noMasterId) {
    // A "-mpi" from the caller wins: no second one is added, and BecomeMasterProcess is not
    // called.
    bool given = std::any_of(arguments.begin(), arguments.end(), [](const sstring& a) { return a == "-mpi"; });
    if (!given) {
      arguments.push_back(sstring("-mpi"));
      arguments.push_back(DecimalText(BecomeMasterProcess(ts)));
    }
  }
  // Options are only ever appended. The indexes in secretArguments, which the callers apply after
  // this step, therefore still point at the arguments they were meant for.
  arguments.push_back(sstring("-ppi"));
  arguments.push_back(DecimalText(CurrentProcessId()));
  sstring letters;
  for (int n = 1; n <= kNumDebugCategories; n++) {
    if (n == 5) continue;  // "g" stays with this process
    if (ts->GetDebugStream(n) != nullptr) letters += kDebugCategoryLetters[n];
  }
  // With no debug stream on, letters is empty and "-v" is followed by an empty argument.
  arguments.push_back(sstring("-v"));
  arguments.push_back(letters);
}

bool InCgiModeSpawnProcess(ThreadStruct* ts) {
  return GetProcessCgiMode() || (ts->gs != nullptr && ts->gs->cgiMode);
}

// Starts the child; 0 and the child's id, or the error number.
int StartChild(ThreadStruct* ts, const char* command, const std::vector<sstring>& arguments, pid_t& pid,
               const std::vector<sstring>& extraEnvironment = std::vector<sstring>()) {
  // The pointers borrow the texts of command and arguments, which have to stay unchanged until the
  // spawn call returns. Both argv and envp need the closing null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command));
  for (const sstring& a : arguments) argv.push_back(a.text);
  argv.push_back(nullptr);

  // The child's own environment: this process's, with QUORLIN_NONCGI=YES in CGI mode.
  std::vector<std::string> envStrings;
  // In CGI mode an inherited QUORLIN_NONCGI is left out of the copy, so that the one added after
  // the loop is not a second entry of the same name. The 15 is the length of that name with its
  // "=".
  bool cgi = InCgiModeSpawnProcess(ts);
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    if (cgi && strncmp(*e, "QUORLIN_NONCGI=", 15) == 0) continue;
    envStrings.emplace_back(*e);
  }
  if (cgi) envStrings.emplace_back("QUORLIN_NONCGI=YES");
  for (const sstring& e : extraEnvironment) envStrings.emplace_back(e.text);
  // Pointers are taken only once envStrings is complete: a vector that grows moves its strings,
  // which would leave earlier pointers dangling.
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // A command with a slash is a path and is started as given. The posix_spawn functions return the
  // error number instead of setting errno, which is why the result can go straight to strerror.
  if (strchr(command, '/') != nullptr)
    return posix_spawn(&pid, command, nullptr, nullptr, argv.data(), envp.data());
  // The program's own bare name starts this very program, never one of that name that
  // PATH happens to lead to (or none); the child still sees the name as its argv[0].
  if (IsOwnExecutable(ts, command))
    return posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data());
  return posix_spawnp(&pid, command, nullptr, nullptr, argv.data(), envp.data());
}

// Blocks until the child ends. A signal that interrupts the wait (EINTR) only restarts it; any
// other failure gives -1. A child killed by SIGKILL, signal 9, gives 128 + 9 = 137.
int WaitForChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// The cheap name test comes first and looks at the last path component alone, so a matching file
// name in any directory counts. Failing that, symbolic links are resolved and the full paths
// compared; realpath takes a bare name relative to the current directory, not from PATH.
bool IsOwnExecutable(ThreadStruct* ts, const char* command) {
  if (command == nullptr || *command == 0) return false;
  const char* slash = strrchr(command, '/');
  const char* base = slash != nullptr ? slash + 1 : command;
  if (ts->gs != nullptr && !ts->gs->executableName.IsEmpty() && ts->gs->executableName == base) return true;
  if (strcmp(command, "/proc/self/exe") == 0) return true;
  char self[PATH_MAX];
  // readlink writes no terminator, so one byte of the buffer is kept back for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return false;
  self[n] = 0;
  char resolved[PATH_MAX];
  if (realpath(command, resolved) == nullptr) return false;
  return strcmp(resolved, self) == 0;
}

// The empty command leaves just the arguments, so the line starts with a space, or is empty when
// there are none.
sstring ArgumentsForLog(const std::vector<sstring>& arguments, const std::set<size_t>& secretArguments) {
  sstring line = CommandLineText("", MaskSecretArguments(arguments, secretArguments));
  return line;
}

// Asks for each remembered id by itself rather than for any child, so it cannot take the exit
// status of a child that another thread is waiting for. ECHILD means the status is already gone;
// that id is dropped and counted too.
int ReapFinishedChildren() {
  MutexLockHolder hold(ChildrenLock());
  std::vector<pid_t>& children = PendingChildren();
  int collected = 0;
  for (size_t i = 0; i < children.size();) {
    int status;
    pid_t r = waitpid(children[i], &status, WNOHANG);
    if (r == children[i] || (r < 0 && errno == ECHILD)) {
      children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
      collected++;
    } else {
      i++;
    }
  }
  return collected;
}

uint32_t SpawnProcess(ThreadStruct* ts, const char* command, std::vector<sstring> arguments,
                      bool noMasterId, bool wait, const std::set<size_t>& secretArguments) {
  return SpawnProcessWithEnvironment(ts, command, std::move(arguments), noMasterId, wait, std::vector<sstring>(),
                                     secretArguments);
}

uint32_t SpawnProcessWithEnvironment(ThreadStruct* ts, const char* command, std::vector<sstring> arguments,
                                     bool noMasterId, bool wait, const std::vector<sstring>& extraEnvironment,
                                     const std::set<size_t>& secretArguments) {
  ReapFinishedChildren();
  AddOwnOptions(ts, command, arguments, noMasterId);
  // Masking comes after the own options are added and feeds every output: the messages log, the
  // debug lines and the error parameter.
  sstring shown = CommandLineText(command, MaskSecretArguments(arguments, secretArguments));
  AppendToMessagesLog(sstring("Spawning background process: ") + shown);
  if (std::ostream* d = ts->DebugLine(kDebugProcessCategory)) *d << "Spawning background process: " << shown << "\n";
  if (std::ostream* d = ts->DebugLine(kDebugProcessCategory)) *d << "Running command: " << shown << "\n";

  pid_t pid = 0;
  int error = StartChild(ts, command, arguments, pid, extraEnvironment);
  if (error != 0) {
    SetErrorParameter(ts, 1, shown);
    SetErrorParameter(ts, 2, sstring(strerror(error)));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_CREATING_PROCESS");
  }
  ts->lastSpawnedProcessId = pid;
  if (!wait) {
    // Without this entry neither ReapFinishedChildren nor EndSpawnedChildren would find the child,
    // and it would stay a zombie after it ends.
    MutexLockHolder hold(ChildrenLock());
    PendingChildren().push_back(pid);
    return static_cast<uint32_t>(pid);
  }
  // A failed wait, -1, comes out of the unsigned return type as 4294967295.
  return static_cast<uint32_t>(WaitForChild(pid));
}

void EndSpawnedChild(uint32_t child, int64_t graceMilliseconds) { EndSpawnedChildren({child}, graceMilliseconds); }

// Ids are first moved off the shared list under the lock, then waited for without it, so other
// threads can spawn and reap during the grace period. An id given twice is found once and skipped
// the second time.
void EndSpawnedChildren(const std::vector<uint32_t>& children, int64_t graceMilliseconds) {
  std::vector<pid_t> waiting;
  {
    MutexLockHolder hold(ChildrenLock());
    std::vector<pid_t>& pending = PendingChildren();
    for (uint32_t child : children) {
      pid_t pid = static_cast<pid_t>(child);
      auto found = std::find(pending.begin(), pending.end(), pid);
      if (pid <= 0 || found == pending.end()) continue;  // reaped already
      pending.erase(found);
      waiting.push_back(pid);
    }
  }
  int status;
  // Polls every 10 ms, counting sleeps rather than reading a clock. A grace of 25 checks at 0, 10,
  // 20 and 30 and then gives up; 0 checks once without sleeping.
  for (int64_t waited = 0; !waiting.empty(); waited += 10) {
    for (size_t i = 0; i < waiting.size();) {
      pid_t r = waitpid(waiting[i], &status, WNOHANG);
      if (r == waiting[i] || (r < 0 && errno != EINTR)) {
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        i++;
      }
    }
    if (waiting.empty() || waited >= graceMilliseconds) break;
    usleep(10000);
  }
  // These children have not been reaped, so their ids cannot have passed to other processes and
  // the signal reaches the right ones. SIGKILL cannot be caught, so the wait that follows needs no
  // limit of its own.
  for (pid_t pid : waiting) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// The child's id never enters the shared list, since this call reaps it itself. A result of -1 can
// also mean that the wait failed.
int RunForegroundProcess(ThreadStruct* ts, const char* command, std::vector<sstring> arguments,
                         const std::set<size_t>& secretArguments) {
  ReapFinishedChildren();
  AddOwnOptions(ts, command, arguments, false);
  sstring shown = CommandLineText(command, MaskSecretArguments(arguments, secretArguments));
  AppendToMessagesLog(sstring("Running foreground process: ") + shown);
  if (std::ostream* d = ts->DebugLine(kDebugProcessCategory)) *d << "Running command line: " << shown << "\n";
  pid_t pid = 0;
  if (StartChild(ts, command, arguments, pid) != 0) return -1;
  return WaitForChild(pid);
}
