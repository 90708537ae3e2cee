// Mode conversions on interleaved pixels: exact integer formulas, shared by convert_image and thumbnail.
#ifndef BRIMSEL_CONVERT_H
#define BRIMSEL_CONVERT_H

#include <stddef.h>

#include "base/pixel_format.h"

// Converts `pixels` pixels of `layout` at in to 8-bit pixels of out_channels
// samples (1 "L", 3 "RGB", 4 "RGBA") at out. A conversion that also changes
// depth goes to 8 bits first; then, all exact:
//   16 -> 8 bits      round(v / 257), halves up
//   to L              (19595 R + 38470 G + 7471 B + 32768) >> 16
//   grey to RGB       replicated
//   alpha             an added one is 255; a dropped one is dropped
//   inverted CMYK     R = (C K + 127) / 255, G from M, B from Y
//   plain CMYK        inverted first (255 - v), then as inverted CMYK
// out may equal in when out_channels bytes are no more than the layout's
// bytes per pixel; otherwise the two must not overlap.
void convert_pixels(const unsigned char* in, PixelLayout layout, unsigned char* out,
                    int out_channels, size_t pixels);

// 16-bit samples (most significant byte first) to 8 bits, round(v / 257)
// with halves up, as convert_pixels reduces them; the kind is kept. out may
// equal in.
void samples_to_8_bits(const unsigned char* in, unsigned char* out, size_t samples);

// Weights the colour of RGBA pixels by their alpha, in place: c = (c a + 127) / 255.
void premultiply_rgba(unsigned char* pixels, size_t count);

// Divides premultiplied RGBA colour back by alpha, in place, rounding:
// c = min(255, (c 255 + a / 2) / a); colour under alpha 0 becomes 0.
void unpremultiply_rgba(unsigned char* pixels, size_t count);

#endif
