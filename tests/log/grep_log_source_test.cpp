// The local-file source: finding the files (masks, subfolders, order, sizes), reading
// plain and compressed files, processed files across updates, and what happens when a
// file cannot be read.

#include "log/grep_log_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "control/progress_meter.h"
#include "core/thread_ostream.h"
#include "log/local_source_test_support.h"
#include "log/multiple_log_source.h"
#include "log/seen_data.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> MatchesOf(LogSource& source) {
  std::vector<std::string> names;
  for (const sstring& m : source.matches) names.push_back(m.text);
  return names;
}

void SetModificationTime(const fs::path& path, int secondsAgo) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
}

}  // namespace

// The tree of the main case: plain, gzip, bzip2 (two streams), a zip of two members, a
// subfolder, a dot-file and a CSV file. Subfolder files come first, then the folder's
// own in listing order; sizes count compressed bytes for gzip and bzip2 and member
// bytes for zip; every byte is delivered once, in that order.
TEST_F(LocalSourceTest, ReadsATreeOfPlainAndCompressedFilesInOrder) {
  std::vector<std::pair<std::string, std::string>> contents = {
      {"access.log", "plain 1\nplain 2\n"},
      {"ex2024.log.gz", NumberedLines("gzip", 50)},
      {"old.log.bz2", "bzip first stream\nbzip second stream\n"},
      {"archive.zip", std::string(100, 'a') + "\n" + std::string(200, 'b') + "\n"},
      {"data.csv", "c1,c2\n"}};
  WritePlain(logs / "access.log", contents[0].second);
  WriteGzip(logs / "ex2024.log.gz", contents[1].second);
  WriteBzip2(logs / "old.log.bz2", {"bzip first stream\n", "bzip second stream\n"});
  WriteZip(logs / "archive.zip", {{"m1.log", std::string(100, 'a') + "\n"}, {"m2.log", std::string(200, 'b') + "\n"}});
  WritePlain(logs / "data.csv", contents[4].second);
  WritePlain(logs / ".hidden.log", "never read\n");
  WritePlain(logs / "sub" / "inner.log", "inner\n");

  std::vector<std::string> expectedOrder = {(logs / "sub" / "inner.log").string()};
  std::string expectedData = "inner\n";
  double expectedSize = static_cast<double>(fs::file_size(logs / "sub" / "inner.log"));
  for (const std::string& name : ListingOrder(logs)) {
    if (name == "sub") continue;
    expectedOrder.push_back(Path(name));
    for (const auto& [file, data] : contents) {
      if (file != name) continue;
      expectedData += data;
      expectedSize += name == "archive.zip" ? 302.0 : static_cast<double>(fs::file_size(logs / name));
    }
  }

  GrepLogSource source(c.ts, sstring((logs.string() + "/").c_str()), "*", false, true, false);
  EXPECT_EQ(source.GetTotalSize(), expectedSize);
  EXPECT_EQ(ReadSource(&source), expectedData);
  EXPECT_EQ(MatchesOf(source), expectedOrder);
  std::vector<sstring> local;
  source.GetLocalPathnames(local, c.ts);
  EXPECT_EQ(local.size(), expectedOrder.size());
  // Progress counts the bytes the sizes were given in.
  EXPECT_EQ(static_cast<double>(LocalSourceRecords::BytesRead()), expectedSize);
  // Each file was started once (the archive once for both members); only the CSV file
  // is taken as CSV.
  ASSERT_EQ(LocalSourceRecords::Files().size(), expectedOrder.size());
  for (size_t i = 0; i < expectedOrder.size(); i++) {
    EXPECT_EQ(LocalSourceRecords::Files()[i].pathname, expectedOrder[i]);
    EXPECT_EQ(LocalSourceRecords::Files()[i].csv, expectedOrder[i] == Path("data.csv")) << expectedOrder[i];
    EXPECT_TRUE(Processed(expectedOrder[i])) << expectedOrder[i];
  }
  // Without subfolders only the folder's own files.
  GrepLogSource flat(c.ts, sstring(logs.string().c_str()), "*", false, false, false);
  flat.Open();
  EXPECT_EQ(flat.matches.size(), expectedOrder.size() - 1);
  flat.Close();
}

// Wildcards and regular expressions ignore case and a regular expression is found
// anywhere in the name; a plain name is only that name; a faulty regular expression is
// taken as a wildcard; dot-files never match; without subfolders a folder whose name
// matches is no match.
TEST_F(LocalSourceTest, MasksSelectFiles) {
  for (const char* name : {"ex2024.log", "EX2025.LOG", "old_access_log.txt", "access.log", "ACCESS.LOG", "ex[",
                           ".ex2026.log", "other.txt"})
    WritePlain(logs / name, std::string(name) + "\n");
  WritePlain(logs / "ex-folder.log" / "inner.log", "inner\n");
  WritePlain(logs / "access" / "access.log", "inner\n");
  struct Case {
    const char* mask;
    bool regular;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"EX*.LOG", false, {"EX2025.LOG", "ex2024.log"}},
      {"access", true, {"ACCESS.LOG", "access.log", "old_access_log.txt"}},
      {"access.log", false, {"access.log"}},
      {"ex[", true, {"ex["}},
      {"*.txt", false, {"old_access_log.txt", "other.txt"}},
      {"^\\.", true, {}},
  };
  for (const Case& k : cases) {
    GrepLogSource source(c.ts, sstring(logs.string().c_str()), k.mask, k.regular, false, false);
    source.ShowMatches();
    std::vector<std::string> names;
    for (const sstring& m : source.matches) names.push_back(fs::path(m.text).filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, k.expected) << k.mask;
  }
}

// A symbolic link back up the tree is not followed again; a tree deeper than the bound
// raises an error instead of exhausting the stack.
TEST_F(LocalSourceTest, SubfolderScanEndsOnLinkLoopsAndDeepTrees) {
  WritePlain(logs / "a.log", "a\n");
  WritePlain(logs / "sub" / "b.log", "b\n");
  fs::create_directory_symlink("..", logs / "sub" / "up");
  fs::create_directory_symlink(".", logs / "sub" / "self");
  GrepLogSource source(c.ts, sstring(logs.string().c_str()), "*.log", false, true, false);
  EXPECT_EQ(ReadSource(&source), "b\na\n");
  EXPECT_EQ(MatchesOf(source), (std::vector<std::string>{Path("sub/b.log"), Path("a.log")}));

  fs::path deep = scratch.path / "deep";
  fs::path p = deep;
  for (int i = 0; i < 70; i++) p /= "d";
  fs::create_directories(p);
  GrepLogSource tooDeep(c.ts, sstring(deep.string().c_str()), "*", false, true, false);
  EXPECT_EQ(RaisedMessage(c.ts, [&] { tooDeep.ShowMatches(); }), "$lang_messages.ERROR_LOG_SOURCE_FOLDERS_TOO_DEEP");
  // Without subfolders the same tree is no problem.
  GrepLogSource flat(c.ts, sstring(deep.string().c_str()), "*", false, false, false);
  flat.ShowMatches();
  EXPECT_TRUE(flat.matches.empty());
}

// While the reader samples the data, the newest files come first; the newest file can
// be left out; sizes and the newest time are known before Open, and the newest time
// never goes back.
TEST_F(LocalSourceTest, NewestFilesFirstWhenSamplingAndTheNewestLeftOut) {
  WritePlain(logs / "a.log", "a\n");
  WritePlain(logs / "b.log", "b\n");
  WritePlain(logs / "c.log", "c\n");
  SetModificationTime(logs / "a.log", 300);
  SetModificationTime(logs / "b.log", 100);
  SetModificationTime(logs / "c.log", 200);
  struct stat status;
  ASSERT_EQ(stat((logs / "b.log").c_str(), &status), 0);
  int64_t bTime = static_cast<int64_t>(status.st_mtime);

  RecordedServices::Quiet() = true;
  GrepLogSource sampled(c.ts, sstring(logs.string().c_str()), "*.log", false, false, false);
  EXPECT_EQ(sampled.GetTotalSize(), 6);
  EXPECT_EQ(ReadSource(&sampled), "b\nc\na\n");
  RecordedServices::Quiet() = false;

  MakeProfile({{"skip_most_recent_file", "true"}});
  GrepLogSource recentLeftOut(c.ts, sstring(logs.string().c_str()), "*.log", false, false, false);
  std::string data = ReadSource(&recentLeftOut);
  EXPECT_EQ(data.size(), 4u);
  EXPECT_EQ(data.find('b'), std::string::npos) << data;
  GrepLogSource single(c.ts, sstring(logs.string().c_str()), "b.log", false, false, false);
  EXPECT_EQ(ReadSource(&single), "");

  GrepLogSource rescanned(c.ts, sstring(logs.string().c_str()), "*.log", false, false, false);
  EXPECT_EQ(rescanned.RescanFiles(), bTime);
  fs::remove(logs / "b.log");
  EXPECT_EQ(rescanned.RescanFiles(), bTime);
  EXPECT_EQ(rescanned.matches.size(), 2u);
  WritePlain(logs / "d.log", "d\n");
  EXPECT_GT(rescanned.RescanFiles(), bTime);
}

// The members of an archive are one stream under the archive's name; names ending in
// capitals are decompressed too, and ".bz" is bzip2.
TEST_F(LocalSourceTest, ArchivesAndCompressedNamesInAnyCase) {
  std::string first(99, 'x');
  std::string second(199, 'y');
  WriteZip(logs / "pair.ZIP", {{"one.log", first + "\n"}, {"two.log", second + "\n"}});
  WriteGzip(logs / "upper.GZ", "gz upper\n");
  WriteBzip2(logs / "short.bz", {"bz short\n"});
  WriteBzip2(logs / "upper.BZ2", {"bz2 upper\n"});

  GrepLogSource archive(c.ts, sstring(logs.string().c_str()), "pair.ZIP", false, false, false);
  EXPECT_EQ(archive.GetTotalSize(), 300);
  EXPECT_EQ(ReadSource(&archive, 64), first + "\n" + second + "\n");
  EXPECT_EQ(RecordedServices::NewFiles(), (std::vector<std::string>{Path("pair.ZIP")}));
  EXPECT_STREQ(archive.GetCurrentFileName(), Path("pair.ZIP").c_str());

  for (const char* name : {"upper.GZ", "short.bz", "upper.BZ2"}) {
    GrepLogSource source(c.ts, sstring(logs.string().c_str()), name, false, false, false);
    std::string data = ReadSource(&source);
    EXPECT_TRUE(data == "gz upper\n" || data == "bz short\n" || data == "bz2 upper\n") << name << ": " << data;
  }
}

// A file that gave no byte is not recorded as processed; a plain file name that does
// not exist is an error unless empty sources are allowed; a wildcard that matches
// nothing is no error of the source.
TEST_F(LocalSourceTest, EmptyAndMissingFiles) {
  WritePlain(logs / "empty.log", "");
  WritePlain(logs / "full.log", "x\n");
  GrepLogSource source(c.ts, sstring(logs.string().c_str()), "*.log", false, false, false);
  EXPECT_EQ(ReadSource(&source), "x\n");
  EXPECT_FALSE(Processed(logs / "empty.log"));
  EXPECT_TRUE(Processed(logs / "full.log"));

  MakeProfile({});
  GrepLogSource missing(c.ts, sstring(logs.string().c_str()), "missing.log", false, false, false);
  EXPECT_EQ(RaisedMessage(c.ts, [&] { missing.Open(); }), "$lang_messages.ERROR_LOG_FILE_DOES_NOT_EXIST");
  EXPECT_EQ(RaisedText(c.ts, [&] { missing.Open(); }),
            "The log file '" + Path("missing.log") + "' does not exist");
  GrepLogSource nothing(c.ts, sstring(logs.string().c_str()), "*.none", false, false, false);
  EXPECT_EQ(ReadSource(&nothing), "");
  GrepLogSource noFolder(c.ts, sstring((scratch.path / "nowhere").c_str()), "x.log", false, false, false);
  EXPECT_EQ(RaisedMessage(c.ts, [&] { noFolder.Open(); }), "$lang_messages.ERROR_LOG_FILE_DOES_NOT_EXIST");

  ProgressMeter meter;
  c.ts->progressMeter = &meter;
  MakeProfile({{"allow_empty_log_source", "true"}});
  EXPECT_EQ(ReadSource(&missing), "");
  EXPECT_EQ(meter.warnings.count(sstring("NO_FILES_IN_LOG_SOURCE")), 1u);

  // A file that vanished after the scan is left out with a warning.
  WritePlain(logs / "gone.log", "gone\n");
  GrepLogSource vanishing(c.ts, sstring(logs.string().c_str()), "*.log", false, false, false);
  vanishing.Open();
  fs::remove(logs / "gone.log");
  EXPECT_EQ(ReadAll(&vanishing, 4096), "x\n");
  vanishing.Close();
  ASSERT_EQ(meter.warnings.count(sstring("WARNING_LOG_FILE_DOESNT_EXIST")), 1u);
  EXPECT_EQ(std::string(meter.warnings[sstring("WARNING_LOG_FILE_DOESNT_EXIST")].text),
            "The log file '" + Path("gone.log") + "' no longer exists; it was left out");
  c.ts->progressMeter = nullptr;
}

// A folder that cannot be listed fails the read (its files would be missed unseen)
// unless empty sources are allowed.
TEST_F(LocalSourceTest, AFolderThatCannotBeListed) {
  WritePlain(logs / "a.log", "a\n");
  GrepLogSource absent(c.ts, sstring((scratch.path / "nowhere").c_str()), "*.log", false, false, false);
  EXPECT_EQ(RaisedMessage(c.ts, [&] { absent.Open(); }), "$lang_messages.ERROR_READ_DIR_CONTENTS");
  MakeProfile({});
  EXPECT_EQ(RaisedText(c.ts, [&] { absent.Open(); }),
            "Could not read the contents of the folder '" + (scratch.path / "nowhere").string() +
                "' (No such file or directory)");
  ProgressMeter meter;
  c.ts->progressMeter = &meter;
  MakeProfile({{"allow_empty_log_source", "true"}});
  EXPECT_EQ(ReadSource(&absent), "");
  EXPECT_EQ(meter.warnings.count(sstring("CANT_OPEN_LOG_SOURCE_DIRECTORY")), 1u);
  c.ts->progressMeter = nullptr;

  // A subfolder that cannot be listed (folder permissions do not bind the superuser).
  if (geteuid() == 0) return;
  MakeProfile({});
  WritePlain(logs / "locked" / "b.log", "b\n");
  fs::permissions(logs / "locked", fs::perms::none);
  GrepLogSource locked(c.ts, sstring(logs.string().c_str()), "*.log", false, true, false);
  EXPECT_EQ(RaisedMessage(c.ts, [&] { locked.Open(); }), "$lang_messages.ERROR_READ_DIR_CONTENTS");
  fs::permissions(logs / "locked", fs::perms::owner_all);
}

// An update reads only what is new: data seen before is skipped, files read before are
// passed over by name when the profile says so, a rebuild reads everything again.
TEST_F(LocalSourceTest, UpdatesReadOnlyNewDataAndSkipProcessedNames) {
  WritePlain(logs / "a.log", "a1\na2\n");
  WriteGzip(logs / "b.log.gz", "b1\n");
  MakeProfile({{"skip_processed_filenames_on_update", "false"}});
  auto read = [&](bool skip) {
    GrepLogSource source(c.ts, sstring(logs.string().c_str()), "*", false, false, skip);
    return ReadSource(&source, 5);
  };
  std::string first = read(true);
  EXPECT_EQ(first.size(), std::string("a1\na2\nb1\n").size());
  EXPECT_TRUE(Processed(logs / "a.log"));
  EXPECT_TRUE(Processed(logs / "b.log.gz"));

  std::ofstream(logs / "a.log", std::ios::app) << "a3\n";
  WritePlain(logs / "c.log", "c1\n");
  std::string second = read(true);
  EXPECT_NE(second.find("a3\n"), std::string::npos) << second;
  EXPECT_NE(second.find("c1\n"), std::string::npos) << second;
  EXPECT_EQ(second.size(), 6u) << second;

  std::ofstream(logs / "a.log", std::ios::app) << "a4\n";
  MakeProfile({{"skip_processed_filenames_on_update", "true"}});
  LocalSourceRecords::Files().clear();
  EXPECT_EQ(read(true), "");
  EXPECT_TRUE(LocalSourceRecords::Files().empty());
  // A rebuild reads every file whole.
  std::string rebuilt = read(false);
  EXPECT_EQ(rebuilt.size(), std::string("a1\na2\na3\na4\nb1\nc1\n").size()) << rebuilt;
}

// Data that cannot be read to its end is an error (or, where empty sources are allowed,
// a warning after which the next file is read); the file is never recorded as
// processed.
TEST_F(LocalSourceTest, DamagedCompressedDataIsNeverTakenAsProcessed) {
  std::string text = NumberedLines("line", 4000);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;
  };
  std::vector<Case> cases = {
      {"cut.log.gz", [&](const fs::path& p) { WriteGzip(p, text); fs::resize_file(p, fs::file_size(p) / 2); }},
      {"cut.log.bz2", [&](const fs::path& p) { WriteBzip2(p, {text}); fs::resize_file(p, fs::file_size(p) / 2); }},
      {"damaged.zip",
       [&](const fs::path& p) {
         WriteZip(p, {{"m.log", text}});
         std::string bytes = ReadFileText(p);
         for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 16; i++) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
         WritePlain(p, bytes);
       }},
  };
  for (const Case& k : cases) {
    fs::remove_all(logs);
    fs::create_directories(logs);
    k.write(logs / k.name);
    MakeProfile({});
    GrepLogSource source(c.ts, sstring(logs.string().c_str()), k.name, false, false, false);
    std::string shown = RaisedText(c.ts, [&] { ReadSource(&source); });
    EXPECT_EQ(shown.rfind("Could not read the log file '" + Path(k.name) + "' to its end (", 0), 0u) << shown;
    EXPECT_FALSE(Processed(logs / k.name)) << k.name;
    source.Close();

    WritePlain(logs / "zz_next.log", "next\n");
    ProgressMeter meter;
    c.ts->progressMeter = &meter;
    MakeProfile({{"allow_empty_log_source", "true"}});
    GrepLogSource tolerant(c.ts, sstring(logs.string().c_str()), "*", false, false, false);
    std::string data = ReadSource(&tolerant);
    EXPECT_NE(data.find("next\n"), std::string::npos) << k.name;
    EXPECT_FALSE(Processed(logs / k.name)) << k.name;
    EXPECT_TRUE(Processed(logs / "zz_next.log")) << k.name;
    EXPECT_EQ(meter.warnings.count(sstring("CANT_READ_LOG_FILE")), 1u) << k.name;
    c.ts->progressMeter = nullptr;
  }
}

// The shared sample read through gzip gives exactly the bytes of its plain twin.
TEST_F(LocalSourceTest, SharedGzipSampleReadsLikeItsPlainTwin) {
  std::string dir = SharedLogsDir();
  fs::path folder = fs::path(dir) / "ncsa_combined";
  if (dir.empty() || !fs::exists(folder / "elastic_apache_logs_2015.log.gz") ||
      !fs::exists(folder / "elastic_apache_logs_2015.log"))
    GTEST_SKIP() << "the shared samples are absent: " << folder.string();
  GrepLogSource compressed(c.ts, sstring(folder.c_str()), "elastic_apache_logs_2015.log.gz", false, false, false);
  std::string viaGzip = ReadSource(&compressed, 1 << 20);
  GrepLogSource plain(c.ts, sstring(folder.c_str()), "elastic_apache_logs_2015.log", false, false, false);
  std::string viaPlain = ReadSource(&plain, 1 << 20);
  EXPECT_EQ(viaGzip.size(), fs::file_size(folder / "elastic_apache_logs_2015.log"));
  EXPECT_TRUE(viaGzip == viaPlain);
  EXPECT_TRUE(viaPlain == ReadFileText(folder / "elastic_apache_logs_2015.log"));
}

// The texts of the source: what is read, and the file being read.
TEST_F(LocalSourceTest, ReadingMessageAndProgressLabel) {
  WritePlain(logs / "access.log", "x\n");
  GrepLogSource literal(c.ts, sstring((logs.string() + "/").c_str()), "access.log", false, false, false);
  EXPECT_EQ(std::string(literal.GetReadingMessage().text),
            "Reading the log file 'access.log' in the folder '" + logs.string() + "/'");
  GrepLogSource wildcard(c.ts, sstring((logs.string() + "/").c_str()), "a$*.log", false, false, false);
  EXPECT_EQ(std::string(wildcard.GetReadingMessage().text),
            "Reading the log files matching '^[aA]\\$.*\\.[lL][oO][gG]$' in the folder '" + logs.string() + "/'");
  literal.Open();
  char buffer[16];
  literal.Read(buffer, 8);
  EXPECT_EQ(std::string(literal.GetProgressLabel().text), "Reading the log file " + Path("access.log"));
  literal.Close();
}

// The source's debug lines (letters l and U) name the files it opens, reads and records.
TEST_F(LocalSourceTest, DebugLinesNameTheFiles) {
  WriteGzip(logs / "a.log.gz", "gz\n");
  WriteBzip2(logs / "b.log.bz2", {"bz\n"});
  WritePlain(logs / "c.log", "");
  std::ostringstream trace;
  std::ostream* savedOutput = c.ts->outputStream;
  uint64_t savedFlags = c.ts->debugFlags;
  bool savedParsed = c.ts->debugFlagsParsed;
  c.ts->outputStream = &trace;
  c.ts->debugFlags = (1ULL << DebugCategoryOfLetter('l')) | (1ULL << DebugCategoryOfLetter('U'));
  c.ts->debugFlagsParsed = true;
  GrepLogSource source(c.ts, sstring(logs.string().c_str()), "*", false, false, false);
  std::string data = ReadSource(&source);
  c.ts->outputStream = savedOutput;
  c.ts->debugFlags = savedFlags;
  c.ts->debugFlagsParsed = savedParsed;
  EXPECT_EQ(data.size(), 6u);
  std::string text = trace.str();
  for (const std::string& expected :
       {"Opening the gzip-compressed log file '" + Path("a.log.gz") + "'",
        "Opening the bzip2-compressed log file '" + Path("b.log.bz2") + "'", "Opening file " + Path("c.log") + " for reading",
        "Reading the log file " + Path("a.log.gz"), "Marking as processed: " + Path("b.log.bz2"),
        "Not marking as processed: " + Path("c.log") + " because it is 0-length", std::string("GrepLogSource::Close()")}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

// An update passes over the data already processed by moving the file position where the
// file's bytes reach the reader unchanged, and reads it where they do not (compressed,
// converted, shorter than recorded, a skip ending inside a line). Either way it delivers
// exactly the appended part and counts the same bytes, read alone or within the
// multiple source the log reader uses.
TEST_F(LocalSourceTest, UpdatesSkipSeenDataBySeekingOrReading) {
  std::string old = NumberedLines("old", 3000);
  std::string added = NumberedLines("new", 40);
  std::string latin = "caf\xe9 ";
  auto compressed = [](const std::string& name) { return name.size() > 3 && name.substr(name.size() - 3) == ".gz"; };
  struct Case {
    const char* name;
    std::string first, second, expected;
    bool seeks;
    bool converts = false;
  };
  std::vector<Case> cases = {
      {"plain.log", old, old + added, added, true},
      {"bom.log", "\xEF\xBB\xBF" + old, "\xEF\xBB\xBF" + old + added, added, true},
      // The unfinished line was held back: the skip ends at the line end before it.
      {"partial.log", old + "half", old + "half line\n" + added, "half line\n" + added, true},
      // The LF of a CR LF read between its two bytes ends the line counted before.
      {"carriage.log", old + "x\r", old + "x\r\n" + added, added, true},
      {"shorter.log", old, old.substr(0, old.find('\n', 70000) + 1), "", false},
      {"packed.log.gz", old, old + added, added, false},
      {"latin.log", latin + old, latin + old + added, added, false, true},
  };
  ASSERT_EQ(old.substr(0, old.find('\n', 70000) + 1).back(), '\n');
  for (bool wrapped : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (wrapped ? " in a multiple source" : ""));
      ForgetSeenDataList();
      delete_ConfigNode(c.ts, databaseInfo);
      databaseInfo = new_ConfigNode_named(c.ts, nullptr, "database_info");
      RecordedServices::DatabaseInfo() = databaseInfo;
      std::vector<std::pair<const char*, const char*>> processing = {{"skip_processed_filenames_on_update", "false"}};
      if (k.converts) {
        processing.insert(processing.end(), {{"convert_log_data_charset", "true"},
                                             {"convert_log_data_from_charset", "ISO-8859-1"},
                                             {"convert_log_data_to_charset", "UTF-8"}});
      }
      MakeProfile(processing);
      fs::remove_all(logs);
      fs::create_directories(logs);
      auto write = [&](const std::string& data) {
        if (compressed(k.name)) WriteGzip(logs / k.name, data);
        else WritePlain(logs / k.name, data);
      };
      // One update: the data it delivered, and whether it moved the file position.
      auto update = [&](bool* seeked) {
        std::ostringstream trace;
        std::ostream* savedOutput = c.ts->outputStream;
        uint64_t savedFlags = c.ts->debugFlags;
        bool savedParsed = c.ts->debugFlagsParsed;
        c.ts->outputStream = &trace;
        c.ts->debugFlags = 1ULL << DebugCategoryOfLetter('l');
        c.ts->debugFlagsParsed = true;
        LocalSourceRecords::BytesRead() = 0;
        std::string data;
        auto* grep = new GrepLogSource(c.ts, sstring(logs.string().c_str()), "*", false, false, true);
        if (wrapped) {
          MultipleLogSource multiple(c.ts, {grep}, true);
          data = ReadSource(&multiple, 4096);
        } else {
          data = ReadSource(grep, 4096);
          delete grep;
        }
        c.ts->outputStream = savedOutput;
        c.ts->debugFlags = savedFlags;
        c.ts->debugFlagsParsed = savedParsed;
        *seeked = trace.str().find("by moving the file position") != std::string::npos;
        return data;
      };
      bool seeked = false;
      write(k.first);
      std::string built = update(&seeked);
      EXPECT_FALSE(seeked);
      write(k.second);
      int64_t size = static_cast<int64_t>(fs::file_size(logs / k.name));
      EXPECT_EQ(update(&seeked), k.expected);
      EXPECT_EQ(seeked, k.seeks);
      // Every byte of the file counts as read, skipped or not.
      if (!compressed(k.name)) {
        EXPECT_EQ(LocalSourceRecords::BytesRead(), size);
      }
      ASSERT_EQ(GetSeenDataList()->size(), 1u);
      int64_t processed = (*GetSeenDataList())[0].bytes_already_processed;
      if (std::string(k.name) == "plain.log" || std::string(k.name) == "shorter.log") {
        EXPECT_EQ(processed, size);
      }
      if (std::string(k.name) == "bom.log") {
        EXPECT_EQ(processed, size - 3);
      }
      // Nothing new: nothing delivered.
      EXPECT_EQ(update(&seeked), "");
    }
  }
}

// The last line of a plain file without a line end is held back (uncounted, for the next
// update) only while the file may still be written to: the newest file of the source,
// changed within log.processing.unfinished_line_wait_seconds (60 when not set). An older
// file, one that has rested that long and a compressed one end with their last line.
TEST_F(LocalSourceTest, AnUnfinishedLastLineWaitsOnlyWhileItsFileMayGrow) {
  auto writeAged = [&](const std::string& name, const std::string& data, int seconds) {
    if (name.size() > 3 && name.substr(name.size() - 3) == ".gz") {
      WriteGzip(logs / name, data);
    } else {
      WritePlain(logs / name, data);
    }
    fs::last_write_time(logs / name, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  };
  // The data of the files in listing order, each as the case says it ends.
  auto expected = [&](const std::vector<std::pair<std::string, std::string>>& ends) {
    std::string data;
    for (const std::string& name : ListingOrder(logs))
      for (const auto& [file, text] : ends)
        if (file == name) data += text;
    return data;
  };
  auto read = [&]() {
    GrepLogSource source(c.ts, sstring(logs.string().c_str()), "*", false, false, true);
    return ReadSource(&source);
  };
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> processing;
    int olderAge, newestAge;
    const char* newest;
    const char* newestDelivers;
  };
  const Case cases[] = {
      {"the newest file, just written", {}, 30, 5, "b.log", "b1\n"},
      {"the newest file, rested longer than the wait", {}, 300, 120, "b.log", "b1\nb2\n"},
      {"a wait set shorter", {{"unfinished_line_wait_seconds", "3"}}, 30, 5, "b.log", "b1\nb2\n"},
      {"a wait of 0", {{"unfinished_line_wait_seconds", "0"}}, 30, 0, "b.log", "b1\nb2\n"},
      {"a compressed newest file", {}, 30, 5, "b.log.gz", "b1\nb2\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ForgetSeenDataList();
    fs::remove_all(logs);
    fs::create_directories(logs);
    MakeProfile(k.processing);
    writeAged("a.log", "a1\na2", k.olderAge);
    writeAged(k.newest, "b1\nb2", k.newestAge);
    EXPECT_EQ(read(), expected({{"a.log", "a1\na2\n"}, {k.newest, k.newestDelivers}}));
  }
}
