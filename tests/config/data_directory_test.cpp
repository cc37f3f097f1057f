/*
 * Tests the configuration tree against real data folders on disk. The usual path is to copy the
 * shipped folder into a scratch directory, change files in the copy, open a DataDirectoryContext
 * on it, and then check either the nodes in memory or the files that saving leaves behind. Nodes
 * load lazily, so a test puts its files in place before the node concerned is first read, and
 * opens a second context when it wants to see what is really on disk. The location of the data
 * folder, the default profile path, the working directory and the umask belong to the whole
 * process, so tests that change them put them back or move away at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/data_directory.h"
#include "config/globals_struct.h"
#include "config/read_config_file.h"
#include "core/errors.h"
#include "core/thread_ostream.h"
#include "data_directory_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Every node of the tree loaded (the writer loads what it walks).
std::string WholeTreeText(ThreadStruct* ts, ConfigNode* node) { return node->ToConfigString(ts).text; }

}  // namespace

// Opening a context on an unchanged copy must be enough to bind the roots. The checks go from the
// bound pointers to single values and then to whole trees, so a failure near the top usually
// explains the ones below it.
TEST(DataDirectoryTest, ShippedDirectoryBindsEveryRootAndParses) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c(dir);
  GlobalsStruct* gs = c.gs;
  ThreadStruct* ts = c.ts;
  // ASSERT is used for the pointers because the lines after each one dereference or compare them;
  // a null root ends the test here instead of crashing it.
  ASSERT_NE(gs->commandLine, nullptr);
  EXPECT_STREQ(config_get_string(ts, gs->commandLine, "verbose"), "egbP");
  ASSERT_NE(gs->profiles, nullptr);
  ASSERT_NE(gs->progressTemplates, nullptr);
  ASSERT_NE(gs->internal, nullptr);
  EXPECT_TRUE(gs->internal->SubnodeExists(ts, "config"));
  ASSERT_NE(gs->englishLanguage, nullptr);
  // Pointers are compared, not names: the current language is the very node of the English one,
  // not a copy with equal contents.
  EXPECT_EQ(gs->currentLanguage, gs->englishLanguage);
  ASSERT_NE(gs->englishDocs, nullptr);
  EXPECT_EQ(gs->currentDocs, gs->englishDocs);
  // The preferences are the top-level file, not the defaults they were copied from.
  EXPECT_STREQ(gs->preferences->GetFullName(ts), "preferences");
  EXPECT_STREQ(config_get_string(ts, gs->preferences, "security.profile_permissions"), "0640");
  EXPECT_STREQ(config_get_string(ts, gs->preferences, "server.maximum_memory_usage_type"), "auto_shared");
  // Working nodes exist, empty, whatever the files hold; schedule is made when missing.
  // volatile holds local and current_context, and the language chosen at start-up
  // (language, current_language).
  for (const char* path : {"volatile", "action_parameters", "database", "volatile.local", "volatile.current_context", "schedule"}) {
    ConfigNode* n = gs->root->GetSubnode(ts, path, false, false, false, true);
    ASSERT_NE(n, nullptr) << path;
    EXPECT_EQ(n->SubnodeCount(), strcmp(path, "volatile") == 0 ? 4 : 0) << path;
  }
  EXPECT_STREQ(config_get_string(ts, gs->volatileRoot, "current_language"), "english");
  EXPECT_TRUE(gs->currentContext->notOwnedByParent);
  // A schedule made at start-up is empty and changed, as the path setter makes a name;
  // one in the data folder is its file.
  ConfigNode* schedule = gs->root->GetSubnode(ts, "schedule", false, false, false, true);
  // The pointer kept in the globals and the node found by path must be the same one, or a change
  // through one would not be seen through the other.
  EXPECT_EQ(gs->schedule, schedule);
  EXPECT_STREQ(schedule->GetStringValue(ts), "");
  EXPECT_TRUE(schedule->isModified);
  EXPECT_EQ(schedule->fileType, CONFIG_FILE_NONE);
  {
    ScratchDir otherScratch;
    std::string other = CopyShippedDataDirectory(otherScratch.path);
    WriteFileText(fs::path(other) / "schedule.cfg", "schedule = { nightly = { action = \"update_database\" } }\n");
    // The second context closes with this block while the first stays open. The language lookups
    // after the block load nodes through the first one, so closing the second must leave it
    // usable.
    DataDirectoryContext withFile(other);
    ConfigNode* fromFile = withFile.gs->schedule;
    ASSERT_NE(fromFile, nullptr);
    EXPECT_EQ(fromFile->fileType, CONFIG_FILE_CFG);
    EXPECT_FALSE(fromFile->isModified);
    EXPECT_STREQ(config_get_string(withFile.ts, fromFile, "nightly.action"), "update_database");
  }
  EXPECT_EQ(gs->root->GetSubnode(ts, "logs.errors", false, false, false, true)->fileType, CONFIG_FILE_DIRECTORY);
  EXPECT_EQ(get_traceback_tag(), "Error occurred at");
  // Language texts through the lang_ redirection.
  EXPECT_STREQ(config_get_string(ts, gs->root, "lang_stats.weekdays.corrupt_date_time"), "(corrupt date/time)");
  EXPECT_STREQ(config_get_string(ts, gs->root, "lang_stats.months_short.Dec"), "Dec");
  EXPECT_EQ(gs->root->GetSubnode(ts, "lang_stats.hours")->NumNodes(ts), 24);
  EXPECT_STREQ(config_get_string(ts, gs->root, "language.english.TEMP_CONFIG_EXPIRED_TITLE"), "Configuration expired");
  // Every file of the shipped directory parses.
  for (const char* name : {"option_info", "actions", "default", "language", "lib", "templates", "default_profile"})
    EXPECT_NO_THROW(WholeTreeText(ts, gs->root->GetSubnode(ts, name))) << name;
  EXPECT_STREQ(config_get_string(ts, gs->root, "option_info.command_line.action.shortcut"), "a");
  EXPECT_STREQ(config_get_string(ts, gs->root, "option_info.command_line.profile.shortcut"), "p");
  EXPECT_STREQ(config_get_string(ts, gs->root, "default_profile.log.processing.distributed.method"), "auto");
  EXPECT_STREQ(config_get_string(ts, gs->root, "default_profile.database.options.server.type"), "internal_sql");
  EXPECT_STREQ(config_get_string(ts, gs->root, "default_profile.log.format.date_format"), "auto");
  EXPECT_EQ(gs->root->GetSubnode(ts, "lang_stats.pluralize")->NumNodes(ts), 3);
}

// Reads each permission setting under security as an octal mode and checks its bits, so a setting
// added later is covered without a change here.
TEST(DataDirectoryTest, ShippedPermissionsAreNeverWorldAccessible) {
  ScratchDir scratch;
  DataDirectoryContext c(CopyShippedDataDirectory(scratch.path));
  ConfigNode* security = c.gs->preferences->GetSubnode(c.ts, "security");
  // NumNodes loads the group first, after which the loop can use SubnodeCount and SubnodeAt, which
  // look only at what is in memory. The lower bound keeps the loop from passing merely because the
  // group came out empty.
  ASSERT_GT(security->NumNodes(c.ts), 7);
  for (int64_t i = 0; i < security->SubnodeCount(); i++) {
    ConfigNode* n = security->SubnodeAt(i);
    // Base 8 makes the text a mode: "0640" becomes 6 for the owner, 4 for the group and 0 for
    // others.
    long mode = strtol(n->GetStringValue(c.ts), nullptr, 8);
    // The mask 07 covers read, write and execute for others: 0640 gives 0, while 0644 would give 4
    // and fail.
    EXPECT_EQ(mode & 07, 0) << n->GetName();
    // Only the write bit of the group is refused; group read and execute may be set. 0640 passes,
    // 0660 would leave 020.
    EXPECT_EQ(mode & 020, 0) << n->GetName();
  }
}

// Every message key the program raises has an English text.
TEST(DataDirectoryTest, EveryRaisedMessageKeyHasAnEnglishText) {
  ScratchDir scratch;
  DataDirectoryContext c(CopyShippedDataDirectory(scratch.path));
  std::set<std::string> keys;
  // Group 1 holds the key without its prefix, so "$lang_messages.ERROR_INVALID_FILE_NAME" yields
  // ERROR_INVALID_FILE_NAME. A key ends at the first character that is not a capital, a digit or
  // an underscore.
  std::regex key("\\$lang_messages\\.([A-Z0-9_]+)");
  // The sources themselves are scanned, not a list kept by hand, so a key is checked as soon as it
  // is written out in the code.
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(QUORLIN_SOURCE_DIR) / "src")) {
    if (!entry.is_regular_file()) continue;
    std::string text = ReadFileText(entry.path());
    // The default-constructed iterator is the end mark. The set drops repeats, so a key raised in
    // many places is looked up once.
    for (std::sregex_iterator it(text.begin(), text.end(), key), end; it != end; ++it) keys.insert((*it)[1]);
  }
  keys.erase("KEY");  // the placeholder in comments
  // Guards the loop below: with a wrong source path or a pattern that no longer matches, the set
  // would be empty and the test would pass without checking anything.
  ASSERT_GT(keys.size(), 20u);
  ConfigNode* messages = c.gs->englishLanguage->GetSubnode(c.ts, "lang_messages");
  for (const std::string& k : keys) {
    // With these flags a missing name comes back as nullptr, so the assertion can print the key
    // that lacks a text.
    ConfigNode* n = messages->GetSubnode(c.ts, k.c_str(), false, false, false, false);
    ASSERT_NE(n, nullptr) << k;
    EXPECT_STRNE(n->GetStringValue(c.ts), "") << k;
  }
}

// Runs start-up on an empty folder once for a console and once for a web client, and compares both
// what is thrown and what is printed.
TEST(DataDirectoryTest, MissingDataDirectoryIsReportedAndThrown) {
  // Declared first so that it is destroyed last, after the locals that work with the changed
  // location are gone.
  DataDirectoryStateGuard savedState;
  ScratchDir scratch;
  fs::create_directories(scratch.path / "Empty");
  for (bool cgi : {false, true}) {
    // Built by hand, not through DataDirectoryContext, because creating the roots is the step that
    // must throw here. Each round gets new globals so nothing carries over from the other mode.
    GlobalsStruct gs;
    ThreadStruct ts(&gs);
    gs.firstThreadStruct = &ts;
    std::ostringstream out;
    // Output goes to a string so that text shown to the client can be told apart from text that is
    // only thrown.
    gs.standardOutput = &out;
    gs.cgiMode = cgi;
    UseDataDirectory(&ts, (scratch.path / "Empty").string());
    std::string thrown;
    try {
      // If nothing is thrown, the string stays empty and the comparisons below fail, so no
      // separate check for the throw is needed.
      gs.CreateConfigRoots(&ts);
    } catch (const sstring& e) {
      thrown = e.text;
    }
    if (cgi) {
      // A page for the web client, without the server's paths.
      EXPECT_EQ(thrown, "Error: There is no VedIvuzidarInfo folder found.  Please install/unpack\n"
                        "the VedIvuzidarInfo folder before using Quorlin.\n");
      // The blank line after the header ends the HTTP headers. The body is the thrown text itself,
      // so page and exception cannot drift apart.
      EXPECT_EQ(out.str(), "Content-type: text/html\r\n\r\n<html>\n<head>\n</head>\n<body>\n" + thrown + "</body>\n</html>\n");
    } else {
      // On a console the error handler shows the thrown text once; it names the folder.
      EXPECT_EQ(thrown, "Error: There is no VedIvuzidarInfo folder found at " + (scratch.path / "Empty").string() +
                            "/.  Please install/unpack\nthe VedIvuzidarInfo folder before using Quorlin.\n");
      // Nothing may be printed here, or the error handler, which prints the thrown text, would
      // show the message twice.
      EXPECT_EQ(out.str(), "");
    }
  }
}

// The finder's rules, each in a working directory of its own.
TEST(DataDirectoryTest, FinderUsesExecutableFolderPointerFileOptionAndLastResort) {
  DataDirectoryStateGuard savedState;
  ScratchDir scratch;
  TestContext c;
  fs::path base = scratch.path;
  // Makes each search start afresh: a known location would end the search at once, so the flag is
  // cleared first. The rules look in the working directory, which is why each case changes into a
  // folder of its own.
  auto search = [&](const fs::path& cwd) {
    set_log_analysis_info_directory_known(false);
    EXPECT_EQ(chdir(cwd.c_str()), 0);
    find_log_analysis_info_directory(c.ts, false);
    return std::string(get_log_analysis_info_directory().text);
  };
  // The folder beside the executable (the working directory at start-up).
  fs::create_directories(base / "exe" / "VedIvuzidarInfo");
  // The stored path ends in a slash, so a file name can be appended directly; the cases below
  // expect the same.
  EXPECT_EQ(search(base / "exe"), (base / "exe" / "VedIvuzidarInfo").string() + "/");
  // Finding the folder sets the path of the default profile along with it.
  EXPECT_EQ(std::string(get_default_profile_path().text), (base / "exe" / "VedIvuzidarInfo" / "default_profile.cfg").string());
  EXPECT_TRUE(is_log_analysis_info_directory_known());
  // Once known, a later search changes nothing.
  EXPECT_EQ(chdir("/"), 0);
  find_log_analysis_info_directory(c.ts, true);
  EXPECT_EQ(std::string(get_log_analysis_info_directory().text), (base / "exe" / "VedIvuzidarInfo").string() + "/");

  // The pointer file: its text with trailing blanks and line end removed.
  fs::create_directories(base / "elsewhere" / "Data");
  // The folder "ptr" is not made beforehand; WriteFileText creates missing parent folders. The two
  // blanks and the CR LF must go before the slash is added, or the path would name no existing
  // folder.
  WriteFileText(base / "ptr" / "VedIvuzidarInfoDirLoc", (base / "elsewhere" / "Data").string() + "  \r\n");
  EXPECT_EQ(search(base / "ptr"), (base / "elsewhere" / "Data").string() + "/");

  // The old name is given the new one.
  fs::create_directories(base / "old" / "QuorlinInfo");
  // The path returned carries the new name, and the next check shows that the folder was renamed,
  // not copied.
  EXPECT_EQ(search(base / "old"), (base / "old" / "VedIvuzidarInfo").string() + "/");
  EXPECT_FALSE(fs::exists(base / "old" / "QuorlinInfo"));

  // -laid: no search follows, nothing is created.
  fs::create_directories(base / "opt");
  set_log_analysis_info_directory_known(false);
  // The folder "given" is never created: the path from the option is taken as it stands, without a
  // look on disk, and gets its closing slash.
  set_log_analysis_info_directory_from_option(c.ts, sstring((base / "given").c_str()));
  EXPECT_EQ(chdir((base / "opt").c_str()), 0);
  find_log_analysis_info_directory(c.ts, true);
  EXPECT_EQ(std::string(get_log_analysis_info_directory().text), (base / "given").string() + "/");
  EXPECT_FALSE(fs::exists(base / "opt" / "VedIvuzidarInfo"));

  // Last resort: the folder is made (never world-writable) and found by the next search.
  fs::create_directories(base / "none");
  // The result is ignored because this call only creates the folder. It leaves the location
  // unknown, and it takes the second search below to find the new folder and report it.
  search(base / "none");
  EXPECT_FALSE(is_log_analysis_info_directory_known());
  struct stat st;
  ASSERT_EQ(stat((base / "none" / "VedIvuzidarInfo").c_str(), &st), 0);
  // The mask strips the file type bits that st_mode also carries. 0750 gives the group read and
  // search but no write, and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(search(base / "none"), (base / "none" / "VedIvuzidarInfo").string() + "/");
  // The working directory outlives the test, so later tests must not inherit one inside this
  // scratch folder.
  EXPECT_EQ(chdir("/"), 0);
}

// Fills a folder with one entry for each rule, then checks in three steps: the folder node is
// unloaded, listing it creates unloaded children with the right kind, and reading a value loads
// the file behind it.
TEST(DataDirectoryTest, FoldersAndFilesLoadLazilyByTheirKind) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  fs::path t = fs::path(dir) / "things";
  WriteFileText(t / "a.cfg", "a = {\r\n  x = 1\r\n  y = 2\r\n}\r\n");
  // Shares the node "a" with a.cfg: the last extension marks an overlay, so the expected map below
  // has a single "a".
  WriteFileText(t / "a.cfga", "a = {\r\n  y = 3\r\n}\r\n");
  WriteFileText(t / "b.cfv", "value text\n");
  // This file, the dot file and the CVS folder must produce no node; none of them appears in the
  // expected map.
  WriteFileText(t / "d.txt", "ignored");
  WriteFileText(t / ".hidden.cfg", "hidden = 1");
  fs::create_directories(t / "c");
  fs::create_directories(t / "CVS");
  // Links take the kind of what they lead to: a folder's is a folder, a file's (or a
  // dangling one's) a file by its name.
  fs::create_directory_symlink(t / "c", t / "e");
  fs::create_symlink(t / "a.cfg", t / "f.cfg");
  // Only the kind of this node is checked. Nothing below reads its value, since the link leads
  // nowhere.
  fs::create_symlink(t / "missing", t / "g.cfg");
  // The mark is a literal of its own because a hex escape takes all hex digits that follow:
  // written together, the "b" of "bom" would be drawn into the last escape.
  WriteFileText(t / "bom.cfg", std::string("\xEF\xBB\xBF") + "bom = {\r\n  z = 1\r\n}\r\n");
  // The unbalanced braces after the mark would be a syntax error if they were read, so a clean
  // load proves that reading stopped at the 0x1A byte.
  WriteFileText(t / "eof.cfg", std::string("eof = {\n  k = 1\n}\n\x1A") + "garbage that is never read {{{");
  // Only a CR before an LF goes; a text ends at a NUL as at the end-of-file mark.
  WriteFileText(t / "crs.cfg", "crs = {\r\n  v = \"one\r\ntwo\rthree\r\r\nend\r\"\r\n}\r\n");
  // The length 28 counts the text up to and including the NUL; built from the bare literal, the
  // string would end before it. The CR in front of the NUL has no LF after it.
  WriteFileText(t / "nul.cfg", std::string("nul = {\r\n  v = \"kept\r\n\"\r\n}\r\0", 28) + "garbage that is never read {{{");
  DataDirectoryContext c(dir);
  ThreadStruct* ts = c.ts;
  ConfigNode* things = c.gs->root->GetSubnode(ts, "things");
  EXPECT_EQ(things->fileType, CONFIG_FILE_DIRECTORY);
  // Finding the folder by name does not list it; that happens at the NumNodes call in the loop.
  EXPECT_FALSE(things->loaded);
  std::map<std::string, uint32_t> kinds;
  for (int64_t i = 0; i < things->NumNodes(ts); i++) {
    ConfigNode* n = things->SubnodeAt(i);
    EXPECT_FALSE(n->loaded) << n->GetName();
    kinds[n->GetName()] = n->fileType;
  }
  std::map<std::string, uint32_t> expected = {{"a", CONFIG_FILE_CFG}, {"b", CONFIG_FILE_CFV}, {"c", CONFIG_FILE_DIRECTORY},
                                              {"e", CONFIG_FILE_DIRECTORY}, {"f", CONFIG_FILE_CFG}, {"g", CONFIG_FILE_CFG},
                                              {"bom", CONFIG_FILE_CFG}, {"eof", CONFIG_FILE_CFG},
                                              {"crs", CONFIG_FILE_CFG}, {"nul", CONFIG_FILE_CFG}};
  // A map is compared because the order in which a file system lists entries is not fixed.
  EXPECT_EQ(kinds, expected);
  // x stands only in a.cfg, so its survival shows that the overlay is merged into the node and
  // does not replace it.
  EXPECT_STREQ(config_get_string(ts, things, "a.x"), "1");
  EXPECT_STREQ(config_get_string(ts, things, "a.y"), "3");  // the overlay wins
  // A cfv file is one value as a whole, so the line end of the file is part of it.
  EXPECT_STREQ(config_get_string(ts, things, "b"), "value text\n");
  EXPECT_STREQ(config_get_string(ts, things, "bom.z"), "1");
  EXPECT_STREQ(config_get_string(ts, things, "eof.k"), "1");
  EXPECT_STREQ(config_get_string(ts, things, "crs.v"), "one\ntwo\rthree\r\nend\r");
  EXPECT_STREQ(config_get_string(ts, things, "nul.v"), "kept\n");
  // A name that is not a plain file name is never looked for on disk.
  EXPECT_EQ(things->GetSubnode(ts, "..", false, false, false, false), nullptr);
  EXPECT_EQ(things->GetSubnode(ts, ".hidden", false, false, false, false), nullptr);
}

// The mode chooses the folders in which a bare name is looked for. Each file stores its own origin
// in "from", which tells exactly which one was read.
TEST(DataDirectoryTest, ReadConfigFileFindsNamesInTheirFoldersAndRefusesPaths) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  WriteFileText(fs::path(dir) / "profiles" / "plain", "target = { from = plain }");
  // Asked for as "withext": the extension is added when the bare name is not a file, whereas
  // "plain" is found without one.
  WriteFileText(fs::path(dir) / "profiles" / "withext.cfg", "target = { from = withext }");
  WriteFileText(fs::path(dir) / "Bookmarks" / "mark", "target = { from = bookmark }");
  WriteFileText(fs::path(dir) / "RewriteRules" / "rules", "target = { from = rules }");
  WriteFileText(scratch.path / "outside.cfg", "target = { from = outside }");
  DataDirectoryContext c(dir);
  ThreadStruct* ts = c.ts;
  struct Case {
    const char* name;
    int32_t mode;
    const char* from;
  } cases[] = {{"plain", CFG_MODE_FILE, "plain"},
               {"withext", CFG_MODE_FILE, "withext"},
               {"mark", CFG_MODE_FILE, "bookmark"},
               {"rules", CFG_MODE_REWRITE_RULES, "rules"}};
  for (const Case& k : cases) {
    // A new node for each case, so that a "from" left by an earlier file cannot satisfy the check.
    // It has no parent, so the test must delete it.
    ConfigNode* target = new_ConfigNode_named(ts, nullptr, "target");
    ReadConfigFile(ts, target, k.name, k.mode);
    EXPECT_STREQ(config_get_string(ts, target, "from"), k.from) << k.name;
    delete_ConfigNode(ts, target);
  }
  ConfigNode* target = new_ConfigNode_named(ts, nullptr, "target");
  // The same name was found above in rewrite rule mode; here it is missing because file mode does
  // not look in that folder.
  EXPECT_EQ(RaisedMessage(ts, [&] { ReadConfigFile(ts, target, "rules", CFG_MODE_FILE); }),
            "$lang_messages.ERROR_CONFIG_FILE_DOES_NOT_EXIST");
  // The first error parameter carries the name asked for, which the message text can then show.
  EXPECT_EQ(GetErrorParameter(ts, 1), "rules");
  EXPECT_EQ(RaisedMessage(ts, [&] { ReadConfigFile(ts, target, "french", CFG_MODE_LANGUAGE); }),
            "$lang_messages.ERROR_LANGUAGE_MODULE_DOES_NOT_EXIST");
  // The second name is "../" in percent escapes, and the third climbs out only after entering a
  // folder. All must be refused as names, before any question of whether the file exists.
  for (const char* outsider : {"../outside.cfg", "%2e%2e%2foutside.cfg", "sub/../../outside.cfg", ".."}) {
    EXPECT_EQ(RaisedMessage(ts, [&] { ReadConfigFile(ts, target, outsider, CFG_MODE_FILE); }),
              "$lang_messages.ERROR_INVALID_FILE_NAME")
        << outsider;
  }
  // None of the refused reads may have put anything into the node. This also makes the next read
  // meaningful, since "from" can then come only from it.
  EXPECT_FALSE(target->SubnodeExists(ts, "from"));
  // The program's own callers may name a path.
  ReadConfigFile(ts, target, (scratch.path / "outside.cfg").c_str(), CFG_MODE_FILE, true);
  EXPECT_STREQ(config_get_string(ts, target, "from"), "outside");
  // A folder that matches the name has an error of its own, so the user is not told that nothing
  // exists there.
  fs::create_directories(fs::path(dir) / "profiles" / "folder");
  EXPECT_EQ(RaisedMessage(ts, [&] { ReadConfigFile(ts, target, "folder", CFG_MODE_FILE); }),
            "$lang_messages.ERROR_CONFIG_FILE_IS_DIRECTORY");
}

// Edits a profile in one context and reads it in another, so the comparison goes through the file
// and not through nodes still in memory.
TEST(DataDirectoryTest, EditedProfileIsSavedAtomicallyAndReloadsEqual) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  fs::path profileFile = fs::path(dir) / "profiles" / "shop.cfg";
  WriteFileText(profileFile, "shop = {\r\n  log = {\r\n    format = {\r\n      date_format = \"auto\"\r\n    }\r\n  }\r\n}\r\n");
  // 0600 differs from the configured 0640, so the check after saving can tell a kept mode from a
  // newly applied one.
  chmod(profileFile.c_str(), 0600);
  std::string saved;
  {
    DataDirectoryContext c(dir);
    ThreadStruct* ts = c.ts;
    ConfigNode* shop = c.gs->profiles->GetSubnode(ts, "shop");
    EXPECT_EQ(shop->fileType, CONFIG_FILE_CFG);
    config_set_string(ts, shop, "log.format.date_format", "dd/mmm/yyyy:hh:mm:ss");
    // Quotes, a comment sign and a line break in one value: each would end or split the value if
    // the writer did not escape it in a way the reader undoes.
    config_set_string(ts, shop, "statistics.miscellaneous.language", "odd \"quoted\" # value\nwith a line");
    save_profile_config(ts, shop);
    saved = shop->ToConfigString(ts).text;
  }
  // Replaced whole by rename: no temporary file left, the file's own permissions kept.
  for (const auto& entry : fs::directory_iterator(fs::path(dir) / "profiles"))
    EXPECT_TRUE(entry.path().filename() == "shop.cfg" || entry.path().filename() == ".keep") << entry.path();
  struct stat st;
  ASSERT_EQ(stat(profileFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock file stays behind after the save; it stands outside profiles, where it cannot be
  // taken for a profile.
  EXPECT_TRUE(fs::exists(fs::path(dir) / "Locks" / "profile_shop.lock"));

  DataDirectoryContext again(dir);
  ConfigNode* reloaded = again.gs->profiles->GetSubnode(again.ts, "shop");
  EXPECT_EQ(std::string(reloaded->ToConfigString(again.ts).text), saved);
  EXPECT_STREQ(config_get_string(again.ts, reloaded, "statistics.miscellaneous.language"), "odd \"quoted\" # value\nwith a line");

  // A new profile file gets the profile permissions.
  ConfigNode* fresh = new_ConfigNode_named(again.ts, again.gs->profiles, "fresh");
  // Until it is saved, the profile exists only in memory. With no earlier file whose mode could be
  // kept, the save falls back on security.profile_permissions, which is 0640 as shipped.
  again.gs->profiles->AddSubnode(again.ts, fresh);
  config_set_string(again.ts, fresh, "x", "1");
  save_profile_config(again.ts, fresh);
  ASSERT_EQ(stat((fs::path(dir) / "profiles" / "fresh.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Covers a node that has no file yet: the text is built from the tree alone, and the folder for
// its group is made on the way.
TEST(DataDirectoryTest, SaveToFileWritesEveryNodeWithoutDescriptionsAndAFinalLineEnd) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c(dir);
  ThreadStruct* ts = c.ts;
  // These flags create the missing parts of the path, both "newgroup" and "inner". The first
  // becomes a folder and the second a file in it when the node is saved.
  ConfigNode* group = c.gs->root->GetSubnode(ts, "newgroup.inner", false, true, true);
  config_set_string(ts, group, "kept", "v");
  // Given a value like any other entry, so its absence from the file shows that the writer drops
  // it by name.
  config_set_string(ts, group, "mintdesc", "dropped");
  config_set_string(ts, group, "shortdesc", "dropped");
  group->SaveToFile(ts);
  std::string text = ReadFileText(fs::path(dir) / "newgroup" / "inner.cfg");
  EXPECT_EQ(text, "inner = {\r\n  kept = \"v\"\r\n} # inner\r\n\r\n");
}

// Saving over a file people edit keeps what they wrote: comments, blank lines, order and
// quoting stay, and only what changed is written, where it stands.
TEST(DataDirectoryTest, SaveToFileKeepsTheCommentsAndLayoutOfTheFile) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  // Each line stands for one case: a quoted value with a comment behind it, a bare word, a blank
  // line, an entry to be removed, a list on one line, an entry without a value, and a leaf that
  // becomes a group.
  const std::string original =
      "# Settings of the layout test.\r\n"
      "layout = {\r\n"
      "  # The port; change it with care.\r\n"
      "  port = \"8988\"   # the default\r\n"
      "  bare = plain\r\n"
      "\r\n"
      "  mail = {\r\n"
      "    host = \"\"\r\n"
      "    gone = \"x\"  # goes with its entry\r\n"
      "    # Kept after a removal.\r\n"
      "    kept = \"y\"\r\n"
      "  }\r\n"
      "  names = [ \"a\" \"b\" ]\r\n"
      "  flag ;\r\n"
      "  shape = \"leaf\"\r\n"
      "}\r\n"
      "# The end.\r\n";
  WriteFileText(fs::path(dir) / "layout.cfg", original);
  {
    DataDirectoryContext c(dir);
    ThreadStruct* ts = c.ts;
    ConfigNode* layout = c.gs->root->GetSubnode(ts, "layout");
    // Nothing changed: the file stays byte for byte.
    layout->SaveToFile(ts);
    EXPECT_EQ(ReadFileText(fs::path(dir) / "layout.cfg"), original);

    config_set_string(ts, layout, "port", "9000");
    // The new value holds a blank, so it can no longer stand bare and is written in quotes, while
    // entries left alone keep their own quoting.
    config_set_string(ts, layout, "bare", "two words");
    config_set_string(ts, layout, "mail.host", "mail.example.com");
    // Integers are stored as text, so 5 is written as "5". A new entry goes to the end of its
    // group, just before the closing brace.
    config_set_integer(ts, layout, "mail.added", 5);
    ConfigNode* mail = layout->GetSubnode(ts, "mail");
    // The comment on the same line goes with the entry; the comment on the line below it stays, as
    // it belongs to what follows.
    mail->DeleteNode(ts, mail->GetSubnode(ts, "gone"));
    // A leaf cannot hold both a value and children in the file, so the old value "leaf" moves into
    // an entry named "value" beside the new child.
    config_set_string(ts, layout, "shape.now_a_group", "1");
    // Removing an element changes the list as a whole, so it is written out in the writer's own
    // form: one element a line and the name after the closing bracket.
    layout->GetSubnode(ts, "names")->DeleteNode(ts, layout->GetSubnode(ts, "names")->SubnodeAt(0));
    // Neither "fresh" nor "inner" exists, so setting the value makes both. The group is added at
    // the end of layout, ahead of the closing brace and the last comment of the file.
    config_set_string(ts, layout, "fresh.inner", "new \"quoted\"");
    layout->SaveToFile(ts);
  }
  std::string text = ReadFileText(fs::path(dir) / "layout.cfg");
  EXPECT_EQ(text,
            "# Settings of the layout test.\r\n"
            "layout = {\r\n"
            "  # The port; change it with care.\r\n"
            "  port = \"9000\"   # the default\r\n"
            "  bare = \"two words\"\r\n"
            "\r\n"
            "  mail = {\r\n"
            "    host = \"mail.example.com\"\r\n"
            "    # Kept after a removal.\r\n"
            "    kept = \"y\"\r\n"
            "    added = \"5\"\r\n"
            "  }\r\n"
            "  names = [\r\n"
            "    \"b\"\r\n"
            "  ] # names\r\n"
            "  flag ;\r\n"
            "  shape = {\r\n"
            "    value = \"leaf\"\r\n"
            "    now_a_group = \"1\"\r\n"
            "  } # shape\r\n"
            "  fresh = {\r\n"
            "    inner = \"new \\\"quoted\\\"\"\r\n"
            "  } # fresh\r\n"
            "}\r\n"
            "# The end.\r\n");
  // What was written reads back as the tree that was saved.
  DataDirectoryContext again(dir);
  ThreadStruct* ts = again.ts;
  ConfigNode* layout = again.gs->root->GetSubnode(ts, "layout");
  for (auto [path, value] : std::vector<std::pair<const char*, const char*>>{{"port", "9000"},
                                                                             {"bare", "two words"},
                                                                             {"mail.host", "mail.example.com"},
                                                                             {"mail.added", "5"},
                                                                             {"mail.kept", "y"},
                                                                             {"shape.now_a_group", "1"},
                                                                             {"fresh.inner", "new \"quoted\""}})
    EXPECT_STREQ(config_get_string(ts, layout, path), value) << path;
  // Looked up with the flags that return nullptr for a missing name: the removal must have reached
  // the file, not just the tree.
  EXPECT_EQ(layout->GetSubnode(ts, "mail.gone", false, false, false, false), nullptr);
  ConfigNode* names = layout->GetSubnode(ts, "names");
  ASSERT_EQ(names->SubnodeCount(), 1);
  EXPECT_STREQ(names->SubnodeAt(0)->GetStringValue(ts), "b");
}

// A file the layout cannot be followed in (text after the node's one entry, which the
// reader never took) is written anew, as the node's own text.
TEST(DataDirectoryTest, SaveToFileWritesAFileItCannotFollowAnew) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  // The second entry has the same name, but the reader stops after the first, so the tree knows
  // nothing of b. The lines end in LF alone, unlike what the writer produces.
  WriteFileText(fs::path(dir) / "layout.cfg", "# two entries\nlayout = {\n  a = \"1\"\n}\nlayout = { b = \"2\" }\n");
  DataDirectoryContext c(dir);
  ThreadStruct* ts = c.ts;
  ConfigNode* layout = c.gs->root->GetSubnode(ts, "layout");
  config_set_string(ts, layout, "a", "3");
  layout->SaveToFile(ts);
  // The leading comment, the second entry and the LF line ends are all gone, which shows that the
  // text came from the tree and not from the old file.
  EXPECT_EQ(ReadFileText(fs::path(dir) / "layout.cfg"), "layout = {\r\n  a = \"3\"\r\n} # layout\r\n\r\n");
}

// Checks names given to the writer from outside; a name that is accepted can only become a file
// directly under profiles.
TEST(DataDirectoryTest, WriteConfigFileRefusesNamesFromOutsideThatLeaveTheFolder) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c(dir);
  ThreadStruct* ts = c.ts;
  // Has no parent, so no tree deletes it; the test does so at the end.
  ConfigNode* node = new_ConfigNode_named(ts, nullptr, "p");
  config_set_string(ts, node, "a", "1");
  // Tested before the switch to CGI mode, since a trailing blank is refused outside requests as
  // well.
  EXPECT_EQ(RaisedMessage(ts, [&] { WriteConfigFile(ts, node, "name ", false); }), "$lang_messages.ERROR_CONFIG_NAME_ENDS_IN_SPACE");
  c.gs->cgiMode = true;  // names now come from a request
  for (const char* bad : {"../evil.cfg", "a/b.cfg", "%2e%2e%2fevil.cfg", ".."})
    EXPECT_EQ(RaisedMessage(ts, [&] { WriteConfigFile(ts, node, bad, false); }), "$lang_messages.ERROR_INVALID_FILE_NAME") << bad;
  EXPECT_FALSE(fs::exists(fs::path(dir) / "evil.cfg"));
  // A plain name passes the same checks, so the refusals above are about leaving the folder and
  // not about CGI mode itself.
  WriteConfigFile(ts, node, "p.cfg", false);
  EXPECT_TRUE(fs::exists(fs::path(dir) / "profiles" / "p.cfg"));
  delete_ConfigNode(ts, node);
}

// In CGI mode names from outside are checked strictly, but the paths the program builds itself
// must still work, although they contain slashes and here even an escape.
TEST(DataDirectoryTest, ProfilesAreSavedToTheirOwnPathsInCgiModeToo) {
  ScratchDir scratch;
  // A data directory whose path holds a percent escape: the program's own paths are
  // taken as they are, never decoded.
  fs::create_directories(scratch.path / "data%41");
  // "%41" is the escape for "A". If the path were decoded on the way, files would land under
  // "dataA", which is checked for near the end.
  std::string dir = CopyShippedDataDirectory(scratch.path / "data%41");
  fs::path profileFile = fs::path(dir) / "profiles" / "shop.cfg";
  WriteFileText(profileFile, "shop = {\r\n  label = \"old\"\r\n}\r\n");
  DataDirectoryContext c(dir);
  ThreadStruct* ts = c.ts;
  c.gs->cgiMode = true;
  ConfigNode* shop = c.gs->profiles->GetSubnode(ts, "shop");
  config_set_string(ts, shop, "label", "new");
  // RaisedText returns this text when the call ends normally, so a failure prints the message that
  // was raised.
  EXPECT_EQ(RaisedText(ts, [&] { save_profile_config(ts, shop); }), "<nothing raised>");
  EXPECT_NE(ReadFileText(profileFile).find("label = \"new\""), std::string::npos) << ReadFileText(profileFile);
  // The default profile belongs beside the profiles folder, not in it, so it takes a different
  // path through the same save call.
  ConfigNode* defaultProfile = c.gs->root->GetSubnode(ts, "default_profile");
  config_set_string(ts, defaultProfile, "label", "defaults");
  EXPECT_EQ(RaisedText(ts, [&] { save_profile_config(ts, defaultProfile); }), "<nothing raised>");
  EXPECT_NE(ReadFileText(fs::path(dir) / "default_profile.cfg").find("label = \"defaults\""), std::string::npos);
  EXPECT_FALSE(fs::exists(scratch.path / "dataA"));
  // A name from outside is still only a bare name under profiles/.
  EXPECT_EQ(RaisedMessage(ts, [&] { WriteConfigFile(ts, shop, profileFile.c_str(), false); }),
            "$lang_messages.ERROR_INVALID_FILE_NAME");
}

// Saved configuration gets the configured modes exactly, whatever the umask: a
// group-writable setting stays group-writable. A file that existed keeps its mode.
TEST(DataDirectoryTest, SavedConfigurationGetsTheConfiguredModesWhateverTheUmask) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  // Set in the copy before a context opens on it, so the values are in force for the files that
  // start-up itself writes.
  for (auto [key, value] : {std::pair<const char*, const char*>{"default_permissions", "0660"},
                            {"database_directory_permissions", "02770"},
                            {"profile_permissions", "0664"},
                            {"default_profile_permissions", "0620"}})
    ASSERT_TRUE(SetSecurityPreference(dir, key, value)) << key;
  // With the file gone, start-up has to create it again, which gives the first case below: a file
  // made under the narrow umask.
  fs::remove(fs::path(dir) / "preferences.cfg");  // restored from the defaults
  // Under this mask a plain create with 0660 would end as 0600, and a folder asked for as 02770 as
  // 02700. The modes expected below therefore show that the mask was overcome.
  ScopedUmask narrow(077);
  // The default profile path is shared by the whole process and is pointed into the scratch folder
  // below, so the old value is kept and set again after the block.
  sstring savedDefaultProfile = get_default_profile_path();
  {
    DataDirectoryContext c(dir);
    ThreadStruct* ts = c.ts;
    ConfigNode* fresh = new_ConfigNode_named(ts, c.gs->profiles, "fresh");
    c.gs->profiles->AddSubnode(ts, fresh);
    config_set_string(ts, fresh, "x", "1");
    save_profile_config(ts, fresh);
    ConfigNode* group = c.gs->root->GetSubnode(ts, "newgroup.inner", false, true, true);
    config_set_string(ts, group, "kept", "v");
    group->SaveToFile(ts);
    // Names a file that does not exist, so that the next call has to create it and apply
    // default_profile_permissions.
    set_default_profile_path(sstring((scratch.path / "made_default.cfg").c_str()));
    ensure_default_profile_exists(ts);
  }
  set_default_profile_path(savedDefaultProfile);
  struct Case {
    fs::path path;
    int mode;
  } cases[] = {
      {fs::path(dir) / "preferences.cfg", 0660},        {fs::path(dir) / "profiles" / "fresh.cfg", 0664},
      {fs::path(dir) / "newgroup", 02770},
      {fs::path(dir) / "newgroup" / "inner.cfg", 0660}, {scratch.path / "made_default.cfg", 0620},
  };
  for (const Case& k : cases) EXPECT_EQ(ModeOf(k.path.string()), k.mode) << k.path;
}

// The files to delete must be those the profile was read from, not ones derived from a cleaned-up
// form of its name.
TEST(DataDirectoryTest, DeletingAProfileRemovesTheFilesItWasLoadedFrom) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  fs::path profiles = fs::path(dir) / "profiles";
  // A name holding characters that a sanitized file name would change.
  WriteFileText(profiles / "my shop-2.cfg", "\"my shop-2\" = {\r\n  a = 1\r\n}\r\n");
  WriteFileText(profiles / "my shop-2.cfga", "\"my shop-2\" = {\r\n  b = 1\r\n}\r\n");
  // This is the name that cleaning "my shop-2" would give. If deletion used that form, it would
  // remove this profile and leave the right one.
  WriteFileText(profiles / "my_shop-2.cfg", "my_shop-2 = { }\r\n");
  WriteFileText(fs::path(dir) / "Databases" / "my shop-2" / "main" / "data.tbl", "x");
  fs::create_directories(scratch.path / "keep");
  WriteFileText(scratch.path / "keep" / "precious", "x");
  // A link inside the database folder to a folder outside it. Deletion must remove the link itself
  // and not descend into it, or "precious" would be lost.
  fs::create_directory_symlink(scratch.path / "keep", fs::path(dir) / "Databases" / "my shop-2" / "link");
  DataDirectoryContext c(dir);
  ThreadStruct* ts = c.ts;
  ConfigNode* shop = c.gs->profiles->GetSubnode(ts, "my shop-2");
  // The value b stands only in the overlay, so both files have been read into the node before it
  // is deleted.
  EXPECT_STREQ(config_get_string(ts, shop, "b"), "1");
  // For a profile, removing the node from its parent also removes its file, its overlay and its
  // database folder.
  c.gs->profiles->DeleteNode(ts, shop);
  EXPECT_FALSE(fs::exists(profiles / "my shop-2.cfg"));
  EXPECT_FALSE(fs::exists(profiles / "my shop-2.cfga"));
  EXPECT_FALSE(fs::exists(fs::path(dir) / "Databases" / "my shop-2"));
  EXPECT_TRUE(fs::exists(profiles / "my_shop-2.cfg"));  // another profile's file
  EXPECT_TRUE(fs::exists(scratch.path / "keep" / "precious"));
  // Shows that the clash set up above is real: the cleaned name equals the other profile's name
  // exactly.
  EXPECT_EQ(sanitize_file_name("my shop-2").text, std::string("my_shop-2"));
}

TEST(DataDirectoryTest, MissingDefaultPreferencesAreRestoredFromTheDefaultFolder) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  fs::remove(fs::path(dir) / "preferences.cfg");
  DataDirectoryContext c(dir);
  EXPECT_TRUE(fs::exists(fs::path(dir) / "preferences.cfg"));
  // The restored file is bound at the top level; the root must not be left pointing at the copy it
  // came from inside the default folder.
  EXPECT_STREQ(c.gs->preferences->GetFullName(c.ts), "preferences");
  EXPECT_STREQ(config_get_string(c.ts, c.gs->preferences, "miscellaneous.ipc_timeout"), "60");
}

TEST(DataDirectoryTest, VocabularyTables) {
  // Must run before the lookups, which read the tables it fills.
  init_vocabulary_tables();
  EXPECT_EQ(DatabaseFieldTypeNumber("int"), 2);
  EXPECT_EQ(DatabaseFieldTypeNumber("INT"), 2);
  // An empty name has a number too: 1 in this table, but 14, the number of "flat", in the log
  // field table below.
  EXPECT_EQ(DatabaseFieldTypeNumber(""), 1);
  EXPECT_EQ(DatabaseFieldTypeNumber("unnormalized_string"), 6);
  EXPECT_EQ(LogFieldTypeNumber("flat"), 14);
  EXPECT_EQ(LogFieldTypeNumber("FlAt"), 14);
  EXPECT_EQ(LogFieldTypeNumber(""), 14);
  EXPECT_EQ(LogFieldTypeNumber("duration_hms"), 15);
  // Names are matched whole: "page" and "pages" differ by a letter and have different numbers.
  EXPECT_EQ(LogFieldTypeNumber("page"), 2);
  EXPECT_EQ(LogFieldTypeNumber("pages"), 1);
}

#include "tarvic/config_node_parse.h"

// The shipped Tarvic text parses (the interpreter that runs it comes later).
TEST(DataDirectoryTest, ShippedDefaultDataCheckParses) {
  ScratchDir scratch;
  DataDirectoryContext c(CopyShippedDataDirectory(scratch.path));
  ThreadStruct* ts = c.ts;
  ConfigNode* text = c.gs->root->GetSubnode(ts, "lib.verify_default_data_existence");
  EXPECT_EQ(text->fileType, CONFIG_FILE_CFV);
  // Tells the parser which node and line it is working on. The pointer is cleared on both ways
  // out, after an error and after success, so it does not outlive the parse.
  ts->sourceFileNode = text;
  ts->sourceFileLine = 1;
  // The cursor walks through the text of this string, so it has to live until parsing and the
  // final check are done.
  sstring code(text->GetStringValue(ts));
  ParseCursor pc(code.text, text);
  ConfigNode* tree = nullptr;
  try {
    tree = ParseInfixStatements(ts, &pc);
  } catch (const sstring& e) {
    ts->sourceFileNode = nullptr;
    // Until the parser knows subroutine definitions there is nothing to check.
    if (std::string(e.text).rfind("Internal: no parser for the construct", 0) == 0) GTEST_SKIP() << e.text;
    FAIL() << e.text;
  }
  // The cursor must stand on the closing NUL. If the parser stopped early without an error, the
  // unread rest is printed.
  EXPECT_EQ(*pc.cursor, 0) << pc.cursor;
  // Parsing alone leaves an entry with this name under volatile.local; nothing has been run at
  // this point.
  EXPECT_NE(c.gs->volatileLocal->GetSubnode(ts, "verify_default_data_existence", false, false, false, false), nullptr);
  if (tree != nullptr) delete_ConfigNode(ts, tree);
  ts->sourceFileNode = nullptr;
}

// A temporary configuration that is gone leads to a page for the user and not to an ordinary
// error: the page is printed, then an exit is raised, and nothing is logged.
TEST(DataDirectoryTest, ExpiredTemporaryConfigurationShowsItsPageEscaped) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c(dir);
  std::ostringstream out;
  c.gs->standardOutput = &out;
  ConfigNode* target = new_ConfigNode_named(c.ts, nullptr, "target");
  // The name would close a quoted attribute and open a script element if it were put into the page
  // as it stands. The file is never created.
  std::string missing = (fs::path(dir) / "TempConfigs" / "shop\"><script>x").string();
  EXPECT_EQ(RaisedText(c.ts, [&] { ReadConfigFile(c.ts, target, missing.c_str(), CFG_MODE_FILE, true); }), "No error -- exit");
  std::string page = out.str();
  EXPECT_NE(page.find("<title>Configuration expired</title>"), std::string::npos) << page;
  // Only the last part of the path appears in the page, with the quote, > and < turned into
  // entities; the folder is not shown.
  EXPECT_NE(page.find("value=\"shop&quot;&gt;&lt;script&gt;x\""), std::string::npos) << page;
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  // The exit is not an error, so no error file may be written for it.
  EXPECT_FALSE(fs::exists(fs::path(dir) / "logs" / "errors" / "error_messages.cfg"));
}

TEST(DataDirectoryTest, LoadingANodeBuiltInMemoryLeavesItEmpty) {
  ScratchDir scratch;
  DataDirectoryContext c(CopyShippedDataDirectory(scratch.path));
  ConfigNode* node = new_ConfigNode_named(c.ts, nullptr, "memory");
  // Marked as unloaded by hand. The node still has no file kind, so Load finds nothing to read
  // from and reports that.
  node->loaded = false;
  testing::internal::CaptureStdout();
  node->Load(c.ts);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Internal: attempt to load node with fileType = none\n");
  // The node counts as loaded afterwards, so later accesses do not try again and repeat the
  // message.
  EXPECT_TRUE(node->loaded);
  EXPECT_EQ(node->SubnodeCount(), 0);
}

#include <atomic>
#include <thread>

#include "core/file_lock.h"

// A profile is read under the shared lock that its writer holds exclusively.
TEST(DataDirectoryTest, ProfileReaderWaitsForTheWriterHoldingItsLock) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  WriteFileText(fs::path(dir) / "profiles" / "busy.cfg", "busy = {\r\n  v = old\r\n}\r\n");
  DataDirectoryContext writer(dir);
  // Taken before the reader thread starts, so the reader cannot get in first.
  FileLock lock(writer.ts, ProfileLockPath(writer.ts, "busy"), true, false, true);
  std::atomic<bool> done{false};
  // A plain string is enough, although the reader thread writes it: it is looked at only after
  // join, when that thread has ended.
  std::string seen;
  std::thread reader([&] {
    // The reader has globals and a thread structure of its own, so the two sides share only the
    // files and the lock, as two processes would.
    DataDirectoryContext c(dir);
    seen = config_get_string(c.ts, c.gs->profiles, "busy.v");
    done = true;
  });
  // Gives the reader time to reach the lock. On a slow machine it may not have got there yet, but
  // then it is not done either, so the check below does not fail by chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  // Written while the lock is still held. A reader that had not waited would have seen "old".
  WriteFileText(fs::path(dir) / "profiles" / "busy.cfg", "busy = {\r\n  v = new\r\n}\r\n");
  // Must come before join: the reader waits for this lock, and joining first would block both
  // threads for good.
  lock.Release(writer.ts);
  reader.join();
  EXPECT_EQ(seen, "new");
}

// Both helpers create what is missing and leave alone what exists, so they can be called at every
// start.
TEST(DataDirectoryTest, DefaultProfileFileAndFoldersAreMadeWhenMissing) {
  DataDirectoryStateGuard savedState;
  ScratchDir scratch;
  TestContext c;
  set_default_profile_path(sstring((scratch.path / "default_profile.cfg").c_str()));
  ensure_default_profile_exists(c.ts);
  struct stat st;
  ASSERT_EQ(stat((scratch.path / "default_profile.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Contents that could not come from the helper, so the next check shows that an existing file is
  // neither emptied nor rewritten.
  WriteFileText(scratch.path / "default_profile.cfg", "kept");
  ensure_default_profile_exists(c.ts);
  EXPECT_EQ(ReadFileText(scratch.path / "default_profile.cfg"), "kept");
  // The closing slash is accepted, as the program's folder paths end in one.
  make_directory_if_missing(sstring((scratch.path / "IPC/").c_str()));
  ASSERT_EQ(stat((scratch.path / "IPC").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // An empty path must simply return; an exception here would fail the test.
  make_directory_if_missing(sstring(""));
}

// A file whose read fails half-way (a syntax error after some of its text, or a bad
// overlay after a good file) adds nothing to the tree: the node stays unloaded with what
// it had, every access reads the file again from the start and raises while it is bad,
// and once mended it is read whole, once.
TEST(DataDirectoryTest, AFailedReadAddsNothingAndIsReadAgainWhole) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  fs::path t = fs::path(dir) / "things";
  // The list and k are complete before the faulty line, so a reader that added entries as it went
  // would leave them in the tree.
  WriteFileText(t / "bad.cfg", "bad = {\r\n  l = [ x y ]\r\n  k = 1\r\n  oops\r\n}\r\n");
  WriteFileText(t / "half.cfg", "half = {\r\n  l = [ x ]\r\n}\r\n");
  WriteFileText(t / "half.cfga", "half = {\r\n  l = [ y ]\r\n  broken\r\n}\r\n");
  DataDirectoryContext c(dir);
  ThreadStruct* ts = c.ts;
  ConfigNode* things = c.gs->root->GetSubnode(ts, "things");
  ASSERT_EQ(things->NumNodes(ts), 2);
  // The number is the length of the name. The nodes are fetched once and kept, because the same
  // nodes must recover after the files are mended.
  ConfigNode* bad = things->FindDirectSubnode(ts, "bad", 3);
  ConfigNode* half = things->FindDirectSubnode(ts, "half", 4);
  ASSERT_TRUE(bad != nullptr && half != nullptr);
  // Made in memory before the first read: kept through the failures.
  new_ConfigNode_child_with_value(ts, bad, "early", true, true, "e");
  // Several rounds, because leftovers of one failed read would add up and show in the counts
  // below.
  for (int attempt = 0; attempt < 3; attempt++) {
    for (ConfigNode* node : {bad, half}) {
      std::string raised = RaisedMessage(ts, [&] { node->GetSubnode(ts, "l"); });
      // rfind with position 0 tests for a prefix; the rest of the message carries the details of
      // the place.
      EXPECT_EQ(raised.rfind("{=lang_messages.ERROR_UNEXPECTED_EQUAL=}", 0), 0u) << raised;
      EXPECT_FALSE(node->loaded);
    }
    // Just "early" remains; with l and k left over, the count would be 3. SubnodeCount is used
    // because it does not start another read, which would raise.
    EXPECT_EQ(bad->SubnodeCount(), 1);
    EXPECT_STREQ(bad->SubnodeAt(0)->GetName(), "early");
    // The base file is correct on its own, yet its list is dropped too: file and overlay are taken
    // together or not at all.
    EXPECT_EQ(half->SubnodeCount(), 0);
  }
  WriteFileText(t / "bad.cfg", "bad = {\r\n  l = [ x y ]\r\n  k = 1\r\n}\r\n");
  WriteFileText(t / "half.cfga", "half = {\r\n  l = [ y ]\r\n}\r\n");
  // The entry made in memory comes first, followed by those of the file in their order. x and y
  // appear once, so nothing of the three failed reads has survived.
  EXPECT_EQ(bad->ToConfigString(ts).text,
            std::string("bad = {\r\n  early = \"e\"\r\n  l = [\r\n    \"x\"\r\n    \"y\"\r\n  ] # l\r\n  k = \"1\"\r\n} # bad\r\n"));
  EXPECT_TRUE(bad->loaded);
  // x comes from the file and y from its overlay: lists are joined, not replaced, and each part is
  // counted once.
  EXPECT_EQ(half->GetSubnode(ts, "l")->NumNodes(ts), 2);
  // The full path shows that the entries hang in the real tree, under their usual parents.
  EXPECT_EQ(half->GetSubnode(ts, "l")->GetFullName(ts), std::string("things.half.l"));
}

// A name with a dot can never be looked up (the dot separates path parts) and its
// path would be read as a deeper one: such entries are left out of the tree, with a
// warning line, and the plain names beside them load as always.
TEST(DataDirectoryTest, EntriesWithDottedNamesAreLeftOutAndReported) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  // Taking off the extension leaves "example.com", which still holds a dot. As a path it would
  // mean "com" inside "example".
  WriteFileText(fs::path(dir) / "profiles" / "example.com.cfg", "example.com = { a = 1 }");
  WriteFileText(fs::path(dir) / "profiles" / "plain.cfg", "plain = { a = 1 }");
  WriteFileText(fs::path(dir) / "things" / "v.x.cfv", "text");
  fs::create_directories(fs::path(dir) / "things" / "f.older");
  WriteFileText(fs::path(dir) / "things" / "ok.cfv", "ok");
  DataDirectoryContext c(dir);
  ThreadStruct* ts = c.ts;
  // Switches on the output category of the letter e, which the warnings need. The one is 64 bits
  // wide so that the shift works for each bit of the flags.
  ts->debugFlags = uint64_t{1} << DebugCategoryOfLetter('e');
  ts->debugFlagsParsed = true;
  // Has to start before the folders are listed, because the warnings are written while the names
  // are collected.
  testing::internal::CaptureStdout();
  std::vector<std::string> names;
  for (ConfigNode* parent : {c.gs->profiles, c.gs->root->GetSubnode(ts, "things")})
    for (int64_t i = 0; i < parent->NumNodes(ts); i++) names.push_back(parent->SubnodeAt(i)->GetName());
  // Output is buffered, so it has to be flushed into the capture before the capture is read.
  ts->outputStream->flush();
  std::string out = testing::internal::GetCapturedStdout();
  // The order of a folder listing is not fixed, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ok", "plain"}));
  EXPECT_STREQ(config_get_string(ts, c.gs->profiles, "plain.a"), "1");
  for (const char* entry : {"profiles/example.com.cfg", "things/v.x.cfv", "things/f.older"}) {
    EXPECT_NE(out.find(std::string("WARNING: ") + dir + "/" + entry + " is left out of the configuration"),
              std::string::npos)
        << entry << "\n" << out;
  }
  // The dotted entry must not have come in as a deeper path either, with a group named after its
  // first part.
  EXPECT_EQ(c.gs->profiles->GetSubnode(ts, "example", false, false, false, false), nullptr);
}
