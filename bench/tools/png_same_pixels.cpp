// Whether two PNG files show the same picture: both read with libgd, the same size, and
// at every point the same colour and the same transparency (a pixel of the image's
// transparent colour or entry shows nothing, whatever its channels). The bytes may
// differ: a palette file and a true-colour file can hold one picture.
//   png_same_pixels A.png B.png    exit 0 when the pictures are the same, 1 when not, 2
//                                  when a file can't be read as PNG

#include <gd.h>

#include <cstdio>

namespace {

gdImagePtr Read(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == nullptr) return nullptr;
  gdImagePtr image = gdImageCreateFromPng(file);
  fclose(file);
  return image;
}

// The pixel as it shows: its colour and alpha, fully transparent where it is the
// transparent colour or entry.
int Shown(gdImagePtr image, int x, int y) {
  int pixel = gdImageGetPixel(image, x, y);
  int transparent = gdImageGetTransparent(image);
  if (transparent >= 0 && pixel == transparent) return gdTrueColorAlpha(0, 0, 0, gdAlphaTransparent);
  int colour = gdImageGetTrueColorPixel(image, x, y);
  return gdTrueColorGetAlpha(colour) == gdAlphaTransparent ? gdTrueColorAlpha(0, 0, 0, gdAlphaTransparent) : colour;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: png_same_pixels A.png B.png\n");
    return 2;
  }
  gdImagePtr a = Read(argv[1]);
  gdImagePtr b = Read(argv[2]);
  int result = 0;
  if (a == nullptr || b == nullptr) {
    fprintf(stderr, "not a readable PNG: %s\n", a == nullptr ? argv[1] : argv[2]);
    result = 2;
  } else if (gdImageSX(a) != gdImageSX(b) || gdImageSY(a) != gdImageSY(b)) {
    fprintf(stderr, "sizes differ: %dx%d and %dx%d\n", gdImageSX(a), gdImageSY(a), gdImageSX(b), gdImageSY(b));
    result = 1;
  } else {
    for (int y = 0; y < gdImageSY(a) && result == 0; y++)
      for (int x = 0; x < gdImageSX(a) && result == 0; x++)
        if (Shown(a, x, y) != Shown(b, x, y)) {
          fprintf(stderr, "pixel %d,%d differs: %08x and %08x\n", x, y, Shown(a, x, y), Shown(b, x, y));
          result = 1;
        }
  }
  if (a != nullptr) gdImageDestroy(a);
  if (b != nullptr) gdImageDestroy(b);
  return result;
}
