// The thumbnail road, in the order that keeps its cost with the output: the
// header (size, orientation, profile) once, the decoder's own shrink, rows
// streamed into the resampler, then the small image turned and colour-managed.
#include "road/thumbnail.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "color/color_manage.h"
#include "raster/convert.h"
#include "codecs/exif.h"
#include "codecs/icc_chunks.h"
#include "codecs/jpeg_loader.h"
#include "codecs/png_loader.h"
#include "raster/resize.h"

namespace {

const uint32_t kAntialias = 1;  // the filter table's index of the Lanczos kernel

// ---------------------------------------------------------------------------
// Sizes and orientation.

bool transposes(int orientation) { return orientation >= 5 && orientation <= 8; }

// The stored image (sw x sh) turned upright by EXIF orientation 2..8 into
// out (its upright size). For each upright pixel (X, Y), the stored one:
//   2 mirrored:        (sw-1-X, Y)      6 turned 90 clockwise:   (Y, sh-1-X)
//   3 turned 180:      (sw-1-X, sh-1-Y) 7 transverse:            (sw-1-Y, sh-1-X)
//   4 flipped:         (X, sh-1-Y)      8 turned 90 anticlockwise: (sw-1-Y, X)
//   5 transposed:      (Y, X)
void turn_upright(const unsigned char* in, uint32_t sw, uint32_t sh, int bpp, int orientation,
                  unsigned char* out) {
  const bool swap = transposes(orientation);
  const uint32_t tw = swap ? sh : sw, th = swap ? sw : sh;
  const size_t in_row = static_cast<size_t>(sw) * bpp;
  for (uint32_t y_out = 0; y_out < th; ++y_out) {
    unsigned char* o = out + static_cast<size_t>(y_out) * tw * bpp;
    for (uint32_t x_out = 0; x_out < tw; ++x_out, o += bpp) {
      uint32_t x = 0, y = 0;
      switch (orientation) {
        case 2: x = sw - 1 - x_out; y = y_out; break;
        case 3: x = sw - 1 - x_out; y = sh - 1 - y_out; break;
        case 4: x = x_out; y = sh - 1 - y_out; break;
        case 5: x = y_out; y = x_out; break;
        case 6: x = y_out; y = sh - 1 - x_out; break;
        case 7: x = sw - 1 - y_out; y = sh - 1 - x_out; break;
        default: x = sw - 1 - y_out; y = x_out; break;  // 8
      }
      memcpy(o, in + y * in_row + static_cast<size_t>(x) * bpp, static_cast<size_t>(bpp));
    }
  }
}

// The output of one road before and after turning upright.
struct Plan {
  int orientation;
  uint32_t stored_width;   // the output size in the stored orientation
  uint32_t stored_height;
  uint32_t width;          // upright
  uint32_t height;
};

Plan plan_size(uint32_t width, uint32_t height, int orientation, uint32_t box_width,
               uint32_t box_height) {
  Plan p;
  p.orientation = orientation;
  const bool swap = transposes(orientation);
  thumbnail_size(swap ? height : width, swap ? width : height, box_width, box_height, &p.width,
                 &p.height);
  p.stored_width = swap ? p.height : p.width;
  p.stored_height = swap ? p.width : p.height;
  return p;
}

// A block for w x h pixels of bpp bytes; null when it cannot be had.
unsigned char* pixel_block(uint32_t w, uint32_t h, int bpp, size_t* size) {
  if (!checked_mul(static_cast<size_t>(w) * static_cast<size_t>(bpp), h, size)) return NULL;
  return static_cast<unsigned char*>(core_malloc(*size ? *size : 1));
}

// Turns the road's block upright (a new block for orientations 2..8) and
// hands it out. False when memory runs out; the block is freed then.
bool finish_image(unsigned char* block, const Plan& p, int bpp, ThumbnailImage* out) {
  size_t size = 0;
  if (p.orientation >= 2 && p.orientation <= 8) {
    unsigned char* turned = pixel_block(p.width, p.height, bpp, &size);
    if (turned == NULL) {
      free(block);
      return false;
    }
    turn_upright(block, p.stored_width, p.stored_height, bpp, p.orientation, turned);
    free(block);
    block = turned;
  }
  out->data = block;
  out->data_size = static_cast<size_t>(p.width) * p.height * bpp;
  out->width = p.width;
  out->height = p.height;
  out->channels = bpp;
  return true;
}

// Runs a transform over the block in place (no output pixel is larger than
// its input pixel). Frees the transform.
void run_transform(ColorTransform* t, unsigned char* block, size_t pixels) {
  color_transform_pixels(t, block, block, pixels);
  color_transform_free(t);
}

ColorLayout layout_of_channels(int channels) {
  PixelKind kind = PIXELS_RGBA;
  pixel_kind_of_mode_channels(channels, &kind);
  return pixel_format(kind).color;
}

// ---------------------------------------------------------------------------
// JPEG.

struct JpegFill {
  JpegRowReader* reader;
  JpegLoadStatus status;
};

bool fill_from_jpeg(void* context, unsigned char* const* rows, uint32_t count) {
  JpegFill* f = static_cast<JpegFill*>(context);
  f->status = jpeg_rows_read(f->reader, rows, count);
  return f->status == JPEG_LOAD_OK;
}

// The Orientation of the first EXIF APP1 marker (1 without one).
int jpeg_orientation(const JpegHeader& h) {
  for (size_t i = 0; i < h.marker_count; ++i) {
    const JpegMarker& m = h.markers[i];
    if (m.code == 0xE1 && m.size >= 6 && memcmp(m.data, "Exif\0\0", 6) == 0) {
      return exif_orientation(m.data, m.size, true);
    }
  }
  return 1;
}

// The ICC profile of the APP2 markers, core_malloc'd; null when there is
// none or its pieces do not fit together. False when memory ran out.
bool jpeg_profile(const JpegHeader& h, unsigned char** icc, size_t* icc_size) {
  *icc = NULL;
  *icc_size = 0;
  size_t n = 0;
  for (size_t i = 0; i < h.marker_count; ++i) n += h.markers[i].code == 0xE2;
  if (n == 0) return true;
  size_t bytes = 0;
  if (!checked_mul(n, sizeof(IccPiece), &bytes)) return false;
  IccPiece* pieces = static_cast<IccPiece*>(core_malloc(bytes));
  if (pieces == NULL) return false;
  n = 0;
  for (size_t i = 0; i < h.marker_count; ++i) {
    if (h.markers[i].code != 0xE2) continue;
    pieces[n].data = h.markers[i].data;
    pieces[n].size = h.markers[i].size;
    ++n;
  }
  bool no_memory = false;
  if (!icc_assemble(pieces, n, icc, icc_size, &no_memory)) {
    *icc = NULL;
    *icc_size = 0;
  }
  free(pieces);
  return !no_memory;
}

// The pixels of the reader, started at the chosen scale, into a new block of
// the plan's stored size: straight when the decoded size is that size,
// through the resampler otherwise. Then the rest of the file is read.
JpegLoadStatus jpeg_pixels(JpegRowReader* r, const Plan& p, int bpp, unsigned char** block) {
  // The largest reduction whose decoded size still covers the output.
  int scale = 8;
  for (int num = 1; num < 8; num *= 2) {
    unsigned w = 0, h = 0;
    JpegLoadStatus s = jpeg_rows_scaled_size(r, num, &w, &h);
    if (s != JPEG_LOAD_OK) return s;
    if (w >= p.stored_width && h >= p.stored_height) {
      scale = num;
      break;
    }
  }
  unsigned dw = 0, dh = 0;
  JpegLoadStatus status = jpeg_rows_start(r, scale, &dw, &dh);
  if (status != JPEG_LOAD_OK) return status;
  size_t size = 0;
  unsigned char* out = pixel_block(p.stored_width, p.stored_height, bpp, &size);
  if (out == NULL) return JPEG_LOAD_NO_MEMORY;
  JpegFill fill = {r, JPEG_LOAD_OK};
  if (dw == p.stored_width && dh == p.stored_height) {
    const size_t row = static_cast<size_t>(dw) * bpp;
    for (uint32_t y = 0; y < dh && fill.status == JPEG_LOAD_OK; ++y) {
      unsigned char* rows[1] = {out + y * row};
      fill_from_jpeg(&fill, rows, 1);
    }
  } else {
    ResizeRowsStatus rs = resize_rows(bpp, dw, dh, fill_from_jpeg, &fill, p.stored_width,
                                      p.stored_height, kAntialias, out);
    if (rs == RESIZE_ROWS_NO_MEMORY) fill.status = JPEG_LOAD_NO_MEMORY;
  }
  if (fill.status == JPEG_LOAD_OK) fill.status = jpeg_rows_finish(r);
  if (fill.status != JPEG_LOAD_OK) {
    free(out);
    return fill.status;
  }
  *block = out;
  return JPEG_LOAD_OK;
}

// CMYK (4 samples a pixel) to RGB in place: through the profile when one
// converts, else by the inverted-CMYK formula, plain samples inverted first.
void cmyk_to_rgb(unsigned char* block, size_t pixels, bool inverted, const unsigned char* icc,
                 size_t icc_size, bool* no_memory) {
  ColorTransform* t = NULL;
  ColorLayout out_layout = COLOR_RGB;
  if (icc != NULL) {
    ColorPrepare prep = color_transform_from_icc(
        icc, icc_size, inverted ? COLOR_CMYK_INVERTED : COLOR_CMYK, &t, &out_layout, pixels);
    if (prep == COLOR_NO_MEMORY) {
      *no_memory = true;
      return;
    }
    if (prep == COLOR_TRANSFORM_READY) {
      run_transform(t, block, pixels);
      return;
    }
  }
  if (!inverted) {
    for (size_t i = 0; i < pixels * 4; ++i) block[i] = static_cast<unsigned char>(255 - block[i]);
  }
  PixelLayout layout = {PIXELS_CMYK_INVERTED, 8};
  convert_pixels(block, layout, block, 3, pixels);
}

ThumbnailStatus jpeg_road(FILE* fp, uint32_t box_width, uint32_t box_height,
                          ThumbnailImage* out, int* codec_status) {
  JpegRowReader* r = NULL;
  JpegHeader h = {};
  JpegLoadStatus status = jpeg_rows_open(fp, &r, &h);
  if (status == JPEG_LOAD_OK && h.components == 0) status = JPEG_LOAD_DECODE_FAILED;
  unsigned char* icc = NULL;
  size_t icc_size = 0;
  if (status == JPEG_LOAD_OK && !jpeg_profile(h, &icc, &icc_size)) status = JPEG_LOAD_NO_MEMORY;
  Plan p = {};
  unsigned char* block = NULL;
  if (status == JPEG_LOAD_OK) {
    p = plan_size(h.width, h.height, jpeg_orientation(h), box_width, box_height);
    status = jpeg_pixels(r, p, h.components, &block);
  }
  const int components = status == JPEG_LOAD_OK ? h.components : 0;
  const bool inverted = h.inverted;
  jpeg_rows_close(r);  // the markers go with it; the profile is our own copy
  if (status != JPEG_LOAD_OK) {
    free(icc);
    if (status == JPEG_LOAD_NO_MEMORY) return THUMBNAIL_NO_MEMORY;
    *codec_status = status;
    return THUMBNAIL_JPEG_FAILED;
  }

  // Colour on the small image, before it is turned (the same pixels either way).
  const size_t pixels = static_cast<size_t>(p.stored_width) * p.stored_height;
  bool no_memory = false;
  int bpp = components;
  if (components == 4) {
    cmyk_to_rgb(block, pixels, inverted, icc, icc_size, &no_memory);
    bpp = 3;
  } else if (icc != NULL) {
    ColorTransform* t = NULL;
    ColorLayout out_layout = COLOR_RGB;
    ColorPrepare prep = color_transform_from_icc(icc, icc_size, layout_of_channels(components),
                                                 &t, &out_layout, pixels);
    if (prep == COLOR_TRANSFORM_READY) run_transform(t, block, pixels);
    no_memory = prep == COLOR_NO_MEMORY;
  }
  free(icc);
  if (no_memory) {
    free(block);
    return THUMBNAIL_NO_MEMORY;
  }
  return finish_image(block, p, bpp, out) ? THUMBNAIL_OK : THUMBNAIL_NO_MEMORY;
}

// ---------------------------------------------------------------------------
// PNG.

struct PngFill {
  PngRowReader* reader;
  PngLoadStatus status;
  PixelLayout layout;
  bool as_delivered;       // rows come as the output wants them
  unsigned char* scratch;  // one delivered row, when they do not
  uint32_t width;
  int channels;
  bool premultiply;
};

bool fill_from_png(void* context, unsigned char* const* rows, uint32_t count) {
  PngFill* f = static_cast<PngFill*>(context);
  for (uint32_t i = 0; i < count && f->status == PNG_LOAD_OK; ++i) {
    if (f->as_delivered) {
      f->status = png_rows_read(f->reader, rows + i, 1);
    } else {
      f->status = png_rows_read(f->reader, &f->scratch, 1);
      if (f->status == PNG_LOAD_OK) {
        convert_pixels(f->scratch, f->layout, rows[i], f->channels, f->width);
      }
    }
    if (f->status == PNG_LOAD_OK && f->premultiply) premultiply_rgba(rows[i], f->width);
  }
  return f->status == PNG_LOAD_OK;
}

// The delivered layout's kind; false for one libpng should never deliver.
bool png_kind(const PngHeader& h, PixelKind* kind) {
  if (h.bit_depth != 8 && h.bit_depth != 16) return false;
  return pixel_kind_of_png(h.color_type, h.channels, kind);
}

// The transform the PNG's colour chunks ask for, for pixels of layout `in`:
// none for an sRGB chunk or no colour chunk at all; the iCCP profile; else
// gAMA with cHRM (or sRGB's primaries).
ColorPrepare png_transform(const PngHeader& h, ColorLayout in, size_t pixels, ColorTransform** t) {
  ColorLayout out_layout = COLOR_RGB;
  if (h.srgb) return COLOR_NOTHING_TO_DO;
  if (h.icc != NULL) return color_transform_from_icc(h.icc, h.icc_size, in, t, &out_layout, pixels);
  if (!h.has_gamma) return COLOR_NOTHING_TO_DO;
  ColorChromaticities c;
  const ColorChromaticities* chrm = NULL;
  if (h.has_chrm) {
    c = {h.chrm[0], h.chrm[1], h.chrm[2], h.chrm[3], h.chrm[4], h.chrm[5], h.chrm[6], h.chrm[7]};
    chrm = &c;
  }
  return color_transform_from_gamma(h.gamma, chrm, in, t, &out_layout, pixels);
}

// Grey with alpha was widened to RGBA for the resampler; a grey profile (or
// gAMA) applies to its grey, so the transform runs on the grey and alpha
// packed back together, then the grey is spread again. In place: a pixel's
// packed pair never lies past the pixel itself.
void run_grey_alpha_transform(ColorTransform* t, unsigned char* rgba, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    rgba[2 * i] = rgba[4 * i];
    rgba[2 * i + 1] = rgba[4 * i + 3];
  }
  color_transform_pixels(t, rgba, rgba, pixels);
  color_transform_free(t);
  for (size_t i = pixels; i-- > 0;) {
    unsigned char g = rgba[2 * i], a = rgba[2 * i + 1];
    rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = g;
    rgba[4 * i + 3] = a;
  }
}

PngLoadStatus png_pixels(PngRowReader* r, const PngHeader& h, PixelKind kind, const Plan& p,
                         int channels, unsigned char** block) {
  size_t size = 0;
  unsigned char* out = pixel_block(p.stored_width, p.stored_height, channels, &size);
  if (out == NULL) return PNG_LOAD_NO_MEMORY;
  PngFill fill;
  fill.reader = r;
  fill.status = PNG_LOAD_OK;
  fill.layout.kind = kind;
  fill.layout.bits = h.bit_depth;
  fill.as_delivered = h.bit_depth == 8 && pixel_kind_channels(kind) == channels;
  fill.scratch = NULL;
  fill.width = h.width;
  fill.channels = channels;
  const bool kept = p.stored_width == h.width && p.stored_height == h.height;
  fill.premultiply = channels == 4 && !kept;
  if (!fill.as_delivered) {
    size_t row = 0;
    if (!checked_mul(static_cast<size_t>(h.width), static_cast<size_t>(pixel_layout_bytes(fill.layout)), &row) ||
        (fill.scratch = static_cast<unsigned char*>(core_malloc(row))) == NULL) {
      free(out);
      return PNG_LOAD_NO_MEMORY;
    }
  }
  if (kept) {
    const size_t row = static_cast<size_t>(h.width) * channels;
    for (uint32_t y = 0; y < h.height && fill.status == PNG_LOAD_OK; ++y) {
      unsigned char* rows[1] = {out + y * row};
      fill_from_png(&fill, rows, 1);
    }
  } else {
    ResizeRowsStatus rs = resize_rows(channels, h.width, h.height, fill_from_png, &fill,
                                      p.stored_width, p.stored_height, kAntialias, out);
    if (rs == RESIZE_ROWS_NO_MEMORY) fill.status = PNG_LOAD_NO_MEMORY;
    if (fill.status == PNG_LOAD_OK && channels == 4) {
      unpremultiply_rgba(out, static_cast<size_t>(p.stored_width) * p.stored_height);
    }
  }
  free(fill.scratch);
  if (fill.status == PNG_LOAD_OK) fill.status = png_rows_finish(r);
  if (fill.status != PNG_LOAD_OK) {
    free(out);
    return fill.status;
  }
  *block = out;
  return PNG_LOAD_OK;
}

ThumbnailStatus png_road(FILE* fp, uint32_t box_width, uint32_t box_height, ThumbnailImage* out,
                         int* codec_status) {
  PngRowReader* r = NULL;
  PngHeader h = {};
  PngLoadStatus status = png_rows_open(fp, &r, &h);
  PixelKind kind = PIXELS_RGB;
  if (status == PNG_LOAD_OK && !png_kind(h, &kind)) status = PNG_LOAD_LIBPNG_ERROR;
  const int channels = pixel_format(kind).shown_channels;
  Plan p = {};
  unsigned char* block = NULL;
  ColorTransform* t = NULL;
  ColorPrepare prep = COLOR_NOTHING_TO_DO;
  if (status == PNG_LOAD_OK) {
    int orientation = h.exif != NULL ? exif_orientation(h.exif, h.exif_size, false) : 1;
    p = plan_size(h.width, h.height, orientation, box_width, box_height);
    status = png_pixels(r, h, kind, p, channels, &block);
  }
  // The profile belongs to the reader: the transform is made before it goes.
  const bool grey_alpha = kind == PIXELS_GREY_ALPHA;
  const size_t pixels = static_cast<size_t>(p.stored_width) * p.stored_height;
  if (status == PNG_LOAD_OK) {
    ColorLayout in = grey_alpha ? COLOR_GREY_ALPHA : layout_of_channels(channels);
    prep = png_transform(h, in, pixels, &t);
    if (prep == COLOR_NO_MEMORY) status = PNG_LOAD_NO_MEMORY;
  }
  png_rows_close(r);
  if (status != PNG_LOAD_OK) {
    free(block);
    if (status == PNG_LOAD_NO_MEMORY) return THUMBNAIL_NO_MEMORY;
    *codec_status = status;
    return THUMBNAIL_PNG_FAILED;
  }
  if (prep == COLOR_TRANSFORM_READY && grey_alpha) {
    run_grey_alpha_transform(t, block, pixels);
  } else if (prep == COLOR_TRANSFORM_READY) {
    run_transform(t, block, pixels);
  }
  return finish_image(block, p, channels, out) ? THUMBNAIL_OK : THUMBNAIL_NO_MEMORY;
}

}  // namespace

void thumbnail_size(uint32_t width, uint32_t height, uint32_t box_width, uint32_t box_height,
                    uint32_t* out_width, uint32_t* out_height) {
  if (width <= box_width && height <= box_height) {
    *out_width = width;
    *out_height = height;
    return;
  }
  const uint64_t w = width, h = height, bw = box_width, bh = box_height;
  if (bw * h <= bh * w) {
    uint64_t side = (2 * h * bw + w) / (2 * w);
    *out_width = box_width;
    *out_height = static_cast<uint32_t>(side < 1 ? 1 : side);
  } else {
    uint64_t side = (2 * w * bh + h) / (2 * h);
    *out_width = static_cast<uint32_t>(side < 1 ? 1 : side);
    *out_height = box_height;
  }
}

ThumbnailStatus thumbnail_file(const char* path, uint32_t box_width, uint32_t box_height,
                               ThumbnailImage* out, int* codec_status) {
  FILE* fp = fopen(path, "rb");
  if (fp == NULL) return THUMBNAIL_OPEN_FAILED;
  unsigned char head[8];
  size_t got = fread(head, 1, sizeof head, fp);
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const bool jpeg = got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
  const bool png = got == 8 && memcmp(head, kPng, 8) == 0;
  ThumbnailStatus status = THUMBNAIL_UNKNOWN_FORMAT;
  if ((jpeg || png) && fseek(fp, 0, SEEK_SET) != 0) {
    // A stream that cannot go back (a pipe) has lost its first bytes.
    *codec_status = jpeg ? static_cast<int>(JPEG_LOAD_DECODE_FAILED)
                         : static_cast<int>(PNG_LOAD_LIBPNG_ERROR);
    status = jpeg ? THUMBNAIL_JPEG_FAILED : THUMBNAIL_PNG_FAILED;
  } else if (jpeg) {
    status = jpeg_road(fp, box_width, box_height, out, codec_status);
  } else if (png) {
    status = png_road(fp, box_width, box_height, out, codec_status);
  }
  fclose(fp);
  return status;
}
