// A process that dies in the middle of DELETE FROM leaves the table whole: the old rows
// before the new table took its place, the new rows after. The work folder it leaves
// goes with the next rebuild of the table.
#include <sys/wait.h>
#include <unistd.h>

#include "core/async_io_manager.h"
#include "ssql_execution_support.h"

namespace {

using Rows = std::vector<std::string>;

}  // namespace

struct DeleteFromCrashTest : SSQLExecutionTest {
  std::vector<std::string> HiddenFolders() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(TablesDir()))
      if (entry.path().filename().string()[0] == '.') names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_F(DeleteFromCrashTest, AProcessKilledMidwayLeavesTheOldOrTheNewTable) {
  std::vector<std::vector<Cell>> rows;
  for (int64_t i = 0; i < 30; i++) rows.push_back({i, i % 3, Cell("text " + std::to_string(i))});
  const Rows kept = [] {
    Rows r;
    for (int64_t i = 0; i < 30; i++)
      if (i % 3 != 1) r.push_back(std::to_string(i) + "|" + std::to_string(i % 3) + "|text " + std::to_string(i));
    return r;
  }();
  for (const char* stage : {"copied", "swapped", "done"}) {
    SCOPED_TRACE(stage);
    Fill("t", {{"id", "int"}, {"x", "int"}, {"s", "varchar"}}, rows);
    Run("create index ix on t (x)");
    Rows before = Contents("t");
    // What this process wrote reaches the files before the other process reads them.
    wait_for_async_io_to_finish(ts);
    pid_t child = StartStatementProcess(dir.str(), "delete from t where x = 1", -1, -1, stage);
    ASSERT_GE(child, 0);
    int status = 0;
    ASSERT_TRUE(WaitForChild(child, std::chrono::seconds(60), &status))
        << "the process deleting from the table did not end within a minute";
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kEndedAtTheStage);

    bool swapped = strcmp(stage, "copied") != 0;
    EXPECT_EQ(Contents("t"), swapped ? kept : before);
    // The table answers queries, through its index too.
    EXPECT_EQ(Iterated("select count(*) from t where x = 2"), (Rows{"10"}));
    EXPECT_EQ(Iterated("select count(*) from t where x = 1"), (Rows{swapped ? "0" : "10"}));
    EXPECT_EQ(HiddenFolders().size(), strcmp(stage, "done") == 0 ? 0u : 1u);

    // The next rebuild of the table clears what the dead process left.
    Run("delete from t where x = 2");
    EXPECT_EQ(Iterated("select count(*) from t"), (Rows{swapped ? "10" : "20"}));
    EXPECT_EQ(HiddenFolders(), std::vector<std::string>{});
  }
}
