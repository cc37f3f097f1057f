// Seen-data checksums: an update delivers only the data appended since the last run,
// nothing of unchanged files, everything of files whose beginning changed.

#include "log/seen_data.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/config_node_cache.h"
#include "core/errors.h"
#include "core/md5.h"
#include "log/log_option_caches.h"
#include "log/log_source_test_support.h"

namespace {

std::string Lines(const char* prefix, int from, int to) {
  std::string text;
  for (int i = from; i < to; i++) text += std::string(prefix) + " line " + std::to_string(i) + " of the log\n";
  return text;
}

}  // namespace

class SeenDataTest : public LogSourceTest {
 protected:
  // One run over the files, as an update reads them (a new source, the process's list).
  std::string Run(std::vector<MemoryFile> files, int64_t length = 65536, bool skip = true, int64_t maxRead = 0) {
    MemoryLogSource source(c.ts, std::move(files), skip, maxRead);
    return ReadSource(&source, length);
  }
  const SeenDataRecord* RecordOf(const char* name) {
    for (const SeenDataRecord& r : *GetSeenDataList()) {
      if (r.log_filename == name) return &r;
    }
    return nullptr;
  }
};

// Grown, unchanged, rotated: for blocks smaller and larger than what was processed.
TEST_F(SeenDataTest, UpdatesDeliverOnlyNewData) {
  for (int64_t length : {4096, 1 << 20}) {
    ForgetSeenDataList();
    std::string first = Lines("a", 0, 3000);
    std::string grown = first + Lines("a", 3000, 3100);
    EXPECT_EQ(Run({{"access.log", first}}, length), first);
    EXPECT_EQ(Run({{"access.log", grown}}, length), Lines("a", 3000, 3100)) << length;
    EXPECT_EQ(RecordOf("access.log")->bytes_already_processed, static_cast<int64_t>(grown.size()));
    // Unchanged: the very first Read ends the data.
    MemoryLogSource unchanged(c.ts, {{"access.log", grown}});
    unchanged.Open();
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    EXPECT_EQ(unchanged.Read(buffer.data(), length), 0);
    unchanged.Close();
    // A new beginning (the log was rotated): everything, and a record of its own.
    std::string rotated = Lines("b", 0, 10);
    EXPECT_EQ(Run({{"access.log", rotated}}, length), rotated);
    EXPECT_EQ(GetSeenDataList()->size(), 2u);
  }
}

// A file processed up to 1,000,000 bytes and grown since: exactly the bytes from there.
TEST_F(SeenDataTest, AMillionBytesProcessedAreSkipped) {
  std::string first(1000000, 'x');
  for (size_t i = 99; i < first.size(); i += 100) first[i] = '\n';
  EXPECT_EQ(Run({{"big.log", first}}, 65536).size(), first.size());
  std::string added = Lines("new", 0, 50);
  EXPECT_EQ(Run({{"big.log", first + added}}, 65536), added);
  EXPECT_EQ(RecordOf("big.log")->bytes_already_processed, static_cast<int64_t>(first.size() + added.size()));
  EXPECT_EQ(RecordOf("big.log")->bytes_checksummed, kMaximumBytesChecksummed);
}

// A record of 2000 bytes (the whole file last time) is extended to the first block of
// the grown file, and the block is delivered from byte 2000 on.
TEST_F(SeenDataTest, AShortRecordIsExtended) {
  std::string first = Lines("s", 0, 100).substr(0, 1999) + "\n";
  ASSERT_EQ(first.size(), 2000u);
  EXPECT_EQ(Run({{"short.log", first}}), first);
  EXPECT_EQ(RecordOf("short.log")->bytes_checksummed, 2000);
  std::string grown = first + std::string(16383 - 2001, 'y') + "\n";
  ASSERT_EQ(grown.size(), 16383u);
  EXPECT_EQ(Run({{"short.log", grown}}), grown.substr(2000));
  const SeenDataRecord* record = RecordOf("short.log");
  EXPECT_EQ(record->bytes_checksummed, 16383);
  EXPECT_STREQ(record->checksum.text, MD5Hex(grown.data(), 16383).text);
  EXPECT_EQ(record->bytes_already_processed, 16383);
}

// A rebuild skips nothing but keeps the records, so the next update can skip.
TEST_F(SeenDataTest, ARebuildSkipsNothingButRecords) {
  std::string data = Lines("r", 0, 20);
  EXPECT_EQ(Run({{"r.log", data}}), data);
  EXPECT_EQ(Run({{"r.log", data}}, 65536, false), data);
  EXPECT_EQ(GetSeenDataList()->size(), 1u);
  EXPECT_EQ(Run({{"r.log", data + "more\n"}}), "more\n");
}

// Two files that start alike each keep their own record: neither update skips the
// other's data.
TEST_F(SeenDataTest, FilesWithEqualStartsKeepTheirOwnRecords) {
  std::string header = "#Software: test\n#Fields: date time c-ip cs-uri-stem\n";
  EXPECT_EQ(Run({{"a.log", header}, {"b.log", header}}), header + header);
  EXPECT_EQ(Run({{"a.log", header + "a1\n"}, {"b.log", header + "b1\nb2\n"}}), "a1\nb1\nb2\n");
  EXPECT_EQ(Run({{"a.log", header + "a1\na2\n"}, {"b.log", header + "b1\nb2\n"}}), "a2\n");
  EXPECT_EQ(RecordOf("a.log")->bytes_already_processed, static_cast<int64_t>(header.size() + 6));
  EXPECT_EQ(RecordOf("b.log")->bytes_already_processed, static_cast<int64_t>(header.size() + 6));
}

// Rotation by renaming: the renamed file finds its record under the old name, in either
// reading order, and keeps it under the new name.
TEST_F(SeenDataTest, RenamedFilesFindTheirRecords) {
  for (bool renamedFirst : {false, true}) {
    ForgetSeenDataList();
    std::string a = Lines("A", 0, 50), b = Lines("B", 0, 5), c3 = Lines("C", 0, 2);
    EXPECT_EQ(Run({{"access.log", a}}), a);
    std::vector<MemoryFile> second = {{"access.log", b}, {"access.log.1", a + Lines("A", 50, 60)}};
    if (renamedFirst) std::swap(second[0], second[1]);
    std::string got = Run(second);
    EXPECT_EQ(got, renamedFirst ? Lines("A", 50, 60) + b : b + Lines("A", 50, 60));
    std::vector<MemoryFile> third = {
        {"access.log", c3}, {"access.log.1", b + Lines("B", 5, 8)}, {"access.log.2", a + Lines("A", 50, 60)}};
    if (renamedFirst) std::swap(third[0], third[2]);
    got = Run(third);
    EXPECT_EQ(got, renamedFirst ? Lines("B", 5, 8) + c3 : c3 + Lines("B", 5, 8));
    EXPECT_NE(RecordOf("access.log.2"), nullptr);
  }
}

// A header line that differs only in its time stamp still matches when the profile says
// so; a faulty expression is reported.
TEST_F(SeenDataTest, IgnoredPartOfTheStart) {
  MakeProfile({{"ignore_regexp_for_skip_checksum", "^#Date: [-0-9: ]+"}});
  EXPECT_EQ(Run({{"w.log", "#Date: 2024-01-01 00:00:00\nl1\n"}}), "#Date: 2024-01-01 00:00:00\nl1\n");
  EXPECT_EQ(Run({{"w.log", "#Date: 2024-02-02 11:11:11\nl1\nl2\n"}}), "l2\n");
  MakeProfile({{"ignore_regexp_for_skip_checksum", "(unclosed"}});
  std::string text = RaisedText(c.ts, [&] { Run({{"x.log", "x\n"}}); });
  EXPECT_EQ(text, "$lang_messages.ERROR_COMPILING_REGEXP");
  EXPECT_STREQ(GetErrorParameter(c.ts, 1).text, "(unclosed");
}

// A profile put in place of the one the thread read its options from (freed with its
// option caches) has its own expression read, before the thread selects it again.
TEST_F(SeenDataTest, AReplacedProfileHasItsOwnIgnoredPart) {
  auto options = [](const char* expression) {
    return std::vector<std::pair<const char*, const char*>>{
        {"default_log_date_year", "2004"}, {"date_offset", "0"},          {"look_up_location_with_geoip", "false"},
        {"read_block_size", "1M"},         {"thread_data_block_size", "1M"}, {"ignore_regexp_for_skip_checksum", expression}};
  };
  MakeProfile(options("^#Date: [-0-9: ]+"));
  EXPECT_EQ(GetLogProcessingOptions(c.ts)->ignoreRegexpForSkipChecksum, "^#Date: [-0-9: ]+");
  MakeProfile(options("^#Time: [0-9:]+"));
  EXPECT_EQ(Run({{"w.log", "#Time: 00:00:00\nl1\n"}}), "#Time: 00:00:00\nl1\n");
  EXPECT_EQ(Run({{"w.log", "#Time: 11:11:11\nl1\nl2\n"}}), "l2\n");
}

// A file rewritten shorter with the same start counts only the bytes it has, so data
// written after it is not skipped by the next update.
TEST_F(SeenDataTest, ASkipPastTheEndCountsOnlyWhatWasThere) {
  // Read 60 bytes at a time, the first block (which the record covers) is far shorter
  // than the part both versions share.
  std::string longFile = Lines("t", 0, 200);
  EXPECT_EQ(Run({{"t.log", longFile}}, 65536, true, 60).size(), longFile.size());
  ASSERT_LT(RecordOf("t.log")->bytes_checksummed, 300);
  std::string shorter = longFile.substr(0, 300) + Lines("u", 0, 3);
  EXPECT_EQ(Run({{"t.log", shorter}}, 65536, true, 60), "");
  EXPECT_EQ(RecordOf("t.log")->bytes_already_processed, static_cast<int64_t>(shorter.size()));
  EXPECT_EQ(Run({{"t.log", shorter + "new\n"}}, 65536, true, 60), "new\n");
}

// The unfinished last line of a file that may grow is not counted: the next update
// delivers the whole line once it is complete.
TEST_F(SeenDataTest, AHeldBackLastLineIsReadWholeNextTime) {
  EXPECT_EQ(Run({{"g.log", "one\ntw", true}}), "one\n");
  EXPECT_EQ(RecordOf("g.log")->bytes_already_processed, 4);
  EXPECT_EQ(Run({{"g.log", "one\ntwo\n", true}}), "two\n");
  // Final data counts its last line, without the line end added for it.
  EXPECT_EQ(Run({{"f.log", "one\ntw"}}), "one\ntw\n");
  EXPECT_EQ(RecordOf("f.log")->bytes_already_processed, 6);
  EXPECT_EQ(Run({{"f.log", "one\ntw"}}), "");
}

// A last line delivered without its line end (the file looked finished) and continued
// since: the rest of that line was counted with it already and is passed over, up to its
// line end, whatever the blocks; the lines after it are read.
TEST_F(SeenDataTest, AContinuedLastLineIsNotCountedTwice) {
  const std::string later = "three\nfour\n";
  for (const std::string& rest : {std::string("o\n"), std::string("o\r\n"), std::string(300, 'o') + "\n"}) {
    for (int64_t maxRead : {0, 1, 7}) {
      for (int64_t length : {2, 5, 4096}) {
        ForgetSeenDataList();
        EXPECT_EQ(Run({{"f.log", "one\ntw"}}, length, true, maxRead), "one\ntw\n");
        EXPECT_EQ(Run({{"f.log", "one\ntw" + rest + later}}, length, true, maxRead), later)
            << rest.size() << " " << maxRead << " " << length;
        EXPECT_EQ(RecordOf("f.log")->bytes_already_processed, static_cast<int64_t>(6 + rest.size() + later.size()));
        // Nothing of it again the next time.
        EXPECT_EQ(Run({{"f.log", "one\ntw" + rest + later}}, length, true, maxRead), "");
      }
    }
  }
  // A file that only continued its last line gives nothing new.
  ForgetSeenDataList();
  EXPECT_EQ(Run({{"f.log", "one\ntw"}}), "one\ntw\n");
  EXPECT_EQ(Run({{"f.log", "one\ntwo\n"}}), "");
}

// Data processed up to a CR, and a LF at the front of what the file has added since (a
// writer of CR LF line ends caught between the two): that LF ends the line counted
// before, as it would in one read of the whole file, and makes no empty line of its own.
// A lone CR stays a line end of its own: the next line is read whole. For every block
// and read size, and with a skip shorter and longer than the first block.
TEST_F(SeenDataTest, ALfAfterACrThatEndedTheDataProcessedBeforeMakesNoLine) {
  const std::string later = "three\nfour\n";
  for (const std::string& before : {std::string("one\ntwo\r"), Lines("x", 0, 40) + "two\r"}) {
    for (const std::string& added : {"\n" + later, later, "\r\n" + later}) {
      // A lone CR then CR LF: the CR LF makes the empty line a full read makes.
      const std::string expected = added[0] == '\r' ? "\r\n" + later : later;
      for (int64_t maxRead : {0, 1, 7}) {
        for (int64_t length : {2, 5, 4096}) {
          ForgetSeenDataList();
          EXPECT_EQ(Run({{"f.log", before}}, length, true, maxRead), before);
          EXPECT_EQ(Run({{"f.log", before + added}}, length, true, maxRead), expected)
              << before.size() << " " << added.size() << " " << maxRead << " " << length;
          EXPECT_EQ(Run({{"f.log", before + added}}, length, true, maxRead), "");
        }
      }
    }
  }
}

// The list is written into database_info (one numbered node per record, four keys in
// order) and read from it by the first Read of a later process.
TEST_F(SeenDataTest, SavedAndLoadedThroughDatabaseInfo) {
  ConfigNode* info = new_ConfigNode_named(c.ts, nullptr, "database_info");
  RecordedServices::DatabaseInfo() = info;
  std::string data = Lines("d", 0, 30);
  EXPECT_EQ(Run({{"d.log", data}}), data);
  SaveSeenDataChecksums(c.ts);
  EXPECT_EQ(RecordedServices::Saves(), 1);
  ConfigNode* record = info->GetSubnode(c.ts, "seen_data.0");
  ASSERT_EQ(record->NumNodes(c.ts), 4);
  const char* keys[] = {"log_filename", "bytes_checksummed", "bytes_already_processed", "checksum"};
  for (int i = 0; i < 4; i++) EXPECT_STREQ(record->GetSubnodeByNumber(c.ts, i)->GetName(), keys[i]);
  EXPECT_EQ(record->GetSubnode(c.ts, "bytes_checksummed")->nodeType, CONFIG_NODE_UINT64);
  EXPECT_EQ(config_get_int(c.ts, record, "bytes_already_processed"), static_cast<int64_t>(data.size()));
  EXPECT_STREQ(config_get_string(c.ts, record, "checksum"), MD5Hex(data.data(), static_cast<int64_t>(data.size())).text);

  ForgetSeenDataList();
  EXPECT_EQ(Run({{"d.log", data + "e\n"}}), "e\n");
  // Saving again replaces the records rather than adding to them.
  SaveSeenDataChecksums(c.ts);
  EXPECT_EQ(info->GetSubnode(c.ts, "seen_data")->NumNodes(c.ts), 1);

  // A record without one of its keys fails the load and leaves no list behind.
  info->GetSubnode(c.ts, "seen_data.0")->DeleteNode(c.ts, info->GetSubnode(c.ts, "seen_data.0.checksum"));
  ForgetSeenDataList();
  std::string text = RaisedText(c.ts, [&] { Run({{"d.log", data}}); });
  EXPECT_NE(text, "<nothing raised>");
  EXPECT_EQ(GetSeenDataList(), nullptr);
  delete_ConfigNode(c.ts, info);
}

TEST_F(SeenDataTest, UpdateTakesTheRecordOfTheSameChecksumAndName) {
  int64_t tied = -1;
  UpdateSeenDataRecord(c.ts, "", 10, 10, "empty.log", &tied);
  EXPECT_EQ(tied, -1);  // an empty checksum changes nothing
  EnsureSeenDataListLoaded(c.ts);
  UpdateSeenDataRecord(c.ts, "c1", 10, 100, "a.log", &tied);
  int64_t other = -1;
  UpdateSeenDataRecord(c.ts, "c1", 10, 50, "b.log", &other);
  EXPECT_NE(tied, other);
  int64_t again = -1;
  UpdateSeenDataRecord(c.ts, "c1", 10, 120, "a.log", &again);
  EXPECT_EQ(again, tied);
  EXPECT_EQ((*GetSeenDataList())[static_cast<size_t>(tied)].bytes_already_processed, 120);
  EXPECT_EQ((*GetSeenDataList())[static_cast<size_t>(other)].bytes_already_processed, 50);
}
