// Helpers shared by the raster core's native tests.
#ifndef BRIMSEL_RASTER_TEST_UTIL_H
#define BRIMSEL_RASTER_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/alloc.h"
#include "raster/imaging.h"
#include "reference_stretch.h"
#include "raster/resize.h"
#include "raster/stretch_fast.h"
#include "stdout_capture.h"

#if defined(__SANITIZE_ADDRESS__)
#define BRIMSEL_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIMSEL_HAVE_LSAN 1
#endif
#endif
#ifdef BRIMSEL_HAVE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace raster_test {

using ::capture_stdout;

// A test run once per stretch path (TEST_P(EveryPath, ...), instantiated in
// stretch_paths_test.cpp): the fixture forces its path, or skips the test
// saying why the path cannot run here, so a missing path shows as skipped.
class EveryPath : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    const char* why = stretch_path_unavailable(GetParam());
    if (why != nullptr) GTEST_SKIP() << "the " << name() << " path cannot run here: " << why;
    ASSERT_TRUE(stretch_force_path(GetParam()));
  }
  void TearDown() override {
    stretch_force_path(STRETCH_PATH_AUTO);
    core_alloc_fail_after(-1);
  }
  const char* name() const { return stretch_path_name(GetParam()); }
};


// In a sanitizer build, true when LeakSanitizer finds nothing unreachable;
// elsewhere always true (the leak runs under valgrind cover those builds).
inline bool no_leaks_now() {
#ifdef BRIMSEL_HAVE_LSAN
  return __lsan_do_recoverable_leak_check() == 0;
#else
  return true;
#endif
}

inline int mode_bpp(const char* mode) {
  if (strcmp(mode, "L") == 0) return 1;
  if (strcmp(mode, "RGB") == 0) return 3;
  return 4;
}

// A small deterministic generator, so that a failing case reproduces.
struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state >> 16);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

// Pixel patterns: random noise, hard edges, flat, checkerboard, ramps.
inline std::vector<uint8_t> make_pixels(int pattern, uint32_t w, uint32_t h, int bpp, Rng* rng) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * bpp);
  uint8_t flat = static_cast<uint8_t>(rng->below(256));
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (int b = 0; b < bpp; ++b) {
        uint8_t v = 0;
        switch (pattern) {
          case 0: v = static_cast<uint8_t>(rng->below(256)); break;
          case 1: v = ((x * 7 / (w + 1)) + (y * 5 / (h + 1)) + b) % 2 ? 255 : 0; break;
          case 2: v = flat; break;
          case 3: v = ((x + y + b) % 2) ? 255 : 0; break;
          default: v = static_cast<uint8_t>((x * 255 / (w > 1 ? w - 1 : 1) + y * 3 + b * 40) & 255);
        }
        px[(static_cast<size_t>(y) * w + x) * bpp + b] = v;
      }
    }
  }
  return px;
}

typedef std::vector<uint8_t> Bytes;

// One case of a differential test: what is resized, how, and to what size.
struct RasterCase {
  const char* mode;
  uint32_t filter;
  int pattern;
  uint32_t in_w, in_h, out_w, out_h;
};

inline std::string describe(const RasterCase& c) {
  return std::string(c.mode) + " " + std::to_string(c.in_w) + "x" + std::to_string(c.in_h) +
         " -> " + std::to_string(c.out_w) + "x" + std::to_string(c.out_h) + " filter " +
         std::to_string(c.filter) + " pattern " + std::to_string(c.pattern);
}

// Resizes px through the core's resize_pixels; the input sits in a block of
// its exact length, so that a sanitizer sees any read past it. False, with
// the core's printed words in *printed, when the resize fails.
inline bool resize_through_core(const RasterCase& c, const Bytes& px, Bytes* got,
                                std::string* printed) {
  uint8_t* exact = static_cast<uint8_t*>(malloc(px.size() ? px.size() : 1));
  if (!px.empty()) memcpy(exact, px.data(), px.size());
  ResizeResult r = {nullptr, -1};
  bool ok = false;
  *printed = capture_stdout([&] {
    ok = resize_pixels(c.mode, exact, c.in_w, c.in_h, c.out_w, c.out_h, c.filter, &r);
  });
  EXPECT_TRUE(Bytes(exact, exact + px.size()) == px) << "input changed";
  free(exact);
  got->clear();
  if (ok) {
    got->assign(r.data, r.data + r.data_size);
    free(r.data);
  }
  return ok;
}

// One stretch through ImagingStretch; the output record is filled with 0xAB
// first so that unwritten bytes show.
inline bool stretch_through_core(const RasterCase& c, const Bytes& px, Bytes* got,
                                 std::string* printed) {
  Imaging in = ImagingNew(c.mode, c.in_w, c.in_h);
  Imaging out = ImagingNew(c.mode, c.out_w, c.out_h);
  if (!px.empty()) memcpy(in->data, px.data(), px.size());
  memset(out->data, 0xAB, static_cast<size_t>(out->data_size));
  Imaging result = nullptr;
  *printed = capture_stdout([&] { result = ImagingStretch(out, in, c.filter); });
  got->assign(out->data, out->data + out->data_size);
  if (result != out) got->clear();
  ImagingDelete(in);
  ImagingDelete(out);
  return result == out;
}

enum Operation { STRETCH, RESIZE };

// The literal reference's bytes for a case.
inline Bytes reference_bytes(Operation op, const RasterCase& c, const Bytes& px) {
  int bpp = mode_bpp(c.mode);
  Bytes want(static_cast<size_t>(c.out_w) * c.out_h * bpp);
  bool ok = op == STRETCH ? reference_stretch(bpp, px.data(), c.in_w, c.in_h, want.data(), c.out_w,
                                              c.out_h, c.filter)
                          : reference_resize(bpp, px.data(), c.in_w, c.in_h, want.data(), c.out_w,
                                             c.out_h, c.filter);
  EXPECT_TRUE(ok) << "the reference refused " << describe(c);
  return want;
}

// The core against the literal reference on one case: the same bytes, and
// nothing printed. Returns false (after reporting the case) on a difference.
inline bool check_case(Operation op, const RasterCase& c, const Bytes& px, const Bytes& want,
                       const char* label) {
  Bytes got;
  std::string printed;
  bool ok = op == STRETCH ? stretch_through_core(c, px, &got, &printed)
                          : resize_through_core(c, px, &got, &printed);
  if (ok && got == want && printed.empty()) return true;
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  ADD_FAILURE() << label << ": " << describe(c) << (ok ? "" : " failed")
                << (printed.empty() ? "" : ", printed " + printed) << ", first difference at byte "
                << at << " of " << want.size();
  return false;
}

inline bool check_case(Operation op, const RasterCase& c, const Bytes& px, const char* label) {
  return check_case(op, c, px, reference_bytes(op, c, px), label);
}

// The randomized differential loop: `count` cases from a fixed seed, each
// with a random mode, filter and pixel pattern, sizes from pick(rng, &case),
// checked against the reference. Reporting stops after five failing cases.
// For longer runs (an emulated processor's, a soak), BRIMSEL_RANDOM_SCALE=k
// runs k times the cases and BRIMSEL_RANDOM_SEED=s draws them from another
// seed; the failures name both.
template <class Pick>
void expect_random_cases_match(Operation op, uint64_t seed, int count, const char* label,
                               Pick pick) {
  const char* scale_text = getenv("BRIMSEL_RANDOM_SCALE");
  const char* seed_text = getenv("BRIMSEL_RANDOM_SEED");
  const long scale = scale_text != NULL ? strtol(scale_text, NULL, 10) : 1;
  const uint64_t extra = seed_text != NULL ? strtoull(seed_text, NULL, 10) : 0;
  if (scale > 1) count = static_cast<int>(count * scale);
  seed ^= extra * 0x9E3779B97F4A7C15ull;
  SCOPED_TRACE("BRIMSEL_RANDOM_SEED=" + std::to_string(extra) + " BRIMSEL_RANDOM_SCALE=" +
               std::to_string(scale > 1 ? scale : 1));
  Rng rng(seed);
  const char* modes[] = {"L", "RGB", "RGBA"};
  int failures = 0;
  for (int n = 0; n < count && failures < 5; ++n) {
    RasterCase c;
    c.mode = modes[rng.below(3)];
    c.filter = rng.below(4);
    c.pattern = static_cast<int>(rng.below(5));
    pick(&rng, &c);
    Bytes px = make_pixels(c.pattern, c.in_w, c.in_h, mode_bpp(c.mode), &rng);
    if (!check_case(op, c, px, (std::string(label) + " case " + std::to_string(n)).c_str())) {
      ++failures;
    }
  }
}

}  // namespace raster_test

#endif
