// A file server for the tests that reach out to one (the update, the usage report):
// Python's HTTP server over a folder, on a loopback port the system picks, plain or
// with TLS (a certificate pair of the test authority), with a log of the requests it
// answered. Stopped (SIGTERM, then waited for) at the end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/net_test_support.h"
#include "test_support.h"

class TestFileServer {
 public:
  // tlsPair: "" for plain HTTP, else the name of a pair of Certificates() ("good",
  // "stranger").
  explicit TestFileServer(const std::string& root, const std::string& tlsPair = "") : log_(folder_.path / "requests.log") {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(QUORLIN_SOURCE_DIR) + "/tests/control/file_server.py",
                                     "--root", root, "--log", log_.string()};
    if (!tlsPair.empty()) {
      for (const char* option : {"--cert", "--key"}) {
        argv.push_back(option);
        argv.push_back(Certificates().Path((tlsPair + (option[2] == 'c' ? ".crt" : ".key")).c_str()));
      }
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = SpawnProgram(argv, fds[1], (folder_.path / "server.err").string());
    close(fds[1]);
    std::string line;
    char c;
    struct pollfd entry = {fds[0], POLLIN, 0};
    while (poll(&entry, 1, 60000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(fds[0]);
    port_ = static_cast<uint16_t>(atoi(line.c_str()));
    if (port_ == 0) throw std::runtime_error("the file server did not start: " + ReadFileText(folder_.path / "server.err"));
  }
  ~TestFileServer() {
    kill(pid_, SIGTERM);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  TestFileServer(const TestFileServer&) = delete;
  TestFileServer& operator=(const TestFileServer&) = delete;

  uint16_t Port() const { return port_; }
  // The requests answered so far, one "<status> <path>" per line. A request is logged
  // once answered, a moment after the client has its reply: waitFor lines are waited
  // for (at most 60 seconds).
  std::vector<std::string> Requests(size_t waitFor = 0) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      std::vector<std::string> lines = Lines(ReadFileText(log_));
      if (lines.size() >= waitFor || std::chrono::steady_clock::now() > deadline) return lines;
      poll(nullptr, 0, 20);
    }
  }

 private:
  ScratchDir folder_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};
