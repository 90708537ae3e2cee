// The literal scalar reference of the resampler: the one-axis stretch and the
// two-pass resize written straight from their steps, with their own kernels
// and no shared code with src/. Every faster path is compared with it byte
// for byte; tests, fuzzers and benchmarks call it on raw buffers.
#ifndef BRIMSEL_REFERENCE_STRETCH_H
#define BRIMSEL_REFERENCE_STRETCH_H

#include <stdint.h>

// The kernel of filter index 0..3 (0 nearest, 1 Lanczos-3, 2 bilinear,
// 3 bicubic) and its support; 0 for an index of 4 or more.
float reference_kernel(uint32_t filter, float x);
float reference_support(uint32_t filter);

// Images are rows of width * bpp bytes, no padding, rows contiguous; bpp is
// 1 ("L"), 3 ("RGB") or 4 ("RGBA"), all bands filtered alike.
//
// reference_stretch fills out (out_w x out_h) from in (in_w x in_h), which
// must agree in at least one dimension. Returns false, writing nothing, when
// they differ in both or the filter index is 4 or more.
bool reference_stretch(int bpp, const uint8_t* in, uint32_t in_w, uint32_t in_h, uint8_t* out,
                       uint32_t out_w, uint32_t out_h, uint32_t filter);

// The intermediate size of the two-pass resize (the smaller of out_w x in_h
// and in_w x out_h, width first on a tie).
void reference_intermediate_size(uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h,
                                 uint32_t* mid_w, uint32_t* mid_h);

// The two-pass resize: reference_stretch into the intermediate, then into out.
bool reference_resize(int bpp, const uint8_t* in, uint32_t in_w, uint32_t in_h, uint8_t* out,
                      uint32_t out_w, uint32_t out_h, uint32_t filter);

#endif
