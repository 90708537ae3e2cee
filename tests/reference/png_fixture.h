// Fixture PNG files of every colour type and depth, written with libpng from
// known source values, so tests can compute the delivered bytes on their own.
// Header-only: the native tests and the make_png tool both include it.
#ifndef BRIMSEL_TEST_PNG_FIXTURE_H
#define BRIMSEL_TEST_PNG_FIXTURE_H

#include <png.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

namespace png_fixture {

enum TextKind { TEXT_tEXt, TEXT_zTXt, TEXT_iTXt };

struct Text {
  TextKind kind;
  const char* key;
  const char* text;
  bool after_image;  // written after IDAT (by png_write_end)
};

struct Recipe {
  int color_type;  // PNG_COLOR_TYPE_*
  int bit_depth;   // as stored
  bool trns;       // with a tRNS chunk (grey, RGB and palette only)
  bool interlace;  // Adam7
  uint32_t width;
  uint32_t height;
  std::vector<Text> texts;
};

inline int channels_of(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_PALETTE: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    default: return 4;  // PNG_COLOR_TYPE_RGB_ALPHA
  }
}

// Source value of channel c of pixel (x, y) as stored in the file (for a
// palette image: the index). Low depths run through every value; 16-bit
// values vary in both bytes.
inline unsigned sample(const Recipe& s, uint32_t x, uint32_t y, int c) {
  if (s.bit_depth == 16) return (x * 4099u + y * 977u + c * 12345u + x * y * 31u) & 0xFFFFu;
  unsigned v = x * 3u + y * 5u + c * 7u + x * y;
  return v % (1u << s.bit_depth);
}

// Palette of 2^depth entries; the tRNS chunk covers the first half (rounded
// up), so later indices stay opaque.
inline int palette_size(int bit_depth) { return 1 << bit_depth; }
inline int palette_trans_count(int bit_depth) { return (palette_size(bit_depth) + 1) / 2; }
inline void palette_entry(int i, unsigned char rgb[3]) {
  rgb[0] = static_cast<unsigned char>(i * 7 + 1);
  rgb[1] = static_cast<unsigned char>(255 - i * 3);
  rgb[2] = static_cast<unsigned char>(i * 113 + 40);
}
inline unsigned char palette_alpha(int i) { return static_cast<unsigned char>(i * 37 + 11); }

// The transparent colour of grey and RGB images: that of pixel (1, 0).
inline unsigned trns_sample(const Recipe& s, int c) { return sample(s, 1, 0, c); }

// Packs one row of source values as the file stores them.
inline void pack_row(const Recipe& s, uint32_t y, unsigned char* row) {
  int ch = channels_of(s.color_type);
  size_t n = static_cast<size_t>(s.width) * ch;
  if (s.bit_depth == 16) {
    for (size_t i = 0; i < n; ++i) {
      unsigned v = sample(s, static_cast<uint32_t>(i / ch), y, static_cast<int>(i % ch));
      row[2 * i] = static_cast<unsigned char>(v >> 8);
      row[2 * i + 1] = static_cast<unsigned char>(v & 0xFF);
    }
  } else if (s.bit_depth == 8) {
    for (size_t i = 0; i < n; ++i) {
      row[i] = static_cast<unsigned char>(sample(s, static_cast<uint32_t>(i / ch), y,
                                                 static_cast<int>(i % ch)));
    }
  } else {
    // 1, 2 or 4 bits, one channel, most significant bits first.
    size_t bytes = (n * s.bit_depth + 7) / 8;
    memset(row, 0, bytes);
    int per_byte = 8 / s.bit_depth;
    for (size_t i = 0; i < n; ++i) {
      unsigned v = sample(s, static_cast<uint32_t>(i), y, 0);
      int shift = 8 - s.bit_depth * (1 + static_cast<int>(i % per_byte));
      row[i / per_byte] = static_cast<unsigned char>(row[i / per_byte] | (v << shift));
    }
  }
}

inline void fill_text(const Text& t, png_text* out) {
  memset(out, 0, sizeof *out);
  out->key = const_cast<png_charp>(t.key);
  out->text = const_cast<png_charp>(t.text);
  switch (t.kind) {
    case TEXT_tEXt:
      out->compression = PNG_TEXT_COMPRESSION_NONE;
      out->text_length = strlen(t.text);
      break;
    case TEXT_zTXt:
      out->compression = PNG_TEXT_COMPRESSION_zTXt;
      out->text_length = strlen(t.text);
      break;
    case TEXT_iTXt:
      out->compression = PNG_ITXT_COMPRESSION_NONE;
      out->itxt_length = strlen(t.text);
      out->lang = const_cast<png_charp>("en");
      out->lang_key = const_cast<png_charp>("");
      break;
  }
}

// The libpng part: no objects with destructors here, since libpng may
// long-jump out. rows and texts are prepared by the caller.
inline bool write_with_libpng(FILE* fp, const Recipe& s, png_bytep* rows, png_text* before,
                              int n_before, png_text* after, int n_after) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  if (png == NULL) return false;
  png_infop info = png_create_info_struct(png);
  if (info == NULL) {
    png_destroy_write_struct(&png, NULL);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, fp);
  png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.color_type,
               s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[256];
  png_byte alphas[256];
  if (s.color_type == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < palette_size(s.bit_depth); ++i) {
      unsigned char rgb[3];
      palette_entry(i, rgb);
      palette[i].red = rgb[0];
      palette[i].green = rgb[1];
      palette[i].blue = rgb[2];
      alphas[i] = palette_alpha(i);
    }
    png_set_PLTE(png, info, palette, palette_size(s.bit_depth));
    if (s.trns) png_set_tRNS(png, info, alphas, palette_trans_count(s.bit_depth), NULL);
  } else if (s.trns) {
    png_color_16 colour;
    memset(&colour, 0, sizeof colour);
    if (s.color_type == PNG_COLOR_TYPE_GRAY) {
      colour.gray = static_cast<png_uint_16>(trns_sample(s, 0));
    } else {
      colour.red = static_cast<png_uint_16>(trns_sample(s, 0));
      colour.green = static_cast<png_uint_16>(trns_sample(s, 1));
      colour.blue = static_cast<png_uint_16>(trns_sample(s, 2));
    }
    png_set_tRNS(png, info, NULL, 0, &colour);
  }
  if (n_before > 0) png_set_text(png, info, before, n_before);
  png_write_info(png, info);
  if (s.interlace) png_set_interlace_handling(png);
  png_write_image(png, rows);
  // Texts set now are written by png_write_end, after the image data.
  if (n_after > 0) png_set_text(png, info, after, n_after);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Writes the fixture described by s to path; false on any failure.
inline bool write(const char* path, const Recipe& s) {
  int ch = channels_of(s.color_type);
  size_t rowbytes = (static_cast<size_t>(s.width) * ch * s.bit_depth + 7) / 8;
  std::vector<unsigned char> pixels(rowbytes * s.height);
  std::vector<png_bytep> rows(s.height);
  for (uint32_t y = 0; y < s.height; ++y) {
    rows[y] = pixels.data() + y * rowbytes;
    pack_row(s, y, rows[y]);
  }
  std::vector<png_text> before;
  std::vector<png_text> after;
  for (const Text& t : s.texts) {
    png_text record;
    fill_text(t, &record);
    (t.after_image ? after : before).push_back(record);
  }
  FILE* fp = fopen(path, "wb");
  if (fp == NULL) return false;
  bool ok = write_with_libpng(fp, s, rows.data(), before.data(), static_cast<int>(before.size()),
                              after.data(), static_cast<int>(after.size()));
  if (fclose(fp) != 0) ok = false;
  return ok;
}

}  // namespace png_fixture

#endif
