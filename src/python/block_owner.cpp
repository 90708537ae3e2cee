// The block owner's life cycle: hand-out, revoke, the buffer procs of both
// interpreters, dealloc, and the registry of live owners.
#include "python/block_owner.h"

#include <assert.h>
#include <stdint.h>
#include <stdlib.h>

#include "base/alloc.h"

namespace {

// ---------------------------------------------------------------------------
// The registry: an open-addressing hash set of live blocks with their tags;
// grows by doubling, never throws.

struct Slot {
  const void* block;  // null: empty; tombstone: removed
  const void* tag;
};

const void* const kTombstone = reinterpret_cast<const void*>(static_cast<uintptr_t>(1));

Slot* g_slots = NULL;
size_t g_capacity = 0;  // a power of two, or 0
size_t g_live = 0;
size_t g_used = 0;  // live + tombstones

size_t hash_pointer(const void* p) {
  uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<size_t>(x);
}

Slot* find_slot(const void* block) {
  if (g_capacity == 0) return NULL;
  size_t mask = g_capacity - 1;
  for (size_t i = hash_pointer(block) & mask;; i = (i + 1) & mask) {
    Slot* s = &g_slots[i];
    if (s->block == NULL) return NULL;
    if (s->block == block) return s;
  }
}

void insert_fresh(Slot* slots, size_t capacity, const void* block, const void* tag) {
  size_t mask = capacity - 1;
  for (size_t i = hash_pointer(block) & mask;; i = (i + 1) & mask) {
    if (slots[i].block == NULL || slots[i].block == kTombstone) {
      slots[i].block = block;
      slots[i].tag = tag;
      return;
    }
  }
}

bool grow() {
  // Rehash into a table at most half full of live entries, dropping tombstones.
  size_t capacity = 64;
  while ((g_live + 1) * 2 > capacity) capacity *= 2;
  Slot* slots = static_cast<Slot*>(core_calloc(capacity, sizeof(Slot)));
  if (slots == NULL) return false;
  for (size_t i = 0; i < g_capacity; ++i) {
    if (g_slots[i].block != NULL && g_slots[i].block != kTombstone)
      insert_fresh(slots, capacity, g_slots[i].block, g_slots[i].tag);
  }
  free(g_slots);
  g_slots = slots;
  g_capacity = capacity;
  g_used = g_live;
  return true;
}

// ---------------------------------------------------------------------------
// The owner type.

PyTypeObject g_owner_type;
PyBufferProcs g_owner_buffer_procs;

// The one place a handed-out block is freed: nothing refers to the owner any
// more, no dict, copy, view or running call.
void owner_dealloc(PyObject* self) {
  BlockOwner* owner = reinterpret_cast<BlockOwner*>(self);
  if (owner->state != OWNER_MADE) {
    bool was_registered = block_registry_remove(owner->block);
    assert(was_registered && "a registered block left the registry before its owner died");
    (void)was_registered;
  }
  free(owner->block);
  PyObject_Del(self);
}

#if PY_MAJOR_VERSION >= 3
// What a new export of a revoked owner raises.
const char kRevokedMessage[] = "image data was freed by free_image";

// The format of every export that asks for one: "B", at an address of the
// module's own, so that a memoryview made over an owner (or sliced or
// viewed again from one) is known as such even once it is released.
char kOwnerFormat[] = "B";

// The buffer interface: one writable run of bytes, refused once revoked.
// Exports taken before the revoke stay valid until released; each holds a
// reference to the owner, so the block cannot go while one is out.
int owner_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  BlockOwner* owner = reinterpret_cast<BlockOwner*>(self);
  if (owner->state == OWNER_REVOKED) {
    view->obj = NULL;
    PyErr_SetString(PyExc_ValueError, kRevokedMessage);
    return -1;
  }
  if (PyBuffer_FillInfo(view, self, owner->block, owner->size, 0, flags) != 0) return -1;
  if (view->format != NULL) view->format = kOwnerFormat;
  return 0;
}

void set_owner_buffer_procs(PyBufferProcs* procs) { procs->bf_getbuffer = owner_getbuffer; }
#else
// True while the module itself asks a "data" object for its memory (with
// the lock held; nothing in between can run Python code).
bool g_module_asks = false;

// The old buffer procs of the owner: one segment, refused to the module
// once revoked (the module sets its own message).
Py_ssize_t owner_segment(PyObject* self, Py_ssize_t segment, void** ptr) {
  BlockOwner* owner = reinterpret_cast<BlockOwner*>(self);
  if (owner->state == OWNER_REVOKED && g_module_asks) {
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

// The "data" object of a dict: a read-write buffer over the owner (2.7), a
// writable one-dimensional memoryview of bytes over it (Python 3).
PyObject* new_data_object(PyObject* owner) {
#if PY_MAJOR_VERSION >= 3
  return PyMemoryView_FromObject(owner);
#else
  return PyBuffer_FromReadWriteObject(owner, 0, Py_END_OF_BUFFER);
#endif
}

#if PY_MAJOR_VERSION >= 3
// A memoryview over one of the module's owners that its holder released:
// every request on it fails with ValueError, while its format pointer still
// shows where it came from.
bool is_released_owner_view(PyObject* data) {
  if (PyMemoryView_GET_BUFFER(data)->format != kOwnerFormat) return false;
  Py_buffer probe;
  if (PyObject_GetBuffer(data, &probe, PyBUF_SIMPLE) == 0) {
    PyBuffer_Release(&probe);
    return false;
  }
  bool released = PyErr_ExceptionMatches(PyExc_ValueError) != 0;
  PyErr_Clear();
  return released;
}
#endif

}  // namespace

bool block_owner_type_ready() {
  if (g_owner_type.tp_flags & Py_TPFLAGS_READY) return true;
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

PyObject* hand_out_block(void* block, size_t size, BlockOwner** owner_out) {
  if (size > static_cast<size_t>(PY_SSIZE_T_MAX)) {
    free(block);
    return PyErr_NoMemory();
  }
  BlockOwner* owner = PyObject_New(BlockOwner, &g_owner_type);
  if (owner == NULL) {
    free(block);
    return PyErr_NoMemory();
  }
  owner->block = block;
  owner->size = static_cast<Py_ssize_t>(size);
  owner->state = OWNER_MADE;
  owner->data_identity = NULL;
  PyObject* data = new_data_object(reinterpret_cast<PyObject*>(owner));
  Py_DECREF(owner);  // the data object holds it; without one, this frees the block
  if (data == NULL) return PyErr_NoMemory();
  if (!block_registry_add(block, owner)) {
    Py_DECREF(data);
    return PyErr_NoMemory();
  }
  owner->state = OWNER_HANDED_OUT;
  owner->data_identity = data;
  *owner_out = owner;
  return data;
}

void revoke_owner(BlockOwner* owner) { owner->state = OWNER_REVOKED; }

void restore_owner(BlockOwner* owner) { owner->state = OWNER_HANDED_OUT; }

bool is_data_object(PyObject* data) {
#if PY_MAJOR_VERSION >= 3
  return Py_TYPE(data) == &PyMemoryView_Type;
#else
  return Py_TYPE(data) == &PyBuffer_Type;
#endif
}

bool open_data_view(PyObject* data, DataView* view) {
  view->released = false;
#if PY_MAJOR_VERSION >= 3
  if (PyObject_GetBuffer(data, &view->buffer, PyBUF_SIMPLE) != 0) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    view->released = is_released_owner_view(data);
    PyErr_Restore(type, value, traceback);
    return false;
  }
  PyObject* exporter = PyMemoryView_GET_BASE(data);
  if (exporter != NULL && Py_TYPE(exporter) == &g_owner_type &&
      reinterpret_cast<BlockOwner*>(exporter)->state == OWNER_REVOKED) {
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
#if PY_MAJOR_VERSION >= 3
  if (view->object != NULL) PyBuffer_Release(&view->buffer);
#endif
  Py_CLEAR(view->object);
  view->ptr = NULL;
  view->len = 0;
}

BlockOwner* tracked_owner(const DataView& view) {
  BlockOwner* owner =
      static_cast<BlockOwner*>(const_cast<void*>(block_registry_find(view.ptr)));
  if (owner == NULL || owner->state != OWNER_HANDED_OUT || owner->data_identity != view.object ||
      owner->size != view.len) {
    return NULL;
  }
  return owner;
}

bool block_registry_add(void* block, const void* tag) {
  if (block == NULL || block == kTombstone) return false;
  Slot* existing = find_slot(block);
  if (existing != NULL) {
    // Cannot happen: an owner's dealloc removes its block before freeing
    // it, so malloc cannot hand a registered address out again.
    assert(!"a block was handed out again while still registered");
    existing->tag = tag;
    return true;
  }
  if (g_capacity == 0 || (g_used + 1) * 4 > g_capacity * 3) {
    if (!grow()) return false;
  }
  insert_fresh(g_slots, g_capacity, block, tag);
  ++g_live;
  ++g_used;
  return true;
}

const void* block_registry_find(const void* block) {
  if (block == NULL || block == kTombstone) return NULL;
  Slot* s = find_slot(block);
  return s != NULL ? s->tag : NULL;
}

bool block_registry_remove(const void* block) {
  if (block == NULL || block == kTombstone) return false;
  Slot* s = find_slot(block);
  if (s == NULL) return false;
  s->block = kTombstone;
  s->tag = NULL;
  --g_live;
  return true;
}

size_t block_registry_size() { return g_live; }
