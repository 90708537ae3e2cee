// The 1/8 decode of baseline JPEGs by our own entropy decoder, split over the worker threads.
#ifndef BRIMSEL_JPEG_FAST_H
#define BRIMSEL_JPEG_FAST_H

#include <stddef.h>
#include <stdint.h>

struct jpeg_decompress_struct;

enum JpegFastResult {
  JPEG_FAST_DONE = 0,   // every output byte written, as libjpeg would write it
  JPEG_FAST_DECLINED,   // not a file this decode takes, or not one it takes whole: use libjpeg
  JPEG_FAST_NO_MEMORY,
};

// At 1/8 scale the output depends on each luma block's DC coefficient alone
// (the 1x1 inverse DCT), and on 25 coefficients of a 4:2:0 chroma block (the
// 2x2 one), so the decode reads the Huffman codes, keeps those coefficients
// and computes libjpeg's output stage from them. It takes baseline Huffman
// 8-bit files of one interleaved scan, grey or YCbCr with the samplings real
// files use, whose entropy-coded data is exactly as the standard says (right
// restart markers, nothing but EOI after the last block); everything else,
// anything libjpeg would warn of, is declined before any byte counts.
//
// cinfo has read the header (the first scan's) and computed the output size
// at 1/8 (jpeg_calc_output_dimensions); bytes[0, size) is the whole file the
// decompressor reads from memory. Writes output_height rows of
// output_width * output_components bytes, `stride` apart, into out.
JpegFastResult jpeg_fast_eighth(jpeg_decompress_struct* cinfo, const unsigned char* bytes,
                                size_t size, unsigned char* out, size_t stride);

// Test hook: the decode's parts run in this many tasks at least (0: as the
// thread count gives), and the decode takes files it would leave to libjpeg
// for speed alone (one thread, no restart markers), so that tests reach it
// on any file and any machine.
void jpeg_fast_set_min_parts(unsigned parts);

// Test hook: how many decodes this decode has taken whole, since the start.
uint64_t jpeg_fast_taken();

// The share of the data (in millionths) that the last decode without
// restart markers decoded twice: before its parts fell into step, and past
// each part's end until it met the next.
unsigned jpeg_fast_redone_ppm();

#endif
