// Builders of Tarvic code trees in the shapes the parser makes, for the tests and the
// benchmarks that build trees by hand (so the evaluator can be measured and tested apart
// from the parser). No test framework here: the benchmarks use it too.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "config/config_node.h"
#include "core/thread_struct.h"

struct CodeTreeBuilder {
  // The thread the nodes are made on; set by the context that owns the thread.
  ThreadStruct* ts = nullptr;

  // A string constant.
  ConfigNode* Str(const char* text) {
    ConfigNode* n = new_string_value_node(ts, text);
    n->SetName(ts, "constant");
    return n;
  }
  ConfigNode* Int(int64_t v) { return new_int64_value_node(ts, v); }
  // A code node of the built-in with its parameters in order.
  ConfigNode* Call(const char* type, std::vector<std::pair<const char*, ConfigNode*>> parameters = {}) {
    ConfigNode* node = new_ConfigNode_named(ts, nullptr, "codenode");
    new_ConfigNode_child_with_value(ts, node, "type", true, true, type);
    for (auto& p : parameters) {
      p.second->SetName(ts, p.first);
      node->AddSubnode(ts, p.second);
    }
    return node;
  }
  ConfigNode* Var(const char* name) { return Call("variable_value", {{"variable_name", Str(name)}}); }
  ConfigNode* Op(const char* type, ConfigNode* a, ConfigNode* b) {
    return Call(type, {{"value1", a}, {"value2", b}});
  }
};
