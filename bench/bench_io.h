// Image files for the benchmark, read and written with libjpeg and libpng
// called directly. The load and save functions here are also the codec
// floors: they drive the libraries with the same settings as the module.
#ifndef BRIMSEL_BENCH_IO_H
#define BRIMSEL_BENCH_IO_H

#include <stddef.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <vector>

struct BenchImage {
  unsigned char* data = nullptr;  // malloc'd, rows contiguous, no padding
  int width = 0;
  int height = 0;
  int channels = 0;
  size_t size() const { return static_cast<size_t>(width) * height * channels; }
};

// The monotonic clock in seconds, and the median of a list (NaN when empty).
inline double bench_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}
inline double bench_median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Sends fd 1 to /dev/null (the JPEG core prints its size lines there) and
// returns a stream on the real standard output for the tables; null on failure.
FILE* bench_quiet_stdout();

void bench_image_free(BenchImage* im);
bool bench_image_alloc(BenchImage* im, int width, int height, int channels);

// Full decode, or the decoder's own 1/2, 1/4, 1/8 scaling chosen from the
// target the way load_jpeg chooses it (both targets > 0 to scale).
bool floor_load_jpeg(const char* path, int target_width, int target_height, BenchImage* out);
// 8-bit expansion of palette, low-bit grey and tRNS as load_png asks of libpng.
bool floor_load_png(const char* path, BenchImage* out);
// 8-bit, non-interlaced, libpng's default compression and filters.
bool floor_save_png(const char* path, const BenchImage& im);
bool write_jpeg(const char* path, const BenchImage& im, int quality);

#endif
