// Logging in to the built QuorlinCL through its own web server, asked by curl on a port
// the system chose: the login form, the session cookie and file, time-outs, logout, and
// the requests that must find no way in.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"
#include "web_page_fixture.h"

namespace fs = std::filesystem;

namespace {

const char kAuthenticationPage[] = "AUTH state={= volatile.authentication_state =} failed={= volatile.authentication_failed =}";

class LoginServerTest : public WebPageTest {
 protected:
  fs::path sessions = server.data / "auth_sessions";

  void SetUp() override {
    fs::path templates = server.data / "templates";
    WriteFileText(templates / "authentication.cfv", kAuthenticationPage);
    WriteFileText(templates / "private.cfv", "secret page for {= volatile.authenticated_user =}");
    WriteFileText(templates / "bye.cfv", "{= logout() =}bye");
    WriteFileText(templates / "token.cfv", "{= volatile.csrf_token =}");
    SetUpDoneWithUsers({{"ann", "ann", "s3cret", {}}, {"trusted", "trusted_host_administrator", "", {}}});
    StartServing();
  }

  std::vector<std::string> SessionFiles() {
    std::vector<std::string> files;
    if (!fs::exists(sessions)) return files;
    for (const auto& entry : fs::directory_iterator(sessions)) files.push_back(entry.path().filename().string());
    return files;
  }
  // Logs ann in; the session id from the reply's cookie.
  std::string LogIn() {
    CurlReply reply = PostLogin("/?dp=private", "cgionly_authusername=ann&cgionly_authpassword=s3cret");
    EXPECT_EQ(reply.body, "secret page for ann");
    std::smatch found;
    std::regex cookie(CookieName() + "=([0-9a-f]{32}); path=/; HttpOnly; SameSite=Lax$");
    for (const std::string& line : reply.All("Set-Cookie"))
      if (std::regex_search(line, found, cookie)) return found[1].str();
    ADD_FAILURE() << reply.headers;
    return std::string();
  }
  std::string WithCookie(const std::string& value) { return CookieName() + "=" + value; }
};

TEST_F(LoginServerTest, ALoginStartsASessionThatServesUntilItTimesOutOrLogsOut) {
  CurlReply wrong = PostLogin("/?dp=private", "cgionly_authusername=ann&cgionly_authpassword=nope");
  EXPECT_EQ(wrong.body, "AUTH state=not_authenticated failed=true");
  CurlReply nameOnly = PostLogin("/?dp=private", "cgionly_authusername=ann");
  EXPECT_EQ(nameOnly.body, "AUTH state=not_authenticated failed=true");
  EXPECT_TRUE(SessionFiles().empty());

  std::string id = LogIn();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(SessionFiles(), std::vector<std::string>{id + ".cfg"});
  std::string file = ReadFileText(sessions / (id + ".cfg"));
  EXPECT_EQ(file.find("s3cret"), std::string::npos) << file;
  EXPECT_EQ(file.find("password"), std::string::npos) << file;

  // The cookie serves the next requests.
  EXPECT_EQ(Get("/?dp=private", {"-b", WithCookie(id)}).body, "secret page for ann");

  // Unused for longer than the time-out: the file goes and the page says why.
  std::string stale = std::regex_replace(file, std::regex("last_access_time = \"?[0-9]+\"?"), "last_access_time = \"1\"");
  ASSERT_NE(stale, file);
  WriteFileText(sessions / (id + ".cfg"), stale);
  EXPECT_EQ(Get("/?dp=private", {"-b", WithCookie(id)}).body, "AUTH state=session_timed_out failed=false");
  EXPECT_TRUE(SessionFiles().empty());

  // Logging out takes the session's form: a link, or a post without the session's token,
  // ends nothing.
  id = LogIn();
  std::string token = Get("/?dp=token", {"-b", WithCookie(id)}).body;
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(Get("/?dp=bye", {"-b", WithCookie(id)}).body, "bye");
  EXPECT_EQ(Post("/?dp=bye", "cgionly_csrf_token=" + std::string(32, '0'), {"-b", WithCookie(id)}).body, "bye");
  EXPECT_EQ(SessionFiles(), std::vector<std::string>{id + ".cfg"});
  EXPECT_EQ(Get("/?dp=private", {"-b", WithCookie(id)}).body, "secret page for ann");
  // The form logs out: the file goes and the cookies expire.
  CurlReply bye = Post("/?dp=bye", "cgionly_csrf_token=" + token, {"-b", WithCookie(id)});
  EXPECT_EQ(bye.body, "bye");
  bool expired = false;
  for (const std::string& line : bye.All("Set-Cookie"))
    expired |= line.rfind(CookieName() + "=; path=/; expires=Thu, 01-Jan-1970 00:00:00 GMT", 0) == 0;
  EXPECT_TRUE(expired) << bye.headers;
  EXPECT_TRUE(SessionFiles().empty());
  EXPECT_EQ(Get("/?dp=private", {"-b", WithCookie(id)}).body, "AUTH state=not_authenticated failed=false");
}

TEST_F(LoginServerTest, NothingGetsInWithoutALogin) {
  std::string id = LogIn();
  std::string users = ReadFileText(server.data / "users.cfg");
  // A cookie that is no session id names no file.
  for (std::string value : {std::string("../users"), std::string("."), id.substr(0, 31), std::string("../auth_sessions/") + id}) {
    EXPECT_EQ(Get("/?dp=private", {"-b", WithCookie(value)}).body, "AUTH state=not_authenticated failed=false") << value;
  }
  EXPECT_EQ(SessionFiles(), std::vector<std::string>{id + ".cfg"});
  EXPECT_EQ(ReadFileText(server.data / "users.cfg"), users);

  // A request cannot make itself trusted, and an action needs a login.
  CurlReply posted = Post("/?dp=private", "preferences_DOT_security_DOT_trusted_hosts=127.0.0.1");
  EXPECT_EQ(posted.body, "AUTH state=not_authenticated failed=false");
  CurlReply action = Get("/?a=build_database");
  EXPECT_EQ(action.body, "AUTH state=not_authenticated failed=false");

  // A listed address is trusted, a whole address only.
  server.SetPreference("trusted_hosts", "27.0.0.1 127.0.0.10 127.0.0.0/32");
  EXPECT_EQ(Get("/?dp=private").body, "AUTH state=not_authenticated failed=false");
  server.SetPreference("trusted_hosts", "10.0.0.1 127.0.0.1");
  EXPECT_EQ(Get("/?dp=private").body, "secret page for trusted_host_administrator");
}

// Failed logins from an address slow down the next ones, whatever names they try (one
// nobody has counts as one that exists); the right password still logs in after a short
// wait.
TEST_F(LoginServerTest, FailedLoginsSlowDownTheNextOnes) {
  LoginForm form = GetLoginForm();
  // When each attempt was sent: the server counts an attempt's wait from its last failure,
  // which it records after that attempt was sent and before its reply, so the time from
  // sending one attempt to the next one's reply is at least the wait however busy the
  // machine is (from the earlier reply it may be less, by the time that reply took).
  std::chrono::steady_clock::time_point lastSent;
  auto timedLogin = [&](const std::string& user, const std::string& password) {
    auto sent = std::chrono::steady_clock::now();
    CurlReply reply = Post("/?dp=private",
                           "cgionly_authusername=" + user + "&cgionly_authpassword=" + password +
                               "&cgionly_login_token=" + form.token,
                           {"-b", form.cookie});
    double sincePrevious = std::chrono::duration<double>(std::chrono::steady_clock::now() - lastSent).count();
    lastSent = sent;
    return std::make_pair(reply.body, sincePrevious);
  };
  EXPECT_EQ(timedLogin("ann", "wrong").first, "AUTH state=not_authenticated failed=true");
  for (const char* user : {"nobody1", "nobody2", "ann", "nobody3", "nobody4"})
    EXPECT_EQ(timedLogin(user, "wrong").first, "AUTH state=not_authenticated failed=true") << user;
  // After six failures the next attempt waits a second after the last one first.
  auto [page, sinceLastFailure] = timedLogin("ann", "s3cret");
  EXPECT_EQ(page, "secret page for ann");
  // (The server's clock counts whole milliseconds.)
  EXPECT_GE(sinceLastFailure, 0.99);
  // The counts are the server's own files.
  for (const auto& entry : fs::directory_iterator(server.data / "login_failures"))
    EXPECT_EQ(entry.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(server.data / "login_failures").permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
