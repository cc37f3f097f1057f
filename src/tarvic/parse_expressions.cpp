// Expressions of the Tarvic parser: the prefix constructs ("!"/"not", "$", "?", "-"),
// names in the filter modes, the built-ins with call forms of their own, and the
// operator loop's rows with their builders (infix operators, subscripts, assignments,
// and the report-filter operators).

#include <cstring>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "tarvic/parser_internal.h"
#include "tarvic/parser_services.h"
#include "tarvic/tarvic_builtins.h"

namespace {

// The node's own text: the value of a constant; a built-in node has none.
std::string OwnText(ThreadStruct* ts, ConfigNode* node) {
  if (CodeNodeType(ts, node) != nullptr) return std::string();
  return node->GetStringValue(ts);
}

bool IsAllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

bool TypeIs(const char* type, const char* name) { return type != nullptr && strcmp(type, name) == 0; }

bool IsDatabaseFilterCell(const char* type) {
  return TypeIs(type, "get_database_filter_cell") ||
         TypeIs(type, "get_database_filter_cell_rownum_colname");
}

// A parentless copy of node (the subtree included).
ConfigNode* CloneDetached(ThreadStruct* ts, ConfigNode* node) {
  ConfigNode* copy = node->Clone(ts);
  copy->parentNode = nullptr;
  return copy;
}

// A copy of the required parameter of that name; a node without it is the lookup error.
ConfigNode* RequiredParameterCopy(ThreadStruct* ts, ConfigNode* node, const char* name) {
  return CloneDetached(ts, node->GetSubnode(ts, name));
}

ConfigNode* NewBoolConstant(ThreadStruct* ts, const char* name, bool value) {
  ConfigNode* node = NewCodeNode(ts, name);
  node->nodeType = CONFIG_NODE_BOOL;
  node->SetBoolValue(ts, value);
  return node;
}

// A new built-in node named after its type.
ConfigNode* NewBuiltinNode(ThreadStruct* ts, const char* type) {
  ConfigNode* node = NewCodeNode(ts, type);
  MakeBuiltinNode(ts, node, type);
  return node;
}

// Appends the string constant text as the parameter name.
void AppendStringParameter(ThreadStruct* ts, ConfigNode* node, const char* name, const char* text) {
  // Made under its name straight into node: what a constant made apart, then appended
  // as the parameter of the same name, becomes.
  new_ConfigNode_child_with_value(ts, node, name, strlen(name), true, true, text, strlen(text));
}

void AppendBoolParameter(ThreadStruct* ts, ConfigNode* node, const char* name, bool value) {
  NodeGuard parameter(ts, NewBoolConstant(ts, name, value));
  AppendParameter(ts, node, parameter, name);
}

// A `concatenate` node whose `expressions` hold first (value1) and second (value2).
ConfigNode* NewConcatenation(ThreadStruct* ts, NodeGuard& first, NodeGuard& second) {
  static const PreparedNodeName kExpressions("expressions");
  NodeGuard node(ts, NewBuiltinNode(ts, "concatenate"));
  ConfigNode* expressions = new_ConfigNode_prepared(ts, node.get(), kExpressions, "", 0);
  AppendParameter(ts, expressions, first, "value1");
  AppendParameter(ts, expressions, second, "value2");
  return node.release();
}

}  // namespace

// The built-ins that assign: a node of one of them is a statement, never a variable.
bool IsAssignmentType(const char* type) {
  static const char* const kAssigning[] = {"set",
                                           "set_node_value",
                                           "concatenate_and_set",
                                           "set_log_field",
                                           "set_database_filter_cell",
                                           "set_database_filter_cell_rownum_colname",
                                           "set_by_reference"};
  if (type == nullptr) return false;
  // Every assigning type but concatenate_and_set starts with "s": the first character
  // settles nearly every operand with one comparison at most.
  if (type[0] == 'c') return strcmp(type, "concatenate_and_set") == 0;
  if (type[0] != 's') return false;
  for (const char* t : kAssigning) {
    if (strcmp(type, t) == 0) return true;
  }
  return false;
}

namespace {

// A stack of nodes kept in place up to a few dozen, then in a vector.
class SmallNodeStack {
 public:
  bool empty() const { return count_ == 0 && more_.empty(); }
  void push_back(ConfigNode* node) {
    if (count_ < kInPlace && more_.empty()) inPlace_[count_++] = node;
    else more_.push_back(node);
  }
  ConfigNode* back() const { return more_.empty() ? inPlace_[count_ - 1] : more_.back(); }
  void pop_back() {
    if (!more_.empty()) more_.pop_back();
    else count_--;
  }

 private:
  static constexpr size_t kInPlace = 32;
  ConfigNode* inPlace_[kInPlace];
  size_t count_ = 0;
  std::vector<ConfigNode*> more_;
};

// The left side of an assignment names the variable it stores to: a name, or code that
// computes one ($x, @x, x{y}). An assignment anywhere in it names nothing. The compound
// forms also copy their left side twice, so a chain of them (x++ ++, x += 1 += 1) or
// one in the next one's left side (x{y++}++) would double the tree with every
// operator; with no assignment inside, every left side is copied from text of its own.
void CheckAssignmentTarget(ThreadStruct* ts, ParseCursor* pc, ConfigNode* left,
                           const ParserOperator& op) {
  // Left sides are small trees: their nodes wait on the stack until there are many.
  SmallNodeStack pending;
  pending.push_back(left);
  while (!pending.empty()) {
    ConfigNode* node = pending.back();
    pending.pop_back();
    if (IsAssignmentType(CodeNodeType(ts, node))) {
      SetVolatileParameter(ts, "assignment_operator", op.text);
      RAISE_SYNTAX_ERROR(ts, pc, "$lang_messages.ERROR_ASSIGNMENT_TARGET_NOT_VARIABLE");
    }
    for (int64_t i = 0; i < node->SubnodeCount(); i++) pending.push_back(node->SubnodeAt(i));
  }
}

// The report-filter operators test a database field, and each copies its left side (once
// per value of a within): only a field read may stand there.
void RequireFieldOperand(ThreadStruct* ts, ParseCursor* pc, ConfigNode* left,
                         const ParserOperator& op) {
  if (TypeIs(CodeNodeType(ts, left), "database_field_value")) return;
  SetVolatileParameter(ts, "filter_operator", op.text);
  RAISE_SYNTAX_ERROR(ts, pc, "$lang_messages.ERROR_FILTER_OPERAND_NOT_FIELD");
}

// ---- Names in the database-filter words ----

// The words of a database filter that is being applied. True when name is one.
bool ParseDatabaseFilterWord(ThreadStruct* ts, NodeGuard& root, const char* name) {
  struct FilterWord {
    const char* word;
    const char* type;
    int convert;  // -1: no convert_itemnums parameter
  };
  static const FilterWord kWords[] = {
      {"thisrow", "get_database_filter_cell", 1},
      {"thisrowraw", "get_database_filter_cell", 0},
      {"thistable", "get_database_filter_cell_rownum_colname", 1},
      {"thistableraw", "get_database_filter_cell_rownum_colname", 0},
      {"thisrownum", "get_database_filter_current_rownum", -1},
      {"number_of_rows", "get_database_filter_num_rows", -1},
      {"first_rownum", "get_database_filter_first_rownum", -1},
  };
  for (const FilterWord& w : kWords) {
    if (strcmp(name, w.word) != 0) continue;
    MakeBuiltinNode(ts, root.get(), w.type);
    if (w.convert >= 0) AppendBoolParameter(ts, root.get(), "convert_itemnums", w.convert == 1);
    return true;
  }
  if (ParserFindDatabaseFieldNumber(ts, name) == -1) return false;
  MakeBuiltinNode(ts, root.get(), "get_database_filter_cell");
  AppendStringParameter(ts, root.get(), "column_name", name);
  AppendBoolParameter(ts, root.get(), "convert_itemnums", true);
  return true;
}

// ---- Operator builders ----

// Infix operators: the node named after its built-in, value1 the left node, value2 the
// operand parsed at the next level.
void BuildInfix(ThreadStruct* ts, ParseCursor* pc, NodeGuard& left, const ParserOperator& op) {
  pc->cursor += strlen(op.text);
  NodeGuard right(ts, ts->ParseExpression(pc, op.level + 1, kParseWholeExpression));
  NodeGuard node(ts, NewBuiltinNode(ts, op.builtin));
  AppendParameter(ts, node.get(), left, "value1");
  AppendParameter(ts, node.get(), right, "value2");
  left.reset(node.release());
}

// ".": a concatenation of the left node and the next operand; a . b . c nests to the left.
void BuildConcatenate(ThreadStruct* ts, ParseCursor* pc, NodeGuard& left, const ParserOperator& op) {
  pc->cursor += strlen(op.text);
  NodeGuard right(ts, ts->ParseExpression(pc, op.level + 1, kParseWholeExpression));
  left.reset(NewConcatenation(ts, left, right));
}

// "@": the node built so far becomes `node_value` of the operand after the "@". At the
// start of an operand that node is the empty codenode, so @x is node_value of x.
void BuildNodeValue(ThreadStruct* ts, ParseCursor* pc, NodeGuard& left, const ParserOperator& op) {
  pc->cursor += strlen(op.text);
  NodeGuard right(ts, ts->ParseExpression(pc, kParseLevelPostfix, kParseWholeExpression));
  ConfigNode* node = left.get();
  if (CodeNodeType(ts, node) != nullptr) {
    node->SubnodeAt(0)->SetStringValue(ts, "node_value");
  } else {
    new_ConfigNode_child_with_value(ts, node, "type", true, true, "node_value");
  }
  AppendParameter(ts, node, right, "expression");
}

// "{", "?{" and "[": the inside is a statement list; the left node is the `node` and the
// inside the `subnode_name`. On a database-filter cell the subscripts give the cell's
// column ("{") and row ("[") instead.
void BuildSubscript(ThreadStruct* ts, ParseCursor* pc, NodeGuard& left, const ParserOperator& op) {
  const bool byNumber = op.text[0] == '[';
  const char close = byNumber ? ']' : '}';
  std::string type;
  if (byNumber) {
    // "[" needs a built-in on its left: after a constant this is the lookup error.
    type = left->GetSubnode(ts, "type")->GetStringValue(ts);
  } else if (const char* t = CodeNodeType(ts, left.get())) {
    type = t;
  }
  pc->cursor += strlen(op.text);
  NodeGuard inside(ts, ParseInfixStatements(ts, pc));
  RequireCharacter(ts, pc, close);

  const char* cellParameter = nullptr;
  if (op.text[0] == '{' && IsDatabaseFilterCell(type.c_str())) cellParameter = "column_name";
  if (byNumber && type == "get_database_filter_cell_rownum_colname") cellParameter = "row_number";
  if (cellParameter != nullptr) {
    ConfigNode* convert = left->GetSubnode(ts, "convert_itemnums");
    inside->SetName(ts, cellParameter);
    left->AddSubnode(ts, inside.release(), convert);
    return;
  }
  NodeGuard node(ts, NewBuiltinNode(ts, op.builtin));
  AppendParameter(ts, node.get(), left, "node");
  AppendParameter(ts, node.get(), inside, "subnode_name");
  left.reset(node.release());
}

// "within": the left node, then values separated by "or"; each value makes a `within`
// node of a copy of the left node, and two or more are joined from the left by `or`.
void BuildWithin(ThreadStruct* ts, ParseCursor* pc, NodeGuard& left, const ParserOperator& op) {
  RequireFieldOperand(ts, pc, left.get(), op);
  NodeGuard combined(ts);
  size_t skip = strlen(op.text);
  for (;;) {
    pc->cursor += skip;
    NodeGuard value(ts, ts->ParseExpression(pc, op.level + 1, kParseWholeExpression));
    NodeGuard within(ts, NewBuiltinNode(ts, "within"));
    NodeGuard copy(ts, CloneDetached(ts, left.get()));
    AppendParameter(ts, within.get(), copy, "value1");
    AppendParameter(ts, within.get(), value, "value2");
    if (!combined) {
      combined.reset(within.release());
    } else {
      NodeGuard either(ts, NewBuiltinNode(ts, "or"));
      AppendParameter(ts, either.get(), combined, "value1");
      AppendParameter(ts, either.get(), within, "value2");
      combined.reset(either.release());
    }
    ts->SkipWhitespaceAndComments(pc);
    if (strncmp(pc->cursor, "or", 2) != 0) break;
    skip = 2;
  }
  left.reset(combined.release());
}

// "matches_regexp" and "matches": a copy of the left node is the field, the operand the
// expression.
void BuildMatches(ThreadStruct* ts, ParseCursor* pc, NodeGuard& left, const ParserOperator& op) {
  RequireFieldOperand(ts, pc, left.get(), op);
  pc->cursor += strlen(op.text);
  NodeGuard right(ts, ts->ParseExpression(pc, op.level + 1, kParseWholeExpression));
  const TarvicBuiltinInfo& builtin = GetTarvicBuiltin(FindTarvicBuiltin(op.builtin));
  NodeGuard node(ts, NewBuiltinNode(ts, op.builtin));
  NodeGuard field(ts, CloneDetached(ts, left.get()));
  AppendParameter(ts, node.get(), field, builtin.parameters[0]);
  AppendParameter(ts, node.get(), right, builtin.parameters[1]);
  left.reset(node.release());
}

// A literal on the left of an assignment is checked as a variable name.
void CheckLiteralTarget(ThreadStruct* ts, ParseCursor* pc, ConfigNode* left) {
  std::string text = OwnText(ts, left);
  if (!text.empty()) ts->CheckVariableReference(pc, text.c_str());
}

// Turns the guarded left node into an assignment target (its name).
void MakeTarget(ThreadStruct* ts, NodeGuard& left) {
  ConfigNode* target = left.release();
  try {
    ts->MakeAssignmentTarget(&target);
  } catch (...) {
    left.reset(target);
    throw;
  }
  left.reset(target);
}

// A field or cell that the compound assignments cannot write: they would build a variable
// assignment of the field's name and silently write a variable instead of the field.
[[noreturn]] void RaiseFieldCompoundAssignment(ThreadStruct* ts, ParseCursor* pc,
                                               const ParserOperator& op) {
  RAISE_SYNTAX_ERROR(ts, pc,
                     sstring("The operator ") + op.text +
                         " cannot change a log field or a database filter cell; write the "
                         "assignment out with =");
}

// "=": the right operand at level 1 (so assignments do not chain); the node depends on
// what the left side is.
void BuildAssignment(ThreadStruct* ts, ParseCursor* pc, NodeGuard& left, const ParserOperator& op) {
  CheckAssignmentTarget(ts, pc, left.get(), op);
  pc->cursor += strlen(op.text);
  CheckLiteralTarget(ts, pc, left.get());
  MakeTarget(ts, left);
  NodeGuard value(ts, ts->ParseExpression(pc, op.level + 1, kParseWholeExpression));

  const char* type = CodeNodeType(ts, left.get());
  NodeGuard node(ts);
  if (type == nullptr && strcmp(left->GetName(), "log_field_name") == 0) {
    node.reset(NewBuiltinNode(ts, "set_log_field"));
    AppendParameter(ts, node.get(), left, "log_field_name");
    AppendParameter(ts, node.get(), value, "set_value");
  } else if (TypeIs(type, "node_value")) {
    node.reset(NewBuiltinNode(ts, "set_node_value"));
    NodeGuard target(ts, RequiredParameterCopy(ts, left.get(), "expression"));
    AppendParameter(ts, node.get(), target, "node");
    AppendParameter(ts, node.get(), value, "set_value");
  } else if (TypeIs(type, "get_database_filter_cell")) {
    node.reset(NewBuiltinNode(ts, "set_database_filter_cell"));
    NodeGuard column(ts, RequiredParameterCopy(ts, left.get(), "column_name"));
    NodeGuard convert(ts, RequiredParameterCopy(ts, left.get(), "convert_itemnums"));
    AppendParameter(ts, node.get(), column, "column_name");
    AppendParameter(ts, node.get(), value, "set_value");
    AppendParameter(ts, node.get(), convert, "convert_itemnums");
  } else if (TypeIs(type, "get_database_filter_cell_rownum_colname")) {
    node.reset(NewBuiltinNode(ts, "set_database_filter_cell_rownum_colname"));
    NodeGuard row(ts, RequiredParameterCopy(ts, left.get(), "row_number"));
    NodeGuard column(ts, RequiredParameterCopy(ts, left.get(), "column_name"));
    NodeGuard convert(ts, RequiredParameterCopy(ts, left.get(), "convert_itemnums"));
    AppendParameter(ts, node.get(), row, "row_number");
    AppendParameter(ts, node.get(), column, "column_name");
    AppendParameter(ts, node.get(), value, "set_value");
    AppendParameter(ts, node.get(), convert, "convert_itemnums");
  } else {
    node.reset(NewBuiltinNode(ts, "set"));
    AppendParameter(ts, node.get(), left, "variable_name");
    AppendParameter(ts, node.get(), value, "set_value");
  }
  left.reset(node.release());
}

// ".=": appends the operand's text to the variable, node or log field on the left.
void BuildAppendAssignment(ThreadStruct* ts, ParseCursor* pc, NodeGuard& left,
                           const ParserOperator& op) {
  const char* type = CodeNodeType(ts, left.get());
  if (IsDatabaseFilterCell(type)) RaiseFieldCompoundAssignment(ts, pc, op);
  CheckAssignmentTarget(ts, pc, left.get(), op);
  pc->cursor += strlen(op.text);
  CheckLiteralTarget(ts, pc, left.get());
  NodeGuard value(ts, ts->ParseExpression(pc, op.level + 1, kParseWholeExpression));

  NodeGuard node(ts);
  if (TypeIs(type, "get_log_field")) {
    std::string field = left->GetSubnode(ts, "log_field_name")->GetStringValue(ts);
    node.reset(NewBuiltinNode(ts, "set_log_field"));
    AppendStringParameter(ts, node.get(), "log_field_name", field.c_str());
    NodeGuard old(ts, CloneDetached(ts, left.get()));
    NodeGuard joined(ts, NewConcatenation(ts, old, value));
    AppendParameter(ts, node.get(), joined, "set_value");
    left.reset(node.release());
    return;
  }
  MakeTarget(ts, left);
  if (TypeIs(CodeNodeType(ts, left.get()), "node_value")) {
    node.reset(NewCodeNode(ts, "concatenate_and_set"));
    MakeBuiltinNode(ts, node.get(), "set_node_value");
    NodeGuard target(ts, RequiredParameterCopy(ts, left.get(), "expression"));
    AppendParameter(ts, node.get(), target, "node");
    NodeGuard old(ts, CloneDetached(ts, left.get()));
    NodeGuard joined(ts, NewConcatenation(ts, old, value));
    AppendParameter(ts, node.get(), joined, "set_value");
  } else {
    node.reset(NewBuiltinNode(ts, "concatenate_and_set"));
    AppendParameter(ts, node.get(), left, "variable_name");
    AppendParameter(ts, node.get(), value, "set_value");
  }
  left.reset(node.release());
}

// "+=", "-=", "++", "--": set the target to its old value plus (or minus) the addend.
void BuildCompoundAssignment(ThreadStruct* ts, ParseCursor* pc, NodeGuard& left,
                             const ParserOperator& op) {
  const char* type = CodeNodeType(ts, left.get());
  if (TypeIs(type, "get_log_field") || IsDatabaseFilterCell(type))
    RaiseFieldCompoundAssignment(ts, pc, op);
  CheckAssignmentTarget(ts, pc, left.get(), op);
  CheckLiteralTarget(ts, pc, left.get());
  pc->cursor += strlen(op.text);
  const bool byOne = op.text[0] == op.text[1];
  NodeGuard addend(ts);
  if (byOne) {
    addend.reset(NewCodeNode(ts, "addend"));
    addend->nodeType = CONFIG_NODE_INT64;
    addend->SetInt64Value(ts, 1);
  } else {
    addend.reset(ts->ParseExpression(pc, kParseLevelAll + 1, kParseWholeExpression));
  }
  MakeTarget(ts, left);
  left->SetName(ts, "variable_name");
  const bool nodeTarget = TypeIs(CodeNodeType(ts, left.get()), "node_value");

  NodeGuard get(ts, NewCodeNode(ts, "get"));
  if (nodeTarget) {
    MakeBuiltinNode(ts, get.get(), "node_value");
    NodeGuard target(ts, RequiredParameterCopy(ts, left.get(), "expression"));
    AppendParameter(ts, get.get(), target, "node");
  } else {
    MakeBuiltinNode(ts, get.get(), "variable_value");
    NodeGuard name(ts, CloneDetached(ts, left.get()));
    name->scopeNode = pc->scope;
    AppendParameter(ts, get.get(), name, "variable_name");
  }
  NodeGuard arithmetic(ts, NewBuiltinNode(ts, op.builtin));
  AppendParameter(ts, arithmetic.get(), get, "value1");
  AppendParameter(ts, arithmetic.get(), addend, "value2");

  NodeGuard node(ts, NewCodeNode(ts, "set"));
  if (nodeTarget) {
    MakeBuiltinNode(ts, node.get(), "set_node_value");
    NodeGuard target(ts, RequiredParameterCopy(ts, left.get(), "expression"));
    AppendParameter(ts, node.get(), target, "node");
  } else {
    MakeBuiltinNode(ts, node.get(), "set");
    AppendParameter(ts, node.get(), left, "variable_name");
  }
  AppendParameter(ts, node.get(), arithmetic, "set_value");
  left.reset(node.release());
}

// The operators in the order they are tried: a longer text before its prefixes. Word
// operators are recognised by their letters alone. `then` and `else` end the loop of an
// `if` condition or branch without being consumed.
const ParserOperator kOperators[] = {
    {"@", kOperatorLevelAny, false, BuildNodeValue, "node_value"},
    {"==", 3, false, BuildInfix, "numerical_equal"},
    {"=", 0, false, BuildAssignment, "set"},
    {"!=", 3, false, BuildInfix, "numerical_not_equal"},
    {"<=", 4, false, BuildInfix, "numerical_less_than_or_equal"},
    {">=", 4, false, BuildInfix, "numerical_greater_than_or_equal"},
    {"<", 4, false, BuildInfix, "numerical_less_than"},
    {">", 4, false, BuildInfix, "numerical_greater_than"},
    {"eq", 3, false, BuildInfix, "string_equal"},
    {"ne", 3, false, BuildInfix, "string_not_equal"},
    {"le", 4, false, BuildInfix, "string_less_than_or_equal"},
    {"ge", 4, false, BuildInfix, "string_greater_than_or_equal"},
    {"lt", 4, false, BuildInfix, "string_less_than"},
    {"gt", 4, false, BuildInfix, "string_greater_than"},
    {"or", 1, false, BuildInfix, "or"},
    {"+=", 0, false, BuildCompoundAssignment, "add"},
    {"++", 7, false, BuildCompoundAssignment, "add"},
    {"-=", 0, false, BuildCompoundAssignment, "subtract"},
    {"--", 7, false, BuildCompoundAssignment, "subtract"},
    {"{", kOperatorLevelAny, false, BuildSubscript, "subnode_by_name"},
    {"?{", kOperatorLevelAny, false, BuildSubscript, "subnode_exists"},
    {"%", 6, false, BuildInfix, "modulus"},
    {"*", 6, false, BuildInfix, "multiply"},
    {"-", 5, false, BuildInfix, "subtract"},
    {".=", 0, false, BuildAppendAssignment, "concatenate_and_set"},
    {".", 5, false, BuildConcatenate, "concatenate"},
    {"and", 2, false, BuildInfix, "and"},
    {"then", kOperatorLevelAny, false, nullptr},
    {"else", kOperatorLevelAny, false, nullptr},
    {"matches_regexp", 4, true, BuildMatches, "matches_regexp"},
    {"matches", 4, true, BuildMatches, "matches"},
    {"within", 4, true, BuildWithin, "within"},
    {"/", 6, false, BuildInfix, "divide"},
    {"[", kOperatorLevelAny, false, BuildSubscript, "subnode_by_number"},
    {"+", 5, false, BuildInfix, "add"},
};

// ---- Special call forms ----

const SpecialForm kSpecialForms[] = {
    {"substr", 2, true, false},         {"index", 2, true, false},
    {"node_exists", 1, false, true},    {"node_as_string", 1, true, false},
    {"clone_node", 1, true, false},     {"num_subnodes", 1, false, true},
    {"sort", 2, true, false},           {"delete_node", 1, false, true},
    {"create_profile", 1, false, true}, {"debug_message", 1, false, false},
    {"error", 1, true, false},          {"print", 1, false, false},
    {"connect", 2, true, false},        {"ldap_search", 2, true, false},
};

}  // namespace

const SpecialForm* FindSpecialForm(const char* word) {
  const SpecialForm* form = nullptr;
  for (const SpecialForm& f : kSpecialForms) {
    if (strcmp(f.word, word) == 0) form = &f;
  }
  return form;
}

const ParserOperator* GetParserOperators(int* count) {
  *count = static_cast<int>(sizeof(kOperators) / sizeof(kOperators[0]));
  return kOperators;
}

bool ParsePrefixConstruct(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root) {
  const char* p = pc->cursor;
  const char c = *p;
  if (c == '!' || (AtText(p, "not") && !IsKeywordChar(p[3]))) {
    pc->cursor += c == '!' ? 1 : 3;
    NodeGuard operand(ts, ts->ParseExpression(pc, kParseLevelPostfix, kParseWholeExpression));
    MakeBuiltinNode(ts, root.get(), "not");
    AppendParameter(ts, root.get(), operand, "expression");
    return true;
  }
  if (c == '$') {
    // The variable's name is the operand's value when the code runs.
    pc->cursor++;
    NodeGuard operand(ts, ts->ParseExpression(pc, kParseLevelPostfix, kParseWholeExpression));
    std::string own = OwnText(ts, operand.get());
    if (!own.empty()) ts->CheckVariableReference(pc, own.c_str());
    const bool group = IsAllDigits(own);
    MakeBuiltinNode(ts, root.get(), group ? "numerical_variable_value" : "variable_value");
    AppendParameter(ts, root.get(), operand, group ? "variable_number" : "variable_name");
    root->scopeNode = pc->scope;
    return true;
  }
  if (c == '?' && p[1] != '{') {
    pc->cursor++;
    NodeGuard operand(ts, ts->ParseExpression(pc, kParseLevelPostfix, kParseWholeExpression));
    MakeBuiltinNode(ts, root.get(), "node_exists");
    AppendParameter(ts, root.get(), operand, "node");
    return true;
  }
  if (c == '-') {
    // Only a primary: -x{y} is (-x){y} and -a * b is (-a) * b.
    pc->cursor++;
    NodeGuard operand(ts, ts->ParseExpression(pc, kParseLevelPostfix, kParsePrimaryOnly));
    MakeBuiltinNode(ts, root.get(), "negate");
    AppendParameter(ts, root.get(), operand, "negated_value");
    root->scopeNode = pc->scope;
    return true;
  }
  return false;
}

void BuildVariableRead(ThreadStruct* ts, ParseCursor* pc, ConfigNode* node, const char* name) {
  ts->CheckVariableReference(pc, name);
  MakeBuiltinNode(ts, node, "variable_value");
  AppendStringParameter(ts, node, "variable_name", name);
  node->scopeNode = pc->scope;
}

void ParseNameConstruct(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root, const char* name) {
  if (ConfigNode* definition = FindSubroutineDefinition(ts, name)) {
    ParseSubroutineCall(ts, pc, root, name, definition);
    return;
  }
  if (pc->databaseFieldMode) {
    if (ParserFindDatabaseFieldNumber(ts, name) != -1) {
      MakeBuiltinNode(ts, root.get(), "database_field_value");
      AppendStringParameter(ts, root.get(), "database_field_name", name);
      return;
    }
  } else if (pc->logFieldMode) {
    if (strchr(name, '.') == nullptr && ParserFindLogFieldIndex(ts, name) != -1) {
      MakeBuiltinNode(ts, root.get(), "get_log_field");
      AppendStringParameter(ts, root.get(), "log_field_name", name);
      return;
    }
  } else if (ts->currentDatabaseFilterTable != nullptr) {
    if (ParseDatabaseFilterWord(ts, root, name)) return;
  }
  BuildVariableRead(ts, pc, root.get(), name);
}

ConstructEnd ParseSpecialForm(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root,
                              const ReservedWord& word) {
  const SpecialForm* form = FindSpecialForm(word.word);
  const TarvicBuiltinInfo& builtin = GetTarvicBuiltin(word.builtin);
  if (form == nullptr) {
    RaiseInternal(ts, sstring("Internal: no call form for '") + word.word + "'", __FILE__, __LINE__);
  }
  if (*pc->cursor != '(') RAISE_EXPECTED_CHARACTER(ts, pc, '(');

  if (form->group) {
    // The "(" is not taken by the word: the group to its ")" is one primary, so its
    // inside is a statement list.
    NodeGuard group(ts, ts->ParseExpression(pc, kParseLevelAll, kParsePrimaryOnly));
    MakeBuiltinNode(ts, root.get(), builtin.name);
    AppendParameter(ts, root.get(), group, builtin.parameters[0]);
    return ConstructEnd::kOperators;
  }

  pc->cursor++;
  MakeBuiltinNode(ts, root.get(), builtin.name);
  const bool isSort = strcmp(word.word, "sort") == 0;
  for (int i = 0; i < form->required; i++) {
    if (i > 0) RequireCharacter(ts, pc, ',');
    const int mode = (isSort && i == 0) ? kParsePrimaryOnly : kParseWholeExpression;
    NodeGuard argument(ts, ts->ParseExpression(pc, kParseLevelAll, mode));
    AppendParameter(ts, root.get(), argument, builtin.parameters[i]);
  }
  if (form->optional) {
    ts->SkipWhitespaceAndComments(pc);
    if (*pc->cursor == ',') {
      pc->cursor++;
      NodeGuard argument(ts, ts->ParseExpression(pc, kParseLevelAll, kParseWholeExpression));
      AppendParameter(ts, root.get(), argument, builtin.parameters[form->required]);
    }
  }
  RequireCharacter(ts, pc, ')');

  if (strcmp(word.word, "debug_message") == 0 && !ProcessDebugForParse()) {
    // Outside debug mode the message is never shown, so it is not kept either.
    ConfigNode* message = root->GetSubnode(ts, "message");
    root->RemoveSubnode(ts, message);
    delete_ConfigNode(ts, message);
    AppendStringParameter(ts, root.get(), "message", "");
  }
  return ConstructEnd::kOperators;
}

bool IsTypeWord(const char* word) {
  static const char* const kTypeWords[] = {"int", "float", "bool", "string", "table", "data", "node"};
  for (const char* w : kTypeWords) {
    if (strcmp(w, word) == 0) return true;
  }
  return false;
}

void DeclareParseLocal(ThreadStruct* ts, const char* name, const char* typeWord) {
  if (ts->parseLocalContext == nullptr) ts->parseLocalContext = NewCodeNode(ts, "parse_local_context");
  ConfigNode* context = ts->parseLocalContext;
  if (ConfigNode* old = context->FindDirectSubnode(ts, name, strlen(name))) context->DeleteNode(ts, old);
  ConfigNode* entry = new_ConfigNode_child(ts, context, name, true, true);
  if (strcmp(typeWord, "int") == 0) {
    entry->nodeType = CONFIG_NODE_INT64;
    entry->SetInt64Value(ts, 0);
  } else if (strcmp(typeWord, "float") == 0) {
    entry->nodeType = CONFIG_NODE_FLOAT;
    entry->SetFloatValue(ts, 0);
  } else if (strcmp(typeWord, "bool") == 0) {
    entry->nodeType = CONFIG_NODE_BOOL;
    entry->SetBoolValue(ts, false);
  } else if (strcmp(typeWord, "table") == 0) {
    entry->nodeType = CONFIG_NODE_TABLE;
    entry->SetTableValue(ts, nullptr);
  } else if (strcmp(typeWord, "data") == 0) {
    entry->nodeType = CONFIG_NODE_DATA;
    entry->SetDataValue(ts, nullptr);
  } else if (strcmp(typeWord, "node") == 0) {
    entry->nodeType = CONFIG_NODE_NODE;
    entry->SetNodeValue(ts, nullptr);
  }
}
