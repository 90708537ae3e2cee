// Converts raw pixels to sRGB through an ICC profile, apart from the module's
// transforms, for the suites' "within one level" colour checks.
//
//   icc_reference PROFILE.icc LAYOUT IN.raw OUT.raw
//
// LAYOUT is grey, grey-alpha, rgb, rgba, cmyk (0 no ink) or cmyk-inverted
// (255 no ink, as an Adobe-marked JPEG holds it). IN.raw holds interleaved
// 8-bit pixels of that layout; OUT.raw gets grey (grey-alpha) pixels for a
// grey profile, RGB (RGBA) ones otherwise, alpha copied. Exit status 1 when
// the profile is refused or does not fit the layout, 2 on bad usage.
#include <stdio.h>

#include <vector>

#include "../reference/icc_reference.h"

namespace {

bool read_all(const char* path, std::vector<unsigned char>* out) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return false;
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  fclose(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  icc_reference::Layout layout;
  if (argc != 5 || !icc_reference::parse_layout(argv[2], &layout)) {
    fprintf(stderr, "usage: icc_reference PROFILE.icc grey|grey-alpha|rgb|rgba|cmyk|cmyk-inverted IN.raw OUT.raw\n");
    return 2;
  }
  std::vector<unsigned char> profile, in, out;
  if (!read_all(argv[1], &profile) || !read_all(argv[3], &in)) {
    fprintf(stderr, "icc_reference: cannot read the profile or the pixels\n");
    return 2;
  }
  size_t n = in.size() / icc_reference::layout_bytes(layout);
  if (!icc_reference::convert(profile.data(), profile.size(), layout, in.data(), n, &out)) {
    fprintf(stderr, "icc_reference: profile refused or not of the layout's colour space\n");
    return 1;
  }
  FILE* f = fopen(argv[4], "wb");
  if (f == NULL || fwrite(out.data(), 1, out.size(), f) != out.size() || fclose(f) != 0) {
    fprintf(stderr, "icc_reference: cannot write %s\n", argv[4]);
    return 2;
  }
  return 0;
}
