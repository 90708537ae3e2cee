// The faster 1/8 decode against libjpeg's own, byte for byte: files made here by libjpeg in every
// layout the faster decode takes and many it declines, real files, crafted streams, 1 to 8 threads.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>

#include <string>
#include <thread>
#include <vector>

#include "base/pool.h"
#include "codecs/jpeg_fast.h"
#include "codecs/jpeg_loader.h"

namespace {

typedef std::vector<unsigned char> Bytes;

struct Rng {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

struct JpegRecipe {
  unsigned width, height;
  int components;      // 1 or 3
  int h, v;            // luma sampling (chroma 1x1)
  int chroma_h, chroma_v;
  int quality;
  bool optimize;
  unsigned restart;    // MCUs a restart interval
  bool progressive;
  int content;         // 0 smooth, 1 noise, 2 flat, 3 edges
};

std::string describe(const JpegRecipe& s) {
  char b[200];
  snprintf(b, sizeof b, "%ux%u c%d %dx%d/%dx%d q%d opt%d rst%u prog%d content%d", s.width, s.height,
           s.components, s.h, s.v, s.chroma_h, s.chroma_v, s.quality, s.optimize, s.restart,
           s.progressive, s.content);
  return b;
}

struct ErrorJump {
  jpeg_error_mgr pub;
  jmp_buf jump;
};
extern "C" void test_error_exit(j_common_ptr c) { longjmp(reinterpret_cast<ErrorJump*>(c->err)->jump, 1); }
extern "C" void test_quiet(j_common_ptr) {}

// A JPEG of the recipe, made by libjpeg; empty when libjpeg refuses it.
Bytes make_jpeg(const JpegRecipe& s, uint64_t seed) {
  Rng rng = {seed};
  size_t n = size_t(s.width) * s.height * s.components;
  Bytes pixels(n);
  for (unsigned y = 0; y < s.height; ++y) {
    for (unsigned x = 0; x < s.width; ++x) {
      for (int c = 0; c < s.components; ++c) {
        int v;
        switch (s.content) {
          case 0: v = static_cast<int>((x * (3 + c) + y * (5 - c)) & 255) + static_cast<int>(rng.below(9)) - 4; break;
          case 1: v = static_cast<int>(rng.below(256)); break;
          case 2: v = 40 + 60 * c; break;
          default: v = ((x / 7 + y / 5 + c) & 1) ? 250 : 5; break;
        }
        pixels[(size_t(y) * s.width + x) * s.components + c] =
            static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  jpeg_compress_struct c;
  ErrorJump err;
  unsigned char* volatile out = NULL;
  unsigned long out_size = 0;
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = test_error_exit;
  err.pub.output_message = test_quiet;  // low qualities' baseline caution
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    free(out);
    return Bytes();
  }
  jpeg_create_compress(&c);
  unsigned char* buffer = NULL;
  jpeg_mem_dest(&c, &buffer, &out_size);
  c.image_width = s.width;
  c.image_height = s.height;
  c.input_components = s.components;
  c.in_color_space = s.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, s.quality, FALSE);
  c.optimize_coding = s.optimize;
  c.restart_interval = s.restart;
  c.comp_info[0].h_samp_factor = s.h;
  c.comp_info[0].v_samp_factor = s.v;
  if (s.components == 3) {
    for (int i = 1; i < 3; ++i) {
      c.comp_info[i].h_samp_factor = s.chroma_h;
      c.comp_info[i].v_samp_factor = s.chroma_v;
    }
  }
  if (s.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = &pixels[size_t(c.next_scanline) * s.width * s.components];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  out = buffer;
  Bytes result(buffer, buffer + out_size);
  jpeg_destroy_compress(&c);
  free(out);
  return result;
}

struct Decoded {
  JpegLoadStatus status = JPEG_LOAD_OK;
  unsigned width = 0, height = 0;
  Bytes pixels;
};

// The row reader's 1/8 decode of the bytes, from a regular file (the
// faster decode reads files that fit in memory).
Decoded rows_eighth(const Bytes& file) {
  Decoded d;
  FILE* f = tmpfile();
  if (f == NULL) {
    d.status = JPEG_LOAD_OPEN_FAILED;
    return d;
  }
  if (!file.empty()) fwrite(file.data(), 1, file.size(), f);
  rewind(f);
  JpegRowReader* r = NULL;
  JpegHeader h;
  d.status = jpeg_rows_open(f, &r, &h);
  if (d.status == JPEG_LOAD_OK) d.status = jpeg_rows_start(r, 1, &d.width, &d.height);
  if (d.status == JPEG_LOAD_OK) {
    size_t row = size_t(d.width) * h.components;
    d.pixels.resize(row * d.height);
    for (unsigned y = 0; y < d.height && d.status == JPEG_LOAD_OK; ++y) {
      unsigned char* p = d.pixels.data() + y * row;
      d.status = jpeg_rows_read(r, &p, 1);
    }
    if (d.status == JPEG_LOAD_OK) d.status = jpeg_rows_finish(r);
  }
  jpeg_rows_close(r);
  fclose(f);
  return d;
}

Decoded decode_eighth(const Bytes& file, bool fast) {
  jpeg_load_set_fast_eighth(fast);
  Decoded d = rows_eighth(file);
  jpeg_load_set_fast_eighth(true);
  return d;
}

// Same status and, on success, the same size and bytes; true when the
// faster decode took the file.
bool expect_same(const Bytes& file, const std::string& what) {
  Decoded want = decode_eighth(file, false);
  uint64_t before = jpeg_fast_taken();
  Decoded got = decode_eighth(file, true);
  bool taken = jpeg_fast_taken() != before;
  EXPECT_EQ(want.status, got.status) << what;
  EXPECT_EQ(want.width, got.width) << what;
  EXPECT_EQ(want.height, got.height) << what;
  if (want.pixels != got.pixels) {
    size_t i = 0;
    while (i < want.pixels.size() && i < got.pixels.size() && want.pixels[i] == got.pixels[i]) ++i;
    ADD_FAILURE() << what << ": bytes differ first at " << i << " of " << want.pixels.size()
                  << (taken ? " (faster decode)" : " (declined)");
  }
  return taken;
}

class JpegFast : public ::testing::Test {
 protected:
  // The faster decode takes every file it can, whatever the threads.
  void SetUp() override { jpeg_fast_set_min_parts(1); }
  void TearDown() override {
    pool_set_threads(4);
    jpeg_fast_set_min_parts(0);
    jpeg_load_set_fast_eighth(true);
  }
};

// Every sampling libjpeg writes that the faster decode takes, and several
// it declines, at sizes around the MCU edges, with and without restart
// markers and optimised tables: equal bytes, and the takes are taken.
TEST_F(JpegFast, EachLayoutDecodesAsLibjpegDoes) {
  struct Layout {
    int components, h, v, ch, cv;
    bool taken;
  };
  const Layout layouts[] = {
      {1, 1, 1, 1, 1, true},  {3, 1, 1, 1, 1, true},  {3, 2, 1, 1, 1, true},
      {3, 1, 2, 1, 1, true},  {3, 2, 2, 1, 1, true},  {3, 4, 1, 1, 1, true},
      {1, 2, 2, 1, 1, false}, {3, 2, 2, 2, 1, false}, {3, 1, 4, 1, 1, false},
      {3, 4, 2, 1, 1, false}, {3, 3, 1, 1, 1, false}, {3, 2, 2, 1, 2, false},
  };
  const unsigned sizes[][2] = {{1, 1}, {7, 9}, {8, 8}, {16, 16}, {17, 33}, {31, 15}, {64, 48}, {129, 67}};
  uint64_t seed = 1;
  for (const Layout& l : layouts) {
    for (const auto& size : sizes) {
      for (unsigned restart : {0u, 1u, 3u}) {
        JpegRecipe s = {size[0], size[1], l.components, l.h, l.v, l.ch, l.cv, 75, restart == 3,
                  restart, false, static_cast<int>(seed % 4)};
        Bytes file = make_jpeg(s, seed++);
        ASSERT_FALSE(file.empty()) << describe(s);
        bool taken = expect_same(file, describe(s));
        EXPECT_EQ(l.taken, taken) << describe(s);
      }
    }
  }
}

// Random files: sizes 1 to 4000 (most small), qualities 1 to 100, every
// sampling, standard and optimised tables, restart intervals 0 to 64, some
// progressive (declined); each under 1, 2, 4 and 8 threads with the data
// split in many parts. BRIMSEL_JPEG_FAST_CASES sets how many (the default
// keeps the test to a few seconds).
TEST_F(JpegFast, RandomFilesDecodeAsLibjpegDoes) {
  const char* env = getenv("BRIMSEL_JPEG_FAST_CASES");
  int cases = env != NULL ? atoi(env) : 240;
  const int samplings[][4] = {{1, 1, 1, 1}, {2, 1, 1, 1}, {1, 2, 1, 1}, {2, 2, 1, 1}, {4, 1, 1, 1},
                              {2, 2, 2, 1}, {1, 1, 1, 1}, {2, 2, 1, 1}};
  Rng rng = {20240601};
  int taken = 0;
  const int threads[] = {1, 2, 4, 8};
  for (int i = 0; i < cases; ++i) {
    JpegRecipe s;
    // Skewed small: the cube of a uniform draw.
    auto dimension = [&rng] {
      double u = rng.below(10000) / 10000.0;
      return 1u + static_cast<unsigned>(u * u * u * u * 3999.0);
    };
    s.width = dimension();
    s.height = dimension();
    if (uint64_t(s.width) * s.height > 2000000) s.height = 2000000 / s.width + 1;
    s.components = rng.below(5) == 0 ? 1 : 3;
    const int* sm = samplings[rng.below(8)];
    s.h = s.components == 1 ? 1 : sm[0];
    s.v = s.components == 1 ? 1 : sm[1];
    s.chroma_h = sm[2];
    s.chroma_v = sm[3];
    s.quality = 1 + static_cast<int>(rng.below(100));
    s.optimize = rng.below(2) == 1;
    s.restart = rng.below(3) == 0 ? 0 : rng.below(65);
    s.progressive = rng.below(8) == 0;
    s.content = static_cast<int>(rng.below(4));
    Bytes file = make_jpeg(s, rng.next());
    ASSERT_FALSE(file.empty()) << describe(s);
    pool_set_threads(threads[i % 4]);
    jpeg_fast_set_min_parts(1 + rng.below(12));
    taken += expect_same(file, describe(s) + " threads " + std::to_string(threads[i % 4]));
  }
  EXPECT_GT(taken, cases / 2);
}

// Streams where libjpeg warns or fails: cut short at every few bytes,
// bytes changed in the entropy-coded data, a wrong restart marker, data
// left before EOI. The faster decode declines each, or decodes what
// libjpeg decodes; never other bytes, never another failure.
TEST_F(JpegFast, DamagedStreamsGoTheSameWay) {
  JpegRecipe s = {61, 45, 3, 2, 2, 1, 1, 85, false, 4, false, 0};
  Bytes file = make_jpeg(s, 7);
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(expect_same(file, "whole"));
  for (size_t cut = 0; cut < file.size(); cut += 37) {
    expect_same(Bytes(file.begin(), file.begin() + cut), "cut at " + std::to_string(cut));
  }
  Rng rng = {99};
  for (int i = 0; i < 600; ++i) {
    Bytes damaged = file;
    size_t at = damaged.size() / 2 + rng.below(static_cast<uint32_t>(damaged.size() / 2 - 2));
    damaged[at] = static_cast<unsigned char>(rng.below(256));
    expect_same(damaged, "byte " + std::to_string(at) + " = " + std::to_string(damaged[at]));
  }
  // Restart markers renumbered, and a byte before EOI.
  Bytes renumbered = file;
  for (size_t i = 0; i + 1 < renumbered.size(); ++i) {
    if (renumbered[i] == 0xFF && renumbered[i + 1] == 0xD1) {
      renumbered[i + 1] = 0xD2;
      break;
    }
  }
  EXPECT_FALSE(expect_same(renumbered, "restart marker renumbered"));
  Bytes extra = file;
  extra.insert(extra.end() - 2, 0x12);
  EXPECT_FALSE(expect_same(extra, "a byte before EOI"));
}

// Crafted content for the split decode: long runs of blocks that are all
// EOB (flat images), high-entropy noise at quality 100, restart markers
// at every MCU, and one huge interval.
TEST_F(JpegFast, HardStreamsDecodeAsLibjpegDoes) {
  const JpegRecipe recipes[] = {
      {1024, 768, 3, 2, 2, 1, 1, 50, false, 0, false, 2},
      {1024, 768, 1, 1, 1, 1, 1, 100, true, 0, false, 2},
      {640, 480, 3, 2, 2, 1, 1, 100, false, 0, false, 1},
      {640, 480, 3, 1, 1, 1, 1, 100, true, 0, false, 1},
      {800, 600, 3, 2, 1, 1, 1, 90, false, 1, false, 1},
      {800, 600, 3, 2, 2, 1, 1, 90, true, 1, false, 0},
      {333, 555, 1, 1, 1, 1, 1, 30, false, 65535, false, 3},
  };
  for (int threads : {1, 2, 4, 8}) {
    pool_set_threads(threads);
    jpeg_fast_set_min_parts(threads * 3);
    for (const JpegRecipe& s : recipes) {
      Bytes file = make_jpeg(s, 3);
      ASSERT_FALSE(file.empty());
      std::string what = describe(s) + " threads " + std::to_string(threads);
      EXPECT_TRUE(expect_same(file, what)) << what;
    }
  }
}

// Left to itself, the faster decode takes files only where it can decode
// parts side by side: with more than one thread, and restart segments or
// enough data without them (32 KiB a part); libjpeg-turbo is the faster on
// one thread.
TEST_F(JpegFast, ItTakesFilesOnlyWhereThreadsPay) {
  jpeg_fast_set_min_parts(0);
  JpegRecipe with = {300, 200, 3, 2, 2, 1, 1, 80, false, 2, false, 0};
  JpegRecipe without = with;
  without.restart = 0;
  JpegRecipe large = {900, 700, 3, 2, 2, 1, 1, 95, false, 0, false, 1};
  Bytes restarts = make_jpeg(with, 5), plain = make_jpeg(without, 5), big = make_jpeg(large, 5);
  ASSERT_LT(plain.size(), 32768u);
  ASSERT_GT(big.size(), 4 * 32768u);
  pool_set_threads(1);
  EXPECT_FALSE(expect_same(restarts, "restarts, one thread"));
  EXPECT_FALSE(expect_same(plain, "no restarts, one thread"));
  EXPECT_FALSE(expect_same(big, "no restarts, large, one thread"));
  pool_set_threads(4);
  EXPECT_TRUE(expect_same(restarts, "restarts, four threads"));
  EXPECT_FALSE(expect_same(plain, "no restarts, small, four threads"));
  EXPECT_TRUE(expect_same(big, "no restarts, large, four threads"));
}

// The shared conformance files, where present: whatever they are, the
// same bytes or the same failure.
TEST_F(JpegFast, SharedTestFilesDecodeAsLibjpegDoes) {
  FILE* list = popen("find /work/shared/testdata -type f \\( -iname '*.jpg' -o -iname '*.jpeg' \\) "
                     "2>/dev/null | sort | head -400", "r");
  if (list == NULL) GTEST_SKIP();
  char line[4096];
  int files = 0;
  while (fgets(line, sizeof line, list) != NULL) {
    line[strcspn(line, "\n")] = 0;
    FILE* f = fopen(line, "rb");
    if (f == NULL) continue;
    Bytes bytes;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() < (size_t(64) << 20)) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    expect_same(bytes, line);
    ++files;
  }
  pclose(list);
  if (files == 0) GTEST_SKIP() << "no shared JPEGs";
}

}  // namespace

namespace {

struct Tally {
  int runs[97];
};

void count_task(void* context, unsigned index) {
  Tally* t = static_cast<Tally*>(context);
  __atomic_add_fetch(&t->runs[index], 1, __ATOMIC_RELAXED);
}

// Many callers at once, more than there are workers: every task of every
// call runs exactly once, whatever the thread setting (helgrind and drd run
// this, scripts/hardening.sh races).
TEST(DecodePool, EveryTaskOfEveryCallRunsOnce) {
  for (int threads : {1, 3, 8}) {
    pool_set_threads(threads);
    std::vector<Tally> tallies(12);
    std::vector<std::thread> callers;
    for (size_t c = 0; c < tallies.size(); ++c) {
      callers.emplace_back([&tallies, c] {
        memset(&tallies[c], 0, sizeof(Tally));
        for (int round = 0; round < 5; ++round) pool_run(97, count_task, &tallies[c]);
      });
    }
    for (std::thread& t : callers) t.join();
    for (size_t c = 0; c < tallies.size(); ++c) {
      for (int i = 0; i < 97; ++i) ASSERT_EQ(5, tallies[c].runs[i]) << threads << " " << c << " " << i;
    }
  }
  pool_set_threads(4);
}

// Decodes on eight threads at once, each splitting its file over the pool:
// the bytes of one thread alone.
TEST(DecodePool, ManyCallersDecodeTheBytesOfOne) {
  JpegRecipe s = {256, 192, 3, 2, 2, 1, 1, 85, false, 1, false, 0};
  Bytes file = make_jpeg(s, 11);
  ASSERT_FALSE(file.empty());
  Decoded want = decode_eighth(file, false);
  ASSERT_EQ(JPEG_LOAD_OK, want.status);
  pool_set_threads(4);
  std::vector<int> same(8, 0);
  std::vector<std::thread> callers;
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 3; ++round) {
        Decoded got = rows_eighth(file);
        same[c] += got.status == JPEG_LOAD_OK && got.pixels == want.pixels;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(std::vector<int>(8, 3), same);
}

}  // namespace
