// Node-type values: a reference names its node only while that node is in the use it
// had when the reference was made.
#include <gtest/gtest.h>

#include <string>

#include "config/globals_struct.h"
#include "config_test_support.h"

TEST(NodeReferences, AFreedTargetIsNoneEvenWhenItsMemoryIsReused) {
  TreeContext c;
  ConfigNode* target = c.Add(c.Add(c.root, "a"), "b");
  ConfigNode* ref = new_node_value_node(c.ts, target);
  ConfigNode* byText = new_ConfigNode_named(c.ts, nullptr, "n");
  byText->nodeType = CONFIG_NODE_NODE;
  byText->SetStringValue(c.ts, "a.b");
  ASSERT_EQ(ref->GetNodeValue(c.ts), target);
  ASSERT_EQ(byText->GetNodeValue(c.ts), target);

  c.root->GetSubnode(c.ts, "a")->DeleteNode(c.ts, target);
  EXPECT_EQ(ref->ReferencedNode(), nullptr);
  // The pool hands the freed memory out again at once.
  ConfigNode* reused = c.Add(c.root, "other");
  ASSERT_EQ(reused, target);
  for (ConfigNode* r : {ref, byText}) {
    EXPECT_EQ(r->GetNodeValue(c.ts), nullptr);
    EXPECT_STREQ(r->GetStringValue(c.ts), "NULL");
    // A copy of a stale reference is empty as well.
    ConfigNode* copy = new_value_node_copy(c.ts, r);
    EXPECT_EQ(copy->GetNodeValue(c.ts), nullptr);
    delete_ConfigNode(c.ts, copy);
  }
  // A reference made now names the node in its new use.
  ConfigNode* fresh = new_node_value_node(c.ts, reused);
  EXPECT_EQ(fresh->GetNodeValue(c.ts), reused);
  EXPECT_STREQ(fresh->GetStringValue(c.ts), "other");
}

TEST(NodeReferences, AReferenceHasNoNumber) {
  TreeContext c;
  ConfigNode* ref = new_node_value_node(c.ts, c.Add(c.root, "a"));
  EXPECT_EQ(ref->GetIntValue(c.ts), 0);
  EXPECT_EQ(ref->GetInt64Value(c.ts), 0);
  EXPECT_EQ(ref->GetUInt64Value(c.ts), 0u);
  EXPECT_EQ(ref->GetFloatValue(c.ts), 0.0);
  ConfigNode* n = new_ConfigNode_named(c.ts, nullptr, "n");
  n->nodeType = CONFIG_NODE_INT64;
  n->CopyValueFrom(c.ts, ref);
  EXPECT_EQ(n->GetInt64Value(c.ts), 0);
}
