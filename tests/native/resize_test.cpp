// The two-pass resize core: the pass-order rule, both passes always run,
// agreement with the reference resize, and the release on every failure.
#include "raster/resize.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/alloc.h"
#include "malloc_hook.h"
#include "raster_test_util.h"
#include "reference_stretch.h"
#include "raster/stretch_fast.h"

namespace {

using raster_test::capture_stdout;
using raster_test::make_pixels;
using raster_test::mode_bpp;
using raster_test::Rng;

using raster_test::Bytes;
using raster_test::EveryPath;

bool resize(const char* mode, const Bytes& px, uint32_t in_w, uint32_t in_h, uint32_t out_w,
            uint32_t out_h, uint32_t filter, Bytes* got, std::string* printed) {
  raster_test::RasterCase c = {mode, filter, 0, in_w, in_h, out_w, out_h};
  return raster_test::resize_through_core(c, px, got, printed);
}

TEST(Resize, IntermediateSizeFollowsThePassOrderRule) {
  const uint32_t cases[][6] = {
      // in w, h, out w, h, intermediate w, h
      {40, 30, 20, 15, 20, 30}, {60, 30, 10, 10, 10, 30}, {30, 60, 10, 10, 30, 10},
      {10, 10, 30, 20, 10, 20}, {16, 16, 16, 8, 16, 8},   {16, 16, 8, 16, 8, 16},
      {5, 7, 5, 7, 5, 7},       {65536, 1, 1, 65536, 1, 1},
      // 32-bit factors whose products only differ above 2^32
      {0xFFFFFFFFu, 2, 2, 0xFFFFFFFFu, 2, 2},
      {0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFEu, 0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFEu},
      {0xFFFFFFFEu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFEu, 0xFFFFFFFEu},
      {0x10001u, 3, 3, 0x10000u, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c[0] << "x" << c[1] << " -> " << c[2] << "x" << c[3]);
    uint32_t w = 0, h = 0;
    resize_intermediate_size(c[0], c[1], c[2], c[3], &w, &h);
    EXPECT_EQ(c[4], w);
    EXPECT_EQ(c[5], h);
    reference_intermediate_size(c[0], c[1], c[2], c[3], &w, &h);
    EXPECT_EQ(c[4], w);
    EXPECT_EQ(c[5], h);
  }
}

// The module's worked example: 40x30 RGB to 20x15 with Lanczos.
TEST(Resize, OutputBlockHasTheRequestedSize) {
  Rng rng(1);
  const char* modes[] = {"L", "RGB", "RGBA"};
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    Bytes px = make_pixels(0, 40, 30, mode_bpp(mode), &rng), got;
    std::string printed;
    ASSERT_TRUE(resize(mode, px, 40, 30, 20, 15, 1, &got, &printed));
    EXPECT_EQ("", printed);
    EXPECT_EQ(static_cast<size_t>(20 * 15 * mode_bpp(mode)), got.size());
    Bytes want(got.size());
    ASSERT_TRUE(reference_resize(mode_bpp(mode), px.data(), 40, 30, want.data(), 20, 15, 1));
    EXPECT_TRUE(got == want);
  }
}

// 2^16 x 1 to 1 x 2^16: P = 2^32 against Q = 1, so the whole row is first
// averaged into one pixel, then spread down the column.
TEST(Resize, WideRowToTallColumnGoesThroughOnePixel) {
  const uint32_t n = 1u << 16;
  Bytes px(n);
  for (uint32_t i = 0; i < n; ++i) px[i] = static_cast<uint8_t>(i * 37 + (i >> 8));
  for (uint32_t f = 0; f < 4; ++f) {
    SCOPED_TRACE(f);
    Bytes got;
    std::string printed;
    ASSERT_TRUE(resize("L", px, n, 1, 1, n, f, &got, &printed));
    Bytes want(n);
    ASSERT_TRUE(reference_resize(1, px.data(), n, 1, want.data(), 1, n, f));
    EXPECT_TRUE(got == want);
    // One intermediate pixel means a constant column.
    EXPECT_EQ(Bytes(n, got[0]), got);
  }
}

// Same size in, same size out: both passes run at scale 1 and copy.
TEST(Resize, OwnSizeIsACopy) {
  Rng rng(2);
  for (uint32_t f = 0; f < 4; ++f) {
    Bytes px = make_pixels(0, 9, 11, 3, &rng), got;
    std::string printed;
    ASSERT_TRUE(resize("RGB", px, 9, 11, 9, 11, f, &got, &printed));
    EXPECT_EQ(px, got);
  }
}

// Both pass orders, enlarging and reducing on either axis, equal sizes on
// one axis, 1-pixel axes, tall outputs whose rings wrap many times.
TEST(Resize, MatchesTheReferenceOnRandomCases) {
  raster_test::expect_random_cases_match(raster_test::RESIZE, 777, 600, "resize",
                                         [](Rng* rng, raster_test::RasterCase* c) {
    c->in_w = 1 + rng->below(120);
    c->in_h = 1 + rng->below(120);
    switch (rng->below(5)) {
      case 0: c->out_w = 1 + rng->below(120); c->out_h = 1 + rng->below(120); break;
      case 1: c->out_w = 1 + rng->below(c->in_w); c->out_h = 1 + rng->below(c->in_h); break;
      case 2: c->out_w = c->in_w + rng->below(200); c->out_h = c->in_h + rng->below(200); break;
      case 3: c->out_w = c->in_w; c->out_h = 1 + rng->below(300); break;
      default: c->out_w = 1 + rng->below(3); c->out_h = 200 + rng->below(100); break;
    }
  });
}

// Every core allocation of a resize fails in turn (wrapper: record, rows;
// output: record, block, rows; the horizontal weight table with the
// kernel's scratch; the vertical weight table; the ring of intermediate
// rows): one MemoryError word, no result, and nothing kept.
TEST(Resize, EachAllocationFailureReleasesEverything) {
  Rng rng(9);
  Bytes px = make_pixels(0, 12, 10, 4, &rng);
  long n = 0;
  for (;; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
    Bytes got;
    std::string printed;
    core_alloc_fail_after(n);
    bool ok = resize("RGBA", px, 12, 10, 5, 7, 1, &got, &printed);
    core_alloc_fail_after(-1);
    EXPECT_TRUE(raster_test::no_leaks_now());
    if (ok) break;
    EXPECT_EQ("MemoryError\n", printed);
    ASSERT_LT(n, 50);
  }
  EXPECT_EQ(8, n);
}

// The passes stream through a few rows: no block of a resize grows with its
// intermediate image. In both orders the intermediate (1.6 MB) is at least
// four times the output, which is the largest block the call takes, on each
// path (the fixture forces it, or reports it skipped).
TEST_P(EveryPath, NoResizeBlockGrowsWithTheIntermediateImage) {
  if (!malloc_hook::available()) GTEST_SKIP() << "the malloc hook is not in place here";
  const uint32_t shapes[][4] = {
      {4000, 4000, 400, 400},   // rows first: 400 x 4000 between
      {4000, 4000, 1000, 400},  // columns first: 4000 x 400 between
  };
  Rng rng(12);
  Bytes px = make_pixels(0, 4000, 4000, 1, &rng);
  for (const auto& s : shapes) {
    SCOPED_TRACE(testing::Message() << s[2] << "x" << s[3]);
    uint32_t mid_w = 0, mid_h = 0;
    resize_intermediate_size(s[0], s[1], s[2], s[3], &mid_w, &mid_h);
    ASSERT_LE(4u * s[2] * s[3], static_cast<uint64_t>(mid_w) * mid_h);
    ResizeResult r;
    malloc_hook::arm(-1, false);
    bool ok = resize_pixels("L", px.data(), s[0], s[1], s[2], s[3], 2, &r);
    malloc_hook::disarm();
    ASSERT_TRUE(ok);
    EXPECT_EQ(static_cast<size_t>(s[2]) * s[3], malloc_hook::largest_request());
    free(r.data);
  }
}

// Failures that come from the sizes, the mode or the filter: the word of the
// step that refused, and every record made before it released.
TEST(Resize, RefusalsReleaseWhatWasMade) {
  struct Case {
    const char* name;
    const char* mode;
    uint32_t in_w, in_h, out_w, out_h, filter;
    const char* printed;
  };
  const Case cases[] = {
      {"unknown mode", "CMYK", 2, 2, 1, 1, 0, "ModeError\n"},
      {"filter 4 fails the first pass", "L", 4, 4, 2, 2, 4, "ValueError\n"},
      {"output too large to describe", "L", 2, 2, 65536, 65536, 0, "MemoryError\n"},
      {"intermediate too large", "RGBA", 2, 1, 1u << 30, 1, 0, "MemoryError\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes px(static_cast<size_t>(c.in_w) * c.in_h * 4, 9), got;
    std::string printed;
    EXPECT_FALSE(resize(c.mode, px, c.in_w, c.in_h, c.out_w, c.out_h, c.filter, &got, &printed));
    EXPECT_EQ(c.printed, printed);
    EXPECT_TRUE(raster_test::no_leaks_now());
  }
}

}  // namespace
