// The Tarvic interpreter: evaluation of the code trees that the parser builds.
//
// Every value, variable, argument and result is a ConfigNode. A code node names its
// built-in in its `type` subnode; its other subnodes are the parameters (subnode 1 is the
// first). A node without `type` is a constant and evaluates to a copy of itself.
// Evaluating a node is one table lookup (kept in the node's ExpressionCache) and one call
// of the built-in's handler.
//
// Results: every evaluation returns a new parentless temporary node that the caller owns
// and frees with delete_ConfigNode (or returns upward as its own result). A node
// reference in a result points at a node owned elsewhere.
//
// Loop control: `next`, `last` and `return` raise the thread's tarvicNext, tarvicLast and
// tarvicReturn flags; while any is set every evaluation yields empty text, so the rest of
// the enclosing statements is skipped. The loops clear next and last, the end of a
// subroutine call clears return, and the entry points (Evaluate, EvaluateCode, the
// `evaluate` built-in) clear all three before they start.
//
// Errors travel out of every evaluation unchanged, leaving the interpreter state as it was
// at the raise so that the traceback can name the subroutine and its callers. Code that
// catches an error and goes on must put the state back first: see TarvicStateGuard.
#pragma once

#include <cstdint>
#include <vector>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;
struct ParseCursor;

// Per-evaluation record passed to every built-in, built fresh for each nested evaluation.
struct EvaluationFlags {
  // Text expanded inside this evaluation is parsed as statements (true) or as a template.
  bool asStatements = false;
  // Set by a statement list for the statements whose handler does its work and then
  // yields the empty string (LeavesEmptyResultMark): such a handler returns the mark
  // EmptyResultMark() in place of a new empty node, since the list joins only values
  // that have text. Those handlers never pass their flags on, so the mark reaches no one
  // but the list.
  bool emptyResultMarkWanted = false;
};

// The address a handler returns for an empty result its caller asked to be marked
// (EvaluationFlags::emptyResultMarkWanted). It is no node: it is only compared.
ConfigNode* EmptyResultMark();
// The built-ins whose handler honours emptyResultMarkWanted.
bool LeavesEmptyResultMark(int builtinNumber);
// Evaluates node for a caller that takes an empty value as nothing: where node's
// built-in leaves the mark, its empty result is EmptyResultMark(), not a node.
ConfigNode* EvaluateMarkingEmpty(ThreadStruct* ts, ConfigNode* node);
// Evaluates node and frees its value (an empty one is never made where the mark stands
// for it).
void EvaluateAndDrop(ThreadStruct* ts, ConfigNode* node);

// The signature of every built-in: thread, call node, flags; a new temporary result.
using TarvicBuiltinHandler = ConfigNode* (*)(ThreadStruct* ts, ConfigNode* node,
                                             EvaluationFlags* flags);

// The dispatch: every way of evaluating a node ends here.
ConfigNode* evaluate_compiled_node(ConfigNode* node, ThreadStruct* ts, EvaluationFlags* flags);

// Evaluates a parameter of a built-in with asStatements false (the handler convention).
ConfigNode* EvaluateParameter(ThreadStruct* ts, ConfigNode* parameter);

// Raises "$lang_messages.ERROR_EXTRA_CODE_AFTER_END_OF_STATEMENTS" (volatile.param1 = the
// remaining text, cut to 20 characters and "...") when anything but blanks, tabs and line
// ends is left at the cursor.
void check_end_of_statements(ThreadStruct* ts, ParseCursor* pc);


// ---- Variables and contexts ----

// The node holding the locals of the running subroutine (or of the top level):
// volatile.current_context, created (flagged not owned by its parent) on first use.
ConfigNode* GetCurrentContext(ThreadStruct* ts);

// The variable node that a name parameter of call names (not a copy). A node-reference
// parameter names its target; a constant name is resolved once and kept in the name
// node's cache until a context change or the variable's deletion.
ConfigNode* ResolveNodeArgument(ThreadStruct* ts, ConfigNode* call, ConfigNode* nameParameter,
                                bool create);
// The same as resolve_variable_node (the name the variable built-ins use).
inline ConfigNode* resolve_variable_node(ConfigNode* call, ThreadStruct* ts,
                                         ConfigNode* nameParameter, bool create) {
  return ResolveNodeArgument(ts, call, nameParameter, create);
}

// Forgets the cached variable resolutions of every node of the tree.
void ClearResolvedVariables(ThreadStruct* ts, ConfigNode* tree);

// The text of group n of the thread's last successful regular-expression match; empty for
// a group that took no part or is beyond those recorded. Raises "Reference to $<n>, but
// last regular expression did not match" when no match has succeeded on the thread.
sstring MatchGroupText(ThreadStruct* ts, int64_t n);

// The deepest nesting of subroutine calls; a deeper call raises instead of exhausting the
// native stack.
constexpr size_t kMaxSubroutineDepth = 200;

// The deepest nesting of evaluations on one thread: each dispatch inside another counts
// one level (operands, statements, run-time code), and an expansion pass counts
// kExpansionNestingCost more, since its frames take several times the stack of a plain
// dispatch. Deeper code raises "$lang_messages.ERROR_EVALUATION_TOO_DEEP" instead of
// exhausting the native stack: at the bound the heaviest known nesting uses about 1.5 MB
// of stack in a debug build under the address sanitizer, a fifth of the 8 MB that the
// threads of the program get by default.
constexpr int64_t kMaxEvaluationDepth = 2000;
constexpr int64_t kExpansionNestingCost = 8;
// Levels beyond the bound that the expansion of a registered error's message may use,
// so that an error raised at the bound can still be worded.
constexpr int64_t kErrorMessageNestingReserve = 50;

// Saves the interpreter state of a thread (current context, depth of the context stack,
// loop-control flags, evaluation parent, current code node, source node and line) so that code which catches
// an error and goes on can put it back: Restore leaves every subroutine context entered
// since (freeing their locals), drops their frames and restores the rest. Tracebacks are
// built at the raise and are not affected.
class TarvicStateGuard {
 public:
  explicit TarvicStateGuard(ThreadStruct* ts);
  TarvicStateGuard(const TarvicStateGuard&) = delete;
  TarvicStateGuard& operator=(const TarvicStateGuard&) = delete;
  void Restore();

 private:
  ThreadStruct* ts_;
  ConfigNode* context_;
  size_t depth_;
  bool next_, last_, return_;
  ConfigNode* evaluationParent_;
  ConfigNode* currentNode_;
  ConfigNode* sourceNode_;
  int64_t sourceLine_;
};

// The text of a value-format expression evaluated in a context of its own with the local
// text variable v = value (never spliced into the code text); the code is parsed once per
// expression text and kept with the thread.
sstring EvaluateFormatExpression(ThreadStruct* ts, const char* expression, const char* value);

// Parses templateText as template text once (kept in *code for the thread's life; a parse
// error names sourceName, line 1) and evaluates it with variable expansion on. Returns the
// new result node, which the caller frees.
ConfigNode* EvaluateKeptTemplate(ThreadStruct* ts, ConfigNode** code, const char* templateText,
                                 const char* sourceName);

// Evaluates the progress page's template from the thread's parsed copy, parsing it only
// when the thread has none or the page's text differs from the text it was parsed from
// (the template's file was edited and read again, or the node was set). Returns the new
// result node, which the caller frees.
ConfigNode* EvaluateProgressTemplate(ThreadStruct* ts, ConfigNode* page);

// Frees the nodes that EvaluateCodeText and `compile` made on this thread. Nothing may
// name them any more: call it between actions or requests, never right after an
// evaluation (subroutines defined by that code, and cached trees, name them as their
// source). The thread's teardown calls it.
void ReclaimEvaluatedCodeNodes(ThreadStruct* ts);

// ---- Registration of the interpreter's own built-in handlers (one function per family;
// the subsystems above it register theirs through RegisterTarvicBuiltinHandlers) ----
void RegisterBlockBuiltins(TarvicBuiltinHandler* slots);
void RegisterVariableBuiltins(TarvicBuiltinHandler* slots);
void RegisterControlBuiltins(TarvicBuiltinHandler* slots);
void RegisterOutputBuiltins(TarvicBuiltinHandler* slots);
void RegisterStringBuiltins(TarvicBuiltinHandler* slots);
void RegisterDateBuiltins(TarvicBuiltinHandler* slots);
void RegisterFormatBuiltins(TarvicBuiltinHandler* slots);
void RegisterExpansionBuiltins(TarvicBuiltinHandler* slots);
void RegisterNodeBuiltins(TarvicBuiltinHandler* slots);
void RegisterFileBuiltins(TarvicBuiltinHandler* slots);
void RegisterFileTreeBuiltins(TarvicBuiltinHandler* slots);
void RegisterPendingBuiltins(TarvicBuiltinHandler* slots);
// True for the handler of the built-ins still waiting for their subsystems.
bool IsPendingBuiltinHandler(TarvicBuiltinHandler handler);

// Between two passes of a loop the task's code stands between two pieces of its work: the
// check installed here (the task's cancel request) may raise there, so that a loop which
// reports no progress can still be cancelled. Installed at start-up; none by default.
using LoopCancelCheck = void (*)(ThreadStruct* ts);
void SetLoopCancelCheck(LoopCancelCheck check);
