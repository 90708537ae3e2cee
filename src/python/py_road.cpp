// The thumbnail road's method: thumbnail.
#include "python/pycompat.h"

#include <stdint.h>

#include "codecs/jpeg_loader.h"
#include "python/failures.h"
#include "python/image_dict.h"
#include "python/methods.h"
#include "road/thumbnail.h"

// Reads its arguments, checks them, releases the lock for the road alone,
// and leaves through one exit ("done") with the lock held, where it lets go
// of what it holds.
PyObject* py_thumbnail(PyObject* self, PyObject* args) {
  PyObject* out_dict = NULL;
  PathArg path;
  int width = 0, height = 0;
  if (!PyArg_ParseTuple(args, "O" PATH_FORMAT "ii", &out_dict, PATH_ARGS(path), &width,
                        &height)) {
    return NULL;
  }
  PyObject* result = NULL;
  ThumbnailImage image;
  int codec_status = 0;
  ThumbnailStatus status = THUMBNAIL_OK;
  PyThreadState* thread = NULL;
  // resize_image's checks of its output dict and size, in its order.
  if (!check_out_dict(out_dict) || !check_out_size(width, height)) goto done;

  thread = PyEval_SaveThread();
  status = thumbnail_file(path_chars(path), static_cast<uint32_t>(width),
                          static_cast<uint32_t>(height), &image, &codec_status);
  PyEval_RestoreThread(thread);
  switch (status) {
    case THUMBNAIL_OK:
      // fill_converted_dict takes over the block.
      if (fill_converted_dict(out_dict, image.width, image.height, image.channels, image.data)) {
        result = Py_BuildValue("");
      }
      break;
    case THUMBNAIL_OPEN_FAILED:
      raise_jpeg_load_failure(JPEG_LOAD_OPEN_FAILED);
      break;
    case THUMBNAIL_UNKNOWN_FORMAT:
      PyErr_SetString(PyExc_RuntimeError, "unknown image format");
      break;
    case THUMBNAIL_JPEG_FAILED:
      raise_jpeg_load_failure(codec_status);
      break;
    case THUMBNAIL_PNG_FAILED:
      raise_png_load_failure(codec_status);
      break;
    case THUMBNAIL_NO_MEMORY:
      PyErr_NoMemory();
      break;
    case THUMBNAIL_TOO_LARGE:
      PyErr_SetString(PyExc_ValueError, "image too large");
      break;
    case THUMBNAIL_SOURCE_FAILED:
      PyErr_SetString(PyExc_RuntimeError, "image error");
      break;
  }
done:
  release_path(&path);
  return result;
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
