// The image dict: reading it, its checks and filling it (see image_dict.h).
#include "python/image_dict.h"

#include "python/pycompat.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/pixel_format.h"

namespace {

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

}  // namespace

bool check_image_dict(PyObject* obj) {
  if (obj != NULL && PyDict_Check(obj)) return true;
  PyErr_SetString(PyExc_ValueError, "not a valid image dict");
  return false;
}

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

bool read_int_key(PyObject* dict, const char* key, long* value) {
  // The value is held while its __int__ runs, whatever that does to the dict.
  PyObject* item = dict_value(dict, key);
  bool ok = int_value(item, value);
  Py_XDECREF(item);
  return ok;
}

bool read_image_size(PyObject* dict, long* width, long* height) {
  DataView view;
  if (!take_data_view(dict, 5, &view)) return false;
  close_data_view(&view);
  return read_int_key(dict, "width", width) && read_int_key(dict, "height", height);
}

int mode_pixel_size(const char* mode) {
  PixelKind kind = PIXELS_GREY;
  return pixel_kind_of_mode(mode, &kind) ? pixel_kind_channels(kind) : 0;
}

const char* mode_name(int pixel_size) { return pixel_mode_of_channels(pixel_size); }

bool read_mode_key(PyObject* dict, int* pixel_size, bool* unknown) {
  // The value is held while it is converted and compared (2.7 may run the
  // default encoding's codec on a unicode mode).
  PyObject* value = dict_value(dict, "mode");
  if (value == NULL) {
    PyErr_SetString(PyExc_TypeError, "image dict has no mode");
    return false;
  }
  const char* text = text_value(value);
  if (text != NULL) {
    *pixel_size = mode_pixel_size(text);
    *unknown = strcmp(text, "?") == 0;
  }
  Py_DECREF(value);
  return text != NULL;
}

bool read_mode_key(PyObject* dict, int* pixel_size) {
  bool unknown = false;
  return read_mode_key(dict, pixel_size, &unknown);
}

bool check_supported_mode(bool supported) {
  if (supported) return true;
  PyErr_SetString(PyExc_ValueError, "unsupported pixel mode");
  return false;
}

bool check_out_size(int width, int height) {
  const char* message = NULL;
  if (width < 1) message = "out width is < 1";
  if (message == NULL && height < 1) message = "out height is < 1";
  if (message == NULL) return true;
  PyErr_SetString(PyExc_ValueError, message);
  return false;
}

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

bool take_pixels(PyObject* dict, long width, long height, int pixel_size, DataView* view,
                 size_t* row_size) {
  if (!take_data_view(dict, 5, view)) return false;
  const char* message = NULL;
  uint64_t row = static_cast<uint64_t>(width) * static_cast<uint64_t>(pixel_size);
  uint64_t need = 0;
  if (width < 1 || height < 1 || static_cast<unsigned long>(width) > UINT32_MAX ||
      static_cast<unsigned long>(height) > UINT32_MAX) {
    message = "not a valid image dict (bad size)";
  } else if (__builtin_mul_overflow(row, static_cast<uint64_t>(height), &need) ||
             need > static_cast<uint64_t>(view->len)) {
    message = "not a valid image dict (data too short for its size)";
  }
  if (message != NULL) {
    close_data_view(view);
    PyErr_SetString(PyExc_ValueError, message);
    return false;
  }
  *row_size = static_cast<size_t>(row);
  return true;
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
