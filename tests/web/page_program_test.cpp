// Dynamic pages of the built QuorlinCL: asked for by curl from its own web server on a
// port the system chose, and through its CGI front end by environment variables. Each
// page is made by a request-handler process that the server starts.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "net/net_test_support.h"
#include "test_support.h"
#include "web_page_fixture.h"

namespace fs = std::filesystem;

namespace {

// The pages the tests bring; "private" needs a login.
void WritePages(const fs::path& data) {
  WriteFileText(data / "system.cfg", "system = {\n  setup_done = true\n}\n");
  fs::path templates = data / "templates";
  WriteFileText(templates / "login.cfv", "Login page\nline2\n{= volatile.content_type = \"text/plain\"; =}");
  // Binary content with lone LF and CR, a status and a header line of its own.
  WriteFileText(templates / "authentication.cfv",
                std::string("A\nB\rC\r\nD{= volatile.content_type = \"application/octet-stream\"; "
                            "internal.extra_http_headers = \"Return-Code: 404 Not Found\\r\\nX-Page: yes\\r\\n\"; =}"));
  WriteFileText(templates / "failing.cfv", "X{= error(\"<b>bad</b>\"); =}");
  // The failing page needs a login: the test's own address is trusted.
  WriteFileText(data / "users.cfg", "users = {\n  trusted = {\n    username = \"trusted_host_administrator\"\n  }\n}\n");
  WriteFileText(templates / "admin" / "cgi_mode" / "temporary_directory_view.cfv",
                "{= while (true) (sleep_milliseconds(20)); =}");
  WriteFileText(templates / "private.cfv", "secret page");
}

std::vector<std::string> IPCExchangeFiles(const fs::path& data) {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data / "IPC")) {
    std::string name = entry.path().filename().string();
    if (name.rfind("HTTPRequest-", 0) == 0 || name.rfind("Task-Result", 0) == 0) left.push_back(name);
  }
  return left;
}

bool ProcessLives(const std::string& pid) {
  std::string status = ReadFileText(fs::path("/proc") / pid / "status");
  return !status.empty() && status.find("\nState:\tZ") == std::string::npos &&
         status.find("\nState:\tX") == std::string::npos;
}

// The task files (Task-<pid>-...) in the IPC folder whose process has ended.
std::vector<std::string> FilesOfEndedProcesses(const fs::path& data) {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data / "IPC")) {
    std::string name = entry.path().filename().string();
    if (name.rfind("Task-", 0) != 0) continue;
    size_t dash = name.find('-', 5);
    std::string pid = name.substr(5, dash == std::string::npos ? std::string::npos : dash - 5);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!ProcessLives(pid)) left.push_back(name);
  }
  return left;
}

size_t AccessLogLines(const fs::path& data) {
  if (!fs::exists(data / "WebServerAccessLog")) return 0;
  return Lines(ReadFileText(data / "WebServerAccessLog")).size();
}

// The access log's lines once it has at least the given number: the server writes a
// request's line after it has sent the reply, so the client may see the reply first.
size_t AccessLogLinesOnceThere(const fs::path& data, size_t expected) {
  size_t lines = AccessLogLines(data);
  for (int i = 0; i < 1200 && lines < expected; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lines = AccessLogLines(data);
  }
  return lines;
}

// The handler processes whose parent is one of the given processes.
std::vector<pid_t> HandlerProcesses(const std::vector<pid_t>& parents) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string arguments = ReadFileText(entry.path() / "cmdline");
    if (arguments.find(std::string("-handleHTTPRequest\0", 19)) == std::string::npos) continue;
    std::string status = ReadFileText(entry.path() / "status");
    size_t at = status.find("\nPPid:\t");
    if (at == std::string::npos) continue;
    pid_t parent = std::stoi(status.substr(at + 7));
    for (pid_t p : parents)
      if (p == parent) found.push_back(std::stoi(name));
  }
  return found;
}

// Waits until no handler process of the server runs any more (a handler may still be
// tidying up after its reply arrived); false when one still runs after 60 seconds.
bool HandlersEnded(const ServerProgram& server);

class PageServerTest : public WebPageTest {
 protected:
  void SetUp() override {
    WritePages(server.data);
    StartServing();
  }
  // A failure under load is rare: what the server printed and left is shown with it.
  void TearDown() override {
    if (HasFailure()) std::cout << server.Diagnostics();
  }
};

bool HandlersEnded(const ServerProgram& server) {
  for (int i = 0; i < 1200; i++) {
    if (HandlerProcesses(server.Children()).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(PageServerTest, APageComesFromTheHandlerAndLeavesNoExchangeFiles) {
  size_t logged = AccessLogLines(server.data);
  CurlReply page = Get("/?dp=login");
  EXPECT_EQ(page.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(page.Header("Content-type").rfind("text/plain", 0), 0u) << page.headers;
  // Text gets CR LF line ends, and the length counts them.
  EXPECT_EQ(page.body, "Login page\r\nline2\r\n");
  EXPECT_EQ(page.Header("Content-length"), std::to_string(page.body.size()));
  EXPECT_EQ(IPCExchangeFiles(server.data), std::vector<std::string>());
  EXPECT_EQ(AccessLogLinesOnceThere(server.data, logged + 1), logged + 1);

  // HEAD: the header with the page's length, and no body.
  CurlReply head = Get("/?dp=login", {"-I"});
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.Header("Content-length"), std::to_string(page.body.size()));
  EXPECT_EQ(head.body.find("Login page"), std::string::npos);

  // A page that needs a login shows the authentication page instead.
  CurlReply locked = Get("/?dp=private");
  EXPECT_EQ(locked.body, "A\nB\rC\r\nD");
  EXPECT_EQ(locked.body.find("secret page"), std::string::npos);

  // Once the handlers are gone, nothing of theirs stays in the IPC folder, after a page,
  // a HEAD request and a refused page alike.
  ASSERT_TRUE(HandlersEnded(server));
  EXPECT_EQ(FilesOfEndedProcesses(server.data), std::vector<std::string>());
  EXPECT_EQ(IPCExchangeFiles(server.data), std::vector<std::string>());
}

TEST_F(PageServerTest, ABinaryPageArrivesUnchangedWithItsStatusAndHeaders) {
  CurlReply page = Get("/?dp=templates.authentication");
  EXPECT_EQ(page.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(page.body, "A\nB\rC\r\nD");
  EXPECT_EQ(page.Header("Content-length"), "8");
  EXPECT_EQ(page.Header("Content-type").rfind("application/octet-stream", 0), 0u);
  EXPECT_EQ(page.Header("X-Page"), "yes");
  EXPECT_EQ(page.Header("Return-Code"), "<none>");
}

TEST_F(PageServerTest, AFailingPageShowsTheEscapedAlertAndAFailingAlertTheFixedPage) {
  server.SetPreference("trusted_hosts", "127.0.0.1");
  CurlReply alert = Get("/?dp=failing");
  EXPECT_EQ(alert.statusLine, "HTTP/1.1 200 OK");
  EXPECT_NE(alert.body.find("&lt;b&gt;bad&lt;/b&gt;"), std::string::npos) << alert.body;
  EXPECT_EQ(alert.body.find("<b>bad"), std::string::npos);

  WriteFileText(server.data / "templates" / "alert.cfv", "{= error(\"alert <i>broken</i>\"); =}");
  CurlReply fixed = Get("/?dp=failing");
  EXPECT_EQ(fixed.statusLine, "HTTP/1.1 200 OK");
  EXPECT_NE(fixed.body.find("<h2>Quorlin Error</h2>"), std::string::npos) << fixed.body;
  EXPECT_NE(fixed.body.find("alert &lt;i&gt;broken"), std::string::npos) << fixed.body;
  EXPECT_EQ(fixed.body.find("<i>"), std::string::npos);
  ASSERT_TRUE(HandlersEnded(server));
  EXPECT_EQ(FilesOfEndedProcesses(server.data), std::vector<std::string>());
}

TEST_F(PageServerTest, AKilledHandlerGives502AndTheServerServesOn) {
  CurlReply slow;
  std::thread client([&] { slow = Curl(scratch.path, port, "/?dp=templates.admin.cgi_mode.temporary_directory_view", {}, "slow"); });
  // The handler is a child of the serving process, which is the supervisor's child.
  std::vector<pid_t> handlers;
  for (int i = 0; i < 2400 && handlers.empty(); i++) {
    handlers = HandlerProcesses(server.Children());
    if (handlers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (pid_t handler : handlers) kill(handler, SIGKILL);
  client.join();
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_EQ(slow.statusLine, "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(Get("/?dp=login").statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(IPCExchangeFiles(server.data), std::vector<std::string>());
  // The killed handler's start-time file went with it.
  ASSERT_TRUE(HandlersEnded(server));
  EXPECT_EQ(FilesOfEndedProcesses(server.data), std::vector<std::string>());
}

TEST_F(PageServerTest, DieServerEndsTheServerAfterThePage) {
  WriteFileText(server.data / "IPC" / "DieServer", "");
  EXPECT_EQ(Get("/?dp=login").body, "Login page\r\nline2\r\n");
  EXPECT_EQ(server.WaitForExit(), 0) << server.output;
  EXPECT_FALSE(fs::exists(server.data / "IPC" / "DieServer"));
}

// ---- The CGI front end ----

struct CGIRun {
  int exitCode = -1;
  std::string output;
};

CGIRun RunCGI(const fs::path& folder, const std::map<std::string, std::string>& variables, const std::string& input = "",
              std::vector<std::string> arguments = {}) {
  fs::path inputFile = folder / "cgi-input";
  fs::path outputFile = folder / "cgi-output";
  WriteFileText(inputFile, input);
  std::vector<std::string> environment;
  if (const char* path = getenv("PATH")) environment.push_back(std::string("PATH=") + path);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = getenv(name)) environment.push_back(std::string(name) + "=" + value);
  for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = (folder / "QuorlinCL").string();
  std::vector<char*> argv{program.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(inputFile.c_str(), O_RDONLY);
    int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || chdir(folder.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  CGIRun run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.output = ReadFileText(outputFile);
  return run;
}

class CGITest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  fs::path folder = scratch.path / "bin";
  fs::path data;

  void SetUp() override {
    ProgramInFolder(folder);
    data = CopyShippedDataDirectory(folder);
    WritePages(data);
  }
};

TEST_F(CGITest, APageGoesToStandardOutputWithAHeaderAndNoStatusLine) {
  CGIRun run = RunCGI(folder, {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "dp=login"}, {"REMOTE_ADDR", "10.1.2.3"}});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output.rfind("Content-length: ", 0), 0u) << run.output;
  EXPECT_EQ(run.output.find("HTTP/"), std::string::npos);
  size_t end = run.output.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(run.output.substr(0, end).find("Content-type: text/plain"), std::string::npos);
  EXPECT_EQ(run.output.substr(end + 4), "Login page\r\nline2\r\n");
  EXPECT_EQ(IPCExchangeFiles(data), std::vector<std::string>());
  // Requests pass through the IPC folder with their cookies: only the account enters it,
  // though the data directory's other folders get 0750.
  EXPECT_EQ(fs::status(data / "IPC").permissions() & fs::perms::all, fs::perms::owner_all);
  std::string log = ReadFileText(data / "WebServerAccessLog");
  EXPECT_EQ(log.rfind("10.1.2.3 ", 0), 0u) << log;
}

// The body of a CGI reply.
std::string Body(const CGIRun& run) {
  size_t end = run.output.find("\r\n\r\n");
  return end == std::string::npos ? std::string("<no header>") : run.output.substr(end + 4);
}

TEST_F(CGITest, BeforeTheFirstSetUpOnlyThisMachineSeesTheSetUpPage) {
  fs::remove(data / "system.cfg");
  WriteFileText(data / "templates" / "setup.cfv", "Setup page");
  auto run = [&](const char* page, const char* address) {
    return Body(RunCGI(folder, {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", std::string("dp=") + page},
                                {"REMOTE_ADDR", address}}));
  };
  // Every page name shows the set-up page, to this machine only.
  EXPECT_EQ(run("templates.setup", "127.0.0.1"), "Setup page");
  EXPECT_EQ(run("login", "127.0.0.1"), "Setup page");
  for (const char* page : {"templates.setup", "login", "private"}) {
    std::string shown = run(page, "10.1.2.3");
    EXPECT_EQ(shown.find("Setup page"), std::string::npos) << page;
    EXPECT_NE(shown.find("only from a web browser on the machine"), std::string::npos) << shown;
  }
  // Another machine that brings the token the server printed may do the set-up; a wrong
  // token, or one when the server keeps none, changes nothing.
  const std::string token = "0123456789abcdef0123456789abcdef";
  auto runWithToken = [&](const std::string& given) {
    return Body(RunCGI(folder, {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "dp=login&setup_token=" + given},
                                {"REMOTE_ADDR", "10.1.2.3"}}));
  };
  EXPECT_NE(runWithToken(token).find("only from a web browser on the machine"), std::string::npos);
  WriteFileText(data / "IPC" / "SetupToken", token);
  EXPECT_EQ(runWithToken(token), "Setup page");
  for (const std::string& wrong : {std::string("0123456789abcdef0123456789abcdee"), std::string("0123456789abcdef"),
                                   std::string("")})
    EXPECT_NE(runWithToken(wrong).find("only from a web browser on the machine"), std::string::npos) << wrong;
  // Once set up, the set-up pages need a login like any other.
  WritePages(data);
  EXPECT_EQ(run("templates.setup", "127.0.0.1").rfind("A\nB", 0), 0u);
}

TEST_F(CGITest, ARequestKeptForIPCTracingHasItsSecretsMasked) {
  std::string body = "cgionly_authusername=ann&cgionly_authpassword=hunter2&Old_Password=swordfish&note=kept";
  CGIRun run = RunCGI(folder,
                      {{"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "dp=login"}, {"REMOTE_ADDR", "10.1.2.3"},
                       {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                       {"CONTENT_LENGTH", std::to_string(body.size())}, {"HTTP_COOKIE", "session_id=c00k1e"}},
                      body, {"-v", "c"});
  // The page comes first; with tracing on, the run's own trace lines (housekeeping, clean-up) may follow it.
  EXPECT_EQ(Body(run).rfind("Login page\r\nline2\r\n", 0), 0u) << Body(run);
  std::vector<std::string> kept;
  for (const std::string& name : IPCExchangeFiles(data))
    if (name.rfind("HTTPRequest-", 0) == 0) kept.push_back(name);
  ASSERT_EQ(kept.size(), 1u) << run.output;
  fs::path file = data / "IPC" / kept[0];
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string request = ReadFileText(file);
  for (const char* secret : {"hunter2", "swordfish", "c00k1e"})
    EXPECT_EQ(request.find(secret), std::string::npos) << secret << " in " << request;
  // What is no secret stays, so the trace still shows the request.
  EXPECT_NE(request.find("cgionly_authpassword=<hidden>"), std::string::npos) << request;
  EXPECT_NE(request.find("cgionly_authusername=ann"), std::string::npos) << request;
  EXPECT_NE(request.find("note=kept"), std::string::npos) << request;
}

TEST_F(CGITest, TheRequestKeepsTheVerboseLettersTheRunWasStartedWith) {
  WriteFileText(data / "templates" / "login.cfv",
                "{= volatile.content_type = \"text/plain\"; =}letters={= command_line.verbose =};");
  std::map<std::string, std::string> request{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "dp=login"},
                                             {"REMOTE_ADDR", "10.1.2.3"}};
  // The page runs in the handler's fresh request state, which still has the letters.
  CGIRun given = RunCGI(folder, request, "", {"-v", "e"});
  EXPECT_EQ(given.exitCode, 0) << given.output;
  EXPECT_EQ(Body(given).rfind("letters=e;", 0), 0u) << given.output;
  // Without letters the request has the configured ones.
  CGIRun plain = RunCGI(folder, request);
  EXPECT_EQ(Body(plain).rfind("letters=", 0), 0u) << plain.output;
  EXPECT_EQ(Body(plain).rfind("letters=e;", 0), std::string::npos) << plain.output;
}

TEST_F(CGITest, DirectDownloadsStayInsideWebServerRoot) {
  std::string bytes("PNG\0\r\nX\n", 8);
  WriteFileText(data / "WebServerRoot" / "graphs" / "a.png", bytes);
  CGIRun got = RunCGI(folder, {{"QUERY_STRING", "getdirect+graphs/a.png  "}});
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(got.output, "Content-type: image/png\r\nContent-length: 8\r\n"
                        "Content-disposition: attachment; filename=\"a.png\"\r\n\r\n" + bytes);

  for (const char* query : {"getdirect+../users.cfg", "getdirect+graphs/../../preferences.cfg", "getdirect+<b>x.png",
                            "getdirect+graphs", "getdirect+graphs/a.png%20"}) {
    CGIRun refused = RunCGI(folder, {{"QUERY_STRING", query}});
    EXPECT_EQ(refused.exitCode, 0);
    // A page to show, not a download named after what was asked for.
    EXPECT_EQ(refused.output.rfind("Status: 404 Not Found\r\nContent-type: text/html\r\n", 0), 0u) << query;
    EXPECT_EQ(refused.output.find("Content-disposition"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("File Not Found"), std::string::npos) << query;
    // Neither the server's folders nor the raw name are shown.
    EXPECT_EQ(refused.output.find(data.string()), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("<b>", refused.output.find("\r\n\r\n")), std::string::npos) << refused.output;
  }
  // A link that leads out of the folder is not followed.
  fs::create_symlink(data / "preferences.cfg", data / "WebServerRoot" / "prefs.cfg");
  EXPECT_NE(RunCGI(folder, {{"QUERY_STRING", "getdirect+prefs.cfg"}}).output.find("File Not Found"), std::string::npos);
}

}  // namespace
