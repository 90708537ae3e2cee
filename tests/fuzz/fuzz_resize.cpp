// Fuzz target: the two-pass resize and the one-axis stretch against the literal scalar reference.
//
// Random modes, sizes (1 to 2048 along an axis, enlarging and reducing by
// large factors), filters and stretch paths (scalar, SSE2, AVX2 where the
// processor has it); the module's bytes must equal the reference's byte for
// byte. The resize streams its two passes through a ring of intermediate
// rows; long axes with small windows make the ring wrap many times, strong
// reductions give windows far wider than a band of rows. The input block is
// allocated at its exact length so that a read past it is caught by the
// address sanitizer.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "fuzz_input.h"
#include "raster/imaging.h"
#include "reference_stretch.h"
#include "raster/resize.h"
#include "raster/stretch_fast.h"
#include "fuzz_memory.h"

namespace {

const size_t kMaxPixels = 1u << 15;  // per image, so that a run stays quick

uint32_t size_from(uint8_t b) {
  // Values of 224 and above stand for long axes: 256 to 2048.
  return b < 224 ? 1u + b : 256u * (1u + (b - 224u) % 8u);
}

void fail(const char* what, int bpp, uint32_t iw, uint32_t ih, uint32_t ow, uint32_t oh,
          uint32_t filter) {
  fprintf(stderr, "%s: bpp %d, %u x %u -> %u x %u, filter %u\n", what, bpp, iw, ih, ow, oh, filter);
  abort();
}

// The paths the build's kernel family promises, each forced once: it must be
// taken, and run its own set's kernels. A build whose raster layer lost the
// defines that select the kernels would otherwise run the scalar loops on
// every "forced" path and look the same. AVX2 and AVX-512 count where the
// processor has them.
void check_paths_run_their_own_kernels() {
  const char* family = BRIMSEL_BUILD_KERNELS;
  struct Path {
    int path;
    const char* family;
    const StretchKernels* kernels;
    bool needs_processor;
  };
  const Path paths[] = {
      {STRETCH_PATH_SCALAR, "none", NULL, false},
#if BRIMSEL_KERNELS_X86
      {STRETCH_PATH_SSE2, "x86", &kStretchSse2, false},
      {STRETCH_PATH_AVX2, "x86", &kStretchAvx2, true},
      {STRETCH_PATH_AVX512, "x86", &kStretchAvx512, true},
#endif
#if BRIMSEL_KERNELS_NEON
      {STRETCH_PATH_NEON, "neon", &kStretchNeon, false},
#endif
  };
  size_t matching = 0;
  for (const Path& p : paths) matching += strcmp(family, p.family) == 0;
  if (strcmp(family, "none") != 0 && matching == 0) {
    fprintf(stderr, "resize: the build has %s kernels, this target was built without them\n", family);
    abort();
  }
  for (const Path& p : paths) {
    if (strcmp(family, p.family) != 0) continue;
    const char* why = stretch_path_unavailable(p.path);
    if (why != NULL && p.needs_processor && strstr(why, "processor") != NULL) continue;
    if (why != NULL || !stretch_force_path(p.path) || stretch_chosen_path() != p.path ||
        stretch_fast_kernels() != p.kernels) {
      fprintf(stderr, "resize: the %s path does not run its own kernels (%s)\n",
              stretch_path_name(p.path), why != NULL ? why : "another set ran");
      abort();
    }
  }
  stretch_force_path(STRETCH_PATH_AUTO);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMemoryScope memory("resize", size);
  static bool paths_checked = (check_paths_run_their_own_kernels(), true);
  (void)paths_checked;
  static const char* const kModes[3] = {"L", "RGB", "RGBA"};
  static const int kBpp[3] = {1, 3, 4};
  ByteReader in(data, size);
  int m = in.byte() % 3;
  uint32_t iw = size_from(in.byte()), ih = size_from(in.byte());
  uint32_t ow = size_from(in.byte()), oh = size_from(in.byte());
  uint8_t f = in.byte();
  uint32_t filter = f % 4;
  // The filter byte's upper bits pick the path (0: the automatic choice);
  // one this build or processor cannot run leaves the automatic one.
  if (!stretch_force_path((f >> 4) % STRETCH_PATH_COUNT)) stretch_force_path(STRETCH_PATH_AUTO);
  int bpp = kBpp[m];
  if (static_cast<size_t>(iw) * ih > kMaxPixels || static_cast<size_t>(ow) * oh > kMaxPixels ||
      static_cast<size_t>(ow) * ih > kMaxPixels || static_cast<size_t>(iw) * oh > kMaxPixels) {
    return 0;
  }
  size_t n = 0;
  const uint8_t* src = in.rest(&n);
  size_t in_bytes = static_cast<size_t>(iw) * ih * bpp;
  uint8_t* pixels = static_cast<uint8_t*>(malloc(in_bytes));
  fill_repeated(pixels, in_bytes, src, n);

  // The whole resize.
  size_t out_bytes = static_cast<size_t>(ow) * oh * bpp;
  uint8_t* expect = static_cast<uint8_t*>(malloc(out_bytes));
  if (!reference_resize(bpp, pixels, iw, ih, expect, ow, oh, filter)) fail("reference refused", bpp, iw, ih, ow, oh, filter);
  // With the failure switch on, the resize may fail (having released
  // everything, which the leak checker sees), but never give other bytes.
  long fail_after = fail_after_from(data, size);
  ResizeResult got;
  core_alloc_fail_after(fail_after);
  bool resized = resize_pixels(kModes[m], pixels, iw, ih, ow, oh, filter, &got);
  core_alloc_fail_after(-1);
  if (!resized && fail_after < 0) fail("resize failed", bpp, iw, ih, ow, oh, filter);
  if (resized && (static_cast<size_t>(got.data_size) != out_bytes ||
                  memcmp(got.data, expect, out_bytes) != 0)) {
    fail("resize differs from the reference", bpp, iw, ih, ow, oh, filter);
  }
  if (resized) free(got.data);
  free(expect);

  // One stretch along the axis the filter byte's high bit picks.
  bool horizontal = (f & 0x80) != 0;
  uint32_t sw = horizontal ? ow : iw, sh = horizontal ? ih : oh;
  size_t stretch_bytes = static_cast<size_t>(sw) * sh * bpp;
  expect = static_cast<uint8_t*>(malloc(stretch_bytes));
  if (!reference_stretch(bpp, pixels, iw, ih, expect, sw, sh, filter)) fail("reference stretch refused", bpp, iw, ih, sw, sh, filter);
  Imaging wrapper = ImagingNewWithData(kModes[m], iw, ih, pixels);
  Imaging out = ImagingNew(kModes[m], sw, sh);
  if (wrapper == NULL || out == NULL) fail("record not made", bpp, iw, ih, sw, sh, filter);
  if (ImagingStretch(out, wrapper, filter) != out) fail("stretch failed", bpp, iw, ih, sw, sh, filter);
  if (memcmp(out->data, expect, stretch_bytes) != 0) fail("stretch differs from the reference", bpp, iw, ih, sw, sh, filter);
  ImagingDelete(out);
  ImagingDeleteNotData(wrapper);
  free(expect);
  free(pixels);
  stretch_force_path(STRETCH_PATH_AUTO);
  return 0;
}
