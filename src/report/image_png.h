// PNG writing of the image built-ins.
#pragma once

#include <gd.h>

// A palette copy of a true-colour image whose pixels take at most 256 colours (a chart:
// its background, its ink, its bars), each entry one of those colours exactly; null when
// the image is no such one (a palette image already, one whose alpha is to be saved, or
// one of more colours). Written as PNG, the copy reads back as the same pixels: the
// writer keeps no alpha of a true-colour image that is not to save it, and the
// transparent colour becomes the transparent entry. The caller destroys the copy.
gdImagePtr ExactPaletteCopy(gdImagePtr image);

// The zlib level a palette copy is compressed at. A chart's rows repeat the row above
// for most of its height: at the default level the lazy matching follows long chains of
// equal matches there, nine tenths of the encoding's instructions (1.7 M of a 600 x 240
// chart); this level (zlib's fast matching, still against earlier rows) takes a fifth of
// that for a file a couple of hundred bytes larger.
constexpr int kPaletteCopyPngCompression = 3;

// The image as PNG bytes, to be freed with gdFree; null where libgd fails. An image that
// has an exact palette copy is written from the copy, at kPaletteCopyPngCompression: one
// byte a pixel, or fewer bits for a handful of colours, with no row filters for the
// encoder to try and choose between, which is several times faster to encode and gives a
// smaller file. An opaque copy has its rows packed here, and the file is the one libgd
// writes of the copy at that level.
void* PngBytes(gdImagePtr image, int* size);
