// The BMP row source against ImageMagick's decode of the same files: ImageMagick's own BMPs
// and bitmaps made here byte by byte (V4, top-down, RLE4, masks), then damaged and hostile headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/alloc.h"
#include "codecs/row_source.h"
#include "icc_profiles.h"
#include "gif_bmp_fixture.h"
#include "source_test_util.h"

namespace {

using source_test::Bytes;
using source_test::Decoded;
using source_test::How;
using gif_bmp_fixture::BmpSpec;
using gif_bmp_fixture::direct_rows;
using gif_bmp_fixture::index_rows;
using gif_bmp_fixture::make_bmp;
using gif_bmp_fixture::palette;
using gif_bmp_fixture::picture;
using gif_bmp_fixture::put16;
using gif_bmp_fixture::put32;

const How kAllWays[] = {source_test::FROM_FILE, source_test::FROM_PIPE, source_test::FROM_MEMORY};

class BmpSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!source_test::have_magick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  }
  void TearDown() override { core_alloc_fail_after(-1); }

  // The file decodes the same three ways, and as ImageMagick decodes it.
  void expect_like_magick(const std::string& name, const Bytes& bytes, PixelKind kind) {
    SCOPED_TRACE(name);
    std::string path = dir_.file(name + ".bmp");
    source_test::write_file(path, bytes);
    const char* map = kind == PIXELS_RGBA ? "RGBA" : "RGB";
    unsigned w = 0, h = 0;
    Bytes want = source_test::magick_pixels(path, map, &w, &h);
    ASSERT_FALSE(want.empty()) << "ImageMagick does not read it";
    for (How how : kAllWays) {
      SCOPED_TRACE(source_test::how_name(how));
      Decoded d = source_test::decode(bytes, how, path);
      ASSERT_EQ(SOURCE_OK, d.status) << d.reason;
      EXPECT_STREQ("bmp", d.format);
      EXPECT_EQ(kind, d.kind);
      EXPECT_EQ(w, d.width);
      EXPECT_EQ(h, d.height);
      EXPECT_TRUE(d.pixels == want);
    }
  }

  std::string write(const std::string& name, const Bytes& bytes) {
    std::string path = dir_.file(name + ".bmp");
    source_test::write_file(path, bytes);
    return path;
  }

  source_test::TempDir dir_;
};

// What ImageMagick writes: its three header versions (OS/2 core, V3, V5),
// every bit depth it writes, RLE8, 16-bit 5-5-5 and 5-6-5, 32-bit with alpha.
TEST_F(BmpSourceTest, ReadsWhatImageMagickWritesAsItDecodesIt) {
  std::string src = dir_.file("picture.png");
  ASSERT_TRUE(source_test::run("convert -size 37x23 gradient:orange-navy -swirl 90 '" + src + "'"));
  std::string alpha_src = dir_.file("alpha.png");
  ASSERT_TRUE(source_test::run("convert '" + src + "' -alpha set -channel A -fx 'i/w' +channel '" + alpha_src + "'"));
  struct Case {
    const char* name;
    const char* options;
    const char* writer;
    bool alpha;
  } cases[] = {
      {"v3_24", "", "BMP3", false},
      {"v3_1bit", "-monochrome", "BMP3", false},
      {"v3_4bit", "-colors 12", "BMP3", false},
      {"v3_8bit", "-colors 200", "BMP3", false},
      {"v3_rle8", "-colors 200 -compress RLE", "BMP3", false},
      {"v3_rle8_few", "-colors 9 -compress RLE", "BMP3", false},
      {"v5_555", "-define bmp:subtype=RGB555", "BMP", false},
      {"v5_565", "-define bmp:subtype=RGB565", "BMP", false},
      {"os2_24", "", "BMP2", false},
      {"os2_8bit", "-colors 100", "BMP2", false},
      {"v5_24", "", "BMP", false},
      {"v5_32_alpha", "", "BMP", true},
  };
  for (const Case& c : cases) {
    std::string out = dir_.file(std::string(c.name) + ".bmp");
    std::string cmd = "convert '" + (c.alpha ? alpha_src : src) + "' " + c.options + " " + c.writer + ":'" + out + "'";
    ASSERT_TRUE(source_test::run(cmd)) << cmd;
    expect_like_magick(c.name, source_test::read_file(out), c.alpha ? PIXELS_RGBA : PIXELS_RGB);
  }
}

// Bitmaps ImageMagick does not write: V4 headers, top-down rows, masks of
// 5-6-5, masks in another order after a 40-byte header, palettes shorter
// than the bit depth allows.
TEST_F(BmpSourceTest, ReadsHandMadeVariantsAsImageMagickDoes) {
  const unsigned w = 37, h = 23;
  Bytes rgba = picture(w, h);
  struct Case {
    const char* name;
    uint32_t info_size;
    uint16_t bpp;
    uint32_t compression;
    bool top_down;
    uint32_t masks[4];
    bool after;
    unsigned colours;  // a palette image of this many colours, else 0
  } cases[] = {
      {"v3_24_top_down", 40, 24, 0, true, {0, 0, 0, 0}, false, 0},
      {"v3_32_plain", 40, 32, 0, false, {0, 0, 0, 0}, false, 0},
      {"v5_32_plain", 124, 32, 0, false, {0, 0, 0, 0}, false, 0},
      {"v3_16_plain", 40, 16, 0, false, {0, 0, 0, 0}, false, 0},
      {"v4_32_alpha", 108, 32, 3, false, {0xff0000, 0xff00, 0xff, 0xff000000u}, false, 0},
      {"v4_32_alpha_top_down", 108, 32, 3, true, {0xff0000, 0xff00, 0xff, 0xff000000u}, false, 0},
      {"v4_16_565", 108, 16, 3, false, {0xf800, 0x07e0, 0x001f, 0}, false, 0},
      {"v3_32_masks_after", 40, 32, 3, false, {0xff, 0xff00, 0xff0000, 0}, true, 0},
      {"v4_8bit_top_down", 108, 8, 0, true, {0, 0, 0, 0}, false, 77},
      {"v3_4bit_top_down", 40, 4, 0, true, {0, 0, 0, 0}, false, 16},
      {"v3_1bit", 40, 1, 0, false, {0, 0, 0, 0}, false, 2},
      {"v3_8bit_short_palette", 40, 8, 0, false, {0, 0, 0, 0}, false, 5},
  };
  for (const Case& c : cases) {
    BmpSpec recipe;
    recipe.info_size = c.info_size;
    recipe.bpp = c.bpp;
    recipe.compression = c.compression;
    recipe.top_down = c.top_down;
    memcpy(recipe.masks, c.masks, sizeof recipe.masks);
    recipe.masks_after_header = c.after;
    Bytes data;
    if (c.colours > 0) {
      recipe.palette = palette(c.colours);
      data = index_rows(recipe, w, h, c.colours);
    } else {
      data = direct_rows(recipe, w, h, rgba);
    }
    bool alpha = c.masks[3] != 0;
    expect_like_magick(c.name, make_bmp(recipe, w, h, data), alpha ? PIXELS_RGBA : PIXELS_RGB);
  }
}

// Fields of other widths than 8 bits widen by repeating their bits from the
// top (4 bits abcd give abcdabcd) and narrow by dropping their low bits, so
// that 0 and the field's largest value give 0 and 255. (ImageMagick 6.9
// reads neither exactly: 4-bit alpha as 0, 10-bit fields a level low.)
TEST_F(BmpSourceTest, FieldsOfOtherWidths) {
  const unsigned w = 37, h = 23;
  Bytes rgba = picture(w, h);
  struct Case {
    const char* name;
    uint16_t bpp;
    uint32_t masks[4];
    int bits;
  } cases[] = {
      {"4-4-4-4", 16, {0x0f00, 0x00f0, 0x000f, 0xf000}, 4},
      {"10-10-10-2", 32, {0x3ff00000, 0x000ffc00, 0x000003ff, 0xc0000000u}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BmpSpec recipe;
    recipe.info_size = 108;
    recipe.bpp = c.bpp;
    recipe.compression = 3;
    memcpy(recipe.masks, c.masks, sizeof recipe.masks);
    Bytes bytes = make_bmp(recipe, w, h, direct_rows(recipe, w, h, rgba));
    std::string path = write("fields", bytes);
    Bytes want(rgba.size());
    for (size_t i = 0; i < rgba.size(); ++i) {
      bool alpha = i % 4 == 3;
      if (c.bits == 4) {
        want[i] = static_cast<unsigned char>((rgba[i] >> 4) * 17);
      } else if (alpha) {  // 2 bits: ab gives abababab
        want[i] = static_cast<unsigned char>((rgba[i] >> 6) * 85);
      } else {
        want[i] = rgba[i];
      }
    }
    for (How how : kAllWays) {
      SCOPED_TRACE(source_test::how_name(how));
      Decoded d = source_test::decode(bytes, how, path);
      ASSERT_EQ(SOURCE_OK, d.status) << d.reason;
      EXPECT_EQ(PIXELS_RGBA, d.kind);
      EXPECT_TRUE(d.pixels == want);
    }
  }
}

// RLE4 and RLE8 streams using every code: runs, absolute runs (odd lengths,
// padded), end of line, a delta, end of bitmap before the last rows.
TEST_F(BmpSourceTest, RleCodesAsImageMagickReadsThem) {
  const unsigned w = 13, h = 6;
  struct Case {
    const char* name;
    uint16_t bpp;
    Bytes codes;
  } cases[] = {
      {"rle8", 8,
       {5, 1, 0, 3, 2, 3, 4, 0, 0, 0,                // row 0: run, absolute 3 (padded), end of line
        13, 2, 0, 0,                                  // row 1: a full run
        2, 3, 0, 2, 4, 1, 3, 4, 0, 0,                 // row 2: run, delta 4 right 1 down, run; row 3 ends
        0, 5, 1, 2, 3, 4, 5, 0, 1, 1, 0, 0,           // row 4: absolute 5 (padded), run, end of line
        13, 7, 0, 1}},                                 // row 5, end of bitmap
      {"rle4", 4,
       {5, 0x12, 0, 3, 0x34, 0x50, 0, 0,              // row 0: run of alternating 1,2; absolute 3
        13, 0x66, 0, 0,                               // row 1
        3, 0x71, 0, 2, 2, 1, 4, 0x23, 0, 0,           // row 2: run, delta, run; row 3 ends
        0, 7, 0x12, 0x34, 0x56, 0x70, 0, 0,           // row 4: absolute 7
        6, 0x99, 0, 0, 0, 1}},                        // row 5 part, end of line, end of bitmap
  };
  for (const Case& c : cases) {
    BmpSpec recipe;
    recipe.bpp = c.bpp;
    recipe.compression = c.bpp == 8 ? 1 : 2;
    recipe.palette = palette(16);
    expect_like_magick(c.name, make_bmp(recipe, w, h, c.codes), PIXELS_RGB);
  }
}

// A V5 profile comes through whole (the road applies it); the pixels stay
// as stored.
TEST_F(BmpSourceTest, EmbeddedProfileComesThroughWhole) {
  const unsigned w = 9, h = 4;
  BmpSpec recipe;
  recipe.info_size = 124;
  recipe.profile = icc_profiles::adobe_rgb();
  ASSERT_FALSE(recipe.profile.empty());
  Bytes bytes = make_bmp(recipe, w, h, direct_rows(recipe, w, h, picture(w, h)));
  std::string path = write("profile", bytes);
  for (How how : kAllWays) {
    SCOPED_TRACE(source_test::how_name(how));
    Decoded d = source_test::decode(bytes, how, path);
    ASSERT_EQ(SOURCE_OK, d.status) << d.reason;
    EXPECT_TRUE(d.icc == recipe.profile);
  }
  expect_like_magick("profile", bytes, PIXELS_RGB);
}

// Damaged and hostile files fail with a reason, or are refused as too
// large, before any pixel memory is taken; none reads out of bounds.
TEST_F(BmpSourceTest, DamagedAndHostileHeadersFailCleanly) {
  BmpSpec plain;
  Bytes good = make_bmp(plain, 5, 3, direct_rows(plain, 5, 3, picture(5, 3)));
  BmpSpec rle;
  rle.bpp = 8;
  rle.compression = 1;
  rle.palette = palette(4);
  struct Case {
    const char* name;
    Bytes bytes;
    SourceStatus status;
    const char* reason;
  };
  std::vector<Case> cases;
  auto patched = [&](size_t at, uint32_t v, int width) {
    Bytes b = good;
    if (width == 2) {
      put16(&b, at, v);
    } else {
      put32(&b, at, v);
    }
    return b;
  };
  cases.push_back({"header only", Bytes(good.begin(), good.begin() + 30), SOURCE_FAILED, "info header cut short"});
  cases.push_back({"rows cut short", Bytes(good.begin(), good.end() - 20), SOURCE_FAILED, "pixel data cut short"});
  cases.push_back({"huge width", patched(18, 0x7fffffff, 4), SOURCE_FAILED, "pixel data cut short"});
  cases.push_back({"huge height", patched(22, 0x7fffffff, 4), SOURCE_FAILED, "pixel data cut short"});
  cases.push_back({"most negative height", patched(22, 0x80000000u, 4), SOURCE_FAILED, "image of no size"});
  cases.push_back({"zero width", patched(18, 0, 4), SOURCE_FAILED, "image of no size"});
  cases.push_back({"negative width", patched(18, 0xfffffff0u, 4), SOURCE_FAILED, "image of no size"});
  cases.push_back({"bit depth 7", patched(28, 7, 2), SOURCE_FAILED, "unsupported bit depth"});
  cases.push_back({"compression 9", patched(30, 9, 4), SOURCE_FAILED, "unsupported compression"});
  cases.push_back({"JPEG inside", patched(30, 4, 4), SOURCE_FAILED, "JPEG or PNG inside a BMP is not read"});
  cases.push_back({"RLE8 at 24 bits", patched(30, 1, 4), SOURCE_FAILED, "RLE8 needs 8 bits per pixel"});
  cases.push_back({"header size 20", patched(14, 20, 4), SOURCE_FAILED, "unknown info header size"});
  cases.push_back({"offset past the end", patched(10, 0x7ffffff0, 4), SOURCE_FAILED, "no pixel data"});
  cases.push_back({"offset in the header", patched(10, 20, 4), SOURCE_FAILED, "pixel data overlaps the header"});
  // An RLE bitmap ends its data early; claims 30000 x 30000 in 60 bytes;
  // claims past the held-frame bound.
  cases.push_back({"RLE cut short", make_bmp(rle, 8, 8, Bytes{4, 1, 0, 0, 4, 2}), SOURCE_FAILED, "RLE data cut short"});
  cases.push_back({"RLE absolute cut short", make_bmp(rle, 8, 8, Bytes{0, 9, 1, 2}), SOURCE_FAILED,
                   "RLE data cut short"});
  cases.push_back({"RLE huge", make_bmp(rle, 30000, 30000, Bytes{0, 1}), SOURCE_TOO_LARGE, ""});
  cases.push_back({"RLE past the bound", make_bmp(rle, 65536, 65536, Bytes(1 << 16, 0)), SOURCE_TOO_LARGE, ""});
  // A V5 profile outside the file.
  BmpSpec v5;
  v5.info_size = 124;
  v5.profile = Bytes(200, 7);
  Bytes profile = make_bmp(v5, 2, 2, direct_rows(v5, 2, 2, picture(2, 2)));
  put32(&profile, 14 + 116, 0x10000000);
  cases.push_back({"profile past the end", profile, SOURCE_FAILED, "embedded profile outside the file"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write("bad", c.bytes);
    for (How how : kAllWays) {
      SCOPED_TRACE(source_test::how_name(how));
      uint64_t before = core_alloc_count();
      Decoded d = source_test::decode(c.bytes, how, path);
      EXPECT_EQ(c.status, d.status);
      EXPECT_EQ(std::string(c.reason), d.reason);
      // A pipe's bytes are read whole first; nothing else is allocated.
      // Refused before anything but the state is allocated (a pipe's bytes
      // are read whole first).
      if (c.status == SOURCE_TOO_LARGE && how != source_test::FROM_PIPE) {
        EXPECT_EQ(1u, core_alloc_count() - before);
      }
    }
  }
}

// Pixels without a colour take the palette's first: indices past the
// palette, and pixels that RLE codes skip (ImageMagick refuses both).
TEST_F(BmpSourceTest, PixelsWithoutAColourTakeTheFirst) {
  BmpSpec recipe;
  recipe.bpp = 8;
  recipe.palette = palette(3);
  Bytes rows(4 * 2, 0);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<unsigned char>(i);  // 0..7
  BmpSpec rle = recipe;
  rle.compression = 1;
  // The bottom row: three of index 1; end of bitmap leaves the rest.
  Bytes codes = {3, 1, 0, 1};
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<int> indices;  // of the rows top to bottom
  } cases[] = {
      {"past the palette", make_bmp(recipe, 4, 2, rows), {0, 0, 0, 0, 0, 1, 2, 0}},
      {"skipped by RLE", make_bmp(rle, 4, 2, codes), {0, 0, 0, 0, 1, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write("first", c.bytes);
    Bytes want;
    for (int i : c.indices) {
      want.push_back(recipe.palette[4 * i + 2]);
      want.push_back(recipe.palette[4 * i + 1]);
      want.push_back(recipe.palette[4 * i]);
    }
    for (How how : kAllWays) {
      SCOPED_TRACE(source_test::how_name(how));
      Decoded d = source_test::decode(c.bytes, how, path);
      ASSERT_EQ(SOURCE_OK, d.status) << d.reason;
      EXPECT_TRUE(d.pixels == want);
    }
  }
}

// Each core allocation failing in turn fails the decode cleanly (sanitizer
// builds see any leak), and the first success gives the whole image.
TEST_F(BmpSourceTest, EachAllocationFailingInTurn) {
  BmpSpec v5;
  v5.info_size = 124;
  v5.profile = icc_profiles::adobe_rgb();
  BmpSpec rle;
  rle.bpp = 8;
  rle.compression = 1;
  rle.palette = palette(4);
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"profile", make_bmp(v5, 6, 5, direct_rows(v5, 6, 5, picture(6, 5)))},
      {"rle", make_bmp(rle, 6, 2, Bytes{6, 1, 0, 0, 6, 2, 0, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write("alloc", c.bytes);
    for (How how : kAllWays) {
      SCOPED_TRACE(source_test::how_name(how));
      core_alloc_fail_after(-1);
      Decoded whole = source_test::decode(c.bytes, how, path);
      ASSERT_EQ(SOURCE_OK, whole.status);
      for (long n = 0;; ++n) {
        core_alloc_fail_after(n);
        Decoded d = source_test::decode(c.bytes, how, path);
        core_alloc_fail_after(-1);
        if (d.status == SOURCE_OK) {
          EXPECT_TRUE(d.pixels == whole.pixels);
          break;
        }
        ASSERT_EQ(SOURCE_NO_MEMORY, d.status) << n;
        ASSERT_LT(n, 10);
      }
    }
  }
}

}  // namespace
