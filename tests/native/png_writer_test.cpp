// The PNG writing core: round trips through the loader, the chunks it
// writes, what each failure releases, and that none changes the file at the path.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/alloc.h"
#include "malloc_hook.h"
#include "png_bytes.h"
#include "codecs/png_loader.h"
#include "codecs/png_writer.h"

namespace {

using png_bytes::Bytes;
using png_bytes::listing;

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

// Every way a save can fail after its checks: the file that stood at the
// path keeps its bytes, no new file is left beside it, nothing stays
// allocated. The file-size limit makes the writes themselves fail, as a
// full disk would (SIGXFSZ ignored, as Python does, so that the write
// returns EFBIG instead of ending the process).
TEST(PngWriter, NoFailureChangesTheFileAtThePath) {
  png_bytes::TempDir dir;
  Bytes pixels = pattern(3 * 64 * 64, 1);
  const PngSaveText bad_key[] = {{"", "empty keyword", 13}};
  const Bytes kept = {'k', 'e', 'e', 'p'};
  struct Case {
    const char* name;
    uint32_t width;
    const PngSaveText* texts;
    size_t n;
    rlim_t size_limit;  // 0 for none
    PngSaveStatus status;
  };
  const Case cases[] = {
      {"width libpng refuses", 0, NULL, 0, 0, PNG_SAVE_LIBPNG_ERROR},
      {"empty keyword", 4, bad_key, 1, 0, PNG_SAVE_LIBPNG_ERROR},
      {"file size limit", 64, NULL, 0, 100, PNG_SAVE_LIBPNG_ERROR},
  };
  std::string path = dir.file("old.png");
  // The thread's compressor, made by its first save, stays for later ones.
  ASSERT_EQ(PNG_SAVE_OK, png_save_file(path.c_str(), pixels.data(), 64, 64, 2, 64 * 3, NULL, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant(path);
    struct rlimit before;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    if (c.size_limit != 0) {
      struct rlimit small = before;
      small.rlim_cur = c.size_limit;
      ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    }
    malloc_hook::arm(-1, true);
    PngSaveStatus status = png_save_file(path.c_str(), pixels.data(), c.width, 64, 2,
                                         size_t(c.width) * 3, c.texts, c.n);
    malloc_hook::disarm();
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(0u, malloc_hook::live_count());
    EXPECT_TRUE(holds(path, kept));
    EXPECT_EQ("old.png ", listing(dir.file("")));
  }

  // A directory that is not there: nothing is made anywhere.
  EXPECT_EQ(PNG_SAVE_OPEN_FAILED,
            png_save_file(dir.file("no/such/dir.png").c_str(), pixels.data(), 4, 4, 2, 12, NULL, 0));
  EXPECT_EQ("old.png ", listing(dir.file("")));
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

// The core's allocations fail in turn: the text array, the new file's
// names, the thread's compressor (made by a thread's first save), the
// image data's piece and its compressed copy; the joins of an image of
// several pieces allocate nothing. Each save runs on a new
// thread, so that its compressor is made again. Each failure keeps the old
// file and leaves no new one, nothing stays allocated once the thread is
// gone; once all succeed the file is replaced.
TEST(PngWriter, EachCoreAllocationFailureReleasesEverything) {
  png_bytes::TempDir dir;
  const PngSaveText texts[] = {{"a", "b", 1}};
  std::string path = dir.file("alloc.png");
  const Bytes kept = {'k', 'e', 'e', 'p'};
  struct Case {
    const char* name;
    uint32_t width, height;
    size_t piece_size;
    long allocations;
  };
  const Case cases[] = {
      {"one piece", 2, 3, 0, 5},
      {"three pieces", 40, 60, 1000, 5},
  };
  for (const Case& c : cases) {
    Bytes pixels = pattern(size_t(c.width) * c.height, 4);
    png_save_set_piece_size(c.piece_size);
    auto save_on_new_thread = [&] {
      PngSaveStatus status = PNG_SAVE_OK;
      std::thread t([&] {
        status = png_save_file(path.c_str(), pixels.data(), c.width, c.height, 0, c.width, texts, 1);
      });
      t.join();
      return status;
    };
    uint64_t before = core_alloc_count();
    ASSERT_EQ(PNG_SAVE_OK, save_on_new_thread());
    EXPECT_EQ(c.allocations, static_cast<long>(core_alloc_count() - before)) << c.name;
    for (long k = 0; k <= c.allocations; ++k) {
      SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(k) + " fails");
      plant(path);
      core_alloc_fail_after(k);
      malloc_hook::arm(-1, true);
      PngSaveStatus status = save_on_new_thread();
      malloc_hook::disarm();
      core_alloc_fail_after(-1);
      EXPECT_EQ(0u, malloc_hook::live_count());
      EXPECT_EQ("alloc.png ", listing(dir.file("")));
      if (k < c.allocations) {
        EXPECT_EQ(PNG_SAVE_NO_MEMORY, status);
        EXPECT_TRUE(holds(path, kept));
      } else {
        EXPECT_EQ(PNG_SAVE_OK, status);
        EXPECT_EQ(c.piece_size ? "IHDR tEXt IDAT IDAT IDAT IEND " : "IHDR tEXt IDAT IEND ",
                  chunk_order(path));
      }
    }
  }
  png_save_set_piece_size(0);
}

// libpng's own allocations fail in turn: the write structure, the info
// structure, then libpng errors. Each keeps the old file and leaves no new
// one; nothing stays allocated.
TEST(PngWriter, EachLibpngAllocationFailureReleasesEverything) {
  if (!malloc_hook::available()) GTEST_SKIP() << "malloc is owned by a sanitizer";
  png_bytes::TempDir dir;
  Bytes pixels = pattern(9 * 7 * 4, 2);
  const PngSaveText texts[] = {{"a", "b", 1}, {"c", "d", 1}};
  std::string path = dir.file("libpng.png");
  const Bytes kept = {'k', 'e', 'e', 'p'};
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
    EXPECT_TRUE(holds(path, kept));
    EXPECT_EQ("libpng.png ", listing(dir.file("")));
    EXPECT_EQ(k == 0   ? PNG_SAVE_CREATE_WRITE_FAILED
              : k == 1 ? PNG_SAVE_CREATE_INFO_FAILED
                       : PNG_SAVE_LIBPNG_ERROR,
              status);
  }
}

}  // namespace
