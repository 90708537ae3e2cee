// The exceptions of the codec cores' failure statuses: one table per core,
// each message written once.
#ifndef BRIMSEL_FAILURES_H
#define BRIMSEL_FAILURES_H

#include <Python.h>

#include "road/road.h"

// Each sets the exception of a failure status (MemoryError for the status
// of a failed allocation, and for any status the table does not name) and
// returns null.
PyObject* raise_jpeg_load_failure(int status);  // a JpegLoadStatus
PyObject* raise_png_load_failure(int status);   // a PngLoadStatus
PyObject* raise_png_save_failure(int status);   // a PngSaveStatus

// The exception of a road failure: "Could not open file", "unknown image
// format", "image too large" (ValueError), JPEG's and PNG's loaders' own
// messages, and "<Format> error: <reason>" for the other formats.
PyObject* raise_road_failure(RoadStatus status, const RoadReport& report);

#endif
