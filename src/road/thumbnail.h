// The thumbnail's size rule, and the thumbnail road on a path as its first callers see it.
#ifndef BRIMSEL_THUMBNAIL_H
#define BRIMSEL_THUMBNAIL_H

#include <stddef.h>
#include <stdint.h>

#include "road/road.h"

enum ThumbnailStatus {
  THUMBNAIL_OK = 0,
  THUMBNAIL_OPEN_FAILED,     // the file could not be opened
  THUMBNAIL_UNKNOWN_FORMAT,  // no format the module reads, by its first bytes
  THUMBNAIL_JPEG_FAILED,     // *codec_status holds the JpegLoadStatus
  THUMBNAIL_PNG_FAILED,      // *codec_status holds the PngLoadStatus
  THUMBNAIL_NO_MEMORY,       // a block could not be had
  THUMBNAIL_SOURCE_FAILED,   // another format's decoder failed
  THUMBNAIL_TOO_LARGE,       // a canvas refused before any pixel was allocated
};

typedef RoadImage ThumbnailImage;

// The size rule. Within the box (width <= box_width and height <=
// box_height) the size is kept: a thumbnail never enlarges. Otherwise the
// scale is s = min(box_width / width, box_height / height): the side that
// binds equals the box exactly, the other is round(side * s), halves up, and
// at least 1. Exact in integers: the width binds when box_width * height <=
// box_height * width, and then the height is (2 height box_width + width) /
// (2 width); the other way round alike. Boxes are at least 1 x 1.
void thumbnail_size(uint32_t width, uint32_t height, uint32_t box_width, uint32_t box_height,
                    uint32_t* out_width, uint32_t* out_height);

// road_thumbnail (road/road.h) of the file at path, its failures told as
// the first roads told them: on failure *out is untouched, nothing stays
// allocated, and for the JPEG and PNG failures *codec_status tells which.
ThumbnailStatus thumbnail_file(const char* path, uint32_t box_width, uint32_t box_height,
                               ThumbnailImage* out, int* codec_status);

#endif
