// The built-in of distributed parsing: distribute_format_line(line) hands a line that
// defines the log format to every parsing server, in front of its next block. A read
// without parsing servers has nothing to hand it to.
#include "config/config_node.h"
#include "core/thread_struct.h"
#include "log_processing/log_processing_builtins.h"
#include "log_processing/parsing_server.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/node_guard.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

ConfigNode* builtin_distribute_format_line(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard line(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  if (ts->parsingServerFeeder != nullptr) ts->parsingServerFeeder->AddFormatLine(ts, line->GetStringValue(ts));
  return new_string_value_node(ts, "");
}

}  // namespace

void RegisterDistributedParsingBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_distribute_format_line] = builtin_distribute_format_line;
}
