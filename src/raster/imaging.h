// The raster core's exported interface: the image record and the one-axis stretch.
#ifndef BRIMSEL_IMAGING_H
#define BRIMSEL_IMAGING_H

#include <stdint.h>

#include "base/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// An 8-bit image: its description plus the address of every row. Field order
// and types are part of the exported interface.
typedef struct ImagingMemoryInstance {
  unsigned char* data;     // height rows of line_size bytes, contiguous
  int32_t data_size;       // line_size * height
  int32_t sample_type;     // 0: 8-bit unsigned samples
  int32_t bands;           // channels per pixel
  uint32_t pixel_size;     // bytes per pixel
  const char* mode;        // the caller's mode string, not copied
  uint32_t width;
  uint32_t height;
  unsigned char** rows8;   // row table when the mode is "L", else null
  unsigned char** rows;    // row table for every other mode, else null
  int32_t line_size;       // width * pixel_size
} ImagingMemoryInstance;

typedef ImagingMemoryInstance* Imaging;

BRIMSEL_EXPORT Imaging ImagingNew(const char* mode, uint32_t width, uint32_t height);
BRIMSEL_EXPORT Imaging ImagingNewWithData(const char* mode, uint32_t width, uint32_t height,
                                          unsigned char* data);
BRIMSEL_EXPORT void ImagingDelete(Imaging im);
BRIMSEL_EXPORT void ImagingDeleteNotData(Imaging im);
BRIMSEL_EXPORT void ImagingUpdate(Imaging im, const char* mode, uint32_t width, uint32_t height);
BRIMSEL_EXPORT void ImagingUpdateRowPointers(Imaging im);

// Each prints its own name and a newline on stdout and returns no record.
BRIMSEL_EXPORT Imaging ImagingError_ModeError(void);
BRIMSEL_EXPORT Imaging ImagingError_Mismatch(void);
BRIMSEL_EXPORT Imaging ImagingError_MemoryError(void);
BRIMSEL_EXPORT Imaging ImagingError_ValueError(void);

// Fills out from in along the one axis on which their sizes differ.
BRIMSEL_EXPORT Imaging ImagingStretch(Imaging out, Imaging in, uint32_t filter);

#ifdef __cplusplus
}
#endif

#endif
