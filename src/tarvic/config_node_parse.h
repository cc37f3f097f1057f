// The Tarvic parser: turns Tarvic text (configuration values, templates, filters,
// actions) into code trees of ConfigNodes that the interpreter evaluates.
//
// A code tree is either a constant (a value node without subnodes) or a built-in node:
// its first subnode, `type`, names the built-in; the parameters follow, each named after
// its parameter, in the order of tarvic_builtins.def. The parser is a recursive descent
// over a character cursor; there is no token list.
//
// Entry points for code outside the parser: ParseInfixStatements (statement lists) and
// the template parser. The caller sets ts->sourceFileNode (and sourceFileLine = 1) to
// the node that holds the text before it parses, and puts the old values back after.
//
// Ownership: every parse returns a new parentless tree owned by the caller. A parse that
// fails raises its syntax error and gives every node it built back to the pool first,
// so a thread that meets many bad texts does not grow.
//
// Parse-local context: the locals declared while one text is parsed are known only to
// that parse. The outermost parse on a thread starts with an empty context and frees it
// when it ends, so a local of one text never satisfies a check in another, and variable
// resolution searches it only while a parse runs.
#pragma once

#include <cstdint>
#include <optional>

#include "core/sstring.h"
#include "tarvic/source_place.h"

class ThreadStruct;
class ConfigNode;

// The state of one parse, owned by the caller (normally on its stack). The text must end
// with a NUL and outlive the parse; the parser never writes into it.
struct ParseCursor {
  const char* cursor = nullptr;       // next character to read
  const char* start = nullptr;        // start of the text, for the excerpt of an error
  ConfigNode* parsingNode = nullptr;  // the node whose value is parsed (error reports)
  ConfigNode* scope = nullptr;        // stamped into variable-reading nodes
  uint8_t databaseFieldMode = 0;      // report filters: database fields are field reads
  uint8_t logFieldMode = 0;           // log filters: log fields are field reads
  // Set for every text that comes from a request (report filters and the like): the
  // constructs that run code while the text is parsed (include, subroutine definitions)
  // are refused with a syntax error, so request text is never executed.
  uint8_t refuseParseTimeCode = 0;

  ParseCursor() = default;
  ParseCursor(const char* text, ConfigNode* node = nullptr, ConfigNode* scopeNode = nullptr)
      : cursor(text), start(text), parsingNode(node), scope(scopeNode) {}
};

// Modes of ThreadStruct::ParseExpression.
constexpr int kParseWholeExpression = 0;  // a primary and the operators of allowed levels
constexpr int kParsePrimaryOnly = 1;      // a primary construct only
constexpr int kParseIdentifier = 2;       // the identifier at the cursor, as a string constant
// Levels run from 0 (everything, assignments included) to 8 (only the postfix operators).
constexpr int kParseLevelAll = 0;
constexpr int kParseLevelPostfix = 8;

// Parses a statement list at the cursor: one statement gives its own tree; two or more,
// or one followed by ";", give a `concatenate` node whose `expressions` hold them (each
// named value1). Stops after a statement not followed by ";", or on the end of the text,
// ")", "}" or "=}". Raises "Internal: sourceFileNode=NULL ..." when no source is set.
ConfigNode* ParseInfixStatements(ThreadStruct* ts, ParseCursor* pc);

// Parses a template text: literal text with "{= statements =}" code parts, "$name" and
// "$(expression)" references. One part gives its own tree; two or more a `concatenate`
// node holding them in order; an empty text gives null. The cursor's text is read to
// its end.
ConfigNode* ParseExpressionRecursive(ThreadStruct* ts, ParseCursor* pc);
// The same over a NUL-terminated text. parsingNode and scope as in ParseCursor;
// fromRequest refuses the constructs that run code while they are parsed.
ConfigNode* parse_template_text(ThreadStruct* ts, const char* text, ConfigNode* parsingNode,
                                ConfigNode* scope, bool fromRequest = false);

// Gives the thread a source node for the length of a scope when it has none: a new
// parentless node named after the purpose of the text (name, which is also its value),
// at line 1, so that parse errors and the code's source positions name it. The node is freed and the thread's previous source position
// put back when the scope ends.
class TemporaryParseSource {
 public:
  TemporaryParseSource(ThreadStruct* ts, const char* name);
  ~TemporaryParseSource();
  TemporaryParseSource(const TemporaryParseSource&) = delete;
  TemporaryParseSource& operator=(const TemporaryParseSource&) = delete;

 private:
  ThreadStruct* ts_;
  ConfigNode* made_ = nullptr;
  std::optional<SourcePlace> place_;
};

// The parsing-debug flag (QUORLIN_PARSING_DEBUG set and not empty): statement lists get
// `parsedebug` nodes that print where the code came from. Read from the environment on
// first use unless start-up (or a test) sets it.
bool GetParsingDebugFlag();
void SetParsingDebugFlag(bool on);
// (The debug flag that keeps the argument of debug_message is the process debug mode,
// GetProcessDebugMode in core/thread_ostream.h.)

// The node type number of a type word: "string" 1, "bool" 2, "int" 3, "uint" 4,
// "uint64" 6, "float" 7, "table" 8, "data" 9, "node" 10. Any other word is an internal
// error.
uint32_t SetTypeFromTypeName(ThreadStruct* ts, const char* typeWord);


