// Table sorting: 10 M rows of a local table (three 8-byte integer keys and a row id) are
// sorted on the three keys, once with a memory budget that holds them in one buffer and
// once with a budget that forces the external merge (about 30 segments, two merge
// phases). Beside them, the baseline measured in the same run: std::sort of the same
// keys in a std::vector. Rows per second are the items per second. Every run starts
// from the same unsorted data file; files live in a scratch folder removed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/async_io_manager.h"
#include "core/memory_manager.h"
#include "core/thread_struct.h"
#include "tables/table_factory.h"
#include "tables/table_sort.h"

namespace fs = std::filesystem;

namespace {

const int64_t kRows = 10000000;
const int kColumns = 4;  // three keys and the row id

fs::path scratch;
ThreadStruct* context = nullptr;

fs::path TableFolder() { return scratch / "db" / "main" / "Tables" / "sortbench"; }
fs::path Unsorted() { return scratch / "unsorted.tbl"; }

struct Keys {
  int64_t a, b, c;
};

// Few distinct values in the first key, more in the second, the third nearly unique,
// so that every key decides some comparisons.
Keys KeysOfRow(int64_t row) {
  uint64_t x = static_cast<uint64_t>(row) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return {static_cast<int64_t>(x % 1000), static_cast<int64_t>((x >> 10) % 100000) - 50000,
          static_cast<int64_t>(x >> 20)};
}

ConfigNode* BenchHeader() {
  ConfigNode* header = new_ConfigNode_named(context, nullptr, "header");
  for (const char* name : {"a", "b", "c", "id"}) {
    ConfigNode* column = new_ConfigNode_child_with_value(context, header, name, true, true, "");
    new_ConfigNode_child_with_value(context, column, "table_field_type", true, true, "int");
  }
  return header;
}

// The unsorted rows, written once with stdio.
void MakeUnsortedFile() {
  FILE* f = fopen(Unsorted().c_str(), "wbe");
  std::vector<int64_t> block;
  block.reserve(1 << 20);
  for (int64_t row = 0; row < kRows; row++) {
    Keys k = KeysOfRow(row);
    block.insert(block.end(), {k.a, k.b, k.c, row});
    if (block.size() >= (1 << 20) - kColumns) {
      fwrite(block.data(), 8, block.size(), f);
      block.clear();
    }
  }
  fwrite(block.data(), 8, block.size(), f);
  fclose(f);
}

// Puts the unsorted rows in place as the table's data file.
void ResetTable() {
  Table::DropTable(context, "sortbench", false);
  wait_for_async_io_to_finish(context);
  ConfigNode* header = BenchHeader();
  LocalFileTable* table = NewLocalFileTable(context, header, "sortbench", false, false, nullptr, false, 0);
  delete_ConfigNode(context, header);
  release_table(context, table);
  fs::copy_file(Unsorted(), TableFolder() / "data.tbl", fs::copy_options::overwrite_existing);
}

bool IsSorted(LocalFileTable* table) {
  int64_t rows = table->GetNumRows();
  if (rows != kRows) return false;
  int64_t pa = INT64_MIN, pb = INT64_MIN, pc = INT64_MIN;
  for (int64_t r = 0; r < rows; r++) {
    int64_t a = table->GetIntCell(context, r, 0, false), b = table->GetIntCell(context, r, 1, false),
            c = table->GetIntCell(context, r, 2, false);
    if (a < pa || (a == pa && (b < pb || (b == pb && c < pc)))) return false;
    pa = a;
    pb = b;
    pc = c;
  }
  return true;
}

void SortTable(benchmark::State& state, int64_t budget) {
  MemoryManager& memory = MemoryManager::Instance();
  int64_t saved = memory.GetMaximumMemoryUsage();
  std::vector<SortColumn> keys(3);
  for (uint32_t c = 0; c < 3; c++) keys[c].column = c;
  bool sorted = true;
  for (auto _ : state) {
    state.PauseTiming();
    ResetTable();
    LocalFileTable* table = NewLocalFileTable(context, nullptr, "sortbench", false, false, nullptr, false, 0);
    memory.SetMaximumMemoryUsageBytes(budget);
    state.ResumeTiming();
    table->Sort(context, keys);
    state.PauseTiming();
    memory.SetMaximumMemoryUsageBytes(saved);
    sorted = sorted && IsSorted(table);
    release_table(context, table);
    state.ResumeTiming();
  }
  if (!sorted) state.SkipWithError("rows not in order");
  state.SetItemsProcessed(state.iterations() * kRows);
}

// A budget whose sort buffer (a quarter of it) holds every row and its entry.
void SortTableInMemory(benchmark::State& state) { SortTable(state, int64_t{4} * kRows * (kColumns * 8 + 16) + (64 << 20)); }
// A budget whose sort buffer holds a thirtieth of the rows.
void SortTableExternalMerge(benchmark::State& state) { SortTable(state, int64_t{4} * kRows / 30 * (kColumns * 8 + 16)); }

// The same keys in a vector, sorted with std::sort: the in-memory ceiling.
void SortBaselineVector(benchmark::State& state) {
  std::vector<Keys> unsorted(static_cast<size_t>(kRows));
  for (int64_t row = 0; row < kRows; row++) unsorted[static_cast<size_t>(row)] = KeysOfRow(row);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Keys> keys = unsorted;
    state.ResumeTiming();
    std::sort(keys.begin(), keys.end(), [](const Keys& x, const Keys& y) {
      if (x.a != y.a) return x.a < y.a;
      if (x.b != y.b) return x.b < y.b;
      return x.c < y.c;
    });
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void RemoveScratch() {
  std::error_code ec;
  if (!scratch.empty()) fs::remove_all(scratch, ec);
}

}  // namespace

BENCHMARK(SortBaselineVector)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(SortTableInMemory)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(SortTableExternalMerge)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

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
  MakeUnsortedFile();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    benchmark::RunSpecifiedBenchmarks();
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
