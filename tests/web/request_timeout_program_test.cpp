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
  server.SetPreference("ipc_timeout", "2");
  WriteFileText(server.data / "templates" / "slow_page.cfv", "{= sleep_milliseconds(120000); 'late' =}");
  ASSERT_NO_FATAL_FAILURE(StartServing());
  std::string cookie = LogIn("admin", "pw");
  ASSERT_FALSE(cookie.empty());

  CurlReply reply = GetAs("/?dp=slow_page", cookie);
  EXPECT_FALSE(reply.statusLine.empty());
  EXPECT_EQ(reply.body.find("late"), std::string::npos) << reply.body;
  // The handler goes soon after the answer, not when its two minutes are up.
  const std::vector<std::string> handler = {"-handleHTTPRequest", server.data.string()};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ProcessesWith(handler).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ProcessesWith(handler).empty());

  // The server serves on.
  EXPECT_NE(GetAs("/?dp=whoami", cookie).body.find("admin"), std::string::npos);
}

}  // namespace
