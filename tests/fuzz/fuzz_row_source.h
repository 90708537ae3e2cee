// One row source decoded whole three ways (memory, a stream, a regular file), for the format fuzz targets.
#ifndef BRIMSEL_FUZZ_ROW_SOURCE_H
#define BRIMSEL_FUZZ_ROW_SOURCE_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/alloc.h"
#include "codecs/row_source.h"
#include "fuzz_input.h"

namespace fuzz_row_source {

// Pages with more pixels than this are opened (their bounds are fuzzed) but
// not decoded: the sources take them, only too slowly for a fuzzing run.
const uint64_t kPixelCap = uint64_t(1) << 22;

// start at the wanted size, every row read in batches of three into blocks
// of exactly a row, each byte read, then finish and close.
inline void decode(SourceStatus (*open)(const SourceInput*, RowSource*), const SourceInput& in,
                   uint32_t want_w, uint32_t want_h, long fail_after) {
  RowSource s;
  core_alloc_fail_after(fail_after);
  SourceStatus st = open(&in, &s);
  if (st != SOURCE_OK) {
    core_alloc_fail_after(-1);
    return;
  }
  uint32_t w = 0, h = 0;
  if (static_cast<uint64_t>(s.header.width) * s.header.height <= kPixelCap &&
      s.ops->start(&s, want_w, want_h, &w, &h) == SOURCE_OK) {
    if (w == 0 || h == 0 || w > s.header.width || h > s.header.height) abort();
    size_t row = static_cast<size_t>(w) * pixel_layout_bytes(s.header.layout);
    unsigned char* rows[3] = {static_cast<unsigned char*>(malloc(row)), static_cast<unsigned char*>(malloc(row)),
                              static_cast<unsigned char*>(malloc(row))};
    volatile unsigned sum = 0;
    st = SOURCE_OK;
    for (uint32_t y = 0; st == SOURCE_OK && y < h; y += 3) {
      uint32_t n = h - y < 3 ? h - y : 3;
      st = s.ops->read(&s, rows, n);
      for (uint32_t i = 0; st == SOURCE_OK && i < n; ++i) {
        for (size_t b = 0; b < row; ++b) sum = sum + rows[i][b];
      }
    }
    if (st == SOURCE_OK) s.ops->finish(&s);
    for (unsigned char* r : rows) free(r);
  }
  if (s.header.icc != NULL) {
    volatile unsigned sum = 0;
    for (size_t i = 0; i < s.header.icc_size; ++i) sum = sum + s.header.icc[i];
  }
  s.ops->close(&s);
  core_alloc_fail_after(-1);
}

// Input: want width, want height (bytes), then the file. Decoded from
// memory, from a stream with no descriptor, and from a memory file (a
// regular file of known size).
inline void decode_three_ways(SourceStatus (*open)(const SourceInput*, RowSource*), const uint8_t* data,
                              size_t size) {
  ByteReader reader(data, size);
  uint32_t want_w = reader.byte();
  uint32_t want_h = reader.byte();
  size_t n = 0;
  const uint8_t* file = reader.rest(&n);
  if (n == 0) return;
  long fail_after = fail_after_from(data, size);
  SourceInput memory = {NULL, file, n};
  decode(open, memory, want_w, want_h, fail_after);
  FILE* f = fmemopen(const_cast<uint8_t*>(file), n, "rb");
  if (f != NULL) {
    SourceInput stream = {f, NULL, 0};
    decode(open, stream, want_w, want_h, fail_after);
    fclose(f);
  }
  static int fd = memfd_create("row_source", MFD_CLOEXEC);
  if (fd >= 0 && ftruncate(fd, 0) == 0 && pwrite(fd, file, n, 0) == static_cast<ssize_t>(n)) {
    FILE* g = fdopen(dup(fd), "rb");
    if (g != NULL) {
      SourceInput regular = {g, NULL, n};
      decode(open, regular, want_w, want_h, fail_after);
      fclose(g);
    }
  }
}

}  // namespace fuzz_row_source

#endif
