// A profile made by create_profile from the shipped combined sample: every entry counts
// as a hit, the profile gets the standard reports chosen from its database fields, and
// generate_all_report_files writes a page for each of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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

// A new web profile gets a cross-reference group for each of its standard tables of
// pages, hosts, referrers, browsers, operating systems and status codes, and for the
// days, each with the totals the reports show; the tables read them, unless a filter
// names a field the group lacks, and show what the main table and the log itself show.
TEST_F(StandardReportsProgramTest, TheStandardTablesReadCrossReferenceGroupsAndKeepTheLogsCounts) {
  CreateWeb(400);
  std::string profile = ReadFileText(data / "profiles" / "web.cfg");
  profile.erase(std::remove(profile.begin(), profile.end(), '\r'), profile.end());
  const std::vector<std::pair<std::string, std::string>> groups = {
      {"pages", "page"},         {"hosts", "host"},
      {"referrers", "referrer"}, {"browsers", "web_browser"},
      {"operating_systems", "operating_system"}, {"status_codes", "server_response"},
      {"days", "date_time"}};
  for (const auto& [group, field] : groups) {
    std::regex fields("\n      " + group + " = \\{\n        label = \"[^\"]*\"\n        fields = \\{\n          " + field +
                      " = \"\"\n          bytes = \"\"\n          hits = \"\"\n        \\} # fields\n");
    EXPECT_TRUE(std::regex_search(profile, fields)) << group << "\n" << profile.substr(profile.find("cross_reference_groups"), 600);
  }
  Ok({"-p", "web", "-a", "bd"});

  // The log's own counts of pages, hosts and status codes.
  std::map<std::string, std::map<std::string, int>> counted;
  std::ifstream in(fs::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" / "elastic_apache_logs_2015.log");
  std::regex line(R"re(^(\S+) \S+ \S+ \[[^\]]+\] "\S+ (\S+) [^"]*" (\d{3}) )re");
  std::string text;
  for (int i = 0; i < lines && std::getline(in, text); i++) {
    std::smatch m;
    if (!std::regex_search(text, m, line)) continue;
    std::string page = m[2];
    if (page.back() == '/') page += "{default}";
    counted["host"][m[1]]++;
    counted["page"][page]++;
    counted["server_response"][m[3]]++;
  }
  auto table = [&](const std::string& report, const std::vector<std::string>& more) {
    std::vector<std::string> arguments{"-p", "web", "-a", "ect", "-rn", report, "-v", "Q"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return Ok(arguments).output;
  };
  // The CSV rows as item -> hits (the last column), the label without its display form.
  auto rows = [](const std::string& output) {
    std::map<std::string, std::string> hits;
    std::regex row(R"re(^"(.*)",(.*),(\d+)\r?$)re");
    std::istringstream in(output);
    for (std::string text; std::getline(in, text);) {
      std::smatch m;
      if (std::regex_match(text, m, row)) hits[m[1]] = m[3];
    }
    return hits;
  };
  for (size_t g = 0; g < groups.size(); g++) {
    const std::string& field = groups[g].second;
    if (field == "date_time") continue;
    SCOPED_TRACE(field);
    std::string fromGroup = table(field, {});
    EXPECT_TRUE(Contains(fromGroup, "[Q]: Using xref " + std::to_string(g) + " because")) << fromGroup.substr(0, 600);
    std::string fromMain = table(field, {"-internal.query_from_main_table", "true"});
    EXPECT_FALSE(Contains(fromMain, "Using xref"));
    EXPECT_EQ(rows(fromGroup), rows(fromMain));
    EXPECT_FALSE(rows(fromGroup).empty());
    if (counted.count(field)) {
      std::map<std::string, std::string> expected;
      for (const auto& [item, n] : counted[field]) expected[item] = std::to_string(n);
      std::map<std::string, std::string> shown;
      for (const auto& [label, hits] : rows(fromGroup)) {
        std::string item = label;
        size_t folder = item.find("/ (default page)");
        if (folder != std::string::npos && folder + 16 == item.size()) item = item.substr(0, folder + 1) + "{default}";
        shown[item] = hits;
      }
      EXPECT_EQ(shown, expected);
    }
  }
  // A filter on the group's own field keeps the group; one on a field it lacks reads the
  // main table.
  EXPECT_TRUE(Contains(table("page", {"-filters", "page within \"/presentations/\""}), "[Q]: Using xref 0 because"));
  EXPECT_FALSE(Contains(table("page", {"-filters", "host within \"83.149.9.216\""}), "Using xref"));
  EXPECT_TRUE(Contains(table("host", {"-filters", "host within \"83.149.9.216\""}), "[Q]: Using xref 1 because"));
}

// Report processes at once on one database: each works in tables and files of its own
// (the page table's leaves, the calendar's levels, the groups of its query), so every
// page comes out as a lone run writes it, and none of their work tables stays behind.
TEST_F(StandardReportsProgramTest, ReportsAtOnceWriteThePagesOfALoneRunAndLeaveNoWorkTables) {
  CreateWeb(400);
  Ok({"-p", "web", "-a", "bd"});
  const std::vector<std::string> reports = {"page", "days", "server_response", "overview"};
  auto page = [&](const fs::path& folder, const std::string& report) {
    return ReadFileText(folder / (report + ".html"));
  };
  fs::path alone = scratch.path / "alone";
  std::map<std::string, std::string> expected;
  for (const std::string& report : reports) {
    Ok({"-p", "web", "-a", "grf", "-rn", report, "-od", alone.string()});
    expected[report] = page(alone, report);
    EXPECT_FALSE(expected[report].empty()) << report;
  }
  const int kProcesses = 8;
  std::vector<ProgramResult> results(kProcesses);
  std::vector<std::thread> runs;
  for (int i = 0; i < kProcesses; i++) {
    runs.emplace_back([&, i] {
      fs::path folder = scratch.path / ("at_once_" + std::to_string(i));
      results[static_cast<size_t>(i)] =
          Run({"-p", "web", "-a", "grf", "-rn", reports[static_cast<size_t>(i) % reports.size()], "-od", folder.string()});
    });
  }
  for (std::thread& run : runs) run.join();
  for (int i = 0; i < kProcesses; i++) {
    const std::string& report = reports[static_cast<size_t>(i) % reports.size()];
    ASSERT_EQ(results[static_cast<size_t>(i)].exitCode, 0) << results[static_cast<size_t>(i)].output;
    EXPECT_EQ(page(scratch.path / ("at_once_" + std::to_string(i)), report), expected[report]) << report;
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data / "Databases" / "web" / "main" / "Tables")) {
    std::string name = entry.path().filename().string();
    for (const char* work : {"rows_", "reporttmp_", "_select_result_", "join_maptable_"})
      if (name.rfind(work, 0) == 0) left.push_back(name);
  }
  EXPECT_TRUE(left.empty()) << (left.empty() ? "" : left.front());
}

// The standard pages beside an update of their database: stopped while it stores its
// rows (it holds the database's write lock), the update refuses every report at once,
// which leaves no work table and no page behind; once it has ended, each page is the page
// of the updated database, and none of the work tables stays.
TEST_F(StandardReportsProgramTest, ReportsBesideAnUpdateAreRefusedCleanlyAndThenShowItsRows) {
  CreateWeb(300);
  Ok({"-p", "web", "-a", "bd"});
  const std::vector<std::string> reports = {"page", "days", "server_response", "overview"};
  {
    std::ifstream in(fs::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" / "elastic_apache_logs_2015.log");
    std::string more;
    std::string line;
    for (int i = 0; i < 400 && std::getline(in, line); i++)
      if (i >= 300) more += line + "\n";
    std::ofstream(scratch.path / "web.log", std::ios::app) << more;
  }
  StartedProgram update = Start({"-p", "web", "-a", "ud"}, {{"QUORLIN_TEST_STOP_AT", "update_rows"}});
  ASSERT_TRUE(WaitUntilStoppedOrKill(update));
  auto workTables = [&] {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(data / "Databases" / "web" / "main" / "Tables")) {
      std::string name = entry.path().filename().string();
      for (const char* work : {"rows_", "reporttmp_", "_select_result_", "join_maptable_"})
        if (name.rfind(work, 0) == 0) left.push_back(name);
    }
    return left;
  };
  for (const std::string& report : reports) {
    fs::path folder = scratch.path / ("beside_" + report);
    ProgramResult refused = Run({"-p", "web", "-a", "grf", "-rn", report, "-od", folder.string()});
    EXPECT_NE(refused.exitCode, 0) << report;
    EXPECT_TRUE(Contains(refused.output, "another task is writing it")) << refused.output;
    EXPECT_FALSE(fs::exists(folder / (report + ".html"))) << report;
  }
  EXPECT_EQ(workTables(), std::vector<std::string>{});
  kill(update.pid, SIGCONT);
  ProgramResult updated = FinishQuorlin(update);
  ASSERT_EQ(updated.exitCode, 0) << updated.output;
  EXPECT_TRUE(Contains(updated.output, "100 new log entries accepted")) << updated.output;

  // The pages of the updated database, alone and two at once, equal one another and show
  // every hit.
  std::map<std::string, std::string> alone;
  for (const std::string& report : reports) {
    fs::path folder = scratch.path / "after";
    Ok({"-p", "web", "-a", "grf", "-rn", report, "-od", folder.string()});
    alone[report] = ReadFileText(folder / (report + ".html"));
  }
  EXPECT_TRUE(Contains(alone["overview"], ">400<")) << alone["overview"];
  for (const std::string& report : reports) {
    std::vector<ProgramResult> results(2);
    std::vector<std::thread> runs;
    for (size_t i = 0; i < results.size(); i++)
      runs.emplace_back([&, i] {
        results[i] = Run({"-p", "web", "-a", "grf", "-rn", report, "-od",
                          (scratch.path / ("pair_" + std::to_string(i))).string()});
      });
    for (std::thread& run : runs) run.join();
    for (size_t i = 0; i < results.size(); i++) {
      ASSERT_EQ(results[i].exitCode, 0) << results[i].output;
      EXPECT_EQ(ReadFileText(scratch.path / ("pair_" + std::to_string(i)) / (report + ".html")), alone[report]) << report;
    }
  }
  EXPECT_EQ(workTables(), std::vector<std::string>{});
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
  // The session columns are no totals of the other reports.
  Ok({"-p", "visits", "-a", "grf", "-rn", "page", "-od", out.string()});
  EXPECT_TRUE(Contains(ReadFileText(out / "page.html"), "<table class=\"report\"><tr><th>Page</th><th>Bytes</th><th>Hits</th></tr>"))
      << ReadFileText(out / "page.html");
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

// One visitor's hits with its lines out of time order, as a log merged from several
// servers has them: host, user agent, time of 17 May 2015, page, in the order of the
// lines. Visitor A's first hit comes third, and a hit of its first session comes after
// its second session has begun; visitor B has two hits in one second.
struct SessionHit {
  const char* host;
  const char* agent;
  const char* time;
  const char* page;
};
const SessionHit kUnorderedHits[] = {
    {"10.0.0.1", "X", "10:00:30", "/b"}, {"10.0.0.1", "X", "11:00:00", "/x"}, {"10.0.0.1", "X", "10:00:00", "/a"},
    {"10.0.0.1", "X", "10:10:00", "/c"}, {"10.0.0.2", "Y", "10:05:00", "/p"}, {"10.0.0.2", "Y", "10:05:00", "/q"},
    {"10.0.0.2", "Y", "10:04:00", "/o"},
};

// The sessions as the rule makes them, computed here from the hits alone: each visitor's
// hits in time order (hits of one second in the order of their lines), a gap of more
// than 1800 seconds beginning a new session. Each session is its pages in order, with
// its length in seconds.
struct ExpectedSession {
  std::vector<std::string> pages;
  int64_t seconds = 0;
};
std::vector<ExpectedSession> SessionsOfHits(const std::vector<SessionHit>& hits) {
  auto seconds = [](const char* time) {
    return 3600 * std::stoll(std::string(time, 2)) + 60 * std::stoll(std::string(time + 3, 2)) + std::stoll(time + 6);
  };
  std::map<std::string, std::vector<std::pair<int64_t, size_t>>> visitors;
  for (size_t i = 0; i < hits.size(); i++)
    visitors[std::string(hits[i].host) + " " + hits[i].agent].push_back({seconds(hits[i].time), i});
  std::vector<ExpectedSession> sessions;
  for (auto& [visitor, times] : visitors) {
    std::stable_sort(times.begin(), times.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    int64_t start = 0, last = 0;
    for (size_t k = 0; k < times.size(); k++) {
      if (k == 0 || times[k].first - last > 1800) {
        if (k > 0) sessions.back().seconds = last - start;
        sessions.emplace_back();
        start = times[k].first;
      }
      last = times[k].first;
      sessions.back().pages.push_back(hits[times[k].second].page);
    }
    sessions.back().seconds = last - start;
  }
  return sessions;
}

TEST_F(StandardReportsProgramTest, SessionsFollowTheTimesOfTheHitsNotTheOrderOfTheLines) {
  std::vector<SessionHit> hits(std::begin(kUnorderedHits), std::end(kUnorderedHits));
  std::vector<std::string> lines;
  for (const SessionHit& h : hits)
    lines.push_back(std::string(h.host) + " - - [17/May/2015:" + h.time + " +0000] \"GET " + h.page +
                    " HTTP/1.1\" 200 10 \"-\" \"" + h.agent + "\"");
  fs::path log = WriteLog("unordered.log", lines);
  Ok({"-a", "create_profile", "-log", log.string(), "-name", "visits", "-sessions", "true"});
  // The pages before and after the two pages of one second.
  fs::path profileFile = data / "profiles" / "visits.cfg";
  std::string profile = ReadFileText(profileFile);
  size_t reports = profile.find("\n    reports = {");
  ASSERT_NE(reports, std::string::npos) << profile;
  std::string tie = "      tie = {\n        report_elements = {\n";
  for (const char* page : {"/p", "/q"}) {
    tie += std::string("          ") + (page[1] == 'p' ? "first" : "second") +
           " = {\n            type = \"session_page_paths\"\n            page_path = \"" + page + "\"\n" +
           "            session_user_field = \"session_user\"\n            session_id_field = \"session_id\"\n"
           "            session_date_time_field = \"date_time\"\n            session_entrances_field = \"session_entrance\"\n"
           "            session_exits_field = \"session_exit\"\n            session_page_field = \"page\"\n"
           "            session_sequence_number_field = \"session_sequence\"\n          }\n";
  }
  tie += "        }\n      }\n";
  if (profile.find("\r\n") != std::string::npos) tie = std::regex_replace(tie, std::regex("\n"), "\r\n");
  profile.insert(profile.find('\n', reports + 1) + 1, tie);
  WriteFileText(profileFile, profile);
  Ok({"-p", "visits", "-a", "bd"});

  std::vector<ExpectedSession> expected = SessionsOfHits(hits);
  int64_t total = 0;
  std::multiset<std::string> entrances;
  std::set<std::vector<std::string>> paths;
  for (const ExpectedSession& e : expected) {
    total += e.seconds;
    entrances.insert(e.pages.front());
    paths.insert(e.pages);
  }
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(total, 660);

  // Each session's pages in the order of their sequence numbers, its entrance and its
  // length, as stored.
  std::map<std::string, std::string> pages = Items("visits", "page");
  std::map<std::string, std::map<int64_t, std::string>> stored;
  std::multiset<std::string> storedEntrances;
  int64_t storedTotal = 0;
  for (const auto& row : Query("visits", "select session_id, session_sequence, page, session_entrance, session_duration "
                                         "from main_table")) {
    ASSERT_EQ(row.size(), 5u);
    stored[row[0]][std::stoll(row[1])] = pages[row[2]];
    if (row[3] == "1") storedEntrances.insert(pages[row[2]]);
    storedTotal += std::stoll(row[4]);
  }
  std::set<std::vector<std::string>> storedPaths;
  for (const auto& [id, sequence] : stored) {
    std::vector<std::string> path;
    for (const auto& [n, page] : sequence) path.push_back(page);
    storedPaths.insert(path);
  }
  EXPECT_EQ(storedPaths, paths);
  EXPECT_EQ(storedEntrances, entrances);
  EXPECT_EQ(storedTotal, total);

  // The report says the same, and the pages before and after a page of the same second
  // follow the paths' order: /p, then /q.
  fs::path out = scratch.path / "out";
  Ok({"-p", "visits", "-a", "grf", "-rn", "sessions", "-od", out.string()});
  std::string page = ReadFileText(out / "sessions.html");
  EXPECT_TRUE(Contains(page, "<tr><th>Sessions</th><td class=\"number\">3</td></tr>")) << page;
  EXPECT_TRUE(Contains(page, "<tr><th>Total time in sessions (seconds)</th><td class=\"number\">" +
                                 std::to_string(total) + "</td></tr>"))
      << page;
  Ok({"-p", "visits", "-a", "grf", "-rn", "tie", "-od", out.string()});
  std::string tiePage = ReadFileText(out / "tie.html");
  std::vector<std::string> predecessors;
  for (size_t at = 0; (at = tiePage.find("<table class=\"session_predecessors\">", at)) != std::string::npos; at++)
    predecessors.push_back(tiePage.substr(at, tiePage.find("</table>", at) - at));
  ASSERT_EQ(predecessors.size(), 2u) << tiePage;
  EXPECT_TRUE(Contains(predecessors[0], "<tr><td>/o</td><td class=\"number\">1</td></tr>")) << predecessors[0];
  EXPECT_TRUE(Contains(predecessors[1], "<tr><td>/p</td><td class=\"number\">1</td></tr>")) << predecessors[1];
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
