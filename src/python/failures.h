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

// The exception of a road failure: a file that cannot be opened or read
// raises what open() raises for it (IOError, Python 3 its OSError subclass,
// with errno, strerror and filename); no format of the table: RuntimeError
// "unknown image format: 'x.txt'" (without the name for a buffer, path
// null); "image too large" (ValueError); a source's failure RuntimeError
// "<Format> error: <the library's reason>" ("PNG error: IHDR: CRC error").
PyObject* raise_road_failure(RoadStatus status, const RoadReport& report, const char* path);

// How messages name a format: "JPEG", "PNG", "WebP", "JPEG XL", ...
void format_display_name(const char* name, char* out, size_t size);

#endif
