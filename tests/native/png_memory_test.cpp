// The writer into memory: the bytes of the file the same call writes, in
// blocks that chain in order, and every allocation failing in turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/alloc.h"
#include "codecs/png_writer.h"
#include "malloc_hook.h"
#include "png_bytes.h"

namespace {

using png_bytes::Bytes;

Bytes noise(size_t n, unsigned seed) {
  Bytes b(n);
  uint32_t state = seed;
  for (size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    b[i] = static_cast<unsigned char>(state >> 24);
  }
  return b;
}

Bytes joined(const PngMemoryFile& file) {
  Bytes out;
  for (const PngMemoryBlock* b = file.first; b != NULL; b = b->next) {
    out.insert(out.end(), png_memory_bytes(b), png_memory_bytes(b) + b->size);
  }
  return out;
}

struct Case {
  const char* name;
  uint32_t width, height;
  int color_type, bpp;
  size_t piece_size;  // 0: the default
  int level;
};
const Case kCases[] = {
    {"1x1 grey", 1, 1, 0, 1, 0, 6},
    {"RGB, three pieces", 40, 60, 2, 3, 1000, 6},
    {"RGBA noise, many blocks", 500, 400, 6, 4, 0, 1},
    {"RGB stored", 300, 200, 2, 3, 0, 0},
};

// The same bytes as the file, for each layout and level, and blocks that
// add up to the size they claim.
TEST(PngMemory, SameBytesAsTheFile) {
  png_bytes::TempDir dir;
  const PngSaveText texts[] = {{"Title", "Holiday", 7}, {"k", "", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    png_save_set_piece_size(c.piece_size);
    Bytes pixels = noise(size_t(c.width) * c.height * c.bpp, c.width);
    std::string path = dir.file("out.png");
    ASSERT_EQ(PNG_SAVE_OK, png_save_file(path.c_str(), pixels.data(), c.width, c.height,
                                         c.color_type, size_t(c.width) * c.bpp, texts, 2, c.level));
    PngMemoryFile file;
    ASSERT_EQ(PNG_SAVE_OK, png_save_memory(pixels.data(), c.width, c.height, c.color_type,
                                           size_t(c.width) * c.bpp, texts, 2, c.level, &file));
    Bytes want;
    ASSERT_TRUE(png_bytes::read_file(path, &want));
    Bytes got = joined(file);
    EXPECT_EQ(want.size(), file.size);
    EXPECT_TRUE(got == want);
    png_memory_release(&file);
    EXPECT_EQ(NULL, file.first);
  }
  png_save_set_piece_size(0);
}

// Each allocation of a call (the writer's own and libpng's) failing in turn:
// NO_MEMORY (or libpng's error for its own), an empty file, nothing left.
TEST(PngMemory, EachAllocationFailureReleasesEverything) {
  if (!malloc_hook::available()) GTEST_SKIP() << "no malloc hook in this build";
  const PngSaveText texts[] = {{"a", "b", 1}};
  for (const Case& c : kCases) {
    png_save_set_piece_size(c.piece_size);
    Bytes pixels = noise(size_t(c.width) * c.height * c.bpp, 7);
    PngMemoryFile file;
    // Once first: the thread's compressor is made by the first call alone.
    ASSERT_EQ(PNG_SAVE_OK, png_save_memory(pixels.data(), c.width, c.height, c.color_type,
                                           size_t(c.width) * c.bpp, texts, 1, c.level, &file));
    png_memory_release(&file);
    uint64_t before = core_alloc_count();
    ASSERT_EQ(PNG_SAVE_OK, png_save_memory(pixels.data(), c.width, c.height, c.color_type,
                                           size_t(c.width) * c.bpp, texts, 1, c.level, &file));
    png_memory_release(&file);
    long allocations = static_cast<long>(core_alloc_count() - before);
    for (long k = 0; k <= allocations; ++k) {
      SCOPED_TRACE(std::string(c.name) + ", core allocation " + std::to_string(k) + " fails");
      core_alloc_fail_after(k);
      malloc_hook::arm(-1, true);
      PngSaveStatus status = png_save_memory(pixels.data(), c.width, c.height, c.color_type,
                                             size_t(c.width) * c.bpp, texts, 1, c.level, &file);
      if (status == PNG_SAVE_OK) png_memory_release(&file);
      malloc_hook::disarm();
      core_alloc_fail_after(-1);
      EXPECT_EQ(0u, malloc_hook::live_count());
      EXPECT_EQ(k < allocations ? PNG_SAVE_NO_MEMORY : PNG_SAVE_OK, status);
      EXPECT_EQ(NULL, file.first);
      EXPECT_EQ(0u, file.size);
    }
  }
  png_save_set_piece_size(0);
}

}  // namespace
