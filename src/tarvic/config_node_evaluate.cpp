// The evaluator core: dispatch, the entry points, run-time code and the built-ins that run
// blocks (do_all, evaluate_node, discard, compile, evaluate, get_parsed_node, constant).

#include "tarvic/config_node_evaluate.h"

#include <cstring>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/config_tree_lock.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/thread_struct.h"
#include "tarvic/builtins_expand.h"
#include "tarvic/config_node_parse.h"
#include "tarvic/expression_cache.h"
#include "tarvic/parser_internal.h"
#include "tarvic/source_place.h"
#include "tarvic/table_values.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_function_map.h"
#include "tarvic/tarvic_evaluate_internal.h"

// ---------------------------------------------------------------------------
// Dispatch and entry points

namespace {

[[noreturn]] void RaiseTooDeep(ThreadStruct* ts) {
  SetErrorParameter(ts, 1, sstring(std::to_string(kMaxEvaluationDepth).c_str()));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_EVALUATION_TOO_DEEP");
}

}  // namespace

void EvaluationNesting::CheckBeyondBound(ThreadStruct* ts, int64_t depth) {
  // The message of an error being registered is expanded inside the evaluation that
  // raised it, possibly right at the bound.
  bool wording = ts->errorRegistered && depth <= kMaxEvaluationDepth + kErrorMessageNestingReserve;
  if (!wording) RaiseTooDeep(ts);
}

// ---- Chains of operators ----
//
// A chain such as a + b + c + d, or one OR term per item, is a tree one level deeper per
// operator: add(add(add(a, b), c), d). Evaluated by recursion it would take a stack frame
// per operator, so a long chain is evaluated from its innermost node outwards instead:
// each node's handler runs in turn, and when it evaluates its left operand (the node
// before it in the chain) it is handed that node's value, computed just before. The
// built-ins of chains all evaluate their left operand first and once, so the results,
// the order of evaluation and the short cuts of `and` and `or` stay those of recursion.

namespace {

bool IsChainBuiltin(int number) {
  switch (number) {
    case kTarvic_add:
    case kTarvic_subtract:
    case kTarvic_multiply:
    case kTarvic_divide:
    case kTarvic_modulus:
    case kTarvic_concatenate:
    case kTarvic_and:
    case kTarvic_or:
    case kTarvic_numerical_equal:
    case kTarvic_numerical_not_equal:
    case kTarvic_numerical_less_than:
    case kTarvic_numerical_less_than_or_equal:
    case kTarvic_numerical_greater_than:
    case kTarvic_numerical_greater_than_or_equal:
    case kTarvic_string_equal:
    case kTarvic_string_not_equal:
    case kTarvic_string_less_than:
    case kTarvic_string_less_than_or_equal:
    case kTarvic_string_greater_than:
    case kTarvic_string_greater_than_or_equal:
    case kTarvic_subnode_by_name:
    case kTarvic_subnode_exists:
    case kTarvic_subnode_by_number:
      return true;
    default:
      return false;
  }
}

// The left operand of a chain node, evaluated first by its handler: parameter 1, or the
// first of the expressions of a concatenation. Null when the node lacks it (its handler
// then raises as it would).
ConfigNode* LeftOperand(ConfigNode* node, int number) {
  if (node->SubnodeCount() < 2) return nullptr;
  ConfigNode* first = node->SubnodeAt(1);
  if (number != kTarvic_concatenate) return first;
  return first->SubnodeCount() > 0 ? first->SubnodeAt(0) : nullptr;
}

// The chain node's built-in, when its left operand is a chain node too (0 otherwise).
int ChainBelow(ThreadStruct* ts, ConfigNode* node, int number) {
  if (!IsChainBuiltin(number)) return 0;
  ConfigNode* left = LeftOperand(node, number);
  if (left == nullptr || left->nodeType == CONFIG_NODE_NODE) return 0;
  int below = GetExpressionCache(ts, left)->functionNumber;
  return IsChainBuiltin(below) ? below : 0;
}

ConfigNode* RunHandler(ThreadStruct* ts, ConfigNode* node, int number, EvaluationFlags* flags) {
  return ts->tarvicFunctionMap->builtinHandlers[static_cast<size_t>(number)](ts, node, flags);
}

// Evaluates the chain that ends in node (its built-in number), innermost node first.
ConfigNode* EvaluateChain(ThreadStruct* ts, ConfigNode* node, int number, EvaluationFlags* flags) {
  struct Link {
    ConfigNode* node;
    int number;
  };
  // Most chains are short: their links stay on the stack, and only a long one is moved
  // to the heap.
  constexpr size_t kInlineLinks = 16;
  Link inlineLinks[kInlineLinks];
  std::vector<Link> heapLinks;
  size_t count = 0;
  auto link = [&](size_t k) -> Link& { return heapLinks.empty() ? inlineLinks[k] : heapLinks[k]; };
  auto append = [&](Link next) {
    if (count < kInlineLinks) {
      inlineLinks[count] = next;
    } else {
      if (heapLinks.empty()) heapLinks.assign(inlineLinks, inlineLinks + kInlineLinks);
      heapLinks.push_back(next);
    }
    count++;
  };
  append(Link{node, number});
  for (;;) {
    const Link& last = link(count - 1);
    ConfigNode* left = LeftOperand(last.node, last.number);
    int below = ChainBelow(ts, last.node, last.number);
    if (below == 0) break;
    if (left->sourceNode == nullptr) RAISE_MESSAGE(ts, "Internal: sourceFileNode is NULL");
    append(Link{left, below});
  }
  // The value handed to the next node out; freed here unless a handler took it.
  struct Handover {
    ThreadStruct* ts;
    ~Handover() {
      ConfigNode* value = ts->chainOperandValue;
      ts->chainOperand = nullptr;
      ts->chainOperandValue = nullptr;
      if (value != nullptr && !value->deleted) delete_ConfigNode(ts, value);
    }
  } handover{ts};
  if (ts->chainOperand != nullptr) RAISE_MESSAGE(ts, "Internal: a chain of operators began inside another's handover");
  // An inner link's value is handed to the next link out, which reads it: only the
  // outermost link may leave the empty-result mark.
  EvaluationFlags innerFlags;
  if (flags != nullptr) innerFlags = *flags;
  innerFlags.emptyResultMarkWanted = false;
  ConfigNode* value = nullptr;
  for (size_t k = count; k-- > 0;) {
    const Link& current = link(k);
    if (value != nullptr) {
      ts->chainOperand = link(k + 1).node;
      ts->chainOperandValue = value;
    }
    if (current.node->deleted) RAISE_MESSAGE(ts, "Internal: code was freed while it ran");
    ts->currentCodeNode = current.node;
    value = RunHandler(ts, current.node, current.number, k == 0 ? flags : &innerFlags);
    if (ts->chainOperand != nullptr) {
      // Every handler of a chain evaluates its left operand first: one that did not has
      // broken the order this evaluation relies on.
      delete_ConfigNode(ts, value);
      RAISE_MESSAGE(ts, "Internal: an operator of a chain did not read its left operand");
    }
  }
  return value;
}

}  // namespace

ConfigNode* evaluate_compiled_node(ConfigNode* node, ThreadStruct* ts, EvaluationFlags* flags) {
  if (node == ts->chainOperand) {
    // The left operand of a chain node, evaluated already: its value is handed over.
    ConfigNode* value = ts->chainOperandValue;
    ts->chainOperand = nullptr;
    ts->chainOperandValue = nullptr;
    return value;
  }
  if (ts->tarvicNext || ts->tarvicLast || ts->tarvicReturn) return new_string_value_node(ts, "");
  // Code that runs or expands itself, and code trees nested very deep, end here with an
  // error rather than in a stack overflow.
  EvaluationNesting level(ts, 1);
  ExpressionCache* cache = GetExpressionCache(ts, node);
  if (cache->functionNumber != kTarvic_constant) {
    if (node->sourceNode == nullptr) RAISE_MESSAGE(ts, "Internal: sourceFileNode is NULL");
    ts->currentCodeNode = node;
  }
  // Most nodes are no operator of a chain: told apart here, without the call.
  if (IsChainBuiltin(cache->functionNumber) && ChainBelow(ts, node, cache->functionNumber) != 0)
    return EvaluateChain(ts, node, cache->functionNumber, flags);
  return RunHandler(ts, node, cache->functionNumber, flags);
}

ConfigNode* NamedParameter(ThreadStruct* ts, ConfigNode* node, const char* name, bool required) {
  GlobalsStruct* g = ts->gs;
  const size_t length = strlen(name);
  if (g != nullptr && length > 0 && memchr(name, '.', length) == nullptr && node->loaded &&
      node->fileType != CONFIG_FILE_DIRECTORY && node != g->root && node != g->currentLanguage && node != g->docs &&
      node != g->languages) {
    ConfigNode* found;
    {
      ConfigTreeLockHolder hold(ts);
      found = node->FindDirectSubnode(ts, name, length);
    }
    if (found != nullptr || !required) return found;
  }
  return node->GetSubnode(ts, name, false, required, false, false);
}

// The node at path from the root, as GetSubnode(path, deep=false, reportError=true,
// create=false, redirect=true) finds it, where each segment is a direct subnode: a path
// of plain names (no "lang_" start, no "root", "*" or empty segment) through nodes
// that find directly. A miss, or any other path, takes GetSubnode (and its error).
ConfigNode* NodeFromRoot(ThreadStruct* ts, const char* path) {
  GlobalsStruct* g = ts->gs;
  ConfigNode* root = g->root;
  const bool rootFirst = strncmp(path, "root", 4) == 0 && (path[4] == '.' || path[4] == '\0');
  if (root->loaded && strncmp(path, "lang_", 5) != 0 && !rootFirst) {
    ConfigTreeLockHolder hold(ts);
    ConfigNode* found = nullptr;
    auto enterable = [&](ConfigNode* node) {
      return node->loaded && node != g->currentLanguage && node != g->docs && node != g->languages;
    };
    // A miss too takes the general path, for its error.
    if (WalkDirectSubnodes(ts, root, path, enterable, found) == DirectWalk::kFound) return found;
  }
  return root->GetSubnode(ts, path, false, true, false, true);
}

ConfigNode* EmptyResultMark() {
  static char mark;
  return reinterpret_cast<ConfigNode*>(&mark);
}

bool LeavesEmptyResultMark(int builtinNumber) {
  switch (builtinNumber) {
    case kTarvic_set:
    case kTarvic_set_by_reference:
    case kTarvic_concatenate_and_set:
    case kTarvic_define_local_variable:
    case kTarvic_enter_context:
    case kTarvic_leave_context:
    case kTarvic_set_subnode_value:
    case kTarvic_if:
    case kTarvic_concatenate:
    case kTarvic_do_all:
    case kTarvic_evaluate_node:
    case kTarvic_for:
    case kTarvic_while:
    case kTarvic_foreach:
      return true;
    default:
      return false;
  }
}

// Whether the handler of node would be one told to leave the mark: it runs only when no
// loop flag is set. Only a compiled form already there and current is read: compiling
// here, ahead of the dispatch, would put an error of the compile before the dispatch's
// depth check. A node met for the first time is run unmarked.
static bool MayLeaveEmptyResultMark(ThreadStruct* ts, ConfigNode* node) {
  if (LoopFlagSet(ts)) return false;
  ExpressionCache* cache = CurrentExpressionCache(node);
  return cache != nullptr && LeavesEmptyResultMark(cache->functionNumber);
}

ConfigNode* EvaluateMarkingEmpty(ThreadStruct* ts, ConfigNode* node) {
  EvaluationFlags flags;
  flags.emptyResultMarkWanted = MayLeaveEmptyResultMark(ts, node);
  return evaluate_compiled_node(node, ts, &flags);
}

void EvaluateAndDrop(ThreadStruct* ts, ConfigNode* node) {
  ConfigNode* value = EvaluateMarkingEmpty(ts, node);
  if (value != EmptyResultMark()) delete_ConfigNode(ts, value);
}

ConfigNode* EvaluateParameter(ThreadStruct* ts, ConfigNode* parameter) {
  EvaluationFlags flags;
  return evaluate_compiled_node(parameter, ts, &flags);
}

ConfigNode* ConfigNode::Evaluate(ThreadStruct* ts, bool asStatements, bool expand) {
  ts->tarvicNext = ts->tarvicLast = ts->tarvicReturn = false;
  EvaluationFlags flags;
  flags.asStatements = asStatements;
  if (expand) return evaluate_and_expand(ts, this, &flags);
  return evaluate_compiled_node(this, ts, &flags);
}

ConfigNode* ConfigNode::EvaluateWithFlags(ThreadStruct* ts, EvaluationFlags* flags) {
  return evaluate_compiled_node(this, ts, flags);
}


void check_end_of_statements(ThreadStruct* ts, ParseCursor* pc) {
  const char* p = pc->cursor;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
  pc->cursor = p;
  if (*p == 0) return;
  std::string rest(p);
  if (rest.size() > 20) rest = rest.substr(0, 20) + "...";
  SetErrorParameter(ts, 1, sstring(rest.c_str()));
  // An error of the text parsed: placed where the parse stands, as a syntax error is.
  *ts->errorStream << "$lang_messages.ERROR_EXTRA_CODE_AFTER_END_OF_STATEMENTS";
  RaiseParseError(ts, __FILE__, __LINE__);
}

ConfigNode* ParseCodeOfNode(ThreadStruct* ts, ConfigNode* node) {
  SourcePlace place(ts, node);
  // The parser reads the text in place; a copy keeps it steady while code that the parse
  // runs (include) might change the node.
  sstring text(node->GetStringValue(ts));
  ParseCursor pc(text.text, node, node);
  NodeGuard tree(ts, ParseInfixStatements(ts, &pc));
  if (tree.get() == nullptr) tree.reset(new_string_value_node(ts, ""));
  // Checked before the tree is kept, so that text with a stray remainder fails on every
  // run rather than running its truncated tree from the second run on.
  check_end_of_statements(ts, &pc);
  return tree.release();
}

ConfigNode* ThreadStruct::EvaluateCode(ConfigNode* node) {
  ExpressionCache* cache = GetExpressionCache(this, node);
  SourcePlace place(this, node);
  // Set before the parse, whose checks of plain names already look among the code's
  // siblings; put back afterwards rather than cleared, so that code running another
  // node's code (an include, a format expression) keeps its own scope when it resumes.
  ConfigNode* savedParent = codeContainerNode;
  codeContainerNode = node->parentNode;
  if (cache->compiledTree == nullptr) {
    ConfigNode* parsed = ParseCodeOfNode(this, node);
    // Another thread sharing the tree may have kept its parse meanwhile; one is kept.
    ConfigTreeLockHolder hold(this);
    if (cache->compiledTree == nullptr) cache->SetCompiledTree(parsed);
    else delete_ConfigNode(this, parsed);
  }
  ConfigNode* tree = cache->compiledTree;
  tarvicNext = tarvicLast = tarvicReturn = false;
  EvaluationFlags flags;
  ConfigNode* result = evaluate_compiled_node(tree, this, &flags);
  codeContainerNode = savedParent;
  return result;
}

ConfigNode* ThreadStruct::EvaluateCodeText(const char* text) {
  ConfigNode* node = new_string_value_node(this, text);
  node->SetName(this, "evaluated_code");
  // Kept until reclaimed: subroutines defined by the code name it as their source.
  evaluatedCodeNodes.push_back(node);
  return EvaluateCode(node);
}

ConfigNode* ThreadStruct::EvaluateCodeText(const sstring& text) { return EvaluateCodeText(text.text); }

ConfigNode* ThreadStruct::EvaluateCodeNodeByName(const char* name) {
  return EvaluateCode(gs->root->GetSubnode(this, name, false, true, false, true));
}

namespace {

void ForgetProgressTemplate(ThreadStruct* ts) {
  if (ts->progressTemplateCode != nullptr && !ts->progressTemplateCode->deleted)
    delete_ConfigNode(ts, ts->progressTemplateCode);
  ts->progressTemplateCode = nullptr;
  if (ts->progressTemplateSource != nullptr && !ts->progressTemplateSource->deleted)
    delete_ConfigNode(ts, ts->progressTemplateSource);
  ts->progressTemplateSource = nullptr;
  ts->progressTemplateText.clear();
}

}  // namespace

void ReleaseTarvicThreadState(ThreadStruct* ts) {
  // Tables the thread's code left open are its own: nobody else may use them.
  ReleaseTarvicTablesOf(ts);
  if (ts->durationCode != nullptr && !ts->durationCode->deleted) delete_ConfigNode(ts, ts->durationCode);
  ts->durationCode = nullptr;
  if (ts->durationCodeSource != nullptr && !ts->durationCodeSource->deleted)
    delete_ConfigNode(ts, ts->durationCodeSource);
  ts->durationCodeSource = nullptr;
  ForgetProgressTemplate(ts);
  ReclaimEvaluatedCodeNodes(ts);
}

void ReclaimEvaluatedCodeNodes(ThreadStruct* ts) {
  std::vector<ConfigNode*> nodes;
  nodes.swap(ts->evaluatedCodeNodes);
  for (auto& entry : ts->valueExpressionCode) nodes.push_back(entry.second);
  ts->valueExpressionCode.clear();
  for (ConfigNode* node : nodes) {
    if (!node->deleted) delete_ConfigNode(ts, node);
  }
}

// ---------------------------------------------------------------------------
// The current context and the state guard

ConfigNode* GetCurrentContext(ThreadStruct* ts) {
  GlobalsStruct* g = ts->gs;
  if (g->currentContext != nullptr) return g->currentContext;
  ConfigNode* context = nullptr;
  if (g->volatileRoot != nullptr) {
    context = g->volatileRoot->FindDirectSubnode(ts, "current_context", 15);
    if (context == nullptr) context = new_ConfigNode_child(ts, g->volatileRoot, "current_context", true, true);
  } else {
    context = new_ConfigNode_named(ts, nullptr, "current_context");
  }
  context->notOwnedByParent = true;
  g->currentContext = context;
  return context;
}

void EnterNewContext(ThreadStruct* ts) {
  ConfigNode* caller = GetCurrentContext(ts);
  ConfigNode* context = new_ConfigNode_named(ts, nullptr, "current_context");
  context->notOwnedByParent = true;
  if (caller->parentNode != nullptr) caller->parentNode->ReplaceSubnode(ts, caller, context);
  context->AddSubnode(ts, caller);
  ts->gs->currentContext = context;
}

bool LeaveCurrentContext(ThreadStruct* ts) {
  ConfigNode* context = ts->gs->currentContext;
  if (context == nullptr) return false;
  ConfigNode* caller = context->FindDirectSubnode(ts, "current_context", 15);
  if (caller == nullptr) return false;
  context->RemoveSubnode(ts, caller);
  caller->parentNode = nullptr;
  if (context->parentNode != nullptr) context->parentNode->ReplaceSubnode(ts, context, caller);
  ts->gs->currentContext = caller;
  delete_ConfigNode(ts, context);
  return true;
}

TarvicStateGuard::TarvicStateGuard(ThreadStruct* ts)
    : ts_(ts),
      context_(ts->gs != nullptr ? ts->gs->currentContext : nullptr),
      depth_(ts->contextStack.size()),
      next_(ts->tarvicNext),
      last_(ts->tarvicLast),
      return_(ts->tarvicReturn),
      evaluationParent_(ts->codeContainerNode),
      currentNode_(ts->currentCodeNode),
      sourceNode_(ts->sourceFileNode),
      sourceLine_(ts->sourceFileLine) {}

void TarvicStateGuard::Restore() {
  GlobalsStruct* g = ts_->gs;
  if (g != nullptr) {
    while (g->currentContext != context_ && g->currentContext != nullptr) {
      if (!LeaveCurrentContext(ts_)) break;
    }
  }
  if (ts_->contextStack.size() > depth_) ts_->contextStack.resize(depth_);
  ts_->tarvicNext = next_;
  ts_->tarvicLast = last_;
  ts_->tarvicReturn = return_;
  ts_->codeContainerNode = evaluationParent_;
  ts_->currentCodeNode = currentNode_;
  ts_->sourceFileNode = sourceNode_;
  ts_->sourceFileLine = sourceLine_;
}

// ---------------------------------------------------------------------------
// Value-format expressions: the value is a local text variable `v`, never spliced into
// the code text.

sstring EvaluateFormatExpression(ThreadStruct* ts, const char* expression, const char* value) {
  ConfigNode*& code = ts->valueExpressionCode[sstring(expression)];
  if (code == nullptr) {
    code = new_string_value_node(ts, expression);
    code->SetName(ts, "format_expression");
  }
  EnterNewContext(ts);
  ConfigNode* entered = ts->gs->currentContext;
  sstring text;
  try {
    new_ConfigNode_child_with_value(ts, entered, "v", true, true, value);
    ConfigNode* result = ts->EvaluateCode(code);
    text = result->GetStringValue(ts);
    delete_ConfigNode(ts, result);
  } catch (...) {
    // The temporary context is the caller's business no longer; the traceback is built.
    while (ts->gs->currentContext != entered && LeaveCurrentContext(ts)) {
    }
    LeaveCurrentContext(ts);
    throw;
  }
  LeaveCurrentContext(ts);
  return text;
}

// A template kept parsed for the thread's life (the duration formatter's): its source node
// is a node of the thread's own that lives as long as the tree, so that a traceback
// through the tree never reads a freed node.
ConfigNode* EvaluateKeptTemplate(ThreadStruct* ts, ConfigNode** code, const char* templateText,
                                 const char* sourceName) {
  if (*code == nullptr) {
    ConfigNode* source = new_string_value_node(ts, sourceName);
    source->SetName(ts, sourceName);
    if (code == &ts->durationCode) {
      if (ts->durationCodeSource != nullptr) delete_ConfigNode(ts, ts->durationCodeSource);
      ts->durationCodeSource = source;
    } else {
      ts->evaluatedCodeNodes.push_back(source);
    }
    TarvicStateGuard sourcePosition(ts);
    ts->sourceFileNode = source;
    ts->sourceFileLine = 1;
    ConfigNode* tree;
    try {
      tree = parse_template_text(ts, templateText, source, nullptr);
    } catch (...) {
      sourcePosition.Restore();
      throw;
    }
    sourcePosition.Restore();
    *code = tree != nullptr ? tree : new_string_value_node(ts, "");
  }
  return (*code)->Evaluate(ts, false, true);
}

ConfigNode* EvaluateProgressTemplate(ThreadStruct* ts, ConfigNode* page) {
  const char* text = page->GetStringValue(ts);
  if (text == nullptr) text = "";
  if (ts->progressTemplateCode == nullptr || ts->progressTemplateText != text) {
    ForgetProgressTemplate(ts);
    // The tree outlives any one lookup of the page node (a reload replaces the node), so
    // its source is a node of the thread's own, named as the page.
    const char* name = page->GetFullName(ts);
    ConfigNode* source = new_string_value_node(ts, name);
    source->SetName(ts, name);
    TarvicStateGuard sourcePosition(ts);
    ts->sourceFileNode = source;
    ts->sourceFileLine = 1;
    ConfigNode* tree;
    try {
      tree = parse_template_text(ts, text, source, nullptr);
    } catch (...) {
      sourcePosition.Restore();
      delete_ConfigNode(ts, source);
      throw;
    }
    sourcePosition.Restore();
    ts->progressTemplateSource = source;
    ts->progressTemplateCode = tree != nullptr ? tree : new_string_value_node(ts, "");
    ts->progressTemplateText = text;
    ts->progressTemplateParses++;
  }
  return ts->progressTemplateCode->Evaluate(ts, false, true);
}

// ---------------------------------------------------------------------------
// Built-ins: blocks and run-time code

namespace {

ConfigNode* builtin_constant(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  return new_value_node_copy(ts, node);
}

ConfigNode* builtin_do_all(ThreadStruct* ts, ConfigNode* node, EvaluationFlags* ownFlags) {
  ConfigNode* actions = RequiredParameter(ts, node, "actions");
  EvaluationFlags flags;
  flags.asStatements = true;
  // Every action's value is dropped: an empty one need not be made.
  EvaluationFlags marking = flags;
  marking.emptyResultMarkWanted = true;
  for (int64_t i = 0; i < actions->SubnodeCount(); i++) {
    if (LoopFlagSet(ts)) continue;
    ConfigNode* action = actions->SubnodeAt(i);
    ConfigNode* value = evaluate_compiled_node(action, ts, MayLeaveEmptyResultMark(ts, action) ? &marking : &flags);
    if (value != EmptyResultMark()) delete_ConfigNode(ts, value);
  }
  return EmptyResult(ts, ownFlags);
}

ConfigNode* builtin_evaluate_node(ThreadStruct* ts, ConfigNode* node, EvaluationFlags* ownFlags) {
  const char* name = RequiredParameter(ts, node, "node")->GetStringValue(ts);
  ConfigNode* target = NodeFromRoot(ts, name);
  // A subroutine's body may wait to be built until its first call.
  if (target != nullptr && !target->loaded) target->Load(ts);
  EvaluationFlags flags;
  flags.asStatements = true;
  // The body's value is returned as it is: its empty result may be the mark when the
  // caller asked for that.
  if (ownFlags != nullptr && ownFlags->emptyResultMarkWanted) flags.emptyResultMarkWanted = MayLeaveEmptyResultMark(ts, target);
  // A subroutine's body: while it runs, nothing it calls may define the name again.
  RunningSubroutine running(target);
  ConfigNode* result = evaluate_compiled_node(target, ts, &flags);
  ts->tarvicReturn = false;
  return result;
}

ConfigNode* builtin_discard(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  EvaluateAndDrop(ts, RequiredParameter(ts, node, "statement"));
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_compile(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard source(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  ConfigNode* compiled = new_string_value_node(ts, source->GetStringValue(ts));
  compiled->SetName(ts, "compiled_expression");
  ts->evaluatedCodeNodes.push_back(compiled);
  ExpressionCache* cache = GetExpressionCache(ts, compiled);
  cache->SetCompiledTree(ParseCodeOfNode(ts, compiled));
  return new_node_value_node(ts, compiled);
}

// The compiled node named by the parameter of evaluate and get_parsed_node, with its
// tree; a node that holds no compiled code is refused.
ConfigNode* CompiledTreeOf(ThreadStruct* ts, ConfigNode* node, ConfigNode** compiledNode) {
  NodeGuard parameter(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  ConfigNode* compiled = parameter->GetNodeValue(ts);
  if (compiled == nullptr)
    RAISE_MESSAGE(ts, "Internal: evaluate() or get_parsed_node() was given no compiled expression");
  ExpressionCache* cache = (compiled->cache != nullptr ? compiled->cache->AsExpressionCache() : nullptr);
  if (cache != nullptr) cache->RefreshIfStale(ts);
  if (cache == nullptr || cache->compiledTree == nullptr)
    RAISE_MESSAGE(ts, "Internal: evaluate() or get_parsed_node() was given a node that holds no "
                      "compiled expression (use compile() first)");
  *compiledNode = compiled;
  return cache->compiledTree;
}

ConfigNode* builtin_evaluate(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* compiled = nullptr;
  ConfigNode* tree = CompiledTreeOf(ts, node, &compiled);
  ConfigNode* savedParent = ts->codeContainerNode;
  ts->codeContainerNode = compiled->parentNode;
  ts->tarvicNext = ts->tarvicLast = ts->tarvicReturn = false;
  EvaluationFlags flags;
  ConfigNode* result = evaluate_compiled_node(tree, ts, &flags);
  ts->codeContainerNode = savedParent;
  return result;
}

ConfigNode* builtin_get_parsed_node(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* compiled = nullptr;
  return new_node_value_node(ts, CompiledTreeOf(ts, node, &compiled));
}

}  // namespace

void RegisterBlockBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_constant] = builtin_constant;
  slots[kTarvic_do_all] = builtin_do_all;
  slots[kTarvic_evaluate_node] = builtin_evaluate_node;
  slots[kTarvic_discard] = builtin_discard;
  slots[kTarvic_compile] = builtin_compile;
  slots[kTarvic_evaluate] = builtin_evaluate;
  slots[kTarvic_get_parsed_node] = builtin_get_parsed_node;
}
