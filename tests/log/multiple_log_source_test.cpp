// The multiple log source: children read in turn as one stream, with their own
// progress steps, and the aggregated lists, sizes and texts.

#include "log/multiple_log_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/progress_meter.h"
#include "log/log_source_test_support.h"

class MultipleLogSourceTest : public LogSourceTest {
 protected:
  MemoryLogSource* Memory(std::vector<MemoryFile> files, int64_t part = -1, int64_t maxRead = 0) {
    auto* source = new MemoryLogSource(c.ts, std::move(files), true, maxRead);
    source->part_number = part;
    return source;
  }
};

TEST_F(MultipleLogSourceTest, ChildrenAreReadInTurnWithTheirOwnSteps) {
  ProgressMeter meter;
  c.ts->progressMeter = &meter;
  MemoryLogSource* first = Memory({{"a.log", "a1\na2\n"}}, 0);
  MemoryLogSource* second = Memory({{"b.log", "b1\n"}}, 1);
  MultipleLogSource multiple(c.ts, {first, second}, true);
  EXPECT_EQ(ReadSource(&multiple), "a1\na2\nb1\n");
  c.ts->progressMeter = nullptr;
  EXPECT_EQ(RecordedServices::Steps(),
            (std::vector<std::string>{"start scanning_log_source 1", "finish scanning_log_source",
                                      "start reading_log_data__part_0 6", "finish reading_log_data__part_0",
                                      "start reading_log_data__part_1 3", "finish reading_log_data__part_1"}));
  EXPECT_EQ(RecordedServices::CounterResets(), 1);
  // Every child was closed once after its reading (and once after its listing).
  EXPECT_EQ(first->closes, 2);
  EXPECT_EQ(second->closes, 2);
  multiple.Close();
  EXPECT_EQ(second->closes, 2);
}

TEST_F(MultipleLogSourceTest, AnEmptyFirstChildIsPassedOver) {
  MultipleLogSource multiple(c.ts, {Memory({}), Memory({{"b.log", "x\n"}})}, true);
  multiple.Open();
  char buffer[101];
  EXPECT_EQ(multiple.Read(buffer, 100), 2);
  EXPECT_EQ(std::string(buffer, 2), "x\n");
  EXPECT_EQ(multiple.Read(buffer, 100), 0);
  EXPECT_FALSE(multiple.HasMoreData());
  multiple.Close();

  MultipleLogSource none(c.ts, {}, true);
  none.Open();
  EXPECT_EQ(none.Read(buffer, 100), 0);
  none.Close();
  EXPECT_STREQ(none.GetCurrentFileName(), "");
  EXPECT_FALSE(none.HasMoreData());
  EXPECT_TRUE(none.IsLocalFileSource());
  EXPECT_EQ(none.GetTotalSize(), 0);
}

TEST_F(MultipleLogSourceTest, ListsSizesAndTextsOfTheChildren) {
  MemoryLogSource* local = Memory({{"a.log", "1\n"}, {"b.log", "2\n"}});
  local->totalSize = 12345;
  local->newestTime = 1700000000;
  MemoryLogSource* other = Memory({{"c.log", "3\n"}});
  other->newestTime = 1600000000;
  MultipleLogSource two(c.ts, {local, other}, true);
  EXPECT_EQ(two.GetTotalSize(), 12347);
  EXPECT_EQ(std::string(two.GetReadingMessage().text), "memory 2; memory 1");
  EXPECT_TRUE(two.IsLocalFileSource());
  EXPECT_EQ(two.RescanFiles(), 1700000000);
  std::vector<sstring> paths;
  two.GetLocalPathnames(paths, c.ts);
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_STREQ(paths[2].text, "c.log");
  // Opening twice lists every file once.
  two.Open();
  two.Close();
  two.Open();
  two.Close();
  ASSERT_EQ(two.matches.size(), 3u);
  EXPECT_STREQ(two.matches[0].text, "a.log");

  MultipleLogSource mixed(c.ts, {Memory({{"a.log", "1\n"}}), new StreamLogSource(c.ts, "s\n")}, true);
  EXPECT_EQ(mixed.GetTotalSize(), -1);
  EXPECT_FALSE(mixed.IsLocalFileSource());
  mixed.ShowMatches();
  ASSERT_EQ(mixed.matches.size(), 2u);
  EXPECT_STREQ(mixed.matches[1].text, "$lang_admin.log_source.data_from_command");
}

// A child without files of its own (a command) starts afresh: its bytes are not counted
// into the last file of the child before, whose next update would skip new data.
TEST_F(MultipleLogSourceTest, AStreamChildHasItsOwnRecord) {
  auto run = [&](const std::string& file) {
    MultipleLogSource multiple(c.ts, {Memory({{"a.log", file}}), new StreamLogSource(c.ts, "s1\ns2\n")}, true);
    return ReadSource(&multiple);
  };
  EXPECT_EQ(run("a1\n"), "a1\ns1\ns2\n");
  std::vector<int64_t> processed;
  for (const SeenDataRecord& r : *GetSeenDataList()) processed.push_back(r.bytes_already_processed);
  EXPECT_EQ(processed, (std::vector<int64_t>{3, 6}));
  EXPECT_EQ(run("a1\na2\n"), "a2\n");
  // The last line of one child never runs into the first line of the next.
  MultipleLogSource joined(c.ts, {Memory({{"x.log", "x"}}), new StreamLogSource(c.ts, "y\n", false)}, false);
  EXPECT_EQ(ReadSource(&joined), "x\ny\n");
}

// A skip that reaches the end of a child's data stops there; the next child is read by
// the next Read.
TEST_F(MultipleLogSourceTest, ASkipStopsAtTheEndOfAChild) {
  std::string file(1000, 'a');
  for (size_t i = 99; i < file.size(); i += 100) file[i] = '\n';
  // Recorded by an earlier run: the same first 100 bytes, 5000 bytes processed.
  EnsureSeenDataListLoaded(c.ts);
  int64_t record = -1;
  UpdateSeenDataRecord(c.ts, LogSource::ComputeSkipChecksum(c.ts, file.data(), 100), 100, 5000, "a.log", &record);
  MultipleLogSource multiple(c.ts, {Memory({{"a.log", file}}, -1, 100), Memory({{"b.log", "b\n"}})}, true);
  EXPECT_EQ(ReadSource(&multiple), "b\n");
  EXPECT_EQ((*GetSeenDataList())[static_cast<size_t>(record)].bytes_already_processed, 1000);
}
