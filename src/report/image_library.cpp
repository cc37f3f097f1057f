// libgd, loaded when the first image is drawn, read or written rather than at start-up.
//
// libgd brings some fifty shared libraries with it (its image formats, fonts, X11), and
// mapping and relocating them at every start of the program costs more than a short
// action such as an update that finds nothing new takes as a whole; most runs draw no
// image. So the program does not link libgd: each libgd function it calls is defined
// here under its own name, with the declaration of <gd.h> (a signature that drifts from
// the library's is a compile error), and forwards to the library's function, looked up
// once on first use. Callers use libgd exactly as if it were linked.
#include <dlfcn.h>
#include <gd.h>
#include <gdfonts.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/errors.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/sstring.h"

namespace {

// The soname the Debian package installs; the program was built against its <gd.h>.
constexpr const char* kImageLibrary = "libgd.so.3";

[[noreturn]] void ImageLibraryUnavailable(const sstring& detail) {
  sstring message = sstring("Internal: the image library ") + kImageLibrary +
                    " could not be used: " + EscapeExpressionMarkers(detail);
  ThreadStruct* ts = CurrentThreadStruct();
  if (ts == nullptr) {
    // No context to raise into (no thread has made one yet): nothing can report it.
    fprintf(stderr, "%s\n", message.text);
    abort();
  }
  RaiseMessage(ts, message.text, __FILE__, __LINE__);
}

void* ImageLibrary() {
  static void* handle = nullptr;
  static sstring failure;
  static std::once_flag once;
  std::call_once(once, [] {
    handle = dlopen(kImageLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* error = dlerror();
      failure = error != nullptr ? error : "not found";
    }
  });
  if (handle == nullptr) ImageLibraryUnavailable(failure);
  return handle;
}

void* ImageLibrarySymbol(const char* name) {
  void* handle = ImageLibrary();
  dlerror();
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) ImageLibraryUnavailable(sstring("no function ") + name);
  return symbol;
}

}  // namespace

// Defines the libgd function `name`; `params` is its parameter list with names, `args`
// the names alone. The address is looked up once (a function-local static is set
// exactly once, also when threads race for it).
#define QUORLIN_IMAGE_FUNCTION(ret, name, params, args)                                 \
  extern "C" ret name params {                                                         \
    static const auto real = reinterpret_cast<ret(*) params>(ImageLibrarySymbol(#name)); \
    return real args;                                                                  \
  }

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
