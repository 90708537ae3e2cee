// JPEG decoding core: path (or open stream) and target size in, pixels and a status out.
#ifndef BRIMSEL_JPEG_LOADER_H
#define BRIMSEL_JPEG_LOADER_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Progressive files with more scans than this fail to decode
// (JPEG_LOAD_DECODE_FAILED), as do sequential files with more scans than
// components, and multi-scan files whose DC scans carry a component more
// than 14 times on average or that draw more than 1000 warnings from libjpeg.
// An arithmetic-coded progressive file also fails when its scans together
// ask for more coefficient work than the larger of a fixed floor (about a
// second on one core) and four sends of every coefficient of every block.
#define JPEG_LOAD_MAX_SCANS 64

#define JPEG_ROWS_MAX_COEFFICIENT_BYTES (UINT64_C(1) << 28)
#define JPEG_ROWS_MIN_FILE_SHARE 1000

enum JpegLoadStatus {
  JPEG_LOAD_OK = 0,
  JPEG_LOAD_OPEN_FAILED,    // the file could not be opened
  JPEG_LOAD_DECODE_FAILED,  // libjpeg reported a fatal error, or the file asks too much work
  JPEG_LOAD_NO_MEMORY,      // the pixel block or row table could not be had
  JPEG_LOAD_TOO_LARGE,      // the row reader's refusal of a progressive file out of
                            // proportion to its size (jpeg_rows_start)
};

// libjpeg's J_COLOR_SPACE codes of the two layouts that have a mode of
// their own (the loader checks them against jpeglib.h).
enum JpegColorCode {
  JPEG_COLOR_GRAYSCALE = 1,
  JPEG_COLOR_RGB = 2,
};

struct JpegImage {
  unsigned char* data;  // malloc'd (through core_malloc); the caller frees it
  size_t data_size;     // width * components * height
  unsigned width;
  unsigned height;
  int components;
  int color_space;      // libjpeg's J_COLOR_SPACE code of the output
};

// Decodes the file at path. On success fills *out and returns JPEG_LOAD_OK;
// on failure *out is untouched and nothing stays allocated. A regular file
// of at most 64 MiB is read whole into memory first; anything else, or a
// file whose memory cannot be had, decodes from the stream as it is read,
// with the same result. The decoder
// scales down by 1/2, 1/4 or 1/8 when both targets are positive and the
// smaller of the two size ratios reaches 2, 4 or 8. Prints the stored size,
// the scaling choice (when targets are given) and the output size on stdout.
JpegLoadStatus jpeg_load_file(const char* path, int target_width, int target_height,
                              JpegImage* out);

// The same decode from a stream the caller opened (for example with fmemopen)
// and still owns: it is read from its current position and never closed here.
JpegLoadStatus jpeg_load_stream(FILE* file, int target_width, int target_height,
                                JpegImage* out);

// The same decode from bytes in memory, which the caller keeps.
JpegLoadStatus jpeg_load_memory(const unsigned char* bytes, size_t size, int target_width,
                                int target_height, JpegImage* out);

// Row-by-row decoding, for a caller that streams the rows on (the thumbnail
// road): the header first, with the APP1 and APP2 markers kept, then the
// rows at a scale of the caller's choice, straight into the caller's rows.
// Prints nothing: libjpeg's warnings are counted for the scan limits, never
// shown. Every call after a failure fails again; close releases everything.
struct JpegRowReader;
struct RowSource;

// A kept APP1 or APP2 marker's payload; valid until the reader is closed.
struct JpegMarker {
  int code;  // 0xE1 or 0xE2
  const unsigned char* data;
  size_t size;
};

struct JpegHeader {
  unsigned width;   // stored size
  unsigned height;
  int components;   // as decoded: 1 grey, 3 RGB, 4 CMYK; 0 for a layout with no such form
  bool inverted;    // four components stored inverted: the file has an Adobe marker
  const JpegMarker* markers;  // in file order
  size_t marker_count;
};

// Reads the header from a stream the caller opened and still owns (from its
// current position). On success *out is a reader to close.
// With a report, libjpeg's words go there: a failure's reason ("Bogus marker
// length") and each distinct warning ("Premature end of JPEG file"; libjpeg
// fills what a damaged file lacks and goes on).
JpegLoadStatus jpeg_rows_open(FILE* file, JpegRowReader** out, JpegHeader* header,
                              RowSource* report = NULL);

// The same from the whole file in memory, which the caller keeps until the
// reader is closed (its size then counts for jpeg_rows_start's refusal).
JpegLoadStatus jpeg_rows_open_memory(const unsigned char* bytes, size_t size, JpegRowReader** out,
                                     JpegHeader* header, RowSource* report = NULL);

// The decoded size at scale_num / 8 (1, 2, 4 or 8), as libjpeg rounds it.
JpegLoadStatus jpeg_rows_scaled_size(JpegRowReader* reader, int scale_num, unsigned* width,
                                     unsigned* height);

// Starts decompression at scale_num / 8; the decoded size comes back.
// A file of several scans (progressive, or sequential with its components
// in scans of their own) holds every coefficient of the stored image until
// its last scan; when that buffer would pass JPEG_ROWS_MAX_COEFFICIENT_BYTES
// while the file is smaller than 1/JPEG_ROWS_MIN_FILE_SHARE of it, the start
// fails with JPEG_LOAD_TOO_LARGE before anything is allocated. A real photo
// holds far more than a byte per thousand of its coefficient buffer; a
// stream of unknown length is never refused.
JpegLoadStatus jpeg_rows_start(JpegRowReader* reader, int scale_num, unsigned* width,
                               unsigned* height);

// Decodes the next `count` rows, width * components bytes each.
JpegLoadStatus jpeg_rows_read(JpegRowReader* reader, unsigned char* const* rows, unsigned count);

// Decodes whatever rows are left unread and finishes the file, so that it
// fails where a whole decode would.
JpegLoadStatus jpeg_rows_finish(JpegRowReader* reader);

void jpeg_rows_close(JpegRowReader* reader);

// Test hook (not exported from the module): the floor of the arithmetic
// work budget, in coefficients per block summed over the scans; 0 restores
// the default. Not for use while loads run on other threads.
void jpeg_load_set_arithmetic_floor(uint64_t units);

// Test hook: false makes every 1/8 decode libjpeg's own (the road the
// faster decode must equal); true, the default, lets the faster one take
// the files it can. Not for use while loads run on other threads.
void jpeg_load_set_fast_eighth(bool on);

#endif
