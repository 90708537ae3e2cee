// The machine's peak for 8-wide single-precision multiplies each followed by
// an add, not fused: a loop on registers only, with enough independent chains
// to cover the latencies of both operations.
#include "peak.h"

#include <immintrin.h>

double peak_multiply_adds(long iterations) {
  __m256 one = _mm256_set1_ps(1.0f);
  __m256 p0 = _mm256_set1_ps(1e-3f), p1 = _mm256_set1_ps(2e-3f), p2 = _mm256_set1_ps(3e-3f),
         p3 = _mm256_set1_ps(4e-3f), p4 = _mm256_set1_ps(5e-3f), p5 = _mm256_set1_ps(6e-3f),
         p6 = _mm256_set1_ps(7e-3f);
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0;
  // The compiler must not know that the factor is 1.
  __asm__ volatile("" : "+x"(one));
  for (long n = 0; n < iterations; ++n) {
    p0 = _mm256_mul_ps(p0, one); a0 = _mm256_add_ps(a0, p0);
    p1 = _mm256_mul_ps(p1, one); a1 = _mm256_add_ps(a1, p1);
    p2 = _mm256_mul_ps(p2, one); a2 = _mm256_add_ps(a2, p2);
    p3 = _mm256_mul_ps(p3, one); a3 = _mm256_add_ps(a3, p3);
    p4 = _mm256_mul_ps(p4, one); a4 = _mm256_add_ps(a4, p4);
    p5 = _mm256_mul_ps(p5, one); a5 = _mm256_add_ps(a5, p5);
    p6 = _mm256_mul_ps(p6, one); a6 = _mm256_add_ps(a6, p6);
  }
  __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                           _mm256_add_ps(_mm256_add_ps(a4, a5), a6));
  float lanes[8];
  _mm256_storeu_ps(lanes, s);
  return lanes[0];
}

long peak_multiply_adds_per_iteration() { return 7 * 8; }
