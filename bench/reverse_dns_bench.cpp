// Reverse DNS during a read must keep the reading loop going: lookups run asynchronously
// while lines are read. A 1,000,000-line combined log whose hosts are 5,000 distinct
// addresses is read with network.look_up_ip_numbers on, against a loopback DNS server
// (tests/net/dns_test_server.py) holding a PTR record for every address, with the
// shipped number of simultaneous lookups; the same read with lookups off is the baseline
// (BM_ReadLookupsOff), measured in the same run.
//
// Figures: lookups/s of BM_ReadLookupsOn (distinct addresses resolved per second of the
// whole read), its lines/s beside the baseline's, and "slowdown" (the time with lookups
// on divided by the time with them off).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "../tests/net/dns_test_server.h"
#include "config/config_access.h"
#include "log/log_source.h"
#include "log/seen_data.h"
#include "log_bench_support.h"
#include "log_processing/log_reading.h"
#include "net/ip_number_cache.h"

namespace {

constexpr int kLines = 1000000;
constexpr int kDistinct = 5000;

std::string Address(int n) { return "10." + std::to_string(n / 65536 + 100) + "." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256); }

const std::string& LogText() {
  static const std::string text = [] {
    std::string out;
    out.reserve(static_cast<size_t>(kLines) * 120);
    for (int i = 0; i < kLines; i++) {
      // Addresses recur at random-looking places, as visitors do.
      const int host = static_cast<int>((static_cast<uint64_t>(i) * 2654435761u) % kDistinct);
      out += Address(host) + " - - [10/Oct/2000:13:55:36 -0700] \"GET /page" + std::to_string(i % 997) +
             ".html HTTP/1.0\" 200 2326 \"-\" \"Mozilla/4.08\"\n";
    }
    return out;
  }();
  return text;
}

class TextLogSource : public LogSource {
 public:
  TextLogSource(ThreadStruct* t, const std::string& text) : LogSource(t), text_(text) {}
  void Open() override { closed = false; }
  int64_t LowLevelRead(LogReadState*, char* buffer, int64_t length) override {
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(text_.size() - offset_), length);
    memcpy(buffer, text_.data() + offset_, static_cast<size_t>(n));
    offset_ += static_cast<size_t>(n);
    if (n == 0) ended = true;
    return n;
  }
  void Close() override { closed = true; }
  bool OpenListsMatches() override { return false; }
  void ShowMatches() override {}
  sstring GetReadingMessage() override { return sstring("Reading the benchmark data"); }
  int64_t RescanFiles() override { return 0; }
  sstring GetProgressLabel() override { return sstring(); }
  const char* GetCurrentFileName() override { return "(benchmark data)"; }
  double GetTotalSize() override { return -1; }

 private:
  const std::string& text_;
  size_t offset_ = 0;
};

class CountingReceiver : public MainTableRowReceiver {
 public:
  void AddRow(ThreadStruct*, LogEntry*) override { rows++; }
  int64_t rows = 0;
};

double secondsOff = 0;

// One read of the log; its wall-clock seconds.
double ReadOnce(benchmark::State& state, bool lookUp) {
  CombinedProfile context;
  ThreadStruct* ts = context.ts;
  config_set_string(ts, context.profile, "database.options.server.database_directory",
                    (context.folder / "db").string().c_str());
  config_set_string(ts, context.profile, "network.look_up_ip_numbers", lookUp ? "true" : "false");
  config_set_string(ts, context.profile, "network.dns_server", "127.0.0.1");
  RefreshConfigCaches(ts);
  FreeIPNumberCache();
  CountingReceiver receiver;
  MainTableRowReceiver* previous = SetMainTableRowReceiver(&receiver);
  const auto start = std::chrono::steady_clock::now();
  ReadLog(ts, new TextLogSource(ts, LogText()), true, false, false);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  SetMainTableRowReceiver(previous);
  ForgetSeenDataList();
  if (receiver.rows != kLines) state.SkipWithError("not every line became a row");
  if (lookUp && GetIPNumberCacheStatistics().keyCount != static_cast<uint64_t>(kDistinct))
    state.SkipWithError("not every address was looked up");
  if (lookUp && std::string(LookUpIPNumberInCache(ts, Address(7).c_str())) != "host-7.example.net")
    state.SkipWithError("a lookup gave the wrong name");
  FreeIPNumberCache();
  return seconds;
}

void BM_ReadLookupsOff(benchmark::State& state) {
  LogText();
  for (auto _ : state) {
    secondsOff = ReadOnce(state, false);
    state.SetIterationTime(secondsOff);
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

void BM_ReadLookupsOn(benchmark::State& state) {
  std::map<std::string, std::string> hosts;
  for (int i = 0; i < kDistinct; i++) hosts[Address(i)] = "host-" + std::to_string(i) + ".example.net";
  DNSTestServer server(hosts);
  LogText();
  double seconds = 0;
  for (auto _ : state) {
    seconds = ReadOnce(state, true);
    state.SetIterationTime(seconds);
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  state.counters["lookups/s"] = benchmark::Counter(
      static_cast<double>(kDistinct) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (secondsOff > 0) state.counters["slowdown"] = seconds / secondsOff;
}

}  // namespace

BENCHMARK(BM_ReadLookupsOff)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLookupsOn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
