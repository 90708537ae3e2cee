// WebP's row source (kFormatWebp in the format table) and the bound on what a file may claim.
#ifndef BRIMSEL_WEBP_SOURCE_H
#define BRIMSEL_WEBP_SOURCE_H

#include <stdint.h>

#include "codecs/row_source.h"

// libwebp decodes a frame whole, so the canvas is held whole, and a few
// bytes can claim 16383 x 16383 (a lossless frame of one colour costs no
// bits a pixel): a canvas may have at most kWebpPixelsPerByte pixels for
// each byte of the file, or kWebpFreePixels whatever the file's size, and
// never more than kSourceMaxHeldPixels. Real pictures need far fewer bytes.
const uint64_t kWebpPixelsPerByte = 256;
const uint64_t kWebpFreePixels = uint64_t(1) << 24;

// The most pixels a canvas may have in a file of file_size bytes.
uint64_t webp_max_canvas_pixels(uint64_t file_size);

// Opens a WebP file (reads it whole); the table's open for "webp".
SourceStatus webp_open(const SourceInput* in, RowSource* out);

#endif
