// Private to the raster core: the vectorised ways of running one stretch
// pass. Each lane of a vector repeats the scalar sequence of one output
// sample (the same products, added in the same order from 0), so every path
// gives the scalar loops' bytes exactly.
#ifndef BRIMSEL_STRETCH_FAST_H
#define BRIMSEL_STRETCH_FAST_H

#include <stddef.h>
#include <stdint.h>

#include "imaging.h"
#include "stretch.h"

// The paths a pass can take. Automatic picks the widest the processor has:
// AVX-512 (F, BW, DQ, VL), else AVX2, else SSE2.
enum StretchPath {
  STRETCH_PATH_AUTO = 0,
  STRETCH_PATH_SCALAR = 1,
  STRETCH_PATH_SSE2 = 2,
  STRETCH_PATH_AVX2 = 3,
  STRETCH_PATH_AVX512 = 4,
};

// Test hook (not exported from the module): makes every later pass take the
// given path. Returns false, changing nothing, for a path this processor
// cannot run.
bool stretch_force_path(int path);

// The path a pass of this call would take.
StretchPath stretch_chosen_path();

// Windows and weights of every output line of one pass, computed once per
// call. Zero weights at either end of a window are dropped: adding a zero
// product leaves a sum that starts from 0 exactly as it was. Each line is
// also laid out over `taps` entries, padded with zero weights, from `start`
// (start + taps never passes the input's end), so that several lines can
// run through one loop of equal length.
struct StretchTable {
  int64_t in_size;     // input lines along the stretched axis
  int64_t taps;        // the widest trimmed window, at least 1
  int64_t* start;      // per line: the first input line of the padded layout
  int64_t* first;      // per line: the first input line with a non-zero weight
  int32_t* count;      // per line: entries from first to the last non-zero weight
  float* norm;         // per line: the normalising factor
  float* weights;      // per line: taps entries; line i's first weight at
                       // weights[i * taps + (first[i] - start[i])]
};

// Kernels of one instruction set. The horizontal kernel reads and writes
// rows through the row tables; bands is 1, 3 or 4 (the pixel size).
struct StretchKernels {
  // Scratch floats the horizontal kernel needs for a table with these taps.
  size_t (*horizontal_scratch)(int bands, int64_t taps);
  void (*horizontal)(const StretchTable& table, int bands, unsigned char* const* in_rows,
                     unsigned char* const* out_rows, uint32_t height, uint32_t out_width,
                     float* scratch, size_t scratch_floats);
  // Scratch floats the vertical kernel needs for windows of up to max_count rows.
  size_t (*vertical_scratch)(int32_t max_count, size_t row_bytes);
  void (*vertical)(const StretchTable& table, int32_t max_count, unsigned char* const* in_rows,
                   unsigned char* const* out_rows, uint32_t out_height, size_t row_bytes,
                   float* scratch, size_t scratch_floats);
};

extern const StretchKernels kStretchSse2;
extern const StretchKernels kStretchAvx2;
extern const StretchKernels kStretchAvx512;

enum StretchFastResult {
  STRETCH_FAST_DONE,       // the output is filled
  STRETCH_FAST_NOT_TAKEN,  // nothing done: the caller runs its scalar loops
  STRETCH_FAST_NO_MEMORY,  // the call's one allocation failed; nothing written
};

// Runs the pass of axis on the vector path when one is chosen and applies
// (not for a forced scalar path, a layout other than "L", "RGB" and "RGBA"
// with 8-bit samples, or an axis beyond 2^24). The table and the scratch
// are one allocation, in place of the scalar path's weight buffer, so a call
// allocates once either way.
StretchFastResult stretch_fast(Imaging out, Imaging in, const StretchAxis& axis, bool vertical);

#endif
