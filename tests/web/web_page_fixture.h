// The built QuorlinCL serving its web interface to a test as a browser meets it: started
// on a loopback port the system chose, next to a scratch copy of the shipped data
// directory whose set-up may be done and whose users the test writes; a login through
// the login form that gives the session's cookie, and requests by curl that carry it.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "curl_client.h"
#include "server_program.h"
#include "test_support.h"
#include "web/authentication.h"

namespace {

// The text as one query value of a link: every byte but the unreserved ones of RFC 3986
// as %XX, upper-case.
inline std::string PercentEncoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      char escape[4];
      snprintf(escape, sizeof(escape), "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

// One user of the users file.
struct WebUser {
  std::string node;      // the user's node under "users"
  std::string username;
  std::string password;  // "" for a user who has no password hash
  // When not empty, the user has the user role over these profiles only; otherwise the
  // entry carries no access at all (as the root administrator's does).
  std::vector<std::string> profiles;
};

// The users file of the users, with CR LF line ends as the program writes it.
inline std::string UsersFileText(const std::vector<WebUser>& users) {
  std::string text = "users = {\r\n";
  for (const WebUser& user : users) {
    text += "  " + user.node + " = {\r\n    username = \"" + user.username + "\"\r\n";
    if (!user.password.empty()) text += "    password_hash = \"" + HashPassword(user.password, 1000) + "\"\r\n";
    if (!user.profiles.empty()) {
      text += "    access = {\r\n      0 = {\r\n        roles = {\r\n          0 = \"role_2\"\r\n        }\r\n"
              "        all_profiles = \"false\"\r\n        profiles = {\r\n";
      for (size_t i = 0; i < user.profiles.size(); i++)
        text += "          " + std::to_string(i) + " = \"" + user.profiles[i] + "\"\r\n";
      text += "        }\r\n      }\r\n    }\r\n";
    }
    text += "  }\r\n";
  }
  return text + "}\r\n";
}

// The administrator "boss" and the user "ann", who may see the profile "shop" only.
inline std::vector<WebUser> BossAndShopUser() {
  return {{"root_admin", "boss", "boss-pass", {}}, {"ann", "ann", "ann-pass", {"shop"}}};
}

class WebPageTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  ServerProgram server{scratch.path};
  uint16_t port = 0;

  // A page that names the user who asks: where a login through the form lands. The
  // passwords the pages set are hashed as cheaply as the fixture's own users' (the cost
  // of a hash is the authentication tests' subject, not these).
  WebPageTest() {
    WriteFileText(server.data / "templates" / "whoami.cfv", "{= volatile.authenticated_user =}");
    server.SetPreference("password_hash_iterations", "1000");
  }

  // Marks the data directory's set-up done.
  void MarkSetUpDone() { WriteFileText(server.data / "system.cfg", "system = {\n  setup_done = true\n}\n"); }

  // Marks the set-up done and writes the users file.
  void SetUpDoneWithUsers(const std::vector<WebUser>& users) {
    MarkSetUpDone();
    WriteFileText(server.data / "users.cfg", UsersFileText(users));
  }

  // Starts the server on a port the system chooses and waits until it serves.
  void StartServing() {
    server.Start({{"WEB_SERVER_PORT", "0"}});
    size_t position = 0;
    std::string url = server.NextURL(&position);
    ASSERT_FALSE(url.empty()) << server.output;
    port = PortOf(url);
  }

  CurlReply Get(const std::string& target, const std::vector<std::string>& options = {}) {
    return Curl(scratch.path, port, target, options);
  }
  // A request in the session of the cookie option LogIn gave ("" for none).
  CurlReply GetAs(const std::string& target, const std::string& cookie) {
    return Get(target, cookie.empty() ? std::vector<std::string>{} : std::vector<std::string>{"-b", cookie});
  }
  // The body is sent as it is written.
  CurlReply Post(const std::string& target, const std::string& body, const std::vector<std::string>& options = {}) {
    std::vector<std::string> all{"--data-raw", body};
    all.insert(all.end(), options.begin(), options.end());
    return Get(target, all);
  }
  // A form posted as a browser posts it in the session of the cookie option; fields are
  // name, value pairs.
  CurlReply PostFormAs(const std::string& target, const std::string& cookie,
                       const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<std::string> options{"-b", cookie};
    for (const auto& [name, value] : fields) {
      options.push_back("--data-urlencode");
      options.push_back(name + "=" + value);
    }
    return Get(target, options);
  }

  // The name of the session cookie of this server.
  std::string CookieName() {
    std::string version = get_version_string().text;
    for (char& ch : version)
      if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return "qn_authsessionid_" + std::to_string(port) + "_" + version;
  }
  // The value of the cookie the reply sets, "" when it sets none.
  static std::string CookieSet(const CurlReply& reply, const std::string& name) {
    std::smatch found;
    std::regex cookie("^" + name + "=([0-9a-f]{32});");
    for (const std::string& line : reply.All("Set-Cookie"))
      if (std::regex_search(line, found, cookie)) return found[1].str();
    return std::string();
  }

  // The login form as a browser gets it: the cookie option of its login-form cookie
  // ("name=token") and the token of its field.
  struct LoginForm {
    std::string cookie;
    std::string token;
  };
  LoginForm GetLoginForm() {
    CurlReply form = Get("/?dp=login");
    std::string version = get_version_string().text;
    for (char& ch : version)
      if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    std::string name = "qn_loginform_" + std::to_string(port) + "_" + version;
    return {name + "=" + CookieSet(form, name), LoginTokenOf(form.body)};
  }
  // The token of the login form a page shows; "" when it shows none.
  static std::string LoginTokenOf(const std::string& page) {
    std::smatch found;
    std::regex field("name=\"cgionly_login_token\" value=\"([0-9a-f]+)\"");
    EXPECT_TRUE(std::regex_search(page, found, field)) << page;
    return found.size() > 1 ? found[1].str() : std::string();
  }
  // The login fields (as written, "cgionly_authusername=...&...") posted to the target
  // from the login form of a browser; more cookies may be given ("a=b; c=d").
  CurlReply PostLogin(const std::string& target, const std::string& fields, const std::string& cookies = "") {
    LoginForm form = GetLoginForm();
    return Post(target, fields + "&cgionly_login_token=" + form.token,
                {"-b", form.cookie + (cookies.empty() ? "" : "; " + cookies)});
  }

  // Logs the user in through the login form; the cookie option of the session ("name=id"),
  // "" when the login failed.
  std::string LogIn(const std::string& user, const std::string& password) {
    CurlReply reply = PostLogin("/?dp=whoami", "cgionly_authusername=" + user + "&cgionly_authpassword=" + password);
    std::string id = CookieSet(reply, CookieName());
    return id.empty() ? std::string() : CookieName() + "=" + id;
  }
  // The session's form token, as the server keeps it (for a user whose pages show no
  // form).
  std::string SessionToken(const std::string& cookie) {
    std::string id = cookie.substr(cookie.find('=') + 1);
    std::smatch found;
    std::string file = ReadFileText(server.data / "auth_sessions" / (id + ".cfg"));
    return std::regex_search(file, found, std::regex("csrf_token = \"([0-9a-f]+)\"")) ? found[1].str() : std::string();
  }
  // The form token a page of the session shows; "" when it shows none.
  static std::string TokenOf(const std::string& page) {
    std::smatch found;
    std::regex field("name=\"cgionly_csrf_token\" value=\"([0-9a-f]+)\"");
    return std::regex_search(page, found, field) ? found[1].str() : std::string();
  }
};

}  // namespace
