// The thumbnail road on a BMP and a GIF against libvips' thumbnail and OpenCV's imread + INTER_AREA.
//
//   brimsel_gif_bmp_bench --bmp=FILE --gif=FILE [--repetitions=N] [--box=256]
//
// Each repetition runs every row once, in turn (module, libvips, OpenCV), so
// that a change of load on a shared machine falls on all of them alike; a
// row's time is its median, a ratio the median of the repetitions' ratios
// with their range. OpenCV reads BMP but not GIF. Then one traced run of
// each row gives its heap peak (blocks live at once, the output included).
// Run it on one processor (taskset): libvips and OpenCV are set to one
// thread, libvips' operation cache off.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "alloc_trace.h"
#include "bench_io.h"
#include "peers.h"
#include "road/thumbnail.h"

namespace {

bool module_thumbnail(const char* path, int box) {
  ThumbnailImage img;
  int code = 0;
  if (thumbnail_file(path, box, box, &img, &code) != THUMBNAIL_OK) return false;
  free(img.data);
  return true;
}

// OpenCV at the size the module's rule gives (it never reduces a BMP on
// reading).
bool opencv_row(const char* path, int box, int w, int h) {
  uint32_t ow = 0, oh = 0;
  thumbnail_size(w, h, box, box, &ow, &oh);
  return opencv_thumbnail(path, 1, static_cast<int>(ow), static_cast<int>(oh));
}

struct Row {
  const char* name;
  int peer;  // 0 module, 1 libvips, 2 OpenCV
};

}  // namespace

int main(int argc, char** argv) {
  std::string bmp, gif;
  int reps = 7, box = 256;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--bmp=", 6) == 0) bmp = argv[i] + 6;
    else if (strncmp(argv[i], "--gif=", 6) == 0) gif = argv[i] + 6;
    else if (strncmp(argv[i], "--repetitions=", 14) == 0) reps = atoi(argv[i] + 14);
    else if (strncmp(argv[i], "--box=", 6) == 0) box = atoi(argv[i] + 6);
  }
  if (bmp.empty() || gif.empty() || reps < 1 || box < 1 || !peers_init(argv[0])) {
    fprintf(stderr, "usage: brimsel_gif_bmp_bench --bmp=FILE --gif=FILE [--repetitions=N] [--box=256]\n");
    return 2;
  }
  struct File {
    const char* label;
    std::string path;
    bool opencv;
  } files[] = {{"BMP 24-bit", bmp, true}, {"GIF 256 colours", gif, false}};
  printf("| file | row | median (ms) | ratio [range] | heap peak (MiB) |\n|---|---|---|---|---|\n");
  for (const File& f : files) {
    ThumbnailImage probe;
    int code = 0;
    if (thumbnail_file(f.path.c_str(), 1u << 30, 1u << 30, &probe, &code) != THUMBNAIL_OK) {
      fprintf(stderr, "cannot read %s\n", f.path.c_str());
      return 1;
    }
    int w = static_cast<int>(probe.width), h = static_cast<int>(probe.height);
    free(probe.data);
    const char* p = f.path.c_str();
    auto run = [&](int peer) {
      return peer == 0 ? module_thumbnail(p, box) : peer == 1 ? vips_thumbnail_memory(p, box) : opencv_row(p, box, w, h);
    };
    int peers = f.opencv ? 3 : 2;
    std::vector<double> times[3], ratios[3];
    for (int r = 0; r < reps; ++r) {
      double t[3] = {0, 0, 0};
      for (int k = 0; k < peers; ++k) {
        double start = bench_now();
        if (!run(k)) {
          fprintf(stderr, "row %d failed on %s\n", k, p);
          return 1;
        }
        t[k] = bench_now() - start;
        times[k].push_back(t[k]);
      }
      for (int k = 1; k < peers; ++k) ratios[k].push_back(t[0] / t[k]);
    }
    const char* names[3] = {"module thumbnail", "libvips thumbnail", "OpenCV imread + INTER_AREA"};
    for (int k = 0; k < peers; ++k) {
      alloc_trace_begin();
      run(k);
      AllocTrace trace = alloc_trace_end(nullptr);
      double mib = static_cast<double>(trace.peak_extra) / (1 << 20);
      char ratio[96] = "";
      if (k > 0) {
        std::vector<double> v = ratios[k];
        std::sort(v.begin(), v.end());
        snprintf(ratio, sizeof ratio, "%.3f [%.3f - %.3f]", bench_median(v), v.front(), v.back());
      }
      printf("| %s %dx%d | %s | %.1f | %s | %.1f%s |\n", f.label, w, h, names[k], 1e3 * bench_median(times[k]),
             ratio, mib, trace.overflow ? "+" : "");
    }
  }
  return 0;
}
