// The process's cache of prepared transforms (same bytes as a transform of
// one's own, one preparation per key, bounded, safe on many threads) and
// the bound on the elements a profile's pipelines may list.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "color/color_cache.h"
#include "color/color_manage.h"
#include "cost_bounds.h"
#include "icc_profiles.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Noise pixels: the one-pixel cache of Little CMS answers none of them.
Bytes noise(size_t n, size_t bpp, uint32_t seed) {
  Bytes px(n * bpp);
  for (unsigned char& b : px) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(seed >> 24);
  }
  return px;
}

Bytes run(ColorTransform* t, ColorLayout in, ColorLayout out, const Bytes& px) {
  size_t n = px.size() / color_layout_bytes(in);
  Bytes result(n * color_layout_bytes(out));
  color_transform_pixels(t, px.data(), result.data(), n);
  return result;
}

// This thread's processor time: a loaded machine must not fail a bound.
double now() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

struct CacheCase {
  const char* name;
  Bytes (*make)();  // null: PNG gamma 2.2 on sRGB's primaries
  ColorLayout in;
  size_t pixels;
};

const CacheCase kCacheCases[] = {
    {"Adobe RGB, optimised", icc_profiles::adobe_rgb, COLOR_RGB, 65536},
    {"Adobe RGB, unoptimised", icc_profiles::adobe_rgb, COLOR_RGB, 4096},
    {"Display P3 on RGBA", icc_profiles::display_p3, COLOR_RGBA, 65536},
    {"dot gain grey", icc_profiles::grey_dot_gain_20, COLOR_GREY, 65536},
    {"CMYK print, inverted", icc_profiles::cmyk_print, COLOR_CMYK_INVERTED, 65536},
    {"PNG gamma", NULL, COLOR_RGB, 65536},
};

ColorPrepare prepare(const CacheCase& c, const Bytes& icc, bool cached, ColorTransform** t,
                     ColorLayout* out) {
  if (c.make == NULL) {
    return cached ? color_cache_from_gamma(45455, NULL, c.in, t, out, c.pixels)
                  : color_transform_from_gamma(45455, NULL, c.in, t, out, c.pixels);
  }
  return cached ? color_cache_from_icc(icc.data(), icc.size(), c.in, t, out, c.pixels)
                : color_transform_from_icc(icc.data(), icc.size(), c.in, t, out, c.pixels);
}

// A kept transform gives the bytes of one made afresh, the second time as
// the first (its one-pixel cache left over from the last image changes
// nothing), and the second asking prepares nothing.
TEST(ColorCache, KeptTransformsGiveTheBytesOfFreshOnes) {
  color_cache_clear();
  for (const CacheCase& c : kCacheCases) {
    SCOPED_TRACE(c.name);
    Bytes icc = c.make != NULL ? c.make() : Bytes();
    Bytes px = noise(c.pixels, color_layout_bytes(c.in), 7);
    ColorTransform* fresh = NULL;
    ColorLayout out = c.in;
    ASSERT_EQ(COLOR_TRANSFORM_READY, prepare(c, icc, false, &fresh, &out));
    Bytes want = run(fresh, c.in, out, px);
    color_transform_free(fresh);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ColorCacheStats before = color_cache_stats();
      ColorTransform* t = NULL;
      ColorLayout cached_out = c.in;
      ASSERT_EQ(COLOR_TRANSFORM_READY, prepare(c, icc, true, &t, &cached_out));
      ColorCacheStats after = color_cache_stats();
      EXPECT_EQ(round == 0 ? 0u : 1u, after.hits - before.hits);
      EXPECT_EQ(out, cached_out);
      EXPECT_EQ(want, run(t, c.in, cached_out, px));
      color_cache_release(t);
    }
  }
  // An sRGB profile's answer is kept as well: nothing to do, not opened again.
  Bytes srgb = icc_profiles::srgb();
  for (int round = 0; round < 2; ++round) {
    ColorTransform* t = NULL;
    ColorLayout out;
    uint64_t hits = color_cache_stats().hits;
    EXPECT_EQ(COLOR_NOTHING_TO_DO,
              color_cache_from_icc(srgb.data(), srgb.size(), COLOR_RGB, &t, &out, 65536));
    EXPECT_EQ(NULL, t);
    EXPECT_EQ(round == 0 ? 0u : 1u, color_cache_stats().hits - hits);
  }
  color_cache_clear();
  EXPECT_EQ(0u, color_cache_stats().entries);
}

// Many distinct profiles: the cache keeps at most its bound, the least
// recently returned going first, and what it keeps stays right.
TEST(ColorCache, StaysWithinItsBounds) {
  color_cache_clear();
  Bytes base = icc_profiles::adobe_rgb();
  const size_t kProfiles = kColorCacheMaxEntries + 8;
  for (size_t i = 0; i < kProfiles; ++i) {
    Bytes icc = base;
    icc[44] = static_cast<unsigned char>(i);  // the header's flags: another key, the same colour
    ColorTransform* t = NULL;
    ColorLayout out;
    ASSERT_EQ(COLOR_TRANSFORM_READY,
              color_cache_from_icc(icc.data(), icc.size(), COLOR_RGB, &t, &out, 65536));
    color_cache_release(t);
    ColorCacheStats s = color_cache_stats();
    EXPECT_LE(s.entries, kColorCacheMaxEntries);
    EXPECT_LE(s.bytes, kColorCacheMaxBytes);
  }
  EXPECT_EQ(kColorCacheMaxEntries, color_cache_stats().entries);
  color_cache_clear();
}

// Eight threads ask for the same few keys at once, over and over: each
// gets a transform of its own (never one another thread is running) and the
// bytes of a fresh transform. Run under helgrind and drd by
// scripts/hardening.sh races.
TEST(ColorCache, ThreadsShareTheCacheButNeverATransform) {
  color_cache_clear();
  struct Key {
    Bytes icc;
    ColorLayout in;
    Bytes px;
    Bytes want;
    ColorLayout out;
  };
  std::vector<Key> keys(3);
  keys[0].icc = icc_profiles::adobe_rgb();
  keys[0].in = COLOR_RGB;
  keys[1].icc = icc_profiles::cmyk_print();
  keys[1].in = COLOR_CMYK;
  keys[2].icc = icc_profiles::display_p3();
  keys[2].in = COLOR_RGBA;
  for (size_t k = 0; k < keys.size(); ++k) {
    keys[k].px = noise(3000, color_layout_bytes(keys[k].in), static_cast<uint32_t>(k + 1));
    ColorTransform* t = NULL;
    ASSERT_EQ(COLOR_TRANSFORM_READY, color_transform_from_icc(keys[k].icc.data(), keys[k].icc.size(),
                                                              keys[k].in, &t, &keys[k].out, 3000));
    keys[k].want = run(t, keys[k].in, keys[k].out, keys[k].px);
    color_transform_free(t);
  }
  const int kThreads = 8;
  std::vector<int> good(kThreads, 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 6; ++round) {
        const Key& k = keys[(i + round) % keys.size()];
        ColorTransform* t = NULL;
        ColorLayout out;
        if (color_cache_from_icc(k.icc.data(), k.icc.size(), k.in, &t, &out, 3000) !=
                COLOR_TRANSFORM_READY ||
            out != k.out || run(t, k.in, out, k.px) != k.want) {
          good[i] = 0;
        }
        color_cache_release(t);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(good[i]) << "thread " << i;
  EXPECT_GT(color_cache_stats().hits, 0u);
  color_cache_clear();
}

// What the cache saves a thumbnail: the set-up of a matrix-shaper profile
// (open, check for sRGB, build the optimised tables) against a lookup. A
// figure, printed; the test holds only that a hit is cheaper.
TEST(ColorCache, AHitCostsLessThanAPreparation) {
  color_cache_clear();
  Bytes icc = icc_profiles::adobe_rgb();
  const int kRounds = 50;
  double t0 = now();
  for (int i = 0; i < kRounds; ++i) {
    ColorTransform* t = NULL;
    ColorLayout out;
    ASSERT_EQ(COLOR_TRANSFORM_READY,
              color_transform_from_icc(icc.data(), icc.size(), COLOR_RGB, &t, &out, 65536));
    color_transform_free(t);
  }
  double fresh = (now() - t0) / kRounds;
  t0 = now();
  for (int i = 0; i < kRounds; ++i) {
    ColorTransform* t = NULL;
    ColorLayout out;
    ASSERT_EQ(COLOR_TRANSFORM_READY,
              color_cache_from_icc(icc.data(), icc.size(), COLOR_RGB, &t, &out, 65536));
    color_cache_release(t);
  }
  double cached = (now() - t0) / kRounds;
  printf("matrix-shaper set-up: %.1f us fresh, %.1f us from the cache (%.0f%% saved)\n",
         fresh * 1e6, cached * 1e6, 100.0 * (1.0 - cached / fresh));
  EXPECT_LT(cached, fresh);
  color_cache_clear();
}

// ---------------------------------------------------------------------------
// Pipelines of many elements.

void put32(Bytes* b, size_t at, uint32_t v) {
  (*b)[at] = static_cast<unsigned char>(v >> 24);
  (*b)[at + 1] = static_cast<unsigned char>(v >> 16);
  (*b)[at + 2] = static_cast<unsigned char>(v >> 8);
  (*b)[at + 3] = static_cast<unsigned char>(v);
}

void append32(Bytes* b, uint32_t v) {
  b->resize(b->size() + 4);
  put32(b, b->size() - 4, v);
}

void append_float(Bytes* b, float f) {
  uint32_t v;
  memcpy(&v, &f, 4);
  append32(b, v);
}

void append_tag(Bytes* b, const char* s) { b->insert(b->end(), s, s + 4); }

// A version 4 RGB display profile whose device-to-PCS tags (D2B0, D2B1 and
// D2B2, one block) are a multiProcessElements chain listing one element
// `listings` times: a 3 x 3 matrix, or a curve set whose three curves are
// one segmented curve of `segments` segments.
Bytes chain_profile(uint32_t listings, bool curves, uint32_t segments) {
  Bytes element;
  if (!curves) {
    append_tag(&element, "matf");
    append32(&element, 0);
    append32(&element, (3u << 16) | 3u);
    const float m[12] = {0.4361f, 0.3851f, 0.1431f, 0.2225f, 0.7169f, 0.0606f,
                         0.0139f, 0.0971f, 0.7141f, 0, 0, 0};
    for (float v : m) append_float(&element, v);
  } else {
    Bytes curve;
    append_tag(&curve, "sngf");
    append32(&curve, 0);
    append32(&curve, segments << 16);
    for (uint32_t s = 1; s < segments; ++s) append_float(&curve, static_cast<float>(s) / segments);
    for (uint32_t s = 0; s < segments; ++s) {
      append_tag(&curve, "parf");  // type 0: Y = (a X + b)^gamma + c, here X
      append32(&curve, 0);
      append32(&curve, 0);  // function type 0, reserved
      for (float v : {1.0f, 1.0f, 0.0f, 0.0f}) append_float(&curve, v);
    }
    append_tag(&element, "cvst");
    append32(&element, 0);
    append32(&element, (3u << 16) | 3u);
    const uint32_t at = 12 + 3 * 8;
    for (int c = 0; c < 3; ++c) {
      append32(&element, at);
      append32(&element, static_cast<uint32_t>(curve.size()));
    }
    element.insert(element.end(), curve.begin(), curve.end());
  }
  Bytes mpet;
  append_tag(&mpet, "mpet");
  append32(&mpet, 0);
  append32(&mpet, (3u << 16) | 3u);
  append32(&mpet, listings);
  const uint32_t element_at = 16 + 8 * listings;
  for (uint32_t i = 0; i < listings; ++i) {
    append32(&mpet, element_at);
    append32(&mpet, static_cast<uint32_t>(element.size()));
  }
  mpet.insert(mpet.end(), element.begin(), element.end());
  Bytes wtpt;
  append_tag(&wtpt, "XYZ ");
  append32(&wtpt, 0);
  append32(&wtpt, 63190);  // D50 in 16.16
  append32(&wtpt, 65536);
  append32(&wtpt, 54061);
  const uint32_t table_end = 128 + 4 + 4 * 12;
  const uint32_t mpet_at = table_end, wtpt_at = mpet_at + static_cast<uint32_t>((mpet.size() + 3) / 4 * 4);
  Bytes p(128, 0);
  append32(&p, 4);
  const char* d2b[3] = {"D2B0", "D2B1", "D2B2"};
  for (const char* sig : d2b) {
    append_tag(&p, sig);
    append32(&p, mpet_at);
    append32(&p, static_cast<uint32_t>(mpet.size()));
  }
  append_tag(&p, "wtpt");
  append32(&p, wtpt_at);
  append32(&p, static_cast<uint32_t>(wtpt.size()));
  p.insert(p.end(), mpet.begin(), mpet.end());
  p.resize(wtpt_at, 0);
  p.insert(p.end(), wtpt.begin(), wtpt.end());
  put32(&p, 0, static_cast<uint32_t>(p.size()));
  put32(&p, 8, 0x04300000);
  memcpy(&p[12], "mntrRGB XYZ ", 12);
  memcpy(&p[36], "acsp", 4);
  put32(&p, 68, 63190);
  put32(&p, 72, 65536);
  put32(&p, 76, 54061);
  return p;
}

// A chain at the bound prepares and converts a thumbnail's pixels well
// within its budget; one element past it, and the 64 KiB profile listing
// its matrix thousands of times, count as no profile, at once. The curve
// sets are counted by their segments (Little CMS refuses these ones later,
// for the identity curves' form: what counts here is the count and the
// time).
TEST(ColorProfile, PipelinesPastTheElementBoundAreTreatedAsAbsent) {
  const uint32_t bound = static_cast<uint32_t>(kColorMaxPipelineElements);
  struct Case {
    const char* name;
    uint32_t listings;
    bool curves;
    uint32_t segments;
    uint64_t count;
    ColorPrepare want;
  } cases[] = {
      {"matrices at the bound", bound, false, 0, bound, COLOR_TRANSFORM_READY},
      {"matrices past it", bound + 1, false, 0, bound + 1, COLOR_NOTHING_TO_DO},
      {"64 KiB of matrices", 8000, false, 0, 8000, COLOR_NOTHING_TO_DO},
      {"curves of 4 segments, 4 listed", 4, true, 4, 4 + 4 * 3 * 3, COLOR_NOTHING_TO_DO},
      {"curves of 2 segments, 2 listed", 2, true, 2, 2 + 2 * 3, COLOR_NOTHING_TO_DO},
      {"curves of 2000 segments, 1 listed", 1, true, 2000, 1 + 3 * 1999, COLOR_NOTHING_TO_DO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes icc = chain_profile(c.listings, c.curves, c.segments);
    EXPECT_EQ(c.count, color_profile_pipeline_elements(icc.data(), icc.size()));
    Bytes px = noise(65536, 3, 3);
    double t0 = now();
    ColorTransform* t = NULL;
    ColorLayout out;
    EXPECT_EQ(c.want, color_transform_from_icc(icc.data(), icc.size(), COLOR_RGB, &t, &out, 65536));
    if (t != NULL) run(t, COLOR_RGB, out, px);
    color_transform_free(t);
    t = NULL;
    EXPECT_EQ(c.want, color_transform_from_icc(icc.data(), icc.size(), COLOR_RGB, &t, &out, 4096));
    if (t != NULL) run(t, COLOR_RGB, out, px);
    color_transform_free(t);
    double seconds = now() - t0;
    printf("%s: %zu bytes, both preparations and runs over 65536 pixels %.1f ms\n", c.name,
           icc.size(), seconds * 1e3);
    if (time_bounds_hold()) EXPECT_LT(seconds, 2.0);  // 50 ms here
  }
}

}  // namespace
