// Fuzz target: the faster 1/8 JPEG decode against libjpeg's own, which must give the same bytes or the same failure.
//
// Input: the thread count (1 to 8) and the least number of parts (1 to 16),
// one byte each, then the JPEG file. The file is written to a regular file
// (the faster decode reads files held in memory) and decoded at 1/8 by the
// row reader twice: with the faster decode taking whatever it can, split in
// at least that many parts on that many threads, and with libjpeg alone.
// With the allocation-failure switch (fuzz_input.h) only the first runs.
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/alloc.h"
#include "base/pool.h"
#include "codecs/jpeg_fast.h"
#include "codecs/jpeg_loader.h"
#include "fuzz_input.h"
#include "fuzz_memory.h"

namespace {

// Pixels of the stored image beyond which an input is skipped: larger ones
// decode right, only too slowly for fuzzing.
const unsigned long long kPixelCap = 1ull << 22;

struct HeaderError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void header_error_exit(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<HeaderError*>(cinfo->err)->jump, 1);
}
void no_message(j_common_ptr) {}

bool stored_size(const uint8_t* data, size_t size, unsigned long long* pixels) {
  jpeg_decompress_struct cinfo;
  HeaderError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = header_error_exit;
  err.mgr.output_message = no_message;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  *pixels = static_cast<unsigned long long>(cinfo.image_width) * cinfo.image_height;
  jpeg_destroy_decompress(&cinfo);
  return true;
}

struct Decoded {
  JpegLoadStatus status;
  std::vector<unsigned char> pixels;
};

Decoded decode_eighth(const std::string& path, bool fast) {
  Decoded d;
  jpeg_load_set_fast_eighth(fast);
  d.status = JPEG_LOAD_OPEN_FAILED;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == NULL) return d;
  JpegRowReader* r = NULL;
  JpegHeader h;
  unsigned w = 0, height = 0;
  d.status = jpeg_rows_open(f, &r, &h);
  if (d.status == JPEG_LOAD_OK) d.status = jpeg_rows_start(r, 1, &w, &height);
  if (d.status == JPEG_LOAD_OK) {
    size_t row = size_t(w) * (h.components > 0 ? h.components : 4);
    d.pixels.resize(row * height);
    for (unsigned y = 0; y < height && d.status == JPEG_LOAD_OK; ++y) {
      unsigned char* p = d.pixels.data() + y * row;
      d.status = jpeg_rows_read(r, &p, 1);
    }
    if (d.status == JPEG_LOAD_OK) d.status = jpeg_rows_finish(r);
  }
  jpeg_rows_close(r);
  fclose(f);
  jpeg_load_set_fast_eighth(true);
  return d;
}

const std::string& scratch_path() {
  static std::string path = [] {
    const char* dir = getenv("TMPDIR");
    return std::string(dir != NULL ? dir : "/tmp") + "/fuzz_jpeg_fast_" + std::to_string(getpid()) + ".jpg";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMemoryScope memory("jpeg_fast", size);
  ByteReader in(data, size);
  int threads = 1 + in.byte() % 8;
  unsigned parts = 1 + in.byte() % 16;
  size_t jpeg_size = 0;
  const uint8_t* jpeg = in.rest(&jpeg_size);
  unsigned long long pixels = 0;
  if (stored_size(jpeg, jpeg_size, &pixels) && pixels > kPixelCap) return 0;
  const std::string& path = scratch_path();
  FILE* f = fopen(path.c_str(), "wb");
  if (f == NULL) return 0;
  bool written = fwrite(jpeg, 1, jpeg_size, f) == jpeg_size;
  if (fclose(f) != 0 || !written) return 0;

  pool_set_threads(threads);
  jpeg_fast_set_min_parts(parts);
  long fail_after = fail_after_from(data, size);
  if (fail_after >= 0) {
    // Allocations failing in turn: whatever fails, nothing stays allocated.
    core_alloc_fail_after(fail_after);
    decode_eighth(path, true);
    core_alloc_fail_after(-1);
    jpeg_fast_set_min_parts(0);
    unlink(path.c_str());
    return 0;
  }
  Decoded fast = decode_eighth(path, true);
  jpeg_fast_set_min_parts(0);
  Decoded plain = decode_eighth(path, false);
  unlink(path.c_str());
  if (fast.status != plain.status || fast.pixels != plain.pixels) {
    fprintf(stderr, "jpeg_fast: the faster decode differs from libjpeg's (status %d, %d)\n",
            static_cast<int>(fast.status), static_cast<int>(plain.status));
    abort();
  }
  return 0;
}
