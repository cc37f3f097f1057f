// Expressions: prefix constructs, every operator level and how the levels group,
// subscripts, assignments, the built-ins with call forms of their own, and names in the
// report-filter, log-filter and database-filter modes.

#include <string>

#include "parse_fixture.h"
#include "core/thread_ostream.h"

namespace {

// Gives the expected text of a variable read by name: V("a") is variable_value{variable_name="a"}.
// It joins adjacent string literals, so the argument must itself be a literal.
#define V(name) "variable_value{variable_name=\"" name "\"}"

// The label before the first equals sign is the root's: codenode for a lone operand or prefix, the
// operator's own label when an operator stands at the top. The prefixes differ in how much they
// take. A subscript belongs to the operand of "!", "$" and "@", but "-" takes a bare primary, so
// -x{y} negates x and then looks up y in the result. An infix operator stays outside: !a == b
// compares the negated a with b.
const TreeCase kPrefixes[] = {
    {"!a", "codenode=not{expression=" V("a") "}"},
    {"not a", "codenode=not{expression=" V("a") "}"},
    {"nota", "codenode=" V("nota")},  // a name, not the word not
    {"!a == b", "numerical_equal=numerical_equal{value1=not{expression=" V("a") "} value2=" V("b") "}"},
    {"!x{y}", "codenode=not{expression=subnode_by_name{node=" V("x") " subnode_name=" V("y") "}}"},
    {"-2 * 3", "multiply=multiply{value1=negate{negated_value=2} value2=3}"},
    {"-x{y}", "subnode_by_name=subnode_by_name{node=negate{negated_value=" V("x") "} subnode_name=" V("y") "}"},
    {"-a * b", "multiply=multiply{value1=negate{negated_value=" V("a") "} value2=" V("b") "}"},
    {"$x", "codenode=variable_value{variable_name=" V("x") "}"},
    {"$'x'", "codenode=variable_value{variable_name=\"x\"}"},
    {"$(a . b)", "codenode=variable_value{variable_name=concatenate{expressions={value1=" V("a") " value2=" V("b") "}}}"},
    {"$5", "codenode=numerical_variable_value{variable_number=5}"},
    {"$'5'", "codenode=numerical_variable_value{variable_number=\"5\"}"},
    {"$x{y}", "codenode=variable_value{variable_name=subnode_by_name{node=" V("x") " subnode_name=" V("y") "}}"},
    {"?x", "codenode=node_exists{node=" V("x") "}"},
    {"?x . y", "concatenate=concatenate{expressions={value1=node_exists{node=" V("x") "} value2=" V("y") "}}"},
    {"@x", "codenode=node_value{expression=" V("x") "}"},
    {"@x{y}", "codenode=node_value{expression=subnode_by_name{node=" V("x") " subnode_name=" V("y") "}}"},
};

// In the dollar rows the operand supplies the variable's name. $x therefore nests one read in
// another, while $'x' gives the same tree as a plain x. A number, quoted or not, selects
// numerical_variable_value instead.
TEST_F(TarvicParseTest, PrefixConstructs) { EXPECT_TREES(kPrefixes); }

// One case per operator and level, and the groupings between levels.
const TreeCase kOperators[] = {
    {"a or b", "or=or{value1=" V("a") " value2=" V("b") "}"},
    {"a and b", "and=and{value1=" V("a") " value2=" V("b") "}"},
    {"a == b", "numerical_equal=numerical_equal{value1=" V("a") " value2=" V("b") "}"},
    {"a != b", "numerical_not_equal=numerical_not_equal{value1=" V("a") " value2=" V("b") "}"},
    {"a eq b", "string_equal=string_equal{value1=" V("a") " value2=" V("b") "}"},
    {"a ne b", "string_not_equal=string_not_equal{value1=" V("a") " value2=" V("b") "}"},
    {"a < b", "numerical_less_than=numerical_less_than{value1=" V("a") " value2=" V("b") "}"},
    {"a > b", "numerical_greater_than=numerical_greater_than{value1=" V("a") " value2=" V("b") "}"},
    {"a <= b", "numerical_less_than_or_equal=numerical_less_than_or_equal{value1=" V("a") " value2=" V("b") "}"},
    {"a >= b", "numerical_greater_than_or_equal=numerical_greater_than_or_equal{value1=" V("a") " value2=" V("b") "}"},
    {"a lt b", "string_less_than=string_less_than{value1=" V("a") " value2=" V("b") "}"},
    {"a gt b", "string_greater_than=string_greater_than{value1=" V("a") " value2=" V("b") "}"},
    {"a le b", "string_less_than_or_equal=string_less_than_or_equal{value1=" V("a") " value2=" V("b") "}"},
    {"a ge b", "string_greater_than_or_equal=string_greater_than_or_equal{value1=" V("a") " value2=" V("b") "}"},
    {"a + b", "add=add{value1=" V("a") " value2=" V("b") "}"},
    {"a - b", "subtract=subtract{value1=" V("a") " value2=" V("b") "}"},
    {"a . b", "concatenate=concatenate{expressions={value1=" V("a") " value2=" V("b") "}}"},
    {"a * b", "multiply=multiply{value1=" V("a") " value2=" V("b") "}"},
    {"a / b", "divide=divide{value1=" V("a") " value2=" V("b") "}"},
    {"a % b", "modulus=modulus{value1=" V("a") " value2=" V("b") "}"},
    {"a{b}", "subnode_by_name=subnode_by_name{node=" V("a") " subnode_name=" V("b") "}"},
    {"a?{b}", "subnode_exists=subnode_exists{node=" V("a") " subnode_name=" V("b") "}"},
    {"a[1]", "subnode_by_number=subnode_by_number{node=" V("a") " subnode_name=1}"},
    {"a{b; c}", "subnode_by_name=subnode_by_name{node=" V("a") " subnode_name=concatenate{expressions={value1=" V("b") " value1=" V("c") "}}}"},
    // Precedence between levels.
    {"a + b * c", "add=add{value1=" V("a") " value2=multiply{value1=" V("b") " value2=" V("c") "}}"},
    {"a * b + c", "add=add{value1=multiply{value1=" V("a") " value2=" V("b") "} value2=" V("c") "}"},
    {"a or b and c", "or=or{value1=" V("a") " value2=and{value1=" V("b") " value2=" V("c") "}}"},
    {"a and b == c", "and=and{value1=" V("a") " value2=numerical_equal{value1=" V("b") " value2=" V("c") "}}"},
    {"a == b < c", "numerical_equal=numerical_equal{value1=" V("a") " value2=numerical_less_than{value1=" V("b") " value2=" V("c") "}}"},
    {"a < b + c", "numerical_less_than=numerical_less_than{value1=" V("a") " value2=add{value1=" V("b") " value2=" V("c") "}}"},
    {"a . b * c", "concatenate=concatenate{expressions={value1=" V("a") " value2=multiply{value1=" V("b") " value2=" V("c") "}}}"},
    {"a * b{c}", "multiply=multiply{value1=" V("a") " value2=subnode_by_name{node=" V("b") " subnode_name=" V("c") "}}"},
    {"(a + b) * c", "multiply=multiply{value1=add{value1=" V("a") " value2=" V("b") "} value2=" V("c") "}"},
    // One level associates to the left.
    {"a - b - c", "subtract=subtract{value1=subtract{value1=" V("a") " value2=" V("b") "} value2=" V("c") "}"},
    {"a / b / c", "divide=divide{value1=divide{value1=" V("a") " value2=" V("b") "} value2=" V("c") "}"},
    {"a . b . c", "concatenate=concatenate{expressions={value1=concatenate{expressions={value1=" V("a") " value2=" V("b") "}} value2=" V("c") "}}"},
    {"a == b != c", "numerical_not_equal=numerical_not_equal{value1=numerical_equal{value1=" V("a") " value2=" V("b") "} value2=" V("c") "}"},
    // Word operators are read by their letters alone.
    {"x orange", "or=or{value1=" V("x") " value2=" V("ange") "}"},
    {"x android", "and=and{value1=" V("x") " value2=" V("roid") "}"},
    {"a+b", "add=add{value1=" V("a") " value2=" V("b") "}"},
};

// A looser operator ends up nearer the root: a + b * c has add at the top and the multiply as its
// value2. Read together, the rows put or loosest, then and, equality, the ordering comparisons,
// the additive level with the dot, the multiplicative level, and subscripts tightest. Parts joined
// by a semicolon are both labelled value1, as in a{b; c}, so a search for value2 will not find the
// second.
TEST_F(TarvicParseTest, OperatorLevelsAndGrouping) { EXPECT_TREES(kOperators); }

// A plain or quoted name on the left becomes the text constant "x" instead of a read, while @n
// hands over the node n. Compound forms use the left side twice, as target and as read: x += 2 * a
// sets x to add(x, multiply(2, a)). The root keeps its operator's label even when its type
// differs, so @n .= 5 is labelled concatenate_and_set but is a set_node_value. Postfix ++ binds
// tighter than *, so a * x++ changes x alone.
const TreeCase kAssignments[] = {
    {"x = 1", "set=set{variable_name=\"x\" set_value=1}"},
    {"'x' = 1", "set=set{variable_name=\"x\" set_value=1}"},
    {"x = a or b", "set=set{variable_name=\"x\" set_value=or{value1=" V("a") " value2=" V("b") "}}"},
    // A computed target names the variable when the code runs.
    {"a{b} = 1", "set=set{variable_name=subnode_by_name{node=" V("a") " subnode_name=" V("b") "} set_value=1}"},
    {"@n = 1", "set_node_value=set_node_value{node=" V("n") " set_value=1}"},
    {"x .= 'a'", "concatenate_and_set=concatenate_and_set{variable_name=\"x\" set_value=\"a\"}"},
    {"@n .= 5",
     "concatenate_and_set=set_node_value{node=" V("n") " set_value=concatenate{expressions={"
     "value1=node_value{expression=" V("n") "} value2=5}}}"},
    {"x++", "set=set{variable_name=\"x\" set_value=add{value1=" V("x") " value2=1}}"},
    {"x--", "set=set{variable_name=\"x\" set_value=subtract{value1=" V("x") " value2=1}}"},
    {"x += 2 * a", "set=set{variable_name=\"x\" set_value=add{value1=" V("x") " value2=multiply{value1=2 value2=" V("a") "}}}"},
    {"x -= 2", "set=set{variable_name=\"x\" set_value=subtract{value1=" V("x") " value2=2}}"},
    {"@n += 1", "set=set_node_value{node=" V("n") " set_value=add{value1=node_value{node=" V("n") "} value2=1}}"},
    {"a * x++", "multiply=multiply{value1=" V("a") " value2=set{variable_name=\"x\" set_value=add{value1=" V("x") " value2=1}}}"},
    {"node_value(x = y)", "codenode=node_value{node=set{variable_name=\"x\" set_value=" V("y") "}}"},
};

TEST_F(TarvicParseTest, Assignments) {
  EXPECT_TREES(kAssignments);
  // The name read by a compound assignment carries the cursor's scope, like any read.
  ConfigNode* scope = new_ConfigNode_named(ts, nullptr, "scope");
  ParseCursor pc("x++", nullptr, scope);
  ConfigNode* tree = ParseInfixStatements(ts, &pc);
  // For x++ the tree is a set whose set_value is add(x, 1). The path runs through that add to its
  // value1, so it picks the x that is read, not the target under the root.
  ConfigNode* read = tree->GetSubnode(ts, "set_value.value1.variable_name");
  EXPECT_EQ(read->scopeNode, scope);
  delete_ConfigNode(ts, tree);

  // The target is made where the parse stands at the operator (the name read before it
  // becomes the target), with no scope, whether the name stands on the operator's line
  // or not.
  struct TargetCase {
    const char* text;
    const char* targetPath;
    int64_t line;
  };
  for (const TargetCase& k : {TargetCase{"x = 1", "variable_name", 1},
                              TargetCase{"x\n\n  = 1", "variable_name", 3},
                              TargetCase{"\nx .= 'a'", "variable_name", 2}}) {
    SCOPED_TRACE(k.text);
    ParseCursor target(k.text, nullptr, scope);
    Prepare(target, ParseOptions{});
    ConfigNode* assignment = ParseInfixStatements(ts, &target);
    ConfigNode* name = assignment->GetSubnode(ts, k.targetPath);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->parentNode, assignment);
    EXPECT_EQ(name->sourceNode, source);
    EXPECT_EQ(name->sourceLine, k.line);
    EXPECT_EQ(name->scopeNode, nullptr);
    EXPECT_EQ(name->SubnodeCount(), 0);
    delete_ConfigNode(ts, assignment);
  }
  // Released last, because the cursors and the nodes read above point to it as their scope.
  delete_ConfigNode(ts, scope);
}

// The left side of an assignment names a variable; one that holds an assignment names
// none. The compound forms copy their left side twice, so a chain of them would double
// the tree with every operator: x followed by 36 "+= 1" used to take minutes and
// gigabytes.
const ParseErrorCase kAssignmentTargetErrors[] = {
    // Assignments do not chain: the second would take the whole first as its target.
    {"x = y = 1", "Syntax error: $lang_messages.ERROR_ASSIGNMENT_TARGET_NOT_VARIABLE"},
    {"x += 1 += 1", "Syntax error: $lang_messages.ERROR_ASSIGNMENT_TARGET_NOT_VARIABLE"},
    {"x -= 1 -= 1", "Syntax error: $lang_messages.ERROR_ASSIGNMENT_TARGET_NOT_VARIABLE"},
    {"x++ ++", "Syntax error: $lang_messages.ERROR_ASSIGNMENT_TARGET_NOT_VARIABLE"},
    {"x----", "Syntax error: $lang_messages.ERROR_ASSIGNMENT_TARGET_NOT_VARIABLE"},
    {"x .= 'a' .= 'b'", "Syntax error: $lang_messages.ERROR_ASSIGNMENT_TARGET_NOT_VARIABLE"},
    // An assignment nested anywhere in the target counts too.
    {"x{y++}++", "Syntax error: $lang_messages.ERROR_ASSIGNMENT_TARGET_NOT_VARIABLE"},
    {"@(n += 1) += 1", "Syntax error: $lang_messages.ERROR_ASSIGNMENT_TARGET_NOT_VARIABLE"},
    {"$(x = 'a') = 1", "Syntax error: $lang_messages.ERROR_ASSIGNMENT_TARGET_NOT_VARIABLE"},
    {"(a . (x .= 'b'))++", "Syntax error: $lang_messages.ERROR_ASSIGNMENT_TARGET_NOT_VARIABLE"},
};

TEST_F(TarvicParseTest, AssignmentTargetsHoldNoAssignment) {
  EXPECT_ERRORS(kAssignmentTargetErrors);
  // Parsed again on its own because the next line reads the operator that the latest refusal left
  // in volatile. The table's last row is refused at ++, so its operator would be found there
  // otherwise.
  EXPECT_EQ(ParseError("x += 1 += 1"), "Syntax error: $lang_messages.ERROR_ASSIGNMENT_TARGET_NOT_VARIABLE");
  EXPECT_EQ(tc.gs->volatileRoot->GetSubnode(ts, "assignment_operator")->GetStringValue(ts), std::string("+="));
  // The same in a template's code part; the report marks the second operator.
  ParseOptions asTemplate;
  asTemplate.asTemplate = true;
  EXPECT_EQ(ParseError("{= x---- =}", asTemplate), "Syntax error: $lang_messages.ERROR_ASSIGNMENT_TARGET_NOT_VARIABLE");
  // The parser is called directly to get at the cursor, which a ParseError call does not hand out.
  // After the throw it stands at the second operator, with the first assignment already consumed.
  // The test then has to clear the thread's error itself.
  ParseCursor pc("x = 1 = 2");
  EXPECT_THROW(ParseInfixStatements(ts, &pc), sstring);
  ts->ClearError();
  EXPECT_STREQ(pc.cursor, "= 2");
}

// Arguments become named subnodes such as string, start and length. An optional one left out gives
// no subnode at all: substr(x, 1) has no length, so users of the tree must allow for its absence.
// Parentheses turn x{y} into a primary, which is what lets sort accept it. print is built as an
// expand node.
const TreeCase kSpecialForms[] = {
    {"substr(x, 1)", "codenode=substr{string=" V("x") " start=1}"},
    {"substr(x, 1, 2)", "codenode=substr{string=" V("x") " start=1 length=2}"},
    {"substr( x , 1 # c\n , 2 )", "codenode=substr{string=" V("x") " start=1 length=2}"},
    {"index(x, 'a', 3)", "codenode=index{string=" V("x") " substring=\"a\" start=3}"},
    {"node_exists(x)", "codenode=node_exists{node=" V("x") "}"},
    {"num_subnodes(a; b)", "codenode=num_subnodes{node=concatenate{expressions={value1=" V("a") " value1=" V("b") "}}}"},
    {"delete_node(x{'k'})", "codenode=delete_node{node=subnode_by_name{node=" V("x") " subnode_name=\"k\"}}"},
    {"create_profile('p')", "codenode=create_profile{profile_name=\"p\"}"},
    {"node_as_string(x)", "codenode=node_as_string{node=" V("x") "}"},
    {"node_as_string(x, true)", "codenode=node_as_string{node=" V("x") " show_types=true}"},
    {"clone_node(x, y)", "codenode=clone_node{node=" V("x") " clone_node=" V("y") "}"},
    {"sort(x, 'field', true)", "codenode=sort{node=" V("x") " method=\"field\" expand=true}"},
    {"sort((x{y}), 'm')", "codenode=sort{node=subnode_by_name{node=" V("x") " subnode_name=" V("y") "} method=\"m\"}"},
    {"error('m')", "codenode=error{message=\"m\"}"},
    {"error('m', true)", "codenode=error{message=\"m\" skip_escaping=true}"},
    {"connect(h, 80)", "codenode=connect{hostname=" V("h") " port=80}"},
    {"connect(h, 80, true)", "codenode=connect{hostname=" V("h") " port=80 ssl=true}"},
    {"ldap_search(l, i, a)", "codenode=ldap_search{ld=" V("l") " info=" V("i") " attrs=" V("a") "}"},
    {"print('hi ' . x)", "codenode=expand{message=concatenate{expressions={value1=\"hi \" value2=" V("x") "}}}"},
    {"node_exists(x) and a", "and=and{value1=node_exists{node=" V("x") "} value2=" V("a") "}"},
};

// The opening parenthesis must follow the word at once, so a single space is already reported as
// the found character. Too few arguments fail where a comma is due, too many where the closing
// parenthesis is due. When the text runs out, the found part is empty.
const ParseErrorCase kSpecialFormErrors[] = {
    {"substr (x, 1)", "Syntax error: Expected ( in expression; found ' '"},
    {"substr(x)", "Syntax error: Expected , in expression; found ')'"},
    {"substr(x, 1, 2, 3)", "Syntax error: Expected ) in expression; found ','"},
    {"node_exists(a, b)", "Syntax error: Expected ) in expression; found ','"},
    {"node_exists x", "Syntax error: Expected ( in expression; found ' '"},
    {"sort(x y, 'm')", "Syntax error: Expected , in expression; found 'y'"},
    // Only a primary is read for sort's node: a leading "@" is left for the operators.
    {"sort(@x, 'm')", "Syntax error: Expected , in expression; found '@'"},
    {"sort(x{y}, 'm')", "Syntax error: Expected , in expression; found '{'"},
    {"print('a'", "Syntax error: Expected ) in expression; found ''"},
};

TEST_F(TarvicParseTest, SpecialCallForms) {
  EXPECT_TREES(kSpecialForms);
  EXPECT_ERRORS(kSpecialFormErrors);
}

// The choice is made while parsing: a tree built with the mode off has already lost the argument,
// and turning the mode on later cannot bring it back. The mode belongs to the whole process, so
// the test turns it off again for the tests that follow.
TEST_F(TarvicParseTest, DebugMessageKeepsItsArgumentOnlyInDebugMode) {
  SetProcessDebugMode(false);
  EXPECT_EQ(Parse("debug_message('at ' . x)"), "codenode=debug_message{message=\"\"}");
  SetProcessDebugMode(true);
  EXPECT_EQ(Parse("debug_message('at ' . x)"),
            "codenode=debug_message{message=concatenate{expressions={value1=\"at \" value2=" V("x") "}}}");
  SetProcessDebugMode(false);
}

// A question mark is an infix operator together with a brace, as in a?{b}, so a ? b stops at it.
// The closing bracket must match the opening one, which is why a[b} is refused at the brace. A
// quoted name on the left of = is looked up like a plain one.
const ParseErrorCase kExpressionErrors[] = {
    {"return 5", "Syntax error: Unknown operator in expression"},
    {"a +", "Syntax error: $lang_messages.ERROR_EXPECTED_VSI"},
    {"a{b", "Syntax error: Expected } in expression; found ''"},
    {"a[b}", "Syntax error: Expected ] in expression; found '}'"},
    {"a ? b", "Syntax error: Unknown operator in expression"},
    {"$zz", "Syntax error: $lang_messages.ERROR_UNKNOWN_VARIABLE"},
    {"'zz' = 1", "Syntax error: $lang_messages.ERROR_UNKNOWN_VARIABLE"},
    // "[" needs a built-in on its left.
    {"'abc'[0]", "Couldn't find node type"},
    // Outside a report filter "within" is no operator.
    {"page within 1", "Syntax error: Unknown operator in expression"},
};

TEST_F(TarvicParseTest, ExpressionErrors) {
  for (const ParseErrorCase& e : kExpressionErrors) {
    SCOPED_TRACE(e.text);
    std::string message = ParseError(e.text);
    // Compares just the start, so the table need not spell out how a message goes on. A message
    // shorter than the expected text still fails, since substr then returns all of it.
    EXPECT_EQ(message.substr(0, strlen(e.message)), e.message);
  }
}

// ---- Filter modes ----

class TarvicFilterModeTest : public TarvicParseTest {
 protected:
  // Field names are recognized through the current profile, so it must be in place before a filter
  // text is parsed. Asking for a path here creates its nodes. The database and log fields share no
  // name, so a test can tell which group a mode consults.
  void SetUp() override {
    TarvicParseTest::SetUp();
    ConfigNode* profile = new_ConfigNode_named(ts, nullptr, "profile");
    tc.gs->currentProfile = profile;
    for (const char* f : {"page", "hits"})
      profile->GetSubnode(ts, (std::string("database.fields.") + f).c_str(), false, false, true, false);
    for (const char* f : {"bytes", "host"})
      profile->GetSubnode(ts, (std::string("log.fields.") + f).c_str(), false, false, true, false);
  }
  // gtest runs this after a failed test too, so the table pointer is reset here although the test
  // that sets it also clears it. The profile has no parent to release it, and the global pointer
  // must not outlive the node.
  void TearDown() override {
    ts->currentDatabaseFilterTable = nullptr;
    delete_ConfigNode(ts, tc.gs->currentProfile);
    tc.gs->currentProfile = nullptr;
  }
};

#define DBF(name) "database_field_value{database_field_name=\"" name "\"}"

// A list after within repeats the test per value: page within 1 or 2 becomes or(within(page, 1),
// within(page, 2)), with the field in both. A third value wraps that pair in another or. An "and"
// ends the list, so in page within 'a' and hits > 5 the comparison is a condition of its own.
// matches labels its field database_field_name, where within uses value1.
const TreeCase kReportFilters[] = {
    {"page", "codenode=" DBF("page")},
    {"page within 1 or 2",
     "or=or{value1=within{value1=" DBF("page") " value2=1} value2=within{value1=" DBF("page") " value2=2}}"},
    {"page within 1 or 2 or 3",
     "or=or{value1=or{value1=within{value1=" DBF("page") " value2=1} value2=within{value1=" DBF("page")
     " value2=2}} value2=within{value1=" DBF("page") " value2=3}}"},
    {"page within 'a' and hits > 5",
     "and=and{value1=within{value1=" DBF("page") " value2=\"a\"} value2=numerical_greater_than{value1=" DBF("hits")
     " value2=5}}"},
    {"page matches '*.gif'", "matches=matches{database_field_name=" DBF("page") " pattern=\"*.gif\"}"},
    {"page matches_regexp '^/a'", "matches_regexp=matches_regexp{database_field_name=" DBF("page") " regexp=\"^/a\"}"},
    {"not (page matches 'x')",
     "codenode=not{expression=matches{database_field_name=" DBF("page") " pattern=\"x\"}}"},
    // Other names stay variables.
    {"x", "codenode=" V("x")},
};

// The filter operators test a database field and copy their left side once per value, so
// only a field may stand there: a within on a within would double the tree with every
// level of nesting.
const ParseErrorCase kReportFilterErrors[] = {
    {"(page within 1 or 2) within 3 or 4", "Syntax error: $lang_messages.ERROR_FILTER_OPERAND_NOT_FIELD"},
    {"(page matches 'a') matches 'b'", "Syntax error: $lang_messages.ERROR_FILTER_OPERAND_NOT_FIELD"},
    {"x matches_regexp '^a'", "Syntax error: $lang_messages.ERROR_FILTER_OPERAND_NOT_FIELD"},
    {"1 within 2", "Syntax error: $lang_messages.ERROR_FILTER_OPERAND_NOT_FIELD"},
    // "not" takes only a primary, so here it would stand where the field belongs.
    {"not page matches 'x' or hits == 1", "Syntax error: $lang_messages.ERROR_FILTER_OPERAND_NOT_FIELD"},
};

TEST_F(TarvicFilterModeTest, ReportFilterNamesAndOperators) {
  ParseOptions report;
  report.databaseFieldMode = true;
  EXPECT_TREES(kReportFilters, report);
  EXPECT_ERRORS(kReportFilterErrors, report);
  // Holds the operator of the last refused text, so this check depends on the table's order: its
  // final row is refused at matches. A new last row with another operator needs another value
  // here.
  EXPECT_EQ(tc.gs->volatileRoot->GetSubnode(ts, "filter_operator")->GetStringValue(ts), std::string("matches"));
}

const TreeCase kLogFilters[] = {
    {"bytes", "codenode=get_log_field{log_field_name=\"bytes\"}"},
    {"bytes = host . 'x'",
     "set_log_field=set_log_field{log_field_name=\"bytes\" set_value=concatenate{expressions={"
     "value1=get_log_field{log_field_name=\"host\"} value2=\"x\"}}}"},
    {"host .= '.example'",
     "set_log_field=set_log_field{log_field_name=\"host\" set_value=concatenate{expressions={"
     "value1=get_log_field{log_field_name=\"host\"} value2=\".example\"}}}"},
    {"a.bytes", "codenode=" V("a.bytes")},
    {"page", "codenode=" V("page")},  // a database field is no log field
};

TEST_F(TarvicFilterModeTest, LogFilterFieldsAndAssignments) {
  ParseOptions log;
  log.logFieldMode = true;
  EXPECT_TREES(kLogFilters, log);
  // Compound assignments would write a variable named after the field: refused.
  const ParseErrorCase errors[] = {
      {"bytes += 1", "Syntax error: The operator += cannot change a log field or a database filter cell; write the assignment out with ="},
      {"bytes++", "Syntax error: The operator ++ cannot change a log field or a database filter cell; write the assignment out with ="},
  };
  EXPECT_ERRORS(errors, log);
  // Without the mode the field's name is an ordinary (here unknown) variable.
  EXPECT_EQ(ParseError("bytes"), "Syntax error: $lang_messages.ERROR_UNKNOWN_VARIABLE");
}

// The tree text for a cell of the current row. The flag is pasted in as text: "true" for a bare
// field name or thisrow, "false" for thisrowraw.
#define CELL(column, convert) \
  "get_database_filter_cell{column_name=\"" column "\" convert_itemnums=" convert "}"

// A bare field name gives the same tree as thisrow with that column. A row number selects the
// rownum_colname types, as in thistable[5]{'page'} with row_number=5. On the left of = the get
// node gives way to its set counterpart with the same row, column and flag. The right side is read
// as usual, so thisrow{'hits'} = hits + 1 reads the cell, adds 1 and writes it back.
const TreeCase kDatabaseFilters[] = {
    {"page", "codenode=" CELL("page", "true")},
    {"thisrow{'hits'}", "codenode=" CELL("hits", "true")},
    {"thisrowraw{'hits'}", "codenode=" CELL("hits", "false")},
    {"thistable[5]{'page'}",
     "codenode=get_database_filter_cell_rownum_colname{row_number=5 column_name=\"page\" convert_itemnums=true}"},
    {"thistableraw[1]{'page'}",
     "codenode=get_database_filter_cell_rownum_colname{row_number=1 column_name=\"page\" convert_itemnums=false}"},
    {"thisrownum", "codenode=get_database_filter_current_rownum{}"},
    {"number_of_rows", "codenode=get_database_filter_num_rows{}"},
    {"first_rownum", "codenode=get_database_filter_first_rownum{}"},
    {"thisrow{'hits'} = hits + 1",
     "set_database_filter_cell=set_database_filter_cell{column_name=\"hits\" set_value=add{value1=" CELL("hits", "true")
     " value2=1} convert_itemnums=true}"},
    {"thistable[2]{'page'} = 'x'",
     "set_database_filter_cell_rownum_colname=set_database_filter_cell_rownum_colname{row_number=2 "
     "column_name=\"page\" set_value=\"x\" convert_itemnums=true}"},
    {"x", "codenode=" V("x")},
};

// This mode is switched on by the thread's table pointer and not by a ParseOptions field, so the
// pointer must be set before the first parse.
TEST_F(TarvicFilterModeTest, DatabaseFilterWordsAndCells) {
  ts->currentDatabaseFilterTable = reinterpret_cast<Table*>(this);  // only tested for null
  EXPECT_TREES(kDatabaseFilters);
  const ParseErrorCase errors[] = {
      {"page .= 'x'", "Syntax error: The operator .= cannot change a log field or a database filter cell; write the assignment out with ="},
      {"thisrow{'hits'} += 1", "Syntax error: The operator += cannot change a log field or a database filter cell; write the assignment out with ="},
      {"page--", "Syntax error: The operator -- cannot change a log field or a database filter cell; write the assignment out with ="},
  };
  EXPECT_ERRORS(errors);
  // A cell without its column cannot be assigned.
  EXPECT_EQ(ParseError("thisrow = 1").substr(0, 22), "Couldn't find node col");
  ts->currentDatabaseFilterTable = nullptr;
  EXPECT_EQ(ParseError("thisrow"), "Syntax error: $lang_messages.ERROR_UNKNOWN_VARIABLE");
}

// The texts break off with parts already read, such as a target and half a sum, or a complete set
// of arguments. The parser has to release those nodes when it gives up.
TEST_F(TarvicParseTest, FailedExpressionsGiveTheirNodesBack) {
  const char* bad[] = {"x = y + ", "a{b; c", "substr(x, 1, 2, 3)", "x += (a; b", "@n .= (1"};
  for (const char* text : bad) ParseError(text);
  // Counted after one round, because a failure can leave details such as volatile's
  // assignment_operator in nodes that stay. Later rounds find them in place, so a rising count
  // means lost nodes.
  int64_t before = NodesInUse();
  for (int i = 0; i < 100; i++) {
    for (const char* text : bad) ParseError(text);
  }
  EXPECT_EQ(NodesInUse(), before);
}

}  // namespace

// This source's own macros end here (a unity build compiles the next source after it).
#undef V
