// The layers of the source tree are checked by scripts/check_layers.sh. The runtime
// (src/platform, src/core, src/config) is its lowest part: no file of it includes a
// header of a folder above it; it reaches the subsystems above through the services
// installed at start-up (core/runtime_services.h). These tests run the script on the
// runtime folders of the real tree, and on a small tree of offending includes to show
// that it names each one with its file.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

struct CheckResult {
  int exitCode = -1;
  std::string output;
};

// Runs scripts/check_layers.sh with the arguments; its standard output captured.
CheckResult RunLayerCheck(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {"/bin/bash", std::string(QUORLIN_SOURCE_DIR) + "/scripts/check_layers.sh"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    dup2(pipeEnds[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeEnds[1]);
  CheckResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeEnds[0], buffer, sizeof(buffer))) > 0) result.output.append(buffer, static_cast<size_t>(n));
  close(pipeEnds[0]);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

TEST(RuntimeLayersTest, RuntimeFoldersIncludeNoOtherFolder) {
  CheckResult result = RunLayerCheck({std::string(QUORLIN_SOURCE_DIR) + "/src", "platform", "core", "config"});
  EXPECT_EQ(result.exitCode, 0) << "the runtime must reach later subsystems through RuntimeServices:\n"
                                << result.output;
}

TEST(RuntimeLayersTest, EveryOffendingIncludeIsNamedWithItsFile) {
  ScratchDir scratch;
  fs::path src = scratch.path / "src";
  Write(src / "core" / "a.cpp",
        "#include \"core/a.h\"\n#include <boost/regex.h>\n#include \"config/b.h\"\n"
        "#include \"platform/c.h\"\n  #  include \"tarvic/parser.h\"\n#include \"local.h\"\n");
  Write(src / "core" / "deep" / "d.h", "#include \"../log/e.h\"\n");
  Write(src / "config" / "c.h",
        "#include <web/page.h>\n#include <net/if.h>\n// #include \"net/x.h\" is only a comment\n");
  Write(src / "platform" / "p.cpp", "#include \"control/main.h\"\n");
  // A folder may include its own layer and those below it, never one above.
  Write(src / "tarvic" / "parser.h", "#include \"control/main.h\"\n#include \"core/a.h\"\n");
  Write(src / "web" / "page.h", "#include \"report/r.h\"\n#include \"program/run.h\"\n");
  Write(src / "log" / "e.h", "");
  Write(src / "control" / "main.h", "");
  Write(src / "program" / "run.h", "#include \"web/page.h\"\n");
  Write(src / "newfolder" / "x.h", "");

  CheckResult result = RunLayerCheck({src.string()});
  EXPECT_EQ(result.exitCode, 1);
  for (const char* expected : {
           "src/config/c.h:1: config (layer 1) includes web (layer 10): #include <web/page.h>",
           "src/core/a.cpp:5: core (layer 1) includes tarvic (layer 2)",
           "src/core/deep/d.h:1: climbs out of its folder: #include \"../log/e.h\"",
           "src/platform/p.cpp:1: platform (layer 0) includes control (layer 3)",
           "src/tarvic/parser.h:1: tarvic (layer 2) includes control (layer 3)",
           "src/web/page.h:2: web (layer 10) includes program (layer 11)",
           "src/newfolder: a folder the stack does not place",
           "7 upward include(s) or unplaced folder(s)",
       })
    EXPECT_NE(result.output.find(expected), std::string::npos) << expected << "\n" << result.output;
  // The system's <net/if.h>, comments, same-layer and lower includes pass.
  EXPECT_EQ(result.output.find("net/if.h"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("config/b.h"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("report/r.h"), std::string::npos) << result.output;

  // Checking only some folders leaves the others out.
  CheckResult tarvicOnly = RunLayerCheck({src.string(), "tarvic", "program"});
  EXPECT_EQ(tarvicOnly.exitCode, 1);
  EXPECT_NE(tarvicOnly.output.find("1 upward include(s)"), std::string::npos) << tarvicOnly.output;
}
