// The register-only multiply-then-add loop and the dependent add chains that
// measure the clock. Built with AVX2 and without FMA.
#include "peak.h"

#include <immintrin.h>
#include <stdint.h>
#include <time.h>

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

}  // namespace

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

bool have_avx512f() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}

// 256 adds per round, each reading the previous one's result: the round
// takes 256 cycles, and the loop counter's own add and branch run beside
// the chain. The addend is a register, never an immediate, so that no
// renamer can fold the chain.
double int_add_chain_seconds(long count) {
  uint64_t x = 0, step = 1;
  __asm__ volatile("" : "+r"(step));
  long rounds = count / 256;
  double start = now();
  for (long n = 0; n < rounds; ++n) {
    __asm__ volatile(".rept 256\n\tadd %1, %0\n\t.endr" : "+r"(x) : "r"(step));
  }
  double seconds = now() - start;
  __asm__ volatile("" : : "r"(x));
  return seconds;
}

double float_add_chain_seconds(long count) {
  __m256 acc = _mm256_setzero_ps(), step = _mm256_set1_ps(1e-7f);
  long rounds = count / 64;
  double start = now();
  for (long n = 0; n < rounds; ++n) {
    __asm__ volatile(".rept 64\n\tvaddps %1, %0, %0\n\t.endr" : "+x"(acc) : "x"(step));
  }
  double seconds = now() - start;
  __asm__ volatile("" : : "x"(acc));
  return seconds;
}
