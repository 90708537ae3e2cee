// Native benchmark: the module's cores against the peers on the same
// workloads, run in pairs so that the ratios hold still on a shared machine.
//
//   brimsel_bench --inputs=DIR [--scratch=DIR] [--repetitions=N] [--filter=REGEX]
//                 [--min-sample-ms=MS] [--threads=N] [--out=FILE] [--corpus=DIR]
//
// --corpus names a directory of scripts/bench_corpus.sh: the thumbnail road
// runs over its files.
//
// DIR holds the files make_inputs writes. Each workload is a group: the
// module's row and its peers' rows. In every repetition the group's rows run
// back to back (in an order that turns by one row each repetition), each for
// enough calls to last about MS milliseconds, after the core clock has been
// measured; a core slowed by another job then slows both sides of a ratio.
// Reported per row: the median time over the repetitions; per peer: the
// median and range of the per-repetition ratios module / peer; for the
// resizes: the rate of multiply-adds against the model peak at the clock of
// the same repetition. Then the heap each resize takes beyond its input and
// output blocks, and four threads on four images against one thread.
// Times are wall-clock: libvips works on a thread of its own even when
// limited to one. The table goes to stdout (the JPEG core's size lines are
// sent to /dev/null); --out writes everything as JSON.
#include <fcntl.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "alloc_trace.h"
#include "bench_io.h"
#include "raster/imaging.h"
#include "codecs/jpeg_loader.h"
#include "peak.h"
#include "peers.h"
#include "codecs/png_loader.h"
#include "codecs/png_writer.h"
#include "raster/resize.h"
#include "road/thumbnail.h"

namespace {

FILE* g_report = stdout;
std::string g_inputs = "inputs";
std::string g_scratch = "/tmp";
int g_threads = 4;

double now() { return bench_now(); }
double median(std::vector<double> v) { return bench_median(std::move(v)); }

struct Stat {
  double median = NAN, low = NAN, high = NAN;
};

Stat stat_of(const std::vector<double>& v) {
  Stat s;
  if (v.empty()) return s;
  s.median = median(v);
  s.low = *std::min_element(v.begin(), v.end());
  s.high = *std::max_element(v.begin(), v.end());
  return s;
}

// ---------------------------------------------------------------- inputs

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
  const char* what;
  Source src;
  int width, height;
  uint32_t filter;
};

const Workload kWorkloads[] = {
    {"a", "RGB 6000x4000 -> 600x400 antialias", kPhoto, 600, 400, 1},
    {"b", "RGB 6000x4000 -> 4500x3000 antialias", kPhoto, 4500, 3000, 1},
    {"c", "RGB 600x400 -> 2400x1600 bicubic", kSmall, 2400, 1600, 3},
    {"d", "L 4000x4000 -> 1000x1000 bilinear", kGrey, 1000, 1000, 2},
};

// ------------------------------------------------- the resize's arithmetic

const float kSupport[4] = {0.5f, 3.0f, 1.0f, 2.0f};

struct PassShape {
  uint64_t taps = 0;   // window entries summed over the output lines
  uint64_t widest = 0;  // the widest window
};

// The windows of one pass, with the window arithmetic of the stretch.
PassShape pass_shape(uint32_t in_size, uint32_t out_size, uint32_t filter) {
  float scale = static_cast<float>(in_size) / static_cast<float>(out_size);
  float filterscale = scale < 1.0f ? 1.0f : scale;
  float support = kSupport[filter] * filterscale;
  PassShape s;
  for (uint32_t i = 0; i < out_size; ++i) {
    float center = static_cast<float>((i + 0.5) * static_cast<double>(scale));
    float lo = floorf(center - support), hi = ceilf(center + support);
    if (lo < 0) lo = 0;
    if (hi > static_cast<float>(in_size)) hi = static_cast<float>(in_size);
    if (hi > lo) {
      uint64_t n = static_cast<uint64_t>(static_cast<int>(hi) - static_cast<int>(lo));
      s.taps += n;
      s.widest = std::max(s.widest, n);
    }
  }
  return s;
}

bool width_first(int in_w, int in_h, int out_w, int out_h) {
  return static_cast<uint64_t>(in_w) * out_h >= static_cast<uint64_t>(out_w) * in_h;
}

// Each window entry is one multiply-add per sample of its line.
uint64_t multiply_adds(const BenchImage& in, int out_w, int out_h, uint32_t filter) {
  uint64_t c = in.channels;
  uint64_t h = pass_shape(in.width, out_w, filter).taps;
  uint64_t v = pass_shape(in.height, out_h, filter).taps;
  if (width_first(in.width, in.height, out_w, out_h)) return h * in.height * c + v * out_w * c;
  return v * in.width * c + h * out_h * c;
}

// The per-call weight tables of both passes: per output line a start, a
// first line, a count and a factor (24 bytes) and the widest window's floats.
uint64_t weight_table_bytes(const BenchImage& in, int out_w, int out_h, uint32_t filter) {
  uint64_t bytes = 0;
  if (in.width != out_w)
    bytes += static_cast<uint64_t>(out_w) * (24 + 4 * pass_shape(in.width, out_w, filter).widest);
  if (in.height != out_h)
    bytes += static_cast<uint64_t>(out_h) * (24 + 4 * pass_shape(in.height, out_h, filter).widest);
  return bytes;
}

const char* mode_of(int channels) { return channels == 1 ? "L" : channels == 3 ? "RGB" : "RGBA"; }

// The raster core's resize, as resize_image runs it.
bool module_resize(const BenchImage& in, int out_w, int out_h, uint32_t filter) {
  ResizeResult result;
  if (!resize_pixels(mode_of(in.channels), in.data, in.width, in.height, out_w, out_h, filter,
                     &result)) {
    return false;
  }
  __asm__ volatile("" : : "r"(result.data) : "memory");
  free(result.data);
  return true;
}

// ------------------------------------------------------- groups and rows

struct Row {
  std::string name;            // e.g. "resize/a/opencv_area"
  std::function<bool()> call;  // one call
  uint64_t multiply_adds = 0;  // per call, 0 where not counted
  int calls = 1;               // per sample
  bool failed = false;
  std::vector<double> ms;      // per repetition: milliseconds per call
};

struct Group {
  std::string name, what;
  std::vector<Row> rows;  // rows[0] is the module's; the rest are its peers
  bool paired = true;     // false: rows are the module's alone (no ratios)
  int repetition_factor = 1;  // this group runs this many times the repetitions
  std::function<void()> setup, teardown;
  std::vector<double> clock_hz;      // per repetition
  std::vector<double> register_mas;  // per repetition: the widest register loop, multiply-adds/s
};

// The clock of this core now: the best of three short integer add chains.
double measure_clock() {
  const long n = 2000000;
  double best = 1e30;
  for (int k = 0; k < 3; ++k) best = std::min(best, int_add_chain_seconds(n));
  return static_cast<double>(n / 256 * 256) / best;
}

// Multiply-adds per second of the register-only loop: the best of `tries`.
double measure_register_peak(bool wide = false, int tries = 2) {
  const long n = wide ? 100000 : 200000;
  double best = 1e30;
  for (int k = 0; k < tries; ++k) {
    double t = now();
    volatile double keep = wide ? peak_multiply_adds_512(n) : peak_multiply_adds(n);
    (void)keep;
    best = std::min(best, now() - t);
  }
  long per = wide ? peak_multiply_adds_512_per_iteration() : peak_multiply_adds_per_iteration();
  return static_cast<double>(n) * per / best;
}

double time_calls(Row& row) {
  double t = now();
  for (int k = 0; k < row.calls; ++k)
    if (!row.call()) {
      row.failed = true;
      return NAN;
    }
  return (now() - t) * 1e3 / row.calls;
}

void run_group(Group& g, int repetitions, double min_sample_ms) {
  if (g.setup) g.setup();
  // Warm-up: one call each (first-touch of inputs, libraries' own set-up),
  // which also sets how many calls make one sample.
  for (Row& row : g.rows) {
    row.calls = 1;
    double ms = time_calls(row);
    if (row.failed) {
      fprintf(stderr, "brimsel_bench: %s failed\n", row.name.c_str());
      continue;
    }
    row.calls = std::max(1, std::min(200, static_cast<int>(ceil(min_sample_ms / ms))));
  }
  size_t n = g.rows.size();
  for (int r = 0; r < repetitions * g.repetition_factor; ++r) {
    g.clock_hz.push_back(measure_clock());
    g.register_mas.push_back(have_avx512f() ? std::max(measure_register_peak(false),
                                                       measure_register_peak(true))
                                            : measure_register_peak(false));
    for (size_t i = 0; i < n; ++i) {
      Row& row = g.rows[(i + r) % n];
      if (row.failed) continue;
      row.ms.push_back(time_calls(row));
    }
    fprintf(stderr, ".");
  }
  fprintf(stderr, " %s\n", g.name.c_str());
  if (g.teardown) g.teardown();
}

// ---------------------------------------------------------------- rows

Row row(const std::string& name, std::function<bool()> call, uint64_t mas = 0) {
  Row r;
  r.name = name;
  r.call = std::move(call);
  r.multiply_adds = mas;
  return r;
}

template <typename Fn>
std::function<bool()> peer_call(const Workload* w, Fn fn) {
  return [w, fn]() {
    BenchImage out;
    bool ok = fn(source(w->src), w->width, w->height, &out);
    bench_image_free(&out);
    return ok;
  };
}

Group resize_group(const Workload& w) {
  Group g;
  g.name = w.name;
  g.what = w.what;
  const Workload* wp = &w;
  std::string base = std::string("resize/") + w.name + "/";
  const BenchImage& in = source(w.src);
  uint64_t mas = multiply_adds(in, w.width, w.height, w.filter);
  g.rows.push_back(row(base + "module",
                       [wp]() { return module_resize(source(wp->src), wp->width, wp->height, wp->filter); },
                       mas));

  struct Cv { const char* name; int interp; };
  std::vector<Cv> cvs;
  int vips_kernel = vips_kernel_lanczos3(), stb_filter = stb_filter_default(),
      magick = magick_filter_lanczos();
  if (w.filter == 1) {
    cvs.push_back({"area", opencv_interp_area()});
    cvs.push_back({"cubic", opencv_interp_cubic()});
    cvs.push_back({"lanczos4", opencv_interp_lanczos4()});
  } else if (w.filter == 3) {
    cvs.push_back({"cubic", opencv_interp_cubic()});
    vips_kernel = vips_kernel_cubic();
    stb_filter = stb_filter_catmullrom();
    magick = magick_filter_catrom();
  } else {
    cvs.push_back({"area", opencv_interp_area()});
    cvs.push_back({"linear", opencv_interp_linear()});
    vips_kernel = vips_kernel_linear();
    stb_filter = stb_filter_triangle();
    magick = magick_filter_triangle();
  }
  for (const Cv& cv : cvs) {
    int interp = cv.interp;
    g.rows.push_back(row(base + "opencv_" + cv.name,
                         peer_call(wp, [interp](const BenchImage& i, int ow, int oh, BenchImage* o) {
                           return opencv_resize(i, ow, oh, interp, o);
                         })));
  }
  const char* kname = w.filter == 1 ? "lanczos3" : w.filter == 3 ? "cubic" : "linear";
  g.rows.push_back(row(base + "vips_" + kname + "_nogap",
                       peer_call(wp, [vips_kernel](const BenchImage& i, int ow, int oh, BenchImage* o) {
                         return vips_resize_image(i, ow, oh, vips_kernel, 0.0, o);
                       })));
  g.rows.push_back(row(base + "vips_default", peer_call(wp, vips_default_resize)));
  g.rows.push_back(row(base + "stb_" + (w.filter == 1 ? "default" : w.filter == 3 ? "catmullrom" : "triangle"),
                       peer_call(wp, [stb_filter](const BenchImage& i, int ow, int oh, BenchImage* o) {
                         return stb_resize(i, ow, oh, stb_filter, o);
                       })));
  g.rows.push_back(row(base + "magick_" + (w.filter == 1 ? "lanczos" : w.filter == 3 ? "catrom" : "triangle"),
                       peer_call(wp, [magick](const BenchImage& i, int ow, int oh, BenchImage* o) {
                         return magick_resize(i, ow, oh, magick, o);
                       })));
  return g;
}

// One pass of a workload alone through ImagingStretch, on records made
// outside the timing: first = the resize's first pass, else its second.
struct PassRecords {
  Imaging src = nullptr, mid = nullptr, out = nullptr;
  ~PassRecords() {
    if (out) ImagingDelete(out);
    if (mid) ImagingDelete(mid);
    if (src) ImagingDeleteNotData(src);
  }
};

Group passes_group() {
  Group g;
  g.name = "passes";
  g.what = "one pass alone (ImagingStretch)";
  g.paired = false;
  auto records = std::make_shared<std::vector<std::unique_ptr<PassRecords>>>();
  std::vector<const Workload*> order;
  for (const Workload& w : kWorkloads) order.push_back(&w);
  for (size_t k = 0; k < order.size(); ++k) {
    const Workload* w = order[k];
    const BenchImage& in = source(w->src);
    bool wf = width_first(in.width, in.height, w->width, w->height);
    for (int first = 1; first >= 0; --first) {
      bool horizontal = first ? wf : !wf;
      uint32_t pin = horizontal ? in.width : in.height, pout = horizontal ? w->width : w->height;
      uint64_t lines = horizontal ? (first ? in.height : w->height) : (first ? in.width : w->width);
      uint64_t mas = pass_shape(pin, pout, w->filter).taps * lines * in.channels;
      g.rows.push_back(row(std::string("stretch/") + w->name + (first ? "/first" : "/second"),
                           [records, k, first, w]() {
                             PassRecords& r = *(*records)[k];
                             return ImagingStretch(first ? r.mid : r.out, first ? r.src : r.mid,
                                                   w->filter) != nullptr;
                           },
                           mas));
    }
  }
  g.setup = [records, order]() {
    for (const Workload* w : order) {
      const BenchImage& in = source(w->src);
      const char* mode = mode_of(in.channels);
      bool wf = width_first(in.width, in.height, w->width, w->height);
      std::unique_ptr<PassRecords> r(new PassRecords);
      r->src = ImagingNewWithData(mode, in.width, in.height, in.data);
      r->mid = ImagingNew(mode, wf ? w->width : in.width, wf ? in.height : w->height);
      r->out = ImagingNew(mode, w->width, w->height);
      if (!r->src || !r->mid || !r->out || !ImagingStretch(r->mid, r->src, w->filter)) {
        fprintf(stderr, "brimsel_bench: pass set-up failed\n");
        exit(1);
      }
      records->push_back(std::move(r));
    }
  };
  g.teardown = [records]() { records->clear(); };
  return g;
}

// e: load_jpeg at 256 x 256 (the decoder's 1/8), resize to 256 x 171, save_png.
bool module_preview(const std::string& jpeg, const std::string& png) {
  JpegImage im;
  if (jpeg_load_file(jpeg.c_str(), 256, 256, &im) != JPEG_LOAD_OK) return false;
  ResizeResult small;
  bool ok = resize_pixels(im.components == 1 ? "L" : "RGB", im.data, im.width, im.height, 256, 171,
                          1, &small);
  free(im.data);
  if (!ok) return false;
  ok = png_save_file(png.c_str(), small.data, 256, 171, im.components == 1 ? 0 : 2,
                     static_cast<size_t>(256) * im.components, nullptr, 0) == PNG_SAVE_OK;
  free(small.data);
  return ok;
}

Group preview_group() {
  Group g;
  g.name = "e";
  g.what = "preview road (load_jpeg 256x256, resize 256x171, save_png)";
  std::string jpeg = input_path(kPhoto);
  std::string png = g_scratch + "/brimsel_bench_preview.png";
  // Every row saves to a path where nothing stands, as a preview of a newly
  // opened file does: the module flushes a file to the disk only when it
  // replaces one, and no peer flushes at all.
  g.rows.push_back(row("preview/module", [jpeg, png]() {
    remove(png.c_str());
    return module_preview(jpeg, png);
  }));
  g.rows.push_back(row("preview/opencv", [jpeg, png]() {
    remove(png.c_str());
    return opencv_preview(jpeg.c_str(), 8, 256, 171, png.c_str());
  }));
  g.rows.push_back(row("preview/vips", [jpeg, png]() {
    remove(png.c_str());
    return vips_preview(jpeg.c_str(), 256, png.c_str());
  }));
  g.teardown = [png]() { remove(png.c_str()); };
  return g;
}

// ------------------------------------------------------- thumbnails

// The size rule of the thumbnail road, for the peers' output sizes.
void fit_box(uint32_t w, uint32_t h, uint32_t box, uint32_t* out_w, uint32_t* out_h) {
  thumbnail_size(w, h, box, box, out_w, out_h);
}

// The decoder reduction (1, 2, 4, 8) OpenCV is given: the largest whose
// size, rounded up, still covers the output.
int reduction_for(uint32_t w, uint32_t h, uint32_t out_w, uint32_t out_h) {
  for (int k = 8; k > 1; k /= 2) {
    if ((w + k - 1) / k >= out_w && (h + k - 1) / k >= out_h) return k;
  }
  return 1;
}

bool module_thumbnail(const char* path, uint32_t box, const char* png) {
  ThumbnailImage t;
  int codec = 0;
  if (thumbnail_file(path, box, box, &t, &codec) != THUMBNAIL_OK) return false;
  bool ok = true;
  if (png != nullptr) {
    int type = t.channels == 1 ? 0 : t.channels == 3 ? 2 : 6;
    ok = png_save_file(png, t.data, t.width, t.height, type,
                       static_cast<size_t>(t.width) * t.channels, nullptr, 0) == PNG_SAVE_OK;
  }
  __asm__ volatile("" : : "r"(t.data) : "memory");
  free(t.data);
  return ok;
}

// t_photo: thumbnail(256, 256) of the 6000 x 4000 photograph into memory.
Group thumbnail_photo_group() {
  Group g;
  g.name = "t_photo";
  g.what = "thumbnail 256x256 of the 6000x4000 photo (into memory)";
  std::string jpeg = input_path(kPhoto);
  uint32_t w = 0, h = 0;
  fit_box(6000, 4000, 256, &w, &h);
  int k = reduction_for(6000, 4000, w, h);
  g.rows.push_back(row("thumbnail/module", [jpeg]() {
    return module_thumbnail(jpeg.c_str(), 256, nullptr);
  }));
  g.rows.push_back(row("thumbnail/opencv", [jpeg, k, w, h]() {
    return opencv_thumbnail(jpeg.c_str(), k, static_cast<int>(w), static_cast<int>(h));
  }));
  g.rows.push_back(row("thumbnail/vips", [jpeg]() {
    return vips_thumbnail_memory(jpeg.c_str(), 256);
  }));
  return g;
}

struct CorpusFile {
  std::string path;
  uint32_t width, height;
  int reduce;  // OpenCV's reduction
  uint32_t out_w, out_h;
};

// The files of a bench_corpus directory (its corpus.tsv), in order.
std::vector<CorpusFile> read_corpus(const std::string& dir) {
  std::vector<CorpusFile> files;
  FILE* f = fopen((dir + "/corpus.tsv").c_str(), "r");
  if (f == nullptr) return files;
  char line[4096];
  while (fgets(line, sizeof line, f)) {
    // name, package, source, format, width, height, ...
    char* fields[6];
    int n = 0;
    for (char* p = line; n < 6 && p != nullptr;) {
      fields[n++] = p;
      p = strchr(p, '\t');
      if (p != nullptr) *p++ = '\0';
    }
    if (n < 6 || strcmp(fields[0], "name") == 0) continue;
    CorpusFile c;
    c.path = dir + "/" + fields[0];
    c.width = static_cast<uint32_t>(strtoul(fields[4], nullptr, 10));
    c.height = static_cast<uint32_t>(strtoul(fields[5], nullptr, 10));
    if (c.width == 0 || c.height == 0) continue;
    fit_box(c.width, c.height, 256, &c.out_w, &c.out_h);
    c.reduce = reduction_for(c.width, c.height, c.out_w, c.out_h);
    files.push_back(c);
  }
  fclose(f);
  return files;
}

// t_road: the thumbnail road over the whole corpus, one call per set:
// thumbnail then save_png, against OpenCV's road (imread reduced,
// INTER_AREA, imwrite) and libvips' (thumbnail, pngsave: vipsthumbnail's
// work, in this one process).
Group thumbnail_road_group(const std::string& corpus) {
  Group g;
  g.name = "t_road";
  std::vector<CorpusFile> files = read_corpus(corpus);
  g.what = "thumbnail road (256x256, then PNG) over " + std::to_string(files.size()) +
           " real files";
  std::string png = g_scratch + "/brimsel_bench_road.png";
  // Each file's preview goes to a path where nothing stands, as in a road
  // that writes one preview per image (see the preview group).
  auto all = [files, png](std::function<bool(const CorpusFile&)> one) {
    return [files, png, one]() {
      // A file a library cannot read counts its attempt, not a failure.
      for (const CorpusFile& f : files) {
        remove(png.c_str());
        one(f);
      }
      return !files.empty();
    };
  };
  g.rows.push_back(row("road/module", all([png](const CorpusFile& f) {
    return module_thumbnail(f.path.c_str(), 256, png.c_str());
  })));
  g.rows.push_back(row("road/opencv", all([png](const CorpusFile& f) {
    return opencv_preview(f.path.c_str(), f.reduce, static_cast<int>(f.out_w),
                          static_cast<int>(f.out_h), png.c_str());
  })));
  g.rows.push_back(row("road/vips", all([png](const CorpusFile& f) {
    return vips_preview(f.path.c_str(), 256, png.c_str());
  })));
  g.teardown = [png]() { remove(png.c_str()); };
  return g;
}

std::vector<Group> codec_groups() {
  std::vector<Group> groups(3);
  std::string jpeg = input_path(kPhoto);
  groups[0].name = "f_jpeg";
  groups[0].what = "load_jpeg 6000x4000";
  groups[0].rows.push_back(row("core/jpeg_full", [jpeg]() {
    JpegImage im;
    if (jpeg_load_file(jpeg.c_str(), 0, 0, &im) != JPEG_LOAD_OK) return false;
    free(im.data);
    return true;
  }));
  groups[0].rows.push_back(row("floor/jpeg_full", [jpeg]() {
    BenchImage im;
    bool ok = floor_load_jpeg(jpeg.c_str(), 0, 0, &im);
    bench_image_free(&im);
    return ok;
  }));

  std::string png_in = g_inputs + "/photo_3000x2000.png";
  groups[1].name = "f_png_load";
  groups[1].what = "load_png 3000x2000 RGB";
  groups[1].rows.push_back(row("core/png_load", [png_in]() {
    PngImage im;
    if (png_load_file(png_in.c_str(), &im) != PNG_LOAD_OK) return false;
    free(im.data);
    free(im.texts);
    return true;
  }));
  groups[1].rows.push_back(row("floor/png_load", [png_in]() {
    BenchImage im;
    bool ok = floor_load_png(png_in.c_str(), &im);
    bench_image_free(&im);
    return ok;
  }));

  std::string png_out = g_scratch + "/brimsel_bench_save.png";
  groups[2].name = "f_png_save";
  groups[2].what = "save_png 1500x1000 RGB";
  groups[2].rows.push_back(row("core/png_save", [png_out]() {
    const BenchImage& im = source(kMid);
    return png_save_file(png_out.c_str(), im.data, im.width, im.height, 2,
                         static_cast<size_t>(im.width) * 3, nullptr, 0) == PNG_SAVE_OK;
  }));
  groups[2].rows.push_back(row("floor/png_save", [png_out]() {
    return floor_save_png(png_out.c_str(), source(kMid));
  }));
  groups[2].teardown = [png_out]() { remove(png_out.c_str()); };
  return groups;
}

// ---------------------------------------------------------------- threads

// Worker threads started once; run() wakes them all and waits for them.
class Pool {
 public:
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this, i]() { loop(i); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      ++generation_;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  // Runs job(i) on worker i for every worker; true when all succeeded.
  bool run(std::function<bool(int)> job) {
    std::unique_lock<std::mutex> lock(mu_);
    job_ = std::move(job);
    pending_ = static_cast<int>(threads_.size());
    ok_ = true;
    ++generation_;
    wake_.notify_all();
    done_.wait(lock, [this]() { return pending_ == 0; });
    return ok_;
  }

 private:
  void loop(int i) {
    uint64_t seen = 0;
    for (;;) {
      std::function<bool(int)> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        wake_.wait(lock, [&]() { return generation_ != seen; });
        seen = generation_;
        if (stop_) return;
        job = job_;
      }
      bool ok = job(i);
      std::lock_guard<std::mutex> lock(mu_);
      ok_ = ok_ && ok;
      if (--pending_ == 0) done_.notify_one();
    }
  }
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::function<bool(int)> job_;
  uint64_t generation_ = 0;
  int pending_ = 0;
  bool ok_ = true;
  bool stop_ = false;
};

// One thread resizing n copies of a's input in turn, then n threads each
// resizing one (each copy its own block, as separate image dicts are).
Group threads_group(int n) {
  Group g;
  g.name = "threads";
  char what[96];
  snprintf(what, sizeof what, "%d images of 6000x4000 -> 600x400 antialias", n);
  g.what = what;
  g.paired = false;
  // Four cores at once meet more of the machine's other jobs than one: the
  // pairs are short, so take three times as many.
  g.repetition_factor = 3;
  struct State {
    std::vector<BenchImage> images;
    std::unique_ptr<Pool> one, many;
  };
  auto st = std::make_shared<State>();
  g.setup = [st, n]() {
    const BenchImage& photo = source(kPhoto);
    st->images.resize(n);
    for (BenchImage& im : st->images) {
      if (!bench_image_alloc(&im, photo.width, photo.height, photo.channels)) exit(1);
      memcpy(im.data, photo.data, photo.size());
    }
    st->one.reset(new Pool(1));
    st->many.reset(new Pool(n));
  };
  g.teardown = [st]() {
    st->one.reset();
    st->many.reset();
    for (BenchImage& im : st->images) bench_image_free(&im);
  };
  g.rows.push_back(row("threads/one", [st]() {
    return st->one->run([st](int) {
      for (const BenchImage& im : st->images)
        if (!module_resize(im, 600, 400, 1)) return false;
      return true;
    });
  }));
  g.rows.push_back(row("threads/many", [st]() {
    return st->many->run([st](int i) { return module_resize(st->images[i], 600, 400, 1); });
  }));
  return g;
}

// ------------------------------------------------------------- memory

struct MemoryRow {
  std::string name, what;
  uint64_t in_bytes = 0, out_bytes = 0, tables = 0;
  AllocTrace trace;
  bool ok = false;
};

MemoryRow measure_memory(const Workload& w) {
  MemoryRow m;
  m.name = w.name;
  m.what = w.what;
  const BenchImage& in = source(w.src);
  m.in_bytes = in.size();
  m.tables = weight_table_bytes(in, w.width, w.height, w.filter);
  module_resize(in, w.width, w.height, w.filter);  // first-call set-up stays out
  ResizeResult result;
  alloc_trace_begin();
  m.ok = resize_pixels(mode_of(in.channels), in.data, in.width, in.height, w.width, w.height,
                       w.filter, &result);
  m.trace = alloc_trace_end(m.ok ? result.data : nullptr);
  if (m.ok) {
    m.out_bytes = static_cast<uint64_t>(result.data_size);
    free(result.data);
  }
  return m;
}

// ------------------------------------------------------------- reports

struct GroupStats {
  std::vector<Stat> ratio;  // per peer row (index = row), module / row
  Stat share, register_share, clock, register_peak;
};

// A row's rate per repetition over the model peak at that repetition's
// clock, or over the register loop of that repetition.
Stat share_of(const Group& g, const Row& r, bool register_loop) {
  std::vector<double> v;
  for (size_t k = 0; k < r.ms.size() && k < g.clock_hz.size(); ++k) {
    double peak = register_loop ? g.register_mas[k] : kModelMultiplyAddsPerCycle * g.clock_hz[k];
    v.push_back(r.multiply_adds / (r.ms[k] * 1e-3) / peak);
  }
  return stat_of(v);
}

GroupStats stats_of(const Group& g) {
  GroupStats s;
  s.ratio.resize(g.rows.size());
  s.clock = stat_of(g.clock_hz);
  s.register_peak = stat_of(g.register_mas);
  const Row& mod = g.rows[0];
  if (g.paired) {
    for (size_t i = 1; i < g.rows.size(); ++i) {
      const Row& p = g.rows[i];
      std::vector<double> r;
      for (size_t k = 0; k < mod.ms.size() && k < p.ms.size(); ++k) r.push_back(mod.ms[k] / p.ms[k]);
      s.ratio[i] = stat_of(r);
    }
  }
  if (mod.multiply_adds) {
    s.share = share_of(g, mod, false);
    s.register_share = share_of(g, mod, true);
  }
  return s;
}

std::string cpu_model() {
  FILE* f = fopen("/proc/cpuinfo", "r");
  std::string model = "unknown processor";
  if (!f) return model;
  char line[512];
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "model name", 10) == 0) {
      const char* colon = strchr(line, ':');
      if (colon) {
        model = colon + 1;
        model.erase(0, model.find_first_not_of(" \t"));
        model.erase(model.find_last_not_of(" \t\n") + 1);
      }
      break;
    }
  fclose(f);
  return model;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string json_stat(const Stat& s) {
  return "{\"median\": " + json_number(s.median) + ", \"low\": " + json_number(s.low) +
         ", \"high\": " + json_number(s.high) + "}";
}

void print_tables(const std::vector<Group>& groups, const std::vector<MemoryRow>& memory,
                  int repetitions, const std::string& date) {
  FILE* o = g_report;
  fprintf(o, "Machine: %s, %u processors online; %s; %d repetitions\n", cpu_model().c_str(),
          std::thread::hardware_concurrency(), date.c_str(), repetitions);
  std::vector<double> clocks, regs;
  for (const Group& g : groups) {
    clocks.insert(clocks.end(), g.clock_hz.begin(), g.clock_hz.end());
    regs.insert(regs.end(), g.register_mas.begin(), g.register_mas.end());
  }
  Stat clock = stat_of(clocks), reg = stat_of(regs);
  if (!clocks.empty()) {
    // Once more at the end, each the best of a few tries: the float add's
    // latency (a check on the clock) and the register loops per cycle.
    const long n = 1 << 20;
    double best = 1e30;
    for (int k = 0; k < 3; ++k) best = std::min(best, float_add_chain_seconds(n));
    double hz = measure_clock();
    double lat = best * hz / static_cast<double>(n / 64 * 64);
    double reg256 = measure_register_peak(false, 5);
    double reg512 = have_avx512f() ? measure_register_peak(true, 5) : 0;
    double hz_after = measure_clock();
    fprintf(o, "Clock (dependent integer adds, 1 cycle each): median %.3f GHz (%.3f - %.3f) over "
               "the repetitions; 8-wide float add latency at the clock: %.2f cycles\n",
            clock.median / 1e9, clock.low / 1e9, clock.high / 1e9, lat);
    fprintf(o, "Model peak (%d multiply-adds per cycle: two 8-wide multiply pipes, two add pipes, "
               "no FMA): %.1f G multiply-adds/s at the median clock\n",
            kModelMultiplyAddsPerCycle, kModelMultiplyAddsPerCycle * clock.median / 1e9);
    fprintf(o, "Register-only multiply + add loops (no FMA): 8-wide %.1f G multiply-adds/s "
               "(%.1f per cycle); widest, median over the repetitions %.1f G/s",
            reg256 / 1e9, reg256 / (0.5 * (hz + hz_after)), reg.median / 1e9);
    if (reg512 > 0)
      fprintf(o, "; 16-wide %.1f G multiply-adds/s (%.1f per cycle)", reg512 / 1e9,
              reg512 / (0.5 * (hz + hz_after)));
    fprintf(o, "\n");
  }
  fprintf(o, "\n| workload | row | median (ms) | G multiply-adds/s | %% of model peak [range] "
             "| %% of the register loop [range] | module / peer, median [range] |\n"
             "|---|---|---|---|---|---|---|\n");
  for (const Group& g : groups) {
    GroupStats s = stats_of(g);
    for (size_t i = 0; i < g.rows.size(); ++i) {
      const Row& r = g.rows[i];
      double ms = median(r.ms);
      std::string rate, share, ratio;
      char buf[128];
      if (r.multiply_adds && !r.ms.empty()) {
        snprintf(buf, sizeof buf, "%.1f", r.multiply_adds / (ms * 1e-3) / 1e9);
        rate = buf;
        Stat st = share_of(g, r, false), rs = share_of(g, r, true);
        snprintf(buf, sizeof buf, "%.0f %% [%.0f - %.0f] | %.0f %% [%.0f - %.0f]", 100 * st.median,
                 100 * st.low, 100 * st.high, 100 * rs.median, 100 * rs.low, 100 * rs.high);
        share = buf;
      }
      if (share.empty()) share = " | ";
      if (g.paired && i > 0 && !r.ms.empty()) {
        snprintf(buf, sizeof buf, "%.3f [%.3f - %.3f]", s.ratio[i].median, s.ratio[i].low,
                 s.ratio[i].high);
        ratio = buf;
      }
      std::string label = i == 0 ? g.name + ": " + g.what : "";
      fprintf(o, "| %s | %s | %s | %s | %s | %s |\n", label.c_str(), r.name.c_str(),
              r.ms.empty() ? "failed" : (snprintf(buf, sizeof buf, "%.2f", ms), buf), rate.c_str(),
              share.c_str(), ratio.c_str());
    }
    if (g.name == "threads" && g.rows.size() == 2) {
      std::vector<double> up;
      for (size_t k = 0; k < g.rows[0].ms.size() && k < g.rows[1].ms.size(); ++k)
        up.push_back(g.rows[0].ms[k] / g.rows[1].ms[k]);
      Stat st = stat_of(up);
      fprintf(o, "|  | speed-up one / many | %.2f [%.2f - %.2f] |  |  |  |  |\n", st.median, st.low,
              st.high);
    }
  }
  if (!memory.empty()) {
    fprintf(o, "\nHeap per resize_pixels call beyond its input and output blocks (allocation log "
               "of one call):\n\n| workload | peak extra (KiB) | weight tables (KiB) | limit: 1 MiB "
               "+ tables (KiB) | allocations | largest blocks (KiB) | output (KiB) |\n"
               "|---|---|---|---|---|---|---|\n");
    for (const MemoryRow& m : memory) {
      if (!m.ok) {
        fprintf(o, "| %s | failed |  |  |  |  |  |\n", m.name.c_str());
        continue;
      }
      std::string largest;
      char buf[64];
      for (size_t v : m.trace.largest)
        if (v) {
          snprintf(buf, sizeof buf, "%s%.1f", largest.empty() ? "" : ", ", v / 1024.0);
          largest += buf;
        }
      double limit = 1024.0 + m.tables / 1024.0;
      fprintf(o, "| %s | %.1f%s | %.1f | %.1f (%s) | %zu | %s | %.1f |\n", m.name.c_str(),
              m.trace.peak_extra / 1024.0, m.trace.overflow ? " (log full: at least)" : "",
              m.tables / 1024.0, limit, m.trace.peak_extra / 1024.0 <= limit ? "met" : "MISSED",
              m.trace.blocks, largest.c_str(), m.trace.kept / 1024.0);
    }
  }
}

void write_json(const std::string& path, const std::vector<Group>& groups,
                const std::vector<MemoryRow>& memory, int repetitions, const std::string& date) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) {
    fprintf(stderr, "brimsel_bench: cannot write %s\n", path.c_str());
    return;
  }
  fprintf(f, "{\n  \"context\": {\"date\": %s, \"cpu\": %s, \"processors\": %u, \"repetitions\": %d, "
             "\"model_multiply_adds_per_cycle\": %d, \"threads\": %d},\n  \"groups\": [\n",
          json_string(date).c_str(), json_string(cpu_model()).c_str(),
          std::thread::hardware_concurrency(), repetitions, kModelMultiplyAddsPerCycle, g_threads);
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    const Group& g = groups[gi];
    GroupStats s = stats_of(g);
    fprintf(f, "    {\"name\": %s, \"what\": %s, \"paired\": %s, \"clock_hz\": %s, "
               "\"register_multiply_adds_per_s\": %s, \"model_share\": %s, \"register_share\": %s,\n"
               "     \"rows\": [\n",
            json_string(g.name).c_str(), json_string(g.what).c_str(), g.paired ? "true" : "false",
            json_stat(s.clock).c_str(), json_stat(s.register_peak).c_str(), json_stat(s.share).c_str(),
            json_stat(s.register_share).c_str());
    for (size_t i = 0; i < g.rows.size(); ++i) {
      const Row& r = g.rows[i];
      std::string ms;
      for (double v : r.ms) ms += (ms.empty() ? "" : ", ") + json_number(v);
      fprintf(f, "       {\"name\": %s, \"median_ms\": %s, \"ms\": [%s], \"calls\": %d, "
                 "\"multiply_adds\": %llu, \"ratio\": %s}%s\n",
              json_string(r.name).c_str(), json_number(median(r.ms)).c_str(), ms.c_str(), r.calls,
              static_cast<unsigned long long>(r.multiply_adds),
              g.paired && i > 0 ? json_stat(s.ratio[i]).c_str() : "null",
              i + 1 < g.rows.size() ? "," : "");
    }
    fprintf(f, "     ]}%s\n", gi + 1 < groups.size() ? "," : "");
  }
  fprintf(f, "  ],\n  \"memory\": [\n");
  for (size_t i = 0; i < memory.size(); ++i) {
    const MemoryRow& m = memory[i];
    fprintf(f, "    {\"name\": %s, \"ok\": %s, \"peak_extra\": %zu, \"tables\": %llu, \"blocks\": %zu, "
               "\"total\": %zu, \"output\": %zu, \"input\": %llu, \"overflow\": %s}%s\n",
            json_string(m.name).c_str(), m.ok ? "true" : "false", m.trace.peak_extra,
            static_cast<unsigned long long>(m.tables), m.trace.blocks, m.trace.total, m.trace.kept,
            static_cast<unsigned long long>(m.in_bytes), m.trace.overflow ? "true" : "false",
            i + 1 < memory.size() ? "," : "");
  }
  fprintf(f, "  ]\n}\n");
  fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 7;
  int& threads = g_threads;
  double min_sample_ms = 20;
  std::string filter, out_path, corpus;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strncmp(a, "--inputs=", 9) == 0) g_inputs = a + 9;
    else if (strncmp(a, "--scratch=", 10) == 0) g_scratch = a + 10;
    else if (strncmp(a, "--repetitions=", 14) == 0) repetitions = atoi(a + 14);
    else if (strncmp(a, "--filter=", 9) == 0) filter = a + 9;
    else if (strncmp(a, "--min-sample-ms=", 16) == 0) min_sample_ms = atof(a + 16);
    else if (strncmp(a, "--threads=", 10) == 0) threads = atoi(a + 10);
    else if (strncmp(a, "--out=", 6) == 0) out_path = a + 6;
    else if (strncmp(a, "--corpus=", 9) == 0) corpus = a + 9;
    else {
      fprintf(stderr,
              "usage: brimsel_bench --inputs=DIR [--scratch=DIR] [--repetitions=N] "
              "[--filter=REGEX] [--min-sample-ms=MS] [--threads=N] [--out=FILE] "
              "[--corpus=DIR]\n");
      return 2;
    }
  }
  if (repetitions < 1 || threads < 1) return 2;
  // The report keeps the real stdout; the JPEG core's size lines go nowhere.
  g_report = bench_quiet_stdout();
  if (!g_report) return 1;

  if (!peers_init(argv[0])) {
    fprintf(stderr, "brimsel_bench: libvips did not start\n");
    return 1;
  }
  char date[64];
  time_t t = time(nullptr);
  strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", gmtime(&t));

  std::vector<Group> groups;
  for (const Workload& w : kWorkloads) groups.push_back(resize_group(w));
  groups.push_back(preview_group());
  groups.push_back(thumbnail_photo_group());
  if (!corpus.empty()) groups.push_back(thumbnail_road_group(corpus));
  for (Group& g : codec_groups()) groups.push_back(std::move(g));
  groups.push_back(threads_group(threads));
  groups.push_back(passes_group());
  std::vector<MemoryRow> memory;
  bool want_memory = true;
  if (!filter.empty()) {
    std::regex re(filter);
    std::vector<Group> kept;
    for (Group& g : groups) {
      // A group's module row stays whenever any of its rows is asked for:
      // the ratios need it.
      std::vector<Row> rows;
      for (size_t i = 0; i < g.rows.size(); ++i)
        if (std::regex_search(g.rows[i].name, re)) rows.push_back(g.rows[i]);
      if (rows.empty()) continue;
      if (g.paired && rows[0].name != g.rows[0].name) rows.insert(rows.begin(), g.rows[0]);
      g.rows = rows;
      kept.push_back(std::move(g));
    }
    groups = std::move(kept);
    want_memory = std::regex_search("memory", re);
  }
  for (Group& g : groups) run_group(g, repetitions, min_sample_ms);
  if (want_memory)
    for (const Workload& w : kWorkloads) memory.push_back(measure_memory(w));

  print_tables(groups, memory, repetitions, date);
  fflush(g_report);
  if (!out_path.empty()) write_json(out_path, groups, memory, repetitions, date);
  for (BenchImage& im : g_sources) bench_image_free(&im);
  return 0;
}
