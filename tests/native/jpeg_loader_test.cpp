// The JPEG core on fixtures written here: layouts, the scale choice, the printed
// lines, every failure path and every allocation failing in turn.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "base/alloc.h"
#include "jpeg_fixture.h"
#include "codecs/jpeg_loader.h"
#include "malloc_hook.h"
#include "stdout_capture.h"

namespace {


int open_fd_count() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == NULL) return -1;
  while (readdir(dir) != NULL) ++count;
  closedir(dir);
  return count;
}

// Blocks that fn made on the C heap and left there, counted by the test's
// malloc interposer. Where it is not in place (valgrind, the sanitizers,
// which find leaks themselves) this runs fn and says 0.
template <typename Fn>
size_t blocks_left_by(Fn fn) {
  if (!malloc_hook::available()) {
    fn();
    return 0;
  }
  malloc_hook::arm(-1, true);
  fn();
  malloc_hook::disarm();
  return malloc_hook::overflowed() ? static_cast<size_t>(-1) : malloc_hook::live_count();
}

// A JpegImage that no successful load would produce, to prove failures
// leave the caller's record alone.
unsigned char g_sentinel_byte;

JpegImage sentinel_image() {
  JpegImage image;
  memset(&image, 0, sizeof image);
  image.data = &g_sentinel_byte;
  image.data_size = 12345;
  image.width = 777;
  image.height = 888;
  image.components = 99;
  image.color_space = -7;
  return image;
}

bool same_image(const JpegImage& a, const JpegImage& b) {
  return a.data == b.data && a.data_size == b.data_size && a.width == b.width &&
         a.height == b.height && a.components == b.components && a.color_space == b.color_space;
}

class JpegLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brimsel-jpeg-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override {
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
    core_alloc_fail_after(-1);
  }
  std::string path(const std::string& name) {
    std::string p = dir_ + "/" + name;
    files_.push_back(p);
    return p;
  }
  std::string fixture(const std::string& name, const JpegFixtureRecipe& recipe) {
    std::string p = path(name);
    EXPECT_TRUE(write_jpeg_fixture(p, recipe)) << name;
    return p;
  }
  std::string raw_file(const std::string& name, const std::vector<unsigned char>& bytes) {
    std::string p = path(name);
    FILE* f = fopen(p.c_str(), "wb");
    EXPECT_NE(nullptr, f);
    if (f != NULL) {
      if (!bytes.empty()) {
        EXPECT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
      }
      fclose(f);
    }
    return p;
  }
  // Loads with stdout captured (the core prints its size lines).
  JpegLoadStatus load(const std::string& p, int tw, int th, JpegImage* out,
                      std::string* printed = nullptr) {
    JpegLoadStatus status = JPEG_LOAD_OK;
    std::string text = capture_stdout([&] { status = jpeg_load_file(p.c_str(), tw, th, out); });
    if (printed != nullptr) *printed = text;
    return status;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// Grey, RGB (stored as YCbCr, baseline and progressive) and CMYK files come
// back in libjpeg's default output layout, rows top to bottom, no padding.
TEST_F(JpegLoaderTest, DecodesEachLayoutIntoOneBlock) {
  struct Case {
    const char* name;
    int width, height, components;
    bool progressive;
    int want_components, want_color_space;
    int tolerance;  // largest sample error a faithful decode shows at quality 100
  };
  const Case cases[] = {
      {"grey", 37, 23, 1, false, 1, JCS_GRAYSCALE, 3},
      {"rgb", 41, 19, 3, false, 3, JCS_RGB, 12},
      {"rgb progressive", 33, 30, 3, true, 3, JCS_RGB, 12},
      {"cmyk", 29, 17, 4, false, 4, JCS_CMYK, 3},
      {"one pixel", 1, 1, 3, false, 3, JCS_RGB, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JpegFixtureRecipe recipe;
    recipe.width = c.width;
    recipe.height = c.height;
    recipe.components = c.components;
    recipe.quality = 100;
    recipe.pattern = JPEG_PATTERN_GRADIENT;
    recipe.progressive = c.progressive;
    std::string p = fixture(std::string(c.name) + ".jpg", recipe);
    JpegImage image = sentinel_image();
    ASSERT_EQ(JPEG_LOAD_OK, load(p, 0, 0, &image));
    EXPECT_EQ(static_cast<unsigned>(c.width), image.width);
    EXPECT_EQ(static_cast<unsigned>(c.height), image.height);
    EXPECT_EQ(c.want_components, image.components);
    EXPECT_EQ(c.want_color_space, image.color_space);
    ASSERT_EQ(static_cast<size_t>(c.width) * c.height * c.want_components, image.data_size);
    std::vector<unsigned char> want = jpeg_fixture_pixels(recipe);
    ASSERT_EQ(want.size(), image.data_size);
    int worst = 0;
    size_t worst_at = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      int d = abs(static_cast<int>(want[i]) - static_cast<int>(image.data[i]));
      if (d > worst) {
        worst = d;
        worst_at = i;
      }
    }
    EXPECT_LE(worst, c.tolerance) << "at byte " << worst_at;
    free(image.data);
  }
}

// The scale is the strongest of 1/8, 2/8, 4/8 whose divisor does not exceed
// the smaller size ratio (inclusive); the printed lines tell the stored
// size, the choice (whenever both targets are positive) and the output size,
// which libjpeg rounds up.
TEST_F(JpegLoaderTest, ChoosesTheScaleAndPrintsTheSizes) {
  struct Case {
    const char* name;
    int width, height, target_width, target_height;
    unsigned want_width, want_height;
    const char* printed;
  };
  const Case cases[] = {
      {"ratio exactly 8", 800, 640, 100, 80, 100, 80,
       "800 -- 640\nJPEG scaling 1/8 (8.00)\n100 ++ 80\n"},
      {"ratio just under 8", 799, 800, 100, 100, 200, 200,
       "799 -- 800\nJPEG scaling 2/8 (7.99)\n200 ++ 200\n"},
      {"ratio exactly 4", 400, 300, 100, 75, 100, 75,
       "400 -- 300\nJPEG scaling 2/8 (4.00)\n100 ++ 75\n"},
      {"ratio exactly 2", 200, 100, 100, 50, 100, 50,
       "200 -- 100\nJPEG scaling 4/8 (2.00)\n100 ++ 50\n"},
      {"ratio 1.99 keeps full size", 199, 199, 100, 100, 199, 199,
       "199 -- 199\nJPEG scaling 1/1 (1.99)\n199 ++ 199\n"},
      {"the smaller ratio counts", 900, 90, 90, 90, 900, 90,
       "900 -- 90\nJPEG scaling 1/1 (1.00)\n900 ++ 90\n"},
      {"photo preview", 900, 600, 150, 150, 225, 150,
       "900 -- 600\nJPEG scaling 2/8 (4.00)\n225 ++ 150\n"},
      {"output rounds up at 1/8", 801, 641, 100, 80, 101, 81,
       "801 -- 641\nJPEG scaling 1/8 (8.01)\n101 ++ 81\n"},
      {"output rounds up at 1/2", 333, 201, 100, 100, 167, 101,
       "333 -- 201\nJPEG scaling 4/8 (2.01)\n167 ++ 101\n"},
      {"far smaller target", 1000, 1000, 1, 1, 125, 125,
       "1000 -- 1000\nJPEG scaling 1/8 (1000.00)\n125 ++ 125\n"},
      {"larger target", 100, 80, 1000, 1000, 100, 80,
       "100 -- 80\nJPEG scaling 1/1 (0.08)\n100 ++ 80\n"},
      {"no target", 800, 640, 0, 0, 800, 640, "800 -- 640\n800 ++ 640\n"},
      {"zero width target", 800, 640, 0, 80, 800, 640, "800 -- 640\n800 ++ 640\n"},
      {"zero height target", 800, 640, 100, 0, 800, 640, "800 -- 640\n800 ++ 640\n"},
      {"negative width target", 800, 640, -100, 80, 800, 640, "800 -- 640\n800 ++ 640\n"},
      {"negative height target", 800, 640, 100, -1, 800, 640, "800 -- 640\n800 ++ 640\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JpegFixtureRecipe recipe;
    recipe.width = c.width;
    recipe.height = c.height;
    recipe.components = 1;
    std::string p = fixture(std::to_string(c.width) + "x" + std::to_string(c.height) + ".jpg", recipe);
    JpegImage image = sentinel_image();
    std::string printed;
    ASSERT_EQ(JPEG_LOAD_OK, load(p, c.target_width, c.target_height, &image, &printed));
    EXPECT_EQ(c.printed, printed);
    EXPECT_EQ(c.want_width, image.width);
    EXPECT_EQ(c.want_height, image.height);
    EXPECT_EQ(static_cast<size_t>(c.want_width) * c.want_height, image.data_size);
    free(image.data);
  }
}

// Every way the bytes can arrive gives the same pixels and lines: a regular
// file (read whole into memory), a pipe (decoded from the stream as it is
// read), bytes in memory, and a stream the caller opened, which is left open.
// A file cut short decodes past libjpeg's warning the same way on each.
TEST_F(JpegLoaderTest, EverySourceDecodesTheSame) {
  JpegFixtureRecipe recipe;
  recipe.width = 120;
  recipe.height = 90;
  recipe.components = 3;
  recipe.pattern = JPEG_PATTERN_NOISE;
  std::vector<unsigned char> whole = encode_jpeg_fixture(recipe);
  ASSERT_FALSE(whole.empty());
  std::vector<unsigned char> cut(whole.begin(), whole.begin() + whole.size() * 2 / 3);
  for (const std::vector<unsigned char>* bytes : {&whole, &cut}) {
    SCOPED_TRACE(bytes == &whole ? "whole file" : "cut file");
    std::string p = raw_file(bytes == &whole ? "whole.jpg" : "cut.jpg", *bytes);
    const char* want_printed = "120 -- 90\nJPEG scaling 4/8 (2.00)\n60 ++ 45\n";
    JpegImage from_file = sentinel_image();
    std::string printed;
    ASSERT_EQ(JPEG_LOAD_OK, load(p, 60, 45, &from_file, &printed));
    EXPECT_EQ(want_printed, printed);

    std::string fifo = path(bytes == &whole ? "whole.fifo" : "cut.fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::thread writer([&] {
      FILE* w = fopen(fifo.c_str(), "wb");
      if (w == NULL) return;
      fwrite(bytes->data(), 1, bytes->size(), w);
      fclose(w);
    });
    JpegImage from_pipe = sentinel_image();
    JpegLoadStatus pipe_status = load(fifo, 60, 45, &from_pipe, &printed);
    writer.join();
    ASSERT_EQ(JPEG_LOAD_OK, pipe_status);
    EXPECT_EQ(want_printed, printed);

    JpegImage from_memory = sentinel_image();
    JpegLoadStatus status = JPEG_LOAD_OK;
    printed = capture_stdout(
        [&] { status = jpeg_load_memory(bytes->data(), bytes->size(), 60, 45, &from_memory); });
    ASSERT_EQ(JPEG_LOAD_OK, status);
    EXPECT_EQ(want_printed, printed);

    FILE* stream = fmemopen(const_cast<unsigned char*>(bytes->data()), bytes->size(), "rb");
    ASSERT_NE(nullptr, stream);
    JpegImage from_stream = sentinel_image();
    printed = capture_stdout([&] { status = jpeg_load_stream(stream, 60, 45, &from_stream); });
    ASSERT_EQ(JPEG_LOAD_OK, status);
    EXPECT_EQ(want_printed, printed);
    EXPECT_GT(ftell(stream), 0L);  // still a usable, open stream
    fclose(stream);

    for (JpegImage* other : {&from_pipe, &from_memory, &from_stream}) {
      ASSERT_EQ(from_file.data_size, other->data_size);
      EXPECT_EQ(0, memcmp(from_file.data, other->data, from_file.data_size));
      free(other->data);
    }
    free(from_file.data);
  }
}

// Files libjpeg cannot decode, and files that are not there, fail with their
// status, leave the result alone, close the file and give back every byte.
TEST_F(JpegLoaderTest, FailuresReleaseEverything) {
  JpegFixtureRecipe recipe;
  recipe.width = 64;
  recipe.height = 48;
  recipe.components = 3;
  std::vector<unsigned char> good = encode_jpeg_fixture(recipe);
  ASSERT_GT(good.size(), 200u);
  // The frame header (SOF) sits before the tables' end; cutting inside the
  // header leaves libjpeg no image at all.
  std::vector<unsigned char> header_cut(good.begin(), good.begin() + 100);
  const char png_start[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";
  std::vector<unsigned char> not_jpeg(png_start, png_start + sizeof png_start - 1);
  // A second frame header where the end of the image should be: libjpeg
  // meets it only after the rows were decoded into the block.
  std::vector<unsigned char> second_frame(good.begin(), good.end() - 2);  // drop EOI
  for (size_t i = 2; i + 4 < good.size(); ++i) {
    if (good[i] == 0xFF && good[i + 1] == 0xC0) {
      size_t length = static_cast<size_t>(good[i + 2]) << 8 | good[i + 3];
      second_frame.insert(second_frame.end(), good.begin() + i, good.begin() + i + 2 + length);
      break;
    }
  }
  ASSERT_GT(second_frame.size(), good.size());
  second_frame.push_back(0xFF);
  second_frame.push_back(0xD9);
  struct Case {
    const char* name;
    std::string file;
    JpegLoadStatus want;
    const char* printed;
  };
  const Case cases[] = {
      {"second frame after the scan", raw_file("second_frame.jpg", second_frame),
       JPEG_LOAD_DECODE_FAILED, "64 -- 48\nJPEG scaling 2/8 (4.80)\n16 ++ 12\n"},
      {"not a JPEG", raw_file("not.png", not_jpeg), JPEG_LOAD_DECODE_FAILED, ""},
      {"cut inside the header", raw_file("header_cut.jpg", header_cut), JPEG_LOAD_DECODE_FAILED,
       ""},
      {"empty file", raw_file("empty.jpg", {}), JPEG_LOAD_DECODE_FAILED, ""},
      // A regular file that reads longer than its size said (here a size of
      // 0): the whole-file read grows its block to the real end.
      {"longer than its size", "/proc/self/status", JPEG_LOAD_DECODE_FAILED, ""},
      {"missing file", dir_ + "/no-such-file.jpg", JPEG_LOAD_OPEN_FAILED, ""},
      {"a directory", dir_, JPEG_LOAD_DECODE_FAILED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JpegImage image = sentinel_image();
    std::string printed;
    ASSERT_EQ(c.want, load(c.file, 10, 10, &image, &printed));  // also warms up stdio
    EXPECT_EQ(c.printed, printed);
    int fds = open_fd_count();
    auto loads = [&] {
      for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(c.want, load(c.file, 10, 10, &image));
        ASSERT_TRUE(same_image(sentinel_image(), image));
      }
    };
    EXPECT_EQ(0u, blocks_left_by(loads));
    EXPECT_EQ(fds, open_fd_count());
  }
}

// A small noise image, the scan tests' starting point.
JpegFixtureRecipe noise_recipe(int components, bool arithmetic, bool full_chroma) {
  JpegFixtureRecipe recipe;
  recipe.width = 48;
  recipe.height = 40;
  recipe.components = components;
  recipe.pattern = JPEG_PATTERN_NOISE;
  recipe.arithmetic = arithmetic;
  recipe.full_chroma = full_chroma;
  return recipe;
}

// libjpeg passes over the whole coefficient buffer for every scan, so a
// progressive file may have at most JPEG_LOAD_MAX_SCANS. One at the limit (a
// complete, valid progression) decodes exactly like the same image in one
// scan, as does a sequential file of one scan a component; one scan more
// fails as a codec error before that scan is decoded, with the result
// untouched and everything given back.
TEST_F(JpegLoaderTest, ScansBeyondTheLimitFail) {
  struct Case {
    const char* name;
    int components;
    bool arithmetic;
    int restart_interval;
    bool full_chroma;
  };
  const Case cases[] = {
      {"grey huffman", 1, false, 0, false},
      {"rgb subsampled huffman", 3, false, 0, false},
      {"cmyk arithmetic", 4, true, 0, true},
      {"grey arithmetic with restarts", 1, true, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JpegFixtureRecipe recipe = noise_recipe(c.components, c.arithmetic, c.full_chroma);
    recipe.restart_interval = c.restart_interval;
    std::string one_scan = fixture(std::string(c.name) + " sequential.jpg", recipe);
    recipe.scans = JPEG_LOAD_MAX_SCANS;
    std::string at_limit = fixture(std::string(c.name) + " at limit.jpg", recipe);
    recipe.scans = JPEG_LOAD_MAX_SCANS + 1;
    std::string over = fixture(std::string(c.name) + " over.jpg", recipe);

    JpegImage want = sentinel_image();
    ASSERT_EQ(JPEG_LOAD_OK, load(one_scan, 0, 0, &want));
    // A sequential file may code its components in scans of their own.
    if (c.components > 1) {
      JpegFixtureRecipe separate_scans = recipe;
      separate_scans.scans = 0;
      separate_scans.separate_scans = true;
      std::string separate = fixture(std::string(c.name) + " separate.jpg", separate_scans);
      JpegImage got = sentinel_image();
      ASSERT_EQ(JPEG_LOAD_OK, load(separate, 0, 0, &got));
      ASSERT_EQ(want.data_size, got.data_size);
      EXPECT_EQ(0, memcmp(want.data, got.data, want.data_size));
      free(got.data);
    }
    JpegImage got = sentinel_image();
    std::string printed;
    ASSERT_EQ(JPEG_LOAD_OK, load(at_limit, 0, 0, &got, &printed));
    EXPECT_EQ("48 -- 40\n48 ++ 40\n", printed);
    ASSERT_EQ(want.data_size, got.data_size);
    EXPECT_EQ(want.components, got.components);
    EXPECT_EQ(0, memcmp(want.data, got.data, want.data_size));
    free(want.data);
    free(got.data);

    JpegImage image = sentinel_image();
    ASSERT_EQ(JPEG_LOAD_DECODE_FAILED, load(over, 24, 20, &image, &printed));
    EXPECT_EQ("48 -- 40\nJPEG scaling 4/8 (2.00)\n", printed);
    int fds = open_fd_count();
    auto loads = [&] {
      for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(JPEG_LOAD_DECODE_FAILED, load(over, 0, 0, &image));
        ASSERT_TRUE(same_image(sentinel_image(), image));
      }
    };
    EXPECT_EQ(0u, blocks_left_by(loads));
    EXPECT_EQ(fds, open_fd_count());
  }
}

// An arithmetic-coded progression may ask for four sends of each of a
// block's 64 coefficients (a DC scan counting 16), or a fixed floor of work
// when that is more. With the floor out of the way the bound shows on a
// small image: a DC scan and three full AC bands (16 + 3 * 63 per block)
// load, a fourth band (268 per block) fails; Huffman data is not counted.
TEST_F(JpegLoaderTest, ArithmeticWorkBeyondTheBudgetFails) {
  struct Case {
    const char* name;
    int components;
    bool arithmetic;
    int ac_sends;
    JpegLoadStatus want;
  };
  const Case cases[] = {
      {"grey arithmetic, three sends", 1, true, 3, JPEG_LOAD_OK},
      {"grey arithmetic, four sends", 1, true, 4, JPEG_LOAD_DECODE_FAILED},
      {"cmyk arithmetic, three sends", 4, true, 3, JPEG_LOAD_OK},
      {"cmyk arithmetic, four sends", 4, true, 4, JPEG_LOAD_DECODE_FAILED},
      {"grey huffman, eleven sends", 1, false, 11, JPEG_LOAD_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JpegFixtureRecipe recipe = noise_recipe(c.components, c.arithmetic, true);
    std::string one_scan = fixture(std::string(c.name) + " sequential.jpg", recipe);
    recipe.full_band_ac = true;
    recipe.scans = 1 + c.components * c.ac_sends;
    std::string progressive = fixture(std::string(c.name) + ".jpg", recipe);

    JpegImage want = sentinel_image();
    ASSERT_EQ(JPEG_LOAD_OK, load(one_scan, 0, 0, &want));
    // Under the default floor every one of these small files loads.
    JpegImage got = sentinel_image();
    ASSERT_EQ(JPEG_LOAD_OK, load(progressive, 0, 0, &got));
    ASSERT_EQ(want.data_size, got.data_size);
    EXPECT_EQ(0, memcmp(want.data, got.data, want.data_size));
    free(got.data);

    jpeg_load_set_arithmetic_floor(1);
    got = sentinel_image();
    size_t left = blocks_left_by([&] { EXPECT_EQ(c.want, load(progressive, 0, 0, &got)); });
    jpeg_load_set_arithmetic_floor(0);
    if (c.want == JPEG_LOAD_OK) {
      ASSERT_EQ(want.data_size, got.data_size);
      EXPECT_EQ(0, memcmp(want.data, got.data, want.data_size));
      free(got.data);
    } else {
      EXPECT_TRUE(same_image(sentinel_image(), got));
      EXPECT_EQ(0u, left);
    }
    free(want.data);
  }
}

// Data that ends inside the scan is a warning to libjpeg, not an error: the
// rest of the image is filled in and the load succeeds at full size.
TEST_F(JpegLoaderTest, ScanCutShortStillLoads) {
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    JpegFixtureRecipe recipe;
    recipe.width = 96;
    recipe.height = 80;
    recipe.components = 3;
    recipe.progressive = progressive;
    std::vector<unsigned char> good = encode_jpeg_fixture(recipe);
    std::vector<unsigned char> cut(good.begin(), good.begin() + good.size() * 2 / 3);
    std::string p = raw_file(progressive ? "cut_p.jpg" : "cut_b.jpg", cut);
    JpegImage image = sentinel_image();
    std::string printed;
    ASSERT_EQ(JPEG_LOAD_OK, load(p, 0, 0, &image, &printed));
    EXPECT_EQ("96 -- 80\n96 ++ 80\n", printed);
    EXPECT_EQ(96u * 80u * 3u, image.data_size);
    free(image.data);
  }
}

// The load takes exactly three core allocations (the file's bytes, the
// block, then the row table). Without the first the file decodes from the
// stream instead; failing either of the others gives NO_MEMORY with the
// decoder destroyed, the file closed and the other allocations given back.
TEST_F(JpegLoaderTest, EachAllocationFailureIsNoMemory) {
  JpegFixtureRecipe recipe;
  recipe.width = 50;
  recipe.height = 40;
  recipe.components = 3;
  std::string p = fixture("alloc.jpg", recipe);
  JpegImage image = sentinel_image();
  uint64_t before = core_alloc_count();
  ASSERT_EQ(JPEG_LOAD_OK, load(p, 0, 0, &image));
  const long allocations = static_cast<long>(core_alloc_count() - before);
  EXPECT_EQ(3, allocations);
  free(image.data);

  for (long k = 0; k < allocations; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    auto fail_once = [&] {
      image = sentinel_image();
      core_alloc_fail_after(k);
      std::string printed;
      JpegLoadStatus status = load(p, 0, 0, &image, &printed);
      core_alloc_fail_after(-1);
      ASSERT_EQ(JPEG_LOAD_NO_MEMORY, status);
      ASSERT_TRUE(same_image(sentinel_image(), image));
      ASSERT_EQ("50 -- 40\n50 ++ 40\n", printed);
    };
    fail_once();  // a warm-up round, which may set up lasting state
    int fds = open_fd_count();
    auto loads = [&] {
      for (int i = 0; i < 10; ++i) fail_once();
    };
    EXPECT_EQ(0u, blocks_left_by(loads));
    EXPECT_EQ(fds, open_fd_count());
  }
  core_alloc_fail_after(allocations);
  image = sentinel_image();
  EXPECT_EQ(JPEG_LOAD_OK, load(p, 0, 0, &image));
  core_alloc_fail_after(-1);
  free(image.data);
}

}  // namespace
