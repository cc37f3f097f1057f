// Joins and indexed equality in the SSQL engine over a 2 M row fact table (day, page,
// hits) and a table of 20,000 pages (page, category):
//
//   select p.category, sum(t.hits), count(t.day) from t join pages p on t.page = p.page
//     group by p.category order by p.category                          (inner join)
//   ... from t left join pages p ...                                   (left join)
//   select count(*) from t where page = 77                             (through an index)
//
// run by the SSQL engine over local tables and, as the baseline measured in the same run,
// by SQLite (its C library) over in-memory tables of the same rows with the same index
// on t.page. The join's right index (pages.page) is built before the timing starts, as
// is the index of t.page. Rows per second are the fact table's rows over the time of one
// statement; the end of the run prints each engine's figure and the ratio. Both engines'
// results are compared first.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/async_io_manager.h"
#include "core/thread_struct.h"
#include "tables/ssql_query.h"
#include "tables/table_factory.h"

namespace fs = std::filesystem;

namespace {

const int64_t kRows = 2000000;
const int64_t kPages = 20000;

fs::path scratch;
ThreadStruct* context = nullptr;
sqlite3* lite = nullptr;

const char* const kInnerJoin =
    "select p.category, sum(t.hits), count(t.day) from t join pages p on t.page = p.page group by p.category "
    "order by p.category";
const char* const kLeftJoin =
    "select p.category, sum(t.hits), count(t.day) from t left join pages p on t.page = p.page group by p.category "
    "order by p.category";
const char* const kIndexed = "select count(*) from t where page = 77";

// Pages with a long tail; one page in eleven has no row in the pages table, so the left
// join keeps rows the inner join drops.
int64_t PageOfRow(int64_t row) {
  uint64_t x = static_cast<uint64_t>(row) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<int64_t>((x % 200) * ((x >> 12) % 100)) % kPages + 1;
}

LocalFileTable* NewTable(const char* name, const std::vector<const char*>& columns) {
  ConfigNode* header = new_ConfigNode_named(context, nullptr, "header");
  for (const char* c : columns) {
    ConfigNode* column = new_ConfigNode_child_with_value(context, header, c, true, true, "");
    new_ConfigNode_child_with_value(context, column, "field_name", true, true, c);
    new_ConfigNode_child_with_value(context, column, "table_field_type", true, true, "int");
  }
  LocalFileTable* table = NewLocalFileTable(context, header, name, false, false, nullptr, false, 0);
  delete_ConfigNode(context, header);
  return table;
}

void Insert(sqlite3_stmt* insert, const std::vector<int64_t>& values) {
  for (size_t i = 0; i < values.size(); i++) sqlite3_bind_int64(insert, static_cast<int>(i) + 1, values[i]);
  sqlite3_step(insert);
  sqlite3_reset(insert);
}

void RunSSQL(const char* statement) {
  SSQLQuery query(context, statement);
  release_table(context, query.Execute(context, false));
}

void BuildTables() {
  sqlite3_open(":memory:", &lite);
  sqlite3_exec(lite, "create table t (day integer, page integer, hits integer)", nullptr, nullptr, nullptr);
  sqlite3_exec(lite, "create table pages (page integer, category integer)", nullptr, nullptr, nullptr);
  sqlite3_exec(lite, "begin", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  LocalFileTable* facts = NewTable("t", {"day", "page", "hits"});
  sqlite3_prepare_v2(lite, "insert into t values (?, ?, ?)", -1, &insert, nullptr);
  for (int64_t row = 0; row < kRows; row++) {
    std::vector<int64_t> values = {row * 365 / kRows + 1, PageOfRow(row), row % 10 + 1};
    for (uint32_t i = 0; i < 3; i++) facts->SetIntCell(context, row, i, values[i]);
    Insert(insert, values);
  }
  sqlite3_finalize(insert);
  release_table(context, facts);
  LocalFileTable* pages = NewTable("pages", {"page", "category"});
  sqlite3_prepare_v2(lite, "insert into pages values (?, ?)", -1, &insert, nullptr);
  int64_t n = 0;
  for (int64_t page = 1; page <= kPages; page++) {
    if (page % 11 == 0) continue;
    std::vector<int64_t> values = {page, page % 40};
    for (uint32_t i = 0; i < 2; i++) pages->SetIntCell(context, n, i, values[i]);
    n++;
    Insert(insert, values);
  }
  sqlite3_finalize(insert);
  release_table(context, pages);
  sqlite3_exec(lite, "commit", nullptr, nullptr, nullptr);
  sqlite3_exec(lite, "create index by_page on t (page)", nullptr, nullptr, nullptr);
  sqlite3_exec(lite, "create index pages_by_page on pages (page)", nullptr, nullptr, nullptr);
  RunSSQL("create index by_page on t (page)");
  RunSSQL("create index page on pages (page)");
}

// Every cell of a result as text, rows in order.
std::vector<std::string> SSQLRows(const char* statement) {
  SSQLQuery query(context, statement);
  query.PrepareSelect(context);
  query.StartResultIteration(context);
  std::vector<std::string> rows;
  uint32_t columns = query.GetNumResultColumns();
  while (SSQLResultRow* row = query.GetNextResultRow(context)) {
    std::string text;
    for (uint32_t i = 0; i < columns; i++) {
      int64_t v = row->GetIntValue(context, i);
      text += i > 0 ? "|" : "";
      text += v == INT64_MAX ? std::string("NULL") : std::to_string(v);
    }
    rows.push_back(text);
    delete row;
  }
  return rows;
}

std::vector<std::string> SQLiteRows(const char* statement) {
  std::vector<std::string> rows;
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(lite, statement, -1, &query, nullptr);
  int columns = sqlite3_column_count(query);
  while (sqlite3_step(query) == SQLITE_ROW) {
    std::string text;
    for (int i = 0; i < columns; i++) {
      text += i > 0 ? "|" : "";
      text += sqlite3_column_type(query, i) == SQLITE_NULL ? std::string("NULL")
                                                           : std::to_string(sqlite3_column_int64(query, i));
    }
    rows.push_back(text);
  }
  sqlite3_finalize(query);
  return rows;
}

void SSQL(benchmark::State& state, const char* statement) {
  for (auto _ : state) {
    if (SSQLRows(statement).empty()) state.SkipWithError("no rows");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void SQLite(benchmark::State& state, const char* statement) {
  for (auto _ : state) {
    if (SQLiteRows(statement).empty()) state.SkipWithError("no rows");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void SSQLInnerJoin(benchmark::State& state) { SSQL(state, kInnerJoin); }
void SQLiteInnerJoin(benchmark::State& state) { SQLite(state, kInnerJoin); }
void SSQLLeftJoin(benchmark::State& state) { SSQL(state, kLeftJoin); }
void SQLiteLeftJoin(benchmark::State& state) { SQLite(state, kLeftJoin); }
void SSQLIndexed(benchmark::State& state) { SSQL(state, kIndexed); }
void SQLiteIndexed(benchmark::State& state) { SQLite(state, kIndexed); }

// Prints, after the usual table, rows per second of each engine and their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      rowsPerSecond[run.run_name.function_name] = static_cast<double>(kRows) / seconds;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* name : {"InnerJoin", "LeftJoin", "Indexed"}) {
      double ours = rowsPerSecond["SSQL" + std::string(name)];
      double baseline = rowsPerSecond["SQLite" + std::string(name)];
      if (ours == 0 || baseline == 0) continue;
      printf("%-10s SSQL %14.0f rows/s   baseline SQLite %14.0f rows/s   ratio %.2f\n", name, ours, baseline,
             ours / baseline);
    }
  }

 private:
  std::map<std::string, double> rowsPerSecond;
};

void RemoveScratch() {
  if (lite != nullptr) sqlite3_close(lite);
  lite = nullptr;
  std::error_code ec;
  if (!scratch.empty()) fs::remove_all(scratch, ec);
}

}  // namespace

BENCHMARK(SSQLInnerJoin)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SQLiteInnerJoin)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SSQLLeftJoin)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SQLiteLeftJoin)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SSQLIndexed)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(SQLiteIndexed)->Unit(benchmark::kMicrosecond)->Iterations(20);

int main(int argc, char** argv) {
  std::string templ = (fs::temp_directory_path() / "quorlin-bench-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) return 1;
  scratch = templ;
  atexit(RemoveScratch);
  set_log_analysis_info_directory(sstring(scratch.c_str()));
  GlobalsStruct* globals = NewBenchGlobals();
  context = new ThreadStruct(globals);
  globals->firstThreadStruct = context;
  ConfigNode* profile = new_ConfigNode_named(context, nullptr, "bench");
  config_set_string(context, profile, "database.options.server.database_directory", (scratch / "db").c_str());
  globals->currentProfile = profile;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    BuildTables();
    // Both engines must agree before their speeds mean anything.
    // (The NULL group sorts last in SSQL and first in SQLite, so the rows are compared
    // as sets.)
    for (const char* statement : {kInnerJoin, kLeftJoin, kIndexed}) {
      std::vector<std::string> ours = SSQLRows(statement);
      std::vector<std::string> theirs = SQLiteRows(statement);
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
      if (ours != theirs) {
        fprintf(stderr, "The engines disagree on: %s\n", statement);
        return 1;
      }
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } catch (const sstring& error) {
    fprintf(stderr, "%s\n", error.text);
    return 1;
  }
  benchmark::Shutdown();
  wait_for_async_io_to_finish(context);
  globals->currentProfile = nullptr;
  delete_ConfigNode(context, profile);
  delete context;
  delete globals;
  return 0;
}
