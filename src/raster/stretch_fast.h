// Private to the raster core: the vectorised ways of running one stretch
// pass. Each lane of a vector repeats the scalar sequence of one output
// sample (the same products, added in the same order from 0), so every path
// gives the scalar loops' bytes exactly.
#ifndef BRIMSEL_STRETCH_FAST_H
#define BRIMSEL_STRETCH_FAST_H

#include <stddef.h>
#include <stdint.h>

#include "raster/imaging.h"
#include "raster/stretch.h"

// The paths a pass can take: the scalar loops, or the kernels of one
// instruction set. Automatic picks the most preferred set this processor
// can run (stretch_fast.cpp keeps the table of sets).
enum StretchPath {
  STRETCH_PATH_AUTO = 0,
  STRETCH_PATH_SCALAR = 1,
  STRETCH_PATH_SSE2 = 2,
  STRETCH_PATH_AVX2 = 3,
  STRETCH_PATH_AVX512 = 4,
  STRETCH_PATH_NEON = 5,
  STRETCH_PATH_COUNT = 6,  // one past the last path
};

// Test hook (not exported from the module): makes every later pass take the
// given path. Returns false, changing nothing, for a path this build or
// this processor cannot run.
bool stretch_force_path(int path);

// The path a pass of this call would take.
StretchPath stretch_chosen_path();

// The path's short name ("scalar", "sse2", ...), or "?" outside the enum.
const char* stretch_path_name(int path);

// Why this build on this processor cannot run the path, or null when it
// can (the scalar and automatic paths always can).
const char* stretch_path_unavailable(int path);
inline bool stretch_path_available(int path) { return stretch_path_unavailable(path) == NULL; }

// Which output columns of a table the horizontal kernel sums in registers
// (the ring, [lo, hi) in `slots` slots; slots 0: none, every column goes
// through the tile). It depends only on the table, the bands and the
// output width: a caller makes it once per table (horizontal_plan) and
// passes it to every call of `horizontal` over that table.
struct StretchHorizontalPlan {
  int64_t slots;
  int64_t lo, hi;
};

// Kernels of one instruction set; bands is 1, 3 or 4 (the pixel size).
// Rows are reached through row tables and may lie anywhere.
struct StretchKernels {
  // Rows per call of `horizontal` that it runs fastest with (at most
  // kStretchMaxBandRows), for "RGB" and "RGBA" and for "L"; the streaming
  // resize makes its rows that many at a time.
  int band_rows;
  int grey_band_rows;
  // Scratch floats the horizontal kernel needs for a table with these taps.
  size_t (*horizontal_scratch)(int bands, int64_t taps);
  void (*horizontal_plan)(const StretchTable& table, int bands, uint32_t out_width,
                          StretchHorizontalPlan* plan);
  // Every output column of `height` rows, in_rows[y] to out_rows[y]. The
  // streaming resize calls it on bands of a few rows with one scratch for
  // all of them: nothing in the scratch survives from one call to the next.
  void (*horizontal)(const StretchTable& table, const StretchHorizontalPlan& plan, int bands,
                     const unsigned char* const* in_rows, unsigned char* const* out_rows,
                     uint32_t height, uint32_t out_width, float* scratch, size_t scratch_floats);
  // One output row of row_bytes bytes from the `count` rows of its window:
  // byte b is acc = 0, acc = acc + (float)window[k][b] * weights[k] for k
  // from 0, then the rounding and clamp with norm. count may be 0.
  void (*vertical_row)(const unsigned char* const* window, const float* weights, int32_t count,
                       float norm, unsigned char* out_row, size_t row_bytes);
  // A whole vertical pass (ImagingStretch), converting each input row once.
  // Scratch floats the vertical kernel needs for windows of up to max_count rows.
  size_t (*vertical_scratch)(int32_t max_count, size_t row_bytes);
  void (*vertical)(const StretchTable& table, int32_t max_count, const unsigned char* const* in_rows,
                   unsigned char* const* out_rows, uint32_t out_height, size_t row_bytes,
                   float* scratch, size_t scratch_floats);
  // Two output rows at once, each byte converted once for both: window[k]
  // is input line lo + k; row r (0, 1) has the count_r[r] rows from lo_r[r]
  // (lo <= lo_r[r]; an empty window may start anywhere in the others'), the
  // weights w_r[r] and the factor norm_r[r], and goes to out_r[r]. Each
  // byte of each row is exactly what vertical_row gives it.
  void (*vertical_row_pair)(const unsigned char* const* window, int64_t lo, const int64_t* lo_r,
                            const int32_t* count_r, const float* const* w_r,
                            const float* norm_r, unsigned char* const* out_r, size_t row_bytes);
};

const int kStretchMaxBandRows = 32;

// Each set's kernels, defined in its own file (stretch_kernels.h says how).
extern const StretchKernels kStretchSse2;
extern const StretchKernels kStretchAvx2;
extern const StretchKernels kStretchAvx512;
extern const StretchKernels kStretchNeon;

// The kernels of the path chosen for this call, or null when it is the
// scalar one.
const StretchKernels* stretch_fast_kernels();

// The kernels' bands for in's layout (1, 3 or 4), or 0 when its layout is
// none of "L", "RGB" and "RGBA" with 8-bit samples.
int stretch_fast_bands(Imaging in);

// Asks for huge pages over the whole pages of a large block that is about
// to be written from end to end: only the paging policy changes.
void stretch_advise_huge_pages(unsigned char* data, size_t bytes);

#endif
