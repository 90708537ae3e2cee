// The road's generic paths on a row source of the test's own, for every pixel
// kind a decoder may deliver: 16 bits, associated alpha, plain CMYK, every
// orientation, a profile on every kind, the thumbnail as the premultiplied
// resize of the whole image, a reduced decode, failures and their reasons,
// the held-image bounds, and each allocation failing in turn.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/alloc.h"
#include "color/color_manage.h"
#include "icc_profiles.h"
#include "raster/convert.h"
#include "raster/resize.h"
#include "road/road.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// A source over rows held in memory. It reduces like a DCT-scaling decoder
// when `reduces` (by 2, 4 or 8, the largest still covering the wanted size,
// by taking every k-th pixel), fails its read at `fail_at_row` with a reason,
// and warns once.
struct Fake {
  Bytes pixels;  // stored rows
  uint32_t w = 0, h = 0;
  PixelLayout layout = {PIXELS_RGB, 8};
  bool premultiplied = false;
  int orientation = 1;
  Bytes icc;
  bool reduces = false;
  long fail_at_row = -1;
  // run time
  uint32_t k = 1, next = 0;
  uint32_t asked_w = 0, asked_h = 0;
  bool started = false;
  bool closed = false;
};

Fake* fake_of(RowSource* s) { return static_cast<Fake*>(s->state); }

SourceStatus fake_start(RowSource* s, uint32_t ww, uint32_t wh, uint32_t* w, uint32_t* h) {
  Fake* f = fake_of(s);
  f->started = true;
  f->asked_w = ww;
  f->asked_h = wh;
  f->k = 1;
  if (f->reduces && (ww != 0 || wh != 0)) {
    for (uint32_t k = 8; k > 1; k /= 2) {
      if ((f->w + k - 1) / k >= ww && (f->h + k - 1) / k >= wh) {
        f->k = k;
        break;
      }
    }
  }
  *w = (f->w + f->k - 1) / f->k;
  *h = (f->h + f->k - 1) / f->k;
  return SOURCE_OK;
}

SourceStatus fake_read(RowSource* s, unsigned char* const* rows, uint32_t count) {
  Fake* f = fake_of(s);
  const size_t bpp = static_cast<size_t>(pixel_layout_bytes(f->layout));
  const uint32_t dw = (f->w + f->k - 1) / f->k;
  for (uint32_t i = 0; i < count; ++i, ++f->next) {
    if (static_cast<long>(f->next) == f->fail_at_row) return source_fail(s, "row damaged");
    const unsigned char* row = f->pixels.data() + static_cast<size_t>(f->next * f->k) * f->w * bpp;
    for (uint32_t x = 0; x < dw; ++x) memcpy(rows[i] + x * bpp, row + x * f->k * bpp, bpp);
  }
  return SOURCE_OK;
}

SourceStatus fake_finish(RowSource* s) {
  source_warn(s, "a warning");
  return SOURCE_OK;
}

void fake_close(RowSource* s) { fake_of(s)->closed = true; }

const RowSourceOps kFakeOps = {fake_start, fake_read, fake_finish, fake_close};

RowSource source_over(Fake* f) {
  RowSource s;
  memset(&s, 0, sizeof s);
  s.ops = &kFakeOps;
  s.state = f;
  f->next = 0;
  s.header.width = f->w;
  s.header.height = f->h;
  s.header.layout = f->layout;
  s.header.premultiplied = f->premultiplied;
  s.header.orientation = f->orientation;
  s.header.icc = f->icc.empty() ? NULL : f->icc.data();
  s.header.icc_size = f->icc.size();
  return s;
}

struct Image {
  RoadStatus status = ROAD_OK;
  uint32_t w = 0, h = 0;
  int channels = 0;
  Bytes px;
  std::string reason;
  int warnings = 0;
};

Image take(RoadStatus status, RoadImage& img, RowSource& s) {
  Image out;
  out.status = status;
  out.reason = s.reason;
  out.warnings = s.warning_count;
  if (status == ROAD_OK) {
    out.w = img.width;
    out.h = img.height;
    out.channels = img.channels;
    EXPECT_EQ(static_cast<size_t>(img.width) * img.height * img.channels, img.data_size);
    out.px.assign(img.data, img.data + img.data_size);
    free(img.data);
  }
  return out;
}

Image load(Fake f, size_t file_size = 0) {
  RowSource s = source_over(&f);
  RoadImage img;
  return take(road_load_source(&s, file_size, &img), img, s);
}

Image thumb(Fake f, uint32_t bw, uint32_t bh, size_t file_size = 0) {
  RowSource s = source_over(&f);
  RoadImage img;
  return take(road_thumbnail_source(&s, file_size, bw, bh, &img), img, s);
}

Bytes pattern(size_t n, unsigned seed) {
  Bytes out(n);
  uint32_t v = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    v = v * 1103515245u + 12345u;
    out[i] = static_cast<unsigned char>(v >> 16);
  }
  return out;
}

// An 8-bit image of a kind with a gradient under the noise, so resampling
// and colour have something to work on; alpha spans 0 to 255.
Fake image8(PixelKind kind, uint32_t w, uint32_t h, unsigned seed = 1) {
  Fake f;
  f.w = w;
  f.h = h;
  f.layout = {kind, 8};
  const int c = pixel_kind_channels(kind);
  f.pixels = pattern(static_cast<size_t>(w) * h * c, seed);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      unsigned char* p = f.pixels.data() + (static_cast<size_t>(y) * w + x) * c;
      for (int i = 0; i < c; ++i)
        p[i] = static_cast<unsigned char>((p[i] / 4 + (x * 3 + y * 5) * (i + 1)) & 255);
    }
  }
  return f;
}

// The same picture at 16 bits: each sample v as v * 257 plus a low byte
// that the reduction to 8 bits rounds away (round(v16 / 257) == v).
Fake widened(const Fake& f8) {
  Fake f = f8;
  f.layout.bits = 16;
  f.pixels.resize(f8.pixels.size() * 2);
  for (size_t i = 0; i < f8.pixels.size(); ++i) {
    unsigned v = f8.pixels[i] * 257u;
    unsigned low = (i % 3 == 0) ? 0 : (i % 3 == 1 ? 100 : 0);
    if (v + low > 65535 || (v + low + 128) / 257 != f8.pixels[i]) low = 0;
    v += low;
    f.pixels[2 * i] = static_cast<unsigned char>(v >> 8);
    f.pixels[2 * i + 1] = static_cast<unsigned char>(v & 255);
  }
  return f;
}

const PixelKind kKinds[] = {PIXELS_GREY, PIXELS_GREY_ALPHA,    PIXELS_RGB,
                            PIXELS_RGBA, PIXELS_CMYK_INVERTED, PIXELS_CMYK};

std::string kind_name(PixelKind k) {
  const char* names[] = {"grey", "grey+alpha", "rgb", "rgba", "cmyk-inverted", "cmyk"};
  return names[k];
}

int shown_channels(PixelKind k) {
  return k == PIXELS_GREY                                                     ? 1
         : (k == PIXELS_RGB || k == PIXELS_CMYK || k == PIXELS_CMYK_INVERTED) ? 3
                                                                              : 4;
}

// The whole image by the definition: convert_pixels to the shown mode (CMYK
// by its formula).
Bytes converted(const Fake& f) {
  const int out = shown_channels(f.layout.kind);
  Bytes px(static_cast<size_t>(f.w) * f.h * out);
  convert_pixels(f.pixels.data(), f.layout, px.data(), out, static_cast<size_t>(f.w) * f.h);
  return px;
}

// Stored (x, y) shows upright at: see place_row in the road.
Bytes turned(const Bytes& px, uint32_t sw, uint32_t sh, int bpp, int o) {
  Bytes out(px.size());
  const uint32_t tw = o >= 5 ? sh : sw;
  for (uint32_t y = 0; y < sh; ++y) {
    for (uint32_t x = 0; x < sw; ++x) {
      uint32_t X = x, Y = y;
      switch (o) {
        case 2: X = sw - 1 - x; break;
        case 3:
          X = sw - 1 - x;
          Y = sh - 1 - y;
          break;
        case 4: Y = sh - 1 - y; break;
        case 5:
          X = y;
          Y = x;
          break;
        case 6:
          X = sh - 1 - y;
          Y = x;
          break;
        case 7:
          X = sh - 1 - y;
          Y = sw - 1 - x;
          break;
        case 8:
          X = y;
          Y = sw - 1 - x;
          break;
        default: break;
      }
      memcpy(&out[(static_cast<size_t>(Y) * tw + X) * bpp],
             &px[(static_cast<size_t>(y) * sw + x) * bpp], bpp);
    }
  }
  return out;
}

// The thumbnail's resize of a whole 8-bit image: RGBA premultiplied, the
// antialias filter, divided back.
Bytes premultiplied_resize(Bytes px, uint32_t w, uint32_t h, int bpp, uint32_t ow, uint32_t oh) {
  if (bpp == 4) premultiply_rgba(px.data(), static_cast<size_t>(w) * h);
  const char* mode = bpp == 1 ? "L" : bpp == 3 ? "RGB" : "RGBA";
  ResizeResult r = {NULL, 0};
  EXPECT_TRUE(resize_pixels(mode, px.data(), w, h, ow, oh, 1, &r));
  if (r.data == NULL) return Bytes();
  Bytes out(r.data, r.data + r.data_size);
  free(r.data);
  if (bpp == 4) unpremultiply_rgba(out.data(), static_cast<size_t>(ow) * oh);
  return out;
}

TEST(Road, LoadIsTheConvertedImageOfEveryKindAtBothDepths) {
  for (PixelKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    Fake f8 = image8(kind, 23, 17);
    Bytes want = converted(f8);
    Image a = load(f8);
    ASSERT_EQ(ROAD_OK, a.status);
    EXPECT_EQ(shown_channels(kind), a.channels);
    EXPECT_EQ(want, a.px);
    Image b = load(widened(f8));
    ASSERT_EQ(ROAD_OK, b.status);
    EXPECT_EQ(want, b.px) << "16 bits";
    EXPECT_EQ(1, a.warnings);
  }
}

TEST(Road, PlainCmykIsInvertedCmykInverted) {
  Fake plain = image8(PIXELS_CMYK, 31, 9);
  Fake inverted = plain;
  inverted.layout.kind = PIXELS_CMYK_INVERTED;
  for (unsigned char& v : inverted.pixels) v = static_cast<unsigned char>(255 - v);
  EXPECT_EQ(load(inverted).px, load(plain).px);
  EXPECT_EQ(thumb(inverted, 10, 10).px, thumb(plain, 10, 10).px);
}

// c = min(max, (c max + a / 2) / a), 0 under alpha 0, at the stored depth.
Fake associated(const Fake& straight, Bytes* straightened) {
  Fake f = straight;
  f.premultiplied = true;
  const int c = pixel_kind_channels(f.layout.kind);
  const bool wide = f.layout.bits == 16;
  const unsigned top = wide ? 65535 : 255;
  Fake back = straight;
  auto get = [&](const Bytes& b, size_t i) -> unsigned {
    return wide ? (b[2 * i] << 8) | b[2 * i + 1] : b[i];
  };
  auto put = [&](Bytes& b, size_t i, unsigned v) {
    if (wide) {
      b[2 * i] = static_cast<unsigned char>(v >> 8);
      b[2 * i + 1] = static_cast<unsigned char>(v & 255);
    } else {
      b[i] = static_cast<unsigned char>(v);
    }
  };
  for (size_t p = 0; p < static_cast<size_t>(f.w) * f.h; ++p) {
    const unsigned a = get(straight.pixels, p * c + c - 1);
    for (int i = 0; i < c - 1; ++i) {
      const unsigned v = get(straight.pixels, p * c + i);
      const unsigned pm = (v * a + top / 2) / top;
      put(f.pixels, p * c + i, pm);
      unsigned s =
          a == 0 ? 0 : static_cast<unsigned>((static_cast<uint64_t>(pm) * top + a / 2) / a);
      put(back.pixels, p * c + i, s > top ? top : s);
    }
  }
  *straightened = converted(back);
  return f;
}

TEST(Road, AssociatedAlphaIsDividedOutAtTheStoredDepth) {
  for (PixelKind kind : {PIXELS_GREY_ALPHA, PIXELS_RGBA}) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(kind_name(kind) + (wide ? " 16" : " 8"));
      Fake straight = image8(kind, 19, 13, 3);
      if (wide) straight = widened(straight);
      Bytes want;
      Fake f = associated(straight, &want);
      Image whole = load(f);
      ASSERT_EQ(ROAD_OK, whole.status);
      EXPECT_EQ(want, whole.px);
      // The thumbnail resamples those straight pixels, premultiplied by its own rule.
      Image small = thumb(f, 7, 7);
      ASSERT_EQ(ROAD_OK, small.status);
      EXPECT_EQ(premultiplied_resize(want, 19, 13, 4, small.w, small.h), small.px);
    }
  }
}

TEST(Road, EveryOrientationOnEveryKind) {
  // 5 x 150: a transposing turn places its rows in several bands (of 64).
  const uint32_t sizes[][2] = {{29, 11}, {5, 150}};
  for (const auto& size : sizes) {
    for (PixelKind kind : kKinds) {
      const uint32_t sw = size[0], sh = size[1];
      Fake f = image8(kind, sw, sh, 5);
      const Image upright_source = load(f);
      const int bpp = shown_channels(kind);
      for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE(kind_name(kind) + " " + std::to_string(sw) + "x" + std::to_string(sh) +
                     " orientation " + std::to_string(o));
        Fake turned_f = f;
        turned_f.orientation = o;
        Image whole = load(turned_f);
        ASSERT_EQ(ROAD_OK, whole.status);
        EXPECT_EQ(o >= 5 ? sh : sw, whole.w);
        EXPECT_EQ(turned(upright_source.px, sw, sh, bpp, o), whole.px);
        // The thumbnail: the stored image resampled to the box seen stored, then turned.
        const uint32_t bw = 9, bh = 6;
        Image small = thumb(turned_f, bw, bh);
        Image stored = o >= 5 ? thumb(f, bh, bw) : thumb(f, bw, bh);
        ASSERT_EQ(ROAD_OK, small.status);
        EXPECT_EQ(turned(stored.px, stored.w, stored.h, bpp, o), small.px);
        EXPECT_LE(small.w, bw);
        EXPECT_LE(small.h, bh);
      }
    }
  }
}

TEST(Road, TheThumbnailIsThePremultipliedResizeOfTheWholeImage) {
  const uint32_t boxes[][2] = {{10, 10}, {40, 3}, {5, 33}, {100, 100}};
  for (PixelKind kind : kKinds) {
    for (bool wide : {false, true}) {
      Fake f = image8(kind, 41, 27, 7);
      if (wide) f = widened(f);
      Image whole = load(f);
      ASSERT_EQ(ROAD_OK, whole.status);
      for (const auto& box : boxes) {
        SCOPED_TRACE(kind_name(kind) + (wide ? " 16" : " 8") + " in " + std::to_string(box[0]) +
                     "x" + std::to_string(box[1]));
        Image small = thumb(f, box[0], box[1]);
        ASSERT_EQ(ROAD_OK, small.status);
        if (small.w == 41 && small.h == 27) {
          EXPECT_EQ(whole.px, small.px);  // kept: no resample
          continue;
        }
        // CMYK is resampled as its four inks, then converted.
        if (kind == PIXELS_CMYK || kind == PIXELS_CMYK_INVERTED) {
          Fake eight = image8(kind, 41, 27, 7);
          ResizeResult r = {NULL, 0};
          ASSERT_TRUE(resize_pixels("RGBA", eight.pixels.data(), 41, 27, small.w, small.h, 1, &r));
          Bytes inks(r.data, r.data + r.data_size);
          free(r.data);
          Bytes want(static_cast<size_t>(small.w) * small.h * 3);
          convert_pixels(inks.data(), {kind, 8}, want.data(), 3,
                         static_cast<size_t>(small.w) * small.h);
          EXPECT_EQ(want, small.px);
        } else {
          EXPECT_EQ(premultiplied_resize(whole.px, 41, 27, whole.channels, small.w, small.h),
                    small.px);
        }
      }
    }
  }
}

TEST(Road, AProfileOnEveryKind) {
  struct Case {
    PixelKind kind;
    Bytes icc;
    ColorLayout layout;  // the colour core's layout of the working pixels
  };
  const Case cases[] = {
      {PIXELS_GREY, icc_profiles::grey_dot_gain_20(), COLOR_GREY},
      {PIXELS_GREY_ALPHA, icc_profiles::grey_dot_gain_20(), COLOR_GREY_ALPHA},
      {PIXELS_RGB, icc_profiles::adobe_rgb(), COLOR_RGB},
      {PIXELS_RGBA, icc_profiles::display_p3(), COLOR_RGBA},
      {PIXELS_CMYK_INVERTED, icc_profiles::cmyk_print_sized(5, 9), COLOR_CMYK_INVERTED},
      {PIXELS_CMYK, icc_profiles::cmyk_print_sized(5, 9), COLOR_CMYK},
  };
  for (const Case& c : cases) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(kind_name(c.kind) + (wide ? " 16" : " 8"));
      ASSERT_FALSE(c.icc.empty());
      Fake f = image8(c.kind, 21, 15, 9);
      Bytes samples = f.pixels;  // 8 bits, as the colour core takes them
      if (wide) f = widened(f);
      f.icc = c.icc;
      const size_t n = 21 * 15;
      ColorTransform* t = NULL;
      ColorLayout out_layout;
      ASSERT_EQ(COLOR_TRANSFORM_READY,
                color_transform_from_icc(c.icc.data(), c.icc.size(), c.layout, &t, &out_layout, n));
      Bytes want(n * color_layout_bytes(out_layout));
      color_transform_pixels(t, samples.data(), want.data(), n);
      color_transform_free(t);
      if (c.kind == PIXELS_GREY_ALPHA) {  // shown as RGBA
        Bytes rgba(n * 4);
        for (size_t i = 0; i < n; ++i) {
          rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = want[2 * i];
          rgba[4 * i + 3] = want[2 * i + 1];
        }
        want = rgba;
      }
      Image whole = load(f);
      ASSERT_EQ(ROAD_OK, whole.status);
      EXPECT_EQ(want, whole.px);
      EXPECT_NE(converted(image8(c.kind, 21, 15, 9)), whole.px) << "the profile changed nothing";
      // A thumbnail that keeps the size is the same image.
      Image kept = thumb(f, 100, 100);
      EXPECT_EQ(want, kept.px);
    }
  }
}

TEST(Road, AReducedDecodeIsAskedForTheStoredOutputAndResampled) {
  Fake f = image8(PIXELS_RGB, 80, 64, 11);
  f.reduces = true;
  f.orientation = 6;  // upright 64 x 80; in a 16 x 16 box: 13 x 16, stored 16 x 13
  RowSource s = source_over(&f);
  RoadImage img;
  ASSERT_EQ(ROAD_OK, road_thumbnail_source(&s, 0, 16, 16, &img));
  EXPECT_EQ(13u, img.width);
  EXPECT_EQ(16u, img.height);
  EXPECT_EQ(16u, f.asked_w);
  EXPECT_EQ(13u, f.asked_h);
  EXPECT_EQ(4u, f.k);  // 20 x 16 covers 16 x 13; 10 x 8 would not
  // The same bytes as the reduced rows resampled by hand, then turned.
  Fake reduced = image8(PIXELS_RGB, 80, 64, 11);
  Bytes rows;
  for (uint32_t y = 0; y < 64; y += 4) {
    for (uint32_t x = 0; x < 80; x += 4) {
      const unsigned char* p = &reduced.pixels[(static_cast<size_t>(y) * 80 + x) * 3];
      rows.insert(rows.end(), p, p + 3);
    }
  }
  Bytes small = premultiplied_resize(rows, 20, 16, 3, 16, 13);
  EXPECT_EQ(turned(small, 16, 13, 3, 6), Bytes(img.data, img.data + img.data_size));
  free(img.data);
  // load_image asks for the whole image.
  Image whole = load(f);
  EXPECT_EQ(64u * 80u * 3u, whole.px.size());
}

TEST(Road, FailuresKeepTheSourcesReason) {
  Fake f = image8(PIXELS_RGBA, 30, 20, 13);
  f.fail_at_row = 7;
  for (int road = 0; road < 2; ++road) {
    SCOPED_TRACE(road == 0 ? "load" : "thumbnail");
    Image r = road == 0 ? load(f) : thumb(f, 10, 10);
    EXPECT_EQ(ROAD_SOURCE_FAILED, r.status);
    EXPECT_EQ("row damaged", r.reason);
  }
  Fake empty = image8(PIXELS_RGB, 4, 4);
  empty.h = 0;
  Image r = load(empty);
  EXPECT_EQ(ROAD_SOURCE_FAILED, r.status);
  EXPECT_EQ("the image has no pixels", r.reason);
  Fake odd = image8(PIXELS_RGB, 4, 4);
  odd.layout.bits = 12;
  EXPECT_EQ("the decoder gave an unknown pixel layout", thumb(odd, 2, 2).reason);
}

TEST(Road, HeldImagesPastTheBoundsAreRefusedBeforeTheDecodeStarts) {
  struct Case {
    const char* name;
    uint32_t w, h;
    size_t file_size;
    RoadStatus load;
  };
  const Case cases[] = {
      {"2^28 pixels and one row", 16384, 16385, 0, ROAD_TOO_LARGE},
      {"64 MiB from a small file", 4096, 4096, 100, ROAD_OK},  // 48 MiB of RGB: the floor
      {"past 64 MiB from a small file", 4096, 5462, 100, ROAD_TOO_LARGE},
      {"past 64 MiB, 4096 bytes for each of the file's", 8192, 8192, 49152, ROAD_OK},
      {"past 64 MiB, more than 4096 bytes for each", 8192, 8192, 49151, ROAD_TOO_LARGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    f.w = c.w;
    f.h = c.h;
    f.layout = {PIXELS_RGB, 8};
    RowSource s = source_over(&f);
    RoadImage img;
    if (c.load == ROAD_OK) {
      // Only whether it is let through: the decode itself is not run.
      f.fail_at_row = 0;
      EXPECT_EQ(ROAD_SOURCE_FAILED, road_load_source(&s, c.file_size, &img));
      EXPECT_TRUE(f.started);
    } else {
      const uint64_t before = core_alloc_count();
      EXPECT_EQ(ROAD_TOO_LARGE, road_load_source(&s, c.file_size, &img));
      EXPECT_FALSE(f.started);
      EXPECT_EQ(before, core_alloc_count());
    }
  }
  // A thumbnail holds only its output: the same claims stream.
  Fake big;
  big.w = 16384;
  big.h = 16385;
  big.fail_at_row = 0;
  RowSource s = source_over(&big);
  RoadImage img;
  EXPECT_EQ(ROAD_SOURCE_FAILED, road_thumbnail_source(&s, 100, 64, 64, &img));
}

TEST(Road, EachAllocationFailingInTurnIsNoMemory) {
  Fake f = image8(PIXELS_GREY_ALPHA, 40, 30, 17);
  f = widened(f);
  f.premultiplied = true;
  f.orientation = 7;
  f.icc = icc_profiles::grey_gamma22();
  for (int road = 0; road < 2; ++road) {
    SCOPED_TRACE(road == 0 ? "load" : "thumbnail");
    const uint64_t before = core_alloc_count();
    Image clean = road == 0 ? load(f) : thumb(f, 9, 9);
    ASSERT_EQ(ROAD_OK, clean.status);
    const long n = static_cast<long>(core_alloc_count() - before);
    ASSERT_GE(n, 2);
    for (long k = 0; k < n; ++k) {
      SCOPED_TRACE("allocation " + std::to_string(k));
      core_alloc_fail_after(k);
      Image r = road == 0 ? load(f) : thumb(f, 9, 9);
      core_alloc_fail_after(-1);
      // (An allocation that only saves work, as the colour core's cache
      // does, may fail without changing the result.)
      if (r.status == ROAD_OK) {
        EXPECT_EQ(clean.px, r.px);
      } else {
        EXPECT_EQ(ROAD_NO_MEMORY, r.status);
      }
    }
  }
}

}  // namespace
