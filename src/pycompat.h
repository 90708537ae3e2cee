// Everything of the module that differs between Python 2.7 and Python 3: the
// block owner's buffer interface and the "data" object over it, int and str
// values, paths, text chunk strings, and module creation. module.cpp is
// written once over these helpers. Each keeps 2.7's behaviour and messages
// where Python 3 has the same idea, and is Python 3's own only where its
// types differ (str is text, "data" is a memoryview, paths may be bytes or
// os.PathLike). Included by module.cpp alone; every name here is file-local
// (an anonymous namespace).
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
// The block owner. Every pixel block handed to a dict belongs to one of these
// module-private objects, and "data" is made over the owner. free_image only
// revokes the owner; the memory stays until the owner's last reference goes
// (a copy of the dict, a buffer or view made from "data", a call running
// with the lock released). The owner's dealloc (module.cpp) is the one place
// a handed-out block is freed.
//
// A revoked owner refuses the module's own requests: the methods then fail
// their data checks. Python code that still holds a buffer or view keeps
// reading the block, which stays valid while it holds it. Refusing Python too
// is not safe on 2.7: a memoryview asks its buffer again for slices and
// comparisons, and when that request fails, memoryview's compare releases a
// reference it never took (with an mmap closed under a buffer as well).
// Python 3's views keep the export they took, so there the owner refuses
// every new export once revoked, and the module's check looks at the owner
// behind the memoryview it is handed.

struct BlockOwner {
  PyObject_HEAD
  void* block;
  Py_ssize_t size;
  bool revoked;
  // Python 3: buffers exported and not yet released. Each holds a reference
  // to the owner, so the block cannot go while one is out.
  Py_ssize_t exports;
  // The "data" object made over this owner while the module tracks the
  // block; the module's own reference, dropped by free_image.
  PyObject* data;
};

// What a new export of a revoked owner raises (Python 3).
const char kRevokedMessage[] = "image data was freed by free_image";

#if !BRIMSEL_PY3
// True while the module itself asks a "data" object for its memory (with
// the lock held; nothing in between can run Python code).
bool g_module_asks = false;
#endif

void owner_dealloc(PyObject* self);  // module.cpp

PyTypeObject g_owner_type;

#if BRIMSEL_PY3
// The buffer interface: one writable run of bytes (format "B"), refused once
// revoked. Exports taken before the revoke stay valid until released.
int owner_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  BlockOwner* owner = reinterpret_cast<BlockOwner*>(self);
  if (owner->revoked) {
    view->obj = NULL;
    PyErr_SetString(PyExc_ValueError, kRevokedMessage);
    return -1;
  }
  if (PyBuffer_FillInfo(view, self, owner->block, owner->size, 0, flags) != 0) return -1;
  ++owner->exports;
  return 0;
}

void owner_releasebuffer(PyObject* self, Py_buffer* view) {
  --reinterpret_cast<BlockOwner*>(self)->exports;
}

void set_owner_buffer_procs(PyBufferProcs* procs) {
  procs->bf_getbuffer = owner_getbuffer;
  procs->bf_releasebuffer = owner_releasebuffer;
}
#else
// The old buffer procs of the owner: one segment, refused to the module
// once revoked (the module sets its own message).
Py_ssize_t owner_segment(PyObject* self, Py_ssize_t segment, void** ptr) {
  BlockOwner* owner = reinterpret_cast<BlockOwner*>(self);
  if (owner->revoked && g_module_asks) {
    PyErr_SetString(PyExc_ValueError, "revoked");
    return -1;
  }
  if (segment != 0) {
    PyErr_SetString(PyExc_SystemError, "accessing non-existent buffer segment");
    return -1;
  }
  *ptr = owner->block;
  return owner->size;
}

Py_ssize_t owner_char_segment(PyObject* self, Py_ssize_t segment, char** ptr) {
  void* p = NULL;
  Py_ssize_t n = owner_segment(self, segment, &p);
  if (n >= 0) *ptr = static_cast<char*>(p);
  return n;
}

Py_ssize_t owner_segment_count(PyObject* self, Py_ssize_t* total) {
  if (total != NULL) *total = reinterpret_cast<BlockOwner*>(self)->size;
  return 1;
}

void set_owner_buffer_procs(PyBufferProcs* procs) {
  procs->bf_getreadbuffer = owner_segment;
  procs->bf_getwritebuffer = owner_segment;
  procs->bf_getsegcount = owner_segment_count;
  procs->bf_getcharbuffer = owner_char_segment;
}
#endif

PyBufferProcs g_owner_buffer_procs;

bool owner_type_ready() {
  set_owner_buffer_procs(&g_owner_buffer_procs);
#if PY_VERSION_HEX >= 0x03090000
  Py_SET_REFCNT(&g_owner_type, 1);  // a static type: never deallocated
#else
  Py_REFCNT(&g_owner_type) = 1;
#endif
  g_owner_type.tp_name = "_brimsel_imagelib.block_owner";
  g_owner_type.tp_basicsize = sizeof(BlockOwner);
  g_owner_type.tp_dealloc = owner_dealloc;
  g_owner_type.tp_as_buffer = &g_owner_buffer_procs;
  g_owner_type.tp_flags = Py_TPFLAGS_DEFAULT;
  return PyType_Ready(&g_owner_type) == 0;
}

// The "data" object of a dict: a read-write buffer over the owner (2.7), a
// writable one-dimensional memoryview of bytes over it (Python 3).
PyObject* new_data_object(PyObject* owner) {
#if BRIMSEL_PY3
  return PyMemoryView_FromObject(owner);
#else
  return PyBuffer_FromReadWriteObject(owner, 0, Py_END_OF_BUFFER);
#endif
}

// Data-buffer check 3: exactly the interpreter's buffer type (2.7), exactly
// memoryview (Python 3); no subclass, None fails.
bool is_data_object(PyObject* data) {
#if BRIMSEL_PY3
  return Py_TYPE(data) == &PyMemoryView_Type;
#else
  return Py_TYPE(data) == &PyBuffer_Type;
#endif
}

// The address and length behind a "data" object, and the reference that
// keeps them valid: taken as the last step before the lock is released and
// held until it is back.
struct DataView {
  PyObject* object;  // our reference, or null
  const void* ptr;
  Py_ssize_t len;
#if BRIMSEL_PY3
  Py_buffer buffer;  // the export behind ptr and len while object is set
#endif
};

// Data-buffer check 4 on an object that passed check 3; fills view and
// takes its reference. False (nothing held, an exception set) on failure.
// 2.7: PyObject_AsReadBuffer, which a revoked owner refuses the module.
// Python 3: a simple (contiguous bytes) buffer of the memoryview, refused
// when the owner behind it is revoked, though its memory is still there.
bool open_data_view(PyObject* data, DataView* view) {
#if BRIMSEL_PY3
  if (PyObject_GetBuffer(data, &view->buffer, PyBUF_SIMPLE) != 0) return false;
  PyObject* exporter = PyMemoryView_GET_BUFFER(data)->obj;
  if (exporter != NULL && Py_TYPE(exporter) == &g_owner_type &&
      reinterpret_cast<BlockOwner*>(exporter)->revoked) {
    PyBuffer_Release(&view->buffer);
    PyErr_SetString(PyExc_ValueError, kRevokedMessage);
    return false;
  }
  view->ptr = view->buffer.buf;
  view->len = view->buffer.len;
#else
  g_module_asks = true;
  int rc = PyObject_AsReadBuffer(data, &view->ptr, &view->len);
  g_module_asks = false;
  if (rc == -1) return false;
#endif
  Py_INCREF(data);
  view->object = data;
  return true;
}

void close_data_view(DataView* view) {
#if BRIMSEL_PY3
  if (view->object != NULL) PyBuffer_Release(&view->buffer);
#endif
  Py_CLEAR(view->object);
  view->ptr = NULL;
  view->len = 0;
}

// ---------------------------------------------------------------------------
// Values: ints ("int" in both) and str ("str" in both; text in Python 3).

#if BRIMSEL_PY3
PyObject* new_int(long value) { return PyLong_FromLong(value); }
PyObject* new_size(size_t value) { return PyLong_FromSize_t(value); }
PyObject* new_text(const char* text) { return PyUnicode_FromString(text); }
PyObject* new_key(const char* key) { return PyUnicode_InternFromString(key); }
#else
PyObject* new_int(long value) { return PyInt_FromLong(value); }
PyObject* new_size(size_t value) { return PyInt_FromSize_t(value); }
PyObject* new_text(const char* text) { return PyString_FromString(text); }
PyObject* new_key(const char* key) { return PyString_InternFromString(key); }
#endif

// A value as a C long, as 2.7's PyInt_AsLong takes it: an int as it is,
// anything else through its type's __int__ (which may run Python code; a
// float truncates), no __int__ or no value at all (an absent key) "an
// integer is required". Python 3's own PyLong_AsLong asks __index__ instead
// and fails internally on a null value, so there the rule is spelt out.
bool int_value(PyObject* value, long* out) {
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
      PyErr_SetString(PyExc_TypeError, "nb_int should return int object");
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
const char* text_value(PyObject* value) {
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
bool store_info_text(PyObject* info, const char* key, const char* text, bool utf8) {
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
// File paths. 2.7 takes a str as the tuple parser's "s" gives it; Python 3
// takes str (in the file system's encoding, as open() does), bytes or an
// os.PathLike, through PyUnicode_FSConverter. In a format string:
//   PyArg_ParseTuple(args, "O" PATH_FORMAT, &dict, PATH_ARGS(path))
// then path_chars(path), and release_path(&path) on every later exit.
struct PathArg {
#if BRIMSEL_PY3
  PyObject* bytes = NULL;  // our reference to the encoded path
#else
  const char* chars = NULL;  // inside the argument tuple's string
#endif
};

#if BRIMSEL_PY3
#define PATH_FORMAT "O&"
#define PATH_ARGS(path) PyUnicode_FSConverter, &(path).bytes
#else
#define PATH_FORMAT "s"
#define PATH_ARGS(path) &(path).chars
#endif

const char* path_chars(const PathArg& path) {
#if BRIMSEL_PY3
  return PyBytes_AS_STRING(path.bytes);
#else
  return path.chars;
#endif
}

void release_path(PathArg* path) {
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
// cannot hold is refused with its own message. chars[] stay valid while
// held[] is: the caller drops those three references once the chunks are
// written.
//
// Returns 1 on success; 0 for an item that is not such a tuple (the caller
// raises "invalid text chunk"); -1 with an exception set (ValueError for a
// str that is not Latin-1). Nothing is held unless it returns 1.
const char kNotLatin1Message[] = "text chunk not encodable as Latin-1";

int parse_chunk(PyObject* item, const char* chars[3], PyObject* held[3]) {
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
// Module creation. MODULE_INIT(methods) defines the importer's entry point:
// init_brimsel_imagelib in 2.7, PyInit__brimsel_imagelib in Python 3, which
// readies the owner type and creates the module with no documentation, no
// constants and no state of its own. PyMODINIT_FUNC gives C linkage but, in
// 2.7, no ELF visibility; the build hides everything by default, so the
// entry point is marked.

#if BRIMSEL_PY3
#define MODULE_INIT(methods)                                                             \
  namespace {                                                                            \
  PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "_brimsel_imagelib", NULL, -1,      \
                              methods, NULL, NULL, NULL, NULL};                          \
  }                                                                                      \
  extern "C" BRIMSEL_EXPORT PyObject* PyInit__brimsel_imagelib(void) {                 \
    if (!owner_type_ready()) return NULL;                                                \
    return PyModule_Create(&g_module_def);                                               \
  }
#else
#define MODULE_INIT(methods)                                              \
  extern "C" BRIMSEL_EXPORT void init_brimsel_imagelib(void) {           \
    if (!owner_type_ready()) return;                                      \
    Py_InitModule4("_brimsel_imagelib", methods, NULL, NULL, 1013);     \
  }
#endif

}  // namespace

#endif
