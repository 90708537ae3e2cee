// The Python boundary: module registration, the method table and the py_ entry points.
#include <Python.h>

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc.h"
#include "block_registry.h"
#include "export.h"
#include "imaging.h"
#include "jpeg_loader.h"
#include "png_loader.h"
#include "png_writer.h"
#include "resize.h"

namespace {

// ---------------------------------------------------------------------------
// Image dict helpers. All of them run with the interpreter lock held.

bool is_image_dict(PyObject* obj) { return obj != NULL && PyDict_Check(obj); }

// Data-buffer checks 2 to last_step (4 or 5) on a dictionary that passed
// check 1. On failure a ValueError is set and false returned.
bool read_data_view(PyObject* dict, int last_step, const void** ptr, Py_ssize_t* len) {
  PyObject* data = PyDict_GetItemString(dict, "data");
  if (data == NULL) {
    PyErr_SetString(PyExc_ValueError, "not a valid image dict (no data)");
    return false;
  }
  if (Py_TYPE(data) != &PyBuffer_Type) {
    PyErr_SetString(PyExc_ValueError, "not a valid image dict (no data buffer)");
    return false;
  }
  const void* p = NULL;
  Py_ssize_t n = 0;
  if (PyObject_AsReadBuffer(data, &p, &n) == -1) {
    PyErr_SetString(PyExc_ValueError, "not a valid image dict (PyObject_AsReadBuffer failed)");
    return false;
  }
  if (last_step >= 5 && p == NULL) {
    PyErr_SetString(PyExc_ValueError, "not a valid image dict (no image buffer)");
    return false;
  }
  *ptr = p;
  *len = n;
  return true;
}

// "width" or "height" as PyInt_AsLong gives it; an absent key is handed to
// the conversion too, which refuses it with its own TypeError.
bool read_int_key(PyObject* dict, const char* key, long* value) {
  long v = PyInt_AsLong(PyDict_GetItemString(dict, key));
  if (v == -1 && PyErr_Occurred()) return false;
  *value = v;
  return true;
}

// The characters of the "mode" string, valid while the dict holds it.
bool read_mode_key(PyObject* dict, const char** mode) {
  PyObject* value = PyDict_GetItemString(dict, "mode");
  if (value == NULL) {
    PyErr_SetString(PyExc_TypeError, "image dict has no mode");
    return false;
  }
  const char* text = PyString_AsString(value);
  if (text == NULL) return false;
  *mode = text;
  return true;
}

// Bytes per pixel of the three modes, compared in the order RGB, RGBA, L;
// 0 for any other mode text.
int mode_pixel_size(const char* mode) {
  if (strcmp(mode, "RGB") == 0) return 3;
  if (strcmp(mode, "RGBA") == 0) return 4;
  if (strcmp(mode, "L") == 0) return 1;
  return 0;
}

// A read-write buffer over a block this module allocated, recorded in the
// block registry so that free_image can tell our blocks from anything else.
// The registry keeps its own reference to the buffer object: the block is
// handed back only through that very object. On failure the block is left
// to the caller, and MemoryError is set.
PyObject* new_block_buffer(void* block, size_t size) {
  if (size > static_cast<size_t>(PY_SSIZE_T_MAX)) {
    PyErr_NoMemory();
    return NULL;
  }
  PyObject* buffer = PyBuffer_FromReadWriteMemory(block, static_cast<Py_ssize_t>(size));
  if (buffer == NULL) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return NULL;
  }
  if (!block_registry_add(block, buffer)) {
    Py_DECREF(buffer);
    PyErr_NoMemory();
    return NULL;
  }
  Py_INCREF(buffer);  // the registry's reference
  return buffer;
}

// Undoes new_block_buffer for a buffer that never reached a dict.
void drop_block_buffer(void* block, PyObject* buffer) {
  if (block_registry_remove(block)) Py_DECREF(buffer);
  Py_DECREF(buffer);
}

struct DictItem {
  const char* key;
  PyObject* value;  // a new reference, or null when its creation failed
};

// Fills an image dict with a pixel block and the values that go with it, in
// item order; items[data_index] is left null by the caller and becomes the
// registered buffer over the block. Every value is made before the dict is
// written, so a failed creation leaves the dict as it was: the block is then
// freed and MemoryError set. Should a store fail part way, the block stays
// only if the dict already holds its buffer. Takes over the items' references
// and the block in every case.
bool fill_image_dict(PyObject* dict, DictItem* items, int count, int data_index, void* block,
                     size_t size) {
  bool made = true;
  for (int i = 0; i < count; ++i) {
    if (i != data_index && items[i].value == NULL) made = false;
  }
  PyObject* buffer = made ? new_block_buffer(block, size) : NULL;
  if (buffer == NULL) {
    for (int i = 0; i < count; ++i) Py_XDECREF(items[i].value);
    free(block);
    PyErr_Clear();
    PyErr_NoMemory();
    return false;
  }
  items[data_index].value = buffer;
  bool stored = true;
  for (int i = 0; stored && i < count; ++i) {
    if (PyDict_SetItemString(dict, items[i].key, items[i].value) != 0) stored = false;
  }
  if (!stored && PyDict_GetItemString(dict, "data") != buffer) {
    items[data_index].value = NULL;
    drop_block_buffer(block, buffer);
    free(block);
  }
  for (int i = 0; i < count; ++i) Py_XDECREF(items[i].value);
  if (!stored && !PyErr_Occurred()) PyErr_NoMemory();
  return stored;
}

// ---------------------------------------------------------------------------
// The methods.

PyObject* py_get_version(PyObject* self, PyObject* args) { return PyInt_FromLong(1); }

PyObject* py_free_image(PyObject* self, PyObject* args) {
  PyObject* dict = NULL;
  if (!PyArg_ParseTuple(args, "O", &dict)) return NULL;
  if (!is_image_dict(dict)) {
    PyErr_SetString(PyExc_ValueError, "not a valid image dict");
    return NULL;
  }
  const void* ptr = NULL;
  Py_ssize_t len = 0;
  if (!read_data_view(dict, 4, &ptr, &len)) return NULL;
  if (ptr == NULL) return Py_BuildValue("");

  // Only a block we handed out, reached through the buffer object we made
  // for it, is ever freed: a foreign buffer, a slice of ours, or a block that
  // another dict already freed is refused and nothing changes.
  PyObject* buffer = PyDict_GetItemString(dict, "data");
  if (!block_registry_contains(ptr, buffer)) {
    PyErr_SetString(PyExc_ValueError,
                    "not a valid image dict (data not allocated by this module or already freed)");
    return NULL;
  }
  PyObject* empty_mode = PyString_FromString("");
  PyObject* zero = PyInt_FromLong(0);
  if (empty_mode == NULL || zero == NULL) {
    Py_XDECREF(empty_mode);
    Py_XDECREF(zero);
    return PyErr_NoMemory();
  }
  Py_INCREF(buffer);  // keep it alive until the registry lets go of it
  bool ok = PyDict_SetItemString(dict, "mode", empty_mode) == 0 &&
            PyDict_SetItemString(dict, "data", Py_None) == 0 &&
            PyDict_SetItemString(dict, "data_size", zero) == 0;
  Py_DECREF(empty_mode);
  Py_DECREF(zero);
  if (!ok) {
    Py_DECREF(buffer);
    return NULL;
  }
  block_registry_remove(ptr);
  free(const_cast<void*>(ptr));
  Py_DECREF(buffer);  // the registry's reference
  Py_DECREF(buffer);  // ours
  return Py_BuildValue("");
}

// "mode" for libjpeg's output colour space: only grey and RGB have a mode.
const char* jpeg_mode_for(int color_space) {
  if (color_space == JPEG_COLOR_RGB) return "RGB";
  if (color_space == JPEG_COLOR_GRAYSCALE) return "L";
  return "?";
}

PyObject* py_load_jpeg(PyObject* self, PyObject* args) {
  PyObject* dict = NULL;
  const char* path = NULL;
  int target_width = 0;
  int target_height = 0;
  if (!PyArg_ParseTuple(args, "Osii", &dict, &path, &target_width, &target_height)) return NULL;
  if (!is_image_dict(dict)) {
    PyErr_SetString(PyExc_ValueError, "not a valid image dict");
    return NULL;
  }

  JpegImage image;
  PyThreadState* thread = PyEval_SaveThread();
  JpegLoadStatus status = jpeg_load_file(path, target_width, target_height, &image);
  PyEval_RestoreThread(thread);
  switch (status) {
    case JPEG_LOAD_OK:
      break;
    case JPEG_LOAD_OPEN_FAILED:
      PyErr_SetString(PyExc_IOError, "Could not open file");
      return NULL;
    case JPEG_LOAD_DECODE_FAILED:
      PyErr_SetString(PyExc_RuntimeError, "JPEG error");
      return NULL;
    case JPEG_LOAD_NO_MEMORY:
    default:
      return PyErr_NoMemory();
  }

  DictItem items[] = {
      {"width", PyInt_FromLong(static_cast<long>(image.width))},
      {"height", PyInt_FromLong(static_cast<long>(image.height))},
      {"data", NULL},
      {"data_size", PyInt_FromSize_t(image.data_size)},
      {"color_space", PyInt_FromLong(image.color_space)},
      {"type", PyString_FromString("JPEG")},
      {"mode", PyString_FromString(jpeg_mode_for(image.color_space))},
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
    PyObject* text = PyString_FromString(image.texts[i].text);
    if (text == NULL || PyDict_SetItemString(info, image.texts[i].key, text) != 0) {
      Py_XDECREF(text);
      Py_DECREF(info);
      return NULL;
    }
    Py_DECREF(text);
  }
  return info;
}

PyObject* py_load_png(PyObject* self, PyObject* args) {
  PyObject* dict = NULL;
  const char* path = NULL;
  if (!PyArg_ParseTuple(args, "Os", &dict, &path)) return NULL;
  if (!is_image_dict(dict)) {
    PyErr_SetString(PyExc_ValueError, "not a valid image dict");
    return NULL;
  }

  // The core also copies the texts out and destroys the libpng structures,
  // so all of libpng runs with the lock released.
  PngImage image;
  PyThreadState* state = PyEval_SaveThread();
  PngLoadStatus status = png_load_file(path, &image);
  PyEval_RestoreThread(state);
  switch (status) {
    case PNG_LOAD_OK:
      break;
    case PNG_LOAD_OPEN_FAILED:
      PyErr_SetString(PyExc_IOError, "Could not open file");
      return NULL;
    case PNG_LOAD_SHORT_SIGNATURE:
      PyErr_SetString(PyExc_RuntimeError, "File is not a PNG file (could not read 4 bytes)");
      return NULL;
    case PNG_LOAD_BAD_SIGNATURE:
      PyErr_SetString(PyExc_RuntimeError, "File is not a PNG file");
      return NULL;
    case PNG_LOAD_CREATE_READ_FAILED:
      PyErr_SetString(PyExc_RuntimeError, "png_create_read_struct failed");
      return NULL;
    case PNG_LOAD_CREATE_INFO_FAILED:
      PyErr_SetString(PyExc_RuntimeError, "png_create_info_struct failed");
      return NULL;
    case PNG_LOAD_LIBPNG_ERROR:
      PyErr_SetString(PyExc_RuntimeError, "setjmp failed in load_png");
      return NULL;
    case PNG_LOAD_NO_MEMORY:
      return PyErr_NoMemory();
  }

  DictItem items[] = {
      {"info", png_info_dict(image)},
      {"width", PyInt_FromLong(static_cast<long>(image.width))},
      {"height", PyInt_FromLong(static_cast<long>(image.height))},
      {"color_type", PyInt_FromLong(image.color_type)},
      {"channels", PyInt_FromLong(image.channels)},
      {"bit_depth", PyInt_FromLong(image.bit_depth)},
      {"data", NULL},
      {"data_size", PyInt_FromSize_t(image.data_size)},
      {"type", PyString_FromString("PNG")},
      {"mode", PyString_FromString(png_mode(image.color_type, image.channels, image.bit_depth))},
  };
  free(image.texts);
  if (!fill_image_dict(dict, items, static_cast<int>(sizeof items / sizeof items[0]), 6,
                       image.data, image.data_size)) {
    return NULL;
  }
  return Py_BuildValue("");
}

// The input's size must describe its block: both sides at least 1 and
// representable by the record, and the view at least width x height x bytes
// per pixel long (a shorter block would be read past its end). Run after the
// other checks, with the lock held; a ValueError is set on failure.
bool check_resize_input(long width, long height, int pixel_size, Py_ssize_t len) {
  if (width < 1 || height < 1 || static_cast<unsigned long>(width) > UINT32_MAX ||
      static_cast<unsigned long>(height) > UINT32_MAX) {
    PyErr_SetString(PyExc_ValueError, "not a valid image dict (bad size)");
    return false;
  }
  uint64_t need = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(width) * static_cast<uint64_t>(pixel_size),
                             static_cast<uint64_t>(height), &need) ||
      need > static_cast<uint64_t>(len)) {
    PyErr_SetString(PyExc_ValueError, "not a valid image dict (data too short for its size)");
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
  if (!is_image_dict(in_dict)) {
    PyErr_SetString(PyExc_ValueError, "not a valid image dict");
    return NULL;
  }
  if (!PyDict_Check(out_dict)) {
    PyErr_SetString(PyExc_ValueError, "out_dict is not a dict");
    return NULL;
  }
  PyObject* out_data = PyDict_GetItemString(out_dict, "data");
  if (out_data != NULL && out_data != Py_None) {
    PyErr_SetString(PyExc_ValueError, "out_dict has data");
    return NULL;
  }
  if (filter < 0 || filter > 3) {
    PyErr_SetString(PyExc_ValueError, "unknown resize filter");
    return NULL;
  }
  const void* in_ptr = NULL;
  Py_ssize_t in_len = 0;
  if (!read_data_view(in_dict, 5, &in_ptr, &in_len)) return NULL;
  long in_width = 0, in_height = 0;
  if (!read_int_key(in_dict, "width", &in_width)) return NULL;
  if (!read_int_key(in_dict, "height", &in_height)) return NULL;
  const char* mode = NULL;
  if (!read_mode_key(in_dict, &mode)) return NULL;
  if (out_width < 1) {
    PyErr_SetString(PyExc_ValueError, "out width is < 1");
    return NULL;
  }
  if (out_height < 1) {
    PyErr_SetString(PyExc_ValueError, "out height is < 1");
    return NULL;
  }
  int pixel_size = mode_pixel_size(mode);
  if (pixel_size == 0) {
    PyErr_SetString(PyExc_ValueError, "unsupported pixel mode");
    return NULL;
  }
  if (!check_resize_input(in_width, in_height, pixel_size, in_len)) return NULL;

  // The caller keeps the input block and the mode string alive and unchanged
  // until we return; nothing of Python is touched while the lock is out.
  ResizeResult result = {NULL, 0};
  PyThreadState* thread = PyEval_SaveThread();
  bool ok = resize_pixels(mode, static_cast<const unsigned char*>(in_ptr),
                          static_cast<uint32_t>(in_width), static_cast<uint32_t>(in_height),
                          static_cast<uint32_t>(out_width), static_cast<uint32_t>(out_height),
                          static_cast<uint32_t>(filter), &result);
  PyEval_RestoreThread(thread);
  if (!ok) return PyErr_NoMemory();  // the core has printed its own word

  DictItem items[] = {
      {"width", PyInt_FromLong(out_width)},
      {"height", PyInt_FromLong(out_height)},
      {"data", NULL},
      {"data_size", PyInt_FromLong(result.data_size)},
      {"mode", PyString_FromString(mode)},
  };
  if (!fill_image_dict(out_dict, items, 5, 2, result.data, static_cast<size_t>(result.data_size))) {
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

PyObject* py_save_png(PyObject* self, PyObject* args) {
  PyObject* dict = NULL;
  const char* path = NULL;
  PyObject* chunks = NULL;
  if (!PyArg_ParseTuple(args, "OsO", &dict, &path, &chunks)) return NULL;
  if (!is_image_dict(dict)) {
    PyErr_SetString(PyExc_ValueError, "not a valid image dict");
    return NULL;
  }
  const void* pixels = NULL;
  Py_ssize_t length = 0;
  if (!read_data_view(dict, 5, &pixels, &length)) return NULL;
  // All three conversions come before any range check.
  long width = 0;
  long height = 0;
  const char* mode = NULL;
  if (!read_int_key(dict, "width", &width)) return NULL;
  if (!read_int_key(dict, "height", &height)) return NULL;
  if (!read_mode_key(dict, &mode)) return NULL;
  if (width < 1) {
    PyErr_SetString(PyExc_ValueError, "width is < 1");
    return NULL;
  }
  if (height < 1) {
    PyErr_SetString(PyExc_ValueError, "height is < 1");
    return NULL;
  }
  int pixel_size = mode_pixel_size(mode);
  if (pixel_size == 0) {
    PyErr_SetString(PyExc_ValueError, "unsupported pixel mode");
    return NULL;
  }
  if (!PyList_Check(chunks)) {
    PyErr_SetString(PyExc_ValueError, "no png info chunks list");
    return NULL;
  }

  // The pairs point at the characters of the items' strings, which the list
  // keeps alive for the call.
  Py_ssize_t n = PyList_Size(chunks);
  PngSaveText* texts = NULL;
  if (n > 0) {
    texts = static_cast<PngSaveText*>(core_calloc(static_cast<size_t>(n), sizeof(PngSaveText)));
    if (texts == NULL) return PyErr_NoMemory();
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    const char* type = NULL;
    const char* key = NULL;
    const char* text = NULL;
    if (!PyArg_ParseTuple(PyList_GetItem(chunks, i), "sss", &type, &key, &text)) {
      free(texts);
      PyErr_SetString(PyExc_ValueError, "invalid text chunk");
      return NULL;
    }
    if (strcmp(type, "tEXt") != 0) {
      free(texts);
      PyErr_SetString(PyExc_ValueError, "unrecognized text chunk");
      return NULL;
    }
    texts[i].key = key;
    texts[i].text = text;
    texts[i].text_length = strlen(text);
  }

  // libpng reads height rows of row_size bytes from the block: a shorter
  // block would be read past its end.
  size_t row_size = 0;
  size_t needed = 0;
  if (!checked_mul(static_cast<size_t>(width), static_cast<size_t>(pixel_size), &row_size) ||
      !checked_mul(row_size, static_cast<size_t>(height), &needed)) {
    free(texts);
    return PyErr_NoMemory();
  }
  if (needed > static_cast<size_t>(length)) {
    free(texts);
    PyErr_SetString(PyExc_ValueError, "not a valid image dict (data too short for its size)");
    return NULL;
  }
  // A size beyond 32 bits goes to libpng as the largest value, which it
  // refuses like any other size it cannot write.
  uint32_t png_width = width > 0xFFFFFFFFL ? 0xFFFFFFFFu : static_cast<uint32_t>(width);
  uint32_t png_height = height > 0xFFFFFFFFL ? 0xFFFFFFFFu : static_cast<uint32_t>(height);

  PyThreadState* state = PyEval_SaveThread();
  PngSaveStatus status = png_save_file(path, static_cast<const unsigned char*>(pixels), png_width,
                                       png_height, png_color_type_of(pixel_size), row_size, texts,
                                       static_cast<size_t>(n));
  free(texts);
  PyEval_RestoreThread(state);
  switch (status) {
    case PNG_SAVE_OK:
      break;
    case PNG_SAVE_OPEN_FAILED:
      PyErr_SetString(PyExc_IOError, "Could not open file for writing");
      return NULL;
    case PNG_SAVE_CREATE_WRITE_FAILED:
      PyErr_SetString(PyExc_RuntimeError, "png_create_write_struct failed");
      return NULL;
    case PNG_SAVE_CREATE_INFO_FAILED:
      PyErr_SetString(PyExc_RuntimeError, "png_create_info_struct failed");
      return NULL;
    case PNG_SAVE_LIBPNG_ERROR:
      PyErr_SetString(PyExc_RuntimeError, "error writing png");
      return NULL;
    case PNG_SAVE_NO_MEMORY:
      return PyErr_NoMemory();
  }
  return Py_BuildValue("");
}

PyMethodDef _brimsel_imagelib_methods[] = {
    {"get_version", py_get_version, METH_VARARGS, NULL},
    {"load_jpeg", py_load_jpeg, METH_VARARGS, NULL},
    {"load_png", py_load_png, METH_VARARGS, NULL},
    {"free_image", py_free_image, METH_VARARGS, NULL},
    {"resize_image", py_resize_image, METH_VARARGS, NULL},
    {"save_png", py_save_png, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

}  // namespace

// PyMODINIT_FUNC gives C linkage but no ELF visibility; the build hides
// everything by default, so the importer's entry point is marked here.
extern "C" BRIMSEL_EXPORT void init_brimsel_imagelib(void) {
  Py_InitModule4("_brimsel_imagelib", _brimsel_imagelib_methods, NULL, NULL, 1013);
}
