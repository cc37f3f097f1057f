// Matching speed of the text built-ins as log filters use them once per log entry: a
// literal regular expression with groups and a literal wildcard, each compiled once by
// the call node's cache, against a value that changes from entry to entry.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "tarvic/config_node_evaluate.h"

namespace {

struct MatchBenchContext {
  GlobalsStruct* gs = new GlobalsStruct();
  ThreadStruct* ts = new ThreadStruct(gs);
  MatchBenchContext() {
    gs->firstThreadStruct = ts;
    gs->root = new_ConfigNode_named(ts, nullptr, "root");
    gs->volatileRoot = new_ConfigNode_child(ts, gs->root, "volatile", true, true);
    ts->sourceFileNode = new_ConfigNode_child(ts, gs->root, "bench_code", true, true);
    ts->sourceFileLine = 1;
  }
  ~MatchBenchContext() {
    delete ts;
    delete gs;
  }
  ConfigNode* Str(const char* text) {
    ConfigNode* n = new_string_value_node(ts, text);
    n->SetName(ts, "constant");
    return n;
  }
  ConfigNode* Call(const char* type, std::vector<std::pair<const char*, ConfigNode*>> parameters) {
    ConfigNode* node = new_ConfigNode_named(ts, nullptr, "codenode");
    new_ConfigNode_child_with_value(ts, node, "type", true, true, type);
    for (auto& p : parameters) {
      p.second->SetName(ts, p.first);
      node->AddSubnode(ts, p.second);
    }
    return node;
  }
  ConfigNode* Var(const char* name) { return Call("variable_value", {{"variable_name", Str(name)}}); }
};

const char* const kPages[] = {"/index.html", "/images/logo.PNG", "/search?q=report&page=2",
                              "/docs/manual/chapter7.html"};

void RunMatches(benchmark::State& state, const char* builtin, const char* parameter, const char* pattern) {
  MatchBenchContext c;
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
