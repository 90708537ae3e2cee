// PNG encoding core on libpng: the rows are read in place from the caller's block.
#include "png_writer.h"

#include <limits.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include "alloc.h"
#include "file_replace.h"

namespace {

// Drives libpng on an open file. Arms setjmp, so it holds only trivially
// destructible locals; the row table is volatile and null until allocated.
// A failed row table allocation leaves through the same handler.
PngSaveStatus write_png(FILE* fp, const unsigned char* pixels, uint32_t width, uint32_t height,
                        int color_type, size_t row_size, png_textp texts, int text_count) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  if (png == NULL) return PNG_SAVE_CREATE_WRITE_FAILED;
  png_infop info = png_create_info_struct(png);
  if (info == NULL) {
    png_destroy_write_struct(&png, NULL);
    return PNG_SAVE_CREATE_INFO_FAILED;
  }

  png_bytep* volatile rows = NULL;
  volatile PngSaveStatus failure = PNG_SAVE_LIBPNG_ERROR;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    free(rows);
    return failure;
  }

  png_init_io(png, fp);
  png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (text_count > 0) png_set_text(png, info, texts, text_count);

  // height passed png_set_IHDR, so it is within libpng's limits here.
  size_t table_size = 0;
  if (!checked_mul(height, sizeof(png_bytep), &table_size)) {
    failure = PNG_SAVE_NO_MEMORY;
    png_longjmp(png, 1);
  }
  rows = static_cast<png_bytep*>(core_malloc(table_size));
  if (rows == NULL) {
    failure = PNG_SAVE_NO_MEMORY;
    png_longjmp(png, 1);
  }
  // libpng only reads through these pointers (identity transform).
  png_bytep base = const_cast<png_bytep>(pixels);
  for (uint32_t i = 0; i < height; ++i) rows[i] = base + static_cast<size_t>(i) * row_size;

  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, NULL);

  png_destroy_write_struct(&png, &info);
  free(rows);
  return PNG_SAVE_OK;
}

}  // namespace

PngSaveStatus png_save_file(const char* path, const unsigned char* pixels, uint32_t width,
                            uint32_t height, int color_type, size_t row_size,
                            const PngSaveText* texts, size_t text_count) {
  // libpng counts its text records in an int.
  if (text_count > static_cast<size_t>(INT_MAX)) return PNG_SAVE_NO_MEMORY;
  png_textp records = NULL;
  if (text_count > 0) {
    records = static_cast<png_textp>(core_calloc(text_count, sizeof(png_text)));
    if (records == NULL) return PNG_SAVE_NO_MEMORY;
    for (size_t i = 0; i < text_count; ++i) {
      records[i].compression = PNG_TEXT_COMPRESSION_NONE;
      records[i].key = const_cast<png_charp>(texts[i].key);
      records[i].text = const_cast<png_charp>(texts[i].text);
      records[i].text_length = texts[i].text_length;
    }
  }

  // What stood at the path keeps its bytes until the new file is whole.
  FileReplace out;
  FileReplaceStatus opened = file_replace_open(path, &out);
  if (opened != FILE_REPLACE_OK) {
    free(records);
    return opened == FILE_REPLACE_NO_MEMORY ? PNG_SAVE_NO_MEMORY : PNG_SAVE_OPEN_FAILED;
  }
  PngSaveStatus status = write_png(out.fp, pixels, width, height, color_type, row_size, records,
                                   static_cast<int>(text_count));
  free(records);
  if (!file_replace_finish(&out, status == PNG_SAVE_OK)) status = PNG_SAVE_LIBPNG_ERROR;
  return status;
}
