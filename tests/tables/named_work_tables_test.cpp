// Work tables a run's statements make by a name it marked, held in memory: they read,
// join and drop as the same table on disk would, leave no folder, belong to the run that
// made them (two runs on threads of one process, same names), and go when the run ends.
#include <barrier>
#include <thread>

#include "ssql_execution_support.h"
#include "tables/named_work_tables.h"

namespace {

struct NamedWorkTablesTest : SSQLExecutionTest {
  // item int, parent int: a small hierarchy.
  void Items() {
    std::vector<std::vector<Cell>> rows;
    const int64_t parents[] = {0, 1, 1, 2, 2, 3, 7, 1};
    for (int64_t i = 0; i < 8; i++) rows.push_back({int64_t{i + 1}, parents[i]});
    rows.push_back({int64_t{9}, kNull});
    Fill("items", {{"item", "int"}, {"parent", "int32"}}, rows);
  }
  // The statements a drill-down runs on a work table w: made from a select with a
  // join, read whole, joined both ways, read as a left join's anti-join, and made again
  // from itself through another work table.
  std::vector<std::vector<std::string>> Drill(const char* w, const char* v) {
    std::vector<std::vector<std::string>> got;
    Run(std::string("create table ") + w + " (itemnum int, up int) select s.item as itemnum, p.parent as up from items s " +
        "inner join items p on p.item = s.parent where s.parent > 0");
    got.push_back(Iterated(std::string("select itemnum, up from ") + w));
    got.push_back(Iterated(std::string("select i.item, r.up from items i inner join ") + w + " r on r.itemnum = i.item"));
    got.push_back(Iterated(std::string("select r.itemnum, sum(i.item) from ") + w +
                           " r left join items i on i.parent = r.itemnum group by r.itemnum"));
    got.push_back(Iterated(std::string("select i.item from items i left join ") + w +
                           " r on r.itemnum = i.item where r.itemnum IS NULL"));
    Run(std::string("create table ") + v + " (itemnum int) select s.item as itemnum from items s inner join " + w +
        " r on r.itemnum = s.parent");
    got.push_back(Iterated(std::string("select itemnum from ") + v));
    return got;
  }
};

TEST_F(NamedWorkTablesTest, AMarkedTableReadsAsOnDiskWithoutAFolderAndGoesWithItsDrop) {
  Items();
  std::vector<std::vector<std::string>> onDisk;
  ASSERT_EQ(RaisedText(ts, [&] { onDisk = Drill("wd", "vd"); }), "<nothing raised>");
  ASSERT_TRUE(fs::exists(TableDir("wd")));
  ASSERT_EQ(onDisk[0].size(), 7u);

  HoldNamedWorkTableInMemory(ts, sstring("wm"));
  HoldNamedWorkTableInMemory(ts, sstring("vm"));
  std::vector<std::vector<std::string>> inMemory;
  ASSERT_EQ(RaisedText(ts, [&] { inMemory = Drill("wm", "vm"); }), "<nothing raised>");
  EXPECT_EQ(inMemory, onDisk);
  for (const char* name : {"wm", "vm"}) {
    EXPECT_FALSE(fs::exists(TableDir(name))) << name;
    EXPECT_TRUE(IsNamedWorkTableHeld(ts, sstring(name))) << name;
    EXPECT_TRUE(Table::TableExists(ts, sstring(name))) << name;
  }
  // Read again: every statement reads a copy, and the held table stays as it was.
  EXPECT_EQ(Iterated("select itemnum, up from wm"), onDisk[0]);

  // Made anew under the name: the new rows replace the old.
  Run("create table wm (itemnum int, up int) select item as itemnum, parent as up from items where item = 9");
  EXPECT_EQ(Iterated("select itemnum, up from wm"), (std::vector<std::string>{"9|NULL"}));

  // Dropped: gone, also for a drop that requires it; the mark stays for the run.
  Run("drop table wm");
  EXPECT_FALSE(Table::TableExists(ts, sstring("wm")));
  EXPECT_NE(RaisedText(ts, [&] { Run("drop table wm"); }), "<nothing raised>");
  EXPECT_NE(RaisedText(ts, [&] { Iterated("select itemnum from wm"); }), "<nothing raised>");
  EXPECT_TRUE(IsNamedWorkTableMarked(ts, sstring("wm")));
  EXPECT_FALSE(fs::exists(TableDir("wm")));

  // What the run still holds goes when it ends, with its marks.
  EXPECT_TRUE(IsNamedWorkTableHeld(ts, sstring("vm")));
  DropNamedWorkTables(ts);
  EXPECT_FALSE(IsNamedWorkTableHeld(ts, sstring("vm")));
  EXPECT_FALSE(IsNamedWorkTableMarked(ts, sstring("wm")));
  Run("create table wm (itemnum int) select item as itemnum from items");
  EXPECT_TRUE(fs::exists(TableDir("wm")));
}

// A table of other cells than integers, and a table the run did not mark, are made on
// disk as ever; a disk table of a marked name made before is dropped with the name.
TEST_F(NamedWorkTablesTest, OnlyMarkedIntegerTablesStayInMemory) {
  Items();
  Fill("labels", {{"item", "int"}, {"label", "varchar"}}, {{int64_t{1}, Cell("one")}, {int64_t{2}, Cell("two")}});
  HoldNamedWorkTableInMemory(ts, sstring("texts"));
  Run("create table texts (itemnum int, label varchar) select item as itemnum, label from labels");
  EXPECT_TRUE(fs::exists(TableDir("texts")));
  EXPECT_FALSE(IsNamedWorkTableHeld(ts, sstring("texts")));
  Run("create table plain (itemnum int) select item as itemnum from items");
  EXPECT_TRUE(fs::exists(TableDir("plain")));

  // On disk first, then marked and made in memory: the drop takes both.
  HoldNamedWorkTableInMemory(ts, sstring("plain"));
  Run("create table plain (itemnum int) select item as itemnum from items where item < 3");
  EXPECT_TRUE(IsNamedWorkTableHeld(ts, sstring("plain")));
  EXPECT_EQ(Iterated("select itemnum from plain"), (std::vector<std::string>{"1", "2"}));
  Run("drop table plain");
  wait_for_async_io_to_finish(ts);
  EXPECT_FALSE(Table::TableExists(ts, sstring("plain")));
  EXPECT_FALSE(IsNamedWorkTableHeld(ts, sstring("plain")));
  DropNamedWorkTables(ts);
}

// A statement that reads a held table is never tried for a split over subprocesses: no
// subprocess could read the table. (The profile splits from one row on; never_split_queries
// keeps any split from starting, so that only the attempt shows.)
TEST_F(NamedWorkTablesTest, AStatementThatReadsAHeldTableIsNeverSplit) {
  Items();
  config_set_string(ts, profile, "database.tuning.split_queries.method", "threads");
  config_set_string(ts, profile, "database.tuning.split_queries.number_of_threads", "2");
  config_set_integer(ts, root, "volatile.split_queries_minimum_rows", 1);
  Switch("never_split_queries", true);
  HoldNamedWorkTableInMemory(ts, sstring("kept"));
  Run("create table kept (itemnum int) select item as itemnum from items where item > 5");
  ASSERT_TRUE(IsNamedWorkTableHeld(ts, sstring("kept")));
  struct Case {
    const char* statement;
    bool readsHeld;
    const char* sum;
  };
  for (const Case& c : {Case{"select sum(i.item) from items i inner join kept r on r.itemnum = i.item", true, "30"},
                        Case{"select sum(itemnum), max(itemnum) from kept", true, "30|9"},
                        Case{"select sum(item) from items", false, "45"}}) {
    SCOPED_TRACE(c.statement);
    std::vector<std::string> rows;
    TableDebugCapture debug(ts);
    EXPECT_EQ(RaisedText(ts, [&] {
                auto q = ParseSSQL(ts, c.statement);
                Table* result = q->Execute(ts, true);
                rows = TableRows(result);
                release_table(ts, result);
              }),
              "<nothing raised>");
    EXPECT_EQ(rows, std::vector<std::string>{c.sum});
    EXPECT_EQ(debug.Count("TryMultiprocessorExecute"), 1) << debug.out.str();
    EXPECT_EQ(debug.Count("does not match any known multiprocessor split pattern"), c.readsHeld ? 0 : 1)
        << debug.out.str();
  }
  DropNamedWorkTables(ts);
}

// Two runs on threads of one process make, read and drop work tables of the same names
// at once: each reads only its own rows, and one run's end leaves the other's tables.
TEST_F(NamedWorkTablesTest, RunsOnTwoThreadsHoldTheirOwnTablesOfTheSameNames) {
  Items();
  constexpr int kRounds = 40;
  std::barrier sync(2);
  std::vector<std::string> failures[2];
  auto run = [&](int64_t self) {
    ThreadStruct own(c.gs);
    ThreadStruct* t = &own;
    std::vector<std::string>& failed = failures[self];
    auto rows = [&](const std::string& statement) {
      auto q = ParseSSQL(t, statement);
      q->PrepareSelect(t);
      q->StartResultIteration(t);
      std::vector<int64_t> values;
      while (SSQLResultRow* row = q->GetNextResultRow(t)) {
        values.push_back(row->GetIntValue(t, 0));
        delete row;
      }
      return values;
    };
    auto exec = [&](const std::string& statement) {
      auto q = ParseSSQL(t, statement);
      release_table(t, q->Execute(t, false));
    };
    for (int round = 0; round < kRounds; round++) try {
      // Thread 0 keeps the items up to 4, thread 1 those from 5 on.
      const std::string condition = self == 0 ? "item <= 4" : "item >= 5";
      HoldNamedWorkTableInMemory(t, sstring("shared_rows"));
      exec("create table shared_rows (itemnum int) select item as itemnum from items where " + condition);
      sync.arrive_and_wait();
      std::vector<int64_t> got = rows("select i.item from items i inner join shared_rows r on r.itemnum = i.item");
      std::vector<int64_t> wanted = self == 0 ? std::vector<int64_t>{1, 2, 3, 4} : std::vector<int64_t>{5, 6, 7, 8, 9};
      if (got != wanted) failed.push_back("round " + std::to_string(round) + ": other rows");
      const bool endsFirst = self == round % 2;
      if (endsFirst) DropNamedWorkTables(t);
      sync.arrive_and_wait();
      if (IsNamedWorkTableHeld(t, sstring("shared_rows")) == endsFirst)
        failed.push_back("round " + std::to_string(round) + ": held after the other run's end or its own");
      DropNamedWorkTables(t);
      sync.arrive_and_wait();
    } catch (const sstring& raised) {
      failed.push_back(raised.text);
      t->ClearError();
      sync.arrive_and_drop();
      break;
    }
  };
  std::thread first(run, 0);
  std::thread second(run, 1);
  first.join();
  second.join();
  for (const std::vector<std::string>& failed : failures) EXPECT_EQ(failed.size(), 0u) << (failed.empty() ? "" : failed.front());
  EXPECT_FALSE(fs::exists(TableDir("shared_rows")));
}

}  // namespace
