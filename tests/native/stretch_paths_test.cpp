// Every way the stretch can run (the scalar loops, the SSE2 kernels, the AVX2
// kernels when this processor has them), each forced in turn, against the
// literal reference byte for byte; and each path's allocation failure.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "alloc.h"
#include "imaging.h"
#include "raster_test_util.h"
#include "reference_stretch.h"
#include "stretch_fast.h"

namespace {

using raster_test::capture_stdout;
using raster_test::make_pixels;
using raster_test::mode_bpp;
using raster_test::Rng;

typedef std::vector<uint8_t> Bytes;

struct PathCase {
  StretchPath path;
  const char* name;
};

const PathCase kPaths[] = {
    {STRETCH_PATH_SCALAR, "scalar"},
    {STRETCH_PATH_SSE2, "sse2"},
    {STRETCH_PATH_AVX2, "avx2"},
};

class StretchPaths : public ::testing::Test {
 protected:
  void TearDown() override {
    stretch_force_path(STRETCH_PATH_AUTO);
    core_alloc_fail_after(-1);
  }
};

// Stretches px through ImagingStretch; the output record (allocated at its
// exact size) is filled with 0xAB first so that unwritten bytes show.
Bytes run_stretch(const char* mode, const Bytes& px, uint32_t in_w, uint32_t in_h, uint32_t out_w,
                  uint32_t out_h, uint32_t filter, std::string* printed) {
  Imaging in = ImagingNew(mode, in_w, in_h);
  Imaging out = ImagingNew(mode, out_w, out_h);
  memcpy(in->data, px.data(), px.size());
  memset(out->data, 0xAB, static_cast<size_t>(out->data_size));
  Imaging result = nullptr;
  *printed = capture_stdout([&] { result = ImagingStretch(out, in, filter); });
  Bytes bytes(out->data, out->data + out->data_size);
  if (result != out) bytes.clear();
  ImagingDelete(in);
  ImagingDelete(out);
  return bytes;
}

// Sizes chosen to reach every branch of the kernels: row blocks that are not
// a whole number of lanes, several tiles per row, several strips per row,
// tails shorter than a vector, windows padded at the right edge, huge and
// tiny windows, enlargements and equal sizes.
void pick_case(Rng* rng, bool* vertical, uint32_t* in_size, uint32_t* out_size, uint32_t* other) {
  *vertical = rng->below(2) == 1;
  switch (rng->below(7)) {
    case 0: *in_size = 1 + rng->below(400); *out_size = 1 + rng->below(400); break;
    case 1: *in_size = 1000 + rng->below(3000); *out_size = 1 + rng->below(*in_size); break;
    case 2: *out_size = 1 + rng->below(600); *in_size = 1 + rng->below(*out_size); break;
    case 3: *in_size = 300 + rng->below(700); *out_size = 1 + rng->below(4); break;
    case 4: *in_size = 1 + rng->below(5); *out_size = 1 + rng->below(300); break;
    case 5: *in_size = 1 + rng->below(64); *out_size = *in_size; break;
    default: *in_size = 2 + rng->below(200); *out_size = *in_size - 1 - rng->below(*in_size - 1); break;
  }
  // Vertical passes get wide rows (several strips); horizontal passes get
  // heights around the lane counts.
  *other = *vertical ? 1 + rng->below(rng->below(4) == 0 ? 3000 : 90) : 1 + rng->below(21);
}

TEST_F(StretchPaths, EveryPathMatchesTheReference) {
  for (const PathCase& p : kPaths) {
    if (!stretch_force_path(p.path)) {
      printf("skipping the %s path: this processor cannot run it\n", p.name);
      continue;
    }
    SCOPED_TRACE(p.name);
    Rng rng(777 + p.path);
    const char* modes[] = {"L", "RGB", "RGBA"};
    int failures = 0;
    for (int n = 0; n < 500 && failures < 5; ++n) {
      const char* mode = modes[rng.below(3)];
      int bpp = mode_bpp(mode);
      uint32_t filter = rng.below(4);
      int pattern = static_cast<int>(rng.below(5));
      bool vertical;
      uint32_t in_size, out_size, other;
      pick_case(&rng, &vertical, &in_size, &out_size, &other);
      uint32_t in_w = vertical ? other : in_size, in_h = vertical ? in_size : other;
      uint32_t out_w = vertical ? other : out_size, out_h = vertical ? out_size : other;
      Bytes px = make_pixels(pattern, in_w, in_h, bpp, &rng);
      Bytes want(static_cast<size_t>(out_w) * out_h * bpp);
      ASSERT_TRUE(reference_stretch(bpp, px.data(), in_w, in_h, want.data(), out_w, out_h, filter));
      std::string printed;
      Bytes got = run_stretch(mode, px, in_w, in_h, out_w, out_h, filter, &printed);
      if (got != want || !printed.empty()) {
        ++failures;
        ADD_FAILURE() << p.name << " case " << n << ": " << mode << " " << in_w << "x" << in_h
                      << " -> " << out_w << "x" << out_h << " filter " << filter << " pattern "
                      << pattern << (printed.empty() ? "" : " printed ") << printed;
      }
    }
  }
}

// The workloads' shapes at a reduced size: many lanes, chunks and strips at
// once, and the clamp of the antialias lobes on hard edges.
TEST_F(StretchPaths, PhotographShapesMatchTheReference) {
  struct Shape {
    const char* mode;
    uint32_t in_w, in_h, out_w, out_h, filter;
  };
  const Shape shapes[] = {
      {"RGB", 1500, 37, 150, 37, 1}, {"RGB", 150, 1000, 150, 100, 1},
      {"RGB", 1500, 29, 1125, 29, 1}, {"RGB", 1125, 300, 1125, 225, 1},
      {"RGB", 150, 23, 600, 23, 3},   {"RGB", 600, 100, 600, 400, 3},
      {"L", 1000, 41, 250, 41, 2},    {"L", 250, 1000, 250, 250, 2},
      {"RGBA", 777, 19, 301, 19, 0},  {"RGBA", 301, 555, 301, 123, 1},
  };
  Rng rng(4242);
  for (const PathCase& p : kPaths) {
    if (!stretch_force_path(p.path)) continue;
    for (const Shape& s : shapes) {
      SCOPED_TRACE(std::string(p.name) + " " + s.mode + " " + std::to_string(s.in_w) + "x" +
                   std::to_string(s.in_h) + " -> " + std::to_string(s.out_w) + "x" +
                   std::to_string(s.out_h));
      int bpp = mode_bpp(s.mode);
      for (int pattern : {0, 1}) {
        Bytes px = make_pixels(pattern, s.in_w, s.in_h, bpp, &rng);
        Bytes want(static_cast<size_t>(s.out_w) * s.out_h * bpp);
        ASSERT_TRUE(reference_stretch(bpp, px.data(), s.in_w, s.in_h, want.data(), s.out_w,
                                      s.out_h, s.filter));
        std::string printed;
        EXPECT_EQ(want, run_stretch(s.mode, px, s.in_w, s.in_h, s.out_w, s.out_h, s.filter,
                                    &printed));
        EXPECT_EQ("", printed);
      }
    }
  }
}

// A reduction so strong that its window outgrows the vector path's scratch
// still gives the reference's bytes (the scalar loops take it).
TEST_F(StretchPaths, HugeWindowsMatchTheReference) {
  Rng rng(31);
  for (const PathCase& p : kPaths) {
    if (!stretch_force_path(p.path)) continue;
    SCOPED_TRACE(p.name);
    for (bool vertical : {false, true}) {
      uint32_t in_w = vertical ? 3 : 20000, in_h = vertical ? 20000 : 3;
      uint32_t out_w = vertical ? 3 : 2, out_h = vertical ? 2 : 3;
      Bytes px = make_pixels(0, in_w, in_h, 3, &rng);
      Bytes want(static_cast<size_t>(out_w) * out_h * 3);
      ASSERT_TRUE(reference_stretch(3, px.data(), in_w, in_h, want.data(), out_w, out_h, 1));
      std::string printed;
      EXPECT_EQ(want, run_stretch("RGB", px, in_w, in_h, out_w, out_h, 1, &printed));
      EXPECT_EQ("", printed);
    }
  }
}

// Each path allocates once per call; when that fails the call prints
// "MemoryError", returns no record and writes nothing.
TEST_F(StretchPaths, EveryPathReportsAFailedAllocation) {
  const char* mode = "RGB";
  Rng rng(9);
  Bytes px = make_pixels(0, 64, 20, 3, &rng);
  for (const PathCase& p : kPaths) {
    if (!stretch_force_path(p.path)) continue;
    for (bool vertical : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (vertical ? " vertical" : " horizontal"));
      Imaging in = ImagingNew(mode, 64, 20);
      Imaging out = vertical ? ImagingNew(mode, 64, 7) : ImagingNew(mode, 21, 20);
      memcpy(in->data, px.data(), px.size());
      memset(out->data, 0xAB, static_cast<size_t>(out->data_size));
      Imaging result = in;
      core_alloc_fail_after(0);
      std::string printed = capture_stdout([&] { result = ImagingStretch(out, in, 1); });
      core_alloc_fail_after(-1);
      EXPECT_EQ(nullptr, result);
      EXPECT_EQ("MemoryError\n", printed);
      Bytes untouched(static_cast<size_t>(out->data_size), 0xAB);
      EXPECT_EQ(untouched, Bytes(out->data, out->data + out->data_size));
      ImagingDelete(in);
      ImagingDelete(out);
    }
  }
}

TEST_F(StretchPaths, AutomaticChoiceIsTheWidestThisProcessorHas) {
  stretch_force_path(STRETCH_PATH_AUTO);
  StretchPath chosen = stretch_chosen_path();
  bool avx2 = stretch_force_path(STRETCH_PATH_AVX2);
  EXPECT_EQ(avx2 ? STRETCH_PATH_AVX2 : STRETCH_PATH_SSE2, chosen);
  EXPECT_FALSE(stretch_force_path(4));
  EXPECT_FALSE(stretch_force_path(-1));
}

}  // namespace
