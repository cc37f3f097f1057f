// libgd, loaded when the first image is drawn, read or written rather than at start-up.
//
// libgd brings some fifty shared libraries with it (its image formats, fonts, X11), and
// most runs draw no image, so the program does not link it (see core/shared_library.h):
// each libgd function it calls is defined here with the declaration of <gd.h> and
// forwards to the library's own.
#include <gd.h>
#include <gdfonts.h>

#include "core/shared_library.h"

namespace {

// The soname the Debian package installs; the program was built against its <gd.h>.
constinit LazySharedLibrary imageLibrary{"libgd.so.3", "image library"};

}  // namespace

#define QUORLIN_IMAGE_FUNCTION(ret, name, params, args) QUORLIN_LAZY_FUNCTION(imageLibrary, ret, name, params, args)

QUORLIN_IMAGE_FUNCTION(gdImagePtr, gdImageCreate, (int sx, int sy), (sx, sy))
QUORLIN_IMAGE_FUNCTION(gdImagePtr, gdImageCreateTrueColor, (int sx, int sy), (sx, sy))
QUORLIN_IMAGE_FUNCTION(gdImagePtr, gdImageCreateFromGif, (FILE * fd), (fd))
QUORLIN_IMAGE_FUNCTION(gdImagePtr, gdImageCreateFromPng, (FILE * fd), (fd))
QUORLIN_IMAGE_FUNCTION(gdImagePtr, gdImageCreateFromPngPtr, (int size, void* data), (size, data))
QUORLIN_IMAGE_FUNCTION(void*, gdImageGifPtr, (gdImagePtr im, int* size), (im, size))
QUORLIN_IMAGE_FUNCTION(void*, gdImagePngPtr, (gdImagePtr im, int* size), (im, size))
QUORLIN_IMAGE_FUNCTION(void, gdFree, (void* m), (m))
QUORLIN_IMAGE_FUNCTION(void, gdImageDestroy, (gdImagePtr im), (im))
QUORLIN_IMAGE_FUNCTION(void, gdImageSetAntiAliased, (gdImagePtr im, int c), (im, c))
QUORLIN_IMAGE_FUNCTION(int, gdImageColorAllocate, (gdImagePtr im, int r, int g, int b), (im, r, g, b))
QUORLIN_IMAGE_FUNCTION(void, gdImageColorTransparent, (gdImagePtr im, int color), (im, color))
QUORLIN_IMAGE_FUNCTION(int, gdImageGetPixel, (gdImagePtr im, int x, int y), (im, x, y))
QUORLIN_IMAGE_FUNCTION(void, gdImageSetPixel, (gdImagePtr im, int x, int y, int color), (im, x, y, color))
QUORLIN_IMAGE_FUNCTION(void, gdImageLine, (gdImagePtr im, int x1, int y1, int x2, int y2, int color),
                       (im, x1, y1, x2, y2, color))
QUORLIN_IMAGE_FUNCTION(void, gdImageFilledArc,
                       (gdImagePtr im, int cx, int cy, int w, int h, int s, int e, int color, int style),
                       (im, cx, cy, w, h, s, e, color, style))
QUORLIN_IMAGE_FUNCTION(void, gdImageFilledPolygon, (gdImagePtr im, gdPointPtr p, int n, int c), (im, p, n, c))
QUORLIN_IMAGE_FUNCTION(void, gdImagePolygon, (gdImagePtr im, gdPointPtr p, int n, int c), (im, p, n, c))
QUORLIN_IMAGE_FUNCTION(void, gdImageFilledRectangle, (gdImagePtr im, int x1, int y1, int x2, int y2, int color),
                       (im, x1, y1, x2, y2, color))
QUORLIN_IMAGE_FUNCTION(void, gdImageRectangle, (gdImagePtr im, int x1, int y1, int x2, int y2, int color),
                       (im, x1, y1, x2, y2, color))
QUORLIN_IMAGE_FUNCTION(gdFontPtr, gdFontGetSmall, (void), ())
QUORLIN_IMAGE_FUNCTION(void, gdImageString, (gdImagePtr im, gdFontPtr f, int x, int y, unsigned char* s, int color),
                       (im, f, x, y, s, color))
QUORLIN_IMAGE_FUNCTION(void, gdImageStringUp,
                       (gdImagePtr im, gdFontPtr f, int x, int y, unsigned char* s, int color),
                       (im, f, x, y, s, color))
QUORLIN_IMAGE_FUNCTION(char*, gdImageStringFT,
                       (gdImagePtr im, int* brect, int fg, const char* fontlist, double ptsize, double angle,
                        int x, int y, const char* string),
                       (im, brect, fg, fontlist, ptsize, angle, x, y, string))
QUORLIN_IMAGE_FUNCTION(void, gdImageCopyResampled,
                       (gdImagePtr dst, gdImagePtr src, int dstX, int dstY, int srcX, int srcY, int dstW,
                        int dstH, int srcW, int srcH),
                       (dst, src, dstX, dstY, srcX, srcY, dstW, dstH, srcW, srcH))
QUORLIN_IMAGE_FUNCTION(void, gdImageCopyResized,
                       (gdImagePtr dst, gdImagePtr src, int dstX, int dstY, int srcX, int srcY, int dstW,
                        int dstH, int srcW, int srcH),
                       (dst, src, dstX, dstY, srcX, srcY, dstW, dstH, srcW, srcH))
