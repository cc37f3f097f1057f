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

// The image as PNG bytes, to be freed with gdFree; null where libgd fails. An image that
// has an exact palette copy is written from the copy: one byte a pixel, or fewer bits for
// a handful of colours, with no row filters for the encoder to try and choose between,
// which is several times faster to encode and gives a smaller file. An opaque copy has
// its rows packed here, and the file is the one libgd writes of the copy.
void* PngBytes(gdImagePtr image, int* size);
