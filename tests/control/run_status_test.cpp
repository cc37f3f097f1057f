// What a run's exit status and output say when something goes wrong around the action
// itself: profile runs that fail, the order of profiles, unknown verbose letters,
// standard output that cannot be written, and data directories that cannot be written
// or cannot be found.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "program_fixture.h"

namespace fs = std::filesystem;

namespace {

// Profile text whose top node has the given name (the content of the shipped default
// profile).
std::string ProfileText(const fs::path& data, const std::string& name) {
  std::string text = ReadFileText(data / "default_profile.cfg");
  size_t start = text.find("default_profile = {");
  text.replace(start, std::string("default_profile = {").size(), name + " = {");
  return text;
}

// The lines of output that name profiles (those the who action writes).
std::vector<std::string> ProfileLines(const std::string& output) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(output))
    if (line.rfind("profile=", 0) == 0) found.push_back(line.substr(8));
  return found;
}

// Takes write permission from a tree for as long as it lives; the tree can be removed
// again afterwards.
class ReadOnlyTree {
 public:
  explicit ReadOnlyTree(const fs::path& root) : root_(root) { Set(false); }
  ~ReadOnlyTree() { Set(true); }

 private:
  void Set(bool writable) {
    auto apply = [writable](const fs::path& p) {
      fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      writable ? fs::perm_options::add : fs::perm_options::remove);
    };
    if (writable) apply(root_);
    for (const auto& entry : fs::recursive_directory_iterator(root_)) apply(entry.path());
    if (!writable) apply(root_);
  }
  fs::path root_;
};

// A folder that the unprivileged run can enter and read (scratch folders are private).
void OpenToOthers(const fs::path& folder) {
  fs::permissions(folder, fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                              fs::perms::group_exec,
                  fs::perm_options::add);
}

// ---- Profile runs ----

TEST_F(ProgramTest, ProfileRunsThatFailMakeTheWholeRunFail) {
  AddProfile("alpha", "First");
  // Without a database section the profile is refused when its run selects it.
  WriteFileText(data / "profiles" / "beta.cfg", "beta = {\n  label = \"Old\"\n}\n");
  AddProfile("gamma", "Third");
  ProgramResult r = Run({"-p", "*", "-a", "who"});
  EXPECT_EQ(r.exitCode, 255) << r.output;
  // Every profile still had its run.
  EXPECT_EQ(ProfileLines(r.output), (std::vector<std::string>{"alpha", "gamma"})) << r.output;
  EXPECT_TRUE(Contains(r.output, "#### The runs for these profiles failed: beta\n")) << r.output;

  // All runs succeed: a quiet end.
  fs::remove(data / "profiles" / "beta.cfg");
  ProgramResult fine = Run({"-p", "pattern:*a", "-a", "who"});
  EXPECT_EQ(fine.exitCode, 0) << fine.output;
  EXPECT_EQ(ProfileLines(fine.output), (std::vector<std::string>{"alpha", "gamma"})) << fine.output;
}

TEST_F(ProgramTest, ProfileNamedLikeAPatternIsOneProfileInItsRun) {
  // Profiles whose names read as patterns: a run for one of them must not fan out again.
  AddProfile("alpha", "First");
  WriteFileText(data / "profiles" / "*.cfg", ProfileText(data, "*"));
  WriteFileText(data / "profiles" / "pattern:al*.cfg", ProfileText(data, "pattern:al*"));
  for (const char* pattern : {"*", "pattern:*"}) {
    ProgramResult r = Run({"-p", pattern, "-a", "who"});
    // Such a name is no profile that -p can select, so those runs fail; alpha runs once.
    EXPECT_EQ(r.exitCode, 255) << pattern << "\n" << r.output;
    EXPECT_EQ(ProfileLines(r.output), (std::vector<std::string>{"alpha"})) << pattern << "\n" << r.output;
    EXPECT_TRUE(Contains(r.output, "#### The runs for these profiles failed: *, pattern:al*\n"))
        << pattern << "\n" << r.output;
  }
}

TEST_F(ProgramTest, ProfilesAreListedAndRunInNameOrder) {
  // Made in an order that is neither sorted nor its reverse.
  const std::vector<std::string> made = {"delta", "alpha", "zeta", "beta", "eta", "gamma", "epsilon", "theta"};
  for (const std::string& name : made) AddProfile(name, name);
  const std::vector<std::string> sorted = {"alpha", "beta", "delta", "epsilon", "eta", "gamma", "theta", "zeta"};
  ProgramResult listed = Run({"-a", "lp"});
  EXPECT_EQ(listed.exitCode, 0) << listed.output;
  std::vector<std::string> names;
  for (const std::string& line : Lines(listed.output))
    if (!line.empty() && line[0] != '[') names.push_back(line);
  EXPECT_EQ(names, sorted) << listed.output;
  ProgramResult ran = Run({"-p", "*", "-a", "who"});
  EXPECT_EQ(ran.exitCode, 0) << ran.output;
  EXPECT_EQ(ProfileLines(ran.output), sorted) << ran.output;
}

// ---- Verbose letters ----

TEST_F(ProgramTest, UnknownVerboseLetterOfTheCommandLineEndsTheRun) {
  struct Case {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
  };
  const Case cases[] = {
      {{"-a", "lp", "-v", "eZ"}, {}},
      {{"-a", "lp", "-command_line.verbose", "Z"}, {}},
      {{"-a", "lp"}, {{"QUORLIN_EXTRA_OPTIONS", "-v Zc"}}},
  };
  for (const Case& c : cases) {
    ProgramResult r = Run(c.arguments, c.environment);
    EXPECT_EQ(r.exitCode, 255) << r.output;
    EXPECT_TRUE(Contains(r.output, "Unknown verbose option: 'Z'\n")) << r.output;
    EXPECT_EQ(Count(r.output, "Unknown verbose option"), 1u) << r.output;
  }
  // The action never started.
  for (const std::string& event : Events()) EXPECT_NE(event.rfind("BEGIN_TASK", 0), 0u) << event;
  // Every letter of the table, "*" and "0" are accepted.
  ProgramResult known = Run({"-a", "lp", "-v", "0*wbePgfFpidDslarmnNvtTqQocuhHyU"});
  EXPECT_EQ(known.exitCode, 0) << known.output;
  EXPECT_FALSE(Contains(known.output, "Unknown verbose option")) << known.output;
}

// ---- Standard output ----

TEST_F(ProgramTest, OutputThatCannotBeWrittenFailsTheRun) {
  AddProfile("alpha", "First");
  ProgramRunOptions options;
  options.standardOutputFile = "/dev/full";
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-a", "lp"}, std::vector<std::string>{"-p", "alpha", "-a", "who"},
        std::vector<std::string>{"--help"}}) {
    ProgramResult r = RunWith(arguments, options);
    EXPECT_EQ(r.exitCode, 255) << arguments.back() << "\n" << r.output;
    // Standard error says why.
    EXPECT_TRUE(Contains(r.output, "standard output")) << r.output;
    EXPECT_TRUE(Contains(r.output, "No space left on device")) << r.output;
  }
}

// ---- Data directories that cannot be written or found ----

TEST_F(ProgramTest, ReadOnlyDataDirectoryStillRunsActions) {
  AddProfile("alpha", "First");
  OpenToOthers(scratch.path);
  ReadOnlyTree readOnly(data);
  ProgramRunOptions options;
  options.unprivileged = true;
  ProgramResult listed = RunWith({"-a", "lp"}, options);
  EXPECT_EQ(listed.exitCode, 0) << listed.output;
  EXPECT_TRUE(Contains(listed.output, "alpha\n")) << listed.output;
  ProgramResult ran = RunWith({"-p", "*", "-a", "who"}, options);
  EXPECT_EQ(ran.exitCode, 0) << ran.output;
  EXPECT_EQ(ProfileLines(ran.output), std::vector<std::string>{"alpha"}) << ran.output;
  // An action that fails says so once; that its record cannot be kept adds nothing.
  ProgramResult failed = RunWith({"-a", "nosuch"}, options);
  EXPECT_EQ(failed.exitCode, 255) << failed.output;
  std::vector<std::string> shown;
  for (const std::string& line : Lines(failed.output))
    if (line.rfind("[g]: ", 0) != 0) shown.push_back(line);  // the banner
  EXPECT_EQ(shown, std::vector<std::string>{"#### Unknown action 'nosuch' (QuorlinCL --help lists the actions)"})
      << failed.output;
  // Nothing was written there.
  EXPECT_FALSE(fs::exists(data / "TaskLog"));
  EXPECT_FALSE(fs::exists(data / "IPC"));

  // Found in the working directory rather than named with -laid, it is used as well.
  ProgramResult found = RunQuorlinWith({"-a", "si"}, scratch.str(), options);
  EXPECT_EQ(found.exitCode, 0) << found.output;
  EXPECT_TRUE(Contains(found.output, "Data directory: " + data.string() + "/\n")) << found.output;
  EXPECT_FALSE(Contains(found.output, "WARNING")) << found.output;
}

TEST_F(ProgramTest, MissingDataDirectoryIsReportedOnceWithItsPath) {
  ScratchDir work;
  OpenToOthers(work.path);
  ProgramRunOptions options;
  options.unprivileged = true;
  {
    // No data directory, and none can be made in the working directory.
    ReadOnlyTree readOnly(work.path);
    ProgramResult r = RunQuorlinWith({"-a", "lp"}, work.str(), options);
    EXPECT_EQ(r.exitCode, 255) << r.output;
    std::vector<std::string> lines = Lines(r.output);
    ASSERT_FALSE(lines.empty()) << r.output;
    EXPECT_EQ(lines[0].rfind("#### ", 0), 0u) << r.output;
    EXPECT_TRUE(Contains(lines[0], (work.path / "VedIvuzidarInfo").string())) << r.output;
    EXPECT_EQ(Count(r.output, "####"), 1u) << r.output;
    EXPECT_FALSE(Contains(r.output, "Content-type")) << r.output;
    EXPECT_FALSE(fs::exists(work.path / "VedIvuzidarInfo"));
  }
  // A data directory without its configuration: reported once, naming it.
  fs::create_directories(work.path / "VedIvuzidarInfo");
  ProgramResult empty = RunQuorlin({"-a", "lp"}, work.str());
  EXPECT_EQ(empty.exitCode, 255) << empty.output;
  EXPECT_EQ(Count(empty.output, "####"), 1u) << empty.output;
  EXPECT_TRUE(Contains(empty.output, (work.path / "VedIvuzidarInfo").string() + "/")) << empty.output;
  EXPECT_FALSE(Contains(empty.output, "Content-type")) << empty.output;
}

}  // namespace
