// Running the built QuorlinCL as a process: arguments as an argv vector, a working
// directory, a clean environment (no CGI variables, no debug switches) with chosen
// additions, and standard output (with standard error) captured.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

struct ProgramResult {
  int exitCode = -1;
  std::string output;
};

inline std::string QuorlinProgramPath() { return QUORLIN_CL_PATH; }

// How a run is started besides its arguments and working directory.
struct ProgramRunOptions {
  // Added to the environment every run starts from: PATH and HOME only, the sanitizers'
  // settings, and QUORLIN_KEEP_WD unless keepWorkingDirectory is false.
  std::map<std::string, std::string> environment;
  bool keepWorkingDirectory = true;
  // When set, standard output goes to this file and only standard error is captured.
  std::string standardOutputFile;
  // When the tests run as root, the program runs as the user "nobody", so that file
  // permissions bind it as they bind any user. The folders it must reach have to be
  // open to others.
  bool unprivileged = false;
  // The executable to run in place of the built one (see ProgramInFolder).
  std::string program;
  // When set, standard input is read from this file.
  std::string standardInputFile;
  // When set, standard output and standard error are a terminal (a pseudo-terminal whose
  // other side the test reads), as when a person runs the program; standardOutputFile
  // is not used then.
  bool onTerminal = false;
};

// The built program placed in folder (hard-linked, or copied where no link can be
// made), so that a run that makes the program's folder its working directory finds
// that folder and not the build folder that every test shares.
inline std::string ProgramInFolder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::path target = folder / std::filesystem::path(QuorlinProgramPath()).filename();
  std::error_code ec;
  std::filesystem::create_hard_link(QuorlinProgramPath(), target, ec);
  if (!ec) return target.string();
  // The scratch folders are on another file system than the build (in RAM, say): one
  // copy there, made anew when the build's file is newer, serves every later link.
  struct stat built, copied;
  if (stat(QuorlinProgramPath().c_str(), &built) == 0) {
    std::filesystem::path shared =
        std::filesystem::temp_directory_path() / ("quorlin-test-program-" + std::to_string(built.st_ino));
    if (stat(shared.c_str(), &copied) != 0 || copied.st_size != built.st_size ||
        copied.st_mtim.tv_sec < built.st_mtim.tv_sec) {
      std::filesystem::path part = shared.string() + "." + std::to_string(getpid()) + ".part";
      std::filesystem::copy_file(QuorlinProgramPath(), part, std::filesystem::copy_options::overwrite_existing, ec);
      if (!ec) std::filesystem::rename(part, shared, ec);
    }
    ec.clear();
    std::filesystem::create_hard_link(shared, target, ec);
    if (!ec) return target.string();
  }
  std::filesystem::copy_file(QuorlinProgramPath(), target);
  return target.string();
}

// A run started and not yet waited for: its process id and the read end of its output.
struct StartedProgram {
  pid_t pid = -1;
  int outputFd = -1;
};

inline StartedProgram StartQuorlinWith(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                                       const ProgramRunOptions& options) {
  std::map<std::string, std::string> env;
  if (const char* path = getenv("PATH")) env["PATH"] = path;
  if (const char* home = getenv("HOME")) env["HOME"] = home;
  // The sanitizers' own settings pass through, so a child reports like the test does.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = getenv(name)) env[name] = value;
  if (options.keepWorkingDirectory) env["QUORLIN_KEEP_WD"] = "1";
  for (const auto& [name, value] : options.environment) env[name] = value;

  std::vector<std::string> envStrings;
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = options.program.empty() ? QuorlinProgramPath() : options.program;
  std::vector<std::string> argStrings;
  argStrings.push_back(program);
  for (const std::string& a : arguments) argStrings.push_back(a);
  std::vector<char*> argv;
  for (std::string& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The child's part once its output is in place.
  auto runChild = [&]() {
    if (!options.standardInputFile.empty()) {
      int in = open(options.standardInputFile.c_str(), O_RDONLY);
      if (in < 0) _exit(125);
      dup2(in, 0);
    }
    if (options.unprivileged && geteuid() == 0) {
      const uid_t nobody = 65534;
      if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(124);
    }
    if (chdir(workingDirectory.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  };
  StartedProgram started;
  if (options.onTerminal) {
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) runChild();
    if (pid < 0) return started;
    fcntl(terminal, F_SETFD, FD_CLOEXEC);
    started.pid = pid;
    started.outputFd = terminal;
    return started;
  }
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return started;
  // A run as this user starts without a copy of the test process: a fork of a sanitized
  // test process copies the page tables of its whole heap, shadow and quarantine, and
  // every page the test writes afterwards faults once to be its own again; most of the
  // system time of the program tests went there. posix_spawn shares the parent's memory
  // until the program is loaded. The opens, the redirections and the change of folder
  // are done in the same order as in the fork below; a run the spawn cannot start (a
  // file it cannot open, say) goes the fork's way, which reports it as before.
  if (!options.unprivileged || geteuid() != 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.standardOutputFile.empty())
      posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    else
      posix_spawn_file_actions_addopen(&actions, 1, options.standardOutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    if (!options.standardInputFile.empty())
      posix_spawn_file_actions_addopen(&actions, 0, options.standardInputFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
      close(pipeFds[1]);
      started.pid = pid;
      started.outputFd = pipeFds[0];
      return started;
    }
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (options.standardOutputFile.empty()) {
      dup2(pipeFds[1], 1);
    } else {
      int out = open(options.standardOutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0) _exit(125);
      dup2(out, 1);
    }
    dup2(pipeFds[1], 2);
    runChild();
  }
  close(pipeFds[1]);
  started.pid = pid;
  started.outputFd = pipeFds[0];
  return started;
}

// Reads the run's output to its end and waits for it (a terminal's end reads as an
// error once the program has gone).
inline ProgramResult FinishQuorlin(StartedProgram& started) {
  ProgramResult result;
  if (started.pid < 0) return result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(started.outputFd, buffer, sizeof(buffer))) > 0) result.output.append(buffer, static_cast<size_t>(n));
  close(started.outputFd);
  int status = 0;
  waitpid(started.pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  started.pid = -1;
  return result;
}

// Waits up to a minute for a started run to stop itself (a SIGSTOP at a test point named
// by QUORLIN_TEST_STOP_AT), without reaping it. A run that has not stopped by then is
// killed, so the caller's FinishQuorlin returns its output; false then.
inline bool WaitUntilStoppedOrKill(const StartedProgram& started) {
  for (int i = 0; i < 1200; i++) {
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(started.pid), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == started.pid && info.si_code == CLD_STOPPED)
      return true;
    usleep(50 * 1000);
  }
  kill(started.pid, SIGKILL);
  return false;
}

inline ProgramResult RunQuorlinWith(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                                    const ProgramRunOptions& options) {
  StartedProgram started = StartQuorlinWith(arguments, workingDirectory, options);
  return FinishQuorlin(started);
}

inline ProgramResult RunQuorlin(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                                const std::map<std::string, std::string>& environment = {},
                                bool keepWorkingDirectory = true) {
  ProgramRunOptions options;
  options.environment = environment;
  options.keepWorkingDirectory = keepWorkingDirectory;
  return RunQuorlinWith(arguments, workingDirectory, options);
}

// The lines of the task log, each split at its tabs.
inline std::vector<std::vector<std::string>> TaskLogLines(const std::filesystem::path& dataDirectory) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(ReadFileText(dataDirectory / "TaskLog"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
      size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    lines.push_back(fields);
  }
  return lines;
}
