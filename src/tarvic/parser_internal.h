// Pieces shared by the files of the Tarvic parser: node ownership while a tree is being
// built, the node-building helpers, the syntax-error raise and the tables through which
// the constructs plug into ThreadStruct::ParseExpression. Not for code outside the
// parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "config/config_node.h"
#include "core/fstring.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "tarvic/config_node_parse.h"
#include "tarvic/node_guard.h"
#include "tarvic/tarvic_builtins.h"

// Gives a pooled fstring back when the scope ends.
class FstringGuard {
 public:
  explicit FstringGuard(fstring* f) : f_(f) {}
  ~FstringGuard() { f_->Release(); }
  FstringGuard(const FstringGuard&) = delete;
  FstringGuard& operator=(const FstringGuard&) = delete;
  fstring* get() const { return f_; }
  fstring* operator->() const { return f_; }

 private:
  fstring* f_;
};

// ---- Building code nodes ----
// Inline where the lengths of the names are taken, so that a name written in the parser
// is measured when it is compiled, not each time a node is made.
// A parentless empty string node of that name.
inline ConfigNode* NewCodeNode(ThreadStruct* ts, const char* name) {
  return new_ConfigNode_named(ts, nullptr, name, strlen(name));
}
// A parentless string constant (named and given its text as it is made: the text is
// stored once, not after an empty one).
inline ConfigNode* NewStringConstant(ThreadStruct* ts, const char* name, const char* text) {
  return new_ConfigNode_child_with_value(ts, nullptr, name, strlen(name), true, false, text, strlen(text));
}
// True for the built-ins that assign (set, set_node_value, concatenate_and_set, ...): a
// node of one of them is a statement, never a variable. The body check asks the same.
bool IsAssignmentType(const char* type);
// Makes node a built-in node: its own value the empty string (string type) and its first
// subnode `type` holding typeName.
void MakeBuiltinNode(ThreadStruct* ts, ConfigNode* node, const char* typeName, size_t typeLength);
inline void MakeBuiltinNode(ThreadStruct* ts, ConfigNode* node, const char* typeName) {
  MakeBuiltinNode(ts, node, typeName, strlen(typeName));
}
// Names the guarded node after the parameter and appends it to node.
void AppendParameter(ThreadStruct* ts, ConfigNode* node, NodeGuard& parameter, const char* parameterName,
                     size_t length);
inline void AppendParameter(ThreadStruct* ts, ConfigNode* node, NodeGuard& parameter,
                            const char* parameterName) {
  AppendParameter(ts, node, parameter, parameterName, strlen(parameterName));
}
// The `type` of a built-in node (its first subnode, named "type"), or null for a
// constant.
const char* CodeNodeType(ThreadStruct* ts, ConfigNode* node);

// ---- Syntax errors ----
// Raises the error written to the error stream as an error of the text being parsed: the
// traceback names the source place (the text and the line the parse stands at), never
// the code node that ran last, which may be code freed since (evaluated code reclaimed, an
// included text the parse ran). Leaves the thread naming no current code node.
[[noreturn]] void RaiseParseError(ThreadStruct* ts, const char* sourceFile, int64_t sourceLine);
// Writes "Syntax error: " and message to the error stream and adds the parse position
// (ReportParseError). message must not carry outside text unescaped: it is expanded as
// Tarvic when the error is registered.
void WriteSyntaxError(ThreadStruct* ts, ParseCursor* pc, const sstring& message);
// WriteSyntaxError, then raises.
[[noreturn]] void RaiseSyntaxError(ThreadStruct* ts, ParseCursor* pc, const sstring& message,
                                   const char* sourceFile, int64_t sourceLine);
#define RAISE_SYNTAX_ERROR(ts, pc, message) \
  RaiseSyntaxError((ts), (pc), (message), __FILE__, __LINE__)
// The missing-character error: "Expected <c> in expression; found '<found>'".
[[noreturn]] void RaiseExpectedCharacter(ThreadStruct* ts, ParseCursor* pc, char expected,
                                         const char* sourceFile, int64_t sourceLine);
#define RAISE_EXPECTED_CHARACTER(ts, pc, expected) \
  RaiseExpectedCharacter((ts), (pc), (expected), __FILE__, __LINE__)
// Steps over the character at the cursor when it is expected; else the
// missing-character error.
void RequireCharacter(ThreadStruct* ts, ParseCursor* pc, char expected);

// ---- Characters ----
inline bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
// Letters, digits and "_": the characters of a reserved word.
inline bool IsKeywordChar(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_'; }
// Letters, digits, "_" and ".": the characters of a name.
inline bool IsWordChar(char c) { return IsKeywordChar(c) || c == '.'; }
// The word w is at the cursor and the character after it is neither a letter nor a
// digit. Compared in place, a byte at a time: most calls fail on the first one.
inline bool AtWord(const char* p, const char* w) {
  for (; *w != 0; p++, w++) {
    if (*p != *w) return false;
  }
  return !IsAsciiLetter(*p) && !IsAsciiDigit(*p);
}
// The text t stands at p (p may end sooner: its NUL differs from t's bytes).
inline bool AtText(const char* p, const char* t) {
  for (; *t != 0; p++, t++) {
    if (*p != *t) return false;
  }
  return true;
}

// ---- Keyword map ----

// Word -> number (its place in the list plus one), or 0: an open-addressed table with four
// slots a word at least (a power of two), so probes stay short and a free slot ends every
// search, however many words it holds. A look-up hashes the word where it stands in the
// source (in the same pass that checks its characters) and compares bytes: no copy, no
// allocation. The words are not copied: they outlive the table.
class KeywordTable {
 public:
  explicit KeywordTable(const std::vector<const char*>& words);

  static constexpr uint32_t kSeed = 2166136261u;
  static uint32_t Step(uint32_t hash, char c) { return (hash ^ static_cast<unsigned char>(c)) * 16777619u; }

  // The number of the word of that length and hash (Step over its bytes from kSeed), or 0.
  int Find(const char* word, size_t length, uint32_t hash) const;
  size_t SlotCount() const { return slots_.size(); }

 private:
  struct Slot {
    const char* word = nullptr;
    size_t length = 0;
    int number = 0;
  };
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// ---- Plug-in points of ParseExpression ----

// What the frame does after a keyword construct.
enum class ConstructEnd : uint8_t {
  kOperators,  // skip blanks and comments, then the operator loop (as after any primary)
  kReturnNow,  // return the node at once (declarations)
};

// Parses the construct of a reserved word read at the cursor (the cursor stands after
// the word and the comments that follow it). Builds into root, or replaces it.
using KeywordConstructParser = ConstructEnd (*)(ThreadStruct* ts, ParseCursor* pc,
                                                NodeGuard& root, const ReservedWord& word);

// The parser of each kind of reserved word; null for a kind without one, which is an
// internal error when met.
KeywordConstructParser GetKeywordConstructParser(ReservedWordKind kind);

// The level of the postfix operators, which every call takes.
constexpr int kOperatorLevelAny = kParseLevelPostfix;

// One operator of the operator loop. The loop tries the rows in order and takes the first
// whose text stands at the cursor, so a longer text comes before its prefixes.
struct ParserOperator {
  const char* text;
  int level;                   // the loop consumes it only in calls of this level or lower
  bool databaseFieldModeOnly;  // recognised only in report filters
  // Consumes the operator and its operand and builds the new node from left (the node
  // built so far), leaving the result in left. Null: the loop stops here without
  // consuming anything (then, else).
  void (*build)(ThreadStruct* ts, ParseCursor* pc, NodeGuard& left, const ParserOperator& op);
  // The built-in of the node the operator makes, for the rows whose builder is shared.
  const char* builtin = nullptr;
};

// The operator rows, in the order they are tried.
const ParserOperator* GetParserOperators(int* count);

// The shape of a built-in's call form of its own (substr, node_exists, ...).
struct SpecialForm {
  const char* word;
  int required;   // parameters that must be there
  bool optional;  // one more parameter, taken when a "," follows
  bool group;     // the parenthesised group is the one parameter, parsed as a primary
};

// The call form of a special-form word, or null.
const SpecialForm* FindSpecialForm(const char* word);

// How deep code may nest (see ParseExpression): a level more is refused.
constexpr int64_t kMaximumParseDepth = 500;

// ---- Parse sessions ----
// The outermost parse of a thread starts with an empty parse-local context and frees the
// one its declarations made when it ends (also when it ends by a raise). Nested parses
// (arguments, included texts, template code parts) share the outer one.
class ParseSession {
 public:
  explicit ParseSession(ThreadStruct* ts);
  ~ParseSession();
  ParseSession(const ParseSession&) = delete;
  ParseSession& operator=(const ParseSession&) = delete;

 private:
  ThreadStruct* ts_;
  bool outermost_ = false;
  ConfigNode* saved_ = nullptr;
};

// ---- Constructs (one file each: expressions, statements, subroutines, templates) ----

// The primary constructs that begin with a character of their own: "!" or "not", "$",
// "?" (not before "{") and "-". Returns false when none stands at the cursor.
bool ParsePrefixConstruct(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root);
// A word that is not reserved: a subroutine call, a field read of the filter modes, a
// database-filter word, or a variable.
void ParseNameConstruct(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root, const char* name);
// The constructs of the reserved words by kind.
ConstructEnd ParseSpecialForm(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root,
                              const ReservedWord& word);
ConstructEnd ParseStatementConstruct(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root,
                                     const ReservedWord& word);
ConstructEnd ParseDeclaration(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root,
                              const ReservedWord& word);
ConstructEnd ParseSubroutineDefinition(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root,
                                       const ReservedWord& word);
// The call of a subroutine defined under volatile.local (definition is its node there).
void ParseSubroutineCall(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root, const char* name,
                         ConfigNode* definition);
// The definition of that name under volatile.local, or null.
ConfigNode* FindSubroutineDefinition(ThreadStruct* ts, const char* name);
// The node the definitions are found under (volatile.local), or null when there is none
// yet; outside a replayed build, FindSubroutineDefinition(name) is its subnode NAME.
ConfigNode* SubroutineDefinitionsNode(ThreadStruct* ts);
// Marks a subroutine's definition node as run by a call on this thread while it lives:
// a definition of the same name parsed meanwhile (by compile or expand in the body, or in
// a subroutine it calls) would free the node the call is still running, so it is refused.
class RunningSubroutine {
 public:
  explicit RunningSubroutine(ConfigNode* definition);
  ~RunningSubroutine();
  RunningSubroutine(const RunningSubroutine&) = delete;
  RunningSubroutine& operator=(const RunningSubroutine&) = delete;
};

// A variable read of name, built into node (`variable_value` with the cursor's scope).
void BuildVariableRead(ThreadStruct* ts, ParseCursor* pc, ConfigNode* node, const char* name);

// An entry of the parse-local context for a declared local of that type word (an empty
// value of the type). Creates the context on first use.
void DeclareParseLocal(ThreadStruct* ts, const char* name, const char* typeWord);
// One of the seven type words.
bool IsTypeWord(const char* word);

// ---- Building a deferred subroutine body ----
// While a deferred body is built (subroutine_body_check.cpp), the state the parse reads is
// the state recorded at its definition: FindSubroutineDefinition answers from the record,
// a variable check asks the body's parse-locals alone, and the debug flags are the
// recorded ones.
struct SubroutineBodyRecord;
struct SubroutineBodyReplay {
  const SubroutineBodyRecord* record = nullptr;
  size_t nextName = 0;
  // Stand-ins of the definitions the record names, each holding its recorded parameters.
  std::vector<ConfigNode*> standIns;
};
SubroutineBodyReplay* CurrentSubroutineBodyReplay();
// The recorded answer for the next name of the body being built (a stand-in of the
// definition, or null).
ConfigNode* ReplayedSubroutineDefinition(ThreadStruct* ts, const char* name);
// The debug flags as the parse is to see them.
bool ParsingDebugForParse();
bool ProcessDebugForParse();

// Sets a string value under the volatile root, for the language texts of the messages
// (a `$volatile.NAME` in the text shows it).
void SetVolatileParameter(ThreadStruct* ts, const char* name, const char* value);

// Text for a message that is expanded as a template later: outside text is carried with
// its "$", "{=" and "=}" escaped, so it is shown and never evaluated.
sstring MessageSafe(const char* text);

// Raises the literal internal error text (the raise protocol without a syntax report),
// placed where the parse is, as a syntax error is.
[[noreturn]] void RaiseInternal(ThreadStruct* ts, const sstring& message, const char* sourceFile,
                                int64_t sourceLine);

// How a walk of a dotted path through direct subnodes ended.
enum class DirectWalk { kFound, kMissing, kGeneral };

// A path's first segment (up to its first '.' or its end) measured and hashed once, for a
// caller that walks one path from several starts.
struct PathHead {
  size_t length;
  uint32_t hash;  // ConfigNameHashOf of those characters
  explicit PathHead(const char* path) : length(PathSegmentLength(path)), hash(ConfigNameHashOf(path, length)) {}
  static size_t PathSegmentLength(const char* segment) {
    const char* point = strchr(segment, '.');
    return point != nullptr ? static_cast<size_t>(point - segment) : strlen(segment);
  }
};

// Walks path from start a segment at a time through direct subnodes, entering only
// nodes enterable(node) accepts: kFound (found set) when the last segment is there,
// kMissing when a segment is not, kGeneral for what only the general look-up answers (an
// empty or "*" segment, a node on the way it may not enter). head is PathHead(path).
// The caller holds the tree lock. Nothing has changed when it returns.
template <typename Enterable>
DirectWalk WalkDirectSubnodes(ThreadStruct* ts, ConfigNode* start, const char* path, const PathHead& head,
                              Enterable enterable, ConfigNode*& found) {
  ConfigNode* at = start;
  const char* segment = path;
  size_t length = head.length;
  uint32_t hash = head.hash;
  for (;;) {
    const char* point = segment[length] == '.' ? segment + length : nullptr;
    if (length == 0 || (length == 1 && segment[0] == '*')) return DirectWalk::kGeneral;
    ConfigNode* next = at->FindDirectSubnode(ts, segment, length, hash);
    if (next == nullptr) return DirectWalk::kMissing;
    if (point == nullptr) {
      found = next;
      return DirectWalk::kFound;
    }
    if (!enterable(next)) return DirectWalk::kGeneral;
    at = next;
    segment = point + 1;
    length = PathHead::PathSegmentLength(segment);
    hash = ConfigNameHashOf(segment, length);
  }
}

template <typename Enterable>
DirectWalk WalkDirectSubnodes(ThreadStruct* ts, ConfigNode* start, const char* path, Enterable enterable,
                              ConfigNode*& found) {
  return WalkDirectSubnodes(ts, start, path, PathHead(path), enterable, found);
}
