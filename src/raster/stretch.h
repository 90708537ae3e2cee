// Private to the raster core: the windows and weights of the one-axis
// stretch, their per-call table, and the scalar loops that apply them. Every
// way of running a pass (the scalar loops, the vector kernels, the streaming
// resize) takes its weights from here, so all share one exact computation.
#ifndef BRIMSEL_STRETCH_H
#define BRIMSEL_STRETCH_H

#include <stddef.h>
#include <stdint.h>

#include "raster/filters.h"

// Values fixed for one pass along the stretched axis (single precision).
struct StretchAxis {
  const Filter* filter;
  uint32_t in_size;
  uint32_t out_size;
  float scale;             // in_size / out_size
  float support;           // window radius in input pixels
  float inv_filter_scale;  // 1 / max(1, scale)
};

// The weights of one output line: entry k belongs to input line lo + k.
struct LineWeights {
  int64_t lo;
  int64_t count;  // hi - lo, 0 for an empty window
  float norm;     // 1 / sum of the weights, or 1 when the sum is 0
  const float* weights;
};

// out_size must be at least 1.
void stretch_axis_init(StretchAxis* axis, const Filter* filter, uint32_t in_size,
                       uint32_t out_size);

// The window [*lo, *hi) of output line i and its centre. The window always
// lies inside the input: 0 <= *lo and *hi <= in_size (*hi <= *lo when empty).
// Both ends never decrease as i grows.
void stretch_line_window(const StretchAxis& axis, int64_t i, float* centre, int64_t* lo,
                         int64_t* hi);

// The most entries any output line's window has (at least 1): the size of
// the weight buffer that serves every line of the pass.
int64_t stretch_max_window(const StretchAxis& axis);

// Fills weights (room for stretch_max_window entries) with the weights of
// output line i, and line with its window, its factor and `weights`.
void stretch_line_weights(const StretchAxis& axis, int64_t i, float* weights, LineWeights* line);

// Windows and weights of every output line of one pass, computed once per
// call. Zero weights at either end of a window are dropped: adding a zero
// product leaves a sum that starts from 0 exactly as it was. Each line is
// also laid out over `taps` entries, padded with zero weights, from `start`
// (start + taps never passes the input's end), so that several lines can
// run through one loop of equal length. The trimmed entries
// [first[i], first[i] + count[i]) of a line lie inside its window [lo, hi).
struct StretchTable {
  int64_t in_size;     // input lines along the stretched axis
  int64_t out_size;    // lines in the table
  int64_t taps;        // the widest trimmed window, at least 1
  int64_t widest;      // the widest untrimmed window, at least 1
  int64_t* start;      // per line: the first input line of the padded layout
  int64_t* first;      // per line: the first input line with a non-zero weight
  int32_t* count;      // per line: entries from first to the last non-zero weight
  float* norm;         // per line: the normalising factor
  float* weights;      // per line: taps entries; line i's first weight at
                       // weights[i * taps + (first[i] - start[i])]
  void* block;         // the one allocation behind the arrays
  void* extra;         // the caller's extra bytes in it, 64-byte aligned
};

// Windows above this many lines are not tabled: a table holds out_size
// times the widest window, and a scratch tile grows with it too.
const int64_t kStretchWidestTabled = 4096;

// True when the pass of axis can be tabled: both sizes at most 2^24, the
// input not empty, and windows of at most kStretchWidestTabled lines.
// widest is stretch_max_window(axis).
bool stretch_table_fits(const StretchAxis& axis, int64_t widest);

// Builds the table of a pass that fits (see stretch_table_fits), with
// extra_bytes more in the same allocation for the caller (table->extra).
// Returns false, holding nothing, when the allocation fails.
bool stretch_table_build(const StretchAxis& axis, int64_t widest, size_t extra_bytes,
                         StretchTable* table);
void stretch_table_free(StretchTable* table);

// Line i of a table as the scalar loops read it.
inline LineWeights stretch_table_line(const StretchTable& t, int64_t i) {
  LineWeights line;
  line.lo = t.first[i];
  line.count = t.count[i];
  line.norm = t.norm[i];
  line.weights = t.weights + i * t.taps + (t.first[i] - t.start[i]);
  return line;
}

// v = acc * norm + 0.5 rounded half up and clamped to a byte. Static: each
// file has its own copy, built with that file's instruction set, so that
// the vector kernels' files never lend another file an instruction its
// processor may lack.
static inline unsigned char stretch_clamp_byte(float acc, float norm) {
  float v = acc * norm + 0.5f;
  if (v < 0.5f) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<unsigned char>(static_cast<int>(v));
}

// The scalar loops. Vertical: one output row of row_bytes bytes from the
// line.count rows of its window, window[k] holding input line line.lo + k.
void stretch_vertical_row_scalar(const unsigned char* const* window, const LineWeights& line,
                                 unsigned char* out_row, size_t row_bytes);

// Horizontal: output column i of `height` rows, in_rows[y] to out_rows[y].
// Pixels are pixel_size bytes, of which the first `bands` are filtered.
void stretch_horizontal_column_scalar(const unsigned char* const* in_rows,
                                      unsigned char* const* out_rows, uint32_t height,
                                      uint32_t pixel_size, int32_t bands, int64_t i,
                                      const LineWeights& line);

#endif
