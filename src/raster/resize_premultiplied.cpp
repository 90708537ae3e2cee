// The premultiplied resize: rows first into a ring of float rows as wide as
// the output, then each output row from its window of them.
#include "raster/resize_premultiplied.h"

#include <stddef.h>
#include <stdlib.h>

#include "base/alloc.h"
#include "raster/filters.h"
#include "raster/stretch.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Weights of every line of one pass, computed once: the same weights (and
// windows) as the stretch's, untrimmed, so each sum is the stretch's sum.
struct Lines {
  StretchAxis axis;
  int64_t widest;
  float* weights;  // widest per line
  int64_t* lo;
  int64_t* count;
  float* norm;
  void* block;
};

bool lines_init(Lines* l, const Filter* filter, uint32_t in_size, uint32_t out_size) {
  stretch_axis_init(&l->axis, filter, in_size, out_size);
  l->widest = stretch_max_window(l->axis);
  size_t per_line = 0, weights = 0, total = 0;
  if (!checked_mul(static_cast<size_t>(l->widest), sizeof(float), &per_line) ||
      !checked_mul(per_line, out_size, &weights) ||
      !checked_mul(static_cast<size_t>(out_size), 2 * sizeof(int64_t) + sizeof(float), &total) ||
      weights > SIZE_MAX - total) {
    return false;
  }
  l->block = core_malloc(weights + total ? weights + total : 1);
  if (l->block == NULL) return false;
  unsigned char* p = static_cast<unsigned char*>(l->block);
  l->lo = reinterpret_cast<int64_t*>(p);
  l->count = l->lo + out_size;
  l->norm = reinterpret_cast<float*>(l->count + out_size);
  l->weights = l->norm + out_size;
  for (uint32_t i = 0; i < out_size; ++i) {
    LineWeights line;
    stretch_line_weights(l->axis, i, l->weights + static_cast<size_t>(i) * l->widest, &line);
    l->lo[i] = line.lo;
    l->count[i] = line.count;
    l->norm[i] = line.norm;
  }
  return true;
}

// One pixel's four sums over a window: s = s + v[k] * w[k] for k from 0,
// each channel alone. With SSE2 the four channels are the four lanes of
// one vector, each lane the same multiply and add as the loop (no fused
// operation), so both give the same floats.
inline void sum4(const float* const* rows, size_t offset, const float* flat, size_t stride,
                 const float* w, int64_t count, float n, float* out) {
#if defined(__SSE2__)
  __m128 acc = _mm_setzero_ps();
  for (int64_t k = 0; k < count; ++k) {
    const float* v = rows != NULL ? rows[k] + offset : flat + static_cast<size_t>(k) * stride;
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(v), _mm_set1_ps(w[k])));
  }
  _mm_storeu_ps(out, _mm_mul_ps(acc, _mm_set1_ps(n)));
#else
  float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
  for (int64_t k = 0; k < count; ++k) {
    const float* v = rows != NULL ? rows[k] + offset : flat + static_cast<size_t>(k) * stride;
    s0 = s0 + v[0] * w[k];
    s1 = s1 + v[1] * w[k];
    s2 = s2 + v[2] * w[k];
    s3 = s3 + v[3] * w[k];
  }
  out[0] = s0 * n;
  out[1] = s1 * n;
  out[2] = s2 * n;
  out[3] = s3 * n;
#endif
}

inline unsigned char round_byte(float v) {
  v = v + 0.5f;
  if (v < 0.5f) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<unsigned char>(static_cast<int>(v));
}

}  // namespace

ResizeRowsStatus resize_rows_premultiplied(uint32_t in_width, uint32_t in_height,
                                           ResizeRowFill fill, void* context, uint32_t out_width,
                                           uint32_t out_height, uint32_t filter,
                                           unsigned char* out_data) {
  if (filter >= kFilterCount || in_width == 0 || in_height == 0 || out_width == 0 ||
      out_height == 0) {
    return RESIZE_ROWS_NO_MEMORY;
  }
  Lines across, down;
  across.block = down.block = NULL;
  if (!lines_init(&across, kFilterTable[filter], in_width, out_width) ||
      !lines_init(&down, kFilterTable[filter], in_height, out_height)) {
    free(across.block);
    free(down.block);
    return RESIZE_ROWS_NO_MEMORY;
  }
  // The ring holds the widest vertical window of intermediate rows (row j in
  // slot j % slots); windows never move back, so a row is overwritten only
  // once no later window reaches it. Then one input row as delivered and as
  // premultiplied floats, and the window's row table.
  int64_t slots = down.widest < static_cast<int64_t>(in_height) ? down.widest : in_height;
  size_t mid_row = 0, ring = 0, in_bytes = 0, in_floats = 0, table = 0;
  bool sizes = checked_mul(static_cast<size_t>(out_width), 4 * sizeof(float), &mid_row) &&
               checked_mul(mid_row, static_cast<size_t>(slots), &ring) &&
               checked_mul(static_cast<size_t>(in_width), 4, &in_bytes) &&
               checked_mul(in_bytes, sizeof(float), &in_floats) &&
               checked_mul(static_cast<size_t>(slots), sizeof(float*), &table);
  unsigned char* block = NULL;
  if (sizes && ring <= SIZE_MAX - in_floats - in_bytes - table - 64) {
    block = static_cast<unsigned char*>(core_malloc(ring + in_floats + in_bytes + table + 64));
  }
  if (block == NULL) {
    free(across.block);
    free(down.block);
    return RESIZE_ROWS_NO_MEMORY;
  }
  float* mid = reinterpret_cast<float*>(block);
  float* in_row = reinterpret_cast<float*>(block + ring);
  unsigned char* delivered = block + ring + in_floats;
  const float** window = reinterpret_cast<const float**>(
      (reinterpret_cast<uintptr_t>(delivered + in_bytes) + 15) & ~static_cast<uintptr_t>(15));

  ResizeRowsStatus status = RESIZE_ROWS_OK;
  int64_t made = 0;  // intermediate rows made
  const size_t out_floats = static_cast<size_t>(out_width) * 4;
  for (uint32_t j = 0; j < out_height && status == RESIZE_ROWS_OK; ++j) {
    const int64_t lo = down.lo[j], count = down.count[j];
    for (; made < lo + count; ++made) {
      unsigned char* rows[1] = {delivered};
      if (!fill(context, rows, 1)) {
        status = RESIZE_ROWS_SOURCE_FAILED;
        break;
      }
      for (size_t x = 0; x < static_cast<size_t>(in_width); ++x) {
        const float a = static_cast<float>(delivered[4 * x + 3]);
        in_row[4 * x] = static_cast<float>(delivered[4 * x] * delivered[4 * x + 3]);
        in_row[4 * x + 1] = static_cast<float>(delivered[4 * x + 1] * delivered[4 * x + 3]);
        in_row[4 * x + 2] = static_cast<float>(delivered[4 * x + 2] * delivered[4 * x + 3]);
        in_row[4 * x + 3] = a;
      }
      float* h = mid + static_cast<size_t>(made % slots) * out_floats;
      for (uint32_t i = 0; i < out_width; ++i) {
        const float* w = across.weights + static_cast<size_t>(i) * across.widest;
        const float* src = in_row + static_cast<size_t>(across.lo[i]) * 4;
        sum4(NULL, 0, src, 4, w, across.count[i], across.norm[i], h + 4 * static_cast<size_t>(i));
      }
    }
    if (status != RESIZE_ROWS_OK) break;
    for (int64_t k = 0; k < count; ++k) {
      window[k] = mid + static_cast<size_t>((lo + k) % slots) * out_floats;
    }
    const float* w = down.weights + static_cast<size_t>(j) * down.widest;
    const float n = down.norm[j];
    unsigned char* o = out_data + static_cast<size_t>(j) * out_floats;
    for (size_t x = 0; x < out_floats; x += 4) {
      float sums[4];
      sum4(window, x, NULL, 0, w, count, n, sums);
      const float alpha = sums[3];
      const unsigned char a = round_byte(alpha);
      o[x + 3] = a;
      if (a == 0) {
        o[x] = o[x + 1] = o[x + 2] = 0;
      } else {
        o[x] = round_byte(sums[0] / alpha);
        o[x + 1] = round_byte(sums[1] / alpha);
        o[x + 2] = round_byte(sums[2] / alpha);
      }
    }
  }
  free(block);
  free(across.block);
  free(down.block);
  return status;
}
