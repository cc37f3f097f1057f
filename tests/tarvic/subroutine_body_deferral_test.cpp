// Subroutine bodies kept as text at their definition and built when first read: the body
// built later is the body built at once, node for node (names, types, values, source
// places, scopes), whatever changed in between; a call runs it; a definition that fails
// after its body, a replaced or deleted definition, leaves nothing waiting.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "parse_fixture.h"
#include "worker_thread.h"
#include "tarvic/node_guard.h"
#include "tarvic/code_evaluation.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/subroutine_body_check.h"

namespace {

// Every node's name, type, value, source line and node, and scope, one a line.
void DumpDeferralTree(ThreadStruct* ts, ConfigNode* node, int depth, std::string& out) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += node->GetName();
  out += " t" + std::to_string(node->nodeType) + " ";
  if (node->nodeType == CONFIG_NODE_NODE) {
    ConfigNode* value = node->GetNodeValue(ts);
    out += value == nullptr ? "null" : std::string("->") + value->GetName();
  } else if (node->nodeType != CONFIG_NODE_TABLE && node->nodeType != CONFIG_NODE_DATA) {
    out += QuotedText(node->GetStringValue(ts));
  }
  out += " @" + std::to_string(node->sourceLine);
  out += " in " + std::string(node->sourceNode != nullptr ? node->sourceNode->GetName() : "-");
  if (node->scopeNode != nullptr) out += " scope " + std::string(node->scopeNode->GetName());
  out += "\n";
  for (int64_t i = 0; i < node->SubnodeCount(); i++) DumpDeferralTree(ts, node->SubnodeAt(i), depth + 1, out);
}

// A way the state may change between a definition and the first read of its body.
struct StateChange {
  const char* name;
  void (*apply)(ThreadStruct* ts, GlobalsStruct* gs);
};

class SubroutineBodyDeferralTest : public TarvicParseTest {
 protected:
  void SetUp() override {
    TarvicParseTest::SetUp();
    deferralWas = GetSubroutineBodyDeferral();
  }
  void TearDown() override {
    SetSubroutineBodyDeferral(deferralWas);
    SetParsingDebugFlag(false);
  }
  bool deferralWas = false;

  ConfigNode* Local() { return tc.gs->volatileRoot->FindDirectSubnode(ts, "local", 5); }
  void ForgetDefinitions() {
    if (ConfigNode* local = Local()) tc.gs->volatileRoot->DeleteNode(ts, local);
  }

  // The dump of volatile.local after text is parsed, every body built.
  std::string Definitions() {
    ConfigNode* local = Local();
    if (local == nullptr) return "<none>";
    std::string out;
    for (int64_t i = 0; i < local->SubnodeCount(); i++) {
      ConfigNode* d = local->SubnodeAt(i);
      if (!d->loaded) d->Load(ts);
      DumpDeferralTree(ts, d, 0, out);
    }
    return out;
  }
};

// Written in what the check follows, so that each is deferred.
const char* const kBodies[] = {
    "(int i; string out; for (i = 0; i < n; i++) out .= s; out)",
    "(if (s eq '') then (return); g(s) . g(n) . h)",
    "(node row; foreach row m (if (row{s} eq '') then (next); row{s} = g(1)); num_subnodes(m))",
    "(debug_message('x' . s); s . ' ' . substr(s, 1, 2); error('bad ' . s))",
    "(volatile.total = volatile.total + n; $s = 1; @m = 2; m{'a'}{'b'} .= s; n++; n -= 2)",
    "(int q; q . f(s, n - 1, m) . g(n))",
    "(int q = 5;\n # a comment\n q #* more *# . \"x\"\n . 'y\n z')",
    "!(s eq 'x')",
};

const StateChange kChanges[] = {
    {"nothing", [](ThreadStruct*, GlobalsStruct*) {}},
    {"g redefined with other parameters",
     [](ThreadStruct* ts, GlobalsStruct*) {
       ParseCursor pc("subroutine(g(string a, string b, int c), a)");
       ConfigNode* t = ParseInfixStatements(ts, &pc);
       if (t != nullptr) delete_ConfigNode(ts, t);
     }},
    {"h and q defined, volatile.local.s set",
     [](ThreadStruct* ts, GlobalsStruct* gs) {
       ParseCursor pc("subroutine(h(int z), z); subroutine(q, 1)");
       ConfigNode* t = ParseInfixStatements(ts, &pc);
       if (t != nullptr) delete_ConfigNode(ts, t);
       gs->volatileRoot->GetSubnode(ts, "local.s", false, false, true, false)->SetStringValue(ts, "x");
     }},
    {"variables removed and added, debug flags flipped",
     [](ThreadStruct* ts, GlobalsStruct* gs) {
       if (ConfigNode* v = gs->root->FindDirectSubnode(ts, "v", 1)) gs->root->DeleteNode(ts, v);
       if (gs->root->FindDirectSubnode(ts, "row", 3) == nullptr)
         new_ConfigNode_child_with_value(ts, gs->root, "row", true, true, "v");
       SetParsingDebugFlag(true);
     }},
    {"g deleted",
     [](ThreadStruct* ts, GlobalsStruct* gs) {
       ConfigNode* local = gs->volatileRoot->FindDirectSubnode(ts, "local", 5);
       local->DeleteNode(ts, local->FindDirectSubnode(ts, "g", 1));
     }},
};

TEST_F(SubroutineBodyDeferralTest, ABodyBuiltLaterIsTheBodyBuiltAtOnceWhateverChangedMeanwhile) {
  const std::string before = "subroutine(g(int p), p); subroutine(h, 2);\n";
  for (const char* body : kBodies) {
    for (const StateChange& change : kChanges) {
      SCOPED_TRACE(std::string(body) + " / " + change.name);
      const std::string text = before + "x;\n  subroutine(f(string s, int n, node m),\n " + body + ")";
      SetSubroutineBodyDeferral(false);
      SetParsingDebugFlag(false);
      ForgetDefinitions();
      Parse(text.c_str());
      const std::string atOnce = Definitions();
      ForgetDefinitions();

      SetSubroutineBodyDeferral(true);
      const size_t waiting = DeferredSubroutineBodyCount();
      Parse(text.c_str());
      ConfigNode* f = Local()->FindDirectSubnode(ts, "f", 1);
      ASSERT_NE(f, nullptr);
      EXPECT_FALSE(f->loaded);
      EXPECT_GT(DeferredSubroutineBodyCount(), waiting);
      change.apply(ts, tc.gs);
      f->Load(ts);
      SetParsingDebugFlag(false);
      std::string later;
      DumpDeferralTree(ts, f, 0, later);
      const size_t at = atOnce.find("\nf t");
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(later, atOnce.substr(at + 1));
      ForgetDefinitions();
      EXPECT_EQ(DeferredSubroutineBodyCount(), waiting);
    }
  }
}

TEST_F(SubroutineBodyDeferralTest, ACallBuildsTheBodyAndRunsIt) {
  SetSubroutineBodyDeferral(true);
  Parse("subroutine(twice(int p), (int r = p * 2; r)); subroutine(greet(string s), 'hi ' . s)");
  ConfigNode* twice = Local()->FindDirectSubnode(ts, "twice", 5);
  ASSERT_NE(twice, nullptr);
  EXPECT_FALSE(twice->loaded);
  ParseCursor pc("twice(21) . ' ' . greet('you')");
  ConfigNode* code = ParseInfixStatements(ts, &pc);
  ConfigNode* result = EvaluateParsedCode(ts, code, false);
  EXPECT_STREQ(result->GetStringValue(ts), "42 hi you");
  delete_ConfigNode(ts, result);
  delete_ConfigNode(ts, code);
  EXPECT_TRUE(twice->loaded);
  // The parameters stay the last subnode, as in a body built at once.
  EXPECT_STREQ(twice->SubnodeAt(twice->SubnodeCount() - 1)->GetName(), "subroutine_parameters");
}

TEST_F(SubroutineBodyDeferralTest, NothingWaitsAfterAFailedReplacedOrDeletedDefinition) {
  SetSubroutineBodyDeferral(true);
  const size_t waiting = DeferredSubroutineBodyCount();
  // The error after the body is raised where it was; the definition is gone.
  EXPECT_EQ(ParseError("subroutine(f(int p), p + 1 ;"), "Syntax error: Expected ) in expression; found ';'");
  EXPECT_EQ(ParseError("subroutine(f(int p), p + 1, 2)"), "Syntax error: Expected ) in expression; found ','");
  EXPECT_TRUE(Local() == nullptr || Local()->FindDirectSubnode(ts, "f", 1) == nullptr);
  EXPECT_EQ(DeferredSubroutineBodyCount(), waiting);
  // A body with an error is built at once, and raises where it did.
  EXPECT_EQ(ParseError("subroutine(f(int p), p +\n zz)"), "Syntax error: $lang_messages.ERROR_UNKNOWN_VARIABLE");
  EXPECT_EQ(ts->sourceFileLine, 2);
  EXPECT_EQ(DeferredSubroutineBodyCount(), waiting);
  Parse("subroutine(f(int p), p + 1)");
  EXPECT_EQ(DeferredSubroutineBodyCount(), waiting + 1);
  Parse("subroutine(f(int p), p + 2)");
  EXPECT_EQ(DeferredSubroutineBodyCount(), waiting + 1);
  Local()->DeleteNode(ts, Local()->FindDirectSubnode(ts, "f", 1));
  EXPECT_EQ(DeferredSubroutineBodyCount(), waiting);
  // A body that is a constant, and one under the parsing-debug flag, are built at once.
  Parse("subroutine(c1, 'text'); subroutine(c2, (1))");
  EXPECT_EQ(DeferredSubroutineBodyCount(), waiting);
  SetParsingDebugFlag(true);
  Parse("subroutine(d(int p), p + 1)");
  EXPECT_EQ(DeferredSubroutineBodyCount(), waiting);
  ForgetDefinitions();
}

// A body is built on top of the evaluation that first reads it: one nested as deep as the
// check keeps, first called at the deepest evaluation that still runs, fits the stack of a
// server's worker thread.
TEST_F(SubroutineBodyDeferralTest, ABodyFirstBuiltAtTheDeepestEvaluationFitsAWorkersStack) {
  SetSubroutineBodyDeferral(true);
  std::string body;
  for (int i = 0; i < kDeepestCheckedBody - 2; i++) body += "(";
  body += "p + 1";
  for (int i = 0; i < kDeepestCheckedBody - 2; i++) body += ")";
  // Each call nests a few evaluations more, so that the evaluation's depth bound comes
  // before the bound on nested calls.
  const std::string definitions = "subroutine(deep(int p), " + body +
                                  "); subroutine(down(int n), if (n > 0) then 0 + (0 + (0 + (0 + (0 + (0 + (0 + "
                                  "(0 + down(n - 1)))))))) else deep(n))";
  // The result of down(n) with deep not built yet, or "<error>" for the orderly error of
  // an evaluation too deep.
  auto run = [&](int n) {
    std::string out;
    RunOnWorkerThread([&] {
      ForgetDefinitions();
      ParseCursor definitionCursor(definitions.c_str());
      delete_ConfigNode(ts, ParseInfixStatements(ts, &definitionCursor));
      if (Local()->FindDirectSubnode(ts, "deep", 4)->loaded) {
        out = "<built at once>";
        return;
      }
      const std::string call = "down(" + std::to_string(n) + ")";
      ParseCursor pc(call.c_str());
      NodeGuard code(ts, ParseInfixStatements(ts, &pc));
      TarvicStateGuard state(ts);
      try {
        NodeGuard result(ts, EvaluateParsedCode(ts, code.get(), false));
        out = result->GetStringValue(ts);
      } catch (const sstring&) {
        state.Restore();
        const std::string error = ts->errorStream->str();
        const bool tooDeep = error.find("ERROR_EVALUATION_TOO_DEEP") != std::string::npos ||
                             error.find("Subroutine calls nested more than") != std::string::npos;
        out = tooDeep ? "<error>" : "<other>" + error.substr(0, 300);
        ts->ClearError();
      }
    });
    return out;
  };
  EXPECT_EQ(run(0), "1");
  EXPECT_EQ(run(100000), "<error>");
  int low = 0;
  int high = 100000;
  while (high - low > 1) {
    const int middle = (low + high) / 2;
    const std::string out = run(middle);
    ASSERT_TRUE(out == "1" || out == "<error>") << middle << ": " << out;
    (out == "1" ? low : high) = middle;
  }
  // The deepest call that runs built the body there.
  EXPECT_EQ(run(low), "1");
  EXPECT_TRUE(Local()->FindDirectSubnode(ts, "deep", 4)->loaded);
  EXPECT_GT(low, 10);
  ForgetDefinitions();
}

}  // namespace
