// Lookups by dotted path: the cost every option read and every Tarvic value pays.
//
// The tree has 10,000 nodes: a root with 9 groups, each with 10 subgroups, each with 10
// sections, each with 10 leaves (9 + 90 + 900 + 9000 nodes below the root). A lookup
// walks a 4-level path from the root to a leaf. Names share a long prefix, as option
// names often do, so every level compares whole names. Reported as lookups per second
// (items_per_second).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"

namespace {

struct Tree {
  GlobalsStruct* gs = NewBenchGlobals();
  ThreadStruct* ts = new ThreadStruct(gs);
  ConfigNode* root;
  std::vector<std::string> paths;
  int64_t nodeCount = 1;

  Tree() {
    gs->firstThreadStruct = ts;
    root = new_ConfigNode_named(ts, nullptr, "root");
    gs->root = root;
    for (int a = 0; a < 9; a++) {
      std::string an = "option_group_" + std::to_string(a);
      ConfigNode* g = new_ConfigNode_child(ts, root, an.c_str(), true, true);
      nodeCount++;
      for (int b = 0; b < 10; b++) {
        std::string bn = "option_subgroup_" + std::to_string(b);
        ConfigNode* s = new_ConfigNode_child(ts, g, bn.c_str(), true, true);
        nodeCount++;
        for (int c = 0; c < 10; c++) {
          std::string cn = "option_section_" + std::to_string(c);
          ConfigNode* t = new_ConfigNode_child(ts, s, cn.c_str(), true, true);
          nodeCount++;
          for (int d = 0; d < 10; d++) {
            std::string dn = "option_value_" + std::to_string(d);
            new_ConfigNode_child_with_value(ts, t, dn.c_str(), true, true, "value");
            nodeCount++;
            paths.push_back(an + "." + bn + "." + cn + "." + dn);
          }
        }
      }
    }
    // Visit the leaves in a scattered order, not list order.
    std::vector<std::string> scattered;
    for (size_t i = 0, k = 0; i < paths.size(); i++, k = (k + 7919) % paths.size()) scattered.push_back(paths[k]);
    paths.swap(scattered);
  }
};

Tree& SharedTree() {
  static Tree* tree = new Tree();
  return *tree;
}

void BM_GetSubnodeFourLevels(benchmark::State& state) {
  Tree& tree = SharedTree();
  size_t i = 0;
  for (auto _ : state) {
    ConfigNode* n = tree.root->GetSubnode(tree.ts, tree.paths[i].c_str(), false, true, false, true);
    benchmark::DoNotOptimize(n);
    if (++i == tree.paths.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["tree_nodes"] = static_cast<double>(tree.nodeCount);
}
BENCHMARK(BM_GetSubnodeFourLevels);

void BM_ConfigGetStringFourLevels(benchmark::State& state) {
  Tree& tree = SharedTree();
  size_t i = 0;
  for (auto _ : state) {
    const char* v = config_get_string(tree.ts, tree.root, tree.paths[i].c_str());
    benchmark::DoNotOptimize(v);
    if (++i == tree.paths.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfigGetStringFourLevels);

// The same lookups while the tree is shared between threads (the tree lock is taken).
void BM_GetSubnodeFourLevelsShared(benchmark::State& state) {
  Tree& tree = SharedTree();
  tree.gs->ShareConfigTree();
  size_t i = 0;
  for (auto _ : state) {
    ConfigNode* n = tree.root->GetSubnode(tree.ts, tree.paths[i].c_str(), false, true, false, true);
    benchmark::DoNotOptimize(n);
    if (++i == tree.paths.size()) i = 0;
  }
  tree.gs->configTreeShared.store(false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetSubnodeFourLevelsShared);

// A group of 1000 subnodes, found through its lookup map.
void BM_GetSubnodeLargeGroup(benchmark::State& state) {
  Tree& tree = SharedTree();
  static ConfigNode* big = nullptr;
  static std::vector<std::string> names;
  if (big == nullptr) {
    big = new_ConfigNode_child(tree.ts, tree.root, "big", true, true);
    for (int k = 0; k < 1000; k++) {
      names.push_back("entry_" + std::to_string((k * 389) % 1000));
      new_ConfigNode_child(tree.ts, big, ("entry_" + std::to_string(k)).c_str(), true, true);
    }
  }
  size_t i = 0;
  for (auto _ : state) {
    ConfigNode* n = big->GetSubnode(tree.ts, names[i].c_str(), false, true, false, true);
    benchmark::DoNotOptimize(n);
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetSubnodeLargeGroup);

// Taking a value node from the pool and giving it back.
void BM_NodePoolTakeAndFree(benchmark::State& state) {
  Tree& tree = SharedTree();
  for (auto _ : state) {
    ConfigNode* n = new_int64_value_node(tree.ts, 42);
    delete_ConfigNode(tree.ts, n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodePoolTakeAndFree);

}  // namespace

BENCHMARK_MAIN();
