// The two-pass resize, streamed: the second pass takes its lines from a few
// rows of the intermediate, made by the first pass as they are needed.
#include "raster/resize.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "base/alloc.h"
#include "raster/filters.h"
#include "raster/imaging.h"
#include "raster/stretch.h"
#include "raster/stretch_fast.h"

bool resize_rows_first(uint32_t in_width, uint32_t in_height, uint32_t out_width,
                       uint32_t out_height) {
  return static_cast<uint64_t>(in_width) * out_height >= static_cast<uint64_t>(out_width) * in_height;
}

void resize_intermediate_size(uint32_t in_width, uint32_t in_height, uint32_t out_width,
                              uint32_t out_height, uint32_t* mid_width, uint32_t* mid_height) {
  if (resize_rows_first(in_width, in_height, out_width, out_height)) {
    *mid_width = out_width;
    *mid_height = in_height;
  } else {
    *mid_width = in_width;
    *mid_height = out_height;
  }
}

namespace {

// Rows per band on the scalar path.
const int kScalarBandRows = 8;

// One pass of the resize: its axis and, for every line, its weights, from
// the table when the pass can be tabled, else computed line by line into a
// buffer of the widest window.
struct Pass {
  StretchAxis axis;
  int64_t widest;
  bool tabled;
  StretchTable table;
  float* weights;
};

// The pass's axis and widest window.
void pass_axis(Pass* pass, const Filter* filter, uint32_t in_size, uint32_t out_size) {
  stretch_axis_init(&pass->axis, filter, in_size, out_size);
  pass->widest = stretch_max_window(pass->axis);
  pass->tabled = stretch_table_fits(pass->axis, pass->widest);
  pass->table.block = NULL;
  pass->table.extra = NULL;
  pass->weights = NULL;
}

// Its table, with extra_bytes for the caller, or its weight buffer.
bool pass_init(Pass* pass, size_t extra_bytes) {
  if (pass->tabled) return stretch_table_build(pass->axis, pass->widest, extra_bytes, &pass->table);
  size_t bytes = 0;
  if (!checked_mul(static_cast<size_t>(pass->widest), sizeof(float), &bytes)) return false;
  pass->weights = static_cast<float*>(core_malloc(bytes));
  return pass->weights != NULL;
}

void pass_free(Pass* pass) {
  stretch_table_free(&pass->table);
  free(pass->weights);
  pass->weights = NULL;
}

LineWeights pass_line(const Pass& pass, int64_t i) {
  if (pass.tabled) return stretch_table_line(pass.table, i);
  LineWeights line;
  stretch_line_weights(pass.axis, i, pass.weights, &line);
  return line;
}

// What both orders share: the two passes, the kernels (null: the scalar
// loops, also for a pass that is not tabled) and the horizontal scratch.
struct Streamer {
  Pass across;  // in_width -> out_width, along the rows
  Pass down;    // in_height -> out_height, along the columns
  const StretchKernels* kernels;
  int bpp;
  int band_rows;  // rows the horizontal pass makes per call
  uint32_t out_width;
  StretchHorizontalPlan plan;  // the horizontal kernel's, for across.table
  float* scratch;
  size_t scratch_floats;
};

// The horizontal pass over `rows` rows, in_rows[y] to out_rows[y].
void horizontal_band(const Streamer& s, const unsigned char* const* in_rows,
                     unsigned char* const* out_rows, uint32_t rows) {
  if (s.kernels != NULL && s.across.tabled) {
    s.kernels->horizontal(s.across.table, s.plan, s.bpp, in_rows,
                          out_rows, rows, s.out_width, s.scratch, s.scratch_floats);
    return;
  }
  for (int64_t i = 0; i < s.out_width; ++i) {
    LineWeights line = pass_line(s.across, i);
    stretch_horizontal_column_scalar(in_rows, out_rows, rows, s.bpp, s.bpp, i, line);
  }
}

// Output line i of the vertical pass from the rows of its window.
void vertical_row(const Streamer& s, const unsigned char* const* window, const LineWeights& line,
                  unsigned char* out_row, size_t row_bytes) {
  if (s.kernels != NULL && s.down.tabled) {
    s.kernels->vertical_row(window, line.weights, static_cast<int32_t>(line.count), line.norm,
                            out_row, row_bytes);
  } else {
    stretch_vertical_row_scalar(window, line, out_row, row_bytes);
  }
}

// Where the passes take the input rows from: the whole image's row table,
// or a source that hands them over in order, top to bottom, into a ring of
// `slot_count` rows (row j in slot j % slot_count). The passes ask for rows
// in windows whose both ends never move back, and never for more rows at
// once than the ring holds, so every row is had from the source once.
struct RowInput {
  unsigned char* const* table;  // every input row, or null: rows come from fill
  ResizeRowFill fill;
  void* context;
  size_t row_bytes;
  unsigned char* block;  // the ring's rows, then its slot table
  unsigned char** slots;
  int64_t slot_count;
  int64_t had;  // rows had from the source so far
  bool failed;  // the source refused a row
};

// A ring of `rows` input rows, when they come from a source.
bool input_ring(RowInput* in, int64_t rows, uint32_t in_height) {
  if (in->table != NULL) return true;
  if (rows > in_height) rows = in_height;
  if (rows < 1) rows = 1;
  size_t ring_bytes = 0, table_bytes = 0;
  if (!checked_mul(static_cast<size_t>(rows), in->row_bytes, &ring_bytes) ||
      !checked_mul(static_cast<size_t>(rows), sizeof(unsigned char*), &table_bytes) ||
      ring_bytes > SIZE_MAX - table_bytes) {
    return false;
  }
  in->block = static_cast<unsigned char*>(core_malloc(table_bytes + ring_bytes));
  if (in->block == NULL) return false;
  in->slots = reinterpret_cast<unsigned char**>(in->block);
  unsigned char* ring = in->block + table_bytes;
  for (int64_t k = 0; k < rows; ++k) in->slots[k] = ring + static_cast<size_t>(k) * in->row_bytes;
  in->slot_count = rows;
  return true;
}

// Input rows [start, start + count) as a row table: the image's own, or
// `window` pointed at the ring after the source has filled what was
// missing. Null when the source refused a row.
const unsigned char* const* input_rows(RowInput* in, int64_t start, int64_t count,
                                       const unsigned char** window) {
  if (in->table != NULL) return in->table + start;
  for (; in->had < start + count; ++in->had) {
    unsigned char* row = in->slots[in->had % in->slot_count];
    if (!in->fill(in->context, &row, 1)) {
      in->failed = true;
      return NULL;
    }
  }
  for (int64_t k = 0; k < count; ++k) window[k] = in->slots[(start + k) % in->slot_count];
  return window;
}

// Rows first: the intermediate is out_width x in_height. Its rows live in a
// ring of `slots` rows, row j in slot j % slots, made by the horizontal pass
// a band of band_rows rows at a time when an output row's window first
// reaches them, each exactly as it would be in a whole intermediate record.
// Windows never move back (both ends grow with the line), so every row is
// made once. Output rows are read in pairs on the vector path: a pair needs
// the rows from the first window's start to the second window's end, at
// most `span` rows. A band made for a pair ends at most band_rows - 1 rows
// past the pair's end, so with slots >= span + band_rows - 1 it overwrites
// only rows before the pair's first window, which no later window reaches.
bool rows_first(const Streamer& s, RowInput* in, uint32_t in_height,
                unsigned char* const* out_rows, uint32_t out_height) {
  const size_t row_bytes = static_cast<size_t>(s.out_width) * s.bpp;
  // On the vector path output rows go in pairs, each pair over both windows:
  // the ring then has to hold the span from one row's window start to the
  // next row's window end.
  const bool pairs = s.kernels != NULL && s.down.tabled && out_height > 1;
  int64_t span = s.down.widest;
  if (pairs) {
    float centre;
    int64_t lo, hi, next_lo, next_hi;
    stretch_line_window(s.down.axis, 0, &centre, &lo, &hi);
    for (uint32_t i = 1; i < out_height; ++i) {
      stretch_line_window(s.down.axis, i, &centre, &next_lo, &next_hi);
      if (next_hi - lo > span) span = next_hi - lo;
      lo = next_lo;
    }
  }
  int64_t slots = span + s.band_rows - 1;
  if (slots > in_height) slots = in_height;
  if (slots < 1) slots = 1;
  // The slot table and the window, then the ring.
  size_t ring_bytes = 0, pointer_bytes = 0;
  if (!checked_mul(static_cast<size_t>(slots), row_bytes, &ring_bytes) ||
      !checked_mul(static_cast<size_t>(slots) + static_cast<size_t>(span), sizeof(unsigned char*),
                   &pointer_bytes) ||
      ring_bytes > SIZE_MAX - pointer_bytes) {
    return false;
  }
  unsigned char* block = static_cast<unsigned char*>(core_malloc(pointer_bytes + ring_bytes));
  if (block == NULL) return false;
  unsigned char** slot_rows = reinterpret_cast<unsigned char**>(block);
  const unsigned char** window = const_cast<const unsigned char**>(slot_rows + slots);
  unsigned char* ring = block + pointer_bytes;
  for (int64_t k = 0; k < slots; ++k) slot_rows[k] = ring + static_cast<size_t>(k) * row_bytes;

  // A band of input rows at a time from a source.
  if (!input_ring(in, s.band_rows, in_height)) {
    free(block);
    return false;
  }
  int64_t made = 0;  // intermediate rows made so far
  // Makes every intermediate row before `end`, a band at a time.
  auto make_rows = [&](int64_t end) {
    while (made < end) {
      int64_t left = static_cast<int64_t>(in_height) - made;
      uint32_t rows = static_cast<uint32_t>(left < s.band_rows ? left : s.band_rows);
      unsigned char* band[kStretchMaxBandRows];
      const unsigned char* in_band[kStretchMaxBandRows];
      for (uint32_t r = 0; r < rows; ++r) band[r] = slot_rows[(made + r) % slots];
      const unsigned char* const* in_rows = input_rows(in, made, rows, in_band);
      if (in_rows == NULL) return false;
      horizontal_band(s, in_rows, band, rows);
      made += rows;
    }
    return true;
  };
  bool ok = true;
  uint32_t i = 0;
  if (pairs) {
    for (; ok && i + 1 < out_height; i += 2) {
      LineWeights line[2] = {pass_line(s.down, i), pass_line(s.down, i + 1)};
      // An empty window takes the other's start, so that lo bounds both.
      if (line[0].count == 0) line[0].lo = line[1].lo;
      if (line[1].count == 0) line[1].lo = line[0].lo;
      const int64_t lo = line[0].lo < line[1].lo ? line[0].lo : line[1].lo;
      const int64_t e0 = line[0].lo + line[0].count, e1 = line[1].lo + line[1].count;
      const int64_t end = e0 > e1 ? e0 : e1;
      if (!(ok = make_rows(end))) break;
      for (int64_t j = lo; j < end; ++j) window[j - lo] = slot_rows[j % slots];
      const int64_t lo_r[2] = {line[0].lo, line[1].lo};
      const int32_t count_r[2] = {static_cast<int32_t>(line[0].count),
                                  static_cast<int32_t>(line[1].count)};
      const float* w_r[2] = {line[0].weights, line[1].weights};
      const float norm_r[2] = {line[0].norm, line[1].norm};
      unsigned char* out_r[2] = {out_rows[i], out_rows[i + 1]};
      s.kernels->vertical_row_pair(window, lo, lo_r, count_r, w_r, norm_r, out_r, row_bytes);
    }
  }
  for (; ok && i < out_height; ++i) {
    LineWeights line = pass_line(s.down, i);
    if (!(ok = make_rows(line.lo + line.count))) break;
    for (int64_t k = 0; k < line.count; ++k) window[k] = slot_rows[(line.lo + k) % slots];
    vertical_row(s, window, line, out_rows[i], row_bytes);
  }
  free(block);
  return ok;
}

// Columns first: the intermediate is in_width x out_height, and each of its
// rows feeds exactly one output row. A band of them is made by the vertical
// pass straight from the input rows, then brought to the output width.
bool columns_first(const Streamer& s, RowInput* in, uint32_t in_width, uint32_t in_height,
                   unsigned char* const* out_rows, uint32_t out_height) {
  const size_t row_bytes = static_cast<size_t>(in_width) * s.bpp;
  const uint32_t band_rows = static_cast<uint32_t>(s.band_rows);
  // The band, then (rows from a source) a window table of the widest window.
  size_t bytes = 0, window_bytes = 0;
  const size_t window_count = in->table != NULL ? 0 : static_cast<size_t>(s.down.widest);
  if (!checked_mul(row_bytes, band_rows, &bytes) ||
      !checked_mul(window_count, sizeof(unsigned char*), &window_bytes) ||
      bytes > SIZE_MAX - window_bytes) {
    return false;
  }
  unsigned char* block = static_cast<unsigned char*>(core_malloc(window_bytes + bytes));
  if (block == NULL) return false;
  const unsigned char** window = reinterpret_cast<const unsigned char**>(block);
  unsigned char* band[kStretchMaxBandRows];
  for (uint32_t r = 0; r < band_rows; ++r) band[r] = block + window_bytes + r * row_bytes;
  // Each window at once from a source.
  bool ok = input_ring(in, s.down.widest, in_height);
  for (uint32_t i0 = 0; ok && i0 < out_height; i0 += band_rows) {
    uint32_t rows = out_height - i0 < band_rows ? out_height - i0 : band_rows;
    for (uint32_t r = 0; ok && r < rows; ++r) {
      LineWeights line = pass_line(s.down, i0 + r);
      const unsigned char* const* in_rows = input_rows(in, line.lo, line.count, window);
      ok = in_rows != NULL;
      if (ok) vertical_row(s, in_rows, line, band[r], row_bytes);
    }
    if (ok) horizontal_band(s, band, out_rows + i0, rows);
  }
  free(block);
  return ok;
}

// Both passes from `in` into out_rows (out_width x out_height, both at
// least 1), in the order of the pass-order rule. False when memory runs out
// or the source refuses a row (in->failed); everything made here is
// released either way.
bool run_passes(int bpp, RowInput* in, uint32_t in_width, uint32_t in_height,
                unsigned char* const* out_rows, uint32_t out_width, uint32_t out_height,
                uint32_t filter) {
  Streamer s;
  s.bpp = bpp;
  s.out_width = out_width;
  s.kernels = stretch_fast_kernels();
  s.band_rows = s.kernels == NULL ? kScalarBandRows
                : s.bpp == 1      ? s.kernels->grey_band_rows
                                  : s.kernels->band_rows;
  if (s.band_rows < 1 || s.band_rows > kStretchMaxBandRows) s.band_rows = kScalarBandRows;
  s.scratch = NULL;
  s.scratch_floats = 0;
  pass_axis(&s.across, kFilterTable[filter], in_width, out_width);
  pass_axis(&s.down, kFilterTable[filter], in_height, out_height);
  // The horizontal kernel's scratch shares the allocation of its table;
  // the widest window bounds the table's taps that size it.
  size_t scratch_bytes = 0;
  if (s.kernels != NULL && s.across.tabled) {
    s.scratch_floats = s.kernels->horizontal_scratch(s.bpp, s.across.widest);
    if (!checked_mul(s.scratch_floats, sizeof(float), &scratch_bytes)) scratch_bytes = SIZE_MAX;
  }
  bool across = pass_init(&s.across, scratch_bytes);
  bool down = across && pass_init(&s.down, 0);
  bool ok = across && down;
  if (ok && s.kernels != NULL && s.across.tabled) {
    s.scratch = static_cast<float*>(s.across.table.extra);
    s.kernels->horizontal_plan(s.across.table, s.bpp, out_width, &s.plan);
  }
  if (ok) {
    in->row_bytes = static_cast<size_t>(in_width) * bpp;
    if (resize_rows_first(in_width, in_height, out_width, out_height)) {
      ok = rows_first(s, in, in_height, out_rows, out_height);
    } else {
      ok = columns_first(s, in, in_width, in_height, out_rows, out_height);
    }
    free(in->block);
    in->block = NULL;
  }
  if (down) pass_free(&s.down);
  if (across) pass_free(&s.across);
  return ok;
}

RowInput row_input(unsigned char* const* table, ResizeRowFill fill, void* context) {
  RowInput in;
  in.table = table;
  in.fill = fill;
  in.context = context;
  in.row_bytes = 0;
  in.block = NULL;
  in.slots = NULL;
  in.slot_count = 0;
  in.had = 0;
  in.failed = false;
  return in;
}

}  // namespace

// The two passes stream through a few rows of the intermediate instead of
// holding all of it; every intermediate byte is made, rounded and clamped
// exactly as the pass into a whole intermediate record makes it, so the
// output is the same byte for byte. Each failure releases what exists at
// that point.
bool resize_pixels(const char* mode, const unsigned char* in_data, uint32_t in_width,
                   uint32_t in_height, uint32_t out_width, uint32_t out_height, uint32_t filter,
                   ResizeResult* result) {
  // The passes only read the input, so the caller's block is borrowed as is.
  Imaging wrapper =
      ImagingNewWithData(mode, in_width, in_height, const_cast<unsigned char*>(in_data));
  if (wrapper == NULL) return false;
  if (filter >= kFilterCount) {
    ImagingDeleteNotData(wrapper);
    ImagingError_ValueError();
    return false;
  }
  Imaging out = ImagingNew(wrapper->mode, out_width, out_height);
  if (out == NULL) {
    ImagingDeleteNotData(wrapper);
    return false;
  }
  bool ok = true;
  if (out_width != 0 && out_height != 0) {
    unsigned char* const* in_rows = wrapper->rows8 != NULL ? wrapper->rows8 : wrapper->rows;
    unsigned char* const* out_rows = out->rows8 != NULL ? out->rows8 : out->rows;
    stretch_advise_huge_pages(out->data, static_cast<size_t>(out->data_size));
    RowInput in = row_input(in_rows, NULL, NULL);
    ok = run_passes(static_cast<int>(wrapper->pixel_size), &in, in_width, in_height, out_rows,
                    out_width, out_height, filter);
    if (!ok) ImagingError_MemoryError();
  }
  if (!ok) {
    ImagingDeleteNotData(wrapper);
    ImagingDelete(out);
    return false;
  }
  result->data = out->data;
  result->data_size = out->data_size;
  // The output block outlives its record: it goes to the caller's dict.
  ImagingDeleteNotData(wrapper);
  ImagingDeleteNotData(out);
  return true;
}

// The same passes as resize_pixels, with the input rows had from the source
// as the passes reach them: a ring of a band or of the widest window of
// input rows stands in for the whole input. Prints nothing.
ResizeRowsStatus resize_rows(int bpp, uint32_t in_width, uint32_t in_height, ResizeRowFill fill,
                             void* context, uint32_t out_width, uint32_t out_height,
                             uint32_t filter, unsigned char* out_data) {
  if (filter >= kFilterCount || (bpp != 1 && bpp != 3 && bpp != 4) || in_width == 0 ||
      in_height == 0 || out_width == 0 || out_height == 0) {
    return RESIZE_ROWS_NO_MEMORY;
  }
  size_t out_row = static_cast<size_t>(out_width) * static_cast<size_t>(bpp);
  size_t table_bytes = 0;
  if (!checked_mul(out_height, sizeof(unsigned char*), &table_bytes)) return RESIZE_ROWS_NO_MEMORY;
  unsigned char** out_rows = static_cast<unsigned char**>(core_malloc(table_bytes));
  if (out_rows == NULL) return RESIZE_ROWS_NO_MEMORY;
  for (uint32_t y = 0; y < out_height; ++y) out_rows[y] = out_data + y * out_row;
  RowInput in = row_input(NULL, fill, context);
  bool ok = run_passes(bpp, &in, in_width, in_height, out_rows, out_width, out_height, filter);
  free(out_rows);
  if (ok) return RESIZE_ROWS_OK;
  return in.failed ? RESIZE_ROWS_SOURCE_FAILED : RESIZE_ROWS_NO_MEMORY;
}
