// Limits that keep runaway Tarvic code orderly: the nesting depth of evaluations (code
// that runs itself, texts that expand themselves, very deep code trees), the size of an
// expansion, references to nodes that have been deleted, and overlaying a node on
// itself or on a relative.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "builtins_text_fixture.h"
#include "worker_thread.h"
#include "config/cfg_format.h"
#include "config/config_node.h"
#include "core/errors.h"
#include "core/mutex.h"
#include "core/thread_struct.h"
#include "tarvic/builtins_expand.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/config_node_parse.h"
#include "tarvic/node_guard.h"

namespace {

class EvaluationLimitsTest : public BuiltinTextFixture {
 protected:
  ConfigNode* cfg = nullptr;

  void SetUp() override {
    BuiltinTextFixture::SetUp();
    cfg = new_ConfigNode_child(ts, gs->root, "cfg", true, true);
  }
  // 1 + 1 + ... + 1 with `additions` additions. Left-leaning, as the parser shapes a
  // chain: each sum is the left operand of the next, so the tree is as deep as the sum is
  // long. Else each sum is the right operand of the one above, 1 + (1 + (... + 1)): a
  // nesting, whose evaluation goes as deep. Built from the top down, so that no subtree
  // is renamed after it has grown.
  ConfigNode* Sum(int64_t additions, bool leftLeaning) {
    ConfigNode* top = nullptr;
    ConfigNode* open = nullptr;  // the sum whose nested operand comes next
    for (int64_t i = 0; i < additions; i++) {
      ConfigNode* sum = Call("add");
      if (open == nullptr) {
        top = sum;
      } else {
        ConfigNode* one = Int(1);
        one->SetName(ts, leftLeaning ? "value2" : "value1");
        sum->SetName(ts, leftLeaning ? "value1" : "value2");
        open->AddSubnode(ts, leftLeaning ? sum : one);
        open->AddSubnode(ts, leftLeaning ? one : sum);
      }
      open = sum;
    }
    ConfigNode* left = Int(1);
    left->SetName(ts, "value1");
    ConfigNode* right = Int(1);
    right->SetName(ts, "value2");
    if (open == nullptr) return left;
    open->AddSubnode(ts, left);
    open->AddSubnode(ts, right);
    return top;
  }
  void Config(const char* text) { ParseConfigText(ts, cfg, text, "test", CFG_MODE_DEFAULT); }
  bool Raises(const std::string& code, const char* key) {
    std::string out = Eval(code);
    bool found = out.find(key) != std::string::npos;
    EXPECT_TRUE(found) << code << " -> " << out;
    return found;
  }
  // The interpreter is ready for more work after an error: no context, frame or flag
  // left behind, and the nesting count back at zero.
  void ExpectCleanState() {
    EXPECT_EQ(ts->evaluationDepth, 0);
    EXPECT_TRUE(ts->contextStack.empty());
    EXPECT_FALSE(ts->tarvicNext || ts->tarvicLast || ts->tarvicReturn);
    EXPECT_EQ(Eval("1 + 1"), "int64:2");
  }
};

TEST_F(EvaluationLimitsTest, CodeThatRunsItselfStopsAtTheDepthBound) {
  gs->volatileRoot->SetSubnodeString(ts, "code", "evaluate(compile(volatile.code))");
  EXPECT_TRUE(Raises("evaluate(compile(volatile.code))", "ERROR_EVALUATION_TOO_DEEP"));
  ExpectCleanState();
  // Code that compiles a longer text of itself each time.
  gs->volatileRoot->SetSubnodeString(ts, "again", "evaluate(compile('1 + ' . volatile.again))");
  EXPECT_TRUE(Raises("evaluate(compile(volatile.again))", "ERROR_EVALUATION_TOO_DEEP"));
  ExpectCleanState();
}

// What the program installs to word registered errors: the message as a template,
// evaluated and expanded with the interpreter state left as the raise left it.
sstring WordMessage(ThreadStruct* ts, const sstring& message) {
  TarvicStateGuard state(ts);
  try {
    NodeGuard code(ts, parse_template_text(ts, message.text, nullptr, nullptr));
    NodeGuard result(ts, code->Evaluate(ts, false, true));
    sstring text(result->GetStringValue(ts));
    state.Restore();
    return text;
  } catch (...) {
    state.Restore();
    throw;
  }
}

TEST_F(EvaluationLimitsTest, AnErrorAtTheBoundIsStillWorded) {
  // The shipped English texts.
  ConfigNode* language = new_ConfigNode_child(ts, gs->root, "language", true, true);
  ConfigNode* english = new_ConfigNode_child(ts, language, "english", true, true);
  ConfigNode* messages = new_ConfigNode_child(ts, english, "lang_messages", true, true);
  std::string texts = ReadFileText(std::string(QUORLIN_SOURCE_DIR) + "/VedIvuzidarInfo/language/english/lang_messages.cfg");
  ParseConfigText(ts, messages, texts.c_str(), "lang_messages", CFG_MODE_DEFAULT);
  gs->languages = language;
  gs->englishLanguage = english;
  gs->currentLanguage = english;
  gs->volatileRoot->SetSubnodeString(ts, "code", "evaluate(compile(volatile.code))");
  // Installed for this test only.
  struct Installed {
    Installed() { SetMessageExpansionFunction(WordMessage); }
    ~Installed() { SetMessageExpansionFunction(nullptr); }
  };
  std::string out;
  {
    Installed wording;
    out = Eval("evaluate(compile(volatile.code))");
  }
  EXPECT_EQ(out, "error:The code nests evaluations more than " + std::to_string(kMaxEvaluationDepth) +
                     " levels deep (does it run or expand itself?)");
  ExpectCleanState();
}

TEST_F(EvaluationLimitsTest, TextsThatExpandThemselvesStopAtTheDepthBound) {
  Config("cfg = { t = \"{= expand(cfg.t) =}\" m = \"[{= expand(node_value('cfg.m')) =}]\" }");
  EXPECT_TRUE(Raises("expand(cfg.t)", "ERROR_EVALUATION_TOO_DEEP"));
  ExpectCleanState();
  EXPECT_TRUE(Raises("expand('$cfg.m')", "ERROR_EVALUATION_TOO_DEEP"));
  ExpectCleanState();
}

TEST_F(EvaluationLimitsTest, DeepCodeTreesStopAtTheDepthBoundOnAWorkerThread) {
  // 1 + (1 + (1 + ...)) as a tree twenty thousand levels deep, each sum the right
  // operand of the one above: a nesting, which the bound stops.
  ConfigNode* tree = Sum(20000, false);
  std::string message;
  RunOnWorkerThread([&] {
    // A context of the worker's own on the same tree, as the web server's workers have.
    ThreadStruct worker(gs);
    message = RaisedText(&worker, [&] { delete_ConfigNode(&worker, tree->Evaluate(&worker)); });
    EXPECT_EQ(worker.evaluationDepth, 0);
  });
  EXPECT_NE(message.find("ERROR_EVALUATION_TOO_DEEP"), std::string::npos) << message;
  // Just inside the bound the same shape evaluates.
  ConfigNode* shallow = Sum(kMaxEvaluationDepth - 1, false);
  ConfigNode* result = shallow->Evaluate(ts);
  EXPECT_EQ(result->GetInt64Value(ts), kMaxEvaluationDepth);
  delete_ConfigNode(ts, result);
  delete_ConfigNode(ts, shallow);
  delete_ConfigNode(ts, tree);
}

// A chain of operators (a + b + c ..., one OR term per item) is as deep a tree, each sum
// the left operand of the next, but no nesting: it is evaluated without a stack frame
// per operator, at any length and on a worker's stack.
TEST_F(EvaluationLimitsTest, LongChainsOfOperatorsEvaluateOnAWorkerThread) {
  ConfigNode* sum = Sum(100000, true);
  int64_t total = 0;
  RunOnWorkerThread([&] {
    ThreadStruct worker(gs);
    std::string raised = RaisedText(&worker, [&] {
      ConfigNode* result = sum->Evaluate(&worker);
      total = result->GetInt64Value(&worker);
      delete_ConfigNode(&worker, result);
    });
    EXPECT_EQ(raised, "<nothing raised>");
    EXPECT_EQ(worker.evaluationDepth, 0);
  });
  EXPECT_EQ(total, 100001);
  delete_ConfigNode(ts, sum);

  // Such a chain as the body of a subroutine defined at run time, and called.
  ConfigNode* definition = Call("subroutine", {{"subroutine_name", Str("long_sum")}, {"body", Sum(100000, true)}});
  ConfigNode* call = Call("evaluate_node", {{"node", Str("volatile.local.long_sum")}});
  total = 0;
  RunOnWorkerThread([&] {
    ThreadStruct worker(gs);
    std::string raised = RaisedText(&worker, [&] {
      delete_ConfigNode(&worker, definition->Evaluate(&worker));
      ConfigNode* result = call->Evaluate(&worker);
      total = result->GetInt64Value(&worker);
      delete_ConfigNode(&worker, result);
    });
    EXPECT_EQ(raised, "<nothing raised>");
  });
  EXPECT_EQ(total, 100001);
  delete_ConfigNode(ts, definition);
  delete_ConfigNode(ts, call);

  // Parsed chains of every kind of operator, as long.
  auto repeated = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; i++) out += piece;
    return out;
  };
  // Every kind of operator at a tenth of the length, still far beyond any nesting bound.
  constexpr int kTerms = 100000;
  constexpr int kFewer = kTerms / 10;
  new_ConfigNode_child_with_value(ts, cfg, "k", true, true, "k");
  ConfigNode* nested = cfg;
  for (int i = 0; i < 3000; i++) nested = new_ConfigNode_child(ts, nested, "a", true, true);
  nested->SetStringValue(ts, "bottom");
  const std::pair<std::string, std::string> cases[] = {
      {repeated("1 + ", kTerms - 1) + "1", "int64:100000"},
      {repeated("'x' . ", kFewer - 1) + "'x'", "string:" + std::string(kFewer, 'x')},
      {repeated("cfg.k eq 'z' or ", kFewer - 1) + "cfg.k eq 'k'", "bool:true"},
      {repeated("true and ", kFewer - 1) + "false", "bool:false"},
      {"1" + repeated(" - 1", kFewer - 1) + " + 0", "int64:-9998"},
      {"1" + repeated(" < 2", kFewer - 1), "bool:true"},
      {"node_value('cfg'" + repeated("{'a'}", 3000) + ")", "string:bottom"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    std::string out;
    // A plain reference for the lambda: clang before 16 (the thread-checker tree's
    // compiler) cannot capture a structured binding.
    const std::string& code = text;
    RunOnWorkerThread([&] {
      ThreadStruct worker(gs);
      try {
        ConfigNode* result = worker.EvaluateCodeText(code.c_str());
        out = TypeTag(result->nodeType) + ":" + result->GetStringValue(&worker);
        delete_ConfigNode(&worker, result);
      } catch (const sstring& error) {
        out = std::string("error:") + error.text;
        worker.ClearError();
      }
      EXPECT_EQ(worker.evaluationDepth, 0);
    });
    EXPECT_TRUE(out == expected) << out.substr(0, 300);
  }
  ExpectCleanState();
}

TEST_F(EvaluationLimitsTest, SelfMultiplyingExpansionIsCapped) {
  // Each pass doubles (or triples) the text; without a cap it outgrows memory long
  // before the pass limit. x reaches the cap on insertions, y (carrying code, with a
  // longer text) the cap on bytes.
  std::string filler(4096, '-');
  Config(("cfg = { x = \"$x$x\" y = \"" + filler + "{= 'c' =}$(cfg.y)$(cfg.y)$(cfg.y)\" }").c_str());
  std::string message = RaisedText(ts, [&] {
    ConfigNode* value = cfg->GetSubnode(ts, "x");
    delete_ConfigNode(ts, expand_string_variables(ts, value, nullptr));
  });
  EXPECT_EQ(message, "$lang_messages.ERROR_EXPANSION_TOO_LARGE");
  EXPECT_EQ(Volatile("param1"), "\\$x\\$x");
  EXPECT_EQ(Volatile("param2"), std::to_string(kMaximumExpansionInsertions));
  EXPECT_TRUE(Raises("expand('$cfg.x')", "ERROR_EXPANSION_TOO_LARGE"));
  EXPECT_TRUE(Raises("expand(cfg.y)", "ERROR_EXPANSION_TOO_LARGE"));
  ExpectCleanState();
  // A large text that does not grow is expanded as before.
  std::string big(100000, 'z');
  cfg->SetSubnodeString(ts, "big", (big + "$cfg.small").c_str());
  cfg->SetSubnodeString(ts, "small", "!");
  ConfigNode* result = expand_string_variables(ts, cfg->GetSubnode(ts, "big"), nullptr);
  EXPECT_EQ(std::string(result->GetStringValue(ts)), big + "!");
  delete_ConfigNode(ts, result);
}

TEST_F(EvaluationLimitsTest, ReferencesToDeletedNodesReferToNothing) {
  gs->volatileRoot->SetSubnodeString(ts, "victim", "old");
  // The freed node is taken again at once by the next node made (last freed, first
  // taken): a stale pointer would now write that node.
  const char* code =
      "node n = 'volatile.victim';"
      "delete_node(n);"
      "volatile.bystander = 'kept';"
      "set_node_value(n, 'overwritten')";
  std::string out = Eval(code);
  EXPECT_NE(out.find("NULL node in set_node_value"), std::string::npos) << out;
  EXPECT_EQ(Volatile("bystander"), "kept");
  EXPECT_EQ(Volatile("victim"), "<none>");
  // Reading through the reference finds nothing either.
  EXPECT_EQ(Eval("node m = new_node(); delete_node(m); volatile.other = 'x'; node_exists(m)"), "bool:false");
  EXPECT_EQ(Eval("node m = new_node(); delete_node(m); volatile.other2 = 'y'; m . '!'"), "string:NULL!");
  EXPECT_NE(Eval("node m = new_node(); delete_node(m); volatile.other3 = 'z'; node_value(m)").find("NULL node"),
            std::string::npos);
  // A reference copied from a stale one is empty too.
  EXPECT_EQ(Eval("node m = new_node(); node c; delete_node(m); volatile.other4 = 'w'; c = m; c . '!'"), "string:NULL!");
  // The node that took the freed memory is itself referred to normally.
  EXPECT_EQ(Eval("node m = new_node(); delete_node(m); node k = new_node(); set_node_value(k, 'v'); node_value(k)"),
            "string:v");
}

TEST_F(EvaluationLimitsTest, ArithmeticOnNodeReferencesGivesNoAddress) {
  gs->volatileRoot->SetSubnodeString(ts, "target", "5");
  const CodeCase cases[] = {
      {"node n = 'volatile.target'; n + 0", "int64:0"},
      {"node n = 'volatile.target'; n * 1", "int64:0"},
      {"node n = 'volatile.target'; -n", "int64:0"},
      {"node n = 'volatile.target'; n % 1000003", "int64:0"},
      {"node n = 'volatile.target'; int i = n; i", "int64:0"},
      {"node n = 'volatile.target'; n + 0.5", "float:0.5"},
      // The value of the node, by node_value, is what arithmetic should use.
      {"node n = 'volatile.target'; node_value(n) + 1", "int64:6"},
      // References compare by the node they name, not by a number.
      {"node n = 'volatile.target'; node m = 'volatile.target'; n == m", "bool:true"},
      {"node n = 'volatile.target'; node m = 'volatile'; n == m", "bool:false"},
      {"node n = 'volatile.target'; node m = 'volatile'; n != m", "bool:true"},
      {"node n = 'volatile.target'; node m = 'volatile'; (n < m) or (n > m)", "bool:false"},
      {"node n = 'volatile.target'; n == 0", "bool:false"},
      {"node n; n == 0", "bool:true"},
      {"node n = new_node(); delete_node(n); volatile.again = 1; n == 0", "bool:true"},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(Eval(c.code), c.expected) << c.code;
}

TEST_F(EvaluationLimitsTest, OverlayOnItselfOrARelative) {
  Config("cfg = { a = { x = 1 y = { z = 2 } } }");
  std::string before = Eval("node_as_string('cfg.a')");
  // A node overlaid on itself is unchanged.
  EXPECT_EQ(Eval("overlay_node('cfg.a', 'cfg.a')"), "string:");
  EXPECT_EQ(Eval("node_as_string('cfg.a')"), before);
  // Overlaying a node's own subnode on it merges the subnode's values in.
  EXPECT_EQ(Eval("overlay_node('cfg.a', 'cfg.a.y')"), "string:");
  EXPECT_EQ(Eval("node_value('cfg.a.z')"), "string:2");
  EXPECT_EQ(Eval("node_value('cfg.a.y.z')"), "string:2");
  // Overlaying a node on its own subnode copies the node's values below it.
  EXPECT_EQ(Eval("overlay_node('cfg.a.y', 'cfg.a')"), "string:");
  EXPECT_EQ(Eval("node_value('cfg.a.y.x')"), "string:1");
  EXPECT_EQ(Eval("node_value('cfg.a.y.y.z')"), "string:2");
  EXPECT_EQ(Eval("node_value('cfg.a.x')"), "string:1");
}

}  // namespace
