// Fuzz target: preparing and running a colour transform from any profile, timed: a slow profile is a finding.
//
// Input: one flags byte (the pixel layout is COLOR_GREY + flags mod 6; bit 6
// asks for a transform of few pixels, Little CMS's unoptimised pipeline),
// then the ICC profile. Inputs past 64 KiB are skipped. The transform (if
// any) runs over 65536 pixels of noise, as a thumbnail's would. Preparing
// and running together may take at most kFuzzMaxSeconds: the cores promise
// 50 ms on a plain build, and the bound leaves room for the sanitizers and
// a loaded machine. The allocation-failure switch of the other targets
// applies too.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "base/alloc.h"
#include "color/color_manage.h"
#include "fuzz_input.h"
#include "fuzz_memory.h"

namespace {

const size_t kMaxProfile = 64 * 1024;
const size_t kPixels = 65536;
const double kFuzzMaxSeconds = 1.0;

// Processor time, not the wall clock: CI fuzzes beside other work, and a
// loaded machine took one 100 ms profile past the bound.
double now() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMemoryScope memory("icc_prepare", size);
  ByteReader in(data, size);
  uint8_t flags = in.byte();
  size_t icc_size = 0;
  const uint8_t* icc = in.rest(&icc_size);
  if (icc_size > kMaxProfile) return 0;
  const ColorLayout layout = static_cast<ColorLayout>(COLOR_GREY + flags % 6);
  const size_t hint = (flags & 0x40) != 0 ? 1000 : kPixels;
  static unsigned char* pixels = [] {
    unsigned char* p = static_cast<unsigned char*>(malloc(kPixels * 4));
    uint32_t seed = 12345;
    for (size_t i = 0; i < kPixels * 4; ++i) {
      seed = seed * 1664525u + 1013904223u;
      p[i] = static_cast<unsigned char>(seed >> 24);
    }
    return p;
  }();
  static unsigned char* out = static_cast<unsigned char*>(malloc(kPixels * 4));

  const double start = now();
  ColorTransform* t = NULL;
  ColorLayout out_layout = layout;
  core_alloc_fail_after(fail_after_from(data, size));
  ColorPrepare prepared = color_transform_from_icc(icc, icc_size, layout, &t, &out_layout, hint);
  core_alloc_fail_after(-1);
  if (prepared == COLOR_TRANSFORM_READY) {
    color_transform_pixels(t, pixels, out, kPixels);
    color_transform_free(t);
  }
  const double seconds = now() - start;
  if (seconds > kFuzzMaxSeconds) {
    fprintf(stderr, "icc_prepare: a profile of %zu bytes took %.3f s to prepare and run\n",
            icc_size, seconds);
    abort();
  }
  return 0;
}
