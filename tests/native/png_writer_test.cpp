// The PNG writing core: round trips through the loader, the chunks it
// writes, and what each failure releases and leaves on disk.
#include <gtest/gtest.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alloc.h"
#include "malloc_hook.h"
#include "png_bytes.h"
#include "png_loader.h"
#include "png_writer.h"

namespace {

using png_bytes::Bytes;

Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 131 + seed * 17 + (i >> 5)) & 0xFF);
  return b;
}

std::string chunk_order(const std::string& path) {
  Bytes file;
  if (!png_bytes::read_file(path, &file)) return "(unreadable)";
  std::string order;
  for (const png_bytes::Chunk& c : png_bytes::chunks(file)) order += c.type + " ";
  return order;
}

struct ModeCase {
  const char* name;
  int color_type;
  int pixel_size;
};
const ModeCase kModes[] = {{"L", 0, 1}, {"RGB", 2, 3}, {"RGBA", 6, 4}};

TEST(PngWriter, RoundTripsPixelsAndTextsForEachMode) {
  png_bytes::TempDir dir;
  const PngSaveText texts[] = {
      {"Title", "one", 3}, {"Comment", "two words", 9}, {"Title", "again", 5}, {"Empty", "", 0}};
  const uint32_t sizes[][2] = {{1, 1}, {17, 5}};
  for (const ModeCase& m : kModes) {
    for (const auto& wh : sizes) {
      SCOPED_TRACE(std::string(m.name) + " " + std::to_string(wh[0]) + "x" + std::to_string(wh[1]));
      size_t row = size_t(wh[0]) * m.pixel_size;
      Bytes pixels = pattern(row * wh[1], wh[0]);
      std::string path = dir.file("out.png");
      ASSERT_EQ(PNG_SAVE_OK, png_save_file(path.c_str(), pixels.data(), wh[0], wh[1], m.color_type,
                                           row, texts, 4));
      EXPECT_EQ("IHDR tEXt tEXt tEXt tEXt IDAT IEND ", chunk_order(path));
      Bytes file;
      ASSERT_TRUE(png_bytes::read_file(path, &file));
      // IHDR: 8 bits, the mode's colour type, methods 0, not interlaced.
      EXPECT_EQ(8, file[24]);
      EXPECT_EQ(m.color_type, file[25]);
      EXPECT_EQ(0, file[26]);
      EXPECT_EQ(0, file[27]);
      EXPECT_EQ(0, file[28]);

      PngImage image;
      ASSERT_EQ(PNG_LOAD_OK, png_load_file(path.c_str(), &image));
      EXPECT_EQ(wh[0], image.width);
      EXPECT_EQ(wh[1], image.height);
      EXPECT_EQ(m.color_type, image.color_type);
      EXPECT_EQ(8, image.bit_depth);
      EXPECT_EQ(pixels, Bytes(image.data, image.data + image.data_size));
      ASSERT_EQ(4u, image.text_count);
      for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(texts[i].key, image.texts[i].key);
        EXPECT_STREQ(texts[i].text, image.texts[i].text);
      }
      free(image.data);
      free(image.texts);
    }
  }
}

// Rows are taken row_size apart; bytes between rows are not written.
TEST(PngWriter, RowsAreReadRowSizeApart) {
  png_bytes::TempDir dir;
  const uint32_t width = 5, height = 4;
  const size_t stride = 3 * width + 7;
  Bytes padded = pattern(stride * height, 9);
  Bytes packed;
  for (uint32_t y = 0; y < height; ++y) {
    packed.insert(packed.end(), padded.begin() + y * stride, padded.begin() + y * stride + 3 * width);
  }
  std::string path = dir.file("stride.png");
  ASSERT_EQ(PNG_SAVE_OK, png_save_file(path.c_str(), padded.data(), width, height, 2, stride, NULL, 0));
  EXPECT_EQ("IHDR IDAT IEND ", chunk_order(path));
  PngImage image;
  ASSERT_EQ(PNG_LOAD_OK, png_load_file(path.c_str(), &image));
  EXPECT_EQ(packed, Bytes(image.data, image.data + image.data_size));
  EXPECT_EQ(0u, image.text_count);
  free(image.data);
  free(image.texts);
}

// Writes a file that must survive a failed save untouched.
void plant(const std::string& path) {
  ASSERT_TRUE(png_bytes::write_file(path, Bytes({'k', 'e', 'e', 'p'})));
}

bool holds(const std::string& path, const Bytes& want) {
  Bytes got;
  return png_bytes::read_file(path, &got) && got == want;
}

TEST(PngWriter, FailuresLeaveWhatEachStepHadWritten) {
  png_bytes::TempDir dir;
  Bytes pixels = pattern(3 * 4 * 4, 1);
  const PngSaveText bad_key[] = {{"", "empty keyword", 13}};
  struct Case {
    const char* name;
    std::string path;
    uint32_t width;
    const PngSaveText* texts;
    size_t n;
    PngSaveStatus status;
    const char* left;  // "absent", "empty", "signature" (a partial PNG)
  };
  const Case cases[] = {
      {"missing directory", dir.file("no/such/dir.png"), 4, NULL, 0, PNG_SAVE_OPEN_FAILED, "absent"},
      {"width libpng refuses", dir.file("w.png"), 0, NULL, 0, PNG_SAVE_LIBPNG_ERROR, "empty"},
      {"empty keyword", dir.file("k.png"), 4, bad_key, 1, PNG_SAVE_LIBPNG_ERROR, "signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    malloc_hook::arm(-1, true);
    PngSaveStatus status =
        png_save_file(c.path.c_str(), pixels.data(), c.width, 4, 2, 12, c.texts, c.n);
    malloc_hook::disarm();
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(0u, malloc_hook::live_count());
    Bytes file;
    bool exists = png_bytes::read_file(c.path, &file);
    if (strcmp(c.left, "absent") == 0) {
      EXPECT_FALSE(exists);
      EXPECT_FALSE(png_bytes::file_exists(dir.file("no")));
    } else if (strcmp(c.left, "empty") == 0) {
      ASSERT_TRUE(exists);
      EXPECT_EQ(0u, file.size());
    } else {
      ASSERT_TRUE(exists);
      ASSERT_GE(file.size(), 8u);
      EXPECT_EQ(png_bytes::signature(), Bytes(file.begin(), file.begin() + 8));
    }
  }
}

// A device that refuses every byte: libpng's own write error for a large
// image, and for a small one, whose bytes all wait in the stdio buffer,
// the failed close. Neither may pass for a saved file.
TEST(PngWriter, UnwritableOutputIsAnError) {
  if (!png_bytes::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const uint32_t sides[] = {1, 300};
  for (uint32_t side : sides) {
    SCOPED_TRACE(side);
    Bytes pixels = pattern(size_t(side) * side * 3, side);
    EXPECT_EQ(PNG_SAVE_LIBPNG_ERROR,
              png_save_file("/dev/full", pixels.data(), side, side, 2, size_t(side) * 3, NULL, 0));
  }
}

// The core's allocations fail in turn: the text array before the file is
// opened (an existing file keeps its bytes), the row table after (the file
// is left empty, as libpng had written nothing yet).
TEST(PngWriter, EachCoreAllocationFailureReleasesEverything) {
  png_bytes::TempDir dir;
  Bytes pixels = pattern(2 * 3, 4);
  const PngSaveText texts[] = {{"a", "b", 1}};
  std::string path = dir.file("alloc.png");
  const Bytes kept = {'k', 'e', 'e', 'p'};
  for (long k = 0; k <= 2; ++k) {
    SCOPED_TRACE(k);
    plant(path);
    core_alloc_fail_after(k);
    malloc_hook::arm(-1, true);
    PngSaveStatus status = png_save_file(path.c_str(), pixels.data(), 2, 3, 0, 2, texts, 1);
    malloc_hook::disarm();
    core_alloc_fail_after(-1);
    EXPECT_EQ(0u, malloc_hook::live_count());
    if (k == 0) {
      EXPECT_EQ(PNG_SAVE_NO_MEMORY, status);
      EXPECT_TRUE(holds(path, kept));
    } else if (k == 1) {
      EXPECT_EQ(PNG_SAVE_NO_MEMORY, status);
      EXPECT_TRUE(holds(path, Bytes()));
    } else {
      EXPECT_EQ(PNG_SAVE_OK, status);
      EXPECT_EQ("IHDR tEXt IDAT IEND ", chunk_order(path));
    }
  }
}

// libpng's own allocations fail in turn: the write structure (an empty
// file), the info structure (an empty file), then libpng errors with
// whatever it had written. Nothing stays allocated.
TEST(PngWriter, EachLibpngAllocationFailureReleasesEverything) {
  if (!malloc_hook::available()) GTEST_SKIP() << "malloc is owned by a sanitizer";
  png_bytes::TempDir dir;
  Bytes pixels = pattern(9 * 7 * 4, 2);
  const PngSaveText texts[] = {{"a", "b", 1}, {"c", "d", 1}};
  std::string path = dir.file("libpng.png");
  malloc_hook::arm(-1, false);
  ASSERT_EQ(PNG_SAVE_OK, png_save_file(path.c_str(), pixels.data(), 9, 7, 6, 36, texts, 2));
  malloc_hook::disarm();
  ASSERT_TRUE(malloc_hook::found_libpng());
  long calls = malloc_hook::libpng_calls();
  ASSERT_GE(calls, 3);
  for (long k = 0; k < calls; ++k) {
    SCOPED_TRACE(k);
    plant(path);
    malloc_hook::arm(k, true);
    PngSaveStatus status = png_save_file(path.c_str(), pixels.data(), 9, 7, 6, 36, texts, 2);
    malloc_hook::disarm();
    EXPECT_EQ(0u, malloc_hook::live_count());
    if (k == 0) {
      EXPECT_EQ(PNG_SAVE_CREATE_WRITE_FAILED, status);
      EXPECT_TRUE(holds(path, Bytes()));
    } else if (k == 1) {
      EXPECT_EQ(PNG_SAVE_CREATE_INFO_FAILED, status);
      EXPECT_TRUE(holds(path, Bytes()));
    } else {
      EXPECT_EQ(PNG_SAVE_LIBPNG_ERROR, status);
    }
  }
}

}  // namespace
