// Logins, sessions and cookies of the web interface, in one process: the Set-Cookie
// lines and their refusals, the trusted-host match, password hashes and the legacy
// checksum, session files, the external authentication command, the request variables
// that reach the configuration, the file-browser roots and the session built-ins.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/md5.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "test_support.h"
#include "web/authentication.h"
#include "web/cookies.h"
#include "web/request_variables.h"

namespace fs = std::filesystem;

namespace {

// A cheap hash for the fixtures; the program's own hashes use many more iterations.
std::string QuickHash(const std::string& password) { return HashPassword(password, 1000); }

// Builds four records that take different paths through a login: root_admin and ann have usable
// hashes, old has only an MD5 checksum, and other has the text "x", which no password verifies
// against. The caller passes ann's hash, the others are made here. The lines end in CRLF, so every
// test based on this file also reads that line ending.
std::string UsersFile(const std::string& annHash) {
  return "users = {\r\n"
         "  root_admin = {\r\n    username = \"Boss.Admin\"\r\n    password_hash = \"" + QuickHash("boss") + "\"\r\n  }\r\n"
         "  ann = {\r\n    username = \"ann\"\r\n    password_hash = \"" + annHash + "\"\r\n    language = \"\"\r\n  }\r\n"
         "  old = {\r\n    username = \"old\"\r\n    password_checksum = \"" + std::string(MD5Hex(sstring("legacy")).text) +
         "\"\r\n  }\r\n"
         "  other = {\r\n    username = \"other\"\r\n    password_hash = \"x\"\r\n  }\r\n"
         "}\r\n";
}

// Each test gets its own copy of the data directory and a context loaded from it, so changes to
// users, sessions or preferences never reach another test. ts and gs are borrowed from c and last
// as long as the fixture.
class AuthenticationTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  // Members are initialised in the order they are declared, and this chain depends on it: scratch
  // must exist before Prepare() copies into it, and data must be complete before c is built from
  // it. Moving one of these lines would use a member before its construction.
  std::string data = Prepare();
  DataDirectoryContext c{data};
  ThreadStruct* ts = c.ts;
  GlobalsStruct* gs = c.gs;

  // The passwords the tests set are hashed as cheaply as the fixture's own users' (the
  // sanitized build takes over a second for a hash of the shipped cost): the number of
  // rounds is NewPasswordHashesTakeTheConfiguredRounds' subject, not the others'.
  AuthenticationTest() { SetPreference("security.password_hash_iterations", "1000"); }

  // Runs as the initialiser of data, so it may use scratch but none of the members below data. The
  // shipped users.cfg is replaced here, before the context exists, so that the context starts from
  // the test's users.
  std::string Prepare() {
    std::string folder = CopyShippedDataDirectory(scratch.path);
    WriteFileText(fs::path(folder) / "users.cfg", UsersFile(QuickHash("s3cret")));
    return folder;
  }

  // The path is relative to the preferences node, so it has no "preferences." in front, unlike the
  // full paths that the request-variable test declares.
  void SetPreference(const char* path, const char* value) { config_set_string(ts, gs->preferences, path, value); }
  std::string Volatile(const char* name) {
    ConfigNode* node = gs->volatileRoot->GetSubnode(ts, name, false, false, false, false);
    return node == nullptr ? "<none>" : node->GetStringValue(ts);
  }
  // An unset header text is a null pointer, which a std::string must not be built from, so it is
  // turned into an empty string first.
  std::string Headers() { return ts->responseExtraHeaders.text != nullptr ? ts->responseExtraHeaders.text : ""; }
  // A folder that does not exist yet counts as no sessions; without that check the directory
  // iterator would throw. The order of the names is unspecified, so tests use files[0] only after
  // checking that there is exactly one.
  std::vector<std::string> SessionFiles() {
    std::vector<std::string> files;
    fs::path folder = fs::path(data) / "auth_sessions";
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename().string());
    return files;
  }
};

// ---- Cookies ----

TEST_F(AuthenticationTest, SetCookieWritesItsLineAndRecordAndRefusesUnsafeText) {
  // A null expiry leaves the expires attribute out, which makes a cookie that the browser drops
  // when its own session ends. Nothing clears the headers before the next call, so the comparison
  // below also proves that the second line is appended to the first.
  EXPECT_EQ(RaisedText(ts, [&] { SetCookie(ts, "a", "1", "/", nullptr); }), "<nothing raised>");
  SetCookie(ts, "b", "2", "/x", "Thu, 01-Jan-1970 00:00:00 GMT");
  EXPECT_EQ(Headers(),
            "Set-Cookie: a=1; path=/; HttpOnly; SameSite=Lax\r\n"
            "Set-Cookie: b=2; path=/x; expires=Thu, 01-Jan-1970 00:00:00 GMT; HttpOnly; SameSite=Lax\r\n");
  EXPECT_EQ(config_get_string(ts, gs->internal, "cookies.b.path"), std::string("/x"));
  EXPECT_EQ(config_get_string(ts, gs->internal, "cookies.b.expires"), std::string("Thu, 01-Jan-1970 00:00:00 GMT"));
  EXPECT_EQ(config_get_string(ts, gs->internal, "cookies.a.cookie_value"), std::string("1"));
  // The record mirrors the line: with no expiry given, no expires node is made, rather than an
  // empty one.
  EXPECT_EQ(gs->internal->GetSubnode(ts, "cookies.a.expires", false, false, false, false), nullptr);

  // HTTPS adds Secure; a configured domain comes last, and only then.
  SetPreference("server.https", "true");
  SetPreference("server.cookie_domain", "example.org");
  // SetCookie appends, so the earlier lines are dropped before the whole text is compared again.
  ts->responseExtraHeaders = "";
  SetCookie(ts, "c", "3", "/", nullptr);
  EXPECT_EQ(Headers(),
            "Set-Cookie: c=3; path=/; HttpOnly; Secure; SameSite=Lax; domain=example.org\r\n");
  // The recorded header_line ends before the domain, although the line sent to the browser has it.
  // Code that reads the record must not expect the two to be identical.
  EXPECT_EQ(config_get_string(ts, gs->internal, "cookies.c.header_line"),
            std::string("Set-Cookie: c=3; path=/; HttpOnly; Secure; SameSite=Lax"));

  ts->responseExtraHeaders = "";
  // The first four rows break the value with a line break, a semicolon, a comma and a tab; the
  // last four break the name with a space, an equals sign, no text at all and a semicolon. A line
  // break would start a second header, and a semicolon would start a new attribute such as domain.
  const struct {
    const char* name;
    const char* value;
  } unsafe[] = {{"n", "a\r\nSet-Cookie: evil=1"}, {"n", "a;domain=evil.org"}, {"n", "a,b"}, {"n", "tab\there"},
                {"bad name", "v"}, {"x=y", "v"}, {"", "v"}, {"n;", "v"}};
  for (const auto& u : unsafe) {
    EXPECT_EQ(RaisedMessage(ts, [&] { SetCookie(ts, u.name, u.value, "/", nullptr); }),
              "$lang_messages.ERROR_INVALID_COOKIE")
        << u.name << " " << u.value;
  }
  // A refusal comes before anything is written: after all eight attempts not even part of a header
  // line is left.
  EXPECT_EQ(Headers(), "");
}

TEST_F(AuthenticationTest, SavedLoginCookiesKeepTheUserNameForAYearAndNeverThePassword) {
  // These are the fields as the login form posts them. The password is among them on purpose, so
  // that the searches below would find it if it were copied into a cookie.
  gs->postVariables = {{"cgionly_savepasswordcookie", "true"},
                       {"cgionly_authentication_username", "ann"},
                       {"cgionly_authentication_password", "s3cret"}};
  set_saved_login_cookies(ts);
  std::string headers = Headers();
  EXPECT_EQ(headers.find("s3cret"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("vizizirovadsavedpassword"), std::string::npos) << headers;
  // rfind with position 0 can match only at the very start, so this is a starts-with test: the
  // user name's cookie must be the first line written.
  ASSERT_EQ(headers.rfind("Set-Cookie: vizizirovadsavedusername=ann; path=/; expires=", 0), 0u) << headers;
  // The expiry is in the future: next year's or the year after's date.
  time_t now = time(nullptr);
  struct tm parts;
  gmtime_r(&now, &parts);
  // tm_year counts from 1900, so adding 1901 gives next year: in 2030 it is 130, and 130 + 1901 =
  // 2031. The search below puts a dash before it and a space after it, as in "01-Jan-2031
  // 00:00:00", so that other digits cannot match.
  std::string year = std::to_string(parts.tm_year + 1901);
  EXPECT_NE(headers.find("-" + year + " "), std::string::npos) << headers;

  // "false" expires what the browser kept; any other value leaves the cookies alone.
  ts->responseExtraHeaders = "";
  // Plays a browser that still holds both cookies. The password cookie is expired as well,
  // although the saving branch above no longer writes one.
  ts->requestCookies = {{"vizizirovadsavedpassword", "old"}, {"vizizirovadsavedusername", "ann"}};
  gs->postVariables = {{"cgionly_savepasswordcookie", "false"}};
  set_saved_login_cookies(ts);
  headers = Headers();
  EXPECT_NE(headers.find("vizizirovadsavedpassword=; path=/; expires=Thu, 01-Jan-1970"), std::string::npos) << headers;
  EXPECT_NE(headers.find("vizizirovadsavedusername=; path=/; expires=Thu, 01-Jan-1970"), std::string::npos) << headers;
  ts->responseExtraHeaders = "";
  gs->postVariables = {{"cgionly_savepasswordcookie", "yes"}};
  set_saved_login_cookies(ts);
  EXPECT_EQ(Headers(), "");
}

// ---- Trusted hosts, session ids, password hashes ----

TEST(TrustedHosts, WholeAddressesAndRangesMatchNothingElse) {
  const struct {
    const char* address;
    const char* list;
    bool trusted;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"110.0.0.15", "10.0.0.1", false},
      {"10.0.0.100", "10.0.0.1", false},
      {"10.0.0.100", "192.168.1.1  10.0.0.0/24", true},
      {"10.0.1.100", "10.0.0.0/24", false},
      {"10.9.8.7", "10.0.0.0/8", true},
      {"::ffff:10.0.0.1", "10.0.0.1", true},
      {"::1", "::1", true},
      {"2001:db8::5", "2001:db8::/32", true},
      {"2001:db9::5", "2001:db8::/32", false},
      {"10.0.0.1", "10.0.0.1/33", false},
      {"10.0.0.1", "10.0.0.1/", false},
      {"10.0.0.1", "10.0.0", false},
      {"10.0.0.1", "", false},
      {"", "10.0.0.1", false},
      {"anything", "0.0.0.0/0", false},
      {"1.2.3.4", "0.0.0.0/0", true},
  };
  for (const auto& k : cases)
    EXPECT_EQ(AddressMatchesTrustedHosts(k.address, k.list), k.trusted) << k.address << " in " << k.list;
}

// The id comes from a cookie and becomes part of a file name, so "../users" or a slash must never
// pass. The other rows miss the form by one thing: 31 digits, 33 digits, capitals, or a slash in
// place of the 32nd digit. Null is refused without being read.
TEST(SessionIds, OnlyThirtyTwoLowercaseHexDigitsNameASession) {
  EXPECT_TRUE(IsValidAuthSessionId("0123456789abcdef0123456789abcdef"));
  for (const char* bad : std::vector<const char*>{"../users", ".", "", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                          "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde/", nullptr})
    EXPECT_FALSE(IsValidAuthSessionId(bad)) << (bad == nullptr ? "null" : bad);
}

TEST(PasswordHashes, AreSaltedAndVerifyOnlyTheirPassword) {
  // The same password is hashed twice: the random salt must make the texts differ, yet both must
  // verify, because the salt is stored within the hash text.
  std::string a = HashPassword("pw", 1000);
  std::string b = HashPassword("pw", 1000);
  EXPECT_NE(a, b);
  // The scheme and the number of rounds open the text, so each hash carries its own cost and can
  // be verified after the configured number has changed.
  EXPECT_EQ(a.rfind("pbkdf2_sha256$1000$", 0), 0u) << a;
  EXPECT_TRUE(VerifyPasswordHash("pw", a));
  EXPECT_TRUE(VerifyPasswordHash("pw", b));
  EXPECT_FALSE(VerifyPasswordHash("pW", a));
  EXPECT_FALSE(VerifyPasswordHash("", a));
  // A damaged hash must refuse the password and not raise. The rows have an empty text, no fields,
  // zero rounds, a field that is not hexadecimal, another scheme, a missing field, and a round
  // count so large that computing it would hold up the login.
  for (const char* malformed : {"", "x", "pbkdf2_sha256$0$00$00", "pbkdf2_sha256$10$zz$00", "md5$10$00$00",
                                "pbkdf2_sha256$10$00", "pbkdf2_sha256$999999999$00$00"})
    EXPECT_FALSE(VerifyPasswordHash("pw", malformed)) << malformed;
}

// ---- Logins ----

TEST_F(AuthenticationTest, AUsersLoginStartsASessionFileWithoutThePassword) {
  EXPECT_FALSE(CheckLogin(ts, sstring("ann"), sstring("wrong"), false));
  EXPECT_FALSE(CheckLogin(ts, sstring("ann"), sstring(""), false));
  EXPECT_FALSE(CheckLogin(ts, sstring("nobody"), sstring("s3cret"), false));
  // The stored hash of this user is the text "x" and so is the password given here: a plain
  // comparison of the two would let it in.
  EXPECT_FALSE(CheckLogin(ts, sstring("other"), sstring("x"), false));
  EXPECT_TRUE(SessionFiles().empty());
  // With true as the last argument the password is only checked: the answer is right, but no
  // session file is written and the thread stays unauthenticated.
  EXPECT_TRUE(CheckLogin(ts, sstring("ann"), sstring("s3cret"), true));
  EXPECT_TRUE(SessionFiles().empty());
  EXPECT_FALSE(ts->authenticated);

  EXPECT_TRUE(CheckLogin(ts, sstring("ann"), sstring("s3cret"), false));
  EXPECT_TRUE(ts->authenticated);
  EXPECT_EQ(Volatile("authenticated_user"), "ann");
  EXPECT_EQ(Volatile("authenticated_user_node_path"), "users.ann");
  std::vector<std::string> files = SessionFiles();
  ASSERT_EQ(files.size(), 1u);
  // The file is named after the session id plus a four-character extension, so cutting the last
  // four characters leaves the id that the cookie must carry.
  std::string id = files[0].substr(0, files[0].size() - 4);
  EXPECT_TRUE(IsValidAuthSessionId(id.c_str())) << id;
  EXPECT_EQ(id, std::string(ts->authSessionId.IsEmpty() ? "" : ts->authSessionId.text));
  fs::path file = fs::path(data) / "auth_sessions" / files[0];
  // Only the owner may read the session file, and only the owner may enter its folder, because
  // knowing a file's name is enough to present that session.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  std::string text = ReadFileText(file);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("password"), std::string::npos) << text;
  EXPECT_NE(text.find("username = \"ann\""), std::string::npos) << text;
  // HttpOnly follows the path directly, so this also proves that the cookie has no expires
  // attribute and ends with the browser's session.
  std::string cookie = std::string("Set-Cookie: ") + auth_session_cookie_name(ts).text + "=" + id + "; path=/; HttpOnly";
  EXPECT_NE(Headers().find(cookie), std::string::npos) << Headers();
  EXPECT_EQ(Volatile("csrf_token").size(), 32u);

  // The same browser logging in again keeps its session.
  ts->requestCookies[auth_session_cookie_name(ts).text] = id;
  ts->responseExtraHeaders = "";
  EXPECT_TRUE(CheckLogin(ts, sstring("ann"), sstring("s3cret"), false));
  EXPECT_EQ(SessionFiles().size(), 1u);
  EXPECT_EQ(Headers(), "");

  // Logging out expires the cookies and deletes the file; a second time is harmless.
  end_authentication_session(ts);
  EXPECT_TRUE(SessionFiles().empty());
  std::string headers = Headers();
  // Besides the session's own cookie, four fixed names are expired too, although the test put none
  // of them into the request. Logging out therefore does not depend on what the browser sent.
  for (std::string name : {std::string(auth_session_cookie_name(ts).text), std::string("authusername7"),
                           std::string("authpassword7"), std::string("adminpass"), std::string("session_id")})
    EXPECT_NE(headers.find("Set-Cookie: " + name + "=; path=/; expires=Thu, 01-Jan-1970 00:00:00 GMT"),
              std::string::npos)
        << name;
  EXPECT_EQ(Volatile("authentication_state"), "not_authenticated");
  end_authentication_session(ts);
}

// A request with the session's cookie marks the session used now; one within the second
// of the last mark finds the file saying so already and leaves it untouched.
TEST_F(AuthenticationTest, ARequestMarksItsSessionUsedAndLeavesAFileThatSaysSoAlone) {
  // Set up, so that a refused session is shown the login page.
  WriteFileText(fs::path(data) / "system.cfg", "system = {\n  setup_done = true\n}\n");
  ASSERT_TRUE(CheckLogin(ts, sstring("ann"), sstring("s3cret"), false));
  std::vector<std::string> files = SessionFiles();
  ASSERT_EQ(files.size(), 1u);
  std::string id = files[0].substr(0, files[0].size() - 4);
  fs::path file = fs::path(data) / "auth_sessions" / files[0];
  std::string text = ReadFileText(file);
  // The quotes around the number are optional because the program's file and the one rewritten by
  // this test may differ in that.
  std::regex mark("last_access_time = \"?[0-9]+\"?");
  ASSERT_TRUE(std::regex_search(text, mark)) << text;
  gs->webOrCGIMode = true;
  // Clears the authenticated flag and the posted fields first, so that the cookie alone can
  // authenticate the request and nothing is left over from the login or the previous call.
  auto request = [&] {
    ts->authenticated = false;
    ts->requestCookies = {{auth_session_cookie_name(ts).text, id}};
    gs->postVariables.clear();
    AuthenticateRequest(ts);
    EXPECT_TRUE(ts->authenticated);
    EXPECT_EQ(Volatile("authenticated_user"), "ann");
  };

  // Used a minute ago: marked now, the file still the owner's alone.
  int64_t before = static_cast<int64_t>(time(nullptr));
  // Each rewrite starts from text, the file as the login left it, and changes only the time. The
  // session id, user and form token therefore stay the same throughout the test.
  WriteFileText(file, std::regex_replace(text, mark, "last_access_time = " + std::to_string(before - 60)));
  request();
  std::smatch m;
  std::string after = ReadFileText(file);
  ASSERT_TRUE(std::regex_search(after, m, std::regex("last_access_time = \"?([0-9]+)\"?"))) << after;
  // The exact second cannot be known, so the mark must lie between the clock before the request
  // and the clock after it; the old value, 60 seconds back, falls outside.
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[1]), static_cast<int64_t>(time(nullptr)));
  // Marking rewrites the file, and the rewritten one must not fall back to wider default
  // permissions.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(SessionFiles().size(), 1u);

  // Marked this second already: not written again (the same file, the same bytes, the
  // same modification time). A second that ends in between is tried again.
  bool seen = false;
  // The claim holds only within one second of the clock, so an attempt counts only if the request
  // begins and ends in it. Five tries make it very unlikely that all of them cross a boundary.
  for (int attempt = 0; attempt < 5 && !seen; attempt++) {
    int64_t now = static_cast<int64_t>(time(nullptr));
    WriteFileText(file, std::regex_replace(text, mark, "last_access_time = " + std::to_string(now)));
    std::string written = ReadFileText(file);
    struct stat was {};
    ASSERT_EQ(stat(file.c_str(), &was), 0);
    request();
    // If the clock moved on, say from 100 to 101, the session could rightly be marked again, so
    // this attempt proves nothing either way and is skipped before any comparison.
    if (static_cast<int64_t>(time(nullptr)) != now) continue;
    seen = true;
    struct stat is {};
    ASSERT_EQ(stat(file.c_str(), &is), 0);
    // The inode shows that the file was not replaced by a new one under the same name, and the
    // modification time, down to the nanosecond, that it was not written in place. Comparing the
    // bytes alone would miss a rewrite with the same content.
    EXPECT_EQ(is.st_ino, was.st_ino);
    EXPECT_EQ(is.st_mtim.tv_sec, was.st_mtim.tv_sec);
    EXPECT_EQ(is.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
    EXPECT_EQ(ReadFileText(file), written);
  }
  EXPECT_TRUE(seen) << "every attempt met the end of a second";
  // The marks keep the session's form token: the forms of its pages stay good.
  std::smatch token;
  ASSERT_TRUE(std::regex_search(text, token, std::regex("csrf_token = \"([0-9a-f]{32})\""))) << text;
  EXPECT_NE(ReadFileText(file).find(token[0].str()), std::string::npos);

  // Unused for longer than the timeout: no session, and its file goes.
  SetPreference("security.server_session_timeout", "600");
  // The timeout was just set to 600 seconds, so 601 is the first whole second beyond it.
  WriteFileText(file, std::regex_replace(text, mark, "last_access_time = " + std::to_string(time(nullptr) - 601)));
  ts->authenticated = false;
  ts->requestCookies = {{auth_session_cookie_name(ts).text, id}};
  std::ostringstream page;
  // The login page is written to standardOutput, so it is caught in a local stream. The pointer is
  // reset right after the call, since page is gone once the test returns.
  gs->standardOutput = &page;
  // A refused session prints the login page and then leaves the request by raising "No error --
  // exit". Here the raise is the normal end of the request and not a failure.
  std::string raised = RaisedText(ts, [&] { AuthenticateRequest(ts); });
  gs->standardOutput = nullptr;
  EXPECT_EQ(raised.rfind("No error -- exit", 0), 0u) << raised;
  EXPECT_NE(page.str().find("cgionly_authusername"), std::string::npos) << page.str();
  EXPECT_FALSE(ts->authenticated);
  EXPECT_EQ(Volatile("authentication_state"), "session_timed_out");
  EXPECT_TRUE(SessionFiles().empty());
}

TEST_F(AuthenticationTest, ALegacyChecksumLetsThePasswordInOnceAndIsReplacedByAHash) {
  std::string checksum = MD5Hex(sstring("legacy")).text;
  // The checksum itself is no password.
  EXPECT_FALSE(CheckLogin(ts, sstring("old"), sstring(checksum.c_str()), true));
  // This login only checks the password and starts no session, yet it still replaces the checksum
  // in users.cfg: the moment a password is found right is when its plain text is at hand to be
  // hashed.
  EXPECT_TRUE(CheckLogin(ts, sstring("old"), sstring("legacy"), true));
  fs::path users = fs::path(data) / "users.cfg";
  std::string text = ReadFileText(users);
  EXPECT_EQ(text.find(checksum), std::string::npos) << text;
  EXPECT_NE(text.find("password_hash = \"pbkdf2_sha256$"), std::string::npos) << text;
  EXPECT_EQ(fs::status(users).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The other records are as they were.
  EXPECT_NE(text.find("username = \"Boss.Admin\""), std::string::npos) << text;
  EXPECT_NE(text.find("username = \"ann\""), std::string::npos) << text;
  // The loaded tree took the change too: the password still works, the checksum is gone.
  EXPECT_EQ(gs->root->GetSubnode(ts, "users.old.password_checksum", false, false, false, false), nullptr);
  // The checksum is gone by now, so this second login can succeed only through the new hash.
  EXPECT_TRUE(CheckLogin(ts, sstring("old"), sstring("legacy"), true));
  EXPECT_FALSE(CheckLogin(ts, sstring("old"), sstring("wrong"), true));
}

// Adds an external command to the fixture: a small shell script that notes what it was given and
// prints an answer chosen by the test. The base class is built first, so scratch is ready when the
// two paths are set.
class CommandLineAuthenticationTest : public AuthenticationTest {
 protected:
  fs::path script = scratch.path / "check-login";
  fs::path seen = scratch.path / "seen";

  // A command that records its arguments and input, then prints the given lines.
  void Command(const std::string& printed) {
    // The script writes its own path and its arguments to the seen file, starting it afresh, then
    // appends the two lines it reads from standard input. The answer is the format of the shell's
    // printf, so "\\n" in a test is a backslash and an n in the script and becomes a line break
    // only when it runs. A percent sign or a single quote in printed would break the script.
    WriteFileText(script, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + seen.string() +
                              "'\nread -r user\nread -r password\n"
                              "printf 'user=%s password=%s\\n' \"$user\" \"$password\" >> '" +
                              seen.string() + "'\nprintf '" + printed + "'\n");
    // The new file must be made executable, or the command line could not start it.
    fs::permissions(script, fs::perms::owner_all);
    SetPreference("security.authentication_command_line", script.c_str());
  }
  // Like Volatile, but takes a full path from the root of the loaded tree, so it shows what a
  // login recorded in memory; the file is checked separately.
  std::string Record(const char* path) {
    ConfigNode* node = gs->root->GetSubnode(ts, path, false, false, false, false);
    return node == nullptr ? "<none>" : node->GetStringValue(ts);
  }
};

TEST_F(CommandLineAuthenticationTest, TheCommandReadsTheCredentialsAndItsAnswerIsRecorded) {
  // A line with the role mark adds a role and any other line adds a profile, whatever their order;
  // the first line also ends in CRLF. The last line has no line break and is dropped, which is why
  // profiles.2 is checked to be missing below.
  Command("*ROLE*:role_7\\r\\nprof_a\\nprof_b\\n*ROLE*:role_8\\nlast-without-end");
  EXPECT_TRUE(CheckLogin(ts, sstring("Carl.X"), sstring("pa ss\"word"), false));
  std::string seenText = ReadFileText(seen);
  // The credentials came on standard input, never as arguments.
  EXPECT_EQ(seenText, script.string() + "\nuser=Carl.X password=pa ss\"word\n");
  // The record's name is the user name folded to lower case with the dot turned into an
  // underscore, Carl.X to carl_x, while the username field keeps the original spelling.
  EXPECT_EQ(Record("users.carl_x.username"), "Carl.X");
  EXPECT_EQ(Record("users.carl_x.created_by_user"), "command_line_authentication");
  EXPECT_EQ(Record("users.carl_x.access.0.roles.0"), "role_7");
  EXPECT_EQ(Record("users.carl_x.access.0.roles.1"), "role_8");
  EXPECT_EQ(Record("users.carl_x.access.0.profiles.0"), "prof_a");
  EXPECT_EQ(Record("users.carl_x.access.0.profiles.1"), "prof_b");
  EXPECT_EQ(Record("users.carl_x.access.0.profiles.2"), "<none>");
  EXPECT_EQ(Record("users.carl_x.access.0.all_profiles"), "false");
  std::string file = ReadFileText(fs::path(data) / "users.cfg");
  EXPECT_NE(file.find("carl_x"), std::string::npos) << file;
  EXPECT_EQ(file.find("pa ss"), std::string::npos) << file;
  EXPECT_TRUE(ts->authenticated);
  EXPECT_FALSE(ts->isAdministrator);
  EXPECT_EQ(SessionFiles().size(), 1u);
}

TEST_F(CommandLineAuthenticationTest, AdministratorsFailuresAndHostileNames) {
  Command("*ADMIN*\\n");
  // The administrator mark gives role_1 and all profiles, where an ordinary user gets the listed
  // roles and profiles.
  EXPECT_TRUE(CheckLogin(ts, sstring("dora"), sstring("pw"), false));
  EXPECT_TRUE(ts->isAdministrator);
  EXPECT_EQ(Record("users.dora.access.0.roles.0"), "role_1");
  EXPECT_EQ(Record("users.dora.access.0.all_profiles"), "true");

  // "*FAILED*" wins whatever else was printed.
  Command("*ADMIN*\\n*FAILED*\\n");
  EXPECT_FALSE(CheckLogin(ts, sstring("erin"), sstring("pw"), false));
  EXPECT_EQ(Record("users.erin.username"), "<none>");

  // A name that folds onto the root administrator's never replaces that record: the
  // administrator's own name logs in as that record, another spelling not at all.
  Command("\\n");
  std::string before = ReadFileText(fs::path(data) / "users.cfg");
  EXPECT_FALSE(CheckLogin(ts, sstring("boss admin"), sstring("pw"), false));
  EXPECT_TRUE(CheckLogin(ts, sstring("Boss.Admin"), sstring("pw"), false));
  EXPECT_EQ(Volatile("authenticated_user_node_path"), "users.root_admin");
  // The file is the same byte for byte, so neither the refused spelling nor the accepted login
  // changed the administrator's record.
  EXPECT_EQ(ReadFileText(fs::path(data) / "users.cfg"), before);

  // Shell text in a user name is only text.
  fs::path marker = scratch.path / "x";
  // Each name would create the marker file if a shell ever evaluated it: the first closes a quoted
  // argument and adds a command, the other two are the two forms of command substitution. The
  // password below tries the same, so the marker must be missing after each login.
  for (std::string name : {"\"; touch " + marker.string() + "; \"", "$(touch " + marker.string() + ")",
                           "`touch " + marker.string() + "`"}) {
    Command("*FAILED*\\n");
    EXPECT_FALSE(CheckLogin(ts, sstring(name.c_str()), sstring(("$(touch " + marker.string() + ")").c_str()), false));
    EXPECT_FALSE(fs::exists(marker)) << name;
  }

  // A command that ends in failure without a word refuses; one that cannot be found
  // raises with its own text, which holds no credential.
  SetPreference("security.authentication_command_line", "exit 3");
  EXPECT_FALSE(CheckLogin(ts, sstring("fred"), sstring("pw"), false));
  SetPreference("security.authentication_command_line", "/nonexistent/program");
  EXPECT_EQ(RaisedMessage(ts, [&] { CheckLogin(ts, sstring("fred"), sstring("pw-secret"), false); }),
            "$lang_messages.ERROR_EXECUTE_COMMAND");
  // param1 is the detail the message shows. It names the command that could not be run, and the
  // password must not appear in its place.
  EXPECT_EQ(Volatile("param1"), "/nonexistent/program");
}

// ---- Request variables ----

TEST_F(AuthenticationTest, RequestVariablesReachOnlyDeclaredNodesWithTheSessionsToken) {
  // Declares a form group by hand: the page it belongs to and the nodes its fields may change. The
  // declared page is "templates.admin.prefs" and display_page is "admin.prefs", so the two are
  // matched with the "templates." part in front.
  ConfigNode* declarations = gs->root->GetSubnode(ts, "web_form_variables", false, false, true, false);
  ConfigNode* group = declarations->GetSubnode(ts, "prefs", false, false, true, false);
  group->SetSubnodeString(ts, "page", "templates.admin.prefs");
  group->SetSubnodeString(ts, "variables.0", "preferences.miscellaneous.language");
  group->SetSubnodeString(ts, "variables.1", "preferences.server._scratch");
  group->SetSubnodeString(ts, "variables.2", "preferences.server.web_server_port");
  config_set_string(ts, gs->commandLine, "display_page", "admin.prefs");
  ts->csrfToken = "0123456789abcdef0123456789abcdef";
  ts->requestMethod = "POST";
  gs->requestVariableCount = 1;
  // Starts from an unmodified tree, so that the marks checked below can come only from the
  // variables applied here.
  gs->preferences->ClearModified(ts, true);

  // Replaces all posted fields on each call, so a token sent in one call does not carry over to
  // the next.
  auto apply = [&](std::map<std::string, std::string> variables) {
    gs->postVariables = variables;
    ApplyRequestVariables(ts);
  };
  // Without the token nothing applies.
  apply({{"preferences_DOT_miscellaneous_DOT_language", "german"}});
  EXPECT_EQ(config_get_string(ts, gs->preferences, "miscellaneous.language"), std::string("english"));
  // The right beginning of the token is not enough: "0123" opens the session's token and must
  // still be refused.
  apply({{"preferences_DOT_miscellaneous_DOT_language", "german"}, {"cgionly_csrf_token", "0123"}});
  EXPECT_EQ(config_get_string(ts, gs->preferences, "miscellaneous.language"), std::string("english"));

  // With it, declared names apply; the interface's words and undeclared names never do.
  apply({{"preferences_DOT_miscellaneous_DOT_language", "german"},
         {"preferences.server._scratch", "x"},
         {"preferences_DOT_security_DOT_trusted_hosts", "0.0.0.0/0"},
         {"password", "p"},
         {"delete this item", "1"},
         {"toggleviewelement_12", "1"},
         {"viewdocs", "1"},
         {"cgionly_csrf_token", "0123456789abcdef0123456789abcdef"}});
  EXPECT_EQ(config_get_string(ts, gs->preferences, "miscellaneous.language"), std::string("german"));
  EXPECT_TRUE(gs->preferences->GetSubnode(ts, "miscellaneous.language")->isModified);
  // The mark reaches the parents of the changed node too, so the top of the tree alone tells
  // whether something in it was changed.
  EXPECT_TRUE(gs->preferences->isModified);
  EXPECT_EQ(config_get_string(ts, gs->preferences, "server._scratch"), std::string("x"));
  // The value was stored, but a node whose name begins with an underscore does not count as a
  // change.
  EXPECT_FALSE(gs->preferences->GetSubnode(ts, "server._scratch")->isModified);
  EXPECT_EQ(config_get_string(ts, gs->preferences, "security.trusted_hosts"), std::string(""));
  EXPECT_EQ(gs->root->GetSubnode(ts, "password", false, false, false, false), nullptr);

  // The value a node already has marks nothing.
  gs->preferences->ClearModified(ts, true);
  // 8988 is the port the preferences already hold, so this field is declared and has a valid token
  // but changes nothing, and the node must stay unmarked.
  apply({{"preferences_DOT_server_DOT_web_server_port", "8988"}, {"cgionly_csrf_token", ts->csrfToken.text}});
  EXPECT_FALSE(gs->preferences->GetSubnode(ts, "server.web_server_port")->isModified);

  // Another page declares nothing.
  config_set_string(ts, gs->commandLine, "display_page", "admin.other");
  // The token is valid and the field was accepted before, so the page is the only reason left for
  // the refusal. The language therefore stays german, from the earlier call.
  apply({{"preferences_DOT_miscellaneous_DOT_language", "french"}, {"cgionly_csrf_token", ts->csrfToken.text}});
  EXPECT_EQ(config_get_string(ts, gs->preferences, "miscellaneous.language"), std::string("german"));

  // The tails in "delete+this+x" and "browsefoo" show that some words are recognised by their
  // beginning. The second list holds the limits: capitals count, "deletethis" without a separator
  // is no such word, and a configuration path must never be taken for one.
  for (const char* word : {"delete+this+x", "cgionly_authusername", "browsefoo", "saveas", "entered_config_password"})
    EXPECT_TRUE(IsInterfaceRequestWord(word)) << word;
  for (const char* word : {"Password", "deletethis", "preferences_DOT_x"}) EXPECT_FALSE(IsInterfaceRequestWord(word)) << word;
}

// ---- File-browser roots ----

TEST(FileBrowserRoots, RootMountsAndTheHomeFolderWithoutHiddenEntries) {
  ScratchDir home;
  WriteFileText(home.path / "notes.txt", "x");
  WriteFileText(home.path / ".hidden", "x");
  fs::create_directory(home.path / "logs");
  const char* saved = getenv("HOME");
  // The text is copied before setenv runs, since the pointer from getenv may no longer be valid
  // afterwards. From here on saved only tells whether HOME was set at all.
  std::string savedHome = saved != nullptr ? saved : "";
  setenv("HOME", home.str().c_str(), 1);
  std::string cwd = fs::current_path().string();
  TestContext c;
  std::vector<VolumeEntry> entries = list_volumes(c.ts);
  // HOME belongs to the whole process, so it is put back before the first ASSERT: a failing ASSERT
  // leaves the test at once and would keep the scratch folder as home for the tests that follow.
  if (saved != nullptr) {
    setenv("HOME", savedHome.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  // Listing folders must not leave the process in another working directory.
  EXPECT_EQ(fs::current_path().string(), cwd);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].pathname, "/");
  // The kinds seen in this test are 2 for the root, 1 for a folder and 0 for a plain file.
  EXPECT_EQ(entries[0].kind, 2);
  std::map<std::string, int> home_entries;
  // Other mounts depend on the machine, so only entries below the scratch home are compared. The
  // added slash keeps out a neighbour whose name merely starts the same, and the exact comparison
  // of the map proves that .hidden is left out.
  for (const VolumeEntry& e : entries)
    if (e.pathname.rfind(home.str() + "/", 0) == 0) home_entries[e.label] = e.kind;
  EXPECT_EQ(home_entries, (std::map<std::string, int>{{"logs", 1}, {"notes.txt", 0}}));
}

// ---- Users records ----

TEST_F(AuthenticationTest, UserRecordsKeepAnAdministratorAndNeverTakeOverAnotherUser) {
  auto value = [&](const char* path) {
    ConfigNode* node = gs->root->GetSubnode(ts, path, false, false, false, false);
    return node == nullptr ? std::string("<none>") : std::string(node->GetStringValue(ts));
  };
  // "Ann" folds onto the record name of "ann", who keeps hers.
  std::string annHash = value("users.ann.password_hash");
  // The profile list is split at commas and line breaks, the spaces around each name are cut and
  // empty pieces dropped: " shop, blog\nnews ," gives shop, blog and news. The record name ann is
  // taken by a user with another spelling, so the new one becomes ann_2.
  SetUserRecord(ts, "Ann", "pw", false, " shop, blog\nnews ,", "");
  EXPECT_EQ(value("users.ann.password_hash"), annHash);
  EXPECT_EQ(value("users.ann_2.username"), "Ann");
  EXPECT_TRUE(VerifyPasswordHash("pw", value("users.ann_2.password_hash")));
  EXPECT_EQ(value("users.ann_2.access.0.roles.0"), "role_2");
  EXPECT_EQ(value("users.ann_2.access.0.profiles.0") + "|" + value("users.ann_2.access.0.profiles.1") + "|" +
                value("users.ann_2.access.0.profiles.2") + "|" + value("users.ann_2.access.0.profiles.3"),
            "shop|blog|news|<none>");
  // The file holds the same, for this account only.
  std::string file = ReadFileText(fs::path(data) / "users.cfg");
  EXPECT_NE(file.find("ann_2"), std::string::npos);
  EXPECT_EQ(file.find("\"pw\""), std::string::npos);
  EXPECT_EQ(fs::status(fs::path(data) / "users.cfg").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Without a password the access changes and the hash stays.
  SetUserRecord(ts, "ann", "", true, "ignored", "");
  EXPECT_EQ(value("users.ann.password_hash"), annHash);
  EXPECT_EQ(value("users.ann.access.0.roles.0"), "role_1");
  EXPECT_EQ(value("users.ann.access.0.all_profiles"), "true");
  EXPECT_EQ(value("users.ann.access.0.profiles.0"), "<none>");
  // Named by the caller (as set-up names root_admin), a record is taken over.
  SetUserRecord(ts, "Chief", "", true, "", "root_admin");
  EXPECT_EQ(value("users.root_admin.username"), "Chief");

  struct Refused {
    std::function<void()> change;
    const char* key;
  };
  ts->authenticated = true;
  // Makes old the logged-in user, so that the last row, deleting old, is an attempt to delete
  // one's own account. In the fourth row the name ann belongs to another record than the one asked
  // for, which would leave two records with one user name.
  ts->authenticatedUsername = "old";
  for (const Refused& r : std::vector<Refused>{
           {[&] { SetUserRecord(ts, "new", "", false, "", ""); }, "$lang_messages.ERROR_USER_PASSWORD_REQUIRED"},
           {[&] { SetUserRecord(ts, "two\nlines", "pw", false, "", ""); }, "$lang_messages.ERROR_USER_NAME_INVALID"},
           {[&] { SetUserRecord(ts, "", "pw", false, "", ""); }, "$lang_messages.ERROR_USER_NAME_INVALID"},
           {[&] { SetUserRecord(ts, "ann", "pw", false, "", "other"); }, "$lang_messages.ERROR_USER_NAME_INVALID"},
           {[&] { SetUserPassword(ts, "nobody", "pw"); }, "$lang_messages.ERROR_UNKNOWN_USER"},
           {[&] { SetUserPassword(ts, "ann", ""); }, "$lang_messages.ERROR_USER_PASSWORD_REQUIRED"},
           {[&] { DeleteUserRecord(ts, "nobody"); }, "$lang_messages.ERROR_UNKNOWN_USER"},
           {[&] { DeleteUserRecord(ts, "old"); }, "$lang_messages.ERROR_DELETE_OWN_USER"}}) {
    EXPECT_EQ(RaisedMessage(ts, r.change), r.key);
  }
  ts->authenticated = false;
  // A refused change must not reach the file either: the user "new" from the first row appears
  // nowhere in it.
  EXPECT_EQ(ReadFileText(fs::path(data) / "users.cfg").find("\"new\""), std::string::npos);

  // Two administrators: either may go, the last may not, nor lose the role.
  DeleteUserRecord(ts, "Chief");
  EXPECT_EQ(value("users.root_admin"), "<none>");
  EXPECT_EQ(RaisedMessage(ts, [&] { DeleteUserRecord(ts, "ann"); }), "$lang_messages.ERROR_LAST_ADMINISTRATOR");
  // Passing false for the administrator role would leave nobody to manage the users, so this is
  // refused like the deletion, and the role checked next must be untouched.
  EXPECT_EQ(RaisedMessage(ts, [&] { SetUserRecord(ts, "ann", "", false, "", ""); }),
            "$lang_messages.ERROR_LAST_ADMINISTRATOR");
  EXPECT_EQ(value("users.ann.access.0.roles.0"), "role_1");

  // A new password replaces the legacy checksum.
  SetUserPassword(ts, "old", "fresh");
  EXPECT_EQ(value("users.old.password_checksum"), "<none>");
  EXPECT_TRUE(CheckLogin(ts, sstring("old"), sstring("fresh"), true));
  EXPECT_FALSE(CheckLogin(ts, sstring("old"), sstring("legacy"), true));
}

TEST_F(AuthenticationTest, NewPasswordHashesTakeTheConfiguredRounds) {
  struct Case {
    const char* preference;
    int rounds;
  };
  // 1000 is accepted and 999 is not, so the lowest usable number is 1000. Text with a tail
  // ("12x"), a negative number and one far too large are not trimmed to the nearest limit; they
  // fall back to the default as a whole, so a mistyped setting cannot weaken new hashes.
  for (const Case& k : std::vector<Case>{{"", kDefaultPasswordHashIterations},
                                         {"1000", 1000},
                                         {"250000", 250000},
                                         {"999", kDefaultPasswordHashIterations},
                                         {"12x", kDefaultPasswordHashIterations},
                                         {"-5000", kDefaultPasswordHashIterations},
                                         {"123456789", kDefaultPasswordHashIterations}}) {
    SetPreference("security.password_hash_iterations", k.preference);
    EXPECT_EQ(PasswordHashIterations(ts), k.rounds) << k.preference;
  }
  // A password set now takes them; older hashes keep their own count and still verify.
  SetPreference("security.password_hash_iterations", "2000");
  SetUserPassword(ts, "ann", "fresh");
  ConfigNode* hash = gs->root->GetSubnode(ts, "users.ann.password_hash", false, false, false, false);
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(std::string(hash->GetStringValue(ts)).rfind("pbkdf2_sha256$2000$", 0), 0u) << hash->GetStringValue(ts);
  EXPECT_TRUE(CheckLogin(ts, sstring("ann"), sstring("fresh"), true));
  // old still has only its checksum here, so changing the number of rounds must not shut out users
  // who have no hash yet.
  EXPECT_TRUE(CheckLogin(ts, sstring("old"), sstring("legacy"), true));
}

// ---- Built-ins ----

TEST_F(AuthenticationTest, SessionBuiltinsLogInOutAndSwitchLanguageAndProfile) {
  // The caller owns the node that EvaluateCodeText returns, so its text is copied out before the
  // node is deleted.
  auto evaluate = [&](const char* code) {
    ConfigNode* result = ts->EvaluateCodeText(code);
    std::string text = result->GetStringValue(ts);
    delete_ConfigNode(ts, result);
    return text;
  };
  EXPECT_EQ(evaluate("authenticate('ann', 'wrong', false)"), "false");
  EXPECT_TRUE(SessionFiles().empty());
  // The third argument is the same check-only switch as in CheckLogin: the answer is true, but no
  // session file appears until the call below passes false.
  EXPECT_EQ(evaluate("authenticate('ann', 's3cret', true)"), "true");
  EXPECT_TRUE(SessionFiles().empty());
  EXPECT_EQ(evaluate("authenticate('ann', 's3cret', false)"), "true");
  EXPECT_EQ(SessionFiles().size(), 1u);
  EXPECT_EQ(evaluate("logout()"), "");
  EXPECT_TRUE(SessionFiles().empty());
  EXPECT_EQ(evaluate("save_session_changes()"), "");
  EXPECT_EQ(evaluate("clear_session_changes()"), "");
  EXPECT_EQ(evaluate("set_language('english')"), "");
  EXPECT_EQ(Volatile("current_language"), "english");

  std::string profile = ReadFileText(fs::path(data) / "default_profile.cfg");
  size_t start = profile.find("default_profile = {");
  ASSERT_NE(start, std::string::npos);
  // Makes a second profile from the shipped one by changing its name. "default_profile" has 15
  // characters, so the text from start + 15 begins with " = {", and putting "p2" in front gives
  // "p2 = {" followed by the original body.
  WriteFileText(fs::path(data) / "profiles" / "p2.cfg", "p2" + profile.substr(start + 15));
  EXPECT_EQ(evaluate("set_active_profile('p2')"), "");
  ASSERT_NE(gs->currentProfile, nullptr);
  EXPECT_STREQ(gs->currentProfile->GetName(), "p2");
  // Keeps the pointer of the active profile to show that the two failing switches below leave it
  // in place. The second one names a node inside p2, which exists but is not a profile.
  ConfigNode* before = gs->currentProfile;
  EXPECT_NE(RaisedText(ts, [&] { evaluate("set_active_profile('missing')"); }), "<nothing raised>");
  EXPECT_NE(RaisedText(ts, [&] { evaluate("set_active_profile('p2.label')"); }), "<nothing raised>");
  EXPECT_EQ(gs->currentProfile, before);
}

}  // namespace
