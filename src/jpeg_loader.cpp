// placeholder until this part lands
#include "jpeg_loader.h"

JpegLoadStatus jpeg_load_file(const char*, int, int, JpegImage*) { return JPEG_LOAD_DECODE_FAILED; }
