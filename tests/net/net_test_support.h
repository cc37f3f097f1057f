// Helpers of the network tests: a context with the configuration roots the network
// clients read, programs run from Debian packages, a test certificate authority made
// with openssl, and a scripted TCP server for odd replies.
#pragma once

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/ipc_files.h"
#include "core/thread_struct.h"
#include "test_support.h"

extern char** environ;

// A test context whose globals have the roots the network clients read: preferences,
// internal, volatile and an English language module. While it lives the data directory
// is the given folder (else a scratch folder of its own), where raised errors leave their
// IPC records, and the process counts as its own master (no master lock is taken).
struct NetContext : TestContext {
  ConfigNode* root;
  ScratchDir ownDataDirectory;
  sstring savedDataDirectory = get_log_analysis_info_directory();
  int64_t savedMasterProcessId = GetMasterProcessId();
  explicit NetContext(const std::string& dataDirectory = std::string()) {
    set_log_analysis_info_directory(sstring((dataDirectory.empty() ? ownDataDirectory.str() + "/" : dataDirectory).c_str()));
    if (savedMasterProcessId == 0) SetMasterProcessId(getpid());
    root = new_ConfigNode_named(ts, nullptr, "root");
    gs->root = root;
    gs->preferences = Add(root, "preferences");
    gs->internal = Add(root, "internal");
    gs->volatileRoot = Add(root, "volatile");
    ConfigNode* languages = Add(root, "language");
    gs->languages = languages;
    gs->englishLanguage = gs->currentLanguage = Add(languages, "english");
  }
  ~NetContext() {
    set_log_analysis_info_directory(savedDataDirectory);
    SetMasterProcessId(savedMasterProcessId);
  }
  ConfigNode* Add(ConfigNode* parent, const char* name) {
    return new_ConfigNode_child_with_value(ts, parent, name, true, true, "");
  }
  void SetPreference(const char* path, const std::string& value) {
    config_set_string(ts, gs->preferences, path, value.c_str());
  }
  std::string Volatile(const char* path) {
    ConfigNode* node = gs->volatileRoot->GetSubnode(ts, path, false, false);
    return node != nullptr ? node->GetStringValue(ts) : std::string("<absent>");
  }
};

// ---- Programs ----

// Starts the program with standard output on stdoutFd (-1: nowhere) and standard error
// appended to errorPath (empty: nowhere).
inline pid_t SpawnProgram(const std::vector<std::string>& argv, int stdoutFd, const std::string& errorPath = "") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, errorPath.empty() ? "/dev/null" : errorPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Runs the program to its end; its exit status (-1 when it did not exit normally).
inline int RunProgram(const std::vector<std::string>& argv) {
  pid_t pid = SpawnProgram(argv, -1);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- A test certificate authority ----

// Made with openssl once per test process in a scratch folder of its own:
// - ca.crt, the test CA;
// - good.crt/good.key: localhost and 127.0.0.1, signed by the test CA;
// - misnamed.crt/.key: only mail.example.org, signed by the test CA;
// - stranger.crt/.key: localhost and 127.0.0.1, signed by a CA nobody trusts.
struct TestCertificates {
  ScratchDir folder;
  std::string Path(const char* name) const { return (folder.path / name).string(); }
  TestCertificates() {
    MakeAuthority("ca", "Quorlin Test CA");
    MakeAuthority("other-ca", "Unknown Test CA");
    MakeServer("good", "ca", "DNS:localhost,IP:127.0.0.1");
    MakeServer("misnamed", "ca", "DNS:mail.example.org");
    MakeServer("stranger", "other-ca", "DNS:localhost,IP:127.0.0.1");
  }
  void Run(const std::vector<std::string>& argv) {
    if (RunProgram(argv) != 0) throw std::runtime_error("openssl failed: " + argv[1]);
  }
  void MakeAuthority(const std::string& name, const std::string& commonName) {
    Run({"openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", Path((name + ".key").c_str()), "-out", Path((name + ".crt").c_str()), "-days", "3",
         "-subj", "/CN=" + commonName, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
  }
  void MakeServer(const std::string& name, const std::string& authority, const std::string& names) {
    std::string extensions = Path((name + ".ext").c_str());
    WriteText(extensions, "subjectAltName=" + names +
                              "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    Run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         Path((name + ".key").c_str()), "-out", Path((name + ".csr").c_str()), "-subj", "/CN=" + name});
    Run({"openssl", "x509", "-req", "-in", Path((name + ".csr").c_str()), "-CA", Path((authority + ".crt").c_str()),
         "-CAkey", Path((authority + ".key").c_str()), "-set_serial", "7", "-days", "3", "-extfile", extensions,
         "-out", Path((name + ".crt").c_str())});
  }
  static void WriteText(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    fputs(text.c_str(), f);
    fclose(f);
  }
};

inline const TestCertificates& Certificates() {
  static TestCertificates certificates;
  return certificates;
}

// A data directory that holds the named certificate pair as server.crt and server.key.
struct ServerDataDirectory {
  ScratchDir folder;
  explicit ServerDataDirectory(const char* pair) {
    std::filesystem::copy_file(Certificates().Path((std::string(pair) + ".crt").c_str()), folder.path / "server.crt");
    std::filesystem::copy_file(Certificates().Path((std::string(pair) + ".key").c_str()), folder.path / "server.key");
  }
  std::string str() const { return folder.str() + "/"; }
};

// ---- Loopback listeners ----

// A TCP socket listening on 127.0.0.1 at a port the system picks.
struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
  LoopbackListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&address), size) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(address.sin_port);
  }
  ~LoopbackListener() {
    if (fd >= 0) close(fd);
  }
  // The next connection, or -1 when none comes while the stop flag stays clear.
  int Accept(const std::atomic<bool>& stop) {
    while (!stop.load()) {
      struct pollfd entry = {fd, POLLIN, 0};
      if (poll(&entry, 1, 50) > 0) return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return -1;
  }
};

// A server that accepts one connection and runs a script on it in a thread of its own.
// The script gets the connection's handle; it is closed after the script.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(ScriptedServer&, int)> script)
      : thread_([this, script] {
          int connection = listener_.Accept(stop_);
          if (connection < 0) return;
          script(*this, connection);
          close(connection);
        }) {}
  ~ScriptedServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t Port() const { return listener_.port; }
  // Waits until the script has ended by itself (its client has gone), after which what
  // it wrote is the test's to read.
  void Finish() {
    if (thread_.joinable()) thread_.join();
  }

  // Sends the whole text.
  void Send(int connection, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = send(connection, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Waits until everything sent so far has been taken in by the client's reads (the
  // client's handle, once the test has made it known), so the next Send arrives in a
  // read of its own.
  void WaitUntilRead(int connection) {
    while (!stop_.load()) {
      int unsent = 0;
      int unread = 0;
      int client = clientHandle.load();
      if (ioctl(connection, SIOCOUTQ, &unsent) == 0 && unsent == 0 && client >= 0 &&
          ioctl(client, FIONREAD, &unread) == 0 && unread == 0) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // One line sent by the client (without its CR LF), "" when it closes.
  std::string ReceiveLine(int connection) {
    std::string line;
    char c;
    while (!stop_.load()) {
      struct pollfd entry = {connection, POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      if (recv(connection, &c, 1, 0) != 1) break;
      if (c == '\n') break;
      line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  std::atomic<int> clientHandle{-1};

 private:
  std::atomic<bool> stop_{false};
  LoopbackListener listener_;
  std::thread thread_;
};
