// scripts/install_data_directory.sh, with which scripts/run.sh brings the shipped data
// directory next to the program it builds: shipped files come in again on every run,
// and what the installation saved itself stays.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "data_directory_support.h"
#include "net/net_test_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

int Install(const fs::path& from, const fs::path& to) {
  return RunProgram({"bash", (fs::path(QUORLIN_SOURCE_DIR) / "scripts" / "install_data_directory.sh").string(),
                     from.string(), to.string()});
}

TEST(InstallDataDirectoryTest, ShippedFilesAreUpdatedAndWhatTheInstallationSavedStays) {
  ScratchDir scratch;
  fs::path shipped = scratch.path / "shipped";
  fs::path installed = scratch.path / "installed";
  for (const char* file : {"preferences.cfg", "users.cfg", "schedule.cfg", "system.cfg", "profiles/sample.cfg",
                           "templates/page.cfg", "language/english/lang_messages.cfg", "default/preferences.cfg"})
    WriteFileText(shipped / file, std::string("shipped ") + file + "\n");
  // Saved on the Administration pages, by the set-up and by earlier runs.
  WriteFileText(installed / "preferences.cfg", "saved preferences\n");
  WriteFileText(installed / "users.cfg", "saved users\n");
  WriteFileText(installed / "schedule.cfg", "saved schedule\n");
  WriteFileText(installed / "profiles/sample.cfg", "saved profile\n");
  WriteFileText(installed / "TaskLog", "earlier tasks\n");
  WriteFileText(installed / "templates/page.cfg", "an older page\n");

  ASSERT_EQ(Install(shipped, installed), 0);
  EXPECT_EQ(ReadFileText(installed / "preferences.cfg"), "saved preferences\n");
  EXPECT_EQ(ReadFileText(installed / "users.cfg"), "saved users\n");
  EXPECT_EQ(ReadFileText(installed / "schedule.cfg"), "saved schedule\n");
  EXPECT_EQ(ReadFileText(installed / "profiles/sample.cfg"), "saved profile\n");
  EXPECT_EQ(ReadFileText(installed / "TaskLog"), "earlier tasks\n");
  // Missing ones come in, and shipped ones are brought up to date.
  EXPECT_EQ(ReadFileText(installed / "system.cfg"), "shipped system.cfg\n");
  EXPECT_EQ(ReadFileText(installed / "templates/page.cfg"), "shipped templates/page.cfg\n");
  EXPECT_EQ(ReadFileText(installed / "language/english/lang_messages.cfg"),
            "shipped language/english/lang_messages.cfg\n");
  EXPECT_EQ(ReadFileText(installed / "default/preferences.cfg"), "shipped default/preferences.cfg\n");

  // A fresh installation gets every shipped file.
  ASSERT_EQ(Install(shipped, scratch.path / "fresh"), 0);
  EXPECT_EQ(ReadFileText(scratch.path / "fresh" / "preferences.cfg"), "shipped preferences.cfg\n");
  EXPECT_EQ(ReadFileText(scratch.path / "fresh" / "profiles/sample.cfg"), "shipped profiles/sample.cfg\n");
}

}  // namespace
