// Lines per second through the token scanner into a LogEntry, on a real Apache combined
// log (samples/logs), with the shipped combined format laid over the default profile:
// every one of the format's twelve fields read (computed and post-processed), without
// and with a two-condition log filter, and through the format's fields by a parsing
// regular expression instead. The baseline, measured in the same run, is a plain loop
// that splits the same lines at blanks, honouring double quotes and brackets, into the
// same twelve texts.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/data_directory.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "log/log_filters.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string>& SampleLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> read;
    std::ifstream in(fs::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" / "elastic_apache_logs_2015.log");
    for (std::string line; std::getline(in, line);) read.push_back(line);
    return read;
  }();
  return lines;
}

// A data directory copied from the shipped one, a context bound to it, and the profile
// "combined": the default profile with the format apache_combined laid over it.
struct CombinedProfile {
  fs::path folder;
  GlobalsStruct* gs = nullptr;
  ThreadStruct* ts = nullptr;
  ConfigNode* profile = nullptr;
  int64_t fieldCount = 12;

  CombinedProfile() {
    folder = fs::temp_directory_path() / ("quorlin-bench-" + std::to_string(getpid()));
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
    sstring text = gs->root->GetSubnode(ts, "log_formats.apache_combined")->ToConfigString(ts, sstring(), false, false, "combined");
    ParseConfigText(ts, profile, text.text, "overlaying log format", CFG_MODE_FILE);
    gs->currentProfile = profile;
    RefreshConfigCaches(ts);
    get_log_fields_info(ts);
  }
  ~CombinedProfile() {
    delete ts;
    delete gs;
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

void ReportLines(benchmark::State& state) {
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The baseline: twelve texts split at blanks, a double-quoted or bracketed group being
// one token, the request and the date split at their blanks.
void BM_PlainFieldSplit(benchmark::State& state) {
  const std::vector<std::string>& lines = SampleLines();
  std::vector<std::string> fields(16);
  size_t next = 0;
  int64_t characters = 0;
  for (auto _ : state) {
    const std::string& line = lines[next++ % lines.size()];
    size_t count = 0;
    const char* p = line.c_str();
    while (*p != 0 && count < fields.size()) {
      while (*p == ' ') p++;
      if (*p == 0) break;
      char close = *p == '"' ? '"' : *p == '[' ? ']' : 0;
      if (close != 0) p++;
      const char* start = p;
      // Inside a group the blanks split the parts; the group ends at its closing mark.
      while (*p != 0) {
        if (close != 0 && *p == close) break;
        if (*p == ' ') {
          if (close == 0) break;
          fields[count++].assign(start, static_cast<size_t>(p - start));
          start = ++p;
          if (count == fields.size()) break;
          continue;
        }
        p++;
      }
      if (count < fields.size()) fields[count++].assign(start, static_cast<size_t>(p - start));
      if (*p != 0) p++;
    }
    characters += static_cast<int64_t>(fields[0].size());
  }
  benchmark::DoNotOptimize(characters);
  ReportLines(state);
}
BENCHMARK(BM_PlainFieldSplit);

void RunEntries(benchmark::State& state, const char* filter, const char* parsingExpression) {
  CombinedProfile c;
  ThreadStruct* ts = c.ts;
  if (filter != nullptr) config_set_string(ts, c.profile, "log.filters.filter", filter);
  if (parsingExpression != nullptr)
    config_set_string(ts, c.profile, "log.format.parsing_regular_expression", parsingExpression);
  const std::vector<std::string>& lines = SampleLines();
  LogEntry entry(ts, "");
  size_t next = 0;
  int64_t rejected = 0;
  int64_t characters = 0;
  for (auto _ : state) {
    const std::string& line = lines[next++ % lines.size()];
    entry.SetLine(ts, line.c_str(), line.size());
    if (filter != nullptr && RunLogFilters(ts, &entry, false)[0] == 'r') rejected++;
    for (int64_t n = 0; n < c.fieldCount; n++) characters += entry.GetFieldValue(ts, n)[0];
  }
  benchmark::DoNotOptimize(characters);
  benchmark::DoNotOptimize(rejected);
  ReportLines(state);
}

void BM_TokenScannerIntoLogEntry(benchmark::State& state) { RunEntries(state, nullptr, nullptr); }
BENCHMARK(BM_TokenScannerIntoLogEntry);

void BM_TokenScannerWithTwoConditionFilter(benchmark::State& state) {
  RunEntries(state, R"(if (contains(page, ".gif") or (server_response == 404)) then "reject")", nullptr);
}
BENCHMARK(BM_TokenScannerWithTwoConditionFilter);

void BM_ParsingExpressionIntoLogEntry(benchmark::State& state) {
  RunEntries(state, nullptr,
             R"re(^([^ ]+) ([^ ]+) (.*) \[([^] ]+) ([^]]*)\] "([^ ]*) ([^ ]*) ([^"]*)" ([0-9]+) ([-0-9]+) "([^"]*)" "([^"]*)"$)re");
}
BENCHMARK(BM_ParsingExpressionIntoLogEntry);

}  // namespace

BENCHMARK_MAIN();
