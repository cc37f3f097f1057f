// Filled rectangles of report images: the fast fill leaves every pixel as libgd's own
// fill does, for the colours and images it takes and for those it hands on.

#include <gd.h>
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <random>
#include <vector>

#include "report/image_fill.h"

namespace {

using ImageHolder = std::unique_ptr<gdImage, decltype(&gdImageDestroy)>;

// A true-colour (or palette) image with a pattern below, so that blending would show.
ImageHolder PatternedImage(bool trueColour, int width, int height) {
  ImageHolder image(trueColour ? gdImageCreateTrueColor(width, height) : gdImageCreate(width, height),
                    &gdImageDestroy);
  if (!trueColour) {
    for (int i = 0; i < 16; i++) gdImageColorAllocate(image.get(), i * 16, 255 - i * 16, (i * 37) % 256);
  }
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      int colour = trueColour ? gdTrueColorAlpha((x * 13) % 256, (y * 7) % 256, (x + y) % 256, (x * y) % 100)
                              : (x + y) % 16;
      // Written straight in: the pattern itself must not depend on the blending mode.
      if (trueColour) image->tpixels[y][x] = colour;
      else image->pixels[y][x] = static_cast<unsigned char>(colour);
    }
  }
  return image;
}

bool SamePixels(gdImagePtr a, gdImagePtr b) {
  for (int y = 0; y < gdImageSY(a); y++) {
    for (int x = 0; x < gdImageSX(a); x++) {
      if (gdImageGetPixel(a, x, y) != gdImageGetPixel(b, x, y)) return false;
    }
  }
  return true;
}

struct Case {
  bool trueColour;
  int effect;  // the image's blending mode
  bool clipped;
  int colour;
  int x1, y1, x2, y2;
};

void ExpectAsLibgd(const Case& c) {
  const int width = 23, height = 17;
  ImageHolder mine = PatternedImage(c.trueColour, width, height);
  ImageHolder theirs = PatternedImage(c.trueColour, width, height);
  for (gdImagePtr image : {mine.get(), theirs.get()}) {
    if (c.trueColour) gdImageAlphaBlending(image, c.effect);
    if (c.clipped) gdImageSetClip(image, 3, 2, 15, 11);
  }
  FillImageRectangle(mine.get(), c.x1, c.y1, c.x2, c.y2, c.colour);
  gdImageFilledRectangle(theirs.get(), c.x1, c.y1, c.x2, c.y2, c.colour);
  EXPECT_TRUE(SamePixels(mine.get(), theirs.get()))
      << "true colour " << c.trueColour << ", effect " << c.effect << ", clipped " << c.clipped << ", colour "
      << c.colour << ", corners " << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2;
}

TEST(ImageFillTest, RectanglesAreFilledAsLibgdFillsThem) {
  const int opaque = gdTrueColor(200, 10, 30);
  const int halfTransparent = gdTrueColorAlpha(200, 10, 30, 64);
  const Case cases[] = {
      // Inside, corners in either order, one pixel, one row, one column.
      {true, gdEffectAlphaBlend, false, opaque, 2, 3, 12, 9},
      {true, gdEffectAlphaBlend, false, opaque, 12, 9, 2, 3},
      {true, gdEffectAlphaBlend, false, opaque, 5, 5, 5, 5},
      {true, gdEffectAlphaBlend, false, opaque, 0, 4, 22, 4},
      {true, gdEffectAlphaBlend, false, opaque, 7, 0, 7, 16},
      // Reaching past the image on every side, wholly outside, far outside.
      {true, gdEffectAlphaBlend, false, opaque, -5, -5, 40, 40},
      {true, gdEffectAlphaBlend, false, opaque, 30, 2, 40, 9},
      {true, gdEffectAlphaBlend, false, opaque, -9, -9, -1, -1},
      {true, gdEffectAlphaBlend, false, opaque, INT_MIN, INT_MIN, INT_MAX, INT_MAX},
      // A clip rectangle.
      {true, gdEffectAlphaBlend, true, opaque, 0, 0, 22, 16},
      {true, gdEffectAlphaBlend, true, opaque, 16, 12, 20, 14},
      // The other blending modes, a colour with alpha, black.
      {true, gdEffectReplace, false, opaque, 1, 1, 20, 15},
      {true, gdEffectNormal, false, opaque, 1, 1, 20, 15},
      {true, gdEffectOverlay, false, opaque, 1, 1, 20, 15},
      {true, gdEffectMultiply, false, opaque, 1, 1, 20, 15},
      {true, gdEffectAlphaBlend, false, halfTransparent, 1, 1, 20, 15},
      {true, gdEffectReplace, false, halfTransparent, 1, 1, 20, 15},
      {true, gdEffectAlphaBlend, false, 0, 1, 1, 20, 15},
      // A palette image.
      {false, gdEffectAlphaBlend, false, 5, 1, 1, 20, 15},
      {false, gdEffectAlphaBlend, true, 5, -3, -3, 30, 30},
  };
  for (const Case& c : cases) ExpectAsLibgd(c);
}

TEST(ImageFillTest, RandomRectanglesMatchLibgd) {
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> coordinate(-8, 30);
  std::uniform_int_distribution<int> channel(0, 255);
  std::uniform_int_distribution<int> alpha(0, 127);
  std::uniform_int_distribution<int> effect(gdEffectReplace, gdEffectMultiply);
  for (int i = 0; i < 300; i++) {
    const bool withAlpha = i % 3 == 0;
    Case c{true,
           effect(random),
           i % 4 == 0,
           gdTrueColorAlpha(channel(random), channel(random), channel(random), withAlpha ? alpha(random) : 0),
           coordinate(random),
           coordinate(random),
           coordinate(random),
           coordinate(random)};
    ExpectAsLibgd(c);
    if (HasFailure()) break;
  }
}

}  // namespace
