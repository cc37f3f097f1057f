// A language module's files: read and checked whole at their load, each top-level entry
// built when a lookup first names it. The tree seen must be the one the general reader
// builds from the same text, and every error must be raised where the general reader
// raises it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/cfg_deferred.h"
#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// The tree the general reader builds from text, as text.
std::string ReadWhole(ThreadStruct* ts, const char* name, const std::string& text) {
  ConfigNode* node = new_ConfigNode_named(ts, nullptr, name);
  ParseConfigText(ts, node, text.c_str(), "whole", CFG_MODE_FILE);
  std::string written = node->ToConfigString(ts).text;
  delete_ConfigNode(ts, node);
  return written;
}

fs::path EnglishFolder(const std::string& dir) { return fs::path(dir) / "language" / "english"; }

}  // namespace

// The check of the plain form accepts the forms the shipped files use and refuses every
// text the general tokenizer would cut otherwise, or whose building could raise or reach
// outside the entry.
TEST(DeferredCfgTest, OnlyPlainTextsAreKeptForLater) {
  struct Case {
    const char* text;
    bool plain;
    size_t entries;
  };
  const Case cases[] = {
      {"t = {\n}\n", true, 0},
      {"# head\nt = {\n  a = 1\n  b = \"two words\\n\" # tail\n  c ;\n}\n# end\n", true, 3},
      {"t = {\n  g = {\n    x = \"1\"\n    h = { y = z }\n  }\n  l = [\n    \"p\"\n    q\n    { r = s }\n    [ u ]\n  ]\n}", true, 2},
      {"t = {\n  m = \"multi\nline \\\" quoted\"\n  n = {\n    n = 1\n    n = 2\n  }\n}\n", true, 2},
      {"t={\n}", false, 0},                       // one token "t={"
      {"u = {\n}\n", false, 0},                   // another first name
      {"t = {\n  a = 1\n}\nmore\n", false, 0},    // text after the group
      {"t = {\n  a = 1\n", false, 0},             // unterminated group
      {"t = {\n  a = \"open\n}\n", false, 0},     // unterminated quote
      {"t = {\n  a = 'x\"y'\n  b = `x'\\`y`\n}\n", true, 2},  // single and back quotes
      {"t = {\n  a = 'x\"\n}\n", false, 0},      // a quote closed by another kind
      {"t = {\n  a = 'x''y'\n}\n", false, 0},     // two quotes glued
      {"t = {\n  a = x,y\n}\n", false, 0},        // a comma cuts tokens
      {"t = {\n  a = x\\y\n}\n", false, 0},       // an escape outside quotes
      {"t = {\n  a = \"x\"y\n}\n", false, 0},     // a token that goes on after its quote
      {"t = {\n  a = x#c\n}\n", false, 0},        // a comment glued to a token
      {"t = {\n  a.b = 1\n}\n", false, 0},        // a dotted name: a path
      {"t = {\n  g = {\n    root.x = 1\n  }\n}\n", false, 0},
      {"t = {\n  inherit = other\n}\n", false, 0},
      {"t = {\n  g = { inherit = other }\n}\n", false, 0},
      {"t = {\n  value = 1\n}\n", false, 0},
      {"t = {\n  uttl_int = 1\n}\n", false, 0},
      {"t = {\n  \"quoted\" = 1\n}\n", false, 0},
      {"t = {\n  a = }\n}\n", false, 0},          // a mark as a value
      {"t = {\n  a\n}\n", false, 0},              // a name without "=" (the builder's error)
      {"t = {\n  a = [ x = 1 ]\n}\n", false, 0},  // a named child in a list
      {"t = {\n  a = [ x ; ]\n}\n", false, 0},
      {"t = {\n  { a = 1 }\n}\n", false, 0},      // an unnamed group in a group
      {"t = {\n  a = [x ]\n}\n", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    std::vector<PlainCfgEntry> entries;
    EXPECT_EQ(ScanPlainCfgText(c.text, "t", &entries), c.plain) << c.text;
    if (c.plain) {
      EXPECT_EQ(entries.size(), c.entries) << c.text;
    }
  }
  // Nesting: at most kPlainCfgDepth levels below the file's node.
  auto nested = [](int levels) {
    std::string text = "t = {\n  a = ";
    for (int i = 1; i < levels; i++) text += "{ b = ";
    text += "x";
    for (int i = 1; i < levels; i++) text += " }";
    return text + "\n}\n";
  };
  std::vector<PlainCfgEntry> entries;
  EXPECT_TRUE(ScanPlainCfgText(nested(kPlainCfgDepth), "t", &entries));
  EXPECT_FALSE(ScanPlainCfgText(nested(kPlainCfgDepth + 1), "t", &entries));
}

// Every shipped language file is plain, and whatever order its entries are asked for in,
// the tree is the one the general reader builds: each value on its own lookup, and the
// whole file (written, which builds the rest) in the file's order.
TEST(DeferredCfgTest, ShippedLanguageFilesBuildAsTheGeneralReaderReadsThem) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c(dir);
  ThreadStruct* ts = c.ts;
  ConfigNode* english = c.gs->languages->GetSubnode(ts, "english");
  int files = 0;
  for (const auto& item : fs::directory_iterator(EnglishFolder(dir))) {
    if (item.path().extension() != ".cfg") continue;
    std::string name = item.path().stem().string();
    std::string text = ReadFileText(item.path());
    std::vector<PlainCfgEntry> places;
    std::string unix;
    for (size_t i = 0; i < text.size(); i++)
      if (text[i] != '\r' || i + 1 >= text.size() || text[i + 1] != '\n') unix += text[i];
    std::string whole = ReadWhole(ts, name.c_str(), unix);
    ASSERT_TRUE(ScanPlainCfgText(unix, name.c_str(), &places)) << name;
    ASSERT_GT(places.size(), 1u) << name;
    ConfigNode* general = new_ConfigNode_named(ts, nullptr, name.c_str());
    ParseConfigText(ts, general, unix.c_str(), "whole", CFG_MODE_FILE);
    // The last entry first, then the first: each alone.
    for (size_t k : {places.size() - 1, size_t{0}}) {
      std::string entry = unix.substr(places[k].nameStart, places[k].nameLength);
      ConfigNode* asked = english->GetSubnode(ts, (name + "." + entry).c_str());
      ConfigNode* file = english->FindDirectSubnode(ts, name.c_str(), name.size());
      ASSERT_NE(file, nullptr);
      EXPECT_FALSE(file->loaded) << name;
      EXPECT_EQ(file->fileType, CONFIG_FILE_CFG_DEFERRED) << name;
      EXPECT_LT(static_cast<size_t>(file->SubnodeCount()), places.size()) << name;
      ConfigNode* expected = general->GetSubnode(ts, entry.c_str());
      EXPECT_EQ(std::string(asked->ToConfigString(ts).text), std::string(expected->ToConfigString(ts).text))
          << name << "." << entry;
    }
    // A name the file lacks is missed without building the rest.
    EXPECT_EQ(english->GetSubnode(ts, (name + ".NO_SUCH_ENTRY").c_str(), false, false, false, false), nullptr);
    ConfigNode* file = english->FindDirectSubnode(ts, name.c_str(), name.size());
    EXPECT_LT(static_cast<size_t>(file->SubnodeCount()), places.size()) << name;
    EXPECT_FALSE(file->loaded) << name;
    EXPECT_EQ(file->ToConfigString(ts).text, whole) << name;
    EXPECT_TRUE(file->loaded);
    EXPECT_EQ(file->fileType, CONFIG_FILE_CFG);
    delete_ConfigNode(ts, general);
    files++;
  }
  EXPECT_GE(files, 3);
}

// A file whose text is not plain is built whole at its read, by the general reader: a
// bad entry in a part that is never asked for is raised at the read, with the general
// reader's message key, as often as the file is read, and nothing of it is kept.
TEST(DeferredCfgTest, AnErrorInAPartNeverAskedForIsRaisedAtTheFilesRead) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  fs::path english = EnglishFolder(dir);
  struct Case {
    const char* name;
    const char* text;
    const char* key;
  };
  const Case cases[] = {
      {"lang_equal", "lang_equal = {\r\n  first = 1\r\n  late = {\r\n    fine = 2\r\n    oops\r\n  }\r\n}\r\n",
       "{=lang_messages.ERROR_UNEXPECTED_EQUAL=}"},
      {"lang_quote", "lang_quote = {\r\n  first = 1\r\n  late = \"never closed\r\n}\r\n",
       "$lang_messages.ERROR_UNTERMINATED_QUOTE"},
      {"lang_curly", "lang_curly = {\r\n  first = 1\r\n  late = {\r\n    x = 1\r\n", "$lang_messages.ERROR_UNEXPECTED_END_OF_CONFIG_UNTERMINATED_CURLY"},
      {"lang_name", "lang_other = {\r\n  first = 1\r\n}\r\n", "$lang_messages.ERROR_UNEXPECTED_NODE_NAME"},
      {"lang_empty", "lang_empty = {\r\n  first = 1\r\n  late = { a..b = 1 }\r\n}\r\n",
       "$lang_messages.ERROR_EMPTY_PART_IN_NODE_NAME"},
  };
  for (const Case& k : cases) WriteFileText(english / (std::string(k.name) + ".cfg"), k.text);
  DataDirectoryContext c(dir);
  ThreadStruct* ts = c.ts;
  ConfigNode* module = c.gs->languages->GetSubnode(ts, "english");
  for (const Case& k : cases) {
    // The general reader's message, for the same text read whole.
    ConfigNode* general = new_ConfigNode_named(ts, nullptr, k.name);
    std::string unix;
    for (const char* p = k.text; *p; p++)
      if (*p != '\r') unix += *p;
    std::string whole = RaisedMessage(ts, [&] { ParseConfigText(ts, general, unix.c_str(), "x", CFG_MODE_FILE); });
    delete_ConfigNode(ts, general);
    EXPECT_EQ(whole.rfind(k.key, 0), 0u) << k.name << ": " << whole;
    for (int attempt = 0; attempt < 2; attempt++) {
      std::string raised = RaisedMessage(ts, [&] { module->GetSubnode(ts, (std::string(k.name) + ".first").c_str()); });
      EXPECT_EQ(raised.rfind(k.key, 0), 0u) << k.name << ": " << raised;
      ConfigNode* file = module->FindDirectSubnode(ts, k.name, strlen(k.name));
      ASSERT_NE(file, nullptr);
      EXPECT_FALSE(file->loaded) << k.name;
      EXPECT_EQ(file->fileType, CONFIG_FILE_CFG) << k.name;
      EXPECT_EQ(file->SubnodeCount(), 0) << k.name;
    }
  }
}

// Texts of other forms are read whole, as before; an overlay beside a file is read over it;
// changes made to a file's node while entries wait are kept in the file's order.
TEST(DeferredCfgTest, OtherFormsOverlaysAndChangesWhileEntriesWait) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  fs::path english = EnglishFolder(dir);
  WriteFileText(english / "lang_dotted.cfg", "lang_dotted = {\r\n  a.b = 1\r\n  c = 2\r\n}\r\n");
  WriteFileText(english / "lang_over.cfg", "lang_over = {\r\n  a = 1\r\n  b = 2\r\n}\r\n");
  WriteFileText(english / "lang_over.cfga", "lang_over = {\r\n  b = 3\r\n  n = 4\r\n}\r\n");
  WriteFileText(english / "lang_twice.cfg", "lang_twice = {\r\n  a = { x = 1 }\r\n  a = { y = 2 }\r\n}\r\n");
  WriteFileText(english / "lang_edit.cfg", "lang_edit = {\r\n  a = 1\r\n  b = { x = 2 }\r\n  c = 3\r\n  d = 4\r\n}\r\n");
  DataDirectoryContext c(dir);
  ThreadStruct* ts = c.ts;
  ConfigNode* module = c.gs->languages->GetSubnode(ts, "english");
  auto file = [&](const char* name) { return module->FindDirectSubnode(ts, name, strlen(name)); };

  EXPECT_STREQ(config_get_string(ts, module, "lang_dotted.c"), "2");
  EXPECT_TRUE(file("lang_dotted")->loaded);
  EXPECT_STREQ(config_get_string(ts, module, "lang_dotted.a.b"), "1");

  EXPECT_STREQ(config_get_string(ts, module, "lang_over.a"), "1");
  EXPECT_STREQ(config_get_string(ts, module, "lang_over.b"), "3");
  EXPECT_STREQ(config_get_string(ts, module, "lang_over.n"), "4");
  EXPECT_TRUE(file("lang_over")->loaded);

  // Two entries of one name are merged by the general reader.
  EXPECT_STREQ(config_get_string(ts, module, "lang_twice.a.x"), "1");
  EXPECT_STREQ(config_get_string(ts, module, "lang_twice.a.y"), "2");

  // Asked for out of order, one entry changed, a new one made by a lookup, a missing one
  // missed: the whole reads as the file then those changes.
  ConfigNode* edit = nullptr;
  EXPECT_STREQ(config_get_string(ts, module, "lang_edit.c"), "3");
  edit = file("lang_edit");
  EXPECT_EQ(edit->fileType, CONFIG_FILE_CFG_DEFERRED);
  config_set_string(ts, module, "lang_edit.b.x", "changed");
  config_set_string(ts, module, "lang_edit.made", "new");
  EXPECT_EQ(module->GetSubnode(ts, "lang_edit.missing", false, false, false, false), nullptr);
  EXPECT_EQ(edit->SubnodeCount(), 3);
  EXPECT_FALSE(edit->loaded);
  std::vector<std::string> order;
  for (ConfigNode* n = edit->FirstSubnode(ts); n != nullptr; n = edit->NextSubnode(ts)) order.push_back(n->GetName());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "made"}));
  EXPECT_STREQ(config_get_string(ts, module, "lang_edit.b.x"), "changed");
  EXPECT_STREQ(config_get_string(ts, module, "lang_edit.d"), "4");

  // Loaded by anything but a lookup of one name (which may walk it at once): read whole.
  WriteFileText(english / "lang_walk.cfg", "lang_walk = {\r\n  a = 1\r\n  b = { c = 2 }\r\n}\r\n");
  ConfigNode* walk = module->GetSubnode(ts, "lang_walk");
  EXPECT_FALSE(walk->loaded);
  walk->Load(ts);
  EXPECT_TRUE(walk->loaded);
  EXPECT_EQ(walk->fileType, CONFIG_FILE_CFG);
  ASSERT_EQ(walk->SubnodeCount(), 2);
  EXPECT_STREQ(walk->SubnodeAt(1)->GetName(), "b");

  // Emptied while entries wait: empty, and read (as a file read whole and emptied).
  WriteFileText(english / "lang_clear.cfg", "lang_clear = {\r\n  a = 1\r\n  b = 2\r\n}\r\n");
  ConfigNode* probe = module->GetSubnode(ts, "lang_clear");
  EXPECT_STREQ(config_get_string(ts, probe, "a"), "1");
  probe->DeleteAllSubnodes(ts);
  EXPECT_TRUE(probe->loaded);
  EXPECT_EQ(probe->NumNodes(ts), 0);
  EXPECT_EQ(probe->GetSubnode(ts, "b", false, false, false, false), nullptr);

  // Unloaded while entries wait: read again from the file as it is now.
  WriteFileText(english / "lang_again.cfg", "lang_again = {\r\n  a = 1\r\n}\r\n");
  ConfigNode* again = module->GetSubnode(ts, "lang_again");
  EXPECT_STREQ(config_get_string(ts, again, "a"), "1");
  WriteFileText(english / "lang_again.cfg", "lang_again = {\r\n  a = 2\r\n  b = 3\r\n}\r\n");
  again->Unload(ts);
  EXPECT_STREQ(config_get_string(ts, again, "a"), "2");
  EXPECT_STREQ(config_get_string(ts, again, "b"), "3");

  // Removing an entry built early builds the rest first.
  WriteFileText(english / "lang_drop.cfg", "lang_drop = {\r\n  a = 1\r\n  b = 2\r\n  c = 3\r\n}\r\n");
  ConfigNode* drop = module->GetSubnode(ts, "lang_drop");
  ConfigNode* b = drop->GetSubnode(ts, "b");
  drop->DeleteNode(ts, b);
  EXPECT_TRUE(drop->loaded);
  EXPECT_EQ(drop->ToConfigString(ts).text, ReadWhole(ts, "lang_drop", "lang_drop = {\n  a = 1\n  c = 3\n}\n"));

  // A deep search takes the whole file.
  WriteFileText(english / "lang_deep.cfg", "lang_deep = {\r\n  g = { inner = 5 }\r\n}\r\n");
  ConfigNode* deep = module->GetSubnode(ts, "lang_deep");
  ConfigNode* inner = deep->GetSubnode(ts, "inner", true, false, false, false);
  ASSERT_NE(inner, nullptr);
  EXPECT_STREQ(inner->GetStringValue(ts), "5");
  EXPECT_TRUE(deep->loaded);
}

// With the tree shared, threads asking for entries of one file at once (and one walking
// it) each get the entry the file holds, built once.
TEST(DeferredCfgTest, EntriesAskedForOnSeveralThreadsAreBuiltOnce) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  std::string text = "lang_many = {\r\n";
  constexpr int kEntries = 200;
  for (int i = 0; i < kEntries; i++) text += "  e" + std::to_string(i) + " = { v = \"" + std::to_string(i) + "\" }\r\n";
  text += "}\r\n";
  WriteFileText(EnglishFolder(dir) / "lang_many.cfg", text);
  DataDirectoryContext c(dir);
  ConfigNode* module = c.gs->languages->GetSubnode(c.ts, "english");
  ConfigNode* many = module->GetSubnode(c.ts, "lang_many");
  EXPECT_STREQ(config_get_string(c.ts, many, "e0.v"), "0");
  ASSERT_EQ(many->fileType, CONFIG_FILE_CFG_DEFERRED);
  c.gs->ShareConfigTree();
  std::vector<std::string> faults[4];
  std::vector<std::thread> threads;
  for (int self = 0; self < 4; self++) {
    threads.emplace_back([&, self] {
      ThreadStruct* own = new ThreadStruct(c.gs);
      for (int k = 0; k < kEntries; k++) {
        int i = (k * 7 + self * 50) % kEntries;
        if (self == 3 && k == kEntries / 2) many->NumNodes(own);
        std::string path = "e" + std::to_string(i) + ".v";
        ConfigNode* node = many->GetSubnode(own, path.c_str(), false, false, false, false);
        if (node == nullptr || std::string(node->GetStringValue(own)) != std::to_string(i))
          faults[self].push_back(path);
      }
      delete own;
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& f : faults) EXPECT_TRUE(f.empty()) << f.size() << " wrong, first " << f.front();
  EXPECT_EQ(many->NumNodes(c.ts), kEntries);
  std::string unix;
  for (char ch : text)
    if (ch != '\r') unix += ch;
  EXPECT_EQ(many->ToConfigString(c.ts).text, ReadWhole(c.ts, "lang_many", unix));
}
