// A process-like context for the interpreter benchmarks: globals and a first thread, a
// configuration root with volatile and a source node, and builders of code trees in the
// shapes the parser makes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "tarvic/config_node_evaluate.h"

struct TarvicBenchContext {
  GlobalsStruct* gs = new GlobalsStruct();
  ThreadStruct* ts = new ThreadStruct(gs);
  TarvicBenchContext() {
    gs->firstThreadStruct = ts;
    gs->root = new_ConfigNode_named(ts, nullptr, "root");
    gs->volatileRoot = new_ConfigNode_child(ts, gs->root, "volatile", true, true);
    ts->sourceFileNode = new_ConfigNode_child(ts, gs->root, "bench_code", true, true);
    ts->sourceFileLine = 1;
  }
  ~TarvicBenchContext() {
    delete ts;
    delete gs;
  }
  TarvicBenchContext(const TarvicBenchContext&) = delete;
  TarvicBenchContext& operator=(const TarvicBenchContext&) = delete;

  ConfigNode* Str(const char* text) {
    ConfigNode* n = new_string_value_node(ts, text);
    n->SetName(ts, "constant");
    return n;
  }
  ConfigNode* Int(int64_t v) { return new_int64_value_node(ts, v); }
  // A code node of the built-in with its parameters in order.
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
