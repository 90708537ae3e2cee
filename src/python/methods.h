// The py_ functions of the method table, each with its help text, defined
// in the file of its group: py_codecs.cpp (files in and out), py_raster.cpp
// (pixels to pixels), py_road.cpp (the thumbnail road), module.cpp (the
// frame's own two).
#ifndef BRIMSEL_METHODS_H
#define BRIMSEL_METHODS_H

#include <Python.h>

PyObject* py_load_jpeg(PyObject* self, PyObject* args);
PyObject* py_load_png(PyObject* self, PyObject* args);
PyObject* py_save_png(PyObject* self, PyObject* args);
PyObject* py_encode_png(PyObject* self, PyObject* args);
extern const char kLoadJpegDoc[];
extern const char kLoadPngDoc[];
extern const char kSavePngDoc[];
extern const char kEncodePngDoc[];

PyObject* py_resize_image(PyObject* self, PyObject* args);
PyObject* py_convert_image(PyObject* self, PyObject* args);
extern const char kResizeImageDoc[];
extern const char kConvertImageDoc[];

PyObject* py_thumbnail(PyObject* self, PyObject* args);
extern const char kThumbnailDoc[];

// py_images.cpp: the whole image of any format, and the buffer forms.
PyObject* py_load_image(PyObject* self, PyObject* args);
PyObject* py_load_image_buffer(PyObject* self, PyObject* args);
PyObject* py_thumbnail_buffer(PyObject* self, PyObject* args);
extern const char kLoadImageDoc[];
extern const char kLoadImageBufferDoc[];
extern const char kThumbnailBufferDoc[];
// py_threads.cpp: the decode's worker threads.
PyObject* py_set_threads(PyObject* self, PyObject* args);
extern const char kSetThreadsDoc[];

// FORMAT_JPEG = "jpeg" and so on, one per format of the table.
bool add_format_constants(PyObject* module);

#endif
