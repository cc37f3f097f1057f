/*
 * Runs parsed code through Evaluate, which first clears the thread's next, last and return flags.
 */
#include "tarvic/code_evaluation.h"

#include "config/config_node.h"
#include "core/thread_struct.h"

ConfigNode* EvaluateParsedCode(ThreadStruct* ts, ConfigNode* code, bool expand) {
  if (code == nullptr) return new_string_value_node(ts, "");
  return code->Evaluate(ts, false, expand);
}
