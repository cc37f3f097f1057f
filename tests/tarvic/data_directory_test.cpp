// Every template and library text shipped in the data directory parses: the library
// texts (lib/) as statement lists, the templates (templates/) as template text, each with
// the rest of the shipped configuration as its surroundings, as when the program runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "parse_fixture.h"
#include "tarvic/config_node_parse.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

struct ShippedText {
  std::string file;   // path below the data directory
  ConfigNode* node;   // the node holding the text
  bool isLibrary;     // statements (lib/) rather than template text
};

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The node for a file's path below the data directory: folders become groups, the file
// (without its extension) a node of its own.
ConfigNode* NodeForPath(ThreadStruct* ts, ConfigNode* root, const fs::path& relative) {
  ConfigNode* node = root;
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    std::string part = std::next(it) == relative.end() ? it->stem().string() : it->string();
    ConfigNode* child = node->FindDirectSubnode(ts, part.c_str(), part.size());
    if (child == nullptr) child = new_ConfigNode_child(ts, node, part.c_str(), true, true);
    node = child;
  }
  return node;
}

void CollectLeaves(ConfigNode* node, const std::string& file, bool isLibrary, std::vector<ShippedText>& out) {
  if (node->SubnodeCount() == 0) {
    out.push_back({file, node, isLibrary});
    return;
  }
  for (int64_t i = 0; i < node->SubnodeCount(); i++) CollectLeaves(node->SubnodeAt(i), file, isLibrary, out);
}

TEST(ShippedDataDirectory, EveryTemplateAndLibraryTextParses) {
  TestContext tc;
  ThreadStruct* ts = tc.ts;
  GlobalsStruct* gs = tc.gs;
  gs->root = new_ConfigNode_named(ts, nullptr, "root");
  gs->volatileRoot = new_ConfigNode_named(ts, nullptr, "volatile");

  const fs::path dataDir = fs::path(QUORLIN_SOURCE_DIR) / "VedIvuzidarInfo";
  if (!fs::is_directory(dataDir)) GTEST_SKIP() << "no data directory in this tree";

  std::vector<std::string> failures;
  std::vector<ShippedText> texts;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dataDir)) {
    if (!entry.is_regular_file()) continue;
    std::string ext = entry.path().extension().string();
    if (ext == ".cfg" || ext == ".cfv") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());

  // Load the whole shipped tree first, so names used by one file resolve in another.
  for (const fs::path& path : files) {
    const fs::path relative = fs::relative(path, dataDir);
    ConfigNode* node = NodeForPath(ts, gs->root, relative);
    const std::string text = ReadWhole(path);
    try {
      if (path.extension() == ".cfv") node->SetStringValue(ts, text.c_str());
      else ParseConfigText(ts, node, text.c_str(), relative.string().c_str(), CFG_MODE_FILE);
    } catch (const sstring&) {
      failures.push_back(relative.string() + ": " + DecodePercents(ts->errorStream->str()));
      ts->ClearError();
      continue;
    }
    const std::string top = relative.begin()->string();
    if (top == "lib" || top == "templates") CollectLeaves(node, relative.string(), top == "lib", texts);
  }
  gs->internal = gs->root->FindDirectSubnode(ts, "internal", 8);
  gs->commandLine = gs->root->FindDirectSubnode(ts, "command_line", 12);
  gs->preferences = gs->root->FindDirectSubnode(ts, "preferences", 11);
  if (ConfigNode* language = gs->root->GetSubnode(ts, "language.english", false, false, false, false))
    gs->currentLanguage = gs->englishLanguage = language;

  // Library texts first: templates may call the subroutines they define.
  std::stable_sort(texts.begin(), texts.end(),
                   [](const ShippedText& a, const ShippedText& b) { return a.isLibrary > b.isLibrary; });
  int parsed = 0;
  for (const ShippedText& t : texts) {
    const std::string value = t.node->GetStringValue(ts);
    if (value.empty()) continue;
    ts->sourceFileNode = t.node;
    ts->sourceFileLine = 1;
    ts->codeContainerNode = t.node->parentNode;  // the siblings of the code, as when it runs
    try {
      ConfigNode* tree = nullptr;
      if (t.isLibrary) {
        ParseCursor pc(value.c_str(), t.node);
        tree = ParseInfixStatements(ts, &pc);
        if (*pc.cursor != 0) failures.push_back(t.file + ": " + t.node->GetFullName(ts) + ": text after the statements: " + pc.cursor);
      } else {
        tree = parse_template_text(ts, value.c_str(), t.node, nullptr);
      }
      if (tree != nullptr) delete_ConfigNode(ts, tree);
      parsed++;
    } catch (const sstring&) {
      std::string message = DecodePercents(ts->errorStream->str());
      ts->ClearError();
      // An included text that runs code needs the interpreter; the parse itself stood.
      if (message.find("is not available yet") != std::string::npos) continue;
      failures.push_back(t.file + ": " + t.node->GetFullName(ts) + ": " + message);
    }
  }
  ts->codeContainerNode = nullptr;
  ts->sourceFileNode = nullptr;

  std::string report;
  for (const std::string& f : failures) report += f + "\n";
  EXPECT_TRUE(failures.empty()) << report;
  RecordProperty("texts_parsed", parsed);
}

}  // namespace
