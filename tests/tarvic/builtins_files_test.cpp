// The file, lock and process built-ins: line reading and its end-of-file rule, whole-file
// writes that create their folders, handles and lock ids that name nothing, a lock seen
// from another process, and exec handing awkward arguments over untouched.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "builtins_text_fixture.h"
#include "config/config_node.h"
#include "core/file_lock.h"
#include "core/thread_struct.h"
#include "test_support.h"

namespace {

using FileBuiltinsTest = BuiltinTextFixture;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the script in the next line reads complete content. Binary mode keeps each line feed as
// the single byte given. The parent folder must already exist.
void Put(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST_F(FileBuiltinsTest, LinesComeBackWithTheirEndsAndEndOfFileFollowsTheRead) {
  ScratchDir dir;
  Put(dir.path / "two.txt", "a\nbc");
  Put(dir.path / "one.txt", "a\n");
  std::string two = (dir.path / "two.txt").string();
  // Two reads traced: the first stops after "a\n" with "bc" still unread, so end_of_file is false;
  // the second takes "bc", meets the end of the file instead of a line feed, and end_of_file turns
  // true. The trailing `out` makes the collected text the result of the whole script.
  EXPECT_EQ(Eval("string h = open_file('" + two + "', 'r'); string out = read_line_from_file(h) . '|' . "
                 "end_of_file(h) . '|'; out = out . read_line_from_file(h) . '|' . end_of_file(h); "
                 "close_file(h); out"),
            "string:a\n|false|bc|true");
  // A final line feed leaves end_of_file false until one more (empty) read.
  std::string one = (dir.path / "one.txt").string();
  EXPECT_EQ(Eval("string h = open_file('" + one + "', 'r'); string out = read_line_from_file(h) . '|' . "
                 "end_of_file(h) . '|'; out = out . read_line_from_file(h) . '|' . end_of_file(h); "
                 "close_file(h); out"),
            "string:a\n|false||true");
  // A long line comes back whole.
  std::string longLine(100000, 'x');
  // The second line proves that the read stopped at the line feed and not merely at the end of the
  // file.
  Put(dir.path / "long.txt", longLine + "\nnext");
  std::string got = Text("string h = open_file('" + (dir.path / "long.txt").string() +
                         "', 'r'); string l = read_line_from_file(h); close_file(h); l");
  EXPECT_EQ(got, longLine + "\n");
}

TEST_F(FileBuiltinsTest, WritesCreateFoldersAndHandlesWrite) {
  ScratchDir dir;
  std::string out = (dir.path / "logs" / "new" / "out.txt").string();
  // Neither "logs" nor "new" exists in the scratch folder yet, so write_file has to create both
  // levels before it can open the file.
  EXPECT_EQ(Eval("write_file('" + out + "', 'hello'); read_file('" + out + "')"), "string:hello");
  EXPECT_EQ(Eval("file_exists('" + out + "') . '|' . file_exists('" + dir.str() + "/nope')"), "string:true|false");
  std::string appended = (dir.path / "a.txt").string();
  // The semicolon inside the quoted 'x;y' must not end the statement, and writing an empty string
  // adds nothing. Reopening with 'a' keeps the three bytes already there; the doubled backslash
  // reaches the script as \n, which becomes one line feed.
  EXPECT_EQ(Eval("string h = open_file('" + appended + "', 'w'); write_string_to_file(h, 'x;y'); "
                 "write_string_to_file(h, ''); close_file(h); h = open_file('" + appended + "', 'a'); "
                 "write_string_to_file(h, '\\n'); close_file(h); read_file('" + appended + "')"),
            "string:x;y\n");
  // Two missing levels are created in one call, and file_exists answers true for a folder as well
  // as for a file.
  EXPECT_EQ(Eval("make_directory('" + dir.str() + "/m/n'); file_exists('" + dir.str() + "/m/n')"), "bool:true");
  EXPECT_EQ(Eval("delete_file('" + appended + "'); file_exists('" + appended + "')"), "bool:false");
  // A folder is no file to read.
  EXPECT_NE(Eval("read_file('" + dir.str() + "')").find("error:"), std::string::npos);
}

TEST_F(FileBuiltinsTest, NumbersThatNameNothingAreRefused) {
  ScratchDir dir;
  // The ids cover unknown numbers, zero, text that is no number and an empty string. Only the
  // "error:" prefix is compared, so the wording of the messages is free to change.
  for (const char* code : {"read_line_from_file('999999')", "end_of_file('0')", "write_string_to_file('abc', 'x')",
                           "acquire_file_lock('424242')", "release_file_lock('')"}) {
    std::string out = Eval(code);
    EXPECT_EQ(out.rfind("error:", 0), 0u) << code << " -> " << out;
  }
  // A closed handle is gone; closing it again only warns.
  Put(dir.path / "f.txt", "z");
  // The closing 'ok' is reached only if the second close_file raises nothing.
  EXPECT_EQ(Eval("string h = open_file('" + (dir.path / "f.txt").string() +
                 "', 'r'); close_file(h); close_file(h); 'ok'"),
            "string:ok");
  EXPECT_EQ(Eval("string h = open_file('" + (dir.path / "f.txt").string() + "', 'r'); close_file(h); end_of_file(h)")
                .rfind("error:", 0),
            0u);
  // The mode is judged as a whole: text that merely begins with a valid 'r' is refused.
  EXPECT_EQ(Eval("open_file('" + (dir.path / "f.txt").string() + "', 'r; rm')").rfind("error:", 0), 0u);
}

TEST_F(FileBuiltinsTest, LockHeldHereIsSeenByAnotherProcess) {
  ScratchDir dir;
  std::string path = (dir.path / "work.lock").string();
  // Two locks on one path get ids of their own, and creating them takes nothing: the check that
  // follows still answers false.
  std::string first = Text("create_file_lock('" + path + "')");
  std::string second = Text("create_file_lock('" + path + "')");
  EXPECT_NE(first, second);
  EXPECT_EQ(Eval("check_file_lock('" + path + "')"), "bool:false");
  EXPECT_EQ(Eval("acquire_file_lock('" + first + "'); check_file_lock('" + path + "')"), "bool:true");
  // The probe runs in a forked child, so the answer comes from a process other than the one
  // holding the lock. It travels back as the exit status, 1 for held and 0 for any other probe
  // result.
  auto childSees = [&]() {
    pid_t pid = fork();
    // _exit ends the child without running exit handlers or flushing the stdio buffers copied from
    // the parent, so no test output appears twice.
    if (pid == 0) _exit(ProbeFileLock(path.c_str()) == LockProbe::kHeld ? 1 : 0);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
  };
  EXPECT_TRUE(childSees());
  EXPECT_EQ(Eval("release_file_lock('" + first + "'); check_file_lock('" + path + "')"), "bool:false");
  EXPECT_FALSE(childSees());
}

TEST_F(FileBuiltinsTest, ExecPassesEachArgumentWhole) {
  ScratchDir dir;
  // A shell would split this name at the spaces, interpret the quotes and run the part after the
  // semicolon, leaving a file "pwned" in the working directory. The name goes in through a node,
  // so it needs no quoting in the script either.
  std::string awkward = (dir.path / "a b 'q' \"d\"; touch pwned").string();
  ConfigNode* args = new_ConfigNode_child(ts, gs->root, "exec_args", true, true);
  new_ConfigNode_child_with_value(ts, args, "0", true, true, awkward.c_str());
  // With true as the last argument exec waits and returns the exit status: 0 here, 1 for
  // /bin/false below.
  EXPECT_EQ(Eval("exec('/usr/bin/touch', 'exec_args', true)"), "int64:0");
  EXPECT_TRUE(std::filesystem::exists(awkward));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);
  // Without waiting the result is the child's id, also left in volatile.
  std::string pid = Text("exec('/bin/true', '', false)");
  EXPECT_EQ(Text("volatile.last_spawned_process_id"), pid);
  EXPECT_NE(pid, "0");
  EXPECT_EQ(Eval("exec('/bin/false', '', true)"), "int64:1");
  // A program that cannot be started raises an error, so it cannot be mistaken for one that ran
  // and returned a status.
  EXPECT_EQ(Eval("exec('" + dir.str() + "/missing-program', '', true)").rfind("error:", 0), 0u);
}

TEST_F(FileBuiltinsTest, SleepTakesNoTimeForZeroOrNegative) {
  // No time is measured; a negative count taken as a huge unsigned one would show up as a test
  // that hangs.
  EXPECT_EQ(Eval("sleep_milliseconds(-1); sleep_milliseconds(0); sleep_milliseconds(1); 'done'"), "string:done");
}

}  // namespace
