// The profile database's per-entry and per-save costs, on the shipped combined format
// laid over the default profile (about twenty database fields).
//
// Field settings: every database field's type, aggregation and normalization read
// through the DatabaseFieldInfo getters (a stamp comparison each), against the baseline
// of the thread's plain arrays of type and aggregation codes that the build loops use.
//
// Saving the database information: a save re-reads info.cfg under its lock and writes
// back only what the thread changed, merged into what the file holds. Measured with N
// processed files recorded (one new file per save), against the baseline of rendering
// the same node and writing it atomically without reading the file first.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench_support.h"
#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/data_directory.h"
#include "config/globals_struct.h"
#include "core/file_io.h"
#include "core/thread_struct.h"
#include "database/database_field_info.h"
#include "database/write_database.h"

namespace {

namespace fs = std::filesystem;

struct CombinedProfile {
  fs::path folder;
  GlobalsStruct* gs = nullptr;
  ThreadStruct* ts = nullptr;
  ConfigNode* profile = nullptr;

  CombinedProfile() {
    folder = fs::temp_directory_path() / ("quorlin-dbbench-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy(fs::path(QUORLIN_SOURCE_DIR) / "VedIvuzidarInfo", folder / "VedIvuzidarInfo", fs::copy_options::recursive);
    gs = NewBenchGlobals();
    ts = new ThreadStruct(gs);
    gs->firstThreadStruct = ts;
    set_log_analysis_info_directory_from_option(ts, sstring((folder / "VedIvuzidarInfo").string().c_str()));
    gs->CreateConfigRoots(ts);
    profile = gs->root->GetSubnode(ts, "default_profile")->Clone(ts);
    profile->parentNode = nullptr;
    profile->SetName(ts, "combined");
    sstring text =
        gs->root->GetSubnode(ts, "log_formats.apache_combined")->ToConfigString(ts, sstring(), false, false, "combined");
    ParseConfigText(ts, profile, text.text, "overlaying log format", CFG_MODE_FILE);
    gs->currentProfile = profile;
    RefreshConfigCaches(ts);
    ts->CacheDatabaseFieldTypes();
  }
  ~CombinedProfile() {
    delete ts;
    delete gs;
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

CombinedProfile& Shared() {
  static CombinedProfile* profile = new CombinedProfile();
  return *profile;
}

void BM_FieldInfoGetters(benchmark::State& state) {
  CombinedProfile& p = Shared();
  ThreadStruct* ts = p.ts;
  int64_t fields = get_number_of_database_fields(ts);
  for (auto _ : state) {
    int64_t sum = 0;
    DatabaseFieldsInfo* info = get_database_fields_info(ts);
    for (int64_t d = 0; d < fields; d++) {
      DatabaseFieldInfo* field = info->GetFieldInfo(ts, d);
      sum += field->GetType(ts) + field->GetAggregationOperator(ts) + (field->IsNormalized(ts) ? 1 : 0);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * fields);
}
BENCHMARK(BM_FieldInfoGetters);

// Baseline: the same facts from the thread's arrays.
void BM_FieldTypeArrays_Baseline(benchmark::State& state) {
  CombinedProfile& p = Shared();
  ThreadStruct* ts = p.ts;
  int64_t fields = static_cast<int64_t>(ts->databaseFieldTypes.size());
  for (auto _ : state) {
    int64_t sum = 0;
    for (int64_t d = 0; d < fields; d++) {
      int32_t type = ts->databaseFieldTypes[static_cast<size_t>(d)];
      int32_t aggregation = ts->databaseFieldAggregationOperators[static_cast<size_t>(d)];
      sum += type + aggregation + (DatabaseFieldInfo::IsNormalizedKind(type, aggregation) ? 1 : 0);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * fields);
}
BENCHMARK(BM_FieldTypeArrays_Baseline);

// The thread's information node with n processed files, saved once.
ConfigNode* PrepareInfo(CombinedProfile& p, int64_t n) {
  ThreadStruct* ts = p.ts;
  fs::remove_all(fs::path(get_main_database_directory(ts).text));
  ts->databaseInfoLoaded = false;
  if (ts->databaseInfo != nullptr) ts->databaseInfo->DeleteAllSubnodes(ts);
  ConfigNode* info = GetDatabaseInfoHolder()->GetDatabaseInfoNode(ts);
  ConfigNode* processed = info->GetSubnode(ts, "processed_filenames");
  for (int64_t i = 0; i < n; i++)
    new_ConfigNode_child_with_value(ts, processed, ("Xlogs" + std::to_string(i)).c_str(), true, true, "true");
  GetDatabaseInfoHolder()->Save(ts);
  return info;
}

void BM_InfoSaveMerged(benchmark::State& state) {
  CombinedProfile& p = Shared();
  ThreadStruct* ts = p.ts;
  ConfigNode* info = PrepareInfo(p, state.range(0));
  ConfigNode* processed = info->GetSubnode(ts, "processed_filenames");
  int64_t next = 0;
  for (auto _ : state) {
    new_ConfigNode_child_with_value(ts, processed, ("Xnew" + std::to_string(next++)).c_str(), true, true, "true");
    GetDatabaseInfoHolder()->Save(ts);
  }
  state.counters["processed_files"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_InfoSaveMerged)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Baseline: the node rendered and written atomically, without reading the file first.
void BM_InfoWriteWhole_Baseline(benchmark::State& state) {
  CombinedProfile& p = Shared();
  ThreadStruct* ts = p.ts;
  ConfigNode* info = PrepareInfo(p, state.range(0));
  ConfigNode* processed = info->GetSubnode(ts, "processed_filenames");
  sstring path = get_database_info_pathname(ts);
  int64_t next = 0;
  for (auto _ : state) {
    new_ConfigNode_child_with_value(ts, processed, ("Xnew" + std::to_string(next++)).c_str(), true, true, "true");
    sstring text = info->ToConfigString(ts, sstring(), false, false);
    WriteFileAtomically(ts, text.text, text.length, path.text, 0640, false);
  }
  state.counters["processed_files"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_InfoWriteWhole_Baseline)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
