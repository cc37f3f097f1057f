// The subroutine-body check against the parser: any text, as the body of a definition in
// the setting the selector names, is either refused by the check, or parses without an
// error and ends where the check said, on the line it said. A body whose parse raises is
// never accepted.
//
// Input: a selector byte (bit 0: the definition has parameters named like the bare
// context's variables; bit 1: subroutines g(int p) and h are defined before; bit 2: the
// parsing-debug flag is on; bit 3: the definition stands 480 levels deep), then the text.

#include <cstdint>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "fuzz_support.h"
#include "tarvic/config_node_parse.h"
#include "tarvic/subroutine_body_check.h"

namespace {

struct Open {
  bool accepted;
  SubroutineBodyRecord record;
};
std::vector<Open> openBodies;
std::string failure;

void Observe(ThreadStruct* ts, const ParseCursor& pc, bool before) {
  if (before) {
    Open o;
    o.accepted = RecogniseSubroutineBody(ts, pc, &o.record);
    openBodies.push_back(std::move(o));
    return;
  }
  Open o = std::move(openBodies.back());
  openBodies.pop_back();
  if (!o.accepted) return;
  if (o.record.end != pc.cursor || o.record.endLine != ts->sourceFileLine)
    failure = "the check accepted a body that ends elsewhere: check at offset " +
              std::to_string(o.record.end - pc.start) + " line " + std::to_string(o.record.endLine) +
              ", parser at offset " + std::to_string(pc.cursor - pc.start) + " line " +
              std::to_string(ts->sourceFileLine);
}

std::string Repeated(const char* piece, int times) {
  std::string out;
  for (int i = 0; i < times; i++) out += piece;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeProcess();
  SetSubroutineBodyObserver(Observe);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input = fuzz::ReadInput(data, size, 16, 1);
  const std::string& body = input.fields[0];
  const unsigned selector = input.selector;

  fuzz::FuzzContext ctx(fuzz::Surroundings::kBare);
  ThreadStruct* ts = ctx.ts;
  SetParsingDebugFlag((selector & 4) != 0);
  std::string text;
  if (selector & 2) text += "subroutine(g(int p), p); subroutine(h, 1);\n";
  const int depth = (selector & 8) ? 480 : 0;
  text += Repeated("(", depth);
  text += "subroutine(f";
  if (selector & 1) text += "(int x, int y, string a, string b, node n, int i, string v, string t)";
  text += ", " + body + ")";
  text += Repeated(")", depth);
  {
    TemporaryParseSource source(ts, "fuzz_input");
    ParseCursor pc(text.c_str());
    failure.clear();
    openBodies.clear();
    try {
      ConfigNode* tree = ParseInfixStatements(ts, &pc);
      if (tree != nullptr) delete_ConfigNode(ts, tree);
    } catch (const sstring&) {
      ctx.ClearError();
    }
    for (const Open& o : openBodies) {
      if (o.accepted) failure = "the check accepted a body whose parse raised";
    }
    openBodies.clear();
  }
  SetParsingDebugFlag(false);
  if (!failure.empty()) fuzz::Fail(failure);
  return 0;
}
