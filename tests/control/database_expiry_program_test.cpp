// Removing data (remove_database_data) and importing a text export (import_database)
// with QuorlinCL, on a profile whose database has the filter internal_optimize and a
// cross-reference group: both end with the filter pass over every row, which makes the
// cross-reference tables (and the removal with a purge, the hierarchies) anew. What they
// leave is compared with a database built directly from the same log lines and with the
// main table grouped by the group's keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "program_fixture.h"

namespace {

namespace fs = std::filesystem;

// 40 lines of the sample log; from line 28 on they are moved to 19/May/2015.
std::vector<std::string> SampleLines() { return SampleLogLines(40, 28); }

const char* const kDatabaseAdditions = R"cfg(
    filters = {
      internal_optimize = {
        expression = "internal_optimize_current_database_filter_row()"
      }
    }
    cross_reference_groups = {
      pages = { fields = { page ; server_response ; bytes ; } }
    }
)cfg";

// A date filter of one day ("19/May/2015" keeps that day); it also records the text it
// was given, so that a test can see that the text arrived whole.
const char* const kDateFilterTemplate =
    "subroutine(get_date_filter_info(string date_filter, string result, bool b, string earliest, string latest), (\n"
    "  volatile.received_date_filter = date_filter;\n"
    "  volatile.pv_date_filter_info.expression = '(date_time >= \"' . substr(date_filter, 0, 11) . "
    "' 00:00:00\") and (date_time <= \"' . substr(date_filter, 0, 11) . ' 23:59:59\")';\n"
    "));\n";

using Totals = PageStatusTotals;

class DatabaseExpiryProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    WriteFileText(data / "templates" / "util" / "date_filter" / "get_date_filter_info.cfv", kDateFilterTemplate);
  }

  // A profile made from the log, with the filter and the group added.
  void MakeProfile(const std::string& name, const fs::path& log) {
    fs::path file = CreateProfile(name, log);
    std::string text = ReadFileText(file);
    ASSERT_NO_FATAL_FAILURE(AddToProfileDatabase(text, kDatabaseAdditions));
    WriteFileText(file, text);
  }

  // The whole cross-reference table, folders and all-status rows included.
  Totals XrefTotals(const std::string& profile) {
    return ByKey(profile, "select page, server_response, bytes from xref0");
  }

  // The cross-reference rows of the keys the main table has (no folder of pages and a
  // real status) hold the sums of the main table's rows of that key.
  void ExpectXrefIsTheGroupByOfTheMainTable(const std::string& profile) {
    Totals main = MainTotals(profile);
    Totals xref = XrefTotals(profile);
    ASSERT_FALSE(main.empty());
    for (const auto& [key, sums] : main) {
      if (key.first.empty() || key.first.back() == '/') continue;
      ASSERT_TRUE(xref.count(key)) << key.first << " " << key.second;
      EXPECT_EQ(xref[key], std::vector<int64_t>{sums[1]}) << key.first << " " << key.second;
    }
  }

  // The hierarchy of a field as parent text -> child texts, whatever the item numbers.
  std::map<std::string, std::set<std::string>> Hierarchy(const std::string& profile, const std::string& field) {
    std::map<std::string, std::set<std::string>> tree;
    std::string parent;
    static const std::regex kParent(R"(^Sub\w+s of (.*):$)");
    for (const std::string& line : Lines(Ok({"-p", profile, "-a", "ps", "-field_name", field}).output)) {
      std::smatch m;
      if (std::regex_match(line, m, kParent)) {
        parent = m[1];
      } else if (line.rfind("  \"", 0) == 0) {
        tree[parent].insert(line.substr(2));
      }
    }
    return tree;
  }

  int64_t RowCount(const std::string& profile) {
    auto rows = Query(profile, "select count(loadorder) from main_table");
    return rows.size() == 1 && rows[0].size() == 1 ? std::stoll(rows[0][0]) : -1;
  }
};

// A date filter keeps exactly the rows of its day; the cross-reference table is then the
// one a build of only those lines makes. With the purge, the dictionaries and the
// hierarchies are those of that build too.
TEST_F(DatabaseExpiryProgramTest, RemovingByDateFilterLeavesWhatABuildOfTheKeptLinesHas) {
  std::vector<std::string> lines = SampleLines();
  std::vector<std::string> kept(lines.begin() + 28, lines.end());
  MakeProfile("cut", WriteLog("all.log", lines));
  MakeProfile("purged", WriteLog("all.log", lines));
  MakeProfile("kept", WriteLog("kept.log", kept));
  for (const char* profile : {"cut", "purged", "kept"}) Ok({"-p", profile, "-a", "bd"});
  ASSERT_EQ(RowCount("cut"), 40);

  Ok({"-p", "cut", "-a", "rdd", "-df", "19/May/2015"});
  Ok({"-p", "purged", "-a", "rdd", "-df", "19/May/2015", "volatile.purge_unused_items", "true"});
  for (const char* profile : {"cut", "purged"}) {
    SCOPED_TRACE(profile);
    EXPECT_EQ(RowCount(profile), 12);
    EXPECT_EQ(MainTotals(profile), MainTotals("kept"));
    EXPECT_EQ(XrefTotals(profile), XrefTotals("kept"));
    ExpectXrefIsTheGroupByOfTheMainTable(profile);
  }
  // Only the purge forgets the items of the removed rows.
  EXPECT_GT(Items("cut", "page").size(), Items("kept", "page").size());
  for (const char* field : {"page", "date_time"}) {
    SCOPED_TRACE(field);
    auto items = [&](const std::string& profile) {
      std::set<std::string> texts;
      // Numbers left without an item by the purge are listed as such.
      for (const auto& [number, text] : Items(profile, field))
        if (text.rfind("{no offset", 0) != 0) texts.insert(text);
      return texts;
    };
    EXPECT_EQ(items("purged"), items("kept"));
    EXPECT_EQ(Hierarchy("purged", field), Hierarchy("kept", field));
  }

  // A day without rows removes them all, and the group is empty.
  Ok({"-p", "cut", "-a", "rdd", "-df", "20/May/2015"});
  EXPECT_EQ(RowCount("cut"), 0);
  EXPECT_TRUE(XrefTotals("cut").empty());
}

// An import builds what the export's database had: the same rows, the same cross-
// reference table and the same hierarchies (by text; the numbers of items the
// hierarchy adds may differ).
TEST_F(DatabaseExpiryProgramTest, AnImportHasTheCrossReferencesAndHierarchiesOfTheExportedDatabase) {
  std::vector<std::string> lines = SampleLines();
  fs::path log = WriteLog("all.log", lines);
  MakeProfile("source", log);
  MakeProfile("copy", log);
  Ok({"-p", "source", "-a", "bd"});
  fs::path folder = scratch.path / "export";
  Ok({"-p", "source", "-a", "ed", "-d", folder.string()});
  // The import's steps run in their order, with nothing to warn about.
  ProgramResult imported = Ok({"-p", "copy", "-a", "id", "-d", folder.string()});
  EXPECT_FALSE(Contains(imported.output, "WARNING")) << imported.output;
  // A folder that cannot be made is named in the message, with the reason.
  ProgramResult refused = Run({"-p", "source", "-a", "ed", "-d", (scratch.path / "missing" / "export").string()});
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_TRUE(Contains(refused.output, "Could not create the folder '" + (scratch.path / "missing" / "export").string() +
                                           "' (No such file or directory)"))
      << refused.output;

  EXPECT_EQ(RowCount("copy"), 40);
  EXPECT_EQ(MainTotals("copy"), MainTotals("source"));
  EXPECT_EQ(XrefTotals("copy"), XrefTotals("source"));
  ExpectXrefIsTheGroupByOfTheMainTable("copy");
  for (const char* field : {"page", "date_time"}) EXPECT_EQ(Hierarchy("copy", field), Hierarchy("source", field)) << field;
}

}  // namespace
