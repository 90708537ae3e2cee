// PNG decoding core on libpng: one pass straight into the final pixel block.
#include "codecs/png_loader.h"
#include "codecs/row_source.h"

#include <png.h>
#include <setjmp.h>
#include <stdio.h>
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
                png_uint_32* height, bool packed_interlaced = false) {
  png_set_sig_bytes(png, 4);  // we consumed 4; libpng checks the other 4
  png_read_info(png, info);

  int bit_depth = 0;
  int color_type = 0;
  int interlace = PNG_INTERLACE_NONE;
  png_get_IHDR(png, info, width, height, &bit_depth, &color_type, &interlace, NULL, NULL);

  if (!png_source_data_fits(source, *width, *height, png_get_channels(png, info) * bit_depth)) {
    png_longjmp(png, 1);
  }

  // Asked for before any info update, so that png_read_image de-interlaces
  // without warning that nobody asked.
  png_set_interlace_handling(png);
  if (packed_interlaced && interlace != PNG_INTERLACE_NONE) {
    png_read_update_info(png, info);
    return;  // held as stored; expand_row makes the delivered rows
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

  // Every byte reaches libpng through the guard (png_source.h), texts within
  // their budget.
  PngSource source;
  png_source_attach(png, &source, fp, 4);
  png_source_budget_text(&source);
  // libpng keeps two chunks fewer than its cache's size; the budget bounds
  // the texts at kPngMaxTextChunks, so the cache keeps every one of them.
  png_set_chunk_cache_max(png, kPngMaxTextChunks + 2);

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
static void silent_error(png_structp png, png_const_charp message) {
  // The row reader's report keeps libpng's words; load_png has none.
  RowSource* report = static_cast<RowSource*>(png_get_error_ptr(png));
  if (report != NULL) source_fail(report, message);
  png_longjmp(png, 1);
}
static void silent_warning(png_structp, png_const_charp) {}
}

// An interlaced file's rows as stored (1 to 16 bits a sample, palette
// indices), and what makes them the delivered rows: palette and
// transparency, as libpng's own expansion gives them.
struct PackedRows {
  int color_type;  // as stored
  int bit_depth;
  uint32_t width;
  size_t rowbytes;          // of a stored row
  unsigned char rgb[256][3];  // the palette; entries past PLTE's are black
  unsigned char alpha[256];   // tRNS's alphas; past them 255
  bool has_trns;
  png_color_16 trns;        // tRNS's grey or RGB value
};

struct PngRowReader {
  png_structp png;
  png_infop info;
  uint32_t height;
  size_t rowbytes;
  uint32_t next;          // rows handed out so far
  unsigned char* image;    // an interlaced file, decoded whole as stored (row table first)
  PackedRows packed;
  unsigned char* scratch;  // a row for the rows nobody asked for
  PngSource source;        // what libpng reads through
  bool failed;
  // The image data broke off (cut or corrupt) after `whole_rows` rows: they
  // were handed out, every later row is filled, and the file is not read on.
  bool damaged;
  uint32_t whole_rows;
  uint32_t read_start;     // the first row of the png_rows_read call under way
  RowSource* report;       // where the failure's reason and warnings go; may be null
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

// The delivered description of an interlaced file held as stored: what the
// loader's expansion makes of it (palette to RGB, low-bit grey to 8 bits,
// tRNS to alpha).
void delivered_of_packed(const PackedRows& p, PngHeader* h) {
  const bool trns = p.has_trns;
  switch (p.color_type) {
    case PNG_COLOR_TYPE_PALETTE:
      h->color_type = trns ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
      h->channels = trns ? 4 : 3;
      h->bit_depth = 8;
      return;
    case PNG_COLOR_TYPE_GRAY:
      h->color_type = trns ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;
      h->channels = trns ? 2 : 1;
      h->bit_depth = p.bit_depth < 8 ? 8 : p.bit_depth;
      return;
    case PNG_COLOR_TYPE_RGB:
      h->color_type = trns ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
      h->channels = trns ? 4 : 3;
      h->bit_depth = p.bit_depth;
      return;
    default:  // grey+alpha, RGBA: as stored
      h->color_type = p.color_type;
      h->channels = p.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 4;
      h->bit_depth = p.bit_depth;
      return;
  }
}

// Reads the palette and transparency an interlaced file's rows need.
void read_packed(png_structp png, png_infop info, uint32_t width, PackedRows* p) {
  p->color_type = png_get_color_type(png, info);
  p->bit_depth = png_get_bit_depth(png, info);
  p->width = width;
  p->rowbytes = png_get_rowbytes(png, info);
  memset(p->rgb, 0, sizeof p->rgb);
  memset(p->alpha, 255, sizeof p->alpha);
  png_colorp palette = NULL;
  int entries = 0;
  if (png_get_PLTE(png, info, &palette, &entries) != 0) {
    for (int i = 0; i < entries && i < 256; ++i) {
      p->rgb[i][0] = palette[i].red;
      p->rgb[i][1] = palette[i].green;
      p->rgb[i][2] = palette[i].blue;
    }
  }
  png_bytep alphas = NULL;
  int count = 0;
  png_color_16p value = NULL;
  p->has_trns = png_get_tRNS(png, info, &alphas, &count, &value) != 0;
  memset(&p->trns, 0, sizeof p->trns);
  if (p->has_trns && p->color_type == PNG_COLOR_TYPE_PALETTE && alphas != NULL) {
    for (int i = 0; i < count && i < 256; ++i) p->alpha[i] = alphas[i];
  }
  if (p->has_trns && value != NULL) p->trns = *value;
  if (p->color_type == PNG_COLOR_TYPE_GRAY_ALPHA || p->color_type == PNG_COLOR_TYPE_RGB_ALPHA) {
    p->has_trns = false;  // libpng ignores tRNS beside an alpha channel
  }
}

// One stored row to the delivered row, as libpng's palette, grey and tRNS
// expansions make it: palette indices past the palette are black, past
// tRNS's alphas opaque; low-bit grey is scaled to 8 bits by replicating its
// bits; tRNS's grey or RGB value, masked to the stored depth, becomes alpha
// 0 and every other value full alpha.
void expand_row(const PackedRows& p, const unsigned char* in, unsigned char* out) {
  const uint32_t w = p.width;
  const int depth = p.bit_depth;
  if (p.color_type == PNG_COLOR_TYPE_PALETTE || (p.color_type == PNG_COLOR_TYPE_GRAY && depth < 8)) {
    const unsigned mask = (1u << depth) - 1;
    const unsigned scale = depth == 1 ? 255 : depth == 2 ? 85 : depth == 4 ? 17 : 1;
    const unsigned trns_grey = p.trns.gray & mask;
    for (uint32_t x = 0; x < w; ++x) {
      const size_t bit = static_cast<size_t>(x) * depth;
      const unsigned v = (in[bit / 8] >> (8 - depth - bit % 8)) & mask;
      if (p.color_type == PNG_COLOR_TYPE_PALETTE) {
        unsigned char* o = out + static_cast<size_t>(x) * (p.has_trns ? 4 : 3);
        o[0] = p.rgb[v][0];
        o[1] = p.rgb[v][1];
        o[2] = p.rgb[v][2];
        if (p.has_trns) o[3] = p.alpha[v];
      } else if (p.has_trns) {
        out[2 * x] = static_cast<unsigned char>(v * scale);
        out[2 * x + 1] = v == trns_grey ? 0 : 255;
      } else {
        out[x] = static_cast<unsigned char>(v * scale);
      }
    }
    return;
  }
  if (!p.has_trns) {
    memcpy(out, in, p.rowbytes);
    return;
  }
  // Grey or RGB of 8 or 16 bits with tRNS: an alpha sample after each pixel.
  const int samples = p.color_type == PNG_COLOR_TYPE_GRAY ? 1 : 3;
  const int bytes = depth / 8;
  const unsigned key_mask = depth == 8 ? 0xffu : 0xffffu;
  const unsigned key[3] = {samples == 1 ? (p.trns.gray & key_mask) : (p.trns.red & key_mask),
                           p.trns.green & key_mask, p.trns.blue & key_mask};
  const size_t in_pixel = static_cast<size_t>(samples) * bytes;
  const size_t out_pixel = in_pixel + bytes;
  for (uint32_t x = 0; x < w; ++x) {
    const unsigned char* i = in + x * in_pixel;
    unsigned char* o = out + x * out_pixel;
    bool transparent = true;
    for (int c = 0; c < samples; ++c) {
      unsigned v = bytes == 1 ? i[c] : (static_cast<unsigned>(i[2 * c]) << 8) | i[2 * c + 1];
      transparent = transparent && v == key[c];
    }
    memcpy(o, i, in_pixel);
    memset(o + in_pixel, transparent ? 0 : 255, static_cast<size_t>(bytes));
  }
}

// Chunks the row reader's callers never use: libpng skips their data
// without inflating or keeping it (text chunks are the costly ones).
const png_byte kSkippedChunks[] =
    "tEXt\0zTXt\0iTXt\0tIME\0bKGD\0hIST\0pHYs\0sBIT\0sPLT\0oFFs\0pCAL\0sCAL\0sTER\0";

// The warning of image data that broke off, and what libpng said of it
// when it was not the end of the file.
void warn_damage(PngRowReader* r, const char* where) {
  if (r->report == NULL) return;
  static const char* const kEnds[] = {"Read Error", "Not enough image data", "unexpected end"};
  bool ended = false;
  for (const char* end : kEnds) ended = ended || strstr(r->report->reason, end) != NULL;
  if (!ended && r->report->reason[0] != '\0') source_warn(r->report, r->report->reason);
  source_warn(r->report, where);
  r->report->reason[0] = '\0';
}

// Fills a row that could not be read: transparent black where there is
// alpha, grey 128 (0x8080 at 16 bits) where there is none.
void fill_row(const PngRowReader* r, unsigned char* row) {
  int color_type = png_get_color_type(r->png, r->info);
  bool alpha = (color_type & PNG_COLOR_MASK_ALPHA) != 0;
  memset(row, alpha ? 0 : 0x80, r->rowbytes);
}

// An interlaced file's passes into the stored rows. A break in the image
// data keeps what the passes gave (the rest stays 0) and marks the reader
// damaged. Arms its own return point (the caller's is not used after).
PngLoadStatus read_passes(PngRowReader* r, png_bytep* rows) {
  if (setjmp(png_jmpbuf(r->png))) {
    if (r->source.no_memory || r->report == NULL) {
      r->failed = true;
      return r->source.no_memory ? PNG_LOAD_NO_MEMORY : PNG_LOAD_LIBPNG_ERROR;
    }
    r->damaged = true;
    char where[64];
    snprintf(where, sizeof where, "image data ends in pass %d of 7",
             png_get_current_pass_number(r->png) + 1);
    warn_damage(r, where);
    return PNG_LOAD_OK;
  }
  png_read_image(r->png, rows);
  return PNG_LOAD_OK;
}

PngLoadStatus rows_open(PngRowReader* r, PngHeader* h) {
  PNG_ROWS_GUARD(r);
  png_set_keep_unknown_chunks(r->png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks,
                              static_cast<int>((sizeof kSkippedChunks - 1) / 5));
  png_uint_32 width = 0, height = 0;
  begin_read(r->png, r->info, &r->source, &width, &height, true);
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
  // Interlaced rows are only whole after the last pass: the image is held,
  // as stored, and each row expanded as it is handed out.
  read_packed(r->png, r->info, width, &r->packed);
  delivered_of_packed(r->packed, h);
  size_t delivered = 0;
  if (!checked_mul(static_cast<size_t>(width),
                   static_cast<size_t>(h->channels) * static_cast<size_t>(h->bit_depth / 8),
                   &delivered)) {
    return PNG_LOAD_NO_MEMORY;
  }
  const size_t packed_row = r->rowbytes;
  r->rowbytes = delivered;
  size_t bytes = 0, table = 0;
  if (!checked_mul(packed_row, height, &bytes) ||
      !checked_mul(height, sizeof(png_bytep), &table) || bytes > SIZE_MAX - table) {
    return PNG_LOAD_NO_MEMORY;
  }
  // Zeroed: what passes that never came would have written stays 0.
  r->image = static_cast<unsigned char*>(core_calloc(1, table + bytes));
  if (r->image == NULL) return PNG_LOAD_NO_MEMORY;
  png_bytep* rows = reinterpret_cast<png_bytep*>(r->image);
  for (uint32_t y = 0; y < height; ++y) rows[y] = r->image + table + y * packed_row;
  return read_passes(r, rows);
}

}  // namespace

PngLoadStatus png_rows_open(FILE* fp, PngRowReader** out, PngHeader* header, RowSource* report,
                            uint64_t size) {
  unsigned char signature[4];
  if (fread(signature, 1, 4, fp) != 4) return PNG_LOAD_SHORT_SIGNATURE;
  if (png_sig_cmp(signature, 0, 4) != 0) return PNG_LOAD_BAD_SIGNATURE;
  PngRowReader* r = static_cast<PngRowReader*>(core_calloc(1, sizeof(PngRowReader)));
  if (r == NULL) return PNG_LOAD_NO_MEMORY;
  r->report = report;
  r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, report, silent_error, silent_warning);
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
  // libpng reads image data in pieces of this size, and a piece the file
  // cannot give whole is an error before any of it is decoded: small
  // pieces keep the rows of a cut file up to 2 KiB before the cut. Against
  // libpng's 8 KiB they cost some 6 % of a 4000 x 3000 noise PNG's
  // thumbnail (119 ms against 112; 512-byte pieces: 128 ms).
  if (report != NULL) png_set_compression_buffer_size(r->png, 2048);
  png_source_attach(r->png, &r->source, fp, 4);
  if (size != 0 && !r->source.sized) {
    r->source.sized = true;
    r->source.size = size;
  }
  PngLoadStatus status = rows_open(r, header);
  if (status != PNG_LOAD_OK) {
    png_rows_close(r);
    return status;
  }
  *out = r;
  return PNG_LOAD_OK;
}

PngLoadStatus png_rows_read(PngRowReader* r, unsigned char* const* rows, uint32_t count) {
  if (r->failed) return PNG_LOAD_LIBPNG_ERROR;
  if (count > r->height - r->next) {
    r->failed = true;
    return PNG_LOAD_LIBPNG_ERROR;
  }
  r->read_start = r->next;
  if (setjmp(png_jmpbuf(r->png))) {
    // The rows before r->next came whole; the one under way and the rest
    // of the call's are filled, as every later row will be.
    if (r->source.no_memory || r->report == NULL) {
      r->failed = true;
      return r->source.no_memory ? PNG_LOAD_NO_MEMORY : PNG_LOAD_LIBPNG_ERROR;
    }
    r->damaged = true;
    r->whole_rows = r->next;
    char where[64];
    snprintf(where, sizeof where, "image data ends after row %u of %u", r->whole_rows, r->height);
    warn_damage(r, where);
    for (uint32_t i = r->next - r->read_start; i < count; ++i) fill_row(r, rows[i]);
    r->next = r->read_start + count;
    return PNG_LOAD_OK;
  }
  for (uint32_t i = 0; i < count; ++i, ++r->next) {
    if (r->image != NULL) {
      const png_bytep* whole = reinterpret_cast<const png_bytep*>(r->image);
      expand_row(r->packed, whole[r->next], rows[i]);
    } else if (r->damaged) {
      fill_row(r, rows[i]);
    } else {
      png_read_row(r->png, rows[i], NULL);
    }
  }
  return PNG_LOAD_OK;
}

PngLoadStatus png_rows_finish(PngRowReader* r) {
  if (r->failed) return PNG_LOAD_LIBPNG_ERROR;
  // A file whose image data broke off is not read on: what it has is given.
  if (r->damaged) return PNG_LOAD_OK;
  if (setjmp(png_jmpbuf(r->png))) {
    r->failed = true;
    if (r->source.no_memory) return PNG_LOAD_NO_MEMORY;
    if (r->report == NULL) return PNG_LOAD_LIBPNG_ERROR;
    // Every row was handed out whole: damage after them (the last IDAT's
    // CRC, the chunks after it) is a warning in libpng's words.
    if (r->next == r->height && r->image == NULL) {
      warn_damage(r, "data after the last row is damaged");
      return PNG_LOAD_OK;
    }
    return PNG_LOAD_LIBPNG_ERROR;
  }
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
