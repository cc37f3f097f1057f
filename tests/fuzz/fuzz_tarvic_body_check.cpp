// The subroutine-body check against the parser: any text, as the body of a definition in
// the setting the selector names, is either refused by the check, or parses without an
// error and ends where the check said, on the line it said. A body whose parse raises is
// never accepted.
//
// With bit 4 of the selector, the body is instead parsed twice: built at once, and kept
// as text; then the state changes (a subroutine defined under the body's first word, g
// defined again with other parameters, volatile.local.x set, variables removed and
// added, the debug flags flipped), and the kept body, built now, must be the body built
// at once, node for node.
//
// Input: a selector byte (bit 0: the definition has parameters named like the bare
// context's variables; bit 1: subroutines g(int p) and h are defined before; bit 2: the
// parsing-debug flag is on; bit 3: the definition stands 480 levels deep; bit 4: the
// comparison of a body kept as text with one built at once), then the text.

#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/sstring.h"
#include "core/thread_ostream.h"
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

// Every node's name, type, value, source line and node, and scope, one a line; walked
// without recursion.
std::string DumpCode(ThreadStruct* ts, ConfigNode* top) {
  std::string out;
  std::vector<std::pair<ConfigNode*, int>> pending{{top, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    out.append(static_cast<size_t>(depth), ' ');
    out += node->GetName();
    out += " t" + std::to_string(node->nodeType) + " ";
    if (node->nodeType == CONFIG_NODE_NODE) {
      ConfigNode* value = node->GetNodeValue(ts);
      out += value == nullptr ? "null" : std::string("->") + value->GetName();
    } else if (node->nodeType != CONFIG_NODE_TABLE && node->nodeType != CONFIG_NODE_DATA) {
      out += node->GetStringValue(ts);
    }
    out += " @" + std::to_string(node->sourceLine);
    out += " in " + std::string(node->sourceNode != nullptr ? node->sourceNode->GetName() : "-");
    if (node->scopeNode != nullptr) out += " scope " + std::string(node->scopeNode->GetName());
    out += "\n";
    for (int64_t i = node->SubnodeCount() - 1; i >= 0; i--) pending.emplace_back(node->SubnodeAt(i), depth + 1);
  }
  return out;
}

ConfigNode* Local(ThreadStruct* ts, GlobalsStruct* gs) { return gs->volatileRoot->FindDirectSubnode(ts, "local", 5); }

void Forget(ThreadStruct* ts, GlobalsStruct* gs) {
  if (ConfigNode* local = Local(ts, gs)) gs->volatileRoot->DeleteNode(ts, local);
}

// Parses text; true when it raised nothing.
bool ParsesCleanly(ThreadStruct* ts, fuzz::FuzzContext& ctx, const std::string& text) {
  ParseCursor pc(text.c_str());
  ts->sourceFileLine = 1;
  try {
    ConfigNode* tree = ParseInfixStatements(ts, &pc);
    if (tree != nullptr) delete_ConfigNode(ts, tree);
    return true;
  } catch (const sstring&) {
    ctx.ClearError();
    return false;
  }
}

// The comparison of bit 4 (see the top).
void CompareDeferred(ThreadStruct* ts, fuzz::FuzzContext& ctx, const std::string& text, const std::string& body) {
  GlobalsStruct* gs = ctx.gs;
  SetSubroutineBodyObserver(nullptr);
  Forget(ts, gs);
  SetSubroutineBodyDeferral(false);
  const bool cleanAtOnce = ParsesCleanly(ts, ctx, text);
  if (!cleanAtOnce) {
    // An error leaves its words under volatile (the variable's name, the parsing node),
    // which a second parse would read: a text that raises is compared with the check
    // alone (without bit 4), which never accepts a body whose parse raises.
    Forget(ts, gs);
    SetSubroutineBodyObserver(Observe);
    return;
  }
  ConfigNode* f = Local(ts, gs) != nullptr ? Local(ts, gs)->FindDirectSubnode(ts, "f", 1) : nullptr;
  const std::string atOnce = f != nullptr ? DumpCode(ts, f) : std::string();
  Forget(ts, gs);
  SetSubroutineBodyDeferral(true);
  const bool cleanKept = ParsesCleanly(ts, ctx, text);
  SetSubroutineBodyDeferral(false);
  if (cleanKept != cleanAtOnce) fuzz::Fail("a definition raises otherwise when its body is kept as text");
  f = Local(ts, gs) != nullptr ? Local(ts, gs)->FindDirectSubnode(ts, "f", 1) : nullptr;
  if ((f != nullptr) != !atOnce.empty()) fuzz::Fail("a definition stands otherwise when its body is kept as text");
  if (f == nullptr || f->loaded) {
    Forget(ts, gs);
    SetSubroutineBodyObserver(Observe);
    return;
  }
  // The state changes before the kept body is built.
  size_t w = 0;
  while (w < body.size() && !(isalpha(static_cast<unsigned char>(body[w])) || body[w] == '_')) w++;
  size_t e = w;
  while (e < body.size() && (isalnum(static_cast<unsigned char>(body[e])) || body[e] == '_')) e++;
  std::string word = body.substr(w, e - w);
  std::string change = "subroutine(g(string a, string b), a); volatile.local.x = 1;";
  if (!word.empty() && word != "f" && word.size() < 40) change += " subroutine(" + word + "(int z, string w), z);";
  ParsesCleanly(ts, ctx, change);
  if (ConfigNode* x = gs->root->FindDirectSubnode(ts, "x", 1)) gs->root->DeleteNode(ts, x);
  new_ConfigNode_child_with_value(ts, gs->root, "q", true, true, "added");
  if (!word.empty()) gs->root->GetSubnode(ts, word.c_str(), false, false, true, false);
  const bool parsingDebug = GetParsingDebugFlag();
  const bool processDebug = GetProcessDebugMode();
  SetParsingDebugFlag(!parsingDebug);
  SetProcessDebugMode(!processDebug);
  std::string later;
  try {
    f->Load(ts);
    later = DumpCode(ts, f);
  } catch (const sstring&) {
    later = "<raised>";
    ctx.ClearError();
  }
  SetParsingDebugFlag(parsingDebug);
  SetProcessDebugMode(processDebug);
  if (later != atOnce) fuzz::Fail("a body kept as text is built otherwise than at once", atOnce + "\n----\n" + later);
  Forget(ts, gs);
  SetSubroutineBodyObserver(Observe);
}

std::string Repeated(const char* piece, int times) {
  std::string out;
  for (int i = 0; i < times; i++) out += piece;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeProcess();
  // The observer sees bodies parsed at their definition; the comparison switches the
  // deferral on for the parse that keeps the body.
  SetSubroutineBodyDeferral(false);
  SetSubroutineBodyObserver(Observe);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input = fuzz::ReadInput(data, size, 32, 1);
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
  if (selector & 16) {
    TemporaryParseSource source(ts, "fuzz_input");
    CompareDeferred(ts, ctx, text, body);
    SetParsingDebugFlag(false);
    return 0;
  }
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
