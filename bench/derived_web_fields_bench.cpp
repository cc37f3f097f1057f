// Lines per second of the derived web fields on the user agents and referrers of the
// sample Apache combined log (samples/logs), cycled through for as many lines as the run
// takes, with the shipped combined format, language and lists:
//   - the token scanner alone, reading the agent and referrer of each line (baseline),
//   - the derivations alone: agent and referrer set, then web browser, operating system,
//     spider, referrer description, search engine and search phrase read,
//   - both: the same derived fields read from the whole line,
//   - the page set alone (baseline), and with its worm and file type read.
// Real logs repeat their agents and referrers, so the per-thread caches answer most.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/thread_struct.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "log_bench_support.h"

namespace {

struct WebFields {
  int64_t agent, referrer;
  std::vector<int64_t> derived;
  explicit WebFields(ThreadStruct* ts)
      : agent(FindLogFieldIndex(ts, "agent")), referrer(FindLogFieldIndex(ts, "referrer")) {
    for (const char* name :
         {"web_browser", "operating_system", "spider", "referrer_description", "search_engine", "search_phrase"})
      derived.push_back(FindLogFieldIndex(ts, name));
  }
  int64_t ReadDerived(ThreadStruct* ts, LogEntry& entry) const {
    int64_t characters = 0;
    for (int64_t n : derived) characters += entry.GetFieldValue(ts, n)[0];
    return characters;
  }
};

// The agent and referrer of each sample line, as the scanner gives them.
struct AgentAndReferrer {
  std::string agent, referrer;
};

void BM_TokenScannerAgentAndReferrerBaseline(benchmark::State& state) {
  CombinedProfile c;
  ThreadStruct* ts = c.ts;
  WebFields fields(ts);
  const std::vector<std::string>& lines = SampleLines();
  LogEntry entry(ts, "");
  size_t next = 0;
  int64_t characters = 0;
  for (auto _ : state) {
    const std::string& line = lines[next++ % lines.size()];
    entry.SetLine(ts, line.c_str(), line.size());
    characters += entry.GetFieldValue(ts, fields.agent)[0] + entry.GetFieldValue(ts, fields.referrer)[0];
    ts->ResetTempStrings();
  }
  benchmark::DoNotOptimize(characters);
  ReportLines(state);
}
BENCHMARK(BM_TokenScannerAgentAndReferrerBaseline);

void BM_DerivedWebFieldsAlone(benchmark::State& state) {
  CombinedProfile c;
  ThreadStruct* ts = c.ts;
  WebFields fields(ts);
  std::vector<AgentAndReferrer> inputs;
  {
    LogEntry reader(ts, "");
    for (const std::string& line : SampleLines()) {
      reader.SetLine(ts, line.c_str(), line.size());
      inputs.push_back({reader.GetFieldValue(ts, fields.agent), reader.GetFieldValue(ts, fields.referrer)});
    }
  }
  LogEntry entry(ts, "");
  size_t next = 0;
  int64_t characters = 0;
  for (auto _ : state) {
    const AgentAndReferrer& input = inputs[next++ % inputs.size()];
    entry.SetLine(ts, "", 0);
    entry.SetField(ts, fields.agent, input.agent.c_str(), input.agent.size());
    entry.SetField(ts, fields.referrer, input.referrer.c_str(), input.referrer.size());
    characters += fields.ReadDerived(ts, entry);
    ts->ResetTempStrings();
  }
  benchmark::DoNotOptimize(characters);
  ReportLines(state);
}
BENCHMARK(BM_DerivedWebFieldsAlone);

void BM_DerivedWebFieldsFromWholeLine(benchmark::State& state) {
  CombinedProfile c;
  ThreadStruct* ts = c.ts;
  WebFields fields(ts);
  const std::vector<std::string>& lines = SampleLines();
  LogEntry entry(ts, "");
  size_t next = 0;
  int64_t characters = 0;
  for (auto _ : state) {
    const std::string& line = lines[next++ % lines.size()];
    entry.SetLine(ts, line.c_str(), line.size());
    characters += fields.ReadDerived(ts, entry);
    ts->ResetTempStrings();
  }
  benchmark::DoNotOptimize(characters);
  ReportLines(state);
}
BENCHMARK(BM_DerivedWebFieldsFromWholeLine);

// The pages of the sample lines, as the scanner gives them.
std::vector<std::string> SamplePages(ThreadStruct* ts) {
  const int64_t page = FindLogFieldIndex(ts, "page");
  std::vector<std::string> pages;
  LogEntry reader(ts, "");
  for (const std::string& line : SampleLines()) {
    reader.SetLine(ts, line.c_str(), line.size());
    pages.push_back(reader.GetFieldValue(ts, page));
  }
  return pages;
}

// Baseline of the page fields: the page set on a fresh line, nothing derived.
void BM_PageSetBaseline(benchmark::State& state) {
  CombinedProfile c;
  ThreadStruct* ts = c.ts;
  const int64_t page = FindLogFieldIndex(ts, "page");
  const std::vector<std::string> pages = SamplePages(ts);
  LogEntry entry(ts, "");
  size_t next = 0;
  int64_t characters = 0;
  for (auto _ : state) {
    const std::string& text = pages[next++ % pages.size()];
    entry.SetLine(ts, "", 0);
    entry.SetField(ts, page, text.c_str(), text.size());
    characters += entry.GetFieldValue(ts, page)[0];
    ts->ResetTempStrings();
  }
  benchmark::DoNotOptimize(characters);
  ReportLines(state);
}
BENCHMARK(BM_PageSetBaseline);

// The same with the worm and file type read from the page.
void BM_PageDerivedFields(benchmark::State& state) {
  CombinedProfile c;
  ThreadStruct* ts = c.ts;
  const int64_t page = FindLogFieldIndex(ts, "page");
  const int64_t worm = FindLogFieldIndex(ts, "worm");
  const int64_t fileType = FindLogFieldIndex(ts, "file_type");
  const std::vector<std::string> pages = SamplePages(ts);
  LogEntry entry(ts, "");
  size_t next = 0;
  int64_t characters = 0;
  for (auto _ : state) {
    const std::string& text = pages[next++ % pages.size()];
    entry.SetLine(ts, "", 0);
    entry.SetField(ts, page, text.c_str(), text.size());
    characters += entry.GetFieldValue(ts, page)[0];
    characters += entry.GetFieldValue(ts, fileType)[0] + entry.GetFieldValue(ts, worm)[0];
    ts->ResetTempStrings();
  }
  benchmark::DoNotOptimize(characters);
  ReportLines(state);
}
BENCHMARK(BM_PageDerivedFields);

}  // namespace

BENCHMARK_MAIN();
