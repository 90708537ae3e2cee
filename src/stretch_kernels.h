// The vector kernels of the stretch, written once over a vector type V and
// compiled once per instruction set (stretch_sse2.cpp, stretch_avx2.cpp,
// stretch_avx512.cpp). Include inside an anonymous namespace, after
// defining V: each file then keeps its own copy, built with its own
// instruction set.
//
// V provides: L (lanes), F (a vector of L floats), the sizes kTileFloats
// (the horizontal float tile) and kGreyColumns, kRgbColumns, kRgbaColumns
// (columns summed at once from the tile); zero, set1, load (aligned),
// store, prefetch, prefetch_l2, add, mul, from_bytes (L bytes to floats),
// finish (L results to bytes: times the factor, plus 0.5, clamped to
// 0..255, truncated), pack4 (4 vectors of results to 4L bytes, with one
// factor or one per vector), fill (transposes the bytes of L rows into
// floats, one vector per byte position) and unfill (the inverse for result
// bytes). A file that defines BRIMSEL_STRETCH_RING to 1 (its register file
// holds the sums) also gets the horizontal ring, for which V provides
// kRingSums (the sums the registers hold), copy_row (floats) and fill_bytes
// (the same transpose as fill, kept as bytes).
//
// Lanes. The vertical pass puts adjacent bytes of a row in the lanes; the
// horizontal pass puts the same byte position of L adjacent rows in the
// lanes, after fill or fill_bytes has transposed a stretch of those rows.
// In both, a lane runs the scalar loop of its sample: acc = 0, then
// acc = acc + s(j) * w(j) for increasing j, then the rounding and clamp.
// Zero weights added by the table's padding do not change a sum that starts
// from 0, and no NaN or infinity can occur (finite bytes, finite weights).

const size_t kHorizontalTileFloats = V::kTileFloats;
const size_t kVerticalRingFloats = 49152;
const int64_t kRowsAhead = 8;    // 192 KiB of converted rows

inline size_t round_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Horizontal pass.

size_t horizontal_tile_pixels(int bands, int64_t taps) {
  size_t px = kHorizontalTileFloats / (static_cast<size_t>(bands) * V::L);
  if (px < static_cast<size_t>(taps) + 16) px = static_cast<size_t>(taps) + 16;
  return px;
}

#if BRIMSEL_STRETCH_RING
// Pixels per converted chunk of a row block; the most slots, and the
// longest a slot keeps one column (its padded weight row).
const int64_t kRingChunkPixels = 64;
const int64_t kRingSlots = 8;
const int64_t kRingRowFloats = 256;

size_t ring_scratch_floats(int bands) {
  // A chunk holds B vectors a pixel, or two blocks of grey rows.
  return static_cast<size_t>(kRingChunkPixels) * (bands < 2 ? 2 : bands) * V::L / 4 + (kRingSlots + 1) * kRingRowFloats +
         2 * V::L + 16;
}
#endif

// Output columns per tile: their results wait in the output tile.
const int64_t kOutputTileColumns = 512;

size_t horizontal_scratch(int bands, int64_t taps) {
  // The input tile, then the output tile (bytes, counted in floats).
  size_t out_tile = static_cast<size_t>(kOutputTileColumns) * bands * V::L / 4 + V::L;
  size_t floats = horizontal_tile_pixels(bands, taps) * bands * V::L + V::L + out_tile;
#if BRIMSEL_STRETCH_RING
  floats += ring_scratch_floats(bands);
#endif
  return floats;
}


// C output columns of B bands for the L rows of a block: C * B sums in
// flight, each taking its taps in window order. The results go to the
// output tile, L bytes per output byte position, and are transposed back
// into the rows a tile at a time.
template <int B, int C>
inline void horizontal_columns(const StretchTable& t, const float* tile,
                               int64_t a, int64_t i, unsigned char* otile) {
  // Column c, band k sums at acc[c * B + k].
  typename V::F acc[C * B];
  for (int q = 0; q < C * B; ++q) acc[q] = V::zero();
  // Column c reads the tile at a fixed distance from column 0.
  const char* p = reinterpret_cast<const char*>(tile + (t.start[i] - a) * B * V::L);
  ptrdiff_t d[C];
  for (int c = 0; c < C; ++c) d[c] = (t.start[i + c] - t.start[i]) * B * V::L * static_cast<ptrdiff_t>(sizeof(float));
  const int64_t taps = t.taps;
  // Column c's weights lie c * taps entries after column 0's.
  const float* w = t.weights + i * taps;
  const float* w_end = w + taps;
  ptrdiff_t e[C];
  for (int c = 0; c < C; ++c) e[c] = c * taps * static_cast<ptrdiff_t>(sizeof(float));
  for (; w != w_end; ++w, p += B * V::L * sizeof(float)) {
    for (int c = 0; c < C; ++c) {
      typename V::F wv = V::set1(*reinterpret_cast<const float*>(reinterpret_cast<const char*>(w) + e[c]));
      const float* s = reinterpret_cast<const float*>(p + d[c]);
      for (int k = 0; k < B; ++k) acc[c * B + k] = V::add(acc[c * B + k], V::mul(V::load(s + k * V::L), wv));
    }
  }
  // The C * B results lie side by side in the output tile: four at a time
  // share one packing and one store.
  float norms[C * B];
  for (int c = 0; c < C; ++c)
    for (int k = 0; k < B; ++k) norms[c * B + k] = t.norm[i + c];
  const int packed = C * B / 4 * 4;
  for (int q = 0; q < packed; q += 4) {
    V::pack4(acc[q], acc[q + 1], acc[q + 2], acc[q + 3], norms + q, otile + q * V::L);
  }
  for (int q = packed; q < C * B; ++q) V::finish(acc[q], norms[q], otile + q * V::L);
}

// The input bytes of the next tile, fetched into L2 a few lines at a time
// while the sums of the current tile run, so that reading the input from
// memory overlaps the arithmetic instead of stalling the next fill.
struct TileAhead {
  const unsigned char* rows[V::L];
  size_t begin = 0, end = 0;  // byte range of every row
  size_t pos = 0;             // next line, counted over the rows in turn
  size_t lines = 0;           // lines of one row
  size_t per_step = 0;

  void plan(const unsigned char* const* src, size_t b0, size_t b1, int64_t steps) {
    for (int r = 0; r < V::L; ++r) rows[r] = src[r];
    begin = b0 & ~static_cast<size_t>(63);
    end = b1;
    lines = end > begin ? (end - begin + 63) / 64 : 0;
    pos = 0;
    per_step = (lines * V::L + static_cast<size_t>(steps) - 1) / static_cast<size_t>(steps > 0 ? steps : 1);
  }
  void step() {
    for (size_t n = 0; n < per_step && pos < lines * V::L; ++n, ++pos) {
      size_t r = pos % V::L, line = pos / V::L;
      V::prefetch_l2(rows[r] + begin + line * 64);
    }
  }
};

// Columns [col_begin, out_width) of the rows.
template <int B, int C>
void horizontal_bands(const StretchTable& t, unsigned char* const* in_rows,
                      unsigned char* const* out_rows, uint32_t height, int64_t col_begin,
                      int64_t out_width, float* tile, unsigned char* otile) {
  const int64_t cap = static_cast<int64_t>(horizontal_tile_pixels(B, t.taps));
  const int64_t taps = t.taps;
  // No tile of these columns reads past the last one's window.
  const size_t row_end = static_cast<size_t>(t.start[out_width - 1] + taps) * B;
  TileAhead ahead;
  if (col_begin >= out_width) return;
  for (uint32_t y0 = 0; y0 < height; y0 += V::L) {
    int rows = height - y0 < static_cast<uint32_t>(V::L) ? static_cast<int>(height - y0) : V::L;
    // Lanes past the last row repeat it and are never stored.
    const unsigned char* src[V::L];
    const unsigned char* next_src[V::L];
    unsigned char* dst[V::L];
    for (int r = 0; r < V::L; ++r) {
      uint32_t y = y0 + (r < rows ? r : rows - 1);
      src[r] = in_rows[y];
      dst[r] = out_rows[y];
      uint32_t ny = y0 + V::L + r < height ? y0 + V::L + r : height - 1;
      next_src[r] = in_rows[ny];
    }
    const bool last_block = y0 + V::L >= height;
    int64_t i0 = col_begin;
    while (i0 < out_width) {
      // As many output columns as the tile holds the input pixels of.
      int64_t a = t.start[i0], b = t.start[i0] + taps, i1 = i0 + 1;
      while (i1 < out_width && i1 - i0 < kOutputTileColumns) {
        int64_t na = t.start[i1] < a ? t.start[i1] : a;
        int64_t nb = t.start[i1] + taps > b ? t.start[i1] + taps : b;
        if (nb - na > cap) break;
        a = na;
        b = nb;
        ++i1;
      }
      V::fill(src, static_cast<size_t>(a) * B, static_cast<size_t>(b - a) * B, tile);
      // The next tile starts at the next column of these rows, or at the
      // first column of the next block of rows.
      int64_t steps = (i1 - i0) / C + 2;
      if (i1 < out_width) {
        size_t b0 = static_cast<size_t>(t.start[i1]) * B;
        size_t b1 = b0 + static_cast<size_t>(cap) * B;
        ahead.plan(src, b0, b1 < row_end ? b1 : row_end, steps);
      } else if (!last_block) {
        size_t b0 = static_cast<size_t>(t.start[col_begin]) * B;
        size_t b1 = b0 + static_cast<size_t>(cap) * B;
        ahead.plan(next_src, b0, b1 < row_end ? b1 : row_end, steps);
      } else {
        ahead.plan(src, 0, 0, steps);
      }
      int64_t i = i0;
      for (; i + C <= i1; i += C) {
        ahead.step();
        horizontal_columns<B, C>(t, tile, a, i, otile + (i - i0) * B * V::L);
      }
      for (; i < i1; ++i) horizontal_columns<B, 1>(t, tile, a, i, otile + (i - i0) * B * V::L);
      ahead.step();
      V::unfill(otile, static_cast<size_t>(i1 - i0) * B, dst, static_cast<size_t>(i0) * B, rows);
      i0 = i1;
    }
  }
}

#if BRIMSEL_STRETCH_RING

// Horizontal pass with the sums in registers: for reductions, where every
// input pixel falls in the windows of a few output columns. The input is
// walked pixel by pixel; each of its B vectors (L rows, one band) is
// converted once and multiplied into the sums of every column whose window
// holds it. The sums of K columns live in K slots, where K is the most
// windows that overlap: column i + K never starts before column i ends.
// Slot j holds the j-th oldest column still summed. When a column starts,
// the oldest sum is rounded into the output tile, the slots move down by
// one and the new column takes the last, with a copy of its padded window
// followed by zeros up to where column i + K starts (adding a zero product
// leaves a sum that starts from 0 as it was: it is never -0). Each
// column's sum thus receives exactly its padded window's products, in
// window order, from 0.

// Columns [lo, hi) for the slots, and their count K. Columns at the
// image's edges, whose clipped windows share a start, would need more
// slots than the rest: they are left to the tile kernel. K is 0 when a
// slot would keep a column longer than its row's room.
int64_t ring_slots(const StretchTable& t, int64_t n, int64_t* lo_out, int64_t* hi_out) {
  const int64_t taps = t.taps;
  const int64_t* start = t.start;
  // Overlap counts, j - i columns starting inside column i's window, over
  // [from, to): j only moves forward, so each pass is linear.
  auto most = [&](int64_t from, int64_t to, int64_t limit, int64_t* first_over, int64_t* last_over) {
    int64_t k = 1;
    for (int64_t i = from, j = from + 1; i < to; ++i) {
      if (j < i + 1) j = i + 1;
      while (j < n && start[j] < start[i] + taps) ++j;
      if (j - i > k) k = j - i;
      if (j - i > limit) {
        if (*first_over < 0) *first_over = i;
        *last_over = i;
      }
    }
    return k;
  };
  int64_t none = -1, unused = -1;
  const int64_t k = most(n / 4, n - n / 4, INT64_MAX, &none, &unused);
  int64_t lo = 0, hi = n;
  int64_t first = -1, last = -1;
  most(0, n / 4, k, &first, &last);
  if (last >= 0) lo = last + 1;
  first = -1;
  most(n - n / 4, n, k, &first, &last);
  if (first >= 0) hi = first;
  if (hi - lo < 1 || k > kRingSlots || taps + V::L > kRingRowFloats) return 0;
  // A slot keeps column i until column i + K starts (the first K columns'
  // slots read zeros before): no longer than a row.
  const int64_t end = start[hi - 1] + taps;
  if (start[lo + k - 1 < hi ? lo + k - 1 : hi - 1] - start[lo] > kRingRowFloats) return 0;
  int64_t longest = 0;
  for (int64_t i = lo; i + k < hi; ++i) longest = start[i + k] - start[i] > longest ? start[i + k] - start[i] : longest;
  for (int64_t i = hi - k > lo ? hi - k : lo; i < hi; ++i) longest = end - start[i] > longest ? end - start[i] : longest;
  if (longest > kRingRowFloats) return 0;
  *lo_out = lo;
  *hi_out = hi;
  return k;
}

// Fetches the rows' bytes of the chunk from pixel q.
template <int B>
inline void ring_prefetch(const unsigned char* const* src, int64_t q, int64_t p_end) {
  if (q >= p_end) return;
  const int64_t q1 = q + kRingChunkPixels < p_end ? q + kRingChunkPixels : p_end;
  const size_t b0 = (static_cast<size_t>(q) * B) & ~static_cast<size_t>(63);
  const size_t b1 = static_cast<size_t>(q1) * B;
  // The empty asm keeps GCC from deleting a loop that only prefetches.
  for (int r = 0; r < V::L; ++r) {
    for (size_t b = b0; b < b1; b += 64) {
      V::prefetch(src[r] + b);
      asm volatile("");
    }
  }
}

// The output tiles of the ring's blocks (bytes per pixel Bytes) into their
// rows, kept out of line so that the ring's loop keeps its sums in
// registers.
template <int Bytes, int Blocks>
__attribute__((noinline)) void ring_unfill(const unsigned char* otile, int64_t columns,
                                           unsigned char* const (*dst)[V::L], int64_t col0,
                                           const int* rows) {
  const size_t tile_bytes = static_cast<size_t>(kOutputTileColumns) * Bytes * V::L + 4 * V::L;
  for (int g = 0; g < Blocks; ++g) {
    if (rows[g] > 0) {
      V::unfill(otile + g * tile_bytes, static_cast<size_t>(columns) * Bytes, dst[g],
                static_cast<size_t>(col0) * Bytes, rows[g]);
    }
  }
}

// With Pair, B is 2 and the two "bands" are two blocks of L grey rows: they
// share the weights and give the add latency twice the independent sums.
// Each block then has its own chunk and output tile (the second tile
// otile_bytes after the first).
template <int B, int K, bool Pair>
void horizontal_ring(const StretchTable& t, unsigned char* const* in_rows,
                     unsigned char* const* out_rows, uint32_t height, int64_t lo, int64_t n,
                     unsigned char* chunk, float* rows_w, unsigned char* otile) {
  typedef typename V::F F;
  constexpr int kBytes = Pair ? 1 : B;  // bytes per pixel in the rows
  constexpr int kBlocks = Pair ? 2 : 1;
  // Vector k of a pixel in the chunk, the next pixel's; vector k of a
  // column in the output tile, the next column's.
  constexpr size_t kChunkBand = Pair ? static_cast<size_t>(kRingChunkPixels) * V::L : V::L;
  constexpr size_t kChunkPixel = Pair ? V::L : static_cast<size_t>(B) * V::L;
  constexpr size_t kTileBand = Pair ? static_cast<size_t>(kOutputTileColumns) * V::L + 4 * V::L : V::L;
  constexpr size_t kTileColumn = Pair ? V::L : static_cast<size_t>(B) * V::L;
  const int64_t taps = t.taps;
  const int64_t p_begin = t.start[lo], p_end = t.start[n - 1] + taps;
  // Row kRingSlots holds zeros; slot s keeps its column's weights in row s.
  const float* zeros = rows_w + kRingSlots * kRingRowFloats;
  for (uint32_t y0 = 0; y0 < height; y0 += kBlocks * V::L) {
    // Lanes past the last row repeat it and are never stored.
    const unsigned char* src[kBlocks][V::L];
    unsigned char* dst[kBlocks][V::L];
    int rows[kBlocks];
    for (int g = 0; g < kBlocks; ++g) {
      uint32_t b0 = y0 + g * V::L;
      rows[g] = b0 >= height ? 0 : height - b0 < static_cast<uint32_t>(V::L) ? static_cast<int>(height - b0) : V::L;
      for (int r = 0; r < V::L; ++r) {
        uint32_t y = rows[g] == 0 ? height - 1 : b0 + (r < rows[g] ? r : rows[g] - 1);
        src[g][r] = in_rows[y];
        dst[g][r] = out_rows[y];
      }
    }
    // Column lo + m sums in slot m % K. The columns start in order, so the
    // slots come round in turn: phase J of the loop below starts the column
    // of slot J, whose previous column is then done.
    F acc[K][B];
    const float* base[K];
    for (int j = 0; j < K; ++j) {
      for (int k = 0; k < B; ++k) acc[j][k] = V::zero();
      base[j] = zeros - p_begin;
    }
    int64_t p = p_begin;
    int64_t chunk_end = p_begin;  // the chunk holds pixels up to here
    const unsigned char* px = chunk;
    int64_t next_start = lo;  // column
    int64_t out0 = lo;        // first column in the output tile
    // Every slot takes the pixels up to the next column's start.
#define BRIMSEL_RING_PIXELS()                                                                    \
    {                                                                                          \
      const int64_t stop = next_start < n ? t.start[next_start] : p_end;                       \
      while (p < stop) {                                                                       \
        if (p == chunk_end) {                                                                  \
          chunk_end = p + kRingChunkPixels < p_end ? p + kRingChunkPixels : p_end;             \
          for (int g = 0; g < kBlocks; ++g) {                                                  \
            /* The rows' bytes two chunks on, fetched while these sums run. */                 \
            ring_prefetch<kBytes>(src[g], p + 2 * kRingChunkPixels, p_end);                    \
            V::fill_bytes(src[g], static_cast<size_t>(p) * kBytes,                             \
                          static_cast<size_t>(chunk_end - p) * kBytes, chunk + g * kChunkBand); \
          }                                                                                    \
          px = chunk;                                                                          \
        }                                                                                      \
        const int64_t seg = stop < chunk_end ? stop : chunk_end;                               \
        const float* w[K];                                                                     \
        for (int j = 0; j < K; ++j) w[j] = base[j];                                            \
        for (; p < seg; ++p, px += kChunkPixel) {                                              \
          F x[B];                                                                              \
          for (int k = 0; k < B; ++k) x[k] = V::from_bytes(px + k * kChunkBand);               \
          for (int j = 0; j < K; ++j) {                                                        \
            F wv = V::set1(w[j][p]);                                                           \
            for (int k = 0; k < B; ++k) acc[j][k] = V::add(acc[j][k], V::mul(x[k], wv));     \
          }                                                                                    \
        }                                                                                      \
      }                                                                                        \
    }
    // The rounded sums of slot S, column c, into the output tile. For three
    // bands the fourth vector packed is a copy whose bytes land on the next
    // column's place, which that column overwrites (the output tile has room
    // past its last column).
#define BRIMSEL_RING_FINISH(S, c)                                                                \
    {                                                                                          \
      unsigned char* o = otile + ((c) - out0) * kTileColumn;                                   \
      const float norm = t.norm[c];                                                            \
      if (B >= 3) {                                                                            \
        V::pack4(acc[S][0], acc[S][1 % B], acc[S][2 % B], acc[S][B == 4 ? 3 : 2 % B], norm, o);  \
      } else {                                                                                 \
        for (int k = 0; k < B; ++k) V::finish(acc[S][k], norm, o + k * kTileBand);             \
      }                                                                                        \
    }
    // Phase J: column next_start starts in slot J (J < K).
#define BRIMSEL_RING_PHASE(J)                                                                    \
    if ((J) < K) {                                                                             \
      constexpr int S = (J) < K ? (J) : 0;                                                     \
      BRIMSEL_RING_PIXELS()                                                                    \
      if (next_start == n) break;                                                              \
      const int64_t done = next_start - K;                                                     \
      if (done >= lo) {                                                                        \
        BRIMSEL_RING_FINISH(S, done)                                                           \
        if (done + 1 - out0 == kOutputTileColumns) {                                           \
          ring_unfill<kBytes, kBlocks>(otile, done + 1 - out0, dst, out0, rows);               \
          out0 = done + 1;                                                                     \
        }                                                                                      \
      }                                                                                        \
      for (int k = 0; k < B; ++k) acc[S][k] = V::zero();                                       \
      /* The new column's weights; the rest of its row stays zero. */                          \
      float* row = rows_w + S * kRingRowFloats;                                                \
      V::copy_row(row, t.weights + next_start * taps, taps);                                   \
      base[S] = row - t.start[next_start];                                                     \
      ++next_start;                                                                            \
    }
    for (;;) {
      BRIMSEL_RING_PHASE(0) BRIMSEL_RING_PHASE(1) BRIMSEL_RING_PHASE(2) BRIMSEL_RING_PHASE(3)
      BRIMSEL_RING_PHASE(4) BRIMSEL_RING_PHASE(5) BRIMSEL_RING_PHASE(6) BRIMSEL_RING_PHASE(7)
    }
    // The last K columns, oldest first.
    for (int64_t c = n - K > lo ? n - K : lo; c < n; ++c) {
      const int slot = static_cast<int>((c - lo) % K);
      for (int j = 0; j < K; ++j) {
        if (j == slot) BRIMSEL_RING_FINISH(j, c)
      }
    }
#undef BRIMSEL_RING_PHASE
#undef BRIMSEL_RING_FINISH
#undef BRIMSEL_RING_PIXELS
    if (n > out0) ring_unfill<kBytes, kBlocks>(otile, n - out0, dst, out0, rows);
  }
}

// Runs horizontal_ring with K slots when 2 <= K <= the registers' room, else
// returns false.
template <int B>
bool horizontal_ring_any(const StretchTable& t, unsigned char* const* in_rows,
                         unsigned char* const* out_rows, uint32_t height, uint32_t out_width,
                         unsigned char* chunk, float* rows_w, unsigned char* otile, float* tile) {
  // The plan depends only on the table: the first band makes it.
  if (t.plan_lanes != V::L || t.plan_columns != out_width) {
    t.plan_slots = ring_slots(t, out_width, &t.plan_lo, &t.plan_hi);
    t.plan_lanes = V::L;
    t.plan_columns = out_width;
  }
  const int64_t k = t.plan_slots, lo = t.plan_lo, hi = t.plan_hi;
  if (k < 2 || k * B > V::kRingSums) return false;
  typedef void (*Ring)(const StretchTable&, unsigned char* const*, unsigned char* const*, uint32_t,
                       int64_t, int64_t, unsigned char*, float*, unsigned char*);
  // Grey rows go two blocks at a time where there are more than one block
  // left; the two output tiles then take the float tile's room, which the
  // edge columns use only after them.
  constexpr bool grey = B == 1;
  Ring one, pair;
  switch (k) {
    case 2: one = horizontal_ring<B, 2, false>; pair = horizontal_ring<grey ? 2 : B, 2, grey>; break;
    case 3: one = horizontal_ring<B, 3, false>; pair = horizontal_ring<grey ? 2 : B, 3, grey>; break;
    case 4: one = horizontal_ring<B, 4, false>; pair = horizontal_ring<grey ? 2 : B, 4, grey>; break;
    case 5: one = horizontal_ring<B, 5, false>; pair = horizontal_ring<grey ? 2 : B, 5, grey>; break;
    case 6: one = horizontal_ring<B, 6, false>; pair = horizontal_ring<grey ? 2 : B, 6, grey>; break;
    case 7: one = horizontal_ring<B, 7, false>; pair = horizontal_ring<grey ? 2 : B, 7, grey>; break;
    case 8: one = horizontal_ring<B, 8, false>; pair = horizontal_ring<grey ? 2 : B, 8, grey>; break;
    default: return false;
  }
  // A block (or two) of rows at a time; its edge columns through the tile
  // right after, while the rows are still in the caches.
  constexpr int kEdgeColumns = B == 1 ? V::kGreyColumns : B == 3 ? V::kRgbColumns : V::kRgbaColumns;
  for (uint32_t y0 = 0; y0 < height;) {
    const uint32_t left = height - y0;
    const bool two = grey && left > static_cast<uint32_t>(V::L);
    const uint32_t block = two ? 2 * V::L : V::L;
    const uint32_t rows = left < block ? left : block;
    if (two) {
      pair(t, in_rows + y0, out_rows + y0, rows, lo, hi, chunk, rows_w, reinterpret_cast<unsigned char*>(tile));
    } else {
      one(t, in_rows + y0, out_rows + y0, rows, lo, hi, chunk, rows_w, otile);
    }
    if (lo > 0) horizontal_bands<B, kEdgeColumns>(t, in_rows + y0, out_rows + y0, rows, 0, lo, tile, otile);
    if (hi < out_width) {
      horizontal_bands<B, kEdgeColumns>(t, in_rows + y0, out_rows + y0, rows, hi, out_width, tile, otile);
    }
    y0 += rows;
  }
  return true;
}

#endif  // BRIMSEL_STRETCH_RING

void horizontal(const StretchTable& t, int bands, unsigned char* const* in_rows,
                unsigned char* const* out_rows, uint32_t height, uint32_t out_width,
                float* scratch, size_t scratch_floats) {
  float* tile = reinterpret_cast<float*>(round_up(reinterpret_cast<uintptr_t>(scratch), V::L * 4));
  unsigned char* otile =
      reinterpret_cast<unsigned char*>(tile + horizontal_tile_pixels(bands, t.taps) * bands * V::L);
#if BRIMSEL_STRETCH_RING
  {
    // The ring's weight rows and chunk after the output tile. Each row is
    // zero past the window it holds (every window fills the same leading
    // part); the last row stays zero. The edge columns use the tiles.
    float* rows_w = reinterpret_cast<float*>(round_up(
        reinterpret_cast<uintptr_t>(otile + static_cast<size_t>(kOutputTileColumns) * bands * V::L + 4 * V::L),
        64));
    memset(rows_w, 0, static_cast<size_t>(kRingSlots + 1) * kRingRowFloats * sizeof(float));
    unsigned char* chunk = reinterpret_cast<unsigned char*>(rows_w + (kRingSlots + 1) * kRingRowFloats);
    bool done = bands == 3 ? horizontal_ring_any<3>(t, in_rows, out_rows, height, out_width, chunk, rows_w, otile, tile)
              : bands == 4 ? horizontal_ring_any<4>(t, in_rows, out_rows, height, out_width, chunk, rows_w, otile, tile)
                           : horizontal_ring_any<1>(t, in_rows, out_rows, height, out_width, chunk, rows_w, otile, tile);
    if (done) return;
  }
#endif
  if (bands == 1) horizontal_bands<1, V::kGreyColumns>(t, in_rows, out_rows, height, 0, out_width, tile, otile);
  else if (bands == 3) horizontal_bands<3, V::kRgbColumns>(t, in_rows, out_rows, height, 0, out_width, tile, otile);
  else horizontal_bands<4, V::kRgbaColumns>(t, in_rows, out_rows, height, 0, out_width, tile, otile);
}

// Vertical pass. The bytes of a strip of the rows are converted to floats
// once per input row into a ring of rows, then every output row of the strip
// reads its window from the ring.

const int kVerticalVectors = 8;

size_t vertical_strip(int32_t max_count, size_t row_bytes) {
  size_t block = kVerticalVectors * V::L;
  size_t strip = kVerticalRingFloats / static_cast<size_t>(max_count);
  strip = strip / block * block;
  if (strip < block) strip = block;
  size_t whole = round_up(row_bytes, block);
  return strip < whole ? strip : whole;
}

size_t vertical_scratch(int32_t max_count, size_t row_bytes) {
  size_t strip = vertical_strip(max_count, row_bytes);
  // The ring, then a row tag and a row pointer per slot (two floats each).
  return static_cast<size_t>(max_count) * (strip + 4) + V::L;
}

void vertical(const StretchTable& t, int32_t slots, unsigned char* const* in_rows,
              unsigned char* const* out_rows, uint32_t out_height, size_t row_bytes,
              float* scratch, size_t scratch_floats) {
  const size_t block = kVerticalVectors * V::L;
  const size_t strip = vertical_strip(slots, row_bytes);
  float* ring = reinterpret_cast<float*>(round_up(reinterpret_cast<uintptr_t>(scratch), V::L * 4));
  int64_t* tags = reinterpret_cast<int64_t*>(ring + static_cast<size_t>(slots) * strip);
  const float** window = reinterpret_cast<const float**>(tags + slots);
  for (size_t x0 = 0; x0 < row_bytes; x0 += strip) {
    size_t width = row_bytes - x0 < strip ? row_bytes - x0 : strip;
    size_t padded = round_up(width, block);
    for (int32_t s = 0; s < slots; ++s) tags[s] = -1;
    for (uint32_t i = 0; i < out_height; ++i) {
      const int64_t lo = t.first[i];
      const int32_t n = t.count[i];
      int32_t slot = static_cast<int32_t>(lo % slots);
      for (int32_t k = 0; k < n; ++k, slot = slot + 1 == slots ? 0 : slot + 1) {
        int64_t j = lo + k;
        float* row = ring + static_cast<size_t>(slot) * strip;
        if (tags[slot] != j) {
          const unsigned char* src = in_rows[j] + x0;
          // Each strip of a row starts a new stream that the processor does
          // not foresee: fetch the row after next while converting this one.
          const unsigned char* ahead = j + kRowsAhead < t.in_size ? in_rows[j + kRowsAhead] + x0 : NULL;
          size_t x = 0;
          for (; x + V::L <= width; x += V::L) {
            if (ahead != NULL && (x & 63) == 0) V::prefetch(ahead + x);
            V::store(row + x, V::from_bytes(src + x));
          }
          for (; x < width; ++x) row[x] = static_cast<float>(src[x]);
          for (; x < padded; ++x) row[x] = 0.0f;
          tags[slot] = j;
        }
        window[k] = row;
      }
      const float* w = t.weights + static_cast<int64_t>(i) * t.taps + (lo - t.start[i]);
      const float norm = t.norm[i];
      unsigned char* dst = out_rows[i] + x0;
      for (size_t x = 0; x < padded; x += block) {
        // Eight vectors of sums in flight cover the latency of the adds.
        typename V::F acc[kVerticalVectors];
        for (int v = 0; v < kVerticalVectors; ++v) acc[v] = V::zero();
        for (int32_t k = 0; k < n; ++k) {
          typename V::F wv = V::set1(w[k]);
          const float* s = window[k] + x;
          for (int v = 0; v < kVerticalVectors; ++v) {
            acc[v] = V::add(acc[v], V::mul(V::load(s + v * V::L), wv));
          }
        }
        unsigned char bytes[kVerticalVectors * V::L];
        bool whole = x + block <= width;
        unsigned char* to = whole ? dst + x : bytes;
        for (int v = 0; v < kVerticalVectors; v += 4) {
          V::pack4(acc[v], acc[v + 1], acc[v + 2], acc[v + 3], norm, to + v * V::L);
        }
        if (!whole) {
          for (size_t b = 0; x + b < width; ++b) dst[x + b] = bytes[b];
        }
      }
    }
  }
}


// Bytes x to row_bytes of one output row: single vectors, then the last
// bytes one by one, each with the scalar loop's sequence.
void vertical_row_tail(const unsigned char* const* window, const float* w, int32_t count,
                       float norm, unsigned char* out, size_t x, size_t row_bytes) {
  for (; x + V::L <= row_bytes; x += V::L) {
    typename V::F acc = V::zero();
    for (int32_t k = 0; k < count; ++k) {
      acc = V::add(acc, V::mul(V::from_bytes(window[k] + x), V::set1(w[k])));
    }
    V::finish(acc, norm, out + x);
  }
  for (; x < row_bytes; ++x) {
    float acc = 0.0f;
    for (int32_t k = 0; k < count; ++k) acc = acc + static_cast<float>(window[k][x]) * w[k];
    out[x] = stretch_clamp_byte(acc, norm);
  }
}

// One output row from the rows of its window, read as bytes: eight vectors
// of sums in flight per block, then single vectors, then the last bytes one
// by one, each with the same sequence as the scalar loop.
void vertical_row(const unsigned char* const* window, const float* w, int32_t count, float norm,
                  unsigned char* out, size_t row_bytes) {
  const size_t block = kVerticalVectors * V::L;
  size_t x = 0;
  for (; x + block <= row_bytes; x += block) {
    typename V::F acc[kVerticalVectors];
    for (int v = 0; v < kVerticalVectors; ++v) acc[v] = V::zero();
    for (int32_t k = 0; k < count; ++k) {
      typename V::F wv = V::set1(w[k]);
      const unsigned char* s = window[k] + x;
      for (int v = 0; v < kVerticalVectors; ++v) {
        acc[v] = V::add(acc[v], V::mul(V::from_bytes(s + v * V::L), wv));
      }
    }
    for (int v = 0; v < kVerticalVectors; v += 4) {
      V::pack4(acc[v], acc[v + 1], acc[v + 2], acc[v + 3], norm, out + x + v * V::L);
    }
  }
  vertical_row_tail(window, w, count, norm, out, x, row_bytes);
}

// Two output rows from the rows of both their windows, read as bytes: each
// byte vector is converted once and goes into the sums of every row whose
// window holds it. window[k] is input line lo + k, lo the lower of the two
// windows' starts; row r's window is [lo_r, lo_r + count_r). Each sum still
// receives its own window's terms in increasing order, from 0.
void vertical_row_pair(const unsigned char* const* window, int64_t lo, const int64_t* lo_r,
                       const int32_t* count_r, const float* const* w_r, const float* norm_r,
                       unsigned char* const* out_r, size_t row_bytes) {
  const int kVectors = 4;  // per row: eight sums in flight for the two rows
  const size_t block = kVectors * V::L;
  const int64_t lo0 = lo_r[0], e0 = lo_r[0] + count_r[0];
  const int64_t lo1 = lo_r[1], e1 = lo_r[1] + count_r[1];
  const int64_t end = e0 > e1 ? e0 : e1;
  const float* w0 = w_r[0];
  const float* w1 = w_r[1];
  size_t x = 0;
  for (; x + block <= row_bytes; x += block) {
    typename V::F a0[kVectors], a1[kVectors];
    for (int v = 0; v < kVectors; ++v) a0[v] = a1[v] = V::zero();
    int64_t j = lo;
    while (j < end) {
      // The stretch up to the next window end or start has one set of rows.
      int64_t next = end;
      const int64_t marks[4] = {lo0, e0, lo1, e1};
      for (int m = 0; m < 4; ++m)
        if (marks[m] > j && marks[m] < next) next = marks[m];
      const bool in0 = j >= lo0 && j < e0, in1 = j >= lo1 && j < e1;
      if (in0 && in1) {
        for (; j < next; ++j) {
          typename V::F wv0 = V::set1(w0[j - lo0]), wv1 = V::set1(w1[j - lo1]);
          const unsigned char* s = window[j - lo] + x;
          for (int v = 0; v < kVectors; ++v) {
            typename V::F f = V::from_bytes(s + v * V::L);
            a0[v] = V::add(a0[v], V::mul(f, wv0));
            a1[v] = V::add(a1[v], V::mul(f, wv1));
          }
        }
      } else if (in0) {
        for (; j < next; ++j) {
          typename V::F wv = V::set1(w0[j - lo0]);
          const unsigned char* s = window[j - lo] + x;
          for (int v = 0; v < kVectors; ++v) a0[v] = V::add(a0[v], V::mul(V::from_bytes(s + v * V::L), wv));
        }
      } else if (in1) {
        for (; j < next; ++j) {
          typename V::F wv = V::set1(w1[j - lo1]);
          const unsigned char* s = window[j - lo] + x;
          for (int v = 0; v < kVectors; ++v) a1[v] = V::add(a1[v], V::mul(V::from_bytes(s + v * V::L), wv));
        }
      } else {
        j = next;
      }
    }
    V::pack4(a0[0], a0[1], a0[2], a0[3], norm_r[0], out_r[0] + x);
    V::pack4(a1[0], a1[1], a1[2], a1[3], norm_r[1], out_r[1] + x);
  }
  // The rest of both rows, each on its own.
  vertical_row_tail(window + (lo0 - lo), w0, count_r[0], norm_r[0], out_r[0], x, row_bytes);
  vertical_row_tail(window + (lo1 - lo), w1, count_r[1], norm_r[1], out_r[1], x, row_bytes);
}
