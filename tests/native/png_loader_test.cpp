// The PNG loading core: what each kind of file yields, text lists, every
// status, and that each failure releases everything it took.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/alloc.h"
#include "malloc_hook.h"
#include "png_bytes.h"
#include "png_fixture.h"
#include "codecs/png_loader.h"

namespace {

using png_bytes::Bytes;
using png_fixture::Recipe;

Recipe make_recipe(int color_type, int bit_depth, bool trns, bool interlace) {
  Recipe s;
  s.color_type = color_type;
  s.bit_depth = bit_depth;
  s.trns = trns;
  s.interlace = interlace;
  s.width = 19;  // odd, and large enough for all seven interlace passes
  s.height = 11;
  return s;
}

void push_sample(Bytes* out, unsigned v, int bit_depth) {
  if (bit_depth == 16) {
    out->push_back(static_cast<unsigned char>(v >> 8));
    out->push_back(static_cast<unsigned char>(v & 0xFF));
  } else {
    out->push_back(static_cast<unsigned char>(v));
  }
}

// The bytes a decoder must deliver for the fixture, from its source values:
// palette entries looked up, low-depth grey scaled to 0..255, and a tRNS
// chunk turned into an alpha sample (0 for the transparent colour, full
// otherwise; the palette's own alphas for indices it covers).
Bytes expected_pixels(const Recipe& s) {
  Bytes out;
  int depth = s.bit_depth < 8 ? 8 : s.bit_depth;
  unsigned full = depth == 16 ? 0xFFFF : 0xFF;
  for (uint32_t y = 0; y < s.height; ++y) {
    for (uint32_t x = 0; x < s.width; ++x) {
      switch (s.color_type) {
        case PNG_COLOR_TYPE_GRAY: {
          unsigned v = png_fixture::sample(s, x, y, 0);
          unsigned delivered = s.bit_depth < 8 ? v * 255 / ((1u << s.bit_depth) - 1) : v;
          push_sample(&out, delivered, depth);
          if (s.trns) push_sample(&out, v == png_fixture::trns_sample(s, 0) ? 0 : full, depth);
          break;
        }
        case PNG_COLOR_TYPE_RGB: {
          bool clear = true;
          for (int c = 0; c < 3; ++c) {
            unsigned v = png_fixture::sample(s, x, y, c);
            push_sample(&out, v, depth);
            if (v != png_fixture::trns_sample(s, c)) clear = false;
          }
          if (s.trns) push_sample(&out, clear ? 0 : full, depth);
          break;
        }
        case PNG_COLOR_TYPE_PALETTE: {
          int index = static_cast<int>(png_fixture::sample(s, x, y, 0));
          unsigned char rgb[3];
          png_fixture::palette_entry(index, rgb);
          out.insert(out.end(), rgb, rgb + 3);
          if (s.trns) {
            out.push_back(index < png_fixture::palette_trans_count(s.bit_depth)
                              ? png_fixture::palette_alpha(index)
                              : 255);
          }
          break;
        }
        default: {  // grey plus alpha, RGB plus alpha: as stored
          int ch = png_fixture::channels_of(s.color_type);
          for (int c = 0; c < ch; ++c) push_sample(&out, png_fixture::sample(s, x, y, c), depth);
          break;
        }
      }
    }
  }
  return out;
}

// Frees what a successful load handed over.
void release(PngImage* image) {
  free(image->data);
  free(image->texts);
}

PngImage sentinel_image() {
  PngImage image;
  memset(&image, 0xAB, sizeof image);
  return image;
}

bool untouched(const PngImage& image) {
  PngImage s = sentinel_image();
  return memcmp(&image, &s, sizeof image) == 0;
}

struct KindCase {
  const char* name;
  int color_type;
  int bit_depth;
  bool trns;
  int out_color_type;
  int out_channels;
  int out_bit_depth;
};

// What a file of each kind yields, bit depths as stored in the file.
const KindCase kKinds[] = {
    {"grey 1", 0, 1, false, 0, 1, 8},
    {"grey 2", 0, 2, false, 0, 1, 8},
    {"grey 4", 0, 4, false, 0, 1, 8},
    {"grey 1 tRNS", 0, 1, true, 4, 2, 8},
    {"grey 2 tRNS", 0, 2, true, 4, 2, 8},
    {"grey 4 tRNS", 0, 4, true, 4, 2, 8},
    {"grey 8", 0, 8, false, 0, 1, 8},
    {"grey 8 tRNS", 0, 8, true, 4, 2, 8},
    {"grey 16", 0, 16, false, 0, 1, 16},
    {"grey 16 tRNS", 0, 16, true, 4, 2, 16},
    {"RGB 8", 2, 8, false, 2, 3, 8},
    {"RGB 8 tRNS", 2, 8, true, 6, 4, 8},
    {"RGB 16", 2, 16, false, 2, 3, 16},
    {"RGB 16 tRNS", 2, 16, true, 6, 4, 16},
    {"palette 1", 3, 1, false, 2, 3, 8},
    {"palette 2", 3, 2, false, 2, 3, 8},
    {"palette 4", 3, 4, false, 2, 3, 8},
    {"palette 8", 3, 8, false, 2, 3, 8},
    {"palette 1 tRNS", 3, 1, true, 6, 4, 8},
    {"palette 2 tRNS", 3, 2, true, 6, 4, 8},
    {"palette 4 tRNS", 3, 4, true, 6, 4, 8},
    {"palette 8 tRNS", 3, 8, true, 6, 4, 8},
    {"grey+alpha 8", 4, 8, false, 4, 2, 8},
    {"grey+alpha 16", 4, 16, false, 4, 2, 16},
    {"RGBA 8", 6, 8, false, 6, 4, 8},
    {"RGBA 16", 6, 16, false, 6, 4, 16},
};

TEST(PngLoader, EveryKindYieldsItsTableRowAndTheSourcePixels) {
  png_bytes::TempDir dir;
  for (const KindCase& k : kKinds) {
    Bytes plain_pixels;
    for (bool interlace : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (interlace ? " interlaced" : ""));
      Recipe recipe = make_recipe(k.color_type, k.bit_depth, k.trns, interlace);
      std::string path = dir.file("kind.png");
      ASSERT_TRUE(png_fixture::write(path.c_str(), recipe));
      PngImage image;
      ASSERT_EQ(PNG_LOAD_OK, png_load_file(path.c_str(), &image));
      EXPECT_EQ(recipe.width, image.width);
      EXPECT_EQ(recipe.height, image.height);
      EXPECT_EQ(k.out_color_type, image.color_type);
      EXPECT_EQ(k.out_channels, image.channels);
      EXPECT_EQ(k.out_bit_depth, image.bit_depth);
      EXPECT_EQ(size_t(recipe.width) * recipe.height * k.out_channels * (k.out_bit_depth / 8),
                image.data_size);
      EXPECT_EQ(0u, image.text_count);
      EXPECT_EQ(nullptr, image.texts);
      Bytes got(image.data, image.data + image.data_size);
      EXPECT_EQ(expected_pixels(recipe), got);
      if (interlace) {
        EXPECT_EQ(plain_pixels, got) << "interlaced differs from plain";
      } else {
        plain_pixels = got;
      }
      release(&image);
    }
  }
}

// An 8-bit RGB image of w x h gives 3wh bytes, a 16-bit one 6wh: checked on
// sizes whose rows are not a multiple of anything convenient.
TEST(PngLoader, DataSizeFollowsTheDeliveredRow) {
  png_bytes::TempDir dir;
  const uint32_t sizes[][2] = {{1, 1}, {7, 3}, {33, 2}};
  for (const auto& wh : sizes) {
    for (int depth : {8, 16}) {
      SCOPED_TRACE(std::to_string(wh[0]) + "x" + std::to_string(wh[1]) + " depth " +
                   std::to_string(depth));
      Recipe recipe = make_recipe(PNG_COLOR_TYPE_RGB, depth, false, false);
      recipe.width = wh[0];
      recipe.height = wh[1];
      std::string path = dir.file("size.png");
      ASSERT_TRUE(png_fixture::write(path.c_str(), recipe));
      PngImage image;
      ASSERT_EQ(PNG_LOAD_OK, png_load_file(path.c_str(), &image));
      EXPECT_EQ(size_t(depth / 8) * 3 * wh[0] * wh[1], image.data_size);
      EXPECT_EQ(expected_pixels(recipe), Bytes(image.data, image.data + image.data_size));
      release(&image);
    }
  }
}

TEST(PngLoader, TextsBeforeAndAfterTheImageComeInFileOrder) {
  png_bytes::TempDir dir;
  Recipe recipe = make_recipe(PNG_COLOR_TYPE_RGB, 8, false, false);
  recipe.texts = {
      {png_fixture::TEXT_tEXt, "Title", "first", false},
      {png_fixture::TEXT_zTXt, "Comment", "compressed before", false},
      {png_fixture::TEXT_iTXt, "Author", "international", false},
      {png_fixture::TEXT_tEXt, "Title", "second", true},
      {png_fixture::TEXT_zTXt, "Late", "after the data", true},
      {png_fixture::TEXT_iTXt, "Empty", "", true},
  };
  std::string path = dir.file("texts.png");
  ASSERT_TRUE(png_fixture::write(path.c_str(), recipe));
  // The fixture really has text on both sides of the image data.
  Bytes file;
  ASSERT_TRUE(png_bytes::read_file(path, &file));
  std::string order;
  for (const png_bytes::Chunk& c : png_bytes::chunks(file)) order += c.type + " ";
  EXPECT_EQ("IHDR tEXt zTXt iTXt IDAT tEXt zTXt iTXt IEND ", order);

  PngImage image;
  ASSERT_EQ(PNG_LOAD_OK, png_load_file(path.c_str(), &image));
  ASSERT_EQ(recipe.texts.size(), image.text_count);
  for (size_t i = 0; i < image.text_count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(recipe.texts[i].key, image.texts[i].key);
    EXPECT_STREQ(recipe.texts[i].text, image.texts[i].text);
    // Only iTXt text is UTF-8; the module decodes the others as Latin-1.
    EXPECT_EQ(recipe.texts[i].kind == png_fixture::TEXT_iTXt, image.texts[i].utf8);
  }
  EXPECT_EQ(expected_pixels(recipe), Bytes(image.data, image.data + image.data_size));
  release(&image);
}

// The stream entry point reads from where the stream stands, also when the
// stream has no size to learn (a pipe), and leaves it open.
TEST(PngLoader, StreamsLoadLikeFiles) {
  png_bytes::TempDir dir;
  Recipe recipe = make_recipe(PNG_COLOR_TYPE_PALETTE, 4, true, true);
  recipe.texts = {{png_fixture::TEXT_tEXt, "k", "v", true}};
  std::string path = dir.file("stream.png");
  ASSERT_TRUE(png_fixture::write(path.c_str(), recipe));
  Bytes file;
  ASSERT_TRUE(png_bytes::read_file(path, &file));
  Bytes expected = expected_pixels(recipe);

  {
    SCOPED_TRACE("fmemopen");
    FILE* fp = fmemopen(file.data(), file.size(), "rb");
    ASSERT_NE(nullptr, fp);
    PngImage image;
    ASSERT_EQ(PNG_LOAD_OK, png_load_stream(fp, &image));
    EXPECT_EQ(expected, Bytes(image.data, image.data + image.data_size));
    ASSERT_EQ(1u, image.text_count);
    EXPECT_STREQ("v", image.texts[0].text);
    release(&image);
    fclose(fp);
  }
  {
    SCOPED_TRACE("pipe");
    ASSERT_LT(file.size(), 65536u);  // fits the pipe without a writer thread
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ASSERT_EQ(ssize_t(file.size()), write(fds[1], file.data(), file.size()));
    close(fds[1]);
    FILE* fp = fdopen(fds[0], "rb");
    ASSERT_NE(nullptr, fp);
    PngImage image;
    ASSERT_EQ(PNG_LOAD_OK, png_load_stream(fp, &image));
    EXPECT_EQ(expected, Bytes(image.data, image.data + image.data_size));
    release(&image);
    fclose(fp);
  }
}

// Every way a file can fail before or inside libpng, with the output left
// as it was and nothing left allocated.
TEST(PngLoader, EveryStatusPathReleasesEverything) {
  png_bytes::TempDir dir;
  Recipe recipe = make_recipe(PNG_COLOR_TYPE_RGB, 16, false, false);
  std::string good = dir.file("good.png");
  ASSERT_TRUE(png_fixture::write(good.c_str(), recipe));
  Bytes file;
  ASSERT_TRUE(png_bytes::read_file(good, &file));
  size_t idat_cut = 0;
  for (const png_bytes::Chunk& c : png_bytes::chunks(file)) {
    if (c.type == "IDAT") idat_cut = c.offset + 8 + c.length / 2;
  }
  ASSERT_GT(idat_cut, 0u);

  Bytes bad_second_half(file);
  memcpy(&bad_second_half[4], "XXXX", 4);
  // A zlib stream that ends long before the image does, then IEND.
  Bytes short_data = png_bytes::signature();
  png_bytes::put_chunk(&short_data, "IHDR", png_bytes::ihdr(40, 40, 8, 0, 0));
  png_bytes::put_chunk(&short_data, "IDAT", png_bytes::zlib_stored(Bytes(41 * 3, 0)));
  png_bytes::put_chunk(&short_data, "IEND", Bytes());

  struct Case {
    const char* name;
    Bytes bytes;
    bool create;
    PngLoadStatus status;
  };
  const Case cases[] = {
      {"missing file", Bytes(), false, PNG_LOAD_OPEN_FAILED},
      {"empty file", Bytes(), true, PNG_LOAD_SHORT_SIGNATURE},
      {"1 byte", Bytes(file.begin(), file.begin() + 1), true, PNG_LOAD_SHORT_SIGNATURE},
      {"2 bytes", Bytes(file.begin(), file.begin() + 2), true, PNG_LOAD_SHORT_SIGNATURE},
      {"3 bytes", Bytes(file.begin(), file.begin() + 3), true, PNG_LOAD_SHORT_SIGNATURE},
      {"4 bytes", Bytes(file.begin(), file.begin() + 4), true, PNG_LOAD_LIBPNG_ERROR},
      {"JPEG bytes", Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0}), true,
       PNG_LOAD_BAD_SIGNATURE},
      {"signature bytes 5 to 8 wrong", bad_second_half, true, PNG_LOAD_LIBPNG_ERROR},
      {"cut inside IDAT", Bytes(file.begin(), file.begin() + idat_cut), true,
       PNG_LOAD_LIBPNG_ERROR},
      {"no IEND", Bytes(file.begin(), file.end() - 12), true, PNG_LOAD_LIBPNG_ERROR},
      {"too little image data", short_data, true, PNG_LOAD_LIBPNG_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("case.png");
    unlink(path.c_str());
    if (c.create) {
      ASSERT_TRUE(png_bytes::write_file(path, c.bytes));
    }
    PngImage image = sentinel_image();
    malloc_hook::arm(-1, true);
    PngLoadStatus status = png_load_file(path.c_str(), &image);
    malloc_hook::disarm();
    EXPECT_EQ(c.status, status);
    EXPECT_TRUE(untouched(image));
    EXPECT_EQ(0u, malloc_hook::live_count());
    EXPECT_FALSE(malloc_hook::overflowed());
  }
}

// A header claiming 100000 x 100000 pixels over a few bytes of data is
// refused before the 10 GB block is asked for: no core allocation at all,
// and no allocation larger than libpng's own buffers.
TEST(PngLoader, HugeHeaderOverTinyDataAllocatesNothingLarge) {
  png_bytes::TempDir dir;
  struct Case {
    const char* name;
    int bit_depth;
    int color_type;
  };
  const Case cases[] = {{"grey 8", 8, 0}, {"RGBA 16", 16, 6}, {"palette 1", 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = png_bytes::signature();
    png_bytes::put_chunk(&bytes, "IHDR", png_bytes::ihdr(100000, 100000, c.bit_depth, c.color_type, 0));
    if (c.color_type == 3) png_bytes::put_chunk(&bytes, "PLTE", Bytes({0, 0, 0, 255, 255, 255}));
    png_bytes::put_chunk(&bytes, "IDAT", png_bytes::zlib_stored(Bytes(1000, 0)));
    png_bytes::put_chunk(&bytes, "IEND", Bytes());
    std::string path = dir.file("huge.png");
    ASSERT_TRUE(png_bytes::write_file(path, bytes));

    PngImage image = sentinel_image();
    uint64_t core_before = core_alloc_count();
    malloc_hook::arm(-1, true);
    PngLoadStatus status = png_load_file(path.c_str(), &image);
    malloc_hook::disarm();
    EXPECT_EQ(PNG_LOAD_LIBPNG_ERROR, status);
    EXPECT_EQ(core_before, core_alloc_count());
    EXPECT_TRUE(untouched(image));
    EXPECT_EQ(0u, malloc_hook::live_count());
    if (malloc_hook::available()) {
      EXPECT_LT(malloc_hook::largest_request(), size_t(1) << 20);
    }
  }
}

// The ways bytes reach the loader: a regular file, a FIFO and a pipe (each
// fed by a child process, so that the test process's allocations are its
// own), and a memory stream.
enum Input { FROM_FILE, FROM_FIFO, FROM_PIPE, FROM_MEMORY };
const Input kInputs[] = {FROM_FILE, FROM_FIFO, FROM_PIPE, FROM_MEMORY};
const char* input_name(Input how) {
  return how == FROM_FILE ? "file" : how == FROM_FIFO ? "FIFO" : how == FROM_PIPE ? "pipe" : "memory";
}

// Writes bytes to fd (or the FIFO) in a child process and returns its id;
// the child closes the pipe's read end, so that a reader leaving early
// ends its writes.
pid_t feed(int fd, int read_end, const Bytes& bytes, const char* fifo) {
  pid_t child = fork();
  if (child != 0) return child;
  signal(SIGPIPE, SIG_IGN);
  if (read_end >= 0) close(read_end);
  if (fifo != NULL) fd = open(fifo, O_WRONLY);
  size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  _exit(0);
}

// Loads bytes the given way, with the allocation hook armed around the
// decoding alone.
PngLoadStatus load_from(Input how, const Bytes& bytes, const png_bytes::TempDir& dir,
                        PngImage* image) {
  std::string path = dir.file("input.png");
  unlink(path.c_str());
  PngLoadStatus status = PNG_LOAD_OPEN_FAILED;
  pid_t child = -1;
  if (how == FROM_FILE || how == FROM_FIFO) {
    if (how == FROM_FILE) {
      if (!png_bytes::write_file(path, bytes)) return status;
    } else {
      if (mkfifo(path.c_str(), 0600) != 0) return status;
      child = feed(-1, -1, bytes, path.c_str());
    }
    malloc_hook::arm(-1, true);
    status = png_load_file(path.c_str(), image);
    malloc_hook::disarm();
  } else {
    FILE* fp = NULL;
    int fds[2] = {-1, -1};
    if (how == FROM_PIPE) {
      if (pipe(fds) != 0) return status;
      child = feed(fds[1], fds[0], bytes, NULL);
      close(fds[1]);
      fp = fdopen(fds[0], "rb");
    } else {
      fp = fmemopen(const_cast<unsigned char*>(bytes.data()), bytes.size(), "rb");
    }
    if (fp == NULL) return status;
    // Closed inside the watch: stdio's buffer is made at the first read.
    malloc_hook::arm(-1, true);
    status = png_load_stream(fp, image);
    fclose(fp);
    malloc_hook::disarm();
  }
  if (child > 0) waitpid(child, NULL, 0);
  return status;
}

// A chunk whose length field claims far more than follows: libpng would
// allocate the claimed length (and fill it as bytes come) before finding the
// input short: 1.9 GB for a 99-byte file. From every kind of input the
// loader fails the same way without that allocation, wherever the chunk
// stands; a chunk after IEND is never read and does not matter.
TEST(PngLoader, ChunkClaimingMoreThanTheInputAllocatesNothingLarge) {
  png_bytes::TempDir dir;
  struct Case {
    const char* name;
    const char* type;
    uint32_t claim;
    bool before_idat;
    bool after_iend;
    PngLoadStatus status;
  };
  const Case cases[] = {
      {"iTXt of 1.9 GB, 99 bytes in all", "iTXt", 1900000000u, true, false, PNG_LOAD_LIBPNG_ERROR},
      {"tEXt before IDAT", "tEXt", 0x40000000u, true, false, PNG_LOAD_LIBPNG_ERROR},
      {"zTXt before IDAT", "zTXt", 0x40000000u, true, false, PNG_LOAD_LIBPNG_ERROR},
      {"unknown ancillary", "juNk", 0x40000000u, true, false, PNG_LOAD_LIBPNG_ERROR},
      {"tEXt after IDAT", "tEXt", 0x40000000u, false, false, PNG_LOAD_LIBPNG_ERROR},
      {"IDAT", "IDAT", 0x40000000u, false, false, PNG_LOAD_LIBPNG_ERROR},
      {"after IEND", "tEXt", 0x40000000u, false, true, PNG_LOAD_OK},
  };
  for (const Case& c : cases) {
    Bytes claim;
    png_bytes::put32(&claim, c.claim);
    claim.insert(claim.end(), c.type, c.type + 4);
    claim.insert(claim.end(), {'k', 0, 'x', 'y'});

    Bytes bytes = png_bytes::signature();
    png_bytes::put_chunk(&bytes, "IHDR", png_bytes::ihdr(4, 4, 8, 0, 0));
    if (c.before_idat) {
      bytes.insert(bytes.end(), claim.begin(), claim.end());
      if (c.claim == 1900000000u) {
        // The file of the report: the claim, then text bytes up to 99 in all.
        bytes.resize(99, 'x');
      }
    }
    if (c.claim != 1900000000u) {
      png_bytes::put_chunk(&bytes, "IDAT", png_bytes::zlib_stored(Bytes(4 * 5, 0)));
      if (!c.before_idat && !c.after_iend) bytes.insert(bytes.end(), claim.begin(), claim.end());
      png_bytes::put_chunk(&bytes, "IEND", Bytes());
      if (c.after_iend) bytes.insert(bytes.end(), claim.begin(), claim.end());
    }
    for (Input how : kInputs) {
      SCOPED_TRACE(std::string(c.name) + ", from a " + input_name(how));
      PngImage image = sentinel_image();
      PngLoadStatus status = load_from(how, bytes, dir, &image);
      EXPECT_EQ(c.status, status);
      if (malloc_hook::available()) {
        EXPECT_LT(malloc_hook::largest_request(), size_t(1) << 20);
      }
      if (status == PNG_LOAD_OK) {
        free(image.data);
        free(image.texts);
      } else {
        EXPECT_TRUE(untouched(image));
        EXPECT_EQ(0u, malloc_hook::live_count());
      }
    }
  }
}

// Real chunks are met in full from every kind of input: a 300 kB iTXt text
// (read ahead whole from a stream, the buffer growing several times) comes
// back byte for byte beside the pixels. From a stream, a read-ahead buffer
// that cannot grow is a MemoryError with everything released.
TEST(PngLoader, LargeChunksLoadFromEveryInput) {
  png_bytes::TempDir dir;
  Recipe recipe = make_recipe(PNG_COLOR_TYPE_RGB, 8, false, false);
  std::string text(300000, 'a');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  recipe.texts = {{png_fixture::TEXT_iTXt, "big", text.c_str(), false},
                  {png_fixture::TEXT_tEXt, "after", "x", true}};
  std::string path = dir.file("big.png");
  ASSERT_TRUE(png_fixture::write(path.c_str(), recipe));
  Bytes bytes;
  ASSERT_TRUE(png_bytes::read_file(path, &bytes));
  Bytes expected = expected_pixels(recipe);
  for (Input how : kInputs) {
    SCOPED_TRACE(input_name(how));
    PngImage image;
    ASSERT_EQ(PNG_LOAD_OK, load_from(how, bytes, dir, &image));
    EXPECT_EQ(expected, Bytes(image.data, image.data + image.data_size));
    ASSERT_EQ(2u, image.text_count);
    EXPECT_EQ(text, image.texts[0].text);
    EXPECT_STREQ("x", image.texts[1].text);
    release(&image);
  }
  for (Input how : {FROM_PIPE, FROM_MEMORY}) {
    SCOPED_TRACE(std::string("no memory, ") + input_name(how));
    PngImage image = sentinel_image();
    core_alloc_fail_after(2);  // the read-ahead buffer grows past its second size
    PngLoadStatus status = load_from(how, bytes, dir, &image);
    core_alloc_fail_after(-1);
    EXPECT_EQ(PNG_LOAD_NO_MEMORY, status);
    EXPECT_TRUE(untouched(image));
    EXPECT_EQ(0u, malloc_hook::live_count());
  }
}

// Writes width x height RGB pixels all of one value, compressed as hard as
// zlib can. Holds no objects with destructors: libpng may long-jump.
bool write_flat_rgb(const char* path, uint32_t width, uint32_t height, const unsigned char* row) {
  FILE* fp = fopen(path, "wb");
  if (fp == NULL) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png != NULL ? png_create_info_struct(png) : NULL;
  if (info == NULL || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(fp);
    return false;
  }
  png_init_io(png, fp);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(row));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return fclose(fp) == 0;
}

// The size check only refuses what cannot be: a large image compressed
// close to deflate's limit still loads.
TEST(PngLoader, CompressibleLargeImageIsNotRefused) {
  png_bytes::TempDir dir;
  const uint32_t width = 2000;
  const uint32_t height = 2000;
  std::vector<unsigned char> row(width * 3, 0x5A);
  std::string path = dir.file("flat.png");
  ASSERT_TRUE(write_flat_rgb(path.c_str(), width, height, row.data()));
  Bytes file;
  ASSERT_TRUE(png_bytes::read_file(path, &file));
  ASSERT_LT(file.size() * 500, size_t(width) * height * 3) << "not compressible enough to matter";

  PngImage image;
  ASSERT_EQ(PNG_LOAD_OK, png_load_file(path.c_str(), &image));
  ASSERT_EQ(size_t(width) * height * 3, image.data_size);
  bool all_same = true;
  for (size_t i = 0; i < image.data_size; ++i) all_same = all_same && image.data[i] == 0x5A;
  EXPECT_TRUE(all_same);
  release(&image);
}

// The core's own allocations (pixel block, row table, text copy) each fail
// in turn: NO_MEMORY, nothing left live. One more and the load succeeds,
// keeping exactly the pixel block and the text block.
TEST(PngLoader, EachCoreAllocationFailureReleasesEverything) {
  png_bytes::TempDir dir;
  Recipe recipe = make_recipe(PNG_COLOR_TYPE_GRAY, 2, true, true);
  recipe.texts = {{png_fixture::TEXT_tEXt, "a", "b", false}, {png_fixture::TEXT_zTXt, "c", "d", true}};
  std::string path = dir.file("alloc.png");
  ASSERT_TRUE(png_fixture::write(path.c_str(), recipe));
  const long kCoreAllocations = 3;
  for (long k = 0; k <= kCoreAllocations; ++k) {
    SCOPED_TRACE(k);
    PngImage image = sentinel_image();
    core_alloc_fail_after(k);
    malloc_hook::arm(-1, true);
    PngLoadStatus status = png_load_file(path.c_str(), &image);
    malloc_hook::disarm();
    core_alloc_fail_after(-1);
    if (k < kCoreAllocations) {
      EXPECT_EQ(PNG_LOAD_NO_MEMORY, status);
      EXPECT_TRUE(untouched(image));
      EXPECT_EQ(0u, malloc_hook::live_count());
    } else {
      ASSERT_EQ(PNG_LOAD_OK, status);
      if (malloc_hook::available()) {
        EXPECT_EQ(2u, malloc_hook::live_count());
        EXPECT_TRUE(malloc_hook::is_live(image.data));
        EXPECT_TRUE(malloc_hook::is_live(image.texts));
      }
      EXPECT_EQ(2u, image.text_count);
      release(&image);
    }
  }
}

// libpng's own allocations fail in turn: the first is the read structure,
// the second the info structure, and any later one is a libpng error (or,
// for a text chunk libpng drops with a warning, a load without that text).
// Every failure leaves nothing allocated.
TEST(PngLoader, EachLibpngAllocationFailureReleasesEverything) {
  if (!malloc_hook::available()) GTEST_SKIP() << "malloc is owned by a sanitizer";
  png_bytes::TempDir dir;
  Recipe recipe = make_recipe(PNG_COLOR_TYPE_PALETTE, 8, true, true);
  recipe.texts = {{png_fixture::TEXT_zTXt, "before", "x", false}, {png_fixture::TEXT_iTXt, "after", "y", true}};
  std::string path = dir.file("libpng.png");
  ASSERT_TRUE(png_fixture::write(path.c_str(), recipe));
  malloc_hook::arm(-1, false);
  PngImage probe;
  ASSERT_EQ(PNG_LOAD_OK, png_load_file(path.c_str(), &probe));
  malloc_hook::disarm();
  release(&probe);
  ASSERT_TRUE(malloc_hook::found_libpng());
  long calls = malloc_hook::libpng_calls();
  ASSERT_GE(calls, 3);

  for (long k = 0; k < calls; ++k) {
    SCOPED_TRACE(k);
    PngImage image = sentinel_image();
    malloc_hook::arm(k, true);
    PngLoadStatus status = png_load_file(path.c_str(), &image);
    malloc_hook::disarm();
    PngLoadStatus expected = k == 0 ? PNG_LOAD_CREATE_READ_FAILED
                             : k == 1 ? PNG_LOAD_CREATE_INFO_FAILED
                                      : PNG_LOAD_LIBPNG_ERROR;
    if (status == PNG_LOAD_OK) {
      EXPECT_GE(k, 2);
      EXPECT_LT(image.text_count, 2u) << "succeeded with nothing dropped";
      EXPECT_EQ(expected_pixels(recipe), Bytes(image.data, image.data + image.data_size));
      release(&image);
      continue;
    }
    EXPECT_EQ(expected, status);
    EXPECT_TRUE(untouched(image));
    EXPECT_EQ(0u, malloc_hook::live_count());
  }
}

TEST(PngLoader, ConformanceFilesOfEachKindLoad) {
  std::string dir = std::string(BRIMSEL_TESTDATA_DIR) + "/pngsuite/";
  if (!png_bytes::file_exists(dir + "basn0g01.png")) GTEST_SKIP() << "no pngsuite";
  // Interlaced and plain copies of one image deliver the same pixels.
  const char* kinds[] = {"0g01", "0g02", "0g04", "0g08", "0g16", "2c08", "2c16", "3p01",
                         "3p02", "3p04", "3p08", "4a08", "4a16", "6a08", "6a16"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    PngImage plain;
    PngImage interlaced;
    ASSERT_EQ(PNG_LOAD_OK, png_load_file((dir + "basn" + kind + ".png").c_str(), &plain));
    ASSERT_EQ(PNG_LOAD_OK, png_load_file((dir + "basi" + kind + ".png").c_str(), &interlaced));
    EXPECT_EQ(plain.data_size, interlaced.data_size);
    EXPECT_EQ(Bytes(plain.data, plain.data + plain.data_size),
              Bytes(interlaced.data, interlaced.data + interlaced.data_size));
    release(&plain);
    release(&interlaced);
  }
}

}  // namespace
