// PNG encoding core: libpng writes the chunks, the image data is filtered here and compressed with libdeflate.
#include "codecs/png_writer.h"

#include <limits.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "base/alloc.h"
#include "codecs/deflate_pieces.h"
#include "base/file_replace.h"
#include "codecs/png_filter.h"

namespace {

size_t g_piece_size = DEFLATE_PIECES_DEFAULT_SIZE;

// Each compressed piece goes out as one IDAT chunk; libpng frames it and
// long-jumps to write_png's return point when the file cannot take it.
void write_idat(void* context, const unsigned char* bytes, size_t size) {
  static const png_byte kIdat[5] = {'I', 'D', 'A', 'T', '\0'};
  png_write_chunk(static_cast<png_structp>(context), kIdat, bytes, size);
}

// Filters every row into the stream: the filter byte, then the row's bytes
// in as many spans as the pieces need. At level 0 the data is stored, and
// filtering would only cost time.
DeflatePiecesStatus filter_rows(DeflatePieces* stream, const unsigned char* pixels,
                                uint32_t height, size_t row_size, size_t row_bytes, int bpp,
                                int level) {
  const unsigned char* prev = NULL;
  for (uint32_t y = 0; y < height; ++y) {
    const unsigned char* row = pixels + static_cast<size_t>(y) * row_size;
    RowFilter type =
        level == 0 ? ROW_FILTER_NONE : png_choose_filter(row, prev, row_bytes, bpp);
    unsigned char* at = NULL;
    size_t room = 0;
    DeflatePiecesStatus status = deflate_pieces_room(stream, &at, &room);
    if (status != DEFLATE_PIECES_OK) return status;
    *at = static_cast<unsigned char>(type);
    deflate_pieces_commit(stream, 1);
    for (size_t done = 0; done < row_bytes;) {
      status = deflate_pieces_room(stream, &at, &room);
      if (status != DEFLATE_PIECES_OK) return status;
      size_t n = row_bytes - done < room ? row_bytes - done : room;
      png_filter_span(type, row, prev, done, done + n, bpp, at);
      deflate_pieces_commit(stream, n);
      done += n;
    }
    prev = row;
  }
  return deflate_pieces_finish(stream);
}

// The memory file's blocks start small (a thumbnail's file fits the
// first) and double up to the largest.
const size_t kFirstBlock = size_t(16) << 10;
const size_t kLargestBlock = size_t(1) << 20;

// Blocks are mapped pages of their own, so that each one freed while the
// file is copied out gives its memory back at once (a heap block would stay
// with the process, and the copy and the blocks would both hold the whole
// file). Counted as core allocations, so tests can fail each.
PngMemoryBlock* new_memory_block(size_t room) {
  if (!core_alloc_permitted()) return NULL;
  void* pages = mmap(NULL, sizeof(PngMemoryBlock) + room, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return NULL;
  PngMemoryBlock* block = static_cast<PngMemoryBlock*>(pages);
  block->next = NULL;
  block->size = 0;
  block->room = room;
  return block;
}

// libpng's write function for a memory file: appends, taking a new block
// when the last is full. A block that cannot be had is libpng's error (a
// long jump to write_png's return point), marked so it is told apart.
void write_memory(png_structp png, png_bytep bytes, png_size_t size) {
  PngMemoryFile* file = static_cast<PngMemoryFile*>(png_get_io_ptr(png));
  while (size > 0) {
    PngMemoryBlock* last = file->last;
    if (last == NULL || last->size == last->room) {
      size_t room = last == NULL ? kFirstBlock : last->room * 2;
      if (room > kLargestBlock) room = kLargestBlock;
      PngMemoryBlock* block = new_memory_block(room);
      if (block == NULL) {
        file->no_memory = true;
        png_error(png, "out of memory");
      }
      block->next = NULL;
      block->size = 0;
      block->room = room;
      if (last == NULL) {
        file->first = block;
      } else {
        last->next = block;
      }
      file->last = block;
      last = block;
    }
    size_t n = last->room - last->size < size ? last->room - last->size : size;
    memcpy(reinterpret_cast<unsigned char*>(last + 1) + last->size, bytes, n);
    last->size += n;
    file->size += n;
    bytes += n;
    size -= n;
  }
}

void flush_memory(png_structp) {}

PngSaveStatus status_of(DeflatePiecesStatus status) {
  return status == DEFLATE_PIECES_NO_MEMORY ? PNG_SAVE_NO_MEMORY : PNG_SAVE_LIBPNG_ERROR;
}

// Drives libpng on an open file: it writes the signature, the header and
// the text chunks as png_write_png would (its keyword rules included), then
// the IDAT chunks of our stream and the end chunk. Arms setjmp, so it holds
// only trivially destructible locals; the stream's buffers live in the
// caller's record, which the caller releases on every way out.
PngSaveStatus write_png(FILE* fp, PngMemoryFile* memory, const unsigned char* pixels,
                        uint32_t width, uint32_t height, int color_type, size_t row_size,
                        png_textp texts, int text_count, int level, DeflatePieces* stream) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  if (png == NULL) return PNG_SAVE_CREATE_WRITE_FAILED;
  png_infop info = png_create_info_struct(png);
  if (info == NULL) {
    png_destroy_write_struct(&png, NULL);
    return PNG_SAVE_CREATE_INFO_FAILED;
  }

  volatile PngSaveStatus failure = PNG_SAVE_LIBPNG_ERROR;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return failure;
  }

  if (memory != NULL) {
    png_set_write_fn(png, memory, write_memory, flush_memory);
  } else {
    png_init_io(png, fp);
  }
  png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (text_count > 0) png_set_text(png, info, texts, text_count);
  png_write_info(png, info);

  // width and height passed png_set_IHDR (at most 2^31 - 1), so these fit
  // in 64 bits; a row is width pixels, row_size the distance between rows.
  int bpp = color_type == PNG_COLOR_TYPE_GRAY ? 1 : color_type == PNG_COLOR_TYPE_RGB ? 3 : 4;
  uint64_t row_bytes = static_cast<uint64_t>(width) * bpp;
  uint64_t total = (row_bytes + 1) * height;
  DeflatePiecesStatus status =
      deflate_pieces_begin(stream, level, total, g_piece_size, write_idat, png);
  if (status == DEFLATE_PIECES_OK) {
    status = filter_rows(stream, pixels, height, row_size, static_cast<size_t>(row_bytes), bpp,
                         level);
  }
  if (status != DEFLATE_PIECES_OK) {
    failure = status_of(status);
    png_longjmp(png, 1);
  }
  static const png_byte kIend[5] = {'I', 'E', 'N', 'D', '\0'};
  png_write_chunk(png, kIend, NULL, 0);

  png_destroy_write_struct(&png, &info);
  return PNG_SAVE_OK;
}

// The text records libpng takes, pointing at the caller's characters; null
// for none. False when they could not be had.
bool make_text_records(const PngSaveText* texts, size_t text_count, png_textp* records) {
  *records = NULL;
  // libpng counts its text records in an int.
  if (text_count > static_cast<size_t>(INT_MAX)) return false;
  if (text_count == 0) return true;
  *records = static_cast<png_textp>(core_calloc(text_count, sizeof(png_text)));
  if (*records == NULL) return false;
  for (size_t i = 0; i < text_count; ++i) {
    (*records)[i].compression = PNG_TEXT_COMPRESSION_NONE;
    (*records)[i].key = const_cast<png_charp>(texts[i].key);
    (*records)[i].text = const_cast<png_charp>(texts[i].text);
    (*records)[i].text_length = texts[i].text_length;
  }
  return true;
}

}  // namespace

void png_memory_free_block(PngMemoryBlock* block) {
  munmap(block, sizeof(PngMemoryBlock) + block->room);
}

void png_memory_release(PngMemoryFile* file) {
  PngMemoryBlock* block = file->first;
  while (block != NULL) {
    PngMemoryBlock* next = block->next;
    png_memory_free_block(block);
    block = next;
  }
  file->first = NULL;
  file->last = NULL;
  file->size = 0;
}

PngSaveStatus png_save_memory(const unsigned char* pixels, uint32_t width, uint32_t height,
                              int color_type, size_t row_size, const PngSaveText* texts,
                              size_t text_count, int level, PngMemoryFile* out) {
  out->first = NULL;
  out->last = NULL;
  out->size = 0;
  out->no_memory = false;
  if (level < 0 || level > 9) level = PNG_SAVE_DEFAULT_LEVEL;
  png_textp records = NULL;
  if (!make_text_records(texts, text_count, &records)) return PNG_SAVE_NO_MEMORY;
  DeflatePieces stream = DeflatePieces();
  PngSaveStatus status = write_png(NULL, out, pixels, width, height, color_type, row_size,
                                   records, static_cast<int>(text_count), level, &stream);
  deflate_pieces_release(&stream);
  free(records);
  if (status != PNG_SAVE_OK && out->no_memory) status = PNG_SAVE_NO_MEMORY;
  if (status != PNG_SAVE_OK) png_memory_release(out);
  return status;
}

void png_save_set_piece_size(size_t bytes) {
  g_piece_size = bytes == 0 ? DEFLATE_PIECES_DEFAULT_SIZE : bytes;
}

PngSaveStatus png_save_file(const char* path, const unsigned char* pixels, uint32_t width,
                            uint32_t height, int color_type, size_t row_size,
                            const PngSaveText* texts, size_t text_count, int level) {
  if (level < 0 || level > 9) level = PNG_SAVE_DEFAULT_LEVEL;
  png_textp records = NULL;
  if (!make_text_records(texts, text_count, &records)) return PNG_SAVE_NO_MEMORY;

  // What stood at the path keeps its bytes until the new file is whole.
  FileReplace out;
  FileReplaceStatus opened = file_replace_open(path, &out);
  if (opened != FILE_REPLACE_OK) {
    free(records);
    return opened == FILE_REPLACE_NO_MEMORY ? PNG_SAVE_NO_MEMORY : PNG_SAVE_OPEN_FAILED;
  }
  DeflatePieces stream = DeflatePieces();
  PngSaveStatus status = write_png(out.fp, NULL, pixels, width, height, color_type, row_size,
                                   records, static_cast<int>(text_count), level, &stream);
  deflate_pieces_release(&stream);
  free(records);
  if (!file_replace_finish(&out, status == PNG_SAVE_OK)) status = PNG_SAVE_LIBPNG_ERROR;
  return status;
}
