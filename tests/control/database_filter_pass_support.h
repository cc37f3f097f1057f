// The database filters as a user meets them, on internal_sql or on the MariaDB test
// server: a profile made from a log gets a filter that rewrites every row (a derived page
// text and one byte more), a second one that sorts the rows for a pass of its own and
// reads the row before, and the filter internal_optimize (which every new profile has)
// with a cross-reference group; builds and updates run them through QuorlinCL, and what
// they store is compared with what the rows say.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "control/server_program_fixture.h"

namespace filter_pass_test {

namespace fs = std::filesystem;

// The filters put before internal_optimize in the profile's database filters. The first
// reads and rewrites each row (run twice over a row it would leave "!!" and two bytes);
// the second sorts the rows for a pass of its own, so the rows go through two partition
// tables, reads the row before (which the first pass has rewritten already), and counts
// the rows it saw in a variable that each run carries on from the last.
const char* const kFilters = R"cfg(
      derive = {
        expression = "thisrow{'page'} = thisrow{'page'} . '!'; thisrow{'bytes'} = thisrow{'bytes'} + 1"
      }
      ordered = {
        expression = "seen = seen + 1; if (thisrownum > 0) then (thistable[thisrownum - 1]{'page'} . '')"
        conditions = {
          s = { type = "sort" fields = { f = { column_name = "bytes" } } }
          l = { type = "lookback" rows = "1" }
          v = { type = "variable" variable_name = "seen" variable_type = "int" initial_value = "0" }
        }
      }
)cfg";

const char* const kGroups = R"cfg(
    cross_reference_groups = {
      pages = { fields = { page ; server_response ; bytes ; } }
    }
)cfg";

using Rows = std::vector<std::vector<std::string>>;
using Totals = PageStatusTotals;

class FilterPassProgramTest : public BackEndProgramTest {
 protected:
  // A profile made from the log, with the two filters before internal_optimize and the
  // group, on the fixture's back end (a database of its own on the server).
  void MakeProfile(const std::string& name, const fs::path& log) {
    fs::path file = CreateProfile(name, log);
    std::string text = ReadFileText(file);
    size_t database = 0;
    ASSERT_NO_FATAL_FAILURE(AddToProfileDatabase(text, kGroups, &database));
    // The new profile's filters hold internal_optimize; the others go before it.
    std::string rest = text.substr(database);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rest, m, std::regex(R"(\n    filters = \{[^\n]*\n)"))) << text;
    ASSERT_NE(rest.find("internal_optimize", static_cast<size_t>(m.position(0))), std::string::npos) << text;
    text.insert(database + static_cast<size_t>(m.position(0) + m.length(0)), kFilters);
    ASSERT_NO_FATAL_FAILURE(UseBackEnd(text));
    WriteFileText(file, text);
  }

  void AppendLines(const fs::path& log, const std::vector<std::string>& lines, size_t from) {
    std::string text;
    for (size_t i = from; i < lines.size(); i++) text += lines[i] + "\n";
    std::ofstream(log, std::ios::app) << text;
  }

  // The bottom level of the cross-reference table: the group's page and status
  // hierarchies also give rows for folders and for all statuses.
  Totals XrefTotals(const std::string& profile) {
    Totals totals = ByKey(profile, "select page, server_response, bytes from xref0");
    for (auto it = totals.begin(); it != totals.end();) {
      bool leaf = !it->first.first.empty() && it->first.first.back() == '!' && !it->first.second.empty();
      it = leaf ? std::next(it) : totals.erase(it);
    }
    return totals;
  }

  // Tables of the filter pass left in the profile's database.
  std::vector<std::string> LeftoverPartitionTables(const std::string& profile, size_t databaseIndex = 0) {
    std::vector<std::string> found;
    if (IsInternal()) {
      for (const auto& entry : fs::recursive_directory_iterator(data / "Databases" / profile)) {
        std::string name = entry.path().filename().string();
        if (name.find("f_main_table_p") != std::string::npos) found.push_back(entry.path().string());
      }
    } else {
      for (const auto& row : databases.at(databaseIndex)->Rows("show tables"))
        if (!row.empty() && row[0].find("f_main_table_p") != std::string::npos) found.push_back(row[0]);
    }
    return found;
  }

  // The rows the filter "ordered" counted over all runs, as the database's information
  // keeps it; -1 when it keeps none.
  int64_t RowsSeen(const std::string& profile) {
    std::string info = ReadFileText(data / "Databases" / profile / "main" / "info.cfg");
    std::smatch m;
    if (!std::regex_search(info, m, std::regex(R"re(seen = "?(-?\d+)"?)re"))) return -1;
    return std::stoll(m[1]);
  }

  // Builds a profile from the first lines, appends the rest and updates it (once killed
  // at the write-back step killStep when that is not empty, then again), updates once
  // more with nothing new, and compares the result with a build over all lines.
  void UpdateEndsAsABuildOverAllLines(const std::string& killStep) {
    std::vector<std::string> all = SampleLogLines(60);
    std::vector<std::string> first(all.begin(), all.begin() + 45);
    fs::path grown = WriteLog("grown.log", first);
    MakeProfile("grown", grown);
    Ok({"-p", "grown", "-a", "bd"});
    AppendLines(grown, all, 45);
    if (!killStep.empty()) {
      ProgramResult killed =
          Run({"-p", "grown", "-a", "ud"}, {{"QUORLIN_TEST_KILL_AT", killStep}});
      // It died there, by the signal (not by an error of its own).
      EXPECT_EQ(killed.exitCode, 128 + SIGKILL) << killed.output;
    }
    ProgramResult updated = Ok({"-p", "grown", "-a", "ud"});
    EXPECT_TRUE(Contains(updated.output, "15 new log entries accepted")) << updated.output;
    // Nothing new: the filters have nothing to do, and nothing changes.
    Ok({"-p", "grown", "-a", "ud"});

    fs::path whole = WriteLog("whole.log", all);
    MakeProfile("whole", whole);
    Ok({"-p", "whole", "-a", "bd"});

    Totals grownMain = MainTotals("grown");
    EXPECT_EQ(grownMain, MainTotals("whole"));
    int64_t rows = 0;
    for (const auto& [key, sums] : grownMain) {
      rows += sums[0];
      // Every page was rewritten exactly once, also the rows of the update.
      EXPECT_FALSE(Contains(key.first, "!!")) << key.first;
    }
    EXPECT_EQ(rows, 60);
    // The update went on counting where the build stopped.
    EXPECT_EQ(RowsSeen("grown"), 60);
    EXPECT_EQ(RowsSeen("whole"), 60);
    EXPECT_EQ(XrefTotals("grown"), XrefTotals("whole"));
    EXPECT_TRUE(LeftoverPartitionTables("grown").empty());
    ProgramResult checked = Ok({"-p", "grown", "-a", "cmti"});
    EXPECT_TRUE(Contains(checked.output, "60 rows checked\n0 errors found")) << checked.output;
  }

  // A build over 40 lines: every row filtered once, the cross-references made from the
  // filtered rows, the rows in the last partition's order.
  void BuildFiltersEveryRowOnce() {
    std::vector<std::string> lines = SampleLogLines(40);
    fs::path log = WriteLog("access.log", lines);
    MakeProfile("flt", log);
    ProgramResult built = Ok({"-p", "flt", "-a", "bd"});
    EXPECT_TRUE(Contains(built.output, "40 log entries accepted")) << built.output;

    Totals main = MainTotals("flt");
    ASSERT_FALSE(main.empty());
    int64_t rows = 0;
    for (const auto& [key, sums] : main) {
      rows += sums[0];
      EXPECT_EQ(key.first.size() >= 1 ? key.first.back() : ' ', '!') << key.first;
      EXPECT_FALSE(Contains(key.first, "!!")) << key.first;
    }
    EXPECT_EQ(rows, 40);
    EXPECT_EQ(RowsSeen("flt"), 40);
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
    Totals expected;
    for (const auto& [key, sums] : main) expected[key] = {sums[1]};
    EXPECT_EQ(XrefTotals("flt"), expected);
    EXPECT_TRUE(LeftoverPartitionTables("flt").empty());
    // The rows come back in the last partition's order (a server keeps no row order to
    // look at without an order by).
    if (IsInternal()) {
      Rows stored = Query("flt", "select bytes from main_table");
      ASSERT_EQ(stored.size(), 40u);
      for (size_t i = 1; i < stored.size(); i++)
        EXPECT_LE(std::stoll(stored[i - 1][0]), std::stoll(stored[i][0])) << i;
    }
  }
};

}  // namespace filter_pass_test
