// The reader of plain texts: a text in the plain form, built straight from its bytes, gives
// the tree the general reader (tokens, then the builder) gives it: the same nodes in the
// same order, the same values, the same group and list forms, the same marks, and a value
// read bare stays one the writer writes bare.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/cfg_deferred.h"
#include "config/cfg_format.h"
#include "config/config_node.h"
#include "config_test_support.h"
#include "data_directory_support.h"

namespace fs = std::filesystem;

namespace {

// Everything the builder sets on a node, for the node and all below it, one line a node.
std::string Structure(ThreadStruct* ts, ConfigNode* top) {
  std::string out;
  std::vector<std::pair<ConfigNode*, int>> pending{{top, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    out += std::string(static_cast<size_t>(depth) * 2, ' ') + node->GetName() + " = [" + node->GetStringValue(ts) +
           "] type " + std::to_string(node->nodeType) + (node->isGroup ? " group" : "") +
           (node->isList ? " list" : "") + (node->valueReadBare ? " bare" : "") +
           (node->isModified ? " modified" : "") + "\n";
    for (int64_t i = node->SubnodeCount() - 1; i >= 0; i--) pending.push_back({node->SubnodeAt(i), depth + 1});
  }
  return out;
}

// text read into a node named name (holding the children of earlier, read first by the
// general reader) by the general reader and by the plain reader: both trees.
std::pair<std::string, std::string> BothWays(ThreadStruct* ts, const char* name, const std::string& text,
                                             int32_t mode, const std::string& earlier = "") {
  std::string trees[2];
  for (int way = 0; way < 2; way++) {
    ConfigNode* node = new_ConfigNode_named(ts, nullptr, name);
    if (!earlier.empty()) ParseConfigText(ts, node, earlier.c_str(), "earlier", CFG_MODE_FILE);
    // As a file's read does: the plain reader where it takes the text, else the general one.
    if (way == 0 || !TryBuildPlainCfgText(ts, node, text.data(), text.size(), mode))
      ParseConfigText(ts, node, text.c_str(), "general", mode);
    trees[way] = Structure(ts, node);
    delete_ConfigNode(ts, node);
  }
  return {trees[0], trees[1]};
}

// A file's text with its CR LF line ends made LF.
std::string TextWithLfEnds(const fs::path& path) {
  std::string text = ReadFileText(path), unix;
  for (size_t i = 0; i < text.size(); i++)
    if (text[i] != '\r' || i + 1 >= text.size() || text[i + 1] != '\n') unix += text[i];
  return unix;
}

}  // namespace

// The forms a plain text may take, each read both ways, into an empty node and into one
// that has children already (merged as the general reader merges them; the plain reader
// leaves those to it, and the mode that marks what it sets too).
TEST(PlainCfgReaderTest, EveryFormReadsAsTheGeneralReaderReadsIt) {
  TreeContext c;
  const char* texts[] = {
      "t = {\n}\n",
      "# head\nt = {\n  a = 1\n  b = \"two words\\n\" # tail\n  c ;\n}\n# end\n",
      "t = {\n  g = {\n    x = \"1\"\n    h = { y = z }\n  }\n  l = [\n    \"p\"\n    q\n    { r = s }\n    [ u ]\n  ]\n}",
      "t = {\n  m = \"multi\nline \\\" quoted\"\n  n = {\n    n = 1\n    n = 2\n  }\n}\n",
      // Escapes: the four named ones, a backslash, a quote and any other byte as itself.
      "t = {\n  e = \"\\n\\r\\t\\Z\\\\\\\"\\q\\{ 'single' `back`\"\n  empty = \"\"\n}\n",
      // Values the writer writes bare again (and ones it does not).
      "t = {\n  a = 0\n  b = -12\n  c = 007\n  d = true\n  e = false\n  f = \"1\"\n  g = -0\n  h = 1.5\n  i = TRUE\n}\n",
      // A name repeated merges into the node read first; groups, lists and leaves replace forms.
      "t = {\n  a = { x = 1 }\n  a = { y = 2 }\n  b = [ 1 2 ]\n  b = { z = 3 }\n  c = 1\n  c = [ q ]\n  d = x\n  d ;\n}\n",
      // Words that are marks only alone.
      "t = {\n  a = {x\n  b = x}\n  c = a=b\n  d = ;x\n  e = [ {} x=y ]\n}\n",
      // Lists of every kind of element, nested.
      "t = {\n  l = [ [ [ a ] { b = [ c { d ; } ] } ] \"\" { } [ ] ]\n}\n",
      "t = {\n\tl = [\r\n\t\tx\r\n\t]\r\n}",
      // Single and back quotes, each holding the other kinds, escapes and line ends.
      "t = {\n  a = 'x \"y\" `z`\\' \\n'\n  b = `code (\n  'q' . \"r\\\"\"\n)`\n  c = [ 'p' `q` \"r\" ]\n}\n",
  };
  for (const char* text : texts) {
    std::vector<PlainCfgEntry> entries;
    ASSERT_TRUE(ScanPlainCfgText(text, "t", &entries)) << text;
    for (int32_t mode : {CFG_MODE_FILE, CFG_MODE_DEFAULT, CFG_MODE_LANGUAGE}) {
      ConfigNode* node = new_ConfigNode_named(c.ts, nullptr, "t");
      EXPECT_TRUE(TryBuildPlainCfgText(c.ts, node, text, strlen(text), mode)) << text;
      delete_ConfigNode(c.ts, node);
    }
    for (int32_t mode : {CFG_MODE_FILE, CFG_MODE_MARK_MODIFIED, CFG_MODE_DEFAULT, CFG_MODE_LANGUAGE}) {
      auto [general, plain] = BothWays(c.ts, "t", text, mode);
      EXPECT_EQ(plain, general) << text << "\nmode " << mode;
      auto [generalMerged, plainMerged] =
          BothWays(c.ts, "t", text, mode, "t = {\n  a = { old = 1 }\n  c = [ 9 ]\n  z = last\n}\n");
      EXPECT_EQ(plainMerged, generalMerged) << text << "\nmode " << mode;
    }
  }
}

// Each entry of a plain text built alone (as a language file's entries are) gives the
// subtree the general reader gives it.
TEST(PlainCfgReaderTest, EntriesBuiltAloneReadAsTheGeneralReaderReadsThem) {
  TreeContext c;
  std::string text =
      "t = {\n  a = 1\n  b ;\n  g = { x = \"q\\tr\" h = [ 1 { y = 2 } ] }\n  l = [ a \"b c\" ]\n  s = \"last\"\n}\n";
  std::vector<PlainCfgEntry> entries;
  ASSERT_TRUE(ScanPlainCfgText(text, "t", &entries));
  ASSERT_EQ(entries.size(), 5u);
  for (const PlainCfgEntry& entry : entries) {
    std::string name = text.substr(entry.nameStart, entry.nameLength);
    std::string piece = text.substr(entry.start, entry.end - entry.start);
    ConfigNode* general = new_ConfigNode_named(c.ts, nullptr, name.c_str());
    ParseConfigText(c.ts, general, piece.c_str(), "general", CFG_MODE_FILE);
    ConfigNode* plain = new_ConfigNode_named(c.ts, nullptr, name.c_str());
    // Cut from the whole text, as the language files' entries are.
    BuildPlainCfgEntry(c.ts, plain, text.c_str() + entry.start, entry.end - entry.start, CFG_MODE_FILE);
    EXPECT_EQ(Structure(c.ts, plain), Structure(c.ts, general)) << piece;
    delete_ConfigNode(c.ts, general);
    delete_ConfigNode(c.ts, plain);
  }
}

// Every shipped configuration file in the plain form (nearly all of them: the profiles,
// the preferences, the option and action lists, the language files) reads the same both
// ways, and the files a run reads at its start are all plain.
TEST(PlainCfgReaderTest, ShippedFilesReadAsTheGeneralReaderReadsThem) {
  TreeContext c;
  int plainFiles = 0;
  std::vector<std::string> notPlain;
  for (const auto& item : fs::recursive_directory_iterator(ShippedDataDirectory())) {
    if (!item.is_regular_file() || item.path().extension() != ".cfg") continue;
    std::string name = item.path().stem().string();
    std::string text = TextWithLfEnds(item.path());
    std::vector<PlainCfgEntry> entries;
    if (!ScanPlainCfgText(text, name.c_str(), &entries)) {
      notPlain.push_back(item.path().filename().string());
      continue;
    }
    auto [general, plain] = BothWays(c.ts, name.c_str(), text, CFG_MODE_FILE);
    EXPECT_EQ(plain, general) << item.path();
    plainFiles++;
  }
  EXPECT_GE(plainFiles, 10);
  for (const char* read : {"preferences.cfg", "option_info.cfg", "actions.cfg", "command_line.cfg",
                           "default_profile.cfg", "lang_messages.cfg", "lang_stats.cfg"})
    EXPECT_EQ(std::count(notPlain.begin(), notPlain.end(), std::string(read)), 0) << read;
}

// A text that is not plain, however late that shows, leaves the node as it was, and the
// general reader then gives its tree or raises its error; a node with children is left
// to the general reader at once.
TEST(PlainCfgReaderTest, TextsThatAreNotPlainLeaveTheNodeToTheGeneralReader) {
  TreeContext c;
  const char* texts[] = {
      "t = {\n  a = 1\n  g = { b = 2 h = [ x y ] }\n}\nmore\n",   // text after the group
      "t = {\n  a = 1\n  g = { b = 2 }\n  l = [ x = 1 ]\n}\n",     // a named child in a list
      "t = {\n  a = 1\n  g = { b = 2 }\n  c.d = 1\n}\n",           // a dotted name
      "t = {\n  a = 1\n  g = { inherit = x }\n}\n",
      "t = {\n  a = 1\n  g = { value = 2 }\n}\n",
      "t = {\n  a = 1\n  g = { b = 2 }\n  c = x,y\n}\n",
      "t = {\n  a = 1\n  g = { b = 2 }\n",                         // unterminated: an error
      "t = {\n  a = \"open\n}\n",                                   // unterminated quote: an error
      "t = {\n  a = 1\n  b\n}\n",                                  // no "=": an error
      "u = {\n  a = 1\n}\n",                                       // another name
      "t = x\nmore\n",                                             // text after the node's own value
      "t = {\xe7missing = { inherit = no.such } }\n",                // a value read into the node, then refused
  };
  for (const char* text : texts) {
    std::string general;
    std::string generalError;
    ConfigNode* node = new_ConfigNode_named(c.ts, nullptr, "t");
    generalError = c.Raised([&] { ParseConfigText(c.ts, node, text, "text", CFG_MODE_FILE); });
    general = Structure(c.ts, node);
    delete_ConfigNode(c.ts, node);

    node = new_ConfigNode_named(c.ts, nullptr, "t");
    std::string before = Structure(c.ts, node);
    size_t size = strlen(text);
    EXPECT_FALSE(TryBuildPlainCfgText(c.ts, node, text, size, CFG_MODE_FILE)) << text;
    EXPECT_EQ(Structure(c.ts, node), before) << text;
    EXPECT_EQ(c.Raised([&] { ParseConfigText(c.ts, node, text, "text", CFG_MODE_FILE); }), generalError) << text;
    EXPECT_EQ(Structure(c.ts, node), general) << text;
    delete_ConfigNode(c.ts, node);
  }
  // A node with children, or a mode that marks, is not read by the plain reader at all.
  ConfigNode* node = new_ConfigNode_named(c.ts, nullptr, "t");
  c.Add(node, "kept", "1");
  std::string before = Structure(c.ts, node);
  EXPECT_FALSE(TryBuildPlainCfgText(c.ts, node, "t = {\n  a = 1\n}\n", 15, CFG_MODE_FILE));
  EXPECT_EQ(Structure(c.ts, node), before);
  delete_ConfigNode(c.ts, node);
  node = new_ConfigNode_named(c.ts, nullptr, "t");
  EXPECT_FALSE(TryBuildPlainCfgText(c.ts, node, "t = {\n  a = 1\n}\n", 15, CFG_MODE_MARK_MODIFIED));
  EXPECT_EQ(node->SubnodeCount(), 0);
  delete_ConfigNode(c.ts, node);
}
