// Distributed parsing with the built program: a parsing server driven by a scripted
// master over TCP, and database builds with parsing servers compared row for row with
// one-process builds of the same logs, on the system's own engine and on MariaDB.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "control/run_program.h"
#include "sql_test_support.h"
#include "web/password.h"

namespace {

namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- A scripted master ----

class Client {
 public:
  explicit Client(int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Client() { close(fd); }
  void Send(const std::string& text) { EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  // One line without its CR LF; "<closed>" when the peer closed first.
  std::string Line() {
    std::string line;
    char c;
    while (true) {
      if (!WaitReadable()) return "<timeout>";
      if (read(fd, &c, 1) != 1) return line.empty() ? "<closed>" : line;
      if (c == '\n') break;
      line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  std::string Bytes(size_t n) {
    std::string data;
    char buffer[4096];
    while (data.size() < n) {
      if (!WaitReadable()) break;
      ssize_t got = read(fd, buffer, std::min(sizeof(buffer), n - data.size()));
      if (got <= 0) break;
      data.append(buffer, static_cast<size_t>(got));
    }
    return data;
  }
  bool connected = false;

 private:
  // A generous bound, only so that a broken server fails the test instead of hanging it.
  bool WaitReadable() {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 60000) == 1;
  }
  int fd = -1;
};

// A port of the loopback interface that stays taken while the object lives.
struct TakenPort {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  TakenPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    listen(fd, 1);
    socklen_t size = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~TakenPort() { close(fd); }
};

// The processes whose command line names the folder (servers left behind by a run).
int ProcessesNaming(const std::string& folder) {
  int count = 0;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string cmdline = ReadFileText(fs::path("/proc") / entry->d_name / "cmdline");
    for (char& c : cmdline)
      if (c == 0) c = ' ';
    if (Contains(cmdline, folder) && Contains(cmdline, " sps ")) count++;
  }
  closedir(proc);
  return count;
}

std::string CombinedLine(int i) {
  return "10.0.0." + std::to_string(i % 5) + " - - [01/Mar/2024:10:00:" + (i % 60 < 10 ? "0" : "") +
         std::to_string(i % 60) + " +0000] \"GET /page" + std::to_string(i % 7) +
         ".html HTTP/1.1\" 200 " + std::to_string(100 + i) + " \"-\" \"Agent/" + std::to_string(i % 3) + "\"";
}

// ---- The fixture: a data directory, logs, and profiles made from them ----

class ParsingServerProgramTest : public ::testing::TestWithParam<const char*> {
 protected:
  std::map<std::string, std::string> server = SQLTestServerSettings();
  SQLTestContext t;
  fs::path data;
  fs::path logs;
  std::vector<std::unique_ptr<LiveDatabase>> databases;

  void SetUp() override {
    if (!IsInternal() && server.empty()) GTEST_SKIP() << "The MariaDB test server is not running";
    fs::create_directories(t.dir.path / "run");
    data = CopyShippedDataDirectory(t.dir.path / "run");
    logs = t.dir.path / "logs";
    fs::create_directories(logs);
  }

  bool IsInternal() const { return std::string(GetParam()) == "internal_sql"; }

  ProgramResult Run(std::vector<std::string> arguments) {
    arguments.push_back("-laid");
    arguments.push_back(data.string());
    ProgramRunOptions options;
    if (!IsInternal())
      options.environment = {{"ODBCSYSINI", server.at("odbcsysini")}, {"ODBCINI", server.at("odbcini")}};
    return RunQuorlinWith(arguments, t.dir.str(), options);
  }

  ProgramResult Ok(const std::vector<std::string>& arguments) {
    ProgramResult result = Run(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result;
  }

  // A profile made by create_profile from the log, stored under its name and returned as
  // text, so that variants can be written from it.
  std::string Create(const std::string& name, const fs::path& log) {
    Ok({"-a", "create_profile", "-log", log.string(), "-name", name});
    return ReadFileText(data / "profiles" / (name + ".cfg"));
  }

  // A variant of the profile text: its own name and database, the log pathname given,
  // and the distributed method with its settings.
  void Variant(std::string text, const std::string& from, const std::string& name, const std::string& pathname,
               const std::string& distributed) {
    text.replace(text.find(from + " = {"), from.size() + 4, name + " = {");
    size_t path = text.find("pathname = \"");
    text.replace(path, text.find('"', path + 12) + 1 - path, "pathname = \"" + pathname + "\"");
    size_t method = text.find("method = \"auto\"");
    text.replace(method, std::string("method = \"auto\"").size(), distributed);
    // Servers take free ports the system chooses; small blocks spread the data.
    size_t port = text.find("starting_port_auto = \"9987\"");
    text.replace(port, std::string("starting_port_auto = \"9987\"").size(), "starting_port_auto = \"0\"");
    size_t block = text.find("thread_data_block_size = \"1M\"");
    text.replace(block, std::string("thread_data_block_size = \"1M\"").size(), "thread_data_block_size = \"4k\"");
    if (!IsInternal()) {
      databases.push_back(std::make_unique<LiveDatabase>(t, server, GetParam()));
      std::string settings = std::string("type = \"") + GetParam() + "\"\n        hostname = \"\"\n        dsn = \"" +
                             server.at("dsn") + "\"\n        socket = \"" + server.at("socket") +
                             "\"\n        username = \"" + server.at("user") + "\"\n        password = \"" +
                             encode_stored_password(t.ts, server.at("password").c_str()).text +
                             "\"\n        database_name = \"" + databases.back()->database + "\"\n";
      size_t type = text.find("type = \"internal_sql\"");
      size_t end = text.find("}", type);
      text.replace(type, end - type, settings + "      ");
    }
    WriteFileText(data / "profiles" / (name + ".cfg"), text);
  }

  static std::string Servers(int n, bool fileByFile = false) {
    return "method = \"some_processors\"\n        number_of_servers = \"" + std::to_string(n) + "\"" +
           (fileByFile ? "\n        file_by_file = \"true\"" : "");
  }

  // The build's totals line, without its timing.
  static std::string Totals(const std::string& output) {
    for (const std::string& line : Lines(output))
      if (line.rfind("Built the database", 0) == 0 || line.rfind("Updated the database", 0) == 0)
        return line.substr(0, line.find(" in 0y"));
    return "<no totals>";
  }

  // Every row of the main table in load order, as esq shows it.
  std::string MainTable(const std::string& profile) {
    return Ok({"-p", profile, "-a", "esq", "-sql_query", "select * from main_table order by loadorder"}).output;
  }

  // A build of each profile; both give the same rows (load order, item numbers and
  // all) and the same totals.
  void ExpectSameBuild(const std::string& oneProcess, const std::string& distributed) {
    auto& [totals, rows] = oneProcessBuilds[oneProcess];
    if (rows.empty()) {
      totals = Totals(Ok({"-p", oneProcess, "-a", "bd"}).output);
      rows = MainTable(oneProcess);
      EXPECT_GT(Lines(rows).size(), 10u);
    }
    EXPECT_EQ(Totals(Ok({"-p", distributed, "-a", "bd"}).output), totals);
    EXPECT_EQ(MainTable(distributed), rows);
    EXPECT_EQ(ProcessesNaming(data.string()), 0);
  }
  // The totals and rows of each one-process build, made once.
  std::map<std::string, std::pair<std::string, std::string>> oneProcessBuilds;

  void WriteW3C(const fs::path& path, int day, int lines, bool gzipped) {
    std::string text = "#Software: Test\n#Version: 1.0\n#Date: 2024-03-0" + std::to_string(day) +
                       " 00:00:00\n#Fields: date time c-ip cs-method cs-uri-stem sc-status sc-bytes cs(User-Agent)\n";
    for (int i = 0; i < lines; i++) {
      char line[256];
      snprintf(line, sizeof(line), "2024-03-0%d %02d:%02d:%02d 10.0.%d.%d GET /p%d.html %d %d Mozilla/5.0+(X%d)\n", day,
               i / 3600 % 24, i / 60 % 60, i % 60, i % 7, (i * 13 + day) % 50, (i * 7 + day) % 40,
               i % 3 == 0 ? 404 : 200, 100 + (i * 31) % 9000, i % 5);
      text += line;
    }
    if (gzipped) {
      gzFile out = gzopen(path.c_str(), "wb");
      gzwrite(out, text.data(), static_cast<unsigned>(text.size()));
      gzclose(out);
    } else {
      WriteFileText(path, text);
    }
  }
};

INSTANTIATE_TEST_SUITE_P(BackEnds, ParsingServerProgramTest, ::testing::Values("internal_sql", "mysql"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// W3C logs with #Fields: and #Date: lines, one of them gzipped, read as blocks and file
// by file; then an update finds nothing new and loads nothing twice.
TEST_P(ParsingServerProgramTest, W3CBuildsMatchOneProcessBuilds) {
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
TEST_P(ParsingServerProgramTest, CSVWithTabsInValuesMatchesOneProcessBuild) {
  std::string text = "\"Date\",\"Time\",\"Host\",\"Page\",\"Agent\",\"Bytes\"\n";
  for (int i = 0; i < 1500; i++) {
    char line[256];
    snprintf(line, sizeof(line), "2024-03-05,%02d:%02d:%02d,10.1.0.%d,/c%d.html,\"Agent%s%d\",%d\n", i / 3600 % 24,
             i / 60 % 60, i % 60, i % 30, i % 25, i % 4 == 0 ? "\t" : " ", i % 9, i * 7 % 5000);
    text += line;
  }
  WriteFileText(logs / "data.csv", text);
  std::string profile = Create("csv", logs / "data.csv");
  Variant(profile, "csv", "one", (logs / "data.csv").string(), "method = \"one_processor\"");
  Variant(profile, "csv", "blocks", (logs / "data.csv").string(), Servers(3));
  ExpectSameBuild("one", "blocks");
  // process_logs writes the same lines either way.
  EXPECT_EQ(Ok({"-p", "blocks", "-a", "pl"}).output, Ok({"-p", "one", "-a", "pl"}).output);
}

// A server that reports an error, or one that dies, fails the build: a non-zero exit,
// an ERROR line in the task log, and no server left running. The next build without
// the fault loads every line once.
TEST_P(ParsingServerProgramTest, AFailingOrLostServerFailsTheBuild) {
  if (!IsInternal()) GTEST_SKIP() << "the failure paths do not depend on the back end";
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

// A server started by hand, driven line by line: the token, a block with its info, the
// result and its body, QUIT. Its configured port was taken, so it listens on a later one.
TEST_P(ParsingServerProgramTest, ScriptedMasterWalksAWholeExchange) {
  if (!IsInternal()) GTEST_SKIP() << "the protocol does not depend on the back end";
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
TEST_P(ParsingServerProgramTest, AServerWithoutSecretRefusesToStart) {
  if (!IsInternal()) GTEST_SKIP() << "the check does not depend on the back end";
  WriteFileText(logs / "access.log", CombinedLine(1) + "\n");
  Create("demo", logs / "access.log");
  ProgramResult result = Run({"-p", "demo", "-a", "sps", "-psh", "127.0.0.1", "-psp", "0"});
  EXPECT_NE(result.exitCode, 0);
  EXPECT_TRUE(Contains(result.output, "server_secret")) << result.output;
}

}  // namespace
