// The built QuorlinCL as the web server a benchmark measures: a copy of the program and
// of the shipped data directory in a scratch folder, started on a port the system picks
// and stopped through IPC/Terminate. Also the small file and process helpers such
// benchmarks share.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
