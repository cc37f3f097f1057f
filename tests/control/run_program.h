// Running the built QuorlinCL as a process: arguments as an argv vector, a working
// directory, a clean environment (no CGI variables, no debug switches) with chosen
// additions, and standard output (with standard error) captured.
#pragma once

#include <fcntl.h>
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

// The environment every run starts from: PATH and HOME only, and the working directory
// kept (QUORLIN_KEEP_WD) unless keepWorkingDirectory is false.
inline ProgramResult RunQuorlin(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                                const std::map<std::string, std::string>& environment = {},
                                bool keepWorkingDirectory = true) {
  std::map<std::string, std::string> env;
  if (const char* path = getenv("PATH")) env["PATH"] = path;
  if (const char* home = getenv("HOME")) env["HOME"] = home;
  // The sanitizers' own settings pass through, so a child reports like the test does.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = getenv(name)) env[name] = value;
  if (keepWorkingDirectory) env["QUORLIN_KEEP_WD"] = "1";
  for (const auto& [name, value] : environment) env[name] = value;

  std::vector<std::string> envStrings;
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = QuorlinProgramPath();
  std::vector<std::string> argStrings;
  argStrings.push_back(program);
  for (const std::string& a : arguments) argStrings.push_back(a);
  std::vector<char*> argv;
  for (std::string& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  ProgramResult result;
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    if (chdir(workingDirectory.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(pipeFds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) result.output.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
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
