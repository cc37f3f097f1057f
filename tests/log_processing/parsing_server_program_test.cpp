// Distributed parsing with the built program on the system's own engine: a parsing
// server driven by a scripted master over TCP; database builds with parsing servers
// compared row for row with one-process builds of the same logs; servers that fail or
// die. The same comparison on MariaDB is in tests/database.
#include <signal.h>

#include <algorithm>
#include <cstdio>

#include "log/parsing_server_program_support.h"
#include "net/dns_test_server.h"

namespace {

using namespace parsing_server_test;

const char kGreeting[] = "200 Quorlin Parsing Server protocol v1.0";
const char kSecret[] = "s3cret-for-tests";

class ParsingServerProgramTest : public DistributedBuildTest {
 protected:
  // A server started by hand on the profile, told to bind port (or a later one); the
  // port it listens on.
  int StartServer(const std::string& profile, int port, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"-p", profile, "-a", "sps", "-psh", "127.0.0.1", "-psp", std::to_string(port)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back("-laid");
    arguments.push_back(data.string());
    ProgramRunOptions options;
    server = StartQuorlinWith(arguments, t.dir.str(), options);
    // The server says where it listens once it has bound a port.
    fs::path done = data / "IPC" / "ManualParsingServerPort.done";
    for (int i = 0; i < 6000 && !fs::exists(done); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(done));
    return fs::exists(done) ? std::stoi(ReadFileText(data / "IPC" / "ManualParsingServerPort")) : 0;
  }
  // Ends the server with QUIT, as a master that knows the secret; its run's result.
  ProgramResult QuitServer(int port) {
    Client master(port);
    EXPECT_EQ(master.Line(), kGreeting);
    master.Send(std::string("AUTH ") + kSecret + "\r\n");
    EXPECT_EQ(master.Line(), "200 Authenticated");
    master.Send("QUIT\r\n");
    EXPECT_EQ(master.Line(), "200 Ok; quitting [" + std::to_string(server.pid) + "]");
    return FinishQuorlin(server);
  }
  // The profile text with the shared secret of the servers started by hand.
  static std::string WithSecret(std::string text, const std::string& profile) {
    text.insert(text.find(profile + " = {") + profile.size() + 4,
                "\n  log = {\n    processing = {\n      distributed = {\n        server_secret = \"" +
                    std::string(kSecret) + "\"\n      }\n    }\n  }");
    return text;
  }
  static std::string ListedServer(int port) {
    return "method = \"listed_servers\"\n        servers = {\n          s = {\n            hostname = \"127.0.0.1\"\n"
           "            port = \"" + std::to_string(port) + "\"\n            spawn = \"false\"\n          }\n        }";
  }

  // Every kind of main-table cell, not only item numbers, comes back from a parsing thread
  // or server: a text stored as it is (which has no dictionary to number it in), a float,
  // the integers, and the item cells of the derived groups. A thread lays them out in its
  // block (the texts NUL-ended behind the rows, the float as its bits); a server sends its
  // text reply, whose reader asks only the fields that number their values for their
  // dictionaries. The rows and totals are the one process's, as built and as updated.
  void ExpectEveryKindOfCellAsOneProcess(const std::string& variant, const std::string& method) {
    auto line = [](int i) {
      return "10.2." + std::to_string(i % 9) + "." + std::to_string(i % 31) + " - - [01/Mar/2024:" +
             (i / 3600 < 10 ? "0" : "") + std::to_string(i / 3600) + ":" + (i / 60 % 60 < 10 ? "0" : "") +
             std::to_string(i / 60 % 60) + ":" + (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) +
             " +0000] \"GET /p" + std::to_string(i % 17) + ".html HTTP/1.1\" " + (i % 10 == 0 ? "404" : "200") +
             " " + std::to_string(i * 37 % 90000) + " \"-\" \"Agent " + std::to_string(i % 23) +
             (i % 5 == 0 ? " (bot)" : "") + "\"\n";
    };
    const int built = 3000, added = 700;
    std::string log;
    for (int i = 0; i < built; i++) log += line(i);
    const fs::path path = logs / "access.log";
    WriteFileText(path, log);
    std::string text = Create("kinds", path);
    const size_t fields = text.find("\n    fields = {", text.find("\n  database = {"));
    ASSERT_NE(fields, std::string::npos);
    text.insert(text.find('\n', fields + 1) + 1,
                "      agent_text = { type = \"unnormalized_string\" log_field = \"agent\" sql_field_length = \"40\" }\n"
                "      bytes_real = { type = \"float\" log_field = \"bytes\" aggregation_method = \"sum\" }\n");
    Variant(text, "kinds", "one", path.string(), "method = \"one_processor\"");
    Variant(text, "kinds", variant, path.string(), method);
    ExpectSameBuild("one", variant);
    EXPECT_TRUE(Contains(MainTable("one"), "Agent 7 (bot)")) << "the agent's text is stored as it is";
    for (int i = built; i < built + added; i++) log += line(i);
    WriteFileText(path, log);
    EXPECT_EQ(Totals(Ok({"-p", variant, "-a", "ud"}).output), Totals(Ok({"-p", "one", "-a", "ud"}).output));
    EXPECT_EQ(MainTable(variant), MainTable("one"));
    EXPECT_EQ(ProcessesNaming(data.string()), 0);
  }

  void TearDown() override {
    // A server that a failing test left running is stopped.
    if (server.pid > 0) {
      kill(server.pid, SIGKILL);
      FinishQuorlin(server);
    }
  }

  StartedProgram server;
};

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
  Variant(text, "w3c", "threads", pattern, Threads(3));
  ExpectSameBuild("one", "blocks");
  ExpectSameBuild("one", "files");
  ExpectSameBuild("one", "threads");

  std::string rows = MainTable("blocks");
  EXPECT_TRUE(Contains(Totals(Ok({"-p", "files", "-a", "ud"}).output), ": 0 lines processed"));
  EXPECT_TRUE(Contains(Totals(Ok({"-p", "blocks", "-a", "ud"}).output), ": 0 lines processed"));
  EXPECT_TRUE(Contains(Totals(Ok({"-p", "threads", "-a", "ud"}).output), ": 0 lines processed"));
  // The threads parsed: a build shows them start.
  EXPECT_TRUE(Contains(Ok({"-p", "threads", "-a", "bd", "-v", "t"}).output, "Started parsing thread 0")) << "threads";
  EXPECT_EQ(MainTable("blocks"), rows);
  EXPECT_EQ(MainTable("threads"), rows);
  EXPECT_EQ(ProcessesNaming(data.string()), 0);
}

// CSV with its header line, and quoted values that hold tabs.
TEST_F(ParsingServerProgramTest, CSVWithTabsInValuesMatchesOneProcessBuild) {
  WriteCSV(logs / "data.csv", 1500);
  std::string profile = Create("csv", logs / "data.csv");
  Variant(profile, "csv", "one", (logs / "data.csv").string(), "method = \"one_processor\"");
  Variant(profile, "csv", "blocks", (logs / "data.csv").string(), Servers(3));
  Variant(profile, "csv", "threads", (logs / "data.csv").string(), Threads(3));
  ExpectSameBuild("one", "blocks");
  ExpectSameBuild("one", "threads");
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

// One server, two requests of the same CSV block (a banner, the title row, data): the
// lines in front of the title row are counted afresh for each request, so the second
// request is answered as the first was.
TEST_F(ParsingServerProgramTest, ASecondCSVRequestFindsItsTitleRowAsTheFirstDid) {
  WriteCSV(logs / "export.csv", 3, "Traffic Log Export\n");
  WriteFileText(data / "profiles" / "twice.cfg", WithSecret(Create("twice", logs / "export.csv"), "twice"));
  // Each request's banner is longer than half of what the reader lets stand before a
  // title row.
  std::string banner;
  for (int i = 0; i < 12; i++) banner += "Traffic Log Export part " + std::to_string(i) + "\n";
  WriteCSV(logs / "export.csv", 3, banner);
  int port = StartServer("twice", 0);
  Client master(port);
  ASSERT_TRUE(master.connected);
  EXPECT_EQ(master.Line(), kGreeting);
  master.Send(std::string("AUTH ") + kSecret + "\r\n");
  EXPECT_EQ(master.Line(), "200 Authenticated");

  const std::string block = ReadFileText(logs / "export.csv");
  const std::string info = "info = {\\n  pathname = \"" + (logs / "export.csv").string() +
                           "\"\\n  action = \"build_database\"\\n  servernum = 0\\n  format_lines = 1\\n"
                           "  log_data_is_csv = true\\n}\\n";
  // What the server answers to one request: its warnings and PARSED line, then the body.
  auto request = [&] {
    master.Send("LOG " + std::to_string(block.size()) + " " + info + "\r\n");
    EXPECT_EQ(master.Line(), "200 Ok; waiting for log data");
    master.Send(block);
    std::string answer;
    std::string line = master.Line();
    for (; line.rfind("WARNING ", 0) == 0; line = master.Line()) answer += line + "\n";
    EXPECT_EQ(line.rfind("PARSED ", 0), 0u) << line;
    if (line.rfind("PARSED ", 0) != 0) return answer + line;
    answer += line + "\n";
    master.Send("200 Ready for parsed data\r\n");
    answer += master.Bytes(std::stoul(line.substr(7)));
    master.Send("200 Parsed data received\r\n");
    EXPECT_EQ(master.Line(), "200 Parse cycle complete");
    return answer;
  };
  std::string first = request();
  EXPECT_TRUE(Contains(first, "PARSED ")) << first;
  EXPECT_FALSE(Contains(first, "WARNING")) << first;
  EXPECT_EQ(request(), first);
  master.Send("QUIT\r\n");
  EXPECT_EQ(master.Line(), "200 Ok; quitting [" + std::to_string(server.pid) + "]");
  ProgramResult result = FinishQuorlin(server);
  EXPECT_EQ(result.exitCode, 0) << result.output;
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
  Variant(withFilter(filter + "error('injected failure')", ""), "web", "erring_thread", path, Threads(2));
  // The server's shell child ends the server itself.
  Variant(withFilter(filter + "exec('/bin/sh', 'profiles.dying.kill_arguments', true)",
                     "\n  kill_arguments = {\n    a = \"-c\"\n    b = \"kill -9 $PPID\"\n  }"),
          "web", "dying", path, Servers(2));

  ProgramResult erring = Run({"-p", "erring", "-a", "bd"});
  EXPECT_NE(erring.exitCode, 0);
  EXPECT_TRUE(Contains(erring.output, "Error from parsing server: injected failure")) << erring.output;
  // A parsing thread's error fails the build the same way.
  ProgramResult erringThread = Run({"-p", "erring_thread", "-a", "bd"});
  EXPECT_NE(erringThread.exitCode, 0);
  EXPECT_TRUE(Contains(erringThread.output, "Error from parsing server: injected failure")) << erringThread.output;
  ProgramResult dying = Run({"-p", "dying", "-a", "bd"});
  EXPECT_NE(dying.exitCode, 0);
  EXPECT_TRUE(Contains(dying.output, "closed the connection unexpectedly while parsing ")) << dying.output;
  int errors = 0;
  for (const auto& fields : TaskLogLines(data))
    if (fields.size() > 4 && fields[2] == "ERROR" && fields[3] == "build_database") errors++;
  EXPECT_EQ(errors, 3);
  EXPECT_EQ(ProcessesNaming(data.string()), 0);

  // Without the fault, the same profile builds what one process builds.
  std::string fixed = ReadFileText(data / "profiles" / "dying.cfg");
  size_t fault = fixed.find("      fault = ");
  fixed.erase(fault, fixed.find('\n', fault) + 1 - fault);
  WriteFileText(data / "profiles" / "dying.cfg", fixed);
  ExpectSameBuild("one", "dying");
}

// A mail log whose messages the filters gather over several lines (the shipped
// postfix_messages format), 14 of 40 never finished: whatever method the profile
// names, the build's own process gathers them and finishes the open ones at the end,
// so parsing servers and threads build the rows one process builds, and say why.
TEST_F(ParsingServerProgramTest, CollectedMessagesBuildTheSameRowsWithAnyMethod) {
  std::vector<std::pair<int, std::string>> ordered;
  for (int m = 0; m < 40; m++) {
    char id[16];
    snprintf(id, sizeof(id), "%010X", 0xA1000 + m * 37);
    std::string at = "Mar  3 10:" + std::string(m < 10 ? "0" : "") + std::to_string(m) + ":0";
    std::string prefix = " mx1 postfix/";
    std::vector<std::string> lines = {
        prefix + "smtpd[2101]: " + id + ": client=c" + std::to_string(m) + ".example.org[198.51.100." +
            std::to_string(m) + "]",
        prefix + "cleanup[2104]: " + id + ": message-id=<m" + std::to_string(m) + "@example.org>",
        prefix + "qmgr[1502]: " + id + ": from=<s" + std::to_string(m) + "@example.org>, size=" +
            std::to_string(1000 + m) + ", nrcpt=1 (queue active)",
        prefix + "smtp[2120]: " + id + ": to=<r" + std::to_string(m) + "@example.net>, relay=mx.example.net[203.0.113.5]:25, "
            "delay=1.5, delays=0.1/0/0.4/1, dsn=" + (m % 3 == 0 ? "4.4.1" : "2.0.0") + ", status=" +
            (m % 3 == 0 ? "deferred (connection timed out)" : "sent (250 ok)")};
    // Every third message (and one more) stays deferred: its "removed" never comes.
    if (m % 3 != 0 && m != 1) lines.push_back(prefix + "qmgr[1502]: " + id + ": removed");
    // The lines of neighbouring messages interleave, so one message spans blocks.
    for (size_t s = 0; s < lines.size(); s++)
      ordered.push_back({m * 3 + static_cast<int>(s) * 11, at + std::to_string(s) + lines[s]});
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string log;
  for (const auto& line : ordered) log += line.second + "\n";
  WriteFileText(logs / "maillog", log);
  std::string text = Create("mail", logs / "maillog");
  ASSERT_TRUE(Contains(text, "postfix_messages")) << text;
  std::string path = (logs / "maillog").string();
  Variant(text, "mail", "one", path, "method = \"one_processor\"");
  Variant(text, "mail", "servers", path, "method = \"all_processors\"");
  Variant(text, "mail", "threads", path, Threads(3));
  ExpectSameBuild("one", "servers");
  ExpectSameBuild("one", "threads");
  int rows = 0;
  for (const std::string& line : Lines(MainTable("servers"))) rows += !line.empty() && isdigit(line[0]) ? 1 : 0;
  EXPECT_EQ(rows, 40);
  const std::string note = "Note: The log filters of this profile gather entries over several lines";
  std::string output = Ok({"-p", "servers", "-a", "bd"}).output;
  EXPECT_EQ(output.find(note), output.rfind(note)) << output;
  EXPECT_TRUE(Contains(output, note)) << output;
  EXPECT_FALSE(Contains(Ok({"-p", "one", "-a", "bd"}).output, note));
  EXPECT_EQ(ProcessesNaming(data.string()), 0);
}

// A combined log whose plain data lines are broken by odd ones: CR LF ends, a lone CR, a
// NUL, empty, comment and malformed lines, and a last line without its LF. Threads and
// servers build what one process builds from it. Whether that last line is read or held
// back for the next update depends on the file's age against
// unfinished_line_wait_seconds, so each comparison fixes the wait: none (the line is
// read) and a day (it is held back), on every method alike. Left at 60 seconds, a build
// that ends a minute after the log was written reads one line more than one that ends
// sooner.
TEST_F(ParsingServerProgramTest, PlainRunsAndOddLinesBuildAsInOneProcess) {
  auto line = [](int i) {
    return "10.0." + std::to_string(i % 3) + "." + std::to_string(i % 41) + " - - [01/Mar/2024:10:" +
           (i / 60 % 60 < 10 ? "0" : "") + std::to_string(i / 60 % 60) + ":" + (i % 60 < 10 ? "0" : "") +
           std::to_string(i % 60) + " +0000] \"GET /dir" + std::to_string(i % 11) + "/page" + std::to_string(i % 97) +
           ".html HTTP/1.1\" " + (i % 9 == 0 ? "404" : "200") + " " + std::to_string(100 + i) +
           " \"http://ref" + std::to_string(i % 17) + ".example/\" \"Agent/" + std::to_string(i % 13) + "\"";
  };
  std::string log;
  for (int i = 0; i < 3000; i++) {
    log += line(i);
    if (i >= 700 && i < 760) {
      log += "\r\n";
    } else if (i % 400 == 13) {
      log += "\n\n# a comment\n- - - not a log line\nnot one either\n";
    } else if (i == 1200) {
      log += std::string("\r") + line(i + 1) + std::string(1, '\0') + line(i + 2) + "\n";
    } else if (i < 2999) {
      log += "\n";
    }
  }
  WriteFileText(logs / "access.log", log);
  const std::string text = Create("odd", logs / "access.log");
  const std::string wait = "unfinished_line_wait_seconds = \"60\"";
  ASSERT_TRUE(Contains(text, wait));
  auto waiting = [&](const std::string& seconds) {
    std::string changed = text;
    changed.replace(changed.find(wait), wait.size(), "unfinished_line_wait_seconds = \"" + seconds + "\"");
    return changed;
  };
  const std::string path = (logs / "access.log").string();
  ExpectServersAndThreadsBuildAsOneProcess(waiting("0"), "odd", path, 2, 6);
  // The NUL arrives as an at sign and joins its two lines: 3001 data lines.
  EXPECT_TRUE(Contains(oneProcessBuilds["one"].first, ": 3033 lines processed, 3001 log entries accepted"))
      << oneProcessBuilds["one"].first;

  const std::string held = waiting("86400");
  Variant(held, "odd", "one_held", path, "method = \"one_processor\"");
  Variant(held, "odd", "servers_held", path, Servers(2));
  Variant(held, "odd", "threads_held", path, Threads(6));
  ExpectSameBuild("one_held", "servers_held");
  ExpectSameBuild("one_held", "threads_held");
  EXPECT_TRUE(Contains(oneProcessBuilds["one_held"].first, ": 3032 lines processed, 3000 log entries accepted"))
      << oneProcessBuilds["one_held"].first;
}

// A lone CR and a NUL between data lines, in groups whose lines have every length, read
// through a small buffer: a read ends at every place of the group (right after the CR,
// right before the NUL, ...) and so does a block of the threads and of the servers.
// Every method builds what one process builds.
TEST_F(ParsingServerProgramTest, ALoneCrAndANulAtEveryCutBuildAsInOneProcess) {
  auto line = [](int i, size_t pad) {
    return "10.0." + std::to_string(i % 3) + "." + std::to_string(i % 41) + " - - [01/Mar/2024:10:" +
           (i / 60 % 60 < 10 ? "0" : "") + std::to_string(i / 60 % 60) + ":" + (i % 60 < 10 ? "0" : "") +
           std::to_string(i % 60) + " +0000] \"GET /dir" + std::to_string(i % 11) + "/" + std::string(pad, 'p') +
           std::to_string(i % 97) + ".html HTTP/1.1\" 200 " + std::to_string(100 + i) + " \"-\" \"Agent/" +
           std::to_string(i % 13) + "\"";
  };
  std::string log;
  int i = 0;
  for (int k = 0; k < 300; k++) {
    log += line(i++, static_cast<size_t>(k % 67)) + "\r";
    log += line(i++, static_cast<size_t>(k * 5 % 61)) + std::string(1, '\0');
    log += line(i++, static_cast<size_t>(k * 3 % 59)) + "\n";
  }
  const fs::path path = logs / "cuts.log";
  WriteFileText(path, log);
  std::string text = Create("cuts", path);
  const std::string readBlock = " read_block_size = \"1M\"";
  ASSERT_TRUE(Contains(text, readBlock));
  text.replace(text.find(readBlock), readBlock.size(), " read_block_size = \"292B\"");
  ExpectServersAndThreadsBuildAsOneProcess(text, "cuts", path.string(), 2, 3);
  EXPECT_TRUE(Contains(oneProcessBuilds["one"].first, ": 600 lines processed, 600 log entries accepted"))
      << oneProcessBuilds["one"].first;
}

// An update that finds the log grown from where the last read ended, right after a CR:
// the writer had written the CR of a CR LF but not yet its LF. The LF at the front of the
// new data ends the line read before, as one read of the whole file takes it: the update
// reads the new lines only, makes no empty line of it (none is rejected), and together
// with the build counts what one build of the whole file counts, on every method.
TEST_F(ParsingServerProgramTest, AnUpdateAfterTheCrOfACrLfMakesNoLineOfItsLf) {
  std::string before, after;
  for (int i = 0; i < 400; i++) before += CombinedLine(i) + "\r\n";
  before += CombinedLine(400) + "\r";
  after = "\n";
  for (int i = 401; i < 800; i++) after += CombinedLine(i) + "\r\n";
  const fs::path path = logs / "access.log", whole = logs / "whole.log";
  WriteFileText(path, before);
  WriteFileText(whole, before + after);
  std::string text = Create("web", whole);
  const std::string wait = "unfinished_line_wait_seconds = \"60\"";
  ASSERT_TRUE(Contains(text, wait));
  text.replace(text.find(wait), wait.size(), "unfinished_line_wait_seconds = \"0\"");
  Variant(text, "web", "whole", whole.string(), "method = \"one_processor\"");
  Variant(text, "web", "one", path.string(), "method = \"one_processor\"");
  Variant(text, "web", "servers", path.string(), Servers(2));
  Variant(text, "web", "threads", path.string(), Threads(3));
  EXPECT_TRUE(Contains(Totals(Ok({"-p", "whole", "-a", "bd"}).output), ": 800 lines processed, 800 log entries"));
  for (const char* profile : {"one", "servers", "threads"})
    EXPECT_TRUE(Contains(Totals(Ok({"-p", profile, "-a", "bd"}).output), ": 401 lines processed, 401 log entries"))
        << profile;
  WriteFileText(path, before + after);
  for (const char* profile : {"one", "servers", "threads"}) {
    SCOPED_TRACE(profile);
    const std::string output = Ok({"-p", profile, "-a", "ud"}).output;
    EXPECT_TRUE(Contains(Totals(output), ": 399 lines processed, 399 new log entries accepted")) << Totals(output);
    EXPECT_FALSE(Contains(output, "was rejected")) << output;
    EXPECT_EQ(MainTable(profile), MainTable("whole"));
  }
  EXPECT_EQ(ProcessesNaming(data.string()), 0);
}

// The reader hands the parsing threads runs of whole lines as read, cut at its buffer's
// last LF, and the threads cut them into lines. Wherever a line end falls against the
// read buffer and the threads' blocks, the threads build what one process builds: small
// read buffers and lines of every length put a line end at a buffer's last byte, a CR LF
// split over two reads, a lone CR or a NUL at a buffer's end; some lines are longer than
// a read buffer (it grows) and than a thread block; the last line has no line end. The
// debug line shows that most lines went to the threads as read.
TEST_F(ParsingServerProgramTest, LinesHandedAsReadBuildAsOneProcessAtEveryBlockBoundary) {
  auto line = [](int i, size_t pad) {
    return "10.0." + std::to_string(i % 3) + "." + std::to_string(i % 41) + " - - [01/Mar/2024:10:" +
           (i / 60 % 60 < 10 ? "0" : "") + std::to_string(i / 60 % 60) + ":" + (i % 60 < 10 ? "0" : "") +
           std::to_string(i % 60) + " +0000] \"GET /dir" + std::to_string(i % 11) + "/" + std::string(pad, 'p') +
           std::to_string(i % 97) + ".html HTTP/1.1\" " + (i % 9 == 0 ? "404" : "200") + " " +
           std::to_string(100 + i) + " \"http://ref" + std::to_string(i % 17) + ".example/\" \"Agent/" +
           std::to_string(i % 13) + "\"";
  };
  struct Case {
    const char* name;
    // The line ends, taken in turn.
    std::vector<std::string> endings;
    // Every so many lines one longer than the read buffer and a thread block (0: none).
    int longEvery;
    // The read buffer: 292 bytes put a CR LF's CR at the end of a read again and again.
    const char* readBlock;
  };
  const Case cases[] = {
      {"lf", {"\n"}, 0, "512B"},
      {"crlf", {"\r\n"}, 0, "292B"},
      {"mixed", {"\n", "\r\n", "\r", std::string(1, '\0'), "\n", "\r\n\n"}, 0, "292B"},
      {"long", {"\r\n", "\n"}, 23, "292B"},
  };
  const int lines = 1200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    for (int i = 0; i < lines; i++) {
      // Lengths from about 130 to 190 bytes: across small reads a line ends at every
      // place.
      const size_t pad = c.longEvery > 0 && i % c.longEvery == 5 ? 6000 : static_cast<size_t>(i * 7 % 61);
      log += line(i, pad);
      if (i < lines - 1) log += c.endings[static_cast<size_t>(i) % c.endings.size()];
    }
    const fs::path path = logs / (std::string(c.name) + ".log");
    WriteFileText(path, log);
    std::string text = Create(c.name, path);
    const std::string readBlock = " read_block_size = \"1M\"";
    ASSERT_NE(text.find(readBlock), std::string::npos);
    text.replace(text.find(readBlock), readBlock.size(), std::string(" read_block_size = \"") + c.readBlock + "\"");
    // The last line, without a line end, is read at once, not awaited as unfinished.
    const std::string wait = "unfinished_line_wait_seconds = \"60\"";
    ASSERT_NE(text.find(wait), std::string::npos);
    text.replace(text.find(wait), wait.size(), "unfinished_line_wait_seconds = \"0\"");
    const std::string one = std::string(c.name) + "_one", threads = std::string(c.name) + "_threads";
    Variant(text, c.name, one, path.string(), "method = \"one_processor\"");
    Variant(text, c.name, threads, path.string(), Threads(3));
    const std::string oneBuild = Ok({"-p", one, "-a", "bd"}).output;
    const std::string totals = Totals(oneBuild);
    // Each line end makes one line here (the mixed endings make empty lines and lines
    // joined at a NUL too).
    if (c.endings.size() < 3) {
      EXPECT_TRUE(Contains(totals, ": " + std::to_string(lines) + " lines processed")) << totals;
    }
    const std::string build = Ok({"-p", threads, "-a", "bd", "-v", "et"}).output;
    EXPECT_EQ(Totals(build), totals);
    EXPECT_EQ(MainTable(threads), MainTable(one));
    // The same lines are rejected (a line made up by a block cut would be, as empty).
    auto rejected = [](const std::string& output) {
      std::vector<std::string> found;
      for (const std::string& l : Lines(output))
        if (Contains(l, "was rejected")) found.push_back(l);
      std::sort(found.begin(), found.end());
      return found;
    };
    EXPECT_EQ(rejected(build), rejected(oneBuild));
    long handed = -1, blocks = -1, inNewRoom = -1;
    const std::string said = "The reader handed ";
    const size_t at = build.find(said);
    if (at != std::string::npos)
      sscanf(build.c_str() + at + said.size(),
             "%ld lines to the parsing threads as read, in %ld blocks; %ld blocks after them took new room", &handed,
             &blocks, &inNewRoom);
    EXPECT_GT(handed, lines / 2) << build.substr(0, 3000);
    // A block's room serves again once a thread has parsed it: of the tens of 4 kB
    // blocks, no more take new room than can be out at once (three threads, each with
    // the block it parses and two waiting, the four cut while they were full, and the
    // one being filled).
    EXPECT_GT(blocks, 30) << build.substr(0, 3000);
    EXPECT_GE(inNewRoom, 0) << build.substr(0, 3000);
    EXPECT_LE(inNewRoom, 3 * 3 + 4 + 1) << build.substr(0, 3000);
    EXPECT_EQ(ProcessesNaming(data.string()), 0);
  }
}

// The reader reads plain lines straight into the parsing threads' pending block; when a
// read goes on into the next file of the source, the block ends with the file before
// (a flush asked for while the read fills the block), and the lines read go on in the
// next one. Files of every size against the blocks build what one process builds.
TEST_F(ParsingServerProgramTest, PlainFilesReadIntoThreadBlocksBuildAsOneProcess) {
  auto line = [](int file, int i) {
    return "10." + std::to_string(file) + "." + std::to_string(i % 3) + "." + std::to_string(i % 41) +
           " - - [01/Mar/2024:1" + std::to_string(file) + ":" + (i / 60 % 60 < 10 ? "0" : "") +
           std::to_string(i / 60 % 60) + ":" + (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) +
           " +0000] \"GET /f" + std::to_string(file) + "/" + std::string(static_cast<size_t>(i * 13 % 71), 'q') +
           std::to_string(i % 97) + ".html HTTP/1.1\" " + (i % 9 == 0 ? "404" : "200") + " " +
           std::to_string(100 + i) + " \"-\" \"Agent/" + std::to_string(i % 13) + "\"";
  };
  // A file smaller than a block, one of a few blocks, and larger ones.
  const int sizes[] = {7, 40, 333, 901, 64};
  for (int file = 0; file < 5; file++) {
    std::string log;
    for (int i = 0; i < sizes[file]; i++) log += line(file, i) + "\n";
    WriteFileText(logs / ("access" + std::to_string(file) + ".log"), log);
  }
  const std::string text = Create("files", logs / "access0.log");
  const std::string pattern = (logs / "access*.log").string();
  Variant(text, "files", "one", pattern, "method = \"one_processor\"");
  Variant(text, "files", "threads", pattern, Threads(3));
  ExpectSameBuild("one", "threads");
  EXPECT_TRUE(Contains(oneProcessBuilds["one"].first, ": 1345 lines processed, 1345 log entries accepted"))
      << oneProcessBuilds["one"].first;
}

// Parsing threads keep their item numbers from block to block: a page whose long text
// half the lines repeat from lines before (other threads' blocks among them) grows the
// kept items past their bound, so the threads start afresh now and then, and a time to
// the second, new on nearly every line, is numbered afresh for each block. The blocks are
// large enough for what a thread keeps after one of them (a hash table per field) to fit
// within the bound. The build and an update that adds lines give what one process gives,
// and the threads' debug line shows that each of the three paths was taken.
TEST_F(ParsingServerProgramTest, ThreadsThatKeepTheirItemsBuildAndUpdateAsOneProcess) {
  auto line = [](int i) {
    const int page = i % 2 == 0 ? i : i / 7;
    return "10.0." + std::to_string(i % 3) + "." + std::to_string(i % 41) + " - - [01/Mar/2024:" +
           (i / 3600 < 10 ? "0" : "") + std::to_string(i / 3600) + ":" + (i / 60 % 60 < 10 ? "0" : "") +
           std::to_string(i / 60 % 60) + ":" + (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) +
           " +0000] \"GET /section" + std::to_string(page % 5) + "/" + std::string(160, static_cast<char>('a' + page % 26)) +
           std::to_string(page) + ".html HTTP/1.1\" " + (i % 9 == 0 ? "404" : "200") + " " + std::to_string(100 + i) +
           " \"http://ref" + std::to_string(i % 17) + ".example/\" \"Agent/" + std::to_string(i % 13) + "\"\n";
  };
  const int built = 12000, added = 3000;
  std::string log;
  for (int i = 0; i < built; i++) log += line(i);
  const fs::path path = logs / "access.log";
  WriteFileText(path, log);
  const std::string text = Create("kept", path);
  Variant(text, "kept", "one", path.string(), "method = \"one_processor\"");
  Variant(text, "kept", "servers", path.string(), Servers(2));
  Variant(text, "kept", "threads", path.string(), Threads(3));
  std::string threads = ReadFileText(data / "profiles" / "threads.cfg");
  const std::string small = "thread_data_block_size = \"4k\"";
  threads.replace(threads.find(small), small.size(), "thread_data_block_size = \"16k\"");
  WriteFileText(data / "profiles" / "threads.cfg", threads);
  ExpectSameBuild("one", "servers");
  // The threads' build, with the count of each path: kept, started afresh at the bound,
  // a field numbered afresh.
  struct Paths {
    long kept = -1, restarts = -1, renumbered = -1;
  };
  auto paths = [](const std::string& output) {
    Paths found;
    const std::string start = "Parsing threads kept their items for ";
    size_t at = output.find(start);
    if (at != std::string::npos)
      sscanf(output.c_str() + at + start.size(), "%ld blocks, started afresh %ld times at their bound, and numbered %ld",
             &found.kept, &found.restarts, &found.renumbered);
    return found;
  };
  const std::string build = Ok({"-p", "threads", "-a", "bd", "-v", "t"}).output;
  EXPECT_EQ(Totals(build), oneProcessBuilds["one"].first);
  EXPECT_EQ(MainTable("threads"), oneProcessBuilds["one"].second);
  const Paths built_paths = paths(build);
  EXPECT_GT(built_paths.kept, 0) << build;
  EXPECT_GT(built_paths.restarts, 0) << build;
  EXPECT_GT(built_paths.renumbered, 0) << build;

  for (int i = built; i < built + added; i++) log += line(i);
  WriteFileText(path, log);
  const std::string updated = Totals(Ok({"-p", "one", "-a", "ud"}).output);
  EXPECT_TRUE(Contains(updated, ": " + std::to_string(added) + " lines processed")) << updated;
  const std::string update = Ok({"-p", "threads", "-a", "ud", "-v", "t"}).output;
  EXPECT_EQ(Totals(update), updated);
  EXPECT_GT(paths(update).kept, 0) << update;
  EXPECT_EQ(MainTable("threads"), MainTable("one"));
  EXPECT_EQ(ProcessesNaming(data.string()), 0);
}

// Every text of an exported database, file by file, in name order.
std::string ExportedTexts(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::string all;
  for (const fs::path& file : files) all += fs::relative(file, folder).string() + ":\n" + ReadFileText(file);
  return all;
}

// Parsing threads answer the fields derived from one field's text (browser, system and
// spider from the agent; referrer description, search engine and phrase from the
// referrer; file type from the page; domain description from the host) once per distinct
// text. Log filters set a derived field on some lines (the spider of a browser, the
// browser of a spider: those lines' fields are derived, not answered), rewrite the agent
// itself on others, and small blocks make the threads number their items afresh now and
// then (answers made before no longer hold). The threads' database is the one process's,
// item numbers and texts alike, as built and as updated.
TEST_F(ParsingServerProgramTest, DerivedFieldsAnsweredOncePerTextBuildAsOneProcess) {
  const std::vector<std::string> agents = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
      "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_6_1 like Mac OS X) AppleWebKit/605.1.15 Version/17.6 Mobile Safari/604.1",
      "curl/8.5.0", "-", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"};
  const std::vector<std::string> pages = {"/index.html", "/img/logo.gif", "/docs/", "/special.html", "/files/report.pdf",
                                          "/agent.html", "/a/b/c.php?x=1"};
  auto line = [&](int i) {
    // Names, private addresses, and public ones that GeoIP places in their countries.
    std::string host = "10.1." + std::to_string(i % 7) + "." + std::to_string(i % 53);
    if (i % 3 == 1) host = std::to_string(24 + i % 17 * 11) + "." + std::to_string(i % 41) + ".7.9";
    if (i % 11 == 0) host = "host" + std::to_string(i % 4) + ".example.co.uk";
    std::string referrer = "-";
    if (i % 5 == 1) referrer = "https://www.google.com/search?q=term+" + std::to_string(i % 19);
    if (i % 5 == 2) referrer = "http://site" + std::to_string(i % 23) + ".example/page" + std::to_string(i % 3);
    // Every thirteenth line on the next day: the hour and the weekday keyed by a date and
    // hour that comes back after others.
    return host + " - - [" + (i % 13 == 0 ? "02" : "01") + "/Mar/2024:" + (i / 3600 < 10 ? "0" : "") +
           std::to_string(i / 3600) + ":" +
           (i / 60 % 60 < 10 ? "0" : "") + std::to_string(i / 60 % 60) + ":" + (i % 60 < 10 ? "0" : "") +
           std::to_string(i % 60) + " +0000] \"GET " + pages[static_cast<size_t>(i % 7)] + " HTTP/1.1\" 200 " +
           std::to_string(100 + i) + " \"" + referrer + "\" \"" + agents[static_cast<size_t>(i / 3 % 6)] + "\"\n";
  };
  const int built = 6000, added = 1500;
  std::string log;
  for (int i = 0; i < built; i++) log += line(i);
  const fs::path path = logs / "access.log";
  WriteFileText(path, log);
  std::string text = Create("derived", path);
  const std::string filters =
      "      spider_set = \"if (page eq '/special.html') then spider = 'Set by a filter'\"\n"
      "      browser_set = \"if (page eq '/files/report.pdf') then web_browser = 'Set too'\"\n"
      "      agent_set = \"if (page eq '/agent.html') then agent = 'Mozilla/5.0 (compatible; bingbot/2.0)'\"\n"
      "      hour_set = \"if (page eq '/docs/') then hour_of_day = '23'\"\n";
  const size_t at = text.find("\n    filters = {");
  ASSERT_NE(at, std::string::npos);
  text.insert(text.find('\n', at + 1) + 1, filters);
  // Locations from GeoIP's country database, answered per host text on each thread.
  ASSERT_TRUE(fs::exists("/usr/share/GeoIP/GeoIP.dat")) << "install geoip-database";
  fs::copy_file("/usr/share/GeoIP/GeoIP.dat", data / "GeoIP.dat", fs::copy_options::overwrite_existing);
  const std::string noGeoIP = "look_up_location_with_geoip = \"false\"";
  ASSERT_NE(text.find(noGeoIP), std::string::npos);
  text.replace(text.find(noGeoIP), noGeoIP.size(), "look_up_location_with_geoip = \"true\"");
  Variant(text, "derived", "one", path.string(), "method = \"one_processor\"");
  Variant(text, "derived", "threads", path.string(), Threads(3));
  auto exported = [&](const std::string& profile) {
    const fs::path folder = t.dir.path / ("export_" + profile);
    fs::remove_all(folder);
    fs::create_directories(folder);
    Ok({"-p", profile, "-a", "ed", "-d", folder.string()});
    return ExportedTexts(folder);
  };
  ExpectSameBuild("one", "threads");
  const std::string oneExport = exported("one");
  EXPECT_TRUE(Contains(oneExport, "Set by a filter")) << "the filters ran";
  EXPECT_TRUE(Contains(oneExport, "Google")) << "the referrers' search engine was derived";
  EXPECT_TRUE(Contains(oneExport, "23")) << "the hour set by a filter";
  EXPECT_TRUE(Contains(oneExport, "United States")) << "GeoIP placed the public addresses";
  EXPECT_EQ(exported("threads"), oneExport);

  for (int i = built; i < built + added; i++) log += line(i);
  WriteFileText(path, log);
  EXPECT_EQ(Totals(Ok({"-p", "threads", "-a", "ud"}).output), Totals(Ok({"-p", "one", "-a", "ud"}).output));
  EXPECT_EQ(MainTable("threads"), MainTable("one"));
  EXPECT_EQ(exported("threads"), exported("one"));
  EXPECT_EQ(ProcessesNaming(data.string()), 0);
}

TEST_F(ParsingServerProgramTest, EveryKindOfCellBuildsAsOneProcessOnThreads) {
  ExpectEveryKindOfCellAsOneProcess("threads", Threads(3));
}

TEST_F(ParsingServerProgramTest, EveryKindOfCellBuildsAsOneProcessOnParsingServers) {
  ExpectEveryKindOfCellAsOneProcess("servers", Servers(2));
}

// Reverse DNS against a loopback DNS server that answers each query only after a
// while: the servers' blocks end with lookups in flight, and every entry still gets
// its host name and its row, as in one process.
TEST_F(ParsingServerProgramTest, ReverseDNSWithSlowAnswersKeepsEveryEntry) {
  std::map<std::string, std::string> names;
  for (int i = 0; i < 40; i += 2) names["10.20.0." + std::to_string(i)] = "host" + std::to_string(i) + ".example.net";
  DNSTestServer dns(names, 0.3);
  std::string log;
  const int lines = 120;
  for (int i = 0; i < lines; i++) {
    std::string line = CombinedLine(i);
    log += "10.20.0." + std::to_string(i % 40) + line.substr(line.find(' ')) + "\n";
  }
  WriteFileText(logs / "access.log", log);
  std::string text = Create("web", logs / "access.log");
  auto set = [&](const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  set("look_up_ip_numbers = \"false\"", "look_up_ip_numbers = \"true\"");
  set("dns_server = \"\"", "dns_server = \"127.0.0.1:" + std::to_string(dns.Port()) + "\"");
  // Blocks of about twenty lines, each ending while its lookups wait for answers.
  std::string path = (logs / "access.log").string();
  Variant(text, "web", "one", path, "method = \"one_processor\"");
  Variant(text, "web", "servers", path, Servers(2));
  std::string servers = ReadFileText(data / "profiles" / "servers.cfg");
  servers.replace(servers.find("thread_data_block_size = \"4k\""), 29, "thread_data_block_size = \"2k\"");
  WriteFileText(data / "profiles" / "servers.cfg", servers);
  // Entries are accepted as their answers come, so the rows' order differs from build
  // to build; what they hold does not.
  const std::string totals = Totals(Ok({"-p", "one", "-a", "bd"}).output);
  EXPECT_TRUE(Contains(totals, std::to_string(lines) + " log entries accepted")) << totals;
  EXPECT_EQ(Totals(Ok({"-p", "servers", "-a", "bd"}).output), totals);
  for (const char* report : {"host", "page"}) EXPECT_EQ(ReportRows("servers", report), ReportRows("one", report)) << report;
  std::vector<std::string> hosts = ReportRows("servers", "host");
  EXPECT_EQ(hosts.size(), 41u);
  EXPECT_TRUE(std::count(hosts.begin(), hosts.end(), "\"host2.example.net\",426,3"));
  EXPECT_TRUE(std::count(hosts.begin(), hosts.end(), "\"10.20.0.3\",429,3"));
  EXPECT_EQ(ProcessesNaming(data.string()), 0);
}

// W3C logs dated only by their #Date: lines (no date column): every block a server
// parses knows the date that holds at its first line, also when the date changes
// within the file.
TEST_F(ParsingServerProgramTest, W3CDatesFromHeaderLinesReachEveryServer) {
  std::string text = "#Software: Test\n#Version: 1.0\n#Date: 2024-03-01 00:00:00\n"
                     "#Fields: time c-ip cs-method cs-uri-stem sc-status sc-bytes\n";
  const int lines = 600;
  for (int i = 0; i < lines; i++) {
    if (i == lines / 2) text += "#Date: 2024-03-02 00:00:00\n";
    char line[200];
    snprintf(line, sizeof(line), "%02d:%02d:%02d 10.0.%d.%d GET /w%d.html 200 %d\n", i / 3600 % 24, i / 60 % 60,
             i % 60, i % 7, i % 50, i % 40, 100 + i);
    text += line;
  }
  WriteFileText(logs / "iis.log", text);
  ExpectServersAndThreadsBuildAsOneProcess(Create("w3c", logs / "iis.log"), "w3c", (logs / "iis.log").string(), 3, 3);
  std::string totals = Totals(Ok({"-p", "servers", "-a", "bd"}).output);
  EXPECT_TRUE(Contains(totals, std::to_string(lines) + " log entries accepted")) << totals;
  // The lines before the second #Date: line fall on 1 March (the engine keeps the time
  // as seconds: 1709337600 is 2 March 2024 00:00:00).
  std::string firstDay = Ok({"-p", "servers", "-a", "esq", "-sql_query",
                             "select count(*) from main_table where date_time < 1709337600"})
                             .output;
  EXPECT_TRUE(Contains(firstDay, "\n" + std::to_string(lines / 2) + "\n")) << firstDay;
}

// While both parsing threads are full (a filter waits a moment on every 40th line), the
// reader cuts blocks ahead of them and hands them out later: each still takes the file
// and date of its own lines. Three files dated by their names, whose lines carry only a
// time (the first file names the fields), load each file's lines on its own day, as one
// process loads them. A thread's error in the second file, with blocks cut behind it,
// fails the build and leaves no thread or process behind.
TEST_F(ParsingServerProgramTest, BlocksCutWhileThreadsAreFullKeepTheirFileAndDate) {
  const int lines = 1500;
  for (int day = 1; day <= 3; day++) {
    std::string text =
        day == 1 ? "#Software: Test\n#Version: 1.0\n#Fields: time c-ip cs-method cs-uri-stem sc-status sc-bytes\n" : "";
    for (int i = 0; i < lines; i++) {
      char line[200];
      const std::string page = day == 2 && i == lines / 2 ? "fault" : "w" + std::to_string(i % 40);
      snprintf(line, sizeof(line), "%02d:%02d:%02d 10.0.%d.%d GET /%s.html 200 %d\n", i / 3600 % 24, i / 60 % 60,
               i % 60, i % 7, i % 50, page.c_str(), 100 + i);
      text += line;
    }
    WriteFileText(logs / ("ex2024-03-0" + std::to_string(day) + ".log"), text);
  }
  std::string text = Create("dated", logs / "ex2024-03-01.log");
  text.insert(text.find("\n      date_format = ") + 1,
              "      global_date_filename_regular_expression = \"ex([0-9]+-[0-9]+-[0-9]+)\"\n");
  const std::string pattern = (logs / "ex*").string();
  auto withFilter = [&](const std::string& name, const std::string& code) {
    std::string changed = text;
    size_t filters = changed.find("\n    filters = {");
    changed.insert(changed.find('\n', filters + 1) + 1,
                   "      slow = \"if (cs_uri_stem eq '/w7.html') then exec('/bin/sh', 'profiles." + name +
                       ".slow_arguments', true)" + code + "\"\n");
    changed.insert(changed.find("dated = {") + 9, "\n  slow_arguments = {\n    a = \"-c\"\n    b = \"sleep 0.02\"\n  }");
    return changed;
  };
  Variant(text, "dated", "one", pattern, "method = \"one_processor\"");
  Variant(withFilter("threads", ""), "dated", "threads", pattern, Threads(2));
  Variant(withFilter("erring", "; if (cs_uri_stem eq '/fault.html') then error('injected failure')"), "dated",
          "erring", pattern, Threads(2));
  ExpectSameBuild("one", "threads");
  // 1709251200 is 1 March 2024 00:00:00 (the engine keeps the time as seconds).
  for (int day = 0; day < 3; day++) {
    const std::string count =
        Ok({"-p", "threads", "-a", "esq", "-sql_query",
            "select count(*) from main_table where date_time >= " + std::to_string(1709251200 + day * 86400) +
                " and date_time < " + std::to_string(1709251200 + (day + 1) * 86400)})
            .output;
    EXPECT_TRUE(Contains(count, "\n" + std::to_string(lines) + "\n")) << "day " << day + 1 << ": " << count;
  }
  // The blocks did wait for the threads.
  const std::string build = Ok({"-p", "threads", "-a", "bd", "-v", "t"}).output;
  long waited = -1;
  const std::string said = " blocks after them took new room; ";
  const size_t at = build.find(said);
  if (at != std::string::npos) sscanf(build.c_str() + at + said.size(), "%ld blocks waited", &waited);
  EXPECT_GT(waited, 5) << build.substr(0, 3000);

  ProgramResult erring = Run({"-p", "erring", "-a", "bd"});
  EXPECT_NE(erring.exitCode, 0);
  EXPECT_TRUE(Contains(erring.output, "Error from parsing server: injected failure")) << erring.output;
  EXPECT_EQ(ProcessesNaming(data.string()), 0);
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
  WriteFileText(data / "profiles" / "demo.cfg", WithSecret(Create("demo", logs / "access.log"), "demo"));

  TakenPort taken;
  int port = StartServer("demo", taken.port);
  EXPECT_GT(port, taken.port);

  {
    // A wrong token is refused: the server closes the connection.
    Client intruder(port);
    ASSERT_TRUE(intruder.connected);
    EXPECT_EQ(intruder.Line(), kGreeting);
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
  EXPECT_EQ(master.Line(), "200 Ok; quitting [" + std::to_string(server.pid) + "]");
  ProgramResult result = FinishQuorlin(server);
  EXPECT_EQ(result.exitCode, 0) << result.output;
}

// Clients that connect first and never authenticate (one silent, one sending a line far
// past the limit) hold up no master: a build through the server goes as it would without
// them, and the server drops each at its deadline or its limit while it serves on.
TEST_F(ParsingServerProgramTest, ClientsThatNeverAuthenticateHoldUpNoBuild) {
  std::string log;
  for (int i = 0; i < 3000; i++) log += CombinedLine(i) + "\n";
  WriteFileText(logs / "access.log", log);
  std::string text = WithSecret(Create("web", logs / "access.log"), "web");
  std::string path = (logs / "access.log").string();
  Variant(text, "web", "one", path, "method = \"one_processor\"");
  // The server gives a new connection one second to authenticate.
  std::string quick = text;
  const std::string usual = "authentication_timeout = \"10\"";
  quick.replace(quick.find(usual), usual.size(), "authentication_timeout = \"1\"");
  Variant(quick, "web", "server", path, "method = \"one_processor\"");
  int port = StartServer("server", 0, {"-preferences.network.maximum_line_length", "4096", "-v", "t"});
  ASSERT_GT(port, 0);

  Client silent(port);
  Client overlong(port);
  ASSERT_TRUE(silent.connected && overlong.connected);
  overlong.Send(std::string(20000, 'A'));

  Variant(text, "web", "listed", path, ListedServer(port));
  ProgramResult build = Run({"-p", "listed", "-a", "bd"});
  ASSERT_EQ(build.exitCode, 0) << build.output;
  EXPECT_EQ(Totals(build.output), Totals(Ok({"-p", "one", "-a", "bd"}).output));
  EXPECT_EQ(MainTable("listed"), MainTable("one"));

  EXPECT_EQ(silent.UntilClosed(), std::string(kGreeting) + "\r\n");
  EXPECT_NE(overlong.UntilClosed(), "<timeout>");
  ProgramResult result = QuitServer(port);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(Contains(result.output, "closed a connection that sent no token within 1000 ms")) << result.output;
  EXPECT_TRUE(Contains(result.output, "closed a connection that sent a line longer than 4096 bytes")) << result.output;
}

// A server that goes away is named, with the step the build was at.
TEST_F(ParsingServerProgramTest, ALostServerIsNamedWithWhatItWasGiven) {
  std::string log;
  for (int i = 0; i < 300; i++) log += CombinedLine(i) + "\n";
  WriteFileText(logs / "access.log", log);
  std::string path = (logs / "access.log").string();
  // A stand-in that greets, takes the token and closes the connection on the first
  // request.
  TakenPort listener;
  std::thread stub([&] {
    pollfd waiting{listener.fd, POLLIN, 0};
    if (poll(&waiting, 1, 60000) != 1) return;
    int connection = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    auto line = [&] {
      std::string text;
      char c;
      while (read(connection, &c, 1) == 1 && c != '\n') text += c;
    };
    std::string greeting = std::string(kGreeting) + "\r\n";
    EXPECT_EQ(write(connection, greeting.data(), greeting.size()), static_cast<ssize_t>(greeting.size()));
    line();
    EXPECT_EQ(write(connection, "200 Authenticated\r\n", 19), 19);
    line();
    close(connection);
  });
  Variant(WithSecret(Create("web", logs / "access.log"), "web"), "web", "lost", path, ListedServer(listener.port));
  ProgramResult lost = Run({"-p", "lost", "-a", "bd"});
  stub.join();
  EXPECT_NE(lost.exitCode, 0);
  EXPECT_TRUE(Contains(lost.output, "Parsing server at [127.0.0.1:" + std::to_string(listener.port) +
                                        "] closed the connection unexpectedly before taking "))
      << lost.output;
  EXPECT_TRUE(Contains(lost.output, " bytes of log data from " + path)) << lost.output;
}

// "auto" without a count parses a log too small to keep parsing threads busy in the
// build's own thread.
TEST_F(ParsingServerProgramTest, AutoReadsASmallLogInOneThread) {
  std::string log;
  for (int i = 0; i < 300; i++) log += CombinedLine(i) + "\n";
  WriteFileText(logs / "access.log", log);
  Create("small", logs / "access.log");
  ProgramResult build = Ok({"-p", "small", "-a", "bd", "-v", "U"});
  EXPECT_TRUE(Contains(build.output, "NOT creating feeder")) << build.output;
  EXPECT_FALSE(Contains(build.output, "Created ts.parsingServerFeeder")) << build.output;
  EXPECT_TRUE(Contains(Totals(build.output), "300 log entries accepted")) << build.output;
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
