// Lines per second through the token scanner into a LogEntry, on a real Apache combined
// log (samples/logs), with the shipped combined format laid over the default profile:
// every one of the format's twelve fields read (computed and post-processed), without
// and with a two-condition log filter, and through the format's fields by a parsing
// regular expression instead. The baseline, measured in the same run, is a plain loop
// that splits the same lines at blanks, honouring double quotes and brackets, into the
// same twelve texts.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/config_access.h"
#include "core/thread_struct.h"
#include "log/log_entry.h"
#include "log/log_filters.h"
#include "log_bench_support.h"

namespace {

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
