// A database build run inside this process, and the tables it wrote opened afterwards in
// the same process: each opening sees the information the build left on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/program_fixture.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "program/database_actions.h"
#include "tables/local_file_table.h"
#include "tables/profile_database_access.h"
#include "tables/table_factory.h"

namespace fs = std::filesystem;

namespace {

class BuildInThisProcessTest : public ProgramTest {};

// A build of five lines writes the main table's information (every index at 0 rows)
// and rewrites it with each index at 5 rows: as many bytes, so in place. Where file
// times are coarse (one clock tick), both writes and the build's read between them can
// fall in one tick and leave inode, size and times alike; the comparison here leaves
// the times out, as such a kernel shows them. An opening after the build, in the same
// process, reads the counts on disk, not those kept from before the rewrite (with which
// the next indexed query would index the rows again).
TEST_F(BuildInThisProcessTest, TheTablesOpenWithTheInformationTheBuildRewroteInPlace) {
  CreateProfileFromLines("tiny", SampleLogLines(5));
  DataDirectoryContext c{data.string()};
  struct CoarseTimes {
    CoarseTimes() { CompareTableInformationWithoutTimes(true); }
    ~CoarseTimes() { CompareTableInformationWithoutTimes(false); }
  } coarse;
  c.gs->currentProfile = c.gs->profiles->GetSubnode(c.ts, "tiny");
  config_set_string(c.ts, c.gs->commandLine, "action", "build_database");
  BuildDatabase(c.ts);

  const fs::path info = data / "Databases" / "tiny" / "main" / "Tables" / "main_table" / "info.cfg";
  const std::string onDisk = ReadFileText(info);
  ASSERT_NE(onDisk.find("rows_indexed = 5"), std::string::npos) << onDisk;
  ASSERT_EQ(onDisk.find("rows_indexed = 0"), std::string::npos) << onDisk;

  OpenProfileDatabase(c.ts, true);
  LocalFileTable* table = NewLocalFileTable(c.ts, nullptr, "main_table", false, true, nullptr, false, 0);
  ConfigNode* indices = table->infoNode->GetSubnode(c.ts, "indices", false, false);
  std::vector<std::string> counts;
  for (int64_t i = 0; indices != nullptr && i < indices->NumNodes(c.ts); i++) {
    ConfigNode* rows = indices->SubnodeAt(i)->GetSubnode(c.ts, "rows_indexed", false, false);
    counts.push_back(std::string(indices->SubnodeAt(i)->GetName()) + "=" +
                     (rows == nullptr ? "(none)" : rows->GetStringValue(c.ts)));
  }
  release_table(c.ts, table);
  ASSERT_FALSE(counts.empty());
  for (const std::string& count : counts) EXPECT_EQ(count.substr(count.find('=') + 1), "5") << count;
}

}  // namespace
