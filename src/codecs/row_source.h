// A decoder as the thumbnail road and load_image see it: open, a header, then rows top to bottom.
#ifndef BRIMSEL_ROW_SOURCE_H
#define BRIMSEL_ROW_SOURCE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "base/pixel_format.h"

// How a source call ended. SOURCE_FAILED carries a reason in the source's
// `reason` (the library's own words where it has them, "IHDR: CRC error");
// SOURCE_TOO_LARGE is a frame that would have to be held whole past the
// decoders' bound (kSourceMaxHeldPixels), or a canvas out of all proportion
// to the file: refused before any pixel is allocated.
enum SourceStatus {
  SOURCE_OK = 0,
  SOURCE_FAILED,
  SOURCE_NO_MEMORY,
  SOURCE_TOO_LARGE,
};

// A frame that a decoder must hold whole may have at most this many pixels.
const uint64_t kSourceMaxHeldPixels = uint64_t(1) << 28;

// The bytes of one image file. `fp` reads them from the first byte on and is
// the caller's (a regular file, a pipe, or memory through fmemopen); it may
// not seek. `data` is the whole file when it is in memory already (a caller's
// buffer), so a decoder that needs every byte at once takes it from there
// instead of reading `fp`; null otherwise. `size` is the file's size when
// known (data's size, or a regular file's), else 0.
struct SourceInput {
  FILE* fp;
  const unsigned char* data;
  size_t size;
};

// What a source knows once it is open. Everything it points to belongs to
// the source and lives until it is closed.
struct SourceHeader {
  uint32_t width;   // the stored size, before orientation and reduction
  uint32_t height;
  PixelLayout layout;     // what read() delivers: kind and 8 or 16 bits
  bool premultiplied;     // alpha is associated (colour already weighted by it)
  int orientation;        // EXIF/TIFF orientation 1..8 still to apply; 1 when the
                          // format applies its own transformations
  const unsigned char* icc;  // ICC profile, whole; null when none
  size_t icc_size;
  // PNG's own colour chunks (every other format leaves them false).
  bool srgb;
  bool has_gamma;
  uint32_t gamma;         // gAMA, 100000 = 1.0
  bool has_chrm;
  double chrm[8];         // white x, y, then red, green, blue x, y
  // A colour space named by ITU-T H.273 code points (HEIF's nclx box), for
  // a file with no ICC profile: color_transform_from_cicp's arguments.
  bool has_cicp;
  int cicp_primaries;
  int cicp_transfer;
};

struct RowSource;

// One format's calls. start() picks the decode size: the source may reduce
// (JPEG's DCT scaling, WebP's scaler) to any size that still covers
// want_width x want_height on both axes, or decode whole; 0 x 0 asks for the
// full size. It reports the size its rows will have. read() delivers the
// next `count` rows of that size in `layout` (pixel_layout_bytes each pixel).
// finish() reads what is left so the file fails where a whole decode would.
// close() releases everything (also after a failure, or before start()).
struct RowSourceOps {
  SourceStatus (*start)(RowSource* s, uint32_t want_width, uint32_t want_height,
                        uint32_t* width, uint32_t* height);
  SourceStatus (*read)(RowSource* s, unsigned char* const* rows, uint32_t count);
  SourceStatus (*finish)(RowSource* s);
  void (*close)(RowSource* s);
};

// Warnings of a damaged file that still decodes: distinct short texts
// ("Premature end of JPEG file"), kept in the order met; later ones past
// kSourceMaxWarnings are dropped.
const int kSourceMaxWarnings = 4;
const int kSourceTextSize = 128;

struct RowSource {
  const RowSourceOps* ops;
  void* state;            // the format's own
  SourceHeader header;
  char reason[kSourceTextSize];  // why the last call failed ("" when it gave none)
  int code;               // the format's own failure code, for a format whose messages
                          // tell its failures apart (JPEG, PNG: their loaders'
                          // statuses); 0 otherwise
  int warning_count;
  char warnings[kSourceMaxWarnings][kSourceTextSize];
};

// Records a failure's reason (truncated to fit) and returns SOURCE_FAILED.
SourceStatus source_fail(RowSource* s, const char* reason);

// Records a warning unless the same text is there already.
void source_warn(RowSource* s, const char* text);

// Reads the whole input into a core_malloc'd block (the caller frees it), for
// the decoders that take a file at once. At most `limit` bytes: a longer
// input fails with SOURCE_TOO_LARGE. With in->data set, *data points there and
// *owned is false; otherwise *owned is true.
SourceStatus source_read_all(const SourceInput* in, size_t limit, const unsigned char** data,
                             size_t* size, bool* owned);

// One format: its name ("jpeg", "png", ... as load_image's "format" key
// says), its signature test on the first bytes of a file (at most
// kFormatHeadBytes of them; `n` may be fewer for a short file), and its
// open(), which reads the header and fills *out (ops, state, header) or
// releases everything and fails.
const size_t kFormatHeadBytes = 32;

struct ImageFormat {
  const char* name;
  bool (*matches)(const unsigned char* head, size_t n);
  SourceStatus (*open)(const SourceInput* in, RowSource* out);
};

// The format of a file by its first bytes; null for none the module reads.
const ImageFormat* image_format_of(const unsigned char* head, size_t n);

// The formats in the table's order; null past the last.
const ImageFormat* image_format_at(size_t index);

#endif
