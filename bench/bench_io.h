// Image files for the benchmark, read and written with libjpeg and libpng
// called directly. The load and save functions here are also the codec
// floors: they drive the libraries with the same settings as the module.
#ifndef BRIMSEL_BENCH_IO_H
#define BRIMSEL_BENCH_IO_H

#include <stddef.h>

struct BenchImage {
  unsigned char* data = nullptr;  // malloc'd, rows contiguous, no padding
  int width = 0;
  int height = 0;
  int channels = 0;
  size_t size() const { return static_cast<size_t>(width) * height * channels; }
};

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
