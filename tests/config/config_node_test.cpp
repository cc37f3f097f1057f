// The node record, the pool, names and full names.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "config/config_node_cache.h"
#include "config_test_support.h"
#include "data_directory_support.h"

TEST(ConfigNodePool, FreedNodeIsTheNextOneTakenAndDoubleFreeRaises) {
  TreeContext c;
  ConfigNode* a = new_ConfigNode_named(c.ts, nullptr, "a");
  ConfigNode* b = new_ConfigNode_named(c.ts, nullptr, "b");
  delete_ConfigNode(c.ts, a);
  delete_ConfigNode(c.ts, b);
  EXPECT_TRUE(a->deleted);
  // Last freed, first taken.
  EXPECT_EQ(new_ConfigNode_named(c.ts, nullptr, "x"), b);
  ConfigNode* again = new_ConfigNode_named(c.ts, nullptr, "y");
  EXPECT_EQ(again, a);
  EXPECT_FALSE(again->deleted);
  EXPECT_STREQ(again->GetName(), "y");
  delete_ConfigNode(c.ts, again);
  EXPECT_EQ(c.Raised([&] { delete_ConfigNode(c.ts, again); }),
            "Internal: delete_ConfigNode() called on a node which has already been deleted");
}

TEST(ConfigNodePool, BlocksHoldTenThousandNodesAndFreeingASubtreeReusesEveryNode) {
  TestContext c;  // no root: the pool alone
  std::set<ConfigNode*> taken;
  for (int i = 0; i < 10000; i++) taken.insert(new_ConfigNode_named(c.ts, nullptr, "n"));
  EXPECT_EQ(c.ts->nodeBlocks.size(), 1u);
  EXPECT_EQ(c.ts->nextNodeIndex, 10000);
  ConfigNode* extra = new_ConfigNode_named(c.ts, nullptr, "n");
  EXPECT_EQ(c.ts->nodeBlocks.size(), 2u);
  EXPECT_EQ(extra->poolBlock->owner.load(), c.ts);

  // A tree of 1 + 3 + 9 nodes goes back whole and comes out again without new carving.
  ConfigNode* top = new_ConfigNode_named(c.ts, nullptr, "top");
  for (int i = 0; i < 3; i++) {
    ConfigNode* mid = new_ConfigNode_child(c.ts, top, "mid", true, true);
    for (int j = 0; j < 3; j++) new_ConfigNode_child(c.ts, mid, "leaf", true, true);
  }
  int64_t carved = c.ts->nextNodeIndex;
  delete_ConfigNode(c.ts, top);
  EXPECT_EQ(c.ts->freeNodes.size(), 13u);
  for (int i = 0; i < 13; i++) new_ConfigNode_named(c.ts, nullptr, "again");
  EXPECT_EQ(c.ts->nextNodeIndex, carved);
  EXPECT_TRUE(c.ts->freeNodes.empty());
}

TEST(ConfigNodePool, ReusedNodeStartsClean) {
  TreeContext c;
  ConfigNode* n = new_ConfigNode_named(c.ts, nullptr, "n");
  n->nodeType = CONFIG_NODE_INT64;
  n->isModified = true;
  n->isList = true;
  n->notOwnedByParent = true;
  n->fileType = CONFIG_FILE_CFG;
  uint64_t firstStamp = n->generation;
  delete_ConfigNode(c.ts, n);
  ConfigNode* m = new_ConfigNode_named(c.ts, nullptr, "m");
  ASSERT_EQ(m, n);
  EXPECT_EQ(m->nodeType, CONFIG_NODE_STRING);
  EXPECT_STREQ(m->GetStringValue(c.ts), "");
  EXPECT_FALSE(m->isModified || m->isList || m->notOwnedByParent);
  EXPECT_EQ(m->fileType, CONFIG_FILE_NONE);
  EXPECT_TRUE(m->loaded);
  EXPECT_GT(m->generation, firstStamp);
}

TEST(ConfigNodePool, ConstructorsRefuseEmptyNamesAndSelfRename) {
  TreeContext c;
  // A refused empty name takes no node from the pool.
  auto nodesInUse = [&] {
    return static_cast<int64_t>(c.ts->nodeBlocks.size()) * kConfigNodeBlockSize -
           (c.ts->nodeBlockSize - c.ts->nextNodeIndex) - static_cast<int64_t>(c.ts->freeNodes.size());
  };
  int64_t before = nodesInUse();
  EXPECT_EQ(RaisedMessage(c.ts, [&] { new_ConfigNode_named(c.ts, nullptr, ""); }), "$lang_messages.ERROR_EMPTY_NODE_NAME");
  EXPECT_EQ(nodesInUse(), before);
  ConfigNode* n = new_ConfigNode_named(c.ts, nullptr, "n");
  EXPECT_EQ(c.Raised([&] { n->SetName(c.ts, n->shortName); }),
            "Internal: pname=shortName in ConfigNode::SetName()");
}

TEST(ConfigNodeNames, InlineUpToThirtyTwoCharactersThenLong) {
  TreeContext c;
  std::string name32(32, 'a');
  std::string name33(33, 'b');
  ConfigNode* n = new_ConfigNode_named(c.ts, nullptr, name32.c_str());
  EXPECT_EQ(n->nameText, n->shortName);
  EXPECT_EQ(n->longName, nullptr);
  n->SetName(c.ts, name33.c_str());
  EXPECT_NE(n->longName, nullptr);
  EXPECT_EQ(std::string(n->GetName()), name33);
  n->SetName(c.ts, "short");
  EXPECT_EQ(n->longName, nullptr);
  EXPECT_STREQ(n->GetName(), "short");

  std::string value33(33, 'v');
  n->AssignString(c.ts, value33.c_str());
  EXPECT_NE(n->longValue, nullptr);
  EXPECT_EQ(std::string(n->GetStringValue(c.ts)), value33);
  n->AssignString(c.ts, "tiny");
  EXPECT_EQ(n->longValue, nullptr);
  EXPECT_STREQ(n->GetStringValue(c.ts), "tiny");
}

// A long name or value is kept in a text record: a new record is made with its text at
// once, a record the thread has free is reused. Either way the node holds exactly the
// bytes it was given, up to a NUL among them, and a name's record has room for all the
// bytes its hash reads (AddressSanitizer checks that).
TEST(ConfigNodeNames, LongTextsHoldTheirBytesInNewAndReusedRecords) {
  TreeContext c;
  ConfigNode* parent = new_ConfigNode_named(c.ts, nullptr, "parent");
  ConfigNode* n = new_ConfigNode_child(c.ts, parent, "n", true, true);
  const std::string text40(40, 'x');
  const std::string text300(300, 'y');
  const std::string withNul = std::string(35, 'z') + '\0' + std::string(14, 'w');
  const std::string name49 = std::string(45, 'q') + "tail";
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reused records" : "new records");
    // Records held while the case runs, so that the thread has none free.
    std::vector<fstring*> held;
    // Before each long text: the node holds short texts only, and the thread has free
    // records (to reuse) or none (a new one is made).
    auto ready = [&] {
      n->SetName(c.ts, "n");
      n->StoreText(c.ts, "short", 5);
      if (reuse) {
        for (int i = 0; i < 2; i++) c.ts->GetFstring(text300.c_str())->Release();
        return;
      }
      while (!c.ts->freeFstrings.empty() || c.ts->returnedFstringCount.load() > 0)
        held.push_back(c.ts->GetEmptyFstring());
    };

    ready();
    n->StoreText(c.ts, text40.data(), text40.size());
    EXPECT_EQ(std::string(n->GetStringValue(c.ts)), text40);
    // A longer text, then the record's own text shifted: the source lies inside the
    // record being written.
    n->StoreText(c.ts, text300.data(), text300.size());
    EXPECT_EQ(std::string(n->GetStringValue(c.ts)), text300);
    n->StoreText(c.ts, n->GetStringValue(c.ts) + 250, 50);
    EXPECT_EQ(std::string(n->GetStringValue(c.ts)), std::string(50, 'y'));
    ready();
    n->StoreText(c.ts, text300.data(), text300.size());
    EXPECT_EQ(std::string(n->GetStringValue(c.ts)), text300);
    // A NUL within the bytes given ends the text.
    ready();
    n->StoreText(c.ts, withNul.data(), withNul.size());
    EXPECT_EQ(std::string(n->GetStringValue(c.ts)), std::string(35, 'z'));

    // The bytes of a name need not end with a NUL.
    ready();
    n->SetName(c.ts, name49.data(), 45);
    EXPECT_EQ(std::string(n->GetName()), std::string(45, 'q'));
    EXPECT_EQ(parent->FindDirectSubnode(c.ts, name49.data(), 45), n);
    ready();
    n->SetName(c.ts, withNul.data(), withNul.size());
    EXPECT_EQ(std::string(n->GetName()), std::string(35, 'z'));
    ready();
    for (fstring* f : held) f->Release();
  }
}

TEST(ConfigNodeNames, FullNamesFollowRootRenamesAndMoves) {
  TreeContext c;
  EXPECT_STREQ(c.root->GetFullName(c.ts), "");
  ConfigNode* profiles = c.Add(c.root, "profiles");
  ConfigNode* x = c.Add(profiles, "x");
  ConfigNode* log = c.Add(x, "log");
  ConfigNode* format = c.Add(log, "format");
  EXPECT_STREQ(log->GetFullName(c.ts), "profiles.x.log");
  EXPECT_STREQ(format->GetFullName(c.ts), "profiles.x.log.format");

  // Renaming an ancestor changes the cached full names below it.
  x->SetName(c.ts, "y");
  EXPECT_STREQ(format->GetFullName(c.ts), "profiles.y.log.format");

  // So does moving a subtree under another parent.
  ConfigNode* other = c.Add(c.root, "other");
  x->RemoveSubnode(c.ts, log);
  other->AddSubnode(c.ts, log);
  EXPECT_STREQ(format->GetFullName(c.ts), "other.log.format");

  ConfigNode* loose = new_ConfigNode_named(c.ts, nullptr, "untitled");
  EXPECT_STREQ(loose->GetFullName(c.ts), "untitled");
  ConfigNode* under = c.Add(loose, "y");
  EXPECT_STREQ(under->GetFullName(c.ts), "untitled.y");
  EXPECT_FALSE(under->IsUnderRoot(c.ts));
  EXPECT_TRUE(format->IsUnderRoot(c.ts));
}

TEST(ConfigNodeNames, RenamingOrMovingALargeSubtreeKeepsEveryFullNameRight) {
  TreeContext c;
  // The tree of a long sum as the parser builds it: each new node takes the tree so far,
  // renamed, as its first subnode; so every step renames and moves the whole tree.
  const int levels = 100000;
  ConfigNode* bottom = new_ConfigNode_named(c.ts, nullptr, "first");
  ConfigNode* middle = nullptr;
  ConfigNode* top = bottom;
  for (int i = 0; i < levels; i++) {
    ConfigNode* above = new_ConfigNode_named(c.ts, nullptr, "sum");
    top->SetName(c.ts, "value1");
    above->AddSubnode(c.ts, top);
    top = above;
    if (i == levels / 2) middle = top;
  }
  c.root->AddSubnode(c.ts, top);
  std::string below;
  for (int i = 0; i < levels; i++) below += ".value1";
  EXPECT_EQ(std::string(bottom->GetFullName(c.ts)), "sum" + below);
  EXPECT_EQ(std::string(middle->GetFullName(c.ts)), "sum" + below.substr(0, 7 * (levels - levels / 2 - 1)));

  // Cached names follow a rename of the top and a move of the whole tree.
  top->SetName(c.ts, "total");
  EXPECT_EQ(std::string(bottom->GetFullName(c.ts)), "total" + below);
  ConfigNode* elsewhere = c.Add(c.root, "elsewhere");
  c.root->RemoveSubnode(c.ts, top);
  elsewhere->AddSubnode(c.ts, top);
  EXPECT_EQ(std::string(bottom->GetFullName(c.ts)), "elsewhere.total" + below);
  ConfigNode* replacement = new_ConfigNode_named(c.ts, nullptr, "replacement");
  elsewhere->ReplaceSubnode(c.ts, top, replacement);
  EXPECT_EQ(std::string(bottom->GetFullName(c.ts)), "total" + below);
  EXPECT_STREQ(replacement->GetFullName(c.ts), "elsewhere.replacement");
  delete_ConfigNode(c.ts, top);
}

TEST(ConfigNodeNames, PathsOfNodesInAndOutsideTheDataTree) {
  DataDirectoryStateGuard savedState;
  TreeContext c;
  set_log_analysis_info_directory("/data/VedIvuzidarInfo/");
  ConfigNode* templates = c.Add(c.root, "templates");
  ConfigNode* admin = c.Add(templates, "admin");
  ConfigNode* main = c.Add(admin, "main");
  EXPECT_STREQ(main->GetCfvPathname(c.ts).text, "/data/VedIvuzidarInfo/templates/admin/main.cfv");
  EXPECT_STREQ(main->GetFilePathname(c.ts).text, "/data/VedIvuzidarInfo/templates/admin/main.cfv");
  ConfigNode* loose = new_ConfigNode_named(c.ts, nullptr, "code");
  ConfigNode* inner = c.Add(loose, "inner");
  EXPECT_STREQ(inner->GetFilePathname(c.ts).text, "code.inner");
}

TEST(ConfigNodeRecord, FreeingLeavesNodesOwnedElsewhere) {
  TreeContext c;
  ConfigNode* parent = new_ConfigNode_named(c.ts, nullptr, "parent");
  ConfigNode* owned = c.Add(parent, "owned");
  ConfigNode* kept = c.Add(parent, "kept");
  kept->notOwnedByParent = true;
  delete_ConfigNode(c.ts, parent);
  EXPECT_TRUE(owned->deleted);
  EXPECT_FALSE(kept->deleted);
  EXPECT_STREQ(kept->GetName(), "kept");
}

TEST(ConfigNodeRecord, DataOnlyOnDataNodes) {
  TreeContext c;
  Data data;
  data.SetText(c.ts, "bytes here");
  EXPECT_EQ(data.dataLength, 10);
  ConfigNode* d = new_data_value_node(c.ts, &data);
  EXPECT_EQ(d->GetData(c.ts), &data);
  EXPECT_EQ(new_string_value_node(c.ts, "s")->GetData(c.ts), nullptr);
  EXPECT_EQ(new_int64_value_node(c.ts, 5)->GetData(c.ts), nullptr);
}

namespace {
// A cache that resolved to another node, as the interpreter's constant nodes do.
class ResolvingCache : public ConfigNodeCache {
 public:
  using ConfigNodeCache::ConfigNodeCache;
  void Refresh(ThreadStruct*) override {}
  void ForgetResolvedNode(ConfigNode* node) override {
    if (resolved == node) resolved = nullptr;
  }
  ConfigNode* resolved = nullptr;
};
}  // namespace

TEST(ConfigNodeRecord, FreeingANodeClearsTheCachesThatResolvedToIt) {
  TreeContext c;
  ConfigNode* target = new_ConfigNode_named(c.ts, nullptr, "target");
  ConfigNode* code = new_ConfigNode_named(c.ts, nullptr, "constant");
  auto* cache = new ResolvingCache(c.ts, code);
  AttachConfigNodeCache(code, cache);
  cache->resolved = target;
  target->AddReferrer(c.ts, cache);
  target->AddReferrer(c.ts, cache);  // registered once
  ASSERT_EQ(target->referrers->size(), 1u);
  delete_ConfigNode(c.ts, target);
  EXPECT_EQ(cache->resolved, nullptr);
  EXPECT_EQ(cache->referredNode, nullptr);

  // A referrer freed and reused for something else is left alone: its cache left the
  // target's list when it was destroyed, and its new cache never joined it.
  ConfigNode* target2 = new_ConfigNode_named(c.ts, nullptr, "target2");
  target2->AddReferrer(c.ts, cache);
  delete_ConfigNode(c.ts, code);
  EXPECT_TRUE(target2->referrers->empty());
  ConfigNode* reused = new_ConfigNode_named(c.ts, nullptr, "reused");
  ASSERT_EQ(reused, code);
  auto* other = new ResolvingCache(c.ts, reused);
  AttachConfigNodeCache(reused, other);
  ConfigNode* elsewhere = new_ConfigNode_named(c.ts, nullptr, "elsewhere");
  other->resolved = elsewhere;
  delete_ConfigNode(c.ts, target2);
  EXPECT_EQ(other->resolved, elsewhere);
}

TEST(ConfigNodeRecord, ManyReferrersLeaveAndAreToldInAnyOrder) {
  TreeContext c;
  ConfigNode* target = new_ConfigNode_named(c.ts, nullptr, "target");
  ConfigNode* other = new_ConfigNode_named(c.ts, nullptr, "other");
  std::vector<ConfigNode*> code;
  std::vector<ResolvingCache*> caches;
  for (int i = 0; i < 1000; i++) {
    code.push_back(new_ConfigNode_named(c.ts, nullptr, "constant"));
    caches.push_back(new ResolvingCache(c.ts, code.back()));
    AttachConfigNodeCache(code.back(), caches.back());
    caches.back()->resolved = target;
    target->AddReferrer(c.ts, caches.back());
  }
  // Every third cache leaves, in a scattered order: some by moving to another node, some
  // with their code node, some by leaving outright.
  std::set<int> gone;
  for (int k = 0; k < 1000; k += 3) {
    int i = (k * 7) % 1000;
    if (!gone.insert(i).second) continue;
    if (i % 2 == 0) {
      caches[i]->resolved = other;
      other->AddReferrer(c.ts, caches[i]);
    } else if (i % 5 == 0) {
      delete_ConfigNode(c.ts, code[i]);
    } else {
      target->RemoveReferrer(caches[i]);
      caches[i]->resolved = nullptr;
    }
  }
  ASSERT_EQ(target->referrers->size(), 1000u - gone.size());
  for (size_t slot = 0; slot < target->referrers->size(); slot++) {
    EXPECT_EQ((*target->referrers)[slot]->referrerSlot, slot);
    EXPECT_EQ((*target->referrers)[slot]->referredNode, target);
  }
  delete_ConfigNode(c.ts, target);
  for (int i = 0; i < 1000; i++) {
    if (gone.count(i) != 0) continue;
    EXPECT_EQ(caches[i]->resolved, nullptr) << i;
    EXPECT_EQ(caches[i]->referredNode, nullptr) << i;
  }
  // The caches that moved are told when their new node goes.
  delete_ConfigNode(c.ts, other);
  for (int i : gone) {
    if (i % 2 == 0) {
      EXPECT_EQ(caches[i]->resolved, nullptr) << i;
    }
  }
}

TEST(ConfigNodeRecord, NodeFromABufferTakesTheBuffer) {
  TreeContext c;
  fstring* buffer = c.ts->GetFstring("a text that is longer than thirty-two characters");
  ConfigNode* n = new_ConfigNode_from_buffer(c.ts, buffer);
  EXPECT_STREQ(n->GetName(), "untitled");
  EXPECT_EQ(n->parentNode, nullptr);
  EXPECT_EQ(n->longValue, buffer);
  EXPECT_STREQ(n->GetStringValue(c.ts), "a text that is longer than thirty-two characters");
  n->AssignString(c.ts, "short");
  EXPECT_EQ(n->longValue, nullptr);
  EXPECT_STREQ(n->GetStringValue(c.ts), "short");
}

// A node made under a prepared name is the node new_ConfigNode_child_with_value makes:
// name, hash, value, type, flags, source place, its place in the parent's list (found
// by name whatever index the parent keeps), and a stamp change the parent's readers see.
TEST(ConfigNodePool, APreparedNameMakesTheNodeTheGeneralConstructorMakes) {
  TreeContext c;
  const std::string longName(40, 'n');
  const std::string longText(300, 't');
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {{"type", ""}, {"variable_name", "volatile.subroutine_parameters.f.p"},
                        {longName.c_str(), "x"}, {"node", longText.c_str()}, {"e", ""}};
  enum ParentKind { kNone, kParentless, kInTree, kKeyArray, kLookupMap };
  int made = 0;
  for (const Case& one : cases) {
    const PreparedNodeName name(one.name);
    for (int kind = kNone; kind <= kLookupMap; kind++) {
      for (bool reused : {false, true}) {
        SCOPED_TRACE(std::string(one.name).substr(0, 16) + " parent kind " + std::to_string(kind) +
                     (reused ? " reused" : " fresh"));
        // Two parents alike, one for each way of making the node.
        ConfigNode* parents[2] = {nullptr, nullptr};
        for (ConfigNode*& parent : parents) {
          if (kind == kNone) continue;
          parent = new_ConfigNode_named(c.ts, nullptr, ("p" + std::to_string(made++)).c_str());
          if (kind == kInTree) c.root->AddSubnode(c.ts, parent);
          const int siblings = kind == kLookupMap ? 120 : (kind == kKeyArray ? 5 : 0);
          for (int i = 0; i < siblings; i++) c.Add(parent, ("s" + std::to_string(i)).c_str(), "v");
          if (siblings > 0) {
            ASSERT_NE(parent->FindDirectSubnode(c.ts, "s1", 2), nullptr);  // builds its index
          }
        }
        ConfigNode* made2[2];
        for (int way = 0; way < 2; way++) {
          // A node given back just before (with long texts) is the next one taken; with
          // none given back, the next is built fresh in block memory.
          if (reused) {
            delete_ConfigNode(c.ts, new_ConfigNode_child_with_value(c.ts, nullptr, longName.c_str(), true, false,
                                                                    longText.c_str()));
          } else {
            c.ts->freeNodes.clear();
          }
          c.ts->sourceFileLine = 17;
          ConfigNode* parent = parents[way];
          uint64_t parentTaken = parent != nullptr ? parent->generation.load() : 0;
          made2[way] = way == 0 ? new_ConfigNode_child_with_value(c.ts, parent, one.name, true, parent != nullptr, one.text)
                                : new_ConfigNode_prepared(c.ts, parent, name, one.text, strlen(one.text));
          ConfigNode* node = made2[way];
          if (parent != nullptr) {
            EXPECT_GT(parent->generation.Peek(), parentTaken);
            EXPECT_GE(parent->generation.Peek(), node->generation.Peek());
            EXPECT_EQ(parent->SubnodeAt(parent->SubnodeCount() - 1), node);
            EXPECT_EQ(parent->FindDirectSubnode(c.ts, one.name, strlen(one.name)), node);
          }
        }
        ConfigNode* a = made2[0];
        ConfigNode* b = made2[1];
        EXPECT_STREQ(b->GetName(), a->GetName());
        EXPECT_EQ(b->nameLength, a->nameLength);
        EXPECT_EQ(b->nameHash, a->nameHash);
        EXPECT_STREQ(b->GetStringValue(c.ts), a->GetStringValue(c.ts));
        EXPECT_EQ(b->nodeType, a->nodeType);
        EXPECT_EQ(b->loaded, a->loaded);
        EXPECT_EQ(b->sourceLine, a->sourceLine);
        EXPECT_EQ(b->sourceNode, a->sourceNode);
        EXPECT_EQ(b->parentNode, parents[1]);
        EXPECT_EQ(b->SubnodeCount(), 0);
        if (parents[1] != nullptr) {
          EXPECT_STREQ(b->GetFullName(c.ts), (std::string(parents[1]->GetFullName(c.ts)) + "." + one.name).c_str());
        }
        for (int way = 0; way < 2; way++) {
          if (parents[way] == nullptr) delete_ConfigNode(c.ts, made2[way]);
          else if (kind == kInTree) c.root->DeleteNode(c.ts, parents[way]);
          else delete_ConfigNode(c.ts, parents[way]);
        }
      }
    }
  }
}

// A small node is scanned in list order (several entries a step): at every position of
// every length under the lookup map's threshold, the first subnode of a name is found,
// a name of the same length and another is not, and a later one of the same name never
// hides an earlier one.
TEST(ConfigNodeNames, DirectLookupBelowTheMapFindsTheFirstOfAName) {
  TreeContext c;
  for (int count = 1; count <= 9; count++) {
    for (int at = 0; at < count; at++) {
      ConfigNode* parent = new_ConfigNode_named(c.ts, nullptr, "p");
      std::vector<ConfigNode*> made;
      for (int i = 0; i < count; i++) made.push_back(c.Add(parent, i == at ? "wanted" : ("n" + std::to_string(i)).c_str(), "v"));
      ConfigNode* later = c.Add(parent, "wanted", "second");
      EXPECT_EQ(parent->FindDirectSubnode(c.ts, "wanted", 6), made[at]) << count << " " << at;
      EXPECT_EQ(parent->FindDirectSubnode(c.ts, "wantee", 6), nullptr) << count << " " << at;
      EXPECT_EQ(parent->FindDirectSubnode(c.ts, "want", 4), nullptr) << count << " " << at;
      parent->DeleteNode(c.ts, made[at]);
      EXPECT_EQ(parent->FindDirectSubnode(c.ts, "wanted", 6), later) << count << " " << at;
      delete_ConfigNode(c.ts, parent);
    }
  }
}
