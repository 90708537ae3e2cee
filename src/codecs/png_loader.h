// PNG decoding core: path (or open stream) in, pixels, output description, text pairs and a status out.
#ifndef BRIMSEL_PNG_LOADER_H
#define BRIMSEL_PNG_LOADER_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

enum PngLoadStatus {
  PNG_LOAD_OK = 0,
  PNG_LOAD_OPEN_FAILED,         // the file could not be opened
  PNG_LOAD_SHORT_SIGNATURE,     // fewer than 4 bytes could be read
  PNG_LOAD_BAD_SIGNATURE,       // the first 4 bytes are not those of a PNG file
  PNG_LOAD_CREATE_READ_FAILED,  // png_create_read_struct returned null
  PNG_LOAD_CREATE_INFO_FAILED,  // png_create_info_struct returned null
  PNG_LOAD_LIBPNG_ERROR,        // libpng reported an error (or the data cannot hold the image)
  PNG_LOAD_NO_MEMORY,           // a block could not be had, or its size does not fit
};

// One text chunk entry: keyword and text, both NUL-terminated. An entry
// that carried no text has text "". The keyword is Latin-1, as is the text
// of a tEXt or zTXt chunk; an iTXt chunk's text (utf8 set) is UTF-8.
struct PngTextPair {
  const char* key;
  const char* text;
  bool utf8;
};

struct PngImage {
  unsigned char* data;  // malloc'd pixel block; the caller frees it
  size_t data_size;     // rowbytes * height
  uint32_t width;
  uint32_t height;
  int color_type;       // output description, after the transformations
  int channels;
  int bit_depth;
  // The text list in file order (before and after the image data). One
  // malloc'd block holding the pairs and their characters: free(texts)
  // releases it all. Null when text_count is 0.
  PngTextPair* texts;
  size_t text_count;
};

// Decodes the file at path. On success fills *out and returns PNG_LOAD_OK;
// on failure *out is untouched and nothing stays allocated.
PngLoadStatus png_load_file(const char* path, PngImage* out);

// The same on a stream open for reading (for example from fmemopen), read
// from its current position. The stream is left open for the caller.
PngLoadStatus png_load_stream(FILE* fp, PngImage* out);

// Row-by-row decoding, for a caller that streams the rows on (the thumbnail
// road): the header, then the rows in order, delivered as png_load_file
// delivers them (palette and low-bit grey expanded, tRNS as alpha, 16-bit
// samples big-endian). A plain file is decoded row by row as asked; an
// interlaced one is decoded whole at open, its rows only complete after the
// last pass. Prints nothing: libpng's warnings are dropped and its errors
// come back as PNG_LOAD_LIBPNG_ERROR. Every call after a failure fails
// again; close releases everything.
struct PngRowReader;
struct RowSource;

struct PngHeader {
  uint32_t width;
  uint32_t height;
  int color_type;  // as delivered
  int channels;
  int bit_depth;   // 8 or 16
  bool interlaced;
  // Colour chunks before the image data. The profile and the EXIF payload
  // belong to the reader and stay valid until it is closed.
  const unsigned char* icc;  // iCCP, uncompressed; null when absent
  size_t icc_size;
  bool srgb;                 // an sRGB chunk
  bool has_gamma;            // gAMA, 100000 = 1.0
  uint32_t gamma;
  bool has_chrm;             // cHRM: white x, y, then red, green, blue x, y
  double chrm[8];
  const unsigned char* exif;  // eXIf (a TIFF header first); null when absent
  size_t exif_size;
};

// Checks the signature and reads the header from a stream the caller opened
// and still owns, from its current position. On success *out is a reader to
// close. With a report, libpng's words for a failure go to its reason, and
// image data that breaks off (cut, or corrupt) after the header is no
// failure: the rows before the break are delivered as decoded (an
// interlaced file: what its passes gave, 0 elsewhere), every row after it
// filled (transparent black with alpha, grey 128 without), and a warning
// says where it broke ("image data ends after row 212 of 400"), with
// libpng's words before it when they are not of an end of file. Without a
// report such a break is a failure, as in png_load_file.
// `size`, when not 0, is the PNG's length from its first byte where the
// stream cannot tell it (a memory stream over a caller's buffer), so that
// the reader bounds its claims as it does a regular file's.
PngLoadStatus png_rows_open(FILE* fp, PngRowReader** out, PngHeader* header,
                            RowSource* report = NULL, uint64_t size = 0);

// Decodes the next `count` rows (rowbytes each: width * channels * bit_depth / 8).
PngLoadStatus png_rows_read(PngRowReader* reader, unsigned char* const* rows, uint32_t count);

// Decodes the rows left unread and the chunks after the image data, so that
// the file fails where png_load_file would.
PngLoadStatus png_rows_finish(PngRowReader* reader);

void png_rows_close(PngRowReader* reader);

#endif
