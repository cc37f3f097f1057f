// The profile pages of the shipped web interface: the profile list, the create-profile
// wizard, the action page that starts a build or update, and the progress page, fetched
// by curl from the built QuorlinCL serving its web interface on a port the system chose.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "web_page_fixture.h"

namespace fs = std::filesystem;

namespace {

// A few lines of an Apache combined log; one request carries markup.
const char kCombinedLog[] =
    "83.149.9.216 - - [17/May/2015:10:05:03 +0000] \"GET /index.html HTTP/1.1\" 200 203023 "
    "\"http://example.com/\" \"Mozilla/5.0 (X11; Linux x86_64)\"\n"
    "83.149.9.216 - - [17/May/2015:10:05:43 +0000] \"GET /style.css HTTP/1.1\" 200 171717 "
    "\"http://example.com/index.html\" \"Mozilla/5.0 (X11; Linux x86_64)\"\n"
    "24.236.252.67 - - [17/May/2015:10:05:40 +0000] \"GET /?q=<script>alert(1)</script> HTTP/1.1\" 404 0 "
    "\"-\" \"Mozilla/5.0 (Windows NT 6.1; WOW64; rv:26.0)\"\n"
    "93.114.45.13 - - [17/May/2015:10:05:14 +0000] \"GET /about.html HTTP/1.1\" 200 4877 "
    "\"-\" \"Mozilla/5.0 (X11; Linux x86_64)\"\n";

std::string Match(const std::string& text, const std::string& pattern) {
  std::smatch found;
  return std::regex_search(text, found, std::regex(pattern)) ? found[1].str() : std::string();
}

class ProfilePagesTest : public WebPageTest {
 protected:
  fs::path log = scratch.path / "access.log";

  // Starts the server on a data directory that has finished its set-up; with
  // profileName, a profile of that name is made first from the log by the command line.
  void StartServer(const std::string& profileName = "") {
    WriteFileText(log, kCombinedLog);
    SetUpDoneWithUsers(BossAndShopUser());
    if (!profileName.empty()) {
      ProgramRunOptions options;
      options.keepWorkingDirectory = false;
      options.program = (server.folder / fs::path(QuorlinProgramPath()).filename()).string();
      ProgramResult made = RunQuorlinWith({"-a", "create_profile", "-log", log.string(), "-name", profileName},
                                          server.folder.string(), options);
      ASSERT_EQ(made.exitCode, 0) << made.output;
    }
    StartServing();
  }

  // Logs the user in; the cookie of the session.
  std::string LogIn(const std::string& user, const std::string& password) {
    std::string cookie = WebPageTest::LogIn(user, password);
    EXPECT_FALSE(cookie.empty()) << user;
    return cookie;
  }
  // The size of the task log (0 while there is none).
  uintmax_t TaskLogSize() {
    std::error_code ec;
    uintmax_t size = fs::file_size(server.data / "TaskLog", ec);
    return ec ? 0 : size;
  }
  // Waits until the task log is no longer of the size (a task began or ended, or an error
  // was recorded) or the time has passed. Each page asked for costs a handler process
  // of the server, so a page that only shows a task still running is asked for again
  // when the task log says the task has moved on, and otherwise no sooner than its own
  // refresh would ask (every two seconds).
  void WaitForTaskLogChange(uintmax_t size, std::chrono::milliseconds most = std::chrono::milliseconds(2000)) {
    auto deadline = std::chrono::steady_clock::now() + most;
    while (TaskLogSize() == size && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The processes on the data directory and the task files, for a wait that ran out.
  std::string TaskDiagnosis() { return server.Diagnosis(server.ProcessesOfDataDirectory()); }
  static bool TaskEnded(const std::string& page) {
    return page.find("id=\"progress-done\"") != std::string::npos || page.find("id=\"progress-stopped\"") != std::string::npos ||
           page.find("id=\"progress\"") == std::string::npos;
  }
  // The progress page at the location, read again (as its refresh does) until the task
  // has ended, for at most two minutes; the last page. Each page of the running task
  // must read itself again every two seconds and offer the cancel.
  std::string ProgressToTheEnd(const std::string& location, const std::string& cookie) {
    std::string page;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (true) {
      uintmax_t logged = TaskLogSize();
      page = GetAs("/" + location, cookie).body;
      if (TaskEnded(page)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the task did not end within two minutes\n" << TaskDiagnosis();
        break;
      }
      // A running task's page reads itself again every two seconds, and can be cancelled.
      EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"2\">"), std::string::npos) << page;
      EXPECT_NE(page.find("id=\"progress-percent\""), std::string::npos) << page;
      EXPECT_NE(page.find("id=\"progress-cancel\""), std::string::npos) << page;
      WaitForTaskLogChange(logged);
    }
    return page;
  }
  // Follows the redirection to a progress page and reads that page until the task has
  // ended; the last page.
  std::string FollowProgress(const CurlReply& started, const std::string& cookie, const std::string& profile) {
    EXPECT_EQ(started.statusLine, "HTTP/1.1 303 See Other") << started.body;
    std::string location = started.Header("Location");
    EXPECT_TRUE(std::regex_match(location, std::regex("\\?dp=progress&task_id=[0-9]+&p=" + profile))) << location;
    return ProgressToTheEnd(location, cookie);
  }

  // The wizard's last step for the log, with the detection it made (apache_combined).
  std::vector<std::pair<std::string, std::string>> LastStep(const std::string& token, const std::string& detection,
                                                            const std::string& name, const std::string& format) {
    return {{"cgionly_csrf_token", token},
            {"volatile.wizard_step", "3"},
            {"volatile.wizard_log_path", log.string()},
            {"volatile.wizard_detection", detection},
            {"volatile.wizard_detected_format", "apache_combined"},
            {"volatile.wizard_format", format},
            {"volatile.wizard_profile_name", name}};
  }

  std::vector<std::string> ProfileFiles() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(server.data / "profiles"))
      if (entry.path().extension() == ".cfg") found.push_back(entry.path().filename().string());
    return found;
  }

  // The progress files of build or update tasks in the IPC folder.
  std::vector<std::string> DatabaseTasks() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(server.data / "IPC")) {
      std::string name = entry.path().filename().string();
      if (name.size() > 13 && name.compare(name.size() - 13, 13, "-Progress.cfg") == 0) {
        std::string text = ReadFileText(entry.path());
        if (text.find("_database\"") != std::string::npos) found.push_back(name);
      }
    }
    return found;
  }
};

TEST_F(ProfilePagesTest, TheWizardDetectsTheFormatCreatesTheProfileAndFollowsItsBuildToTheEnd) {
  StartServer();
  std::string boss = LogIn("boss", "boss-pass");
  std::string index = GetAs("/?dp=index", boss).body;
  EXPECT_NE(index.find("<table id=\"profile-list\">"), std::string::npos) << index;
  EXPECT_NE(index.find("<a id=\"create-profile-link\" href=\"?dp=profile_wizard\">"), std::string::npos);

  std::string step1 = GetAs("/?dp=profile_wizard", boss).body;
  EXPECT_NE(step1.find("id=\"wizard-log-path\""), std::string::npos) << step1;
  std::string token = TokenOf(step1);
  ASSERT_EQ(token.size(), 32u) << step1;

  // A file that is not there is refused at once, its name shown as text.
  std::string missing = PostFormAs("/?dp=profile_wizard", boss,
                             {{"cgionly_csrf_token", token},
                              {"volatile.wizard_step", "2"},
                              {"volatile.wizard_log_path", "/no/such/<b>file</b>.log"}})
                            .body;
  EXPECT_NE(missing.find("id=\"wizard-error\""), std::string::npos) << missing;
  EXPECT_NE(missing.find("There is no file &quot;/no/such/&lt;b&gt;file&lt;/b&gt;.log&quot; on the server."),
            std::string::npos)
      << missing;
  EXPECT_EQ(missing.find("id=\"wizard-detected-format\""), std::string::npos);

  // The format of the first lines, offered among the others.
  std::string step2 = PostFormAs("/?dp=profile_wizard", boss,
                           {{"cgionly_csrf_token", token}, {"volatile.wizard_step", "2"}, {"volatile.wizard_log_path", log.string()}})
                          .body;
  EXPECT_NE(step2.find("<span id=\"wizard-detected-format\" data-format=\"apache_combined\">"), std::string::npos) << step2;
  EXPECT_NE(step2.find("<select id=\"wizard-format\""), std::string::npos);
  EXPECT_NE(step2.find("<option value=\"apache_combined\" selected>"), std::string::npos);
  EXPECT_NE(step2.find("<option value=\"syslog\">"), std::string::npos);
  std::string detection = Match(step2, "name=\"volatile.wizard_detection\" value=\"([^\"]*)\"");
  ASSERT_FALSE(detection.empty()) << step2;

  // The name is suggested from the file's name.
  EXPECT_NE(step2.find("id=\"wizard-profile-name\" name=\"volatile.wizard_profile_name\" size=\"40\" maxlength=\"64\" value=\"access\""),
            std::string::npos)
      << step2;
  EXPECT_NE(step2.find("id=\"wizard-create\""), std::string::npos);
  // A web server format: session tracking is offered, checked.
  EXPECT_NE(step2.find("<input type=\"checkbox\" id=\"wizard-track-sessions\" name=\"volatile.wizard_track_sessions\" "
                       "value=\"true\" checked>"),
            std::string::npos)
      << step2;

  auto named = [&](const std::string& name, const std::string& format = "apache_combined") {
    std::vector<std::pair<std::string, std::string>> form = LastStep(token, detection, name, format);
    form.push_back({"volatile.wizard_sessions_offered", "true"});
    form.push_back({"volatile.wizard_track_sessions", "true"});
    return form;
  };
  // A name that is no plain name creates nothing anywhere; the form comes back with the
  // reason, the detected format and the format the user chose.
  for (const char* bad : {"../evil", "a.b", "default_profile"}) {
    CurlReply refused = PostFormAs("/?dp=profile_wizard", boss, named(bad, "apache_common"));
    EXPECT_EQ(refused.statusLine, "HTTP/1.1 200 OK") << bad;
    EXPECT_NE(refused.body.find("id=\"wizard-error\""), std::string::npos) << bad << refused.body;
    EXPECT_NE(refused.body.find("data-format=\"apache_combined\""), std::string::npos) << bad;
    EXPECT_NE(refused.body.find("<option value=\"apache_common\" selected>"), std::string::npos) << bad;
  }
  EXPECT_FALSE(fs::exists(server.data / "evil.cfg"));
  EXPECT_EQ(ProfileFiles(), std::vector<std::string>());
  EXPECT_TRUE(DatabaseTasks().empty());

  // The profile is created and its build followed on the progress page to its end.
  CurlReply created = PostFormAs("/?dp=profile_wizard", boss, named("web"));
  std::string done = FollowProgress(created, boss, "web");
  EXPECT_NE(done.find("id=\"progress-done\""), std::string::npos) << done;
  EXPECT_NE(done.find("<a id=\"progress-report-link\" href=\"?dp=report&amp;p=web\">"), std::string::npos) << done;
  std::string profile = ReadFileText(server.data / "profiles" / "web.cfg");
  EXPECT_NE(profile.find("format_name = \"apache_combined\""), std::string::npos);
  EXPECT_NE(profile.find(log.string()), std::string::npos);
  EXPECT_TRUE(fs::is_directory(server.data / "Databases" / "web")) << done;
  // The box was checked: the profile follows sessions and has their report.
  EXPECT_NE(profile.find("session_id = {"), std::string::npos) << profile;
  EXPECT_NE(profile.find("type = \"sessions_overview\""), std::string::npos) << profile;

  // Listed now, with its buttons; a second profile of that name is refused.
  index = GetAs("/?dp=index", boss).body;
  EXPECT_NE(index.find("<a class=\"profile-link\" href=\"?dp=report&amp;p=web\">"), std::string::npos) << index;
  EXPECT_NE(index.find("class=\"build-button\""), std::string::npos);
  EXPECT_NE(index.find("class=\"update-button\""), std::string::npos);
  std::string again = PostFormAs("/?dp=profile_wizard", boss, named("web")).body;
  EXPECT_NE(again.find("There is a profile of that name already"), std::string::npos) << again;
}

// A log read by its own format string: the wizard takes an Apache LogFormat with the
// Apache custom format, refuses that format without a string and any other format with
// one, and the profile it makes reads the log by the string.
TEST_F(ProfilePagesTest, TheWizardMakesAProfileFromALogFormatString) {
  StartServer();
  std::string boss = LogIn("boss", "boss-pass");
  std::string token = TokenOf(GetAs("/?dp=profile_wizard", boss).body);
  std::string step2 = PostFormAs("/?dp=profile_wizard", boss,
                                 {{"cgionly_csrf_token", token}, {"volatile.wizard_step", "2"}, {"volatile.wizard_log_path", log.string()}})
                          .body;
  EXPECT_NE(step2.find("<option value=\"apache_custom\">"), std::string::npos) << step2;
  EXPECT_NE(step2.find("id=\"wizard-format-string\" name=\"volatile.wizard_format_string\""), std::string::npos) << step2;
  std::string detection = Match(step2, "name=\"volatile.wizard_detection\" value=\"([^\"]*)\"");
  const std::string combined = R"(%h %l %u %t "%r" %>s %b "%{Referer}i" "%{User-Agent}i")";
  auto form = [&](const std::string& name, const std::string& format, const std::string& formatString) {
    std::vector<std::pair<std::string, std::string>> fields = LastStep(token, detection, name, format);
    fields.push_back({"volatile.wizard_format_string", formatString});
    return fields;
  };
  std::string missing = PostFormAs("/?dp=profile_wizard", boss, form("custom", "apache_custom", "")).body;
  EXPECT_NE(missing.find("This format is read by the format string of the log"), std::string::npos) << missing;
  std::string extra = PostFormAs("/?dp=profile_wizard", boss, form("custom", "apache_combined", combined)).body;
  EXPECT_NE(extra.find("Only a format read by a format string"), std::string::npos) << extra;
  // The string comes back in the form, as text.
  EXPECT_NE(extra.find("value=\"%h %l %u %t &quot;%r&quot; %&gt;s %b"), std::string::npos) << extra;
  EXPECT_EQ(ProfileFiles(), std::vector<std::string>());

  std::string done = FollowProgress(PostFormAs("/?dp=profile_wizard", boss, form("custom", "apache_custom", combined)),
                                    boss, "custom");
  EXPECT_NE(done.find("id=\"progress-done\""), std::string::npos) << done;
  std::string profile = ReadFileText(server.data / "profiles" / "custom.cfg");
  EXPECT_NE(profile.find("format_name = \"apache_custom\""), std::string::npos) << profile;
  EXPECT_NE(profile.find("hostname = {"), std::string::npos) << profile;
  EXPECT_TRUE(fs::is_directory(server.data / "Databases" / "custom" / "main")) << done;
}

TEST_F(ProfilePagesTest, BuildAndUpdateFromTheProfileListRunAsTasksToTheirEnd) {
  StartServer("shop");
  ASSERT_FALSE(fs::exists(server.data / "Databases" / "shop" / "main"));
  std::string boss = LogIn("boss", "boss-pass");
  std::string index = GetAs("/?dp=index", boss).body;
  // The buttons post their action to the action page with the session's token.
  std::string buildForm = Match(index, "(<form[^>]*action=\"\\?dp=action&amp;p=shop\">(?:(?!</form>).)*build-button(?:(?!</form>).)*</form>)");
  ASSERT_FALSE(buildForm.empty()) << index;
  EXPECT_NE(buildForm.find("method=\"post\""), std::string::npos);
  std::string token = TokenOf(buildForm);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(buildForm.find("name=\"volatile.web_action\" value=\"build_database\" class=\"build-button\""), std::string::npos)
      << buildForm;
  EXPECT_NE(buildForm.find("name=\"volatile.web_action\" value=\"update_database\" class=\"update-button\""), std::string::npos)
      << buildForm;

  for (const char* action : {"build_database", "update_database"}) {
    CurlReply started = PostFormAs("/?dp=action&p=shop", boss, {{"cgionly_csrf_token", token}, {"volatile.web_action", action}});
    std::string done = FollowProgress(started, boss, "shop");
    EXPECT_NE(done.find("id=\"progress-done\""), std::string::npos) << action << done;
    EXPECT_NE(done.find("id=\"progress-report-link\""), std::string::npos);
    EXPECT_TRUE(fs::is_directory(server.data / "Databases" / "shop" / "main")) << action;
  }
  EXPECT_EQ(DatabaseTasks().size(), 2u);
}

TEST_F(ProfilePagesTest, OnlyAnAdministratorsFormWithItsTokenStartsATask) {
  StartServer("shop");
  // A user sees the profile granted to her, but no buttons, and may start nothing.
  std::string ann = LogIn("ann", "ann-pass");
  std::string index = GetAs("/?dp=index", ann).body;
  EXPECT_NE(index.find("<a class=\"profile-link\" href=\"?dp=report&amp;p=shop\">"), std::string::npos) << index;
  EXPECT_EQ(index.find("build-button"), std::string::npos);
  EXPECT_EQ(index.find("create-profile-link"), std::string::npos);
  std::string annToken = SessionToken(ann);
  ASSERT_EQ(annToken.size(), 32u);
  std::string refused =
      PostFormAs("/?dp=action&p=shop", ann, {{"cgionly_csrf_token", annToken}, {"volatile.web_action", "build_database"}}).body;
  EXPECT_NE(refused.find("Only an administrator can build or update a database."), std::string::npos) << refused;
  std::string wizard = PostFormAs("/?dp=profile_wizard", ann,
                            {{"cgionly_csrf_token", annToken}, {"volatile.wizard_step", "3"},
                             {"volatile.wizard_log_path", log.string()}, {"volatile.wizard_format", "apache_combined"},
                             {"volatile.wizard_profile_name", "annprofile"}})
                           .body;
  EXPECT_NE(wizard.find("Only an administrator can create a profile."), std::string::npos) << wizard;

  // An administrator's request without the token, by GET or by another site's form, and
  // an action the interface does not offer start nothing either.
  std::string boss = LogIn("boss", "boss-pass");
  std::string token = SessionToken(boss);
  for (const auto& fields : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"volatile.web_action", "build_database"}},
           {{"cgionly_csrf_token", std::string(32, '0')}, {"volatile.web_action", "build_database"}},
           {{"cgionly_csrf_token", token}, {"volatile.web_action", "remove_database_data"}},
           {{"cgionly_csrf_token", token}, {"volatile.web_action", "execute_sql_query"}}}) {
    CurlReply reply = PostFormAs("/?dp=action&p=shop", boss, fields);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << fields.back().second;
    EXPECT_TRUE(reply.body.find("Nothing was started") != std::string::npos ||
                reply.body.find("The web interface does not offer that action.") != std::string::npos)
        << reply.body;
  }
  EXPECT_NE(GetAs("/?dp=action&p=shop", boss).body.find("Nothing was started"), std::string::npos);
  // Nor a profile that is not there.
  std::string unknown =
      PostFormAs("/?dp=action&p=..%2Fshop", boss, {{"cgionly_csrf_token", token}, {"volatile.web_action", "build_database"}}).body;
  EXPECT_EQ(unknown.find("id=\"task-started\""), std::string::npos) << unknown;

  // Without a login nothing is even looked at.
  CurlReply anonymous = Get("/?dp=action&p=shop",
                             {"--data-urlencode", "cgionly_csrf_token=" + token, "--data-urlencode",
                              "volatile.web_action=build_database"});
  EXPECT_EQ(anonymous.body.find("Nothing was started"), std::string::npos) << anonymous.body;

  EXPECT_TRUE(DatabaseTasks().empty());
  EXPECT_FALSE(fs::exists(server.data / "Databases" / "shop" / "main"));
  // Nor is there a task to follow.
  std::string none = GetAs("/?dp=progress&task_id=1&p=shop", ann).body;
  EXPECT_NE(none.find("There is no such task"), std::string::npos) << none;
  EXPECT_EQ(none.find("id=\"progress-cancel\""), std::string::npos);
}

}  // namespace

namespace {

// A page given a profile that is not there says so once, its name shown as plain text:
// neither escaped twice nor run as markup.
TEST_F(ProfilePagesTest, AnUnknownProfileIsNamedOnceEscapedInTheAlert) {
  StartServer("shop");
  std::string boss = LogIn("boss", "boss-pass");
  for (const char* page : {"report", "progress&task_id=1", "action"}) {
    SCOPED_TRACE(page);
    std::string plain = GetAs(std::string("/?dp=") + page + "&p=nosuch", boss).body;
    EXPECT_EQ(plain.find("&amp;amp;"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("id=\"progress-percent\""), std::string::npos) << plain;
    std::string shown = GetAs(std::string("/?dp=") + page + "&p=a%26b%3Cscript%3Ex%3C%2Fscript%3E", boss).body;
    EXPECT_EQ(shown.find("&amp;amp;"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("&amp;lt;"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("<script>x"), std::string::npos) << shown;
    if (shown.find("id=\"alert-message\"") != std::string::npos) {
      EXPECT_NE(shown.find("a&amp;b&lt;script&gt;x&lt;/script&gt;"), std::string::npos) << shown;
    }
  }
}

}  // namespace

namespace {

// A build cancelled at its start stops long before it would end, ends as cancelled, and
// leaves nothing the next build trusts: that build runs to its end.
TEST_F(ProfilePagesTest, ACancelledBuildStopsEarlyAndTheNextBuildWorks) {
  std::string big;
  for (int i = 0; i < 60000; i++)
    big += "10.0." + std::to_string(i % 250) + ".1 - - [17/May/2015:10:" + std::to_string(10 + i % 50) +
           ":03 +0000] \"GET /page" + std::to_string(i % 997) + ".html HTTP/1.1\" 200 " + std::to_string(i) +
           " \"-\" \"Mozilla/5.0 (X11; Linux x86_64)\"\n";
  StartServer("shop");
  WriteFileText(log, big);
  // Each line waits a millisecond in a log filter, read by this process alone in small
  // blocks: a whole build of the log takes at least a minute, and a cancel is seen within
  // a block of about a hundred lines.
  fs::path profileFile = server.data / "profiles" / "shop.cfg";
  const std::string profileText = ReadFileText(profileFile);
  std::string slow = profileText;
  auto replace = [&](const std::string& from, const std::string& to) {
    size_t at = slow.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    slow.replace(at, from.size(), to);
  };
  ASSERT_NO_FATAL_FAILURE(replace("\n    filters = {", "\n    filters = {\n      slow = \"sleep_milliseconds(1)\"\n"));
  ASSERT_NO_FATAL_FAILURE(replace("read_block_size = \"1M\"", "read_block_size = \"16K\""));
  ASSERT_NO_FATAL_FAILURE(replace("method = \"auto\"", "method = \"one_processor\""));
  WriteFileText(profileFile, slow);
  std::string boss = LogIn("boss", "boss-pass");
  std::string token = SessionToken(boss);
  CurlReply started = PostFormAs("/?dp=action&p=shop", boss, {{"cgionly_csrf_token", token}, {"volatile.web_action", "build_database"}});
  std::string location = started.Header("Location");
  ASSERT_TRUE(std::regex_match(location, std::regex("\\?dp=progress&task_id=[0-9]+&p=shop"))) << started.body;

  // Cancelled from its progress page as soon as that shows the task running.
  bool running = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); !running && std::chrono::steady_clock::now() < until;) {
    uintmax_t logged = TaskLogSize();
    running = GetAs("/" + location, boss).body.find("id=\"progress-cancel\"") != std::string::npos;
    if (!running) WaitForTaskLogChange(logged);
  }
  EXPECT_TRUE(running) << "the build never showed running\n" << TaskDiagnosis();
  auto asked = std::chrono::steady_clock::now();
  CurlReply cancelled = PostFormAs("/" + location, boss, {{"cgionly_csrf_token", token}, {"volatile.progress_cancel", "true"}});
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_NE(cancelled.body.find("id=\"progress-cancelling\""), std::string::npos) << cancelled.body;
  // The task answered the cancel; it did not let the asker wait out its ten seconds.
  EXPECT_LT(waited, 9.0);
  std::string page;
  bool ended = false;
  for (auto until = asked + std::chrono::seconds(120); !ended && std::chrono::steady_clock::now() < until;) {
    uintmax_t logged = TaskLogSize();
    page = GetAs("/" + location, boss).body;
    ended = TaskEnded(page);
    if (!ended) WaitForTaskLogChange(logged);
  }
  double stopped = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_TRUE(ended) << "the cancelled build did not end within two minutes\n" << TaskDiagnosis();
  EXPECT_EQ(page.find("id=\"progress-done\""), std::string::npos) << page;
  EXPECT_NE(page.find("cancelled"), std::string::npos) << page;

  // The cancelled build stopped long before it could have ended.
  EXPECT_LT(stopped, 60.0);

  // The next build, of the profile as it was made, runs to its end.
  WriteFileText(profileFile, profileText);
  CurlReply again = PostFormAs("/?dp=action&p=shop", boss, {{"cgionly_csrf_token", token}, {"volatile.web_action", "build_database"}});
  std::string done = FollowProgress(again, boss, "shop");
  EXPECT_NE(done.find("id=\"progress-done\""), std::string::npos) << done;
  std::string info = ReadFileText(server.data / "Databases" / "shop" / "main" / "info.cfg");
  EXPECT_TRUE(std::regex_search(info, std::regex("initial_build_done = \"?true"))) << info;
}

}  // namespace
