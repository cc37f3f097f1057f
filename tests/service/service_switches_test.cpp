// The switches of QuorlinService: -v describes it, -i writes its systemd unit, -u removes
// it, in any letter case. The unit folder is a scratch folder named by
// QUORLIN_SYSTEMD_UNIT_DIR.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "service_test_support.h"

using namespace service_test;

namespace {

// Runs a copy of the QuorlinService executable as a separate process for each switch, then checks
// its exit code, its printed text and the unit file it leaves. SetUp gives each test its own
// install and unit folders, and Run points the process at the latter. Tests that need another
// folder or another environment call RunService themselves. Since an existing unit stops a new
// install, tests that install repeatedly remove the unit in between. Two tests work only as root
// and skip otherwise.
class SwitchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = scratch_.path / "install";
    units_ = scratch_.path / "units";
    fs::create_directories(install_);
    fs::create_directories(units_);
    PlaceExecutable(QUORLIN_SERVICE_PATH, install_ / "QuorlinService");
  }

  ProcessRun Run(const std::vector<std::string>& arguments, std::map<std::string, std::string> environment = {}) {
    // emplace leaves an entry the caller has already set, so a test may name another unit folder;
    // the map is a copy, so the caller's own stays unchanged.
    environment.emplace("QUORLIN_SYSTEMD_UNIT_DIR", units_.string());
    return RunService(install_, arguments, environment);
  }

  fs::path UnitPath() const { return units_ / "ServiceName.service"; }

  ScratchDir scratch_;
  fs::path install_;
  fs::path units_;
};

// systemd's own check of a unit file; empty when it accepts it, otherwise its complaint.
// Skips (with the reason) when systemd-analyze is not there.
std::string SystemdVerify(const fs::path& unit, const fs::path& outputFolder) {
  ServiceProcess verify({"/usr/bin/systemd-analyze", "verify", unit.string()}, outputFolder, {}, outputFolder);
  if (!verify.WaitForExit()) return "systemd-analyze did not end";
  // Exit code 127 is the usual sign of a command that was not found, so it is told apart from a
  // unit that systemd rejects.
  if (verify.ExitCode() == 127) return "skip";
  return verify.ExitCode() == 0 ? std::string() : verify.Out() + verify.Err();
}

TEST_F(SwitchesTest, InstallDescribeAndRemoveInAnyLetterCase) {
  // The account is named outright because an install by root with nobody named is refused, as the
  // account test shows.
  std::map<std::string, std::string> asRoot = {{"QUORLIN_SERVICE_USER", "root"}};
  ProcessRun run = Run({"-v"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "ServiceName Version 1.0\nThe service is not installed\n");

  run = Run({"-I"}, asRoot);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "ServiceName installed\n");
  ASSERT_TRUE(fs::exists(UnitPath()));
  EXPECT_EQ(ModeOf(UnitPath().string()), 0644);
  std::string unit = ReadFileText(UnitPath());
  std::string executable = (install_ / "QuorlinService").string();
  for (const std::string& line :
       {std::string("Type=simple"), "ExecStart=\"" + executable + "\"", "WorkingDirectory=" + install_.string(),
        std::string("User=root"), std::string("KillMode=mixed"), std::string("TimeoutStopSec=30"),
        std::string("Restart=on-failure"), std::string("WantedBy=multi-user.target")}) {
    // The line ends on both sides make this a whole-line match: "User=root" would not be found in
    // "User=rootless".
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
  }

  std::string verdict = SystemdVerify(UnitPath(), scratch_.path);
  if (verdict == "skip") {
    std::cout << "systemd-analyze is not installed; the unit's text was checked line by line only\n";
  } else {
    EXPECT_EQ(verdict, "") << unit;
  }

  // A second install succeeds but must leave the unit alone. It names another account on purpose,
  // so an overwritten file would show User=nobody and differ from the text read before.
  run = Run({"-i"}, {{"QUORLIN_SERVICE_USER", "nobody"}});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "ServiceName is already installed\n");
  EXPECT_EQ(ReadFileText(UnitPath()), unit);

  run = Run({"-V"});
  EXPECT_EQ(run.out, "ServiceName Version 1.0\nThe service is currently installed\n");

  // What "systemctl enable" adds goes with the unit.
  fs::create_directories(units_ / "multi-user.target.wants");
  // Made by hand in the place where "systemctl enable" puts its link, so the test needs no running
  // systemd.
  fs::create_symlink(UnitPath(), units_ / "multi-user.target.wants" / "ServiceName.service");
  run = Run({"-U"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "ServiceName removed. (You must delete the file (" + executable + ") yourself.)\n");
  EXPECT_FALSE(fs::exists(UnitPath()));
  // is_symlink looks at the link itself. fs::exists would follow it to the unit that is already
  // gone and report false even if the link had been left behind.
  EXPECT_FALSE(fs::is_symlink(units_ / "multi-user.target.wants" / "ServiceName.service"));

  // Removing what is not installed is no failure: the exit code stays 0 and only the message
  // differs.
  run = Run({"-u"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "ServiceName is not installed\n");
  run = Run({"-v"});
  EXPECT_EQ(run.out, "ServiceName Version 1.0\nThe service is not installed\n");
}

TEST_F(SwitchesTest, TheAccountIsChosenAtInstallAndIsNeverRootUnlessAsked) {
  if (geteuid() != 0) GTEST_SKIP() << "choosing the account as root needs the tests to run as root";
  struct Case {
    std::map<std::string, std::string> environment;
    std::string user;  // empty: the install is refused
  };
  // An account that does not exist, or a name holding a line end, which would break the unit's
  // User line in two, is refused like a missing one. Root as SUDO_USER counts as nobody named.
  const Case cases[] = {
      {{}, ""},                                      // root, nobody named
      {{{"SUDO_USER", "root"}}, ""},                 // sudo from root names no one else
      {{{"SUDO_USER", "nobody"}}, "nobody"},         // the user behind sudo
      {{{"QUORLIN_SERVICE_USER", "nobody"}}, "nobody"},
      {{{"QUORLIN_SERVICE_USER", "no-such-quorlin-user"}}, ""},
      {{{"QUORLIN_SERVICE_USER", "bad\nname"}}, ""},
  };
  for (const Case& c : cases) {
    ProcessRun run = Run({"-i"}, c.environment);
    if (c.user.empty()) {
      EXPECT_EQ(run.exitCode, 1) << run.out;
      // Only the start is compared, as the error that follows depends on the case.
      EXPECT_EQ(run.out.rfind("ServiceName failed to install. Error ", 0), 0u) << run.out;
      EXPECT_FALSE(fs::exists(UnitPath()));
    } else {
      EXPECT_EQ(run.exitCode, 0) << run.out;
      EXPECT_NE(ReadFileText(UnitPath()).find("\nUser=" + c.user + "\n"), std::string::npos);
      // Without this the next case would meet "already installed" and its account would never be
      // tried.
      fs::remove(UnitPath());
    }
  }
  // The refusal has to tell the user how to ask for root on purpose.
  ProcessRun refused = Run({"-i"});
  EXPECT_NE(refused.out.find("QUORLIN_SERVICE_USER=root"), std::string::npos) << refused.out;
}

// Calls RunService rather than Run, because Run would add the scratch unit folder and the default
// one would never be met.
TEST_F(SwitchesTest, WithoutRootTheUnitAndTheCommandsArePrinted) {
  if (geteuid() != 0) GTEST_SKIP() << "running the service as another user needs the tests to run as root";
  // The scratch folders are private; the unprivileged run must reach its executable.
  fs::permissions(scratch_.path, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // Opening the outer folder is not enough: a path can be followed only when each folder on it
  // grants the execute permission.
  fs::permissions(install_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // The system's own unit folder, as a user without root meets it.
  ProcessRun run = RunService(install_, {"-i"}, {}, /*asNobody=*/true);
  // Printing the unit does not count as installing it, so the exit code is still 1.
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("Installing ServiceName needs root"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("/etc/systemd/system/ServiceName.service"), std::string::npos);
  // With no account named, the printed unit takes the user who ran the switch.
  EXPECT_NE(run.out.find("\nUser=nobody\n"), std::string::npos);
  EXPECT_NE(run.out.find("KillMode=mixed"), std::string::npos);
  EXPECT_NE(run.out.find("systemctl enable --now ServiceName.service"), std::string::npos);
  // Looks in the machine's real unit folder, so it also fails where a unit of this name was there
  // before the test.
  EXPECT_FALSE(fs::exists("/etc/systemd/system/ServiceName.service"));
}

TEST_F(SwitchesTest, PathsWithBlanksAndSpecifierCharactersSurviveInTheUnit) {
  // One folder name holds a blank, a percent sign and a dollar sign, each of which can have a
  // meaning of its own in a unit file.
  fs::path odd = scratch_.path / "odd 100% $HOME";
  fs::create_directories(odd);
  PlaceExecutable(QUORLIN_SERVICE_PATH, odd / "QuorlinService");
  ProcessRun run = RunService(odd, {"-i"},
                              {{"QUORLIN_SYSTEMD_UNIT_DIR", units_.string()}, {"QUORLIN_SERVICE_USER", "root"}});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  std::string unit = ReadFileText(UnitPath());
  // systemd reads a percent sign as the start of a specifier, so a literal one is doubled: "100%"
  // becomes "100%%". The dollar sign stays single, and the quotes keep the path with its blanks in
  // one piece.
  EXPECT_NE(unit.find("ExecStart=\"" + scratch_.str() + "/odd 100%% $HOME/QuorlinService\"\n"), std::string::npos)
      << unit;
  // The same doubling applies here, but the path stands without quotes.
  EXPECT_NE(unit.find("WorkingDirectory=" + scratch_.str() + "/odd 100%% $HOME\n"), std::string::npos) << unit;
  std::string verdict = SystemdVerify(UnitPath(), scratch_.path);
  if (verdict != "skip") {
    EXPECT_EQ(verdict, "") << unit;
  }
  // Clears the way for the second install, which would otherwise find a unit already there; the
  // last check could then not show that the refused install wrote none.
  fs::remove(UnitPath());

  // systemd takes no executable whose path holds a quote or a backslash: refused at
  // install rather than written into a unit that never starts.
  fs::path quoted = scratch_.path / "say \"hi\"";
  fs::create_directories(quoted);
  PlaceExecutable(QUORLIN_SERVICE_PATH, quoted / "QuorlinService");
  run = RunService(quoted, {"-i"}, {{"QUORLIN_SYSTEMD_UNIT_DIR", units_.string()}, {"QUORLIN_SERVICE_USER", "root"}});
  EXPECT_EQ(run.exitCode, 1);
  // The message is checked as well as the exit code, so that a refusal for some other reason, such
  // as the account, does not pass for this one.
  EXPECT_NE(run.out.find("cannot be written into a unit"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(UnitPath()));
}

}  // namespace
