// Chooses the vector path of a stretch pass and builds its table of windows
// and weights from the stretch's own per-line weight computation.
#include "stretch_fast.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "alloc.h"

#ifdef HK_TIME
#include <stdio.h>
#include <time.h>
static double hk_now(){timespec t;clock_gettime(CLOCK_MONOTONIC,&t);return t.tv_sec+t.tv_nsec*1e-9;}
#endif
namespace {

int g_forced_path = STRETCH_PATH_AUTO;

const int64_t kWidestVectorWindow = 4096;

bool has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool has_avx512() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

size_t align_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

// A large output block is written once from end to end, mostly into fresh
// pages: asking for huge pages saves most of the page faults. Only the
// paging policy of the block's own whole pages changes, never their content.
void advise_huge_pages(unsigned char* data, size_t bytes) {
#if defined(MADV_HUGEPAGE)
  const size_t kHuge = 2u << 20;
  if (bytes < 4 * kHuge) return;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace

bool stretch_force_path(int path) {
  if (path < STRETCH_PATH_AUTO || path > STRETCH_PATH_AVX512) return false;
  if (path == STRETCH_PATH_AVX2 && !has_avx2()) return false;
  if (path == STRETCH_PATH_AVX512 && !has_avx512()) return false;
  __atomic_store_n(&g_forced_path, path, __ATOMIC_RELAXED);
  return true;
}

StretchPath stretch_chosen_path() {
  int forced = __atomic_load_n(&g_forced_path, __ATOMIC_RELAXED);
  if (forced != STRETCH_PATH_AUTO) return static_cast<StretchPath>(forced);
  if (has_avx512()) return STRETCH_PATH_AVX512;
  return has_avx2() ? STRETCH_PATH_AVX2 : STRETCH_PATH_SSE2;
}

StretchFastResult stretch_fast(Imaging out, Imaging in, const StretchAxis& axis, bool vertical) {
  StretchPath path = stretch_chosen_path();
  if (path == STRETCH_PATH_SCALAR) return STRETCH_FAST_NOT_TAKEN;
  const StretchKernels& kernels = path == STRETCH_PATH_AVX512 ? kStretchAvx512
                                  : path == STRETCH_PATH_AVX2 ? kStretchAvx2
                                                              : kStretchSse2;
  bool grey = in->rows8 != NULL;
  int bands = grey ? 1 : in->bands;
  if (!grey && (in->sample_type != 0 || static_cast<uint32_t>(in->bands) != in->pixel_size ||
                (bands != 3 && bands != 4))) {
    return STRETCH_FAST_NOT_TAKEN;
  }
  // Sizes beyond these keep to the scalar loops, whose window arithmetic is
  // made for them.
  if (axis.in_size == 0 || axis.in_size > (1u << 24) || axis.out_size > (1u << 24)) {
    return STRETCH_FAST_NOT_TAKEN;
  }

  const int64_t out_size = axis.out_size;
  const int64_t widest = stretch_max_window(axis);
  // The tile and the ring grow with the widest window: reductions by more
  // than about a thousand keep to the scalar loops, which need no scratch.
  if (widest > kWidestVectorWindow) return STRETCH_FAST_NOT_TAKEN;

  // Every window's weights first, at the widest window's stride, trimmed;
  // then packed down to the widest trimmed window.
  size_t wide_floats = 0, ints = 0;
  if (!checked_mul(static_cast<size_t>(out_size), static_cast<size_t>(widest), &wide_floats)) {
    return STRETCH_FAST_NO_MEMORY;
  }
  ints = static_cast<size_t>(out_size);
  size_t table_bytes = align_up(ints * sizeof(int64_t) * 2 + ints * sizeof(int32_t) +
                                ints * sizeof(float) + (wide_floats + widest) * sizeof(float), 64);
  if (table_bytes / sizeof(float) < wide_floats) return STRETCH_FAST_NO_MEMORY;

  // The scratch size depends on the packed taps, which are not known yet:
  // the widest window bounds them.
  size_t row_bytes = static_cast<size_t>(out->width) * (grey ? 1 : in->pixel_size);
  size_t scratch_floats = vertical ? kernels.vertical_scratch(static_cast<int32_t>(widest), row_bytes)
                                   : kernels.horizontal_scratch(bands, widest);
  size_t total = 0;
  if (scratch_floats > (SIZE_MAX - table_bytes - 64) / sizeof(float)) return STRETCH_FAST_NO_MEMORY;
  total = table_bytes + scratch_floats * sizeof(float) + 64;
  unsigned char* block = static_cast<unsigned char*>(core_malloc(total));
  if (block == NULL) return STRETCH_FAST_NO_MEMORY;

  unsigned char* p = block;
  StretchTable table;
  table.start = reinterpret_cast<int64_t*>(p);
  p += ints * sizeof(int64_t);
  table.first = reinterpret_cast<int64_t*>(p);
  p += ints * sizeof(int64_t);
  table.count = reinterpret_cast<int32_t*>(p);
  p += ints * sizeof(int32_t);
  table.norm = reinterpret_cast<float*>(p);
  p += ints * sizeof(float);
  table.weights = reinterpret_cast<float*>(p);
  float* line_buffer = table.weights + wide_floats;
  float* scratch = reinterpret_cast<float*>(
      align_up(reinterpret_cast<uintptr_t>(block + table_bytes), 64));

#ifdef HK_TIME
  double hk0 = hk_now();
#endif
  LineWeights line;
  line.weights = line_buffer;
  int64_t taps = 1;
  for (int64_t i = 0; i < out_size; ++i) {
    stretch_line_weights(axis, i, &line);
    int64_t a = 0, b = line.count;
    while (a < b && line.weights[a] == 0.0f) ++a;
    while (b > a && line.weights[b - 1] == 0.0f) --b;
    table.first[i] = line.lo + a;
    table.count[i] = static_cast<int32_t>(b - a);
    table.norm[i] = line.norm;
    memcpy(table.weights + i * widest, line.weights + a, static_cast<size_t>(b - a) * sizeof(float));
    if (b - a > taps) taps = b - a;
  }
  // Pack to `taps` entries per line, in increasing order (the new place of a
  // line never lies after its old one), with zero weights around each window.
  const int64_t in_size = axis.in_size;
  float* staging = line_buffer;
  for (int64_t i = 0; i < out_size; ++i) {
    int64_t n = table.count[i];
    int64_t s = table.first[i];
    if (n == 0) s = 0;
    if (s + taps > in_size) s = in_size - taps;
    table.start[i] = s;
    if (n == 0) table.first[i] = s;
    memcpy(staging, table.weights + i * widest, static_cast<size_t>(n) * sizeof(float));
    float* row = table.weights + i * taps;
    int64_t off = table.first[i] - s;
    for (int64_t t = 0; t < taps; ++t) row[t] = 0.0f;
    memcpy(row + off, staging, static_cast<size_t>(n) * sizeof(float));
  }
  table.taps = taps;
  table.in_size = in_size;

#ifdef HK_TIME
  double hk1 = hk_now();
#endif
  advise_huge_pages(out->data, static_cast<size_t>(out->line_size) * out->height);
  unsigned char* const* in_rows = grey ? in->rows8 : in->rows;
  unsigned char* const* out_rows = grey ? out->rows8 : out->rows;
  if (vertical) {
    // The ring is sized for the widest untrimmed window, as allocated.
    kernels.vertical(table, static_cast<int32_t>(widest), in_rows, out_rows, out->height,
                     row_bytes, scratch, scratch_floats);
  } else {
    kernels.horizontal(table, bands, in_rows, out_rows, out->height, out->width, scratch,
                       scratch_floats);
  }
#ifdef HK_TIME
  double hk2 = hk_now(); fprintf(stderr, "table %.3f ms kernel %.3f ms\n", (hk1-hk0)*1e3, (hk2-hk1)*1e3);
#endif
  free(block);
  return STRETCH_FAST_DONE;
}
