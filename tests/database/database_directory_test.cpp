// The database directory, the thread's own names, the database information file and the
// configuration snapshot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "config/config_access.h"
#include "config/config_node.h"
#include "database/write_database.h"
#include "log/processed_files.h"
#include "profile_database_support.h"

namespace fs = std::filesystem;

namespace {

ConfigNode* Info(ThreadStruct* ts) { return GetDatabaseInfoHolder()->GetDatabaseInfoNode(ts); }

std::string Text(ThreadStruct* ts, ConfigNode* node, const char* path) {
  ConfigNode* found = node->GetSubnode(ts, path, false, false);
  return found != nullptr ? found->GetStringValue(ts) : "<missing>";
}

TEST(DatabaseDirectoryTest, PathsFollowTheConfiguredFolderOrTheProfileName) {
  CombinedProfile p;
  ThreadStruct* ts = p.ts;
  // The default: a folder named after the profile in Databases.
  std::string databases = (p.data / "Databases").string();
  EXPECT_EQ(std::string(get_database_directory(ts).text), databases + "/combined/");
  EXPECT_EQ(std::string(get_main_database_directory(ts).text), databases + "/combined/main/");
  EXPECT_EQ(std::string(get_database_info_pathname(ts).text), databases + "/combined/main/info.cfg");
  EXPECT_EQ(std::string(get_items_directory(ts).text), databases + "/combined/main/items");
  EXPECT_EQ(std::string(get_erase_database_lock_pathname().text), (p.data / "Locks" / "EraseDatabase.lock").string());

  // A configured folder gets its trailing divider; one written with backslashes reads
  // with slashes; a Tarvic text in it is expanded.
  struct Case {
    std::string configured;
    std::string directory;
  } cases[] = {
      {p.scratch.str() + "/dbs", p.scratch.str() + "/dbs/"},
      {p.scratch.str() + "/dbs/", p.scratch.str() + "/dbs/"},
      {p.scratch.str() + "\\win\\dbs", p.scratch.str() + "/win/dbs/"},
      {p.scratch.str() + "/{= 'a' . 'b' =}x", p.scratch.str() + "/abx/"},
  };
  for (const Case& k : cases) {
    p.Set("database.options.server.database_directory", k.configured);
    EXPECT_EQ(std::string(get_database_directory(ts).text), k.directory) << k.configured;
    EXPECT_EQ(std::string(get_main_database_directory(ts).text), k.directory + "main/");
  }

  // A profile whose name cannot be a folder name has no default folder.
  p.Set("database.options.server.database_directory", "");
  p.profile->SetName(ts, "../escape");
  EXPECT_EQ(RaisedMessage(ts, [&] { get_database_directory(ts); }), "$lang_messages.ERROR_INVALID_FILE_NAME");
  p.profile->SetName(ts, "combined");
  // No profile, no directory.
  p.gs->currentProfile = nullptr;
  EXPECT_EQ(RaisedMessage(ts, [&] { get_database_directory(ts); }), "$lang_messages.ERROR_INTERNAL_MISC");
  p.gs->currentProfile = p.profile;
}

// The directory is kept on each thread between asks: every way it can change since is
// seen at the next ask, each alone after an answer was kept.
TEST(DatabaseDirectoryTest, AKeptDirectoryFollowsEveryChangeOfWhatItComesFrom) {
  CombinedProfile p;
  ThreadStruct* ts = p.ts;
  const std::string databases = (p.data / "Databases").string();
  auto directory = [&] { return std::string(get_database_directory(ts).text); };
  ASSERT_EQ(directory(), databases + "/combined/");
  ASSERT_EQ(directory(), databases + "/combined/");

  // The profile renamed.
  p.profile->SetName(ts, "renamed");
  EXPECT_EQ(directory(), databases + "/renamed/");
  p.profile->SetName(ts, "combined");
  EXPECT_EQ(directory(), databases + "/combined/");

  // The data directory moved.
  const sstring data = get_log_analysis_info_directory();
  set_log_analysis_info_directory(sstring((p.scratch.str() + "/elsewhere/").c_str()));
  EXPECT_EQ(directory(), p.scratch.str() + "/elsewhere/Databases/combined/");
  set_log_analysis_info_directory(data);
  EXPECT_EQ(directory(), databases + "/combined/");

  // Another profile selected, and the first again.
  ConfigNode* second = p.MakeProfile("second", "");
  p.gs->currentProfile = second;
  EXPECT_EQ(directory(), databases + "/second/");
  p.gs->currentProfile = p.profile;
  EXPECT_EQ(directory(), databases + "/combined/");
  delete_ConfigNode(ts, second);

  // The setting made, changed through its node, emptied; a group above it replaced.
  p.Set("database.options.server.database_directory", p.scratch.str() + "/one");
  EXPECT_EQ(directory(), p.scratch.str() + "/one/");
  ConfigNode* setting = p.profile->GetSubnode(ts, "database.options.server.database_directory");
  ASSERT_NE(setting, nullptr);
  setting->SetStringValue(ts, (p.scratch.str() + "/two").c_str());
  EXPECT_EQ(directory(), p.scratch.str() + "/two/");
  p.Set("database.options.server.database_directory", "");
  EXPECT_EQ(directory(), databases + "/combined/");
  ParseConfigText(ts, p.profile->GetSubnode(ts, "database.options"),
                  ("options = {\n  server = {\n    database_directory = \"" + p.scratch.str() + "/three\"\n  }\n}\n").c_str(), "test",
                  CFG_MODE_FILE);
  EXPECT_EQ(directory(), p.scratch.str() + "/three/");

  // A Tarvic text is worked out at every ask.
  p.Set("database.options.server.database_directory", p.scratch.str() + "/{= 'x' . 'y' =}");
  EXPECT_EQ(directory(), p.scratch.str() + "/xy/");
  EXPECT_EQ(directory(), p.scratch.str() + "/xy/");

  // Another thread works its own out.
  p.Set("database.options.server.database_directory", p.scratch.str() + "/four");
  EXPECT_EQ(directory(), p.scratch.str() + "/four/");
  std::string theirs;
  std::thread other([&] {
    ThreadStruct t(p.gs);
    theirs = get_database_directory(&t).text;
  });
  other.join();
  EXPECT_EQ(theirs, p.scratch.str() + "/four/");
}

TEST(DatabaseDirectoryTest, EachThreadHasItsOwnMainTableAndInformationFiles) {
  CombinedProfile p;
  ThreadStruct* ts = p.ts;
  EXPECT_EQ(std::string(get_main_table_name(ts).text), "main_table");
  ts->SetMainTableName("main_table_update");
  sstring copy = get_main_database_directory(ts) + "info_update.cfg";
  ts->SetDatabaseInfoPathname(copy);
  ts->SetItemsDirectory(get_main_database_directory(ts) + "items_update");
  EXPECT_EQ(std::string(get_main_table_name(ts).text), "main_table_update");
  EXPECT_EQ(std::string(get_database_info_pathname(ts).text), std::string(copy.text));
  EXPECT_TRUE(std::string(get_items_directory(ts).text).ends_with("/main/items_update"));
  config_set_string(ts, Info(ts), "initial_build_done", "true");
  GetDatabaseInfoHolder()->Save(ts);
  EXPECT_TRUE(fs::exists(p.Main() / "info_update.cfg"));
  EXPECT_FALSE(fs::exists(p.Main() / "info.cfg"));

  // Another thread keeps the defaults.
  std::string otherTable, otherInfo;
  std::thread other([&] {
    ThreadStruct t(p.gs);
    otherTable = get_main_table_name(&t).text;
    otherInfo = get_database_info_pathname(&t).text;
  });
  other.join();
  EXPECT_EQ(otherTable, "main_table");
  EXPECT_EQ(otherInfo, (p.Main() / "info.cfg").string());
}

TEST(DatabaseInfoTest, SavedValuesReadBackAsTheyWereWithCRLFLines) {
  CombinedProfile p;
  ThreadStruct* ts = p.ts;
  ConfigNode* info = Info(ts);
  // Every thread's node has processed_filenames, empty.
  EXPECT_EQ(Text(ts, info, "processed_filenames"), "");
  const std::string awkward = "a \"quoted\" \\ value $x {= 1 =}\twith\nlines";
  config_set_string(ts, info, "database_filters.f.v", awkward.c_str());
  new_ConfigNode_child(ts, info, "load_order_sequence_number", true, true)->SetUInt64Value(ts, 18446744073709551615ull);
  GetDatabaseInfoHolder()->Save(ts);

  std::string file = ReadFileText(p.Main() / "info.cfg");
  EXPECT_EQ(file.rfind("database_info = {\r\n", 0), 0u) << file;
  EXPECT_TRUE(file.ends_with("\r\n") && !file.ends_with("\r\n\r\n")) << file;
  for (size_t at = file.find('\n'); at != std::string::npos; at = file.find('\n', at + 1))
    EXPECT_EQ(file[at - 1], '\r') << file;
  struct stat st;
  ASSERT_EQ(stat((p.Main() / "info.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing but the file and its lock is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(p.Main())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"info.cfg", "info.cfg.lock"}));

  // Another thread reads the file: the values are as they were set.
  std::string readBack, counter;
  std::thread reader([&] {
    ThreadStruct t(p.gs);
    ConfigNode* theirs = Info(&t);
    readBack = Text(&t, theirs, "database_filters.f.v");
    counter = Text(&t, theirs, "load_order_sequence_number");
  });
  reader.join();
  EXPECT_EQ(readBack, awkward);
  EXPECT_EQ(counter, "18446744073709551615");
}

TEST(DatabaseInfoTest, WritersOfTheSameDatabaseKeepEachOthersChanges) {
  CombinedProfile p;
  // Two contexts stand for two processes: each loaded the file before the other saved.
  ThreadStruct* a = p.ts;
  ThreadStruct b(p.gs);
  config_set_string(a, Info(a), "table_num_rows.main_table", "5");
  config_set_string(a, Info(a), "items.page.maximum_itemnum_uploaded", "7");
  GetDatabaseInfoHolder()->Save(a);
  Info(&b);
  ConfigNode* infoA = Info(a);

  // A records a processed file; B, which loaded before, records another and the load
  // order, and drops the row count it knows of.
  config_set_bool(a, infoA, "processed_filenames.log1", true);
  config_set_string(a, infoA, "items.page.maximum_itemnum_uploaded", "9");
  ConfigNode* infoB = Info(&b);
  config_set_bool(&b, infoB, "processed_filenames.log2", true);
  config_set_string(&b, infoB, "load_order_sequence_number", "41");
  infoB->GetSubnode(&b, "table_num_rows")->DeleteAllSubnodes(&b);
  GetDatabaseInfoHolder()->Save(a);
  GetDatabaseInfoHolder()->Save(&b);
  // A saves again with nothing new: it takes nothing back.
  GetDatabaseInfoHolder()->Save(a);

  ThreadStruct reader(p.gs);
  ConfigNode* merged = Info(&reader);
  EXPECT_EQ(Text(&reader, merged, "processed_filenames.log1"), "true");
  EXPECT_EQ(Text(&reader, merged, "processed_filenames.log2"), "true");
  EXPECT_EQ(Text(&reader, merged, "items.page.maximum_itemnum_uploaded"), "9");
  EXPECT_EQ(Text(&reader, merged, "load_order_sequence_number"), "41");
  EXPECT_EQ(Text(&reader, merged, "table_num_rows.main_table"), "<missing>");
}

TEST(DatabaseInfoTest, OlderProcessedFilenamesTextBecomesOneEntryPerFile) {
  CombinedProfile p;
  fs::create_directories(p.Main());
  WriteFileText(p.Main() / "info.cfg",
                "database_info = {\r\n  processed_filenames = \"/logs/a.log|!|/logs/B.log\"\r\n"
                "  initial_build_done = \"true\"\r\n}\r\n");
  ThreadStruct* ts = p.ts;
  ConfigNode* processed = Info(ts)->GetSubnode(ts, "processed_filenames");
  sstring first = EncodeProcessedFileName("/logs/a.log");
  sstring second = EncodeProcessedFileName("/logs/B.log");
  ASSERT_EQ(processed->NumNodes(ts), 2);
  EXPECT_STREQ(processed->SubnodeAt(0)->GetName(), first.text);
  EXPECT_STREQ(processed->SubnodeAt(1)->GetName(), second.text);
  EXPECT_TRUE(processed->SubnodeAt(0)->GetBoolValue(ts));
  EXPECT_STREQ(processed->GetStringValue(ts), "");
  // The log sources find the files as processed in the open database.
  open_database(ts, true);
  EXPECT_TRUE(IsFileAlreadyProcessed(ts, "/logs/B.log"));
  EXPECT_FALSE(IsFileAlreadyProcessed(ts, "/logs/b.log"));
  // The next save writes the group.
  GetDatabaseInfoHolder()->Save(ts);
  std::string file = ReadFileText(p.Main() / "info.cfg");
  EXPECT_EQ(file.find("|!|"), std::string::npos) << file;
  EXPECT_NE(file.find(std::string(first.text) + " = "), std::string::npos) << file;
  EXPECT_NE(file.find("initial_build_done"), std::string::npos) << file;
}

TEST(DatabaseInfoTest, LoadingWithoutAProfileWaitsForOne) {
  CombinedProfile p;
  ThreadStruct* ts = p.ts;
  fs::create_directories(p.Main());
  WriteFileText(p.Main() / "info.cfg", "database_info = {\r\n  initial_build_done = \"true\"\r\n}\r\n");
  p.gs->currentProfile = nullptr;
  ConfigNode* empty = Info(ts);
  EXPECT_EQ(empty->NumNodes(ts), 1);  // processed_filenames alone
  EXPECT_FALSE(ts->databaseInfoLoaded);
  p.gs->currentProfile = p.profile;
  EXPECT_EQ(Text(ts, Info(ts), "initial_build_done"), "true");
  EXPECT_TRUE(ts->databaseInfoLoaded);

  // Another profile has its own information.
  ConfigNode* other = p.MakeProfile("other", "");
  p.gs->currentProfile = other;
  EXPECT_EQ(Text(ts, Info(ts), "initial_build_done"), "<missing>");
  p.gs->currentProfile = p.profile;
  EXPECT_EQ(Text(ts, Info(ts), "initial_build_done"), "true");
  delete_ConfigNode(ts, other);
}

TEST(DatabaseInfoTest, ClearingAnAbsentDateRangeWritesNothing) {
  CombinedProfile p;
  ThreadStruct* ts = p.ts;
  GetDatabaseInfoHolder()->ClearCachedDateRange(ts);
  EXPECT_FALSE(fs::exists(p.Main() / "info.cfg"));
  config_set_string(ts, Info(ts), "cached_date_range.earliest_date_time_timet", "1000");
  GetDatabaseInfoHolder()->Save(ts);
  GetDatabaseInfoHolder()->ClearCachedDateRange(ts);
  EXPECT_EQ(ReadFileText(p.Main() / "info.cfg").find("cached_date_range"), std::string::npos);
  // A thread marked not to save writes nothing.
  ts->databaseInfoDoNotSave = true;
  config_set_string(ts, Info(ts), "initial_build_done", "true");
  GetDatabaseInfoHolder()->Save(ts);
  ts->databaseInfoDoNotSave = false;
  EXPECT_EQ(ReadFileText(p.Main() / "info.cfg").find("initial_build_done"), std::string::npos);
}

// The file's identity: a file replaced whole (temporary file and rename) gets another
// inode, one left alone keeps its own.
ino_t Inode(const fs::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(DatabaseInfoTest, ASaveThatChangesNothingLeavesTheFileAlone) {
  CombinedProfile p;
  ThreadStruct* ts = p.ts;
  DatabaseInfoHolder* holder = GetDatabaseInfoHolder();
  fs::path file = p.Main() / "info.cfg";
  config_set_string(ts, Info(ts), "load_order_sequence_number", "41");
  config_set_string(ts, Info(ts), "seen_data.0.checksum", "abc");
  holder->Save(ts);
  std::string saved = ReadFileText(file);
  ino_t first = Inode(file);
  ASSERT_NE(first, 0u);

  // Nothing changed, a value set again to what it was, a group made anew with the same
  // content (it moves to the end of the node, the file keeps its place): no new file.
  holder->Save(ts);
  config_set_string(ts, Info(ts), "load_order_sequence_number", "41");
  holder->Save(ts);
  ConfigNode* seen = Info(ts)->GetSubnode(ts, "seen_data");
  Info(ts)->DeleteNode(ts, seen);
  config_set_string(ts, Info(ts), "seen_data.0.checksum", "abc");
  holder->Save(ts);
  EXPECT_EQ(Inode(file), first);
  EXPECT_EQ(ReadFileText(file), saved);

  // A real change is written, and what another writer saved meanwhile stays.
  std::thread other([&] {
    ThreadStruct t(p.gs);
    config_set_string(&t, Info(&t), "initial_build_done", "true");
    holder->Save(&t);
  });
  other.join();
  holder->Save(ts);  // nothing of this thread's: the other writer's file stays
  EXPECT_NE(ReadFileText(file).find("initial_build_done"), std::string::npos);
  config_set_string(ts, Info(ts), "load_order_sequence_number", "42");
  holder->Save(ts);
  std::string changed = ReadFileText(file);
  EXPECT_NE(changed.find("load_order_sequence_number = \"42\""), std::string::npos) << changed;
  EXPECT_NE(changed.find("initial_build_done = \"true\""), std::string::npos) << changed;

  // A file that is gone is written again, also with nothing changed.
  fs::remove(file);
  holder->Save(ts);
  EXPECT_TRUE(fs::exists(file));

  // The update's working copy, set as scratch: a change reaches it, the real file stays
  // as it was.
  std::string real = ReadFileText(file);
  fs::path copy = p.Main() / "info_update.cfg";
  fs::copy_file(file, copy);
  ts->SetDatabaseInfoPathname(sstring(copy.c_str()), true);
  EXPECT_TRUE(ts->databaseInfoScratch);
  config_set_string(ts, Info(ts), "load_order_sequence_number", "43");
  holder->Save(ts);
  ts->SetDatabaseInfoPathname(sstring());
  EXPECT_FALSE(ts->databaseInfoScratch);  // the default file is never scratch
  EXPECT_NE(ReadFileText(copy).find("load_order_sequence_number = \"43\""), std::string::npos);
  EXPECT_EQ(ReadFileText(file), real);
  struct stat st;
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
