// Running QuorlinService as a process in a scratch installation folder: the service
// hard-linked (or copied) there, with a stand-in QuorlinCL script or the real program
// beside it, and helpers that wait for events with generous upper bounds.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace service_test {

namespace fs = std::filesystem;

// The longest any event in these tests is waited for; they normally take well under a
// second. A wait that runs out is a failure, never a measurement.
constexpr int kEventWaitSeconds = 60;

// Polls until the condition holds or the time is up; whether it held.
inline bool WaitUntil(const std::function<bool()>& condition, int seconds = kEventWaitSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Places the executable at path as a hard link (a copy where no link can be made), so
// that the program's own path names the scratch folder.
inline void PlaceExecutable(const std::string& source, const fs::path& target) {
  std::error_code ec;
  fs::create_hard_link(source, target, ec);
  if (ec) {
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
}

inline void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

struct ProcessRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// A process started with an argv vector in a working folder, with PATH, HOME, the
// sanitizers' settings and the given variables as its whole environment; its standard
// output and error go to files.
class ServiceProcess {
 public:
  ServiceProcess(const std::vector<std::string>& argv, const fs::path& workingFolder,
                 const std::map<std::string, std::string>& environment, const fs::path& outputFolder,
                 bool asNobody = false) {
    outPath_ = outputFolder / "service-stdout.txt";
    errPath_ = outputFolder / "service-stderr.txt";
    std::map<std::string, std::string> env;
    for (const char* name : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* value = getenv(name)) env[name] = value;
    for (const auto& [name, value] : environment) env[name] = value;
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);
    std::string out = outPath_.string(), err = errPath_.string(), wd = workingFolder.string();

    pid_ = fork();
    if (pid_ == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0) _exit(125);
      dup2(o, 1);
      dup2(e, 2);
      // The test program ignores SIGPIPE; the service starts as a service manager starts it.
      signal(SIGPIPE, SIG_DFL);
      if (asNobody && geteuid() == 0) {
        const uid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(124);
      }
      if (chdir(wd.c_str()) != 0) _exit(126);
      execve(args[0].c_str(), argp.data(), envp.data());
      _exit(127);
    }
  }

  ~ServiceProcess() {
    // A test that failed half-way must not leave its service behind.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);
      if (!WaitForExit(kEventWaitSeconds)) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
      }
    }
  }

  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t Pid() const { return pid_; }

  void Signal(int signalNumber) const {
    if (pid_ > 0 && !exited_) kill(pid_, signalNumber);
  }

  // Whether it ended within the time; its exit code is then ExitCode().
  bool WaitForExit(int seconds = kEventWaitSeconds) {
    if (exited_) return true;
    bool ended = WaitUntil(
        [&] {
          int status = 0;
          pid_t r = waitpid(pid_, &status, WNOHANG);
          if (r == pid_) {
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            exited_ = true;
          }
          return exited_;
        },
        seconds);
    return ended;
  }

  bool HasExited() {
    if (!exited_) WaitForExit(0);
    return exited_;
  }

  int ExitCode() const { return exitCode_; }
  std::string Out() const { return ReadFileText(outPath_); }
  std::string Err() const { return ReadFileText(errPath_); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int exitCode_ = -1;
  fs::path outPath_, errPath_;
};

// Runs the service with the arguments to its end.
inline ProcessRun RunService(const fs::path& installFolder, const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment, bool asNobody = false) {
  std::vector<std::string> argv = {(installFolder / "QuorlinService").string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ServiceProcess p(argv, installFolder, environment, installFolder, asNobody);
  ProcessRun run;
  if (!p.WaitForExit()) return run;
  run.exitCode = p.ExitCode();
  run.out = p.Out();
  run.err = p.Err();
  return run;
}

// The ids of the processes whose parent is pid and that are zombies.
inline std::vector<pid_t> ZombieChildren(pid_t parent) {
  std::vector<pid_t> zombies;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return zombies;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    std::string stat = ReadFileText(fs::path("/proc") / entry->d_name / "stat");
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = stat[close + 2];
    long ppid = strtol(stat.c_str() + close + 4, nullptr, 10);
    if (ppid == parent && state == 'Z') zombies.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return zombies;
}

inline bool ProcessExists(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace service_test
