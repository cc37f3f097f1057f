#include "config/cfg_format.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "test_support.h"

namespace {

struct CfgContext : TestContext {
  ConfigNode* root;
  CfgContext() {
    root = new_ConfigNode_named(ts, nullptr, "root");
    gs->root = root;
    gs->volatileRoot = new_ConfigNode_child(ts, root, "volatile", true, true);
  }
  ConfigNode* Node(const char* name) { return new_ConfigNode_named(ts, nullptr, name); }
  ConfigNode* Parse(const char* name, const std::string& text, int32_t mode = CFG_MODE_DEFAULT) {
    ConfigNode* n = Node(name);
    ParseConfigText(ts, n, text.c_str(), "test.cfg", mode);
    return n;
  }
  std::string Write(ConfigNode* n) { return n->ToConfigString(ts).text; }
  std::string Raised(const std::function<void()>& f) { return RaisedText(ts, f); }
  std::string Volatile(const char* name) {
    ConfigNode* n = gs->volatileRoot->GetSubnode(ts, name, false, false);
    return n != nullptr ? n->GetStringValue(ts) : "<unset>";
  }
};

// The tokens of a text as "text" or "'text'" for a quoted or escaped one.
std::vector<std::string> Tokens(ThreadStruct* ts, const std::string& text, int32_t mode = 0) {
  CfgParsingContext* context = TakeCfgParsingContext(ts);
  int64_t count = 0;
  tokenize_config_text(ts, text.c_str(), context, count, "test", false, mode);
  std::vector<std::string> tokens;
  for (int64_t i = 0; i < count; i++) {
    std::string t = context->Token(i);
    tokens.push_back(context->IsLiteral(i) ? "'" + t + "'" : t);
  }
  ReturnCfgParsingContext(ts, context);
  return tokens;
}

using Strings = std::vector<std::string>;

// The tree as one line: name(type,flags)=value{children}. Two trees that print the same
// are the same for the CFG format.
std::string Shape(ThreadStruct* ts, ConfigNode* n) {
  std::string s = n->GetName();
  if (n->isList) s += "[list]";
  if (n->isGroup) s += "[group]";
  s += "=<" + std::string(n->GetStringValue(ts)) + ">";
  if (n->SubnodeCount() > 0) {
    s += "{";
    for (int64_t i = 0; i < n->SubnodeCount(); i++) s += Shape(ts, n->SubnodeAt(i)) + ";";
    s += "}";
  }
  return s;
}

}  // namespace

TEST(CfgTokenizer, TokensOfTheSyntax) {
  TestContext c;
  struct Case {
    std::string text;
    Strings tokens;
  };
  const char z[] = {26, 0};
  std::vector<Case> cases = {
      {"a = b\tc\r\nd", {"a", "=", "b", "c", "d"}},
      {"x = \"a b\" 'c d' `e f`", {"x", "=", "'a b'", "'c d'", "'e f'"}},
      {"\"\" ''", {"''", "''"}},                          // empty quotes give empty tokens
      {"ab\"c d\"", {"'abc d'"}},                          // a quote continues the token
      {"\"it's\" 'say \"hi\"'", {"'it's'", "'say \"hi\"'"}},  // only the opening kind closes
      {"a # comment\nb", {"a", "b"}},
      {"a#b\rc", {"a", "c"}},
      {"a = 1 # no line end", {"a", "=", "1"}},
      {"\"#\" \\#", {"'#'", "'#'"}},
      {"a\\ b \\n\\r\\t\\Z\\q", {"'a b'", std::string("'\n\r\t") + z + "q'"}},
      {"\"a\\\"b\\\\\"", {"'a\"b\\'"}},
      {"x,y, z", {"x", "y", "z"}},
      {"l = [x, y]", {"l", "=", "[", "x", "y", "]"}},
      {"a[b", {"a[", "b"}},
      {"x]]", {"x", "]", "]"}},
      {"{ a = { } }", {"{", "a", "=", "{", "}", "}"}},
  };
  for (const Case& k : cases) EXPECT_EQ(Tokens(c.ts, k.text), k.tokens) << k.text;
  // The command line keeps brackets and commas inside its values.
  EXPECT_EQ(Tokens(c.ts, "-v [a,b] x]", CFG_MODE_COMMAND_LINE), (Strings{"-v", "[a,b]", "x]"}));
}

TEST(CfgTokenizer, UnterminatedQuoteNamesTheLineWhereItOpened) {
  TestContext c;
  CfgParsingContext* context = TakeCfgParsingContext(c.ts);
  int64_t count = 0;
  std::string raised;
  try {
    tokenize_config_text(c.ts, "a = 1\nb = \"two\nthree\nfour", context, count, "prefs.cfg", false, 0);
  } catch (const sstring& e) {
    raised = e.text;
    c.ts->ClearError();
  }
  ReturnCfgParsingContext(c.ts, context);
  EXPECT_EQ(raised, "$lang_messages.ERROR_UNTERMINATED_QUOTE");
  EXPECT_STREQ(GetErrorParameter(c.ts, 1).text, "prefs.cfg");
  EXPECT_STREQ(GetErrorParameter(c.ts, 2).text, "2");
}

TEST(CfgTokenizer, LargeTextsGrowTheAreas) {
  TestContext c;
  std::string text;
  for (int i = 0; i < 30000; i++) text += "token" + std::to_string(i) + " ";
  text += "\"" + std::string(200000, 'v') + "\"";
  Strings tokens = Tokens(c.ts, text);
  ASSERT_EQ(tokens.size(), 30001u);
  EXPECT_EQ(tokens[29999], "token29999");
  EXPECT_EQ(tokens[30000].size(), 200002u);
}

TEST(CfgFormat, GroupsWriteAsTheyRead) {
  CfgContext c;
  ConfigNode* a = c.Parse("a", "a = { b = \"1\" c = { d = \"x y\" } }");
  EXPECT_EQ(a->GetSubnode(c.ts, "c.d")->GetStringValue(c.ts), std::string("x y"));
  EXPECT_EQ(c.Write(a),
            "a = {\r\n"
            "  b = \"1\"\r\n"
            "  c = {\r\n"
            "    d = \"x y\"\r\n"
            "  } # c\r\n"
            "} # a\r\n");
}

TEST(CfgFormat, LaterTextOverridesAndMerges) {
  CfgContext c;
  ConfigNode* a = c.Parse("a", "a = { b = 1 b = 2 }");
  EXPECT_EQ(a->SubnodeCount(), 1);
  EXPECT_STREQ(a->GetSubnodeString(c.ts, "b"), "2");
  ParseConfigText(c.ts, a, "a = { c = 3 x.y = 4 }", "second", CFG_MODE_FILE);
  EXPECT_EQ(Shape(c.ts, a), "a[group]=<>{b=<2>;c=<3>;x[group]=<>{y=<4>;};}");
}

TEST(CfgFormat, ListsAndTheirWrittenForm) {
  CfgContext c;
  ConfigNode* l = c.Parse("l", "l = [ x, \"y z\", { k = v } ]");
  EXPECT_TRUE(l->isList);
  EXPECT_EQ(Shape(c.ts, l), "l[list]=<>{uttl_int=<x>;uttl_int=<y z>;uttl_int[group]=<>{k=<v>;};}");
  EXPECT_EQ(c.Write(l),
            "l = [\r\n"
            "  \"x\"\r\n"
            "  \"y z\"\r\n"
            "  {\r\n"
            "    k = \"v\"\r\n"
            "  }\r\n"
            "] # l\r\n");
}

TEST(CfgFormat, SpecialValuesAndForms) {
  CfgContext c;
  ConfigNode* n = c.Parse("n", "n ;");
  EXPECT_STREQ(n->GetStringValue(c.ts), "_no_value");
  EXPECT_EQ(c.Write(n), "n ; \r\n");

  ConfigNode* g = c.Parse("g", "g = { value = \"own\" k = 1 }");
  EXPECT_STREQ(g->GetStringValue(c.ts), "own");
  EXPECT_EQ(c.Write(g), "g = {\r\n  value = \"own\"\r\n  k = \"1\"\r\n} # g\r\n");

  // Empty groups and lists stay what they were, and so does a group with only a value.
  EXPECT_EQ(c.Write(c.Parse("e", "e = { }")), "e = {\r\n} # e\r\n");
  EXPECT_EQ(c.Write(c.Parse("e", "e = [ ]")), "e = [\r\n] # e\r\n");
  EXPECT_EQ(c.Write(c.Parse("e", "e = { value = v }")), "e = {\r\n  value = \"v\"\r\n} # e\r\n");

  const char z[] = {'a', 26, 'b', 0};
  ConfigNode* v = c.Node("v");
  v->SetStringValue(c.ts, (std::string("line\nfeed\\ ") + z).c_str());
  std::string written = c.Write(v);
  EXPECT_EQ(written, "v = \"line\\nfeed\\\\ a\\Zb\"\r\n");
  EXPECT_STREQ(c.Parse("v", written)->GetStringValue(c.ts), v->GetStringValue(c.ts));

  // A non-string value is written bare.
  ConfigNode* i = c.Node("i");
  i->nodeType = CONFIG_NODE_INT64;
  i->SetInt64Value(c.ts, -42);
  EXPECT_EQ(c.Write(i), "i = -42\r\n");
}

// Written as read, a number or truth value read bare is written bare, as the program
// writes one it sets (so a file read and saved unchanged keeps its text); a quoted one, a
// word and a value the program stores as text since are written quoted. The plain
// writer quotes every text.
TEST(CfgFormat, ValuesReadBareAsNumbersKeepTheirFormWhenWrittenAsRead) {
  CfgContext c;
  auto asRead = [&](ConfigNode* n) {
    return std::string(n->ToConfigString(c.ts, sstring(), false, true, nullptr, CFG_WRITE_AS_READ).text);
  };
  struct Case {
    const char* read;
    const char* written;
  } cases[] = {
      {"n = 1", "n = 1"},         {"n = -42", "n = -42"},   {"n = 0", "n = 0"},
      {"n = true", "n = true"},   {"n = false", "n = false"},
      {"n = \"1\"", "n = \"1\""}, {"n = 007", "n = \"007\""}, {"n = -0", "n = \"-0\""},
      {"n = 1.5", "n = \"1.5\""}, {"n = 12ab", "n = \"12ab\""}, {"n = word", "n = \"word\""},
      {"n = TRUE", "n = \"TRUE\""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.read);
    ConfigNode* n = c.Parse("n", k.read);
    EXPECT_EQ(asRead(n), std::string(k.written) + "\r\n");
    EXPECT_EQ(c.Write(n), "n = \"" + std::string(n->GetStringValue(c.ts)) + "\"\r\n");
    // A copy keeps the form; text stored by the program is written as text.
    EXPECT_EQ(asRead(n->Clone(c.ts)), std::string(k.written) + "\r\n");
    n->SetStringValue(c.ts, "1");
    EXPECT_EQ(asRead(n), "n = \"1\"\r\n");
  }
  // In groups and lists, and through a second reading.
  std::string text = "g = {\r\n  a = 3\r\n  b = \"3\"\r\n  l = [\r\n    5\r\n    \"x\"\r\n  ] # l\r\n} # g\r\n";
  EXPECT_EQ(asRead(c.Parse("g", text)), text);
  EXPECT_EQ(asRead(c.Parse("g", asRead(c.Parse("g", text)))), text);
}

TEST(CfgFormat, ParseModesAndNameChecks) {
  CfgContext c;
  EXPECT_EQ(c.Raised([&] { c.Parse("target", "other = 1"); }),
            "$lang_messages.ERROR_UNEXPECTED_NODE_NAME\n    Error occurred while reading config "
            "'test.cfg'");
  EXPECT_EQ(c.Volatile("expected_name"), "target");
  EXPECT_EQ(c.Volatile("found_name"), "other");

  ConfigNode* kept = c.Parse("target", "other = 1", CFG_MODE_NO_NAME_CHECK);
  EXPECT_STREQ(kept->GetName(), "target");
  EXPECT_STREQ(kept->GetStringValue(c.ts), "1");
  ConfigNode* renamed = c.Parse("target", "other = 1", CFG_MODE_RENAME);
  EXPECT_STREQ(renamed->GetName(), "other");
  EXPECT_STREQ(c.Parse("_name_placeholder", "other = 1")->GetName(), "other");
  EXPECT_STREQ(c.Parse("profile", "configuration = { a = 1 }", CFG_MODE_LOG_FORMAT)->GetName(),
               "profile");
  EXPECT_NE(c.Raised([&] { c.Parse("profile", "other = 1", CFG_MODE_LOG_FORMAT); }), "<nothing raised>");

  ConfigNode* m = c.Parse("m", "m = { a = 1 b = { c = 2 } }", CFG_MODE_MARK_MODIFIED);
  EXPECT_TRUE(m->GetSubnode(c.ts, "b.c")->isModified);
  EXPECT_TRUE(m->isModified);
  ConfigNode* unmarked = c.Parse("m", "m = { a = 1 }");
  EXPECT_FALSE(unmarked->GetSubnode(c.ts, "a")->isModified);

  ConfigNode* cl = c.Parse("command_line", "command_line = { v = [a,b] }", CFG_MODE_COMMAND_LINE);
  EXPECT_STREQ(cl->GetSubnodeString(c.ts, "v"), "[a,b]");
}

namespace {
std::vector<std::string> appliedPairs;
void RecordOptionPairs(ConfigNode* node, ThreadStruct* ts, CfgParsingContext* tokens, int64_t count,
                       int64_t& position, int32_t mode) {
  appliedPairs.clear();
  for (; position < count; position++) appliedPairs.push_back(tokens->Token(position));
}
}  // namespace

// Text applied to a node that has children, under another first name, is a list of
// option pairs (the command line's business); a CGI query holding "&" is one token.
TEST(CfgFormat, OptionPairsGoToTheCommandLineOptions) {
  CfgContext c;
  ConfigNode* root = c.root;
  OptionPairsFunction installed = SetOptionPairsFunction(nullptr);
  EXPECT_NE(c.Raised([&] { ParseConfigText(c.ts, root, "-p x", "command line", 1); })
                .find("is not available yet"),
            std::string::npos);
  SetOptionPairsFunction(RecordOptionPairs);
  ParseConfigText(c.ts, root, "-p x -a y", "command line", CFG_MODE_COMMAND_LINE);
  EXPECT_EQ(appliedPairs, (Strings{"-p", "x", "-a", "y"}));
  ParseConfigText(c.ts, root, "\"a=1&b=2 c\" ", "query", CFG_MODE_CGI);
  EXPECT_EQ(appliedPairs, (Strings{"a=1&b=2 c"}));
  SetOptionPairsFunction(installed);
}

namespace {
std::atomic<int64_t> countedPairs{0};
void CountOptionPairs(ConfigNode* node, ThreadStruct* ts, CfgParsingContext* tokens, int64_t count,
                      int64_t& position, int32_t mode) {
  countedPairs.fetch_add(count - position);
  position = count;
}
}  // namespace

// Every context that makes its configuration roots installs the option-pairs handler,
// the parsing threads' contexts among them, while other threads already parse option
// pairs: the handler is installed and read from several threads at once (the thread
// checker's tree sees a race there).
TEST(CfgFormat, OptionPairsHandlerIsInstalledAndReadFromSeveralThreads) {
  OptionPairsFunction installed = SetOptionPairsFunction(CountOptionPairs);
  countedPairs = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  // The threads install it together, as parsing threads starting at once do, before a
  // lock of the parse could order them.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&start] {
      CfgContext c;
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; round++) {
        SetOptionPairsFunction(CountOptionPairs);
        ParseConfigText(c.ts, c.root, "-p x -a y", "command line", CFG_MODE_COMMAND_LINE);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(countedPairs.load(), int64_t{kThreads} * kRounds * 4);
  SetOptionPairsFunction(installed);
}

TEST(CfgFormat, SyntaxErrors) {
  CfgContext c;
  const std::string where = "\n    Error occurred while reading config 'test.cfg'";
  struct Case {
    const char* text;
    int32_t mode;
    std::string raised;
  };
  std::vector<Case> cases = {
      {"a", 0, "$lang_messages.ERROR_UNEXPECTED_END_OF_CONFIG" + where},
      {"a =", 0, "$lang_messages.ERROR_UNEXPECTED_END_OF_CONFIG" + where},
      {"a = { value =", 0, "$lang_messages.ERROR_UNEXPECTED_END_OF_CONFIG" + where},
      {"a x", 0, "{=lang_messages.ERROR_UNEXPECTED_EQUAL=}" + where},
      {"a = { value x }", 0, "$lang_messages.ERROR_SYNTAX_ERROR_AFTER_NODE_NAME" + where},
      {"a = { b = 1", 0, "$lang_messages.ERROR_UNEXPECTED_END_OF_CONFIG_UNTERMINATED_CURLY" + where},
      {"a = [ 1", 0, "$lang_messages.ERROR_UNEXPECTED_END_OF_CONFIG_UNTERMINATED_CURLY" + where},
  };
  for (const Case& k : cases) EXPECT_EQ(c.Raised([&] { c.Parse("a", k.text, k.mode); }), k.raised) << k.text;
  EXPECT_EQ(c.Volatile("subnode_name"), "value");
  // The command line's errors carry no source line.
  ConfigNode* a = c.Node("a");
  EXPECT_EQ(c.Raised([&] { ParseConfigText(c.ts, a, "a =", "command line", CFG_MODE_COMMAND_LINE); }),
            "$lang_messages.ERROR_UNEXPECTED_END_OF_COMMAND_LINE");
  EXPECT_EQ(c.Raised([&] { c.Parse("a", "a x{=bad=}$y"); }),
            "{=lang_messages.ERROR_UNEXPECTED_EQUAL=}" + where);
  EXPECT_EQ(c.Volatile("found_token"), "x\\{=bad=\\}\\$y");  // shown, never run
  // Nodes built before an error stay; blank and comment-only texts describe nothing.
  ConfigNode* kept = c.Node("p");
  c.Raised([&] { ParseConfigText(c.ts, kept, "p = { q = 1 r = { s = 2", "t", 0); });
  EXPECT_STREQ(kept->GetSubnodeString(c.ts, "r.s"), "2");
  // Nesting is bounded instead of running the stack out.
  std::string deep;
  for (int i = 0; i < 5000; i++) deep += "a = { ";
  EXPECT_EQ(c.Raised([&] { c.Parse("a", deep); }).rfind("Configuration text nested more than", 0), 0u);
  std::string fine;
  for (int i = 0; i < 100; i++) fine += "a = [ { ";
  for (int i = 0; i < 100; i++) fine += "} ] ";
  EXPECT_EQ(c.Raised([&] { c.Parse("a", fine); }), "<nothing raised>");
  ConfigNode* empty = c.Parse("e", "  # nothing\n");
  EXPECT_EQ(empty->SubnodeCount(), 0);
}

// The corpus of the round trip: every name and value that could read back as something
// else, in leaves, groups, lists and nested forms.
TEST(CfgFormat, HostileNamesAndValuesRoundTripInEveryMode) {
  CfgContext c;
  const char sub[] = {'s', 'u', 'b', 26, 0};
  const std::vector<std::string> names = {
      "with space", "hash#tag", "eq=ual",   "{brace",    "}",        "semi;colon", ";",
      "=",          "quo\"te",  "single'q", "back`tick", "dot.ted",  ".lead",      "back\\slash",
      "value",      "new\nline", "tab\tbed", "[",        "]",        "com,ma",     sub,
      "uttl",       "plain",    "*",        "_no_value", "x y.z#w=v"};
  const std::vector<std::string> values = {
      "",       " ",       "a\x1a b",  "\\",        "\\\\n",       "line\nfeed",   "cr\rhere",
      "{",      "}",       "[",        "]",         ";",           "=",            "#not a comment",
      "\"q\"",  "'s'",     "`b`",      "trailing\\", "ünïcödé",    "value",        "a,b",
      "tab\tx", "_no_value", "{= 1 =}", "$lang_messages.X", std::string(300, 'L')};

  ConfigNode* top = c.Node("corpus");
  top->isGroup = true;
  for (size_t i = 0; i < names.size(); i++) {
    ConfigNode* leaf = new_ConfigNode_child(c.ts, top, names[i].c_str(), true, true);
    leaf->SetStringValue(c.ts, values[i % values.size()].c_str());
  }
  ConfigNode* group = new_ConfigNode_child(c.ts, top, "nested group", true, true);
  group->SetStringValue(c.ts, "group\x1avalue\\");
  group->isGroup = true;
  for (size_t i = 0; i < values.size(); i++) {
    ConfigNode* leaf = new_ConfigNode_child(c.ts, group, ("v" + std::to_string(i)).c_str(), true, true);
    leaf->SetStringValue(c.ts, values[i].c_str());
  }
  ConfigNode* list = new_ConfigNode_child(c.ts, group, "a list", true, true);
  list->isList = true;
  for (const std::string& v : values) new_ConfigNode_child_with_value(c.ts, list, "uttl_int", true, true, v.c_str());
  ConfigNode* inner = new_ConfigNode_child(c.ts, list, "uttl_int", true, true);
  inner->isList = true;
  new_ConfigNode_child_with_value(c.ts, inner, "uttl_int", true, true, "]");
  ConfigNode* unnamedGroup = new_ConfigNode_child(c.ts, list, "uttl_int", true, true);
  unnamedGroup->isGroup = true;
  new_ConfigNode_child_with_value(c.ts, unnamedGroup, "}", true, true, "{");
  ConfigNode* emptyGroup = new_ConfigNode_child(c.ts, top, "empty group", true, true);
  emptyGroup->isGroup = true;
  ConfigNode* emptyList = new_ConfigNode_child(c.ts, top, "empty=list", true, true);
  emptyList->isList = true;

  const std::string original = Shape(c.ts, top);
  const std::string text = c.Write(top);
  const std::vector<int32_t> modes = {0, 2, 3, 4, 8, 12, 13, 17, 19, 20, 1};
  for (int32_t mode : modes) {
    ConfigNode* back = c.Node("corpus");
    ParseConfigText(c.ts, back, text.c_str(), "corpus", mode);
    EXPECT_EQ(Shape(c.ts, back), original) << "mode " << mode;
    EXPECT_EQ(c.Write(back), text) << "mode " << mode;
  }
}

TEST(CfgFormat, WriterOptions) {
  CfgContext c;
  ConfigNode* a = c.Parse("a", "a = { shortdesc = s b = { mintdesc = m c = 1 } d = 2 }");
  EXPECT_EQ(std::string(a->ToConfigString(c.ts, sstring("  "), false, false, "renamed").text),
            "  renamed = {\r\n    b = {\r\n      c = \"1\"\r\n    } # b\r\n    d = \"2\"\r\n  } # renamed\r\n");
  a->ClearModified(c.ts, true);
  a->GetSubnode(c.ts, "b.c")->MarkModified(c.ts);
  EXPECT_EQ(std::string(a->ToConfigString(c.ts, sstring(), true, false).text),
            "a = {\r\n  b = {\r\n    c = \"1\"\r\n  } # b\r\n} # a\r\n");
  ConfigNode* d = a->GetSubnode(c.ts, "d");
  std::string tagged = d->ToConfigString(c.ts, sstring(), false, true, nullptr,
                                         CFG_WRITE_TYPE_TAGS | CFG_WRITE_IDENTITY | CFG_WRITE_PARENT)
                           .text;
  EXPECT_EQ(tagged, "d[" + std::to_string(reinterpret_cast<uintptr_t>(d)) + "][parent=" +
                        std::to_string(reinterpret_cast<uintptr_t>(a)) + "] = (string) \"2\"\r\n");
  fstring* indent = c.ts->GetFstring("");
  fstring* written = a->WriteConfigText(c.ts, indent, false, true, nullptr, 0);
  EXPECT_EQ(std::string(written->Terminated()), c.Write(a));
  written->Release();
  indent->Release();
}

TEST(CfgFormat, InheritCopiesAndRefusesCycles) {
  CfgContext c;
  ParseConfigText(c.ts, c.root,
                  "root = { templates = { base = { a = 1 b = { c = 2 } _label = L } } }", "t", 3);
  ConfigNode* p = new_ConfigNode_child(c.ts, c.root, "p", true, true);
  ParseConfigText(c.ts, p, "p = { a = 0 inherit = templates.base b = { d = 3 } }", "t", 0);
  EXPECT_EQ(Shape(c.ts, p),
            "p[group]=<>{a=<1>;inherit=<templates.base>;b[group]=<>{c=<2>;d=<3>;};}");
  // The text carries the inherit line; reading the written text again gives the same.
  ConfigNode* again = new_ConfigNode_child(c.ts, c.root, "again", true, true);
  ParseConfigText(c.ts, again, c.Write(p).c_str(), "t", CFG_MODE_NO_NAME_CHECK);
  EXPECT_EQ(Shape(c.ts, again).substr(5), Shape(c.ts, p).substr(1));

  EXPECT_EQ(c.Raised([&] { ParseConfigText(c.ts, c.root, "root = { missing = { inherit = no.such } }", "t", 3); })
                .find("Error occurred while reading config 't'") != std::string::npos,
            true);

  // Into itself, through an ancestor, and through a chain of two other nodes.
  ConfigNode* self = new_ConfigNode_child(c.ts, c.root, "self", true, true);
  std::string raised = c.Raised([&] { ParseConfigText(c.ts, self, "self = { inherit = self }", "t", 0); });
  EXPECT_EQ(raised.rfind("inherit = self in self refers to a node that contains it", 0), 0u) << raised;
  ConfigNode* outer = new_ConfigNode_child(c.ts, c.root, "outer", true, true);
  EXPECT_NE(c.Raised([&] { ParseConfigText(c.ts, outer, "outer = { in = { inherit = outer } }", "t", 0); }),
            "<nothing raised>");
  ConfigNode* v = new_ConfigNode_child(c.ts, c.root, "v", true, true);
  new_ConfigNode_child_with_value(c.ts, v, "inherit", true, true, "w");
  ConfigNode* w = new_ConfigNode_child(c.ts, c.root, "w", true, true);
  new_ConfigNode_child_with_value(c.ts, w, "inherit", true, true, "v");
  ConfigNode* z = new_ConfigNode_child(c.ts, c.root, "z", true, true);
  raised = c.Raised([&] { ParseConfigText(c.ts, z, "z = { inherit = v }", "t", 0); });
  EXPECT_NE(raised.find("is being inherited already"), std::string::npos) << raised;
}

TEST(CfgFormat, ParsingContextsAreReused) {
  CfgContext c;
  c.Parse("a", "a = 1");
  ASSERT_EQ(c.ts->cfgParsingContexts.size(), 1u);
  CfgParsingContext* first = c.ts->cfgParsingContexts[0];
  c.Raised([&] { c.Parse("a", "a = {"); });
  c.Parse("a", "a = 2");
  ASSERT_EQ(c.ts->cfgParsingContexts.size(), 1u);
  EXPECT_EQ(c.ts->cfgParsingContexts[0], first);
  parse_config_sstring(c.ts, c.root, sstring(""), "empty", 0);
  parse_config_text_into_root(c.ts, sstring("root = { k = v }"), "t", 0);
  EXPECT_STREQ(c.root->GetSubnodeString(c.ts, "k"), "v");
}

// Text read into an existing node can give a list a value or named children and a group
// unnamed leaves; the placeholder name of unnamed nodes can be written by hand. Each tree
// is written, read back and written again: the same tree and the same text.
TEST(CfgFormat, EveryTreeTheReaderBuildsReadsBackTheSame) {
  CfgContext c;
  struct Case {
    const char* name;
    const char* text;
    const char* shape;
  };
  const std::vector<Case> cases = {
      {"a", "a = { b = 1 b = [ x ] }", "a[group]=<>{b[list]=<1>{uttl_int=<x>;};}"},
      {"a", "a = { b = { y = 1 } b = [ x ] }", "a[group]=<>{b[list]=<>{y=<1>;uttl_int=<x>;};}"},
      {"a", "a = { b = [ x ] b = { value = v y = 1 } }",
       "a[group]=<>{b[group]=<v>{uttl_int=<x>;y=<1>;};}"},
      {"a", "a = { uttl_int = 1 uttl_int = 2 uttl_int ; k = v }",
       "a[group]=<>{uttl_int=<1>;uttl_int=<2>;uttl_int=<_no_value>;k=<v>;}"},
      {"a", "a = { [ 1 [ 2 ] ] { k = v } }",
       "a[group]=<>{uttl_int[list]=<>{uttl_int=<1>;uttl_int[list]=<>{uttl_int=<2>;};};uttl_int[group]=<>{k=<v>;};}"},
      {"a", "a = [ value = v x { k = 1 } n ; \"q r\" = s [ value = w ] \"=\" ]",
       "a[list]=<v>{uttl_int=<x>;uttl_int[group]=<>{k=<1>;};n=<_no_value>;q r=<s>;uttl_int[list]=<w>;uttl_int=<=>;}"},
      {"a", "[ x y ]", "uttl_int[list]=<>{uttl_int=<x>;uttl_int=<y>;}"},
      {"a", "a = { x.y = 1 l = [ ] l.k = 2 }", "a[group]=<>{x[group]=<>{y=<1>;};l[list]=<>{k=<2>;};}"},
      {"uttl_int", "uttl_int = v", "uttl_int=<v>"},
      {"uttl_int", "uttl_int ;", "uttl_int=<_no_value>"},
  };
  for (const Case& k : cases) {
    ConfigNode* first = c.Parse(k.name, k.text);
    EXPECT_EQ(Shape(c.ts, first), k.shape) << k.text;
    std::string written = c.Write(first);
    ConfigNode* back = c.Parse(k.name, written);
    EXPECT_EQ(Shape(c.ts, back), k.shape) << written;
    EXPECT_EQ(c.Write(back), written);
  }
  // How the new forms look.
  EXPECT_EQ(c.Write(c.Parse("a", "a = { b = 1 b = [ x ] uttl_int = u }")),
            "a = {\r\n"
            "  b = [\r\n"
            "    value = \"1\"\r\n"
            "    \"x\"\r\n"
            "  ] # b\r\n"
            "  uttl_int = \"u\"\r\n"
            "} # a\r\n");
}

// Trees built in code: an unnamed leaf of a group, a list with a value and named
// children, a group with a child under the placeholder name among named ones.
TEST(CfgFormat, TreesBuiltInCodeReadBackTheSame) {
  CfgContext c;
  ConfigNode* top = c.Node("top");
  top->isGroup = true;
  ConfigNode* group = new_ConfigNode_child(c.ts, top, "group", true, true);
  group->isGroup = true;
  new_ConfigNode_child_with_value(c.ts, group, "uttl_int", true, true, "loose");
  new_ConfigNode_child_with_value(c.ts, group, "named", true, true, "n");
  new_ConfigNode_child_with_value(c.ts, group, "uttl_int", true, true, "_no_value");
  ConfigNode* list = new_ConfigNode_child_with_value(c.ts, top, "list", true, true, "own");
  list->isList = true;
  new_ConfigNode_child_with_value(c.ts, list, "uttl_int", true, true, "e1");
  new_ConfigNode_child_with_value(c.ts, list, "k", true, true, "v");
  new_ConfigNode_child_with_value(c.ts, list, "value", true, true, "child named value");
  new_ConfigNode_child_with_value(c.ts, list, "uttl_int", true, true, "e2");
  ConfigNode* unnamedList = new_ConfigNode_child(c.ts, group, "uttl_int", true, true);
  unnamedList->isList = true;
  new_ConfigNode_child_with_value(c.ts, unnamedList, "uttl_int", true, true, "deep");
  const std::string shape = Shape(c.ts, top);
  const std::string text = c.Write(top);
  for (int32_t mode : {0, 2, 17}) {
    ConfigNode* back = c.Node("top");
    ParseConfigText(c.ts, back, text.c_str(), "t", mode);
    EXPECT_EQ(Shape(c.ts, back), shape) << "mode " << mode << "\n" << text;
    EXPECT_EQ(c.Write(back), text);
  }
}

// A dotted name with an empty part names no node: a syntax error that says where.
TEST(CfgFormat, NamesWithEmptyPartsAreSyntaxErrors) {
  CfgContext c;
  const std::string where = "\n    Error occurred while reading config 'test.cfg'";
  struct Case {
    const char* text;
    const char* name;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"a = { x. = 1 }", "x.", "1"},       {"a = {\n  . = 1 }", ".", "2"},
      {"a = {\n\n x..y = 1 }", "x..y", "3"}, {"a = { ok = 1\n .x = 1 }", ".x", "2"},
      {"a = { \"\" = 1 }", "", "1"},        {"a = [ x\n \"\" = 1 ]", "", "2"},
      {"a = [ y. ; ]", "y.", "1"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c.Raised([&] { c.Parse("a", k.text); }), "$lang_messages.ERROR_EMPTY_PART_IN_NODE_NAME" + where)
        << k.text;
    EXPECT_STREQ(GetErrorParameter(c.ts, 1).text, k.name) << k.text;
    EXPECT_STREQ(GetErrorParameter(c.ts, 2).text, k.line) << k.text;
  }
  // Quoted, such a name is one name as it stands.
  EXPECT_EQ(Shape(c.ts, c.Parse("a", "a = { \"x.\" = 1 \".\" = 2 }")), "a[group]=<>{x.=<1>;.=<2>;}");
}

// The writer opens at most 1000 groups at once, the written node's own among them, so the
// reader builds no group deeper than 999 below the node it reads into: dotted names make
// levels too, and each counts. A text just inside the bound reads and writes back; one
// level past it is refused before the level is made, and what was read before the error
// is still written.
TEST(CfgFormat, DottedNamesCountTowardsTheNestingBound) {
  CfgContext c;
  const std::string group = "g = { ";
  const std::string list = "[ ";
  std::string dotted999, dotted1000;
  for (int i = 0; i < 999; i++) dotted999 += "n.";
  dotted1000 = dotted999 + "n.";
  struct Case {
    const char* label;
    int levels;          // openers between the node read into and the innermost text
    std::string opener;  // each opens one level
    std::string inner;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"groups to the bound", 999, group, "v = 1 ", false},
      {"a group past it", 999, group, "g = { } ", true},
      {"lists to the bound", 999, list, "1 ", false},
      {"a list past it", 999, list, "[ ] ", true},
      {"dotted group at the bound", 997, group, "x.y = { v = 1 } ", false},
      {"dotted group past it", 997, group, "x.y.z = { } ", true},
      {"dotted list at the bound", 997, group, "l.k = [ 1 ] ", false},
      {"dotted list past it", 998, group, "l.k = [ ] ", true},
      {"dotted leaf at the bound", 998, group, "x.y = 1 ", false},
      {"dotted leaf past it", 998, group, "x.y.z = 1 ", true},
      {"dotted name in a list at the bound", 997, list, "x.y = [ 1 ] ", false},
      {"dotted name in a list past it", 998, list, "x.y = [ ] ", true},
      {"literal dotted name is one level", 998, group, "\"x.y.z\" = { v = 1 } ", false},
      {"escaped dotted name is one level", 998, group, "x\\.y\\.z = [ 1 ] ", false},
      {"dotted leaf name alone at the bound", 0, group, dotted999 + "v = 1 ", false},
      {"dotted leaf name alone past it", 0, group, dotted1000 + "v = 1 ", true},
  };
  for (const Case& k : cases) {
    const std::string closer = k.opener == list ? "] " : "} ";
    std::string text = "a = { ";
    for (int i = 0; i < k.levels; i++) text += k.opener;
    text += k.inner;
    for (int i = 0; i < k.levels; i++) text += closer;
    text += "}";
    ConfigNode* read = c.Node("a");
    std::string raised = c.Raised([&] { ParseConfigText(c.ts, read, text.c_str(), "test.cfg", CFG_MODE_DEFAULT); });
    std::string written;
    EXPECT_EQ(c.Raised([&] { written = c.Write(read); }), "<nothing raised>") << k.label;
    if (k.refused) {
      EXPECT_EQ(raised.rfind("Configuration text nested more than 1000 groups deep", 0), 0u) << k.label << ": " << raised;
      continue;
    }
    EXPECT_EQ(raised, "<nothing raised>") << k.label;
    ConfigNode* back = c.Parse("a", written);
    EXPECT_EQ(Shape(c.ts, back), Shape(c.ts, read)) << k.label;
    EXPECT_EQ(c.Write(back), written) << k.label;
  }
}

// The text of a deep chain grows by the same number of bytes for each level, however deep
// (an indentation that grew with every level made it grow with the square of the depth,
// and every save and read of it too); the first levels are indented a level each as
// always, and the chain reads back the same and is written again as it was.
TEST(CfgFormat, ADeepChainsTextGrowsLinearlyWithItsDepth) {
  CfgContext c;
  auto chain = [&](int levels) {
    std::string text = "a = { ";
    for (int i = 0; i < levels; i++) text += "g = { ";
    text += "v = 1 ";
    for (int i = 0; i < levels; i++) text += "} ";
    return c.Parse("a", text + "}");
  };
  auto size = [&](int levels) { return c.Write(chain(levels)).size(); };
  const size_t step = size(101) - size(100);
  for (int levels : {200, 500, 998}) EXPECT_EQ(size(levels + 1) - size(levels), step) << levels;
  EXPECT_LT(size(998), 998 * (step + 2)) << "the text grows faster than the chain";

  ConfigNode* shallow = chain(2);
  EXPECT_EQ(c.Write(shallow),
            "a = {\r\n"
            "  g = {\r\n"
            "    g = {\r\n"
            "      v = \"1\"\r\n"
            "    } # g\r\n"
            "  } # g\r\n"
            "} # a\r\n");
  ConfigNode* deep = chain(998);
  const std::string written = c.Write(deep);
  ConfigNode* back = c.Parse("a", written);
  EXPECT_EQ(Shape(c.ts, back), Shape(c.ts, deep));
  EXPECT_EQ(c.Write(back), written);
}
