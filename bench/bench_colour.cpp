// The colour core's cost for thumbnails: preparing a transform to sRGB and
// running it, per profile kind, size and content, with the pixel-count hint
// (as the thumbnail road passes it) and without it (Little CMS's optimised
// tables always); and the sRGB check alone.
//
//   build/bench/bench_colour [REPEATS]      (run it on one core: taskset -c N)
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "../tests/reference/icc_profiles.h"
#include "color/color_manage.h"

namespace {

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// Smooth: flat areas and gentle ramps, as a resampled photograph has;
// noise: every pixel new, the worst case for the one-pixel cache.
std::vector<unsigned char> content(size_t side, size_t bytes, bool smooth) {
  std::vector<unsigned char> px(side * side * bytes);
  unsigned s = 1;
  for (size_t i = 0; i < side * side; ++i) {
    size_t x = i % side, y = i / side;
    for (size_t c = 0; c < bytes; ++c) {
      s = s * 1103515245u + 12345u;
      px[i * bytes + c] = smooth ? static_cast<unsigned char>(y < side / 2 ? (x * 256 / side) / 8 * 8 + c * 40
                                                                           : 200 - c * 30 + (x * 4 / side))
                                 : static_cast<unsigned char>(s >> 16);
    }
  }
  return px;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = argc > 1 ? atoi(argv[1]) : 9;
  struct Profile {
    const char* name;
    std::vector<unsigned char> icc;
    ColorLayout in;
  } profiles[] = {
      {"Adobe RGB", icc_profiles::adobe_rgb(), COLOR_RGB},
      {"Display P3", icc_profiles::display_p3(), COLOR_RGB},
      {"dot gain grey", icc_profiles::grey_dot_gain_20(), COLOR_GREY},
      {"CMYK (CLUT)", icc_profiles::cmyk_print(), COLOR_CMYK_INVERTED},
  };
  printf("%-14s %5s %-7s %14s %14s   (prepare + run + free, ms, best of %d)\n", "profile", "side", "content",
         "with hint", "optimised", repeats);
  for (const Profile& p : profiles) {
    for (size_t side : {64, 256, 512}) {
      for (int smooth = 1; smooth >= 0; --smooth) {
        size_t n = side * side;
        std::vector<unsigned char> px = content(side, color_layout_bytes(p.in), smooth != 0);
        std::vector<unsigned char> out(px.size());
        double best[2] = {1e9, 1e9};
        for (int r = 0; r < repeats; ++r) {
          for (int hinted = 0; hinted < 2; ++hinted) {
            double t0 = now();
            ColorTransform* t = NULL;
            ColorLayout o;
            if (color_transform_from_icc(p.icc.data(), p.icc.size(), p.in, &t, &o, hinted ? n : 0) !=
                COLOR_TRANSFORM_READY) {
              fprintf(stderr, "bench_colour: %s refused\n", p.name);
              return 1;
            }
            color_transform_pixels(t, px.data(), out.data(), n);
            color_transform_free(t);
            best[hinted] = std::min(best[hinted], now() - t0);
          }
        }
        printf("%-14s %5zu %-7s %14.3f %14.3f\n", p.name, side, smooth ? "smooth" : "noise", best[1] * 1e3,
               best[0] * 1e3);
      }
    }
  }
  std::vector<unsigned char> srgb = icc_profiles::srgb(), tabulated = icc_profiles::srgb_tabulated();
  for (const auto* icc : {&srgb, &tabulated}) {
    double check = 1e9, prepare = 1e9;
    for (int r = 0; r < repeats * 10; ++r) {
      double t0 = now();
      bool is = color_profile_is_srgb(icc->data(), icc->size());
      double t1 = now();
      ColorTransform* t = NULL;
      ColorLayout o;
      ColorPrepare res = color_transform_from_icc(icc->data(), icc->size(), COLOR_RGB, &t, &o, 65536);
      double t2 = now();
      if (!is || res != COLOR_NOTHING_TO_DO) return 1;
      check = std::min(check, t1 - t0);
      prepare = std::min(prepare, t2 - t1);
    }
    printf("sRGB check (%s curve): color_profile_is_srgb %.3f ms, color_transform_from_icc -> nothing %.3f ms\n",
           icc == &srgb ? "parametric" : "tabulated", check * 1e3, prepare * 1e3);
  }
  return 0;
}
