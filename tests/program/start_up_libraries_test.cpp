// What the built program maps for a short action: OpenSSL is loaded on first use (a hash,
// random bytes, TLS), so an action that uses none of them never maps it, and each of the
// many short processes of a report page or a small build saves its start-up cost.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control/program_fixture.h"

namespace fs = std::filesystem;

namespace {

// The shared objects the dynamic loader opened in the runs that wrote their LD_DEBUG=files
// traces (one file per process) into folder.
std::string LoadedFiles(const fs::path& folder) {
  std::string all;
  for (const auto& entry : fs::directory_iterator(folder)) all += ReadFileText(entry.path());
  return all;
}

TEST_F(ProgramTest, ShortActionsLoadNoOpenSsl) {
  CreateProfileFromLines("web", SampleLogLines(20));
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-a", "lp"}, std::vector<std::string>{"-p", "web", "-a", "lr"}}) {
    fs::path traces = scratch.path / "loader-traces";
    fs::remove_all(traces);
    fs::create_directories(traces);
    ProgramResult r = Run(arguments, {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", (traces / "trace").string()}});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::string loaded = LoadedFiles(traces);
    // The trace names each library the loader opened: the check sees a real trace.
    EXPECT_NE(loaded.find("file=libc.so"), std::string::npos) << arguments.back();
    for (const char* name : {"libssl.so", "libcrypto.so"})
      EXPECT_EQ(loaded.find(name), std::string::npos) << name << " loaded by -a " << arguments.back();
  }
}

}  // namespace
