// The folder-listing built-ins: a local folder without its dot-files, the machine's
// places, the files a log source would read, and a folder of an FTP server (pyftpdlib on
// loopback) that a log source names.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tarvic/builtins_text_fixture.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "log/remote_test_support.h"
#include "test_support.h"

namespace {

using DirectoryBuiltinsTest = BuiltinTextFixture;

// The stream is a temporary, so the file is flushed and closed when the statement ends and a
// listing made afterwards sees its full size. Binary mode writes the text unchanged, so "12345" is
// exactly 5 bytes. The parent folder must already exist; a failed open is not reported here.
void Put(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The entries below the node (those with a label), by label: "<type>,<is_directory>,<size or facts>".
std::map<std::string, std::string> EntriesByLabel(ThreadStruct* ts, ConfigNode* result) {
  // The map sorts by label, so comparing it ignores the order in which a folder was read. Two
  // entries with the same label would collapse into one, the later winning.
  std::map<std::string, std::string> entries;
  for (int64_t i = 0; i < result->NumNodes(ts); i++) {
    ConfigNode* entry = result->GetSubnodeByNumber(ts, i);
    // Plain values that share the node, such as "keep" and "5" in the first test, have no label
    // and are passed over.
    if (!entry->SubnodeExists(ts, "label")) continue;
    std::string facts = std::string(config_get_string(ts, entry, "type")) + "," +
                        config_get_string(ts, entry, "is_directory") + ",";
    // A fact is added only when its subnode exists, so comparing the whole string also proves
    // absence: "file,false,size=5" fails if a file gains is_empty, and a folder's string fails if
    // it gains file_size.
    if (entry->SubnodeExists(ts, "file_size")) facts += std::string("size=") + config_get_string(ts, entry, "file_size");
    if (entry->SubnodeExists(ts, "is_empty"))
      facts += std::string("empty=") + config_get_string(ts, entry, "is_empty") +
               ";subdirectories=" + config_get_string(ts, entry, "has_subdirectories");
    entries[config_get_string(ts, entry, "label")] = facts;
  }
  return entries;
}

TEST_F(DirectoryBuiltinsTest, AFolderIsListedWithoutItsDotFiles) {
  ScratchDir dir;
  Put(dir.path / ".htaccess", "deny");
  Put(dir.path / "a.log", "12345");
  // "sub" holds nothing but a folder, which is enough to make it not empty.
  std::filesystem::create_directories(dir.path / "sub" / "inner");
  std::filesystem::create_directories(dir.path / "only_hidden");
  // A folder whose only content is a dot-file is expected to count as empty, in line with what a
  // listing of it would show.
  Put(dir.path / "only_hidden" / ".keep", "");
  // An earlier entry of the same number is replaced whole; other subnodes stay.
  ConfigNode* listing = gs->root->GetSubnode(ts, "listing", false, true, true);
  config_set_string(ts, listing, "keep", "kept");
  // The three entries take numbers 0 to 2, so "0.stale" lies in the way of the first one while "5"
  // is out of reach and must survive.
  config_set_string(ts, listing, "0.stale", "old");
  config_set_string(ts, listing, "5", "five");
  for (const char* name : {"empty1", "empty2", "listing2", "places"}) gs->root->GetSubnode(ts, name, false, true, true);
  // The folder name ends in two spaces and an escape that the script reads, yet the folder must
  // still be found and the pathnames below must come out without that tail.
  EXPECT_EQ(Text("get_directory_contents('" + dir.str() + "  \\n', 'listing'); listing.keep . '|' . listing.5"),
            "kept|five");
  std::map<std::string, std::string> expected = {
      {"a.log", "file,false,size=5"},
      {"only_hidden", "directory,true,empty=true;subdirectories=false"},
      {"sub", "directory,true,empty=false;subdirectories=true"}};
  EXPECT_EQ(EntriesByLabel(ts, listing), expected);
  // Which entry gets which number is left open; each one is checked against its own label.
  for (int64_t i = 0; i < 3; i++) {
    ConfigNode* entry = listing->GetSubnode(ts, std::to_string(i).c_str());
    EXPECT_FALSE(entry->SubnodeExists(ts, "stale"));
    std::string label = config_get_string(ts, entry, "label");
    EXPECT_EQ(config_get_string(ts, entry, "pathname"), dir.str() + "/" + label);
    // Only the file carries a modification time; the two folders must not have one.
    EXPECT_EQ(entry->SubnodeExists(ts, "modification_time"), label == "a.log") << label;
  }
  // A folder that can't be listed (or a file) gives nothing and no error.
  EXPECT_EQ(Text("get_directory_contents('" + dir.str() + "/none', 'empty1'); 'ok'"), "ok");
  EXPECT_EQ(Text("get_directory_contents('" + dir.str() + "/a.log', 'empty2'); 'ok'"), "ok");
  EXPECT_EQ(gs->root->GetSubnode(ts, "empty1")->NumNodes(ts) + gs->root->GetSubnode(ts, "empty2")->NumNodes(ts), 0);
  // The result may be given as a node.
  EXPECT_EQ(Text("node n = 'listing2'; get_directory_contents('" + dir.str() +
                 "/sub', n); listing2.0.label"),
            "inner");
}

TEST_F(DirectoryBuiltinsTest, AnEmptyFolderNameListsTheDrivesThenTheHomeFolder) {
  ScratchDir home;
  // The dot-file beside it is left out of the listing, which makes this the only entry the home
  // folder contributes.
  Put(home.path / "cost$s.txt", "1");
  Put(home.path / ".profile", "");
  const char* savedHome = getenv("HOME");
  // The value is copied before setenv, which may invalidate the pointer from getenv. After that
  // the pointer serves only to tell whether HOME was set at all.
  std::string saved = savedHome != nullptr ? savedHome : "";
  setenv("HOME", home.str().c_str(), 1);
  gs->root->GetSubnode(ts, "places", false, true, true);
  std::string out = Eval("get_directory_contents('', 'places'); places.0.label . '|' . places.0.type . '|' . "
                         "places.0.pathname");
  ConfigNode* places = gs->root->GetSubnode(ts, "places");
  // Counting from the end avoids assuming how many drives come before the home folder's entries.
  ConfigNode* lastEntry = places->GetSubnodeByNumber(ts, places->NumNodes(ts) - 1);
  std::string last = std::string(config_get_string(ts, lastEntry, "label")) + "|" +
                     config_get_string(ts, lastEntry, "type") + "|" + config_get_string(ts, lastEntry, "file_size");
  // HOME belongs to the whole process, so it is put back before the checks, and removed rather
  // than set to an empty value if it did not exist.
  if (savedHome != nullptr) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
  // Eval puts the type of the result in front of its value, here "string:".
  EXPECT_EQ(out, "string:/|drive|/");
  // The one entry of the home folder comes last; its "$" is shown, not read.
  EXPECT_EQ(last, "cost\\$s.txt|file|1");
}

TEST_F(DirectoryBuiltinsTest, TheFilesALogSourceWouldReadAreListedInOrder) {
  ScratchDir dir;
  Put(dir.path / "b.log", "b\n");
  Put(dir.path / "a.log", "a\n");
  Put(dir.path / "c.txt", "c\n");
  // The source entry is number 0 below "p.log.source"; the built-in is given the parent and goes
  // through the entries itself.
  ConfigNode* entry = gs->root->GetSubnode(ts, "p.log.source.0", false, true, true);
  config_set_string(ts, entry, "type", "local");
  config_set_string(ts, entry, "pathname", (dir.str() + "/*.log").c_str());
  config_set_string(ts, entry, "process_subdirectories", "false");
  // With this off, "*.log" is a wildcard: it takes a.log and b.log and leaves c.txt out.
  config_set_string(ts, entry, "pattern_is_regular_expression", "false");
  for (const char* name : {"files", "none"}) gs->root->GetSubnode(ts, name, false, true, true);
  EXPECT_EQ(Text("get_files_matching_log_source('p.log.source', 'files'); files"), "");
  ConfigNode* files = gs->root->GetSubnode(ts, "files");
  // This must stop the test on failure, because the loop below dereferences entries 0 and 1.
  ASSERT_EQ(files->NumNodes(ts), 2);
  std::map<std::string, int> names;
  // Names are counted rather than collected, so a file listed twice would show up as 2.
  for (int64_t i = 0; i < 2; i++) names[files->GetSubnode(ts, std::to_string(i).c_str())->GetStringValue(ts)]++;
  EXPECT_EQ(names, (std::map<std::string, int>{{dir.str() + "/a.log", 1}, {dir.str() + "/b.log", 1}}));
  // A source node without entries lists nothing; a path that names nothing is an error.
  gs->root->GetSubnode(ts, "q.log.source", false, true, true);
  EXPECT_EQ(Text("get_files_matching_log_source('q.log.source', 'none'); 'ok'"), "ok");
  EXPECT_EQ(gs->root->GetSubnode(ts, "none")->NumNodes(ts), 0);
  // rfind with position 0 is a prefix test: it asks for an error without fixing its wording.
  EXPECT_EQ(Eval("get_files_matching_log_source('no.such.node', 'none')").rfind("error:", 0), 0u);
}

TEST_F(DirectoryBuiltinsTest, ARemoteFolderOfAnFTPLogSourceIsListed) {
  ScratchDir root;
  std::filesystem::create_directories(root.path / "logs" / "old");
  Put(root.path / "logs" / "access.log", "0123456789");
  // Declared after the folder it serves, so it is destroyed before that folder's object is.
  FTPTestServer server(root.str(), "reader", "pass word");
  ConfigNode* entry = gs->root->GetSubnode(ts, "p.log.source.0", false, true, true);
  config_set_string(ts, entry, "type", "ftp");
  config_set_string(ts, entry, "hostname", server.Address().c_str());
  config_set_string(ts, entry, "username", "reader");
  config_set_string(ts, entry, "password", "pass word");
  config_set_string(ts, entry, "pathname", "/logs");
  config_set_string(ts, entry, "use_passive", "true");
  // Unlike the built-in for matching files, this one takes the path of a single source entry, not
  // of the parent.
  EXPECT_EQ(Text("get_log_source_directory_contents('p.log.source.0', 'remote'); 'ok'"), "ok");
  std::map<std::string, std::string> entries = EntriesByLabel(ts, gs->root->GetSubnode(ts, "remote"));
  EXPECT_EQ(entries["access.log"], "file,false,size=10");
  // The first 15 characters are exactly "directory,true,"; whatever facts follow about the
  // folder's content are left open.
  EXPECT_EQ(entries["old"].substr(0, 15), "directory,true,");
  // The lookups above would have inserted a missing label, so a size of 2 here shows that nothing
  // beyond these two was listed.
  EXPECT_EQ(entries.size(), 2u);
  // A wrong password fails the listing and leaves the result as it was.
  config_set_string(ts, entry, "password", "wrong");
  EXPECT_EQ(Eval("get_log_source_directory_contents('p.log.source.0', 'remote')").rfind("error:", 0), 0u);
  EXPECT_EQ(EntriesByLabel(ts, gs->root->GetSubnode(ts, "remote")).size(), 2u);
}

TEST_F(DirectoryBuiltinsTest, OnlyFTPAndSFTPLogSourcesHaveRemoteFolders) {
  ConfigNode* entry = gs->root->GetSubnode(ts, "p.log.source.0", false, true, true);
  // No hostname or login is set: the type alone must decide the refusal, and the message has to
  // name both the type and the built-in.
  config_set_string(ts, entry, "type", "local");
  EXPECT_EQ(Eval("get_log_source_directory_contents('p.log.source.0', 'remote')"),
            "error:Unsupported type 'local' in get_log_source_directory_contents()");
}

}  // namespace
