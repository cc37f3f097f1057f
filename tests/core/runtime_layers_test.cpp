// The runtime (src/platform, src/core, src/config) sits below every other subsystem: no
// file of it includes a header of another folder under src/. It reaches the subsystems
// above it through the services installed at start-up (core/runtime_services.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const std::set<std::string> kRuntimeFolders = {"platform", "core", "config"};

// Every include of a file under a runtime folder of srcRoot that names another folder of
// srcRoot (or climbs out with ".."), as "<file relative to srcRoot> includes <include>".
std::vector<std::string> RuntimeLayerViolations(const fs::path& srcRoot) {
  std::set<std::string> folders;
  for (const fs::directory_entry& entry : fs::directory_iterator(srcRoot))
    if (entry.is_directory()) folders.insert(entry.path().filename().string());
  const std::regex include(R"(^\s*#\s*include\s*(["<])([^">]+)[">])");
  std::vector<std::string> found;
  for (const std::string& layer : kRuntimeFolders) {
    if (!fs::is_directory(srcRoot / layer)) continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(srcRoot / layer)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        std::smatch match;
        if (!std::regex_search(line, match, include)) continue;
        const std::string path = match[2].str();
        const std::string folder = path.substr(0, path.find('/'));
        const bool otherFolder = folders.count(folder) != 0 && kRuntimeFolders.count(folder) == 0;
        if (otherFolder || path.find("..") != std::string::npos) {
          found.push_back(fs::relative(entry.path(), srcRoot).string() + " includes " + match[1].str() + path +
                          (match[1].str() == "<" ? ">" : "\""));
        }
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

TEST(RuntimeLayersTest, RuntimeFoldersIncludeNoOtherFolder) {
  std::vector<std::string> violations = RuntimeLayerViolations(fs::path(QUORLIN_SOURCE_DIR) / "src");
  EXPECT_TRUE(violations.empty()) << "the runtime must reach later subsystems through RuntimeServices:"
                                  << Joined(violations);
}

TEST(RuntimeLayersTest, EveryOffendingIncludeIsNamedWithItsFile) {
  ScratchDir scratch;
  fs::path src = scratch.path / "src";
  Write(src / "core" / "a.cpp",
        "#include \"core/a.h\"\n#include <boost/regex.h>\n#include \"config/b.h\"\n"
        "#include \"platform/c.h\"\n  #  include \"tarvic/parser.h\"\n#include \"local.h\"\n");
  Write(src / "core" / "deep" / "d.h", "#include \"../log/e.h\"\n");
  Write(src / "config" / "c.h", "#include <web/page.h>\n// #include \"net/x.h\" is only a comment\n");
  Write(src / "platform" / "p.cpp", "#include \"control/main.h\"\n");
  // Folders above the runtime may include anything.
  Write(src / "tarvic" / "parser.h", "#include \"control/main.h\"\n");
  Write(src / "log" / "e.h", "");
  Write(src / "web" / "page.h", "");
  Write(src / "control" / "main.h", "");
  std::vector<std::string> expected = {
      "config/c.h includes <web/page.h>",
      "core/a.cpp includes \"tarvic/parser.h\"",
      "core/deep/d.h includes \"../log/e.h\"",
      "platform/p.cpp includes \"control/main.h\"",
  };
  EXPECT_EQ(RuntimeLayerViolations(src), expected);
}
