// PNG decoding core on libpng: one pass straight into the final pixel block.
#include "codecs/png_loader.h"

#include <png.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "codecs/png_source.h"

namespace {

// Copies libpng's text list into one block (pairs first, then the
// characters) so that it outlives the libpng structures. False when the
// block cannot be had. Nothing here can raise a libpng error.
bool copy_texts(png_structp png, png_infop info, PngTextPair** texts, size_t* count) {
  png_textp list = NULL;
  int n = png_get_text(png, info, &list, NULL);
  *texts = NULL;
  *count = 0;
  if (n <= 0 || list == NULL) return true;

  size_t total = 0;
  if (!checked_mul(static_cast<size_t>(n), sizeof(PngTextPair), &total)) return false;
  for (int i = 0; i < n; ++i) {
    const char* key = list[i].key != NULL ? list[i].key : "";
    const char* text = list[i].text != NULL ? list[i].text : "";
    if (__builtin_add_overflow(total, strlen(key) + strlen(text) + 2, &total)) return false;
  }
  char* block = static_cast<char*>(core_malloc(total));
  if (block == NULL) return false;

  PngTextPair* pairs = reinterpret_cast<PngTextPair*>(block);
  char* chars = block + static_cast<size_t>(n) * sizeof(PngTextPair);
  for (int i = 0; i < n; ++i) {
    const char* key = list[i].key != NULL ? list[i].key : "";
    const char* text = list[i].text != NULL ? list[i].text : "";
    size_t key_size = strlen(key) + 1;
    size_t text_size = strlen(text) + 1;
    memcpy(chars, key, key_size);
    pairs[i].key = chars;
    chars += key_size;
    memcpy(chars, text, text_size);
    pairs[i].text = chars;
    chars += text_size;
    pairs[i].utf8 = list[i].compression >= PNG_ITXT_COMPRESSION_NONE;
  }
  *texts = pairs;
  *count = static_cast<size_t>(n);
  return true;
}

// Reads the header after the 4 signature bytes the caller consumed, through
// the guarded source the caller attached (png_source.h), and asks for the
// loader's transformations, so that the rows come as load_png delivers
// them. Errors, and files whose chunks or data the input cannot hold, leave
// by libpng's long jump (to the caller's return point); nothing here needs
// releasing.
void begin_read(png_structp png, png_infop info, const PngSource* source, png_uint_32* width,
                png_uint_32* height) {
  png_set_sig_bytes(png, 4);  // we consumed 4; libpng checks the other 4
  png_read_info(png, info);

  int bit_depth = 0;
  int color_type = 0;
  png_get_IHDR(png, info, width, height, &bit_depth, &color_type, NULL, NULL, NULL);

  if (!png_source_data_fits(source, *width, *height, png_get_channels(png, info) * bit_depth)) {
    png_longjmp(png, 1);
  }

  bool transformed = false;
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(png);
    transformed = true;
  }
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
    transformed = true;
  }
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) {
    png_set_tRNS_to_alpha(png);
    transformed = true;
  }
  // Asked for before any info update, so that png_read_image de-interlaces
  // without warning that nobody asked.
  png_set_interlace_handling(png);
  if (transformed) png_read_update_info(png, info);
}

// Reads the signature, then the whole image with libpng. Arms setjmp, so it
// holds only trivially destructible locals; what the handler frees is
// volatile and null until allocated. Failures of our own (no memory, data
// that cannot fill the image) leave through the same handler by
// png_longjmp, so there is one release list.
PngLoadStatus read_png(FILE* fp, PngImage* out) {
  unsigned char signature[4];
  if (fread(signature, 1, 4, fp) != 4) return PNG_LOAD_SHORT_SIGNATURE;
  if (png_sig_cmp(signature, 0, 4) != 0) return PNG_LOAD_BAD_SIGNATURE;

  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  if (png == NULL) return PNG_LOAD_CREATE_READ_FAILED;
  png_infop info = png_create_info_struct(png);
  if (info == NULL) {
    png_destroy_read_struct(&png, NULL, NULL);
    return PNG_LOAD_CREATE_INFO_FAILED;
  }

  // Every byte reaches libpng through the guard (png_source.h).
  PngSource source;
  png_source_attach(png, &source, fp, 4);

  unsigned char* volatile block = NULL;
  png_bytep* volatile rows = NULL;
  volatile PngLoadStatus failure = PNG_LOAD_LIBPNG_ERROR;
  if (setjmp(png_jmpbuf(png))) {
    if (source.no_memory) failure = PNG_LOAD_NO_MEMORY;
    png_destroy_read_struct(&png, &info, NULL);
    png_source_release(&source);
    free(rows);
    free(block);
    return failure;
  }

  png_uint_32 width = 0;
  png_uint_32 height = 0;
  begin_read(png, info, &source, &width, &height);

  size_t rowbytes = png_get_rowbytes(png, info);
  size_t data_size = 0;
  size_t table_size = 0;
  if (!checked_mul(rowbytes, height, &data_size) ||
      !checked_mul(height, sizeof(png_bytep), &table_size)) {
    failure = PNG_LOAD_NO_MEMORY;
    png_longjmp(png, 1);
  }
  block = static_cast<unsigned char*>(core_malloc(data_size));
  if (block == NULL) {
    failure = PNG_LOAD_NO_MEMORY;
    png_longjmp(png, 1);
  }
  rows = static_cast<png_bytep*>(core_malloc(table_size));
  if (rows == NULL) {
    failure = PNG_LOAD_NO_MEMORY;
    png_longjmp(png, 1);
  }
  for (png_uint_32 i = 0; i < height; ++i) rows[i] = block + static_cast<size_t>(i) * rowbytes;

  png_read_image(png, rows);
  png_read_end(png, info);  // the same info: text after the image data joins the list

  int out_color_type = png_get_color_type(png, info);
  int out_channels = png_get_channels(png, info);
  int out_bit_depth = png_get_bit_depth(png, info);
  free(rows);
  rows = NULL;

  PngTextPair* texts = NULL;
  size_t text_count = 0;
  if (!copy_texts(png, info, &texts, &text_count)) {
    failure = PNG_LOAD_NO_MEMORY;
    png_longjmp(png, 1);
  }
  png_destroy_read_struct(&png, &info, NULL);
  png_source_release(&source);

  out->data = block;
  out->data_size = data_size;
  out->width = width;
  out->height = height;
  out->color_type = out_color_type;
  out->channels = out_channels;
  out->bit_depth = out_bit_depth;
  out->texts = texts;
  out->text_count = text_count;
  return PNG_LOAD_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Row-by-row decoding.

extern "C" {
// libpng's errors come back by the long jump alone, and its warnings go
// nowhere: the row reader prints nothing.
static void silent_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
static void silent_warning(png_structp, png_const_charp) {}
}

struct PngRowReader {
  png_structp png;
  png_infop info;
  uint32_t height;
  size_t rowbytes;
  uint32_t next;          // rows handed out so far
  unsigned char* image;    // an interlaced file, decoded whole (row table first)
  unsigned char* scratch;  // a row for the rows nobody asked for
  PngSource source;        // what libpng reads through
  bool failed;
};

namespace {

// Every libpng call of the reader runs under this return point, armed by
// the function that makes the call; a long jump marks the reader failed and
// leaves the structures to close. The functions that arm it hold only
// trivially destructible locals.
#define PNG_ROWS_GUARD(reader)                                                        \
  do {                                                                                \
    if ((reader)->failed) return PNG_LOAD_LIBPNG_ERROR;                               \
    if (setjmp(png_jmpbuf((reader)->png))) {                                          \
      (reader)->failed = true;                                                        \
      return (reader)->source.no_memory ? PNG_LOAD_NO_MEMORY : PNG_LOAD_LIBPNG_ERROR; \
    }                                                                                 \
  } while (0)

void read_colour(png_structp png, png_infop info, PngHeader* h) {
  png_charp name = NULL;
  int compression = 0;
  png_bytep profile = NULL;
  png_uint_32 length = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &length) != 0 && length > 0) {
    h->icc = profile;
    h->icc_size = length;
  }
  h->srgb = png_get_valid(png, info, PNG_INFO_sRGB) != 0;
  png_fixed_point gamma = 0;
  if (png_get_gAMA_fixed(png, info, &gamma) != 0 && gamma > 0) {
    h->has_gamma = true;
    h->gamma = static_cast<uint32_t>(gamma);
  }
  double c[8];
  if (png_get_cHRM(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]) != 0) {
    h->has_chrm = true;
    for (int i = 0; i < 8; ++i) h->chrm[i] = c[i];
  }
  png_bytep exif = NULL;
  png_uint_32 exif_length = 0;
  if (png_get_eXIf_1(png, info, &exif_length, &exif) != 0 && exif_length > 0) {
    h->exif = exif;
    h->exif_size = exif_length;
  }
}

PngLoadStatus rows_open(PngRowReader* r, PngHeader* h) {
  PNG_ROWS_GUARD(r);
  png_uint_32 width = 0, height = 0;
  begin_read(r->png, r->info, &r->source, &width, &height);
  r->height = height;
  r->rowbytes = png_get_rowbytes(r->png, r->info);
  h->width = width;
  h->height = height;
  h->color_type = png_get_color_type(r->png, r->info);
  h->channels = png_get_channels(r->png, r->info);
  h->bit_depth = png_get_bit_depth(r->png, r->info);
  h->interlaced = png_get_interlace_type(r->png, r->info) != PNG_INTERLACE_NONE;
  read_colour(r->png, r->info, h);
  if (!h->interlaced) return PNG_LOAD_OK;
  // Interlaced rows are only whole after the last pass: the image is held.
  size_t bytes = 0, table = 0;
  if (!checked_mul(r->rowbytes, height, &bytes) ||
      !checked_mul(height, sizeof(png_bytep), &table) || bytes > SIZE_MAX - table) {
    return PNG_LOAD_NO_MEMORY;
  }
  r->image = static_cast<unsigned char*>(core_malloc(table + bytes));
  if (r->image == NULL) return PNG_LOAD_NO_MEMORY;
  png_bytep* rows = reinterpret_cast<png_bytep*>(r->image);
  for (uint32_t y = 0; y < height; ++y) rows[y] = r->image + table + y * r->rowbytes;
  png_read_image(r->png, rows);
  return PNG_LOAD_OK;
}

}  // namespace

PngLoadStatus png_rows_open(FILE* fp, PngRowReader** out, PngHeader* header) {
  unsigned char signature[4];
  if (fread(signature, 1, 4, fp) != 4) return PNG_LOAD_SHORT_SIGNATURE;
  if (png_sig_cmp(signature, 0, 4) != 0) return PNG_LOAD_BAD_SIGNATURE;
  PngRowReader* r = static_cast<PngRowReader*>(core_calloc(1, sizeof(PngRowReader)));
  if (r == NULL) return PNG_LOAD_NO_MEMORY;
  r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, silent_error, silent_warning);
  if (r->png == NULL) {
    free(r);
    return PNG_LOAD_CREATE_READ_FAILED;
  }
  r->info = png_create_info_struct(r->png);
  if (r->info == NULL) {
    png_rows_close(r);
    return PNG_LOAD_CREATE_INFO_FAILED;
  }
  memset(header, 0, sizeof *header);
  png_source_attach(r->png, &r->source, fp, 4);
  PngLoadStatus status = rows_open(r, header);
  if (status != PNG_LOAD_OK) {
    png_rows_close(r);
    return status;
  }
  *out = r;
  return PNG_LOAD_OK;
}

PngLoadStatus png_rows_read(PngRowReader* r, unsigned char* const* rows, uint32_t count) {
  PNG_ROWS_GUARD(r);
  if (count > r->height - r->next) {
    r->failed = true;
    return PNG_LOAD_LIBPNG_ERROR;
  }
  for (uint32_t i = 0; i < count; ++i, ++r->next) {
    if (r->image != NULL) {
      const png_bytep* whole = reinterpret_cast<const png_bytep*>(r->image);
      memcpy(rows[i], whole[r->next], r->rowbytes);
    } else {
      png_read_row(r->png, rows[i], NULL);
    }
  }
  return PNG_LOAD_OK;
}

PngLoadStatus png_rows_finish(PngRowReader* r) {
  PNG_ROWS_GUARD(r);
  if (r->image == NULL && r->next < r->height) {
    r->scratch = static_cast<unsigned char*>(core_malloc(r->rowbytes));  // freed by close
    if (r->scratch == NULL) return PNG_LOAD_NO_MEMORY;
    for (; r->next < r->height; ++r->next) png_read_row(r->png, r->scratch, NULL);
  }
  png_read_end(r->png, r->info);
  return PNG_LOAD_OK;
}

void png_rows_close(PngRowReader* r) {
  if (r == NULL) return;
  png_destroy_read_struct(&r->png, r->info != NULL ? &r->info : NULL, NULL);
  png_source_release(&r->source);
  free(r->image);
  free(r->scratch);
  free(r);
}

PngLoadStatus png_load_stream(FILE* fp, PngImage* out) { return read_png(fp, out); }

PngLoadStatus png_load_file(const char* path, PngImage* out) {
  FILE* fp = fopen(path, "rb");
  if (fp == NULL) return PNG_LOAD_OPEN_FAILED;
  PngLoadStatus status = read_png(fp, out);
  fclose(fp);
  return status;
}
