// Evaluation speed of a typical log filter, run once per log entry: a few comparisons, a
// text test and an assignment, over values that change from entry to entry. The tree is
// compiled once (as the log filters compile theirs) and evaluated through the dispatch.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "tarvic/config_node_evaluate.h"

namespace {

struct EvaluateBenchContext {
  GlobalsStruct* gs = new GlobalsStruct();
  ThreadStruct* ts = new ThreadStruct(gs);
  EvaluateBenchContext() {
    gs->firstThreadStruct = ts;
    gs->root = new_ConfigNode_named(ts, nullptr, "root");
    gs->volatileRoot = new_ConfigNode_child(ts, gs->root, "volatile", true, true);
    ts->sourceFileNode = new_ConfigNode_child(ts, gs->root, "bench_code", true, true);
    ts->sourceFileLine = 1;
  }
  ~EvaluateBenchContext() {
    delete ts;
    delete gs;
  }

  ConfigNode* Str(const char* text) {
    ConfigNode* n = new_string_value_node(ts, text);
    n->SetName(ts, "constant");
    return n;
  }
  ConfigNode* Int(int64_t v) { return new_int64_value_node(ts, v); }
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
  ConfigNode* Op(const char* type, ConfigNode* a, ConfigNode* b) { return Call(type, {{"value1", a}, {"value2", b}}); }
};

// if ((status == 200) and (page ne "/robots.txt") and (bytes > 1000)) hits = hits + 1
void BM_EvaluateLogFilter(benchmark::State& state) {
  EvaluateBenchContext c;
  ThreadStruct* ts = c.ts;
  ConfigNode* context = GetCurrentContext(ts);
  ConfigNode* status = new_ConfigNode_child(ts, context, "status", true, true);
  status->nodeType = CONFIG_NODE_INT64;
  ConfigNode* page = new_ConfigNode_child_with_value(ts, context, "page", true, true, "/index.html");
  ConfigNode* bytes = new_ConfigNode_child(ts, context, "bytes", true, true);
  bytes->nodeType = CONFIG_NODE_INT64;
  ConfigNode* hits = new_ConfigNode_child(ts, context, "hits", true, true);
  hits->nodeType = CONFIG_NODE_INT64;
  hits->SetInt64Value(ts, 0);

  ConfigNode* condition =
      c.Op("and",
           c.Op("and", c.Op("numerical_equal", c.Var("status"), c.Int(200)),
                c.Op("string_not_equal", c.Var("page"), c.Str("/robots.txt"))),
           c.Op("numerical_greater_than", c.Var("bytes"), c.Int(1000)));
  ConfigNode* filter = c.Call(
      "if", {{"condition", condition},
             {"then", c.Call("set", {{"variable_name", c.Str("hits")},
                                     {"set_value", c.Op("add", c.Var("hits"), c.Int(1))}})}});

  const char* pages[] = {"/index.html", "/robots.txt", "/a/b/c.png", "/search?q=x"};
  int64_t entry = 0;
  for (auto _ : state) {
    // The log entry's values change as the next line is read.
    status->SetInt64Value(ts, (entry % 5 == 0) ? 404 : 200);
    page->SetStringValue(ts, pages[entry & 3]);
    bytes->SetInt64Value(ts, 500 + (entry % 7) * 300);
    EvaluationFlags flags;
    ConfigNode* result = filter->EvaluateWithFlags(ts, &flags);
    delete_ConfigNode(ts, result);
    entry++;
  }
  benchmark::DoNotOptimize(hits->GetInt64Value(ts));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateLogFilter);

// The same filter kept as text in a configuration node and run with EvaluateCode: parsed
// on the first entry only, then dispatched from the kept tree.
void BM_EvaluateFilterText(benchmark::State& state) {
  EvaluateBenchContext c;
  ThreadStruct* ts = c.ts;
  ConfigNode* context = GetCurrentContext(ts);
  ConfigNode* status = new_ConfigNode_child(ts, context, "status", true, true);
  status->nodeType = CONFIG_NODE_INT64;
  ConfigNode* page = new_ConfigNode_child_with_value(ts, context, "page", true, true, "/index.html");
  ConfigNode* bytes = new_ConfigNode_child(ts, context, "bytes", true, true);
  bytes->nodeType = CONFIG_NODE_INT64;
  ConfigNode* hits = new_ConfigNode_child(ts, context, "hits", true, true);
  hits->nodeType = CONFIG_NODE_INT64;
  hits->SetInt64Value(ts, 0);
  ConfigNode* filter = new_ConfigNode_child_with_value(
      ts, c.gs->root, "filter", true, true,
      "if ((status == 200) and (page ne '/robots.txt') and (bytes > 1000)) then hits = hits + 1");
  const char* pages[] = {"/index.html", "/robots.txt", "/a/b/c.png", "/search?q=x"};
  int64_t entry = 0;
  for (auto _ : state) {
    status->SetInt64Value(ts, (entry % 5 == 0) ? 404 : 200);
    page->SetStringValue(ts, pages[entry & 3]);
    bytes->SetInt64Value(ts, 500 + (entry % 7) * 300);
    delete_ConfigNode(ts, ts->EvaluateCode(filter));
    entry++;
  }
  benchmark::DoNotOptimize(hits->GetInt64Value(ts));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateFilterText);

}  // namespace

BENCHMARK_MAIN();
