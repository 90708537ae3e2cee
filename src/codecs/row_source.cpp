// What every row source shares: its reasons and warnings, reading a whole input, and the table of formats.
#include "codecs/row_source.h"

#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"

namespace {

void copy_text(char* to, const char* text) {
  size_t n = strlen(text);
  if (n >= static_cast<size_t>(kSourceTextSize)) n = kSourceTextSize - 1;
  memcpy(to, text, n);
  to[n] = '\0';
}

}  // namespace

SourceStatus source_fail(RowSource* s, const char* reason) {
  copy_text(s->reason, reason != NULL ? reason : "");
  return SOURCE_FAILED;
}

void source_warn(RowSource* s, const char* text) {
  char t[kSourceTextSize];
  copy_text(t, text);
  for (int i = 0; i < s->warning_count; ++i) {
    if (strcmp(s->warnings[i], t) == 0) return;
  }
  if (s->warning_count == kSourceMaxWarnings) return;
  memcpy(s->warnings[s->warning_count++], t, sizeof t);
}

SourceStatus source_read_all(const SourceInput* in, size_t limit, const unsigned char** data,
                             size_t* size, bool* owned) {
  if (in->data != NULL) {
    if (in->size > limit) return SOURCE_TOO_LARGE;
    *data = in->data;
    *size = in->size;
    *owned = false;
    return SOURCE_OK;
  }
  // Grows by doubling from the stated size (or 64 KiB): a file that grew
  // since it was measured is still read whole.
  size_t cap = in->size > 0 && in->size < limit ? in->size + 1 : 65536;
  if (cap > limit + 1) cap = limit + 1;
  unsigned char* block = static_cast<unsigned char*>(core_malloc(cap));
  if (block == NULL) return SOURCE_NO_MEMORY;
  size_t got = 0;
  for (;;) {
    size_t n = fread(block + got, 1, cap - got, in->fp);
    got += n;
    if (got < cap) {
      if (ferror(in->fp)) {
        free(block);
        return SOURCE_FAILED;
      }
      break;
    }
    if (got > limit) {
      free(block);
      return SOURCE_TOO_LARGE;
    }
    size_t bigger = cap > limit / 2 ? limit + 1 : cap * 2;
    unsigned char* grown = static_cast<unsigned char*>(core_malloc(bigger));
    if (grown == NULL) {
      free(block);
      return SOURCE_NO_MEMORY;
    }
    memcpy(grown, block, got);
    free(block);
    block = grown;
    cap = bigger;
  }
  *data = block;
  *size = got;
  *owned = true;
  return SOURCE_OK;
}

// The formats the module reads, each defined beside its source. A format is
// one source file and one line in each list below; the first whose test
// matches a file's first bytes reads it. Each format adds its line,
// "  X(kFormatName)" followed by a backslash, before the last line.
#define BRIMSEL_FORMATS(X) \
  X(kFormatJpeg)           \
  X(kFormatPng)            \
  X(kFormatGif)            \
  X(kFormatBmp)            \
  X(kFormatAvif)           \
  X(kFormatHeif)           \
  X(kFormatJxl)            \
  X(kFormatWebp)           \
  X(kFormatTiff)           \
  /* the last line */

#define BRIMSEL_DECLARE_FORMAT(name) extern const ImageFormat name;
BRIMSEL_FORMATS(BRIMSEL_DECLARE_FORMAT)

#define BRIMSEL_FORMAT_ENTRY(name) &name,
static const ImageFormat* const kFormats[] = {BRIMSEL_FORMATS(BRIMSEL_FORMAT_ENTRY) NULL};

const ImageFormat* image_format_of(const unsigned char* head, size_t n) {
  for (const ImageFormat* const* f = kFormats; *f != NULL; ++f) {
    if ((*f)->matches(head, n)) return *f;
  }
  return NULL;
}

const ImageFormat* image_format_at(size_t index) {
  return index < sizeof kFormats / sizeof kFormats[0] ? kFormats[index] : NULL;
}
