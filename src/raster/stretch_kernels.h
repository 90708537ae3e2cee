// The vector kernels of the stretch, written once as templates over an
// instruction set's primitives and instantiated once per set, in that set's
// own file and with its own compiler flags.
//
// Adding an instruction set
// -------------------------
// 1. A file src/raster/<family>/stretch_<set>.cpp, compiled with the set's flags and never
//    with contraction into fused multiply-adds (CMakeLists.txt: the set's
//    -m flags, -mno-fma where the compiler would otherwise fuse; every core
//    file already has -ffp-contract=off). In an anonymous namespace it
//    defines a struct P of primitives (below), then
//        #include "raster/stretch_kernels.h"
//        const StretchKernels kStretch<Set> = stretch_kernels<P>();
//    P must live in an anonymous namespace: the templates instantiated over
//    it then have internal linkage, so no other set's copy of a kernel (built
//    with other flags) can be linked in its place. Nothing else in this
//    header has external linkage.
// 2. A StretchPath value and a name for it (stretch_fast.h), and a row in the
//    table of sets in stretch_fast.cpp: the path, its kernels, the run-time
//    test of the processor and what a processor without it lacks. Rows run
//    from the most preferred; the automatic choice is the first row the
//    processor can run. A set is forced in tests with stretch_force_path;
//    the native tests run every path, and print each one they could not run
//    with the reason.
//
// The primitives P provides (L lanes of single-precision floats):
//   static const int L;                         lanes
//   typedef F;                                  L floats
//   typedef I;                                  L 32-bit integers
//   static const int kBandRows, kGreyBandRows;  rows per horizontal call
//                                               for "RGB"/"RGBA" and "L"
//                                               (at most kStretchMaxBandRows)
//   static const int kGreyColumns, kRgbColumns, kRgbaColumns;
//                                               output columns the tile
//                                               kernel sums at once
//   static const size_t kTileFloats;            the horizontal float tile
//   static const int kRingSums;                 sums the registers hold for
//                                               the horizontal ring, 0: no
//                                               ring (then copy_row and
//                                               fill_bytes are not needed)
//   F zero(); F set1(float);
//   F load(const float*);  void store(float*, F);   aligned to 4 L bytes
//   F add(F, F); F mul(F, F);                   one rounding each, never fused
//   F min(F, F); F max(F, F);                   of finite values
//   I truncate(F);                              toward zero, of values in
//                                               [-2^31, 2^31)
//   F from_bytes(const unsigned char*);         L bytes to L floats (reads
//                                               exactly L bytes)
//   void store_bytes(I, unsigned char*);        L integers in 0..255 to
//                                               L bytes
//   void pack4_bytes(I, I, I, I, unsigned char*);
//                                               4 L integers at most 255 to
//                                               4 L bytes in order, a
//                                               negative one to 0
//   void fill(const unsigned char* const* src, size_t q0, size_t n, float* tile);
//                                               tile[q L + r] = src[r][q0 + q]
//                                               for q < n, r < L
//   void unfill(const unsigned char* tile, size_t n, unsigned char* const* dst,
//               size_t pos, int rows);          dst[r][pos + q] = tile[q L + r]
//                                               for q < n, r < rows
//   void fill_bytes(const unsigned char* const* src, size_t q0, size_t n,
//                   unsigned char* buf);        as fill, kept as bytes
//   void copy_row(float* dst, const float* src, int64_t n);
//                                               n floats, then zeros up to
//                                               whole vectors; src read no
//                                               further than n
// From these VectorOps<P> derives, once for every set, the rounding and
// clamp (finish, pack4) and the prefetches.
//
// Lanes. The vertical pass puts adjacent bytes of a row in the lanes; the
// horizontal pass puts the same byte position of L adjacent rows in the
// lanes, after fill or fill_bytes has transposed a stretch of those rows.
// In both, a lane runs the scalar loop of its sample: acc = 0, then
// acc = acc + s(j) * w(j) for increasing j, then the rounding and clamp.
// Zero weights added by the table's padding do not change a sum that starts
// from 0, and no NaN or infinity can occur (finite bytes, finite weights).
#ifndef BRIMSEL_STRETCH_KERNELS_H
#define BRIMSEL_STRETCH_KERNELS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <utility>

#include "raster/stretch_fast.h"

template <class P>
struct VectorOps : P {
  typedef typename P::F F;
  typedef typename P::I I;
  // acc * norm + 0.5, then 0 below 0.5, 255 from 255 on, else truncated:
  // clamping to [0, 255] before truncating gives the scalar rule's bytes.
  static I round_clamp(F acc, F norm) {
    F v = P::add(P::mul(acc, norm), P::set1(0.5f));
    return P::truncate(P::min(P::max(v, P::zero()), P::set1(255.0f)));
  }
  // The same without the lower clamp, for pack4_bytes: it turns the
  // negative integers into 0, which gives the bytes of the clamp.
  static I round_clamp_high(F acc, F norm) {
    return P::truncate(P::min(P::add(P::mul(acc, norm), P::set1(0.5f)), P::set1(255.0f)));
  }
  // L results to L bytes.
  static void finish(F acc, float norm, unsigned char* out) {
    P::store_bytes(round_clamp(acc, P::set1(norm)), out);
  }
  // 4 vectors of results to 4 L bytes, with a factor per vector.
  static void pack4(F a, F b, F c, F d, const float* norms, unsigned char* out) {
    P::pack4_bytes(round_clamp_high(a, P::set1(norms[0])), round_clamp_high(b, P::set1(norms[1])),
                   round_clamp_high(c, P::set1(norms[2])), round_clamp_high(d, P::set1(norms[3])), out);
  }
  static void pack4(F a, F b, F c, F d, float norm, unsigned char* out) {
    const float norms[4] = {norm, norm, norm, norm};
    pack4(a, b, c, d, norms, out);
  }
  static void prefetch(const unsigned char* p) { __builtin_prefetch(p, 0, 3); }
  static void prefetch_l2(const unsigned char* p) { __builtin_prefetch(p, 0, 2); }
};

template <class P>
struct StretchKernelSet {
  typedef VectorOps<P> V;
  typedef typename V::F F;
  static const int L = V::L;

  static size_t round_up(size_t n, size_t a) { return (n + a - 1) / a * a; }
  template <class T>
  static T* align_ptr(void* p, size_t a) {
    return reinterpret_cast<T*>(round_up(reinterpret_cast<uintptr_t>(p), a));
  }

  // Horizontal pass. -------------------------------------------------------

  // Output columns per output tile: their result bytes wait there, L per
  // byte position, and are transposed back into the rows a tile at a time.
  static const int64_t kOutputTileColumns = 512;
  // The ring: pixels per converted chunk of a row block; the most slots, and
  // the longest a slot keeps one column (its padded weight row).
  static const int64_t kRingChunkPixels = 64;
  static const int64_t kRingSlots = 8;
  static const int64_t kRingRowFloats = 256;

  // An output tile of pixels of `bytes` bytes, with room past its last
  // column for one pack4 that writes four vectors where three belong.
  static constexpr size_t output_tile_bytes(int bytes) {
    return static_cast<size_t>(kOutputTileColumns) * bytes * L + 4 * L;
  }
  // The float tile's pixels: at least the widest window and some columns.
  static size_t tile_pixels(int bands, int64_t taps) {
    size_t px = P::kTileFloats / (static_cast<size_t>(bands) * L);
    if (px < static_cast<size_t>(taps) + 16) px = static_cast<size_t>(taps) + 16;
    return px;
  }

  static_assert(P::kTileFloats % (4 * L) == 0, "the float tile holds whole vectors of 4 bands");
  // Grey rows in the ring go two blocks at a time, with their two output
  // tiles in the float tile's room (the edge columns use it only after).
  static_assert(P::kRingSums == 0 || 2 * output_tile_bytes(1) <= (P::kTileFloats / L) * L * sizeof(float),
                "two grey output tiles fit in the float tile");
  static_assert(P::kRingSums == 0 || kRingRowFloats % L == 0, "weight rows hold whole vectors");
  static_assert(P::kBandRows >= 1 && P::kBandRows <= kStretchMaxBandRows &&
                    P::kGreyBandRows >= 1 && P::kGreyBandRows <= kStretchMaxBandRows,
                "band rows within what the streaming resize holds");

  // The horizontal kernel's scratch, in one place: byte offsets from a
  // 64-byte aligned start. The float tile, then the output tile, then (with
  // a ring) its weight rows, kRingSlots rows and a row of zeros, and its
  // chunk of converted bytes: a chunk of B vectors a pixel, or two blocks of
  // grey rows.
  struct HorizontalLayout {
    size_t tile, otile, weight_rows, chunk, end;
  };
  static HorizontalLayout horizontal_layout(int bands, int64_t taps) {
    HorizontalLayout l;
    l.tile = 0;
    l.otile = tile_pixels(bands, taps) * bands * L * sizeof(float);
    l.weight_rows = l.chunk = l.end = round_up(l.otile + output_tile_bytes(bands), 64);
    if (P::kRingSums > 0) {
      l.chunk = l.weight_rows + static_cast<size_t>(kRingSlots + 1) * kRingRowFloats * sizeof(float);
      l.end = l.chunk + static_cast<size_t>(kRingChunkPixels) * (bands < 2 ? 2 : bands) * L;
    }
    return l;
  }
  // Floats for the layout and the alignment of its start.
  static size_t horizontal_scratch(int bands, int64_t taps) {
    return (horizontal_layout(bands, taps).end + 64) / sizeof(float) + 1;
  }

  // C output columns of B bands for the L rows of a block: C * B sums in
  // flight, each taking its taps in window order. The results go to the
  // output tile.
  template <int B, int C>
  static inline void horizontal_columns(const StretchTable& t, const float* tile, int64_t a, int64_t i,
                                        unsigned char* otile) {
    // Column c, band k sums at acc[c * B + k].
    F acc[C * B];
    for (int q = 0; q < C * B; ++q) acc[q] = V::zero();
    // Column c reads the tile at a fixed distance from column 0.
    const char* p = reinterpret_cast<const char*>(tile + (t.start[i] - a) * B * L);
    ptrdiff_t d[C];
    for (int c = 0; c < C; ++c) d[c] = (t.start[i + c] - t.start[i]) * B * L * static_cast<ptrdiff_t>(sizeof(float));
    const int64_t taps = t.taps;
    // Column c's weights lie c * taps entries after column 0's.
    const float* w = t.weights + i * taps;
    const float* w_end = w + taps;
    ptrdiff_t e[C];
    for (int c = 0; c < C; ++c) e[c] = c * taps * static_cast<ptrdiff_t>(sizeof(float));
    for (; w != w_end; ++w, p += B * L * sizeof(float)) {
      for (int c = 0; c < C; ++c) {
        F wv = V::set1(*reinterpret_cast<const float*>(reinterpret_cast<const char*>(w) + e[c]));
        const float* s = reinterpret_cast<const float*>(p + d[c]);
        for (int k = 0; k < B; ++k) acc[c * B + k] = V::add(acc[c * B + k], V::mul(V::load(s + k * L), wv));
      }
    }
    // The C * B results lie side by side in the output tile: four at a time
    // share one packing and one store.
    float norms[C * B];
    for (int c = 0; c < C; ++c)
      for (int k = 0; k < B; ++k) norms[c * B + k] = t.norm[i + c];
    const int packed = C * B / 4 * 4;
    for (int q = 0; q < packed; q += 4) {
      V::pack4(acc[q], acc[q + 1], acc[q + 2], acc[q + 3], norms + q, otile + q * L);
    }
    for (int q = packed; q < C * B; ++q) V::finish(acc[q], norms[q], otile + q * L);
  }

  // The input bytes of the next tile, fetched into L2 a few lines at a time
  // while the sums of the current tile run, so that reading the input from
  // memory overlaps the arithmetic instead of stalling the next fill.
  struct TileAhead {
    const unsigned char* rows[L];
    size_t begin = 0, end = 0;  // byte range of every row
    size_t pos = 0;             // next line, counted over the rows in turn
    size_t lines = 0;           // lines of one row
    size_t per_step = 0;

    void plan(const unsigned char* const* src, size_t b0, size_t b1, int64_t steps) {
      for (int r = 0; r < L; ++r) rows[r] = src[r];
      begin = b0 & ~static_cast<size_t>(63);
      end = b1;
      lines = end > begin ? (end - begin + 63) / 64 : 0;
      pos = 0;
      per_step = (lines * L + static_cast<size_t>(steps) - 1) / static_cast<size_t>(steps > 0 ? steps : 1);
    }
    void step() {
      for (size_t n = 0; n < per_step && pos < lines * L; ++n, ++pos) {
        size_t r = pos % L, line = pos / L;
        V::prefetch_l2(rows[r] + begin + line * 64);
      }
    }
  };

  // Columns [col_begin, out_width) of the rows, through the float tile.
  template <int B, int C>
  static void horizontal_bands(const StretchTable& t, const unsigned char* const* in_rows,
                               unsigned char* const* out_rows, uint32_t height, int64_t col_begin,
                               int64_t out_width, float* tile, unsigned char* otile) {
    const int64_t cap = static_cast<int64_t>(tile_pixels(B, t.taps));
    const int64_t taps = t.taps;
    // No tile of these columns reads past the last one's window.
    const size_t row_end = static_cast<size_t>(t.start[out_width - 1] + taps) * B;
    TileAhead ahead;
    if (col_begin >= out_width) return;
    for (uint32_t y0 = 0; y0 < height; y0 += L) {
      int rows = height - y0 < static_cast<uint32_t>(L) ? static_cast<int>(height - y0) : L;
      // Lanes past the last row repeat it and are never stored.
      const unsigned char* src[L];
      const unsigned char* next_src[L];
      unsigned char* dst[L];
      for (int r = 0; r < L; ++r) {
        uint32_t y = y0 + (r < rows ? r : rows - 1);
        src[r] = in_rows[y];
        dst[r] = out_rows[y];
        uint32_t ny = y0 + L + r < height ? y0 + L + r : height - 1;
        next_src[r] = in_rows[ny];
      }
      const bool last_block = y0 + L >= height;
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
          horizontal_columns<B, C>(t, tile, a, i, otile + (i - i0) * B * L);
        }
        for (; i < i1; ++i) horizontal_columns<B, 1>(t, tile, a, i, otile + (i - i0) * B * L);
        ahead.step();
        V::unfill(otile, static_cast<size_t>(i1 - i0) * B, dst, static_cast<size_t>(i0) * B, rows);
        i0 = i1;
      }
    }
  }

  template <int B>
  static constexpr int tile_columns() {
    return B == 1 ? P::kGreyColumns : B == 3 ? P::kRgbColumns : P::kRgbaColumns;
  }

  // Horizontal pass with the sums in registers: for reductions, where every
  // input pixel falls in the windows of a few output columns. The input is
  // walked pixel by pixel; each of its B vectors (L rows, one band) is
  // converted once and multiplied into the sums of every column whose window
  // holds it. The sums of K columns live in K slots, where K is the most
  // windows that overlap: column i + K never starts before column i ends.
  // Column lo + m sums in slot m % K. When a column starts, the sum in its
  // slot (column i - K, whose window has ended) is rounded into the output
  // tile, and the slot takes a copy of the new column's padded window
  // followed by zeros up to where column i + K starts (adding a zero product
  // leaves a sum that starts from 0 as it was: it is never -0). Each
  // column's sum thus receives exactly its padded window's products, in
  // window order, from 0.

  // Columns [lo, hi) for the slots, and their count K. Columns at the
  // image's edges, whose clipped windows share a start, would need more
  // slots than the rest: they are left to the tile kernel. K is 0 when a
  // slot would keep a column longer than its row's room.
  static int64_t ring_slots(const StretchTable& t, int64_t n, int64_t* lo_out, int64_t* hi_out) {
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
    if (hi - lo < 1 || k > kRingSlots || taps + L > kRingRowFloats) return 0;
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
  static inline void ring_prefetch(const unsigned char* const* src, int64_t q, int64_t p_end) {
    if (q >= p_end) return;
    const int64_t q1 = q + kRingChunkPixels < p_end ? q + kRingChunkPixels : p_end;
    const size_t b0 = (static_cast<size_t>(q) * B) & ~static_cast<size_t>(63);
    const size_t b1 = static_cast<size_t>(q1) * B;
    // The empty asm keeps GCC from deleting a loop that only prefetches.
    for (int r = 0; r < L; ++r) {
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
  __attribute__((noinline)) static void ring_unfill(const unsigned char* otile, int64_t columns,
                                                    unsigned char* const (*dst)[L], int64_t col0,
                                                    const int* rows) {
    for (int g = 0; g < Blocks; ++g) {
      if (rows[g] > 0) {
        V::unfill(otile + g * output_tile_bytes(Bytes), static_cast<size_t>(columns) * Bytes, dst[g],
                  static_cast<size_t>(col0) * Bytes, rows[g]);
      }
    }
  }

  template <int S>
  using Slot = std::integral_constant<int, S>;

  // step(Slot<0>()), step(Slot<1>()), ... in turn, as long as each returns
  // true; false when one returned false.
  template <class Step, int... S>
  __attribute__((always_inline)) static inline bool each_slot_while(Step& step,
                                                                    std::integer_sequence<int, S...>) {
    return (step(Slot<S>()) && ...);
  }

  // With Pair, B is 2 and the two "bands" are two blocks of L grey rows: they
  // share the weights and give the add latency twice the independent sums.
  // Each block then has its own chunk and output tile.
  template <int B, int K, bool Pair>
  static void horizontal_ring(const StretchTable& t, const unsigned char* const* in_rows,
                              unsigned char* const* out_rows, uint32_t height, int64_t lo, int64_t n,
                              unsigned char* chunk, float* weight_rows, unsigned char* otile) {
    constexpr int kBytes = Pair ? 1 : B;  // bytes per pixel in the rows
    constexpr int kBlocks = Pair ? 2 : 1;
    // Vector k of a pixel in the chunk, the next pixel's; vector k of a
    // column in the output tile, the next column's.
    constexpr size_t kChunkBand = Pair ? static_cast<size_t>(kRingChunkPixels) * L : L;
    constexpr size_t kChunkPixel = Pair ? L : static_cast<size_t>(B) * L;
    constexpr size_t kTileBand = Pair ? output_tile_bytes(1) : L;
    constexpr size_t kTileColumn = Pair ? L : static_cast<size_t>(B) * L;
    static_assert(K * B <= P::kRingSums, "the slots' sums fit in the registers");
    const int64_t taps = t.taps;
    const int64_t p_begin = t.start[lo], p_end = t.start[n - 1] + taps;
    // Row kRingSlots holds zeros; slot s keeps its column's weights in row s.
    const float* zeros = weight_rows + kRingSlots * kRingRowFloats;
    for (uint32_t y0 = 0; y0 < height; y0 += kBlocks * L) {
      // Lanes past the last row repeat it and are never stored.
      const unsigned char* src[kBlocks][L];
      unsigned char* dst[kBlocks][L];
      int rows[kBlocks];
      for (int g = 0; g < kBlocks; ++g) {
        uint32_t b0 = y0 + g * L;
        rows[g] = b0 >= height ? 0 : height - b0 < static_cast<uint32_t>(L) ? static_cast<int>(height - b0) : L;
        for (int r = 0; r < L; ++r) {
          uint32_t y = rows[g] == 0 ? height - 1 : b0 + (r < rows[g] ? r : rows[g] - 1);
          src[g][r] = in_rows[y];
          dst[g][r] = out_rows[y];
        }
      }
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
      auto take_pixels = [&]() __attribute__((always_inline)) {
        const int64_t stop = next_start < n ? t.start[next_start] : p_end;
        while (p < stop) {
          if (p == chunk_end) {
            chunk_end = p + kRingChunkPixels < p_end ? p + kRingChunkPixels : p_end;
            for (int g = 0; g < kBlocks; ++g) {
              // The rows' bytes two chunks on, fetched while these sums run.
              ring_prefetch<kBytes>(src[g], p + 2 * kRingChunkPixels, p_end);
              V::fill_bytes(src[g], static_cast<size_t>(p) * kBytes, static_cast<size_t>(chunk_end - p) * kBytes,
                            chunk + g * kChunkBand);
            }
            px = chunk;
          }
          const int64_t seg = stop < chunk_end ? stop : chunk_end;
          const float* w[K];
          for (int j = 0; j < K; ++j) w[j] = base[j];
          for (; p < seg; ++p, px += kChunkPixel) {
            F x[B];
            for (int k = 0; k < B; ++k) x[k] = V::from_bytes(px + k * kChunkBand);
            for (int j = 0; j < K; ++j) {
              F wv = V::set1(w[j][p]);
              for (int k = 0; k < B; ++k) acc[j][k] = V::add(acc[j][k], V::mul(x[k], wv));
            }
          }
        }
      };
      // The rounded sums of slot S, column c, into the output tile. For
      // three bands the fourth vector packed is a copy whose bytes land on
      // the next column's place, which that column overwrites (the output
      // tile has room past its last column).
      auto finish_slot = [&](auto slot, int64_t c) __attribute__((always_inline)) {
        constexpr int S = decltype(slot)::value;
        unsigned char* o = otile + (c - out0) * kTileColumn;
        const float norm = t.norm[c];
        if (B >= 3) {
          V::pack4(acc[S][0], acc[S][1 % B], acc[S][2 % B], acc[S][B == 4 ? 3 : 2 % B], norm, o);
        } else {
          for (int k = 0; k < B; ++k) V::finish(acc[S][k], norm, o + k * kTileBand);
        }
      };
      // The step of slot S: the pixels up to the next column's start, then
      // that column takes slot S, whose previous column is done. False when
      // every column has started. The slot index is a constant in each step,
      // which keeps every sum in a register.
      auto step = [&](auto slot) __attribute__((always_inline)) -> bool {
        constexpr int S = decltype(slot)::value;
        take_pixels();
        if (next_start == n) return false;
        const int64_t done = next_start - K;
        if (done >= lo) {
          finish_slot(slot, done);
          if (done + 1 - out0 == kOutputTileColumns) {
            ring_unfill<kBytes, kBlocks>(otile, done + 1 - out0, dst, out0, rows);
            out0 = done + 1;
          }
        }
        for (int k = 0; k < B; ++k) acc[S][k] = V::zero();
        // The new column's weights; the rest of its row stays zero.
        float* row = weight_rows + S * kRingRowFloats;
        V::copy_row(row, t.weights + next_start * taps, taps);
        base[S] = row - t.start[next_start];
        ++next_start;
        return true;
      };
      while (each_slot_while(step, std::make_integer_sequence<int, K>())) {
      }
      // The last K columns, oldest first.
      for (int64_t c = n - K > lo ? n - K : lo; c < n; ++c) {
        const int slot = static_cast<int>((c - lo) % K);
        auto finish_if = [&](auto s) __attribute__((always_inline)) {
          if (decltype(s)::value == slot) finish_slot(s, c);
          return true;
        };
        each_slot_while(finish_if, std::make_integer_sequence<int, K>());
      }
      if (n > out0) ring_unfill<kBytes, kBlocks>(otile, n - out0, dst, out0, rows);
    }
  }

  typedef void (*Ring)(const StretchTable&, const unsigned char* const*, unsigned char* const*, uint32_t, int64_t,
                       int64_t, unsigned char*, float*, unsigned char*);
  // The ring of K slots, where their sums fit in the registers.
  template <int B, int K, bool Pair>
  static constexpr Ring ring_if_it_fits() {
    if constexpr (K * B <= P::kRingSums) {
      return &horizontal_ring<B, K, Pair>;
    } else {
      return nullptr;
    }
  }
  // The ring of k slots, k from 2 to kRingSlots.
  template <int B, bool Pair, int... K>
  static Ring ring_of(int64_t k, std::integer_sequence<int, K...>) {
    Ring ring = nullptr;
    ((ring = k == K + 2 ? ring_if_it_fits<B, K + 2, Pair>() : ring), ...);
    return ring;
  }

  // The ring over the plan's columns, the rest through the tile kernel.
  template <int B>
  static void horizontal_ring_bands(const StretchTable& t, const StretchHorizontalPlan& plan,
                                    const unsigned char* const* in_rows, unsigned char* const* out_rows,
                                    uint32_t height, uint32_t out_width, unsigned char* chunk,
                                    float* weight_rows, unsigned char* otile, float* tile) {
    const int64_t lo = plan.lo, hi = plan.hi;
    // Grey rows go two blocks at a time where there are more than one block
    // left; the two output tiles then take the float tile's room, which the
    // edge columns use only after them.
    constexpr bool grey = B == 1;
    const auto slots = std::make_integer_sequence<int, kRingSlots - 1>();
    const Ring one = ring_of<B, false>(plan.slots, slots);
    const Ring pair = ring_of<grey ? 2 : B, grey>(plan.slots, slots);
    // A block (or two) of rows at a time; its edge columns through the tile
    // right after, while the rows are still in the caches.
    for (uint32_t y0 = 0; y0 < height;) {
      const uint32_t left = height - y0;
      const bool two = grey && left > static_cast<uint32_t>(L);
      const uint32_t block = two ? 2 * L : L;
      const uint32_t rows = left < block ? left : block;
      if (two) {
        pair(t, in_rows + y0, out_rows + y0, rows, lo, hi, chunk, weight_rows, reinterpret_cast<unsigned char*>(tile));
      } else {
        one(t, in_rows + y0, out_rows + y0, rows, lo, hi, chunk, weight_rows, otile);
      }
      if (lo > 0) horizontal_bands<B, tile_columns<B>()>(t, in_rows + y0, out_rows + y0, rows, 0, lo, tile, otile);
      if (hi < out_width) {
        horizontal_bands<B, tile_columns<B>()>(t, in_rows + y0, out_rows + y0, rows, hi, out_width, tile, otile);
      }
      y0 += rows;
    }
  }

  // Which columns of the table the ring sums, and in how many slots (0: the
  // tile kernel takes every column).
  static void horizontal_plan(const StretchTable& t, int bands, uint32_t out_width, StretchHorizontalPlan* plan) {
    plan->slots = 0;
    plan->lo = plan->hi = 0;
    if (P::kRingSums == 0) return;
    int64_t lo = 0, hi = 0;
    const int64_t k = ring_slots(t, out_width, &lo, &hi);
    if (k < 2 || k * bands > P::kRingSums) return;
    plan->slots = k;
    plan->lo = lo;
    plan->hi = hi;
  }

  static void horizontal(const StretchTable& t, const StretchHorizontalPlan& plan, int bands,
                         const unsigned char* const* in_rows, unsigned char* const* out_rows, uint32_t height,
                         uint32_t out_width, float* scratch, size_t scratch_floats) {
    const HorizontalLayout layout = horizontal_layout(bands, t.taps);
    unsigned char* base = align_ptr<unsigned char>(scratch, 64);
    float* tile = reinterpret_cast<float*>(base + layout.tile);
    unsigned char* otile = base + layout.otile;
    if constexpr (P::kRingSums > 0) {
      if (plan.slots >= 2) {
        // Each weight row is zero past the window it holds (every window
        // fills the same leading part); the last row stays zero.
        float* weight_rows = reinterpret_cast<float*>(base + layout.weight_rows);
        memset(weight_rows, 0, static_cast<size_t>(kRingSlots + 1) * kRingRowFloats * sizeof(float));
        unsigned char* chunk = base + layout.chunk;
        if (bands == 3) {
          horizontal_ring_bands<3>(t, plan, in_rows, out_rows, height, out_width, chunk, weight_rows, otile, tile);
        } else if (bands == 4) {
          horizontal_ring_bands<4>(t, plan, in_rows, out_rows, height, out_width, chunk, weight_rows, otile, tile);
        } else {
          horizontal_ring_bands<1>(t, plan, in_rows, out_rows, height, out_width, chunk, weight_rows, otile, tile);
        }
        return;
      }
    }
    if (bands == 1) horizontal_bands<1, P::kGreyColumns>(t, in_rows, out_rows, height, 0, out_width, tile, otile);
    else if (bands == 3) horizontal_bands<3, P::kRgbColumns>(t, in_rows, out_rows, height, 0, out_width, tile, otile);
    else horizontal_bands<4, P::kRgbaColumns>(t, in_rows, out_rows, height, 0, out_width, tile, otile);
  }

  // Vertical passes. -------------------------------------------------------

  // The sums of N vectors of one output row, bytes x to x + N L: for each
  // row k of the window in turn, acc[v] = acc[v] + s * w[k], s the L
  // samples of rows[k] at x + v L (floats, or bytes converted on the way).
  // Every vertical kernel runs its sums through this block.
  static F lanes(const float* p) { return V::load(p); }
  static F lanes(const unsigned char* p) { return V::from_bytes(p); }
  template <int N, class S>
  __attribute__((always_inline)) static inline void window_sums(F* acc, const S* const* rows, const float* w,
                                                                int64_t count, size_t x) {
    for (int64_t k = 0; k < count; ++k) {
      F wv = V::set1(w[k]);
      const S* s = rows[k] + x;
      for (int v = 0; v < N; ++v) acc[v] = V::add(acc[v], V::mul(lanes(s + v * L), wv));
    }
  }
  // The N vectors' bytes, four vectors per packing.
  template <int N>
  __attribute__((always_inline)) static inline void store_sums(const F* acc, float norm, unsigned char* out) {
    static_assert(N % 4 == 0, "whole packings");
    for (int v = 0; v < N; v += 4) V::pack4(acc[v], acc[v + 1], acc[v + 2], acc[v + 3], norm, out + v * L);
  }

  // Vectors of sums in flight per output row: enough to cover the latency
  // of the adds.
  static const int kVerticalVectors = 8;
  static const size_t kVerticalBlock = kVerticalVectors * L;

  // The whole vertical pass of ImagingStretch: the bytes of a strip of the
  // rows are converted to floats once per input row into a ring of rows,
  // then every output row of the strip reads its window from the ring.
  static const size_t kVerticalRingFloats = 49152;  // 192 KiB
  static const int64_t kRowsAhead = 8;

  static size_t vertical_strip(int32_t max_count, size_t row_bytes) {
    size_t strip = kVerticalRingFloats / static_cast<size_t>(max_count);
    strip = strip / kVerticalBlock * kVerticalBlock;
    if (strip < kVerticalBlock) strip = kVerticalBlock;
    size_t whole = round_up(row_bytes, kVerticalBlock);
    return strip < whole ? strip : whole;
  }
  // Its scratch, in one place: byte offsets from a start aligned to a
  // vector. The ring of `slots` strips of floats, then a row tag and a
  // window pointer per slot.
  struct VerticalLayout {
    size_t strip, ring, tags, window, end;
  };
  static VerticalLayout vertical_layout(int32_t slots, size_t row_bytes) {
    VerticalLayout l;
    l.strip = vertical_strip(slots, row_bytes);
    l.ring = 0;
    l.tags = static_cast<size_t>(slots) * l.strip * sizeof(float);
    l.window = l.tags + static_cast<size_t>(slots) * sizeof(int64_t);
    l.end = l.window + static_cast<size_t>(slots) * sizeof(const float*);
    return l;
  }
  static size_t vertical_scratch(int32_t max_count, size_t row_bytes) {
    return (vertical_layout(max_count, row_bytes).end + 4 * L) / sizeof(float) + 1;
  }

  static void vertical(const StretchTable& t, int32_t slots, const unsigned char* const* in_rows,
                       unsigned char* const* out_rows, uint32_t out_height, size_t row_bytes, float* scratch,
                       size_t scratch_floats) {
    const VerticalLayout layout = vertical_layout(slots, row_bytes);
    const size_t strip = layout.strip;
    unsigned char* base = align_ptr<unsigned char>(scratch, 4 * L);
    float* ring = reinterpret_cast<float*>(base + layout.ring);
    int64_t* tags = reinterpret_cast<int64_t*>(base + layout.tags);
    const float** window = reinterpret_cast<const float**>(base + layout.window);
    for (size_t x0 = 0; x0 < row_bytes; x0 += strip) {
      size_t width = row_bytes - x0 < strip ? row_bytes - x0 : strip;
      size_t padded = round_up(width, kVerticalBlock);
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
            for (; x + L <= width; x += L) {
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
        for (size_t x = 0; x < padded; x += kVerticalBlock) {
          F acc[kVerticalVectors];
          for (int v = 0; v < kVerticalVectors; ++v) acc[v] = V::zero();
          window_sums<kVerticalVectors>(acc, window, w, n, x);
          unsigned char bytes[kVerticalBlock];
          bool whole = x + kVerticalBlock <= width;
          store_sums<kVerticalVectors>(acc, norm, whole ? dst + x : bytes);
          if (!whole) {
            for (size_t b = 0; x + b < width; ++b) dst[x + b] = bytes[b];
          }
        }
      }
    }
  }

  // Bytes x to row_bytes of one output row: single vectors, then the last
  // bytes one by one, each with the scalar loop's sequence.
  static void vertical_row_tail(const unsigned char* const* window, const float* w, int32_t count, float norm,
                                unsigned char* out, size_t x, size_t row_bytes) {
    for (; x + L <= row_bytes; x += L) {
      F acc = V::zero();
      window_sums<1>(&acc, window, w, count, x);
      V::finish(acc, norm, out + x);
    }
    for (; x < row_bytes; ++x) {
      float acc = 0.0f;
      for (int32_t k = 0; k < count; ++k) acc = acc + static_cast<float>(window[k][x]) * w[k];
      out[x] = stretch_clamp_byte(acc, norm);
    }
  }

  // One output row from the rows of its window, read as bytes.
  static void vertical_row(const unsigned char* const* window, const float* w, int32_t count, float norm,
                           unsigned char* out, size_t row_bytes) {
    size_t x = 0;
    for (; x + kVerticalBlock <= row_bytes; x += kVerticalBlock) {
      F acc[kVerticalVectors];
      for (int v = 0; v < kVerticalVectors; ++v) acc[v] = V::zero();
      window_sums<kVerticalVectors>(acc, window, w, count, x);
      store_sums<kVerticalVectors>(acc, norm, out + x);
    }
    vertical_row_tail(window, w, count, norm, out, x, row_bytes);
  }

  // Two output rows from the rows of both their windows, read as bytes: each
  // byte vector is converted once and goes into the sums of every row whose
  // window holds it. window[k] is input line lo + k, lo the lower of the two
  // windows' starts; row r's window is [lo_r, lo_r + count_r). Each sum still
  // receives its own window's terms in increasing order, from 0.
  static void vertical_row_pair(const unsigned char* const* window, int64_t lo, const int64_t* lo_r,
                                const int32_t* count_r, const float* const* w_r, const float* norm_r,
                                unsigned char* const* out_r, size_t row_bytes) {
    const int kVectors = kVerticalVectors / 2;  // per row
    const size_t block = kVectors * L;
    const int64_t lo0 = lo_r[0], e0 = lo_r[0] + count_r[0];
    const int64_t lo1 = lo_r[1], e1 = lo_r[1] + count_r[1];
    const int64_t end = e0 > e1 ? e0 : e1;
    const float* w0 = w_r[0];
    const float* w1 = w_r[1];
    size_t x = 0;
    for (; x + block <= row_bytes; x += block) {
      F a0[kVectors], a1[kVectors];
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
            F wv0 = V::set1(w0[j - lo0]), wv1 = V::set1(w1[j - lo1]);
            const unsigned char* s = window[j - lo] + x;
            for (int v = 0; v < kVectors; ++v) {
              F f = V::from_bytes(s + v * L);
              a0[v] = V::add(a0[v], V::mul(f, wv0));
              a1[v] = V::add(a1[v], V::mul(f, wv1));
            }
          }
        } else if (in0) {
          window_sums<kVectors>(a0, window + (j - lo), w0 + (j - lo0), next - j, x);
        } else if (in1) {
          window_sums<kVectors>(a1, window + (j - lo), w1 + (j - lo1), next - j, x);
        }
        j = next;
      }
      store_sums<kVectors>(a0, norm_r[0], out_r[0] + x);
      store_sums<kVectors>(a1, norm_r[1], out_r[1] + x);
    }
    // The rest of both rows, each on its own.
    vertical_row_tail(window + (lo0 - lo), w0, count_r[0], norm_r[0], out_r[0], x, row_bytes);
    vertical_row_tail(window + (lo1 - lo), w1, count_r[1], norm_r[1], out_r[1], x, row_bytes);
  }
};

// The kernels of the set P, for its file's StretchKernels.
template <class P>
constexpr StretchKernels stretch_kernels() {
  typedef StretchKernelSet<P> K;
  return StretchKernels{P::kBandRows,       P::kGreyBandRows, &K::horizontal_scratch, &K::horizontal_plan,
                        &K::horizontal,     &K::vertical_row, &K::vertical_scratch,   &K::vertical,
                        &K::vertical_row_pair};
}

#endif
