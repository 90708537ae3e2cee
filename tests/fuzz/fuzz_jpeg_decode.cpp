// Fuzz target: the JPEG loader core decoding bytes (from memory or a stream) with a target size from the input.
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
#include <stdlib.h>

#include "base/alloc.h"
#include "fuzz_input.h"
#include "codecs/jpeg_loader.h"
#include "fuzz_memory.h"

namespace {

// Images above this many stored pixels are skipped: the loader would decode
// them correctly, only too slowly for a fuzzing run (libjpeg fills a
// truncated file's missing rows, so a small input can claim a huge image).
// Below it, the loader's own scan bounds keep any input well under a second;
// the hardening script's libFuzzer -timeout reports one that is not.
const unsigned long long kPixelCap = 1ull << 20;

struct HeaderError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void header_error_exit(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<HeaderError*>(cinfo->err)->jump, 1);
}
void no_message(j_common_ptr) {}

// The stored size as libjpeg reads it, or false when the header is refused
// (the loader then fails too, which the main call still exercises).
bool stored_size(const uint8_t* data, size_t size, unsigned long long* pixels) {
  jpeg_decompress_struct cinfo;
  HeaderError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = header_error_exit;
  err.mgr.output_message = no_message;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  *pixels = static_cast<unsigned long long>(cinfo.image_width) * cinfo.image_height;
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMemoryScope memory("jpeg_decode", size);
  ByteReader in(data, size);
  int target_w = static_cast<int8_t>(in.byte());
  int target_h = static_cast<int8_t>(in.byte());
  size_t jpeg_size = 0;
  const uint8_t* jpeg = in.rest(&jpeg_size);
  if (jpeg_size == 0) return 0;

  unsigned long long pixels = 0;
  if (stored_size(jpeg, jpeg_size, &pixels) && pixels > kPixelCap) return 0;

  // Odd sizes go through the memory source that files take, even sizes
  // through the stdio source that pipes and large files take.
  FILE* f = NULL;
  if (jpeg_size % 2 == 0) {
    f = fmemopen(const_cast<uint8_t*>(jpeg), jpeg_size, "rb");
    if (f == NULL) return 0;
  }
  JpegImage img;
  core_alloc_fail_after(fail_after_from(data, size));
  JpegLoadStatus status = f != NULL ? jpeg_load_stream(f, target_w, target_h, &img)
                                    : jpeg_load_memory(jpeg, jpeg_size, target_w, target_h, &img);
  core_alloc_fail_after(-1);
  if (f != NULL) fclose(f);
  if (status != JPEG_LOAD_OK) return 0;

  // What a successful decode must describe, and every byte of it is read.
  if (img.data == NULL || (img.components != 1 && img.components != 3 && img.components != 4) ||
      img.data_size != static_cast<size_t>(img.width) * img.components * img.height) {
    abort();
  }
  volatile unsigned sum = 0;
  for (size_t i = 0; i < img.data_size; ++i) sum = sum + img.data[i];
  free(img.data);
  return 0;
}
