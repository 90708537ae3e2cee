// The stretch kernels on 8-lane AVX2 vectors, chosen at run time. Built with
// -mavx2 and never with FMA: a multiply and an add stay two roundings.
#include <immintrin.h>
#include <stdint.h>


namespace {

// Bytes ahead of the reading position that the horizontal fill prefetches.
const size_t kPrefetchAhead = 2048;

struct Avx2 {
  static const int L = 8;
  typedef __m256 F;
  typedef __m256i I;
  static const int kBandRows = 8, kGreyBandRows = 8;
  // Output columns summed at once, per band count: enough sums in flight to
  // cover the latency of the adds.
  static const int kGreyColumns = 4, kRgbColumns = 2, kRgbaColumns = 2;
  static const size_t kTileFloats = 12288;  // 96 KiB, in L2
  static const int kRingSums = 0;           // 16 registers: no ring
  static F zero() { return _mm256_setzero_ps(); }
  static F set1(float x) { return _mm256_set1_ps(x); }
  static F load(const float* p) { return _mm256_load_ps(p); }
  static void store(float* p, F v) { _mm256_store_ps(p, v); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F min(F a, F b) { return _mm256_min_ps(a, b); }
  static F max(F a, F b) { return _mm256_max_ps(a, b); }
  static I truncate(F v) { return _mm256_cvttps_epi32(v); }
  static F from_bytes(const unsigned char* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
  static void store_bytes(I i, unsigned char* out) {
    __m128i p = _mm_packus_epi16(_mm_packs_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1)),
                                 _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), p);
  }
  static void pack4_bytes(I a, I b, I c, I d, unsigned char* out) {
    // The packs work within each 128-bit half; the permute puts the bytes
    // back in order.
    __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
    bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
  }
  // dst[r][pos + q] = otile[q * 8 + r] for q < n and the first `rows` rows.
  static void unfill(const unsigned char* otile, size_t n, unsigned char* const* dst, size_t pos,
                     int rows) {
    size_t q = 0;
    for (; q + 16 <= n; q += 16) {
      const unsigned char* o = otile + q * 8;
      __m128i y[8];
      for (int k = 0; k < 8; ++k) {
        y[k] = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(o + 8 * k)),
                                  _mm_loadl_epi64(reinterpret_cast<const __m128i*>(o + 8 * (k + 8))));
      }
      // y[k] holds positions k and k + 8, eight rows each.
      __m128i l01 = _mm_unpacklo_epi8(y[0], y[1]), h01 = _mm_unpackhi_epi8(y[0], y[1]);
      __m128i l23 = _mm_unpacklo_epi8(y[2], y[3]), h23 = _mm_unpackhi_epi8(y[2], y[3]);
      __m128i l45 = _mm_unpacklo_epi8(y[4], y[5]), h45 = _mm_unpackhi_epi8(y[4], y[5]);
      __m128i l67 = _mm_unpacklo_epi8(y[6], y[7]), h67 = _mm_unpackhi_epi8(y[6], y[7]);
      __m128i m0 = _mm_unpacklo_epi16(l01, l23), m1 = _mm_unpackhi_epi16(l01, l23);
      __m128i m2 = _mm_unpacklo_epi16(l45, l67), m3 = _mm_unpackhi_epi16(l45, l67);
      __m128i n0 = _mm_unpacklo_epi16(h01, h23), n1 = _mm_unpackhi_epi16(h01, h23);
      __m128i n2 = _mm_unpacklo_epi16(h45, h67), n3 = _mm_unpackhi_epi16(h45, h67);
      __m128i p[4] = {_mm_unpacklo_epi32(m0, m2), _mm_unpackhi_epi32(m0, m2),
                      _mm_unpacklo_epi32(m1, m3), _mm_unpackhi_epi32(m1, m3)};
      __m128i s[4] = {_mm_unpacklo_epi32(n0, n2), _mm_unpackhi_epi32(n0, n2),
                      _mm_unpacklo_epi32(n1, n3), _mm_unpackhi_epi32(n1, n3)};
      __m128i row[8];
      for (int k = 0; k < 4; ++k) {
        row[2 * k] = _mm_unpacklo_epi64(p[k], s[k]);
        row[2 * k + 1] = _mm_unpackhi_epi64(p[k], s[k]);
      }
      for (int r = 0; r < rows; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[r] + pos + q), row[r]);
    }
    for (const unsigned char* o = otile + q * 8; q < n; ++q, o += 8)
      for (int r = 0; r < rows; ++r) dst[r][pos + q] = o[r];
  }
  // tile[q * 8 + r] = src[r][q0 + q] for q < n.
  static void fill(const unsigned char* const* src, size_t q0, size_t n, float* tile) {
    size_t q = 0;
    for (; q + 16 <= n; q += 16) {
      // The rows are read as eight streams: fetch ahead of each.
      if ((q & 63) == 0) {
        for (int r = 0; r < 8; ++r) _mm_prefetch(reinterpret_cast<const char*>(src[r] + q0 + q + kPrefetchAhead), _MM_HINT_T0);
      }
      __m128i x[8];
      for (int r = 0; r < 8; ++r) x[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[r] + q0 + q));
      __m128i t0 = _mm_unpacklo_epi8(x[0], x[1]), t1 = _mm_unpackhi_epi8(x[0], x[1]);
      __m128i t2 = _mm_unpacklo_epi8(x[2], x[3]), t3 = _mm_unpackhi_epi8(x[2], x[3]);
      __m128i t4 = _mm_unpacklo_epi8(x[4], x[5]), t5 = _mm_unpackhi_epi8(x[4], x[5]);
      __m128i t6 = _mm_unpacklo_epi8(x[6], x[7]), t7 = _mm_unpackhi_epi8(x[6], x[7]);
      __m128i u0 = _mm_unpacklo_epi16(t0, t2), u1 = _mm_unpackhi_epi16(t0, t2);
      __m128i u2 = _mm_unpacklo_epi16(t1, t3), u3 = _mm_unpackhi_epi16(t1, t3);
      __m128i u4 = _mm_unpacklo_epi16(t4, t6), u5 = _mm_unpackhi_epi16(t4, t6);
      __m128i u6 = _mm_unpacklo_epi16(t5, t7), u7 = _mm_unpackhi_epi16(t5, t7);
      __m128i v[8] = {_mm_unpacklo_epi32(u0, u4), _mm_unpackhi_epi32(u0, u4),
                      _mm_unpacklo_epi32(u1, u5), _mm_unpackhi_epi32(u1, u5),
                      _mm_unpacklo_epi32(u2, u6), _mm_unpackhi_epi32(u2, u6),
                      _mm_unpacklo_epi32(u3, u7), _mm_unpackhi_epi32(u3, u7)};
      float* out = tile + q * 8;
      for (int k = 0; k < 8; ++k) {
        _mm256_store_ps(out + 16 * k, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v[k])));
        _mm256_store_ps(out + 16 * k + 8,
                        _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(v[k], 8))));
      }
    }
    for (; q < n; ++q)
      for (int r = 0; r < 8; ++r) tile[q * 8 + r] = static_cast<float>(src[r][q0 + q]);
  }
};

}  // namespace

#include "raster/stretch_kernels.h"

const StretchKernels kStretchAvx2 = stretch_kernels<Avx2>();
