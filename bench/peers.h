// The peer libraries, each called as a black box on one thread.
#ifndef BRIMSEL_BENCH_PEERS_H
#define BRIMSEL_BENCH_PEERS_H

#include "bench_io.h"

// One-time setup: one thread for OpenCV, libvips and ImageMagick, no
// operation cache in libvips.
bool peers_init(const char* argv0);

// Each resizes in to out_w x out_h into a freshly allocated *out.
bool opencv_resize(const BenchImage& in, int out_w, int out_h, int interpolation, BenchImage* out);
// kernel is a VipsKernel; gap < 0 keeps libvips' default reduce-on-shrink.
bool vips_resize_image(const BenchImage& in, int out_w, int out_h, int kernel, double gap,
                       BenchImage* out);
bool vips_default_resize(const BenchImage& in, int out_w, int out_h, BenchImage* out);
// filter is an stbir_filter.
bool stb_resize(const BenchImage& in, int out_w, int out_h, int filter, BenchImage* out);
// filter is an ImageMagick FilterTypes; the buffer goes in and comes out.
bool magick_resize(const BenchImage& in, int out_w, int out_h, int filter, BenchImage* out);

// Preview roads: decode a JPEG for a target box, resize to out_w x out_h,
// write a PNG, in each library's usual way.
bool opencv_preview(const char* jpeg, int reduce, int out_w, int out_h, const char* png);
bool vips_preview(const char* jpeg, int box, const char* png);

// Thumbnails into memory, for a box of box x box: libvips' thumbnail
// (shrink-on-load, its own resampler, orientation, colour to sRGB), and
// OpenCV's imread reduced by `reduce` (1, 2, 4 or 8; EXIF orientation applied)
// then an area resize to out_w x out_h.
bool vips_thumbnail_memory(const char* path, int box);
bool opencv_thumbnail(const char* path, int reduce, int out_w, int out_h);

int opencv_interp_area();
int opencv_interp_cubic();
int opencv_interp_linear();
int opencv_interp_lanczos4();
int vips_kernel_lanczos3();
int vips_kernel_cubic();
int vips_kernel_linear();
int stb_filter_default();
int stb_filter_catmullrom();
int stb_filter_triangle();
int magick_filter_lanczos();
int magick_filter_catrom();
int magick_filter_triangle();

#endif
