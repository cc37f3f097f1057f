// Helpers shared by the tests: a process-like context (globals object plus its first
// thread context) and scratch folders that clean up after themselves.
#pragma once

#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/globals_struct.h"
#include "core/ipc_files.h"
#include "core/make_directory.h"
#include "program/runtime_services_install.h"
#include "core/errors.h"
#include "core/thread_struct.h"

// Connects the runtime to the subsystems above it, as the program's start-up does;
// every context of the tests is built after it. Contexts built on several threads at
// once install one after the other: an install reads and rewrites the tables of hooks.
inline GlobalsStruct* NewGlobalsWithServices() {
  static std::mutex installing;
  {
    std::lock_guard<std::mutex> hold(installing);
    InstallRuntimeServices();
  }
  return new GlobalsStruct();
}

struct TestContext {
  GlobalsStruct* gs;
  ThreadStruct* ts;
  TestContext() : gs(NewGlobalsWithServices()), ts(new ThreadStruct(gs)) { gs->firstThreadStruct = ts; }
  ~TestContext() {
    delete ts;
    delete gs;
  }
};

// The text of the error that f raises, or nothing when it raises none; the thread is
// readied for the next error.
inline std::string RaisedText(ThreadStruct* ts, const std::function<void()>& f,
                              const char* nothing = "<nothing raised>") {
  try {
    f();
  } catch (const sstring& e) {
    std::string text = e.text;
    ts->ClearError();
    return text;
  }
  return nothing;
}

// The message of the error that f raises as its raise wrote it: the "$lang_messages.KEY"
// key (its parameters under volatile) or the literal text, whatever the language, where
// RaisedText gives the text as thrown (expanded in the selected language). Nothing when
// f raises none; the thread is readied for the next error.
inline std::string RaisedMessage(ThreadStruct* ts, const std::function<void()>& f,
                                 const char* nothing = "<nothing raised>") {
  try {
    f();
  } catch (const sstring&) {
    std::string message = ts->errorStream != nullptr ? ts->errorStream->str() : std::string();
    ts->ClearError();
    return message;
  }
  return nothing;
}

// For the length of a scope, registered errors keep their messages as raised, without
// the expansion: expanding takes pooled blocks of the thread (nodes, long texts) that stay
// for its life, which a test counting the memory manager's bytes around a raise must not
// see. The services are installed again at the end.
struct UnexpandedErrorMessages {
  UnexpandedErrorMessages() { SetMessageExpansionFunction(nullptr); }
  ~UnexpandedErrorMessages() { InstallRuntimeServices(); }
  UnexpandedErrorMessages(const UnexpandedErrorMessages&) = delete;
  UnexpandedErrorMessages& operator=(const UnexpandedErrorMessages&) = delete;
};

// A fresh folder under the system's temporary folder, removed at the end of the scope.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "quorlin-test-XXXXXX").string();
    char* made = mkdtemp(templ.data());
    path = made ? made : templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
};

// The whole content of a file, byte for byte ("" when it cannot be read).
inline std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of text, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The folder of the shared log samples, or empty when it is not there.
inline std::string SharedLogsDir() {
  std::filesystem::path p(QUORLIN_SHARED_LOGS_DIR);
  return std::filesystem::is_directory(p) ? p.string() : std::string();
}

// Sets the process's file-creation mask for the life of the object, then puts the old
// one back (telling the code that creates files each time).
struct ScopedUmask {
  mode_t saved;
  explicit ScopedUmask(mode_t mask) : saved(umask(mask)) { NoteProcessUmaskChanged(); }
  ~ScopedUmask() {
    umask(saved);
    NoteProcessUmaskChanged();
  }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
};

// The permission bits of a path (not following a final link); -1 when it is missing.
inline int ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The process-wide values a program run changes as it goes: the master role and the
// master and parent process ids (registering an error with the preferences loaded makes
// the process the master, as does starting the program itself) and the traceback tag
// (taken from the language module when configuration roots are created). A scope that
// may change them puts them back.
struct RunStateGuard {
  int64_t masterId = GetMasterProcessId();
  bool wasMaster = IsMasterProcess();
  int64_t parentId = GetParentProcessId();
  sstring tracebackTag = get_traceback_tag();
  RunStateGuard() = default;
  RunStateGuard(const RunStateGuard&) = delete;
  RunStateGuard& operator=(const RunStateGuard&) = delete;
  ~RunStateGuard() {
    if (!wasMaster) ForgetMasterProcess();
    SetMasterProcessId(masterId);
    SetParentProcessId(parentId);
    set_traceback_tag(tracebackTag);
  }
};

// Waits for a forked child to end, for at most limit: true with its status; false when
// it still ran at the limit, and then it is killed and reaped, so that a child that hangs
// fails its test instead of holding up the suite.
inline bool WaitForChild(pid_t child, std::chrono::milliseconds limit, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t ended = waitpid(child, status, WNOHANG);
    if (ended == child) return true;
    if (ended < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(child, SIGKILL);
  while (waitpid(child, status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

// The NUL-terminated strings of text (what follows the last NUL is left out).
inline std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (c == 0) {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return parts;
}

// The arguments this process was started with, from /proc/self/cmdline.
inline std::vector<std::string> OwnArguments() { return SplitNul(ReadFileText("/proc/self/cmdline")); }

// The helper mode this process was started in ("--quorlin-child=<mode>"), its
// arguments after the mode following in rest; empty when not a helper.
inline std::string ChildHelperMode(std::vector<std::string>& rest) {
  std::vector<std::string> args = OwnArguments();
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i].rfind("--quorlin-child=", 0) == 0) {
      rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return args[i].substr(16);
    }
  }
  return std::string();
}

// The file name of this test program (what SpawnProcess must take as the program
// itself).
inline std::string OwnExecutablePath() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Starts this test program again in a child process that runs only the test `filter`, in
// helper mode `mode` (see ChildHelperMode) with the arguments rest; the child's process id,
// or -1 when it could not be started. A helper that works with the tables, the memory
// manager or the file writer must start this way, not as a bare fork of the test process:
// a fork keeps only the thread that made it, so a lock another thread held at that moment
// (the allocator's, the file writer's queue) is never given back in the child, which then
// hangs the first time it takes it. Everything the child needs is made before the fork,
// which only execs (or ends with 127 when it cannot).
inline pid_t StartChildHelper(const std::string& filter, const std::string& mode,
                              const std::vector<std::string>& rest = {}) {
  std::vector<std::string> args = {OwnExecutablePath(), "--gtest_filter=" + filter, "--quorlin-child=" + mode};
  args.insert(args.end(), rest.begin(), rest.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  return child;
}
