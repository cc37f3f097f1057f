// The fixture of the tests that run QuorlinCL as a process: a scratch copy of the
// shipped data directory with a few test actions added, profiles made from the shipped
// default profile, runs bound to that copy with -laid, and the task log's events.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "data_directory_support.h"
#include "run_program.h"
#include "test_support.h"

// Actions the tests add beside the shipped ones.
inline const char* kTestActions = R"(
  whoami = {
    shortcut = "who"
    expression = `"profile=" . internal.profile_name . "
"`
  }
  needs_profile = {
    shortcut = "np"
    requires_profile = true
    expression = `"ran"`
  }
  session = {
    shortcut = "sid"
    expression = `volatile.session_id`
  }
  needs_target = {
    shortcut = "nt"
    parameters = {
      target = {
        shortcut = "tg"
        required = true
      }
    }
    expression = `"target=" . action_parameters.target`
  }
)";

// The first n lines of the shipped sample access log; from line movedFrom on they are
// moved from 17/May/2015 to 19/May/2015, so that a date filter can tell the two days.
inline std::vector<std::string> SampleLogLines(size_t n, size_t movedFrom = SIZE_MAX) {
  std::ifstream in(std::filesystem::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" / "elastic_apache_logs_2015.log");
  std::vector<std::string> lines;
  for (std::string line; lines.size() < n && std::getline(in, line);) {
    if (lines.size() >= movedFrom) line = std::regex_replace(line, std::regex("17/May/2015"), "19/May/2015");
    lines.push_back(line);
  }
  return lines;
}

// The rows an esq run printed: each line after the header (debug lines, which start
// with "[", left out), split at ", ".
inline std::vector<std::vector<std::string>> EsqRows(const std::string& output) {
  std::vector<std::vector<std::string>> rows;
  bool header = true;
  for (const std::string& line : Lines(output)) {
    if (line.empty() || line[0] == '[') continue;
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string> cells;
    size_t start = 0;
    for (size_t at; (at = line.find(", ", start)) != std::string::npos; start = at + 2)
      cells.push_back(line.substr(start, at - start));
    cells.push_back(line.substr(start));
    rows.push_back(cells);
  }
  return rows;
}

// Puts the text after the line that opens a profile file's database node, in place of
// the database's own (empty) cross-reference group list, so that the text may bring one;
// at, when given, receives where the text went.
inline void AddToProfileDatabase(std::string& profile, const std::string& text, size_t* at = nullptr) {
  profile = std::regex_replace(profile, std::regex(R"(\n\s*cross_reference_groups = \{\s*\})"), "\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(profile, m, std::regex(R"(\n  database = \{[^\n]*\n)"))) << profile;
  size_t database = static_cast<size_t>(m.position(0) + m.length(0));
  profile.insert(database, text);
  if (at != nullptr) *at = database;
}

// A lock of the kind the program's processes hold on a lock file (the writer of a
// profile's database on Locks/<profile>/db_write_lock, a live task on
// IPC/Task-<id>-Lock), held by this process for the life of the object.
struct HeldFileLock {
  int fd = -1;
  explicit HeldFileLock(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
  }
  ~HeldFileLock() { close(fd); }
  HeldFileLock(const HeldFileLock&) = delete;
  HeldFileLock& operator=(const HeldFileLock&) = delete;
};

using PageStatusTotals = std::map<std::pair<std::string, std::string>, std::vector<int64_t>>;

class ProgramTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  std::filesystem::path data;
  // Added to the environment of every run (a run's own settings go over it).
  std::map<std::string, std::string> runEnvironment;

  void SetUp() override {
    data = CopyShippedDataDirectory(scratch.path);
    std::string actions = ReadFileText(data / "actions.cfg");
    size_t end = actions.rfind('}');
    actions.insert(end, kTestActions);
    WriteFileText(data / "actions.cfg", actions);
  }

  // A profile made from the shipped default profile, with a label.
  void AddProfile(const std::string& name, const std::string& label) {
    std::string text = ReadFileText(data / "default_profile.cfg");
    size_t start = text.find("default_profile = {");
    ASSERT_NE(start, std::string::npos);
    text.replace(start, std::string("default_profile = {").size(), name + " = {\n  label = \"" + label + "\"");
    WriteFileText(data / "profiles" / (name + ".cfg"), text);
  }

  ProgramResult Run(std::vector<std::string> arguments, const std::map<std::string, std::string>& env = {}) {
    ProgramRunOptions options;
    options.environment = env;
    return RunWith(arguments, options);
  }

  ProgramResult RunWith(std::vector<std::string> arguments, ProgramRunOptions options) {
    options.environment.insert(runEnvironment.begin(), runEnvironment.end());
    arguments.push_back("-laid");
    arguments.push_back(data.string());
    return RunQuorlinWith(arguments, scratch.str(), options);
  }

  // A run that must succeed.
  ProgramResult Ok(const std::vector<std::string>& arguments) {
    ProgramResult result = Run(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result;
  }

  // A run started in the background (FinishQuorlin waits for it).
  StartedProgram Start(std::vector<std::string> arguments, const std::map<std::string, std::string>& env = {}) {
    ProgramRunOptions options;
    options.environment = env;
    options.environment.insert(runEnvironment.begin(), runEnvironment.end());
    arguments.push_back("-laid");
    arguments.push_back(data.string());
    return StartQuorlinWith(arguments, scratch.str(), options);
  }

  // The lines, each ended by a newline, in a file of the scratch folder.
  std::filesystem::path WriteLog(const std::string& name, const std::vector<std::string>& lines) {
    std::filesystem::path path = scratch.path / name;
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    WriteFileText(path, text);
    return path;
  }

  // A profile made by create_profile from a log; returns its file.
  std::filesystem::path CreateProfile(const std::string& name, const std::filesystem::path& log) {
    Ok({"-a", "create_profile", "-log", log.string(), "-name", name});
    return data / "profiles" / (name + ".cfg");
  }

  // A profile made by create_profile from the lines, written to the log <name>.log in
  // the scratch folder; returns its file.
  std::filesystem::path CreateProfileFromLines(const std::string& name, const std::vector<std::string>& lines) {
    return CreateProfile(name, WriteLog(name + ".log", lines));
  }

  // The profile's file and its database, built in another data directory (that of a
  // SharedBuild), copied into this test's: the test works on a copy of its own.
  void CopyBuiltProfile(const std::filesystem::path& from, const std::string& name) {
    namespace fs = std::filesystem;
    fs::copy_file(from / "profiles" / (name + ".cfg"), data / "profiles" / (name + ".cfg"),
                  fs::copy_options::overwrite_existing);
    fs::create_directories(data / "Databases" / name);
    fs::copy(from / "Databases" / name, data / "Databases" / name, fs::copy_options::recursive);
  }

  // A profile made from the lines as above, and its database built.
  void BuildProfile(const std::string& name, const std::vector<std::string>& lines) {
    CreateProfileFromLines(name, lines);
    Ok({"-p", name, "-a", "bd"});
  }

  // The rows of an esq query on a profile's database.
  std::vector<std::vector<std::string>> Query(const std::string& profile, const std::string& sql) {
    return EsqRows(Ok({"-p", profile, "-a", "esq", "-sql_query", sql}).output);
  }

  // Item number -> item text of a field, from print_items.
  std::map<std::string, std::string> Items(const std::string& profile, const std::string& field) {
    std::map<std::string, std::string> items;
    static const std::regex kItem(R"(^  num (\d+): (.*)$)");
    for (const std::string& line : Lines(Ok({"-p", profile, "-a", "pi", "-field_name", field}).output)) {
      std::smatch m;
      if (std::regex_match(line, m, kItem)) items[m[1]] = m[2];
    }
    return items;
  }

  // (page text, status text) -> the numbers of a query's further columns, where its
  // first two are the page and server_response item numbers; rows of one key added up.
  PageStatusTotals ByKey(const std::string& profile, const std::string& sql) {
    std::map<std::string, std::string> pages = Items(profile, "page");
    std::map<std::string, std::string> statuses = Items(profile, "server_response");
    PageStatusTotals totals;
    for (const auto& row : Query(profile, sql)) {
      EXPECT_GE(row.size(), 3u);
      if (row.size() < 3) continue;
      EXPECT_TRUE(pages.count(row[0])) << "page item " << row[0] << " of " << profile;
      auto& sums = totals[{pages[row[0]], statuses[row[1]]}];
      sums.resize(row.size() - 2, 0);
      for (size_t i = 2; i < row.size(); i++) sums[i - 2] += std::stoll(row[i]);
    }
    return totals;
  }

  // The main table's hits and bytes by page and status.
  PageStatusTotals MainTotals(const std::string& profile) {
    return ByKey(profile,
                 "select page, server_response, count(loadorder), sum(bytes) from main_table "
                 "group by page, server_response");
  }

  std::vector<std::vector<std::string>> Log() { return TaskLogLines(data); }

  // Fields 3 and on (event, action, profile, client, source, line, message) of each line.
  std::vector<std::string> Events() {
    std::vector<std::string> events;
    for (const auto& fields : Log())
      if (fields.size() > 4) events.push_back(fields[2] + " " + fields[3] + " " + fields[4]);
    return events;
  }
};

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// An object of a suite's fixture that is never run as a test: it builds what the suite's
// tests share in the process (a profile and its database, say) in a scratch folder and
// data directory of its own, set up as a test's are (Prepare runs the fixture's SetUp),
// and keeps them until the suite's TearDownTestSuite deletes it. Its failures are those of
// the test that is running while it builds.
template <class Fixture>
class SharedBuild : public Fixture {
 public:
  using Fixture::data;
  void Prepare() { this->SetUp(); }
  void TestBody() override {}
};

// What a suite's tests share in the process (a SharedBuild, say), made once for each key
// (a suite that needs one build asks with one key) by the first test that asks for it:
// its failures while it builds are that test's, and every test that asks for it after a
// failed build, the first one included, fails with the remembered word of it. The suite
// keeps one as a static member and frees what it made in its TearDownTestSuite (Free).
template <class Built>
class BuiltOnce {
 public:
  // What was made for the key: made here by build(Built&) on a new object if no test has
  // asked for it yet. Null, with a fatal failure of the running test, where its build
  // failed; the caller returns then.
  template <class Build>
  Built* Get(const std::string& key, Build build) {
    Entry& entry = entries_[key];
    if (entry.built == nullptr) {
      const int failedBefore = FailedParts();
      entry.built = std::make_unique<Built>();
      build(*entry.built);
      if (FailedParts() > failedBefore) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        entry.failure = "the shared build failed in " +
                        (test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "its test");
      }
    }
    if (!entry.failure.empty()) {
      [&] { GTEST_FAIL() << entry.failure; }();
      return nullptr;
    }
    return entry.built.get();
  }

  void Free() { entries_.clear(); }

 private:
  struct Entry {
    std::unique_ptr<Built> built;
    std::string failure;
  };
  std::map<std::string, Entry> entries_;

  // The failures the running test has had so far (a build made outside a test counts as
  // failed only by what the build itself reports).
  static int FailedParts() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) return 0;
    const ::testing::TestResult* result = test->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); i++)
      if (result->GetTestPartResult(i).failed()) failed++;
    return failed;
  }
};
