// The thumbnail road's method: thumbnail.
#include "python/pycompat.h"

#include <stdint.h>

#include "python/failures.h"
#include "python/image_dict.h"
#include "python/methods.h"
#include "road/road.h"

// Reads its arguments, checks them, releases the lock for the road alone,
// and leaves through one exit ("done") with the lock held, where it lets go
// of what it holds.
PyObject* py_thumbnail(PyObject* self, PyObject* args) {
  PyObject* out_dict = NULL;
  PathArg path;
  int width = 0, height = 0;
  if (!parse_path_args(args, &path, "O" PATH_FORMAT "ii", &out_dict, PATH_ARGS(path), &width,
                       &height)) {
    return NULL;
  }
  PyObject* result = NULL;
  RoadImage image;
  RoadReport report;
  RoadStatus status = ROAD_OK;
  PyThreadState* thread = NULL;
  RoadInput in = {path_chars(path), NULL, 0};
  // resize_image's checks of its output dict and size, in its order.
  if (!check_out_dict(out_dict) || !check_out_size(width, height)) goto done;

  thread = PyEval_SaveThread();
  status = road_thumbnail(&in, static_cast<uint32_t>(width), static_cast<uint32_t>(height), &image,
                          &report);
  PyEval_RestoreThread(thread);
  if (status != ROAD_OK) {
    raise_road_failure(status, report);
  } else if (fill_converted_dict(out_dict, image.width, image.height, image.channels,
                                 image.data)) {  // takes over the block
    result = Py_BuildValue("");
  }
done:
  release_path(&path);
  return result;
}

const char kThumbnailDoc[] =
    "thumbnail(out_dict, path, width, height) -> None\n"
    "\n"
    "Fills the empty or freed out_dict with an upright sRGB preview of the image\n"
    "file at path (any format of the FORMAT_ constants, known by its content)\n"
    "that fits width x height, never enlarged: mode \"L\", \"RGB\" or \"RGBA\".\n"
    "Prints nothing.\n"
    "\n"
    "Raises ValueError (a bad dict or size; \"image too large\"), IOError (the\n"
    "file cannot be opened), RuntimeError (\"unknown image format\", the loaders'\n"
    "messages for a broken JPEG or PNG, \"<Format> error: <reason>\" for another\n"
    "format), MemoryError.";
