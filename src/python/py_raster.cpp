// The pixel methods: resize_image and convert_image.
#include "python/pycompat.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "base/pixel_format.h"
#include "codecs/jpeg_loader.h"
#include "python/image_dict.h"
#include "python/methods.h"
#include "raster/convert.h"
#include "raster/resize.h"

namespace {

// The layout of the pixels of src: from "mode" for the three modes; for
// "?", from "color_type", "bit_depth" and "channels" (load_png's, 16-bit
// samples big-endian) when "color_type" is there, else from "color_space"
// (load_jpeg's: 4 and 5 are four samples a pixel, inverted CMYK as libjpeg
// delivers an Adobe file). *known is false when no layout can be read; false
// is returned only with a conversion's exception set.
bool read_source_layout(PyObject* src, PixelLayout* layout, bool* known) {
  *known = false;
  int pixel_size = 0;
  bool unknown = false;
  if (!read_mode_key(src, &pixel_size, &unknown)) return false;
  layout->bits = 8;
  if (pixel_size != 0) {
    *known = pixel_kind_of_mode_channels(pixel_size, &layout->kind);
    return true;
  }
  if (!unknown) return true;
  if (has_value(src, "color_type")) {
    long color_type = 0, bit_depth = 0, channels = 0;
    if (!read_int_key(src, "color_type", &color_type) ||
        !read_int_key(src, "bit_depth", &bit_depth) ||
        !read_int_key(src, "channels", &channels)) {
      return false;
    }
    if (bit_depth != 8 && bit_depth != 16) return true;
    layout->bits = static_cast<int>(bit_depth);
    *known = pixel_kind_of_png(color_type, channels, &layout->kind);
    return true;
  }
  if (has_value(src, "color_space")) {
    long color_space = 0;
    if (!read_int_key(src, "color_space", &color_space)) return false;
    if (color_space == JPEG_COLOR_GRAYSCALE || color_space == JPEG_COLOR_RGB) {
      layout->kind = color_space == JPEG_COLOR_RGB ? PIXELS_RGB : PIXELS_GREY;
      *known = true;
    } else if (color_space == 4 || color_space == 5) {  // JCS_CMYK, JCS_YCCK
      layout->kind = PIXELS_CMYK_INVERTED;
      *known = true;
    }
  }
  return true;
}

}  // namespace

// Each method below reads its arguments, checks them, releases the lock for
// the pixel work alone, and leaves through one exit ("done") with the lock
// held, where it lets go of what it holds.

PyObject* py_resize_image(PyObject* self, PyObject* args) {
  PyObject* in_dict = NULL;
  PyObject* out_dict = NULL;
  int out_width = 0, out_height = 0, filter = 0;
  if (!PyArg_ParseTuple(args, "OOiii", &in_dict, &out_dict, &out_width, &out_height, &filter)) {
    return NULL;
  }
  PyObject* result = NULL;
  long in_width = 0, in_height = 0;
  int pixel_size = 0;
  DataView view = DataView();
  size_t in_row_size = 0;
  const char* mode = NULL;
  ResizeResult resized = {NULL, 0};
  PyThreadState* thread = NULL;
  bool ok = false;
  if (!check_image_dict(in_dict)) goto done;
  if (!check_out_dict(out_dict)) goto done;
  if (filter < 0 || filter > 3) {
    PyErr_SetString(PyExc_ValueError, "unknown resize filter");
    goto done;
  }
  if (!read_image_size(in_dict, &in_width, &in_height)) goto done;
  if (!read_mode_key(in_dict, &pixel_size)) goto done;
  if (!check_out_size(out_width, out_height)) goto done;
  if (!check_supported_mode(pixel_size != 0)) goto done;
  // The address last, after everything that can run Python code; the data
  // checks then apply to what "data" holds now. The view's reference keeps
  // the block alive until the lock is back, whatever another thread does.
  if (!take_pixels(in_dict, in_width, in_height, pixel_size, &view, &in_row_size)) goto done;
  mode = mode_name(pixel_size);

  thread = PyEval_SaveThread();
  ok = resize_pixels(mode, static_cast<const unsigned char*>(view.ptr),
                     static_cast<uint32_t>(in_width), static_cast<uint32_t>(in_height),
                     static_cast<uint32_t>(out_width), static_cast<uint32_t>(out_height),
                     static_cast<uint32_t>(filter), &resized);
  PyEval_RestoreThread(thread);
  close_data_view(&view);  // before the output dict is written
  if (!ok) {
    PyErr_NoMemory();  // the core has printed its own word
    goto done;
  }
  {
    DictItem items[] = {
        {"width", new_int(out_width)},
        {"height", new_int(out_height)},
        {"data", NULL},
        {"data_size", new_int(resized.data_size)},
        {"mode", new_text(mode)},
    };
    if (!fill_image_dict(out_dict, items, 5, 2, resized.data,
                         static_cast<size_t>(resized.data_size))) {
      goto done;
    }
  }
  result = Py_BuildValue("");
done:
  close_data_view(&view);
  return result;
}

PyObject* py_convert_image(PyObject* self, PyObject* args) {
  PyObject* src = NULL;
  PyObject* out_dict = NULL;
  const char* mode = NULL;
  if (!PyArg_ParseTuple(args, "OOs", &src, &out_dict, &mode)) return NULL;
  PyObject* result = NULL;
  long width = 0, height = 0;
  PixelLayout layout;
  bool known = false;
  int out_size = 0;
  DataView view = DataView();
  size_t row_size = 0;
  size_t pixels = 0;
  size_t bytes = 0;
  unsigned char* block = NULL;
  PyThreadState* thread = NULL;
  if (!check_image_dict(src)) goto done;
  if (!check_out_dict(out_dict)) goto done;
  if (!read_image_size(src, &width, &height)) goto done;
  if (!read_source_layout(src, &layout, &known)) goto done;
  out_size = mode_pixel_size(mode);
  if (!check_supported_mode(known && out_size != 0)) goto done;
  // The address last, after everything that can run Python code (see
  // py_resize_image).
  if (!take_pixels(src, width, height, pixel_layout_bytes(layout), &view, &row_size)) goto done;
  pixels = static_cast<size_t>(width) * static_cast<size_t>(height);

  thread = PyEval_SaveThread();
  if (checked_mul(pixels, static_cast<size_t>(out_size), &bytes)) {
    block = static_cast<unsigned char*>(core_malloc(bytes));
  }
  if (block != NULL) {
    convert_pixels(static_cast<const unsigned char*>(view.ptr), layout, block, out_size, pixels);
  }
  PyEval_RestoreThread(thread);
  close_data_view(&view);  // before the output dict is written
  if (block == NULL) {
    PyErr_NoMemory();
    goto done;
  }
  // fill_converted_dict takes over the block.
  if (!fill_converted_dict(out_dict, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                           out_size, block)) {
    goto done;
  }
  result = Py_BuildValue("");
done:
  close_data_view(&view);
  return result;
}

const char kResizeImageDoc[] =
    "resize_image(in_dict, out_dict, width, height, filter) -> None\n"
    "\n"
    "Resamples an \"L\", \"RGB\" or \"RGBA\" image into the empty or freed out_dict\n"
    "with filter NEAREST, ANTIALIAS, BILINEAR or BICUBIC (0 to 3).\n"
    "\n"
    "Raises ValueError (a bad dict, size, mode or filter, data too short),\n"
    "TypeError (width or height not an integer), MemoryError.";

const char kConvertImageDoc[] =
    "convert_image(src, out_dict, mode) -> None\n"
    "\n"
    "Converts any filled image dict (mode \"?\" included: its layout from\n"
    "color_type, bit_depth and channels, or color_space) into 8-bit \"L\", \"RGB\"\n"
    "or \"RGBA\" pixels in the empty or freed out_dict, by exact integer formulas.\n"
    "\n"
    "Raises ValueError (a bad dict or size, data too short, \"unsupported pixel\n"
    "mode\"), TypeError (a key not an integer or string), MemoryError.";
