// The register-only multiply-then-add loop on 16-wide vectors, for cores
// with AVX-512 (chosen at run time). Built with AVX-512F and without FMA.
#include "peak.h"

#include <immintrin.h>

double peak_multiply_adds_512(long iterations) {
  // The compiler must not know that the factor is 1.
  volatile float unknown_one = 1.0f;
  __m512 one = _mm512_set1_ps(unknown_one);
  __m512 p0 = _mm512_set1_ps(1e-3f), p1 = _mm512_set1_ps(2e-3f), p2 = _mm512_set1_ps(3e-3f),
         p3 = _mm512_set1_ps(4e-3f), p4 = _mm512_set1_ps(5e-3f), p5 = _mm512_set1_ps(6e-3f),
         p6 = _mm512_set1_ps(7e-3f), p7 = _mm512_set1_ps(8e-3f);
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  for (long n = 0; n < iterations; ++n) {
    p0 = _mm512_mul_ps(p0, one); a0 = _mm512_add_ps(a0, p0);
    p1 = _mm512_mul_ps(p1, one); a1 = _mm512_add_ps(a1, p1);
    p2 = _mm512_mul_ps(p2, one); a2 = _mm512_add_ps(a2, p2);
    p3 = _mm512_mul_ps(p3, one); a3 = _mm512_add_ps(a3, p3);
    p4 = _mm512_mul_ps(p4, one); a4 = _mm512_add_ps(a4, p4);
    p5 = _mm512_mul_ps(p5, one); a5 = _mm512_add_ps(a5, p5);
    p6 = _mm512_mul_ps(p6, one); a6 = _mm512_add_ps(a6, p6);
    p7 = _mm512_mul_ps(p7, one); a7 = _mm512_add_ps(a7, p7);
  }
  __m512 s = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)),
                           _mm512_add_ps(_mm512_add_ps(a4, a5), _mm512_add_ps(a6, a7)));
  float lanes[16];
  _mm512_storeu_ps(lanes, s);
  return lanes[0];
}

long peak_multiply_adds_512_per_iteration() { return 8 * 16; }
