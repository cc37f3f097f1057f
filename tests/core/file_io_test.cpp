/*
 * Checks the file functions on real files, mostly in a scratch folder of each test's own: opening,
 * reading, whole-file saves, copies and renames. Failures come from real conditions such as a
 * missing path, a folder in place of a file or a size limit, and RaisedBy() gives the raised text
 * to compare. Where a call retries, FakeRetrySleep takes the place of the waiting and counts the
 * calls and the milliseconds. Many tests then look at what is left on disk and in OpenFileNames,
 * since a failed call must lose no data and leave no stream open.
 */
#include "core/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/make_directory.h"
#include "core/memory_manager.h"
#include "file_test_support.h"
#include "test_support.h"

namespace {

// Puts a semicolon after each name, so an empty folder gives "" and a single file gives
// "profile.cfg;"; one comparison then covers the whole folder. The listing is read until null and
// has to be closed afterwards.
std::string FileList(ThreadStruct* ts, const std::string& folder) {
  std::string names;
  DirectoryListing* listing = OpenDirectoryListing(ts, folder.c_str(), true);
  while (const char* name = ReadDirectoryEntry(ts, listing, folder.c_str(), false)) {
    names += name;
    names += ";";
  }
  CloseDirectoryListing(ts, listing);
  return names;
}

}  // namespace

TEST(FileIoTest, OpenFileFailuresAndTheirTexts) {
  TestContext c;
  ScratchDir dir;
  std::string missing = dir.str() + "/missing";
  // Takes the place of the real waiting, so the case that reports 10011 ms does not hold up the
  // test for ten seconds.
  FakeRetrySleep sleeps;
  // With both flags false a missing file is answered with a null pointer. With both true, further
  // down, the call retries and then raises.
  EXPECT_EQ(OpenFile(c.ts, missing.c_str(), "rb", false, false), nullptr);
  EXPECT_EQ(RaisedBy(c.ts, [&] { OpenFileOrFail(c.ts, missing.c_str(), "rb"); }),
            "Can't open file " + missing + " (mode=rb) (" + strerror(ENOENT) +
                ") [retry=0; gave up after 0 tries, total time waited: 0ms]");
  // Neither of the two calls so far retries, so no wait may have been asked for.
  EXPECT_EQ(FakeRetrySleep::calls, 0);
  EXPECT_EQ(RaisedBy(c.ts, [&] { OpenFile(c.ts, missing.c_str(), "rb", true, true); }),
            "Can't open file " + missing + " (mode=rb) (" + strerror(ENOENT) +
                ") [retry=1; gave up after 141 tries, total time waited: 10011ms]");
  EXPECT_EQ(FakeRetrySleep::total, 10011);
  // Refused before any file-system call, even for a name that would exist.
  std::string inMemory = dir.str() + "/tableIN-MEMORYx";
  // The file really exists, so the refusal cannot come from a failed open. The marker stands in
  // the middle of the name, which shows that its position does not matter.
  WriteTestFile(inMemory, "x");
  EXPECT_EQ(RaisedBy(c.ts, [&] { OpenFile(c.ts, inMemory.c_str(), "rb", false, false); }),
            "Internal: OpenFile() called with IN-MEMORY");
}

TEST(FileIoTest, OpenStreamsAreNamedAndCloseOnExec) {
  TestContext c;
  ScratchDir dir;
  std::string path = dir.str() + "/f.txt";
  FILE* f = OpenFileOrFail(c.ts, sstring(path.c_str()), "wb");
  ASSERT_NE(f, nullptr);
  // The flag closes the descriptor when the process executes another program; without it that
  // program would inherit the open file.
  EXPECT_TRUE(FD_CLOEXEC & fcntl(fileno(f), F_GETFD));
  EXPECT_STREQ(FileNameOf(c.ts, f).text, path.c_str());
  CloseFile(c.ts, f);
  // CloseFile() sets the caller's own variable to null and drops the stream's entry from
  // OpenFileNames.
  EXPECT_EQ(f, nullptr);
  EXPECT_TRUE(c.ts->OpenFileNames.empty());
  // stdin was not opened through these functions, so no name is recorded for it and a placeholder
  // is returned.
  EXPECT_STREQ(FileNameOf(c.ts, stdin).text, "(unknown file)");
}

TEST(FileIoTest, ReadLineAndExactReads) {
  TestContext c;
  ScratchDir dir;
  std::string path = dir.str() + "/lines";
  // Long enough to show a fixed line buffer of any usual size, which would split or cut the line.
  std::string longLine(100000, 'x');
  WriteTestFile(path, "first\n" + longLine + "\nlast");
  FILE* f = OpenFileOrFail(c.ts, path.c_str(), "rb");
  // nullptr marks the long line, which is compared separately. The last line has no newline in the
  // file and gets none, and at the end of the file ReadLine() gives an empty line rather than
  // null.
  const char* expected[] = {"first\n", nullptr, "last", ""};
  for (const char* e : expected) {
    fstring* line = ReadLine(c.ts, f);
    if (e == nullptr)
      EXPECT_EQ(std::string(line->Terminated()), longLine + "\n");
    else
      EXPECT_STREQ(line->Terminated(), e);
    // A line returned by ReadLine() has to be released by its caller, the empty one at the end
    // included.
    line->Release();
  }
  SeekFile(c.ts, f, 0, SEEK_SET);
  char buffer[6];
  EXPECT_EQ(ReadExactly(c.ts, f, buffer, 6), 6);
  // ReadExactly() fills the buffer to its last byte with no terminator, hence the explicit length.
  EXPECT_EQ(std::string(buffer, 6), "first\n");
  // Two bytes before the end of "last" only "st" is left, so the request for 5 bytes gets 2 and
  // raises.
  SeekFile(c.ts, f, -2, SEEK_END);
  std::string raised = RaisedBy(c.ts, [&] { ReadExactly(c.ts, f, buffer, 5); });
  // rfind() with position 0 can match only at the start, so this tests a prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(raised.rfind("Unable to read 5 bytes from " + path + "; got only 2 bytes (", 0), 0u)
      << raised;
  CloseFile(c.ts, f);
}

TEST(FileIoTest, PositionsAndSizesAreSixtyFourBit) {
  TestContext c;
  ScratchDir dir;
  std::string path = dir.str() + "/sparse";
  FILE* f = OpenFileOrFail(c.ts, path.c_str(), "w+b");
  // The largest unsigned 32-bit value is 4294967295, so a position cut to 32 bits would come out
  // as 705032704.
  const int64_t far = 5000000000LL;  // beyond 4 GiB; the file stays sparse
  SeekFile(c.ts, f, far, SEEK_SET);
  WriteBytes(c.ts, f, "z", 1);
  EXPECT_EQ(FilePosition(c.ts, f), far + 1);
  // Closed before the size is asked for by path, because the written byte may still be in the
  // stream's buffer.
  CloseFile(c.ts, f);
  EXPECT_EQ(FileSize(c.ts, path.c_str()), far + 1);

  FakeRetrySleep sleeps;
  std::string missing = dir.str() + "/missing";
  EXPECT_EQ(RaisedBy(c.ts, [&] { FileSize(c.ts, missing.c_str()); }),
            "Can't stat file '" + missing + "'");
  // FileSize() retries without being told to, and the count is the one that a retrying OpenFile()
  // names in its message.
  EXPECT_EQ(FakeRetrySleep::calls, 141);
}

TEST(FileIoTest, WholeFileReadsKeepEveryByte) {
  TestContext c;
  ScratchDir dir;
  std::string path = dir.str() + "/binary";
  std::string content;
  // Every seventh byte is zero, beginning with the very first, so a read that stops at a null
  // would be seen at once.
  for (int i = 0; i < 25000; i++) content.push_back(static_cast<char>(i % 7 == 0 ? 0 : 'a' + i % 26));
  WriteTestFile(path, content);

  sstring text = ReadWholeFileToString(c.ts, path.c_str());
  // The length has to come from the number of bytes read; strlen() would give 0 for this content.
  ASSERT_EQ(text.length, static_cast<int64_t>(content.size()));
  EXPECT_EQ(memcmp(text.text, content.data(), content.size()), 0);

  int64_t size = 0;
  char* buffer = ReadWholeFileToBuffer(c.ts, path.c_str(), size);
  ASSERT_EQ(size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(memcmp(buffer, content.data(), content.size()), 0);
  // A null follows the content but is not counted in size, so the buffer can also be used as a C
  // string.
  EXPECT_EQ(buffer[size], 0);
  // The buffer belongs to the caller and is given back through the memory manager.
  MM_FREE(buffer);

  WriteTestFile(path, "value\n\n");
  // Only one newline is taken off, so of the two at the end the first remains.
  EXPECT_STREQ(ReadWholeFileTrimNewline(c.ts, path.c_str()).text, "value\n");
  WriteTestFile(path, "");
  // An empty file is a valid result with length 0 and raises nothing.
  EXPECT_EQ(ReadWholeFileToString(c.ts, sstring(path.c_str())).length, 0);
  // A file whose size tells nothing (the kernel's files say 0) is read to its end.
  sstring status = ReadWholeFileToString(c.ts, "/proc/self/status");
  EXPECT_GT(status.length, 0);
  // Equal lengths show that the text holds no null byte and is terminated just where its length
  // says.
  EXPECT_EQ(static_cast<int64_t>(strlen(status.text)), status.length);
  EXPECT_NE(strstr(status.text, "Name:"), nullptr);
  EXPECT_TRUE(c.ts->OpenFileNames.empty());
}

TEST(FileIoTest, WholeFileReadFailures) {
  TestContext c;
  ScratchDir dir;
  FakeRetrySleep sleeps;
  std::string missing = dir.str() + "/missing";
  EXPECT_EQ(RaisedBy(c.ts, [&] { ReadWholeFileToString(c.ts, missing.c_str()); }),
            "$lang_messages.ERROR_READ_FILE_MSG");
  // Ten waits that add up to one second: whole-file reads give up much sooner than FileSize() with
  // its 141.
  EXPECT_EQ(FakeRetrySleep::calls, 10);
  EXPECT_EQ(FakeRetrySleep::total, 1000);
  EXPECT_EQ(RaisedBy(c.ts, [&] { ReadWholeFileToString(c.ts, dir.str().c_str()); }),
            "$lang_messages.ERROR_FILE_IS_DIRECTORY");
  int64_t size;
  EXPECT_EQ(RaisedBy(c.ts, [&] { ReadWholeFileToBuffer(c.ts, missing.c_str(), size); }),
            "$lang_messages.ERROR_READ_FILE_MSG");
}

TEST(FileIoTest, WholeFileWritesReplaceAtomically) {
  TestContext c;
  ScratchDir dir;
  std::string path = dir.str() + "/preferences.cfg";
  // Saving an empty text must still create the file.
  WriteWholeFile(c.ts, sstring(""), sstring(path.c_str()));
  EXPECT_TRUE(TestPathExists(path));
  EXPECT_EQ(ReadFileText(path), "");
  struct stat st;
  stat(path.c_str(), &st);
  // The mask drops the bits for the file type. A file made by the save gets 0640, which the next
  // step changes.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Differs from the 0640 of a new file, so the check after the next save can tell kept
  // permissions from default ones.
  chmod(path.c_str(), 0600);
  WriteStringToFile(c.ts, "new text", path.c_str());
  EXPECT_EQ(ReadFileText(path), "new text");
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a replaced file keeps its permissions

  // Written through a link: the link stays and its target changes.
  std::string link = dir.str() + "/link.cfg";
  symlink(path.c_str(), link.c_str());
  WriteWholeFile(c.ts, sstring("via link"), sstring(link.c_str()), false);
  struct stat lst;
  // lstat() looks at the link itself, where stat() would follow it. A save that put its new file
  // at the link's own name would have turned the link into a plain file.
  lstat(link.c_str(), &lst);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_EQ(ReadFileText(path), "via link");

  // Taken after three successful saves, one of them through the link; none may leave its temporary
  // file in the folder.
  EXPECT_EQ(FileList(c.ts, dir.str()).find(".tmp"), std::string::npos);

  // The last argument asks for quiet, yet a folder as target is still raised. For the path without
  // a parent folder, at the end of the test, the same flag does suppress the error.
  EXPECT_EQ(RaisedBy(c.ts, [&] { WriteWholeFile(c.ts, sstring("x"), sstring(dir.str().c_str()), true); }),
            "$lang_messages.ERROR_FILE_IS_DIRECTORY");
  // A link to a folder is refused as the folder is, and both stay as they were.
  std::string folderLink = dir.str() + "/folder.link";
  ASSERT_EQ(symlink(dir.str().c_str(), folderLink.c_str()), 0);
  EXPECT_EQ(RaisedBy(c.ts, [&] { WriteWholeFile(c.ts, sstring("x"), sstring(folderLink.c_str()), true); }),
            "$lang_messages.ERROR_FILE_IS_DIRECTORY");
  lstat(folderLink.c_str(), &lst);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  std::string nowhere = dir.str() + "/no/such/folder";
  EXPECT_EQ(RaisedBy(c.ts, [&] { WriteWholeFile(c.ts, sstring("x"), sstring(nowhere.c_str())); }),
            "$lang_messages.ERROR_WRITE_FILE");
  WriteWholeFile(c.ts, sstring("x"), sstring(nowhere.c_str()), true);  // quiet
}

// The unsynced replacement of a scratch file still replaces whole, keeps a replaced
// file's permissions, leaves no temporary file and raises its errors.
TEST(FileIoTest, ScratchFileWritesReplaceLikeWholeFileWrites) {
  TestContext c;
  ScratchDir dir;
  std::string path = dir.str() + "/info.cfg";
  WriteScratchFile(c.ts, sstring("first"), sstring(path.c_str()));
  EXPECT_EQ(ReadFileText(path), "first");
  struct stat st;
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  chmod(path.c_str(), 0600);
  // The permissions were changed just before, so this save checks that the new content arrives and
  // that 0600 is kept.
  WriteScratchFile(c.ts, sstring("second, longer"), sstring(path.c_str()));
  EXPECT_EQ(ReadFileText(path), "second, longer");
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(FileList(c.ts, dir.str()).find(".tmp"), std::string::npos);
  // The parent folders do not exist and the save does not create them, so it has to raise.
  std::string nowhere = dir.str() + "/no/such/folder";
  EXPECT_EQ(RaisedBy(c.ts, [&] { WriteScratchFile(c.ts, sstring("x"), sstring(nowhere.c_str())); }),
            "$lang_messages.ERROR_WRITE_FILE");
}

// A save that fails part-way (here: the file-size limit, as a full disk would) leaves
// the old file whole and no temporary file behind.
TEST(FileIoTest, FailedSaveLeavesTheOldFileIntact) {
  ScratchDir dir;
  std::string path = dir.str() + "/profile.cfg";
  WriteTestFile(path, "old profile\n");
  // The limit applies to a whole process, and a lowered hard limit cannot be raised again without
  // privilege, so it is set in a child and leaves the other tests alone.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writing past the limit sends SIGXFSZ, which ends the process by default. When it is ignored,
    // the write fails with an error code and the save's own error handling runs.
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 4096 bytes, so a save of 100000 bytes breaks off part-way.
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    // The parent makes its TestContext only after the child has ended, so the child builds its own
    // globals and thread.
    GlobalsStruct gs;
    ThreadStruct ts(&gs);
    std::string big(100000, 'n');
    std::string raised = RaisedBy(&ts, [&] {
      WriteWholeFile(&ts, sstring(big.c_str()), sstring(path.c_str()));
    });
    // Ends the child at once and carries the result as its exit code. Returning from the test
    // would run the destructors of objects copied from the parent and go on with the remaining
    // tests in the child.
    _exit(raised == "$lang_messages.ERROR_WRITE_SHORT" ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // The exit code below has a meaning only after a normal exit, so a child ended by a signal stops
  // the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFileText(path), "old profile\n");
  TestContext c;
  // The whole listing is compared, so a leftover file of any name would fail the test.
  EXPECT_EQ(FileList(c.ts, dir.str()), "profile.cfg;");
}

TEST(FileIoTest, ZeroFilledFilesAndCopies) {
  TestContext c;
  ScratchDir dir;
  std::string zeros = dir.str() + "/zeros";
  CreateZeroFilledFile(c.ts, zeros.c_str(), 20000);
  EXPECT_EQ(ReadFileText(zeros), std::string(20000, '\0'));

  std::string source = dir.str() + "/source";
  std::string target = dir.str() + "/target";
  // With the last argument false, a missing source is passed over quietly and no empty target is
  // made. With true, as at the end of the test, it raises.
  CopyFileContents(c.ts, (dir.str() + "/missing").c_str(), target.c_str(), false);
  EXPECT_FALSE(TestPathExists(target));
  std::string content(200000, 'q');
  // A zero byte at offset 70000 shows that the copy goes by length and does not end at a null.
  content[70000] = 0;
  WriteTestFile(source, content);
  CopyFileContents(c.ts, source.c_str(), target.c_str(), false);
  EXPECT_EQ(ReadFileText(target), content);
  EXPECT_NE(RaisedBy(c.ts, [&] {
              CopyFileContents(c.ts, (dir.str() + "/missing").c_str(), target.c_str(), true);
            }).find("Can't open file"),
            std::string::npos);
  EXPECT_TRUE(c.ts->OpenFileNames.empty());
}

// A copy of a file onto itself (by its own name, another spelling of it, a symbolic
// link or a hard link) is refused before the target is opened, so nothing is lost.
TEST(FileIoTest, CopyFileContentsRefusesToCopyAFileOntoItself) {
  TestContext c;
  ScratchDir dir;
  std::string file = dir.str() + "/data";
  WriteTestFile(file, "precious");
  // The folder is needed so that the spelling sub/../data can be resolved.
  MakeDirectory(c.ts, (dir.str() + "/sub").c_str(), true, 0750);
  ASSERT_EQ(symlink(file.c_str(), (dir.str() + "/soft").c_str()), 0);
  ASSERT_EQ(link(file.c_str(), (dir.str() + "/hard").c_str()), 0);
  // Five names of one file as target meet two as source. Comparing the names would catch only the
  // pairs spelled alike; the others are seen to be the same only by looking at the file they lead
  // to.
  for (const std::string& target :
       {file, dir.str() + "/sub/../data", dir.str() + "/./data", dir.str() + "/soft", dir.str() + "/hard"}) {
    for (const std::string& source : {file, dir.str() + "/soft"}) {
      std::string error = RaisedBy(c.ts, [&] { CopyFileContents(c.ts, source.c_str(), target.c_str(), true, 0640); });
      EXPECT_EQ(error, "$lang_messages.ERROR_WRITE_FILE") << source << " -> " << target;
      // Checked after each pair, since opening the target with truncation would empty the one file
      // that both names share.
      EXPECT_EQ(ReadFileText(file), "precious") << source << " -> " << target;
    }
  }
  EXPECT_TRUE(c.ts->OpenFileNames.empty());
  // A different file with the same content is still copied over.
  std::string other = dir.str() + "/other";
  WriteTestFile(other, "old");
  CopyFileContents(c.ts, file.c_str(), other.c_str(), true, 0640);
  EXPECT_EQ(ReadFileText(other), "precious");
}

// A range of one file copied into another at a place: what lay from there on goes (a
// partial record at the target's end is written over, and the target is cut after the
// copy); a place past the target's end, a range past the source's end and a copy onto
// the source itself are refused with the target left as it was.
TEST(FileIoTest, CopyFileBytesIntoReplacesTheTargetFromItsPlaceOn) {
  TestContext c;
  ScratchDir dir;
  std::string source = dir.str() + "/source";
  std::string target = dir.str() + "/target";
  std::string content(300000, 'x');
  // Neighbouring bytes differ, so a copy that starts one byte off cannot pass the comparison.
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>('a' + i % 26);
  WriteTestFile(source, content);
  WriteTestFile(target, "0123456789tail");
  // The arguments are the source, the start in it, the length, the target and the place in it.
  // Source bytes 7 to 200006 go over "tail" from place 10 on, and the target ends up 200010 bytes
  // long.
  CopyFileBytesInto(c.ts, source.c_str(), 7, 200000, target.c_str(), 10);
  EXPECT_EQ(ReadFileText(target), "0123456789" + content.substr(7, 200000));
  // The rest after it, in a second part, ends where the whole would.
  CopyFileBytesInto(c.ts, source.c_str(), 200007, content.size() - 200007, target.c_str(), 200010);
  // The second part starts where the first ended on both sides: 7 + 200000 = 200007 in the source
  // and 10 + 200000 = 200010 in the target.
  EXPECT_EQ(ReadFileText(target), "0123456789" + content.substr(7));
  // A target longer than the copy's end is cut after it; nothing copied cuts at the place.
  CopyFileBytesInto(c.ts, source.c_str(), 0, 3, target.c_str(), 2);
  // "01" stays, "abc" goes in at place 2, and the target is cut at 2 + 3 = 5, dropping all the
  // older bytes after that.
  EXPECT_EQ(ReadFileText(target), "01abc");
  CopyFileBytesInto(c.ts, source.c_str(), 0, 0, target.c_str(), 4);
  // A length of 0 copies nothing but still cuts at place 4, so "01abc" loses its last letter.
  EXPECT_EQ(ReadFileText(target), "01ab");

  struct Refused {
    std::string source;
    int64_t from;
    int64_t length;
    std::string target;
    int64_t at;
  };
  // A second name for the target, for the case where source and target are one file under
  // different paths.
  ASSERT_EQ(link(target.c_str(), (dir.str() + "/hard").c_str()), 0);
  // The target is 4 bytes long here. In order: place 5 lies past its end; 299995 + 10 goes past
  // the source's 300000 bytes; a start below zero; and the target as its own source, by its name
  // and by its hard link.
  for (const Refused& r : std::vector<Refused>{{source, 0, 10, target, 5},
                                               {source, 299995, 10, target, 0},
                                               {source, -1, 10, target, 0},
                                               {target, 0, 2, target, 2},
                                               {dir.str() + "/hard", 0, 2, target, 2}}) {
    std::string error =
        RaisedBy(c.ts, [&] { CopyFileBytesInto(c.ts, r.source.c_str(), r.from, r.length, r.target.c_str(), r.at); });
    EXPECT_EQ(error, "$lang_messages.ERROR_WRITE_FILE") << r.from << " " << r.length << " " << r.at;
    EXPECT_EQ(ReadFileText(target), "01ab");
  }
  // Only the fact that a missing source raises is checked, not the wording.
  EXPECT_NE(RaisedBy(c.ts, [&] { CopyFileBytesInto(c.ts, (dir.str() + "/missing").c_str(), 0, 1, target.c_str(), 0); }),
            "");
  EXPECT_EQ(ReadFileText(target), "01ab");
  EXPECT_TRUE(c.ts->OpenFileNames.empty());
}

TEST(FileIoTest, CopyDirectoryTreeCopiesEverythingButTheExcludedFolder) {
  TestContext c;
  ScratchDir dir;
  std::string s = dir.str() + "/src";
  MakeDirectoryPath(c.ts, (s + "/keep/deep").c_str(), 0750);
  MakeDirectoryPath(c.ts, (s + "/skip").c_str(), 0750);
  WriteTestFile(s + "/a", "A");
  WriteTestFile(s + "/.dot", "D");
  WriteTestFile(s + "/keep/deep/b", "B");
  WriteTestFile(s + "/skip/c", "C");
  // Points to a folder outside the tree, so a copy that followed links would bring in that
  // folder's content instead of making a link.
  symlink("/etc", (s + "/link").c_str());

  std::string t = dir.str() + "/dst";
  // The source is given with a slash at its end and the excluded folder by its full path without
  // one; the exclusion has to match all the same.
  CopyDirectoryTree(c.ts, (s + "/").c_str(), t.c_str(), 0750, (s + "/skip").c_str());
  EXPECT_EQ(ReadFileText(t + "/a"), "A");
  EXPECT_EQ(ReadFileText(t + "/.dot"), "D");
  EXPECT_EQ(ReadFileText(t + "/keep/deep/b"), "B");
  EXPECT_FALSE(TestPathExists(t + "/skip"));
  struct stat st;
  ASSERT_EQ(lstat((t + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  std::string t2 = dir.str() + "/dst2";
  // A missing source raises nothing, and the target folder is made anyway.
  CopyDirectoryTree(c.ts, (dir.str() + "/missing").c_str(), t2.c_str(), 0750, nullptr);
  EXPECT_TRUE(TestPathExists(t2));
}

TEST(FileIoTest, RenameReplacesTargets) {
  TestContext c;
  ScratchDir dir;
  std::string d = dir.str();
  WriteTestFile(d + "/from", "new");
  WriteTestFile(d + "/to", "old");
  RenameWithRetry(c.ts, (d + "/from").c_str(), (d + "/to").c_str(), true, false);
  EXPECT_EQ(ReadFileText(d + "/to"), "new");
  EXPECT_FALSE(TestPathExists(d + "/from"));

  // rename() does not put a folder over one that has content, so the old table has to be removed
  // on the way. The subfolders x and y differ in name so that a merge of the two tables would be
  // seen.
  MakeDirectoryPath(c.ts, (d + "/table.new/x").c_str(), 0750);
  WriteTestFile(d + "/table.new/x/f", "new");
  MakeDirectoryPath(c.ts, (d + "/table/y").c_str(), 0750);
  WriteTestFile(d + "/table/y/f", "old");
  // Both names end in a slash here, which must not change the result.
  RenameWithRetry(c.ts, sstring((d + "/table.new/").c_str()), sstring((d + "/table/").c_str()),
                  true, false);
  EXPECT_EQ(ReadFileText(d + "/table/x/f"), "new");
  EXPECT_FALSE(TestPathExists(d + "/table/y"));
  EXPECT_FALSE(TestPathExists(d + "/table.new"));
}

// The fallback deletes only a source it has copied; a missing source is an error that
// leaves the target alone.
TEST(FileIoTest, RenameFallbackNeverLosesData) {
  TestContext c;
  ScratchDir dir;
  std::string d = dir.str();
  WriteTestFile(d + "/target", "keep me");
  FakeRetrySleep sleeps;
  std::string raised = RaisedBy(c.ts, [&] {
    RenameWithRetry(c.ts, (d + "/missing").c_str(), (d + "/target").c_str(), false, false);
  });
  EXPECT_EQ(raised.rfind("Can't rename " + d + "/missing to " + d + "/target (", 0), 0u) << raised;
  // The old target may go only once there is a source to take its place, and here there is none.
  EXPECT_EQ(ReadFileText(d + "/target"), "keep me");

  // A folder cannot move into itself: nothing is copied and nothing deleted.
  MakeDirectoryPath(c.ts, (d + "/tree/sub").c_str(), 0750);
  WriteTestFile(d + "/tree/f", "F");
  // The target lies inside the source. The system refuses such a rename, and a copy in its place
  // would walk into its own output.
  EXPECT_NE(RaisedBy(c.ts, [&] {
              RenameWithRetry(c.ts, (d + "/tree").c_str(), (d + "/tree/sub/moved").c_str(), false,
                              false);
            }),
            "");
  EXPECT_EQ(ReadFileText(d + "/tree/f"), "F");
  // The empty listing shows that no copy was even begun.
  EXPECT_EQ(FileList(c.ts, d + "/tree/sub"), "");

  // With deleteSourceOnFailure the source, on its way to deletion, is deleted in place.
  RenameWithRetry(c.ts, (d + "/tree").c_str(), (d + "/tree/sub/moved").c_str(), false, true);
  // The same impossible move as before, with only the last argument changed. The source goes
  // although no copy of it exists, so true suits only what is to be deleted anyway.
  EXPECT_FALSE(TestPathExists(d + "/tree"));
}

// Across file systems a rename cannot work; the source is copied, then deleted.
TEST(FileIoTest, RenameAcrossFileSystemsCopies) {
  TestContext c;
  ScratchDir dir;
  // The other file system: RAM, or the disk of the working folder when the scratch
  // folders are in RAM.
  struct stat a, b;
  std::string other;
  ASSERT_EQ(stat(dir.str().c_str(), &a), 0);
  for (const std::string& base : {std::string("/dev/shm"), std::filesystem::current_path().string()}) {
    // A base is usable when it exists, lies on another device than the scratch folder and can be
    // written to; the first such base is taken.
    if (stat(base.c_str(), &b) == 0 && a.st_dev != b.st_dev && access(base.c_str(), W_OK) == 0) {
      // The process number in the name keeps test runs at the same time apart.
      other = base + "/quorlin-rename-" + std::to_string(getpid());
      break;
    }
  }
  // Leaves the test here, so nothing below works with an empty path.
  if (other.empty()) GTEST_SKIP() << "no second file system";
  // The name with a dot checks that the copy takes hidden entries along.
  MakeDirectoryPath(c.ts, (dir.str() + "/src/.hidden").c_str(), 0750);
  WriteTestFile(dir.str() + "/src/.hidden/f", "H");
  WriteTestFile(dir.str() + "/src/g", "G");
  // The target exists already and holds a folder of its own, which must be gone afterwards and not
  // mixed with the copied content.
  MakeDirectoryPath(c.ts, (other + "/old").c_str(), 0750);
  RenameWithRetry(c.ts, (dir.str() + "/src").c_str(), other.c_str(), true, false);
  EXPECT_EQ(ReadFileText(other + "/.hidden/f"), "H");
  EXPECT_EQ(ReadFileText(other + "/g"), "G");
  EXPECT_FALSE(TestPathExists(other + "/old"));
  EXPECT_FALSE(TestPathExists(dir.str() + "/src"));
  // This folder lies outside the scratch folder, so the test deletes it itself.
  DeletePath(c.ts, other.c_str(), true, false, true);
}
