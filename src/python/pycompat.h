// The interpreter shims: what differs between Python 2.7 and Python 3 in int
// and str values, paths, text chunk strings and module creation (the block
// owner's buffer procs live with the owner). The boundary's files are
// written once over these helpers. Each keeps 2.7's behaviour and messages
// where Python 3 has the same idea, and is Python 3's own only where its
// types differ (str is text, "data" is a memoryview, paths may be bytes or
// os.PathLike). Every name here is file-local (an anonymous namespace, inline
// so that a file may use only some of them).
#ifndef BRIMSEL_PYCOMPAT_H
#define BRIMSEL_PYCOMPAT_H

#include <Python.h>

#include <stdarg.h>
#include <string.h>

#include "base/export.h"

#if PY_MAJOR_VERSION >= 3
#define BRIMSEL_PY3 1
#else
#define BRIMSEL_PY3 0
#endif

namespace {

// ---------------------------------------------------------------------------
// Values: ints ("int" in both) and str ("str" in both; text in Python 3).

#if BRIMSEL_PY3
inline PyObject* new_int(long value) { return PyLong_FromLong(value); }
inline PyObject* new_size(size_t value) { return PyLong_FromSize_t(value); }
inline PyObject* new_text(const char* text) { return PyUnicode_FromString(text); }
inline PyObject* new_key(const char* key) { return PyUnicode_InternFromString(key); }
#else
inline PyObject* new_int(long value) { return PyInt_FromLong(value); }
inline PyObject* new_size(size_t value) { return PyInt_FromSize_t(value); }
inline PyObject* new_text(const char* text) { return PyString_FromString(text); }
inline PyObject* new_key(const char* key) { return PyString_InternFromString(key); }
#endif

// A value as a C long, as 2.7's PyInt_AsLong takes it: an int as it is,
// anything else through its type's __int__ (which may run Python code; a
// float truncates), no __int__ or no value at all (an absent key) "an
// integer is required". Python 3's own PyLong_AsLong asks __index__ instead
// and fails internally on a null value, so there the rule is spelt out.
inline bool int_value(PyObject* value, long* out) {
#if BRIMSEL_PY3
  long v = -1;
  if (value != NULL && PyLong_Check(value)) {
    v = PyLong_AsLong(value);
  } else {
    PyNumberMethods* number = value != NULL ? Py_TYPE(value)->tp_as_number : NULL;
    if (number == NULL || number->nb_int == NULL) {
      PyErr_SetString(PyExc_TypeError, "an integer is required");
      return false;
    }
    PyObject* converted = number->nb_int(value);
    if (converted == NULL) return false;
    if (!PyLong_Check(converted)) {
      Py_DECREF(converted);
      PyErr_SetString(PyExc_TypeError, "__int__ method should return an integer");
      return false;
    }
    v = PyLong_AsLong(converted);
    Py_DECREF(converted);
  }
#else
  long v = PyInt_AsLong(value);
#endif
  if (v == -1 && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

// The characters of a string value, valid while the value lives. Python 3
// takes only str (its UTF-8 form, which the object keeps) and refuses
// anything else with 2.7's PyString_AsString message.
inline const char* text_value(PyObject* value) {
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
// the file's bytes (str). Python 3: str, the keyword and a tEXt or zTXt text
// decoded as Latin-1 (the encoding PNG gives them, so every byte has its
// character), an iTXt text (utf8) as UTF-8 with undecodable bytes kept by
// "surrogateescape". False with an exception set on failure.
inline bool store_info_text(PyObject* info, const char* key, const char* text, bool utf8) {
#if BRIMSEL_PY3
  Py_ssize_t text_length = static_cast<Py_ssize_t>(strlen(text));
  PyObject* k = PyUnicode_DecodeLatin1(key, static_cast<Py_ssize_t>(strlen(key)), NULL);
  PyObject* v = utf8 ? PyUnicode_DecodeUTF8(text, text_length, "surrogateescape")
                     : PyUnicode_DecodeLatin1(text, text_length, NULL);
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
// File paths. 2.7 takes a str as the tuple parser's "s" gives it, byte for
// byte, and a unicode encoded with the file system's encoding
// (Py_FileSystemDefaultEncoding), as 2.7's open() does (the parser alone
// would use the default encoding, ASCII, and refuse any other character);
// every other value meets the parser's own refusal and message. Python 3
// takes str (in the file system's encoding, as open() does), bytes or an
// os.PathLike, through PyUnicode_FSConverter. The path is each method's
// second argument:
//   parse_path_args(args, &path, "O" PATH_FORMAT, &dict, PATH_ARGS(path))
// then path_chars(path), and release_path(&path) on every later exit.
struct PathArg {
#if BRIMSEL_PY3
  PyObject* bytes = NULL;  // our reference to the encoded path
#else
  const char* chars = NULL;  // inside the parsed tuple's string
  PyObject* tuple = NULL;    // our reference to that tuple
#endif
};

#if BRIMSEL_PY3
#define PATH_FORMAT "O&"
#define PATH_ARGS(path) PyUnicode_FSConverter, &(path).bytes
#else
#define PATH_FORMAT "s"
#define PATH_ARGS(path) &(path).chars
#endif

#if !BRIMSEL_PY3
// A unicode with a NUL is left to the parser, which refuses it as before.
inline bool unicode_without_nul(PyObject* value) {
  if (!PyUnicode_Check(value)) return false;
  const Py_UNICODE* chars = PyUnicode_AS_UNICODE(value);
  for (Py_ssize_t i = 0; i < PyUnicode_GET_SIZE(value); ++i) {
    if (chars[i] == 0) return false;
  }
  return true;
}
#endif

// PyArg_ParseTuple of args with format, the second argument being the path;
// 2.7 parses a copy of args whose unicode path is replaced by its encoded
// str, held by *path. Returns the parser's result; on failure nothing is
// held (an encoding failure raises the codec's UnicodeEncodeError).
inline int parse_path_args(PyObject* args, PathArg* path, const char* format, ...) {
  va_list values;
  va_start(values, format);
#if BRIMSEL_PY3
  (void)path;
  int ok = PyArg_VaParse(args, format, values);
#else
  PyObject* tuple = args;
  Py_INCREF(tuple);
  if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 1 &&
      unicode_without_nul(PyTuple_GET_ITEM(args, 1))) {
    PyObject* encoded = PyUnicode_AsEncodedString(PyTuple_GET_ITEM(args, 1),
                                                  Py_FileSystemDefaultEncoding, "strict");
    // A new tuple (a whole slice would be args itself), the path replaced.
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject* copy = encoded != NULL ? PyTuple_New(n) : NULL;
    Py_DECREF(tuple);
    tuple = NULL;
    if (copy == NULL) {
      Py_XDECREF(encoded);
      va_end(values);
      return 0;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = i == 1 ? encoded : PyTuple_GET_ITEM(args, i);
      if (i != 1) Py_INCREF(item);
      PyTuple_SET_ITEM(copy, i, item);  // takes the reference
    }
    tuple = copy;
  }
  int ok = PyArg_VaParse(tuple, format, values);
  if (ok) {
    path->tuple = tuple;
  } else {
    Py_DECREF(tuple);
  }
#endif
  va_end(values);
  return ok;
}

inline const char* path_chars(const PathArg& path) {
#if BRIMSEL_PY3
  return PyBytes_AS_STRING(path.bytes);
#else
  return path.chars;
#endif
}

inline void release_path(PathArg* path) {
#if BRIMSEL_PY3
  Py_CLEAR(path->bytes);
#else
  Py_CLEAR(path->tuple);
#endif
}

// ---------------------------------------------------------------------------
// Text chunk tuples for save_png: (type, keyword, text), three strings.
// 2.7 parses them as the tuple parser's "sss" does (str, or unicode in the
// default encoding; no NUL). Python 3 takes str, written as Latin-1 (the
// encoding PNG gives tEXt), or bytes, written as they are; a str that Latin-1
// cannot hold is refused with its own message. chars[] stay valid while
// held[] is: the caller drops those three references once the chunks are
// written.
//
// Returns 1 on success; 0 for an item that is not such a tuple (the caller
// raises "invalid text chunk"); -1 with an exception set (ValueError for a
// str that is not Latin-1). Nothing is held unless it returns 1.
const char kNotLatin1Message[] = "text chunk not encodable as Latin-1";

inline int parse_chunk(PyObject* item, const char* chars[3], PyObject* held[3]) {
  held[0] = held[1] = held[2] = NULL;
#if BRIMSEL_PY3
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3) return 0;
  int result = 1;
  for (int i = 0; result == 1 && i < 3; ++i) {
    PyObject* member = PyTuple_GET_ITEM(item, i);
    PyObject* bytes = NULL;
    if (PyUnicode_Check(member)) {
      bytes = PyUnicode_AsLatin1String(member);
      if (bytes == NULL) {
        if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
          PyErr_Clear();
          PyErr_SetString(PyExc_ValueError, kNotLatin1Message);
        }
        result = -1;
        break;
      }
    } else if (PyBytes_Check(member)) {
      bytes = member;
      Py_INCREF(bytes);
    } else {
      result = 0;
      break;
    }
    held[i] = bytes;
    chars[i] = PyBytes_AS_STRING(bytes);
    if (strlen(chars[i]) != static_cast<size_t>(PyBytes_GET_SIZE(bytes))) result = 0;
  }
  if (result != 1) {
    for (int i = 0; i < 3; ++i) Py_CLEAR(held[i]);
  }
  return result;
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
// Module creation. MODULE_INIT(methods, doc, ready, add_members) defines the
// importer's entry point: init_brimsel_imagelib in 2.7,
// PyInit__brimsel_imagelib in Python 3. It calls ready() (false: the import
// fails), creates the module with its documentation and no state of its own,
// and hands it to add_members(module) (false: the import fails).
// PyMODINIT_FUNC gives C linkage but, in 2.7, no ELF visibility; the build
// hides everything by default, so the entry point is marked.

#if BRIMSEL_PY3
#define MODULE_INIT(methods, doc, ready, add_members)                                    \
  namespace {                                                                            \
  PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "_brimsel_imagelib", doc, -1,       \
                              methods, NULL, NULL, NULL, NULL};                          \
  }                                                                                      \
  extern "C" BRIMSEL_EXPORT PyObject* PyInit__brimsel_imagelib(void) {                 \
    if (!ready()) return NULL;                                                           \
    PyObject* module = PyModule_Create(&g_module_def);                                   \
    if (module != NULL && !add_members(module)) Py_CLEAR(module);                        \
    return module;                                                                       \
  }
#else
#define MODULE_INIT(methods, doc, ready, add_members)                              \
  extern "C" BRIMSEL_EXPORT void init_brimsel_imagelib(void) {                    \
    if (!ready()) return;                                                          \
    PyObject* module = Py_InitModule4("_brimsel_imagelib", methods, doc, NULL, 1013); \
    if (module != NULL) add_members(module);                                       \
  }
#endif

}  // namespace

#endif
