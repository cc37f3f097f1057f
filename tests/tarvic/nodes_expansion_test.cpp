// String expansion (passes over configuration text, escapes, embedded code, regular
// expression groups, values substituted once), the node-tree built-ins and the node sort.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "builtins_text_fixture.h"
#include "data_directory_support.h"
#include "evaluate_test_support.h"
#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "core/errors.h"
#include "core/thread_struct.h"
#include "tarvic/builtins_expand.h"
#include "tarvic/builtins_nodes.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/config_node_parse.h"

namespace {

// These tests build a small configuration tree, run Tarvic code or text expansion on it, and read
// the tree back. A test fills cfg with Config, acts through Eval, Text or Expand, and checks the
// returned text, the order of subnodes or the values left in volatile. Eval's text starts with the
// result's type, as in "bool:true", or with "error:". Changes stay in the tree for the rest of a
// test, so its steps build on each other and cannot be reordered freely.
class NodesExpansionTest : public BuiltinTextFixture {
 protected:
  ConfigNode* cfg = nullptr;

  void SetUp() override {
    BuiltinTextFixture::SetUp();
    cfg = new_ConfigNode_child(ts, gs->root, "cfg", true, true);
  }
  // Builds CFG text into the cfg node ("cfg = { ... }").
  void Config(const char* text) { ParseConfigText(ts, cfg, text, "test", CFG_MODE_DEFAULT); }

  // The expansion of a configuration text stored at cfg.<name>.
  std::string Expand(const char* name, const char* text, bool asStatements = false) {
    // The text is stored as a real node because a bare name is found beside it: $x in cfg.t1 gives
    // the value of cfg.x.
    ConfigNode* value = cfg->GetSubnode(ts, name, false, false, true);
    value->AssignString(ts, text);
    EvaluationFlags flags;
    flags.asStatements = asStatements;
    // Expansion reports failure by throwing an sstring. Turned into "error:" text it can be
    // searched like a result of Eval, and clearing the thread's error keeps it away from the next
    // call.
    try {
      ConfigNode* result = expand_string_variables(ts, value, &flags);
      std::string out = result->GetStringValue(ts);
      delete_ConfigNode(ts, result);
      return out;
    } catch (const sstring& message) {
      ts->ClearError();
      return std::string("error:") + message.text;
    }
  }
  std::string Volatile(const char* name) {
    ConfigNode* n = gs->volatileRoot->GetSubnode(ts, name, false, false, false);
    return n == nullptr ? "<none>" : n->GetStringValue(ts);
  }
  // The names of the subnodes in order, joined by ",".
  std::string Order(const char* path) {
    ConfigNode* n = gs->root->GetSubnode(ts, path);
    std::string out;
    for (int64_t i = 0; i < n->SubnodeCount(); i++) out += std::string(i ? "," : "") + n->SubnodeAt(i)->GetName();
    return out;
  }
};

TEST_F(NodesExpansionTest, ConfigurationTextExpandsPassAfterPass) {
  Config("cfg = { x = 5 b = \"$c\" c = 1 }");
  EXPECT_EQ(Expand("t1", "Total: $x items"), "Total: 5 items");
  EXPECT_EQ(Expand("t2", "a $b"), "a 1");  // b's own reference is expanded in the next pass
  // Parentheses mark where a name ends. Without them a trailing dot is left as text, so $cfg.c.
  // gives 1 and the dot.
  EXPECT_EQ(Expand("t3", "$(cfg.x)/$cfg.c."), "5/1.");
  EXPECT_EQ(Expand("t4", "cost \\$5"), "cost $5");
  EXPECT_EQ(Expand("t5", "\\{= not code =}"), "{= not code =}");
  EXPECT_EQ(Expand("t6", "price 5$"), "price 5$");
  // A dollar sign before a space yields a marker for the empty name, whereas one at the very end
  // of the text, as in t6, is kept as it stands.
  EXPECT_EQ(Expand("t7", "$ x"), "(EMPTYVARNAME) x");
  EXPECT_EQ(Expand("t8", "{= 1 + 2 =} apples"), "3 apples");
  EXPECT_EQ(Expand("t9", "1 + 2", true), "3");
  EXPECT_EQ(Expand("t10", "{= 'x' . 'y' =} and $x"), "xy and 5");
  // A local of the embedded code is gone afterwards.
  EXPECT_EQ(Expand("t11", "{= int z = 4; z =} more"), "4 more");
  EXPECT_NE(Eval("z").find("ERROR_UNKNOWN_VARIABLE"), std::string::npos);
  // A configuration text that refers to itself ends with an error.
  Config("cfg = { loop = \"again $loop\" }");
  // A pass replaces $loop by text that holds $loop again, so nothing but the pass limit ends the
  // expansion.
  EXPECT_NE(Expand("t12", "$loop").find("did not end after 100 passes"), std::string::npos);
  std::string error = Expand("t13", "$(cfg.x");
  EXPECT_NE(error.find("ERROR_MISSING_PAREN_TO_END_VAR"), std::string::npos) << error;
  EXPECT_EQ(Volatile("p"), "(cfg.x");
  // A number is returned as it is.
  ConfigNode* number = cfg->SetSubnodeInt64(ts, "n", 7);
  number->nodeType = CONFIG_NODE_INT64;
  // Null flags are accepted, and a number too comes back as a new node that the caller deletes.
  ConfigNode* copy = expand_string_variables(ts, number, nullptr);
  EXPECT_EQ(copy->nodeType, static_cast<uint32_t>(CONFIG_NODE_INT64));
  delete_ConfigNode(ts, copy);
}

TEST_F(NodesExpansionTest, SubstitutedValuesAreNeverExpandedAgain) {
  gs->volatileRoot->SetSubnodeString(ts, "v", "{= volatile.hit = 'ran' =}");
  gs->volatileRoot->SetSubnodeString(ts, "w", "$cfg.secret and \\$x");
  Config("cfg = { secret = s3 }");
  EXPECT_EQ(Expand("t1", "show [$volatile.v]"), "show [{= volatile.hit = 'ran' =}]");
  EXPECT_EQ(Expand("t2", "{= 1 =} [$volatile.v]"), "1 [{= volatile.hit = 'ran' =}]");
  EXPECT_EQ(Volatile("hit"), "<none>");
  // An outside value's references stay as text (the stored escape is undone at the end).
  EXPECT_EQ(Expand("t3", "$volatile.w"), "$cfg.secret and $x");
  // The output of embedded code is a value too.
  EXPECT_EQ(Expand("t4", "{= volatile.v =}"), "{= volatile.hit = 'ran' =}");
  EXPECT_EQ(Volatile("hit"), "<none>");
  // A regular-expression group comes from data.
  EXPECT_EQ(Eval("matches_regular_expression('aab', '(a+)b')"), "bool:true");
  EXPECT_EQ(Expand("t5", "[$1]"), "[aa]");
  EXPECT_EQ(Eval("matches_regular_expression('x{=y', '(x.*)')"), "bool:true");
  // The group brings an opening mark and the text around it a closing one. Side by side they look
  // like embedded code, but the result must stay text.
  EXPECT_EQ(Expand("t6", "$1 =}"), "x{=y =}");
}

TEST_F(NodesExpansionTest, TemplatesEvaluatedWithExpansionKeepTheirValuesLiteral) {
  gs->volatileRoot->SetSubnodeString(ts, "v", "{= volatile.hit = 'ran' =}$cfg.c");
  Config("cfg = { b = \"$c\" c = 1 }");
  // Traced through: $volatile.v is put in as it stands; $cfg.b gives $c and then 1, being
  // configuration text; the output of volatile.v stays literal; and the constant '$cfg.c' becomes
  // 1. The same characters $cfg.c therefore survive inside the value but not in the constant.
  ConfigNode* tree = parse_template_text(ts, "[$volatile.v] $cfg.b {= volatile.v =} {= '$cfg.c' =}", nullptr, nullptr);
  ConfigNode* result = nullptr;
  try {
    result = tree->Evaluate(ts, false, true);
  } catch (const sstring& e) {
    FAIL() << e.text << " / " << ts->errorStream->str();
  }
  // The template's own text, a text constant of its code included, is expanded again.
  EXPECT_STREQ(result->GetStringValue(ts), "[{= volatile.hit = 'ran' =}$cfg.c] 1 {= volatile.hit = 'ran' =}$cfg.c 1");
  EXPECT_EQ(Volatile("hit"), "<none>");
  delete_ConfigNode(ts, result);
  delete_ConfigNode(ts, tree);
  // A tree of one part that is not a text keeps its type.
  ConfigNode* number = parse_template_text(ts, "{= 1 + 2 =}", nullptr, nullptr);
  result = number->Evaluate(ts, false, true);
  EXPECT_NE(result->nodeType, static_cast<uint32_t>(CONFIG_NODE_STRING));
  EXPECT_STREQ(result->GetStringValue(ts), "3");
  delete_ConfigNode(ts, result);
  delete_ConfigNode(ts, number);
}

TEST_F(NodesExpansionTest, PrepareForFinalOutputDecodesBackslashes) {
  // The backslashes pass three readers: C++ halves them, the Tarvic constant halves them again,
  // and the function decodes the rest. Here it receives a backslash followed by n and returns a
  // line break.
  EXPECT_EQ(Eval("prepare_for_final_output('a\\\\nb')"), "string:a\nb");
  EXPECT_EQ(Eval("prepare_for_final_output('a\\\\\\\\b')"), "string:a\\b");
  EXPECT_EQ(Eval("prepare_for_final_output('plain')"), "string:plain");
}

TEST_F(NodesExpansionTest, ReadingNodesAndTheirTypes) {
  Config("cfg = { p1 = { x = 1 y = 2 } f = 1.5 }");
  EXPECT_EQ(Eval("node_value('cfg.p1.x') eq node_value(subnode_by_name('cfg.p1', 'x'))"), "bool:true");
  EXPECT_EQ(Eval("node_exists('no.such.path')"), "bool:false");
  EXPECT_EQ(Eval("node_exists(new_node())"), "bool:false");
  EXPECT_EQ(Eval("node_exists('cfg.p1.y')"), "bool:true");
  EXPECT_EQ(Eval("node_name(subnode_by_name('cfg', 'p1'))"), "string:p1");
  EXPECT_EQ(Eval("node_name(node_parent('cfg.p1.x'))"), "string:p1");
  EXPECT_EQ(Text("num_subnodes('cfg.p1')"), "2");
  Eval("set_subnode_value('cfg', 'sum', 1 + 2)");
  EXPECT_EQ(Eval("node_type('cfg.sum')"), "string:int");  // a 64-bit integer is an int
  EXPECT_EQ(Eval("set_subnode_value('cfg', 'fl', 2.5); node_type('cfg.fl')"), "string:float");
  EXPECT_EQ(Eval("set_subnode_value('cfg', 'r', new_node()); node_type('cfg.r')"), "string:node");
  // Unknown type names (case counts) make a text node; the value is converted.
  EXPECT_EQ(Eval("set_node_type('cfg.sum', 'STRING'); node_type('cfg.sum') . node_value('cfg.sum')"), "string:string3");
  EXPECT_EQ(Eval("set_node_type('cfg.p1.y', 'float'); node_type('cfg.p1.y') . ':' . (node_value('cfg.p1.y') + 1)"),
            "string:float:3");
  EXPECT_EQ(Eval("subnode_exists('cfg', 'p1') . subnode_exists('cfg', 'zz')"), "string:truefalse");
  EXPECT_FALSE(gs->root->SubnodeExists(ts, "cfg.zz"));
  // This step must come before the next. The path in the first parameter has to exist, so cfg.e
  // fails here, while the name in the second is created along its way: the next call makes both e
  // and b.
  EXPECT_NE(Eval("node_name(subnode_by_name('cfg.e', 'a.b'))").find("Couldn't find node"), std::string::npos);
  EXPECT_EQ(Eval("node_name(subnode_by_name('cfg', 'e.b'))"), "string:b");
  EXPECT_TRUE(gs->root->SubnodeExists(ts, "cfg.e.b"));
  EXPECT_EQ(Eval("node_name(subnode_by_number('cfg.p1', 0))"), "string:x");
  // Numbers start at 0, so with two subnodes 2 is one past the end.
  EXPECT_NE(Eval("subnode_by_number('cfg.p1', 2)").rfind("error:", 0), std::string::npos);
  // A parameter that gives no node is an orderly error.
  EXPECT_NE(Eval("node_value(5)").find("NULL node in node_value()"), std::string::npos);
  EXPECT_NE(Eval("subnode_by_name(1 > 2, 'x')").find("NULL node in subnode_by_name()"), std::string::npos);
}

TEST_F(NodesExpansionTest, ChangingTheTree) {
  Config("cfg = { a = { a1 = 1 a2 = 2 a3 = 3 } b = { b1 = x } t = { x = 1 y = 2 } s = { y = 3 z = 4 } }");
  // insert_node moves a node: first with 0, appended past the end.
  Eval("insert_node('cfg.a', 'cfg.b.b1', 0)");
  EXPECT_EQ(Order("cfg.a"), "b1,a1,a2,a3");
  EXPECT_EQ(Order("cfg.b"), "");
  // b1 is already in cfg.a, so this moves it within its parent, from the front to the end.
  Eval("insert_node('cfg.a', 'cfg.a.b1', 99)");
  EXPECT_EQ(Order("cfg.a"), "a1,a2,a3,b1");
  EXPECT_TRUE(gs->root->GetSubnode(ts, "cfg.a")->isModified);
  // add_subnode detaches from the old parent and refuses cycles.
  cfg->ClearModified(ts, true);
  Eval("add_subnode('cfg.b', 'cfg.a.a1')");
  EXPECT_EQ(Order("cfg.a"), "a2,a3,b1");
  EXPECT_EQ(Order("cfg.b"), "a1");
  // insert_node marked its target above, but add_subnode leaves cfg.b unmarked after the clearing.
  // save_changes goes by these marks.
  EXPECT_FALSE(gs->root->GetSubnode(ts, "cfg.b")->isModified);
  EXPECT_NE(Eval("add_subnode('cfg.a.a2', 'cfg.a')").find("below itself"), std::string::npos);
  EXPECT_NE(Eval("insert_node('cfg.a', 'cfg.a', 0)").find("below itself"), std::string::npos);
  // A refused move must not have detached anything, so the order is checked again.
  EXPECT_EQ(Order("cfg.a"), "a2,a3,b1");
  // A node that Tarvic made can be attached.
  Eval("node n = new_node(); rename_node(n, 'made'); add_subnode('cfg.b', n)");
  EXPECT_EQ(Order("cfg.b"), "a1,made");
  // clone_node: a parentless copy, or a copy that replaces the target path.
  EXPECT_EQ(Eval("node c = clone_node('cfg.t'); node_name(c) . num_subnodes(c) . node_exists(node_parent(c))"),
            "string:t2false");
  Eval("clone_node('cfg.t', 'cfg.deep.copy.c')");
  EXPECT_EQ(Order("cfg.deep.copy"), "c");
  EXPECT_EQ(Order("cfg.deep.copy.c"), "x,y");
  EXPECT_TRUE(gs->root->GetSubnode(ts, "cfg.deep.copy.c.x")->isModified);
  // The target holds the source, so the copy has to be complete before cfg.t is replaced.
  // Afterwards t is no group any more but has x's value 1.
  Eval("clone_node('cfg.t.x', 'cfg.t')");  // a copy may replace its own source's parent
  EXPECT_STREQ(config_get_string(ts, cfg, "t"), "1");
  // overlay_node merges a copy of the source into the target.
  Eval("clone_node('cfg.deep.copy.c', 'cfg.t'); overlay_node('cfg.t', 'cfg.s')");
  // t had x = 1 and y = 2, s has y = 3 and z = 4: y is overwritten, z is added and x stays. s
  // keeps its own nodes.
  EXPECT_EQ(Order("cfg.t"), "x,y,z");
  EXPECT_STREQ(config_get_string(ts, cfg, "t.y"), "3");
  EXPECT_EQ(Order("cfg.s"), "y,z");
  EXPECT_STREQ(config_get_string(ts, cfg, "s.y"), "3");
  // Deleting twice by path is no error; the working roots cannot be deleted.
  EXPECT_EQ(Eval("delete_node('cfg.s'); delete_node('cfg.s'); node_exists('cfg.s')"), "bool:false");
  EXPECT_NE(Eval("delete_node('volatile')").find("cannot delete"), std::string::npos);
  EXPECT_NE(gs->root->GetSubnode(ts, "volatile", false, false), nullptr);
  // Text and nodes.
  EXPECT_EQ(Eval("node_name(string_to_node('p = { a = 1 }'))"), "string:p");
  std::string text = Eval("node_as_string(subnode_by_name('cfg', 't'))");
  EXPECT_EQ(text.rfind("string:t = {", 0), 0u) << text;
  EXPECT_NE(Eval("node_as_string('cfg.t', true)").find("(string) "), std::string::npos);
  EXPECT_NE(Eval("node_as_string('')").find("ERROR_NODE_AS_STRING_ZERO_LENGTH"), std::string::npos);
  EXPECT_EQ(Eval("set_node_value('cfg.t.x', 9); node_value('cfg.t.x')"), "string:9");
  EXPECT_TRUE(gs->root->GetSubnode(ts, "cfg.t.x")->isModified);
}

TEST_F(NodesExpansionTest, ShortcutsAndSavedNodesStayInTheirPlaces) {
  ConfigNode* info = new_ConfigNode_child(ts, gs->root, "option_info", true, true);
  // option_info mirrors the layout of the tree it describes. The search finds the node whose
  // shortcut is o and returns its path without the option_info part.
  ParseConfigText(ts, info, "option_info = { cfg = { out = { shortcut = o } } }", "test", CFG_MODE_DEFAULT);
  EXPECT_EQ(Eval("get_node_name_from_shortcut('o')"), "string:cfg.out");
  EXPECT_EQ(Eval("get_node_name_from_shortcut('cfg')"), "string:cfg");
  EXPECT_EQ(Eval("get_node_name_from_shortcut('nothing')"), "string:");

  ScratchDir scratch;
  // Saved nodes go below this directory with their parents as folders, so cfg.keep becomes
  // cfg/keep.cfg.
  set_log_analysis_info_directory(sstring(scratch.str().c_str()));
  Config("cfg = { keep = { k = v } }");
  EXPECT_EQ(Eval("save_node('cfg.keep')"), "string:");
  EXPECT_TRUE(std::filesystem::exists(scratch.path / "cfg" / "keep.cfg"));
  // The node's name becomes a file name, so a separator or a leading dot is refused. Seen from the
  // cfg folder, ../../escape would land beside the scratch directory, the place checked after the
  // loop.
  for (const char* name : {"../../escape", "a/b", ".hidden"}) {
    SCOPED_TRACE(name);
    std::string code = std::string("node k = subnode_by_name('cfg', 'fresh'); rename_node(k, '") + name +
                       "'); save_node(k)";
    std::string result = Eval(code);
    EXPECT_NE(result.find("ERROR_INVALID_FILE_NAME"), std::string::npos) << result;
  }
  EXPECT_FALSE(std::filesystem::exists(scratch.path.parent_path() / "escape.cfg"));
  EXPECT_NE(Eval("save_node(new_node())").find("ERROR_INVALID_FILE_NAME"), std::string::npos);
}

TEST_F(NodesExpansionTest, SortByValueFieldAlphabetAndDate) {
  Config("cfg = { empty = { } nums = { a = 10 b = 9 c = 100 } }");
  // With nothing to sort, an unusable method gives no error.
  EXPECT_EQ(Eval("sort('cfg.empty', 'nonsense')"), "string:");
  // field:value stands for the sorted nodes' own values. As integers 9, 10 and 100 give b, a, c;
  // compared as text, 10 and 100 would come before 9.
  Eval("sort('cfg.nums', 'field:value,integer,ascending')");
  EXPECT_EQ(Order("cfg.nums"), "b,a,c");
  Eval("sort('cfg.nums', 'field:value,integer,Ascending')");  // any other direction descends
  EXPECT_EQ(Order("cfg.nums"), "c,a,b");

  Config("cfg = { words = { r1 = { name = Banana } r2 = { name = abc } r3 = { name = apple } r4 = { name = ab } } }");
  // Case is ignored, or Banana would come first by its capital letter, and a word precedes a
  // longer one that starts with it: ab, abc, apple, Banana.
  Eval("sort('cfg.words', 'field:name,alphabetical,ascending')");
  EXPECT_EQ(Order("cfg.words"), "r4,r2,r3,r1");
  Eval("sort('cfg.words', 'field:name,alphabetical,descending')");
  EXPECT_EQ(Order("cfg.words"), "r1,r3,r2,r4");

  Config("cfg = { dates = { feb = { when = \"01/Feb/2006 00:00:00\" } short = { when = x } "
         "jan = { when = \"02/Jan/2006 00:00:00\" } } }");
  // x is no date, yet the sort goes on and puts it after the real dates.
  Eval("sort('cfg.dates', 'field:when,chronological,ascending')");
  EXPECT_EQ(Order("cfg.dates"), "jan,feb,short");

  Config("cfg = { fl = { a = 2.5 b = nan c = -1 } }");
  // nan compares false with any number, which would leave the sort without a consistent order. It
  // therefore needs a fixed place: before -1 when ascending.
  Eval("sort('cfg.fl', 'field:value,float,ascending')");
  EXPECT_EQ(Order("cfg.fl"), "b,c,a");

  // Values from data are compared as they stand: their code never runs.
  Config("cfg = { code = { a = { k = \"{= volatile.ran = 1 =}\" } b = { k = \"$lang_x {=\" } } }");
  EXPECT_EQ(Eval("sort('cfg.code', 'field:k,alphabetical,ascending')"), "string:");
  EXPECT_EQ(Order("cfg.code"), "b,a");
  EXPECT_EQ(Volatile("ran"), "<none>");
  // Language references are compared in their language's words.
  ConfigNode* language = new_ConfigNode_child(ts, gs->root, "language", true, true);
  ConfigNode* english = new_ConfigNode_child(ts, language, "english", true, true);
  gs->currentLanguage = english;
  ParseConfigText(ts, new_ConfigNode_child(ts, english, "lang_stats", true, true),
                  "lang_stats = { yes = Alpha no = Zulu }", "test", CFG_MODE_DEFAULT);
  Config("cfg = { lang = { first = { k = \"$lang_stats.yes\" } second = { k = \"$lang_stats.no\" } } }");
  // Here Alpha and Zulu are compared. With the third argument false, further down, the references
  // themselves are compared, and $lang_stats.no precedes $lang_stats.yes.
  EXPECT_EQ(Eval("sort('cfg.lang', 'field:k,alphabetical,ascending')"), "string:");
  EXPECT_EQ(Order("cfg.lang"), "first,second");
  EXPECT_EQ(Eval("sort('cfg.lang', 'field:k,alphabetical,ascending', false)"), "string:");
  EXPECT_EQ(Order("cfg.lang"), "second,first");
}

TEST_F(NodesExpansionTest, SortMethodErrorsAndMissingKeysChangeNothing) {
  Config("cfg = { rows = { r1 = { n = 2 } r2 = { m = 1 } r3 = { n = 1 } } }");
  // A method needs the prefix "field:" and three parts after it: name, type and direction. The
  // offending method or type is left in volatile, where a message can pick it up.
  EXPECT_NE(Eval("sort('cfg.rows', 'value,integer,ascending')").find("ERROR_UNKNOWN_SORT_METHOD"), std::string::npos);
  EXPECT_EQ(Volatile("method"), "value,integer,ascending");
  EXPECT_NE(Eval("sort('cfg.rows', 'field:n')").find("ERROR_INVALID_FIELD_SORT_SYNTAX"), std::string::npos);
  EXPECT_NE(Eval("sort('cfg.rows', 'field:n,integer')").find("ERROR_INVALID_FIELD_SORT_SYNTAX"), std::string::npos);
  EXPECT_NE(Eval("sort('cfg.rows', 'field:n,numeric,ascending')").find("ERROR_UNKNOWN_SORT_TYPE"), std::string::npos);
  EXPECT_EQ(Volatile("type"), "numeric");
  // r2 has no n, so the rows cannot all be compared. The order checked below shows that the failed
  // sort left them in place.
  EXPECT_NE(Eval("sort('cfg.rows', 'field:n,integer,ascending')").find("Subnode n not found in first node of data"),
            std::string::npos);
  EXPECT_EQ(Order("cfg.rows"), "r1,r2,r3");
}

}  // namespace

namespace {

namespace fs = std::filesystem;

TEST(NodeSaveChangesTest, OnlyMarkedProfilesAreWritten) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  const char* profile = "= { statistics = { title = t sub = { a = 1 } } database = { options = { server = { type = x } } } }\n";
  WriteFileText(fs::path(dir) / "profiles" / "p1.cfg", std::string("p1 ") + profile);
  WriteFileText(fs::path(dir) / "profiles" / "p2.cfg", std::string("p2 ") + profile);
  DataDirectoryContext c(dir);
  ThreadStruct* ts = c.ts;
  const fs::path p1 = fs::path(dir) / "profiles" / "p1.cfg";
  const fs::path p2 = fs::path(dir) / "profiles" / "p2.cfg";
  const std::string p2Before = ReadFileText(p2);

  // p2 is read as well, to show that reading a profile does not mark it. set_node_value adds
  // nothing to the joined text, which leaves the t read from p2.
  EXPECT_EQ(EvaluateTextOrError(ts, "node_value('profiles.p2.statistics.title') . set_node_value('profiles.p1.statistics.title', 'changed')"), "t");
  EXPECT_EQ(EvaluateTextOrError(ts, "save_changes()"), "");
  EXPECT_NE(ReadFileText(p1).find("changed"), std::string::npos);
  EXPECT_EQ(ReadFileText(p2), p2Before);
  // The changed node lies deeper, but the mark is kept on its profile too, and saving clears it.
  EXPECT_FALSE(c.gs->root->GetSubnode(ts, "profiles.p1")->isModified);

  // Renaming and adding leave no mark; inserting does.
  EXPECT_EQ(EvaluateTextOrError(ts, "rename_node('profiles.p2.statistics.title', 'heading'); "
                       "add_subnode('profiles.p2.statistics', new_node()); save_changes()"),
            "");
  EXPECT_EQ(ReadFileText(p2), p2Before);
  // The insert marks p2, and the save then also writes the earlier rename, which had not reached
  // the file until now.
  EXPECT_EQ(EvaluateTextOrError(ts, "insert_node('profiles.p2.statistics', 'profiles.p2.statistics.sub.a', 0); save_changes()"), "");
  EXPECT_NE(ReadFileText(p2).find("heading"), std::string::npos);
}

// Saving a changed preference rewrites its value alone: the comments and every other
// value of the preferences file stay as they were.
TEST(NodeSaveChangesTest, APreferenceIsSavedInItsPlaceInTheFile) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  const fs::path file = fs::path(dir) / "preferences.cfg";
  const std::string before = ReadFileText(file);
  // The leading spaces are included so that the line's layout is compared too. The asserts stop
  // the test if the shipped text differs, since replace needs a position that was found.
  const std::string was = "    server_session_timeout = \"3600\"";
  ASSERT_NE(before.find(was), std::string::npos);
  ASSERT_NE(before.find("# Seconds a login session may stay unused"), std::string::npos);
  {
    // The inner scope closes this context before the file is read. The second context further down
    // must then get the new value from the file itself.
    DataDirectoryContext c(dir);
    EXPECT_EQ(EvaluateTextOrError(c.ts, "set_node_value('preferences.security.server_session_timeout', '600'); save_changes()"), "");
  }
  std::string expected = before;
  expected.replace(expected.find(was), was.size(), "    server_session_timeout = \"600\"");
  EXPECT_EQ(ReadFileText(file), expected);
  DataDirectoryContext again(dir);
  EXPECT_EQ(EvaluateTextOrError(again.ts, "node_value('preferences.security.server_session_timeout')"), "600");
  EXPECT_EQ(EvaluateTextOrError(again.ts, "node_value('preferences.server.web_server_port')"), "8988");
}

TEST(NodeSaveChangesTest, FolderFlagsOfAListingEntry) {
  TestContext tc;
  ThreadStruct* ts = tc.ts;
  ScratchDir scratch;
  fs::create_directories(scratch.path / "empty");
  fs::create_directories(scratch.path / "files");
  WriteFileText(scratch.path / "files" / "a.txt", "x");
  fs::create_directories(scratch.path / "nested" / "inner");
  // One entry serves all four folders, so a call has to overwrite the flags of the one before.
  ConfigNode* entry = new_ConfigNode_named(ts, nullptr, "entry");
  // A folder that holds just a subfolder counts as not empty. A missing folder is reported as
  // empty and without subfolders, not as an error.
  const struct {
    const char* folder;
    bool hasSubdirectories;
    bool isEmpty;
  } cases[] = {{"empty", false, true}, {"files", false, false}, {"nested", true, false}, {"missing", false, true}};
  for (const auto& k : cases) {
    list_folder_flags(ts, entry, (scratch.path / k.folder).string().c_str());
    EXPECT_EQ(entry->GetSubnode(ts, "has_subdirectories")->GetBoolValue(ts), k.hasSubdirectories) << k.folder;
    EXPECT_EQ(entry->GetSubnode(ts, "is_empty")->GetBoolValue(ts), k.isEmpty) << k.folder;
    EXPECT_EQ(entry->GetSubnode(ts, "is_empty")->nodeType, static_cast<uint32_t>(CONFIG_NODE_BOOL));
  }
  delete_ConfigNode(ts, entry);
}

}  // namespace
