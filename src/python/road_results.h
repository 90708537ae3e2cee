// What the road's methods (thumbnail, load_image and their buffer forms) do
// with a dict and a road's result: the dict they fill, its keys, the
// warnings of a damaged file, and the failure's exception.
#ifndef BRIMSEL_ROAD_RESULTS_H
#define BRIMSEL_ROAD_RESULTS_H

#include <Python.h>

#include "road/road.h"

// The dict check of a method that fills a dict from a file: a dict (the
// output dict's message for anything else). What it holds is replaced.
bool check_road_dict(PyObject* dict);

// After the road, with the lock held: on failure its exception (path names
// the file in the messages; null for a buffer); on success the dict filled
// with "width", "height", "data", "data_size", "mode", with_format's
// "format", and "warnings" (a list of "<Format>: <warning>" texts) when the
// file was damaged. Keys of an image the dict held before that the new one
// does not have ("info", "warnings", "type", ...) are removed; its block
// goes as its owner's last reference does. Takes over the image's block.
PyObject* road_result(PyObject* dict, RoadStatus status, RoadImage* image,
                      const RoadReport& report, bool with_format, const char* path);

#endif
