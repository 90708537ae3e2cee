// The thumbnail's size rule, and thumbnail_file: road_thumbnail on a path with the statuses of the first JPEG and PNG roads.
#include "road/thumbnail.h"

#include <string.h>

void thumbnail_size(uint32_t width, uint32_t height, uint32_t box_width, uint32_t box_height,
                    uint32_t* out_width, uint32_t* out_height) {
  if (width <= box_width && height <= box_height) {
    *out_width = width;
    *out_height = height;
    return;
  }
  // Widened before multiplying, since the product of two 32-bit sides can pass 32 bits.
  const uint64_t w = width, h = height, bw = box_width, bh = box_height;
  // Compares box_width / width with box_height / height by cross-multiplying, so no division
  // rounds the choice. For 4000x3000 in 200x200, 600000 <= 800000: the width binds and the height
  // is 1204000 / 8000 = 150.
  if (bw * h <= bh * w) {
    // Adding half the divisor rounds halves up. A 1000x1 image in 100x100 gives 1200 / 2000 = 0,
    // which is raised to 1.
    uint64_t side = (2 * h * bw + w) / (2 * w);
    *out_width = box_width;
    *out_height = static_cast<uint32_t>(side < 1 ? 1 : side);
  } else {
    uint64_t side = (2 * w * bh + h) / (2 * h);
    *out_width = static_cast<uint32_t>(side < 1 ? 1 : side);
    *out_height = box_height;
  }
}

ThumbnailStatus thumbnail_file(const char* path, uint32_t box_width, uint32_t box_height,
                               ThumbnailImage* out, int* codec_status) {
  RoadInput in = {path, NULL, 0};
  RoadReport report;
  switch (road_thumbnail(&in, box_width, box_height, out, &report)) {
    case ROAD_OK:
      return THUMBNAIL_OK;
    case ROAD_OPEN_FAILED:
      return THUMBNAIL_OPEN_FAILED;
    case ROAD_UNKNOWN_FORMAT:
      return THUMBNAIL_UNKNOWN_FORMAT;
    case ROAD_NO_MEMORY:
      return THUMBNAIL_NO_MEMORY;
    case ROAD_TOO_LARGE:
      return THUMBNAIL_TOO_LARGE;
    // Only this status goes on to write *codec_status, whatever the format; the other cases leave
    // it untouched.
    case ROAD_SOURCE_FAILED:
      break;
  }
  *codec_status = report.code;
  if (strcmp(report.format->name, "jpeg") == 0) return THUMBNAIL_JPEG_FAILED;
  if (strcmp(report.format->name, "png") == 0) return THUMBNAIL_PNG_FAILED;
  return THUMBNAIL_SOURCE_FAILED;
}
