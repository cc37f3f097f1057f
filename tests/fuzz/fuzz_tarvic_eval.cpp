// The Tarvic parser and interpreter together: any text, parsed and run in a fresh context
// over a scratch copy of the data directory, ends with a result or an orderly error. The
// run is bounded by a number of built-in steps (so loops end), built-ins that reach
// outside the process are refused, and the context is torn down and checked after each
// input (every node back in the pool, the data directory as it was).
//
// Input: a selector byte choosing how the text runs (see Mode), then the text.

#include <cstdint>
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "fuzz_support.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/config_node_parse.h"

namespace {

enum Mode : unsigned {
  kCode,         // '0' statements, as configured code runs (EvaluateCodeText)
  kTemplate,     // '1' template text, parsed and evaluated
  kExpandValue,  // '2' a value expanded as the expand built-in does ($x, {= =})
  kRequestCode,  // '3' statements parsed as request text (no parse-time code), then run
  kModeCount
};

void Run(ThreadStruct* ts, unsigned mode, const std::string& text) {
  ConfigNode* result = nullptr;
  switch (mode) {
    case kCode:
      result = ts->EvaluateCodeText(text.c_str());
      break;
    case kTemplate:
    case kRequestCode: {
      TemporaryParseSource source(ts, "fuzz_input");
      ConfigNode* tree;
      if (mode == kTemplate) {
        tree = parse_template_text(ts, text.c_str(), nullptr, nullptr, false);
      } else {
        ParseCursor pc(text.c_str());
        pc.refuseParseTimeCode = 1;
        tree = ParseInfixStatements(ts, &pc);
        if (tree != nullptr) {
          try {
            check_end_of_statements(ts, &pc);
          } catch (...) {
            delete_ConfigNode(ts, tree);
            throw;
          }
        }
      }
      if (tree == nullptr) return;
      try {
        result = tree->Evaluate(ts, mode == kRequestCode);
      } catch (...) {
        delete_ConfigNode(ts, tree);
        throw;
      }
      delete_ConfigNode(ts, tree);
      break;
    }
    case kExpandValue: {
      TemporaryParseSource source(ts, "fuzz_input");
      ConfigNode* value = new_string_value_node(ts, text.c_str());
      try {
        result = value->Evaluate(ts, false, true);
      } catch (...) {
        delete_ConfigNode(ts, value);
        throw;
      }
      delete_ConfigNode(ts, value);
      break;
    }
    default:
      break;
  }
  if (result != nullptr) {
    // Reading the result is part of the run (a node value may name a freed node).
    (void)result->GetStringValue(ts);
    delete_ConfigNode(ts, result);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input = fuzz::ReadInput(data, size, kModeCount, 1);
  fuzz::FuzzContext ctx(fuzz::Surroundings::kDataDirectory);
  ThreadStruct* ts = ctx.ts;
  TarvicStateGuard state(ts);
  try {
    Run(ts, input.selector, input.fields[0]);
  } catch (const sstring&) {
    state.Restore();
    ctx.ClearError();
  }
  if (ts->parseDepth != 0) fuzz::Fail("a run left the parse depth at " + std::to_string(ts->parseDepth));
  if (!ts->contextStack.empty())
    fuzz::Fail("a run left " + std::to_string(ts->contextStack.size()) + " subroutine contexts entered");
  return 0;
}
