// SELECT execution over a 10 M row fact table of the shape reports read (day, page,
// host, bytes, hits): the top pages by hits, over every row and over a range of days,
//
//   select page, sum(hits), sum(bytes) from t group by page order by 2 desc limit 100
//   ... where day >= 100 and day <= 130 ...
//
// run by the SSQL engine over a local table and, as the baseline measured in the same
// run, by SQLite (its C library) over an in-memory table of the same rows. Rows per
// second are the table's rows over the time of one statement; the end of the run
// prints each engine's figure and the ratio. Both engines' results are compared first.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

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

const int64_t kRows = 10000000;

fs::path scratch;
ThreadStruct* context = nullptr;
sqlite3* lite = nullptr;

const char* const kAllDays =
    "select page, sum(hits), sum(bytes) from t group by page order by 2 desc limit 100";
const char* const kDayRangeSSQL =
    "select page, sum(hits), sum(bytes) from t where day >= 100 and day <= 130 group by page order by 2 desc "
    "limit 100";
const char* const kDayRangeSQLite =
    "select page, sum(hits), sum(bytes) from t where day between 100 and 130 group by page order by 2 desc "
    "limit 100";

struct Fact {
  int64_t day, page, host, bytes, hits;
};

// Pages and hosts with a long tail: a few are frequent, most are rare.
Fact FactOfRow(int64_t row) {
  uint64_t x = static_cast<uint64_t>(row) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  uint64_t y = x * 0x94D049BB133111EBull;
  y ^= y >> 31;
  int64_t page = static_cast<int64_t>((x % 1000) * ((x >> 10) % 100)) + 1;  // up to 99,001
  int64_t host = static_cast<int64_t>((y % 300) * ((y >> 12) % 200)) + 1;
  return {static_cast<int64_t>(row * 365 / kRows) + 1, page, host, static_cast<int64_t>((y >> 20) % 200000),
          static_cast<int64_t>((x >> 40) % 10) + 1};
}

void BuildTables() {
  ConfigNode* header = new_ConfigNode_named(context, nullptr, "header");
  const char* columns[][2] = {
      {"day", "int"}, {"page", "database_itemnum"}, {"host", "database_itemnum"}, {"bytes", "int64"}, {"hits", "int"}};
  for (auto& c : columns) {
    ConfigNode* column = new_ConfigNode_child_with_value(context, header, c[0], true, true, "");
    new_ConfigNode_child_with_value(context, column, "field_name", true, true, c[0]);
    new_ConfigNode_child_with_value(context, column, "table_field_type", true, true, c[1]);
  }
  LocalFileTable* table = NewLocalFileTable(context, header, "t", false, false, nullptr, false, 0);
  delete_ConfigNode(context, header);

  sqlite3_open(":memory:", &lite);
  sqlite3_exec(lite, "create table t (day integer, page integer, host integer, bytes integer, hits integer)", nullptr,
               nullptr, nullptr);
  sqlite3_exec(lite, "begin", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(lite, "insert into t values (?, ?, ?, ?, ?)", -1, &insert, nullptr);
  for (int64_t row = 0; row < kRows; row++) {
    Fact f = FactOfRow(row);
    int64_t values[5] = {f.day, f.page, f.host, f.bytes, f.hits};
    for (uint32_t i = 0; i < 5; i++) {
      table->SetIntCell(context, row, i, values[i]);
      sqlite3_bind_int64(insert, static_cast<int>(i) + 1, values[i]);
    }
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(lite, "commit", nullptr, nullptr, nullptr);
  release_table(context, table);
}

// The sum(hits) column of a result, in order (the pages of equal sums may differ).
std::vector<int64_t> SSQLSums(const char* statement) {
  SSQLQuery query(context, statement);
  query.PrepareSelect(context);
  query.StartResultIteration(context);
  std::vector<int64_t> sums;
  while (SSQLResultRow* row = query.GetNextResultRow(context)) {
    sums.push_back(row->GetIntValue(context, 1));
    delete row;
  }
  return sums;
}

std::vector<int64_t> SQLiteSums(const char* statement) {
  std::vector<int64_t> sums;
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(lite, statement, -1, &query, nullptr);
  while (sqlite3_step(query) == SQLITE_ROW) sums.push_back(sqlite3_column_int64(query, 1));
  sqlite3_finalize(query);
  return sums;
}

void SSQL(benchmark::State& state, const char* statement) {
  for (auto _ : state) {
    std::vector<int64_t> sums = SSQLSums(statement);
    if (sums.size() != 100) state.SkipWithError("wrong number of rows");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void SQLite(benchmark::State& state, const char* statement) {
  for (auto _ : state) {
    std::vector<int64_t> sums = SQLiteSums(statement);
    if (sums.size() != 100) state.SkipWithError("wrong number of rows");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void SSQLAllDays(benchmark::State& state) { SSQL(state, kAllDays); }
void SQLiteAllDays(benchmark::State& state) { SQLite(state, kAllDays); }
void SSQLDayRange(benchmark::State& state) { SSQL(state, kDayRangeSSQL); }
void SQLiteDayRange(benchmark::State& state) { SQLite(state, kDayRangeSQLite); }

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
    for (const char* name : {"AllDays", "DayRange"}) {
      double ours = rowsPerSecond["SSQL" + std::string(name)];
      double baseline = rowsPerSecond["SQLite" + std::string(name)];
      if (ours == 0 || baseline == 0) continue;
      printf("%-10s SSQL %12.0f rows/s   baseline SQLite %12.0f rows/s   ratio %.2f\n", name, ours, baseline,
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

BENCHMARK(SSQLAllDays)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SQLiteAllDays)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SSQLDayRange)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SQLiteDayRange)->Unit(benchmark::kMillisecond)->Iterations(3);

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
    for (auto [ours, theirs] : {std::pair{kAllDays, kAllDays}, std::pair{kDayRangeSSQL, kDayRangeSQLite}}) {
      if (SSQLSums(ours) != SQLiteSums(theirs)) {
        fprintf(stderr, "The engines disagree on: %s\n", ours);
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
