// JPEG decoding core: path (or open stream) and target size in, pixels and a status out.
#ifndef BRIMSEL_JPEG_LOADER_H
#define BRIMSEL_JPEG_LOADER_H

#include <stddef.h>
#include <stdio.h>

enum JpegLoadStatus {
  JPEG_LOAD_OK = 0,
  JPEG_LOAD_OPEN_FAILED,    // the file could not be opened
  JPEG_LOAD_DECODE_FAILED,  // libjpeg reported a fatal error
  JPEG_LOAD_NO_MEMORY,      // the pixel block or row table could not be had
};

struct JpegImage {
  unsigned char* data;  // malloc'd; the caller frees it
  size_t data_size;     // width * components * height
  unsigned width;
  unsigned height;
  int components;
  int color_space;      // libjpeg's J_COLOR_SPACE code of the output
};

// Decodes the file at path. On success fills *out and returns JPEG_LOAD_OK;
// on failure *out is untouched and nothing stays allocated.
JpegLoadStatus jpeg_load_file(const char* path, int target_width, int target_height,
                              JpegImage* out);

#endif
