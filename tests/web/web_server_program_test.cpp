// The built QuorlinCL as a web server: started without arguments next to a scratch data
// directory, on a port the system chooses (WEB_SERVER_PORT=0), and followed through its
// own messages and files, never through fixed waits.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "control/run_program.h"
#include "data_directory_support.h"
#include "http_client.h"
#include "server_program.h"
#include "net/net_test_support.h"

namespace fs = std::filesystem;

namespace {

// The descriptors of the process that a child would inherit (all but 0, 1 and 2 must be
// close-on-exec).
std::vector<std::string> InheritableDescriptors(pid_t pid) {
  std::vector<std::string> open;
  fs::path folder = fs::path("/proc") / std::to_string(pid) / "fdinfo";
  for (const auto& entry : fs::directory_iterator(folder)) {
    int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    std::string info = ReadFileText(entry.path());
    size_t at = info.find("flags:\t");
    if (at == std::string::npos) continue;
    long flags = std::stol(info.substr(at + 7), nullptr, 8);
    if ((flags & 02000000) == 0) {
      std::error_code ec;
      open.push_back(std::to_string(fd) + " -> " + fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "fd" /
                                                                    std::to_string(fd), ec).string());
    }
  }
  return open;
}

// Those of the process's inheritable descriptors that it did not get from this test
// process (which runs under a harness that may pass some on).
std::vector<std::string> OwnInheritableDescriptors(pid_t pid) {
  std::vector<std::string> outside = InheritableDescriptors(getpid());
  std::vector<std::string> own;
  for (const std::string& d : InheritableDescriptors(pid))
    if (std::find(outside.begin(), outside.end(), d) == outside.end()) own.push_back(d);
  return own;
}

std::vector<std::string> ProcessArguments(pid_t pid) {
  return SplitNul(ReadFileText(fs::path("/proc") / std::to_string(pid) / "cmdline"));
}

TEST(WebServerProgramTest, StartsWithoutArgumentsRestartsAKilledServerAndStopsOnRequest) {
  ScratchDir scratch;
  ServerProgram server(scratch.path);
  server.Start({{"WEB_SERVER_PORT", "0"}});
  size_t position = 0;
  std::string url = server.NextURL(&position);
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << server.output;
  EXPECT_EQ(server.IPCFile("URL"), url + "\n");
  EXPECT_EQ(server.IPCFile("ServerPort"), std::to_string(PortOf(url)) + "\n");
  EXPECT_EQ(server.IPCFile("ServerHostname"), "127.0.0.1\n");
  // Not set up yet: the printed URL carries a fresh set-up token, which the IPC folder
  // keeps for this account only and the messages log never sees.
  ASSERT_EQ(server.setupToken.size(), 32u) << server.output;
  EXPECT_EQ(server.setupToken.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(server.IPCFile("SetupToken"), server.setupToken);
  EXPECT_EQ(fs::status(server.data / "IPC" / "SetupToken").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadFileText(server.data / "Messages.log").find(server.setupToken), std::string::npos);

  {
    HTTPClient client(PortOf(url));
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    HTTPResponse page = client.ReadResponse();
    // The page comes from a handler process: a request without options asks for the
    // login, and before the first set-up every page is the set-up page, whose form
    // carries the set-up token.
    EXPECT_EQ(page.statusLine, "HTTP/1.1 200 OK");
    EXPECT_NE(page.body.find("id=\"setup-form\""), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("value=\"" + server.setupToken + "\""), std::string::npos) << page.body;
    EXPECT_EQ(page.Header("Server").rfind("Quorlin/", 0), 0u);
  }
  {
    // The printed URL itself, token and all, opens the set-up page too.
    HTTPClient client(PortOf(url));
    ASSERT_TRUE(client.Send("GET /?setup_token=" + server.setupToken + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    HTTPResponse page = client.ReadResponse();
    EXPECT_EQ(page.statusLine, "HTTP/1.1 200 OK");
    EXPECT_NE(page.body.find("id=\"setup-form\""), std::string::npos) << page.body;
  }

  // The subordinate: asked to serve on localhost, tied to the supervisor as its master,
  // and neither process hands a descriptor to the children it starts.
  std::vector<pid_t> children = server.Children();
  ASSERT_EQ(children.size(), 1u);
  std::vector<std::string> arguments = ProcessArguments(children[0]);
  ASSERT_GE(arguments.size(), 2u);
  EXPECT_EQ(arguments[1], "subordinate");
  std::string line;
  for (const std::string& a : arguments) line += a + "|";
  EXPECT_NE(line.find("|-ws|t|-mpi|" + std::to_string(server.started.pid) + "|"), std::string::npos) << line;
  EXPECT_NE(line.find("|-preferences.server.server_hostname|localhost|"), std::string::npos) << line;
  {
    HTTPClient open(PortOf(url));  // a connection being served holds a descriptor too
    ASSERT_TRUE(open.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_FALSE(open.ReadResponse().statusLine.empty());
    EXPECT_EQ(OwnInheritableDescriptors(children[0]), std::vector<std::string>());
    EXPECT_EQ(OwnInheritableDescriptors(server.started.pid), std::vector<std::string>());
  }

  // A subordinate that dies is started again, and the restart is logged.
  ASSERT_EQ(kill(children[0], SIGKILL), 0);
  std::string again = server.NextURL(&position);
  ASSERT_FALSE(again.empty()) << server.output;
  EXPECT_NE(server.output.find("The web server process ended (signal 9); starting it again"), std::string::npos);
  std::vector<std::string> events;
  for (const auto& fields : TaskLogLines(server.data))
    // (The pages asked for above log their errors as well.)
    if (fields.size() > 2 && fields[2] != "ERROR") events.push_back(fields[2]);
  EXPECT_EQ(events, (std::vector<std::string>{"START_SERVER", "RESTART_SERVER", "START_SERVER"}));
  {
    HTTPClient client(PortOf(again));
    ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(client.ReadResponse().statusLine, "HTTP/1.0 200 OK");
  }

  // The stop request ends both processes.
  children = server.Children();
  ASSERT_EQ(children.size(), 1u);
  WriteFileText(server.data / "IPC" / "Terminate", "DIE\n");
  EXPECT_EQ(server.WaitForExit(), 0) << server.output;
  EXPECT_EQ(kill(children[0], 0), -1);
  EXPECT_EQ(server.IPCFile("Killed"), "Killed\n");
  EXPECT_FALSE(fs::exists(server.data / "IPC" / "Terminate"));
  EXPECT_EQ(server.output.find("Sanitizer"), std::string::npos) << server.output;
  EXPECT_EQ(server.output.find("runtime error"), std::string::npos) << server.output;
}

// Configuration values given without an action start the server with them (here the
// address it listens on); the printed URL names that address, and a server listening on
// every address says how other machines reach it.
TEST(WebServerProgramTest, ConfigurationValuesWithoutAnActionStartTheServerWithThem) {
  struct Case {
    const char* host;
    const char* printed;  // the printed URL's start
    bool everyAddress;
  };
  for (const Case& c : {Case{"127.0.0.2", "http://127.0.0.2:", false}, Case{"0.0.0.0", "http://127.0.0.1:", true}}) {
    ScratchDir scratch;
    ServerProgram server(scratch.path);
    server.Start({{"WEB_SERVER_PORT", "0"}}, {"-preferences.server.server_hostname", c.host});
    size_t position = 0;
    std::string url = server.NextURL(&position);
    ASSERT_EQ(url.rfind(c.printed, 0), 0u) << c.host << "\n" << server.output;
    uint16_t port = PortOf(url);
    {
      HTTPClient client(port, c.everyAddress ? "127.0.0.1" : c.host);
      ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n")) << c.host;
      EXPECT_EQ(client.ReadResponse().statusLine, "HTTP/1.0 200 OK") << c.host;
    }
    std::string everyAddress = "It listens on every address of this machine (0.0.0.0:" + std::to_string(port) +
                               "): other machines reach it at http://";
    if (c.everyAddress) {
      EXPECT_NE(server.WaitForOutput(everyAddress, position), std::string::npos) << server.output;
    }
    WriteFileText(server.data / "IPC" / "Terminate", "DIE\n");
    EXPECT_EQ(server.WaitForExit(), 0) << server.output;
    if (!c.everyAddress) {
      EXPECT_EQ(server.output.find("It listens on every address"), std::string::npos) << server.output;
    }
    EXPECT_EQ(server.output.find("No action specified"), std::string::npos) << server.output;
  }
}

// A subordinate that cannot start (its host name has no address) is started again only
// after a pause, and a stop request during the pause ends the supervisor.
TEST(WebServerProgramTest, ASubordinateThatCannotStartIsRetriedAfterAPauseAndCanBeStopped) {
  ScratchDir scratch;
  ServerProgram server(scratch.path);
  server.SetPreference("server_hostname", "a..b");  // malformed: refused without asking any DNS server
  server.Start({{"WEB_SERVER_PORT", "0"}});
  ASSERT_NE(server.WaitForOutput("starting it again"), std::string::npos) << server.output;
  EXPECT_NE(server.output.find("'a..b' (server.server_hostname in the preferences) has no IPv4 address"),
            std::string::npos)
      << server.output;
  WriteFileText(server.data / "IPC" / "Terminate", "DIE\n");
  EXPECT_EQ(server.WaitForExit(), 0) << server.output;
  EXPECT_EQ(server.IPCFile("Killed"), "Killed\n");
  int restarts = 0;
  for (const auto& fields : TaskLogLines(server.data))
    if (fields.size() > 2 && fields[2] == "RESTART_SERVER") restarts++;
  EXPECT_GE(restarts, 1);
  EXPECT_LE(restarts, 3);
}

// A subordinate serves only for its supervisor. One whose supervisor has gone before it
// looks (killed right after it had started a subordinate again) ends at once without
// serving: served on, it would watch no master and hold the port and its output for good.
TEST(WebServerProgramTest, ASubordinateWhoseSupervisorHasGoneEndsWithoutServing) {
  ScratchDir scratch;
  ServerProgram server(scratch.path);
  // The supervisor that was: a process that has ended, whose master lock file nobody holds.
  pid_t gone = SpawnProgram({"true"}, -1);
  int status = 0;
  ASSERT_EQ(waitpid(gone, &status, 0), gone);
  WriteFileText(server.data / "IPC" / ("MasterProcessLock." + std::to_string(gone)), "");
  // The arguments the supervisor gives its subordinate.
  server.Start({{"WEB_SERVER_PORT", "0"}}, {"subordinate", "-ws", "t", "-mpi", std::to_string(gone),
                                           "-preferences.server.server_hostname", "localhost"});
  EXPECT_EQ(server.WaitForExit(), 0) << server.output;
  EXPECT_EQ(server.output.find(kServing), std::string::npos) << server.output;
  EXPECT_FALSE(fs::exists(server.data / "IPC" / "URL"));
}

// The supervisor killed just after it started its subordinate again leaves no server
// behind: the new subordinate ends whether it looks for its supervisor before the kill
// (it then sees it go) or after.
TEST(WebServerProgramTest, ASupervisorKilledRightAfterARestartLeavesNoServerBehind) {
  ScratchDir scratch;
  ServerProgram server(scratch.path);
  server.Start({{"WEB_SERVER_PORT", "0"}});
  size_t position = 0;
  ASSERT_FALSE(server.NextURL(&position).empty()) << server.output;
  std::vector<pid_t> children = server.Children();
  ASSERT_EQ(children.size(), 1u);
  ASSERT_EQ(kill(children[0], SIGKILL), 0);
  pid_t restarted = -1;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       restarted < 0 && std::chrono::steady_clock::now() < until;) {
    for (pid_t child : server.Children())
      if (child != children[0]) restarted = child;
    if (restarted < 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ASSERT_GT(restarted, 0) << server.output;
  ASSERT_EQ(kill(server.started.pid, SIGKILL), 0);
  // (Its output is not read to its end: the subordinate may hold it.)
  int status = 0;
  ASSERT_EQ(waitpid(server.started.pid, &status, 0), server.started.pid);
  server.started.pid = -1;
  close(server.started.outputFd);
  // The process of that id is gone, or is some other program by now.
  auto serving = [&] {
    return ReadFileText(fs::path("/proc") / std::to_string(restarted) / "cmdline").find(server.data.string()) !=
           std::string::npos;
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       serving() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bool left = serving();
  EXPECT_FALSE(left) << "the subordinate started last still runs";
  if (left) kill(restarted, SIGKILL);
}

// HTTPS without a certificate: one message that names the missing file and gives the
// command that makes a pair, and the server ends without starting a serving process.
// The pair that command makes is what the server then serves with.
TEST(WebServerProgramTest, HTTPSWithoutACertificateSaysHowToMakeOneAndEnds) {
  ScratchDir scratch;
  ServerProgram server(scratch.path);
  server.SetPreference("https", "true");
  server.Start({{"WEB_SERVER_PORT", "0"}});
  EXPECT_NE(server.WaitForExit(), 0) << server.output;
  std::string missing = "'" + (server.data / "server.crt").string() + "' does not exist";
  size_t said = server.output.find(missing);
  ASSERT_NE(said, std::string::npos) << server.output;
  EXPECT_EQ(server.output.find(missing, said + 1), std::string::npos) << server.output;
  EXPECT_EQ(server.output.find(kServing), std::string::npos);
  for (const auto& fields : TaskLogLines(server.data)) {
    ASSERT_GT(fields.size(), 2u);
    EXPECT_NE(fields[2], "START_SERVER");
    EXPECT_NE(fields[2], "RESTART_SERVER");
  }

  size_t commandStart = server.output.find("openssl req ");
  ASSERT_NE(commandStart, std::string::npos) << server.output;
  std::string command = server.output.substr(commandStart, server.output.find('\n', commandStart) - commandStart);
  ASSERT_EQ(RunProgram({"/bin/sh", "-c", command + " 2>/dev/null"}), 0) << command;
  EXPECT_EQ(fs::status(server.data / "server.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  ServerProgram again(scratch.path / "again");
  fs::copy_file(server.data / "server.crt", again.data / "server.crt");
  fs::copy_file(server.data / "server.key", again.data / "server.key");
  again.SetPreference("https", "true");
  again.Start({{"WEB_SERVER_PORT", "0"}});
  size_t position = 0;
  std::string url = again.NextURL(&position);
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << again.output;
  std::string codeFile = (scratch.path / "code").string();
  int out = open(codeFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  pid_t curl = SpawnProgram({"curl", "-sS", "--cacert", (server.data / "server.crt").string(), "-o", "/dev/null", "-w",
                             "%{http_code}", url},
                            out);
  close(out);
  int status = 0;
  waitpid(curl, &status, 0);
  EXPECT_EQ(ReadFileText(codeFile), "200");
  WriteFileText(again.data / "IPC" / "Terminate", "DIE\n");
  EXPECT_EQ(again.WaitForExit(), 0) << again.output;
}

TEST(WebServerProgramTest, ABusyPortEndsTheServerWithBindFailed) {
  ScratchDir scratch;
  ServerProgram server(scratch.path);
  LoopbackListener busy;
  server.Start({{"WEB_SERVER_PORT", std::to_string(busy.port)}});
  EXPECT_EQ(server.WaitForExit(), 0) << server.output;
  EXPECT_EQ(server.IPCFile("BindFailed"), "BindFailed\n");
  EXPECT_NE(server.output.find("Could not start the web server on port " + std::to_string(busy.port) + " of 'localhost'"),
            std::string::npos)
      << server.output;
  EXPECT_EQ(server.output.find(kServing), std::string::npos);
}

TEST(WebServerProgramTest, ServesHTTPSWithTheDataDirectorysCertificate) {
  ScratchDir scratch;
  ServerProgram server(scratch.path);
  fs::copy_file(Certificates().Path("good.crt"), server.data / "server.crt");
  fs::copy_file(Certificates().Path("good.key"), server.data / "server.key");
  server.SetPreference("https", "true");
  // WEB_SERVER_PORT8 wins over WEB_SERVER_PORT.
  server.Start({{"WEB_SERVER_PORT", "1"}, {"WEB_SERVER_PORT8", "0"}});
  size_t position = 0;
  std::string url = server.NextURL(&position);
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << server.output;

  std::string body = (scratch.path / "body").string();
  std::string codeFile = (scratch.path / "code").string();
  int out = open(codeFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  pid_t curl = SpawnProgram({"curl", "-sS", "--cacert", Certificates().Path("ca.crt"), "--tlsv1.2", "-o", body, "-w",
                             "%{http_code} %{ssl_verify_result}", url},
                            out);
  close(out);
  int status = 0;
  waitpid(curl, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFileText(codeFile), "200 0");
  EXPECT_NE(ReadFileText(body).find("id=\"setup-form\""), std::string::npos);

  // A client that offers nothing newer than TLS 1.1 is turned away.
  std::string transcript = (scratch.path / "old-tls").string();
  pid_t old = SpawnProgram({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(PortOf(url)), "-tls1_1",
                            "-cipher", "DEFAULT:@SECLEVEL=0"},
                           -1, transcript);
  waitpid(old, &status, 0);
  EXPECT_NE(ReadFileText(transcript).find("alert protocol version"), std::string::npos) << ReadFileText(transcript);

  WriteFileText(server.data / "IPC" / "Terminate", "DIE\n");
  EXPECT_EQ(server.WaitForExit(), 0) << server.output;
}

}  // namespace
