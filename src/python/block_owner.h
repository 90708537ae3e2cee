// The owner of every pixel block handed to Python: its record, type, buffer
// interface, states and the registry of live owners.
#ifndef BRIMSEL_BLOCK_OWNER_H
#define BRIMSEL_BLOCK_OWNER_H

#include <Python.h>

#include <stddef.h>

// Every pixel block handed to a dict belongs to one module-private owner
// object, and "data" is made over the owner. Nothing of the module holds an
// owner: the dict's "data", its copies, views and numpy arrays made from it,
// and a call running with the lock released hold it, and the memory goes in
// the owner's dealloc, with the last of them. The registry knows the live
// owners by their blocks' addresses (without holding them) so that
// free_image can tell the module's blocks from any other memory.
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
//
// Everything here runs with the interpreter lock held.

enum OwnerState {
  OWNER_MADE,        // created; its block is not in the registry yet
  OWNER_HANDED_OUT,  // registered; the module takes its data objects
  OWNER_REVOKED,     // registered; out of the module's hands (free_image, a failed fill)
};

struct BlockOwner {
  PyObject_HEAD
  void* block;
  Py_ssize_t size;
  OwnerState state;
  // The "data" object made for the owner at its hand-out, for identity
  // alone: not a reference (the module keeps none), never dereferenced.
  // Once that object is gone another may come to have its address; it
  // passes for the data object only if it is also a whole view of this very
  // block, which makes it as good as the first.
  const PyObject* data_identity;
};

// Readies the owner type; true on success. A second call does nothing.
bool block_owner_type_ready();

// A new owner of block (size bytes, from malloc) with its "data" object,
// registered. Takes over the block in every case: on failure it is freed
// and MemoryError set. Returns a new reference to the data object (the only
// reference to the owner), and the owner in *owner_out.
PyObject* hand_out_block(void* block, size_t size, BlockOwner** owner_out);

// Takes the block out of the module's hands: every method refuses its data
// objects from now on; the memory stays while anything refers to them.
void revoke_owner(BlockOwner* owner);
// Gives a revoked block back to the module (a free_image that failed).
void restore_owner(BlockOwner* owner);

// Data-buffer check 3: exactly the interpreter's buffer type (2.7), exactly
// memoryview (Python 3); no subclass, None fails.
bool is_data_object(PyObject* data);

// The address and length behind a "data" object, and the reference that
// keeps them valid: taken as the last step before the lock is released and
// held until it is back.
struct DataView {
  PyObject* object;  // our reference, or null
  const void* ptr;
  Py_ssize_t len;
  // Python 3, after a failed open: the object is a memoryview of a module
  // block that its holder released (`with d["data"] as v:`, v.release()).
  bool released;
#if PY_MAJOR_VERSION >= 3
  Py_buffer buffer;  // the export behind ptr and len while object is set
#endif
};

// Data-buffer check 4 on an object that passed check 3; fills view and
// takes its reference. False (nothing held, an exception set) on failure.
// 2.7: PyObject_AsReadBuffer, which a revoked owner refuses the module.
// Python 3: a simple (contiguous bytes) buffer of the memoryview, refused
// when the owner behind it is revoked, though its memory is still there.
bool open_data_view(PyObject* data, DataView* view);
void close_data_view(DataView* view);

// The handed-out owner whose data object the view was opened on, or null:
// a foreign buffer, a slice or copy of ours, or a revoked block is not one.
BlockOwner* tracked_owner(const DataView& view);

// The registry: live owners by their blocks' addresses. Entries are added
// at the hand-out and removed by the owner's dealloc, just before the block
// is freed; growth goes through the core allocator, so tests can make it
// fail. A tag is the owner (any unique pointer in tests).
bool block_registry_add(void* block, const void* tag);  // false: cannot grow
const void* block_registry_find(const void* block);      // null when absent
bool block_registry_remove(const void* block);           // true when it was present
size_t block_registry_size();                            // live blocks

#endif
