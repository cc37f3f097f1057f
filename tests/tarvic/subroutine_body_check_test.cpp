// The subroutine-body check against the parser itself: every text of the parser's tree
// and error tables, and every nesting form of the depth tests, is parsed as the body of a
// definition in several settings, with the check run on the thread as the definition
// stands before its body is parsed. A body the check accepts must parse without an error
// and end where the check said, on the same line; a body the parser refuses must be
// refused. The check may refuse bodies that parse (they are built at once), but the
// bodies written the way the shipped templates write them must be accepted.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "parse_fixture.h"
#include "tarvic/subroutine_body_check.h"

namespace {

// The texts of the parser's tables (expressions_test.cpp, statements_test.cpp).
const char* const kParserTableTexts[] = {
    // kPrefixes
    "!a",
    "not a",
    "nota",
    "!a == b",
    "!x{y}",
    "-2 * 3",
    "-x{y}",
    "-a * b",
    "$x",
    "$'x'",
    "$(a . b)",
    "$5",
    "$'5'",
    "$x{y}",
    "?x",
    "?x . y",
    "@x",
    "@x{y}",
    // kOperators
    "a or b",
    "a and b",
    "a == b",
    "a != b",
    "a eq b",
    "a ne b",
    "a < b",
    "a > b",
    "a <= b",
    "a >= b",
    "a lt b",
    "a gt b",
    "a le b",
    "a ge b",
    "a + b",
    "a - b",
    "a . b",
    "a * b",
    "a / b",
    "a % b",
    "a{b}",
    "a?{b}",
    "a[1]",
    "a{b; c}",
    "a + b * c",
    "a * b + c",
    "a or b and c",
    "a and b == c",
    "a == b < c",
    "a < b + c",
    "a . b * c",
    "a * b{c}",
    "(a + b) * c",
    "a - b - c",
    "a / b / c",
    "a . b . c",
    "a == b != c",
    "x orange",
    "x android",
    "a+b",
    // kAssignments
    "x = 1",
    "'x' = 1",
    "x = a or b",
    "a{b} = 1",
    "@n = 1",
    "x .= 'a'",
    "@n .= 5",
    "x++",
    "x--",
    "x += 2 * a",
    "x -= 2",
    "@n += 1",
    "a * x++",
    "node_value(x = y)",
    // kAssignmentTargetErrors
    "x = y = 1",
    "x += 1 += 1",
    "x -= 1 -= 1",
    "x++ ++",
    "x----",
    "x .= 'a' .= 'b'",
    "x{y++}++",
    "@(n += 1) += 1",
    "$(x = 'a') = 1",
    "(a . (x .= 'b'))++",
    // kSpecialForms
    "substr(x, 1)",
    "substr(x, 1, 2)",
    "substr( x , 1 # c\n , 2 )",
    "index(x, 'a', 3)",
    "node_exists(x)",
    "num_subnodes(a; b)",
    "delete_node(x{'k'})",
    "create_profile('p')",
    "node_as_string(x)",
    "node_as_string(x, true)",
    "clone_node(x, y)",
    "sort(x, 'field', true)",
    "sort((x{y}), 'm')",
    "error('m')",
    "error('m', true)",
    "connect(h, 80)",
    "connect(h, 80, true)",
    "ldap_search(l, i, a)",
    "print('hi ' . x)",
    "node_exists(x) and a",
    // kSpecialFormErrors
    "substr (x, 1)",
    "substr(x)",
    "substr(x, 1, 2, 3)",
    "node_exists(a, b)",
    "node_exists x",
    "sort(x y, 'm')",
    "sort(@x, 'm')",
    "sort(x{y}, 'm')",
    "print('a'",
    // kExpressionErrors
    "return 5",
    "a +",
    "a{b",
    "a[b}",
    "a ? b",
    "$zz",
    "'zz' = 1",
    "'abc'[0]",
    "page within 1",
    // kReportFilters
    "page",
    "page within 1 or 2",
    "page within 1 or 2 or 3",
    "page within 'a' and hits > 5",
    "page matches '*.gif'",
    "page matches_regexp '^/a'",
    "not (page matches 'x')",
    "x",
    // kReportFilterErrors
    "(page within 1 or 2) within 3 or 4",
    "(page matches 'a') matches 'b'",
    "x matches_regexp '^a'",
    "1 within 2",
    "not page matches 'x' or hits == 1",
    // kLogFilters
    "bytes",
    "bytes = host . 'x'",
    "host .= '.example'",
    "a.bytes",
    "page",
    // kDatabaseFilters
    "page",
    "thisrow{'hits'}",
    "thisrowraw{'hits'}",
    "thistable[5]{'page'}",
    "thistableraw[1]{'page'}",
    "thisrownum",
    "number_of_rows",
    "first_rownum",
    "thisrow{'hits'} = hits + 1",
    "thistable[2]{'page'} = 'x'",
    "x",
    // kStatements
    "if a then b else c",
    "if a; then b; else c",
    "if a == 1 then x = 2",
    "if a then b; x",
    "if a then (b; c) else if x then y",
    "if a then b else(c)",
    "for (i = 0; i < 3; i++) x",
    "for(i = 0; i < 3; ) x",
    "while (a) (b; c)",
    "foreach x n x . 1",
    "foreach x (n{'k'}) y",
    "next",
    "last",
    "return",
    "if a then return",
    "entire_line",
    "session start 5",
    "session contains 'p' . x",
    "int q",
    "int q = 1",
    "node q, r",
    "int q = 1, r = q + 1",
    "string s; s . 'x'",
    // kStatementErrors
    "if a b",
    "if a; b",
    "if a",
    "if a thenb",
    "for (; i < 3; i++) x",
    "for i = 0; i < 3; i++) x",
    "for (i = 0, i < 3) x",
    "for (i = 0; i < 3; i++; x",
    "while (a b",
    "while (a; b) c",
    "session start 5",
    "session begin 5",
    "foreach zz n x",
    "int 5",
    "int",
    "int = 1",
    "string a, , b",
    // kSubroutines
    "subroutine(f, 1); f",
    "subroutine(f, 1); f() . 'x'",
    "subroutine(g(int a, string b), (a . b)); g (1, \"x\")",
    // kSubroutineErrors
    "subroutine (f, 1)",
    "subroutine(f 1)",
    "subroutine(k(int a) , 1)",
    "subroutine(h(), 1)",
    "subroutine(h(int), 1)",
    "subroutine(h(int a,), 1)",
    "subroutine(h(long x), 1)",
    "subroutine(h(int a; 1)",
    "subroutine(h(int a",
    "subroutine(h, 1",
    "subroutine(g(int a, string b), 1); g(1)",
    "subroutine(g(int a, string b), 1); g(1, 'x', 2)",
    "subroutine(g(int a, string b), 1); g",
    "subroutine(f, 1); f(2)",
    "subroutine(, 1)",
    "subroutine((int a), 1)",
    "subroutine(a.b, 1)",
    "subroutine(x...y(int p), p)",
    "subroutine(f, (subroutine(f, 1); 2))",
    "subroutine(f, (subroutine(g, (subroutine(f(int a), a); 1)); 2))",
};

// More hostile bodies: what the check follows from one operand into the next.
const char* const kHostileBodies[] = {
    // Locals declared in the body, before and after their use.
    "int q; q", "q; int q", "int q = q", "int q, r = q . 1; r", "string q = 'a', , r", "int q.r; q",
    "foreach q x q", "foreach q.r x 1", "foreach 'q' x 1", "foreach x x x", "node q; foreach r q 1",
    // Own texts checked as names.
    "$'q'", "$'x'", "$\"x\\n\"", "$'a.b'", "$''", "$007", "$1234567890", "$1.5", "$true", "$null", "$(x; y)",
    "'x' = 1", "'q' = 1", "'a.b' = 1", "5 = 1", "1.5 = 1", "true = 1", "'x' += 1", "'q' ++", "'x' .= 'y'",
    // Targets.
    "x = 1", "x = y = 2", "(x = 1) = 2", "x{y = 1} = 2", "@x = 1", "@(x = 1) = 2", "node_value(x) = 1",
    "node_value(x) .= 1", "node_value(x) += 1", "node_value(x)@y = 1", "$(1@x) = 2", "$('a'@x) = 2", "$(@x) = 2",
    "$x = 1", "$(x . y) = 1", "f = 1", "x++ ++", "x += 1 += 1", "x{y++}++", "not(x = 1) = 2",
    "set_node_value(x, 1) = 2", "set_node_value(x, 1)@y = 2", "get_database_filter_cell('c', true) = 1",
    "get_database_filter_cell('c', true) .= 1", "get_database_filter_cell('c', true) += 1",
    "get_database_filter_cell('c', true){'d'}", "x[1]", "x{1}[2]", "x ?{ 'y' }", "x{y}{z}",
    // Calls of subroutines defined before, of the body's own name, and of none.
    "g(1)", "g", "g()", "g(1, 2)", "g 1", "h2", "h2()", "h2( )", "h2(1)", "f", "f()", "g(q)", "g(x) = 1",
    "g(g(g(1)))",
    // Statements.
    "if x then y", "if x; then y", "if x then y; else z", "if x then y else z", "if x then y;", "if x then y; z",
    "if x then y elsez", "if x then y\telse\nz", "while (x) y", "for (x = 0; x < 3; x++) y", "next", "last",
    "return", "entire_line", "session start 1", "include 'x'", "subroutine(g2, 1)", "subroutine(f, 1)",
    // Special forms.
    "substr(x, 1)", "substr(x, 1, 2)", "substr (x, 1)", "index(x, 'a')", "node_exists(x)", "node_exists x",
    "num_subnodes(x)", "clone_node(x)", "clone_node(x, y)", "sort(x, 'y')", "sort((x), 'y', 'z')", "delete_node(x)",
    "debug_message('m')", "error('e')", "print('p')", "length(x)", "length (x)", "length(x, y)", "lowercase(x)",
    // Lexical forms.
    "x # comment\n . y", "x #* block *# . y", "#* open", "x\n\n. y\n", "'a\nb' . x", "'unterminated", "\"a\\\"b\"",
    "`b`", "x .\r\n y", "1.2.3", ".", "true_x", "true.x", "not.x", "nullx", "x eqy", "x within y", "x matches y",
    "x =} y", "x )", "x ,", "x ]", "(", ")", "", ";", "x;", "x;;", "(x;)", "{x}", "x{", "x{y", "x{y)", "?{x}",
};

// What the observer saw of one definition.
struct Observed {
  bool accepted = false;
  SubroutineBodyRecord record;
};

// The definitions whose bodies are being parsed, innermost last; and the disagreements.
std::vector<Observed> openDefinitions;
std::vector<std::string> disagreements;
int accepted = 0;
SubroutineBodyRecord lastRecord;
const char* currentText = "";

void Observe(ThreadStruct* ts, const ParseCursor& pc, bool before) {
  if (before) {
    Observed o;
    o.accepted = RecogniseSubroutineBody(ts, pc, &o.record);
    openDefinitions.push_back(std::move(o));
    return;
  }
  Observed o = std::move(openDefinitions.back());
  openDefinitions.pop_back();
  if (!o.accepted) return;
  accepted++;
  lastRecord = o.record;
  if (o.record.end != pc.cursor || o.record.endLine != ts->sourceFileLine)
    disagreements.push_back(std::string("accepted, ends elsewhere: ") + currentText + " -> check at '" +
                            o.record.end + "' line " + std::to_string(o.record.endLine) + ", parser at '" +
                            pc.cursor + "' line " + std::to_string(ts->sourceFileLine));
}

class SubroutineBodyCheckTest : public TarvicParseTest {
 protected:
  void SetUp() override {
    TarvicParseTest::SetUp();
    // The observer sees bodies parsed at their definition.
    deferralWas = GetSubroutineBodyDeferral();
    SetSubroutineBodyDeferral(false);
    openDefinitions.clear();
    disagreements.clear();
    accepted = 0;
    SetSubroutineBodyObserver(Observe);
  }
  void TearDown() override {
    SetSubroutineBodyObserver(nullptr);
    SetParsingDebugFlag(false);
    SetSubroutineBodyDeferral(deferralWas);
  }
  bool deferralWas = false;

  // Parses text; every definition still open afterwards raised in its body, and must have
  // been refused.
  void Try(const std::string& text, const ParseOptions& options = {}) {
    currentText = text.c_str();
    ParseCursor pc(text.c_str());
    Prepare(pc, options);
    try {
      ConfigNode* tree = ParseTree(text.c_str(), options, &pc);
      if (tree != nullptr) delete_ConfigNode(ts, tree);
    } catch (const sstring&) {
      ts->ClearError();
    }
    for (const Observed& o : openDefinitions) {
      if (o.accepted) disagreements.push_back("accepted, but the parse raised: " + text);
    }
    openDefinitions.clear();
    currentText = "";
  }

  // Each body in each setting of its definition.
  void TryBodies(const std::vector<std::string>& bodies) {
    // Defined before: g with one parameter, h2 with none.
    Try("subroutine(g(int p), p); subroutine(h2, 2)");
    const std::string parameters = "(int x, int y, string a, string b, node n, int i, string v, string t)";
    for (const std::string& body : bodies) {
      SCOPED_TRACE(body);
      Try("subroutine(f, " + body + ")");
      Try("subroutine(f" + parameters + ", " + body + ")");
      Try("subroutine(f" + parameters + ",\n  " + body + "\n)");
      Try("x;\n#* a comment\n *# subroutine(f" + parameters + ", #\n" + body + ")");
      Try("int q; subroutine(f(string q2), " + body + ")");
      SetParsingDebugFlag(true);
      Try("subroutine(f" + parameters + ", " + body + "); x");
      SetParsingDebugFlag(false);
    }
  }
};

std::string RepeatedInBody(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; i++) out += piece;
  return out;
}

TEST_F(SubroutineBodyCheckTest, AcceptsOnlyBodiesTheParserTakesAndEndsWhereItEnds) {
  std::vector<std::string> bodies(std::begin(kParserTableTexts), std::end(kParserTableTexts));
  bodies.insert(bodies.end(), std::begin(kHostileBodies), std::end(kHostileBodies));
  TryBodies(bodies);
  for (const std::string& d : disagreements) ADD_FAILURE() << d;
  // The check is no refusal of everything.
  EXPECT_GT(accepted, 300);
  EXPECT_TRUE(ts->parseLocalContext == nullptr);
  EXPECT_EQ(ts->parseNesting, 0);
}

// The nesting forms of the depth tests, as bodies, around the check's own bound and,
// in a definition nested deep itself, around the parser's.
TEST_F(SubroutineBodyCheckTest, NestingFormsAtTheBounds) {
  const std::vector<std::function<std::string(int)>> forms = {
      [](int n) { return RepeatedInBody("(", n) + "x" + RepeatedInBody(")", n); },
      [](int n) { return RepeatedInBody("!", n) + "x"; },
      [](int n) { return RepeatedInBody("not ", n) + "x"; },
      [](int n) { return RepeatedInBody("-", n) + "1"; },
      [](int n) { return RepeatedInBody("?", n) + "x"; },
      [](int n) { return RepeatedInBody("$", n) + "'x'"; },
      [](int n) { return RepeatedInBody("@", n) + "x"; },
      [](int n) { return RepeatedInBody("length(", n) + "x" + RepeatedInBody(")", n); },
      [](int n) { return RepeatedInBody("x{", n) + "x" + RepeatedInBody("}", n); },
      [](int n) { return RepeatedInBody("if x then ", n) + "x"; },
      [](int n) { return RepeatedInBody("while (x) ", n) + "x"; },
      [](int n) { return RepeatedInBody("(", n) + "1" + RepeatedInBody(" + 1)", n); },
      [](int n) { return RepeatedInBody("1 * (", n) + "1" + RepeatedInBody(")", n); },
      [](int n) { return RepeatedInBody("g(", n) + "1" + RepeatedInBody(")", n); },
  };
  Try("subroutine(g(int p), p)");
  int acceptedBefore = 0;
  for (size_t k = 0; k < forms.size(); k++) {
    SCOPED_TRACE(k);
    for (int n : {1, 10, 60, 61, 62, 63, 64, 100, 126, 127, 128, 129, 250, 499, 500, 501}) {
      Try("subroutine(f(int x), " + forms[k](n) + ")");
      // The definition itself stands deep: its body reaches the parser's bound sooner.
      for (int outer : {300, 380, 400, 430, 440, 460, 480, 495, 497})
        Try(RepeatedInBody("(", outer) + "subroutine(f(int x), " + forms[k](n) + ")" + RepeatedInBody(")", outer));
    }
    EXPECT_GT(accepted, acceptedBefore);
    acceptedBefore = accepted;
  }
  for (const std::string& d : disagreements) ADD_FAILURE() << d;
}

// Bodies written as the shipped templates write them are accepted, and their record
// holds every name in a name position with the answer of the time.
TEST_F(SubroutineBodyCheckTest, ShippedStyleBodiesAreAcceptedWithTheirAnswers) {
  Try("subroutine(pad(string s, int width), (string out = s; while (length(out) < width) out = ' ' . out; out))");
  const char* const bodies[] = {
      "subroutine(f(string s, int n), (int i; string out; for (i = 0; i < n; i++) out .= s; out))",
      "subroutine(f(node rows, string key), (node row; foreach row rows (if (row{key} eq '') then (next); "
      "pad(row{key}, 10))))",
      "subroutine(f(string s), (if (substr(s, 0, 1) eq '-') then (return); error('bad ' . s)))",
      "subroutine(f(int count, bool show), # a comment\n if (show and count > 0) then (\n  count % 3\n) else "
      "(\n  f(count - 1, show)\n))",
      "subroutine(f(node n), (volatile.x = num_subnodes(n); node_exists(n) or @n eq 'x'; clone_node(n); "
      "delete_node(n)))",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    const int before = accepted;
    Try(body);
    EXPECT_EQ(accepted, before + 1);
  }
  for (const std::string& d : disagreements) ADD_FAILURE() << d;

  // The answers: pad is a definition with its parameters, out and s are not; f calls
  // itself (its own placeholder stands while the body is parsed).
  const int before = accepted;
  // The record's names are words of the text read: it outlives the record here.
  const std::string text = "x;\nsubroutine(f(string s),\n (int out; pad(out, 3) . f(s) . out))";
  Try(text);
  ASSERT_EQ(accepted, before + 1);
  const SubroutineBodyRecord& record = lastRecord;
  ASSERT_EQ(record.names.size(), 5u);
  EXPECT_EQ(record.names[0].name, "pad");
  EXPECT_TRUE(record.names[0].definition);
  ASSERT_EQ(record.names[0].parameters.size(), 2u);
  EXPECT_EQ(record.names[0].parameters[1].first, "width");
  EXPECT_EQ(record.names[0].parameters[1].second, "int");
  EXPECT_EQ(record.names[1].name, "out");
  EXPECT_FALSE(record.names[1].definition);
  EXPECT_EQ(record.names[2].name, "f");
  EXPECT_TRUE(record.names[2].definition);
  EXPECT_EQ(record.names[3].name, "s");
  EXPECT_EQ(record.names[4].name, "out");
  EXPECT_EQ(record.sourceNode, source);
  EXPECT_EQ(record.startLine, 2);
  EXPECT_EQ(record.endLine, 3);
  EXPECT_EQ(record.nesting, 1);
  EXPECT_FALSE(record.parsingDebug);
}

}  // namespace
