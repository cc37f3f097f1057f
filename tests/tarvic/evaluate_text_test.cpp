// Statement texts run through EvaluateCodeText: loops with next and last, subroutines with
// recursion and their tracebacks, unknown variables, the integer and float typing of the
// operators and division by zero.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "config/config_node.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/config_node_parse.h"
#include "tarvic/message_expansion.h"
#include "builtins_text_fixture.h"

namespace {

// Eval gives the result's type tag and text ("int64:3", "float:3.5", "string:ab",
// "bool:true"), or "error:" and the raised message without a syntax error's position
// report (the parser's business).
class EvaluateTextTest : public BuiltinTextFixture {};

TEST_F(EvaluateTextTest, StatementTexts) {
  new_ConfigNode_child_with_value(ts, gs->root, "config_value", true, true, "from config");
  ConfigNode* items = new_ConfigNode_child(ts, gs->volatileRoot, "items", true, true);
  new_ConfigNode_child(ts, items, "a", true, true);
  new_ConfigNode_child(ts, items, "b", true, true);
  const CodeCase cases[] = {
      // Typing of the operators.
      {"1 + 2", "int64:3"},
      {"1.5 + 2", "float:3.5"},
      {"'1.5' + '2'", "int64:3"},
      {"7 / 2", "int64:3"},
      {"-7 / 2", "int64:-3"},
      {"7.0 / 2", "float:3.5"},
      {"7 / 0", "int64:0"},
      {"7.5 / 0", "int64:0"},
      {"-7 % 2", "int64:-1"},
      {"7 % 0", "int64:0"},
      {"2 * 3 - 1", "int64:5"},
      {"'10' < '9'", "bool:false"},
      {"'10' lt '9'", "bool:true"},
      {"2.5 == '2.5'", "bool:true"},
      {"'a' . 1 . true", "string:a1true"},
      // Integer literals above 2147483647 are floats, and so is what they take part in.
      {"2147483647 + 1", "int64:2147483648"},
      {"3000000000 + 1", "float:3000000001"},
      {"4294967296 / 3", "float:1431655765.333333"},
      {"int n = 12; n", "int64:12"},
      {"int n; n = '12'; n . ''", "int64:12"},
      {"float f = 1; f / 4", "float:0.25"},
      // Conditionals and loops.
      {"if 't' then 'yes' else 'no'", "string:yes"},
      {"if '1' then 'yes' else 'no'", "string:no"},
      {"int i; string s; for (i = 0; i < 6; i++) (if i == 1 then next; if i == 4 then last; s = s . i); s",
       "string:023"},
      {"int i; for (i = 0; i < 6; i++) (if i == 2 then next; if i == 4 then last; i)", "string:013"},
      {"int i = 0; while (true) (i++; if i > 3 then last; i)", "string:123"},
      {"int k = 0; while (k < 3) k++; k", "int64:3"},
      {"node n; string out; foreach n 'volatile.items' (out = out . n . ';'); out",
       "string:volatile.items.a;volatile.items.b;"},
      {"string n; foreach n '' n", "error:Evaluation error: $lang_messages.ERROR_ITERATING_OVER_ZERO_LENGTH_NODE (at evaluated_code:1)"},
      // Variables.
      {"config_value", "string:from config"},
      {"no_such_variable_here", "error:Syntax error: $lang_messages.ERROR_UNKNOWN_VARIABLE"},
      {"volatile.made = 5; volatile.made", "string:5"},
      {"no.such.node", "error:$lang_messages.ERROR_UNKNOWN_VARIABLE"},
      // Subroutines.
      {"subroutine(twice(int x), (x * 2)); twice(21)", "int64:42"},
      {"subroutine(early(int x), (if x > 1 then return; 'small')); early(5) . '|' . early(0)", "string:|small"},
      {"subroutine(count(int x), (int j; string o; for (j = 0; j < x; j++) (if j == 1 then return; o = o . j); o));"
       " count(3) . 'after'",
       "string:after"},
      {"subroutine(fact(int x), (if x <= 1 then 1 else x * fact(x - 1))); fact(5)", "int64:120"},
  };
  for (const CodeCase& c : cases) {
    EXPECT_EQ(Eval(c.code), c.expected) << c.code;
    EXPECT_FALSE(ts->tarvicNext || ts->tarvicLast || ts->tarvicReturn) << c.code;
    EXPECT_TRUE(ts->contextStack.empty()) << c.code;
  }
}

TEST_F(EvaluateTextTest, AssigningToAPathThatClimbsAboveTheRootIsAnUnknownVariable) {
  // Empty segments of a dotted name go up one level each; from the root up there is no
  // node, and a name ending in a point would make a node without a name.
  for (const char* code : {"v...=.", "d... = 1", "d...++", "set_by_reference('d...', 1, 1)", "d... .= 'x'",
                           "$('d...') = 1", "d. = 1", "volatile.q. = 1"}) {
    EXPECT_EQ(Eval(code), "error:$lang_messages.ERROR_UNKNOWN_VARIABLE") << code;
  }
  EXPECT_EQ(Volatile("variable_name"), "volatile.q.");
  // Nothing was made on the way, and an ordinary new path is still created.
  EXPECT_EQ(gs->root->GetSubnode(ts, "d", false, false, false, false), nullptr);
  EXPECT_EQ(gs->root->GetSubnode(ts, "v", false, false, false, false), nullptr);
  EXPECT_EQ(Eval("volatile.made.here = 5; volatile.made.here"), "string:5");
}

TEST_F(EvaluateTextTest, ComputedTextNamesItsPurposeInParseErrors) {
  for (const char* code : {"expand('{= 1 + * =}')", "string s = 'ab {= x y =}'; expand(s)"}) {
    EXPECT_EQ(Eval(code).rfind("error:Syntax error: ", 0), 0u) << code;
    EXPECT_EQ(Volatile("parsing_node"), "expanded_text") << code;
  }
}

// A float that is not a number is no true value: every condition takes it as false,
// wherever it comes from.
TEST_F(EvaluateTextTest, ANotANumberConditionIsFalse) {
  const CodeCase cases[] = {
      {"if ('nan' + 0.0) then 'then' else 'else'", "string:else"},
      {"if (-('nan' + 0.0)) then 'then' else 'else'", "string:else"},
      {"float f = 'nan'; if f then 'then' else 'else'", "string:else"},
      {"float inf = ('1e308' + 0.0) * 10; if (inf - inf) then 'then' else 'else'", "string:else"},
      {"('nan' + 0.0) or false", "bool:false"},
      {"('nan' + 0.0) and true", "bool:false"},
      {"true and ('nan' + 0.0)", "bool:false"},
      {"not ('nan' + 0.0)", "bool:true"},
      // A number that is one stays true, infinity included.
      {"float inf = ('1e308' + 0.0) * 10; if inf then 'then' else 'else'", "string:then"},
      {"if (0.5 + 0) then 'then' else 'else'", "string:then"},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(Eval(c.code), c.expected) << c.code;
}

// The code an expansion parses is freed with the expanded text. A later raise names the
// code that called expand, never the freed code (whose memory another node may hold by
// then), and the thread is left naming none of it.
TEST_F(EvaluateTextTest, AnExpansionLeavesNoTracebackOnTheCodeItFreed) {
  for (const char* code : {"convert_base(expand('{= 1 + 1 =}'), 7, 10)",
                           "convert_base(expand('{= error(1) =}'), 7, 10)",
                           "string s = '{= 2 * 3 =}'; convert_base(expand(s), 7, 10)"}) {
    std::string raised = Eval(code);
    std::string traceback = ts->errorTraceback.text;
    if (std::string(code).find("error(1)") != std::string::npos) {
      // The error raised inside the expansion is placed in the expanded text.
      EXPECT_EQ(raised, "error:1") << code;
      EXPECT_NE(traceback.find("Error occurred in Tarvic at expanded_text:1"), std::string::npos) << traceback;
    } else {
      EXPECT_EQ(raised.rfind("error:convert_base() currently only supports", 0), 0u) << raised;
      EXPECT_EQ(traceback.find("expanded_text"), std::string::npos) << code << "\n" << traceback;
      EXPECT_NE(traceback.find("Error occurred in Tarvic at evaluated_code:1"), std::string::npos) << traceback;
    }
    // Nothing of the thread names a freed node.
    ASSERT_NE(ts->currentCodeNode, nullptr);
    EXPECT_FALSE(ts->currentCodeNode->deleted) << code;
    EXPECT_TRUE(ts->sourceFileNode == nullptr || !ts->sourceFileNode->deleted) << code;
  }
}

// Code parsed or run from a node gives the thread's source place back to its caller on
// every way out, a raised error included: the place an error left behind would be a node
// the caller may free (evaluated code once reclaimed, an expanded text), and the nodes the
// caller makes afterwards would record that node as their source. The error itself still
// names the place where it happened, since its traceback is built when it is raised.
TEST_F(EvaluateTextTest, CodeGivesTheSourcePlaceBackOnEveryWayOut) {
  new_ConfigNode_child_with_value(ts, gs->root, "broken_text", true, true, "1 +");
  new_ConfigNode_child_with_value(ts, gs->root, "failing_code", true, true, "\nerror('named')");
  ConfigNode* caller = new_ConfigNode_child_with_value(ts, gs->volatileRoot, "caller_place", true, true, "");
  struct Case {
    const char* code;
    const char* raised;     // the start of the raised message ("" when none is raised)
    const char* traceback;  // a part of the traceback ("" when not checked)
  };
  const Case cases[] = {
      {"1 + 1", "", ""},
      {"error('here')", "error:here", "Error occurred in Tarvic at evaluated_code:1"},
      {"1 +", "error:Syntax error", ""},
      {"include 'broken_text'", "error:Syntax error", ""},
      {"expand('{= error(1) =}')", "error:1", "Error occurred in Tarvic at expanded_text:1"},
  };
  auto fromCaller = [&] {
    ts->sourceFileNode = caller;
    ts->sourceFileLine = 7;
  };
  auto expectCallerPlace = [&](const std::string& what) {
    EXPECT_EQ(ts->sourceFileNode, caller) << what;
    EXPECT_EQ(ts->sourceFileLine, 7) << what;
  };
  for (const Case& c : cases) {
    fromCaller();
    std::string raised = Eval(c.code);
    if (*c.raised == 0) {
      EXPECT_NE(raised.rfind("error:", 0), 0u) << c.code << " -> " << raised;
    } else {
      EXPECT_EQ(raised.rfind(c.raised, 0), 0u) << c.code << " -> " << raised;
    }
    if (*c.traceback != 0) {
      EXPECT_NE(std::string(ts->errorTraceback.text).find(c.traceback), std::string::npos) << ts->errorTraceback.text;
    }
    expectCallerPlace(c.code);
    ReclaimEvaluatedCodeNodes(ts);
  }
  // A syntax error in an included text names the included node.
  fromCaller();
  try {
    delete_ConfigNode(ts, ts->EvaluateCodeText("include 'broken_text'"));
    ADD_FAILURE() << "the include raised nothing";
  } catch (const sstring&) {
    EXPECT_EQ(Volatile("parsing_node"), "broken_text");
    ts->ClearError();
  }
  expectCallerPlace("include 'broken_text'");
  // Code run by its node's name: the error names the node and its line.
  fromCaller();
  try {
    delete_ConfigNode(ts, ts->EvaluateCodeNodeByName("failing_code"));
    ADD_FAILURE() << "failing_code raised nothing";
  } catch (const sstring& message) {
    EXPECT_EQ(std::string(message.text), "named");
    EXPECT_NE(std::string(ts->errorTraceback.text).find("failing_code.cfv:2"), std::string::npos) << ts->errorTraceback.text;
    ts->ClearError();
  }
  expectCallerPlace("failing_code");
}

// A syntax error is placed where the parse stands: the text being parsed and its line.
// The code node that ran last is no place for it: by then it may be code that was freed
// (evaluated code reclaimed, an included text the parse itself ran), whose memory another
// node may hold.
TEST_F(EvaluateTextTest, ASyntaxErrorNamesTheTextBeingParsed) {
  new_ConfigNode_child_with_value(ts, gs->root, "broken_text", true, true, "\n1 + * 2");
  new_ConfigNode_child_with_value(ts, gs->root, "runs_code", true, true, "\n\nvolatile.ran = 1");
  struct Case {
    const char* code;
    const char* place;  // the end of the traceback's Tarvic line
  };
  const Case cases[] = {
      // Parsed right after the code of the failing run (line 3) was reclaimed.
      {"\n1 + * 2", "at evaluated_code:2"},
      {"1 +", "at evaluated_code:1"},
      {"include 'broken_text'", "/broken_text.cfv:2"},
      // The included code ran, and was freed, before the parse reached line 2.
      {"include 'runs_code';\n1 + * 2", "at evaluated_code:2"},
      {"expand('{= 1 + * =}')", "at expanded_text:1"},
      // A template counts its lines inside code only.
      {"string s = '\n{= \n1 + * =}'; expand(s)", "at expanded_text:2"},
      // Text after the statements is an error of the parse too.
      {"1 )", "at evaluated_code:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Eval("\n\nerror('earlier')"), "error:earlier");
    ReclaimEvaluatedCodeNodes(ts);
    std::string raised = Eval(c.code);
    EXPECT_EQ(raised.rfind("error:", 0), 0u) << c.code << " -> " << raised;
    // The traceback's Tarvic line, which must end with the place.
    std::string traceback = std::string(ts->errorTraceback.text) + "\n";
    size_t tarvic = traceback.find("Error occurred in Tarvic ");
    ASSERT_NE(tarvic, std::string::npos) << traceback;
    std::string line = traceback.substr(tarvic, traceback.find('\n', tarvic) - tarvic);
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), strlen(c.place))), c.place) << traceback;
    // Nor does the thread name freed code afterwards.
    EXPECT_TRUE(ts->currentCodeNode == nullptr || !ts->currentCodeNode->deleted);
    ReclaimEvaluatedCodeNodes(ts);
  }
  EXPECT_EQ(Volatile("ran"), "1");  // the included code ran before the parse failed
  // A message template expanded with no source place of the caller's: the parse's own.
  EXPECT_EQ(Eval("\n\nerror('earlier')"), "error:earlier");
  ReclaimEvaluatedCodeNodes(ts);
  ts->sourceFileNode = nullptr;
  try {
    ExpandTemplateText(ts, "Found {=\n1 + * =}");
    ADD_FAILURE() << "the template raised nothing";
  } catch (const sstring&) {
    std::string traceback = std::string(ts->errorTraceback.text) + "\n";
    EXPECT_NE(traceback.find("Error occurred in Tarvic at internal:2\n"), std::string::npos) << traceback;
    ts->ClearError();
  }
}

TEST_F(EvaluateTextTest, RecursionTracebackThreeDeep) {
  const char* code =
      "subroutine(descend(int depth), (\n"
      "  if depth == 0 then\n"
      "    error('bottom reached')\n"
      "  else\n"
      "    descend(depth - 1)\n"
      "));\n"
      "descend(2)\n";
  EXPECT_EQ(Eval(code), "error:bottom reached");
  std::string t(ts->errorTraceback.text);
  // The innermost subroutine and the place of the error, then the three call sites: two
  // recursive calls on line 5 and the first call on line 7.
  EXPECT_NE(t.find("Error occurred in Tarvic in subroutine descend() at "), std::string::npos) << t;
  EXPECT_NE(t.find(":3\n"), std::string::npos) << t;
  size_t first = t.find("called from Tarvic subroutine descend() at ");
  ASSERT_NE(first, std::string::npos) << t;
  size_t second = t.find("called from Tarvic subroutine descend() at ", first + 1);
  ASSERT_NE(second, std::string::npos) << t;
  EXPECT_NE(t.find(":5\n", first), std::string::npos) << t;
  size_t outer = t.find("called from Tarvic at ", second);
  ASSERT_NE(outer, std::string::npos) << t;
  EXPECT_EQ(t.substr(t.size() - 2), ":7") << t;
  EXPECT_EQ(ts->contextStack.size(), 3u);
}

// A dotted name is read one plain node at a time where it can be: every name must still
// find what the general look-up finds (the first of two equal names, a name among enough
// subnodes to be kept in a lookup map, long names, very long paths, a deep search), miss
// where it misses, and follow nodes added, renamed and removed between reads.
TEST_F(EvaluateTextTest, DottedNamesFindWhatTheGeneralLookUpFinds) {
  // The tree is looked up as a filter's variables are, in a parentless scope no later
  // scope holds, so a wrong answer there is not covered by another scope's.
  ConfigNode* scope = new_ConfigNode_child(ts, nullptr, "scope", true, false);
  ConfigNode* walk = new_ConfigNode_child(ts, scope, "walk", true, true);
  ConfigNode* a = new_ConfigNode_child(ts, walk, "a", true, true);
  new_ConfigNode_child_with_value(ts, a, "b", true, true, "first b");
  new_ConfigNode_child_with_value(ts, a, "b", true, true, "second b");
  new_ConfigNode_child_with_value(ts, walk, "b", true, true, "b beside a");
  ConfigNode* big = new_ConfigNode_child(ts, walk, "big", true, true);
  for (int i = 0; i < 150; i++) {
    ConfigNode* n = new_ConfigNode_child(ts, big, ("n" + std::to_string(i)).c_str(), true, true);
    new_ConfigNode_child_with_value(ts, n, "leaf", true, true, ("leaf " + std::to_string(i)).c_str());
  }
  const std::string longName(300, 'q');
  const std::string hugeText(100000, 'h');
  ConfigNode* longNode = new_ConfigNode_child(ts, walk, longName.c_str(), true, true);
  new_ConfigNode_child_with_value(ts, longNode, "x", true, true, hugeText.c_str());
  // A path 3,000 names deep.
  ConfigNode* at = new_ConfigNode_child(ts, walk, "deep", true, true);
  std::string deepPath = "walk.deep";
  for (int i = 0; i < 3000; i++) {
    at = new_ConfigNode_child(ts, at, "s", true, true);
    deepPath += ".s";
  }
  const std::string paths[] = {
      "walk.a.b", "walk.a.c", "walk.a.b.c", "walk.a..b", "walk.a.", "walk..a", "walk.*.b", "walk.*.leaf",
      "walk.big.n0.leaf", "walk.big.n149.leaf", "walk.big.n150.leaf", "walk.big.n7", "walk." + longName + ".x",
      "walk." + longName + "q.x", "walk.nothing.b", deepPath, deepPath + ".s", deepPath.substr(0, 4000),
  };
  auto resolve = [&](const std::string& name) -> ConfigNode* {
    try {
      return ts->ResolveVariableName(nullptr, name.c_str(), nullptr, false, nullptr);
    } catch (const sstring&) {
      ts->ClearError();
      return nullptr;
    }
  };
  ts->databaseFilterVariables = scope;
  for (const std::string& path : paths) {
    ConfigNode* general = scope->GetSubnode(ts, path.c_str(), false, false, false, true);
    EXPECT_EQ(resolve(path), general) << path.substr(0, 80);
  }
  EXPECT_STREQ(resolve("walk.a.b")->GetStringValue(ts), "first b");
  EXPECT_STREQ(resolve("walk.a..b")->GetStringValue(ts), "b beside a");
  EXPECT_EQ(strlen(resolve("walk." + longName + ".x")->GetStringValue(ts)), hugeText.size());
  EXPECT_EQ(resolve(deepPath), at);
  ts->databaseFilterVariables = nullptr;
  delete_ConfigNode(ts, scope);
  walk = new_ConfigNode_child(ts, gs->volatileRoot, "walk", true, true);

  // Nodes added, renamed and removed between reads, and during one evaluation.
  EXPECT_EQ(Eval("volatile.walk.m.x = 'one'; volatile.walk.m.x"), "string:one");
  ConfigNode* m = walk->FindDirectSubnode(ts, "m", 1);
  ASSERT_NE(m, nullptr);
  ConfigNode* newer = new_ConfigNode_child_with_value(ts, m, "x", true, false, "inserted first");
  m->AddSubnode(ts, newer, m->SubnodeAt(0), nullptr, false);
  EXPECT_EQ(Eval("volatile.walk.m.x"), "string:inserted first");
  EXPECT_EQ(Eval("string o = volatile.walk.m.x; rename_node('volatile.walk.m', 'n'); o . '|' . volatile.walk.n.x"),
            "string:inserted first|inserted first");
  EXPECT_EQ(resolve("volatile.walk.m.x"), nullptr);
  EXPECT_EQ(Eval("string o; int i; for (i = 0; i < 3; i++) (o = o . volatile.walk.n.x . ';'; "
                 "if i == 0 then delete_node('volatile.walk.n.x'); if i == 1 then delete_node('volatile.walk.n.x'); "
                 "if i == 1 then volatile.walk.n.x = 'made again'); o"),
            "string:inserted first;one;made again;");
  EXPECT_EQ(Eval("delete_node('volatile.walk.n'); volatile.walk.n.x"), "error:$lang_messages.ERROR_UNKNOWN_VARIABLE");
  EXPECT_TRUE(ts->contextStack.empty());
}

// Entering and leaving a subroutine forgets every name its body resolved, however many:
// here 200 reads of its own local, each a statement of the body, in calls nested three
// deep, where a resolution kept from the caller would read the caller's local.
TEST_F(EvaluateTextTest, EveryResolvedNameOfAWideBodyIsForgottenBetweenCalls) {
  std::string body = "string v = n; string o";
  for (int i = 0; i < 200; i++) body += "; o .= v";
  body += "; if n > 0 then o .= '|' . f(n - 1); o";
  std::string expected;
  for (int n = 2; n >= 0; n--) {
    if (n < 2) expected += "|";
    expected += std::string(200, static_cast<char>('0' + n));
  }
  EXPECT_EQ(Eval("subroutine(f(int n), (" + body + ")); f(2) . '/' . f(1)"),
            "string:" + expected + "/" + expected.substr(201));
  EXPECT_TRUE(ts->contextStack.empty());
}

// A node named by a text path is found from the root as the general look-up finds it:
// "root" as the root's first name is the root itself even beside a node of that name,
// "*" searches deep, a path through a renamed node follows the new name, and a missing
// node is still the look-up's error.
TEST_F(EvaluateTextTest, ANodeNamedByItsPathIsTheOneTheLookUpFinds) {
  ConfigNode* trap = new_ConfigNode_child(ts, gs->root, "root", true, true);
  ConfigNode* trapVolatile = new_ConfigNode_child(ts, trap, "volatile", true, true);
  ConfigNode* trapTarget = new_ConfigNode_child(ts, trapVolatile, "sv", true, true);
  ConfigNode* deep = new_ConfigNode_child(ts, gs->volatileRoot, "deep", true, true);
  new_ConfigNode_child(ts, deep, "deep_target", true, true);
  new_ConfigNode_child(ts, gs->volatileRoot, "sv", true, true);
  const std::string longName(300, 'p');
  EXPECT_EQ(Eval("set_subnode_value('volatile.sv', 'k', 'v'); volatile.sv.k"), "string:v");
  EXPECT_EQ(Eval("set_subnode_value('root.volatile.sv', 'k2', 'v2'); volatile.sv.k2"), "string:v2");
  EXPECT_EQ(trapTarget->SubnodeCount(), 0);
  EXPECT_EQ(Eval("set_subnode_value('*.deep_target', 'k', 'd'); volatile.deep.deep_target.k"), "string:d");
  EXPECT_EQ(Eval("volatile." + longName + " = ''; set_subnode_value('volatile." + longName + "', 'k', 'l'); volatile." +
                 longName + ".k"),
            "string:l");
  EXPECT_EQ(Eval("string o; int i; for (i = 0; i < 2; i++) (if i == 1 then rename_node('volatile.sv', 'sw'); "
                 "set_subnode_value(if i == 0 then 'volatile.sv' else 'volatile.sw', 'k', 'v' . i); "
                 "o = o . node_value(subnode_by_name(if i == 0 then 'volatile.sv' else 'volatile.sw', 'k'))); o"),
            "string:v0v1");
  EXPECT_EQ(Eval("set_subnode_value('volatile.sv', 'k', 'gone')").rfind("error:", 0), 0u);
  EXPECT_EQ(Eval("set_subnode_value('volatile.sw.', 'k', 'x')").rfind("error:", 0), 0u);
  EXPECT_EQ(Eval("set_subnode_value('volatile..sw', 'k', 'x')").rfind("error:", 0), 0u);
  EXPECT_EQ(trapTarget->SubnodeCount(), 0);
}

// A statement whose value is dropped or joined as nothing (an assignment, a declaration,
// an `if` that takes no branch, a call sequence's steps, a loop or list that yields no
// text) leaves a mark for its caller in place of a new empty node. Every caller that asks
// for it reads the same values as before: in statement lists, in operator chains, in
// branches and loop bodies, in declarations (do_all), in a loop's start and step, and in
// a subroutine's body and its call steps; nothing asked anywhere else ever sees it.
TEST_F(EvaluateTextTest, StatementsThatYieldNothingGiveTheSameValues) {
  new_ConfigNode_child(ts, gs->volatileRoot, "marks", true, true);
  const CodeCase cases[] = {
      // The value of a text whose last statement yields nothing is still an empty string.
      {"int i; i = 2", "string:"},
      {"if false then 'x'", "string:"},
      {"int i; for (i = 0; i < 3; i++) i = i", "string:"},
      {"string s; s .= 'a'", "string:"},
      {"set_subnode_value('volatile.marks', 'k', 'v')", "string:"},
      // Statement lists join only the statements with text; a lone value keeps its type.
      {"int n = 5; (n = 6; n)", "int64:6"},
      {"int n = 5; (n = 6; n; n = 7)", "int64:6"},
      {"string s; s = 'a'; s; s = 'b'; s", "string:ab"},
      {"int x; 'a' . (x = 1) . 'b' . x", "string:ab1"},
      {"int x; (x = 1) . 'b'", "string:b"},
      {"int x; (x = 1) . (x = 2) . x", "int64:2"},
      {"int x; ((x = 1; x = 2) . (if false then 'n')) . x", "int64:2"},
      // Branches give their value, or nothing.
      {"string s = 'a'; (if true then s = 'b'); s", "string:b"},
      {"string s = 'a'; (if false then 'x' else s = 'c'); s", "string:c"},
      {"string s = 'a'; (if true then (if false then 'x')) . s", "string:a"},
      {"string s = 'a'; (if true then (s = 'q'; s)) . s", "string:qq"},
      {"(if true then 7)", "int64:7"},
      {"string s = (if false then 'x'); s . '|'", "string:|"},
      // Loops join their bodies' texts; a body that yields nothing adds nothing.
      {"int i; string s; for (i = 0; i < 3; i++) (s .= i; if i == 1 then 'one'); s", "string:one012"},
      {"int i; for (i = 0; i < 3; i++) (if i == 1 then 'one')", "string:one"},
      {"int i = 0; while (i < 3) (i++; if i == 2 then 'two')", "string:two"},
      {"node n; string o; foreach n 'volatile.marks' (o .= 'x'); o", "string:x"},
      {"node n; foreach n 'volatile.marks' (if false then 1)", "string:"},
      {"int i; int j = 0; for (j = 5; i < 2; i++) j++; j", "int64:7"},
      // Declarations with values (do_all).
      {"int q = 1, r = q + 1; q . r", "string:12"},
      {"(int q = 3); 'x'", "string:x"},
      // Subroutines: the steps of a call, a body that yields nothing, one that returns text.
      {"subroutine(s(string x), (volatile.o = x)); subroutine(t(string x), ('<' . x . '>'));"
       " s('a') . t('b') . s('c') . volatile.o",
       "string:<b>c"},
      {"subroutine(u(string x), (if x eq 'y' then 'yes')); u('n') . '|' . u('y') . '|' . u('n')", "string:|yes|"},
      {"subroutine(v(int x), (int k; for (k = 0; k < x; k++) (if k == 1 then return; volatile.v = k)));"
       " v(3); v(0) . volatile.v",
       "string:0"},
      {"subroutine(w, (int z = 4)); w() . w()", "string:"},
      {"subroutine(w2, (int z = 4; z)); (w2(); w2())", "string:44"},
  };
  for (const CodeCase& c : cases) {
    EXPECT_EQ(Eval(c.code), c.expected) << c.code;
    EXPECT_FALSE(ts->tarvicNext || ts->tarvicLast || ts->tarvicReturn) << c.code;
    EXPECT_TRUE(ts->contextStack.empty()) << c.code;
  }
}

// Each built-in that may leave the mark leaves it only when its caller asked for it: with
// no flags, or flags that do not ask, it gives a new empty string its caller owns.
TEST_F(EvaluateTextTest, TheEmptyResultMarkComesOnlyWhenAskedFor) {
  new_ConfigNode_child(ts, gs->volatileRoot, "marked", true, true);
  const char* statements[] = {"volatile.marked.a = 1", "volatile.marked.a .= 2",
                              "set_subnode_value('volatile.marked', 'b', 3)", "if false then 1",
                              "volatile.marked.c = 1; volatile.marked.d = 2",
                              "int i; for (i = 0; i < 2; i++) volatile.marked.e = i"};
  for (const char* text : statements) {
    ConfigNode* code = new_ConfigNode_child_with_value(ts, gs->volatileRoot, "marked_code", true, true, text);
    for (int asked = 0; asked < 2; asked++) {
      ParseCursor pc(text, code, code);
      ConfigNode* tree = ParseInfixStatements(ts, &pc);
      ASSERT_NE(tree, nullptr) << text;
      EvaluationFlags flags;
      flags.emptyResultMarkWanted = asked == 1;
      ConfigNode* value = evaluate_compiled_node(tree, ts, &flags);
      if (asked == 1) {
        EXPECT_EQ(value, EmptyResultMark()) << text;
      } else {
        ASSERT_NE(value, EmptyResultMark()) << text;
        EXPECT_EQ(value->nodeType, CONFIG_NODE_STRING) << text;
        EXPECT_STREQ(value->GetStringValue(ts), "") << text;
        delete_ConfigNode(ts, value);
      }
      delete_ConfigNode(ts, tree);
    }
    EXPECT_TRUE(ts->contextStack.empty()) << text;
    code->parentNode->DeleteNode(ts, code);
  }
  // Each statement ran once asked and once not: `.=` appended twice.
  EXPECT_STREQ(Text("volatile.marked.a . volatile.marked.b . volatile.marked.e").c_str(), "12231");
}

// Entering and leaving a call find the called body from the call's steps and the root
// directly where each name is a direct subnode; otherwise they take the general look-up,
// with its error. Bodies are found among many definitions (a look-up map), under names
// the look-up treats specially elsewhere ("root", "lang_"), and a body deleted or
// replaced by its own call is the general look-up's error or node, as before.
TEST_F(EvaluateTextTest, ACallFindsItsBodyAsTheGeneralLookUpDoes) {
  std::string many;
  for (int i = 0; i < 150; i++) many += "subroutine(many" + std::to_string(i) + "(int x), (x + " + std::to_string(i) + ")); ";
  EXPECT_EQ(Eval(many + "many0(1) . '|' . many149(1)"), "string:1|150");
  EXPECT_EQ(Eval("subroutine(root(string x), ('r' . x)); subroutine(lang_q(string x), ('l' . x)); root('a') . lang_q('b')"),
            "string:ralb");
  EXPECT_TRUE(ts->contextStack.empty());
  EXPECT_EQ(Eval("subroutine(gone, (delete_node('volatile.local.gone'); 'x')); gone()"),
            "error:Couldn't find node gone in volatile.local");
  EXPECT_TRUE(ts->contextStack.empty());
}

}  // namespace
