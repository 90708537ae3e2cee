// The resize fed row by row: the bytes of resize_pixels on the same pixels
// on every path, rows asked for once and in order, and a refusing source.
#include "raster/resize.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/alloc.h"
#include "raster_test_util.h"
#include "raster/stretch_fast.h"

namespace {

using raster_test::Bytes;
using raster_test::EveryPath;
using raster_test::make_pixels;
using raster_test::mode_bpp;
using raster_test::RasterCase;
using raster_test::Rng;

// Hands out the rows of an image one fill at a time, each row copied out of
// a block of its exact length so a read past a row shows under a sanitizer.
// Refuses from row `refuse_at` on.
struct Source {
  const Bytes* pixels;
  size_t row_bytes;
  uint32_t next;
  uint32_t refuse_at;
};

bool fill_rows(void* context, unsigned char* const* rows, uint32_t count) {
  Source* s = static_cast<Source*>(context);
  for (uint32_t r = 0; r < count; ++r, ++s->next) {
    if (s->next >= s->refuse_at) return false;
    if ((s->next + 1) * s->row_bytes > s->pixels->size()) {
      ADD_FAILURE() << "row " << s->next << " asked for past the image";
      return false;
    }
    memcpy(rows[r], s->pixels->data() + s->next * s->row_bytes, s->row_bytes);
  }
  return true;
}

ResizeRowsStatus resize_from_rows(const RasterCase& c, const Bytes& px, Bytes* got,
                                  uint32_t refuse_at, uint32_t* asked) {
  int bpp = mode_bpp(c.mode);
  Source source = {&px, static_cast<size_t>(c.in_w) * bpp, 0, refuse_at};
  got->assign(static_cast<size_t>(c.out_w) * bpp * c.out_h, 0xAB);
  ResizeRowsStatus status = RESIZE_ROWS_OK;
  std::string printed = raster_test::capture_stdout([&] {
    status = resize_rows(bpp, c.in_w, c.in_h, fill_rows, &source, c.out_w, c.out_h, c.filter,
                         got->data());
  });
  EXPECT_EQ("", printed);
  *asked = source.next;
  return status;
}

// Both pass orders (and ties), reductions strong enough that windows span
// many rows, enlargements, a single row or column, every filter and mode.
const RasterCase kCases[] = {
    {"RGB", 1, 0, 640, 480, 256, 192},  {"RGB", 1, 4, 640, 480, 256, 191},
    {"RGB", 1, 0, 480, 640, 191, 256},  {"RGBA", 1, 0, 300, 200, 37, 25},
    {"L", 1, 0, 1001, 999, 64, 64},     {"L", 3, 1, 129, 67, 300, 140},
    {"RGB", 2, 3, 77, 1, 20, 1},        {"RGBA", 0, 0, 1, 90, 1, 7},
    {"RGB", 3, 0, 257, 255, 255, 257},  {"L", 1, 2, 64, 64, 64, 64},
    {"RGBA", 1, 4, 2000, 30, 33, 29},   {"RGB", 1, 0, 31, 2000, 17, 40},
};

// On each path (the fixture forces it, or reports it skipped).
TEST_P(EveryPath, ResizeRowsGivesTheBytesOfTheWholeImageResize) {
  Rng rng(static_cast<uint64_t>(GetParam()));
  for (const RasterCase& c : kCases) {
    SCOPED_TRACE(raster_test::describe(c));
    Bytes px = make_pixels(c.pattern, c.in_w, c.in_h, mode_bpp(c.mode), &rng);
    Bytes whole, rows;
    std::string printed;
    ASSERT_TRUE(raster_test::resize_through_core(c, px, &whole, &printed));
    uint32_t asked = 0;
    ASSERT_EQ(RESIZE_ROWS_OK, resize_from_rows(c, px, &rows, UINT32_MAX, &asked));
    EXPECT_TRUE(whole == rows);
    EXPECT_LE(asked, c.in_h);
  }
}

// A source that fails part way stops the resize with its own status, and
// nothing made for the resize stays allocated; a ring that cannot be had
// is a memory failure.
TEST(ResizeRows, FailuresReleaseEverything) {
  Rng rng(7);
  for (const RasterCase& c : {kCases[0], kCases[1], kCases[5]}) {
    SCOPED_TRACE(raster_test::describe(c));
    Bytes px = make_pixels(c.pattern, c.in_w, c.in_h, mode_bpp(c.mode), &rng);
    Bytes got;
    uint32_t asked = 0;
    EXPECT_EQ(RESIZE_ROWS_SOURCE_FAILED, resize_from_rows(c, px, &got, c.in_h / 2, &asked));
    EXPECT_EQ(c.in_h / 2, asked);
    EXPECT_TRUE(raster_test::no_leaks_now());
    for (long n = 0; n < 4; ++n) {
      core_alloc_fail_after(n);
      ResizeRowsStatus status = resize_from_rows(c, px, &got, UINT32_MAX, &asked);
      core_alloc_fail_after(-1);
      if (status == RESIZE_ROWS_OK) break;
      EXPECT_EQ(RESIZE_ROWS_NO_MEMORY, status) << n;
      EXPECT_TRUE(raster_test::no_leaks_now());
    }
  }
}

}  // namespace
