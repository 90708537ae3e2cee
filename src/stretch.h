// Private to the raster core: the window and weight computation of the
// one-axis stretch, kept apart from the loops that apply the weights so that
// every way of applying them shares the one exact weight computation.
#ifndef BRIMSEL_STRETCH_H
#define BRIMSEL_STRETCH_H

#include <stdint.h>

#include "filters.h"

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
  float* weights;
};

// out_size must be at least 1.
void stretch_axis_init(StretchAxis* axis, const Filter* filter, uint32_t in_size,
                       uint32_t out_size);

// The window [*lo, *hi) of output line i and its centre. The window always
// lies inside the input: 0 <= *lo and *hi <= in_size (*hi <= *lo when empty).
void stretch_line_window(const StretchAxis& axis, int64_t i, float* centre, int64_t* lo,
                         int64_t* hi);

// The most entries any output line's window has (at least 1): the size of
// the weight buffer that serves every line of the pass.
int64_t stretch_max_window(const StretchAxis& axis);

// Fills line->weights (room for stretch_max_window entries) and the other
// fields for output line i.
void stretch_line_weights(const StretchAxis& axis, int64_t i, LineWeights* line);

// v = acc * norm + 0.5 rounded half up and clamped to a byte.
inline unsigned char stretch_clamp_byte(float acc, float norm) {
  float v = acc * norm + 0.5f;
  if (v < 0.5f) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<unsigned char>(static_cast<int>(v));
}

#endif
