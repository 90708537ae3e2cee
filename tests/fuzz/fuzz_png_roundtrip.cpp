// Fuzz target: PNG writer then loader on random sizes, modes, levels, piece sizes and text chunks; pixels and texts must come back.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/alloc.h"
#include "fuzz_input.h"
#include "codecs/png_loader.h"
#include "codecs/png_writer.h"
#include "fuzz_memory.h"

namespace {

const int kMaxChunks = 4;

// The file lives in memory: a memfd, opened by path like any file.
const char* scratch_path() {
  static char path[64];
  if (path[0] == 0) {
    int fd = memfd_create("brimsel-fuzz-png", 0);
    if (fd < 0) abort();
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  }
  return path;
}

// A keyword libpng accepts: 1 to 79 characters of [A-Za-z0-9_], with single
// spaces inside it.
void make_key(ByteReader* in, char* key) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
  size_t len = 1 + in->byte() % 79;
  for (size_t i = 0; i < len; ++i) {
    uint8_t b = in->byte();
    bool space = (b & 0xc0) == 0xc0 && i > 0 && i + 1 < len && key[i - 1] != ' ';
    key[i] = space ? ' ' : kChars[b % (sizeof kChars - 1)];
  }
  key[len] = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMemoryScope memory("png_roundtrip", size);
  static const int kColorType[3] = {0, 2, 6};
  static const int kChannels[3] = {1, 3, 4};
  ByteReader in(data, size);
  uint32_t width = 1u + in.byte();
  uint32_t height = 1u + in.byte();
  int m = in.byte() % 3;
  int count = in.byte() % (kMaxChunks + 1);
  // A level 0 to 9, or 10 for the default; pieces of the default size, or
  // small ones so that most images are joined from several.
  int level = in.byte() % 11;
  uint8_t piece = in.byte();
  png_save_set_piece_size(piece % 4 == 0 ? 0 : 1 + size_t(piece) * 64);

  char keys[kMaxChunks][80];
  char* texts[kMaxChunks];
  PngSaveText chunk[kMaxChunks];
  for (int c = 0; c < count; ++c) {
    make_key(&in, keys[c]);
    size_t n = 0;
    const uint8_t* t = in.take(in.byte() * 4u, &n);
    texts[c] = static_cast<char*>(malloc(n + 1));
    for (size_t i = 0; i < n; ++i) texts[c][i] = t[i] ? static_cast<char>(t[i]) : '0';
    texts[c][n] = 0;
    chunk[c] = {keys[c], texts[c], n};
  }
  size_t row = static_cast<size_t>(width) * kChannels[m];
  size_t bytes = row * height;
  uint8_t* pixels = static_cast<uint8_t*>(malloc(bytes));
  size_t n = 0;
  const uint8_t* src = in.rest(&n);
  fill_repeated(pixels, bytes, src, n);

  // Without the failure switch both calls must succeed; with it, each may
  // fail only for want of memory.
  const char* path = scratch_path();
  long fail_after = fail_after_from(data, size);
  core_alloc_fail_after(fail_after);
  PngSaveStatus saved =
      level == 10 ? png_save_file(path, pixels, width, height, kColorType[m], row,
                                  count ? chunk : NULL, static_cast<size_t>(count))
                  : png_save_file(path, pixels, width, height, kColorType[m], row,
                                  count ? chunk : NULL, static_cast<size_t>(count), level);
  PngImage img;
  PngLoadStatus loaded = saved == PNG_SAVE_OK ? png_load_file(path, &img) : PNG_LOAD_NO_MEMORY;
  core_alloc_fail_after(-1);
  bool complete = saved == PNG_SAVE_OK && loaded == PNG_LOAD_OK;
  if (!complete && (fail_after < 0 || (saved != PNG_SAVE_OK && saved != PNG_SAVE_NO_MEMORY) ||
                    (loaded != PNG_LOAD_OK && loaded != PNG_LOAD_NO_MEMORY))) {
    abort();
  }
  if (!complete) {
    for (int c = 0; c < count; ++c) free(texts[c]);
    free(pixels);
    return 0;
  }
  if (img.width != width || img.height != height || img.color_type != kColorType[m] ||
      img.channels != kChannels[m] || img.bit_depth != 8 || img.data_size != bytes ||
      memcmp(img.data, pixels, bytes) != 0 || img.text_count != static_cast<size_t>(count)) {
    abort();
  }
  for (int c = 0; c < count; ++c) {
    if (strcmp(img.texts[c].key, keys[c]) != 0 || strcmp(img.texts[c].text, texts[c]) != 0) abort();
  }
  free(img.data);
  free(img.texts);
  for (int c = 0; c < count; ++c) free(texts[c]);
  free(pixels);
  return 0;
}
