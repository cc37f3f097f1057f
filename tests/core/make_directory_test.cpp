#include "core/make_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/async_io_manager.h"
#include "core/file_io.h"
#include "data_directory_support.h"
#include "file_test_support.h"
#include "test_support.h"

namespace {

std::set<std::string> Listing(ThreadStruct* ts, const std::string& folder, bool dotNames,
                              bool fullPath) {
  std::set<std::string> names;
  DirectoryListing* listing = OpenDirectoryListing(ts, folder.c_str(), dotNames);
  EXPECT_NE(listing, nullptr);
  while (const char* name = ReadDirectoryEntry(ts, listing, folder.c_str(), fullPath))
    names.insert(name);
  CloseDirectoryListing(ts, listing);
  return names;
}

}  // namespace

TEST(MakeDirectoryTest, ListingSkipsDotNamesUnlessAsked) {
  TestContext c;
  ScratchDir dir;
  std::string d = dir.str();
  WriteTestFile(d + "/a", "");
  WriteTestFile(d + "/.hidden", "");
  mkdir((d + "/sub").c_str(), 0750);
  EXPECT_EQ(Listing(c.ts, d, false, false), (std::set<std::string>{"a", "sub"}));
  EXPECT_EQ(Listing(c.ts, d, true, false), (std::set<std::string>{".hidden", "a", "sub"}));
  EXPECT_EQ(Listing(c.ts, d + "/", false, true),
            (std::set<std::string>{d + "/a", d + "/sub"}));
  EXPECT_EQ(Listing(c.ts, d, false, true), (std::set<std::string>{d + "/a", d + "/sub"}));
  EXPECT_EQ(OpenDirectoryListing(c.ts, (d + "/missing").c_str()), nullptr);
  CloseDirectoryListing(c.ts, nullptr);
}

// Whether an entry is a folder comes from the listing where it can: a link is followed
// (a link to a folder is a folder), a dangling link and a file are not folders.
TEST(MakeDirectoryTest, ListingTellsFoldersFromFiles) {
  TestContext c;
  ScratchDir dir;
  std::string d = dir.str();
  WriteTestFile(d + "/file.cfg", "");
  mkdir((d + "/folder").c_str(), 0750);
  ASSERT_EQ(symlink((d + "/folder").c_str(), (d + "/folder_link").c_str()), 0);
  ASSERT_EQ(symlink((d + "/file.cfg").c_str(), (d + "/file_link").c_str()), 0);
  ASSERT_EQ(symlink((d + "/missing").c_str(), (d + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0640), 0);
  std::set<std::string> folders, others;
  DirectoryListing* listing = OpenDirectoryListing(c.ts, d.c_str(), false);
  ASSERT_NE(listing, nullptr);
  while (const char* name = ReadDirectoryEntry(c.ts, listing, d.c_str(), false)) {
    std::string entry(name);
    (LastDirectoryEntryIsDirectory(c.ts, listing, (d + "/" + entry).c_str()) ? folders : others).insert(entry);
  }
  CloseDirectoryListing(c.ts, listing);
  EXPECT_EQ(folders, (std::set<std::string>{"folder", "folder_link"}));
  EXPECT_EQ(others, (std::set<std::string>{"dangling", "fifo", "file.cfg", "file_link"}));
}

TEST(MakeDirectoryTest, MakeDirectoryCases) {
  TestContext c;
  ScratchDir dir;
  std::string d = dir.str();
  EXPECT_TRUE(MakeDirectory(c.ts, (d + "/made/").c_str(), true, 0750));
  struct stat st;
  ASSERT_EQ(stat((d + "/made").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  WriteTestFile(d + "/file", "x");
  EXPECT_TRUE(MakeDirectory(c.ts, (d + "/file").c_str(), true, 0750));  // a file counts
  EXPECT_FALSE(MakeDirectory(c.ts, "", false, 0750));
  EXPECT_EQ(RaisedBy(c.ts, [&] { MakeDirectory(c.ts, "", true, 0750); }),
            "$lang_messages.ERROR_CREATE_DIRECTORY");
  EXPECT_FALSE(MakeDirectory(c.ts, (d + "/no/such/parent").c_str(), false, 0750));

  // A folder its caller just found missing is made without a second look, with the same
  // mode as a looked-for one; one that appeared meanwhile (a folder or a file) is taken.
  // Only a call that made the folder itself says so: its caller may take it as empty.
  EXPECT_TRUE(MakeDirectoryWithVedIvuzidarInfoPermissions(c.ts, sstring((d + "/looked").c_str())));
  EXPECT_FALSE(MakeDirectoryWithVedIvuzidarInfoPermissions(c.ts, sstring((d + "/looked").c_str())));
  EXPECT_TRUE(MakeDirectoryWithVedIvuzidarInfoPermissions(c.ts, sstring((d + "/unlooked").c_str()), true));
  ASSERT_EQ(stat((d + "/unlooked").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(ModeOf(d + "/unlooked"), ModeOf(d + "/looked"));
  EXPECT_FALSE(MakeDirectoryWithVedIvuzidarInfoPermissions(c.ts, sstring((d + "/unlooked").c_str()), true));
  EXPECT_FALSE(MakeDirectoryWithVedIvuzidarInfoPermissions(c.ts, sstring((d + "/file").c_str()), true));
  EXPECT_EQ(ReadFileText(d + "/file"), "x");
  EXPECT_EQ(RaisedBy(c.ts, [&] {
              MakeDirectoryWithVedIvuzidarInfoPermissions(c.ts, sstring((d + "/no/such").c_str()), true);
            }),
            "$lang_messages.ERROR_CREATE_DIRECTORY");
}

TEST(MakeDirectoryTest, PathsAndParents) {
  TestContext c;
  ScratchDir dir;
  std::string d = dir.str();
  MakeDirectoryPath(c.ts, (d + "/a/b/c").c_str(), 0750);
  EXPECT_TRUE(TestPathExists(d + "/a/b/c"));
  MakeDirectoryPath(c.ts, "/", 0750);

  MakeParentDirectory(c.ts, (d + "/x/y/file.dat").c_str(), 0);
  EXPECT_TRUE(TestPathExists(d + "/x/y"));
  EXPECT_FALSE(TestPathExists(d + "/x/y/file.dat"));
  MakeParentDirectory(c.ts, "file.dat", 0);  // a bare name has no folder part

  std::string tooLong(300, 'n');
  std::string raised = RaisedBy(c.ts, [&] { MakeDirectoryPath(c.ts, tooLong.c_str(), 0750); });
  EXPECT_EQ(raised.rfind("Can't create directory " + tooLong + " (", 0), 0u) << raised;
}

// A configured mode is set exactly: a narrow umask does not take the group's bits away
// from the folders and files the program creates. Files that existed keep their mode.
TEST(MakeDirectoryTest, ConfiguredModesAreSetExactlyWhateverTheUmask) {
  TestContext c;
  ScratchDir dir;
  std::string d = dir.str();
  ScopedUmask narrow(077);

  EXPECT_TRUE(MakeDirectory(c.ts, (d + "/shared").c_str(), true, 0770));
  MakeDirectoryPath(c.ts, (d + "/p/q/r").c_str(), 0750);
  MakeParentDirectory(c.ts, (d + "/m/n/file.dat").c_str(), 02770);
  MakeDirectory(c.ts, (d + "/existing").c_str(), true, 0700);
  MakeDirectory(c.ts, (d + "/existing").c_str(), true, 0777);  // exists: left alone
  WriteWholeFile(c.ts, sstring("x"), sstring((d + "/plain").c_str()));
  WriteFileAtomically(c.ts, "y", 1, (d + "/group-file").c_str(), 0660, false);
  CopyFileContents(c.ts, (d + "/plain").c_str(), (d + "/copy").c_str(), true, 0664);
  WriteTestFile(d + "/old-target", "old");
  chmod((d + "/old-target").c_str(), 0600);
  CopyFileContents(c.ts, (d + "/plain").c_str(), (d + "/old-target").c_str(), true, 0664);
  WriteFileAtomically(c.ts, "z", 1, (d + "/old-target").c_str(), 0664, false);
  MakeDirectoryPath(c.ts, (d + "/tree/sub").c_str(), 0700);
  WriteTestFile(d + "/tree/sub/leaf", "l");
  CopyDirectoryTree(c.ts, (d + "/tree").c_str(), (d + "/tree-copy").c_str(), 0770, nullptr);

  struct Case {
    const char* path;
    int mode;
  } cases[] = {
      {"/shared", 0770}, {"/p", 0750}, {"/p/q", 0750}, {"/p/q/r", 0750}, {"/m", 02770}, {"/m/n", 02770},
      {"/existing", 0700}, {"/plain", 0640}, {"/group-file", 0660}, {"/copy", 0664}, {"/old-target", 0600},
      {"/tree-copy", 0770}, {"/tree-copy/sub", 0770}, {"/tree-copy/sub/leaf", 0640},
  };
  for (const Case& k : cases) EXPECT_EQ(ModeOf(d + k.path), k.mode) << k.path;
  EXPECT_EQ(ReadFileText(d + "/old-target"), "z");
}

// The umask is looked at once, not the mode of each new folder and file: a mode is
// mended only where the umask took bits away, and a changed umask is seen at the next
// creation, whichever umask came first.
TEST(MakeDirectoryTest, ExactModesFollowEachUmaskInTurn) {
  TestContext c;
  ScratchDir dir;
  int round = 0;
  for (mode_t mask : {0000, 0022, 0077, 0000, 0007}) {
    SCOPED_TRACE(mask);
    ScopedUmask scoped(mask);
    std::string d = dir.str() + "/r" + std::to_string(round++);
    MakeDirectoryPath(c.ts, (d + "/open/inner").c_str(), 0775);
    MakeDirectory(c.ts, (d + "/setgid").c_str(), true, 02750);
    int fd = OpenCreatingWithExactMode((d + "/file").c_str(), O_WRONLY, 0664);
    ASSERT_GE(fd, 0);
    close(fd);
    WriteFileAtomically(c.ts, "x", 1, (d + "/whole").c_str(), 0606, false);
    EXPECT_EQ(ModeOf(d + "/open"), 0775);
    EXPECT_EQ(ModeOf(d + "/open/inner"), 0775);
    EXPECT_EQ(ModeOf(d + "/setgid"), 02750);
    EXPECT_EQ(ModeOf(d + "/file"), 0664);
    EXPECT_EQ(ModeOf(d + "/whole"), 0606);
  }
}

// An append opens the file as it is first; only a missing one is made, with exactly the
// mode given. An existing file keeps its mode and content, and a link to a missing file
// makes the file where it points, as a creating open would.
TEST(MakeDirectoryTest, AppendingOpensAnExistingFileAndMakesAMissingOneWithItsExactMode) {
  ScratchDir dir;
  ScopedUmask scoped(0077);
  std::string d = dir.str();
  auto append = [](const std::string& path, const std::string& text) {
    int fd = OpenCreatingWithExactMode(path.c_str(), O_WRONLY | O_APPEND, 0664);
    if (fd < 0) return false;
    bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && whole;
  };
  ASSERT_TRUE(append(d + "/log", "a"));
  ASSERT_TRUE(append(d + "/log", "b"));
  EXPECT_EQ(ReadFileText(d + "/log"), "ab");
  EXPECT_EQ(ModeOf(d + "/log"), 0664);

  WriteTestFile(d + "/kept", "x");
  ASSERT_EQ(chmod((d + "/kept").c_str(), 0600), 0);
  ASSERT_TRUE(append(d + "/kept", "y"));
  EXPECT_EQ(ReadFileText(d + "/kept"), "xy");
  EXPECT_EQ(ModeOf(d + "/kept"), 0600);

  ASSERT_EQ(symlink((d + "/target").c_str(), (d + "/link").c_str()), 0);
  ASSERT_TRUE(append(d + "/link", "z"));
  EXPECT_EQ(ReadFileText(d + "/target"), "z");

  errno = 0;
  EXPECT_EQ(OpenCreatingWithExactMode((d + "/missing-folder/log").c_str(), O_WRONLY | O_APPEND, 0664), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(MakeDirectoryTest, DeletePathEmptiesAFolderWithDotNamesAndSubfolders) {
  TestContext c;
  ScratchDir dir;
  std::string d = dir.str() + "/tree";
  MakeDirectoryPath(c.ts, (d + "/sub/.deeper").c_str(), 0750);
  WriteTestFile(d + "/.hidden", "x");
  WriteTestFile(d + "/file", "x");
  WriteTestFile(d + "/sub/.deeper/f", "x");

  DeletePath(c.ts, (d + "/").c_str(), false, false, true);
  EXPECT_TRUE(TestPathExists(d));
  EXPECT_EQ(Listing(c.ts, d, true, false).size(), 0u);
  DeletePath(c.ts, d.c_str(), true, false, true);
  EXPECT_FALSE(TestPathExists(d));
  DeletePath(c.ts, d.c_str(), true, false, true);  // missing: nothing, no error
}

TEST(MakeDirectoryTest, DeletePathRefusesSubdirectoriesWithoutDeletingAnything) {
  TestContext c;
  ScratchDir dir;
  std::string d = dir.str() + "/tree";
  MakeDirectoryPath(c.ts, (d + "/sub").c_str(), 0750);
  WriteTestFile(d + "/file", "x");
  EXPECT_EQ(RaisedBy(c.ts, [&] { DeletePath(c.ts, d.c_str(), true, true, true); }),
            "$lang_messages.ERROR_SUBDIRECTORIES_FOUND");
  DeletePath(c.ts, d.c_str(), true, true, false);
  EXPECT_TRUE(TestPathExists(d + "/file"));
  EXPECT_TRUE(TestPathExists(d + "/sub"));
}

// Links inside the tree are removed as links; what they point to stays untouched.
TEST(MakeDirectoryTest, DeletePathNeverFollowsALinkOutOfTheTree) {
  TestContext c;
  ScratchDir dir;
  std::string outside = dir.str() + "/outside";
  std::string d = dir.str() + "/tree";
  MakeDirectoryPath(c.ts, (outside + "/inner").c_str(), 0750);
  WriteTestFile(outside + "/keep", "precious");
  WriteTestFile(outside + "/inner/keep", "precious");
  MakeDirectoryPath(c.ts, (d + "/sub").c_str(), 0750);
  ASSERT_EQ(symlink(outside.c_str(), (d + "/folder-link").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep").c_str(), (d + "/sub/file-link").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", (d + "/dangling").c_str()), 0);

  DeletePath(c.ts, d.c_str(), true, false, true);
  EXPECT_FALSE(TestPathExists(d));
  EXPECT_EQ(ReadFileText(outside + "/keep"), "precious");
  EXPECT_EQ(ReadFileText(outside + "/inner/keep"), "precious");

  // A link named as the path itself: removed as a link, or, to be emptied, refused.
  std::string top = dir.str() + "/top-link";
  ASSERT_EQ(symlink(outside.c_str(), top.c_str()), 0);
  EXPECT_EQ(RaisedBy(c.ts, [&] { DeletePath(c.ts, top.c_str(), false, false, true); }),
            "$lang_messages.ERROR_READ_DIR_CONTENTS");
  DeletePath(c.ts, top.c_str(), true, false, true);
  EXPECT_FALSE(TestPathExists(top));
  EXPECT_EQ(ReadFileText(outside + "/inner/keep"), "precious");
}

// A tree far deeper than the process may hold descriptors is deleted whole: the walk
// holds a descriptor or two at a time, not one per level.
TEST(MakeDirectoryTest, DeletePathOfATreeDeeperThanTheDescriptorLimit) {
  TestContext c;
  ScratchDir dir;
  const std::string d = dir.str() + "/deep";
  constexpr int kLevels = 400;
  // Made level by level through descriptors, each level with a file, a dot-file and,
  // every tenth level, a small side folder.
  ASSERT_EQ(mkdir(d.c_str(), 0750), 0);
  int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < kLevels; level++) {
    int file = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(file, 0);
    close(file);
    file = openat(fd, ".h", O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(file, 0);
    close(file);
    if (level % 10 == 0) {
      ASSERT_EQ(mkdirat(fd, "side", 0750), 0);
      ASSERT_EQ(mkdirat(fd, "side/inner", 0750), 0);
    }
    ASSERT_EQ(mkdirat(fd, "d", 0750), 0);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(fd);

  // Room for the descriptors open now and a few more, far fewer than the levels.
  int descriptors = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    descriptors++;
  }
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(descriptors + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string raised = RaisedBy(c.ts, [&] { DeletePath(c.ts, d.c_str(), true, false, true); });
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(raised, "");
  EXPECT_FALSE(TestPathExists(d));
}

TEST(MakeDirectoryTest, DeleteFileThatNeverYields) {
  TestContext c;
  ScratchDir dir;
  std::string d = dir.str() + "/folder";  // a folder can never be deleted as a file
  MakeDirectory(c.ts, d.c_str(), true, 0750);
  FakeRetrySleep sleeps;
  DeleteFileWithRetry(c.ts, d.c_str(), false);
  EXPECT_EQ(FakeRetrySleep::calls, 0);
  std::string raised = RaisedBy(c.ts, [&] { DeleteFileRetrying(c.ts, d.c_str()); });
  EXPECT_EQ(raised, "Can't delete file " + d + " (" + strerror(EISDIR) +
                        ") [retry=1; gave up after 141 tries, total time waited: 10011ms]");
  EXPECT_EQ(FakeRetrySleep::total, 10011);

  WriteTestFile(dir.str() + "/f", "x");
  DeleteFileRetrying(c.ts, sstring((dir.str() + "/f").c_str()));
  EXPECT_FALSE(TestPathExists(dir.str() + "/f"));
}

TEST(MakeDirectoryTest, DeleteInBackgroundMovesAsideWithCountedNames) {
  DataDirectoryStateGuard savedState;
  AsyncWriterScope writer;
  TestContext c;
  ScratchDir dir;
  set_log_analysis_info_directory(sstring(dir.str().c_str()));
  std::string prefix = dir.str() + "/TemporaryFiles/DeleteMe/" + std::to_string(getpid()) + "_";
  std::string first = NextBackgroundDeleteTarget(c.ts).text;
  std::string second = NextBackgroundDeleteTarget(c.ts).text;
  EXPECT_EQ(first.rfind(prefix, 0), 0u) << first;
  auto counter = [](const std::string& s) { return std::stoll(s.substr(s.rfind('_') + 1)); };
  EXPECT_EQ(counter(second), counter(first) + 1);

  std::string a = dir.str() + "/tableA";
  std::string b = dir.str() + "/tableB";
  MakeDirectoryPath(c.ts, (a + "/x").c_str(), 0750);
  WriteTestFile(a + "/x/.data", "1");
  WriteTestFile(b, "2");
  DeleteInBackground(c.ts, a.c_str());
  DeleteInBackground(c.ts, sstring(b.c_str()));
  EXPECT_FALSE(TestPathExists(a));  // moved aside at once
  EXPECT_FALSE(TestPathExists(b));
  wait_for_async_io_to_finish(c.ts);
  EXPECT_EQ(Listing(c.ts, dir.str() + "/TemporaryFiles/DeleteMe", true, false).size(), 0u);

  // The folder it moves into, removed meanwhile, is made again, and the move still
  // happens at once.
  DeletePath(c.ts, sstring((dir.str() + "/TemporaryFiles").c_str()), true, false, true);
  MakeDirectoryPath(c.ts, (a + "/y").c_str(), 0750);
  DeleteInBackground(c.ts, a.c_str());
  EXPECT_FALSE(TestPathExists(a));
  wait_for_async_io_to_finish(c.ts);
  EXPECT_EQ(Listing(c.ts, dir.str() + "/TemporaryFiles/DeleteMe", true, false).size(), 0u);
  destroy_async_io_manager(c.ts);
}

// At the end of the process the deletions still queued are left where they were moved
// aside, whole or in part, and nothing waits for them; a process that starts its life
// again deletes as before.
TEST(MakeDirectoryTest, AbandonedBackgroundDeletionsLeaveTheirFolders) {
  DataDirectoryStateGuard savedState;
  AsyncWriterScope writer;
  TestContext c;
  ScratchDir dir;
  set_log_analysis_info_directory(sstring(dir.str().c_str()));
  std::string a = dir.str() + "/tableA";
  for (int i = 0; i < 20; i++) WriteTestFile(a + "_" + std::to_string(i), "1");
  MakeDirectoryPath(c.ts, (a + "/x").c_str(), 0750);
  WriteTestFile(a + "/x/.data", "1");
  abandon_background_deletions();
  DeleteInBackground(c.ts, a.c_str());
  EXPECT_FALSE(TestPathExists(a));
  wait_for_async_io_to_finish(c.ts);
  std::string deleteMe = dir.str() + "/TemporaryFiles/DeleteMe";
  EXPECT_EQ(Listing(c.ts, deleteMe, true, false).size(), 1u);
  destroy_async_io_manager(c.ts);
  allow_async_io_after_stop();

  MakeDirectoryPath(c.ts, (a + "/y").c_str(), 0750);
  DeleteInBackground(c.ts, a.c_str());
  wait_for_async_io_to_finish(c.ts);
  EXPECT_EQ(Listing(c.ts, deleteMe, true, false).size(), 1u);  // the abandoned one only
  destroy_async_io_manager(c.ts);
}

TEST(MakeDirectoryTest, LastErrorText) {
  errno = ENOENT;
  EXPECT_STREQ(LastWindowsErrorText().text, strerror(ENOENT));
  errno = ENOMEM;
  EXPECT_EQ(std::string(LastWindowsErrorText().text),
            std::string("$lang_messages.ERROR_OUT_OF_MEMORY3 [") + strerror(ENOMEM) + "]");
}
