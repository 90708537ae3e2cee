// The bound on a frame that a decoder must hold whole (HEIF, AVIF, JPEG XL): what it costs against the file's size.
#ifndef BRIMSEL_HELD_FRAME_H
#define BRIMSEL_HELD_FRAME_H

#include <stdint.h>

#include "codecs/row_source.h"

// Such a decoder allocates its whole frame, in its own planes and then in
// ours, before it can say whether the file holds the pixels it claims: a
// flat picture compresses to almost nothing (a 3500 x 3500 grey HEIC is
// 3 KB), and a 300-byte header can claim 2^30 x 2^30. So the bytes the
// frame will cost (pixels times the decoder's bytes per pixel, which the
// source estimates for its depth and channels) may be at most
// kHeldFrameBytesFree plus kHeldFrameBytesPerByte for every byte of the
// file, and the pixels never more than kSourceMaxHeldPixels. A 64 KiB file
// may then cost some 176 MiB in the decoders (13.5 million 8-bit RGB pixels
// of HEIC, 6.3 million 10-bit RGBA pixels of AVIF, 4.6 million RGBA pixels
// of JPEG XL); a 1 MiB file 2 GiB.
// Phone photos carry 0.1 to 0.5 bytes a pixel, far inside the rule.
const uint64_t kHeldFrameBytesFree = uint64_t(48) << 20;
const uint64_t kHeldFrameBytesPerByte = 2048;

// SOURCE_OK, or SOURCE_TOO_LARGE for a frame past the bound.
inline SourceStatus held_frame_check(uint64_t width, uint64_t height, uint64_t bytes_per_pixel,
                                     uint64_t file_size) {
  if (width == 0 || height == 0) return SOURCE_OK;
  if (width > kSourceMaxHeldPixels || height > kSourceMaxHeldPixels) return SOURCE_TOO_LARGE;
  uint64_t pixels = width * height;
  if (pixels > kSourceMaxHeldPixels) return SOURCE_TOO_LARGE;
  uint64_t allowed = kHeldFrameBytesFree + kHeldFrameBytesPerByte * file_size;
  return pixels * bytes_per_pixel > allowed ? SOURCE_TOO_LARGE : SOURCE_OK;
}

#endif
