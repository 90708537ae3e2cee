// The Python boundary's frame: module registration, the method table and
// the frame's own methods, get_version and free_image. The other methods
// live in their groups' files (see methods.h); the image dict in image_dict.*.
#include "python/pycompat.h"

#include "python/block_owner.h"
#include "python/image_dict.h"
#include "python/methods.h"

namespace {

PyObject* py_get_version(PyObject* self, PyObject* args) { return new_int(1); }

// Holds the lock throughout, and leaves through one exit ("done").
PyObject* py_free_image(PyObject* self, PyObject* args) {
  PyObject* dict = NULL;
  if (!PyArg_ParseTuple(args, "O", &dict)) return NULL;
  PyObject* result = NULL;
  DataView view = DataView();
  BlockOwner* owner = NULL;
  bool ok = false;
  if (!check_image_dict(dict)) goto done;
  if (!take_data_view(dict, 4, &view)) {
    // Python 3: the caller released the dict's own memoryview (or one made
    // from it), which let go of the block; what is left is to write the
    // freed state.
    if (!view.released) goto done;
    PyErr_Clear();
  } else if (view.ptr == NULL) {
    result = Py_BuildValue("");
    goto done;
  } else {
    // Only a block we handed out, reached through the very data object we
    // made for it, is ever taken: a foreign buffer, a slice of ours, or a
    // block that another dict already freed is refused and nothing changes.
    owner = tracked_owner(view);
    if (owner == NULL) {
      close_data_view(&view);
      PyErr_SetString(PyExc_ValueError,
                      "not a valid image dict (data not allocated by this module or already freed)");
      goto done;
    }
  }
  // Out of the module's hands before the dict is written: Python code run
  // by the stores finds the block revoked, so no method takes it again.
  if (owner != NULL) revoke_owner(owner);
  ok = store_freed_state(dict);
  if (!ok && owner != NULL) restore_owner(owner);
  close_data_view(&view);  // with no copy or view left, the memory goes here
  if (ok) result = Py_BuildValue("");
done:
  close_data_view(&view);
  return result;
}

// Each method's help: its signature, one line of what it does, and the
// exceptions it raises besides the argument parser's own.

const char kModuleDoc[] =
    "JPEG and PNG input, PNG output and exact resampling of images held in plain dicts.\n"
    "\n"
    "An image dict carries \"width\", \"height\", \"mode\" (\"L\", \"RGB\", \"RGBA\"), \"data\"\n"
    "(the pixels) and \"data_size\". The pixel memory goes with its last reference;\n"
    "free_image releases it at once. Filters: NEAREST, ANTIALIAS, BILINEAR, BICUBIC.";

const char kGetVersionDoc[] =
    "get_version(...) -> 1\n"
    "\n"
    "Returns the interface version, 1; any arguments are ignored.";


const char kFreeImageDoc[] =
    "free_image(image_dict) -> None\n"
    "\n"
    "Releases the pixels of a dict this module filled, and leaves mode \"\",\n"
    "data None and data_size 0; views still held keep their memory until dropped.\n"
    "\n"
    "Raises ValueError (not an image dict, no data, data not this module's or\n"
    "already freed).";


PyMethodDef _brimsel_imagelib_methods[] = {
    {"get_version", py_get_version, METH_VARARGS, kGetVersionDoc},
    {"load_jpeg", py_load_jpeg, METH_VARARGS, kLoadJpegDoc},
    {"load_png", py_load_png, METH_VARARGS, kLoadPngDoc},
    {"free_image", py_free_image, METH_VARARGS, kFreeImageDoc},
    {"resize_image", py_resize_image, METH_VARARGS, kResizeImageDoc},
    {"save_png", py_save_png, METH_VARARGS, kSavePngDoc},
    {"encode_png", py_encode_png, METH_VARARGS, kEncodePngDoc},
    {"thumbnail", py_thumbnail, METH_VARARGS, kThumbnailDoc},
    {"convert_image", py_convert_image, METH_VARARGS, kConvertImageDoc},
    {"load_image", py_load_image, METH_VARARGS, kLoadImageDoc},
    {"load_image_buffer", py_load_image_buffer, METH_VARARGS, kLoadImageBufferDoc},
    {"thumbnail_buffer", py_thumbnail_buffer, METH_VARARGS, kThumbnailBufferDoc},
    {"set_threads", py_set_threads, METH_VARARGS, kSetThreadsDoc},
    {NULL, NULL, 0, NULL},
};

// The filter indices of resize_image by name, and the formats' names.
bool add_module_members(PyObject* module) {
  const char* const filters[] = {"NEAREST", "ANTIALIAS", "BILINEAR", "BICUBIC"};
  for (long i = 0; i < 4; ++i) {
    if (PyModule_AddIntConstant(module, filters[i], i) != 0) return false;
  }
  return add_format_constants(module);
}

}  // namespace

MODULE_INIT(_brimsel_imagelib_methods, kModuleDoc, block_owner_type_ready, add_module_members)
