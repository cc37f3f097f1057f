// The Tarvic built-ins that read and write the fields of the log entry being processed,
// and the log-field operands their code nodes prepare once.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

#include "../tarvic/code_tree_builder.h"
#include "config/config_access.h"
#include "core/errors.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "log_test_support.h"
#include "tarvic/compiled_pattern.h"
#include "tarvic/expression_cache.h"
#include "tarvic/node_guard.h"

namespace {

// Joins the profile fixture with the code-tree builder, so a test can build call nodes with Call
// and Str and run them against the fields UseProfile defines. Both bases have a member named ts,
// which is why each use here is qualified.
class LogFieldBuiltinsTest : public LogProfileTest, protected CodeTreeBuilder {
 protected:
  LogFieldBuiltinsTest() {
    CodeTreeBuilder::ts = LogProfileTest::ts;
    ThreadStruct* t = LogProfileTest::ts;
    t->sourceFileNode = new_ConfigNode_child_with_value(t, gs->root, "test_code", true, true, "");
    t->sourceFileLine = 1;
  }

  // The guard holds the evaluated node until the returned std::string has been built from its
  // text. Each call evaluates the tree anew, so a test can run one node repeatedly and see what
  // its cached operands do.
  std::string Eval(ConfigNode* code) {
    ThreadStruct* t = LogProfileTest::ts;
    NodeGuard result(t, code->Evaluate(t));
    return result->GetStringValue(t);
  }
};

TEST_F(LogFieldBuiltinsTest, FieldsOfTheCurrentEntryAreReadAndWritten) {
  ThreadStruct* t = LogProfileTest::ts;
  UseProfile(Field("a", "flat", 1) + Field("b", "flat", 2));
  LogEntry entry(t, "one two");
  t->currentLogEntry = &entry;
  NodeGuard read(t, Call("get_log_field", {{"log_field_name", Str("b")}}));
  EXPECT_EQ(Eval(read.get()), "two");
  NodeGuard write(t, Call("set_log_field", {{"log_field_name", Str("a")}, {"set_value", Str("changed")}}));
  EXPECT_EQ(Eval(write.get()), "");
  // Field numbers count from 0 while the column given to Field counts from 1, so "a" in column 1
  // is field 0.
  EXPECT_STREQ(entry.FieldText(0), "changed");
  NodeGuard line(t, Call("current_log_line"));
  // Writing a field changes that field's value only; the line still has its original first word.
  EXPECT_EQ(Eval(line.get()), "one two");
  // field_value of a field the profile lacks creates it; the entry has no value for it.
  NodeGuard unknown(t, Call("field_value", {{"field", Str("later")}}));
  EXPECT_EQ(Eval(unknown.get()), "(empty)");
  // Fields "a" and "b" hold numbers 0 and 1, so the created field is appended as 2.
  EXPECT_EQ(FieldNumber("later"), 2);

  // Without an entry being processed every one of them is an internal error.
  t->currentLogEntry = nullptr;
  // These nodes have all run successfully above, so the check for a current entry must happen on
  // each evaluation and not just when the operands are prepared.
  for (ConfigNode* code : {read.get(), write.get(), line.get(), unknown.get()})
    EXPECT_EQ(RaisedMessage(t, [&] { Eval(code); }), "$lang_messages.ERROR_INTERNAL_MISC");
}

TEST_F(LogFieldBuiltinsTest, LiteralFieldNamesAreResolvedOnceAndAgainAfterFieldsChange) {
  ThreadStruct* t = LogProfileTest::ts;
  UseProfile(Field("a", "flat", 1) + Field("b", "flat", 2));
  LogEntry entry(t, "one two");
  t->currentLogEntry = &entry;
  // A literal name that is no field yet is made a field when the node is prepared.
  NodeGuard created(t, Call("get_log_field", {{"log_field_name", Str("c")}}));
  // Asking for the cache prepares the operands without evaluating the call. This node is never
  // run, yet field "c" exists afterwards with number 2.
  ExpressionCache* cache = GetExpressionCache(t, created.get());
  EXPECT_EQ(cache->logFieldNumber, 2);
  EXPECT_EQ(FieldNumber("c"), 2);
  // A computed name is resolved when the call runs.
  NodeGuard computed(t, Call("get_log_field", {{"log_field_name", Call("lowercase", {{"value1", Str("B")}})}}));
  // -1 means that no number was fixed during preparation. At run time lowercase turns "B" into
  // "b", which is field 1 and holds "two".
  EXPECT_EQ(GetExpressionCache(t, computed.get())->logFieldNumber, -1);
  EXPECT_EQ(Eval(computed.get()), "two");

  NodeGuard b(t, Call("get_log_field", {{"log_field_name", Str("b")}}));
  EXPECT_EQ(Eval(b.get()), "two");
  EXPECT_EQ(GetExpressionCache(t, b.get())->logFieldNumber, 1);
  // A format read later renumbers the fields: the node follows the name.
  ConfigNode* fields = profile->GetSubnode(t, "log.fields");
  // With "a" gone, "b" moves from number 1 to 0 and "c" from 2 to 1, so a stale cached 1 would
  // read "c". The entry is given its line again before the read; "b" still takes column 2, so the
  // expected text stays "two".
  fields->DeleteNode(t, fields->GetSubnode(t, "a"));
  entry.SetLine(t, "one two");
  EXPECT_EQ(Eval(b.get()), "two");
  EXPECT_EQ(GetExpressionCache(t, b.get())->logFieldNumber, 0);
}

TEST_F(LogFieldBuiltinsTest, CollectedEntryOperandsArePreparedOnce) {
  ThreadStruct* t = LogProfileTest::ts;
  UseProfile(Field("f1", "flat", 1) + Field("f2", "flat", 2) + Field("f3", "flat", 3));
  NodeGuard collect(t, Call("collect_fields_using_regexp",
                            {{"regexp", Str("^(a+)-(b+)-(c+)$")}, {"fields", Str("f1,*KEY*,f3,nothing")}}));
  ExpressionCache* cache = GetExpressionCache(t, collect.get());
  // -1 stands both for the *KEY* marker and for a name that is no field; keyPosition, counted from
  // 0, tells them apart. The unknown name keeps its place in the list, so the count is 4.
  EXPECT_EQ(cache->listedLogFields, (std::vector<int64_t>{0, -1, 2, -1}));
  EXPECT_EQ(cache->listedCount, 4);
  EXPECT_EQ(cache->keyPosition, 1);
  ASSERT_NE(cache->compiledRegexp, nullptr);
  // The cache carries the release function beside the pattern pointer, so both must be set
  // together.
  EXPECT_EQ(cache->freeCompiledRegexp, FreeCompiledPattern);
  boost::cmatch groups;
  EXPECT_TRUE(SearchPattern(t, *static_cast<CompiledPattern*>(cache->compiledRegexp), "aa-b-ccc", 8, &groups));

  NodeGuard collected(t, Call("set_collected_field",
                              {{"key", Str("k")}, {"log_field_name", Str("f3")}, {"set_value", Str("v")}}));
  EXPECT_EQ(GetExpressionCache(t, collected.get())->logFieldNumber, 2);

  NodeGuard bad(t, Call("accept_collected_entry_using_regexp", {{"regexp", Str("(unclosed")}, {"carryover", Str("")}}));
  // The pattern is compiled during preparation, so a malformed one raises its error before the
  // call is evaluated. The pattern text is then available as error parameter 1.
  EXPECT_EQ(RaisedMessage(t, [&] { GetExpressionCache(t, bad.get()); }), "$lang_messages.ERROR_COMPILING_REGEXP");
  EXPECT_EQ(GetErrorParameter(t, 1), sstring("(unclosed"));
}

// ---- The lookups of the derived web fields, called from code ----

// The shipped search engines, spiders, worms and language texts.
class WebLookupBuiltinsTest : public CombinedProfileTest {
 protected:
  // Parses and evaluates code text, unlike the fixture above, which runs trees built by hand. The
  // caller owns the result node, so its text is copied before the node is deleted.
  std::string Eval(const std::string& code) {
    ConfigNode* result = ts->EvaluateCodeText(code.c_str());
    std::string text = result->GetStringValue(ts);
    delete_ConfigNode(ts, result);
    return text;
  }
  // Reads a node under the volatile root, where the lookups leave their results.
  std::string Volatile(const char* name) { return config_get_string(ts, gs->volatileRoot, name); }
};

TEST_F(WebLookupBuiltinsTest, SearchEngineInfoSetsEngineAndPhraseOnlyOnAMatch) {
  struct Case {
    const char* url;
    const char* engine;  // null: no match, the previous values stay
    const char* phrase;
  };
  // In the fourth row "%2B%2B" gives two plus signs while the bare "+" gives a space. In the last
  // row "%2541" decodes once to "%41"; a second pass would give "A". An empty phrase still counts
  // as a match and replaces the earlier one.
  const Case cases[] = {
      {"http://www.google.com/search", nullptr, nullptr},  // no "?"
      {"http://www.example.com/search?q=logs", nullptr, nullptr},
      {"http://www.google.com/search?hl=en&q=Log+Analysis%20Tools&start=10", "Google", "Log Analysis Tools"},
      // A "+" the visitor typed arrives as "%2B" and stays one.
      {"https://www.bing.com/search?q=c%2B%2B+logs", "Bing", "c++ logs"},
      {"http://www.google.com/search?q=", "Google", ""},
      // From the engine's charset; what was decoded once is not decoded again.
      {"http://search.goo.ne.jp/web.jsp?MT=%A5%ED%A5%B0", "Goo (Japan)", "\xE3\x83\xAD\xE3\x82\xB0"},
      {"http://search.goo.ne.jp/web.jsp?MT=%2541", "Goo (Japan)", "%41"},
  };
  for (const Case& c : cases) {
    // Both nodes are refilled for every case, so an untouched value can be told from one that a
    // previous case left behind.
    config_set_string(ts, gs->volatileRoot, "search_engine", "earlier engine");
    config_set_string(ts, gs->volatileRoot, "search_phrase", "earlier phrase");
    ConfigNode* result = ts->EvaluateCodeText((std::string("get_search_engine_info('") + c.url + "')").c_str());
    // The type is checked as well as the value, since GetBoolValue alone would not show that the
    // call returns a real boolean node.
    EXPECT_EQ(result->nodeType, CONFIG_NODE_BOOL) << c.url;
    EXPECT_EQ(result->GetBoolValue(ts), c.engine != nullptr) << c.url;
    delete_ConfigNode(ts, result);
    EXPECT_EQ(Volatile("search_engine"), c.engine != nullptr ? c.engine : "earlier engine") << c.url;
    EXPECT_EQ(Volatile("search_phrase"), c.phrase != nullptr ? c.phrase : "earlier phrase") << c.url;
  }
}

TEST_F(WebLookupBuiltinsTest, UserAgentInfoFillsTheBrowserNodes) {
  struct Case {
    const char* agent;
    const char* browser;
    const char* version;
    const char* system;
    const char* spider;
    const char* webBrowser;
  };
  // web_browser is normally the browser and version joined by a slash, but a spider gets the
  // single word "Spider" while browser_type and browser_version keep what the agent string claims.
  // The "-" row comes after the spider, so it also shows that the spider node is reset.
  const Case cases[] = {
      {"Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0", "Firefox", "133.0", "Linux",
       "(not a spider)", "Firefox/133.0"},
      // A spider is described as one, not by the browser it claims to be.
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", "Unknown Mozilla", "5.0",
       "(unknown)", "Googlebot", "Spider"},
      {"-", "(unspecified)", "(unknown)", "(unspecified)", "(not a spider)", "(unspecified)/(unknown)"},
  };
  for (const Case& c : cases) {
    // The call itself returns empty text; its findings are in the five nodes read next.
    EXPECT_EQ(Eval(std::string("get_user_agent_info('") + c.agent + "')"), "") << c.agent;
    EXPECT_EQ(Volatile("browser_type"), c.browser) << c.agent;
    EXPECT_EQ(Volatile("browser_version"), c.version) << c.agent;
    EXPECT_EQ(Volatile("operating_system"), c.system) << c.agent;
    EXPECT_EQ(Volatile("spider"), c.spider) << c.agent;
    EXPECT_EQ(Volatile("web_browser"), c.webBrowser) << c.agent;
  }
}

TEST_F(WebLookupBuiltinsTest, FileTypeAndWormOfAURL) {
  // The query is cut off first, so "logo.gif" does not count, and the rest is upper-cased. Only
  // the part after the last dot is used, giving "GZ" for ".tar.gz". A host name's ".com" and the
  // all-digit ending "2024" are not file types.
  const std::pair<const char*, const char*> fileTypes[] = {
      {"/docs/index.Html?next=logo.gif", "HTML"},
      {"/archive.tar.gz", "GZ"},
      {"/images/", "(no file type)"},
      {"http://www.example.com", "(no file type)"},
      {"/release.2024", "(no file type)"},
      {"", "(no file type)"},
  };
  for (const auto& [url, type] : fileTypes)
    EXPECT_EQ(Eval(std::string("get_file_type_from_url('") + url + "')"), type) << url;
  // The first two URLs carry a query, and the plain page shows the text returned when no worm
  // matches.
  const std::pair<const char*, const char*> worms[] = {
      {"/scripts/root.exe?/c+dir", "Nimda"},
      {"/default.ida?NNNNNNNN%u9090", "Code Red"},
      {"/index.html", "(not a worm)"},
  };
  for (const auto& [url, worm] : worms)
    EXPECT_EQ(Eval(std::string("get_worm_from_url('") + url + "')"), worm) << url;
}

TEST_F(WebLookupBuiltinsTest, LogPathnameOutsideAReadAndInAParsingServer) {
  EXPECT_EQ(Eval("current_log_pathname()"), "(unknown -- no log source)");
  // A parsing server names the data of the block it parses.
  ts->currentLogPathname = sstring("/var/log/apache2/access.log.3");
  EXPECT_EQ(Eval("current_log_pathname()"), "/var/log/apache2/access.log.3");
  // Emptied again so that the pathname does not stay in the context after this test.
  ts->currentLogPathname = sstring();
}

}  // namespace
