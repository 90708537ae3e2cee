// The thumbnail road: any JPEG or PNG file to an upright sRGB preview that fits a box.
#ifndef BRIMSEL_THUMBNAIL_H
#define BRIMSEL_THUMBNAIL_H

#include <stddef.h>
#include <stdint.h>

enum ThumbnailStatus {
  THUMBNAIL_OK = 0,
  THUMBNAIL_OPEN_FAILED,     // the file could not be opened
  THUMBNAIL_UNKNOWN_FORMAT,  // neither a JPEG nor a PNG by its first bytes
  THUMBNAIL_JPEG_FAILED,     // *codec_status holds the JpegLoadStatus
  THUMBNAIL_PNG_FAILED,      // *codec_status holds the PngLoadStatus
  THUMBNAIL_NO_MEMORY,       // a block could not be had
};

struct ThumbnailImage {
  unsigned char* data;  // core_malloc'd, rows contiguous; the caller frees it
  size_t data_size;     // width * channels * height
  uint32_t width;
  uint32_t height;
  int channels;         // 1 "L", 3 "RGB", 4 "RGBA"
};

// The size rule. Within the box (width <= box_width and height <=
// box_height) the size is kept: a thumbnail never enlarges. Otherwise the
// scale is s = min(box_width / width, box_height / height): the side that
// binds equals the box exactly, the other is round(side * s), halves up, and
// at least 1. Exact in integers: the width binds when box_width * height <=
// box_height * width, and then the height is (2 height box_width + width) /
// (2 width); the other way round alike. Boxes are at least 1 x 1.
void thumbnail_size(uint32_t width, uint32_t height, uint32_t box_width, uint32_t box_height,
                    uint32_t* out_width, uint32_t* out_height);

// The preview of the file at path, fitting box_width x box_height (both at
// least 1) by thumbnail_size on the upright size. The format comes from the
// content (JPEG: FF D8 FF; PNG: its 8-byte signature), never the name.
//
// JPEG: decoded at the largest of 1/8, 1/4, 1/2 whose size is still at least
// the output's on both axes, rows streamed straight into the resampler;
// grey gives 1 channel, colour 3, CMYK and YCCK 3 (through their ICC
// profile, else by the inverted-CMYK formula; samples without an Adobe
// marker are plain and inverted first). EXIF orientation from APP1.
// PNG: every colour type and depth; 16-bit samples to 8 bits, grey stays 1
// channel, grey+alpha (and grey with tRNS) become 4, as do RGB with alpha;
// plain files stream row by row, interlaced ones are held whole. EXIF
// orientation from eXIf.
// Both: resampled with the antialias filter (RGBA premultiplied by alpha,
// divided back after), then turned upright, then brought to sRGB from an
// ICC profile (or a PNG's gAMA and cHRM) unless it is sRGB already. A size
// that is kept is not resampled. Prints nothing.
//
// On failure *out is untouched, nothing stays allocated, and for the two
// codec failures *codec_status tells which.
ThumbnailStatus thumbnail_file(const char* path, uint32_t box_width, uint32_t box_height,
                               ThumbnailImage* out, int* codec_status);

#endif
