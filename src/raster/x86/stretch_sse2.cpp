// The stretch kernels on 4-lane SSE2 vectors: the baseline of every x86-64.
#include <emmintrin.h>
#include <stdint.h>


namespace {

// Wraps four-lane SSE2 float and integer operations as static members, so that a template can take
// the instruction set as a type; the table at the end is built that way. Bytes enter as floats
// through from_bytes or fill and leave as saturated bytes through store_bytes, pack4_bytes or
// unfill. The tiles of fill and unfill interleave four rows, so one vector holds the same column
// of each row. Nothing here keeps state.
struct Sse2 {
  static const int L = 4;
  typedef __m128 F;
  typedef __m128i I;
  static const int kBandRows = 8, kGreyBandRows = 8;
  // Output columns summed at once, per band count: enough sums in flight to
  // cover the latency of the adds.
  static const int kGreyColumns = 4, kRgbColumns = 2, kRgbaColumns = 2;
  static const size_t kTileFloats = 12288;  // 96 KiB, in L2
  static const int kRingSums = 0;           // 16 registers: no ring
  static F zero() { return _mm_setzero_ps(); }
  static F set1(float x) { return _mm_set1_ps(x); }
  // Aligned access: p must be a multiple of 16 bytes, here and in store, or the instruction
  // faults.
  static F load(const float* p) { return _mm_load_ps(p); }
  static void store(float* p, F v) { _mm_store_ps(p, v); }
  static F add(F a, F b) { return _mm_add_ps(a, b); }
  static F mul(F a, F b) { return _mm_mul_ps(a, b); }
  // If either lane is NaN, the result is b, here and in max, so operand order matters.
  static F min(F a, F b) { return _mm_min_ps(a, b); }
  static F max(F a, F b) { return _mm_max_ps(a, b); }
  // Rounds toward zero: 2.9 gives 2. NaN or a value beyond int32 gives INT32_MIN, which the byte
  // packs below turn into 0, even for a huge positive input.
  static I truncate(F v) { return _mm_cvttps_epi32(v); }
  static F from_bytes(const unsigned char* p) {
    int32_t word;
    __builtin_memcpy(&word, p, 4);
    __m128i z = _mm_setzero_si128();
    __m128i x = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), z), z);
    return _mm_cvtepi32_ps(x);
  }
  // Saturates in two steps: 300 becomes 255 and -5 becomes 0. Exactly four bytes are written.
  static void store_bytes(I i, unsigned char* out) {
    __m128i p = _mm_packus_epi16(_mm_packs_epi32(i, i), _mm_setzero_si128());
    int32_t word = _mm_cvtsi128_si32(p);
    __builtin_memcpy(out, &word, 4);
  }
  static void pack4_bytes(I a, I b, I c, I d, unsigned char* out) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
  }
  // dst[r][pos + q] = otile[q * 4 + r] for q < n and the first `rows` rows.
  static void unfill(const unsigned char* otile, size_t n, unsigned char* const* dst, size_t pos,
                     int rows) {
    const __m128i mask = _mm_set1_epi32(0xFF);
    size_t q = 0;
    // Written as q + 16 <= n because n - 16 would wrap for a small unsigned n.
    for (; q + 16 <= n; q += 16) {
      const __m128i* o = reinterpret_cast<const __m128i*>(otile + q * 4);
      __m128i z0 = _mm_loadu_si128(o), z1 = _mm_loadu_si128(o + 1);
      __m128i z2 = _mm_loadu_si128(o + 2), z3 = _mm_loadu_si128(o + 3);
      for (int r = 0; r < rows; ++r) {
        // Byte r of every position: shifted down, masked, packed in order.
        __m128i c = _mm_cvtsi32_si128(8 * r);
        // With r = 2, a lane of 0x44332211 shifts to 0x4433 and masks to 0x33. Masked values stay
        // within 0..255, so neither pack saturates.
        __m128i a = _mm_packs_epi32(_mm_and_si128(_mm_srl_epi32(z0, c), mask),
                                    _mm_and_si128(_mm_srl_epi32(z1, c), mask));
        __m128i b = _mm_packs_epi32(_mm_and_si128(_mm_srl_epi32(z2, c), mask),
                                    _mm_and_si128(_mm_srl_epi32(z3, c), mask));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[r] + pos + q), _mm_packus_epi16(a, b));
      }
    }
    for (const unsigned char* o = otile + q * 4; q < n; ++q, o += 4)
      for (int r = 0; r < rows; ++r) dst[r][pos + q] = o[r];
  }
  // tile[q * 4 + r] = src[r][q0 + q] for q < n.
  static void fill(const unsigned char* const* src, size_t q0, size_t n, float* tile) {
    const __m128i z = _mm_setzero_si128();
    size_t q = 0;
    for (; q + 16 <= n; q += 16) {
      __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[0] + q0 + q));
      __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[1] + q0 + q));
      __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[2] + q0 + q));
      __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[3] + q0 + q));
      __m128i t0 = _mm_unpacklo_epi8(x0, x1), t1 = _mm_unpackhi_epi8(x0, x1);
      __m128i t2 = _mm_unpacklo_epi8(x2, x3), t3 = _mm_unpackhi_epi8(x2, x3);
      // u[k] holds positions 4k to 4k + 3, each as its four row bytes in order.
      __m128i u[4] = {_mm_unpacklo_epi16(t0, t2), _mm_unpackhi_epi16(t0, t2),
                      _mm_unpacklo_epi16(t1, t3), _mm_unpackhi_epi16(t1, t3)};
      float* out = tile + q * 4;
      for (int k = 0; k < 4; ++k) {
        __m128i lo = _mm_unpacklo_epi8(u[k], z), hi = _mm_unpackhi_epi8(u[k], z);
        _mm_store_ps(out + 16 * k, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, z)));
        _mm_store_ps(out + 16 * k + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, z)));
        _mm_store_ps(out + 16 * k + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, z)));
        _mm_store_ps(out + 16 * k + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, z)));
      }
    }
    // Up to 15 leftover columns go one by one, so no row is read past q0 + n.
    for (; q < n; ++q)
      for (int r = 0; r < 4; ++r) tile[q * 4 + r] = static_cast<float>(src[r][q0 + q]);
  }
};

}  // namespace

#include "raster/stretch_kernels.h"

// Sse2 lives in an unnamed namespace, so this instantiation is private to this translation unit.
const StretchKernels kStretchSse2 = stretch_kernels<Sse2>();
