// The built QuorlinCL as a web server in a test: started without arguments next to a
// scratch copy of the shipped data directory, and followed through its own messages and
// files, never through fixed waits.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "control/run_program.h"
#include "data_directory_support.h"

inline const char kServing[] = "serving its web interface at ";

// The program in a folder of its own with a copy of the shipped data directory beside
// it, started without an action, and what it prints.
class ServerProgram {
 public:
  std::filesystem::path folder;
  std::filesystem::path data;
  StartedProgram started;
  std::string output;

  explicit ServerProgram(const std::filesystem::path& scratch) : folder(scratch / "bin") {
    program = ProgramInFolder(folder);
    data = CopyShippedDataDirectory(folder);
  }
  ~ServerProgram() {
    // A server that is still up is stopped the hard way. The supervisor is held still
    // first: a supervisor that saw its subordinate killed would start another one, and
    // that one, finding its supervisor gone by the time it looked, might outlive the
    // test holding its output open. Then its children go, then the supervisor.
    if (started.pid > 0) {
      kill(started.pid, SIGSTOP);
      int status = 0;
      pid_t waited;
      while ((waited = waitpid(started.pid, &status, WUNTRACED)) < 0 && errno == EINTR) {
      }
      bool ended = waited == started.pid && !WIFSTOPPED(status);
      if (!ended) {
        for (pid_t child : Children()) kill(child, SIGKILL);
        kill(started.pid, SIGKILL);
      }
      ReadOutputToItsEnd();
      if (!ended) waitpid(started.pid, &status, 0);
      close(started.outputFd);
      started.pid = -1;
    }
  }

  void SetPreference(const std::string& key, const std::string& value) {
    std::filesystem::path file = data / "preferences.cfg";
    std::string text = ReadFileText(file);
    size_t at = text.find("    " + key + " = \"");
    ASSERT_NE(at, std::string::npos) << key;
    size_t start = text.find('"', at) + 1;
    text.replace(start, text.find('"', start) - start, value);
    // The server reads the file while it runs (right after it has said it serves, too):
    // replaced whole, never rewritten in place.
    ReplaceFileText(file, text);
  }

  // Started without an action: without arguments, or with options that only set
  // configuration values.
  void Start(const std::map<std::string, std::string>& environment, const std::vector<std::string>& arguments = {}) {
    ProgramRunOptions options;
    options.environment = environment;
    options.keepWorkingDirectory = false;
    options.program = program;
    started = StartQuorlinWith(arguments, folder.string(), options);
  }

  // Reads the output until it holds the text at or after the position (then the
  // position after it), or the program ends or 120 seconds pass (then npos).
  size_t WaitForOutput(const std::string& text, size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (true) {
      size_t at = output.find(text, from);
      if (at != std::string::npos) return at + text.size();
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return std::string::npos;
      struct pollfd entry = {started.outputFd, POLLIN, 0};
      if (poll(&entry, 1, left) <= 0) return std::string::npos;
      char chunk[4096];
      ssize_t n = read(started.outputFd, chunk, sizeof(chunk));
      if (n <= 0) return std::string::npos;
      output.append(chunk, static_cast<size_t>(n));
    }
  }

  // The URL of the next serving message after the position; "" when none comes.
  std::string NextURL(size_t* position) {
    size_t at = WaitForOutput(kServing, *position);
    if (at == std::string::npos) return std::string();
    size_t lineEnd = WaitForOutput("\n", at);
    if (lineEnd == std::string::npos) return std::string();
    *position = lineEnd;
    std::string url = output.substr(at, lineEnd - 1 - at);
    // Before the first set-up the printed URL carries the set-up token.
    size_t query = url.find("?setup_token=");
    setupToken = query == std::string::npos ? std::string() : url.substr(query + 13);
    return url.substr(0, query);
  }
  std::string setupToken;  // the token of the URL NextURL read last, if any

  // Waits for the supervisor to end (at most 120 seconds); its exit status, or -1.
  int WaitForExit() {
    for (int i = 0; i < 1200; i++) {
      int status = 0;
      pid_t ended = waitpid(started.pid, &status, WNOHANG);
      if (ended == started.pid) {
        started.pid = -1;
        char chunk[4096];
        ssize_t n;
        while ((n = read(started.outputFd, chunk, sizeof(chunk))) > 0) output.append(chunk, static_cast<size_t>(n));
        close(started.outputFd);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      struct pollfd none = {-1, 0, 0};
      poll(&none, 0, 100);
    }
    return -1;
  }

  // The processes whose parent is the supervisor.
  std::vector<pid_t> Children() const {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string status = ReadFileText(entry.path() / "status");
      size_t at = status.find("\nPPid:\t");
      if (at != std::string::npos && std::stol(status.substr(at + 7)) == started.pid) children.push_back(std::stoi(name));
    }
    return children;
  }

  std::string IPCFile(const char* name) const { return ReadFileText(data / "IPC" / name); }

  // What a failed test shows of the server: all it has printed so far, then what its
  // processes are doing, the IPC folder and the task log.
  std::string Diagnostics() {
    if (started.pid > 0) {
      char chunk[4096];
      for (;;) {
        struct pollfd entry = {started.outputFd, POLLIN, 0};
        if (poll(&entry, 1, 0) <= 0) break;
        ssize_t n = read(started.outputFd, chunk, sizeof(chunk));
        if (n <= 0) break;
        output.append(chunk, static_cast<size_t>(n));
      }
    }
    return "---- the server's output:\n" + output + Diagnosis(ProcessesOfDataDirectory());
  }

  // How long the processes the server started may keep its output open after it was
  // killed: a task or a handler at work notices its master gone and ends well within.
  static constexpr int kLeftoverSeconds = 60;

  // The processes that run on the data directory (the server, its handlers and tasks: all
  // name it on their command lines).
  std::vector<pid_t> ProcessesOfDataDirectory() const {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string arguments = ReadFileText(entry.path() / "cmdline");
      if (arguments.find(data.string()) != std::string::npos || std::stoi(name) == started.pid)
        found.push_back(std::stoi(name));
    }
    return found;
  }

  // What the processes are doing (their arguments, state, kernel and thread stacks), the
  // IPC folder and the task log of the data directory: for the message of a wait that
  // ran out.
  std::string Diagnosis(const std::vector<pid_t>& processes) const {
    std::string text;
    for (pid_t pid : processes) {
      std::filesystem::path proc = "/proc/" + std::to_string(pid);
      std::string arguments = ReadFileText(proc / "cmdline");
      for (char& c : arguments)
        if (c == 0) c = ' ';
      std::string status = ReadFileText(proc / "status");
      std::string state, parent;
      for (const char* key : {"State:", "PPid:"}) {
        size_t at = status.find(std::string("\n") + key);
        std::string value = at == std::string::npos ? "?" : status.substr(at + 1, status.find('\n', at + 1) - at - 1);
        (key[0] == 'S' ? state : parent) = value;
      }
      text += "== process " + std::to_string(pid) + ": " + arguments + "\n   " + state + ", " + parent + "\n";
      std::error_code ec;
      for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
        text += "   thread " + task.path().filename().string() + " waits in " + ReadFileText(task.path() / "wchan") + "\n";
        std::string kernel = ReadFileText(task.path() / "stack");
        if (!kernel.empty()) text += kernel;
      }
      text += ThreadStacks(pid);
    }
    text += "== IPC folder:";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(data / "IPC", ec)) {
      std::string name = entry.path().filename().string();
      text += " " + name;
      // A task's files say where it is: its progress, status and error.
      if (name.rfind("Task-", 0) == 0 && (name.find("-Status") != std::string::npos ||
                                          name.find("-ErrorMessage") != std::string::npos ||
                                          name.find("-Progress.cfg") != std::string::npos))
        text += "\n--- " + name + ":\n" + ReadFileText(entry.path()) + "\n---";
    }
    text += "\n== task log:\n" + ReadFileText(data / "TaskLog");
    return text;
  }

 private:
  std::string program;

  // Reads the output until every process that holds it has closed it. Processes that
  // still hold it after kLeftoverSeconds (something that never ends) fail the test with
  // what they were doing (their arguments, state, kernel and thread stacks) and the IPC
  // folder and task log of the data directory, and are killed, so that the test ends
  // with the report rather than hangs.
  void ReadOutputToItsEnd() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLeftoverSeconds);
    bool reported = false;
    while (true) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) {
        if (reported) return;  // killed, and still held: nothing more to wait for
        std::vector<pid_t> holders = OutputHolders();
        ADD_FAILURE() << "processes of the server still hold its output " << kLeftoverSeconds
                      << " s after it was killed:\n"
                      << Diagnosis(holders);
        for (pid_t holder : holders) kill(holder, SIGKILL);
        reported = true;
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        continue;
      }
      struct pollfd entry = {started.outputFd, POLLIN, 0};
      int ready = poll(&entry, 1, left);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      char chunk[4096];
      ssize_t n = read(started.outputFd, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      output.append(chunk, static_cast<size_t>(n));
    }
  }

  // The processes (other than this one) with a descriptor on the pipe of the output.
  std::vector<pid_t> OutputHolders() const {
    std::vector<pid_t> holders;
    std::error_code ec;
    std::string pipe = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(started.outputFd), ec).string();
    if (pipe.empty()) return holders;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == getpid()) continue;
      std::error_code listed;
      for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", listed)) {
        std::error_code read;
        if (std::filesystem::read_symlink(fd.path(), read).string() == pipe) {
          holders.push_back(std::stoi(name));
          break;
        }
      }
    }
    return holders;
  }

  // The threads' stacks of the process as gdb tells them ("" when there is no gdb).
  std::string ThreadStacks(pid_t pid) const {
    std::filesystem::path file = folder.parent_path() / ("stacks-" + std::to_string(pid) + ".txt");
    std::vector<std::string> argv{"timeout", "60", "gdb", "-batch", "-nx", "-p", std::to_string(pid),
                                  "-ex", "thread apply all bt 30"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t gdb = -1;
    int error = posix_spawnp(&gdb, "timeout", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return std::string();
    int status = 0;
    while (waitpid(gdb, &status, 0) < 0 && errno == EINTR) {
    }
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::string();
    std::string stacks = ReadFileText(file);
    std::filesystem::remove(file, ec);
    return stacks;
  }
};

inline uint16_t PortOf(const std::string& url) {
  size_t colon = url.rfind(':');
  return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
}

