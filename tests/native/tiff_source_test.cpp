// The TIFF row source on files libtiff writes in the test (every depth, layout,
// compression, tiles, planes, BigTIFF), with tiff2rgba as the reference decoder.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "codecs/tiff_source.h"
#include "icc_profiles.h"
#include "malloc_hook.h"
#include "webp_tiff_test_util.h"

namespace {

using wt_test::Bytes;
using wt_test::Opened;
using wt_test::Picture;
using wt_test::TempDir;

// The seven leading fields have no defaults and the case lists fill them by position, so a new
// field belongs after them, with a default of its own.
struct Recipe {
  const char* name;
  uint32_t w, h;
  uint16_t bps, spp, photometric;
  uint16_t extra;          // the first extra sample's kind; 0xffff: no ExtraSamples tag
  bool separate = false;
  uint16_t compression = COMPRESSION_NONE;
  uint32_t tile = 0;       // tile side, 0: strips
  // Read only when tile is 0. A 19-row picture gets strips of 5, 5, 5 and 4 rows, so the last one
  // is short.
  uint32_t rows_per_strip = 5;
  bool big = false;
  uint16_t orientation = 0;  // 0: no tag
  bool small_cmap = false;   // a colour map of 8-bit values
  // Borrowed, not owned: the profile must outlive the write_tiff call that reads it.
  const Bytes* icc = NULL;
};

// The stored value of sample s of pixel (x, y), below 2^bps.
uint32_t stored(const Recipe& c, uint32_t x, uint32_t y, int s) {
  // A pure function of position, so pack_row and expected each work out the same sample without
  // sharing a stored picture. Column, row and sample have different multipliers, so that swapped
  // axes or channels tend to show.
  uint32_t v = x * 37 + y * 101 + s * 59 + (x * y) % 13;
  // The x * 3 term makes the two bytes of a sample differ, so a byte swap shows. At x = 1, y = 0,
  // s = 0, v is 37 and becomes 37 * 257 + 3 = 9512, or 0x2528.
  if (c.bps == 16) v = v * 257 + x * 3;
  return v & ((c.bps == 16 ? 65536u : 1u << c.bps) - 1);
}

// Both write_tiff and expected take the map from here. The 128 on channel 2 tells taking the high
// byte from dividing by 257: entry 0 has v = 189, stored as 48573 + 128 = 48701, whose high byte
// is 190 while 48701 / 257 is 189.
uint16_t cmap_entry(const Recipe& c, uint32_t i, int channel) {
  uint32_t v = (i * 53 + channel * 91 + 7) & 255;
  return static_cast<uint16_t>(c.small_cmap ? v : v * 257 + (channel == 2 ? 128 : 0));
}

// Packs one plane's row (all samples, or sample `only` when >= 0).
std::vector<unsigned char> pack_row(const Recipe& c, uint32_t y, int only, uint32_t width) {
  int samples = only >= 0 ? 1 : c.spp;
  // Rows are rounded up to whole bytes: 37 one-bit samples take (37 + 7) / 8 = 5 bytes, the last
  // three bits staying zero.
  size_t bits = static_cast<size_t>(width) * samples * c.bps;
  std::vector<unsigned char> row((bits + 7) / 8, 0);
  size_t i = 0;
  for (uint32_t x = 0; x < width; ++x) {
    for (int s = 0; s < samples; ++s, ++i) {
      // Only tiles ask for a width beyond c.w; the columns past the picture are stored as zeros.
      uint32_t v = x < c.w ? stored(c, x, y, only >= 0 ? only : s) : 0;
      if (c.bps == 16) {
        // 16-bit samples go in as the host orders them, which is what libtiff takes from its
        // caller when writing.
        uint16_t v16 = static_cast<uint16_t>(v);
        memcpy(&row[2 * i], &v16, 2);
      } else if (c.bps == 8) {
        row[i] = static_cast<unsigned char>(v);
      } else {
        size_t bit = i * c.bps;
        // Samples fill a byte from its high bit down. With 2 bits and i = 5, bit is 10, so the
        // sample goes to byte 1 shifted left by 8 - 2 - 2 = 4. Depths 1, 2 and 4 divide 8, so no
        // sample straddles two bytes, and the OR relies on the row starting as zeros.
        row[bit / 8] |= static_cast<unsigned char>(v << (8 - c.bps - bit % 8));
      }
    }
  }
  return row;
}

// Writes the recipe's picture once per page, each page with its full set of tags. The first failed
// write clears ok, which skips the writes that follow and ends the page loop, and the file is
// closed on either outcome.
bool write_tiff(const std::string& path, const Recipe& c, int pages = 1) {
  TIFF* t = TIFFOpen(path.c_str(), c.big ? "w8" : "w");
  if (t == NULL) return false;
  bool ok = true;
  for (int page = 0; page < pages && ok; ++page) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, c.w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, c.h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bps);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, c.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
    // The JPEG settings are pseudo-tags that libtiff knows only once the JPEG codec is chosen, so
    // they must follow the compression tag.
    if (c.compression == COMPRESSION_JPEG) {
      TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
      // RGB rows in, libjpeg's YCbCr out.
      if (c.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (c.orientation != 0) TIFFSetField(t, TIFFTAG_ORIENTATION, c.orientation);
    if (c.icc != NULL) TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(c.icc->size()), c.icc->data());
    if (c.extra != 0xffff) {
      // Room for two extra samples, so spp may exceed the colour count by at most two. Five-sample
      // RGB gives 5 - 3 = 2 kinds: the recipe's own and an unspecified one.
      uint16_t kinds[2] = {c.extra, EXTRASAMPLE_UNSPECIFIED};
      int colour = c.photometric == PHOTOMETRIC_RGB ? 3 : c.photometric == PHOTOMETRIC_SEPARATED ? 4 : 1;
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(c.spp - colour), kinds);
    }
    std::vector<uint16_t> maps[3];
    if (c.photometric == PHOTOMETRIC_PALETTE) {
      // TIFF wants one entry per possible sample value in each map: 2 entries at 1 bit, 256 at 8
      // bits.
      for (int ch = 0; ch < 3; ++ch) {
        for (uint32_t i = 0; i < (1u << c.bps); ++i) maps[ch].push_back(cmap_entry(c, i, ch));
      }
      TIFFSetField(t, TIFFTAG_COLORMAP, maps[0].data(), maps[1].data(), maps[2].data());
    }
    if (page > 0) TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    // Separate planes are written one whole plane at a time, each holding a single sample per
    // pixel; contiguous data counts as one plane.
    int planes = c.separate ? c.spp : 1;
    if (c.tile > 0) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, c.tile);
      TIFFSetField(t, TIFFTAG_TILELENGTH, c.tile);
      // Width rounded up to whole tiles: 37 with tiles of 16 gives (37 + 15) / 16 * 16 = 48, three
      // tiles across.
      uint32_t padded = (c.w + c.tile - 1) / c.tile * c.tile;
      // The tile size follows from the depth, sample count, planar layout and tile tags, so all of
      // them have to be set before this call.
      std::vector<unsigned char> buf(TIFFTileSize(t));
      for (int p = 0; p < planes; ++p) {
        for (uint32_t ty = 0; ty < c.h; ty += c.tile) {
          for (uint32_t tx = 0; tx < c.w; tx += c.tile) {
            size_t trow = TIFFTileRowSize(t);
            // The buffer is reused, so it is cleared for tiles that run past the bottom. With 19
            // rows and tiles of 16, the second row of tiles holds 3 picture rows and 13 of zeros.
            std::fill(buf.begin(), buf.end(), 0);
            for (uint32_t r = 0; r < c.tile && ty + r < c.h; ++r) {
              std::vector<unsigned char> row = pack_row(c, ty + r, c.separate ? p : -1, padded);
              // The padded row is packed whole and this tile's part cut out by bytes. That works
              // because 16 pixels fill whole bytes at every depth: for 8-bit RGB trow is 48, and
              // the tile at tx = 32 starts at byte 96.
              memcpy(&buf[r * trow], &row[tx / c.tile * trow], trow);
            }
            ok = ok && TIFFWriteTile(t, buf.data(), tx, ty, 0, static_cast<uint16_t>(p)) >= 0;
          }
        }
      }
    } else {
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, c.rows_per_strip);
      for (int p = 0; p < planes; ++p) {
        // Rows go down each plane in order, since libtiff can't write the scanlines of a
        // compressed strip out of sequence.
        for (uint32_t y = 0; y < c.h; ++y) {
          std::vector<unsigned char> row = pack_row(c, y, c.separate ? p : -1, c.w);
          ok = ok && TIFFWriteScanline(t, row.data(), y, static_cast<uint16_t>(p)) >= 0;
        }
      }
    }
    ok = ok && TIFFWriteDirectory(t);
  }
  TIFFClose(t);
  return ok;
}

// What the source must deliver for a file write_tiff made.
Picture expected(const Recipe& c) {
  Picture p;
  p.w = c.w;
  p.h = c.h;
  // Must agree with the colour count in write_tiff: samples from this index on are the extra ones.
  int colour = c.photometric == PHOTOMETRIC_RGB ? 3 : c.photometric == PHOTOMETRIC_SEPARATED ? 4 : 1;
  // An extra sample is delivered only as the alpha of grey or RGB. Grey with an unspecified sample
  // therefore gives 1 channel, and RGBA with a fifth sample gives 4.
  bool alpha = colour < 4 && c.photometric != PHOTOMETRIC_PALETTE &&
               ((c.extra == EXTRASAMPLE_ASSOCALPHA || c.extra == EXTRASAMPLE_UNASSALPHA) && c.spp > colour);
  // Four-sample RGB with no ExtraSamples tag is expected to deliver its fourth sample as alpha;
  // ReadsEveryDepthAndLayout also expects it to be flagged premultiplied.
  if (c.extra == 0xffff && c.spp == 4 && colour == 3) alpha = true;
  bool palette = c.photometric == PHOTOMETRIC_PALETTE;
  p.channels = palette ? 3 : colour + (alpha ? 1 : 0);
  // Palette pictures come out as 8-bit RGB whatever the depth of their indices.
  p.bytes_per_sample = c.bps == 16 && !palette ? 2 : 1;
  bool cmap16 = !c.small_cmap;
  for (uint32_t y = 0; y < c.h; ++y) {
    for (uint32_t x = 0; x < c.w; ++x) {
      if (palette) {
        uint32_t i = stored(c, x, y, 0);
        for (int ch = 0; ch < 3; ++ch) {
          uint16_t e = cmap_entry(c, i, ch);
          // A map holding only 8-bit values is used as it stands, because its high bytes are all
          // zero and would give a black picture.
          p.px.push_back(static_cast<unsigned char>(cmap16 ? e >> 8 : e));
        }
        continue;
      }
      for (unsigned ch = 0; ch < p.channels; ++ch) {
        uint32_t v = stored(c, x, y, static_cast<int>(ch));
        // Min-is-white turns over the colour samples only; an alpha keeps its stored sense.
        bool invert = static_cast<int>(ch) < colour && c.photometric == PHOTOMETRIC_MINISWHITE;
        if (c.bps == 16) {
          if (invert) v = 65535 - v;
          // 16-bit samples are delivered high byte first, whatever the host's order.
          p.px.push_back(static_cast<unsigned char>(v >> 8));
          p.px.push_back(static_cast<unsigned char>(v));
        } else {
          // Scales to the full 8-bit range without rounding, as 1, 3, 15 and 255 all divide 255: a
          // 4-bit 5 becomes 5 * 255 / 15 = 85.
          v = v * 255 / ((1u << c.bps) - 1);
          p.px.push_back(static_cast<unsigned char>(invert ? 255 - v : v));
        }
      }
    }
  }
  return p;
}

// tiff2rgba's RGBA rows (its own orientation handling aside: every file
// compared is top-left).
bool tiff2rgba(const TempDir& dir, const std::string& file, Picture* out) {
  // Runs the tool into a second file and reads that back through libtiff. Each call overwrites the
  // previous reference, and false means the tool, the open or a row failed.
  std::string ref = dir.file("reference.tif");
  if (!wt_test::run("tiff2rgba -c none '" + file + "' '" + ref + "'")) return false;
  TIFF* t = TIFFOpen(ref.c_str(), "r");
  if (t == NULL) return false;
  uint32_t w = 0, h = 0;
  uint16_t spp = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  out->w = w;
  out->h = h;
  out->channels = spp;
  // One byte per sample, with rows packed end to end, as contiguous 8-bit output is read.
  out->px.assign(static_cast<size_t>(w) * h * spp, 0);
  bool ok = true;
  for (uint32_t y = 0; y < h && ok; ++y) ok = TIFFReadScanline(t, &out->px[y * w * spp], y, 0) >= 0;
  TIFFClose(t);
  return ok;
}

// Needs four samples per pixel: it steps by 4 and copies the first 3, so 10 20 30 255 becomes 10
// 20 30.
Picture drop_alpha(const Picture& p) {
  Picture q = p;
  q.channels = 3;
  q.px.clear();
  for (size_t i = 0; i < p.px.size(); i += 4) q.px.insert(q.px.end(), &p.px[i], &p.px[i + 3]);
  return q;
}

// Each test gets its own directory for the files it writes. Tests call make first, then read the
// returned bytes or reopen the file by its name.
class TiffSource : public ::testing::Test {
 protected:
  // The test's own writing through libtiff reports nothing (the source
  // catches its messages per file and never uses these handlers).
  static void SetUpTestSuite() {
    TIFFSetWarningHandler(NULL);
    TIFFSetErrorHandler(NULL);
  }

  // Each call overwrites the same test.tif, so the path stands for the latest recipe only; tests
  // that open the file by path or hand it to tiff2rgba depend on that name. A failed write is
  // recorded but doesn't stop the caller, since a fatal assertion can't be used in a function that
  // returns a value.
  Bytes make(const Recipe& c, int pages = 1) {
    std::string path = dir_.file("test.tif");
    EXPECT_TRUE(write_tiff(path, c, pages)) << c.name;
    return wt_test::read_file(path);
  }

  TempDir dir_;
};

// The same value that write_tiff and expected test for as "no ExtraSamples tag".
const uint16_t kNone = 0xffff;

TEST_F(TiffSource, IsFoundByItsSignatureAlone) {
  // The byte-order mark, then the version stored in that order: 42 for classic TIFF, 43 for
  // BigTIFF.
  const unsigned char heads[][4] = {{'I', 'I', 42, 0}, {'M', 'M', 0, 42}, {'I', 'I', 43, 0}, {'M', 'M', 0, 43}};
  for (const auto& head : heads) {
    const ImageFormat* f = image_format_of(head, 4);
    ASSERT_NE(nullptr, f);
    EXPECT_STREQ("tiff", f->name);
  }
  // The version in the opposite order to its mark, and a mark of two different letters, must match
  // no format.
  const unsigned char wrong[][4] = {{'I', 'I', 0, 42}, {'M', 'M', 42, 0}, {'I', 'M', 42, 0}};
  for (const auto& head : wrong) EXPECT_EQ(nullptr, image_format_of(head, 4));
}

// Every depth and layout the source reads itself, as strips, scanlines,
// planes and tiles, each read in memory, from a stream and from a file.
TEST_F(TiffSource, ReadsEveryDepthAndLayout) {
  // The size is a multiple of neither 8, the strip height nor the tile side, so each layout meets
  // partial bytes, a short last strip and padded edge tiles.
  const std::vector<Recipe> cases = {
      {"grey 1", 37, 19, 1, 1, PHOTOMETRIC_MINISBLACK, kNone},
      {"grey 2", 37, 19, 2, 1, PHOTOMETRIC_MINISBLACK, kNone},
      {"grey 4", 37, 19, 4, 1, PHOTOMETRIC_MINISBLACK, kNone},
      {"grey 8", 37, 19, 8, 1, PHOTOMETRIC_MINISBLACK, kNone},
      {"grey 16", 37, 19, 16, 1, PHOTOMETRIC_MINISBLACK, kNone},
      {"min-is-white 1", 37, 19, 1, 1, PHOTOMETRIC_MINISWHITE, kNone},
      {"min-is-white 4", 37, 19, 4, 1, PHOTOMETRIC_MINISWHITE, kNone},
      {"min-is-white 8", 37, 19, 8, 1, PHOTOMETRIC_MINISWHITE, kNone},
      {"min-is-white 16", 37, 19, 16, 1, PHOTOMETRIC_MINISWHITE, kNone},
      {"grey alpha 8", 37, 19, 8, 2, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNASSALPHA},
      {"grey alpha 16 associated", 37, 19, 16, 2, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_ASSOCALPHA},
      {"grey and an unspecified sample", 37, 19, 8, 2, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNSPECIFIED},
      {"palette 1", 37, 19, 1, 1, PHOTOMETRIC_PALETTE, kNone},
      {"palette 2", 37, 19, 2, 1, PHOTOMETRIC_PALETTE, kNone},
      {"palette 4", 37, 19, 4, 1, PHOTOMETRIC_PALETTE, kNone},
      {"palette 8", 37, 19, 8, 1, PHOTOMETRIC_PALETTE, kNone},
      {"rgb 2", 37, 19, 2, 3, PHOTOMETRIC_RGB, kNone},
      {"rgb 4", 37, 19, 4, 3, PHOTOMETRIC_RGB, kNone},
      {"rgb 8", 37, 19, 8, 3, PHOTOMETRIC_RGB, kNone},
      {"rgb 16", 37, 19, 16, 3, PHOTOMETRIC_RGB, kNone},
      {"rgba 8", 37, 19, 8, 4, PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA},
      {"rgba 8 associated", 37, 19, 8, 4, PHOTOMETRIC_RGB, EXTRASAMPLE_ASSOCALPHA},
      {"rgba 16", 37, 19, 16, 4, PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA},
      {"rgb and 4th sample without ExtraSamples", 37, 19, 8, 4, PHOTOMETRIC_RGB, kNone},
      {"rgba and one more sample", 37, 19, 8, 5, PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA},
      {"cmyk 8", 37, 19, 8, 4, PHOTOMETRIC_SEPARATED, kNone},
      {"cmyk 16", 37, 19, 16, 4, PHOTOMETRIC_SEPARATED, kNone},
  };
  std::vector<Recipe> all = cases;
  // Each recipe is also written as a single strip and as tiles and, with more than one sample, as
  // planes in strips and in tiles. Grey 8 thus makes three files and RGB 8 makes five.
  for (const Recipe& base : cases) {
    Recipe one_strip = base;
    one_strip.rows_per_strip = base.h;
    all.push_back(one_strip);
    if (base.spp > 1) {
      Recipe planes = base;
      planes.separate = true;
      all.push_back(planes);
    }
    Recipe tiled = base;
    tiled.tile = 16;
    all.push_back(tiled);
    if (base.spp > 1) {
      // The contiguous tiled recipe was copied into the list already, so changing it here adds a
      // second variant.
      tiled.separate = true;
      all.push_back(tiled);
    }
  }
  // Index 15 is "palette 8"; a case inserted before it would shift the index to another recipe.
  Recipe small_map = cases[15];
  small_map.small_cmap = true;
  all.push_back(small_map);
  for (const Recipe& c : all) {
    SCOPED_TRACE(testing::Message() << c.name << (c.separate ? ", planes" : "")
                                    << (c.tile ? ", tiles" : "") << ", rows per strip " << c.rows_per_strip);
    Bytes file = make(c);
    Picture want = expected(c);
    for (int how = 0; how < 3; ++how) {
      SCOPED_TRACE(how == 0 ? "memory" : how == 1 ? "stream" : "path");
      Opened o;
      const ImageFormat* f = wt_test::format_of(file);
      ASSERT_NE(nullptr, f);
      SourceStatus st = how == 0   ? wt_test::open_memory(f, file, &o)
                        : how == 1 ? wt_test::open_stream(f, file, &o)
                                   : wt_test::open_path(f, dir_.file("test.tif"), &o);
      ASSERT_EQ(SOURCE_OK, st) << o.src.reason;
      EXPECT_EQ(c.w, o.src.header.width);
      EXPECT_EQ(c.h, o.src.header.height);
      EXPECT_EQ(want.channels, static_cast<unsigned>(pixel_kind_channels(o.src.header.layout.kind)));
      EXPECT_EQ(want.bytes_per_sample * 8, static_cast<unsigned>(o.src.header.layout.bits));
      if (c.photometric == PHOTOMETRIC_SEPARATED) {
        EXPECT_EQ(PIXELS_CMYK, o.src.header.layout.kind);
      }
      // Premultiplied is expected for associated alpha and for the untagged fourth sample of RGB,
      // and for nothing else in the list.
      bool associated = c.extra == EXTRASAMPLE_ASSOCALPHA ||
                        (c.extra == kNone && c.spp == 4 && c.photometric == PHOTOMETRIC_RGB);
      EXPECT_EQ(associated, o.src.header.premultiplied);
      Picture got;
      ASSERT_EQ(SOURCE_OK, wt_test::read_all(&o.src, 0, 0, &got, how == 0 ? 1 : 7)) << o.src.reason;
      EXPECT_EQ(want.px, got.px);
      // libtiff warns of samples that ExtraSamples leaves out.
      if (c.extra != kNone || c.spp == 1 || c.photometric != PHOTOMETRIC_RGB) {
        // Left out for RGB recipes without the tag, plain three-sample ones included; untagged
        // CMYK is still held to no warnings.
        EXPECT_EQ(0, o.src.warning_count) << o.src.warnings[0];
      }
    }
  }
}

// The reference decoder agrees on the 8-bit opaque layouts (grey and palette
// as RGB).
TEST_F(TiffSource, AgreesWithTiff2rgba) {
  if (!wt_test::have_tool("tiff2rgba")) GTEST_SKIP() << "tiff2rgba (libtiff-tools) is not installed";
  const Recipe cases[] = {
      {"grey 8", 37, 19, 8, 1, PHOTOMETRIC_MINISBLACK, kNone},
      {"min-is-white 8", 37, 19, 8, 1, PHOTOMETRIC_MINISWHITE, kNone},
      {"grey 4", 37, 19, 4, 1, PHOTOMETRIC_MINISBLACK, kNone},
      {"palette 8", 37, 19, 8, 1, PHOTOMETRIC_PALETTE, kNone},
      {"rgb 8", 37, 19, 8, 3, PHOTOMETRIC_RGB, kNone},
  };
  for (const Recipe& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = make(c);
    Picture reference;
    ASSERT_TRUE(tiff2rgba(dir_, dir_.file("test.tif"), &reference));
    Opened o;
    ASSERT_EQ(SOURCE_OK, wt_test::open_memory(wt_test::format_of(file), file, &o));
    Picture got;
    ASSERT_EQ(SOURCE_OK, wt_test::read_all(&o.src, 0, 0, &got));
    Picture rgb = got;
    // tiff2rgba writes grey as three equal samples, so each grey byte is tripled before comparing.
    // Only the pixel bytes are compared, so the copy's channel count can stay at 1.
    if (got.channels == 1) {
      rgb.px.clear();
      for (unsigned char v : got.px) rgb.px.insert(rgb.px.end(), 3, v);
    }
    EXPECT_EQ(drop_alpha(reference).px, rgb.px);
  }
}

// Every compression this libtiff was built with, on strips and on tiles:
// lossless ones give the samples back exactly; JPEG (libjpeg's YCbCr to RGB
// conversion, as tiff2rgba does it) and lossy WebP agree with tiff2rgba.
TEST_F(TiffSource, ReadsEveryCompression) {
  struct Case {
    const char* name;
    uint16_t compression;
    uint16_t bps, spp, photometric;
    bool lossy;
  } cases[] = {
      {"LZW", COMPRESSION_LZW, 8, 3, PHOTOMETRIC_RGB, false},
      {"deflate", COMPRESSION_ADOBE_DEFLATE, 16, 3, PHOTOMETRIC_RGB, false},
      {"PackBits", COMPRESSION_PACKBITS, 8, 1, PHOTOMETRIC_MINISBLACK, false},
      {"LZMA", COMPRESSION_LZMA, 8, 4, PHOTOMETRIC_RGB, false},
      {"ZSTD", COMPRESSION_ZSTD, 8, 3, PHOTOMETRIC_RGB, false},
      {"CCITT G3", COMPRESSION_CCITTFAX3, 1, 1, PHOTOMETRIC_MINISWHITE, false},
      {"CCITT G4", COMPRESSION_CCITTFAX4, 1, 1, PHOTOMETRIC_MINISWHITE, false},
      {"CCITT RLE", COMPRESSION_CCITTRLE, 1, 1, PHOTOMETRIC_MINISWHITE, false},
      {"JPEG grey", COMPRESSION_JPEG, 8, 1, PHOTOMETRIC_MINISBLACK, true},
      {"JPEG RGB", COMPRESSION_JPEG, 8, 3, PHOTOMETRIC_RGB, true},
      {"JPEG YCbCr", COMPRESSION_JPEG, 8, 3, PHOTOMETRIC_YCBCR, true},
      {"WebP", COMPRESSION_WEBP, 8, 3, PHOTOMETRIC_RGB, true},
  };
  bool have_reference = wt_test::have_tool("tiff2rgba");
  for (const Case& k : cases) {
    for (uint32_t tile : {0u, 16u}) {
      SCOPED_TRACE(testing::Message() << k.name << (tile ? " tiles" : " strips"));
      // A codec missing from libtiff counts as a failure, not a skip, and the loop still goes on
      // to the others.
      if (!TIFFIsCODECConfigured(k.compression)) {
        ADD_FAILURE() << "Debian's libtiff decodes this compression";
        continue;
      }
      // Only the LZMA case has four samples, and it tags the fourth as unassociated alpha.
      Recipe c = {k.name, 48, 40, k.bps, k.spp, k.photometric,
                static_cast<uint16_t>(k.spp == 4 ? EXTRASAMPLE_UNASSALPHA : kNone)};
      c.compression = k.compression;
      c.tile = tile;
      // libtiff wants JPEG strips in whole blocks: a multiple of 8 rows, or of 16 when the chroma
      // is halved vertically. The 40 rows split into 16, 16 and 8, the last strip being allowed to
      // fall short.
      c.rows_per_strip = k.compression == COMPRESSION_JPEG ? 16 : 5;
      Bytes file = make(c);
      ASSERT_FALSE(file.empty());
      Opened o;
      ASSERT_EQ(SOURCE_OK, wt_test::open_memory(wt_test::format_of(file), file, &o)) << o.src.reason;
      Picture got;
      ASSERT_EQ(SOURCE_OK, wt_test::read_all(&o.src, 0, 0, &got)) << o.src.reason;
      if (!k.lossy) {
        EXPECT_EQ(expected(c).px, got.px);
        continue;
      }
      // Without the tool, a lossy case has still shown that the file opens and reads to its end.
      if (!have_reference) continue;
      Picture reference;
      ASSERT_TRUE(tiff2rgba(dir_, dir_.file("test.tif"), &reference));
      if (got.channels == 1) {
        Picture rgb = got;
        rgb.px.clear();
        for (unsigned char v : got.px) rgb.px.insert(rgb.px.end(), 3, v);
        got = rgb;
      }
      EXPECT_EQ(drop_alpha(reference).px, got.px);
    }
  }
}

// YCbCr outside JPEG comes through libtiff's RGBA interface, which is
// tiff2rgba's own: the same bytes, in stored order. The file holds 2 x 2
// subsampled units (four Y, then Cb and Cr), uncompressed and in LZW.
TEST_F(TiffSource, ReadsSubsampledYCbCrThroughTheRgbaInterface) {
  if (!wt_test::have_tool("tiff2rgba")) GTEST_SKIP() << "tiff2rgba (libtiff-tools) is not installed";
  // Width, height and strip height are all even, so no 2 x 2 unit is cut at an edge.
  const uint32_t w = 48, h = 40, rows = 16;
  for (uint16_t compression : {COMPRESSION_NONE, COMPRESSION_LZW}) {
    SCOPED_TRACE(compression);
    std::string path = dir_.file("ycc.tif");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(nullptr, t);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    for (uint32_t y0 = 0, strip = 0; y0 < h; y0 += rows, ++strip) {
      std::vector<unsigned char> units;
      // A unit is 6 bytes for 4 pixels. A full strip has 8 rows of 24 units, 1152 bytes; the last
      // one covers 8 picture rows and takes 576.
      for (uint32_t uy = y0; uy < y0 + rows && uy < h; uy += 2) {
        for (uint32_t ux = 0; ux < w; ux += 2) {
          // Y stays within 16 to 235. Below, Cb runs from 60 to 152 and Cr from 200 down to 124,
          // so nothing wraps at a byte.
          for (int i = 0; i < 4; ++i) units.push_back(static_cast<unsigned char>(16 + (ux * 3 + uy * 2 + i * 9) % 220));
          units.push_back(static_cast<unsigned char>(60 + ux * 2));
          units.push_back(static_cast<unsigned char>(200 - uy * 2));
        }
      }
      ASSERT_GE(TIFFWriteEncodedStrip(t, strip, units.data(), static_cast<tmsize_t>(units.size())), 0);
    }
    TIFFClose(t);
    Bytes file = wt_test::read_file(path);
    Picture reference;
    ASSERT_TRUE(tiff2rgba(dir_, path, &reference));
    Opened o;
    ASSERT_EQ(SOURCE_OK, wt_test::open_memory(wt_test::format_of(file), file, &o)) << o.src.reason;
    EXPECT_EQ(PIXELS_RGB, o.src.header.layout.kind);
    Picture got;
    ASSERT_EQ(SOURCE_OK, wt_test::read_all(&o.src, 0, 0, &got)) << o.src.reason;
    EXPECT_EQ(drop_alpha(reference).px, got.px);
    EXPECT_GE(wt_test::fail_each_allocation(file, got), 2);
  }
}

// The Orientation tag is the header's, the rows stay as stored; the ICC tag
// is the profile, for RGB and for CMYK; the first page is read, BigTIFF too.
TEST_F(TiffSource, HeaderCarriesOrientationProfileAndFirstPage) {
  Bytes adobe = icc_profiles::adobe_rgb();
  Bytes cmyk = icc_profiles::cmyk_print();
  // Covers all eight values of the tag. The picture is 23 x 17 and expected ignores the
  // orientation, so a source that turned the rows itself would fail the comparison.
  for (uint16_t orientation = 1; orientation <= 8; ++orientation) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(testing::Message() << "orientation " << orientation << (big ? " BigTIFF" : ""));
      Recipe c = {"rgb", 23, 17, 8, 3, PHOTOMETRIC_RGB, kNone};
      c.orientation = orientation;
      c.big = big;
      c.icc = &adobe;
      Bytes file = make(c, 3);
      if (big) {
        // The version's low byte, which comes third in a little-endian file, proves that BigTIFF
        // was really written.
        ASSERT_EQ(43, file[2]);
      }
      Opened o;
      ASSERT_EQ(SOURCE_OK, wt_test::open_memory(wt_test::format_of(file), file, &o)) << o.src.reason;
      EXPECT_EQ(orientation, o.src.header.orientation);
      ASSERT_EQ(adobe.size(), o.src.header.icc_size);
      EXPECT_EQ(0, memcmp(adobe.data(), o.src.header.icc, adobe.size()));
      Picture got;
      ASSERT_EQ(SOURCE_OK, wt_test::read_all(&o.src, 0, 0, &got));
      EXPECT_EQ(expected(c).px, got.px);
    }
  }
  Recipe c = {"cmyk", 23, 17, 8, 4, PHOTOMETRIC_SEPARATED, kNone};
  c.icc = &cmyk;
  Bytes file = make(c);
  Opened o;
  ASSERT_EQ(SOURCE_OK, wt_test::open_memory(wt_test::format_of(file), file, &o));
  EXPECT_EQ(PIXELS_CMYK, o.src.header.layout.kind);
  ASSERT_EQ(cmyk.size(), o.src.header.icc_size);
  EXPECT_EQ(0, memcmp(cmyk.data(), o.src.header.icc, cmyk.size()));
}

// A little-endian TIFF of one grey page written by hand: only the claims
// (size, strips or tiles) and `data` as the first strip's or tile's bytes;
// every other strip or tile has no entry at all.
Bytes claim_tiff(uint32_t w, uint32_t h, uint32_t rows_per_strip, uint32_t tile, uint16_t compression,
                 const Bytes& data, uint16_t spp) {
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  // TIFF wants entries in ascending tag order, so 277 sits between 273 and 278 for strips but
  // leads the tile tags. Each entry has a count of 1, so its value fits in the entry and needs no
  // offset.
  std::vector<Entry> e = {{256, 4, 1, w}, {257, 4, 1, h}, {258, 3, 1, 8}, {259, 3, 1, compression},
                          {262, 3, 1, static_cast<uint32_t>(spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK)}};
  // The data follows the 8-byte header directly: 4 bytes of signature, then the directory's
  // offset.
  uint32_t data_at = 8;
  if (tile) {
    // Tiled files are written with one sample, whatever spp says, and with tiles 16 pixels wide;
    // the tile argument sets their height only.
    e.push_back({277, 3, 1, 1});
    e.push_back({322, 4, 1, 16});
    e.push_back({323, 4, 1, tile});
    e.push_back({324, 4, 1, data_at});
    e.push_back({325, 4, 1, static_cast<uint32_t>(data.size())});
  } else {
    e.push_back({273, 4, 1, data_at});
    e.push_back({277, 3, 1, spp});
    e.push_back({278, 4, 1, rows_per_strip});
    e.push_back({279, 4, 1, static_cast<uint32_t>(data.size())});
    if (spp > 1) e.push_back({284, 3, 1, PLANARCONFIG_SEPARATE});
  }
  // The directory must begin at an even offset: 5 bytes of data put it at 8 + 5 + 1 = 14, and the
  // same parity test below adds the pad byte.
  uint32_t ifd = static_cast<uint32_t>(8 + data.size() + (data.size() & 1));
  Bytes out = {'I', 'I', 42, 0};
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  auto put16 = [&](uint16_t v) {
    out.push_back(static_cast<unsigned char>(v));
    out.push_back(static_cast<unsigned char>(v >> 8));
  };
  put32(ifd);
  out.insert(out.end(), data.begin(), data.end());
  if (data.size() & 1) out.push_back(0);
  put16(static_cast<uint16_t>(e.size()));
  for (const Entry& x : e) {
    put16(x.tag);
    put16(x.type);
    put32(x.count);
    // A short value takes the first two bytes of the four-byte field, and the rest is zero.
    if (x.type == 3) {
      put16(static_cast<uint16_t>(x.value));
      put16(0);
    } else {
      put32(x.value);
    }
  }
  // A next-directory offset of zero ends the file at one page.
  put32(0);
  return out;
}

// Claims that a few bytes cannot back: a page far larger than its file
// (refused at open, before any pixel or strip table), a strip or a row of
// tiles that would have to be held whole, a deflate stream at its highest
// ratio, and a million strips with no entries behind them (a failure at
// the second strip, with no table of a million entries).
TEST_F(TiffSource, RefusesClaimsOutOfProportionToTheFile) {
  Bytes zeros(4096, 0);
  // 64 KiB of deflate of zeros, about 66 M pixels of grey.
  Bytes raw(size_t(64) << 20, 0);
  // The 64 MiB of zeros are exactly 8192 * 8192 bytes, so the streamed case uses the whole stream,
  // while a page of 8200 rows asks for 65536 bytes more than it unpacks to.
  uLongf packed_size = compressBound(raw.size());
  Bytes packed(packed_size);
  ASSERT_EQ(Z_OK, compress2(packed.data(), &packed_size, raw.data(), raw.size(), 9));
  packed.resize(packed_size);
  raw = Bytes();
  // The sizes sit close to the bounds checked at the end. A page of 8192 x 8193 is one row past
  // 2^26 pixels. The strip of 6000 x 3000 is 18 million pixels, over the band bound of 2^24 but
  // under the page bound, and so is the 2^25-pixel row of tiles.
  struct Case {
    const char* name;
    uint32_t w, h, rows_per_strip, tile;
    uint16_t compression, spp;
    const Bytes* data;
    SourceStatus expect;
  } cases[] = {
      {"huge page", 1u << 20, 1u << 20, 16, 0, COMPRESSION_LZW, 1, &zeros, SOURCE_TOO_LARGE},
      {"page past 1024 pixels a byte", 8192, 8193, 1, 0, COMPRESSION_NONE, 1, &zeros, SOURCE_TOO_LARGE},
      {"a strip of planes held whole", 6000, 3000, 3000, 0, COMPRESSION_ADOBE_DEFLATE, 3, &zeros,
       SOURCE_TOO_LARGE},
      {"a row of tiles held whole", 8192, 4096, 0, 4096, COMPRESSION_NONE, 1, &zeros, SOURCE_TOO_LARGE},
      {"deflate that cannot fill its page", 8192, 8200, 8200, 0, COMPRESSION_ADOBE_DEFLATE, 1, &packed,
       SOURCE_TOO_LARGE},
      {"deflate at its highest ratio, streamed", 8192, 8192, 8192, 0, COMPRESSION_ADOBE_DEFLATE, 1, &packed,
       SOURCE_OK},
      {"a million strips", 16, 1000000, 1, 0, COMPRESSION_NONE, 1, &zeros, SOURCE_FAILED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes file = claim_tiff(k.w, k.h, k.rows_per_strip, k.tile, k.compression, *k.data, k.spp);
    // At 1024 pixels a byte, 65536 bytes allow 2^26 pixels; a larger file would be allowed the
    // 8200-row page.
    ASSERT_LE(file.size(), 65536u);
    // Allocated before the hook is armed: for the widest page this row is 4 MiB, which would break
    // the 1 MiB limit on its own.
    std::vector<unsigned char> row(static_cast<size_t>(k.w) * 4);
    unsigned char* rows[1] = {row.data()};
    if (malloc_hook::available()) malloc_hook::arm(-1, false);
    Opened o;
    SourceStatus st = wt_test::open_memory(wt_test::format_of(file), file, &o);
    uint32_t w = 0, h = 0;
    if (st == SOURCE_OK) st = o.src.ops->start(&o.src, 0, 0, &w, &h);
    // Reads one row at a time and stops at the first failure, so st ends as the status of the step
    // that failed, or OK.
    for (uint32_t y = 0; st == SOURCE_OK && y < h; ++y) st = o.src.ops->read(&o.src, rows, 1);
    size_t largest = malloc_hook::available() ? malloc_hook::largest_request() : 0;
    if (malloc_hook::available()) malloc_hook::disarm();
    EXPECT_EQ(k.expect, st) << o.src.reason;
    // Limits the largest single request, not the total. Without the hook the figure stays 0, and
    // only the status is really tested.
    EXPECT_LT(largest, size_t(1) << 20);
  }
  // Small files get a floor, as 1000 bytes at 1024 pixels each would be only about a million; from
  // there the page bound grows with the file, 1 MiB giving 2^30. The band bound is 2^24 for the
  // small file and 2^28 for 1 GiB.
  EXPECT_EQ(uint64_t(1) << 26, tiff_max_pixels(1000));
  EXPECT_EQ(uint64_t(1) << 30, tiff_max_pixels(1 << 20));
  EXPECT_EQ(uint64_t(1) << 24, tiff_max_band_pixels(1000));
  EXPECT_EQ(uint64_t(1) << 28, tiff_max_band_pixels(uint64_t(1) << 30));
}

// A deflate stream of zeros past what the page needs, and a page whose
// strips stop early: each fails with libtiff's reason, printing nothing.
TEST_F(TiffSource, DamagedFilesFailWithLibtiffsReasonAndPrintNothing) {
  Recipe c = {"rgb", 64, 48, 8, 3, PHOTOMETRIC_RGB, kNone};
  c.compression = COMPRESSION_LZW;
  c.rows_per_strip = 8;
  Bytes file = make(c);
  // The reason must begin with the prefix. An empty prefix matches any text, so the last case only
  // asks for a reason that isn't empty.
  struct Case {
    const char* name;
    size_t keep;
    const char* reason_prefix;
  } cases[] = {
      {"no directory", 8, "TIFFFetchDirectory"},
      {"header only", 4, "TIFF"},
      {"strips cut", file.size() / 2, ""},
  };
  // Flushed first so that text already waiting goes to the real stderr and isn't counted. Swapping
  // descriptor 2 itself also catches what libraries print.
  fflush(stderr);
  int saved = dup(2);
  FILE* sink = tmpfile();
  dup2(fileno(sink), 2);
  // Outcomes are gathered here and checked once stderr is back; a fatal assertion inside the loop
  // would return with descriptor 2 still pointing at the sink.
  std::vector<std::pair<SourceStatus, std::string>> results;
  for (const Case& k : cases) {
    Bytes bad = file;
    bad.resize(k.keep);
    Opened o;
    SourceStatus st = wt_test::open_memory(wt_test::format_of(bad), bad, &o);
    // The damage may show at open or only while reading; either one counts as the failure.
    if (st == SOURCE_OK) {
      Picture got;
      st = wt_test::read_all(&o.src, 0, 0, &got);
    }
    // The reason is copied into a string because the source it belongs to goes out of scope with
    // this pass.
    results.push_back({st, o.src.reason});
  }
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  long printed = ftell(sink);
  // The output came in through descriptor 2, not through this stream, so its size is found by
  // seeking to the end.
  fseek(sink, 0, SEEK_END);
  printed = ftell(sink);
  fclose(sink);
  EXPECT_EQ(0, printed);
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(SOURCE_FAILED, results[i].first);
    EXPECT_NE("", results[i].second);
    EXPECT_EQ(0u, results[i].second.find(cases[i].reason_prefix)) << results[i].second;
  }
}

TEST_F(TiffSource, EachAllocationFailingInTurnFailsCleanly) {
  // Three layouts at three depths, 8, 16 and 4 bits; the settings below pick recipes by index, so
  // the order matters.
  std::vector<Recipe> cases = {
      {"scanlines", 37, 19, 8, 3, PHOTOMETRIC_RGB, kNone},
      {"planes", 37, 19, 16, 4, PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA},
      {"tiles", 37, 19, 4, 1, PHOTOMETRIC_MINISWHITE, kNone},
  };
  cases[1].separate = true;
  cases[2].tile = 16;
  for (const Recipe& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = make(c);
    EXPECT_GE(wt_test::fail_each_allocation(file, expected(c)), 2);
  }
}

}  // namespace
