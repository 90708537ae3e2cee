// OpenCV, libvips, stb_image_resize and ImageMagick behind plain functions.
#include "peers.h"

#include <stdlib.h>
#include <string.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vips/vips.h>
#include <wand/MagickWand.h>

#include <stb_image_resize.h>

// Call once before the other functions here, which rely on these process-wide settings for their
// single-threaded runs. With the libvips operation cache at zero, repeating an identical resize
// computes it again instead of returning a stored result.
bool peers_init(const char* argv0) {
  cv::setNumThreads(1);
  if (VIPS_INIT(argv0)) return false;
  vips_concurrency_set(1);
  vips_cache_set_max(0);
  MagickWandGenesis();
  SetMagickResourceLimit(ThreadResource, 1);
  return true;
}

namespace {

// Covers 8-bit pixels only; a count other than 1 or 3 is treated as 4.
int cv_type(int channels) {
  return channels == 1 ? CV_8UC1 : channels == 3 ? CV_8UC3 : CV_8UC4;
}

// libvips evaluates lazily, so the pixels are computed here, during the write to memory. The
// result is copied into a malloc block because libvips' buffer must go back through g_free. The
// caller keeps its reference to img.
bool take_vips(VipsImage* img, BenchImage* out) {
  size_t size = 0;
  void* mem = vips_image_write_to_memory(img, &size);
  if (!mem) return false;
  out->width = vips_image_get_width(img);
  out->height = vips_image_get_height(img);
  out->channels = vips_image_get_bands(img);
  out->data = static_cast<unsigned char*>(malloc(size));
  if (out->data) memcpy(out->data, mem, size);
  g_free(mem);
  return out->data != nullptr;
}

}  // namespace

bool opencv_resize(const BenchImage& in, int out_w, int out_h, int interpolation, BenchImage* out) {
  cv::Mat src(in.height, in.width, cv_type(in.channels), in.data);
  if (!bench_image_alloc(out, out_w, out_h, in.channels)) return false;
  // Wraps the output buffer without copying, so OpenCV writes straight into it.
  cv::Mat dst(out_h, out_w, cv_type(in.channels), out->data);
  cv::resize(src, dst, cv::Size(out_w, out_h), 0, 0, interpolation);
  // cv::resize reallocates a destination whose size or type does not match; an unchanged pointer
  // shows that the result landed in out.
  return dst.data == out->data;
}

bool vips_resize_image(const BenchImage& in, int out_w, int out_h, int kernel, double gap,
                       BenchImage* out) {
  // The pixels are borrowed, not copied, so in.data must stay valid until take_vips has run the
  // pipeline.
  VipsImage* src = vips_image_new_from_memory(in.data, in.size(), in.width, in.height,
                                              in.channels, VIPS_FORMAT_UCHAR);
  if (!src) return false;
  VipsImage* dst = nullptr;
  double hs = static_cast<double>(out_w) / in.width, vs = static_cast<double>(out_h) / in.height;
  // Two calls, because leaving "gap" out of the argument list is what keeps the library's default.
  int rc = gap < 0
      ? vips_resize(src, &dst, hs, "vscale", vs, "kernel", static_cast<VipsKernel>(kernel), NULL)
      : vips_resize(src, &dst, hs, "vscale", vs, "kernel", static_cast<VipsKernel>(kernel),
                    "gap", gap, NULL);
  // dst holds its own reference to its input, so src can be released before the pixels are
  // computed.
  g_object_unref(src);
  if (rc) return false;
  // libvips is given scales, not sizes, and rounds the dimensions itself, so the result is checked
  // against the request.
  bool ok = take_vips(dst, out) && out->width == out_w && out->height == out_h;
  g_object_unref(dst);
  return ok;
}

// Same path as vips_resize_image, but with neither kernel nor gap passed, leaving both choices to
// libvips.
bool vips_default_resize(const BenchImage& in, int out_w, int out_h, BenchImage* out) {
  VipsImage* src = vips_image_new_from_memory(in.data, in.size(), in.width, in.height,
                                              in.channels, VIPS_FORMAT_UCHAR);
  if (!src) return false;
  VipsImage* dst = nullptr;
  double hs = static_cast<double>(out_w) / in.width, vs = static_cast<double>(out_h) / in.height;
  int rc = vips_resize(src, &dst, hs, "vscale", vs, NULL);
  g_object_unref(src);
  if (rc) return false;
  bool ok = take_vips(dst, out) && out->width == out_w && out->height == out_h;
  g_object_unref(dst);
  return ok;
}

bool stb_resize(const BenchImage& in, int out_w, int out_h, int filter, BenchImage* out) {
  if (!bench_image_alloc(out, out_w, out_h, in.channels)) return false;
  // Strides of 0 mean tightly packed rows. With four channels, index 3 is alpha and colours are
  // weighted by it; the linear colour space filters byte values without sRGB conversion.
  return stbir_resize_uint8_generic(in.data, in.width, in.height, 0, out->data, out_w, out_h, 0,
                                    in.channels, in.channels == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE,
                                    0, STBIR_EDGE_CLAMP, static_cast<stbir_filter>(filter),
                                    STBIR_COLORSPACE_LINEAR, nullptr) == 1;
}

bool magick_resize(const BenchImage& in, int out_w, int out_h, int filter, BenchImage* out) {
  const char* map = in.channels == 1 ? "I" : in.channels == 3 ? "RGB" : "RGBA";
  MagickWand* wand = NewMagickWand();
  // One map string describes both import and export, so channel order survives the round trip. A
  // failing step skips the rest, and the wand is still destroyed.
  bool ok = MagickConstituteImage(wand, in.width, in.height, map, CharPixel, in.data) &&
            MagickResizeImage(wand, out_w, out_h, static_cast<FilterTypes>(filter), 1.0) &&
            bench_image_alloc(out, out_w, out_h, in.channels) &&
            MagickExportImagePixels(wand, 0, 0, out_w, out_h, map, CharPixel, out->data);
  DestroyMagickWand(wand);
  return ok;
}

namespace {

// The decoder's own reduction by 2, 4 or 8 (EXIF orientation applied), then
// an area resize.
bool opencv_reduced_area(const char* path, int reduce, int out_w, int out_h, cv::Mat* small) {
  // A reduce value other than 2, 4 or 8 decodes at full size.
  int flag = reduce == 8 ? cv::IMREAD_REDUCED_COLOR_8
           : reduce == 4 ? cv::IMREAD_REDUCED_COLOR_4
           : reduce == 2 ? cv::IMREAD_REDUCED_COLOR_2 : cv::IMREAD_COLOR;
  cv::Mat img = cv::imread(path, flag);
  if (img.empty()) return false;
  cv::resize(img, *small, cv::Size(out_w, out_h), 0, 0, cv::INTER_AREA);
  return !small->empty();
}

}  // namespace

// imread yields BGR and imwrite expects it, so no channel swap is needed.
bool opencv_preview(const char* jpeg, int reduce, int out_w, int out_h, const char* png) {
  cv::Mat small;
  return opencv_reduced_area(jpeg, reduce, out_w, out_h, &small) && cv::imwrite(png, small);
}

// The box bounds both sides and the aspect ratio is kept, so one side may come out shorter.
// Decoding and resizing run as vips_pngsave pulls pixels, which is why thumb is released only
// afterwards.
bool vips_preview(const char* jpeg, int box, const char* png) {
  VipsImage* thumb = nullptr;
  if (vips_thumbnail(jpeg, &thumb, box, "height", box, NULL)) return false;
  int rc = vips_pngsave(thumb, png, NULL);
  g_object_unref(thumb);
  return rc == 0;
}

bool vips_thumbnail_memory(const char* path, int box) {
  VipsImage* thumb = nullptr;
  if (vips_thumbnail(path, &thumb, box, "height", box, NULL)) return false;
  size_t size = 0;
  // Forces the lazy pipeline to produce every pixel; without this the thumbnail would not be fully
  // computed. The buffer is then discarded.
  void* mem = vips_image_write_to_memory(thumb, &size);
  g_object_unref(thumb);
  if (!mem) return false;
  g_free(mem);
  return true;
}

bool opencv_thumbnail(const char* path, int reduce, int out_w, int out_h) {
  cv::Mat small;
  return opencv_reduced_area(path, reduce, out_w, out_h, &small);
}

// These accessors hand out library constants as plain ints, so callers need only peers.h and none
// of the libraries' headers.
int opencv_interp_area() { return cv::INTER_AREA; }
int opencv_interp_cubic() { return cv::INTER_CUBIC; }
int opencv_interp_linear() { return cv::INTER_LINEAR; }
int opencv_interp_lanczos4() { return cv::INTER_LANCZOS4; }
int vips_kernel_lanczos3() { return VIPS_KERNEL_LANCZOS3; }
int vips_kernel_cubic() { return VIPS_KERNEL_CUBIC; }
int vips_kernel_linear() { return VIPS_KERNEL_LINEAR; }
int stb_filter_default() { return STBIR_FILTER_DEFAULT; }
int stb_filter_catmullrom() { return STBIR_FILTER_CATMULLROM; }
int stb_filter_triangle() { return STBIR_FILTER_TRIANGLE; }
int magick_filter_lanczos() { return LanczosFilter; }
int magick_filter_catrom() { return CatromFilter; }
int magick_filter_triangle() { return TriangleFilter; }
