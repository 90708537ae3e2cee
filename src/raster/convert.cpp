// Mode conversions: every formula in integers, so each output byte is fixed.
#include "raster/convert.h"

#include <stdint.h>

namespace {

// round(v / 257) with halves up: v / 257 + 1/2 never lands on a half, so
// (v + 128) / 257 gives the same floor.
inline unsigned sample16(const unsigned char* p) {
  // The high byte comes first whatever the processor's own byte order. The division spreads
  // 0..65535 over 0..255: 128 gives 256 / 257 = 0, 129 gives 1, and 65535 gives 255.
  unsigned v = (static_cast<unsigned>(p[0]) << 8) | p[1];
  return (v + 128) / 257;
}

template <int Bits>
inline unsigned sample(const unsigned char* p, int i) {
  // i counts samples, not bytes, so a 16-bit sample starts at twice its index.
  if (Bits == 16) return sample16(p + 2 * i);
  return p[i];
}

// The weights are fractions of 65536 and 32768 is the rounding half. White gives exactly 255, so
// the cast loses nothing; pure red gives 5029493 >> 16 = 76.
inline unsigned char luma(unsigned r, unsigned g, unsigned b) {
  return static_cast<unsigned char>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
}

// One inverted CMYK ink pair to its colour: both at 255 (no ink) is 255.
inline unsigned ink(unsigned c, unsigned k) { return (c * k + 127u) / 255u; }

// The samples of one pixel as 8-bit R, G, B (grey replicated) and alpha.
template <int Bits, PixelKind Kind>
inline void read_pixel(const unsigned char* p, unsigned* r, unsigned* g, unsigned* b,
                       unsigned* a) {
  switch (Kind) {
    case PIXELS_GREY:
      *r = *g = *b = sample<Bits>(p, 0);
      *a = 255;
      break;
    case PIXELS_GREY_ALPHA:
      *r = *g = *b = sample<Bits>(p, 0);
      *a = sample<Bits>(p, 1);
      break;
    case PIXELS_RGB:
      *r = sample<Bits>(p, 0);
      *g = sample<Bits>(p, 1);
      *b = sample<Bits>(p, 2);
      *a = 255;
      break;
    case PIXELS_RGBA:
      *r = sample<Bits>(p, 0);
      *g = sample<Bits>(p, 1);
      *b = sample<Bits>(p, 2);
      *a = sample<Bits>(p, 3);
      break;
    // These samples already count 255 as no ink, so they multiply directly: 128 with k = 128 gives
    // 16511 / 255 = 64.
    case PIXELS_CMYK_INVERTED: {
      unsigned k = sample<Bits>(p, 3);
      *r = ink(sample<Bits>(p, 0), k);
      *g = ink(sample<Bits>(p, 1), k);
      *b = ink(sample<Bits>(p, 2), k);
      *a = 255;
      break;
    }
    // Here 255 is full ink, so each sample is complemented first. That happens after the reduction
    // to 8 bits, which keeps 255 the right maximum for 16-bit input too.
    case PIXELS_CMYK: {
      unsigned k = 255u - sample<Bits>(p, 3);
      *r = ink(255u - sample<Bits>(p, 0), k);
      *g = ink(255u - sample<Bits>(p, 1), k);
      *b = ink(255u - sample<Bits>(p, 2), k);
      *a = 255;
      break;
    }
  }
}

template <int Bits, PixelKind Kind, int Out>
void convert_loop(const unsigned char* in, unsigned char* out, size_t pixels) {
  // The step between input pixels, which must be packed without gaps: four channels of 16 bits
  // take 8 bytes.
  const int in_bytes = pixel_kind_channels(Kind) * Bits / 8;
  const bool grey_in = Kind == PIXELS_GREY || Kind == PIXELS_GREY_ALPHA;
  for (size_t i = 0; i < pixels; ++i) {
    unsigned r, g, b, a;
    read_pixel<Bits, Kind>(in, &r, &g, &b, &a);
    if (Out == 1) {
      // Grey stays itself: the luma formula of r = g = b is exact too, but
      // only because the weights sum to 65536.
      out[0] = static_cast<unsigned char>(grey_in ? r : luma(r, g, b));
    } else {
      out[0] = static_cast<unsigned char>(r);
      out[1] = static_cast<unsigned char>(g);
      out[2] = static_cast<unsigned char>(b);
      // With one or three output channels alpha is dropped, not blended in, so a transparent pixel
      // keeps its stored colour.
      if (Out == 4) out[3] = static_cast<unsigned char>(a);
    }
    in += in_bytes;
    out += Out;
  }
}

// Turns the run-time channel count into a template argument. Any count but 1 or 3 takes the last
// branch and writes four bytes per pixel, so callers must pass 1, 3 or 4.
template <int Bits, PixelKind Kind>
void convert_to(const unsigned char* in, unsigned char* out, int out_channels, size_t pixels) {
  if (out_channels == 1) {
    convert_loop<Bits, Kind, 1>(in, out, pixels);
  } else if (out_channels == 3) {
    convert_loop<Bits, Kind, 3>(in, out, pixels);
  } else {
    convert_loop<Bits, Kind, 4>(in, out, pixels);
  }
}

template <int Bits>
void convert_kind(const unsigned char* in, PixelKind kind, unsigned char* out, int out_channels,
                  size_t pixels) {
  // There is no default: a kind not listed would leave the output unwritten.
  switch (kind) {
    case PIXELS_GREY:
      convert_to<Bits, PIXELS_GREY>(in, out, out_channels, pixels);
      break;
    case PIXELS_GREY_ALPHA:
      convert_to<Bits, PIXELS_GREY_ALPHA>(in, out, out_channels, pixels);
      break;
    case PIXELS_RGB:
      convert_to<Bits, PIXELS_RGB>(in, out, out_channels, pixels);
      break;
    case PIXELS_RGBA:
      convert_to<Bits, PIXELS_RGBA>(in, out, out_channels, pixels);
      break;
    case PIXELS_CMYK_INVERTED:
      convert_to<Bits, PIXELS_CMYK_INVERTED>(in, out, out_channels, pixels);
      break;
    case PIXELS_CMYK:
      convert_to<Bits, PIXELS_CMYK>(in, out, out_channels, pixels);
      break;
  }
}

}  // namespace

// Depth, kind and output channels are each chosen once here and below, so the pixel loop is
// compiled per combination and tests none of them at run time. Any depth other than 16 is read as
// 8 bits. out must have room for pixels * out_channels bytes.
void convert_pixels(const unsigned char* in, PixelLayout layout, unsigned char* out,
                    int out_channels, size_t pixels) {
  if (layout.bits == 16) {
    convert_kind<16>(in, layout.kind, out, out_channels, pixels);
  } else {
    convert_kind<8>(in, layout.kind, out, out_channels, pixels);
  }
}

// in holds two bytes for each sample. Going forward, byte i is written only after bytes 2i and 2i
// + 1 are read, so out may be the same buffer as in.
void samples_to_8_bits(const unsigned char* in, unsigned char* out, size_t samples) {
  for (size_t i = 0; i < samples; ++i) out[i] = static_cast<unsigned char>(sample16(in + 2 * i));
}

void premultiply_rgba(unsigned char* pixels, size_t count) {
  for (size_t i = 0; i < count; ++i, pixels += 4) {
    unsigned a = pixels[3];
    // Full alpha would give every colour back unchanged, so skipping it only saves work.
    if (a == 255) continue;
    // Rounded to nearest: 200 at alpha 128 gives 25727 / 255 = 100. Alpha 0 turns the colour to 0,
    // which cannot be undone.
    for (int c = 0; c < 3; ++c) pixels[c] = static_cast<unsigned char>((pixels[c] * a + 127u) / 255u);
  }
}

// Reverses premultiply_rgba only approximately, because the 8-bit product has lost precision: 100
// at alpha 128 comes back as 25564 / 128 = 199, not 200.
void unpremultiply_rgba(unsigned char* pixels, size_t count) {
  for (size_t i = 0; i < count; ++i, pixels += 4) {
    unsigned a = pixels[3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      // Zero alpha must be caught before the division; a / 2 rounds to nearest.
      unsigned v = a == 0 ? 0 : (pixels[c] * 255u + a / 2) / a;
      // A colour above its alpha, which premultiplying never yields, would pass 255 and wrap in
      // the cast: 200 at alpha 100 gives 510.
      pixels[c] = static_cast<unsigned char>(v > 255 ? 255 : v);
    }
  }
}
