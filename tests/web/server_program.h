// The built QuorlinCL as a web server in a test: started without arguments next to a
// scratch copy of the shipped data directory, and followed through its own messages and
// files, never through fixed waits.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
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
    // A server that is still up is stopped the hard way: the supervisor first, whose
    // subordinate then ends with it.
    if (started.pid > 0) {
      for (pid_t child : Children()) kill(child, SIGKILL);
      kill(started.pid, SIGKILL);
      FinishQuorlin(started);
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

  // What a failed test shows of the server: all it has printed so far, its processes,
  // and the IPC folder's files with the text of the small ones (errors, results, marks).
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
    std::string text = "---- the server's output:\n" + output + "---- its processes (pid, parent, state, arguments):\n";
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string status = ReadFileText(entry.path() / "status");
      std::string arguments = ReadFileText(entry.path() / "cmdline");
      if (arguments.find(data.string()) == std::string::npos && name != std::to_string(started.pid)) continue;
      for (char& c : arguments)
        if (c == '\0') c = ' ';
      size_t parent = status.find("\nPPid:\t");
      size_t state = status.find("\nState:\t");
      text += name + " " + (parent == std::string::npos ? "?" : status.substr(parent + 7, status.find('\n', parent + 1) - parent - 7)) +
              " " + (state == std::string::npos ? "?" : status.substr(state + 8, 1)) + " " + arguments + "\n";
    }
    text += "---- the IPC folder:\n";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(data / "IPC", error)) {
      std::string name = entry.path().filename().string();
      uintmax_t size = entry.is_regular_file(error) ? entry.file_size(error) : 0;
      text += name + " (" + std::to_string(size) + " bytes)";
      if (size > 0 && size <= 400 && name.rfind("HTTPRequest-", 0) != 0) text += ": " + ReadFileText(entry.path());
      text += "\n";
    }
    return text;
  }

 private:
  std::string program;
};

inline uint16_t PortOf(const std::string& url) {
  size_t colon = url.rfind(':');
  return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
}

