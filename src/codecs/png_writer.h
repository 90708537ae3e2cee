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
  PNG_SAVE_NO_MEMORY,            // the text array, a buffer or the compressor could not be had
};

// The compression level save_png uses when the caller names none: over
// varied real images it gives files no larger than libpng's defaults.
#define PNG_SAVE_DEFAULT_LEVEL 6

// One tEXt chunk. The characters are read in place during the call.
struct PngSaveText {
  const char* key;
  const char* text;
  size_t text_length;  // bytes of text
};

// Writes an 8-bit, non-interlaced PNG of colour type color_type (0, 2 or 6)
// whose row i starts at pixels + i * row_size, with the texts as tEXt chunks
// in array order, at compression level 0 (stored) to 9 (smallest); any other
// level is the default. Every row takes the filter of libpng's heuristic
// (none at level 0). The interpreter-free work holds at most a few MiB
// beside the caller's pixels, whatever the image size. No failure changes what stood at the path: the file is
// written beside it and renamed over it on success (file_replace.h says
// which paths are written in place instead, keeping what was written).
PngSaveStatus png_save_file(const char* path, const unsigned char* pixels, uint32_t width,
                            uint32_t height, int color_type, size_t row_size,
                            const PngSaveText* texts, size_t text_count,
                            int level = PNG_SAVE_DEFAULT_LEVEL);

// A PNG file made in memory: a chain of blocks in file order, so that the
// caller can copy it into its own object block by block, freeing each as it
// goes (the copy and the blocks then never both hold the whole file).
struct PngMemoryBlock {
  PngMemoryBlock* next;
  size_t size;  // bytes used
  size_t room;  // bytes the block can hold
  // the bytes follow
};
struct PngMemoryFile {
  PngMemoryBlock* first;
  PngMemoryBlock* last;
  size_t size;  // bytes in all blocks
  bool no_memory;  // a block could not be had while writing
};

// The file png_save_file would write for the same arguments, byte for
// byte, into *out (empty on failure; release it on success). The same
// statuses, without PNG_SAVE_OPEN_FAILED. Holds the output and what a save
// to a file holds besides (blocks of mapped pages, growing to 1 MiB each).
PngSaveStatus png_save_memory(const unsigned char* pixels, uint32_t width, uint32_t height,
                              int color_type, size_t row_size, const PngSaveText* texts,
                              size_t text_count, int level, PngMemoryFile* out);

// The bytes of a block.
inline const unsigned char* png_memory_bytes(const PngMemoryBlock* block) {
  return reinterpret_cast<const unsigned char*>(block + 1);
}

// Frees one block (its pages go back to the system at once), and every
// block of *file, leaving it empty.
void png_memory_free_block(PngMemoryBlock* block);
void png_memory_release(PngMemoryFile* file);

// Test hook: the size of the pieces the image data is compressed in; 0
// restores the default. Not for use while saves run on other threads.
void png_save_set_piece_size(size_t bytes);

#endif
