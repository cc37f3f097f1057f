// String expansion and prepare_for_final_output.

#include "tarvic/builtins_expand.h"

#include <cstring>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/config_node_parse.h"
#include "tarvic/expression_cache.h"
#include "tarvic/source_place.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// One piece of the working text. Live text is the configuration's own and is scanned
// by the next pass; literal text was substituted and is final.
struct Segment {
  std::string text;
  bool live;
  // Where the references of a live piece are looked up: beside the node it came from.
  ConfigNode* scope = nullptr;
};
using Segments = std::vector<Segment>;

void Append(Segments& out, const std::string& text, bool live, ConfigNode* scope = nullptr) {
  if (text.empty()) return;
  if (!live) scope = nullptr;
  if (!out.empty() && out.back().live == live && out.back().scope == scope) {
    out.back().text += text;
  } else {
    out.push_back(Segment{text, live, scope});
  }
}

struct TextFacts {
  bool escapes = false;     // "\$", "\{=" or "=\}"
  bool code = false;        // "{="
  bool references = false;  // a "$" that is neither escaped nor the last character
};

TextFacts Scan(const Segments& segments) {
  TextFacts facts;
  for (const Segment& s : segments) {
    if (!s.live) continue;
    const char* p = s.text.c_str();
    for (; *p; p++) {
      if (p[0] == '\\' && p[1] == '$') {
        facts.escapes = true;
        p++;
      } else if (p[0] == '\\' && p[1] == '{' && p[2] == '=') {
        facts.escapes = true;
        p += 2;
      } else if (p[0] == '=' && p[1] == '\\' && p[2] == '}') {
        facts.escapes = true;
        p += 2;
      } else if (p[0] == '{' && p[1] == '=') {
        facts.code = true;
      } else if (p[0] == '$' && p[1] != 0) {
        facts.references = true;
      }
    }
  }
  return facts;
}

// "\$" -> "$", "\{=" -> "{=", "=\}" -> "=}"; everything else, other backslashes
// included, is copied. Values stored for messages carry these escapes (errors.h), so the
// final text of every piece is unescaped.
std::string Unescape(const std::string& text) {
  std::string out;
  const char* p = text.c_str();
  for (; *p; p++) {
    if (p[0] == '\\' && (p[1] == '$' || (p[1] == '{' && p[2] == '='))) continue;
    if (p[0] == '=' && p[1] == '\\' && p[2] == '}') {
      out += "=}";
      p += 2;
      continue;
    }
    out.push_back(*p);
  }
  return out;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The text of a reference and whether it is live (a configuration text).
std::string ReferenceValue(ThreadStruct* ts, const std::string& name, ConfigNode* scope, bool& live,
                           ConfigNode*& origin) {
  live = false;
  origin = nullptr;
  if (name.empty()) return "(EMPTYVARNAME)";
  bool digits = true;
  for (char c : name) {
    if (c < '0' || c > '9') digits = false;
  }
  if (digits) return MatchGroupText(ts, atoll(name.c_str())).text;
  ConfigNode* variable = ts->ResolveVariableName(nullptr, name.c_str(), scope, false, "expression");
  if (variable->parentNode == nullptr && strncmp(name.c_str(), "lang_stats.field_labels", 23) == 0 &&
      IsConfigurationText(ts, variable) == false && variable != ts->gs->root) {
    // A value made up by the look-up (a missing field label): freed here.
    std::string text = variable->GetStringValue(ts);
    delete_ConfigNode(ts, variable);
    return text;
  }
  live = variable->nodeType == CONFIG_NODE_STRING && IsConfigurationText(ts, variable);
  origin = variable->parentNode;
  return variable->GetStringValue(ts);
}

// What the references of one expansion have inserted so far. A value that refers to
// itself more than once doubles the text with every pass, so the insertions are capped
// well before the pass limit would end them.
struct ExpansionBudget {
  ConfigNode* value;  // the value being expanded, named in the error
  int64_t insertions = 0;
  int64_t insertedBytes = 0;
};

[[noreturn]] void RaiseExpansionTooLarge(ThreadStruct* ts, ConfigNode* value) {
  std::string start = value->nodeType == CONFIG_NODE_STRING ? value->GetStringValue(ts) : "";
  if (start.size() > 60) start = start.substr(0, 60) + "...";
  SetErrorParameter(ts, 1, sstring(start.c_str()));
  SetErrorParameter(ts, 2, sstring(std::to_string(kMaximumExpansionInsertions).c_str()));
  SetErrorParameter(ts, 3, sstring(std::to_string(kMaximumExpansionInsertedBytes).c_str()));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_EXPANSION_TOO_LARGE");
}

void ChargeInsertion(ThreadStruct* ts, ExpansionBudget* budget, size_t bytes) {
  if (budget == nullptr) return;
  budget->insertions++;
  budget->insertedBytes += static_cast<int64_t>(bytes);
  if (budget->insertions > kMaximumExpansionInsertions || budget->insertedBytes > kMaximumExpansionInsertedBytes)
    RaiseExpansionTooLarge(ts, budget->value);
}

[[noreturn]] void RaiseMissingParenthesis(ThreadStruct* ts, ConfigNode* value, const std::string& rest) {
  ConfigNode* volatileRoot = ts->gs->volatileRoot;
  if (volatileRoot != nullptr) {
    ConfigNode* p = volatileRoot->GetSubnode(ts, "p", false, false, true);
    p->AssignString(ts, EscapeForMessage(sstring(rest.c_str())).text);
  }
  std::string message = "Evaluation error: $lang_messages.ERROR_MISSING_PAREN_TO_END_VAR";
  if (value->sourceNode != nullptr) {
    message += std::string(" (at ") + EscapeForMessage(value->sourceNode->GetFilePathname(ts)).text + ":" +
               std::to_string(value->sourceLine) + ")";
  }
  RAISE_MESSAGE(ts, message.c_str());
}

// One substitution pass over the live pieces.
Segments Substitute(ThreadStruct* ts, ConfigNode* value, const Segments& in, ConfigNode* scope,
                    ExpansionBudget* budget) {
  Segments out;
  for (const Segment& s : in) {
    if (!s.live) {
      Append(out, s.text, false);
      continue;
    }
    const std::string& t = s.text;
    std::string pending;
    size_t i = 0;
    while (i < t.size()) {
      if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '$') {
        pending += "\\$";
        i += 2;
        continue;
      }
      if (t[i] != '$' || i + 1 >= t.size()) {
        pending.push_back(t[i++]);
        continue;
      }
      std::string name;
      size_t end;
      if (t[i + 1] == '(') {
        size_t close = t.find(')', i + 2);
        if (close == std::string::npos) RaiseMissingParenthesis(ts, value, t.substr(i + 1));
        name = t.substr(i + 2, close - i - 2);
        end = close + 1;
      } else {
        end = i + 1;
        while (end < t.size()) {
          if (IsNameChar(t[end])) {
            end++;
          } else if (t[end] == '.' && end + 1 < t.size() && IsNameChar(t[end + 1])) {
            end++;
          } else {
            break;
          }
        }
        name = t.substr(i + 1, end - i - 1);
      }
      bool live = false;
      ConfigNode* origin = nullptr;
      std::string inserted = ReferenceValue(ts, name, s.scope != nullptr ? s.scope : scope, live, origin);
      ChargeInsertion(ts, budget, inserted.size());
      Append(out, pending, true, s.scope);
      pending.clear();
      Append(out, inserted, live, origin);
      i = end;
    }
    Append(out, pending, true, s.scope);
  }
  return out;
}

// Literal pieces travel through a parse as these markers, so they are never read as
// code; the markers in the result are turned back into the pieces.
const char kMarkStart = '\x01';
const char kMarkEnd = '\x02';

void AppendResolvingMarks(Segments& out, const std::string& text, bool live, const Segments& literals,
                          ConfigNode* scope) {
  size_t i = 0;
  while (i < text.size()) {
    size_t start = text.find(kMarkStart, i);
    if (start == std::string::npos) break;
    size_t end = text.find(kMarkEnd, start);
    if (end == std::string::npos) break;
    std::string digits = text.substr(start + 1, end - start - 1);
    bool valid = !digits.empty() && digits.size() < 10 && IsAllDigits(digits.c_str());
    size_t index = valid ? static_cast<size_t>(atoll(digits.c_str())) : literals.size();
    if (index >= literals.size()) {
      Append(out, text.substr(i, end + 1 - i), live, scope);
    } else {
      Append(out, text.substr(i, start - i), live, scope);
      Append(out, literals[index].text, false);
    }
    i = end + 1;
  }
  Append(out, text.substr(i), live, scope);
}

// Restores the caller's context and evaluation parent when the scope ends.
class FreshContext {
 public:
  FreshContext(ThreadStruct* ts, ConfigNode* parent) : ts_(ts), savedParent_(ts->codeContainerNode) {
    EnterNewContext(ts);
    entered_ = ts->gs->currentContext;
    ts->codeContainerNode = parent;
  }
  ~FreshContext() {
    while (ts_->gs->currentContext != entered_ && LeaveCurrentContext(ts_)) {
    }
    LeaveCurrentContext(ts_);
    ts_->codeContainerNode = savedParent_;
  }
  FreshContext(const FreshContext&) = delete;
  FreshContext& operator=(const FreshContext&) = delete;

 private:
  ThreadStruct* ts_;
  ConfigNode* savedParent_;
  ConfigNode* entered_ = nullptr;
};

ConfigNode* ParseWorkingText(ThreadStruct* ts, ConfigNode* holder, ConfigNode* parent, const char* text,
                             bool asStatements) {
  // The source place of the parse is the node that holds the text.
  SourcePlace place(ts, holder);
  // Plain names are checked while parsing: the value's siblings count, as when it runs.
  ConfigNode* savedParent = ts->codeContainerNode;
  ts->codeContainerNode = parent;
  struct Restore {
    ThreadStruct* ts;
    ConfigNode* parent;
    ~Restore() { ts->codeContainerNode = parent; }
  } restore{ts, savedParent};
  if (asStatements) {
    ParseCursor pc(text, holder, holder);
    return ParseInfixStatements(ts, &pc);
  }
  return parse_template_text(ts, text, holder, holder);
}

// Whether a template part is a variable read by a constant name; its variable then.
ConfigNode* ReadVariableOf(ThreadStruct* ts, ConfigNode* part) {
  if (part->nodeType == CONFIG_NODE_NODE) return nullptr;
  ExpressionCache* cache = GetExpressionCache(ts, part);
  if (cache->functionNumber != kTarvic_variable_value || part->SubnodeCount() < 2) return nullptr;
  ConfigNode* name = part->SubnodeAt(1);
  if (GetExpressionCache(ts, name)->functionNumber != kTarvic_constant) return nullptr;
  return ResolveNodeArgument(ts, part, name, false);
}

// The parts of a template tree (the expressions of its `concatenate`, or the tree
// itself), each evaluated with its own provenance: a literal part of the text is live, a
// variable read by a constant name is live when the variable is configuration text, and
// the output of any other code is a value substituted once. With single, the result of
// a tree of one part that is not a text is handed back as it is. With a budget, what the
// parts other than literal text produce is charged to it.
void EvaluateParts(ThreadStruct* ts, ConfigNode* tree, bool asStatements, const Segments& literals, Segments& out,
                   ConfigNode** single, ConfigNode* scope, ExpansionBudget* budget) {
  std::vector<ConfigNode*> parts;
  const char* type = nullptr;
  if (tree->nodeType != CONFIG_NODE_NODE) {
    if (ConfigNode* t = tree->FindDirectSubnode(ts, "type", 4)) type = t->GetStringValue(ts);
  }
  if (!asStatements && type != nullptr && strcmp(type, "concatenate") == 0 && tree->SubnodeCount() >= 2) {
    ConfigNode* expressions = tree->SubnodeAt(1);
    for (int64_t i = 0; i < expressions->SubnodeCount(); i++) parts.push_back(expressions->SubnodeAt(i));
  } else {
    parts.push_back(tree);
  }
  for (ConfigNode* part : parts) {
    if (LoopFlagSet(ts)) break;
    EvaluationFlags flags;
    flags.asStatements = asStatements;
    ExpressionCache* cache = part->nodeType == CONFIG_NODE_NODE ? nullptr : GetExpressionCache(ts, part);
    bool constant = cache != nullptr && cache->functionNumber == kTarvic_constant;
    bool live = constant;
    ConfigNode* partScope = scope;
    if (!constant && !asStatements) {
      if (ConfigNode* variable = ReadVariableOf(ts, part)) {
        live = variable->nodeType == CONFIG_NODE_STRING && IsConfigurationText(ts, variable);
        partScope = variable->parentNode;
      }
    }
    NodeGuard result(ts, evaluate_compiled_node(part, ts, &flags));
    if (single != nullptr && parts.size() == 1 && result->nodeType != CONFIG_NODE_STRING) {
      *single = result.release();
      return;
    }
    const char* text = result->GetStringValue(ts);
    if (!constant) ChargeInsertion(ts, budget, strlen(text));
    AppendResolvingMarks(out, text, live, literals, partScope);
  }
}

// Compile and run: the live text (literal pieces as markers) parsed as a template (or
// statements) and evaluated part by part in a fresh context.
Segments CompileAndRun(ThreadStruct* ts, ConfigNode* value, ConfigNode* scope, const Segments& in, bool firstPass,
                       bool asStatements, ExpansionBudget* budget) {
  Segments literals;
  std::string text;
  bool scopeTaken = false;
  for (const Segment& s : in) {
    if (s.live) {
      // The code runs beside the first configuration text that carries it.
      if (!scopeTaken && s.scope != nullptr) scope = s.scope;
      scopeTaken = true;
      text += s.text;
    } else {
      text += kMarkStart + std::to_string(literals.size()) + kMarkEnd;
      literals.push_back(s);
    }
  }
  // A stored text is parsed once and kept with it; later passes parse their text anew.
  ConfigNode* tree = nullptr;
  NodeGuard owned(ts, nullptr);
  NodeGuard holder(ts, nullptr);
  if (firstPass) {
    ExpressionCache* cache = GetExpressionCache(ts, value);
    if (cache->compiledTree == nullptr) cache->SetCompiledTree(ParseWorkingText(ts, value, scope, text.c_str(), asStatements));
    tree = cache->compiledTree;
  } else {
    holder.reset(new_string_value_node(ts, text.c_str()));
    holder->SetName(ts, "internal");
    owned.reset(ParseWorkingText(ts, holder.get(), scope, text.c_str(), asStatements));
    tree = owned.get();
  }
  Segments out;
  if (tree == nullptr) return out;
  FreshContext context(ts, scope);
  // The value's own code makes the text it makes; code that earlier passes inserted
  // counts as growth.
  EvaluateParts(ts, tree, asStatements, literals, out, nullptr, scope, firstPass ? nullptr : budget);
  return out;
}

std::string Joined(const Segments& segments, bool unescape) {
  std::string text;
  for (const Segment& s : segments) text += unescape ? Unescape(s.text) : s.text;
  return text;
}

ConfigNode* builtin_prepare_for_final_output(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard text(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  const char* value = text->GetStringValue(ts);
  if (strchr(value, '\\') == nullptr) return new_string_value_node(ts, value);
  return new_string_value_node(ts, UnescapeBackslashes(ts, value));
}

}  // namespace

bool IsConfigurationText(ThreadStruct* ts, ConfigNode* node) {
  GlobalsStruct* g = ts->gs;
  if (g == nullptr || g->root == nullptr || node == nullptr) return false;
  ConfigNode* top = node;
  while (top->parentNode != nullptr && top->parentNode != g->root) {
    // The language modules, documents and templates are configuration wherever they hang.
    for (ConfigNode* bound : {g->currentLanguage, g->englishLanguage, g->languages, g->docs, g->currentDocs,
                              g->englishDocs, g->templates, g->preferences, g->profiles}) {
      if (bound != nullptr && top == bound) return true;
    }
    top = top->parentNode;
  }
  for (ConfigNode* bound : {g->currentLanguage, g->englishLanguage, g->languages, g->docs, g->currentDocs,
                            g->englishDocs, g->templates, g->preferences, g->profiles}) {
    if (bound != nullptr && top == bound) return true;
  }
  if (top->parentNode != g->root) return false;  // a value outside the tree
  static const char* const kWorkingRoots[] = {"volatile", "command_line", "action_parameters",
                                              "internal", "webvars",      "database"};
  for (const char* name : kWorkingRoots) {
    if (strcmp(top->GetName(), name) == 0) return false;
  }
  return true;
}

namespace {

// The passes after the first: code parts compiled and run, references substituted,
// until a pass finds neither; then the escapes of every piece are undone.
ConfigNode* RunPasses(ThreadStruct* ts, ConfigNode* value, ConfigNode* scope, Segments working, int firstPass,
                      bool asStatements) {
  EvaluationNesting nesting(ts, kExpansionNestingCost);
  ExpansionBudget budget{value};
  for (int pass = firstPass;; pass++) {
    if (pass >= kMaximumExpansionPasses) {
      std::string start = value->nodeType == CONFIG_NODE_STRING ? value->GetStringValue(ts) : "";
      if (start.size() > 60) start = start.substr(0, 60) + "...";
      RAISE_MESSAGE(ts, (std::string("Expansion of the text '") + EscapeForMessage(sstring(start.c_str())).text +
                         "' did not end after " + std::to_string(kMaximumExpansionPasses) +
                         " passes (a value that refers to itself?)")
                            .c_str());
    }
    TextFacts facts = Scan(working);
    if (facts.code || (pass == 0 && asStatements)) {
      working = CompileAndRun(ts, value, scope, working, pass == 0, pass == 0 && asStatements, &budget);
      if (!facts.code && !facts.references) break;
    } else if (facts.references) {
      working = Substitute(ts, value, working, scope, &budget);
    } else {
      break;
    }
  }
  return new_string_value_node(ts, Joined(working, true).c_str());
}

}  // namespace

ConfigNode* expand_string_variables(ThreadStruct* ts, ConfigNode* value, EvaluationFlags* flags) {
  GetExpressionCache(ts, value);
  if (value->nodeType != CONFIG_NODE_STRING) return new_value_node_copy(ts, value);
  const bool asStatements = flags != nullptr && flags->asStatements;
  Segments working;
  Append(working, value->GetStringValue(ts), true, value->parentNode);
  if (working.empty() && !asStatements) return new_string_value_node(ts, "");
  return RunPasses(ts, value, value->parentNode, std::move(working), 0, asStatements);
}

ConfigNode* evaluate_and_expand(ThreadStruct* ts, ConfigNode* tree, EvaluationFlags* flags) {
  Segments working;
  ConfigNode* single = nullptr;
  EvaluateParts(ts, tree, flags != nullptr && flags->asStatements, Segments(), working, &single,
                ts->codeContainerNode, nullptr);
  if (single != nullptr) return single;
  // Later passes parse their own texts; the evaluation's scope stays that of the caller.
  return RunPasses(ts, tree, ts->codeContainerNode, std::move(working), 1, false);
}

void RegisterExpansionBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_prepare_for_final_output] = builtin_prepare_for_final_output;
}
