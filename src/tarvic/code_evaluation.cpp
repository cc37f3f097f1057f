#include "tarvic/code_evaluation.h"

#include <cstring>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "core/errors.h"
#include "core/pending_services.h"
#include "core/thread_struct.h"
#include "tarvic/config_node_parse.h"
#include "tarvic/parser_internal.h"

namespace {

// Values that keep referring to one another are cut off after this many passes.
constexpr int kMaximumExpansionPasses = 100;

ConfigNode* Evaluate(ThreadStruct* ts, ConfigNode* code);

// `concatenate`: the entries' values joined; empty values add nothing, and a single
// non-empty value comes back as it is (with its type).
ConfigNode* EvaluateConcatenation(ThreadStruct* ts, ConfigNode* code) {
  ConfigNode* expressions = code->FindDirectSubnode(ts, "expressions", strlen("expressions"));
  NodeGuard first(ts);
  std::string text;
  bool joined = false;
  const int64_t count = expressions != nullptr ? expressions->SubnodeCount() : 0;
  for (int64_t i = 0; i < count; i++) {
    NodeGuard value(ts, Evaluate(ts, expressions->SubnodeAt(i)));
    const char* valueText = value->GetStringValue(ts);
    if (valueText[0] == 0) continue;
    if (!first) {
      text = valueText;
      first.reset(value.release());
      continue;
    }
    text += valueText;
    joined = true;
  }
  if (!first) return new_string_value_node(ts, "");
  if (!joined) return first.release();
  return new_string_value_node(ts, text.c_str());
}

// `variable_value`: a copy of the value of the variable its name resolves to.
ConfigNode* EvaluateVariableRead(ThreadStruct* ts, ConfigNode* code) {
  std::string name;
  if (code->SubnodeCount() > 1) {
    ConfigNode* parameter = code->SubnodeAt(1);
    if (CodeNodeType(ts, parameter) == nullptr) {
      name = parameter->GetStringValue(ts);
    } else {
      NodeGuard computed(ts, Evaluate(ts, parameter));
      name = computed->GetStringValue(ts);
    }
  }
  ConfigNode* variable = ts->ResolveVariableName(nullptr, name.c_str(), code->scopeNode, false, nullptr);
  ConfigNode* value = new_value_node_copy(ts, variable);
  // A missing field label comes back as a new node of its own, which is the caller's.
  if (variable->parentNode == nullptr && strncmp(name.c_str(), "lang_stats.field_labels", 23) == 0 &&
      strncmp(variable->GetStringValue(ts), "MISSING FIELD LABEL:", 20) == 0) {
    delete_ConfigNode(ts, variable);
  }
  return value;
}

ConfigNode* Evaluate(ThreadStruct* ts, ConfigNode* code) {
  if (code == nullptr) return new_string_value_node(ts, "");
  const char* type = CodeNodeType(ts, code);
  if (type == nullptr) return new_value_node_copy(ts, code);
  if (strcmp(type, "concatenate") == 0) return EvaluateConcatenation(ts, code);
  if (strcmp(type, "variable_value") == 0) return EvaluateVariableRead(ts, code);
  std::string service = std::string("evaluation of the Tarvic built-in '") + type + "'";
  RaiseServiceNotAvailable(ts, service.c_str());
}

struct TextFacts {
  bool escapes = false;     // "\$", "\{=" or "=\}"
  bool code = false;        // "{="
  bool references = false;  // a "$" that is neither escaped nor the last character
};

TextFacts ScanText(const char* text) {
  TextFacts facts;
  for (const char* p = text; *p; p++) {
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
  return facts;
}

// The escapes that keep outside text from being read as code (errors.h) are undone:
// "\$" becomes "$", "\{=" becomes "{=" and "=\}" becomes "=}"; everything else is copied.
std::string Unescape(const char* text) {
  std::string out;
  for (const char* p = text; *p; p++) {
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

ConfigNode* Expand(ThreadStruct* ts, ConfigNode* result) {
  NodeGuard value(ts, result);
  for (int pass = 0; pass < kMaximumExpansionPasses; pass++) {
    if (value->nodeType != CONFIG_NODE_STRING) return value.release();
    const std::string text = value->GetStringValue(ts);
    TextFacts facts = ScanText(text.c_str());
    if (facts.code || facts.references) {
      TemporaryParseSource source(ts, "internal");
      NodeGuard tree(ts, parse_template_text(ts, text.c_str(), nullptr, nullptr));
      value.reset(Evaluate(ts, tree.get()));
      continue;
    }
    if (facts.escapes) value.reset(new_string_value_node(ts, Unescape(text.c_str()).c_str()));
    return value.release();
  }
  RAISE_MESSAGE(ts, "Internal: the expansion of a text did not come to an end");
}

}  // namespace

ConfigNode* EvaluateParsedCode(ThreadStruct* ts, ConfigNode* code, bool expand) {
  ConfigNode* result = Evaluate(ts, code);
  return expand ? Expand(ts, result) : result;
}
