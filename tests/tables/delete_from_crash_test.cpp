// A process that dies in the middle of DELETE FROM leaves the table whole: the old rows
// before the new table took its place, the new rows after. The work folder it leaves
// goes with the next rebuild of the table.
#include <sys/wait.h>
#include <unistd.h>

#include "core/async_io_manager.h"
#include "ssql_execution_support.h"
#include "tables/table_rebuild.h"

namespace {

using Rows = std::vector<std::string>;

const char* crashStage = nullptr;

void CrashAt(const char* stage) {
  if (strcmp(stage, crashStage) == 0) _exit(0);
}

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
    fflush(stdout);
    // The child has this thread alone: a lock the file writer's thread held at the fork
    // (it deletes the folders earlier rebuilds left) would never be given back there.
    // Stop that thread first; the child and this process start a writer again when needed.
    destroy_async_io_manager(ts);
    allow_async_io_after_stop();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      crashStage = stage;
      SetTableRebuildHook(CrashAt);
      try {
        auto q = ParseSSQL(ts, "delete from t where x = 1");
        q->Execute(ts, false);
      } catch (...) {
        _exit(3);
      }
      _exit(4);  // the hook never fired
    }
    int status = 0;
    ASSERT_TRUE(WaitForChild(child, std::chrono::seconds(60), &status))
        << "the process deleting from the table did not end within a minute";
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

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
