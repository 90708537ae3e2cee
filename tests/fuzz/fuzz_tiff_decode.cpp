// Fuzz target: the TIFF row source (first page, every road: scanlines, planes, tiles, RGBA interface) on any bytes.
#include "codecs/tiff_source.h"
#include "fuzz_row_source.h"
#include "fuzz_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMemoryScope memory("tiff_decode", size);
  fuzz_row_source::decode_three_ways(tiff_open, data, size);
  return 0;
}
