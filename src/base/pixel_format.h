// The pixel layouts that codecs deliver and the raster core converts: what a pixel holds and how wide a sample is.
#ifndef BRIMSEL_PIXEL_FORMAT_H
#define BRIMSEL_PIXEL_FORMAT_H

// What a pixel holds, in sample order. Inverted CMYK is stored as Photoshop
// writes it (and libjpeg delivers an Adobe file): 0 is full ink. Plain CMYK
// (TIFF's InkSet 1, a JPEG without the Adobe marker): 0 is no ink.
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

// Samples per pixel of a kind: 1, 2, 3, 4, 4, 4.
constexpr int pixel_kind_channels(PixelKind kind) {
  return kind == PIXELS_GREY ? 1 : kind == PIXELS_GREY_ALPHA ? 2 : kind == PIXELS_RGB ? 3 : 4;
}

// Bytes per pixel of a layout.
constexpr int pixel_layout_bytes(PixelLayout layout) {
  return pixel_kind_channels(layout.kind) * (layout.bits == 16 ? 2 : 1);
}

// Whether the last sample of a kind is alpha.
constexpr bool pixel_kind_has_alpha(PixelKind kind) {
  return kind == PIXELS_GREY_ALPHA || kind == PIXELS_RGBA;
}

#endif
