// The thumbnail road on HEIC, AVIF and JPEG XL photographs against libvips' thumbnail.
//
//   brimsel_heif_jxl_bench --file=LABEL=PATH ... [--repetitions=N] [--box=256]
//
// Each repetition runs both rows once, in turn (module, libvips), so that a
// change of load on a shared machine falls on both alike; a row's time is
// its median, the ratio the median of the repetitions' ratios with their
// range. Then one traced run of each row gives its heap peak (blocks live at
// once, the decoders' own included). Run it on one processor (taskset):
// libvips is set to one thread and its operation cache off, and the
// module's decoders run on the calling thread. libvips' thumbnail reads an
// embedded HEIF thumbnail too, where one is large enough.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "alloc_trace.h"
#include "bench_io.h"
#include "peers.h"
#include "road/road.h"

namespace {

bool module_thumbnail(const char* path, int box, uint32_t* w, uint32_t* h) {
  RoadInput in = {path, nullptr, 0};
  RoadImage img;
  RoadReport report;
  if (road_thumbnail(&in, static_cast<uint32_t>(box), static_cast<uint32_t>(box), &img, &report) != ROAD_OK) {
    return false;
  }
  *w = img.width;
  *h = img.height;
  free(img.data);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> files;
  int reps = 7, box = 256;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--file=", 7) == 0) {
      const char* eq = strchr(argv[i] + 7, '=');
      if (eq != nullptr) files.emplace_back(std::string(argv[i] + 7, static_cast<size_t>(eq - (argv[i] + 7))), std::string(eq + 1));
    } else if (strncmp(argv[i], "--repetitions=", 14) == 0) {
      reps = atoi(argv[i] + 14);
    } else if (strncmp(argv[i], "--box=", 6) == 0) {
      box = atoi(argv[i] + 6);
    }
  }
  if (files.empty() || reps < 1 || box < 1 || !peers_init(argv[0])) {
    fprintf(stderr, "usage: brimsel_heif_jxl_bench --file=LABEL=PATH ... [--repetitions=N] [--box=256]\n");
    return 2;
  }
  printf("| file | row | median (ms) | ratio [range] | heap peak (MiB) |\n|---|---|---|---|---|\n");
  for (const auto& f : files) {
    const char* p = f.second.c_str();
    uint32_t w = 0, h = 0;
    auto run = [&](int peer) { return peer == 0 ? module_thumbnail(p, box, &w, &h) : vips_thumbnail_memory(p, box); };
    std::vector<double> times[2], ratios;
    for (int r = 0; r < reps; ++r) {
      double t[2];
      for (int k = 0; k < 2; ++k) {
        double start = bench_now();
        if (!run(k)) {
          fprintf(stderr, "row %d failed on %s\n", k, p);
          return 1;
        }
        t[k] = bench_now() - start;
        times[k].push_back(t[k]);
      }
      ratios.push_back(t[0] / t[1]);
    }
    const char* names[2] = {"module thumbnail", "libvips thumbnail"};
    for (int k = 0; k < 2; ++k) {
      alloc_trace_begin();
      run(k);
      AllocTrace trace = alloc_trace_end(nullptr);
      double mib = static_cast<double>(trace.peak_extra) / (1 << 20);
      char ratio[96] = "";
      if (k == 1) {
        std::vector<double> v = ratios;
        std::sort(v.begin(), v.end());
        snprintf(ratio, sizeof ratio, "%.3f [%.3f - %.3f]", bench_median(v), v.front(), v.back());
      }
      printf("| %s | %s | %.1f | %s | %.1f%s |\n", f.first.c_str(), names[k], 1e3 * bench_median(times[k]), ratio,
             mib, trace.overflow ? "+" : "");
    }
  }
  return 0;
}
