// The bound on a frame that a decoder must hold whole (HEIF, AVIF, JPEG XL): its pixels against the file's size.
#ifndef BRIMSEL_HELD_FRAME_H
#define BRIMSEL_HELD_FRAME_H

#include <stdint.h>

#include "codecs/row_source.h"

// Such a decoder allocates its whole frame, in its own planes and at up to
// 16 bytes a pixel, before it can say whether the file holds the pixels it
// claims: a flat picture compresses to almost nothing, and a 300-byte
// header can claim 2^30 x 2^30. So a frame may have at most
// kHeldFramePixelsFree pixels plus kHeldFramePixelsPerByte for every byte
// of the file, and never more than kSourceMaxHeldPixels. A 64 KiB file may
// claim 12.6 million pixels (about 200 MiB in the decoders), a 1 MiB file
// 138 million; phone photos carry 0.1 to 0.5 bytes a pixel, far inside the
// rule.
const uint64_t kHeldFramePixelsFree = uint64_t(1) << 22;
const uint64_t kHeldFramePixelsPerByte = 128;

// SOURCE_OK, or SOURCE_TOO_LARGE for a frame past the bound.
inline SourceStatus held_frame_check(uint64_t width, uint64_t height, uint64_t file_size) {
  if (width == 0 || height == 0) return SOURCE_OK;
  if (width > kSourceMaxHeldPixels || height > kSourceMaxHeldPixels) return SOURCE_TOO_LARGE;
  uint64_t pixels = width * height;
  if (pixels > kSourceMaxHeldPixels) return SOURCE_TOO_LARGE;
  uint64_t allowed = kHeldFramePixelsFree + kHeldFramePixelsPerByte * file_size;
  return pixels > allowed ? SOURCE_TOO_LARGE : SOURCE_OK;
}

#endif
