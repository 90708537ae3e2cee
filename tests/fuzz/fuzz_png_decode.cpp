// Fuzz target: the PNG loader core decoding bytes through both of its inputs.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/alloc.h"
#include "fuzz_input.h"
#include "codecs/png_loader.h"
#include "fuzz_memory.h"

namespace {

// Headers claiming more than this many bytes of 8-bit RGBA pixels are
// skipped: the loader's answer to them is tested in the bad-input suite, and
// a fuzzing run must not spend its memory limit on them.
const unsigned long long kPixelByteCap = 1ull << 24;

unsigned long long be32(const uint8_t* p) {
  return (static_cast<unsigned long long>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// The block holds exactly the delivered rows; every byte and text is read.
void check_and_release(const PngImage& img) {
  size_t rowbytes = (static_cast<size_t>(img.width) * img.channels * img.bit_depth + 7) / 8;
  if (img.data == NULL || img.data_size != rowbytes * img.height ||
      (img.bit_depth != 8 && img.bit_depth != 16) || img.channels < 1 || img.channels > 4 ||
      (img.text_count > 0) != (img.texts != NULL)) {
    abort();
  }
  volatile unsigned sum = 0;
  for (size_t i = 0; i < img.data_size; ++i) sum = sum + img.data[i];
  for (size_t i = 0; i < img.text_count; ++i) sum = sum + strlen(img.texts[i].key) + strlen(img.texts[i].text);
  free(img.data);
  free(img.texts);
}

// One memory file for the whole run, refilled for each input.
int memory_file() {
  static int fd = memfd_create("png_decode", MFD_CLOEXEC);
  return fd;
}

}  // namespace

// Each input is decoded twice: by path, as load_png opens a file (a memory
// file, so a regular file of known size), and from a stream of unknown
// size, as from a pipe, where every chunk is read ahead before libpng sees
// its length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMemoryScope memory("png_decode", size);
  if (size >= 24 && be32(data + 16) * be32(data + 20) * 8 > kPixelByteCap) return 0;
  long fail_after = fail_after_from(data, size);

  int fd = memory_file();
  if (fd >= 0 && ftruncate(fd, 0) == 0 &&
      pwrite(fd, data, size, 0) == static_cast<ssize_t>(size)) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    PngImage img;
    core_alloc_fail_after(fail_after);
    PngLoadStatus status = png_load_file(path, &img);
    core_alloc_fail_after(-1);
    if (status == PNG_LOAD_OK) check_and_release(img);
  }

  FILE* f = size > 0 ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : NULL;
  if (f == NULL) return 0;
  PngImage img;
  core_alloc_fail_after(fail_after);
  PngLoadStatus status = png_load_stream(f, &img);
  core_alloc_fail_after(-1);
  fclose(f);
  if (status == PNG_LOAD_OK) check_and_release(img);
  return 0;
}
