// The shipped pages of the web interface that every user meets (the page library, the
// login, set-up and alert pages) and the administration pages, fetched by curl from the
// built QuorlinCL serving its web interface on a port the system chose.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/errors.h"
#include "curl_client.h"
#include "server_program.h"
#include "test_support.h"
#include "web/authentication.h"

namespace fs = std::filesystem;

namespace {

// A users file with an administrator and a user who may see the profile "shop" only.
std::string UsersFile() {
  return "users = {\r\n"
         "  root_admin = {\r\n    username = \"boss\"\r\n    password_hash = \"" +
         HashPassword("boss-pass", 1000) +
         "\"\r\n  }\r\n"
         "  ann = {\r\n    username = \"ann\"\r\n    password_hash = \"" +
         HashPassword("ann-pass", 1000) +
         "\"\r\n"
         "    access = {\r\n      0 = {\r\n        roles = {\r\n          0 = \"role_2\"\r\n        }\r\n"
         "        all_profiles = \"false\"\r\n        profiles = {\r\n          0 = \"shop\"\r\n        }\r\n"
         "      }\r\n    }\r\n  }\r\n"
         "}\r\n";
}

class AdminPagesTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  ServerProgram server{scratch.path};
  uint16_t port = 0;

  // Starts the server; with setUpDone the data directory has finished its set-up and
  // holds the users of UsersFile.
  void StartServer(bool setUpDone) {
    WriteFileText(server.data / "templates" / "whoami.cfv", "{= volatile.authenticated_user =}");
    if (setUpDone) {
      WriteFileText(server.data / "system.cfg", "system = {\n  setup_done = true\n}\n");
      WriteFileText(server.data / "users.cfg", UsersFile());
    }
    server.Start({{"WEB_SERVER_PORT", "0"}});
    size_t position = 0;
    std::string url = server.NextURL(&position);
    ASSERT_FALSE(url.empty()) << server.output;
    port = PortOf(url);
  }

  CurlReply Get(const std::string& target, const std::vector<std::string>& options = {}) {
    return Curl(scratch.path, port, target, options);
  }
  CurlReply Post(const std::string& target, const std::string& body, const std::vector<std::string>& options = {}) {
    std::vector<std::string> all{"--data-raw", body};
    all.insert(all.end(), options.begin(), options.end());
    return Curl(scratch.path, port, target, all);
  }
  std::string CookieName() {
    std::string version = get_version_string().text;
    for (char& ch : version)
      if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return "qn_authsessionid_" + std::to_string(port) + "_" + version;
  }
  // Logs the user in through the login form; the cookie option of the session, "" when
  // the login failed.
  std::string LogIn(const std::string& user, const std::string& password) {
    CurlReply reply = Post("/?dp=whoami", "cgionly_authusername=" + user + "&cgionly_authpassword=" + password);
    std::smatch found;
    std::regex cookie(CookieName() + "=([0-9a-f]{32});");
    for (const std::string& line : reply.All("Set-Cookie"))
      if (std::regex_search(line, found, cookie)) return CookieName() + "=" + found[1].str();
    return std::string();
  }
  // The form token a page of the session shows.
  static std::string TokenOf(const std::string& page) {
    std::smatch found;
    std::regex field("name=\"cgionly_csrf_token\" value=\"([0-9a-f]+)\"");
    return std::regex_search(page, found, field) ? found[1].str() : std::string();
  }
};

// A page made with the library: its head, the top bar of the user who asks, and every
// value escaped as text.
TEST_F(AdminPagesTest, LibraryPagesCarryTheTopBarAndEscapeTheirValues) {
  WriteFileText(server.data / "templates" / "library_probe.cfv",
                "{= include 'templates.util.web'; web_page_start('A <b> & \"c\"') =}"
                "<p id=\"probe\">{= web_html(\"<script>alert('x')</script>\") =}</p>"
                "<a id=\"probe-link\" href=\"?dp=report&amp;p={= web_url_value('a b&c=d/é%') =}\">x</a>"
                "<p id=\"probe-admin\">{= if web_is_admin() then 'admin' else 'user' =}</p>"
                "<p id=\"probe-shop\">{= if web_user_may_see_profile('shop') then 'yes' else 'no' =}</p>"
                "<p id=\"probe-other\">{= if web_user_may_see_profile('other') then 'yes' else 'no' =}</p>"
                "<form method=\"post\">{= web_csrf_field() =}</form>"
                "{= web_page_end() =}");
  StartServer(true);

  std::string ann = LogIn("ann", "ann-pass");
  ASSERT_FALSE(ann.empty());
  std::string page = Get("/?dp=library_probe", {"-b", ann}).body;
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u) << page;
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("<title>A &lt;b&gt; &amp; &quot;c&quot; - "), std::string::npos) << page;
  EXPECT_NE(page.find("<link rel=\"stylesheet\" href=\"/quorlin.css\">"), std::string::npos);
  EXPECT_NE(page.find("<script src=\"/quorlin.js\"></script>"), std::string::npos);
  EXPECT_NE(page.find("<a id=\"nav-profiles\" href=\"?dp=index\">Profiles</a>"), std::string::npos);
  EXPECT_NE(page.find("<span id=\"nav-user\">ann</span>"), std::string::npos);
  EXPECT_NE(page.find("<a id=\"nav-logout\" href=\"?dp=admin.authentication.logout\">Log out</a>"), std::string::npos);
  EXPECT_EQ(page.find("nav-admin"), std::string::npos) << "not an administrator";
  EXPECT_NE(page.find("<p id=\"probe\">&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</p>"), std::string::npos)
      << page;
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("p=a%20b%26c%3Dd%2F%C3%A9%25\""), std::string::npos) << page;
  EXPECT_NE(page.find("<p id=\"probe-admin\">user</p>"), std::string::npos);
  EXPECT_NE(page.find("<p id=\"probe-shop\">yes</p>"), std::string::npos);
  EXPECT_NE(page.find("<p id=\"probe-other\">no</p>"), std::string::npos);
  EXPECT_EQ(TokenOf(page).size(), 32u) << page;
  EXPECT_TRUE(std::regex_search(page, std::regex("</main>\\s*</body>\\s*</html>\\s*$"))) << page;

  std::string boss = LogIn("boss", "boss-pass");
  ASSERT_FALSE(boss.empty());
  page = Get("/?dp=library_probe", {"-b", boss}).body;
  EXPECT_NE(page.find("<a id=\"nav-admin\" href=\"?dp=admin.users\">Administration</a>"), std::string::npos) << page;
  EXPECT_NE(page.find("<p id=\"probe-admin\">admin</p>"), std::string::npos);
  EXPECT_NE(page.find("<p id=\"probe-other\">yes</p>"), std::string::npos);

  // The static files the head names are served.
  CurlReply css = Get("/quorlin.css");
  EXPECT_NE(css.statusLine.find("200"), std::string::npos) << css.statusLine;
  EXPECT_NE(css.body.find(".num"), std::string::npos);
  CurlReply js = Get("/quorlin.js");
  EXPECT_NE(js.statusLine.find("200"), std::string::npos) << js.statusLine;
}

}  // namespace
