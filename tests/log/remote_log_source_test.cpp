// The FTP, SFTP and HTTP log sources, built by the factory from log source entries and
// read against real servers: the same lines as the local-file source delivers from the
// same files, updates that deliver only new data, compressed files read from copies
// that do not outlive their reading, and what a server may say that is not believed.

#include "log/ftp_log_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "control/progress_meter.h"
#include "log/grep_log_source.h"
#include "log/http_log_source.h"
#include "log/log_source_factory.h"
#include "log/remote_test_support.h"
#include "log/sftp_session.h"
#include "web/password.h"

namespace fs = std::filesystem;

namespace {

const char kUserRemoteLogSourceTest[] = "loguser";
const char kPasswordRemoteLogSourceTest[] = "remote:pw$1";

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  std::sort(lines.begin(), lines.end());
  return lines;
}

void Append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

}  // namespace

class RemoteSourceTest : public LocalSourceTest {
 protected:
  void SetUp() override {
    LocalSourceTest::SetUp();
    entries = new_ConfigNode_named(c.ts, nullptr, "source");
  }
  void TearDown() override {
    delete_ConfigNode(c.ts, entries);
    LocalSourceTest::TearDown();
  }
  ConfigNode* Entry(const std::vector<std::pair<const char*, std::string>>& keys) {
    std::string name = std::to_string(entryCount++);
    ConfigNode* entry = entries->GetSubnode(c.ts, name.c_str(), false, false, true);
    for (const auto& [key, value] : keys) config_set_string(c.ts, entry, key, value.c_str());
    return entry;
  }
  std::unique_ptr<LogSource> Source(ConfigNode* entry, bool skipSeenData = true) {
    return std::unique_ptr<LogSource>(CreateLogSourceFromNode(c.ts, entry, skipSeenData, true));
  }
  ConfigNode* FTPEntry(const FTPTestServer& server, const std::string& path, bool passive, bool subfolders = false) {
    return Entry({{"type", "ftp"},
                  {"hostname", "ftp://" + std::string(kUserRemoteLogSourceTest) + ":" + kPasswordRemoteLogSourceTest + "@" + server.Address() + "/" + path},
                  {"pathname", ""},
                  {"pattern_is_regular_expression", "false"},
                  {"use_passive", passive ? "true" : "false"},
                  {"process_subdirectories", subfolders ? "true" : "false"}});
  }
  std::string ReadLocal(const fs::path& folder, const char* mask, bool subfolders = false) {
    GrepLogSource local(c.ts, sstring(folder.string().c_str()), mask, false, subfolders, false);
    return ReadSource(&local);
  }
  fs::path TempLogs() const { return scratch.path / "VedIvuzidarInfo" / "TempLogs"; }
  // The files left in TempLogs (folders it may keep do not count).
  std::vector<std::string> FilesInTempLogs() const {
    std::vector<std::string> files;
    for (const std::string& name : TreeOf(TempLogs()))
      if (!fs::is_directory(TempLogs() / name)) files.push_back(name);
    return files;
  }
  // Log files of every kind the remote sources read.
  void WriteLogTree(const fs::path& logs) {
    WritePlain(logs / "a.log", NumberedLines("plain", 40) + "an unfinished last line");
    WriteGzip(logs / "b.log.gz", NumberedLines("gzip", 300));
    WriteBzip2(logs / "c.log.bz2", {NumberedLines("bzip first", 20), NumberedLines("bzip second", 20)});
    WriteZip(logs / "d.log.zip", {{"m1.log", NumberedLines("zip one", 10)}, {"m2.log", NumberedLines("zip two", 10)}});
    WritePlain(logs / "notes.txt", "not a log\n");
    WritePlain(logs / "old" / "e.log", NumberedLines("old", 5));
    // a.log is the newest file and is being written to: its unfinished last line waits,
    // read locally as it is remotely.
    const auto now = fs::file_time_type::clock::now();
    for (const char* name : {"b.log.gz", "c.log.bz2", "d.log.zip", "notes.txt"})
      fs::last_write_time(logs / name, now - std::chrono::seconds(10));
    fs::last_write_time(logs / "a.log", now);
  }

  ConfigNode* entries = nullptr;
  int entryCount = 0;
};

// The main case: "ftp://user:pw@host:port/logs/<mask>" reads what the local source reads
// from the same files, for plain and compressed files, in passive and active mode; the
// downloaded copies are gone afterwards.
TEST_F(RemoteSourceTest, FTPDeliversWhatTheLocalSourceDelivers) {
  ScratchDir root;
  WriteLogTree(root.path / "logs");
  FTPTestServer server(root.str(), kUserRemoteLogSourceTest, kPasswordRemoteLogSourceTest);
  for (bool passive : {true, false}) {
    for (const char* mask : {"*.log", "*.log.gz", "*.log*"}) {
      SCOPED_TRACE(std::string(passive ? "passive " : "active ") + mask);
      std::string local = ReadLocal(root.path / "logs", mask);
      std::unique_ptr<LogSource> source = Source(FTPEntry(server, std::string("logs/") + mask, passive), false);
      std::string remote = ReadSource(source.get());
      EXPECT_FALSE(local.empty());
      EXPECT_EQ(SortedLines(remote), SortedLines(local));
      EXPECT_TRUE(FilesInTempLogs().empty());
    }
  }
  // Every file of the tree: plain, gzip, bzip2, zip.
  std::unique_ptr<LogSource> all = Source(FTPEntry(server, "logs/*.log*", true), false);
  all->Open();
  std::vector<std::string> names;
  for (const sstring& m : all->matches) names.push_back(m.text);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"logs/a.log", "logs/b.log.gz", "logs/c.log.bz2", "logs/d.log.zip"}));
  all->Close();
}

// Subfolders are walked where the listing reaches them when asked; a plain name that
// names a folder takes the files in it; a plain name is compared exactly.
TEST_F(RemoteSourceTest, FTPWalksSubfoldersAndPlainNames) {
  ScratchDir root;
  WriteLogTree(root.path / "logs");
  WritePlain(root.path / "logs" / "old" / "deeper" / "f.log", "deeper\n");
  WritePlain(root.path / "logs" / "A.log", "capital\n");
  FTPTestServer server(root.str(), kUserRemoteLogSourceTest, kPasswordRemoteLogSourceTest);
  struct Case {
    std::string path;
    bool subfolders;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"logs/*.log", false, {"logs/A.log", "logs/a.log"}},
      {"logs/*.log", true, {"logs/A.log", "logs/a.log", "logs/old/deeper/f.log", "logs/old/e.log"}},
      {"logs/a.log", false, {"logs/a.log"}},
      {"logs/old", false, {"logs/old/e.log"}},
      {"logs/old", true, {"logs/old/deeper/f.log", "logs/old/e.log"}},
  };
  for (const Case& k : cases) {
    std::unique_ptr<LogSource> source = Source(FTPEntry(server, k.path, true, k.subfolders), false);
    source->ShowMatches();
    std::vector<std::string> names;
    for (const sstring& m : source->matches) names.push_back(m.text);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, k.expected) << k.path << " " << k.subfolders;
    source->Close();
  }
}

// Updates: a grown file delivers its new lines only, an unchanged one nothing; a
// compressed file read before is skipped by its name without being fetched.
TEST_F(RemoteSourceTest, FTPUpdatesReadOnlyNewData) {
  MakeProfile({{"skip_processed_filenames_on_update", "true"}});
  ScratchDir root;
  fs::path logs = root.path / "logs";
  WritePlain(logs / "a.log", NumberedLines("first", 30));
  WriteGzip(logs / "b.log.gz", NumberedLines("gzip", 30));
  FTPTestServer server(root.str(), kUserRemoteLogSourceTest, kPasswordRemoteLogSourceTest);
  std::string first = ReadSource(Source(FTPEntry(server, "logs/*", true)).get());
  EXPECT_EQ(SortedLines(first), SortedLines(NumberedLines("first", 30) + NumberedLines("gzip", 30)));
  EXPECT_TRUE(Processed("logs/b.log.gz"));
  EXPECT_TRUE(Processed("logs/a.log"));
  Append(logs / "a.log", "a new line\n");
  MakeProfile({{"skip_processed_filenames_on_update", "false"}});
  EXPECT_EQ(ReadSource(Source(FTPEntry(server, "logs/*.log", false)).get()), "a new line\n");
  EXPECT_EQ(ReadSource(Source(FTPEntry(server, "logs/*.log", true)).get()), "");
  // By name, the processed compressed file is not even downloaded.
  MakeProfile({{"skip_processed_filenames_on_update", "true"}});
  DebugCapture capture(c.ts, "t");
  EXPECT_EQ(ReadSource(Source(FTPEntry(server, "logs/*.gz", true)).get()), "");
  EXPECT_EQ(capture.Text().find("Downloading compressed file"), std::string::npos);
}

// Listings from a hostile server: names with "/" or control characters, or ".." for a
// file, are left out with a warning and never fetched; a file the server refuses and a
// 7z archive are warnings, and the next file is read in the same call. Nothing is
// recorded for them.
TEST_F(RemoteSourceTest, FTPServerNamesAreNotTrusted) {
  MakeProfile({});
  std::string listing =
      "-rw-r--r-- 1 u g 10 Jan  5 12:34 ../../../escape.log\\r\\n"
      "-rw-r--r-- 1 u g 10 Jan  5 12:34 ..\\r\\n"
      "-rw-r--r-- 1 u g 10 Jan  5 12:34 tab\\tname.log\\r\\n"
      "drwxr-xr-x 2 u g 10 Jan  5 12:34 ..\\r\\n"
      "-rw-r--r-- 1 u g 10 Jan  5 12:34 refused.log\\r\\n"
      "-rw-r--r-- 1 u g 10 Jan  5 12:34 archive.7z\\r\\n"
      "-rw-r--r-- 1 u g 10 Jan  5 12:34 good.log\\r\\n";
  ScriptedFTPServer server(Joined(
      LoginSteps(),
      {"expect", "send 250 OK", "expect", "pasv", "expect", "send 150 Listing", "data " + listing, "send 226 Done",
       // refused.log, under both names
       "expect", "pasv", "expect", "send 550 Permission denied", "expect", "pasv", "expect", "send 550 Denied",
       // good.log
       "expect", "pasv", "expect", "send 150 Sending", "data good line\\n", "send 226 Done", "expect",
       "send 221 Goodbye"}));
  ConfigNode* entry = Entry({{"type", "ftp"},
                             {"hostname", server.Address()},
                             {"username", kUserRemoteLogSourceTest},
                             {"password", kPasswordRemoteLogSourceTest},
                             {"pathname", "logs/*"},
                             {"pattern_is_regular_expression", "false"},
                             {"use_passive", "true"}});
  DebugCapture capture(c.ts, "e");
  std::unique_ptr<LogSource> source = Source(entry);
  source->Open();
  std::vector<std::string> names;
  for (const sstring& m : source->matches) names.push_back(m.text);
  EXPECT_EQ(names, (std::vector<std::string>{"logs/refused.log", "logs/archive.7z", "logs/good.log"}));
  EXPECT_EQ(ReadAll(source.get(), 99), "good line\n");
  source->Close();
  std::string warnings = capture.Text();
  for (const std::string& expected :
       {std::string("The server listed an entry named '../../../escape.log' in the folder 'logs'"),
        std::string("The server listed an entry named '..' in the folder 'logs'"),
        std::string("The server listed an entry named 'tab?name.log' in the folder 'logs'"),
        std::string("Could not read the log file 'logs/refused.log'; it was left out"),
        std::string("The log file 'logs/archive.7z' is a 7z archive, which cannot be read; it was left out")}) {
    EXPECT_NE(warnings.find(expected), std::string::npos) << expected << "\n" << warnings;
  }
  EXPECT_FALSE(Processed("logs/refused.log"));
  EXPECT_TRUE(Processed("logs/good.log"));
  std::vector<std::string> commands = server.Commands();
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](const std::string& s) { return s.rfind("RETR", 0) == 0; }),
            3);
}

// No matching file: an error naming the folder and the mask; only a warning when the
// profile allows empty sources; nothing while matches are only being shown or without
// a profile.
TEST_F(RemoteSourceTest, NoMatchingFiles) {
  ScratchDir root;
  WritePlain(root.path / "logs" / "a.txt", "text\n");
  FTPTestServer server(root.str(), kUserRemoteLogSourceTest, kPasswordRemoteLogSourceTest);
  MakeProfile({});
  EXPECT_EQ(RaisedText(c.ts, [&] { Source(FTPEntry(server, "logs/*.log", true))->Open(); }),
            "No file in the folder 'logs' matches '*.log'");
  MakeProfile({{"allow_empty_log_source", "true"}});
  EXPECT_EQ(ReadSource(Source(FTPEntry(server, "logs/*.log", true)).get()), "");
  MakeProfile({});
  LogSourceServices services = GetLogSourceServices();
  services.getRequestVariable = [](ThreadStruct*, const char* name) {
    return sstring(std::string(name) == "showmatches" ? "1" : "");
  };
  LogSourceServices before = SetLogSourceServices(services);
  EXPECT_EQ(ReadSource(Source(FTPEntry(server, "logs/*.log", true)).get()), "");
  SetLogSourceServices(before);
  delete_ConfigNode(c.ts, c.gs->currentProfile);
  c.gs->currentProfile = nullptr;
  EXPECT_EQ(ReadSource(Source(FTPEntry(server, "logs/*.log", true)).get()), "");
}

// A compressed copy lies in TempLogs, readable by its owner only and named without the
// remote name, while it is read; it is gone once the file has been read.
TEST_F(RemoteSourceTest, DownloadedCopiesAreOwnerOnlyAndShortLived) {
  ScratchDir root;
  fs::create_directories(root.path / "logs");
  WriteGzip(root.path / "logs" / "x:y.log.gz", NumberedLines("copy", 2000));
  FTPTestServer server(root.str(), kUserRemoteLogSourceTest, kPasswordRemoteLogSourceTest);
  std::unique_ptr<LogSource> source = Source(FTPEntry(server, "logs/*", true), false);
  auto* ftp = dynamic_cast<FTPFileLogSource*>(source.get());
  ASSERT_NE(ftp, nullptr);
  source->Open();
  std::vector<char> buffer(1001);
  int64_t n = source->Read(buffer.data(), 1000);
  EXPECT_GT(n, 0);
  std::vector<std::string> files = FilesInTempLogs();
  ASSERT_EQ(files.size(), 1u);
  std::string copy = (TempLogs() / files[0]).string();
  EXPECT_EQ(std::string(ftp->tempPathname.text), copy);
  EXPECT_EQ(fs::path(copy).filename().string().rfind("copy-", 0), 0u) << copy;
  EXPECT_EQ(fs::path(copy).extension().string(), ".gz");
  EXPECT_EQ(ModeOf(copy), 0600);
  std::string rest = ReadAll(source.get(), 1000);
  EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(n)) + rest, NumberedLines("copy", 2000));
  EXPECT_TRUE(FilesInTempLogs().empty());
  source->Close();
  EXPECT_TRUE(FilesInTempLogs().empty());
}

// The factory builds the remote kinds from entries and URLs; the password stays in its
// stored form until the login and never shows in messages.
TEST_F(RemoteSourceTest, TheFactoryBuildsRemoteSources) {
  std::unique_ptr<LogSource> ftp = Source(Entry({{"type", "sftp"},
                                                 {"hostname", "sftp://ann:se/cr@t@host.example:2222/var/log/*.log"},
                                                 {"pathname", ""},
                                                 {"pattern_is_regular_expression", "false"},
                                                 {"process_subdirectories", "true"}}));
  auto* remote = dynamic_cast<FTPFileLogSource*>(ftp.get());
  ASSERT_NE(remote, nullptr);
  EXPECT_TRUE(remote->isSftp);
  EXPECT_STREQ(remote->hostname.text, "host.example:2222");
  EXPECT_STREQ(remote->username.text, "ann");
  EXPECT_STREQ(remote->password.text, "se/cr@t");
  EXPECT_STREQ(remote->directory.text, "var/log");
  EXPECT_STREQ(remote->fileMask.text, "*.log");
  EXPECT_TRUE(remote->processSubdirectories);
  EXPECT_FALSE(remote->usePassive);
  EXPECT_TRUE(remote->read_state.skip_seen_data);
  EXPECT_EQ(remote->GetTotalSize(), 0.0);

  std::unique_ptr<LogSource> http =
      Source(Entry({{"type", "http"}, {"hostname", "http://www.example.com:8080/logs/a.log"}, {"pathname", ""}}), false);
  auto* web = dynamic_cast<HTTPLogSource*>(http.get());
  ASSERT_NE(web, nullptr);
  EXPECT_STREQ(web->hostname.text, "www.example.com:8080");
  EXPECT_STREQ(web->pathname.text, "/logs/a.log");
  EXPECT_STREQ(web->FileName().text, "/a.log");
  EXPECT_EQ(web->GetTotalSize(), -1.0);
  EXPECT_FALSE(web->read_state.skip_seen_data);

  // A stored password is decoded for the login only: the server sees the secret.
  ScriptedFTPServer server({"send 220 ready", "expect", "send 331 Password", "expect", "send 530 No"});
  std::string stored = encode_stored_password(c.ts, "the secret").text;
  std::unique_ptr<LogSource> scrambled = Source(Entry({{"type", "ftp"},
                                                       {"hostname", server.Address()},
                                                       {"username", "u"},
                                                       {"password", stored},
                                                       {"pathname", "logs/*.log"},
                                                       {"pattern_is_regular_expression", "false"}}));
  std::string raised = RaisedText(c.ts, [&] { scrambled->Open(); });
  EXPECT_EQ(raised.find("secret"), std::string::npos) << raised;
  EXPECT_EQ(server.Commands().at(1), "PASS the secret");
}

// SFTP: the same lines as the local source, updates that read only new data, and a
// server whose host key changed is refused.
TEST_F(RemoteSourceTest, SFTPDeliversTheLogsOfAKnownServerOnly) {
  SSHTestServer server("ssh pw", "password");
  if (!server.Usable()) GTEST_SKIP() << "no private SSH server: " << server.SkipReason();
  MakeProfile({});
  config_set_string(c.ts, c.gs->currentProfile, "network.accept_new_ssh_host_keys", "true");
  ScratchDir root;
  fs::path logs = root.path / "logs";
  WriteLogTree(logs);
  auto entry = [&](const char* mask) {
    return Entry({{"type", "sftp"},
                  {"hostname", server.Address()},
                  {"username", CurrentUserName()},
                  {"password", encode_stored_password(c.ts, "ssh pw").text},
                  {"pathname", (logs / mask).string()},
                  {"pattern_is_regular_expression", "false"}});
  };
  EXPECT_EQ(SortedLines(ReadSource(Source(entry("*.log*"), false).get())), SortedLines(ReadLocal(logs, "*.log*")));
  EXPECT_TRUE(FilesInTempLogs().empty());

  // Updates.
  ReadSource(Source(entry("a.log")).get());
  Append(logs / "a.log", " now finished\nand one more\n");
  EXPECT_EQ(ReadSource(Source(entry("a.log")).get()), "an unfinished last line now finished\nand one more\n");
  EXPECT_EQ(ReadSource(Source(entry("a.log")).get()), "");

  server.ChangeHostKey();
  EXPECT_EQ(RaisedMessage(c.ts, [&] { Source(entry("*.log"))->Open(); }), "$lang_messages.ERROR_SSH_HOST_KEY_CHANGED");
}

// HTTP: the served log as it is (its last line too), a compressed log through its copy,
// and updates that deliver only what was appended.
TEST_F(RemoteSourceTest, HTTPDeliversTheServedLog) {
  ScratchDir root;
  fs::path logs = root.path / "logs";
  std::string plain = NumberedLines("web", 100) + "last line without end";
  WritePlain(logs / "access.log", plain);
  WriteGzip(logs / "access.log.gz", NumberedLines("web gzip", 500));
  HTTPTestServer server(root.str());
  auto entry = [&](const char* name) {
    return Entry({{"type", "http"}, {"hostname", "http://" + server.Address() + "/logs/" + name}, {"pathname", ""}});
  };
  EXPECT_EQ(ReadSource(Source(entry("access.log"), false).get()), plain + "\n");
  EXPECT_EQ(RecordedServices::NewFiles(), std::vector<std::string>{"/access.log"});
  EXPECT_EQ(ReadSource(Source(entry("access.log.gz"), false).get()), NumberedLines("web gzip", 500));
  EXPECT_TRUE(FilesInTempLogs().empty());
  EXPECT_EQ(RaisedText(c.ts, [&] { Source(entry("missing.log"))->Open(); }),
            "No such file /logs/missing.log on server: server said \"HTTP/1.0 404 File not found\"");

  // Updates.
  WritePlain(logs / "grows.log", NumberedLines("grows", 10));
  ReadSource(Source(entry("grows.log")).get());
  Append(logs / "grows.log", "appended\n");
  EXPECT_EQ(ReadSource(Source(entry("grows.log")).get()), "appended\n");
  EXPECT_EQ(ReadSource(Source(entry("grows.log")).get()), "");
}

// A transfer the server aborts is an error naming the file, and the file is not
// recorded as processed (the next update reads it again).
TEST_F(RemoteSourceTest, AnAbortedTransferIsAnError) {
  MakeProfile({});
  ScriptedFTPServer server(Joined(
      LoginSteps(),
      {"expect", "send 250 OK", "expect", "pasv", "expect", "send 150 Listing",
       "data -rw-r--r-- 1 u g 10 Jan  5 12:34 a.log\\r\\n-rw-r--r-- 1 u g 10 Jan  5 12:34 b.log\\r\\n", "send 226 Done",
       "expect", "pasv", "expect", "send 150 Sending", "data partial line\\n",
       "send 426 Connection closed; transfer aborted"}));
  std::unique_ptr<LogSource> source = Source(Entry({{"type", "ftp"},
                                                    {"hostname", server.Address()},
                                                    {"username", kUserRemoteLogSourceTest},
                                                    {"password", kPasswordRemoteLogSourceTest},
                                                    {"pathname", "logs/*.log"},
                                                    {"pattern_is_regular_expression", "false"},
                                                    {"use_passive", "true"}}));
  source->Open();
  std::string raised = RaisedText(c.ts, [&] { ReadAll(source.get(), 100); });
  EXPECT_EQ(raised.rfind("Could not read the log file 'logs/a.log' to its end (Unexpected response from the FTP server: "
                         "'426 Connection closed; transfer aborted",
                         0),
            0u)
      << raised;
  source->Close();
  EXPECT_FALSE(Processed("logs/a.log"));
}

// The reading step of an FTP source counts files: its total is the number of matches,
// its position the index of the file being read.
TEST_F(RemoteSourceTest, ProgressCountsFiles) {
  ScratchDir root;
  WriteLogTree(root.path / "logs");
  FTPTestServer server(root.str(), kUserRemoteLogSourceTest, kPasswordRemoteLogSourceTest);
  ProgressMeter meter;
  c.ts->progressMeter = &meter;
  std::unique_ptr<LogSource> source = Source(FTPEntry(server, "logs/*.log*", true), false);
  source->Open();
  EXPECT_EQ(RecordedServices::Steps(), std::vector<std::string>{"start reading_log_data 4"});
  std::vector<char> buffer(101);
  std::vector<double> positions;
  for (int64_t n; (n = source->Read(buffer.data(), 100)) > 0;) {
    if (positions.empty() || positions.back() != meter.GetPosition()) positions.push_back(meter.GetPosition());
  }
  source->Close();
  c.ts->progressMeter = nullptr;
  EXPECT_EQ(positions, (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(RecordedServices::Steps().back(), "finish reading_log_data");
}
