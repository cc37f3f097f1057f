// Integer lists: 10 M (list, value) pairs spread Zipf-like over 100 k lists (a few lists
// get most pairs, most lists a few), added to a store and then read back list by list.
//
//   AddBuffered       a set column's store: every pair into the insertion buffer, spilled
//                     to the insertions table, sorted and applied when the lists are read
//                     (the time includes that integration); values in random order
//   AddDirect         an index's store: no buffer, values ascending per list (row numbers)
//   IterateAll        every list of the AddBuffered store, by StartListIteration and
//                     GetNextListItem
//   Baseline...       the same pairs appended to, and read from, a
//                     std::vector<std::vector<int64_t>> in the same run
//
// Pairs per second are the items per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "config/globals_struct.h"
#include "core/async_io_manager.h"
#include "core/thread_struct.h"
#include "tables/integer_lists.h"

namespace fs = std::filesystem;

namespace {

const int64_t kPairs = 10000000;
const int64_t kLists = 100000;
const int64_t kValues = 1000000;

fs::path scratch;
ThreadStruct* context = nullptr;
std::vector<int64_t> pairLists;
std::vector<int64_t> pairValues;

uint64_t Mix(uint64_t x) {
  x ^= x >> 31;
  x *= 0x7FB5D329728EA185ull;
  x ^= x >> 27;
  x *= 0x81DADEF4BC2DD44Dull;
  x ^= x >> 33;
  return x;
}

// List numbers log-uniform over 1..kLists (Zipf with exponent 1), shuffled so that the
// busy lists are not the low numbers; values random.
void MakePairs() {
  pairLists.resize(kPairs);
  pairValues.resize(kPairs);
  const double logLists = std::log(static_cast<double>(kLists));
  for (int64_t k = 0; k < kPairs; k++) {
    uint64_t r = Mix(static_cast<uint64_t>(k) * 0x9E3779B97F4A7C15ull + 1);
    double u = static_cast<double>(r >> 11) / 9007199254740992.0;
    int64_t rank = static_cast<int64_t>(std::exp(u * logLists)) - 1;
    if (rank >= kLists) rank = kLists - 1;
    pairLists[k] = static_cast<int64_t>(Mix(static_cast<uint64_t>(rank) + 77) % kLists);
    pairValues[k] = static_cast<int64_t>(Mix(r) % kValues);
  }
}

IntegerLists* NewStore(const char* name, bool buffered) {
  fs::path folder = scratch / "stores" / name;
  std::error_code ec;
  fs::remove_all(folder, ec);
  return new IntegerLists(context, folder.c_str(), false, buffered, 0);
}

void AddBuffered(benchmark::State& state) {
  for (auto _ : state) {
    IntegerLists* lists = NewStore("buffered", true);
    for (int64_t k = 0; k < kPairs; k++) lists->AddItemToList(context, pairLists[k], pairValues[k]);
    lists->IntegrateInsertions(context);
    state.PauseTiming();
    delete lists;
    wait_for_async_io_to_finish(context);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}

void AddDirect(benchmark::State& state) {
  for (auto _ : state) {
    IntegerLists* lists = NewStore("direct", false);
    for (int64_t k = 0; k < kPairs; k++) lists->AddItemToList(context, pairLists[k], k);
    state.PauseTiming();
    delete lists;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}

void IterateAll(benchmark::State& state) {
  IntegerLists* lists = NewStore("iterated", true);
  for (int64_t k = 0; k < kPairs; k++) lists->AddItemToList(context, pairLists[k], pairValues[k]);
  lists->IntegrateInsertions(context);
  int64_t values = 0;
  for (auto _ : state) {
    values = 0;
    int64_t sum = 0;
    ListIterator it;
    for (int64_t n = 0; n < lists->GetNumLists(); n++)
      for (int64_t v = lists->StartListIteration(context, n, &it); v != kListIterationEnd;
           v = lists->GetNextListItem(context, &it)) {
        sum += v;
        values++;
      }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["values"] = static_cast<double>(values);
  // Per pair added, as the baseline counts them (repeated pairs are one value here).
  state.SetItemsProcessed(state.iterations() * kPairs);
  delete lists;
  wait_for_async_io_to_finish(context);
}

void BaselineVectorAppend(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::vector<int64_t>> lists(kLists);
    for (int64_t k = 0; k < kPairs; k++) lists[pairLists[k]].push_back(pairValues[k]);
    benchmark::DoNotOptimize(lists.data());
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}

void BaselineVectorIterate(benchmark::State& state) {
  std::vector<std::vector<int64_t>> lists(kLists);
  for (int64_t k = 0; k < kPairs; k++) lists[pairLists[k]].push_back(pairValues[k]);
  for (auto _ : state) {
    int64_t sum = 0;
    for (const auto& list : lists)
      for (int64_t v : list) sum += v;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}

void RemoveScratch() {
  std::error_code ec;
  if (!scratch.empty()) fs::remove_all(scratch, ec);
}

}  // namespace

BENCHMARK(BaselineVectorAppend)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(AddBuffered)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(AddDirect)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BaselineVectorIterate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(IterateAll)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

int main(int argc, char** argv) {
  std::string templ = (fs::temp_directory_path() / "quorlin-bench-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) return 1;
  scratch = templ;
  atexit(RemoveScratch);
  set_log_analysis_info_directory(sstring(scratch.c_str()));
  GlobalsStruct* globals = NewBenchGlobals();
  context = new ThreadStruct(globals);
  globals->firstThreadStruct = context;
  MakePairs();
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
  delete context;
  delete globals;
  return 0;
}
