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

#endif
