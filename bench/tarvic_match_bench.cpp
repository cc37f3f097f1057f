// Matching speed of the text built-ins as log filters use them once per log entry: a
// literal regular expression with groups and a literal wildcard, each compiled once by
// the call node's cache, against a value that changes from entry to entry.

#include <benchmark/benchmark.h>

#include "config/config_node.h"
#include "core/thread_struct.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic_bench_support.h"

namespace {

const char* const kPages[] = {"/index.html", "/images/logo.PNG", "/search?q=report&page=2",
                              "/docs/manual/chapter7.html"};

void RunMatches(benchmark::State& state, const char* builtin, const char* parameter, const char* pattern) {
  TarvicBenchContext c;
  ThreadStruct* ts = c.ts;
  ConfigNode* page = new_ConfigNode_child_with_value(ts, GetCurrentContext(ts), "page", true, true, "");
  ConfigNode* call = c.Call(builtin, {{"string", c.Var("page")}, {parameter, c.Str(pattern)}});
  int64_t entry = 0;
  int64_t hits = 0;
  for (auto _ : state) {
    page->SetStringValue(ts, kPages[entry++ % 4]);
    ConfigNode* result = call->Evaluate(ts);
    hits += result->GetBoolValue(ts) ? 1 : 0;
    delete_ConfigNode(ts, result);
    ts->ResetTempStrings();
  }
  benchmark::DoNotOptimize(hits);
}

void BM_MatchRegularExpressionWithGroups(benchmark::State& state) {
  RunMatches(state, "matches_regular_expression", "regexp", "^/([a-z]+)/(.*)\\.(html|png)$");
}
BENCHMARK(BM_MatchRegularExpressionWithGroups);

void BM_MatchWildcard(benchmark::State& state) {
  RunMatches(state, "matches_wildcard_expression", "expression", "/*.png");
}
BENCHMARK(BM_MatchWildcard);

}  // namespace

BENCHMARK_MAIN();
