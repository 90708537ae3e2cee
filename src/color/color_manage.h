// Colour management core over Little CMS 2: transforms to sRGB from an ICC profile or PNG gamma chunks.
#ifndef BRIMSEL_COLOR_MANAGE_H
#define BRIMSEL_COLOR_MANAGE_H

#include <stddef.h>
#include <stdint.h>

#include "base/pixel_format.h"  // ColorLayout: the interleaved 8-bit pixel layouts

// Bytes per pixel of a layout (0 for a value outside the enum).
size_t color_layout_bytes(ColorLayout layout);

struct ColorTransform;  // opaque; one per image, made and freed by the calls below

enum ColorPrepare {
  COLOR_NOTHING_TO_DO = 0,  // already sRGB, or a profile Little CMS refuses or whose colour
                            // space is not that of the pixels: use the pixels as they are
  COLOR_TRANSFORM_READY,    // *out holds a transform to run and free
  COLOR_NO_MEMORY,          // an allocation failed; nothing is held
};

// A transform from the ICC profile (whole, as assembled) to sRGB: relative
// colorimetric intent, no black-point compensation, for pixels in layout
// `in`. *out_layout: COLOR_GREY (COLOR_GREY_ALPHA) for a grey profile on grey
// (grey+alpha) pixels, whose output is grey with sRGB's tone curve;
// COLOR_RGB for RGB and both CMYK layouts; COLOR_RGBA for RGBA. Alpha is
// copied unchanged. A profile that is sRGB already (color_profile_is_srgb)
// gives COLOR_NOTHING_TO_DO without building anything.
//
// `pixels`: how many pixels the transform will convert, or 0 when not
// known. For few pixels the transform skips Little CMS's optimised tables,
// whose building would cost more than it saves; the output bytes then
// follow from the profile and this count alone.
ColorPrepare color_transform_from_icc(const unsigned char* icc, size_t size, ColorLayout in,
                                      ColorTransform** out, ColorLayout* out_layout, size_t pixels = 0);

// PNG cHRM values: white point and primaries as CIE x, y.
struct ColorChromaticities {
  double white_x, white_y, red_x, red_y, green_x, green_y, blue_x, blue_y;
};

// The same for a PNG whose colour is given by gAMA (png_gamma: the file's
// encoding exponent times 100000, so 45455 means pixels are decoded with
// exponent 2.2 and 100000 means linear) and an optional cHRM (null: sRGB's
// primaries and D65 white). For grey layouts only the gamma counts. A gamma
// of 0, CMYK layouts, and chromaticities that make no RGB space
// (non-finite, y <= 0, primaries in a line) give COLOR_NOTHING_TO_DO.
ColorPrepare color_transform_from_gamma(uint32_t png_gamma, const ColorChromaticities* chrm_or_null,
                                        ColorLayout in, ColorTransform** out, ColorLayout* out_layout,
                                        size_t pixels = 0);

// The same for a colour space named by its ITU-T H.273 code points (CICP:
// HEIF's and AVIF's nclx box): `primaries` (ColourPrimaries: 1 BT.709/sRGB,
// 9 BT.2020, 12 Display P3 ...) and `transfer` (TransferCharacteristics:
// 13 sRGB, 1/6/14/15 BT.709's family, 4 and 5 gamma 2.2 and 2.8, 8 linear,
// 16 PQ, 18 HLG ...). A profile is built from the primaries' chromaticities
// and white and from the transfer's curve. The BT.709 family of curves
// decodes as sRGB's curve, as displays show such pictures, so BT.709 or
// unspecified primaries with such a transfer are sRGB: COLOR_NOTHING_TO_DO.
// PQ and HLG are clipped to SDR: PQ's 203 cd/m2 (reference white) and HLG's
// 75 % signal become white, and anything brighter is clipped. Codes that
// H.273 reserves are read as BT.709's; CMYK layouts give COLOR_NOTHING_TO_DO.
ColorPrepare color_transform_from_cicp(int primaries, int transfer, ColorLayout in,
                                       ColorTransform** out, ColorLayout* out_layout,
                                       size_t pixels = 0);

// Converts `pixels` pixels from `in` (the transform's input layout) to
// `out` (its output layout). `in` and `out` may be the same buffer: no
// output pixel is larger than its input pixel, and the pixels are then
// converted in place. A
// transform serves one thread at a time (Little CMS keeps a one-pixel cache
// in it); transforms of their own run on many threads at once.
void color_transform_pixels(const ColorTransform* t, const unsigned char* in, unsigned char* out,
                            size_t pixels);

// Releases a transform (null is fine).
void color_transform_free(ColorTransform* t);

// The bytes a transform holds (its record and Little CMS's blocks).
size_t color_transform_bytes(const ColorTransform* t);

// The most elements a profile's pipelines may list: the largest count of
// color_profile_pipeline_elements past which color_transform_from_icc
// treats the profile as absent (COLOR_NOTHING_TO_DO).
const uint64_t kColorMaxPipelineElements = 16;

// The elements of the profile's largest multiProcessElements tag, as the
// pipeline built from it would hold them: each listing of an element, plus
// each segment past the first of every curve a curve set lists. 0 for a
// profile without such tags. Reads the tag table only; builds nothing.
uint64_t color_profile_pipeline_elements(const unsigned char* icc, size_t size);

// A cheap check that builds no transform: is this an RGB profile whose
// matrix and tone curves are sRGB's (so converting would change no level)?
// False for anything else, including what Little CMS cannot open.
bool color_profile_is_srgb(const unsigned char* icc, size_t size);

#endif
