// The file methods: load_jpeg, load_png, save_png and encode_png.
#include "python/pycompat.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "base/pixel_format.h"
#include "codecs/jpeg_loader.h"
#include "codecs/png_loader.h"
#include "codecs/png_writer.h"
#include "python/failures.h"
#include "python/image_dict.h"
#include "python/methods.h"

namespace {

// "mode" for libjpeg's output colour space: only grey and RGB have a mode.
const char* jpeg_mode_for(int color_space) {
  if (color_space == JPEG_COLOR_RGB) return "RGB";
  if (color_space == JPEG_COLOR_GRAYSCALE) return "L";
  return "?";
}

// "mode" of a decoded PNG: only 8-bit grey, RGB and RGBA have a name.
const char* png_mode(int color_type, int channels, int bit_depth) {
  PixelKind kind = PIXELS_GREY;
  if (bit_depth != 8 || !pixel_kind_of_png(color_type, channels, &kind)) return "?";
  const char* mode = pixel_format(kind).mode;
  return mode != NULL ? mode : "?";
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

// PNG colour type of the bytes per pixel of a mode (1, 3 or 4).
int png_color_type_of(int pixel_size) {
  PixelKind kind = PIXELS_RGBA;
  pixel_kind_of_mode_channels(pixel_size, &kind);
  return pixel_format(kind).png_color_type;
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

}  // namespace

// Each method below reads its arguments, checks them, releases the lock for
// the file work alone, and leaves through one exit ("done") with the lock
// held, where it lets go of what it holds.

PyObject* py_load_jpeg(PyObject* self, PyObject* args) {
  PyObject* dict = NULL;
  PathArg path;
  int target_width = 0;
  int target_height = 0;
  if (!parse_path_args(args, &path, "O" PATH_FORMAT "ii", &dict, PATH_ARGS(path), &target_width,
                       &target_height)) {
    return NULL;
  }
  PyObject* result = NULL;
  JpegImage image;
  JpegLoadStatus status = JPEG_LOAD_OK;
  PyThreadState* thread = NULL;
  if (!check_image_dict(dict)) goto done;

  thread = PyEval_SaveThread();
  status = jpeg_load_file(path_chars(path), target_width, target_height, &image);
  PyEval_RestoreThread(thread);
  if (status != JPEG_LOAD_OK) {
    raise_jpeg_load_failure(status);
    goto done;
  }
  {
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
      goto done;
    }
  }
  puts("JPEG loading done");
  result = Py_BuildValue("");
done:
  release_path(&path);
  return result;
}

PyObject* py_load_png(PyObject* self, PyObject* args) {
  PyObject* dict = NULL;
  PathArg path;
  if (!parse_path_args(args, &path, "O" PATH_FORMAT, &dict, PATH_ARGS(path))) return NULL;
  PyObject* result = NULL;
  PngImage image;
  PngLoadStatus status = PNG_LOAD_OK;
  PyThreadState* thread = NULL;
  if (!check_image_dict(dict)) goto done;

  // The core also copies the texts out and destroys the libpng structures,
  // so all of libpng runs with the lock released.
  thread = PyEval_SaveThread();
  status = png_load_file(path_chars(path), &image);
  PyEval_RestoreThread(thread);
  if (status != PNG_LOAD_OK) {
    raise_png_load_failure(status);
    goto done;
  }
  {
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
      goto done;
    }
  }
  result = Py_BuildValue("");
done:
  release_path(&path);
  return result;
}

namespace {

// What save_png and encode_png take from their image dict, chunk list and
// level, read and checked in save_png's order. The text pointers and the
// pixel view stay valid until release_png_args.
struct PngArgs {
  int level;
  long width;
  long height;
  int pixel_size;
  ChunkTexts chunks;
  DataView view;
  size_t row_size;
};

void release_png_args(PngArgs* a) {
  close_data_view(&a->view);
  release_text_chunks(&a->chunks);
}

// On failure an exception is set; release_png_args is still called.
bool read_png_args(PyObject* dict, PyObject* list, PyObject* level_arg, PngArgs* a) {
  a->level = 0;
  a->width = 0;
  a->height = 0;
  a->pixel_size = 0;
  a->chunks.texts = NULL;
  a->chunks.held = NULL;
  a->chunks.count = 0;
  a->view = DataView();
  a->row_size = 0;
  // First after the parse: the conversion may run Python code.
  if (!read_level(level_arg, &a->level)) return false;
  if (!check_image_dict(dict)) return false;
  // All three conversions come before any range check.
  if (!read_image_size(dict, &a->width, &a->height)) return false;
  if (!read_mode_key(dict, &a->pixel_size)) return false;
  if (a->width < 1) {
    PyErr_SetString(PyExc_ValueError, "width is < 1");
    return false;
  }
  if (a->height < 1) {
    PyErr_SetString(PyExc_ValueError, "height is < 1");
    return false;
  }
  if (!check_supported_mode(a->pixel_size != 0)) return false;
  if (!PyList_Check(list)) {
    PyErr_SetString(PyExc_ValueError, "no png info chunks list");
    return false;
  }
  if (!parse_text_chunks(list, &a->chunks)) return false;
  // libpng reads height rows of row_size bytes from the block.
  return take_pixels(dict, a->width, a->height, a->pixel_size, &a->view, &a->row_size);
}

// A new bytes object (2.7: str) of the memory file's bytes. The object is
// made with the lock held, then filled without it (nobody else can see it
// yet), each block freed once copied: the file is held once, plus a block.
// The file is released either way; null with MemoryError set on failure.
PyObject* bytes_of_memory_file(PngMemoryFile* file) {
  if (file->size > static_cast<size_t>(PY_SSIZE_T_MAX)) {
    png_memory_release(file);
    return PyErr_NoMemory();
  }
#if BRIMSEL_PY3
  PyObject* bytes = PyBytes_FromStringAndSize(NULL, static_cast<Py_ssize_t>(file->size));
  char* at = bytes != NULL ? PyBytes_AS_STRING(bytes) : NULL;
#else
  PyObject* bytes = PyString_FromStringAndSize(NULL, static_cast<Py_ssize_t>(file->size));
  char* at = bytes != NULL ? PyString_AS_STRING(bytes) : NULL;
#endif
  if (bytes == NULL) {
    png_memory_release(file);
    return NULL;
  }
  PyThreadState* thread = PyEval_SaveThread();
  PngMemoryBlock* block = file->first;
  while (block != NULL) {
    memcpy(at, png_memory_bytes(block), block->size);
    at += block->size;
    PngMemoryBlock* next = block->next;
    png_memory_free_block(block);
    block = next;
  }
  file->first = NULL;
  file->last = NULL;
  file->size = 0;
  PyEval_RestoreThread(thread);
  return bytes;
}

}  // namespace

PyObject* py_save_png(PyObject* self, PyObject* args) {
  PyObject* dict = NULL;
  PathArg path;
  PyObject* list = NULL;
  PyObject* level_arg = NULL;
  if (!parse_path_args(args, &path, "O" PATH_FORMAT "O|O", &dict, PATH_ARGS(path), &list,
                       &level_arg)) {
    return NULL;
  }
  PyObject* result = NULL;
  PngArgs a;
  PngSaveStatus status = PNG_SAVE_OK;
  PyThreadState* thread = NULL;
  if (!read_png_args(dict, list, level_arg, &a)) goto done;

  thread = PyEval_SaveThread();
  status = png_save_file(path_chars(path), static_cast<const unsigned char*>(a.view.ptr),
                         static_cast<uint32_t>(a.width), static_cast<uint32_t>(a.height),
                         png_color_type_of(a.pixel_size), a.row_size, a.chunks.texts,
                         a.chunks.count, a.level);
  PyEval_RestoreThread(thread);
  if (status != PNG_SAVE_OK) {
    raise_png_save_failure(status);
    goto done;
  }
  result = Py_BuildValue("");
done:
  release_png_args(&a);
  release_path(&path);
  return result;
}

PyObject* py_encode_png(PyObject* self, PyObject* args) {
  PyObject* dict = NULL;
  PyObject* list = NULL;
  PyObject* level_arg = NULL;
  if (!PyArg_ParseTuple(args, "OO|O", &dict, &list, &level_arg)) return NULL;
  PyObject* result = NULL;
  PngArgs a;
  PngMemoryFile file;
  PngSaveStatus status = PNG_SAVE_OK;
  PyThreadState* thread = NULL;
  if (!read_png_args(dict, list, level_arg, &a)) goto done;

  thread = PyEval_SaveThread();
  status = png_save_memory(static_cast<const unsigned char*>(a.view.ptr),
                           static_cast<uint32_t>(a.width), static_cast<uint32_t>(a.height),
                           png_color_type_of(a.pixel_size), a.row_size, a.chunks.texts,
                           a.chunks.count, a.level, &file);
  PyEval_RestoreThread(thread);
  if (status != PNG_SAVE_OK) {
    raise_png_save_failure(status);
    goto done;
  }
  // The pixels and texts are no longer needed: let go of them before the
  // output is copied.
  release_png_args(&a);
  result = bytes_of_memory_file(&file);
done:
  release_png_args(&a);
  return result;
}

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

const char kEncodePngDoc[] =
    "encode_png(image_dict, chunks[, level]) -> bytes\n"
    "\n"
    "The bytes save_png(image_dict, path, chunks[, level]) would write to a file\n"
    "(2.7: a str), made in memory with the lock released.\n"
    "\n"
    "Raises ValueError (a level outside 0 to 9, a bad dict, size, mode or chunk\n"
    "list, data too short), TypeError (level, width or height not an integer),\n"
    "RuntimeError (libpng failed), MemoryError: save_png's, but none about a file.";

