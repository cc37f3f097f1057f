// The evaluator: dispatch and the built-in table, statement lists, conditionals, loops
// with next/last/return, comparisons and arithmetic typing, variables and locals,
// subroutine contexts with their tracebacks, the state guard, run-time code and the
// entry points.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

#include "config/config_node.h"
#include "core/errors.h"
#include "evaluate_test_support.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/tarvic_evaluate_internal.h"
#include "tarvic/expression_cache.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_function_map.h"

namespace {

// EvaluateFixture supplies the thread and global structures and the helpers that build code nodes
// and run them; this class adds a way to find a built-in that still has no subsystem behind it.
class EvaluateTest : public EvaluateFixture {
 protected:
  // The name of a built-in whose subsystem has not landed yet, or null when none is left.
  const char* PendingBuiltinName() {
    // The table is indexed by built-in number, so n serves both as the slot to test and as the
    // number whose name is looked up. The lowest pending number wins.
    const auto& handlers = ts->tarvicFunctionMap->builtinHandlers;
    for (int n = 0; n < static_cast<int>(handlers.size()); n++)
      if (IsPendingBuiltinHandler(handlers[n])) return GetTarvicBuiltin(n).name;
    // Null tells the caller to skip its check, so the tests keep passing once the last pending
    // built-in is filled in.
    return nullptr;
  }
};

// ---- The built-in table ----

TEST(TarvicFunctionMapTest, EveryNumberHasAHandlerAtConstruction) {
  TestContext tc;
  const TarvicFunctionMap* map = tc.ts->tarvicFunctionMap;
  // This has to be an ASSERT: the loop below indexes up to kTarvicBuiltinCount, and a shorter
  // table would be read past its end.
  ASSERT_EQ(map->builtinHandlers.size(), static_cast<size_t>(kTarvicBuiltinCount));
  for (int n = 0; n < kTarvicBuiltinCount; n++) EXPECT_NE(map->builtinHandlers[n], nullptr) << n;
  // The six numerical comparisons: six numbers, one handler.
  EXPECT_NE(kTarvic_numerical_equal, kTarvic_numerical_less_than);
  // With one handler behind different numbers, the handler's address does not say which comparison
  // was asked for; the handler has to find that out itself when it runs.
  EXPECT_EQ(map->builtinHandlers[kTarvic_numerical_equal], map->builtinHandlers[kTarvic_numerical_less_than]);
  EXPECT_EQ(map->builtinHandlers[kTarvic_numerical_equal],
            map->builtinHandlers[kTarvic_numerical_greater_than_or_equal]);

  // A copy is damaged rather than the context's own table, so tc still has a complete table while
  // it is used and torn down.
  TarvicFunctionMap broken = *map;
  broken.builtinHandlers[kTarvic_while] = nullptr;
  std::string message;
  try {
    // If the check does not throw, message stays empty and the comparison after the block fails,
    // so a silent pass is caught too.
    CheckTarvicFunctionMap(tc.ts, broken);
  } catch (const sstring& m) {
    message = m.text;
    tc.ts->ClearError();
  }
  EXPECT_EQ(message, "Internal Error: Tarvic function map missing entry for " + std::to_string(kTarvic_while));
}

// Both threads are built on the same global structure, so a name added to one thread's table would
// show up in the other if the tables were shared through it.
TEST(TarvicFunctionMapTest, EveryThreadHasItsOwnTable) {
  TestContext a;
  ThreadStruct second(a.gs);
  EXPECT_NE(a.ts->tarvicFunctionMap, second.tarvicFunctionMap);
  a.ts->tarvicFunctionMap->builtinNumbers[sstring("made_up")] = 3;
  EXPECT_EQ(second.tarvicFunctionMap->builtinNumbers.count(sstring("made_up")), 0u);
}

// A family of handlers added at start-up (as the subsystems above the interpreter add
// theirs) fills its slots in the contexts built afterwards, over the family that filled
// them before; adding the same family again does not run it again.
int replaceNowRuns = 0;
// The handler found in the slot when ReplaceNow ran. It is kept at namespace level because
// RestoreNow, a separate plain function, has to put it back.
TarvicBuiltinHandler ownNow = nullptr;
// The tests compare this handler by address and do not call it; the empty string is just a valid
// result of the right kind.
ConfigNode* ReplacedNow(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) { return new_string_value_node(ts, ""); }
// A second run over the same slots would save ReplacedNow itself as ownNow, and RestoreNow would
// then put the replacement back instead of the original. That is why the count of runs matters.
void ReplaceNow(TarvicBuiltinHandler* slots) {
  replaceNowRuns++;
  ownNow = slots[kTarvic_now];
  slots[kTarvic_now] = ReplacedNow;
}
void RestoreNow(TarvicBuiltinHandler* slots) { slots[kTarvic_now] = ownNow; }

TEST(TarvicFunctionMapTest, AddedFamilyFillsItsSlotsInLaterContextsOnce) {
  TestContext before;
  TarvicBuiltinHandler own = before.ts->tarvicFunctionMap->builtinHandlers[kTarvic_now];
  RegisterTarvicBuiltinHandlers(ReplaceNow);
  RegisterTarvicBuiltinHandlers(ReplaceNow);
  // The count is read before another context is built, so the one run happened during registration
  // and not while a context was being made.
  EXPECT_EQ(replaceNowRuns, 1);
  EXPECT_EQ(ownNow, own);
  TestContext after;
  EXPECT_EQ(after.ts->tarvicFunctionMap->builtinHandlers[kTarvic_now], ReplacedNow);
  // A context copies the table when it is built: one built before keeps what it had.
  EXPECT_EQ(before.ts->tarvicFunctionMap->builtinHandlers[kTarvic_now], own);
  // Registered families outlast this test. Without this second family, which overwrites the slot
  // with the saved handler, contexts built by later tests would start with ReplacedNow.
  RegisterTarvicBuiltinHandlers(RestoreNow);
  TestContext restored;
  EXPECT_EQ(restored.ts->tarvicFunctionMap->builtinHandlers[kTarvic_now], own);
}

TEST_F(EvaluateTest, UnknownTypeRunsAsBlockAndPendingBuiltinsNameThemselves) {
  // A misspelt built-in is a block of statements: it fails for want of `actions`.
  EXPECT_NE(Raised([&] { Run(Call("no_such_builtin")); }), "no error");
  // The same unknown type succeeds once it has an actions group: the assignment inside runs and
  // yields no text, so the result is empty and the effect shows in volatile.x.
  EXPECT_EQ(Run(Call("no_such_builtin", {{"actions", Group("actions", {Set("volatile.x", Int(4))})}})), "");
  EXPECT_EQ(Volatile("x"), "4");
  // A built-in still waiting for its subsystem says so, by name (while there is one).
  if (const char* pending = PendingBuiltinName()) {
    std::string message = Raised([&] { Run(Call(pending, {{"value1", Int(1)}})); });
    EXPECT_NE(message.find(std::string(pending) + "()"), std::string::npos) << message;
    EXPECT_NE(message.find("not available yet"), std::string::npos) << message;
  }
  // This built-in is known but cannot run as an ordinary call; the error has to mention report
  // filters so that the writer of the code learns where it belongs.
  EXPECT_NE(Raised([&] { Run(Call("within", {{"value1", Int(1)}, {"value2", Int(2)}})); }).find("report filters"),
            std::string::npos);
}

TEST_F(EvaluateTest, ConstantsCopyThemselvesAndLeaveTheCurrentNode) {
  // Running a built-in call records it as the current code node. The constant evaluated next must
  // not replace it, which the last check of this block confirms against the same pointer.
  ConfigNode* call = Call("not", {{"expression", Str("x")}});
  Run(call);
  EXPECT_EQ(ts->currentCodeNode, call);
  ConfigNode* result = RunNode(Float(2.5));
  EXPECT_EQ(result->nodeType, CONFIG_NODE_FLOAT);
  EXPECT_EQ(result->GetFloatValue(ts), 2.5);
  // RunNode hands the result node over to the caller, who has to delete it; Run gives back plain
  // text, so nothing needs deleting there.
  delete_ConfigNode(ts, result);
  EXPECT_EQ(ts->currentCodeNode, call);

  // The source file is cleared before the node is built, so the node has no place of its own to
  // fall back on. A node built while a source file is set can still run after it is cleared, as
  // the subroutine test further down shows.
  ts->sourceFileNode = nullptr;
  ConfigNode* orphan = Call("not", {{"expression", Str("x")}});
  EXPECT_EQ(Raised([&] { Run(orphan); }), "Internal: sourceFileNode is NULL");
}

TEST_F(EvaluateTest, EvaluateClearsFlagsEvaluateWithFlagsKeepsThem) {
  // A leftover `last` would make evaluation yield nothing. Run clears the flag first, so the text
  // comes through; EvaluateWithFlags below leaves it standing, and the same constant gives an
  // empty string.
  ts->tarvicLast = true;
  EXPECT_EQ(Run(Str("a")), "a");
  ts->tarvicLast = true;
  EvaluationFlags flags;
  ConfigNode* r = Str("a")->EvaluateWithFlags(ts, &flags);
  EXPECT_STREQ(r->GetStringValue(ts), "");
  delete_ConfigNode(ts, r);
}

// ---- Statement lists and conditionals ----

TEST_F(EvaluateTest, StatementListTyping) {
  // Empty texts add nothing to a list, so a single remaining value keeps its own type: here the
  // integer 0 comes back as an integer. Zero counts as a value because its text is \"0\", not
  // empty.
  ConfigNode* single = RunNode(List({Str(""), Int(0), Str("")}));
  EXPECT_EQ(single->nodeType, CONFIG_NODE_INT64);
  EXPECT_EQ(single->GetInt64Value(ts), 0);
  delete_ConfigNode(ts, single);
  EXPECT_EQ(Run(List({Str("a"), Str(""), Str("b")})), "ab");
  // Two or more values are joined as text in order: 1, 2.5 and true give \"1\" + \"2.5\" +
  // \"true\".
  EXPECT_EQ(Run(List({Int(1), Float(2.5), Bool(true)})), "12.5true");
  // An assignment yields empty text, so nothing is left to return here; the list then gives an
  // empty string node rather than null.
  ConfigNode* empty = RunNode(List({Str(""), Set("volatile.y", Str("z"))}));
  EXPECT_EQ(empty->nodeType, CONFIG_NODE_STRING);
  EXPECT_STREQ(empty->GetStringValue(ts), "");
  delete_ConfigNode(ts, empty);
}

TEST_F(EvaluateTest, IfTruthRules) {
  // Text is true when it is \"t\" or \"true\"; \"1\" and \"yes\" are false, although the integer 1
  // is true. A false condition with no else branch yields empty text.
  struct Case {
    ConfigNode* condition;
    bool hasElse;
    const char* expected;
  } cases[] = {
      {Str("t"), true, "then"},  {Str("true"), true, "then"}, {Str("1"), true, "else"},
      {Int(1), true, "then"},    {Float(0.0), true, "else"},  {Bool(false), false, ""},
      {Str("yes"), false, ""},
  };
  for (const Case& c : cases) {
    ConfigNode* node = c.hasElse ? If(c.condition, Str("then"), Str("else")) : If(c.condition, Str("then"));
    EXPECT_EQ(Run(node), c.expected);
  }
}

TEST_F(EvaluateTest, LogicalOperatorsShortCircuit) {
  // The right operand would raise if it were evaluated.
  ConfigNode* boom = Call("error", {{"message", Str("evaluated")}});
  // \"f\" is false, so the result is settled before the right operand. Nothing here catches an
  // error, so evaluating the operand would fail the test by its raise.
  EXPECT_EQ(Run(Op("and", Str("f"), boom)), "false");
  EXPECT_EQ(Run(Op("or", Int(2), Call("error", {{"message", Str("evaluated")}}))), "true");
  EXPECT_EQ(Run(Op("and", Str("t"), Str("true"))), "true");
  // The text \"1\" is as false as \"0\" to these operators, so the result is false, while the
  // integer 2 in the earlier case was true.
  EXPECT_EQ(Run(Op("or", Str("0"), Str("1"))), "false");
  EXPECT_EQ(Run(Call("not", {{"expression", Str("true")}})), "false");
  // `not` reads text more strictly than `and`, `or` and the conditional do: \"t\" is true to them
  // but not here, so its negation is true. Sharing one truth test between them would change this
  // result.
  EXPECT_EQ(Run(Call("not", {{"expression", Str("t")}})), "true");
  EXPECT_EQ(Run(Call("not", {{"expression", Bool(true)}})), "false");
}

// ---- Comparisons and arithmetic ----

TEST_F(EvaluateTest, Comparisons) {
  // Text beside an integer is read as an integer, so \"2.5\" equals 2 and \"-1x\" reads as -1;
  // beside a float it is read as a float. NaN orders as if it were below the other operand:
  // less-than and not-equal hold, greater-than and equal do not. Text is compared by unsigned
  // bytes: \"10\" sorts before \"9\", and the byte 0xC3 (195) sorts after \"z\" (122), which
  // signed characters would reverse.
  struct Case {
    const char* op;
    ConfigNode* a;
    ConfigNode* b;
    const char* expected;
  } cases[] = {
      {"numerical_less_than", Str("10"), Str("9"), "false"},
      {"string_less_than", Str("10"), Str("9"), "true"},
      {"numerical_equal", Str("2.5"), Float(2.5), "true"},
      {"numerical_equal", Str("2.5"), Int(2), "true"},
      {"numerical_not_equal", Int(3), Int(4), "true"},
      {"numerical_greater_than_or_equal", Int(-1), Str("-1x"), "true"},
      {"numerical_less_than_or_equal", Float(NAN), Int(1), "true"},
      {"numerical_less_than", Float(NAN), Int(1), "true"},
      {"numerical_greater_than", Float(NAN), Int(1), "false"},
      {"numerical_equal", Float(NAN), Int(1), "false"},
      {"numerical_not_equal", Float(NAN), Int(1), "true"},
      {"string_equal", Str("a"), Str("a"), "true"},
      {"string_not_equal", Str("a"), Str("A"), "true"},
      {"string_less_than", Str("ab"), Str("abc"), "true"},
      {"string_greater_than", Str("\xc3\xa9"), Str("z"), "true"},
      {"string_less_than_or_equal", Str("b"), Str("b"), "true"},
      {"string_greater_than_or_equal", Str("a"), Str("b"), "false"},
  };
  for (const Case& c : cases) {
    ConfigNode* result = RunNode(Op(c.op, c.a, c.b));
    // The type is checked as well as the text, since a string node holding \"true\" would pass the
    // text comparison alone.
    EXPECT_EQ(result->nodeType, CONFIG_NODE_BOOL) << c.op;
    EXPECT_STREQ(result->GetStringValue(ts), c.expected) << c.op;
    delete_ConfigNode(ts, result);
  }
}

TEST_F(EvaluateTest, OperandsAreReadInOrder) {
  // The left operand's value is taken before the right one runs, even when the right one
  // assigns to the variable the left one reads.
  Run(Local("n", "int"));
  Run(Set("n", Int(1)));
  // The left operand is read as 1, then the right one sets n to 5 and yields 5, so 1 == 5 is
  // false. Were the left value fetched after the right operand ran, 5 == 5 would be true.
  EXPECT_EQ(Run(Op("numerical_equal", Var("n"), List({Set("n", Int(5)), Var("n")}))), "false");
  EXPECT_EQ(Run(Op("add", Var("n"), Var("n"))), "10");
  EXPECT_EQ(Run(Op("string_equal", Var("n"), Var("n"))), "true");
  // n is still 5 from the earlier line: 5 - 1 gives 4. Reading the left operand late would give 1
  // - 1 = 0.
  EXPECT_EQ(Run(Op("subtract", Var("n"), List({Set("n", Int(1)), Var("n")}))), "4");
}

TEST_F(EvaluateTest, TextComparisonsTraceUnderLetterF) {
  std::ostringstream captured;
  std::ostream* saved = ts->outputStream;
  // The trace is diverted into a local stream, so the saved pointer has to be put back before this
  // test ends or the thread would keep a pointer to a destroyed stream.
  ts->outputStream = &captured;
  ts->debugFlagsParsed = true;
  ts->debugFlags = uint64_t{1} << 6;
  // Compared texts from log data are shown, never run: without a language module the
  // line falls back to the key and the escaped texts.
  EXPECT_EQ(Run(Op("string_equal", Str("{= 1 + 1 =}"), Str("$volatile.secret"))), "false");
  EXPECT_EQ(Run(Op("string_less_than", Str("a"), Str("b"))), "true");
  ts->outputStream = saved;
  std::string trace = captured.str();
  EXPECT_NE(trace.find("MSG_STRING_EQUAL"), std::string::npos) << trace;
  // The braces and the dollar sign come out with a backslash before them, which keeps the text
  // from being taken for an expression or a variable if the trace line is expanded later.
  EXPECT_NE(trace.find("\\{= 1 + 1 =\\}"), std::string::npos) << trace;
  EXPECT_NE(trace.find("\\$volatile.secret"), std::string::npos) << trace;
  EXPECT_NE(trace.find("MSG_STRING_LESS_THAN"), std::string::npos) << trace;
  // Had the compared text been run, {= 1 + 1 =} would have left a 2 in the trace. Neither the keys
  // nor the compared texts contain that digit, so its absence is a real check.
  EXPECT_EQ(trace.find("2"), std::string::npos) << trace;
}

TEST_F(EvaluateTest, CapitalizeAndPluralizeUseTheLanguageRules) {
  // No language module is loaded, so a minimal one is built by hand with only the two rule lists
  // these built-ins read. Each rule is a regular expression, an arrow and a replacement that may
  // use the captured groups.
  gs->currentLanguage = new_ConfigNode_named(ts, nullptr, "english");
  ConfigNode* stats = new_ConfigNode_child(ts, gs->currentLanguage, "lang_stats", true, true);
  ConfigNode* capitalize = new_ConfigNode_child(ts, stats, "capitalize", true, true);
  new_ConfigNode_child_with_value(ts, capitalize, "0", true, true, "^w(.*)$ -> W$1");
  ConfigNode* pluralize = new_ConfigNode_child(ts, stats, "pluralize", true, true);
  // Rules are tried in order and the first match wins. \"entry\" matches both: this one gives
  // \"entries\", while the catch-all after it would give \"entrys\", so the order must be kept.
  new_ConfigNode_child_with_value(ts, pluralize, "0", true, true, "^(.*)y$ -> $1ies");
  new_ConfigNode_child_with_value(ts, pluralize, "1", true, true, "^(.*)$ -> $1s");
  EXPECT_EQ(Run(Call("capitalize", {{"value1", Str("word")}})), "Word");
  // A text that no rule matches comes back unchanged.
  EXPECT_EQ(Run(Call("capitalize", {{"value1", Str("other")}})), "other");
  EXPECT_EQ(Run(Call("pluralize", {{"value1", Str("entry")}})), "entries");
  EXPECT_EQ(Run(Call("pluralize", {{"value1", Str("hit")}})), "hits");
  // Empty text is answered before the rules are tried; the catch-all pattern matches an empty
  // string and would otherwise produce a lone \"s\".
  EXPECT_EQ(Run(Call("pluralize", {{"value1", Str("")}})), "");
}

TEST_F(EvaluateTest, ArithmeticTyping) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // Text operands count as integers here, so \"1.5\" + \"2\" is 1 + 2 = 3; a float on the left
  // makes the sum a float. Integer overflow wraps: the largest value times 2 is 2^64 - 2, which
  // reads as -2. Division truncates toward zero, and a zero divisor gives the integer 0 even when
  // the left side is a float. 7 divided by the text \"0.5\" is such a case, since that text reads
  // as 0.
  struct Case {
    const char* op;
    ConfigNode* a;
    ConfigNode* b;
    uint32_t type;
    const char* expected;
  } cases[] = {
      {"add", Float(1.5), Str("2"), CONFIG_NODE_FLOAT, "3.5"},
      {"add", Str("1.5"), Str("2"), CONFIG_NODE_INT64, "3"},
      {"add", Int(kMax), Int(1), CONFIG_NODE_INT64, "-9223372036854775808"},
      {"subtract", Int(kMin), Int(1), CONFIG_NODE_INT64, "9223372036854775807"},
      {"multiply", Str("6"), Str("7"), CONFIG_NODE_INT64, "42"},
      {"multiply", Int(kMax), Int(2), CONFIG_NODE_INT64, "-2"},
      {"divide", Int(7), Int(2), CONFIG_NODE_INT64, "3"},
      {"divide", Int(-7), Int(2), CONFIG_NODE_INT64, "-3"},
      {"divide", Int(7), Int(0), CONFIG_NODE_INT64, "0"},
      {"divide", Float(7.0), Int(0), CONFIG_NODE_INT64, "0"},
      {"divide", Float(7.0), Int(2), CONFIG_NODE_FLOAT, "3.5"},
      {"divide", Int(7), Str("0.5"), CONFIG_NODE_INT64, "0"},
      {"divide", Int(kMin), Int(-1), CONFIG_NODE_INT64, "-9223372036854775808"},
      {"modulus", Int(-7), Int(2), CONFIG_NODE_INT64, "-1"},
      {"modulus", Int(7), Int(0), CONFIG_NODE_INT64, "0"},
      {"modulus", Float(7.9), Int(4), CONFIG_NODE_INT64, "3"},
      {"modulus", Int(kMin), Int(-1), CONFIG_NODE_INT64, "0"},
  };
  for (const Case& c : cases) {
    // The smallest integer divided by -1 has no representable quotient and can trap on common
    // processors, so the handlers have to treat that pair apart: division wraps back to the
    // smallest integer and modulus gives 0.
    ConfigNode* result = RunNode(Op(c.op, c.a, c.b));
    EXPECT_EQ(result->nodeType, c.type) << c.op << " " << c.expected;
    EXPECT_STREQ(result->GetStringValue(ts), c.expected) << c.op;
    delete_ConfigNode(ts, result);
  }
  EXPECT_EQ(Run(Call("negate", {{"negated_value", Int(5)}})), "-5");
  EXPECT_EQ(Run(Call("negate", {{"negated_value", Str("abc")}})), "0");
  // The smallest integer has no positive counterpart, so negation wraps back to the same value.
  EXPECT_EQ(Run(Call("negate", {{"negated_value", Int(kMin)}})), "-9223372036854775808");
  ConfigNode* zero = RunNode(Call("negate", {{"negated_value", Float(0.0)}}));
  EXPECT_EQ(zero->nodeType, CONFIG_NODE_FLOAT);
  // Negating 0.0 has to give -0.0. Computing it as 0 - x would give +0.0, and an ordinary ==
  // comparison could not tell the two apart, hence the sign bit.
  EXPECT_TRUE(std::signbit(zero->GetFloatValue(ts)));
  delete_ConfigNode(ts, zero);
}

// ---- Loops ----

TEST_F(EvaluateTest, ForWithNextAndLast) {
  // for (i = 0; i < 5; i = i + 1) { "a"; if (i == 1) next; if (i == 3) last; i }
  Run(Local("i", "int"));
  ConfigNode* loop = For(Set("i", Int(0)), Op("numerical_less_than", Var("i"), Int(5)), Increment("i"),
                         List({Str("a"), If(Op("numerical_equal", Var("i"), Int(1)), Call("next")),
                               If(Op("numerical_equal", Var("i"), Int(3)), Call("last")), Var("i")}));
  // Pass by pass: i = 0 gives \"a0\"; i = 1 gives \"a\" and then `next`; i = 2 gives \"a2\"; i = 3
  // gives \"a\" and then `last`. Text produced before a `next` or `last` is kept.
  EXPECT_EQ(Run(loop), "a0aa2a");
  // The loop consumes the flags it acts on. One left set would cut short whatever statements
  // follow the loop.
  EXPECT_FALSE(ts->tarvicNext || ts->tarvicLast || ts->tarvicReturn);
  // The continuation ran after the `next` pass: i went on to 3, where `last` stopped it.
  EXPECT_EQ(Run(Var("i")), "3");
}

TEST_F(EvaluateTest, WhileConditionsEndOnlyOnFalse) {
  Run(Local("n", "int"));
  // An empty-text condition keeps looping; the loop ends by `last`.
  ConfigNode* loop = Call("while", {{"condition", Str("")},
                                    {"action", List({Increment("n"), If(Op("numerical_equal", Var("n"), Int(3)),
                                                                        Call("last"), Var("n"))})}});
  EXPECT_EQ(Run(loop), "12");
  // The action raises if it runs even once, so an empty result proves that the condition is tested
  // before the first pass.
  for (ConfigNode* ending : {Bool(false), Str("false")}) {
    EXPECT_EQ(Run(Call("while", {{"condition", ending}, {"action", Call("error", {{"message", Str("ran")}})}})), "");
  }
  EXPECT_EQ(Raised([&] { Run(Call("while", {{"action", Str("x")}})); }).empty(), false);
}

TEST_F(EvaluateTest, ForeachVisitsTheSnapshotAndSkipsDeletedSubnodes) {
  ConfigNode* items = new_ConfigNode_child(ts, gs->root, "items", true, true);
  for (const char* name : {"a", "b", "c", "d"}) new_ConfigNode_child_with_value(ts, items, name, true, true, name);
  Run(Local("it", "node"));
  // The action deletes "c" while visiting "a", and adds "e" each time: c is never visited
  // (nor read after it was freed), e never.
  struct Probe {
    // The table holds plain function pointers, so this handler cannot capture anything from the
    // test. It finds the list and the loop variable again through the thread structure.
    static ConfigNode* Handler(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
      ConfigNode* items = ts->gs->root->GetSubnode(ts, "items", false, true, false, false);
      ConfigNode* it = ts->gs->currentContext->GetSubnode(ts, "it", false, true, false, false);
      // The iterator was declared as a node, so it refers to the visited subnode through nodeValue
      // instead of holding a copy of its text.
      ConfigNode* visited = it->nodeValue;
      if (strcmp(visited->GetName(), "a") == 0) items->DeleteNode(ts, items->GetSubnode(ts, "c"));
      new_ConfigNode_child_with_value(ts, items, "e", true, true, "e");
      return new_string_value_node(ts, visited->GetName());
    }
  };
  // Any built-in would do as the carrier for the probe. The slot is changed in this thread's own
  // table, so other threads keep theirs.
  ts->tarvicFunctionMap->builtinHandlers[kTarvic_get_token] = Probe::Handler;
  EXPECT_EQ(Run(Call("foreach", {{"iterator", Str("it")}, {"node", Str("items")}, {"action", Call("get_token")}})),
            "abd");
  // A text iterator receives the full name of each subnode.
  Run(Local("name", "string"));
  ConfigNode* small = new_ConfigNode_child(ts, gs->root, "small", true, true);
  new_ConfigNode_child(ts, small, "x", true, true);
  EXPECT_EQ(Run(Call("foreach", {{"iterator", Str("name")}, {"node", Ref(small)}, {"action", Var("name")}})),
            "small.x");
  // The message must begin with this text: rfind with position 0 tests the start alone. The place
  // after \"(at \" is left unchecked.
  std::string message =
      Raised([&] { Run(Call("foreach", {{"iterator", Str("name")}, {"node", Str("")}, {"action", Str("")}})); });
  EXPECT_EQ(message.rfind("Evaluation error: $lang_messages.ERROR_ITERATING_OVER_ZERO_LENGTH_NODE (at ", 0), 0u)
      << message;
}

// ---- Variables and locals ----

TEST_F(EvaluateTest, AssignmentKeepsTheVariablesType) {
  Run(Local("n", "int"));
  // The variable was declared int, so the text \"12\" is converted on assignment, and reading it
  // back gives an integer node.
  Run(Set("n", Str("12")));
  ConfigNode* value = RunNode(Var("n"));
  EXPECT_EQ(value->nodeType, CONFIG_NODE_INT64);
  EXPECT_EQ(value->GetInt64Value(ts), 12);
  delete_ConfigNode(ts, value);
  // Appending does not keep the declared type: 12 followed by \"b\" becomes the text \"12b\",
  // which no integer could hold.
  Run(Call("concatenate_and_set", {{"variable_name", Str("n")}, {"set_value", Str("b")}}));
  EXPECT_EQ(Run(Var("n")), "12b");
  // Declaring again resets to the new type's initial value.
  Run(Local("n", "float"));
  value = RunNode(Var("n"));
  EXPECT_EQ(value->nodeType, CONFIG_NODE_FLOAT);
  EXPECT_EQ(value->GetFloatValue(ts), 0.0);
  delete_ConfigNode(ts, value);
  // An unknown type name is an error; it does not fall back to some default type.
  EXPECT_EQ(Raised([&] { Run(Local("q", "complex")); }), "$lang_messages.ERROR_INTERNAL_MISC");

  // A long text grows in place over many appends.
  Run(Local("s", "string"));
  ConfigNode* append = Call("concatenate_and_set", {{"variable_name", Str("s")}, {"set_value", Str("0123456789")}});
  // The same code node runs 200 times and adds 10 characters each time, giving 2000. A lost or
  // repeated append would show in the length.
  for (int i = 0; i < 200; i++) Run(append);
  EXPECT_EQ(Run(Var("s")).size(), 2000u);

  // set_by_reference with type 10 makes the variable a reference.
  ConfigNode* target = new_ConfigNode_child_with_value(ts, gs->root, "target", true, true, "T");
  Run(Call("set_by_reference", {{"variable_name", Str("volatile.r")}, {"set_value", Ref(target)}, {"node_type", Int(10)}}));
  ConfigNode* r = gs->volatileRoot->GetSubnode(ts, "r");
  EXPECT_EQ(r->nodeType, CONFIG_NODE_NODE);
  // The variable points at the target itself; no copy of its text is made, so the pointers have to
  // be equal.
  EXPECT_EQ(r->nodeValue, target);
}

TEST_F(EvaluateTest, UnknownAndCreatedVariables) {
  // A name without a dot has to be declared before it is assigned. The failing name is left in
  // volatile.variable_name, where the message text can pick it up.
  EXPECT_EQ(Raised([&] { Run(Set("undeclared", Int(1))); }), "$lang_messages.ERROR_UNKNOWN_VARIABLE");
  EXPECT_EQ(Volatile("variable_name"), "undeclared");
  EXPECT_EQ(Raised([&] { Run(Var("nowhere")); }), "$lang_messages.ERROR_UNKNOWN_VARIABLE");
  // A dotted name is created below the root; the assignment marks it modified.
  Run(Set("volatile.made.here", Str("v")));
  ConfigNode* made = gs->volatileRoot->GetSubnode(ts, "made.here");
  EXPECT_TRUE(made->isModified);
  EXPECT_EQ(Run(Var("volatile.made.here")), "v");
  // A missing field label does not raise as other unknown names do: reading it yields a
  // placeholder text that carries the full name.
  ConfigNode* label = RunNode(Var("lang_stats.field_labels.hits"));
  EXPECT_STREQ(label->GetStringValue(ts), "MISSING FIELD LABEL:lang_stats.field_labels.hits");
  delete_ConfigNode(ts, label);
}

TEST_F(EvaluateTest, RootPrefixesAreWholeFirstSegments) {
  // A first segment as long as volatile, internal or command_line but of other letters is
  // a name of its own, asked of the scopes as any other; the roots' names still lead in.
  new_ConfigNode_child_with_value(ts, gs->volatileRoot, "pv", true, true, "in volatile");
  gs->internal = new_ConfigNode_child(ts, gs->root, "internal", true, true);
  new_ConfigNode_child_with_value(ts, gs->internal, "pv", true, true, "in internal");
  // The first three names have the same lengths as the real roots and differ in the last letter,
  // while \"volatile_\" is a real root's name with one more character. Matching by length alone,
  // or by prefix without checking where the segment ends, would send them to the wrong root. Each
  // pv holds its own parent's name, so the value read tells where the look-up went.
  for (const char* root : {"volatilx", "internax", "command_linx", "volatile_"}) {
    ConfigNode* beside = new_ConfigNode_child(ts, gs->root, root, true, true);
    new_ConfigNode_child_with_value(ts, beside, "pv", true, true, root);
  }
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"volatile.pv", "in volatile"},   {"internal.pv", "in internal"},   {"volatilx.pv", "volatilx"},
      {"internax.pv", "internax"},     {"command_linx.pv", "command_linx"}, {"volatile_.pv", "volatile_"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(Var(c.name)), c.value) << c.name;
  EXPECT_EQ(Raised([&] { Run(Var("volatilx.none")); }), "$lang_messages.ERROR_UNKNOWN_VARIABLE");
  // The recorded name is the whole dotted name, not just the segment that could not be found.
  EXPECT_EQ(Volatile("variable_name"), "volatilx.none");
}

TEST_F(EvaluateTest, CachedResolutionIsForgottenWhenTheVariableGoes) {
  ConfigNode* tmp = new_ConfigNode_child_with_value(ts, gs->root, "tmp", true, true, "one");
  // One code node is kept and run three times, so whatever the first run remembered about the
  // variable is still there for the later ones.
  ConfigNode* read = Var("tmp");
  EXPECT_EQ(Run(read), "one");
  gs->root->DeleteNode(ts, tmp);
  // The remembered node has been deleted. Using it again would read a dead node, so the second run
  // has to look the name up afresh and fail.
  EXPECT_EQ(Raised([&] { Run(read); }), "$lang_messages.ERROR_UNKNOWN_VARIABLE");
  new_ConfigNode_child_with_value(ts, gs->root, "tmp", true, true, "two");
  EXPECT_EQ(Run(read), "two");
}

TEST_F(EvaluateTest, MatchGroups) {
  EXPECT_EQ(Raised([&] { Run(Call("numerical_variable_value", {{"variable_number", Str("1")}})); }),
            "Internal: Reference to $1, but last regular expression did not match");
  ts->lastMatchSubject = ts->GetFstring("key=value");
  // The count includes group 0, the whole match, so groups 0 to 2 exist and $5 is out of range.
  ts->regexGroupCount = 3;
  ts->regexMatches[0] = {0, 9};
  // Pairs are start and end offsets, the end exclusive: {4, 9} in \"key=value\" is \"value\".
  ts->regexMatches[1] = {4, 9};
  // An offset of -1 marks a group that took no part in the match. It reads as empty text, as does
  // a number beyond the count; only the lack of any match raises.
  ts->regexMatches[2] = {-1, -1};
  auto group = [&](const char* n) { return Run(Call("numerical_variable_value", {{"variable_number", Str(n)}})); };
  EXPECT_EQ(group("0"), "key=value");
  EXPECT_EQ(group("1"), "value");
  EXPECT_EQ(group("2"), "");
  EXPECT_EQ(group("5"), "");
  // The test took this reference, so it gives it back, and it clears the pointer so that nothing
  // later uses the released string as a match subject.
  ts->lastMatchSubject->Release();
  ts->lastMatchSubject = nullptr;
}

// ---- Subroutines ----

TEST_F(EvaluateTest, LocalsShadowAndReturnStopsTheBody) {
  new_ConfigNode_child_with_value(ts, gs->root, "x", true, true, "global");
  // sub f() { string x = "local"; for (;;) { return; } ; "unreached" }  -- its value is x's.
  DefineSubroutine("f", {},
                   List({Local("x", "string"), Set("x", Str("local")), Var("x"),
                         For(Str(""), Str(""), Str(""), Call("return")), Str("unreached")}));
  // This node is run before the call and again right after it, so a resolution remembered from
  // outside the subroutine has to stay correct once the local x has come and gone.
  ConfigNode* readX = Var("x");
  EXPECT_EQ(Run(readX), "global");
  ConfigNode* call = CallSubroutine("f", {}, {}, 7);
  // The body yields \"local\", then `return` ends both the endless loop and the body, so
  // \"unreached\" is not added. Back in the caller, x is the global one again.
  EXPECT_EQ(Run(List({call, readX})), "localglobal");
  // The call consumes the return flag. Left set, it would also have stopped the caller's list
  // before its second statement.
  EXPECT_FALSE(ts->tarvicReturn);
  EXPECT_TRUE(ts->contextStack.empty());
  // Leaving the subroutine puts the caller's context back, here the outermost one stored under the
  // volatile root.
  EXPECT_EQ(gs->currentContext, gs->volatileRoot->GetSubnode(ts, "current_context"));
}

TEST_F(EvaluateTest, RecursionTracebackNamesTheSubroutineAndItsCallers) {
  // sub down(int n) { if (n == 0) error("bottom") else down(n - 1) } called as down(2):
  // three calls deep.
  ConfigNode* recurse = CallSubroutine("down", {{"n", "int"}}, {Op("subtract", Var("n"), Int(1))}, 20);
  ConfigNode* body = If(Op("numerical_equal", Var("n"), Int(0)), Call("error", {{"message", Str("bottom")}}), recurse);
  body->SubnodeAt(2)->sourceLine = 5;  // the error call's line
  DefineSubroutine("down", {{"n", "int"}}, body);
  ConfigNode* top = CallSubroutine("down", {{"n", "int"}}, {Int(2)}, 30);
  EXPECT_EQ(Raised([&] { Run(top); }), "bottom");
  std::string t(ts->errorTraceback.text);
  std::string place(source->GetFilePathname(ts).text);
  EXPECT_NE(t.find("Error occurred in Tarvic in subroutine down() at " + place + ":5"), std::string::npos) << t;
  EXPECT_NE(t.find("called from Tarvic subroutine down() at " + place + ":20\n"
                   "          called from Tarvic subroutine down() at " + place + ":20\n"
                   "          called from Tarvic at " + place + ":30"),
            std::string::npos)
      << t;
  // Nothing was undone by the raise: three frames stand.
  EXPECT_EQ(ts->contextStack.size(), 3u);
}

TEST_F(EvaluateTest, StateGuardRestoresAfterACaughtError) {
  new_ConfigNode_child_with_value(ts, gs->root, "x", true, true, "global");
  DefineSubroutine("fails", {}, List({Local("x", "string"), Set("x", Str("inner")), Call("error", {{"message", Str("no")}})}));
  ConfigNode* topContext = GetCurrentContext(ts);
  // The guard has to be made before the code that may raise, because it restores the state it
  // found when it was built.
  TarvicStateGuard guard(ts);
  EXPECT_EQ(Raised([&] { Run(CallSubroutine("fails", {}, {}, 3)); }), "no");
  EXPECT_EQ(ts->contextStack.size(), 1u);
  guard.Restore();
  EXPECT_TRUE(ts->contextStack.empty());
  EXPECT_EQ(gs->currentContext, topContext);
  // The current context is held in two places, a pointer and a node under the volatile root. Both
  // have to go back, or look-ups by pointer and by path would disagree.
  EXPECT_EQ(gs->volatileRoot->GetSubnode(ts, "current_context"), topContext);
  EXPECT_EQ(Run(Var("x")), "global");
  ts->tarvicLast = true;
  // The guard also saves the loop flags as they stand, set or not: `last` was true when it was
  // made and comes back, and the `next` set afterwards is cleared.
  TarvicStateGuard clean(ts);
  ts->tarvicLast = false;
  ts->tarvicNext = true;
  clean.Restore();
  EXPECT_TRUE(ts->tarvicLast);
  EXPECT_FALSE(ts->tarvicNext);
}

TEST_F(EvaluateTest, NextEscapingASubroutineStillLeavesItsContext) {
  DefineSubroutine("skip", {}, List({Local("y", "int"), Call("next")}));
  Run(Local("k", "int"));
  ConfigNode* loop = For(Set("k", Int(0)), Op("numerical_less_than", Var("k"), Int(3)), Increment("k"),
                         List({CallSubroutine("skip", {}, {}, 2), Str("after")}));
  // `next` passes out of the subroutine and ends the calling loop's pass before \"after\" is
  // added, so three passes give nothing. The subroutine's context is still left on each pass;
  // otherwise the stack would hold three frames here.
  EXPECT_EQ(Run(loop), "");
  EXPECT_TRUE(ts->contextStack.empty());
  EXPECT_EQ(gs->currentContext, gs->volatileRoot->GetSubnode(ts, "current_context"));
}

TEST_F(EvaluateTest, RunawayRecursionIsStopped) {
  // The body calls itself with no condition, so nothing but the depth limit can end it.
  DefineSubroutine("forever", {}, CallSubroutine("forever", {}, {}, 1));
  TarvicStateGuard guard(ts);
  std::string message = Raised([&] { Run(CallSubroutine("forever", {}, {}, 1)); });
  EXPECT_NE(message.find("nested more than"), std::string::npos) << message;
  // The stack holds exactly the limit: the call that would go beyond it is refused before it adds
  // a frame.
  EXPECT_EQ(ts->contextStack.size(), kMaxSubroutineDepth);
  guard.Restore();
  EXPECT_TRUE(ts->contextStack.empty());
}

TEST_F(EvaluateTest, SubroutineBuiltinReplacesADefinitionOfTheSameName) {
  Run(Call("subroutine", {{"subroutine_name", Str("g")}, {"body", Str("one")}}));
  Run(Call("subroutine", {{"subroutine_name", Str("g")}, {"body", Str("two")}}));
  ConfigNode* local = gs->volatileRoot->GetSubnode(ts, "local");
  // One node after two definitions shows that the second replaced the first. Had both stayed, a
  // look-up by name might still find the old body.
  EXPECT_EQ(local->NumNodes(ts), 1);
  EXPECT_EQ(Run(Call("evaluate_node", {{"node", Str("volatile.local.g")}})), "two");
  // A body defined at run time, when no text is being parsed, keeps its code's places.
  ConfigNode* definition = Call("subroutine", {{"subroutine_name", Str("h")}, {"body", Op("add", Int(1), Int(2))}});
  ConfigNode* call = Call("evaluate_node", {{"node", Str("volatile.local.h")}});
  ts->sourceFileNode = nullptr;
  Run(definition);
  EXPECT_EQ(Run(call), "3");
}

// The evaluator takes a code node's compiled form straight from the node while nothing
// under the node has changed since it was compiled; any change below (its built-in's
// name, an operand deeper down) compiles it again, and a node that holds some other
// cache gets a compiled form of its own.
TEST_F(EvaluateTest, ACodeNodesCompiledFormFollowsEveryChangeBelowIt) {
  ConfigNode* tree = Op("add", Int(5), Op("multiply", Int(2), Int(3)));
  EXPECT_EQ(Run(tree), "11");
  ExpressionCache* compiled = GetExpressionCache(ts, tree);
  // Nothing changed between the two requests, so the same object comes back; a different pointer
  // would mean that the tree had been compiled again needlessly.
  EXPECT_EQ(GetExpressionCache(ts, tree), compiled);
  // The changes are traced by result: 5 + 2 * 3 = 11, then 5 - 6 = -1 with the outer type changed,
  // 5 - 2 * 4 = -3 with the inner operand changed, and 5 - (2 + 4) = -1 with the inner type
  // changed. The last two lie below the node that is run, so it has to notice changes deeper down.
  tree->GetSubnode(ts, "type")->SetStringValue(ts, "subtract");
  EXPECT_EQ(Run(tree), "-1");
  tree->GetSubnode(ts, "value2.value2")->SetInt64Value(ts, 4);
  EXPECT_EQ(Run(tree), "-3");
  tree->GetSubnode(ts, "value2.type")->SetStringValue(ts, "add");
  EXPECT_EQ(Run(tree), "-1");

  // A cache of another kind, with nothing in it that the evaluator can use.
  struct OtherCache : ConfigNodeCache {
    using ConfigNodeCache::ConfigNodeCache;
    void Refresh(ThreadStruct*) override {}
  };
  ConfigNode* other = Op("add", Int(1), Int(1));
  AttachConfigNodeCache(other, new OtherCache(ts, other));
  EXPECT_EQ(Run(other), "2");
  ExpressionCache* own = GetExpressionCache(ts, other);
  // A node has a single cache slot, so the compiled form takes the place of the other cache.
  // Treating whatever is in the slot as a compiled form, without checking its kind, would read the
  // wrong type.
  EXPECT_EQ(other->cache, own);
  EXPECT_TRUE(own->isExpressionCache);
  delete_ConfigNode(ts, tree);
  delete_ConfigNode(ts, other);
}

// A built-in's named parameter, and a node named by its path from the root, are what the
// general look-up answers: the same node for every hit, nothing (or the same error) for
// every miss. Cases: the first of two equal names, a node of 150 subnodes (look-up map),
// dotted, empty and "*" names, a data folder, an unread node, the root itself; paths
// through "root", "*", "lang_", empty segments and misses part of the way.
TEST_F(EvaluateTest, ParametersAndPathsAreWhatTheGeneralLookUpFinds) {
  ConfigNode* code = new_ConfigNode_child(ts, gs->root, "code", true, true);
  // The dotted name \"x.y\" is one subnode's own name, while the next lines build an x with a y
  // below it. The two readings of \"x.y\" therefore lead to different nodes, and a shortcut that
  // picks the wrong one is caught.
  for (const char* name : {"then", "else", "else", "x.y", "*"}) new_ConfigNode_child(ts, code, name, true, true);
  ConfigNode* dotted = new_ConfigNode_child(ts, code, "x", true, true);
  new_ConfigNode_child(ts, dotted, "y", true, true);
  ConfigNode* wide = new_ConfigNode_child(ts, gs->root, "wide", true, true);
  // The remainder gives p0 to p139 once and then p0 to p9 a second time, so p7 is a duplicate,
  // p139 is unique and p140 is missing.
  for (int i = 0; i < 150; i++) new_ConfigNode_child(ts, wide, ("p" + std::to_string(i % 140)).c_str(), true, true);
  ConfigNode* folder = new_ConfigNode_child(ts, gs->root, "folder", true, true);
  folder->fileType = CONFIG_FILE_DIRECTORY;
  new_ConfigNode_child(ts, folder, "inside", true, true);
  ConfigNode* unread = new_ConfigNode_child(ts, gs->root, "unread", true, true);
  new_ConfigNode_child(ts, unread, "then", true, true);
  // The mark is set after the subnode is added, so the folder claims to be unread while a matching
  // name is already in it.
  unread->loaded = false;
  struct Case {
    ConfigNode* node;
    const char* name;
  };
  const Case cases[] = {{code, "then"},   {code, "else"},   {code, "missing"}, {code, "x.y"},   {code, "x"},
                        {code, ""},       {code, "*"},      {wide, "p7"},      {wide, "p139"},  {wide, "p140"},
                        {folder, "inside"}, {unread, "then"}, {gs->root, "code"}, {gs->root, "nothing"}};
  for (const Case& c : cases) {
    // Pointers are compared, and both sides are null on a miss, so a parameter that is wrongly
    // found fails just like one that is wrongly missed.
    EXPECT_EQ(OptionalParameter(ts, c.node, c.name), c.node->GetSubnode(ts, c.name, false, false, false, false))
        << c.node->GetName() << " / " << c.name;
    // This look-up raises on a miss, unlike the one above, and its message becomes the standard
    // that RequiredParameter has to match word for word.
    const std::string general = Raised([&] { c.node->GetSubnode(ts, c.name, false, true, false, false); });
    ConfigNode* found = nullptr;
    EXPECT_EQ(Raised([&] { found = RequiredParameter(ts, c.node, c.name); }), general) << c.name;
    if (general == "no error") {
      EXPECT_EQ(found, c.node->GetSubnode(ts, c.name, false, true, false, false)) << c.name;
    }
  }
  // The first of two equal names, by position.
  EXPECT_EQ(RequiredParameter(ts, code, "else"), code->SubnodeAt(1));

  new_ConfigNode_child(ts, gs->volatileRoot, "walk", true, true);
  new_ConfigNode_child(ts, gs->volatileRoot->GetSubnode(ts, "walk"), "leaf", true, true);
  // A subnode that is itself named \"root\" and holds a \"volatile\" of its own lies in the path
  // of \"root.volatile.walk\". Both look-ups have to agree on whether that first segment means the
  // root or this child.
  ConfigNode* trap = new_ConfigNode_child(ts, gs->root, "root", true, true);
  new_ConfigNode_child(ts, trap, "volatile", true, true);
  for (const char* path : {"volatile.walk.leaf", "volatile.walk", "volatile.walk.none", "volatile.none.leaf",
                           "root.volatile.walk", "*.leaf", "volatile..walk", "volatile.walk.", ".volatile",
                           "lang_stats.none", "code.x.y", "code.x\\.y", "wide.p139", "unread.then", "folder.inside"}) {
    // Both pointers start as null and stay so when a look-up raises, so the final comparison holds
    // for misses as well as hits.
    ConfigNode* general = nullptr;
    ConfigNode* direct = nullptr;
    const std::string generalError = Raised([&] { general = gs->root->GetSubnode(ts, path, false, true, false, true); });
    EXPECT_EQ(Raised([&] { direct = NodeFromRoot(ts, path); }), generalError) << path;
    EXPECT_EQ(direct, general) << path;
  }
}

// ---- Run-time code and entry points ----

TEST_F(EvaluateTest, EvaluateCodeParsesOnceAndAgainAfterAChange) {
  new_ConfigNode_child_with_value(ts, gs->root, "greeting", true, true, "hello");
  ConfigNode* code = new_ConfigNode_child_with_value(ts, gs->root, "code", true, true, "greeting");
  ConfigNode* result = ts->EvaluateCode(code);
  EXPECT_STREQ(result->GetStringValue(ts), "hello");
  delete_ConfigNode(ts, result);
  // The tree's address is kept to show that the second run used the parsed tree again and did not
  // build another.
  ConfigNode* tree = GetExpressionCache(ts, code)->compiledTree;
  delete_ConfigNode(ts, ts->EvaluateCode(code));
  EXPECT_EQ(GetExpressionCache(ts, code)->compiledTree, tree);
  // The new text is a quoted constant where the old one was a variable name. Running the old tree
  // would still give \"hello\", so the result shows that the change was noticed.
  code->SetStringValue(ts, "'changed'");
  result = ts->EvaluateCode(code);
  EXPECT_STREQ(result->GetStringValue(ts), "changed");
  delete_ConfigNode(ts, result);
  // Running the code changes which source file and code container are current; both have to be
  // back as they were, or later errors would name the wrong place.
  EXPECT_EQ(ts->sourceFileNode, source);
  EXPECT_EQ(ts->codeContainerNode, nullptr);
}

TEST_F(EvaluateTest, TextAfterTheStatementsIsRefused) {
  EXPECT_EQ(Raised([&] { delete_ConfigNode(ts, ts->EvaluateCodeText("'a' )")); }),
            "$lang_messages.ERROR_EXTRA_CODE_AFTER_END_OF_STATEMENTS");
  EXPECT_EQ(GetErrorParameter(ts, 1), ")");
  EXPECT_EQ(Raised([&] { delete_ConfigNode(ts, ts->EvaluateCodeText("'a' )123456789012345678901234567890")); }),
            "$lang_messages.ERROR_EXTRA_CODE_AFTER_END_OF_STATEMENTS");
  // The remainder has 31 characters, a bracket and 30 digits. The first 20 are kept, the bracket
  // and 19 digits, and dots show that the rest was cut.
  EXPECT_EQ(GetErrorParameter(ts, 1), ")1234567890123456789...");
  // White space after the last statement is not a remainder, so spaces, tabs and line ends are
  // accepted.
  ConfigNode* fine = ts->EvaluateCodeText("'a' \t\r\n ");
  EXPECT_STREQ(fine->GetStringValue(ts), "a");
  delete_ConfigNode(ts, fine);
  // A node with a stray remainder fails on every run, not only the first.
  ConfigNode* code = new_ConfigNode_child_with_value(ts, gs->root, "bad", true, true, "'a' )");
  for (int i = 0; i < 2; i++) EXPECT_NE(Raised([&] { delete_ConfigNode(ts, ts->EvaluateCode(code)); }), "no error");
}

TEST_F(EvaluateTest, CompileEvaluateAndParsedNode) {
  new_ConfigNode_child_with_value(ts, gs->root, "w", true, true, "W");
  Run(Local("c", "node"));
  // compile parses the text without running it: the error call inside it raises only when evaluate
  // runs the compiled form.
  Run(Set("c", Call("compile", {{"expression", Str("w; error('compiled code ran')")}})));
  ConfigNode* evaluate = Call("evaluate", {{"compiled_expression", Var("c")}});
  EXPECT_NE(Raised([&] { Run(evaluate); }).find("compiled code ran"), std::string::npos);
  Run(Set("c", Call("compile", {{"expression", Str("w; w")}})));
  EXPECT_EQ(Run(evaluate), "WW");
  // The second run gives the same result, so evaluating does not use up the compiled form.
  EXPECT_EQ(Run(evaluate), "WW");
  ConfigNode* parsed = RunNode(Call("get_parsed_node", {{"compiled_expression", Var("c")}}));
  // This has to be an ASSERT, because the next line follows nodeValue, which is meaningful only
  // for a node reference.
  ASSERT_EQ(parsed->nodeType, CONFIG_NODE_NODE);
  EXPECT_STREQ(parsed->nodeValue->FindDirectSubnode(ts, "type", 4)->GetStringValue(ts), "concatenate");
  delete_ConfigNode(ts, parsed);
  // A node that compile did not make is refused.
  ConfigNode* plain = new_ConfigNode_child_with_value(ts, gs->root, "plain", true, true, "w");
  EXPECT_NE(Raised([&] { Run(Call("evaluate", {{"compiled_expression", Ref(plain)}})); }).find("no compiled"),
            std::string::npos);
}

TEST_F(EvaluateTest, EvaluatedTextNodesAreReclaimedOnRequest) {
  new_ConfigNode_child_with_value(ts, gs->root, "w", true, true, "W");
  // The size of the pool is noted before any text runs, so the growth measured at the end covers
  // all three texts.
  size_t before = ts->freeNodes.size();
  for (int i = 0; i < 3; i++) delete_ConfigNode(ts, ts->EvaluateCodeText("w; w"));
  ASSERT_EQ(ts->evaluatedCodeNodes.size(), 3u);
  // The pointer is kept across the reclaim on purpose. Reclaimed nodes return to a pool and their
  // memory stays, so the deleted mark can still be read.
  ConfigNode* first = ts->evaluatedCodeNodes[0];
  ReclaimEvaluatedCodeNodes(ts);
  EXPECT_TRUE(ts->evaluatedCodeNodes.empty());
  EXPECT_TRUE(first->deleted);
  // The text nodes and their parsed trees went back to the pool.
  EXPECT_GT(ts->freeNodes.size(), before + 3);
}

TEST_F(EvaluateTest, EvaluateCodeNodeByName) {
  new_ConfigNode_child_with_value(ts, gs->root, "sibling", true, true, "S");
  ConfigNode* folder = new_ConfigNode_child(ts, gs->root, "folder", true, true);
  new_ConfigNode_child_with_value(ts, folder, "near", true, true, "N");
  // \"near\" lies beside the code in its folder and \"sibling\" lies at the root, so the result
  // \"NS\" shows that names are looked up both near the code and from the root.
  new_ConfigNode_child_with_value(ts, folder, "code", true, true, "near; sibling");
  ConfigNode* result = ts->EvaluateCodeNodeByName("folder.code");
  EXPECT_STREQ(result->GetStringValue(ts), "NS");
  delete_ConfigNode(ts, result);
  EXPECT_EQ(ts->sourceFileNode, source);
  EXPECT_NE(Raised([&] { ts->EvaluateCodeNodeByName("folder.missing"); }), "no error");
}

TEST_F(EvaluateTest, EvaluateWithExpansion) {
  gs->volatileRoot->SetSubnodeString(ts, "word", "W");
  // With the last argument true, text is expanded as it is evaluated: the variable gives \"W\" and
  // the expression 1 + 2 gives \"3\", while the words around them stay as they are.
  ConfigNode* expanded = Str("a $volatile.word b {= 1 + 2 =}")->Evaluate(ts, false, true);
  EXPECT_STREQ(expanded->GetStringValue(ts), "a W b 3");
  delete_ConfigNode(ts, expanded);
  // A value that is not text comes back as it is.
  ConfigNode* number = Int(7)->Evaluate(ts, false, true);
  EXPECT_EQ(number->nodeType, CONFIG_NODE_INT64);
  delete_ConfigNode(ts, number);
}

}  // namespace
