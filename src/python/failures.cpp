// The exceptions of the codec cores' failure statuses (see failures.h).
#include "python/failures.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "codecs/jpeg_loader.h"
#include "codecs/png_loader.h"
#include "codecs/png_writer.h"
#include "road/road.h"

namespace {

const char kCouldNotOpen[] = "Could not open file";
const char kNoPngInfo[] = "png_create_info_struct failed";

// One row of a codec's failure table: the status, its exception and fixed
// message (a null message: MemoryError).
struct StatusRow {
  int status;
  PyObject* const* exception;
  const char* message;
};

PyObject* raise_status(const StatusRow* rows, size_t count, int status) {
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].status != status) continue;
    if (rows[i].message == NULL) break;
    PyErr_SetString(*rows[i].exception, rows[i].message);
    return NULL;
  }
  return PyErr_NoMemory();
}

#define RAISE_STATUS(table, status) raise_status(table, sizeof(table) / sizeof((table)[0]), status)

const StatusRow kJpegLoadFailures[] = {
    {JPEG_LOAD_OPEN_FAILED, &PyExc_IOError, kCouldNotOpen},
    {JPEG_LOAD_DECODE_FAILED, &PyExc_RuntimeError, "JPEG error"},
    {JPEG_LOAD_NO_MEMORY, &PyExc_MemoryError, NULL},
};

const StatusRow kPngLoadFailures[] = {
    {PNG_LOAD_OPEN_FAILED, &PyExc_IOError, kCouldNotOpen},
    {PNG_LOAD_SHORT_SIGNATURE, &PyExc_RuntimeError,
     "File is not a PNG file (could not read 4 bytes)"},
    {PNG_LOAD_BAD_SIGNATURE, &PyExc_RuntimeError, "File is not a PNG file"},
    {PNG_LOAD_CREATE_READ_FAILED, &PyExc_RuntimeError, "png_create_read_struct failed"},
    {PNG_LOAD_CREATE_INFO_FAILED, &PyExc_RuntimeError, kNoPngInfo},
    {PNG_LOAD_LIBPNG_ERROR, &PyExc_RuntimeError, "setjmp failed in load_png"},
    {PNG_LOAD_NO_MEMORY, &PyExc_MemoryError, NULL},
};

const StatusRow kPngSaveFailures[] = {
    {PNG_SAVE_OPEN_FAILED, &PyExc_IOError, "Could not open file for writing"},
    {PNG_SAVE_CREATE_WRITE_FAILED, &PyExc_RuntimeError, "png_create_write_struct failed"},
    {PNG_SAVE_CREATE_INFO_FAILED, &PyExc_RuntimeError, kNoPngInfo},
    {PNG_SAVE_LIBPNG_ERROR, &PyExc_RuntimeError, "error writing png"},
    {PNG_SAVE_NO_MEMORY, &PyExc_MemoryError, NULL},
};

}  // namespace

PyObject* raise_jpeg_load_failure(int status) { return RAISE_STATUS(kJpegLoadFailures, status); }
PyObject* raise_png_load_failure(int status) { return RAISE_STATUS(kPngLoadFailures, status); }
PyObject* raise_png_save_failure(int status) { return RAISE_STATUS(kPngSaveFailures, status); }

namespace {

// How a message names a format ("GIF error: ..."); the upper-cased name for
// one not listed.
const struct {
  const char* name;
  const char* shown;
} kFormatNames[] = {
    {"webp", "WebP"},
    {"heif", "HEIF"},
    {"avif", "HEIF"},  // read by the HEIF decoder, whose errors these are
    {"jxl", "JPEG XL"},
};

}  // namespace

void format_display_name(const char* name, char* out, size_t size) {
  for (const auto& f : kFormatNames) {
    if (strcmp(f.name, name) == 0) {
      snprintf(out, size, "%s", f.shown);
      return;
    }
  }
  size_t n = 0;
  for (const char* c = name; *c != '\0' && n + 1 < size; ++c) {
    out[n++] = (*c >= 'a' && *c <= 'z') ? static_cast<char>(*c - 'a' + 'A') : *c;
  }
  if (size > 0) out[n] = '\0';
}

namespace {

// The path as open() reports it: Python 3 decodes it as the file system's
// encoding does (undecodable bytes by surrogateescape), 2.7 keeps the str.
PyObject* path_object(const char* path) {
#if PY_MAJOR_VERSION >= 3
  return PyUnicode_DecodeFSDefault(path);
#else
  return PyString_FromString(path);
#endif
}

// What open() raises for the error: IOError (Python 3: the OSError subclass
// of the errno, FileNotFoundError and the like) with errno, strerror and
// filename.
PyObject* raise_errno(int error, const char* path) {
  PyObject* filename = path != NULL ? path_object(path) : NULL;
  if (path != NULL && filename == NULL) return NULL;
  PyObject* args = filename != NULL ? Py_BuildValue("(isO)", error, strerror(error), filename)
                                    : Py_BuildValue("(is)", error, strerror(error));
  Py_XDECREF(filename);
  PyObject* exc = args != NULL ? PyObject_CallObject(PyExc_IOError, args) : NULL;
  Py_XDECREF(args);
  if (exc == NULL) return NULL;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
  return NULL;
}

}  // namespace

PyObject* raise_road_failure(RoadStatus status, const RoadReport& report, const char* path) {
  switch (status) {
    case ROAD_OK:
    case ROAD_NO_MEMORY: break;
    case ROAD_OPEN_FAILED:
      return raise_errno(report.error_number != 0 ? report.error_number : EIO, path);
    case ROAD_UNKNOWN_FORMAT: {
      // A path that opened but cannot be read (a directory: EISDIR) is
      // open()'s error, not a format's.
      if (report.error_number != 0) return raise_errno(report.error_number, path);
      if (path == NULL) {
        PyErr_SetString(PyExc_RuntimeError, "unknown image format");
        return NULL;
      }
      PyObject* filename = path_object(path);
      if (filename == NULL) return NULL;
#if PY_MAJOR_VERSION >= 3
      PyErr_Format(PyExc_RuntimeError, "unknown image format: %R", filename);
#else
      PyObject* shown = PyObject_Repr(filename);
      if (shown != NULL) {
        PyErr_Format(PyExc_RuntimeError, "unknown image format: %s", PyString_AS_STRING(shown));
        Py_DECREF(shown);
      }
#endif
      Py_DECREF(filename);
      return NULL;
    }
    case ROAD_TOO_LARGE: PyErr_SetString(PyExc_ValueError, "image too large"); return NULL;
    case ROAD_SOURCE_FAILED: {
      char format[32];
      format_display_name(report.format->name, format, sizeof format);
      if (report.reason[0] == '\0') return PyErr_Format(PyExc_RuntimeError, "%s error", format);
      return PyErr_Format(PyExc_RuntimeError, "%s error: %s", format, report.reason);
    }
  }
  return PyErr_NoMemory();
}
