// Evaluation speed of a typical log filter, run once per log entry: a few comparisons, a
// text test and an assignment, over values that change from entry to entry. The tree is
// compiled once (as the log filters compile theirs) and evaluated through the dispatch.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "config/config_node.h"
#include "core/thread_struct.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic_bench_support.h"

namespace {

// The values of one log entry as variables of the running code; Next gives them the
// values of the next entry, as the next line is read.
struct LogEntry {
  ThreadStruct* ts;
  ConfigNode* status;
  ConfigNode* page;
  ConfigNode* bytes;
  ConfigNode* hits;
  int64_t number = 0;
  explicit LogEntry(ThreadStruct* t) : ts(t) {
    ConfigNode* context = GetCurrentContext(ts);
    status = new_ConfigNode_child(ts, context, "status", true, true);
    status->nodeType = CONFIG_NODE_INT64;
    page = new_ConfigNode_child_with_value(ts, context, "page", true, true, "/index.html");
    bytes = new_ConfigNode_child(ts, context, "bytes", true, true);
    bytes->nodeType = CONFIG_NODE_INT64;
    hits = new_ConfigNode_child(ts, context, "hits", true, true);
    hits->nodeType = CONFIG_NODE_INT64;
    hits->SetInt64Value(ts, 0);
  }
  void Next() {
    static const char* const kPages[] = {"/index.html", "/robots.txt", "/a/b/c.png", "/search?q=x"};
    status->SetInt64Value(ts, (number % 5 == 0) ? 404 : 200);
    page->SetStringValue(ts, kPages[number & 3]);
    bytes->SetInt64Value(ts, 500 + (number % 7) * 300);
    number++;
  }
};

// if ((status == 200) and (page ne "/robots.txt") and (bytes > 1000)) hits = hits + 1
void BM_EvaluateLogFilter(benchmark::State& state) {
  TarvicBenchContext c;
  ThreadStruct* ts = c.ts;
  LogEntry entry(ts);

  ConfigNode* condition =
      c.Op("and",
           c.Op("and", c.Op("numerical_equal", c.Var("status"), c.Int(200)),
                c.Op("string_not_equal", c.Var("page"), c.Str("/robots.txt"))),
           c.Op("numerical_greater_than", c.Var("bytes"), c.Int(1000)));
  ConfigNode* filter = c.Call(
      "if", {{"condition", condition},
             {"then", c.Call("set", {{"variable_name", c.Str("hits")},
                                     {"set_value", c.Op("add", c.Var("hits"), c.Int(1))}})}});

  for (auto _ : state) {
    entry.Next();
    EvaluationFlags flags;
    ConfigNode* result = filter->EvaluateWithFlags(ts, &flags);
    delete_ConfigNode(ts, result);
  }
  benchmark::DoNotOptimize(entry.hits->GetInt64Value(ts));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateLogFilter);

// The same filter kept as text in a configuration node and run with EvaluateCode: parsed
// on the first entry only, then dispatched from the kept tree.
void BM_EvaluateFilterText(benchmark::State& state) {
  TarvicBenchContext c;
  ThreadStruct* ts = c.ts;
  LogEntry entry(ts);
  ConfigNode* filter = new_ConfigNode_child_with_value(
      ts, c.gs->root, "filter", true, true,
      "if ((status == 200) and (page ne '/robots.txt') and (bytes > 1000)) then hits = hits + 1");
  for (auto _ : state) {
    entry.Next();
    delete_ConfigNode(ts, ts->EvaluateCode(filter));
  }
  benchmark::DoNotOptimize(entry.hits->GetInt64Value(ts));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateFilterText);

}  // namespace

BENCHMARK_MAIN();
