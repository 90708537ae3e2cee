// The colour tests' reference: pixels to sRGB through an ICC profile, computed
// apart from the module's transforms. Little CMS only reads the profile into
// the connection space (double-precision pixels, no optimisation, relative
// colorimetric); the step from D50 XYZ to sRGB levels is written out here
// from sRGB's definition (primaries, D65 white adapted to D50 by Bradford,
// its tone curve). Header-only: the native tests and the icc_reference tool
// both include it.
#ifndef BRIMSEL_TEST_ICC_REFERENCE_H
#define BRIMSEL_TEST_ICC_REFERENCE_H

#include <lcms2.h>
#include <math.h>
#include <string.h>

#include <vector>

namespace icc_reference {

enum Layout { GREY, GREY_ALPHA, RGB, RGBA, CMYK, CMYK_INVERTED };

inline bool parse_layout(const char* name, Layout* out) {
  const char* names[] = {"grey", "grey-alpha", "rgb", "rgba", "cmyk", "cmyk-inverted"};
  for (int i = 0; i < 6; ++i) {
    if (strcmp(name, names[i]) == 0) {
      *out = static_cast<Layout>(i);
      return true;
    }
  }
  return false;
}

inline int layout_bytes(Layout l) {
  const int bytes[] = {1, 2, 3, 4, 4, 4};
  return bytes[l];
}

inline double srgb_encode(double linear) {
  if (linear <= 0.0031308) return 12.92 * linear;
  return 1.055 * pow(linear, 1.0 / 2.4) - 0.055;
}

inline unsigned char to_level(double v) {
  v = v < 0 ? 0 : v > 1 ? 1 : v;
  return static_cast<unsigned char>(floor(srgb_encode(v) * 255.0 + 0.5));
}

inline void invert3(const double m[3][3], double inv[3][3]) {
  double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      inv[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
    }
  }
}

inline void mul3(const double a[3][3], const double b[3][3], double out[3][3]) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
}

// D50 XYZ to linear sRGB: the inverse of sRGB's RGB-to-XYZ matrix (from its
// primaries and D65 white), adapted to D50 by the Bradford transform.
inline void xyz50_to_linear_srgb_matrix(double out[3][3]) {
  const double xy[3][2] = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}};
  const double wx = 0.3127, wy = 0.3290;
  double p[3][3];
  for (int c = 0; c < 3; ++c) {
    p[0][c] = xy[c][0] / xy[c][1];
    p[1][c] = 1.0;
    p[2][c] = (1.0 - xy[c][0] - xy[c][1]) / xy[c][1];
  }
  double w[3] = {wx / wy, 1.0, (1.0 - wx - wy) / wy};
  double pinv[3][3];
  invert3(p, pinv);
  double s[3];
  for (int r = 0; r < 3; ++r) s[r] = pinv[r][0] * w[0] + pinv[r][1] * w[1] + pinv[r][2] * w[2];
  double rgb_to_xyz65[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) rgb_to_xyz65[r][c] = p[r][c] * s[c];
  const double brad[3][3] = {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}};
  double brad_inv[3][3];
  invert3(brad, brad_inv);
  const double d50[3] = {0.96422, 1.0, 0.82521};
  double cone_w[3], cone_d[3];
  for (int r = 0; r < 3; ++r) {
    cone_w[r] = brad[r][0] * w[0] + brad[r][1] * w[1] + brad[r][2] * w[2];
    cone_d[r] = brad[r][0] * d50[0] + brad[r][1] * d50[1] + brad[r][2] * d50[2];
  }
  double scale[3][3] = {{cone_d[0] / cone_w[0], 0, 0}, {0, cone_d[1] / cone_w[1], 0}, {0, 0, cone_d[2] / cone_w[2]}};
  double t[3][3], adapt[3][3], rgb_to_xyz50[3][3];
  mul3(scale, brad, t);
  mul3(brad_inv, t, adapt);
  mul3(adapt, rgb_to_xyz65, rgb_to_xyz50);
  invert3(rgb_to_xyz50, out);
}

// Converts n pixels of `in` through the profile. A grey profile gives grey
// levels (and the alpha, for GREY_ALPHA), any other RGB levels (and alpha,
// for RGBA). False when Little CMS refuses the profile or its colour space
// is not the layout's.
inline bool convert(const unsigned char* icc, size_t size, Layout layout, const unsigned char* in, size_t n,
                    std::vector<unsigned char>* out) {
  cmsHPROFILE profile = cmsOpenProfileFromMem(icc, static_cast<cmsUInt32Number>(size));
  if (profile == NULL) return false;
  cmsColorSpaceSignature space = cmsGetColorSpace(profile);
  bool grey = layout == GREY || layout == GREY_ALPHA;
  bool cmyk = layout == CMYK || layout == CMYK_INVERTED;
  cmsColorSpaceSignature want = grey ? cmsSigGrayData : cmyk ? cmsSigCmykData : cmsSigRgbData;
  if (space != want) {
    cmsCloseProfile(profile);
    return false;
  }
  cmsHPROFILE xyz = cmsCreateXYZProfile();
  cmsUInt32Number in_format = grey ? TYPE_GRAY_DBL : cmyk ? TYPE_CMYK_DBL : TYPE_RGB_DBL;
  cmsHTRANSFORM t = cmsCreateTransform(profile, in_format, xyz, TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC,
                                       cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
  cmsCloseProfile(profile);
  cmsCloseProfile(xyz);
  if (t == NULL) return false;
  double m[3][3];
  xyz50_to_linear_srgb_matrix(m);
  int in_bytes = layout_bytes(layout);
  bool alpha = layout == GREY_ALPHA || layout == RGBA;
  int out_colour = grey ? 1 : 3;
  out->clear();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* p = in + i * in_bytes;
    double dev[4];
    int channels = grey ? 1 : cmyk ? 4 : 3;
    for (int c = 0; c < channels; ++c) {
      if (layout == CMYK) {
        dev[c] = p[c] / 255.0 * 100.0;  // Little CMS's CMYK doubles run 0..100
      } else if (layout == CMYK_INVERTED) {
        dev[c] = (255 - p[c]) / 255.0 * 100.0;
      } else {
        dev[c] = p[c] / 255.0;
      }
    }
    cmsCIEXYZ v;
    cmsDoTransform(t, dev, &v, 1);
    if (out_colour == 1) {
      out->push_back(to_level(v.Y));
    } else {
      const double x[3] = {v.X, v.Y, v.Z};
      for (int r = 0; r < 3; ++r) out->push_back(to_level(m[r][0] * x[0] + m[r][1] * x[1] + m[r][2] * x[2]));
    }
    if (alpha) out->push_back(p[in_bytes - 1]);
  }
  cmsDeleteTransform(t);
  return true;
}

}  // namespace icc_reference

#endif
