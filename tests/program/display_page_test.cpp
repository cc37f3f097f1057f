// Pages shown in one process: the progress page, shown again and again while a task runs,
// keeps its parsed template for the thread; other pages are made from their text each
// time.

#include "program/display_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/fstring.h"
#include "data_directory_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// The shipped data directory, set up, with a progress page and another page.
std::string PagesDataDirectory(const fs::path& folder) {
  std::string data = CopyShippedDataDirectory(folder);
  fs::remove_all(fs::path(data) / "templates" / "progress");
  WriteFileText(fs::path(data) / "templates" / "progress.cfv", "Step $volatile.step running");
  WriteFileText(fs::path(data) / "templates" / "other.cfv", "Other $volatile.step");
  WriteFileText(fs::path(data) / "system.cfg", "system = {\n  setup_done = true\n}\n");
  return data;
}

class ProgressPageTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  std::string data = PagesDataDirectory(scratch.path);
  DataDirectoryContext c{data};
  fstring* shown = nullptr;

  void SetUp() override {
    shown = c.ts->GetEmptyFstring();
    c.gs->outputRedirectBuffer = shown;
  }
  void TearDown() override {
    c.gs->outputRedirectBuffer = nullptr;
    shown->Release();
  }

  // The page's text as shown, for the step given.
  std::string Show(const char* page, const char* step) {
    config_set_string(c.ts, c.gs->volatileRoot, "step", step);
    shown->length = 0;
    DisplayPage(c.ts, page);
    return std::string(shown->buffer != nullptr ? shown->buffer : "", shown->length);
  }
};

TEST_F(ProgressPageTest, TheProgressTemplateIsParsedOnceAndAgainOnlyWhenItChanges) {
  EXPECT_NE(Show("templates.progress", "1").find("Step 1 running"), std::string::npos);
  EXPECT_EQ(c.ts->progressTemplateParses, 1);
  // Shown again, the kept tree is evaluated anew: the values are today's.
  EXPECT_NE(Show("progress", "2").find("Step 2 running"), std::string::npos);
  EXPECT_EQ(c.ts->progressTemplateParses, 1);
  // Other pages neither use nor disturb it.
  EXPECT_NE(Show("templates.other", "3").find("Other 3"), std::string::npos);
  EXPECT_NE(Show("templates.progress", "4").find("Step 4 running"), std::string::npos);
  EXPECT_EQ(c.ts->progressTemplateParses, 1);

  // The template's text changes (its file edited and read again): the next page shows the
  // new text, parsed once more.
  c.gs->progressTemplates->SetStringValue(c.ts, "Now at $volatile.step");
  std::string changed = Show("templates.progress", "5");
  EXPECT_NE(changed.find("Now at 5"), std::string::npos) << changed;
  EXPECT_EQ(changed.find("running"), std::string::npos) << changed;
  EXPECT_EQ(c.ts->progressTemplateParses, 2);
  EXPECT_NE(Show("templates.progress", "6").find("Now at 6"), std::string::npos);
  EXPECT_EQ(c.ts->progressTemplateParses, 2);
}

TEST_F(ProgressPageTest, AProgressTemplateThatDoesNotParseIsNotKept) {
  // The page is read from its file when first shown.
  WriteFileText(fs::path(data) / "templates" / "progress.cfv", "Broken {= (1 + =}");
  c.ts->printErrors = true;  // a command-line run: the error comes out
  EXPECT_THROW(Show("templates.progress", "1"), sstring);
  c.ts->ClearError();
  EXPECT_EQ(c.ts->progressTemplateCode, nullptr);
  EXPECT_EQ(c.ts->progressTemplateParses, 0);
  c.gs->progressTemplates->SetStringValue(c.ts, "Fixed $volatile.step");
  EXPECT_NE(Show("templates.progress", "2").find("Fixed 2"), std::string::npos);
  EXPECT_EQ(c.ts->progressTemplateParses, 1);
}

}  // namespace
