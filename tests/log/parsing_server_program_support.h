// Helpers of the tests that run distributed parsing with the built program: a scripted
// master, a taken port, the servers a run left behind, and a fixture that makes a data
// directory, logs and profile variants on one database back end.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "control/run_program.h"
#include "database/sql_test_support.h"

namespace parsing_server_test {

namespace fs = std::filesystem;

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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
  // Everything until the peer closes (or resets) the connection; "<timeout>" when it
  // stays open.
  std::string UntilClosed() {
    std::string data;
    char buffer[4096];
    while (true) {
      if (!WaitReadable()) return "<timeout>";
      ssize_t got = read(fd, buffer, sizeof(buffer));
      if (got <= 0) return data;
      data.append(buffer, static_cast<size_t>(got));
    }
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

// A port of the loopback interface that stays taken while the object lives; it listens,
// with room for a few connections that wait to be accepted.
struct TakenPort {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  TakenPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    listen(fd, 16);
    socklen_t size = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~TakenPort() { close(fd); }
};

// The processes whose command line names the folder (servers left behind by a run).
inline int ProcessesNaming(const std::string& folder) {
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

inline std::string CombinedLine(int i) {
  return "10.0.0." + std::to_string(i % 5) + " - - [01/Mar/2024:10:00:" + (i % 60 < 10 ? "0" : "") +
         std::to_string(i % 60) + " +0000] \"GET /page" + std::to_string(i % 7) +
         ".html HTTP/1.1\" 200 " + std::to_string(100 + i) + " \"-\" \"Agent/" + std::to_string(i % 3) + "\"";
}

// ---- The fixture: a data directory, logs, and profiles made from them ----

class DistributedBuildTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> server = SQLTestServerSettings();
  SQLTestContext t;
  fs::path data;
  fs::path logs;
  std::vector<std::unique_ptr<LiveDatabase>> databases;

  // The back end of the profiles: "internal_sql" or "mysql".
  virtual const char* BackEnd() const { return "internal_sql"; }

  void SetUp() override {
    if (!IsInternal() && server.empty()) GTEST_SKIP() << "The MariaDB test server is not running";
    fs::create_directories(t.dir.path / "run");
    data = CopyShippedDataDirectory(t.dir.path / "run");
    logs = t.dir.path / "logs";
    fs::create_directories(logs);
  }

  bool IsInternal() const { return std::string(BackEnd()) == "internal_sql"; }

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
    // Whatever method the profile names (a log format may name its own).
    size_t method = text.find("method = \"", text.find("distributed = {"));
    text.replace(method, text.find('"', method + 10) + 1 - method, distributed);
    // Servers take free ports the system chooses; small blocks spread the data.
    size_t port = text.find("starting_port_auto = \"9987\"");
    text.replace(port, std::string("starting_port_auto = \"9987\"").size(), "starting_port_auto = \"0\"");
    size_t block = text.find("thread_data_block_size = \"1M\"");
    text.replace(block, std::string("thread_data_block_size = \"1M\"").size(), "thread_data_block_size = \"4k\"");
    if (!IsInternal()) UseSQLTestServerInProfileText(text, t, server, BackEnd(), databases);
    WriteFileText(data / "profiles" / (name + ".cfg"), text);
  }

  // Parsing threads of the build's own process, as many as given.
  static std::string Threads(int n) {
    return "method = \"auto\"\n        number_of_servers = \"" + std::to_string(n) + "\"";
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

  // The rows of a report's CSV export (header included), sorted: the order of rows with
  // equal values is no part of a build's result.
  std::vector<std::string> ReportRows(const std::string& profile, const std::string& report) {
    std::vector<std::string> rows;
    for (std::string line : Lines(Ok({"-p", profile, "-a", "ect", "-rn", report}).output)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line.rfind("[g]: ", 0) != 0) rows.push_back(line);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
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
  // Variants of the profile text on the log given: in one process ("one"), on parsing
  // servers ("servers") and on parsing threads ("threads"); both distributed builds give
  // what the one-process build gives.
  void ExpectServersAndThreadsBuildAsOneProcess(const std::string& text, const std::string& from,
                                                const std::string& pathname, int servers, int threads) {
    Variant(text, from, "one", pathname, "method = \"one_processor\"");
    Variant(text, from, "servers", pathname, Servers(servers));
    Variant(text, from, "threads", pathname, Threads(threads));
    ExpectSameBuild("one", "servers");
    ExpectSameBuild("one", "threads");
  }
  // The totals and rows of each one-process build, made once.
  std::map<std::string, std::pair<std::string, std::string>> oneProcessBuilds;

  // CSV with its header line; every fourth agent holds a tab inside its quotes. With a
  // banner, the banner's lines and a header of plain names come first.
  void WriteCSV(const fs::path& path, int lines, const std::string& banner = "") {
    std::string text = banner.empty() ? "\"Date\",\"Time\",\"Host\",\"Page\",\"Agent\",\"Bytes\"\n"
                                      : banner + "date,time,host,page,agent,bytes\n";
    for (int i = 0; i < lines; i++) {
      char line[256];
      snprintf(line, sizeof(line), "2024-03-05,%02d:%02d:%02d,10.1.0.%d,/c%d.html,\"Agent%s%d\",%d\n", i / 3600 % 24,
               i / 60 % 60, i % 60, i % 30, i % 25, i % 4 == 0 ? "\t" : " ", i % 9, i * 7 % 5000);
      text += line;
    }
    WriteFileText(path, text);
  }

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

}  // namespace parsing_server_test
