// Fuzz target: the road on a file (any format's bytes, EXIF and ICC included): the thumbnail from a path fitted to a box from the input, and the whole image from the bytes in memory.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/alloc.h"
#include "fuzz_input.h"
#include "codecs/jpeg_loader.h"
#include "road/road.h"
#include "road/thumbnail.h"
#include "fuzz_memory.h"

namespace {

// Files claiming more than this many stored pixels are skipped: the road
// handles them, only too slowly for a fuzzing run (a truncated JPEG's rows
// are filled in, a PNG's inflated from little). The decoders' own bounds are
// fuzzed by their targets.
const unsigned long long kPixelCap = 1ull << 20;

unsigned long long be32(const uint8_t* p) {
  return (static_cast<unsigned long long>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// The stored size as the row reader reads it (0 when the header is refused,
// which the road then refuses too).
unsigned long long stored_pixels(const uint8_t* data, size_t size) {
  if (size >= 24 && data[0] == 0x89) return be32(data + 16) * be32(data + 20);
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (f == NULL) return 0;
  JpegRowReader* r = NULL;
  JpegHeader h;
  unsigned long long pixels = 0;
  if (jpeg_rows_open(f, &r, &h) == JPEG_LOAD_OK) {
    pixels = static_cast<unsigned long long>(h.width) * h.height;
    jpeg_rows_close(r);
  }
  fclose(f);
  return pixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMemoryScope memory("thumbnail", size);
  ByteReader in(data, size);
  uint32_t box_width = 1u + in.byte();
  uint32_t box_height = 1u + in.byte();
  size_t file_size = 0;
  const uint8_t* file = in.rest(&file_size);
  if (file_size == 0 || stored_pixels(file, file_size) > kPixelCap) return 0;

  // The road takes a path: the bytes go into a memory file reached by one.
  int fd = memfd_create("thumbnail", 0);
  if (fd < 0) return 0;
  if (write(fd, file, file_size) != static_cast<ssize_t>(file_size)) {
    close(fd);
    return 0;
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  ThumbnailImage img;
  int codec_status = 0;
  core_alloc_fail_after(fail_after_from(data, size));
  ThumbnailStatus status = thumbnail_file(path, box_width, box_height, &img, &codec_status);
  core_alloc_fail_after(-1);
  close(fd);

  // The whole image, upright, from the same bytes in memory.
  RoadInput bytes = {NULL, file, file_size};
  RoadImage whole;
  RoadReport report;
  if (road_load(&bytes, &whole, &report) == ROAD_OK) {
    if ((whole.channels != 1 && whole.channels != 3 && whole.channels != 4) ||
        whole.data_size != static_cast<size_t>(whole.width) * whole.height * whole.channels) {
      abort();
    }
    volatile unsigned sum = 0;
    for (size_t i = 0; i < whole.data_size; ++i) sum = sum + whole.data[i];
    free(whole.data);
  }
  if (status != THUMBNAIL_OK) return 0;

  // It fits the box, describes its block, and every byte is read.
  if (img.data == NULL || img.width < 1 || img.height < 1 || img.width > box_width ||
      img.height > box_height || (img.channels != 1 && img.channels != 3 && img.channels != 4) ||
      img.data_size != static_cast<size_t>(img.width) * img.height * img.channels) {
    abort();
  }
  volatile unsigned sum = 0;
  for (size_t i = 0; i < img.data_size; ++i) sum = sum + img.data[i];
  free(img.data);
  return 0;
}
