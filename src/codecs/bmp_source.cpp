// BMP as a row source: a small reader of Windows and OS/2 bitmaps, every size checked before use.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/alloc.h"
#include "codecs/row_source.h"

namespace {

// A bitmap that arrives through a pipe is read whole first (rows may run
// bottom-up, and the profile may lie past them): at most this many bytes.
const size_t kStreamLimit = (size_t(1) << 30) + (size_t(1) << 26);
// RLE runs give at most 255 pixels per two bytes, but delta and
// end-of-bitmap codes leave pixels unwritten at no cost: past this many
// pixels an RLE bitmap may claim at most kRlePixelsPerByte per byte of its
// file, or it is out of all proportion to it.
const uint64_t kRleFreePixels = uint64_t(1) << 24;
const uint64_t kRlePixelsPerByte = 256;
// The largest embedded ICC profile taken.
const uint32_t kMaxProfileBytes = 64u << 20;

enum Compression {
  BI_RGB = 0,
  BI_RLE8 = 1,
  BI_RLE4 = 2,
  BI_BITFIELDS = 3,
  BI_JPEG = 4,
  BI_PNG = 5,
  BI_ALPHABITFIELDS = 6,
};

const uint32_t kProfileEmbedded = 0x4D424544;  // 'MBED'

// One channel of a bit-field pixel: mask, where its lowest bit is, and the
// 8-bit value of each masked value once it is cut to at most 8 bits.
struct Channel {
  uint32_t mask;
  int shift;     // to the mask's lowest bit
  int drop;      // further low bits dropped from fields wider than 8 bits
  unsigned char scale[256];
};

struct BmpState {
  // The file: in memory (from the first byte), or a regular file read at
  // offsets from `origin` without moving the caller's stream.
  const unsigned char* data;
  unsigned char* owned;  // `data`, when read whole from a stream
  int fd;
  int64_t origin;
  uint64_t size;

  uint32_t width, height;
  bool bottom_up;
  int bpp;
  uint32_t compression;
  uint64_t pixel_offset;
  uint64_t stride;       // bytes per stored row, padded to 4
  uint64_t row_bytes;    // bytes of pixels in a row
  bool alpha;
  unsigned char palette[256][3];
  Channel channels[4];   // red, green, blue, alpha
  unsigned char* row;    // one stored row (files) or the RLE indices (whole)
  unsigned char* indices;
  unsigned char* icc;
  uint32_t next_row;
};

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Copies n bytes at `offset` of the file, or returns false where the file
// ends first (or cannot be read).
bool fetch(const BmpState* st, uint64_t offset, unsigned char* to, size_t n) {
  if (offset > st->size || n > st->size - offset) return false;
  if (st->data != NULL) {
    memcpy(to, st->data + offset, n);
    return true;
  }
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(st->fd, to + got, n - got, static_cast<off_t>(st->origin + offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void make_channel(Channel* c, uint32_t mask) {
  c->mask = mask;
  c->shift = 0;
  c->drop = 0;
  if (mask == 0) {
    memset(c->scale, 0, sizeof c->scale);
    return;
  }
  c->shift = __builtin_ctz(mask);
  int bits = 32 - __builtin_clz(mask) - c->shift;
  if (bits > 8) {
    c->drop = bits - 8;
    bits = 8;
  }
  // A field of n bits is widened to 8 by repeating its bits from the top
  // (5 bits abcde give abcdeabc), so its largest value is 255.
  uint32_t top = (1u << bits) - 1;
  for (uint32_t v = 0; v < 256; ++v) {
    uint32_t x = v & top;
    uint32_t out = 0;
    int have = 0;
    while (have < 8) {
      out = (out << bits) | x;
      have += bits;
    }
    c->scale[v] = static_cast<unsigned char>(out >> (have - 8));
  }
}

unsigned char channel_value(const Channel& c, uint32_t pixel) {
  return c.scale[((pixel & c.mask) >> c.shift >> c.drop) & 0xff];
}

// One stored row of an uncompressed bitmap to RGB or RGBA.
void convert_row(const BmpState* st, const unsigned char* in, unsigned char* out) {
  uint32_t w = st->width;
  switch (st->bpp) {
    case 1:
    case 2:
    case 4:
    case 8: {
      int bits = st->bpp;
      int per_byte = 8 / bits;
      unsigned mask = (1u << bits) - 1;
      for (uint32_t x = 0; x < w; ++x, out += 3) {
        unsigned byte = in[x / per_byte];
        unsigned index = (byte >> (8 - bits * (static_cast<int>(x % per_byte) + 1))) & mask;
        memcpy(out, st->palette[index], 3);
      }
      break;
    }
    case 24:
      for (uint32_t x = 0; x < w; ++x, in += 3, out += 3) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
      }
      break;
    case 16:
    case 32: {
      int step = st->bpp / 8;
      for (uint32_t x = 0; x < w; ++x, in += step) {
        uint32_t pixel = step == 2 ? le16(in) : le32(in);
        *out++ = channel_value(st->channels[0], pixel);
        *out++ = channel_value(st->channels[1], pixel);
        *out++ = channel_value(st->channels[2], pixel);
        if (st->alpha) *out++ = channel_value(st->channels[3], pixel);
      }
      break;
    }
  }
}

// Decodes RLE8 or RLE4 data whole into one index per pixel, rows top to
// bottom. Pixels the codes skip (delta, end of line, end of bitmap) keep
// index 0; pixels past a row's end are dropped.
SourceStatus decode_rle(RowSource* s, BmpState* st, const unsigned char* p, size_t n) {
  bool four = st->compression == BI_RLE4;
  uint32_t x = 0, r = 0;  // r counts stored rows, in file order
  size_t i = 0;
  unsigned char* row = NULL;
  uint64_t w = st->width;
  for (;;) {
    if (r >= st->height) return SOURCE_OK;
    row = st->indices + (st->bottom_up ? st->height - 1 - r : r) * w;
    if (n - i < 2) {
      // Data that stops after a whole last row is taken as ended.
      if (r == st->height - 1 && x == 0) return SOURCE_OK;
      return source_fail(s, "RLE data cut short");
    }
    unsigned count = p[i], value = p[i + 1];
    i += 2;
    if (count > 0) {
      for (unsigned k = 0; k < count && x < w; ++k, ++x) {
        row[x] = four ? static_cast<unsigned char>((k & 1) ? value & 15 : value >> 4)
                      : static_cast<unsigned char>(value);
      }
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++r;
    } else if (value == 1) {  // end of bitmap
      return SOURCE_OK;
    } else if (value == 2) {  // delta: right, then down
      if (n - i < 2) return source_fail(s, "RLE data cut short");
      x += p[i];
      r += p[i + 1];
      i += 2;
      if (x > w) x = static_cast<uint32_t>(w);
    } else {  // absolute: `value` pixels, padded to a 16-bit boundary
      size_t bytes = four ? (value + 1) / 2 : value;
      size_t padded = (bytes + 1) & ~static_cast<size_t>(1);
      if (n - i < bytes) return source_fail(s, "RLE data cut short");
      for (unsigned k = 0; k < value && x < w; ++k, ++x) {
        unsigned byte = p[i + (four ? k / 2 : k)];
        row[x] = four ? static_cast<unsigned char>((k & 1) ? byte & 15 : byte >> 4)
                      : static_cast<unsigned char>(byte);
      }
      i += padded < n - i ? padded : n - i;
    }
  }
}

SourceStatus hold_rle(RowSource* s, BmpState* st) {
  uint64_t pixels = static_cast<uint64_t>(st->width) * st->height;
  st->indices = static_cast<unsigned char*>(core_calloc(static_cast<size_t>(pixels), 1));
  if (st->indices == NULL) return SOURCE_NO_MEMORY;
  uint64_t n = st->size - st->pixel_offset;
  if (st->data != NULL) return decode_rle(s, st, st->data + st->pixel_offset, static_cast<size_t>(n));
  unsigned char* bytes = static_cast<unsigned char*>(core_malloc(n > 0 ? static_cast<size_t>(n) : 1));
  if (bytes == NULL) return SOURCE_NO_MEMORY;
  SourceStatus status = fetch(st, st->pixel_offset, bytes, static_cast<size_t>(n))
                            ? decode_rle(s, st, bytes, static_cast<size_t>(n))
                            : source_fail(s, "cannot read the pixel data");
  free(bytes);
  return status;
}

SourceStatus bmp_start(RowSource* s, uint32_t, uint32_t, uint32_t* width, uint32_t* height) {
  BmpState* st = static_cast<BmpState*>(s->state);
  *width = st->width;
  *height = st->height;
  return SOURCE_OK;
}

SourceStatus bmp_read(RowSource* s, unsigned char* const* rows, uint32_t count) {
  BmpState* st = static_cast<BmpState*>(s->state);
  if (count > st->height - st->next_row) return source_fail(s, "read past the last row");
  bool rle = st->compression == BI_RLE8 || st->compression == BI_RLE4;
  if (rle && st->indices == NULL) {
    SourceStatus status = hold_rle(s, st);
    if (status != SOURCE_OK) return status;
  }
  for (uint32_t i = 0; i < count; ++i, ++st->next_row) {
    uint32_t y = st->next_row;
    unsigned char* out = rows[i];
    if (rle) {
      const unsigned char* index = st->indices + static_cast<uint64_t>(y) * st->width;
      for (uint32_t x = 0; x < st->width; ++x, out += 3) memcpy(out, st->palette[index[x]], 3);
      continue;
    }
    uint64_t stored = st->bottom_up ? st->height - 1 - y : y;
    uint64_t offset = st->pixel_offset + stored * st->stride;
    // The last stored row may lack its padding, or its last bytes.
    uint64_t available = st->size - offset < st->row_bytes ? st->size - offset : st->row_bytes;
    const unsigned char* in;
    if (st->data != NULL && available == st->row_bytes) {
      in = st->data + offset;
    } else {
      memset(st->row, 0, static_cast<size_t>(st->row_bytes));
      if (!fetch(st, offset, st->row, static_cast<size_t>(available))) {
        return source_fail(s, "cannot read the pixel data");
      }
      in = st->row;
    }
    convert_row(st, in, out);
  }
  return SOURCE_OK;
}

SourceStatus bmp_finish(RowSource* s) { return SOURCE_OK; }

void bmp_close(RowSource* s) {
  BmpState* st = static_cast<BmpState*>(s->state);
  if (st == NULL) return;
  free(st->owned);
  free(st->row);
  free(st->indices);
  free(st->icc);
  free(st);
  s->state = NULL;
}

const RowSourceOps kBmpOps = {bmp_start, bmp_read, bmp_finish, bmp_close};

// Reads and checks the headers, the palette and the profile; leaves the
// pixels where they are.
SourceStatus read_header(RowSource* s, BmpState* st) {
  unsigned char h[14 + 124];
  memset(h, 0, sizeof h);
  if (!fetch(st, 0, h, 18)) return source_fail(s, "file header cut short");
  if (h[0] != 'B' || h[1] != 'M') return source_fail(s, "not a BMP file");
  uint64_t pixel_offset = le32(h + 10);
  uint32_t info_size = le32(h + 14);
  bool core = info_size == 12;
  if (!core && (info_size < 40 || info_size > 0xffffu)) return source_fail(s, "unknown info header size");
  uint32_t kept = info_size < 124 ? info_size : 124;
  if (!fetch(st, 14, h + 14, kept)) return source_fail(s, "info header cut short");
  int64_t width, height;
  uint32_t compression = BI_RGB, colors_used = 0;
  int bpp;
  if (core) {
    width = le16(h + 18);
    height = le16(h + 20);
    bpp = le16(h + 24);
  } else {
    width = static_cast<int32_t>(le32(h + 18));
    height = static_cast<int32_t>(le32(h + 22));
    bpp = le16(h + 28);
    compression = le32(h + 30);
    colors_used = le32(h + 46);
  }
  // OS/2 2.x headers (64 bytes) number their compressions otherwise.
  bool os2 = info_size == 64;
  if (width <= 0 || height == 0) return source_fail(s, "image of no size");
  st->bottom_up = height > 0;
  if (height < 0) height = -height;
  if (width > 0x7fffffff || height > 0x7fffffff) return source_fail(s, "image of no size");
  st->width = static_cast<uint32_t>(width);
  st->height = static_cast<uint32_t>(height);
  st->bpp = bpp;
  st->compression = compression;
  switch (compression) {
    case BI_RGB:
      if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
        return source_fail(s, "unsupported bit depth");
      }
      break;
    case BI_RLE8:
      if (bpp != 8) return source_fail(s, "RLE8 needs 8 bits per pixel");
      break;
    case BI_RLE4:
      if (bpp != 4) return source_fail(s, "RLE4 needs 4 bits per pixel");
      break;
    case BI_BITFIELDS:
    case BI_ALPHABITFIELDS:
      if (os2) return source_fail(s, "unsupported compression");
      if (bpp != 16 && bpp != 32) return source_fail(s, "bit fields need 16 or 32 bits per pixel");
      break;
    case BI_JPEG:
    case BI_PNG:
      return source_fail(s, "JPEG or PNG inside a BMP is not read");
    default:
      return source_fail(s, "unsupported compression");
  }
  // Bit fields: in the header from V2 (52 bytes) on, else just after it.
  uint64_t after = 14 + static_cast<uint64_t>(info_size);
  uint32_t masks[4] = {0, 0, 0, 0};
  if (compression == BI_BITFIELDS || compression == BI_ALPHABITFIELDS) {
    if (info_size >= 52) {
      masks[0] = le32(h + 54);
      masks[1] = le32(h + 58);
      masks[2] = le32(h + 62);
      if (info_size >= 56) masks[3] = le32(h + 66);
    } else {
      unsigned char m[16];
      size_t n = compression == BI_ALPHABITFIELDS ? 16 : 12;
      if (!fetch(st, after, m, n)) return source_fail(s, "bit fields cut short");
      for (size_t i = 0; i < n / 4; ++i) masks[i] = le32(m + 4 * i);
      after += n;
    }
  } else if (bpp == 16) {
    masks[0] = 0x7c00;
    masks[1] = 0x03e0;
    masks[2] = 0x001f;
  } else if (bpp == 32) {
    masks[0] = 0x00ff0000;
    masks[1] = 0x0000ff00;
    masks[2] = 0x000000ff;
  }
  for (int c = 0; c < 4; ++c) make_channel(&st->channels[c], masks[c]);
  st->alpha = masks[3] != 0;

  // The palette sits between the headers and the pixels.
  if (pixel_offset == 0) pixel_offset = after;
  if (pixel_offset < after) return source_fail(s, "pixel data overlaps the header");
  if (bpp <= 8) {
    uint32_t entry = core ? 3 : 4;
    uint64_t count = colors_used != 0 && colors_used < (1u << bpp) ? colors_used : (1u << bpp);
    uint64_t room = (pixel_offset - after) / entry;
    if (count > room) count = room;
    if (count == 0) return source_fail(s, "no colour table");
    unsigned char table[256 * 4];
    if (!fetch(st, after, table, static_cast<size_t>(count * entry))) {
      return source_fail(s, "colour table cut short");
    }
    // An index past the table takes its first colour, as ImageMagick reads it.
    for (uint32_t i = 0; i < 256; ++i) {
      const unsigned char* e = table + (i < count ? i : 0) * entry;
      st->palette[i][0] = e[2];
      st->palette[i][1] = e[1];
      st->palette[i][2] = e[0];
    }
  }
  st->pixel_offset = pixel_offset;

  uint64_t pixels = static_cast<uint64_t>(st->width) * st->height;
  st->row_bytes = (static_cast<uint64_t>(st->width) * bpp + 7) / 8;
  st->stride = (st->row_bytes + 3) & ~uint64_t(3);
  if (pixel_offset >= st->size) return source_fail(s, "no pixel data");
  uint64_t data_bytes = st->size - pixel_offset;
  if (compression == BI_RLE8 || compression == BI_RLE4) {
    if (pixels > kSourceMaxHeldPixels) return SOURCE_TOO_LARGE;
    if (pixels > kRleFreePixels && pixels / kRlePixelsPerByte > st->size) return SOURCE_TOO_LARGE;
  } else {
    // Every row must be in the file, but the last may lack its padding.
    uint64_t need = st->stride * (st->height - 1) + st->row_bytes;  // < 2^31 * 2^29
    if (need > data_bytes) return source_fail(s, "pixel data cut short");
    st->row = static_cast<unsigned char*>(core_malloc(static_cast<size_t>(st->row_bytes)));
    if (st->row == NULL) return SOURCE_NO_MEMORY;
  }

  // An embedded profile (V5): its offset counts from the info header.
  if (info_size >= 124 && le32(h + 14 + 56) == kProfileEmbedded) {
    uint64_t offset = 14 + static_cast<uint64_t>(le32(h + 14 + 112));
    uint32_t size = le32(h + 14 + 116);
    if (size > 0) {
      if (size > kMaxProfileBytes || offset > st->size || size > st->size - offset) {
        return source_fail(s, "embedded profile outside the file");
      }
      st->icc = static_cast<unsigned char*>(core_malloc(size));
      if (st->icc == NULL) return SOURCE_NO_MEMORY;
      if (!fetch(st, offset, st->icc, size)) return source_fail(s, "cannot read the embedded profile");
      s->header.icc = st->icc;
      s->header.icc_size = size;
    }
  }
  return SOURCE_OK;
}

SourceStatus bmp_open(const SourceInput* in, RowSource* out) {
  BmpState* st = static_cast<BmpState*>(core_calloc(1, sizeof(BmpState)));
  if (st == NULL) return SOURCE_NO_MEMORY;
  out->ops = &kBmpOps;
  out->state = st;
  memset(&out->header, 0, sizeof out->header);
  st->fd = -1;
  struct stat info;
  int fd = in->data == NULL && in->fp != NULL ? fileno(in->fp) : -1;
  long here = fd >= 0 ? ftell(in->fp) : -1;
  if (in->data != NULL) {
    st->data = in->data;
    st->size = in->size;
  } else if (fd >= 0 && here >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
             static_cast<uint64_t>(here) <= static_cast<uint64_t>(info.st_size)) {
    st->fd = fd;
    st->origin = here;
    st->size = static_cast<uint64_t>(info.st_size) - static_cast<uint64_t>(here);
  } else {
    const unsigned char* data = NULL;
    size_t size = 0;
    bool owned = false;
    SourceStatus status = source_read_all(in, kStreamLimit, &data, &size, &owned);
    if (status != SOURCE_OK) {
      bmp_close(out);
      return status == SOURCE_FAILED ? source_fail(out, "cannot read the file") : status;
    }
    st->data = data;
    st->owned = owned ? const_cast<unsigned char*>(data) : NULL;
    st->size = size;
  }
  SourceStatus status = read_header(out, st);
  if (status != SOURCE_OK) {
    bmp_close(out);
    return status;
  }
  SourceHeader& h = out->header;
  h.width = st->width;
  h.height = st->height;
  h.layout.kind = st->alpha ? PIXELS_RGBA : PIXELS_RGB;
  h.layout.bits = 8;
  h.premultiplied = false;
  h.orientation = 1;
  return SOURCE_OK;
}

bool bmp_matches(const unsigned char* head, size_t n) { return n >= 2 && head[0] == 'B' && head[1] == 'M'; }

}  // namespace

extern const ImageFormat kFormatBmp;
const ImageFormat kFormatBmp = {"bmp", bmp_matches, bmp_open};
