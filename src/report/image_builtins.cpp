// The image built-ins of Tarvic: images drawn with libgd (report graphs and small
// generated pictures), read and written as PNG or GIF, and the references to pictures
// and files of the web interface. An image is known to Tarvic code only by an id, a key
// into a table kept here (never an address), so an id that names no live image (never
// made, already written, or "0" from a failed read) raises an error and draws nothing.

#include <gd.h>
#include <gdfonts.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/thread_struct.h"
#include "report/image_png.h"
#include "report/image_tags.h"
#include "report/report_builtins.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/node_guard.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// An image belongs to no thread; the table is locked only while an id is looked up,
// added or removed (two threads never draw on one image at once).
std::mutex imageTableMutex;
std::map<uint64_t, gdImagePtr>& ImageTable() {
  static auto* table = new std::map<uint64_t, gdImagePtr>();
  return *table;
}
// Ids start at 1 and are never reused, so a stale id can't reach a later image.
uint64_t nextImageId = 1;

// Bounds of a new image: beyond them the pixels alone would take more memory than a
// report picture ever needs.
constexpr int64_t kLargestSide = 100000;
constexpr int64_t kLargestArea = int64_t(1) << 27;

uint64_t AddImage(gdImagePtr image) {
  std::lock_guard<std::mutex> hold(imageTableMutex);
  uint64_t id = nextImageId++;
  ImageTable()[id] = image;
  return id;
}

gdImagePtr FindImage(ThreadStruct* ts, const std::string& id, const char* builtin) {
  {
    std::lock_guard<std::mutex> hold(imageTableMutex);
    auto found = ImageTable().find(LeadingNumber(id));
    if (found != ImageTable().end()) return found->second;
  }
  SetErrorParameter(ts, 1, sstring(id.c_str()));
  SetErrorParameter(ts, 2, sstring(builtin) + "()");
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_UNKNOWN_IMAGE_ID");
}

// Parameters, evaluated in call order before anything is drawn. A number or truth value
// is read before any other code runs, so a variable is read in place, not copied.
std::string Text(ThreadStruct* ts, ConfigNode* node, int64_t n) { return TextParameter(ts, node, n); }
int64_t Integer(ThreadStruct* ts, ConfigNode* node, int64_t n) {
  OperandValue value(ts, PositionalParameter(ts, node, n), true);
  return value->GetInt64Value(ts);
}
double Float(ThreadStruct* ts, ConfigNode* node, int64_t n) {
  OperandValue value(ts, PositionalParameter(ts, node, n), true);
  return value->GetFloatValue(ts);
}
bool Boolean(ThreadStruct* ts, ConfigNode* node, int64_t n) {
  OperandValue value(ts, PositionalParameter(ts, node, n), true);
  return value->GetBoolValue(ts);
}

// Coordinates and sizes as libgd takes them; a value beyond an int is cut to its range.
int Coordinate(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

// A colour of the image: a palette index below 256 for a palette image, a non-negative
// true-colour value otherwise. libgd reads palette entries by index without a check.
int Colour(ThreadStruct* ts, gdImagePtr image, int64_t colour, const char* builtin) {
  bool valid = colour >= 0 && (gdImageTrueColor(image) ? colour <= 0x7FFFFFFF : colour < gdMaxColors);
  if (!valid) {
    SetErrorParameter(ts, 1, DecimalText(colour));
    SetErrorParameter(ts, 2, sstring(builtin) + "()");
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_IMAGE_COLOR");
  }
  return static_cast<int>(colour);
}

ConfigNode* Empty(ThreadStruct* ts) { return new_string_value_node(ts, ""); }

// Shapes drawn with libgd's anti-aliased colour: the edges blend with what lies below.
void UseAntiAliasing(gdImagePtr image, int colour) { gdImageSetAntiAliased(image, colour); }

ConfigNode* builtin_create_image(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  int64_t width = Integer(ts, node, 1);
  int64_t height = Integer(ts, node, 2);
  gdImagePtr image = nullptr;
  if (width >= 1 && height >= 1 && width <= kLargestSide && height <= kLargestSide && width * height <= kLargestArea)
    image = gdImageCreateTrueColor(static_cast<int>(width), static_cast<int>(height));
  if (image == nullptr) {
    SetErrorParameter(ts, 1, DecimalText(width));
    SetErrorParameter(ts, 2, DecimalText(height));
    SetErrorParameter(ts, 3, DecimalText(kLargestSide));
    SetErrorParameter(ts, 4, DecimalText(kLargestArea));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_IMAGE_SIZE");
  }
  int transparent = gdImageColorAllocate(image, 255, 255, 254);
  gdImageColorTransparent(image, transparent);
  return new_string_value_node(ts, DecimalText(static_cast<int64_t>(AddImage(image))).text);
}

ConfigNode* builtin_allocate_image_color(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string id = Text(ts, node, 1);
  int64_t r = Integer(ts, node, 2);
  int64_t g = Integer(ts, node, 3);
  int64_t b = Integer(ts, node, 4);
  gdImagePtr image = FindImage(ts, id, "allocate_image_color");
  auto channel = [](int64_t v) { return static_cast<int>(v < 0 ? 0 : v > 255 ? 255 : v); };
  int colour = gdImageColorAllocate(image, channel(r), channel(g), channel(b));
  return new_int64_value_node(ts, colour);
}

ConfigNode* builtin_add_line_to_image(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string id = Text(ts, node, 1);
  int64_t colour = Integer(ts, node, 2);
  int x1 = Coordinate(Integer(ts, node, 3)), y1 = Coordinate(Integer(ts, node, 4));
  int x2 = Coordinate(Integer(ts, node, 5)), y2 = Coordinate(Integer(ts, node, 6));
  gdImagePtr image = FindImage(ts, id, "add_line_to_image");
  UseAntiAliasing(image, Colour(ts, image, colour, "add_line_to_image"));
  gdImageLine(image, x1, y1, x2, y2, gdAntiAliased);
  return Empty(ts);
}

ConfigNode* builtin_add_arc_to_image(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string id = Text(ts, node, 1);
  int64_t colour = Integer(ts, node, 2);
  int cx = Coordinate(Integer(ts, node, 3)), cy = Coordinate(Integer(ts, node, 4));
  int w = Coordinate(Integer(ts, node, 5)), h = Coordinate(Integer(ts, node, 6));
  int s = Coordinate(Integer(ts, node, 7)), e = Coordinate(Integer(ts, node, 8));
  bool filled = Boolean(ts, node, 9);
  gdImagePtr image = FindImage(ts, id, "add_arc_to_image");
  UseAntiAliasing(image, Colour(ts, image, colour, "add_arc_to_image"));
  gdImageFilledArc(image, cx, cy, w, h, s, e, gdAntiAliased, filled ? gdPie : gdNoFill);
  return Empty(ts);
}

ConfigNode* builtin_add_polygon_to_image(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string id = Text(ts, node, 1);
  int64_t colour = Integer(ts, node, 2);
  std::vector<gdPoint> points;
  {
    NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 3)));
    ConfigNode* list = value->GetNodeValue(ts);
    int64_t count = list != nullptr ? list->NumNodes(ts) : 0;
    for (int64_t i = 0; i < count; i++) {
      ConfigNode* vertex = list->GetSubnodeByNumber(ts, i);
      ConfigNode* x = vertex->GetSubnode(ts, "x", false, true, false, false);
      ConfigNode* y = vertex->GetSubnode(ts, "y", false, true, false, false);
      points.push_back(gdPoint{Coordinate(x->GetInt64Value(ts)), Coordinate(y->GetInt64Value(ts))});
    }
  }
  bool filled = Boolean(ts, node, 4);
  gdImagePtr image = FindImage(ts, id, "add_polygon_to_image");
  UseAntiAliasing(image, Colour(ts, image, colour, "add_polygon_to_image"));
  if (points.empty()) return Empty(ts);
  int n = static_cast<int>(points.size());
  if (filled)
    gdImageFilledPolygon(image, points.data(), n, gdAntiAliased);
  else
    gdImagePolygon(image, points.data(), n, gdAntiAliased);
  return Empty(ts);
}

// Stores colour c in every pixel of the rectangle with corners (x1, y1) and (x2, y2)
// that lies within the image and its clip, as libgd's fill does with blending off.
void FillTrueColorRectangle(gdImagePtr image, int x1, int y1, int x2, int y2, int c) {
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  const int left = std::max({x1, 0, image->cx1});
  const int right = std::min({x2, gdImageSX(image) - 1, image->cx2});
  const int top = std::max({y1, 0, image->cy1});
  const int bottom = std::min({y2, gdImageSY(image) - 1, image->cy2});
  if (left > right) return;
  for (int y = top; y <= bottom; y++) std::fill(image->tpixels[y] + left, image->tpixels[y] + right + 1, c);
}

ConfigNode* builtin_add_rectangle_to_image(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string id = Text(ts, node, 1);
  int64_t colour = Integer(ts, node, 2);
  int x1 = Coordinate(Integer(ts, node, 3)), y1 = Coordinate(Integer(ts, node, 4));
  int x2 = Coordinate(Integer(ts, node, 5)), y2 = Coordinate(Integer(ts, node, 6));
  // Only the exact text "true" fills; any other truth draws the outline.
  bool filled = Text(ts, node, 7) == "true";
  gdImagePtr image = FindImage(ts, id, "add_rectangle_to_image");
  int c = Colour(ts, image, colour, "add_rectangle_to_image");
  if (filled) {
    // An opaque colour blended over any pixel is that colour: the fill stores it without
    // blending each pixel.
    // libgd fills a rectangle a pixel at a time through its general pixel setter, each
    // call checking the colour kind and the clip; an opaque true colour is stored row by
    // row instead, over the same pixels: the rectangle's corners in either order, cut to
    // the image and to its clip.
    if (gdImageTrueColor(image) && c >= 0 && gdTrueColorGetAlpha(c) == gdAlphaOpaque)
      FillTrueColorRectangle(image, x1, y1, x2, y2, c);
    else
      gdImageFilledRectangle(image, x1, y1, x2, y2, c);
  } else
    gdImageRectangle(image, x1, y1, x2, y2, c);
  return Empty(ts);
}

ConfigNode* builtin_add_text_to_image(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string id = Text(ts, node, 1);
  int64_t colour = Integer(ts, node, 2);
  int x = Coordinate(Integer(ts, node, 3)), y = Coordinate(Integer(ts, node, 4));
  std::string text = Text(ts, node, 5);
  std::string direction = Text(ts, node, 6);
  gdImagePtr image = FindImage(ts, id, "add_text_to_image");
  int c = Colour(ts, image, colour, "add_text_to_image");
  auto* bytes = reinterpret_cast<unsigned char*>(text.data());
  if (direction == "up")
    gdImageStringUp(image, gdFontGetSmall(), x, y, bytes, c);
  else
    gdImageString(image, gdFontGetSmall(), x, y, bytes, c);
  return Empty(ts);
}

ConfigNode* builtin_add_freetype_text_to_image(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string id = Text(ts, node, 1);
  int64_t colour = Integer(ts, node, 2);
  std::string font = Text(ts, node, 3);
  double size = Float(ts, node, 4);
  double angle = Float(ts, node, 5);
  int x = Coordinate(Integer(ts, node, 6)), y = Coordinate(Integer(ts, node, 7));
  std::string text = Text(ts, node, 8);
  gdImagePtr image = FindImage(ts, id, "add_freetype_text_to_image");
  int c = Colour(ts, image, colour, "add_freetype_text_to_image");
  // The font is one file of the Fonts folder. libgd reads ";" and "," as separators of a
  // list of fonts to try, each of which could be a path of its own.
  sstring fonts = JoinPath(get_log_analysis_info_directory(), "Fonts") + "/";
  if (font.find_first_of(";,") != std::string::npos) {
    SetErrorParameter(ts, 1, sstring(font.c_str()));
    SetErrorParameter(ts, 2, fonts);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_NAME_OUTSIDE_FOLDER");
  }
  CheckNameInsideFolder(ts, font.c_str(), fonts, true);
  sstring path = fonts + font.c_str();
  int rectangle[8];
  char* error = gdImageStringFT(image, rectangle, c, path.text, size, angle, x, y, text.data());
  if (error != nullptr) {
    SetErrorParameter(ts, 1, sstring(error));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_FREETYPE_TEXT");
  }
  return Empty(ts);
}

ConfigNode* builtin_copy_image_resampled(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string destinationId = Text(ts, node, 1);
  std::string sourceId = Text(ts, node, 2);
  int v[8];
  for (int i = 0; i < 8; i++) v[i] = Coordinate(Integer(ts, node, 3 + i));
  gdImagePtr destination = FindImage(ts, destinationId, "copy_image_resampled");
  gdImagePtr source = FindImage(ts, sourceId, "copy_image_resampled");
  int destX = v[0], destY = v[1], srcX = v[2], srcY = v[3], destW = v[4], destH = v[5], srcW = v[6], srcH = v[7];
  // A rectangle with no area copies nothing (and would divide by zero in the scaling).
  if (destW <= 0 || destH <= 0 || srcW <= 0 || srcH <= 0) return Empty(ts);
  if (gdImageTrueColor(destination))
    gdImageCopyResampled(destination, source, destX, destY, srcX, srcY, destW, destH, srcW, srcH);
  else
    gdImageCopyResized(destination, source, destX, destY, srcX, srcY, destW, destH, srcW, srcH);
  return Empty(ts);
}

// The pixel as a true-colour value with alpha; outside the image the value 0 of a
// true-colour image, or palette entry 0.
int PixelWithAlpha(gdImagePtr image, int x, int y) {
  bool inside = x >= 0 && y >= 0 && x < gdImageSX(image) && y < gdImageSY(image);
  if (gdImageTrueColor(image)) return inside ? gdImageTrueColorPixel(image, x, y) : 0;
  int index = inside ? gdImagePalettePixel(image, x, y) : 0;
  int alpha = index == gdImageGetTransparent(image) ? gdAlphaTransparent : gdAlphaOpaque;
  return gdTrueColorAlpha(image->red[index], image->green[index], image->blue[index], alpha);
}

ConfigNode* builtin_get_image_pixel(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string id = Text(ts, node, 1);
  int x = Coordinate(Integer(ts, node, 2)), y = Coordinate(Integer(ts, node, 3));
  gdImagePtr image = FindImage(ts, id, "get_image_pixel");
  return new_int64_value_node(ts, PixelWithAlpha(image, x, y) & 0xFFFFFF);
}

ConfigNode* builtin_get_image_pixel_transparency(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string id = Text(ts, node, 1);
  int x = Coordinate(Integer(ts, node, 2)), y = Coordinate(Integer(ts, node, 3));
  gdImagePtr image = FindImage(ts, id, "get_image_pixel_transparency");
  return new_int64_value_node(ts, gdTrueColorGetAlpha(PixelWithAlpha(image, x, y)));
}

ConfigNode* builtin_get_image_width(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string id = Text(ts, node, 1);
  return new_int64_value_node(ts, gdImageSX(FindImage(ts, id, "get_image_width")));
}

ConfigNode* builtin_get_image_height(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string id = Text(ts, node, 1);
  return new_int64_value_node(ts, gdImageSY(FindImage(ts, id, "get_image_height")));
}

bool EndsWithIgnoringCase(const std::string& text, const char* ending) {
  size_t n = strlen(ending);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; i++) {
    char c = text[text.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ending[i]) return false;
  }
  return true;
}

ConfigNode* builtin_read_image_from_disk(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string path = Text(ts, node, 1);
  FILE* file = OpenFileOrFail(ts, path.c_str(), "rb");
  gdImagePtr image = nullptr;
  if (EndsWithIgnoringCase(path, ".png")) {
    image = gdImageCreateFromPng(file);
  } else if (EndsWithIgnoringCase(path, ".gif")) {
    image = gdImageCreateFromGif(file);
  } else {
    CloseFile(ts, file);
    SetErrorParameter(ts, 1, sstring(path.c_str()));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_IMAGE_CANNOT_INFER_FORMAT");
  }
  CloseFile(ts, file);
  if (image == nullptr) return new_string_value_node(ts, "0");
  return new_string_value_node(ts, DecimalText(static_cast<int64_t>(AddImage(image))).text);
}

ConfigNode* builtin_write_image_to_disk(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string id = Text(ts, node, 1);
  std::string path = Text(ts, node, 2);
  std::string format = Text(ts, node, 3);
  gdImagePtr image = FindImage(ts, id, "write_image_to_disk");
  // The format is checked before the file is touched: a wrong one leaves it as it was.
  bool gif = strcasecmp(format.c_str(), "gif") == 0;
  if (!gif && strcasecmp(format.c_str(), "png") != 0) {
    SetErrorParameter(ts, 1, sstring(format.c_str()));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_IMAGE_UNKNOWN_FORMAT");
  }
  int size = 0;
  void* bytes = gif ? gdImageGifPtr(image, &size) : PngBytes(image, &size);
  if (bytes == nullptr) {
    SetErrorParameter(ts, 1, sstring(gif ? "GIF" : "PNG"));
    SetErrorParameter(ts, 2, sstring(path.c_str()));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_IMAGE_ENCODE");
  }
  try {
    MakeParentDirectory(ts, path.c_str(), PermissionsPreference(ts, "server_directory_permissions"));
    // Written beside the target and renamed over it: a reader never meets half a picture.
    WriteFileAtomically(ts, static_cast<const char*>(bytes), size, path.c_str(),
                        PermissionsPreference(ts, "default_permissions"), false);
  } catch (...) {
    gdFree(bytes);
    throw;
  }
  gdFree(bytes);
  {
    std::lock_guard<std::mutex> hold(imageTableMutex);
    ImageTable().erase(LeadingNumber(id));
  }
  gdImageDestroy(image);
  return Empty(ts);
}

// image(filename, width, height): the img tag of a picture of the picts folder; any
// error gives the empty text, its message left in volatile.error_message.
ConfigNode* builtin_image(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string name = Text(ts, node, 1);
  int64_t width = Integer(ts, node, 2);
  int64_t height = Integer(ts, node, 3);
  try {
    sstring tag = generate_image_tag(ts, name.c_str(), width, height);
    return new_string_value_node(ts, tag.text);
  } catch (const sstring& error) {
    std::string text = error.text;
    ts->ClearError();
    ts->gs->root->SetSubnodeString(ts, "volatile.error_message", text.c_str());
    return Empty(ts);
  }
}

ConfigNode* builtin_fileref(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string name = Text(ts, node, 1);
  return new_string_value_node(ts, resolve_file_reference(ts, name.c_str()).text);
}

ConfigNode* builtin_img_src(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string name = Text(ts, node, 1);
  const unsigned char* data = nullptr;
  int64_t length = 0;
  look_up_built_in_image(ts, name.c_str(), &data, &length);
}

}  // namespace

gdImagePtr ExactPaletteCopy(gdImagePtr image) {
  if (!gdImageTrueColor(image) || image->saveAlphaFlag) return nullptr;
  int width = gdImageSX(image), height = gdImageSY(image);
  // The colours met so far, by their RGB value: an open-addressed table of indexes + 1.
  constexpr int kSlots = 1024;
  int rgbs[kSlots];
  int indexes[kSlots] = {};
  int colours[gdMaxColors];
  int count = 0;
  auto indexOf = [&](int rgb) {
    unsigned slot = (static_cast<unsigned>(rgb) * 2654435761u) >> 22;
    while (indexes[slot] != 0) {
      if (rgbs[slot] == rgb) return indexes[slot] - 1;
      slot = (slot + 1) & (kSlots - 1);
    }
    if (count == gdMaxColors) return -1;
    rgbs[slot] = rgb;
    colours[count] = rgb;
    indexes[slot] = ++count;
    return count - 1;
  };
  // The pixels as indexes, straight into the palette image's rows: a picture of more
  // colours is found out in the scan, and the image made for it dropped.
  gdImagePtr copy = gdImageCreate(width, height);
  if (copy == nullptr) return nullptr;
  // A chart is mostly runs of one pixel value: a run is found first, four pixels a step
  // where it goes on, and its index written at once.
  int last = -1, lastIndex = 0;
  const size_t rowPixelBytes = static_cast<size_t>(width) * sizeof(int);
  for (int y = 0; y < height; y++) {
    const int* row = image->tpixels[y];
    unsigned char* out = copy->pixels[y];
    // A row the same as the one above (a chart's background, a bar's body) gets the
    // same indexes: every colour in it has been met, and its last pixel is the one the
    // row above left as the last colour looked up.
    if (y > 0 && width > 0 && memcmp(row, image->tpixels[y - 1], rowPixelBytes) == 0) {
      memcpy(out, copy->pixels[y - 1], static_cast<size_t>(width));
      continue;
    }
    for (int x = 0; x < width;) {
      const int pixel = row[x];
      int end = x + 1;
      while (end + 4 <= width && row[end] == pixel && row[end + 1] == pixel && row[end + 2] == pixel &&
             row[end + 3] == pixel)
        end += 4;
      while (end < width && row[end] == pixel) end++;
      int rgb = pixel & 0xFFFFFF;
      if (rgb != last) {
        lastIndex = indexOf(rgb);
        if (lastIndex < 0) {
          gdImageDestroy(copy);
          return nullptr;
        }
        last = rgb;
      }
      memset(out + x, lastIndex, static_cast<size_t>(end - x));
      x = end;
    }
  }
  // Allocated in the order met, so each colour gets the index its pixels hold.
  for (int i = 0; i < count; i++)
    gdImageColorAllocate(copy, gdTrueColorGetRed(colours[i]), gdTrueColorGetGreen(colours[i]),
                         gdTrueColorGetBlue(colours[i]));
  // The transparent colour, where a pixel has it; where none has, no pixel could show it.
  int transparent = gdImageGetTransparent(image);
  if (transparent >= 0) {
    int rgb = transparent & 0xFFFFFF;
    for (int i = 0; i < count; i++)
      if (colours[i] == rgb) gdImageColorTransparent(copy, i);
  }
  gdImageInterlace(copy, gdImageGetInterlaced(image));
  gdImageSetResolution(copy, gdImageResolutionX(image), gdImageResolutionY(image));
  return copy;
}

namespace {

// The PNG bytes being written, in memory that gdFree frees.
struct PngOutput {
  unsigned char* bytes = nullptr;
  size_t length = 0;
  size_t capacity = 0;
  bool failed = false;
};

void AppendPngBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<PngOutput*>(png_get_io_ptr(png));
  if (out->failed) return;
  if (out->length + length > out->capacity) {
    size_t capacity = std::max<size_t>(out->capacity * 2, out->length + length + 1024);
    auto* grown = static_cast<unsigned char*>(realloc(out->bytes, capacity));
    if (grown == nullptr) {
      out->failed = true;
      return;
    }
    out->bytes = grown;
    out->capacity = capacity;
  }
  memcpy(out->bytes + out->length, data, length);
  out->length += length;
}

void FlushNoPngBytes(png_structp) {}

// Pixels of Depth bits packed into bytes, the first pixel in the highest bits: the bytes
// whole pixels fill.
template <int Depth>
void PackPixels(const unsigned char* in, int bytes, unsigned char* out) {
  constexpr int kPerByte = 8 / Depth;
  for (int b = 0; b < bytes; b++, in += kPerByte) {
    unsigned v = 0;
    for (int k = 0; k < kPerByte; k++) v = (v << Depth) | in[k];
    out[b] = static_cast<unsigned char>(v);
  }
}

// What EncodePng writes.
struct PngPicture {
  int width, height, depth;
  png_color* entries;
  int colours;
  unsigned resolutionX, resolutionY;
  const unsigned char* rows;
  size_t rowBytes;
};

// Runs the encoder over the picture; false where libpng fails, which returns here by
// longjmp (this frame changes nothing after setjmp that is read after it).
bool EncodePng(png_structp png, png_infop info, PngOutput* output, const PngPicture& picture) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, output, AppendPngBytes, FlushNoPngBytes);
  // Every index is an entry's (the copy allocated one for each colour it met): the
  // encoder need not unpack each row again to check.
  png_set_check_for_invalid_index(png, 0);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height),
               picture.depth, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(png, info, picture.entries, picture.colours);
  // libgd's: dots per inch to dots per metre, rounded.
  png_set_pHYs(png, info, static_cast<png_uint_32>(picture.resolutionX / 0.0254 + 0.5),
               static_cast<png_uint_32>(picture.resolutionY / 0.0254 + 0.5), PNG_RESOLUTION_METER);
  png_set_compression_level(png, kPaletteCopyPngCompression);
  png_write_info(png, info);
  for (int y = 0; y < picture.height; y++) png_write_row(png, picture.rows + picture.rowBytes * static_cast<size_t>(y));
  png_write_end(png, info);
  return true;
}

// The PNG file libgd writes of an opaque, not interlaced palette image whose every entry
// is in use (a palette copy without a transparent pixel), with its rows packed here
// rather than by the encoder: the same chunks (header, palette, resolution, one
// unfiltered row a line) at the same depth (1, 2, 4 or 8 bits a pixel, by the number of
// colours) and compression level. libpng's packing of rows of a byte a pixel cost more than
// the compression of a chart. Null where libpng fails, the caller writing through libgd
// then.
void* OpaquePalettePngBytes(gdImagePtr palette, int* size) {
  const int width = gdImageSX(palette), height = gdImageSY(palette);
  const int colours = gdImageColorsTotal(palette);
  const int depth = colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8;
  const size_t rowBytes = (static_cast<size_t>(width) * static_cast<size_t>(depth) + 7) / 8;
  auto* rows = static_cast<unsigned char*>(calloc(rowBytes * static_cast<size_t>(height) + 1, 1));
  if (rows == nullptr) return nullptr;
  const int perByte = 8 / depth;
  for (int y = 0; y < height; y++) {
    const unsigned char* in = palette->pixels[y];
    unsigned char* out = rows + rowBytes * static_cast<size_t>(y);
    if (depth == 8) {
      memcpy(out, in, static_cast<size_t>(width));
      continue;
    }
    const int whole = width / perByte;
    if (depth == 1) PackPixels<1>(in, whole, out);
    if (depth == 2) PackPixels<2>(in, whole, out);
    if (depth == 4) PackPixels<4>(in, whole, out);
    for (int x = whole * perByte; x < width; x++)
      out[whole] |= static_cast<unsigned char>(in[x] << (8 - depth * (x - whole * perByte + 1)));
  }
  png_color entries[gdMaxColors];
  for (int i = 0; i < colours; i++) {
    entries[i].red = static_cast<png_byte>(gdImageRed(palette, i));
    entries[i].green = static_cast<png_byte>(gdImageGreen(palette, i));
    entries[i].blue = static_cast<png_byte>(gdImageBlue(palette, i));
  }
  PngOutput output;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  const PngPicture picture{width, height, depth, entries, colours, gdImageResolutionX(palette),
                           gdImageResolutionY(palette), rows, rowBytes};
  const bool written = info != nullptr && EncodePng(png, info, &output, picture);
  if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  free(rows);
  if (!written || output.failed) {
    free(output.bytes);
    return nullptr;
  }
  *size = static_cast<int>(output.length);
  return output.bytes;
}

}  // namespace

void* PngBytes(gdImagePtr image, int* size) {
  gdImagePtr palette = ExactPaletteCopy(image);
  if (palette == nullptr) return gdImagePngPtr(image, size);
  void* bytes = nullptr;
  if (gdImageGetTransparent(palette) < 0 && !gdImageGetInterlaced(palette) && gdImageColorsTotal(palette) > 0)
    bytes = OpaquePalettePngBytes(palette, size);
  if (bytes == nullptr) bytes = gdImagePngPtrEx(palette, size, kPaletteCopyPngCompression);
  gdImageDestroy(palette);
  return bytes;
}

void RegisterImageBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_create_image] = builtin_create_image;
  slots[kTarvic_allocate_image_color] = builtin_allocate_image_color;
  slots[kTarvic_add_text_to_image] = builtin_add_text_to_image;
  slots[kTarvic_add_freetype_text_to_image] = builtin_add_freetype_text_to_image;
  slots[kTarvic_add_rectangle_to_image] = builtin_add_rectangle_to_image;
  slots[kTarvic_copy_image_resampled] = builtin_copy_image_resampled;
  slots[kTarvic_add_line_to_image] = builtin_add_line_to_image;
  slots[kTarvic_add_arc_to_image] = builtin_add_arc_to_image;
  slots[kTarvic_add_polygon_to_image] = builtin_add_polygon_to_image;
  slots[kTarvic_get_image_pixel] = builtin_get_image_pixel;
  slots[kTarvic_get_image_pixel_transparency] = builtin_get_image_pixel_transparency;
  slots[kTarvic_get_image_width] = builtin_get_image_width;
  slots[kTarvic_get_image_height] = builtin_get_image_height;
  slots[kTarvic_read_image_from_disk] = builtin_read_image_from_disk;
  slots[kTarvic_write_image_to_disk] = builtin_write_image_to_disk;
  slots[kTarvic_image] = builtin_image;
  slots[kTarvic_fileref] = builtin_fileref;
  slots[kTarvic_img_src] = builtin_img_src;
}
