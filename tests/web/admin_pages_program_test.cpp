// The shipped pages of the web interface that every user meets (the page library, the
// login, set-up and alert pages) and the administration pages, fetched by curl from the
// built QuorlinCL serving its web interface on a port the system chose.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"
#include "web_page_fixture.h"

namespace fs = std::filesystem;

namespace {

class AdminPagesTest : public WebPageTest {
 protected:
  // Starts the server; with setUpDone the data directory has finished its set-up and
  // holds the administrator boss and the user ann, who may see the profile "shop" only.
  void StartServer(bool setUpDone) {
    WriteFileText(server.data / "templates" / "library_probe_token.cfv",
                  "{= include 'templates.util.web'; web_csrf_field() =}");
    if (setUpDone) SetUpDoneWithUsers(BossAndShopUser());
    StartServing();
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
  // Logging out is a form with the session's token, never a link.
  EXPECT_NE(page.find("<form id=\"logout-form\" method=\"post\" action=\"?dp=admin.authentication.logout\">"
                      "<input type=\"hidden\" name=\"cgionly_csrf_token\" value=\"" + TokenOf(page) + "\">"
                      "<button type=\"submit\" id=\"nav-logout\">Log out</button></form>"),
            std::string::npos)
      << page;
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

// A value in a link: every byte but the unreserved ones of RFC 3986 as %XX with
// upper-case digits, each byte on its own (each of a UTF-8 character's, the percent sign
// too), whatever mix, order and repetition of bytes the value holds.
TEST_F(AdminPagesTest, LinkValuesEscapeEveryByteButTheUnreservedOnes) {
  WriteFileText(server.data / "templates" / "url_value_probe.cfv",
                "{= include 'templates.util.web';\n"
                "string up = ''; string down = ''; int i;\n"
                "for (i = 1; i < 256; i++) (up .= ascii_to_char(i); down .= ascii_to_char(256 - i););\n"
                "'[' . web_url_value(up) . '][' . web_url_value(down) . '][' . web_url_value('') . ']['\n"
                ". web_url_value('%25%') . '][' . web_url_value('page within \"/d/é é\"') . ']['\n"
                ". web_url_value('Plain-name_1.~') . '][' . web_url_value('a' . up . up) . ']'\n"
                "=}");
  StartServer(true);
  std::string boss = LogIn("boss", "boss-pass");
  ASSERT_FALSE(boss.empty());
  std::string up, down;
  for (int i = 1; i < 256; i++) {
    up += static_cast<char>(i);
    down += static_cast<char>(256 - i);
  }
  std::string expected;
  for (const std::string& value : {up, down, std::string(), std::string("%25%"),
                                   std::string("page within \"/d/\xC3\xA9 \xC3\xA9\""), std::string("Plain-name_1.~"),
                                   "a" + up + up})
    expected += "[" + PercentEncoded(value) + "]";
  EXPECT_EQ(GetAs("/?dp=url_value_probe", boss).body, expected);
}

// The first run: every page is the set-up form until it has made the administrator; a
// form that is incomplete, or that comes without the set-up token, changes nothing.
TEST_F(AdminPagesTest, SetUpMakesTheAdministratorOnceThenTheLoginTakesOver) {
  StartServer(false);
  std::string form = Get("/?dp=index").body;
  ASSERT_NE(form.find("id=\"setup-form\""), std::string::npos) << form;
  std::string token = TokenOf(form);
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token, server.setupToken);
  const std::string target = "/?dp=templates.setup&setup_token=" + token;
  auto setUp = [&](const std::string& name, const std::string& password, const std::string& again,
                   const std::string& formToken) {
    return Post(target, "cgionly_csrf_token=" + formToken + "&volatile.setup.username=" + name +
                            "&volatile.setup.password=" + password + "&volatile.setup.password_again=" + again);
  };
  struct Refused {
    std::string name, password, again, message;
  };
  for (const Refused& c : std::vector<Refused>{{"boss", "one", "two", "The two passwords differ."},
                                               {"boss", "", "", "Enter a password."},
                                               {"+", "pw", "pw", "Enter the administrator&#39;s name."}}) {
    std::string page = setUp(c.name, c.password, c.again, token).body;
    EXPECT_NE(page.find("<p class=\"error\" id=\"setup-error\">" + c.message + "</p>"), std::string::npos)
        << c.message << "\n" << page;
    EXPECT_NE(page.find("id=\"setup-form\""), std::string::npos);
  }
  // Without the token (as a page of another site would post it) nothing is read.
  std::string page = setUp("mallory", "pw", "pw", "0123456789abcdef0123456789abcdef").body;
  EXPECT_EQ(page.find("setup-error"), std::string::npos) << page;
  EXPECT_FALSE(fs::exists(server.data / "users.cfg"));
  EXPECT_FALSE(fs::exists(server.data / "system.cfg"));

  CurlReply done = setUp("boss", "pa%26ss+word", "pa%26ss+word", token);
  EXPECT_NE(done.body.find("id=\"setup-complete\""), std::string::npos) << done.body;
  std::string users = ReadFileText(server.data / "users.cfg");
  EXPECT_NE(users.find("root_admin"), std::string::npos) << users;
  EXPECT_NE(users.find("pbkdf2_sha256$"), std::string::npos);
  EXPECT_EQ(users.find("pa&ss word"), std::string::npos);
  EXPECT_NE(ReadFileText(server.data / "system.cfg").find("setup_done"), std::string::npos);
  // The new administrator is logged in at once.
  std::string cookie;
  for (const std::string& line : done.All("Set-Cookie"))
    if (line.rfind(CookieName() + "=", 0) == 0) cookie = line.substr(0, line.find(';'));
  ASSERT_FALSE(cookie.empty()) << done.headers;
  EXPECT_NE(Get("/?dp=admin.users", {"-b", cookie}).body.find("id=\"user-list\""), std::string::npos);

  // Afterwards the set-up is never offered again, and the login decides.
  EXPECT_NE(Get("/?dp=templates.setup", {"-b", cookie}).body.find("id=\"setup-done\""), std::string::npos);
  EXPECT_NE(setUp("mallory", "pw", "pw", token).body.find("id=\"login-form\""), std::string::npos);
  EXPECT_EQ(ReadFileText(server.data / "users.cfg"), users);
  std::string wrong = PostLogin("/?dp=index", "cgionly_authusername=boss&cgionly_authpassword=nope").body;
  EXPECT_NE(wrong.find("<p class=\"error\" id=\"login-error\">The user name or password is not correct.</p>"),
            std::string::npos)
      << wrong;
  EXPECT_EQ(LogIn("boss", "pa%26ss+word").empty(), false);
}

// The login page's states, and logging out.
TEST_F(AdminPagesTest, TheLoginFormShowsWhyAndLogoutEndsTheSession) {
  StartServer(true);
  std::string first = Get("/?dp=admin.users").body;
  for (const char* part : {"id=\"login-form\"", "id=\"username\"", "name=\"cgionly_authusername\"", "id=\"password\"",
                           "name=\"cgionly_authpassword\"", "id=\"login-button\""})
    EXPECT_NE(first.find(part), std::string::npos) << part << "\n" << first;
  EXPECT_EQ(first.find("login-error"), std::string::npos);
  EXPECT_EQ(first.find("nav-logout"), std::string::npos) << "nobody is logged in";
  // Asked for by name, the form leads on to the profiles.
  EXPECT_NE(Get("/?dp=login").body.find("action=\"?dp=index\""), std::string::npos);
  // The temporary folder's page needs no login and so names no path of the server.
  std::string folder = Get("/?dp=templates.admin.cgi_mode.temporary_directory_view").body;
  EXPECT_NE(folder.find("<td id=\"temporary-directory-url\">/</td>"), std::string::npos) << folder;
  EXPECT_EQ(folder.find(server.data.string()), std::string::npos);

  std::string cookie = LogIn("ann", "ann-pass");
  ASSERT_FALSE(cookie.empty());
  std::string id = cookie.substr(cookie.find('=') + 1);
  fs::path session = server.data / "auth_sessions" / (id + ".cfg");
  std::string file = ReadFileText(session);
  WriteFileText(session, std::regex_replace(file, std::regex("last_access_time = \"?[0-9]+\"?"), "last_access_time = \"1\""));
  EXPECT_NE(Get("/?dp=whoami", {"-b", cookie}).body.find("id=\"login-timeout\""), std::string::npos);

  cookie = LogIn("ann", "ann-pass");
  EXPECT_EQ(Get("/?dp=whoami", {"-b", cookie}).body, "ann");
  // A link to the logout page (another site's, say) only asks; so does a post without the
  // session's token.
  std::string asked = Get("/?dp=admin.authentication.logout", {"-b", cookie}).body;
  EXPECT_NE(asked.find("id=\"logout-confirm-form\""), std::string::npos) << asked;
  EXPECT_EQ(asked.find("id=\"logout-message\""), std::string::npos);
  std::string token = TokenOf(asked);
  ASSERT_EQ(token.size(), 32u);
  Post("/?dp=admin.authentication.logout", "cgionly_csrf_token=" + std::string(32, 'f'), {"-b", cookie});
  EXPECT_EQ(Get("/?dp=whoami", {"-b", cookie}).body, "ann");
  std::string bye = Post("/?dp=admin.authentication.logout", "cgionly_csrf_token=" + token, {"-b", cookie}).body;
  EXPECT_NE(bye.find("id=\"logout-message\""), std::string::npos) << bye;
  EXPECT_NE(bye.find("id=\"login-form\""), std::string::npos);
  EXPECT_NE(Get("/?dp=whoami", {"-b", cookie}).body.find("id=\"login-form\""), std::string::npos);
}

// A login must come from this browser's own login form: the form's token matches the
// cookie that came with the form, which a page of another site can neither read nor set.
TEST_F(AdminPagesTest, ALoginNeedsTheTokenOfTheBrowsersLoginForm) {
  StartServer(true);
  LoginForm form = GetLoginForm();
  ASSERT_EQ(form.token.size(), 32u);
  ASSERT_EQ(form.cookie.size(), form.cookie.find('=') + 33) << form.cookie;
  const std::string fields = "cgionly_authusername=boss&cgionly_authpassword=boss-pass";
  for (const auto& [body, cookie] : std::vector<std::pair<std::string, std::string>>{
           {fields, ""},                                                        // no token at all
           {fields + "&cgionly_login_token=" + form.token, ""},                 // the field without the cookie
           {fields, form.cookie},                                               // the cookie without the field
           {fields + "&cgionly_login_token=" + std::string(32, 'a'), form.cookie}}) {
    CurlReply refused = Post("/?dp=index", body, cookie.empty() ? std::vector<std::string>{}
                                                                : std::vector<std::string>{"-b", cookie});
    EXPECT_NE(refused.body.find("id=\"login-expired\""), std::string::npos) << body << "\n" << refused.body;
    EXPECT_EQ(CookieSet(refused, CookieName()), "") << refused.headers;
  }
  CurlReply accepted = Post("/?dp=index", fields + "&cgionly_login_token=" + form.token, {"-b", form.cookie});
  EXPECT_EQ(CookieSet(accepted, CookieName()).size(), 32u) << accepted.headers;
}

// A new password ends the user's other sessions; the session that set it goes on when
// it is the user's own.
TEST_F(AdminPagesTest, ANewPasswordEndsTheUsersOtherSessions) {
  StartServer(true);
  std::string boss = LogIn("boss", "boss-pass");
  std::string bossElsewhere = LogIn("boss", "boss-pass");
  std::string ann = LogIn("ann", "ann-pass");
  std::string annElsewhere = LogIn("ann", "ann-pass");
  ASSERT_FALSE(boss.empty() || bossElsewhere.empty() || ann.empty() || annElsewhere.empty());
  auto user = [&](const std::string& cookie) { return Get("/?dp=whoami", {"-b", cookie}).body; };
  std::string token = TokenOf(Get("/?dp=admin.users", {"-b", boss}).body);
  ASSERT_EQ(token.size(), 32u);
  auto setPassword = [&](const std::string& name, const std::string& password) {
    std::string page = Post("/?dp=admin.users",
                            "cgionly_csrf_token=" + token + "&volatile.admin_users.command=password"
                                "&volatile.admin_users.username=" + name + "&volatile.admin_users.password=" + password +
                                "&volatile.admin_users.password_again=" + password,
                            {"-b", boss})
                           .body;
    EXPECT_NE(page.find("id=\"users-message\""), std::string::npos) << page;
  };

  // The administrator gives ann a new password: both of her sessions end.
  setPassword("ann", "ann-new");
  EXPECT_NE(user(ann).find("id=\"login-form\""), std::string::npos);
  EXPECT_NE(user(annElsewhere).find("id=\"login-form\""), std::string::npos);
  EXPECT_EQ(user(bossElsewhere), "boss");
  EXPECT_FALSE(LogIn("ann", "ann-new").empty());

  // The administrator's own new password ends his other session, not this one.
  setPassword("boss", "boss-new");
  EXPECT_EQ(user(boss), "boss");
  EXPECT_NE(user(bossElsewhere).find("id=\"login-form\""), std::string::npos);
  EXPECT_TRUE(LogIn("boss", "boss-pass").empty());
  EXPECT_FALSE(LogIn("boss", "boss-new").empty());
}

// An error page shows its message as text, whatever it holds.
TEST_F(AdminPagesTest, TheAlertShowsItsMessageEscaped) {
  WriteFileText(server.data / "templates" / "failing.cfv", "{= error('Bad <script>alert(1)</script> & more'); =}");
  StartServer(true);
  std::string cookie = LogIn("ann", "ann-pass");
  std::string page = Get("/?dp=failing", {"-b", cookie}).body;
  EXPECT_NE(page.find("id=\"alert-message\">Bad &lt;script&gt;alert(1)&lt;/script&gt; &amp; more</p>"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("<span id=\"nav-user\">ann</span>"), std::string::npos);
}

// Only administrators reach the administration pages.
TEST_F(AdminPagesTest, OtherUsersAreDeniedTheAdministrationPages) {
  WriteFileText(server.data / "templates" / "sneaky.cfv", "{= set_user('eve', 'x', true, '', ''); delete_user('boss') =}");
  StartServer(true);
  std::string ann = LogIn("ann", "ann-pass");
  std::string users = ReadFileText(server.data / "users.cfg");
  std::string preferences = ReadFileText(server.data / "preferences.cfg");
  for (const char* page : {"/?dp=admin.users", "/?dp=admin.preferences"}) {
    std::string shown = Get(page, {"-b", ann}).body;
    EXPECT_NE(shown.find("id=\"alert-message\">Access denied"), std::string::npos) << page << "\n" << shown;
    EXPECT_EQ(shown.find("user-list"), std::string::npos);
  }
  // Not even with a form and its token.
  std::string token = TokenOf(Get("/?dp=library_probe_token", {"-b", ann}).body);
  ASSERT_EQ(token.size(), 32u);
  Post("/?dp=admin.users",
       "cgionly_csrf_token=" + token +
           "&volatile.admin_users.command=create&volatile.admin_users.username=eve&volatile.admin_users.password=x"
           "&volatile.admin_users.password_again=x&volatile.admin_users.administrator=true",
       {"-b", ann});
  Post("/?dp=admin.preferences",
       "cgionly_csrf_token=" + token +
           "&volatile.admin_preferences.command=save&volatile.admin_preferences.web_server_port=1"
           "&volatile.admin_preferences.language=english&volatile.admin_preferences.session_timeout=0",
       {"-b", ann});
  // Nor through any other page that would change users.
  std::string sneaky = Get("/?dp=sneaky", {"-b", ann}).body;
  EXPECT_NE(sneaky.find("id=\"alert-message\">Access denied"), std::string::npos) << sneaky;
  EXPECT_EQ(ReadFileText(server.data / "users.cfg"), users);
  EXPECT_EQ(ReadFileText(server.data / "preferences.cfg"), preferences);
}

// The administrator manages the users; a form without the session's token changes
// nothing, and the last administrator and one's own user stay.
TEST_F(AdminPagesTest, AnAdministratorManagesUsersWithTheFormToken) {
  StartServer(true);
  std::string boss = LogIn("boss", "boss-pass");
  std::string page = Get("/?dp=admin.users", {"-b", boss}).body;
  std::string token = TokenOf(page);
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(page.find("<td class=\"user-name\">ann</td><td class=\"user-role\">User</td>"
                      "<td class=\"user-profiles\">shop</td>"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("pbkdf2"), std::string::npos);
  auto command = [&](const std::string& fields, const std::string& formToken) {
    return Post("/?dp=admin.users", "cgionly_csrf_token=" + formToken + "&" + fields, {"-b", boss}).body;
  };
  const std::string create =
      "volatile.admin_users.command=create&volatile.admin_users.username=carl%3Cb%3E"
      "&volatile.admin_users.password=c-pass&volatile.admin_users.password_again=c-pass"
      "&volatile.admin_users.profiles=shop%2C+blog";

  std::string users = ReadFileText(server.data / "users.cfg");
  command(create, "");
  command(create, "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(ReadFileText(server.data / "users.cfg"), users);

  page = command(create, token);
  EXPECT_NE(page.find("id=\"users-message\">The user carl&lt;b&gt; has been created."), std::string::npos) << page;
  EXPECT_NE(page.find("<td class=\"user-name\">carl&lt;b&gt;</td><td class=\"user-role\">User</td>"
                      "<td class=\"user-profiles\">shop, blog</td>"),
            std::string::npos)
      << page;
  EXPECT_NE(command(create, token).find("id=\"users-error\">A user named carl&lt;b&gt; exists already."),
            std::string::npos);
  std::string carl = LogIn("carl<b>", "c-pass");
  EXPECT_FALSE(carl.empty());

  page = command("volatile.admin_users.command=password&volatile.admin_users.username=carl%3Cb%3E"
                 "&volatile.admin_users.password=new&volatile.admin_users.password_again=other",
                 token);
  EXPECT_NE(page.find("id=\"users-error\">The two passwords differ."), std::string::npos);
  command("volatile.admin_users.command=password&volatile.admin_users.username=carl%3Cb%3E"
          "&volatile.admin_users.password=new&volatile.admin_users.password_again=new",
          token);
  EXPECT_TRUE(LogIn("carl<b>", "c-pass").empty());
  EXPECT_FALSE(LogIn("carl<b>", "new").empty());

  // Role and profiles: carl becomes an administrator, the last but one.
  page = command("volatile.admin_users.command=access&volatile.admin_users.username=carl%3Cb%3E"
                 "&volatile.admin_users.administrator=true&volatile.admin_users.profiles=",
                 token);
  EXPECT_NE(page.find("<td class=\"user-name\">carl&lt;b&gt;</td><td class=\"user-role\">Administrator</td>"),
            std::string::npos)
      << page;
  page = command("volatile.admin_users.command=delete&volatile.admin_users.username=boss", token);
  EXPECT_NE(page.find("id=\"users-error\">You cannot delete your own user."), std::string::npos) << page;
  page = command("volatile.admin_users.command=delete&volatile.admin_users.username=carl%3Cb%3E", token);
  EXPECT_NE(page.find("id=\"users-message\">The user carl&lt;b&gt; has been deleted."), std::string::npos) << page;
  EXPECT_EQ(page.find("carl&lt;b&gt;</td>"), std::string::npos);
  EXPECT_TRUE(LogIn("carl<b>", "new").empty());
}

// The preferences form writes the preferences only when every value is valid.
TEST_F(AdminPagesTest, ThePreferencesFormChecksEveryValueBeforeItSaves) {
  StartServer(true);
  std::string boss = LogIn("boss", "boss-pass");
  std::string page = Get("/?dp=admin.preferences", {"-b", boss}).body;
  std::string token = TokenOf(page);
  ASSERT_EQ(token.size(), 32u) << page;
  EXPECT_NE(page.find("id=\"pref-session-timeout\" name=\"volatile.admin_preferences.session_timeout\" value=\"3600\""),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<option value=\"english\" selected>"), std::string::npos);
  auto save = [&](const std::string& port, const std::string& address) {
    return Post("/?dp=admin.preferences",
                "cgionly_csrf_token=" + token +
                    "&volatile.admin_preferences.command=save&volatile.admin_preferences.web_server_port=" + port +
                    "&volatile.admin_preferences.language=english&volatile.admin_preferences.smtp_server=mail.example.com%3A25"
                    "&volatile.admin_preferences.return_address=" + address +
                    "&volatile.admin_preferences.session_timeout=600",
                {"-b", boss})
        .body;
  };
  std::string before = ReadFileText(server.data / "preferences.cfg");
  struct Refused {
    std::string port, address, message;
  };
  for (const Refused& c : std::vector<Refused>{
           {"70000", "a@example.com", "The web server port must be a number"},
           {"80x", "a@example.com", "The web server port must be a number"},
           {"8080", "a@example.com%0D%0ABcc:+x@example.com", "A value holds a line end."},
           {"8080", "a%20b@example.com", "The return address must be a mail address"}}) {
    page = save(c.port, c.address);
    EXPECT_NE(page.find("id=\"preferences-error\">" + c.message), std::string::npos) << c.port << "\n" << page;
    EXPECT_EQ(ReadFileText(server.data / "preferences.cfg"), before);
  }
  page = save("8080", "reports%40example.com");
  EXPECT_NE(page.find("id=\"preferences-message\""), std::string::npos) << page;
  std::string after = ReadFileText(server.data / "preferences.cfg");
  for (const char* value : {"web_server_port = \"8080\"", "smtp_server = \"mail.example.com:25\"",
                            "return_address = \"reports@example.com\"", "server_session_timeout = \"600\""})
    EXPECT_NE(after.find(value), std::string::npos) << value << "\n" << after;
  EXPECT_NE(after.find("mime_types"), std::string::npos) << "the rest of the preferences stays";
  // Only the values saved changed: the comments and the layout of the file stay.
  std::string expected = before;
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{{"web_server_port", "8080"},
                                                                            {"smtp_server", "mail.example.com:25"},
                                                                            {"return_address", "reports@example.com"},
                                                                            {"server_session_timeout", "600"}}) {
    size_t at = expected.find("  " + key + " = \"");
    ASSERT_NE(at, std::string::npos) << key;
    size_t start = at + key.size() + 6;
    expected.replace(start, expected.find('"', start) - start, value);
  }
  EXPECT_EQ(after, expected);
  EXPECT_NE(after.find("# Seconds a login session may stay unused"), std::string::npos);
}

}  // namespace
