#include "report/image_fill.h"

#include <algorithm>

void FillImageRectangle(gdImagePtr image, int x1, int y1, int x2, int y2, int colour) {
  // Blending an opaque colour gives the colour itself; the other effects (overlay,
  // multiply) mix it with what lies below, and a palette image or a special colour
  // (a brush, a tile, a style) are libgd's own.
  const int effect = image->alphaBlendingFlag;
  const bool takenAsIs = gdImageTrueColor(image) && colour >= 0 && gdTrueColorGetAlpha(colour) == gdAlphaOpaque &&
                         (effect == gdEffectReplace || effect == gdEffectAlphaBlend || effect == gdEffectNormal);
  if (!takenAsIs) {
    gdImageFilledRectangle(image, x1, y1, x2, y2, colour);
    return;
  }
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  const int left = std::max({x1, 0, image->cx1});
  const int right = std::min({x2, gdImageSX(image) - 1, image->cx2});
  const int top = std::max({y1, 0, image->cy1});
  const int bottom = std::min({y2, gdImageSY(image) - 1, image->cy2});
  if (left > right) return;
  for (int y = top; y <= bottom; y++) std::fill(image->tpixels[y] + left, image->tpixels[y] + right + 1, colour);
}
