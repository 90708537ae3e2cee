// The few places where Python 2.7 and Python 3 differ for the module: module
// creation, int and str values, paths, text chunk strings and the data view.
// module.cpp is written once over these helpers; each keeps 2.7's behaviour
// and messages where Python 3 has the same idea, and is Python 3's own only
// where its types differ (str is text, "data" is a memoryview).
#ifndef BRIMSEL_PYCOMPAT_H
#define BRIMSEL_PYCOMPAT_H

#include <Python.h>

#include <string.h>

#include "export.h"

#if PY_MAJOR_VERSION >= 3
#define BRIMSEL_PY3 1
#else
#define BRIMSEL_PY3 0
#endif

namespace {

// ---------------------------------------------------------------------------
// Integers: "int" in both ("int" or "long" in 2.7 as the value needs).

inline PyObject* compat_int(long value) {
#if BRIMSEL_PY3
  return PyLong_FromLong(value);
#else
  return PyInt_FromLong(value);
#endif
}

inline PyObject* compat_int_size(size_t value) {
#if BRIMSEL_PY3
  return PyLong_FromSize_t(value);
#else
  return PyInt_FromSize_t(value);
#endif
}

// A dict value as a C long, as 2.7's PyInt_AsLong takes it: an int as it is,
// anything else through its type's __int__ (a float truncates), no __int__
// (or no value at all) "an integer is required". Python 3's own PyLong_AsLong
// asks for __index__ instead and fails internally on a null value, so the
// 2.7 rule is spelt out here. -1 with an exception set on failure.
inline long compat_as_long(PyObject* value) {
#if BRIMSEL_PY3
  if (value != NULL && PyLong_Check(value)) return PyLong_AsLong(value);
  PyNumberMethods* number = value != NULL ? Py_TYPE(value)->tp_as_number : NULL;
  if (number == NULL || number->nb_int == NULL) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return -1;
  }
  PyObject* converted = number->nb_int(value);  // may run Python code
  if (converted == NULL) return -1;
  if (!PyLong_Check(converted)) {
    Py_DECREF(converted);
    PyErr_SetString(PyExc_TypeError, "nb_int should return int object");
    return -1;
  }
  long result = PyLong_AsLong(converted);
  Py_DECREF(converted);
  return result;
#else
  return PyInt_AsLong(value);
#endif
}

// ---------------------------------------------------------------------------
// Text values ("mode", "type"): str in both; Python 3's str is Unicode.

inline PyObject* compat_str(const char* text) {
#if BRIMSEL_PY3
  return PyUnicode_FromString(text);
#else
  return PyString_FromString(text);
#endif
}

// The characters of a str value, valid while the value lives. Python 3 takes
// only str (its UTF-8 form, cached on the object) and refuses anything else
// with 2.7's PyString_AsString message. Null with an exception on failure.
inline const char* compat_str_chars(PyObject* value) {
#if BRIMSEL_PY3
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "expected string or Unicode object, %.200s found",
                 Py_TYPE(value)->tp_name);
    return NULL;
  }
  return PyUnicode_AsUTF8(value);
#else
  return PyString_AsString(value);
#endif
}

// Stores one text chunk in load_png's "info" dict. 2.7: keyword and text as
// the file's bytes (str). Python 3: str, the keyword and tEXt/zTXt text
// decoded as Latin-1 (the encoding PNG gives them, so every byte has its
// character), an iTXt text (utf8) as UTF-8 with undecodable bytes kept by
// "surrogateescape". False with an exception set on failure.
inline bool compat_store_info_text(PyObject* info, const char* key, const char* text, bool utf8) {
#if BRIMSEL_PY3
  PyObject* k = PyUnicode_DecodeLatin1(key, static_cast<Py_ssize_t>(strlen(key)), NULL);
  PyObject* v = utf8 ? PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(strlen(text)),
                                            "surrogateescape")
                     : PyUnicode_DecodeLatin1(text, static_cast<Py_ssize_t>(strlen(text)), NULL);
  bool ok = k != NULL && v != NULL && PyDict_SetItem(info, k, v) == 0;
  Py_XDECREF(k);
  Py_XDECREF(v);
  return ok;
#else
  (void)utf8;
  PyObject* v = PyString_FromString(text);
  bool ok = v != NULL && PyDict_SetItemString(info, key, v) == 0;
  Py_XDECREF(v);
  return ok;
#endif
}

// ---------------------------------------------------------------------------
// File paths. 2.7 takes a str as the tuple parser's "s" gives it; Python 3
// takes str (in the filesystem encoding, as open() does), bytes or an
// os.PathLike, through PyUnicode_FSConverter. In a format string:
//   PyArg_ParseTuple(args, "O" COMPAT_PATH_FORMAT, &dict, COMPAT_PATH_ARGS(path))
// then compat_path_chars(path), and compat_path_release(path) on every exit.
struct CompatPath {
#if BRIMSEL_PY3
  PyObject* bytes = NULL;  // our reference to the encoded path
#else
  const char* chars = NULL;  // inside the argument tuple's string
#endif
};

#if BRIMSEL_PY3
#define COMPAT_PATH_FORMAT "O&"
#define COMPAT_PATH_ARGS(path) PyUnicode_FSConverter, &(path).bytes
#else
#define COMPAT_PATH_FORMAT "s"
#define COMPAT_PATH_ARGS(path) &(path).chars
#endif

inline const char* compat_path_chars(const CompatPath& path) {
#if BRIMSEL_PY3
  return PyBytes_AS_STRING(path.bytes);
#else
  return path.chars;
#endif
}

inline void compat_path_release(CompatPath* path) {
#if BRIMSEL_PY3
  Py_CLEAR(path->bytes);
#else
  (void)path;
#endif
}

// ---------------------------------------------------------------------------
// Text chunk tuples for save_png: (type, keyword, text), three strings.
// 2.7 parses them as the tuple parser's "sss" does (str, or unicode in the
// default encoding; no NUL). Python 3 takes str, written as Latin-1 (the
// encoding PNG gives tEXt), or bytes, written as they are; a str that Latin-1
// cannot hold is refused with its own message. The characters stay valid
// while held[] is: the caller drops those references (Py_XDECREF) once the
// chunks are written, and must not release the interpreter lock before.
//
// Returns 1 on success; 0 for an item that is not such a tuple (the caller
// raises "invalid text chunk"); -1 with ValueError set for a str that is not
// Latin-1.
#define COMPAT_LATIN1_MESSAGE "text chunk not encodable as Latin-1"

inline int compat_parse_chunk(PyObject* item, const char* chars[3], PyObject* held[3]) {
  held[0] = held[1] = held[2] = NULL;
#if BRIMSEL_PY3
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3) return 0;
  for (int i = 0; i < 3; ++i) {
    PyObject* member = PyTuple_GET_ITEM(item, i);
    PyObject* bytes = NULL;
    if (PyUnicode_Check(member)) {
      bytes = PyUnicode_AsLatin1String(member);
      if (bytes == NULL) {
        for (int j = 0; j < i; ++j) Py_CLEAR(held[j]);
        if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
          PyErr_Clear();
          PyErr_SetString(PyExc_ValueError, COMPAT_LATIN1_MESSAGE);
          return -1;
        }
        return -1;  // MemoryError, as the interpreter set it
      }
    } else if (PyBytes_Check(member)) {
      bytes = member;
      Py_INCREF(bytes);
    }
    if (bytes == NULL ||
        strlen(PyBytes_AS_STRING(bytes)) != static_cast<size_t>(PyBytes_GET_SIZE(bytes))) {
      Py_XDECREF(bytes);
      for (int j = 0; j < i; ++j) Py_CLEAR(held[j]);
      return 0;
    }
    held[i] = bytes;
    chars[i] = PyBytes_AS_STRING(bytes);
  }
  return 1;
#else
  if (!PyArg_ParseTuple(item, "sss", &chars[0], &chars[1], &chars[2])) {
    PyErr_Clear();
    return 0;
  }
  // Each pointer is inside its member (or the default-encoded form that a
  // unicode member keeps), so holding the members keeps the characters.
  for (int i = 0; i < 3; ++i) {
    held[i] = PyTuple_GET_ITEM(item, i);
    Py_INCREF(held[i]);
  }
  return 1;
#endif
}

// ---------------------------------------------------------------------------
// Module creation. COMPAT_MODULE_INIT(methods) defines the importer's entry
// point: init_brimsel_imagelib in 2.7, PyInit__brimsel_imagelib in Python 3.
// PyMODINIT_FUNC gives C linkage but, in 2.7, no ELF visibility; the build
// hides everything by default, so the entry point is marked here.

#if BRIMSEL_PY3
#define COMPAT_MODULE_INIT(methods, ready)                                               \
  static PyModuleDef brimsel_module_def = {PyModuleDef_HEAD_INIT, "_brimsel_imagelib",  \
                                           NULL, -1, methods, NULL, NULL, NULL, NULL}; \
  extern "C" BRIMSEL_EXPORT PyObject* PyInit__brimsel_imagelib(void) {                \
    if (!(ready)()) return NULL;                                                         \
    return PyModule_Create(&brimsel_module_def);                                        \
  }
#else
#define COMPAT_MODULE_INIT(methods, ready)                                \
  extern "C" BRIMSEL_EXPORT void init_brimsel_imagelib(void) {           \
    if (!(ready)()) return;                                               \
    Py_InitModule4("_brimsel_imagelib", methods, NULL, NULL, 1013);     \
  }
#endif

}  // namespace

#endif
