// The four kernels: their values at the points that pin each evaluation step,
// NaN handling, the table, and bit-for-bit agreement with the reference.
#include "raster/filters.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "reference_stretch.h"
#include "raster_test_util.h"

namespace {

struct KernelCase {
  uint32_t filter;
  float x;
  float expected;
};

// Exact values: box ends, the triangle, and the cubic's double evaluation.
TEST(Filters, ExactValues) {
  const KernelCase cases[] = {
      {0, -0.5f, 1.0f}, {0, 0.5f, 0.0f}, {0, 0.25f, 1.0f}, {0, -0.6f, 0.0f},
      {0, 0.0f, 1.0f},  {0, 0.4999999f, 1.0f}, {0, -0.5000001f, 0.0f},
      {2, 0.0f, 1.0f},  {2, 0.25f, 0.75f}, {2, -0.5f, 0.5f}, {2, 1.0f, 0.0f}, {2, -1.0f, 0.0f},
      {3, 0.0f, 1.0f},  {3, 0.25f, 27.0f / 32.0f}, {3, 0.5f, 0.5f}, {3, -0.5f, 0.5f},
      {3, 0.75f, 5.0f / 32.0f}, {3, 1.0f, 0.0f}, {3, 1.5f, 0.0f}, {3, -1.5f, 0.0f}, {3, 2.0f, 0.0f},
      {1, 0.0f, 1.0f},  {1, 3.0f, 0.0f}, {1, 3.5f, 0.0f}, {1, -3.0001f, 0.0f},
  };
  for (const KernelCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "filter " << c.filter << " x " << c.x);
    EXPECT_EQ(c.expected, kFilterTable[c.filter]->function(c.x));
  }
}

// The Lanczos kernel against the mathematical sinc(x) sinc(x/3) in double:
// the single-precision steps stay within a few units of 1e-7.
TEST(Filters, AntialiasFollowsLanczos3) {
  const float xs[] = {0.25f, 0.5f, -0.5f, 1.5f, 2.5f, -2.5f, 0.1f, -1.25f, 2.9f};
  for (float x : xs) {
    SCOPED_TRACE(x);
    double pi = 3.14159265358979323846;
    double exact = sin(pi * x) / (pi * x) * (sin(pi * x / 3) / (pi * x / 3));
    EXPECT_NEAR(exact, antialias_filter(x), 3e-7);
  }
  EXPECT_NEAR(0.89, antialias_filter(0.25f), 0.005);
  EXPECT_NEAR(0.61, antialias_filter(0.5f), 0.005);
  EXPECT_EQ(antialias_filter(0.5f), antialias_filter(-0.5f));
  EXPECT_NEAR(-0.14, antialias_filter(1.5f), 0.005);
  EXPECT_NEAR(0.02, antialias_filter(2.5f), 0.005);
}

// Rounding pi x to single before the sine leaves a tiny value at the
// integers; -3 is inside the window and evaluated, 3 is outside.
TEST(Filters, AntialiasAtIntegersIsTinyNotZero) {
  float at1 = antialias_filter(1.0f);
  EXPECT_NEAR(-2.3e-8, at1, 0.1e-8);
  EXPECT_NE(0.0f, antialias_filter(2.0f));
  float at_minus3 = antialias_filter(-3.0f);
  EXPECT_NE(0.0f, at_minus3);
  EXPECT_LT(fabsf(at_minus3), 1e-14f);
  EXPECT_GT(fabsf(at_minus3), 1e-18f);
  EXPECT_EQ(0.0f, antialias_filter(3.0f));
}

TEST(Filters, NanAndInfinityGiveZero) {
  const float specials[] = {NAN, -NAN, INFINITY, -INFINITY};
  for (uint32_t f = 0; f < kFilterCount; ++f) {
    for (float x : specials) {
      SCOPED_TRACE(testing::Message() << "filter " << f << " x " << x);
      EXPECT_EQ(0.0f, kFilterTable[f]->function(x));
    }
  }
}

TEST(Filters, TableOrderAndSupports) {
  EXPECT_EQ(&NEAREST, kFilterTable[0]);
  EXPECT_EQ(&ANTIALIAS, kFilterTable[1]);
  EXPECT_EQ(&BILINEAR, kFilterTable[2]);
  EXPECT_EQ(&BICUBIC, kFilterTable[3]);
  EXPECT_EQ(0.5f, NEAREST.support);
  EXPECT_EQ(3.0f, ANTIALIAS.support);
  EXPECT_EQ(1.0f, BILINEAR.support);
  EXPECT_EQ(2.0f, BICUBIC.support);
  EXPECT_EQ(&nearest_filter, NEAREST.function);
  EXPECT_EQ(&antialias_filter, ANTIALIAS.function);
  EXPECT_EQ(&bilinear_filter, BILINEAR.function);
  EXPECT_EQ(&bicubic_filter, BICUBIC.function);
}

// Every kernel equals the reference's own copy bit for bit, over a dense
// sweep of the window and random single-precision arguments.
TEST(Filters, MatchReferenceBitForBit) {
  raster_test::Rng rng(7);
  for (uint32_t f = 0; f < kFilterCount; ++f) {
    EXPECT_EQ(reference_support(f), kFilterTable[f]->support);
    for (int n = 0; n < 200000; ++n) {
      float x;
      if (n < 100000) {
        x = -3.5f + 7.0f * static_cast<float>(n) / 100000.0f;
      } else {
        uint32_t bits = rng.next() << 16 ^ rng.next();
        memcpy(&x, &bits, sizeof x);
        if (n % 2) x = fmodf(x, 4.0f);
      }
      float got = kFilterTable[f]->function(x);
      float want = reference_kernel(f, x);
      if (memcmp(&got, &want, sizeof got) != 0) {
        ADD_FAILURE() << "filter " << f << " x " << x << " got " << got << " want " << want;
        break;
      }
    }
  }
}

}  // namespace
