// The literal reference: one output line at a time, weights per line, then
// the samples of the line, exactly in the order the algorithm states.
#include "reference_stretch.h"

#include <math.h>

#include <vector>

namespace {

// The interval is half open, so a sample whose argument is exactly 0.5 gets no weight while one at
// -0.5 does; of two neighbours one whole step apart, just one is taken.
float ref_nearest(float x) {
  if (x != x) return 0.0f;
  if (-0.5f <= x && x < 0.5f) return 1.0f;
  return 0.0f;
}

float ref_bilinear(float x) {
  if (x != x) return 0.0f;
  if (x < 0.0f) x = -x;
  if (x < 1.0f) return 1.0f - x;
  return 0.0f;
}

// With d = |x| below 1 this evaluates 2d^3 - 3d^2 + 1 in double, rounding to single at the end: d
// = 0.5 gives a = -2, b = -1, c = -0.5 and the result 0.5. From 1 on the weight is 0, although
// reference_support reports 2, so a shrinking window also spans samples that add nothing.
float ref_bicubic(float x) {
  if (x != x) return 0.0f;
  if (x < 0.0f) x = -x;
  if (x < 1.0f) {
    double d = (double)x;
    double sum = d + d;
    double a = sum - 3.0;
    double b = a * d;
    double c = b * d;
    double r = c + 1.0;
    return (float)r;
  }
  if (x < 2.0f) return 0.0f;
  return 0.0f;
}

// sin(pi v) / (pi v), with pi v rounded to single before the sine.
float ref_sinc(float v) {
  // Avoids 0/0; the limit of the quotient at zero is 1.
  if (v == 0.0f) return 1.0f;
  double pi = 3.141592653589793;
  float t = (float)((double)v * pi);
  double td = (double)t;
  double r = sin(td) / td;
  return (float)r;
}

float ref_lanczos(float x) {
  if (x != x) return 0.0f;
  if (x < -3.0f) return 0.0f;
  if (x >= 3.0f) return 0.0f;
  float first = ref_sinc(x);
  float y = x / 3.0f;
  float second = ref_sinc(y);
  return first * second;
}

}  // namespace

float reference_kernel(uint32_t filter, float x) {
  if (filter == 0) return ref_nearest(x);
  if (filter == 1) return ref_lanczos(x);
  if (filter == 2) return ref_bilinear(x);
  if (filter == 3) return ref_bicubic(x);
  return 0.0f;
}

float reference_support(uint32_t filter) {
  if (filter == 0) return 0.5f;
  if (filter == 1) return 3.0f;
  if (filter == 2) return 1.0f;
  if (filter == 3) return 2.0f;
  return 0.0f;
}

bool reference_stretch(int bpp, const uint8_t* in, uint32_t in_w, uint32_t in_h, uint8_t* out,
                       uint32_t out_w, uint32_t out_h, uint32_t filter) {
  if (filter >= 4) return false;
  float scale;
  if (in_h == out_h) {
    scale = (float)in_w / (float)out_w;
  } else if (in_w == out_w) {
    scale = (float)in_h / (float)out_h;
  } else {
    return false;
  }
  // With a zero output size the scale above may be infinite or NaN, so this must return before it
  // is used.
  if (out_w == 0 || out_h == 0) return true;

  float filterscale = scale;
  if (filterscale < 1.0f) filterscale = 1.0f;
  float support;
  // When enlarging, the window is half a sample either side whatever the filter. From 2 to 4
  // samples, i = 1 has center 0.75 and window 0..2; bilinear arguments -0.25 and 0.75 give weights
  // 0.75 and 0.25.
  if (scale < 1.0f) {
    support = 0.5f * filterscale;
  } else {
    support = reference_support(filter) * filterscale;
  }

  // If both dimensions agree this picks the vertical branch although scale came from the widths;
  // both ratios are then 1.
  bool vertical = (in_w == out_w);
  uint32_t in_size = vertical ? in_h : in_w;
  uint32_t out_size = vertical ? out_h : out_w;
  size_t in_stride = (size_t)in_w * bpp;
  size_t out_stride = (size_t)out_w * bpp;
  float ss = 1.0f / filterscale;

  for (int64_t i = 0; i < (int64_t)out_size; i++) {
    // Computed in double and rounded once; single-precision steps could shift the weights and
    // change output bytes.
    float center = (float)(((double)i + 0.5) * (double)scale);

    float xmin = floorf(center - support);
    if (xmin < 0.0f) xmin = 0.0f;
    float xmax = ceilf(center + support);
    if (xmax > (float)in_size) xmax = (float)in_size;
    int64_t lo = (int64_t)xmin;
    int64_t hi = (int64_t)xmax;
    // Past 2^24 the size in single precision may round up beyond the input.
    if (hi > (int64_t)in_size) hi = (int64_t)in_size;

    std::vector<float> k;
    float ww = 0.0f;
    for (int64_t j = lo; j < hi; j++) {
      float d = (float)j - center;
      float arg = (float)(((double)d + 0.5) * (double)ss);
      float w = reference_kernel(filter, arg) * ss;
      k.push_back(w);
      ww = ww + w;
    }
    float norm;
    // An empty window, as from a zero-sized input, sums to 0; a norm of 1 avoids the division and
    // the output byte becomes 0.
    if (ww == 0.0f) {
      norm = 1.0f;
    } else {
      norm = 1.0f / ww;
    }

    // All bands share the weights k, so a row is handled as plain bytes.
    if (vertical) {
      for (size_t b = 0; b < out_stride; b++) {
        float acc = 0.0f;
        for (int64_t j = lo; j < hi; j++) {
          float s = (float)in[(size_t)j * in_stride + b];
          acc = acc + s * k[(size_t)(j - lo)];
        }
        float v = acc * norm + 0.5f;
        uint8_t byte;
        // Lanczos weights can be negative, so sums may leave 0..255; clamping comes before the
        // cast, which truncates: 99.6 becomes 100.1, then 100.
        if (v < 0.5f) {
          byte = 0;
        } else if (v >= 255.0f) {
          byte = 255;
        } else {
          byte = (uint8_t)(int)v;
        }
        out[(size_t)i * out_stride + b] = byte;
      }
    } else {
      for (uint32_t y = 0; y < out_h; y++) {
        for (int band = 0; band < bpp; band++) {
          float acc = 0.0f;
          for (int64_t j = lo; j < hi; j++) {
            float s = (float)in[(size_t)y * in_stride + (size_t)j * bpp + band];
            acc = acc + s * k[(size_t)(j - lo)];
          }
          float v = acc * norm + 0.5f;
          uint8_t byte;
          if (v < 0.5f) {
            byte = 0;
          } else if (v >= 255.0f) {
            byte = 255;
          } else {
            byte = (uint8_t)(int)v;
          }
          out[(size_t)y * out_stride + (size_t)i * bpp + band] = byte;
        }
      }
    }
  }
  return true;
}

void reference_intermediate_size(uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h,
                                 uint32_t* mid_w, uint32_t* mid_h) {
  // 64-bit products cannot overflow here. For 100x50 to 20x40, p = 4000 and q = 1000, so the width
  // shrinks first, through 20x50.
  uint64_t p = (uint64_t)in_w * (uint64_t)out_h;
  uint64_t q = (uint64_t)out_w * (uint64_t)in_h;
  if (p >= q) {
    *mid_w = out_w;
    *mid_h = in_h;
  } else {
    *mid_w = in_w;
    *mid_h = out_h;
  }
}

bool reference_resize(int bpp, const uint8_t* in, uint32_t in_w, uint32_t in_h, uint8_t* out,
                      uint32_t out_w, uint32_t out_h, uint32_t filter) {
  uint32_t mid_w, mid_h;
  reference_intermediate_size(in_w, in_h, out_w, out_h, &mid_w, &mid_h);
  // The extra byte keeps the buffer non-empty for zero sizes. Samples are rounded to 8 bits
  // between the passes, so pass order can affect the result.
  std::vector<uint8_t> mid((size_t)mid_w * mid_h * bpp + 1);
  if (!reference_stretch(bpp, in, in_w, in_h, mid.data(), mid_w, mid_h, filter)) return false;
  return reference_stretch(bpp, mid.data(), mid_w, mid_h, out, out_w, out_h, filter);
}
