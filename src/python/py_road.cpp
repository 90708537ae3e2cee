// The thumbnail road's method: thumbnail.
#include "python/pycompat.h"

#include <stdint.h>

#include "python/failures.h"
#include "python/image_dict.h"
#include "python/methods.h"
#include "python/road_results.h"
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
  // The dict, then the size; an image the dict holds is replaced.
  if (!check_road_dict(out_dict) || !check_out_size(width, height)) goto done;

  thread = PyEval_SaveThread();
  status = road_thumbnail(&in, static_cast<uint32_t>(width), static_cast<uint32_t>(height), &image,
                          &report);
  PyEval_RestoreThread(thread);
  result = road_result(out_dict, status, &image, report, false, path_chars(path));
done:
  release_path(&path);
  return result;
}

const char kThumbnailDoc[] =
    "thumbnail(out_dict, path, width, height) -> None\n"
    "\n"
    "Fills out_dict (an image it holds is replaced, its old keys removed) with an\n"
    "upright sRGB preview of the image file at path (any format of the FORMAT_\n"
    "constants, known by its content) that fits width x height, never enlarged:\n"
    "mode \"L\", \"RGB\" or \"RGBA\". A damaged file gives what it holds and a\n"
    "\"warnings\" list (\"JPEG: Premature end of JPEG file\"). Prints nothing.\n"
    "\n"
    "Raises ValueError (a bad dict or size; \"image too large\"), IOError (what\n"
    "open() raises: errno, strerror, filename; under Python 3 FileNotFoundError,\n"
    "IsADirectoryError, PermissionError...), RuntimeError (\"unknown image format:\n"
    "'x.txt'\", \"<Format> error: <reason>\" for a header that cannot be read),\n"
    "MemoryError.";
