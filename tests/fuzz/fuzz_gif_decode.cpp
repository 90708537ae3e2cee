// Fuzz target: the GIF row source reading the input as a file, a stream and a buffer.
#include "fuzz_source.h"
#include "fuzz_memory.h"

extern const ImageFormat kFormatGif;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMemoryScope memory("gif_decode", size);
  return fuzz_source::decode(&kFormatGif, data, size);
}
