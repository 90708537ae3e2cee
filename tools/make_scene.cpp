// Renders the synthetic test scene that the preview runs on when given no image.
//
//   make_scene OUT.jpg [WIDTH HEIGHT]
//
// A sky gradient, a sun, layered hills, a striped field, a colour checker and
// a fan of fine lines (which shows aliasing when a preview is made badly).
// Deterministic: the same size always gives the same bytes.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <jpeglib.h>

namespace {

unsigned char clamp_byte(double v) {
  if (v < 0) return 0;
  if (v > 255) return 255;
  return static_cast<unsigned char>(v + 0.5);
}

void render(unsigned char* px, int w, int h) {
  const double pi = 3.14159265358979323846;
  unsigned rng = 12345u;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
      // Sky.
      double r = 90 + 100 * v, g = 150 + 70 * v, b = 235 - 20 * v;
      // Sun.
      double dx = u - 0.78, dy = (v - 0.22) * h / w;
      double d = sqrt(dx * dx + dy * dy);
      if (d < 0.07) { r = 255; g = 236; b = 150; }
      else if (d < 0.11) { double t = (d - 0.07) / 0.04; r += (255 - r) * (1 - t) * 0.6; g += (236 - g) * (1 - t) * 0.6; }
      // Hills, back to front.
      double hill1 = 0.55 + 0.06 * sin(u * 2 * pi * 1.3 + 0.4) + 0.03 * sin(u * 2 * pi * 4.1);
      double hill2 = 0.66 + 0.05 * sin(u * 2 * pi * 0.9 + 2.0) + 0.02 * sin(u * 2 * pi * 7.3);
      if (v > hill1) { r = 70; g = 110 + 30 * (v - hill1) * 4; b = 90; }
      if (v > hill2) { r = 40; g = 120; b = 50; }
      // Striped field with perspective.
      if (v > 0.78) {
        double depth = (v - 0.78) / 0.22;
        double stripe = sin((u - 0.5) / (0.05 + depth) * 2 * pi * 6);
        r = 60 + 40 * stripe * depth; g = 150 + 40 * stripe; b = 40;
      }
      // Colour checker, 6 x 3 patches.
      if (u > 0.05 && u < 0.35 && v > 0.05 && v < 0.2) {
        int cx = static_cast<int>((u - 0.05) / 0.05), cy = static_cast<int>((v - 0.05) / 0.05);
        static const unsigned char patches[18][3] = {
            {115, 82, 68}, {194, 150, 130}, {98, 122, 157}, {87, 108, 67}, {133, 128, 177}, {103, 189, 170},
            {214, 126, 44}, {80, 91, 166}, {193, 90, 99}, {94, 60, 108}, {157, 188, 64}, {224, 163, 46},
            {56, 61, 150}, {70, 148, 73}, {175, 54, 60}, {231, 199, 31}, {187, 86, 149}, {8, 133, 161}};
        const unsigned char* p = patches[(cy % 3) * 6 + (cx % 6)];
        r = p[0]; g = p[1]; b = p[2];
      }
      // Fan of fine black and white lines.
      double fx = u - 0.5, fy = (v - 0.95) * h / w;
      double fr = sqrt(fx * fx + fy * fy);
      if (fr > 0.12 && fr < 0.3 && fy < 0 && fabs(fx) < 0.25) {
        double angle = atan2(fx, -fy);
        double line = cos(angle * 180);
        double c = line > 0 ? 250 : 10;
        r = g = b = c;
      }
      // Mild sensor-like noise.
      rng = rng * 1664525u + 1013904223u;
      double n = static_cast<double>((rng >> 24) & 0xff) / 255.0 * 6 - 3;
      unsigned char* o = px + (static_cast<size_t>(y) * w + x) * 3;
      o[0] = clamp_byte(r + n); o[1] = clamp_byte(g + n); o[2] = clamp_byte(b + n);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    fprintf(stderr, "usage: make_scene OUT.jpg [WIDTH HEIGHT]\n");
    return 2;
  }
  int w = argc == 4 ? atoi(argv[2]) : 2400;
  int h = argc == 4 ? atoi(argv[3]) : 1600;
  if (w < 1 || h < 1 || w > 20000 || h > 20000) {
    fprintf(stderr, "make_scene: size out of range\n");
    return 2;
  }
  unsigned char* px = static_cast<unsigned char*>(malloc(static_cast<size_t>(w) * h * 3));
  if (px == NULL) return 1;
  render(px, w, h);
  FILE* f = fopen(argv[1], "wb");
  if (f == NULL) {
    fprintf(stderr, "make_scene: cannot write %s\n", argv[1]);
    free(px);
    return 1;
  }
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 92, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = px + static_cast<size_t>(c.next_scanline) * w * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  fclose(f);
  free(px);
  return 0;
}
