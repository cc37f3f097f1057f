// A loopback SMTP server (Debian's aiosmtpd) for tests that send mail; it records every
// mail it receives as <n>.eml with its envelope in <n>.json.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/net_test_support.h"

// A loopback aiosmtpd server in a process of its own, recording what it receives.
class SMTPTestServer {
 public:
  // mode: "plain", "starttls", "implicit" or "inject" (STARTTLS with replies slipped in
  // before the handshake; records nothing); pair: the certificate it serves; a login it
  // demands when user is not empty.
  explicit SMTPTestServer(const std::string& mode, const char* pair = "good", const std::string& user = "",
                          const std::string& password = "") {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(QUORLIN_SOURCE_DIR) + "/tests/net/smtp_test_server.py", "--mode", mode,
                                     "--outdir", folder_.str()};
    if (mode != "plain") {
      argv.insert(argv.end(), {"--cert", Certificates().Path((std::string(pair) + ".crt").c_str()), "--key",
                               Certificates().Path((std::string(pair) + ".key").c_str())});
    }
    if (!user.empty()) argv.insert(argv.end(), {"--user", user, "--password", password});
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = SpawnProgram(argv, fds[1], folder_.str() + "/server.log");
    close(fds[1]);
    std::string line;
    char c;
    struct pollfd entry = {fds[0], POLLIN, 0};
    while (poll(&entry, 1, 60000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(fds[0]);
    port_ = static_cast<uint16_t>(atoi(line.c_str()));
    if (port_ == 0) throw std::runtime_error("the SMTP test server did not start: " + Log());
  }
  ~SMTPTestServer() {
    kill(pid_, SIGTERM);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  uint16_t Port() const { return port_; }
  std::string Server() const { return "localhost:" + std::to_string(port_); }
  std::string MailPath(int n) const { return folder_.str() + "/" + std::to_string(n) + ".eml"; }
  bool HasMail(int n) const { return std::filesystem::exists(MailPath(n)); }
  std::string Mail(int n) const { return ReadFileText(MailPath(n)); }
  std::string Envelope(int n) const { return ReadFileText(folder_.str() + "/" + std::to_string(n) + ".json"); }
  std::string Log() const { return ReadFileText(folder_.str() + "/server.log"); }

 private:
  ScratchDir folder_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};
