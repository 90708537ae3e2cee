// Fuzz target: the EXIF Orientation reader, ICC APP2 assembly and the colour
// transforms on the profiles that come out (or on the raw bytes).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "color/color_manage.h"
#include "codecs/exif.h"
#include "fuzz_input.h"
#include "codecs/icc_chunks.h"
#include "fuzz_memory.h"

namespace {

// Splits the input into length-prefixed pieces, gives each to the orientation reader and all to
// the ICC assembly, then prepares one colour transform and runs it on 64 pixels. A result that
// breaks the expected contract ends in abort, which the fuzzer reports. The allocation limit taken
// from the input stays in force from the first reader until run returns.
const size_t kMaxPieces = 300;
const size_t kPixels = 64;

void check_orientation(int o) {
  if (o < 1 || o > 8) abort();
}

// Runs a ready transform on pixels made from the input and reads every byte.
void run(ColorPrepare r, ColorTransform* t, ColorLayout in, ColorLayout out, const uint8_t* data, size_t size) {
  if (r != COLOR_TRANSFORM_READY) {
    if (t != NULL) abort();
    return;
  }
  // The transform below works in place, so an output pixel may not be wider than an input pixel.
  if (t == NULL || color_layout_bytes(out) == 0 || color_layout_bytes(out) > color_layout_bytes(in)) abort();
  uint8_t px[kPixels * 4];
  fill_repeated(px, sizeof px, data, size);
  color_transform_pixels(t, px, px, kPixels);
  // volatile keeps the compiler from dropping the reads.
  volatile unsigned sum = 0;
  for (size_t i = 0; i < kPixels * color_layout_bytes(out); ++i) sum = sum + px[i];
  color_transform_free(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMemoryScope memory("icc_exif", size);
  ByteReader r(data, size);
  uint8_t flags = r.byte();
  // The remainder uses the whole byte, mode bits included: 0xC1 is 193, giving COLOR_GREY + 1 with
  // both bits set.
  ColorLayout layout = static_cast<ColorLayout>(COLOR_GREY + flags % 6);
  size_t hint = flags & 0x40 ? 0 : kPixels;
  IccPiece pieces[kMaxPieces];
  size_t count = 0;
  size_t got = 0;
  // The body runs at least once, so pieces[0] exists even for empty input. An empty piece ends the
  // list but is still counted, and a length past the end is cut to what is left.
  do {
    size_t len = static_cast<size_t>(r.byte()) << 8;
    len |= r.byte();
    const uint8_t* p = r.take(len, &got);
    pieces[count++] = {p, got};
  } while (got > 0 && count < kMaxPieces);

  long fail_after = fail_after_from(data, size);
  core_alloc_fail_after(fail_after);
  for (size_t i = 0; i < count; ++i) {
    check_orientation(exif_orientation(pieces[i].data, pieces[i].size, true));
    check_orientation(exif_orientation(pieces[i].data, pieces[i].size, false));
  }
  unsigned char* icc = NULL;
  size_t icc_size = 0;
  bool no_memory = false;
  bool whole = icc_assemble(pieces, count, &icc, &icc_size, &no_memory);
  // Success must come with a buffer, failure without one, and no_memory only with failure.
  if (whole == (icc == NULL) || (whole && no_memory)) abort();
  const unsigned char* profile = whole ? icc : pieces[0].data;
  size_t profile_size = whole ? icc_size : pieces[0].size;

  ColorTransform* t = NULL;
  ColorLayout out = layout;
  if (flags & 0x80) {
    // Gamma mode: the first piece holds the gamma and maybe eight cHRM values.
    const uint8_t* p = pieces[0].data;
    uint32_t gamma = pieces[0].size >= 4 ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | p[2] << 8 | p[3]) : 0;
    ColorChromaticities c;
    // Filling through v relies on the eight doubles lying in a row from white_x.
    double* v = &c.white_x;
    for (int i = 0; i < 8; ++i) v[i] = pieces[0].size >= 12 ? p[4 + i] / 255.0 : 0;
    ColorPrepare res = color_transform_from_gamma(gamma, pieces[0].size >= 12 ? &c : NULL, layout, &t, &out, hint);
    run(res, t, layout, out, data, size);
  } else {
    // Called only to exercise it; the answer does not affect the transform.
    color_profile_is_srgb(profile, profile_size);
    ColorPrepare res = color_transform_from_icc(profile, profile_size, layout, &t, &out, hint);
    run(res, t, layout, out, data, size);
  }
  core_alloc_fail_after(-1);
  // icc is NULL after a failed assembly, which free accepts.
  free(icc);
  return 0;
}
