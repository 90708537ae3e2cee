// TIFF's row source (kFormatTiff in the format table) and the bounds on what a file may claim.
#ifndef BRIMSEL_TIFF_SOURCE_H
#define BRIMSEL_TIFF_SOURCE_H

#include <stdint.h>

#include "codecs/row_source.h"

// What a page may claim, for a file of a given size. Rows stream out, so
// the cost of a page is the work of its pixels and the band of rows held
// at once (a strip of separate planes, a row of tiles, a strip through the
// RGBA interface):
// - the page has at most kTiffPixelsPerByte pixels for each byte of the
//   file, or kTiffFreePixels whatever its size. LZW and deflate expand a
//   byte to at most about 1300 and 1032; fax and JBIG codes of blank pages
//   go further, and a blank 600 dpi A4 page (35 M pixels) still passes;
// - the band held has at most kTiffBandPixelsPerByte pixels for each byte,
//   or kTiffFreeBandPixels, and never more than kSourceMaxHeldPixels.
// A page past either is SOURCE_TOO_LARGE, before any pixel is allocated.
const uint64_t kTiffPixelsPerByte = 1024;
const uint64_t kTiffFreePixels = uint64_t(1) << 26;
const uint64_t kTiffBandPixelsPerByte = 256;
const uint64_t kTiffFreeBandPixels = uint64_t(1) << 24;

uint64_t tiff_max_pixels(uint64_t file_size);
uint64_t tiff_max_band_pixels(uint64_t file_size);

// Opens the first page of a TIFF or BigTIFF file; the table's open for "tiff".
SourceStatus tiff_open(const SourceInput* in, RowSource* out);

#endif
