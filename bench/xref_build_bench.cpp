// The cross-reference build beside the main-table load it follows, on internal_sql:
// synthetic combined-format entries (QUORLIN_BENCH_ENTRIES, default 1 million) are
// loaded into the main table through AddMainTableRow (the baseline, measured in the same
// run), then the pass a database filter makes over the main table aggregates them into
// two cross-reference groups (pages with their bytes and visitors; hosts by date and
// time with their bytes), merges and writes them:
//
//   BM_LoadThenXrefs/unsegmented   one segment per group (segment_xrefs off)
//   BM_LoadThenXrefs/segmented     a budget small enough for about 16 segments
//
// Reported: load_s, xref_s, xref/load (goal: at most 1; segmented at most 1.5 times
// unsegmented), segments (the most of any group) and peak_rss_MB (of the process so far).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "database/database.h"
#include "database/xref_build.h"
#include "database/xref_group_info.h"
#include "log/log_entry.h"
#include "log_bench_support.h"
#include "tables/local_file_table.h"
#include "tables/table.h"
#include "tables/table_factory.h"

namespace {

const char kGroups[] = R"(combined = {
  database = {
    fields = {
      visitors = { type = "unique" log_field = "host" }
    }
    cross_reference_groups = {
      pages = { fields = { page ; bytes ; visitors ; } }
      hosts = { fields = { host ; date_time ; bytes ; } }
    }
  }
})";

double PeakRSSMegabytes() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double unsegmentedXrefSeconds = 0;

void BM_LoadThenXrefs(benchmark::State& state) {
  bool segmented = state.range(0) != 0;
  const std::vector<std::string>& lines = Lines();
  double loadSeconds = 0;
  double xrefSeconds = 0;
  int64_t segments = 0;
  for (auto _ : state) {
    CombinedProfile p;
    ParseConfigText(p.ts, p.profile, kGroups, "benchmark groups", CFG_MODE_FILE);
    RefreshConfigCaches(p.ts);
    config_set_string(p.ts, p.profile, "database.options.server.database_directory", (p.folder / "xrefdb").string().c_str());
    config_set_string(p.ts, p.profile, "database.tuning.segment_xrefs", segmented ? "true" : "false");
    // About sixteen segments: the budget is a sixteenth of what the unsegmented build of
    // the pages group holds (a key, two aggregates and a set per distinct page).
    if (segmented) {
      int64_t budget = static_cast<int64_t>(lines.size()) * 100 / 16;
      config_set_string(p.ts, p.gs->internal, "max_mihm_buffer_size_bytes", std::to_string(budget).c_str());
    }
    open_database(p.ts, false);
    auto* db = static_cast<SQLDatabase*>(get_database(p.ts));
    db->DropSessionsTable(p.ts);
    db->CreateMainTable(p.ts);
    db->CreateItemnumTable(p.ts);
    auto start = std::chrono::steady_clock::now();
    AddLinesToMainTable(p.ts, db, lines);
    db->UpdateNormalizationTables(p.ts);
    auto loaded = std::chrono::steady_clock::now();

    ThreadStruct* ts = p.ts;
    LocalFileTable* main =
        NewLocalFileTableFromSstring(ts, nullptr, db->MainTableSQLName(ts), true, false, nullptr, false, 0);
    ts->currentDatabaseFilterTable = main;
    ts->xrefGroupBuildsPrepared = false;
    int64_t sinceReset = 0;
    for (int64_t r = 0; r < main->GetNumRows(); r++) {
      ts->currentDatabaseFilterRow = r;
      db->AddCurrentRowToXrefGroups(ts);
      if (++sinceReset == 10000) {
        ts->ResetTempStrings();
        sinceReset = 0;
      }
    }
    for (int64_t g = 0; g < get_number_of_xref_groups(ts); g++) {
      db->MergeXrefSegments(ts, g);
      db->UpdateXrefTable(ts, g);
    }
    for (auto& build : ts->xrefGroupBuilds) segments = std::max<int64_t>(segments, build->segmentNum + 1);
    ts->xrefGroupBuilds.clear();
    ts->xrefGroupBuildsPrepared = false;
    ts->currentDatabaseFilterTable = nullptr;
    release_table(ts, main);
    auto built = std::chrono::steady_clock::now();
    loadSeconds += std::chrono::duration<double>(loaded - start).count();
    xrefSeconds += std::chrono::duration<double>(built - loaded).count();
    delete p.gs->theDatabase;
    p.gs->theDatabase = nullptr;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["load_s"] = loadSeconds / n;
  state.counters["xref_s"] = xrefSeconds / n;
  state.counters["xref/load"] = xrefSeconds / loadSeconds;
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["peak_rss_MB"] = PeakRSSMegabytes();
  if (!segmented) unsegmentedXrefSeconds = xrefSeconds / n;
  if (segmented && unsegmentedXrefSeconds > 0)
    state.counters["segmented/unsegmented"] = (xrefSeconds / n) / unsegmentedXrefSeconds;
}

BENCHMARK(BM_LoadThenXrefs)->ArgName("segmented")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
