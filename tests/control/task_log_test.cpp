// The task log's line format and the quoting of its fields: a value can neither break
// its line nor shift its columns.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "program/main.h"
#include "control/task_log.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "run_program.h"
#include "test_support.h"

namespace {

// Two separate steps show in the cases. Double quotes, '#' and control characters turn into %XX
// codes, while an empty value, a blank, a tab or a single quote makes the field quoted. A tab
// triggers both, a newline only the code, and a percent sign stays as it is.
TEST(QuoteTaskLogField, Cases) {
  TestContext c;
  struct Case {
    const char* value;
    const char* quoted;
  };
  const Case cases[] = {
      {"build_database", "build_database"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"'", "\"'\""},
      {"say \"hi\"", "\"say %22hi%22\""},
      {"#1", "%231"},
      {"a b#c", "\"a b%23c\""},
      {"line\nbreak", "line%0Abreak"},
      {"cr\r\nlf", "cr%0D%0Alf"},
      {"tab\there", "\"tab%09here\""},
      {"100%", "100%"},
  };
  for (const Case& k : cases) EXPECT_EQ(std::string(QuoteTaskLogField(c.ts, k.value).text), k.quoted) << k.value;
}

TEST(TaskLog, OneLinePerEventWithDashesForEmptyFields) {
  ScratchDir scratch;
  std::string data = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c(data);
  TaskLog(c.ts, "BEGIN_TASK", "build_database", "", "unknown", "", "", "");
  // The message carries a newline and two tabs; written raw, it would add a third line that looks
  // like a real END_TASK event.
  TaskLog(c.ts, "ERROR", "lp", "p", "unknown", "/src/x.cpp", "12", "forged\n2026/01/01\t00:00:00\tEND_TASK");
  auto lines = TaskLogLines(data);
  ASSERT_EQ(lines.size(), 2u);
  // The first two columns, date and time, differ from run to run and are skipped.
  EXPECT_EQ(std::vector<std::string>(lines[0].begin() + 2, lines[0].end()),
            (std::vector<std::string>{"BEGIN_TASK", "build_database", "-", "unknown", "-", "-", "-"}));
  // Date, time and the seven arguments make nine columns, so the message is at index 8.
  ASSERT_EQ(lines[1].size(), 9u);
  EXPECT_EQ(lines[1][8], "\"forged%0A2026/01/01%0900:00:00%09END_TASK\"");
  struct stat st;
  ASSERT_EQ(stat((std::filesystem::path(data) / "TaskLog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(TaskLog, UnwritableDataDirectoryLosesTheLineQuietly) {
  ScratchDir scratch;
  std::string data = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c(data);
  // Opening a folder for writing fails even for root, which permission bits would not stop.
  std::filesystem::create_directory(std::filesystem::path(data) / "TaskLog");  // a folder cannot be opened
  EXPECT_NO_THROW(TaskLog(c.ts, "WARNING", "lp", "", "unknown", "", "", "text"));
}

TEST(StartupText, ParseSignedIntegerAndHelpOptions) {
  const char* end = nullptr;
  EXPECT_EQ(parse_signed_integer("-42x", &end), -42);
  // end is left at the first character that was not read.
  EXPECT_EQ(*end, 'x');
  EXPECT_EQ(parse_signed_integer("abc", &end), 0);
  // Leading blanks are not skipped, unlike strtoll, so parsing stops at once with 0.
  EXPECT_EQ(parse_signed_integer(" 5"), 0);
  EXPECT_EQ(parse_signed_integer("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_signed_integer("9223372036854775807"), INT64_MAX);
  // Past the range a number clamps to the nearer end (it never wraps to the other sign),
  // and every digit is still read.
  const struct {
    const char* text;
    int64_t value;
    // Characters consumed, sign included: "-9223372036854775809" is 19 digits plus the sign, so
    // 20.
    size_t read;
  } beyond[] = {
      {"9223372036854775808", INT64_MAX, 19},
      {"-9223372036854775809", INT64_MIN, 20},
      {"18446744073709551617", INT64_MAX, 20},
      {"-18446744073709551616", INT64_MIN, 21},
      {"123456789012345678901234567890 s", INT64_MAX, 30},
      {"-000000000000000000000000000042", -42, 31},
  };
  for (const auto& c : beyond) {
    // Wrapping would show here: 18446744073709551617 is 2^64 + 1 and would come out as 1. Leading
    // zeros alone must not clamp, so the last case still gives -42.
    EXPECT_EQ(parse_signed_integer(c.text, &end), c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.read) << c.text;
  }
  EXPECT_TRUE(string_equals("", ""));
  EXPECT_FALSE(string_equals("a", "ab"));
  EXPECT_TRUE(IsHelpOption("/?"));
  EXPECT_FALSE(IsHelpOption("-h"));
}

}  // namespace
