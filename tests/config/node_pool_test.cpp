// The node pool across contexts: contexts that come and go (the web server makes one per
// connection thread) reuse the same pool memory; a node freed by another context goes
// back to its owner; trees and texts that outlive the context that built them keep
// working, and their memory is reused once they are freed; references to nodes whose
// memory has been reused refer to nothing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config_node.h"
#include "config/subnode_lists.h"
#include "config_test_support.h"
#include "core/memory_manager.h"
#include "core/thread_struct.h"

namespace {

// Runs f on a thread of its own with a context of its own for c's globals object, as a
// connection thread of the web server does, and waits for it to end.
void OnWorker(TreeContext& c, const std::function<void(ThreadStruct*)>& f) {
  std::thread worker([&] {
    ThreadStruct ts(c.gs);
    f(&ts);
  });
  worker.join();
}

// A text longer than a node keeps inline.
std::string LongText(const std::string& stem, int i) {
  return stem + std::string(40, '-') + std::to_string(i);
}

// A tree of `count` nodes in groups of 100; the groups and every tenth leaf have long
// names and values.
ConfigNode* BuildTree(ThreadStruct* ts, int count) {
  ConfigNode* top = new_ConfigNode_named(ts, nullptr, "work");
  ConfigNode* group = nullptr;
  for (int i = 1; i < count; i++) {
    if (i % 100 == 1) {
      group = new_ConfigNode_child(ts, top, LongText("group", i).c_str(), true, true);
    } else if (i % 10 == 0) {
      new_ConfigNode_child_with_value(ts, group, LongText("leaf", i).c_str(), true, true, LongText("value", i).c_str());
    } else {
      new_ConfigNode_child_with_value(ts, group, ("leaf" + std::to_string(i)).c_str(), true, true, "value");
    }
  }
  return top;
}

int64_t PoolBlocks() { return GetConfigNodePoolStatistics().blocks; }
int64_t Orphaned() { return GetConfigNodePoolStatistics().orphanedBlocks; }
int64_t MemoryInUse() { return MemoryManager::Instance().GetCurrentMemoryUsage(); }

// The pool builds a node in fresh block memory by default-initialization, which leaves
// alone any byte that no field initializer sets: every field must have one, so that the
// node is exactly what value-initialization (all bytes cleared first) would make, whatever
// the memory held before.
TEST(NodePoolFreshMemory, ANodeBuiltOverOldBytesIsTheValueInitializedNode) {
  alignas(ConfigNode) unsigned char dirty[sizeof(ConfigNode)];
  alignas(ConfigNode) unsigned char clean[sizeof(ConfigNode)];
  for (unsigned char fill : {0x00, 0x5a, 0xff}) {
    memset(dirty, fill, sizeof dirty);
    memset(clean, 0, sizeof clean);
    ConfigNode* a = new (dirty) ConfigNode;
    ConfigNode* b = new (clean) ConfigNode();
    // The name points into the node itself.
    EXPECT_EQ(a->nameText, a->shortName);
    EXPECT_EQ(b->nameText, b->shortName);
    a->nameText = nullptr;
    b->nameText = nullptr;
    // Up to the end of the last field: the padding after it is no part of the node.
    const size_t used = static_cast<size_t>(reinterpret_cast<unsigned char*>(&a->isGroup) + 1 - dirty);
    EXPECT_GE(used, sizeof(ConfigNode) - alignof(uint64_t));
    EXPECT_EQ(memcmp(dirty, clean, used), 0) << "memory filled with " << int(fill);
    a->nameText = a->shortName;
    b->nameText = b->shortName;
    a->~ConfigNode();
    b->~ConfigNode();
  }
}

TEST(NodePoolAcrossContexts, ContextsThatComeAndGoReuseTheSameMemory) {
  TreeContext c;
  // Each worker needs three blocks of nodes; the first may take new ones.
  auto work = [](ThreadStruct* ts) {
    ConfigNode* tree = BuildTree(ts, 25000);
    // Values made and freed on the way, as evaluation does.
    for (int i = 0; i < 100; i++) delete_ConfigNode(ts, new_string_value_node(ts, LongText("temporary", i).c_str()));
    delete_ConfigNode(ts, tree);
  };
  OnWorker(c, work);
  const int64_t blocks = PoolBlocks();
  const int64_t memory = MemoryInUse();
  for (int round = 0; round < 5; round++) OnWorker(c, work);
  EXPECT_EQ(PoolBlocks(), blocks);
  EXPECT_EQ(MemoryInUse(), memory);
  EXPECT_GE(GetConfigNodePoolStatistics().spareBlocks, 3);
}

TEST(NodePoolAcrossContexts, NodesFreedByAnotherContextGoBackToTheirOwner) {
  TreeContext c;
  const int64_t orphaned = Orphaned();
  const size_t mainFree = c.ts->freeNodes.size();
  OnWorker(c, [&](ThreadStruct* ts) {
    std::vector<ConfigNode*> handed;
    for (int i = 0; i < kConfigNodeBlockSize; i++)
      handed.push_back(new_string_value_node(ts, LongText("handed", i).c_str()));
    ASSERT_EQ(ts->nodeBlocks.size(), 1u);
    // The main context frees them (a value handed to another thread and freed there).
    std::thread other([&] {
      for (ConfigNode* node : handed) delete_ConfigNode(c.ts, node);
    });
    other.join();
    EXPECT_EQ(c.ts->freeNodes.size(), mainFree);
    EXPECT_EQ(ts->returnedNodeCount.load(), kConfigNodeBlockSize);
    // The worker's block is full: its next nodes are those it got back.
    std::vector<ConfigNode*> again;
    for (int i = 0; i < kConfigNodeBlockSize; i++) again.push_back(new_string_value_node(ts, "again"));
    EXPECT_EQ(ts->nodeBlocks.size(), 1u);
    std::thread last([&] {
      for (ConfigNode* node : again) delete_ConfigNode(c.ts, node);
    });
    last.join();
  });
  // Everything went back before the worker ended, so its block is spare, not orphaned.
  EXPECT_EQ(Orphaned(), orphaned);
}

TEST(NodePoolAcrossContexts, ATreeThatOutlivesItsContextKeepsWorkingUntilFreed) {
  TreeContext c;
  const int64_t orphaned = Orphaned();
  const int64_t keptTexts = KeptFstringBlockCount();
  ConfigNode* shared = nullptr;
  // A worker adds to the shared tree (as a lazy load does) and ends.
  OnWorker(c, [&](ThreadStruct* ts) {
    shared = BuildTree(ts, 500);
    c.root->AddSubnode(ts, shared);
  });
  EXPECT_EQ(Orphaned(), orphaned + 1);
  EXPECT_EQ(KeptFstringBlockCount(), keptTexts + 1);
  const int64_t blocks = PoolBlocks();
  const int64_t spare = GetConfigNodePoolStatistics().spareBlocks;
  // Its nodes and their long texts are still whole.
  ConfigNode* leaf = c.root->GetSubnode(c.ts, (std::string("work.") + LongText("group", 101) + "." +
                                               LongText("leaf", 150)).c_str());
  EXPECT_STREQ(leaf->GetStringValue(c.ts), LongText("value", 150).c_str());
  EXPECT_EQ(std::string(leaf->GetFullName(c.ts)), "work." + LongText("group", 101) + "." + LongText("leaf", 150));
  leaf->SetStringValue(c.ts, LongText("changed", 1).c_str());
  leaf->SetName(c.ts, LongText("renamed", 1).c_str());
  EXPECT_STREQ(leaf->GetStringValue(c.ts), LongText("changed", 1).c_str());
  // Freed by the context that stays, the orphaned block is spare again, and the next
  // context takes it rather than new memory.
  // The block of long texts the worker left goes with its last text (a leak per
  // connection thread otherwise).
  c.root->DeleteNode(c.ts, shared);
  EXPECT_EQ(KeptFstringBlockCount(), keptTexts);
  EXPECT_EQ(Orphaned(), orphaned);
  EXPECT_EQ(GetConfigNodePoolStatistics().spareBlocks, spare + 1);
  OnWorker(c, [](ThreadStruct* ts) { delete_ConfigNode(ts, BuildTree(ts, 500)); });
  EXPECT_EQ(PoolBlocks(), blocks);
}

TEST(NodePoolAcrossContexts, TextsOfOneContextInAnotherContextsFreedNodesAreNotLeft) {
  const int64_t keptTexts = KeptFstringBlockCount();
  {
    TreeContext c;
    OnWorker(c, [&](ThreadStruct* ts) {
      // The worker's nodes get long texts of the main context (a shared tree changed by
      // another context), then the worker frees them and ends.
      std::vector<ConfigNode*> nodes;
      for (int i = 0; i < 10; i++) {
        nodes.push_back(new_string_value_node(ts, "short"));
        nodes.back()->SetStringValue(c.ts, LongText("value", i).c_str());
        nodes.back()->SetName(c.ts, LongText("name", i).c_str());
      }
      for (ConfigNode* node : nodes) delete_ConfigNode(ts, node);
    });
    // The texts went back to the main context, which can give them out again.
    EXPECT_EQ(c.ts->returnedFstringCount.load(), 20);
  }
  // No node holds them, so the main context's end keeps none of its records.
  EXPECT_EQ(KeptFstringBlockCount(), keptTexts);
}

TEST(NodePoolAcrossContexts, TextsGivenBackWhileTheirContextEndsAreNeitherLostNorLeft) {
  TreeContext c;
  const int64_t keptTexts = KeptFstringBlockCount();
  const int64_t orphaned = Orphaned();
  const int kNodes = 1500;
  for (int round = 0; round < 40; round++) {
    std::vector<ConfigNode*> nodes;
    std::mutex lock;
    std::condition_variable built;
    bool ready = false;
    std::thread worker([&] {
      {
        ThreadStruct ts(c.gs);
        for (int i = 0; i < kNodes; i++) nodes.push_back(new_string_value_node(&ts, LongText("value", i).c_str()));
        {
          std::lock_guard<std::mutex> hold(lock);
          ready = true;
        }
        built.notify_all();
      }  // the worker's context ends while the main context changes its nodes
    });
    {
      std::unique_lock<std::mutex> hold(lock);
      built.wait(hold, [&] { return ready; });
    }
    // A short value gives the long text back, to a context that is ending meanwhile.
    for (ConfigNode* node : nodes) node->SetStringValue(c.ts, "short");
    worker.join();
    for (ConfigNode* node : nodes) delete_ConfigNode(c.ts, node);
  }
  EXPECT_EQ(KeptFstringBlockCount(), keptTexts);
  EXPECT_EQ(Orphaned(), orphaned);
}

TEST(NodePoolAcrossContexts, ReferencesToNodesWhoseMemoryWasReusedReferToNothing) {
  TreeContext c;
  ConfigNode* reference = nullptr;
  ConfigNode* target = nullptr;
  OnWorker(c, [&](ThreadStruct* ts) {
    target = new_string_value_node(ts, "target");
    reference = new_node_value_node(c.ts, target);
    EXPECT_EQ(reference->ReferencedNode(), target);
    delete_ConfigNode(ts, target);
  });
  EXPECT_EQ(reference->ReferencedNode(), nullptr);
  // Contexts that take the spare blocks, and with them the target's memory, use it anew.
  bool reused = false;
  for (int round = 0; round < 8 && !reused; round++) {
    OnWorker(c, [&](ThreadStruct* ts) {
      std::vector<ConfigNode*> made;
      for (int i = 0; i < 3 * kConfigNodeBlockSize && !reused; i++) {
        made.push_back(new_string_value_node(ts, "new"));
        reused = made.back() == target;
      }
      EXPECT_EQ(reference->ReferencedNode(), nullptr);
      for (ConfigNode* node : made) delete_ConfigNode(ts, node);
    });
  }
  EXPECT_TRUE(reused);
  EXPECT_EQ(reference->ReferencedNode(), nullptr);
  delete_ConfigNode(c.ts, reference);
}

}  // namespace

// Two threads making subnode lists at once, well past a slab each, get lists of their
// own: every list distinct, and each holds what its thread put in it. Then nodes made
// and freed on both threads keep their subnodes where they were put.
TEST(NodePoolAcrossContexts, SubnodeListsMadeOnTwoThreadsAtOnceAreTheirOwn) {
  TreeContext c;
  constexpr int kLists = 700;
  auto work = [&](ThreadStruct* ts, int stem, std::vector<SubnodeList*>* lists, std::string* failure) {
    ConfigNode* marker = new_ConfigNode_named(ts, nullptr, "marker");
    for (int i = 0; i < kLists; i++) {
      lists->push_back(NewSubnodeList());
      for (int j = 0; j <= (i + stem) % 5; j++) lists->back()->push_back(marker);
    }
    ConfigNode* top = new_ConfigNode_named(ts, nullptr, "top");
    for (int i = 0; i < kLists; i++) {
      ConfigNode* parent = new_ConfigNode_child(ts, top, "p", true, true);
      for (int j = 0; j <= i % 7; j++) new_ConfigNode_child(ts, parent, ("s" + std::to_string(j)).c_str(), true, true);
    }
    for (int i = 0; i < kLists && failure->empty(); i++) {
      ConfigNode* parent = top->SubnodeAt(i);
      if (parent->SubnodeCount() != i % 7 + 1) *failure = "wrong count at " + std::to_string(i);
      for (int j = 0; j <= i % 7 && failure->empty(); j++) {
        if (std::string(parent->SubnodeAt(j)->GetName()) != "s" + std::to_string(j)) *failure = "wrong subnode at " + std::to_string(i);
      }
    }
    delete_ConfigNode(ts, top);
    for (int i = 0; i < kLists && failure->empty(); i++) {
      if ((*lists)[static_cast<size_t>(i)]->size() != static_cast<size_t>((i + stem) % 5 + 1)) *failure = "list " + std::to_string(i) + " changed";
      (*lists)[static_cast<size_t>(i)]->clear();
    }
    delete_ConfigNode(ts, marker);
  };
  std::vector<SubnodeList*> firstLists, secondLists;
  std::string firstFailure, secondFailure;
  std::thread first([&] {
    ThreadStruct ts(c.gs);
    work(&ts, 0, &firstLists, &firstFailure);
  });
  std::thread second([&] {
    ThreadStruct ts(c.gs);
    work(&ts, 3, &secondLists, &secondFailure);
  });
  first.join();
  second.join();
  EXPECT_EQ(firstFailure, "");
  EXPECT_EQ(secondFailure, "");
  std::set<SubnodeList*> distinct(firstLists.begin(), firstLists.end());
  distinct.insert(secondLists.begin(), secondLists.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(2 * kLists));
}

// A thread that ends leaves the lists it had not carved from its slab to the next thread:
// threads that come and go, each making a few lists, take no new slab each (a server
// making one context per connection would otherwise grow without end, for lists of
// nodes it carves new). And the lists made are distinct and empty.
TEST(NodePoolAcrossContexts, ThreadsThatComeAndGoShareTheSlabsOfSubnodeLists) {
  const int64_t before = SubnodeListSlabCount();
  std::set<SubnodeList*> made;
  for (int i = 0; i < 40; i++) {
    std::thread worker([&] {
      for (int j = 0; j < 3; j++) made.insert(NewSubnodeList());
    });
    worker.join();
  }
  EXPECT_LE(SubnodeListSlabCount() - before, 1);
  EXPECT_EQ(made.size(), 120u);
  for (SubnodeList* list : made) EXPECT_TRUE(list->empty());
}

// A list's first storage comes from slabs: storage a list gives back when it grows is
// taken again, by its thread or, once that thread has ended, by the next one; threads
// that come and go take no new slab each. A list keeps its subnodes as it grows past
// that storage and when it is given the storage another list gave back.
TEST(NodePoolAcrossContexts, ListStorageGivenBackIsTakenAgainAcrossThreads) {
  ConfigNode* marks[kSubnodeListFirstCapacity * 2 + 1];
  for (size_t i = 0; i < std::size(marks); i++) marks[i] = reinterpret_cast<ConfigNode*>(0x1000 + 64 * i);
  const int64_t before = SubnodeListStorageSlabCount();
  std::string failure;
  for (int t = 0; t < 40; t++) {
    std::thread worker([&] {
      for (int round = 0; round < 3; round++) {
        SubnodeList* grown = NewSubnodeList();
        grown->reserve(kSubnodeListFirstCapacity);
        SubnodeList* small = NewSubnodeList();
        for (size_t i = 0; i < std::size(marks); i++) {
          grown->push_back(marks[i]);
          if (i == kSubnodeListFirstCapacity) {
            // grown has just given its first storage back: small takes it.
            small->reserve(kSubnodeListFirstCapacity);
            small->assign(marks, marks + 3);
          }
        }
        for (size_t i = 0; i < std::size(marks) && failure.empty(); i++)
          if ((*grown)[i] != marks[i]) failure = "grown list lost place " + std::to_string(i);
        if (small->size() != 3 || (*small)[2] != marks[2]) failure = "small list wrong";
        // Both give their storage back (the first storage of small, the heap's of grown).
        SubnodeList().swap(*grown);
        SubnodeList().swap(*small);
      }
    });
    worker.join();
  }
  EXPECT_EQ(failure, "");
  EXPECT_LE(SubnodeListStorageSlabCount() - before, 1);
}
