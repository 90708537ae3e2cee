// The seeds of gif_decode and bmp_decode: every layout each source reads, made by the tests' fixture writers.
#ifndef BRIMSEL_GIF_BMP_SEEDS_H
#define BRIMSEL_GIF_BMP_SEEDS_H

#include <string>
#include <vector>

#include "../reference/gif_bmp_fixture.h"

namespace gif_bmp_seeds {

using namespace gif_bmp_fixture;

// Writes dir/gif_decode/* and dir/bmp_decode/* with `write`.
template <typename Write>
void write_all(const std::string& dir, const Bytes& profile, Write write) {
  struct GifSeed {
    const char* name;
    GifSpec recipe;
  };
  std::vector<GifSeed> gifs;
  // One recipe is altered from seed to seed. push_back copies it, so each entry keeps the state at
  // that moment, and a later change builds on what is still set.
  GifSpec g;
  g.width = 24;
  g.height = 17;
  g.global_colours = 32;
  g.frames = {frame(0, 0, 24, 17, 32)};
  gifs.push_back({"plain", g});
  g.frames[0].interlace = true;
  gifs.push_back({"interlaced", g});
  g.frames = {frame(3, 4, 11, 9, 32)};
  gifs.push_back({"small-frame", g});
  g.frames[0].interlace = true;
  g.frames[0].transparent = 2;
  gifs.push_back({"small-frame-interlaced-transparent", g});
  // Without a global table both frames need tables of their own, set to 4 colours to match the 4
  // given to frame(). Replacing the frame list also drops the interlace and transparency set on
  // the earlier frame.
  g.global_colours = 0;
  g.frames = {frame(0, 0, 24, 17, 4), frame(1, 1, 5, 5, 4)};
  g.frames[0].local_colours = 4;
  g.frames[1].local_colours = 4;
  g.frames[1].transparent = 0;
  gifs.push_back({"local-tables-two-frames", g});
  for (const GifSeed& s : gifs) write(dir + "/gif_decode/" + s.name + ".gif", make_gif(s.recipe));

  // Width 19 makes rows that need padding to BMP's 4-byte multiple at every depth used here but
  // 32: 57 bytes become 60 at 24 bits, and 3 become 4 at 1 bit.
  const unsigned w = 19, h = 7;
  Bytes rgba = picture(w, h);
  struct BmpSeed {
    const char* name;
    uint32_t info_size;
    uint16_t bpp;
    uint32_t compression;
    bool top_down;
    uint32_t masks[4];
    unsigned colours;
  } bmps[] = {
      {"v3-24", 40, 24, 0, false, {0, 0, 0, 0}, 0},
      {"v3-32-top-down", 40, 32, 0, true, {0, 0, 0, 0}, 0},
      {"v3-16", 40, 16, 0, false, {0, 0, 0, 0}, 0},
      {"v4-32-alpha", 108, 32, 3, false, {0xff0000, 0xff00, 0xff, 0xff000000u}, 0},
      {"v4-16-565-top-down", 108, 16, 3, true, {0xf800, 0x07e0, 0x001f, 0}, 0},
      {"v3-8", 40, 8, 0, false, {0, 0, 0, 0}, 100},
      {"v3-4-top-down", 40, 4, 0, true, {0, 0, 0, 0}, 16},
      {"v3-1", 40, 1, 0, false, {0, 0, 0, 0}, 2},
      {"core-8", 12, 8, 0, false, {0, 0, 0, 0}, 0},
      {"v5-24-profile", 124, 24, 0, false, {0, 0, 0, 0}, 0},
  };
  for (const BmpSeed& b : bmps) {
    BmpSpec recipe;
    recipe.info_size = b.info_size;
    recipe.bpp = b.bpp;
    recipe.compression = b.compression;
    recipe.top_down = b.top_down;
    memcpy(recipe.masks, b.masks, sizeof recipe.masks);
    if (b.info_size == 124) recipe.profile = profile;
    // The core-8 entry has colours 0, so it passes through direct_rows here and gets its real rows
    // in the core header branch below.
    Bytes data = b.colours > 0 ? index_rows(recipe, w, h, b.colours) : direct_rows(recipe, w, h, rgba);
    if (b.colours > 0) recipe.palette = palette(b.colours);
    if (b.info_size == 12) {  // the core header: 3-byte entries, full table
      // The casts wrap the third byte: entry 1 is 1, 254, 3, while entry 86 ends in 258 - 256 = 2.
      for (unsigned i = 0; i < 256; ++i) {
        recipe.palette.push_back(static_cast<unsigned char>(i));
        recipe.palette.push_back(static_cast<unsigned char>(255 - i));
        recipe.palette.push_back(static_cast<unsigned char>(i * 3));
      }
      data = index_rows(recipe, w, h, 256);
    }
    write(dir + "/bmp_decode/" + b.name + ".bmp", make_bmp(recipe, w, h, data));
  }
  BmpSpec rle;
  rle.bpp = 8;
  rle.compression = 1;
  rle.palette = palette(16);
  // Pairs are a count and an index; a leading 0 is an escape. Row one is five 1s, then three
  // literal pixels and a pad byte, ended at 8 of 13 pixels. In row three the escape 0, 2, 4, 1
  // moves four right and one row on, from x = 2 to x = 6. The last pair, 0, 1, ends the bitmap.
  write(dir + "/bmp_decode/rle8.bmp",
        make_bmp(rle, 13, 6, {5, 1, 0, 3, 2, 3, 4, 0, 0, 0, 13, 2, 0, 0, 2, 3, 0, 2, 4, 1, 3, 4, 0, 0,
                              0, 5, 1, 2, 3, 4, 5, 0, 1, 1, 0, 0, 13, 7, 0, 1}));
  // The 16-entry palette stays from the RLE8 recipe and is exactly a full 4-bit table.
  rle.bpp = 4;
  rle.compression = 2;
  // Here a run alternates two nibbles: 5, 0x12 gives 1 2 1 2 1. Seven literal pixels take four
  // bytes, an even number, so no pad byte follows 0x70.
  write(dir + "/bmp_decode/rle4.bmp",
        make_bmp(rle, 13, 6, {5, 0x12, 0, 3, 0x34, 0x50, 0, 0, 13, 0x66, 0, 0, 3, 0x71, 0, 2, 2, 1, 4, 0x23,
                              0, 0, 0, 7, 0x12, 0x34, 0x56, 0x70, 0, 0, 6, 0x99, 0, 0, 0, 1}));
}

}  // namespace gif_bmp_seeds

#endif
