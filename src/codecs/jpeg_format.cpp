// JPEG as a row source: libjpeg's header, its DCT scaling as the reduced decode, rows from the row reader.
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "codecs/exif.h"
#include "codecs/icc_chunks.h"
#include "codecs/jpeg_loader.h"
#include "codecs/row_source.h"

namespace {

struct JpegState {
  JpegRowReader* reader;
  unsigned char* icc;  // assembled from the APP2 markers; ours
};

JpegState* state_of(RowSource* s) { return static_cast<JpegState*>(s->state); }

// A loader status as the source's: the status itself is kept in `code`,
// libjpeg's words in `reason` (the reader put them there).
SourceStatus source_status(RowSource* s, JpegLoadStatus status) {
  if (status == JPEG_LOAD_OK) return SOURCE_OK;
  if (status == JPEG_LOAD_NO_MEMORY) return SOURCE_NO_MEMORY;
  if (status == JPEG_LOAD_TOO_LARGE) return SOURCE_TOO_LARGE;
  s->code = status;
  return SOURCE_FAILED;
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

// The largest of libjpeg's reductions (1/8, 1/4, 1/2) whose size still
// covers the wanted one on both axes; whole for 0 x 0.
SourceStatus jpeg_start(RowSource* s, uint32_t want_width, uint32_t want_height, uint32_t* width,
                        uint32_t* height) {
  JpegState* st = state_of(s);
  int scale = 8;
  if (want_width != 0 || want_height != 0) {
    for (int num = 1; num < 8; num *= 2) {
      unsigned w = 0, h = 0;
      JpegLoadStatus status = jpeg_rows_scaled_size(st->reader, num, &w, &h);
      if (status != JPEG_LOAD_OK) return source_status(s, status);
      if (w >= want_width && h >= want_height) {
        scale = num;
        break;
      }
    }
  }
  unsigned w = 0, h = 0;
  JpegLoadStatus status = jpeg_rows_start(st->reader, scale, &w, &h);
  if (status != JPEG_LOAD_OK) return source_status(s, status);
  *width = w;
  *height = h;
  return SOURCE_OK;
}

SourceStatus jpeg_read(RowSource* s, unsigned char* const* rows, uint32_t count) {
  return source_status(s, jpeg_rows_read(state_of(s)->reader, rows, count));
}

SourceStatus jpeg_finish(RowSource* s) { return source_status(s, jpeg_rows_finish(state_of(s)->reader)); }

void jpeg_close(RowSource* s) {
  JpegState* st = state_of(s);
  if (st == NULL) return;
  jpeg_rows_close(st->reader);
  free(st->icc);
  free(st);
  s->state = NULL;
}

const RowSourceOps kJpegOps = {jpeg_start, jpeg_read, jpeg_finish, jpeg_close};

bool jpeg_matches(const unsigned char* head, size_t n) {
  return n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

// Grey, RGB, and four-component files (CMYK, YCCK) as CMYK: inverted when
// the Adobe marker says Photoshop stored them so, plain otherwise. A layout
// libjpeg gives no such form fails as load_jpeg's decode would.
SourceStatus jpeg_open(const SourceInput* in, RowSource* out) {
  JpegState* st = static_cast<JpegState*>(core_calloc(1, sizeof(JpegState)));
  if (st == NULL) return SOURCE_NO_MEMORY;
  out->state = st;
  JpegHeader h;
  memset(&h, 0, sizeof h);
  JpegLoadStatus status = in->data != NULL
                              ? jpeg_rows_open_memory(in->data, in->size, &st->reader, &h, out)
                              : jpeg_rows_open(in->fp, &st->reader, &h, out);
  if (status == JPEG_LOAD_OK && h.components != 1 && h.components != 3 && h.components != 4) {
    status = JPEG_LOAD_DECODE_FAILED;
  }
  size_t icc_size = 0;
  if (status == JPEG_LOAD_OK && !jpeg_profile(h, &st->icc, &icc_size)) status = JPEG_LOAD_NO_MEMORY;
  if (status != JPEG_LOAD_OK) {
    SourceStatus failed = source_status(out, status);
    jpeg_close(out);
    return failed;
  }
  SourceHeader& sh = out->header;
  sh.width = h.width;
  sh.height = h.height;
  sh.layout.bits = 8;
  sh.layout.kind = h.components == 1   ? PIXELS_GREY
                   : h.components == 3 ? PIXELS_RGB
                   : h.inverted        ? PIXELS_CMYK_INVERTED
                                       : PIXELS_CMYK;
  sh.premultiplied = false;
  sh.orientation = jpeg_orientation(h);
  sh.icc = st->icc;
  sh.icc_size = icc_size;
  out->ops = &kJpegOps;
  return SOURCE_OK;
}

}  // namespace

extern const ImageFormat kFormatJpeg;
const ImageFormat kFormatJpeg = {"jpeg", jpeg_matches, jpeg_open};
