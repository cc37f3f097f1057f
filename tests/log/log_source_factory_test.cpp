// The log-source factory: the entries of log.source into sources, local pathnames into
// folders and masks, URLs into their parts.

#include "log/log_source_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/odbc_log_source.h"
#include "log/grep_log_source.h"
#include "log/local_source_test_support.h"
#include "log/multiple_log_source.h"
#include "log/stream_log_sources.h"
#include "log/subprocess_log_source.h"

class LogSourceFactoryTest : public LocalSourceTest {
 protected:
  void SetUp() override {
    LocalSourceTest::SetUp();
    sources = new_ConfigNode_named(c.ts, nullptr, "source");
  }
  void TearDown() override {
    delete_ConfigNode(c.ts, sources);
    LocalSourceTest::TearDown();
  }
  // Adds entry <name> with the given keys.
  ConfigNode* Entry(const char* name, const std::vector<std::pair<const char*, std::string>>& keys) {
    ConfigNode* entry = sources->GetSubnode(c.ts, name, false, false, true);
    for (const auto& [key, value] : keys) config_set_string(c.ts, entry, key, value.c_str());
    return entry;
  }
  ConfigNode* Local(const char* name, const std::string& pathname, const char* disabled = "false") {
    return Entry(name, {{"type", "local"},
                        {"pathname", pathname},
                        {"process_subdirectories", "false"},
                        {"pattern_is_regular_expression", "false"},
                        {"disabled", disabled}});
  }
  ConfigNode* sources = nullptr;
};

// Enabled entries become the children, numbered by their entries' places (as a build
// declares its reading steps); a list of disabled entries gives a source without
// children, a node without entries none at all.
TEST_F(LogSourceFactoryTest, EnabledEntriesBecomeNumberedChildren) {
  EXPECT_EQ(CreateLogSource(c.ts, sources, false), nullptr);
  EXPECT_EQ(RaisedMessage(c.ts, [&] { CreateLogSource(c.ts, nullptr, false); }), "$lang_messages.ERROR_INTERNAL_MISC");

  WritePlain(logs / "a.log", "a\n");
  WritePlain(logs / "b.log", "b\n");
  Local("0", Path("missing.log"), "true");
  Local("1", Path("a.log"));
  Local("2", Path("b.log"));
  std::unique_ptr<MultipleLogSource> multiple(CreateLogSource(c.ts, sources, true));
  ASSERT_NE(multiple, nullptr);
  ASSERT_EQ(multiple->children.size(), 2u);
  EXPECT_EQ(multiple->children[0]->part_number, 1);
  EXPECT_EQ(multiple->children[1]->part_number, 2);
  EXPECT_TRUE(multiple->read_state.skip_seen_data);
  EXPECT_TRUE(multiple->children[1]->read_state.skip_seen_data);
  EXPECT_NE(dynamic_cast<GrepLogSource*>(multiple->children[0]), nullptr);
  EXPECT_EQ(ReadSource(multiple.get()), "a\nb\n");

  config_set_string(c.ts, sources, "1.disabled", "true");
  config_set_string(c.ts, sources, "2.disabled", "true");
  std::unique_ptr<MultipleLogSource> none(CreateLogSource(c.ts, sources, false));
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->children.empty());
}

// Folder and mask of local and remote pathnames.
TEST_F(LogSourceFactoryTest, PathnamesSplitIntoFolderAndMask) {
  struct LocalCase {
    std::string pathname;
    const char* mask;
    bool regular;
    std::string directory;
    std::string pattern;
  };
  std::string dir = logs.string();
  std::vector<LocalCase> locals = {
      {dir, "", false, dir + "/", "*"},
      {dir + "/ex*.log", "", false, dir + "/", "ex*.log"},
      {"access.log", "", false, ".", "access.log"},
      {dir, "*.gz", false, dir + "/", "*.gz"},
      {"logs\\2024\\ex*.log", "", false, "logs/2024/", "ex*.log"},
      {"/var/log/access\\.log$", "", true, "/var/log/", "access\\.log$"},
  };
  for (const LocalCase& k : locals) {
    sstring directory, pattern;
    SplitLocalLogPathname(c.ts, sstring(k.pathname.c_str()), sstring(k.mask), k.regular, &directory, &pattern);
    EXPECT_EQ(std::string(directory.text), k.directory) << k.pathname;
    EXPECT_EQ(std::string(pattern.text), k.pattern) << k.pathname;
  }
  struct Remote {
    const char* pathname;
    const char* mask;
    const char* directory;
    const char* pattern;
  };
  for (const Remote& k : std::vector<Remote>{{"pub/logs/", "", "pub", "logs"},
                                             {"/access.log", "", "/", "access.log"},
                                             {"access.log", "", ".", "access.log"},
                                             {"/var/log", "*.log", "/var/log", "*.log"},
                                             {"", "*.log", "/", "*.log"}}) {
    sstring directory, pattern;
    SplitRemoteLogPathname(sstring(k.pathname), sstring(k.mask), &directory, &pattern);
    EXPECT_STREQ(directory.text, k.directory) << k.pathname;
    EXPECT_STREQ(pattern.text, k.pattern) << k.pathname;
  }
}

// A pathname with an expression is expanded when it comes from the profile, and taken
// literally when an entry is built from anything else.
TEST_F(LogSourceFactoryTest, ExpressionsInPathnamesOnlyFromTheConfiguration) {
  WritePlain(logs / "log42.log", "expanded\n");
  Local("0", logs.string() + "/log{= 40 + 2 =}.log");
  std::unique_ptr<MultipleLogSource> multiple(CreateLogSource(c.ts, sources, false));
  EXPECT_EQ(ReadSource(multiple.get()), "expanded\n");

  std::unique_ptr<LogSource> literal(CreateLogSourceFromNode(c.ts, sources->GetSubnodeByNumber(c.ts, 0), false));
  auto* grep = dynamic_cast<GrepLogSource*>(literal.get());
  ASSERT_NE(grep, nullptr);
  EXPECT_STREQ(grep->literalName.text, "log{= 40 + 2 =}.log");
  EXPECT_EQ(ReadSource(literal.get()), "");
}

// Missing keys and unknown types raise clear errors.
TEST_F(LogSourceFactoryTest, BadEntriesRaise) {
  ConfigNode* noSubfolders = Entry("0", {{"type", "local"}, {"pathname", "x.log"}, {"pattern_is_regular_expression", "false"}});
  EXPECT_NE(RaisedText(c.ts, [&] { CreateLogSourceFromNode(c.ts, noSubfolders, false); }).find("process_subdirectories"),
            std::string::npos);
  ConfigNode* bogus = Entry("1", {{"type", "bo$gus"}});
  EXPECT_EQ(RaisedText(c.ts, [&] { CreateLogSourceFromNode(c.ts, bogus, false); }), "Unknown log source type 'bo$gus'");
  // A command entry without its command is refused like any other missing key.
  ConfigNode* noCommand = Entry("2", {{"type", "command"}});
  EXPECT_NE(RaisedText(c.ts, [&] { CreateLogSourceFromNode(c.ts, noCommand, false); }).find("command"),
            std::string::npos);
  // A failing entry fails the whole list.
  Local("4", Path("a.log"));
  EXPECT_NE(RaisedText(c.ts, [&] { CreateLogSource(c.ts, sources, false); }), "<nothing raised>");
}

// The command, standard-input, ODBC and subprocess entries give their sources with the
// entry's values; only the subprocess source never skips seen data.
TEST_F(LogSourceFactoryTest, StreamQueryAndSubprocessEntriesBuildTheirSources) {
  std::unique_ptr<LogSource> command(
      CreateLogSourceFromNode(c.ts, Entry("0", {{"type", "command"}, {"command", "printf 'a\\n'"}}), true));
  auto* commandSource = dynamic_cast<CommandLogSource*>(command.get());
  ASSERT_NE(commandSource, nullptr);
  EXPECT_STREQ(commandSource->command.text, "printf 'a\\n'");
  EXPECT_TRUE(commandSource->read_state.skip_seen_data);
  std::unique_ptr<LogSource> input(CreateLogSourceFromNode(c.ts, Entry("1", {{"type", "stdin"}}), true));
  ASSERT_NE(dynamic_cast<StdinLogSource*>(input.get()), nullptr);
  EXPECT_TRUE(input->read_state.skip_seen_data);
  std::unique_ptr<LogSource> odbc(CreateLogSourceFromNode(c.ts,
                                                          Entry("2", {{"type", "odbc"},
                                                                      {"query", "SELECT 1"},
                                                                      {"server.dsn", "d"},
                                                                      {"server.username", "u"},
                                                                      {"server.password", "p"},
                                                                      {"server.type", "odbc_mysql"},
                                                                      {"server.database_name", "db"}}),
                                                          false));
  auto* odbcSource = dynamic_cast<ODBCLogSource*>(odbc.get());
  ASSERT_NE(odbcSource, nullptr);
  EXPECT_STREQ(odbcSource->query.text, "SELECT 1");
  EXPECT_STREQ(odbcSource->dsn.text, "d");
  EXPECT_STREQ(odbcSource->server_type.text, "odbc_mysql");
  EXPECT_STREQ(odbcSource->database_name.text, "db");
  std::unique_ptr<LogSource> subprocess(
      CreateLogSourceFromNode(c.ts, Entry("3", {{"type", "subprocess"}, {"directory", "/tmp/buffers"}}), true));
  auto* subprocessSource = dynamic_cast<SubprocessLogSource*>(subprocess.get());
  ASSERT_NE(subprocessSource, nullptr);
  EXPECT_STREQ(subprocessSource->data_file_path.text, "/tmp/buffers/logdata.log");
  EXPECT_STREQ(subprocessSource->end_marker_path.text, "/tmp/buffers/no_more_log_data");
  EXPECT_STREQ(subprocessSource->cancel_marker_path.text, "/tmp/buffers/cancel");
  EXPECT_FALSE(subprocessSource->read_state.skip_seen_data);
}

// URLs: user, password (which may hold "/"), host with port and path; an http path
// begins with "/"; without a user part the account is the anonymous one; passwords
// never reach a message.
TEST_F(LogSourceFactoryTest, URLsSplitIntoTheirParts) {
  ConfigNode* entry = Entry("0", {{"type", "ftp"}, {"hostname", "h"}, {"pathname", "old/path"}});
  LogSourceURLParts ftp = ParseLogSourceURL(c.ts, entry, sstring("ftp://joe:se/cr@t@ftp.example.com:2121/logs/a.log"));
  EXPECT_STREQ(ftp.type.text, "ftp");
  EXPECT_STREQ(ftp.username.text, "joe");
  EXPECT_STREQ(ftp.password.text, "se/cr@t");
  EXPECT_STREQ(ftp.hostname.text, "ftp.example.com:2121");
  EXPECT_STREQ(ftp.pathname.text, "logs/a.log");
  // The entry keeps what it had.
  EXPECT_STREQ(config_get_string(c.ts, entry, "hostname"), "h");

  LogSourceURLParts http = ParseLogSourceURL(c.ts, entry, sstring("http://www.example.com/logs/a.log"));
  EXPECT_STREQ(http.type.text, "http");
  EXPECT_STREQ(http.pathname.text, "/logs/a.log");
  EXPECT_STREQ(http.username.text, "ftp");
  EXPECT_STREQ(http.password.text, "anonymous@example.com");

  LogSourceURLParts sftp = ParseLogSourceURL(c.ts, entry, sstring("sftp://ann:pw@host"));
  EXPECT_STREQ(sftp.type.text, "sftp");
  EXPECT_STREQ(sftp.hostname.text, "host");
  EXPECT_STREQ(sftp.username.text, "ann");
  EXPECT_STREQ(sftp.pathname.text, "old/path");
  LogSourceURLParts bare = ParseLogSourceURL(c.ts, entry, sstring("ftp://host:21"));
  EXPECT_STREQ(bare.hostname.text, "host:21");
  EXPECT_STREQ(bare.pathname.text, "old/path");

  EXPECT_EQ(RaisedText(c.ts, [&] { ParseLogSourceURL(c.ts, entry, sstring("gopher://joe:secret@h/x")); }),
            "Unknown protocol in URL: gopher://****@h/x");
  EXPECT_EQ(RaisedText(c.ts, [&] { ParseLogSourceURL(c.ts, entry, sstring("ftp://joesecret@h/x")); }),
            "The URL 'ftp://****@h/x' is not of the form ftp://user:password@host/path");
}
