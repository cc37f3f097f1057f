// PNG files of true-colour images: a picture of at most 256 colours is written as a
// palette file that reads back as the same pixels as the true-colour file libgd writes
// of the image itself; other pictures are written as libgd writes them.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gdfonts.h>

#include "report/image_png.h"

namespace {

struct Png {
  std::vector<unsigned char> bytes;
  int colourType() const { return bytes.size() > 25 ? bytes[25] : -1; }
};

Png Encode(void* data, int size) {
  Png png;
  if (data != nullptr) {
    auto* start = static_cast<unsigned char*>(data);
    png.bytes.assign(start, start + size);
    gdFree(data);
  }
  return png;
}

// What a pixel shows: its colour and alpha, nothing where it is the transparent colour
// or entry.
int Shown(gdImagePtr image, int x, int y) {
  int transparent = gdImageGetTransparent(image);
  if (transparent >= 0 && gdImageGetPixel(image, x, y) == transparent) return gdTrueColorAlpha(0, 0, 0, 127);
  return gdImageGetTrueColorPixel(image, x, y);
}

// The first point where the two files differ when read, or "" when they show the same.
std::string FirstDifference(const Png& a, const Png& b) {
  gdImagePtr left = gdImageCreateFromPngPtr(static_cast<int>(a.bytes.size()), const_cast<unsigned char*>(a.bytes.data()));
  gdImagePtr right = gdImageCreateFromPngPtr(static_cast<int>(b.bytes.size()), const_cast<unsigned char*>(b.bytes.data()));
  std::string difference;
  if (left == nullptr || right == nullptr) {
    difference = "unreadable";
  } else if (gdImageSX(left) != gdImageSX(right) || gdImageSY(left) != gdImageSY(right)) {
    difference = "sizes";
  } else {
    for (int y = 0; y < gdImageSY(left) && difference.empty(); y++)
      for (int x = 0; x < gdImageSX(left) && difference.empty(); x++)
        if (Shown(left, x, y) != Shown(right, x, y))
          difference = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(Shown(left, x, y)) + " vs " +
                       std::to_string(Shown(right, x, y));
  }
  if (left != nullptr) gdImageDestroy(left);
  if (right != nullptr) gdImageDestroy(right);
  return difference;
}

// A new image as create_image makes it: black, with 255, 255, 254 its transparent colour.
gdImagePtr NewPicture(int width, int height) {
  gdImagePtr image = gdImageCreateTrueColor(width, height);
  gdImageColorTransparent(image, gdImageColorAllocate(image, 255, 255, 254));
  return image;
}

struct Picture {
  const char* name;
  std::function<void(gdImagePtr)> draw;
  int colourType;  // of the file written: 3 palette, 2 RGB, 6 RGB with alpha
};

TEST(ImagePngTest, FewColoursGoToAnExactPaletteAndReadBackAsTheSamePixels) {
  const Picture pictures[] = {
      {"black, never drawn on", [](gdImagePtr) {}, 3},
      {"a chart: white ground, axes, text, bars, a transparent corner",
       [](gdImagePtr image) {
         gdImageFilledRectangle(image, 0, 0, 119, 79, 0xFFFFFF);
         gdImageSetAntiAliased(image, 0x404040);
         gdImageLine(image, 20, 5, 20, 60, gdAntiAliased);
         gdImageLine(image, 20, 60, 115, 60, gdAntiAliased);
         gdImageString(image, gdFontGetSmall(), 2, 2, reinterpret_cast<unsigned char*>(const_cast<char*>("42")),
                       0x404040);
         for (int i = 0; i < 10; i++) gdImageFilledRectangle(image, 22 + 9 * i, 60 - 5 * i, 28 + 9 * i, 59, 0x286EC8);
         gdImageFilledRectangle(image, 110, 0, 119, 9, 0xFFFFFE);
       },
       3},
      {"anti-aliased slopes, an arc and a polygon: blended colours",
       [](gdImagePtr image) {
         gdImageFilledRectangle(image, 0, 0, 119, 79, 0xFFFFFF);
         gdImageSetAntiAliased(image, 0xC83C28);
         gdImageLine(image, 0, 79, 119, 3, gdAntiAliased);
         gdImageFilledArc(image, 60, 40, 50, 30, 0, 270, gdAntiAliased, gdPie);
         gdPoint points[] = {{5, 5}, {40, 12}, {17, 33}};
         gdImageFilledPolygon(image, points, 3, gdAntiAliased);
       },
       3},
      {"a pixel of a colour with alpha: the file keeps no alpha",
       [](gdImagePtr image) {
         gdImageAlphaBlending(image, 0);
         gdImageSetPixel(image, 3, 3, gdTrueColorAlpha(10, 20, 30, 64));
       },
       3},
      {"exactly 256 colours: the black ground and 255 more",
       [](gdImagePtr image) {
         for (int i = 0; i < 255; i++) gdImageSetPixel(image, i % 120, i / 120, gdTrueColor(i + 1, 255 - i, 7));
       },
       3},
      {"257 colours: written as true colour",
       [](gdImagePtr image) {
         for (int i = 0; i < 256; i++) gdImageSetPixel(image, i % 120, 40 + i / 120, gdTrueColor(i, 1, 99));
       },
       2},
      {"runs of every width from 1 to 9, the same colour with and without alpha side by side",
       [](gdImagePtr image) {
         gdImageAlphaBlending(image, 0);
         int x = 0;
         for (int width = 1; x < 120; width = width % 9 + 1) {
           const int colour = (x / 3) % 2 == 0 ? gdTrueColor(10, 20, 30) : gdTrueColorAlpha(10, 20, 30, 5 + x % 3);
           gdImageFilledRectangle(image, x, width % 4, std::min(x + width, 120) - 1, 79,
                                  width % 3 == 0 ? gdTrueColor(200, x, 9) : colour);
           x += width;
         }
         gdImageSetPixel(image, 119, 40, gdTrueColor(1, 2, 3));
         gdImageSetPixel(image, 0, 41, gdTrueColor(1, 2, 4));
       },
       3},
      {"bands of equal rows, one row differing in a pixel between them",
       [](gdImagePtr image) {
         gdImageFilledRectangle(image, 0, 0, 119, 79, 0xFFFFFF);
         for (int i = 0; i < 12; i++) gdImageFilledRectangle(image, 4 + 9 * i, 79 - 6 * i, 9 + 9 * i, 79, 0x286EC8);
         gdImageSetPixel(image, 119, 30, 0x000001);
         gdImageSetPixel(image, 0, 31, 0x000002);
       },
       3},
      {"equal rows, then a row whose colour is the 257th: written as true colour",
       [](gdImagePtr image) {
         // 120 + 120 + 15 colours in bands of equal rows, black below: 256.
         for (int x = 0; x < 120; x++) {
           gdImageLine(image, x, 0, x, 29, gdTrueColor(x + 1, 0, 50));
           gdImageLine(image, x, 30, x, 59, gdTrueColor(x + 1, 1, 50));
           if (x < 15) gdImageLine(image, x, 60, x, 69, gdTrueColor(x + 1, 2, 50));
         }
         gdImageSetPixel(image, 5, 79, gdTrueColor(1, 2, 3));
       },
       2},
      {"a gradient of every row", [](gdImagePtr image) {
         for (int y = 0; y < 80; y++) gdImageLine(image, 0, y, 119, y, gdTrueColor(y, y * 3 & 255, 255 - y));
       },
       3},
      {"a picture whose alpha is to be saved: as libgd writes it",
       [](gdImagePtr image) {
         gdImageSaveAlpha(image, 1);
         gdImageAlphaBlending(image, 0);
         gdImageFilledRectangle(image, 10, 10, 50, 50, gdTrueColorAlpha(200, 0, 0, 100));
       },
       6},
  };
  for (const auto& picture : pictures) {
    gdImagePtr image = NewPicture(120, 80);
    picture.draw(image);
    int size = 0;
    void* bytes = PngBytes(image, &size);
    Png written = Encode(bytes, size);
    bytes = gdImagePngPtr(image, &size);
    Png plain = Encode(bytes, size);
    ASSERT_FALSE(written.bytes.empty()) << picture.name;
    EXPECT_EQ(written.colourType(), picture.colourType) << picture.name;
    EXPECT_EQ(FirstDifference(written, plain), "") << picture.name;
    // The image written from is left as it was.
    EXPECT_TRUE(gdImageTrueColor(image)) << picture.name;
    gdImageDestroy(image);
  }
}

// A picture written three ways: as the report writes it, as libgd writes its exact
// palette copy at the copies' compression level, and as libgd writes the picture itself.
// False when the picture has no exact palette copy.
bool WriteThreeWays(gdImagePtr image, Png& written, Png& libgd, Png& plain) {
  int size = 0;
  void* bytes = PngBytes(image, &size);
  written = Encode(bytes, size);
  gdImagePtr copy = ExactPaletteCopy(image);
  if (copy == nullptr) return false;
  bytes = gdImagePngPtrEx(copy, &size, kPaletteCopyPngCompression);
  libgd = Encode(bytes, size);
  gdImageDestroy(copy);
  bytes = gdImagePngPtr(image, &size);
  plain = Encode(bytes, size);
  return true;
}

// An opaque palette copy is packed and written here rather than by libgd: the file is the
// one libgd writes of the copy at the copies' compression level, byte for byte, at every
// depth (1, 2, 4 and 8 bits a pixel) and for widths that leave a byte part-filled.
TEST(ImagePngTest, AnOpaquePaletteCopyIsWrittenAsLibgdWritesIt) {
  for (int width : {1, 7, 120, 121, 125, 127, 130}) {
    for (int colours : {1, 2, 3, 4, 5, 16, 17, 200}) {
      gdImagePtr image = gdImageCreateTrueColor(width, 9);
      gdImageSetResolution(image, 150, 72);
      for (int x = 0; x < width; x++)
        for (int y = 0; y < 9; y++) gdImageSetPixel(image, x, y, gdTrueColor(3 * ((x + y) % colours), 7, 100));
      Png written, libgd, plain;
      ASSERT_TRUE(WriteThreeWays(image, written, libgd, plain));
      const std::string name = std::to_string(width) + " pixels wide, " + std::to_string(colours) + " colours";
      ASSERT_GT(written.bytes.size(), 25u) << name;
      EXPECT_EQ(written.bytes, libgd.bytes) << name;
      // The colours met: x + y takes width + 8 values.
      const int met = std::min(colours, width + 8);
      const int depth = met <= 2 ? 1 : met <= 4 ? 2 : met <= 16 ? 4 : 8;
      EXPECT_EQ(written.bytes[24], depth) << name;
      EXPECT_EQ(FirstDifference(written, plain), "") << name;
      gdImageDestroy(image);
    }
  }
}

// A chart as the report pages draw it (a background, bars, a frame; rows that repeat the
// row above for most of the height), opaque and with a transparent colour shown (libgd
// then writes the copy): the file is libgd's of the copy at the copies' level, and shows
// the chart's pixels.
TEST(ImagePngTest, AChartIsWrittenAtThePaletteCopiesLevel) {
  for (bool transparentShown : {false, true}) {
    gdImagePtr image = NewPicture(600, 240);
    gdImageFilledRectangle(image, 0, 0, 599, 239, transparentShown ? 0xFFFFFE : 0xFFFFFF);
    for (int bar = 0; bar < 9; bar++)
      gdImageFilledRectangle(image, 40 + bar * 60, 230 - bar * 23, 80 + bar * 60, 229, 0x3366CC);
    gdImageRectangle(image, 0, 0, 599, 239, 0x000000);
    Png written, libgd, plain;
    ASSERT_TRUE(WriteThreeWays(image, written, libgd, plain));
    const char* name = transparentShown ? "transparent colour shown" : "opaque";
    ASSERT_FALSE(written.bytes.empty()) << name;
    EXPECT_EQ(written.bytes, libgd.bytes) << name;
    EXPECT_EQ(FirstDifference(written, plain), "") << name;
    gdImageDestroy(image);
  }
}

TEST(ImagePngTest, ThePaletteCopyKeepsTransparencyInterlaceAndResolution) {
  gdImagePtr image = NewPicture(30, 20);
  gdImageFilledRectangle(image, 0, 0, 29, 19, 0xFFFFFE);
  gdImageFilledRectangle(image, 0, 0, 9, 9, 0xFF0000);
  gdImageInterlace(image, 1);
  gdImageSetResolution(image, 150, 75);
  gdImagePtr copy = ExactPaletteCopy(image);
  ASSERT_NE(copy, nullptr);
  EXPECT_FALSE(gdImageTrueColor(copy));
  EXPECT_EQ(gdImageColorsTotal(copy), 2);
  ASSERT_GE(gdImageGetTransparent(copy), 0);
  EXPECT_EQ(gdImagePalettePixel(copy, 20, 15), gdImageGetTransparent(copy));
  EXPECT_NE(gdImagePalettePixel(copy, 5, 5), gdImageGetTransparent(copy));
  EXPECT_EQ(gdImageGetTrueColorPixel(copy, 5, 5), 0xFF0000);
  EXPECT_EQ(gdImageGetInterlaced(copy), 1);
  EXPECT_EQ(gdImageResolutionX(copy), 150u);
  EXPECT_EQ(gdImageResolutionY(copy), 75u);
  gdImageDestroy(copy);
  // No pixel of the transparent colour: no entry is transparent.
  gdImageFilledRectangle(image, 0, 0, 29, 19, 0x00FF00);
  copy = ExactPaletteCopy(image);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(gdImageGetTransparent(copy), -1);
  gdImageDestroy(copy);
  gdImageDestroy(image);
  // A palette image has no copy to make.
  gdImagePtr palette = gdImageCreate(4, 4);
  EXPECT_EQ(ExactPaletteCopy(palette), nullptr);
  gdImageDestroy(palette);
}

}  // namespace
