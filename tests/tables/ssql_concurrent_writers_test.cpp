// Statements that write one table from two processes at once: the second writer waits
// for the first, so every row of both arrives, strings included.
#include <sys/wait.h>
#include <unistd.h>

#include "core/async_io_manager.h"
#include "core/numbers.h"
#include "ssql_execution_support.h"
#include "tables/table_write_lock.h"

namespace {

using Rows = std::vector<std::string>;

// Runs each statement in a process of its own on the tables of the scratch folder, all
// started at the same moment; the exit status of each (0 when the statement ran).
std::vector<int> RunAtOnce(ThreadStruct* ts, const std::string& folder, const std::vector<std::string>& statements) {
  // What this process wrote reaches the files before the others read them.
  wait_for_async_io_to_finish(ts);
  int start[2];
  if (pipe(start) != 0) return {};
  std::vector<pid_t> children;
  for (const std::string& statement : statements) {
    pid_t child = StartStatementProcess(folder, statement, start[0], start[1]);
    if (child < 0) break;
    children.push_back(child);
  }
  close(start[0]);
  std::string go(children.size(), 'g');
  if (write(start[1], go.data(), go.size()) != static_cast<ssize_t>(go.size())) ADD_FAILURE() << "no start signal";
  close(start[1]);
  std::vector<int> results;
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    results.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  return results;
}

}  // namespace

struct ConcurrentWritersTest : SSQLExecutionTest {};

TEST_F(ConcurrentWritersTest, TwoInsertsIntoOneTableKeepEveryRow) {
  const int64_t n = 20000;
  std::vector<std::vector<Cell>> rows;
  for (int64_t i = 0; i < n; i++) rows.push_back({i, i % 7, std::string("text ") + std::to_string(i % 100)});
  Fill("src", {{"id", "int"}, {"g", "int"}, {"s", "varchar"}}, rows);
  Run("create table cc (id int, g int, s varchar(20))");

  const std::string insert = "insert into cc select id, g, s from src";
  EXPECT_EQ(RunAtOnce(ts, dir.str(), {insert, insert}), (std::vector<int>{0, 0}));
  EXPECT_EQ(Iterated("select count(*) from cc"), (Rows{std::to_string(2 * n)}));
  // Each source row arrived twice, with its own text.
  EXPECT_EQ(Iterated("select count(*) from cc where s = 'text 42'"), (Rows{std::to_string(2 * n / 100)}));
  EXPECT_EQ(Iterated("select g, count(id), sum(id) from cc where id >= 19990 group by g order by g limit 1"),
            (Rows{"0|4|79982"}));
  // The lock files went with their last holders.
  EXPECT_FALSE(fs::exists(dir.path / "db" / "main" / "TableLocks" / "cc.lock"));

  // A CREATE TABLE ... SELECT and a DELETE FROM of the same table at once: one after the
  // other, in whichever order (either way the rows of g = 1 are left once), never a
  // mixture.
  EXPECT_EQ(RunAtOnce(ts, dir.str(), {"create table cc select id, g, s from src where g = 1", "delete from cc where g != 1"}),
            (std::vector<int>{0, 0}));
  EXPECT_EQ(Iterated("select count(g), sum(g) from cc"), (Rows{"2857|2857"}));
}

// The lock folder is not looked at before each statement: a writer creates its lock file
// and makes the folder only when that fails, so a folder an erase took is made again.
TEST_F(ConcurrentWritersTest, AWriterMakesTheLockFolderAgainWhenItIsGone) {
  fs::path locks = dir.path / "db" / "main" / "TableLocks";
  Fill("one", {{"a", "int"}}, {{int64_t{1}}});
  Run("create table gone (a int)");
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    fs::remove_all(locks);
    Run("insert into gone select a from one");
    EXPECT_TRUE(fs::is_directory(locks));
    EXPECT_FALSE(fs::exists(locks / "gone.lock"));
  }
  EXPECT_EQ(Iterated("select count(*) from gone"), (Rows{"2"}));
}

// A drop that finds a table's folder missing hands that answer to the making that
// follows only while the thread still holds the table's write lock, which any other
// writer takes first. Another process's table made between the two without that lock
// held (none taken, or one released and taken again) is seen and opened as it is; one
// held makes the other writer wait until the table made here is written back.
TEST_F(ConcurrentWritersTest, ATableMadeByAnotherProcessBetweenADropAndAMakingIsSeenUnlessTheLockKeptItOut) {
  Fill("src", {{"id", "int"}, {"g", "int"}}, {{int64_t{1}, int64_t{10}}, {int64_t{2}, int64_t{20}}});
  // Makes the table here with one column and one row; the other process's has two and two.
  auto makeOurs = [&](const std::string& name) {
    LocalFileTable* t = Create(name.c_str(), Header({{"a", "int"}}, {{"a.field_name", "a"}}));
    int32_t columns = t->numColumns;
    int64_t rows = t->GetNumRows();
    if (rows == 0) t->SetIntCell(ts, 0, 0, 7);
    release_table(ts, t);
    return std::make_pair(columns, rows);
  };
  enum class Lock { held, releasedAndTakenAgain, none };
  for (Lock lock : {Lock::held, Lock::releasedAndTakenAgain, Lock::none}) {
    SCOPED_TRACE(static_cast<int>(lock));
    // A table of its own for each case: no drop of an earlier one is under way in the
    // background when a writer is forked.
    const std::string name = "made" + std::to_string(static_cast<int>(lock));
    const std::string theirs = "create table " + name + " select id, g from src";
    const fs::path folder = dir.path / "db" / "main" / "Tables" / name;
    const sstring table(name.c_str());
    wait_for_async_io_to_finish(ts);
    if (lock == Lock::none) {
      Table::DropTable(ts, table, false);
      EXPECT_EQ(RunAtOnce(ts, dir.str(), {theirs}), (std::vector<int>{0}));
      EXPECT_EQ(makeOurs(name), std::make_pair(int32_t{2}, int64_t{2}));
      EXPECT_EQ(Iterated("select count(g), sum(g) from " + name), (Rows{"2|30"}));
      continue;
    }
    if (lock == Lock::releasedAndTakenAgain) {
      {
        TableWriteLock first(ts, table);
        Table::DropTable(ts, table, false);
      }
      EXPECT_EQ(RunAtOnce(ts, dir.str(), {theirs}), (std::vector<int>{0}));
      TableWriteLock again(ts, table);
      EXPECT_EQ(makeOurs(name), std::make_pair(int32_t{2}, int64_t{2}));
      continue;
    }
    // Held: the other writer, started before the lock is taken, starts its statement
    // after the drop and waits for the lock; the table made here
    // is new and whole when it gets it, and its own statement replaces it.
    wait_for_async_io_to_finish(ts);
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    pid_t child = StartStatementProcess(dir.str(), theirs, start[0], start[1]);
    close(start[0]);
    ASSERT_GT(child, 0);
    {
      TableWriteLock held(ts, table);
      Table::DropTable(ts, table, false);
      EXPECT_EQ(write(start[1], "g", 1), 1);
      SleepMilliseconds(200);
      EXPECT_FALSE(fs::exists(folder));
      EXPECT_EQ(makeOurs(name), std::make_pair(int32_t{1}, int64_t{0}));
      EXPECT_EQ(Iterated("select count(a), sum(a) from " + name), (Rows{"1|7"}));
      int status = 0;
      EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the other writer went ahead of the lock";
    }
    close(start[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Iterated("select count(g), sum(g) from " + name), (Rows{"2|30"}));
  }
}
