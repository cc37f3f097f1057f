// Draws the small GIF pictures that the data directory ships in WebServerRoot/picts/:
// the program's logo, its icon and the help icon of the documentation pages. Each has a
// transparent background, so its "dim_" variant (made by the program on first use)
// stays transparent too.
//
// Build and run from the repository root:
//   c++ -O2 scripts/draw_picts.cpp -lgd -o /tmp/draw_picts && /tmp/draw_picts VedIvuzidarInfo/WebServerRoot/picts

#include <gd.h>
#include <gdfontmb.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace {

struct Palette {
  int background, ink, bar1, bar2, bar3, white;
};

gdImagePtr NewPicture(int width, int height, Palette& p) {
  gdImagePtr image = gdImageCreate(width, height);
  p.background = gdImageColorAllocate(image, 255, 255, 254);
  gdImageColorTransparent(image, p.background);
  p.ink = gdImageColorAllocate(image, 32, 48, 80);
  p.bar1 = gdImageColorAllocate(image, 40, 110, 200);
  p.bar2 = gdImageColorAllocate(image, 60, 170, 90);
  p.bar3 = gdImageColorAllocate(image, 230, 140, 30);
  p.white = gdImageColorAllocate(image, 255, 255, 255);
  return image;
}

// Three rising bars on a base line, in the square at (x, y) of the given size.
void DrawChartGlyph(gdImagePtr image, const Palette& p, int x, int y, int size) {
  int bar = size / 4;
  int gap = (size - 3 * bar) / 4;
  int base = y + size - 2;
  int heights[3] = {size * 2 / 5, size * 3 / 5, size * 4 / 5};
  int colours[3] = {p.bar1, p.bar2, p.bar3};
  for (int i = 0; i < 3; i++) {
    int left = x + gap + i * (bar + gap);
    gdImageFilledRectangle(image, left, base - heights[i], left + bar - 1, base - 1, colours[i]);
  }
  gdImageLine(image, x, base, x + size - 1, base, p.ink);
}

bool Write(gdImagePtr image, const std::string& path) {
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) {
    perror(path.c_str());
    return false;
  }
  gdImageGif(image, out);
  fclose(out);
  gdImageDestroy(image);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <picts folder>\n", argv[0]);
    return 2;
  }
  std::string picts = argv[1];
  Palette p;

  gdImagePtr icon = NewPicture(16, 16, p);
  DrawChartGlyph(icon, p, 0, 0, 16);
  bool ok = Write(icon, picts + "/icon.gif");

  gdImagePtr logo = NewPicture(96, 24, p);
  DrawChartGlyph(logo, p, 2, 2, 20);
  unsigned char name[] = "Quorlin";
  gdImageString(logo, gdFontGetMediumBold(), 28, 5, name, p.ink);
  ok = Write(logo, picts + "/logo.gif") && ok;

  gdImagePtr help = NewPicture(16, 16, p);
  gdImageFilledEllipse(help, 7, 7, 15, 15, p.bar1);
  unsigned char mark[] = "?";
  gdImageString(help, gdFontGetMediumBold(), 4, 1, mark, p.white);
  mkdir((picts + "/docs").c_str(), 0755);
  mkdir((picts + "/docs/english").c_str(), 0755);
  ok = Write(help, picts + "/docs/english/help.gif") && ok;
  return ok ? 0 : 1;
}
