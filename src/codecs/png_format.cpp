// PNG as a row source: the row reader's header, colour chunks and eXIf orientation; rows at 8 or 16 bits.
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "codecs/exif.h"
#include "codecs/png_loader.h"
#include "codecs/row_source.h"

namespace {

PngRowReader* reader_of(RowSource* s) { return static_cast<PngRowReader*>(s->state); }

// A loader status as the source's: the status itself is kept in `code`,
// libpng's words in `reason` (the reader put them there).
SourceStatus source_status(RowSource* s, PngLoadStatus status) {
  if (status == PNG_LOAD_OK) return SOURCE_OK;
  if (status == PNG_LOAD_NO_MEMORY) return SOURCE_NO_MEMORY;
  s->code = status;
  return SOURCE_FAILED;
}

// PNG has no reduced decode: always the stored size.
SourceStatus png_start(RowSource* s, uint32_t, uint32_t, uint32_t* width, uint32_t* height) {
  *width = s->header.width;
  *height = s->header.height;
  return SOURCE_OK;
}

SourceStatus png_read(RowSource* s, unsigned char* const* rows, uint32_t count) {
  return source_status(s, png_rows_read(reader_of(s), rows, count));
}

SourceStatus png_finish(RowSource* s) { return source_status(s, png_rows_finish(reader_of(s))); }

void png_close(RowSource* s) {
  png_rows_close(reader_of(s));
  s->state = NULL;
}

const RowSourceOps kPngOps = {png_start, png_read, png_finish, png_close};

bool png_matches(const unsigned char* head, size_t n) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return n >= 8 && memcmp(head, kSignature, 8) == 0;
}

// The delivered layout's kind; false for one libpng should never deliver.
bool png_kind(const PngHeader& h, PixelKind* kind) {
  if (h.bit_depth != 8 && h.bit_depth != 16) return false;
  return pixel_kind_of_png(h.color_type, h.channels, kind);
}

SourceStatus png_open(const SourceInput* in, RowSource* out) {
  PngRowReader* r = NULL;
  PngHeader h;
  memset(&h, 0, sizeof h);
  PngLoadStatus status = png_rows_open(in->fp, &r, &h, out, in->data != NULL ? in->size : 0);
  if (status != PNG_LOAD_OK) return source_status(out, status);
  out->state = r;
  PixelKind kind = PIXELS_RGB;
  if (!png_kind(h, &kind)) {
    png_close(out);
    return source_status(out, PNG_LOAD_LIBPNG_ERROR);
  }
  SourceHeader& sh = out->header;
  sh.width = h.width;
  sh.height = h.height;
  sh.layout.kind = kind;
  sh.layout.bits = h.bit_depth;
  sh.premultiplied = false;
  sh.orientation = h.exif != NULL ? exif_orientation(h.exif, h.exif_size, false) : 1;
  sh.icc = h.icc;
  sh.icc_size = h.icc_size;
  sh.srgb = h.srgb;
  sh.has_gamma = h.has_gamma;
  sh.gamma = h.gamma;
  sh.has_chrm = h.has_chrm;
  for (int i = 0; i < 8; ++i) sh.chrm[i] = h.chrm[i];
  out->ops = &kPngOps;
  return SOURCE_OK;
}

}  // namespace

extern const ImageFormat kFormatPng;
const ImageFormat kFormatPng = {"png", png_matches, png_open};
