// Output and display built-ins: echo to standard output, expansion of computed text
// (`expand`, which the statement `print` also builds), and the display formatting of
// values by specifier (`format`) or by a database field's display type
// (`display_field_value`).

#include <cstdio>
#include <cstring>
#include <string>

#include "config/config_node.h"
#include "config/config_tree_lock.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/format_value.h"
#include "tarvic/builtins_expand.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/expression_cache.h"
#include "tarvic/source_place.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// echo(message): the text and a line end straight to standard output, flushed; not
// through the thread's streams, so it is written in every mode.
ConfigNode* builtin_echo(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string text = TextParameter(ts, node, 1);
  text.push_back('\n');
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
  return new_string_value_node(ts, "");
}

// expand(message): the evaluated text expanded as ConfigNode::Evaluate expands its
// results, with the caller's flags.
ConfigNode* builtin_expand(ThreadStruct* ts, ConfigNode* node, EvaluationFlags* flags) {
  NodeGuard message(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  // A computed text is parsed with its value node as the source: errors in it then name
  // what it is rather than the generic name of a new value.
  if (message->parentNode == nullptr) message->SetName(ts, "expanded_text");
  EvaluationFlags callerFlags;
  if (flags != nullptr) callerFlags = *flags;
  // The code parsed from the text is freed with it, also when the expansion raises (the
  // traceback of such a raise is built while the code still lives). Nothing of the
  // thread may name it afterwards: the current code node and the source place go back to
  // the caller's, so that a later raise names the code that is really running.
  SourcePlace place(ts, SourcePlace::AndCodeNode{});
  return expand_string_variables(ts, message.get(), &callerFlags);
}

// format(format_value, format_type). A "{=" specifier runs its code with the value in a
// variable, so it is accepted only when written literally in the code: a specifier that
// was computed (and may carry request or log text) never becomes code. Specifiers that
// would show stored secrets in the clear are refused (FormatWithFieldSpecifier).
ConfigNode* builtin_format(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string value = TextParameter(ts, node, 1);
  ConfigNode* specifierParameter = PositionalParameter(ts, node, 2);
  std::string specifier = TextParameter(ts, node, 2);
  if (specifier.compare(0, 2, "{=") == 0 && !IsConstantParameter(ts, specifierParameter)) {
    sstring message = sstring("Invalid format specifier: '") +
                      EscapeForMessage(sstring(specifier.c_str())) +
                      "' (an expression specifier must be written in the code itself)";
    RAISE_MESSAGE(ts, message.text);
  }
  return new_string_value_node(ts, FormatWithFieldSpecifier(ts, specifier.c_str(), value.c_str()).text);
}

// The number of the current profile's database field of that name (exact,
// case-sensitive, in field order), or -1.
int64_t DatabaseFieldNumber(ThreadStruct* ts, const char* name) {
  ConfigTreeLockHolder hold(ts);
  ConfigNode* profile = ts->gs->currentProfile;
  if (profile == nullptr) return -2;
  ConfigNode* fields = profile->GetSubnode(ts, "database.fields", false, false, false, false);
  if (fields == nullptr) return -1;
  int64_t count = fields->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    if (strcmp(fields->GetSubnodeByNumber(ts, i)->GetName(), name) == 0) return i;
  }
  return -1;
}

// display_field_value(database_field_name, field_value): the value formatted by the
// field's display_format_type (unchanged when the field has none).
ConfigNode* builtin_display_field_value(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string name = TextParameter(ts, node, 1);
  int64_t field = DatabaseFieldNumber(ts, name.c_str());
  if (field == -2) RAISE_MESSAGE(ts, "Internal: display_field_value() needs a current profile");
  if (field < 0) {
    sstring message = sstring("Unknown database field '") + EscapeForMessage(sstring(name.c_str())) +
                      "' in display_field_value()";
    RAISE_MESSAGE(ts, message.text);
  }
  std::string value = TextParameter(ts, node, 2);
  return new_string_value_node(ts, FormatByFieldDisplayType(ts, field, value.c_str()).text);
}

}  // namespace

void RegisterFormatBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_echo] = builtin_echo;
  slots[kTarvic_expand] = builtin_expand;
  slots[kTarvic_format] = builtin_format;
  slots[kTarvic_display_field_value] = builtin_display_field_value;
}
