// Variables, local declarations, assignment and subroutine contexts.

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/thread_struct.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/expression_cache.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

ConfigNode* ResolveNodeArgument(ThreadStruct* ts, ConfigNode* call, ConfigNode* nameParameter,
                                bool create) {
  if (nameParameter->nodeType == CONFIG_NODE_NODE) {
    ConfigNode* target = nameParameter->ReferencedNode();
    if (target == nullptr) RAISE_MESSAGE(ts, "Internal: variable reference to a NULL node");
    return target;
  }
  ExpressionCache* cache = GetExpressionCache(ts, nameParameter);
  bool constant = cache->functionNumber == kTarvic_constant;
  if (constant && cache->resolvedVariable != nullptr) return cache->resolvedVariable;

  ConfigNode* variable;
  if (constant) {
    // A constant name is its own text; no copy needs to be made to read it.
    variable = ts->ResolveVariableName(nullptr, nameParameter->GetStringValue(ts), call->scopeNode,
                                       create, nullptr);
  } else {
    NodeGuard name(ts, EvaluateParameter(ts, nameParameter));
    if (name->nodeType == CONFIG_NODE_NODE) {
      variable = name->ReferencedNode();
      if (variable == nullptr) RAISE_MESSAGE(ts, "Internal: variable reference to a NULL node");
    } else {
      variable = ts->ResolveVariableName(nullptr, name->GetStringValue(ts), call->scopeNode, create,
                                         nullptr);
    }
  }
  // Only a node that lives in a tree is kept: a made-up value (a missing field label)
  // is new on every resolution.
  if (constant && variable->parentNode != nullptr) cache->SetResolvedVariable(ts, variable);
  return variable;
}

void ClearResolvedVariables(ThreadStruct* ts, ConfigNode* tree) {
  if (tree == nullptr || !tree->resolutionsBelow.load(std::memory_order_relaxed)) return;
  // Only the marked part of the tree can hold resolutions: the walk goes down it alone,
  // and leaves it unmarked, since nothing below holds one afterwards. Every subroutine
  // call clears a few such trees (on entering and on leaving): the nodes still to visit
  // stay on the stack, and only a wide or deep marked tree moves them to the heap.
  constexpr size_t kInlinePending = 64;
  ConfigNode* inlinePending[kInlinePending];
  std::vector<ConfigNode*> heapPending;
  size_t count = 0;
  auto push = [&](ConfigNode* node) {
    if (heapPending.empty() && count < kInlinePending) {
      inlinePending[count++] = node;
      return;
    }
    if (heapPending.empty()) heapPending.assign(inlinePending, inlinePending + count);
    heapPending.push_back(node);
    count++;
  };
  auto pop = [&]() -> ConfigNode* {
    count--;
    if (heapPending.empty()) return inlinePending[count];
    ConfigNode* node = heapPending.back();
    heapPending.pop_back();
    return node;
  };
  push(tree);
  while (count > 0) {
    ConfigNode* node = pop();
    node->resolutionsBelow.store(false, std::memory_order_relaxed);
    if (node->cache != nullptr) {
      if (auto* cache = node->cache->AsExpressionCache()) cache->ClearResolvedVariable();
    }
    for (int64_t i = 0; i < node->SubnodeCount(); i++) {
      ConfigNode* child = node->SubnodeAt(i);
      if (child->resolutionsBelow.load(std::memory_order_relaxed)) push(child);
    }
  }
}

sstring MatchGroupText(ThreadStruct* ts, int64_t n) {
  if (ts->lastMatchSubject == nullptr) {
    // "\$" so that showing the message does not read the group reference as code.
    RAISE_MESSAGE(ts, ("Internal: Reference to \\$" + std::to_string(n) +
                       ", but last regular expression did not match")
                          .c_str());
  }
  if (n < 0 || n >= ts->regexGroupCount || n >= ts->regexMatchCapacity || ts->regexMatches == nullptr)
    return sstring();
  const RegexMatchRecord& m = ts->regexMatches[n];
  const char* subject = ts->lastMatchSubject->Terminated();
  int64_t length = static_cast<int64_t>(ts->lastMatchSubject->length);
  if (m.start < 0 || m.end < m.start || m.end > length) return sstring();
  return sstring(std::string(subject + m.start, static_cast<size_t>(m.end - m.start)).c_str());
}

bool IsPureOperand(ThreadStruct* ts, ConfigNode* parameter) {
  if (parameter->nodeType == CONFIG_NODE_NODE) return true;
  ExpressionCache* cache = GetExpressionCache(ts, parameter);
  if (cache->functionNumber == kTarvic_constant) return true;
  if (cache->functionNumber != kTarvic_variable_value || parameter->SubnodeCount() < 2) return false;
  return GetExpressionCache(ts, parameter->SubnodeAt(1))->functionNumber == kTarvic_constant;
}

OperandValue::OperandValue(ThreadStruct* ts, ConfigNode* parameter, bool borrowSafe, bool emptyMayBeMark)
    : ts_(ts) {
  if (!LoopFlagSet(ts)) {
    ExpressionCache* cache = GetExpressionCache(ts, parameter);
    if (cache->functionNumber == kTarvic_constant && parameter->nodeType != CONFIG_NODE_UINT) {
      node_ = parameter;
      constant_ = true;
      return;
    }
    if (borrowSafe && cache->functionNumber == kTarvic_variable_value && parameter->SubnodeCount() >= 2 &&
        parameter->sourceNode != nullptr) {
      ConfigNode* name = parameter->SubnodeAt(1);
      ExpressionCache* nameCache = GetExpressionCache(ts, name);
      if (nameCache->functionNumber == kTarvic_constant) {
        ts->currentCodeNode = parameter;  // as the dispatch of the read would
        // The name's kept resolution is taken straight from the cache just read.
        ConfigNode* variable = nameCache->resolvedVariable;
        if (variable == nullptr) variable = ResolveNodeArgument(ts, parameter, name, false);
        if (variable->nodeType != CONFIG_NODE_UINT && variable->parentNode != nullptr) {
          node_ = variable;
          return;
        }
      }
    }
    if (emptyMayBeMark && LeavesEmptyResultMark(cache->functionNumber)) {
      EvaluationFlags flags;
      flags.emptyResultMarkWanted = true;
      ConfigNode* value = evaluate_compiled_node(parameter, ts, &flags);
      if (value == EmptyResultMark()) {
        emptyMark_ = true;
        return;
      }
      owned_ = node_ = value;
      return;
    }
  }
  owned_ = node_ = EvaluateParameter(ts, parameter);
}

namespace {

// Marks an assigned variable modified up through its ancestors, so an assignment to the
// configuration reaches a later save.
void MarkAssigned(ThreadStruct* ts, ConfigNode* variable) { variable->MarkModified(ts, true, false); }

// Copies value into variable. Where value was read in place from the variable itself
// (x = x), it is copied first, as evaluating it would have, so that the assignment never
// reads the text it is replacing.
void AssignValue(ThreadStruct* ts, ConfigNode* variable, OperandValue& value) {
  if (value.get() == variable) value.Own();
  variable->CopyValueFrom(ts, value.get());
}

ConfigNode* builtin_set(ThreadStruct* ts, ConfigNode* node, EvaluationFlags* flags) {
  ConfigNode* variable = ResolveNodeArgument(ts, node, PositionalParameter(ts, node, 1), true);
  // Nothing runs between the read of the value and its copy into the variable.
  OperandValue value(ts, PositionalParameter(ts, node, 2), true);
  AssignValue(ts, variable, value);
  MarkAssigned(ts, variable);
  return EmptyResult(ts, flags);
}

// Gives a node another type, its value word made valid for the new type.
void ForceNodeType(ThreadStruct* ts, ConfigNode* variable, uint32_t type) {
  if (type < CONFIG_NODE_STRING || type > CONFIG_NODE_NODE) {
    RAISE_MESSAGE(ts, ("Internal: unknown node type " + std::to_string(type) + " in set_by_reference()").c_str());
  }
  if (variable->nodeType == type) return;
  if (type == CONFIG_NODE_STRING) {
    variable->AssignString(ts, "");
    return;
  }
  variable->nodeType = type;
  variable->valueWord.u = 0;
  variable->nodeValue = nullptr;
}

ConfigNode* builtin_set_by_reference(ThreadStruct* ts, ConfigNode* node, EvaluationFlags* flags) {
  ConfigNode* variable = ResolveNodeArgument(ts, node, PositionalParameter(ts, node, 1), true);
  ConfigNode* typeParameter = PositionalParameter(ts, node, 3);
  // The value may be read in place when the type code runs no code (the calls of
  // subroutines pass a constant).
  OperandValue value(ts, PositionalParameter(ts, node, 2), IsPureOperand(ts, typeParameter));
  OperandValue typeCode(ts, typeParameter, true);
  uint32_t type = static_cast<uint32_t>(typeCode->GetInt64Value(ts));
  // Changing the variable's type must not change the value about to be stored in it.
  if (value.get() == variable) value.Own();
  ForceNodeType(ts, variable, type);
  if (type == CONFIG_NODE_NODE) {
    variable->SetNodeValue(ts, value->GetNodeValue(ts));
  } else if (type == CONFIG_NODE_TABLE) {
    variable->SetTableValue(ts, value->GetTableValue(ts));
  } else {
    variable->CopyValueFrom(ts, value.get());
  }
  MarkAssigned(ts, variable);
  return EmptyResult(ts, flags);
}

ConfigNode* builtin_concatenate_and_set(ThreadStruct* ts, ConfigNode* node, EvaluationFlags* flags) {
  ConfigNode* variable = ResolveNodeArgument(ts, node, PositionalParameter(ts, node, 1), true);
  OperandValue value(ts, PositionalParameter(ts, node, 2), true);
  // x .= x: the text appended is copied first, as evaluating it would have, since the
  // append may move the variable's own text.
  if (value.get() == variable) value.Own();
  const char* addition = value->GetStringValue(ts);
  if (variable->nodeType == CONFIG_NODE_STRING && variable->longValue != nullptr &&
      variable->valueWord.text == variable->longValue->buffer) {
    // The long text grows in place, so a loop that builds a text does not copy it anew
    // on every pass.
    variable->longValue->Append(addition);
    variable->valueWord.text = variable->longValue->Terminated();
    variable->TouchGeneration();
  } else {
    std::string text(variable->GetStringValue(ts));
    text += addition;
    variable->AssignString(ts, text.c_str());
  }
  MarkAssigned(ts, variable);
  return EmptyResult(ts, flags);
}

ConfigNode* builtin_variable_value(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* variable = ResolveNodeArgument(ts, node, PositionalParameter(ts, node, 1), false);
  return new_value_node_copy(ts, variable);
}

ConfigNode* builtin_numerical_variable_value(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard number(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  int64_t n = 0;
  for (const char* p = number->GetStringValue(ts); *p >= '0' && *p <= '9'; p++) n = n * 10 + (*p - '0');
  return new_string_value_node(ts, MatchGroupText(ts, n).text);
}

ConfigNode* builtin_lvalue(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  return EvaluateParameter(ts, RequiredParameter(ts, node, "variable_name"));
}

ConfigNode* builtin_define_local_variable(ThreadStruct* ts, ConfigNode* node, EvaluationFlags* flags) {
  sstring name(PositionalParameter(ts, node, 1)->GetStringValue(ts));
  OperandValue typeName(ts, PositionalParameter(ts, node, 2), true);
  const char* type = typeName->GetStringValue(ts);
  static const struct {
    const char* name;
    uint32_t type;
  } kTypes[] = {{"int", CONFIG_NODE_INT64},   {"uint64", CONFIG_NODE_UINT64}, {"string", CONFIG_NODE_STRING},
                {"bool", CONFIG_NODE_BOOL},   {"float", CONFIG_NODE_FLOAT},   {"table", CONFIG_NODE_TABLE},
                {"data", CONFIG_NODE_DATA},   {"node", CONFIG_NODE_NODE}};
  uint32_t nodeType = 0;
  for (const auto& t : kTypes) {
    if (strcmp(type, t.name) == 0) nodeType = t.type;
  }
  if (nodeType == 0) {
    SetErrorParameter(ts, 1, sstring(__FILE__) + ":" + sstring(std::to_string(__LINE__).c_str()));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
  }
  ConfigNode* context = GetCurrentContext(ts);
  ConfigNode* local = context->FindDirectSubnode(ts, name.text, strlen(name.text));
  if (local == nullptr) local = new_ConfigNode_child(ts, context, name.text, true, true);
  // Reset to the type's initial value (a second declaration resets the local).
  local->AssignString(ts, "");
  local->nodeType = nodeType;
  switch (nodeType) {
    case CONFIG_NODE_STRING: break;
    case CONFIG_NODE_FLOAT: local->valueWord.f = 0.0; break;
    case CONFIG_NODE_NODE: local->valueWord.u = 0; local->nodeValue = nullptr; break;
    default: local->valueWord.u = 0; break;
  }
  local->TouchGeneration();
  return EmptyResult(ts, flags);
}

// The `volatile.local` node that holds the subroutines.
ConfigNode* SubroutineStore(ThreadStruct* ts) {
  if (ts->gs->volatileLocal != nullptr) return ts->gs->volatileLocal;
  ConfigNode* volatileRoot = ts->gs->volatileRoot;
  if (volatileRoot == nullptr) RAISE_MESSAGE(ts, "Internal: no volatile node for subroutines");
  return volatileRoot->GetSubnode(ts, "local", false, false, true, false);
}

// A copy of code keeps the places and scopes of the original nodes, so that it runs and
// reports errors as the original would (a copy is otherwise stamped with the thread's
// current source, which at run time may be none).
// Walked without recursion: a chain of operators makes a tree as deep as it is long.
void CopyCodePlaces(ConfigNode* from, ConfigNode* to) {
  std::vector<std::pair<ConfigNode*, ConfigNode*>> pending{{from, to}};
  while (!pending.empty()) {
    auto [original, copy] = pending.back();
    pending.pop_back();
    copy->sourceNode = original->sourceNode;
    copy->sourceLine = original->sourceLine;
    copy->scopeNode = original->scopeNode;
    int64_t n = std::min(original->SubnodeCount(), copy->SubnodeCount());
    for (int64_t i = 0; i < n; i++) pending.push_back({original->SubnodeAt(i), copy->SubnodeAt(i)});
  }
}

ConfigNode* builtin_subroutine(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard name(ts, EvaluateParameter(ts, RequiredParameter(ts, node, "subroutine_name")));
  ConfigNode* body = RequiredParameter(ts, node, "body");
  ConfigNode* store = SubroutineStore(ts);
  sstring subroutineName(name->GetStringValue(ts));
  ConfigNode* copy = body->Clone(ts);
  CopyCodePlaces(body, copy);
  copy->SetName(ts, subroutineName.text);
  // One subroutine per name, as the parser registers them, so a call finds one body.
  if (ConfigNode* old = store->FindDirectSubnode(ts, subroutineName.text, strlen(subroutineName.text)))
    store->DeleteNode(ts, old);
  store->AddSubnode(ts, copy);
  return new_string_value_node(ts, "");
}

// The body of the subroutine a call sequence runs: the node named by the `node` of the
// sibling `evaluate` of the enter_context or leave_context node.
ConfigNode* CalledBody(ThreadStruct* ts, ConfigNode* node) {
  ConfigNode* sequence = node->parentNode;
  if (sequence == nullptr) RAISE_MESSAGE(ts, "Internal: subroutine context node outside a call sequence");
  ConfigNode* evaluate = RequiredParameter(ts, sequence, "evaluate");
  const char* name = RequiredParameter(ts, evaluate, "node")->GetStringValue(ts);
  return NodeFromRoot(ts, name);
}

ConfigNode* builtin_enter_context(ThreadStruct* ts, ConfigNode* node, EvaluationFlags* flags) {
  ConfigNode* nameNode = PositionalParameter(ts, node, 1);
  ConfigNode* callerNode = PositionalParameter(ts, node, 2);
  ConfigNode* callerLine = PositionalParameter(ts, node, 3);
  if (ts->contextStack.size() >= kMaxSubroutineDepth) {
    SetErrorParameter(ts, 1, sstring(nameNode->GetStringValue(ts)));
    RAISE_MESSAGE(ts, ("Subroutine calls nested more than " + std::to_string(kMaxSubroutineDepth) +
                       " deep (calling $volatile.param1)")
                          .c_str());
  }
  TarvicContextFrame frame;
  frame.subroutineName = nameNode->GetStringValue(ts);
  frame.callerSourceNode = callerNode->nodeType == CONFIG_NODE_NODE ? callerNode->ReferencedNode() : nullptr;
  frame.callerSourceLine = callerLine->GetInt64Value(ts);
  ConfigNode* body = CalledBody(ts, node);
  ts->contextStack.push_back(frame);
  // Names resolved in the caller's context may mean other nodes in the new one.
  ClearResolvedVariables(ts, body);
  ClearResolvedVariables(ts, ts->durationCode);
  ClearResolvedVariables(ts, node->parentNode);
  EnterNewContext(ts);
  return EmptyResult(ts, flags);
}

ConfigNode* builtin_leave_context(ThreadStruct* ts, ConfigNode* node, EvaluationFlags* flags) {
  if (!ts->contextStack.empty()) ts->contextStack.pop_back();
  ConfigNode* body = CalledBody(ts, node);
  ClearResolvedVariables(ts, body);
  ClearResolvedVariables(ts, ts->durationCode);
  LeaveCurrentContext(ts);
  ts->tarvicReturn = false;
  return EmptyResult(ts, flags);
}

}  // namespace

void RegisterVariableBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_set] = builtin_set;
  slots[kTarvic_set_by_reference] = builtin_set_by_reference;
  slots[kTarvic_concatenate_and_set] = builtin_concatenate_and_set;
  slots[kTarvic_variable_value] = builtin_variable_value;
  slots[kTarvic_numerical_variable_value] = builtin_numerical_variable_value;
  slots[kTarvic_lvalue] = builtin_lvalue;
  slots[kTarvic_define_local_variable] = builtin_define_local_variable;
  slots[kTarvic_subroutine] = builtin_subroutine;
  slots[kTarvic_enter_context] = builtin_enter_context;
  slots[kTarvic_leave_context] = builtin_leave_context;
}
