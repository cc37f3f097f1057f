// A profile made by create_profile from the shipped combined sample: every entry counts
// as a hit, the profile gets the standard reports chosen from its database fields, and
// generate_all_report_files writes a page for each of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "net/smtp_test_server.h"
#include "program_fixture.h"

namespace {

namespace fs = std::filesystem;

class StandardReportsProgramTest : public ProgramTest {
 protected:
  int64_t lines = 0;

  ProgramResult Ok(const std::vector<std::string>& arguments) {
    ProgramResult result = Run(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result;
  }

  // The first lines of the shipped combined sample as web.log, profile "web" made from it.
  void CreateWeb(int count) {
    std::ifstream in(fs::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" / "elastic_apache_logs_2015.log");
    std::string text;
    std::string line;
    for (int i = 0; i < count && std::getline(in, line); i++, lines++) text += line + "\n";
    fs::path log = scratch.path / "web.log";
    WriteFileText(log, text);
    Ok({"-a", "create_profile", "-log", log.string(), "-name", "web"});
  }

  std::vector<std::string> Lines(const std::string& output) {
    std::vector<std::string> found;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] != '[') found.push_back(line);
    return found;
  }
};

TEST_F(StandardReportsProgramTest, EveryEntryOfANewProfileIsAHit) {
  CreateWeb(250);
  Ok({"-p", "web", "-a", "bd"});
  std::vector<std::vector<std::string>> rows =
      EsqRows(Ok({"-p", "web", "-a", "esq", "-sql_query", "select sum(hits), count(loadorder) from main_table"}).output);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{std::to_string(lines), std::to_string(lines)}));
  // An update adds the new lines' hits.
  std::ofstream(scratch.path / "web.log", std::ios::app)
      << "10.0.0.9 - - [18/May/2015:10:05:03 +0000] \"GET /new HTTP/1.1\" 200 10 \"-\" \"Mozilla/5.0\"\n";
  Ok({"-p", "web", "-a", "ud"});
  rows = EsqRows(Ok({"-p", "web", "-a", "esq", "-sql_query", "select sum(hits) from main_table"}).output);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], std::to_string(lines + 1));
}

TEST_F(StandardReportsProgramTest, ANewProfileHasTheStandardReportsAndEachIsWritten) {
  CreateWeb(120);
  std::vector<std::string> reports = Lines(Ok({"-p", "web", "-a", "lr"}).output);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), "overview");
  // A table for each field that holds items, and none for the numbers, the date/time or
  // a field the format lacks.
  for (const char* report : {"page", "host", "referrer", "server_response", "web_browser", "operating_system",
                             "file_type", "days", "log_detail"})
    EXPECT_NE(std::find(reports.begin(), reports.end(), report), reports.end()) << report;
  for (const char* report : {"hits", "bytes", "date_time", "sender"})
    EXPECT_EQ(std::find(reports.begin(), reports.end(), report), reports.end()) << report;
  std::string profile = ReadFileText(data / "profiles" / "web.cfg");
  std::smatch pages;
  ASSERT_TRUE(std::regex_search(profile, pages, std::regex(R"re(\n\s*page = \{\s*label = "([^"]*)"\s*report_elements = \{\s*page = \{\s*type = "table"\s*database_field_name = "page"\s*number_of_rows = "20")re")))
      << profile;

  Ok({"-p", "web", "-a", "bd"});
  fs::path out = scratch.path / "all";
  Ok({"-p", "web", "-a", "garf", "-od", out.string()});
  std::string index = ReadFileText(out / "index.html");
  for (const std::string& report : reports) {
    ASSERT_TRUE(fs::exists(out / (report + ".html"))) << report;
    EXPECT_TRUE(Contains(index, "href=\"" + report + ".html\"")) << report;
  }
  EXPECT_TRUE(Contains(ReadFileText(out / "page.html"), "<table class=\"report\">"));
  EXPECT_TRUE(Contains(ReadFileText(out / "days.html"), "<table class=\"calendar\">"));
  // The log detail shows the entries, oldest first, each with its hit.
  std::string detail = ReadFileText(out / "log_detail.html");
  EXPECT_TRUE(Contains(detail, "<td>17/May/2015 10:05:03</td>")) << detail.substr(0, 2000);
  EXPECT_EQ(Count(detail, "<tr>"), static_cast<size_t>(101));
  std::string overview = ReadFileText(out / "overview.html");
  EXPECT_TRUE(Contains(overview, "<tr><th>Hits</th><td class=\"number\">" + std::to_string(lines) + "</td></tr>")) << overview;
}

// Sessions of a small web log: visitor A (10.0.0.1 with agent X) reads /a and /b, and
// comes back to /a 39 minutes later (a new session); visitor B (the same host with
// agent Y) reads /a and /c; visitor C reads /a. The lines are a little out of time
// order, as real logs are.
const char* kSessionLog =
    "10.0.0.1 - - [17/May/2015:10:00:30 +0000] \"GET /a HTTP/1.1\" 200 10 \"-\" \"Y\"\n"
    "10.0.0.1 - - [17/May/2015:10:00:00 +0000] \"GET /a HTTP/1.1\" 200 10 \"-\" \"X\"\n"
    "10.0.0.1 - - [17/May/2015:10:00:40 +0000] \"GET /c HTTP/1.1\" 200 10 \"-\" \"Y\"\n"
    "10.0.0.1 - - [17/May/2015:10:01:00 +0000] \"GET /b HTTP/1.1\" 200 10 \"-\" \"X\"\n"
    "10.0.0.2 - - [17/May/2015:10:02:00 +0000] \"GET /a HTTP/1.1\" 200 10 \"-\" \"X\"\n"
    "10.0.0.1 - - [17/May/2015:10:40:00 +0000] \"GET /a HTTP/1.1\" 200 10 \"-\" \"X\"\n";

TEST_F(StandardReportsProgramTest, SessionsOfAWebProfileAreFollowedAndReported) {
  fs::path log = scratch.path / "visits.log";
  WriteFileText(log, kSessionLog);
  Ok({"-a", "create_profile", "-log", log.string(), "-name", "visits", "-sessions", "true"});
  std::vector<std::string> reports = Lines(Ok({"-p", "visits", "-a", "lr"}).output);
  ASSERT_NE(std::find(reports.begin(), reports.end(), "sessions"), reports.end());
  EXPECT_EQ(std::find(reports.begin(), reports.end(), "session_id"), reports.end());
  Ok({"-p", "visits", "-a", "bd"});

  // Every line is stored once, held back only until its visitor's next hit.
  std::vector<std::vector<std::string>> rows = EsqRows(
      Ok({"-p", "visits", "-a", "esq", "-sql_query",
          "select sum(hits), count(distinct session_id), count(distinct session_user), sum(session_entrance), "
          "sum(session_exit), sum(session_events), sum(session_duration) from main_table"})
          .output);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"6", "4", "3", "4", "4", "6", "70"}));

  fs::path out = scratch.path / "out";
  Ok({"-p", "visits", "-a", "grf", "-rn", "sessions", "-od", out.string()});
  std::string page = ReadFileText(out / "sessions.html");
  for (const char* row : {"<tr><th>Visitors</th><td class=\"number\">3</td></tr>",
                          "<tr><th>Sessions</th><td class=\"number\">4</td></tr>",
                          "<tr><th>Total time in sessions (seconds)</th><td class=\"number\">70</td></tr>",
                          "<tr><th>Visitors with two sessions</th><td class=\"number\">1</td></tr>",
                          "<tr><th>Most sessions at one time</th><td class=\"number\">2</td></tr>"})
    EXPECT_TRUE(Contains(page, row)) << row << "\n" << page;
  // Paths: all four sessions enter at /a; two end there, one goes on to /b, one to /c.
  std::string paths = page.substr(page.find("<div class=\"session_paths\">"));
  paths = paths.substr(0, paths.find("</div>"));
  EXPECT_TRUE(Contains(paths, "<span class=\"page\">(entrance)</span> <span class=\"number\">4</span>")) << paths;
  EXPECT_TRUE(Contains(paths, "<li><span class=\"page\">/a</span> <span class=\"number\">4</span><ul>")) << paths;
  for (const char* next : {"(exit)</span> <span class=\"number\">2<", "/b</span> <span class=\"number\">1<",
                           "/c</span> <span class=\"number\">1<"})
    EXPECT_TRUE(Contains(paths, next)) << next << "\n" << paths;
  // Before and after the most visited page, /a.
  EXPECT_TRUE(Contains(page, "<p class=\"session_page_paths\"><span class=\"page\">/a</span> <span class=\"number\">4</span>"))
      << page;
  std::string before = page.substr(page.find("<table class=\"session_predecessors\">"));
  before = before.substr(0, before.find("</table>"));
  EXPECT_TRUE(Contains(before, "<tr><td>(entrance)</td><td class=\"number\">4</td></tr>")) << before;
  std::string after = page.substr(page.find("<table class=\"session_successors\">"));
  after = after.substr(0, after.find("</table>"));
  for (const char* row : {"<tr><td>/b</td><td class=\"number\">1</td></tr>", "<tr><td>/c</td><td class=\"number\">1</td></tr>",
                          "<tr><td>(exit)</td><td class=\"number\">2</td></tr>"})
    EXPECT_TRUE(Contains(after, row)) << row << "\n" << after;
}

// send_report_by_email: the report as an HTML mail, its chart an inline image part
// that the page names by cid.
TEST_F(StandardReportsProgramTest, AReportIsMailedAsHTMLWithItsChartInline) {
  SMTPTestServer smtp{"plain"};
  CreateWeb(60);
  Ok({"-p", "web", "-a", "bd"});
  std::string server = "127.0.0.1:" + std::to_string(smtp.Port());
  // Without a recipient nothing is sent.
  ProgramResult none = Run({"-p", "web", "-a", "srbe", "-rn", "page", "-rna", "me@example.org", "-ss", server});
  EXPECT_NE(none.exitCode, 0);
  EXPECT_TRUE(Contains(none.output, "No recipient address specified (use -rca)")) << none.output;
  EXPECT_FALSE(smtp.HasMail(1));

  Ok({"-p", "web", "-a", "srbe", "-rn", "page", "-rca", "boss@example.org", "-rna", "me@example.org", "-ss", server,
      "-res", "Pages\r\nBcc: x@example.org"});
  ASSERT_TRUE(smtp.HasMail(1)) << smtp.Log();
  std::string mail = smtp.Mail(1);
  EXPECT_TRUE(Contains(mail, "From: me@example.org\r\nTo: boss@example.org\r\n")) << mail.substr(0, 600);
  EXPECT_FALSE(Contains(mail, "\r\nBcc:")) << mail.substr(0, 600);
  EXPECT_TRUE(Contains(mail, "Content-Type: multipart/related;")) << mail.substr(0, 600);
  EXPECT_TRUE(Contains(mail, "<table class=\"report\">"));
  std::smatch cid;
  ASSERT_TRUE(std::regex_search(mail, cid, std::regex("<img src=\"cid:([0-9a-f]{32})\""))) << mail.substr(0, 3000);
  EXPECT_TRUE(Contains(mail, "Content-Id: <" + cid[1].str() + ">")) << mail.substr(0, 3000);
  EXPECT_TRUE(Contains(mail, "Content-Type: image/png")) << mail.substr(0, 3000);
  EXPECT_TRUE(Contains(smtp.Envelope(1), "boss@example.org")) << smtp.Envelope(1);

  // A report the profile lacks is refused.
  ProgramResult unknown = Run({"-p", "web", "-a", "srbe", "-rn", "nosuch", "-rca", "boss@example.org", "-rna",
                               "me@example.org", "-ss", server});
  EXPECT_NE(unknown.exitCode, 0);
  EXPECT_TRUE(Contains(unknown.output, "The profile has no report named 'nosuch'")) << unknown.output;
  EXPECT_FALSE(smtp.HasMail(2));
}

}  // namespace
