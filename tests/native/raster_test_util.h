// Helpers shared by the raster core's native tests.
#ifndef BRIMSEL_RASTER_TEST_UTIL_H
#define BRIMSEL_RASTER_TEST_UTIL_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "imaging.h"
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

}  // namespace raster_test

#endif
