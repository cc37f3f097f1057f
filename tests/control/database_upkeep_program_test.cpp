// Looking after a built database with QuorlinCL: its status through get_database_info,
// erasing it through erase_database, dropping the work tables of tasks that are gone,
// the integrity checks and the rebuilds of hierarchies and main-table indices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "program_fixture.h"

namespace {

namespace fs = std::filesystem;

// Actions that call the database built-ins from configuration code.
const char* kUpkeepActions = R"(
  show_database_info = {
    shortcut = "sdi"
    expression = `node info = get_database_info("web", true); node_as_string(info)`
  }
  show_database_info_without_dates = {
    shortcut = "sdin"
    expression = `node info = get_database_info("web", false); node_as_string(info)`
  }
  erase_web_database = {
    shortcut = "ewd"
    expression = `erase_database("web")`
  }
)";

class DatabaseUpkeepProgramTest : public ProgramTest {
 protected:
  static void TearDownTestSuite() {
    delete built;
    built = nullptr;
  }

  // The profile of BuildWeb built once in the process, in a data directory of its own set
  // up as a test's, by the first test that asks for it (its failures are that test's; a
  // later test fails with what went wrong). Each test works on a copy of its own.
  struct Built {
    std::unique_ptr<SharedBuild<DatabaseUpkeepProgramTest>> builder;
    std::string failure;
  };
  static Built* built;

  void SetUp() override {
    ProgramTest::SetUp();
    std::string actions = ReadFileText(data / "actions.cfg");
    actions.insert(actions.rfind('}'), kUpkeepActions);
    WriteFileText(data / "actions.cfg", actions);
  }

  // Profile "web" from 20 lines of the sample log, the last five moved to 19/May/2015,
  // built: in this test's data directory, a copy of the one built for the suite.
  void BuildWeb() {
    if (built == nullptr) {
      built = new Built{std::make_unique<SharedBuild<DatabaseUpkeepProgramTest>>(), ""};
      built->builder->Prepare();
      if (!HasFatalFailure()) built->builder->BuildProfile("web", SampleLogLines(20, 15));
      if (HasFailure()) built->failure = "the profile's build failed in an earlier test";
    }
    ASSERT_TRUE(built->failure.empty()) << built->failure;
    CopyBuiltProfile(built->builder->data, "web");
  }

  fs::path Main() { return data / "Databases" / "web" / "main"; }

  // The tables of the internal_sql database (its folders).
  std::set<std::string> Tables() {
    std::set<std::string> names;
    if (!fs::exists(Main() / "Tables")) return names;
    for (const auto& entry : fs::directory_iterator(Main() / "Tables")) names.insert(entry.path().filename().string());
    return names;
  }

  void CreateTable(const std::string& name) { Ok({"-p", "web", "-a", "esq", "-sql_query", "create table " + name + " (x int)"}); }

  int64_t RowCount() {
    ProgramResult result = Ok({"-p", "web", "-a", "esq", "-sql_query", "select count(loadorder) from main_table"});
    std::vector<std::string> lines;
    for (const std::string& l : Lines(result.output))
      if (!l.empty() && l[0] != '[') lines.push_back(l);
    return lines.size() >= 2 ? std::stoll(lines[1]) : -1;
  }
};

DatabaseUpkeepProgramTest::Built* DatabaseUpkeepProgramTest::built = nullptr;

TEST_F(DatabaseUpkeepProgramTest, DatabaseInfoReportsBuildReadinessAndTheDateRange) {
  AddProfile("web", "Web");
  ProgramResult before = Ok({"-a", "sdi"});
  EXPECT_TRUE(Contains(before.output, "built = \"false\"")) << before.output;
  EXPECT_TRUE(Contains(before.output, "database_is_ready_for_reporting = \"false\"")) << before.output;
  EXPECT_FALSE(Contains(before.output, "earliest_date_time")) << before.output;
  fs::remove(data / "profiles" / "web.cfg");

  BuildWeb();
  std::string infoBefore = ReadFileText(Main() / "info.cfg");
  ProgramResult info = Ok({"-a", "sdi"});
  EXPECT_TRUE(Contains(info.output, "profile_name = \"web\"")) << info.output;
  EXPECT_TRUE(Contains(info.output, "built = \"true\"")) << info.output;
  EXPECT_TRUE(Contains(info.output, "database_is_ready_for_reporting = \"true\"")) << info.output;
  EXPECT_TRUE(Contains(info.output, "earliest_date_time = \"17/May/2015\"")) << info.output;
  EXPECT_TRUE(Contains(info.output, "latest_date_time = \"19/May/2015\"")) << info.output;
  EXPECT_FALSE(Contains(info.output, "no_date_range")) << info.output;
  EXPECT_TRUE(Contains(info.output, "initial_build_done = \"true\"")) << info.output;
  EXPECT_TRUE(Contains(info.output, "last_operation = \"Built the database")) << info.output;

  // The range is cached in the database information, and nothing else there changed.
  std::string infoAfter = ReadFileText(Main() / "info.cfg");
  EXPECT_TRUE(Contains(infoAfter, "cached_date_range")) << infoAfter;
  std::string withoutCache = std::regex_replace(
      infoAfter, std::regex(R"(  cached_date_range = \{[^}]*\} # cached_date_range\r?\n)"), "");
  EXPECT_EQ(withoutCache, infoBefore);
  // Read from the cache: the same answer.
  ProgramResult cached = Ok({"-a", "sdi"});
  EXPECT_TRUE(Contains(cached.output, "latest_date_time = \"19/May/2015\"")) << cached.output;

  ProgramResult fixed = Ok({"-a", "sdin"});
  EXPECT_TRUE(Contains(fixed.output, "earliest_date_time = \"01/Jan/1990\"")) << fixed.output;
  EXPECT_TRUE(Contains(fixed.output, "latest_date_time = \"01/Jan/2010\"")) << fixed.output;
}

// The range is the first and last day that rows use, worked out afresh once the cached
// one is gone: after the build, after an update that adds a later and an earlier day,
// and after statements and a removal that take the first or the last day's rows away.
TEST_F(DatabaseUpkeepProgramTest, TheDateRangeFollowsTheDaysThatRowsUse) {
  std::vector<std::string> lines = SampleLogLines(23, 15);
  fs::path log = scratch.path / "web.log";
  std::string built;
  for (size_t i = 0; i < 20; i++) built += lines[i] + "\n";
  WriteFileText(log, built);
  Ok({"-a", "create_profile", "-log", log.string(), "-name", "web"});
  Ok({"-p", "web", "-a", "bd"});
  auto range = [&] {
    std::string output = Ok({"-a", "sdi"}).output;
    std::smatch first, last;
    std::regex_search(output, first, std::regex("earliest_date_time = \"([^\"]*)\""));
    std::regex_search(output, last, std::regex("latest_date_time = \"([^\"]*)\""));
    EXPECT_FALSE(Contains(output, "no_date_range")) << output;
    return std::string(first.size() > 1 ? first[1].str() : "") + " - " + (last.size() > 1 ? last[1].str() : "");
  };
  // A statement that deletes rows leaves a cached range as it was: the range is then
  // worked out again, as after a build, once the cache is gone.
  auto uncachedRange = [&] {
    std::string info = ReadFileText(Main() / "info.cfg");
    WriteFileText(Main() / "info.cfg",
                  std::regex_replace(info, std::regex(R"(  cached_date_range = \{[^}]*\} # cached_date_range\r?\n)"), ""));
    return range();
  };
  auto loadOrders = [&] {
    std::vector<std::string> values;
    for (const auto& row : EsqRows(Ok({"-p", "web", "-a", "esq", "-sql_query", "select loadorder from main_table"}).output))
      if (!row.empty()) values.push_back(row[0]);
    return values;
  };
  EXPECT_EQ(range(), "17/May/2015 - 19/May/2015");

  // Two lines of a later day, then one of an earlier day.
  std::ofstream(log, std::ios::app) << std::regex_replace(lines[20], std::regex("19/May/2015"), "21/May/2015") << "\n"
                                    << std::regex_replace(lines[21], std::regex("19/May/2015"), "21/May/2015") << "\n"
                                    << std::regex_replace(lines[22], std::regex("19/May/2015"), "12/May/2015") << "\n";
  Ok({"-p", "web", "-a", "ud"});
  ASSERT_EQ(RowCount(), 23);
  EXPECT_EQ(range(), "12/May/2015 - 21/May/2015");
  EXPECT_EQ(uncachedRange(), "12/May/2015 - 21/May/2015");

  // The earliest day's only row goes.
  std::vector<std::string> orders = loadOrders();
  ASSERT_EQ(orders.size(), 23u);
  Ok({"-p", "web", "-a", "esq", "-sql_query", "delete from main_table where loadorder = " + orders[22]});
  EXPECT_EQ(RowCount(), 22);
  EXPECT_EQ(range(), "12/May/2015 - 21/May/2015");
  EXPECT_EQ(uncachedRange(), "17/May/2015 - 21/May/2015");

  // The latest day's rows go.
  Ok({"-p", "web", "-a", "esq", "-sql_query", "delete from main_table where loadorder >= " + orders[20]});
  EXPECT_EQ(RowCount(), 20);
  EXPECT_EQ(uncachedRange(), "17/May/2015 - 19/May/2015");

  // A removal clears the cached range itself; taking the last day leaves the first.
  Ok({"-p", "web", "-a", "rdd", "-f", "date_time >= \"19/May/2015 00:00:00\""});
  EXPECT_EQ(RowCount(), 15);
  EXPECT_EQ(range(), "17/May/2015 - 17/May/2015");
}

// While a writing action runs, the database information names it as the writer from the
// task list (its locks say that a writer runs), also when its mark in the database folder
// is gone; before it starts and once it has ended, with its task's files still in the IPC
// folder, nothing names it.
TEST_F(DatabaseUpkeepProgramTest, DatabaseInfoNamesTheWriterThatRunsNow) {
  BuildWeb();
  auto named = [&]() {
    std::string output = Ok({"-a", "sdin"}).output;
    std::smatch m;
    return std::regex_search(output, m, std::regex(R"re(writing_task_id = "([0-9]*)")re")) ? m[1].str() : std::string();
  };
  fs::remove(Main() / "writing_task_id");
  EXPECT_EQ(named(), "");
  StartedProgram writer =
      Start({"-p", "web", "-a", "rdh", "-field_name", "page"}, {{"QUORLIN_TEST_STOP_AT", "rebuild"}});
  int status = 0;
  ASSERT_EQ(waitpid(writer.pid, &status, WUNTRACED), writer.pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "the writer ended before its stop point";
  std::string id = std::to_string(writer.pid);
  ASSERT_TRUE(fs::exists(data / "IPC" / ("Task-" + id + "-WritingDB")));
  fs::remove(Main() / "writing_task_id");
  EXPECT_EQ(named(), id);
  kill(writer.pid, SIGCONT);
  ProgramResult done = FinishQuorlin(writer);
  EXPECT_EQ(done.exitCode, 0) << done.output;
  fs::remove(Main() / "writing_task_id");
  EXPECT_TRUE(fs::exists(data / "IPC" / ("Task-" + id + "-WritingDB")));
  EXPECT_EQ(named(), "");
}

TEST_F(DatabaseUpkeepProgramTest, CleanUpDropsOnlyTheWorkTablesOfTasksThatAreGone) {
  BuildWeb();
  HeldFileLock live(data / "IPC" / "Task-4712-Lock");
  for (const char* name : {"rows_3_4711", "rows_3", "blitmp_abc", "rows_x", "filtertmp_4711_2", "_select_result_4712_1",
                           "blitmp_4711x"})
    CreateTable(name);
  std::set<std::string> before = Tables();
  ASSERT_TRUE(before.count("rows_3_4711"));

  ProgramResult cleaned = Ok({"-p", "web", "-a", "cud", "-v", "c"});
  EXPECT_TRUE(Contains(cleaned.output, "Dropping table 'rows_3_4711' because it is a temporary table, and its parent "
                                       "process (4711) is not running"))
      << cleaned.output;
  std::set<std::string> after = Tables();
  EXPECT_FALSE(after.count("rows_3_4711"));
  EXPECT_FALSE(after.count("filtertmp_4711_2"));
  // No id, another program's names, and a task that still runs.
  for (const char* kept : {"rows_3", "blitmp_abc", "rows_x", "_select_result_4712_1", "blitmp_4711x", "main_table"})
    EXPECT_TRUE(after.count(kept)) << kept;
  EXPECT_EQ(RowCount(), 20);
}

TEST_F(DatabaseUpkeepProgramTest, EraseDatabaseLeavesNoTableAndNoMainFolder) {
  BuildWeb();
  CreateTable("rows_3_4711");
  Ok({"-a", "ewd"});
  EXPECT_FALSE(fs::exists(Main()));
  EXPECT_TRUE(Tables().empty());
  // Erasing what is gone already does nothing; a build fills the database again.
  Ok({"-a", "ewd"});
  Ok({"-p", "web", "-a", "bd"});
  EXPECT_EQ(RowCount(), 20);
}

TEST_F(DatabaseUpkeepProgramTest, EraseRefusesAFolderOutsideTheProfilesPlaceAndAnotherCurrentProfile) {
  BuildWeb();
  // The database folder becomes a link to a folder elsewhere: an erase must not follow
  // it.
  fs::path elsewhere = scratch.path / "elsewhere";
  fs::rename(data / "Databases" / "web", elsewhere);
  fs::create_directory_symlink(elsewhere, data / "Databases" / "web");
  ProgramResult refused = Run({"-a", "ewd"});
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_TRUE(Contains(refused.output, "is not erased")) << refused.output;
  EXPECT_TRUE(fs::exists(elsewhere / "main" / "info.cfg"));
  fs::remove(data / "Databases" / "web");
  fs::rename(elsewhere, data / "Databases" / "web");

  // With another profile current, erase_database("web") does not erase that one's.
  AddProfile("other", "Other");
  ProgramResult wrong = Run({"-p", "other", "-a", "ewd"});
  EXPECT_NE(wrong.exitCode, 0);
  EXPECT_TRUE(Contains(wrong.output, "cannot be erased while profile 'other' is the current one")) << wrong.output;
  EXPECT_TRUE(fs::exists(Main() / "info.cfg"));
  EXPECT_EQ(RowCount(), 20);
}

TEST_F(DatabaseUpkeepProgramTest, IntegrityChecksPrintWhatTheyCounted) {
  BuildWeb();
  ProgramResult main = Ok({"-p", "web", "-a", "cmti"});
  EXPECT_TRUE(Contains(main.output, "Done checking main table integrity: 20 rows checked\n0 errors found\n")) << main.output;
  EXPECT_FALSE(Contains(main.output, "!!!")) << main.output;

  ProgramResult items = Ok({"-p", "web", "-a", "cii"});
  EXPECT_TRUE(Contains(items.output, "Checking integrity of itemnums for 'web")) << items.output;
  EXPECT_TRUE(Contains(items.output, "Checking itemnums for page\n")) << items.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(items.output, m, std::regex(R"(Done checking main table integrity: (\d+) items checked)")))
      << items.output;
  EXPECT_GT(std::stoll(m[1]), 20);
  EXPECT_TRUE(Contains(items.output, "\n0 errors found")) << items.output;

  ProgramResult one = Ok({"-p", "web", "-a", "cii", "-volatile.check_only_dbfield", "page"});
  EXPECT_TRUE(Contains(one.output, "Not checking field host, because volatile.check_only_dbfield=page")) << one.output;
  EXPECT_FALSE(Contains(one.output, "Checking itemnums for host")) << one.output;

  // The stand-ins of the old version's actions change nothing.
  ProgramResult merge = Run({"-p", "web", "-a", "md"});
  EXPECT_NE(merge.exitCode, 0);
  EXPECT_TRUE(Contains(merge.output, "Database merge is not supported in SQL")) << merge.output;
  Ok({"-p", "web", "-a", "c70d"});
  EXPECT_EQ(RowCount(), 20);
}

TEST_F(DatabaseUpkeepProgramTest, RebuildsOfHierarchiesAndIndicesWorkOnTheNamedField) {
  BuildWeb();
  std::string subitems = ReadFileText(Main() / "hierarchies" / "page.cfg");
  auto subitemCount = [&] {
    ProgramResult result = Ok({"-p", "web", "-a", "esq", "-sql_query", "select count(subitem) from pagesubitem"});
    std::vector<std::string> lines;
    for (const std::string& l : Lines(result.output))
      if (!l.empty() && l[0] != '[') lines.push_back(l);
    return lines.size() >= 2 ? lines[1] : std::string();
  };
  std::string count = subitemCount();
  ASSERT_FALSE(count.empty());
  // From scratch, one field: the same rows again.
  Ok({"-p", "web", "-a", "rdh", "-field_name", "page"});
  EXPECT_EQ(subitemCount(), count);
  EXPECT_EQ(ReadFileText(Main() / "hierarchies" / "page.cfg"), subitems);
  Ok({"-p", "web", "-a", "udht"});
  EXPECT_EQ(subitemCount(), count);
  ProgramResult unknown = Run({"-p", "web", "-a", "udht", "-field_name", "nope"});
  EXPECT_NE(unknown.exitCode, 0);
  EXPECT_TRUE(Contains(unknown.output, "Unknown database field 'nope'")) << unknown.output;

  // The build indexed every field (the profile's internal_optimize); a rebuild of one
  // field's index writes that index alone, a rebuild of all writes every one.
  std::string tableInfo = ReadFileText(Main() / "Tables" / "main_table" / "info.cfg");
  EXPECT_TRUE(Contains(tableInfo, "mt_page")) << tableInfo;
  EXPECT_TRUE(Contains(tableInfo, "mt_host")) << tableInfo;
  // The write times of the files of an index's lists, wherever the table keeps them.
  auto written = [&](const std::string& index) {
    std::map<std::string, fs::file_time_type> times;
    for (const auto& entry : fs::recursive_directory_iterator(Main() / "Tables" / "main_table"))
      if (entry.is_regular_file() && entry.path().parent_path().filename() == index)
        times[entry.path().filename().string()] = fs::last_write_time(entry.path());
    return times;
  };
  auto page = written("mt_page");
  auto host = written("mt_host");
  ASSERT_FALSE(host.empty());
  Ok({"-p", "web", "-a", "rdi", "-field_name", "page"});
  EXPECT_NE(written("mt_page"), page);
  EXPECT_EQ(written("mt_host"), host);
  EXPECT_EQ(RowCount(), 20);
  Ok({"-p", "web", "-a", "rdi"});
  EXPECT_NE(written("mt_host"), host);

  // Without cross-reference groups there is nothing to make, and the rows stay.
  Ok({"-p", "web", "-a", "ucrt"});
  EXPECT_EQ(RowCount(), 20);
}

// Another writer holds the profile's write lock: the hierarchy and cross-reference
// updates wait for it and then do their work, while a rebuild is refused at once.
TEST_F(DatabaseUpkeepProgramTest, HierarchyAndCrossReferenceUpdatesWaitWhileAnotherTaskWrites) {
  BuildWeb();
  // True once the process has ended; it stays unreaped for FinishQuorlin.
  auto ended = [](pid_t pid) {
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  fs::create_directories(data / "Locks" / "web");
  for (const char* action : {"udht", "ucrt"}) {
    auto writer = std::make_unique<HeldFileLock>(data / "Locks" / "web" / "db_write_lock");
    StartedProgram waiting = Start({"-p", "web", "-a", action});
    ProgramResult refused = Run({"-p", "web", "-a", "rdh"});
    EXPECT_NE(refused.exitCode, 0) << refused.output;
    for (int i = 0; i < 20 && !ended(waiting.pid); i++) usleep(100 * 1000);
    EXPECT_FALSE(ended(waiting.pid)) << action;
    writer.reset();
    ProgramResult done = FinishQuorlin(waiting);
    EXPECT_EQ(done.exitCode, 0) << action << "\n" << done.output;
  }
  EXPECT_EQ(RowCount(), 20);
  // With the lock free a rebuild goes through.
  Ok({"-p", "web", "-a", "rdh", "-field_name", "page"});
}

// remove_database_data: the rows the filter selects go, the result names the filter,
// and without any filter every row goes.
TEST_F(DatabaseUpkeepProgramTest, RemoveDatabaseDataDeletesTheSelectedRows) {
  BuildWeb();
  ASSERT_EQ(RowCount(), 20);
  ProgramResult removed = Run({"-p", "web", "-a", "rdd", "-f", "date_time < \"19/May/2015 00:00:00\""});
  ASSERT_EQ(removed.exitCode, 0) << removed.output;
  EXPECT_EQ(RowCount(), 5);
  EXPECT_EQ(ReadFileText(Main() / "lastoperation"),
            "Removed the database rows selected by the filter date_time < \"19/May/2015 00:00:00\"");
  Ok({"-p", "web", "-a", "rdd"});
  EXPECT_EQ(RowCount(), 0);
  EXPECT_EQ(ReadFileText(Main() / "lastoperation"), "Removed the database rows selected by the filter true");
}

}  // namespace

namespace {

// An update that died after its rows reached the main table but before its
// information (and dictionaries) did: the next update drops those rows and reads the
// lines again, so every line is stored once.
TEST_F(DatabaseUpkeepProgramTest, AnUpdateCutShortIsNotStoredTwice) {
  std::vector<std::string> lines = SampleLogLines(30);
  fs::path log = scratch.path / "web.log";
  std::string first;
  for (size_t i = 0; i < 25; i++) first += lines[i] + "\n";
  WriteFileText(log, first);
  Ok({"-a", "create_profile", "-log", log.string(), "-name", "web"});
  Ok({"-p", "web", "-a", "bd"});
  ASSERT_EQ(RowCount(), 25);

  // The committed state before the update.
  fs::path saved = scratch.path / "saved";
  fs::create_directories(saved);
  fs::copy_file(Main() / "info.cfg", saved / "info.cfg");
  fs::copy(Main() / "items", saved / "items", fs::copy_options::recursive);
  std::ofstream(log, std::ios::app) << lines[25] << "\n" << lines[26] << "\n" << lines[27] << "\n";
  Ok({"-p", "web", "-a", "ud"});
  ASSERT_EQ(RowCount(), 28);
  // The rows stay, the information and dictionaries are the committed ones again; a
  // work table of the dead run is left too.
  fs::copy_file(saved / "info.cfg", Main() / "info.cfg", fs::copy_options::overwrite_existing);
  fs::remove_all(Main() / "items");
  fs::copy(saved / "items", Main() / "items", fs::copy_options::recursive);
  CreateTable("rows_1_4711");

  ProgramResult again = Ok({"-p", "web", "-a", "ud"});
  EXPECT_TRUE(Contains(again.output, "3 new log entries accepted")) << again.output;
  EXPECT_EQ(RowCount(), 28);
  EXPECT_FALSE(Tables().count("rows_1_4711"));
  ProgramResult checked = Ok({"-p", "web", "-a", "cmti"});
  EXPECT_TRUE(Contains(checked.output, "28 rows checked\n0 errors found")) << checked.output;
}

}  // namespace

namespace {

// A report process asks for the database while a build (then an update) runs: the
// writer lets it in between two rows with every row so far in the main table, then goes
// on and ends with every line stored once, in load order.
class DatabasePauseProgramTest : public DatabaseUpkeepProgramTest {
 protected:
  std::unique_ptr<HeldFileLock> reportLock;
  std::unique_ptr<HeldFileLock> reader;

  // The report side: a live task that uses the profile's database, holding the lock a
  // waiting report holds.
  void AnnounceReport() {
    fs::create_directories(data / "Locks");
    fs::create_directories(data / "IPC");
    reportLock = std::make_unique<HeldFileLock>(data / "Locks" / "GeneratingReport_web.lock");
    reader = std::make_unique<HeldFileLock>(data / "IPC" / "Task-4999-Lock");
    WriteFileText(data / "IPC" / "Task-4999-UsingDBForProfile", "web");
  }

  // The writer, stopped at its stop point, is let go while a report comes; true once it
  // says the database is ready for the report (else the failure carries its output).
  ::testing::AssertionResult LetTheReportInWhileStopped(StartedProgram& writer) {
    if (!WaitUntilStoppedOrKill(writer))
      return ::testing::AssertionFailure() << "not stopped: " << FinishQuorlin(writer).output;
    AnnounceReport();
    usleep(300 * 1000);
    kill(writer.pid, SIGCONT);
    return WaitForReady(writer);
  }

  void EndReport() {
    reportLock.reset();
    fs::remove(data / "IPC" / "Task-4999-UsingDBForProfile");
    reader.reset();
  }

  // Waits (bounded) until the writer says the database is ready for the report. When it
  // does not, the writer (ended by then, or stopped here) is waited for and the failure
  // carries its output.
  ::testing::AssertionResult WaitForReady(StartedProgram& writer) {
    fs::path ready = data / "IPC" / "GeneratingReport_web_ready";
    auto ended = [&] {
      siginfo_t info = {};
      return waitid(P_PID, static_cast<id_t>(writer.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == writer.pid;
    };
    for (int i = 0; i < 1200 && !fs::exists(ready) && !ended(); i++) usleep(100 * 1000);
    if (fs::exists(ready)) return ::testing::AssertionSuccess();
    if (!ended()) kill(writer.pid, SIGKILL);
    return ::testing::AssertionFailure() << "the writer never paused; it gave:\n" << FinishQuorlin(writer).output;
  }

  // Rows and highest load order of the main table.
  std::pair<int64_t, std::string> CountAndHighest() {
    ProgramResult result =
        Ok({"-p", "web", "-a", "esq", "-sql_query", "select count(loadorder), max(loadorder) from main_table"});
    std::vector<std::string> lines;
    for (const std::string& l : Lines(result.output))
      if (!l.empty() && l[0] != '[') lines.push_back(l);
    if (lines.size() < 2) return {-1, result.output};
    size_t comma = lines[1].find(", ");
    if (comma == std::string::npos) return {-1, result.output};
    return {std::stoll(lines[1].substr(0, comma)), lines[1].substr(comma + 2)};
  }

  // web.log holds the first count of 200 sample lines.
  void WriteSampleLines(size_t count) {
    if (sampleLines.empty()) sampleLines = SampleLogLines(200);
    std::string text;
    for (size_t i = 0; i < count; i++) text += sampleLines[i] + "\n";
    WriteFileText(scratch.path / "web.log", text);
  }

  // The profile "web" made from the first 100 sample lines; returns its text.
  std::string WebProfileOfTheFirstHundredLines() {
    WriteSampleLines(100);
    Ok({"-a", "create_profile", "-log", (scratch.path / "web.log").string(), "-name", "web"});
    return ReadFileText(data / "profiles" / "web.cfg");
  }

  // The profile "clean": profile (web's text) under that name.
  void WriteCleanProfile(std::string profile) {
    profile.replace(profile.find("web = {"), std::string("web = {").size(), "clean = {");
    WriteFileText(data / "profiles" / "clean.cfg", profile);
  }

  // The next update of "web" stores the last 100 of the 200 lines, the main table checks
  // clean, and the cross-reference tables behind the reports hold what the clean run's
  // ("clean", built and updated in one process) hold.
  void ExpectTheNextUpdateToMakeItGood() {
    ProgramResult again = Ok({"-p", "web", "-a", "ud"});
    EXPECT_TRUE(Contains(again.output, "100 new log entries accepted")) << again.output;
    EXPECT_EQ(CountAndHighest(), std::make_pair(int64_t{200}, std::string("200")));
    ProgramResult checked = Ok({"-p", "web", "-a", "cmti"});
    EXPECT_TRUE(Contains(checked.output, "200 rows checked\n0 errors found")) << checked.output;
    for (const char* report : {"page", "server_response", "file_type", "host"}) {
      fs::path mine = scratch.path / (std::string(report) + "-web.csv");
      fs::path theirs = scratch.path / (std::string(report) + "-clean.csv");
      Ok({"-p", "web", "-a", "ect", "-rn", report, "-of", mine.string()});
      Ok({"-p", "clean", "-a", "ect", "-rn", report, "-of", theirs.string()});
      EXPECT_FALSE(ReadFileText(theirs).empty()) << report;
      EXPECT_EQ(ReadFileText(mine), ReadFileText(theirs)) << report;
    }
  }

  std::vector<std::string> sampleLines;
};

TEST_F(DatabasePauseProgramTest, BuildAndUpdatePauseForAWaitingReportAndGoOn) {
  std::vector<std::string> lines = SampleLogLines(310);
  std::string text;
  for (size_t i = 0; i < 300; i++) text += lines[i] + "\n";
  fs::path log = scratch.path / "web.log";
  WriteFileText(log, text);
  Ok({"-a", "create_profile", "-log", log.string(), "-name", "web"});
  std::string profile = ReadFileText(data / "profiles" / "web.cfg");
  // Small blocks, so that rows reach the table during the load.
  size_t database = profile.find("  database = {");
  ASSERT_NE(database, std::string::npos);
  profile.insert(database + std::string("  database = {").size(),
                 "\n    tuning = {\n      load_data_rows_per_block = \"7\"\n    }");
  WriteFileText(data / "profiles" / "web.cfg", profile);

  AnnounceReport();
  StartedProgram build = Start({"-p", "web", "-a", "bd"});
  ASSERT_TRUE(WaitForReady(build));
  // What the report sees: the rows so far, without a gap (none yet when the report
  // came before the first row).
  auto [seen, highest] = CountAndHighest();
  EXPECT_GE(seen, 0) << highest;
  if (seen > 0) {
    EXPECT_EQ(highest, std::to_string(seen));
  }
  EndReport();
  ProgramResult built = FinishQuorlin(build);
  EXPECT_EQ(built.exitCode, 0) << built.output;
  EXPECT_TRUE(Contains(built.output, "300 log entries accepted")) << built.output;
  EXPECT_EQ(CountAndHighest(), std::make_pair(int64_t{300}, std::string("300")));

  // The update: the report sees the built rows and those of the update so far.
  std::ofstream(log, std::ios::app) << [&] {
    std::string more;
    for (size_t i = 300; i < 310; i++) more += lines[i] + "\n";
    return more;
  }();
  AnnounceReport();
  StartedProgram update = Start({"-p", "web", "-a", "ud"});
  ASSERT_TRUE(WaitForReady(update));
  auto [during, top] = CountAndHighest();
  EXPECT_GE(during, 300);
  EXPECT_EQ(top, std::to_string(during));
  EndReport();
  ProgramResult updated = FinishQuorlin(update);
  EXPECT_EQ(updated.exitCode, 0) << updated.output;
  EXPECT_TRUE(Contains(updated.output, "10 new log entries accepted")) << updated.output;
  EXPECT_EQ(CountAndHighest(), std::make_pair(int64_t{310}, std::string("310")));
  ProgramResult checked = Ok({"-p", "web", "-a", "cmti"});
  EXPECT_TRUE(Contains(checked.output, "310 rows checked\n0 errors found")) << checked.output;
}

// An update whose rows are optimized as they are stored, paused for a report with rows
// already stored (their index entries and cross-reference groups are completed and the
// rows appended to the main table for the report), then killed among the rows it
// stores after the pause: the next update deletes the rows past the committed load
// order, makes the indexes and cross-reference tables anew and ends with the database
// of an update that ran through.
TEST_F(DatabasePauseProgramTest, AnUpdateKilledAfterItsPauseIsMadeGoodByTheNextUpdate) {
  std::string profile = WebProfileOfTheFirstHundredLines();
  // One process parses (the rows are stored in their log order, and the kill and stop
  // points are the writer's own).
  profile = std::regex_replace(profile, std::regex(R"(method = "auto")"), R"(method = "one_processor")");
  WriteFileText(data / "profiles" / "web.cfg", profile);
  WriteCleanProfile(profile);
  Ok({"-p", "web", "-a", "bd"});
  Ok({"-p", "clean", "-a", "bd"});
  WriteSampleLines(200);
  ProgramResult through = Ok({"-p", "clean", "-a", "ud", "-v", "Q"});
  EXPECT_TRUE(Contains(through.output, "optimized as they were stored")) << through.output;

  // The writer looks for a waiting report on its first row and every 64th after it (at
  // most once a tenth of a second), and its progress thread looks between two writes of
  // the progress file: stopped at its 30th row while the report comes, it pauses at the
  // row after the first of them to see the report (at the latest its 65th), and is killed
  // at the 70th row it visits.
  StartedProgram update =
      Start({"-p", "web", "-a", "ud"}, {{"QUORLIN_TEST_STOP_AT", "load:30"}, {"QUORLIN_TEST_KILL_AT", "stored_row:70"}});
  ASSERT_TRUE(LetTheReportInWhileStopped(update));
  // The report sees the rows before the pause, appended to the main table.
  auto [seen, highest] = CountAndHighest();
  EXPECT_GE(seen, 130) << highest;
  EXPECT_LE(seen, 164) << highest;
  EXPECT_EQ(highest, std::to_string(seen));
  EndReport();
  ProgramResult killed = FinishQuorlin(update);
  EXPECT_EQ(killed.exitCode, 137) << killed.output;

  ExpectTheNextUpdateToMakeItGood();
}

// The same on parsing threads, whose merged rows a storing thread stores, in blocks of
// about four lines: the storing thread is stopped at its 30th row with merged blocks
// waiting for it while the report comes. Before the load pauses, the main thread waits
// for every merged row to be stored and takes back what the storing thread built for the
// pass. The report sees the main table without a gap (the rows the loader of parsing
// threads holds in its pages are not among them, as when the merge stores them itself).
// Killed after the pause among the rows the storing thread stores, the update is made good
// by the next one.
TEST_F(DatabasePauseProgramTest, AStagedUpdatePausedWithRowsQueuedIsMadeGoodByTheNextUpdate) {
  std::string profile = WebProfileOfTheFirstHundredLines();
  WriteCleanProfile(std::regex_replace(profile, std::regex(R"(method = "auto")"), R"(method = "one_processor")"));
  profile = std::regex_replace(profile, std::regex(R"(method = "auto")"), "method = \"auto\"\n        number_of_servers = \"4\"");
  profile = std::regex_replace(profile, std::regex(R"(thread_data_block_size = "1M")"), R"(thread_data_block_size = "1k")");
  WriteFileText(data / "profiles" / "web.cfg", profile);
  ProgramResult built = Ok({"-p", "web", "-a", "bd", "-v", "t"});
  EXPECT_TRUE(Contains(built.output, "stored on a thread of their own")) << built.output;
  Ok({"-p", "clean", "-a", "bd"});
  WriteSampleLines(200);
  Ok({"-p", "clean", "-a", "ud"});

  StartedProgram update =
      Start({"-p", "web", "-a", "ud"}, {{"QUORLIN_TEST_STOP_AT", "load:30"}, {"QUORLIN_TEST_KILL_AT", "load:95"}});
  ASSERT_TRUE(LetTheReportInWhileStopped(update));
  auto [seen, highest] = CountAndHighest();
  EXPECT_GE(seen, 100) << highest;
  EXPECT_LT(seen, 195) << highest;
  EXPECT_EQ(highest, std::to_string(seen));
  EndReport();
  ProgramResult killed = FinishQuorlin(update);
  EXPECT_EQ(killed.exitCode, 137) << killed.output;

  ExpectTheNextUpdateToMakeItGood();
}

}  // namespace
