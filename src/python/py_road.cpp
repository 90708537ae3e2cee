// The thumbnail road's method: thumbnail.
#include "python/pycompat.h"

#include <stdint.h>

#include "codecs/jpeg_loader.h"
#include "python/failures.h"
#include "python/image_dict.h"
#include "python/methods.h"
#include "road/thumbnail.h"

PyObject* py_thumbnail(PyObject* self, PyObject* args) {
  PyObject* out_dict = NULL;
  PathArg path;
  int width = 0, height = 0;
  if (!PyArg_ParseTuple(args, "O" PATH_FORMAT "ii", &out_dict, PATH_ARGS(path), &width,
                        &height)) {
    return NULL;
  }
  // resize_image's checks of its output dict and size, in its order.
  if (!check_out_dict(out_dict) || !check_out_size(width, height)) {
    release_path(&path);
    return NULL;
  }

  ThumbnailImage image;
  int codec_status = 0;
  PyThreadState* thread = PyEval_SaveThread();
  ThumbnailStatus status = thumbnail_file(path_chars(path), static_cast<uint32_t>(width),
                                          static_cast<uint32_t>(height), &image, &codec_status);
  PyEval_RestoreThread(thread);
  release_path(&path);
  switch (status) {
    case THUMBNAIL_OK:
      break;
    case THUMBNAIL_OPEN_FAILED:
      return raise_jpeg_load_failure(JPEG_LOAD_OPEN_FAILED);
    case THUMBNAIL_UNKNOWN_FORMAT:
      PyErr_SetString(PyExc_RuntimeError, "unknown image format");
      return NULL;
    case THUMBNAIL_JPEG_FAILED:
      return raise_jpeg_load_failure(codec_status);
    case THUMBNAIL_PNG_FAILED:
      return raise_png_load_failure(codec_status);
    case THUMBNAIL_NO_MEMORY:
      return PyErr_NoMemory();
  }
  if (!fill_converted_dict(out_dict, image.width, image.height, image.channels, image.data)) {
    return NULL;
  }
  return Py_BuildValue("");
}

const char kThumbnailDoc[] =
    "thumbnail(out_dict, path, width, height) -> None\n"
    "\n"
    "Fills the empty or freed out_dict with an upright sRGB preview of the JPEG\n"
    "or PNG file at path (known by its content) that fits width x height,\n"
    "never enlarged: mode \"L\", \"RGB\" or \"RGBA\". Prints nothing.\n"
    "\n"
    "Raises ValueError (a bad dict or size), IOError (the file cannot be\n"
    "opened), RuntimeError (\"unknown image format\", or the loaders' messages\n"
    "for a broken file), MemoryError.";
