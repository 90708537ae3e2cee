// The 1/8 JPEG decode on several threads: the thumbnail of the 6000x4000 photo, baseline with and
// without restart markers and progressive, against OpenCV's imread + INTER_AREA and libvips' thumbnail.
//
//   brimsel_jpeg_threads_bench --inputs=DIR [--scratch=DIR] [--repetitions=N] [--box=256]
//
// The photo (DIR/photo_6000x4000.jpg) is transcoded losslessly with jpegtran
// into a copy with a restart marker every MCU row and a progressive copy.
// Each repetition runs every row of a file once, in turn; a row's time is
// its median, a ratio the median over the repetitions of module / OpenCV.
// The module runs with set_threads 1, 2, 4 and 8 (OpenCV and libvips on one
// thread: neither splits one JPEG's decode); give it 9 processors or more
// (taskset) for the scaling to mean anything. For the file without restart
// markers it also prints the share of the data the speculative parts decoded
// twice.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/pool.h"
#include "bench_io.h"
#include "codecs/jpeg_fast.h"
#include "peers.h"
#include "road/thumbnail.h"

namespace {

bool module_thumbnail(const char* path, uint32_t box, uint32_t* w, uint32_t* h) {
  ThumbnailImage t;
  int code = 0;
  if (thumbnail_file(path, box, box, &t, &code) != THUMBNAIL_OK) return false;
  *w = t.width;
  *h = t.height;
  __asm__ volatile("" : : "r"(t.data) : "memory");
  free(t.data);
  return true;
}

int reduction_for(uint32_t w, uint32_t h, uint32_t out_w, uint32_t out_h) {
  for (int k = 8; k > 1; k /= 2) {
    if ((w + k - 1) / k >= out_w && (h + k - 1) / k >= out_h) return k;
  }
  return 1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string inputs = "build-bench/inputs", scratch = "/dev/shm";
  int reps = 15;
  uint32_t box = 256;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strncmp(a, "--inputs=", 9) == 0) inputs = a + 9;
    else if (strncmp(a, "--scratch=", 10) == 0) scratch = a + 10;
    else if (strncmp(a, "--repetitions=", 14) == 0) reps = atoi(a + 14);
    else if (strncmp(a, "--box=", 6) == 0) box = static_cast<uint32_t>(atoi(a + 6));
    else {
      fprintf(stderr, "usage: brimsel_jpeg_threads_bench --inputs=DIR [--scratch=DIR] [--repetitions=N] [--box=256]\n");
      return 2;
    }
  }
  if (!peers_init(argv[0])) return 1;
  FILE* report = bench_quiet_stdout();
  if (report == NULL) return 1;
  std::string photo = inputs + "/photo_6000x4000.jpg";
  std::string restart = scratch + "/brimsel_photo_restart.jpg";
  std::string progressive = scratch + "/brimsel_photo_progressive.jpg";
  if (system(("jpegtran -restart 1 -outfile '" + restart + "' '" + photo + "'").c_str()) != 0 ||
      system(("jpegtran -progressive -outfile '" + progressive + "' '" + photo + "'").c_str()) != 0) {
    fprintf(stderr, "brimsel_jpeg_threads_bench: jpegtran failed (is %s there?)\n", photo.c_str());
    return 1;
  }
  struct File {
    const char* name;
    std::string path;
  };
  const File files[] = {{"baseline, no restart markers", photo},
                        {"baseline, a restart marker every MCU row", restart},
                        {"progressive (jpegtran's default script)", progressive}};
  const int threads[] = {1, 2, 4, 8};
  fprintf(report, "thumbnail %ux%u of the 6000x4000 photo, %d repetitions, interleaved\n\n", box, box, reps);
  for (const File& f : files) {
    uint32_t w = 0, h = 0;
    if (!module_thumbnail(f.path.c_str(), box, &w, &h)) return 1;
    int k = reduction_for(6000, 4000, w, h);
    std::vector<std::vector<double>> times(6), ratios(6);
    unsigned long long redone = 0;
    for (int r = 0; r < reps; ++r) {
      double t[6];
      for (int i = 0; i < 4; ++i) {
        pool_set_threads(threads[i]);
        double t0 = bench_now();
        if (!module_thumbnail(f.path.c_str(), box, &w, &h)) return 1;
        t[i] = bench_now() - t0;
        if (i == 3) redone = jpeg_fast_redone_ppm();
      }
      double t0 = bench_now();
      if (!opencv_thumbnail(f.path.c_str(), k, static_cast<int>(w), static_cast<int>(h))) return 1;
      t[4] = bench_now() - t0;
      t0 = bench_now();
      if (!vips_thumbnail_memory(f.path.c_str(), static_cast<int>(box))) return 1;
      t[5] = bench_now() - t0;
      for (int i = 0; i < 6; ++i) {
        times[i].push_back(t[i] * 1e3);
        ratios[i].push_back(t[i] / t[4]);
      }
    }
    fprintf(report, "%s:\n\n| row | median (ms) | / OpenCV | / module at 1 thread |\n|---|---|---|---|\n", f.name);
    const char* names[6] = {"module, set_threads(1)", "module, set_threads(2)", "module, set_threads(4)",
                            "module, set_threads(8)", "OpenCV imread reduced + INTER_AREA", "libvips thumbnail"};
    double one = median(times[0]);
    for (int i = 0; i < 6; ++i) {
      double m = median(times[i]);
      fprintf(report, "| %s | %.1f | %.2f | %.2f |\n", names[i], m, median(ratios[i]), m / one);
    }
    if (f.path == photo) {
      fprintf(report, "\nshare of the data the speculative parts decoded twice (8 threads): %.4f %%\n",
              redone / 1e4);
    }
    fprintf(report, "\n");
  }
  return 0;
}
