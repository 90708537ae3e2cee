// The one-axis stretch's arithmetic: each output sample is a normalised,
// weighted sum of the input samples in a window around its centre. Every output byte is fixed
// by the order and precision of the operations below: single precision, the
// named steps in double, products rounded before they are added, sums in
// increasing input order starting from 0.
#include "raster/stretch.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"

void stretch_axis_init(StretchAxis* axis, const Filter* filter, uint32_t in_size,
                       uint32_t out_size) {
  axis->filter = filter;
  axis->in_size = in_size;
  axis->out_size = out_size;
  float scale = static_cast<float>(in_size) / static_cast<float>(out_size);
  float filter_scale = scale < 1.0f ? 1.0f : scale;
  // An enlarged axis uses a radius of half an input pixel whatever the filter.
  axis->support = scale < 1.0f ? 0.5f * filter_scale : filter->support * filter_scale;
  axis->scale = scale;
  axis->inv_filter_scale = 1.0f / filter_scale;
}

void stretch_line_window(const StretchAxis& axis, int64_t i, float* centre, int64_t* lo,
                         int64_t* hi) {
  float c = static_cast<float>((static_cast<double>(i) + 0.5) * static_cast<double>(axis.scale));
  float lo_f = floorf(c - axis.support);
  if (lo_f < 0.0f) lo_f = 0.0f;
  float hi_f = ceilf(c + axis.support);
  float in_f = static_cast<float>(axis.in_size);
  if (hi_f > in_f) hi_f = in_f;
  int64_t l = static_cast<int64_t>(lo_f);
  int64_t h = static_cast<int64_t>(hi_f);
  // Above 2^24 the input size itself rounds in single precision, possibly up
  // past the last line; the exact bound keeps the window inside the input.
  // Below that this changes nothing.
  if (h > static_cast<int64_t>(axis.in_size)) h = axis.in_size;
  *centre = c;
  *lo = l;
  *hi = h;
}

int64_t stretch_max_window(const StretchAxis& axis) {
  int64_t widest = 1;
  for (int64_t i = 0; i < axis.out_size; ++i) {
    float c;
    int64_t lo, hi;
    stretch_line_window(axis, i, &c, &lo, &hi);
    if (hi - lo > widest) widest = hi - lo;
  }
  return widest;
}

namespace {

// The weight of a window entry that lies d from the line's centre (input
// minus output): the only place the kernel is called.
inline float entry_weight(const StretchAxis& axis, float d) {
  float ss = axis.inv_filter_scale;
  float arg = static_cast<float>((static_cast<double>(d) + 0.5) * static_cast<double>(ss));
  return axis.filter->function(arg) * ss;
}

}  // namespace

void stretch_line_weights(const StretchAxis& axis, int64_t i, float* w, LineWeights* line) {
  float centre;
  int64_t lo, hi;
  stretch_line_window(axis, i, &centre, &lo, &hi);
  float sum = 0.0f;
  for (int64_t j = lo; j < hi; ++j) {
    float weight = entry_weight(axis, static_cast<float>(j) - centre);
    w[j - lo] = weight;
    sum = sum + weight;
  }
  line->lo = lo;
  line->count = hi > lo ? hi - lo : 0;
  line->norm = sum == 0.0f ? 1.0f : 1.0f / sum;
  line->weights = w;
}

namespace {

size_t align_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

}  // namespace

bool stretch_table_fits(const StretchAxis& axis, int64_t widest) {
  // The window arithmetic holds these sizes exactly in single precision.
  return axis.in_size != 0 && axis.in_size <= (1u << 24) && axis.out_size <= (1u << 24) &&
         widest <= kStretchWidestTabled;
}

bool stretch_table_build(const StretchAxis& axis, int64_t widest, size_t extra_bytes,
                         StretchTable* table) {
  const int64_t out_size = axis.out_size;
  // Every window's weights first, at the widest window's stride, trimmed;
  // then packed down to the widest trimmed window. Both sizes are at most
  // 2^24 and 2^12, so no product below overflows.
  const size_t lines = static_cast<size_t>(out_size);
  const size_t wide_floats = lines * static_cast<size_t>(widest);
  const size_t arrays = align_up(lines * (2 * sizeof(int64_t) + sizeof(int32_t) + sizeof(float)), 64);
  const size_t floats = align_up((wide_floats + 2 * static_cast<size_t>(widest)) * sizeof(float), 64);
  if (extra_bytes > SIZE_MAX - arrays - floats - 128) return false;
  const size_t extra = align_up(extra_bytes, 64);
  unsigned char* block = static_cast<unsigned char*>(core_malloc(extra + arrays + floats + 64));
  if (block == NULL) return false;
  table->block = block;
  // The caller's bytes first, then the arrays, each 64-byte aligned.
  unsigned char* base = reinterpret_cast<unsigned char*>(align_up(reinterpret_cast<uintptr_t>(block), 64));
  table->extra = base;
  base += extra;
  unsigned char* p = base;
  table->start = reinterpret_cast<int64_t*>(p);
  p += lines * sizeof(int64_t);
  table->first = reinterpret_cast<int64_t*>(p);
  p += lines * sizeof(int64_t);
  table->count = reinterpret_cast<int32_t*>(p);
  p += lines * sizeof(int32_t);
  table->norm = reinterpret_cast<float*>(p);
  table->weights = reinterpret_cast<float*>(base + arrays);
  float* line_buffer = table->weights + wide_floats;

  // Lines whose entries lie at the same offsets from their centres as the
  // previous line's (every interior line when the scale is a whole number)
  // have its weights and factor: the kernel depends on nothing else. Each
  // line's offsets are kept in `offsets` for the next line to compare.
  float* offsets = line_buffer + widest;
  int64_t offsets_count = -1;
  LineWeights line;
  line.norm = 1.0f;
  int64_t taps = 1;
  for (int64_t i = 0; i < out_size; ++i) {
    float centre;
    int64_t lo, hi;
    stretch_line_window(axis, i, &centre, &lo, &hi);
    const int64_t count = hi > lo ? hi - lo : 0;
    bool same = count == offsets_count;
    for (int64_t k = 0; k < count; ++k) {
      float d = static_cast<float>(lo + k) - centre;
      if (same && d != offsets[k]) same = false;
      offsets[k] = d;
    }
    offsets_count = count;
    line.lo = lo;
    line.count = count;
    if (!same) {
      float sum = 0.0f;
      for (int64_t k = 0; k < count; ++k) {
        float weight = entry_weight(axis, offsets[k]);
        line_buffer[k] = weight;
        sum = sum + weight;
      }
      line.norm = sum == 0.0f ? 1.0f : 1.0f / sum;
    }
    int64_t a = 0, b = line.count;
    while (a < b && line_buffer[a] == 0.0f) ++a;
    while (b > a && line_buffer[b - 1] == 0.0f) --b;
    table->first[i] = line.lo + a;
    table->count[i] = static_cast<int32_t>(b - a);
    table->norm[i] = line.norm;
    memcpy(table->weights + i * widest, line_buffer + a, static_cast<size_t>(b - a) * sizeof(float));
    if (b - a > taps) taps = b - a;
  }
  // Pack to `taps` entries per line, in increasing order (the new place of a
  // line never lies after its old one), with zero weights around each window.
  const int64_t in_size = axis.in_size;
  float* staging = line_buffer;
  for (int64_t i = 0; i < out_size; ++i) {
    int64_t n = table->count[i];
    int64_t s = table->first[i];
    if (n == 0) s = 0;
    if (s + taps > in_size) s = in_size - taps;
    table->start[i] = s;
    if (n == 0) table->first[i] = s;
    memcpy(staging, table->weights + i * widest, static_cast<size_t>(n) * sizeof(float));
    float* row = table->weights + i * taps;
    int64_t off = table->first[i] - s;
    for (int64_t t = 0; t < taps; ++t) row[t] = 0.0f;
    memcpy(row + off, staging, static_cast<size_t>(n) * sizeof(float));
  }
  table->taps = taps;
  table->widest = widest;
  table->in_size = in_size;
  table->out_size = out_size;
  return true;
}

void stretch_table_free(StretchTable* table) {
  free(table->block);
  table->block = NULL;
  table->extra = NULL;
}

// Vertical: every byte of the row is filtered on its own down its column.
// The bytes of a stretch of the row are carried along together (input row
// outermost) so that each input row is read in order; each byte still
// starts from 0 and adds its products in increasing j.
void stretch_vertical_row_scalar(const unsigned char* const* window, const LineWeights& line,
                                 unsigned char* out_row, size_t row_bytes) {
  const size_t kSpan = 256;
  float acc[kSpan];
  for (size_t start = 0; start < row_bytes; start += kSpan) {
    size_t n = row_bytes - start < kSpan ? row_bytes - start : kSpan;
    for (size_t b = 0; b < n; ++b) acc[b] = 0.0f;
    for (int64_t k = 0; k < line.count; ++k) {
      const unsigned char* src = window[k] + start;
      float w = line.weights[k];
      for (size_t b = 0; b < n; ++b) acc[b] = acc[b] + static_cast<float>(src[b]) * w;
    }
    for (size_t b = 0; b < n; ++b) out_row[start + b] = stretch_clamp_byte(acc[b], line.norm);
  }
}

namespace {

// Horizontal, output column i of a grey image: one sample per row.
void horizontal_column_grey(const unsigned char* const* in_rows, unsigned char* const* out_rows,
                            uint32_t height, int64_t i, const LineWeights& line) {
  for (uint32_t y = 0; y < height; ++y) {
    const unsigned char* src = in_rows[y] + line.lo;
    float acc = 0.0f;
    for (int64_t k = 0; k < line.count; ++k) acc = acc + static_cast<float>(src[k]) * line.weights[k];
    out_rows[y][i] = stretch_clamp_byte(acc, line.norm);
  }
}

// Horizontal, output column i of an "RGB" or "RGBA" image: each band is its
// own sum with the same weights (alpha too; colour is not weighted by it).
// The bands of one pixel run side by side in named sums, which keeps them in
// registers and changes no band's sequence of operations.
template <int kBands>
void horizontal_column_bands(const unsigned char* const* in_rows, unsigned char* const* out_rows,
                             uint32_t height, int64_t i, const LineWeights& line) {
  static_assert(kBands == 3 || kBands == 4, "three or four bands");
  for (uint32_t y = 0; y < height; ++y) {
    const unsigned char* src = in_rows[y] + line.lo * kBands;
    unsigned char* dst = out_rows[y] + static_cast<size_t>(i) * kBands;
    float acc0 = 0.0f, acc1 = 0.0f, acc2 = 0.0f, acc3 = 0.0f;
    for (int64_t k = 0; k < line.count; ++k) {
      const unsigned char* p = src + k * kBands;
      float w = line.weights[k];
      acc0 = acc0 + static_cast<float>(p[0]) * w;
      acc1 = acc1 + static_cast<float>(p[1]) * w;
      acc2 = acc2 + static_cast<float>(p[2]) * w;
      if (kBands == 4) acc3 = acc3 + static_cast<float>(p[3]) * w;
    }
    dst[0] = stretch_clamp_byte(acc0, line.norm);
    dst[1] = stretch_clamp_byte(acc1, line.norm);
    dst[2] = stretch_clamp_byte(acc2, line.norm);
    if (kBands == 4) dst[3] = stretch_clamp_byte(acc3, line.norm);
  }
}

// Any other layout (a record whose fields a native caller set by hand):
// band by band, pixel_size bytes apart.
void horizontal_column_any(const unsigned char* const* in_rows, unsigned char* const* out_rows,
                           uint32_t height, uint32_t pixel_size, int32_t bands, int64_t i,
                           const LineWeights& line) {
  for (uint32_t y = 0; y < height; ++y) {
    const unsigned char* src = in_rows[y] + line.lo * pixel_size;
    unsigned char* dst = out_rows[y] + static_cast<size_t>(i) * pixel_size;
    for (int32_t b = 0; b < bands; ++b) {
      float acc = 0.0f;
      for (int64_t k = 0; k < line.count; ++k) {
        acc = acc + static_cast<float>(src[k * pixel_size + b]) * line.weights[k];
      }
      dst[b] = stretch_clamp_byte(acc, line.norm);
    }
  }
}

}  // namespace

void stretch_horizontal_column_scalar(const unsigned char* const* in_rows,
                                      unsigned char* const* out_rows, uint32_t height,
                                      uint32_t pixel_size, int32_t bands, int64_t i,
                                      const LineWeights& line) {
  if (pixel_size == 1 && bands == 1) {
    horizontal_column_grey(in_rows, out_rows, height, i, line);
  } else if (pixel_size == 3 && bands == 3) {
    horizontal_column_bands<3>(in_rows, out_rows, height, i, line);
  } else if (pixel_size == 4 && bands == 4) {
    horizontal_column_bands<4>(in_rows, out_rows, height, i, line);
  } else {
    horizontal_column_any(in_rows, out_rows, height, pixel_size, bands, i, line);
  }
}
