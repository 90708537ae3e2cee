// PNG row filters: scalar for every byte, SSE2 for 16 bytes at a time where built.
#include "codecs/png_filter.h"

#if defined(__SSE2__) && !defined(BRIMSEL_SIMD_OFF)
#include <emmintrin.h>
// Turns on the 16-byte loops in span and weigh. Without it their scalar loops cover the whole row
// and give the same bytes and sums.
#define BRIMSEL_FILTER_SSE2 1
#endif

namespace {

// The filter's neighbours of byte i: a to the left, b above, c above-left,
// zero outside the image (the first row has no row above).
struct Neighbours {
  unsigned a, b, c;
};

inline Neighbours neighbours(const unsigned char* row, const unsigned char* prev, size_t i,
                             size_t bpp) {
  Neighbours n;
  // The left neighbour is the same byte of the previous pixel: with bpp 3, byte 7 looks at byte 4.
  // Testing i >= bpp first keeps the unsigned i - bpp from wrapping in the first pixel.
  n.a = i >= bpp ? row[i - bpp] : 0;
  n.b = prev != nullptr ? prev[i] : 0;
  n.c = prev != nullptr && i >= bpp ? prev[i - bpp] : 0;
  return n;
}

inline unsigned paeth_predictor(unsigned a, unsigned b, unsigned c) {
  // Signed, because p runs from -255 to 510. With a = 10, b = 20, c = 15, p is 15 and the
  // distances are 5, 5 and 0, so c is chosen.
  int p = static_cast<int>(a + b) - static_cast<int>(c);
  int pa = p > static_cast<int>(a) ? p - static_cast<int>(a) : static_cast<int>(a) - p;
  int pb = p > static_cast<int>(b) ? p - static_cast<int>(b) : static_cast<int>(b) - p;
  int pc = p > static_cast<int>(c) ? p - static_cast<int>(c) : static_cast<int>(c) - p;
  // Ties go to a, then b, then c. A PNG decoder repeats this order to undo the filter, so changing
  // it would corrupt the image.
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// kType is a compile-time constant, so the switch costs nothing per byte. Differences wrap modulo
// 256: x = 5 with a = 10 gives 251, which weight counts as 5.
template <int kType>
inline unsigned char filter_byte(unsigned x, Neighbours n) {
  switch (kType) {
    case ROW_FILTER_SUB:
      return static_cast<unsigned char>(x - n.a);
    case ROW_FILTER_UP:
      return static_cast<unsigned char>(x - n.b);
    case ROW_FILTER_AVERAGE:
      return static_cast<unsigned char>(x - ((n.a + n.b) >> 1));
    case ROW_FILTER_PAETH:
      return static_cast<unsigned char>(x - paeth_predictor(n.a, n.b, n.c));
    default:
      return static_cast<unsigned char>(x);
  }
}

// The heuristic's weight of one filtered byte: its distance from zero as a
// signed difference.
inline unsigned weight(unsigned char v) { return v < 128 ? v : 256u - v; }

#ifdef BRIMSEL_FILTER_SSE2
// Unaligned load, since row + i - bpp can fall on any address.
inline __m128i load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// floor((a + b) / 2) per byte: the rounded-up average less the carry bit.
inline __m128i average_floor(__m128i a, __m128i b) {
  // For 3 and 4, _mm_avg_epu8 gives 4; the bytes differ in their low bit, so 1 comes off and
  // leaves 3, as the scalar shift does.
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// The Paeth predictor on eight 16-bit lanes, in the scalar order of tests:
// a when pa <= pb and pa <= pc, else b when pb <= pc, else c.
inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
  // Since p = a + b - c, each distance reduces to differences of the inputs. They reach 510 in
  // size, hence 16-bit lanes rather than bytes.
  __m128i b_c = _mm_sub_epi16(b, c);  // p - a
  __m128i a_c = _mm_sub_epi16(a, c);  // p - b
  __m128i pa = abs16(b_c);
  __m128i pb = abs16(a_c);
  __m128i pc = abs16(_mm_add_epi16(b_c, a_c));  // p - c
  // The strict greater-than is the negation of the scalar <=, so equal distances still prefer a,
  // and below, b over c.
  __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  __m128i take_c = _mm_cmpgt_epi16(pb, pc);
  __m128i b_or_c = _mm_or_si128(_mm_and_si128(take_c, c), _mm_andnot_si128(take_c, b));
  return _mm_or_si128(_mm_andnot_si128(not_a, a), _mm_and_si128(not_a, b_or_c));
}

// Widens the bytes to 16 bits by interleaving zeros, eight at a time. Each result is one of the
// inputs, so the saturating pack changes no value, and it restores the byte order.
inline __m128i paeth8(__m128i a, __m128i b, __m128i c) {
  __m128i zero = _mm_setzero_si128();
  __m128i lo = paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                       _mm_unpacklo_epi8(c, zero));
  __m128i hi = paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                       _mm_unpackhi_epi8(c, zero));
  return _mm_packus_epi16(lo, hi);
}

template <int kType>
inline __m128i filter16(__m128i x, __m128i a, __m128i b, __m128i c) {
  switch (kType) {
    case ROW_FILTER_SUB:
      return _mm_sub_epi8(x, a);
    case ROW_FILTER_UP:
      return _mm_sub_epi8(x, b);
    case ROW_FILTER_AVERAGE:
      return _mm_sub_epi8(x, average_floor(a, b));
    case ROW_FILTER_PAETH:
      return _mm_sub_epi8(x, paeth8(a, b, c));
    default:
      return x;
  }
}

// Sums of the sixteen weights, in the two 64-bit halves.
inline __m128i weights16(__m128i v) {
  __m128i zero = _mm_setzero_si128();
  // The unsigned minimum of v and -v is the scalar weight: 251 becomes 5, and 128 stays 128. The
  // sum of absolute differences against zero then adds up each group of eight.
  return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero);
}

// _mm_cvtsi128_si64 reads just the low half, so the high half is moved down for the second term.
inline uint64_t total(__m128i sums) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}
#endif

// kHasPrev must agree with prev being non-null, as the vector loop loads from prev without a test.
// Neighbours are the unfiltered input bytes, so out must not overlap row or prev.
template <int kType, bool kHasPrev>
void span(const unsigned char* row, const unsigned char* prev, size_t i, size_t end, size_t bpp,
          unsigned char* out) {
  // The first pixel goes byte by byte: a vector load at i - bpp would start before the row. A span
  // beginning at or past bpp skips this loop.
  for (; i < end && i < bpp; ++i) *out++ = filter_byte<kType>(row[i], neighbours(row, prev, i, bpp));
#ifdef BRIMSEL_FILTER_SSE2
  // Runs only while 16 bytes remain, so no load passes end. For bytes 0 to 40 with bpp 3, blocks
  // start at 3 and 19, and the last loop takes 35 to 39.
  for (; i + 16 <= end; i += 16, out += 16) {
    __m128i zero = _mm_setzero_si128();
    __m128i b = kHasPrev ? load(prev + i) : zero;
    __m128i c = kHasPrev ? load(prev + i - bpp) : zero;
    __m128i v = filter16<kType>(load(row + i), load(row + i - bpp), b, c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  }
#endif
  for (; i < end; ++i) *out++ = filter_byte<kType>(row[i], neighbours(row, prev, i, bpp));
}

// Settles the null test once per span instead of once per block.
template <int kType>
void span_of_type(const unsigned char* row, const unsigned char* prev, size_t begin, size_t end,
                  size_t bpp, unsigned char* out) {
  if (prev != nullptr) {
    span<kType, true>(row, prev, begin, end, bpp, out);
  } else {
    span<kType, false>(row, prev, begin, end, bpp, out);
  }
}

// Adds byte i's weight under each filter to its sum.
inline void weigh_byte(const unsigned char* row, const unsigned char* prev, size_t i, size_t bpp,
                       uint64_t sums[5]) {
  // The index into sums is the filter's type value; png_choose_filter casts it straight back to
  // RowFilter.
  Neighbours n = neighbours(row, prev, i, bpp);
  sums[0] += weight(filter_byte<ROW_FILTER_NONE>(row[i], n));
  sums[1] += weight(filter_byte<ROW_FILTER_SUB>(row[i], n));
  sums[2] += weight(filter_byte<ROW_FILTER_UP>(row[i], n));
  sums[3] += weight(filter_byte<ROW_FILTER_AVERAGE>(row[i], n));
  sums[4] += weight(filter_byte<ROW_FILTER_PAETH>(row[i], n));
}

// Splits the row as span does, but only adds up weights and stores no filtered bytes.
template <bool kHasPrev>
void weigh(const unsigned char* row, const unsigned char* prev, size_t len, size_t bpp,
           uint64_t sums[5]) {
  size_t i = 0;
  for (; i < len && i < bpp; ++i) weigh_byte(row, prev, i, bpp, sums);
#ifdef BRIMSEL_FILTER_SSE2
  __m128i zero = _mm_setzero_si128();
  __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero, s4 = zero;
  for (; i + 16 <= len; i += 16) {
    __m128i x = load(row + i);
    __m128i a = load(row + i - bpp);
    __m128i b = kHasPrev ? load(prev + i) : zero;
    __m128i c = kHasPrev ? load(prev + i - bpp) : zero;
    s0 = _mm_add_epi64(s0, weights16(x));
    s1 = _mm_add_epi64(s1, weights16(filter16<ROW_FILTER_SUB>(x, a, b, c)));
    s2 = _mm_add_epi64(s2, weights16(filter16<ROW_FILTER_UP>(x, a, b, c)));
    s3 = _mm_add_epi64(s3, weights16(filter16<ROW_FILTER_AVERAGE>(x, a, b, c)));
    s4 = _mm_add_epi64(s4, weights16(filter16<ROW_FILTER_PAETH>(x, a, b, c)));
  }
  // Added, not assigned: sums already holds the first pixel's weights.
  sums[0] += total(s0);
  sums[1] += total(s1);
  sums[2] += total(s2);
  sums[3] += total(s3);
  sums[4] += total(s4);
#endif
  for (; i < len; ++i) weigh_byte(row, prev, i, bpp, sums);
}

}  // namespace

RowFilter png_choose_filter(const unsigned char* row, const unsigned char* prev, size_t len,
                                int bpp) {
  uint64_t sums[5] = {0, 0, 0, 0, 0};
  if (prev != nullptr) {
    weigh<true>(row, prev, len, static_cast<size_t>(bpp), sums);
  } else {
    weigh<false>(row, prev, len, static_cast<size_t>(bpp), sums);
  }
  int best = 0;
  for (int t = 1; t < 5; ++t) {
    // Strictly less, so the lower type survives a tie; an empty row leaves all sums at 0 and
    // yields ROW_FILTER_NONE.
    if (sums[t] < sums[best]) best = t;
  }
  return static_cast<RowFilter>(best);
}

// row and prev point to the start of their rows, while out points to where byte begin goes.
// Neighbours before begin are still read from row and prev, so splitting a row at 100 gives the
// same bytes as one call.
void png_filter_span(RowFilter type, const unsigned char* row, const unsigned char* prev,
                     size_t begin, size_t end, int bpp, unsigned char* out) {
  size_t step = static_cast<size_t>(bpp);
  switch (type) {
    case ROW_FILTER_SUB:
      span_of_type<ROW_FILTER_SUB>(row, prev, begin, end, step, out);
      break;
    case ROW_FILTER_UP:
      span_of_type<ROW_FILTER_UP>(row, prev, begin, end, step, out);
      break;
    case ROW_FILTER_AVERAGE:
      span_of_type<ROW_FILTER_AVERAGE>(row, prev, begin, end, step, out);
      break;
    case ROW_FILTER_PAETH:
      span_of_type<ROW_FILTER_PAETH>(row, prev, begin, end, step, out);
      break;
    default:
      span_of_type<ROW_FILTER_NONE>(row, prev, begin, end, step, out);
      break;
  }
}
