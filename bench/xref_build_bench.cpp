// The cross-reference build beside the main-table load it follows, on internal_sql:
// synthetic combined-format entries (QUORLIN_BENCH_ENTRIES, default 1 million) are
// loaded into the main table through AddMainTableRow (the baseline, measured in the same
// run), then the database-filter pass runs the profile's filter internal_optimize over
// the main table (every row, as a cross-reference rebuild runs it), which aggregates
// them into two cross-reference groups (pages with their bytes and visitors; hosts by
// date and time with their bytes), merges and writes them:
//
//   BM_LoadThenXrefs/unsegmented   one segment per group (segment_xrefs off)
//   BM_LoadThenXrefs/segmented     a budget small enough for about 16 segments
//
// Reported: load_s, xref_s, xref/load (goal: at most 1; segmented at most 1.5 times
// unsegmented), xref/load_cpu (the same in process CPU time), segments (the most of any
// group) and peak_rss_MB (of the process so far).
//
// Then a pass whose one filter derives a field of every row (the page text with a mark
// appended), beside its baseline, a plain copy of the same rows into a new table by one
// "create table ... select":
//
//   BM_Baseline_PlainCopy          rows/s of the copy
//   BM_FilterPass_DerivedField     rows/s of the pass (its rows copied into the pass's
//                                  table, the filter run on each, the rows written back)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/globals_struct.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/sql_query_result.h"
#include "database/database_filters.h"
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

// Collects the thread's debug lines of one category while it lives.
struct DebugLines {
  ThreadStruct* ts;
  uint64_t flags;
  bool parsed;
  std::ostream* savedTarget;
  std::ostringstream out;
  DebugLines(ThreadStruct* t, int category)
      : ts(t), flags(t->debugFlags), parsed(t->debugFlagsParsed), savedTarget(t->outputBuffer->target) {
    ts->debugFlags = flags | (uint64_t{1} << category);
    ts->debugFlagsParsed = true;
    ts->outputBuffer->target = &out;
  }
  ~DebugLines() {
    ts->outputBuffer->target = savedTarget;
    ts->debugFlags = flags;
    ts->debugFlagsParsed = parsed;
  }
};

double PeakRSSMegabytes() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// CPU seconds of the whole process (its I/O threads included): on a machine that other
// work shares, the ratio of these says more than the ratio of wall-clock times.
double ProcessCPUSeconds() {
  struct timespec t {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double unsegmentedXrefSeconds = 0;

void BM_LoadThenXrefs(benchmark::State& state) {
  bool segmented = state.range(0) != 0;
  const std::vector<std::string>& lines = Lines();
  double loadSeconds = 0;
  double xrefSeconds = 0;
  double loadCPU = 0;
  double xrefCPU = 0;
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
    double cpuStart = ProcessCPUSeconds();
    AddLinesToMainTable(p.ts, db, lines);
    db->UpdateNormalizationTables(p.ts);
    auto loaded = std::chrono::steady_clock::now();
    double cpuLoaded = ProcessCPUSeconds();

    ThreadStruct* ts = p.ts;
    // Every row, and the cross-references alone (the column indexes are another
    // step's), as rebuild_cross_reference_tables runs the pass.
    config_set_string(ts, p.gs->commandLine, "force_rebuild", "true");
    ts->rebuildingAllRows = true;
    ts->databaseFilter.skipIndexBuild = true;
    {
      // The merge says how many segments each group had.
      DebugLines debug(ts, DebugCategoryOfLetter('Q'));
      ApplyDatabaseFilters(ts, db->GetLastMainTableRow(ts) + 1);
      static const std::regex kMerging("Merging ([0-9]+) segments to create final xref group");
      std::string text = debug.out.str();
      for (std::sregex_iterator it(text.begin(), text.end(), kMerging), end; it != end; ++it)
        segments = std::max<int64_t>(segments, std::stoll((*it)[1]));
      if (segments == 0) segments = 1;
    }
    auto built = std::chrono::steady_clock::now();
    loadCPU += cpuLoaded - cpuStart;
    xrefCPU += ProcessCPUSeconds() - cpuLoaded;
    loadSeconds += std::chrono::duration<double>(loaded - start).count();
    xrefSeconds += std::chrono::duration<double>(built - loaded).count();
    delete p.gs->theDatabase;
    p.gs->theDatabase = nullptr;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["load_s"] = loadSeconds / n;
  state.counters["xref_s"] = xrefSeconds / n;
  state.counters["xref/load"] = xrefSeconds / loadSeconds;
  state.counters["xref/load_cpu"] = xrefCPU / loadCPU;
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["peak_rss_MB"] = PeakRSSMegabytes();
  if (!segmented) unsegmentedXrefSeconds = xrefSeconds / n;
  if (segmented && unsegmentedXrefSeconds > 0)
    state.counters["segmented/unsegmented"] = (xrefSeconds / n) / unsegmentedXrefSeconds;
}

// A profile with the entries loaded into its main table (not measured), for the pass and
// its baseline.
struct LoadedDatabase {
  CombinedProfile p;
  SQLDatabase* db = nullptr;
  int64_t rows = 0;
  LoadedDatabase() {
    config_set_string(p.ts, p.profile, "database.options.server.database_directory",
                      (p.folder / "passdb").string().c_str());
    open_database(p.ts, false);
    db = static_cast<SQLDatabase*>(get_database(p.ts));
    db->DropSessionsTable(p.ts);
    db->CreateMainTable(p.ts);
    db->CreateItemnumTable(p.ts);
    AddLinesToMainTable(p.ts, db, Lines());
    rows = db->GetLastMainTableRow(p.ts) + 1;
  }
  ~LoadedDatabase() {
    delete p.gs->theDatabase;
    p.gs->theDatabase = nullptr;
  }
};

double plainCopyRowsPerSecond = 0;

void BM_Baseline_PlainCopy(benchmark::State& state) {
  double seconds = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    LoadedDatabase d;
    auto start = std::chrono::steady_clock::now();
    delete d.db->GetSQLConnection(d.p.ts)->RunQuery(d.p.ts, sstring("create table plain_copy select * from main_table"),
                                                    __FILE__, __LINE__);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rows += d.rows;
  }
  plainCopyRowsPerSecond = static_cast<double>(rows) / seconds;
  state.counters["rows/s"] = plainCopyRowsPerSecond;
}

void BM_FilterPass_DerivedField(benchmark::State& state) {
  double seconds = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    LoadedDatabase d;
    ThreadStruct* ts = d.p.ts;
    ConfigNode* database = d.p.profile->GetSubnode(ts, "database");
    if (ConfigNode* filters = database->GetSubnode(ts, "filters", false, false, false, true))
      database->DeleteNode(ts, filters);
    ParseConfigText(ts, d.p.profile,
                    "combined = { database = { filters = { derive = {\n"
                    "  expression = \"thisrow{'page'} = thisrow{'page'} . '!'\"\n} } } }\n",
                    "benchmark filter", CFG_MODE_FILE);
    config_set_string(ts, d.p.gs->commandLine, "force_rebuild", "true");
    ts->rebuildingAllRows = true;
    auto start = std::chrono::steady_clock::now();
    ApplyDatabaseFilters(ts, d.rows);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rows += d.rows;
  }
  double rate = static_cast<double>(rows) / seconds;
  state.counters["rows/s"] = rate;
  if (plainCopyRowsPerSecond > 0) state.counters["pass/copy"] = rate / plainCopyRowsPerSecond;
}

BENCHMARK(BM_LoadThenXrefs)->ArgName("segmented")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK(BM_Baseline_PlainCopy)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FilterPass_DerivedField)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
