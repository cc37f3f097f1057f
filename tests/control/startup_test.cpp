// The program as a user meets it: QuorlinCL started as a process on a scratch copy of
// the shipped data directory. Help text, action errors and exit statuses, the task log
// around an action, one run per profile for "-p *" and "-p pattern:", configuration-
// defined actions, the data-directory search (-laid, the pointer file, the old name, the
// last resort), leading words and the CGI environment.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file_lock.h"
#include "program_fixture.h"

namespace fs = std::filesystem;

namespace {

TEST_F(ProgramTest, HelpOptionsPrintTheHelpTextAndExitZero) {
  for (const char* option : {"--help", "-help", "--usage", "-usage", "-?", "/?"}) {
    ProgramResult r = Run({option});
    EXPECT_EQ(r.exitCode, 0) << option << "\n" << r.output;
    EXPECT_TRUE(Contains(r.output, "Usage:")) << option << "\n" << r.output;
    // The language text is expanded: the version stands in place of its variable.
    EXPECT_TRUE(Contains(r.output, QUORLIN_VERSION_STRING)) << r.output;
    EXPECT_FALSE(Contains(r.output, "$internal")) << r.output;
  }
  // Only as the sole argument is it a help request: here the run goes on to the options.
  ProgramResult r = Run({"--help", "-a", "lp"});
  EXPECT_NE(r.exitCode, 0) << r.output;
  EXPECT_FALSE(Contains(r.output, "Usage:")) << r.output;
}

TEST_F(ProgramTest, UnknownActionIsRefusedBeforeAnyTaskLine) {
  ProgramResult r = Run({"-a", "nosuch"});
  EXPECT_EQ(r.exitCode, 255) << r.output;
  EXPECT_TRUE(Contains(r.output, "#### Unknown action 'nosuch'")) << r.output;
  std::vector<std::string> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "ERROR nosuch -");
  // The error reaches the task's IPC value as well.
  bool found = false;
  for (const auto& entry : fs::directory_iterator(data / "IPC")) {
    std::string name = entry.path().filename().string();
    if (name.rfind("Task-", 0) == 0 && name.size() > 12 && name.substr(name.size() - 12) == "ErrorMessage") {
      found = Contains(ReadFileText(entry.path()), "Unknown action 'nosuch'");
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(ProgramTest, RunEndsWithTheMatchingError) {
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
  const Case cases[] = {
      {{"-v", "e"}, "#### No action specified (use -a)"},
      {{"-a", "build_database"}, "#### Please specify the profile with '-p profilename'"},
      {{"-a", "ccrti"}, "#### check_cross_references_table_integrity is no longer available"},
      // A name the options accept but nothing runs.
      {{"-a", "vs"}, "#### Internal: Unknown action specified: 'view_statistics'"},
      {{"-a", "esq"}, "#### Please specify the profile with '-p profilename'"},
      {{"-a", "pil"}, "#### No set store given: name its folder with -volatile.pathname <folder>"},
      {{"-a", "np"}, "#### This action (needs_profile) requires a profile to be specified with -p"},
      {{"-a", "nt"}, "#### The -tg (target) parameter is required, for the needs_target action"},
      {{"-a", "lp", "-gr", "7"}, "#### GenerateReport() is deprecated"},
  };
  for (const Case& c : cases) {
    ProgramResult r = Run(c.arguments);
    EXPECT_EQ(r.exitCode, 255) << c.message << "\n" << r.output;
    EXPECT_TRUE(Contains(r.output, c.message)) << c.message << "\n" << r.output;
  }
  // The database action without a profile wrote no BEGIN_TASK; the unknown one did.
  std::vector<std::string> events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "BEGIN_TASK build_database -"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "BEGIN_TASK view_statistics -"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "BEGIN_TASK execute_sql_query -"), 0);
}

TEST_F(ProgramTest, ListProfilesWritesBeginAndEndTask) {
  AddProfile("alpha", "First");
  AddProfile("beta", "Second");
  ProgramResult r = Run({"-a", "lp"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "\nalpha\n") || r.output.rfind("alpha\n", 0) == 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "beta\n")) << r.output;
  auto lines = Log();
  ASSERT_EQ(lines.size(), 2u);
  const std::vector<std::string> begin = {"BEGIN_TASK", "list_profiles", "-", "unknown", "-", "-", "-"};
  const std::vector<std::string> end = {"END_TASK", "list_profiles", "-", "unknown", "-", "-", "-"};
  ASSERT_EQ(lines[0].size(), 9u);
  EXPECT_EQ(std::vector<std::string>(lines[0].begin() + 2, lines[0].end()), begin);
  EXPECT_EQ(std::vector<std::string>(lines[1].begin() + 2, lines[1].end()), end);
  // Date and time in their fixed forms.
  EXPECT_EQ(lines[0][0].size(), 10u);
  EXPECT_EQ(lines[0][0][4], '/');
  EXPECT_EQ(lines[0][1].size(), 8u);
  // Every start leaves the reserve and the version value.
  EXPECT_EQ(ReadFileText(data / "EmergencySpace"), std::string(10000, '#'));
  EXPECT_TRUE(Contains(ReadFileText(data / "IPC" / "Version"), QUORLIN_VERSION_STRING));
}

TEST_F(ProgramTest, ProfilePatternRunsOncePerMatchingProfile) {
  AddProfile("alpha", "First");
  AddProfile("beta", "Second");
  AddProfile("gamma", "Special one");
  // A default profile among the profiles is never one of the runs.
  AddProfile("default_profile", "Special default");
  ProgramResult all = Run({"-p", "*", "-a", "who"});
  EXPECT_EQ(all.exitCode, 0) << all.output;
  for (const char* name : {"alpha", "beta", "gamma"})
    EXPECT_EQ(Count(all.output, std::string("profile=") + name + "\n"), 1u) << name << "\n" << all.output;
  EXPECT_EQ(Count(all.output, "profile="), 3u) << all.output;
  // The children log their tasks; the parent none of its own.
  std::vector<std::string> events = Events();
  EXPECT_EQ(events.size(), 6u);
  EXPECT_EQ(std::count(events.begin(), events.end(), "END_TASK whoami gamma"), 1);

  // By name or else by label, in any letter case.
  ProgramResult byLabel = Run({"-p", "pattern:SPECIAL*", "-a", "whoami"});
  EXPECT_EQ(byLabel.exitCode, 0) << byLabel.output;
  EXPECT_EQ(Count(byLabel.output, "profile="), 1u) << byLabel.output;
  EXPECT_TRUE(Contains(byLabel.output, "profile=gamma")) << byLabel.output;
  ProgramResult byName = Run({"-a", "whoami", "-p", "pattern:?eta"});
  EXPECT_EQ(Count(byName.output, "profile="), 1u) << byName.output;
  EXPECT_TRUE(Contains(byName.output, "profile=beta")) << byName.output;
  ProgramResult none = Run({"-p", "pattern:zzz*", "-a", "whoami"});
  EXPECT_EQ(none.exitCode, 0) << none.output;
  EXPECT_EQ(Count(none.output, "profile="), 0u) << none.output;
}

TEST_F(ProgramTest, ConfigurationDefinedActionPrintsItsTarvicResult) {
  AddProfile("alpha", "First");
  ProgramResult r = Run({"-a", "si", "-heading", "Here we are"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Here we are\n")) << r.output;
  EXPECT_TRUE(Contains(r.output, std::string("Version: ") + QUORLIN_VERSION_STRING + " (x64_linux)\n")) << r.output;
  EXPECT_TRUE(Contains(r.output, "Profiles: 1\n")) << r.output;
  EXPECT_TRUE(Contains(r.output, "profiles.alpha")) << r.output;
  // The parameter's default when none is given.
  ProgramResult plain = Run({"-a", "show_installation"});
  EXPECT_TRUE(Contains(plain.output, "Quorlin installation\n")) << plain.output;
  ProgramResult parameter = Run({"-a", "needs_target", "-tg", "xyz"});
  EXPECT_EQ(parameter.exitCode, 0) << parameter.output;
  EXPECT_TRUE(Contains(parameter.output, "target=xyz")) << parameter.output;
  // Reached through its shortcut, the action ends under the node's name.
  std::vector<std::string> events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "BEGIN_TASK si -"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "END_TASK show_installation -"), 2);
}

TEST_F(ProgramTest, ExtraOptionsOverrideTheCommandLine) {
  ProgramResult r = Run({"-a", "lp"}, {{"QUORLIN_EXTRA_OPTIONS", "-a si -heading extra"}});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "extra\n")) << r.output;
}

TEST_F(ProgramTest, AnActionThatFailsKeepsTheProfileCaches) {
  AddProfile("alpha", "First");
  fs::create_directories(data / "ProfileCache" / "alpha");
  ProgramResult r = Run({"-p", "alpha", "-a", "pil", "-volatile.pathname", (data / "ProfileCache").string()});
  EXPECT_EQ(r.exitCode, 255) << r.output;
  EXPECT_TRUE(Contains(r.output, "holds no set store (lists.dat and header.dat)")) << r.output;
  EXPECT_TRUE(fs::exists(data / "ProfileCache" / "alpha"));
  std::vector<std::string> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "BEGIN_TASK print_integer_lists alpha");
  EXPECT_EQ(events[1], "ERROR print_integer_lists alpha");
}

// ---- The data directory ----

TEST_F(ProgramTest, PointerFileAndLaidSelectTheDataDirectory) {
  ScratchDir other;
  fs::path otherData = CopyShippedDataDirectory(other.path);
  ScratchDir work;
  // The pointer file names the folder; its trailing line end is not part of the path.
  WriteFileText(work.path / "VedIvuzidarInfoDirLoc", otherData.string() + "\r\n");
  ProgramResult viaPointer = RunQuorlin({"-a", "si"}, work.str());
  EXPECT_EQ(viaPointer.exitCode, 0) << viaPointer.output;
  EXPECT_TRUE(Contains(viaPointer.output, "Data directory: " + otherData.string() + "/\n")) << viaPointer.output;
  EXPECT_TRUE(fs::exists(otherData / "TaskLog"));
  EXPECT_FALSE(fs::exists(work.path / "VedIvuzidarInfo"));

  // -laid wins over the pointer file.
  ProgramResult viaLaid = RunQuorlin({"-a", "si", "-laid", data.string()}, work.str());
  EXPECT_EQ(viaLaid.exitCode, 0) << viaLaid.output;
  EXPECT_TRUE(Contains(viaLaid.output, "Data directory: " + data.string() + "/\n")) << viaLaid.output;
}

TEST_F(ProgramTest, WorkingDirectoryBecomesTheProgramsFolder) {
  // Without QUORLIN_KEEP_WD the data directory beside the program is found, wherever
  // the program was started from. The program runs from a folder of this test's own.
  fs::path folder = scratch.path / "bin";
  ProgramRunOptions options;
  options.program = ProgramInFolder(folder);
  options.keepWorkingDirectory = false;
  fs::rename(data, folder / "VedIvuzidarInfo");
  ScratchDir elsewhere;
  ProgramResult r = RunQuorlinWith({"-a", "si"}, elsewhere.str(), options);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Data directory: " + (folder / "VedIvuzidarInfo").string() + "/\n")) << r.output;
  EXPECT_FALSE(fs::exists(elsewhere.path / "VedIvuzidarInfo"));

  // A relative -laid names a folder of the directory it was typed in, not of the
  // program's folder.
  fs::rename(folder / "VedIvuzidarInfo", elsewhere.path / "mydata");
  ProgramResult relative = RunQuorlinWith({"-a", "si", "-laid", "mydata"}, elsewhere.str(), options);
  EXPECT_EQ(relative.exitCode, 0) << relative.output;
  EXPECT_TRUE(Contains(relative.output, "Data directory: " + (elsewhere.path / "mydata").string() + "/\n"))
      << relative.output;
  EXPECT_FALSE(fs::exists(folder / "mydata"));
}

TEST_F(ProgramTest, DataDirectoryNextToTheWorkingDirectoryAndItsOldName) {
  ScratchDir work;
  fs::rename(data, work.path / "QuorlinInfo");
  ProgramResult r = RunQuorlin({"-a", "si"}, work.str());
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(fs::is_directory(work.path / "VedIvuzidarInfo"));
  EXPECT_FALSE(fs::exists(work.path / "QuorlinInfo"));
  EXPECT_TRUE(Contains(r.output, "Data directory: " + (work.path / "VedIvuzidarInfo").string() + "/\n")) << r.output;
}

TEST_F(ProgramTest, LastResortMakesAPrivateFolderAndFails) {
  ScratchDir empty;
  ProgramResult r = RunQuorlin({"-a", "lp"}, empty.str());
  EXPECT_EQ(r.exitCode, 255) << r.output;
  EXPECT_TRUE(Contains(r.output, "#### WARNING: No VedIvuzidarInfo directory found")) << r.output;
  struct stat st;
  ASSERT_EQ(stat((empty.path / "VedIvuzidarInfo").c_str(), &st), 0);
  // Never world-writable.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// ---- Leading words and the environment ----

TEST_F(ProgramTest, DebugWordMakesTheDebugFileAndNoncgiKeepsTheConsole) {
  ProgramResult r = Run({"debug", "noncgi", "-a", "lp"}, {{"QUERY_STRING", "a=lp"}});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(ReadFileText(scratch.path / "VedIvuzidarDebug.txt"), "Log Analysis debugging output:\n");
  // Neither word reached the options.
  EXPECT_FALSE(Contains(r.output, "Unknown command line options")) << r.output;
}

TEST_F(ProgramTest, LeadingWordsAreConsumedInThreePassesOnly) {
  // background, noncgi and debug go; subordinate, fourth in line, stays an argument and
  // reaches the options as an unknown one.
  ProgramResult r = Run({"background", "noncgi", "debug", "subordinate", "-a", "lp"});
  EXPECT_EQ(r.exitCode, 255) << r.output;
  EXPECT_TRUE(Contains(r.output, "Unknown command line options: 'subordinate'")) << r.output;
  EXPECT_TRUE(fs::exists(scratch.path / "VedIvuzidarDebug.txt"));
  // -mpi with its value is taken before the options (a master that is gone is
  // forgotten); -v stays for the options as well.
  ProgramResult options = Run({"-mpi", "999999999", "-v", "e", "-a", "lp"});
  EXPECT_EQ(options.exitCode, 0) << options.output;
  // Without its value, -mpi is left to the options, which know no such option.
  ProgramResult dangling = Run({"-a", "lp", "-laid", data.string(), "-mpi"});
  EXPECT_EQ(dangling.exitCode, 255) << dangling.output;
}

TEST_F(ProgramTest, MasterProcessIsKeptOnlyWhileItHoldsItsLock) {
  fs::create_directories(data / "IPC");
  std::string master = std::to_string(getpid());
  TestContext c;
  FileLock lock(c.ts, (data / "IPC" / ("MasterProcessLock." + master)).string().c_str(), true, false, true);
  std::map<std::string, std::string> env = {{"QUORLIN_MESSAGE_LOGGING", "1"}};
  ProgramResult held = Run({"-mpi", master, "-a", "lp"}, env);
  EXPECT_EQ(held.exitCode, 0) << held.output;
  lock.Release(c.ts);
  ProgramResult gone = Run({"-mpi", master, "-a", "lp"}, env);
  EXPECT_EQ(gone.exitCode, 0) << gone.output;
  std::string log = ReadFileText(data / "Messages.log");
  EXPECT_EQ(Count(log, "Process started; masterpid=" + master + "\n"), 1u) << log;
  EXPECT_EQ(Count(log, "Process started; masterpid=0\n"), 1u) << log;
}

// Secrets given as options never reach a file or the console in the clear: the
// Messages.log line of the options hides them as the lines of child processes do.
TEST_F(ProgramTest, SecretOptionsAreHiddenInTheMessagesLog) {
  std::map<std::string, std::string> env = {{"QUORLIN_MESSAGE_LOGGING", "1"}};
  ProgramResult r = Run({"-a", "lp", "-login_password", "hunter2", "-database.options.server.password", "s3cret",
                         "-x", "a=1&api_token=tok9"},
                        env);
  std::string log = ReadFileText(data / "Messages.log");
  EXPECT_TRUE(Contains(log, "CL options: " + QuorlinProgramPath() +
                                " -a lp -login_password <hidden> -database.options.server.password <hidden>"
                                " -x a=1&api_token=<hidden>\n"))
      << log;
  for (const char* secret : {"hunter2", "s3cret", "tok9"}) {
    EXPECT_FALSE(Contains(r.output, secret)) << r.output;
    for (const auto& entry : fs::recursive_directory_iterator(data))
      if (entry.is_regular_file()) {
        EXPECT_FALSE(Contains(ReadFileText(entry.path()), secret)) << entry.path();
      }
  }
}

// The console shows an unknown option as it was typed, and not the whole command line
// after it: the option named is what is wrong.
TEST_F(ProgramTest, OptionErrorsShowTheOptionAsTyped) {
  for (const char* name : {"no%such", "100%25", "a&b=c", "<b>x</b>"}) {
    ProgramResult r = Run({std::string("-") + name, "1", "-a", "lp"});
    EXPECT_EQ(r.exitCode, 255) << r.output;
    EXPECT_TRUE(Contains(r.output, std::string("#### Unknown command line options: '") + name +
                                       "' (QuorlinCL --help lists the options)\n"))
        << name << "\n" << r.output;
    EXPECT_FALSE(Contains(r.output, "while processing command line options")) << r.output;
  }
}

TEST_F(ProgramTest, SessionIdOfACommandLineRun) {
  // Made before the options are read: "CL_" and the time in seconds.
  ProgramResult made = Run({"-a", "sid"});
  EXPECT_EQ(made.exitCode, 0) << made.output;
  size_t at = made.output.find("CL_");
  ASSERT_NE(at, std::string::npos) << made.output;
  EXPECT_TRUE(isdigit(static_cast<unsigned char>(made.output[at + 3]))) << made.output;
}

TEST_F(ProgramTest, ACgiRequestGetsTheLoginPageInsteadOfItsAction) {
  // QUERY_STRING makes this a CGI run; as a background run it goes to the run step,
  // where a request runs no built-in action without a login: the login page comes
  // instead, and the run ends quietly.
  WriteFileText(data / "system.cfg", "system = {\n  setup_done = true\n}\n");
  ProgramResult r = Run({"background", "-a", "lp"}, {{"QUERY_STRING", "a=lp"}});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "id=\"login-form\"")) << r.output;
  EXPECT_FALSE(fs::exists(data / "IPC" / "ErrorMessage"));
  // REMOTE_ADDR alone is no CGI environment.
  ProgramResult plain = Run({"-a", "lp"}, {{"REMOTE_ADDR", "10.1.2.3"}});
  EXPECT_EQ(plain.exitCode, 0) << plain.output;
  auto lines = Log();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()[5], "10.1.2.3");
}

TEST_F(ProgramTest, NoncgiVariableSwitchesCgiModeOff) {
  ProgramResult r = Run({"-a", "lp"}, {{"QUERY_STRING", "x"}, {"QUORLIN_NONCGI", ""}});
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
