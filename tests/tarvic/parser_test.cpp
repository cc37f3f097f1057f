// The Tarvic parser's frame: code trees of plain calls, names, literals and statement
// lists (golden table of text -> printed tree), comments and line counting, the syntax
// errors with their position and message, the position report, the keyword map and the
// shared built-in table, variable resolution and the parser's hygiene (no growth after
// failed parses, no locals leaking between texts).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "code_tree_text.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "percent_decode.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/config_node_parse.h"
#include "tarvic/parser_internal.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_function_map.h"
#include "test_support.h"

namespace {

// A syntax error as the thread's error stream holds it before registration: the message,
// the report's header (a message key) and the report's body (percent-encoded there,
// decoded here, as registration shows it).
struct SyntaxFailure {
  std::string message;
  std::string header;
  std::string body;
  int64_t offset = -1;
  int64_t line = -1;
};

class ParserTest : public ::testing::Test {
 protected:
  TestContext tc;
  ThreadStruct* ts = tc.ts;
  ConfigNode* source = nullptr;

  void SetUp() override {
    GlobalsStruct* gs = tc.gs;
    gs->root = new_ConfigNode_named(ts, nullptr, "root");
    gs->volatileRoot = new_ConfigNode_named(ts, nullptr, "volatile");
    for (const char* name : {"a", "b", "c", "n", "t", "u", "x", "y", "v"})
      new_ConfigNode_child_with_value(ts, gs->root, name, true, true, "root value");
    source = new_ConfigNode_named(ts, nullptr, "test_code");
    ts->sourceFileNode = source;
    ts->sourceFileLine = 1;
    SetParsingDebugFlag(false);
  }

  // Parses text as a statement list; returns the printed tree and leaves the rest of the
  // text in *rest.
  std::string Parse(const char* text, std::string* rest = nullptr, bool lines = false) {
    ts->sourceFileLine = 1;
    ParseCursor pc(text);
    ConfigNode* tree = nullptr;
    try {
      tree = ParseInfixStatements(ts, &pc);
    } catch (const sstring&) {
      std::string raw = ts->errorStream->str();
      ts->ClearError();
      ADD_FAILURE() << "error for: " << text << " -> " << DecodePercents(raw);
      return "<error>";
    }
    std::string printed = CodeTreeText(ts, tree, lines);
    delete_ConfigNode(ts, tree);
    if (rest != nullptr) *rest = pc.cursor;
    return printed;
  }

  SyntaxFailure ParseFailing(const char* text, ConfigNode* parsingNode = nullptr,
                             bool fromRequest = false) {
    ts->sourceFileLine = 1;
    ParseCursor pc(text, parsingNode);
    pc.refuseParseTimeCode = fromRequest ? 1 : 0;
    SyntaxFailure f;
    try {
      ConfigNode* tree = ParseInfixStatements(ts, &pc);
      ADD_FAILURE() << "no error for: " << text << " -> " << CodeTreeText(ts, tree);
      delete_ConfigNode(ts, tree);
      return f;
    } catch (const sstring&) {
    }
    std::string raw = ts->errorStream->str();
    ts->ClearError();
    const std::string headerStart = "<br /><br />\n\n";
    size_t h = raw.find(headerStart);
    if (h == std::string::npos) {
      f.message = DecodePercents(raw);
    } else {
      f.message = DecodePercents(raw.substr(0, h));
      size_t bodyStart = raw.find("\n\n", h + headerStart.size());
      f.header = raw.substr(h + headerStart.size(), bodyStart + 2 - h - headerStart.size());
      f.body = DecodePercents(raw.substr(bodyStart + 2));
    }
    f.offset = pc.cursor - text;
    f.line = ts->sourceFileLine;
    return f;
  }

  std::string VolatileValue(const char* name) {
    ConfigNode* n = tc.gs->volatileRoot->GetSubnode(ts, name, false, false, false, false);
    return n == nullptr ? "<missing>" : n->GetStringValue(ts);
  }

  int64_t NodesInUse() {
    int64_t carved = static_cast<int64_t>(ts->nodeBlocks.size()) * kConfigNodeBlockSize -
                     (ts->nodeBlockSize - ts->nextNodeIndex);
    return carved - static_cast<int64_t>(ts->freeNodes.size());
  }
};

// ---- Golden table: text -> printed code tree ----

struct GoldenCase {
  const char* text;
  const char* tree;
  const char* rest;  // text left at the cursor
};

const GoldenCase kGolden[] = {
    // Names and literals.
    {"x", R"(codenode=variable_value{variable_name="x"})", ""},
    {"a.b.c", R"(codenode=variable_value{variable_name="a.b.c"})", ""},
    {"v.format", R"(codenode=variable_value{variable_name="v.format"})", ""},
    {"a.length", R"(codenode=variable_value{variable_name="a.length"})", ""},
    {R"("a\"b")", R"(codenode="a\"b")", ""},
    {R"('a\tb')", R"(codenode="a\\tb")", ""},
    {R"(`x\\`)", R"(codenode="x\\")", ""},
    {R"("l1\nl2\r")", R"(codenode="l1\nl2\r")", ""},
    {R"('say "hi" `now`')", R"(codenode="say \"hi\" `now`")", ""},
    // Texts with and without escapes, short and past the inline length, and what
    // follows the closing quote.
    {"''", R"(codenode="")", ""},
    {R"('\\')", R"(codenode="\\")", ""},
    {R"('a\'')", R"(codenode="a'")", ""},
    {"'0123456789012345678901234567890123456789'", R"(codenode="0123456789012345678901234567890123456789")", ""},
    {R"('0123456789012345678901234567890123456789\n0123456789')",
     R"(codenode="0123456789012345678901234567890123456789\n0123456789")", ""},
    {"'a' )", R"(codenode="a")", ")"},
    // A run of digits is an int64 up to 2147483647 and a float above it.
    {"2147483647", "codenode=2147483647", ""},
    {"0002147483647", "codenode=2147483647", ""},
    {"2147483648", "codenode=f:2147483648", ""},
    {"9223372036854775807", "codenode=f:9.2233720368547758e+18", ""},
    {"99999999999999999999999", "codenode=f:9.9999999999999992e+22", ""},
    {"1.", "codenode=f:1", ""},
    {".5", "codenode=f:0.5", ""},
    {"1.2.3", "codenode=f:1.2", ""},
    {".", "codenode=f:0", ""},
    {"true", "codenode=true", ""},
    {"false#c\n", "codenode=false", ""},
    {"null", "codenode=null", ""},
    {")", R"(codenode="")", ")"},
    {"=}", R"(codenode="")", "=}"},
    // Statement lists.
    {"x;", R"(concatenate=concatenate{expressions={value1=variable_value{variable_name="x"}}})", ""},
    {"a; b; c",
     R"(concatenate=concatenate{expressions={value1=variable_value{variable_name="a"} )"
     R"(value1=variable_value{variable_name="b"} value1=variable_value{variable_name="c"}}})",
     ""},
    {"a;\n b;\n", R"(concatenate=concatenate{expressions={value1=variable_value{variable_name="a"} )"
                  R"(value1=variable_value{variable_name="b"}}})",
     ""},
    // A statement not followed by ";" ends the list; the caller deals with the rest.
    {"a; b ]", R"(concatenate=concatenate{expressions={value1=variable_value{variable_name="a"} )"
               R"(value1=variable_value{variable_name="b"}}})",
     "]"},
    {"a; b else c", R"(concatenate=concatenate{expressions={value1=variable_value{variable_name="a"} )"
                    R"(value1=variable_value{variable_name="b"}}})",
     "else c"},
    {"(a; b;)", R"(concatenate=concatenate{expressions={value1=variable_value{variable_name="a"} )"
                R"(value1=variable_value{variable_name="b"}}})",
     ""},
    {"(x)", R"(codenode=variable_value{variable_name="x"})", ""},
    {"a; (b)}", R"(concatenate=concatenate{expressions={value1=variable_value{variable_name="a"} )"
                R"(value1=variable_value{variable_name="b"}}})",
     "}"},
    {"x # note =}", R"(codenode=variable_value{variable_name="x"})", "=}"},
    // Plain calls, one or more from every group of built-ins.
    {"length(x)", R"(codenode=length{string=variable_value{variable_name="x"}})", ""},
    {"now()", "codenode=now{}", ""},
    {"sin(1)", "codenode=sin{x=1}", ""},
    {"atan2(1, 2)", "codenode=atan2{x=1 y=2}", ""},
    {"starts_with( a , b )",
     R"(codenode=starts_with{value1=variable_value{variable_name="a"} value2=variable_value{variable_name="b"}})",
     ""},
    {"length#c\n(x)", R"(codenode=length{string=variable_value{variable_name="x"}})", ""},
    {"length#*c*#(x)", R"(codenode=length{string=variable_value{variable_name="x"}})", ""},
    {"length( #* before *# x # after\n)", R"(codenode=length{string=variable_value{variable_name="x"}})",
     ""},
    {"length(lowercase('A'))", R"(codenode=length{string=lowercase{value1="A"}})", ""},
    {"length((a; b))",
     R"(codenode=length{string=concatenate{expressions={value1=variable_value{variable_name="a"} )"
     R"(value1=variable_value{variable_name="b"}}}})",
     ""},
    {"length(x) ; now()", R"(concatenate=concatenate{expressions={value1=length{string=variable_value{variable_name="x"}} )"
                          R"(value1=now{}}})",
     ""},
    {"length()", R"(codenode=length{string=""})", ""},
    {"get_database_filter_cell('page', true)",
     R"(codenode=get_database_filter_cell{column_name="page" convert_itemnums=true})", ""},
    {"contains('abc', 'b')", R"(codenode=contains{container="abc" substring="b"})", ""},
    {"replace_all(a, 'x', '')",
     R"(codenode=replace_all{container=variable_value{variable_name="a"} substring="x" replace_with=""})", ""},
    {"set_subnode_value(n, 's', 1)", R"(codenode=set_subnode_value{node=variable_value{variable_name="n"} subnode_name="s" set_value=1})",
     ""},
    {"new_node()", "codenode=new_node{}", ""},
    {"authenticate('u', 'p', false)", R"(codenode=authenticate{username="u" password="p" verify_only=false})",
     ""},
    {"move_file('a', 'b')", R"(codenode=move_file{source_pathname="a" destination_pathname="b"})", ""},
    {"echo('hello')", R"(codenode=echo{message="hello"})", ""},
    {"format(1.5, 'integer')", R"(codenode=format{format_value=f:1.5 format_type="integer"})", ""},
    {"table_set_cell_value(t, 0, 1, 'v')",
     R"(codenode=table_set_cell_value{table=variable_value{variable_name="t"} row_num=0 column_num=1 setValue="v"})",
     ""},
    {"epoc_to_date_time(0)", "codenode=epoc_to_date_time{epoc=0}", ""},
    {"add_line_to_image(1, 2, 3, 4, 5, 6)",
     "codenode=add_line_to_image{image_id=1 color=2 x1=3 y1=4 x2=5 y2=6}", ""},
    {"copy_image_resampled(1,2,3,4,5,6,7,8,9,10)",
     "codenode=copy_image_resampled{dest_image_id=1 src_image_id=2 destx=3 desty=4 srcx=5 srcy=6 "
     "destw=7 desth=8 srcw=9 srch=10}",
     ""},
    {"query_geoip('1.2.3.4', 'city')", R"(codenode=query_geoip{ip="1.2.3.4" parameter="city"})", ""},
    {"get_user_agent_info(u)", R"(codenode=get_user_agent_info{user_agent=variable_value{variable_name="u"}})",
     ""},
    {"current_log_line()", "codenode=current_log_line{}", ""},
    {"exec('e', 'o', true)", R"(codenode=exec{executable="e" options="o" wait=true})", ""},
};

TEST_F(ParserTest, GoldenTrees) {
  for (const GoldenCase& g : kGolden) {
    SCOPED_TRACE(g.text);
    std::string rest;
    EXPECT_EQ(Parse(g.text, &rest), g.tree);
    EXPECT_EQ(rest, g.rest);
  }
}

TEST_F(ParserTest, SameTextGivesEqualTrees) {
  const char* text = "a; length(x); sin(1.5)";
  EXPECT_EQ(Parse(text), Parse(text));
}

// Every plain built-in of the shared table parses with its parameters, named and ordered
// as the table says (the contract with the interpreter).
TEST_F(ParserTest, EveryPlainBuiltinTakesItsParametersInOrder) {
  int plain = 0;
  for (int number = 0; number < kTarvicBuiltinCount; number++) {
    const TarvicBuiltinInfo& b = GetTarvicBuiltin(number);
    if (b.form != TarvicCallForm::kPlain) continue;
    plain++;
    std::string text = std::string(b.name) + "(";
    std::string expected = std::string("codenode=") + b.name + "{";
    for (int i = 0; i < b.parameterCount; i++) {
      text += (i ? ", " : "") + std::to_string(i + 10);
      expected += std::string(i ? " " : "") + b.parameters[i] + "=" + std::to_string(i + 10);
    }
    text += ")";
    expected += "}";
    EXPECT_EQ(Parse(text.c_str()), expected);
  }
  EXPECT_EQ(plain, 211);
}

// ---- Comments and line counting ----

struct LineCase {
  const char* text;
  const char* tree;  // printed with the source line of every node
  int64_t endLine;   // sourceFileLine after the parse
};

const LineCase kLines[] = {
    {"a; # note\r\nb", R"(concatenate@1=concatenate{expressions@1={value1@1=variable_value{variable_name@1="a"} )"
                       R"(value1@2=variable_value{variable_name@2="b"}}})",
     2},
    {"a;\r\nb", R"(concatenate@1=concatenate{expressions@1={value1@1=variable_value{variable_name@1="a"} )"
                R"(value1@2=variable_value{variable_name@2="b"}}})",
     2},
    // A lone CR ends a line comment (and counts), but is only a blank elsewhere.
    {"a; #c\rb", R"(concatenate@1=concatenate{expressions@1={value1@1=variable_value{variable_name@1="a"} )"
                 R"(value1@2=variable_value{variable_name@2="b"}}})",
     2},
    {"a;\rb", R"(concatenate@1=concatenate{expressions@1={value1@1=variable_value{variable_name@1="a"} )"
              R"(value1@1=variable_value{variable_name@1="b"}}})",
     1},
    {"#* one\ntwo\nthree *# x", R"(codenode@3=variable_value{variable_name@3="x"})", 3},
    {"#*# x", R"(codenode@1=variable_value{variable_name@1="x"})", 1},
    {"#* a *#  #* b *#\n\n x", R"(codenode@3=variable_value{variable_name@3="x"})", 3},
    {"x #* never closed\n\n", R"(codenode@1=variable_value{variable_name@1="x"})", 3},
    {"a;\n\n# comment\nb;\n", R"(concatenate@1=concatenate{expressions@1={value1@1=variable_value{variable_name@1="a"} )"
                              R"(value1@4=variable_value{variable_name@4="b"}}})",
     5},
    {"sin(\n#*\n*#1)", "codenode@1=sin{x@3=1}", 3},
};

TEST_F(ParserTest, CommentsAndLineCounts) {
  for (const LineCase& c : kLines) {
    SCOPED_TRACE(c.text);
    std::string rest;
    EXPECT_EQ(Parse(c.text, &rest, true), c.tree);
    EXPECT_EQ(ts->sourceFileLine, c.endLine);
    EXPECT_EQ(rest, "");
  }
  // Newlines inside a quoted literal are text, not lines.
  EXPECT_EQ(Parse("echo(\"a\nb\")", nullptr, true), R"(codenode@1=echo{message@1="a\nb"})");
  EXPECT_EQ(ts->sourceFileLine, 1);
}

TEST_F(ParserTest, SkipOperationsDifferOnLeadingBlanks) {
  const char* text = "a # note\r\nb";
  ParseCursor pc(text);
  pc.cursor = text + 1;
  ts->sourceFileLine = 1;
  ts->SkipComments(&pc);
  EXPECT_EQ(pc.cursor, text + 1);  // a blank comes first: nothing to skip
  ts->SkipWhitespaceAndComments(&pc);
  EXPECT_EQ(*pc.cursor, 'b');
  EXPECT_EQ(ts->sourceFileLine, 2);

  const char* blocks = "#* one *#  #* two\n *#  \n x";
  ParseCursor bc(blocks);
  ts->SkipComments(&bc);  // block comments take the blanks after them
  EXPECT_EQ(*bc.cursor, 'x');
  EXPECT_EQ(ts->sourceFileLine, 4);

  const char* open = "#* no end";
  ParseCursor oc(open);
  ts->SkipComments(&oc);
  EXPECT_EQ(*oc.cursor, 0);
}

// ---- Parse debugging ----

TEST_F(ParserTest, ParseDebugNodesNameSourceAndLine) {
  SetParsingDebugFlag(true);
  EXPECT_EQ(Parse("a;\nb"),
            R"(concatenate=concatenate{expressions={parsedebug=debug_message{message="Running code from test_code:1\n"} )"
            R"(value1=variable_value{variable_name="a"} )"
            R"(parsedebug=debug_message{message="Running code from test_code:1\n"} )"
            R"(value1=variable_value{variable_name="b"} )"
            R"(parsedebug=debug_message{message="Running code from test_code:2\n"}}})");
  // A single statement costs no extra node, debugging or not.
  EXPECT_EQ(Parse("x"), R"(codenode=variable_value{variable_name="x"})");
  SetParsingDebugFlag(false);
}

TEST_F(ParserTest, AppendStatementJoinsParts) {
  ConfigNode* root = nullptr;
  for (const char* text : {"p1", "p2", "p3"}) ts->AppendStatement(&root, new_string_value_node(ts, text));
  EXPECT_EQ(CodeTreeText(ts, root),
            R"(concatenate=concatenate{expressions={untitleds="p1" untitleds="p2" untitleds="p3"}})");
  delete_ConfigNode(ts, root);

  // A first part that is itself a list receives the later parts in its own list.
  ParseCursor pc("a; b");
  root = ParseInfixStatements(ts, &pc);
  ts->AppendStatement(&root, new_string_value_node(ts, "p2"));
  EXPECT_EQ(CodeTreeText(ts, root),
            R"(concatenate=concatenate{expressions={value1=variable_value{variable_name="a"} )"
            R"(value1=variable_value{variable_name="b"} untitleds="p2"}})");
  delete_ConfigNode(ts, root);
}

// ---- Syntax errors: message, position and report ----

struct ErrorCase {
  const char* text;
  const char* message;  // as shown: "%XX" decoded
  int64_t offset;       // where the cursor stood
  int64_t line;
};

const ErrorCase kErrors[] = {
    {"", "Syntax error: $lang_messages.ERROR_EXPECTED_VSI", 0, 1},
    {"  # only a comment\n #* and a block *#", "Syntax error: $lang_messages.ERROR_EXPECTED_VSI", 37, 2},
    {"a; ;", "Syntax error: $lang_messages.ERROR_EXPECTED_VSI", 3, 1},
    {"x y", "Syntax error: Unknown operator in expression", 2, 1},
    {"a;\nb c", "Syntax error: Unknown operator in expression", 5, 2},
    {"now( )", "Syntax error: Expected ) in expression; found ' '", 4, 1},
    {"length (x)", "Syntax error: Expected ( in expression; found ' '", 6, 1},
    {"format = 1", "Syntax error: Expected ( in expression; found ' '", 6, 1},
    {"length(x, y)", "Syntax error: Expected ) in expression; found ','", 8, 1},
    {"atan2(x)", "Syntax error: Expected , in expression; found ')'", 7, 1},
    {"length(x; y)", "Syntax error: Expected ) in expression; found ';'", 8, 1},
    {"length(x", "Syntax error: Expected ) in expression; found ''", 8, 1},
    {"sin(\n1\n", "Syntax error: Expected ) in expression; found ''", 7, 3},
    {"echo('$x {= y =}", "Syntax error: Missing closing ' in expression \"'$x {= y =}\"\n", 16, 1},
    {"zz", "Syntax error: $lang_messages.ERROR_UNKNOWN_VARIABLE", 2, 1},
    {"length(x, zz)", "Syntax error: Expected ) in expression; found ','", 8, 1},
    {"length(zz)", "Syntax error: $lang_messages.ERROR_UNKNOWN_VARIABLE", 9, 1},
    {"(a; b", "Syntax error: Expected ) in expression; found ''", 5, 1},
    {"x ~", "Syntax error: Unknown operator in expression", 2, 1},
    // A subroutine's body is parsed where it is defined, whether or not anything calls
    // it: a fault in it is reported at load, at its own line, and the names in it resolve
    // against what is defined at that point of the text, not at the first call.
    {"subroutine(never,\n  1 +\n  x y);\n'done'", "Syntax error: Unknown operator in expression", 28, 3},
    {"subroutine(early, later);\nsubroutine(later, 1);\nearly",
     "Syntax error: $lang_messages.ERROR_UNKNOWN_VARIABLE", 23, 1},
    {"subroutine(never, 'abc);\n1", "Syntax error: Missing closing ' in expression \"'abc);\n1\"\n", 26, 1},
};

TEST_F(ParserTest, SyntaxErrorsNameMessageAndPosition) {
  for (const ErrorCase& e : kErrors) {
    SCOPED_TRACE(e.text);
    SyntaxFailure f = ParseFailing(e.text);
    EXPECT_EQ(f.message, e.message);
    EXPECT_EQ(f.offset, e.offset);
    EXPECT_EQ(f.line, e.line);
    EXPECT_EQ(f.header, "$lang_messages.ERROR_WHILE_PARSING:\n\n");
  }
  // ")" at the top is not an error by itself: the caller gets the rest.
  std::string rest;
  EXPECT_EQ(Parse("x)", &rest), R"(codenode=variable_value{variable_name="x"})");
  EXPECT_EQ(rest, ")");
}

TEST_F(ParserTest, ErrorParametersAreSetForTheLanguageTexts) {
  ParseFailing("a; ~");
  EXPECT_EQ(VolatileValue("p"), "~");
  ParseFailing("");
  EXPECT_EQ(VolatileValue("p"), "");
  ParseFailing("a; zz");
  EXPECT_EQ(VolatileValue("variable_name"), "zz");
  EXPECT_EQ(VolatileValue("parsing_location"), "expression");
  ConfigNode* holder = new_ConfigNode_named(ts, nullptr, "holder");
  SyntaxFailure f = ParseFailing("x y", holder);
  EXPECT_EQ(f.header, "$lang_messages.ERROR_WHILE_PARSING_NODE:\n\n");
  EXPECT_EQ(VolatileValue("parsing_node"), "holder");
  ParseFailing("x y");
  EXPECT_EQ(VolatileValue("parsing_node"), "");
  delete_ConfigNode(ts, holder);
}

struct ReportCase {
  const char* text;
  const char* body;
};

const ReportCase kReports[] = {
    // The error on the third of five lines: all five, the marker under the position.
    {"a;\nb;\nc d;\ne;\nf", "<hr>\n<pre>\na;\nb;\nc d;\n  ^\ne;\nf</pre><hr>\n"},
    // Two lines before and two after; the excerpt starts on a line end.
    {"a;\nb;\nc;\nx y;\na;\nb;\nc", "<hr>\n<pre>\nb;\nc;\nx y;\n  ^\na;\nb;</pre><hr>\n"},
    {"a;\r\nb;\r\nc;\r\nx y;\r\na;\r\nb;\r\nc",
     "<hr>\n<pre>\r\nb;\r\nc;\r\nx y;\r\n  ^\na;\r\nb;</pre><hr>\n"},
    // The only line: a newline, the line, then the marker.
    {"x y", "<hr>\n<pre>\nx y\n  ^\n</pre><hr>\n"},
    {"\tx y", "<hr>\n<pre>\n\tx y\n\t  ^\n</pre><hr>\n"},
    // At the end of the text, on a line feed, on the first character: no marker.
    {"length(x", "<hr>\n<pre>\nlength(x</pre><hr>\n"},
    {"now(\n)", "<hr>\n<pre>\nnow(\n)</pre><hr>\n"},
    {", x", "<hr>\n<pre>\n, x</pre><hr>\n"},
    // Markup and backslashes are written safely; "$" is shown, never evaluated.
    {R"(length(x, "<a>\$y"))", "<hr>\n<pre>\nlength(x, \"&lt;a&gt;\\\\$y\")\n        ^\n</pre><hr>\n"},
    // Line ends at the very start of the text: the excerpt starts there and no earlier.
    {"\r\n*", "<hr>\n<pre>\r\n*</pre><hr>\n"},
    {"\r\n\r\n*", "<hr>\n<pre>\r\n\r\n*</pre><hr>\n"},
    {"\n*", "<hr>\n<pre>\n*</pre><hr>\n"},
    {"\r\nx y", "<hr>\n<pre>\r\nx y\n  ^\n</pre><hr>\n"},
};

TEST_F(ParserTest, PositionReportShowsExcerptAndMarker) {
  for (const ReportCase& r : kReports) {
    SCOPED_TRACE(r.text);
    // A heap copy of exactly the text, so that reading outside it is caught.
    std::vector<char> text(r.text, r.text + strlen(r.text) + 1);
    EXPECT_EQ(ParseFailing(text.data()).body, r.body);
  }
}

// ---- Mode 2 (identifiers) ----

TEST_F(ParserTest, IdentifierModeReadsNamesAndRefusesLiterals) {
  const char* text = "abc.d_1# c\n rest";
  ParseCursor pc(text);
  ConfigNode* n = ts->ParseExpression(&pc, kParseLevelAll, kParseIdentifier);
  EXPECT_EQ(CodeTreeText(ts, n), R"(codenode="abc.d_1")");
  EXPECT_EQ(std::string(pc.cursor), " rest");
  delete_ConfigNode(ts, n);

  ParseCursor empty("-x");
  n = ts->ParseExpression(&empty, kParseLevelAll, kParseIdentifier);
  EXPECT_EQ(CodeTreeText(ts, n), R"(codenode="")");
  EXPECT_EQ(empty.cursor[0], '-');
  delete_ConfigNode(ts, n);

  for (const char* bad : {"'x'", "12", "true", "null", "(a)", ".5"}) {
    SCOPED_TRACE(bad);
    ParseCursor bc(bad);
    try {
      ConfigNode* r = ts->ParseExpression(&bc, kParseLevelAll, kParseIdentifier);
      ADD_FAILURE() << CodeTreeText(ts, r);
    } catch (const sstring&) {
      std::string raw = ts->errorStream->str();
      EXPECT_EQ(raw.substr(0, raw.find("<br")), "Syntax error: Expected identifier");
      ts->ClearError();
    }
  }
}

TEST_F(ParserTest, PrimaryOnlyModeLeavesOperators) {
  ParseCursor pc("x  y");
  ConfigNode* n = ts->ParseExpression(&pc, kParseLevelAll, kParsePrimaryOnly);
  EXPECT_EQ(CodeTreeText(ts, n), R"(codenode=variable_value{variable_name="x"})");
  EXPECT_EQ(std::string(pc.cursor), "y");
  delete_ConfigNode(ts, n);
}

// ---- Hygiene: failed parses, parse-local context, request text ----

TEST_F(ParserTest, FailedParsesGiveTheirNodesBack) {
  // Warm up: the volatile error parameters are made by the first failures.
  ParseFailing("length(lowercase(x), y)");
  ParseFailing("a; b; length(now(), 1)");
  ParseFailing("(a; b; c");
  int64_t before = NodesInUse();
  for (int i = 0; i < 300; i++) {
    ParseFailing("length(lowercase(x), y)");
    ParseFailing("a; b; length(now(), 1)");
    ParseFailing("(a; b; c");
  }
  EXPECT_EQ(NodesInUse(), before);
}

TEST_F(ParserTest, LocalsOfOneTextAreUnknownToTheNext) {
  // A context left from an earlier text is set aside for the parse and put back after.
  ConfigNode* stale = new_ConfigNode_named(ts, nullptr, "parse_local_context");
  new_ConfigNode_child(ts, stale, "zz", true, true);
  ts->parseLocalContext = stale;
  SyntaxFailure f = ParseFailing("zz");
  EXPECT_EQ(f.message, "Syntax error: $lang_messages.ERROR_UNKNOWN_VARIABLE");
  EXPECT_EQ(ts->parseLocalContext, stale);
  EXPECT_EQ(ts->parseDepth, 0);

  // Outside a parse the locals are not a scope at all; inside one they come before the
  // configuration.
  ConfigNode* rootX = tc.gs->root->GetSubnode(ts, "x", false, false, false, false);
  ConfigNode* localX = new_ConfigNode_child(ts, stale, "x", true, true);
  EXPECT_EQ(ts->ResolveVariableName(nullptr, "x", nullptr, false, nullptr), rootX);
  ts->parseDepth = 1;
  EXPECT_EQ(ts->ResolveVariableName(nullptr, "x", nullptr, false, nullptr), localX);
  ts->parseDepth = 0;
  ts->parseLocalContext = nullptr;
  delete_ConfigNode(ts, stale);
}

TEST_F(ParserTest, RequestTextMayNotRunCodeWhileParsed) {
  SyntaxFailure f = ParseFailing("include 'x'", nullptr, true);
  EXPECT_EQ(f.message, "Syntax error: 'include' is not allowed in this text");
  f = ParseFailing("a; subroutine(f(), 1)", nullptr, true);
  EXPECT_EQ(f.message, "Syntax error: 'subroutine' is not allowed in this text");
  // Plain calls are not affected.
  ParseCursor pc("length(x)");
  pc.refuseParseTimeCode = 1;
  ConfigNode* n = ParseInfixStatements(ts, &pc);
  EXPECT_EQ(CodeTreeText(ts, n), R"(codenode=length{string=variable_value{variable_name="x"}})");
  delete_ConfigNode(ts, n);
}

TEST_F(ParserTest, TemporarySourceIsNamedAfterItsPurpose) {
  ts->sourceFileNode = nullptr;
  {
    TemporaryParseSource temporary(ts, "message_text");
    ASSERT_NE(ts->sourceFileNode, nullptr);
    // Errors and tracebacks show the source's file pathname: its name, for a node that
    // hangs nowhere.
    EXPECT_STREQ(ts->sourceFileNode->GetFilePathname(ts).text, "message_text");
    EXPECT_EQ(ts->sourceFileLine, 1);
    ParseCursor pc("x");
    ConfigNode* tree = ParseInfixStatements(ts, &pc);
    EXPECT_STREQ(tree->sourceNode->GetName(), "message_text");
    delete_ConfigNode(ts, tree);
  }
  EXPECT_EQ(ts->sourceFileNode, nullptr);
  // A thread that already has a source keeps it.
  ts->sourceFileNode = source;
  {
    TemporaryParseSource kept(ts, "message_text");
    EXPECT_EQ(ts->sourceFileNode, source);
  }
  EXPECT_EQ(ts->sourceFileNode, source);
}

TEST_F(ParserTest, NullSourceNodeIsAnInternalError) {
  ts->sourceFileNode = nullptr;
  ParseCursor pc("x");
  EXPECT_THROW(ParseInfixStatements(ts, &pc), sstring);
  EXPECT_EQ(ts->errorStream->str(), "Internal: sourceFileNode=NULL during ConfigNode::ParseInfixStatements()");
  EXPECT_EQ(pc.cursor[0], 'x');
  ts->ClearError();
}

// ---- Keyword map and the shared built-in table ----

TEST(TarvicKeywords, MapHoldsTheReservedWordsByKind) {
  TestContext tc;
  ThreadStruct* ts = tc.ts;
  EXPECT_NE(ts->LookupParserKeyword("length", 6), 0);
  EXPECT_EQ(GetReservedWordCount(), 243);

  int counts[5] = {0, 0, 0, 0, 0};
  for (int number = 1; number <= GetReservedWordCount(); number++) {
    const ReservedWord& w = GetReservedWord(number);
    counts[static_cast<int>(w.kind)]++;
    EXPECT_EQ(ts->LookupParserKeyword(w.word, static_cast<int64_t>(strlen(w.word))), number) << w.word;
  }
  EXPECT_EQ(counts[static_cast<int>(ReservedWordKind::kTypeWord)], 7);
  EXPECT_EQ(counts[static_cast<int>(ReservedWordKind::kStatement)], 10);
  EXPECT_EQ(counts[static_cast<int>(ReservedWordKind::kSubroutine)], 1);
  EXPECT_EQ(counts[static_cast<int>(ReservedWordKind::kSpecialForm)], 14);
  EXPECT_EQ(counts[static_cast<int>(ReservedWordKind::kPlainCall)], 211);

  // Words read by their letters, other spellings and dotted words are not reserved.
  for (const char* w : {"not", "true", "false", "null", "and", "or", "eq", "matches",
                        "matches_regexp", "within", "then", "else", "Length", "a.length",
                        "length2", "thisrow"})
    EXPECT_EQ(ts->LookupParserKeyword(w, static_cast<int64_t>(strlen(w))), 0) << w;
  // Only the first length bytes count.
  EXPECT_NE(ts->LookupParserKeyword("length(x)", 6), 0);

  const ReservedWord& print = GetReservedWord(ts->LookupParserKeyword("print", 5));
  EXPECT_EQ(print.kind, ReservedWordKind::kSpecialForm);
  EXPECT_STREQ(GetTarvicBuiltin(print.builtin).name, "expand");
  EXPECT_EQ(GetReservedWord(ts->LookupParserKeyword("node", 4)).kind, ReservedWordKind::kTypeWord);
  EXPECT_EQ(GetReservedWord(ts->LookupParserKeyword("foreach", 7)).kind, ReservedWordKind::kStatement);
}

// The built-in table grows with the program: the keyword table takes as many words as it
// is given (a table of fixed size would stop the process on its first look-up once the
// words outgrew it), and keeps room for short probes.
TEST(TarvicKeywords, TableTakesAnyNumberOfWords) {
  auto find = [](const KeywordTable& table, const std::string& word) {
    uint32_t hash = KeywordTable::kSeed;
    for (char c : word) hash = KeywordTable::Step(hash, c);
    return table.Find(word.data(), word.size(), hash);
  };
  for (size_t count : {size_t{0}, size_t{1}, size_t{243}, size_t{257}, size_t{1000}, size_t{5000}}) {
    std::vector<std::string> texts;
    for (size_t n = 0; n < count; n++) texts.push_back("word_" + std::to_string(n));
    std::vector<const char*> words;
    for (const std::string& text : texts) words.push_back(text.c_str());
    KeywordTable table(words);
    EXPECT_GE(table.SlotCount(), count * 4) << count;
    EXPECT_EQ(table.SlotCount() & (table.SlotCount() - 1), 0u) << count;
    for (size_t n = 0; n < count; n++) ASSERT_EQ(find(table, texts[n]), static_cast<int>(n + 1)) << texts[n];
    for (const char* absent : {"word_", "word", "word_-1", "Word_0", ""}) EXPECT_EQ(find(table, absent), 0) << absent;
    EXPECT_EQ(find(table, "word_" + std::to_string(count)), 0) << count;
  }
}

TEST(TarvicKeywords, OneNumberingForParserAndInterpreter) {
  TestContext tc;
  std::vector<std::string> names;
  for (int number = 0; number < kTarvicBuiltinCount; number++) {
    const TarvicBuiltinInfo& b = GetTarvicBuiltin(number);
    EXPECT_EQ(FindTarvicBuiltin(b.name), number) << b.name;  // names are unique
    for (int i = 0; i < b.parameterCount; i++) EXPECT_NE(b.parameters[i], nullptr);
  }
  EXPECT_EQ(FindTarvicBuiltin("no_such_builtin"), -1);
  EXPECT_EQ(FindTarvicBuiltin("length"), kTarvic_length);
  EXPECT_EQ(tc.ts->tarvicFunctionMap->builtinHandlers.size(), static_cast<size_t>(kTarvicBuiltinCount));
  const TarvicBuiltinInfo& set = GetTarvicBuiltin(kTarvic_table_set_cell_string_value);
  EXPECT_STREQ(set.parameters[3], "setValue");
}

// ---- Variables, targets and type words ----

TEST_F(ParserTest, VariableResolutionOrder) {
  GlobalsStruct* gs = tc.gs;
  gs->internal = new_ConfigNode_named(ts, nullptr, "internal");
  ConfigNode* internalA = new_ConfigNode_child(ts, gs->internal, "a", true, true);
  EXPECT_EQ(ts->ResolveVariableName(nullptr, "internal.a", nullptr, false, nullptr), internalA);
  // The running context comes first, also for a prefixed name.
  ConfigNode* context = new_ConfigNode_child(ts, gs->volatileRoot, "current_context", true, true);
  gs->currentContext = context;  // bound as CreateConfigRoots binds it
  ConfigNode* contextInternal = new_ConfigNode_child(ts, context, "internal", true, true);
  ConfigNode* contextA = new_ConfigNode_child(ts, contextInternal, "a", true, true);
  EXPECT_EQ(ts->ResolveVariableName(nullptr, "internal.a", nullptr, false, nullptr), contextA);

  ConfigNode* p = gs->volatileRoot->SetSubnodeString(ts, "p", "1");
  EXPECT_EQ(ts->ResolveVariableName(nullptr, "volatile.p", nullptr, false, nullptr), p);
  ConfigNode* scope = new_ConfigNode_named(ts, nullptr, "scope");
  ConfigNode* scoped = new_ConfigNode_child(ts, scope, "only_here", true, true);
  EXPECT_EQ(ts->ResolveVariableName(nullptr, "only_here", scope, false, nullptr), scoped);

  // Creation applies to dotted names only.
  ConfigNode* made = ts->ResolveVariableName(nullptr, "made.here", nullptr, true, nullptr);
  EXPECT_EQ(made, gs->root->GetSubnode(ts, "made.here", false, false, false, false));
  EXPECT_THROW(ts->ResolveVariableName(nullptr, "zz", nullptr, true, "filter"), sstring);
  EXPECT_EQ(ts->errorStream->str(), "$lang_messages.ERROR_UNKNOWN_VARIABLE");
  EXPECT_EQ(VolatileValue("parsing_location"), "filter");
  ts->ClearError();

  ConfigNode* label = ts->ResolveVariableName(nullptr, "lang_stats.field_labels.foo", nullptr, false, nullptr);
  EXPECT_STREQ(label->GetStringValue(ts), "MISSING FIELD LABEL:lang_stats.field_labels.foo");
  // The marker is kept in the tree, once per label, so that no caller has to free it.
  EXPECT_NE(label->parentNode, nullptr);
  EXPECT_EQ(ts->ResolveVariableName(nullptr, "lang_stats.field_labels.foo", nullptr, false, nullptr), label);
  delete_ConfigNode(ts, scope);
}

TEST_F(ParserTest, CheckVariableReferenceSkipsPathsAndCaptures) {
  ParseCursor pc("");
  for (const char* name : {"12", "", "a.b", "no.such.path", "x"}) ts->CheckVariableReference(&pc, name);
  EXPECT_THROW(ts->CheckVariableReference(&pc, "zz"), sstring);
  ts->ClearError();
}

TEST_F(ParserTest, AssignmentTargets) {
  ParseCursor pc("x");
  ConfigNode* left = ts->ParseExpression(&pc, kParseLevelAll, kParseWholeExpression);
  ts->MakeAssignmentTarget(&left);
  EXPECT_EQ(CodeTreeText(ts, left), R"(variable_name="x")");
  delete_ConfigNode(ts, left);

  for (const char* text : {"'lit'", "length(x)"}) {
    ParseCursor lc(text);
    ConfigNode* node = ts->ParseExpression(&lc, kParseLevelAll, kParseWholeExpression);
    ConfigNode* before = node;
    std::string printed = CodeTreeText(ts, node);
    ts->MakeAssignmentTarget(&node);
    EXPECT_EQ(node, before);
    EXPECT_EQ(CodeTreeText(ts, node), printed);
    delete_ConfigNode(ts, node);
  }
}

TEST_F(ParserTest, TypeWords) {
  EXPECT_EQ(SetTypeFromTypeName(ts, "int"), 3u);
  EXPECT_EQ(SetTypeFromTypeName(ts, "string"), 1u);
  EXPECT_EQ(SetTypeFromTypeName(ts, "uint64"), 6u);
  EXPECT_EQ(SetTypeFromTypeName(ts, "node"), 10u);
  EXPECT_THROW(SetTypeFromTypeName(ts, "int64"), sstring);
  EXPECT_EQ(DecodePercents(ts->errorStream->str()), "Internal: unknown node type 'int64' in SetTypeFromTypeName()");
  ts->ClearError();
}

}  // namespace
