// malloc, calloc, realloc, free and the aligned allocators, passed on to
// glibc's own entry points. Defined in the executable, they take the place
// of glibc's for the whole process, the shared peers included; only the
// tracing thread's calls are logged, and only between begin and end.
#include "alloc_trace.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
void __libc_free(void* p);
}

namespace {

struct Event {
  const void* p;
  size_t size;  // bytes made; 0 for a free
};

const int kEvents = 1 << 16;
Event g_events[kEvents];
int g_count = 0;
bool g_overflow = false;
__thread bool t_tracing __attribute__((tls_model("initial-exec"))) = false;

inline void record(const void* p, size_t size) {
  if (!t_tracing || !p) return;
  if (g_count == kEvents) {
    g_overflow = true;
    return;
  }
  g_events[g_count].p = p;
  g_events[g_count].size = size;
  ++g_count;
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  void* p = __libc_malloc(size);
  record(p, size ? size : 1);
  return p;
}

void* calloc(size_t count, size_t size) {
  void* p = __libc_calloc(count, size);
  record(p, count * size != 0 ? count * size : 1);
  return p;
}

void* realloc(void* old, size_t size) {
  void* p = __libc_realloc(old, size);
  if (p || size == 0) record(old, 0);
  record(p, size ? size : 1);
  return p;
}

void free(void* p) {
  record(p, 0);
  __libc_free(p);
}

void* memalign(size_t alignment, size_t size) {
  void* p = __libc_memalign(alignment, size);
  record(p, size ? size : 1);
  return p;
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) {
  void* p = __libc_valloc(size);
  record(p, size ? size : 1);
  return p;
}

void* pvalloc(size_t size) {
  void* p = __libc_pvalloc(size);
  record(p, size ? size : 1);
  return p;
}

}  // extern "C"

void alloc_trace_begin() {
  g_count = 0;
  g_overflow = false;
  t_tracing = true;
}

AllocTrace alloc_trace_end(const void* kept) {
  t_tracing = false;
  AllocTrace r;
  memset(&r, 0, sizeof r);
  r.overflow = g_overflow;
  // Replay: a free matches the latest allocation of the same address that
  // is still live; frees of blocks made before the trace are ignored.
  size_t live = 0;
  for (int i = 0; i < g_count; ++i) {
    const Event& e = g_events[i];
    if (e.size) {
      ++r.blocks;
      r.total += e.size;
      bool is_kept = e.p == kept;
      if (is_kept) {
        // The kept block is the last allocation at its address.
        bool later = false;
        for (int j = i + 1; j < g_count && !later; ++j) later = g_events[j].p == e.p;
        if (!later) {
          r.kept = e.size;
          continue;
        }
      }
      live += e.size;
      if (live > r.peak_extra) r.peak_extra = live;
      for (int k = 0; k < 4; ++k)
        if (e.size > r.largest[k]) {
          memmove(r.largest + k + 1, r.largest + k, (3 - k) * sizeof(size_t));
          r.largest[k] = e.size;
          break;
        }
    } else {
      for (int j = i - 1; j >= 0; --j) {
        if (g_events[j].p != e.p) continue;
        // The most recent event at this address: live if it was an allocation.
        if (g_events[j].size) live -= g_events[j].size;
        break;
      }
    }
  }
  return r;
}
