// Chooses the vector path of a stretch pass, tells which records it takes,
// and runs a whole pass of ImagingStretch on it.
#include "stretch_fast.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "alloc.h"

namespace {

int g_forced_path = STRETCH_PATH_AUTO;

bool has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace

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
  if (path < STRETCH_PATH_AUTO || path > STRETCH_PATH_AVX2) return false;
  if (path == STRETCH_PATH_AVX2 && !has_avx2()) return false;
  __atomic_store_n(&g_forced_path, path, __ATOMIC_RELAXED);
  return true;
}

StretchPath stretch_chosen_path() {
  int forced = __atomic_load_n(&g_forced_path, __ATOMIC_RELAXED);
  if (forced != STRETCH_PATH_AUTO) return static_cast<StretchPath>(forced);
  return has_avx2() ? STRETCH_PATH_AVX2 : STRETCH_PATH_SSE2;
}

const StretchKernels* stretch_fast_kernels() {
  switch (stretch_chosen_path()) {
    case STRETCH_PATH_AVX2:
      return &kStretchAvx2;
    case STRETCH_PATH_SSE2:
      return &kStretchSse2;
    default:
      return NULL;
  }
}

int stretch_fast_bands(Imaging in) {
  if (in->rows8 != NULL) return 1;
  if (in->sample_type != 0 || static_cast<uint32_t>(in->bands) != in->pixel_size) return 0;
  return in->bands == 3 || in->bands == 4 ? in->bands : 0;
}

bool stretch_fast_pass(const StretchKernels& kernels, Imaging out, Imaging in,
                       const StretchAxis& axis, int64_t widest, bool vertical) {
  const int bands = stretch_fast_bands(in);
  StretchTable table;
  if (!stretch_table_build(axis, widest, &table)) return false;
  // The vertical ring is sized for the widest untrimmed window, the
  // horizontal tile for the widest trimmed one.
  size_t row_bytes = static_cast<size_t>(out->width) * static_cast<size_t>(bands);
  size_t scratch_floats = vertical ? kernels.vertical_scratch(static_cast<int32_t>(widest), row_bytes)
                                   : kernels.horizontal_scratch(bands, table.taps);
  size_t bytes = 0;
  float* scratch = NULL;
  if (checked_mul(scratch_floats, sizeof(float), &bytes)) {
    scratch = static_cast<float*>(core_malloc(bytes));
  }
  if (scratch == NULL) {
    stretch_table_free(&table);
    return false;
  }
  stretch_advise_huge_pages(out->data, static_cast<size_t>(out->line_size) * out->height);
  unsigned char* const* in_rows = bands == 1 ? in->rows8 : in->rows;
  unsigned char* const* out_rows = bands == 1 ? out->rows8 : out->rows;
  if (vertical) {
    kernels.vertical(table, static_cast<int32_t>(widest), in_rows, out_rows, out->height,
                     row_bytes, scratch, scratch_floats);
  } else {
    kernels.horizontal(table, bands, in_rows, out_rows, out->height, out->width, scratch,
                       scratch_floats);
  }
  free(scratch);
  stretch_table_free(&table);
  return true;
}
