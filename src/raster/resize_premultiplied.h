// RGBA resampled with colour weighted by alpha at full precision: a flat colour stays flat under any alpha.
#ifndef BRIMSEL_RESIZE_PREMULTIPLIED_H
#define BRIMSEL_RESIZE_PREMULTIPLIED_H

#include <stdint.h>

#include "raster/resize.h"

// The premultiplied rule, for straight 8-bit RGBA rows from a source (as
// resize_rows takes them) to out_width x out_height straight RGBA:
//  1. each input pixel becomes four floats, (r a, g a, b a, a): exact, no
//     rounding (every product is below 2^16);
//  2. the rows first: each output column's sum over its window, products of
//     the filter's weights added in window order from 0, times the line's
//     norm, kept as a float (neither rounded nor clamped);
//  3. then the columns, alike, over those floats;
//  4. the output: A and C the four sums of a pixel; alpha = A + 0.5 clamped
//     to 0..255 and truncated; each colour 0 when that alpha is 0, else
//     C / A + 0.5 clamped and truncated, dividing by A before any clamp.
// So a flat colour under varying alpha comes out as that colour wherever the
// alpha is not 0, and the filter's overshoot next to transparency (alpha
// above 255 before its clamp) no longer brightens the colour. Single
// precision, sums in that fixed order, the weights of the one-axis stretch:
// the bytes are the same on every processor. The same filter indices and
// statuses as resize_rows; only a few rows are held.
ResizeRowsStatus resize_rows_premultiplied(uint32_t in_width, uint32_t in_height,
                                           ResizeRowFill fill, void* context, uint32_t out_width,
                                           uint32_t out_height, uint32_t filter,
                                           unsigned char* out_data);

#endif
