// Image tags and file references of report pages, in a copy of the shipped data
// directory: dimmed pictures made once (also by two processes at the same time), tags
// for the web and for mail, references copied next to report files, and names that try
// to leave their folders.

#include <gd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/post_config_setup.h"
#include "core/md5.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "report/image_tags.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Writes a 4 x 2 palette GIF: entry 0 (10, 20, 30) is transparent, entry 1 is
// (100, 200, 50), entry 2 black, entry 3 white.
void WritePaletteGif(const fs::path& path) {
  gdImagePtr image = gdImageCreate(4, 2);
  gdImageColorAllocate(image, 10, 20, 30);
  gdImageColorAllocate(image, 100, 200, 50);
  gdImageColorAllocate(image, 0, 0, 0);
  gdImageColorAllocate(image, 255, 255, 255);
  gdImageColorTransparent(image, 0);
  for (int x = 0; x < 4; x++) {
    gdImageSetPixel(image, x, 0, x);
    gdImageSetPixel(image, x, 1, 3 - x);
  }
  int size = 0;
  void* bytes = gdImageGifPtr(image, &size);
  std::ofstream(path, std::ios::binary).write(static_cast<const char*>(bytes), size);
  gdFree(bytes);
  gdImageDestroy(image);
}

// The palette colour of every pixel of the GIF, "r,g,b" joined by ";", with "T" for the
// transparent index; "unreadable" when the file is not a whole GIF.
std::string GifPixels(const fs::path& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return "missing";
  gdImagePtr image = gdImageCreateFromGif(file);
  fclose(file);
  if (image == nullptr) return "unreadable";
  std::string out = std::to_string(gdImageSX(image)) + "x" + std::to_string(gdImageSY(image)) + ":";
  for (int y = 0; y < gdImageSY(image); y++) {
    for (int x = 0; x < gdImageSX(image); x++) {
      int i = gdImagePalettePixel(image, x, y);
      if (i == gdImageGetTransparent(image)) out += "T";
      out += std::to_string(image->red[i]) + "," + std::to_string(image->green[i]) + "," +
             std::to_string(image->blue[i]) + ";";
    }
  }
  gdImageDestroy(image);
  return out;
}

// The size of the GIF as "WxH", or "unreadable" when it is not a whole GIF.
std::string GifSize(const fs::path& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return "missing";
  gdImagePtr image = gdImageCreateFromGif(file);
  fclose(file);
  if (image == nullptr) return "unreadable";
  std::string size = std::to_string(gdImageSX(image)) + "x" + std::to_string(gdImageSY(image));
  gdImageDestroy(image);
  return size;
}

class ImageTagsTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  fs::path data = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c{data.string()};
  ThreadStruct* ts = c.ts;
  fs::path root = data / "WebServerRoot";
  fs::path picts = root / "picts";

  void SetUp() override {
    compute_server_paths(ts);
    fs::create_directories(picts);
  }

  std::string Tag(const char* name, int64_t width = 0, int64_t height = 0) {
    return generate_image_tag(ts, name, width, height).text;
  }
  std::string Raised(const std::function<void()>& f) { return RaisedMessage(ts, f); }
  ConfigNode* Volatile() { return c.gs->volatileRoot; }
};

TEST_F(ImageTagsTest, DimmedPicturesAreLightenedOnceAndKeepTheirTransparency) {
  WritePaletteGif(picts / "logo.gif");
  EXPECT_EQ(Tag("dim_logo.gif"), "<img border=\"0\" src=\"/picts/dim_logo.gif\">");
  // (100, 200, 50) -> (217, 242, 204), black -> 192, white stays; the transparent entry
  // keeps its colour; the pixels stay where they were.
  EXPECT_EQ(GifPixels(picts / "dim_logo.gif"),
            "4x2:T10,20,30;217,242,204;192,192,192;255,255,255;"
            "255,255,255;192,192,192;217,242,204;T10,20,30;");
  // Made once: later tags neither read the base nor write the dimmed picture again.
  struct stat before;
  ASSERT_EQ(stat((picts / "dim_logo.gif").c_str(), &before), 0);
  fs::remove(picts / "logo.gif");
  EXPECT_EQ(Tag("dim_logo.gif", 16, 8), "<img border=\"0\" width=\"16\" height=\"8\" src=\"/picts/dim_logo.gif\">");
  struct stat after;
  ASSERT_EQ(stat((picts / "dim_logo.gif").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_FALSE(fs::exists(picts / "logo.gif"));
}

TEST_F(ImageTagsTest, ADimmedDimmedPictureIsMadeInTwoSteps) {
  WritePaletteGif(picts / "logo.gif");
  EXPECT_EQ(Tag("dim_dim_logo.gif", 0, 12), "<img border=\"0\" height=\"12\" src=\"/picts/dim_dim_logo.gif\">");
  EXPECT_TRUE(fs::exists(picts / "dim_logo.gif"));
  // 217 -> 255 - 38 / 4 = 246; 242 -> 252; 204 -> 243; 192 -> 240.
  EXPECT_EQ(GifPixels(picts / "dim_dim_logo.gif").substr(0, 40), "4x2:T10,20,30;246,252,243;240,240,240;25");
}

TEST_F(ImageTagsTest, TwoProcessesDimmingTogetherLeaveAWholePicture) {
  // A larger picture, so that writing it takes a while.
  gdImagePtr image = gdImageCreate(400, 400);
  for (int i = 0; i < 200; i++) gdImageColorAllocate(image, i, 255 - i, (i * 7) % 256);
  for (int y = 0; y < 400; y++)
    for (int x = 0; x < 400; x++) gdImageSetPixel(image, x, y, (x * 13 + y * 7) % 200);
  int size = 0;
  void* bytes = gdImageGifPtr(image, &size);
  std::ofstream(picts / "big.gif", std::ios::binary).write(static_cast<const char*>(bytes), size);
  gdFree(bytes);
  gdImageDestroy(image);

  std::string expected;
  for (int round = 0; round < 6; round++) {
    fs::remove(picts / "dim_big.gif");
    pid_t children[2];
    for (pid_t& child : children) {
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int status = 0;
        try {
          if (generate_image_tag(ts, "dim_big.gif", 0, 0).IsEmpty()) status = 2;
        } catch (...) {
          status = 1;
        }
        _exit(status);
      }
    }
    // Meanwhile a reader that finds the file finds it whole.
    for (int i = 0; i < 200; i++) {
      if (fs::exists(picts / "dim_big.gif")) {
        EXPECT_NE(GifSize(picts / "dim_big.gif"), "unreadable") << "round " << round;
        break;
      }
      usleep(500);
    }
    for (pid_t child : children) {
      int status = -1;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    EXPECT_EQ(GifSize(picts / "dim_big.gif"), "400x400") << "round " << round;
    std::string bytes = ReadFileText(picts / "dim_big.gif");
    if (expected.empty()) expected = bytes;
    EXPECT_TRUE(bytes == expected) << "round " << round;
  }
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(picts))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(ImageTagsTest, MissingOrUnreadablePicturesAndNamesOutsideThePictsFolder) {
  EXPECT_EQ(Raised([&] { Tag("nothing.gif"); }), "$lang_messages.ERROR_INTERNAL_MISC");
  EXPECT_EQ(Raised([&] { Tag("dim_nothing.gif"); }), "$lang_messages.ERROR_INTERNAL_MISC");
  std::ofstream(picts / "broken.gif") << "GIF89a but nothing more";
  EXPECT_EQ(Raised([&] { Tag("dim_broken.gif"); }), "$lang_messages.ERROR_READ_FILE");
  EXPECT_FALSE(fs::exists(picts / "dim_broken.gif"));

  WritePaletteGif(data / "outside.gif");
  fs::create_symlink(data / "outside.gif", picts / "linked.gif");
  for (const char* name : {"../outside.gif", "/etc/hostname", "dim_../outside.gif", "a/../../outside.gif", "",
                           "linked.gif", "dim_linked.gif"}) {
    EXPECT_EQ(Raised([&] { Tag(name); }), "$lang_messages.ERROR_NAME_OUTSIDE_FOLDER") << name;
  }
  EXPECT_FALSE(fs::exists(picts / "dim_linked.gif"));
  EXPECT_FALSE(fs::exists(root / "dim_outside.gif"));

  // Through the built-in: an empty text, the message kept in volatile.error_message.
  ConfigNode* result = ts->EvaluateCodeText("image('nothing.gif', 0, 0)");
  EXPECT_STREQ(result->GetStringValue(ts), "");
  delete_ConfigNode(ts, result);
  EXPECT_NE(std::string(config_get_string(ts, Volatile(), "error_message")), "");
  WritePaletteGif(picts / "icon.gif");
  result = ts->EvaluateCodeText("image('icon.gif', 16, 0)");
  EXPECT_STREQ(result->GetStringValue(ts), "<img border=\"0\" width=\"16\" src=\"/picts/icon.gif\">");
  delete_ConfigNode(ts, result);
}

TEST_F(ImageTagsTest, MailedViewsReferToTheirPicturesByContentId) {
  WritePaletteGif(picts / "logo.gif");
  config_set_string(ts, c.gs->commandLine, "action", "send_view_by_email");
  std::string cid = std::string("cid:") + MD5Hex(sstring("dim_logo.gif")).text;
  EXPECT_EQ(Tag("dim_logo.gif"), "<img border=\"0\" src=\"" + cid + "\">");
  EXPECT_EQ(cid.size(), 36u);
  // While a mail is built each picture joins it once, however often its tag is made.
  config_set_string(ts, Volatile(), "mime_images_buffer", "");
  Tag("dim_logo.gif");
  Tag("dim_logo.gif");
  Tag("logo.gif");
  std::string parts = config_get_string(ts, Volatile(), "mime_images_buffer");
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = parts.find(what); at != std::string::npos; at = parts.find(what, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("Content-Location: dim_logo.gif\r\n"), 1u) << parts;
  EXPECT_EQ(count("Content-Location: logo.gif\r\n"), 1u) << parts;
}

TEST_F(ImageTagsTest, FileReferencesForTheWebForReportFilesAndForMail) {
  config_set_string(ts, c.gs->preferences, "miscellaneous.language", "french");
  // The temporary folder is WebServerRoot: nothing to copy, the temporary URL.
  EXPECT_EQ(std::string(resolve_file_reference(ts, "picts/docs/a/b.gif").text), "/picts/docs/french/a/b.gif");
  ConfigNode* result = ts->EvaluateCodeText("fileref('picts/docs/a/b.gif')");
  EXPECT_STREQ(result->GetStringValue(ts), "/picts/docs/french/a/b.gif");
  delete_ConfigNode(ts, result);
  EXPECT_FALSE(fs::exists(root / "picts" / "docs" / "french"));
  ts->staticUrlPrefix = "https://static.example.org/q/";
  EXPECT_EQ(std::string(resolve_file_reference(ts, "x/y.gif").text), "https://static.example.org/q/x/y.gif");
  ts->staticUrlPrefix = "";

  // No temporary folder, no report folder: the program serves the file itself.
  sstring savedTemporary = ts->temporaryDirectoryPathname;
  ts->temporaryDirectoryPathname = "";
  EXPECT_EQ(std::string(resolve_file_reference(ts, "picts/x/y.gif").text), "?getdirect+picts/x/y.gif");
  ts->temporaryDirectoryPathname = savedTemporary;

  // Report files: the file is copied next to them once, and referred to by its name.
  fs::create_directories(root / "picts" / "docs" / "french");
  WritePaletteGif(root / "picts" / "docs" / "french" / "help.gif");
  fs::path report = scratch.path / "report";
  config_set_string(ts, Volatile(), "report_directory", report.c_str());
  EXPECT_EQ(std::string(resolve_file_reference(ts, "picts/docs/help.gif").text), "picts/docs/french/help.gif");
  fs::path copy = report / "picts" / "docs" / "french" / "help.gif";
  EXPECT_EQ(ReadFileText(copy), ReadFileText(root / "picts" / "docs" / "french" / "help.gif"));
  struct stat first;
  ASSERT_EQ(stat(copy.c_str(), &first), 0);
  resolve_file_reference(ts, "picts/docs/help.gif");
  struct stat second;
  ASSERT_EQ(stat(copy.c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino) << "an up-to-date copy is not made again";
  // A newer source is copied again.
  std::ofstream(root / "picts" / "docs" / "french" / "help.gif", std::ios::binary) << "newer";
  fs::last_write_time(copy, fs::last_write_time(copy) - std::chrono::hours(1));
  resolve_file_reference(ts, "picts/docs/help.gif");
  EXPECT_EQ(ReadFileText(copy), "newer");
  // A file that is not there, or a name that leaves WebServerRoot, is refused.
  EXPECT_EQ(Raised([&] { resolve_file_reference(ts, "picts/none.gif"); }),
            "$lang_messages.ERROR_UNKNOWN_FILEREF_FILE");
  for (const char* name : {"../preferences.cfg", "/etc/hostname", "picts/docs/../../../x", "picts\\x.gif"})
    EXPECT_EQ(Raised([&] { resolve_file_reference(ts, name); }), "$lang_messages.ERROR_NAME_OUTSIDE_FOLDER")
        << name;
  EXPECT_FALSE(fs::exists(report / "preferences.cfg"));

  // Mail: the file joins the mail's parts and is referred to by its content id.
  config_set_bool(ts, Volatile(), "generate_mime_files", true);
  EXPECT_EQ(std::string(resolve_file_reference(ts, "picts/docs/help.gif").text),
            std::string("cid:") + MD5Hex(sstring("picts/docs/french/help.gif")).text);
  EXPECT_NE(std::string(config_get_string(ts, Volatile(), "mime_images_buffer"))
                .find("Content-Location: picts/docs/french/help.gif\r\n"),
            std::string::npos);
}

TEST_F(ImageTagsTest, BuiltInPictureLookupAlwaysFails) {
  const unsigned char* bytes = nullptr;
  int64_t length = 0;
  EXPECT_EQ(Raised([&] { look_up_built_in_image(ts, "logo.gif", &bytes, &length); }),
            "$lang_messages.ERROR_INTERNAL_MISC");
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(length, 0);
}

}  // namespace
