// The subroutine-body check: the parser's descent over the text again, building nothing.
// Each function here stands for the parser function of the same construct and reads the
// text exactly as it does (the same blanks, comments and line counting, the same
// operator table). Where the parser would raise, or where the outcome depends on
// something the check does not follow, the check refuses: that is always safe, since a
// refused body is built at once as before.
//
// What the builders read back from nodes they made is carried here per operand: whether
// it is a constant and its own text (a "$" operand and the literal left side of an
// assignment are checked as variable names), its built-in type (the assignments and the
// field operators decide on it), and whether an assignment stands in its tree (an
// assignment's left side may hold none).

#include "tarvic/subroutine_body_check.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config_node.h"
#include "config/config_tree_lock.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "tarvic/node_guard.h"
#include "tarvic/source_place.h"
#include "tarvic/parser_internal.h"
#include "tarvic/tarvic_builtins.h"

namespace {

std::atomic<SubroutineBodyObserver> bodyObserver{nullptr};

// Thrown inside the check where it refuses; caught at its entry.
struct Refused {};

[[noreturn]] void Refuse() { throw Refused{}; }

// What the check knows of an operand's tree.
struct Operand {
  // The built-in type, or null for a constant.
  const char* type = nullptr;
  // For a constant: its own text, when the check knows it (a string without escapes, the
  // digits of an integer, the empty operand).
  bool textKnown = true;
  std::string_view text;
  // A built-in below the node's own type assigns (set and its kind).
  bool childAssigns = false;
  // node_value made by "@", which has an `expression` (the plain call node_value has not).
  bool nodeValueWithExpression = false;
  // A "$" read of a node_value: a node_value made by "@" from a constant keeps the
  // constant's text, so that as an assignment's target the read would become that
  // node_value. Not followed: an assignment to it is refused.
  bool unsureTarget = false;

  static Operand Builtin(const char* t, bool children = false) {
    Operand o;
    o.type = t;
    o.childAssigns = children;
    return o;
  }
  static Operand Unknown() {
    Operand o;
    o.textKnown = false;
    return o;
  }
};

bool IsAssigning(const char* type) {
  static const char* const kAssigning[] = {"set",
                                           "set_node_value",
                                           "concatenate_and_set",
                                           "set_log_field",
                                           "set_database_filter_cell",
                                           "set_database_filter_cell_rownum_colname",
                                           "set_by_reference"};
  if (type == nullptr) return false;
  for (const char* t : kAssigning) {
    if (strcmp(type, t) == 0) return true;
  }
  return false;
}

bool Assigns(const Operand& o) { return o.childAssigns || IsAssigning(o.type); }

bool TypeIs(const char* type, const char* name) { return type != nullptr && strcmp(type, name) == 0; }

bool IsFieldType(const char* type) {
  return TypeIs(type, "get_log_field") || TypeIs(type, "get_database_filter_cell") ||
         TypeIs(type, "get_database_filter_cell_rownum_colname") || TypeIs(type, "database_field_value");
}

// The type words SetTypeFromTypeName knows.
bool IsNodeTypeWord(const std::string& word) {
  static const char* const kWords[] = {"string", "int", "uint", "bool", "uint64", "float", "table", "data", "node"};
  for (const char* w : kWords) {
    if (word == w) return true;
  }
  return false;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

class BodyCheck {
 public:
  BodyCheck(ThreadStruct* ts, const ParseCursor& pc, SubroutineBodyRecord* record)
      : ts_(ts), pc_(pc), record_(record), startNesting_(ts->parseNesting), nesting_(ts->parseNesting) {
    // The body's parse-locals so far: its parameters.
    if (ConfigNode* context = ts->parseLocalContext) {
      for (int64_t i = 0; i < context->SubnodeCount(); i++) locals_.emplace_back(context->SubnodeAt(i)->GetName());
    }
  }

  const std::vector<std::string>& locals() const { return locals_; }

  void Run() {
    // The filter modes turn names into field reads, and a request's text runs nothing at
    // parse time: such bodies are built at once.
    if (pc_.databaseFieldMode || pc_.logFieldMode || pc_.refuseParseTimeCode) Refuse();
    if (ts_->currentDatabaseFilterTable != nullptr) Refuse();
    if (ts_->sourceFileNode == nullptr) Refuse();
    if (ts_->parseDepth <= 0) Refuse();
    record_->parameters = locals_;
    Operand top = Expression(kParseLevelAll, kParseWholeExpression);
    // A built-in's own value is the empty string; "@" keeps the value of a constant.
    record_->builtinTop = top.type != nullptr && !TypeIs(top.type, "node_value");
  }

  const ParseCursor& cursor() const { return pc_; }

 private:
  ThreadStruct* ts_;
  ParseCursor pc_;
  SubroutineBodyRecord* record_;
  int64_t startNesting_;
  int64_t nesting_;
  std::vector<std::string> locals_;

  char At(int offset = 0) const { return pc_.cursor[offset]; }
  void Skip() { ts_->SkipWhitespaceAndComments(&pc_); }
  void SkipCommentsHere() {
    if (*pc_.cursor == '#') ts_->SkipComments(&pc_);
  }
  void Require(char c) {
    if (*pc_.cursor != c) Refuse();
    pc_.cursor++;
  }

  bool IsLocal(std::string_view name) const {
    for (const std::string& l : locals_) {
      if (l == name) return true;
    }
    return false;
  }
  void Declare(std::string_view name) {
    if (!IsLocal(name)) locals_.emplace_back(name);
  }

  // CheckVariableReference: a dotted name or one of digits is not checked; any other must
  // be a parse-local, so that the check finds it whatever the state is when the body is
  // built (the other scopes are state).
  void CheckVariable(std::string_view name) {
    if (name.find('.') != std::string_view::npos) return;
    if (name.empty() || AllDigits(name)) return;
    if (!IsLocal(name)) Refuse();
  }

  // OwnText of a constant, checked as a variable name (a "$" operand, a literal target).
  void CheckOwnText(const Operand& o) {
    if (o.type != nullptr) return;
    if (!o.textKnown) Refuse();
    CheckVariable(o.text);
  }

  // ParseExpression / ParseOneExpression.
  Operand Expression(int level, int mode) {
    if (nesting_ >= kMaximumParseDepth || nesting_ - startNesting_ >= kDeepestCheckedBody) Refuse();
    nesting_++;
    Skip();
    Operand root;
    if (mode == kParseIdentifier) {
      Identifier();
      nesting_--;
      return root;
    }
    bool returnNow = false;
    root = Primary(&returnNow);
    if (!returnNow) {
      Skip();
      if (mode != kParsePrimaryOnly) Operators(root, level);
    }
    nesting_--;
    return root;
  }

  // ParseIdentifier: the identifier's text (the caller reads it).
  std::string_view Identifier() {
    const char* p = pc_.cursor;
    const char c = *p;
    bool construct = c == '!' || c == '"' || c == '\'' || c == '`' || c == '$' || c == '(' || IsAsciiDigit(c) ||
                     c == '.' || c == '@' || (c == '?' && p[1] != '{') || (AtText(p, "not") && !IsKeywordChar(p[3])) ||
                     AtWord(p, "true") || AtWord(p, "false") || AtWord(p, "null");
    if (construct) Refuse();
    const char* run = pc_.cursor;
    while (IsWordChar(*pc_.cursor)) pc_.cursor++;
    std::string_view word(run, static_cast<size_t>(pc_.cursor - run));
    SkipCommentsHere();
    return word;
  }

  // An identifier parsed as ParseExpression in identifier mode (a level of nesting).
  std::string_view IdentifierExpression() {
    if (nesting_ >= kMaximumParseDepth || nesting_ - startNesting_ >= kDeepestCheckedBody) Refuse();
    nesting_++;
    Skip();
    std::string_view word = Identifier();
    nesting_--;
    return word;
  }

  // ParsePrimary.
  Operand Primary(bool* returnNow) {
    const char c = At();
    Operand prefix;
    if (Prefix(&prefix)) return prefix;
    if (c == '@') return Operand();
    if (c == '"' || c == '\'' || c == '`') return QuotedString();
    if (c == '(') {
      pc_.cursor++;
      Operand inner = Statements();
      Require(')');
      return inner;
    }
    if (IsAsciiDigit(c) || c == '.') {
      Operand number = Number();
      SkipCommentsHere();
      return number;
    }
    if (AtWord(pc_.cursor, "true") || AtWord(pc_.cursor, "false")) {
      pc_.cursor += c == 't' ? 4 : 5;
      SkipCommentsHere();
      return Operand::Unknown();
    }
    if (AtWord(pc_.cursor, "null")) {
      pc_.cursor += 4;
      SkipCommentsHere();
      return Operand::Unknown();
    }
    if (IsAsciiLetter(c) || c == '_') {
      bool plain = true;
      const char* run = pc_.cursor;
      while (IsWordChar(*pc_.cursor)) {
        if (*pc_.cursor == '.') plain = false;
        pc_.cursor++;
      }
      const int64_t length = pc_.cursor - run;
      int keyword = plain ? ts_->LookupParserKeyword(run, length) : 0;
      if (keyword != 0) {
        SkipCommentsHere();
        return Keyword(GetReservedWord(keyword), returnNow);
      }
      std::string_view name(run, static_cast<size_t>(length));
      SkipCommentsHere();
      return Name(name);
    }
    if (c == ')' || (c == '=' && At(1) == '}')) return Operand();
    Refuse();
  }

  // ParsePrefixConstruct.
  bool Prefix(Operand* out) {
    const char* p = pc_.cursor;
    const char c = *p;
    if (c == '!' || (AtText(p, "not") && !IsKeywordChar(p[3]))) {
      pc_.cursor += c == '!' ? 1 : 3;
      Operand operand = Expression(kParseLevelPostfix, kParseWholeExpression);
      *out = Operand::Builtin("not", Assigns(operand));
      return true;
    }
    if (c == '$') {
      pc_.cursor++;
      Operand operand = Expression(kParseLevelPostfix, kParseWholeExpression);
      CheckOwnText(operand);
      *out = Operand::Builtin("variable_value", Assigns(operand));
      out->unsureTarget = TypeIs(operand.type, "node_value");
      return true;
    }
    if (c == '?' && p[1] != '{') {
      pc_.cursor++;
      Operand operand = Expression(kParseLevelPostfix, kParseWholeExpression);
      *out = Operand::Builtin("node_exists", Assigns(operand));
      return true;
    }
    if (c == '-') {
      pc_.cursor++;
      Operand operand = Expression(kParseLevelPostfix, kParsePrimaryOnly);
      *out = Operand::Builtin("negate", Assigns(operand));
      return true;
    }
    return false;
  }

  // ParseQuotedString.
  Operand QuotedString() {
    const char quote = At();
    pc_.cursor++;
    const char* begin = pc_.cursor;
    const char* p = begin;
    while (*p != 0 && *p != quote && *p != '\\') p++;
    if (*p == quote) {
      pc_.cursor = p + 1;
      Operand o;
      o.text = std::string_view(begin, static_cast<size_t>(p - begin));
      return o;
    }
    pc_.cursor = p;
    for (;;) {
      while (*pc_.cursor != 0 && *pc_.cursor != quote && *pc_.cursor != '\\') pc_.cursor++;
      char c = *pc_.cursor;
      if (c == 0) Refuse();
      if (c == quote) {
        pc_.cursor++;
        break;
      }
      char next = pc_.cursor[1];
      pc_.cursor += (next == quote || next == '\\' || next == 'n' || next == 'r') ? 2 : 1;
    }
    // Escapes make its text other than the source's: not followed.
    return Operand::Unknown();
  }

  // ParseNumber: an integer's text is its digits without leading zeros; a float's is not
  // followed.
  Operand Number() {
    const char* begin = pc_.cursor;
    while (IsAsciiDigit(*pc_.cursor) || *pc_.cursor == '.') pc_.cursor++;
    const size_t length = static_cast<size_t>(pc_.cursor - begin);
    if (length <= 9 && memchr(begin, '.', length) == nullptr) {
      Operand o;
      // Digits: never checked as a name, whatever their value.
      o.text = std::string_view(begin, length);
      return o;
    }
    return Operand::Unknown();
  }

  // ParseInfixStatements.
  Operand Statements() {
    if (ts_->sourceFileNode == nullptr) Refuse();
    Operand single;
    bool list = false;
    bool assigns = false;
    for (;;) {
      Operand statement = Expression(kParseLevelAll, kParseWholeExpression);
      assigns = assigns || Assigns(statement);
      bool separated = false;
      if (At() == ';') {
        pc_.cursor++;
        separated = true;
        list = true;
      }
      if (!list) single = statement;
      Skip();
      char c = At();
      if (!separated || c == 0 || c == ')' || c == '}' || (c == '=' && At(1) == '}')) break;
    }
    return list ? Operand::Builtin("concatenate", assigns) : single;
  }

  // ParseNameConstruct, outside the filter modes (refused at the start).
  Operand Name(std::string_view name) {
    SubroutineBodyRecord::NameAnswer answer;
    answer.name.assign(name);
    ConfigNode* definition = FindSubroutineDefinition(ts_, answer.name.c_str());
    if (definition == nullptr) {
      record_->names.push_back(std::move(answer));
      CheckVariable(name);
      return Operand::Builtin("variable_value");
    }
    answer.definition = true;
    if (ConfigNode* list = definition->FindDirectSubnode(ts_, "subroutine_parameters", strlen("subroutine_parameters"))) {
      for (int64_t i = 0; i < list->SubnodeCount(); i++) {
        ConfigNode* p = list->SubnodeAt(i);
        ConfigNode* type = p->FindDirectSubnode(ts_, "parameter_type", strlen("parameter_type"));
        if (type == nullptr) Refuse();
        std::string typeWord = type->GetStringValue(ts_);
        if (!IsNodeTypeWord(typeWord)) Refuse();
        answer.parameters.emplace_back(p->GetName(), std::move(typeWord));
      }
    }
    const size_t count = answer.parameters.size();
    record_->names.push_back(std::move(answer));
    // ParseSubroutineCall.
    Skip();
    if (count > 0) {
      Require('(');
      for (size_t i = 0; i < count; i++) {
        if (i > 0) Require(',');
        Expression(kParseLevelAll, kParseWholeExpression);
      }
      Require(')');
    } else if (At() == '(') {
      pc_.cursor++;
      Skip();
      Require(')');
    }
    // The steps pass the arguments by set_by_reference and set the parameters.
    return Operand::Builtin("concatenate", count > 0);
  }

  Operand Keyword(const ReservedWord& word, bool* returnNow) {
    switch (word.kind) {
      case ReservedWordKind::kPlainCall: {
        const TarvicBuiltinInfo& builtin = GetTarvicBuiltin(word.builtin);
        Require('(');
        bool assigns = false;
        if (builtin.parameterCount == 0) {
          Require(')');
        } else {
          for (int i = 0; i < builtin.parameterCount; i++) {
            assigns = Assigns(Expression(kParseLevelAll, kParseWholeExpression)) || assigns;
            Require(i + 1 < builtin.parameterCount ? ',' : ')');
          }
        }
        return Operand::Builtin(builtin.name, assigns);
      }
      case ReservedWordKind::kSpecialForm:
        return SpecialFormCall(word);
      case ReservedWordKind::kStatement:
        return Statement(word);
      case ReservedWordKind::kTypeWord:
        *returnNow = true;
        return Declaration();
      default:
        // A definition inside the body installs itself while the body is parsed.
        Refuse();
    }
  }

  // ParseSpecialForm.
  Operand SpecialFormCall(const ReservedWord& word) {
    const SpecialForm* form = FindSpecialForm(word.word);
    if (form == nullptr) Refuse();
    const TarvicBuiltinInfo& builtin = GetTarvicBuiltin(word.builtin);
    if (At() != '(') Refuse();
    if (form->group) {
      Operand group = Expression(kParseLevelAll, kParsePrimaryOnly);
      return Operand::Builtin(builtin.name, Assigns(group));
    }
    pc_.cursor++;
    const bool isSort = strcmp(word.word, "sort") == 0;
    bool assigns = false;
    for (int i = 0; i < form->required; i++) {
      if (i > 0) Require(',');
      const int mode = (isSort && i == 0) ? kParsePrimaryOnly : kParseWholeExpression;
      assigns = Assigns(Expression(kParseLevelAll, mode)) || assigns;
    }
    if (form->optional) {
      Skip();
      if (At() == ',') {
        pc_.cursor++;
        assigns = Assigns(Expression(kParseLevelAll, kParseWholeExpression)) || assigns;
      }
    }
    Require(')');
    // debug_message drops its message outside debug mode: its tree has it or not.
    return Operand::Builtin(builtin.name, assigns);
  }

  // ParseStatementConstruct.
  Operand Statement(const ReservedWord& word) {
    const char* w = word.word;
    if (strcmp(w, "if") == 0) {
      bool assigns = Assigns(Expression(kParseLevelAll, kParseWholeExpression));
      Skip();
      if (At() == ';') {
        pc_.cursor++;
        Skip();
      }
      if (!AtWord(pc_.cursor, "then")) Refuse();
      pc_.cursor += 4;
      Skip();
      assigns = Assigns(Expression(kParseLevelAll, kParseWholeExpression)) || assigns;
      Skip();
      const char* semicolon = nullptr;
      int64_t semicolonLine = 0;
      if (At() == ';') {
        semicolon = pc_.cursor;
        semicolonLine = ts_->sourceFileLine;
        pc_.cursor++;
        Skip();
      }
      if (strncmp(pc_.cursor, "else", 4) == 0 &&
          (At(4) == ' ' || At(4) == '\t' || At(4) == '\n' || At(4) == '\r' || At(4) == '\v' || At(4) == '\f')) {
        pc_.cursor += 4;
        Skip();
        assigns = Assigns(Expression(kParseLevelAll, kParseWholeExpression)) || assigns;
      } else if (semicolon != nullptr) {
        pc_.cursor = semicolon;
        ts_->sourceFileLine = semicolonLine;
      }
      return Operand::Builtin("if", assigns);
    }
    if (strcmp(w, "for") == 0) {
      Skip();
      Require('(');
      bool assigns = Assigns(Expression(kParseLevelAll, kParseWholeExpression));
      Require(';');
      assigns = Assigns(Expression(kParseLevelAll, kParseWholeExpression)) || assigns;
      Require(';');
      assigns = Assigns(Expression(kParseLevelAll, kParseWholeExpression)) || assigns;
      Require(')');
      assigns = Assigns(Expression(kParseLevelAll, kParseWholeExpression)) || assigns;
      return Operand::Builtin("for", assigns);
    }
    if (strcmp(w, "while") == 0) {
      Skip();
      Require('(');
      bool assigns = Assigns(Expression(kParseLevelAll, kParseWholeExpression));
      Require(')');
      assigns = Assigns(Expression(kParseLevelAll, kParseWholeExpression)) || assigns;
      return Operand::Builtin("while", assigns);
    }
    if (strcmp(w, "foreach") == 0) {
      std::string_view iterator = IdentifierExpression();
      if (!iterator.empty()) CheckVariable(iterator);
      bool assigns = Assigns(Expression(kParseLevelAll, kParsePrimaryOnly));
      assigns = Assigns(Expression(kParseLevelAll, kParseWholeExpression)) || assigns;
      return Operand::Builtin("foreach", assigns);
    }
    if (strcmp(w, "next") == 0 || strcmp(w, "last") == 0 || strcmp(w, "return") == 0) return Operand::Builtin(w);
    if (strcmp(w, "entire_line") == 0) return Operand::Builtin("current_log_line");
    // session (not followed), include (parses and runs another text now).
    Refuse();
  }

  // ParseDeclaration.
  Operand Declaration() {
    bool values = false;
    bool many = false;
    for (bool first = true;; first = false) {
      if (!first) many = true;
      std::string_view name = IdentifierExpression();
      if (name.empty()) Refuse();
      Declare(name);
      Skip();
      if (At() == '=') {
        pc_.cursor++;
        many = true;
        values = true;
        Expression(kParseLevelAll + 1, kParseWholeExpression);
      }
      Skip();
      if (At() != ',') break;
      pc_.cursor++;
    }
    return many ? Operand::Builtin("do_all", values) : Operand::Builtin("define_local_variable");
  }

  // ParseOperators.
  void Operators(Operand& left, int level) {
    int total = 0;
    const ParserOperator* operators = GetParserOperators(&total);
    for (;;) {
      const char c = At();
      if (c == 0 || c == ')' || c == ',' || c == ';' || c == ']' || c == '}' || (c == '=' && At(1) == '}')) return;
      const ParserOperator* op = nullptr;
      for (int i = 0; i < total; i++) {
        const ParserOperator& row = operators[i];
        if (row.text[0] != c) continue;
        if (row.databaseFieldModeOnly && !pc_.databaseFieldMode) continue;
        if (AtText(pc_.cursor + 1, row.text + 1)) {
          op = &row;
          break;
        }
      }
      if (op == nullptr) Refuse();
      if (op->build == nullptr || op->level < level) return;
      Operator(left, *op);
      Skip();
      const char after = At();
      if (after == ')' || after == ',' || after == ';') return;
    }
  }

  // The builder of an operator row, by its text.
  void Operator(Operand& left, const ParserOperator& op) {
    const std::string_view text(op.text);
    if (text == "=") {
      Assignment(left, op);
    } else if (text == ".=") {
      AppendAssignment(left, op);
    } else if (text == "+=" || text == "-=" || text == "++" || text == "--") {
      CompoundAssignment(left, op);
    } else if (text == "{" || text == "?{") {
      const bool assigns = Assigns(left);
      pc_.cursor += text.size();
      Operand inside = Statements();
      Require('}');
      left = Operand::Builtin(op.builtin, assigns || Assigns(inside));
    } else if (text == "@") {
      pc_.cursor += 1;
      Operand right = Expression(kParseLevelPostfix, kParseWholeExpression);
      left = Operand::Builtin("node_value", left.childAssigns || Assigns(right));
      left.nodeValueWithExpression = true;
    } else if (text == "[" || op.databaseFieldModeOnly) {
      // "[" reads the left node's type (a lookup error after a constant).
      Refuse();
    } else {
      // Infix operators and ".", with the operand at the next level.
      const bool assigns = Assigns(left);
      pc_.cursor += text.size();
      Operand right = Expression(op.level + 1, kParseWholeExpression);
      left = Operand::Builtin(op.builtin, assigns || Assigns(right));
    }
  }

  // The left side of an assignment: no assignment in it (CheckAssignmentTarget), and no
  // target the check does not follow (a plain node_value, which has no `expression` to
  // copy; a "$" read of a node_value).
  void CheckTarget(const Operand& left) {
    if (Assigns(left)) Refuse();
    if (TypeIs(left.type, "node_value") && !left.nodeValueWithExpression) Refuse();
    if (left.unsureTarget) Refuse();
  }

  void Assignment(Operand& left, const ParserOperator& op) {
    CheckTarget(left);
    pc_.cursor += strlen(op.text);
    CheckOwnText(left);
    Expression(op.level + 1, kParseWholeExpression);
    left = Operand::Builtin("set", true);
  }

  void AppendAssignment(Operand& left, const ParserOperator& op) {
    if (IsFieldType(left.type)) Refuse();
    CheckTarget(left);
    pc_.cursor += strlen(op.text);
    CheckOwnText(left);
    Expression(op.level + 1, kParseWholeExpression);
    left = Operand::Builtin("concatenate_and_set", true);
  }

  void CompoundAssignment(Operand& left, const ParserOperator& op) {
    if (IsFieldType(left.type)) Refuse();
    CheckTarget(left);
    CheckOwnText(left);
    pc_.cursor += strlen(op.text);
    if (op.text[0] != op.text[1]) Expression(kParseLevelAll + 1, kParseWholeExpression);
    left = Operand::Builtin("set", true);
  }
};

}  // namespace

bool RecogniseSubroutineBody(ThreadStruct* ts, const ParseCursor& pc, SubroutineBodyRecord* record) {
  const int64_t line = ts->sourceFileLine;
  *record = SubroutineBodyRecord();
  record->parsingDebug = GetParsingDebugFlag();
  record->processDebug = GetProcessDebugMode();
  record->sourceNode = ts->sourceFileNode;
  record->startLine = line;
  record->scope = pc.scope;
  record->nesting = ts->parseNesting;
  bool accepted = false;
  try {
    BodyCheck check(ts, pc, record);
    check.Run();
    record->end = check.cursor().cursor;
    record->endLine = ts->sourceFileLine;
    accepted = true;
  } catch (const Refused&) {
  }
  ts->sourceFileLine = line;
  if (!accepted) record->names.clear();
  return accepted;
}

void SetSubroutineBodyObserver(SubroutineBodyObserver observer) { bodyObserver.store(observer); }

SubroutineBodyObserver GetSubroutineBodyObserver() { return bodyObserver.load(std::memory_order_relaxed); }

// ---- Deferred bodies ----

namespace {

// -1 until first asked (then on, with the hooks installed), then 0 or 1.
std::atomic<int> deferral{-1};

// A body waiting to be built: its text (up to and with the ")" that closes the
// definition, so that the parse looks at what it looked at) and its record.
struct DeferredBody {
  std::string text;
  SubroutineBodyRecord record;
};

// The waiting bodies by their node. Nodes of any thread's tree wait here, so the table
// has its own lock; a node's own build runs under the tree lock as any load does.
std::mutex deferredMutex;
std::unordered_map<ConfigNode*, std::unique_ptr<DeferredBody>>& DeferredBodies() {
  static auto* table = new std::unordered_map<ConfigNode*, std::unique_ptr<DeferredBody>>();
  return *table;
}

thread_local SubroutineBodyReplay* currentReplay = nullptr;

// The thread's parse state for the time of one replayed build, put back after.
class ReplayScope {
 public:
  ReplayScope(ThreadStruct* ts, SubroutineBodyReplay* replay)
      : ts_(ts),
        place_(ts),
        nesting_(ts->parseNesting),
        filterTable_(ts->currentDatabaseFilterTable),
        context_(ts->parseLocalContext),
        replay_(currentReplay) {
    const SubroutineBodyRecord& r = *replay->record;
    ts->sourceFileNode = r.sourceNode;
    ts->sourceFileLine = r.startLine;
    ts->parseNesting = r.nesting;
    ts->currentDatabaseFilterTable = nullptr;
    ts->parseLocalContext = nullptr;
    currentReplay = replay;
  }
  ~ReplayScope() {
    currentReplay = replay_;
    try {
      if (ts_->parseLocalContext != nullptr) delete_ConfigNode(ts_, ts_->parseLocalContext);
    } catch (...) {
      // Freeing a context the build made cannot fail; never throw from here.
    }
    ts_->parseLocalContext = context_;
    ts_->currentDatabaseFilterTable = filterTable_;
    ts_->parseNesting = nesting_;
  }
  ReplayScope(const ReplayScope&) = delete;
  ReplayScope& operator=(const ReplayScope&) = delete;

 private:
  ThreadStruct* ts_;
  SourcePlace place_;
  int64_t nesting_;
  Table* filterTable_;
  ConfigNode* context_;
  SubroutineBodyReplay* replay_;
};

[[noreturn]] void RaiseReplayFault(ThreadStruct* ts, const char* what) {
  RaiseInternal(ts, sstring("Internal: a deferred subroutine body built otherwise than checked: ") + what, __FILE__,
                __LINE__);
}

// The body's tree, parsed from its text with the recorded answers.
ConfigNode* BuildRecordedBody(ThreadStruct* ts, const DeferredBody& body) {
  SubroutineBodyReplay replay;
  replay.record = &body.record;
  struct StandInsFreed {
    ThreadStruct* ts;
    SubroutineBodyReplay& replay;
    ~StandInsFreed() {
      for (ConfigNode* n : replay.standIns) delete_ConfigNode(ts, n);
    }
  } freed{ts, replay};
  ReplayScope scope(ts, &replay);
  ParseSession session(ts);
  for (const std::string& p : body.record.parameters) DeclareParseLocal(ts, p.c_str(), "string");
  ParseCursor pc(body.text.c_str(), nullptr, body.record.scope);
  NodeGuard tree(ts, ts->ParseExpression(&pc, kParseLevelAll, kParseWholeExpression));
  if (pc.cursor != pc.start + (body.text.size() - 1) || *pc.cursor != ')') RaiseReplayFault(ts, "it ends elsewhere");
  if (ts->sourceFileLine != body.record.endLine) RaiseReplayFault(ts, "it ends on another line");
  if (replay.nextName != body.record.names.size()) RaiseReplayFault(ts, "it reads fewer names");
  return tree.release();
}

void BuildDeferredBody(ThreadStruct* ts, ConfigNode* node) {
  DeferredBody* body = nullptr;
  {
    std::lock_guard<std::mutex> lock(deferredMutex);
    auto it = DeferredBodies().find(node);
    if (it != DeferredBodies().end()) body = it->second.get();
  }
  if (body == nullptr) {
    node->fileType = CONFIG_FILE_NONE;
    node->loaded = true;
    return;
  }
  NodeGuard tree(ts, BuildRecordedBody(ts, *body));
  // The tree's own subnodes go before what the node holds (its parameters, then anything
  // added since), as a body built at its definition holds its parameters after its
  // tree; the tree's own value, type, place and scope become the node's.
  node->fileType = CONFIG_FILE_NONE;
  node->loaded = true;
  ConfigNode* first = node->SubnodeCount() > 0 ? node->SubnodeAt(0) : nullptr;
  while (tree->SubnodeCount() > 0) {
    ConfigNode* child = tree->SubnodeAt(0);
    tree->RemoveSubnode(ts, child);
    node->AddSubnode(ts, child, first);
  }
  if (tree->nodeType != node->nodeType || tree->nodeType != CONFIG_NODE_STRING ||
      strcmp(tree->GetStringValue(ts), node->GetStringValue(ts)) != 0) {
    node->nodeType = tree->nodeType;
    node->CopyValueFrom(ts, tree.get());
  }
  node->scopeNode = tree->scopeNode;
  node->sourceNode = tree->sourceNode;
  node->sourceLine = tree->sourceLine;
  node->TouchGeneration();
  std::unique_ptr<DeferredBody> done;
  {
    std::lock_guard<std::mutex> lock(deferredMutex);
    auto it = DeferredBodies().find(node);
    if (it != DeferredBodies().end()) {
      done = std::move(it->second);
      DeferredBodies().erase(it);
    }
  }
}

void DropDeferredBody(ConfigNode* node) {
  std::unique_ptr<DeferredBody> dropped;
  std::lock_guard<std::mutex> lock(deferredMutex);
  auto it = DeferredBodies().find(node);
  if (it == DeferredBodies().end()) return;
  dropped = std::move(it->second);
  DeferredBodies().erase(it);
}

}  // namespace

SubroutineBodyReplay* CurrentSubroutineBodyReplay() { return currentReplay; }

ConfigNode* ReplayedSubroutineDefinition(ThreadStruct* ts, const char* name) {
  SubroutineBodyReplay* replay = currentReplay;
  const SubroutineBodyRecord& record = *replay->record;
  if (replay->nextName >= record.names.size()) RaiseReplayFault(ts, "it reads more names");
  const SubroutineBodyRecord::NameAnswer& answer = record.names[replay->nextName++];
  if (answer.name != name) RaiseReplayFault(ts, "it reads other names");
  if (!answer.definition) return nullptr;
  // A parentless stand-in holding the parameters the definition had then.
  NodeGuard standIn(ts, NewCodeNode(ts, answer.name.c_str()));
  if (!answer.parameters.empty()) {
    ConfigNode* list = new_ConfigNode_child(ts, standIn.get(), "subroutine_parameters", true, true);
    for (const auto& [parameter, type] : answer.parameters) {
      ConfigNode* p = new_ConfigNode_child(ts, list, parameter.c_str(), true, true);
      new_ConfigNode_child_with_value(ts, p, "parameter_type", true, true, type.c_str());
    }
  }
  replay->standIns.push_back(standIn.get());
  return standIn.release();
}

bool ParsingDebugForParse() {
  if (currentReplay != nullptr) return currentReplay->record->parsingDebug;
  return GetParsingDebugFlag();
}

bool ProcessDebugForParse() {
  if (currentReplay != nullptr) return currentReplay->record->processDebug;
  return GetProcessDebugMode();
}

void SetSubroutineBodyDeferral(bool on) {
  if (on) SetDeferredCodeHooks(BuildDeferredBody, DropDeferredBody);
  deferral.store(on ? 1 : 0);
}

bool GetSubroutineBodyDeferral() {
  int v = deferral.load(std::memory_order_relaxed);
  if (v < 0) {
    // On unless switched off: the hooks are installed before the first body is kept.
    SetSubroutineBodyDeferral(true);
    v = deferral.load();
  }
  return v == 1;
}

bool DeferSubroutineBody(ThreadStruct* ts, const ParseCursor& pc, SubroutineBodyRecord& record,
                         ConfigNode* placeholder) {
  // Kept only where the stand-in reads as the built body until it is built (a built-in
  // tree), the definition closes right after the body, and no debug text names the
  // source node (which may be gone when the body is built).
  if (!record.builtinTop || *record.end != ')' || record.parsingDebug) return false;
  auto body = std::make_unique<DeferredBody>();
  body->text.assign(pc.cursor, static_cast<size_t>(record.end - pc.cursor) + 1);
  body->record = std::move(record);
  record.end = body->record.end;
  record.endLine = body->record.endLine;
  {
    std::lock_guard<std::mutex> lock(deferredMutex);
    DeferredBodies()[placeholder] = std::move(body);
  }
  ConfigTreeLockHolder hold(ts);
  placeholder->fileType = CONFIG_FILE_DEFERRED_CODE;
  placeholder->loaded = false;
  return true;
}

size_t DeferredSubroutineBodyCount() {
  std::lock_guard<std::mutex> lock(deferredMutex);
  return DeferredBodies().size();
}
