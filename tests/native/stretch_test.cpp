// ImagingStretch: the worked examples, the failure words with nothing written,
// windows above 2^24, and byte-for-byte agreement with the literal reference.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/alloc.h"
#include "raster/imaging.h"
#include "raster_test_util.h"
#include "reference_stretch.h"
#include "raster/stretch.h"

namespace {

using raster_test::capture_stdout;
using raster_test::make_pixels;
using raster_test::mode_bpp;
using raster_test::Rng;

typedef std::vector<uint8_t> Bytes;

Imaging make_record(const char* mode, uint32_t w, uint32_t h, const Bytes& px) {
  Imaging im = ImagingNew(mode, w, h);
  if (im != NULL && !px.empty()) memcpy(im->data, px.data(), px.size());
  return im;
}

Bytes record_bytes(Imaging im) { return Bytes(im->data, im->data + im->data_size); }

// Stretches px (in_w x in_h) to out_w x out_h; the output record is filled
// with 0xAB first so that unwritten bytes show.
Bytes stretch(const char* mode, const Bytes& px, uint32_t in_w, uint32_t in_h, uint32_t out_w,
              uint32_t out_h, uint32_t filter, std::string* printed = nullptr) {
  Imaging in = make_record(mode, in_w, in_h, px);
  Imaging out = ImagingNew(mode, out_w, out_h);
  memset(out->data, 0xAB, static_cast<size_t>(out->data_size));
  Imaging result = nullptr;
  std::string text = capture_stdout([&] { result = ImagingStretch(out, in, filter); });
  if (printed) *printed = text;
  EXPECT_EQ(out, result);
  EXPECT_EQ("", text);
  Bytes bytes = record_bytes(out);
  ImagingDelete(in);
  ImagingDelete(out);
  return bytes;
}

// Grey lines stretched horizontally (a row) and vertically (a column): both
// give the same numbers.
TEST(Stretch, WorkedExamplesOnGreyLines) {
  struct Case {
    const char* name;
    Bytes in;
    uint32_t out_size;
    uint32_t filter;
    Bytes expected;
  };
  const Case cases[] = {
      {"reduce nearest", {0, 100, 200, 255}, 2, 0, {50, 228}},
      {"reduce antialias", {0, 100, 200, 255}, 2, 1, {57, 225}},
      {"reduce bilinear", {0, 100, 200, 255}, 2, 2, {71, 209}},
      {"reduce bicubic", {0, 100, 200, 255}, 2, 3, {63, 217}},
      {"enlarge nearest", {10, 20}, 4, 0, {10, 10, 20, 20}},
      {"enlarge antialias", {10, 20}, 4, 1, {10, 12, 18, 20}},
      {"enlarge bilinear", {10, 20}, 4, 2, {10, 13, 18, 20}},
      {"enlarge bicubic", {10, 20}, 4, 3, {10, 12, 18, 20}},
      {"box average", {0, 100, 200, 255}, 1, 0, {139}},
      {"clamped lanczos", {255, 255, 255, 0, 0, 0, 255, 255, 255}, 5, 1, {255, 177, 0, 177, 255}},
  };
  for (const Case& c : cases) {
    uint32_t n = static_cast<uint32_t>(c.in.size());
    {
      SCOPED_TRACE(std::string(c.name) + ", horizontal");
      EXPECT_EQ(c.expected, stretch("L", c.in, n, 1, c.out_size, 1, c.filter));
    }
    {
      SCOPED_TRACE(std::string(c.name) + ", vertical");
      EXPECT_EQ(c.expected, stretch("L", c.in, 1, n, 1, c.out_size, c.filter));
    }
  }
}

// Each band is filtered by itself, in both directions and both band modes.
TEST(Stretch, BandsAreFilteredApart) {
  EXPECT_EQ((Bytes{20, 30, 40}), stretch("RGB", {10, 20, 30, 30, 40, 50}, 2, 1, 1, 1, 2));
  EXPECT_EQ((Bytes{20, 30, 40}), stretch("RGB", {10, 20, 30, 30, 40, 50}, 1, 2, 1, 1, 2));
  EXPECT_EQ((Bytes{20, 30, 40, 128}),
            stretch("RGBA", {10, 20, 30, 0, 30, 40, 50, 255}, 2, 1, 1, 1, 2));
  EXPECT_EQ((Bytes{20, 30, 40, 128}),
            stretch("RGBA", {10, 20, 30, 0, 30, 40, 50, 255}, 1, 2, 1, 1, 2));
}

// Equal sizes run the vertical pass at scale 1: an exact copy, every filter.
TEST(Stretch, EqualSizeIsAnExactCopy) {
  Rng rng(11);
  const char* modes[] = {"L", "RGB", "RGBA"};
  for (const char* mode : modes) {
    for (uint32_t f = 0; f < 4; ++f) {
      SCOPED_TRACE(testing::Message() << mode << " filter " << f);
      Bytes px = make_pixels(0, 13, 7, mode_bpp(mode), &rng);
      EXPECT_EQ(px, stretch(mode, px, 13, 7, 13, 7, f));
    }
  }
}

// An input with no lines along the axis leaves every window empty: all 0.
TEST(Stretch, EmptyInputAxisGivesZeros) {
  for (uint32_t f = 0; f < 4; ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(Bytes(4 * 3 * 3, 0), stretch("RGB", {}, 0, 3, 4, 3, f));
    EXPECT_EQ(Bytes(2 * 5, 0), stretch("L", {}, 2, 0, 2, 5, f));
  }
}

// An output without pixels returns at once: no word, no allocation, even for
// an input whose sample type the pass would refuse.
TEST(Stretch, EmptyOutputReturnsAtOnce) {
  const uint32_t shapes[][4] = {{4, 3, 0, 3}, {4, 3, 4, 0}, {0, 0, 0, 0}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1] << " -> " << s[2] << "x" << s[3]);
    Imaging in = ImagingNew("RGB", s[0], s[1]);
    Imaging out = ImagingNew("RGB", s[2], s[3]);
    in->sample_type = 5;
    uint64_t allocs = core_alloc_count();
    Imaging result = nullptr;
    EXPECT_EQ("", capture_stdout([&] { result = ImagingStretch(out, in, 1); }));
    EXPECT_EQ(out, result);
    EXPECT_EQ(allocs, core_alloc_count());
    ImagingDelete(in);
    ImagingDelete(out);
  }
}

// Each failure prints its one word, returns no record, and writes nothing;
// where several apply, the earlier check wins.
TEST(Stretch, FailuresPrintTheirWordAndWriteNothing) {
  struct Case {
    const char* name;
    const char* in_mode;
    uint32_t in_w, in_h;
    const char* out_mode;
    uint32_t out_w, out_h;
    uint32_t filter;
    int32_t sample_type;   // given to the input record
    long fail_after;       // core allocations allowed, or -1
    const char* word;
  };
  const Case cases[] = {
      {"modes differ", "L", 4, 4, "RGB", 2, 4, 0, 0, -1, "ModeError\n"},
      {"modes differ before a bad filter", "RGB", 4, 4, "RGBA", 2, 2, 4, 0, -1, "ModeError\n"},
      {"filter 4", "L", 4, 4, "L", 2, 4, 4, 0, -1, "ValueError\n"},
      {"filter 2^32-1", "L", 4, 4, "L", 2, 4, 0xFFFFFFFFu, 0, -1, "ValueError\n"},
      {"bad filter before mismatch", "L", 4, 4, "L", 2, 2, 7, 0, -1, "ValueError\n"},
      {"both sizes differ", "RGB", 4, 4, "RGB", 2, 3, 0, 0, -1, "Mismatch\n"},
      {"mismatch before the empty-output return", "L", 4, 4, "L", 0, 3, 0, 0, -1, "Mismatch\n"},
      {"weight buffer", "RGBA", 4, 4, "RGBA", 2, 4, 1, 0, 0, "MemoryError\n"},
      {"weight buffer before the sample type", "RGB", 4, 4, "RGB", 4, 2, 1, 3, 0, "MemoryError\n"},
      {"sample type, horizontal", "RGB", 4, 4, "RGB", 2, 4, 1, 1, -1, "ModeError\n"},
      {"sample type, vertical", "RGBA", 4, 4, "RGBA", 4, 9, 3, -1, -1, "ModeError\n"},
  };
  Rng rng(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in_px = make_pixels(0, c.in_w, c.in_h, mode_bpp(c.in_mode), &rng);
    Imaging in = make_record(c.in_mode, c.in_w, c.in_h, in_px);
    Imaging out = ImagingNew(c.out_mode, c.out_w, c.out_h);
    memset(out->data, 0x5A, static_cast<size_t>(out->data_size));
    in->sample_type = c.sample_type;
    Bytes out_before = record_bytes(out);
    ImagingMemoryInstance in_fields = *in, out_fields = *out;
    core_alloc_fail_after(c.fail_after);
    Imaging result = reinterpret_cast<Imaging>(1);
    std::string printed = capture_stdout([&] { result = ImagingStretch(out, in, c.filter); });
    core_alloc_fail_after(-1);
    EXPECT_EQ(c.word, printed);
    EXPECT_EQ(nullptr, result);
    EXPECT_EQ(out_before, record_bytes(out));
    EXPECT_EQ(in_px, record_bytes(in));
    // The fields only: the record's trailing padding is never written.
    const size_t fields = offsetof(ImagingMemoryInstance, line_size) + sizeof(int32_t);
    EXPECT_EQ(0, memcmp(&in_fields, in, fields));
    EXPECT_EQ(0, memcmp(&out_fields, out, fields));
    ImagingDelete(in);
    ImagingDelete(out);
    EXPECT_TRUE(raster_test::no_leaks_now());
  }
}

// The record is exported and its fields are the caller's: one re-described
// by hand to use only the first two of its four bytes per pixel as bands is
// filtered band by band on those two, horizontally, and its other bytes are
// left as they were; vertically every byte of a row is a sample anyway.
TEST(Stretch, HandMadeLayoutFiltersItsBandsOnly) {
  Rng rng(8);
  const uint32_t in_w = 9, h = 3, out_w = 4;
  Bytes px = make_pixels(0, in_w, h, 4, &rng);
  Bytes want(static_cast<size_t>(out_w) * h * 4);
  ASSERT_TRUE(reference_stretch(4, px.data(), in_w, h, want.data(), out_w, h, 1));
  for (size_t p = 0; p < want.size(); p += 4) want[p + 2] = want[p + 3] = 0xAB;
  Imaging in = make_record("RGBA", in_w, h, px);
  Imaging out = ImagingNew("RGBA", out_w, h);
  memset(out->data, 0xAB, static_cast<size_t>(out->data_size));
  in->bands = 2;
  out->bands = 2;
  EXPECT_EQ(out, ImagingStretch(out, in, 1));
  EXPECT_EQ(want, record_bytes(out));
  ImagingDelete(in);
  ImagingDelete(out);
}

TEST(Stretch, MissingRecordsAreModeErrors) {
  Imaging im = ImagingNew("L", 2, 2);
  Imaging result = im;
  EXPECT_EQ("ModeError\n", capture_stdout([&] { result = ImagingStretch(NULL, im, 0); }));
  EXPECT_EQ(nullptr, result);
  EXPECT_EQ("ModeError\n", capture_stdout([&] { result = ImagingStretch(im, NULL, 0); }));
  EXPECT_EQ(nullptr, result);
  ImagingDelete(im);
}

// Modes are compared by content, not by address.
TEST(Stretch, ModesCompareByContent) {
  char in_mode[] = "RGB";
  char out_mode[] = "RGB";
  Bytes px = {10, 20, 30, 30, 40, 50};
  Imaging in = ImagingNewWithData(in_mode, 2, 1, px.data());
  Imaging out = ImagingNew(out_mode, 1, 1);
  EXPECT_EQ(out, ImagingStretch(out, in, 2));
  EXPECT_EQ((Bytes{20, 30, 40}), record_bytes(out));
  ImagingDeleteNotData(in);
  ImagingDelete(out);
}

// Every window lies inside the input, and the buffer of the widest window
// holds each of them, also where single precision no longer holds the sizes.
// Above 2^28 single precision steps by 32, and a window can span more lines
// than the 2 * trunc(support) + 10 entries that the support alone suggests.
TEST(Stretch, WindowsStayInsideTheInputAboveTwoTo24) {
  struct Case {
    uint32_t filter, in_size, out_size;
  };
  const Case cases[] = {
      {1, (1u << 24) + 3, (1u << 24) + 2}, {3, (1u << 24) + 3, 5}, {0, (1u << 24) + 1, (1u << 25)},
      {1, (1u << 28) + 1001, 24403314},   {2, 0x7FFFFFFFu, 3},    {1, 0xFFFFFFFFu, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.filter << ": " << c.in_size << " -> " << c.out_size);
    StretchAxis axis;
    stretch_axis_init(&axis, kFilterTable[c.filter], c.in_size, c.out_size);
    int64_t widest = stretch_max_window(axis);
    int64_t seen = 1;
    // The first and last lines and a stride through the rest.
    for (int64_t i = 0; i < c.out_size; i += (i < 64 || i > c.out_size - 64) ? 1 : 4099) {
      float centre;
      int64_t lo, hi;
      stretch_line_window(axis, i, &centre, &lo, &hi);
      ASSERT_LE(0, lo) << "line " << i;
      ASSERT_LE(hi, static_cast<int64_t>(c.in_size)) << "line " << i;
      if (hi - lo > seen) seen = hi - lo;
    }
    EXPECT_LE(seen, widest);
    EXPECT_LE(widest, static_cast<int64_t>(c.in_size));
    if (c.in_size == (1u << 28) + 1001) {
      EXPECT_GT(widest, 2 * static_cast<int64_t>(axis.support) + 10);
    }
  }
}

// A real pass over a row 2^24 + 3 pixels long, whose size rounds up to
// 2^24 + 4 in single precision: the last windows would reach one pixel past
// the row (a sanitizer build sees any overread of the exact-length input).
// Bilinear keeps the kernel cheap at 2^24 lines.
TEST(Stretch, RowLongerThanTwoTo24MatchesTheReference) {
  const uint32_t n = (1u << 24) + 3;
  Rng rng(5);
  Bytes px(n);
  for (uint8_t& b : px) b = static_cast<uint8_t>(rng.next());
  const uint32_t out_sizes[] = {n - 1, 7};
  for (uint32_t out_n : out_sizes) {
    SCOPED_TRACE(out_n);
    uint8_t* exact = static_cast<uint8_t*>(malloc(n));
    memcpy(exact, px.data(), n);
    Imaging in = ImagingNewWithData("L", n, 1, exact);
    Imaging out = ImagingNew("L", out_n, 1);
    ASSERT_EQ(out, ImagingStretch(out, in, 2));
    Bytes want(out_n);
    ASSERT_TRUE(reference_stretch(1, exact, n, 1, want.data(), out_n, 1, 2));
    EXPECT_TRUE(record_bytes(out) == want);
    ImagingDeleteNotData(in);
    ImagingDelete(out);
    free(exact);
  }
}

// The module's stretch against the literal reference on random cases: all
// modes and filters, both axes, enlarging, reducing, equal and extreme ratios,
// random and structured pixels. The seed is fixed; the case is printed.
TEST(Stretch, MatchesTheReferenceOnRandomCases) {
  raster_test::expect_random_cases_match(raster_test::STRETCH, 20240601, 1500, "stretch",
                                         [](Rng* rng, raster_test::RasterCase* c) {
    bool vertical = rng->below(2) == 1;
    uint32_t in_size, out_size;
    switch (rng->below(6)) {
      case 0: in_size = 1 + rng->below(300); out_size = 1 + rng->below(300); break;
      case 1: in_size = 1 + rng->below(300); out_size = 1 + rng->below(in_size); break;
      case 2: out_size = 1 + rng->below(300); in_size = 1 + rng->below(out_size); break;
      case 3: in_size = 200 + rng->below(200); out_size = 1 + rng->below(3); break;
      case 4: out_size = 200 + rng->below(200); in_size = 1 + rng->below(3); break;
      default: in_size = 1 + rng->below(64); out_size = in_size; break;
    }
    uint32_t other = 1 + rng->below(vertical ? 40 : 12);
    c->in_w = vertical ? other : in_size;
    c->in_h = vertical ? in_size : other;
    c->out_w = vertical ? other : out_size;
    c->out_h = vertical ? out_size : other;
  });
}

}  // namespace
