// Statement lists, conditionals, loops, logical operators, comparisons and arithmetic.

#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/thread_struct.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/expression_cache.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"
#include "tarvic/tarvic_function_map.h"

namespace {

bool IsEmptyText(ConfigNode* node) {
  return node->nodeType == CONFIG_NODE_STRING && node->valueWord.text[0] == 0;
}

// ---- Statement lists ----

// The built-in number of an element (its cache is made when needed).
int ElementNumber(ThreadStruct* ts, ConfigNode* element) {
  return GetExpressionCache(ts, element)->functionNumber;
}

ConfigNode* builtin_concatenate(ThreadStruct* ts, ConfigNode* node, EvaluationFlags* flags) {
  ConfigNode* expressions = PositionalParameter(ts, node, 1);
  // The only contributing value so far: a temporary of its own, or a constant of the
  // code read in place (copied only if it stays the only one).
  NodeGuard first(ts, nullptr);
  ConfigNode* firstConstant = nullptr;
  std::string joined;
  bool joining = false;
  int64_t count = expressions->SubnodeCount();
  size_t depth = ts->contextStack.size();
  int64_t i = 0;
  for (; i < count; i++) {
    // While a flag is set every element yields empty text: nothing more to gather. (The
    // first element is always read: the flags are clear when the handler starts, unless
    // the element is the left operand of a chain, evaluated just before, whose value is
    // taken as it would have been had it been evaluated here.)
    if (i > 0 && LoopFlagSet(ts)) break;
    // A value read in place is used before any other element runs: its text is
    // appended at once, and a variable that is kept as the first value is copied.
    // A statement's empty result is joined as nothing: it may be left as the mark.
    OperandValue value(ts, expressions->SubnodeAt(i), true, true);
    if (!value.IsEmptyMark() && !IsEmptyText(value.get())) {
      if (first.get() == nullptr && firstConstant == nullptr && !joining) {
        // The only contributing value keeps its type (a number, a bool, a reference).
        if (value.IsConstant()) firstConstant = value.get();
        else first.reset(value.Release());
      } else {
        if (!joining) {
          joined = (firstConstant != nullptr ? firstConstant : first.get())->GetStringValue(ts);
          first.reset(nullptr);
          firstConstant = nullptr;
          joining = true;
        }
        joined += value->GetStringValue(ts);
      }
    }
    if (LoopFlagSet(ts)) {
      i++;
      break;
    }
  }
  // A `next` or `last` that escapes a subroutine body still leaves the subroutine's
  // context: the rest of a call sequence is skipped, but not the leaving of the context
  // it entered, or later code would run in the dead subroutine's frame.
  for (; i < count && ts->contextStack.size() > depth; i++) {
    ConfigNode* element = expressions->SubnodeAt(i);
    if (ElementNumber(ts, element) == kTarvic_leave_context) {
      delete_ConfigNode(ts, ts->tarvicFunctionMap->builtinHandlers[kTarvic_leave_context](ts, element, nullptr));
    }
  }
  if (joining) return new_string_value_node(ts, joined.c_str());
  if (first.get() != nullptr) return first.release();
  if (firstConstant != nullptr) return new_value_node_copy(ts, firstConstant);
  return EmptyResult(ts, flags);
}

// ---- Conditionals and loops ----

bool OperandTruth(ThreadStruct* ts, ConfigNode* operand) {
  OperandValue value(ts, operand, true);
  return value->GetBoolValue(ts);
}

ConfigNode* builtin_if(ThreadStruct* ts, ConfigNode* node, EvaluationFlags* flags) {
  bool condition;
  {
    condition = OperandTruth(ts, PositionalParameter(ts, node, 1));
  }
  // The branch's value is returned as it is: its empty result may be the mark when the
  // caller asked for that.
  const bool marking = flags != nullptr && flags->emptyResultMarkWanted;
  if (condition) {
    ConfigNode* branch = PositionalParameter(ts, node, 2);
    return marking ? EvaluateMarkingEmpty(ts, branch) : EvaluateParameter(ts, branch);
  }
  // The parser writes `else` as the third parameter when there is one.
  bool hasElse = node->SubnodeCount() > 3 ? strcmp(node->SubnodeAt(3)->GetName(), "else") == 0
                                          : OptionalParameter(ts, node, "else") != nullptr;
  if (hasElse) {
    ConfigNode* branch = PositionalParameter(ts, node, 3);
    return marking ? EvaluateMarkingEmpty(ts, branch) : EvaluateParameter(ts, branch);
  }
  return EmptyResult(ts, flags);
}

// Evaluates the loop condition; true when the loop ends (its text is exactly "false").
bool LoopConditionEnds(ThreadStruct* ts, ConfigNode* condition) {
  NodeGuard value(ts, EvaluateParameter(ts, condition));
  return strcmp(value->GetStringValue(ts), "false") == 0;
}

void AppendAction(ThreadStruct* ts, ConfigNode* action, std::string& joined) {
  ConfigNode* result = EvaluateMarkingEmpty(ts, action);
  if (result == EmptyResultMark()) return;
  NodeGuard value(ts, result);
  joined += value->GetStringValue(ts);
}

// A loop's value: the text its passes joined.
ConfigNode* LoopResult(ThreadStruct* ts, const std::string& joined, const EvaluationFlags* flags) {
  if (joined.empty()) return EmptyResult(ts, flags);
  return new_string_value_node(ts, joined.c_str());
}

std::atomic<LoopCancelCheck> loopCancelCheck{nullptr};

// The flag checks after a pass; true when the loop ends. Between two passes the task's
// code stands between two pieces of its work: a cancel request for the task ends it
// there, so that a loop which reports no progress can still be cancelled.
bool LoopEndsAfterPass(ThreadStruct* ts) {
  if (LoopCancelCheck check = loopCancelCheck.load()) check(ts);
  if (ts->tarvicReturn) return true;  // kept for the enclosing subroutine
  if (ts->tarvicLast) {
    ts->tarvicLast = false;
    return true;
  }
  ts->tarvicNext = false;
  return false;
}

ConfigNode* builtin_for(ThreadStruct* ts, ConfigNode* node, EvaluationFlags* flags) {
  ConfigNode* initialization = RequiredParameter(ts, node, "initialization");
  ConfigNode* condition = RequiredParameter(ts, node, "condition");
  ConfigNode* continuation = RequiredParameter(ts, node, "continuation");
  ConfigNode* action = RequiredParameter(ts, node, "action");
  std::string joined;
  EvaluateAndDrop(ts, initialization);
  for (;;) {
    if (LoopConditionEnds(ts, condition)) break;
    AppendAction(ts, action, joined);
    if (LoopEndsAfterPass(ts)) break;
    EvaluateAndDrop(ts, continuation);
  }
  return LoopResult(ts, joined, flags);
}

ConfigNode* builtin_while(ThreadStruct* ts, ConfigNode* node, EvaluationFlags* flags) {
  ConfigNode* condition = RequiredParameter(ts, node, "condition");
  ConfigNode* action = RequiredParameter(ts, node, "action");
  std::string joined;
  for (;;) {
    if (LoopConditionEnds(ts, condition)) break;
    AppendAction(ts, action, joined);
    if (LoopEndsAfterPass(ts)) break;
  }
  return LoopResult(ts, joined, flags);
}

// Raises "Evaluation error: <key>" with the node's place when it has a source node.
[[noreturn]] void RaiseEvaluationError(ThreadStruct* ts, ConfigNode* node, const char* key) {
  std::string message = std::string("Evaluation error: ") + key;
  if (node->sourceNode != nullptr) {
    message += " (at ";
    message += EscapeForMessage(node->sourceNode->GetFilePathname(ts)).text;
    message.append(":").append(std::to_string(node->sourceLine)).append(")");
  }
  RAISE_MESSAGE(ts, message.c_str());
}

// The subnodes of a foreach snapshot, each with its incarnation, so that the loop can
// tell whether it has been freed since (pool memory stays readable after a node is
// freed, and a node taken again has a new incarnation).
struct Snapshot {
  struct Entry {
    ConfigNode* node;
    uint64_t incarnation;
  };
  void Add(ConfigNode* node) { entries.push_back(Entry{node, node->incarnation}); }
  static bool Alive(const Entry& entry) { return !entry.node->deleted && entry.node->incarnation == entry.incarnation; }
  std::vector<Entry> entries;
};

ConfigNode* builtin_foreach(ThreadStruct* ts, ConfigNode* node, EvaluationFlags* flags) {
  ConfigNode* selected;
  {
    NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 2)));
    if (value->nodeType == CONFIG_NODE_NODE) {
      selected = value->ReferencedNode();
      if (selected == nullptr) RaiseEvaluationError(ts, node, "$lang_messages.ERROR_ITERATING_OVER_ZERO_LENGTH_NODE");
      selected->Load(ts);
    } else {
      const char* name = value->GetStringValue(ts);
      if (name[0] == 0) RaiseEvaluationError(ts, node, "$lang_messages.ERROR_ITERATING_OVER_ZERO_LENGTH_NODE");
      selected = ts->gs->root->GetSubnode(ts, name, false, true, false, true);
    }
  }
  ConfigNode* iterator = ResolveNodeArgument(ts, node, PositionalParameter(ts, node, 1), false);
  ConfigNode* action = PositionalParameter(ts, node, 3);
  selected->Load(ts);
  // The loop runs over the subnodes as they were when it started: subnodes the action adds
  // are not visited, and a subnode the action deletes before the loop reaches it is
  // skipped, never read after it was freed, even when its memory already holds a new
  // node.
  Snapshot snapshot;
  for (int64_t i = 0; i < selected->SubnodeCount(); i++) snapshot.Add(selected->SubnodeAt(i));
  std::string joined;
  for (const Snapshot::Entry& entry : snapshot.entries) {
    if (!Snapshot::Alive(entry)) continue;
    ConfigNode* subnode = entry.node;
    iterator->SetNodeValue(ts, subnode);
    iterator->MarkModified(ts, true, false);
    AppendAction(ts, action, joined);
    if (LoopEndsAfterPass(ts)) break;
  }
  return LoopResult(ts, joined, flags);
}

ConfigNode* builtin_next(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  ts->tarvicNext = true;
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_last(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  ts->tarvicLast = true;
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_return(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  ts->tarvicReturn = true;
  return new_string_value_node(ts, "");
}

// ---- Logical operators ----


ConfigNode* builtin_not(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  OperandValue value(ts, RequiredParameter(ts, node, "expression"), true);
  return new_bool_value_node(ts, strcmp(value->GetStringValue(ts), "true") != 0);
}

ConfigNode* builtin_and(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  if (!OperandTruth(ts, PositionalParameter(ts, node, 1))) return new_bool_value_node(ts, false);
  return new_bool_value_node(ts, OperandTruth(ts, PositionalParameter(ts, node, 2)));
}

ConfigNode* builtin_or(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  if (OperandTruth(ts, PositionalParameter(ts, node, 1))) return new_bool_value_node(ts, true);
  return new_bool_value_node(ts, OperandTruth(ts, PositionalParameter(ts, node, 2)));
}

// ---- Comparisons ----

// A node reference has no number (it reads as 0), so references compare by the node
// they name: equal when both name the same node, or when both name none; a reference
// that names none also equals a value reading as the integer 0, so a test for a missing
// node still works. References are not ordered: less and greater are never true.
bool CompareReferences(ThreadStruct* ts, int which, ConfigNode* left, ConfigNode* right) {
  auto named = [&](ConfigNode* operand, bool& none) -> ConfigNode* {
    if (operand->nodeType == CONFIG_NODE_NODE) {
      ConfigNode* target = operand->ReferencedNode();
      none = target == nullptr;
      return target;
    }
    none = operand->nodeType != CONFIG_NODE_FLOAT ? operand->GetInt64Value(ts) == 0 : operand->GetFloatValue(ts) == 0;
    return nullptr;
  };
  bool leftNone = false;
  bool rightNone = false;
  ConfigNode* a = named(left, leftNone);
  ConfigNode* b = named(right, rightNone);
  bool equal = (a != nullptr && a == b) || (leftNone && rightNone);
  switch (which) {
    case kTarvic_numerical_equal:
    case kTarvic_numerical_less_than_or_equal:
    case kTarvic_numerical_greater_than_or_equal:
      return equal;
    case kTarvic_numerical_not_equal:
      return !equal;
    default:
      return false;
  }
}

ConfigNode* builtin_numerical_comparison(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  int which = GetExpressionCache(ts, node)->functionNumber;
  ConfigNode* leftParameter = PositionalParameter(ts, node, 1);
  ConfigNode* rightParameter = PositionalParameter(ts, node, 2);
  OperandValue left(ts, leftParameter, IsPureOperand(ts, rightParameter));
  OperandValue right(ts, rightParameter, true);
  bool result = false;
  if (left->nodeType == CONFIG_NODE_NODE || right->nodeType == CONFIG_NODE_NODE) {
    result = CompareReferences(ts, which, left.get(), right.get());
  } else if (left->nodeType == CONFIG_NODE_FLOAT || right->nodeType == CONFIG_NODE_FLOAT) {
    double a = left->GetFloatValue(ts);
    double b = right->GetFloatValue(ts);
    // Less is "not greater or equal" and less-or-equal "not greater", so a NaN operand
    // makes both true; equal is neither less nor greater.
    bool less = !(a >= b);
    bool greater = a > b;
    switch (which) {
      case kTarvic_numerical_equal: result = !less && !greater; break;
      case kTarvic_numerical_not_equal: result = less || greater; break;
      case kTarvic_numerical_less_than: result = !(a >= b); break;
      case kTarvic_numerical_less_than_or_equal: result = !(a > b); break;
      case kTarvic_numerical_greater_than: result = a > b; break;
      case kTarvic_numerical_greater_than_or_equal: result = a >= b; break;
    }
  } else {
    int64_t a = left->GetInt64Value(ts);
    int64_t b = right->GetInt64Value(ts);
    switch (which) {
      case kTarvic_numerical_equal: result = a == b; break;
      case kTarvic_numerical_not_equal: result = a != b; break;
      case kTarvic_numerical_less_than: result = a < b; break;
      case kTarvic_numerical_less_than_or_equal: result = a <= b; break;
      case kTarvic_numerical_greater_than: result = a > b; break;
      case kTarvic_numerical_greater_than_or_equal: result = a >= b; break;
    }
  }
  return new_bool_value_node(ts, result);
}

template <int Which>
ConfigNode* builtin_string_comparison(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* leftParameter = PositionalParameter(ts, node, 1);
  ConfigNode* rightParameter = PositionalParameter(ts, node, 2);
  OperandValue left(ts, leftParameter, IsPureOperand(ts, rightParameter));
  OperandValue right(ts, rightParameter, true);
  // A number's text lives in its node until the next read (and the right operand may be
  // the same node), so it is copied; a text stays where it is.
  std::string leftCopy;
  const char* leftText = left->GetStringValue(ts);
  if (left->nodeType != CONFIG_NODE_STRING) {
    leftCopy = leftText;
    leftText = leftCopy.c_str();
  }
  const char* b = right->GetStringValue(ts);
  int order = strcmp(leftText, b);  // bytes compared as unsigned characters
  bool result = false;
  const char* key = "";
  switch (Which) {
    case kTarvic_string_equal: result = order == 0; key = "$lang_messages.MSG_STRING_EQUAL"; break;
    case kTarvic_string_not_equal: result = order != 0; key = "$lang_messages.MSG_STRING_NOT_EQUAL"; break;
    case kTarvic_string_less_than: result = order < 0; key = "$lang_messages.MSG_STRING_LESS_THAN"; break;
    case kTarvic_string_less_than_or_equal:
      result = order <= 0;
      key = "$lang_messages.MSG_STRING_LESS_THAN_OR_EQUAL";
      break;
    case kTarvic_string_greater_than: result = order > 0; key = "$lang_messages.MSG_STRING_GREATER_THAN"; break;
    case kTarvic_string_greater_than_or_equal:
      result = order >= 0;
      key = "$lang_messages.MSG_STRING_GREATER_THAN_OR_EQUAL";
      break;
  }
  if (std::ostream* trace = ts->DebugLine(kTarvicTraceCategory)) {
    // The compared texts may come from log data: stored escaped, so that showing the
    // message never runs or expands them.
    SetErrorParameter(ts, 1, sstring(leftText));
    SetErrorParameter(ts, 2, sstring(b));
    SetErrorParameter(ts, 3, sstring(result ? "true" : "false"));
    WriteTarvicTrace(ts, trace, key);
  }
  return new_bool_value_node(ts, result);
}

// ---- Arithmetic ----

// Sums, differences and products of integers wrap around (computed unsigned, so the
// wrap is defined).
int64_t Wrap(uint64_t value) { return static_cast<int64_t>(value); }

template <int Which>
ConfigNode* builtin_arithmetic(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* leftParameter = PositionalParameter(ts, node, 1);
  ConfigNode* rightParameter = PositionalParameter(ts, node, 2);
  OperandValue left(ts, leftParameter, IsPureOperand(ts, rightParameter));
  OperandValue right(ts, rightParameter, true);
  if (Which == kTarvic_divide && right->GetFloatValue(ts) == 0) return new_int64_value_node(ts, 0);
  if (left->nodeType == CONFIG_NODE_FLOAT || right->nodeType == CONFIG_NODE_FLOAT) {
    double a = left->GetFloatValue(ts);
    double b = right->GetFloatValue(ts);
    double r = 0;
    switch (Which) {
      case kTarvic_add: r = a + b; break;
      case kTarvic_subtract: r = a - b; break;
      case kTarvic_multiply: r = a * b; break;
      case kTarvic_divide: r = a / b; break;
    }
    return new_float_value_node(ts, r);
  }
  int64_t a = left->GetInt64Value(ts);
  int64_t b = right->GetInt64Value(ts);
  int64_t r = 0;
  switch (Which) {
    case kTarvic_add: r = Wrap(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); break;
    case kTarvic_subtract: r = Wrap(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); break;
    case kTarvic_multiply: r = Wrap(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); break;
    case kTarvic_divide:
      // A divisor that reads as integer 0 (a text "0.5") gives 0; the one quotient that
      // overflows wraps to itself instead of trapping.
      if (b == 0) r = 0;
      else if (b == -1) r = Wrap(0 - static_cast<uint64_t>(a));
      else r = a / b;
      break;
  }
  return new_int64_value_node(ts, r);
}

ConfigNode* builtin_modulus(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* leftParameter = PositionalParameter(ts, node, 1);
  ConfigNode* rightParameter = PositionalParameter(ts, node, 2);
  OperandValue left(ts, leftParameter, IsPureOperand(ts, rightParameter));
  OperandValue right(ts, rightParameter, true);
  int64_t a = left->GetInt64Value(ts);
  int64_t b = right->GetInt64Value(ts);
  // By 0 the result is 0; by -1 it is 0 for every value (the minimum included, which
  // would trap if divided).
  int64_t r = (b == 0 || b == -1) ? 0 : a % b;
  return new_int64_value_node(ts, r);
}

ConfigNode* builtin_negate(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  OperandValue value(ts, PositionalParameter(ts, node, 1), true);
  if (value->nodeType == CONFIG_NODE_FLOAT) return new_float_value_node(ts, -0.0 - value->GetFloatValue(ts));
  return new_int64_value_node(ts, Wrap(0 - static_cast<uint64_t>(value->GetInt64Value(ts))));
}

}  // namespace

void SetLoopCancelCheck(LoopCancelCheck check) { loopCancelCheck.store(check); }

void RegisterControlBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_concatenate] = builtin_concatenate;
  slots[kTarvic_if] = builtin_if;
  slots[kTarvic_for] = builtin_for;
  slots[kTarvic_while] = builtin_while;
  slots[kTarvic_foreach] = builtin_foreach;
  slots[kTarvic_next] = builtin_next;
  slots[kTarvic_last] = builtin_last;
  slots[kTarvic_return] = builtin_return;
  slots[kTarvic_not] = builtin_not;
  slots[kTarvic_and] = builtin_and;
  slots[kTarvic_or] = builtin_or;
  for (int n : {kTarvic_numerical_equal, kTarvic_numerical_not_equal, kTarvic_numerical_less_than,
                kTarvic_numerical_less_than_or_equal, kTarvic_numerical_greater_than,
                kTarvic_numerical_greater_than_or_equal})
    slots[n] = builtin_numerical_comparison;
  slots[kTarvic_string_equal] = builtin_string_comparison<kTarvic_string_equal>;
  slots[kTarvic_string_not_equal] = builtin_string_comparison<kTarvic_string_not_equal>;
  slots[kTarvic_string_less_than] = builtin_string_comparison<kTarvic_string_less_than>;
  slots[kTarvic_string_less_than_or_equal] = builtin_string_comparison<kTarvic_string_less_than_or_equal>;
  slots[kTarvic_string_greater_than] = builtin_string_comparison<kTarvic_string_greater_than>;
  slots[kTarvic_string_greater_than_or_equal] = builtin_string_comparison<kTarvic_string_greater_than_or_equal>;
  slots[kTarvic_add] = builtin_arithmetic<kTarvic_add>;
  slots[kTarvic_subtract] = builtin_arithmetic<kTarvic_subtract>;
  slots[kTarvic_multiply] = builtin_arithmetic<kTarvic_multiply>;
  slots[kTarvic_divide] = builtin_arithmetic<kTarvic_divide>;
  slots[kTarvic_modulus] = builtin_modulus;
  slots[kTarvic_negate] = builtin_negate;
}
