// Pieces shared by the files of the Tarvic interpreter: ownership of intermediate
// results, parameter access by name and position, and the context switch of subroutine
// calls. Not for code outside the interpreter.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "config/config_node.h"
#include "core/errors.h"
#include "core/thread_struct.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/node_guard.h"

// The debug category of Tarvic tracing (letter f).
constexpr int kTarvicTraceCategory = 6;

// Writes one trace line: the message key expanded in the language with the parameters
// already set (SetErrorParameter escapes them, so traced log text is shown, never run).
// The expansion leaves the traced code's interpreter state alone; a key that cannot be
// expanded is written with its parameters.
void WriteTarvicTrace(ThreadStruct* ts, std::ostream* trace, const char* key);

// Holds levels of evaluation nesting for a scope (kMaxEvaluationDepth): the dispatch one
// per node, an expansion pass kExpansionNestingCost. Past the bound the constructor
// raises "$lang_messages.ERROR_EVALUATION_TOO_DEEP".
class EvaluationNesting {
 public:
  EvaluationNesting(ThreadStruct* ts, int64_t levels) : ts_(ts), levels_(levels) {
    int64_t depth = ts->evaluationDepth + levels;
    if (depth > kMaxEvaluationDepth) CheckBeyondBound(ts, depth);
    ts->evaluationDepth = depth;
  }
  ~EvaluationNesting() { ts_->evaluationDepth -= levels_; }
  EvaluationNesting(const EvaluationNesting&) = delete;
  EvaluationNesting& operator=(const EvaluationNesting&) = delete;

 private:
  // Raises unless the depth lies within the reserve of an error's message expansion.
  static void CheckBeyondBound(ThreadStruct* ts, int64_t depth);
  ThreadStruct* ts_;
  int64_t levels_;
};

inline bool LoopFlagSet(ThreadStruct* ts) {
  return ts->tarvicNext || ts->tarvicLast || ts->tarvicReturn;
}

// GetSubnode(name, deep=false, reportError=required, create=false, redirect=false) for a
// parameter's name: on a code node (read already, no data folder, sending no look-up
// elsewhere) a one-segment name is its direct subnode of that name or nothing, found
// without the general path; a required one that is missing still takes it, for its
// error.
ConfigNode* NamedParameter(ThreadStruct* ts, ConfigNode* node, const char* name, bool required);
// The node at path from the root, as GetSubnode(path, deep=false, reportError=true,
// create=false, redirect=true) finds it (and raises its error).
ConfigNode* NodeFromRoot(ThreadStruct* ts, const char* path);
// A named parameter that must be there (the lookup error of GetSubnode when missing).
inline ConfigNode* RequiredParameter(ThreadStruct* ts, ConfigNode* node, const char* name) {
  return NamedParameter(ts, node, name, true);
}
// A named parameter that may be missing (null).
inline ConfigNode* OptionalParameter(ThreadStruct* ts, ConfigNode* node, const char* name) {
  return NamedParameter(ts, node, name, false);
}
// Parameter n (1 is the first; subnode 0 is `type`).
inline ConfigNode* PositionalParameter(ThreadStruct* ts, ConfigNode* node, int64_t n) {
  if (n < node->SubnodeCount()) return node->SubnodeAt(n);
  return node->GetSubnodeByNumber(ts, n);  // raises the missing-subnode error
}
// Leading decimal digits of the text (handle ids); 0 when there are none.
inline uint64_t LeadingNumber(const std::string& text) {
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Parses the node's text as a statement list (source node: the node itself, line 1; the
// node is also the scope of the code) and checks that nothing follows it.
ConfigNode* ParseCodeOfNode(ThreadStruct* ts, ConfigNode* node);

// Enters a new, empty context whose subnode current_context holds the caller's.
void EnterNewContext(ThreadStruct* ts);
// Goes back to the caller's context, freeing the current one with its locals; false
// (and nothing done) at the top level.
bool LeaveCurrentContext(ThreadStruct* ts);

// The value of an operand, read without copying where that cannot change the result: a
// constant is read in place, and a variable read by a constant name is the variable
// itself when nothing runs between the read and the use (borrowSafe). Anything else is
// evaluated into a temporary that the operand frees.
class OperandValue {
 public:
  // emptyMayBeMark: the caller drops an empty value unread, so a statement that yields
  // the empty string may leave the mark instead (IsEmptyMark; get() is then null).
  OperandValue(ThreadStruct* ts, ConfigNode* parameter, bool borrowSafe, bool emptyMayBeMark = false);
  ~OperandValue() {
    if (owned_ != nullptr && !owned_->deleted) delete_ConfigNode(ts_, owned_);
  }
  OperandValue(const OperandValue&) = delete;
  OperandValue& operator=(const OperandValue&) = delete;
  ConfigNode* get() const { return node_; }
  ConfigNode* operator->() const { return node_; }
  // True when the value is a constant of the code, read in place: code does not change
  // its own constants, so it may be read after other code has run.
  bool IsConstant() const { return constant_; }
  // True when the operand was a statement that yielded the empty string and left the
  // mark in its place (only with emptyMayBeMark): there is no node to read.
  bool IsEmptyMark() const { return emptyMark_; }
  // Makes the value a copy of its own when it was read in place (what evaluating the
  // operand would have given), for a use that may change the node it was read from.
  void Own() {
    if (owned_ != nullptr) return;
    owned_ = node_ = new_value_node_copy(ts_, node_);
    constant_ = false;
  }
  // The value as a new temporary that the caller owns: the evaluated one itself, or a
  // copy of the node read in place (what evaluating the operand would have returned).
  ConfigNode* Release() {
    ConfigNode* node = owned_ != nullptr ? owned_ : new_value_node_copy(ts_, node_);
    owned_ = nullptr;
    node_ = node;
    constant_ = false;
    return node;
  }

 private:
  ThreadStruct* ts_;
  ConfigNode* node_ = nullptr;
  ConfigNode* owned_ = nullptr;
  bool constant_ = false;
  bool emptyMark_ = false;
};

// What a handler of LeavesEmptyResultMark returns for its empty result: the mark when
// its caller asked for it, else a new empty string.
inline ConfigNode* EmptyResult(ThreadStruct* ts, const EvaluationFlags* flags) {
  if (flags != nullptr && flags->emptyResultMarkWanted) return EmptyResultMark();
  return new_string_value_node(ts, "");
}

// The text of parameter n, evaluated (a constant or a variable is read in place: the
// text is copied before any other code runs).
inline std::string TextParameter(ThreadStruct* ts, ConfigNode* node, int64_t n) {
  OperandValue value(ts, PositionalParameter(ts, node, n), true);
  return value->GetStringValue(ts);
}

// True when evaluating the parameter runs no code that could change or free a variable:
// a constant, or a variable read by a constant name.
bool IsPureOperand(ThreadStruct* ts, ConfigNode* parameter);
