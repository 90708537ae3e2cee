// PNG encoding core: pixels, size, colour type and text pairs in, a status out.
#ifndef BRIMSEL_PNG_WRITER_H
#define BRIMSEL_PNG_WRITER_H

#include <stddef.h>
#include <stdint.h>

enum PngSaveStatus {
  PNG_SAVE_OK = 0,
  PNG_SAVE_OPEN_FAILED,          // the file could not be opened for writing
  PNG_SAVE_CREATE_WRITE_FAILED,  // png_create_write_struct returned null
  PNG_SAVE_CREATE_INFO_FAILED,   // png_create_info_struct returned null
  PNG_SAVE_LIBPNG_ERROR,         // libpng reported an error while writing
  PNG_SAVE_NO_MEMORY,            // the text array or row table could not be had
};

// One tEXt chunk. The characters are read in place during the call.
struct PngSaveText {
  const char* key;
  const char* text;
  size_t text_length;  // bytes of text
};

// Writes an 8-bit, non-interlaced PNG of colour type color_type (0, 2 or 6)
// whose row i starts at pixels + i * row_size, with the texts as tEXt chunks
// in array order. No failure changes what stood at the path: the file is
// written beside it and renamed over it on success (file_replace.h says
// which paths are written in place instead, keeping what was written).
PngSaveStatus png_save_file(const char* path, const unsigned char* pixels, uint32_t width,
                            uint32_t height, int color_type, size_t row_size,
                            const PngSaveText* texts, size_t text_count);

#endif
