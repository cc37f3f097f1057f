// Typed values, their conversions, copying and named access.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "config/globals_struct.h"
#include "config_test_support.h"

namespace {

ConfigNode* Typed(ThreadStruct* ts, uint32_t type) {
  ConfigNode* n = new_ConfigNode_named(ts, nullptr, "n");
  n->nodeType = type;
  return n;
}

}  // namespace

TEST(ConfigValues, TextIntoEachTypeAndBackOut) {
  TreeContext c;
  struct Case {
    uint32_t type;
    const char* in;
    const char* out;
  };
  // Each row stores text in a node of the given type and reads it back as text. Only "true" and
  // "t" give true, with case counting. Int skips leading spaces ("  42" gives 42) while int64 does
  // not (" 5" gives 0). Number parsing stops at the first character that does not fit, a negative
  // text gives 0 in a uint, and twenty nines stop at the largest int64.
  const Case cases[] = {
      {CONFIG_NODE_BOOL, "true", "true"},
      {CONFIG_NODE_BOOL, "t", "true"},
      {CONFIG_NODE_BOOL, "True", "false"},
      {CONFIG_NODE_BOOL, "yes", "false"},
      {CONFIG_NODE_BOOL, "1", "false"},
      {CONFIG_NODE_INT, "-12abc", "-12"},
      {CONFIG_NODE_INT, "  42", "42"},
      // Integers are 64-bit: no clamping to 32 bits.
      {CONFIG_NODE_INT, "99999999999", "99999999999"},
      {CONFIG_NODE_INT, "99999999999999999999", "9223372036854775807"},
      {CONFIG_NODE_UINT, "-12", "0"},
      {CONFIG_NODE_UINT, "4294967296", "4294967296"},
      {CONFIG_NODE_INT64, "-12abc", "-12"},
      {CONFIG_NODE_INT64, " 5", "0"},
      {CONFIG_NODE_UINT64, "9223372036854775808", "9223372036854775808"},
      {CONFIG_NODE_UINT64, "18446744073709551615", "18446744073709551615"},
      // Floats read from text keep double precision.
      {CONFIG_NODE_FLOAT, "0.1", "0.1"},
      {CONFIG_NODE_FLOAT, "2.5e3", "2500"},
      {CONFIG_NODE_FLOAT, "x", "0"},
  };
  for (const Case& k : cases) {
    ConfigNode* n = Typed(c.ts, k.type);
    n->SetStringValue(c.ts, k.in);
    // SetStringValue converts the text to the node's own type and leaves the tag alone.
    // SetSubnodeString differs: it turns the node into a string node, as TypedSubnodeSetters
    // checks.
    EXPECT_EQ(n->nodeType, k.type) << k.in;
    EXPECT_STREQ(n->GetStringValue(c.ts), k.out) << "type " << k.type << " given " << k.in;
  }
  ConfigNode* f = Typed(c.ts, CONFIG_NODE_FLOAT);
  f->SetStringValue(c.ts, "0.1");
  // The exact comparison holds only if no step narrows to a 32-bit float, since 0.1 widened back
  // from one differs from the double 0.1.
  EXPECT_EQ(f->GetFloatValue(c.ts), 0.1);
}

TEST(ConfigValues, StringNodesReadAsNumbersAndBools) {
  TreeContext c;
  // The node keeps its text and each getter parses it by the rules of its own result type, so the
  // one text "-12abc" reads as -12 signed, 0 unsigned and false as a bool.
  ConfigNode* s = new_string_value_node(c.ts, "-12abc");
  EXPECT_EQ(s->GetIntValue(c.ts), -12);
  EXPECT_EQ(s->GetInt64Value(c.ts), -12);
  EXPECT_EQ(s->GetUIntValue(c.ts), 0u);
  EXPECT_EQ(s->GetUInt64Value(c.ts), 0u);
  EXPECT_FALSE(s->GetBoolValue(c.ts));
  s->SetStringValue(c.ts, "1");
  EXPECT_FALSE(s->GetBoolValue(c.ts));
  s->SetStringValue(c.ts, "t");
  EXPECT_TRUE(s->GetBoolValue(c.ts));
  s->SetStringValue(c.ts, "3.75");
  EXPECT_EQ(s->GetFloatValue(c.ts), 3.75);
  // The fraction is dropped when "3.75" is read as an integer.
  EXPECT_EQ(s->GetIntValue(c.ts), 3);
}

TEST(ConfigValues, NumericSettersIntoEachType) {
  TreeContext c;
  ConfigNode* b = Typed(c.ts, CONFIG_NODE_BOOL);
  b->SetIntValue(c.ts, 5);
  // A bool node keeps the integer it was given, here 5, not 1. Code that reads valueWord.i
  // directly has to test for nonzero instead of comparing with 1.
  EXPECT_EQ(b->valueWord.i, 5);
  EXPECT_STREQ(b->GetStringValue(c.ts), "true");

  ConfigNode* s = new_string_value_node(c.ts, "");
  s->SetIntValue(c.ts, -7);
  EXPECT_STREQ(s->GetStringValue(c.ts), "-7");
  // 4294967296 is 2^32, one more than 32 bits hold, and the 9223372036854775808 below is 2^63, one
  // more than a signed 64-bit integer holds. A formatter that narrowed the first or treated the
  // second as signed would change the text.
  s->SetUIntValue(c.ts, 4294967296ull);
  EXPECT_STREQ(s->GetStringValue(c.ts), "4294967296");
  s->SetUInt64Value(c.ts, 9223372036854775808ull);
  EXPECT_STREQ(s->GetStringValue(c.ts), "9223372036854775808");
  s->SetFloatValue(c.ts, 0.1);
  EXPECT_STREQ(s->GetStringValue(c.ts), "0.1");
  s->SetBoolValue(c.ts, false);
  EXPECT_STREQ(s->GetStringValue(c.ts), "false");

  ConfigNode* i = Typed(c.ts, CONFIG_NODE_INT);
  // Conversion truncates toward zero, so -2.9 becomes -2, where rounding down would give -3.
  // Casting NaN to an integer is undefined in C++, so the setter needs a result of its own for it,
  // which is 0.
  i->SetFloatValue(c.ts, -2.9);
  EXPECT_EQ(i->GetIntValue(c.ts), -2);
  i->SetFloatValue(c.ts, NAN);
  EXPECT_EQ(i->GetIntValue(c.ts), 0);
  ConfigNode* u = Typed(c.ts, CONFIG_NODE_UINT64);
  // 1.8e19 lies between the largest int64, about 9.22e18, and 2^64, about 1.84e19. It therefore
  // survives only if both the setter and the getter convert through the unsigned type. A double
  // holds this value exactly, so the equality checks need no tolerance.
  u->SetFloatValue(c.ts, 1.8e19);
  EXPECT_EQ(u->GetUInt64Value(c.ts), 18000000000000000000ull);
  EXPECT_EQ(u->GetFloatValue(c.ts), 1.8e19);
  ConfigNode* f = Typed(c.ts, CONFIG_NODE_FLOAT);
  f->SetIntValue(c.ts, -3);
  EXPECT_EQ(f->GetFloatValue(c.ts), -3.0);
  f->SetBoolValue(c.ts, true);
  EXPECT_EQ(f->GetFloatValue(c.ts), 1.0);
  EXPECT_TRUE(f->GetBoolValue(c.ts));

  // No accessor handles type 42, so reading and writing both raise instead of treating the value
  // word as some known type. The expected text is the message's name, which the helper returns
  // unexpanded.
  ConfigNode* bad = Typed(c.ts, 42);
  EXPECT_EQ(c.Raised([&] { bad->GetStringValue(c.ts); }), "$lang_messages.ERROR_INTERNAL_MISC");
  EXPECT_EQ(c.Raised([&] { bad->SetIntValue(c.ts, 1); }), "$lang_messages.ERROR_INTERNAL_MISC");
}

TEST(ConfigValues, ValueNodesRoundTripTheirTypes) {
  TreeContext c;
  EXPECT_STREQ(new_string_value_node(c.ts, "text")->GetName(), "untitleds");
  ConfigNode* i64 = new_int64_value_node(c.ts, -9000000000000000000ll);
  EXPECT_EQ(i64->GetInt64Value(c.ts), -9000000000000000000ll);
  EXPECT_STREQ(i64->GetStringValue(c.ts), "-9000000000000000000");
  EXPECT_EQ(new_uint64_value_node(c.ts, 18446744073709551615ull)->GetUInt64Value(c.ts), 18446744073709551615ull);
  // The double is stored as it is, without passing through decimal text, so even a value with no
  // finite decimal form compares equal.
  EXPECT_EQ(new_float_value_node(c.ts, 1.0 / 3)->GetFloatValue(c.ts), 1.0 / 3);
  EXPECT_TRUE(new_bool_value_node(c.ts, true)->GetBoolValue(c.ts));
  EXPECT_EQ(new_int_value_node(c.ts, 7)->GetIntValue(c.ts), 7);

  // A uint source copies as an int node.
  ConfigNode* u = Typed(c.ts, CONFIG_NODE_UINT);
  u->SetUIntValue(c.ts, 12);
  ConfigNode* copy = new_value_node_copy(c.ts, u);
  // The copy's type can differ from its source's, so code that branches on the type of a copied
  // value must expect int where the source was uint.
  EXPECT_EQ(copy->nodeType, CONFIG_NODE_INT);
  EXPECT_EQ(copy->GetIntValue(c.ts), 12);

  // CopyValueFrom converts into the receiving node's own type.
  ConfigNode* into = Typed(c.ts, CONFIG_NODE_INT64);
  // The source is a string node, so its text is parsed by the int64 rules and the parse ends at
  // the "x".
  into->CopyValueFrom(c.ts, new_string_value_node(c.ts, "-44x"));
  EXPECT_EQ(into->nodeType, CONFIG_NODE_INT64);
  EXPECT_EQ(into->GetInt64Value(c.ts), -44);
}

TEST(ConfigValues, TableDataAndNodeValues) {
  TreeContext c;
  // A made-up address that must never be dereferenced: the node only stores and prints it. 0x1000
  // is 4096, the decimal number in the text below.
  Table* table = reinterpret_cast<Table*>(static_cast<uintptr_t>(0x1000));
  ConfigNode* s = new_string_value_node(c.ts, "");
  s->SetTableValue(c.ts, table);
  EXPECT_STREQ(s->GetStringValue(c.ts), "[TABLE:4096]");
  ConfigNode* t = new_table_value_node(c.ts, table);
  EXPECT_EQ(t->GetTableValue(c.ts), table);
  // The std::string operand makes EXPECT_EQ compare characters; two char pointers would be
  // compared by address.
  EXPECT_EQ(new_table_value_node(c.ts, nullptr)->GetStringValue(c.ts), std::string("[NULL TABLE]"));
  // Asking a node of another type for a table gives null, not an error, so callers have to check
  // the result.
  EXPECT_EQ(new_int64_value_node(c.ts, 1)->GetTableValue(c.ts), nullptr);

  Data data;
  data.SetText(c.ts, "shared");
  ConfigNode* d = new_data_value_node(c.ts, &data);
  ConfigNode* dcopy = d->Clone(c.ts);
  // Cloning a data node copies the pointer, not the Data behind it. Both nodes share one object,
  // and the later change of its text shows through the clone. Data is thus the exception to the
  // deep copy that Clone makes of subnodes.
  EXPECT_EQ(dcopy->GetData(c.ts), &data);
  data.SetText(c.ts, "changed");
  EXPECT_STREQ(dcopy->GetStringValue(c.ts), "changed");
  ConfigNode* fresh = Typed(c.ts, CONFIG_NODE_DATA);
  // With no Data in place, the text setter has to make one to hold "made". The test deletes that
  // object itself once it has checked the text.
  fresh->valueWord.data = nullptr;
  fresh->SetStringValue(c.ts, "made");
  ASSERT_NE(fresh->GetData(c.ts), nullptr);
  EXPECT_STREQ(fresh->GetData(c.ts)->dataText, "made");
  delete fresh->GetData(c.ts);

  ConfigNode* target = c.Add(c.Add(c.root, "a"), "b");
  ConfigNode* ref = new_node_value_node(c.ts, target);
  // The full name leaves out the root's own name, which is what lets the same text "a.b" find the
  // node again when it is looked up from the root.
  EXPECT_STREQ(ref->GetStringValue(c.ts), "a.b");
  EXPECT_EQ(ref->GetNodeValue(c.ts), target);
  EXPECT_STREQ(new_node_value_node(c.ts, nullptr)->GetStringValue(c.ts), "NULL");
  // Text names a node by its path from the root.
  EXPECT_EQ(new_string_value_node(c.ts, "a.b")->GetNodeValue(c.ts), target);
  ConfigNode* byText = Typed(c.ts, CONFIG_NODE_NODE);
  byText->SetStringValue(c.ts, "a.b");
  EXPECT_EQ(byText->GetNodeValue(c.ts), target);
  // The path is resolved inside the setter, so one that names no node raises at the write and not
  // at some later read.
  EXPECT_EQ(c.Raised([&] { byText->SetStringValue(c.ts, "a.none"); }), "Couldn't find node none in a");
}

TEST(ConfigValues, OctalByteSizeAndUrlDecoding) {
  TreeContext c;
  ConfigNode* n = new_string_value_node(c.ts, "755");
  // The digits are read in base 8: 7*64 + 5*8 + 5 = 493. The leading zero of "0644" is optional
  // and changes nothing: 6*64 + 4*8 + 4 = 420.
  EXPECT_EQ(n->GetOctalValue(c.ts), 493);
  n->SetStringValue(c.ts, "0644");
  EXPECT_EQ(n->GetOctalValue(c.ts), 420);
  // One character that is not an octal digit voids the whole value. "75x" gives 0, not the 61 of
  // its first two digits, unlike the decimal getters, which keep the leading part.
  for (const char* bad : {"8", "75x", ""}) {
    n->SetStringValue(c.ts, bad);
    EXPECT_EQ(n->GetOctalValue(c.ts), 0) << bad;
  }
  n->SetStringValue(c.ts, "10 MB");
  // The unit counts in powers of 1024 and may follow a space: 10 * 1024 * 1024.
  EXPECT_EQ(n->GetByteSizeValue(c.ts), 10485760);
  // Holds one case of each kind: an escape, a plus sign that becomes a space, and a cut-off escape
  // at the end that is kept as it stands.
  n->SetStringValue(c.ts, "a%20b+c%2");
  n->UrlDecodeValue(c.ts);
  EXPECT_STREQ(n->GetStringValue(c.ts), "a b+c%2");
}

TEST(ConfigValues, CloneIsDeepAndDetached) {
  TreeContext c;
  ConfigNode* g = c.Add(c.root, "g", "top");
  // Set by hand so that the unmarked copy below proves that Clone drops the mark and does not
  // merely copy a false one.
  g->isModified = true;
  c.Add(g, "one", "1");
  ConfigNode* two = c.Add(g, "two", "2");
  c.Add(two, "deep", "d");
  c.Add(g, "three", "3");
  ConfigNode* copy = g->Clone(c.ts);
  EXPECT_EQ(copy->parentNode, nullptr);
  EXPECT_FALSE(copy->isModified);
  EXPECT_STREQ(copy->GetStringValue(c.ts), "top");
  ASSERT_EQ(copy->SubnodeCount(), 3);
  EXPECT_STREQ(config_get_string(c.ts, copy, "two.deep"), "d");
  // Writing into the copy and then reading the original shows that the nested nodes were
  // duplicated too, not only the top one.
  config_set_string(c.ts, copy, "two.deep", "changed");
  EXPECT_STREQ(config_get_string(c.ts, g, "two.deep"), "d");
}

TEST(ConfigAccess, NamedGettersAndSetters) {
  TreeContext c;
  ConfigNode* opts = c.Add(c.root, "opts");
  // The setter creates the missing "server" level as well as "port". The getters create nothing: a
  // missing name raises, as checked at the end.
  config_set_string(c.ts, opts, "server.port", "8988");
  EXPECT_EQ(config_get_int(c.ts, opts, "server.port"), 8988);
  EXPECT_STREQ(config_get_string(c.ts, opts, "server.port"), "8988");
  config_set_sstring(c.ts, opts, "server.name", sstring("host"));
  EXPECT_STREQ(config_get_string(c.ts, opts, "server.name"), "host");
  config_set_integer(c.ts, opts, "count", -5);
  EXPECT_EQ(config_get_int(c.ts, opts, "count"), -5);
  config_set_bool(c.ts, opts, "flag", true);
  EXPECT_TRUE(config_get_bool(c.ts, opts, "flag"));
  config_set_string(c.ts, opts, "ratio", "0.25");
  EXPECT_EQ(config_get_float(c.ts, opts, "ratio"), 0.25);
  config_set_string(c.ts, opts, "mode", "0750");
  // The expected value is a C++ octal literal, equal to 488.
  EXPECT_EQ(config_get_octal(c.ts, opts, "mode"), 0750);
  config_set_string(c.ts, opts, "size", "2k");
  EXPECT_EQ(config_get_byte_size(c.ts, opts, "size"), 2048);

  EXPECT_EQ(c.Raised([&] { config_get_string(c.ts, opts, "missing"); }), "Couldn't find node missing in opts");
  EXPECT_EQ(c.Raised([&] { config_get_string(c.ts, nullptr, "a.b"); }),
            "Attempt to access NULL configuration node \"a.b\"");
  EXPECT_EQ(c.Raised([&] { config_set_string(c.ts, nullptr, "a.b", "x"); }),
            "Attempt to access NULL configuration node \"a.b\"");
  config_clear_modified(c.ts, nullptr, "a");  // no error
}

TEST(ConfigAccess, WhatSettersMarkAndWhatTheyOnlyRestamp) {
  TreeContext c;
  ConfigNode* group = c.Add(c.root, "group");
  // A leading underscore in the last name of the path makes a working value. Neither it nor its
  // ancestors are marked, even when the write creates the node, and in "sub._inner" the plain name
  // of the level above does not change that.
  ConfigNode* tmp = config_set_string(c.ts, group, "_tmp", "x");
  EXPECT_FALSE(tmp->isModified || group->isModified);
  ConfigNode* inner = config_set_string(c.ts, group, "sub._inner", "x");
  EXPECT_FALSE(inner->isModified || group->isModified);

  ConfigNode* kept = config_set_string(c.ts, group, "kept", "x");
  EXPECT_TRUE(kept->isModified && group->isModified && c.root->isModified);
  // Clearing by name reaches the whole subtree: "kept" loses its mark along with "group".
  config_clear_modified(c.ts, c.root, "group");
  EXPECT_FALSE(kept->isModified || group->isModified);

  // Working values and the integer and bool setters are not marked for saving, but they
  // renew the stamps of the node and its ancestors so option caches see the change.
  uint64_t before = group->generation;
  ConfigNode* n = config_set_integer(c.ts, group, "n", 3);
  EXPECT_FALSE(n->isModified || group->isModified);
  EXPECT_GT(group->generation, before);
  before = group->generation;
  config_set_bool(c.ts, group, "b", false);
  EXPECT_GT(group->generation, before);
  before = group->generation;
  config_set_string(c.ts, group, "_w", "v");
  EXPECT_GT(group->generation, before);
  before = group->generation;
  // A setter called on the node itself renews the ancestors' stamps too, so the change is noticed
  // without going through the named setters.
  group->GetSubnode(c.ts, "n")->SetIntValue(c.ts, 4);
  EXPECT_GT(group->generation, before);
}

TEST(ConfigAccess, TypedSubnodeSetters) {
  TreeContext c;
  ConfigNode* g = c.Add(c.root, "g");
  EXPECT_EQ(g->SetSubnodeInt64(c.ts, "a.n", 77)->nodeType, CONFIG_NODE_INT64);
  EXPECT_EQ(g->SetSubnodeFloat(c.ts, "a.f", 1.5)->GetFloatValue(c.ts), 1.5);
  EXPECT_TRUE(g->SetSubnodeBool(c.ts, "a.b", true)->GetBoolValue(c.ts));
  ConfigNode* s = g->SetSubnodeString(c.ts, "a.n", "9");
  EXPECT_EQ(s->nodeType, CONFIG_NODE_STRING);
  EXPECT_STREQ(g->GetSubnodeString(c.ts, "a.n"), "9");
  // A node value is a reference, not a subnode, so a node below g can point back to g without
  // making g its own descendant.
  EXPECT_EQ(g->SetSubnodeNode(c.ts, "a.r", g)->GetNodeValue(c.ts), g);
  // These setters leave the group unmarked even for plain names, where config_set_string would
  // mark it up to the root. A caller that wants the change marked has to do so separately.
  EXPECT_FALSE(g->isModified);
}

// The one-name setters that the log-format readers use are the path setters' exact equals:
// the same tree, values, order and marks after the same writes, for keys that are there
// or missing, working values, dotted keys and the root's language look-ups (which go
// through the path lookup), and the same error for a null node.
TEST(ConfigAccess, KeySettersEqualThePathSetters) {
  TreeContext c;
  ConfigNode* language = c.Add(c.root, "lang_en");
  // With a current language set, "lang_stats" looked up on the root leads to this node's subnode.
  // The last write of the table depends on that.
  c.gs->currentLanguage = language;
  c.Add(language, "lang_stats");
  // Builds two trees of the same shape and clears their marks, so every mark compared at the end
  // comes from the writes under test.
  auto build = [&](const char* name) {
    ConfigNode* top = c.Add(c.root, name);
    ConfigNode* group = c.Add(top, "group");
    c.Add(group, "there", "old");
    c.Add(group, "flag", "false");
    config_clear_modified(c.ts, c.root, name);
    return top;
  };
  ConfigNode* byPath = build("by_path");
  ConfigNode* byKey = build("by_key");
  struct Write {
    const char* node;  // below the top node, "" for the top, "/" for the root
    const char* key;
    char kind;  // 's' string, 'i' integer, 'b' bool
  };
  // Order matters, because later rows meet nodes that earlier ones made: "sub._w" finds the "sub"
  // created for "sub.key", and the second write to "there" puts an integer into a node last
  // written as a string.
  const Write writes[] = {
      {"group", "there", 's'}, {"group", "missing", 's'}, {"group", "flag", 'b'},  {"group", "count", 'i'},
      {"group", "_working", 's'}, {"group", "sub.key", 's'}, {"group", "sub._w", 's'}, {"", "group", 's'},
      {"group", "there", 'i'},  {"group", "new_flag", 'b'}, {"/", "lang_stats", 's'},
  };
  auto target = [&](ConfigNode* top, const char* place) {
    if (strcmp(place, "/") == 0) return c.root;
    return place[0] == 0 ? top : top->GetSubnode(c.ts, place);
  };
  int n = 0;
  for (const Write& w : writes) {
    // n is raised here, before the numeric writes use it. For "count", the fourth row, the text
    // would be "v3" but n is already 4, so 28 is written; "flag" gets false with n at 3 and
    // "new_flag" gets true with n at 10.
    const std::string text = "v" + std::to_string(n++);
    ConfigNode* a = target(byPath, w.node);
    ConfigNode* b = target(byKey, w.node);
    ConfigNode *setA = nullptr, *setB = nullptr;
    // Both setters run inside one call, so an error from either shows up in the text that the
    // assertion prints.
    std::string raised = c.Raised([&] {
    if (w.kind == 's') {
      setA = config_set_string(c.ts, a, w.key, text.c_str());
      setB = config_set_key_string(c.ts, b, w.key, text.c_str());
    } else if (w.kind == 'i') {
      setA = config_set_integer(c.ts, a, w.key, n * 7);
      setB = config_set_key_integer(c.ts, b, w.key, n * 7);
    } else {
      setA = config_set_bool(c.ts, a, w.key, n % 2 == 0);
      setB = config_set_key_bool(c.ts, b, w.key, n % 2 == 0);
    }
    });
    ASSERT_EQ(raised, "<nothing raised>") << w.key;
    if (a == c.root) {
      // On the root both writes land in the same node, so there are no two trees to compare. A key
      // setter that skipped the redirection would return a different node, a new child of the
      // root.
      EXPECT_EQ(setA, setB) << w.key;  // both the language's node
      EXPECT_EQ(setB, language->GetSubnode(c.ts, "lang_stats")) << w.key;
    } else {
      EXPECT_EQ(setB, b->GetSubnode(c.ts, w.key)) << w.key;
    }
  }
  // Node by node: names, values, order and marks.
  std::function<void(ConfigNode*, ConfigNode*, const std::string&)> same = [&](ConfigNode* x, ConfigNode* y,
                                                                           const std::string& place) {
    // A fatal assertion leaves only the current call of this recursive function. That keeps the
    // loop below from indexing past the end of y, while the remaining branches are still compared.
    ASSERT_EQ(x->SubnodeCount(), y->SubnodeCount()) << place;
    EXPECT_STREQ(x->GetStringValue(c.ts), y->GetStringValue(c.ts)) << place;
    EXPECT_EQ(x->isModified, y->isModified) << place;
    for (int64_t i = 0; i < x->SubnodeCount(); i++) {
      EXPECT_STREQ(x->SubnodeAt(i)->GetName(), y->SubnodeAt(i)->GetName()) << place;
      same(x->SubnodeAt(i), y->SubnodeAt(i), place + "." + x->SubnodeAt(i)->GetName());
    }
  };
  same(byPath, byKey, "top");
  // The comparison above shows only that the two trees agree. These checks pin down the marks
  // themselves, so both setters going astray in the same way would not pass.
  EXPECT_TRUE(byKey->GetSubnode(c.ts, "group.missing")->isModified);
  EXPECT_FALSE(byKey->GetSubnode(c.ts, "group._working")->isModified);
  EXPECT_FALSE(byKey->GetSubnode(c.ts, "group.count")->isModified);
  // An empty name within a path is refused by both.
  ConfigNode* group = byKey->GetSubnode(c.ts, "group");
  // The trailing dot leaves an empty last name. For the wholly empty key below, only agreement
  // with the path setter is required, not a particular text.
  EXPECT_EQ(c.Raised([&] { config_set_key_string(c.ts, group, "x.", "v"); }), "$lang_messages.ERROR_EMPTY_NODE_NAME");
  EXPECT_EQ(c.Raised([&] { config_set_key_string(c.ts, group, "", "v"); }),
            c.Raised([&] { config_set_string(c.ts, group, "", "v"); }));
  EXPECT_EQ(c.Raised([&] { config_set_key_string(c.ts, nullptr, "key", "x"); }),
            c.Raised([&] { config_set_string(c.ts, nullptr, "key", "x"); }));
  EXPECT_EQ(c.Raised([&] { config_set_key_integer(c.ts, nullptr, "key", 1); }),
            "Attempt to access NULL configuration node \"key\"");
  c.gs->currentLanguage = nullptr;
}

// The text of an integer at the ends of its range, read from a number node and written
// into a string node.
TEST(ConfigValues, IntegerTextsAtTheEndsOfTheirRanges) {
  TreeContext c;
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const uint64_t kUMax = std::numeric_limits<uint64_t>::max();
  // The magnitude of the smallest int64 is one more than the largest, so formatting it by negating
  // first would overflow. The string-node writes below repeat the extremes because they produce
  // text when storing, not when reading.
  EXPECT_STREQ(new_int64_value_node(c.ts, kMin)->GetStringValue(c.ts), "-9223372036854775808");
  EXPECT_STREQ(new_int64_value_node(c.ts, kMax)->GetStringValue(c.ts), "9223372036854775807");
  EXPECT_STREQ(new_int64_value_node(c.ts, 0)->GetStringValue(c.ts), "0");
  EXPECT_STREQ(new_int_value_node(c.ts, -7)->GetStringValue(c.ts), "-7");
  EXPECT_STREQ(new_uint64_value_node(c.ts, kUMax)->GetStringValue(c.ts), "18446744073709551615");
  EXPECT_STREQ(new_uint64_value_node(c.ts, 0)->GetStringValue(c.ts), "0");
  ConfigNode* s = new_string_value_node(c.ts, "");
  s->SetInt64Value(c.ts, kMin);
  EXPECT_STREQ(s->GetStringValue(c.ts), "-9223372036854775808");
  s->SetUInt64Value(c.ts, kUMax);
  EXPECT_STREQ(s->GetStringValue(c.ts), "18446744073709551615");
  s->SetIntValue(c.ts, 0);
  EXPECT_STREQ(s->GetStringValue(c.ts), "0");
}
