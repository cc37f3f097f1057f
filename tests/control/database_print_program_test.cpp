// Printing a built database with QuorlinCL: the totals of its aggregated fields
// (print_values) and its main-table rows as tab-separated text (dump_main_table), each
// under the statistics filter of the command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "tables/integer_lists.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The non-empty lines of a text.
std::vector<std::string> NonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Lines to add to a profile file, with the line ends the file has.
std::string InLineEndsOf(const std::string& file, const std::string& lines) {
  if (file.find("\r\n") == std::string::npos) return lines;
  return std::regex_replace(lines, std::regex("\n"), "\r\n");
}

class DatabasePrintProgramTest : public ProgramTest {
 protected:
  // Profile "web" from 20 lines of the sample log, the last five moved to 19/May/2015,
  // built; the sizes of the lines in logBytes.
  void BuildWeb() {
    std::vector<std::string> lines = SampleLogLines(20, 15);
    for (const std::string& line : lines) {
      std::smatch m;
      if (std::regex_search(line, m, std::regex(R"(" (\d{3}) (\d+|-) )"))) {
        int64_t size = m[2] == "-" ? 0 : std::stoll(m[2]);
        logBytes.push_back(size);
      }
    }
    BuildProfile("web", lines);
  }

  std::vector<int64_t> logBytes;
};

TEST_F(DatabasePrintProgramTest, PrintValuesTotalsTheAggregatedFields) {
  BuildWeb();
  ASSERT_EQ(logBytes.size(), 20u);
  int64_t all = 0, lastDay = 0;
  for (size_t i = 0; i < logBytes.size(); i++) {
    all += logBytes[i];
    if (i >= 15) lastDay += logBytes[i];
  }
  auto bytesLine = [](const std::string& output) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(output, m, std::regex(R"((^|\n)bytes: ([^\n]*)\n)"))) << output;
    return m.size() > 2 ? std::string(m[2]) : std::string();
  };
  // The only aggregated field of the profile, in its bandwidth display format; no line
  // for the fields without aggregation.
  ProgramResult whole = Ok({"-p", "web", "-a", "pv"});
  char expected[64];
  snprintf(expected, sizeof expected, "%.2f M", static_cast<double>(all) / 1048576.0);
  EXPECT_EQ(bytesLine(whole.output), expected);
  EXPECT_FALSE(Contains(whole.output, "page:")) << whole.output;
  EXPECT_FALSE(Contains(whole.output, "host:")) << whole.output;
  // The statistics filter of the command line: the last day alone (its total in kB).
  ProgramResult day = Ok({"-p", "web", "-a", "pv", "-filters", "date_time >= \"19/May/2015 00:00:00\""});
  snprintf(expected, sizeof expected, "%.2f", static_cast<double>(lastDay) / 1024.0);
  EXPECT_TRUE(Contains(bytesLine(day.output), expected)) << day.output << " " << expected;
}

// A count field totals as an integer, under the statistics filter too.
TEST_F(DatabasePrintProgramTest, PrintValuesTotalsACountField) {
  std::filesystem::path profile = CreateProfileFromLines("web", SampleLogLines(20, 15));
  std::string text = ReadFileText(profile);
  // The database field hits, the last of the profile's database fields.
  size_t hits = text.find("      } # hits", text.find("aggregation_method = \"sum\""));
  ASSERT_NE(hits, std::string::npos) << text;
  std::string field =
      "      hit_count = {\n        label = \"hit count\"\n        type = \"int\"\n        log_field = \"hits\"\n"
      "        display_format_type = \"integer\"\n        aggregation_method = \"count\"\n      } # hit_count\n";
  text.insert(text.find('\n', hits) + 1, InLineEndsOf(text, field));
  WriteFileText(profile, text);
  Ok({"-p", "web", "-a", "bd"});
  EXPECT_TRUE(Contains(Ok({"-p", "web", "-a", "pv"}).output, "\nhit_count: 20\n"));
  ProgramResult day = Ok({"-p", "web", "-a", "pv", "-filters", "date_time >= \"19/May/2015 00:00:00\""});
  EXPECT_TRUE(Contains(day.output, "\nhit_count: 5\n")) << day.output;
}

// A statistics filter nested far beyond the parser's bound is refused with its message
// worded, not as the keys of the language's texts.
TEST_F(DatabasePrintProgramTest, AFilterNestedTooDeeplyIsRefusedInWords) {
  BuildWeb();
  std::string deep = std::string(20000, '(') + "page within \"/x\"" + std::string(20000, ')');
  ProgramResult refused = Run({"-p", "web", "-a", "pv", "-filters", deep});
  EXPECT_EQ(refused.exitCode, 255);
  EXPECT_TRUE(Contains(refused.output, "The code is nested too deeply")) << refused.output.substr(0, 400);
  EXPECT_FALSE(Contains(refused.output, "$lang_")) << refused.output.substr(0, 400);
}

TEST_F(DatabasePrintProgramTest, DumpMainTablePrintsTheFilteredRows) {
  BuildWeb();
  ProgramResult every = Ok({"-p", "web", "-a", "dmt"});
  std::vector<std::string> lines = NonEmptyLines(every.output);
  ASSERT_GE(lines.size(), 21u) << every.output;
  // The heading names every main-table field, the date/time field followed by its day
  // item column.
  size_t heading = 0;
  while (heading < lines.size() && lines[heading].find("date_time\tbottomleveldate\t") == std::string::npos) heading++;
  ASSERT_LT(heading, lines.size()) << every.output;
  EXPECT_EQ(lines.size() - heading - 1, 20u) << every.output;
  EXPECT_TRUE(Contains(lines[heading + 1], "17/May/2015 10:05:03\t")) << lines[heading + 1];
  EXPECT_TRUE(Contains(every.output, "/presentations/logstash-monitorama-2013/images/kibana-search.png")) << every.output;

  ProgramResult day = Ok({"-p", "web", "-a", "dmt", "-filters", "date_time >= \"19/May/2015 00:00:00\""});
  std::vector<std::string> dayLines = NonEmptyLines(day.output);
  size_t dayHeading = 0;
  while (dayHeading < dayLines.size() && dayLines[dayHeading].find("date_time\tbottomleveldate\t") == std::string::npos)
    dayHeading++;
  ASSERT_LT(dayHeading, dayLines.size()) << day.output;
  EXPECT_EQ(dayLines.size() - dayHeading - 1, 5u) << day.output;
  for (size_t i = dayHeading + 1; i < dayLines.size(); i++) EXPECT_TRUE(Contains(dayLines[i], "19/May/2015")) << dayLines[i];
}

// The rows dump_main_table printed, each as its cells by column name.
std::vector<std::map<std::string, std::string>> DumpedRows(const std::string& output) {
  std::vector<std::string> lines = NonEmptyLines(output);
  size_t heading = 0;
  while (heading < lines.size() && lines[heading].find("date_time\tbottomleveldate\t") == std::string::npos) heading++;
  std::vector<std::map<std::string, std::string>> rows;
  if (heading == lines.size()) return rows;
  auto cells = [](const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      out.push_back(line.substr(start, tab - start));
    if (start < line.size()) out.push_back(line.substr(start));
    return out;
  };
  std::vector<std::string> names = cells(lines[heading]);
  for (size_t i = heading + 1; i < lines.size(); i++) {
    std::vector<std::string> values = cells(lines[i]);
    std::map<std::string, std::string> row;
    for (size_t c = 0; c < names.size() && c < values.size(); c++) row[names[c]] = values[c];
    rows.push_back(row);
  }
  return rows;
}

// What a log filter stores into a log field is what the row keeps, whether the line's
// own token for that field comes before the filter ran (host), with the page in the
// request (page, operation), or after it (protocol); and a field derived from the page
// is derived from the filter's page.
TEST_F(DatabasePrintProgramTest, LogFilterAssignmentsReachTheStoredRows) {
  std::filesystem::path profile = CreateProfileFromLines("web", SampleLogLines(5));
  std::string text = ReadFileText(profile);
  // The log filters come before the database's own filters.
  size_t filters = text.find("\n    filters = {");
  ASSERT_NE(filters, std::string::npos) << text;
  text.insert(text.find('\n', filters + 1) + 1,
              InLineEndsOf(text, "      rewrite = `page = \"/filtered/x.gif\"; operation = \"OPX\"; protocol = \"P9\"; "
                                 "host = \"h1\";`\n"));
  WriteFileText(profile, text);
  Ok({"-p", "web", "-a", "bd"});
  std::vector<std::map<std::string, std::string>> rows = DumpedRows(Ok({"-p", "web", "-a", "dmt"}).output);
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.at("page"), "/filtered/x.gif");
    EXPECT_EQ(row.at("operation"), "OPX");
    EXPECT_EQ(row.at("protocol"), "P9");
    EXPECT_EQ(row.at("host"), "h1");
    EXPECT_EQ(row.at("file_type"), "GIF");
  }
}

}  // namespace

namespace {

// print_integer_lists: a set store's lists, as the store's dump shows them, read without
// changing the store; a folder without a store is said as such.
TEST_F(DatabasePrintProgramTest, PrintIntegerListsShowsEveryListOfTheStore) {
  fs::path folder = scratch.path / "store";
  {
    TestContext c;
    IntegerLists lists(c.ts, folder.string().c_str(), false, false, 0);
    for (int64_t v : {4, 5, 6, 9}) lists.AddItemToList(c.ts, 1, v);
    lists.AddItemToList(c.ts, 0, 7);
    lists.Close(c.ts);
  }
  std::string header = ReadFileText(folder / "header.dat");
  ProgramResult printed = Ok({"-a", "pil", "-volatile.pathname", folder.string()});
  std::vector<std::string> lines;
  for (const std::string& line : NonEmptyLines(printed.output))
    if (line.rfind("[", 0) != 0) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << printed.output;
  EXPECT_TRUE(Contains(lines[0], folder.string() + "; numLists=2")) << lines[0];
  EXPECT_TRUE(Contains(lines[1], "listnum=0, length=1") && Contains(lines[1], ": 7  [")) << lines[1];
  EXPECT_TRUE(Contains(lines[2], "listnum=1, length=") && Contains(lines[2], ": 4-6 9  [")) << lines[2];
  EXPECT_EQ(ReadFileText(folder / "header.dat"), header);

  for (const fs::path& none : {scratch.path / "nothing", scratch.path}) {
    ProgramResult refused = Run({"-a", "pil", "-volatile.pathname", none.string()});
    EXPECT_EQ(refused.exitCode, 255) << refused.output;
    EXPECT_TRUE(Contains(refused.output, "holds no set store (lists.dat and header.dat)")) << refused.output;
  }
  EXPECT_FALSE(fs::exists(scratch.path / "nothing"));
}

}  // namespace
