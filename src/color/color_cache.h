// One process-wide cache of prepared transforms to sRGB, keyed by the profile's bytes (or a PNG's gamma chunks) and the pixel layout.
#ifndef BRIMSEL_COLOR_CACHE_H
#define BRIMSEL_COLOR_CACHE_H

#include <stddef.h>
#include <stdint.h>

#include "color/color_manage.h"

// color_transform_from_icc and color_transform_from_gamma through the cache:
// the same results and, run on the same pixels, the same bytes. A folder of
// photos from one camera prepares its profile once. A transform handed out
// is the caller's alone (with its one-pixel cache) until it goes back with
// color_cache_release; two threads asking for the same key at once get two
// transforms, and both may be kept. What a profile gives is kept too when it
// is nothing to do (sRGB, refused), so such a profile is not opened again.
// Thread-safe; bounded by kColorCacheMaxEntries entries and
// kColorCacheMaxBytes bytes (profiles and Little CMS's tables), the least
// recently returned going first; emptied at exit.
ColorPrepare color_cache_from_icc(const unsigned char* icc, size_t size, ColorLayout in,
                                  ColorTransform** out, ColorLayout* out_layout, size_t pixels);
ColorPrepare color_cache_from_gamma(uint32_t png_gamma, const ColorChromaticities* chrm_or_null,
                                    ColorLayout in, ColorTransform** out, ColorLayout* out_layout,
                                    size_t pixels);

// Hands a transform of the two calls above back (null is fine); one made
// elsewhere is freed.
void color_cache_release(ColorTransform* t);

const size_t kColorCacheMaxEntries = 32;
const size_t kColorCacheMaxBytes = size_t(32) << 20;

// Tests and statistics: what the cache holds now, and its lookups since the
// process started (hits found a kept result).
struct ColorCacheStats {
  size_t entries;
  size_t bytes;
  uint64_t hits;
  uint64_t misses;
};
ColorCacheStats color_cache_stats();

// Frees everything the cache holds (it goes on working afterwards).
void color_cache_clear();

#endif
