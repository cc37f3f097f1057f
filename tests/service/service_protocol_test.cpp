// QuorlinService run as a process against a stand-in QuorlinCL: a shell script that
// records every start (its process id and arguments) and ends when IPC/Terminate appears
// (or when the test tells it to), so that starts, restarts, stops and reaping can be seen
// from outside.
#include <gtest/gtest.h>

#include <sstream>

#include "service_test_support.h"

using namespace service_test;

namespace {

struct ProgramEvent {
  std::string kind;  // "start" or "exit"
  pid_t pid = -1;
  std::string arguments;
};

class FakeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = scratch_.path / "install";
    fs::create_directories(install_);
    data_ = install_ / "VedIvuzidarInfo";
    fs::create_directories(data_);
    PlaceExecutable(QUORLIN_SERVICE_PATH, install_ / "QuorlinService");
  }

  // The stand-in program, watching the data folder given.
  void WriteFakeProgram(const fs::path& dataFolder) {
    std::string script =
        "#!/bin/sh\n"
        "here=$(dirname \"$0\")\n"
        "echo \"start $$ $*\" >> \"$here/events.txt\"\n"
        "if [ -e \"$here/exit-at-once\" ]; then echo \"exit $$\" >> \"$here/events.txt\"; exit 3; fi\n"
        "data='" + dataFolder.string() + "'\n"
        // Also ends when the scratch folder goes, so that a failed test leaves nothing.
        "while [ -d \"$data\" ] && [ ! -e \"$data/IPC/Terminate\" ] && [ ! -e \"$here/stop-$$\" ]; do sleep 0.05; done\n"
        "echo \"exit $$\" >> \"$here/events.txt\"\n";
    fs::path program = install_ / "QuorlinCL";
    WriteText(program, script);
    fs::permissions(program, fs::perms::owner_all);
  }

  std::unique_ptr<ServiceProcess> StartService(const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> argv = {(install_ / "QuorlinService").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<ServiceProcess>(argv, install_, std::map<std::string, std::string>{}, scratch_.path);
  }

  std::vector<ProgramEvent> Events() const {
    std::vector<ProgramEvent> events;
    for (const std::string& line : Lines(ReadFileText(install_ / "events.txt"))) {
      std::istringstream in(line);
      ProgramEvent e;
      in >> e.kind >> e.pid;
      std::getline(in, e.arguments);
      if (!e.arguments.empty() && e.arguments[0] == ' ') e.arguments.erase(0, 1);
      events.push_back(e);
    }
    return events;
  }

  size_t CountEvents(const std::string& kind) const {
    size_t n = 0;
    for (const ProgramEvent& e : Events()) n += e.kind == kind;
    return n;
  }

  std::string Log() const { return ReadFileText(install_ / "QuorlinServiceLog.txt"); }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

  ScratchDir scratch_;
  fs::path install_;
  fs::path data_;
};

TEST_F(FakeProgramTest, StartsTheProgramWithItsOwnPidAndStopsItWithDie) {
  WriteFakeProgram(data_);
  // A stop request nobody consumed: left in place it would end the new program at once.
  fs::create_directories(data_ / "IPC");
  WriteText(data_ / "IPC" / "Terminate", "TERMINATE");

  // An unknown switch (and any further argument) runs the service.
  auto service = StartService({"-x", "extra"});
  ASSERT_TRUE(WaitUntil([&] { return CountEvents("start") == 1; })) << service->Err();
  std::vector<ProgramEvent> events = Events();
  EXPECT_EQ(events[0].arguments, "-mpi " + std::to_string(service->Pid()));
  EXPECT_FALSE(fs::exists(data_ / "IPC" / "Terminate"));
  pid_t program = events[0].pid;
  EXPECT_TRUE(ProcessExists(program));
  // Its own session: a Ctrl-C at the service's terminal goes to the service alone.
  EXPECT_EQ(getsid(program), program);

  service->Signal(SIGTERM);
  ASSERT_TRUE(service->WaitForExit());
  EXPECT_EQ(service->ExitCode(), 0);
  // The service ended after its program, and reaped it.
  events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, "exit");
  EXPECT_EQ(events[1].pid, program);
  EXPECT_FALSE(ProcessExists(program));
  EXPECT_EQ(ReadFileText(data_ / "IPC" / "Terminate"), "DIE\n");

  std::vector<std::string> log = Lines(Log());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Service stopped");
  EXPECT_TRUE(LogHas("executablePathname: " + (install_ / "QuorlinCL").string()));
  EXPECT_TRUE(LogHas("Deleted leftover terminate file"));
  EXPECT_TRUE(LogHas("Successfully started command line \"\"" + (install_ / "QuorlinCL").string() + "\" -mpi " +
                     std::to_string(service->Pid()) + "\""));
}

TEST_F(FakeProgramTest, RestartWaitsForTheRunningProgramThenStartsItAgain) {
  WriteFakeProgram(data_);
  auto service = StartService();
  ASSERT_TRUE(WaitUntil([&] { return CountEvents("start") == 1; })) << service->Err();
  pid_t first = Events()[0].pid;

  fs::create_directories(data_ / "IPC");
  WriteText(data_ / "IPC" / "Restart", "RESTART");
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(data_ / "IPC" / "Restart"); }));
  ASSERT_TRUE(WaitUntil([&] { return LogHas("Restart requested; waiting for the running program"); }));
  EXPECT_EQ(CountEvents("start"), 1u);

  // The first program ends on its own; only now does the second start.
  WriteText(install_ / ("stop-" + std::to_string(first)), "");
  ASSERT_TRUE(WaitUntil([&] { return CountEvents("start") == 2; }));
  std::vector<ProgramEvent> events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].kind, "exit");
  EXPECT_EQ(events[1].pid, first);
  EXPECT_EQ(events[2].arguments, "-mpi " + std::to_string(service->Pid()));
  // The new program may record its start before the service logs it.
  EXPECT_TRUE(WaitUntil([&] { return LogHas("Successfully restarted command line"); }));
  EXPECT_TRUE(WaitUntil([&] { return ZombieChildren(service->Pid()).empty(); }));

  // SIGINT is a stop request too.
  service->Signal(SIGINT);
  ASSERT_TRUE(service->WaitForExit());
  EXPECT_EQ(service->ExitCode(), 0);
  EXPECT_EQ(Events().back().kind, "exit");
  EXPECT_EQ(Events().back().pid, events[2].pid);
  EXPECT_EQ(Lines(Log()).back(), "Service stopped");
}

TEST_F(FakeProgramTest, FailedStartsAreLoggedAndTheRestartFileIsRemovedAnyway) {
  // No program yet: the first start fails and the service keeps watching.
  auto service = StartService();
  ASSERT_TRUE(WaitUntil([&] { return LogHas("Can't start command line"); })) << service->Err();
  // The reason is a line of its own, written just after.
  EXPECT_TRUE(WaitUntil([&] { return LogHas("error; "); }));

  fs::create_directories(data_ / "IPC");
  WriteText(data_ / "IPC" / "Restart", "");
  ASSERT_TRUE(WaitUntil([&] { return LogHas("Can't restart command line"); }));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(data_ / "IPC" / "Restart"); }));
  EXPECT_FALSE(service->HasExited());

  // Once the program is there, the next request starts it.
  WriteFakeProgram(data_);
  WriteText(data_ / "IPC" / "Restart", "");
  ASSERT_TRUE(WaitUntil([&] { return CountEvents("start") == 1; }));
  EXPECT_FALSE(fs::exists(data_ / "IPC" / "Restart"));

  service->Signal(SIGTERM);
  ASSERT_TRUE(service->WaitForExit());
  EXPECT_EQ(service->ExitCode(), 0);
  EXPECT_EQ(CountEvents("exit"), 1u);
}

TEST_F(FakeProgramTest, ProgramsThatEndAreReapedAndStayEndedUntilARestart) {
  WriteFakeProgram(data_);
  WriteText(install_ / "exit-at-once", "");
  auto service = StartService();
  ASSERT_TRUE(WaitUntil([&] { return CountEvents("exit") == 1; })) << service->Err();
  EXPECT_TRUE(WaitUntil([&] { return LogHas("ended with exit code 3"); }));
  EXPECT_TRUE(WaitUntil([&] { return ZombieChildren(service->Pid()).empty(); }));

  fs::create_directories(data_ / "IPC");
  for (int i = 0; i < 3; ++i) {
    WriteText(data_ / "IPC" / "Restart", "");
    ASSERT_TRUE(WaitUntil([&] { return CountEvents("exit") == static_cast<size_t>(i + 2); }));
  }
  EXPECT_EQ(CountEvents("start"), 4u);
  EXPECT_TRUE(WaitUntil([&] { return ZombieChildren(service->Pid()).empty(); }));

  // A stop while no program runs still leaves the request for the next start to clear.
  service->Signal(SIGTERM);
  ASSERT_TRUE(service->WaitForExit());
  EXPECT_EQ(service->ExitCode(), 0);
  EXPECT_EQ(ReadFileText(data_ / "IPC" / "Terminate"), "DIE\n");
  EXPECT_EQ(Lines(Log()).back(), "Service stopped");
}

TEST_F(FakeProgramTest, DataFolderComesFromTheLocationFileWithItsCrLfTrimmed) {
  fs::path elsewhere = scratch_.path / "data folder";
  fs::create_directories(elsewhere);
  // Only without a data folder of its own beside it does the program follow the pointer.
  fs::remove_all(data_);
  WriteText(install_ / "VedIvuzidarInfoDirLoc", elsewhere.string() + "\r\n");
  WriteFakeProgram(elsewhere);

  auto service = StartService();
  ASSERT_TRUE(WaitUntil([&] { return CountEvents("start") == 1; })) << service->Err();
  service->Signal(SIGTERM);
  ASSERT_TRUE(service->WaitForExit());

  EXPECT_EQ(ReadFileText(elsewhere / "IPC" / "Terminate"), "DIE\n");
  EXPECT_FALSE(fs::exists(data_ / "IPC"));
  EXPECT_TRUE(LogHas("Final location of VedIvuzidarInfo: " + elsewhere.string() + "\n"));
  EXPECT_EQ(CountEvents("exit"), 1u);
}

// A writable data folder beside the program wins over the pointer file, as it does for
// the program, so the stop request reaches the folder the program watches.
TEST_F(FakeProgramTest, AWritableDataFolderBesideTheProgramWinsOverTheLocationFile) {
  fs::path elsewhere = scratch_.path / "pointed";
  fs::create_directories(elsewhere);
  WriteText(install_ / "VedIvuzidarInfoDirLoc", elsewhere.string() + "\n");
  WriteFakeProgram(data_);

  auto service = StartService();
  ASSERT_TRUE(WaitUntil([&] { return CountEvents("start") == 1; })) << service->Err();
  service->Signal(SIGTERM);
  ASSERT_TRUE(service->WaitForExit());

  EXPECT_EQ(ReadFileText(data_ / "IPC" / "Terminate"), "DIE\n");
  EXPECT_FALSE(fs::exists(elsewhere / "IPC"));
}

TEST_F(FakeProgramTest, UserControlWritesTheStatusFileAndKeepsRunning) {
  WriteFakeProgram(data_);
  auto service = StartService();
  ASSERT_TRUE(WaitUntil([&] { return CountEvents("start") == 1; })) << service->Err();

  service->Signal(SIGUSR1);
  ASSERT_TRUE(WaitUntil([&] { return ReadFileText(data_ / "ServiceStatus") == "Current=0\n"; }));
  EXPECT_EQ(ModeOf((data_ / "ServiceStatus").string()), 0640);
  EXPECT_FALSE(service->HasExited());
  EXPECT_EQ(CountEvents("exit"), 0u);

  service->Signal(SIGTERM);
  ASSERT_TRUE(service->WaitForExit());
  EXPECT_EQ(service->ExitCode(), 0);
  EXPECT_NE(service->Err().find("Saving 'Current' as 0"), std::string::npos);
}

}  // namespace
