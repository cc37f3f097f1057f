// A context for interpreter tests: a configuration root with volatile, a source node for
// the code trees, and small builders of code trees in the shapes the parser makes (so the
// evaluator can be tested on constructs the parser does not produce yet).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "code_tree_builder.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "tarvic/config_node_evaluate.h"
#include "test_support.h"

// The text of the value of a statement text, or "error:" and the raised message.
inline std::string EvaluateTextOrError(ThreadStruct* ts, const char* code) {
  try {
    ConfigNode* result = ts->EvaluateCodeText(code);
    std::string text = result->GetStringValue(ts);
    delete_ConfigNode(ts, result);
    return text;
  } catch (const sstring& e) {
    ts->ClearError();
    return std::string("error:") + e.text;
  }
}

class EvaluateFixture : public ::testing::Test, protected CodeTreeBuilder {
 protected:
  TestContext tc;
  GlobalsStruct* gs = tc.gs;
  ConfigNode* source = nullptr;

  EvaluateFixture() { ts = tc.ts; }

  void SetUp() override {
    gs->root = new_ConfigNode_named(ts, nullptr, "root");
    gs->volatileRoot = new_ConfigNode_child(ts, gs->root, "volatile", true, true);
    source = new_ConfigNode_child_with_value(ts, gs->root, "test_code", true, true, "");
    ts->sourceFileNode = source;
    ts->sourceFileLine = 1;
  }

  // ---- Builders (Str, Int, Call, Var and Op come from CodeTreeBuilder) ----
  ConfigNode* Float(double v) { return new_float_value_node(ts, v); }
  ConfigNode* Bool(bool v) { return new_bool_value_node(ts, v); }
  ConfigNode* Ref(ConfigNode* target) { return new_node_value_node(ts, target); }

  ConfigNode* Group(const char* name, std::vector<ConfigNode*> items) {
    ConfigNode* node = new_ConfigNode_named(ts, nullptr, name);
    for (ConfigNode* item : items) {
      item->SetName(ts, "value1");
      node->AddSubnode(ts, item);
    }
    return node;
  }
  ConfigNode* List(std::vector<ConfigNode*> items) {
    return Call("concatenate", {{"expressions", Group("expressions", std::move(items))}});
  }
  ConfigNode* Block(std::vector<ConfigNode*> items) {
    return Call("do_all", {{"actions", Group("actions", std::move(items))}});
  }
  ConfigNode* Set(const char* name, ConfigNode* value) {
    return Call("set", {{"variable_name", Str(name)}, {"set_value", value}});
  }
  ConfigNode* Local(const char* name, const char* type) {
    return Call("define_local_variable", {{"variable_name", Str(name)}, {"variable_type", Str(type)}});
  }
  ConfigNode* If(ConfigNode* c, ConfigNode* t, ConfigNode* e = nullptr) {
    if (e == nullptr) return Call("if", {{"condition", c}, {"then", t}});
    return Call("if", {{"condition", c}, {"then", t}, {"else", e}});
  }
  ConfigNode* For(ConfigNode* init, ConfigNode* cond, ConfigNode* cont, ConfigNode* action) {
    return Call("for", {{"initialization", init}, {"condition", cond}, {"continuation", cont}, {"action", action}});
  }
  // i = i + 1 on an int variable.
  ConfigNode* Increment(const char* name) { return Set(name, Op("add", Var(name), Int(1))); }

  // Registers subroutine name(parameters...) with body under volatile.local, as the
  // parser does.
  void DefineSubroutine(const char* name, std::vector<std::pair<const char*, const char*>> parameters,
                        ConfigNode* body) {
    ConfigNode* local = gs->volatileRoot->GetSubnode(ts, "local", false, false, true, false);
    body->SetName(ts, name);
    ConfigNode* declared = new_ConfigNode_child(ts, body, "subroutine_parameters", true, true);
    for (auto& p : parameters) {
      ConfigNode* parameter = new_ConfigNode_child(ts, declared, p.first, true, true);
      new_ConfigNode_child_with_value(ts, parameter, "parameter_type", true, true, p.second);
    }
    local->AddSubnode(ts, body);
  }

  static int64_t TypeCode(const char* typeName) {
    std::string t(typeName);
    if (t == "int") return 5;
    if (t == "float") return 7;
    if (t == "bool") return 2;
    if (t == "node") return 10;
    return 1;
  }

  // The call sequence the parser makes for name(arguments...), parsed at line `line`.
  ConfigNode* CallSubroutine(const char* name, std::vector<std::pair<const char*, const char*>> parameters,
                             std::vector<ConfigNode*> arguments, int64_t line) {
    std::vector<ConfigNode*> items;
    for (size_t i = 0; i < parameters.size(); i++) {
      std::string path = std::string("volatile.subroutine_parameters.") + name + "." + parameters[i].first;
      items.push_back(Call("set_by_reference", {{"variable_name", Str(path.c_str())},
                                                {"set_value", arguments[i]},
                                                {"node_type", Int(TypeCode(parameters[i].second))}}));
    }
    items.push_back(Call("enter_context", {{"subroutine_name", Str(name)},
                                           {"caller_source_file_node", Ref(source)},
                                           {"caller_source_file_line_number", Int(line)}}));
    for (size_t i = 0; i < parameters.size(); i++) {
      std::string path = std::string("volatile.subroutine_parameters.") + name + "." + parameters[i].first;
      items.push_back(Local(parameters[i].first, parameters[i].second));
      items.push_back(Set(parameters[i].first, Var(path.c_str())));
    }
    std::string full = std::string("volatile.local.") + name;
    ConfigNode* evaluate = Call("evaluate_node", {{"node", Str(full.c_str())}});
    ConfigNode* leave = Call("leave_context", {{"subroutine_name", Str(name)}});
    ConfigNode* list = List(items);
    ConfigNode* expressions = list->SubnodeAt(1);
    evaluate->SetName(ts, "evaluate");
    expressions->AddSubnode(ts, evaluate);
    leave->SetName(ts, "value1");
    expressions->AddSubnode(ts, leave);
    return list;
  }

  // ---- Running ----
  // Evaluates a tree with the loop-control flags cleared; the result's text.
  std::string Run(ConfigNode* tree) {
    ConfigNode* result = tree->Evaluate(ts);
    std::string text = result->GetStringValue(ts);
    delete_ConfigNode(ts, result);
    return text;
  }
  // The result node itself (caller frees).
  ConfigNode* RunNode(ConfigNode* tree) { return tree->Evaluate(ts); }
  // The error raised by f (the raw message), or "no error"; the context is ready again.
  std::string Raised(const std::function<void()>& f) { return RaisedText(ts, f, "no error"); }
  std::string Volatile(const char* name) {
    ConfigNode* n = gs->volatileRoot->GetSubnode(ts, name, false, false, false, false);
    return n != nullptr ? n->GetStringValue(ts) : "<none>";
  }
};
