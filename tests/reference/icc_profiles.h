// ICC profiles built with Little CMS for the colour tests and fixtures: stand-ins
// for the profiles photographs carry (Adobe RGB, Display P3, Generic RGB, a
// dot-gain grey, a print CMYK) and sRGB itself. Header-only: the native tests
// and make_thumb_fixtures both include it.
#ifndef BRIMSEL_TEST_ICC_PROFILES_H
#define BRIMSEL_TEST_ICC_PROFILES_H

#include <lcms2.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

namespace icc_profiles {

typedef std::vector<unsigned char> Bytes;

inline Bytes save(cmsHPROFILE h, const char* description) {
  Bytes out;
  if (h == NULL) return out;
  cmsMLU* mlu = cmsMLUalloc(NULL, 1);
  cmsMLUsetASCII(mlu, "en", "US", description);
  cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
  cmsMLUfree(mlu);
  cmsUInt32Number size = 0;
  if (cmsSaveProfileToMem(h, NULL, &size) && size > 0) {
    out.resize(size);
    if (!cmsSaveProfileToMem(h, out.data(), &size)) out.clear();
  }
  cmsCloseProfile(h);
  // The same bytes on every run: a fixed creation date (1 January 2026) in
  // place of the clock's, and no profile ID (it would cover the date).
  if (out.size() >= 128) {
    const unsigned char date[12] = {0x07, 0xEA, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
    memcpy(&out[24], date, sizeof date);
    memset(&out[84], 0, 16);
  }
  return out;
}

inline cmsToneCurve* srgb_curve() {
  const cmsFloat64Number p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(NULL, 4, p);
}

inline double srgb_decode(double v) { return v <= 0.04045 ? v / 12.92 : pow((v + 0.055) / 1.055, 2.4); }

// An RGB display profile from primaries, white and one tone curve for all three.
inline Bytes matrix_shaper(const char* description, cmsCIExyY white, cmsCIExyYTRIPLE primaries,
                           cmsToneCurve* curve) {
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE h = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  return save(h, description);
}

const cmsCIExyY kD65 = {0.3127, 0.3290, 1.0};

// Adobe RGB (1998): its primaries, D65, gamma 563/256.
inline Bytes adobe_rgb() {
  return matrix_shaper("Adobe RGB (1998)-like", kD65, {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}},
                       cmsBuildGamma(NULL, 563.0 / 256.0));
}

// Display P3: DCI-P3 primaries, D65, sRGB's curve.
inline Bytes display_p3() {
  return matrix_shaper("Display P3-like", kD65, {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}},
                       srgb_curve());
}

// Generic RGB as older Macs made it: Apple RGB's primaries, D65, gamma 1.8.
inline Bytes generic_rgb_18() {
  return matrix_shaper("Generic RGB gamma 1.8-like", kD65,
                       {{0.625, 0.340, 1}, {0.280, 0.595, 1}, {0.155, 0.070, 1}}, cmsBuildGamma(NULL, 1.8));
}

const cmsCIExyYTRIPLE kSrgbPrimaries = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};

// sRGB as Little CMS makes it (parametric curve, version 4).
inline Bytes srgb() { return save(cmsCreate_sRGBProfile(), "sRGB built by Little CMS"); }

// sRGB with its curve as a 1024-entry table, as version 2 sRGB profiles store it.
inline Bytes srgb_tabulated() {
  cmsUInt16Number table[1024];
  for (int i = 0; i < 1024; ++i) {
    table[i] = static_cast<cmsUInt16Number>(floor(srgb_decode(i / 1023.0) * 65535.0 + 0.5));
  }
  Bytes p = matrix_shaper("sRGB with a tabulated curve", kD65, kSrgbPrimaries,
                          cmsBuildTabulatedToneCurve16(NULL, 1024, table));
  return p;
}

// sRGB with 26-entry curves, as the small sRGB profiles photo sites embed
// store them: the inner points lowered by half the chords' sag around them,
// so that the straight pieces stay within 0.4 of a level of the curve.
inline Bytes srgb_compact() {
  const int n = 26;
  double exact[n], sag[n - 1];
  for (int i = 0; i < n; ++i) exact[i] = srgb_decode(i / (n - 1.0));
  for (int i = 0; i + 1 < n; ++i) {
    sag[i] = 0;
    for (int k = 0; k <= 50; ++k) {
      double f = k / 50.0;
      double chord = exact[i] * (1 - f) + exact[i + 1] * f - srgb_decode((i + f) / (n - 1.0));
      sag[i] = chord > sag[i] ? chord : sag[i];
    }
  }
  cmsUInt16Number table[n];
  for (int i = 0; i < n; ++i) {
    double v = i == 0 || i == n - 1 ? exact[i] : exact[i] - (sag[i - 1] + sag[i]) / 4;
    table[i] = static_cast<cmsUInt16Number>(floor(v * 65535.0 + 0.5));
  }
  return matrix_shaper("sRGB with 26-entry curves", kD65, kSrgbPrimaries,
                       cmsBuildTabulatedToneCurve16(NULL, n, table));
}

// Not sRGB, though close: sRGB's primaries with a pure gamma 2.2.
inline Bytes near_srgb_gamma22() {
  return matrix_shaper("sRGB primaries, gamma 2.2", kD65, kSrgbPrimaries, cmsBuildGamma(NULL, 2.2));
}

// Not sRGB, though close: sRGB's curve with the green primary moved a little.
inline Bytes near_srgb_green() {
  return matrix_shaper("sRGB, green moved", kD65, {{0.64, 0.33, 1}, {0.31, 0.59, 1}, {0.15, 0.06, 1}},
                       srgb_curve());
}

// A grey printing profile with "dot gain 20 %": a dot of 50 % coverage
// prints as 70 %. Device value v (1 white) is coverage 1 - v.
inline Bytes grey_dot_gain_20() {
  cmsUInt16Number table[256];
  for (int i = 0; i < 256; ++i) {
    double c = 1.0 - i / 255.0;
    double printed = c + 0.8 * c * (1.0 - c);
    table[i] = static_cast<cmsUInt16Number>(floor((1.0 - printed) * 65535.0 + 0.5));
  }
  cmsToneCurve* curve = cmsBuildTabulatedToneCurve16(NULL, 256, table);
  cmsHPROFILE h = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  cmsFreeToneCurve(curve);
  return save(h, "Dot Gain 20%-like grey");
}

// A grey profile of plain gamma 2.2 on D65.
inline Bytes grey_gamma22() {
  cmsToneCurve* curve = cmsBuildGamma(NULL, 2.2);
  cmsHPROFILE h = cmsCreateGrayProfile(&kD65, curve);
  cmsFreeToneCurve(curve);
  return save(h, "Grey gamma 2.2");
}

// The print model of the CMYK profile: inks multiply the light of linear
// sRGB, K darkens all three, with some cross-talk so that the profile is no
// plain inversion.
inline void cmyk_to_linear_rgb(const double cmyk[4], double rgb[3]) {
  double k = 1.0 - cmyk[3] * 0.92;
  rgb[0] = (1.0 - cmyk[0] * 0.95) * (1.0 - cmyk[1] * 0.08) * k;
  rgb[1] = (1.0 - cmyk[1] * 0.90) * (1.0 - cmyk[2] * 0.05) * (1.0 - cmyk[0] * 0.15) * k;
  rgb[2] = (1.0 - cmyk[2] * 0.93) * (1.0 - cmyk[0] * 0.05) * k;
}

// Linear sRGB to D50 XYZ (sRGB's colorants adapted to D50 by Bradford).
inline void linear_srgb_to_xyz50(const double rgb[3], cmsCIEXYZ* xyz) {
  xyz->X = 0.4360747 * rgb[0] + 0.3850649 * rgb[1] + 0.1430804 * rgb[2];
  xyz->Y = 0.2225045 * rgb[0] + 0.7168786 * rgb[1] + 0.0606169 * rgb[2];
  xyz->Z = 0.0139322 * rgb[0] + 0.0971045 * rgb[1] + 0.7141733 * rgb[2];
}

inline cmsInt32Number sample_cmyk_to_lab(const cmsUInt16Number in[], cmsUInt16Number out[], void*) {
  double cmyk[4], rgb[3];
  for (int i = 0; i < 4; ++i) cmyk[i] = in[i] / 65535.0;
  cmyk_to_linear_rgb(cmyk, rgb);
  cmsCIEXYZ xyz;
  linear_srgb_to_xyz50(rgb, &xyz);
  cmsCIELab lab;
  cmsXYZ2Lab(cmsD50_XYZ(), &lab, &xyz);
  cmsFloat2LabEncoded(out, &lab);
  return 1;
}

// The way back, for the profile's B2A0: grey component replacement by K,
// then the inks that give the remaining colour (the model's cross-talk
// ignored: a printer's table is no exact inverse either).
inline cmsInt32Number sample_lab_to_cmyk(const cmsUInt16Number in[], cmsUInt16Number out[], void*) {
  cmsCIELab lab;
  cmsLabEncoded2Float(&lab, in);
  cmsCIEXYZ xyz;
  cmsLab2XYZ(cmsD50_XYZ(), &xyz, &lab);
  double r = 3.1338561 * xyz.X - 1.6168667 * xyz.Y - 0.4906146 * xyz.Z;
  double g = -0.9787684 * xyz.X + 1.9161415 * xyz.Y + 0.0334540 * xyz.Z;
  double b = 0.0719453 * xyz.X - 0.2289914 * xyz.Y + 1.4052427 * xyz.Z;
  double rgb[3] = {r, g, b};
  double mx = 0;
  for (double& v : rgb) {
    v = v < 0 ? 0 : v > 1 ? 1 : v;
    mx = v > mx ? v : mx;
  }
  double k = (1.0 - mx) / 0.92;
  k = k > 1 ? 1 : k;
  double kf = 1.0 - k * 0.92;
  double ink[4] = {0, 0, 0, k};
  const double strength[3] = {0.95, 0.90, 0.93};
  for (int i = 0; i < 3; ++i) {
    double t = kf > 0 ? rgb[i] / kf : 1.0;
    double c = (1.0 - (t > 1 ? 1 : t)) / strength[i];
    ink[i] = c > 1 ? 1 : c;
  }
  for (int i = 0; i < 4; ++i) out[i] = static_cast<cmsUInt16Number>(floor(ink[i] * 65535.0 + 0.5));
  return 1;
}

// Writes a table tag: a CLUT sampled from `sampler` between identity curves
// (the tag types hold "A curves, CLUT, B curves").
inline void write_clut_tag(cmsHPROFILE h, cmsTagSignature tag, int in, int out, int grid, cmsSAMPLER16 sampler) {
  cmsPipeline* p = cmsPipelineAlloc(NULL, in, out);
  cmsPipelineInsertStage(p, cmsAT_END, cmsStageAllocToneCurves(NULL, in, NULL));
  cmsStage* clut = cmsStageAllocCLut16bit(NULL, grid, in, out, NULL);
  cmsStageSampleCLut16bit(clut, sampler, NULL, 0);
  cmsPipelineInsertStage(p, cmsAT_END, clut);
  cmsPipelineInsertStage(p, cmsAT_END, cmsStageAllocToneCurves(NULL, out, NULL));
  cmsWriteTag(h, tag, p);  // copies the pipeline
  cmsPipelineFree(p);
}

// An output-class CMYK profile whose A2B0 and B2A0 are CLUTs sampled from
// the print model (PCS Lab), as print profiles are made; the grids' points
// per axis can be fewer, for a smaller profile.
inline Bytes cmyk_print_sized(int a2b_grid, int b2a_grid) {
  cmsHPROFILE h = cmsCreateProfilePlaceholder(NULL);
  if (h == NULL) return Bytes();
  cmsSetProfileVersion(h, 4.3);
  cmsSetDeviceClass(h, cmsSigOutputClass);
  cmsSetColorSpace(h, cmsSigCmykData);
  cmsSetPCS(h, cmsSigLabData);
  cmsSetHeaderRenderingIntent(h, INTENT_RELATIVE_COLORIMETRIC);
  cmsWriteTag(h, cmsSigMediaWhitePointTag, cmsD50_XYZ());

  write_clut_tag(h, cmsSigAToB0Tag, 4, 3, a2b_grid, sample_cmyk_to_lab);
  write_clut_tag(h, cmsSigBToA0Tag, 3, 4, b2a_grid, sample_lab_to_cmyk);
  return save(h, "CMYK print-like (CLUTs)");
}

inline Bytes cmyk_print() { return cmyk_print_sized(9, 17); }

// The profile as JPEG APP2 payloads: "ICC_PROFILE\0", the number (from 1),
// the count, then that piece; `pieces` of about equal size, in order.
inline std::vector<Bytes> app2_payloads(const Bytes& icc, int pieces) {
  std::vector<Bytes> out;
  size_t step = (icc.size() + pieces - 1) / pieces;
  for (int k = 0; k < pieces; ++k) {
    Bytes p = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
    p.push_back(static_cast<unsigned char>(k + 1));
    p.push_back(static_cast<unsigned char>(pieces));
    size_t from = k * step, to = from + step < icc.size() ? from + step : icc.size();
    p.insert(p.end(), icc.begin() + from, icc.begin() + to);
    out.push_back(p);
  }
  return out;
}

}  // namespace icc_profiles

#endif
