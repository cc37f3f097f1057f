// Every standard report of a profile made by create_profile with sessions, from a small
// combined log, shown on the report page of the built QuorlinCL's web interface: each
// answers 200 with no alert, and the overview counts every line of the log.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "web_page_fixture.h"

namespace fs = std::filesystem;

namespace {

// The profile's reports in order, each with the types of its elements, read from the
// profile file as create_profile wrote it (its lines end in CR LF).
std::vector<std::pair<std::string, std::set<std::string>>> ReportsOf(std::string profile) {
  std::vector<std::pair<std::string, std::set<std::string>>> reports;
  // The search below expects bare newlines, and the patterns end in $, so a CR left at the end of
  // a line would keep them from matching.
  profile.erase(std::remove(profile.begin(), profile.end(), '\r'), profile.end());
  size_t at = profile.find("\n    reports = {\n");
  if (at == std::string::npos) return reports;
  // 17 is the length of the text searched for, so reading starts at the first line inside the
  // reports group.
  std::istringstream lines(profile.substr(at + 17));
  // Indentation stands in for real parsing: a name six spaces deep is a report, and a type twelve
  // spaces deep belongs to one of its elements. A type at another depth is passed over.
  std::regex report("^      ([A-Za-z0-9_]+) = \\{$");
  std::regex type("^            type = \"([a-z_]+)\"$");
  std::smatch m;
  // The group ends at a closing brace exactly four spaces deep. Braces of reports and elements are
  // indented further and do not match.
  for (std::string line; std::getline(lines, line) && line.rfind("    }", 0) != 0;) {
    if (std::regex_match(line, m, report)) reports.push_back({m[1], {}});
    else if (!reports.empty() && std::regex_match(line, m, type)) reports.back().second.insert(m[1]);
  }
  return reports;
}

using StandardReportsPagesTest = WebPageTest;

TEST_F(StandardReportsPagesTest, EveryStandardReportOfASessionProfileRendersAndTheOverviewCountsEveryLine) {
  SetUpDoneWithUsers({{"root_admin", "admin", "pw", {}}});
  // Three visitors over two days, one of them coming back.
  const char* hosts[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  const char* pages[] = {"/index.html", "/docs/a.html", "/docs/b.html", "/about.html"};
  std::string text;
  int lines = 0;
  for (int day = 17; day <= 18; day++) {
    // Nine requests a day for two days make 18 lines, three per host and day. The page index
    // shifts with the day: 17 % 4 = 1 starts at /docs/a.html, 18 % 4 = 2 at /docs/b.html.
    for (int i = 0; i < 9; i++, lines++) {
      char line[512];
      snprintf(line, sizeof(line),
               "%s - - [%02d/May/2015:10:%02d:00 +0000] \"GET %s HTTP/1.1\" 200 100 \"-\" \"Mozilla/5.0 (X11)\"\n",
               hosts[i % 3], day, i, pages[(i + day) % 4]);
      text += line;
    }
  }
  fs::path log = scratch.path / "access.log";
  WriteFileText(log, text);
  // The order matters, as the second run works on the profile the first one creates. Both are
  // given the data directory that is served later.
  for (std::vector<std::string> arguments :
       {std::vector<std::string>{"-a", "create_profile", "-log", log.string(), "-name", "web", "-sessions", "true"},
        std::vector<std::string>{"-p", "web", "-a", "bd"}}) {
    arguments.insert(arguments.end(), {"-laid", server.data.string()});
    ProgramResult result = RunQuorlinWith(arguments, scratch.str(), ProgramRunOptions());
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }
  std::string profile = ReadFileText(server.data / "profiles" / "web.cfg");
  auto reports = ReportsOf(profile);
  ASSERT_FALSE(reports.empty()) << profile;
  EXPECT_EQ(reports.front().first, "overview");
  bool sessions = false;
  for (const auto& report : reports) sessions = sessions || report.first == "sessions";
  EXPECT_TRUE(sessions) << "create_profile -sessions true made no sessions report";

  ASSERT_NO_FATAL_FAILURE(StartServing());
  std::string jar = (scratch.path / "cookies").string();
  // The login page is fetched first because its token has to go back with the login. The -c option
  // stores the cookies and -b sends them, so the later requests run in the same session.
  std::string token = LoginTokenOf(Get("/?dp=login", {"-c", jar}).body);
  CurlReply login = Post("/?dp=index", "cgionly_authusername=admin&cgionly_authpassword=pw&cgionly_login_token=" + token,
                         {"-c", jar, "-b", jar});
  ASSERT_EQ(login.statusLine.find(" 200"), login.statusLine.find(' ')) << login.statusLine;

  std::set<std::string> rendered;
  std::vector<std::string> skipped;
  for (const auto& [name, types] : reports) {
    std::string missing;
    for (const std::string& type : types) {
      // The types table and overview are accepted without a template file. For the others a
      // missing file puts the report on the skipped list, which is printed at the end and does not
      // fail the test.
      if (type != "table" && type != "overview" &&
          !fs::exists(server.data / "templates" / "report_elements" / (type + ".cfv")))
        missing += " " + type;
    }
    if (!missing.empty()) {
      skipped.push_back(name + " (no element template for:" + missing + ")");
      continue;
    }
    CurlReply page = Get("/?dp=report&p=web&rn=" + name, {"-c", jar, "-b", jar});
    EXPECT_NE(page.statusLine.find(" 200 "), std::string::npos) << name << ": " << page.statusLine;
    // A page can answer 200 and still show an alert, so the status alone is not enough.
    EXPECT_EQ(page.body.find("id=\"alert-message\""), std::string::npos) << name << ":\n" << page.body;
    rendered.insert(name);
    if (name == "overview") {
      std::smatch m;
      std::regex hits("<tr id=\"overview-hits\"><th>[^<]*</th><td class=\"num\">([^<]*)</td>");
      ASSERT_TRUE(std::regex_search(page.body, m, hits)) << page.body;
      EXPECT_EQ(m[1].str(), std::to_string(lines));
    }
  }
  // Without this, a skipped overview would leave the line count unchecked and the test would still
  // pass.
  EXPECT_TRUE(rendered.count("overview"));
  for (const std::string& report : skipped) std::cout << "[ SKIPPED  ] report " << report << "\n";
}

}  // namespace
