// The image record: creation over new or borrowed pixels, re-description,
// deletion, and the four failure words through which the raster core reports.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "base/pixel_format.h"
#include "raster/imaging.h"

namespace {

struct ModeInfo {
  int32_t sample_type;
  int32_t bands;
  uint32_t pixel_size;
};

// The record's description of "L", "RGB" or "RGBA" (8-bit samples, one
// byte per band); false for any other mode. Modes are told apart by
// content, never by address.
bool find_mode(const char* mode, ModeInfo* info) {
  PixelKind kind = PIXELS_GREY;
  if (mode == NULL || !pixel_kind_of_mode(mode, &kind)) return false;
  const int bands = pixel_kind_channels(kind);
  *info = {0, bands, static_cast<uint32_t>(bands)};
  return true;
}

bool is_grey(const char* mode) { return mode != NULL && strcmp(mode, "L") == 0; }

// A table of `height` row addresses over data with stride line_size; null
// when it cannot be allocated.
unsigned char** new_row_table(unsigned char* data, uint32_t height, int32_t line_size) {
  size_t bytes = 0;
  if (!checked_mul(height, sizeof(unsigned char*), &bytes)) return NULL;
  unsigned char** rows = static_cast<unsigned char**>(core_malloc(bytes));
  if (rows == NULL) return NULL;
  for (uint32_t i = 0; i < height; ++i) {
    rows[i] = data + static_cast<size_t>(i) * static_cast<size_t>(line_size);
  }
  return rows;
}

// Both creation functions. With own_data a pixel block is allocated; else
// the caller's block is borrowed. Sizes are worked out in 64 bits first: a
// record whose line_size or data_size does not fit its 32-bit field cannot
// describe its block and is refused as a MemoryError, before any allocation.
Imaging new_record(const char* mode, uint32_t width, uint32_t height, unsigned char* data,
                   bool own_data) {
  ModeInfo found;
  if (!find_mode(mode, &found)) return ImagingError_ModeError();
  const ModeInfo* info = &found;
  uint64_t line_size = static_cast<uint64_t>(width) * info->pixel_size;
  uint64_t data_size = line_size * height;
  if (line_size > INT32_MAX || data_size > INT32_MAX) return ImagingError_MemoryError();

  Imaging im = static_cast<Imaging>(core_malloc(sizeof(ImagingMemoryInstance)));
  if (im == NULL) return ImagingError_MemoryError();
  im->rows8 = NULL;
  im->rows = NULL;
  im->width = width;
  im->height = height;
  im->mode = mode;
  im->sample_type = info->sample_type;
  im->bands = info->bands;
  im->pixel_size = info->pixel_size;
  im->line_size = static_cast<int32_t>(line_size);
  im->data_size = static_cast<int32_t>(data_size);
  if (own_data) {
    data = static_cast<unsigned char*>(core_malloc(static_cast<size_t>(data_size)));
    if (data == NULL) {
      free(im);
      return ImagingError_MemoryError();
    }
  }
  im->data = data;
  unsigned char** rows = new_row_table(data, height, im->line_size);
  if (rows == NULL) {
    if (own_data) free(data);
    free(im);
    return ImagingError_MemoryError();
  }
  if (info->bands == 1) {  // "L"
    im->rows8 = rows;
  } else {
    im->rows = rows;
  }
  return im;
}

}  // namespace

Imaging ImagingNew(const char* mode, uint32_t width, uint32_t height) {
  return new_record(mode, width, height, NULL, true);
}

Imaging ImagingNewWithData(const char* mode, uint32_t width, uint32_t height,
                           unsigned char* data) {
  return new_record(mode, width, height, data, false);
}

void ImagingDelete(Imaging im) {
  if (im == NULL) return;
  unsigned char* data = im->data;
  ImagingDeleteNotData(im);
  free(data);
}

void ImagingDeleteNotData(Imaging im) {
  if (im == NULL) return;
  if (im->rows != NULL) free(im->rows);
  if (im->rows8 != NULL) free(im->rows8);
  free(im);
}

// The old row tables are dropped, not freed: the caller may still own them.
void ImagingUpdate(Imaging im, const char* mode, uint32_t width, uint32_t height) {
  im->rows = NULL;
  im->rows8 = NULL;
  im->width = width;
  im->height = height;
  im->mode = mode;
  ModeInfo info;
  if (find_mode(mode, &info)) {
    im->sample_type = info.sample_type;
    im->bands = info.bands;
    im->pixel_size = info.pixel_size;
  }
  im->line_size = static_cast<int32_t>(static_cast<uint64_t>(width) * im->pixel_size);
}

// A table that cannot be allocated is reported with the MemoryError word and
// leaves the record's table fields as they were.
void ImagingUpdateRowPointers(Imaging im) {
  unsigned char** rows = new_row_table(im->data, im->height, im->line_size);
  if (rows == NULL) {
    ImagingError_MemoryError();
    return;
  }
  if (is_grey(im->mode)) {
    im->rows8 = rows;
  } else {
    im->rows = rows;
  }
}

Imaging ImagingError_ModeError(void) {
  puts("ModeError");
  return NULL;
}

Imaging ImagingError_Mismatch(void) {
  puts("Mismatch");
  return NULL;
}

Imaging ImagingError_MemoryError(void) {
  puts("MemoryError");
  return NULL;
}

Imaging ImagingError_ValueError(void) {
  puts("ValueError");
  return NULL;
}
