/*
 * Checks how a raised error is registered on a thread: which text is thrown, which place and
 * traceback are recorded, and where copies of them are put. The tests raise through
 * RaiseAndCatch(), which gives back the thrown text and the raising line, and then read what
 * registration left on the thread, the globals, the volatile node or the progress meter. An error
 * stays registered until ClearError(), so it is called before a raise that is to be seen as new.
 * The traceback tag and the hooks for expansion and node places are set through free functions,
 * not on a context, so a test that sets them puts them back at its end.
 */
#include "core/errors.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "test_support.h"

namespace {

// Raises through the protocol and returns what was thrown; line gets the raising line.
std::string RaiseAndCatch(ThreadStruct* ts, const char* message, int64_t& line) {
  try {
    // The macro stands on the very next line, so __LINE__ + 1 is the line that registration
    // records; the two statements must stay adjacent. The assignment comes first because the raise
    // leaves the block.
    line = __LINE__ + 1;
    RAISE_MESSAGE(ts, message);
  } catch (const sstring& thrown) {
    return thrown.text;
  }
  // Reached only if the raise came back without throwing. The failure is recorded but does not end
  // the test, so the caller still gets a text.
  ADD_FAILURE() << "nothing was thrown";
  return "";
}

// Places of fake code nodes for the traceback: the node pointers are only compared.
std::map<const void*, std::pair<std::string, int64_t>>& Places() {
  // Static because FakeNodePlace() is handed over as a plain function and has no object to keep
  // its data in.
  static std::map<const void*, std::pair<std::string, int64_t>> places;
  return places;
}

// Answers false for a node that is not in the table and leaves file and line untouched. The lookup
// goes by address alone, so the node itself is not read.
bool FakeNodePlace(ConfigNode* node, sstring& file, int64_t& line) {
  auto it = Places().find(node);
  if (it == Places().end()) return false;
  file = it->second.first.c_str();
  line = it->second.second;
  return true;
}

// The address of a test's local int poses as a node. There is no ConfigNode behind it, so the
// pointer may be compared or used as a key but not dereferenced.
ConfigNode* FakeNode(int& storage) { return reinterpret_cast<ConfigNode*>(&storage); }

// Changes the whole text, so the thrown message itself shows that the expansion ran.
sstring UpperExpansion(ThreadStruct*, const sstring& message) {
  sstring s(message);
  s.ToUpper();
  return s;
}

// Changes parameter 1 and, where there is a volatile node, variable_name under it before raising,
// so that a test can check that neither change outlives the failed expansion.
sstring FailingExpansion(ThreadStruct* ts, const sstring&) {
  // The expansion itself raises, with parameters of its own; the registration keeps the
  // raw text.
  SetErrorParameter(ts, 1, "the expander's");
  // Guarded because one of the two tests that use this hook sets up no volatile node.
  if (ts->gs->volatileRoot != nullptr) config_set_string(ts, ts->gs->volatileRoot, "variable_name", "x");
  RAISE_MESSAGE(ts, "expansion failed");
}

// The literal holds one backslash, so the returned text is a\b %41. Registration doubles the
// backslash and decodes %41, and the message thrown has two backslashes and the letter A.
sstring BackslashExpansion(ThreadStruct*, const sstring&) { return sstring("a\\b %41"); }

}  // namespace

// Takes one thread through a raise, a second raise, ClearError() and a fresh raise; each step is
// checked against what the one before it left registered.
TEST(ErrorsTest, RaiseCarriesKeyParametersAndPlaceAndClearErrorReadiesTheThread) {
  TestContext c;
  // The tag is the word before the colon in the traceback. Tests that set no tag expect the same
  // line with nothing before the colon.
  set_traceback_tag("Traceback");
  SetErrorParameter(c.ts, 1, "/logs/a$b");
  SetErrorParameter(c.ts, 2, "{=evil()=}");
  int64_t line = 0;
  EXPECT_EQ(RaiseAndCatch(c.ts, "$lang_messages.ERROR_CANT_OPEN_FILE", line),
            "$lang_messages.ERROR_CANT_OPEN_FILE");
  // Parameters are stored so that the expansion shows them and never runs them.
  EXPECT_EQ(std::string(GetErrorParameter(c.ts, 1).text), "/logs/a\\$b");
  EXPECT_EQ(std::string(GetErrorParameter(c.ts, 2).text), "\\{=evil()=\\}");
  // Parameter 3 was not set in this test; reading it gives an empty text and does not raise.
  EXPECT_EQ(std::string(GetErrorParameter(c.ts, 3).text), "");
  EXPECT_EQ(std::string(c.ts->errorSourceFile.text), __FILE__);
  EXPECT_EQ(c.ts->errorSourceLine, line);
  std::string expected = std::string("\n    Traceback: ") + __FILE__ + ":" + std::to_string(line) + "\n";
  EXPECT_EQ(std::string(c.ts->errorTraceback.text), expected);
  EXPECT_EQ(std::string(get_last_traceback().text), expected);
  EXPECT_TRUE(c.ts->errorRegistered);

  // A second raise before ClearError throws the first message again; its text piles up
  // in the stream, and the traceback names the new place.
  int64_t line2 = 0;
  EXPECT_EQ(RaiseAndCatch(c.ts, "$lang_messages.ERROR_OTHER", line2),
            "$lang_messages.ERROR_CANT_OPEN_FILE");
  // The two texts run together, as nothing is put between them.
  EXPECT_EQ(c.ts->errorStream->str(),
            "$lang_messages.ERROR_CANT_OPEN_FILE$lang_messages.ERROR_OTHER");
  EXPECT_EQ(c.ts->errorSourceLine, line2);

  c.ts->ClearError();
  EXPECT_FALSE(c.ts->errorRegistered);
  EXPECT_FALSE(c.ts->handlingError);
  EXPECT_EQ(c.ts->errorStream->str(), "");
  // The registered message stays readable until the next error.
  EXPECT_EQ(std::string(c.ts->errorMessage.text), "$lang_messages.ERROR_CANT_OPEN_FILE");
  // Once the error is cleared, a raise throws its own text again and not that of the first error.
  EXPECT_EQ(RaiseAndCatch(c.ts, "Internal: next", line), "Internal: next");
  set_traceback_tag("");
}

TEST(ErrorsTest, ReentryGuardThrowsWithoutRegistering) {
  TestContext c;
  // With this flag set, a raise throws a fixed text in place of its own and registers nothing, so
  // errorRegistered and errorMessage stay as they were.
  c.ts->handlingError = true;
  int64_t line = 0;
  EXPECT_EQ(RaiseAndCatch(c.ts, "$lang_messages.ERROR_X", line), "Error occurred while handling error");
  EXPECT_FALSE(c.ts->errorRegistered);
  EXPECT_EQ(std::string(c.ts->errorMessage.text), "");
  c.ts->ClearError();
  // The flag has to be reset even though nothing was registered, or later raises on this thread
  // would go on getting the fixed text.
  EXPECT_FALSE(c.ts->handlingError);
}

TEST(ErrorsTest, CgiModeTracebackHasNoLineBreaks) {
  TestContext c;
  c.gs->cgiMode = true;
  int64_t line = 0;
  RaiseAndCatch(c.ts, "boom", line);
  // Each newline of the usual traceback appears as a semicolon here, one before the place and one
  // after it; the four spaces stay.
  std::string expected = std::string(";    : ") + __FILE__ + ":" + std::to_string(line) + ";";
  EXPECT_EQ(std::string(c.ts->errorTraceback.text), expected);
}

TEST(ErrorsTest, TarvicTracebackNamesSubroutinesAndCallers) {
  TestContext c;
  // The fake nodes cannot be asked for their source file, so the lookup of places is replaced
  // before anything is raised.
  SetNodePlaceFunction(FakeNodePlace);
  int code = 0, outerCaller = 0, innerCaller = 0;
  Places()[&code] = {"profiles/p.cfg", 40};
  Places()[&outerCaller] = {"templates/main.cfv", 7};
  Places()[&innerCaller] = {"templates/lib.cfv", 21};
  c.ts->currentCodeNode = FakeNode(code);
  // A frame pairs a subroutine's name with the node that called it. The innermost name therefore
  // goes with currentCodeNode, and each other name with the caller node of the frame inside it:
  // inner() is at p.cfg:40, outer() at lib.cfv:21, and the last caller, main.cfv:7, has no
  // subroutine name.
  c.ts->contextStack.push_back({"outer", FakeNode(outerCaller), 7});
  c.ts->contextStack.push_back({"inner", FakeNode(innerCaller), 21});
  int64_t line = 0;
  RaiseAndCatch(c.ts, "boom", line);
  // The place of the raise ends with a newline and the Tarvic part begins with another, which
  // gives the empty line between them.
  std::string expected = std::string("\n    : ") + __FILE__ + ":" + std::to_string(line) +
                         "\n" +
                         "\n    Error occurred in Tarvic in subroutine inner() at profiles/p.cfg:40"
                         "\n          called from Tarvic subroutine outer() at templates/lib.cfv:21"
                         "\n          called from Tarvic at templates/main.cfv:7";
  EXPECT_EQ(std::string(c.ts->errorTraceback.text), expected);

  // Outside any subroutine only the place of the code is added.
  c.ts->ClearError();
  // currentCodeNode stays set, so the place of the code is still reported, now without a
  // subroutine name.
  c.ts->contextStack.clear();
  RaiseAndCatch(c.ts, "boom", line);
  EXPECT_NE(std::string(c.ts->errorTraceback.text)
                .find("\n    Error occurred in Tarvic at profiles/p.cfg:40"),
            std::string::npos);
  // The fake nodes are addresses of this test's locals, so the thread lets go of them before those
  // locals end.
  c.ts->currentCodeNode = nullptr;
  SetNodePlaceFunction(nullptr);
}

TEST(ErrorsTest, ExpansionIsAppliedAndAFailingExpansionKeepsTheRawText) {
  TestContext c;
  int64_t line = 0;
  SetMessageExpansionFunction(UpperExpansion);
  EXPECT_EQ(RaiseAndCatch(c.ts, "$lang_messages.x", line), "$LANG_MESSAGES.X");
  // Without this, the next raise would throw the already registered text again and the new hook
  // could not be judged.
  c.ts->ClearError();

  SetMessageExpansionFunction(FailingExpansion);
  // The error raised inside the hook does not reach the caller, who gets the unexpanded key and
  // not "expansion failed".
  EXPECT_EQ(RaiseAndCatch(c.ts, "$lang_messages.y", line), "$lang_messages.y");
  c.ts->ClearError();

  // The expanded text has its escapes decoded and its backslashes doubled.
  SetMessageExpansionFunction(BackslashExpansion);
  EXPECT_EQ(RaiseAndCatch(c.ts, "z", line), "a\\\\b A");
  c.ts->ClearError();
  SetMessageExpansionFunction(nullptr);
}

TEST(ErrorsTest, AFailingExpansionLeavesTheErrorItsOwnPlace) {
  // The expansion raises on the same thread while the error is registered; the error
  // still names where it was raised, and the expander's text stays out of its stream.
  TestContext c;
  ConfigNode* root = new_ConfigNode_named(c.ts, nullptr, "root");
  c.gs->root = root;
  // The volatile node receives copies of the parameters, the message and the traceback, and gives
  // the hook a place to write variable_name.
  c.gs->volatileRoot = new_ConfigNode_child_with_value(c.ts, root, "volatile", true, true, "");
  set_traceback_tag("Traceback");
  SetMessageExpansionFunction(FailingExpansion);
  // The hook sets parameter 1 too, to another text, so the value read after the raise tells which
  // of the two was kept.
  SetErrorParameter(c.ts, 1, "the error's own");
  int64_t line = 0;
  EXPECT_EQ(RaiseAndCatch(c.ts, "$lang_messages.y", line), "$lang_messages.y");
  // The message keeps its own parameters, for whoever shows it later.
  EXPECT_EQ(std::string(GetErrorParameter(c.ts, 1).text), "the error's own");
  EXPECT_EQ(std::string(config_get_string(c.ts, c.gs->volatileRoot, "param1")), "the error's own");
  // FailingExpansion() writes this name before it raises; its absence afterwards shows that the
  // write was undone.
  EXPECT_EQ(c.gs->volatileRoot->GetSubnode(c.ts, "variable_name", false, false), nullptr);
  std::string expected = std::string("\n    Traceback: ") + __FILE__ + ":" + std::to_string(line) + "\n";
  EXPECT_EQ(std::string(c.ts->errorSourceFile.text), __FILE__);
  // Both raises happen in the same source file, so only the line tells the error's own place from
  // that of the expander.
  EXPECT_EQ(c.ts->errorSourceLine, line);
  EXPECT_EQ(std::string(c.ts->errorTraceback.text), expected);
  EXPECT_EQ(std::string(get_last_traceback().text), expected);
  EXPECT_EQ(std::string(config_get_string(c.ts, c.gs->volatileRoot, "error_traceback")), expected);
  EXPECT_EQ(std::string(config_get_string(c.ts, c.gs->volatileRoot, "error_message")), "$lang_messages.y");
  // Texts pile up in the stream without a separator, so a leak from the hook would read
  // "$lang_messages.yexpansion failed".
  EXPECT_EQ(c.ts->errorStream->str(), "$lang_messages.y");
  c.ts->ClearError();
  SetMessageExpansionFunction(nullptr);
  set_traceback_tag("");
}

TEST(ErrorsTest, PendingMessageOfTheGlobalsReplacesTheStreamText) {
  TestContext c;
  // The globals hold a text together with the thread it is meant for. A raise on that thread
  // throws this text in place of its own and empties the member, so it is used once.
  c.gs->pendingErrorMessage = "Forwarded from the parsing server";
  c.gs->pendingErrorThread = c.ts;
  int64_t line = 0;
  EXPECT_EQ(RaiseAndCatch(c.ts, "local text", line), "Forwarded from the parsing server");
  EXPECT_TRUE(c.gs->pendingErrorMessage.IsEmpty());
}

TEST(ErrorsTest, ProgressMeterReceivesTheErrorAndIsClearedWithTheThread) {
  TestContext c;
  // Attached before the raise, because registration copies the message and the traceback to the
  // meter.
  c.ts->progressMeter = new ProgressMeter();
  int64_t line = 0;
  RaiseAndCatch(c.ts, "Something failed", line);
  EXPECT_TRUE(c.ts->progressMeter->errorPending);
  EXPECT_EQ(std::string(c.ts->progressMeter->errorMessage.text), "Something failed");
  EXPECT_EQ(std::string(c.ts->progressMeter->errorTraceback.text), std::string(c.ts->errorTraceback.text));
  c.ts->ClearError();
  // This reset also matters for the check below: a flag left over from the first error would look
  // like a report of the quiet end.
  EXPECT_FALSE(c.ts->progressMeter->errorPending);
  // A quiet end is no error to show.
  RaiseAndCatch(c.ts, "No error -- exit", line);
  EXPECT_FALSE(c.ts->progressMeter->errorPending);
  c.ts->ClearError();
}

TEST(ErrorsTest, RegistrationDebugLinesUseCategoryC) {
  TestContext c;
  // Only bit 25 is set and the output is compared as a whole, so the test fails on a missing line,
  // a changed order or an extra line.
  c.ts->debugFlags = 1ull << 25;
  c.ts->debugFlagsParsed = true;
  testing::internal::CaptureStdout();
  int64_t line = 0;
  RaiseAndCatch(c.ts, "boom", line);
  std::string out = testing::internal::GetCapturedStdout();
  // The lines follow the order of the steps: the message is expanded before its escapes are
  // converted, and the finished text is logged last.
  EXPECT_EQ(out,
            "[c]: Registering error\n[c]: Expanding error\n[c]: Converting escape sequences in error\n"
            "[c]: Logging the error\n[c]: Done with RegisterError()\n");
}

TEST(ErrorsTest, IdentityTexts) {
  EXPECT_EQ(std::string(get_platform_name().text), "x64_linux");
  std::string version = get_version_string().text;
  int dots = 0;
  // Adds 1 for each dot. Only the shape of the version is checked, so a new version number does
  // not break the test.
  for (char ch : version) dots += ch == '.';
  EXPECT_EQ(dots, 3) << version;
}

TEST(ErrorsTest, ParametersAndTheErrorGoUnderVolatile) {
  TestContext c;
  ConfigNode* root = new_ConfigNode_named(c.ts, nullptr, "root");
  c.gs->root = root;
  c.gs->volatileRoot = new_ConfigNode_child_with_value(c.ts, root, "volatile", true, true, "");
  SetErrorParameter(c.ts, 1, "cost: $5");
  SetErrorParameter(c.ts, 2, "plain");
  int64_t line = 0;
  RaiseAndCatch(c.ts, "$lang_messages.ERROR_X", line);
  // The copy has the escaped form that GetErrorParameter() also gives: $5 is kept as \$5, while a
  // text without special characters is unchanged.
  EXPECT_EQ(std::string(config_get_string(c.ts, c.gs->volatileRoot, "param1")), "cost: \\$5");
  EXPECT_EQ(std::string(config_get_string(c.ts, c.gs->volatileRoot, "param2")), "plain");
  EXPECT_EQ(std::string(config_get_string(c.ts, c.gs->volatileRoot, "error_message")),
            "$lang_messages.ERROR_X");
  EXPECT_EQ(std::string(config_get_string(c.ts, c.gs->volatileRoot, "error_traceback")),
            std::string(c.ts->errorTraceback.text));
  c.ts->ClearError();

  // "No error -- exit" is not recorded as an error.
  RaiseAndCatch(c.ts, "No error -- exit", line);
  // Still the text of the first raise: ClearError() leaves it under the volatile node, and the
  // quiet end does not overwrite it.
  EXPECT_EQ(std::string(config_get_string(c.ts, c.gs->volatileRoot, "error_message")),
            "$lang_messages.ERROR_X");
  c.ts->ClearError();
}

TEST(ErrorsTest, TracebackNamesTheSourceNodesOfTheCode) {
  TestContext c;
  ConfigNode* file = new_ConfigNode_named(c.ts, nullptr, "report_template");
  ConfigNode* code = new_ConfigNode_named(c.ts, nullptr, "statement");
  // No place hook is set here, so the place comes from the nodes: sourceNode leads to the file and
  // sourceLine gives 12. The frame below has the file node itself as its caller and brings its own
  // line, 3.
  code->sourceNode = file;
  code->sourceLine = 12;
  c.ts->currentCodeNode = code;
  c.ts->contextStack.push_back({"show", file, 3});
  int64_t line = 0;
  RaiseAndCatch(c.ts, "boom", line);
  std::string pathname = file->GetFilePathname(c.ts).text;
  EXPECT_NE(std::string(c.ts->errorTraceback.text)
                .find("\n    Error occurred in Tarvic in subroutine show() at " + pathname +
                      ":12\n          called from Tarvic at " + pathname + ":3"),
            std::string::npos)
      << c.ts->errorTraceback.text;
  c.ts->currentCodeNode = nullptr;
}

// Registered messages are URL-decoded once; outside text put into a message (as a
// parameter or into a literal text) still comes out exactly as it was, "%" included.
TEST(ErrorsTest, OutsideTextInAMessageIsShownExactlyWhateverItsPercentSigns) {
  // Declared before the context so that it is destroyed after it. The copy of the shipped data is
  // needed because the message key must expand to its real text.
  ScratchDir scratch;
  DataDirectoryContext c(CopyShippedDataDirectory(scratch.path));
  int64_t line = 0;
  // Covers the cases of a decoder: %41 would become A, %00 a null that cuts the text short, and
  // the lone % and %zz are not valid escapes.
  const char* outside = "a%41b %00c 100% %zz";
  SetErrorParameter(c.ts, 1, outside);
  std::string shown = RaiseAndCatch(c.ts, "$lang_messages.ERROR_INVALID_FILE_NAME", line);
  EXPECT_NE(shown.find(std::string("'") + outside + "'"), std::string::npos) << shown;
  c.ts->ClearError();
  // Text joined into a literal is not escaped as a parameter is, so the outside part goes through
  // EscapeForMessage() first.
  sstring literal = sstring("Cannot open ") + EscapeForMessage(sstring(outside));
  EXPECT_EQ(RaiseAndCatch(c.ts, literal.text, line), std::string("Cannot open ") + outside);
  c.ts->ClearError();
}
