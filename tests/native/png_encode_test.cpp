// The PNG writer's image data: filters against the PNG standard's
// definitions, files read back by libpng, libspng and zlib's inflate, and
// the joins between compressed pieces.
#include <gtest/gtest.h>
#include <spng.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <libdeflate.h>

#include <set>
#include <string>
#include <vector>

#include "png_bytes.h"
#include "codecs/deflate_pieces.h"
#include "codecs/png_filter.h"
#include "codecs/png_loader.h"
#include "codecs/png_writer.h"

namespace {

using png_bytes::Bytes;

// The filters as the PNG standard defines them, one byte at a time.
unsigned char reference_filtered(int type, const unsigned char* row, const unsigned char* prev,
                                 size_t i, int bpp) {
  int x = row[i];
  int a = i >= static_cast<size_t>(bpp) ? row[i - bpp] : 0;
  int b = prev != NULL ? prev[i] : 0;
  int c = prev != NULL && i >= static_cast<size_t>(bpp) ? prev[i - bpp] : 0;
  int predictor = 0;
  switch (type) {
    case 1:
      predictor = a;
      break;
    case 2:
      predictor = b;
      break;
    case 3:
      predictor = (a + b) / 2;
      break;
    case 4: {
      int p = a + b - c;
      int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
      predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      break;
    }
  }
  return static_cast<unsigned char>(x - predictor);
}

// libpng's heuristic: the smallest sum of the bytes read as signed
// differences; the first type wins a tie.
int reference_choice(const unsigned char* row, const unsigned char* prev, size_t len, int bpp) {
  int best = 0;
  long best_sum = -1;
  for (int type = 0; type < 5; ++type) {
    long sum = 0;
    for (size_t i = 0; i < len; ++i) {
      int v = reference_filtered(type, row, prev, i, bpp);
      sum += v < 128 ? v : 256 - v;
    }
    if (best_sum < 0 || sum < best_sum) {
      best = type;
      best_sum = sum;
    }
  }
  return best;
}

// The bytes the image data must inflate to: each row's filter type, then
// the row filtered with it; at level 0 every row is unfiltered.
Bytes reference_stream(const Bytes& pixels, uint32_t width, uint32_t height, int bpp, int level) {
  Bytes out;
  size_t row_bytes = size_t(width) * bpp;
  for (uint32_t y = 0; y < height; ++y) {
    const unsigned char* row = pixels.data() + y * row_bytes;
    const unsigned char* prev = y > 0 ? row - row_bytes : NULL;
    int type = level == 0 ? 0 : reference_choice(row, prev, row_bytes, bpp);
    out.push_back(static_cast<unsigned char>(type));
    for (size_t i = 0; i < row_bytes; ++i) out.push_back(reference_filtered(type, row, prev, i, bpp));
  }
  return out;
}

uint32_t g_seed = 1;
unsigned char next_random() {
  g_seed = g_seed * 1103515245u + 12345u;
  return static_cast<unsigned char>(g_seed >> 16);
}

enum Pattern { NOISE, ALL_EQUAL, RAMPS, EACH_FILTER };

// Rows that make each filter type win: after a row of noise, the plane
// through each pixel's neighbours, a + b - c (paeth, whose predictor is the
// neighbour nearest that plane), small values that step at every pixel
// (none), a ramp (sub), the row above again (up); after noise again, the
// average of left and above (average).
void each_filter_rows(Bytes* pixels, uint32_t width, uint32_t height, int bpp) {
  size_t row_bytes = size_t(width) * bpp;
  for (uint32_t y = 0; y < height; ++y) {
    unsigned char* row = pixels->data() + y * row_bytes;
    const unsigned char* prev = y > 0 ? row - row_bytes : NULL;
    static const int kKinds[7] = {0, 5, 1, 2, 3, 0, 4};
    int kind = kKinds[y % 7];
    for (size_t i = 0; i < row_bytes; ++i) {
      int a = i >= size_t(bpp) ? row[i - bpp] : 0;
      int b = prev != NULL ? prev[i] : 0;
      int c = prev != NULL && i >= size_t(bpp) ? prev[i - bpp] : 0;
      int p = a + b - c;
      int v = 0;
      switch (kind) {
        case 0: v = next_random(); break;
        case 1: v = static_cast<int>((i / bpp) % 2) * 3; break;
        case 2: v = static_cast<int>(i * 5 + y) & 0xFF; break;
        case 3: v = b; break;
        case 4: v = (a + b) / 2; break;
        case 5:
          // From a first pixel of noise (had it copied the row above, every
          // later pixel would copy it too).
          v = i < size_t(bpp) ? next_random() : p < 0 ? 0 : p > 255 ? 255 : p;
          break;
      }
      row[i] = static_cast<unsigned char>(v);
    }
  }
}

Bytes make_pixels(Pattern pattern, uint32_t width, uint32_t height, int bpp) {
  Bytes pixels(size_t(width) * height * bpp);
  for (size_t i = 0; i < pixels.size(); ++i) {
    switch (pattern) {
      case NOISE: pixels[i] = next_random(); break;
      case ALL_EQUAL: pixels[i] = 0x5A; break;
      case RAMPS: pixels[i] = static_cast<unsigned char>((i % (width * bpp)) * 3 + i / (width * bpp)); break;
      case EACH_FILTER: break;
    }
  }
  if (pattern == EACH_FILTER) each_filter_rows(&pixels, width, height, bpp);
  return pixels;
}

struct Reading {
  bool ok = false;
  Bytes pixels;
  std::vector<std::string> texts;  // "key=text"
};

// libpng, through the module's own loader.
Reading read_libpng(const std::string& path) {
  Reading r;
  PngImage image;
  if (png_load_file(path.c_str(), &image) != PNG_LOAD_OK) return r;
  r.ok = image.bit_depth == 8;
  r.pixels.assign(image.data, image.data + image.data_size);
  for (size_t i = 0; i < image.text_count; ++i) {
    r.texts.push_back(std::string(image.texts[i].key) + "=" + image.texts[i].text);
  }
  free(image.data);
  free(image.texts);
  return r;
}

// libspng, which checks every CRC and the Adler-32.
Reading read_libspng(const Bytes& file) {
  Reading r;
  spng_ctx* ctx = spng_ctx_new(0);
  if (ctx == NULL) return r;
  size_t size = 0;
  struct spng_ihdr ihdr;
  if (spng_set_png_buffer(ctx, file.data(), file.size()) == 0 && spng_get_ihdr(ctx, &ihdr) == 0 &&
      ihdr.bit_depth == 8 && spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size) == 0) {
    r.pixels.resize(size);
    r.ok = spng_decode_image(ctx, r.pixels.data(), size, SPNG_FMT_PNG, 0) == 0;
    uint32_t n = 0;
    if (r.ok && spng_get_text(ctx, NULL, &n) == 0 && n > 0) {
      std::vector<struct spng_text> texts(n);
      if (spng_get_text(ctx, texts.data(), &n) == 0) {
        for (const struct spng_text& t : texts) {
          r.texts.push_back(std::string(t.keyword) + "=" + std::string(t.text, t.length));
        }
      }
    }
  }
  spng_ctx_free(ctx);
  return r;
}

// The IDAT chunks' data, inflated by zlib as one stream that ends exactly
// where the data ends, its Adler-32 checked; *ok false otherwise.
Bytes inflate_image_data(const Bytes& file, size_t* idat_count, bool* ok) {
  Bytes data;
  *idat_count = 0;
  for (const png_bytes::Chunk& c : png_bytes::chunks(file)) {
    if (c.type != "IDAT") continue;
    data.insert(data.end(), file.begin() + c.offset + 8, file.begin() + c.offset + 8 + c.length);
    ++*idat_count;
  }
  Bytes out;
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  *ok = inflateInit(&zs) == Z_OK;
  if (!*ok) return out;
  zs.next_in = data.data();
  zs.avail_in = static_cast<uInt>(data.size());
  int ret = Z_OK;
  unsigned char buffer[65536];
  while (ret == Z_OK) {
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    ret = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - zs.avail_out));
  }
  *ok = ret == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return out;
}

struct Mode {
  const char* name;
  int color_type;
  int bpp;
};
const Mode kModes[] = {{"L", 0, 1}, {"RGB", 2, 3}, {"RGBA", 6, 4}};

class PngEncode : public ::testing::Test {
 protected:
  void TearDown() override { png_save_set_piece_size(0); }

  // Saves, reads back with all three decoders and checks every byte: the
  // pixels, the texts, the inflated stream against the reference filters.
  // Returns the number of IDAT chunks.
  size_t save_and_check(const Bytes& pixels, uint32_t width, uint32_t height, const Mode& m,
                        int level, const std::vector<PngSaveText>& texts) {
    std::string path = dir_.file("out.png");
    PngSaveStatus status =
        png_save_file(path.c_str(), pixels.data(), width, height, m.color_type, size_t(width) * m.bpp,
                      texts.empty() ? NULL : texts.data(), texts.size(), level);
    EXPECT_EQ(PNG_SAVE_OK, status);
    Bytes file;
    EXPECT_TRUE(png_bytes::read_file(path, &file));
    // The chunks, with a run of IDAT chunks counted once.
    std::string order, want_order = "IHDR ";
    for (const png_bytes::Chunk& c : png_bytes::chunks(file)) {
      if (c.type != "IDAT" || order.size() < 5 || order.compare(order.size() - 5, 5, "IDAT ") != 0) {
        order += c.type + " ";
      }
    }
    for (size_t i = 0; i < texts.size(); ++i) want_order += "tEXt ";
    EXPECT_EQ(want_order + "IDAT IEND ", order);
    std::vector<std::string> want_texts;
    for (const PngSaveText& t : texts) want_texts.push_back(std::string(t.key) + "=" + t.text);
    Reading by_libpng = read_libpng(path);
    EXPECT_TRUE(by_libpng.ok);
    EXPECT_TRUE(by_libpng.pixels == pixels) << "libpng";
    EXPECT_EQ(want_texts, by_libpng.texts);
    Reading by_spng = read_libspng(file);
    EXPECT_TRUE(by_spng.ok);
    EXPECT_TRUE(by_spng.pixels == pixels) << "libspng";
    EXPECT_EQ(want_texts, by_spng.texts);
    size_t idats = 0;
    bool inflated = false;
    Bytes stream = inflate_image_data(file, &idats, &inflated);
    EXPECT_TRUE(inflated);
    EXPECT_TRUE(stream == reference_stream(pixels, width, height, m.bpp, level)) << "filters";
    return idats;
  }

  png_bytes::TempDir dir_;
};

// Every filter, over widths 1 to 70 and a long row, with and without a row
// above, whole and cut into spans at odd places; and the choice between
// them, on rows where the sums differ by little (noise) and tie (equal).
TEST_F(PngEncode, FiltersAndTheirChoiceMatchTheReference) {
  for (const Mode& m : kModes) {
    std::vector<uint32_t> widths;
    for (uint32_t w = 1; w <= 70; ++w) widths.push_back(w);
    widths.push_back(1001);
    for (uint32_t w : widths) {
      for (Pattern pattern : {NOISE, ALL_EQUAL, RAMPS, EACH_FILTER}) {
        SCOPED_TRACE(std::string(m.name) + " width " + std::to_string(w) + " pattern " +
                     std::to_string(pattern));
        Bytes pixels = make_pixels(pattern, w, 6, m.bpp);
        size_t len = size_t(w) * m.bpp;
        for (uint32_t y = 0; y < 6; ++y) {
          const unsigned char* row = pixels.data() + y * len;
          const unsigned char* prev = y > 0 ? row - len : NULL;
          ASSERT_EQ(reference_choice(row, prev, len, m.bpp),
                    static_cast<int>(png_choose_filter(row, prev, len, m.bpp)));
          for (int type = 0; type < 5; ++type) {
            Bytes want(len), got(len, 0xEE);
            for (size_t i = 0; i < len; ++i) want[i] = reference_filtered(type, row, prev, i, m.bpp);
            size_t cut1 = len / 3, cut2 = len - len / 7;
            png_filter_span(static_cast<RowFilter>(type), row, prev, 0, cut1, m.bpp, got.data());
            png_filter_span(static_cast<RowFilter>(type), row, prev, cut1, cut2, m.bpp,
                            got.data() + cut1);
            png_filter_span(static_cast<RowFilter>(type), row, prev, cut2, len, m.bpp,
                            got.data() + cut2);
            ASSERT_TRUE(want == got) << "type " << type << " row " << y;
          }
        }
      }
    }
  }
}

// Every mode at widths 1 to 70, at every level in turn, on noise, flat and
// smooth images and on rows that make each filter win, with texts before
// the image on some: libpng and libspng read the pixels and texts back, and
// the data inflates to exactly the reference filters' bytes.
TEST_F(PngEncode, RoundTripsThroughLibpngLibspngAndZlib) {
  const std::vector<PngSaveText> texts = {{"Title", "a title", 7}, {"Comment", "", 0}};
  for (const Mode& m : kModes) {
    for (uint32_t w = 1; w <= 70; ++w) {
      for (Pattern pattern : {NOISE, ALL_EQUAL, RAMPS, EACH_FILTER}) {
        int level = static_cast<int>((w + pattern) % 10);
        SCOPED_TRACE(std::string(m.name) + " width " + std::to_string(w) + " pattern " +
                     std::to_string(pattern) + " level " + std::to_string(level));
        uint32_t h = 2 + (w * 7 + pattern) % 11;
        Bytes pixels = make_pixels(pattern, w, h, m.bpp);
        save_and_check(pixels, w, h, m, level,
                       w % 3 == 0 ? texts : std::vector<PngSaveText>());
        if (HasFailure()) return;
      }
    }
  }
}

// The fixture really makes each filter type win somewhere, so the round
// trips above write rows of all five types.
TEST_F(PngEncode, TheFilterFixtureUsesEveryType) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    const uint32_t w = 33, h = 14;
    Bytes pixels = make_pixels(EACH_FILTER, w, h, m.bpp);
    Bytes stream = reference_stream(pixels, w, h, m.bpp, 6);
    std::set<int> types;
    for (uint32_t y = 0; y < h; ++y) types.insert(stream[y * (w * m.bpp + 1)]);
    EXPECT_EQ(std::set<int>({0, 1, 2, 3, 4}), types);
  }
}

// The image data is compressed in pieces joined into one stream. Images
// whose filtered size is just below, at and just above one, two and three
// pieces, in whole rows and in one long row that the pieces cut, at several
// levels: one IDAT chunk per piece, one zlib stream, every byte back.
TEST_F(PngEncode, PieceBoundariesJoinIntoOneStream) {
  const size_t piece = 4096;
  png_save_set_piece_size(piece);
  const Mode& grey = kModes[0];
  for (size_t k = 1; k <= 3; ++k) {
    for (long delta : {-1L, 0L, 1L}) {
      size_t total = k * piece + delta;
      struct Shape {
        uint32_t width, height;
      };
      // One row of total bytes, its filter byte included, which the pieces
      // cut; at the boundary itself also 64-byte rows that fill the pieces.
      std::vector<Shape> shapes = {{static_cast<uint32_t>(total - 1), 1}};
      if (delta == 0) shapes.push_back({63, static_cast<uint32_t>(total / 64)});
      for (const Shape& s : shapes) {
        for (int level : {0, 1, 6, 9}) {
          SCOPED_TRACE("pieces " + std::to_string(k) + " delta " + std::to_string(delta) + " " +
                       std::to_string(s.width) + "x" + std::to_string(s.height) + " level " +
                       std::to_string(level));
          Bytes pixels = make_pixels(level % 2 ? NOISE : RAMPS, s.width, s.height, 1);
          size_t idats = save_and_check(pixels, s.width, s.height, grey, level, {});
          EXPECT_EQ((total + piece - 1) / piece, idats);
        }
      }
    }
  }
}

// Many joins: small pieces of odd sizes over several kinds of content, so
// that the pieces end with every number of spare bits.
TEST_F(PngEncode, SmallPiecesOfAnySizeJoin) {
  const Mode& rgb = kModes[1];
  for (size_t piece : {1, 2, 97, 256, 1000, 3333}) {
    for (Pattern pattern : {NOISE, ALL_EQUAL, RAMPS, EACH_FILTER}) {
      for (int level = 0; level <= 9; ++level) {
        SCOPED_TRACE("piece " + std::to_string(piece) + " pattern " + std::to_string(pattern) +
                     " level " + std::to_string(level));
        png_save_set_piece_size(piece);
        uint32_t w = 37, h = piece < 10 ? 3 : 29;
        Bytes pixels = make_pixels(pattern, w, h, rgb.bpp);
        size_t idats = save_and_check(pixels, w, h, rgb, level, {});
        EXPECT_EQ((size_t(w * 3 + 1) * h + piece - 1) / piece, idats);
        if (HasFailure()) return;
      }
    }
  }
}

// Where a raw deflate stream's final block begins and how many bits of its
// last byte it leaves, told by zlib's decoder stopping after every block:
// the reference for the walk that joins the pieces.
bool zlib_final_block(const Bytes& stream, DeflateFinalBlock* out) {
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  unsigned char output[1 << 16];
  zs.next_in = const_cast<unsigned char*>(stream.data());
  zs.avail_in = static_cast<uInt>(stream.size());
  uint64_t header = 0;
  bool ok = false;
  for (;;) {
    zs.next_out = output;  // zlib keeps its own window
    zs.avail_out = sizeof output;
    int ret = inflate(&zs, Z_BLOCK);
    if (ret != Z_OK && ret != Z_STREAM_END) break;
    if ((zs.data_type & 128) == 0) {
      if (ret == Z_STREAM_END || (zs.avail_in == 0 && zs.avail_out != 0)) break;  // cut short
      continue;
    }
    uint64_t end_bits = uint64_t(stream.size() - zs.avail_in) * 8 - (zs.data_type & 7);
    if (zs.data_type & 64) {
      ok = zs.avail_in == 0;
      out->header_bit = header;
      out->unused_bits = static_cast<unsigned>(zs.data_type & 7);
      break;
    }
    header = end_bits;
  }
  inflateEnd(&zs);
  return ok;
}

// The walk finds the final block where zlib does, in streams of every kind
// of block libdeflate makes (stored, fixed and dynamic codes, long and short
// matches, codes longer than the walk's lookup) at the writer's levels; a stream cut
// short or followed by a byte is refused.
TEST(DeflateJoin, TheWalkFindsTheFinalBlockWhereZlibDoes) {
  struct Content {
    const char* name;
    int kind;
  };
  const Content contents[] = {{"zeros", 0}, {"noise", 1}, {"text", 2}, {"rows", 3}, {"skewed", 4}};
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (size_t size : {size_t(0), size_t(1), size_t(7), size_t(300), size_t(70000), size_t(300000)}) {
    for (const Content& c : contents) {
      Bytes input(size);
      for (size_t i = 0; i < size; ++i) {
        switch (c.kind) {
          case 0: input[i] = 0; break;
          case 1: input[i] = static_cast<unsigned char>(next()); break;
          case 2: input[i] = static_cast<unsigned char>("the quick brown fox "[next() % 20]); break;
          case 3: input[i] = static_cast<unsigned char>((i % 97) * 3 + (next() % 4)); break;
          default: {
            // Geometric symbol frequencies: codes up to the longest lengths.
            unsigned v = next(), n = 0;
            while ((v & 1) && n < 40) { v >>= 1; ++n; }
            input[i] = static_cast<unsigned char>(n * 5);
          }
        }
      }
      for (int level = 0; level <= 9; ++level) {
        SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(size) + " level " +
                     std::to_string(level));
        libdeflate_compressor* comp = libdeflate_alloc_compressor(level);
        ASSERT_NE(nullptr, comp);
        Bytes stream(libdeflate_deflate_compress_bound(comp, size));
        stream.resize(libdeflate_deflate_compress(comp, input.data(), size, stream.data(),
                                                  stream.size()));
        libdeflate_free_compressor(comp);
        ASSERT_FALSE(stream.empty());
        DeflateFinalBlock want = {0, 0}, got = {1, 9};
        ASSERT_TRUE(zlib_final_block(stream, &want));
        ASSERT_TRUE(deflate_find_final_block(stream.data(), stream.size(), &got));
        EXPECT_EQ(want.header_bit, got.header_bit);
        EXPECT_EQ(want.unused_bits, got.unused_bits);
        Bytes longer = stream;
        longer.push_back(0);
        EXPECT_FALSE(deflate_find_final_block(longer.data(), longer.size(), &got));
        Bytes shorter(stream.begin(), stream.end() - 1);
        EXPECT_FALSE(deflate_find_final_block(shorter.data(), shorter.size(), &got));
      }
    }
  }
}

// Damaged streams: the walk reads nothing outside the bytes (the buffers
// are exact, for the sanitizers) and, where it accepts one, agrees with
// zlib whenever zlib accepts it too.
TEST(DeflateJoin, DamagedStreamsAreWalkedSafely) {
  Bytes input(20000);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<unsigned char>((i * i) >> 7);
  libdeflate_compressor* comp = libdeflate_alloc_compressor(6);
  ASSERT_NE(nullptr, comp);
  Bytes stream(libdeflate_deflate_compress_bound(comp, input.size()));
  stream.resize(libdeflate_deflate_compress(comp, input.data(), input.size(), stream.data(),
                                            stream.size()));
  libdeflate_free_compressor(comp);
  for (size_t bit = 0; bit < stream.size() * 8; bit += 61) {
    Bytes damaged = stream;
    damaged[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    std::vector<unsigned char> exact(damaged.begin(), damaged.end());
    DeflateFinalBlock want, got;
    bool walked = deflate_find_final_block(exact.data(), exact.size(), &got);
    if (walked && zlib_final_block(damaged, &want)) {
      SCOPED_TRACE(bit);
      EXPECT_EQ(want.header_bit, got.header_bit);
      EXPECT_EQ(want.unused_bits, got.unused_bits);
    }
  }
  for (size_t n = 0; n < 64; ++n) {
    Bytes junk(n, static_cast<unsigned char>(0x5a + n));
    DeflateFinalBlock got;
    deflate_find_final_block(junk.data(), junk.size(), &got);
  }
}

// The default piece size, 6 MiB of filtered bytes: just at it one piece,
// one row more two.
TEST_F(PngEncode, DefaultPieceSize) {
  const Mode& grey = kModes[0];
  for (uint32_t h : {6144u, 6145u}) {
    SCOPED_TRACE(h);
    Bytes pixels = make_pixels(NOISE, 1023, h, 1);
    EXPECT_EQ(h == 6144 ? 1u : 2u, save_and_check(pixels, 1023, h, grey, 1, {}));
  }
}

}  // namespace
