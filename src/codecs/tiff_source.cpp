// TIFF as a row source: the first page through libtiff, a scanline, a strip or a row of tiles at a time.
#include "codecs/tiff_source.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include "base/alloc.h"

namespace {

// A TIFF read from a pipe is read whole first (libtiff seeks); at most this much.
const size_t kMaxTiffStreamBytes = size_t(1) << 30;
// No single block libtiff allocates for one file may be larger.
const tmsize_t kTiffMaxSingleAlloc = tmsize_t(256) << 20;

// How the rows come out of libtiff.
enum TiffRoad {
  ROAD_SCANLINES,  // strips, samples interleaved: one row at a time
  ROAD_STRIPS,     // strips, one plane a sample: a strip of every plane at a time
  ROAD_TILES,      // tiles: one row of tiles (of every plane) at a time
  ROAD_RGBA,       // libtiff's RGBA interface, a strip or a row of tiles at a time
};

const int kMaxPlanes = 5;  // colour samples and alpha

struct TiffState {
  RowSource* owner;  // where warnings go; set by every call
  // The input: memory (data), or a regular file read with pread (fd).
  const unsigned char* data;
  bool data_owned;
  int fd;
  uint64_t base;  // the file offset of the TIFF's first byte
  uint64_t size;
  uint64_t pos;
  TIFF* tif;
  char error[kSourceTextSize];
  bool has_error;

  TiffRoad road;
  uint32_t width, height;
  uint16_t bps, spp;
  int colour;           // colour samples: 1 grey or palette, 3 RGB, 4 CMYK
  int alpha;            // index of the alpha sample, or -1
  bool invert;          // min-is-white grey
  bool palette;
  uint16_t *cmap_r, *cmap_g, *cmap_b;
  bool cmap_16bit;      // entries 0..65535 (else an old writer's 0..255)
  int out_channels;
  int out_bits;         // 8 or 16
  bool separate;
  int planes;           // planes read: 1, or the samples read when separate
  int plane_sample[kMaxPlanes];  // which sample each read plane holds

  // The band of rows held: rows [band_first, band_first + band_rows).
  uint32_t band_height;      // rows a full band has
  size_t plane_row_bytes;    // bytes of one row of one plane in the band
  unsigned char* band[kMaxPlanes];
  uint32_t band_first, band_rows;
  unsigned char* tile;       // one tile, for ROAD_TILES
  uint32_t tile_w, tile_h;
  TIFFRGBAImage rgba;
  bool rgba_begun;
  uint32_t* raster;          // ROAD_RGBA's band
  bool started;
  uint32_t next_row;
};

// libtiff's messages, caught per file (the handlers come with the open
// options, so no process-wide handler is touched): the first error is the
// reason, warnings are kept as warnings.
void format_message(char* to, const char* module, const char* fmt, va_list ap) {
  int n = 0;
  if (module != NULL && module[0] != '\0') n = snprintf(to, kSourceTextSize, "%s: ", module);
  if (n < 0 || n >= kSourceTextSize) n = 0;
  vsnprintf(to + n, kSourceTextSize - n, fmt, ap);
}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  TiffState* st = static_cast<TiffState*>(user);
  if (!st->has_error) {
    format_message(st->error, module, fmt, ap);
    st->has_error = true;
  }
  return 1;
}

int on_warning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  TiffState* st = static_cast<TiffState*>(user);
  char text[kSourceTextSize];
  format_message(text, module, fmt, ap);
  if (st->owner != NULL) source_warn(st->owner, text);
  return 1;
}

SourceStatus fail(RowSource* s, TiffState* st, const char* otherwise) {
  return source_fail(s, st->has_error ? st->error : otherwise);
}

tmsize_t input_read(thandle_t h, void* buf, tmsize_t n) {
  TiffState* st = static_cast<TiffState*>(h);
  if (n <= 0 || st->pos >= st->size) return 0;
  uint64_t left = st->size - st->pos;
  size_t want = static_cast<uint64_t>(n) < left ? static_cast<size_t>(n) : static_cast<size_t>(left);
  if (st->data != NULL) {
    memcpy(buf, st->data + st->pos, want);
    st->pos += want;
    return static_cast<tmsize_t>(want);
  }
  size_t got = 0;
  while (got < want) {
    ssize_t r = pread(st->fd, static_cast<char*>(buf) + got, want - got,
                      static_cast<off_t>(st->base + st->pos + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  st->pos += got;
  return static_cast<tmsize_t>(got);
}

tmsize_t input_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t input_seek(thandle_t h, toff_t off, int whence) {
  TiffState* st = static_cast<TiffState*>(h);
  uint64_t from = whence == SEEK_CUR ? st->pos : whence == SEEK_END ? st->size : 0;
  st->pos = from + off;  // libtiff passes negative offsets as wrapped unsigned values
  return st->pos;
}

int input_close(thandle_t) { return 0; }

toff_t input_size(thandle_t h) { return static_cast<TiffState*>(h)->size; }

// Memory is mapped as it is, so libtiff decodes strips in place.
int input_map(thandle_t h, void** base, toff_t* size) {
  TiffState* st = static_cast<TiffState*>(h);
  if (st->data == NULL) return 0;
  *base = const_cast<unsigned char*>(st->data);
  *size = st->size;
  return 1;
}

void input_unmap(thandle_t, void*, toff_t) {}

void release(TiffState* st) {
  if (st->rgba_begun) TIFFRGBAImageEnd(&st->rgba);
  if (st->tif != NULL) TIFFClose(st->tif);
  for (int p = 0; p < kMaxPlanes; ++p) free(st->band[p]);
  free(st->tile);
  free(st->raster);
  if (st->data_owned) free(const_cast<unsigned char*>(st->data));
  free(st);
}

// One sample of a row as stored (libtiff gives 16-bit samples in the
// machine's order and packs low depths from the most significant bit).
inline uint32_t sample_at(const unsigned char* row, size_t index, int bps) {
  switch (bps) {
    case 8: return row[index];
    case 16: {
      uint16_t v;
      memcpy(&v, row + 2 * index, 2);
      return v;
    }
    default: {
      size_t bit = index * bps;
      return (row[bit >> 3] >> (8 - bps - (bit & 7))) & ((1u << bps) - 1);
    }
  }
}

// libtiff's own reading of a colour map entry: 16-bit, unless every entry of
// the map is below 256 (an old writer's 8-bit map).
inline unsigned char cmap_value(const TiffState* st, uint16_t v) {
  return static_cast<unsigned char>(st->cmap_16bit ? v >> 8 : v);
}

// Turns row y of the band into the delivered layout.
void convert_row(const TiffState* st, uint32_t y, unsigned char* out) {
  const unsigned char* planes[kMaxPlanes];
  size_t offset = static_cast<size_t>(y - st->band_first) * st->plane_row_bytes;
  for (int p = 0; p < st->planes; ++p) planes[p] = st->band[p] + offset;
  uint32_t w = st->width;
  int bps = st->bps;
  if (st->palette) {
    uint32_t entries = 1u << bps;
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t i = sample_at(planes[0], st->separate ? x : static_cast<size_t>(x) * st->spp, bps);
      if (i >= entries) i = 0;
      out[3 * x] = cmap_value(st, st->cmap_r[i]);
      out[3 * x + 1] = cmap_value(st, st->cmap_g[i]);
      out[3 * x + 2] = cmap_value(st, st->cmap_b[i]);
    }
    return;
  }
  int n = st->out_channels;
  // Interleaved 8-bit samples already in the delivered order.
  if (!st->separate && bps == 8 && !st->invert && st->spp == n) {
    memcpy(out, planes[0], static_cast<size_t>(w) * n);
    return;
  }
  // Where each delivered channel comes from: plane and sample within it.
  int plane_of[kMaxPlanes], sample_of[kMaxPlanes];
  bool inverted[kMaxPlanes];
  for (int c = 0; c < n; ++c) {
    int sample = c < st->colour ? c : st->alpha;
    plane_of[c] = st->separate ? c : 0;
    sample_of[c] = st->separate ? 0 : sample;
    inverted[c] = st->invert && c < st->colour;
  }
  size_t step = st->separate ? 1 : st->spp;
  uint32_t most = (1u << bps) - 1;
  for (uint32_t x = 0; x < w; ++x) {
    for (int c = 0; c < n; ++c) {
      uint32_t v = sample_at(planes[plane_of[c]], x * step + sample_of[c], bps);
      if (bps == 16) {
        if (inverted[c]) v = 65535 - v;
        out[2 * c] = static_cast<unsigned char>(v >> 8);
        out[2 * c + 1] = static_cast<unsigned char>(v);
      } else {
        if (bps < 8) v = v * 255 / most;
        out[c] = static_cast<unsigned char>(inverted[c] ? 255 - v : v);
      }
    }
    out += n * (st->out_bits / 8);
  }
}

// Loads the band holding row y (its first row when bands are read in order).
SourceStatus load_band(RowSource* s, TiffState* st, uint32_t y) {
  uint32_t first = y - y % st->band_height;
  uint32_t rows = st->height - first < st->band_height ? st->height - first : st->band_height;
  switch (st->road) {
    case ROAD_SCANLINES:
      if (TIFFReadScanline(st->tif, st->band[0], y, 0) < 0) return fail(s, st, "read error");
      first = y;
      rows = 1;
      break;
    case ROAD_STRIPS: {
      for (int p = 0; p < st->planes; ++p) {
        uint32_t strip = TIFFComputeStrip(st->tif, first, static_cast<uint16_t>(st->plane_sample[p]));
        tmsize_t want = static_cast<tmsize_t>(rows * st->plane_row_bytes);
        if (TIFFReadEncodedStrip(st->tif, strip, st->band[p], want) < want) {
          return fail(s, st, "read error");
        }
      }
      break;
    }
    case ROAD_TILES: {
      size_t tile_row_bytes = static_cast<size_t>(TIFFTileRowSize(st->tif));
      for (int p = 0; p < st->planes; ++p) {
        for (uint32_t x = 0; x < st->width; x += st->tile_w) {
          if (TIFFReadTile(st->tif, st->tile, x, first, 0, static_cast<uint16_t>(st->plane_sample[p])) < 0) {
            return fail(s, st, "read error");
          }
          // The part of each tile row inside the image; tile widths are
          // multiples of 16, so every tile starts on a byte.
          size_t at = static_cast<size_t>(x / st->tile_w) * tile_row_bytes;
          size_t n = st->plane_row_bytes - at < tile_row_bytes ? st->plane_row_bytes - at : tile_row_bytes;
          for (uint32_t r = 0; r < rows; ++r) {
            memcpy(st->band[p] + r * st->plane_row_bytes + at, st->tile + r * tile_row_bytes, n);
          }
        }
      }
      break;
    }
    case ROAD_RGBA:
      st->rgba.row_offset = static_cast<int>(first);
      st->rgba.col_offset = 0;
      if (!TIFFRGBAImageGet(&st->rgba, st->raster, st->width, rows)) return fail(s, st, "read error");
      break;
  }
  st->band_first = first;
  st->band_rows = rows;
  return SOURCE_OK;
}

void rgba_row(const TiffState* st, uint32_t y, unsigned char* out) {
  const uint32_t* p = st->raster + static_cast<size_t>(y - st->band_first) * st->width;
  int n = st->out_channels;
  for (uint32_t x = 0; x < st->width; ++x) {
    uint32_t v = p[x];
    out[0] = static_cast<unsigned char>(TIFFGetR(v));
    out[1] = static_cast<unsigned char>(TIFFGetG(v));
    out[2] = static_cast<unsigned char>(TIFFGetB(v));
    if (n == 4) out[3] = static_cast<unsigned char>(TIFFGetA(v));
    out += n;
  }
}

SourceStatus tiff_start(RowSource* s, uint32_t, uint32_t, uint32_t* width, uint32_t* height) {
  TiffState* st = static_cast<TiffState*>(s->state);
  st->owner = s;
  if (st->started) return source_fail(s, "started twice");
  size_t bytes = 0;
  if (st->road == ROAD_RGBA) {
    if (!checked_mul(static_cast<size_t>(st->width) * st->band_height, sizeof(uint32_t), &bytes)) {
      return SOURCE_TOO_LARGE;
    }
    st->raster = static_cast<uint32_t*>(core_malloc(bytes));
    if (st->raster == NULL) return SOURCE_NO_MEMORY;
  } else {
    uint32_t rows = st->road == ROAD_SCANLINES ? 1 : st->band_height;
    size_t band_bytes = 0;
    if (!checked_mul(st->plane_row_bytes, rows, &band_bytes)) return SOURCE_TOO_LARGE;
    // libtiff's scanline reads write a whole stored row, all samples.
    if (st->road == ROAD_SCANLINES) {
      size_t line = static_cast<size_t>(TIFFScanlineSize(st->tif));
      if (line > band_bytes) band_bytes = line;
    }
    for (int p = 0; p < st->planes; ++p) {
      st->band[p] = static_cast<unsigned char*>(core_malloc(band_bytes));
      if (st->band[p] == NULL) return SOURCE_NO_MEMORY;
    }
    if (st->road == ROAD_TILES) {
      st->tile = static_cast<unsigned char*>(core_malloc(static_cast<size_t>(TIFFTileSize(st->tif))));
      if (st->tile == NULL) return SOURCE_NO_MEMORY;
    }
  }
  st->started = true;
  st->band_rows = 0;
  *width = st->width;
  *height = st->height;
  return SOURCE_OK;
}

SourceStatus tiff_read(RowSource* s, unsigned char* const* rows, uint32_t count) {
  TiffState* st = static_cast<TiffState*>(s->state);
  st->owner = s;
  if (!st->started) return source_fail(s, "rows asked before start");
  if (count > st->height - st->next_row) return source_fail(s, "rows asked past the end");
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t y = st->next_row;
    if (st->band_rows == 0 || y >= st->band_first + st->band_rows) {
      SourceStatus status = load_band(s, st, y);
      if (status != SOURCE_OK) return status;
    }
    if (st->road == ROAD_RGBA) {
      rgba_row(st, y, rows[i]);
    } else {
      convert_row(st, y, rows[i]);
    }
    ++st->next_row;
  }
  return SOURCE_OK;
}

// The rows left are decoded (into the band alone), so a damaged end fails here.
SourceStatus tiff_finish(RowSource* s) {
  TiffState* st = static_cast<TiffState*>(s->state);
  st->owner = s;
  if (!st->started) return SOURCE_OK;
  while (st->next_row < st->height) {
    uint32_t y = st->next_row;
    if (st->band_rows == 0 || y >= st->band_first + st->band_rows) {
      SourceStatus status = load_band(s, st, y);
      if (status != SOURCE_OK) return status;
    }
    st->next_row = st->band_first + st->band_rows;
  }
  return SOURCE_OK;
}

void tiff_close(RowSource* s) {
  if (s->state != NULL) release(static_cast<TiffState*>(s->state));
  s->state = NULL;
}

const RowSourceOps kTiffOps = {tiff_start, tiff_read, tiff_finish, tiff_close};

bool tiff_matches(const unsigned char* head, size_t n) {
  if (n < 4) return false;
  return (head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
         (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43));
}

// Sets the input: memory as given, a regular file through pread, anything
// else read whole.
SourceStatus set_input(const SourceInput* in, TiffState* st) {
  if (in->data != NULL) {
    st->data = in->data;
    st->size = in->size;
    return SOURCE_OK;
  }
  int fd = fileno(in->fp);
  struct stat sb;
  if (fd >= 0 && fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
    long here = ftell(in->fp);
    if (here >= 0 && static_cast<uint64_t>(here) <= static_cast<uint64_t>(sb.st_size)) {
      st->fd = fd;
      st->base = static_cast<uint64_t>(here);
      st->size = static_cast<uint64_t>(sb.st_size) - st->base;
      return SOURCE_OK;
    }
  }
  size_t got = 0;
  SourceStatus status = source_read_all(in, kMaxTiffStreamBytes, &st->data, &got, &st->data_owned);
  st->size = got;
  return status;
}

// Reads what the first page is and picks the road; the layout into *h.
SourceStatus describe(RowSource* s, TiffState* st, SourceHeader* h) {
  TIFF* tif = st->tif;
  uint32_t w = 0, ht = 0;
  uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
  uint16_t sample_format = SAMPLEFORMAT_UINT;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &ht)) {
    return fail(s, st, "no image size");
  }
  if (w == 0 || ht == 0) return source_fail(s, "empty image");
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &st->bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &st->spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sample_format);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) {
    photometric = st->spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  }
  if (!TIFFIsCODECConfigured(compression)) return fail(s, st, "compression not supported");
  if (sample_format != SAMPLEFORMAT_UINT && sample_format != SAMPLEFORMAT_VOID) {
    return source_fail(s, "sample format not supported");
  }
  st->width = w;
  st->height = ht;
  st->separate = planar == PLANARCONFIG_SEPARATE && st->spp > 1;
  // JPEG's colour conversion is libjpeg's: YCbCr comes out as RGB.
  if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR) {
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    photometric = PHOTOMETRIC_RGB;
  }
  uint16_t inkset = INKSET_CMYK;
  TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
  bool depth_ok = st->bps == 1 || st->bps == 2 || st->bps == 4 || st->bps == 8 || st->bps == 16;
  st->colour = 0;
  switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      st->colour = 1;
      st->invert = photometric == PHOTOMETRIC_MINISWHITE;
      break;
    case PHOTOMETRIC_PALETTE:
      if (st->bps <= 16 && TIFFGetField(tif, TIFFTAG_COLORMAP, &st->cmap_r, &st->cmap_g, &st->cmap_b)) {
        st->colour = 1;
        st->palette = true;
      }
      break;
    case PHOTOMETRIC_RGB:
      if (st->spp >= 3) st->colour = 3;
      break;
    case PHOTOMETRIC_SEPARATED:
      if (inkset == INKSET_CMYK && st->spp >= 4) st->colour = 4;
      break;
    default:
      break;
  }
  // Anything else (YCbCr not in JPEG, old JPEG, CIE L*a*b*, LogLuv, other
  // depths) goes through libtiff's RGBA interface where it can.
  bool native = st->colour > 0 && depth_ok && compression != COMPRESSION_OJPEG &&
                st->spp >= st->colour;
  // Alpha is the first extra sample, read as libtiff's RGBA interface reads it.
  uint16_t extra_count = 0;
  uint16_t* extra = NULL;
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  st->alpha = -1;
  bool associated = false;
  if (native && st->colour < 4 && !st->palette && st->spp > st->colour) {
    if (extra_count >= 1) {
      if (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA) {
        st->alpha = st->colour;
        associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
      } else if (extra[0] == EXTRASAMPLE_UNSPECIFIED && st->spp > 3) {
        st->alpha = st->colour;
        associated = true;
      }
    } else if (st->spp == 4 && photometric == PHOTOMETRIC_RGB) {
      st->alpha = st->colour;
      associated = true;
    }
  }

  uint64_t pixels = static_cast<uint64_t>(w) * ht;
  if (pixels > tiff_max_pixels(st->size)) return SOURCE_TOO_LARGE;
  // Each strip or tile has an offset and a byte count in the file, two
  // bytes each at the least. libtiff's tables are as long as the page
  // needs whatever the file lists, so a longer claim would cost tables of
  // its length.
  uint64_t pieces = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (pieces > st->size / 4 + 1) return source_fail(s, "more strips or tiles than the file can list");
  uint32_t band_height = 1;
  if (TIFFIsTiled(tif)) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &st->tile_w);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &st->tile_h);
    if (st->tile_w == 0 || st->tile_h == 0 || st->tile_w % 16 != 0 || st->tile_h % 16 != 0) {
      return source_fail(s, "bad tile size");
    }
    band_height = st->tile_h;
  } else {
    uint32_t rows_per_strip = ht;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    band_height = rows_per_strip == 0 ? ht : rows_per_strip;
  }
  if (band_height > ht) band_height = ht;

  int out_bits = 8;
  if (native) {
    st->road = TIFFIsTiled(tif) ? ROAD_TILES : st->separate ? ROAD_STRIPS : ROAD_SCANLINES;
    st->out_channels = st->palette ? 3 : st->colour + (st->alpha >= 0 ? 1 : 0);
    out_bits = st->bps == 16 && !st->palette ? 16 : 8;
    st->planes = st->separate ? st->out_channels : 1;
    for (int p = 0; p < st->planes; ++p) st->plane_sample[p] = p < st->colour ? p : st->alpha;
    int plane_samples = st->separate ? 1 : st->spp;
    uint64_t row_bits = static_cast<uint64_t>(st->road == ROAD_TILES ? (w + st->tile_w - 1) / st->tile_w * st->tile_w : w) *
                        plane_samples * st->bps;
    st->plane_row_bytes = static_cast<size_t>((row_bits + 7) / 8);
    if (st->palette) {
      uint32_t entries = 1u << st->bps;
      st->cmap_16bit = false;
      for (uint32_t i = 0; i < entries; ++i) {
        if (st->cmap_r[i] >= 256 || st->cmap_g[i] >= 256 || st->cmap_b[i] >= 256) st->cmap_16bit = true;
      }
    }
  } else {
    char message[1024];
    if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&st->rgba, tif, 1, message)) {
      return source_fail(s, message);
    }
    st->rgba_begun = true;
    // Rows come as stored; the orientation is the road's to apply.
    st->rgba.req_orientation = st->rgba.orientation;
    st->road = ROAD_RGBA;
    st->alpha = st->rgba.alpha != 0 ? 3 : -1;
    associated = st->alpha >= 0;  // the RGBA interface weights colour by alpha
    st->out_channels = st->alpha >= 0 ? 4 : 3;
    st->colour = 3;
  }
  st->out_bits = out_bits;
  st->band_height = band_height;
  uint64_t held = static_cast<uint64_t>(w) * (st->road == ROAD_SCANLINES ? 1 : band_height);
  if (held > tiff_max_band_pixels(st->size)) return SOURCE_TOO_LARGE;

  h->width = w;
  h->height = ht;
  static const PixelKind kKinds[] = {PIXELS_GREY, PIXELS_GREY_ALPHA, PIXELS_RGB, PIXELS_RGBA};
  int n = st->out_channels;
  h->layout.kind = st->colour == 4 ? PIXELS_CMYK : kKinds[n - 1];
  h->layout.bits = out_bits;
  h->premultiplied = st->alpha >= 0 && associated;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  h->orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
  uint32_t icc_size = 0;
  void* icc = NULL;
  if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc != NULL && icc_size > 0 &&
      photometric != PHOTOMETRIC_CIELAB && photometric != PHOTOMETRIC_ICCLAB &&
      photometric != PHOTOMETRIC_ITULAB) {
    h->icc = static_cast<const unsigned char*>(icc);
    h->icc_size = icc_size;
  }
  return SOURCE_OK;
}

}  // namespace

uint64_t tiff_max_pixels(uint64_t file_size) {
  uint64_t by_size = file_size > (uint64_t(1) << 40) ? uint64_t(1) << 50 : file_size * kTiffPixelsPerByte;
  return by_size > kTiffFreePixels ? by_size : kTiffFreePixels;
}

uint64_t tiff_max_band_pixels(uint64_t file_size) {
  uint64_t by_size = file_size > (uint64_t(1) << 40) ? uint64_t(1) << 50 : file_size * kTiffBandPixelsPerByte;
  uint64_t most = by_size > kTiffFreeBandPixels ? by_size : kTiffFreeBandPixels;
  return most < kSourceMaxHeldPixels ? most : kSourceMaxHeldPixels;
}

SourceStatus tiff_open(const SourceInput* in, RowSource* out) {
  memset(out, 0, sizeof *out);
  TiffState* st = static_cast<TiffState*>(core_calloc(1, sizeof(TiffState)));
  if (st == NULL) return SOURCE_NO_MEMORY;
  st->fd = -1;
  st->owner = out;
  SourceStatus status = set_input(in, st);
  if (status != SOURCE_OK) {
    release(st);
    return status == SOURCE_FAILED ? source_fail(out, "read error") : status;
  }
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == NULL) {
    release(st);
    return SOURCE_NO_MEMORY;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, st);
  TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, st);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, kTiffMaxSingleAlloc);
  // "O": each strip's or tile's offset and byte count is read when that
  // strip is, so a file claiming a million strips allocates no tables.
  st->tif = TIFFClientOpenExt("TIFF", "rO", st, input_read, input_write, input_seek, input_close,
                              input_size, input_map, input_unmap, options);
  TIFFOpenOptionsFree(options);
  if (st->tif == NULL) {
    status = fail(out, st, "not a TIFF file");
    release(st);
    return status;
  }
  out->state = st;
  out->ops = &kTiffOps;
  status = describe(out, st, &out->header);
  if (status != SOURCE_OK) {
    out->state = NULL;
    out->ops = NULL;
    char reason[kSourceTextSize];
    memcpy(reason, out->reason, sizeof reason);
    release(st);
    memset(&out->header, 0, sizeof out->header);
    memcpy(out->reason, reason, sizeof reason);
  }
  return status;
}

extern const ImageFormat kFormatTiff = {"tiff", tiff_matches, tiff_open};
