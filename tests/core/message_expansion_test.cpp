// Message-key expansion ($lang_messages keys with their volatile parameters) and the
// rewrite rules of the language module.

#include <gtest/gtest.h>

#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/config_access.h"
#include "core/errors.h"
#include "core/message_expansion.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "test_support.h"

namespace {

class MessageExpansionTest : public ::testing::Test {
 protected:
  TestContext tc;
  ThreadStruct* ts = tc.ts;

  void SetUp() override {
    GlobalsStruct* gs = tc.gs;
    gs->root = new_ConfigNode_named(ts, nullptr, "root");
    gs->volatileRoot = new_ConfigNode_named(ts, nullptr, "volatile");
    gs->currentLanguage = new_ConfigNode_named(ts, nullptr, "english");
    Set(gs->currentLanguage, "lang_messages.GREETING", "Hello $volatile.param1, you have $volatile.count items");
    Set(gs->currentLanguage, "lang_messages.NESTED", "[$lang_messages.PLAIN]");
    Set(gs->currentLanguage, "lang_messages.PLAIN", "plain words");
    Set(gs->currentLanguage, "lang_messages.CODE", "Total: {= 'x' . volatile.count =}");
    Set(gs->volatileRoot, "count", "3");
    Rules("lang_stats.pluralize", {"^(.*)y$ -> $1ies", "^(.*)$ -> $1s"});
  }

  void Set(ConfigNode* base, const char* path, const char* text) {
    base->GetSubnode(ts, path, false, false, true, false)->SetStringValue(ts, text);
  }

  // A rule list under the language module (or the root for a path not starting "lang_").
  void Rules(const char* path, std::initializer_list<const char*> rules) {
    ConfigNode* base = std::string(path).rfind("lang_", 0) == 0 ? tc.gs->currentLanguage : tc.gs->root;
    ConfigNode* list = base->GetSubnode(ts, path, false, false, true, false);
    list->DeleteAllSubnodes(ts);
    int i = 0;
    for (const char* rule : rules) new_ConfigNode_child_with_value(ts, list, std::to_string(i++).c_str(), true, true, rule);
  }

  std::string Expand(const char* text) { return ExpandExpressionText(ts, text); }

  std::string Raised() {
    std::string raw = ts->errorStream->str();
    ts->ClearError();
    return raw;
  }
};

TEST_F(MessageExpansionTest, MessageKeysExpandWithTheirParameters) {
  SetErrorParameter(ts, 1, sstring("a$b {= c =}"));
  EXPECT_EQ(Expand("$lang_messages.GREETING"), "Hello a$b {= c =}, you have 3 items");
  EXPECT_EQ(Expand("Error: $lang_messages.NESTED."), "Error: [plain words].");
  EXPECT_EQ(Expand("$lang_messages.CODE"), "Total: x3");
  EXPECT_EQ(std::string(ExpandLangExpression(ts, sstring("$lang_messages.PLAIN\n"))), "plain words\n");
  EXPECT_EQ(Expand(""), "");
  EXPECT_EQ(Expand("no references at all"), "no references at all");
  EXPECT_EQ(Expand("price \\$5"), "price $5");
  // The thread is left as it was: no source node, trace category restored.
  EXPECT_EQ(ts->sourceFileNode, nullptr);
}

TEST_F(MessageExpansionTest, UnknownKeysAndBadTextsRaise) {
  EXPECT_THROW(Expand("$lang_messages.NO_SUCH_KEY"), sstring);
  EXPECT_EQ(Raised(), "$lang_messages.ERROR_UNKNOWN_VARIABLE");
  EXPECT_THROW(Expand("{= 1 +"), sstring);
  EXPECT_EQ(Raised().rfind("Syntax error: ", 0), 0u);
  EXPECT_EQ(ts->sourceFileNode, nullptr);
}

// An expansion frees the code it parsed. Afterwards the thread names none of it: a later
// raise names the code that is really running (or no code at all), never a freed node.
TEST_F(MessageExpansionTest, LaterRaisesNeverNameTheFreedCodeOfAnExpansion) {
  auto LaterTraceback = [&]() {
    try {
      RAISE_MESSAGE(ts, "a later error");
    } catch (const sstring&) {
    }
    std::string traceback = ts->errorTraceback.text;
    ts->ClearError();
    return traceback;
  };
  EXPECT_EQ(Expand("$lang_messages.CODE"), "Total: x3");
  EXPECT_EQ(ts->currentCodeNode, nullptr);
  EXPECT_EQ(LaterTraceback().find("Tarvic"), std::string::npos);
  EXPECT_THROW(Expand("$lang_messages.NO_SUCH_KEY"), sstring);
  ts->ClearError();
  EXPECT_EQ(ts->currentCodeNode, nullptr);
  EXPECT_EQ(LaterTraceback().find("Tarvic"), std::string::npos);

  // Expanded while Tarvic code runs: the running code keeps its place.
  ConfigNode* file = new_ConfigNode_named(ts, nullptr, "report_template");
  ConfigNode* code = new_ConfigNode_named(ts, nullptr, "statement");
  code->sourceNode = file;
  code->sourceLine = 12;
  ts->currentCodeNode = code;
  ts->sourceFileNode = file;
  ts->sourceFileLine = 12;
  const std::string place = std::string("Error occurred in Tarvic at ") + file->GetFilePathname(ts).text + ":12";
  EXPECT_EQ(Expand("{= 'x' . volatile.count =}"), "x3");
  EXPECT_EQ(ts->currentCodeNode, code);
  std::string traceback = LaterTraceback();
  EXPECT_NE(traceback.find(place), std::string::npos) << traceback;
  EXPECT_THROW(Expand("$lang_messages.NO_SUCH_KEY"), sstring);
  ts->ClearError();
  EXPECT_EQ(ts->currentCodeNode, code);
  traceback = LaterTraceback();
  EXPECT_NE(traceback.find(place), std::string::npos) << traceback;
  ts->currentCodeNode = nullptr;
  ts->sourceFileNode = nullptr;
  ts->sourceFileLine = -1;
  delete_ConfigNode(ts, code);
  delete_ConfigNode(ts, file);
}

TEST_F(MessageExpansionTest, PrintWritesTheExpandedText) {
  static std::string printed;
  printed.clear();
  SetResponseOutputFunction([](ThreadStruct*, const char* text) { printed += text; });
  PrintExpandedMessage(ts, "<p>$lang_messages.PLAIN</p>");
  SetResponseOutputFunction(nullptr);
  EXPECT_EQ(printed, "<p>plain words</p>");
}

struct RewriteCase {
  std::initializer_list<const char*> rules;
  const char* word;
  const char* result;
};

TEST_F(MessageExpansionTest, RewriteRulesFirstMatchWins) {
  const RewriteCase cases[] = {
      {{"^(.*)y$ -> $1ies", "^(.*)$ -> $1s"}, "city", "cities"},
      {{"^(.*)y$ -> $1ies", "^(.*)$ -> $1s"}, "dog", "dogs"},
      {{"^(.*)y$ -> $1ies", "^(.*)$ -> $1s"}, "", "s"},
      // $0 is the whole match; a group that did not take part, or does not exist, is empty.
      {{"^do -> [$0]"}, "dog", "[do]"},
      {{"^(a)|(b)$ -> <$1|$2>"}, "b", "<|b>"},
      {{"^(a)(b)$ -> x$9y"}, "ab", "xy"},
      // "$" before anything but a digit stays; a "$" in the word is never a group.
      {{"^(.*)$ -> $x$1$"}, "w", "$xw$"},
      {{"^(.*)$ -> $1$1"}, "co$1t", "co$1tco$1t"},
      // No rule matches: the word itself.
      {{"^z -> Z"}, "word", "word"},
      {{"^([a-z])(.*)$ -> $1$2!"}, "hello", "hello!"},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.word);
    Rules("lang_stats.pluralize", c.rules);
    EXPECT_STREQ(ApplyRewriteRules(ts, "lang_stats.pluralize", c.word), c.result);
  }
  // Rule lists outside the language module are looked up from the root.
  Rules("rewrite.upper", {"^a(.*)$ -> A$1"});
  EXPECT_STREQ(ApplyRewriteRules(ts, "rewrite.upper", "apple"), "Apple");
}

TEST_F(MessageExpansionTest, RewriteRuleErrors) {
  Rules("lang_stats.capitalize", {"^a -> A", "missing the arrow"});
  EXPECT_THROW(ApplyRewriteRules(ts, "lang_stats.capitalize", "b"), sstring);
  EXPECT_EQ(Raised().rfind("No -> found in ", 0), 0u);
  // A rule before the bad one that matches is used without reading further.
  EXPECT_STREQ(ApplyRewriteRules(ts, "lang_stats.capitalize", "a"), "A");

  Rules("lang_stats.capitalize", {"^(a -> A"});
  EXPECT_THROW(ApplyRewriteRules(ts, "lang_stats.capitalize", "a"), sstring);
  EXPECT_EQ(Raised(), "$lang_messages.ERROR_INVALID_REGEXP_IN_RULES");
  EXPECT_STREQ(tc.gs->volatileRoot->GetSubnodeString(ts, "param1"), "lang_stats.capitalize");
  EXPECT_STREQ(tc.gs->volatileRoot->GetSubnodeString(ts, "param2"), "^(a");

  EXPECT_THROW(ApplyRewriteRules(ts, "no.such.rules", "a"), sstring);
  Raised();
}

// The shipped English module: its message texts and rule lists work as expected.
TEST(ShippedLanguageModule, MessagesAndRewriteRules) {
  ScratchDir scratch;
  DataDirectoryContext dc(CopyShippedDataDirectory(scratch.path));
  ThreadStruct* ts = dc.ts;
  ASSERT_NE(dc.gs->currentLanguage, nullptr);
  config_set_string(ts, dc.gs->volatileRoot, "variable_name", "zz");
  config_set_string(ts, dc.gs->volatileRoot, "parsing_location", "expression");
  EXPECT_STREQ(ExpandLangExpression(ts, "$lang_messages.ERROR_UNKNOWN_VARIABLE"),
               "Unknown variable 'zz' in expression");
  const struct {
    const char* word;
    const char* plural;
  } plurals[] = {{"city", "cities"}, {"day", "days"}, {"box", "boxes"}, {"match", "matches"}, {"page", "pages"}};
  for (const auto& p : plurals) EXPECT_STREQ(ApplyRewriteRules(ts, "lang_stats.pluralize", p.word), p.plural) << p.word;
  EXPECT_STREQ(ApplyRewriteRules(ts, "lang_stats.capitalize", "ip"), "IP");
  EXPECT_STREQ(ApplyRewriteRules(ts, "lang_stats.capitalize", "hits"), "hits");
}

}  // namespace
