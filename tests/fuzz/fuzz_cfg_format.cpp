// The CFG reader and writer: any text, read in any mode, gives a tree or an orderly error,
// and whatever tree it gives (a partial one after an error too) is written as text that
// reads back as the same tree and is written again as the same text.
//
// The writer's promise also holds for trees that code builds, whatever their names and
// values hold: selector '8' builds the tree from the input (see BuildTree) instead of
// reading it as CFG text.
//
// Input: a selector byte choosing the mode and target node (see kModes), then the text.

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/cfg_deferred.h"
#include "config/cfg_format.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "fuzz_support.h"

namespace {

struct ModeCase {
  int32_t mode;
  const char* targetName;  // the node the text is read into
};

const ModeCase kModes[] = {
    {CFG_MODE_NO_NAME_CHECK, "fuzz"},                // '0': any first name
    {CFG_MODE_RENAME, "fuzz"},                       // '1': the node takes the first name
    {CFG_MODE_COMMAND_LINE, "_name_placeholder"},    // '2': "[", "]", "," ordinary
    {CFG_MODE_CGI, "_name_placeholder"},             // '3': a text with "&" is one token
    {CFG_MODE_FILE, "_name_placeholder"},            // '4': a configuration file
    {CFG_MODE_MARK_MODIFIED, "_name_placeholder"},   // '5': values mark their nodes
    {CFG_MODE_LOG_FORMAT, "log_format"},             // '6': "configuration" accepted too
    {CFG_MODE_DEFAULT, "_name_placeholder"},         // '7'
};
constexpr unsigned kTextModeCount = sizeof(kModes) / sizeof(kModes[0]);
constexpr unsigned kBuiltTree = kTextModeCount;  // '8'
constexpr unsigned kModeCount = kTextModeCount + 1;

// Builds a tree under top from lines of the form <tabs><name>[\x01<value>]: the number of
// leading tabs is the depth below top (at most one more than the line before), a name
// ending in "[]" makes a list (the "[]" dropped), "uttl_int" is the unnamed marker, an
// empty name stands for "_" and a name repeated among siblings gets a numeric suffix.
void BuildTree(ThreadStruct* ts, ConfigNode* top, const std::string& text) {
  std::vector<ConfigNode*> path{top};
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t depth = 0;
    while (depth < line.size() && line[depth] == '\t') depth++;
    if (depth >= path.size()) depth = path.size() - 1;
    if (depth >= 64) depth = 63;
    path.resize(depth + 1);
    line.erase(0, line.find_first_not_of('\t') == std::string::npos ? line.size() : line.find_first_not_of('\t'));
    size_t separator = line.find('\x01');
    // Names and values are C texts: a NUL ends them.
    std::string name = line.substr(0, separator).c_str();
    bool list = name.size() >= 2 && name.compare(name.size() - 2, 2, "[]") == 0;
    if (list) name.resize(name.size() - 2);
    // Nodes have names; an empty one is refused as a programming error.
    if (name.empty()) name = "_";
    // Named children are unique in a group (text finds a child by its name), so a repeated
    // name gets a suffix; unnamed ones may repeat.
    ConfigNode* parent = path.back();
    if (name != "uttl_int") {
      std::string unique = name;
      // Counting on from the number of siblings finds a free suffix at once in practice.
      int64_t k = parent->SubnodeCount() + 1;
      while (parent->FindDirectSubnode(ts, unique.c_str(), unique.size()) != nullptr)
        unique = name + "_" + std::to_string(k++);
      name = unique;
    }
    ConfigNode* node = new_ConfigNode_named(ts, parent, name.c_str());
    parent->AddSubnode(ts, node);
    if (separator != std::string::npos) node->SetStringValue(ts, line.substr(separator + 1).c_str());
    if (list) node->isList = true;
    path.push_back(node);
  }
}

// The first difference between two trees ("" when none), walked without recursion so that
// a deep tree cannot exhaust the harness's own stack.
std::string FirstDifference(ThreadStruct* ts, ConfigNode* a, ConfigNode* b) {
  std::vector<std::pair<ConfigNode*, ConfigNode*>> pending{{a, b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    std::string where = std::string(" at node '") + x->GetName() + "'";
    if (std::string(x->GetName()) != y->GetName())
      return std::string("name '") + x->GetName() + "' read back as '" + y->GetName() + "'" + where;
    if (std::string(x->GetStringValue(ts)) != y->GetStringValue(ts))
      return std::string("value '") + x->GetStringValue(ts) + "' read back as '" + y->GetStringValue(ts) + "'" + where;
    if (x->isList != y->isList) return "list flag changed" + where;
    if (x->SubnodeCount() != y->SubnodeCount())
      return "child count " + std::to_string(x->SubnodeCount()) + " read back as " +
             std::to_string(y->SubnodeCount()) + where;
    if (x->SubnodeCount() == 0 && x->isGroup != y->isGroup) return "empty group became a leaf" + where;
    for (int64_t i = 0; i < x->SubnodeCount(); i++) pending.push_back({x->SubnodeAt(i), y->SubnodeAt(i)});
  }
  return "";
}

// True when the tree holds an `inherit` child: it copies a node at read time, so the text
// read back copies it again and need not give the same tree.
bool HoldsInherit(ConfigNode* top) {
  std::vector<ConfigNode*> pending{top};
  while (!pending.empty()) {
    ConfigNode* n = pending.back();
    pending.pop_back();
    if (std::string(n->GetName()) == "inherit") return true;
    for (int64_t i = 0; i < n->SubnodeCount(); i++) pending.push_back(n->SubnodeAt(i));
  }
  return false;
}

// Everything the builder sets on a node, for the node and all below it, one line a node
// (walked without recursion).
std::string Structure(ThreadStruct* ts, ConfigNode* top) {
  std::string out;
  std::vector<std::pair<ConfigNode*, size_t>> pending{{top, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    out += std::to_string(depth) + " " + node->GetName() + " = [" + node->GetStringValue(ts) + "] type " +
           std::to_string(node->nodeType) + (node->isGroup ? " group" : "") + (node->isList ? " list" : "") +
           (node->valueReadBare ? " bare" : "") + (node->isModified ? " modified" : "") + "\n";
    for (int64_t i = node->SubnodeCount() - 1; i >= 0; i--) pending.push_back({node->SubnodeAt(i), depth + 1});
  }
  return out;
}

// The plain reader, where it takes a text, gives the tree the general reader gave it
// without an error; where it does not, it leaves the node as it was.
void CheckPlainReader(ThreadStruct* ts, const ModeCase& mc, const std::string& text, ConfigNode* general,
                      bool generalRaised) {
  ConfigNode* plain = new_ConfigNode_named(ts, nullptr, mc.targetName);
  std::string before = Structure(ts, plain);
  // What a file's read hands it: the text up to its first NUL.
  bool taken = TryBuildPlainCfgText(ts, plain, text.c_str(), strlen(text.c_str()), mc.mode);
  if (taken && generalRaised) fuzz::Fail("the plain reader took a text the general reader refused", text);
  if (taken && Structure(ts, plain) != Structure(ts, general))
    fuzz::Fail("the plain reader built another tree", "--- plain:\n" + Structure(ts, plain) + "--- general:\n" +
                                                          Structure(ts, general) + "--- text:\n" + text);
  if (!taken && Structure(ts, plain) != before) fuzz::Fail("the plain reader left a text it refused half read", text);
  delete_ConfigNode(ts, plain);
}

// A text in the plain form (config/cfg_deferred.h), named by its own first word, is built
// by the general reader without an error, and each top-level entry read alone into a node
// of its name gives the subtree the whole text gives it (a language module's file builds
// its entries that way as they are asked for).
void CheckPlainForm(ThreadStruct* ts, const std::string& text) {
  // The first word after blanks and comment lines.
  size_t at = 0;
  for (;;) {
    at = text.find_first_not_of(" \t\r\n", at);
    if (at == std::string::npos) return;
    if (text[at] != '#') break;
    at = text.find_first_of("\r\n", at);
    if (at == std::string::npos) return;
  }
  std::string firstWord = text.substr(at, text.find_first_of(" \t\r\n", at) - at);
  if (firstWord.empty() || firstWord.find('\0') != std::string::npos) return;
  std::vector<PlainCfgEntry> entries;
  if (!ScanPlainCfgText(text, firstWord.c_str(), &entries)) return;
  ConfigNode* whole = new_ConfigNode_named(ts, nullptr, firstWord.c_str());
  try {
    ParseConfigText(ts, whole, text.c_str(), "plain text", CFG_MODE_FILE);
  } catch (const sstring& error) {
    fuzz::Fail("a plain text raised in the general reader", std::string(error.text) + "\n--- text:\n" + text);
  }
  if (static_cast<size_t>(whole->SubnodeCount()) > entries.size())
    fuzz::Fail("a plain text made more top-level nodes than it has entries", text);
  for (const PlainCfgEntry& entry : entries) {
    std::string name = text.substr(entry.nameStart, entry.nameLength);
    ConfigNode* inWhole = whole->FindDirectSubnode(ts, name.c_str(), name.size());
    if (inWhole == nullptr) fuzz::Fail("an entry of a plain text is missing from its tree: " + name, text);
    // Entries of one name are merged; those files are read whole.
    bool repeated = false;
    for (const PlainCfgEntry& other : entries)
      repeated = repeated || (&other != &entry && text.compare(other.nameStart, other.nameLength, name) == 0);
    if (repeated) continue;
    ConfigNode* alone = new_ConfigNode_named(ts, nullptr, name.c_str());
    std::string piece = text.substr(entry.start, entry.end - entry.start);
    try {
      ParseConfigText(ts, alone, piece.c_str(), "plain entry", CFG_MODE_FILE);
    } catch (const sstring& error) {
      fuzz::Fail("an entry of a plain text raised alone", std::string(error.text) + "\n--- entry:\n" + piece);
    }
    sstring a = alone->ToConfigString(ts);
    sstring b = inWhole->ToConfigString(ts);
    if (std::string(a.text) != b.text)
      fuzz::Fail("an entry read alone differs from the whole text's", std::string("--- alone:\n") + a.text +
                                                                          "--- whole:\n" + b.text);
    // As a language file's entry is built: by the plain reader, cut from the whole text.
    ConfigNode* entryAlone = new_ConfigNode_named(ts, nullptr, name.c_str());
    try {
      BuildPlainCfgEntry(ts, entryAlone, text.c_str() + entry.start, entry.end - entry.start, CFG_MODE_FILE);
    } catch (const sstring& error) {
      fuzz::Fail("an entry of a plain text raised in the plain reader", std::string(error.text) + "\n--- entry:\n" + piece);
    }
    if (Structure(ts, entryAlone) != Structure(ts, alone))
      fuzz::Fail("an entry built by the plain reader differs", "--- plain:\n" + Structure(ts, entryAlone) +
                                                                  "--- general:\n" + Structure(ts, alone));
    delete_ConfigNode(ts, entryAlone);
    delete_ConfigNode(ts, alone);
  }
  delete_ConfigNode(ts, whole);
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
  ConfigNode* first;
  if (input.selector == kBuiltTree) {
    first = new_ConfigNode_named(ts, nullptr, "top");
    BuildTree(ts, first, text);
  } else {
    const ModeCase& mc = kModes[input.selector];
    first = new_ConfigNode_named(ts, nullptr, mc.targetName);
    bool raised = false;
    try {
      ParseConfigText(ts, first, text.c_str(), "fuzz input", mc.mode);
    } catch (const sstring&) {
      ctx.ClearError();
      raised = true;
    }
    CheckPlainReader(ts, mc, text, first, raised);
    ctx.ClearError();
  }

  if (!HoldsInherit(first)) {
    sstring written = first->ToConfigString(ts);
    // The node to read back into has the first tree's name (which a rename may have left
    // empty, a name no node can be created with).
    ConfigNode* second = new_ConfigNode_named(ts, nullptr, "second");
    second->SetName(ts, first->GetName());
    try {
      ParseConfigText(ts, second, written.text, "written text", CFG_MODE_FILE);
    } catch (const sstring& error) {
      fuzz::Fail("the writer's text does not read back", std::string(error.text) + "\n--- written:\n" + written.text);
    }
    std::string difference = FirstDifference(ts, first, second);
    if (!difference.empty())
      fuzz::Fail("the tree read back differs: " + difference, std::string("--- written:\n") + written.text);
    sstring again = second->ToConfigString(ts);
    if (std::string(again.text) != written.text)
      fuzz::Fail("the tree read back is written differently",
                 std::string("--- first:\n") + written.text + "--- second:\n" + again.text);
    delete_ConfigNode(ts, second);
  }
  delete_ConfigNode(ts, first);
  if (input.selector != kBuiltTree) CheckPlainForm(ts, text);
  return 0;
}
