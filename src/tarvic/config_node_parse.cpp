// The frame of the Tarvic parser: ParseExpression, the lexical layer (blanks, comments,
// line counting), plain built-in calls, statement lists, parse debugging, variable
// resolution and the syntax-error reports.

#include "tarvic/config_node_parse.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/config_tree_lock.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "tarvic/parser_internal.h"
#include "tarvic/tarvic_builtins.h"

namespace {

// ---- Process-wide flags ----
// The parsing-debug flag: -1 until read, then 0 or 1.
std::atomic<int> parsingDebugFlag{-1};

const char* const kHexDigits = "0123456789ABCDEF";

void AppendPercentEncoded(std::string& out, const char* text, int64_t length) {
  for (int64_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out.push_back('%');
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 15]);
  }
}

sstring PercentEncoded(const char* text, int64_t length) {
  std::string out;
  AppendPercentEncoded(out, text, length);
  return sstring(out.c_str());
}

// The character at the cursor as shown in a missing-character error. Outside text in a
// message is carried percent-encoded, so it is shown exactly and never expanded; the end
// of the text shows as nothing.
sstring FoundCharacterText(const ParseCursor* pc) {
  if (*pc->cursor == 0) return sstring();
  return PercentEncoded(pc->cursor, 1);
}

// How deep code may nest: operands inside operands (parentheses, prefix operators,
// arguments of calls, subscripts, the parts of statements and blocks). Every level takes
// stack in the parser and in the code that walks the tree; the bound keeps that well
// inside the smallest stack a thread is given (2 MiB, where the stack limit is
// unlimited), also in a build with AddressSanitizer. A chain of operators (a + b + c,
// one OR term per item) is no nesting: it is parsed in a loop, and its tree, one level
// deeper per operator, is evaluated without a stack frame per level. Written code stays
// far below the bound.
// (kMaximumParseDepth, in parser_internal.h.)

// Thrown from the innermost level when the bound is reached, once the error's text is
// written: the outermost ParseExpression raises the error when every level has been
// left, so that the error is registered, and its message expanded (which parses
// again), on a thread that is no longer at the bound.
struct CodeNestedTooDeeply {};

[[noreturn]] void RefuseNestingTooDeep(ThreadStruct* ts, ParseCursor* pc) {
  SetVolatileParameter(ts, "parsing_depth_limit", std::to_string(kMaximumParseDepth).c_str());
  WriteSyntaxError(ts, pc, "$lang_messages.ERROR_CODE_NESTED_TOO_DEEPLY");
  throw CodeNestedTooDeeply{};
}

// One level of nesting for the time of one ParseExpression call.
class ParseNestingLevel {
 public:
  ParseNestingLevel(ThreadStruct* ts, ParseCursor* pc) : ts_(ts) {
    if (ts_->parseNesting >= kMaximumParseDepth) RefuseNestingTooDeep(ts_, pc);
    ts_->parseNesting++;
  }
  ~ParseNestingLevel() { ts_->parseNesting--; }
  ParseNestingLevel(const ParseNestingLevel&) = delete;
  ParseNestingLevel& operator=(const ParseNestingLevel&) = delete;

 private:
  ThreadStruct* ts_;
};

bool AtTerminator(const ParseCursor* pc) {
  char c = *pc->cursor;
  return c == 0 || c == ')' || c == ',' || c == ';' || c == ']' || c == '}' ||
         (c == '=' && pc->cursor[1] == '}');
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

// ---- Primary constructs ----

// Appends the n characters at text (none of them a NUL) to the string in one step.
void AppendRun(fstring* into, const char* text, int64_t n) {
  if (n <= 0) return;
  into->Reserve(into->length + static_cast<uint64_t>(n) + 1);
  memcpy(into->buffer + into->length, text, static_cast<size_t>(n));
  into->length += static_cast<uint64_t>(n);
}

// The comments at the cursor, if one starts there: most words and numbers have none
// after them, which is told here without a call.
inline void SkipCommentsHere(ThreadStruct* ts, ParseCursor* pc) {
  if (*pc->cursor == '#') ts->SkipComments(pc);
}

// A NUL-terminated copy of a word of the source, for the constructs that take it as a
// string of its own: on the stack, as nearly every word is short (the buffer is small,
// since every level of nesting has one); a longer one in a pooled string.
class WordCopy {
 public:
  WordCopy(ThreadStruct* ts, const char* word, int64_t length) {
    if (length < static_cast<int64_t>(sizeof(inline_))) {
      memcpy(inline_, word, static_cast<size_t>(length));
      inline_[length] = 0;
      text_ = inline_;
      return;
    }
    long_ = ts->GetEmptyFstring();
    AppendRun(long_, word, length);
    text_ = long_->Terminated();
  }
  ~WordCopy() {
    if (long_ != nullptr) long_->Release();
  }
  WordCopy(const WordCopy&) = delete;
  WordCopy& operator=(const WordCopy&) = delete;
  const char* text() const { return text_; }

 private:
  char inline_[64];
  fstring* long_ = nullptr;
  const char* text_ = nullptr;
};

// A quoted string: the closing quote of the same kind ends it; a backslash escapes the
// quote and itself and writes n and r as newline and carriage return; any other
// backslash is kept.
void ParseQuotedString(ThreadStruct* ts, ParseCursor* pc, ConfigNode* root) {
  const char quote = *pc->cursor;
  const char* open = pc->cursor;
  pc->cursor++;
  // Most strings hold no backslash: their text is the run of the source up to the
  // closing quote, stored straight from the source.
  const char* begin = pc->cursor;
  const char* p = begin;
  while (*p != 0 && *p != quote && *p != '\\') p++;
  if (*p == quote && root->nodeType == CONFIG_NODE_STRING) {
    root->StoreText(ts, begin, static_cast<size_t>(p - begin));
    root->TouchGeneration();
    pc->cursor = p + 1;
    return;
  }
  // The run already scanned goes in first; the scan goes on from where it stopped.
  FstringGuard text(ts->GetEmptyFstring());
  AppendRun(text.get(), begin, p - begin);
  pc->cursor = p;
  for (;;) {
    // The run of plain characters up to the next quote, backslash or end goes in whole.
    const char* run = pc->cursor;
    while (*pc->cursor != 0 && *pc->cursor != quote && *pc->cursor != '\\') pc->cursor++;
    AppendRun(text.get(), run, pc->cursor - run);
    char c = *pc->cursor;
    if (c == 0) {
      // The whole rest of the text is outside text: carried percent-encoded.
      sstring message = sstring("Missing closing ") + quote + " in expression \"" +
                        PercentEncoded(open, static_cast<int64_t>(strlen(open))) + "\"\n";
      RAISE_SYNTAX_ERROR(ts, pc, message);
    }
    if (c == quote) {
      pc->cursor++;
      break;
    }
    char next = pc->cursor[1];
    if (next == quote || next == '\\') {
      text->AppendChar(next);
      pc->cursor += 2;
      continue;
    }
    if (next == 'n' || next == 'r') {
      text->AppendChar(next == 'n' ? '\n' : '\r');
      pc->cursor += 2;
      continue;
    }
    text->AppendChar('\\');
    pc->cursor++;
  }
  root->SetStringValue(ts, text->Terminated());
}

// A number: the longest run of digits and points. A second point ends the value. A run
// of digits is an int64 up to 2147483647; a run with a point, or one whose value is
// larger, is a float.
void ParseNumber(ThreadStruct* ts, ParseCursor* pc, ConfigNode* root) {
  const char* begin = pc->cursor;
  while (IsAsciiDigit(*pc->cursor) || *pc->cursor == '.') pc->cursor++;
  if (pc->cursor - begin <= 9 && memchr(begin, '.', static_cast<size_t>(pc->cursor - begin)) == nullptr) {
    // Nine digits at most: always an int64, whose value is read here directly.
    int64_t value = 0;
    for (const char* p = begin; p < pc->cursor; p++) value = value * 10 + (*p - '0');
    root->nodeType = CONFIG_NODE_INT64;
    root->SetInt64Value(ts, value);
    return;
  }
  std::string run(begin, pc->cursor);
  size_t firstPoint = run.find('.');
  if (firstPoint != std::string::npos) {
    size_t secondPoint = run.find('.', firstPoint + 1);
    if (secondPoint != std::string::npos) run.resize(secondPoint);
  }
  const double value = strtod(run.c_str(), nullptr);
  if (firstPoint == std::string::npos && value <= 2147483647.0) {
    root->nodeType = CONFIG_NODE_INT64;
    root->SetInt64Value(ts, strtoll(run.c_str(), nullptr, 10));
    return;
  }
  root->nodeType = CONFIG_NODE_FLOAT;
  root->SetFloatValue(ts, value);
}

// `(` statement list `)`: the list's tree replaces the root.
void ParseParenthesized(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root) {
  pc->cursor++;
  NodeGuard inner(ts, ParseInfixStatements(ts, pc));
  RequireCharacter(ts, pc, ')');
  root.reset(inner.release());
}

// The keyword construct of a reserved word.
ConstructEnd ParseKeywordConstruct(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root,
                                   int keywordNumber) {
  const ReservedWord& word = GetReservedWord(keywordNumber);
  if (pc->refuseParseTimeCode &&
      (word.kind == ReservedWordKind::kSubroutine || strcmp(word.word, "include") == 0)) {
    // These run code while the text is parsed; text from a request never runs.
    RAISE_SYNTAX_ERROR(ts, pc, sstring("'") + word.word + "' is not allowed in this text");
  }
  KeywordConstructParser parser = GetKeywordConstructParser(word.kind);
  if (parser == nullptr) {
    *ts->errorStream << "Internal: no parser for the construct '" << word.word << "'";
    RaiseParseError(ts, __FILE__, __LINE__);
  }
  return parser(ts, pc, root, word);
}

// The primary construct at the cursor (blanks and comments before it are skipped).
// Returns what the frame does next.
ConstructEnd ParsePrimary(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root) {
  const char c = *pc->cursor;
  if (ParsePrefixConstruct(ts, pc, root)) return ConstructEnd::kOperators;
  if (c == '@') {
    // Nothing is taken here: the operator loop meets the "@" next.
    return ConstructEnd::kOperators;
  }
  if (c == '"' || c == '\'' || c == '`') {
    ParseQuotedString(ts, pc, root.get());
    return ConstructEnd::kOperators;
  }
  if (c == '(') {
    ParseParenthesized(ts, pc, root);
    return ConstructEnd::kOperators;
  }
  if (IsAsciiDigit(c) || c == '.') {
    ParseNumber(ts, pc, root.get());
    SkipCommentsHere(ts, pc);
    return ConstructEnd::kOperators;
  }
  if (AtWord(pc->cursor, "true") || AtWord(pc->cursor, "false")) {
    bool value = c == 't';
    pc->cursor += value ? 4 : 5;
    root->nodeType = CONFIG_NODE_BOOL;
    root->SetBoolValue(ts, value);
    SkipCommentsHere(ts, pc);
    return ConstructEnd::kOperators;
  }
  if (AtWord(pc->cursor, "null")) {
    pc->cursor += 4;
    root->nodeType = CONFIG_NODE_NODE;
    root->SetNodeValue(ts, nullptr);
    SkipCommentsHere(ts, pc);
    return ConstructEnd::kOperators;
  }
  if (IsAsciiLetter(c) || c == '_') {
    bool plain = true;
    const char* run = pc->cursor;
    while (IsWordChar(*pc->cursor)) {
      if (*pc->cursor == '.') plain = false;
      pc->cursor++;
    }
    // A reserved word is looked up where it stands; only a name is copied, since its
    // construct needs it as a string of its own.
    const int64_t length = pc->cursor - run;
    int keyword = plain ? ts->LookupParserKeyword(run, length) : 0;
    if (keyword != 0) {
      SkipCommentsHere(ts, pc);
      return ParseKeywordConstruct(ts, pc, root, keyword);
    }
    WordCopy word(ts, run, length);
    SkipCommentsHere(ts, pc);
    ParseNameConstruct(ts, pc, root, word.text());
    return ConstructEnd::kOperators;
  }
  if (c == ')' || (c == '=' && pc->cursor[1] == '}')) {
    // The empty operand: the root stays the empty string constant.
    return ConstructEnd::kOperators;
  }
  char found[2] = {c, 0};
  SetVolatileParameter(ts, "p", found);
  RAISE_SYNTAX_ERROR(ts, pc, "$lang_messages.ERROR_EXPECTED_VSI");
}

// Mode 2: the identifier at the cursor as a string constant. A literal or a prefix
// construct there is parsed and refused.
void ParseIdentifier(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root) {
  const char* p = pc->cursor;
  const char c = *p;
  bool construct = c == '!' || c == '"' || c == '\'' || c == '`' || c == '$' || c == '(' ||
                   IsAsciiDigit(c) || c == '.' || c == '@' || (c == '?' && p[1] != '{') ||
                   (AtText(p, "not") && !IsKeywordChar(p[3])) || AtWord(p, "true") ||
                   AtWord(p, "false") || AtWord(p, "null");
  if (construct) {
    ParsePrimary(ts, pc, root);
    RAISE_SYNTAX_ERROR(ts, pc, "Expected identifier");
  }
  const char* run = pc->cursor;
  while (IsWordChar(*pc->cursor)) pc->cursor++;
  WordCopy word(ts, run, pc->cursor - run);
  root->SetStringValue(ts, word.text());
  SkipCommentsHere(ts, pc);
}

// The operator rows by their first character, each list in the rows' order (the order
// they are tried in). Made once for the process, read-only after that.
struct OperatorsByFirstCharacter {
  static constexpr int kMostRows = 8;
  uint8_t count[256] = {};
  const ParserOperator* rows[256][kMostRows] = {};
  OperatorsByFirstCharacter() {
    int total = 0;
    const ParserOperator* operators = GetParserOperators(&total);
    for (int i = 0; i < total; i++) {
      const unsigned char first = static_cast<unsigned char>(operators[i].text[0]);
      if (count[first] == kMostRows) abort();  // a table this parser was not built for
      rows[first][count[first]++] = &operators[i];
    }
  }
};

const OperatorsByFirstCharacter& OperatorIndex() {
  static const OperatorsByFirstCharacter index;
  return index;
}

// The operator loop: while no terminator stands at the cursor, take the operator there if
// the call's level allows it.
void ParseOperators(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root, int level) {
  const OperatorsByFirstCharacter& index = OperatorIndex();
  while (!AtTerminator(pc)) {
    const ParserOperator* op = nullptr;
    const unsigned char first = static_cast<unsigned char>(*pc->cursor);
    for (int i = 0; i < index.count[first]; i++) {
      const ParserOperator& row = *index.rows[first][i];
      if (row.databaseFieldModeOnly && !pc->databaseFieldMode) continue;
      if (AtText(pc->cursor + 1, row.text + 1)) {
        op = &row;
        break;
      }
    }
    if (op == nullptr) RAISE_SYNTAX_ERROR(ts, pc, "Unknown operator in expression");
    if (op->build == nullptr || op->level < level) return;
    op->build(ts, pc, root, *op);
    ts->SkipWhitespaceAndComments(pc);
    char c = *pc->cursor;
    if (c == ')' || c == ',' || c == ';') return;
  }
}

// ---- Keyword constructs ----

ConstructEnd ParsePlainCall(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root,
                            const ReservedWord& word) {
  const TarvicBuiltinInfo& builtin = GetTarvicBuiltin(word.builtin);
  ts->ParseCallArguments(pc, root.get(), builtin.name, builtin.parameters,
                         builtin.parameterCount);
  return ConstructEnd::kOperators;
}

// ---- Parse-error reports ----

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// The number of characters of the line end at p (2 for CR LF), or 0.
int LineEndLength(const char* p) {
  if (*p == '\r') return p[1] == '\n' ? 2 : 1;
  if (*p == '\n') return 1;
  return 0;
}

}  // namespace

// ---- Shared helpers of the parser ----

void MakeBuiltinNode(ThreadStruct* ts, ConfigNode* node, const char* typeName, size_t typeLength) {
  if (node->nodeType == CONFIG_NODE_STRING && node->longValue == nullptr && !node->valueReadBare &&
      node->valueWord.text == node->shortValue && node->shortValue[0] == 0) {
    // Nearly always the fresh node of the construct, empty already: only its stamp is
    // renewed, as storing the empty text again would.
    node->TouchGeneration();
  } else {
    node->AssignString(ts, "");
  }
  static const PreparedNodeName kType("type");
  new_ConfigNode_prepared(ts, node, kType, typeName, typeLength);
}

void AppendParameter(ThreadStruct* ts, ConfigNode* node, NodeGuard& parameter, const char* parameterName,
                     size_t length) {
  // Many parameters are made under their own name already: renaming them to it again
  // would only hash the name once more (AddSubnode lapses the full-name cache anyway).
  if (parameter->nameLength != length || memcmp(parameter->nameText, parameterName, length) != 0)
    parameter->SetName(ts, parameterName, length);
  node->AddSubnode(ts, parameter.release());
}

const char* CodeNodeType(ThreadStruct* ts, ConfigNode* node) {
  if (node == nullptr || node->SubnodeCount() == 0) return nullptr;
  ConfigNode* first = node->SubnodeAt(0);
  if (strcmp(first->GetName(), "type") != 0) return nullptr;
  return first->GetStringValue(ts);
}

void RaiseParseError(ThreadStruct* ts, const char* sourceFile, int64_t sourceLine) {
  ts->GuardErrorReentry();
  // The traceback names the current code node's place; for the raise that is a node made
  // at the source place. Afterwards the thread names no code node: the one that ran before
  // the parse may have been freed since.
  NodeGuard place(ts, ts->sourceFileNode != nullptr ? new_string_value_node(ts, "") : nullptr);
  struct NoCodeNodeAfter {
    ThreadStruct* ts;
    ~NoCodeNodeAfter() { ts->currentCodeNode = nullptr; }
  } after{ts};
  ts->currentCodeNode = place.get();
  ts->RaiseError(sourceFile, sourceLine);
}

void WriteSyntaxError(ThreadStruct* ts, ParseCursor* pc, const sstring& message) {
  *ts->errorStream << "Syntax error: " << message;
  ts->ReportParseError(pc);
}

void RaiseSyntaxError(ThreadStruct* ts, ParseCursor* pc, const sstring& message,
                      const char* sourceFile, int64_t sourceLine) {
  WriteSyntaxError(ts, pc, message);
  RaiseParseError(ts, sourceFile, sourceLine);
}

void RaiseExpectedCharacter(ThreadStruct* ts, ParseCursor* pc, char expected,
                            const char* sourceFile, int64_t sourceLine) {
  sstring message = sstring("Expected ") + expected + " in expression; found '" +
                    FoundCharacterText(pc) + "'";
  RaiseSyntaxError(ts, pc, message, sourceFile, sourceLine);
}

void RequireCharacter(ThreadStruct* ts, ParseCursor* pc, char expected) {
  if (*pc->cursor != expected) RAISE_EXPECTED_CHARACTER(ts, pc, expected);
  pc->cursor++;
}

KeywordConstructParser GetKeywordConstructParser(ReservedWordKind kind) {
  switch (kind) {
    case ReservedWordKind::kPlainCall:
      return ParsePlainCall;
    case ReservedWordKind::kSpecialForm:
      return ParseSpecialForm;
    case ReservedWordKind::kStatement:
      return ParseStatementConstruct;
    case ReservedWordKind::kTypeWord:
      return ParseDeclaration;
    case ReservedWordKind::kSubroutine:
      return ParseSubroutineDefinition;
    default:
      return nullptr;
  }
}

ParseSession::ParseSession(ThreadStruct* ts) : ts_(ts) {
  if (ts_->parseDepth++ == 0) {
    outermost_ = true;
    saved_ = ts_->parseLocalContext;
    ts_->parseLocalContext = nullptr;
  }
}

ParseSession::~ParseSession() {
  ts_->parseDepth--;
  if (!outermost_) return;
  if (ts_->parseLocalContext != nullptr) {
    try {
      delete_ConfigNode(ts_, ts_->parseLocalContext);
    } catch (...) {
      // Freeing cannot fail for a context this parse made; never throw from here.
    }
  }
  ts_->parseLocalContext = saved_;
}

TemporaryParseSource::TemporaryParseSource(ThreadStruct* ts, const char* name) : ts_(ts) {
  if (ts_->sourceFileNode != nullptr) return;
  // Named after its purpose, since the name is what errors and tracebacks show as the
  // file of the code.
  made_ = new_string_value_node(ts_, name);
  made_->SetName(ts_, name);
  place_.emplace(ts_, made_);
}

TemporaryParseSource::~TemporaryParseSource() {
  if (made_ == nullptr) return;
  place_.reset();
  try {
    delete_ConfigNode(ts_, made_);
  } catch (...) {
    // Never throw from a destructor.
  }
}

void SetVolatileParameter(ThreadStruct* ts, const char* name, const char* value) {
  if (ts->gs != nullptr && ts->gs->volatileRoot != nullptr)
    ts->gs->volatileRoot->SetSubnodeString(ts, name, value);
}

sstring MessageSafe(const char* text) { return EscapeForMessage(sstring(text)); }

void RaiseInternal(ThreadStruct* ts, const sstring& message, const char* sourceFile,
                   int64_t sourceLine) {
  *ts->errorStream << message;
  RaiseParseError(ts, sourceFile, sourceLine);
}

// ---- Flags ----

bool GetParsingDebugFlag() {
  int v = parsingDebugFlag.load();
  if (v < 0) {
    const char* env = getenv("QUORLIN_PARSING_DEBUG");
    v = (env != nullptr && env[0] != 0) ? 1 : 0;
    parsingDebugFlag.store(v);
  }
  return v == 1;
}

void SetParsingDebugFlag(bool on) { parsingDebugFlag.store(on ? 1 : 0); }

// ---- Keyword map ----

KeywordTable::KeywordTable(const std::vector<const char*>& words) {
  size_t slots = 64;
  while (slots < words.size() * 4) slots *= 2;
  slots_.resize(slots);
  mask_ = slots - 1;
  for (size_t n = 0; n < words.size(); n++) {
    const size_t length = strlen(words[n]);
    uint32_t hash = kSeed;
    for (size_t i = 0; i < length; i++) hash = Step(hash, words[n][i]);
    size_t slot = hash & mask_;
    while (slots_[slot].number != 0) slot = (slot + 1) & mask_;
    slots_[slot] = Slot{words[n], length, static_cast<int>(n + 1)};
  }
}

int KeywordTable::Find(const char* word, size_t length, uint32_t hash) const {
  for (size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
    const Slot& s = slots_[slot];
    if (s.number == 0) return 0;
    if (s.length == length && memcmp(s.word, word, length) == 0) return s.number;
  }
}

namespace {

// The reserved words' table, made once for the process on the first look-up and
// read-only after that, so every thread shares it.
const KeywordTable& Keywords() {
  static const KeywordTable* table = [] {
    std::vector<const char*> words;
    for (int number = 1; number <= GetReservedWordCount(); number++) words.push_back(GetReservedWord(number).word);
    return new KeywordTable(words);
  }();
  return *table;
}

}  // namespace

int ThreadStruct::LookupParserKeyword(const char* word, int64_t length) {
  uint32_t hash = KeywordTable::kSeed;
  for (int64_t i = 0; i < length; i++) {
    if (!IsKeywordChar(word[i])) return 0;
    hash = KeywordTable::Step(hash, word[i]);
  }
  return Keywords().Find(word, static_cast<size_t>(length), hash);
}

// ---- Blanks, comments and lines ----

void ThreadStruct::SkipComments(ParseCursor* pc) {
  while (*pc->cursor == '#') {
    if (pc->cursor[1] == '*') {
      // The search for "*#" starts at the opening "#", so "#*#" is a whole comment.
      while (*pc->cursor != 0 && !(pc->cursor[0] == '*' && pc->cursor[1] == '#')) {
        if (*pc->cursor == '\n') sourceFileLine++;
        pc->cursor++;
      }
      if (*pc->cursor != 0) pc->cursor += 2;
      while (IsBlank(*pc->cursor)) {
        if (*pc->cursor == '\n') sourceFileLine++;
        pc->cursor++;
      }
      continue;
    }
    for (;;) {
      char c = *pc->cursor;
      if (c == 0) break;
      if (c == '\r' || c == '\n') {
        sourceFileLine++;
        pc->cursor += LineEndLength(pc->cursor);
        break;
      }
      if (c == '=' && pc->cursor[1] == '}') break;
      pc->cursor++;
    }
  }
}

void ThreadStruct::SkipWhitespaceAndComments(ParseCursor* pc) {
  for (;;) {
    char c = *pc->cursor;
    if (c == '\n') {
      sourceFileLine++;
      pc->cursor++;
    } else if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') {
      pc->cursor++;
    } else if (c == '#') {
      SkipComments(pc);
    } else {
      return;
    }
  }
}

// ---- ParseExpression ----

namespace {

ConfigNode* ParseOneExpression(ThreadStruct* ts, ParseCursor* pc, int level, int mode) {
  ParseSession session(ts);
  ParseNestingLevel nesting(ts, pc);
  ts->SkipWhitespaceAndComments(pc);
  static const PreparedNodeName kCodeNode("codenode");
  NodeGuard root(ts, new_ConfigNode_prepared(ts, nullptr, kCodeNode, "", 0));
  if (mode == kParseIdentifier) {
    ParseIdentifier(ts, pc, root);
    return root.release();
  }
  ConstructEnd end = ParsePrimary(ts, pc, root);
  if (end == ConstructEnd::kReturnNow) return root.release();
  ts->SkipWhitespaceAndComments(pc);
  if (mode == kParsePrimaryOnly) return root.release();
  ParseOperators(ts, pc, root, level);
  return root.release();
}

}  // namespace

ConfigNode* ThreadStruct::ParseExpression(ParseCursor* pc, int level, int mode) {
  if (parseNesting > 0) return ParseOneExpression(this, pc, level, mode);
  // The outermost level: text nested too deeply is refused here, every level left.
  try {
    return ParseOneExpression(this, pc, level, mode);
  } catch (const CodeNestedTooDeeply&) {
    RaiseParseError(this, __FILE__, __LINE__);
  }
}

// ---- Plain calls ----

void ThreadStruct::ParseCallArguments(ParseCursor* pc, ConfigNode* callNode, const char* name,
                                      const char* const* parameters, int parameterCount) {
  RequireCharacter(this, pc, '(');
  MakeBuiltinNode(this, callNode, name);
  if (parameterCount == 0) {
    RequireCharacter(this, pc, ')');
    return;
  }
  for (int i = 0; i < parameterCount; i++) {
    NodeGuard argument(this, ParseExpression(pc, kParseLevelAll, kParseWholeExpression));
    AppendParameter(this, callNode, argument, parameters[i]);
    RequireCharacter(this, pc, i + 1 < parameterCount ? ',' : ')');
  }
}

// ---- Statement lists ----

namespace {

// A new `concatenate` node with its `type` and an empty `expressions`.
ConfigNode* NewStatementList(ThreadStruct* ts) {
  static const PreparedNodeName kExpressions("expressions");
  ConfigNode* list = NewCodeNode(ts, "concatenate");
  MakeBuiltinNode(ts, list, "concatenate");
  new_ConfigNode_prepared(ts, list, kExpressions, "", 0);
  return list;
}

ConfigNode* ListExpressions(ThreadStruct* ts, ConfigNode* list) {
  // A list the parser made holds its `expressions` right after its `type`: taken from
  // there without a lookup by name, which a statement list would pay per statement.
  if (list->SubnodeCount() >= 2) {
    ConfigNode* second = list->SubnodeAt(1);
    if (second->nameLength == 11 && memcmp(second->nameText, "expressions", 11) == 0 &&
        strcmp(list->SubnodeAt(0)->GetName(), "expressions") != 0)
      return second;
  }
  return list->GetSubnode(ts, "expressions", false, true, false, false);
}

}  // namespace

ConfigNode* ParseInfixStatements(ThreadStruct* ts, ParseCursor* pc) {
  if (ts->sourceFileNode == nullptr) {
    *ts->errorStream << "Internal: sourceFileNode=NULL during ConfigNode::ParseInfixStatements()";
    RaiseParseError(ts, __FILE__, __LINE__);
  }
  ParseSession session(ts);
  const bool debugging = ParsingDebugForParse();
  NodeGuard list(ts);
  NodeGuard single(ts);
  for (;;) {
    NodeGuard statement(ts, ts->ParseExpression(pc, kParseLevelAll, kParseWholeExpression));
    bool separated = false;
    if (*pc->cursor == ';') {
      pc->cursor++;
      separated = true;
      if (!list) {
        list.reset(NewStatementList(ts));
        if (debugging) ts->AddParseDebugNode(ListExpressions(ts, list.get()), nullptr);
      }
    }
    if (list) {
      ConfigNode* expressions = ListExpressions(ts, list.get());
      AppendParameter(ts, expressions, statement, "value1");
      if (debugging) ts->AddParseDebugNode(expressions, nullptr);
    } else {
      single.reset(statement.release());
    }
    ts->SkipWhitespaceAndComments(pc);
    char c = *pc->cursor;
    if (!separated || c == 0 || c == ')' || c == '}' || (c == '=' && pc->cursor[1] == '}')) break;
  }
  return list ? list.release() : single.release();
}

void ThreadStruct::AppendStatement(ConfigNode** root, ConfigNode* part) {
  if (*root == nullptr) {
    *root = part;
    return;
  }
  const char* type = CodeNodeType(this, *root);
  if (type != nullptr && strcmp(type, "concatenate") == 0) {
    ListExpressions(this, *root)->AddSubnode(this, part);
    return;
  }
  NodeGuard partGuard(this, part);
  NodeGuard list(this, NewStatementList(this));
  ConfigNode* expressions = ListExpressions(this, list.get());
  expressions->AddSubnode(this, *root);
  expressions->AddSubnode(this, partGuard.release());
  if (ParsingDebugForParse()) AddParseDebugNode(expressions, nullptr);
  *root = list.release();
}

void ThreadStruct::AddParseDebugNode(ConfigNode* list, const char* message) {
  sstring text;
  if (message != nullptr) {
    text = message;
  } else {
    text = "Running code from ";
    if (sourceFileNode != nullptr) text += sourceFileNode->GetFilePathname(this);
    text += ":";
    text += std::to_string(sourceFileLine).c_str();
    text += "\n";
  }
  NodeGuard node(this, NewCodeNode(this, "parsedebug"));
  MakeBuiltinNode(this, node.get(), "debug_message");
  new_ConfigNode_child_with_value(this, node.get(), "message", true, true, text.text);
  list->AddSubnode(this, node.release());
}

// ---- Variables and assignment targets ----

namespace {

// Scopes the globals object binds when it sets up its roots (templates, current_context,
// action_parameters). Read through these so resolution works the same before and after
// the globals object carries the members: until then the nodes are found where those
// members would point.
template <typename G>
ConfigNode* CurrentContextScope(ThreadStruct* ts, G* g) {
  if (g == nullptr) return nullptr;
  if constexpr (requires { g->currentContext; }) {
    return g->currentContext;
  } else {
    if (g->volatileRoot == nullptr) return nullptr;
    return g->volatileRoot->GetSubnode(ts, "current_context", false, false, false, false);
  }
}

template <typename G>
ConfigNode* TemplatesScope(ThreadStruct* ts, G* g) {
  if (g == nullptr) return nullptr;
  if constexpr (requires { g->templates; }) {
    return g->templates;
  } else {
    if (g->root == nullptr) return nullptr;
    return g->root->GetSubnode(ts, "templates", false, false, false, true);
  }
}

template <typename G>
ConfigNode* ActionParametersScope(G* g) {
  if constexpr (requires { g->actionParameters; }) {
    return g->actionParameters;
  } else {
    return nullptr;
  }
}

// Whether a dotted name can be made below the root. Each empty segment goes up a level
// (x..y is y beside x), so the path may not climb above the root (d... has no node to
// be), and its last segment is the name of the node made, which may not be empty (d.).
bool CanBeMadeBelowRoot(const char* name) {
  int64_t depth = 0;
  for (const char* segment = name;;) {
    const char* point = strchr(segment, '.');
    if (point == nullptr) return *segment != 0;
    depth += point == segment ? -1 : 1;
    if (depth < 0) return false;
    segment = point + 1;
  }
}

}  // namespace

ConfigNode* ThreadStruct::ResolveVariableName(ParseCursor* pc, const char* name, ConfigNode* scope,
                                              bool create, const char* location) {
  GlobalsStruct* g = gs;
  // A node that sends no look-up elsewhere (language modules, docs), is read already and
  // is no data folder (where a missing name is probed on disk): a name on it is its
  // subnode of that name or nothing.
  auto plain = [&](ConfigNode* node) {
    return node->loaded && node->fileType != CONFIG_FILE_DIRECTORY && node != g->root && node != g->currentLanguage &&
           node != g->docs && node != g->languages;
  };
  // The name is asked of up to a dozen scopes: its first segment is measured and hashed
  // once for all of them.
  const PathHead head(name);
  auto lookIn = [&](ConfigNode* node, const char* path, const PathHead& pathHead) -> ConfigNode* {
    if (node == nullptr) return nullptr;
    // A path of plain names through plain nodes is found (or missed) one segment at a
    // time: GetSubnode's answer, without its general path. Most names a template reads
    // are locals of the running context, or a subroutine's by-reference parameters
    // (volatile.subroutine_parameters.NAME.PARAMETER), asked of the context first.
    // Anything else (an empty segment, "*", a node that is not plain on the way) takes
    // the general path from the start; the walk has changed nothing by then.
    if (g != nullptr && plain(node)) {
      ConfigTreeLockHolder hold(this);
      ConfigNode* found = nullptr;
      switch (WalkDirectSubnodes(this, node, path, pathHead, plain, found)) {
        case DirectWalk::kFound:
          return found;
        case DirectWalk::kMissing:
          return nullptr;
        case DirectWalk::kGeneral:
          break;
      }
    }
    return node->GetSubnode(this, path, false, false, false, true);
  };
  ConfigNode* volatileRoot = g != nullptr ? g->volatileRoot : nullptr;
  ConfigNode* root = g != nullptr ? g->root : nullptr;
  ConfigNode* found = nullptr;

  ConfigNode* currentContext = CurrentContextScope(this, g);
  if ((found = lookIn(currentContext, name, head))) return found;
  // The locals of the text being parsed count only while it is parsed.
  if (parseDepth > 0 && (found = lookIn(parseLocalContext, name, head))) return found;
  if ((found = lookIn(databaseFilterVariables, name, head))) return found;

  struct Prefixed {
    const char* root;  // the name's first segment, followed by a point
    size_t length;
    ConfigNode* scope;
  };
  ConfigNode* templates = TemplatesScope(this, g);
  const Prefixed prefixed[] = {
      {"internal", 8, g != nullptr ? g->internal : nullptr},
      {"volatile", 8, volatileRoot},
      {"command_line", 12, g != nullptr ? g->commandLine : nullptr},
      {"templates", 9, templates},
  };
  // The first segment's length rules a root out before its characters are compared.
  const bool dotted = name[head.length] == '.';
  size_t rootLength = 0;
  for (const Prefixed& p : prefixed) {
    if (dotted && head.length == p.length && memcmp(name, p.root, p.length) == 0) {
      const char* rest = name + p.length + 1;
      if ((found = lookIn(p.scope, rest, PathHead(rest)))) return found;
      if (p.scope != nullptr) rootLength = p.length;
    }
  }
  // A language module's name (lang_stats...) is one of the root's as well, which the root
  // and the language module send on to the module (and then to English).
  const bool languageName = rootLength == 0 && strncmp(name, "lang_", 5) == 0;
  if (languageName) rootLength = head.length;
  // A name under one of those roots that the root does not hold (mostly an assignment
  // making a new variable there), or a language module's name, is still asked of the
  // scopes below, since one of them may hold a node of the root's name; but only of the
  // nodes a scope holds (a folder's files are listed when it loads), except where the
  // name is sent on. A data folder is not probed on disk again for a file named like
  // the root: three failed stats a folder, for every such name.
  auto lookInScope = [&](ConfigNode* node) -> ConfigNode* {
    if (node == nullptr) return nullptr;
    const bool sentOn = languageName && g != nullptr && (node == root || node == g->currentLanguage);
    if (rootLength > 0 && !sentOn) {
      ConfigTreeLockHolder hold(this);
      if (!node->loaded) node->Load(this);
      // rootLength is the first segment's length here.
      if (node->FindDirectSubnode(this, name, rootLength, head.hash) == nullptr) return nullptr;
    }
    return lookIn(node, name, head);
  };

  if ((found = lookInScope(codeContainerNode))) return found;
  if ((found = lookInScope(scope))) return found;
  if (g != nullptr) {
    ConfigNode* const rest[] = {g->currentLanguage, g->preferences, ActionParametersScope(g),
                                g->internal,        g->commandLine, root,
                                volatileRoot,       g->currentProfile};
    for (ConfigNode* s : rest) {
      if ((found = lookInScope(s))) return found;
    }
  }

  if (create && strchr(name, '.') != nullptr && root != nullptr && CanBeMadeBelowRoot(name)) {
    // A lookup that still finds no place to make the node (root..x climbs from the
    // root's special first segment) leaves it an unknown variable like any other.
    if ((found = root->GetSubnode(this, name, false, false, true, true))) return found;
  }
  if (strncmp(name, "lang_stats.field_labels", 23) == 0) {
    // A missing label reads as a marker text. The marker lives in the tree (one per
    // label, under volatile), so that callers that keep or drop what a name resolves to
    // need not free it.
    sstring marker = sstring("MISSING FIELD LABEL:") + name;
    ConfigNode* volatileRoot = gs != nullptr ? gs->volatileRoot : nullptr;
    if (volatileRoot == nullptr) return new_string_value_node(this, marker.text);
    ConfigTreeLockHolder hold(this);
    ConfigNode* holder = volatileRoot->GetSubnode(this, "missing_field_labels", false, false, true);
    size_t length = strlen(name);
    ConfigNode* found = holder->FindDirectSubnode(this, name, length);
    if (found == nullptr) found = new_ConfigNode_child_with_value(this, holder, name, true, true, marker.text);
    return found;
  }

  SetVolatileParameter(this, "variable_name", name);
  SetVolatileParameter(this, "parsing_location", location != nullptr ? location : "expression");
  if (pc != nullptr) RAISE_SYNTAX_ERROR(this, pc, "$lang_messages.ERROR_UNKNOWN_VARIABLE");
  RAISE_MESSAGE(this, "$lang_messages.ERROR_UNKNOWN_VARIABLE");
}

void ThreadStruct::CheckVariableReference(ParseCursor* pc, const char* name) {
  // A dotted name is a path into the configuration, resolved when it is evaluated; a
  // name of digits (or none) is a regular-expression capture.
  if (strchr(name, '.') != nullptr) return;
  bool digitsOnly = true;
  for (const char* p = name; *p; p++) {
    if (!IsAsciiDigit(*p)) {
      digitsOnly = false;
      break;
    }
  }
  if (digitsOnly) return;
  if (CurrentSubroutineBodyReplay() != nullptr) {
    // A deferred body: its check found every checked name among its parse-locals.
    if (parseLocalContext != nullptr && parseLocalContext->FindDirectSubnode(this, name, strlen(name)) != nullptr) return;
    RaiseInternal(this, sstring("Internal: a deferred subroutine body reads the variable ") + MessageSafe(name) +
                            ", which is not its own",
                  __FILE__, __LINE__);
  }
  ResolveVariableName(pc, name, nullptr, false, nullptr);
}

void ThreadStruct::MakeAssignmentTarget(ConfigNode** left) {
  const char* type = CodeNodeType(this, *left);
  if (type == nullptr) return;
  const char* parameter = nullptr;
  if (strcmp(type, "variable_value") == 0) parameter = "variable_name";
  else if (strcmp(type, "get_log_field") == 0) parameter = "log_field_name";
  if (parameter == nullptr) return;
  ConfigNode* named = (*left)->GetSubnode(this, parameter, false, false, false, false);
  if (named == nullptr || named->GetStringValue(this)[0] == 0) return;
  if (named->nodeType == CONFIG_NODE_STRING && named->SubnodeCount() == 0 && named->cache == nullptr &&
      named->referrers == nullptr && !named->notOwnedByParent) {
    // The name constant the read was built with becomes the target itself, as a copy of
    // it made here would be: out of the read, placed where the parse stands, and newer
    // than anything seen. A copy would cost a node and the freeing of the original.
    (*left)->RemoveSubnode(this, named);
    named->parentNode = nullptr;
    named->sourceNode = sourceFileNode;
    named->sourceLine = static_cast<int32_t>(sourceFileLine);
    named->scopeNode = nullptr;
    named->isModified = false;
    named->fullNameEpoch = 0;
    named->TouchGeneration();
    delete_ConfigNode(this, *left);
    *left = named;
    return;
  }
  ConfigNode* copy = named->Clone(this);
  copy->parentNode = nullptr;
  delete_ConfigNode(this, *left);
  *left = copy;
}

uint32_t SetTypeFromTypeName(ThreadStruct* ts, const char* typeWord) {
  static const struct {
    const char* word;
    uint32_t type;
  } kTypes[] = {{"string", CONFIG_NODE_STRING}, {"int", CONFIG_NODE_INT},
                {"uint", CONFIG_NODE_UINT},     {"bool", CONFIG_NODE_BOOL},
                {"uint64", CONFIG_NODE_UINT64}, {"float", CONFIG_NODE_FLOAT},
                {"table", CONFIG_NODE_TABLE},   {"data", CONFIG_NODE_DATA},
                {"node", CONFIG_NODE_NODE}};
  for (const auto& t : kTypes) {
    if (strcmp(typeWord, t.word) == 0) return t.type;
  }
  // Only a checked type word reaches here; the word is an internal fault's evidence.
  RAISE_MESSAGE(ts, (sstring("Internal: unknown node type '") +
                     PercentEncoded(typeWord, static_cast<int64_t>(strlen(typeWord))) +
                     "' in SetTypeFromTypeName()")
                        .text);
}

// ---- Parse-error reports ----

void ThreadStruct::ReportParseError(ParseCursor* pc) {
  const char* start = pc->start;
  const char* position = pc->cursor;

  // The excerpt: from the third line end before the position (or the start of the text)
  // to the third line end after it (or the end of the text).
  const char* excerptStart = position;
  for (int ends = 0; excerptStart > start;) {
    if (IsLineEnd(*excerptStart)) {
      // A CR LF pair counts once: stand on its CR, which may be the first character.
      if (*excerptStart == '\n' && excerptStart[-1] == '\r') excerptStart--;
      if (++ends == 3 || excerptStart == start) break;
    }
    excerptStart--;
  }
  const char* excerptEnd = position;
  for (int ends = 0; *excerptEnd != 0;) {
    int n = LineEndLength(excerptEnd);
    if (n > 0) {
      if (++ends == 3) break;
      excerptEnd += n;
    } else {
      excerptEnd++;
    }
  }

  SetVolatileParameter(this, "parsing_node",
                       pc->parsingNode != nullptr ? pc->parsingNode->GetFullName(this) : "");

  // The header is written as a message key so that it is expanded from the language module
  // when the error is registered; the excerpt is percent-encoded, so registration shows it
  // exactly as it stands (a "$" or "{=" in the text is never evaluated).
  std::string report = "<br /><br />\n\n";
  if (pc->parsingNode != nullptr) report += "$lang_messages.ERROR_WHILE_PARSING_NODE:\n\n";
  else report += "$lang_messages.ERROR_WHILE_PARSING:\n\n";

  std::string body = "<hr>\n<pre>";
  if (!IsLineEnd(*excerptStart)) body += "\n";
  const char* lineStart = excerptStart;
  auto markLine = [&](const char* lineBegin, const char* lineEnd, bool endedByLineEnd) {
    if (!(position > lineBegin && position < lineEnd)) return;
    if (!endedByLineEnd) body += "\n";
    for (const char* p = lineBegin; p < position; p++) body += (*p == '\t') ? '\t' : ' ';
    body += "^\n";
  };
  for (const char* p = excerptStart; p < excerptEnd;) {
    int n = LineEndLength(p);
    if (n > 0) {
      body.append(p, static_cast<size_t>(n));
      markLine(lineStart, p, true);
      p += n;
      lineStart = p;
      continue;
    }
    char c = *p;
    if (c == '<') body += "&lt;";
    else if (c == '>') body += "&gt;";
    else if (c == '\\') body += "\\\\";
    else body += c;
    p++;
  }
  markLine(lineStart, excerptEnd, false);
  body += "</pre><hr>\n";

  AppendPercentEncoded(report, body.data(), static_cast<int64_t>(body.size()));
  *errorStream << report;
}
