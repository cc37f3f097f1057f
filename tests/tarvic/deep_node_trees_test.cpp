// Node trees that a script builds far deeper than any configuration: building them costs
// the same at every depth, and the operations that walk a whole tree (freeing, copying,
// writing as text, marking, deep search) neither exhaust the stack of a worker thread nor
// take time growing with the square of the depth. Writing and deep search stop at their
// bound with an orderly error; everything else works at any depth.

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "builtins_text_fixture.h"
#include "config/config_node.h"
#include "core/thread_struct.h"

namespace {

// The smallest stack a thread gets by default (glibc's, when the stack limit is
// unlimited); the web server's workers get no more.
constexpr size_t kSmallThreadStack = 2 * 1024 * 1024;
// Far deeper than recursion over the tree could follow on such a stack.
constexpr int kDeep = 100000;
// The deepest nesting of groups that configuration text may hold (its reader's bound).
constexpr int kTextNestingBound = 1000;

void RunOnStackOf(size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

class DeepNodeTreesTest : public BuiltinTextFixture {
 protected:
  // Runs code on a small stack; its result as Eval gives it.
  std::string EvalOnSmallStack(const std::string& code) {
    std::string out;
    RunOnStackOf(kSmallThreadStack, [&] { out = Eval(code); });
    return out;
  }
  // Builds volatile.<name> with a chain of `levels` subnodes "a" below it, the way a
  // script nests a subnode in a loop: each pass creates the next level below the last.
  void BuildChain(const char* name, int levels) {
    std::string code = std::string("volatile.") + name + " = 'top'; node n = 'volatile." + name +
                       "'; int i; for (i = 0; i < " + std::to_string(levels) +
                       "; i++) n = subnode_by_name(n, 'a'); i";
    ASSERT_EQ(Eval(code), "int64:" + std::to_string(levels));
  }
  ConfigNode* VolatileNode(const char* name) {
    return gs->volatileRoot->GetSubnode(ts, name, false, false, false, true);
  }
  // The number of levels below node, following the first subnode down.
  static int Depth(ConfigNode* node) {
    int depth = 0;
    for (ConfigNode* n = node; n->SubnodeCount() > 0; n = n->SubnodeAt(0)) depth++;
    return depth;
  }
};

TEST_F(DeepNodeTreesTest, AScriptBuiltChainIsCopiedMarkedAndFreedOnASmallStack) {
  BuildChain("deep", kDeep);
  ConfigNode* deep = VolatileNode("deep");
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(Depth(deep), kDeep);

  // A copy to a path marks every copied node modified; both walk the whole chain.
  EXPECT_EQ(EvalOnSmallStack("clone_node('volatile.deep', 'volatile.copy')"), "string:");
  ConfigNode* copy = VolatileNode("copy");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Depth(copy), kDeep);
  ConfigNode* bottom = copy;
  while (bottom->SubnodeCount() > 0) bottom = bottom->SubnodeAt(0);
  EXPECT_TRUE(bottom->isModified);
  // The full name of the deepest node, and a lookup by it, one segment per level.
  std::string fullName = bottom->GetFullName(ts);
  EXPECT_EQ(fullName.size(), std::string("volatile.copy").size() + 2 * kDeep);
  ConfigNode* found = nullptr;
  RunOnStackOf(kSmallThreadStack, [&] { found = gs->root->GetSubnode(ts, fullName.c_str()); });
  EXPECT_EQ(found, bottom);
  EXPECT_EQ(EvalOnSmallStack("node_exists('" + fullName + ".a')"), "bool:false");
  // A copy held by a node value, freed with it.
  EXPECT_EQ(EvalOnSmallStack("node c = clone_node('volatile.deep'); delete_node(c); 'freed'"), "string:freed");

  ConfigNode* deepBottom = deep;
  while (deepBottom->SubnodeCount() > 0) deepBottom = deepBottom->SubnodeAt(0);
  const uint64_t bottomIncarnation = deepBottom->incarnation;
  EXPECT_EQ(EvalOnSmallStack("delete_node('volatile.copy'); delete_node('volatile.deep'); 'gone'"), "string:gone");
  EXPECT_EQ(VolatileNode("deep"), nullptr);
  EXPECT_EQ(VolatileNode("copy"), nullptr);
  EXPECT_TRUE(deepBottom->deleted || deepBottom->incarnation != bottomIncarnation);
}

TEST_F(DeepNodeTreesTest, WritingAndDeepSearchStopAtTheirBound) {
  BuildChain("deep", kDeep);
  std::string out = EvalOnSmallStack("node_as_string('volatile.deep')");
  EXPECT_NE(out.find("$lang_messages.ERROR_NODE_NESTED_TOO_DEEPLY"), std::string::npos) << out.substr(0, 200);
  EXPECT_EQ(Volatile("param1"), "volatile.deep");
  EXPECT_EQ(Volatile("param2"), std::to_string(kTextNestingBound));
  out = EvalOnSmallStack("save_node('volatile.deep')");
  EXPECT_NE(out.find("ERROR_NODE_NESTED_TOO_DEEPLY"), std::string::npos) << out.substr(0, 200);

  std::string searched;
  RunOnStackOf(kSmallThreadStack, [&] {
    searched = RaisedMessage(ts, [&] { gs->root->GetSubnode(ts, "volatile.deep.*.missing"); });
  });
  EXPECT_EQ(searched, "$lang_messages.ERROR_NODE_NESTED_TOO_DEEPLY");
  EXPECT_EQ(EvalOnSmallStack("delete_node('volatile.deep'); 'gone'"), "string:gone");

  // Within the bounds both work: a chain as deep as text may nest is written and read
  // back whole, and a deep search finds what lies within its reach.
  BuildChain("written", kTextNestingBound - 1);
  EXPECT_EQ(EvalOnSmallStack("node copy = string_to_node(node_as_string('volatile.written')); "
                             "node_as_string(copy) eq node_as_string('volatile.written')"),
            "bool:true");
  BuildChain("searched", 150);
  ConfigNode* bottom = VolatileNode("searched");
  while (bottom->SubnodeCount() > 0) bottom = bottom->SubnodeAt(0);
  new_ConfigNode_child_with_value(ts, bottom, "needle", true, true, "found");
  ConfigNode* found = nullptr;
  RunOnStackOf(kSmallThreadStack, [&] { found = gs->root->GetSubnode(ts, "volatile.searched.*.needle"); });
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->GetStringValue(ts), "found");
}

}  // namespace
