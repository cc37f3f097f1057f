// A dynamic page whose handler has not answered within the server's IPC time-out: the
// request gets its answer, and the handler process ends rather than working on for
// nobody.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "web_page_fixture.h"

namespace fs = std::filesystem;

namespace {

// The ids of the running processes whose command line holds every one of the texts.
std::vector<int> ProcessesWith(const std::vector<std::string>& texts) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line;
    try {
      line = ReadFileText(entry.path() / "cmdline");
    } catch (...) {
      continue;
    }
    for (char& c : line)
      if (c == '\0') c = ' ';
    bool all = !line.empty();
    for (const std::string& text : texts) all = all && line.find(text) != std::string::npos;
    if (all) found.push_back(std::stoi(name));
  }
  return found;
}

using RequestTimeoutTest = WebPageTest;

TEST_F(RequestTimeoutTest, AHandlerWhoseRequestTimedOutEnds) {
  SetUpDoneWithUsers({{"root_admin", "admin", "pw", {}}});
  WriteFileText(server.data / "templates" / "slow_page.cfv", "{= sleep_milliseconds(120000); 'late' =}");
  // The time-out is read when the server starts, and on a loaded machine even the login
  // form's handlers can take longer than a short one. So the login is made under the
  // shipped time-out, and the server is then started again on the same port with the
  // short one: the session lives on in the data directory, and the cookie names the port.
  ASSERT_NO_FATAL_FAILURE(StartServing());
  std::string cookie = LogIn("admin", "pw");
  ASSERT_FALSE(cookie.empty());
  WriteFileText(server.data / "IPC" / "Terminate", "DIE\n");
  ASSERT_EQ(server.WaitForExit(), 0) << server.output;
  server.SetPreference("ipc_timeout", "2");
  server.output.clear();
  server.Start({{"WEB_SERVER_PORT", std::to_string(port)}});
  size_t position = 0;
  std::string url = server.NextURL(&position);
  ASSERT_FALSE(url.empty()) << server.output;
  ASSERT_EQ(PortOf(url), port);

  CurlReply reply = GetAs("/?dp=slow_page", cookie);
  EXPECT_NE(reply.statusLine.find(" 504 "), std::string::npos) << reply.statusLine;
  EXPECT_EQ(reply.body.find("late"), std::string::npos) << reply.body;
  // The handler goes soon after the answer, not when its two minutes are up.
  const std::vector<std::string> handler = {"-handleHTTPRequest", server.data.string()};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ProcessesWith(handler).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ProcessesWith(handler).empty());

  // The server serves on: a file it answers itself (a page's handler would be held to the
  // short time-out, which a loaded machine can miss), and a stop request ends it cleanly.
  EXPECT_NE(Get("/quorlin.css").statusLine.find(" 200 "), std::string::npos);
  WriteFileText(server.data / "IPC" / "Terminate", "DIE\n");
  EXPECT_EQ(server.WaitForExit(), 0) << server.output;
}

}  // namespace
