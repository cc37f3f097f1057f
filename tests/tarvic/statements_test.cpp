// Statements, declarations and include; subroutine definitions and calls.

#include <string>

#include "parse_fixture.h"

namespace {

#define V(name) "variable_value{variable_name=\"" name "\"}"

const TreeCase kStatements[] = {
    {"if a then b else c", "codenode=if{condition=" V("a") " then=" V("b") " else=" V("c") "}"},
    {"if a; then b; else c", "codenode=if{condition=" V("a") " then=" V("b") " else=" V("c") "}"},
    {"if a == 1 then x = 2", "codenode=if{condition=numerical_equal{value1=" V("a") " value2=1} then=set{variable_name=\"x\" set_value=2}}"},
    {"if a then b; x", "concatenate=concatenate{expressions={value1=if{condition=" V("a") " then=" V("b") "} value1=" V("x") "}}"},
    {"if a then (b; c) else if x then y",
     "codenode=if{condition=" V("a") " then=concatenate{expressions={value1=" V("b") " value1=" V("c")
     "}} else=if{condition=" V("x") " then=" V("y") "}}"},
    // "else" directly before "(" is no else-branch: it is left for the caller.
    {"if a then b else(c)", "codenode=if{condition=" V("a") " then=" V("b") "}", "else(c)"},
    {"for (i = 0; i < 3; i++) x",
     "codenode=for{initialization=set{variable_name=\"i\" set_value=0} condition=numerical_less_than{value1=" V("i")
     " value2=3} continuation=set{variable_name=\"i\" set_value=add{value1=" V("i") " value2=1}} action=" V("x") "}"},
    {"for(i = 0; i < 3; ) x",
     "codenode=for{initialization=set{variable_name=\"i\" set_value=0} condition=numerical_less_than{value1=" V("i")
     " value2=3} continuation=\"\" action=" V("x") "}"},
    {"while (a) (b; c)", "codenode=while{condition=" V("a") " action=concatenate{expressions={value1=" V("b") " value1=" V("c") "}}}"},
    {"foreach x n x . 1", "codenode=foreach{iterator=\"x\" node=" V("n") " action=concatenate{expressions={value1=" V("x") " value2=1}}}"},
    // foreach takes only a primary for its node.
    {"foreach x (n{'k'}) y",
     "codenode=foreach{iterator=\"x\" node=subnode_by_name{node=" V("n") " subnode_name=\"k\"} action=" V("y") "}"},
    {"next", "codenode=next{}"},
    {"last", "codenode=last{}"},
    {"return", "codenode=return{}"},
    {"if a then return", "codenode=if{condition=" V("a") " then=return{}}"},
    {"entire_line", "codenode=current_log_line{}"},
    {"session start 5", "session_start=session_start{start_time=5}"},
    {"session contains 'p' . x", "session_contains=session_contains{page_name=concatenate{expressions={value1=\"p\" value2=" V("x") "}}}"},
    // Declarations.
    {"int q", "declaration=define_local_variable{variable_name=\"q\" variable_type=\"int\"}"},
    {"int q = 1",
     "declarations=do_all{actions={declaration=define_local_variable{variable_name=\"q\" variable_type=\"int\"} "
     "set=set{variable_name=\"q\" set_value=1}}}"},
    {"node q, r",
     "declarations=do_all{actions={declaration=define_local_variable{variable_name=\"q\" variable_type=\"node\"} "
     "declaration=define_local_variable{variable_name=\"r\" variable_type=\"node\"}}}"},
    {"int q = 1, r = q + 1",
     "declarations=do_all{actions={declaration=define_local_variable{variable_name=\"q\" variable_type=\"int\"} "
     "set=set{variable_name=\"q\" set_value=1} declaration=define_local_variable{variable_name=\"r\" variable_type=\"int\"} "
     "set=set{variable_name=\"r\" set_value=add{value1=" V("q") " value2=1}}}}"},
    // A declared local is known to the rest of the text.
    {"string s; s . 'x'",
     "concatenate=concatenate{expressions={value1=define_local_variable{variable_name=\"s\" variable_type=\"string\"} "
     "value1=concatenate{expressions={value1=" V("s") " value2=\"x\"}}}}"},
};

TEST_F(TarvicParseTest, StatementsAndDeclarations) { EXPECT_TREES(kStatements); }

const ParseErrorCase kStatementErrors[] = {
    // The condition's operator loop meets b first.
    {"if a b", "Syntax error: Unknown operator in expression"},
    {"if a; b", "Syntax error: $lang_messages.ERROR_MISSING_THEN"},
    {"if a", "Syntax error: $lang_messages.ERROR_MISSING_THEN"},
    {"if a thenb", "Syntax error: $lang_messages.ERROR_MISSING_THEN"},
    {"for (; i < 3; i++) x", "Syntax error: $lang_messages.ERROR_EXPECTED_VSI"},
    {"for i = 0; i < 3; i++) x", "Syntax error: Expected ( in expression; found 'i'"},
    {"for (i = 0, i < 3) x", "Syntax error: Expected ; in expression; found ','"},
    {"for (i = 0; i < 3; i++; x", "Syntax error: Expected ) in expression; found ';'"},
    {"while (a b", "Syntax error: Unknown operator in expression"},
    {"while (a; b) c", "Syntax error: Expected ) in expression; found ';'"},
    {"session  start 5", "Syntax error: Expected 'start' or 'contains' after 'session'"},
    {"session begin 5", "Syntax error: Expected 'start' or 'contains' after 'session'"},
    {"foreach zz n x", "Syntax error: $lang_messages.ERROR_UNKNOWN_VARIABLE"},
    {"int 5", "Syntax error: Expected identifier"},
    // A declarator without a name declares nothing.
    {"int", "Syntax error: $lang_messages.ERROR_MISSING_DECLARED_NAME"},
    {"int = 1", "Syntax error: $lang_messages.ERROR_MISSING_DECLARED_NAME"},
    {"string a, , b", "Syntax error: $lang_messages.ERROR_MISSING_DECLARED_NAME"},
};

TEST_F(TarvicParseTest, StatementErrors) {
  EXPECT_ERRORS(kStatementErrors);
  // A local of one text is unknown to the next.
  EXPECT_EQ(Parse("int q; q"), "concatenate=concatenate{expressions={value1=define_local_variable{variable_name=\"q\" "
                               "variable_type=\"int\"} value1=" V("q") "}}");
  EXPECT_EQ(ParseError("q"), "Syntax error: $lang_messages.ERROR_UNKNOWN_VARIABLE");
  EXPECT_EQ(ts->parseLocalContext, nullptr);
}

// ---- include ----

TEST_F(TarvicParseTest, IncludeRunsTheIncludedTextWhileParsing) {
  SetRootValue("lib.helpers", "subroutine(twice(int p), p * 2);\nsubroutine(hello, 'hi')");
  SetRootValue("lib.name_of_helpers", "lib.helpers");
  // The included definitions exist for the rest of the text; the tree holds no trace of
  // the include itself (an empty constant).
  std::string tree = Parse("include 'lib.helpers'; hello");
  EXPECT_EQ(tree.rfind("concatenate=concatenate{expressions={value1=\"\" value1=concatenate{", 0), 0u);
  EXPECT_NE(tree.find("evaluate_node{node=\"volatile.local.hello\"}"), std::string::npos);
  EXPECT_NE(tc.gs->volatileRoot->GetSubnode(ts, "local.twice", false, false), nullptr);
  // The name may come from an expression: a primary, evaluated at once.
  EXPECT_EQ(Parse("include lib.name_of_helpers"), "codenode=\"\"");
  // The included statements run once, while the including text is parsed.
  tc.gs->volatileRoot->SetSubnodeString(ts, "include_runs", "");
  SetRootValue("lib.counter", "volatile.include_runs .= 'x'");
  Parse("include 'lib.counter'; include 'lib.counter'");
  EXPECT_STREQ(tc.gs->volatileRoot->GetSubnodeString(ts, "include_runs"), "xx");
  // The source position is back on the including text afterwards.
  EXPECT_EQ(ts->sourceFileNode, source);
  EXPECT_TRUE(ts->includeStack.empty());
}

TEST_F(TarvicParseTest, IncludeErrorsAreClear) {
  SetRootValue("lib.loop", "a; include 'lib.loop'");
  SetRootValue("lib.ping", "include 'lib.pong'");
  SetRootValue("lib.pong", "include 'lib.ping'");
  SetRootValue("lib.trailing", "a )");
  SetRootValue("lib.bad", "a;\nb c");
  const ParseErrorCase errors[] = {
      {"include 'no.such.text'", "Syntax error: $lang_messages.ERROR_UNKNOWN_VARIABLE"},
      {"include 'lib.loop'", "Syntax error: The text of 'lib.loop' includes itself"},
      {"include 'lib.ping'", "Syntax error: The text of 'lib.ping' includes itself"},
      {"include 'lib.trailing'", "Syntax error: Unknown operator in expression"},
  };
  EXPECT_ERRORS(errors);
  EXPECT_TRUE(ts->includeStack.empty());

  // A syntax error inside the included text names the included node. It is reported
  // where it is raised: once it has left the include, the thread's source place is the
  // includer's again (line 3, where the include stands), not the included text's.
  EXPECT_EQ(ParseError("x;\n\ninclude 'lib.bad'"), "Syntax error: Unknown operator in expression");
  EXPECT_STREQ(tc.gs->volatileRoot->GetSubnodeString(ts, "parsing_node"), "lib.bad");
  EXPECT_EQ(ts->sourceFileNode, source);
  EXPECT_EQ(ts->sourceFileLine, 3);
}

// ---- Subroutines ----

#define CALLER "caller_source_file_node=node caller_source_file_line_number=1"

const TreeCase kSubroutines[] = {
    {"subroutine(f, 1); f",
     "concatenate=concatenate{expressions={value1=\"\" value1=concatenate{expressions={"
     "enter_context=enter_context{subroutine_name=\"f\" " CALLER "} evaluate=evaluate_node{node=\"volatile.local.f\"} "
     "leave_context=leave_context{subroutine_name=\"f\"}}}}}"},
    {"subroutine(f, 1); f() . 'x'",
     "concatenate=concatenate{expressions={value1=\"\" value1=concatenate{expressions={"
     "value1=concatenate{expressions={enter_context=enter_context{subroutine_name=\"f\" " CALLER "} "
     "evaluate=evaluate_node{node=\"volatile.local.f\"} leave_context=leave_context{subroutine_name=\"f\"}}} value2=\"x\"}}}}"},
    {"subroutine(g(int a, string b), (a . b)); g (1, \"x\")",
     "concatenate=concatenate{expressions={value1=\"\" value1=concatenate{expressions={"
     "set_by_reference=set_by_reference{variable_name=\"volatile.subroutine_parameters.g.a\" set_value=1 node_type=3} "
     "set_by_reference=set_by_reference{variable_name=\"volatile.subroutine_parameters.g.b\" set_value=\"x\" node_type=1} "
     "enter_context=enter_context{subroutine_name=\"g\" " CALLER "} "
     "define=define_local_variable{variable_name=\"a\" variable_type=\"int\"} "
     "set=set{variable_name=\"a\" set_value=variable_value{variable_name=\"volatile.subroutine_parameters.g.a\"}} "
     "define=define_local_variable{variable_name=\"b\" variable_type=\"string\"} "
     "set=set{variable_name=\"b\" set_value=variable_value{variable_name=\"volatile.subroutine_parameters.g.b\"}} "
     "evaluate=evaluate_node{node=\"volatile.local.g\"} leave_context=leave_context{subroutine_name=\"g\"}}}}}"},
};

TEST_F(TarvicParseTest, SubroutineDefinitionsAndCalls) {
  EXPECT_TREES(kSubroutines);
  // The stored body takes the subroutine's name and keeps its parameters last.
  ConfigNode* g = tc.gs->volatileRoot->GetSubnode(ts, "local.g");
  EXPECT_EQ(CodeTreeText(ts, g),
            "g=concatenate{expressions={value1=" V("a") " value2=" V("b") "} "
            "subroutine_parameters={a={parameter_type=\"int\"} b={parameter_type=\"string\"}}}");
  // Inside the body the parameters are known and a call of the subroutine itself is
  // expanded with its parameters.
  Parse("subroutine(r(int n2), if n2 > 0 then r(n2 - 1))");
  ConfigNode* r = tc.gs->volatileRoot->GetSubnode(ts, "local.r");
  std::string body = CodeTreeText(ts, r);
  EXPECT_NE(body.find("set_by_reference{variable_name=\"volatile.subroutine_parameters.r.n2\" "
                      "set_value=subtract{value1=" V("n2") " value2=1} node_type=3}"),
            std::string::npos);
  // The parameters are local to the body.
  EXPECT_EQ(ParseError("subroutine(s(int p), p); p"), "Syntax error: $lang_messages.ERROR_UNKNOWN_VARIABLE");
}

// Names and texts too long to be kept in a node (a subroutine and parameter named with
// 40 characters, an argument of 300) come out whole in every step of the call.
TEST_F(TarvicParseTest, CallsWithLongNamesAndTextsKeepThemWhole) {
  const std::string name(40, 's');
  const std::string parameter = "p" + std::string(39, 'q');
  const std::string text(300, 't');
  Parse(("subroutine(" + name + "(string " + parameter + "), " + parameter + ")").c_str());
  const std::string parked = "volatile.subroutine_parameters." + name + "." + parameter;
  const std::string caller = "caller_source_file_node=node caller_source_file_line_number=1";
  EXPECT_EQ(Parse((name + "('" + text + "')").c_str()),
            "subroutine_call=concatenate{expressions={"
            "set_by_reference=set_by_reference{variable_name=\"" + parked + "\" set_value=\"" + text +
            "\" node_type=1} enter_context=enter_context{subroutine_name=\"" + name + "\" " + caller + "} "
            "define=define_local_variable{variable_name=\"" + parameter + "\" variable_type=\"string\"} "
            "set=set{variable_name=\"" + parameter + "\" set_value=variable_value{variable_name=\"" + parked +
            "\"}} evaluate=evaluate_node{node=\"volatile.local." + name + "\"} "
            "leave_context=leave_context{subroutine_name=\"" + name + "\"}}}");
}

TEST_F(TarvicParseTest, RedefinitionReplacesTheBody) {
  Parse("subroutine(f, 1)");
  std::string call = Parse("f");
  Parse("subroutine(f(int p), p)");
  EXPECT_EQ(CodeTreeText(ts, tc.gs->volatileRoot->GetSubnode(ts, "local.f")),
            "f=variable_value{variable_name=\"p\" subroutine_parameters={p={parameter_type=\"int\"}}}");
  EXPECT_EQ(tc.gs->volatileRoot->GetSubnode(ts, "local")->SubnodeCount(), 1);
  // Calls parsed from now on pass the new parameter; the earlier call still names f.
  EXPECT_EQ(ParseError("f"), "Syntax error: Expected ( in expression; found ''");
  EXPECT_NE(call.find("volatile.local.f"), std::string::npos);
}

const ParseErrorCase kSubroutineErrors[] = {
    {"subroutine (f, 1)", "Syntax error: Expected ( in expression; found ' '"},
    {"subroutine(f 1)", "Syntax error: Expected , in expression; found '1'"},
    {"subroutine(k(int a) , 1)", "Syntax error: Expected , in expression; found ' '"},
    {"subroutine(h(), 1)", "Syntax error: Missing type or name in subroutine parameters definition"},
    {"subroutine(h(int), 1)", "Syntax error: Missing type or name in subroutine parameters definition"},
    {"subroutine(h(int a,), 1)", "Syntax error: Missing type or name in subroutine parameters definition"},
    {"subroutine(h(long x), 1)", "Syntax error: Unknown type long"},
    {"subroutine(h(int a; 1)", "Syntax error: Expected , in expression; found ';'"},
    {"subroutine(h(int a", "Syntax error: Expected ) in expression; found ''"},
    {"subroutine(h, 1", "Syntax error: Expected ) in expression; found ''"},
    {"subroutine(g(int a, string b), 1); g(1)", "Syntax error: Expected , in expression; found ')'"},
    {"subroutine(g(int a, string b), 1); g(1, 'x', 2)", "Syntax error: Expected ) in expression; found ','"},
    {"subroutine(g(int a, string b), 1); g", "Syntax error: Expected ( in expression; found ''"},
    {"subroutine(f, 1); f(2)", "Syntax error: Expected ) in expression; found '2'"},
    {"subroutine(, 1)", "Syntax error: $lang_messages.ERROR_MISSING_SUBROUTINE_NAME"},
    {"subroutine((int a), 1)", "Syntax error: Expected identifier"},
    // A call runs the definition through the path volatile.local.NAME, which a point in
    // the name would split.
    {"subroutine(a.b, 1)", "Syntax error: $lang_messages.ERROR_SUBROUTINE_NAME_WITH_POINT"},
    {"subroutine(x...y(int p), p)", "Syntax error: $lang_messages.ERROR_SUBROUTINE_NAME_WITH_POINT"},
    // A definition inside a body would free the node its enclosing definition is still
    // building.
    {"subroutine(f, (subroutine(f, 1); 2))", "Syntax error: The subroutine f is defined again inside its own definition"},
    {"subroutine(f, (subroutine(g, (subroutine(f(int a), a); 1)); 2))",
     "Syntax error: The subroutine f is defined again inside its own definition"},
};

TEST_F(TarvicParseTest, SubroutineErrors) {
  EXPECT_ERRORS(kSubroutineErrors);
  // The refused names left nothing under volatile.local, and the message names them.
  ConfigNode* local = tc.gs->volatileRoot->GetSubnode(ts, "local", false, false, false, false);
  EXPECT_TRUE(local == nullptr || local->FindDirectSubnode(ts, "", 0) == nullptr);
  EXPECT_TRUE(local == nullptr || local->GetSubnode(ts, "x", false, false, false, false) == nullptr);
  EXPECT_EQ(tc.gs->volatileRoot->GetSubnode(ts, "subroutine_name")->GetStringValue(ts), std::string("x...y"));
}

TEST_F(TarvicParseTest, ErrorsOfNamelessDefinitionsPointAtTheMissingName) {
  // The position report marks the place where the name belongs, like any syntax error.
  const struct {
    const char* text;
    const char* excerpt;
  } cases[] = {
      {"int = 1", "<pre>\nint = 1\n    ^\n</pre>"},
      {"subroutine(, 1)", "<pre>\nsubroutine(, 1)\n           ^\n</pre>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ParseCursor pc(c.text);
    ts->sourceFileLine = 1;
    EXPECT_THROW(ParseInfixStatements(ts, &pc), sstring);
    std::string report = DecodePercents(ts->errorStream->str());
    ts->ClearError();
    EXPECT_NE(report.find(c.excerpt), std::string::npos) << report;
  }
}

TEST_F(TarvicParseTest, FailedDefinitionLeavesNothingBehind) {
  Parse("subroutine(keep(int p), p)");
  ConfigNode* local = tc.gs->volatileRoot->GetSubnode(ts, "local");
  const std::string kept = CodeTreeText(ts, local);
  for (const char* text : {"subroutine(keep(int q), q ~)", "subroutine(keep(string s), s", "subroutine(other, (1;",
                           "subroutine(other(int q), zz)"}) {
    SCOPED_TRACE(text);
    ParseError(text);
    // The earlier definition is back, and no half definition is left.
    EXPECT_EQ(CodeTreeText(ts, local), kept);
    EXPECT_EQ(ts->parseLocalContext, nullptr);
  }
  // A failed definition inside a text leaves the text's own locals alone.
  ConfigNode* outer = new_ConfigNode_named(ts, nullptr, "parse_local_context");
  ts->parseLocalContext = outer;
  ts->parseDepth = 1;  // as inside a running parse
  ParseCursor pc("subroutine(x2(int q), q ~)");
  EXPECT_THROW(ts->ParseExpression(&pc, kParseLevelAll, kParseWholeExpression), sstring);
  ts->ClearError();
  EXPECT_EQ(ts->parseLocalContext, outer);
  EXPECT_EQ(outer->SubnodeCount(), 0);
  ts->parseDepth = 0;
  ts->parseLocalContext = nullptr;
  delete_ConfigNode(ts, outer);
  EXPECT_EQ(CodeTreeText(ts, local), kept);
}

TEST_F(TarvicParseTest, SubroutineCallsCarryDebugMessages) {
  Parse("subroutine(d(int p), p)");
  SetParsingDebugFlag(true);
  std::string tree = Parse("d(1)");
  SetParsingDebugFlag(false);
  size_t calling = tree.find("Calling subroutine 'd'\\n");
  size_t setting = tree.find("Setting subroutine parameter 'p'\\n");
  size_t set = tree.find("Set subroutine parameter 'p'\\n");
  size_t done = tree.find("Done calling subroutine 'd'\\n");
  ASSERT_NE(calling, std::string::npos);
  EXPECT_LT(calling, setting);
  EXPECT_LT(setting, set);
  EXPECT_LT(set, done);
}

}  // namespace

namespace {

// The trees the parser builds run in the interpreter with the meaning the text has.
TEST_F(TarvicParseTest, ParsedProgramsRunInTheInterpreter) {
  const struct {
    const char* code;
    const char* result;
  } programs[] = {
      {"if 1 < 2 then 'yes' else 'no'", "yes"},
      {"int n = 2; n += 3; n * 2", "10"},
      {"string s = ''; int i; for (i = 0; i < 3; i++) s .= i; s", "012"},
      {"string t = 'a'; t .= 'b' . 'c'; t", "abc"},
      {"int k = 0; while (k < 4) k++; k", "4"},
      {"subroutine(join(int a, string b), (a . b)); join(1, 'x')", "1x"},
      {"subroutine(fact(int n), if n <= 1 then 1 else n * fact(n - 1)); fact(5)", "120"},
      {"subroutine(none, 'constant'); none() . none", "constantconstant"},
      {"int q = 7; -q + 10 % 4 * 2", "-3"},
      // A name in a body means what it means in each call: a parameter that hides a
      // name of the caller, a parameter of each level of a recursion.
      {"int x = 1; subroutine(f(int x), x * 10); string s = ''; s .= f(2); s .= x; s .= f(3); s", "20130"},
      {"subroutine(depth(int n), if n <= 0 then 'e' else n . depth(n - 1) . n); depth(3)", "321e123"},
  };
  for (const auto& p : programs) {
    SCOPED_TRACE(p.code);
    ConfigNode* result = nullptr;
    try {
      result = ts->EvaluateCodeText(p.code);
    } catch (const sstring&) {
      ADD_FAILURE() << DecodePercents(ts->errorStream->str());
      ts->ClearError();
      continue;
    }
    EXPECT_STREQ(result->GetStringValue(ts), p.result);
    delete_ConfigNode(ts, result);
  }
}

}  // namespace

// This source's own macros end here (a unity build compiles the next source after it).
#undef V

namespace {

// A call runs its definition's node: a definition of the same name parsed while the call
// runs (by compile or expand in the body, or in a subroutine the body calls) would free
// that node under the running call, so it is refused, and the definition stays whole.
TEST_F(TarvicParseTest, ADefinitionMayNotReplaceOneThatACallIsRunning) {
  const char* kRefused = "Syntax error: The subroutine f is defined again while a call runs it";
  const char* kInside = "Syntax error: The subroutine f is defined again inside its own definition";
  SetRootValue("lib.define_f", "subroutine(f, 2)");
  SetRootValue("lib.compile_f", "compile('subroutine(f, 2)')");
  const struct {
    const char* code;
    const char* error;   // null: the program runs and gives result
    const char* result;
  } programs[] = {
      {"subroutine(f, (compile('subroutine(f, 2)'); 'after')); f", kRefused, nullptr},
      {"subroutine(f, (expand('{= subroutine(f, 2) =}'); 'after')); f", kRefused, nullptr},
      // In a subroutine that the running one calls, and one level further down.
      {"subroutine(g, compile('subroutine(f, 2)')); subroutine(f, (g; 'after')); f", kRefused, nullptr},
      {"subroutine(h, compile('subroutine(f, 2)')); subroutine(g, h); subroutine(f, (g; 'after')); f", kRefused,
       nullptr},
      // In the inner call of a recursion.
      {"subroutine(f(int n), if n <= 0 then compile('subroutine(f, 2)') else f(n - 1)); f(2)", kRefused, nullptr},
      // Included into the body while it is parsed, the definition itself or code that
      // runs one: the enclosing definition is still being built.
      {"subroutine(f, (include 'lib.define_f'; 1)); f", kInside, nullptr},
      {"subroutine(f, (include 'lib.compile_f'; 1)); f", kInside, nullptr},
      {"subroutine(f, (if 1 then (subroutine(g, (subroutine(f, 2); 1))); 1)); f", kInside, nullptr},
      // A definition run by a call that redefines another running subroutine.
      {"subroutine(g, compile('subroutine(h, (subroutine(g, 1); 2))')); g", "Syntax error: The subroutine g is defined "
       "again while a call runs it", nullptr},
      // Another name, or the same name once the call has ended, is defined as before.
      {"subroutine(f, (compile('subroutine(other, 2)'); 'after')); f", nullptr, "compiled_expressionafter"},
      {"subroutine(f, 1); f; compile('subroutine(f, 2)'); f", nullptr, "1compiled_expression2"},
  };
  for (const auto& p : programs) {
    SCOPED_TRACE(p.code);
    ConfigNode* result = nullptr;
    try {
      result = ts->EvaluateCodeText(p.code);
    } catch (const sstring&) {
      std::string message = DecodePercents(ts->errorStream->str());
      ts->ClearError();
      if (p.error == nullptr) ADD_FAILURE() << message;
      else EXPECT_NE(message.find(p.error), std::string::npos) << message;
      continue;
    }
    if (p.error != nullptr) ADD_FAILURE() << "ran, giving " << result->GetStringValue(ts);
    else EXPECT_STREQ(result->GetStringValue(ts), p.result);
    delete_ConfigNode(ts, result);
  }
  EXPECT_NE(tc.gs->volatileRoot->GetSubnode(ts, "local.other", false, false), nullptr);
  // A call that ended by an error runs nothing any more: its name may be defined again.
  try {
    delete_ConfigNode(ts, ts->EvaluateCodeText("subroutine(f, (1 / zz_no_such)); f"));
  } catch (const sstring&) {
    ts->ClearError();
  }
  ConfigNode* result = ts->EvaluateCodeText("compile('subroutine(f, 3)'); f");
  EXPECT_STREQ(result->GetStringValue(ts), "compiled_expression3");
  delete_ConfigNode(ts, result);
}

}  // namespace
