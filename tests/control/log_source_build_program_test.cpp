// Databases built by QuorlinCL from logs that do not come from a local file: the output
// of a command, standard input, and FTP, SFTP and HTTP servers on loopback. Each is
// built beside a profile reading the same lines from local files, and the two databases
// must hold the same entries; updates through a remote source add only new data.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "log/remote_test_support.h"
#include "program_fixture.h"

namespace fs = std::filesystem;

namespace {

const char kUser[] = "loguser";
const char kPassword[] = "remote-pw";

std::string Joined(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string text;
  for (size_t i = from; i < to && i < lines.size(); i++) text += lines[i] + "\n";
  return text;
}

// What a database holds, independent of the order its entries came in: the number of
// rows and the hits of each host, page and status.
struct DatabaseSummary {
  int64_t rows = -1;
  std::map<std::string, std::map<std::string, int64_t>> hits;
  bool operator==(const DatabaseSummary&) const = default;
};

std::ostream& operator<<(std::ostream& out, const DatabaseSummary& s) {
  out << s.rows << " rows";
  for (const auto& [field, counts] : s.hits) out << "; " << field << ": " << counts.size() << " items";
  return out;
}

class LogSourceBuildProgramTest : public ProgramTest {
 protected:
  ProgramResult Ok(const std::vector<std::string>& arguments, const ProgramRunOptions& options = {}) {
    ProgramResult result = RunWith(arguments, options);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result;
  }

  // A profile made from a local log, its source then replaced by the given keys.
  void MakeProfile(const std::string& name, const fs::path& sample,
                   const std::vector<std::pair<std::string, std::string>>& source = {}) {
    Ok({"-a", "create_profile", "-log", sample.string(), "-name", name});
    if (source.empty()) return;
    fs::path cfg = data / "profiles" / (name + ".cfg");
    std::string text = ReadFileText(cfg);
    // Profiles are written with CRLF line ends.
    // The local path goes first: the source's own keys name what it reads.
    static const std::regex kPathname(R"( *pathname = "[^"]*"\r?\n)");
    text = std::regex_replace(text, kPathname, "", std::regex_constants::format_first_only);
    std::smatch m;
    static const std::regex kLocalType(R"(( *)type = "local"(\r?\n))");
    ASSERT_TRUE(std::regex_search(text, m, kLocalType)) << text;
    std::string keys;
    for (const auto& [key, value] : source) keys += m[1].str() + key + " = \"" + value + "\"" + m[2].str();
    text.replace(static_cast<size_t>(m.position(0)), static_cast<size_t>(m.length(0)), keys);
    WriteFileText(cfg, text);
  }

  int64_t RowCount(const std::string& profile) {
    auto rows = Query(profile, "select count(loadorder) from main_table");
    return rows.empty() ? -1 : std::stoll(rows[0][0]);
  }

  DatabaseSummary Summary(const std::string& profile) {
    DatabaseSummary summary;
    summary.rows = RowCount(profile);
    const char* const fields[] = {"host", "page", "server_response"};
    std::map<std::string, std::string> items[3];
    for (size_t i = 0; i < 3; i++) {
      static const std::regex kItem(R"(^  num (\d+): (.*)$)");
      for (const std::string& line : Lines(Ok({"-p", profile, "-a", "pi", "-field_name", fields[i]}).output)) {
        std::smatch m;
        if (std::regex_match(line, m, kItem)) items[i][m[1]] = m[2];
      }
    }
    // The hits of each host, page and status, added up from one query grouped by all
    // three (every run of the program costs more than the query itself).
    const std::string sql =
        "select host, page, server_response, count(loadorder) from main_table group by host, page, server_response";
    for (const auto& row : Query(profile, sql)) {
      if (row.size() != 4) continue;
      for (size_t i = 0; i < 3; i++)
        summary.hits[fields[i]][items[i].count(row[i]) ? items[i][row[i]] : "?" + row[i]] += std::stoll(row[3]);
    }
    return summary;
  }

  // Builds a profile, expecting it to accept n entries.
  void Build(const std::string& profile, int64_t n, const ProgramRunOptions& options = {}) {
    ProgramResult built = Ok({"-p", profile, "-a", "bd"}, options);
    EXPECT_TRUE(Contains(built.output, std::to_string(n) + " log entries accepted")) << profile << "\n" << built.output;
  }

  // Updates a profile, expecting n new entries.
  void Update(const std::string& profile, int64_t n) {
    ProgramResult updated = Ok({"-p", profile, "-a", "ud"});
    EXPECT_TRUE(Contains(updated.output, " " + std::to_string(n) + " new log entries accepted"))
        << profile << "\n" << updated.output;
  }
};

// A command's output and standard input build the same database as the file they carry.
TEST_F(LogSourceBuildProgramTest, CommandAndStandardInputBuildWhatTheFileBuilds) {
  fs::path log = scratch.path / "access.log";
  WriteFileText(log, Joined(SampleLogLines(80), 0, 80));
  MakeProfile("file", log);
  Build("file", 80);
  DatabaseSummary expected = Summary("file");
  ASSERT_EQ(expected.rows, 80);
  ASSERT_FALSE(expected.hits["host"].empty());

  MakeProfile("command", log, {{"type", "command"}, {"command", "cat " + log.string()}});
  Build("command", 80);
  EXPECT_EQ(Summary("command"), expected);

  MakeProfile("input", log, {{"type", "stdin"}});
  ProgramRunOptions fromFile;
  fromFile.standardInputFile = log.string();
  Build("input", 80, fromFile);
  EXPECT_EQ(Summary("input"), expected);

  // A command that fails is an error, not an empty log, and stores nothing.
  MakeProfile("failing", log, {{"type", "command"}, {"command", "cat " + (scratch.path / "missing.log").string()}});
  ProgramResult failed = RunWith({"-p", "failing", "-a", "bd"}, {});
  EXPECT_NE(failed.exitCode, 0) << failed.output;
  EXPECT_FALSE(Contains(failed.output, "log entries accepted")) << failed.output;
  EXPECT_TRUE(Contains(failed.output, "failed (exit status 1)")) << failed.output;
}

class RemoteSourceBuildProgramTest : public LogSourceBuildProgramTest {
 protected:
  void SetUp() override {
    LogSourceBuildProgramTest::SetUp();
    lines = SampleLogLines(100);
    logs = root.path / "logs";
    // A plain and a compressed log, and a file the mask leaves out.
    WritePlain(logs / "a.log", Joined(lines, 0, 40));
    WriteGzip(logs / "b.log.gz", Joined(lines, 40, 80));
    WritePlain(logs / "notes.txt", "not a log\n");
  }

  // The profile a remote one is compared with: the same files read locally.
  DatabaseSummary Local(const std::string& mask, int64_t n) {
    MakeProfile("local", logs / "a.log", {{"type", "local"}, {"pathname", (logs / mask).string()}});
    Build("local", n);
    DatabaseSummary summary = Summary("local");
    EXPECT_EQ(summary.rows, n);
    EXPECT_EQ(summary.hits.size(), 3u);
    return summary;
  }

  // Five more lines at the end of the plain log; the local profile takes them too.
  DatabaseSummary Grow() {
    std::ofstream(logs / "a.log", std::ios::app) << Joined(lines, 80, 85);
    Update("local", 5);
    return Summary("local");
  }

  // An update of the profile takes the five new lines only, the next one nothing.
  void ExpectUpdatesReadOnlyNewData(const std::string& profile, const DatabaseSummary& grown) {
    Update(profile, 5);
    EXPECT_EQ(Summary(profile), grown);
    Update(profile, 0);
    EXPECT_EQ(RowCount(profile), grown.rows);
  }

  void AcceptNewHostKeys(const std::string& profile) {
    fs::path cfg = data / "profiles" / (profile + ".cfg");
    std::string text = ReadFileText(cfg);
    std::string from = "accept_new_ssh_host_keys = \"false\"";
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), "accept_new_ssh_host_keys = \"true\"");
    WriteFileText(cfg, text);
  }

  ScratchDir root;
  fs::path logs;
  std::vector<std::string> lines;
};

TEST_F(RemoteSourceBuildProgramTest, FTPBuildsWhatTheLocalSourceBuildsInBothModes) {
  DatabaseSummary expected = Local("*.log*", 80);
  ASSERT_EQ(expected.rows, 80);
  FTPTestServer server(root.str(), kUser, kPassword);
  for (bool passive : {true, false}) {
    std::string name = passive ? "passive" : "active";
    MakeProfile(name, logs / "a.log",
                {{"type", "ftp"},
                 {"hostname", "ftp://" + std::string(kUser) + ":" + kPassword + "@" + server.Address() + "/logs/*.log*"},
                 {"pathname", ""},
                 {"pattern_is_regular_expression", "false"},
                 {"use_passive", passive ? "true" : "false"}});
    Build(name, 80);
    EXPECT_EQ(Summary(name), expected) << name;
  }
  EXPECT_FALSE(Contains(ReadFileText(data / "TaskLog"), kPassword));
  DatabaseSummary grown = Grow();
  for (const char* name : {"passive", "active"}) {
    SCOPED_TRACE(name);
    ExpectUpdatesReadOnlyNewData(name, grown);
  }
}

TEST_F(RemoteSourceBuildProgramTest, SFTPBuildsWhatTheLocalSourceBuildsFromAKnownServerOnly) {
  SSHTestServer server("ssh pw", "password");
  if (!server.Usable()) GTEST_SKIP() << "no private SSH server: " << server.SkipReason();
  DatabaseSummary expected = Local("*.log*", 80);
  MakeProfile("sftp", logs / "a.log",
              {{"type", "sftp"},
               {"hostname", "sftp://" + CurrentUserName() + ":ssh pw@" + server.Address() + "/" + (logs / "*.log*").string()},
               {"pathname", ""},
               {"pattern_is_regular_expression", "false"}});
  AcceptNewHostKeys("sftp");
  Build("sftp", 80);
  EXPECT_EQ(Summary("sftp"), expected);
  EXPECT_TRUE(fs::exists(data / "ssh_known_hosts"));
  ExpectUpdatesReadOnlyNewData("sftp", Grow());

  // A changed host key: refused, and the database keeps what it had.
  server.ChangeHostKey();
  int64_t rows = RowCount("sftp");
  ProgramResult refused = RunWith({"-p", "sftp", "-a", "ud"}, {});
  EXPECT_NE(refused.exitCode, 0) << refused.output;
  EXPECT_TRUE(Contains(refused.output, "other than the one recorded for it")) << refused.output;
  EXPECT_EQ(RowCount("sftp"), rows);
}

TEST_F(RemoteSourceBuildProgramTest, HTTPBuildsTheServedLog) {
  DatabaseSummary expected = Local("a.log", 40);
  HTTPTestServer server(root.str());
  MakeProfile("http", logs / "a.log",
              {{"type", "http"}, {"hostname", "http://" + server.Address() + "/logs/a.log"}, {"pathname", ""}});
  Build("http", 40);
  EXPECT_EQ(Summary("http"), expected);
  ExpectUpdatesReadOnlyNewData("http", Grow());
}

}  // namespace
