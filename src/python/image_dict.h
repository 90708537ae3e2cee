// The image dict: reading it, the checks every method runs on it, and
// filling it all or nothing. Everything here runs with the interpreter lock
// held; any dict lookup or store, and any conversion, can run Python code (a
// key's __eq__, a replaced value's __del__, a value's __int__).
#ifndef BRIMSEL_IMAGE_DICT_H
#define BRIMSEL_IMAGE_DICT_H

#include <Python.h>

#include <stddef.h>
#include <stdint.h>

#include "python/block_owner.h"

// Data-buffer check 1, with its message.
bool check_image_dict(PyObject* obj);

// Reading and writing an image dict. An exact dict goes through the dict
// calls; a subclass (OrderedDict, defaultdict, the caller's own) through its
// own [], in and del, so that it stays what its type keeps: its order, its
// keys(), its __missing__. A lookup that fails, for either, counts as an
// absent key.

// The value under key as a new reference, or null (no exception) when absent.
PyObject* dict_value(PyObject* dict, PyObject* key);
PyObject* dict_value(PyObject* dict, const char* key);
// Whether a lookup of key finds a value.
bool has_value(PyObject* dict, const char* key);

// Data-buffer checks 2 to last_step (4 or 5) on a dict that passed check 1.
// On success view holds "data" and its address and length; on failure a
// ValueError is set and nothing is held. view->released tells a Python 3
// memoryview that its holder released (see DataView).
bool take_data_view(PyObject* dict, int last_step, DataView* view);

// "width" or "height" as the integer conversion gives it; an absent key is
// handed to the conversion too, which refuses it with its own TypeError.
bool read_int_key(PyObject* dict, const char* key, long* value);

// The input checks that resize_image, convert_image and save_png share, at
// their place in each method's order: data-buffer checks 2 to 5 (the
// address is taken again later, after the conversions), then "width" and
// "height" converted.
bool read_image_size(PyObject* dict, long* width, long* height);

// Bytes per pixel of the three modes; 0 for any other mode text.
int mode_pixel_size(const char* mode);
// The module's own text for a pixel size that mode_pixel_size gave.
const char* mode_name(int pixel_size);

// The dict's "mode": *pixel_size from mode_pixel_size, and *unknown when it
// is "?". The string's characters are not kept: Python code run later may
// replace it. False with the conversion's exception set (or TypeError when
// the dict has no "mode").
bool read_mode_key(PyObject* dict, int* pixel_size, bool* unknown);
bool read_mode_key(PyObject* dict, int* pixel_size);

// ValueError "unsupported pixel mode" unless supported.
bool check_supported_mode(bool supported);

// The output size of a method that makes a new image: both at least 1.
bool check_out_size(int width, int height);

// The output dict checks of resize_image, with its messages, for every
// method that fills a second dict: a dict, and no "data" other than None.
bool check_out_dict(PyObject* out_dict);

// The last input check, just before the lock is released: takes the
// address (data-buffer checks 2 to 5 again, on what "data" holds now, after
// everything that can run Python code) and checks that the size describes
// the block: both sides at least 1 and representable by a 32-bit side, and
// the view at least width x height x pixel_size bytes long (a shorter block
// would be read past its end). On success view holds the block until the
// caller closes it and *row_size gets the bytes of one row; on failure a
// ValueError is set and nothing is held.
bool take_pixels(PyObject* dict, long width, long height, int pixel_size, DataView* view,
                 size_t* row_size);

struct DictItem {
  const char* key;
  PyObject* value;  // borrowed by store_items
};

// The freed state: "mode" "", "data" None, "data_size" 0, all or nothing.
bool store_freed_state(PyObject* dict);

// Fills an image dict with a pixel block and the values that go with it;
// items[data_index] is left null by the caller and becomes the block's data
// object. Every value is made before the dict is written, so a failed
// creation leaves the dict as it was (MemoryError). The stores are all or
// nothing; when one fails the block is revoked and let go, and the store's
// exception stays set. When Python code run by the stores freed the new
// block (a free_image of this dict between two stores), the dict ends
// freed. Takes over the items' references and the block in every case.
bool fill_image_dict(PyObject* dict, DictItem* items, int count, int data_index, void* block,
                     size_t size);

// Stores a new L, RGB or RGBA image (the keys of resize_image's output) into
// out_dict; takes over the block.
bool fill_converted_dict(PyObject* out_dict, uint32_t width, uint32_t height, int pixel_size,
                         void* block);

#endif
