// Subroutines: a definition stores its parsed body under volatile.local while the text is
// parsed; a call is expanded by the parser into the steps that pass the arguments, enter
// a new context, declare the parameters, evaluate the stored body and leave again.

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "tarvic/parser_internal.h"
#include "tarvic/subroutine_body_check.h"

namespace {

// The node volatile.local (made when create is set and it is missing), or null.
ConfigNode* LocalDefinitions(ThreadStruct* ts, bool create) {
  GlobalsStruct* gs = ts->gs;
  if (gs == nullptr || gs->volatileRoot == nullptr) {
    if (!create) return nullptr;
    RaiseInternal(ts, "Internal: no volatile node for subroutine definitions", __FILE__, __LINE__);
  }
  ConfigNode* local = gs->volatileRoot->FindDirectSubnode(ts, "local", 5);
  if (local == nullptr && create) local = new_ConfigNode_child(ts, gs->volatileRoot, "local", true, true);
  return local;
}

// A definition that fails leaves nothing behind: the subroutine's own parse-local
// context is freed and the one set aside is put back, the node under volatile.local
// that the failed definition made is removed, and a definition it was replacing comes
// back. On success the replaced definition is freed.
class DefinitionScope {
 public:
  explicit DefinitionScope(ThreadStruct* ts) : ts_(ts), savedContext_(ts->parseLocalContext) {
    ts_->parseLocalContext = nullptr;
  }
  ~DefinitionScope() {
    try {
      if (ts_->parseLocalContext != nullptr) delete_ConfigNode(ts_, ts_->parseLocalContext);
      ts_->parseLocalContext = savedContext_;
      if (!done_) {
        if (installed_ != nullptr) {
          local_->RemoveSubnode(ts_, installed_);
          delete_ConfigNode(ts_, installed_);
        }
        if (previous_ != nullptr) local_->AddSubnode(ts_, previous_);
      } else if (previous_ != nullptr) {
        delete_ConfigNode(ts_, previous_);
      }
    } catch (...) {
      // Runs while a raise unwinds; a second error here must not end the process.
      ts_->parseLocalContext = savedContext_;
    }
  }
  DefinitionScope(const DefinitionScope&) = delete;
  DefinitionScope& operator=(const DefinitionScope&) = delete;

  // Takes an existing definition of the name out of volatile.local (kept until the new
  // one stands).
  void SetAsidePrevious(ConfigNode* local, ConfigNode* previous) {
    local_ = local;
    previous_ = previous;
    local->RemoveSubnode(ts_, previous);
  }
  // The node now under volatile.local for the name being defined.
  void Installed(ConfigNode* local, ConfigNode* node) {
    local_ = local;
    installed_ = node;
  }
  void Done() { done_ = true; }

 private:
  ThreadStruct* ts_;
  ConfigNode* savedContext_;
  ConfigNode* local_ = nullptr;
  ConfigNode* previous_ = nullptr;
  ConfigNode* installed_ = nullptr;
  bool done_ = false;
};

std::string ParseIdentifierText(ThreadStruct* ts, ParseCursor* pc) {
  NodeGuard node(ts, ts->ParseExpression(pc, kParseLevelAll, kParseIdentifier));
  return node->GetStringValue(ts);
}

// The parameter list "(T1 P1, T2 P2 ...)" after the name; the cursor is on its "(".
void ParseParameterList(ThreadStruct* ts, ParseCursor* pc, ConfigNode* parameters) {
  pc->cursor++;
  for (;;) {
    std::string type = ParseIdentifierText(ts, pc);
    std::string name = ParseIdentifierText(ts, pc);
    if (name.empty())
      RAISE_SYNTAX_ERROR(ts, pc, "Missing type or name in subroutine parameters definition");
    if (!IsTypeWord(type.c_str())) RAISE_SYNTAX_ERROR(ts, pc, sstring("Unknown type ") + type.c_str());
    ConfigNode* parameter = new_ConfigNode_child(ts, parameters, name.c_str(), true, true);
    new_ConfigNode_child_with_value(ts, parameter, "parameter_type", true, true, type.c_str());
    DeclareParseLocal(ts, name.c_str(), type.c_str());
    ts->SkipWhitespaceAndComments(pc);
    const char c = *pc->cursor;
    if (c == ',') {
      pc->cursor++;
      continue;
    }
    if (c == ')') {
      pc->cursor++;
      return;
    }
    RAISE_EXPECTED_CHARACTER(ts, pc, (c == 0 || c == '}') ? ')' : ',');
  }
}

// The fixed names of the steps a call is expanded into, measured and hashed once.
struct StepNames {
  PreparedNodeName type{"type"};
  PreparedNodeName subroutineCall{"subroutine_call"};
  PreparedNodeName concatenate{"concatenate"};
  PreparedNodeName expressions{"expressions"};
  PreparedNodeName setByReference{"set_by_reference"};
  PreparedNodeName variableName{"variable_name"};
  PreparedNodeName nodeType{"node_type"};
  PreparedNodeName enterContext{"enter_context"};
  PreparedNodeName subroutineName{"subroutine_name"};
  PreparedNodeName callerNode{"caller_source_file_node"};
  PreparedNodeName callerLine{"caller_source_file_line_number"};
  PreparedNodeName define{"define"};
  PreparedNodeName defineLocalVariable{"define_local_variable"};
  PreparedNodeName variableType{"variable_type"};
  PreparedNodeName set{"set"};
  PreparedNodeName setValue{"set_value"};
  PreparedNodeName variableValue{"variable_value"};
  PreparedNodeName evaluate{"evaluate"};
  PreparedNodeName evaluateNode{"evaluate_node"};
  PreparedNodeName node{"node"};
  PreparedNodeName leaveContext{"leave_context"};
};

const StepNames& Names() {
  static const StepNames names;
  return names;
}

// A new built-in node named name with the given type: what NewCodeNode and
// MakeBuiltinNode make of a fresh node (its empty value's stamp renewed, then its `type`).
ConfigNode* NewStep(ThreadStruct* ts, const PreparedNodeName& name, const PreparedNodeName& type) {
  NodeGuard node(ts, new_ConfigNode_prepared(ts, nullptr, name, "", 0));
  node->TouchGeneration();
  new_ConfigNode_prepared(ts, node.get(), Names().type, type.text, type.length);
  return node.release();
}

// A string constant named name appended to node (made parentless, then added, as
// AppendParameter adds a parameter already named so).
void AppendString(ThreadStruct* ts, ConfigNode* node, const PreparedNodeName& name, const std::string& text) {
  new_ConfigNode_prepared(ts, node, name, text.data(), text.size());
}

void AppendInt(ThreadStruct* ts, ConfigNode* node, const PreparedNodeName& name, int64_t value) {
  NodeGuard parameter(ts, new_ConfigNode_prepared(ts, nullptr, name, "", 0));
  parameter->nodeType = CONFIG_NODE_INT64;
  parameter->SetInt64Value(ts, value);
  node->AddSubnode(ts, parameter.release());
}

void AppendStep(ThreadStruct* ts, ConfigNode* expressions, NodeGuard& step) {
  expressions->AddSubnode(ts, step.release());
}

// The placeholders of the definitions whose bodies this thread is parsing now: a
// definition inside a body may not replace (and free) the node its enclosing definition
// is still building.
thread_local std::vector<ConfigNode*> definitionsInProgress;

class DefinitionInProgress {
 public:
  explicit DefinitionInProgress(ConfigNode* placeholder) { definitionsInProgress.push_back(placeholder); }
  ~DefinitionInProgress() { definitionsInProgress.pop_back(); }
  DefinitionInProgress(const DefinitionInProgress&) = delete;
  DefinitionInProgress& operator=(const DefinitionInProgress&) = delete;
};

bool IsInProgress(ConfigNode* node) {
  for (ConfigNode* p : definitionsInProgress) {
    if (p == node) return true;
  }
  return false;
}

// The definitions that calls on this thread are running now, innermost last.
thread_local std::vector<ConfigNode*> runningDefinitions;

bool IsRunning(ConfigNode* node) {
  for (ConfigNode* p : runningDefinitions) {
    if (p == node) return true;
  }
  return false;
}

}  // namespace

RunningSubroutine::RunningSubroutine(ConfigNode* definition) { runningDefinitions.push_back(definition); }

RunningSubroutine::~RunningSubroutine() { runningDefinitions.pop_back(); }

ConfigNode* FindSubroutineDefinition(ThreadStruct* ts, const char* name) {
  if (CurrentSubroutineBodyReplay() != nullptr) return ReplayedSubroutineDefinition(ts, name);
  ConfigNode* local = LocalDefinitions(ts, false);
  if (local == nullptr) return nullptr;
  return local->FindDirectSubnode(ts, name, strlen(name));
}

ConfigNode* SubroutineDefinitionsNode(ThreadStruct* ts) { return LocalDefinitions(ts, false); }

ConstructEnd ParseSubroutineDefinition(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root,
                                       const ReservedWord& word) {
  DefinitionScope scope(ts);
  RequireCharacter(ts, pc, '(');
  ts->SkipWhitespaceAndComments(pc);
  const char* nameStart = pc->cursor;
  const std::string name = ParseIdentifierText(ts, pc);
  if (name.empty()) RAISE_SYNTAX_ERROR(ts, pc, "$lang_messages.ERROR_MISSING_SUBROUTINE_NAME");
  if (name.find('.') != std::string::npos) {
    // A call finds its definition as a subnode of volatile.local by the name, but runs it
    // through the dotted path volatile.local.NAME, which a point in the name would split;
    // a path would also reach past volatile.local. So the name is one word.
    SetVolatileParameter(ts, "subroutine_name", name.c_str());
    pc->cursor = nameStart;
    RAISE_SYNTAX_ERROR(ts, pc, "$lang_messages.ERROR_SUBROUTINE_NAME_WITH_POINT");
  }
  ts->SkipWhitespaceAndComments(pc);

  NodeGuard parameters(ts);
  if (*pc->cursor == '(') {
    parameters.reset(NewCodeNode(ts, "subroutine_parameters"));
    ParseParameterList(ts, pc, parameters.get());
  }

  // The name is known (with its parameters) while the body is parsed, so the body may
  // call itself.
  ConfigNode* local = LocalDefinitions(ts, true);
  if (ConfigNode* previous = local->FindDirectSubnode(ts, name.c_str(), name.size())) {
    if (IsInProgress(previous)) {
      pc->cursor = nameStart;
      RAISE_SYNTAX_ERROR(ts, pc, sstring("The subroutine ") + MessageSafe(name.c_str()) +
                                     " is defined again inside its own definition");
    }
    if (IsRunning(previous)) {
      pc->cursor = nameStart;
      RAISE_SYNTAX_ERROR(ts, pc, sstring("The subroutine ") + MessageSafe(name.c_str()) +
                                     " is defined again while a call runs it");
    }
    scope.SetAsidePrevious(local, previous);
  }
  ConfigNode* placeholder = new_ConfigNode_child(ts, local, name.c_str(), true, true);
  scope.Installed(local, placeholder);
  if (parameters) placeholder->AddSubnode(ts, parameters.release());
  DefinitionInProgress inProgress(placeholder);

  RequireCharacter(ts, pc, ',');
  const SubroutineBodyObserver observer = GetSubroutineBodyObserver();
  if (observer != nullptr) observer(ts, *pc, true);
  if (GetSubroutineBodyDeferral()) {
    // A body the check accepts is kept as text, built when first read.
    SubroutineBodyRecord record;
    if (RecogniseSubroutineBody(ts, *pc, &record) && DeferSubroutineBody(ts, *pc, record, placeholder)) {
      pc->cursor = record.end;
      ts->sourceFileLine = record.endLine;
      RequireCharacter(ts, pc, ')');
      scope.Done();
      (void)root;
      (void)word;
      return ConstructEnd::kOperators;
    }
  }
  NodeGuard body(ts, ts->ParseExpression(pc, kParseLevelAll, kParseWholeExpression));
  if (observer != nullptr) observer(ts, *pc, false);

  ConfigNode* parameterList =
      placeholder->FindDirectSubnode(ts, "subroutine_parameters", strlen("subroutine_parameters"));
  if (parameterList != nullptr) {
    placeholder->RemoveSubnode(ts, parameterList);
    parameters.reset(parameterList);
  }
  local->RemoveSubnode(ts, placeholder);
  scope.Installed(local, nullptr);
  delete_ConfigNode(ts, placeholder);

  body->SetName(ts, name.c_str());
  if (parameters) body->AddSubnode(ts, parameters.release());
  ConfigNode* definition = body.release();
  local->AddSubnode(ts, definition);
  scope.Installed(local, definition);

  RequireCharacter(ts, pc, ')');
  scope.Done();
  // The construct itself is the empty string constant: root stays as it is.
  (void)root;
  (void)word;
  return ConstructEnd::kOperators;
}

void ParseSubroutineCall(ThreadStruct* ts, ParseCursor* pc, NodeGuard& root, const char* calledName,
                         ConfigNode* definition) {
  const std::string name = calledName;
  const bool debugging = ParsingDebugForParse();
  // The paths the steps name, built in one buffer: a call makes several per parameter.
  // Where a parameter is parked, volatile.subroutine_parameters.NAME.PARAMETER, stays in
  // it up to the parameter's name.
  static constexpr char kParked[] = "volatile.subroutine_parameters.";
  std::string path;
  path.reserve(sizeof kParked + name.size() + 32);
  path.assign(kParked).append(name).push_back('.');
  const size_t parkedLength = path.size();
  auto parkedPath = [&](const std::string& parameter) -> const std::string& {
    path.resize(parkedLength);
    path.append(parameter);
    return path;
  };

  // The parameters as the definition stands now: names and type words.
  std::vector<std::pair<std::string, std::string>> parameters;
  if (ConfigNode* list = definition->FindDirectSubnode(ts, "subroutine_parameters",
                                                       strlen("subroutine_parameters"))) {
    for (int64_t i = 0; i < list->SubnodeCount(); i++) {
      ConfigNode* p = list->SubnodeAt(i);
      ConfigNode* type = p->FindDirectSubnode(ts, "parameter_type", strlen("parameter_type"));
      parameters.emplace_back(p->GetName(), type != nullptr ? type->GetStringValue(ts) : "");
    }
  }

  ts->SkipWhitespaceAndComments(pc);
  const StepNames& names = Names();
  NodeGuard call(ts, NewStep(ts, names.subroutineCall, names.concatenate));
  ConfigNode* expressions = new_ConfigNode_prepared(ts, call.get(), names.expressions, "", 0);
  if (debugging) ts->AddParseDebugNode(expressions, ("Calling subroutine '" + name + "'\n").c_str());

  if (!parameters.empty()) {
    RequireCharacter(ts, pc, '(');
    for (size_t i = 0; i < parameters.size(); i++) {
      const std::string& p = parameters[i].first;
      if (i > 0) RequireCharacter(ts, pc, ',');
      if (debugging)
        ts->AddParseDebugNode(expressions, ("Setting subroutine parameter '" + p + "'\n").c_str());
      NodeGuard argument(ts, ts->ParseExpression(pc, kParseLevelAll, kParseWholeExpression));
      NodeGuard step(ts, NewStep(ts, names.setByReference, names.setByReference));
      AppendString(ts, step.get(), names.variableName, parkedPath(p));
      AppendParameter(ts, step.get(), argument, names.setValue.text, names.setValue.length);
      AppendInt(ts, step.get(), names.nodeType, SetTypeFromTypeName(ts, parameters[i].second.c_str()));
      AppendStep(ts, expressions, step);
      if (debugging)
        ts->AddParseDebugNode(expressions, ("Set subroutine parameter '" + p + "'\n").c_str());
    }
    RequireCharacter(ts, pc, ')');
  } else if (*pc->cursor == '(') {
    pc->cursor++;
    ts->SkipWhitespaceAndComments(pc);
    RequireCharacter(ts, pc, ')');
  }

  NodeGuard enter(ts, NewStep(ts, names.enterContext, names.enterContext));
  AppendString(ts, enter.get(), names.subroutineName, name);
  NodeGuard caller(ts, new_ConfigNode_prepared(ts, nullptr, names.callerNode, "", 0));
  caller->nodeType = CONFIG_NODE_NODE;
  caller->SetNodeValue(ts, ts->sourceFileNode);
  enter->AddSubnode(ts, caller.release());
  AppendInt(ts, enter.get(), names.callerLine, ts->sourceFileLine);
  AppendStep(ts, expressions, enter);

  for (const auto& [p, type] : parameters) {
    NodeGuard define(ts, NewStep(ts, names.define, names.defineLocalVariable));
    AppendString(ts, define.get(), names.variableName, p);
    AppendString(ts, define.get(), names.variableType, type);
    AppendStep(ts, expressions, define);

    NodeGuard set(ts, NewStep(ts, names.set, names.set));
    AppendString(ts, set.get(), names.variableName, p);
    NodeGuard value(ts, NewStep(ts, names.setValue, names.variableValue));
    AppendString(ts, value.get(), names.variableName, parkedPath(p));
    set->AddSubnode(ts, value.release());
    AppendStep(ts, expressions, set);
  }

  NodeGuard evaluate(ts, NewStep(ts, names.evaluate, names.evaluateNode));
  AppendString(ts, evaluate.get(), names.node, path.assign("volatile.local.").append(name));
  AppendStep(ts, expressions, evaluate);
  NodeGuard leave(ts, NewStep(ts, names.leaveContext, names.leaveContext));
  AppendString(ts, leave.get(), names.subroutineName, name);
  AppendStep(ts, expressions, leave);
  if (debugging) ts->AddParseDebugNode(expressions, ("Done calling subroutine '" + name + "'\n").c_str());

  root.reset(call.release());
}
