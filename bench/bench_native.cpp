// Native benchmark: the module's stretch and resize, the peers on the same
// workloads, the codec floors, and the multiply-add peak.
//
//   brimsel_bench --inputs=DIR [Google Benchmark flags]
//
// DIR holds the files make_inputs writes. Times are wall-clock: libvips works
// on a thread of its own even when limited to one.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_io.h"
#include "imaging.h"
#include "jpeg_loader.h"
#include "resize.h"
#include "peak.h"
#include "peers.h"

namespace {

std::string g_inputs = "inputs";
std::string g_scratch = "/tmp";

enum Source { kPhoto, kSmall, kGrey, kMid, kSourceCount };
const char* const kSourceFiles[kSourceCount] = {"photo_6000x4000.jpg", "rgb_600x400.png",
                                                "grey_4000x4000.png", "rgb_1500x1000.png"};
BenchImage g_sources[kSourceCount];

const BenchImage& source(Source s) {
  BenchImage& im = g_sources[s];
  if (!im.data) {
    std::string path = g_inputs + "/" + kSourceFiles[s];
    bool ok = s == kPhoto ? floor_load_jpeg(path.c_str(), 0, 0, &im)
                          : floor_load_png(path.c_str(), &im);
    if (!ok) {
      fprintf(stderr, "brimsel_bench: cannot read %s (run make_inputs first)\n", path.c_str());
      exit(1);
    }
  }
  return im;
}

std::string input_path(Source s) { return g_inputs + "/" + kSourceFiles[s]; }

struct Workload {
  const char* name;
  Source src;
  int width, height;
  uint32_t filter;
};

const Workload kWorkloads[] = {
    {"a", kPhoto, 600, 400, 1},
    {"b", kPhoto, 4500, 3000, 1},
    {"c", kSmall, 2400, 1600, 3},
    {"d", kGrey, 1000, 1000, 2},
};

const float kSupport[4] = {0.5f, 3.0f, 1.0f, 2.0f};

// Window entries of one pass summed over its output lines, with the window
// arithmetic of the stretch: each entry is one multiply-add per sample.
uint64_t pass_taps(uint32_t in_size, uint32_t out_size, uint32_t filter) {
  float scale = static_cast<float>(in_size) / static_cast<float>(out_size);
  float filterscale = scale < 1.0f ? 1.0f : scale;
  float support = scale < 1.0f ? 0.5f * filterscale : kSupport[filter] * filterscale;
  uint64_t taps = 0;
  for (uint32_t i = 0; i < out_size; ++i) {
    float center = static_cast<float>((i + 0.5) * static_cast<double>(scale));
    float lo = floorf(center - support), hi = ceilf(center + support);
    if (lo < 0) lo = 0;
    if (hi > static_cast<float>(in_size)) hi = static_cast<float>(in_size);
    if (hi > lo) taps += static_cast<uint64_t>(static_cast<int>(hi) - static_cast<int>(lo));
  }
  return taps;
}

bool width_first(int in_w, int in_h, int out_w, int out_h) {
  return static_cast<uint64_t>(in_w) * out_h >= static_cast<uint64_t>(out_w) * in_h;
}

uint64_t multiply_adds(const BenchImage& in, int out_w, int out_h, uint32_t filter) {
  uint64_t c = in.channels;
  uint64_t h = pass_taps(in.width, out_w, filter), v = pass_taps(in.height, out_h, filter);
  if (width_first(in.width, in.height, out_w, out_h))
    return h * in.height * c + v * out_w * c;
  return v * in.width * c + h * out_h * c;
}

const char* mode_of(int channels) {
  return channels == 1 ? "L" : channels == 3 ? "RGB" : "RGBA";
}

// The raster core's resize, as resize_image runs it.
bool module_resize(const BenchImage& in, int out_w, int out_h, uint32_t filter) {
  ResizeResult result;
  if (!resize_pixels(mode_of(in.channels), in.data, in.width, in.height, out_w, out_h, filter,
                     &result)) {
    return false;
  }
  benchmark::DoNotOptimize(result.data);
  free(result.data);
  return true;
}

void set_rate(benchmark::State& state, uint64_t mas) {
  state.counters["MA"] = static_cast<double>(mas);
  state.counters["MA_per_s"] = benchmark::Counter(static_cast<double>(mas),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

void bm_module_resize(benchmark::State& state, const Workload* w) {
  const BenchImage& in = source(w->src);
  for (auto _ : state)
    if (!module_resize(in, w->width, w->height, w->filter)) {
      state.SkipWithError("resize failed");
      break;
    }
  set_rate(state, multiply_adds(in, w->width, w->height, w->filter));
}

// One pass alone, records made outside the timing: first = the first pass of
// the resize, else the second.
void bm_module_stretch(benchmark::State& state, const Workload* w, bool first) {
  const BenchImage& in = source(w->src);
  const char* mode = mode_of(in.channels);
  bool wf = width_first(in.width, in.height, w->width, w->height);
  int mid_w = wf ? w->width : in.width, mid_h = wf ? in.height : w->height;
  Imaging src = ImagingNewWithData(mode, in.width, in.height, in.data);
  Imaging mid = ImagingNew(mode, mid_w, mid_h);
  Imaging out = ImagingNew(mode, w->width, w->height);
  if (!src || !mid || !out || !ImagingStretch(mid, src, w->filter)) {
    state.SkipWithError("setup failed");
  } else {
    Imaging pass_out = first ? mid : out, pass_in = first ? src : mid;
    for (auto _ : state)
      if (!ImagingStretch(pass_out, pass_in, w->filter)) {
        state.SkipWithError("stretch failed");
        break;
      }
    bool horizontal = pass_out->height == pass_in->height;
    uint64_t taps = horizontal ? pass_taps(pass_in->width, pass_out->width, w->filter)
                               : pass_taps(pass_in->height, pass_out->height, w->filter);
    uint64_t lines_samples = horizontal ? static_cast<uint64_t>(pass_out->height) * in.channels
                                        : static_cast<uint64_t>(pass_out->width) * in.channels;
    set_rate(state, taps * lines_samples);
  }
  if (out) ImagingDelete(out);
  if (mid) ImagingDelete(mid);
  if (src) ImagingDeleteNotData(src);
}

template <typename Fn>
void bm_peer(benchmark::State& state, const Workload* w, Fn fn) {
  const BenchImage& in = source(w->src);
  for (auto _ : state) {
    BenchImage out;
    if (!fn(in, w->width, w->height, &out)) {
      state.SkipWithError("peer failed");
      bench_image_free(&out);
      break;
    }
    benchmark::DoNotOptimize(out.data);
    bench_image_free(&out);
  }
  set_rate(state, multiply_adds(in, w->width, w->height, w->filter));
}

void bm_peak(benchmark::State& state) {
  const long n = 1 << 20;
  for (auto _ : state) benchmark::DoNotOptimize(peak_multiply_adds(n));
  state.counters["MA_per_s"] = benchmark::Counter(
      static_cast<double>(n) * peak_multiply_adds_per_iteration(),
      benchmark::Counter::kIsIterationInvariantRate);
}

void bm_floor_jpeg(benchmark::State& state, int target) {
  std::string path = input_path(kPhoto);
  for (auto _ : state) {
    BenchImage im;
    if (!floor_load_jpeg(path.c_str(), target, target, &im)) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(im.data);
    bench_image_free(&im);
  }
}

// The module's JPEG core (it prints its size lines on stdout).
void bm_module_jpeg(benchmark::State& state, int target) {
  std::string path = input_path(kPhoto);
  for (auto _ : state) {
    JpegImage im;
    if (jpeg_load_file(path.c_str(), target, target, &im) != JPEG_LOAD_OK) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(im.data);
    free(im.data);
  }
}

void bm_floor_png_load(benchmark::State& state) {
  std::string path = g_inputs + "/photo_3000x2000.png";
  for (auto _ : state) {
    BenchImage im;
    if (!floor_load_png(path.c_str(), &im)) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(im.data);
    bench_image_free(&im);
  }
}

void bm_floor_png_save(benchmark::State& state) {
  const BenchImage& im = source(kMid);
  std::string path = g_scratch + "/brimsel_bench_floor.png";
  for (auto _ : state)
    if (!floor_save_png(path.c_str(), im)) {
      state.SkipWithError("encode failed");
      break;
    }
  remove(path.c_str());
}

void bm_preview(benchmark::State& state, int peer) {
  std::string jpeg = input_path(kPhoto);
  std::string png = g_scratch + (peer == 0 ? "/brimsel_bench_cv.png" : "/brimsel_bench_vips.png");
  for (auto _ : state) {
    bool ok = peer == 0 ? opencv_preview(jpeg.c_str(), 8, 256, 171, png.c_str())
                        : vips_preview(jpeg.c_str(), 256, png.c_str());
    if (!ok) {
      state.SkipWithError("preview failed");
      break;
    }
  }
  remove(png.c_str());
}

void register_all() {
  using benchmark::RegisterBenchmark;
  auto reg = [](const std::string& name, auto fn) {
    return RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  reg("peak/avx_mul_add", bm_peak);
  for (const Workload& w : kWorkloads) {
    const Workload* wp = &w;
    std::string base = std::string("resize/") + w.name + "/";
    reg(base + "module", [wp](benchmark::State& s) { bm_module_resize(s, wp); });
    reg(std::string("stretch/") + w.name + "/first", [wp](benchmark::State& s) { bm_module_stretch(s, wp, true); });
    reg(std::string("stretch/") + w.name + "/second", [wp](benchmark::State& s) { bm_module_stretch(s, wp, false); });

    struct Cv { const char* name; int interp; };
    Cv cvs[3];
    int ncv = 0;
    int vips_kernel = vips_kernel_lanczos3(), stb_filter = stb_filter_default(), magick = magick_filter_lanczos();
    if (w.filter == 1) {
      cvs[ncv++] = {"area", opencv_interp_area()};
      cvs[ncv++] = {"cubic", opencv_interp_cubic()};
      cvs[ncv++] = {"lanczos4", opencv_interp_lanczos4()};
    } else if (w.filter == 3) {
      cvs[ncv++] = {"cubic", opencv_interp_cubic()};
      vips_kernel = vips_kernel_cubic();
      stb_filter = stb_filter_catmullrom();
      magick = magick_filter_catrom();
    } else {
      cvs[ncv++] = {"area", opencv_interp_area()};
      cvs[ncv++] = {"linear", opencv_interp_linear()};
      vips_kernel = vips_kernel_linear();
      stb_filter = stb_filter_triangle();
      magick = magick_filter_triangle();
    }
    for (int k = 0; k < ncv; ++k) {
      int interp = cvs[k].interp;
      reg(base + "opencv_" + cvs[k].name, [wp, interp](benchmark::State& s) {
        bm_peer(s, wp, [interp](const BenchImage& in, int ow, int oh, BenchImage* out) {
          return opencv_resize(in, ow, oh, interp, out);
        });
      });
    }
    const char* kname = w.filter == 1 ? "lanczos3" : w.filter == 3 ? "cubic" : "linear";
    reg(base + "vips_" + kname + "_nogap", [wp, vips_kernel](benchmark::State& s) {
      bm_peer(s, wp, [vips_kernel](const BenchImage& in, int ow, int oh, BenchImage* out) {
        return vips_resize_image(in, ow, oh, vips_kernel, 0.0, out);
      });
    });
    reg(base + "vips_default", [wp](benchmark::State& s) { bm_peer(s, wp, vips_default_resize); });
    reg(base + "stb_" + (w.filter == 1 ? "default" : w.filter == 3 ? "catmullrom" : "triangle"),
        [wp, stb_filter](benchmark::State& s) {
          bm_peer(s, wp, [stb_filter](const BenchImage& in, int ow, int oh, BenchImage* out) {
            return stb_resize(in, ow, oh, stb_filter, out);
          });
        });
    reg(base + "magick_" + (w.filter == 1 ? "lanczos" : w.filter == 3 ? "catrom" : "triangle"),
        [wp, magick](benchmark::State& s) {
          bm_peer(s, wp, [magick](const BenchImage& in, int ow, int oh, BenchImage* out) {
            return magick_resize(in, ow, oh, magick, out);
          });
        })->Iterations(1);
  }
  reg("preview/opencv", [](benchmark::State& s) { bm_preview(s, 0); });
  reg("preview/vips", [](benchmark::State& s) { bm_preview(s, 1); });
  reg("floor/jpeg_full", [](benchmark::State& s) { bm_floor_jpeg(s, 0); });
  reg("floor/jpeg_preview", [](benchmark::State& s) { bm_floor_jpeg(s, 256); });
  reg("floor/png_load", bm_floor_png_load);
  reg("core/jpeg_full", [](benchmark::State& s) { bm_module_jpeg(s, 0); });
  reg("core/jpeg_preview", [](benchmark::State& s) { bm_module_jpeg(s, 256); });
  reg("floor/png_save", bm_floor_png_save);
  // The peak again at the end: the higher of the two counts, since another
  // process on the same core lowers it.
  reg("peak/avx_mul_add_end", bm_peak);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "--inputs=", 9) == 0) g_inputs = argv[i] + 9;
    else if (strncmp(argv[i], "--scratch=", 10) == 0) g_scratch = argv[i] + 10;
    else args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  if (!peers_init(argv[0])) {
    fprintf(stderr, "brimsel_bench: libvips did not start\n");
    return 1;
  }
  register_all();
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (BenchImage& im : g_sources) bench_image_free(&im);
  return 0;
}
