// Distributed parsing with the built program on the system's own engine: a parsing
// server driven by a scripted master over TCP; database builds with parsing servers
// compared row for row with one-process builds of the same logs; servers that fail or
// die. The same comparison on MariaDB is in tests/database.
#include "log/parsing_server_program_support.h"

namespace {

using namespace parsing_server_test;

class ParsingServerProgramTest : public DistributedBuildTest {};

// W3C logs with #Fields: and #Date: lines, one of them gzipped, read as blocks and file
// by file; then an update finds nothing new and loads nothing twice.
TEST_F(ParsingServerProgramTest, W3CBuildsMatchOneProcessBuilds) {
  WriteW3C(logs / "ex1.log", 1, 900, false);
  WriteW3C(logs / "ex2.log.gz", 2, 700, true);
  WriteW3C(logs / "ex3.log", 3, 500, false);
  std::string text = Create("w3c", logs / "ex1.log");
  std::string pattern = (logs / "ex*").string();
  Variant(text, "w3c", "one", pattern, "method = \"one_processor\"");
  Variant(text, "w3c", "blocks", pattern, Servers(3));
  Variant(text, "w3c", "files", pattern, Servers(2, true));
  ExpectSameBuild("one", "blocks");
  ExpectSameBuild("one", "files");

  std::string rows = MainTable("blocks");
  EXPECT_TRUE(Contains(Totals(Ok({"-p", "files", "-a", "ud"}).output), ": 0 lines processed"));
  EXPECT_TRUE(Contains(Totals(Ok({"-p", "blocks", "-a", "ud"}).output), ": 0 lines processed"));
  EXPECT_EQ(MainTable("blocks"), rows);
  EXPECT_EQ(ProcessesNaming(data.string()), 0);
}

// CSV with its header line, and quoted values that hold tabs.
TEST_F(ParsingServerProgramTest, CSVWithTabsInValuesMatchesOneProcessBuild) {
  WriteCSV(logs / "data.csv", 1500);
  std::string profile = Create("csv", logs / "data.csv");
  Variant(profile, "csv", "one", (logs / "data.csv").string(), "method = \"one_processor\"");
  Variant(profile, "csv", "blocks", (logs / "data.csv").string(), Servers(3));
  ExpectSameBuild("one", "blocks");
  // process_logs writes the same lines either way.
  EXPECT_EQ(Ok({"-p", "blocks", "-a", "pl"}).output, Ok({"-p", "one", "-a", "pl"}).output);
}

// CSV whose title row comes after an export's banner: the banner is no data, the title
// row names the columns for every server, and every data line is a row.
TEST_F(ParsingServerProgramTest, CSVAfterABannerMatchesOneProcessBuild) {
  WriteCSV(logs / "export.csv", 1200, "Example Firewall 9.2 - Traffic Log Export\nExported 2024-03-05 by admin\n");
  std::string profile = Create("banner", logs / "export.csv");
  EXPECT_TRUE(Contains(profile, "format_name = \"csv_(Generic)\"")) << profile;
  Variant(profile, "banner", "one", (logs / "export.csv").string(), "method = \"one_processor\"");
  Variant(profile, "banner", "blocks", (logs / "export.csv").string(), Servers(3));
  ExpectSameBuild("one", "blocks");
  int rows = 0;
  for (const std::string& line : Lines(MainTable("one"))) rows += !line.empty() && isdigit(line[0]) ? 1 : 0;
  EXPECT_EQ(rows, 1200);
}

// A server that reports an error, or one that dies, fails the build: a non-zero exit,
// an ERROR line in the task log, and no server left running. The next build without
// the fault loads every line once.
TEST_F(ParsingServerProgramTest, AFailingOrLostServerFailsTheBuild) {
  std::string log;
  for (int i = 0; i < 3000; i++) log += CombinedLine(i) + "\n";
  WriteFileText(logs / "access.log", log);
  std::string text = Create("web", logs / "access.log");
  std::string path = (logs / "access.log").string();
  Variant(text, "web", "one", path, "method = \"one_processor\"");
  std::string filter = "if (page eq '/page3.html') then ";
  auto withFilter = [&](const std::string& code, const std::string& extra) {
    std::string changed = text;
    size_t filters = changed.find("\n    filters = {");
    changed.insert(changed.find('\n', filters + 1) + 1, "      fault = \"" + code + "\"\n");
    changed.insert(changed.find("web = {") + 7, extra);
    return changed;
  };
  Variant(withFilter(filter + "error('injected failure')", ""), "web", "erring", path, Servers(2));
  // The server's shell child ends the server itself.
  Variant(withFilter(filter + "exec('/bin/sh', 'profiles.dying.kill_arguments', true)",
                     "\n  kill_arguments = {\n    a = \"-c\"\n    b = \"kill -9 $PPID\"\n  }"),
          "web", "dying", path, Servers(2));

  ProgramResult erring = Run({"-p", "erring", "-a", "bd"});
  EXPECT_NE(erring.exitCode, 0);
  EXPECT_TRUE(Contains(erring.output, "Error from parsing server: injected failure")) << erring.output;
  ProgramResult dying = Run({"-p", "dying", "-a", "bd"});
  EXPECT_NE(dying.exitCode, 0);
  EXPECT_TRUE(Contains(dying.output, "closed the connection unexpectedly")) << dying.output;
  int errors = 0;
  for (const auto& fields : TaskLogLines(data))
    if (fields.size() > 4 && fields[2] == "ERROR" && fields[3] == "build_database") errors++;
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(ProcessesNaming(data.string()), 0);

  // Without the fault, the same profile builds what one process builds.
  std::string fixed = ReadFileText(data / "profiles" / "dying.cfg");
  size_t fault = fixed.find("      fault = ");
  fixed.erase(fault, fixed.find('\n', fault) + 1 - fault);
  WriteFileText(data / "profiles" / "dying.cfg", fixed);
  ExpectSameBuild("one", "dying");
}

// Spawned servers start with the first data: an update that finds nothing new starts
// none; one that finds a new line starts them and loads it. A wrapper named as the
// servers' executable notes each start.
TEST_F(ParsingServerProgramTest, ServersStartOnlyWhenThereIsDataToParse) {
  std::string log;
  for (int i = 0; i < 200; i++) log += CombinedLine(i) + "\n";
  WriteFileText(logs / "access.log", log);
  std::string text = Create("web", logs / "access.log");
  Variant(text, "web", "blocks", (logs / "access.log").string(), Servers(2));
  Ok({"-p", "blocks", "-a", "bd"});
  fs::path starts = t.dir.path / "server_starts.txt";
  fs::path wrapper = t.dir.path / "server_wrapper.sh";
  WriteFileText(wrapper, "#!/bin/sh\necho started >> '" + starts.string() + "'\nexec '" + QUORLIN_CL_PATH + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  const std::vector<std::string> update{"-p", "blocks", "-a", "ud", "-volatile.parsing_server_executable",
                                        wrapper.string()};

  EXPECT_TRUE(Contains(Totals(Ok(update).output), ": 0 lines processed"));
  EXPECT_FALSE(fs::exists(starts));

  WriteFileText(logs / "access.log", log + CombinedLine(200) + "\n");
  EXPECT_TRUE(Contains(Totals(Ok(update).output), ": 1 lines processed, 1 new log entries accepted"));
  EXPECT_EQ(Lines(ReadFileText(starts)).size(), 2u);
  EXPECT_EQ(ProcessesNaming(data.string()), 0);
}

// A server started by hand, driven line by line: the token, a block with its info, the
// result and its body, QUIT. Its configured port was taken, so it listens on a later one.
TEST_F(ParsingServerProgramTest, ScriptedMasterWalksAWholeExchange) {
  std::string log;
  for (int i = 0; i < 20; i++) log += CombinedLine(i) + "\n";
  WriteFileText(logs / "access.log", log);
  std::string text = Create("demo", logs / "access.log");
  text.insert(text.find("demo = {") + 8, "\n  log = {\n    processing = {\n      distributed = {\n        "
                                         "server_secret = \"s3cret-for-tests\"\n      }\n    }\n  }");
  WriteFileText(data / "profiles" / "demo.cfg", text);

  TakenPort taken;
  ProgramRunOptions options;
  StartedProgram started = StartQuorlinWith(
      {"-p", "demo", "-a", "sps", "-psh", "127.0.0.1", "-psp", std::to_string(taken.port), "-laid", data.string()},
      t.dir.str(), options);
  // The server says where it listens once it has bound a port.
  fs::path done = data / "IPC" / "ManualParsingServerPort.done";
  for (int i = 0; i < 6000 && !fs::exists(done); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(done));
  int port = std::stoi(ReadFileText(data / "IPC" / "ManualParsingServerPort"));
  EXPECT_GT(port, taken.port);

  {
    // A wrong token is refused: the server closes the connection.
    Client intruder(port);
    ASSERT_TRUE(intruder.connected);
    EXPECT_EQ(intruder.Line(), "200 Quorlin Parsing Server protocol v1.0");
    intruder.Send("AUTH guess\r\n");
    EXPECT_EQ(intruder.Line(), "<closed>");
  }

  Client master(port);
  ASSERT_TRUE(master.connected);
  EXPECT_EQ(master.Line(), "200 Quorlin Parsing Server protocol v1.0");
  master.Send("AUTH s3cret-for-tests\r\n");
  EXPECT_EQ(master.Line(), "200 Authenticated");

  std::string block = CombinedLine(1) + "\n" + CombinedLine(2) + "\n" + CombinedLine(8) + "\n";
  std::string info = "info = {\\n  pathname = \"" + (logs / "access.log").string() +
                     "\"\\n  action = \"build_database\"\\n  servernum = 0\\n}\\n";
  master.Send("LOG " + std::to_string(block.size()) + " " + info + "\r\n");
  EXPECT_EQ(master.Line(), "200 Ok; waiting for log data");
  master.Send(block);
  std::string parsed = master.Line();
  ASSERT_EQ(parsed.rfind("PARSED ", 0), 0u) << parsed;
  size_t length = std::stoul(parsed.substr(7));
  EXPECT_TRUE(Contains(parsed, " 3 0 0")) << parsed;
  master.Send("200 Ready for parsed data\r\n");
  std::string body = master.Bytes(length);
  ASSERT_EQ(body.size(), length);
  // Item sections, then one record per entry.
  size_t records = body.find("all itemnums end\n");
  ASSERT_NE(records, std::string::npos);
  EXPECT_TRUE(Contains(body.substr(0, records), "\n1=\n2=10.0.0.1\n3=10.0.0.2\n4=10.0.0.3\nitems end\n")) << body;
  // Lines 1 and 8 ask for the same page: one item serves both records.
  EXPECT_TRUE(Contains(body.substr(0, records), "\n2=/page1.html\n3=/page2.html\nitems end\n")) << body;
  std::vector<std::string> rows = Lines(body.substr(records + 17));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.back(), "records end");
  master.Send("200 Parsed data received\r\n");
  EXPECT_EQ(master.Line(), "200 Parse cycle complete");

  // An empty block gets a full answer without records.
  master.Send("LOG 0\r\n");
  EXPECT_EQ(master.Line(), "200 Ok; waiting for log data");
  parsed = master.Line();
  ASSERT_EQ(parsed.rfind("PARSED ", 0), 0u) << parsed;
  master.Send("200 Ready for parsed data\r\n");
  body = master.Bytes(std::stoul(parsed.substr(7)));
  EXPECT_TRUE(Contains(body, "all itemnums end\nrecords end\n")) << body;
  master.Send("200 Parsed data received\r\n");
  EXPECT_EQ(master.Line(), "200 Parse cycle complete");

  master.Send("QUIT\r\n");
  EXPECT_EQ(master.Line(), "200 Ok; quitting [" + std::to_string(started.pid) + "]");
  ProgramResult result = FinishQuorlin(started);
  EXPECT_EQ(result.exitCode, 0) << result.output;
}

// A server started by hand without a shared secret does not start at all.
TEST_F(ParsingServerProgramTest, AServerWithoutSecretRefusesToStart) {
  WriteFileText(logs / "access.log", CombinedLine(1) + "\n");
  Create("demo", logs / "access.log");
  ProgramResult result = Run({"-p", "demo", "-a", "sps", "-psh", "127.0.0.1", "-psp", "0"});
  EXPECT_NE(result.exitCode, 0);
  EXPECT_TRUE(Contains(result.output, "server_secret")) << result.output;
}

}  // namespace
