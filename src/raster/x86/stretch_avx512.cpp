// The stretch kernels on 16-lane AVX-512 vectors, chosen at run time on
// processors with AVX-512 F, BW, DQ, VL and VBMI. Built with those and never
// with contraction into FMA: a multiply and an add stay two roundings.
#include <immintrin.h>
#include <stdint.h>
#include <string.h>

// GCC 12's AVX-512 intrinsics start many results from an undefined vector
// that -Wmaybe-uninitialized reports at every use; the values are defined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif


namespace {

// Bytes ahead of the reading position that the horizontal fill prefetches.
const size_t kPrefetchAhead = 2048;

// The 16 x 16 byte transpose of each 128-bit lane: on return x[p] holds, in
// each lane, byte p of the sixteen lane inputs x[0..15] in order.
template <typename R>
inline void transpose16(R* x, R (*lo8)(R, R), R (*hi8)(R, R), R (*lo16)(R, R), R (*hi16)(R, R),
                        R (*lo32)(R, R), R (*hi32)(R, R), R (*lo64)(R, R), R (*hi64)(R, R)) {
  R a[16], b[16];
  // Stage 1: pairs of inputs, bytes 0..7 (a[i]) and 8..15 (a[8 + i]).
  for (int i = 0; i < 8; ++i) {
    a[i] = lo8(x[2 * i], x[2 * i + 1]);
    a[8 + i] = hi8(x[2 * i], x[2 * i + 1]);
  }
  // Stage 2: quads of inputs; b[4 * P + j] holds bytes 4P..4P+3 of inputs
  // 4j..4j+3.
  for (int h = 0; h < 2; ++h) {
    for (int j = 0; j < 4; ++j) {
      b[8 * h + j] = lo16(a[8 * h + 2 * j], a[8 * h + 2 * j + 1]);
      b[8 * h + 4 + j] = hi16(a[8 * h + 2 * j], a[8 * h + 2 * j + 1]);
    }
  }
  // Stage 3: lo[P][k] holds bytes 4P and 4P+1, hi[P][k] bytes 4P+2 and
  // 4P+3, of inputs 8k..8k+7.
  R lo[4][2], hi[4][2];
  for (int P = 0; P < 4; ++P) {
    for (int k = 0; k < 2; ++k) {
      lo[P][k] = lo32(b[4 * P + 2 * k], b[4 * P + 2 * k + 1]);
      hi[P][k] = hi32(b[4 * P + 2 * k], b[4 * P + 2 * k + 1]);
    }
  }
  // Stage 4: all sixteen inputs of one byte position.
  for (int P = 0; P < 4; ++P) {
    x[4 * P + 0] = lo64(lo[P][0], lo[P][1]);
    x[4 * P + 1] = hi64(lo[P][0], lo[P][1]);
    x[4 * P + 2] = lo64(hi[P][0], hi[P][1]);
    x[4 * P + 3] = hi64(hi[P][0], hi[P][1]);
  }
}

inline __m128i x_lo8(__m128i a, __m128i b) { return _mm_unpacklo_epi8(a, b); }
inline __m128i x_hi8(__m128i a, __m128i b) { return _mm_unpackhi_epi8(a, b); }
inline __m128i x_lo16(__m128i a, __m128i b) { return _mm_unpacklo_epi16(a, b); }
inline __m128i x_hi16(__m128i a, __m128i b) { return _mm_unpackhi_epi16(a, b); }
inline __m128i x_lo32(__m128i a, __m128i b) { return _mm_unpacklo_epi32(a, b); }
inline __m128i x_hi32(__m128i a, __m128i b) { return _mm_unpackhi_epi32(a, b); }
inline __m128i x_lo64(__m128i a, __m128i b) { return _mm_unpacklo_epi64(a, b); }
inline __m128i x_hi64(__m128i a, __m128i b) { return _mm_unpackhi_epi64(a, b); }
inline __m512i z_lo8(__m512i a, __m512i b) { return _mm512_unpacklo_epi8(a, b); }
inline __m512i z_hi8(__m512i a, __m512i b) { return _mm512_unpackhi_epi8(a, b); }
inline __m512i z_lo16(__m512i a, __m512i b) { return _mm512_unpacklo_epi16(a, b); }
inline __m512i z_hi16(__m512i a, __m512i b) { return _mm512_unpackhi_epi16(a, b); }
inline __m512i z_lo32(__m512i a, __m512i b) { return _mm512_unpacklo_epi32(a, b); }
inline __m512i z_hi32(__m512i a, __m512i b) { return _mm512_unpackhi_epi32(a, b); }
inline __m512i z_lo64(__m512i a, __m512i b) { return _mm512_unpacklo_epi64(a, b); }
inline __m512i z_hi64(__m512i a, __m512i b) { return _mm512_unpackhi_epi64(a, b); }

inline void transpose16(__m128i* x) {
  transpose16<__m128i>(x, x_lo8, x_hi8, x_lo16, x_hi16, x_lo32, x_hi32, x_lo64, x_hi64);
}
inline void transpose16(__m512i* x) {
  transpose16<__m512i>(x, z_lo8, z_hi8, z_lo16, z_hi16, z_lo32, z_hi32, z_lo64, z_hi64);
}

inline __m512 floats16(const unsigned char* p) {
  return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

struct Avx512 {
  static const int L = 16;
  typedef __m512 F;
  typedef __m512i I;
  static const int kBandRows = 16, kGreyBandRows = 32;
  // Output columns summed at once, per band count: enough sums in flight to
  // cover the latency of the adds.
  static const int kGreyColumns = 4, kRgbColumns = 4, kRgbaColumns = 4;
  // Thirty-two registers: 24 of them hold the sums of the horizontal ring.
  static const int kRingSums = 24;
  // Sixteen rows of floats per byte position: 80 KiB, in L2.
  static const size_t kTileFloats = 20480;
  static F zero() { return _mm512_setzero_ps(); }
  static F set1(float x) { return _mm512_set1_ps(x); }
  static F load(const float* p) { return _mm512_load_ps(p); }
  static void store(float* p, F v) { _mm512_store_ps(p, v); }
  static F add(F a, F b) { return _mm512_add_ps(a, b); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F min(F a, F b) { return _mm512_min_ps(a, b); }
  static F max(F a, F b) { return _mm512_max_ps(a, b); }
  static I truncate(F v) { return _mm512_cvttps_epi32(v); }
  static F from_bytes(const unsigned char* p) { return floats16(p); }
  static void store_bytes(I i, unsigned char* out) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm512_cvtepi32_epi8(i));
  }
  static void pack4_bytes(I a, I b, I c, I d, unsigned char* out) {
    // Lane l of the packs holds bytes 4l..4l+3 of a, b, c and d in turn.
    __m512i bytes = _mm512_packus_epi16(_mm512_packus_epi32(a, b), _mm512_packus_epi32(c, d));
    bytes = _mm512_permutexvar_epi32(
        _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), bytes);
    _mm512_storeu_si512(out, bytes);
  }
  // dst[0 .. taps) = src[0 .. taps), and zeros in dst up to whole vectors;
  // src is read no further than taps.
  static void copy_row(float* dst, const float* src, int64_t taps) {
    int64_t j = 0;
    for (; j + L <= taps; j += L) _mm512_storeu_ps(dst + j, _mm512_loadu_ps(src + j));
    if (j < taps) {
      __mmask16 m = static_cast<__mmask16>((1u << (taps - j)) - 1);
      _mm512_storeu_ps(dst + j, _mm512_maskz_loadu_ps(m, src + j));
    }
  }
  // dst[r][pos + q] = otile[q * 16 + r] for q < n and the first `rows` rows.
  static void unfill(const unsigned char* otile, size_t n, unsigned char* const* dst, size_t pos,
                     int rows) {
    size_t q = 0;
    for (; q + 16 <= n; q += 16) {
      __m128i x[16];
      for (int k = 0; k < 16; ++k) x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(otile + (q + k) * 16));
      transpose16(x);
      for (int r = 0; r < rows; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[r] + pos + q), x[r]);
    }
    for (const unsigned char* o = otile + q * 16; q < n; ++q, o += 16)
      for (int r = 0; r < rows; ++r) dst[r][pos + q] = o[r];
  }
  // buf[q * 16 + r] = src[r][q0 + q] for q < n: the bytes of one position
  // of the sixteen rows side by side.
  static void fill_bytes(const unsigned char* const* src, size_t q0, size_t n, unsigned char* buf) {
    size_t q = 0;
    if (n >= 64) {
      // Lane l of a row's 64 bytes takes positions l, l + 4, ..., l + 60, so
      // that after the transpose register m holds positions 4m .. 4m + 3.
      alignas(64) unsigned char b[64];
      for (int l = 0; l < 4; ++l)
        for (int j = 0; j < 16; ++j) b[16 * l + j] = static_cast<unsigned char>(4 * j + l);
      const __m512i deal = _mm512_load_si512(b);
      for (; q + 64 <= n; q += 64) {
        __m512i x[16];
        for (int r = 0; r < 16; ++r) x[r] = _mm512_permutexvar_epi8(deal, _mm512_loadu_si512(src[r] + q0 + q));
        transpose16(x);
        for (int m = 0; m < 16; ++m) _mm512_storeu_si512(buf + (q + 4 * m) * 16, x[m]);
      }
    }
    for (; q + 16 <= n; q += 16) {
      __m128i x[16];
      for (int r = 0; r < 16; ++r) x[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[r] + q0 + q));
      transpose16(x);
      for (int m = 0; m < 16; ++m) _mm_storeu_si128(reinterpret_cast<__m128i*>(buf + (q + m) * 16), x[m]);
    }
    for (; q < n; ++q)
      for (int r = 0; r < 16; ++r) buf[q * 16 + r] = src[r][q0 + q];
  }
  // tile[q * 16 + r] = src[r][q0 + q] for q < n.
  static void fill(const unsigned char* const* src, size_t q0, size_t n, float* tile) {
    size_t q = 0;
    if (n >= 64) {
      // Index vectors of the last step: for lane l and half h, dword i takes
      // byte 16l + 8h + i of rows 0..7 (i < 8) or of rows 8..15 (from the
      // second register), zero-extended.
      __m512i idx[8];
      for (int l = 0; l < 4; ++l) {
        for (int h = 0; h < 2; ++h) {
          alignas(64) unsigned char b[64] = {0};
          for (int i = 0; i < 16; ++i) b[4 * i] = static_cast<unsigned char>((i < 8 ? 0 : 64) + 16 * l + 8 * h + (i & 7));
          idx[2 * l + h] = _mm512_load_si512(b);
        }
      }
      const __mmask64 spread = 0x1111111111111111ull;
      for (; q + 64 <= n; q += 64) {
        // The rows are read as sixteen streams: fetch ahead of each.
        for (int r = 0; r < 16; ++r) _mm_prefetch(reinterpret_cast<const char*>(src[r] + q0 + q + kPrefetchAhead), _MM_HINT_T0);
        __m512i x[16];
        for (int r = 0; r < 16; ++r) x[r] = _mm512_loadu_si512(src[r] + q0 + q);
        // Three interleaving steps leave, in each lane, two byte positions of
        // eight rows per register (see transpose16).
        __m512i a[16], b[16];
        for (int i = 0; i < 8; ++i) {
          a[i] = _mm512_unpacklo_epi8(x[2 * i], x[2 * i + 1]);
          a[8 + i] = _mm512_unpackhi_epi8(x[2 * i], x[2 * i + 1]);
        }
        for (int h = 0; h < 2; ++h) {
          for (int j = 0; j < 4; ++j) {
            b[8 * h + j] = _mm512_unpacklo_epi16(a[8 * h + 2 * j], a[8 * h + 2 * j + 1]);
            b[8 * h + 4 + j] = _mm512_unpackhi_epi16(a[8 * h + 2 * j], a[8 * h + 2 * j + 1]);
          }
        }
        float* out = tile + q * 16;
        for (int P = 0; P < 4; ++P) {
          for (int half = 0; half < 2; ++half) {
            // Rows 0..7 and 8..15 of byte positions 4P + 2 half and the next.
            __m512i r0 = half == 0 ? _mm512_unpacklo_epi32(b[4 * P], b[4 * P + 1])
                                   : _mm512_unpackhi_epi32(b[4 * P], b[4 * P + 1]);
            __m512i r1 = half == 0 ? _mm512_unpacklo_epi32(b[4 * P + 2], b[4 * P + 3])
                                   : _mm512_unpackhi_epi32(b[4 * P + 2], b[4 * P + 3]);
            for (int l = 0; l < 4; ++l) {
              for (int h = 0; h < 2; ++h) {
                __m512i v = _mm512_maskz_permutex2var_epi8(spread, r0, idx[2 * l + h], r1);
                _mm512_store_ps(out + (16 * l + 4 * P + 2 * half + h) * 16, _mm512_cvtepi32_ps(v));
              }
            }
          }
        }
      }
    }
    for (; q + 16 <= n; q += 16) {
      __m128i x[16];
      for (int r = 0; r < 16; ++r) x[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[r] + q0 + q));
      transpose16(x);
      float* out = tile + q * 16;
      for (int p = 0; p < 16; ++p) _mm512_store_ps(out + p * 16, _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(x[p])));
    }
    for (; q < n; ++q)
      for (int r = 0; r < 16; ++r) tile[q * 16 + r] = static_cast<float>(src[r][q0 + q]);
  }
};

}  // namespace

#include "raster/stretch_kernels.h"

const StretchKernels kStretchAvx512 = stretch_kernels<Avx512>();
