// Cost of progress reporting and of the housekeeping throttle.
//
// The working thread reports progress for every block of log lines: moving the position
// and the counters must cost about what plain atomic stores cost (baseline
// BM_PlainAtomicStores), also while the progress thread rewrites the progress file
// every millisecond. A process that ends within a minute of another one's clean-up pass
// must pay about one file test for its housekeeping (baseline BM_StatOneFile).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "config/config_node.h"
#include "config/data_directory.h"
#include "config/globals_struct.h"
#include "control/cleanup.h"
#include "control/progress_meter.h"
#include "core/ipc_files.h"
#include "core/thread_struct.h"

namespace fs = std::filesystem;

namespace {

// A scratch data directory made from the shipped one, with a profile whose progress
// file is rewritten every millisecond, and a context bound to it.
struct BenchData {
  fs::path root;
  GlobalsStruct* gs = nullptr;
  ThreadStruct* ts = nullptr;
  BenchData() {
    std::string templ = (fs::temp_directory_path() / "quorlin-bench-XXXXXX").string();
    root = mkdtemp(templ.data());
    fs::path data = root / "VedIvuzidarInfo";
    fs::copy(fs::path(QUORLIN_SOURCE_DIR) / "VedIvuzidarInfo", data, fs::copy_options::recursive);
    std::ifstream in(data / "default_profile.cfg");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text.replace(text.find("default_profile = {"), 19, "bench = {");
    text.replace(text.find("progress_page_interval = \"5\""), 28, "progress_page_interval = \"0.001\"");
    std::ofstream(data / "profiles" / "bench.cfg") << text;
    gs = NewBenchGlobals();
    ts = new ThreadStruct(gs);
    gs->firstThreadStruct = ts;
    set_log_analysis_info_directory_from_option(ts, sstring(data.c_str()));
    gs->CreateConfigRoots(ts);
    gs->currentProfile = gs->profiles->GetSubnode(ts, "bench");
  }
  ~BenchData() {
    delete ts;
    delete gs;
    ForgetMasterProcess();
    fs::remove_all(root);
  }
};

void BM_PlainAtomicStores(benchmark::State& state) {
  std::atomic<double> position{0};
  std::atomic<uint64_t> lines{0};
  uint64_t n = 0;
  for (auto _ : state) {
    n++;
    position.store(static_cast<double>(n), std::memory_order_relaxed);
    lines.store(n * 100, std::memory_order_relaxed);
  }
  benchmark::DoNotOptimize(position.load());
}
BENCHMARK(BM_PlainAtomicStores);

void BM_MeterPositionWhileTheFileIsRewritten(benchmark::State& state) {
  BenchData data;
  unsetenv("NO_PROGRESS");
  ProgressMeter* meter = ProgressMeter::EnsureMeter(data.ts);
  ProgressMeter::StartStep(data.ts, "reading_log_data", 1e12);
  uint64_t n = 0;
  for (auto _ : state) {
    n++;
    meter->SetPosition(static_cast<double>(n));
    meter->linesProcessed.store(n * 100, std::memory_order_relaxed);
  }
  meter->Kill(true);
  state.counters["interval_us"] = static_cast<double>(meter->interval);
}
BENCHMARK(BM_MeterPositionWhileTheFileIsRewritten);

void BM_StatOneFile(benchmark::State& state) {
  BenchData data;
  sstring path = IPCFilePath("LastCleanup");
  std::ofstream(path.text) << "LastCleanup\n";
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(stat(path.text, &st));
}
BENCHMARK(BM_StatOneFile);

// Another process cleaned a moment ago: the pass stops at the age of LastCleanup.
void BM_HousekeepingWithinTheMinute(benchmark::State& state) {
  BenchData data;
  std::ofstream(IPCFilePath("LastCleanup").text) << "LastCleanup\n";
  for (auto _ : state) {
    data.gs->lastCleanupTime = 0;
    DoPeriodicTasks(data.ts, false);
  }
}
BENCHMARK(BM_HousekeepingWithinTheMinute);

}  // namespace

BENCHMARK_MAIN();
