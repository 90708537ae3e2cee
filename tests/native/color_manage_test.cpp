// Colour transforms to sRGB: against the independent reference for every kind
// of profile, PNG gamma and chromaticities, the sRGB check, refused profiles,
// allocation failures, silence and threads.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "base/alloc.h"
#include "color/color_manage.h"
#include "icc_profiles.h"
#include "icc_reference.h"
#include "malloc_hook.h"
#include "stdout_capture.h"

namespace {

// Most tests here take one path: build a profile in memory, make pixels with sweep or level_rows,
// prepare a transform, push the pixels through run and compare the bytes with an answer computed
// another way. The rest ask for transforms that must not be made, and check the returned code and
// that the transform pointer comes back NULL. A transform belongs to the test that prepared it and
// is freed there. The allocation tests switch on process-wide hooks, so these must be off again
// before a test can return.
typedef std::vector<unsigned char> Bytes;

// Pixels spread over the whole device space: every combination of a few
// levels per channel (all 256 for one channel), alpha varying.
Bytes sweep(ColorLayout layout) {
  int colour = layout == COLOR_GREY || layout == COLOR_GREY_ALPHA ? 1 : layout == COLOR_RGB || layout == COLOR_RGBA ? 3 : 4;
  bool alpha = layout == COLOR_GREY_ALPHA || layout == COLOR_RGBA;
  // The step count falls as channels are added, to keep the sweep small: 256 grey pixels, 18^3 =
  // 5832 for RGB and 8^4 = 4096 for CMYK.
  int steps = colour == 1 ? 256 : colour == 3 ? 18 : 8;
  size_t n = 1;
  for (int c = 0; c < colour; ++c) n *= steps;
  Bytes px;
  for (size_t i = 0; i < n; ++i) {
    // The pixel index is read as a number in base `steps`, one digit per channel, the first
    // channel changing fastest. RGB pixel 19 is 1 + 1 x 18, so its digits are 1, 1, 0 and its
    // levels 15, 15, 0.
    size_t k = i;
    for (int c = 0; c < colour; ++c) {
      // Digit 0 gives level 0 and the last digit gives 255, so both ends of each channel are
      // covered. Levels between are truncated: with 8 steps they are 36, 72, 109, 145, 182 and
      // 218.
      px.push_back(static_cast<unsigned char>((k % steps) * 255 / (steps - 1)));
      k /= steps;
    }
    // The cast wraps modulo 256, and 37 is odd, so 256 pixels in a row carry 256 different alphas,
    // starting 5, 42, 79.
    if (alpha) px.push_back(static_cast<unsigned char>(i * 37 + 5));
  }
  return px;
}

// The reference has an enum of its own, so layouts are mapped by name and not cast. The default
// takes COLOR_CMYK_INVERTED, and would also take a layout added later without a case here.
icc_reference::Layout reference_layout(ColorLayout l) {
  switch (l) {
    case COLOR_GREY: return icc_reference::GREY;
    case COLOR_GREY_ALPHA: return icc_reference::GREY_ALPHA;
    case COLOR_RGB: return icc_reference::RGB;
    case COLOR_RGBA: return icc_reference::RGBA;
    case COLOR_CMYK: return icc_reference::CMYK;
    default: return icc_reference::CMYK_INVERTED;
  }
}

// Runs a ready transform over the pixels into a new buffer.
Bytes run(ColorTransform* t, ColorLayout in, ColorLayout out, const Bytes& px) {
  // The count is in whole pixels, and the result is sized by the output layout because the two can
  // differ: two CMYK pixels are 8 bytes in and 6 bytes of RGB out.
  size_t n = px.size() / color_layout_bytes(in);
  Bytes result(n * color_layout_bytes(out));
  color_transform_pixels(t, px.data(), result.data(), n);
  return result;
}

int max_difference(const Bytes& a, const Bytes& b) {
  // Buffers of different sizes start at 999, more than two bytes can ever differ by, so a wrong
  // length fails whatever tolerance the caller allows. The loop still stops at the shorter buffer.
  int worst = a.size() == b.size() ? 0 : 999;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, abs(a[i] - b[i]));
  return worst;
}

// One profile and the pixel layout it is applied to, with the layout the transform must report.
// Grey and RGB keep their layout and alpha, while both CMYK layouts come out as RGB.
struct ProfileCase {
  const char* name;
  Bytes (*make)();
  ColorLayout in;
  ColorLayout out;
};

const ProfileCase kProfileCases[] = {
    {"Adobe RGB on RGB", icc_profiles::adobe_rgb, COLOR_RGB, COLOR_RGB},
    {"Adobe RGB on RGBA", icc_profiles::adobe_rgb, COLOR_RGBA, COLOR_RGBA},
    {"Display P3", icc_profiles::display_p3, COLOR_RGB, COLOR_RGB},
    {"Generic RGB 1.8", icc_profiles::generic_rgb_18, COLOR_RGB, COLOR_RGB},
    {"near sRGB, gamma 2.2", icc_profiles::near_srgb_gamma22, COLOR_RGB, COLOR_RGB},
    {"dot gain grey", icc_profiles::grey_dot_gain_20, COLOR_GREY, COLOR_GREY},
    {"dot gain grey with alpha", icc_profiles::grey_dot_gain_20, COLOR_GREY_ALPHA, COLOR_GREY_ALPHA},
    {"grey gamma 2.2", icc_profiles::grey_gamma22, COLOR_GREY, COLOR_GREY},
    {"CMYK print, plain", icc_profiles::cmyk_print, COLOR_CMYK, COLOR_RGB},
    {"CMYK print, inverted", icc_profiles::cmyk_print, COLOR_CMYK_INVERTED, COLOR_RGB},
};

TEST(ColorTransform, EveryProfileKindMatchesTheReferenceWithinOneLevel) {
  // With Little CMS's optimised tables (pixel count unknown) and without
  // them (a count as small as a thumbnail's).
  for (int optimised = 0; optimised < 2; ++optimised) {
    for (const ProfileCase& c : kProfileCases) {
      SCOPED_TRACE(std::string(c.name) + (optimised ? ", optimised" : ", full pipeline"));
      Bytes icc = c.make();
      ASSERT_FALSE(icc.empty());
      Bytes px = sweep(c.in);
      ColorTransform* t = NULL;
      // No case expects CMYK output, so starting from it shows that the call really set `out`.
      ColorLayout out = COLOR_CMYK;
      // A hint of 0 stands for an unknown pixel count. Otherwise the hint is the sweep's true
      // size, at most 5832 pixels.
      size_t hint = optimised ? 0 : px.size() / color_layout_bytes(c.in);
      ASSERT_EQ(COLOR_TRANSFORM_READY, color_transform_from_icc(icc.data(), icc.size(), c.in, &t, &out, hint));
      EXPECT_EQ(c.out, out);
      Bytes got = run(t, c.in, out, px);
      Bytes want;
      ASSERT_TRUE(icc_reference::convert(icc.data(), icc.size(), reference_layout(c.in), px.data(),
                                         px.size() / color_layout_bytes(c.in), &want));
      EXPECT_LE(max_difference(got, want), 1);
      // Converting in place gives the same bytes.
      Bytes in_place = px;
      color_transform_pixels(t, in_place.data(), in_place.data(), px.size() / color_layout_bytes(c.in));
      // For CMYK the output is shorter than the input, 12288 bytes against 16384, and what lies
      // past the last RGB pixel is not part of the result. It is cut off before the comparison.
      in_place.resize(got.size());
      EXPECT_EQ(got, in_place);
      // Alpha is copied unchanged.
      if (c.in == COLOR_RGBA || c.in == COLOR_GREY_ALPHA) {
        // Alpha is the last byte of a pixel, hence the start at b - 1. One index serves both
        // buffers because these layouts come out with the same pixel size.
        size_t b = color_layout_bytes(c.in);
        for (size_t i = b - 1; i < px.size(); i += b) ASSERT_EQ(px[i], got[i]) << "pixel " << i / b;
      }
      color_transform_free(t);
    }
  }
}

TEST(ColorTransform, InvertedCmykIsPlainCmykReadBackwards) {
  Bytes icc = icc_profiles::cmyk_print();
  ColorTransform *plain = NULL, *inverted = NULL;
  ColorLayout out;
  ASSERT_EQ(COLOR_TRANSFORM_READY, color_transform_from_icc(icc.data(), icc.size(), COLOR_CMYK, &plain, &out));
  ASSERT_EQ(COLOR_TRANSFORM_READY,
            color_transform_from_icc(icc.data(), icc.size(), COLOR_CMYK_INVERTED, &inverted, &out));
  Bytes px = sweep(COLOR_CMYK), flipped = px;
  for (unsigned char& v : flipped) v = static_cast<unsigned char>(255 - v);
  // Equality is exact here, with no one-level tolerance: an ink of 36 in the plain layout and 219
  // in the inverted one are the same ink and must take the same path to RGB.
  EXPECT_EQ(run(plain, COLOR_CMYK, COLOR_RGB, px), run(inverted, COLOR_CMYK_INVERTED, COLOR_RGB, flipped));
  // No ink is paper white, full ink nearly black.
  Bytes white = {0, 0, 0, 0, 255, 255, 255, 255};
  Bytes rgb = run(plain, COLOR_CMYK, COLOR_RGB, white);
  EXPECT_GE(rgb[0], 254);
  // Bytes 3 to 5 are the second pixel, full ink. The limit is on their sum, about 20 levels a
  // channel, since printed black is not quite RGB 0.
  EXPECT_LE(rgb[3] + rgb[4] + rgb[5], 60);
  color_transform_free(plain);
  color_transform_free(inverted);
}

// A row of every level in each channel (with the others different), for
// the tone curve checks.
Bytes level_rows(ColorLayout layout) {
  // For RGB the first channel rises from 0 to 255 while the second falls from 255 to 0. The third
  // stays between 64 and 191, so the rows run from (0, 255, 64) to (255, 0, 191).
  Bytes px;
  for (int v = 0; v < 256; ++v) {
    if (layout == COLOR_GREY) {
      px.push_back(static_cast<unsigned char>(v));
    } else {
      px.push_back(static_cast<unsigned char>(v));
      px.push_back(static_cast<unsigned char>(255 - v));
      px.push_back(static_cast<unsigned char>(v / 2 + 64));
    }
  }
  return px;
}

TEST(ColorTransform, PngGammaOnSrgbPrimariesFollowsTheCurveItNames) {
  struct Case {
    const char* name;
    // In the units of PNG's gAMA chunk, the encoding exponent times 100000: 45455 means 1/2.2.
    uint32_t gamma;
    ColorLayout layout;
  };
  const Case cases[] = {{"linear RGB", 100000, COLOR_RGB},
                        {"linear grey", 100000, COLOR_GREY},
                        {"gamma 1/2.2 RGB", 45455, COLOR_RGB},
                        {"gamma 1/2.2 grey", 45455, COLOR_GREY},
                        {"gamma 1/1.8 RGB", 55556, COLOR_RGB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColorTransform* t = NULL;
    ColorLayout out;
    ASSERT_EQ(COLOR_TRANSFORM_READY, color_transform_from_gamma(c.gamma, NULL, c.layout, &t, &out));
    EXPECT_EQ(c.layout, out);
    Bytes px = level_rows(c.layout);
    Bytes got = run(t, c.layout, out, px);
    // Same primaries and white: each sample is decoded with the file's
    // exponent and encoded with sRGB's curve, alone.
    double exponent = 100000.0 / c.gamma;
    Bytes want;
    // Each byte is worked out by itself, which holds only because equal primaries and white leave
    // no mixing between channels. A linear 128 is 0.502 of full light, which sRGB's curve puts
    // near level 188.
    for (unsigned char v : px) want.push_back(icc_reference::to_level(pow(v / 255.0, exponent)));
    EXPECT_LE(max_difference(got, want), 1);
    if (c.gamma == 45455) {
      // Close to sRGB, but not sRGB: dark levels move.
      int moved = 0;
      // Counts changed bytes. Without this check, a transform that copied its input could pass
      // unnoticed wherever the two curves lie within a level of each other.
      for (size_t i = 0; i < px.size(); ++i) moved += got[i] != px[i];
      EXPECT_GT(moved, 0);
    }
    color_transform_free(t);
  }
}

TEST(ColorTransform, PngChromaticitiesNameTheRgbSpace) {
  // Adobe RGB's primaries with gamma 1/2.2: as the same space's profile.
  ColorChromaticities adobe = {0.3127, 0.3290, 0.64, 0.33, 0.21, 0.71, 0.15, 0.06};
  ColorTransform* t = NULL;
  ColorLayout out;
  ASSERT_EQ(COLOR_TRANSFORM_READY, color_transform_from_gamma(45455, &adobe, COLOR_RGBA, &t, &out));
  EXPECT_EQ(COLOR_RGBA, out);
  // The same space written as an ICC profile: the same white and primaries, and a curve built from
  // the same 100000 / 45455, so that rounding of the exponent cannot account for a difference.
  Bytes icc = icc_profiles::matrix_shaper("Adobe primaries, gamma 2.2", icc_profiles::kD65,
                                          {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}},
                                          cmsBuildGamma(NULL, 100000.0 / 45455));
  Bytes px = sweep(COLOR_RGBA), want;
  ASSERT_TRUE(icc_reference::convert(icc.data(), icc.size(), icc_reference::RGBA, px.data(), px.size() / 4, &want));
  EXPECT_LE(max_difference(run(t, COLOR_RGBA, COLOR_RGBA, px), want), 1);
  color_transform_free(t);

  // A D50 white point still maps white to white (relative colorimetric).
  ColorChromaticities d50 = {0.3457, 0.3585, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
  ASSERT_EQ(COLOR_TRANSFORM_READY, color_transform_from_gamma(45455, &d50, COLOR_RGB, &t, &out));
  Bytes white = run(t, COLOR_RGB, COLOR_RGB, Bytes{255, 255, 255});
  EXPECT_EQ((Bytes{255, 255, 255}), white);
  color_transform_free(t);
}

TEST(ColorTransform, GammaChunksThatNameNoSpaceGiveNothingToDo) {
  // All three primaries lie on the line x = y, so their triangle has no area and the matrix from
  // RGB to XYZ cannot be solved for.
  ColorChromaticities collinear = {0.3127, 0.3290, 0.2, 0.2, 0.3, 0.3, 0.4, 0.4};
  // Turning a chromaticity into XYZ divides by y, so a white with y = 0 has no finite XYZ.
  ColorChromaticities zero_y = {0.3127, 0.0, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
  // A NaN makes every ordered comparison false, so a range check has to be written so that false
  // means refusal.
  ColorChromaticities not_finite = {0.3127, 0.3290, NAN, 0.33, 0.30, 0.60, 0.15, 0.06};
  ColorChromaticities negative = {0.3127, 0.3290, -0.1, 0.33, 0.30, 0.60, 0.15, 0.06};
  struct Case {
    const char* name;
    uint32_t gamma;
    const ColorChromaticities* chrm;
    ColorLayout layout;
  } cases[] = {
      {"gamma 0", 0, NULL, COLOR_RGB},
      {"CMYK pixels", 45455, NULL, COLOR_CMYK},
      {"primaries in a line", 45455, &collinear, COLOR_RGB},
      {"white y of 0", 45455, &zero_y, COLOR_RGB},
      {"a value that is not a number", 45455, &not_finite, COLOR_RGB},
      {"a negative value", 45455, &negative, COLOR_RGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer starts as a non-null value that must not be used, so the NULL check below shows
    // that a refusal clears it and does not merely leave it alone. Later tests use the same
    // device.
    ColorTransform* t = reinterpret_cast<ColorTransform*>(1);
    ColorLayout out;
    EXPECT_EQ(COLOR_NOTHING_TO_DO, color_transform_from_gamma(c.gamma, c.chrm, c.layout, &t, &out));
    EXPECT_EQ(NULL, t);
  }
}

TEST(ColorProfile, SrgbIsFoundCheaplyAndNearSrgbIsConverted) {
  struct Case {
    const char* name;
    Bytes (*make)();
    bool srgb;
  };
  const Case cases[] = {
      {"sRGB by Little CMS", icc_profiles::srgb, true},
      {"sRGB with a tabulated curve", icc_profiles::srgb_tabulated, true},
      {"sRGB with 26-entry curves", icc_profiles::srgb_compact, true},
      {"sRGB primaries, gamma 2.2", icc_profiles::near_srgb_gamma22, false},
      {"sRGB, green moved", icc_profiles::near_srgb_green, false},
      {"Display P3 (sRGB's curve)", icc_profiles::display_p3, false},
      {"grey", icc_profiles::grey_gamma22, false},
      {"CMYK", icc_profiles::cmyk_print, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes icc = c.make();
    EXPECT_EQ(c.srgb, color_profile_is_srgb(icc.data(), icc.size()));
    // The layout has to suit the profile. A mismatch also answers COLOR_NOTHING_TO_DO, which would
    // look the same as the answer for sRGB.
    ColorLayout in = c.make == icc_profiles::grey_gamma22 ? COLOR_GREY
                     : c.make == icc_profiles::cmyk_print ? COLOR_CMYK : COLOR_RGB;
    ColorTransform* t = NULL;
    ColorLayout out;
    // An sRGB profile builds nothing: no allocation beyond opening it.
    uint64_t before = core_alloc_count();
    ColorPrepare r = color_transform_from_icc(icc.data(), icc.size(), in, &t, &out);
    EXPECT_EQ(c.srgb ? COLOR_NOTHING_TO_DO : COLOR_TRANSFORM_READY, r);
    if (c.srgb) {
      // The counter is read after the separate color_profile_is_srgb call, so only the allocations
      // of color_transform_from_icc count towards the limit.
      EXPECT_LT(core_alloc_count() - before, 40u);
    }
    color_transform_free(t);
  }
}

// A profile with its tag table pointing past the end of the data.
Bytes broken_tag_table() {
  Bytes p = icc_profiles::adobe_rgb();
  // An ICC profile has a 128-byte header, then a big-endian tag count, then from byte 132 entries
  // of 12 bytes each: signature, offset and size, four bytes apiece.
  uint32_t tags = (p[128] << 24) | (p[129] << 16) | (p[130] << 8) | p[131];
  for (uint32_t i = 0; i < tags && 132 + 12 * i + 12 <= p.size(); ++i) {
    unsigned char* offset = &p[132 + 12 * i + 4];
    // Setting the top byte puts the offset at 0x7F000000 or above, some 2 GB into a file that is
    // far smaller. Signatures and sizes keep their values, so the offset alone is at fault.
    offset[0] = 0x7F;
  }
  return p;
}

std::vector<std::pair<const char*, Bytes>> refused_profiles() {
  Bytes adobe = icc_profiles::adobe_rgb();
  Bytes garbage(600);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<unsigned char>(i * 131 + 7);
  // The header is copied unchanged, so its size field still gives the full length, about twice
  // what the buffer holds.
  Bytes truncated(adobe.begin(), adobe.begin() + adobe.size() / 2);
  // Stops exactly where the tag count would begin, so reading the count unchecked would run past
  // the end.
  Bytes header_only(adobe.begin(), adobe.begin() + 128);
  Bytes bad_magic = adobe;
  bad_magic[36] = 'x';  // 'acsp'
  return {{"garbage", garbage},
          {"truncated", truncated},
          {"header only", header_only},
          {"no acsp signature", bad_magic},
          {"tag table beyond the end", broken_tag_table()},
          {"empty", Bytes()}};
}

TEST(ColorTransform, RefusedOrMismatchingProfilesGiveNothingToDo) {
  for (const auto& c : refused_profiles()) {
    SCOPED_TRACE(c.first);
    ColorTransform* t = reinterpret_cast<ColorTransform*>(1);
    ColorLayout out;
    EXPECT_EQ(COLOR_NOTHING_TO_DO, color_transform_from_icc(c.second.data(), c.second.size(), COLOR_RGB, &t, &out));
    EXPECT_EQ(NULL, t);
    EXPECT_FALSE(color_profile_is_srgb(c.second.data(), c.second.size()));
  }
  // These profiles are sound in themselves. What is wrong is the pairing: the profile's colour
  // space does not have the channels of the pixels it is applied to.
  struct Mismatch {
    const char* name;
    Bytes (*make)();
    ColorLayout in;
  };
  const Mismatch mismatches[] = {
      {"grey profile on RGB", icc_profiles::grey_gamma22, COLOR_RGB},
      {"RGB profile on grey", icc_profiles::adobe_rgb, COLOR_GREY},
      {"RGB profile on CMYK", icc_profiles::adobe_rgb, COLOR_CMYK_INVERTED},
      {"CMYK profile on RGBA", icc_profiles::cmyk_print, COLOR_RGBA},
      {"CMYK profile on grey", icc_profiles::cmyk_print, COLOR_GREY_ALPHA},
  };
  for (const Mismatch& m : mismatches) {
    SCOPED_TRACE(m.name);
    Bytes icc = m.make();
    ColorTransform* t = reinterpret_cast<ColorTransform*>(1);
    ColorLayout out;
    EXPECT_EQ(COLOR_NOTHING_TO_DO, color_transform_from_icc(icc.data(), icc.size(), m.in, &t, &out));
    EXPECT_EQ(NULL, t);
  }
}

TEST(ColorTransform, RefusedProfilesPrintNothing) {
  // Built before capturing starts, so that anything printed while making the profiles is not
  // blamed on the calls under test.
  std::vector<std::pair<const char*, Bytes>> profiles = refused_profiles();
  std::string printed = capture_output([&] {
    for (const auto& c : profiles) {
      ColorTransform* t = NULL;
      ColorLayout out;
      color_transform_from_icc(c.second.data(), c.second.size(), COLOR_RGB, &t, &out);
      color_profile_is_srgb(c.second.data(), c.second.size());
    }
    ColorTransform* t = NULL;
    ColorLayout out;
    ColorChromaticities collinear = {0.3127, 0.3290, 0.2, 0.2, 0.3, 0.3, 0.4, 0.4};
    color_transform_from_gamma(45455, &collinear, COLOR_RGB, &t, &out);
  });
  EXPECT_EQ("", printed);
}

// A v2 RGB profile whose AToB0 (a lut16) claims 255 grid points a side:
// its table would take 255^3 x 3 x 2 bytes (99 MB), which the file, a few
// KB, does not hold.
Bytes huge_grid_profile() {
  cmsHPROFILE h = cmsCreateProfilePlaceholder(NULL);
  // Little CMS picks the tag's type from the profile version: below version 4 the table is written
  // as a lut8 or lut16, whose grid size is a single byte that can be patched below.
  cmsSetProfileVersion(h, 2.1);
  cmsSetDeviceClass(h, cmsSigInputClass);
  cmsSetColorSpace(h, cmsSigRgbData);
  cmsSetPCS(h, cmsSigLabData);
  // Written with 2 grid points a side and an identity sampler, so the real table is only 2^3 x 3 x
  // 2 = 48 bytes.
  icc_profiles::write_clut_tag(h, cmsSigAToB0Tag, 3, 3, 2,
                               [](const cmsUInt16Number in[], cmsUInt16Number out[], void*) -> cmsInt32Number {
                                 for (int i = 0; i < 3; ++i) out[i] = in[i];
                                 return 1;
                               });
  Bytes p = icc_profiles::save(h, "huge grid");
  uint32_t tags = (p[128] << 24) | (p[129] << 16) | (p[130] << 8) | p[131];
  for (uint32_t i = 0; i < tags; ++i) {
    const unsigned char* e = &p[132 + 12 * i];
    if (memcmp(e, "A2B0", 4) != 0) continue;
    uint32_t offset = (e[4] << 24) | (e[5] << 16) | (e[6] << 8) | e[7];
    // Byte 10 is the grid size only in the lut types, so the type is confirmed before it is
    // overwritten.
    EXPECT_EQ(0, memcmp(&p[offset], "mft2", 4));
    p[offset + 10] = 255;  // CLUT grid points
  }
  return p;
}

TEST(ColorTransform, AProfileAskingForHugeTablesIsRefusedWithoutTakingThem) {
  Bytes icc = huge_grid_profile();
  bool track = malloc_hook::available();
  if (track) malloc_hook::arm(-1, false);
  ColorTransform* t = reinterpret_cast<ColorTransform*>(1);
  ColorLayout out;
  ColorPrepare r = color_transform_from_icc(icc.data(), icc.size(), COLOR_RGB, &t, &out);
  size_t largest = track ? malloc_hook::largest_request() : 0;
  if (track) malloc_hook::disarm();
  EXPECT_EQ(COLOR_NOTHING_TO_DO, r);
  EXPECT_EQ(NULL, t);
  // 64 MiB is about 67 million bytes, below the 99 million the claimed table needs, so a single
  // request for that table would fail here. Where the hook is not available `largest` is 0 and
  // only the two checks above count.
  EXPECT_LE(largest, 64u << 20);
}

// Prepares a transform; the result and whether one was made.
ColorPrepare prepare(const ProfileCase& c, const Bytes& icc, ColorTransform** t) {
  ColorLayout out;
  // A case without a profile maker stands for PNG gamma on the default primaries, and `icc` is
  // then not read. Neither call passes a pixel count.
  if (c.make == NULL) return color_transform_from_gamma(45455, NULL, c.in, t, &out);
  return color_transform_from_icc(icc.data(), icc.size(), c.in, t, &out);
}

TEST(ColorTransform, EachFailedAllocationGivesNoMemoryAndLeavesNothing) {
  std::vector<ProfileCase> cases(std::begin(kProfileCases), std::end(kProfileCases));
  cases.push_back({"PNG gamma", NULL, COLOR_RGB, COLOR_RGB});
  bool track = malloc_hook::available();
  for (const ProfileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes icc = c.make ? c.make() : Bytes();
    ColorTransform* t = NULL;
    // Taken after the profile is built, so the difference covers only the preparation. That number
    // then sets how many failures are tried.
    uint64_t start = core_alloc_count();
    ASSERT_EQ(COLOR_TRANSFORM_READY, prepare(c, icc, &t));
    long allocations = static_cast<long>(core_alloc_count() - start);
    color_transform_free(t);
    // Each pass fails a later allocation, from the first (k = 0) to the last. This relies on every
    // preparation of a case allocating equally often: if a later one needed fewer, the last k
    // would not be reached and the result would be COLOR_TRANSFORM_READY.
    for (long k = 0; k < allocations; ++k) {
      SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(allocations));
      // Armed after the trace message is made, so the test's own strings stay out of the count of
      // live blocks.
      if (track) malloc_hook::arm(-1, true);
      core_alloc_fail_after(k);
      t = reinterpret_cast<ColorTransform*>(1);
      ColorPrepare r = prepare(c, icc, &t);
      // Both hooks go off before the assertions. A failed ASSERT returns from the test at once,
      // and would otherwise leave allocations failing for the tests that follow.
      core_alloc_fail_after(-1);
      if (track) malloc_hook::disarm();
      ASSERT_EQ(COLOR_NO_MEMORY, r);
      ASSERT_EQ(NULL, t);
      if (track) {
        ASSERT_EQ(0u, malloc_hook::live_count());
      }
    }
  }
}

TEST(ColorTransform, ThreadsPrepareAndRunTransformsAtOnce) {
  Bytes adobe = icc_profiles::adobe_rgb(), cmyk = icc_profiles::cmyk_print();
  Bytes rgb_px = sweep(COLOR_RGB), cmyk_px = sweep(COLOR_CMYK_INVERTED);
  // Prepares, runs and frees a transform of its own on each call, so threads share only the input
  // bytes, which they just read. It reports by return value, leaving the assertions to the main
  // thread.
  auto convert = [](const Bytes& icc, ColorLayout in, const Bytes& px, size_t hint, Bytes* result) {
    ColorTransform* t = NULL;
    ColorLayout out;
    if (color_transform_from_icc(icc.data(), icc.size(), in, &t, &out, hint) != COLOR_TRANSFORM_READY) return false;
    *result = run(t, in, out, px);
    color_transform_free(t);
    return true;
  };
  Bytes want_rgb, want_cmyk;
  // The expected bytes are made before any thread starts. The hints differ, 0 for one profile and
  // 1000 for the other, so that preparations with an unknown and with a small pixel count overlap.
  ASSERT_TRUE(convert(adobe, COLOR_RGB, rgb_px, 0, &want_rgb));
  ASSERT_TRUE(convert(cmyk, COLOR_CMYK_INVERTED, cmyk_px, 1000, &want_cmyk));

  const int kThreads = 6;
  // Ints and not bools: std::vector<bool> packs its elements into shared words, and threads
  // writing neighbouring ones would race.
  std::vector<int> ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop changes it while threads are running. The rest is
    // captured by reference and outlives them, since they are joined below.
    threads.emplace_back([&, i] {
      bool good = true;
      for (int round = 0; round < 4; ++round) {
        Bytes rgb, cmyk_rgb;
        // Once `good` is false the && skips the remaining conversions, so one mismatch in any
        // round is kept to the end.
        good = good && convert(adobe, COLOR_RGB, rgb_px, 0, &rgb) && rgb == want_rgb;
        good = good && convert(cmyk, COLOR_CMYK_INVERTED, cmyk_px, 1000, &cmyk_rgb) && cmyk_rgb == want_cmyk;
      }
      ok[i] = good;
    });
  }
  // The joins must come before `ok` is read: they make each thread's write visible here.
  for (std::thread& th : threads) th.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(ok[i]) << "thread " << i;
}

}  // namespace
