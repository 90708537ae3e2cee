// The GIF row source against ImageMagick's decode of the same files: ImageMagick's own GIFs and
// GIFs written here with giflib (screens larger than the frame, local palettes, transparency).
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/alloc.h"
#include "codecs/row_source.h"
#include "gif_bmp_fixture.h"
#include "source_test_util.h"

namespace {

using source_test::Bytes;
using source_test::Decoded;
using source_test::How;
using gif_bmp_fixture::Frame;
using gif_bmp_fixture::GifSpec;
using gif_bmp_fixture::frame;
using gif_bmp_fixture::make_gif;
using gif_bmp_fixture::table;

const How kAllWays[] = {source_test::FROM_FILE, source_test::FROM_PIPE, source_test::FROM_MEMORY};

class GifSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!source_test::have_magick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  }
  void TearDown() override { core_alloc_fail_after(-1); }

  std::string write(const std::string& name, const Bytes& bytes) {
    std::string path = dir_.file(name + ".gif");
    source_test::write_file(path, bytes);
    return path;
  }

  // The file decodes the same three ways, and as ImageMagick composes its
  // first frame on a transparent screen.
  void expect_like_magick(const std::string& name, const Bytes& bytes, PixelKind kind) {
    SCOPED_TRACE(name);
    std::string path = write(name, bytes);
    bool alpha = kind == PIXELS_RGBA;
    unsigned w = 0, h = 0;
    Bytes want = source_test::magick_pixels(path, alpha ? "RGBA" : "RGB", &w, &h, "-background none -flatten");
    ASSERT_FALSE(want.empty()) << "ImageMagick does not read it";
    if (alpha) source_test::clear_transparent(&want);
    for (How how : kAllWays) {
      SCOPED_TRACE(source_test::how_name(how));
      Decoded d = source_test::decode(bytes, how, path);
      ASSERT_EQ(SOURCE_OK, d.status) << d.reason;
      EXPECT_STREQ("gif", d.format);
      EXPECT_EQ(kind, d.kind);
      EXPECT_EQ(w, d.width);
      EXPECT_EQ(h, d.height);
      if (alpha) source_test::clear_transparent(&d.pixels);
      EXPECT_TRUE(d.pixels == want);
      EXPECT_TRUE(d.icc.empty());
    }
  }

  source_test::TempDir dir_;
};

// ImageMagick's GIFs: plain and interlaced, a transparent colour, and an
// animation whose first frame alone is read.
TEST_F(GifSourceTest, ReadsWhatImageMagickWritesAsItDecodesIt) {
  std::string src = dir_.file("picture.png");
  ASSERT_TRUE(source_test::run("convert -size 41x29 gradient:orange-navy -swirl 120 '" + src + "'"));
  std::string cut = dir_.file("cut.png");
  ASSERT_TRUE(source_test::run("convert '" + src + "' -alpha set -channel A -fx 'i>j?1:0' +channel '" + cut + "'"));
  std::string other = dir_.file("other.png");
  ASSERT_TRUE(source_test::run("convert -size 41x29 gradient:green-white '" + other + "'"));
  struct Case {
    const char* name;
    std::string command;
    PixelKind kind;
  } cases[] = {
      {"plain", "'" + src + "' -colors 256", PIXELS_RGB},
      {"few colours", "'" + src + "' -colors 5", PIXELS_RGB},
      {"interlaced", "'" + src + "' -colors 200 -interlace GIF", PIXELS_RGB},
      {"transparent", "'" + cut + "' -colors 64", PIXELS_RGBA},
      {"transparent interlaced", "'" + cut + "' -colors 64 -interlace GIF", PIXELS_RGBA},
      {"animated", "-delay 10 '" + src + "' -colors 100 '" + other + "' -colors 30 -loop 0", PIXELS_RGB},
  };
  for (const Case& c : cases) {
    std::string out = dir_.file("made.gif");
    ASSERT_TRUE(source_test::run("convert " + c.command + " '" + out + "'")) << c.command;
    expect_like_magick(c.name, source_test::read_file(out), c.kind);
  }
}

// giflib's GIFs: a first frame smaller than the screen (transparent around
// it), plain and interlaced; a local table in place of the global one or
// beside it; a transparent index; a 2-colour table; later frames ignored.
TEST_F(GifSourceTest, ReadsGiflibVariantsAsImageMagickDoes) {
  struct Case {
    const char* name;
    GifSpec recipe;
    PixelKind kind;
  };
  std::vector<Case> cases;
  GifSpec g;
  g.width = 30;
  g.height = 21;
  g.global_colours = 64;
  g.frames = {frame(0, 0, 30, 21, 64)};
  cases.push_back({"global table", g, PIXELS_RGB});
  g.frames[0].interlace = true;
  cases.push_back({"interlaced, 21 rows", g, PIXELS_RGB});
  g.frames = {frame(0, 0, 30, 9, 64)};
  g.frames[0].interlace = true;
  cases.push_back({"interlaced, 9 rows of 21", g, PIXELS_RGBA});
  g.frames = {frame(4, 3, 17, 11, 64)};
  cases.push_back({"frame inside the screen", g, PIXELS_RGBA});
  g.frames[0].interlace = true;
  cases.push_back({"interlaced frame inside the screen", g, PIXELS_RGBA});
  g.frames = {frame(0, 0, 30, 21, 32)};
  g.frames[0].local_colours = 32;
  cases.push_back({"local table beside the global", g, PIXELS_RGB});
  g.global_colours = 0;
  cases.push_back({"local table alone", g, PIXELS_RGB});
  g.frames[0].transparent = 3;
  cases.push_back({"transparent index in a local table", g, PIXELS_RGBA});
  g.global_colours = 2;
  g.frames = {frame(0, 0, 30, 21, 2)};
  cases.push_back({"two colours", g, PIXELS_RGB});
  g.global_colours = 256;
  g.frames = {frame(0, 0, 30, 21, 256), frame(2, 2, 10, 10, 256)};
  g.frames[1].transparent = 0;
  g.frames[1].local_colours = 16;
  g.frames[1].colours = 16;
  cases.push_back({"first of two frames", g, PIXELS_RGB});
  for (const Case& c : cases) expect_like_magick(c.name, make_gif(c.recipe), c.kind);
}

// A frame reaching past the screen is cut at its edge; a screen of no size
// takes the frame's extent. (ImageMagick grows the screen instead.)
TEST_F(GifSourceTest, FramePastTheScreenIsCut) {
  GifSpec g;
  g.width = 8;
  g.height = 5;
  g.global_colours = 16;
  g.frames = {frame(3, 2, 9, 7, 16)};
  Bytes past = make_gif(g);
  g.width = g.height = 0;
  Bytes none = make_gif(g);
  ColorMapObject* colours = table(16, 0);
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t width, height;
  } cases[] = {{"past the screen", past, 8, 5}, {"screen of no size", none, 12, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes want(c.width * c.height * 4, 0);
    for (uint32_t y = 2; y < c.height; ++y) {
      for (uint32_t x = 3; x < c.width; ++x) {
        const GifColorType& rgb = colours->Colors[((x - 3) + 2 * (y - 2)) % 16];
        unsigned char* p = &want[(y * c.width + x) * 4];
        p[0] = rgb.Red;
        p[1] = rgb.Green;
        p[2] = rgb.Blue;
        p[3] = 255;
      }
    }
    std::string path = write("past", c.bytes);
    for (How how : kAllWays) {
      SCOPED_TRACE(source_test::how_name(how));
      Decoded d = source_test::decode(c.bytes, how, path);
      ASSERT_EQ(SOURCE_OK, d.status) << d.reason;
      EXPECT_EQ(c.width, d.width);
      EXPECT_EQ(c.height, d.height);
      EXPECT_EQ(PIXELS_RGBA, d.kind);
      EXPECT_TRUE(d.pixels == want);
    }
  }
  GifFreeMapObject(colours);
}

// Damaged files fail with giflib's words or ours; screens and frames out of
// proportion to the file are refused before any pixel memory is taken.
TEST_F(GifSourceTest, DamagedAndHostileFilesFailCleanly) {
  GifSpec g;
  g.width = 40;
  g.height = 30;
  g.global_colours = 16;
  g.frames = {frame(0, 0, 40, 30, 16)};
  Bytes good = make_gif(g);
  g.frames[0].interlace = true;
  Bytes interlaced = make_gif(g);
  auto put16 = [](Bytes b, size_t at, unsigned v) {
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
    return b;
  };
  // The image descriptor follows the 13-byte screen and the 48-byte table.
  const size_t desc = 13 + 48;
  ASSERT_EQ(0x2C, good[desc]);
  // 16 KiB of comment before the frame: a frame of 5000 x 4000 then needs
  // more than 1024 pixels a byte of the file (out of proportion), though
  // LZW could still fill it.
  Bytes comment = {0x21, 0xFE};
  for (int i = 0; i < 64; ++i) {
    comment.push_back(255);
    comment.insert(comment.end(), 255, 'c');
  }
  comment.push_back(0);
  Bytes commented(good.begin(), good.begin() + desc);
  commented.insert(commented.end(), comment.begin(), comment.end());
  commented.insert(commented.end(), good.begin() + desc, good.end());
  const size_t commented_desc = desc + comment.size();
  struct Case {
    const char* name;
    Bytes bytes;
    SourceStatus status;
    const char* reason;
  } cases[] = {
      {"screen only", Bytes(good.begin(), good.begin() + 13), SOURCE_FAILED, "No screen descriptor detected"},
      {"no image", put16(Bytes(good.begin(), good.begin() + desc + 2), desc, 0x3B), SOURCE_FAILED,
       "no image in the file"},
      {"pixels cut short", Bytes(good.begin(), good.begin() + good.size() / 2), SOURCE_FAILED,
       "Failed to read from given file"},
      {"interlaced pixels cut short", Bytes(interlaced.begin(), interlaced.begin() + interlaced.size() / 2),
       SOURCE_FAILED, "Failed to read from given file"},
      {"wrong record", put16(good, desc, 0x77), SOURCE_FAILED, "Wrong record type detected"},
      // A 65535 x 65535 screen around a small frame: out of proportion.
      {"huge screen", put16(put16(good, 6, 65535), 8, 65535), SOURCE_TOO_LARGE, ""},
      // Frames that no file of this length can fill.
      {"huge frame", put16(put16(good, desc + 5, 65535), desc + 7, 65535), SOURCE_FAILED,
       "frame larger than the file can hold"},
      {"huge interlaced frame", put16(put16(interlaced, desc + 5, 65535), desc + 7, 65535), SOURCE_FAILED,
       "frame larger than the file can hold"},
      {"huge frame, out of proportion",
       put16(put16(put16(put16(commented, 6, 5000), 8, 4000), commented_desc + 5, 5000), commented_desc + 7, 4000),
       SOURCE_TOO_LARGE, ""},
      {"huge screen, out of proportion", put16(put16(commented, 6, 5000), 8, 4000), SOURCE_TOO_LARGE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write("bad", c.bytes);
    for (How how : kAllWays) {
      SCOPED_TRACE(source_test::how_name(how));
      Decoded d = source_test::decode(c.bytes, how, path);
      // From a pipe the file's length is not known: a huge screen or frame
      // is then refused only past the held-frame bound (2^28 pixels), else
      // fails as the pixels run out, or is read (a screen of 20 M pixels).
      SourceStatus want = c.status;
      if (how == source_test::FROM_PIPE && strncmp(c.name, "huge", 4) == 0) {
        bool screen = strstr(c.name, "screen") != NULL;
        bool held = strstr(c.name, "interlaced") != NULL || strcmp(c.name, "huge screen") == 0;
        want = held ? SOURCE_TOO_LARGE : screen ? SOURCE_OK : SOURCE_FAILED;
        EXPECT_EQ(want, d.status);
        continue;
      }
      EXPECT_EQ(want, d.status);
      EXPECT_EQ(std::string(c.reason), d.reason);
    }
  }
}

// Each core allocation failing in turn (giflib's structures count as one)
// fails the decode cleanly, and the first success gives the whole image.
TEST_F(GifSourceTest, EachAllocationFailingInTurn) {
  GifSpec g;
  g.width = 12;
  g.height = 9;
  g.global_colours = 8;
  g.frames = {frame(1, 1, 7, 5, 8)};
  Bytes plain = make_gif(g);
  g.frames[0].interlace = true;
  Bytes interlaced = make_gif(g);
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {{"plain", plain}, {"interlaced", interlaced}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write("alloc", c.bytes);
    for (How how : kAllWays) {
      SCOPED_TRACE(source_test::how_name(how));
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
