// The report page of the built QuorlinCL's web interface, asked for by curl: a profile
// built from a small log of two days, whose overview and tables must show the log's own
// counts, narrowed by a date filter, a drill-down and a hierarchy, with log data that
// holds markup shown as text, and refused to a user the profile is not granted to.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "web_page_fixture.h"

namespace fs = std::filesystem;

namespace {

const char kScriptPage[] = "/search?q=<script>alert(1)</script>";
// Every character the page must escape but the double quote, which a log line's request
// cannot hold.
const char kMarkupPage[] = "/q?a=1&b='x'&c=<i>y</i>&d=&amp;";

// page, day of May 2015, host: one log line each.
struct Hit {
  const char* page;
  int day;
  const char* host;
};
const Hit kHits[] = {
    {"/index.html", 17, "10.0.0.1"},     {"/index.html", 17, "10.0.0.2"},     {"/index.html", 18, "10.0.0.1"},
    {"/index.html", 18, "10.0.0.3"},     {"/docs/a.html", 17, "10.0.0.2"},    {"/docs/a.html", 18, "10.0.0.2"},
    {"/docs/a.html", 18, "10.0.0.4"},    {"/docs/b.html", 17, "10.0.0.1"},    {"/docs/b.html", 17, "10.0.0.5"},
    {"/docs/b.html", 17, "10.0.0.5"},    {"/docs/b.html", 17, "10.0.0.5"},    {"/docs/b.html", 17, "10.0.0.7"},
    {"/about.html", 18, "10.0.0.3"},
    {"/search?q=<script>alert(1)</script>", 18, "10.0.0.6"},
    {kMarkupPage, 17, "10.0.0.3"},       {kMarkupPage, 18, "10.0.0.7"},
};

const char* kReports = R"(
      pages = {
        label = "Pages"
        report_elements = {
          summary = {
            type = "overview"
            label = "Totals"
          }
          top = {
            type = "table"
            database_field_name = "page"
            number_of_rows = "3"
          }
          all = {
            type = "table"
            database_field_name = "page"
            number_of_rows = "100"
          }
          tree = {
            type = "table"
            database_field_name = "page"
            subitems_level = "1"
            number_of_rows = "100"
          }
          days = {
            type = "calendar"
          }
        }
      }
      hosts = {
        label = "Hosts"
        database_field_name = "host"
      }
      broken = {
        report_elements = {
          chart = {
            type = "pie"
          }
          odd = {
            type = "table"
            database_field_name = "nosuch"
          }
        }
      }
)";

// Stands in for the calendar's own template: says what it was given and the filters
// in force when it ran.
const char* kCalendarPlaceholder =
    "subroutine(report_element_calendar(node element, string profile_name, string report_name), (\n"
    "  '<div id=\"calendar-stand-in\">' . node_name(element) . '|' . profile_name . '|' . report_name . '|'\n"
    "  . replace_all(replace_all(volatile.filters, '<', '&lt;'), '\"', '&quot;') . '</div>'\n"
    "));\n";

std::string UnescapeReportPagesProgramTest(std::string text) {
  const std::pair<const char*, const char*> escapes[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : escapes) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
      text.replace(at, strlen(from), to);
  }
  return text;
}

struct Row {
  std::string item;
  std::string link;  // the item's href, unescaped
  std::map<std::string, std::string> numbers;  // by column (database field)
};

// The rows of the report table of an element.
std::vector<Row> TableRows(const std::string& page, const std::string& element) {
  std::vector<Row> rows;
  size_t start = page.find("<table class=\"report-table\" data-element=\"" + element + "\">");
  if (start == std::string::npos) return rows;
  std::string table = page.substr(start, page.find("</table>", start) - start);
  std::regex row("<tr class=\"report-row\">(.*?)</tr>");
  std::regex item("<td class=\"item\"><a class=\"drill-link\" href=\"([^\"]*)\">([^<]*)</a></td>");
  std::regex number("<td class=\"num\" data-column=\"([^\"]*)\">([^<]*)</td>");
  for (std::sregex_iterator r(table.begin(), table.end(), row), end; r != end; ++r) {
    std::string text = (*r)[1];
    Row parsed;
    std::smatch m;
    if (std::regex_search(text, m, item)) {
      parsed.link = UnescapeReportPagesProgramTest(m[1]);
      parsed.item = UnescapeReportPagesProgramTest(m[2]);
    }
    for (std::sregex_iterator c(text.begin(), text.end(), number); c != end; ++c) parsed.numbers[(*c)[1]] = (*c)[2];
    rows.push_back(parsed);
  }
  return rows;
}

std::map<std::string, std::string> Hits(const std::vector<Row>& rows) {
  std::map<std::string, std::string> hits;
  for (const Row& row : rows) hits[row.item] = row.numbers.count("hits") ? row.numbers.at("hits") : std::string("?");
  return hits;
}

std::string OverviewHits(const std::string& page) {
  std::smatch m;
  std::regex hits("<tr id=\"overview-hits\"><th>[^<]*</th><td class=\"num\">([^<]*)</td>");
  return std::regex_search(page, m, hits) ? m[1].str() : std::string("<none>");
}

// The profile "web" over the lines of kHits, counting hits, with the reports above: built
// once for the whole suite in a data directory of its own (the tests only read it; each
// copies it into its server's data directory).
struct BuiltWebProfile {
  ScratchDir scratch;
  fs::path data = CopyShippedDataDirectory(scratch.path);
  std::string failure;  // what went wrong while it was built, if anything

  void Quorlin(std::vector<std::string> arguments) {
    arguments.push_back("-laid");
    arguments.push_back(data.string());
    ProgramRunOptions options;
    ProgramResult result = RunQuorlinWith(arguments, scratch.str(), options);
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }

  // The profile's reports become exactly these: profile creation gives it standard ones.
  static void ReplaceReports(const fs::path& file, const std::string& lines) {
    std::string text = ReadFileText(file);
    size_t at = text.find("\n    reports = {");
    ASSERT_NE(at, std::string::npos);
    size_t start = text.find('\n', at + 1) + 1;
    int depth = 1;
    size_t end = start;
    for (; end < text.size() && depth > 0; end++) {
      if (text[end] == '{') depth++;
      if (text[end] == '}') depth--;
    }
    ASSERT_EQ(depth, 0);
    size_t closing = text.rfind('\n', end - 1) + 1;  // the line of the reports' own "}"
    text.replace(start, closing - start, lines);
    WriteFileText(file, text);
  }

  void Build() {
    std::string text;
    int second = 0;
    for (const Hit& hit : kHits) {
      char line[512];
      snprintf(line, sizeof(line), "%s - - [%02d/May/2015:10:%02d:%02d +0000] \"GET %s HTTP/1.1\" 200 100 \"-\" \"Mozilla/5.0\"\n",
               hit.host, hit.day, second / 60, second % 60, hit.page);
      text += line;
      second++;
    }
    fs::path log = scratch.path / "web.log";
    WriteFileText(log, text);
    Quorlin({"-a", "create_profile", "-log", log.string(), "-name", "web"});
    fs::path profile = data / "profiles" / "web.cfg";
    InsertAfterLine(profile, "\n  create_profile_wizard_info = {",
                    "    numerical_fields = {\n      hits = \"true\"\n      visitors = \"true\"\n    }\n");
    Quorlin({"-p", "web", "-a", "recreate_profile"});
    InsertAfterLine(profile, "\n    filters = {", "      count_hits = {\n        value = \"hits = 1\"\n      }\n");
    ReplaceReports(profile, kReports);
    Quorlin({"-p", "web", "-a", "bd"});
  }
};

class ReportPagesTest : public WebPageTest {
 protected:
  std::string jar = (scratch.path / "cookies").string();
  static BuiltWebProfile* built;

  static void TearDownTestSuite() {
    delete built;
    built = nullptr;
  }

  void SetUp() override {
    SetUpDoneWithUsers({{"root_admin", "admin", "pw", {}},
                        {"viewer", "viewer", "pw", {"web"}},
                        {"other", "other", "pw", {"elsewhere"}}});
    WriteFileText(server.data / "templates" / "report_elements" / "calendar.cfv", kCalendarPlaceholder);
    // The first test of the process builds the profile (its failures are that test's); the
    // others find it built, or fail with what went wrong.
    if (built == nullptr) {
      built = new BuiltWebProfile();
      built->Build();
      if (HasFailure()) built->failure = "the profile's build failed in an earlier test";
    }
    ASSERT_TRUE(built->failure.empty()) << built->failure;
    ASSERT_FALSE(HasFatalFailure());
    fs::copy(built->data / "profiles" / "web.cfg", server.data / "profiles" / "web.cfg");
    fs::create_directories(server.data / "Databases" / "web");
    fs::copy(built->data / "Databases" / "web", server.data / "Databases" / "web", fs::copy_options::recursive);
    StartServing();
  }

  // The page as the user sees it: the first request logs in, the cookie serves the rest.
  CurlReply Page(const std::string& query, const std::string& user = "viewer") {
    std::vector<std::string> options{"-c", jar, "-b", jar};
    if (!fs::exists(jar) || loggedIn != user) {
      fs::remove(jar);
      // The login form first: its cookie goes into the jar, its token with the login.
      std::string token = LoginTokenOf(Get("/?dp=login", {"-c", jar}).body);
      options.insert(options.end(), {"--data-raw", "cgionly_authusername=" + user + "&cgionly_authpassword=pw" +
                                                       "&cgionly_login_token=" + token});
      loggedIn = user;
    }
    return Get("/?dp=report&" + query, options);
  }
  std::string loggedIn;

  std::map<std::string, int> Count(int day = 0, const std::string& prefix = "") {
    std::map<std::string, int> counts;
    for (const Hit& hit : kHits)
      if ((day == 0 || hit.day == day) && std::string(hit.page).rfind(prefix, 0) == 0) counts[hit.page]++;
    return counts;
  }
};
BuiltWebProfile* ReportPagesTest::built = nullptr;

std::map<std::string, std::string> AsText(const std::map<std::string, int>& counts) {
  std::map<std::string, std::string> text;
  for (const auto& [key, value] : counts) text[key] = std::to_string(value);
  return text;
}

TEST_F(ReportPagesTest, TheReportShowsTheLogsCountsInItsOverviewAndTables) {
  CurlReply reply = Page("p=web");
  ASSERT_EQ(reply.statusLine.find("200"), 9u) << reply.statusLine << reply.body;
  const std::string& page = reply.body;
  // The first report, its menu, the form.
  EXPECT_NE(page.find("class=\"report-menu-link\" href=\"?dp=report&amp;p=web&amp;rn=pages\" aria-current=\"page\">Pages<"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("class=\"report-menu-link\" href=\"?dp=report&amp;p=web&amp;rn=hosts\">Hosts<"), std::string::npos);
  EXPECT_NE(page.find("id=\"date-filter\""), std::string::npos);
  EXPECT_NE(page.find("id=\"date-filter-apply\""), std::string::npos);

  EXPECT_EQ(OverviewHits(page), std::to_string(std::size(kHits)));
  std::vector<Row> all = TableRows(page, "all");
  EXPECT_EQ(Hits(all), AsText(Count()));
  // Top 3, largest first.
  std::vector<Row> top = TableRows(page, "top");
  ASSERT_EQ(top.size(), 3u) << page;
  EXPECT_EQ(top[0].item, "/docs/b.html");
  EXPECT_EQ(top[0].numbers["hits"], "5");
  EXPECT_EQ(top[1].item, "/index.html");
  EXPECT_EQ(top[2].item, "/docs/a.html");
  EXPECT_NE(page.find("<img class=\"report-chart\" alt=\"\" src=\"?dp=report_chart&amp;p=web&amp;rn=pages&amp;element=top\">"),
            std::string::npos);

  // Markup from the log is text: escaped in the cell, encoded in the link.
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(Hits(all)[kScriptPage], "1");

  // Other element types go to their own template, after the filters are set.
  EXPECT_NE(page.find("<div id=\"calendar-stand-in\">days|web|pages|</div>"), std::string::npos) << page;

  // Sorting by the item column, alphabetically.
  std::vector<Row> sorted = TableRows(Page("p=web&rn=pages&sort_element=all&sort_by=page&sort_direction=ascending").body, "all");
  std::vector<std::string> items;
  for (const Row& row : sorted) items.push_back(row.item);
  std::vector<std::string> expected;
  for (const auto& entry : Count()) expected.push_back(entry.first);
  EXPECT_EQ(items, expected);

  // The top rows sorted by hits, smallest first: the pages of fewest hits.
  std::vector<Row> fewest =
      TableRows(Page("p=web&rn=pages&sort_element=top&sort_by=hits&sort_direction=ascending").body, "top");
  std::vector<int> counts;
  for (const auto& entry : Count()) counts.push_back(entry.second);
  std::sort(counts.begin(), counts.end());
  ASSERT_EQ(fewest.size(), 3u);
  for (size_t i = 0; i < fewest.size(); i++) EXPECT_EQ(fewest[i].numbers["hits"], std::to_string(counts[i])) << i;

  // A report without elements of its own: a table of its field.
  std::string hosts = Page("p=web&rn=hosts").body;
  std::vector<Row> hostRows = TableRows(hosts, "main");
  EXPECT_EQ(hostRows.size(), 7u) << hosts;
}

TEST_F(ReportPagesTest, MarkupInItemsIsEscapedAndTheFiguresAreTheLogsOwn) {
  std::string page = Page("p=web").body;
  // The item is text: each of its characters that is markup is escaped, in the cell and
  // in the link; nothing of it stands bare.
  EXPECT_EQ(page.find("<i>y</i>"), std::string::npos);
  EXPECT_EQ(page.find("'x'"), std::string::npos);
  EXPECT_EQ(page.find("&d=&amp;<"), std::string::npos);
  EXPECT_NE(page.find(">/q?a=1&amp;b=&#39;x&#39;&amp;c=&lt;i&gt;y&lt;/i&gt;&amp;d=&amp;amp;</a></td>"), std::string::npos)
      << page;
  // The figures are the log's counts, digits alone: hits and visitors (distinct hosts) of
  // every page, and the totals.
  std::map<std::string, std::set<std::string>> hosts;
  std::set<std::string> allHosts;
  for (const Hit& hit : kHits) {
    hosts[hit.page].insert(hit.host);
    allHosts.insert(hit.host);
  }
  std::vector<Row> rows = TableRows(page, "all");
  ASSERT_EQ(rows.size(), hosts.size()) << page;
  std::map<std::string, int> hits = Count();
  for (const Row& row : rows) {
    EXPECT_EQ(row.numbers.at("hits"), std::to_string(hits[row.item])) << row.item;
    EXPECT_EQ(row.numbers.at("visitors"), std::to_string(hosts[row.item].size())) << row.item;
  }
  EXPECT_EQ(Hits(rows)[kMarkupPage], "2");
  EXPECT_EQ(OverviewHits(page), std::to_string(std::size(kHits)));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("<tr id=\"overview-visitors\"><th>[^<]*</th><td class=\"num\">([^<]*)</td>")))
      << page;
  EXPECT_EQ(m[1].str(), std::to_string(allHosts.size()));
  // Narrowed to the item through its link, the same figures.
  std::string link;
  for (const Row& row : rows)
    if (row.item == kMarkupPage) link = row.link;
  ASSERT_FALSE(link.empty());
  std::string narrowed = Page(link.substr(11)).body;
  EXPECT_EQ(Hits(TableRows(narrowed, "all")), (std::map<std::string, std::string>{{kMarkupPage, "2"}})) << narrowed;
  EXPECT_EQ(OverviewHits(narrowed), "2");
  EXPECT_EQ(narrowed.find("<i>y</i>"), std::string::npos);
}

TEST_F(ReportPagesTest, DateFiltersDrillDownsAndHierarchiesNarrowTheRows) {
  // One day.
  std::string day = Page("p=web&date_filter=2015-05-17").body;
  int hits17 = 0;
  for (const auto& entry : Count(17)) hits17 += entry.second;
  EXPECT_EQ(OverviewHits(day), std::to_string(hits17)) << day;
  EXPECT_EQ(Hits(TableRows(day, "all")), AsText(Count(17)));
  EXPECT_NE(day.find("value=\"2015-05-17\""), std::string::npos);
  EXPECT_NE(day.find("calendar-stand-in\">days|web|pages|((date_time >= &quot;17/May/2015 00:00:00&quot;) and "),
            std::string::npos)
      << day;

  // The last days count back from the database's last day, 18 May 2015, which the page
  // names with its first.
  std::string last = Page("p=web&date_filter=last%201%20day").body;
  int hits18 = 0;
  for (const auto& entry : Count(18)) hits18 += entry.second;
  EXPECT_EQ(OverviewHits(last), std::to_string(hits18)) << last;
  EXPECT_EQ(Hits(TableRows(last, "all")), AsText(Count(18)));
  EXPECT_NE(last.find("The data covers <span id=\"report-first-day\">17/May/2015</span> to "
                      "<span id=\"report-last-day\">18/May/2015</span>."),
            std::string::npos)
      << last;

  // A bad date filter is said on the page, with no figures.
  for (const char* bad : {"2015-02-30", "yesterday", "2015-06%20-%202015-05"}) {
    CurlReply reply = Page(std::string("p=web&date_filter=") + bad);
    EXPECT_NE(reply.body.find("id=\"date-filter-error\""), std::string::npos) << bad << reply.body;
    EXPECT_EQ(reply.body.find("report-table"), std::string::npos) << bad;
    EXPECT_NE(reply.body.find("id=\"report-menu\""), std::string::npos) << bad;
  }

  // A row's link narrows every element to the item, and keeps the date filter.
  std::vector<Row> rows = TableRows(day, "all");
  std::string link;
  for (const Row& row : rows)
    if (row.item == "/docs/b.html") link = row.link;
  ASSERT_EQ(link.rfind("?dp=report&p=web&rn=pages&date_filter=2015-05-17&filters=", 0), 0u) << link;
  std::string drilled = Page(link.substr(11)).body;
  EXPECT_EQ(OverviewHits(drilled), "5") << drilled;
  EXPECT_EQ(Hits(TableRows(drilled, "all")), (std::map<std::string, std::string>{{"/docs/b.html", "5"}}));

  // The drill-down of the item holding markup works through its encoded link.
  for (const Row& row : TableRows(Page("p=web").body, "all"))
    if (row.item == kScriptPage) link = row.link;
  std::string script = Page(link.substr(11)).body;
  EXPECT_EQ(Hits(TableRows(script, "all")), (std::map<std::string, std::string>{{kScriptPage, "1"}})) << script;
  EXPECT_EQ(script.find("<script>alert"), std::string::npos);

  // The hierarchy: the top level holds the folder, whose link shows what is below it.
  std::vector<Row> tree = TableRows(Page("p=web").body, "tree");
  std::string folder;
  for (const Row& row : tree)
    if (row.item == "/docs/") folder = row.link;
  ASSERT_NE(folder.find("&breakdown_field=page&breakdown_item=%2Fdocs%2F"), std::string::npos) << folder;
  std::string below = Page(folder.substr(11)).body;
  EXPECT_EQ(Hits(TableRows(below, "tree")), AsText(Count(0, "/docs/"))) << below;
  // The flat table is not narrowed by the hierarchy's drill-down.
  EXPECT_EQ(OverviewHits(below), std::to_string(std::size(kHits)));
}

// Every link of a page that chose everything keeps the choices in one order, each value
// percent-encoded: a row's drill-down adds its item to the filters and keeps the rest;
// the menu keeps the date filter and the filters alone.
TEST_F(ReportPagesTest, LinksKeepEveryChoiceOfTheRequestInOneOrder) {
  const std::string filters = "page within \"/docs/\"";
  const std::string kept = "&breakdown_field=page&breakdown_item=%2Fdocs%2F&sort_element=all&sort_by=hits"
                           "&sort_direction=ascending";
  std::string page = Page("p=web&rn=pages&date_filter=2015-05-17&filters=" + PercentEncoded(filters) + kept).body;
  const std::string start = "?dp=report&p=web&rn=pages&date_filter=2015-05-17&filters=";
  for (const char* element : {"all", "top"}) {
    std::vector<Row> rows = TableRows(page, element);
    ASSERT_FALSE(rows.empty()) << element << page;
    for (const Row& row : rows) {
      EXPECT_EQ(row.link, start + PercentEncoded("(" + filters + ") and (page within \"" + row.item + "\")") + kept)
          << element;
    }
  }
  std::regex menuLink("class=\"report-menu-link\" href=\"([^\"]*)\"");
  std::vector<std::string> menu;
  for (std::sregex_iterator m(page.begin(), page.end(), menuLink), end; m != end; ++m)
    menu.push_back(UnescapeReportPagesProgramTest((*m)[1]));
  std::vector<std::string> expected;
  for (const char* report : {"pages", "hosts", "broken"})
    expected.push_back(std::string("?dp=report&p=web&rn=") + report + "&date_filter=2015-05-17&filters=" +
                       PercentEncoded(filters));
  EXPECT_EQ(menu, expected) << page;
}

TEST_F(ReportPagesTest, OnlyUsersGrantedTheProfileSeeIt) {
  // To another user the profile is none at all.
  CurlReply refused = Page("p=web", "other");
  EXPECT_NE(refused.statusLine.find("404"), std::string::npos) << refused.statusLine;
  EXPECT_EQ(refused.body.find("report-table"), std::string::npos);
  EXPECT_EQ(refused.body.find("/docs/"), std::string::npos);
  EXPECT_NE(refused.body.find("There is no such profile"), std::string::npos) << refused.body;

  CurlReply admin = Page("p=web&rn=pages", "admin");
  EXPECT_EQ(OverviewHits(admin.body), std::to_string(std::size(kHits)));

  // Without a login the page is the login page.
  CurlReply anonymous = Get("/?dp=report&p=web");
  EXPECT_EQ(anonymous.body.find("report-table"), std::string::npos);
  EXPECT_NE(anonymous.body.find("cgionly_authpassword"), std::string::npos) << anonymous.body;

  // An unknown report is said, not shown.
  CurlReply unknown = Page("p=web&rn=nothing", "viewer");
  EXPECT_NE(unknown.statusLine.find("404"), std::string::npos);
  EXPECT_NE(unknown.body.find("id=\"report-error\""), std::string::npos);

  // Elements the page cannot make are said in their place.
  std::string broken = Page("p=web&rn=broken", "viewer").body;
  EXPECT_NE(broken.find("<p class=\"error\">Unknown report element type &#39;pie&#39;</p>"), std::string::npos) << broken;
  EXPECT_NE(broken.find("<p class=\"error\">The report element names the unknown database field &#39;nosuch&#39;</p>"),
            std::string::npos);
}

TEST_F(ReportPagesTest, AFilterThatCannotBeReadIsSaidBesideItsFieldAndTheReportShowsUnfiltered) {
  int hits17 = 0;
  for (const auto& entry : Count(17)) hits17 += entry.second;
  struct Case {
    std::string query;     // after p=web
    std::string typed;     // the filter as the field must hold it, HTML-escaped
    std::string said;      // part of the message, HTML-escaped
    std::string hits;      // the overview's hits: unfiltered, but under the date filter
    std::string kept;      // what the menu's links keep after the report's name
  };
  const std::vector<Case> cases = {
      {"&filters=page%20within%20%22%3Cb%3Ex", "page within &quot;&lt;b&gt;x",
       "The filter &#39;page within &quot;&lt;b&gt;x&#39; cannot be used: ", std::to_string(std::size(kHits)), ""},
      {"&rn=pages&date_filter=2015-05-17&filters=(page%20within%20%22%2Fdocs%2F%22", "(page within &quot;/docs/&quot;",
       "The filter &#39;(page within &quot;/docs/&quot;&#39; cannot be used: ", std::to_string(hits17),
       "&amp;date_filter=2015-05-17"},
      // Code in a filter from a request is refused the same way.
      {"&filters=hits%20%3E%20(1%20%2B%201)", "hits &gt; (1 + 1)", "only with fixed values", std::to_string(std::size(kHits)), ""},
  };
  for (const Case& c : cases) {
    CurlReply reply = Page("p=web" + c.query);
    const std::string& page = reply.body;
    EXPECT_EQ(reply.statusLine.find("200"), 9u) << c.query << reply.statusLine << page;
    // The message beside the field, which holds the text as typed.
    size_t field = page.find("id=\"report-filter\" name=\"filters\" value=\"" + c.typed + "\"");
    size_t message = page.find("<p id=\"report-filter-error\" class=\"error\">");
    ASSERT_NE(field, std::string::npos) << c.query << page;
    ASSERT_NE(message, std::string::npos) << c.query << page;
    EXPECT_LT(message, page.find("</form>", field)) << c.query;
    EXPECT_NE(page.find(c.said, message), std::string::npos) << c.query << page;
    EXPECT_EQ(page.find("<b>x"), std::string::npos) << c.query;
    EXPECT_EQ(page.find("alert-message"), std::string::npos) << c.query;
    // The report itself, not narrowed by the filter; its links leave the filter out.
    EXPECT_EQ(OverviewHits(page), c.hits) << c.query << page;
    EXPECT_FALSE(TableRows(page, "all").empty()) << c.query;
    EXPECT_NE(page.find("class=\"report-menu-link\" href=\"?dp=report&amp;p=web&amp;rn=hosts" + c.kept + "\">"),
              std::string::npos)
        << c.query << page;
    // A row's link narrows to the row alone.
    for (const Row& row : TableRows(page, "all")) {
      EXPECT_NE(row.link.find("&filters=page%20within%20%22"), std::string::npos) << row.link;
      EXPECT_EQ(row.link.find("%20and%20"), std::string::npos) << row.link;
    }
  }
  // A filter that reads well is used and kept in the links, and no message is shown.
  std::string good = Page("p=web&filters=page%20within%20%22%2Fdocs%2F%22").body;
  EXPECT_EQ(good.find("report-filter-error"), std::string::npos) << good;
  EXPECT_EQ(Hits(TableRows(good, "all")), AsText(Count(0, "/docs/"))) << good;
  EXPECT_NE(good.find("&amp;filters=page%20within%20%22%2Fdocs%2F%22"), std::string::npos) << good;
}

}  // namespace
