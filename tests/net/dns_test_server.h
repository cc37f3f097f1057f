// A loopback DNS server (tests/net/dns_test_server.py, plain python3) in a process of
// its own, on UDP and TCP of one ephemeral port: PTR records from a hosts table, crafted
// answers for 10.0.0.5 to 10.0.0.15, and a log of the queries it received. While it
// lives the DNS client is pointed at its port. Used by the tests and the benchmark.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/dns_client.h"

extern char** environ;

class DNSTestServer {
 public:
  // delaySeconds: how long each UDP answer waits before it is sent.
  explicit DNSTestServer(const std::map<std::string, std::string>& hosts, double delaySeconds = 0) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorlin-dns-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder_ = pattern;
    {
      std::ofstream out(folder_ + "/hosts");
      for (const auto& [address, name] : hosts) out << address << " " << name << "\n";
    }
    std::string script = std::string(QUORLIN_SOURCE_DIR) + "/tests/net/dns_test_server.py";
    std::string hostsPath = folder_ + "/hosts";
    std::string logPath = QueryLogPath();
    std::vector<std::string> argv = {"/usr/bin/python3", script,  "--hosts", hostsPath, "--query-log", logPath,
                                     "--delay",          std::to_string(delaySeconds)};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string errors = folder_ + "/server.log";
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int error = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (error != 0) {
      close(fds[0]);
      throw std::runtime_error("cannot start the DNS test server");
    }
    std::string line;
    char c;
    struct pollfd entry = {fds[0], POLLIN, 0};
    while (poll(&entry, 1, 60000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(fds[0]);
    port_ = static_cast<uint16_t>(atoi(line.c_str()));
    if (port_ == 0) {
      Stop();
      throw std::runtime_error("the DNS test server did not start: " + ReadText(errors));
    }
    SetDNSServerPort(port_);
  }
  ~DNSTestServer() {
    SetDNSServerPort(0);
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  DNSTestServer(const DNSTestServer&) = delete;
  DNSTestServer& operator=(const DNSTestServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string QueryLogPath() const { return folder_ + "/queries.log"; }
  // The queries received so far, one "udp <address>" or "tcp <address>" each.
  std::vector<std::string> Queries() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadText(QueryLogPath()));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

 private:
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  std::string folder_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};
