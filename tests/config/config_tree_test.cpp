// Tree operations, iteration and lookup by dotted path.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/globals_struct.h"
#include "config_test_support.h"
#include "data_directory_support.h"

namespace {

std::vector<std::string> Names(ThreadStruct* ts, ConfigNode* node) {
  std::vector<std::string> names;
  for (ConfigNode* s = node->FirstSubnode(ts); s != nullptr; s = node->NextSubnode(ts)) names.push_back(s->GetName());
  return names;
}

}  // namespace

TEST(ConfigLookup, DottedPathsAndCreation) {
  TreeContext c;
  ConfigNode* a = c.Add(c.root, "a");
  ConfigNode* b = c.Add(a, "b");
  ConfigNode* leaf = c.Add(b, "leaf", "v");
  EXPECT_EQ(c.root->GetSubnode(c.ts, "a.b.leaf"), leaf);
  EXPECT_EQ(a->GetSubnode(c.ts, "b.leaf"), leaf);
  EXPECT_EQ(c.root->GetSubnode(c.ts, "a.b.none", false, false), nullptr);
  EXPECT_TRUE(c.root->SubnodeExists(c.ts, "a.b"));
  EXPECT_FALSE(c.root->SubnodeExists(c.ts, "a.x.y"));

  // Get-or-create makes every missing level, none of them modified.
  ConfigNode* empty = new_ConfigNode_named(c.ts, nullptr, "empty");
  ConfigNode* made = empty->GetSubnode(c.ts, "p.q.r", false, false, true);
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made->GetFullName(c.ts), "empty.p.q.r");
  EXPECT_EQ(empty->GetSubnode(c.ts, "p.q.r", false, false, true), made);
  for (ConfigNode* n = made; n != nullptr; n = n->parentNode) EXPECT_FALSE(n->isModified);
  EXPECT_STREQ(made->GetStringValue(c.ts), "");
}

TEST(ConfigLookup, SpecialPathForms) {
  TreeContext c;
  ConfigNode* preferences = c.Add(c.root, "preferences");
  ConfigNode* a = c.Add(c.root, "a");
  ConfigNode* p = c.Add(a, "p");
  ConfigNode* sibling = c.Add(a, "sibling");
  ConfigNode* uncle = c.Add(c.root, "x");
  ConfigNode* named_root = c.Add(a, "root");
  ConfigNode* under_named_root = c.Add(named_root, "preferences");

  // "root." on the root is the root itself; elsewhere "root" is an ordinary name.
  EXPECT_EQ(c.root->GetSubnode(c.ts, "root.preferences"), preferences);
  EXPECT_EQ(a->GetSubnode(c.ts, "root.preferences"), under_named_root);

  // Leading dots climb: "." is the parent, ".." the grandparent.
  EXPECT_EQ(p->GetSubnode(c.ts, ".sibling"), sibling);
  EXPECT_EQ(p->GetSubnode(c.ts, "..x"), uncle);

  // "*." searches every depth, each level's own subnodes before the levels below.
  ConfigNode* deepTop = c.Add(c.root, "deep");
  ConfigNode* first = c.Add(deepTop, "g1");
  ConfigNode* nested = c.Add(c.Add(first, "inner"), "target", "nested");
  ConfigNode* shallow = c.Add(first, "target", "shallow");
  ConfigNode* later = c.Add(c.Add(deepTop, "g2"), "target", "later");
  EXPECT_EQ(deepTop->GetSubnode(c.ts, "*.target"), shallow);
  EXPECT_EQ(first->GetSubnode(c.ts, "inner.*.target"), nested);
  EXPECT_EQ(deepTop->GetSubnode(c.ts, "g2.*.target"), later);
  // A "*." search always reports a miss, whatever the caller asked.
  EXPECT_EQ(c.Raised([&] { deepTop->GetSubnode(c.ts, "*.missing", false, false); }),
            "Couldn't find node missing in deep");
}

TEST(ConfigLookup, LookupErrors) {
  TreeContext c;
  ConfigNode* profiles = c.Add(c.root, "profiles");
  c.gs->profiles = profiles;
  ConfigNode* group = c.Add(c.root, "group");
  EXPECT_EQ(c.Raised([&] { c.root->GetSubnode(c.ts, "group.missing"); }), "Couldn't find node missing in group");
  EXPECT_EQ(c.Raised([&] { c.root->GetSubnode(c.ts, "profiles.nobody"); }), "unknown profile 'nobody'");
  std::string unknown = c.Raised([&] { group->GetSubnode(c.ts, "nogroup.x"); });
  EXPECT_EQ(unknown.rfind("Unknown configuration group \"nogroup\" in node \"group\" (0x", 0), 0u) << unknown;
  // Outside text in a lookup error is shown, never expanded.
  EXPECT_EQ(c.Raised([&] { group->GetSubnode(c.ts, "$x{=y=}"); }), "Couldn't find node $x{=y=} in group");
  // Optional lookups return null and leave the tree alone.
  EXPECT_EQ(group->GetSubnode(c.ts, "nogroup.x", false, false), nullptr);
  EXPECT_EQ(group->SubnodeCount(), 0);
}

TEST(ConfigLookup, DeepSearchIsRefusedOnLargeGroupsButNotOnTheRoot) {
  // With preferences bound, the refusal is recorded as an error in the data directory:
  // a scratch one, not whatever "VedIvuzidarInfo" the working directory holds.
  DataDirectoryStateGuard savedState;
  ScratchDir scratch;
  set_log_analysis_info_directory(sstring(scratch.str().c_str()));
  TreeContext c;
  ConfigNode* preferences = c.Add(c.root, "preferences");
  c.gs->preferences = preferences;
  c.Add(c.Add(preferences, "server"), "port", "8988");
  EXPECT_EQ(c.Raised([&] { preferences->GetSubnode(c.ts, "*.port"); }), "$lang_messages.ERROR_INTERNAL_MISC");
  EXPECT_NE(c.root->GetSubnode(c.ts, "*.port"), nullptr);
}

TEST(ConfigLookup, LookupMapFromOneHundredSubnodesWithItsTieRules) {
  TreeContext c;
  ConfigNode* big = new_ConfigNode_named(c.ts, nullptr, "big");
  ConfigNode* firstX = c.Add(big, "x", "first");
  for (int i = 0; i < 97; i++) c.Add(big, ("n" + std::to_string(i)).c_str());
  ConfigNode* secondX = c.Add(big, "x", "second");
  ASSERT_EQ(big->SubnodeCount(), 99);
  // Scanned: the first of two equal names.
  EXPECT_EQ(big->GetSubnode(c.ts, "x"), firstX);
  EXPECT_EQ(big->lookupMap, nullptr);

  ConfigNode* hundredth = c.Add(big, "n_last");
  EXPECT_EQ(big->GetSubnode(c.ts, "n_last"), hundredth);
  ASSERT_NE(big->lookupMap, nullptr);
  // Through the map: the later one.
  EXPECT_EQ(big->GetSubnode(c.ts, "x"), secondX);
  // The map follows additions.
  ConfigNode* added = c.Add(big, "added");
  EXPECT_EQ(big->GetSubnode(c.ts, "added"), added);

  // Removing a subnode drops the map; 100 remain, so the next lookup builds it again.
  big->RemoveSubnode(c.ts, added);
  EXPECT_EQ(big->lookupMap, nullptr);
  EXPECT_EQ(big->GetSubnode(c.ts, "added", false, false), nullptr);
  EXPECT_NE(big->lookupMap, nullptr);
  big->DeleteNode(c.ts, hundredth);
  EXPECT_EQ(big->lookupMap, nullptr);
  EXPECT_EQ(big->GetSubnode(c.ts, "x"), firstX);
  EXPECT_EQ(big->lookupMap, nullptr);
}

TEST(ConfigTree, IterationAndNumbering) {
  TreeContext c;
  ConfigNode* g = new_ConfigNode_named(c.ts, nullptr, "g");
  EXPECT_EQ(g->FirstSubnode(c.ts), nullptr);
  EXPECT_EQ(g->NumNodes(c.ts), 0);
  ConfigNode* a = c.Add(g, "a");
  c.Add(g, "b");
  ConfigNode* cNode = c.Add(g, "c");
  EXPECT_EQ(Names(c.ts, g), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(g->NextSubnode(c.ts), nullptr);  // stays at the end
  EXPECT_EQ(g->GetSubnodeByNumber(c.ts, 2), cNode);
  EXPECT_EQ(c.Raised([&] { g->GetSubnodeByNumber(c.ts, 3); }),
            "Internal: Attempt to get node number 3 from node g, which has only 3 subnodes");

  // Insertion before and after siblings; unknown siblings append.
  ConfigNode* z = new_ConfigNode_named(c.ts, nullptr, "z");
  g->AddSubnode(c.ts, z, a);
  ConfigNode* y = new_ConfigNode_named(c.ts, nullptr, "y");
  g->AddSubnode(c.ts, y, nullptr, a);
  ConfigNode* w = new_ConfigNode_named(c.ts, nullptr, "w");
  g->AddSubnode(c.ts, w, nullptr, cNode);
  ConfigNode* stranger = new_ConfigNode_named(c.ts, nullptr, "stranger");
  ConfigNode* v = new_ConfigNode_named(c.ts, nullptr, "v");
  g->AddSubnode(c.ts, v, stranger);
  EXPECT_EQ(Names(c.ts, g), (std::vector<std::string>{"z", "a", "y", "b", "c", "w", "v"}));

  // Replace puts the new node in place and detaches the old one.
  ConfigNode* r = new_ConfigNode_named(c.ts, nullptr, "r");
  g->ReplaceSubnode(c.ts, y, r);
  EXPECT_EQ(y->parentNode, nullptr);
  EXPECT_EQ(r->parentNode, g);
  EXPECT_EQ(Names(c.ts, g), (std::vector<std::string>{"z", "a", "r", "b", "c", "w", "v"}));
}

TEST(ConfigTree, InternalWalksLeaveACallersIterationAlone) {
  TreeContext c;
  ConfigNode* g = c.Add(c.root, "g");
  for (const char* name : {"a", "b", "c", "d"}) c.Add(c.Add(g, name), "leaf");
  std::vector<std::string> seen;
  for (ConfigNode* s = g->FirstSubnode(c.ts); s != nullptr; s = g->NextSubnode(c.ts)) {
    seen.push_back(s->GetName());
    // Each of these walks g's subnodes.
    g->MarkModified(c.ts, false, true);
    g->ClearModified(c.ts, true);
    delete_ConfigNode(c.ts, g->Clone(c.ts));
    EXPECT_NE(g->GetSubnode(c.ts, "leaf", true, false), nullptr);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(ConfigTree, DeletingAndUnloading) {
  TreeContext c;
  ConfigNode* g = c.Add(c.root, "g");
  ConfigNode* a = c.Add(g, "a");
  ConfigNode* b = c.Add(g, "b");
  c.Add(b, "inner");
  g->DeleteNode(c.ts, b);
  EXPECT_TRUE(b->deleted);
  EXPECT_EQ(g->SubnodeCount(), 1);
  EXPECT_EQ(c.Raised([&] { g->DeleteNode(c.ts, b); }),
            "Internal: ConfigNode::DeleteNode() called on a node which has already been deleted");

  ConfigNode* path = c.Add(c.Add(g, "p"), "q");
  delete_node_by_path(c.ts, "g.p.q");
  EXPECT_TRUE(path->deleted);
  EXPECT_EQ(c.Raised([&] { delete_node_by_path(c.ts, "g.p.q"); }), "Couldn't find node q in g.p");

  g->Unload(c.ts);
  EXPECT_FALSE(g->loaded);
  EXPECT_TRUE(a->deleted);
  // Without a loader installed, the next access just marks it loaded.
  EXPECT_EQ(g->NumNodes(c.ts), 0);
  EXPECT_TRUE(g->loaded);
}

TEST(ConfigTree, DeletingAProfileClearsTheSettingsThatNamedIt) {
  TreeContext c;
  // Deleting a profile deletes its files under the data directory: a folder of this test,
  // whatever an earlier test of the process left set.
  ScratchDir scratch;
  const sstring dataDirectory = get_log_analysis_info_directory();
  set_log_analysis_info_directory(sstring(scratch.str().c_str()));
  c.gs->profiles = c.Add(c.root, "profiles");
  c.gs->internal = c.Add(c.root, "internal");
  c.gs->commandLine = c.Add(c.root, "command_line");
  ConfigNode* web = c.Add(c.gs->profiles, "web site");
  c.Add(c.gs->internal, "profile_name", "web site");
  c.Add(c.gs->internal, "config", "web site");
  c.Add(c.gs->commandLine, "profile", "web site");
  c.gs->profiles->DeleteNode(c.ts, web);
  EXPECT_TRUE(web->deleted);
  EXPECT_STREQ(config_get_string(c.ts, c.gs->internal, "profile_name"), "");
  EXPECT_STREQ(config_get_string(c.ts, c.gs->internal, "config"), "");
  EXPECT_STREQ(config_get_string(c.ts, c.gs->commandLine, "profile"), "");
  set_log_analysis_info_directory(dataDirectory);
}

TEST(ConfigTree, MarkModifiedStampsAncestorsInIncreasingOrder) {
  TreeContext c;
  ConfigNode* a = c.Add(c.root, "a");
  ConfigNode* b = c.Add(a, "b");
  ConfigNode* leaf = c.Add(b, "leaf");
  ConfigNode* side = c.Add(a, "side");
  leaf->MarkModified(c.ts, true, false);
  EXPECT_TRUE(leaf->isModified && b->isModified && a->isModified && c.root->isModified);
  EXPECT_FALSE(side->isModified);
  EXPECT_LT(leaf->generation, b->generation);
  EXPECT_LT(b->generation, a->generation);
  EXPECT_LT(a->generation, c.root->generation);

  a->ClearModified(c.ts, false);
  EXPECT_FALSE(a->isModified);
  EXPECT_TRUE(b->isModified);
  a->ClearModified(c.ts, true);
  EXPECT_FALSE(b->isModified || leaf->isModified);

  c.root->ClearModified(c.ts, false);
  a->MarkModified(c.ts, false, true);
  EXPECT_TRUE(a->isModified && b->isModified && leaf->isModified && side->isModified);
  EXPECT_FALSE(c.root->isModified);

  // Adding with the mark marks the parent and up, not the child.
  ConfigNode* added = new_ConfigNode_named(c.ts, nullptr, "added");
  c.root->ClearModified(c.ts, true);
  b->AddSubnode(c.ts, added, nullptr, nullptr, true);
  EXPECT_TRUE(b->isModified && a->isModified && c.root->isModified);
  EXPECT_FALSE(added->isModified);
}

namespace {

// A stand-in for the data directory: folders are names in a list, content is made on
// load, and one default file can be restored.
class FakeLoader : public ConfigTreeLoader {
 public:
  int loads = 0;
  int probes = 0;
  int restores = 0;
  bool restoreMakesPreferences = true;
  std::vector<std::string> deletedProfiles;

  void Load(ThreadStruct* ts, ConfigNode* node) override {
    loads++;
    new_ConfigNode_child_with_value(ts, node, "loaded_value", true, true, "from file");
  }
  ConfigNode* ProbeDataFolder(ThreadStruct* ts, ConfigNode* parent, const char* name) override {
    probes++;
    std::string n = name;
    if (n == "folder") {
      ConfigNode* node = new_ConfigNode_named(ts, parent, name);
      node->fileType = CONFIG_FILE_DIRECTORY;
      node->loaded = false;
      parent->AddSubnode(ts, node);
      return node;
    }
    if (n == "preferences" && restores > 0) {
      ConfigNode* node = new_ConfigNode_named(ts, parent, name);
      node->fileType = CONFIG_FILE_CFG;
      parent->AddSubnode(ts, node);
      return node;
    }
    return nullptr;
  }
  bool RestoreDefaultFile(ThreadStruct*, ConfigNode*, const char* name) override {
    restores++;
    return restoreMakesPreferences && std::string(name) == "preferences";
  }
  void DeleteProfileFiles(ThreadStruct*, ConfigNode* profile) override { deletedProfiles.push_back(profile->GetName()); }
};

// Installs a loader for a scope and puts back the one installed before.
struct LoaderScope {
  explicit LoaderScope(ConfigTreeLoader* loader) : previous(SetConfigTreeLoader(loader)) {}
  ~LoaderScope() { SetConfigTreeLoader(previous); }
  ConfigTreeLoader* previous;
};

}  // namespace

TEST(ConfigLoading, FoldersLoadOnceOnFirstAccessAndDefaultsAreRestored) {
  TreeContext c;
  FakeLoader loader;
  LoaderScope scope(&loader);

  ConfigNode* folder = c.root->GetSubnode(c.ts, "folder");
  EXPECT_FALSE(folder->loaded);
  EXPECT_EQ(loader.loads, 0);
  EXPECT_STREQ(config_get_string(c.ts, c.root, "folder.loaded_value"), "from file");
  EXPECT_STREQ(config_get_string(c.ts, c.root, "folder.loaded_value"), "from file");
  EXPECT_EQ(loader.loads, 1);
  // A folder node probes the data folder for names it lacks; other nodes do not.
  int probes = loader.probes;
  EXPECT_EQ(folder->GetSubnode(c.ts, "absent", false, false), nullptr);
  EXPECT_EQ(loader.probes, probes + 1);
  ConfigNode* plain = new_ConfigNode_named(c.ts, nullptr, "plain");
  EXPECT_EQ(plain->GetSubnode(c.ts, "absent", false, false), nullptr);
  EXPECT_EQ(loader.probes, probes + 1);

  // An optional lookup restores nothing; a required one restores the default once.
  EXPECT_EQ(c.root->GetSubnode(c.ts, "preferences", false, false), nullptr);
  EXPECT_EQ(loader.restores, 0);
  ConfigNode* preferences = c.root->GetSubnode(c.ts, "preferences");
  EXPECT_EQ(loader.restores, 1);
  EXPECT_EQ(preferences->fileType, CONFIG_FILE_CFG);
  // A required name without a default is the ordinary error, after one attempt.
  loader.restoreMakesPreferences = false;
  EXPECT_EQ(c.Raised([&] { c.root->GetSubnode(c.ts, "spiders"); }), "Couldn't find node spiders in ");
  EXPECT_EQ(loader.restores, 2);

  // Deleting a profile hands its files to the loader.
  c.gs->profiles = c.Add(c.root, "profiles");
  c.gs->internal = c.Add(c.root, "internal");
  c.Add(c.gs->internal, "config", "");
  c.gs->profiles->DeleteNode(c.ts, c.Add(c.gs->profiles, "p1"));
  EXPECT_EQ(loader.deletedProfiles, std::vector<std::string>{"p1"});
}

TEST(ConfigLookup, LanguageAndDocsRedirection) {
  TreeContext c;
  ConfigNode* language = c.Add(c.root, "language");
  ConfigNode* english = c.Add(language, "english");
  ConfigNode* french = c.Add(language, "french");
  c.gs->languages = language;
  c.gs->englishLanguage = english;
  c.gs->currentLanguage = french;
  ConfigNode* frenchText = c.Add(c.Add(french, "lang_stats"), "hello", "bonjour");
  ConfigNode* englishOnly = c.Add(c.Add(english, "lang_admin"), "only", "english only");
  c.Add(english, "lang_stats");

  EXPECT_EQ(c.root->GetSubnode(c.ts, "lang_stats.hello"), frenchText);
  EXPECT_EQ(c.root->GetSubnode(c.ts, "lang_admin.only"), englishOnly);
  EXPECT_EQ(language->GetSubnode(c.ts, "lang_admin.only"), englishOnly);
  EXPECT_EQ(language->GetSubnode(c.ts, "english"), english);
  // The error of a missing text names the current module.
  std::string missing = c.Raised([&] { c.root->GetSubnode(c.ts, "lang_none.x"); });
  EXPECT_EQ(missing.rfind("Unknown configuration group \"lang_none\" in node \"language.french\"", 0), 0u) << missing;

  ConfigNode* docs = c.Add(c.root, "docs");
  ConfigNode* englishDocs = c.Add(docs, "english");
  ConfigNode* page = c.Add(englishDocs, "page");
  c.gs->docs = docs;
  c.gs->englishDocs = englishDocs;
  c.gs->currentDocs = c.Add(docs, "french");
  EXPECT_EQ(docs->GetSubnode(c.ts, "page"), page);
}

namespace {

// Folders whose content (150 entries, so lookups build a name map) appears on load.
class SlowFolderLoader : public ConfigTreeLoader {
 public:
  std::atomic<int> loads{0};
  void Load(ThreadStruct* ts, ConfigNode* node) override {
    loads++;
    for (int i = 0; i < 150; i++)
      new_ConfigNode_child_with_value(ts, node, ("e" + std::to_string(i)).c_str(), true, true, "v");
    ConfigNode* number = new_ConfigNode_child(ts, node, "number", true, true);
    number->nodeType = CONFIG_NODE_INT64;
    number->SetInt64Value(ts, 123);
  }
  ConfigNode* ProbeDataFolder(ThreadStruct* ts, ConfigNode* parent, const char* name) override {
    if (std::string(name).rfind("folder", 0) != 0) return nullptr;
    ConfigNode* node = new_ConfigNode_named(ts, parent, name);
    node->fileType = CONFIG_FILE_DIRECTORY;
    node->loaded = false;
    parent->AddSubnode(ts, node);
    return node;
  }
  bool RestoreDefaultFile(ThreadStruct*, ConfigNode*, const char*) override { return false; }
  void DeleteProfileFiles(ThreadStruct*, ConfigNode*) override {}
};

}  // namespace

TEST(ConfigSharing, ThreadsReadingASharedTreeLoadEachFolderOnceAndAgree) {
  TreeContext c;
  SlowFolderLoader loader;
  LoaderScope scope(&loader);
  c.gs->ShareConfigTree();
  const int kThreads = 4;
  const int kFolders = 8;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Worker contexts live as long as the tree they add to (see config_node.h).
  std::vector<ThreadStruct*> contexts;
  for (int t = 0; t < kThreads; t++) contexts.push_back(new ThreadStruct(c.gs));
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      ThreadStruct& ts = *contexts[t];
      for (int round = 0; round < 300; round++) {
        int folder = (round + t) % kFolders;
        std::string base = "folder" + std::to_string(folder);
        std::string path = base + ".e" + std::to_string(round % 150);
        ConfigNode* entry = c.root->GetSubnode(&ts, path.c_str());
        if (strcmp(entry->GetStringValue(&ts), "v") != 0) wrong++;
        if (strcmp(entry->GetFullName(&ts), path.c_str()) != 0) wrong++;
        // The text of a number is the reader's own while the tree is shared.
        if (strcmp(config_get_string(&ts, c.root, (base + ".number").c_str()), "123") != 0) wrong++;
        if (round % 50 == 0) ts.ResetTempStrings();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(loader.loads, kFolders);
  EXPECT_EQ(c.root->SubnodeCount(), kFolders);
  for (ThreadStruct* context : contexts) delete context;
}

TEST(ConfigLookup, TheNameIndexFollowsEveryChangeOfTheSubnodes) {
  TreeContext c;
  ConfigNode* g = new_ConfigNode_named(c.ts, nullptr, "g");
  std::vector<ConfigNode*> made;
  for (int i = 0; i < 10; i++) made.push_back(c.Add(g, ("n" + std::to_string(i)).c_str()));
  EXPECT_EQ(g->GetSubnode(c.ts, "n7"), made[7]);  // builds the index

  ConfigNode* front = new_ConfigNode_named(c.ts, nullptr, "front");
  g->AddSubnode(c.ts, front, made[0]);
  ConfigNode* middle = new_ConfigNode_named(c.ts, nullptr, "middle");
  g->AddSubnode(c.ts, middle, nullptr, made[4]);
  EXPECT_EQ(g->GetSubnode(c.ts, "front"), front);
  EXPECT_EQ(g->GetSubnode(c.ts, "middle"), middle);
  EXPECT_EQ(g->GetSubnode(c.ts, "n9"), made[9]);

  made[3]->SetName(c.ts, "renamed");
  EXPECT_EQ(g->GetSubnode(c.ts, "renamed"), made[3]);
  EXPECT_EQ(g->GetSubnode(c.ts, "n3", false, false), nullptr);

  ConfigNode* replacement = new_ConfigNode_named(c.ts, nullptr, "n5");
  g->ReplaceSubnode(c.ts, made[5], replacement);
  EXPECT_EQ(g->GetSubnode(c.ts, "n5"), replacement);
  g->RemoveSubnode(c.ts, made[6]);
  EXPECT_EQ(g->GetSubnode(c.ts, "n6", false, false), nullptr);
  g->DeleteAllSubnodes(c.ts);
  EXPECT_EQ(g->GetSubnode(c.ts, "n7", false, false), nullptr);
  ConfigNode* again = c.Add(g, "n7");
  EXPECT_EQ(g->GetSubnode(c.ts, "n7"), again);

  // A renamed subnode of a large group is found by its new name through the map too.
  ConfigNode* big = new_ConfigNode_named(c.ts, nullptr, "big");
  for (int i = 0; i < 120; i++) c.Add(big, ("m" + std::to_string(i)).c_str());
  ConfigNode* m5 = big->GetSubnode(c.ts, "m5");
  m5->SetName(c.ts, "five");
  EXPECT_EQ(big->GetSubnode(c.ts, "five"), m5);
  EXPECT_EQ(big->GetSubnode(c.ts, "m5", false, false), nullptr);
}
