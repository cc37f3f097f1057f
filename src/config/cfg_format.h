// CFG text: the one syntax of every configuration file, command line and stored state,
// mapped one-to-one onto ConfigNode trees. Three pieces: the tokenizer (text to
// tokens), the builder (tokens to nodes under a given node, ConfigNode::BuildFromTokens)
// and the writer (nodes back to text, ConfigNode::WriteConfigText / ToConfigString).
//
//   name = value            a leaf (a string value)
//   name ;                  a node present without a value ("_no_value")
//   name = { items }        a group: named children, "value = x" for the group's own
//                           value, unnamed "{ ... }" children; "inherit = path" copies
//                           the node at path into the group
//   name = [ elements ]     a list: values, groups and lists without names
//   # comment               to the end of the line
//
// Unnamed nodes (list elements, "{ ... }" and "[ ... ]" items of a group) carry the
// placeholder name "uttl_int"; a child written under that name is always a new unnamed
// one. A list can also hold what a group holds ("value = x", "name = ...", "name ;"),
// since text read into an existing node may give a list a value or named children; the
// form read last (group or list) is the node's kind.
//
// What is written reads back as the same tree, whatever the names and values hold:
// a name with any character the tokenizer treats specially (blanks, "#", "=", "{", ";",
// quotes, backslashes, control characters, dots) is written quoted and escaped; a
// quoted name is taken as it stands, where a bare dotted name is a path. Values escape
// backslash, line feed ("\n"), carriage return ("\r") and character 26 ("\Z"), in leaves
// and group values alike. A quoted or escaped token is never syntax, so a value "{" or
// a child named "value" survive. An empty group is written "name = {" ... "}" and an
// empty list "name = [" ... "]", so both stay what they were. An unnamed leaf is written
// as a bare value inside a list and as "uttl_int = value" anywhere else.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/fstring.h"
#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

// Parse modes (values not listed behave as the default).
enum CfgParseMode : int32_t {
  CFG_MODE_DEFAULT = 0,         // strict name check; option pairs on a node with children
  CFG_MODE_COMMAND_LINE = 1,    // "[", "]", "," are ordinary characters
  CFG_MODE_FILE = 2,            // configuration files read by name
  CFG_MODE_NO_NAME_CHECK = 3,   // the first name is not checked
  CFG_MODE_LOG_FORMAT = 4,      // the first name may also be "configuration"
  CFG_MODE_CGI = 8,             // a text holding "&" is one token
  CFG_MODE_LANGUAGE = 12,       // language modules
  CFG_MODE_DATABASE_INFO = 13,  // database information files
  CFG_MODE_MARK_MODIFIED = 17,  // every value set marks its node modified
  CFG_MODE_REWRITE_RULES = 19,  // rewrite rules
  CFG_MODE_RENAME = 20,         // the target takes the text's first name
};

// Writer option bits.
enum CfgWriteOption : uint32_t {
  CFG_WRITE_TYPE_TAGS = 1,  // "(string) ", "(int) " ... before each value (display only)
  CFG_WRITE_IDENTITY = 2,   // "[<node id>]" after the name
  CFG_WRITE_PARENT = 4,     // "[parent=<parent id>]" after the name
  // A number or truth value read bare is written bare (the form the program gives one it
  // sets), so that a file read and written unchanged keeps its text.
  CFG_WRITE_AS_READ = 8,
};

// The tokens of one parse: their texts, one after another, each NUL-terminated, in one
// growing string area, and per token its offset there and whether it was quoted or
// escaped (a "literal" token is never syntax). Both areas double when full. Contexts are
// kept on a free list of the thread context and reused.
class CfgParsingContext {
 public:
  explicit CfgParsingContext(ThreadStruct* ts);
  ~CfgParsingContext();
  CfgParsingContext(const CfgParsingContext&) = delete;
  CfgParsingContext& operator=(const CfgParsingContext&) = delete;

  void Clear() {
    stringAreaUsed = 0;
    tokenCount = 0;
  }
  // line: where the token begins in the text (from 1), for messages; start and end: the
  // bytes of the text it was read from, its quotes included (-1 when it came from no
  // text).
  void AddToken(const char* text, int64_t length, bool literal, int64_t line = 1, int64_t start = -1,
                int64_t end = -1);
  const char* Token(int64_t i) const { return stringArea + tokenOffsets[i]; }
  bool IsLiteral(int64_t i) const { return tokenLiteral[i] != 0; }
  int64_t Line(int64_t i) const { return tokenLines[i]; }
  int64_t Start(int64_t i) const { return tokenStarts[i]; }
  int64_t End(int64_t i) const { return tokenEnds[i]; }
  // True when token i is the unquoted, unescaped text mark (syntax, not data). Marks are
  // mostly one character long, and are asked about for every token: compared in place.
  bool IsMark(int64_t i, const char* mark) const {
    if (IsLiteral(i)) return false;
    const char* token = Token(i);
    if (token[0] != mark[0]) return false;
    return mark[0] == 0 || (mark[1] == 0 ? token[1] == 0 : strcmp(token + 1, mark + 1) == 0);
  }

  int64_t stringAreaCapacity;
  char* stringArea;
  int64_t stringAreaUsed = 0;
  int64_t tokenCapacity;
  int64_t* tokenOffsets;
  uint8_t* tokenLiteral;
  int64_t* tokenLines;
  int64_t* tokenStarts;
  int64_t* tokenEnds;
  int64_t tokenCount = 0;
  ThreadStruct* owner;
};

// A context from the thread's free list (or a new one), and back onto it.
CfgParsingContext* TakeCfgParsingContext(ThreadStruct* ts);
void ReturnCfgParsingContext(ThreadStruct* ts, CfgParsingContext* context);
// Frees the thread's free list (the context's teardown calls it).
void FreeCfgParsingContexts(ThreadStruct* ts);

// Cuts text into tokens, appended to context; tokenCount gets their number. A text that
// ends inside quotes raises ERROR_UNTERMINATED_QUOTE (param1 the source name, param2 the
// line where the quote opened).
void tokenize_config_text(ThreadStruct* ts, const char* text, CfgParsingContext* context,
                          int64_t& tokenCount, const char* sourceName, bool noEscapes,
                          int32_t mode);

// Tokenizes text and builds it into target. Errors travel on with
// "\n    Error occurred while reading config '<sourceName>'" appended (not for the
// command line or the error list). Nodes built before an error stay in the tree.
void ParseConfigText(ThreadStruct* ts, ConfigNode* target, const char* text,
                     const char* sourceName, int32_t mode);
// The same; an empty text does nothing.
// Reads text into target when it is in the plain form (config/cfg_deferred.h) with
// target's name first, straight from its bytes, checking the form as it goes: the tree and
// the marks ParseConfigText gives it. Returns false, with target as it was, for any other
// text, for a target with children, in the modes that mark nodes modified or read a
// command line or a query, and on any error (the general reader then raises it).
bool TryBuildPlainCfgText(ThreadStruct* ts, ConfigNode* target, const char* text, size_t size, int32_t mode);
// One entry of a text found plain, "name = ...", built into node (named name) as the
// builder builds it after the name; errors travel on as they are.
void BuildPlainCfgEntry(ThreadStruct* ts, ConfigNode* node, const char* text, size_t size, int32_t mode);

void parse_config_sstring(ThreadStruct* ts, ConfigNode* target, const sstring& text,
                          const char* sourceName, int32_t mode);
// The same into the configuration root.
void parse_config_text_into_root(ThreadStruct* ts, const sstring& text, const char* sourceName,
                                 int32_t mode);

// Applying tokens as option pairs (name, value, name, value ...) to a node that already
// has children is the command-line options' business; they install the function here.
using OptionPairsFunction = void (*)(ConfigNode* node, ThreadStruct* ts,
                                     CfgParsingContext* tokens, int64_t count,
                                     int64_t& position, int32_t mode);
// Installs the function (null removes it) and returns the one installed before.
OptionPairsFunction SetOptionPairsFunction(OptionPairsFunction function);

// The encoded forms the writer uses (exposed for the command line and for tests): a
// name as it must be written to read back as itself, and a value (quoted when
// alwaysQuote, when empty or when it holds anything but plain characters).
sstring EncodeCfgName(const char* name);
sstring EncodeCfgValue(const char* value, bool alwaysQuote);
// EncodeCfgValue's text appended to out.
void AppendCfgValue(std::string& out, const char* value, bool alwaysQuote);
