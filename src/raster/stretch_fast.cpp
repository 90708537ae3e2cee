// The exported one-axis pass, ImagingStretch: its checks, then the vector
// path chosen for this processor (or forced by a test) when it takes the
// records and the sizes, else the scalar loops.
#include "raster/stretch_fast.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "base/alloc.h"
#include "raster/filters.h"
#include "raster/imaging.h"

namespace {

int g_forced_path = STRETCH_PATH_AUTO;

#if BRIMSEL_KERNELS_X86
bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

bool has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512vbmi");
}
#endif

bool always() { return true; }

// One instruction set: its path, its kernels, whether this processor runs
// them, and what a processor that does not lacks.
struct StretchSet {
  StretchPath path;
  const StretchKernels* kernels;
  bool (*available)();
  const char* lacking;
};

// The sets this build has, the most preferred first; the scalar loops last,
// which every processor runs.
const StretchSet kSets[] = {
#if BRIMSEL_KERNELS_X86
    {STRETCH_PATH_AVX512, &kStretchAvx512, has_avx512,
     "this processor lacks AVX-512 F, BW, DQ, VL or VBMI"},
    {STRETCH_PATH_AVX2, &kStretchAvx2, has_avx2, "this processor lacks AVX2"},
    {STRETCH_PATH_SSE2, &kStretchSse2, always, ""},
#endif
#if BRIMSEL_KERNELS_NEON
    // Every AArch64 processor has Advanced SIMD.
    {STRETCH_PATH_NEON, &kStretchNeon, always, ""},
#endif
    {STRETCH_PATH_SCALAR, NULL, always, ""},
};

const char* const kPathNames[STRETCH_PATH_COUNT] = {"auto", "scalar", "sse2", "avx2", "avx512", "neon"};

const StretchSet* find_set(int path) {
  for (const StretchSet& set : kSets) {
    if (set.path == path) return &set;
  }
  return NULL;
}

}  // namespace

const char* stretch_path_name(int path) {
  return path >= 0 && path < STRETCH_PATH_COUNT ? kPathNames[path] : "?";
}

const char* stretch_path_unavailable(int path) {
  if (path == STRETCH_PATH_AUTO) return NULL;
  if (path < 0 || path >= STRETCH_PATH_COUNT) return "no such path";
  const StretchSet* set = find_set(path);
  if (set == NULL) {
#if BRIMSEL_SIMD_OFF
    return "this build has no vector kernels (BRIMSEL_SIMD=OFF)";
#else
    return "its kernels are not built for this architecture";
#endif
  }
  return set->available() ? NULL : set->lacking;
}

// A large output block is written once from end to end, mostly into fresh
// pages: asking for huge pages saves most of the page faults. Only the
// paging policy of the block's own whole pages changes, never their content.
void stretch_advise_huge_pages(unsigned char* data, size_t bytes) {
#if defined(MADV_HUGEPAGE)
  const size_t kHuge = 2u << 20;
  if (bytes < 4 * kHuge) return;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

bool stretch_force_path(int path) {
  if (stretch_path_unavailable(path) != NULL) return false;
  __atomic_store_n(&g_forced_path, path, __ATOMIC_RELAXED);
  return true;
}

StretchPath stretch_chosen_path() {
  int forced = __atomic_load_n(&g_forced_path, __ATOMIC_RELAXED);
  if (forced != STRETCH_PATH_AUTO) return static_cast<StretchPath>(forced);
  for (const StretchSet& set : kSets) {
    if (set.available()) return set.path;
  }
  return STRETCH_PATH_SCALAR;
}

const StretchKernels* stretch_fast_kernels() {
  const StretchSet* set = find_set(stretch_chosen_path());
  return set != NULL ? set->kernels : NULL;
}

int stretch_fast_bands(Imaging in) {
  if (in->rows8 != NULL) return 1;
  if (in->sample_type != 0 || static_cast<uint32_t>(in->bands) != in->pixel_size) return 0;
  return in->bands == 3 || in->bands == 4 ? in->bands : 0;
}

namespace {

// A whole pass on the vector kernels, for a layout and sizes they take. The
// table and the kernel's scratch are one allocation, as the scalar path's
// weight buffer is; false, with nothing written, when it fails.
bool fast_pass(const StretchKernels& kernels, Imaging out, Imaging in, const StretchAxis& axis,
               int64_t widest, bool vertical) {
  const int bands = stretch_fast_bands(in);
  // The vertical ring is sized for the widest untrimmed window, the
  // horizontal tile for the widest trimmed one, which the widest bounds.
  size_t row_bytes = static_cast<size_t>(out->width) * static_cast<size_t>(bands);
  size_t scratch_floats = vertical ? kernels.vertical_scratch(static_cast<int32_t>(widest), row_bytes)
                                   : kernels.horizontal_scratch(bands, widest);
  size_t bytes = 0;
  StretchTable table;
  if (!checked_mul(scratch_floats, sizeof(float), &bytes) ||
      !stretch_table_build(axis, widest, bytes, &table)) {
    return false;
  }
  float* scratch = static_cast<float*>(table.extra);
  stretch_advise_huge_pages(out->data, static_cast<size_t>(out->line_size) * out->height);
  unsigned char* const* in_rows = bands == 1 ? in->rows8 : in->rows;
  unsigned char* const* out_rows = bands == 1 ? out->rows8 : out->rows;
  if (vertical) {
    kernels.vertical(table, static_cast<int32_t>(widest), in_rows, out_rows, out->height,
                     row_bytes, scratch, scratch_floats);
  } else {
    StretchHorizontalPlan plan;
    kernels.horizontal_plan(table, bands, out->width, &plan);
    kernels.horizontal(table, plan, bands, in_rows, out_rows, out->height, out->width, scratch,
                       scratch_floats);
  }
  stretch_table_free(&table);
  return true;
}

}  // namespace

Imaging ImagingStretch(Imaging out, Imaging in, uint32_t filter) {
  if (out == NULL || in == NULL || strcmp(out->mode, in->mode) != 0) {
    return ImagingError_ModeError();
  }
  if (filter >= kFilterCount) return ImagingError_ValueError();
  if (in->height != out->height && in->width != out->width) return ImagingError_Mismatch();
  if (out->width == 0 || out->height == 0) return out;

  // Equal widths give the vertical pass, also when both sizes are equal: it
  // then runs at scale 1 and copies every sample.
  bool vertical = in->width == out->width;
  StretchAxis axis;
  if (vertical) {
    stretch_axis_init(&axis, kFilterTable[filter], in->height, out->height);
  } else {
    stretch_axis_init(&axis, kFilterTable[filter], in->width, out->width);
  }
  // One buffer or table serves every line: it is sized from the widest
  // window the call meets, which keeps it small for huge reductions and
  // exact in size where rounding above 2^24 widens a window.
  const int64_t widest = stretch_max_window(axis);

  // The vector path, when it applies, fills the output from the table of
  // the same weights; the loops below are the scalar path.
  const StretchKernels* kernels = stretch_fast_kernels();
  int bands = stretch_fast_bands(in);
  if (kernels != NULL && bands != 0 && stretch_table_fits(axis, widest)) {
    if (!fast_pass(*kernels, out, in, axis, widest, vertical)) {
      return ImagingError_MemoryError();
    }
    return out;
  }

  size_t bytes = 0;
  if (!checked_mul(static_cast<size_t>(widest), sizeof(float), &bytes)) {
    return ImagingError_MemoryError();
  }
  float* weights = static_cast<float*>(core_malloc(bytes));
  if (weights == NULL) return ImagingError_MemoryError();

  bool grey = in->rows8 != NULL;
  if (!grey && in->sample_type != 0) {
    free(weights);
    return ImagingError_ModeError();
  }
  unsigned char* const* in_rows = grey ? in->rows8 : in->rows;
  unsigned char* const* out_rows = grey ? out->rows8 : out->rows;
  uint32_t pixel_size = grey ? 1 : in->pixel_size;
  int32_t band_count = grey ? 1 : in->bands;
  size_t row_bytes = static_cast<size_t>(out->width) * pixel_size;

  LineWeights line;
  for (int64_t i = 0; i < axis.out_size; ++i) {
    stretch_line_weights(axis, i, weights, &line);
    if (vertical) {
      stretch_vertical_row_scalar(in_rows + line.lo, line, out_rows[i], row_bytes);
    } else {
      stretch_horizontal_column_scalar(in_rows, out_rows, out->height, pixel_size, band_count, i,
                                       line);
    }
  }
  free(weights);
  return out;
}
