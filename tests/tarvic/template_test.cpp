// Template text: literal runs, "{= ... =}" code parts, "$name" and "$( ... )" references.

#include <string>

#include "parse_fixture.h"

namespace {

#define V(name) "variable_value{variable_name=\"" name "\"}"

const TreeCase kTemplates[] = {
    {"", "<null>"},
    {"plain text, no code", "constant=\"plain text, no code\""},
    {"Hello $volatile.user!",
     "concatenate=concatenate{expressions={constant=\"Hello \" codenode=" V("volatile.user") " constant=\"!\"}}"},
    {"$x", "codenode=" V("x")},
    // A backslash keeps the next character literal (and stays itself).
    {"cost \\$x and \\{= y =}", "constant=\"cost \\\\$x and \\\\{= y =}\""},
    // A point that ends a name is text; a point inside it belongs to it.
    {"$a. b", "concatenate=concatenate{expressions={codenode=" V("a") " constant=\". b\"}}"},
    {"$a.b", "codenode=" V("a.b")},
    {"$a..", "concatenate=concatenate{expressions={codenode=" V("a") " constant=\"..\"}}"},
    // A "$" before no name is dropped.
    {"x $ y", "concatenate=concatenate{expressions={constant=\"x \" constant=\" y\"}}"},
    {"$5 and $1.50", "concatenate=concatenate{expressions={codenode=5 constant=\" and \" codenode=f:1.5}}"},
    // The computed reference runs to the first ")".
    {"$(length(x))", "concatenate=concatenate{expressions={codenode=length{string=" V("x") "} constant=\")\"}}"},
    {"[$(a . b)]", "concatenate=concatenate{expressions={constant=\"[\" concatenate=concatenate{expressions={value1=" V("a")
                   " value2=" V("b") "}} constant=\"]\"}}"},
    {"{= 1 + 2 =}", "string=add{value1=1 value2=2}"},
    {"a {= x =} b", "concatenate=concatenate{expressions={constant=\"a \" string=" V("x") " constant=\" b\"}}"},
    {"{= x # note =}", "string=" V("x")},
    {"{==}", "string=\"\""},
    // A first part that is a list takes the later parts into it.
    {"{= a; b =}c", "string=concatenate{expressions={value1=" V("a") " value1=" V("b") " constant=\"c\"}}"},
    {"{= if a then 'x' else 'y' =}", "string=if{condition=" V("a") " then=\"x\" else=\"y\"}"},
    // A final single backslash stays as text, and nothing is read past the end.
    {"ends in \\", "constant=\"ends in \\\\\""},
    {"\\", "constant=\"\\\\\""},
};

TEST_F(TarvicParseTest, TemplateParts) {
  ParseOptions templ;
  templ.asTemplate = true;
  EXPECT_TREES(kTemplates, templ);
}

TEST_F(TarvicParseTest, TemplateErrors) {
  ParseOptions templ;
  templ.asTemplate = true;
  const ParseErrorCase errors[] = {
      {"{= 1 + 2 }", "Syntax error: Expected = in expression; found '}'"},
      {"{= 1 + 2", "Syntax error: Expected = in expression; found ''"},
      // An "=" that is not followed by "}" is an assignment.
      {"{= 1 + 2 =", "Syntax error: $lang_messages.ERROR_EXPECTED_VSI"},
      {"a $(b", "Syntax error: Expected ) in expression; found ''"},
      {"hi $zz", "Syntax error: $lang_messages.ERROR_UNKNOWN_VARIABLE"},
      {"{= x y =}", "Syntax error: Unknown operator in expression"},
  };
  EXPECT_ERRORS(errors, templ);
  // Text from a request may not run code while it is parsed, in code parts or references.
  ParseOptions request = templ;
  request.fromRequest = true;
  SetRootValue("lib.t", "1");
  const ParseErrorCase refused[] = {
      {"{= include 'lib.t' =}", "Syntax error: 'include' is not allowed in this text"},
      {"$(include 'lib.t')", "Syntax error: 'include' is not allowed in this text"},
      {"{= subroutine(f, 1) =}", "Syntax error: 'subroutine' is not allowed in this text"},
  };
  EXPECT_ERRORS(refused, request);
}

TEST_F(TarvicParseTest, TemplateLinesCountOnlyInsideCode) {
  ts->sourceFileLine = 1;
  ParseCursor pc("line one\nline two\n{= a;\n b =}\n$c");
  ConfigNode* tree = ParseExpressionRecursive(ts, &pc);
  EXPECT_EQ(CodeTreeText(ts, tree, true),
            // The list is made when the second part comes, on line 2.
            "concatenate@2=concatenate{expressions@2={constant@1=\"line one\\nline two\\n\" "
            "string@1=concatenate{expressions@1={value1@1=variable_value{variable_name@1=\"a\"} "
            "value1@2=variable_value{variable_name@2=\"b\"}}} constant@2=\"\\n\" "
            "codenode@2=variable_value{variable_name@2=\"c\"}}}");
  delete_ConfigNode(ts, tree);

  // References carry the template's scope.
  ConfigNode* scope = new_ConfigNode_named(ts, nullptr, "scope");
  tree = parse_template_text(ts, "[$a]", nullptr, scope);
  EXPECT_EQ(tree->GetSubnode(ts, "expressions")->SubnodeAt(1)->scopeNode, scope);
  delete_ConfigNode(ts, tree);
  delete_ConfigNode(ts, scope);

  ts->sourceFileNode = nullptr;
  EXPECT_THROW(parse_template_text(ts, "x", nullptr, nullptr), sstring);
  EXPECT_EQ(ts->errorStream->str(), "Internal: sourceFileNode=NULL during ConfigNode::ParseExpressionRecursive()");
  ts->ClearError();
}

}  // namespace

// This source's own macros end here (a unity build compiles the next source after it).
#undef V
