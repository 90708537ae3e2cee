// Hostile inputs at the thumbnail road's edges, each made here with the
// format's own encoder and bounded in time and peak memory: a progressive
// JPEG claiming far more coefficients than its bytes could hold, text
// bombs, interlaced low-bit palettes.
#include <gtest/gtest.h>
#include <malloc.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "codecs/jpeg_loader.h"
#include "codecs/png_loader.h"
#include "jpeg_fixture.h"
#include "png_fixture.h"
#include "road/thumbnail.h"
#include "cost_bounds.h"

namespace {

typedef std::vector<unsigned char> Bytes;

long vm_hwm_kib() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == NULL) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, NULL, 10);
  }
  fclose(f);
  return kib;
}

// Runs `work` in a child process and gives its peak resident growth in MiB
// (VmHWM after, against the resident size once the peak was reset), and
// the seconds it took; false when the child could not tell.
bool measure_in_child(const std::function<void()>& work, double* grown_mib, double* seconds) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    // Free memory the parent left resident would be reused without showing.
    malloc_trim(0);
    FILE* clear = fopen("/proc/self/clear_refs", "w");
    if (clear != NULL) {
      fputs("5", clear);  // resets VmHWM to the resident size now
      fclose(clear);
    }
    long before = vm_hwm_kib();
    // The child's own processor time, not the wall clock: a loaded machine
    // (CI on two cores, other suites beside this one) must not fail a bound.
    timespec t0, t1;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
    work();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
    long after = vm_hwm_kib();
    double result[2] = {(after - before) / 1024.0,
                        (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9};
    if (write(fds[1], result, sizeof result) != static_cast<ssize_t>(sizeof result)) _exit(2);
    _exit(before < 0 || after < 0 ? 3 : 0);
  }
  close(fds[1]);
  double result[2] = {0, 0};
  ssize_t got = read(fds[0], result, sizeof result);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof result) || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return false;
  }
  *grown_mib = result[0];
  *seconds = result[1];
  return true;
}

std::string temp_path(const std::string& name) {
  const char* dir = getenv("TMPDIR");
  return std::string(dir != NULL ? dir : "/tmp") + "/edges_" + std::to_string(getpid()) + "_" +
         name;
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f != NULL);
  ASSERT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
  fclose(f);
}

// The frame header's size fields of the first SOFn marker, rewritten.
void patch_jpeg_size(Bytes* jpeg, unsigned width, unsigned height) {
  for (size_t i = 2; i + 9 < jpeg->size(); ++i) {
    unsigned char m = (*jpeg)[i + 1];
    if ((*jpeg)[i] == 0xFF && (m == 0xC0 || m == 0xC1 || m == 0xC2)) {
      (*jpeg)[i + 5] = static_cast<unsigned char>(height >> 8);
      (*jpeg)[i + 6] = static_cast<unsigned char>(height);
      (*jpeg)[i + 7] = static_cast<unsigned char>(width >> 8);
      (*jpeg)[i + 8] = static_cast<unsigned char>(width);
      return;
    }
  }
  ADD_FAILURE() << "no frame header";
}

// A progressive file of 2 KB claiming 20000 x 20000 would hold 1.2 GB of
// coefficients until its last scan: refused before any of it is allocated.
// The same claim in a baseline file streams (its rows are decoded from
// nothing, as damage is) and is not refused; nor is a progressive file
// whose buffer stays under the bound.
TEST(ThumbnailEdges, ProgressiveOutOfProportionIsRefused) {
  struct Case {
    const char* name;
    bool progressive;
    int components;
    unsigned width, height;
    ThumbnailStatus want;
  } cases[] = {
      {"progressive 20000 x 20000", true, 3, 20000, 20000, THUMBNAIL_TOO_LARGE},
      {"progressive grey 20000 x 20000", true, 1, 20000, 20000, THUMBNAIL_TOO_LARGE},
      {"progressive 64 x 64", true, 3, 64, 64, THUMBNAIL_OK},
      {"baseline 20000 x 20000", false, 3, 20000, 20000, THUMBNAIL_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JpegFixtureRecipe recipe;
    recipe.width = 64;
    recipe.height = 64;
    recipe.components = c.components;
    recipe.progressive = c.progressive;
    recipe.pattern = JPEG_PATTERN_FLAT;
    Bytes jpeg = encode_jpeg_fixture(recipe);
    patch_jpeg_size(&jpeg, c.width, c.height);
    std::string path = temp_path("claim.jpg");
    write_bytes(path, jpeg);
    double grown = 0, seconds = 0;
    ThumbnailStatus status = THUMBNAIL_OK;
    int codec = 0;
    auto run = [&] {
      ThumbnailImage out;
      status = thumbnail_file(path.c_str(), 256, 256, &out, &codec);
      if (status == THUMBNAIL_OK) free(out.data);
    };
    run();
    EXPECT_EQ(c.want, status);
    if (c.want == THUMBNAIL_TOO_LARGE && !under_instrumentation()) {
      ASSERT_TRUE(measure_in_child(run, &grown, &seconds));
      EXPECT_LT(grown, 16.0);
      if (time_bounds_hold()) EXPECT_LT(seconds, 1.0);
    }
    unlink(path.c_str());
  }
}

}  // namespace

namespace {

// Every row of the row reader, as it delivers them.
bool read_all_rows(const std::string& path, PngHeader* h, Bytes* pixels) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == NULL) return false;
  PngRowReader* r = NULL;
  bool ok = png_rows_open(f, &r, h) == PNG_LOAD_OK;
  if (ok) {
    const size_t row = static_cast<size_t>(h->width) * h->channels * (h->bit_depth / 8);
    pixels->assign(row * h->height, 0);
    for (uint32_t y = 0; ok && y < h->height; ++y) {
      unsigned char* rows[1] = {pixels->data() + y * row};
      ok = png_rows_read(r, rows, 1) == PNG_LOAD_OK;
    }
    ok = ok && png_rows_finish(r) == PNG_LOAD_OK;
  }
  png_rows_close(r);
  fclose(f);
  return ok;
}

// An interlaced file is held as stored and each row expanded as it is
// handed out: the rows are those of load_png's decode (libpng's own palette,
// grey and tRNS expansions), for every colour type, depth and tRNS, and for
// the shared conformance files' interlaced ones (bad palettes among them).
TEST(ThumbnailEdges, InterlacedRowsAreTheLoadersRows) {
  std::vector<std::string> paths;
  const struct {
    int color_type;
    int depths[5];
  } kinds[] = {{PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}},
               {PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8, 0}},
               {PNG_COLOR_TYPE_RGB, {8, 16, 0, 0, 0}},
               {PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16, 0, 0, 0}},
               {PNG_COLOR_TYPE_RGB_ALPHA, {8, 16, 0, 0, 0}}};
  for (const auto& k : kinds) {
    for (int depth : k.depths) {
      if (depth == 0) continue;
      for (bool trns : {false, true}) {
        if (trns && (k.color_type & PNG_COLOR_MASK_ALPHA)) continue;
        png_fixture::Recipe recipe;
        recipe.color_type = k.color_type;
        recipe.bit_depth = depth;
        recipe.trns = trns;
        recipe.interlace = true;
        recipe.width = 37;
        recipe.height = 23;
        std::string path = temp_path("i" + std::to_string(k.color_type) + "_" +
                                     std::to_string(depth) + (trns ? "t" : "") + ".png");
        ASSERT_TRUE(png_fixture::write(path.c_str(), recipe));
        paths.push_back(path);
      }
    }
  }
  const size_t made = paths.size();
  for (const char* dir : {"/pngsuite/", "/libpng-testpngs/", "/libpng-testpngs/badpal/"}) {
    std::string folder = std::string(BRIMSEL_TESTDATA_DIR) + dir;
    for (const char* name :
         {"basi0g01.png", "basi0g02.png", "basi0g04.png", "basi0g08.png", "basi0g16.png",
          "basi2c08.png", "basi2c16.png", "basi3p01.png", "basi3p02.png", "basi3p04.png",
          "basi3p08.png", "basi4a08.png", "basi4a16.png", "basi6a08.png", "basi6a16.png",
          "tbbn0g04.png", "tbrn2c08.png", "tm3n3p02.png", "palette-1-tRNS-interlaced.png",
          "palette-2-tRNS-interlaced.png", "palette-4-tRNS-interlaced.png",
          "gray-1-tRNS-interlaced.png", "gray-4-tRNS-interlaced.png",
          "rgb-16-tRNS-interlaced.png", "gray-16-tRNS-interlaced.png"}) {
      std::string p = folder + name;
      if (access(p.c_str(), R_OK) == 0) paths.push_back(p);
    }
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    PngImage whole;
    ASSERT_EQ(PNG_LOAD_OK, png_load_file(paths[i].c_str(), &whole));
    PngHeader h;
    Bytes rows;
    ASSERT_TRUE(read_all_rows(paths[i], &h, &rows));
    EXPECT_EQ(whole.color_type, h.color_type);
    EXPECT_EQ(whole.channels, h.channels);
    EXPECT_EQ(whole.bit_depth, h.bit_depth);
    EXPECT_TRUE(whole.data_size == rows.size() && memcmp(whole.data, rows.data(), rows.size()) == 0);
    free(whole.data);
    free(whole.texts);
    if (i < made) unlink(paths[i].c_str());
  }
}

// A flat 1-bit palette image with tRNS, 8000 x 8000 (8 MB packed, 256 MB
// of RGBA), interlaced and not: the interlaced one costs its packed image
// and a few rows more, in about the time of the plain one.
TEST(ThumbnailEdges, InterlacedLowBitPaletteIsHeldPacked) {
  if (under_instrumentation()) GTEST_SKIP() << "peak memory and time are the instrument's";
  double grown[2] = {0, 0}, seconds[2] = {0, 0};
  for (int interlaced = 0; interlaced < 2; ++interlaced) {
    png_fixture::Recipe recipe;
    recipe.color_type = PNG_COLOR_TYPE_PALETTE;
    recipe.bit_depth = 1;
    recipe.trns = true;
    recipe.interlace = interlaced != 0;
    recipe.width = 8000;
    recipe.height = 8000;
    std::string path = temp_path(interlaced ? "big_i.png" : "big_p.png");
    ASSERT_TRUE(png_fixture::write(path.c_str(), recipe));
    {
      FILE* f = fopen(path.c_str(), "rb");
      PngRowReader* r = NULL;
      PngHeader h;
      ASSERT_EQ(PNG_LOAD_OK, png_rows_open(f, &r, &h));
      EXPECT_EQ(interlaced != 0, h.interlaced);
      png_rows_close(r);
      fclose(f);
    }
    ASSERT_TRUE(measure_in_child(
        [&] {
          ThumbnailImage out;
          int codec = 0;
          if (thumbnail_file(path.c_str(), 256, 256, &out, &codec) != THUMBNAIL_OK) _exit(4);
          free(out.data);
        },
        &grown[interlaced], &seconds[interlaced]));
    unlink(path.c_str());
  }
  printf("8000 x 8000 1-bit palette: plain %.1f MiB %.2f s, interlaced %.1f MiB %.2f s\n",
         grown[0], seconds[0], grown[1], seconds[1]);
  EXPECT_LT(grown[1], 8.0 + 64.0);
  if (time_bounds_hold()) EXPECT_LT(seconds[1], 2.0 * seconds[0] + 0.5);
}

}  // namespace

namespace {

void put_be32(Bytes* b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b->push_back(static_cast<unsigned char>(v >> s));
}

void put_chunk(Bytes* png, const char* type, const Bytes& data) {
  put_be32(png, static_cast<uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png->insert(png->end(), body.begin(), body.end());
  put_be32(png, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

Bytes zlib_bytes(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  EXPECT_EQ(Z_OK, compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9));
  out.resize(size);
  return out;
}

// A 64 x 64 grey PNG with `texts` text chunks before its image data: tEXt
// of a few bytes, or zTXt (and iTXt) each inflating to text_bytes bytes.
Bytes text_png(int texts, const char* kind, size_t text_bytes) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put_be32(&ihdr, 64);
  put_be32(&ihdr, 64);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
  put_chunk(&png, "IHDR", ihdr);
  Bytes body;
  const std::string key = "Comment";
  body.insert(body.end(), key.begin(), key.end());
  body.push_back(0);
  if (strcmp(kind, "tEXt") == 0) {
    const std::string t = "a line of text";
    body.insert(body.end(), t.begin(), t.end());
  } else {
    Bytes z = zlib_bytes(Bytes(text_bytes, 'x'));
    if (strcmp(kind, "zTXt") == 0) {
      body.push_back(0);  // deflate
    } else {
      body.insert(body.end(), {1, 0, 'e', 'n', 0, 0});  // compressed, language "en", no translation
    }
    body.insert(body.end(), z.begin(), z.end());
  }
  for (int i = 0; i < texts; ++i) put_chunk(&png, kind, body);
  Bytes raw;
  for (int y = 0; y < 64; ++y) {
    raw.push_back(0);
    for (int x = 0; x < 64; ++x) raw.push_back(static_cast<unsigned char>(x * 4 + y));
  }
  put_chunk(&png, "IDAT", zlib_bytes(raw));
  put_chunk(&png, "IEND", Bytes());
  return png;
}

// load_png keeps every text of a real file, and fails as a damaged file
// does past 1000 text chunks or 64 MiB of inflated text (libpng's working
// buffer of the largest text counted once more), before libpng
// inflates the chunk that passes; the thumbnail road inflates no text at
// all. The 100-chunk bomb (771 KB, 100 zTXt of 7.9 MB each) costs neither
// call more than 64 MiB.
TEST(ThumbnailEdges, TextIsBudgetedInTheLoaderAndSkippedInTheRoad) {
  const size_t kChunkText = 7900000;  // under libpng's own 8 MB a chunk
  struct Case {
    const char* name;
    int texts;
    const char* kind;
    size_t text_bytes;
    PngLoadStatus want;
    size_t want_texts;
  } cases[] = {
      {"1000 tEXt", 1000, "tEXt", 0, PNG_LOAD_OK, 1000},
      {"1001 tEXt", 1001, "tEXt", 0, PNG_LOAD_LIBPNG_ERROR, 0},
      // 7 texts and libpng's buffer of one more: 63.2 MB, within 64 MiB.
      {"7 zTXt of 7.9 MB", 7, "zTXt", kChunkText, PNG_LOAD_OK, 7},
      {"8 iTXt of 7.9 MB", 8, "iTXt", kChunkText, PNG_LOAD_LIBPNG_ERROR, 0},
      {"the 100-zTXt bomb", 100, "zTXt", kChunkText, PNG_LOAD_LIBPNG_ERROR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = temp_path("text.png");
    write_bytes(path, text_png(c.texts, c.kind, c.text_bytes));
    PngImage image;
    PngLoadStatus status = png_load_file(path.c_str(), &image);
    EXPECT_EQ(c.want, status);
    if (status == PNG_LOAD_OK) {
      EXPECT_EQ(c.want_texts, image.text_count);
      if (c.text_bytes > 0 && image.text_count > 0) {
        EXPECT_EQ(c.text_bytes, strlen(image.texts[0].text));
      }
      free(image.data);
      free(image.texts);
    }
    ThumbnailImage thumb;
    int codec = 0;
    EXPECT_EQ(THUMBNAIL_OK, thumbnail_file(path.c_str(), 32, 32, &thumb, &codec));
    if (codec == 0) free(thumb.data);
    if (c.texts == 100 && !under_instrumentation()) {
      double grown = 0, seconds = 0;
      ASSERT_TRUE(measure_in_child(
          [&] {
            PngImage img;
            if (png_load_file(path.c_str(), &img) == PNG_LOAD_OK) _exit(4);
          },
          &grown, &seconds));
      printf("text bomb through load_png: %.1f MiB, %.2f s\n", grown, seconds);
      EXPECT_LT(grown, 64.0);
      // The bound is on memory; the time only guards against a hang.
      if (time_bounds_hold()) EXPECT_LT(seconds, 20.0);
      ASSERT_TRUE(measure_in_child(
          [&] {
            ThumbnailImage t;
            int code = 0;
            if (thumbnail_file(path.c_str(), 32, 32, &t, &code) != THUMBNAIL_OK) _exit(4);
          },
          &grown, &seconds));
      printf("text bomb through thumbnail: %.1f MiB, %.2f s\n", grown, seconds);
      EXPECT_LT(grown, 8.0);
      if (time_bounds_hold()) EXPECT_LT(seconds, 1.0);
    }
    unlink(path.c_str());
  }
}

}  // namespace
