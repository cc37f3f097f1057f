// The output, formatting and error built-ins: format rows through the built-in, hostile
// and secret-revealing specifiers refused, expression specifiers only from the code
// itself, display_field_value by a field's display type, echo, expand and error.

#include <gtest/gtest.h>

#include <string>

#include "builtins_text_fixture.h"
#include "config/config_node.h"
#include "config/globals_struct.h"

namespace {

class FormatBuiltinsTest : public BuiltinTextFixture {
 protected:
  void SetUp() override {
    BuiltinTextFixture::SetUp();
    ts->thousandsDivider = ",";
    ts->decimalDivider = ".";
  }
};

TEST_F(FormatBuiltinsTest, SpecifierRowsThroughTheBuiltin) {
  // Some rows worked out: 1536 / 1024 = 1.5, shown as 1.50 K; 3725 seconds are 1 hour, 2 minutes
  // and 5 seconds; 4102444800 is midnight UTC on 1 January 2100, a value too large for a signed
  // 32-bit time. An unknown name without a percent sign is no error and leaves the value as it
  // was.
  const CodeCase cases[] = {
      {"format(1234567, 'integer')", "string:1,234,567"},
      {"format('-1234', 'integer')", "string:-1,234"},
      {"format(1234567, 'no_such_specifier')", "string:1234567"},
      {"format(1536, 'bandwidth')", "string:1.50 K"},
      {"format(512, 'bytes_per_second')", "string:512 B/s"},
      {"format(3725, 'duration_hhmmss')", "string:1:02:05"},
      {"format(4102444800, 'epoc_to_date_time')", "string:01/Jan/2100 00:00:00"},
      {"format(4102444800, 'epoc_to_time')", "string:00:00:00"},
      {"format(4102444800, 'strftime:%Y-%m-%d %H')", "string:2100-01-01 00"},
      {"format('Mixed Case.x', 'node_name')", "string:mixed_case_x"},
      {"format(3.14159, '%.2f')", "string:3.14"},
      {"format(42, '[%05d]')", "string:[00042]"},
      {"format(255, '%x')", "string:ff"},
      {"format('abc', '%-5s|')", "string:abc  |"},
      {"format(7, '100%% %d')", "string:100% 7"},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(Eval(c.code), c.expected) << c.code;
}

// In printf, %n writes to memory, while %s%s and %*d expect arguments beyond the single value that
// format has. '%d %n' shows that checking goes on after a first valid conversion. A width such as
// the 05 in the rows above is accepted, but 99999 is not.
TEST_F(FormatBuiltinsTest, HostileSpecifiersAreRefused) {
  const CodeCase cases[] = {
      {"format(1, '%n')", "error:Invalid format specifier: '%n'"},
      {"format('a', '%s%s')", "error:Invalid format specifier: '%s%s'"},
      {"format(1, '%*d')", "error:Invalid format specifier: '%*d'"},
      {"format(1, '%d %n')", "error:Invalid format specifier: '%d %n'"},
      {"format(1, '%lld')", "error:Invalid format specifier: '%lld'"},
      {"format(1, '%99999d')", "error:Invalid format specifier: '%99999d'"},
      // Stored secrets are never shown through a template.
      {"format('x', '!decrypt')", "error:Invalid format specifier: '!decrypt'"},
      {"format('x', '!Encryption:SEA1:decrypt')", "error:Invalid format specifier: '!Encryption:SEA1:decrypt'"},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(Eval(c.code), c.expected) << c.code;
}

TEST_F(FormatBuiltinsTest, ExpressionSpecifierOnlyFromTheCodeItself) {
  // Written in the code: the value is passed as the variable v, never spliced into code.
  EXPECT_EQ(Eval("format('4', '{= v . v =}')"), "string:44");
  // The value itself contains closing and opening marks. Pasted into the code it would end the
  // expression early and start another; bound to v it comes back unchanged.
  EXPECT_EQ(Eval("format('1 =} {= 2', '{= v =}')"), "string:1 =} {= 2");
  EXPECT_EQ(Eval("format('4', '{= v . v')"),
            "error:format() specifier contains opening curly-equal, but no closing equal-curly");
  // Computed (it may carry request or log text): refused, and shown, not run.
  std::string out = Eval("string s = '{= 6 * 7 =}'; format('4', s)");
  // Had the specifier been run, the result would be the text 42 and not an error that quotes it.
  EXPECT_EQ(out.rfind("error:Invalid format specifier: '{= 6 * 7 =}'", 0), 0u) << out;
  // The same refusal is checked for a specifier read from a node, where the previous case read it
  // from a script variable.
  ts->EvaluateCodeText("volatile.request_value = '{= v =}'");
  out = Eval("format('4', volatile.request_value)");
  EXPECT_EQ(out.rfind("error:Invalid format specifier", 0), 0u) << out;
}

TEST_F(FormatBuiltinsTest, DisplayFieldValueUsesTheFieldsDisplayType) {
  // This must come before currentProfile is set below, since it checks the error raised without
  // one.
  EXPECT_EQ(Eval("display_field_value('bytes', 2048)"),
            "error:Internal: display_field_value() needs a current profile");
  ConfigNode* profile = new_ConfigNode_child(ts, gs->root, "profile", true, true);
  // The profile node is still empty, so this call has to create both "database" and "fields" on
  // the way down.
  ConfigNode* fields = profile->GetSubnode(ts, "database.fields", false, false, true, false);
  new_ConfigNode_child(ts, fields, "date_time", true, true);
  ConfigNode* bytes = new_ConfigNode_child(ts, fields, "bytes", true, true);
  // Only "bytes" gets a display type, so 2048 becomes 2048 / 1024 = 2.00 K, while "page" has none
  // and its value passes through as given.
  new_ConfigNode_child_with_value(ts, bytes, "display_format_type", true, true, "bandwidth");
  new_ConfigNode_child(ts, fields, "page", true, true);
  gs->currentProfile = profile;
  EXPECT_EQ(Eval("display_field_value('bytes', 2048)"), "string:2.00 K");
  EXPECT_EQ(Eval("display_field_value('page', '/index.html')"), "string:/index.html");
  // Field names are matched with their case: "Bytes" does not find "bytes".
  EXPECT_EQ(Eval("display_field_value('Bytes', 1)"), "error:Unknown database field 'Bytes' in display_field_value()");
  // The profile node belongs to the tree under gs->root, so the pointer to it is dropped before
  // the fixture is torn down.
  gs->currentProfile = nullptr;
}

TEST_F(FormatBuiltinsTest, EchoAndExpand) {
  // Standard output is held back from here until GetCapturedStdout. The echoed text and its added
  // line feed go there, while the built-in's own result is an empty string.
  testing::internal::CaptureStdout();
  EXPECT_EQ(Eval("echo('hello ' . 42)"), "string:");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hello 42\n");

  new_ConfigNode_child_with_value(ts, gs->volatileRoot, "who", true, true, "world");
  // Stored directly from C++, the text keeps its $volatile.who unresolved, so the replacement seen
  // below is the work of expand.
  new_ConfigNode_child_with_value(ts, gs->volatileRoot, "message", true, true, "hello $volatile.who");
  EXPECT_EQ(Eval("expand(volatile.message)"), "string:hello world");
  EXPECT_EQ(Eval("expand('plain')"), "string:plain");
}

TEST_F(FormatBuiltinsTest, ErrorRaisesWithTracebackAndSkipEscapingFlag) {
  // The error is raised inside a subroutine so that the traceback has a call to name. Eval clears
  // the error after catching it, and the traceback must still be readable afterwards.
  EXPECT_EQ(Eval("subroutine(fail(string why), error(why)); fail('x')"), "error:x");
  std::string traceback = ts->errorTraceback.text;
  EXPECT_NE(traceback.find("subroutine fail()"), std::string::npos) << traceback;
  EXPECT_FALSE(ts->skipEscaping);
  EXPECT_EQ(Eval("error('y', true)"), "error:y");
  EXPECT_TRUE(ts->skipEscaping);
  // An error without the second argument puts the flag back to false, so the setting of the
  // previous error does not carry over.
  EXPECT_EQ(Eval("error('z')"), "error:z");
  EXPECT_FALSE(ts->skipEscaping);
}

}  // namespace
