// How deep Tarvic code may nest: every nesting form is parsed up to the parser's bound on
// a thread with the smallest stack a thread is given by default, and beyond it is
// refused with a syntax error instead of exhausting the stack. Chains of operators are no
// nesting: they parse at any length.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "parse_fixture.h"

namespace {

constexpr int kBound = 500;
// glibc's default thread stack when the stack limit is unlimited.
constexpr size_t kSmallThreadStackParseDepthTest = 2 * 1024 * 1024;

// Runs f on a thread of its own with a stack of that size, and waits for it.
void RunOnStackOfParseDepthTest(size_t bytes, const std::function<void()>& f) {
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

std::string Repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; i++) out += piece;
  return out;
}

// A nesting form: the text with `levels` levels of it, how many levels of the bound one
// level of the form takes, and how many more its innermost operand takes.
struct NestingForm {
  const char* name;
  std::function<std::string(int)> text;
  int boundPerLevel = 1;
  bool asTemplate = false;
  int innermost = 0;
};

const char* const kTooDeep = "Syntax error: $lang_messages.ERROR_CODE_NESTED_TOO_DEEPLY";

class ParseDepthTest : public TarvicParseTest {
 protected:
  // Parses text (a tree, or the message of its error) on a thread with a small stack.
  std::string ParsedOnSmallStack(const std::string& text, bool asTemplate, bool expectError) {
    std::string out;
    ParseOptions options;
    options.asTemplate = asTemplate;
    RunOnStackOfParseDepthTest(kSmallThreadStackParseDepthTest, [&] {
      out = expectError ? ParseError(text.c_str(), options) : Parse(text.c_str(), options);
    });
    return out;
  }
};

// Each form nests one operand in another per level; the outermost operand counts as a
// level of its own, so the deepest text that parses has (kBound - 1 - innermost) /
// boundPerLevel levels of the form.
const NestingForm kForms[] = {
    {"parentheses", [](int n) { return Repeated("(", n) + "x" + Repeated(")", n); }},
    {"not", [](int n) { return Repeated("!", n) + "x"; }},
    {"not word", [](int n) { return Repeated("not ", n) + "x"; }},
    {"negation", [](int n) { return Repeated("-", n) + "1"; }},
    {"node exists", [](int n) { return Repeated("?", n) + "x"; }},
    {"dollar", [](int n) { return Repeated("$", n) + "'x'"; }},
    {"node value", [](int n) { return Repeated("@", n) + "x"; }},
    {"calls", [](int n) { return Repeated("length(", n) + "x" + Repeated(")", n); }},
    {"subscripts", [](int n) { return Repeated("x{", n) + "x" + Repeated("}", n); }},
    {"numbered subscripts", [](int n) { return Repeated("x[", n) + "1" + Repeated("]", n); }},
    {"if", [](int n) { return Repeated("if x then ", n) + "x"; }},
    {"while", [](int n) { return Repeated("while (x) ", n) + "x"; }},
    {"template code part",
     [](int n) { return "a{= " + Repeated("(", n) + "x" + Repeated(")", n) + " =}b"; }, 1, true},
    {"template reference", [](int n) { return "a$(" + Repeated("!", n) + "x)b"; }, 1, true},
    // A chain inside the parentheses adds only the level of its right operand.
    {"sums in parentheses", [](int n) { return Repeated("(", n) + "1" + Repeated(" + 1)", n); }, 1, false, 1},
    {"right operands", [](int n) { return Repeated("1 * (", n) + "1" + Repeated(")", n); }, 2},
};

TEST_F(ParseDepthTest, EveryNestingFormParsesUpToTheBoundOnASmallStack) {
  for (const NestingForm& form : kForms) {
    SCOPED_TRACE(form.name);
    const int deepest = (kBound - 1 - form.innermost) / form.boundPerLevel;
    EXPECT_NE(ParsedOnSmallStack(form.text(deepest), form.asTemplate, false), "<error>");
    EXPECT_EQ(ParsedOnSmallStack(form.text(deepest + 1), form.asTemplate, true), kTooDeep);
  }
}

TEST_F(ParseDepthTest, HugeNestingIsRefusedNotOverflowed) {
  // These used to overflow the stack and end the process.
  for (const NestingForm& form : kForms) {
    SCOPED_TRACE(form.name);
    EXPECT_EQ(ParsedOnSmallStack(form.text(20000), form.asTemplate, true), kTooDeep);
  }
  EXPECT_EQ(tc.gs->volatileRoot->GetSubnode(ts, "parsing_depth_limit")->GetStringValue(ts),
            std::to_string(kBound));
}

TEST_F(ParseDepthTest, RefusedTextsGiveTheirNodesBackAndLeaveTheThreadReady) {
  const std::string deep = Repeated("(", 2000) + "1";
  const std::string deepInChain = Repeated("1 + ", 300) + Repeated("-", 2000) + "1";
  ParseError(deep.c_str());
  ParseError(deepInChain.c_str());
  const int64_t before = NodesInUse();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(ParseError(deep.c_str()), kTooDeep);
    EXPECT_EQ(ParseError(deepInChain.c_str()), kTooDeep);
  }
  EXPECT_EQ(NodesInUse(), before);
  EXPECT_EQ(ts->parseNesting, 0);
  EXPECT_EQ(ts->parseDepth, 0);
  // The bound is per text: a new text may nest as deep again.
  EXPECT_NE(Parse((Repeated("(", kBound - 1) + "1" + Repeated(")", kBound - 1)).c_str()), "<error>");
}

// Calls of a subroutine nested in their arguments: their steps are built level by level,
// and a text too deep is refused at the same bound with every step given back.
TEST_F(ParseDepthTest, NestedSubroutineCallsStopAtTheBoundAndGiveTheirStepsBack) {
  Parse("subroutine(f(int a, string b), a . b)");
  auto calls = [](int n) { return Repeated("f(", n) + "1" + Repeated(", 'x')", n); };
  EXPECT_NE(ParsedOnSmallStack(calls(200), false, false), "<error>");
  ParseError(calls(2000).c_str());
  const int64_t before = NodesInUse();
  for (int i = 0; i < 3; i++) EXPECT_EQ(ParsedOnSmallStack(calls(2000), false, true), kTooDeep);
  EXPECT_EQ(ParsedOnSmallStack(calls(20000), false, true), kTooDeep);
  EXPECT_EQ(NodesInUse(), before);
  EXPECT_EQ(ts->parseNesting, 0);
  EXPECT_EQ(ts->parseDepth, 0);
}

// The number of nodes of a tree, counted without recursion.
int64_t CountNodes(ConfigNode* tree) {
  int64_t count = 0;
  std::vector<ConfigNode*> pending{tree};
  while (!pending.empty()) {
    ConfigNode* node = pending.back();
    pending.pop_back();
    count++;
    for (int64_t i = 0; i < node->SubnodeCount(); i++) pending.push_back(node->SubnodeAt(i));
  }
  return count;
}

// Chains of operators are parsed in a loop: 100,000 terms are no nesting, whatever their
// tree's depth, on the smallest stack too; and nesting inside a chain is bounded as
// anywhere.
TEST_F(ParseDepthTest, LongChainsOfOperatorsParse) {
  TestContext& c = tc;
  c.gs->currentProfile = new_ConfigNode_named(ts, nullptr, "profile");
  c.gs->currentProfile->GetSubnode(ts, "database.fields.page", false, false, true, false);
  // The other kinds of chain as far beyond the nesting bound, at a tenth of the length.
  constexpr int kTerms = 100000;
  constexpr int kFewer = kTerms / 10;
  const struct {
    std::string text;
    bool reportFilter;
    int64_t nodesPerTerm;
    int terms;
  } chains[] = {
      {Repeated("1 + ", kTerms - 1) + "1", false, 4, kTerms},
      {Repeated("x . ", kFewer - 1) + "x", false, 5, kFewer},
      {Repeated("h eq 'k' or ", kFewer - 1) + "h eq 'k'", false, 8, kFewer},
      {Repeated("x == 1 and ", kFewer - 1) + "x == 1", false, 8, kFewer},
      {Repeated("1 - 2 * 3 < ", kFewer - 1) + "1", false, 10, kFewer},
      {"page within 1" + Repeated(" or 1", kFewer - 1), true, 7, kFewer},
  };
  for (const auto& chain : chains) {
    SCOPED_TRACE(chain.text.substr(0, 30));
    ParseOptions options;
    options.databaseFieldMode = chain.reportFilter;
    int64_t nodes = 0;
    RunOnStackOfParseDepthTest(kSmallThreadStackParseDepthTest, [&] {
      ParseCursor pc(chain.text.c_str());
      Prepare(pc, options);
      ConfigNode* tree = nullptr;
      std::string raised = RaisedText(ts, [&] { tree = ParseTree(chain.text.c_str(), options, &pc); });
      EXPECT_EQ(raised.substr(0, 100), "<nothing raised>");
      if (tree == nullptr) return;
      nodes = CountNodes(tree);
      delete_ConfigNode(ts, tree);
    });
    EXPECT_GE(nodes, static_cast<int64_t>(chain.terms) * chain.nodesPerTerm / 2);
  }
  EXPECT_EQ(ParseError((Repeated("1 + ", 1000) + Repeated("(", kBound) + "1").c_str()), kTooDeep);
  EXPECT_EQ(ts->parseNesting, 0);
  delete_ConfigNode(ts, c.gs->currentProfile);
  c.gs->currentProfile = nullptr;
}

}  // namespace
