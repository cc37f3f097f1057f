// The scheduler as the built program runs it: one pass from the command line
// (-scheduler), the scheduled run with its actions over profiles and patterns, run_task's
// results, and the check in the web server's serving process. Every entry here matches
// every minute ("*" throughout), so nothing depends on the minute the tests run in; runs
// are followed through the task log and the program's output, never through fixed waits.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "control/program_fixture.h"

namespace fs = std::filesystem;

namespace {

const char* kSchedulerActions = R"(
  lang = {
    shortcut = "lang_test"
    expression = `"lang=" . command_line.language . "
"`
  }
  show_results = {
    shortcut = "sr"
    expression = `node_as_string(run_task('schedule.results'))`
  }
)";

std::string EveryMinute(const std::string& name, const std::string& actions, const std::string& disabled = "false") {
  return "  " + name + " = {\n    disabled = \"" + disabled +
         "\"\n    month = \"*\"\n    day = \"*\"\n    hour = \"*\"\n    minute = \"*\"\n    actions = {\n" + actions +
         "    }\n  }\n";
}

class SchedulerProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    std::string actions = ReadFileText(data / "actions.cfg");
    actions.insert(actions.rfind('}'), kSchedulerActions);
    WriteFileText(data / "actions.cfg", actions);
    AddProfile("web1", "Web one");
    AddProfile("shop", "WEBshop");
    AddProfile("mail", "Mail");
  }
  void WriteSchedule(const std::string& entries) { WriteFileText(data / "schedule.cfg", "schedule = {\n" + entries + "}\n"); }
  std::vector<std::string> EventsNamed(const std::string& event) {
    std::vector<std::string> found;
    for (const std::string& e : Events())
      if (e.rfind(event + " ", 0) == 0) found.push_back(e);
    return found;
  }
};

TEST_F(SchedulerProgramTest, OnePassStartsTheDueEntryWhichRunsItsActionsInOrder) {
  std::string shellFile = (scratch.path / "shell.txt").string();
  WriteSchedule(EveryMinute("every",
                            "      names = {\n        type = \"whoami\"\n        profile = \"pattern:web*\"\n      }\n"
                            "      star = {\n        type = \"whoami\"\n        profile = \"*\"\n"
                            "        extra_options = \"none\"\n      }\n"
                            "      literal = {\n        type = \"whoami\"\n        profile = \"m*\"\n"
                            "        profile_is_pattern = \"false\"\n      }\n"
                            "      language = {\n        type = \"lang\"\n        language = \"english\"\n      }\n"
                            "      shell = {\n        type = \"execute_command_line\"\n        command_line = \"echo done > '" +
                                shellFile + "'\"\n      }\n") +
                EveryMinute("off", "      listing = {\n        type = \"list_profiles\"\n      }\n", "true"));

  // The pass ends at once; the scheduled run it starts shares its output, which is read
  // to its end.
  ProgramResult result = Run({"-scheduler"});
  EXPECT_EQ(result.exitCode, 0) << result.output;

  // A pattern matches names and labels in either case, "*" every profile, and neither
  // the default profile; profile_is_pattern makes any profile text a pattern.
  std::vector<std::string> lines;
  for (const std::string& line : Lines(result.output))
    if (line.rfind("profile=", 0) == 0 || line.rfind("lang=", 0) == 0) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"profile=shop", "profile=web1", "profile=mail", "profile=shop",
                                             "profile=web1", "profile=mail", "lang=english"}))
      << result.output;
  EXPECT_EQ(ReadFileText(shellFile), "done\n");

  EXPECT_EQ(EventsNamed("RUN_SCHEDULED_TASK"),
            (std::vector<std::string>{"RUN_SCHEDULED_TASK whoami pattern:web*", "RUN_SCHEDULED_TASK whoami *",
                                      "RUN_SCHEDULED_TASK whoami m*", "RUN_SCHEDULED_TASK lang -",
                                      "RUN_SCHEDULED_TASK execute_command_line -"}));
  EXPECT_EQ(EventsNamed("BEGIN_TASK").front(), "BEGIN_TASK run_scheduler_task -");
  EXPECT_EQ(EventsNamed("END_TASK").back(), "END_TASK run_scheduler_task -");
  // The disabled entry never ran.
  for (const std::string& e : Events()) EXPECT_EQ(e.find("list_profiles"), std::string::npos) << e;
}

TEST_F(SchedulerProgramTest, RunTaskReturnsEachChildsExitCodeAndErrorPerProfile) {
  WriteSchedule(EveryMinute("results",
                            "      good = {\n        type = \"whoami\"\n        profile = \"*\"\n      }\n"
                            "      bad = {\n        type = \"no_such_action\"\n      }\n"));
  ProgramResult result = Run({"-a", "sr"});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  // The node as configuration text (whose lines may end in CR LF).
  std::string text;
  for (char c : result.output.substr(result.output.find("task_results = {")))
    if (c != '\r') text.push_back(c);
  for (const char* profile : {"mail", "shop", "web1"}) {
    std::string block = std::string(profile) + " = {\n      retval = \"0\"\n    }";
    EXPECT_NE(text.find(block), std::string::npos) << profile << "\n" << text;
  }
  EXPECT_EQ(text.find("default_profile"), std::string::npos) << text;
  size_t bad = text.find("bad = {\n    noprofile = {\n      retval = \"255\"\n      error_message = \"Unknown action");
  EXPECT_NE(bad, std::string::npos) << text;
}

// ---- In the web server's serving process ----

// The processes running the program at path (the server, its subordinate and the runs
// they started).
std::vector<pid_t> ProcessesOf(const fs::path& program) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == program) found.push_back(std::stoi(name));
  }
  return found;
}

bool WaitFor(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    poll(nullptr, 0, 100);
  }
  return true;
}

TEST(SchedulerServerTest, TheServingProcessStartsTheDueEntryInTheBackground) {
  ScratchDir scratch;
  fs::path folder = scratch.path / "bin";
  fs::path program = ProgramInFolder(folder);
  fs::path data = CopyShippedDataDirectory(folder);
  fs::path shellFile = scratch.path / "shell.txt";
  WriteFileText(data / "schedule.cfg",
                "schedule = {\n" +
                    EveryMinute("every", "      listing = {\n        type = \"list_profiles\"\n      }\n"
                                         "      shell = {\n        type = \"execute_command_line\"\n"
                                         "        command_line = \"echo done >> '" +
                                             shellFile.string() + "'\"\n      }\n") +
                    "}\n");
  ProgramRunOptions options;
  options.environment = {{"WEB_SERVER_PORT", "0"}};
  options.keepWorkingDirectory = false;
  options.program = program.string();
  StartedProgram server = StartQuorlinWith({}, folder.string(), options);
  // Whatever happens below, nothing started here outlives the test.
  struct Stopper {
    fs::path program;
    ~Stopper() {
      for (pid_t pid : ProcessesOf(program)) kill(pid, SIGKILL);
    }
  } stopper{program};

  auto logHas = [&](const std::string& text) { return ReadFileText(data / "TaskLog").find(text) != std::string::npos; };
  EXPECT_TRUE(WaitFor([&] { return logHas("\tEND_TASK\trun_scheduler_task\t"); })) << ReadFileText(data / "TaskLog");
  std::string log = ReadFileText(data / "TaskLog");
  EXPECT_NE(log.find("\tBEGIN_TASK\trun_scheduler_task\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\tRUN_SCHEDULED_TASK\tlist_profiles\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\tBEGIN_TASK\tlist_profiles\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\tRUN_SCHEDULED_TASK\texecute_command_line\t"), std::string::npos) << log;
  EXPECT_EQ(ReadFileText(shellFile).substr(0, 5), "done\n");

  // The stop request ends the server; the runs it started end on their own.
  WriteFileText(data / "IPC" / "Terminate", "DIE\n");
  ProgramResult ended = FinishQuorlin(server);
  EXPECT_EQ(ended.exitCode, 0) << ended.output;
  EXPECT_TRUE(WaitFor([&] { return ProcessesOf(program).empty(); }));
}

}  // namespace
