// Fuzz target: the JPEG XL row source on a file from memory, its first frame.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "codecs/jxl_source.h"
#include "fuzz_input.h"
#include "fuzz_memory.h"

namespace {

// Pictures past this many pixels are skipped: the source's own bound lets a
// 64 KiB file claim some 12 million, which decode correctly but too slowly
// for a fuzzing run. That bound is tested in the native suite.
const uint64_t kPixelCap = 1u << 20;

}  // namespace

// Input: the wanted box's side (JPEG XL decodes at full size whatever is
// asked), then the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMemoryScope memory("jxl_decode", size);
  ByteReader in(data, size);
  uint32_t want = in.byte();
  size_t file_size = 0;
  const uint8_t* file = in.rest(&file_size);
  if (file_size == 0) return 0;
  long fail_after = fail_after_from(data, size);
  SourceInput input = {NULL, file, file_size};
  RowSource s;
  memset(&s, 0, sizeof s);
  core_alloc_fail_after(fail_after);
  if (jxl_source_open(&input, &s) == SOURCE_OK) {
    uint32_t w = 0, h = 0;
    if (static_cast<uint64_t>(s.header.width) * s.header.height <= kPixelCap &&
        s.ops->start(&s, want, want, &w, &h) == SOURCE_OK) {
      size_t row = static_cast<size_t>(w) * pixel_layout_bytes(s.header.layout);
      unsigned char* buf = static_cast<unsigned char*>(malloc(row));
      volatile unsigned sum = 0;
      for (uint32_t y = 0; buf != NULL && y < h; ++y) {
        unsigned char* rows[1] = {buf};
        if (s.ops->read(&s, rows, 1) != SOURCE_OK) abort();  // rows of a decoded image never fail
        for (size_t i = 0; i < row; ++i) sum = sum + buf[i];
      }
      free(buf);
      if (s.header.icc != NULL) sum = sum + s.header.icc[s.header.icc_size - 1];
    }
    s.ops->close(&s);
  }
  core_alloc_fail_after(-1);
  return 0;
}
