// Two passes of the one-axis stretch through one intermediate record.
#include "resize.h"

#include <stddef.h>

#include "imaging.h"

void resize_intermediate_size(uint32_t in_width, uint32_t in_height, uint32_t out_width,
                              uint32_t out_height, uint32_t* mid_width, uint32_t* mid_height) {
  uint64_t p = static_cast<uint64_t>(in_width) * out_height;
  uint64_t q = static_cast<uint64_t>(out_width) * in_height;
  if (p >= q) {
    *mid_width = out_width;
    *mid_height = in_height;
  } else {
    *mid_width = in_width;
    *mid_height = out_height;
  }
}

// Both passes always run, even one between records of equal size. Each
// failure releases what exists at that point, the wrapper first.
bool resize_pixels(const char* mode, const unsigned char* in_data, uint32_t in_width,
                   uint32_t in_height, uint32_t out_width, uint32_t out_height, uint32_t filter,
                   ResizeResult* result) {
  // The stretch only reads its input, so the caller's block is borrowed as is.
  Imaging wrapper =
      ImagingNewWithData(mode, in_width, in_height, const_cast<unsigned char*>(in_data));
  if (wrapper == NULL) return false;

  uint32_t mid_width, mid_height;
  resize_intermediate_size(in_width, in_height, out_width, out_height, &mid_width, &mid_height);
  Imaging mid = ImagingNew(wrapper->mode, mid_width, mid_height);
  if (mid == NULL) {
    ImagingDeleteNotData(wrapper);
    return false;
  }
  if (ImagingStretch(mid, wrapper, filter) == NULL) {
    ImagingDeleteNotData(wrapper);
    ImagingDelete(mid);
    return false;
  }
  Imaging out = ImagingNew(wrapper->mode, out_width, out_height);
  if (out == NULL) {
    ImagingDeleteNotData(wrapper);
    ImagingDelete(mid);
    return false;
  }
  if (ImagingStretch(out, mid, filter) == NULL) {
    ImagingDeleteNotData(wrapper);
    ImagingDelete(out);
    ImagingDelete(mid);
    return false;
  }
  ImagingDelete(mid);
  result->data = out->data;
  result->data_size = out->data_size;
  // The output block outlives its record: it goes to the caller's dict.
  ImagingDeleteNotData(wrapper);
  ImagingDeleteNotData(out);
  return true;
}
