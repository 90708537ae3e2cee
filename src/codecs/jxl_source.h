// JPEG XL as a row source over libjxl: the first frame decoded whole to 8 bits, rows handed out of it.
#ifndef BRIMSEL_JXL_SOURCE_H
#define BRIMSEL_JXL_SOURCE_H

#include <stddef.h>

#include "codecs/row_source.h"

// The format's entry in the table ("jxl").
extern const ImageFormat kFormatJxl;

// A bare codestream (FF 0A) or the container's signature box ("JXL ").
bool jxl_matches(const unsigned char* head, size_t n);

// Opens the file and reads its header: grey, grey+alpha, RGB or RGBA at 8
// bits (libjxl rounds 16-bit and float samples), alpha associated when the
// file says so, the stored size with the header's orientation in
// header.orientation (libjxl is told to keep the stored orientation), and
// the ICC profile of the decoded pixels in header.icc. start() decodes the
// first frame (of an animation, the first shown, its layers blended) whole
// at full size; the codestream's size is checked against held_frame_check
// before anything is decoded.
SourceStatus jxl_source_open(const SourceInput* in, RowSource* out);

#endif
