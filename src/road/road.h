// The one road from any row source to an upright sRGB 8-bit image: the whole image (load_image) or a preview that fits a box (thumbnail).
#ifndef BRIMSEL_ROAD_H
#define BRIMSEL_ROAD_H

#include <stddef.h>
#include <stdint.h>

#include "codecs/row_source.h"

// Where a file's bytes come from: the file at `path`, or (path null) the
// caller's buffer `data` of `size` bytes, read in place; the caller keeps it
// alive and unchanged until the call returns. A path may name anything that
// reads as a stream (a regular file, a FIFO, a pipe, /dev/stdin): its first
// bytes are read once for the format and handed to the decoder ahead of the
// rest, so nothing is read twice and nothing seeks but a regular file.
struct RoadInput {
  const char* path;
  const unsigned char* data;
  size_t size;
};

enum RoadStatus {
  ROAD_OK = 0,
  ROAD_OPEN_FAILED,     // the path could not be opened (report->error_number)
  ROAD_UNKNOWN_FORMAT,  // no format of the table reads the first bytes (a read
                        // error there counts as none: error_number says which)
  ROAD_SOURCE_FAILED,   // the format's source failed: report->format, code, reason
  ROAD_NO_MEMORY,       // a block could not be had
  ROAD_TOO_LARGE,       // refused before any pixel was allocated (road_load)
};

struct RoadImage {
  unsigned char* data;  // core_malloc'd, rows contiguous; the caller frees it
  size_t data_size;     // width * channels * height
  uint32_t width;
  uint32_t height;
  int channels;         // 1 "L", 3 "RGB", 4 "RGBA" (straight alpha)
};

// What the road learnt of the file, filled on success and failure alike:
// its format once known, and the source's reason and warnings as it left
// them (see RowSource).
struct RoadReport {
  const ImageFormat* format;  // null until the first bytes matched one
  int error_number;           // errno of a failed open or first read; else 0
  int code;                   // RowSource.code of a failed source
  char reason[kSourceTextSize];
  int warning_count;
  char warnings[kSourceMaxWarnings][kSourceTextSize];
};

// An image held whole by the road (load_image's, or a thumbnail's output)
// may have at most kSourceMaxHeldPixels pixels; and where the file's size is
// known, its block may be at most the larger of kRoadHeldFloorBytes and
// kRoadHeldBytesPerFileByte bytes for every byte of the file. Photographs
// stay far below that ratio (a JPEG gives some 10 output bytes a file byte,
// a flat one a few hundred), while a small hostile file that claims a huge
// canvas would cost its whole claim: so a 64 KiB file costs at most 256 MiB.
// Only a nearly flat canvas past 64 MiB (a blank page scanned at 1 bit) is
// refused with them. Both are ROAD_TOO_LARGE, before any pixel is allocated.
const uint64_t kRoadHeldFloorBytes = uint64_t(64) << 20;
const uint64_t kRoadHeldBytesPerFileByte = 4096;

// The whole image: decoded at its stored size, each row brought to 8 bits
// and straight alpha, through the colour transform to sRGB (ICC profile, or
// a PNG's gAMA and cHRM, unless it is sRGB already), and written straight to
// its upright place. Channels: grey 1, RGB and CMYK 3, grey+alpha and RGBA
// 4. Costs the output plus a few rows (and what the source itself holds).
// Prints nothing. On failure *out is untouched and nothing stays allocated.
RoadStatus road_load(const RoadInput* in, RoadImage* out, RoadReport* report);

// The preview fitting box_width x box_height (both at least 1) by
// thumbnail_size on the upright size: the source's reduced decode that still
// covers the output, rows brought to 8 bits and straight alpha as for
// road_load, resampled with the antialias filter (alpha premultiplied,
// divided back after; CMYK as four channels), then colour, then turned
// upright. A size that is kept is not resampled. So, for a source without a
// reduced decode, an image without a colour transform and orientation 1, the
// bytes are road_load's resampled premultiplied.
RoadStatus road_thumbnail(const RoadInput* in, uint32_t box_width, uint32_t box_height,
                          RoadImage* out, RoadReport* report);

// The same two roads on a source that the caller opened and closes (a
// format of its own, or a test's): file_size as SourceInput.size gives it
// (0: not known). The source's reason and warnings stay in it.
RoadStatus road_load_source(RowSource* src, size_t file_size, RoadImage* out);
RoadStatus road_thumbnail_source(RowSource* src, size_t file_size, uint32_t box_width,
                                 uint32_t box_height, RoadImage* out);

#endif
