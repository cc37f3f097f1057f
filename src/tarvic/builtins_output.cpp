// Output and error built-ins of the interpreter itself, and the built-ins whose
// subsystems have not landed yet.

#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/message_expansion.h"
#include "core/pending_services.h"
#include "core/thread_struct.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// error(message[, skip_escaping]): raises the message; the flag tells the registration
// not to escape it.
ConfigNode* builtin_error(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard message(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  ts->skipEscaping = false;
  if (node->SubnodeCount() >= 3) {
    NodeGuard skip(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 2)));
    ts->skipEscaping = skip->GetBoolValue(ts);
  }
  std::string text(message->GetStringValue(ts));
  RAISE_MESSAGE(ts, text.c_str());
}

// debug_message(message): the text on the thread's debug stream (which writes only in
// debug mode), except while the run serves a request forwarded by the CGI front end.
ConfigNode* builtin_debug_message(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard message(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  if (!ts->gs->cgiMode && ts->debugStream != nullptr) *ts->debugStream << message->GetStringValue(ts);
  return new_string_value_node(ts, "");
}

// capitalize(value1), pluralize(value1): the word rewritten by the language's rule list
// (an empty word is not pluralized).
ConfigNode* builtin_capitalize(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard word(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  return new_string_value_node(ts, ApplyRewriteRules(ts, "lang_stats.capitalize", word->GetStringValue(ts)));
}

ConfigNode* builtin_pluralize(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard word(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  const char* text = word->GetStringValue(ts);
  if (text[0] == 0) return new_string_value_node(ts, "");
  return new_string_value_node(ts, ApplyRewriteRules(ts, "lang_stats.pluralize", text));
}

// The name of the built-in a call node runs (its `type`).
const char* BuiltinName(ThreadStruct* ts, ConfigNode* node) {
  ConfigNode* type = node->FindDirectSubnode(ts, "type", 4);
  return type != nullptr ? type->GetStringValue(ts) : "constant";
}

// Report filters are translated into database queries, never run.
ConfigNode* builtin_report_filter_only(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  RAISE_MESSAGE(ts, (std::string("Internal: ") + EscapeForMessage(sstring(BuiltinName(ts, node))).text +
                     "() belongs to report filters and cannot be evaluated")
                        .c_str());
}

// A built-in whose subsystem has not landed yet: a clear error naming it.
ConfigNode* builtin_not_available_yet(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string service = std::string("The Tarvic built-in ") +
                        EscapeForMessage(sstring(BuiltinName(ts, node))).text + "()";
  RaiseServiceNotAvailable(ts, service.c_str());
}

// Built-ins still waiting for their subsystems. Each family removes its names here when
// it registers its handlers; a name in neither place fails the table's check.
const int kPendingBuiltins[] = {
    kTarvic_session_start,
    kTarvic_session_contains,
};

}  // namespace

void RegisterOutputBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_error] = builtin_error;
  slots[kTarvic_debug_message] = builtin_debug_message;
  slots[kTarvic_capitalize] = builtin_capitalize;
  slots[kTarvic_pluralize] = builtin_pluralize;
  for (int n : {kTarvic_database_field_value, kTarvic_matches, kTarvic_matches_regexp, kTarvic_within})
    slots[n] = builtin_report_filter_only;
}

void RegisterPendingBuiltins(TarvicBuiltinHandler* slots) {
  for (int n : kPendingBuiltins) {
    if (slots[n] == nullptr) slots[n] = builtin_not_available_yet;
  }
}

bool IsPendingBuiltinHandler(TarvicBuiltinHandler handler) { return handler == builtin_not_available_yet; }
