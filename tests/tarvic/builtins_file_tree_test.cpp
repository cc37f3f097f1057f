// The file-tree built-ins: a path's record, recursive deletion that leaves what links
// point at alone, copying and moving trees.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "builtins_text_fixture.h"
#include "test_support.h"

namespace {

using FileTreeBuiltinsTest = BuiltinTextFixture;

TEST_F(FileTreeBuiltinsTest, FileInfoRecords) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.path / "a");
  // The temporary stream is closed at the end of the statement, so all five bytes are on disk
  // before the size is read.
  std::ofstream(dir.path / "a" / "b.txt") << "12345";
  std::string file = (dir.path / "a" / "b.txt").string();
  // The parent is compared inside the script, because the scratch folder's path differs between
  // runs and could not stand in a fixed expected text.
  EXPECT_EQ(Eval("get_file_info('" + file + "', 'info'); info.exists . '|' . info.type . '|' . info.filename . '|' . "
                 "(info.parent eq '" + (dir.path / "a").string() + "') . '|' . info.size"),
            "string:true|file|b.txt|true|5");
  // The trailing slash is ignored; otherwise the filename would come out empty. This call also
  // leaves "a" in the info node, which the last check of this test relies on.
  EXPECT_EQ(Eval("get_file_info('" + (dir.path / "a").string() + "/', 'info'); info.type . '|' . info.filename"),
            "string:directory|a");
  // Uses a node of its own so that info keeps the values of the previous call.
  EXPECT_EQ(Eval("get_file_info('/', 'root_info'); root_info.type . '|' . root_info.parent"), "string:drive|");
  // A missing path writes only exists; what the node held stays.
  EXPECT_EQ(Eval("get_file_info('" + dir.str() + "/none', 'info'); info.exists . '|' . info.filename"),
            "string:false|a");
}

TEST_F(FileTreeBuiltinsTest, DeleteDirectoryRemovesLinksNotTheirTargets) {
  ScratchDir dir;
  ScratchDir outside;
  std::ofstream(outside.path / "keep.txt") << "k";
  std::filesystem::create_directories(dir.path / "tree" / "sub");
  std::ofstream(dir.path / "tree" / "sub" / "f") << "f";
  // The link sits inside the tree but leads out of it, so a deletion that followed it would take
  // keep.txt too.
  std::filesystem::create_directory_symlink(outside.path, dir.path / "tree" / "link");
  // The closing 'ok' gives the script a value to compare and shows that it ran to its end without
  // an error.
  EXPECT_EQ(Eval("delete_directory('" + (dir.path / "tree").string() + "/'); 'ok'"), "string:ok");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "tree"));
  EXPECT_TRUE(std::filesystem::exists(outside.path / "keep.txt"));
  // A missing or empty path is nothing to do.
  EXPECT_EQ(Eval("delete_directory('" + dir.str() + "/none'); delete_directory(''); 'ok'"), "string:ok");
}

TEST_F(FileTreeBuiltinsTest, CopyAndMoveTrees) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.path / "src" / "in");
  std::ofstream(dir.path / "src" / "in" / "x.txt") << "x";
  std::string src = (dir.path / "src").string();
  // The target does not exist yet and becomes the copy of src itself: the file lands in copy/in,
  // not in copy/src/in.
  EXPECT_EQ(Eval("copy_files('" + src + "', '" + dir.str() + "/copy'); read_file('" + dir.str() + "/copy/in/x.txt')"),
            "string:x");
  // With a single file as source, the target names the new file and not a folder to put it in.
  EXPECT_EQ(Eval("copy_files('" + src + "/in/x.txt', '" + dir.str() + "/one.txt'); read_file('" + dir.str() +
                 "/one.txt')"),
            "string:x");
  // The move comes last because both copies above still read from src.
  EXPECT_EQ(Eval("move_file('" + src + "/', '" + dir.str() + "/dest'); read_file('" + dir.str() + "/dest/in/x.txt')"),
            "string:x");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "src"));
}

}  // namespace
