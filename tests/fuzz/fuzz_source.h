// Decoding fuzz inputs through one format's row source, from a file, a stream and memory.
#ifndef BRIMSEL_FUZZ_SOURCE_H
#define BRIMSEL_FUZZ_SOURCE_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/alloc.h"
#include "codecs/row_source.h"
#include "fuzz_input.h"

namespace fuzz_source {

// Sources whose rows would be more than this many pixels are closed after
// open(): the size rules are tested in the suites, and a fuzzing run must not
// spend its time writing transparent rows.
const uint64_t kPixelCap = uint64_t(1) << 22;

// Opens and reads every row (each byte read, so MemorySanitizer sees
// uninitialised ones), then finishes and closes.
inline void read_all(const ImageFormat* format, const SourceInput* in) {
  RowSource s;
  memset(&s, 0, sizeof s);
  if (format->open(in, &s) != SOURCE_OK) return;
  uint32_t w = 0, h = 0;
  if (static_cast<uint64_t>(s.header.width) * s.header.height <= kPixelCap &&
      s.ops->start(&s, 0, 0, &w, &h) == SOURCE_OK && static_cast<uint64_t>(w) * h <= kPixelCap) {
    size_t row = static_cast<size_t>(w) * pixel_layout_bytes(s.header.layout);
    unsigned char* block = static_cast<unsigned char*>(malloc(row * 2 + 1));
    unsigned char* rows[2] = {block, block + row};
    volatile unsigned sum = 0;
    SourceStatus status = SOURCE_OK;
    for (uint32_t y = 0; y < h && status == SOURCE_OK; y += 2) {
      uint32_t n = h - y < 2 ? h - y : 2;
      status = s.ops->read(&s, rows, n);
      if (status == SOURCE_OK) {
        for (size_t i = 0; i < row * n; ++i) sum = sum + block[i];
      }
    }
    if (status == SOURCE_OK) s.ops->finish(&s);
    for (size_t i = 0; i < s.header.icc_size; ++i) sum = sum + s.header.icc[i];
    free(block);
  }
  s.ops->close(&s);
}

// The input as a file of known size (a memory file reached by its
// descriptor), as a stream of unknown size, and as a caller's buffer.
inline int decode(const ImageFormat* format, const uint8_t* data, size_t size) {
  if (size == 0 || !format->matches(data, size < kFormatHeadBytes ? size : kFormatHeadBytes)) return 0;
  long fail_after = fail_after_from(data, size);
  static int fd = memfd_create("source_decode", MFD_CLOEXEC);
  if (fd >= 0 && ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size)) {
    FILE* f = fdopen(dup(fd), "rb");
    if (f != NULL) {
      SourceInput in = {f, NULL, size};
      core_alloc_fail_after(fail_after);
      read_all(format, &in);
      core_alloc_fail_after(-1);
      fclose(f);
    }
  }
  for (int memory = 0; memory < 2; ++memory) {
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (f == NULL) continue;
    SourceInput in = {f, memory ? data : NULL, memory ? size : 0};
    core_alloc_fail_after(fail_after);
    read_all(format, &in);
    core_alloc_fail_after(-1);
    fclose(f);
  }
  return 0;
}

}  // namespace fuzz_source

#endif
