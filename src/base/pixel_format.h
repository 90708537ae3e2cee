// The pixel layouts that codecs deliver and the raster core converts: what a pixel holds and how wide a sample is.
//
// This is in base/, not raster/: the codecs describe the pixels they deliver
// with it, the colour core names its layouts with it, and neither may include
// the raster core. One table below says everything about a layout; every
// translation (mode text, PNG colour type, colour layout, channels) is read
// from it.
#ifndef BRIMSEL_PIXEL_FORMAT_H
#define BRIMSEL_PIXEL_FORMAT_H

#include <string.h>

// What a pixel holds, in sample order. Inverted CMYK is stored as Photoshop
// writes it (and libjpeg delivers an Adobe file): 0 is full ink. Plain CMYK
// (TIFF's, a JPEG's without the Adobe marker): 0 is no ink.
enum PixelKind {
  PIXELS_GREY,
  PIXELS_GREY_ALPHA,
  PIXELS_RGB,
  PIXELS_RGBA,
  PIXELS_CMYK_INVERTED,
  PIXELS_CMYK,
};

struct PixelLayout {
  PixelKind kind;
  int bits;  // 8, or 16 with the most significant byte first (as PNG stores it)
};

// The colour core's names of the interleaved 8-bit layouts (color/color_manage.h).
enum ColorLayout {
  COLOR_GREY = 1,
  COLOR_GREY_ALPHA,
  COLOR_RGB,
  COLOR_RGBA,
  COLOR_CMYK,           // 0 is no ink
  COLOR_CMYK_INVERTED,  // 255 is no ink, as Photoshop stores CMYK and YCCK JPEGs (Adobe marker)
};

// One row per kind, in the enum's order.
struct PixelFormat {
  PixelKind kind;
  int channels;        // samples per pixel
  bool alpha;          // the last sample is alpha
  const char* mode;    // the image dict's "mode" of its 8-bit pixels; null: "?"
  int png_color_type;  // as PNG's IHDR names it; -1: PNG has none
  ColorLayout color;   // the colour core's name of its 8-bit pixels
  int shown_channels;  // channels of the "L", "RGB" or "RGBA" image it is shown as
};

constexpr PixelFormat kPixelFormats[] = {
    {PIXELS_GREY, 1, false, "L", 0, COLOR_GREY, 1},
    {PIXELS_GREY_ALPHA, 2, true, nullptr, 4, COLOR_GREY_ALPHA, 4},
    {PIXELS_RGB, 3, false, "RGB", 2, COLOR_RGB, 3},
    {PIXELS_RGBA, 4, true, "RGBA", 6, COLOR_RGBA, 4},
    {PIXELS_CMYK_INVERTED, 4, false, nullptr, -1, COLOR_CMYK_INVERTED, 3},
    {PIXELS_CMYK, 4, false, nullptr, -1, COLOR_CMYK, 3},
};
constexpr int kPixelFormatCount = static_cast<int>(sizeof kPixelFormats / sizeof kPixelFormats[0]);

constexpr bool pixel_formats_in_enum_order() {
  for (int i = 0; i < kPixelFormatCount; ++i) {
    if (kPixelFormats[i].kind != static_cast<PixelKind>(i)) return false;
  }
  return true;
}
static_assert(pixel_formats_in_enum_order(), "one row per PixelKind, in the enum's order");

constexpr const PixelFormat& pixel_format(PixelKind kind) { return kPixelFormats[kind]; }

// Samples per pixel of a kind.
constexpr int pixel_kind_channels(PixelKind kind) { return pixel_format(kind).channels; }

// Whether the last sample of a kind is alpha.
constexpr bool pixel_kind_has_alpha(PixelKind kind) { return pixel_format(kind).alpha; }

// Bytes per sample of a layout's bit width, and bytes per pixel of a layout.
constexpr int pixel_sample_bytes(int bits) { return bits == 16 ? 2 : 1; }
constexpr int pixel_layout_bytes(PixelLayout layout) {
  return pixel_kind_channels(layout.kind) * pixel_sample_bytes(layout.bits);
}

// The kind of the image dict's mode "L", "RGB" or "RGBA"; false for any other text.
inline bool pixel_kind_of_mode(const char* mode, PixelKind* kind) {
  for (const PixelFormat& f : kPixelFormats) {
    if (f.mode != nullptr && strcmp(f.mode, mode) == 0) {
      *kind = f.kind;
      return true;
    }
  }
  return false;
}

// The kind whose pixels have a mode and this many channels (1 "L", 3 "RGB",
// 4 "RGBA"); false for any other count.
constexpr bool pixel_kind_of_mode_channels(int channels, PixelKind* kind) {
  for (const PixelFormat& f : kPixelFormats) {
    if (f.mode != nullptr && f.channels == channels) {
      *kind = f.kind;
      return true;
    }
  }
  return false;
}

// The mode text of pixels of this many channels (see above); "?" for none.
constexpr const char* pixel_mode_of_channels(int channels) {
  PixelKind kind = PIXELS_GREY;
  return pixel_kind_of_mode_channels(channels, &kind) ? pixel_format(kind).mode : "?";
}

// The kind of PNG pixels of a colour type with its channels as libpng
// reports them after reading (palette expanded); false for any other pair.
constexpr bool pixel_kind_of_png(long color_type, long channels, PixelKind* kind) {
  for (const PixelFormat& f : kPixelFormats) {
    if (f.png_color_type >= 0 && f.png_color_type == color_type && f.channels == channels) {
      *kind = f.kind;
      return true;
    }
  }
  return false;
}

// Bytes per pixel of a colour layout (0 for a value outside the enum).
constexpr int color_layout_channels(ColorLayout color) {
  for (const PixelFormat& f : kPixelFormats) {
    if (f.color == color) return f.channels;
  }
  return 0;
}

#endif
