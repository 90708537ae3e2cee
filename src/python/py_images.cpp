// The road's whole-image methods (load_image, load_image_buffer), thumbnail_buffer, and the formats' names as module constants.
#include "python/pycompat.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "codecs/row_source.h"
#include "python/failures.h"
#include "python/image_dict.h"
#include "python/methods.h"
#include "python/road_results.h"
#include "road/road.h"

namespace {

// ---------------------------------------------------------------------------
// A caller's bytes, held for the whole call.
//
// An object with the buffer interface is asked for an export, held until
// the call returns: while it is held, a bytearray refuses to resize and an
// mmap to close (BufferError), so the bytes stay where they are with the
// lock released. A released memoryview, and a view that is not contiguous,
// are refused by the interpreter's own check. Python 2.7's buffer object
// (and a memoryview over one), and its mmap, which has only the old
// interface, hold nothing over the memory they show: another thread could
// resize the bytearray behind a buffer, or close the mmap, mid-call. Their
// bytes are copied first, with the lock held.
struct CallerBytes {
  Py_buffer view;
  bool exported;
  unsigned char* copy;
  const unsigned char* data;
  size_t size;
};

#if !BRIMSEL_PY3
// Whether an export of obj holds nothing over the memory behind it.
bool exports_nothing(PyObject* obj) {
  if (PyBuffer_Check(obj)) return true;
  if (!PyMemoryView_Check(obj)) return false;
  PyObject* base = PyMemoryView_GET_BUFFER(obj)->obj;
  return base != NULL && PyBuffer_Check(base);
}

bool copy_bytes(const void* ptr, Py_ssize_t len, CallerBytes* b) {
  b->copy = static_cast<unsigned char*>(core_malloc(len > 0 ? static_cast<size_t>(len) : 1));
  if (b->copy == NULL) {
    PyErr_NoMemory();
    return false;
  }
  if (len > 0) memcpy(b->copy, ptr, static_cast<size_t>(len));
  b->data = b->copy;
  b->size = static_cast<size_t>(len);
  return true;
}

// A copy through whichever interface the object has; no Python code runs
// between asking for the address and the copy.
bool copy_buffer(PyObject* obj, CallerBytes* b) {
  if (PyObject_CheckBuffer(obj)) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) != 0) return false;
    bool ok = copy_bytes(view.buf, view.len, b);
    PyBuffer_Release(&view);
    return ok;
  }
  const void* ptr = NULL;
  Py_ssize_t len = 0;
  if (PyObject_AsReadBuffer(obj, &ptr, &len) != 0) return false;
  return copy_bytes(ptr, len, b);
}
#endif

// The last call before the lock is released: it may run Python code (an
// exporter of the caller's own). On failure an exception is set and nothing
// is held.
bool take_caller_bytes(PyObject* obj, CallerBytes* b) {
  memset(b, 0, sizeof *b);
#if !BRIMSEL_PY3
  if (exports_nothing(obj) || !PyObject_CheckBuffer(obj)) return copy_buffer(obj, b);
#else
  if (!PyObject_CheckBuffer(obj)) {
    PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%.100s'",
                 Py_TYPE(obj)->tp_name);
    return false;
  }
#endif
  if (PyObject_GetBuffer(obj, &b->view, PyBUF_SIMPLE) != 0) return false;
  b->exported = true;
  b->data = static_cast<const unsigned char*>(b->view.buf);
  b->size = static_cast<size_t>(b->view.len);
  return true;
}

void release_caller_bytes(CallerBytes* b) {
  if (b->exported) PyBuffer_Release(&b->view);
  b->exported = false;
  free(b->copy);
  b->copy = NULL;
}

// Runs a road with the lock released, then fills the dict (with load_image's
// keys, or thumbnail's) or raises the road's failure (path: the file's, or
// null for a buffer).
template <typename Road>
PyObject* run_road(PyObject* dict, bool with_format, const char* path, Road road) {
  RoadImage image;
  RoadReport report;
  PyThreadState* thread = PyEval_SaveThread();
  RoadStatus status = road(&image, &report);
  PyEval_RestoreThread(thread);
  return road_result(dict, status, &image, report, with_format, path);
}

}  // namespace

// Each reads its arguments and checks them in thumbnail's order (the dict,
// then the size), takes the bytes last, and leaves through one exit with the
// lock held.

PyObject* py_load_image(PyObject* self, PyObject* args) {
  PyObject* dict = NULL;
  PathArg path;
  if (!parse_path_args(args, &path, "O" PATH_FORMAT, &dict, PATH_ARGS(path))) return NULL;
  PyObject* result = NULL;
  if (check_image_dict(dict)) {
    RoadInput in = {path_chars(path), NULL, 0};
    result = run_road(dict, true, path_chars(path), [&in](RoadImage* image, RoadReport* report) {
      return road_load(&in, image, report);
    });
  }
  release_path(&path);
  return result;
}

PyObject* py_load_image_buffer(PyObject* self, PyObject* args) {
  PyObject* dict = NULL;
  PyObject* data = NULL;
  if (!PyArg_ParseTuple(args, "OO", &dict, &data)) return NULL;
  if (!check_image_dict(dict)) return NULL;
  CallerBytes bytes;
  if (!take_caller_bytes(data, &bytes)) return NULL;
  RoadInput in = {NULL, bytes.data, bytes.size};
  PyObject* result = run_road(dict, true, NULL, [&in](RoadImage* image, RoadReport* report) {
    return road_load(&in, image, report);
  });
  release_caller_bytes(&bytes);
  return result;
}

PyObject* py_thumbnail_buffer(PyObject* self, PyObject* args) {
  PyObject* dict = NULL;
  PyObject* data = NULL;
  int width = 0, height = 0;
  if (!PyArg_ParseTuple(args, "OOii", &dict, &data, &width, &height)) return NULL;
  if (!check_road_dict(dict) || !check_out_size(width, height)) return NULL;
  CallerBytes bytes;
  if (!take_caller_bytes(data, &bytes)) return NULL;
  RoadInput in = {NULL, bytes.data, bytes.size};
  const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  PyObject* result = run_road(dict, false, NULL, [&](RoadImage* image, RoadReport* report) {
    return road_thumbnail(&in, w, h, image, report);
  });
  release_caller_bytes(&bytes);
  return result;
}

bool add_format_constants(PyObject* module) {
  for (size_t i = 0; image_format_at(i) != NULL; ++i) {
    const char* name = image_format_at(i)->name;
    char constant[64] = "FORMAT_";
    size_t n = strlen(constant);
    for (const char* c = name; *c != '\0' && n + 1 < sizeof constant; ++c) {
      constant[n++] = (*c >= 'a' && *c <= 'z') ? static_cast<char>(*c - 'a' + 'A') : *c;
    }
    constant[n] = '\0';
    if (PyModule_AddStringConstant(module, constant, name) != 0) return false;
  }
  return true;
}

const char kLoadImageDoc[] =
    "load_image(image_dict, path) -> None\n"
    "\n"
    "Decodes the whole image of any file the module reads (known by its content:\n"
    "see the FORMAT_ constants) into image_dict, replacing an image it holds:\n"
    "upright, in sRGB, 8-bit, mode \"L\", \"RGB\" or \"RGBA\" (straight alpha), with\n"
    "width, height, data, data_size, mode and format (the old image's other keys\n"
    "removed); a damaged file gives what it holds and a \"warnings\" list.\n"
    "Prints nothing.\n"
    "\n"
    "Raises ValueError (not an image dict; \"image too large\"), IOError (what\n"
    "open() raises: errno, strerror, filename; under Python 3 its subclass),\n"
    "RuntimeError (\"unknown image format: 'x.txt'\", \"<Format> error: <reason>\"\n"
    "for a header that cannot be read), MemoryError.";

const char kLoadImageBufferDoc[] =
    "load_image_buffer(image_dict, data) -> None\n"
    "\n"
    "load_image of the file held in data: any object with the buffer interface\n"
    "(bytes, bytearray, memoryview, mmap; in Python 2.7 also str and buffer),\n"
    "held for the whole call. The same result as load_image of the same bytes.\n"
    "\n"
    "Raises ValueError (not an image dict; \"image too large\"), TypeError (or the\n"
    "interpreter's own error) for data that gives no contiguous bytes,\n"
    "RuntimeError (as load_image), MemoryError.";

const char kThumbnailBufferDoc[] =
    "thumbnail_buffer(out_dict, data, width, height) -> None\n"
    "\n"
    "thumbnail of the file held in data (as load_image_buffer takes it): the\n"
    "same bytes as thumbnail of a file with the same content.\n"
    "\n"
    "Raises ValueError (a bad dict or size; \"image too large\"), TypeError (or\n"
    "the interpreter's own error) for data that gives no contiguous bytes,\n"
    "RuntimeError (as thumbnail), MemoryError.";
