// make_jpeg OUT WIDTH HEIGHT COMPONENTS(1|3|4) [QUALITY] [PATTERN] [PROGRESSIVE]:
// writes a deterministic grey, RGB or CMYK JPEG fixture.
#include <stdio.h>
#include <stdlib.h>

// The tools are built one file each; the writer is shared with native_tests.
#include "../reference/jpeg_fixture.cpp"

namespace {

bool parse_int(const char* text, int* value) {
  char* end = NULL;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < -1000000 || v > 1000000) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 8) {
    fprintf(stderr,
            "usage: %s OUT WIDTH HEIGHT COMPONENTS(1|3|4) [QUALITY=90] "
            "[PATTERN=1 (0 gradient, 1 gradient+noise, 2 noise)] [PROGRESSIVE=0]\n",
            argv[0]);
    return 2;
  }
  JpegFixtureRecipe recipe;
  int progressive = 0;
  bool ok = parse_int(argv[2], &recipe.width) && parse_int(argv[3], &recipe.height) &&
            parse_int(argv[4], &recipe.components);
  if (ok && argc > 5) ok = parse_int(argv[5], &recipe.quality);
  if (ok && argc > 6) ok = parse_int(argv[6], &recipe.pattern);
  if (ok && argc > 7) ok = parse_int(argv[7], &progressive);
  if (!ok) {
    fprintf(stderr, "make_jpeg: arguments must be integers\n");
    return 2;
  }
  recipe.progressive = progressive != 0;
  if (!write_jpeg_fixture(argv[1], recipe)) {
    fprintf(stderr, "make_jpeg: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
