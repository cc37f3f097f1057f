// A build or an update that dies (SIGKILL, through QUORLIN_TEST_KILL_AT) while it
// loads rows, runs the database filters, writes the filtered rows back, writes the
// cross-reference table, commits its information or erases the old database: the next update ends with the main
// table, the dictionaries, the hierarchy tables and the cross-reference table (each by
// key totals, compared through item texts) equal to those of a build and an update that
// ran through. On internal_sql and on the MariaDB test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "control/server_program_fixture.h"

namespace {

namespace fs = std::filesystem;

// A filter that rewrites every row (run twice over a row it would leave "!!"), and the
// cross-reference group that internal_optimize builds.
const char* const kDatabaseAdditions = R"cfg(
    filters = {
      derive = {
        expression = "thisrow{'page'} = thisrow{'page'} . '!'; thisrow{'bytes'} = thisrow{'bytes'} + 1"
      }
      internal_optimize = {
        expression = "internal_optimize_current_database_filter_row()"
      }
    }
    cross_reference_groups = {
      pages = { fields = { page ; server_response ; bytes ; } }
    }
)cfg";

const size_t kFirstLines = 30;
const size_t kAllLines = 40;

// What a database holds, through item texts: main-table and cross-reference totals by
// key, the dictionaries of the key fields and the page hierarchy.
struct Snapshot {
  std::map<std::string, std::vector<int64_t>> main;
  std::map<std::string, std::vector<int64_t>> xref;
  std::vector<std::string> pages;
  std::vector<std::string> statuses;
  std::multiset<std::string> subitems;
  std::multiset<std::string> bottomLevelItems;
  // Rows by status through a condition on the indexed column (its index answers).
  std::map<std::string, std::string> rowsByStatus;
  bool operator==(const Snapshot& o) const {
    return main == o.main && xref == o.xref && pages == o.pages && statuses == o.statuses && subitems == o.subitems &&
           bottomLevelItems == o.bottomLevelItems && rowsByStatus == o.rowsByStatus;
  }
};

std::ostream& operator<<(std::ostream& out, const Snapshot& s) {
  out << "main:";
  for (const auto& [key, sums] : s.main) {
    out << " [" << key;
    for (int64_t v : sums) out << " " << v;
    out << "]";
  }
  out << "\nxref:";
  for (const auto& [key, sums] : s.xref) {
    out << " [" << key;
    for (int64_t v : sums) out << " " << v;
    out << "]";
  }
  out << "\npages " << s.pages.size() << ", statuses " << s.statuses.size() << ", subitems " << s.subitems.size()
      << ", bottom-level items " << s.bottomLevelItems.size() << "\nrows by status:";
  for (const auto& [status, rows] : s.rowsByStatus) out << " [" << status << " " << rows << "]";
  return out;
}

// A back end, and which run dies: the first build ("build") or an update ("update").
using CrashParam = std::tuple<const char*, const char*>;

class DatabaseCrashTest : public BackEndProgramTest, public ::testing::WithParamInterface<CrashParam> {
 protected:
  std::vector<std::string> lines = SampleLogLines(kAllLines);

  const char* BackEnd() const override { return std::get<0>(GetParam()); }
  bool KillsBuilds() const { return std::string(std::get<1>(GetParam())) == "build"; }

  void SetUp() override {
    BackEndProgramTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(lines.size(), kAllLines);
  }

  // Runs the action with the kill point set; it must have died there.
  void Killed(const std::string& profile, const std::string& action, const std::string& killAt) {
    ProgramResult result = Run({"-p", profile, "-a", action}, {{"QUORLIN_TEST_KILL_AT", killAt}});
    ASSERT_EQ(result.exitCode, 137) << action << " at " << killAt << ":\n" << result.output;
  }

  fs::path LogOf(const std::string& profile) { return scratch.path / (profile + ".log"); }

  void WriteLog(const std::string& profile, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; i++) text += lines[i] + "\n";
    WriteFileText(LogOf(profile), text);
  }

  // A profile made from the first lines, with the filters and the group, on this back end.
  void MakeProfile(const std::string& name) {
    WriteLog(name, kFirstLines);
    fs::path file = CreateProfile(name, LogOf(name));
    std::string text = ReadFileText(file);
    ASSERT_NO_FATAL_FAILURE(AddToProfileDatabase(text, kDatabaseAdditions));
    ASSERT_NO_FATAL_FAILURE(UseBackEnd(text));
    WriteFileText(file, text);
  }

  Snapshot Take(const std::string& profile) {
    Snapshot s;
    std::map<std::string, std::string> pages = Items(profile, "page");
    std::map<std::string, std::string> statuses = Items(profile, "server_response");
    auto byKey = [&](const std::string& sql, std::map<std::string, std::vector<int64_t>>& totals) {
      for (const auto& row : Query(profile, sql)) {
        if (row.size() < 3) {
          ADD_FAILURE() << "short row from " << sql;
          continue;
        }
        auto& sums = totals[pages[row[0]] + " | " + statuses[row[1]]];
        sums.resize(row.size() - 2, 0);
        for (size_t i = 2; i < row.size(); i++) sums[i - 2] += std::stoll(row[i]);
      }
    };
    byKey("select page, server_response, count(loadorder), sum(bytes) from main_table group by page, server_response",
          s.main);
    byKey("select page, server_response, bytes from xref0", s.xref);
    for (const auto& [num, text] : pages) s.pages.push_back(text);
    for (const auto& [num, text] : statuses) {
      s.statuses.push_back(text);
      std::vector<std::vector<std::string>> rows =
          Query(profile, "select count(loadorder) from main_table where server_response = " + num);
      s.rowsByStatus[text] = rows.empty() || rows[0].empty() ? "none" : rows[0][0];
    }
    std::sort(s.pages.begin(), s.pages.end());
    std::sort(s.statuses.begin(), s.statuses.end());
    for (const auto& row : Query(profile, "select superitem, subitem from pagesubitem"))
      if (row.size() == 2) s.subitems.insert(pages[row[0]] + " > " + pages[row[1]]);
    for (const auto& row : Query(profile, "select superitem, bottomlevelitem from pagebottomlevelitem"))
      if (row.size() == 2) s.bottomLevelItems.insert(pages[row[0]] + " > " + pages[row[1]]);
    return s;
  }

  // The database of a build of the first lines and an update with the rest, each run
  // through.
  Snapshot Reference() {
    MakeProfile("reference");
    Ok({"-p", "reference", "-a", "bd"});
    WriteLog("reference", kAllLines);
    Ok({"-p", "reference", "-a", "ud"});
    Snapshot s = Take("reference");
    int64_t rows = 0;
    for (const auto& [key, sums] : s.main) rows += sums[0];
    EXPECT_EQ(rows, static_cast<int64_t>(kAllLines)) << s;
    EXPECT_FALSE(s.xref.empty());
    return s;
  }
};

TEST_P(DatabaseCrashTest, AnUpdateAfterAKilledBuildOrUpdateEndsAsIfNoneHadDied) {
  Snapshot reference = Reference();
  // Random points come from a seed printed with each case, so a failure can be run again.
  unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  auto somewhere = [&](int from, int to) { return std::to_string(std::uniform_int_distribution<int>(from, to)(random)); };

  struct Case {
    std::string action;  // bd: the first build dies; ud: the update dies; rebuild: a second build dies
    std::string killAt;
  };
  // The server back end goes through fewer points: its runs are the slow ones, and the
  // points it shares with internal_sql are the same code.
  std::vector<Case> cases;
  if (KillsBuilds()) {
    cases = {{"bd", "load:" + somewhere(1, static_cast<int>(kFirstLines))},
             {"rebuild", "erase:2"},
             {"bd", "filter_pass:" + somewhere(1, static_cast<int>(kFirstLines))},
             // Every index list is complete, no index entry records it yet.
             {"bd", "index_record"}};
    if (!IsInternal()) cases.resize(2);
  } else {
    cases = {{"ud", "load:" + somewhere(1, static_cast<int>(kAllLines - kFirstLines))},
             {"ud", "filter_pass:" + somewhere(1, static_cast<int>(kAllLines - kFirstLines))},
             {"ud", "write_back"},
             {"ud", "merge"},
             // The cross-reference table and indices hold the update's rows, its
             // information does not yet.
             {"ud", "commit"},
             {"ud", "index_record"}};
    if (!IsInternal()) cases = {cases[1], cases[2], cases[4]};
  }
  int n = 0;
  for (const Case& c : cases) {
    std::string profile = "crash" + std::to_string(n++);
    SCOPED_TRACE(c.action + " killed at " + c.killAt + " (seed " + std::to_string(seed) + ")");
    MakeProfile(profile);
    if (c.action == "bd") {
      Killed(profile, "bd", c.killAt);
      if (c.killAt.rfind("load", 0) == 0) {
        // The dictionaries the killed load left behind agree with themselves.
        ProgramResult items = Ok({"-p", profile, "-a", "cii"});
        EXPECT_NE(items.output.find("\n0 errors found"), std::string::npos) << items.output;
        EXPECT_EQ(items.output.find("!!!"), std::string::npos) << items.output;
      }
    } else {
      Ok({"-p", profile, "-a", "bd"});
      if (c.action == "rebuild") Killed(profile, "bd", c.killAt);
    }
    WriteLog(profile, kAllLines);
    if (c.action == "ud") Killed(profile, "ud", c.killAt);
    ProgramResult updated = Ok({"-p", profile, "-a", "ud"});
    Snapshot after = Take(profile);
    EXPECT_EQ(after, reference) << "after:\n" << after << "\nreference:\n" << reference;
  }
}

// An update killed after its rows reached the main table, before its information was
// committed, leaves them at the end of the table; the next update, which reads the same
// lines again, must find them past the committed load order and delete them first.
TEST_P(DatabaseCrashTest, RowsLeftPastTheCommittedLoadOrderAreDeletedBeforeTheNextUpdate) {
  if (KillsBuilds()) GTEST_SKIP() << "an update is killed here; the build variant has nothing to add";
  Snapshot reference = Reference();
  MakeProfile("left");
  Ok({"-p", "left", "-a", "bd"});
  auto rows = [&] {
    std::vector<std::vector<std::string>> result = Query("left", "select count(*) from main_table");
    return result.empty() || result[0].empty() ? std::string("none") : result[0][0];
  };
  EXPECT_EQ(rows(), std::to_string(kFirstLines));
  WriteLog("left", kAllLines);
  Killed("left", "ud", "commit");
  // The killed update's rows are in the table, uncommitted.
  EXPECT_EQ(rows(), std::to_string(kAllLines));
  Ok({"-p", "left", "-a", "ud"});
  EXPECT_EQ(rows(), std::to_string(kAllLines));
  Snapshot after = Take("left");
  EXPECT_EQ(after, reference) << "after:\n" << after << "\nreference:\n" << reference;
  // An update with nothing new keeps every row.
  Ok({"-p", "left", "-a", "ud"});
  EXPECT_EQ(rows(), std::to_string(kAllLines));
}

INSTANTIATE_TEST_SUITE_P(BackEnds, DatabaseCrashTest,
                         ::testing::Combine(::testing::Values("internal_sql", "mysql"),
                                            ::testing::Values("build", "update")),
                         [](const ::testing::TestParamInfo<CrashParam>& info) {
                           return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
                         });

}  // namespace
