#include "tarvic/code_evaluation.h"

#include <cstring>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "core/errors.h"
#include "tarvic/config_node_evaluate.h"
#include "core/thread_struct.h"
#include "tarvic/config_node_parse.h"
#include "tarvic/parser_internal.h"

namespace {

// Values that keep referring to one another are cut off after this many passes.
constexpr int kMaximumExpansionPasses = 100;

// The interpreter's evaluation of the tree (empty text for no tree).
ConfigNode* Evaluate(ThreadStruct* ts, ConfigNode* code) {
  if (code == nullptr) return new_string_value_node(ts, "");
  return code->Evaluate(ts);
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
  // The interpreter's own string expansion, once it is installed, does the expanding.
  if (expand && code != nullptr && GetTarvicExpansionFunction() != nullptr) return code->Evaluate(ts, false, true);
  ConfigNode* result = Evaluate(ts, code);
  return expand ? Expand(ts, result) : result;
}
