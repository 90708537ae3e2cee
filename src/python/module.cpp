// The Python boundary: module registration, the method table and the py_ entry points.
#include "python/pycompat.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "python/block_owner.h"
#include "raster/convert.h"
#include "base/export.h"
#include "raster/imaging.h"
#include "codecs/jpeg_loader.h"
#include "codecs/png_loader.h"
#include "codecs/png_writer.h"
#include "raster/resize.h"
#include "road/thumbnail.h"

namespace {

// ---------------------------------------------------------------------------
// Image dict helpers. All of them run with the interpreter lock held. Any
// dict lookup or store, and any conversion, can run Python code (a key's
// __eq__, a replaced value's __del__, a value's __int__).

// Data-buffer check 1, with its message.
bool check_image_dict(PyObject* obj) {
  if (obj != NULL && PyDict_Check(obj)) return true;
  PyErr_SetString(PyExc_ValueError, "not a valid image dict");
  return false;
}

// Reading and writing an image dict. An exact dict goes through the dict
// calls; a subclass (OrderedDict, defaultdict, the caller's own) through its
// own [], in and del, so that it stays what its type keeps: its order, its
// keys(), its __missing__. A lookup that fails, for either, counts as an
// absent key.

// The value under key as a new reference, or null (no exception) when absent.
PyObject* dict_value(PyObject* dict, PyObject* key) {
  if (PyDict_CheckExact(dict)) {
    PyObject* value = PyDict_GetItem(dict, key);
    Py_XINCREF(value);
    return value;
  }
  // A key it does not hold is absent: in first, so that no __missing__
  // (a defaultdict's) adds one.
  int present = PySequence_Contains(dict, key);
  PyObject* value = present > 0 ? PyObject_GetItem(dict, key) : NULL;
  if (value == NULL) PyErr_Clear();
  return value;
}

PyObject* dict_value(PyObject* dict, const char* key) {
  if (PyDict_CheckExact(dict)) {
    PyObject* value = PyDict_GetItemString(dict, key);
    Py_XINCREF(value);
    return value;
  }
  PyObject* name = new_key(key);
  if (name == NULL) {
    PyErr_Clear();
    return NULL;
  }
  PyObject* value = dict_value(dict, name);
  Py_DECREF(name);
  return value;
}

// Whether a lookup of key finds a value.
bool has_value(PyObject* dict, const char* key) {
  PyObject* value = dict_value(dict, key);
  Py_XDECREF(value);
  return value != NULL;
}

// 1 present, 0 absent, -1 with the comparison's exception set.
int dict_contains(PyObject* dict, PyObject* key) {
  return PyDict_CheckExact(dict) ? PyDict_Contains(dict, key) : PySequence_Contains(dict, key);
}

int dict_store(PyObject* dict, PyObject* key, PyObject* value) {
  return PyDict_CheckExact(dict) ? PyDict_SetItem(dict, key, value)
                                 : PyObject_SetItem(dict, key, value);
}

int dict_remove(PyObject* dict, PyObject* key) {
  return PyDict_CheckExact(dict) ? PyDict_DelItem(dict, key) : PyObject_DelItem(dict, key);
}

// Data-buffer checks 2 to last_step (4 or 5) on a dict that passed check 1.
// On success view holds "data" and its address and length; on failure a
// ValueError is set and nothing is held.
bool take_data_view(PyObject* dict, int last_step, DataView* view) {
  view->object = NULL;
  view->ptr = NULL;
  view->len = 0;
  view->released = false;
  PyObject* data = dict_value(dict, "data");
  if (data == NULL) {
    PyErr_SetString(PyExc_ValueError, "not a valid image dict (no data)");
    return false;
  }
  bool opened = false;
  if (!is_data_object(data)) {
    PyErr_SetString(PyExc_ValueError, "not a valid image dict (no data buffer)");
  } else if (!open_data_view(data, view)) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "not a valid image dict (PyObject_AsReadBuffer failed)");
  } else if (last_step >= 5 && view->ptr == NULL) {
    close_data_view(view);
    PyErr_SetString(PyExc_ValueError, "not a valid image dict (no image buffer)");
  } else {
    opened = true;
  }
  Py_DECREF(data);  // the view holds its own reference
  return opened;
}

// The data-buffer checks alone, at their place in a method's order; the
// address is taken again later, after the conversions.
bool check_data(PyObject* dict, int last_step) {
  DataView view;
  if (!take_data_view(dict, last_step, &view)) return false;
  close_data_view(&view);
  return true;
}

// "width" or "height" as the integer conversion gives it; an absent key is
// handed to the conversion too, which refuses it with its own TypeError. The
// value is held while its __int__ runs, whatever that does to the dict.
bool read_int_key(PyObject* dict, const char* key, long* value) {
  PyObject* item = dict_value(dict, key);
  bool ok = int_value(item, value);
  Py_XDECREF(item);
  return ok;
}

// Bytes per pixel of the three modes, compared in the order RGB, RGBA, L;
// 0 for any other mode text.
int mode_pixel_size(const char* mode) {
  if (strcmp(mode, "RGB") == 0) return 3;
  if (strcmp(mode, "RGBA") == 0) return 4;
  if (strcmp(mode, "L") == 0) return 1;
  return 0;
}

// Bytes per pixel of the dict's "mode" (0 for an unknown one). The string's
// characters are not kept: Python code run later may replace it.
// The value is held while it is converted (2.7 may run the default
// encoding's codec on a unicode mode).
bool read_mode_key(PyObject* dict, int* pixel_size) {
  PyObject* value = dict_value(dict, "mode");
  if (value == NULL) {
    PyErr_SetString(PyExc_TypeError, "image dict has no mode");
    return false;
  }
  const char* text = text_value(value);
  if (text != NULL) *pixel_size = mode_pixel_size(text);
  Py_DECREF(value);
  return text != NULL;
}

// The module's own text for a pixel size that mode_pixel_size gave.
const char* mode_name(int pixel_size) {
  if (pixel_size == 1) return "L";
  if (pixel_size == 3) return "RGB";
  return "RGBA";
}

struct DictItem {
  const char* key;
  PyObject* value;  // borrowed by store_items
};

const int kMaxDictItems = 12;

// How often store_items writes its items again when Python code run by its
// own stores wrote the same keys meanwhile.
const int kStorePasses = 4;

// Stores the items into dict, all or nothing. Every value that a store
// replaces is held until all stores are done, so no __del__ runs while the
// dict is half written; a failed store puts back what each earlier store
// replaced (or removes what it added), and its exception stays set. A store
// can still run a colliding key's __eq__, and that may call a method on the
// same dict between two of the stores: when the items are then not all in
// place, they are written again, so the dict ends as this call leaves it.
// The replaced values are let go last, when the dict is whole.
bool store_items(PyObject* dict, const DictItem* items, int count) {
  PyObject* keys[kMaxDictItems] = {NULL};
  PyObject* old[kMaxDictItems] = {NULL};
  PyObject* overwritten[kMaxDictItems * kStorePasses] = {NULL};
  int overwritten_count = 0;
  bool ok = count <= kMaxDictItems;
  for (int i = 0; ok && i < count; ++i) {
    keys[i] = new_key(items[i].key);
    if (keys[i] == NULL) ok = false;
  }
  // Both the presence test and the lookup report a failed comparison: a
  // key that cannot be looked up fails the call before any store (a key
  // present whose value could not be read would be removed by a rollback).
  for (int i = 0; ok && i < count; ++i) {
    int present = dict_contains(dict, keys[i]);
    if (present < 0) {
      ok = false;
    } else if (present > 0) {
      old[i] = PyObject_GetItem(dict, keys[i]);
      if (old[i] == NULL) ok = false;
    }
  }
  int stored = 0;
  while (ok && stored < count) {
    if (dict_store(dict, keys[stored], items[stored].value) != 0) {
      ok = false;
    } else {
      ++stored;
    }
  }
  if (!ok) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    for (int i = stored - 1; i >= 0; --i) {
      int rc = old[i] != NULL ? dict_store(dict, keys[i], old[i]) : dict_remove(dict, keys[i]);
      if (rc != 0) PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
  }
  for (int pass = 1; ok && pass < kStorePasses; ++pass) {
    bool in_place = true;
    for (int i = 0; i < count; ++i) {
      PyObject* now = dict_value(dict, keys[i]);
      if (now != items[i].value) in_place = false;
      Py_XDECREF(now);
    }
    if (in_place) break;
    for (int i = 0; i < count; ++i) {
      PyObject* now = dict_value(dict, keys[i]);  // held: no __del__ until the end
      if (now != NULL) overwritten[overwritten_count++] = now;
      if (dict_store(dict, keys[i], items[i].value) != 0) PyErr_Clear();
    }
  }
  for (int i = 0; i < overwritten_count; ++i) Py_DECREF(overwritten[i]);
  for (int i = 0; i < count && i < kMaxDictItems; ++i) {
    Py_XDECREF(old[i]);
    Py_XDECREF(keys[i]);
  }
  return ok;
}

// The freed state: "mode" "", "data" None, "data_size" 0, all or nothing.
bool store_freed_state(PyObject* dict) {
  PyObject* empty_mode = new_text("");
  PyObject* zero = new_int(0);
  bool ok = false;
  if (empty_mode != NULL && zero != NULL) {
    DictItem items[] = {{"mode", empty_mode}, {"data", Py_None}, {"data_size", zero}};
    ok = store_items(dict, items, 3);
  } else {
    PyErr_NoMemory();
  }
  Py_XDECREF(empty_mode);
  Py_XDECREF(zero);
  return ok;
}

// Fills an image dict with a pixel block and the values that go with it;
// items[data_index] is left null by the caller and becomes the block's data
// object. Every value is made before the dict is written, so a failed
// creation leaves the dict as it was (MemoryError). The stores are all or
// nothing; when one fails the block is revoked and let go, and the store's
// exception stays set. When Python code run by the stores freed the new
// block (a free_image of this dict between two stores), the dict ends
// freed. Takes over the items' references and the block in every case.
bool fill_image_dict(PyObject* dict, DictItem* items, int count, int data_index, void* block,
                     size_t size) {
  bool made = true;
  for (int i = 0; i < count; ++i) {
    if (i != data_index && items[i].value == NULL) made = false;
  }
  PyObject* data = NULL;
  BlockOwner* owner = NULL;
  if (made) {
    data = hand_out_block(block, size, &owner);
  } else {
    free(block);
  }
  bool ok = false;
  if (data != NULL) {
    items[data_index].value = data;
    ok = store_items(dict, items, count);
    if (!ok) {
      revoke_owner(owner);
    } else if (owner->state == OWNER_REVOKED) {
      ok = store_freed_state(dict);
    }
  } else {
    PyErr_Clear();
    PyErr_NoMemory();
  }
  for (int i = 0; i < count; ++i) Py_XDECREF(items[i].value);
  return ok;
}

// One row of a codec's failure table: the status, its exception and fixed
// message (a null message: MemoryError).
struct StatusRow {
  int status;
  PyObject* const* exception;
  const char* message;
};

// Sets the exception of a failure status and returns null.
PyObject* raise_status(const StatusRow* rows, size_t count, int status) {
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].status != status) continue;
    if (rows[i].message == NULL) break;
    PyErr_SetString(*rows[i].exception, rows[i].message);
    return NULL;
  }
  return PyErr_NoMemory();
}

#define STATUS_TABLE_SIZE(t) (sizeof(t) / sizeof((t)[0]))

// ---------------------------------------------------------------------------
// The methods.

PyObject* py_get_version(PyObject* self, PyObject* args) { return new_int(1); }

PyObject* py_free_image(PyObject* self, PyObject* args) {
  PyObject* dict = NULL;
  if (!PyArg_ParseTuple(args, "O", &dict)) return NULL;
  if (!check_image_dict(dict)) return NULL;
  DataView view;
  BlockOwner* owner = NULL;
  if (!take_data_view(dict, 4, &view)) {
    // Python 3: the caller released the dict's own memoryview (or one made
    // from it), which let go of the block; what is left is to write the
    // freed state.
    if (!view.released) return NULL;
    PyErr_Clear();
  } else if (view.ptr == NULL) {
    close_data_view(&view);
    return Py_BuildValue("");
  } else {
    // Only a block we handed out, reached through the very data object we
    // made for it, is ever taken: a foreign buffer, a slice of ours, or a
    // block that another dict already freed is refused and nothing changes.
    owner = tracked_owner(view);
    if (owner == NULL) {
      close_data_view(&view);
      PyErr_SetString(PyExc_ValueError,
                      "not a valid image dict (data not allocated by this module or already freed)");
      return NULL;
    }
  }
  // Out of the module's hands before the dict is written: Python code run
  // by the stores finds the block revoked, so no method takes it again.
  if (owner != NULL) revoke_owner(owner);
  bool ok = store_freed_state(dict);
  if (!ok && owner != NULL) restore_owner(owner);
  close_data_view(&view);  // with no copy or view left, the memory goes here
  if (!ok) return NULL;
  return Py_BuildValue("");
}

// "mode" for libjpeg's output colour space: only grey and RGB have a mode.
const char* jpeg_mode_for(int color_space) {
  if (color_space == JPEG_COLOR_RGB) return "RGB";
  if (color_space == JPEG_COLOR_GRAYSCALE) return "L";
  return "?";
}

const StatusRow kJpegLoadFailures[] = {
    {JPEG_LOAD_OPEN_FAILED, &PyExc_IOError, "Could not open file"},
    {JPEG_LOAD_DECODE_FAILED, &PyExc_RuntimeError, "JPEG error"},
    {JPEG_LOAD_NO_MEMORY, &PyExc_MemoryError, NULL},
};

PyObject* py_load_jpeg(PyObject* self, PyObject* args) {
  PyObject* dict = NULL;
  PathArg path;
  int target_width = 0;
  int target_height = 0;
  if (!PyArg_ParseTuple(args, "O" PATH_FORMAT "ii", &dict, PATH_ARGS(path), &target_width,
                        &target_height)) {
    return NULL;
  }
  if (!check_image_dict(dict)) {
    release_path(&path);
    return NULL;
  }

  JpegImage image;
  PyThreadState* thread = PyEval_SaveThread();
  JpegLoadStatus status = jpeg_load_file(path_chars(path), target_width, target_height, &image);
  PyEval_RestoreThread(thread);
  release_path(&path);
  if (status != JPEG_LOAD_OK) {
    return raise_status(kJpegLoadFailures, STATUS_TABLE_SIZE(kJpegLoadFailures), status);
  }

  DictItem items[] = {
      {"width", new_int(static_cast<long>(image.width))},
      {"height", new_int(static_cast<long>(image.height))},
      {"data", NULL},
      {"data_size", new_size(image.data_size)},
      {"color_space", new_int(image.color_space)},
      {"type", new_text("JPEG")},
      {"mode", new_text(jpeg_mode_for(image.color_space))},
  };
  if (!fill_image_dict(dict, items, static_cast<int>(sizeof items / sizeof items[0]), 2,
                       image.data, image.data_size)) {
    return NULL;
  }
  puts("JPEG loading done");
  return Py_BuildValue("");
}

// "mode" of a decoded PNG: only 8-bit grey, RGB and RGBA have a name.
const char* png_mode(int color_type, int channels, int bit_depth) {
  if (bit_depth != 8) return "?";
  if (color_type == 0 && channels == 1) return "L";
  if (color_type == 2 && channels == 3) return "RGB";
  if (color_type == 6 && channels == 4) return "RGBA";
  return "?";
}

// The text pairs as keyword -> text, in list order, so that of two entries
// with one keyword the later one stays.
PyObject* png_info_dict(const PngImage& image) {
  PyObject* info = PyDict_New();
  if (info == NULL) return NULL;
  for (size_t i = 0; i < image.text_count; ++i) {
    const PngTextPair& pair = image.texts[i];
    if (!store_info_text(info, pair.key, pair.text, pair.utf8)) {
      Py_DECREF(info);
      return NULL;
    }
  }
  return info;
}

const StatusRow kPngLoadFailures[] = {
    {PNG_LOAD_OPEN_FAILED, &PyExc_IOError, "Could not open file"},
    {PNG_LOAD_SHORT_SIGNATURE, &PyExc_RuntimeError,
     "File is not a PNG file (could not read 4 bytes)"},
    {PNG_LOAD_BAD_SIGNATURE, &PyExc_RuntimeError, "File is not a PNG file"},
    {PNG_LOAD_CREATE_READ_FAILED, &PyExc_RuntimeError, "png_create_read_struct failed"},
    {PNG_LOAD_CREATE_INFO_FAILED, &PyExc_RuntimeError, "png_create_info_struct failed"},
    {PNG_LOAD_LIBPNG_ERROR, &PyExc_RuntimeError, "setjmp failed in load_png"},
    {PNG_LOAD_NO_MEMORY, &PyExc_MemoryError, NULL},
};

PyObject* py_load_png(PyObject* self, PyObject* args) {
  PyObject* dict = NULL;
  PathArg path;
  if (!PyArg_ParseTuple(args, "O" PATH_FORMAT, &dict, PATH_ARGS(path))) return NULL;
  if (!check_image_dict(dict)) {
    release_path(&path);
    return NULL;
  }

  // The core also copies the texts out and destroys the libpng structures,
  // so all of libpng runs with the lock released.
  PngImage image;
  PyThreadState* state = PyEval_SaveThread();
  PngLoadStatus status = png_load_file(path_chars(path), &image);
  PyEval_RestoreThread(state);
  release_path(&path);
  if (status != PNG_LOAD_OK) {
    return raise_status(kPngLoadFailures, STATUS_TABLE_SIZE(kPngLoadFailures), status);
  }

  DictItem items[] = {
      {"info", png_info_dict(image)},
      {"width", new_int(static_cast<long>(image.width))},
      {"height", new_int(static_cast<long>(image.height))},
      {"color_type", new_int(image.color_type)},
      {"channels", new_int(image.channels)},
      {"bit_depth", new_int(image.bit_depth)},
      {"data", NULL},
      {"data_size", new_size(image.data_size)},
      {"type", new_text("PNG")},
      {"mode", new_text(png_mode(image.color_type, image.channels, image.bit_depth))},
  };
  free(image.texts);
  if (!fill_image_dict(dict, items, static_cast<int>(sizeof items / sizeof items[0]), 6,
                       image.data, image.data_size)) {
    return NULL;
  }
  return Py_BuildValue("");
}

// An image's size must describe its block: both sides at least 1 and
// representable by a 32-bit side, and the view at least width x height x
// bytes per pixel long (a shorter block would be read past its end). One
// check for every method that reads pixels; run after the other checks, with
// the lock held; a ValueError is set on failure. *row_size gets the bytes of
// one row.
bool check_image_size(long width, long height, int pixel_size, Py_ssize_t len,
                      size_t* row_size) {
  if (width < 1 || height < 1 || static_cast<unsigned long>(width) > UINT32_MAX ||
      static_cast<unsigned long>(height) > UINT32_MAX) {
    PyErr_SetString(PyExc_ValueError, "not a valid image dict (bad size)");
    return false;
  }
  uint64_t row = static_cast<uint64_t>(width) * static_cast<uint64_t>(pixel_size);
  uint64_t need = 0;
  if (__builtin_mul_overflow(row, static_cast<uint64_t>(height), &need) ||
      need > static_cast<uint64_t>(len)) {
    PyErr_SetString(PyExc_ValueError, "not a valid image dict (data too short for its size)");
    return false;
  }
  *row_size = static_cast<size_t>(row);
  return true;
}

// The output dict checks of resize_image, with its messages, for every
// method that fills a second dict: a dict, and no "data" other than None.
bool check_out_dict(PyObject* out_dict) {
  if (!PyDict_Check(out_dict)) {
    PyErr_SetString(PyExc_ValueError, "out_dict is not a dict");
    return false;
  }
  PyObject* out_data = dict_value(out_dict, "data");
  bool empty = out_data == NULL || out_data == Py_None;
  Py_XDECREF(out_data);
  if (!empty) {
    PyErr_SetString(PyExc_ValueError, "out_dict has data");
    return false;
  }
  return true;
}

PyObject* py_resize_image(PyObject* self, PyObject* args) {
  PyObject* in_dict = NULL;
  PyObject* out_dict = NULL;
  int out_width = 0, out_height = 0, filter = 0;
  if (!PyArg_ParseTuple(args, "OOiii", &in_dict, &out_dict, &out_width, &out_height, &filter)) {
    return NULL;
  }
  if (!check_image_dict(in_dict)) return NULL;
  if (!check_out_dict(out_dict)) return NULL;
  if (filter < 0 || filter > 3) {
    PyErr_SetString(PyExc_ValueError, "unknown resize filter");
    return NULL;
  }
  if (!check_data(in_dict, 5)) return NULL;
  long in_width = 0, in_height = 0;
  if (!read_int_key(in_dict, "width", &in_width)) return NULL;
  if (!read_int_key(in_dict, "height", &in_height)) return NULL;
  int pixel_size = 0;
  if (!read_mode_key(in_dict, &pixel_size)) return NULL;
  if (out_width < 1) {
    PyErr_SetString(PyExc_ValueError, "out width is < 1");
    return NULL;
  }
  if (out_height < 1) {
    PyErr_SetString(PyExc_ValueError, "out height is < 1");
    return NULL;
  }
  if (pixel_size == 0) {
    PyErr_SetString(PyExc_ValueError, "unsupported pixel mode");
    return NULL;
  }
  // The address last, after everything that can run Python code; the data
  // checks then apply to what "data" holds now. The view's reference keeps
  // the block alive until the lock is back, whatever another thread does.
  DataView view;
  if (!take_data_view(in_dict, 5, &view)) return NULL;
  size_t in_row_size = 0;
  if (!check_image_size(in_width, in_height, pixel_size, view.len, &in_row_size)) {
    close_data_view(&view);
    return NULL;
  }
  const char* mode = mode_name(pixel_size);

  ResizeResult result = {NULL, 0};
  PyThreadState* thread = PyEval_SaveThread();
  bool ok = resize_pixels(mode, static_cast<const unsigned char*>(view.ptr),
                          static_cast<uint32_t>(in_width), static_cast<uint32_t>(in_height),
                          static_cast<uint32_t>(out_width), static_cast<uint32_t>(out_height),
                          static_cast<uint32_t>(filter), &result);
  PyEval_RestoreThread(thread);
  close_data_view(&view);
  if (!ok) return PyErr_NoMemory();  // the core has printed its own word

  DictItem items[] = {
      {"width", new_int(out_width)},
      {"height", new_int(out_height)},
      {"data", NULL},
      {"data_size", new_int(result.data_size)},
      {"mode", new_text(mode)},
  };
  if (!fill_image_dict(out_dict, items, 5, 2, result.data, static_cast<size_t>(result.data_size))) {
    return NULL;
  }
  return Py_BuildValue("");
}

// Stores a new L, RGB or RGBA image (the keys of resize_image's output) into
// out_dict; takes over the block.
bool fill_converted_dict(PyObject* out_dict, uint32_t width, uint32_t height, int pixel_size,
                         void* block) {
  size_t size = static_cast<size_t>(width) * height * static_cast<size_t>(pixel_size);
  DictItem items[] = {
      {"width", new_size(width)},
      {"height", new_size(height)},
      {"data", NULL},
      {"data_size", new_size(size)},
      {"mode", new_text(mode_name(pixel_size))},
  };
  return fill_image_dict(out_dict, items, 5, 2, block, size);
}

// The layout of the pixels of src: from "mode" for the three modes; for
// "?", from "color_type", "bit_depth" and "channels" (load_png's, 16-bit
// samples big-endian) when "color_type" is there, else from "color_space"
// (load_jpeg's: 4 and 5 are four samples a pixel, inverted CMYK as libjpeg
// delivers an Adobe file). *known is false when no layout can be read; false
// is returned only with a conversion's exception set.
bool read_source_layout(PyObject* src, PixelLayout* layout, bool* known) {
  *known = false;
  // The mode is held while it is converted and compared (see read_mode_key).
  PyObject* value = dict_value(src, "mode");
  if (value == NULL) {
    PyErr_SetString(PyExc_TypeError, "image dict has no mode");
    return false;
  }
  const char* text = text_value(value);
  int pixel_size = text != NULL ? mode_pixel_size(text) : 0;
  bool unknown = text != NULL && strcmp(text, "?") == 0;
  Py_DECREF(value);
  if (text == NULL) return false;
  layout->bits = 8;
  if (pixel_size != 0) {
    layout->kind = pixel_size == 1 ? PIXELS_GREY : pixel_size == 3 ? PIXELS_RGB : PIXELS_RGBA;
    *known = true;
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
    const struct {
      long color_type;
      long channels;
      PixelKind kind;
    } kPngLayouts[] = {
        {0, 1, PIXELS_GREY}, {2, 3, PIXELS_RGB}, {4, 2, PIXELS_GREY_ALPHA}, {6, 4, PIXELS_RGBA}};
    for (const auto& row : kPngLayouts) {
      if (row.color_type == color_type && row.channels == channels) {
        layout->kind = row.kind;
        *known = true;
      }
    }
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

PyObject* py_convert_image(PyObject* self, PyObject* args) {
  PyObject* src = NULL;
  PyObject* out_dict = NULL;
  const char* mode = NULL;
  if (!PyArg_ParseTuple(args, "OOs", &src, &out_dict, &mode)) return NULL;
  if (!check_image_dict(src)) return NULL;
  if (!check_out_dict(out_dict)) return NULL;
  if (!check_data(src, 5)) return NULL;
  long width = 0, height = 0;
  if (!read_int_key(src, "width", &width)) return NULL;
  if (!read_int_key(src, "height", &height)) return NULL;
  PixelLayout layout;
  bool known = false;
  if (!read_source_layout(src, &layout, &known)) return NULL;
  int out_size = mode_pixel_size(mode);
  if (!known || out_size == 0) {
    PyErr_SetString(PyExc_ValueError, "unsupported pixel mode");
    return NULL;
  }
  // The address last, after everything that can run Python code (see
  // py_resize_image).
  DataView view;
  if (!take_data_view(src, 5, &view)) return NULL;
  size_t row_size = 0;
  if (!check_image_size(width, height, pixel_layout_bytes(layout), view.len, &row_size)) {
    close_data_view(&view);
    return NULL;
  }
  size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  size_t bytes = 0;
  unsigned char* block = NULL;
  PyThreadState* thread = PyEval_SaveThread();
  if (checked_mul(pixels, static_cast<size_t>(out_size), &bytes)) {
    block = static_cast<unsigned char*>(core_malloc(bytes));
  }
  if (block != NULL) {
    convert_pixels(static_cast<const unsigned char*>(view.ptr), layout, block, out_size, pixels);
  }
  PyEval_RestoreThread(thread);
  close_data_view(&view);
  if (block == NULL) return PyErr_NoMemory();
  if (!fill_converted_dict(out_dict, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                           out_size, block)) {
    return NULL;
  }
  return Py_BuildValue("");
}

PyObject* py_thumbnail(PyObject* self, PyObject* args) {
  PyObject* out_dict = NULL;
  PathArg path;
  int width = 0, height = 0;
  if (!PyArg_ParseTuple(args, "O" PATH_FORMAT "ii", &out_dict, PATH_ARGS(path), &width,
                        &height)) {
    return NULL;
  }
  // resize_image's checks of its output dict and size, in its order.
  const char* message = NULL;
  if (!check_out_dict(out_dict)) {
    release_path(&path);
    return NULL;
  }
  if (width < 1) message = "out width is < 1";
  if (message == NULL && height < 1) message = "out height is < 1";
  if (message != NULL) {
    release_path(&path);
    PyErr_SetString(PyExc_ValueError, message);
    return NULL;
  }

  ThumbnailImage image;
  int codec_status = 0;
  PyThreadState* thread = PyEval_SaveThread();
  ThumbnailStatus status = thumbnail_file(path_chars(path), static_cast<uint32_t>(width),
                                          static_cast<uint32_t>(height), &image, &codec_status);
  PyEval_RestoreThread(thread);
  release_path(&path);
  switch (status) {
    case THUMBNAIL_OK:
      break;
    case THUMBNAIL_OPEN_FAILED:
      return raise_status(kJpegLoadFailures, STATUS_TABLE_SIZE(kJpegLoadFailures),
                          JPEG_LOAD_OPEN_FAILED);
    case THUMBNAIL_UNKNOWN_FORMAT:
      PyErr_SetString(PyExc_RuntimeError, "unknown image format");
      return NULL;
    case THUMBNAIL_JPEG_FAILED:
      return raise_status(kJpegLoadFailures, STATUS_TABLE_SIZE(kJpegLoadFailures), codec_status);
    case THUMBNAIL_PNG_FAILED:
      return raise_status(kPngLoadFailures, STATUS_TABLE_SIZE(kPngLoadFailures), codec_status);
    case THUMBNAIL_NO_MEMORY:
      return PyErr_NoMemory();
    case THUMBNAIL_TOO_LARGE:
      PyErr_SetString(PyExc_ValueError, "image too large");
      return NULL;
    case THUMBNAIL_SOURCE_FAILED:
      PyErr_SetString(PyExc_RuntimeError, "image error");
      return NULL;
  }
  if (!fill_converted_dict(out_dict, image.width, image.height, image.channels, image.data)) {
    return NULL;
  }
  return Py_BuildValue("");
}

// PNG colour type of the bytes per pixel of a mode: grey 0, RGB 2, RGB plus alpha 6.
int png_color_type_of(int pixel_size) {
  if (pixel_size == 1) return 0;
  if (pixel_size == 3) return 2;
  return 6;
}

// The text chunks of save_png: pairs pointing at the characters of the
// chunks' strings, and the three references per chunk that keep them valid
// while the lock is released (another thread may change the list
// meanwhile). One block holds both arrays.
struct ChunkTexts {
  PngSaveText* texts;
  PyObject** held;  // three per chunk
  size_t count;     // chunks held
};

void release_text_chunks(ChunkTexts* chunks) {
  for (size_t i = 0; i < 3 * chunks->count; ++i) Py_DECREF(chunks->held[i]);
  free(chunks->texts);
  chunks->texts = NULL;
  chunks->held = NULL;
  chunks->count = 0;
}

// Parses the list's ("tEXt", key, text) tuples in order. On failure an
// exception is set and nothing is held.
bool parse_text_chunks(PyObject* list, ChunkTexts* chunks) {
  chunks->texts = NULL;
  chunks->held = NULL;
  chunks->count = 0;
  Py_ssize_t n = PyList_Size(list);
  const char* message = NULL;
  bool failed = false;  // with parse_chunk's exception set
  bool no_memory = false;
  if (n > 0) {
    size_t entry = sizeof(PngSaveText) + 3 * sizeof(PyObject*);
    size_t bytes = 0;
    void* block = checked_mul(static_cast<size_t>(n), entry, &bytes) ? core_calloc(1, bytes) : NULL;
    if (block == NULL) {
      no_memory = true;
      n = 0;
    } else {
      chunks->texts = static_cast<PngSaveText*>(block);
      chunks->held = reinterpret_cast<PyObject**>(chunks->texts + n);
    }
  }
  for (Py_ssize_t i = 0; message == NULL && !failed && i < n; ++i) {
    // Parsing a member can run Python code (2.7: the default encoding's
    // codec on a unicode member), which may empty the list or drop the
    // tuple: the item is held while it is parsed, and an item the list no
    // longer has fails the call (the list's own IndexError).
    PyObject* item = PyList_GetItem(list, i);
    if (item == NULL) {
      failed = true;
      break;
    }
    Py_INCREF(item);
    const char* parts[3];  // type, keyword, text
    int parsed = parse_chunk(item, parts, chunks->held + 3 * i);
    Py_DECREF(item);
    if (parsed < 0) {
      failed = true;
    } else if (parsed == 0) {
      message = "invalid text chunk";
    } else {
      chunks->count = static_cast<size_t>(i) + 1;
      if (strcmp(parts[0], "tEXt") != 0) {
        message = "unrecognized text chunk";
      } else {
        chunks->texts[i].key = parts[1];
        chunks->texts[i].text = parts[2];
        chunks->texts[i].text_length = strlen(parts[2]);
      }
    }
  }
  if (message == NULL && !failed && !no_memory) return true;
  release_text_chunks(chunks);
  if (message != NULL) {
    PyErr_SetString(PyExc_ValueError, message);
  } else if (!failed) {
    PyErr_NoMemory();
  }
  return false;
}

const StatusRow kPngSaveFailures[] = {
    {PNG_SAVE_OPEN_FAILED, &PyExc_IOError, "Could not open file for writing"},
    {PNG_SAVE_CREATE_WRITE_FAILED, &PyExc_RuntimeError, "png_create_write_struct failed"},
    {PNG_SAVE_CREATE_INFO_FAILED, &PyExc_RuntimeError, "png_create_info_struct failed"},
    {PNG_SAVE_LIBPNG_ERROR, &PyExc_RuntimeError, "error writing png"},
    {PNG_SAVE_NO_MEMORY, &PyExc_MemoryError, NULL},
};

PyObject* save_png_with_path(PyObject* dict, const char* path, PyObject* list, int level);

// The optional compression level: absent is the writer's default; anything
// else converts as an index (so a float or a string raises the interpreter's
// TypeError under 2.7 as under 3) and must lie in 0 to 9.
bool read_level(PyObject* value, int* level) {
  if (value == NULL) {
    *level = PNG_SAVE_DEFAULT_LEVEL;
    return true;
  }
  Py_ssize_t v = PyNumber_AsSsize_t(value, NULL);  // out-of-range values clamp
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < 0 || v > 9) {
    PyErr_SetString(PyExc_ValueError, "compression level must be 0 to 9");
    return false;
  }
  *level = static_cast<int>(v);
  return true;
}

PyObject* py_save_png(PyObject* self, PyObject* args) {
  PyObject* dict = NULL;
  PathArg path;
  PyObject* list = NULL;
  PyObject* level_arg = NULL;
  if (!PyArg_ParseTuple(args, "O" PATH_FORMAT "O|O", &dict, PATH_ARGS(path), &list, &level_arg)) {
    return NULL;
  }
  // First after the parse: the conversion may run Python code.
  int level = 0;
  if (!read_level(level_arg, &level)) {
    release_path(&path);
    return NULL;
  }
  PyObject* result = save_png_with_path(dict, path_chars(path), list, level);
  release_path(&path);
  return result;
}

// save_png once its arguments are parsed; the caller holds the path.
PyObject* save_png_with_path(PyObject* dict, const char* path, PyObject* list, int level) {
  if (!check_image_dict(dict)) return NULL;
  if (!check_data(dict, 5)) return NULL;
  // All three conversions come before any range check.
  long width = 0;
  long height = 0;
  int pixel_size = 0;
  if (!read_int_key(dict, "width", &width)) return NULL;
  if (!read_int_key(dict, "height", &height)) return NULL;
  if (!read_mode_key(dict, &pixel_size)) return NULL;
  if (width < 1) {
    PyErr_SetString(PyExc_ValueError, "width is < 1");
    return NULL;
  }
  if (height < 1) {
    PyErr_SetString(PyExc_ValueError, "height is < 1");
    return NULL;
  }
  if (pixel_size == 0) {
    PyErr_SetString(PyExc_ValueError, "unsupported pixel mode");
    return NULL;
  }
  if (!PyList_Check(list)) {
    PyErr_SetString(PyExc_ValueError, "no png info chunks list");
    return NULL;
  }
  ChunkTexts chunks;
  if (!parse_text_chunks(list, &chunks)) return NULL;
  // The address last, after everything that can run Python code (see
  // py_resize_image).
  DataView view;
  size_t row_size = 0;
  if (!take_data_view(dict, 5, &view)) {
    release_text_chunks(&chunks);
    return NULL;
  }
  // libpng reads height rows of row_size bytes from the block.
  if (!check_image_size(width, height, pixel_size, view.len, &row_size)) {
    close_data_view(&view);
    release_text_chunks(&chunks);
    return NULL;
  }
  uint32_t png_width = static_cast<uint32_t>(width);
  uint32_t png_height = static_cast<uint32_t>(height);

  PyThreadState* state = PyEval_SaveThread();
  PngSaveStatus status = png_save_file(path, static_cast<const unsigned char*>(view.ptr),
                                       png_width, png_height, png_color_type_of(pixel_size),
                                       row_size, chunks.texts, chunks.count, level);
  PyEval_RestoreThread(state);
  close_data_view(&view);
  release_text_chunks(&chunks);
  if (status != PNG_SAVE_OK) {
    return raise_status(kPngSaveFailures, STATUS_TABLE_SIZE(kPngSaveFailures), status);
  }
  return Py_BuildValue("");
}

// Each method's help: its signature, one line of what it does, and the
// exceptions it raises besides the argument parser's own.

const char kModuleDoc[] =
    "JPEG and PNG input, PNG output and exact resampling of images held in plain dicts.\n"
    "\n"
    "An image dict carries \"width\", \"height\", \"mode\" (\"L\", \"RGB\", \"RGBA\"), \"data\"\n"
    "(the pixels) and \"data_size\". The pixel memory goes with its last reference;\n"
    "free_image releases it at once. Filters: NEAREST, ANTIALIAS, BILINEAR, BICUBIC.";

const char kGetVersionDoc[] =
    "get_version(...) -> 1\n"
    "\n"
    "Returns the interface version, 1; any arguments are ignored.";

const char kLoadJpegDoc[] =
    "load_jpeg(image_dict, path, target_width, target_height) -> None\n"
    "\n"
    "Decodes the JPEG file at path into image_dict, shrunk by the decoder to\n"
    "1/2, 1/4 or 1/8 while it stays at least the target size (a target of 0: full size).\n"
    "Fills width, height, data, data_size, color_space, type \"JPEG\" and mode.\n"
    "\n"
    "Raises ValueError (not an image dict), IOError (the file cannot be opened),\n"
    "RuntimeError (\"JPEG error\": not a JPEG, or broken), MemoryError.";

const char kLoadPngDoc[] =
    "load_png(image_dict, path) -> None\n"
    "\n"
    "Decodes the PNG file at path into image_dict with its text chunks (\"info\").\n"
    "Fills info, width, height, color_type, channels, bit_depth, data, data_size,\n"
    "type \"PNG\" and mode (\"?\" for 16-bit and grey with alpha).\n"
    "\n"
    "Raises ValueError (not an image dict), IOError (the file cannot be opened),\n"
    "RuntimeError (not a PNG, or broken), MemoryError.";

const char kFreeImageDoc[] =
    "free_image(image_dict) -> None\n"
    "\n"
    "Releases the pixels of a dict this module filled, and leaves mode \"\",\n"
    "data None and data_size 0; views still held keep their memory until dropped.\n"
    "\n"
    "Raises ValueError (not an image dict, no data, data not this module's or\n"
    "already freed).";

const char kResizeImageDoc[] =
    "resize_image(in_dict, out_dict, width, height, filter) -> None\n"
    "\n"
    "Resamples an \"L\", \"RGB\" or \"RGBA\" image into the empty or freed out_dict\n"
    "with filter NEAREST, ANTIALIAS, BILINEAR or BICUBIC (0 to 3).\n"
    "\n"
    "Raises ValueError (a bad dict, size, mode or filter, data too short),\n"
    "TypeError (width or height not an integer), MemoryError.";

const char kSavePngDoc[] =
    "save_png(image_dict, path, chunks[, level]) -> None\n"
    "\n"
    "Writes an \"L\", \"RGB\" or \"RGBA\" image as an 8-bit PNG file, with one tEXt\n"
    "chunk per (\"tEXt\", keyword, text) tuple of the list chunks, in order.\n"
    "level is the compression level, 0 (stored) to 9 (smallest); 1 is the\n"
    "fastest, and without it the module uses 6.\n"
    "\n"
    "Raises ValueError (a level outside 0 to 9, a bad dict, size, mode or chunk\n"
    "list, data too short), TypeError (level, width or height not an integer),\n"
    "IOError (the file cannot be opened), RuntimeError (libpng failed),\n"
    "MemoryError.";

const char kThumbnailDoc[] =
    "thumbnail(out_dict, path, width, height) -> None\n"
    "\n"
    "Fills the empty or freed out_dict with an upright sRGB preview of the JPEG\n"
    "or PNG file at path (known by its content) that fits width x height,\n"
    "never enlarged: mode \"L\", \"RGB\" or \"RGBA\". Prints nothing.\n"
    "\n"
    "Raises ValueError (a bad dict or size), IOError (the file cannot be\n"
    "opened), RuntimeError (\"unknown image format\", or the loaders' messages\n"
    "for a broken file), MemoryError.";

const char kConvertImageDoc[] =
    "convert_image(src, out_dict, mode) -> None\n"
    "\n"
    "Converts any filled image dict (mode \"?\" included: its layout from\n"
    "color_type, bit_depth and channels, or color_space) into 8-bit \"L\", \"RGB\"\n"
    "or \"RGBA\" pixels in the empty or freed out_dict, by exact integer formulas.\n"
    "\n"
    "Raises ValueError (a bad dict or size, data too short, \"unsupported pixel\n"
    "mode\"), TypeError (a key not an integer or string), MemoryError.";

PyMethodDef _brimsel_imagelib_methods[] = {
    {"get_version", py_get_version, METH_VARARGS, kGetVersionDoc},
    {"load_jpeg", py_load_jpeg, METH_VARARGS, kLoadJpegDoc},
    {"load_png", py_load_png, METH_VARARGS, kLoadPngDoc},
    {"free_image", py_free_image, METH_VARARGS, kFreeImageDoc},
    {"resize_image", py_resize_image, METH_VARARGS, kResizeImageDoc},
    {"save_png", py_save_png, METH_VARARGS, kSavePngDoc},
    {"thumbnail", py_thumbnail, METH_VARARGS, kThumbnailDoc},
    {"convert_image", py_convert_image, METH_VARARGS, kConvertImageDoc},
    {NULL, NULL, 0, NULL},
};

// The filter indices of resize_image by name.
bool add_module_members(PyObject* module) {
  const char* const filters[] = {"NEAREST", "ANTIALIAS", "BILINEAR", "BICUBIC"};
  for (long i = 0; i < 4; ++i) {
    if (PyModule_AddIntConstant(module, filters[i], i) != 0) return false;
  }
  return true;
}

}  // namespace

MODULE_INIT(_brimsel_imagelib_methods, kModuleDoc, block_owner_type_ready, add_module_members)
