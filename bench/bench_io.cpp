// libjpeg and libpng driven directly, the way the module drives them.
#include "bench_io.h"

#include <fcntl.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <jpeglib.h>
#include <png.h>

// Reads and writes JPEG and PNG files, handing pixels over in a BenchImage whose block the caller
// releases with bench_image_free. A fatal libjpeg or libpng error comes back by longjmp, so the
// loaders and savers set a jump target early, and the branch there destroys the library object,
// closes the file, frees what was allocated and returns false. The loaders fill `out` only once
// the pixels are decoded, so a failed load leaves it as it was.
void bench_image_free(BenchImage* im) {
  free(im->data);
  im->data = nullptr;
  im->width = im->height = im->channels = 0;
}

// Overwrites `im->data` without freeing it, so `im` must not own a block. The cast makes the
// product size_t: 30000 x 30000 x 3 would not fit an int. When malloc fails the dimensions are set
// all the same and only `data` is null.
bool bench_image_alloc(BenchImage* im, int width, int height, int channels) {
  im->data = static_cast<unsigned char*>(malloc(static_cast<size_t>(width) * height * channels));
  im->width = width;
  im->height = height;
  im->channels = channels;
  return im->data != nullptr;
}

namespace {

// `mgr` must stay the first member: libjpeg keeps a pointer to it alone, and jpeg_error_exit casts
// that back to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// libjpeg requires that this hook not return, and its default one ends the process; the jump turns
// the error into a false result.
void jpeg_error_exit(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

}  // namespace

bool floor_load_jpeg(const char* path, int target_width, int target_height, BenchImage* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  jpeg_decompress_struct cinfo;
  JpegError err;
  // Both pointers are assigned after setjmp and read in its error branch; without volatile their
  // values there would be indeterminate.
  unsigned char* volatile block = nullptr;
  unsigned char** volatile rows = nullptr;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    fclose(f);
    free(block);
    free(rows);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  if (target_width > 0 && target_height > 0) {
    double rw = static_cast<double>(cinfo.image_width) / target_width;
    double rh = static_cast<double>(cinfo.image_height) / target_height;
    // The smaller ratio keeps both sides at least as large as the target. 6000x4000 for 256x256
    // gives 23.4 and 15.6, so 15.6 picks 1/8 and decodes 750x500; for 2000x2000 it gives 3 and 2,
    // so 4/8 and 3000x2000.
    double ratio = rw < rh ? rw : rh;
    if (ratio >= 8) { cinfo.scale_num = 1; cinfo.scale_denom = 8; }
    else if (ratio >= 4) { cinfo.scale_num = 2; cinfo.scale_denom = 8; }
    else if (ratio >= 2) { cinfo.scale_num = 4; cinfo.scale_denom = 8; }
  }
  // The scale has to be set before this call, which fixes the output size and component count used
  // below.
  jpeg_start_decompress(&cinfo);
  size_t row_bytes = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
  block = static_cast<unsigned char*>(malloc(row_bytes * cinfo.output_height));
  rows = static_cast<unsigned char**>(malloc(sizeof(unsigned char*) * cinfo.output_height));
  if (!block || !rows) longjmp(err.jump, 1);
  for (unsigned i = 0; i < cinfo.output_height; ++i) rows[i] = block + i * row_bytes;
  // A call may deliver fewer rows than asked for; output_scanline advances by those delivered and
  // so serves as both loop test and offset into `rows`.
  while (cinfo.output_scanline < cinfo.output_height)
    jpeg_read_scanlines(&cinfo, rows + cinfo.output_scanline, cinfo.output_height);
  jpeg_finish_decompress(&cinfo);
  out->data = block;
  out->width = static_cast<int>(cinfo.output_width);
  out->height = static_cast<int>(cinfo.output_height);
  out->channels = cinfo.output_components;
  jpeg_destroy_decompress(&cinfo);
  fclose(f);
  free(rows);
  return true;
}

bool floor_load_png(const char* path, BenchImage* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  unsigned char sig[8];
  if (fread(sig, 1, 8, f) != 8 || png_sig_cmp(sig, 0, 8)) {
    fclose(f);
    return false;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  unsigned char* volatile block = nullptr;
  png_bytep* volatile rows = nullptr;
  // `info` is tested first so that png_jmpbuf is reached only with a valid `png`.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    fclose(f);
    free(block);
    free(rows);
    return false;
  }
  png_init_io(png, f);
  // The signature check has already consumed eight bytes; libpng would otherwise look for them
  // again and reject the file.
  png_set_sig_bytes(png, 8);
  png_read_info(png, info);
  int color_type = png_get_color_type(png, info);
  int depth = png_get_bit_depth(png, info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  // Makes the row size and channel count describe the expanded pixels: a 100-pixel row of an 8-bit
  // palette file grows from 100 bytes to 300 as RGB.
  png_read_update_info(png, info);
  png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  size_t row_bytes = png_get_rowbytes(png, info);
  block = static_cast<unsigned char*>(malloc(row_bytes * height));
  rows = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * height));
  // png_error does not return; it jumps to the branch above, which frees whichever block was
  // obtained.
  if (!block || !rows) png_error(png, "out of memory");
  for (png_uint_32 i = 0; i < height; ++i) rows[i] = block + i * row_bytes;
  png_read_image(png, rows);
  png_textp text = nullptr;
  int num_text = 0;
  png_get_text(png, info, &text, &num_text);
  out->data = block;
  out->width = static_cast<int>(width);
  out->height = static_cast<int>(height);
  out->channels = png_get_channels(png, info);
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(f);
  free(rows);
  return true;
}

FILE* bench_quiet_stdout() {
  // Text still buffered must leave before fd 1 is redirected, or it would end up in /dev/null.
  fflush(stdout);
  int saved = dup(1), null = open("/dev/null", O_WRONLY);
  if (saved < 0 || null < 0 || dup2(null, 1) < 0) return nullptr;
  close(null);
  return fdopen(saved, "w");
}

bool floor_save_png(const char* path, const BenchImage& im) {
  FILE* f = fopen(path, "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  png_bytep* volatile rows = nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    fclose(f);
    free(rows);
    return false;
  }
  png_init_io(png, f);
  // Expects 1, 3 or 4 channels, since any other count falls through to RGBA.
  int type = im.channels == 1 ? PNG_COLOR_TYPE_GRAY
           : im.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_IHDR(png, info, im.width, im.height, 8, type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  rows = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * im.height));
  if (!rows) png_error(png, "out of memory");
  size_t row_bytes = static_cast<size_t>(im.width) * im.channels;
  for (int i = 0; i < im.height; ++i) rows[i] = im.data + i * row_bytes;
  // libpng only borrows the row pointers, so they must live until png_write_png returns and are
  // freed here afterwards.
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  fclose(f);
  free(rows);
  return true;
}

bool write_jpeg(const char* path, const BenchImage& im, int quality) {
  FILE* f = fopen(path, "wb");
  if (!f) return false;
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    fclose(f);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = im.width;
  cinfo.image_height = im.height;
  cinfo.input_components = im.channels;
  cinfo.in_color_space = im.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space, so it is set first; they also reset the quality, so
  // jpeg_set_quality comes after.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  size_t row_bytes = static_cast<size_t>(im.width) * im.channels;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = im.data + cinfo.next_scanline * row_bytes;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  fclose(f);
  return true;
}
