// Resampling kernels. Each evaluation step is fixed (where it rounds to single,
// where it works in double), since every output byte depends on the weights.
#include "raster/filters.h"

#include <math.h>

namespace {

const double kPi = 3.141592653589793;

// sin(t) / t with t = x * pi rounded to single first; the rounding of t is
// why the kernel is not exactly zero at the non-zero integers.
float sinc_factor(float x) {
  if (x == 0.0f) return 1.0f;
  float t_single = static_cast<float>(static_cast<double>(x) * kPi);
  double t = static_cast<double>(t_single);
  return static_cast<float>(sin(t) / t);
}

}  // namespace

// A box, closed on the left and open on the right. NaN fails both tests.
float nearest_filter(float x) {
  if (x >= -0.5f && x < 0.5f) return 1.0f;
  return 0.0f;
}

// Lanczos with three lobes on [-3, 3). Written as a negated range test so that
// NaN lands in the zero branch.
float antialias_filter(float x) {
  if (!(x >= -3.0f && x < 3.0f)) return 0.0f;
  float s1 = sinc_factor(x);
  float y = x / 3.0f;
  float s2 = sinc_factor(y);
  return s1 * s2;
}

float bilinear_filter(float x) {
  float a = fabsf(x);
  if (a < 1.0f) return 1.0f - a;
  return 0.0f;
}

// Keys' cubic with a = 0: only the inner branch is non-zero, evaluated in
// double as ((d + d) - 3) * d * d + 1, left to right.
float bicubic_filter(float x) {
  float a = fabsf(x);
  if (a < 1.0f) {
    double d = static_cast<double>(a);
    return static_cast<float>(((d + d) - 3.0) * d * d + 1.0);
  }
  return 0.0f;  // the outer branch, 1 <= |x| < 2, is zero for a = 0
}

const Filter NEAREST = {nearest_filter, 0.5f};
const Filter ANTIALIAS = {antialias_filter, 3.0f};
const Filter BILINEAR = {bilinear_filter, 1.0f};
const Filter BICUBIC = {bicubic_filter, 2.0f};

const Filter* const kFilterTable[kFilterCount] = {&NEAREST, &ANTIALIAS, &BILINEAR, &BICUBIC};
