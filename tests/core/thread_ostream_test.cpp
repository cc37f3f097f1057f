/*
 * Checks the path of a thread's text from its streams to its destination. Verbose letters become
 * bits of debugFlags, those bits decide whether GetDebugStream and DebugLine hand back a stream or
 * null, and a per-thread buffer collects what is written until a line ends. The buffer's target is
 * swapped for a string stream, so the tests can compare exact bytes. Verbose letters, debug mode,
 * CGI mode and the memory limit are shared by the whole process, so a test that changes one puts
 * it back before it ends, or later tests would see it.
 */
#include "core/thread_ostream.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "test_support.h"

namespace {

uint64_t Bit(int n) { return uint64_t{1} << n; }

// A context whose output goes to a string stream instead of standard output.
struct CapturedContext {
  std::ostringstream out;  // outlives the context, whose buffer writes a last partial line
  TestContext c;
  // The redirection has to wait until the TestContext has built its thread and buffer, which is
  // why it sits in the constructor's body.
  CapturedContext() { c.ts->outputBuffer->target = &out; }
};

}  // namespace

TEST(ThreadOstreamTest, VerboseLettersSwitchCategories) {
  struct Case {
    const char* letters;
    uint64_t flags;
    // Unrecognized letters in order of appearance, each listed once: "eZZ!" gives "Z!". The parse
    // returns true exactly when this is empty.
    const char* unknown;
  } cases[] = {
      {"", 0, ""},
      {"0", 0, ""},
      {"egbP", Bit(3) | Bit(5) | Bit(2) | Bit(4), ""},
      {"mo", Bit(16) | Bit(24), ""},
      {"iru", Bit(9) | Bit(15) | Bit(26), ""},  // letters without lines are accepted
      {"eZZ!", Bit(3), "Z!"},
  };
  for (const Case& k : cases) {
    // Starts with bit 0 set, so the rows expecting 0 prove that the parse replaces the old flags
    // instead of adding to them.
    uint64_t flags = 1;
    sstring unknown;
    bool ok = ParseVerboseLetters(k.letters, flags, unknown);
    EXPECT_EQ(flags, k.flags) << k.letters;
    EXPECT_EQ(std::string(unknown.text), k.unknown) << k.letters;
    EXPECT_EQ(ok, k.unknown[0] == 0) << k.letters;
  }
  uint64_t all = 0;
  sstring unknown;
  ParseVerboseLetters("*", all, unknown);
  // A star turns on categories 1 to 30 and leaves bits 0 and 31 clear.
  for (int n = 0; n <= 31; n++) EXPECT_EQ((all >> n) & 1, (n >= 1 && n <= 30) ? 1u : 0u) << n;
  // A category's number is its index in the letter table, so the lookup must be the table's exact
  // inverse. The star and '0' mean something to the parser but name no category.
  for (int n = 1; n <= 30; n++) EXPECT_EQ(DebugCategoryOfLetter(kDebugCategoryLetters[n]), n);
  EXPECT_EQ(DebugCategoryOfLetter('*'), -1);
  EXPECT_EQ(DebugCategoryOfLetter('0'), -1);
}

TEST(ThreadOstreamTest, GetDebugStreamReadsTheLettersOnceAndDefaultsToEgbP) {
  ClearProcessVerboseLetters();
  TestContext c;
  // Before the letters are read the flags hold 14, which is bits 1, 2 and 3. Category 1 is
  // therefore on at first, and the null it gets below shows that the letters replaced this
  // starting value.
  EXPECT_EQ(c.ts->debugFlags, 14u);
  EXPECT_EQ(c.ts->GetDebugStream(0), c.ts->outputStream);
  EXPECT_EQ(c.ts->GetDebugStream(3), c.ts->outputStream);  // e
  EXPECT_EQ(c.ts->GetDebugStream(1), nullptr);             // w is not in "egbP"
  EXPECT_TRUE(c.ts->debugFlagsParsed);
  EXPECT_EQ(c.ts->debugFlags, Bit(3) | Bit(5) | Bit(2) | Bit(4));

  SetProcessVerboseLetters("m");
  // The first context has already read its letters, so a second one is needed to see the new
  // setting.
  TestContext d;
  EXPECT_NE(d.ts->GetDebugStream(16), nullptr);
  EXPECT_EQ(d.ts->GetDebugStream(3), nullptr);
  ClearProcessVerboseLetters();
}

TEST(ThreadOstreamTest, DebugLetterTableAnswersEveryByte) {
  // Goes through int because the cast makes bytes from 128 up negative where char is signed, and
  // the lookup must cope with those too.
  for (int c = 0; c < 256; c++) {
    const char letter = static_cast<char>(c);
    int expected = -1;
    for (int n = 1; n <= kNumDebugCategories; n++)
      if (kDebugCategoryLetters[n] == letter) expected = n;
    EXPECT_EQ(DebugCategoryOfLetter(letter), expected) << c;
  }
  static_assert(DebugCategoryOfLetter('f') == 6 && DebugCategoryOfLetter('U') == 30 &&
                DebugCategoryOfLetter('\0') == -1);
}

// The quick "off" answer agrees with the full one for every category, before the letters
// are read (when it must not answer), after they are read, and after a flag is switched
// later (as the message expansion does around its own output).
TEST(ThreadOstreamTest, QuickOffAnswerAgreesWithTheFullOne) {
  SetProcessVerboseLetters("fU");
  TestContext c;
  ThreadStruct* ts = c.ts;
  EXPECT_FALSE(ts->DebugCategoryKnownOff(3));  // letters not read yet
  EXPECT_NE(ts->GetDebugStream(6), nullptr);    // reads them
  EXPECT_TRUE(ts->debugFlagsParsed);
  for (uint64_t extra : {uint64_t{0}, Bit(1) | Bit(29)}) {
    // Assigning the flags directly works because the letters are already marked as read, so
    // GetDebugStream does not parse again and overwrite them.
    ts->debugFlags = Bit(6) | Bit(30) | extra;
    for (int n = -2; n <= 33; n++) {
      const bool on = n == 0 || (n >= 1 && n <= 30 && ((ts->debugFlags >> n) & 1));
      EXPECT_EQ(ts->GetDebugStream(n), on ? ts->outputStream : nullptr) << n;
      EXPECT_EQ(ts->GetDebugStreamChecked(n), ts->GetDebugStream(n)) << n;
      if (n != 0) {
        // Out-of-range numbers such as -2 or 31 get a null stream, yet are not "known off". A
        // false answer here does not mean the category is on; the caller still has to ask for the
        // stream.
        EXPECT_EQ(ts->DebugCategoryKnownOff(n), n >= 1 && n <= 30 && !on) << n;
      }
    }
  }
  ClearProcessVerboseLetters();
}

TEST(ThreadOstreamTest, UnknownVerboseLetterIsReportedOnceAndIgnored) {
  SetProcessVerboseLetters("eX");
  testing::internal::CaptureStdout();
  {
    TestContext c;
    EXPECT_NE(c.ts->GetDebugStream(3), nullptr);  // the known letter still works
  }
  {
    TestContext c;
    EXPECT_NE(c.ts->GetDebugStream(3), nullptr);
  }
  // Two contexts met the same bad letter, but the text appears once.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown verbose option: 'X'\n");
  ClearProcessVerboseLetters();
}

TEST(ThreadOstreamTest, DebugLinePrefixesInOrder) {
  CapturedContext cc;
  ThreadStruct* ts = cc.c.ts;
  // Marked as read by hand, so the first DebugLine keeps the flags set here.
  ts->debugFlagsParsed = true;
  ts->debugFlags = Bit(24) | Bit(16) | Bit(26) | Bit(6);
  ts->subprocessNumber = 3;
  *ts->DebugLine(6) << "calling concatenate" << "\n";
  EXPECT_EQ(ts->DebugLine(7), nullptr);  // F is off
  std::string line = cc.out.str();
  std::regex shape(
      "\\[\\d\\d/[A-Z][a-z][a-z]/\\d{4} \\d\\d:\\d\\d:\\d\\d\\]\\[\\d+s\\]: "
      "<[^/>]+/[^>]+>: \\{pid=\\d+;ts=0x[0-9a-f]+\\}: \\[t3\\]: \\[f\\]: calling concatenate\n");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  // The shape above accepts any hexadecimal address; this pins it to the thread's own.
  char ts_text[64];
  snprintf(ts_text, sizeof(ts_text), "ts=%p}", static_cast<void*>(ts));
  EXPECT_NE(line.find(ts_text), std::string::npos) << line;

  cc.out.str("");
  ts->debugFlags = Bit(3);
  ts->subprocessNumber = 0;
  *ts->DebugLine(3) << "plain\n";
  EXPECT_EQ(cc.out.str(), "[e]: plain\n");
}

TEST(ThreadOstreamTest, LinesAreWrittenWholeAndOnlyWhenComplete) {
  CapturedContext cc;
  std::ostream& out = *cc.c.ts->outputStream;
  out << "first part";
  EXPECT_EQ(cc.out.str(), "");  // nothing until the line ends
  out << ", second part" << '\n';
  EXPECT_EQ(cc.out.str(), "first part, second part\n");

  // A zero character ends a line too (and is not written).
  cc.out.str("");
  out << "ends at zero" << '\0' << "next\n";
  EXPECT_EQ(cc.out.str(), "ends at zeronext\n");

  // A line of 5000 characters goes out whole; the buffer has doubled up to 8000.
  cc.out.str("");
  std::string longLine(5000, 'x');
  for (char ch : longLine) out.put(ch);
  EXPECT_EQ(cc.out.str(), "");
  out << "\n";
  EXPECT_EQ(cc.out.str(), longLine + "\n");
  // Doubling from 1000 passes 2000 and 4000, both too small for 5000 characters, and stops at
  // 8000.
  EXPECT_EQ(cc.c.ts->outputBuffer->Capacity(), 8000);
}

TEST(ThreadOstreamTest, DebugKindWritesOnlyInDebugModeAndCgiModeWritesNothing) {
  TestContext c;
  std::ostringstream normal, debug;
  c.ts->outputBuffer->target = &normal;
  c.ts->debugBuffer->target = &debug;

  *c.ts->outputStream << "output\n";
  *c.ts->debugStream << "debug\n";
  EXPECT_EQ(normal.str(), "output\n");
  EXPECT_EQ(debug.str(), "");

  SetProcessDebugMode(true);
  *c.ts->debugStream << "debug\n";
  EXPECT_EQ(debug.str(), "debug\n");

  // Debug mode is still on here, so this also shows that CGI mode wins over it.
  SetProcessCgiMode(true);
  *c.ts->outputStream << "hidden\n";
  *c.ts->debugStream << "hidden\n";
  EXPECT_EQ(normal.str(), "output\n");
  EXPECT_EQ(debug.str(), "debug\n");
  SetProcessCgiMode(false);
  SetProcessDebugMode(false);
}

TEST(ThreadOstreamTest, TwoThreadsNeverInterleaveWithinALine) {
  GlobalsStruct gs;
  std::ostringstream shared;  // written only under the output lock
  const int kLines = 300;
  auto writer = [&](char letter) {
    // Each writer has its own ThreadStruct, and so its own line buffer, over the common
    // GlobalsStruct.
    ThreadStruct ts(&gs);
    ts.outputBuffer->target = &shared;
    ts.debugFlagsParsed = true;
    ts.debugFlags = Bit(3);
    for (int i = 0; i < kLines; i++) {
      std::ostream* d = ts.DebugLine(3);
      // Many small pieces per line, so the other thread has every chance to cut in.
      for (int k = 0; k < 40; k++) *d << letter;
      *d << ' ' << i << '\n';
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  std::vector<std::string> lines = Lines(shared.str());
  ASSERT_EQ(lines.size(), 2u * kLines);
  std::regex whole("\\[e\\]: (a{40}|b{40}) \\d+");
  int as = 0;
  // The prefix "[e]: " fills positions 0 to 4, so position 5 holds the writer's letter.
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
    as += line[5] == 'a';
  }
  EXPECT_EQ(as, kLines);
}

TEST(ThreadOstreamTest, LineBufferIsChargedToTheMemoryManager) {
  int64_t before = MemoryManager::Instance().GetCurrentMemoryUsage();
  {
    CapturedContext cc;
    int64_t with = MemoryManager::Instance().GetCurrentMemoryUsage();
    std::string longLine(3000, 'y');
    *cc.c.ts->outputStream << longLine;
    // The first 1000 bytes are already part of the earlier reading. Holding 3000 unfinished
    // characters takes a capacity of 4000, so usage rises by 3000.
    EXPECT_EQ(MemoryManager::Instance().GetCurrentMemoryUsage(), with + 4000 - 1000);
  }
  EXPECT_EQ(MemoryManager::Instance().GetCurrentMemoryUsage(), before);
}

TEST(ThreadOstreamTest, OutputStreamIsStandardOutputOrTheCgiOutputFile) {
  DataDirectoryStateGuard savedState;
  TestContext c;
  ScratchDir dir;
  set_log_analysis_info_directory(dir.str().c_str());
  std::ostream* out = c.ts->open_output_stream();
  EXPECT_EQ(out, &std::cout);
  EXPECT_TRUE(IsDirectory(c.ts, (dir.str() + "/Output").c_str()));

  c.gs->cgiMode = true;
  std::string path = dir.str() + "/Output/Output-untitled";
  { std::ofstream(path) << "old content that must go\n"; }
  out = c.ts->open_output_stream();
  ASSERT_NE(out, &std::cout);
  *out << "<html>" << std::flush;
  // The CGI file stream belongs to the caller, unlike std::cout or the globals' standard output,
  // which must not be deleted.
  delete out;
  EXPECT_EQ(std::string(c.gs->outputFilePathname.text), path);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "<html>");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; 0640 lets the owner read and write, the group read, and
  // others do nothing.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A data directory where the folder cannot be made: the current standard output.
  std::ostringstream standard;
  c.gs->standardOutput = &standard;
  // This path is a regular file, so no Output folder can be made beneath it. CGI mode is still on,
  // yet the call falls back instead of returning null.
  set_log_analysis_info_directory((dir.str() + "/Output/Output-untitled").c_str());
  EXPECT_EQ(c.ts->open_output_stream(), &standard);
}

TEST(ThreadOstreamTest, VerboseLettersOfTheCommandLine) {
  SetProcessVerboseLetters("e");
  TestContext c;
  // Has to be in place before the first GetDebugStream, which reads the letters once.
  c.gs->commandLine = new_ConfigNode_named(c.ts, nullptr, "command_line");
  new_ConfigNode_child_with_value(c.ts, c.gs->commandLine, "verbose", true, true, "dq");
  EXPECT_NE(c.ts->GetDebugStream(10), nullptr);  // d
  EXPECT_NE(c.ts->GetDebugStream(22), nullptr);  // q
  EXPECT_EQ(c.ts->GetDebugStream(3), nullptr);   // the command line's letters win over -v
  ClearProcessVerboseLetters();
}

TEST(ThreadOstreamTest, ALineThatCannotGrowGoesOutInPiecesAndLeavesTheThreadClean) {
  CapturedContext cc;
  ThreadStruct* ts = cc.c.ts;
  int64_t saved = MemoryManager::Instance().GetMaximumMemoryUsage();
  *ts->errorStream << "being composed";
  std::string head(900, 'h');
  *ts->outputStream << head;
  // No room at all, and nothing to flush: the buffer cannot grow.
  MemoryManager::Instance().SetMaximumMemoryUsageBytes(MemoryManager::Instance().GetCurrentMemoryUsage());
  testing::internal::CaptureStdout();
  // 900 + 500 characters exceed the initial 1000, so this write must try to grow the buffer.
  std::string tail(500, 't');
  *ts->outputStream << tail << "\n";
  testing::internal::GetCapturedStdout();
  MemoryManager::Instance().SetMaximumMemoryUsageBytes(saved);
  EXPECT_EQ(cc.out.str(), head + tail + "\n");
  // The failed growth must leave no trace: the stream still accepts output, no error is
  // registered, and the message begun earlier is intact.
  EXPECT_TRUE(ts->outputStream->good());
  EXPECT_FALSE(ts->errorRegistered);
  EXPECT_EQ(ts->errorStream->str(), "being composed");
}
