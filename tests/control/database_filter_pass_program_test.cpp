// The database filters run by QuorlinCL on internal_sql (the fixture and the shared
// bodies are in database_filter_pass_support.h; the MariaDB runs are with the database
// tests, whose set-up starts the test server).
#include "control/database_filter_pass_support.h"

namespace {

using namespace filter_pass_test;

using DatabaseFilterPassProgramTest = FilterPassProgramTest;

TEST_F(DatabaseFilterPassProgramTest, ABuildFiltersEveryRowOnceAndBuildsTheCrossReferencesFromTheFilteredRows) {
  BuildFiltersEveryRowOnce();
}

TEST_F(DatabaseFilterPassProgramTest, AnUpdateFiltersOnlyTheNewRowsAndEndsAsABuildOverAllLines) {
  UpdateEndsAsABuildOverAllLines("");
}

// An update killed in the middle of its write-back, after the filtered rows reached
// main_table and before they left main_table_update: the next update stores them once.
TEST_F(DatabaseFilterPassProgramTest, AnUpdateKilledInItsWriteBackIsStoredOnceByTheNextUpdate) {
  UpdateEndsAsABuildOverAllLines("write_back");
}

// The column indexes that internal_optimize builds answer an equality query as a scan
// of every row does, after a build and after an update extended them.
TEST_F(DatabaseFilterPassProgramTest, IndexedEqualityQueriesSelectWhatAScanSelects) {
  std::vector<std::string> all = SampleLogLines(80);
  fs::path log = WriteLog("indexed.log", std::vector<std::string>(all.begin(), all.begin() + 50));
  MakeProfile("idx", log);
  Ok({"-p", "idx", "-a", "bd"});
  fs::path indices = data / "Databases" / "idx" / "main" / "Tables" / "main_table" / "indices";
  auto compare = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(fs::exists(indices / "mt_page")) << indices;
    // A few pages (each query is a run of its own): six the filtered rows hold, one that
    // only the log had (the filter rewrote it) and one that does not exist.
    std::vector<std::string> pages;
    std::string unfiltered;
    for (const auto& [number, text] : Items("idx", "page")) {
      bool derived = !text.empty() && text.back() == '!';
      if (derived && pages.size() < 6) pages.push_back(number);
      if (!derived && !text.empty() && unfiltered.empty()) unfiltered = number;
    }
    pages.push_back(unfiltered);
    pages.push_back("999999");
    // Every row, read without a condition (so without an index).
    Rows all = Query("idx", "select loadorder, page from main_table");
    size_t nonEmpty = 0;
    for (const std::string& number : pages) {
      Rows indexed = Query("idx", "select loadorder from main_table where page = " + number);
      Rows scanned;
      for (const auto& row : all)
        if (row.size() == 2 && row[1] == number) scanned.push_back({row[0]});
      std::sort(indexed.begin(), indexed.end());
      std::sort(scanned.begin(), scanned.end());
      EXPECT_EQ(indexed, scanned) << number;
      if (!scanned.empty()) nonEmpty++;
    }
    EXPECT_EQ(nonEmpty, 6u);
  };
  compare("after the build");
  AppendLines(log, all, 50);
  Ok({"-p", "idx", "-a", "ud"});
  compare("after the update");
}

}  // namespace

namespace {

// The upkeep actions on the same profile: the cross-reference table made anew by
// update_cross_reference_table and rebuild_cross_reference_tables equals the main table
// grouped by its key, without the other filters running again; the filter updates keep
// it in step with the main table.
TEST_F(DatabaseFilterPassProgramTest, CrossReferenceAndFilterUpdatesKeepTheTableEqualToTheGroupedMainTable) {
  std::filesystem::path log = WriteLog("upkeep.log", SampleLogLines(40));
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
