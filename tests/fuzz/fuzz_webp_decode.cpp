// Fuzz target: the WebP row source (demuxer, first frame on its canvas, reduced decode) on any bytes.
#include "codecs/webp_source.h"
#include "fuzz_row_source.h"
#include "fuzz_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMemoryScope memory("webp_decode", size);
  fuzz_row_source::decode_three_ways(webp_open, data, size);
  return 0;
}
