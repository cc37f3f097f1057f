// Generation stamps as the caches read them: after any change at or below a node, the
// node's stamp differs from (is larger than) every value a reader took of it before,
// and stamps never decrease towards the root. A tree is changed at random (leaves and
// subtrees added, values set, nodes renamed, moved, marked, removed) while readers take
// stamps of random nodes between the changes, as caches do.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config_test_support.h"

namespace {

struct Tree {
  TreeContext& c;
  std::vector<ConfigNode*> nodes;  // every node of the tree, the root first
  explicit Tree(TreeContext& context) : c(context) { nodes.push_back(c.root); }

  // Every node of the subtree below node (node included).
  static void Collect(ConfigNode* node, std::vector<ConfigNode*>& out) {
    out.push_back(node);
    for (int64_t i = 0; i < node->SubnodeCount(); i++) Collect(node->SubnodeAt(i), out);
  }
  void Rebuild() {
    nodes.clear();
    Collect(c.root, nodes);
  }
};

// A parentless subtree of `count` nodes, as code that builds a value and then files it.
ConfigNode* NewSubtree(ThreadStruct* ts, int count) {
  ConfigNode* top = new_ConfigNode_named(ts, nullptr, "subtree");
  ConfigNode* last = top;
  for (int i = 1; i < count; i++) {
    ConfigNode* parent = i % 3 == 0 ? last : top;
    last = new_ConfigNode_child_with_value(ts, parent, "n", true, true, "v");
  }
  return top;
}

bool IsAncestorOrSelf(ConfigNode* ancestor, ConfigNode* node) {
  for (ConfigNode* n = node; n != nullptr; n = n->parentNode)
    if (n == ancestor) return true;
  return false;
}

// Every stamp a reader took of node or of an ancestor of it is older than the stamp now.
void ExpectSeenAbove(const std::map<ConfigNode*, uint64_t>& taken, ConfigNode* node, int step) {
  for (ConfigNode* n = node; n != nullptr; n = n->parentNode) {
    auto it = taken.find(n);
    if (it != taken.end()) {
      EXPECT_GT(n->generation.Peek(), it->second) << "step " << step;
    }
  }
}

TEST(GenerationStamps, EveryChangeIsSeenAboveItWhateverWasReadBefore) {
  TreeContext c;
  Tree tree(c);
  std::mt19937 random(20240601);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  // What the readers took: a node's stamp when last read.
  std::map<ConfigNode*, uint64_t> taken;
  for (int step = 0; step < 1500; step++) {
    ConfigNode* target = tree.nodes[pick(tree.nodes.size())];
    // The nodes whose subtree the change touches.
    ConfigNode* changed = target;
    switch (pick(8)) {
      case 0:  // a new leaf
        new_ConfigNode_child_with_value(c.ts, target, "leaf", true, true, "x");
        break;
      case 1:  // a small subtree, or one too large to restamp
        target->AddSubnode(c.ts, NewSubtree(c.ts, pick(2) == 0 ? 5 : 100));
        break;
      case 2:
        target->SetStringValue(c.ts, ("value" + std::to_string(step)).c_str());
        break;
      case 3:
        target->SetIntValue(c.ts, step);
        break;
      case 4:  // a rename is no change of value: only the order of stamps is checked
        if (target != c.root) target->SetName(c.ts, ("renamed" + std::to_string(step)).c_str());
        changed = nullptr;
        break;
      case 5: {  // a move under another node outside the subtree
        ConfigNode* to = tree.nodes[pick(tree.nodes.size())];
        if (target == c.root || IsAncestorOrSelf(target, to)) continue;
        ConfigNode* from = target->parentNode;
        from->RemoveSubnode(c.ts, target);
        // The old parent's readers see the removal.
        ExpectSeenAbove(taken, from, step);
        to->AddSubnode(c.ts, target);
        changed = to;
        break;
      }
      case 6:
        target->MarkModified(c.ts, true, pick(2) == 0);
        break;
      case 7: {
        if (target == c.root) continue;
        ConfigNode* parent = target->parentNode;
        parent->DeleteNode(c.ts, target);
        for (auto it = taken.begin(); it != taken.end();) it = it->first->deleted ? taken.erase(it) : std::next(it);
        changed = parent;
        break;
      }
    }
    tree.Rebuild();
    if (changed != nullptr) ExpectSeenAbove(taken, changed, step);
    for (ConfigNode* node : tree.nodes) {
      if (node->parentNode != nullptr) {
        ASSERT_LE(node->generation.Peek(), node->parentNode->generation.Peek()) << "step " << step;
      }
    }
    // Readers take stamps of some nodes, sometimes of all of them.
    if (pick(10) == 0) {
      for (ConfigNode* node : tree.nodes) taken[node] = node->generation.load();
    } else {
      for (int k = 0; k < 3; k++) {
        ConfigNode* node = tree.nodes[pick(tree.nodes.size())];
        taken[node] = node->generation.load();
      }
    }
  }
}

// A cache refreshed after a chain was grown downwards sees a change at its bottom, and a
// chain grown with nobody looking costs one step per level.
TEST(GenerationStamps, ACacheAboveADeepChainSeesAChangeAtItsBottom) {
  TreeContext c;
  struct CountingCache : ConfigNodeCache {
    using ConfigNodeCache::ConfigNodeCache;
    void Refresh(ThreadStruct*) override { refreshes++; }
    int refreshes = 0;
  };
  ConfigNode* top = c.Add(c.root, "top");
  auto* cache = new CountingCache(c.ts, top);
  AttachConfigNodeCache(top, cache);
  ConfigNode* bottom = top;
  for (int i = 0; i < 50000; i++) bottom = new_ConfigNode_child(c.ts, bottom, "a", true, true);
  cache->RefreshIfStale(c.ts);
  EXPECT_EQ(cache->refreshes, 1);
  cache->RefreshIfStale(c.ts);
  EXPECT_EQ(cache->refreshes, 1);
  bottom->SetStringValue(c.ts, "changed");
  cache->RefreshIfStale(c.ts);
  EXPECT_EQ(cache->refreshes, 2);
  new_ConfigNode_child(c.ts, bottom, "deeper", true, true);
  cache->RefreshIfStale(c.ts);
  EXPECT_EQ(cache->refreshes, 3);
  top->DeleteAllSubnodes(c.ts);
  cache->RefreshIfStale(c.ts);
  EXPECT_EQ(cache->refreshes, 4);
}

// A parentless tree built bottom-up, as a parse builds code, with readers taking stamps
// between the adds: an add onto a parent at the top renews its stamp past everything
// taken of it, whether the added subtree's own stamp was taken (seen) or not, and never
// leaves it below the subtree's: whichever of the two was made first, built fresh and
// built from nodes given back alike.
TEST(GenerationStamps, AnAddOntoAParentlessParentIsSeenWhateverWasReadOfEither) {
  TreeContext c;
  for (int order = 0; order < 4; order++) {
    const bool reuse = order & 1;
    const bool childFirst = order & 2;
    for (int readParent = 0; readParent < 2; readParent++) {
      for (int readChild = 0; readChild < 2; readChild++) {
        SCOPED_TRACE(testing::Message() << "reuse " << reuse << " child first " << childFirst
                                        << " parent read " << readParent
                                        << " child read " << readChild);
        if (reuse) delete_ConfigNode(c.ts, NewSubtree(c.ts, 8));  // nodes to take again
        ConfigNode* child = childFirst ? NewSubtree(c.ts, 3) : nullptr;
        ConfigNode* parent = new_ConfigNode_named(c.ts, nullptr, "parent");
        if (!childFirst) child = NewSubtree(c.ts, 3);
        for (int add = 0; add < 3; add++) {
          const uint64_t parentTaken = readParent ? parent->generation.load() : 0;
          const uint64_t childTaken = readChild ? child->generation.load() : 0;
          parent->AddSubnode(c.ts, child);
          EXPECT_GE(parent->generation.Peek(), child->generation.Peek());
          if (readParent) {
            EXPECT_GT(parent->generation.Peek(), parentTaken);
          }
          if (readChild) {
            EXPECT_GE(parent->generation.Peek(), childTaken);
          }
          // A change below the added subtree is seen at the parent.
          const uint64_t before = parent->generation.load();
          child->SubnodeAt(0)->SetStringValue(c.ts, "changed");
          EXPECT_GT(parent->generation.Peek(), before);
          child = NewSubtree(c.ts, 2 + add);
          if (childFirst) {
            // The next subtree older than what a reader takes of the parent now.
            parent->generation.load();
          }
        }
        delete_ConfigNode(c.ts, child);
        delete_ConfigNode(c.ts, parent);
      }
    }
  }
}

}  // namespace
