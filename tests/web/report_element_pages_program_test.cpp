// The report elements the report page hands on (log detail, calendar, the session
// elements) and the chart page, fetched by curl from the built QuorlinCL serving its web
// interface. The elements are shown through a small page of the test's own that sets
// the statistics filter as the report page does and calls the element; the chart page
// is asked for directly. The profiles are built once from a web log (with log data that
// holds markup) and from a log whose lines carry the session columns.

#include <gd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "control/program_fixture.h"
#include "control/run_program.h"
#include "report/session_log_fixture.h"
#include "test_support.h"
#include "web_page_fixture.h"

namespace fs = std::filesystem;

namespace {

// Lines of the web log before the sample's: a page with markup, and a day of its own.
const char* kCraftedLines =
    "10.0.0.1 - - [17/May/2015:09:00:01 +0000] \"GET /search?q=<script>alert(1)</script> HTTP/1.1\" 200 100 \"-\" "
    "\"Mozilla/5.0\"\n"
    "10.0.0.2 - - [18/May/2015:08:00:00 +0000] \"GET /late'<b>.html HTTP/1.1\" 200 7 \"-\" \"Mozilla/5.0\"\n"
    "10.0.0.3 - - [18/May/2015:09:00:00 +0000] \"GET /late2.html HTTP/1.1\" 200 9 \"-\" \"Mozilla/5.0\"\n";

const char* kWebReports = R"(
      web_report = {
        label = "Web"
        report_elements = {
          top = {
            type = "table"
            database_field_name = "page"
            number_of_rows = "5"
          }
          entries = {
            type = "log_detail"
            number_of_rows = "4"
          }
          days = {
            type = "calendar"
          }
        }
      }
)";

// The session log: ann's two visits on two days and bob's one; one page holds markup.
const std::vector<SessionHit> kSessionHits = {
    {36000, "ann", 1, 1, 1, 0, 60, 3, "/home"},  {36020, "ann", 1, 2, 0, 0, 60, 3, "/x<b>"},
    {36060, "ann", 1, 3, 0, 1, 60, 3, "/end"},   {39600, "bob", 2, 1, 1, 0, 30, 2, "/home"},
    {39630, "bob", 2, 2, 0, 1, 30, 2, "/x<b>"},  {118800, "ann", 3, 1, 1, 1, 0, 1, "/home"},
};

// The settings of a session element that name the session log's fields.
std::string SessionColumns() {
  std::string text = "\n";
  for (const auto& [key, field] : SessionColumnFields()) text += "            " + key + " = \"" + field + "\"\n";
  return text;
}

// The test's page: the statistics filter of the request's date filter and filters, then
// the element named by the request, rendered by its element template.
const char* kProbePage = R"({=
include 'templates.report_elements.log_detail';
include 'templates.report_elements.calendar';
include 'templates.report_elements.sessions_overview';
include 'templates.report_elements.session_paths';
include 'templates.report_elements.session_page_paths';
string probe_profile = report_element_option('profile');
string probe_report = report_element_option('report_name');
volatile.filters = report_filter_expression(probe_profile, report_element_option('date_filter'),
                                            report_element_option('filters'));
node probe_element = 'profiles.' . probe_profile . '.statistics.reports.' . probe_report . '.report_elements.'
                     . report_element_option('element');
string probe_type = node_value(subnode_by_name(probe_element, 'type'));
if probe_type eq 'log_detail' then report_element_log_detail(probe_element, probe_profile, probe_report)
else if probe_type eq 'calendar' then report_element_calendar(probe_element, probe_profile, probe_report)
else if probe_type eq 'sessions_overview' then report_element_sessions_overview(probe_element, probe_profile, probe_report)
else if probe_type eq 'session_paths' then report_element_session_paths(probe_element, probe_profile, probe_report)
else report_element_session_page_paths(probe_element, probe_profile, probe_report)
=})";

// Replaces the nth (from 0) block that starts with start and ends with end.
std::string ReplaceBlock(std::string text, const std::string& start, const std::string& end, const std::string& with,
                         int nth) {
  size_t at = std::string::npos;
  for (int i = 0; i <= nth; i++) at = text.find(start, at == std::string::npos ? 0 : at + 1);
  if (at == std::string::npos) return text;
  size_t stop = text.find(end, at);
  if (stop == std::string::npos) return text;
  return text.replace(at, stop + end.size() - at, with);
}

std::string SetKey(std::string text, const std::string& key, const std::string& value) {
  size_t at = text.find("\n      " + key + " = \"");
  if (at == std::string::npos) return text;
  size_t end = text.find('\n', at + 1);
  return text.replace(at, end - at, "\n      " + key + " = \"" + value + "\"");
}

// The profiles, built once in the process in a data directory of its own.
struct BuiltProfiles {
  ScratchDir scratch;
  fs::path data;
  std::map<std::string, int64_t> hitsByDay;  // "2015-05-17" -> hits
  std::vector<int64_t> bytes;                 // every entry's bytes

  ProgramResult Run(std::vector<std::string> arguments) {
    arguments.push_back("-laid");
    arguments.push_back(data.string());
    ProgramResult result = RunQuorlinWith(arguments, scratch.str(), {});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result;
  }

  void Build() {
    data = CopyShippedDataDirectory(scratch.path);
    // The web log: the crafted lines, then the first 300 lines of the sample.
    std::ifstream in(fs::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" / "elastic_apache_logs_2015.log");
    std::string text = kCraftedLines;
    std::string line;
    for (int i = 0; i < 300 && std::getline(in, line); i++) text += line + "\n";
    std::istringstream lines(text);
    std::regex day(R"re(\[(\d+)/May/2015)re");
    std::regex size(R"re(" \d{3} (\d+|-) ")re");
    while (std::getline(lines, line)) {
      std::smatch d;
      std::smatch s;
      if (!std::regex_search(line, d, day) || !std::regex_search(line, s, size)) continue;
      hitsByDay["2015-05-" + d[1].str()]++;
      bytes.push_back(s[1] == "-" ? 0 : std::stoll(s[1]));
    }
    WriteFileText(scratch.path / "web.log", text);
    Run({"-a", "create_profile", "-log", (scratch.path / "web.log").string(), "-name", "web"});
    fs::path web = data / "profiles" / "web.cfg";
    InsertAfterLine(web, "\n  create_profile_wizard_info = {",
                    "    numerical_fields = {\n      hits = \"true\"\n      bytes = \"true\"\n    }\n");
    Run({"-p", "web", "-a", "recreate_profile"});
    InsertAfterLine(web, "\n    filters = {", "      count_hits = {\n        value = \"hits = 1\"\n      }\n");
    InsertAfterLine(web, "\n    reports = {", kWebReports);
    Run({"-p", "web", "-a", "bd"});

    // The session profile: the web profile's settings with a format and fields of its own.
    WriteFileText(scratch.path / "sessions.log", SessionLogText(kSessionHits));
    std::string profile;
    for (char c : ReadFileText(web))
      if (c != '\r') profile += c;
    profile.replace(0, profile.find(" = {"), "sess");
    profile = SetKey(profile, "parsing_regular_expression", kSessionLineExpression);
    profile = SetKey(profile, "common_log_format", "false");
    profile = SetKey(profile, "treat_brackets_as_quotes", "false");
    profile = ReplaceBlock(profile, "\n    fields = {", "\n    } # fields\n", kSessionLogFields, 0);
    profile = ReplaceBlock(profile, "\n    filters = {", "\n    } # filters\n", "\n    filters = {\n    }\n", 0);
    profile = ReplaceBlock(profile, "\n    fields = {", "\n    } # fields\n", SessionDatabaseFields(), 1);
    // The web profile's cross-reference groups name fields the session profile lacks.
    profile = ReplaceBlock(profile, "\n    cross_reference_groups = {", "\n    } # cross_reference_groups\n",
                           "\n    cross_reference_groups = {\n    }\n", 0);
    size_t reports = profile.find("\n    reports = {\n");
    if (reports != std::string::npos)
      profile.insert(reports + 17, std::string("      visits = {\n        report_elements = {\n") +
                                       "          overview = {\n            type = \"sessions_overview\"" + SessionColumns() +
                                       "          }\n          paths = {\n            type = \"session_paths\"" +
                                       SessionColumns() + "          }\n          page_paths = {\n            type = "
                                       "\"session_page_paths\"" + SessionColumns() +
                                       "          }\n          wrong = {\n            type = \"sessions_overview\"\n"
                                       "            session_user_field = \"nobody's field\"\n          }\n"
                                       "        }\n      }\n");
    for (size_t at = profile.find(scratch.str() + "/web.log"); at != std::string::npos;
         at = profile.find(scratch.str() + "/web.log"))
      profile.replace(at, scratch.str().size() + 8, scratch.str() + "/sessions.log");
    WriteFileText(data / "profiles" / "sess.cfg", profile);
    Run({"-p", "sess", "-a", "bd"});
  }
};

// The text of an HTML attribute or cell back as it was.
std::string Unescape(std::string text) {
  const std::pair<const char*, const char*> escapes[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : escapes) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
      text.replace(at, strlen(from), to);
  }
  return text;
}

std::vector<std::string> AllMatches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  std::regex re(pattern);
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) found.push_back((*it)[1]);
  return found;
}

// The href of the link with the id, unescaped; "" when the page has none.
std::string LinkOf(const std::string& page, const std::string& id) {
  std::smatch found;
  std::regex link("<a id=\"" + id + "\" href=\"([^\"]*)\"");
  return std::regex_search(page, found, link) ? Unescape(found[1].str()) : std::string();
}

// The first number cell of each log row (the bytes column of the web profile).
std::vector<int64_t> FirstNumbers(const std::string& page) {
  std::vector<int64_t> numbers;
  for (const std::string& row : AllMatches(page, "<tr class=\"log-row\">(.*?)</tr>")) {
    std::smatch cell;
    if (std::regex_search(row, cell, std::regex("<td class=\"num\">([0-9]+)</td>"))) numbers.push_back(std::stoll(cell[1]));
  }
  return numbers;
}

class ReportElementPagesTest : public WebPageTest {
 protected:
  std::string boss;
  // The suite's profiles, built by the first test.
  inline static BuiltOnce<BuiltProfiles> profiles;
  BuiltProfiles* built = nullptr;

  static void TearDownTestSuite() { profiles.Free(); }

  void SetUp() override {
    built = profiles.Get("", [](BuiltProfiles& made) { made.Build(); });
    if (built == nullptr) return;
    for (const char* name : {"web", "sess"}) {
      fs::copy(built->data / "profiles" / (std::string(name) + ".cfg"), server.data / "profiles" / (std::string(name) + ".cfg"));
      fs::create_directories(server.data / "Databases" / name);
      fs::copy(built->data / "Databases" / name, server.data / "Databases" / name, fs::copy_options::recursive);
    }
    WriteFileText(server.data / "templates" / "element_probe.cfv", kProbePage);
    SetUpDoneWithUsers(BossAndShopUser());
    ASSERT_NO_FATAL_FAILURE(StartServing());
    boss = LogIn("boss", "boss-pass");
    ASSERT_FALSE(boss.empty());
  }

  std::string Page(const std::string& query) {
    CurlReply reply = GetAs("/?dp=element_probe&" + query, boss);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
    // Pages go out with CR LF line ends.
    std::string body;
    for (char c : reply.body)
      if (c != '\r') body += c;
    return body;
  }
};

TEST_F(ReportElementPagesTest, LogDetailPagesAndSortsWithEveryValueEscaped) {
  int64_t total = static_cast<int64_t>(built->bytes.size());
  std::string first = Page("p=web&rn=web_report&element=entries");
  EXPECT_EQ(AllMatches(first, "(<tr class=\"log-row\">)").size(), 4u) << first;
  EXPECT_NE(first.find("<table class=\"log-detail\" data-element=\"entries\">"), std::string::npos);
  EXPECT_NE(first.find("Rows 1 to 4 of " + std::to_string(total)), std::string::npos) << first;
  EXPECT_EQ(LinkOf(first, "log-previous"), "");
  EXPECT_EQ(LinkOf(first, "log-next"), "?dp=report&p=web&rn=web_report&starting_row=4&ending_row=7");
  // Each entry shows its own time, which the date item (a day) does not hold.
  EXPECT_NE(first.find("<td>17/May/2015 09:00:01</td>"), std::string::npos) << first;
  EXPECT_EQ(first.find("__:__"), std::string::npos) << first;
  // The logged markup is text; the entries come in log order.
  EXPECT_NE(first.find("/search?q=&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << first;
  EXPECT_EQ(first.find("<script>alert"), std::string::npos);
  EXPECT_EQ(FirstNumbers(first), std::vector<int64_t>(built->bytes.begin(), built->bytes.begin() + 4));

  // The next page, as its link asks for it, and back.
  std::string second = Page("p=web&rn=web_report&element=entries&starting_row=4&ending_row=7");
  EXPECT_EQ(FirstNumbers(second), std::vector<int64_t>(built->bytes.begin() + 4, built->bytes.begin() + 8));
  EXPECT_EQ(LinkOf(second, "log-previous"), "?dp=report&p=web&rn=web_report&starting_row=0&ending_row=3");

  // Sorted by bytes, largest first, page after page; the links keep the sort.
  std::vector<int64_t> sorted = built->bytes;
  std::sort(sorted.rbegin(), sorted.rend());
  std::string bySize = Page("p=web&rn=web_report&element=entries&sort_by=bytes&sort_direction=descending");
  EXPECT_EQ(FirstNumbers(bySize), std::vector<int64_t>(sorted.begin(), sorted.begin() + 4)) << bySize;
  EXPECT_EQ(LinkOf(bySize, "log-next"),
            "?dp=report&p=web&rn=web_report&sort_element=entries&sort_by=bytes&sort_direction=descending&starting_row=4&"
            "ending_row=7");
  std::string bySize2 =
      Page("p=web&rn=web_report&element=entries&sort_by=bytes&sort_direction=descending&starting_row=4&ending_row=7");
  EXPECT_EQ(FirstNumbers(bySize2), std::vector<int64_t>(sorted.begin() + 4, sorted.begin() + 8));
  // The column header turns the sort around.
  EXPECT_NE(bySize.find("sort_element=entries&amp;sort_by=bytes&amp;sort_direction=ascending\">"), std::string::npos);
  // A sort the report page asked for another element leaves this one alone.
  EXPECT_EQ(FirstNumbers(Page("p=web&rn=web_report&element=entries&sort_element=top&sort_by=bytes&sort_direction=descending")),
            std::vector<int64_t>(built->bytes.begin(), built->bytes.begin() + 4));

  // A sort by something that is no column is no sort; the last page has no next link.
  EXPECT_EQ(FirstNumbers(Page("p=web&rn=web_report&element=entries&sort_by=visitors")),
            std::vector<int64_t>(built->bytes.begin(), built->bytes.begin() + 4));
  std::string last = Page("p=web&rn=web_report&element=entries&starting_row=" + std::to_string(total - 2) +
                          "&ending_row=" + std::to_string(total + 1));
  EXPECT_EQ(AllMatches(last, "(<tr class=\"log-row\">)").size(), 2u);
  EXPECT_EQ(LinkOf(last, "log-next"), "");

  // A date filter narrows the rows and stays in the links.
  std::string late = Page("p=web&rn=web_report&element=entries&date_filter=2015-05-18");
  EXPECT_EQ(FirstNumbers(late), (std::vector<int64_t>{7, 9}));
  EXPECT_NE(late.find("/late&#39;&lt;b&gt;.html"), std::string::npos) << late;
  std::string narrowed = Page("p=web&rn=web_report&element=entries&date_filter=2015-05-17&filters=" +
                              std::string("(page%20%3D%20'%2Flate2.html')%20or%20(bytes%20%3E%200)"));
  EXPECT_EQ(LinkOf(narrowed, "log-next"),
            "?dp=report&p=web&rn=web_report&date_filter=2015-05-17&filters=%28page%20%3D%20%27%2Flate2.html%27%29%20or%20%28"
            "bytes%20%3E%200%29&starting_row=4&ending_row=7")
      << narrowed;

  // Each request's report tables go with it.
  for (const auto& entry : fs::directory_iterator(server.data / "Databases" / "web" / "main" / "Tables"))
    EXPECT_EQ(entry.path().filename().string().rfind("reporttmp_", 0), std::string::npos) << entry.path();

  // A page holds at most the preference's number of rows, whatever the request asks.
  server.SetPreference("maximum_log_detail_rows", "3");
  std::string capped = Page("p=web&rn=web_report&element=entries&starting_row=0&ending_row=100");
  EXPECT_EQ(FirstNumbers(capped), std::vector<int64_t>(built->bytes.begin(), built->bytes.begin() + 3)) << capped;
  EXPECT_EQ(LinkOf(capped, "log-next"), "?dp=report&p=web&rn=web_report&starting_row=3&ending_row=5");

  // Row numbers past any page are refused with the message.
  std::string refused = Page("p=web&rn=web_report&element=entries&starting_row=9&ending_row=3");
  EXPECT_NE(refused.find("rows 9 to 3"), std::string::npos) << refused;
}

TEST_F(ReportElementPagesTest, CalendarShowsEachDayOfTheMonthsWithItsHitsAndLinks) {
  std::string page = Page("p=web&rn=web_report&element=days");
  EXPECT_NE(page.find("<div class=\"calendar\" data-element=\"days\">"), std::string::npos) << page;
  // A cell for each of the 31 days of May, the days with data linked to themselves.
  EXPECT_EQ(AllMatches(page, "class=\"calendar-day[^\"]*\" data-date=\"(2015-05-[0-9]{2})\"").size(), 31u);
  for (const auto& [day, hits] : built->hitsByDay) {
    std::smatch cell;
    std::regex re("<td class=\"calendar-day has-data\" data-date=\"" + day + "\" data-hits=\"([0-9]+)\"><a href=\"([^\"]*)\">");
    ASSERT_TRUE(std::regex_search(page, cell, re)) << day << page;
    EXPECT_EQ(std::stoll(cell[1]), hits) << day;
    EXPECT_EQ(Unescape(cell[2]), "?dp=report&p=web&rn=web_report&date_filter=" + day);
  }
  EXPECT_EQ(built->hitsByDay.size(), 2u);
  EXPECT_NE(page.find("<td class=\"calendar-day\" data-date=\"2015-05-16\" data-hits=\"0\">16</td>"), std::string::npos);
  // 1 May 2015 was a Friday: four empty cells before it.
  EXPECT_NE(page.find("<tr><td></td><td></td><td></td><td></td><td class=\"calendar-day\" data-date=\"2015-05-01\""),
            std::string::npos);

  // Under a filter the hits are the filter's; the month stays, and the links keep the
  // filters but not the date filter.
  std::string filtered = Page("p=web&rn=web_report&element=days&date_filter=2015-05-18&filters=bytes%20%3E%208");
  EXPECT_NE(filtered.find("data-date=\"2015-05-18\" data-hits=\"1\"><a href=\"?dp=report&amp;p=web&amp;rn=web_report&amp;"
                          "filters=bytes%20%3E%208&amp;date_filter=2015-05-18\">"),
            std::string::npos)
      << filtered;
  EXPECT_NE(filtered.find("data-date=\"2015-05-17\" data-hits=\"0\"><a "), std::string::npos);
}

TEST_F(ReportElementPagesTest, SessionElementsShowTotalsPathsAndPagePaths) {
  std::string overview = Page("p=sess&rn=visits&element=overview");
  const std::map<std::string, std::string> expected = {
      {"total_session_users", "2"}, {"total_sessions", "3"},      {"total_session_events", "14"},
      {"one_time_users", "1"},      {"two_time_users", "1"},      {"repeat_users", "1"},
      {"sessions_by_repeat_users", "2"}, {"maximum_concurrent_sessions", "1"}};
  for (const auto& [key, value] : expected)
    EXPECT_NE(overview.find("<tr data-key=\"" + key + "\"><th>"), std::string::npos) << key;
  for (const auto& [key, value] : expected) {
    std::smatch cell;
    ASSERT_TRUE(std::regex_search(overview, cell, std::regex("data-key=\"" + key + "\"><th>[^<]*</th><td class=\"num\">([^<]*)<")))
        << key << overview;
    EXPECT_EQ(cell[1].str(), value) << key;
  }

  // The paths: every session enters at /home; expanding it shows where they went on.
  std::string paths = Page("p=sess&rn=visits&element=paths");
  EXPECT_NE(paths.find("Sessions: <span class=\"num session-count\">3</span>"), std::string::npos) << paths;
  std::smatch home;
  ASSERT_TRUE(std::regex_search(paths, home, std::regex("data-path=\"([0-9]+)\"><a class=\"session-page\" href=\"([^\"]*)\">/home</a> <span class=\"num\">3</span>")))
      << paths;
  EXPECT_EQ(Unescape(home[2]), "?dp=report&p=sess&rn=visits&session_path=" + home[1].str());
  std::string expanded = Page("p=sess&rn=visits&element=paths&session_path=" + home[1].str());
  EXPECT_NE(expanded.find("/x&lt;b&gt;</a> <span class=\"num\">2</span>"), std::string::npos) << expanded;
  EXPECT_NE(expanded.find("(end of session)</span> <span class=\"num\">1</span>"), std::string::npos);
  EXPECT_EQ(expanded.find("<b>"), std::string::npos);
  // A path that is no list of numbers expands nothing.
  EXPECT_EQ(Page("p=sess&rn=visits&element=paths&session_path=1..2").find("(end of session)"), std::string::npos);

  // The page paths of /x<b>: from /home both times, then on to /end or the end.
  std::string pagePaths = Page("p=sess&rn=visits&element=page_paths&page_path=%2Fx%3Cb%3E");
  EXPECT_NE(pagePaths.find("value=\"/x&lt;b&gt;\""), std::string::npos) << pagePaths;
  EXPECT_NE(pagePaths.find("<tr><th colspan=\"2\">Came from</th></tr>\n"
                           "<tr class=\"session-page-row\"><td>/home</td><td class=\"num\">2</td></tr>"),
            std::string::npos)
      << pagePaths;
  EXPECT_NE(pagePaths.find("<tr><th colspan=\"2\">Went on to</th></tr>\n"
                           "<tr class=\"session-page-row\"><td>/end</td><td class=\"num\">1</td></tr>\n"
                           "<tr class=\"session-page-row\"><td><span class=\"session-edge\">(end of session)</span></td>"
                           "<td class=\"num\">1</td></tr>"),
            std::string::npos);
  // Without a page only the form.
  std::string form = Page("p=sess&rn=visits&element=page_paths");
  EXPECT_NE(form.find("<form class=\"session-page-form\" method=\"get\""), std::string::npos);
  EXPECT_EQ(form.find("Came from"), std::string::npos);

  // An element naming a field the profile lacks says which.
  std::string wrong = Page("p=sess&rn=visits&element=wrong");
  EXPECT_NE(wrong.find("session_user_field names no database field of the profile: "),
            std::string::npos)
      << wrong;
}

TEST_F(ReportElementPagesTest, ChartIsThePngOfTheTableForThoseWhoMaySeeTheProfile) {
  CurlReply chart = GetAs("/?dp=report_chart&p=web&rn=web_report&element=top", boss);
  EXPECT_EQ(chart.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(chart.Header("Content-type").rfind("image/png", 0), 0u) << chart.headers;
  EXPECT_EQ(chart.Header("Content-length"), std::to_string(chart.body.size()));
  std::unique_ptr<gdImage, void (*)(gdImagePtr)> image(
      gdImageCreateFromPngPtr(static_cast<int>(chart.body.size()), chart.body.data()), gdImageDestroy);
  ASSERT_NE(image, nullptr) << chart.body.substr(0, 300);
  EXPECT_EQ(gdImageSX(image.get()), 600);
  EXPECT_EQ(gdImageSY(image.get()), 240);
  // Five bars in the bar colour, the first the tallest.
  std::vector<int> heights;
  for (int x = 41; x < 590; x++) {
    int height = 0;
    for (int y = 0; y < 240; y++) {
      int pixel = gdImageGetTrueColorPixel(image.get(), x, y);
      if (gdTrueColorGetRed(pixel) == 40 && gdTrueColorGetGreen(pixel) == 110 && gdTrueColorGetBlue(pixel) == 200) height++;
    }
    if (height > 0) heights.push_back(height);
  }
  ASSERT_FALSE(heights.empty());
  EXPECT_EQ(*std::max_element(heights.begin(), heights.end()), heights.front());
  // The picture's file and the report table are gone with the answer.
  for (const auto& entry : fs::directory_iterator(server.data / "Databases" / "web" / "main" / "Tables"))
    EXPECT_EQ(entry.path().filename().string().rfind("report_query_rows", 0), std::string::npos) << entry.path();
  for (const auto& entry : fs::recursive_directory_iterator(server.data / "WebServerRoot"))
    EXPECT_EQ(entry.path().filename().string().rfind("chart_", 0), std::string::npos) << entry.path();

  // A filtered chart is a picture too, of the same size.
  CurlReply late = GetAs("/?dp=report_chart&p=web&rn=web_report&element=top&date_filter=2015-05-18", boss);
  EXPECT_EQ(late.Header("Content-type").rfind("image/png", 0), 0u);
  std::unique_ptr<gdImage, void (*)(gdImagePtr)> small(
      gdImageCreateFromPngPtr(static_cast<int>(late.body.size()), late.body.data()), gdImageDestroy);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(gdImageSX(small.get()), 600);

  // No chart of what is no table, nor for a user the profile is not granted to, nor
  // without a login.
  CurlReply notTable = GetAs("/?dp=report_chart&p=web&rn=web_report&element=entries", boss);
  EXPECT_EQ(notTable.Header("Content-type").rfind("image/png", 0), std::string::npos);
  EXPECT_NE(notTable.body.find("has no table element named "), std::string::npos) << notTable.body;
  std::string ann = LogIn("ann", "ann-pass");
  ASSERT_FALSE(ann.empty());
  CurlReply refused = GetAs("/?dp=report_chart&p=web&rn=web_report&element=top", ann);
  EXPECT_EQ(refused.Header("Content-type").rfind("image/png", 0), std::string::npos);
  EXPECT_NE(refused.body.find("There is no such profile"), std::string::npos) << refused.body;
  CurlReply nobody = GetAs("/?dp=report_chart&p=web&rn=web_report&element=top", "");
  EXPECT_EQ(nobody.Header("Content-type").rfind("image/png", 0), std::string::npos);
}

// A page answers only a file of the server's temporary folder as its content, and that
// file goes once sent; a file elsewhere is refused and stays.
TEST_F(ReportElementPagesTest, APageAnswersOnlyAFileOfTheTemporaryFolder) {
  fs::path inside = server.data / "WebServerRoot" / "answer.bin";
  WriteFileText(inside, std::string("A\0B\nC", 5));
  WriteFileText(server.data / "templates" / "answer_file.cfv",
                "{= volatile.content_type = 'application/octet-stream'; volatile.content_file = '" + inside.string() +
                    "'; 'text' =}");
  std::string users = ReadFileText(server.data / "users.cfg");
  WriteFileText(server.data / "templates" / "outside_file.cfv",
                "{= volatile.content_type = 'text/plain'; volatile.content_file = internal.picts_directory . "
                "'../../users.cfg'; 'text' =}");
  CurlReply answer = GetAs("/?dp=answer_file", boss);
  EXPECT_EQ(answer.body, std::string("A\0B\nC", 5));
  EXPECT_FALSE(fs::exists(inside));
  CurlReply outside = GetAs("/?dp=outside_file", boss);
  EXPECT_EQ(outside.body.find("password_hash"), std::string::npos) << outside.body;
  EXPECT_NE(outside.body.find("temporary folder"), std::string::npos) << outside.body;
  EXPECT_EQ(ReadFileText(server.data / "users.cfg"), users);
}

}  // namespace
