// Processed-file records, the skip rules and dates taken from file names.

#include "log/processed_files.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <string>

#include "log/grep_log_source.h"
#include "log/local_source_test_support.h"

class ProcessedFilesTest : public LocalSourceTest {
 protected:
  // A source to hold the skip expression, and a read state with the skip flag.
  GrepLogSource* Source() {
    if (source == nullptr) source = new GrepLogSource(c.ts, sstring(logs.string().c_str()), "*", false, false, true);
    return source;
  }
  void TearDown() override {
    delete source;
    source = nullptr;
    LocalSourceTest::TearDown();
  }
  bool Skip(const char* pathname, bool update) {
    LogReadState state;
    state.skip_seen_data = update;
    return ShouldSkipLogFile(Source(), c.ts, &state, sstring(pathname));
  }
  void Mark(const char* pathname, int64_t bytes) {
    LogReadState state;
    state.bytes_read = bytes;
    MarkFileAsProcessed(c.ts, sstring(pathname), &state);
  }

  GrepLogSource* source = nullptr;
};

// Names keep their case and every byte: no two pathnames share a record.
TEST_F(ProcessedFilesTest, RecordNamesTellEveryPathnameApart) {
  EXPECT_STREQ(EncodeProcessedFileName(sstring("/var/Log/a.log")).text, "X2fvarX2fLogX2faX2elog");
  EXPECT_STREQ(EncodeProcessedFileName(sstring("X")).text, "X58");
  std::vector<std::string> names = {"/x/a/b", "/x/a2fb", "/x/aX2fb", "/x/A/b", "/x/a/B", "access.log", "ACCESS.log"};
  for (size_t i = 0; i < names.size(); i++) {
    for (size_t j = i + 1; j < names.size(); j++) {
      EXPECT_NE(std::string(EncodeProcessedFileName(sstring(names[i].c_str())).text),
                std::string(EncodeProcessedFileName(sstring(names[j].c_str())).text))
          << names[i] << " " << names[j];
    }
  }
  Mark("/logs/access.log", 10);
  EXPECT_TRUE(IsFileAlreadyProcessed(c.ts, sstring("/logs/access.log")));
  EXPECT_FALSE(IsFileAlreadyProcessed(c.ts, sstring("/logs/ACCESS.log")));
  // A file that gave nothing is not recorded.
  Mark("/logs/empty.log", 0);
  EXPECT_FALSE(IsFileAlreadyProcessed(c.ts, sstring("/logs/empty.log")));
  // Without a profile database nothing is recorded or found.
  RecordedServices::DatabaseInfo() = nullptr;
  Mark("/logs/other.log", 5);
  EXPECT_FALSE(IsFileAlreadyProcessed(c.ts, sstring("/logs/access.log")));
}

// Processed names are passed over only on updates with the option on; the skip
// expression holds on builds and updates alike, seeing the pathname both ways, and its
// errors reach the caller.
TEST_F(ProcessedFilesTest, SkipRules) {
  Mark("/logs/old.log", 10);
  EXPECT_FALSE(Skip("/logs/old.log", true)) << "no profile";
  MakeProfile({{"skip_processed_filenames_on_update", "true"}});
  EXPECT_TRUE(Skip("/logs/old.log", true));
  EXPECT_FALSE(Skip("/logs/old.log", false));
  EXPECT_FALSE(Skip("/logs/new.log", true));
  MakeProfile({{"skip_processed_filenames_on_update", "false"}});
  EXPECT_FALSE(Skip("/logs/old.log", true));

  MakeProfile({{"skip_file_expression", "ends_with(pathname, '.tmp') or ends_with(volatile.pathname, '.partial')"}});
  EXPECT_TRUE(Skip("/logs/a.tmp", false));
  EXPECT_TRUE(Skip("/logs/a.tmp", true));
  EXPECT_TRUE(Skip("/logs/b.partial", false));
  EXPECT_FALSE(Skip("/logs/a.log", true));
  // A name holding expression markers is only a name.
  EXPECT_FALSE(Skip("/logs/{=1=}$x.log", false));

  delete source;
  source = nullptr;
  MakeProfile({{"skip_file_expression", "ends_with(pathname, "}});
  EXPECT_NE(RaisedText(c.ts, [&] { Skip("/logs/a.log", false); }), "<nothing raised>");
}

// The first group of the date expression becomes the global date; a name that does not
// match leaves it alone.
TEST_F(ProcessedFilesTest, GlobalDateFromFileName) {
  ExtractGlobalDateFromFilename(c.ts, sstring("/logs/ex20240131.log"));
  EXPECT_TRUE(LocalSourceRecords::GlobalDates().empty());
  regex_t expression;
  ASSERT_EQ(regcomp(&expression, "ex([0-9]{8})\\.log", REG_EXTENDED), 0);
  LocalSourceRecords::DateExpression() = &expression;
  ExtractGlobalDateFromFilename(c.ts, sstring("/logs/ex20240131.log"));
  ExtractGlobalDateFromFilename(c.ts, sstring("/logs/access.log"));
  EXPECT_EQ(LocalSourceRecords::GlobalDates(), (std::vector<std::string>{"20240131"}));

  // A local source takes the date from each file it starts.
  WritePlain(logs / "ex20240201.log", "line\n");
  GrepLogSource dated(c.ts, sstring(logs.string().c_str()), "ex*.log", false, false, false);
  EXPECT_EQ(ReadSource(&dated), "line\n");
  EXPECT_EQ(LocalSourceRecords::GlobalDates().back(), "20240201");
  LocalSourceRecords::DateExpression() = nullptr;
  regfree(&expression);
}
