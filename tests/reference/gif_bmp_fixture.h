// Small BMP and GIF files made byte by byte and with giflib, for the source tests and the fuzz seeds.
#ifndef BRIMSEL_GIF_BMP_FIXTURE_H
#define BRIMSEL_GIF_BMP_FIXTURE_H

#include <gif_lib.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace gif_bmp_fixture {

typedef std::vector<unsigned char> Bytes;

inline void put16(Bytes* b, size_t at, uint32_t v) {
  (*b)[at] = static_cast<unsigned char>(v);
  (*b)[at + 1] = static_cast<unsigned char>(v >> 8);
}
inline void put32(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// A small picture with every level of each channel somewhere: 37 x 23 (odd
// widths need row padding), RGBA.
inline Bytes picture(unsigned w, unsigned h) {
  Bytes px(w * h * 4);
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      unsigned char* p = &px[(y * w + x) * 4];
      p[0] = static_cast<unsigned char>(x * 255 / (w - 1));
      p[1] = static_cast<unsigned char>(y * 255 / (h - 1));
      p[2] = static_cast<unsigned char>((x * 7 + y * 13) * 3);
      p[3] = static_cast<unsigned char>((x + y * w) * 255 / (w * h - 1));
    }
  }
  return px;
}

// What a hand-made bitmap holds besides its rows.
struct BmpSpec {
  uint32_t info_size = 40;  // 12, 40, 108, 124
  uint16_t bpp = 24;
  uint32_t compression = 0;
  bool top_down = false;
  uint32_t masks[4] = {0, 0, 0, 0};
  bool masks_after_header = false;  // BITFIELDS with a 40-byte header
  Bytes palette;                    // B, G, R, 0 per entry
  Bytes profile;                    // V5: embedded after the pixels
};

// Writes a bitmap of width x height whose stored rows (in file order,
// padded) are `data`.
inline Bytes make_bmp(const BmpSpec& recipe, int32_t width, int32_t height, const Bytes& data) {
  size_t masks = recipe.masks_after_header ? (recipe.masks[3] != 0 ? 16 : 12) : 0;
  size_t offset = 14 + recipe.info_size + masks + recipe.palette.size();
  Bytes b(14 + recipe.info_size + masks, 0);
  b[0] = 'B';
  b[1] = 'M';
  put32(&b, 10, static_cast<uint32_t>(offset));
  put32(&b, 14, recipe.info_size);
  if (recipe.info_size == 12) {
    put16(&b, 18, static_cast<uint32_t>(width));
    put16(&b, 20, static_cast<uint32_t>(height));
    put16(&b, 22, 1);
    put16(&b, 24, recipe.bpp);
  } else {
    put32(&b, 18, static_cast<uint32_t>(width));
    put32(&b, 22, static_cast<uint32_t>(recipe.top_down ? -height : height));
    put16(&b, 26, 1);
    put16(&b, 28, recipe.bpp);
    put32(&b, 30, recipe.compression);
    put32(&b, 34, static_cast<uint32_t>(data.size()));
    put32(&b, 46, static_cast<uint32_t>(recipe.palette.size() / 4));
    size_t at = recipe.info_size >= 52 ? 54 : 14 + recipe.info_size;
    if (recipe.info_size >= 52 || recipe.masks_after_header) {
      for (int i = 0; i < (recipe.info_size >= 56 || masks == 16 ? 4 : 3); ++i) put32(&b, at + 4 * i, recipe.masks[i]);
    }
    if (recipe.info_size >= 108) put32(&b, 70, 0x73524742);  // 'sRGB'
  }
  b.insert(b.end(), recipe.palette.begin(), recipe.palette.end());
  b.insert(b.end(), data.begin(), data.end());
  if (recipe.info_size >= 124 && !recipe.profile.empty()) {
    put32(&b, 70, 0x4D424544);  // 'MBED'
    put32(&b, 14 + 112, static_cast<uint32_t>(b.size() - 14));
    put32(&b, 14 + 116, static_cast<uint32_t>(recipe.profile.size()));
    b.insert(b.end(), recipe.profile.begin(), recipe.profile.end());
  }
  put32(&b, 2, static_cast<uint32_t>(b.size()));
  return b;
}

inline uint32_t pack(const unsigned char* rgba, const uint32_t* masks) {
  uint32_t v = 0;
  for (int c = 0; c < 4; ++c) {
    if (masks[c] == 0) continue;
    int shift = __builtin_ctz(masks[c]);
    int bits = 32 - __builtin_clz(masks[c]) - shift;
    uint32_t field = bits >= 8 ? static_cast<uint32_t>(rgba[c]) << (bits - 8) : rgba[c] >> (8 - bits);
    v |= (field << shift) & masks[c];
  }
  return v;
}

// Rows of bit-field or 24-bit pixels, bottom row first unless top_down.
// Plain 32-bit pixels carry the picture's alpha in their fourth byte, which
// a reader ignores.
inline Bytes direct_rows(const BmpSpec& recipe, unsigned w, unsigned h, const Bytes& rgba) {
  const uint32_t plain16[4] = {0x7c00, 0x03e0, 0x001f, 0};
  const uint32_t plain32[4] = {0xff0000, 0xff00, 0xff, 0xff000000u};
  const uint32_t* masks = recipe.compression != 0 ? recipe.masks : recipe.bpp == 16 ? plain16 : plain32;
  size_t stride = (w * recipe.bpp / 8 + 3) & ~size_t(3);
  Bytes out(stride * h, 0);
  for (unsigned r = 0; r < h; ++r) {
    unsigned y = recipe.top_down ? r : h - 1 - r;
    unsigned char* o = &out[r * stride];
    for (unsigned x = 0; x < w; ++x) {
      const unsigned char* p = &rgba[(y * w + x) * 4];
      if (recipe.bpp == 24) {
        o[3 * x] = p[2];
        o[3 * x + 1] = p[1];
        o[3 * x + 2] = p[0];
      } else {
        uint32_t v = pack(p, masks);
        for (int i = 0; i < recipe.bpp / 8; ++i) o[x * recipe.bpp / 8 + i] = static_cast<unsigned char>(v >> (8 * i));
      }
    }
  }
  return out;
}

// Rows of palette indices (index = (x + y) mod colours).
inline Bytes index_rows(const BmpSpec& recipe, unsigned w, unsigned h, unsigned colours) {
  size_t stride = ((w * recipe.bpp + 7) / 8 + 3) & ~size_t(3);
  Bytes out(stride * h, 0);
  for (unsigned r = 0; r < h; ++r) {
    unsigned y = recipe.top_down ? r : h - 1 - r;
    for (unsigned x = 0; x < w; ++x) {
      unsigned index = (x + 3 * y) % colours;
      unsigned bit = x * recipe.bpp;
      out[r * stride + bit / 8] |= static_cast<unsigned char>(index << (8 - recipe.bpp - bit % 8));
    }
  }
  return out;
}

inline Bytes palette(unsigned colours) {
  Bytes p;
  for (unsigned i = 0; i < colours; ++i) {
    p.push_back(static_cast<unsigned char>(i * 37));
    p.push_back(static_cast<unsigned char>(255 - i * 11));
    p.push_back(static_cast<unsigned char>(i * 91));
    p.push_back(0);
  }
  return p;
}

struct Frame {
  int left = 0, top = 0, width = 0, height = 0;
  bool interlace = false;
  int local_colours = 0;  // a local table of this many colours, else none
  int transparent = -1;
  int colours = 0;        // indices run 0 .. colours - 1
};

struct GifSpec {
  int width = 0, height = 0;
  int global_colours = 0;  // 0: no global table
  std::vector<Frame> frames;
};

inline int append(GifFileType* gif, const GifByteType* bytes, int n) {
  Bytes* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), bytes, bytes + n);
  return n;
}

// A table of n colours (a power of two), shifted by `seed` so that tables differ.
inline ColorMapObject* table(int n, int seed) {
  std::vector<GifColorType> colours(n);
  for (int i = 0; i < n; ++i) {
    colours[i].Red = static_cast<GifByteType>(i * 7 + seed);
    colours[i].Green = static_cast<GifByteType>(255 - i * 3 - seed);
    colours[i].Blue = static_cast<GifByteType>(i * 101 + seed * 5);
  }
  return GifMakeMapObject(n, colours.data());
}

// Writes the GIF with giflib; each frame's index at (x, y) is
// (x + 2 y + frame) mod colours, rows passed in interlace order when asked.
inline Bytes make_gif(const GifSpec& recipe) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, append, &error);
  if (gif == NULL) return out;
  bool ok = true;
  EGifSetGifVersion(gif, true);
  ColorMapObject* global = recipe.global_colours > 0 ? table(recipe.global_colours, 0) : NULL;
  ok = EGifPutScreenDesc(gif, recipe.width, recipe.height, 8, 0, global) == GIF_OK && ok;
  for (size_t f = 0; f < recipe.frames.size(); ++f) {
    const Frame& fr = recipe.frames[f];
    if (fr.transparent >= 0) {
      GraphicsControlBlock gcb;
      gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
      gcb.UserInputFlag = false;
      gcb.DelayTime = 10;
      gcb.TransparentColor = fr.transparent;
      GifByteType ext[4];
      size_t n = EGifGCBToExtension(&gcb, ext);
      ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext) == GIF_OK && ok;
    }
    ColorMapObject* local = fr.local_colours > 0 ? table(fr.local_colours, 40 + static_cast<int>(f)) : NULL;
    ok = EGifPutImageDesc(gif, fr.left, fr.top, fr.width, fr.height, fr.interlace, local) == GIF_OK && ok;
    std::vector<int> order;
    if (fr.interlace) {
      const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
      for (int p = 0; p < 4; ++p) {
        for (int y = start[p]; y < fr.height; y += step[p]) order.push_back(y);
      }
    } else {
      for (int y = 0; y < fr.height; ++y) order.push_back(y);
    }
    std::vector<GifPixelType> line(fr.width);
    for (int y : order) {
      for (int x = 0; x < fr.width; ++x) line[x] = static_cast<GifPixelType>((x + 2 * y + f) % fr.colours);
      ok = EGifPutLine(gif, line.data(), fr.width) == GIF_OK && ok;
    }
    GifFreeMapObject(local);
  }
  ok = EGifCloseFile(gif, &error) == GIF_OK && ok;
  GifFreeMapObject(global);
  if (!ok) out.clear();
  return out;
}

inline Frame frame(int left, int top, int w, int h, int colours) {
  Frame f;
  f.left = left;
  f.top = top;
  f.width = w;
  f.height = h;
  f.colours = colours;
  return f;
}

}  // namespace gif_bmp_fixture

#endif
