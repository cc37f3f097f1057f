// The inner loop of a database build: synthetic entries of the combined format (about
// 20,000 hosts, 6,000 pages, 100,000 referrers)
// (QUORLIN_BENCH_ENTRIES, default 1 million) become main-table rows through
// AddMainTableRow, the loader is released and the item-number tables are brought up to
// date. Each back end runs once over the same entries:
//
//   BM_Baseline_ReadFieldsOnly        the baseline, in the same run: every database
//                                     field's value read from each entry, nothing loaded
//   BM_InternalSQL                    internal_sql (direct table writes)
//   BM_MariaDB_LoadDataLocal          MariaDB through the client library, LOAD DATA LOCAL
//   BM_MariaDB_ODBCParameterArrays    MariaDB through ODBC parameter arrays
//
// Reported: rows/s (entries through AddMainTableRow and the release of the loader) and
// rows_with_items/s (the same, with the item-number upload). The MariaDB cases start a
// private server on loopback with tests/database/sql_test_server.sh and skip without one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/sql_query_result.h"
#include "log/log_entry.h"
#include "log_bench_support.h"

namespace fs = std::filesystem;

namespace {

// The private MariaDB server (started once, stopped at the end), or none.
std::map<std::string, std::string> server;
fs::path serverFolder;

void StartServer() {
  serverFolder = fs::temp_directory_path() / ("quorlin-bench-sql-" + std::to_string(getpid()));
  std::string command = "bash '" + (fs::path(QUORLIN_SOURCE_DIR) / "tests" / "database" / "sql_test_server.sh").string() +
                        "' start '" + serverFolder.string() + "' > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return;
  std::ifstream in(serverFolder / "server.env");
  for (std::string line; std::getline(in, line);) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) server[line.substr(0, equals)] = line.substr(equals + 1);
  }
  if (!server.empty()) {
    setenv("ODBCSYSINI", server["odbcsysini"].c_str(), 1);
    setenv("ODBCINI", server["odbcini"].c_str(), 1);
  }
}

void StopServer() {
  if (serverFolder.empty()) return;
  std::string command = "bash '" + (fs::path(QUORLIN_SOURCE_DIR) / "tests" / "database" / "sql_test_server.sh").string() +
                        "' stop '" + serverFolder.string() + "' > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) fprintf(stderr, "stopping the MariaDB server failed\n");
  std::error_code ec;
  fs::remove_all(serverFolder, ec);
}

void SetOption(CombinedProfile& p, const char* path, const std::string& value) {
  config_set_string(p.ts, p.profile, path, value.c_str());
}

// One build over every line on the back end; false when it cannot run.
void RunBuild(benchmark::State& state, const char* type, const char* bulkImportMethod) {
  if (std::string(type) != "internal_sql" && server.empty()) {
    state.SkipWithError("no MariaDB server could be started");
    return;
  }
  const std::vector<std::string>& lines = Lines();
  double loadSeconds = 0;
  double totalSeconds = 0;
  for (auto _ : state) {
    CombinedProfile p;
    static int round = 0;
    std::string database = "qbench_" + std::to_string(getpid()) + "_" + std::to_string(round++);
    SetOption(p, "database.options.server.database_directory", (p.folder / database).string());
    if (std::string(type) != "internal_sql") {
      SetOption(p, "database.options.server.type", type);
      SetOption(p, "database.options.server.socket", server["socket"]);
      SetOption(p, "database.options.server.dsn", server["dsn"]);
      SetOption(p, "database.options.server.username", server["user"]);
      SetOption(p, "database.options.server.password", server["password"]);
      SetOption(p, "database.options.server.database_name", database);
      SetOption(p, "database.options.server.bulk_import_method", bulkImportMethod);
    }
    open_database(p.ts, false);
    auto* db = static_cast<SQLDatabase*>(get_database(p.ts));
    db->DropSessionsTable(p.ts);
    db->CreateMainTable(p.ts);
    db->CreateItemnumTable(p.ts);
    auto start = std::chrono::steady_clock::now();
    AddLinesToMainTable(p.ts, db, lines);
    auto loaded = std::chrono::steady_clock::now();
    db->UpdateNormalizationTables(p.ts);
    auto done = std::chrono::steady_clock::now();
    loadSeconds += std::chrono::duration<double>(loaded - start).count();
    totalSeconds += std::chrono::duration<double>(done - start).count();
    if (db->GetLastMainTableRow(p.ts) != static_cast<int64_t>(lines.size()) - 1)
      state.SkipWithError("the main table does not hold every entry");
    if (std::string(type) != "internal_sql")
      delete db->GetSQLConnection(p.ts)->ExecuteQuery(p.ts, ("drop database " + database).c_str(), __FILE__, __LINE__);
    delete p.gs->theDatabase;
    p.gs->theDatabase = nullptr;
  }
  double rows = static_cast<double>(lines.size()) * static_cast<double>(state.iterations());
  state.counters["rows/s"] = rows / loadSeconds;
  state.counters["rows_with_items/s"] = rows / totalSeconds;
}

void BM_Baseline_ReadFieldsOnly(benchmark::State& state) {
  const std::vector<std::string>& lines = Lines();
  double seconds = 0;
  for (auto _ : state) {
    CombinedProfile p;
    int64_t fields = get_number_of_database_fields(p.ts);
    LogEntry entry(p.ts);
    size_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    for (const std::string& line : lines) {
      entry.SetLine(p.ts, line.c_str());
      for (int64_t f = 0; f < fields; f++) bytes += strlen(entry.GetDatabaseFieldValue(p.ts, f));
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["rows/s"] = static_cast<double>(lines.size()) * static_cast<double>(state.iterations()) / seconds;
}

void BM_InternalSQL(benchmark::State& state) { RunBuild(state, "internal_sql", ""); }
void BM_MariaDB_LoadDataLocal(benchmark::State& state) { RunBuild(state, "mysql", ""); }
void BM_MariaDB_ODBCParameterArrays(benchmark::State& state) {
  RunBuild(state, "odbc_mysql", "odbc_parameter_arrays");
}

BENCHMARK(BM_Baseline_ReadFieldsOnly)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_InternalSQL)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_MariaDB_LoadDataLocal)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_MariaDB_ODBCParameterArrays)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Lines();
  StartServer();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopServer();
  return 0;
}
