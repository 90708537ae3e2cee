// Makes the benchmark's inputs from a real photograph (a Debian wallpaper):
//
//   make_inputs SOURCE.jpg OUTDIR
//
// The source is cropped to 3:2, enlarged to 6000 x 4000 with a bilinear
// interpolation and given a faint deterministic grain, so that the large
// image has the fine detail of a full-resolution camera picture rather than
// the smoothness of an enlargement (JPEG decoding and PNG coding costs depend
// on it). Written as OUTDIR/photo_6000x4000.jpg (quality 90), and box-reduced
// to the PNG inputs of the other workloads. Deterministic.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bench_io.h"

namespace {

// Maps each output pixel centre back into the crop window at x0, y_off and blends the four nearest
// source pixels, then adds grain. Neighbours are clamped to the crop, not the whole source, so
// nothing outside the 3:2 window bleeds in.
bool enlarge(const BenchImage& src, int x0, int y_off, int crop_w, int crop_h, BenchImage* out) {
  const int w = 6000, h = 4000, c = src.channels;
  if (!bench_image_alloc(out, w, h, c)) return false;
  unsigned rng = 20261222u;
  for (int y = 0; y < h; ++y) {
    // Half-pixel centres keep the picture from shifting. With crop_h 2000, row 0 gives sy = -0.25,
    // so y0 = -1 and fy = 0.75; both neighbours clamp to row 0 and the weights still sum to 1.
    double sy = (y + 0.5) * crop_h / h - 0.5;
    int y0 = static_cast<int>(floor(sy));
    double fy = sy - y0;
    int ya = (y0 < 0 ? 0 : y0) + y_off, yb = (y0 + 1 >= crop_h ? crop_h - 1 : y0 + 1) + y_off;
    for (int x = 0; x < w; ++x) {
      double sx = (x + 0.5) * crop_w / w - 0.5;
      int xi = static_cast<int>(floor(sx));
      double fx = sx - xi;
      int xa = xi < 0 ? 0 : xi, xb = xi + 1 >= crop_w ? crop_w - 1 : xi + 1;
      xa += x0;
      xb += x0;
      // Advanced once per pixel in raster order, with unsigned wraparound, so changing the loop
      // order changes the image. The top byte gives grain from -5 to +5, shared by the channels so
      // that it alters brightness rather than hue.
      rng = rng * 1664525u + 1013904223u;
      double grain = ((rng >> 24) / 255.0 - 0.5) * 10.0;
      for (int k = 0; k < c; ++k) {
        const unsigned char* ra = src.data + (static_cast<size_t>(ya) * src.width) * c;
        const unsigned char* rb = src.data + (static_cast<size_t>(yb) * src.width) * c;
        double top = ra[xa * c + k] * (1 - fx) + ra[xb * c + k] * fx;
        double bot = rb[xa * c + k] * (1 - fx) + rb[xb * c + k] * fx;
        double v = top * (1 - fy) + bot * fy + grain;
        out->data[(static_cast<size_t>(y) * w + x) * c + k] =
            static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5);
      }
    }
  }
  return true;
}

// Averages factor x factor blocks; a remainder at the right or bottom edge would be dropped, but
// 6000 x 4000 divides exactly by 2, 4 and 10.
bool box_reduce(const BenchImage& src, int factor, BenchImage* out) {
  int w = src.width / factor, h = src.height / factor, c = src.channels;
  if (!bench_image_alloc(out, w, h, c)) return false;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < c; ++k) {
        unsigned sum = 0;
        for (int dy = 0; dy < factor; ++dy)
          for (int dx = 0; dx < factor; ++dx)
            sum += src.data[((static_cast<size_t>(y) * factor + dy) * src.width + x * factor + dx) * c + k];
        // Adding half the divisor rounds to nearest: at factor 2 a sum of 10 gives (10 + 2) / 4 =
        // 3.
        out->data[(static_cast<size_t>(y) * w + x) * c + k] =
            static_cast<unsigned char>((sum + factor * factor / 2) / (factor * factor));
      }
  return true;
}

// Needs three-channel input at least side pixels each way. For 6000 x 4000 and side 4000 the
// square starts at x0 = 1000, y0 = 0.
bool grey_square(const BenchImage& src, int side, BenchImage* out) {
  if (!bench_image_alloc(out, side, side, 1)) return false;
  int x0 = (src.width - side) / 2, y0 = (src.height - side) / 2;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const unsigned char* p = src.data + ((static_cast<size_t>(y + y0)) * src.width + x + x0) * 3;
      // The weights sum to 256, so white stays 255: (255 * 256 + 128) >> 8.
      out->data[static_cast<size_t>(y) * side + x] =
          static_cast<unsigned char>((77 * p[0] + 150 * p[1] + 29 * p[2] + 128) >> 8);
    }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: make_inputs SOURCE.jpg OUTDIR\n");
    return 2;
  }
  std::string dir = argv[2];
  BenchImage src, big, half, quarter, tenth, grey;
  if (!floor_load_jpeg(argv[1], 0, 0, &src) || src.channels != 3) {
    fprintf(stderr, "make_inputs: cannot read %s as an RGB JPEG\n", argv[1]);
    return 1;
  }
  // Centre crop to 3:2.
  int crop_w = src.width, crop_h = src.height;
  // Cross-multiplied to compare ratios in integers: 3840 x 2160 gives 7680 > 6480, so the width
  // becomes 3240 and the left offset 300.
  if (crop_w * 2 > crop_h * 3) crop_w = crop_h * 3 / 2;
  else crop_h = crop_w * 2 / 3;
  // Each reduction reads big in memory, so the PNGs carry no loss from the JPEG just written. The
  // first failure skips the remaining steps.
  bool ok = enlarge(src, (src.width - crop_w) / 2, (src.height - crop_h) / 2, crop_w, crop_h, &big) &&
            write_jpeg((dir + "/photo_6000x4000.jpg").c_str(), big, 90) &&
            box_reduce(big, 2, &half) &&
            floor_save_png((dir + "/photo_3000x2000.png").c_str(), half) &&
            box_reduce(big, 4, &quarter) &&
            floor_save_png((dir + "/rgb_1500x1000.png").c_str(), quarter) &&
            box_reduce(big, 10, &tenth) &&
            floor_save_png((dir + "/rgb_600x400.png").c_str(), tenth) &&
            grey_square(big, 4000, &grey) &&
            floor_save_png((dir + "/grey_4000x4000.png").c_str(), grey);
  if (!ok) {
    fprintf(stderr, "make_inputs: failed writing into %s\n", argv[2]);
    return 1;
  }
  for (BenchImage* im : {&src, &big, &half, &quarter, &tenth, &grey}) bench_image_free(im);
  return 0;
}
