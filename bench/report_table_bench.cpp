// A top-100 pages report on internal_sql: the report table element (pages at every leaf,
// with their hits and bytes) sorted by hits, of which a report shows the first 100 rows.
// The main table holds QUORLIN_REPORT_BENCH_ROWS synthetic combined-format entries
// (default 10 million; about 30,000 pages three levels deep), loaded once through
// AddMainTableRow, with one hierarchical cross-reference group (page, hits, bytes).
//
//   BM_TopPages/sqlite        baseline: the same rows in an in-memory SQLite table,
//                             "select page, sum(hits), sum(bytes) from t group by page
//                             order by 2 desc limit 100"
//   BM_TopPages/xref          the element through the cross-reference table (goal:
//                             under 50 ms)
//   BM_TopPages/main_table    the element with internal.query_from_main_table (a full
//                             scan of the main table)
//
// Reported per run: ms, and x_sqlite (the time over the baseline's).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config_access.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/xref_group_info.h"
#include "log/log_entry.h"
#include "../tests/report/xref_build_support.h"
#include "log_bench_support.h"
#include "tables/local_file_table.h"
#include "tables/table.h"
#include "tables/table_factory.h"
#include "tables/table_sort.h"

namespace {

const char kFields[] = R"(combined = {
  log = { fields = { hits = { type = "flat" index = "0" subindex = "0" } } }
  database = {
    fields = {
      date_time = { type = "string" log_field = "date_time" }
      host = { type = "string" log_field = "host" }
      page = { type = "string" log_field = "page" suppress_top = "0" suppress_bottom = "9" }
      hits = { type = "int" log_field = "hits" aggregation_method = "sum" }
      bytes = { type = "int" log_field = "size" aggregation_method = "sum" }
    }
    cross_reference_groups = {
      pages = { fields = { page ; hits ; bytes ; } }
    }
  }
})";

int64_t RowCount() {
  const char* text = getenv("QUORLIN_REPORT_BENCH_ROWS");
  long long n = text != nullptr ? atoll(text) : 0;
  return n > 0 ? n : 10000000;
}

// The profile with its main table, cross-reference table and the SQLite copy, made once.
struct Loaded {
  CombinedProfile p;
  sqlite3* lite = nullptr;
  int64_t rows = RowCount();

  Loaded() {
    ThreadStruct* ts = p.ts;
    ConfigNode* database = p.profile->GetSubnode(ts, "database");
    for (const char* name : {"fields", "cross_reference_groups"}) {
      if (ConfigNode* node = database->GetSubnode(ts, name, false, false, false, true)) database->DeleteNode(ts, node);
    }
    ParseConfigText(ts, p.profile, kFields, "benchmark fields", CFG_MODE_FILE);
    RefreshConfigCaches(ts);
    config_set_string(ts, p.profile, "database.options.server.database_directory", (p.folder / "reportdb").string().c_str());
    open_database(ts, false);
    auto* db = static_cast<SQLDatabase*>(get_database(ts));
    db->GetSQLConnection(ts)->UseDatabase(ts, nullptr, true);
    db->DropSessionsTable(ts);
    db->CreateMainTable(ts);
    db->CreateItemnumTable(ts);

    sqlite3_open(":memory:", &lite);
    sqlite3_exec(lite, "create table t (page integer, hits integer, bytes integer)", nullptr, nullptr, nullptr);
    sqlite3_exec(lite, "begin", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(lite, "insert into t values (?, 1, ?)", -1, &insert, nullptr);
    std::unordered_map<std::string, int64_t> pageIds;
    LogFieldsInfo* logFields = get_log_fields_info(ts);
    const int64_t hitsField = logFields->FindFieldIndex(ts, "hits");
    const int64_t pageField = logFields->FindFieldIndex(ts, "page");
    const int64_t sizeField = logFields->FindFieldIndex(ts, "size");
    // The same rows into both: each entry counts one hit.
    auto prepare = [&](LogEntry& entry) {
      entry.SetField(ts, hitsField, "1");
      auto id = pageIds.emplace(entry.GetFieldValue(ts, pageField), static_cast<int64_t>(pageIds.size())).first->second;
      sqlite3_bind_int64(insert, 1, id);
      sqlite3_bind_int64(insert, 2, atoll(entry.GetFieldValue(ts, sizeField)));
      sqlite3_step(insert);
      sqlite3_reset(insert);
    };
    auto start = std::chrono::steady_clock::now();
    const int64_t batch = 1000000;
    for (int64_t done = 0; done < rows; done += batch) {
      std::vector<std::string> lines =
          CombinedLines(std::min(batch, rows - done), 12345 + static_cast<uint64_t>(done), 50, 100);
      AddLinesToMainTable(ts, db, lines, prepare);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(lite, "commit", nullptr, nullptr, nullptr);
    db->UpdateNormalizationTables(ts);
    auto loaded = std::chrono::steady_clock::now();

    // The cross-reference table, as a database filter pass builds it.
    BuildXrefTables(ts, db);
    db->UpdateHierarchyTables(ts, get_database_field_num(ts, "page"), false);
    auto built = std::chrono::steady_clock::now();
    fprintf(stderr, "loaded %lld rows (%zu pages) in %.1f s; cross-reference table in %.1f s\n",
            static_cast<long long>(rows), pageIds.size(), std::chrono::duration<double>(loaded - start).count(),
            std::chrono::duration<double>(built - loaded).count());

    // The element's header: leaf pages, hits, bytes.
    ConfigNode* header = p.gs->root->GetSubnode(ts, "volatile.bench_query.header", false, false, true, false);
    const char* const columns[][2] = {{"page", "database_itemnum"}, {"hits", "int"}, {"bytes", "int"}};
    for (const auto& c : columns) {
      ConfigNode* column = header->GetSubnode(ts, c[0], false, false, true, false);
      column->SetSubnodeString(ts, "field_name", c[0]);
      column->SetSubnodeString(ts, "database_field_name", c[0]);
      column->SetSubnodeBool(ts, "is_expression", false);
      config_set_integer(ts, column, "subitems_level", std::string(c[0]) == "page" ? -1 : 1);
      column->SetSubnodeString(ts, "table_field_type", c[1]);
      column->SetSubnodeString(ts, "type", "int");
    }
    config_set_string(ts, p.gs->volatileRoot, "report_table_name", "top_pages");
  }
  ~Loaded() { sqlite3_close(lite); }

  // The element, its table sorted by hits (downwards), the first 100 rows read; the
  // hits of the first row.
  int64_t TopPages(bool fromMainTable) {
    ThreadStruct* ts = p.ts;
    config_set_bool(ts, p.gs->root, "internal.query_from_main_table", fromMainTable);
    ConfigNode* header = p.gs->root->GetSubnode(ts, "volatile.bench_query.header");
    ConfigNode* result = p.gs->root->GetSubnode(ts, "volatile.bench_result", false, false, true, false);
    result->DeleteAllSubnodes(ts);
    ts->currentTableHeader = header;
    get_database(ts)->QueryReportTable(ts, header, result);
    ts->currentTableHeader = nullptr;
    LocalFileTable* table = NewLocalFileTable(ts, nullptr, "top_pages", true, false, nullptr, false, 0);
    SortColumn byHits;
    byHits.column = 1;
    byHits.ascending = false;
    table->Sort(ts, {byHits});
    int64_t top = table->GetNumRows() > 0 ? table->GetIntCell(ts, 0, 1, false) : -1;
    int64_t sum = 0;
    for (int64_t r = 0; r < std::min<int64_t>(100, table->GetNumRows()); r++) sum += table->GetIntCell(ts, r, 2, false);
    benchmark::DoNotOptimize(sum);
    release_table(ts, table);
    ts->ResetTempStrings();
    return top;
  }

  int64_t SQLiteTopPages() {
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(lite, "select page, sum(hits), sum(bytes) from t group by page order by 2 desc limit 100", -1,
                       &select, nullptr);
    int64_t top = -1;
    int64_t sum = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      if (top < 0) top = sqlite3_column_int64(select, 1);
      sum += sqlite3_column_int64(select, 2);
    }
    benchmark::DoNotOptimize(sum);
    sqlite3_finalize(select);
    return top;
  }
};

Loaded& Data() {
  static Loaded loaded;
  return loaded;
}

double sqliteMilliseconds = 0;

void BM_TopPages(benchmark::State& state, int kind) {
  Loaded& data = Data();
  double seconds = 0;
  int64_t top = -1;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    top = kind == 0 ? data.SQLiteTopPages() : data.TopPages(kind == 2);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  double ms = seconds * 1000.0 / static_cast<double>(state.iterations());
  state.counters["ms"] = ms;
  state.counters["top_hits"] = static_cast<double>(top);
  if (kind == 0) {
    sqliteMilliseconds = ms;
  } else if (sqliteMilliseconds > 0) {
    state.counters["x_sqlite"] = ms / sqliteMilliseconds;
  }
}

BENCHMARK_CAPTURE(BM_TopPages, sqlite, 0)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TopPages, xref, 1)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TopPages, main_table, 2)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
