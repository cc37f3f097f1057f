// libpng, loaded when a picture is first written or read rather than at start-up.
//
// libgd's archive (see image_fonts.cpp) writes and reads PNG through libpng. Linked, libpng
// was mapped and relocated at every start of the program (~115 k instructions), while
// only the runs that draw a chart or read or write a picture call it; every report page,
// every update and every web request is a process of its own. Each function that libgd or
// the program calls is defined here with the declaration of the library's own header (see
// core/shared_library.h) and forwards to the library's own; a library that cannot be
// loaded raises an error naming it at that first call.
//
// Part of the library linked after libgd's archive, so that the linker meets these
// definitions after the archive's references to them.
#include <png.h>

#include "core/shared_library.h"

namespace {

constinit LazySharedLibrary pngLibrary{"libpng16.so.16", "PNG library"};

}  // namespace

#define QUORLIN_PNG_FUNCTION(ret, name, params, args) QUORLIN_LAZY_FUNCTION(pngLibrary, ret, name, params, args)

QUORLIN_PNG_FUNCTION(png_infop, png_create_info_struct, (png_const_structrp png_ptr), (png_ptr))
QUORLIN_PNG_FUNCTION(png_structp, png_create_read_struct,
                     (png_const_charp user_png_ver, png_voidp error_ptr, png_error_ptr error_fn, png_error_ptr warn_fn),
                     (user_png_ver, error_ptr, error_fn, warn_fn))
QUORLIN_PNG_FUNCTION(png_structp, png_create_write_struct,
                     (png_const_charp user_png_ver, png_voidp error_ptr, png_error_ptr error_fn, png_error_ptr warn_fn),
                     (user_png_ver, error_ptr, error_fn, warn_fn))
QUORLIN_PNG_FUNCTION(void, png_destroy_read_struct,
                     (png_structpp png_ptr_ptr, png_infopp info_ptr_ptr, png_infopp end_info_ptr_ptr),
                     (png_ptr_ptr, info_ptr_ptr, end_info_ptr_ptr))
QUORLIN_PNG_FUNCTION(void, png_destroy_write_struct, (png_structpp png_ptr_ptr, png_infopp info_ptr_ptr),
                     (png_ptr_ptr, info_ptr_ptr))
QUORLIN_PNG_FUNCTION(png_uint_32, png_get_IHDR,
                     (png_const_structrp png_ptr, png_const_inforp info_ptr, png_uint_32* width, png_uint_32* height,
                      int* bit_depth, int* color_type, int* interlace_method, int* compression_method,
                      int* filter_method),
                     (png_ptr, info_ptr, width, height, bit_depth, color_type, interlace_method, compression_method,
                      filter_method))
QUORLIN_PNG_FUNCTION(png_uint_32, png_get_PLTE,
                     (png_const_structrp png_ptr, png_inforp info_ptr, png_colorp* palette, int* num_palette),
                     (png_ptr, info_ptr, palette, num_palette))
QUORLIN_PNG_FUNCTION(png_voidp, png_get_error_ptr, (png_const_structrp png_ptr), (png_ptr))
QUORLIN_PNG_FUNCTION(png_voidp, png_get_io_ptr, (png_const_structrp png_ptr), (png_ptr))
QUORLIN_PNG_FUNCTION(png_uint_32, png_get_pHYs,
                     (png_const_structrp png_ptr, png_const_inforp info_ptr, png_uint_32* res_x, png_uint_32* res_y,
                      int* unit_type),
                     (png_ptr, info_ptr, res_x, res_y, unit_type))
QUORLIN_PNG_FUNCTION(size_t, png_get_rowbytes, (png_const_structrp png_ptr, png_const_inforp info_ptr),
                     (png_ptr, info_ptr))
QUORLIN_PNG_FUNCTION(png_uint_32, png_get_tRNS,
                     (png_const_structrp png_ptr, png_inforp info_ptr, png_bytep* trans_alpha, int* num_trans,
                      png_color_16p* trans_color),
                     (png_ptr, info_ptr, trans_alpha, num_trans, trans_color))
QUORLIN_PNG_FUNCTION(png_uint_32, png_get_valid,
                     (png_const_structrp png_ptr, png_const_inforp info_ptr, png_uint_32 flag),
                     (png_ptr, info_ptr, flag))
QUORLIN_PNG_FUNCTION(void, png_read_end, (png_structrp png_ptr, png_inforp info_ptr), (png_ptr, info_ptr))
QUORLIN_PNG_FUNCTION(void, png_read_image, (png_structrp png_ptr, png_bytepp image), (png_ptr, image))
QUORLIN_PNG_FUNCTION(void, png_read_info, (png_structrp png_ptr, png_inforp info_ptr), (png_ptr, info_ptr))
QUORLIN_PNG_FUNCTION(void, png_read_update_info, (png_structrp png_ptr, png_inforp info_ptr), (png_ptr, info_ptr))
QUORLIN_PNG_FUNCTION(void, png_set_IHDR,
                     (png_const_structrp png_ptr, png_inforp info_ptr, png_uint_32 width, png_uint_32 height,
                      int bit_depth, int color_type, int interlace_method, int compression_method, int filter_method),
                     (png_ptr, info_ptr, width, height, bit_depth, color_type, interlace_method, compression_method,
                      filter_method))
QUORLIN_PNG_FUNCTION(void, png_set_PLTE,
                     (png_structrp png_ptr, png_inforp info_ptr, png_const_colorp palette, int num_palette),
                     (png_ptr, info_ptr, palette, num_palette))
QUORLIN_PNG_FUNCTION(void, png_set_check_for_invalid_index, (png_structrp png_ptr, int allowed), (png_ptr, allowed))
QUORLIN_PNG_FUNCTION(void, png_set_compression_level, (png_structrp png_ptr, int level), (png_ptr, level))
QUORLIN_PNG_FUNCTION(void, png_set_gray_to_rgb, (png_structrp png_ptr), (png_ptr))
QUORLIN_PNG_FUNCTION(jmp_buf*, png_set_longjmp_fn,
                     (png_structrp png_ptr, png_longjmp_ptr longjmp_fn, size_t jmp_buf_size),
                     (png_ptr, longjmp_fn, jmp_buf_size))
QUORLIN_PNG_FUNCTION(void, png_set_pHYs,
                     (png_const_structrp png_ptr, png_inforp info_ptr, png_uint_32 res_x, png_uint_32 res_y,
                      int unit_type),
                     (png_ptr, info_ptr, res_x, res_y, unit_type))
QUORLIN_PNG_FUNCTION(void, png_set_packing, (png_structrp png_ptr), (png_ptr))
QUORLIN_PNG_FUNCTION(void, png_set_read_fn, (png_structrp png_ptr, png_voidp io_ptr, png_rw_ptr read_data_fn),
                     (png_ptr, io_ptr, read_data_fn))
QUORLIN_PNG_FUNCTION(void, png_set_sig_bytes, (png_structrp png_ptr, int num_bytes), (png_ptr, num_bytes))
QUORLIN_PNG_FUNCTION(void, png_set_strip_16, (png_structrp png_ptr), (png_ptr))
QUORLIN_PNG_FUNCTION(void, png_set_tRNS,
                     (png_structrp png_ptr, png_inforp info_ptr, png_const_bytep trans_alpha, int num_trans,
                      png_const_color_16p trans_color),
                     (png_ptr, info_ptr, trans_alpha, num_trans, trans_color))
QUORLIN_PNG_FUNCTION(void, png_set_write_fn,
                     (png_structrp png_ptr, png_voidp io_ptr, png_rw_ptr write_data_fn, png_flush_ptr output_flush_fn),
                     (png_ptr, io_ptr, write_data_fn, output_flush_fn))
QUORLIN_PNG_FUNCTION(int, png_sig_cmp, (png_const_bytep sig, size_t start, size_t num_to_check),
                     (sig, start, num_to_check))
QUORLIN_PNG_FUNCTION(void, png_write_end, (png_structrp png_ptr, png_inforp info_ptr), (png_ptr, info_ptr))
QUORLIN_PNG_FUNCTION(void, png_write_image, (png_structrp png_ptr, png_bytepp image), (png_ptr, image))
QUORLIN_PNG_FUNCTION(void, png_write_info, (png_structrp png_ptr, png_const_inforp info_ptr), (png_ptr, info_ptr))
QUORLIN_PNG_FUNCTION(void, png_write_row, (png_structrp png_ptr, png_const_bytep row), (png_ptr, row))

// Never returns: libpng's own leaves through the error handler's long jump (or aborts).
extern "C" void png_error(png_const_structrp png_ptr, png_const_charp error_message) {
  static const auto real =
      reinterpret_cast<void (*)(png_const_structrp, png_const_charp)>(LazySharedLibrarySymbol(pngLibrary, "png_error"));
  real(png_ptr, error_message);
  __builtin_unreachable();
}
