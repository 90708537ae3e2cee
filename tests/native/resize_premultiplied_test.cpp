// The premultiplied resize: its streaming equals the literal whole-image
// form of its rule byte for byte, a flat colour stays flat next to
// transparency (the band image), opaque pixels stay within half a level on
// average of a double-precision premultiplied reference, and its cost.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <algorithm>
#include <functional>
#include <vector>

#include "raster/convert.h"
#include "raster/filters.h"
#include "raster/resize.h"
#include "raster/resize_premultiplied.h"
#include "raster/stretch.h"

namespace {

// Resizes RGBA images through the premultiplied streaming resize and judges the bytes against
// whole-image calculations made here. A test builds its picture, and a Source with the fill
// callback hands it to the core in rows, so the code under test never sees the whole input at
// once. The float calculation in literal must match byte for byte, while double_reference is a
// yardstick with a tolerance. The 8-bit rule is run beside them for printed figures, and its
// colours are not asserted. Both eight_bit_rule and double_reference are fixed to filter 1, so a
// comparison with either must stream with filter 1 too.
typedef std::vector<unsigned char> Bytes;

// The cursor of one pass over an image. It borrows px, which must outlive the resize, and next
// moves on as rows are handed out, so a second pass needs a new Source starting at row 0.
struct Source {
  const Bytes* px;
  uint32_t width;
  uint32_t next;
  bool premultiply;  // the old rule's fill
};

// Rows are delivered strictly in order from s->next, whatever the size of each request: requests
// for 3 and then 2 rows give rows 0 to 2 and then 3 and 4. There is no bounds check, so the caller
// must not ask for more than the image's height in total.
bool fill(void* context, unsigned char* const* rows, uint32_t count) {
  Source* s = static_cast<Source*>(context);
  for (uint32_t i = 0; i < count; ++i, ++s->next) {
    memcpy(rows[i], s->px->data() + static_cast<size_t>(s->next) * s->width * 4, s->width * 4);
    // Done on the copy in the caller's row, so the source pixels stay as they were and can be used
    // by the other rules.
    if (s->premultiply) premultiply_rgba(rows[i], s->width);
  }
  return true;
}

Bytes streamed(const Bytes& px, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh, uint32_t filter) {
  Source s = {&px, w, 0, false};
  Bytes out(static_cast<size_t>(ow) * oh * 4);
  EXPECT_EQ(RESIZE_ROWS_OK, resize_rows_premultiplied(w, h, fill, &s, ow, oh, filter, out.data()));
  return out;
}

// The thumbnail's rule before: 8-bit premultiplied, the stretch, divided back.
Bytes eight_bit_rule(const Bytes& px, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh) {
  // The order matters: fill premultiplies each row, the four channels are stretched as plain
  // bytes, and only the finished output is divided back. Both the premultiplied rows and the
  // stretched result are rounded to 8 bits, which is where this rule loses colour precision.
  Source s = {&px, w, 0, true};
  Bytes out(static_cast<size_t>(ow) * oh * 4);
  EXPECT_EQ(RESIZE_ROWS_OK, resize_rows(4, w, h, fill, &s, ow, oh, 1, out.data()));
  unpremultiply_rgba(out.data(), static_cast<size_t>(ow) * oh);
  return out;
}

// Rounds half up and clamps to a byte. The range tests come before the cast because converting an
// out-of-range float to an integer is undefined. With the half already added, -3 becomes -2.5 and
// gives 0, 199.5 becomes 200, and 254.6 becomes 255.1 and gives 255.
unsigned char literal_round(float v) {
  v = v + 0.5f;
  if (v < 0.5f) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<unsigned char>(static_cast<int>(v));
}

// The rule written out over whole images: every product, sum and division
// as the header states it, the weights of stretch_line_weights.
Bytes literal(const Bytes& px, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh, uint32_t filter) {
  StretchAxis ax, ay;
  stretch_axis_init(&ax, kFilterTable[filter], w, ow);
  stretch_axis_init(&ay, kFilterTable[filter], h, oh);
  std::vector<float> wx(stretch_max_window(ax)), wy(stretch_max_window(ay));
  // The horizontal pass covers all h source rows before the vertical one starts. Its results stay
  // unrounded and unclamped floats, so negative or overshooting sums reach the second pass intact.
  std::vector<float> mid(static_cast<size_t>(ow) * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t i = 0; i < ow; ++i) {
      LineWeights line;
      stretch_line_weights(ax, i, wx.data(), &line);
      for (int c = 0; c < 4; ++c) {
        float acc = 0.0f;
        for (int64_t k = 0; k < line.count; ++k) {
          const unsigned char* p = &px[(static_cast<size_t>(y) * w + line.lo + k) * 4];
          // Colour times alpha is not divided by 255, so colour sums run on a scale up to 65025
          // while alpha stays within 255. Dividing one by the other later gives the colour
          // directly: 200 * 255 = 51000, and 51000 / 255 = 200. Products this small are exact in a
          // float.
          float v = c == 3 ? static_cast<float>(p[3]) : static_cast<float>(p[c] * p[3]);
          // Float addition depends on order, so the terms are added from the first weight to the
          // last and scaled by norm once at the end. Another order could change a last bit and
          // break the byte-for-byte comparison.
          acc = acc + v * line.weights[k];
        }
        mid[(static_cast<size_t>(y) * ow + i) * 4 + c] = acc * line.norm;
      }
    }
  }
  Bytes out(static_cast<size_t>(ow) * oh * 4);
  for (uint32_t j = 0; j < oh; ++j) {
    LineWeights line;
    stretch_line_weights(ay, j, wy.data(), &line);
    for (uint32_t x = 0; x < ow; ++x) {
      float s[4];
      for (int c = 0; c < 4; ++c) {
        float acc = 0.0f;
        for (int64_t k = 0; k < line.count; ++k) {
          acc = acc + mid[((static_cast<size_t>(line.lo + k)) * ow + x) * 4 + c] * line.weights[k];
        }
        s[c] = acc * line.norm;
      }
      unsigned char* o = &out[(static_cast<size_t>(j) * ow + x) * 4];
      o[3] = literal_round(s[3]);
      // The test is on the rounded alpha, so a pixel that ends fully transparent gets colour 0,
      // and a zero or negative alpha sum is never used as a divisor.
      for (int c = 0; c < 3; ++c) o[c] = o[3] == 0 ? 0 : literal_round(s[c] / s[3]);
    }
  }
  return out;
}

// A smooth picture with transparent holes and soft edges, seeded.
Bytes picture(uint32_t w, uint32_t h, uint32_t seed) {
  Bytes px(static_cast<size_t>(w) * h * 4);
  // The centre of the opaque disc moves with the seed and may lie on an edge: seed 5 gives cy = 0.
  const double cx = (seed % 7) / 7.0 * w, cy = (seed % 5) / 5.0 * h;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      // The guard avoids a division by zero for images one pixel wide, which the shapes below
      // include.
      p[0] = static_cast<unsigned char>((x * 255) / (w > 1 ? w - 1 : 1));
      p[1] = static_cast<unsigned char>((y * 255) / (h > 1 ? h - 1 : 1));
      p[2] = static_cast<unsigned char>(((x + y) * 37 + seed * 11) & 255);
      const double d = hypot(x - cx, y - cy) / (0.35 * (w + h));
      // Blocks of 9 by 7 pixels share a number, and one in five along each axis is made fully
      // transparent, giving hard-edged diagonal holes even inside the opaque disc.
      const int band = static_cast<int>((x / 9 + y / 7 + seed) % 5);
      // Outside the holes, alpha is 255 up to d = 0.6, falls linearly to 0 at d = 1 and stays 0
      // beyond. At d = 0.8 it is 255 * 0.2 / 0.4 = 127.5, stored as 127.
      p[3] = band == 0 ? 0 : d < 0.6 ? 255 : d < 1.0 ? static_cast<unsigned char>(255 * (1.0 - d) / 0.4) : 0;
    }
  }
  return px;
}

TEST(ResizePremultiplied, StreamingIsTheLiteralRule) {
  struct Shape {
    uint32_t w, h, ow, oh, filter;
  } shapes[] = {{600, 32, 256, 14, 1}, {37, 23, 5, 3, 1},  {40, 30, 20, 15, 3}, {10, 10, 30, 20, 1},
                {64, 48, 64, 48, 1},   {1, 40, 1, 7, 2},   {120, 2, 9, 1, 0},   {300, 200, 17, 190, 1}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " -> " + std::to_string(s.ow) +
                 "x" + std::to_string(s.oh) + " filter " + std::to_string(s.filter));
    Bytes px = picture(s.w, s.h, s.w + s.oh);
    EXPECT_EQ(literal(px, s.w, s.h, s.ow, s.oh, s.filter), streamed(px, s.w, s.h, s.ow, s.oh, s.filter));
  }
}

// An opaque grey-200 band in a transparent 600 x 32 image, to 256 x 14:
// every pixel with alpha 16 or more is 200 +- 1. The 8-bit rule gave
// 191 to 214 there.
TEST(ResizePremultiplied, AFlatColourStaysFlatNextToTransparency) {
  const uint32_t w = 600, h = 32, ow = 256, oh = 14;
  // The surroundings are transparent black, so any colour taken from them without weighting by
  // alpha would show as a value below 200.
  Bytes px(static_cast<size_t>(w) * h * 4, 0);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 250; x < 350; ++x) {
      unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = p[1] = p[2] = 200;
      p[3] = 255;
    }
  }
  for (int rule = 0; rule < 2; ++rule) {
    Bytes out = rule == 0 ? streamed(px, w, h, ow, oh, 1) : eight_bit_rule(px, w, h, ow, oh);
    int lo = 255, hi = 0;
    for (size_t i = 0; i < out.size(); i += 4) {
      // Nearly transparent pixels are left out, among them those with alpha 0, whose stored colour
      // of 0 would drag the minimum down.
      if (out[i + 3] < 16) continue;
      for (int c = 0; c < 3; ++c) {
        lo = std::min(lo, static_cast<int>(out[i + c]));
        hi = std::max(hi, static_cast<int>(out[i + c]));
      }
    }
    printf("%s rule: colours %d to %d where alpha >= 16\n", rule == 0 ? "premultiplied" : "8-bit", lo, hi);
    if (rule == 0) {
      EXPECT_GE(lo, 199);
      EXPECT_LE(hi, 201);
    }
  }
}

// Double precision, the same weights, premultiplied as c a / 255, divided
// back at the end by the resampled alpha. With `planes` each pass is rounded
// and clamped as an 8-bit plane (alpha too, so the overshoot next to
// transparency brightens the colour, as the 8-bit rule does); without, the
// sums are kept whole and the colour is divided by the alpha before its clamp.
Bytes double_reference(const Bytes& px, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh,
                       bool planes) {
  StretchAxis ax, ay;
  stretch_axis_init(&ax, kFilterTable[1], w, ow);
  stretch_axis_init(&ay, kFilterTable[1], h, oh);
  std::vector<float> wx(stretch_max_window(ax)), wy(stretch_max_window(ay));
  auto plane = [planes](double v) {
    return planes ? std::min(255.0, std::max(0.0, floor(v + 0.5))) : v;
  };
  std::vector<double> mid(static_cast<size_t>(ow) * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t i = 0; i < ow; ++i) {
      LineWeights line;
      stretch_line_weights(ax, i, wx.data(), &line);
      // The weights are summed again in double precision and divided out, in place of the float
      // norm that literal uses, so the reference does not inherit its rounding.
      double sum = 0;
      for (int64_t k = 0; k < line.count; ++k) sum += line.weights[k];
      for (int c = 0; c < 4; ++c) {
        double acc = 0;
        for (int64_t k = 0; k < line.count; ++k) {
          const unsigned char* p = &px[(static_cast<size_t>(y) * w + line.lo + k) * 4];
          // Here colour is scaled back to 0 to 255, hence the factor 255 in the final division:
          // colour 200 at alpha 51 is held as 40, and 40 * 255 / 51 = 200.
          double v = c == 3 ? p[3] : p[c] * p[3] / 255.0;
          acc += v * line.weights[k];
        }
        mid[(static_cast<size_t>(y) * ow + i) * 4 + c] = plane(sum != 0 ? acc / sum : acc);
      }
    }
  }
  Bytes out(static_cast<size_t>(ow) * oh * 4);
  for (uint32_t j = 0; j < oh; ++j) {
    LineWeights line;
    stretch_line_weights(ay, j, wy.data(), &line);
    double sum = 0;
    for (int64_t k = 0; k < line.count; ++k) sum += line.weights[k];
    for (uint32_t x = 0; x < ow; ++x) {
      double s[4];
      for (int c = 0; c < 4; ++c) {
        double acc = 0;
        for (int64_t k = 0; k < line.count; ++k) {
          acc += mid[(static_cast<size_t>(line.lo + k) * ow + x) * 4 + c] * line.weights[k];
        }
        s[c] = plane(sum != 0 ? acc / sum : acc);
      }
      unsigned char* o = &out[(static_cast<size_t>(j) * ow + x) * 4];
      const double a = std::min(255.0, std::max(0.0, floor(s[3] + 0.5)));
      o[3] = static_cast<unsigned char>(a);
      for (int c = 0; c < 3; ++c) {
        // Divides by the unclamped s[3], not by a. If alpha overshoots to 260, colour 200 is held
        // as about 203.9 and still comes back as 200; with planes set, alpha was already cut to
        // 255 and the result is 204.
        double v = a == 0 ? 0 : floor(s[c] * 255.0 / s[3] + 0.5);
        o[c] = static_cast<unsigned char>(std::min(255.0, std::max(0.0, v)));
      }
    }
  }
  return out;
}

TEST(ResizePremultiplied, OpaquePixelsKeepToTheDoubleReference) {
  struct Shape {
    uint32_t w, h, ow, oh;
  } shapes[] = {{640, 480, 256, 192}, {300, 500, 120, 200}, {1000, 90, 256, 23}, {64, 64, 50, 50}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      Bytes px = picture(s.w, s.h, seed);
      Bytes got = streamed(px, s.w, s.h, s.ow, s.oh, 1);
      Bytes want = double_reference(px, s.w, s.h, s.ow, s.oh, false);
      Bytes planes = double_reference(px, s.w, s.h, s.ow, s.oh, true);
      Bytes old = eight_bit_rule(px, s.w, s.h, s.ow, s.oh);
      double total = 0, old_total = 0, planes_total = 0;
      int worst = 0, old_worst = 0, planes_worst = 0;
      size_t n = 0;
      for (size_t i = 0; i < got.size(); i += 4) {
        // Only pixels opaque in both results count, so the tolerance says nothing about partly
        // transparent ones.
        if (got[i + 3] != 255 || want[i + 3] != 255) continue;
        for (int c = 0; c < 3; ++c) {
          int d = abs(got[i + c] - want[i + c]), od = abs(old[i + c] - want[i + c]);
          int pd = abs(got[i + c] - planes[i + c]);
          total += d;
          old_total += od;
          planes_total += pd;
          worst = std::max(worst, d);
          old_worst = std::max(old_worst, od);
          planes_worst = std::max(planes_worst, pd);
          ++n;
        }
      }
      // n counts channels, three for each pixel compared. It must be above zero before the means
      // below divide by it.
      ASSERT_GT(n, 0u);
      printf("%ux%u seed %u: mean %.3f max %d (8-bit rule: mean %.3f max %d; against the clamped "
             "planes: mean %.3f max %d)\n", s.w, s.h, seed, total / n, worst, old_total / n,
             old_worst, planes_total / n, planes_worst);
      EXPECT_LE(total / n, 0.5);
      EXPECT_LE(worst, 2);
    }
  }
}

double seconds_of(const std::function<void()>& f) {
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  f();
  clock_gettime(CLOCK_MONOTONIC, &b);
  // The nanosecond difference may be negative and the sum is still right: from 1.9 s to 2.1 s is 1
  // - 0.8 = 0.2.
  return (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
}

// A figure, printed: the rule's resize against the 8-bit rule's (the
// stretch's vector kernels, premultiply and divide included).
TEST(ResizePremultiplied, CostAgainstTheEightBitRule) {
  const uint32_t w = 2400, h = 1600, ow = 256, oh = 171;
  Bytes px = picture(w, h, 5);
  double fresh = 1e9, old = 1e9;
  for (int round = 0; round < 3; ++round) {
    // The fastest of three alternating rounds is kept, to damp interference from other work on the
    // machine. No limit is asserted on the times, so a slow machine cannot fail the test.
    fresh = std::min(fresh, seconds_of([&] { streamed(px, w, h, ow, oh, 1); }));
    old = std::min(old, seconds_of([&] { eight_bit_rule(px, w, h, ow, oh); }));
  }
  printf("2400 x 1600 RGBA to 256 x 171: premultiplied rule %.1f ms, 8-bit rule %.1f ms\n",
         fresh * 1e3, old * 1e3);
}

}  // namespace
