// Fuzz target: the BMP row source reading the input as a file, a stream and a buffer.
#include "fuzz_source.h"
#include "fuzz_memory.h"

extern const ImageFormat kFormatBmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMemoryScope memory("bmp_decode", size);
  return fuzz_source::decode(&kFormatBmp, data, size);
}
