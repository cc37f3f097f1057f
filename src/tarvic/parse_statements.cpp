// Statements of the Tarvic parser: if, for, while, foreach, next, last, return,
// declarations (which add to the parse-local context), session, entire_line and include
// (which parses and runs another node's text while the including text is parsed).

#include <cstring>
#include <string>

#include "config/config_node.h"
#include "core/thread_struct.h"
#include "tarvic/code_evaluation.h"
#include "tarvic/parser_internal.h"
#include "tarvic/source_place.h"

namespace {

ConfigNode* ParseWhole(ThreadStruct* ts, ParseCursor* pc) {
  return ts->ParseExpression(pc, kParseLevelAll, kParseWholeExpression);
}

void AppendWhole(ThreadStruct* ts, ParseCursor* pc, ConfigNode* node, const char* parameter) {
  NodeGuard argument(ts, ParseWhole(ts, pc));
  AppendParameter(ts, node, argument, parameter);
}

bool IsStatementBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void ParseIf(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root) {
  MakeBuiltinNode(ts, root.get(), "if");
  AppendWhole(ts, pc, root.get(), "condition");  // its operator loop stops at `then`
  ts->SkipWhitespaceAndComments(pc);
  if (*pc->cursor == ';') {
    pc->cursor++;
    ts->SkipWhitespaceAndComments(pc);
  }
  if (!AtWord(pc->cursor, "then")) RAISE_SYNTAX_ERROR(ts, pc, "$lang_messages.ERROR_MISSING_THEN");
  pc->cursor += 4;
  ts->SkipWhitespaceAndComments(pc);
  AppendWhole(ts, pc, root.get(), "then");

  ts->SkipWhitespaceAndComments(pc);
  const char* semicolon = nullptr;
  int64_t semicolonLine = 0;
  if (*pc->cursor == ';') {
    semicolon = pc->cursor;
    semicolonLine = ts->sourceFileLine;
    pc->cursor++;
    ts->SkipWhitespaceAndComments(pc);
  }
  if (strncmp(pc->cursor, "else", 4) == 0 && IsStatementBlank(pc->cursor[4])) {
    pc->cursor += 4;
    ts->SkipWhitespaceAndComments(pc);
    AppendWhole(ts, pc, root.get(), "else");
  } else if (semicolon != nullptr) {
    // No else-branch: the ";" ends the statement for the statement list.
    pc->cursor = semicolon;
    ts->sourceFileLine = semicolonLine;
  }
}

void ParseFor(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root) {
  MakeBuiltinNode(ts, root.get(), "for");
  ts->SkipWhitespaceAndComments(pc);
  RequireCharacter(ts, pc, '(');
  AppendWhole(ts, pc, root.get(), "initialization");
  RequireCharacter(ts, pc, ';');
  AppendWhole(ts, pc, root.get(), "condition");
  RequireCharacter(ts, pc, ';');
  AppendWhole(ts, pc, root.get(), "continuation");
  RequireCharacter(ts, pc, ')');
  AppendWhole(ts, pc, root.get(), "action");
}

void ParseWhile(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root) {
  MakeBuiltinNode(ts, root.get(), "while");
  ts->SkipWhitespaceAndComments(pc);
  RequireCharacter(ts, pc, '(');
  AppendWhole(ts, pc, root.get(), "condition");
  RequireCharacter(ts, pc, ')');
  AppendWhole(ts, pc, root.get(), "action");
}

void ParseForeach(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root) {
  MakeBuiltinNode(ts, root.get(), "foreach");
  NodeGuard iterator(ts, ts->ParseExpression(pc, kParseLevelAll, kParseIdentifier));
  std::string name = iterator->GetStringValue(ts);
  if (!name.empty()) ts->CheckVariableReference(pc, name.c_str());
  AppendParameter(ts, root.get(), iterator, "iterator");
  NodeGuard node(ts, ts->ParseExpression(pc, kParseLevelAll, kParsePrimaryOnly));
  AppendParameter(ts, root.get(), node, "node");
  AppendWhole(ts, pc, root.get(), "action");
}

void ParseSessionConstruct(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root) {
  const char* type = nullptr;
  const char* parameter = nullptr;
  if (strncmp(pc->cursor, " contains ", 10) == 0) {
    type = "session_contains";
    parameter = "page_name";
    pc->cursor += 9;
  } else if (strncmp(pc->cursor, " start ", 7) == 0) {
    type = "session_start";
    parameter = "start_time";
    pc->cursor += 6;
  } else {
    RAISE_SYNTAX_ERROR(ts, pc, "Expected 'start' or 'contains' after 'session'");
  }
  NodeGuard node(ts, NewCodeNode(ts, type));
  MakeBuiltinNode(ts, node.get(), type);
  AppendWhole(ts, pc, node.get(), parameter);
  root.reset(node.release());
}

// Pops the include list also when the included text fails.
class IncludeLevel {
 public:
  IncludeLevel(ThreadStruct* ts, ConfigNode* node) : ts_(ts) { ts_->includeStack.push_back(node); }
  ~IncludeLevel() { ts_->includeStack.pop_back(); }
  IncludeLevel(const IncludeLevel&) = delete;
  IncludeLevel& operator=(const IncludeLevel&) = delete;

 private:
  ThreadStruct* ts_;
};

// Texts included inside included texts, at most this deep.
constexpr size_t kMaximumIncludeDepth = 100;

void ParseInclude(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root) {
  std::string name;
  {
    NodeGuard expression(ts, ts->ParseExpression(pc, kParseLevelAll, kParsePrimaryOnly));
    NodeGuard value(ts, EvaluateParsedCode(ts, expression.get(), false));
    name = value->GetStringValue(ts);
  }
  ConfigNode* included = ts->ResolveVariableName(pc, name.c_str(), pc->scope, false, nullptr);
  if (ts->sourceFileNode == nullptr)
    RaiseInternal(ts, "Internal: sourceFileNode=NULL during include", __FILE__, __LINE__);

  // A text that includes itself, directly or through others, would be parsed without end.
  for (ConfigNode* open : ts->includeStack) {
    if (open == included) {
      RAISE_SYNTAX_ERROR(ts, pc,
                         sstring("The text of '") + MessageSafe(included->GetFullName(ts)) +
                             "' includes itself");
    }
  }
  if (ts->includeStack.size() >= kMaximumIncludeDepth)
    RAISE_SYNTAX_ERROR(ts, pc, "Included texts are nested too deeply");
  IncludeLevel level(ts, included);

  // The included text is kept by its node; copy it, since running it may change nodes.
  std::string text = included->GetStringValue(ts);
  ParseCursor includedCursor(text.c_str(), included, pc->scope);
  includedCursor.refuseParseTimeCode = pc->refuseParseTimeCode;
  NodeGuard code(ts);
  {
    // The included node is the source place while its text is parsed (an error in it is
    // reported there when it is raised); the includer's place is back afterwards.
    SourcePlace place(ts, included);
    code.reset(ParseInfixStatements(ts, &includedCursor));
    if (*includedCursor.cursor != 0) {
      // What follows the statements would otherwise be dropped without a word.
      RAISE_SYNTAX_ERROR(ts, &includedCursor, "Unknown operator in expression");
    }
  }
  NodeGuard result(ts, EvaluateParsedCode(ts, code.get(), false));
  // The construct itself is the empty string constant: root stays as it is.
  (void)root;
}

}  // namespace

ConstructEnd ParseStatementConstruct(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root,
                                     const ReservedWord& word) {
  const char* w = word.word;
  if (strcmp(w, "if") == 0) {
    ParseIf(ts, pc, root);
  } else if (strcmp(w, "for") == 0) {
    ParseFor(ts, pc, root);
  } else if (strcmp(w, "while") == 0) {
    ParseWhile(ts, pc, root);
  } else if (strcmp(w, "foreach") == 0) {
    ParseForeach(ts, pc, root);
  } else if (strcmp(w, "next") == 0 || strcmp(w, "last") == 0 || strcmp(w, "return") == 0) {
    MakeBuiltinNode(ts, root.get(), w);
  } else if (strcmp(w, "session") == 0) {
    ParseSessionConstruct(ts, pc, root);
  } else if (strcmp(w, "entire_line") == 0) {
    MakeBuiltinNode(ts, root.get(), "current_log_line");
  } else if (strcmp(w, "include") == 0) {
    ParseInclude(ts, pc, root);
  } else {
    RaiseInternal(ts, sstring("Internal: no parser for the statement '") + w + "'", __FILE__, __LINE__);
  }
  return ConstructEnd::kOperators;
}

ConstructEnd ParseDeclaration(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root,
                              const ReservedWord& word) {
  // The declarations and set nodes in source order; the `do_all` list is made when a
  // second declarator or the first value comes.
  NodeGuard single(ts);
  NodeGuard list(ts);
  ConfigNode* actions = nullptr;
  auto ensureList = [&]() {
    if (list) return;
    list.reset(NewCodeNode(ts, "declarations"));
    MakeBuiltinNode(ts, list.get(), "do_all");
    actions = new_ConfigNode_child(ts, list.get(), "actions", true, true);
    if (single) actions->AddSubnode(ts, single.release());
  };
  for (bool first = true;; first = false) {
    if (!first) ensureList();
    NodeGuard nameNode(ts, ts->ParseExpression(pc, kParseLevelAll, kParseIdentifier));
    std::string name = nameNode->GetStringValue(ts);
    nameNode.reset();
    if (name.empty()) {
      SetVolatileParameter(ts, "declared_type", word.word);
      RAISE_SYNTAX_ERROR(ts, pc, "$lang_messages.ERROR_MISSING_DECLARED_NAME");
    }

    static const PreparedNodeName kVariableName("variable_name");
    static const PreparedNodeName kVariableType("variable_type");
    NodeGuard declaration(ts, NewCodeNode(ts, "declaration"));
    MakeBuiltinNode(ts, declaration.get(), "define_local_variable");
    new_ConfigNode_prepared(ts, declaration.get(), kVariableName, name.data(), strlen(name.c_str()));
    new_ConfigNode_prepared(ts, declaration.get(), kVariableType, word.word, strlen(word.word));
    if (list) actions->AddSubnode(ts, declaration.release());
    else single.reset(declaration.release());
    DeclareParseLocal(ts, name.c_str(), word.word);

    ts->SkipWhitespaceAndComments(pc);
    if (*pc->cursor == '=') {
      pc->cursor++;
      ensureList();
      NodeGuard value(ts, ts->ParseExpression(pc, kParseLevelAll + 1, kParseWholeExpression));
      NodeGuard set(ts, NewCodeNode(ts, "set"));
      MakeBuiltinNode(ts, set.get(), "set");
      new_ConfigNode_prepared(ts, set.get(), kVariableName, name.data(), strlen(name.c_str()));
      AppendParameter(ts, set.get(), value, "set_value");
      actions->AddSubnode(ts, set.release());
    }
    ts->SkipWhitespaceAndComments(pc);
    if (*pc->cursor != ',') break;
    pc->cursor++;
  }
  root.reset(list ? list.release() : single.release());
  return ConstructEnd::kReturnNow;
}
