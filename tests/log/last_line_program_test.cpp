// The last line of a log file without a line end, with the built program, in one process
// and with parsing servers: a finished file (resting, or older than the newest file)
// counts it; a file still being written holds it back until it is complete; a line
// counted once is never counted again when the file continues it.
#include <cctype>
#include <chrono>

#include "log/parsing_server_program_support.h"

namespace {

using namespace parsing_server_test;

class LastLineProgramTest : public DistributedBuildTest {
 protected:
  void Rest(const fs::path& file) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(10));
  }
  static std::string Built(int lines, int accepted) {
    return ": " + std::to_string(lines) + " lines processed, " + std::to_string(accepted) + " log entries accepted";
  }
  static std::string Updated(int lines, int accepted) {
    return ": " + std::to_string(lines) + " lines processed, " + std::to_string(accepted) + " new log entries accepted";
  }
  void Append(const fs::path& file, const std::string& text) { WriteFileText(file, ReadFileText(file) + text); }
  // The rows of the main table.
  size_t Rows(const std::string& profile) {
    size_t rows = 0;
    for (const std::string& line : Lines(MainTable(profile))) rows += !line.empty() && isdigit(line[0]) ? 1 : 0;
    return rows;
  }
};

TEST_F(LastLineProgramTest, AFinishedFileCountsItsLastLineOnce) {
  // A one-line file without a line end makes a profile.
  fs::path log = logs / "access.log";
  WriteFileText(log, CombinedLine(0));
  std::string text = Create("web", log);
  const std::string path = log.string();
  Variant(text, "web", "one", path, "method = \"one_processor\"");
  Variant(text, "web", "servers", path, Servers(2));

  std::string data;
  for (int i = 0; i < 30; i++) data += CombinedLine(i) + "\n";
  WriteFileText(log, data + CombinedLine(30));
  Rest(log);
  for (const char* profile : {"one", "servers"}) {
    SCOPED_TRACE(profile);
    std::string built = Totals(Ok({"-p", profile, "-a", "bd"}).output);
    EXPECT_TRUE(Contains(built, Built(31, 31))) << built;
    std::string again = Totals(Ok({"-p", profile, "-a", "ud"}).output);
    EXPECT_TRUE(Contains(again, Updated(0, 0))) << again;
  }
  EXPECT_EQ(MainTable("servers"), MainTable("one"));

  // The file continues its last line and adds one more: only the new line is read.
  Append(log, "-continued\n" + CombinedLine(31) + "\n");
  for (const char* profile : {"one", "servers"}) {
    SCOPED_TRACE(profile);
    std::string updated = Totals(Ok({"-p", profile, "-a", "ud"}).output);
    EXPECT_TRUE(Contains(updated, Updated(1, 1))) << updated;
  }
  EXPECT_EQ(MainTable("servers"), MainTable("one"));
  EXPECT_EQ(Rows("one"), 32u);
}

TEST_F(LastLineProgramTest, AGrowingFileYieldsItsHalfLineOnceWhole) {
  fs::path log = logs / "access.log";
  std::string data;
  for (int i = 0; i < 20; i++) data += CombinedLine(i) + "\n";
  WriteFileText(log, data);
  std::string text = Create("web", log);
  Variant(text, "web", "one", log.string(), "method = \"one_processor\"");
  Variant(text, "web", "servers", log.string(), Servers(2));

  // Just written, its last line half done: held back.
  const std::string line = CombinedLine(20);
  const size_t half = line.size() / 2;
  WriteFileText(log, data + line.substr(0, half));
  for (const char* profile : {"one", "servers"}) {
    SCOPED_TRACE(profile);
    std::string built = Totals(Ok({"-p", profile, "-a", "bd"}).output);
    EXPECT_TRUE(Contains(built, Built(20, 20))) << built;
    // Printing the entries records nothing: the half line is printed as it stands.
    size_t printed = 0;
    for (const std::string& entry : Lines(Ok({"-p", profile, "-a", "pl"}).output))
      printed += Contains(entry, "01/Mar/2024") ? 1 : 0;
    EXPECT_EQ(printed, 21u);
  }
  // Completed, and one more: the whole line once, then the new one.
  Append(log, line.substr(half) + "\n" + CombinedLine(21) + "\n");
  for (const char* profile : {"one", "servers"}) {
    SCOPED_TRACE(profile);
    std::string updated = Totals(Ok({"-p", profile, "-a", "ud"}).output);
    EXPECT_TRUE(Contains(updated, Updated(2, 2))) << updated;
  }
  EXPECT_EQ(MainTable("servers"), MainTable("one"));
  EXPECT_EQ(Rows("one"), 22u);
}

}  // namespace
