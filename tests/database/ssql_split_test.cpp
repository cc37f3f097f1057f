// Aggregating statements split over subprocesses of the built program: the esq action of
// a profile on the system's own engine starts the subprocesses, concatenates their
// partial tables and merges them once more. Each split run also computes the statement in
// one process and compares (volatile.validate_mp_vs_1p), and its printed rows are
// compared with a run that never splits.
//
// The row count from which statements split is lowered for these runs
// (volatile.split_queries_minimum_rows): the fixture has a few thousand rows, not the
// million of a real split, so the suite stays fast; the large table is in the benchmark.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "control/run_program.h"
#include "sql_test_support.h"
#include "tables/local_file_table.h"
#include "tables/ssql_query.h"
#include "tables/table_factory.h"

namespace {

const int64_t kRowsSsqlSplitTest = 3001;

class SSQLSplitTest : public ::testing::Test {
 protected:
  SQLTestContext t;
  std::filesystem::path data;

  void SetUp() override {
    SQLConnection connection(t.ts, "internal_sql", "", "", nullptr, "", "", 0);
    EXPECT_EQ(connection.ExecuteQuery(t.ts, "create table hits (page varchar(100), client varchar(100), hits int, "
                                            "bytes int64, day int, ratio float)",
                                      __FILE__, __LINE__),
              nullptr);
    LocalFileTable* hits = NewLocalFileTable(t.ts, nullptr, "hits", false, false, nullptr, false, 0);
    const char* pages[] = {"/", "/a", "/it's", "/b c", "/d"};
    for (int64_t r = 0; r < kRowsSsqlSplitTest; r++) {
      hits->SetStringCell(t.ts, r, 0, pages[(r * 7) % 5]);
      hits->SetStringCell(t.ts, r, 1, ("10.0.0." + std::to_string(r % 13)).c_str());
      hits->SetIntCell(t.ts, r, 2, r % 17 == 0 ? kTableNullInt : (r * 31) % 101 - 20);
      hits->SetIntCell(t.ts, r, 3, (r * 7919) % 100003 + 5000000000);
      // One day per 100 rows from 2024-01-01.
      hits->SetIntCell(t.ts, r, 4, 1704067200 + (r / 100) * 86400);
      hits->SetFloatCell(t.ts, r, 5, static_cast<double>(r % 9) / 4.0);
    }
    release_table(t.ts, hits);
    EXPECT_EQ(connection.ExecuteQuery(t.ts, "create table pages (page varchar(100), section varchar(100))", __FILE__,
                                      __LINE__),
              nullptr);
    LocalFileTable* sections = NewLocalFileTable(t.ts, nullptr, "pages", false, false, nullptr, false, 0);
    for (int64_t r = 0; r < 4; r++) {
      sections->SetStringCell(t.ts, r, 0, pages[r]);
      sections->SetStringCell(t.ts, r, 1, r % 2 == 0 ? "top" : "other");
    }
    release_table(t.ts, sections);
    data = MakeDataDirectory("threads", 3);
  }

  // A data directory whose profile "splittest" keeps its tables in the context's
  // database folder and splits statements as configured.
  std::filesystem::path MakeDataDirectory(const std::string& method, int64_t threads) {
    std::filesystem::path folder = t.dir.path / "split";
    std::filesystem::create_directories(folder);
    std::filesystem::path dataDirectory = folder / "VedIvuzidarInfo";
    if (!std::filesystem::exists(dataDirectory)) dataDirectory = CopyShippedDataDirectory(folder);
    WriteProfile(dataDirectory, method, threads);
    return dataDirectory;
  }
  void WriteProfile(const std::filesystem::path& dataDirectory, const std::string& method, int64_t threads) {
    std::string text = ReadFileText(ShippedDataDirectory() / "default_profile.cfg");
    text.replace(text.find("default_profile = {"), std::string("default_profile = {").size(), "splittest = {");
    size_t type = text.find("type = \"internal_sql\"");
    text.insert(type, "database_directory = \"" + t.dir.str() + "/db\"\n        ");
    if (!method.empty()) {
      size_t tuning = text.find("tuning = {");
      text.insert(tuning + std::string("tuning = {").size(),
                  "\n      split_queries = {\n        method = \"" + method + "\"\n        number_of_threads = \"" +
                      std::to_string(threads) + "\"\n      }");
    }
    WriteFileText(dataDirectory / "profiles" / "splittest.cfg", text);
  }

  // The run's standard output, without the program's banner lines.
  ProgramResult Esq(std::vector<std::string> arguments, std::string* errors = nullptr) {
    arguments.insert(arguments.begin(), {"-p", "splittest", "-a", "esq"});
    arguments.push_back("-laid");
    arguments.push_back(data.string());
    ProgramRunOptions options;
    options.standardOutputFile = (t.dir.path / "stdout.txt").string();
    ProgramResult result = RunQuorlinWith(arguments, t.dir.str(), options);
    if (errors != nullptr) *errors = result.output;
    std::string text;
    for (const std::string& line : Lines(ReadFileText(options.standardOutputFile)))
      if (line.rfind("[g]: ", 0) != 0) text += line + "\n";
    result.output = text;
    return result;
  }

  // Split, validated against one process, at a lowered row threshold.
  ProgramResult Split(const std::string& statement, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"-sq", statement, "volatile.validate_mp_vs_1p", "true",
                                          "volatile.split_queries_minimum_rows", "1000"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return Esq(arguments);
  }
  ProgramResult OneProcess(const std::string& statement) {
    return Esq({"-sq", statement, "volatile.disable_mp_ssql", "true"});
  }

  // The tables in the profile's database other than the fixture's.
  std::vector<std::string> WorkTables() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(t.dir.path / "db")) {
      std::string name = entry.path().filename().string();
      if (name.rfind("subquery_", 0) == 0 || name.rfind("oneprocresult", 0) == 0 ||
          name.rfind("comparison_mp_", 0) == 0 || name.rfind("_select_result", 0) == 0)
        names.push_back(name);
    }
    return names;
  }
};

// The statements of the split, each compared with one process for 2, 3 and 8
// subprocesses.
// One test per number of subprocesses: each run starts that many programs, so the three
// together would take long on a small machine.
class SSQLSplitResultsTest : public SSQLSplitTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(SSQLSplitResultsTest, SplitResultsEqualOneProcessResults) {
  const std::vector<std::string> statements = {
      "select page, sum(hits), sum(bytes), count(hits), max(bytes) from hits group by page order by 2 desc limit 3",
      "select page, min(hits), max(ratio), sum(ratio) from hits group by page order by page",
      "select count(distinct day), sum(hits) from hits",
      "select sum(bytes) as total, count(page) from hits where page = 'it''s' or page = '/it''s'",
      "select day, sum(hits) from hits where day >= '2024-01-11 00:00:00' and client != '10.0.0.3' group by day "
      "order by day desc limit 1, 4",
      // Grouped by a column that is not selected.
      "select sum(hits), max(bytes) from hits group by client order by 1, 2",
      "select h.page, count(h.hits) from hits h where h.hits > 10 group by h.page order by h.page",
      // Joined: the join's index is made by the splitting process before it starts any.
      "select p.section, sum(h.hits), min(h.day) from hits h inner join pages p on h.page = p.page "
      "where p.section = 'top' group by p.section order by p.section",
      "select p.section, sum(h.hits), count(h.bytes) from hits h left join pages p on h.page = p.page "
      "group by p.section order by 2",
  };
  std::vector<std::string> singleOutputs;
  for (const std::string& statement : statements) {
    ProgramResult single = OneProcess(statement);
    EXPECT_EQ(single.exitCode, 0) << statement << "\n" << single.output;
    EXPECT_GT(Lines(single.output).size(), 1u) << single.output;
    singleOutputs.push_back(single.output);
  }
  const int64_t threads = GetParam();
  WriteProfile(data, "threads", threads);
  for (size_t i = 0; i < statements.size(); i++) {
    SCOPED_TRACE(std::to_string(threads) + ": " + statements[i]);
    ProgramResult split = Split(statements[i]);
    EXPECT_EQ(split.exitCode, 0) << split.output;
    EXPECT_EQ(split.output, singleOutputs[i]);
  }
  EXPECT_EQ(WorkTables(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Subprocesses, SSQLSplitResultsTest, ::testing::Values(2, 3, 8));

// The debug lines show the split: the subqueries lack the LIMIT and carry each aggregate
// under a name of its own; the final merge adds up the partial counts.
TEST_F(SSQLSplitTest, SubqueriesAndTheFinalMergeAsTheDebugLinesShowThem) {
  WriteProfile(data, "threads", 2);
  ProgramResult run = Split("select page, sum(hits), count(bytes), max(bytes) from hits group by page order by page limit 2",
                            {"-v", "qQc"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("ALL SUBQUERIES HAVE COMPLETED"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Concatenating thread output to table with query: CREATE TABLE subquery_table_"),
            std::string::npos);
  EXPECT_NE(run.output.find("Concatenating thread output to table with query: INSERT INTO subquery_table_"),
            std::string::npos);
  size_t merge = run.output.find("Executing final merge query: ");
  ASSERT_NE(merge, std::string::npos) << run.output;
  std::string mergeLine = run.output.substr(merge, run.output.find('\n', merge) - merge);
  EXPECT_NE(mergeLine.find("SUM(bytes)"), std::string::npos) << mergeLine;
  EXPECT_NE(mergeLine.find("MAX(bytes_2)"), std::string::npos) << mergeLine;
  EXPECT_NE(mergeLine.find("LIMIT 0, 2"), std::string::npos) << mergeLine;
  // The subprocesses' command lines, each with its subquery.
  std::set<std::string> started;
  for (const std::string& line : Lines(run.output)) {
    if (line.find("Spawning background process") == std::string::npos) continue;
    EXPECT_NE(line.find("SUM(hits.hits) AS hits,"), std::string::npos) << line;
    EXPECT_NE(line.find("COUNT(hits.bytes) AS bytes,"), std::string::npos) << line;
    EXPECT_NE(line.find("MAX(hits.bytes) AS bytes_2 FROM"), std::string::npos) << line;
    EXPECT_EQ(line.find("LIMIT"), std::string::npos) << line;
    size_t at = line.find("internal.subprocess ");
    ASSERT_NE(at, std::string::npos) << line;
    started.insert(line.substr(at, 21));
  }
  EXPECT_EQ(started, (std::set<std::string>{"internal.subprocess 1", "internal.subprocess 2"}));
  std::vector<std::string> lines = Lines(run.output);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "page, hits, bytes, bytes"), lines.end()) << run.output;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "/a, 16898, 600, 5000099891"), lines.end()) << run.output;
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "/b c, 17040, 600, 5000099686"), lines.end()) << run.output;
}

// Statements that do not qualify run in one process, and the debug lines say why.
TEST_F(SSQLSplitTest, StatementsThatDoNotQualifyRunInOneProcess) {
  struct Case {
    std::string method;
    std::string statement;
    std::string minimumRows;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"", "select sum(hits) from hits", "1000", "Not attempting to split query, because NumberOfSplitThreads() is 0"},
      {"none", "select sum(hits) from hits", "1000", "Not attempting to split query, because NumberOfSplitThreads() is 0"},
      {"threads", "select page from hits where hits = 3", "1000", ""},
      {"threads", "select count(*) from hits", "1000", "does not match any known multiprocessor split"},
      {"threads", "select * from hits limit 1", "1000", ""},
      {"threads", "select * from hits order by page limit 1", "1000", "does not match any known multiprocessor split"},
      // An average of partial averages is not the average.
      {"threads", "select avg(hits) from hits", "1000", "does not match any known multiprocessor split"},
      // A constant has no column in the partial tables.
      {"threads", "select 7, sum(hits) from hits", "1000", "does not match any known multiprocessor split"},
      // One row short of the threshold.
      {"threads", "select sum(hits) from hits", std::to_string(kRowsSsqlSplitTest + 1), "does not match any known multiprocessor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + ": " + c.statement);
    WriteProfile(data, c.method, 2);
    ProgramResult run = Esq({"-sq", c.statement, "volatile.split_queries_minimum_rows", c.minimumRows, "-v", "Q"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // SELECTs whose rows are read straight from the table never reach the decision.
    if (!c.line.empty()) {
      EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
    }
    EXPECT_EQ(run.output.find("ALL SUBQUERIES HAVE COMPLETED"), std::string::npos);
  }
  // At the threshold it splits.
  WriteProfile(data, "threads", 2);
  ProgramResult run =
      Esq({"-sq", "select sum(hits) from hits", "volatile.split_queries_minimum_rows", std::to_string(kRowsSsqlSplitTest), "-v", "Q"});
  EXPECT_NE(run.output.find("ALL SUBQUERIES HAVE COMPLETED"), std::string::npos) << run.output;
}

// CREATE TABLE ... SELECT split: the created table holds the merged rows.
TEST_F(SSQLSplitTest, CreateTableSelectSplitsIntoTheCreatedTable) {
  WriteProfile(data, "threads", 3);
  ProgramResult created = Split("create table per_page select page, sum(hits), count(bytes) from hits group by page");
  ASSERT_EQ(created.exitCode, 0) << created.output;
  ProgramResult single = OneProcess("create table per_page_1p select page, sum(hits), count(bytes) from hits group by page");
  ASSERT_EQ(single.exitCode, 0) << single.output;
  // The columns have the names they have when made in one process.
  const char* read = "select page, \"SUM(hits)\", \"COUNT(bytes)\" from %s order by page";
  char splitQuery[200], singleQuery[200];
  snprintf(splitQuery, sizeof(splitQuery), read, "per_page");
  snprintf(singleQuery, sizeof(singleQuery), read, "per_page_1p");
  ProgramResult splitRows = OneProcess(splitQuery);
  ProgramResult singleRows = OneProcess(singleQuery);
  EXPECT_EQ(splitRows.exitCode, 0) << splitRows.output;
  EXPECT_EQ(Lines(splitRows.output).size(), 7u) << splitRows.output;
  EXPECT_EQ(splitRows.output, singleRows.output);
  EXPECT_EQ(WorkTables(), std::vector<std::string>{});
}

// A subprocess that fails at once: the split raises the error it left, ends the others
// and leaves no work table. Here the parent scans without indexes while the subprocesses
// (which do not share that switch) find the index on day out of date, which only the
// parent may mend.
TEST_F(SSQLSplitTest, ASubprocessErrorIsRaisedByTheSplit) {
  SQLConnection connection(t.ts, "internal_sql", "", "", nullptr, "", "", 0);
  EXPECT_EQ(connection.ExecuteQuery(t.ts, "create index day_index on hits (day)", __FILE__, __LINE__), nullptr);
  LocalFileTable* hits = NewLocalFileTable(t.ts, nullptr, "hits", false, false, nullptr, false, 0);
  hits->SetIntCell(t.ts, kRowsSsqlSplitTest, 4, 1704067200);
  release_table(t.ts, hits);
  wait_for_async_io_to_finish(t.ts);

  WriteProfile(data, "threads", 2);
  std::string errors;
  ProgramResult run = Esq({"-sq", "select sum(hits) from hits where day = '2024-01-01 00:00:00'",
                           "volatile.split_queries_minimum_rows", "1000", "volatile.disable_ssql_indices", "true"},
                          &errors);
  EXPECT_NE(run.exitCode, 0);
  std::string text = run.output + errors;
  EXPECT_NE(text.find("Subprocess encountered an error while running split SSQL query: "), std::string::npos) << text;
  EXPECT_NE(text.find("out of date"), std::string::npos) << text;
  EXPECT_EQ(WorkTables(), std::vector<std::string>{});
}

// A subprocess given a done file outside the IPC folder refuses to run.
TEST_F(SSQLSplitTest, ASubprocessRefusesADoneFileThatIsNoPlainName) {
  std::string errors;
  ProgramResult run = Esq({"-sq", "select sum(hits) from hits", "internal.subprocess", "1",
                           "volatile.subquery_done_filename", "../escaped"},
                          &errors);
  EXPECT_NE(run.exitCode, 0);
  EXPECT_NE((run.output + errors).find("must be a plain file name"), std::string::npos) << run.output << errors;
  EXPECT_FALSE(std::filesystem::exists(data / "escaped"));
}

}  // namespace
