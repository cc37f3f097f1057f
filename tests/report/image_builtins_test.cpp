// The image built-ins from Tarvic code: made images, colours, shapes (filled or not),
// built-in and TrueType text, resampled copies, pixels read back, PNG and GIF written and
// read again, and the errors: ids that name no live image, formats that are no format,
// font names that leave the Fonts folder.

#include <gd.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "tarvic/builtins_text_fixture.h"
#include "config/config_node.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

class ImageBuiltinsTest : public BuiltinTextFixture {
 protected:
  DataDirectoryStateGuard savedDataDirectory;
  ScratchDir dir;

  void SetUp() override {
    BuiltinTextFixture::SetUp();
    fs::create_directories(dir.path / "data" / "Fonts");
    set_log_analysis_info_directory(sstring((dir.str() + "/data/").c_str()));
  }

  std::string File(const char* name) { return (dir.path / name).string(); }

  // The key of the message that the code raises ("$lang_messages.KEY"), or a literal.
  std::string Raised(const std::string& code) {
    return RaisedMessage(ts, [&] {
      ConfigNode* result = ts->EvaluateCodeText(code.c_str());
      delete_ConfigNode(ts, result);
    });
  }

  // The number of pixels of the rectangle that are not black.
  std::string CountLit(const std::string& image, int x0, int y0, int x1, int y1) {
    return "int n = 0; int x = 0; int y = 0; for (y = " + std::to_string(y0) + "; y <= " + std::to_string(y1) +
           "; y++) (for (x = " + std::to_string(x0) + "; x <= " + std::to_string(x1) +
           "; x++) (if get_image_pixel(" + image + ", x, y) != 0 then n++)); n";
  }
};

TEST_F(ImageBuiltinsTest, MadeImagesColoursAndPixels) {
  const CodeCase cases[] = {
      // A new image is black and opaque, its size as asked.
      {"string i = create_image(10, 10); get_image_pixel(i, 0, 0)", "int64:0"},
      {"string i = create_image(10, 10); get_image_pixel_transparency(i, 0, 0)", "int64:0"},
      {"string i = create_image(7, 5); get_image_width(i) . 'x' . get_image_height(i)", "string:7x5"},
      // True-colour values are the channels; 255, 255, 254 is the image's transparent one.
      {"string i = create_image(4, 4); allocate_image_color(i, 255, 0, 0)", "int64:16711680"},
      {"string i = create_image(4, 4); allocate_image_color(i, 255, 255, 254)", "int64:16777214"},
      {"string i = create_image(4, 4); allocate_image_color(i, 1, 2, 3)", "int64:66051"},
      // A point outside reads as 0.
      {"string i = create_image(4, 4); add_rectangle_to_image(i, 255, 0, 0, 3, 3, 'true'); "
       "get_image_pixel(i, -1, 2) . ',' . get_image_pixel(i, 4, 0) . ',' . get_image_pixel(i, 2, 2)",
       "string:0,0,255"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.code), c.expected) << c.code;
}

// A filled rectangle covers the pixels between its corners, given in either order, cut
// to the image: whatever lies outside is dropped, one point is one pixel.
TEST_F(ImageBuiltinsTest, FilledRectanglesAreCutToTheImage) {
  const std::string whole = CountLit("i", 0, 0, 9, 9);
  const std::pair<std::string, std::string> cases[] = {
      {"string i = create_image(10, 10); add_rectangle_to_image(i, 16711680, 12, 7, -3, 2, 'true'); " + whole,
       "int64:60"},
      {"string i = create_image(10, 10); add_rectangle_to_image(i, 16711680, 12, 7, -3, 2, 'true'); "
       "get_image_pixel(i, 0, 1) . ',' . get_image_pixel(i, 0, 2) . ',' . get_image_pixel(i, 9, 7)",
       "string:0,16711680,16711680"},
      {"string i = create_image(10, 10); add_rectangle_to_image(i, 16711680, 10, 0, 20, 9, 'true'); " + whole,
       "int64:0"},
      {"string i = create_image(10, 10); add_rectangle_to_image(i, 16711680, 3, 4, 3, 4, 'true'); " + whole,
       "int64:1"},
      {"string i = create_image(10, 10); add_rectangle_to_image(i, 16711680, -5, -5, 30, 30, 'true'); " + whole,
       "int64:100"},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(Eval(code), expected) << code;
}

TEST_F(ImageBuiltinsTest, ShapesFillOnlyWhenAsked) {
  const std::string red = "16711680";
  const CodeCase cases[] = {
      // Rectangles fill only for the exact text "true".
      {"string i = create_image(20, 20); add_rectangle_to_image(i, 16711680, 2, 2, 17, 17, 'true'); "
       "get_image_pixel(i, 10, 10) . ',' . get_image_pixel(i, 2, 10)",
       "string:16711680,16711680"},
      {"string i = create_image(20, 20); add_rectangle_to_image(i, 16711680, 2, 2, 17, 17, 'TRUE'); "
       "get_image_pixel(i, 10, 10) . ',' . get_image_pixel(i, 2, 10)",
       "string:0,16711680"},
      {"string i = create_image(20, 20); add_rectangle_to_image(i, 16711680, 2, 2, 17, 17, '1'); "
       "get_image_pixel(i, 10, 10) . ',' . get_image_pixel(i, 17, 10)",
       "string:0,16711680"},
      // Arcs and polygons fill for any true value.
      {"string i = create_image(40, 40); add_arc_to_image(i, 16711680, 20, 20, 30, 30, 0, 360, 1); "
       "get_image_pixel(i, 20, 20) . ',' . get_image_pixel(i, 2, 2)",
       "string:16711680,0"},
      {"string i = create_image(40, 40); add_arc_to_image(i, 16711680, 20, 20, 30, 30, 0, 360, false); "
       "get_image_pixel(i, 20, 20) . ',' . get_image_pixel(i, 35, 20)",
       "string:0,16711680"},
      // Half a pie, clockwise from three o'clock: the lower half.
      {"string i = create_image(40, 40); add_arc_to_image(i, 16711680, 20, 20, 30, 30, 0, 180, true); "
       "get_image_pixel(i, 20, 28) . ',' . get_image_pixel(i, 20, 12)",
       "string:16711680,0"},
      {"string i = create_image(40, 40); add_polygon_to_image(i, 255, 'pts', 1); get_image_pixel(i, 20, 20)",
       "int64:255"},
      {"string i = create_image(40, 40); add_polygon_to_image(i, 255, 'pts', false); get_image_pixel(i, 20, 20)",
       "int64:0"},
      // An anti-aliased horizontal line through whole pixels has the full colour.
      {"string i = create_image(20, 20); add_line_to_image(i, 65280, 2, 5, 17, 5); "
       "get_image_pixel(i, 10, 5) . ',' . get_image_pixel(i, 10, 12)",
       "string:65280,0"},
  };
  // The polygon's vertices: a square around the middle, given by path from the root.
  ConfigNode* pts = new_ConfigNode_child(ts, gs->root, "pts", true, true);
  const int corners[4][2] = {{5, 5}, {35, 5}, {35, 35}, {5, 35}};
  for (int i = 0; i < 4; i++) {
    ConfigNode* v = new_ConfigNode_child(ts, pts, std::to_string(i).c_str(), true, true);
    new_ConfigNode_child_with_value(ts, v, "x", true, true, std::to_string(corners[i][0]).c_str());
    new_ConfigNode_child_with_value(ts, v, "y", true, true, std::to_string(corners[i][1]).c_str());
  }
  for (const auto& c : cases) EXPECT_EQ(Eval(c.code), c.expected) << c.code;
  // The open polygon closes back to its first vertex: the left edge is drawn.
  EXPECT_NE(Eval("string i = create_image(40, 40); add_polygon_to_image(i, 255, 'pts', false); "
                 "get_image_pixel(i, 5, 20)"),
            "int64:0");
}

TEST_F(ImageBuiltinsTest, BuiltInTextRunsRightOrUpwards) {
  std::string draw = "string i = create_image(60, 60); add_text_to_image(i, 16777215, 20, 40, 'MMMM', ";
  // Left to right: the glyphs lie below and right of (20, 40), nothing above.
  for (const char* direction : {"''", "'Up'", "'left'"}) {
    std::string code = draw + direction + "); ";
    EXPECT_EQ(Eval(code + CountLit("i", 0, 0, 59, 39)), "int64:0") << direction;
    EXPECT_NE(Eval(code + CountLit("i", 20, 40, 44, 53)), "int64:0") << direction;
  }
  // "up": rotated, each glyph 6 pixels higher than the one before.
  std::string code = draw + "'up'); ";
  EXPECT_NE(Eval(code + CountLit("i", 20, 16, 33, 39)), "int64:0");
  EXPECT_EQ(Eval(code + CountLit("i", 0, 41, 59, 59)), "int64:0");
}

TEST_F(ImageBuiltinsTest, TrueTypeTextComesFromOneFileOfTheFontsFolder) {
  fs::path font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  fs::path fonts = dir.path / "data" / "Fonts";
  // A link out of the folder is refused even though its name looks harmless.
  fs::create_symlink("/etc/hostname", fonts / "sneaky.ttf");
  std::string call = "string i = create_image(80, 40); add_freetype_text_to_image(i, 16777215, ";
  const CodeCase outside[] = {
      {"'../escape.ttf'", "$lang_messages.ERROR_NAME_OUTSIDE_FOLDER"},
      {"'/etc/hostname'", "$lang_messages.ERROR_NAME_OUTSIDE_FOLDER"},
      {"'sub/font.ttf'", "$lang_messages.ERROR_NAME_OUTSIDE_FOLDER"},
      {"'sneaky.ttf'", "$lang_messages.ERROR_NAME_OUTSIDE_FOLDER"},
      {"'a.ttf;/etc/hostname'", "$lang_messages.ERROR_NAME_OUTSIDE_FOLDER"},
      {"''", "$lang_messages.ERROR_NAME_OUTSIDE_FOLDER"},
      // A missing font is libgd's error.
      {"'missing.ttf'", "$lang_messages.ERROR_FREETYPE_TEXT"},
  };
  for (const auto& c : outside)
    EXPECT_EQ(Raised(call + c.code + ", 12, 0, 5, 30, 'Hi')"), c.expected) << c.code;
  if (!fs::exists(font)) GTEST_SKIP() << "no TrueType font at " << font << " (package fonts-dejavu-core)";
  fs::copy_file(font, fonts / "DejaVuSans.ttf");
  std::string code = call + "'DejaVuSans.ttf', 20, 0, 5, 30, 'Hi'); ";
  EXPECT_NE(Eval(code + CountLit("i", 0, 0, 79, 39)), "int64:0");
  // The base line is at y = 30: nothing much hangs below it for "Hi".
  EXPECT_EQ(Eval(code + CountLit("i", 0, 33, 79, 39)), "int64:0");
}

// Drawing and writing a chart loads none of the shared libraries that the shared libgd
// would bring (its image formats, X11, video codecs) and not the font libraries; TrueType
// text loads FreeType, and draws. Only a process that has drawn nothing shows it: the check
// runs in a new run of this test program.
TEST_F(ImageBuiltinsTest, ChartsLoadNoImageFormatOrFontLibraries) {
  std::vector<std::string> rest;
  if (ChildHelperMode(rest) != "fresh-images") {
    EXPECT_TRUE(PassesInNewProcess("ImageBuiltinsTest.ChartsLoadNoImageFormatOrFontLibraries", "fresh-images"))
        << "the check failed in a new process (see above)";
    return;
  }
  const char* unwanted[] = {"libgd.so", "libheif", "libavif", "libtiff", "libX11", "libfreetype", "libfontconfig"};
  std::string png = File("chart.png");
  EXPECT_EQ(Eval("string i = create_image(60, 40); add_rectangle_to_image(i, 16711680, 5, 5, 30, 30, 'true'); "
                 "add_text_to_image(i, 16777215, 2, 2, 'Hits', ''); write_image_to_disk(i, '" + png +
                 "', 'png'); string j = read_image_from_disk('" + png + "'); get_image_pixel(j, 25, 25)"),
            "int64:16711680");
  for (const char* name : unwanted)
    EXPECT_FALSE(SharedLibraryMapped(name)) << name << " is mapped after drawing a chart";
  fs::path font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (!fs::exists(font)) GTEST_SKIP() << "no TrueType font at " << font << " (package fonts-dejavu-core)";
  fs::copy_file(font, dir.path / "data" / "Fonts" / "DejaVuSans.ttf");
  EXPECT_NE(Eval("string i = create_image(80, 40); add_freetype_text_to_image(i, 16777215, 'DejaVuSans.ttf', 20, 0, "
                 "5, 30, 'Hi'); " + CountLit("i", 0, 0, 79, 39)),
            "int64:0");
  // A font named by its file needs no font matching: fontconfig may stay unloaded.
  EXPECT_TRUE(SharedLibraryMapped("libfreetype"));
}

TEST_F(ImageBuiltinsTest, ResampledCopiesShrinkWithSmoothingAndLeaveTheSourceAlone) {
  // Red left of x = 45, blue from there on; halved into the destination at (5, 5).
  std::string make =
      "string s = create_image(100, 100); add_rectangle_to_image(s, 16711680, 0, 0, 44, 99, 'true'); "
      "add_rectangle_to_image(s, 255, 45, 0, 99, 99, 'true'); string d = create_image(60, 60); "
      "copy_image_resampled(d, s, 5, 5, 0, 0, 50, 50, 100, 100); ";
  EXPECT_EQ(Eval(make + "get_image_pixel(d, 10, 30) . ',' . get_image_pixel(d, 50, 30) . ',' . "
                        "get_image_pixel(d, 2, 2) . ',' . get_image_pixel(s, 0, 0) . ',' . get_image_pixel(s, 99, 99)"),
            "string:16711680,255,0,16711680,255");
  // The destination pixel over source columns 44 and 45 is their average.
  int seam = std::stoi(Text(make + "get_image_pixel(d, 27, 30)"));
  EXPECT_NEAR(seam >> 16, 128, 2) << seam;
  EXPECT_NEAR(seam & 255, 128, 2) << seam;
  // Rectangles reaching out of either image, or with no area, copy what lies inside.
  for (const char* args : {"-20, -20, 50, 50, 80, 80, 100, 100", "50, 50, 90, 90, 40, 40, 30, 30",
                           "0, 0, 0, 0, 0, 10, 100, 100", "0, 0, 0, 0, 10, 10, 0, 100"}) {
    EXPECT_EQ(Eval(make + "copy_image_resampled(d, s, " + args + "); get_image_width(d)"), "int64:60") << args;
  }
}

TEST_F(ImageBuiltinsTest, WrittenImagesReadBackAndTheirIdsDie) {
  std::string png = File("out/picture.png");
  std::string gif = File("picture.GIF");
  // PNG keeps the colours exactly (a picture of few colours, as here, as a palette file:
  // the same pixels); the id is gone once the image is written.
  EXPECT_EQ(Raised("string i = create_image(30, 20); add_rectangle_to_image(i, 16711680, 0, 0, 9, 9, 'true'); "
                   "write_image_to_disk(i, '" + png + "', 'PNG'); get_image_width(i)"),
            "$lang_messages.ERROR_UNKNOWN_IMAGE_ID");
  ASSERT_TRUE(fs::exists(png));
  EXPECT_EQ(ReadFileText(png).substr(1, 3), "PNG");
  EXPECT_EQ(ReadFileText(png).at(25), '\x03') << "colour type: a palette";
  EXPECT_EQ(Eval("string i = read_image_from_disk('" + png + "'); get_image_width(i) . 'x' . get_image_height(i) . ',' . "
                 "get_image_pixel(i, 5, 5) . ',' . get_image_pixel(i, 20, 15)"),
            "string:30x20,16711680,0");
  // The transparent colour reads back as transparent, the others as opaque.
  EXPECT_EQ(Eval("string i = create_image(8, 8); add_rectangle_to_image(i, 16777214, 0, 0, 3, 7, 'true'); "
                 "write_image_to_disk(i, '" + png + "', 'png'); string j = read_image_from_disk('" + png + "'); "
                 "get_image_pixel_transparency(j, 1, 1) . ',' . get_image_pixel_transparency(j, 6, 6) . ',' . "
                 "get_image_pixel(j, 1, 1) . ',' . get_image_pixel(j, 6, 6)"),
            "string:127,0,16777214,0");
  // GIF becomes a palette image: colours come back by value, and the transparent colour
  // reads as transparent.
  EXPECT_EQ(Eval("string i = create_image(30, 20); add_rectangle_to_image(i, 65280, 0, 0, 9, 9, 'true'); "
                 "add_rectangle_to_image(i, 16777214, 20, 0, 29, 19, 'true'); write_image_to_disk(i, '" + gif +
                 "', 'gif'); 'ok'"),
            "string:ok");
  EXPECT_EQ(ReadFileText(gif).substr(0, 3), "GIF");
  // libgd reduces the colours to a palette of its own choosing: near the drawn ones.
  std::string back = Text("string i = read_image_from_disk('" + gif + "'); get_image_pixel(i, 5, 5) . ',' . "
                          "get_image_pixel_transparency(i, 5, 5) . ',' . get_image_pixel_transparency(i, 25, 5) . ',' . "
                          "get_image_pixel(i, 25, 5)");
  int green = std::stoi(back);
  EXPECT_NEAR(green >> 16, 0, 8) << back;
  EXPECT_NEAR((green >> 8) & 255, 255, 8) << back;
  EXPECT_NEAR(green & 255, 0, 8) << back;
  EXPECT_EQ(back.substr(back.find(',')), ",0,127,16777214");
  // A palette image gets palette indexes: the next free one.
  std::string allocated = Text("string i = read_image_from_disk('" + gif + "'); allocate_image_color(i, 9, 9, 9)");
  EXPECT_GE(std::stoi(allocated), 0);
  EXPECT_LT(std::stoi(allocated), 256);
  // A full palette gives -1.
  EXPECT_EQ(Eval("string i = read_image_from_disk('" + gif + "'); int k = 0; int got = 0; "
                 "for (k = 0; k < 260; k++) got = allocate_image_color(i, k, 7, 7); got"),
            "int64:-1");
  // A palette image has no colour beyond 255.
  EXPECT_EQ(Raised("string i = read_image_from_disk('" + gif + "'); add_line_to_image(i, 300, 0, 0, 5, 5)"),
            "$lang_messages.ERROR_IMAGE_COLOR");
}

TEST_F(ImageBuiltinsTest, BadFormatsLeaveFilesAsTheyWere) {
  std::string existing = File("keep.png");
  { std::ofstream(existing, std::ios::binary) << "precious"; }
  EXPECT_EQ(Raised("string i = create_image(5, 5); write_image_to_disk(i, '" + existing + "', 'jpeg')"),
            "$lang_messages.ERROR_IMAGE_UNKNOWN_FORMAT");
  EXPECT_EQ(ReadFileText(existing), "precious");
  EXPECT_FALSE(fs::exists(File("never.png")));
  EXPECT_EQ(Raised("string i = create_image(5, 5); write_image_to_disk(i, '" + File("never.png") + "', '')"),
            "$lang_messages.ERROR_IMAGE_UNKNOWN_FORMAT");
  EXPECT_FALSE(fs::exists(File("never.png")));
  // The format is matched in any letter case.
  EXPECT_EQ(Eval("string i = create_image(5, 5); write_image_to_disk(i, '" + File("later.gif") +
                 "', 'GIF'); 'yes'"),
            "string:yes");

  // Reading: the name's ending picks the decoder; what does not decode gives "0".
  std::string jpg = File("logo.jpg");
  { std::ofstream(jpg, std::ios::binary) << "\xff\xd8\xff"; }
  EXPECT_EQ(Raised("read_image_from_disk('" + jpg + "')"), "$lang_messages.ERROR_IMAGE_CANNOT_INFER_FORMAT");
  EXPECT_NE(Raised("read_image_from_disk('" + File("missing.png") + "')"), "<nothing raised>");
  std::string junk = File("junk.png");
  { std::ofstream(junk, std::ios::binary) << "not a picture"; }
  EXPECT_EQ(Eval("read_image_from_disk('" + junk + "')"), "string:0");
}

TEST_F(ImageBuiltinsTest, IdsThatNameNoLiveImageAreRefused) {
  const char* calls[] = {
      "get_image_width('0')",
      "get_image_height('999999')",
      "get_image_pixel('abc', 0, 0)",
      "get_image_pixel_transparency('', 0, 0)",
      "allocate_image_color('424242', 1, 2, 3)",
      "add_line_to_image('77777', 1, 0, 0, 1, 1)",
      "add_rectangle_to_image('77777', 1, 0, 0, 1, 1, 'true')",
      "add_text_to_image('77777', 1, 0, 0, 'x', '')",
      "add_arc_to_image('77777', 1, 5, 5, 4, 4, 0, 90, true)",
      "add_polygon_to_image('77777', 1, 'no_points', true)",
      "add_freetype_text_to_image('77777', 1, 'f.ttf', 12, 0, 0, 0, 'x')",
      "copy_image_resampled(create_image(2, 2), '77777', 0, 0, 0, 0, 1, 1, 1, 1)",
      "write_image_to_disk('77777', '/nonexistent/x.png', 'png')",
  };
  new_ConfigNode_child(ts, gs->root, "no_points", true, true);
  for (const char* code : calls) EXPECT_EQ(Raised(code), "$lang_messages.ERROR_UNKNOWN_IMAGE_ID") << code;
  // Sizes no image can have.
  for (const char* code : {"create_image(0, 5)", "create_image(5, -1)", "create_image(200000, 1)",
                           "create_image(50000, 50000)"})
    EXPECT_EQ(Raised(code), "$lang_messages.ERROR_IMAGE_SIZE") << code;
}

TEST_F(ImageBuiltinsTest, PictureSourcesInsideTheProgramDoNotExist) {
  EXPECT_EQ(Raised("img_src('logo.gif')"), "$lang_messages.ERROR_INTERNAL_MISC");
  EXPECT_EQ(Raised("img_src('')"), "$lang_messages.ERROR_INTERNAL_MISC");
}

}  // namespace

namespace {

// A filled rectangle leaves the image as libgd's own fill leaves it, pixel for pixel:
// corners in either order, partly or wholly off the image on each side, one row or
// column, one pixel, coordinates past the int range, and colours with alpha (blended
// over what lies below) beside opaque ones; each drawn over an opaque rectangle.
TEST_F(ImageBuiltinsTest, FilledRectanglesLeaveThePixelsLibgdsFillLeaves) {
  constexpr int kWidth = 13, kHeight = 9;
  const struct {
    int64_t colour, x1, y1, x2, y2;
  } cases[] = {
      {0xFF0000, 2, 1, 7, 5},          {0xFF0000, 7, 5, 2, 1},           {0xFF0000, 7, 1, 2, 5},
      {0xFF0000, 2, 5, 7, 1},
      {0x00FF00, -4, -3, 3, 2},        {0x00FF00, 9, 6, 40, 30},         {0x00FF00, -5, 4, 50, 4},
      {0x00FF00, 6, -5, 6, 50},        {0x0000FF, 12, 8, 12, 8},         {0x0000FF, 0, 0, 0, 0},
      {0x0000FF, 13, 0, 20, 8},        {0x0000FF, 0, 9, 12, 20},         {0x0000FF, -9, -9, -1, -1},
      {0x0000FF, -1, 3, -1, 5},        {0x123456, -(int64_t{1} << 40), -(int64_t{1} << 40), int64_t{1} << 40, 3},
      {0x123456, 3, 3, 3, 3},          {0x40FF0000, 1, 1, 10, 7},        {0x7F00FF00, 0, 0, 12, 8},
      {0x7FFFFFFF, 4, 2, 8, 6},        {0x01000000, 5, 0, 9, 8},         {0x00FFFFFF, 0, 0, 12, 8},
  };
  for (const auto& c : cases) {
    const std::string rectangle = std::to_string(c.colour) + ", " + std::to_string(c.x1) + ", " +
                                  std::to_string(c.y1) + ", " + std::to_string(c.x2) + ", " + std::to_string(c.y2);
    SCOPED_TRACE(rectangle);
    const std::string code = "string i = create_image(" + std::to_string(kWidth) + ", " + std::to_string(kHeight) +
                             "); add_rectangle_to_image(i, 3368601, 3, 2, 9, 6, 'true'); "
                             "add_rectangle_to_image(i, " + rectangle + ", 'true'); "
                             "string s = ''; int x = 0; int y = 0; for (y = 0; y < " + std::to_string(kHeight) +
                             "; y++) (for (x = 0; x < " + std::to_string(kWidth) +
                             "; x++) (s .= get_image_pixel(i, x, y) . ',')); s";
    gdImagePtr image = gdImageCreateTrueColor(kWidth, kHeight);
    ASSERT_NE(image, nullptr);
    gdImageColorTransparent(image, gdImageColorAllocate(image, 255, 255, 254));
    gdImageFilledRectangle(image, 3, 2, 9, 6, 3368601);
    auto clamp = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    gdImageFilledRectangle(image, clamp(c.x1), clamp(c.y1), clamp(c.x2), clamp(c.y2), static_cast<int>(c.colour));
    std::string expected = "string:";
    for (int y = 0; y < kHeight; y++)
      for (int x = 0; x < kWidth; x++) expected += std::to_string(gdImageGetPixel(image, x, y)) + ",";
    gdImageDestroy(image);
    EXPECT_EQ(Eval(code), expected);
  }
}

}  // namespace
