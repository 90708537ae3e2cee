// WebP as a row source: libwebp decodes the first frame whole (reduced by its own scaler when asked), rows are then copied out.
#include <stdlib.h>
#include <string.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "base/alloc.h"
#include "codecs/exif.h"
#include "codecs/row_source.h"
#include "codecs/webp_source.h"

namespace {

// A RIFF size field is 32 bits: no WebP file is longer.
const size_t kMaxWebpFileBytes = (size_t(1) << 32) + 8;

struct WebpState {
  const unsigned char* file;  // the whole file (the icc and exif pointers point into it)
  size_t file_size;
  bool file_owned;
  WebPDemuxer* demux;
  // The first frame and where it sits on the canvas.
  const unsigned char* frame;
  size_t frame_size;
  uint32_t frame_x, frame_y, frame_w, frame_h;
  int channels;             // 3 or 4 in the rows delivered
  unsigned char* pixels;    // the decoded picture, out_w x out_h
  uint32_t out_w, out_h;
  uint32_t next_row;
};

SourceStatus webp_status(RowSource* s, VP8StatusCode code) {
  switch (code) {
    case VP8_STATUS_OK: return SOURCE_OK;
    case VP8_STATUS_OUT_OF_MEMORY: return SOURCE_NO_MEMORY;
    case VP8_STATUS_INVALID_PARAM: return source_fail(s, "invalid parameter");
    case VP8_STATUS_BITSTREAM_ERROR: return source_fail(s, "bitstream error");
    case VP8_STATUS_UNSUPPORTED_FEATURE: return source_fail(s, "unsupported feature");
    case VP8_STATUS_SUSPENDED: return source_fail(s, "decoding suspended");
    case VP8_STATUS_USER_ABORT: return source_fail(s, "decoding aborted");
    case VP8_STATUS_NOT_ENOUGH_DATA: return source_fail(s, "not enough data");
  }
  return source_fail(s, "unknown decoder status");
}

void release(WebpState* st) {
  free(st->pixels);
  if (st->demux != NULL) WebPDemuxDelete(st->demux);
  if (st->file_owned) free(const_cast<unsigned char*>(st->file));
  free(st);
}

// The largest k of 8, 4, 2 whose reduction ceil(W / k) x ceil(H / k) still
// covers the wanted size on both axes; 1 when none does or the full size is
// asked for.
uint32_t reduction_for(uint32_t w, uint32_t h, uint32_t want_w, uint32_t want_h) {
  if (want_w == 0 && want_h == 0) return 1;
  for (uint32_t k = 8; k >= 2; k /= 2) {
    if ((w + k - 1) / k >= want_w && (h + k - 1) / k >= want_h) return k;
  }
  return 1;
}

SourceStatus webp_start(RowSource* s, uint32_t want_w, uint32_t want_h, uint32_t* width,
                        uint32_t* height) {
  WebpState* st = static_cast<WebpState*>(s->state);
  if (st->pixels != NULL) return source_fail(s, "started twice");
  uint32_t cw = s->header.width, ch = s->header.height;
  // A first frame that covers the canvas may be reduced by the scaler; one
  // that sits on part of it is composed on the whole canvas at full size.
  bool whole_canvas = st->frame_x == 0 && st->frame_y == 0 && st->frame_w == cw && st->frame_h == ch;
  uint32_t k = whole_canvas ? reduction_for(cw, ch, want_w, want_h) : 1;
  st->out_w = (cw + k - 1) / k;
  st->out_h = (ch + k - 1) / k;
  size_t row_bytes = static_cast<size_t>(st->out_w) * st->channels;
  size_t bytes = 0;
  if (!checked_mul(row_bytes, st->out_h, &bytes)) return SOURCE_TOO_LARGE;
  // Outside the first frame the canvas is transparent black.
  st->pixels = static_cast<unsigned char*>(whole_canvas ? core_malloc(bytes) : core_calloc(bytes, 1));
  if (st->pixels == NULL) return SOURCE_NO_MEMORY;

  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return source_fail(s, "libwebp version mismatch");
  config.output.colorspace = st->channels == 4 ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.width = static_cast<int>(whole_canvas ? st->out_w : st->frame_w);
  config.output.height = static_cast<int>(whole_canvas ? st->out_h : st->frame_h);
  config.output.u.RGBA.stride = static_cast<int>(row_bytes);
  config.output.u.RGBA.rgba =
      st->pixels + (static_cast<size_t>(st->frame_y) * st->out_w + st->frame_x) * st->channels;
  config.output.u.RGBA.size =
      bytes - (static_cast<size_t>(st->frame_y) * st->out_w + st->frame_x) * st->channels;
  if (k > 1) {
    config.options.use_scaling = 1;
    config.options.scaled_width = static_cast<int>(st->out_w);
    config.options.scaled_height = static_cast<int>(st->out_h);
  }
  // Composing on the canvas: the first frame over a transparent canvas,
  // blended or not, is the frame's own pixels.
  VP8StatusCode code = WebPDecode(st->frame, st->frame_size, &config);
  WebPFreeDecBuffer(&config.output);
  if (code != VP8_STATUS_OK) return webp_status(s, code);
  *width = st->out_w;
  *height = st->out_h;
  return SOURCE_OK;
}

SourceStatus webp_read(RowSource* s, unsigned char* const* rows, uint32_t count) {
  WebpState* st = static_cast<WebpState*>(s->state);
  if (st->pixels == NULL) return source_fail(s, "rows asked before start");
  if (count > st->out_h - st->next_row) return source_fail(s, "rows asked past the end");
  size_t row_bytes = static_cast<size_t>(st->out_w) * st->channels;
  for (uint32_t i = 0; i < count; ++i) {
    memcpy(rows[i], st->pixels + static_cast<size_t>(st->next_row + i) * row_bytes, row_bytes);
  }
  st->next_row += count;
  return SOURCE_OK;
}

SourceStatus webp_finish(RowSource* s) { return SOURCE_OK; }

void webp_close(RowSource* s) {
  if (s->state != NULL) release(static_cast<WebpState*>(s->state));
  s->state = NULL;
}

const RowSourceOps kWebpOps = {webp_start, webp_read, webp_finish, webp_close};

bool webp_matches(const unsigned char* head, size_t n) {
  return n >= 12 && memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "WEBP", 4) == 0;
}

}  // namespace

uint64_t webp_max_canvas_pixels(uint64_t file_size) {
  uint64_t by_size = file_size > kSourceMaxHeldPixels / kWebpPixelsPerByte
                         ? kSourceMaxHeldPixels
                         : file_size * kWebpPixelsPerByte;
  uint64_t most = by_size > kWebpFreePixels ? by_size : kWebpFreePixels;
  return most < kSourceMaxHeldPixels ? most : kSourceMaxHeldPixels;
}

SourceStatus webp_open(const SourceInput* in, RowSource* out) {
  WebpState* st = static_cast<WebpState*>(core_calloc(1, sizeof(WebpState)));
  if (st == NULL) return SOURCE_NO_MEMORY;
  memset(out, 0, sizeof *out);
  SourceStatus status =
      source_read_all(in, kMaxWebpFileBytes, &st->file, &st->file_size, &st->file_owned);
  if (status != SOURCE_OK) {
    free(st);
    return status == SOURCE_FAILED ? source_fail(out, "read error") : status;
  }
  WebPData whole = {st->file, st->file_size};
  WebPDemuxState demux_state;
  st->demux = WebPDemuxPartial(&whole, &demux_state);
  if (st->demux == NULL || demux_state != WEBP_DEMUX_DONE) {
    bool invalid = st->demux == NULL || demux_state == WEBP_DEMUX_PARSE_ERROR;
    release(st);
    return source_fail(out, invalid ? "invalid container" : "truncated file");
  }
  uint32_t cw = WebPDemuxGetI(st->demux, WEBP_FF_CANVAS_WIDTH);
  uint32_t ch = WebPDemuxGetI(st->demux, WEBP_FF_CANVAS_HEIGHT);
  WebPIterator it;
  if (!WebPDemuxGetFrame(st->demux, 1, &it)) {
    release(st);
    return source_fail(out, "no frame");
  }
  st->frame = it.fragment.bytes;
  st->frame_size = it.fragment.size;
  st->frame_x = static_cast<uint32_t>(it.x_offset);
  st->frame_y = static_cast<uint32_t>(it.y_offset);
  st->frame_w = static_cast<uint32_t>(it.width);
  st->frame_h = static_cast<uint32_t>(it.height);
  bool frame_alpha = it.has_alpha != 0;
  WebPDemuxReleaseIterator(&it);
  // The demuxer has checked that the frame lies on the canvas. The canvas is
  // held whole: refused before anything is decoded when it is past the
  // bound, or out of proportion to the file.
  uint64_t canvas = static_cast<uint64_t>(cw) * ch;
  if (cw == 0 || ch == 0 || canvas > webp_max_canvas_pixels(st->file_size)) {
    release(st);
    return cw == 0 || ch == 0 ? source_fail(out, "empty canvas") : SOURCE_TOO_LARGE;
  }
  bool covers = st->frame_x == 0 && st->frame_y == 0 && st->frame_w == cw && st->frame_h == ch;
  st->channels = frame_alpha || !covers ? 4 : 3;

  out->ops = &kWebpOps;
  out->state = st;
  SourceHeader* h = &out->header;
  h->width = cw;
  h->height = ch;
  h->layout.kind = st->channels == 4 ? PIXELS_RGBA : PIXELS_RGB;
  h->layout.bits = 8;
  h->premultiplied = false;
  h->orientation = 1;
  uint32_t flags = WebPDemuxGetI(st->demux, WEBP_FF_FORMAT_FLAGS);
  WebPChunkIterator chunk;
  if ((flags & ICCP_FLAG) && WebPDemuxGetChunk(st->demux, "ICCP", 1, &chunk)) {
    if (chunk.chunk.size > 0) {
      h->icc = chunk.chunk.bytes;
      h->icc_size = chunk.chunk.size;
    }
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  if ((flags & EXIF_FLAG) && WebPDemuxGetChunk(st->demux, "EXIF", 1, &chunk)) {
    // Most writers store the TIFF header first; some keep JPEG's prefix.
    const unsigned char* p = chunk.chunk.bytes;
    size_t n = chunk.chunk.size;
    bool prefixed = n >= 6 && memcmp(p, "Exif\0\0", 6) == 0;
    h->orientation = exif_orientation(p, n, prefixed);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  return SOURCE_OK;
}

extern const ImageFormat kFormatWebp = {"webp", webp_matches, webp_open};
