// What a web request may do, asked of the built QuorlinCL serving its web interface: a
// table of (user, the user's right to the profile, action, method, form token) and what
// the server answers, through real HTTP requests by curl; whatever is refused leaves
// every file as it was. Also: output options from the web, the page an action answers
// with, the headers every page carries, and the errors of requests nobody has logged in
// for.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"
#include "web_page_fixture.h"

namespace fs = std::filesystem;

namespace {

const char kLog[] =
    "83.149.9.216 - - [17/May/2015:10:05:03 +0000] \"GET /index.html HTTP/1.1\" 200 203023 \"-\" \"Mozilla/5.0\"\n"
    "83.149.9.216 - - [17/May/2015:10:05:43 +0000] \"GET /style.css HTTP/1.1\" 200 171717 \"-\" \"Mozilla/5.0\"\n"
    "93.114.45.13 - - [18/May/2015:10:05:14 +0000] \"GET /about.html HTTP/1.1\" 200 4877 \"-\" \"Mozilla/5.0\"\n";

// Every file below the folder with its size and modification time, but for what the
// server keeps for itself whatever a request asks (exchange files, logs, locks, sessions,
// the counts of failed logins).
std::map<std::string, std::string> DiskState(const fs::path& folder) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string path = entry.path().lexically_relative(folder).string();
    bool own = false;
    for (const char* part : {"IPC", "logs", "Locks", "auth_sessions", "login_failures", "TaskLog", "WebServerAccessLog"})
      own = own || path.find(std::string("VedIvuzidarInfo/") + part) == 0;
    if (own) continue;
    struct stat info;
    if (lstat(entry.path().c_str(), &info) != 0) continue;
    state[path] = std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
                  std::to_string(info.st_mtim.tv_nsec);
  }
  return state;
}

std::string Differences(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  std::string text;
  for (const auto& [path, value] : after) {
    auto was = before.find(path);
    if (was == before.end()) text += "new: " + path + "\n";
    else if (was->second != value) text += "changed: " + path + "\n";
  }
  for (const auto& [path, value] : before)
    if (after.find(path) == after.end()) text += "gone: " + path + "\n";
  return text;
}

class WebAccessTest : public WebPageTest {
 protected:
  std::map<std::string, std::string> cookies;  // by user name

  // The server with the profile "shop" made from the log (BuildShop builds its
  // database); boss is an administrator, ann may see "shop", eve may see "blog" only.
  void SetUp() override {
    fs::path log = scratch.path / "access.log";
    WriteFileText(log, kLog);
    SetUpDoneWithUsers({{"root_admin", "boss", "boss-pass", {}},
                        {"ann", "ann", "ann-pass", {"shop"}},
                        {"eve", "eve", "eve-pass", {"blog"}}});
    ASSERT_EQ(Quorlin({"-a", "create_profile", "-log", log.string(), "-name", "shop"}).exitCode, 0);
    ASSERT_NO_FATAL_FAILURE(StartServing());
    for (const char* user : {"boss", "ann", "eve"}) {
      cookies[user] = LogIn(user, std::string(user) + "-pass");
      ASSERT_FALSE(cookies[user].empty()) << user;
    }
  }

  // The request as the user makes it ("" for nobody): by GET, or by POST with the
  // session's form token, a wrong one or none.
  enum Method { kGet, kPostToken, kPostWrongToken, kPostNoToken };
  CurlReply Ask(const std::string& user, const std::string& query, Method method) {
    std::vector<std::string> options;
    if (!user.empty()) options = {"-b", cookies[user]};
    if (method == kGet) return Get("/?" + query, options);
    std::string body = "x=1";
    if (method == kPostToken) body = "cgionly_csrf_token=" + SessionToken(cookies[user]);
    if (method == kPostWrongToken) body = "cgionly_csrf_token=" + std::string(32, '0');
    return Post("/?" + query, body, options);
  }

  // A command-line run of the program on the server's data directory.
  ProgramResult Quorlin(const std::vector<std::string>& arguments) {
    ProgramRunOptions options;
    options.keepWorkingDirectory = false;
    options.program = (server.folder / fs::path(QuorlinProgramPath()).filename()).string();
    ProgramResult result = RunQuorlinWith(arguments, server.folder.string(), options);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result;
  }

  // The rows of the profile's main table.
  int Rows() {
    ProgramResult counted = Quorlin({"-p", "shop", "-a", "esq", "-sql_query", "select count(loadorder) from main_table"});
    std::smatch found;
    return std::regex_search(counted.output, found, std::regex("\n([0-9]+)\\s*$")) ? std::stoi(found[1].str()) : -1;
  }
};

TEST_F(WebAccessTest, EveryActionIsCheckedForRoleProfileMethodAndFormToken) {
  const std::string rdd = "a=remove_database_data&p=shop&date_filter=1999";
  const std::string noProfile = "There is no such profile";
  const std::string needsForm = "runs only from a form of this interface";
  const std::string adminsOnly = "Only an administrator may run the action";
  const std::string serverPath = "names a file or folder on the server";
  struct Case {
    std::string user;
    std::string query;
    Method method;
    std::string status;  // the status line's code
    std::string shown;   // a text of the page
  };
  const std::vector<Case> refused = {
      // Nobody logged in: the login form, whatever the action or profile.
      {"", rdd, kGet, "200", "id=\"login-form\""},
      {"", "a=list_reports&p=shop", kGet, "200", "id=\"login-form\""},
      {"", "a=list_reports&p=nothere", kGet, "200", "id=\"login-form\""},
      // A profile the user may not see is no profile, for reading and for changing.
      {"eve", "a=list_reports&p=shop", kGet, "404", noProfile},
      {"eve", rdd, kPostToken, "404", noProfile},
      {"eve", "dp=report&p=shop&rn=overview", kGet, "404", noProfile},
      {"boss", "a=list_reports&p=nothere", kGet, "404", noProfile},
      // Changing the database: administrators only.
      {"ann", rdd, kGet, "403", adminsOnly},
      {"ann", rdd, kPostToken, "403", adminsOnly},
      {"ann", "a=build_database&p=shop", kPostToken, "403", adminsOnly},
      // ... and only from the interface's form: never by a link, never without the token.
      {"boss", rdd, kGet, "403", needsForm},
      {"boss", rdd, kPostNoToken, "403", needsForm},
      {"boss", rdd, kPostWrongToken, "403", needsForm},
      {"boss", "a=bd&p=shop", kGet, "403", needsForm},
      {"boss", "a=update_installation", kGet, "403", needsForm},
      // Options naming files or folders on the server are refused from the web.
      {"boss", "a=export_csv_table&p=shop&rn=overview&of=victim", kGet, "403", serverPath},
      {"boss", "a=ect&p=shop&rn=overview&of=victim", kPostToken, "403", serverPath},
      {"boss", "a=export_database&p=shop&d=exported", kPostToken, "403", serverPath},
      {"boss", "a=grf&p=shop&rn=overview&od=out", kPostToken, "403", serverPath},
      {"boss", "a=garf&p=shop&ghtd=out", kPostToken, "403", serverPath},
      {"boss", "dp=index&od=out", kGet, "403", serverPath},
      // A statement from the web is one word at most (the option's characters are checked),
      // so no statement that changes anything gets through.
      {"ann", "a=esq&p=shop&sq=drop+table+main_table", kGet, "200", "sq contains an invalid character"},
      {"boss", "a=esq&p=shop&sq=delete+from+main_table", kPostToken, "200", "sq contains an invalid character"},
  };
  ASSERT_EQ(Quorlin({"-p", "shop", "-a", "bd"}).exitCode, 0);
  int rows = Rows();
  ASSERT_EQ(rows, 3);
  for (const Case& c : refused) {
    auto before = DiskState(server.folder);
    CurlReply reply = Ask(c.user, c.query, c.method);
    std::string what = (c.user.empty() ? std::string("nobody") : c.user) + " " + c.query + " method " +
                       std::to_string(c.method);
    EXPECT_NE(reply.statusLine.find(" " + c.status + " "), std::string::npos) << what << ": " << reply.statusLine;
    EXPECT_NE(reply.body.find(c.shown), std::string::npos) << what << "\n" << reply.body;
    EXPECT_EQ(reply.body.find("id=\"action-result\""), std::string::npos) << what;
    EXPECT_EQ(Differences(before, DiskState(server.folder)), "") << what;
  }
  EXPECT_EQ(Rows(), rows);

  // Refused or missing, a profile answers alike.
  std::string forbidden = Ask("eve", "a=list_reports&p=shop", kGet).body;
  std::string missing = Ask("eve", "a=list_reports&p=sh0p", kGet).body;
  EXPECT_EQ(std::regex_replace(forbidden, std::regex("shop"), "sh0p"), missing);

  struct Allowed {
    std::string user;
    std::string query;
    Method method;
    std::string shown;  // a text of the action's output
  };
  const std::vector<Allowed> allowed = {
      {"ann", "a=list_reports&p=shop", kGet, "overview"},
      {"boss", "a=lr&p=shop", kGet, "overview"},
      {"ann", "a=list_profiles", kGet, "shop"},
      {"boss", "a=clean_up_database&p=shop", kPostToken, ""},
  };
  for (const Allowed& c : allowed) {
    CurlReply reply = Ask(c.user, c.query, c.method);
    EXPECT_NE(reply.statusLine.find(" 200 "), std::string::npos) << c.query << ": " << reply.statusLine;
    // The answer says what ran and leads back.
    EXPECT_NE(reply.body.find("id=\"action-result\""), std::string::npos) << c.query << "\n" << reply.body;
    EXPECT_NE(reply.body.find("id=\"action-back\""), std::string::npos) << c.query;
    std::smatch output;
    std::regex_search(reply.body, output, std::regex("<pre id=\"action-output\">([^<]*)</pre>"));
    EXPECT_NE(output.str(1).find(c.shown), std::string::npos) << c.query << "\n" << reply.body;
  }
  // A user lists only the profiles he may see.
  std::string listed = Ask("eve", "a=list_profiles", kGet).body;
  EXPECT_NE(listed.find("id=\"action-result\""), std::string::npos) << listed;
  EXPECT_EQ(listed.find("shop"), std::string::npos) << listed;
  EXPECT_EQ(Rows(), rows);
}

// Every dynamic page forbids framing by other sites.
TEST_F(WebAccessTest, PagesCannotBeFramed) {
  for (const char* query : {"dp=index", "dp=login", "a=list_reports&p=shop", "a=bd&p=shop"}) {
    CurlReply reply = Ask("ann", query, kGet);
    EXPECT_EQ(reply.Header("X-Frame-Options"), "DENY") << query << "\n" << reply.headers;
    EXPECT_EQ(reply.Header("Content-Security-Policy"), "frame-ancestors 'none'") << query;
  }
}

// Bad requests of nobody logged in are answered, and have their access-log line, but
// never grow the error list.
TEST_F(WebAccessTest, ErrorsOfAnonymousRequestsAreNotRecorded) {
  fs::path errors = server.data / "logs" / "errors" / "error_messages.cfg";
  std::string before = fs::exists(errors) ? ReadFileText(errors) : std::string();
  std::string accessLog = ReadFileText(server.data / "WebServerAccessLog");
  const std::vector<std::string> bad = {"/?nonsense=1", "/?dp=no$such", "/?a=no_such_action", "/?dp=report&p=shop&rn=%00",
                                        "/?a=esq&p=shop&sq=select"};
  for (const std::string& target : bad) {
    CurlReply reply = Get(target);
    EXPECT_FALSE(reply.statusLine.empty()) << target;
  }
  EXPECT_EQ(fs::exists(errors) ? ReadFileText(errors) : std::string(), before);
  std::string logged = ReadFileText(server.data / "WebServerAccessLog").substr(accessLog.size());
  EXPECT_NE(logged.find("nonsense=1"), std::string::npos) << logged;
  EXPECT_NE(logged.find("no_such_action"), std::string::npos) << logged;

  // Once the caller is known, an error is recorded as before.
  Ask("boss", "dp=report_chart&p=shop&rn=nothere&element=x", kGet);
  EXPECT_NE(fs::exists(errors) ? ReadFileText(errors) : std::string(), before);
}

}  // namespace
