// Building and freeing large node trees: the costs that must stay linear in the number
// of nodes, beside the baseline measured in the same run, the same count of plain node
// creations and frees (BM_Baseline_PlainNodes).
//
// - BM_BuildLeftLeaningSum: the tree of 1 + 1 + ... + 1 as the parser shapes it, built
//   the way the parser builds it: each new sum node takes the tree so far, renamed
//   "value1", as its left operand. The tree is as deep as the sum is long, and every
//   step renames and moves the whole tree built so far.
// - BM_ParseSum: the parser itself on a sum of as many terms, written as parenthesized
//   groups of 100 terms (a single chain that long is refused for its depth).
// - BM_ReferToOneVariable: as many constant code nodes, each with a compiled form that
//   resolved to the same variable, made and then freed, oldest first.
//
// Items per second are nodes (or terms, or references) per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "tarvic/config_node_parse.h"
#include "tarvic/expression_cache.h"

namespace {

struct BuildContext {
  GlobalsStruct* gs = NewBenchGlobals();
  ThreadStruct* ts = new ThreadStruct(gs);
  BuildContext() {
    gs->firstThreadStruct = ts;
    gs->root = new_ConfigNode_named(ts, nullptr, "root");
    gs->volatileRoot = new_ConfigNode_named(ts, nullptr, "volatile");
    ts->sourceFileNode = new_ConfigNode_named(ts, nullptr, "bench_code");
    ts->sourceFileLine = 1;
  }
  ~BuildContext() {
    delete ts;
    delete gs;
  }
};

void BM_Baseline_PlainNodes(benchmark::State& state) {
  BuildContext c;
  const int64_t count = state.range(0);
  std::vector<ConfigNode*> nodes(static_cast<size_t>(count));
  for (auto _ : state) {
    for (int64_t i = 0; i < count; i++) nodes[static_cast<size_t>(i)] = new_ConfigNode_named(c.ts, nullptr, "value");
    for (int64_t i = 0; i < count; i++) delete_ConfigNode(c.ts, nodes[static_cast<size_t>(i)]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

// A code node of the parser's form: a call with its type.
ConfigNode* Call(ThreadStruct* ts, const char* type) {
  ConfigNode* node = new_ConfigNode_named(ts, nullptr, "untitled");
  new_ConfigNode_child_with_value(ts, node, "type", true, true, type);
  return node;
}

void BM_BuildLeftLeaningSum(benchmark::State& state) {
  BuildContext c;
  const int64_t terms = state.range(0);
  for (auto _ : state) {
    ConfigNode* tree = new_int64_value_node(c.ts, 1);
    for (int64_t i = 1; i < terms; i++) {
      ConfigNode* sum = Call(c.ts, "add");
      tree->SetName(c.ts, "value1");
      sum->AddSubnode(c.ts, tree);
      ConfigNode* right = new_int64_value_node(c.ts, 1);
      right->SetName(c.ts, "value2");
      sum->AddSubnode(c.ts, right);
      tree = sum;
    }
    delete_ConfigNode(c.ts, tree);
  }
  // Each term is three nodes (sum, type, operand).
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * terms * 3);
}

void BM_ParseSum(benchmark::State& state) {
  BuildContext c;
  const int64_t terms = state.range(0);
  std::string text;
  for (int64_t group = 0; group < terms / 100; group++) {
    if (group > 0) text += " + ";
    text += "(1";
    for (int i = 1; i < 100; i++) text += " + 1";
    text += ")";
  }
  for (auto _ : state) {
    c.ts->sourceFileLine = 1;
    ParseCursor pc(text.c_str());
    ConfigNode* tree = ParseInfixStatements(c.ts, &pc);
    delete_ConfigNode(c.ts, tree);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * terms);
}

void BM_ReferToOneVariable(benchmark::State& state) {
  BuildContext c;
  const int64_t count = state.range(0);
  ConfigNode* variable = new_ConfigNode_child_with_value(c.ts, c.gs->volatileRoot, "shared", true, true, "1");
  std::vector<ConfigNode*> code(static_cast<size_t>(count));
  for (auto _ : state) {
    for (int64_t i = 0; i < count; i++) {
      ConfigNode* node = new_ConfigNode_named(c.ts, nullptr, "shared");
      GetExpressionCache(c.ts, node)->SetResolvedVariable(c.ts, variable);
      code[static_cast<size_t>(i)] = node;
    }
    for (int64_t i = 0; i < count; i++) delete_ConfigNode(c.ts, code[static_cast<size_t>(i)]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

}  // namespace

BENCHMARK(BM_Baseline_PlainNodes)->Arg(60000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildLeftLeaningSum)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSum)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferToOneVariable)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
