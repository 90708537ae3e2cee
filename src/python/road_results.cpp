// The road's methods' dicts and results (see road_results.h).
#include "python/road_results.h"

#include "python/pycompat.h"

#include <stdio.h>
#include <string.h>

#include "python/failures.h"
#include "python/image_dict.h"

namespace {

// The keys any of the module's methods writes for an image.
const char* const kImageKeys[] = {"width", "height", "data", "data_size", "mode",
                                  "format", "warnings", "info", "type", "color_space",
                                  "color_type", "channels", "bit_depth"};

// "<Format>: <text>" for each warning of the report, in the order met.
PyObject* warnings_list(const RoadReport& report) {
  char format[32];
  format_display_name(report.format != NULL ? report.format->name : "", format, sizeof format);
  PyObject* list = PyList_New(report.warning_count);
  if (list == NULL) return NULL;
  for (int i = 0; i < report.warning_count; ++i) {
    char text[kSourceTextSize + 40];
    snprintf(text, sizeof text, "%s: %s", format, report.warnings[i]);
    PyObject* item = new_text(text);
    if (item == NULL) {
      Py_DECREF(list);
      return NULL;
    }
    PyList_SET_ITEM(list, i, item);
  }
  return list;
}

// Removes the image keys that are not among the new items. A refusal (a
// subclass's __delitem__) leaves that key; the image is stored either way.
void remove_stale_keys(PyObject* dict, const DictItem* items, int count) {
  for (const char* key : kImageKeys) {
    bool fresh = false;
    for (int i = 0; i < count; ++i) fresh = fresh || strcmp(items[i].key, key) == 0;
    if (fresh || !has_value(dict, key)) continue;
    PyObject* k = new_key(key);
    if (k == NULL) {
      PyErr_Clear();
      continue;
    }
    int removed = PyDict_CheckExact(dict) ? PyDict_DelItem(dict, k) : PyObject_DelItem(dict, k);
    if (removed != 0) PyErr_Clear();
    Py_DECREF(k);
  }
}

}  // namespace

bool check_road_dict(PyObject* dict) {
  if (PyDict_Check(dict)) return true;
  PyErr_SetString(PyExc_ValueError, "out_dict is not a dict");
  return false;
}

PyObject* road_result(PyObject* dict, RoadStatus status, RoadImage* image,
                      const RoadReport& report, bool with_format, const char* path) {
  if (status != ROAD_OK) return raise_road_failure(status, report, path);
  DictItem items[7] = {
      {"width", new_size(image->width)},
      {"height", new_size(image->height)},
      {"data", NULL},
      {"data_size", new_size(image->data_size)},
      {"mode", new_text(mode_name(image->channels))},
  };
  int count = 5;
  if (with_format) items[count++] = {"format", new_text(report.format->name)};
  if (report.warning_count > 0) items[count++] = {"warnings", warnings_list(report)};
  if (!fill_image_dict(dict, items, count, 2, image->data, image->data_size)) return NULL;
  remove_stale_keys(dict, items, count);
  return Py_BuildValue("");
}
