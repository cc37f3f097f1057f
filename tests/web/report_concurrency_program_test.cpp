// Report pages asked for by several clients at once, from the built QuorlinCL's web
// interface: each request works in tables of its own, so every page equals the page one
// client alone gets, and no work table outlives its request. Work tables left by a
// process that died go with the database clean-up.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "control/run_program.h"
#include "test_support.h"
#include "web_page_fixture.h"

namespace fs = std::filesystem;

namespace {

// The work tables of reports in the profile's database folder.
std::vector<std::string> ReportWorkTables(const fs::path& data) {
  std::vector<std::string> names;
  fs::path tables = data / "Databases" / "web" / "main" / "Tables";
  if (!fs::exists(tables)) return names;
  for (const auto& entry : fs::directory_iterator(tables)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("reporttmp_", 0) == 0 || name.rfind("rp_", 0) == 0 || name.rfind("clr_", 0) == 0 ||
        name.rfind("rows_", 0) == 0)
      names.push_back(name);
  }
  return names;
}

// Where two pages first differ, with some text of each around it ("" when they are equal).
std::string FirstDifference(const std::string& got, const std::string& wanted) {
  if (got == wanted) return std::string();
  size_t at = 0;
  while (at < got.size() && at < wanted.size() && got[at] == wanted[at]) at++;
  size_t from = at > 200 ? at - 200 : 0;
  return "at byte " + std::to_string(at) + ":\n got: " + got.substr(from, 400) + "\n one client: " +
         wanted.substr(from, 400);
}

class ReportConcurrencyTest : public WebPageTest {
 protected:
  void Quorlin(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"-laid", server.data.string()});
    ProgramResult result = RunQuorlinWith(arguments, scratch.str(), ProgramRunOptions());
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }

  // Profile "web" made by create_profile from the first lines of the shipped sample.
  void BuildWeb(size_t lines) {
    std::vector<std::string> sample;
    std::ifstream in(fs::path(QUORLIN_SOURCE_DIR) / "samples" / "logs" / "elastic_apache_logs_2015.log");
    std::string text;
    for (std::string line; sample.size() < lines && std::getline(in, line);) {
      sample.push_back(line);
      text += line + "\n";
    }
    fs::path log = scratch.path / "web.log";
    WriteFileText(log, text);
    Quorlin({"-a", "create_profile", "-log", log.string(), "-name", "web"});
    Quorlin({"-p", "web", "-a", "bd"});
  }
};

TEST_F(ReportConcurrencyTest, EveryPageOfConcurrentClientsEqualsThePageOfOneClient) {
  SetUpDoneWithUsers({{"root_admin", "admin", "pw", {}}});
  ASSERT_NO_FATAL_FAILURE(BuildWeb(600));
  // A page whose error names a file of the database.
  WriteFileText(server.data / "templates" / "missing_table.cfv", "{= table t = load_table('no_such_table'); '' =}");
  ASSERT_NO_FATAL_FAILURE(StartServing());
  std::string cookie = LogIn("admin", "pw");
  ASSERT_FALSE(cookie.empty());
  // The days page drills three levels into the date hierarchy, each request through
  // drill-down tables of its own.
  const std::vector<std::string> reports = {"page", "host", "overview", "days"};
  auto ask = [&](const std::string& report, const std::string& tag) {
    return Curl(scratch.path, port, "/?dp=report&p=web&rn=" + report, {"-b", cookie}, tag);
  };

  // One client alone.
  std::map<std::string, std::string> alone;
  for (const std::string& report : reports) {
    CurlReply reply = ask(report, "alone");
    ASSERT_NE(reply.statusLine.find(" 200 "), std::string::npos) << report << ": " << reply.statusLine;
    ASSERT_EQ(reply.body.find("alert-message"), std::string::npos) << reply.body;
    const char* shown = report == "overview" ? "id=\"overview-hits\""
                        : report == "days"   ? "class=\"calendar-hits\""
                                             : "class=\"report-row\"";
    ASSERT_NE(reply.body.find(shown), std::string::npos) << reply.body;
    alone[report] = reply.body;
  }
  EXPECT_TRUE(ReportWorkTables(server.data).empty());

  // Two, then eight clients at once, each asking for the three reports twice, each
  // starting with another one.
  for (int clients : {2, 8}) {
    SCOPED_TRACE(std::to_string(clients) + " clients");
    std::vector<std::vector<std::pair<std::string, CurlReply>>> replies(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++) {
      threads.emplace_back([&, c] {
        for (size_t k = 0; k < 2 * reports.size(); k++) {
          const std::string& report = reports[(k + static_cast<size_t>(c)) % reports.size()];
          replies[static_cast<size_t>(c)].emplace_back(report, ask(report, "client" + std::to_string(c)));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& client : replies) {
      for (const auto& [report, reply] : client) {
        EXPECT_NE(reply.statusLine.find(" 200 "), std::string::npos) << report << ": " << reply.statusLine;
        EXPECT_EQ(FirstDifference(reply.body, alone[report]), "") << report;
        EXPECT_EQ(reply.body.find(server.data.string()), std::string::npos) << reply.body;
      }
    }
    // Every request dropped what it made.
    EXPECT_EQ(ReportWorkTables(server.data), std::vector<std::string>{});
  }

  // A request that fails after its element made its table leaves none either, and its
  // error page names no folder of the server.
  CurlReply failed = Curl(scratch.path, port,
                          "/?dp=report&p=web&rn=page&filters=page%20matches%20%27*e*e*e*e*e*e*q%27", {"-b", cookie});
  EXPECT_NE(failed.body.find("The filter is too complex"), std::string::npos) << failed.body;
  EXPECT_EQ(failed.body.find(server.data.string()), std::string::npos) << failed.body;
  EXPECT_EQ(failed.body.find(scratch.str()), std::string::npos) << failed.body;
  EXPECT_EQ(ReportWorkTables(server.data), std::vector<std::string>{});
  CurlReply missing = Curl(scratch.path, port, "/?dp=missing_table&p=web", {"-b", cookie});
  EXPECT_NE(missing.body.find("VedIvuzidarInfo/Databases/web/main/Tables/no_such_table/"), std::string::npos)
      << missing.body;
  EXPECT_EQ(missing.body.find(scratch.str()), std::string::npos) << missing.body;
}

// What a report request that died left in the database's table folder goes with the
// clean-up; the tables of a task that still runs (here this test, holding the lock of a
// task as every run of the program does) stay.
TEST_F(ReportConcurrencyTest, TheCleanUpDropsTheWorkTablesOfProcessesThatDied) {
  SetUpDoneWithUsers({{"root_admin", "admin", "pw", {}}});
  ASSERT_NO_FATAL_FAILURE(BuildWeb(40));
  int lock = open((server.data / "IPC" / ("Task-" + std::to_string(getpid()) + "-Lock")).c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  ASSERT_GE(lock, 0);
  struct flock byte0 = {};
  byte0.l_type = F_WRLCK;
  byte0.l_whence = SEEK_SET;
  byte0.l_len = 1;
  ASSERT_EQ(fcntl(lock, F_OFD_SETLK, &byte0), 0);
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  int status = 0;
  waitpid(dead, &status, 0);
  fs::path tables = server.data / "Databases" / "web" / "main" / "Tables";
  std::string orphan = "reporttmp_" + std::to_string(dead) + "_0";
  std::string living = "reporttmp_" + std::to_string(getpid()) + "_3";
  for (const std::string& name : {orphan, living}) {
    fs::create_directories(tables / name);
    WriteFileText(tables / name / "header.cfg", "header = {\n}\n");
  }
  Quorlin({"-p", "web", "-a", "clean_up_database"});
  EXPECT_FALSE(fs::exists(tables / orphan));
  EXPECT_TRUE(fs::exists(tables / living));
  close(lock);
}

}  // namespace
