// JPEG fixture writer: gradients and LCG noise, compressed by libjpeg.
#include "jpeg_fixture.h"

#include <setjmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>

namespace {

struct FixtureErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

extern "C" void fixture_error_exit(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  longjmp(reinterpret_cast<FixtureErrorManager*>(cinfo->err)->jump, 1);
}

// Arms setjmp: only the libjpeg structs and plain pointers live here.
bool compress(FILE* file, const JpegFixtureRecipe& recipe, const unsigned char* pixels) {
  jpeg_compress_struct cinfo;
  FixtureErrorManager jerr;
  memset(&cinfo, 0, sizeof cinfo);  // nothing for destroy to free if create fails
  cinfo.err = jpeg_std_error(&jerr.pub);
  jerr.pub.error_exit = fixture_error_exit;
  if (setjmp(jerr.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(recipe.width);
  cinfo.image_height = static_cast<JDIMENSION>(recipe.height);
  cinfo.input_components = recipe.components;
  cinfo.in_color_space = recipe.components == 1   ? JCS_GRAYSCALE
                         : recipe.components == 4 ? JCS_CMYK
                                                : JCS_RGB;
  jpeg_set_defaults(&cinfo);  // RGB becomes YCbCr, grey and CMYK stay as they are
  jpeg_set_quality(&cinfo, recipe.quality, TRUE);
  if (recipe.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  size_t row_bytes = static_cast<size_t>(recipe.width) * static_cast<size_t>(recipe.components);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + cinfo.next_scanline * row_bytes);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::vector<unsigned char> jpeg_fixture_pixels(const JpegFixtureRecipe& recipe) {
  std::vector<unsigned char> pixels(static_cast<size_t>(recipe.width) * recipe.height * recipe.components);
  uint32_t state = 0x2545F491u ^ static_cast<uint32_t>(recipe.width * 7919 + recipe.height);
  size_t at = 0;
  for (int y = 0; y < recipe.height; ++y) {
    for (int x = 0; x < recipe.width; ++x) {
      for (int c = 0; c < recipe.components; ++c) {
        // Each channel ramps along its own direction so that a transposed,
        // mirrored or channel-swapped decode shows.
        int w = recipe.width > 1 ? recipe.width - 1 : 1;
        int h = recipe.height > 1 ? recipe.height - 1 : 1;
        int ramp;
        switch (c % 4) {
          case 0: ramp = 255 * x / w; break;
          case 1: ramp = 255 * y / h; break;
          case 2: ramp = 255 - 255 * x / w; break;
          default: ramp = 128 + 127 * (x - y) / (w + h); break;
        }
        state = state * 1664525u + 1013904223u;
        int noise = static_cast<int>(state >> 24) - 128;  // -128..127
        int v;
        switch (recipe.pattern) {
          case JPEG_PATTERN_GRADIENT: v = ramp; break;
          case JPEG_PATTERN_NOISE: v = noise + 128; break;
          default: v = ramp + noise * 24 / 128; break;
        }
        pixels[at++] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return pixels;
}

bool write_jpeg_fixture_stream(FILE* file, const JpegFixtureRecipe& recipe) {
  if (recipe.width <= 0 || recipe.height <= 0 ||
      (recipe.components != 1 && recipe.components != 3 && recipe.components != 4))
    return false;
  std::vector<unsigned char> pixels = jpeg_fixture_pixels(recipe);
  return compress(file, recipe, pixels.data());
}

bool write_jpeg_fixture(const std::string& path, const JpegFixtureRecipe& recipe) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == NULL) return false;
  bool ok = write_jpeg_fixture_stream(file, recipe);
  return fclose(file) == 0 && ok;
}

std::vector<unsigned char> encode_jpeg_fixture(const JpegFixtureRecipe& recipe) {
  std::vector<unsigned char> bytes;
  FILE* file = tmpfile();
  if (file == NULL) return bytes;
  if (write_jpeg_fixture_stream(file, recipe) && fflush(file) == 0) {
    long size = ftell(file);
    rewind(file);
    bytes.resize(size > 0 ? static_cast<size_t>(size) : 0);
    if (!bytes.empty() && fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) bytes.clear();
  }
  fclose(file);
  return bytes;
}
