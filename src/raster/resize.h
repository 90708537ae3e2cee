// Two-pass resize on plain pointers: the raster core behind resize_image.
#ifndef BRIMSEL_RESIZE_H
#define BRIMSEL_RESIZE_H

#include <stdint.h>

// The pass-order rule: with P = in_width * out_height and Q = out_width *
// in_height as exact 64-bit values, P >= Q resamples the rows first (the
// intermediate is out_width x in_height), else the columns first (in_width x
// out_height). The intermediate is the smaller of the two; equal reductions
// go width first.
bool resize_rows_first(uint32_t in_width, uint32_t in_height, uint32_t out_width,
                       uint32_t out_height);

// The intermediate size that the rule gives.
void resize_intermediate_size(uint32_t in_width, uint32_t in_height, uint32_t out_width,
                              uint32_t out_height, uint32_t* mid_width, uint32_t* mid_height);

struct ResizeResult {
  unsigned char* data;  // malloc'd, data_size bytes; the caller frees it
  int32_t data_size;    // out_width * bytes per pixel * out_height
};

// Resizes the in_width x in_height image of `mode` ("L", "RGB" or "RGBA")
// whose rows lie contiguously at in_data to out_width x out_height, through
// one intermediate image, with the filter index 0..3 for both passes. The
// input is read in place and never written. The records refer to `mode`
// without copying it. On failure the raster core has printed its word,
// everything made here is released, and false is returned.
bool resize_pixels(const char* mode, const unsigned char* in_data, uint32_t in_width,
                   uint32_t in_height, uint32_t out_width, uint32_t out_height, uint32_t filter,
                   ResizeResult* result);

// Hands the resize its input rows in order, top to bottom: each call fills
// the `count` rows that `rows` points at (in_width * bpp bytes each) with
// the next input rows. False stops the resize.
typedef bool (*ResizeRowFill)(void* context, unsigned char* const* rows, uint32_t count);

enum ResizeRowsStatus {
  RESIZE_ROWS_OK = 0,
  RESIZE_ROWS_NO_MEMORY,      // a ring, table or weight buffer could not be had (or bad sizes)
  RESIZE_ROWS_SOURCE_FAILED,  // fill returned false
};

// resize_pixels for an input that comes row by row: the same pass order and
// kernels, so the same bytes, with only a ring of input rows held (a band of
// them, or the widest window of the vertical pass) instead of the whole
// input. bpp is 1, 3 or 4 bytes per pixel; out_data has room for out_width
// x bpp x out_height bytes, rows contiguous. The source may be asked for
// fewer rows than in_height when the last windows end early. Prints
// nothing; everything it made is released on every path.
ResizeRowsStatus resize_rows(int bpp, uint32_t in_width, uint32_t in_height, ResizeRowFill fill,
                             void* context, uint32_t out_width, uint32_t out_height,
                             uint32_t filter, unsigned char* out_data);

#endif
