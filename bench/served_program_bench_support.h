// The built QuorlinCL as the web server a benchmark measures: a copy of the program and
// of the shipped data directory in a scratch folder, started on a port the system picks
// and stopped through IPC/Terminate. Also the small file, process, loopback and wrk
// helpers such benchmarks share.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Starts the program (found on PATH when the name has no "/") with its output and errors
// to outputFd (when not -1), more environment entries, in the folder (when not empty);
// the child's id, or -1.
inline pid_t Spawn(const std::vector<std::string>& arguments, int outputFd,
                   const std::vector<std::string>& extraEnvironment, const std::string& folder) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; e++) environment.push_back(*e);
  for (const std::string& e : extraEnvironment) environment.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
  }
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = -1;
  int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// A loopback port that was free a moment ago.
inline uint16_t FreePort() {
  int handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  bind(handle, reinterpret_cast<struct sockaddr*>(&address), size);
  getsockname(handle, reinterpret_cast<struct sockaddr*>(&address), &size);
  close(handle);
  return ntohs(address.sin_port);
}

// A connection to 127.0.0.1:port, from the given local address (any of 127.0.0.0/8)
// when one is given; -1 when none could be made.
inline int ConnectLoopback(uint16_t port, const char* from = nullptr) {
  int handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) return -1;
  struct sockaddr_in address;
  if (from != nullptr) {
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    inet_pton(AF_INET, from, &address.sin_addr);
    if (bind(handle, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
      close(handle);
      return -1;
    }
  }
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(handle, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
    close(handle);
    return -1;
  }
  return handle;
}

inline bool PortAnswers(uint16_t port) {
  int handle = ConnectLoopback(port);
  if (handle < 0) return false;
  close(handle);
  return true;
}

// What one wrk run measured.
struct WrkFigures {
  double requestsPerSecond = 0;
  std::string p50 = "?";
  std::string p99 = "?";
  // Socket errors and answers other than 2xx.
  long long errors = 0;
  // What wrk printed.
  std::string raw;
};

// One run of wrk (the program's path) against the URL, with an extra request header line
// when one is given.
inline WrkFigures RunWrk(const std::string& wrk, const std::string& url, int seconds, int connections, int threads,
                         const std::string& header = "") {
  WrkFigures figures;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return figures;
  std::vector<std::string> arguments{wrk,         "-t" + std::to_string(threads), "-c" + std::to_string(connections),
                                     "-d" + std::to_string(seconds) + "s", "--latency", "--timeout", "10s"};
  if (!header.empty()) {
    arguments.push_back("-H");
    arguments.push_back(header);
  }
  arguments.push_back(url);
  pid_t pid = Spawn(arguments, pipeFds[1], {}, "");
  close(pipeFds[1]);
  char chunk[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], chunk, sizeof(chunk))) > 0) figures.raw.append(chunk, static_cast<size_t>(n));
  close(pipeFds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  std::istringstream lines(figures.raw);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "Requests/sec:") words >> figures.requestsPerSecond;
    if (first == "50%") words >> figures.p50;
    if (first == "99%") words >> figures.p99;
    // "Socket errors: connect 0, read 0, write 0, timeout 0", "Non-2xx or 3xx responses: 5"
    if (first == "Socket" || first == "Non-2xx") {
      std::string word;
      while (words >> word)
        if (!word.empty() && isdigit(static_cast<unsigned char>(word[0]))) figures.errors += std::stoll(word);
    }
  }
  return figures;
}

// The program serving a copy of the shipped data directory, from Copy until Stop.
class ServedProgram {
 public:
  std::filesystem::path folder;  // the scratch folder: the program, its data and output
  std::filesystem::path data;    // the data directory
  int port = 0;

  // Copies the program and the data directory into a new folder named after the prefix;
  // false when the folder cannot be made.
  bool Copy(const char* prefix, const char* program, const char* sourceDir) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return false;
    folder = pattern;
    program_ = folder / "QuorlinCL";
    std::filesystem::copy_file(program, program_);
    data = folder / "VedIvuzidarInfo";
    std::filesystem::copy(std::filesystem::path(sourceDir) / "VedIvuzidarInfo", data,
                          std::filesystem::copy_options::recursive);
    return true;
  }

  // Sets a preference in the copied preferences file (the first line of the key).
  void SetPreference(const std::string& key, const std::string& value) {
    std::string text = ReadText(data / "preferences.cfg");
    size_t at = text.find(key + " = \"");
    if (at == std::string::npos) return;
    size_t start = text.find('"', at) + 1;
    text.replace(start, text.find('"', start) - start, value);
    WriteText(data / "preferences.cfg", text);
  }

  // Starts the server and waits (up to a minute) for its port; false, with what it said
  // printed, when it did not start.
  bool Start(const char* name) {
    std::filesystem::path log = folder / "server.log";
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = Spawn({program_.string()}, logFd, {"WEB_SERVER_PORT=0"}, folder.string());
    close(logFd);
    std::filesystem::path portFile = data / "IPC" / "ServerPort";
    for (int i = 0; i < 600 && ReadText(portFile).empty(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    port = atoi(ReadText(portFile).c_str());
    if (port > 0) return true;
    printf("%s: the server did not start:\n%s\n", name, ReadText(log).c_str());
    return false;
  }

  // Stops the server (the hard way after half a minute) and removes the folder.
  void Stop() {
    WriteText(data / "IPC" / "Terminate", "DIE\n");
    for (int i = 0; i < 300 && pid_ > 0; i++) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(folder);
  }

 private:
  std::filesystem::path program_;
  pid_t pid_ = -1;
};
