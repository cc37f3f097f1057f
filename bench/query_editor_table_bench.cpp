// The database filter pass's walk through a query editor table: every row of a table
// shaped like the main table (QUORLIN_BENCH_ROWS, default 300,000 rows: two bookkeeping
// columns, eight item-number columns, a text and a time) is reached in order, four of
// its cells read, one earlier row (lookback 10) read, and db_filters_computed set; at
// the end every row is in the target table. Each back end runs against its baseline,
// measured in the same run over the same rows:
//
//   BM_Baseline_InternalSQL_CopyTable  "create table ... select" of the same rows, nothing read
//   BM_InternalSQL_Walk                the walk in direct mode (the query creates the target)
//   BM_Baseline_MariaDB_StreamAndLoad  the query's rows read from the result and written
//                                      through a table loader, as plain as it gets
//   BM_MariaDB_Walk                    the walk in paged mode
//
// Reported: rows/s. The MariaDB cases start a private server on loopback with
// tests/database/sql_test_server.sh and skip without one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "database/database.h"
#include "database/sql_query_editor_table.h"
#include "database/sql_query_result.h"
#include "database/sql_table_loader.h"
#include "log_bench_support.h"

namespace fs = std::filesystem;

namespace {

int64_t RowCount() {
  const char* text = getenv("QUORLIN_BENCH_ROWS");
  long long n = text != nullptr ? atoll(text) : 0;
  return n > 0 ? n : 300000;
}

constexpr int kItemColumns = 8;
const char* const kSelect =
    "select loadorder, db_filters_computed, f0, f1, f2, f3, f4, f5, f6, f7, agent_text, date_time from src "
    "order by loadorder";

std::map<std::string, std::string> server;
fs::path serverFolder;

void RunServerScript(const char* verb) {
  std::string command = "bash '" + (fs::path(QUORLIN_SOURCE_DIR) / "tests" / "database" / "sql_test_server.sh").string() +
                        "' " + verb + " '" + serverFolder.string() + "' > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) fprintf(stderr, "sql_test_server.sh %s failed\n", verb);
}

void StartServer() {
  serverFolder = fs::temp_directory_path() / ("quorlin-bench-qet-" + std::to_string(getpid()));
  RunServerScript("start");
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
  RunServerScript("stop");
  std::error_code ec;
  fs::remove_all(serverFolder, ec);
}

// A profile on the back end with the source table made, its database open.
struct BenchDatabase {
  CombinedProfile p;
  std::string database;
  ConfigNode* header = nullptr;
  bool server = false;

  explicit BenchDatabase(const char* type) {
    static int round = 0;
    database = "qetbench_" + std::to_string(getpid()) + "_" + std::to_string(round++);
    Set("database.options.server.database_directory", (p.folder / database).string());
    server = std::string(type) != "internal_sql";
    if (server) {
      Set("database.options.server.type", type);
      Set("database.options.server.socket", ::server["socket"]);
      Set("database.options.server.dsn", ::server["dsn"]);
      Set("database.options.server.username", ::server["user"]);
      Set("database.options.server.password", ::server["password"]);
      Set("database.options.server.database_name", database);
    }
    open_database(p.ts, false);
    header = new_ConfigNode_named(p.ts, nullptr, "header");
    SetHeader("loadorder", "int64");
    SetHeader("db_filters_computed", "int");
    for (int i = 0; i < kItemColumns; i++) SetHeader(("f" + std::to_string(i)).c_str(), "database_itemnum");
    SetHeader("agent_text", "varchar");
    SetHeader("date_time", "int");
    MakeSource();
  }
  ~BenchDatabase() {
    delete_ConfigNode(p.ts, header);
    if (server) delete Connection()->ExecuteQuery(p.ts, ("drop database " + database).c_str(), __FILE__, __LINE__);
    delete p.gs->theDatabase;
    p.gs->theDatabase = nullptr;
  }
  void Set(const char* path, const std::string& value) { config_set_string(p.ts, p.profile, path, value.c_str()); }
  void SetHeader(const char* column, const char* type) {
    config_set_string(p.ts, header, (std::string(column) + ".table_field_type").c_str(), type);
  }
  SQLConnection* Connection() { return get_database(p.ts)->GetSQLConnection(p.ts); }

  void DeclareColumns(SQLTableLoader& loader) {
    ThreadStruct* ts = p.ts;
    loader.AddColumn(ts, SQL_LOADER_COLUMN_INT, "loadorder", 64, false);
    loader.AddColumn(ts, SQL_LOADER_COLUMN_INT, "db_filters_computed", 64, false);
    for (int i = 0; i < kItemColumns; i++)
      loader.AddColumn(ts, SQL_LOADER_COLUMN_INT, ("f" + std::to_string(i)).c_str(), 0, false);
    loader.AddColumn(ts, SQL_LOADER_COLUMN_STRING, "agent_text", 100, false);
    loader.AddColumn(ts, SQL_LOADER_COLUMN_DATETIME, "date_time", 0, false);
  }

  void MakeSource() {
    ThreadStruct* ts = p.ts;
    SQLTableLoader loader(ts, Connection(), "src", true, false, false);
    DeclareColumns(loader);
    uint64_t state = 99;
    char text[100];
    for (int64_t row = 0, count = RowCount(); row < count; row++) {
      loader.SetIntCell(ts, "loadorder", row);
      loader.SetIntCell(ts, "db_filters_computed", 0);
      for (int i = 0; i < kItemColumns; i++) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        loader.SetIntCell(ts, "f", static_cast<int64_t>((state >> 33) % 50000));
      }
      snprintf(text, sizeof(text), "Mozilla/5.0 (X11; Linux x86_64) agent %lld", static_cast<long long>(row % 997));
      loader.SetStringCell(ts, "agent_text", text);
      loader.SetDateTimeCell(ts, "date_time", 1700000000 + row);
    }
    loader.Finish(ts);
    if (server) delete Connection()->ExecuteQuery(ts, "analyze table src", __FILE__, __LINE__);
  }

  // The filter pass's walk; the sum of what it read.
  int64_t Walk() {
    ThreadStruct* ts = p.ts;
    int64_t count = RowCount();
    int64_t sum = 0;
    SQLQueryEditorTable table(ts, sstring(kSelect), sstring("tgt"), header, 0, static_cast<uint64_t>(count), 10);
    for (int64_t row = 0; row < count && table.HasRow(ts, row); row++) {
      sum += table.GetIntCell(ts, row, 0, false) + table.GetIntCell(ts, row, 2, false) +
             table.GetIntCell(ts, row, 5, false) + table.GetIntCell(ts, row, 11, false);
      if (row >= 10) sum += table.GetIntCell(ts, row - 10, 3, false);
      table.SetIntCell(ts, row, 1, 1);
      if (row % 10000 == 0) ts->ResetTempStrings();
    }
    table.Finish(ts);
    return sum;
  }

  // The same rows into the target without a table in between.
  int64_t Baseline() {
    ThreadStruct* ts = p.ts;
    if (!server) {
      delete Connection()->ExecuteQuery(ts, (std::string("create table tgt ") + kSelect).c_str(), __FILE__, __LINE__);
      return 0;
    }
    // A connection of its own streams the result, as in the walk.
    std::unique_ptr<SQLConnection> reader(NewProfileSQLConnection(ts));
    reader->UseDatabase(ts, nullptr, true);
    std::unique_ptr<SQLQueryResult> result(reader->ExecuteQuery(ts, kSelect, __FILE__, __LINE__));
    SQLTableLoader loader(ts, Connection(), "tgt", true, false, false);
    DeclareColumns(loader);
    int64_t sum = 0;
    while (SQLQueryResultRow* row = result->FetchRow(ts)) {
      for (int i = 0; i < 2 + kItemColumns; i++) {
        int64_t v = row->GetColumnAsInteger(i);
        sum += v;
        loader.SetIntCell(ts, "c", i == 1 ? 1 : v);
      }
      loader.SetStringCell(ts, "agent_text", row->GetColumnAsVarchar(10));
      loader.SetDateTimeCell(ts, "date_time", row->GetColumnAsDateTime(11));
    }
    loader.Finish(ts);
    return sum;
  }
};

void Run(benchmark::State& state, const char* type, bool baseline) {
  if (std::string(type) != "internal_sql" && server.empty()) {
    state.SkipWithError("no MariaDB server could be started");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    BenchDatabase d(type);
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(baseline ? d.Baseline() : d.Walk());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (d.Connection()->GetNumRows(d.p.ts, "tgt") != RowCount()) state.SkipWithError("the target lacks rows");
  }
  state.counters["rows/s"] = static_cast<double>(RowCount()) * static_cast<double>(state.iterations()) / seconds;
}

void BM_Baseline_InternalSQL_CopyTable(benchmark::State& state) { Run(state, "internal_sql", true); }
void BM_InternalSQL_Walk(benchmark::State& state) { Run(state, "internal_sql", false); }
void BM_Baseline_MariaDB_StreamAndLoad(benchmark::State& state) { Run(state, "mysql", true); }
void BM_MariaDB_Walk(benchmark::State& state) { Run(state, "mysql", false); }

BENCHMARK(BM_Baseline_InternalSQL_CopyTable)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_InternalSQL_Walk)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Baseline_MariaDB_StreamAndLoad)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_MariaDB_Walk)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  StartServer();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopServer();
  return 0;
}
