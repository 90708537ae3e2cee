// The road, in the order that keeps its cost with the output: the format by
// its first bytes, the source's header (size, layout, orientation, colour)
// once, its reduced decode, rows streamed into the resampler (or straight to
// their place), then the small image's colour and turn.
#include "road/road.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "base/alloc.h"
#include "color/color_cache.h"
#include "color/color_manage.h"
#include "raster/convert.h"
#include "raster/resize.h"
#include "road/thumbnail.h"

namespace {

const uint32_t kAntialias = 1;  // the filter table's index of the Lanczos kernel

// load_image's band of stored rows for a transposing turn: up to 64 rows,
// at most about 2 MiB.
const size_t kBandBytes = size_t(2) << 20;
const uint32_t kBandRows = 64;

// ---------------------------------------------------------------------------
// The input: a path or a buffer, as a stream that starts at the first byte.

// Gives a stream that cannot go back (a FIFO, a pipe) its first bytes again:
// the reads of the stream made over it return the head, then the rest of fp.
struct ReplayStream {
  FILE* fp;
  unsigned char head[kFormatHeadBytes];
  size_t head_size;
  size_t head_pos;
};

ssize_t replay_read(void* cookie, char* buf, size_t size) {
  ReplayStream* r = static_cast<ReplayStream*>(cookie);
  if (r->head_pos < r->head_size) {
    size_t n = r->head_size - r->head_pos;
    if (n > size) n = size;
    memcpy(buf, r->head + r->head_pos, n);
    r->head_pos += n;
    return static_cast<ssize_t>(n);
  }
  size_t got = fread(buf, 1, size, r->fp);
  if (got == 0 && ferror(r->fp)) return -1;
  return static_cast<ssize_t>(got);
}

// The input opened for a source. Lives in the caller's frame: the replay
// stream refers to `replay_state` by address.
struct OpenInput {
  FILE* file;    // the path's stream, or the buffer's memory stream: ours to close
  FILE* replay;  // over `file`, when the file does not go back to its start
  ReplayStream replay_state;
  SourceInput source;
};

void close_input(OpenInput* o) {
  if (o->replay != NULL) fclose(o->replay);
  if (o->file != NULL) fclose(o->file);
}

RoadStatus open_input(const RoadInput* in, OpenInput* o, RoadReport* report) {
  memset(o, 0, sizeof *o);
  unsigned char head[kFormatHeadBytes];
  size_t n = 0;
  if (in->path == NULL) {
    n = in->size < sizeof head ? in->size : sizeof head;
    if (n > 0) memcpy(head, in->data, n);
    report->format = image_format_of(head, n);
    if (report->format == NULL) return ROAD_UNKNOWN_FORMAT;
    // Read-only: fmemopen writes nothing into a stream opened for reading.
    o->file = fmemopen(const_cast<unsigned char*>(in->data), in->size, "rb");
    if (o->file == NULL) return ROAD_NO_MEMORY;
    o->source.fp = o->file;
    o->source.data = in->data;
    o->source.size = in->size;
    return ROAD_OK;
  }
  o->file = fopen(in->path, "rb");
  if (o->file == NULL) {
    report->error_number = errno;
    return ROAD_OPEN_FAILED;
  }
  n = fread(head, 1, sizeof head, o->file);
  if (n < sizeof head && ferror(o->file)) report->error_number = errno;
  report->format = image_format_of(head, n);
  if (report->format == NULL) {
    close_input(o);
    return ROAD_UNKNOWN_FORMAT;
  }
  struct stat st;
  if (fstat(fileno(o->file), &st) == 0 && S_ISREG(st.st_mode) &&
      fseeko(o->file, 0, SEEK_SET) == 0) {
    o->source.fp = o->file;
    o->source.size = static_cast<size_t>(st.st_size);
    return ROAD_OK;
  }
  o->replay_state.fp = o->file;
  memcpy(o->replay_state.head, head, n);
  o->replay_state.head_size = n;
  cookie_io_functions_t io = {replay_read, NULL, NULL, NULL};
  o->replay = fopencookie(&o->replay_state, "r", io);
  if (o->replay == NULL) {
    close_input(o);
    return ROAD_NO_MEMORY;
  }
  o->source.fp = o->replay;
  return ROAD_OK;
}

// ---------------------------------------------------------------------------
// The source.

RoadStatus road_status(SourceStatus s) {
  switch (s) {
    case SOURCE_OK:
      return ROAD_OK;
    case SOURCE_NO_MEMORY:
      return ROAD_NO_MEMORY;
    case SOURCE_TOO_LARGE:
      return ROAD_TOO_LARGE;
    case SOURCE_FAILED:
      break;
  }
  return ROAD_SOURCE_FAILED;
}

void take_report(const RowSource* s, RoadReport* report) {
  memcpy(report->reason, s->reason, sizeof report->reason);
  report->reason[sizeof report->reason - 1] = '\0';
  report->code = s->code;
  report->warning_count = s->warning_count < 0                  ? 0
                          : s->warning_count > kSourceMaxWarnings ? kSourceMaxWarnings
                                                                  : s->warning_count;
  memcpy(report->warnings, s->warnings, sizeof report->warnings);
  for (int i = 0; i < kSourceMaxWarnings; ++i) report->warnings[i][kSourceTextSize - 1] = '\0';
}

bool kind_known(PixelKind k) {
  return static_cast<int>(k) >= 0 && static_cast<int>(k) < kPixelFormatCount;
}

bool is_cmyk(PixelKind k) { return k == PIXELS_CMYK_INVERTED || k == PIXELS_CMYK; }

// A header the road cannot follow is the source's failure: its reason is
// set, and the caller closes it. Orientations outside 1..8 count as 1.
bool check_header(RowSource* s) {
  SourceHeader& h = s->header;
  if (h.orientation < 1 || h.orientation > 8) h.orientation = 1;
  if (h.icc == NULL) h.icc_size = 0;
  const char* wrong = NULL;
  if (h.width == 0 || h.height == 0) wrong = "the image has no pixels";
  if (!kind_known(h.layout.kind) || (h.layout.bits != 8 && h.layout.bits != 16)) {
    wrong = "the decoder gave an unknown pixel layout";
  }
  if (wrong == NULL) return true;
  source_fail(s, wrong);
  return false;
}

// Opens the format's source on the input; on failure the source has
// released itself and the report holds its reason.
RoadStatus open_source(const ImageFormat* format, const OpenInput* o, RowSource* s,
                       RoadReport* report) {
  memset(s, 0, sizeof *s);
  SourceStatus status = format->open(&o->source, s);
  if (status != SOURCE_OK) {
    take_report(s, report);
    return road_status(status);
  }
  if (!check_header(s)) {
    take_report(s, report);
    s->ops->close(s);
    return ROAD_SOURCE_FAILED;
  }
  return ROAD_OK;
}

// ---------------------------------------------------------------------------
// Rows: what the source delivers, brought to the road's working layout, 8
// bits with straight alpha: grey 1 channel, RGB 3, RGBA and grey+alpha 4
// (RGBA), CMYK 4 (as stored, inverted or not, until colour).

int working_channels(PixelKind k) { return is_cmyk(k) ? 4 : pixel_format(k).shown_channels; }

// Divides associated alpha out of one row in place, at the row's own depth:
// c = min(max, (c max + a / 2) / a), 0 under alpha 0, as unpremultiply_rgba
// rounds. Alpha is the last sample.
void straighten(unsigned char* row, PixelLayout layout, uint32_t width) {
  const int channels = pixel_kind_channels(layout.kind);
  if (layout.bits == 8) {
    for (uint32_t x = 0; x < width; ++x, row += channels) {
      unsigned a = row[channels - 1];
      if (a == 255) continue;
      for (int c = 0; c < channels - 1; ++c) {
        unsigned v = a == 0 ? 0 : (row[c] * 255u + a / 2) / a;
        row[c] = static_cast<unsigned char>(v > 255 ? 255 : v);
      }
    }
    return;
  }
  for (uint32_t x = 0; x < width; ++x, row += 2 * channels) {
    uint64_t a = (static_cast<uint64_t>(row[2 * channels - 2]) << 8) | row[2 * channels - 1];
    if (a == 65535) continue;
    for (int c = 0; c < channels - 1; ++c) {
      uint64_t s = (static_cast<uint64_t>(row[2 * c]) << 8) | row[2 * c + 1];
      uint64_t v = a == 0 ? 0 : (s * 65535 + a / 2) / a;
      if (v > 65535) v = 65535;
      row[2 * c] = static_cast<unsigned char>(v >> 8);
      row[2 * c + 1] = static_cast<unsigned char>(v & 255);
    }
  }
}

struct Rows {
  RowSource* src;
  PixelLayout layout;
  bool associated;         // the source's alpha is premultiplied
  int channels;            // working channels
  uint32_t width;          // of the decoded rows
  bool direct;             // delivered rows are working rows already
  unsigned char* scratch;  // one delivered row, when they are not
  bool premultiply;        // weight colour by alpha for the resampler
  SourceStatus status;
};

bool rows_begin(Rows* r, RowSource* src, uint32_t width, bool premultiply) {
  const SourceHeader& h = src->header;
  r->src = src;
  r->layout = h.layout;
  r->associated = h.premultiplied && pixel_kind_has_alpha(h.layout.kind);
  r->channels = working_channels(h.layout.kind);
  r->width = width;
  r->direct = h.layout.bits == 8 && !r->associated &&
              pixel_kind_channels(h.layout.kind) == r->channels;
  r->scratch = NULL;
  r->premultiply = premultiply;
  r->status = SOURCE_OK;
  if (r->direct) return true;
  size_t bytes = 0;
  if (!checked_mul(width, static_cast<size_t>(pixel_layout_bytes(h.layout)), &bytes)) return false;
  r->scratch = static_cast<unsigned char*>(core_malloc(bytes ? bytes : 1));
  return r->scratch != NULL;
}

void rows_end(Rows* r) {
  free(r->scratch);
  r->scratch = NULL;
}

void to_working(Rows* r, unsigned char* out) {
  if (r->associated) straighten(r->scratch, r->layout, r->width);
  if (is_cmyk(r->layout.kind)) {
    if (r->layout.bits == 16) {
      samples_to_8_bits(r->scratch, out, static_cast<size_t>(r->width) * 4);
    } else {
      memcpy(out, r->scratch, static_cast<size_t>(r->width) * 4);
    }
  } else {
    convert_pixels(r->scratch, r->layout, out, r->channels, r->width);
  }
}

// The resampler's (and the straight copy's) row fill.
bool fill_rows(void* context, unsigned char* const* rows, uint32_t count) {
  Rows* r = static_cast<Rows*>(context);
  if (r->status != SOURCE_OK) return false;
  if (r->direct) {
    r->status = r->src->ops->read(r->src, rows, count);
  } else {
    for (uint32_t i = 0; i < count && r->status == SOURCE_OK; ++i) {
      r->status = r->src->ops->read(r->src, &r->scratch, 1);
      if (r->status == SOURCE_OK) to_working(r, rows[i]);
    }
  }
  if (r->status != SOURCE_OK) return false;
  if (r->premultiply) {
    for (uint32_t i = 0; i < count; ++i) premultiply_rgba(rows[i], r->width);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Colour: to sRGB from the profile (or a PNG's gAMA and cHRM, or HEIF's
// H.273 code points) unless the image says it is sRGB; CMYK to RGB through
// its profile, else by formula.

enum ColourWay {
  COLOUR_NONE,
  COLOUR_TRANSFORM,
  COLOUR_GREY_ALPHA,    // a grey transform on grey+alpha pixels widened to RGBA
  COLOUR_CMYK_FORMULA,
};

struct Colour {
  ColourWay way;
  ColorTransform* t;
  PixelKind kind;
  int out_channels;
};

// `pixels`: how many the transform will convert (its tables follow it).
RoadStatus colour_prepare(const SourceHeader& h, size_t pixels, Colour* c) {
  c->way = COLOUR_NONE;
  c->t = NULL;
  c->kind = h.layout.kind;
  const bool cmyk = is_cmyk(c->kind);
  c->out_channels = cmyk ? 3 : working_channels(c->kind);
  const ColorLayout in = pixel_format(c->kind).color;
  ColorLayout out_layout = COLOR_RGB;
  ColorPrepare prep = COLOR_NOTHING_TO_DO;
  if (!cmyk && h.srgb) {
    prep = COLOR_NOTHING_TO_DO;
  } else if (h.icc != NULL) {
    prep = color_cache_from_icc(h.icc, h.icc_size, in, &c->t, &out_layout, pixels);
  } else if (!cmyk && h.has_gamma) {
    ColorChromaticities chrm;
    chrm = {h.chrm[0], h.chrm[1], h.chrm[2], h.chrm[3], h.chrm[4], h.chrm[5], h.chrm[6], h.chrm[7]};
    prep = color_cache_from_gamma(h.gamma, h.has_chrm ? &chrm : NULL, in, &c->t, &out_layout,
                                      pixels);
  } else if (!cmyk && h.has_cicp) {
    prep = color_transform_from_cicp(h.cicp_primaries, h.cicp_transfer, in, &c->t, &out_layout, pixels);
  }
  if (prep == COLOR_NO_MEMORY) return ROAD_NO_MEMORY;
  if (prep == COLOR_TRANSFORM_READY) {
    c->way = c->kind == PIXELS_GREY_ALPHA ? COLOUR_GREY_ALPHA : COLOUR_TRANSFORM;
  } else if (cmyk) {
    c->way = COLOUR_CMYK_FORMULA;
  }
  return ROAD_OK;
}

// Converts n working pixels in place (no output pixel is larger than its
// input pixel).
void colour_run(const Colour* c, unsigned char* p, size_t n) {
  switch (c->way) {
    case COLOUR_NONE:
      break;
    case COLOUR_TRANSFORM:
      color_transform_pixels(c->t, p, p, n);
      break;
    case COLOUR_GREY_ALPHA:
      // Packed back to grey+alpha for the grey transform, then spread again;
      // a pixel's packed pair never lies past the pixel itself.
      for (size_t i = 0; i < n; ++i) {
        p[2 * i] = p[4 * i];
        p[2 * i + 1] = p[4 * i + 3];
      }
      color_transform_pixels(c->t, p, p, n);
      for (size_t i = n; i-- > 0;) {
        unsigned char g = p[2 * i], a = p[2 * i + 1];
        p[4 * i] = p[4 * i + 1] = p[4 * i + 2] = g;
        p[4 * i + 3] = a;
      }
      break;
    case COLOUR_CMYK_FORMULA: {
      PixelLayout layout = {c->kind, 8};
      convert_pixels(p, layout, p, 3, n);
      break;
    }
  }
}

void colour_free(Colour* c) {
  color_cache_release(c->t);  // back to the process's cache of prepared transforms
  c->t = NULL;
}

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

// Stored row y (sw pixels of an sw x sh image) to its upright place in out,
// by the same mapping seen from the stored side: stored (x, y) shows at
//   1 (x, y)   2 (sw-1-x, y)   3 (sw-1-x, sh-1-y)   4 (x, sh-1-y)
//   5 (y, x)   6 (sh-1-y, x)   7 (sh-1-y, sw-1-x)   8 (y, sw-1-x)
void place_row(const unsigned char* row, uint32_t y, uint32_t sw, uint32_t sh, int bpp,
               int orientation, unsigned char* out) {
  const bool swap = transposes(orientation);
  const size_t tw = swap ? sh : sw;
  const size_t b = static_cast<size_t>(bpp);
  if (orientation == 1 || orientation == 4) {
    const size_t Y = orientation == 1 ? y : sh - 1 - y;
    memcpy(out + Y * tw * b, row, sw * b);
    return;
  }
  for (uint32_t x = 0; x < sw; ++x) {
    size_t X = 0, Y = 0;
    switch (orientation) {
      case 2: X = sw - 1 - x; Y = y; break;
      case 3: X = sw - 1 - x; Y = sh - 1 - y; break;
      case 5: X = y; Y = x; break;
      case 6: X = sh - 1 - y; Y = x; break;
      case 7: X = sh - 1 - y; Y = sw - 1 - x; break;
      default: X = y; Y = sw - 1 - x; break;  // 8
    }
    memcpy(out + (Y * tw + X) * b, row + x * b, b);
  }
}

// place_rows for orientations 5 to 8, with the pixel size fixed so that each
// copy is a few moves.
template <int B>
void place_transposed(const unsigned char* rows, size_t stride, uint32_t y0, uint32_t n,
                      uint32_t sw, uint32_t sh, int orientation, unsigned char* out) {
  const size_t tw = sh;
  const bool rows_down = orientation == 5 || orientation == 6;      // Y = x, else sw-1-x
  const bool columns_right = orientation == 5 || orientation == 8;  // X = y, else sh-1-y
  const ptrdiff_t step = columns_right ? B : -B;
  for (uint32_t x = 0; x < sw; ++x) {
    const size_t Y = rows_down ? x : sw - 1 - x;
    const size_t X = columns_right ? y0 : sh - 1 - y0;
    unsigned char* o = out + (Y * tw + X) * B;
    const unsigned char* in = rows + static_cast<size_t>(x) * B;
    for (uint32_t j = 0; j < n; ++j, in += stride, o += step) memcpy(o, in, B);
  }
}

// Stored rows y0 .. y0 + n - 1 (each `stride` bytes apart) to their upright
// places. A transposing turn writes each upright row's run of n pixels in
// turn.
void place_rows(const unsigned char* rows, size_t stride, uint32_t y0, uint32_t n, uint32_t sw,
                uint32_t sh, int bpp, int orientation, unsigned char* out) {
  if (!transposes(orientation)) {
    for (uint32_t j = 0; j < n; ++j) place_row(rows + j * stride, y0 + j, sw, sh, bpp, orientation, out);
    return;
  }
  switch (bpp) {
    case 1:
      place_transposed<1>(rows, stride, y0, n, sw, sh, orientation, out);
      break;
    case 3:
      place_transposed<3>(rows, stride, y0, n, sw, sh, orientation, out);
      break;
    default:
      place_transposed<4>(rows, stride, y0, n, sw, sh, orientation, out);
      break;
  }
}

// The output of the thumbnail before and after turning upright.
struct Plan {
  int orientation;
  uint32_t stored_width;  // the output size in the stored orientation
  uint32_t stored_height;
  uint32_t width;         // upright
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

// Whether a block of w x h pixels of bpp bytes may be held for a file of
// file_size bytes (0: not known): see kRoadHeldFloorBytes.
bool held_fits(uint32_t w, uint32_t h, int bpp, size_t file_size) {
  const uint64_t pixels = static_cast<uint64_t>(w) * h;
  if (pixels > kSourceMaxHeldPixels) return false;
  if (file_size == 0) return true;
  const uint64_t bytes = pixels * static_cast<uint64_t>(bpp);
  uint64_t allowed = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(file_size), kRoadHeldBytesPerFileByte,
                             &allowed)) {
    return true;
  }
  return bytes <= kRoadHeldFloorBytes || bytes <= allowed;
}

// A block for w x h pixels of bpp bytes; null when it cannot be had.
unsigned char* pixel_block(uint32_t w, uint32_t h, int bpp, size_t* size) {
  if (!checked_mul(static_cast<size_t>(w) * static_cast<size_t>(bpp), h, size)) return NULL;
  return static_cast<unsigned char*>(core_malloc(*size ? *size : 1));
}

// ---------------------------------------------------------------------------
// The two roads, on an open source that the caller closes.

RoadStatus thumbnail_pixels(RowSource* src, size_t file_size, uint32_t box_width,
                            uint32_t box_height, RoadImage* out) {
  const SourceHeader& h = src->header;
  const Plan p = plan_size(h.width, h.height, h.orientation, box_width, box_height);
  const int work = working_channels(h.layout.kind);
  if (!held_fits(p.width, p.height, work, file_size)) return ROAD_TOO_LARGE;
  uint32_t dw = 0, dh = 0;
  RoadStatus status = road_status(src->ops->start(src, p.stored_width, p.stored_height, &dw, &dh));
  if (status != ROAD_OK) return status;
  if (dw == 0 || dh == 0) {
    source_fail(src, "the decoder gave no rows");
    return ROAD_SOURCE_FAILED;
  }
  size_t size = 0;
  unsigned char* block = pixel_block(p.stored_width, p.stored_height, work, &size);
  if (block == NULL) return ROAD_NO_MEMORY;
  const bool straight = dw == p.stored_width && dh == p.stored_height;
  const bool alpha = pixel_kind_has_alpha(h.layout.kind);
  Rows rows;
  if (!rows_begin(&rows, src, dw, alpha && !straight)) {
    rows_end(&rows);
    free(block);
    return ROAD_NO_MEMORY;
  }
  if (straight) {
    const size_t row = static_cast<size_t>(dw) * work;
    for (uint32_t y = 0; y < dh && rows.status == SOURCE_OK; ++y) {
      unsigned char* r[1] = {block + y * row};
      fill_rows(&rows, r, 1);
    }
  } else {
    ResizeRowsStatus rs = resize_rows(work, dw, dh, fill_rows, &rows, p.stored_width,
                                      p.stored_height, kAntialias, block);
    if (rs == RESIZE_ROWS_NO_MEMORY && rows.status == SOURCE_OK) rows.status = SOURCE_NO_MEMORY;
    if (rows.status == SOURCE_OK && alpha) {
      unpremultiply_rgba(block, static_cast<size_t>(p.stored_width) * p.stored_height);
    }
  }
  rows_end(&rows);
  if (rows.status == SOURCE_OK) rows.status = src->ops->finish(src);
  status = road_status(rows.status);

  // Colour on the small image, before it is turned (the same pixels either way).
  const size_t pixels = static_cast<size_t>(p.stored_width) * p.stored_height;
  Colour colour;
  if (status == ROAD_OK) status = colour_prepare(h, pixels, &colour);
  if (status != ROAD_OK) {
    free(block);
    return status;
  }
  colour_run(&colour, block, pixels);
  colour_free(&colour);
  const int bpp = colour.out_channels;

  if (p.orientation >= 2) {
    unsigned char* turned = pixel_block(p.width, p.height, bpp, &size);
    if (turned == NULL) {
      free(block);
      return ROAD_NO_MEMORY;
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
  return ROAD_OK;
}

RoadStatus load_pixels(RowSource* src, size_t file_size, RoadImage* out) {
  const SourceHeader& h = src->header;
  const int work = working_channels(h.layout.kind);
  const int bpp = is_cmyk(h.layout.kind) ? 3 : work;
  // The check comes before start(), where a decoder may allocate its frame.
  if (!held_fits(h.width, h.height, bpp, file_size)) return ROAD_TOO_LARGE;
  uint32_t w = 0, hh = 0;
  RoadStatus status = road_status(src->ops->start(src, 0, 0, &w, &hh));
  if (status != ROAD_OK) return status;
  if (w != h.width || hh != h.height) {
    source_fail(src, "the decoder gave another size than its header");
    return ROAD_SOURCE_FAILED;
  }
  const int orientation = h.orientation;
  const uint32_t uw = transposes(orientation) ? hh : w, uh = transposes(orientation) ? w : hh;
  size_t size = 0;
  unsigned char* block = pixel_block(uw, uh, bpp, &size);
  if (block == NULL) return ROAD_NO_MEMORY;
  Colour colour;
  status = colour_prepare(h, static_cast<size_t>(w) * hh, &colour);
  if (status != ROAD_OK) {
    free(block);
    return status;
  }
  // Rows are worked on in place in the block when they land there as they
  // are; otherwise in rows of their own, then placed. A turn that
  // transposes takes a band of rows at a time, so that each upright row is
  // written in runs rather than a pixel per stored row.
  const bool in_place = orientation == 1 && work == bpp;
  const size_t work_bytes = static_cast<size_t>(w) * work;
  uint32_t band = 1;
  if (transposes(orientation)) {
    const size_t most = kBandBytes / (work_bytes ? work_bytes : 1);
    band = most < 1 ? 1 : most > kBandRows ? kBandRows : static_cast<uint32_t>(most);
  }
  unsigned char* work_rows = NULL;
  Rows rows;
  bool ok = rows_begin(&rows, src, w, false);
  if (ok && !in_place) {
    size_t bytes = 0;
    ok = checked_mul(work_bytes, band, &bytes) &&
         (work_rows = static_cast<unsigned char*>(core_malloc(bytes))) != NULL;
  }
  if (!ok) rows.status = SOURCE_NO_MEMORY;
  const size_t out_row = static_cast<size_t>(w) * bpp;
  for (uint32_t y = 0; y < hh && rows.status == SOURCE_OK;) {
    const uint32_t n = hh - y < band ? hh - y : band;
    uint32_t done = 0;
    for (; done < n; ++done) {
      unsigned char* r[1] = {in_place ? block + (y + done) * out_row : work_rows + done * work_bytes};
      if (!fill_rows(&rows, r, 1)) break;
      colour_run(&colour, r[0], w);
    }
    if (done < n) break;
    if (!in_place) place_rows(work_rows, work_bytes, y, n, w, hh, bpp, orientation, block);
    y += n;
  }
  rows_end(&rows);
  free(work_rows);
  colour_free(&colour);
  if (rows.status == SOURCE_OK) rows.status = src->ops->finish(src);
  status = road_status(rows.status);
  if (status != ROAD_OK) {
    free(block);
    return status;
  }
  out->data = block;
  out->data_size = size;
  out->width = uw;
  out->height = uh;
  out->channels = bpp;
  return ROAD_OK;
}

// Opens the input and its source, runs one of the roads, closes everything.
template <typename Road>
RoadStatus run_road(const RoadInput* in, RoadReport* report, Road road) {
  memset(report, 0, sizeof *report);
  OpenInput o;
  RoadStatus status = open_input(in, &o, report);
  if (status != ROAD_OK) return status;
  RowSource src;
  status = open_source(report->format, &o, &src, report);
  if (status == ROAD_OK) {
    status = road(&src, o.source.size);
    take_report(&src, report);
    src.ops->close(&src);
  }
  close_input(&o);
  return status;
}

}  // namespace

RoadStatus road_load(const RoadInput* in, RoadImage* out, RoadReport* report) {
  return run_road(in, report,
                  [out](RowSource* src, size_t file_size) { return load_pixels(src, file_size, out); });
}

RoadStatus road_thumbnail(const RoadInput* in, uint32_t box_width, uint32_t box_height,
                          RoadImage* out, RoadReport* report) {
  return run_road(in, report, [=](RowSource* src, size_t file_size) {
    return thumbnail_pixels(src, file_size, box_width, box_height, out);
  });
}

RoadStatus road_load_source(RowSource* src, size_t file_size, RoadImage* out) {
  if (!check_header(src)) return ROAD_SOURCE_FAILED;
  return load_pixels(src, file_size, out);
}

RoadStatus road_thumbnail_source(RowSource* src, size_t file_size, uint32_t box_width,
                                 uint32_t box_height, RoadImage* out) {
  if (!check_header(src)) return ROAD_SOURCE_FAILED;
  return thumbnail_pixels(src, file_size, box_width, box_height, out);
}
