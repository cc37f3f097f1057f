// The font libraries that libgd's TrueType text needs, loaded when text is first drawn
// with a font file rather than at start-up.
//
// libgd itself is linked from its static archive, so that only the parts the program
// calls come in (drawing, PNG and GIF, the built-in bitmap fonts). The shared libgd would
// bring some fifty shared libraries with it (HEIF, AVIF, TIFF, WebP, X11, the video codecs
// under them), whose loading and initialisers cost more than a chart takes to draw. Of
// what the archive's parts call, libpng is cheap and linked; FreeType and fontconfig
// serve only add_freetype_text_to_image, which few runs call, so they are not linked:
// each of their functions that libgd calls is defined here with the declaration of the
// library's own header (see core/shared_library.h) and forwards to the library's own.
//
// This file is a library of its own, linked after libgd's archive, so that the linker
// meets these definitions after the archive's references to them.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_SIZES_H

#include <cstdarg>

#include "core/shared_library.h"

namespace {

constinit LazySharedLibrary fontLibrary{"libfreetype.so.6", "font library"};
constinit LazySharedLibrary fontMatchingLibrary{"libfontconfig.so.1", "font matching library"};

}  // namespace

#define QUORLIN_FONT_FUNCTION(ret, name, params, args) QUORLIN_LAZY_FUNCTION(fontLibrary, ret, name, params, args)
#define QUORLIN_FONT_MATCHING_FUNCTION(ret, name, params, args) \
  QUORLIN_LAZY_FUNCTION(fontMatchingLibrary, ret, name, params, args)

QUORLIN_FONT_FUNCTION(FT_Error, FT_Init_FreeType, (FT_Library * library), (library))
QUORLIN_FONT_FUNCTION(FT_Error, FT_Done_FreeType, (FT_Library library), (library))
QUORLIN_FONT_FUNCTION(FT_Error, FT_New_Face,
                      (FT_Library library, const char* path, FT_Long index, FT_Face* face),
                      (library, path, index, face))
QUORLIN_FONT_FUNCTION(FT_Error, FT_Attach_File, (FT_Face face, const char* path), (face, path))
QUORLIN_FONT_FUNCTION(FT_Error, FT_Done_Face, (FT_Face face), (face))
QUORLIN_FONT_FUNCTION(FT_Error, FT_Set_Char_Size,
                      (FT_Face face, FT_F26Dot6 width, FT_F26Dot6 height, FT_UInt horizontal, FT_UInt vertical),
                      (face, width, height, horizontal, vertical))
QUORLIN_FONT_FUNCTION(FT_Error, FT_Set_Charmap, (FT_Face face, FT_CharMap map), (face, map))
QUORLIN_FONT_FUNCTION(FT_UInt, FT_Get_Char_Index, (FT_Face face, FT_ULong code), (face, code))
QUORLIN_FONT_FUNCTION(FT_Error, FT_Load_Glyph, (FT_Face face, FT_UInt index, FT_Int32 flags), (face, index, flags))
QUORLIN_FONT_FUNCTION(void, FT_Set_Transform, (FT_Face face, FT_Matrix* matrix, FT_Vector* delta),
                      (face, matrix, delta))
QUORLIN_FONT_FUNCTION(FT_Error, FT_Get_Kerning,
                      (FT_Face face, FT_UInt left, FT_UInt right, FT_UInt mode, FT_Vector* kerning),
                      (face, left, right, mode, kerning))
QUORLIN_FONT_FUNCTION(FT_Error, FT_Get_Glyph, (FT_GlyphSlot slot, FT_Glyph* glyph), (slot, glyph))
QUORLIN_FONT_FUNCTION(void, FT_Done_Glyph, (FT_Glyph glyph), (glyph))
QUORLIN_FONT_FUNCTION(FT_Error, FT_Glyph_To_Bitmap,
                      (FT_Glyph * glyph, FT_Render_Mode mode, const FT_Vector* origin, FT_Bool destroy),
                      (glyph, mode, origin, destroy))
QUORLIN_FONT_FUNCTION(FT_Error, FT_New_Size, (FT_Face face, FT_Size* size), (face, size))
QUORLIN_FONT_FUNCTION(FT_Error, FT_Done_Size, (FT_Size size), (size))
QUORLIN_FONT_FUNCTION(FT_Error, FT_Activate_Size, (FT_Size size), (size))

QUORLIN_FONT_MATCHING_FUNCTION(FcPattern*, FcNameParse, (const FcChar8* name), (name))
QUORLIN_FONT_MATCHING_FUNCTION(FcBool, FcConfigSubstitute, (FcConfig * config, FcPattern* pattern, FcMatchKind kind),
                               (config, pattern, kind))
QUORLIN_FONT_MATCHING_FUNCTION(void, FcDefaultSubstitute, (FcPattern * pattern), (pattern))
QUORLIN_FONT_MATCHING_FUNCTION(FcPattern*, FcFontMatch, (FcConfig * config, FcPattern* pattern, FcResult* result),
                               (config, pattern, result))
QUORLIN_FONT_MATCHING_FUNCTION(FcResult, FcPatternGetString,
                               (const FcPattern* pattern, const char* object, int n, FcChar8** value),
                               (pattern, object, n, value))
QUORLIN_FONT_MATCHING_FUNCTION(void, FcPatternDestroy, (FcPattern * pattern), (pattern))

// Takes a variable argument list, which cannot be passed on as it stands: it goes to the
// library's form that takes a va_list.
extern "C" FcPattern* FcPatternBuild(FcPattern* pattern, ...) {
  static const auto real =
      reinterpret_cast<decltype(&FcPatternVaBuild)>(LazySharedLibrarySymbol(fontMatchingLibrary, "FcPatternVaBuild"));
  va_list arguments;
  va_start(arguments, pattern);
  FcPattern* built = real(pattern, arguments);
  va_end(arguments);
  return built;
}
