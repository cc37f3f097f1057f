// The shipped report template run by QuorlinCL over a profile built from the sample web
// log: generate_report_files writes a page whose pages table, overview and PNG chart
// match what the log holds, generate_all_report_files writes every report and an index,
// export_csv_table gives the same table as CSV, and log data with markup in it is shown
// as text.
#include <gd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "program_fixture.h"

namespace {

namespace fs = std::filesystem;

// Lines of the log with a page that holds markup, and one whose page holds a comma and
// a quote sign, which CSV must quote.
const char* kCraftedLines =
    "10.0.0.1 - - [17/May/2015:10:05:03 +0000] \"GET /search?q=<script>alert(1)</script> HTTP/1.1\" 200 100 \"-\" "
    "\"Mozilla/5.0\"\n"
    "10.0.0.2 - - [17/May/2015:10:05:04 +0000] \"GET /search?q=<script>alert(1)</script> HTTP/1.1\" 200 100 \"-\" "
    "\"Mozilla/5.0\"\n"
    "10.0.0.3 - - [17/May/2015:10:05:05 +0000] \"GET /list?a=1,2&b=x'y HTTP/1.1\" 200 50 \"-\" \"Mozilla/5.0\"\n";

const char* kScriptPage = "/search?q=<script>alert(1)</script>";

const char* kReports = R"(
      overview = {
        label = "Overview"
        report_elements = {
          totals = {
            type = "overview"
            label = "Totals"
          }
          days = {
            type = "calendar"
            label = "Days"
          }
        }
      }
      pages = {
        label = "Pages"
        report_elements = {
          top = {
            type = "table"
            database_field_name = "page"
            number_of_rows = "100000"
          }
        }
      }
      host = {
        label = "Hosts"
      }
      totals = {
        label = "Totals"
        report_elements = {
          all = {
            type = "overview"
          }
        }
      }
)";

// The href and src targets of a page.
std::vector<std::string> References(const std::string& page) {
  std::vector<std::string> found;
  std::regex attribute(R"re((?:href|src)="([^"]*)")re");
  for (std::sregex_iterator it(page.begin(), page.end(), attribute), end; it != end; ++it) found.push_back((*it)[1]);
  return found;
}

// The text of an HTML cell back as it was: the five escapes the pages use.
std::string Unescape(std::string text) {
  const std::pair<const char*, const char*> escapes[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : escapes) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
      text.replace(at, strlen(from), to);
  }
  return text;
}

// The rows of a report table: the first cell of each row, unescaped, to the row's cells.
std::vector<std::vector<std::string>> TableRows(const std::string& page, const std::string& tableClass) {
  std::vector<std::vector<std::string>> rows;
  size_t start = page.find("<table class=\"" + tableClass + "\">");
  if (start == std::string::npos) return rows;
  std::string table = page.substr(start, page.find("</table>", start) - start);
  std::regex row("<tr>(.*?)</tr>");
  std::regex cell("<t[dh][^>]*>([^<]*)</t[dh]>");
  for (std::sregex_iterator r(table.begin(), table.end(), row), end; r != end; ++r) {
    std::string text = (*r)[1];
    std::vector<std::string> cells;
    for (std::sregex_iterator c(text.begin(), text.end(), cell); c != end; ++c) cells.push_back(Unescape((*c)[1]));
    rows.push_back(cells);
  }
  return rows;
}

// One CSV record per line (no line breaks inside fields here), fields unquoted.
std::vector<std::vector<std::string>> ParseCSV(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        i++;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.push_back(field);
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // The record ends at the LF.
    } else if (c == '\n') {
      fields.push_back(field);
      field.clear();
      rows.push_back(fields);
      fields.clear();
    } else {
      field += c;
    }
  }
  if (!field.empty() || !fields.empty()) {
    fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

class CommandLineReportProgramTest : public ProgramTest {
 protected:
  static void TearDownTestSuite() { built.Free(); }

  // The profile "web" built once in the process for each set of extra lines, in a data
  // directory of its own. The tests only read its database, each in a copy of its own.
  inline static BuiltOnce<SharedBuild<CommandLineReportProgramTest>> built;

  std::map<std::string, int64_t> hitsByPage;
  std::map<std::string, int64_t> bytesByPage;
  std::map<std::string, int64_t> hitsByHost;
  int64_t lines = 0;

  // The log's text: the first 600 lines of the sample log (all of 17 May 2015), the
  // crafted lines and the extra lines; the hits and bytes of each page and the hits of
  // each host are counted here from the lines.
  void WebLog(const std::string& extraLines, std::string& text) {
    std::ifstream in(fs::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" / "elastic_apache_logs_2015.log");
    std::string line;
    for (int i = 0; i < 600 && std::getline(in, line); i++) text += line + "\n";
    text += kCraftedLines;
    text += extraLines;
    std::stringstream all(text);
    std::regex request(R"re("[A-Z]+ (\S+) [^"]*" \d+ (\d+|-))re");
    while (std::getline(all, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, request)) << line;
      hitsByPage[m[1]]++;
      hitsByHost[line.substr(0, line.find(' '))]++;
      bytesByPage[m[1]] += m[2] == "-" ? 0 : std::stoll(m[2]);
      lines++;
    }
  }

  // Profile "web" from that log, counting hits and bytes, with the reports above.
  void BuildWeb(const std::string& extraLines) {
    std::string text;
    WebLog(extraLines, text);
    ASSERT_FALSE(HasFatalFailure());
    fs::path log = scratch.path / "web.log";
    WriteFileText(log, text);
    Ok({"-a", "create_profile", "-log", log.string(), "-name", "web"});
    // Hits, bytes and visitors as the numerical fields, the profile made anew with them.
    fs::path profile = data / "profiles" / "web.cfg";
    InsertAfterLine(profile, "\n  create_profile_wizard_info = {",
                    "    numerical_fields = {\n      hits = \"true\"\n      bytes = \"true\"\n      visitors = \"true\"\n    }\n");
    Ok({"-p", "web", "-a", "recreate_profile"});
    // Each entry is one hit.
    InsertAfterLine(profile, "\n    filters = {", "      count_hits = {\n        value = \"hits = 1\"\n      }\n");
    // These reports in place of the standard ones.
    std::string config = ReadFileText(profile);
    size_t open = config.find("\n    reports = {");
    ASSERT_NE(open, std::string::npos);
    open = config.find('\n', open + 1) + 1;
    size_t close = config.find("\n    }", open - 1);
    ASSERT_NE(close, std::string::npos);
    config.erase(open, close + 1 - open);
    WriteFileText(profile, config);
    InsertAfterLine(profile, "\n    reports = {", kReports);
    Ok({"-p", "web", "-a", "bd"});
  }

  // The profile "web" of BuildWeb in this test's data directory: a copy of the one built
  // for the suite, with the log's counts made here.
  void UseWeb(const std::string& extraLines = "") {
    std::string text;
    WebLog(extraLines, text);
    ASSERT_FALSE(HasFatalFailure());
    auto* shared = built.Get(extraLines, [&](SharedBuild<CommandLineReportProgramTest>& builder) {
      builder.Prepare();
      if (!HasFatalFailure()) builder.BuildWeb(extraLines);
    });
    if (shared == nullptr) return;
    CopyBuiltProfile(shared->data, "web");
  }

  // Every page of the folder: each link and picture names a file inside the folder.
  void ExpectReferencesInside(const fs::path& folder) {
    fs::path root = fs::canonical(folder);
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() != ".html") continue;
      std::string page = ReadFileText(entry.path());
      for (const std::string& reference : References(page)) {
        fs::path target = folder / reference;
        ASSERT_TRUE(fs::exists(target)) << entry.path() << " -> " << reference;
        EXPECT_EQ(fs::canonical(target).string().rfind(root.string() + "/", 0), 0u) << reference << " is outside";
      }
    }
  }

  // The PNG decodes, at the size the page gives it.
  void ExpectPicture(const fs::path& file, int width, int height) {
    std::string bytes = ReadFileText(file);
    gdImagePtr image = gdImageCreateFromPngPtr(static_cast<int>(bytes.size()), bytes.data());
    ASSERT_NE(image, nullptr) << file;
    EXPECT_EQ(gdImageSX(image), width);
    EXPECT_EQ(gdImageSY(image), height);
    gdImageDestroy(image);
  }

  // The pages table's rows: page to its hits, checked against the header.
  std::map<std::string, int64_t> HitsOfTable(const std::vector<std::vector<std::string>>& rows) {
    std::map<std::string, int64_t> hits;
    EXPECT_FALSE(rows.empty());
    if (rows.empty()) return hits;
    const std::vector<std::string>& header = rows[0];
    size_t hitsColumn = 0;
    for (size_t i = 0; i < header.size(); i++)
      if (header[i] == "Hits" || header[i] == "hits") hitsColumn = i;
    EXPECT_NE(hitsColumn, 0u);
    for (size_t r = 1; r < rows.size(); r++) {
      EXPECT_GT(rows[r].size(), hitsColumn);
      if (rows[r].size() > hitsColumn) hits[rows[r][0]] = std::stoll(rows[r][hitsColumn]);
    }
    return hits;
  }
};

// Lines of a second day, 18 May 2015.
const char* kNextDayLines =
    "10.0.0.7 - - [18/May/2015:08:00:00 +0000] \"GET /late.html HTTP/1.1\" 200 70 \"-\" \"Mozilla/5.0\"\n"
    "10.0.0.7 - - [18/May/2015:08:00:01 +0000] \"GET /late.html HTTP/1.1\" 200 70 \"-\" \"Mozilla/5.0\"\n"
    "10.0.0.8 - - [18/May/2015:09:30:00 +0000] \"GET /favicon.ico HTTP/1.1\" 200 30 \"-\" \"Mozilla/5.0\"\n";

// The tests alternate between the two logs: CTest runs the suite in shards that GoogleTest
// deals its tests out to in turn, so that each shard's tests share one of the two builds.

TEST_F(CommandLineReportProgramTest, OneReportShowsThePagesOfTheLogWithTheirHitsAndAChart) {
  UseWeb();
  fs::path out = scratch.path / "out";
  Ok({"-p", "web", "-a", "grf", "-rn", "pages", "-od", out.string()});
  ASSERT_TRUE(fs::exists(out / "pages.html"));
  EXPECT_FALSE(fs::exists(out / "overview.html"));
  std::string page = ReadFileText(out / "pages.html");
  std::vector<std::vector<std::string>> rows = TableRows(page, "report");
  ASSERT_GT(rows.size(), 1u) << page;
  // Every hit of the log is in the table, the most visited page first with its hits
  // (the field stores pages decoded, so only pages that need no decoding are compared).
  std::map<std::string, int64_t> shown = HitsOfTable(rows);
  int64_t total = 0;
  for (const auto& [name, hits] : shown) total += hits;
  EXPECT_EQ(total, lines);
  std::string top;
  int64_t most = 0;
  for (const auto& [name, hits] : hitsByPage)
    if (hits > most) most = hits, top = name;
  EXPECT_EQ(rows[1][0], top);
  EXPECT_EQ(shown[top], most);
  for (const char* plain : {"/favicon.ico", "/robots.txt", "/list?a=1,2&b=x'y"}) EXPECT_EQ(shown[plain], hitsByPage[plain]) << plain;
  for (size_t r = 2; r < rows.size(); r++) EXPECT_GE(shown[rows[r - 1][0]], shown[rows[r][0]]) << rows[r][0];
  // The page with markup is text on the page, never a tag.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("/search?q=&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(shown[kScriptPage], 2);
  // The chart is a PNG beside the page.
  std::vector<std::string> references = References(page);
  ASSERT_EQ(references.size(), 1u) << page;
  EXPECT_TRUE(Contains(page, "<img src=\"" + references[0] + "\" width=\"600\" height=\"240\""));
  ExpectPicture(out / references[0], 600, 240);
  ExpectReferencesInside(out);
  EXPECT_TRUE(Contains(ReadFileText(data / "Databases" / "web" / "main" / "lastoperation"), "Generated report 'pages' in"));

  // A report of no known name, or one that is no plain file name, writes nothing.
  for (const char* name : {"nosuch", "../escaped"}) {
    fs::path elsewhere = scratch.path / "elsewhere";
    ProgramResult result = Run({"-p", "web", "-a", "grf", "-rn", name, "-od", elsewhere.string()});
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(Contains(result.output, std::string("The profile has no report named '") + name + "'")) << result.output;
    EXPECT_FALSE(fs::exists(scratch.path / "escaped.html"));
    EXPECT_TRUE(!fs::exists(elsewhere) || fs::is_empty(elsewhere));
  }
}

TEST_F(CommandLineReportProgramTest, TheDateFilterSelectsTheRowsOfEveryReportAction) {
  UseWeb(kNextDayLines);
  const std::map<std::string, int64_t> nextDay = {{"/favicon.ico", 1}, {"/late.html", 2}};
  // The HTML report, its CSV export and the PDF's HTML hold the day's rows only, by
  // either name of the option, the date in any form a date filter takes.
  fs::path out = scratch.path / "out";
  Ok({"-p", "web", "-a", "grf", "-rn", "pages", "-od", out.string(), "-df", "2015-05-18"});
  EXPECT_EQ(HitsOfTable(TableRows(ReadFileText(out / "pages.html"), "report")), nextDay);
  fs::path csv = scratch.path / "pages.csv";
  Ok({"-p", "web", "-a", "ect", "-rn", "pages", "-of", csv.string(), "-date_filter", "18/may/2015"});
  EXPECT_EQ(HitsOfTable(ParseCSV(ReadFileText(csv))), nextDay);
  // With a filter expression both hold.
  Ok({"-p", "web", "-a", "ect", "-rn", "pages", "-of", csv.string(), "-df", "last 1 days", "-f",
      "page within \"/late.html\""});
  EXPECT_EQ(HitsOfTable(ParseCSV(ReadFileText(csv))), (std::map<std::string, int64_t>{{"/late.html", 2}}));
  // Every report: the overview totals and the calendar of the day.
  fs::path all = scratch.path / "all";
  Ok({"-p", "web", "-a", "garf", "-od", all.string(), "-df", "2015-05-18"});
  std::string overview = ReadFileText(all / "overview.html");
  std::map<std::string, std::string> totals;
  for (const auto& row : TableRows(overview, "overview"))
    if (row.size() == 2) totals[row[0]] = row[1];
  EXPECT_EQ(totals["Hits"], "3") << overview;
  EXPECT_EQ(totals["Bytes"], "170") << overview;

  // A date filter that cannot be used stops the run with its error, and writes nothing.
  const std::pair<const char*, const char*> mistakes[] = {
      {"2015-05-32", "names a day that does not exist"},
      {"someday", "is not understood"},
      {"2015-06 - 2015-05", "ends before it starts"},
  };
  for (const auto& [filter, message] : mistakes) {
    fs::path none = scratch.path / "none";
    fs::path noCsv = scratch.path / "none.csv";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-p", "web", "-a", "grf", "-rn", "pages", "-od", none.string(), "-df", filter},
          std::vector<std::string>{"-p", "web", "-a", "ect", "-rn", "pages", "-of", noCsv.string(), "-df", filter}}) {
      ProgramResult result = Run(args);
      EXPECT_NE(result.exitCode, 0) << filter;
      EXPECT_TRUE(Contains(result.output, std::string("The date filter '") + filter + "' " + message)) << result.output;
    }
    EXPECT_FALSE(fs::exists(none / "pages.html")) << filter;
    EXPECT_FALSE(fs::exists(noCsv)) << filter;
  }
}

TEST_F(CommandLineReportProgramTest, AllReportsAreWrittenWithAnIndexAndTheOverviewTotals) {
  UseWeb();
  fs::path out = scratch.path / "all";
  Ok({"-p", "web", "-a", "garf", "-od", out.string()});
  std::string index = ReadFileText(out / "index.html");
  for (const char* report : {"overview", "pages", "host"}) {
    EXPECT_TRUE(fs::exists(out / (std::string(report) + ".html"))) << report;
    EXPECT_TRUE(Contains(index, std::string("href=\"") + report + ".html\"")) << index;
  }
  ExpectReferencesInside(out);
  // Each report page leads back to the index.
  EXPECT_TRUE(Contains(ReadFileText(out / "host.html"), "href=\"index.html\""));

  // The overview: hits are the lines, bytes their sizes; the calendar the log's day with
  // its hits.
  std::string overview = ReadFileText(out / "overview.html");
  std::map<std::string, std::string> totals;
  for (const auto& row : TableRows(overview, "overview"))
    if (row.size() == 2) totals[row[0]] = row[1];
  int64_t bytes = 0;
  for (const auto& [name, b] : bytesByPage) bytes += b;
  EXPECT_EQ(totals["Hits"], std::to_string(lines)) << overview;
  EXPECT_EQ(totals["Bytes"], std::to_string(bytes)) << overview;
  EXPECT_EQ(TableRows(overview, "calendar"),
            (std::vector<std::vector<std::string>>{{"Day", "Hits"}, {"2015-05-17", std::to_string(lines)}}))
      << overview;

  // The hosts report, named after its database field, is a table of hosts with a chart.
  std::string hosts = ReadFileText(out / "host.html");
  std::vector<std::vector<std::string>> hostRows = TableRows(hosts, "report");
  ASSERT_EQ(hostRows.size(), 11u) << hosts;  // the header and the ten most active hosts
  int64_t most = 0;
  for (const auto& [host, hits] : hitsByHost) most = std::max(most, hits);
  EXPECT_EQ(HitsOfTable(hostRows)[hostRows[1][0]], most);
  EXPECT_EQ(hitsByHost[hostRows[1][0]], most);
  ExpectPicture(out / "host_0.png", 600, 240);
}

TEST_F(CommandLineReportProgramTest, TheCalendarHoldsTheHitsOfEachDayInReportFilesAndCSV) {
  UseWeb(kNextDayLines);
  const int64_t firstDay = lines - 3;
  // The report page: a row for each day, oldest first, with its hits; under a date
  // filter only the days inside it.
  fs::path out = scratch.path / "out";
  Ok({"-p", "web", "-a", "grf", "-rn", "overview", "-od", out.string()});
  std::string page = ReadFileText(out / "overview.html");
  const std::vector<std::vector<std::string>> bothDays = {
      {"Day", "Hits"}, {"2015-05-17", std::to_string(firstDay)}, {"2015-05-18", "3"}};
  EXPECT_EQ(TableRows(page, "calendar"), bothDays) << page;
  Ok({"-p", "web", "-a", "grf", "-rn", "overview", "-od", out.string(), "-df", "2015-05-18"});
  page = ReadFileText(out / "overview.html");
  EXPECT_EQ(TableRows(page, "calendar"), (std::vector<std::vector<std::string>>{{"Day", "Hits"}, {"2015-05-18", "3"}}))
      << page;
  // The CSV export of a report whose calendar comes before any table is the days table.
  fs::path csv = scratch.path / "days.csv";
  Ok({"-p", "web", "-a", "ect", "-rn", "overview", "-of", csv.string()});
  EXPECT_EQ(ReadFileText(csv),
            "\"day\",\"hits\"\r\n\"2015-05-17\"," + std::to_string(firstDay) + "\r\n\"2015-05-18\",3\r\n");
  Ok({"-p", "web", "-a", "ect", "-rn", "overview", "-of", csv.string(), "-df", "2015-05-17"});
  EXPECT_EQ(ReadFileText(csv), "\"day\",\"hits\"\r\n\"2015-05-17\"," + std::to_string(firstDay) + "\r\n");
}

TEST_F(CommandLineReportProgramTest, TheCSVExportHoldsTheRowsOfTheReportTable) {
  UseWeb();
  fs::path csv = scratch.path / "pages.csv";
  Ok({"-p", "web", "-a", "ect", "-rn", "pages", "-of", csv.string()});
  std::string text = ReadFileText(csv);
  // Records end in CR LF; texts are quoted and their quotes doubled.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "\"page\",\"bytes\",\"hits\",\"visitors\"\r\n");
  EXPECT_TRUE(Contains(text, "\"/list?a=1,2&b=x'y\",50,1,1\r\n")) << text;
  // The same rows as the report's table, in its order.
  std::vector<std::vector<std::string>> rows = ParseCSV(text);
  fs::path out = scratch.path / "out";
  Ok({"-p", "web", "-a", "grf", "-rn", "pages", "-od", out.string()});
  std::vector<std::vector<std::string>> table = TableRows(ReadFileText(out / "pages.html"), "report");
  ASSERT_EQ(rows.size(), table.size());
  for (size_t r = 1; r < rows.size(); r++) EXPECT_EQ(rows[r], table[r]) << r;
  // Byte for byte: the table's rows written by the CSV rules (however the export builds
  // its text).
  std::string expected = "\"page\",\"bytes\",\"hits\",\"visitors\"\r\n";
  for (size_t r = 1; r < table.size(); r++) {
    std::string label = table[r][0];
    for (size_t at = label.find('"'); at != std::string::npos; at = label.find('"', at + 2)) label.insert(at, 1, '"');
    expected += '"' + label + '"';
    for (size_t c = 1; c < table[r].size(); c++) expected += "," + table[r][c];
    expected += "\r\n";
  }
  EXPECT_EQ(text, expected);
  EXPECT_EQ(HitsOfTable(rows)[kScriptPage], 2);
  // A relative file is written where the program was started, not in its own folder
  // where it works.
  ProgramRunOptions fromHere;
  fromHere.keepWorkingDirectory = false;
  EXPECT_EQ(RunWith({"-p", "web", "-a", "ect", "-rn", "pages", "-of", "relative.csv"}, fromHere).exitCode, 0);
  EXPECT_EQ(ReadFileText(scratch.path / "relative.csv"), expected);
  EXPECT_TRUE(Contains(ReadFileText(data / "Databases" / "web" / "main" / "lastoperation"), "Generated report 'pages' in"));

  // To the standard output with no banner before it, by the action's long name too (the
  // program ends its output with a line end of its own).
  for (const char* action : {"export_csv_table", "ect"}) {
    ProgramRunOptions options;
    options.standardOutputFile = (scratch.path / "stdout.csv").string();
    ProgramResult result = RunWith({"-p", "web", "-a", action, "-rn", "pages"}, options);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::string printed = ReadFileText(scratch.path / "stdout.csv");
    while (printed.size() > 1 && printed.substr(printed.size() - 2) == "\n\n") printed.pop_back();
    EXPECT_EQ(printed, expected.substr(0, expected.size() - 2) + "\n") << action;
  }

  // No report name, or a report without a table.
  ProgramResult unnamed = Run({"-p", "web", "-a", "ect"});
  EXPECT_NE(unnamed.exitCode, 0);
  EXPECT_TRUE(Contains(unnamed.output, "No report name")) << unnamed.output;
  ProgramResult noTable = Run({"-p", "web", "-a", "ect", "-rn", "totals"});
  EXPECT_NE(noTable.exitCode, 0);
  EXPECT_TRUE(Contains(noTable.output, "The report 'totals' has no table to export")) << noTable.output;
}

}  // namespace
