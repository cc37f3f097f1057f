// For the tests of the remote sessions and sources: real servers from Debian packages
// started on loopback ports the system picks (an FTP server from pyftpdlib, the OpenSSH
// server, Python's HTTP server), a scripted FTP server for odd conversations, a context
// bound to a scratch data directory (LocalSourceTest), and a capture of debug lines.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/thread_ostream.h"
#include "debug_capture.h"
#include "log/local_source_test_support.h"
#include "net/net_test_support.h"

inline std::string LogTestScript(const char* name) {
  return std::string(QUORLIN_SOURCE_DIR) + "/tests/log/" + name;
}

// A server program started for the test and stopped (SIGTERM, then waited for) at the
// end. It prints one line when it is ready: its port, or "SKIP <reason>".
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& argv, const std::string& errorLog) : errorLog_(errorLog) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = SpawnProgram(argv, fds[1], errorLog);
    close(fds[1]);
    char c;
    struct pollfd entry = {fds[0], POLLIN, 0};
    while (poll(&entry, 1, 60000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') firstLine_.push_back(c);
    close(fds[0]);
    if (firstLine_.rfind("SKIP ", 0) == 0) {
      skipReason_ = firstLine_.substr(5);
      return;
    }
    // Python's HTTP server says "Serving HTTP on 127.0.0.1 port <n> (...)".
    size_t at = firstLine_.find(" port ");
    port_ = static_cast<uint16_t>(atoi(at == std::string::npos ? firstLine_.c_str() : firstLine_.c_str() + at + 6));
    if (port_ == 0) throw std::runtime_error(argv[1] + " did not start: " + ReadFileText(errorLog_));
  }
  ~ServerProcess() {
    kill(pid_, SIGTERM);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  uint16_t Port() const { return port_; }
  const std::string& SkipReason() const { return skipReason_; }
  std::string ErrorLog() const { return ReadFileText(errorLog_); }

 private:
  std::string errorLog_;
  std::string firstLine_;
  std::string skipReason_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// pyftpdlib serving root (read-only) to one user.
class FTPTestServer {
 public:
  FTPTestServer(const std::string& root, const std::string& user, const std::string& password)
      : process_({"/usr/bin/python3", LogTestScript("ftp_test_server.py"), "--root", root, "--user", user,
                  "--password", password},
                 folder_.str() + "/server.log") {}
  uint16_t Port() const { return process_.Port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }

 private:
  ScratchDir folder_;
  ServerProcess process_;
};

// The scripted FTP server (ftp_script_server.py) playing the given steps.
class ScriptedFTPServer {
 public:
  explicit ScriptedFTPServer(const std::vector<std::string>& steps)
      : script_(Write(folder_, steps)),
        process_({"/usr/bin/python3", LogTestScript("ftp_script_server.py"), "--script", script_, "--log",
                  folder_.str() + "/commands.log"},
                 folder_.str() + "/server.log") {}
  uint16_t Port() const { return process_.Port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  // The commands received so far.
  std::vector<std::string> Commands() const { return Lines(ReadFileText(folder_.path / "commands.log")); }
  std::string ErrorLog() const { return process_.ErrorLog(); }

 private:
  static std::string Write(const ScratchDir& folder, const std::vector<std::string>& steps) {
    std::string path = folder.str() + "/script.txt";
    std::ofstream out(path);
    for (const std::string& step : steps) out << step << "\n";
    return path;
  }
  ScratchDir folder_;
  std::string script_;
  ServerProcess process_;
};

// The steps of a login the scripted server accepts: greeting, USER, PASS, TYPE I.
inline std::vector<std::string> LoginSteps() {
  return {"send 220 Scripted server", "expect", "send 331 Password please", "expect", "send 230 Logged in",
          "expect", "send 200 Type set to I"};
}

inline std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The OpenSSH server (ssh_test_server.py): logs in the user running the tests with the
// password; mode "password" or "kbdint".
class SSHTestServer {
 public:
  SSHTestServer(const std::string& password, const std::string& mode)
      : process_({"/usr/bin/python3", LogTestScript("ssh_test_server.py"), "--dir", folder_.str(), "--password",
                  password, "--mode", mode},
                 folder_.str() + "/server.log") {}
  bool Usable() const { return process_.SkipReason().empty(); }
  const std::string& SkipReason() const { return process_.SkipReason(); }
  uint16_t Port() const { return process_.Port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  // Gives the server a new host key (of the same type) for the connections after.
  void ChangeHostKey() {
    std::filesystem::remove(folder_.path / "host_key");
    std::filesystem::remove(folder_.path / "host_key.pub");
    if (RunProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (folder_.path / "host_key").string()}) != 0)
      throw std::runtime_error("ssh-keygen failed");
  }
  std::string Log() const { return ReadFileText(folder_.path / "sshd.log"); }

 private:
  ScratchDir folder_;
  ServerProcess process_;
};

// Python's HTTP server serving root.
class HTTPTestServer {
 public:
  explicit HTTPTestServer(const std::string& root)
      : process_({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root},
                 folder_.str() + "/server.log") {}
  uint16_t Port() const { return process_.Port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }

 private:
  ScratchDir folder_;
  ServerProcess process_;
};

// The user the tests run as (the SSH server logs it in).
inline std::string CurrentUserName() {
  const char* user = getenv("USER");
  if (getuid() == 0) return "root";
  return user != nullptr ? user : "";
}

// The files and folders under path, relative to it (for checking that nothing is left).
inline std::vector<std::string> TreeOf(const std::filesystem::path& path) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(path)) return names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
    names.push_back(std::filesystem::relative(entry.path(), path).string());
  return names;
}
