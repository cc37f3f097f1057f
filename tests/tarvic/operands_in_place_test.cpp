// Operands that the built-ins read in place instead of copying (constants of the code and
// variables read by a constant name) give the values a copy would have given: a value
// taken from a variable does not follow later changes of the variable, a variable
// assigned or appended to itself keeps its text, and a constant of the code stays as it
// was however often it is read and whatever is done with the values read from it.

#include <gtest/gtest.h>

#include <string>

#include "builtins_text_fixture.h"
#include "config/config_node.h"
#include "core/thread_struct.h"
#include "tarvic/node_guard.h"

namespace {

class OperandsInPlaceTest : public BuiltinTextFixture {};

// Longer than a node keeps inline, so that the text lives in a buffer that can move.
const std::string kLong(200, 'w');

TEST_F(OperandsInPlaceTest, AValueReadFromAVariableDoesNotFollowTheVariable) {
  new_ConfigNode_child_with_value(ts, gs->volatileRoot, "held", true, true, "volatile value");
  struct TextCase {
    std::string code;
    const char* expected;
  };
  const TextCase cases[] = {
      // Read, then the original changed: assignment, concatenation, the first value of a
      // concatenation kept with its type, a subroutine's parameter, text built-ins.
      {"string a = 'x'; string b = a; a = 'y'; b", "string:x"},
      {"int a = 5; int b = a; a = 6; b", "int64:5"},
      {"string a = 'x'; string b = a . ''; a = 'y'; b . '|' . a", "string:x|y"},
      {"int a = 7; string b = a . ''; a = 8; b", "string:7"},
      {"string v = 'p'; v . (v = 'q') . v", "string:pq"},
      {"string v = 'p'; string r = v . (v .= 'q'); r . '|' . v", "string:p|pq"},
      {"subroutine(change(string t), (t = 'changed'; t)); string o = 'orig'; change(o) . '|' . o",
       "string:changed|orig"},
      {"subroutine(keep(string t), (volatile.o = 'other'; t)); volatile.o = 'orig'; keep(volatile.o) . '|' . volatile.o",
       "string:orig|other"},
      {"string s = 'a.b'; string r = replace_all(s, '.', s); r . '|' . s", "string:aa.bb|a.b"},
      {"volatile.copy = volatile.held; volatile.held = 'changed'; volatile.copy", "string:volatile value"},
      {"volatile.held = 'first'; node n = 'volatile.held'; string t = node_value(n); set_node_value(n, 'again');"
       " t . '|' . volatile.held",
       "string:first|again"},
      // A variable assigned or appended to itself.
      {"string s = 'abc'; s = s; s", "string:abc"},
      {"string s = 'abc'; s .= s; s", "string:abcabc"},
      {"string s = '" + kLong + "'; s .= s; length(s)", "string:400"},
      {"string s = '" + kLong + "'; s = s . s; length(s)", "string:400"},
      {"string s = '" + kLong + "'; s = s; length(s)", "string:200"},
      {"int n = 3; n = n; n", "int64:3"},
      {"float f = 2.5; f = f + f; f", "float:5"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(Eval(c.code), c.expected) << c.code;
}

TEST_F(OperandsInPlaceTest, ReplacingEveryOccurrence) {
  const CodeCase cases[] = {
      {"replace_all('a&b&', '&', '&amp;')", "string:a&amp;b&amp;"},
      {"replace_all('plain', '&', '&amp;')", "string:plain"},
      {"replace_all('aaa', 'aa', 'b')", "string:ba"},
      {"replace_all('abc', '', 'x')", "string:abc"},
      {"replace_all('abab', 'ab', '')", "string:"},
      {"replace_all('xax', 'a', 'aa')", "string:xaax"},
      {"replace_all(12, 1, 3)", "string:32"},
      {"replace_all('', 'a', 'b')", "string:"},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(Eval(c.code), c.expected) << c.code;
}

// The same kept code tree run twice: the value the first run returned is changed, and
// the second run, and the constants of the tree, are as they were.
TEST_F(OperandsInPlaceTest, AConstantReadTwiceGivesTwoIndependentValues) {
  const char* const codes[] = {"'k' . ''", "'' . 'k'", "if true then 'k' else 'z'", "string t = 'k'; t"};
  for (const char* code : codes) {
    ConfigNode* source = new_ConfigNode_child_with_value(ts, gs->root, "kept_code", true, true, code);
    NodeGuard first(ts, ts->EvaluateCode(source));
    ASSERT_STREQ(first->GetStringValue(ts), "k") << code;
    first->SetStringValue(ts, "changed");
    NodeGuard second(ts, ts->EvaluateCode(source));
    EXPECT_STREQ(second->GetStringValue(ts), "k") << code;
    second->SetStringValue(ts, "changed again");
    NodeGuard third(ts, ts->EvaluateCode(source));
    EXPECT_STREQ(third->GetStringValue(ts), "k") << code;
    gs->root->DeleteNode(ts, source);
  }
  // A constant that is the only value of a concatenation keeps its type, as a copy.
  EXPECT_EQ(Eval("5 . ''"), "int64:5");
  EXPECT_EQ(Eval("'' . true"), "bool:true");
  EXPECT_EQ(Eval("int i; string s; for (i = 0; i < 3; i++) (string t = 'n' . ''; t .= i; s .= t); s"),
            "string:n0n1n2");
}

}  // namespace
