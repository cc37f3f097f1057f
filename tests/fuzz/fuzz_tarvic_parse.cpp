// The Tarvic parser in each of its modes: any text gives a code tree or an orderly syntax
// error, and a parse gives back to the thread's pool every node it took: once the tree it
// returned is freed, the nodes in use are those of before (plus what the parse added to
// the configuration tree, such as a subroutine's definition).
//
// Input: a selector byte choosing the mode (see kModeNames), then the text.

#include <cstdint>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "fuzz_support.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/config_node_parse.h"

namespace {

enum Mode : unsigned {
  kStatements,         // '0' a statement list, nothing may follow it
  kTemplate,           // '1' template text
  kExpression,         // '2' one whole expression
  kPrimary,            // '3' one primary construct
  kRequestStatements,  // '4' statements from a request: no parse-time code
  kRequestTemplate,    // '5' template text from a request
  kReportFilter,       // '6' a request's report filter: database fields are field reads
  kLogFilter,          // '7' a log filter: log fields are field reads
  kModeCount
};

// Nodes in a tree, walked without recursion.
int64_t TreeSize(ConfigNode* top) {
  if (top == nullptr) return 0;
  int64_t count = 0;
  std::vector<ConfigNode*> pending{top};
  while (!pending.empty()) {
    ConfigNode* n = pending.back();
    pending.pop_back();
    count++;
    for (int64_t i = 0; i < n->SubnodeCount(); i++) pending.push_back(n->SubnodeAt(i));
  }
  return count;
}

ConfigNode* Parse(ThreadStruct* ts, unsigned mode, const char* text) {
  ParseCursor pc(text);
  switch (mode) {
    case kTemplate:
      return parse_template_text(ts, text, nullptr, nullptr, false);
    case kRequestTemplate:
      return parse_template_text(ts, text, nullptr, nullptr, true);
    case kExpression:
      return ts->ParseExpression(&pc, kParseLevelAll, kParseWholeExpression);
    case kPrimary:
      return ts->ParseExpression(&pc, kParseLevelAll, kParsePrimaryOnly);
    case kRequestStatements:
    case kReportFilter:
    case kLogFilter:
      pc.refuseParseTimeCode = 1;
      pc.databaseFieldMode = mode == kReportFilter;
      pc.logFieldMode = mode == kLogFilter;
      break;
    default:
      break;
  }
  ConfigNode* tree = ParseInfixStatements(ts, &pc);
  try {
    check_end_of_statements(ts, &pc);
  } catch (...) {
    if (tree != nullptr) delete_ConfigNode(ts, tree);
    throw;
  }
  return tree;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input = fuzz::ReadInput(data, size, kModeCount, 1);
  const std::string& text = input.fields[0];

  fuzz::FuzzContext ctx(fuzz::Surroundings::kBare);
  ThreadStruct* ts = ctx.ts;
  {
    TemporaryParseSource source(ts, "fuzz_input");
    const int64_t before = ctx.NodesInUse() - TreeSize(ctx.gs->root);
    const int64_t stepsBefore = ctx.Steps();
    std::string error;
    try {
      ConfigNode* tree = Parse(ts, input.selector, text.c_str());
      if (tree != nullptr) delete_ConfigNode(ts, tree);
    } catch (const sstring& e) {
      error = e.text;
      ctx.ClearError();
    }
    if (ts->parseDepth != 0) fuzz::Fail("a parse left the parse depth at " + std::to_string(ts->parseDepth));
    if (ts->parseLocalContext != nullptr) fuzz::Fail("a parse left its parse-local context behind");
    // Code that include ran may keep compiled trees in caches of the configuration; the
    // count is exact only for a parse that ran no code.
    if (ctx.Steps() == stepsBefore) {
      const int64_t after = ctx.NodesInUse() - TreeSize(ctx.gs->root);
      if (after != before)
        fuzz::Fail("the parse did not give back every node it took",
                   std::to_string(after - before) + " nodes kept; error: " + error);
    }
  }
  return 0;
}
