// Colour transforms to sRGB over Little CMS 2, each in a context of its own.
//
// Every transform has its own Little CMS context. Its allocations go through
// core_malloc (so the tests' failure switch reaches them, and a failure is
// told apart from a refused profile) and are linked into the transform's
// arena, which frees whatever Little CMS does not give back on its own error
// paths. Its error log goes nowhere: the module prints nothing. No state is
// shared between threads beyond Little CMS's list of contexts, which it
// guards itself; a transform, with its one-pixel cache, serves one thread at
// a time.
#include "color/color_manage.h"

#include <lcms2.h>
#include <lcms2_plugin.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"

namespace {

struct Arena;

// The header in front of every block Little CMS gets: its place in its
// arena's list, its size (for realloc and the budget). 32 bytes, so the
// block itself keeps malloc's 16-byte alignment.
struct Block {
  Block* next;
  Block** pprev;  // null for a block made outside any arena
  size_t size;
  Arena* arena;
};

// One context's blocks, and what its allocations met: a refused request
// (COLOR_NO_MEMORY), or the budget spent. The budget keeps a hostile
// profile from making Little CMS take more than real ones need: the largest
// tables of an 8-bit CMYK transform are a few MiB.
struct Arena {
  Block* first;
  size_t used;
  bool failed;
  bool too_large;
};
const size_t kBudget = 64u << 20;

void arena_init(Arena* a) {
  a->first = NULL;
  a->used = 0;
  a->failed = false;
  a->too_large = false;
}

void arena_release(Arena* a) {
  while (a->first != NULL) {
    Block* b = a->first;
    a->first = b->next;
    free(b);
  }
  a->used = 0;
}

// The arena of the preparation running on this thread (Little CMS hands
// the allocator only a context). Outside a preparation (freeing, and
// running a transform, which allocates nothing) blocks join no arena.
thread_local Arena* t_arena = NULL;

struct ArenaScope {
  Arena* saved;
  explicit ArenaScope(Arena* a) : saved(t_arena) { t_arena = a; }
  ~ArenaScope() { t_arena = saved; }
};

void* cms_malloc(cmsContext, cmsUInt32Number size) {
  Arena* a = t_arena;
  if (a != NULL && (size > kBudget || a->used > kBudget - size)) {
    a->too_large = true;
    return NULL;
  }
  Block* b = static_cast<Block*>(core_malloc(sizeof(Block) + static_cast<size_t>(size)));
  if (b == NULL) {
    if (a != NULL) a->failed = true;
    return NULL;
  }
  b->size = size;
  b->arena = a;
  b->pprev = NULL;
  b->next = NULL;
  if (a != NULL) {
    a->used += size;
    b->next = a->first;
    if (b->next != NULL) b->next->pprev = &b->next;
    b->pprev = &a->first;
    a->first = b;
  }
  return b + 1;
}

void cms_free(cmsContext, void* ptr) {
  if (ptr == NULL) return;
  Block* b = static_cast<Block*>(ptr) - 1;
  if (b->pprev != NULL) {
    *b->pprev = b->next;
    if (b->next != NULL) b->next->pprev = b->pprev;
    b->arena->used -= b->size;
  }
  free(b);
}

void* cms_realloc(cmsContext ctx, void* ptr, cmsUInt32Number size) {
  void* q = cms_malloc(ctx, size);
  if (q == NULL || ptr == NULL) return q;
  size_t old = (static_cast<Block*>(ptr) - 1)->size;
  memcpy(q, ptr, old < size ? old : size);
  cms_free(ctx, ptr);
  return q;
}

// The profiles' locks are never needed: a context, with its profiles and
// transform, is used by one thread at a time. Little CMS's own lock set-up would also go on
// with a lock whose allocation failed. So the lock is a token, no memory.
int g_lock_token;
void* lock_create(cmsContext) { return &g_lock_token; }
void lock_destroy(cmsContext, void*) {}
cmsBool lock_take(cmsContext, void*) { return TRUE; }
void lock_release(cmsContext, void*) {}

cmsPluginMutex g_lock_plugin = {{cmsPluginMagicNumber, 2060, cmsPluginMutexSig, NULL},
                                lock_create, lock_destroy, lock_take, lock_release};

cmsPluginMemHandler g_mem_plugin = {
    {cmsPluginMagicNumber, 2060, cmsPluginMemHandlerSig, &g_lock_plugin.base},
    cms_malloc, cms_free, cms_realloc, NULL, NULL, NULL};

void quiet_log(cmsContext, cmsUInt32Number, const char*) {}

// A context whose memory is core_malloc's and whose errors are not printed.
cmsContext quiet_context() {
  cmsContext ctx = cmsCreateContext(&g_mem_plugin, NULL);
  if (ctx != NULL) cmsSetLogErrorHandlerTHR(ctx, quiet_log);
  return ctx;
}

}  // namespace

// A grey transform is a table of its 256 levels (Little CMS would resample
// a steep tone curve into a coarse one-dimensional grid); any other holds
// Little CMS's transform and the context it lives in, with their arena.
struct ColorTransform {
  Arena arena;
  cmsContext ctx;
  cmsHTRANSFORM xform;
  bool grey_table;
  unsigned char table[256];
  size_t in_bytes;
  size_t out_bytes;
};

namespace {

// Releases the Little CMS side of a transform, and what Little CMS left.
void release_cms(ColorTransform* t) {
  if (t->xform != NULL) cmsDeleteTransform(t->xform);
  if (t->ctx != NULL) cmsDeleteContext(t->ctx);
  t->xform = NULL;
  t->ctx = NULL;
  arena_release(&t->arena);
}

// A transform record with its context, ready for a preparation; null when
// memory runs out.
ColorTransform* transform_start() {
  ColorTransform* t = static_cast<ColorTransform*>(core_malloc(sizeof(ColorTransform)));
  if (t == NULL) return NULL;
  arena_init(&t->arena);
  t->xform = NULL;
  t->grey_table = false;
  ArenaScope scope(&t->arena);
  t->ctx = quiet_context();
  if (t->ctx == NULL) {
    arena_release(&t->arena);
    free(t);
    return NULL;
  }
  return t;
}

// Ends a failed preparation: COLOR_NO_MEMORY when an allocation was
// refused, whatever else went wrong.
ColorPrepare transform_fail(ColorTransform* t) {
  ColorPrepare result = t->arena.failed ? COLOR_NO_MEMORY : COLOR_NOTHING_TO_DO;
  release_cms(t);
  free(t);
  return result;
}

}  // namespace

size_t color_layout_bytes(ColorLayout layout) {
  return static_cast<size_t>(color_layout_channels(layout));
}

namespace {

// Little CMS's pixel formats of the layouts, the output layout each one
// converts to, and the colour space a profile for it must have.
struct LayoutInfo {
  cmsUInt32Number in_format;
  cmsUInt32Number out_format;
  ColorLayout out_layout;
  cmsColorSpaceSignature space;
  bool alpha;
};

bool layout_info(ColorLayout layout, LayoutInfo* info) {
  switch (layout) {
    case COLOR_GREY:
      *info = {TYPE_GRAY_8, TYPE_GRAY_8, COLOR_GREY, cmsSigGrayData, false};
      return true;
    case COLOR_GREY_ALPHA:
      *info = {TYPE_GRAYA_8, TYPE_GRAYA_8, COLOR_GREY_ALPHA, cmsSigGrayData, true};
      return true;
    case COLOR_RGB:
      *info = {TYPE_RGB_8, TYPE_RGB_8, COLOR_RGB, cmsSigRgbData, false};
      return true;
    case COLOR_RGBA:
      *info = {TYPE_RGBA_8, TYPE_RGBA_8, COLOR_RGBA, cmsSigRgbData, true};
      return true;
    case COLOR_CMYK:
      *info = {TYPE_CMYK_8, TYPE_RGB_8, COLOR_RGB, cmsSigCmykData, false};
      return true;
    case COLOR_CMYK_INVERTED:
      *info = {TYPE_CMYK_8_REV, TYPE_RGB_8, COLOR_RGB, cmsSigCmykData, false};
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The work a profile's pipelines ask for. Little CMS builds a stage for every
// element a multiProcessElements tag lists, and an element stored once may
// be listed any number of times: a profile of a few kilobytes could make
// pipelines of thousands of stages, each costing time to build, to
// optimise and to run on every pixel. So the elements of each such tag are
// counted (each listing of an element, and each segment past the first of
// a curve it lists, once more), and a profile past kMaxPipelineElements in
// any one tag is treated as absent. Real profiles list a few elements a
// pipeline (curves, a matrix, curves, perhaps a table: docs/bounds.md).

uint32_t read_be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint32_t read_be16(const unsigned char* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

// Whether [offset, offset + need) lies inside size bytes.
bool inside(uint64_t offset, uint64_t need, size_t size) {
  return offset <= size && need <= size - offset;
}

// The extra count of a curve-set element at `at` (its segments past the
// first of each curve it lists); 0 for anything else or anything that does
// not fit, which Little CMS refuses on its own.
uint64_t curve_set_extra(const unsigned char* icc, size_t size, uint64_t at) {
  if (!inside(at, 12, size) || memcmp(icc + at, "cvst", 4) != 0) return 0;
  const uint32_t channels = read_be16(icc + at + 8);
  uint64_t extra = 0;
  for (uint32_t c = 0; c < channels; ++c) {
    const uint64_t entry = at + 12 + 8 * static_cast<uint64_t>(c);
    if (!inside(entry, 8, size)) break;
    const uint64_t curve = at + read_be32(icc + entry);
    if (!inside(curve, 12, size) || memcmp(icc + curve, "sngf", 4) != 0) continue;
    const uint32_t segments = read_be16(icc + curve + 8);
    if (segments > 1) extra += segments - 1;
  }
  return extra;
}

}  // namespace

uint64_t color_profile_pipeline_elements(const unsigned char* icc, size_t size) {
  if (icc == NULL || size < 132) return 0;
  const uint32_t tags = read_be32(icc + 128);
  uint64_t most = 0;
  for (uint32_t i = 0; i < tags; ++i) {
    const uint64_t entry = 132 + 12 * static_cast<uint64_t>(i);
    if (!inside(entry, 12, size)) break;
    const uint64_t at = read_be32(icc + entry + 4);
    if (!inside(at, 16, size) || memcmp(icc + at, "mpet", 4) != 0) continue;
    const uint32_t elements = read_be32(icc + at + 12);
    uint64_t count = elements;
    for (uint32_t e = 0; e < elements; ++e) {
      const uint64_t position = at + 16 + 8 * static_cast<uint64_t>(e);
      if (!inside(position, 8, size)) break;
      count += curve_set_extra(icc, size, at + read_be32(icc + position));
    }
    if (count > most) most = count;
  }
  return most;
}

namespace {

// sRGB's tone curve (IEC 61966-2-1) as Little CMS's parametric type 4.
cmsToneCurve* srgb_curve(cmsContext ctx) {
  const cmsFloat64Number p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(ctx, 4, p);
}

// The profile pixels are converted to: sRGB, or for grey a grey profile
// with sRGB's tone curve.
cmsHPROFILE output_profile(cmsContext ctx, cmsColorSpaceSignature space) {
  if (space != cmsSigGrayData) return cmsCreate_sRGBProfileTHR(ctx);
  cmsToneCurve* curve = srgb_curve(ctx);
  if (curve == NULL) return NULL;
  cmsHPROFILE p = cmsCreateGrayProfileTHR(ctx, cmsD50_xyY(), curve);
  cmsFreeToneCurve(curve);
  return p;
}

double srgb_encode(double linear) {
  if (linear <= 0.0031308) return 12.92 * linear;
  return 1.055 * pow(linear, 1.0 / 2.4) - 0.055;
}

// sRGB's colorants adapted to D50 (the ICC's sRGB profiles, to 16.16).
const double kSrgbColorants[3][3] = {
    {0.4361, 0.2225, 0.0139}, {0.3851, 0.7169, 0.0971}, {0.1431, 0.0606, 0.7141}};
const double kColorantTolerance = 0.002;
const double kCurveTolerance = 0.5;  // in 8-bit levels

// An RGB matrix-shaper profile whose colorants and curves are sRGB's closely
// enough that no 8-bit level would move. Profiles with tables (AToB, DToB)
// are not looked into: their transform is built.
bool open_profile_is_srgb(cmsHPROFILE h) {
  if (cmsGetColorSpace(h) != cmsSigRgbData || cmsGetPCS(h) != cmsSigXYZData) return false;
  const cmsTagSignature tables[] = {cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigAToB2Tag,
                                    cmsSigDToB0Tag, cmsSigDToB1Tag, cmsSigDToB2Tag};
  for (cmsTagSignature t : tables) {
    if (cmsIsTag(h, t)) return false;
  }
  const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                        cmsSigBlueColorantTag};
  const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  for (int c = 0; c < 3; ++c) {
    const cmsCIEXYZ* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(h, colorants[c]));
    if (xyz == NULL || fabs(xyz->X - kSrgbColorants[c][0]) > kColorantTolerance ||
        fabs(xyz->Y - kSrgbColorants[c][1]) > kColorantTolerance ||
        fabs(xyz->Z - kSrgbColorants[c][2]) > kColorantTolerance) {
      return false;
    }
  }
  for (int c = 0; c < 3; ++c) {
    const cmsToneCurve* curve = static_cast<const cmsToneCurve*>(cmsReadTag(h, curves[c]));
    if (curve == NULL) return false;
    for (int i = 0; i < 256; ++i) {
      double linear = cmsEvalToneCurveFloat(curve, static_cast<cmsFloat32Number>(i / 255.0));
      if (!(fabs(srgb_encode(linear) * 255.0 - i) <= kCurveTolerance)) return false;
    }
  }
  return true;
}

// Up to how many pixels a transform runs Little CMS's full pipeline on each
// pixel rather than first building its optimised tables (measured on one
// core with Little CMS 2.14, docs/colour.md). A matrix-shaper profile's
// tables take about 2.8 ms more to build and save 0.15 to 0.25 us a pixel,
// and are as exact: past 10000 pixels they pay. A profile with CLUTs (CMYK
// print profiles) takes about 28 to 75 ms more and saves up to 0.6 us a
// pixel on noise (far less on smooth pictures, where the one-pixel cache
// answers most pixels); but its resampled table strays from the exact
// conversion, up to 17 levels on a real press profile where the full
// pipeline keeps within 1. So tables are built only for pictures of more
// than a million pixels, where the time they save outweighs that.
const size_t kUnoptimisedUpToMatrixShaper = 10000;
const size_t kUnoptimisedUpToTables = size_t(1) << 20;

// The one-pixel cache stays on: on smooth pictures it skips most of a CLUT
// profile's work (18 ms to 1.6 ms for 256 x 256 CMYK pixels unoptimised).
cmsUInt32Number transform_flags(cmsHPROFILE input, size_t pixels) {
  size_t limit = cmsIsMatrixShaper(input) ? kUnoptimisedUpToMatrixShaper : kUnoptimisedUpToTables;
  return pixels > 0 && pixels <= limit ? cmsFLAGS_NOOPTIMIZE : 0;
}

// Builds the transform of t from an open input profile, which is closed
// here; t is freed unless it is handed out.
ColorPrepare finish(ColorTransform* t, cmsHPROFILE input, ColorLayout in, const LayoutInfo& info,
                    size_t pixels, ColorTransform** out, ColorLayout* out_layout) {
  bool grey = info.space == cmsSigGrayData;
  cmsHPROFILE output = output_profile(t->ctx, info.space);
  if (output != NULL) {
    // The grey table is made once from the full pipeline, unoptimised.
    cmsUInt32Number flags = grey ? cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE
                                 : transform_flags(input, pixels) | (info.alpha ? cmsFLAGS_COPY_ALPHA : 0);
    cmsUInt32Number in_format = grey ? TYPE_GRAY_8 : info.in_format;
    cmsUInt32Number out_format = grey ? TYPE_GRAY_8 : info.out_format;
    t->xform = cmsCreateTransformTHR(t->ctx, input, in_format, output, out_format,
                                     INTENT_RELATIVE_COLORIMETRIC, flags);
    cmsCloseProfile(output);
  }
  cmsCloseProfile(input);
  // Little CMS may get over a refused allocation by building a slower
  // transform of other bytes; a preparation that met one fails, so that the
  // output is always that of the one transform the profile gives.
  if (t->xform == NULL || t->arena.failed || t->arena.too_large) return transform_fail(t);
  t->in_bytes = color_layout_bytes(in);
  t->out_bytes = color_layout_bytes(info.out_layout);
  if (grey) {
    unsigned char levels[256];
    for (int i = 0; i < 256; ++i) levels[i] = static_cast<unsigned char>(i);
    cmsDoTransform(t->xform, levels, t->table, 256);
    t->grey_table = true;
    release_cms(t);
  }
  *out = t;
  *out_layout = info.out_layout;
  return COLOR_TRANSFORM_READY;
}

}  // namespace

ColorPrepare color_transform_from_icc(const unsigned char* icc, size_t size, ColorLayout in,
                                      ColorTransform** out, ColorLayout* out_layout, size_t pixels) {
  *out = NULL;
  *out_layout = in;
  LayoutInfo info;
  // Little CMS takes sizes of 32 bits; an ICC header alone is 128 bytes.
  if (icc == NULL || size < 128 || size > UINT32_MAX || !layout_info(in, &info) ||
      color_profile_pipeline_elements(icc, size) > kColorMaxPipelineElements) {
    return COLOR_NOTHING_TO_DO;
  }
  ColorTransform* t = transform_start();
  if (t == NULL) return COLOR_NO_MEMORY;
  ArenaScope scope(&t->arena);
  cmsHPROFILE input = cmsOpenProfileFromMemTHR(t->ctx, icc, static_cast<cmsUInt32Number>(size));
  if (input == NULL) return transform_fail(t);
  // A tag the sRGB check reads may fail for memory too: transform_fail
  // tells that from a profile that is sRGB.
  if (cmsGetColorSpace(input) != info.space || open_profile_is_srgb(input)) {
    cmsCloseProfile(input);
    return transform_fail(t);
  }
  return finish(t, input, in, info, pixels, out, out_layout);
}

ColorPrepare color_transform_from_gamma(uint32_t png_gamma, const ColorChromaticities* chrm_or_null,
                                        ColorLayout in, ColorTransform** out, ColorLayout* out_layout,
                                        size_t pixels) {
  *out = NULL;
  *out_layout = in;
  LayoutInfo info;
  if (png_gamma == 0 || !layout_info(in, &info) || info.space == cmsSigCmykData) {
    return COLOR_NOTHING_TO_DO;
  }
  // sRGB's primaries and D65 white unless the file names its own.
  ColorChromaticities c = {0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
  if (chrm_or_null != NULL) c = *chrm_or_null;
  const double values[8] = {c.white_x, c.white_y, c.red_x, c.red_y, c.green_x, c.green_y, c.blue_x, c.blue_y};
  for (int i = 0; i < 8; ++i) {
    if (!isfinite(values[i]) || values[i] < 0 || values[i] > 1 || (i % 2 == 1 && values[i] <= 0)) {
      return COLOR_NOTHING_TO_DO;
    }
  }
  ColorTransform* t = transform_start();
  if (t == NULL) return COLOR_NO_MEMORY;
  ArenaScope scope(&t->arena);
  // The file's samples decode to linear light with the exponent 1/gamma.
  cmsToneCurve* curve = cmsBuildGamma(t->ctx, 100000.0 / png_gamma);
  cmsHPROFILE input = NULL;
  if (curve != NULL) {
    cmsCIExyY white = {c.white_x, c.white_y, 1.0};
    if (info.space == cmsSigGrayData) {
      input = cmsCreateGrayProfileTHR(t->ctx, &white, curve);
    } else {
      cmsCIExyYTRIPLE primaries = {{c.red_x, c.red_y, 1.0}, {c.green_x, c.green_y, 1.0},
                                   {c.blue_x, c.blue_y, 1.0}};
      cmsToneCurve* curves[3] = {curve, curve, curve};
      input = cmsCreateRGBProfileTHR(t->ctx, &white, &primaries, curves);
    }
    cmsFreeToneCurve(curve);
  }
  if (input == NULL) return transform_fail(t);
  return finish(t, input, in, info, pixels, out, out_layout);
}

namespace {

// H.273's colour primaries: red, green, blue and white as CIE x, y.
bool cicp_primaries(int code, ColorChromaticities* c) {
  switch (code) {
    case 4: *c = {0.310, 0.316, 0.67, 0.33, 0.21, 0.71, 0.14, 0.08}; return true;
    case 5: *c = {0.3127, 0.3290, 0.64, 0.33, 0.29, 0.60, 0.15, 0.06}; return true;
    case 6:
    case 7: *c = {0.3127, 0.3290, 0.630, 0.340, 0.310, 0.595, 0.155, 0.070}; return true;
    case 8: *c = {0.310, 0.316, 0.681, 0.319, 0.243, 0.692, 0.145, 0.049}; return true;
    case 9: *c = {0.3127, 0.3290, 0.708, 0.292, 0.170, 0.797, 0.131, 0.046}; return true;
    case 11: *c = {0.314, 0.351, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060}; return true;
    case 12: *c = {0.3127, 0.3290, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060}; return true;
    case 22: *c = {0.3127, 0.3290, 0.630, 0.340, 0.295, 0.605, 0.155, 0.077}; return true;
  }
  return false;  // BT.709's (1), unspecified (2), reserved, or XYZ (10), which no RGB profile holds
}

// PQ (SMPTE ST 2084) to linear light where 1 is its 203 cd/m2 reference white.
double pq_to_linear(double v) {
  const double m1 = 2610.0 / 16384.0, m2 = 2523.0 / 4096.0 * 128.0;
  const double c1 = 3424.0 / 4096.0, c2 = 2413.0 / 4096.0 * 32.0, c3 = 2392.0 / 4096.0 * 32.0;
  double e = pow(v, 1.0 / m2);
  double num = e - c1 > 0 ? e - c1 : 0;
  return pow(num / (c2 - c3 * e), 1.0 / m1) * (10000.0 / 203.0);
}

// HLG (ARIB STD-B67) to scene light where 1 is its 75 % reference signal.
double hlg_to_linear(double v) {
  const double a = 0.17883277, b = 1.0 - 4.0 * a, c = 0.5 - a * log(4.0 * a);
  double white = (exp((0.75 - c) / a) + b) / 12.0;
  double l = v <= 0.5 ? v * v / 3.0 : (exp((v - c) / a) + b) / 12.0;
  return l / white;
}

// The transfer's decoding curve; null when memory runs out.
cmsToneCurve* cicp_curve(cmsContext ctx, int transfer) {
  switch (transfer) {
    case 4: return cmsBuildGamma(ctx, 2.2);
    case 5: return cmsBuildGamma(ctx, 2.8);
    case 8: return cmsBuildGamma(ctx, 1.0);
    case 17: return cmsBuildGamma(ctx, 2.6);
    case 16:
    case 18: {
      const int kSamples = 4096;
      cmsFloat32Number values[kSamples];
      for (int i = 0; i < kSamples; ++i) {
        double v = static_cast<double>(i) / (kSamples - 1);
        double l = transfer == 16 ? pq_to_linear(v) : hlg_to_linear(v);
        values[i] = static_cast<cmsFloat32Number>(l < 1.0 ? l : 1.0);
      }
      return cmsBuildTabulatedToneCurveFloat(ctx, kSamples, values);
    }
  }
  return srgb_curve(ctx);
}

bool cicp_curve_is_srgb(int transfer) {
  switch (transfer) {
    case 4: case 5: case 8: case 16: case 17: case 18: return false;
  }
  return true;
}

}  // namespace

ColorPrepare color_transform_from_cicp(int primaries, int transfer, ColorLayout in,
                                       ColorTransform** out, ColorLayout* out_layout, size_t pixels) {
  *out = NULL;
  *out_layout = in;
  LayoutInfo info;
  if (!layout_info(in, &info) || info.space == cmsSigCmykData) return COLOR_NOTHING_TO_DO;
  ColorChromaticities c = {0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
  bool own_primaries = cicp_primaries(primaries, &c);
  bool grey = info.space == cmsSigGrayData;
  // A grey picture has only a curve (and a white that Little CMS adapts away).
  if (cicp_curve_is_srgb(transfer) && (grey || !own_primaries)) return COLOR_NOTHING_TO_DO;
  ColorTransform* t = transform_start();
  if (t == NULL) return COLOR_NO_MEMORY;
  ArenaScope scope(&t->arena);
  cmsToneCurve* curve = cicp_curve(t->ctx, transfer);
  cmsHPROFILE input = NULL;
  if (curve != NULL) {
    cmsCIExyY white = {c.white_x, c.white_y, 1.0};
    if (grey) {
      input = cmsCreateGrayProfileTHR(t->ctx, &white, curve);
    } else {
      cmsCIExyYTRIPLE rgb = {{c.red_x, c.red_y, 1.0}, {c.green_x, c.green_y, 1.0},
                             {c.blue_x, c.blue_y, 1.0}};
      cmsToneCurve* curves[3] = {curve, curve, curve};
      input = cmsCreateRGBProfileTHR(t->ctx, &white, &rgb, curves);
    }
    cmsFreeToneCurve(curve);
  }
  if (input == NULL) return transform_fail(t);
  return finish(t, input, in, info, pixels, out, out_layout);
}

void color_transform_pixels(const ColorTransform* t, const unsigned char* in, unsigned char* out,
                            size_t pixels) {
  if (t->grey_table) {
    // Grey, or grey and alpha: the alpha byte stays where it is.
    for (size_t i = 0; i < pixels; ++i) {
      out[i * t->out_bytes] = t->table[in[i * t->in_bytes]];
      if (t->in_bytes == 2) out[i * 2 + 1] = in[i * 2 + 1];
    }
    return;
  }
  // In steps through a buffer of our own, so that in and out may be the
  // same memory whatever order Little CMS writes in.
  const size_t kStep = 256;
  unsigned char buf[kStep * 4];
  while (pixels > 0) {
    size_t n = pixels < kStep ? pixels : kStep;
    cmsDoTransform(t->xform, in, buf, static_cast<cmsUInt32Number>(n));
    memcpy(out, buf, n * t->out_bytes);
    in += n * t->in_bytes;
    out += n * t->out_bytes;
    pixels -= n;
  }
}

void color_transform_free(ColorTransform* t) {
  if (t == NULL) return;
  release_cms(t);
  free(t);
}

size_t color_transform_bytes(const ColorTransform* t) {
  return t == NULL ? 0 : sizeof(ColorTransform) + t->arena.used;
}

bool color_profile_is_srgb(const unsigned char* icc, size_t size) {
  if (icc == NULL || size < 128 || size > UINT32_MAX) return false;
  ColorTransform* t = transform_start();
  if (t == NULL) return false;
  bool srgb = false;
  {
    ArenaScope scope(&t->arena);
    cmsHPROFILE h = cmsOpenProfileFromMemTHR(t->ctx, icc, static_cast<cmsUInt32Number>(size));
    if (h != NULL) {
      srgb = open_profile_is_srgb(h);
      cmsCloseProfile(h);
    }
  }
  color_transform_free(t);
  return srgb;
}
