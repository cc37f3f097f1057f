// A report on a profile whose database was never built says that, in the language's
// words, rather than what the report ran into (a table that does not exist); once
// built, the same runs work.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/program_fixture.h"

namespace {

class UnbuiltDatabaseProgramTest : public ProgramTest {};

TEST_F(UnbuiltDatabaseProgramTest, AReportOnADatabaseNeverBuiltSaysItHasNotBeenBuilt) {
  CreateProfileFromLines("fresh", SampleLogLines(5));
  const std::string notBuilt =
      "The database of profile 'fresh' has not been built yet; build it first (QuorlinCL -p fresh -a build_database)";
  const std::string out = (scratch.path / "out").string();
  const std::vector<std::vector<std::string>> runs = {
      {"-p", "fresh", "-a", "ect", "-rn", "page"},
      {"-p", "fresh", "-a", "grf", "-rn", "overview", "-od", out},
  };
  for (const std::vector<std::string>& run : runs) {
    SCOPED_TRACE(run[3]);
    ProgramResult result = Run(run);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.output.find(notBuilt), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("does not exist"), std::string::npos) << result.output;
  }
  Ok({"-p", "fresh", "-a", "bd"});
  for (const std::vector<std::string>& run : runs) {
    SCOPED_TRACE(run[3]);
    EXPECT_EQ(Ok(run).output.find(notBuilt), std::string::npos);
  }
}

}  // namespace
