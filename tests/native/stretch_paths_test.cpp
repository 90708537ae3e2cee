// Every way the stretch can run (the scalar loops and each instruction
// set's kernels), each forced in turn, against the literal reference byte
// for byte; and each path's allocation failure. Each test runs once per
// path (its name ends in the path's); a path this build or this processor
// cannot run is reported as skipped, with the reason.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/alloc.h"
#include "raster/imaging.h"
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

// The one instantiation of EveryPath: it runs the tests of every file in
// this binary (resize_test.cpp and resize_rows_test.cpp have some) once per
// path.
INSTANTIATE_TEST_SUITE_P(Path, EveryPath,
                         ::testing::Range<int>(STRETCH_PATH_SCALAR, STRETCH_PATH_COUNT),
                         [](const ::testing::TestParamInfo<int>& path) {
                           return std::string(stretch_path_name(path.param));
                         });

Bytes run_stretch(const char* mode, const Bytes& px, uint32_t in_w, uint32_t in_h, uint32_t out_w,
                  uint32_t out_h, uint32_t filter, std::string* printed) {
  raster_test::RasterCase c = {mode, filter, 0, in_w, in_h, out_w, out_h};
  Bytes got;
  raster_test::stretch_through_core(c, px, &got, printed);
  return got;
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

TEST_P(EveryPath, StretchesLikeTheReference) {
  raster_test::expect_random_cases_match(raster_test::STRETCH, 777 + GetParam(), 500, name(),
                                         [](Rng* rng, raster_test::RasterCase* c) {
    bool vertical;
    uint32_t in_size, out_size, other;
    pick_case(rng, &vertical, &in_size, &out_size, &other);
    c->in_w = vertical ? other : in_size;
    c->in_h = vertical ? in_size : other;
    c->out_w = vertical ? other : out_size;
    c->out_h = vertical ? out_size : other;
  });
}

// The workloads' shapes at a reduced size: many lanes, chunks and strips at
// once, and the clamp of the antialias lobes on hard edges.
TEST_P(EveryPath, PhotographShapesMatchTheReference) {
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
  for (const Shape& s : shapes) {
    for (int pattern : {0, 1}) {
      const raster_test::RasterCase c = {s.mode, s.filter, pattern, s.in_w, s.in_h, s.out_w, s.out_h};
      Bytes px = make_pixels(pattern, s.in_w, s.in_h, mode_bpp(s.mode), &rng);
      raster_test::check_case(raster_test::STRETCH, c, px, name());
    }
  }
}

// Horizontal passes of RGB and RGBA rows, where the kernels keep the sums
// of the few columns whose windows overlap in registers: every number of
// overlapping windows from 1 to more than the registers hold (2 and 3 from
// reductions, 6 from every antialias reduction, 4 to 9 from enlargements),
// edge columns whose clipped windows share a start, more output columns
// than one output tile, row blocks of 1, 3, 16, 17 and 33 rows (grey rows
// go two blocks at a time: 17, 32, 33, 35, 47 and 48), narrow rows, and
// windows close to the longest a slot keeps (and just past it).
TEST_P(EveryPath, OverlappingWindowsMatchTheReference) {
  struct Shape {
    const char* mode;
    uint32_t in_w, out_w, h, filter;
  };
  const Shape shapes[] = {
      {"RGB", 3000, 1500, 17, 0},  {"RGB", 3000, 1300, 16, 0},  {"RGB", 300, 200, 33, 2},
      {"RGB", 3000, 700, 16, 2},   {"RGB", 2000, 1300, 17, 3},  {"RGB", 1800, 600, 16, 1},
      {"RGB", 1600, 1200, 17, 1},  {"RGB", 900, 600, 3, 1},     {"RGB", 7, 3, 17, 1},
      {"RGB", 40, 9, 33, 2},       {"RGB", 1000, 2000, 17, 1},  {"RGB", 800, 2000, 1, 2},
      {"RGB", 700, 2100, 16, 3},   {"RGB", 600, 2000, 17, 1},   {"RGB", 500, 2000, 3, 2},
      {"RGB", 400, 1700, 17, 3},   {"RGB", 4000, 100, 17, 1},   {"RGB", 4300, 100, 16, 1},
      {"RGBA", 3000, 1100, 17, 2}, {"RGBA", 1800, 600, 16, 1},  {"RGBA", 2400, 900, 33, 1},
      {"RGBA", 1000, 2000, 1, 1},  {"RGBA", 800, 2000, 17, 2},  {"RGBA", 4000, 100, 3, 1},
      {"L", 4000, 1000, 17, 2},    {"L", 3000, 1300, 32, 0},    {"L", 1800, 600, 33, 1},
      {"L", 2000, 1300, 48, 3},    {"L", 500, 2000, 16, 2},     {"L", 400, 1700, 35, 3},
      {"L", 4000, 100, 1, 1},      {"L", 7, 3, 47, 1},
  };
  Rng rng(5150);
  for (const Shape& s : shapes) {
    for (int pattern : {0, 1}) {
      const raster_test::RasterCase c = {s.mode, s.filter, pattern, s.in_w, s.h, s.out_w, s.h};
      Bytes px = make_pixels(pattern, s.in_w, s.h, mode_bpp(s.mode), &rng);
      raster_test::check_case(raster_test::STRETCH, c, px, name());
    }
  }
}

// Sizes one below, at and one above the multiples that the kernels' blocks
// come in: rows per block of lanes (4, 8, 16, and two blocks of 16 grey
// rows), row bytes per vertical block (4 or 8 vectors of 4, 8 or 16 lanes),
// through ImagingStretch along each axis and through the streaming resize,
// every mode and filter.
TEST_P(EveryPath, SizesAroundVectorWidthsMatchTheReference) {
  const char* const modes[] = {"L", "RGB", "RGBA"};
  const uint32_t multiples[] = {4, 8, 16, 32, 64, 128};
  Rng rng(2024);
  int n = 0;
  for (const char* mode : modes) {
    const uint32_t bpp = static_cast<uint32_t>(mode_bpp(mode));
    for (uint32_t m : multiples) {
      for (uint32_t size : {m - 1, m, m + 1}) {
        const uint32_t filter = static_cast<uint32_t>(n++ % 4);
        // Rows of `size` pixels' bytes for the vertical pass.
        const uint32_t w = (size + bpp - 1) / bpp + (size % 2);
        const raster_test::RasterCase stretches[] = {
            {mode, filter, 0, 3 * size + 2, size, size + 1, size},   // horizontal, `size` rows
            {mode, filter, 1, size / 2 + 1, size, 2 * size, size},   // horizontal enlargement
            {mode, filter, 0, w, 2 * size + 3, w, size},             // vertical
            {mode, filter, 4, w, size, w, 3 * size - 1},             // vertical enlargement
        };
        for (const raster_test::RasterCase& c : stretches) {
          Bytes px = make_pixels(c.pattern, c.in_w, c.in_h, static_cast<int>(bpp), &rng);
          raster_test::check_case(raster_test::STRETCH, c, px, name());
        }
        const raster_test::RasterCase resizes[] = {
            {mode, filter, 0, 2 * size + 1, 3 * size, size, size + 2},  // rows first
            {mode, filter, 1, 3 * w + 2, 2 * size, w, size},           // columns first
        };
        for (const raster_test::RasterCase& c : resizes) {
          Bytes px = make_pixels(c.pattern, c.in_w, c.in_h, static_cast<int>(bpp), &rng);
          raster_test::check_case(raster_test::RESIZE, c, px, name());
        }
      }
    }
  }
}

// A reduction so strong that its window outgrows the vector path's scratch
// still gives the reference's bytes (the scalar loops take it).
TEST_P(EveryPath, HugeWindowsMatchTheReference) {
  Rng rng(31);
  SCOPED_TRACE(name());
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

// Each path allocates once per call; when that fails the call prints
// "MemoryError", returns no record and writes nothing.
TEST_P(EveryPath, ReportsAFailedAllocation) {
  const char* mode = "RGB";
  Rng rng(9);
  Bytes px = make_pixels(0, 64, 20, 3, &rng);
  for (bool vertical : {false, true}) {
    SCOPED_TRACE(std::string(name()) + (vertical ? " vertical" : " horizontal"));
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
    uint64_t before = core_alloc_count();
    EXPECT_EQ(out, ImagingStretch(out, in, 1));
    EXPECT_EQ(1u, core_alloc_count() - before);
    ImagingDelete(in);
    ImagingDelete(out);
  }
}

// The build's own family of kernels is there and runs: SSE2 on every x86
// processor, NEON on every AArch64 one; a build without kernels
// (-DBRIMSEL_SIMD=OFF, or a processor with none) runs no vector path. A
// build that lost its kernels would otherwise show only skipped paths.
TEST(StretchPathChoice, TheBuildsOwnKernelsRun) {
  const std::string kernels = BRIMSEL_BUILD_KERNELS;
  const int vector_paths[] = {STRETCH_PATH_SSE2, STRETCH_PATH_AVX2, STRETCH_PATH_AVX512,
                              STRETCH_PATH_NEON};
  if (kernels == "x86") {
    EXPECT_EQ(nullptr, stretch_path_unavailable(STRETCH_PATH_SSE2));
    EXPECT_NE(nullptr, stretch_path_unavailable(STRETCH_PATH_NEON));
  } else if (kernels == "neon") {
    EXPECT_EQ(nullptr, stretch_path_unavailable(STRETCH_PATH_NEON));
    EXPECT_NE(nullptr, stretch_path_unavailable(STRETCH_PATH_SSE2));
  } else {
    ASSERT_EQ("none", kernels);
    for (int path : vector_paths) EXPECT_NE(nullptr, stretch_path_unavailable(path)) << path;
  }
}

// The automatic choice is the most preferred set this processor runs; the
// scalar loops and the automatic choice can always be forced, and nothing
// outside the paths can.
TEST(StretchPathChoice, AutomaticChoiceIsTheMostPreferredThisProcessorRuns) {
  const int preferred[] = {STRETCH_PATH_AVX512, STRETCH_PATH_AVX2, STRETCH_PATH_SSE2,
                           STRETCH_PATH_NEON, STRETCH_PATH_SCALAR};
  int want = STRETCH_PATH_SCALAR;
  for (int path : preferred) {
    if (stretch_path_unavailable(path) == nullptr) {
      want = path;
      break;
    }
  }
  ASSERT_TRUE(stretch_force_path(STRETCH_PATH_AUTO));
  EXPECT_EQ(want, stretch_chosen_path());
  EXPECT_EQ(nullptr, stretch_path_unavailable(STRETCH_PATH_SCALAR));
  for (int path : {-1, static_cast<int>(STRETCH_PATH_COUNT)}) {
    EXPECT_NE(nullptr, stretch_path_unavailable(path));
    EXPECT_FALSE(stretch_force_path(path));
  }
  EXPECT_EQ(want, stretch_chosen_path());
  for (int path = STRETCH_PATH_SCALAR; path < STRETCH_PATH_COUNT; ++path) {
    SCOPED_TRACE(stretch_path_name(path));
    EXPECT_EQ(stretch_path_unavailable(path) == nullptr, stretch_force_path(path));
    EXPECT_EQ(stretch_path_unavailable(path) == nullptr ? path : want, stretch_chosen_path());
    stretch_force_path(STRETCH_PATH_AUTO);
  }
}

// The streaming resize on every path against the reference resize: both
// pass orders, enlarging and reducing, one axis kept, 1-pixel axes, and tall
// images whose row rings wrap many times.
TEST_P(EveryPath, ResizesLikeTheReference) {
  raster_test::expect_random_cases_match(raster_test::RESIZE, 4100 + GetParam(), 300, name(),
                                         [](Rng* rng, raster_test::RasterCase* c) {
    switch (rng->below(6)) {
      case 0:  // anything small
        c->in_w = 1 + rng->below(90); c->in_h = 1 + rng->below(90);
        c->out_w = 1 + rng->below(150); c->out_h = 1 + rng->below(150);
        break;
      case 1:  // tall and narrow, mild change of height: the ring wraps often
        c->in_w = 1 + rng->below(40); c->in_h = 300 + rng->below(900);
        c->out_w = 1 + rng->below(40); c->out_h = c->in_h / 2 + rng->below(c->in_h);
        break;
      case 2:  // strong reductions: windows much wider than a band
        c->in_w = 200 + rng->below(600); c->in_h = 200 + rng->below(600);
        c->out_w = 1 + rng->below(20); c->out_h = 1 + rng->below(20);
        break;
      case 3:  // enlargements on one or both axes
        c->in_w = 1 + rng->below(30); c->in_h = 1 + rng->below(30);
        c->out_w = c->in_w * (1 + rng->below(12)); c->out_h = 1 + rng->below(300);
        break;
      case 4:  // one axis kept: a pass at scale 1
        c->in_w = 1 + rng->below(200); c->in_h = 1 + rng->below(200);
        if (rng->below(2)) {
          c->out_w = c->in_w; c->out_h = 1 + rng->below(300);
        } else {
          c->out_h = c->in_h; c->out_w = 1 + rng->below(300);
        }
        break;
      default:  // 1-pixel axes in and out
        c->in_w = rng->below(2) ? 1 : 1 + rng->below(500);
        c->in_h = c->in_w == 1 ? 1 + rng->below(500) : 1;
        c->out_w = rng->below(2) ? 1 : 1 + rng->below(300);
        c->out_h = rng->below(2) ? 1 : 1 + rng->below(300);
        break;
    }
  });
}

// Shapes that reach each part of the streaming resize, on every path.
TEST_P(EveryPath, StreamingShapesResizeLikeTheReference) {
  struct Shape {
    const char* name;
    raster_test::RasterCase c;
  };
  const Shape shapes[] = {
      // Rows first; windows of about ten rows, 2000 rows: the ring wraps 200 times.
      {"ring wraps many times", {"RGB", 1, 0, 7, 2000, 5, 1500}},
      {"ring wraps, grey bicubic", {"L", 3, 1, 61, 1333, 45, 999}},
      // Windows of some 450 rows, far wider than a band of rows.
      {"window of hundreds of rows", {"L", 1, 0, 2400, 2400, 32, 32}},
      // Box windows that only touch: pairs of output rows share no input row.
      {"nearest, touching windows, odd height", {"L", 0, 1, 3000, 3000, 30, 31}},
      {"columns first, window of hundreds of rows", {"RGBA", 1, 1, 33, 3000, 31, 40}},
      // Windows beyond what is tabled: weights line by line, on each path.
      {"rows first, untabled windows both ways", {"L", 0, 0, 4200, 4200, 1, 1}},
      {"columns first, untabled window", {"RGB", 1, 0, 3, 20000, 3, 2}},
      {"columns first, many bands", {"RGBA", 2, 0, 50, 300, 1000, 301}},
      {"equal reductions go width first", {"RGB", 1, 0, 40, 30, 20, 15}},
      {"width kept", {"RGB", 3, 3, 64, 300, 64, 77}},
      {"height kept", {"L", 2, 4, 300, 64, 77, 64}},
      {"own size", {"RGBA", 1, 0, 17, 19, 17, 19}},
      {"one pixel to a column", {"RGBA", 1, 0, 1, 1, 1, 700}},
      {"a column to one pixel", {"RGB", 3, 0, 1, 500, 1, 1}},
      {"a row to a column", {"L", 1, 0, 3000, 1, 1, 3000}},
  };
  Rng rng(99);
  for (const Shape& s : shapes) {
    Bytes px = make_pixels(s.c.pattern, s.c.in_w, s.c.in_h, mode_bpp(s.c.mode), &rng);
    raster_test::check_case(raster_test::RESIZE, s.c, px, (std::string(name()) + " " + s.name).c_str());
  }
}

// Axes longer than 2^24, where single precision no longer holds every size:
// a row of 2^24 + 3 pixels reduced (rows first), a column as long reduced
// (columns first), and a row enlarged past 2^24. Bilinear and nearest keep
// the kernel cheap at that many lines.
TEST_P(EveryPath, AxesLongerThanTwoTo24ResizeLikeTheReference) {
  const uint32_t n = (1u << 24) + 3;
  const raster_test::RasterCase cases[] = {
      {"L", 2, 0, n, 1, 7, 1},
      {"L", 2, 0, 1, n, 1, 5},
      {"L", 0, 0, 3, 1, (1u << 24) + 5, 1},
  };
  Rng rng(17);
  for (const raster_test::RasterCase& c : cases) {
    Bytes px = make_pixels(0, c.in_w, c.in_h, 1, &rng);
    Bytes want = raster_test::reference_bytes(raster_test::RESIZE, c, px);
    raster_test::check_case(raster_test::RESIZE, c, px, want, name());
  }
}

// Every core allocation of a streaming resize fails in turn, in both pass
// orders and on every path: one MemoryError word, no result, nothing kept.
// Every path makes the same eight (the kernel scratch shares its table's).
TEST_P(EveryPath, ResizeReleasesEverythingWhenAnAllocationFails) {
  const raster_test::RasterCase orders[] = {
      {"RGBA", 1, 0, 12, 10, 5, 7},   // rows first
      {"RGB", 3, 0, 10, 12, 30, 40},  // columns first
  };
  Rng rng(5);
  for (const raster_test::RasterCase& c : orders) {
    Bytes px = make_pixels(0, c.in_w, c.in_h, mode_bpp(c.mode), &rng);
    long n = 0;
    for (;; ++n) {
      SCOPED_TRACE(std::string(name()) + " " + raster_test::describe(c) + ", allocation " +
                   std::to_string(n) + " fails");
      Bytes got;
      std::string printed;
      core_alloc_fail_after(n);
      bool ok = raster_test::resize_through_core(c, px, &got, &printed);
      core_alloc_fail_after(-1);
      EXPECT_TRUE(raster_test::no_leaks_now());
      if (ok) break;
      EXPECT_EQ("MemoryError\n", printed);
      ASSERT_LT(n, 50);
    }
    EXPECT_EQ(8, n) << name() << " " << raster_test::describe(c);
  }
}

}  // namespace
