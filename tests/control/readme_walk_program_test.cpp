// The commands of the README's "Using it" section, taken from the README itself and run
// in their order on a log of the sample, as a user would type them: each ends well and
// prints or writes what the text around it promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program_fixture.h"

namespace {

namespace fs = std::filesystem;

// The section's text.
std::string UsingIt() {
  std::string readme = ReadFileText(fs::path(QUORLIN_SOURCE_DIR) / "README.md");
  size_t start = readme.find("\n## Using it\n");
  EXPECT_NE(start, std::string::npos);
  if (start == std::string::npos) return "";
  return readme.substr(start, readme.find("\n## ", start + 1) - start);
}

// The section's command lines (indented, starting with QuorlinCL), in order.
std::vector<std::string> UsingItCommands() {
  std::istringstream section(UsingIt());
  std::vector<std::string> commands;
  std::string line;
  while (std::getline(section, line))
    if (line.rfind("    QuorlinCL ", 0) == 0) commands.push_back(line.substr(14));
  return commands;
}

// The words of a command as a shell splits them: double quotes group, $HOME expands.
std::vector<std::string> Words(const std::string& command, const std::string& home) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (size_t i = 0; i < command.size(); i++) {
    char c = command[i];
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (c == ' ' && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else if (command.compare(i, 5, "$HOME") == 0) {
      word += home;
      i += 4;
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

bool Has(const std::vector<std::string>& words, const std::string& option, const std::string& value) {
  for (size_t i = 0; i + 1 < words.size(); i++)
    if (words[i] == option && words[i + 1] == value) return true;
  return false;
}

std::string After(const std::vector<std::string>& words, const std::string& option) {
  for (size_t i = 0; i + 1 < words.size(); i++)
    if (words[i] == option) return words[i + 1];
  return "";
}

TEST_F(ProgramTest, TheReadmeCommandsRunOnTheSampleLog) {
  // Two days of the sample log.
  std::ifstream in(fs::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" / "elastic_apache_logs_2015.log");
  std::string text;
  std::string line;
  for (int i = 0; i < 2000 && std::getline(in, line); i++) text += line + "\n";
  WriteFileText(scratch.path / "access.log", text);
  fs::path home = scratch.path / "home";
  fs::create_directories(home);

  std::vector<std::string> commands = UsingItCommands();
  ASSERT_GE(commands.size(), 10u);
  for (const std::string& command : commands) {
    std::vector<std::string> words = Words(command, home.string());
    ProgramResult r = Run(words);
    ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.output;
    if (Has(words, "-a", "build_database")) {
      EXPECT_TRUE(Contains(r.output, "2000 log entries accepted")) << r.output;
    } else if (Has(words, "-a", "update_database")) {
      EXPECT_TRUE(Contains(r.output, "0 new log entries accepted")) << r.output;
    } else if (Has(words, "-a", "list_reports")) {
      for (const char* report : {"\npage\n", "\nserver_response\n", "\nreferrer\n", "\ndays\n"})
        EXPECT_TRUE(Contains(r.output, report)) << report << r.output;
    } else if (Has(words, "-rn", "days")) {
      EXPECT_TRUE(Contains(r.output, "\"day\",\"hits\"\r\n\"2015-05-17\",1632\r\n\"2015-05-18\",368\n")) << r.output;
    } else if (Has(words, "-a", "export_csv_table")) {
      // The report's field heads the table, and the top page of the sample leads.
      EXPECT_TRUE(Contains(r.output, "\"" + After(words, "-rn") + "\",\"bytes\",\"hits\"")) << r.output;
      if (Has(words, "-rn", "page")) {
        EXPECT_TRUE(Contains(r.output, "\"/favicon.ico\",527510,148\r\n")) << r.output;
      }
    } else if (Has(words, "-a", "generate_all_report_files")) {
      EXPECT_TRUE(fs::exists(home / "reports" / "index.html"));
      EXPECT_TRUE(fs::exists(home / "reports" / "days.html"));
    } else if (Has(words, "-a", "generate_report_files")) {
      EXPECT_TRUE(Contains(r.output, (home / "reports" / "overview.html").string())) << r.output;
    }
  }

  // The schedule entry, as shown, updates the profile when run.
  std::string section = UsingIt();
  size_t start = section.find("\n    schedule = {\n");
  ASSERT_NE(start, std::string::npos);
  size_t end = section.find("\n    }\n", start);
  ASSERT_NE(end, std::string::npos);
  std::string schedule;
  std::istringstream block(section.substr(start + 1, end + 6 - start));
  while (std::getline(block, line)) schedule += line.substr(std::min<size_t>(4, line.size())) + "\n";
  WriteFileText(data / "schedule.cfg", schedule);
  ProgramResult nightly = Ok({"-a", "run_scheduler_task", "-tnn", "nightly"});
  EXPECT_TRUE(Contains(nightly.output, "0 new log entries accepted")) << schedule << nightly.output;
  EXPECT_TRUE(Contains(ReadFileText(data / "TaskLog"), "\tRUN_SCHEDULED_TASK\tupdate_database\tweb\t"));
}

}  // namespace
