// The text built-ins: regular-expression groups read back as $N, wildcards, cutting and
// searching, splitting into a node, replacement, case, escapes and encodings, and the
// errors of bad or runaway patterns.

#include <gtest/gtest.h>

#include <cstring>
#include <locale>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "builtins_text_fixture.h"
#include "config/config_node.h"
#include "core/memory_manager.h"
#include "core/thread_struct.h"
#include "tarvic/compiled_pattern.h"
#include "tarvic/expression_cache.h"

namespace {

using StringBuiltinsTest = BuiltinTextFixture;

TEST_F(StringBuiltinsTest, RegularExpressionGroupsAreReadBack) {
  EXPECT_EQ(Eval("matches_regular_expression('user=bob id=7', 'user=([a-z]+) id=([0-9]+)')"), "bool:true");
  EXPECT_EQ(Eval("$1 . '|' . $2 . '|' . $0"), "string:bob|7|user=bob id=7");
  // A failed match leaves the groups of the last successful one.
  EXPECT_EQ(Eval("matches_regular_expression('nothing here', 'user=([a-z]+)')"), "bool:false");
  EXPECT_EQ(Eval("$1 . '|' . $2"), "string:bob|7");
  // A successful match with fewer groups clears the ones it does not have.
  EXPECT_EQ(Eval("matches_regular_expression('x=42', 'x=([0-9]+)')"), "bool:true");
  EXPECT_EQ(Eval("$1 . '|' . $2 . '|'"), "string:42||");
  // A group that took no part reads empty; the search is unanchored.
  EXPECT_EQ(Eval("matches_regular_expression('say ab', '(x)?(a)b')"), "bool:true");
  EXPECT_EQ(Eval("'[' . $1 . '][' . $2 . ']'"), "string:[][a]");
  // A computed pattern matches like a literal one.
  EXPECT_EQ(Eval("string p = '^(.)(.)$'; matches_regular_expression('ok', p) and ($2 eq 'k')"), "bool:true");
  // The subject is copied: changing the variable afterwards leaves $1 alone.
  EXPECT_EQ(Eval("string s = 'abc'; bool b = matches_regular_expression(s, 'b(c)'); s = 'zzz'; $1"), "string:c");
}

// A context that ends gives back the text of its last match, as every other text of its
// own: a server's contexts come and go for ever.
TEST_F(StringBuiltinsTest, AnEndingContextGivesBackTheSubjectOfItsLastMatch) {
  auto managedBytes = [] {
    const int64_t blockBytes = static_cast<int64_t>(sizeof(ConfigNodeBlock) + alignof(ConfigNode) +
                                                    sizeof(ConfigNode) * kConfigNodeBlockSize);
    return MemoryManager::Instance().GetCurrentMemoryUsage() - GetConfigNodePoolStatistics().blocks * blockBytes;
  };
  // A first context of the same kind starts what a thread starts once.
  for (int round = 0; round < 2; round++) {
    const int64_t before = managedBytes();
    {
      ThreadStruct worker(gs);
      ConfigNode* result =
          worker.EvaluateCodeText(("matches_regular_expression('" + std::string(200, 'x') + "', 'x')").c_str());
      EXPECT_TRUE(result->GetBoolValue(&worker));
      delete_ConfigNode(&worker, result);
    }
    if (round == 1) {
      EXPECT_EQ(managedBytes(), before);
    }
  }
}

TEST_F(StringBuiltinsTest, LiteralPatternCompiledOnceComputedEachTime) {
  // A literal pattern in a loop is compiled once by the node's cache and still matches
  // every subject afresh.
  EXPECT_EQ(Eval("int i; string out; for (i = 7; i < 10; i++) (if matches_regular_expression('n' . i, "
                 "'n([0-9])') then out = out . $1); out"),
            "string:789");
  EXPECT_EQ(Eval("int i; int hits = 0; for (i = 0; i < 4; i++) (if matches_regular_expression('abc', "
                 "substr('abcd', i, 1)) then hits++); hits"),
            "int64:3");
}

TEST_F(StringBuiltinsTest, LiteralPatternLivesInTheNodesCacheUntilItChanges) {
  ConfigNode* pattern = Str("(b+)");
  ConfigNode* call = Call("matches_regular_expression", {{"string", Str("abbc")}, {"regexp", pattern}});
  EXPECT_EQ(Run(call), "true");
  ExpressionCache* cache = call->cache->AsExpressionCache();
  ASSERT_NE(cache, nullptr);
  const void* compiled = cache->compiledRegexp;
  EXPECT_NE(compiled, nullptr);
  EXPECT_EQ(Run(call), "true");
  EXPECT_EQ(cache->compiledRegexp, compiled);
  EXPECT_EQ(MatchGroupText(ts, 1).text, std::string("bb"));
  // Changing the literal recompiles it on the next run.
  pattern->SetStringValue(ts, "(c)$");
  EXPECT_EQ(Run(call), "true");
  EXPECT_EQ(MatchGroupText(ts, 1).text, std::string("c"));
  // A computed pattern is not kept.
  ConfigNode* joined = Call("concatenate", {{"expressions", Group("expressions", {Str("b"), Str("c")})}});
  ConfigNode* computed = Call("matches_regular_expression", {{"string", Str("abc")}, {"regexp", joined}});
  EXPECT_EQ(Run(computed), "true");
  EXPECT_EQ(computed->cache->AsExpressionCache()->compiledRegexp, nullptr);
  delete_ConfigNode(ts, call);
  delete_ConfigNode(ts, computed);
}

TEST_F(StringBuiltinsTest, ManyGroupsGrowTheMatchArray) {
  std::string pattern;
  std::string subject;
  for (int i = 0; i < 150; i++) {
    pattern += "(a)";
    subject += "a";
  }
  ASSERT_GT(pattern.size(), 200u);
  ASSERT_EQ(ts->regexMatchCapacity, 100);
  EXPECT_EQ(Eval("matches_regular_expression('" + subject + "', '" + pattern + "')"), "bool:true");
  EXPECT_EQ(ts->regexMatchCapacity, 300);
  EXPECT_EQ(Eval("$150"), "string:a");
}

TEST_F(StringBuiltinsTest, BadAndRunawayPatternsRaiseClearErrors) {
  EXPECT_EQ(Eval("matches_regular_expression('x', 'a(b')"), "error:$lang_messages.ERROR_COMPILING_REGEXP");
  EXPECT_EQ(Volatile("param1"), "a(b");
  EXPECT_EQ(Eval("string p = '[z'; matches_regular_expression('x', p)"),
            "error:$lang_messages.ERROR_COMPILING_REGEXP");
  // Catastrophic backtracking is stopped by the matcher's state limit and reported,
  // instead of hanging the thread.
  std::string subject(40, 'x');
  std::string out = Eval("matches_regular_expression('" + subject + "', '(x+x+)+y')");
  EXPECT_EQ(out.rfind("error:Matching the regular expression '(x+x+)+y' was stopped", 0), 0u) << out;
  // The thread goes on matching afterwards.
  EXPECT_EQ(Eval("matches_regular_expression('xy', '(x+x*)+y')"), "bool:true");
}

// Patterns are compiled without the locale's collation of ranges while the locale is the
// classic one; each set must then hold the bytes the collating compile gives it, for every
// byte, and a range given backwards must stay an error.
TEST_F(StringBuiltinsTest, RangesCompiledInByteOrderHoldWhatCollationGivesThem) {
  ASSERT_TRUE(std::locale() == std::locale::classic());
  EXPECT_EQ(ExtendedPatternFlags() & boost::regex::collate, 0u);
  const char* patterns[] = {
      "[0-9]", "[a-z]", "[A-Za-z0-9._%+-]", "[^a-z]", "[]a-]", "[a-]", "[ -~]", "[!--]",
      "[%--]", "[^0-9A-F]", "[\x01-\x7f]", "[\x80-\xff]", "[\x7f-\x80]", "[\xfe-\xff]",
      "[\x01-\x01]", "[[:alpha:]0-3]", "[^[:space:]x-z]", "[.-9]", "[][A-Za-z0-9.:-]",
      "[[.a.]-c]", "[a-[.c.]]", "[[=e=]b-d]",
  };
  for (const char* set : patterns) {
    std::string text = std::string("^") + set + "$";
    boost::regex collating(text, boost::regex::extended);
    std::unique_ptr<CompiledPattern> compiled = CompileRegexp(ts, text.c_str());
    for (int byte = 0; byte < 256; byte++) {
      char subject[2] = {static_cast<char>(byte), 'x'};
      for (size_t length : {1, 2}) {
        EXPECT_EQ(SearchPattern(ts, *compiled, subject, length, nullptr),
                  boost::regex_search(subject, subject + length, collating))
            << set << " byte " << byte << " length " << length;
      }
    }
  }
  // Whole patterns of the shipped templates, on texts around their edges.
  const char* shipped[] = {"^-?[0-9]{1,3}$", "^[0-9]{2}/[A-Za-z]{3}/[0-9]{4}",
                           "^([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+)?$", "^[A-Za-z0-9_][A-Za-z0-9_-]{0,63}$"};
  const char* subjects[] = {"", "-7", "-1000", "120", "07/Dec/2026", "7/Dec/2026", "a.b@c-d.e", "a@@b",
                            "_x-", "-x", "Z9", "\xc3\xa9t\xc3\xa9", "`", "{", "@", "[", "/", ":"};
  for (const char* pattern : shipped) {
    boost::regex collating(pattern, boost::regex::extended);
    std::unique_ptr<CompiledPattern> compiled = CompileRegexp(ts, pattern);
    for (const char* subject : subjects)
      EXPECT_EQ(SearchPattern(ts, *compiled, subject, strlen(subject), nullptr),
                boost::regex_search(subject, collating))
          << pattern << " on " << subject;
  }
  for (const char* backwards : {"[z-a]", "[9-0]", "[\xff-\x01]", "[b-a]"}) {
    EXPECT_THROW(boost::regex(backwards, boost::regex::extended), boost::regex_error) << backwards;
    EXPECT_EQ(Eval(std::string("matches_regular_expression('x', '") + backwards + "')"),
              "error:$lang_messages.ERROR_COMPILING_REGEXP")
        << backwards;
  }
}

// Under any other locale the ranges keep the locale's collation.
TEST_F(StringBuiltinsTest, RangesKeepTheCollationOfAnotherLocale) {
  std::locale other;
  try {
    other = std::locale("C.UTF-8");
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no C.UTF-8 locale here";
  }
  std::locale before = std::locale::global(other);
  boost::regex::flag_type flags = ExtendedPatternFlags();
  std::locale::global(before);
  EXPECT_EQ(flags, boost::regex::extended);
  EXPECT_EQ(ExtendedPatternFlags() & boost::regex::collate, 0u);
}

TEST_F(StringBuiltinsTest, Wildcards) {
  const CodeCase cases[] = {
      {"matches_wildcard_expression('Report.HTML', '*.html')", "bool:true"},
      {"matches_wildcard_expression('Reportxhtml', '*.html')", "bool:false"},
      {"matches_wildcard_expression('xreport.html', 'report*')", "bool:false"},
      {"matches_wildcard_expression('a+b', 'a+b')", "bool:true"},
      {"matches_wildcard_expression('aab', 'a+b')", "bool:false"},
      {"matches_wildcard_expression('f(1)', 'f(?)')", "bool:true"},
      {"matches_wildcard_expression('c:\\\\x', 'c:\\\\*')", "bool:true"},
      {"matches_wildcard_expression('', '*')", "bool:true"},
      {"string w = '*[x]*'; matches_wildcard_expression('a[X]b', w)", "bool:true"},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(Eval(c.code), c.expected) << c.code;
  // Wildcards leave the groups of the last regular expression alone.
  EXPECT_EQ(Eval("matches_regular_expression('k=v', 'k=(.)')"), "bool:true");
  EXPECT_EQ(Eval("bool b = matches_wildcard_expression('zz', 'z*'); $1"), "string:v");
}

TEST_F(StringBuiltinsTest, SearchAndCut) {
  const CodeCase cases[] = {
      {"length('abc')", "string:3"},
      {"length('')", "string:0"},
      {"substr('abcdef', 2)", "string:cdef"},
      {"substr('abcdef', 2, 3)", "string:cde"},
      {"substr('abcdef', 2, 10)", "string:cdef"},
      {"substr('abcdef', 2, -1)", "string:"},
      {"substr('abcdef', 6)", "string:"},
      {"substr('abcdef', -3, 2)", "string:ab"},
      {"substr('abcdef', 99)", "string:"},
      {"index('abcabc', 'bc')", "int64:1"},
      {"index('abcabc', 'bc', 2)", "int64:4"},
      {"index('abcabc', 'x')", "int64:-1"},
      {"index('abc', '', 2)", "int64:2"},
      {"index('abc', 'a', -5)", "int64:0"},
      {"index('abc', 'a', 9)", "int64:-1"},
      {"last_index('abcabc', 'bc')", "string:4"},
      {"last_index('abc', 'x')", "string:-1"},
      {"last_index('abc', '')", "string:3"},
      {"starts_with('abc', 'ab')", "bool:true"},
      {"starts_with('ab', 'abc')", "bool:false"},
      {"starts_with('abc', '')", "bool:true"},
      {"ends_with('ab', 'abc')", "bool:false"},
      {"ends_with('abc', 'bc')", "bool:true"},
      {"contains('abc', '')", "bool:true"},
      {"contains('abc', 'B')", "bool:false"},
      {"contains('abc', 'b')", "bool:true"},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(Eval(c.code), c.expected) << c.code;
}

TEST_F(StringBuiltinsTest, Replacement) {
  const CodeCase cases[] = {
      {"replace_all('aaaa', 'aa', 'b')", "string:bb"},
      {"replace_first('aaaa', 'aa', 'b')", "string:baa"},
      {"replace_last('aaaa', 'aa', 'b')", "string:aab"},
      {"replace_all('abcabc', 'c', 'cc')", "string:abccabcc"},
      {"replace_all('abc', 'x', 'y')", "string:abc"},
      {"replace_first('abc', 'x', 'y')", "string:abc"},
      // An empty substring: replace_all leaves the text, the others insert at an end.
      {"replace_all('abc', '', 'y')", "string:abc"},
      {"replace_first('abc', '', 'y')", "string:yabc"},
      {"replace_last('abc', '', 'y')", "string:abcy"},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(Eval(c.code), c.expected) << c.code;
}

TEST_F(StringBuiltinsTest, SplitFillsNumberedSubnodes) {
  EXPECT_EQ(Eval("split('a,b,', ',', 'volatile.parts')"), "string:");
  ConfigNode* parts = gs->volatileRoot->GetSubnode(ts, "parts", false, false, false, false);
  ASSERT_NE(parts, nullptr);
  ASSERT_EQ(parts->SubnodeCount(), 3);
  EXPECT_STREQ(parts->GetSubnode(ts, "0")->GetStringValue(ts), "a");
  EXPECT_STREQ(parts->GetSubnode(ts, "1")->GetStringValue(ts), "b");
  EXPECT_STREQ(parts->GetSubnode(ts, "2")->GetStringValue(ts), "");
  // A later split overwrites the pieces it has and leaves the rest.
  EXPECT_EQ(Eval("split('c', ',', 'volatile.parts')"), "string:");
  ASSERT_EQ(parts->SubnodeCount(), 3);
  EXPECT_STREQ(parts->GetSubnode(ts, "0")->GetStringValue(ts), "c");
  EXPECT_STREQ(parts->GetSubnode(ts, "1")->GetStringValue(ts), "b");
  // An empty divider gives the whole text as one piece; a multi-byte divider works.
  EXPECT_EQ(Eval("split('x::y', '', 'volatile.whole'); split('x::y', '::', 'volatile.two')"), "string:");
  ConfigNode* whole = gs->volatileRoot->GetSubnode(ts, "whole");
  ASSERT_EQ(whole->SubnodeCount(), 1);
  EXPECT_STREQ(whole->GetSubnode(ts, "0")->GetStringValue(ts), "x::y");
  EXPECT_STREQ(gs->volatileRoot->GetSubnode(ts, "two.1")->GetStringValue(ts), "y");
  EXPECT_EQ(Eval("split('a,b', ',', '')"), "error:Internal: split() needs the path of a result node");
  EXPECT_EQ(gs->root->GetSubnode(ts, "0", false, false, false, false), nullptr);
  // A node reference names its target.
  ConfigNode* target = new_ConfigNode_child_with_value(ts, gs->volatileRoot, "target", true, true, "old");
  EXPECT_EQ(Eval("node n = 'volatile.target'; split('p q', ' ', n)"), "string:");
  EXPECT_STREQ(target->GetStringValue(ts), "");
  ASSERT_EQ(target->SubnodeCount(), 2);
  EXPECT_STREQ(target->GetSubnode(ts, "1")->GetStringValue(ts), "q");
}

TEST_F(StringBuiltinsTest, CaseCharactersAndEncodings) {
  const CodeCase cases[] = {
      {"lowercase('AbC-\xC3\x89')", "string:abc-\xC3\x89"},
      {"uppercase('abc-\xC3\xA9')", "string:ABC-\xC3\xA9"},
      {"char_to_ascii('\xC3\xA9t\xC3\xA9')", "int64:195"},
      {"char_to_ascii('')", "int64:0"},
      {"ascii_to_char(65)", "string:A"},
      {"ascii_to_char(321)", "string:A"},
      {"ascii_to_char(0)", "string:"},
      {"md5_digest('')", "string:d41d8cd98f00b204e9800998ecf8427e"},
      {"md5_digest('abc')", "string:900150983cd24fb0d6963f7d28e17f72"},
      {"convert_base('ff', 16, 10)", "string:255"},
      {"convert_base(' 0xFF', 16, 10)", "string:255"},
      {"convert_base('ffffffffff', 16, 10)", "string:4294967295"},
      {"convert_base('zz', 16, 10)", "string:0"},
      {"convert_base('255', 10, 16)", "string:ff"},
      {"convert_base('-1', 10, 16)", "string:ffffffff"},
      {"convert_base('4294967296', 10, 16)", "string:0"},
      {"convert_base('7', 8, 10)",
       "error:convert_base() currently only supports base 16 to base 10 conversion, and base 10 to base 16 "
       "conversion"},
      {"convert_charset('caf\xC3\xA9', 'UTF-8', 'ISO-8859-1')", "string:caf\xE9"},
      {"convert_local_code_page_to_utf8('abc')", "string:abc"},
      {"convert_utf8_to_local_code_page('abc')", "string:abc"},
      {"hex_escape('x')", "error:Internal: hex_escape() is deprecated"},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(Eval(c.code), c.expected) << c.code;
  std::string refused = Eval("convert_charset('a', 'UTF-8', 'NO-SUCH-CHARSET')");
  EXPECT_EQ(refused.rfind("error:Error creating converter to convert from charset 'UTF-8' to charset "
                          "'NO-SUCH-CHARSET': ",
                          0),
            0u)
      << refused;
}

TEST_F(StringBuiltinsTest, EscapesKeepOutsideTextFromRunning) {
  EXPECT_EQ(Text("escape('plain text')"), "plain text");
  ts->EvaluateCodeText("volatile.outside = '$x {=1=}'");
  EXPECT_EQ(Text("escape(volatile.outside)"), "\\$x \\{=1=\\}");
  // convert_escapes decodes %XX (either case) in place, keeps incomplete escapes and
  // "+", and leaves %00 as written rather than cut the text.
  const CodeCase cases[] = {
      {"convert_escapes('a%20b%2')", "string:a b%2"},
      {"convert_escapes('%41%6a+%zz')", "string:Aj+%zz"},
      {"convert_escapes('a%00b')", "string:a%00b"},
      {"convert_escapes('none')", "string:none"},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(Eval(c.code), c.expected) << c.code;
}

TEST_F(StringBuiltinsTest, TracesUnderLetterFShowLogTextWithoutRunningIt) {
  std::ostringstream captured;
  std::ostream* saved = ts->outputStream;
  ts->outputStream = &captured;
  ts->debugFlagsParsed = true;
  ts->debugFlags = uint64_t{1} << 6;
  EXPECT_EQ(Eval("matches_regular_expression('id={= 6 * 7 =} $volatile.k', 'id=([^ ]+)')"), "bool:true");
  EXPECT_EQ(Eval("matches_wildcard_expression('x', 'y*')"), "bool:false");
  EXPECT_EQ(Eval("contains('$a', 'a') and starts_with('a', 'a') and ends_with('a', 'a')"), "bool:true");
  EXPECT_EQ(Eval("replace_first('{=1=}', 'x', 'y')"), "string:{=1=}");
  EXPECT_EQ(Eval("$1"), "string:{=");
  ts->outputStream = saved;
  std::string trace = captured.str();
  for (const char* key : {"MSG_MATCHING_REGEXP", "MSG_REGULAR_EXPRESSION_MATCHED", "MSG_SET_DOLLAR_VAR",
                          "MSG_MATCHING_WILDCARD_EXPRESSION", "MSG_WILDCARD_EXPRESSION_MATCHED",
                          "MSG_MATCHES_WILDCARD_EXPRESSION", "MSG_VALUE1_CONTAINS_VALUE2",
                          "MSG_VALUE1_STARTS_WITH_VALUE2", "MSG_REPLACE_FIRST"}) {
    EXPECT_NE(trace.find(key), std::string::npos) << key << "\n" << trace;
  }
  EXPECT_NE(trace.find("\\{= 6 * 7 =\\}"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("42"), std::string::npos) << trace;
  EXPECT_EQ(Volatile("value"), "\\{=1=\\}");
}

}  // namespace
