// The vector kernels of the stretch, written once over a vector type V and
// compiled once per instruction set (stretch_sse2.cpp, stretch_avx2.cpp).
// Include inside an anonymous namespace, after defining V: each file then
// keeps its own copy, built with its own instruction set.
//
// V provides: L (lanes), F (a vector of L floats), zero, set1, load (aligned),
// add, mul, from_bytes (L bytes to floats), finish (L results to bytes: times
// the factor, plus 0.5, clamped to 0..255, truncated), pack4 (4 vectors of
// results to 4L bytes, with one factor or one per vector), and fill (transposes the bytes of L rows into floats,
// one vector per byte position), and unfill (the inverse for result bytes).
//
// Lanes. The vertical pass puts adjacent bytes of a row in the lanes; the
// horizontal pass puts the same byte position of L adjacent rows in the
// lanes, after fill has transposed a stretch of those rows into a tile. In
// both, a lane runs the scalar loop of its sample: acc = 0, then
// acc = acc + s(j) * w(j) for increasing j, then the rounding and clamp.
// Zero weights added by the table's padding do not change a sum that starts
// from 0, and no NaN or infinity can occur (finite bytes, finite weights).

const size_t kHorizontalTileFloats = 12288;  // 96 KiB: the tile stays in L2
const size_t kVerticalRingFloats = 49152;
const int64_t kRowsAhead = 8;    // 192 KiB of converted rows

inline size_t round_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Horizontal pass.

size_t horizontal_tile_pixels(int bands, int64_t taps) {
  size_t px = kHorizontalTileFloats / (static_cast<size_t>(bands) * V::L);
  if (px < static_cast<size_t>(taps) + 16) px = static_cast<size_t>(taps) + 16;
  return px;
}

// Output columns per tile: their results wait in the output tile.
const int64_t kOutputTileColumns = 512;

size_t horizontal_scratch(int bands, int64_t taps) {
  // The input tile, then the output tile (bytes, counted in floats).
  size_t out_tile = static_cast<size_t>(kOutputTileColumns) * bands * V::L / 4 + V::L;
  return horizontal_tile_pixels(bands, taps) * bands * V::L + V::L + out_tile;
}

// C output columns of B bands for the L rows of a block: C * B sums in
// flight. The results go to the output tile, L bytes per output byte
// position, and are transposed back into the rows a tile at a time.
template <int B, int C>
inline void horizontal_columns(const StretchTable& t, const float* tile, int64_t a, int64_t i,
                               unsigned char* otile) {
  // Column c, band k sums at acc[c * B + k].
  typename V::F acc[C * B];
  const float* base[C];
  for (int c = 0; c < C; ++c) {
    for (int k = 0; k < B; ++k) acc[c * B + k] = V::zero();
    base[c] = tile + (t.start[i + c] - a) * B * V::L;
  }
  const int64_t taps = t.taps;
  // Column c's weights lie c * taps entries after column 0's.
  const float* w = t.weights + i * taps;
  for (int64_t j = 0; j < taps; ++j) {
    for (int c = 0; c < C; ++c) {
      typename V::F wv = V::set1(w[j + c * taps]);
      const float* s = base[c] + j * B * V::L;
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

template <int B, int C>
void horizontal_bands(const StretchTable& t, unsigned char* const* in_rows,
                      unsigned char* const* out_rows, uint32_t height, uint32_t out_width,
                      float* tile, unsigned char* otile) {
  const int64_t cap = static_cast<int64_t>(horizontal_tile_pixels(B, t.taps));
  const int64_t taps = t.taps;
  for (uint32_t y0 = 0; y0 < height; y0 += V::L) {
    int rows = height - y0 < static_cast<uint32_t>(V::L) ? static_cast<int>(height - y0) : V::L;
    // Lanes past the last row repeat it and are never stored.
    const unsigned char* src[V::L];
    unsigned char* dst[V::L];
    for (int r = 0; r < V::L; ++r) {
      uint32_t y = y0 + (r < rows ? r : rows - 1);
      src[r] = in_rows[y];
      dst[r] = out_rows[y];
    }
    int64_t i0 = 0;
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
      int64_t i = i0;
      for (; i + C <= i1; i += C) horizontal_columns<B, C>(t, tile, a, i, otile + (i - i0) * B * V::L);
      for (; i < i1; ++i) horizontal_columns<B, 1>(t, tile, a, i, otile + (i - i0) * B * V::L);
      V::unfill(otile, static_cast<size_t>(i1 - i0) * B, dst, static_cast<size_t>(i0) * B, rows);
      i0 = i1;
    }
  }
}

void horizontal(const StretchTable& t, int bands, unsigned char* const* in_rows,
                unsigned char* const* out_rows, uint32_t height, uint32_t out_width,
                float* scratch, size_t scratch_floats) {
  float* tile = reinterpret_cast<float*>(round_up(reinterpret_cast<uintptr_t>(scratch), V::L * 4));
  unsigned char* otile =
      reinterpret_cast<unsigned char*>(tile + horizontal_tile_pixels(bands, t.taps) * bands * V::L);
  if (bands == 1) horizontal_bands<1, 4>(t, in_rows, out_rows, height, out_width, tile, otile);
  else if (bands == 3) horizontal_bands<3, 2>(t, in_rows, out_rows, height, out_width, tile, otile);
  else horizontal_bands<4, 2>(t, in_rows, out_rows, height, out_width, tile, otile);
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
