// Writes a fixture PNG from the shared fixture writer, for the Python suites.
//
//   make_png OUT COLOR_TYPE BIT_DEPTH [--trns] [--interlace] [--size WxH]
//            [--text before|after tEXt|zTXt|iTXt KEY TEXT]...
//
// The pixels are png_fixture::sample's values; the default size is 19x11.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../reference/png_fixture.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: make_png OUT COLOR_TYPE BIT_DEPTH [--trns] [--interlace] [--size WxH]\n"
          "                [--text before|after tEXt|zTXt|iTXt KEY TEXT]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  png_fixture::Recipe recipe;
  recipe.color_type = atoi(argv[2]);
  recipe.bit_depth = atoi(argv[3]);
  recipe.trns = false;
  recipe.interlace = false;
  recipe.width = 19;
  recipe.height = 11;
  for (int i = 4; i < argc; ++i) {
    if (strcmp(argv[i], "--trns") == 0) {
      recipe.trns = true;
    } else if (strcmp(argv[i], "--interlace") == 0) {
      recipe.interlace = true;
    } else if (strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      unsigned w = 0, h = 0;
      if (sscanf(argv[++i], "%ux%u", &w, &h) != 2) return usage();
      recipe.width = w;
      recipe.height = h;
    } else if (strcmp(argv[i], "--text") == 0 && i + 4 < argc) {
      png_fixture::Text t;
      t.after_image = strcmp(argv[i + 1], "after") == 0;
      const char* kind = argv[i + 2];
      if (strcmp(kind, "tEXt") == 0) {
        t.kind = png_fixture::TEXT_tEXt;
      } else if (strcmp(kind, "zTXt") == 0) {
        t.kind = png_fixture::TEXT_zTXt;
      } else if (strcmp(kind, "iTXt") == 0) {
        t.kind = png_fixture::TEXT_iTXt;
      } else {
        return usage();
      }
      t.key = argv[i + 3];
      t.text = argv[i + 4];
      recipe.texts.push_back(t);
      i += 4;
    } else {
      return usage();
    }
  }
  if (!png_fixture::write(argv[1], recipe)) {
    fprintf(stderr, "make_png: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
