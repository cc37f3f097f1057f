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
  UpdateEndsAsABuildOverAllLines("after_insert");
}

// The column indexes that internal_optimize builds answer an equality query as a scan
// of every row does, after a build and after an update extended them.
TEST_F(DatabaseFilterPassProgramTest, IndexedEqualityQueriesSelectWhatAScanSelects) {
  std::vector<std::string> all = SampleLines(80);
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
