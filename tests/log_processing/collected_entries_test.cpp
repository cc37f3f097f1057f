// Collected log entries: kept under keys compared in lower case, rekeyed, taken for
// acceptance, saved to and loaded from the database directory with every key intact,
// and finished by lifespan (filtered and accepted, looked up, or discarded).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/config_access.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "log/log_test_support.h"
#include "log_processing/collected_entries.h"
#include "log_processing/log_processing_services.h"
#include "log_processing/parsing_server.h"

namespace {

// What the log-reading loop did with the entries handed to it, recorded in place of the
// real acceptance and look-up. Installed for the life of the object.
struct RecordingLogProcessing {
  // These members are static because the lambdas installed below capture nothing, so static
  // members are all they can reach. Their contents would therefore outlast a test if the
  // constructor did not reset each of them.
  static inline std::vector<std::pair<std::string, std::string>> accepted;  // page, filter answer
  static inline std::vector<std::string> lookedUp;                          // page
  static inline int released = 0;
  static inline int waitingField = -1;  // the look-up leaves entries waiting on this field
  // Filled only when waitingField is not -1. The destructor deletes these entries, so code that
  // hands an entry to a waiting look-up must not release it as well.
  static inline std::vector<LogEntry*> waiting;                             // owned by the look-up
  LogProcessingServices previous;

  // Empties the records left by an earlier test first, then installs the three replacements and
  // keeps the services they displace for the destructor to put back.
  RecordingLogProcessing() {
    accepted.clear();
    lookedUp.clear();
    released = 0;
    waitingField = -1;
    waiting.clear();
    LogProcessingServices services;
    // Really deletes the entry, so a test can check a release only through the count; a pointer it
    // kept to that entry is dead afterwards.
    services.releaseLogEntry = [](ThreadStruct*, LogEntry* entry) {
      released++;
      delete entry;
    };
    // The page is copied into a string because the entry is released after acceptance. Acceptance
    // itself deletes nothing here: the release comes as a separate call and is counted there.
    services.acceptLogEntry = [](ThreadStruct* ts, LogEntry* entry, const char* answer) {
      accepted.emplace_back(entry->GetFieldValue(ts, FindLogFieldIndex(ts, "page")), answer);
    };
    // Writes waitingField into the entry, as a look-up would: -1 means nothing is outstanding and
    // the entry is not kept here, while another value moves it to the waiting list.
    services.lookUpIPNumbersOfEntry = [](ThreadStruct* ts, LogEntry* entry) {
      lookedUp.emplace_back(entry->GetFieldValue(ts, FindLogFieldIndex(ts, "page")));
      entry->fieldBeingResolved = waitingField;
      if (waitingField != -1) waiting.push_back(entry);
    };
    previous = SetLogProcessingServices(services);
  }
  ~RecordingLogProcessing() {
    SetLogProcessingServices(previous);
    for (LogEntry* entry : waiting) delete entry;
    waiting.clear();
  }
};

class CollectedEntriesTest : public LogProfileTest {
 protected:
  // Both members are built before the constructor body runs, so the recorder is installed and the
  // scratch directory has its path by the time the profile text is put together.
  RecordingLogProcessing processing;
  ScratchDir databases;

  // The profile sets what the tests below rely on: a lifespan of 100 log lines, a filter that
  // rejects the page "/rejected", and a database directory inside the scratch directory.
  CollectedEntriesTest() {
    UseProfile(Field("page", "page", 1) + Field("user", "flat", 2) + Field("date", "date", 3) +
                   Field("time", "time", 4),
               {{"date_format", "yyyy-mm-dd"}, {"time_format", "hh:mm:ss"}, {"collected_entry_lifespan", "100"}},
               "    filters = {\n      drop = \"if (page eq '/rejected') then 'reject'\"\n    }\n",
               "  database = {\n    options = {\n      server = {\n        database_directory = \"" +
                   databases.str() + "\"\n      }\n    }\n  }\n");
    std::filesystem::create_directories(databases.path / "main");
  }

  int64_t Page() { return FieldNumber("page"); }
  // Needs an existing map, since the pointer is followed unchecked. It is null until an entry is
  // set or a saved file is loaded, so tests that may have no map check the pointer first.
  std::map<std::string, LogEntry*>& Entries() { return gs->collectedLogEntriesMap->entries; }
  // The entries sit in a std::map, so the keys come out in ascending order and expected lists must
  // be written in that order.
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    for (auto& [key, entry] : Entries()) keys.push_back(key);
    return keys;
  }
  std::string SavedFile() { return ReadFileText(databases.path / "main" / "saved_collected_entries.cfg"); }
};

TEST_F(CollectedEntriesTest, KeysAreComparedInLowerCase) {
  SetCollectedField(ts, "ABC", Page(), "/a");
  SetCollectedField(ts, "abc", FieldNumber("user"), "alice");
  EXPECT_EQ(Keys(), std::vector<std::string>{"abc"});
  // With false as the last argument the entry stays in the map and is only looked at; true takes
  // it out.
  LogEntry* entry = FindCollectedEntry(ts, "aBc", false);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->heldByCollectedMap);
  EXPECT_STREQ(entry->GetFieldValue(ts, Page()), "/a");
  EXPECT_STREQ(entry->GetFieldValue(ts, FieldNumber("user")), "alice");
  // A rekey to the same key in other letters changes nothing.
  RekeyCollectedEntry(ts, "ABC", "abc");
  // Compares the pointer, not just the key: a rekey that treated the entry as its own replacement
  // would have released it.
  EXPECT_EQ(FindCollectedEntry(ts, "abc", false), entry);
  EXPECT_EQ(FindCollectedEntry(ts, "missing", false), nullptr);
  // A number that is no log field is refused.
  EXPECT_EQ(RaisedMessage(ts, [&] { SetCollectedField(ts, "abc", 99, "x"); }), "$lang_messages.ERROR_INTERNAL_MISC");
  // Uses a key that is not in the map yet, so the check of the keys that follows also shows that a
  // refused field leaves no empty entry behind.
  EXPECT_EQ(RaisedMessage(ts, [&] { SetCollectedField(ts, "new", -1, "x"); }), "$lang_messages.ERROR_INTERNAL_MISC");
  EXPECT_EQ(Keys(), std::vector<std::string>{"abc"});
  // A parsing server or thread gathers nothing: it sees only some blocks of the log.
  // (Only the presence of the thread's parser is looked at.)
  alignas(ParsingServer) unsigned char parser[sizeof(ParsingServer)];
  // The pointer leads to raw bytes in which no ParsingServer was ever constructed, so it must not
  // be followed. It is set back to null before the results are checked.
  ts->parsingServer = reinterpret_cast<ParsingServer*>(parser);
  std::string raised = RaisedMessage(ts, [&] { SetCollectedField(ts, "other", Page(), "/b"); });
  ts->parsingServer = nullptr;
  EXPECT_EQ(raised, "$lang_messages.ERROR_COLLECTED_ENTRIES_IN_PARSING_SERVER");
  EXPECT_EQ(Keys(), std::vector<std::string>{"abc"});
}

TEST_F(CollectedEntriesTest, RekeyMovesAnEntryAndFreesTheOneItReplaces) {
  SetCollectedField(ts, "old", Page(), "/old");
  SetCollectedField(ts, "new", Page(), "/replaced");
  // Changed after both entries were made, so the 7 expected in lastTouched below cannot be left
  // over from their creation.
  gs->logLinesProcessed = 7;
  RekeyCollectedEntry(ts, "OLD", "New");
  EXPECT_EQ(Keys(), std::vector<std::string>{"new"});
  // The one release is that of the "/replaced" entry; the moved entry keeps its object and its
  // fields.
  EXPECT_EQ(RecordingLogProcessing::released, 1);
  LogEntry* entry = FindCollectedEntry(ts, "new", false);
  EXPECT_STREQ(entry->GetFieldValue(ts, Page()), "/old");
  EXPECT_EQ(entry->lastTouched, 7u);
  // Rekeying a key that is not there does nothing and creates no entry under the new key.
  RekeyCollectedEntry(ts, "nothing", "other");
  EXPECT_EQ(Keys(), std::vector<std::string>{"new"});
}

TEST_F(CollectedEntriesTest, ATakenEntryLeavesTheMapForAcceptance) {
  SetCollectedField(ts, "k", Page(), "/k");
  LogEntry* entry = FindCollectedEntry(ts, "K", true);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->takenForAcceptance);
  EXPECT_FALSE(entry->heldByCollectedMap);
  EXPECT_TRUE(Entries().empty());
  // Once taken, the entry belongs to the caller. The map no longer holds it, so the test has to
  // delete it.
  delete entry;
}

TEST_F(CollectedEntriesTest, ANewDateMakesTheDateTimeAndItsFieldsComputedAgain) {
  SetCollectedField(ts, "k", FieldNumber("date"), "2005-10-10");
  SetCollectedField(ts, "k", FieldNumber("time"), "13:55:36");
  LogEntry* entry = FindCollectedEntry(ts, "k", false);
  EXPECT_STREQ(entry->GetFieldValue(ts, FieldNumber("date_time")), "10/Oct/2005 13:55:36");
  // 10 October 2005 was a Monday, so the days are numbered from Sunday as 1; the 11th gives 3
  // below.
  EXPECT_STREQ(entry->GetFieldValue(ts, FieldNumber("day_of_week")), "2");
  EXPECT_STREQ(entry->GetFieldValue(ts, FieldNumber("hour_of_day")), "13");
  // The reads above have already computed the derived fields for this entry. Setting date and time
  // must make those results void, or the checks below would still see the 10th at 13:55:36.
  SetCollectedField(ts, "k", FieldNumber("date"), "2005-10-11");
  SetCollectedField(ts, "k", FieldNumber("time"), "08:00:00");
  EXPECT_STREQ(entry->GetFieldValue(ts, FieldNumber("date_time")), "11/Oct/2005 08:00:00");
  EXPECT_STREQ(entry->GetFieldValue(ts, FieldNumber("day_of_week")), "3");
  EXPECT_STREQ(entry->GetFieldValue(ts, FieldNumber("hour_of_day")), "8");
  // Days are counted from 0: 11 October is day 273 + 11 = 284 of 2005, which reads as 283.
  EXPECT_STREQ(entry->GetFieldValue(ts, FieldNumber("day_of_year")), "283");
  // A value set again is post-processed again.
  EXPECT_STREQ(entry->GetFieldValue(ts, Page()), "(empty)");
  // The page was just read as "(empty)", so this value arrives after a first read and must still
  // have its quotes stripped.
  SetCollectedField(ts, "k", Page(), "\"/quoted\"");
  EXPECT_STREQ(entry->GetFieldValue(ts, Page()), "/quoted");

  // A global date learned later stands in for a date the entry has not got.
  SetCollectedField(ts, "g", FieldNumber("time"), "09:30:00");
  LogEntry* undated = FindCollectedEntry(ts, "g", false);
  EXPECT_STREQ(undated->GetFieldValue(ts, FieldNumber("date_time")), "{corrupt}");
  gs->globalDate = "2006-01-02";
  // The read above has already found the date corrupt. Clearing the flags lets the date be worked
  // out again, this time with the global date.
  ClearCollectedEntriesDateFlags(ts);
  EXPECT_STREQ(undated->GetFieldValue(ts, FieldNumber("date_time")), "02/Jan/2006 09:30:00");
  EXPECT_STREQ(undated->GetFieldValue(ts, FieldNumber("week_of_year")), "1");
  EXPECT_FALSE(undated->corruptDate);
}

TEST_F(CollectedEntriesTest, EntriesSurviveSaveAndLoadWithEveryKeyIntact) {
  // Each key strains the encoding or the file syntax: punctuation, the empty key, the very name
  // that stands for the empty key, text that looks like a configuration group, line breaks, bytes
  // beyond ASCII, and text that looks like an escape. All are in lower case already, so they are
  // stored as written.
  const std::vector<std::string> keys = {
      "a.b#c,d", "", "__empty__", "plain", "x = y { inherit = \"z\" }", "line\nend\r", "caf\xc3\xa9", "_5f", "$1"};
  for (size_t i = 0; i < keys.size(); i++) {
    SetCollectedField(ts, keys[i].c_str(), Page(), ("/page" + std::to_string(i)).c_str());
    // Quotes, a line break, braces and a $ name inside a value must come back as plain text,
    // neither ending the string nor being expanded.
    SetCollectedField(ts, keys[i].c_str(), FieldNumber("user"), "say \"hi\"\n{=x=} $lang.x");
  }
  SetCollectedField(ts, "dated", FieldNumber("date"), "2005-10-10");
  SetCollectedField(ts, "dated", FieldNumber("time"), "13:55:36");
  SaveCollectedEntries(ts);
  std::string saved = SavedFile();
  EXPECT_EQ(saved.rfind("saved_collected_entries = {", 0), 0u) << saved;
  EXPECT_NE(saved.find("a_2eb_23c_2cd = "), std::string::npos) << saved;
  EXPECT_NE(saved.find("__empty__ = "), std::string::npos) << saved;
  // The underscores of a real "__empty__" key are encoded as _5f, so it cannot collide with the
  // name written for the empty key.
  EXPECT_NE(saved.find("_5f_5fempty_5f_5f = "), std::string::npos) << saved;
  // Fields that read "(empty)" are not written.
  EXPECT_EQ(saved.find("(empty)"), std::string::npos) << saved;
  std::vector<std::string> before = Keys();
  std::map<std::string, std::vector<std::string>> values;
  const char* fields[] = {"page", "user", "date", "time", "date_time", "hour_of_day"};
  for (auto& [key, entry] : Entries())
    for (const char* field : fields) values[key].push_back(entry->GetFieldValue(ts, FieldNumber(field)));

  // The next run: a fresh map read back from the file.
  gs->collectedLogEntriesMap.reset();
  LoadSavedCollectedEntries(ts);
  EXPECT_EQ(Keys(), before);
  for (auto& [key, entry] : Entries()) {
    std::vector<std::string> read;
    for (const char* field : fields) read.push_back(entry->GetFieldValue(ts, FieldNumber(field)));
    EXPECT_EQ(read, values[key]) << key;
    EXPECT_TRUE(entry->heldByCollectedMap);
  }
  // Checked against a literal as well, because the comparison above would also pass if the value
  // were equally wrong before and after.
  EXPECT_STREQ(FindCollectedEntry(ts, "dated", false)->GetFieldValue(ts, FieldNumber("date_time")),
               "10/Oct/2005 13:55:36");
  // Nothing in the file reached the configuration beyond it.
  EXPECT_EQ(gs->root->GetSubnode(ts, "z", false, false), nullptr);
}

TEST_F(CollectedEntriesTest, ASavedDateTimeIsShiftedByTheDateOffsetOnce) {
  // An Apache-style date_time column and a date offset of two hours.
  UseProfile(Field("page", "page", 1) + Field("date_time", "date_time", 2),
             {{"date_format", "dd/mmm/yyyy:hh:mm:ss"}, {"time_format", "dd/mmm/yyyy:hh:mm:ss"}},
             "", "  database = {\n    options = {\n      server = {\n        database_directory = \"" + databases.str() +
                     "\"\n      }\n    }\n  }\n");
  config_set_string(ts, profile, "log.processing.date_offset", "2");
  SetCollectedField(ts, "k", FieldNumber("date_time"), "10/Oct/2005:13:55:36");
  // Reading the field before saving matters: 13:55:36 plus two hours is 15:55:36, so the save
  // starts from an entry that is already shifted.
  EXPECT_STREQ(FindCollectedEntry(ts, "k", false)->GetFieldValue(ts, FieldNumber("date_time")), "10/Oct/2005 15:55:36");
  SaveCollectedEntries(ts);
  // The file must hold the time without the offset, because loading applies it again; a saved
  // 15:55:36 would come back as 17:55:36.
  EXPECT_NE(SavedFile().find("date_time = \"10/Oct/2005 13:55:36\""), std::string::npos) << SavedFile();
  gs->collectedLogEntriesMap.reset();
  LoadSavedCollectedEntries(ts);
  LogEntry* entry = FindCollectedEntry(ts, "k", false);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->GetFieldValue(ts, FieldNumber("date_time")), "10/Oct/2005 15:55:36");
  EXPECT_STREQ(entry->GetFieldValue(ts, FieldNumber("hour_of_day")), "15");
  // Saved and loaded once more, it is still the same time.
  SaveCollectedEntries(ts);
  gs->collectedLogEntriesMap.reset();
  LoadSavedCollectedEntries(ts);
  EXPECT_STREQ(FindCollectedEntry(ts, "k", false)->GetFieldValue(ts, FieldNumber("date_time")), "10/Oct/2005 15:55:36");
}

TEST_F(CollectedEntriesTest, AnEmptyMapIsSavedAndAMissingFileLoadsNothing) {
  LoadSavedCollectedEntries(ts);
  EXPECT_EQ(gs->collectedLogEntriesMap, nullptr);
  SaveCollectedEntries(ts);
  // Saving works without a map and writes only the opening and closing lines of the group. Loading
  // that file then creates an empty map, whereas a missing file leaves the pointer null.
  EXPECT_EQ(Lines(SavedFile()).size(), 2u) << SavedFile();
  LoadSavedCollectedEntries(ts);
  ASSERT_NE(gs->collectedLogEntriesMap, nullptr);
  EXPECT_TRUE(Entries().empty());
}

TEST(CollectedEntryKeyNamesTest, EveryByteOutsideLettersAndDigitsIsEncoded) {
  // Each encoded byte becomes an underscore and two lower-case hex digits, such as a space as _20.
  // The byte 0xff guards against sign extension, which would yield more than two digits where char
  // is signed.
  const std::pair<std::string, std::string> cases[] = {
      {"", "__empty__"},          {"abc123", "abc123"},         {"a.b#c,d", "a_2eb_23c_2cd"},
      {"__empty__", "_5f_5fempty_5f_5f"}, {"a b", "a_20b"},    {"\xff", "_ff"},
  };
  for (const auto& [key, name] : cases) {
    EXPECT_EQ(CollectedEntryKeyToNodeName(key), name) << key;
    EXPECT_EQ(NodeNameToCollectedEntryKey(name), key) << name;
  }
  // A name the program did not write is read as it stands.
  EXPECT_EQ(NodeNameToCollectedEntryKey("odd_name_z"), "odd_name_z");
  // The final underscore has no two hex digits after it, so it is not an escape and decoding must
  // not read past the end.
  EXPECT_EQ(NodeNameToCollectedEntryKey("end_"), "end_");
}

TEST_F(CollectedEntriesTest, ExpiryFollowsTheLifespan) {
  gs->logLinesProcessed = 0;
  SetCollectedField(ts, "old", Page(), "/old");
  gs->logLinesProcessed = 1;
  SetCollectedField(ts, "young", Page(), "/young");
  // The ages are now 101 - 0 = 101 for "old" and 101 - 1 = 100 for "young". With a lifespan of 100
  // only the first expires: an entry exactly as old as the lifespan stays.
  gs->logLinesProcessed = 101;
  // Expired entries are discarded, unfiltered, while the format discards them.
  ExpireCollectedEntries(ts, false, false);
  EXPECT_EQ(Keys(), std::vector<std::string>{"young"});
  EXPECT_TRUE(RecordingLogProcessing::accepted.empty());
  EXPECT_EQ(RecordingLogProcessing::released, 1);

  // A forced expiry filters and accepts them instead; the filters may reject.
  SetCollectedField(ts, "rejected", Page(), "/rejected");
  gs->logLinesProcessed = 202;
  ExpireCollectedEntries(ts, false, true);
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(RecordingLogProcessing::accepted,
            (std::vector<std::pair<std::string, std::string>>{{"/young", "accept"}}));
  // One release from the discard above, one for the accepted "/young" and one for the rejected
  // entry: acceptance does not spare an entry its release.
  EXPECT_EQ(RecordingLogProcessing::released, 3);

  // With discarding off, expired entries are accepted; expiring all takes every entry.
  config_set_string(ts, profile, "log.format.discard_expired_entries", "false");
  SetCollectedField(ts, "a", Page(), "/a");
  ExpireCollectedEntries(ts, false, false);
  EXPECT_EQ(Keys(), std::vector<std::string>{"a"});
  ExpireCollectedEntries(ts, true, false);
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(RecordingLogProcessing::accepted.back(), (std::pair<std::string, std::string>{"/a", "accept"}));
}

TEST_F(CollectedEntriesTest, LookUpsBeforeFilteringTakeExpiredEntries) {
  config_set_string(ts, profile, "log.format.discard_expired_entries", "false");
  config_set_string(ts, profile, "network.look_up_ip_numbers_before_filtering", "true");
  config_set_string(ts, profile, "network.look_up_ip_numbers", "true");
  // Any value but -1 makes the look-up keep the entry. It is set here because the fixture's
  // recorder resets it to -1.
  RecordingLogProcessing::waitingField = 0;
  SetCollectedField(ts, "k", Page(), "/rejected");
  ExpireCollectedEntries(ts, true, false);
  // Handed to the look-up (even though the filters said reject) and left to it.
  EXPECT_EQ(RecordingLogProcessing::lookedUp, std::vector<std::string>{"/rejected"});
  // The entry now belongs to the look-up and is deleted by the recorder's destructor, so a release
  // by the expiry would free it twice.
  EXPECT_EQ(RecordingLogProcessing::released, 0);
  EXPECT_TRUE(Entries().empty());
  ASSERT_EQ(RecordingLogProcessing::waiting.size(), 1u);
  EXPECT_FALSE(RecordingLogProcessing::waiting[0]->heldByCollectedMap);
  RecordingLogProcessing::lookedUp.clear();

  // Look-ups asked for before filtering while look-ups are off: accepted directly unless
  // the filters reject.
  config_set_string(ts, profile, "network.look_up_ip_numbers", "false");
  SetCollectedField(ts, "a", Page(), "/a");
  SetCollectedField(ts, "r", Page(), "/rejected");
  ExpireCollectedEntries(ts, true, false);
  EXPECT_TRUE(RecordingLogProcessing::lookedUp.empty());
  EXPECT_EQ(RecordingLogProcessing::accepted,
            (std::vector<std::pair<std::string, std::string>>{{"/a", "accept"}}));
  // The count was still 0 after the first half, so these two are the accepted "/a" and the
  // rejected entry.
  EXPECT_EQ(RecordingLogProcessing::released, 2);
}

TEST_F(CollectedEntriesTest, AFilterErrorLosesNoEntry) {
  config_set_string(ts, profile, "log.filters.drop", "if (page eq '/b') then error('broken')");
  config_set_string(ts, profile, "log.format.discard_expired_entries", "false");
  SetCollectedField(ts, "a", Page(), "/a");
  SetCollectedField(ts, "b", Page(), "/b");
  SetCollectedField(ts, "c", Page(), "/c");
  // Entries are visited in key order: "a" is accepted and leaves the map, the filter raises its
  // error on "b", and "c" is never reached.
  EXPECT_NE(RaisedText(ts, [&] { ExpireCollectedEntries(ts, true, false); }), "<nothing raised>");
  EXPECT_EQ(Keys(), (std::vector<std::string>{"b", "c"}));
  // The entry whose filter failed must also be marked as held by the map again, not left half
  // taken.
  for (auto& [key, entry] : Entries()) EXPECT_TRUE(entry->heldByCollectedMap);
}

}  // namespace
