// The WebP row source against libwebp's own tools: cwebp, img2webp and webpmux make
// the files, dwebp decodes the reference (the same library, so every byte must agree).
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "codecs/webp_source.h"
#include "exif_blob.h"
#include "icc_profiles.h"
#include "malloc_hook.h"
#include "webp_tiff_test_util.h"

namespace {

using wt_test::Bytes;
using wt_test::Opened;
using wt_test::Picture;
using wt_test::TempDir;

// A picture with detail on both axes and, with alpha, every level of it.
Picture scene(unsigned w, unsigned h, unsigned channels, unsigned seed = 0) {
  Picture p;
  p.w = w;
  p.h = h;
  p.channels = channels;
  p.px.resize(static_cast<size_t>(w) * h * channels);
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      unsigned char* q = &p.px[(static_cast<size_t>(y) * w + x) * channels];
      q[0] = static_cast<unsigned char>(x * 255 / (w - 1));
      if (channels >= 3) {
        q[1] = static_cast<unsigned char>(y * 255 / (h - 1));
        q[2] = static_cast<unsigned char>(((x / 8 + y / 8 + seed) & 1) ? 220 : 30);
      }
      if (channels == 4) q[3] = static_cast<unsigned char>((x * 7 + y * 3 + seed * 50) & 255);
    }
  }
  return p;
}

// dwebp's decode as RGBA, or as RGB when alpha is dropped.
bool dwebp(const TempDir& dir, const std::string& file, const std::string& args, unsigned channels,
           Picture* out) {
  std::string pam = dir.file("reference.pam");
  if (!wt_test::run("dwebp " + args + " -pam -o '" + pam + "' '" + file + "'")) return false;
  Picture rgba;
  if (!wt_test::read_pnm(pam, &rgba) || rgba.channels != 4) return false;
  *out = rgba;
  if (channels == 3) {
    out->channels = 3;
    out->px.clear();
    for (size_t i = 0; i < rgba.px.size(); i += 4) out->px.insert(out->px.end(), &rgba.px[i], &rgba.px[i + 3]);
  }
  return true;
}

class WebpSource : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wt_test::have_tool("cwebp") || !wt_test::have_tool("dwebp") ||
        !wt_test::have_tool("webpmux") || !wt_test::have_tool("img2webp")) {
      GTEST_SKIP() << "libwebp's tools (Debian's webp) are not installed";
    }
  }

  // Encodes a picture with cwebp and the given options.
  Bytes encode(const Picture& p, const std::string& options, const std::string& name = "out.webp") {
    std::string in = dir_.file("in.pam");
    std::string out = dir_.file(name);
    EXPECT_TRUE(wt_test::write_pam(in, p));
    EXPECT_TRUE(wt_test::run("cwebp " + options + " '" + in + "' -o '" + out + "'"));
    return wt_test::read_file(out);
  }

  TempDir dir_;
};

TEST_F(WebpSource, IsFoundByItsSignatureAlone) {
  const unsigned char riff[12] = {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'E', 'B', 'P'};
  const ImageFormat* f = image_format_of(riff, sizeof riff);
  ASSERT_NE(nullptr, f);
  EXPECT_STREQ("webp", f->name);
  const unsigned char wave[12] = {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'A', 'V', 'E'};
  EXPECT_EQ(nullptr, image_format_of(wave, sizeof wave));
  EXPECT_EQ(nullptr, image_format_of(riff, 11));
}

// Lossy, lossy with alpha, lossless, lossless with alpha: each decoded as
// dwebp decodes it, in memory, from a stream and from a file; lossless ones
// are the encoder's input itself.
TEST_F(WebpSource, DecodesAsDwebpDoes) {
  struct Case {
    const char* name;
    unsigned channels;
    const char* options;
    bool lossless;
  } cases[] = {
      {"lossy", 3, "-q 80", false},
      {"lossy with alpha", 4, "-q 80 -alpha_q 100", false},
      {"lossy with lossy alpha", 4, "-q 60 -alpha_q 50", false},
      {"lossless", 3, "-lossless", true},
      {"lossless with alpha", 4, "-lossless -exact", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p = scene(61, 43, c.channels);
    Bytes file = encode(p, c.options);
    ASSERT_FALSE(file.empty());
    Picture reference;
    ASSERT_TRUE(dwebp(dir_, dir_.file("out.webp"), "", c.channels, &reference));
    if (c.lossless) {
      EXPECT_EQ(p.px, reference.px);
    }
    for (int how = 0; how < 3; ++how) {
      SCOPED_TRACE(how == 0 ? "memory" : how == 1 ? "stream" : "path");
      Opened o;
      const ImageFormat* f = wt_test::format_of(file);
      ASSERT_NE(nullptr, f);
      SourceStatus st = how == 0   ? wt_test::open_memory(f, file, &o)
                        : how == 1 ? wt_test::open_stream(f, file, &o)
                                   : wt_test::open_path(f, dir_.file("out.webp"), &o);
      ASSERT_EQ(SOURCE_OK, st) << o.src.reason;
      EXPECT_EQ(61u, o.src.header.width);
      EXPECT_EQ(43u, o.src.header.height);
      EXPECT_EQ(c.channels == 4 ? PIXELS_RGBA : PIXELS_RGB, o.src.header.layout.kind);
      EXPECT_EQ(8, o.src.header.layout.bits);
      EXPECT_FALSE(o.src.header.premultiplied);
      EXPECT_EQ(1, o.src.header.orientation);
      EXPECT_EQ(nullptr, o.src.header.icc);
      Picture got;
      ASSERT_EQ(SOURCE_OK, wt_test::read_all(&o.src, 0, 0, &got));
      EXPECT_EQ(reference.px, got.px);
    }
  }
}

// The reduction is the largest k of 2, 4, 8 whose ceil(W/k) x ceil(H/k)
// still covers the wanted size, decoded by libwebp's scaler: dwebp -scale
// to the same size gives the same bytes.
TEST_F(WebpSource, ReducesByTheLargestFactorThatCoversTheWantedSize) {
  struct Case {
    uint32_t want_w, want_h, w, h;
  } cases[] = {
      {0, 0, 203, 117},      {203, 117, 203, 117}, {300, 10, 203, 117}, {102, 59, 102, 59},
      {102, 60, 203, 117},   {51, 30, 51, 30},     {52, 1, 102, 59},    {26, 15, 26, 15},
      {1, 1, 26, 15},        {26, 16, 51, 30},     {0, 15, 26, 15},     {27, 0, 51, 30},
  };
  for (unsigned channels : {3u, 4u}) {
    Bytes file = encode(scene(203, 117, channels, 1), channels == 4 ? "-q 70" : "-q 90");
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << channels << " channels, want " << c.want_w << "x" << c.want_h);
      Opened o;
      ASSERT_EQ(SOURCE_OK, wt_test::open_memory(wt_test::format_of(file), file, &o));
      Picture got;
      ASSERT_EQ(SOURCE_OK, wt_test::read_all(&o.src, c.want_w, c.want_h, &got));
      EXPECT_EQ(c.w, got.w);
      EXPECT_EQ(c.h, got.h);
      Picture reference;
      std::string scale = c.w == 203 ? "" : "-scale " + std::to_string(c.w) + " " + std::to_string(c.h);
      ASSERT_TRUE(dwebp(dir_, dir_.file("out.webp"), scale, channels, &reference));
      EXPECT_EQ(reference.px, got.px);
    }
  }
}

// An animation gives its first frame on the canvas: here the first frame is
// a small one placed inside a larger canvas (set by the second frame), so
// the rest of the canvas is transparent black, and no reduction applies.
TEST_F(WebpSource, AnimationGivesItsFirstFrameOnTheCanvas) {
  Picture first = scene(20, 14, 4, 2);
  Picture second = scene(64, 48, 4, 3);
  encode(first, "-lossless -exact", "first.webp");
  encode(second, "-lossless -exact", "second.webp");
  std::string anim = dir_.file("anim.webp");
  ASSERT_TRUE(wt_test::run("webpmux -frame '" + dir_.file("first.webp") + "' +100+10+6 -frame '" +
                               dir_.file("second.webp") + "' +100+0+0 -loop 0 -o '" + anim + "'"));
  Bytes file = wt_test::read_file(anim);
  Picture expected;
  expected.w = 64;
  expected.h = 48;
  expected.channels = 4;
  expected.px.assign(64 * 48 * 4, 0);
  for (unsigned y = 0; y < 14; ++y) {
    memcpy(&expected.px[((y + 6) * 64 + 10) * 4], &first.px[y * 20 * 4], 20 * 4);
  }
  for (uint32_t want : {0u, 8u}) {
    SCOPED_TRACE(want);
    Opened o;
    ASSERT_EQ(SOURCE_OK, wt_test::open_memory(wt_test::format_of(file), file, &o)) << o.src.reason;
    EXPECT_EQ(PIXELS_RGBA, o.src.header.layout.kind);
    Picture got;
    ASSERT_EQ(SOURCE_OK, wt_test::read_all(&o.src, want, want, &got));
    EXPECT_EQ(64u, got.w);
    EXPECT_EQ(48u, got.h);
    EXPECT_EQ(expected.px, got.px);
  }
  EXPECT_GE(wt_test::fail_each_allocation(file, expected), 1);

  // Frames of the canvas's size, as img2webp writes them: the first frame
  // is reduced like a still picture, and opaque frames give RGB.
  Picture a = scene(40, 30, 3, 4), b = scene(40, 30, 3, 5);
  ASSERT_TRUE(wt_test::write_pam(dir_.file("a.pam"), a));
  ASSERT_TRUE(wt_test::write_pam(dir_.file("b.pam"), b));
  ASSERT_TRUE(wt_test::run("img2webp -lossless '" + dir_.file("a.pam") + "' '" + dir_.file("b.pam") +
                               "' -o '" + anim + "'"));
  file = wt_test::read_file(anim);
  Opened o;
  ASSERT_EQ(SOURCE_OK, wt_test::open_memory(wt_test::format_of(file), file, &o)) << o.src.reason;
  EXPECT_EQ(PIXELS_RGB, o.src.header.layout.kind);
  Picture got;
  ASSERT_EQ(SOURCE_OK, wt_test::read_all(&o.src, 0, 0, &got));
  EXPECT_EQ(a.px, got.px);
  Opened reduced;
  ASSERT_EQ(SOURCE_OK, wt_test::open_memory(wt_test::format_of(file), file, &reduced));
  ASSERT_EQ(SOURCE_OK, wt_test::read_all(&reduced.src, 10, 7, &got));
  EXPECT_EQ(10u, got.w);
  EXPECT_EQ(8u, got.h);
}

// The ICCP chunk is the profile, whole; the EXIF chunk's orientation is the
// header's, with or without JPEG's "Exif" prefix, in either byte order.
TEST_F(WebpSource, ProfileAndOrientationComeFromTheirChunks) {
  Bytes adobe = icc_profiles::adobe_rgb();
  ASSERT_FALSE(adobe.empty());
  ASSERT_TRUE(wt_test::write_file(dir_.file("adobe.icc"), adobe));
  encode(scene(30, 20, 3), "-q 80", "plain.webp");
  for (int orientation = 1; orientation <= 8; ++orientation) {
    for (int variant = 0; variant < 3; ++variant) {
      SCOPED_TRACE(testing::Message() << "orientation " << orientation << " variant " << variant);
      std::vector<uint8_t> exif = exif_blob::with_orientation(variant == 1, static_cast<uint16_t>(orientation),
                                                              variant == 2);
      ASSERT_TRUE(wt_test::write_file(dir_.file("exif.bin"), Bytes(exif.begin(), exif.end())));
      std::string out = dir_.file("tagged.webp");
      ASSERT_TRUE(wt_test::run("webpmux -set icc '" + dir_.file("adobe.icc") + "' '" +
                                   dir_.file("plain.webp") + "' -o '" + dir_.file("icc.webp") + "'"));
      ASSERT_TRUE(wt_test::run("webpmux -set exif '" + dir_.file("exif.bin") + "' '" +
                                   dir_.file("icc.webp") + "' -o '" + out + "'"));
      Bytes file = wt_test::read_file(out);
      Opened o;
      ASSERT_EQ(SOURCE_OK, wt_test::open_memory(wt_test::format_of(file), file, &o)) << o.src.reason;
      EXPECT_EQ(orientation, o.src.header.orientation);
      ASSERT_EQ(adobe.size(), o.src.header.icc_size);
      EXPECT_EQ(0, memcmp(adobe.data(), o.src.header.icc, adobe.size()));
    }
  }
}

// A few bytes may not claim a canvas that would have to be held whole: a
// lossless frame of one colour costs nothing a pixel, so its size is
// believed only in proportion to the file. Refused before any decoding.
TEST_F(WebpSource, RefusesACanvasOutOfProportionToTheFile) {
  Bytes file = encode(scene(16, 16, 3), "-lossless");
  ASSERT_GT(file.size(), 25u);
  ASSERT_EQ(0x2f, file[20]);  // VP8L signature after RIFF, WEBP, "VP8L" and its size
  for (uint32_t side : {16383u, 4097u, 4096u}) {
    SCOPED_TRACE(side);
    Bytes big = file;
    uint32_t bits = (side - 1) | ((side - 1) << 14);  // width - 1, height - 1, 14 bits each
    big[21] = static_cast<unsigned char>(bits);
    big[22] = static_cast<unsigned char>(bits >> 8);
    big[23] = static_cast<unsigned char>(bits >> 16);
    big[24] = static_cast<unsigned char>((big[24] & 0xf0) | ((bits >> 24) & 0x0f));
    Opened o;
    if (malloc_hook::available()) malloc_hook::arm(-1, false);
    SourceStatus st = wt_test::open_memory(wt_test::format_of(big), big, &o);
    size_t largest = malloc_hook::available() ? malloc_hook::largest_request() : 0;
    if (malloc_hook::available()) malloc_hook::disarm();
    if (side == 4096) {
      // 2^24 pixels are believed of any file; this one then fails to decode.
      ASSERT_EQ(SOURCE_OK, st);
      Picture got;
      EXPECT_EQ(SOURCE_FAILED, wt_test::read_all(&o.src, 0, 0, &got));
    } else {
      EXPECT_EQ(SOURCE_TOO_LARGE, st);
      EXPECT_LT(largest, 1u << 20);
    }
  }
  EXPECT_EQ(uint64_t(1) << 24, webp_max_canvas_pixels(100));
  EXPECT_EQ(uint64_t(256) << 20, webp_max_canvas_pixels(1 << 20));
  EXPECT_EQ(uint64_t(1) << 28, webp_max_canvas_pixels(uint64_t(1) << 32));
}

// Damage is a failure with libwebp's reason; nothing is printed.
TEST_F(WebpSource, DamagedFilesFailWithAReason) {
  Bytes lossy = encode(scene(48, 32, 3), "-q 80", "lossy.webp");
  Bytes lossless = encode(scene(48, 32, 3), "-lossless", "lossless.webp");
  struct Case {
    const char* name;
    const Bytes* file;
    size_t keep;      // bytes kept (0: all)
    size_t flip_at;   // a byte overwritten (0: none)
    const char* reason;
  } cases[] = {
      {"cut in the header", &lossy, 20, 0, "truncated file"},
      {"cut in the frame", &lossy, lossy.size() - 40, 0, "truncated file"},
      {"bad RIFF size", &lossy, 0, 4, "invalid container"},
      {"bad frame header", &lossy, 0, 23, "invalid container"},
      {"damaged lossless data", &lossless, 0, lossless.size() / 2, "bitstream error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = *c.file;
    if (c.keep > 0) bad.resize(c.keep);
    if (c.flip_at > 0) bad[c.flip_at] ^= 0xff;
    Opened o;
    SourceStatus st = wt_test::open_memory(wt_test::format_of(bad), bad, &o);
    if (st == SOURCE_OK) {
      Picture got;
      st = wt_test::read_all(&o.src, 0, 0, &got);
    }
    EXPECT_EQ(SOURCE_FAILED, st);
    EXPECT_STREQ(c.reason, o.src.reason);
  }
}

TEST_F(WebpSource, EachAllocationFailingInTurnFailsCleanly) {
  for (unsigned channels : {3u, 4u}) {
    SCOPED_TRACE(channels);
    Bytes file = encode(scene(64, 40, channels), "-q 75");
    Picture whole, reduced;
    {
      Opened o;
      ASSERT_EQ(SOURCE_OK, wt_test::open_memory(wt_test::format_of(file), file, &o));
      ASSERT_EQ(SOURCE_OK, wt_test::read_all(&o.src, 0, 0, &whole));
    }
    {
      Opened o;
      ASSERT_EQ(SOURCE_OK, wt_test::open_memory(wt_test::format_of(file), file, &o));
      ASSERT_EQ(SOURCE_OK, wt_test::read_all(&o.src, 16, 10, &reduced));
    }
    EXPECT_GE(wt_test::fail_each_allocation(file, whole), 2);
    EXPECT_GE(wt_test::fail_each_allocation(file, reduced, 16, 10), 2);
  }
}

}  // namespace
