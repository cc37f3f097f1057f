// The database filters as a user meets them: a profile made from a log gets a filter
// that rewrites every row (a derived page text and one byte more) and the filter
// internal_optimize with a cross-reference group; a build and an update run them through
// QuorlinCL, and what they store is compared with what the rows say.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "program_fixture.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> SampleLines(size_t n) {
  std::ifstream in(std::filesystem::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" / "elastic_apache_logs_2015.log");
  std::vector<std::string> lines;
  std::string line;
  while (lines.size() < n && std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The filters and the group, put into the profile's database node. The first filter
// reads and rewrites each row (run twice over a row it would leave "!!" and two bytes);
// the second sorts the rows for a pass of its own, so the rows go through two partition
// tables.
const char* const kDatabaseAdditions = R"cfg(
    filters = {
      derive = {
        expression = "thisrow{'page'} = thisrow{'page'} . '!'; thisrow{'bytes'} = thisrow{'bytes'} + 1"
      }
      # A second pass in another order, reading the row before (which the first pass
      # has rewritten already).
      ordered = {
        expression = "if (thisrownum > 0) then (thistable[thisrownum - 1]{'page'} . '')"
        conditions = {
          s = { type = "sort" fields = { f = { column_name = "bytes" } } }
          l = { type = "lookback" rows = "1" }
        }
      }
      internal_optimize = {
        expression = "internal_optimize_current_database_filter_row()"
      }
    }
    cross_reference_groups = {
      pages = { fields = { page ; server_response ; bytes ; } }
    }
)cfg";

using Rows = std::vector<std::vector<std::string>>;

class DatabaseFilterPassProgramTest : public ProgramTest {
 protected:
  ProgramResult Ok(const std::vector<std::string>& arguments) {
    ProgramResult result = Run(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result;
  }

  // A profile made from the lines, with the filters and the group added.
  void MakeProfile(const std::string& name, const std::filesystem::path& log) {
    Ok({"-a", "create_profile", "-log", log.string(), "-name", name});
    std::filesystem::path file = data / "profiles" / (name + ".cfg");
    std::string text = ReadFileText(file);
    // The database node's own (empty) group list goes; the additions bring theirs.
    std::string replaced = std::regex_replace(text, std::regex(R"(\n\s*cross_reference_groups = \{\s*\})"), "\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(replaced, m, std::regex(R"(\n  database = \{[^\n]*\n)"))) << replaced;
    replaced.insert(static_cast<size_t>(m.position(0) + m.length(0)), kDatabaseAdditions);
    WriteFileText(file, replaced);
  }

  std::filesystem::path WriteLog(const std::string& name, const std::vector<std::string>& lines) {
    std::filesystem::path path = scratch.path / name;
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    WriteFileText(path, text);
    return path;
  }

  Rows Query(const std::string& profile, const std::string& sql) {
    ProgramResult result = Ok({"-p", profile, "-a", "esq", "-sql_query", sql});
    return EsqRows(result.output);
  }

  std::map<std::string, std::string> Items(const std::string& profile, const std::string& field) {
    ProgramResult result = Ok({"-p", profile, "-a", "pi", "-field_name", field});
    std::map<std::string, std::string> items;
    static const std::regex kItem(R"(^  num (\d+): (.*)$)");
    for (const std::string& line : Lines(result.output)) {
      std::smatch m;
      if (std::regex_match(line, m, kItem)) items[m[1]] = m[2];
    }
    return items;
  }

  // Key (page text, status text) -> the numbers of a query whose first two columns are
  // the page and server_response item numbers, rows of one key added up.
  std::map<std::pair<std::string, std::string>, std::vector<int64_t>> ByKey(const std::string& profile,
                                                                           const std::string& sql) {
    std::map<std::string, std::string> pages = Items(profile, "page");
    std::map<std::string, std::string> statuses = Items(profile, "server_response");
    std::map<std::pair<std::string, std::string>, std::vector<int64_t>> totals;
    for (const auto& row : Query(profile, sql)) {
      EXPECT_GE(row.size(), 3u);
      if (row.size() < 3) continue;
      auto& sums = totals[{pages[row[0]], statuses[row[1]]}];
      sums.resize(row.size() - 2, 0);
      for (size_t i = 2; i < row.size(); i++) sums[i - 2] += std::stoll(row[i]);
    }
    return totals;
  }

  auto MainTotals(const std::string& profile) {
    return ByKey(profile,
                 "select page, server_response, count(loadorder), sum(bytes) from main_table "
                 "group by page, server_response");
  }
  // The bottom level of the cross-reference table: the group's page and status
  // hierarchies also give rows for folders and for all statuses.
  auto XrefTotals(const std::string& profile) {
    auto totals = ByKey(profile, "select page, server_response, bytes from xref0");
    for (auto it = totals.begin(); it != totals.end();) {
      bool leaf = !it->first.first.empty() && it->first.first.back() == '!' && !it->first.second.empty();
      it = leaf ? std::next(it) : totals.erase(it);
    }
    return totals;
  }

  // Tables of the filter pass left in the database's folder.
  std::vector<std::string> LeftoverPartitionTables(const std::string& profile) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data / "Databases" / profile)) {
      std::string name = entry.path().filename().string();
      if (name.find("f_main_table_p") != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
  }
};

TEST_F(DatabaseFilterPassProgramTest, ABuildFiltersEveryRowOnceAndBuildsTheCrossReferencesFromTheFilteredRows) {
  std::vector<std::string> lines = SampleLines(40);
  std::filesystem::path log = WriteLog("access.log", lines);
  MakeProfile("flt", log);
  ProgramResult built = Ok({"-p", "flt", "-a", "bd"});
  EXPECT_TRUE(Contains(built.output, "40 log entries accepted")) << built.output;

  auto main = MainTotals("flt");
  ASSERT_FALSE(main.empty());
  int64_t rows = 0;
  for (const auto& [key, sums] : main) {
    rows += sums[0];
    // Every page was rewritten exactly once.
    EXPECT_EQ(key.first.size() >= 1 ? key.first.back() : ' ', '!') << key.first;
    EXPECT_FALSE(Contains(key.first, "!!")) << key.first;
  }
  EXPECT_EQ(rows, 40);
  // The bytes of the filtered rows are one more per row than the log says.
  int64_t logBytes = 0;
  static const std::regex kSize(R"(^.*\] "[^"]*" \d{3} (\d+|-) .*$)");
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, kSize) && m[1] != "-") logBytes += std::stoll(m[1]);
  }
  int64_t storedBytes = 0;
  for (const auto& [key, sums] : main) storedBytes += sums[1];
  EXPECT_EQ(storedBytes, logBytes + 40);

  // The cross-reference table holds the main table grouped by its key.
  std::map<std::pair<std::string, std::string>, std::vector<int64_t>> expected;
  for (const auto& [key, sums] : main) expected[key] = {sums[1]};
  EXPECT_EQ(XrefTotals("flt"), expected);
  EXPECT_TRUE(LeftoverPartitionTables("flt").empty());
  // The rows come back in the last partition's order.
  Rows stored = Query("flt", "select bytes from main_table");
  ASSERT_EQ(stored.size(), 40u);
  for (size_t i = 1; i < stored.size(); i++) EXPECT_LE(std::stoll(stored[i - 1][0]), std::stoll(stored[i][0])) << i;
}

TEST_F(DatabaseFilterPassProgramTest, AnUpdateFiltersOnlyTheNewRowsAndEndsAsABuildOverAllLines) {
  std::vector<std::string> all = SampleLines(60);
  std::vector<std::string> first(all.begin(), all.begin() + 45);
  std::filesystem::path grown = WriteLog("grown.log", first);
  MakeProfile("grown", grown);
  Ok({"-p", "grown", "-a", "bd"});
  std::ofstream(grown, std::ios::app) << [&] {
    std::string text;
    for (size_t i = 45; i < all.size(); i++) text += all[i] + "\n";
    return text;
  }();
  ProgramResult updated = Ok({"-p", "grown", "-a", "ud"});
  EXPECT_TRUE(Contains(updated.output, "15 new log entries accepted")) << updated.output;
  // Nothing new: the filters have nothing to do, and nothing changes.
  Ok({"-p", "grown", "-a", "ud"});

  std::filesystem::path whole = WriteLog("whole.log", all);
  MakeProfile("whole", whole);
  Ok({"-p", "whole", "-a", "bd"});

  auto grownMain = MainTotals("grown");
  EXPECT_EQ(grownMain, MainTotals("whole"));
  int64_t rows = 0;
  for (const auto& [key, sums] : grownMain) rows += sums[0];
  EXPECT_EQ(rows, 60);
  EXPECT_EQ(XrefTotals("grown"), XrefTotals("whole"));
  EXPECT_TRUE(LeftoverPartitionTables("grown").empty());
}

}  // namespace

namespace {

// The upkeep actions on the same profile: the cross-reference table made anew by
// update_cross_reference_table and rebuild_cross_reference_tables equals the main table
// grouped by its key, without the other filters running again; the filter updates keep
// it in step with the main table.
TEST_F(DatabaseFilterPassProgramTest, CrossReferenceAndFilterUpdatesKeepTheTableEqualToTheGroupedMainTable) {
  std::filesystem::path log = WriteLog("upkeep.log", SampleLines(40));
  MakeProfile("upk", log);
  Ok({"-p", "upk", "-a", "bd"});
  auto main = MainTotals("upk");
  std::map<std::pair<std::string, std::string>, std::vector<int64_t>> grouped;
  for (const auto& [key, sums] : main) grouped[key] = {sums[1]};
  ASSERT_EQ(XrefTotals("upk"), grouped);
  Rows mainRows = Query("upk", "select count(loadorder), sum(bytes), sum(db_filters_computed) from main_table");

  // The table is spoilt; each way of making it anew gives the grouped main table, and
  // the rows (their pages and bytes, and their filter marks) stay as they were.
  struct Case {
    std::vector<std::string> arguments;
    const char* what;
  };
  const Case cases[] = {
      {{"-a", "ucrt"}, "every group"},
      {{"-a", "ucrt", "-cross_reference_table", "0"}, "group 0"},
      {{"-a", "rcrt"}, "rebuilt"},
  };
  for (const Case& c : cases) {
    Query("upk", "delete from xref0 where true");
    ASSERT_TRUE(XrefTotals("upk").empty()) << c.what;
    std::vector<std::string> arguments{"-p", "upk"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    Ok(arguments);
    EXPECT_EQ(XrefTotals("upk"), grouped) << c.what;
    EXPECT_EQ(MainTotals("upk"), main) << c.what;
    EXPECT_EQ(Query("upk", "select count(loadorder), sum(bytes), sum(db_filters_computed) from main_table"),
              mainRows)
        << c.what;
    EXPECT_TRUE(LeftoverPartitionTables("upk").empty()) << c.what;
  }
  // A group number that names no group drops and builds nothing.
  Ok({"-p", "upk", "-a", "ucrt", "-cross_reference_table", "1"});
  EXPECT_EQ(XrefTotals("upk"), grouped);

  // Without new rows a filter update changes nothing, and the table stays whole.
  Ok({"-p", "upk", "-a", "udf"});
  EXPECT_EQ(MainTotals("upk"), main);
  EXPECT_EQ(XrefTotals("upk"), grouped);

  // A forced update runs every filter over every row again (each page gains a second
  // "!", each row one byte more), and the table is made from the rows as they are then.
  Ok({"-p", "upk", "-a", "rdf"});
  auto again = MainTotals("upk");
  std::map<std::pair<std::string, std::string>, std::vector<int64_t>> regrouped;
  int64_t rows = 0;
  for (const auto& [key, sums] : again) {
    EXPECT_TRUE(Contains(key.first, "!!")) << key.first;
    regrouped[key] = {sums[1]};
    rows += sums[0];
  }
  EXPECT_EQ(rows, 40);
  auto xref = ByKey("upk", "select page, server_response, bytes from xref0");
  for (auto it = xref.begin(); it != xref.end();) {
    bool leaf = Contains(it->first.first, "!!") && !it->first.second.empty();
    it = leaf ? std::next(it) : xref.erase(it);
  }
  EXPECT_EQ(xref, regrouped);
  EXPECT_TRUE(LeftoverPartitionTables("upk").empty());
}

}  // namespace
