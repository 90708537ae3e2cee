// Test-only malloc interposer: refuses one chosen allocation made from inside
// libpng (its structures, its buffers, zlib's state through libpng) and
// records which blocks a stretch of code left live, so a test can prove that
// a failed call released everything and a successful one kept only its
// results.
//
// The interposer defines malloc, calloc, realloc and free, forwarding to
// glibc's own allocator; disarmed it changes nothing. Any file may include
// this header for the calls; exactly one file per executable defines
// MALLOC_HOOK_IMPLEMENTATION before including it (malloc_hook.cpp does so
// for the native tests). Under Address-, Memory- or ThreadSanitizer, which
// own malloc themselves, it is compiled out and malloc_hook::available() is
// false; the tests that need it skip.
#ifndef BRIMSEL_TEST_MALLOC_HOOK_H
#define BRIMSEL_TEST_MALLOC_HOOK_H

#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRIMSEL_MALLOC_HOOK 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
#define BRIMSEL_MALLOC_HOOK 0
#endif
#endif
#ifndef BRIMSEL_MALLOC_HOOK
#define BRIMSEL_MALLOC_HOOK 1
#endif

namespace malloc_hook {

// False when compiled out (under a sanitizer) or when calls do not reach it
// (valgrind puts its own malloc in place): tests that need it skip.
bool available();
// From now on refuse libpng's allocation number fail_at (counting from 0;
// -1 refuses none), and with track record every block made and freed.
void arm(long fail_at, bool track);
void disarm();
// Whether libpng's code was found in the process (needed to count its calls).
bool found_libpng();
// libpng's allocations seen since arm.
long libpng_calls();
// Blocks made since arm and not yet freed (with track).
size_t live_count();
bool is_live(const void* p);
// More blocks were live at once than the hook can record.
bool overflowed();
// The largest single request seen since arm, from anywhere in the process.
size_t largest_request();

}  // namespace malloc_hook

#ifdef MALLOC_HOOK_IMPLEMENTATION
namespace malloc_hook {

#if BRIMSEL_MALLOC_HOOK

const size_t kMaxLive = 4096;
const int kMaxRanges = 8;

// Only touched by the one thread that armed the hook (the tests that use it
// run their calls on the test thread).
struct State {
  bool probing;       // available() is asking whether malloc reaches us
  bool probe_seen;
  bool armed;
  bool track;
  long fail_at;       // index among libpng's allocations to refuse; -1 for none
  long libpng_calls;  // libpng's allocations seen while armed
  bool overflow;      // more live blocks than the table holds
  size_t largest;     // largest request since arm
  size_t live_count;
  void* live[kMaxLive];
  int ranges;
  uintptr_t lo[kMaxRanges];
  uintptr_t hi[kMaxRanges];
};
State g_state;

static bool from_libpng(const void* caller) {
  uintptr_t a = reinterpret_cast<uintptr_t>(caller);
  for (int i = 0; i < g_state.ranges; ++i) {
    if (a >= g_state.lo[i] && a < g_state.hi[i]) return true;
  }
  return false;
}

static void add_live(void* p) {
  if (g_state.live_count == kMaxLive) {
    g_state.overflow = true;
    return;
  }
  g_state.live[g_state.live_count++] = p;
}

static void remove_live(void* p) {
  for (size_t i = 0; i < g_state.live_count; ++i) {
    if (g_state.live[i] == p) {
      g_state.live[i] = g_state.live[--g_state.live_count];
      return;
    }
  }
}

static int find_libpng(struct dl_phdr_info* info, size_t, void*) {
  if (info->dlpi_name == NULL || strstr(info->dlpi_name, "libpng") == NULL) return 0;
  for (int i = 0; i < info->dlpi_phnum && g_state.ranges < kMaxRanges; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    g_state.lo[g_state.ranges] = info->dlpi_addr + ph.p_vaddr;
    g_state.hi[g_state.ranges] = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
    ++g_state.ranges;
  }
  return 0;
}

bool available() {
  g_state.probe_seen = false;
  g_state.probing = true;
  void* (*volatile allocate)(size_t) = malloc;
  free(allocate(1));
  g_state.probing = false;
  return g_state.probe_seen;
}

void arm(long fail_at, bool track) {
  g_state.armed = false;
  if (g_state.ranges == 0) dl_iterate_phdr(find_libpng, NULL);
  g_state.fail_at = fail_at;
  g_state.libpng_calls = 0;
  g_state.track = track;
  g_state.overflow = false;
  g_state.live_count = 0;
  g_state.largest = 0;
  g_state.armed = true;
}

void disarm() { g_state.armed = false; }

bool found_libpng() { return g_state.ranges > 0; }
long libpng_calls() { return g_state.libpng_calls; }
size_t live_count() { return g_state.live_count; }
bool overflowed() { return g_state.overflow; }
size_t largest_request() { return g_state.largest; }
bool is_live(const void* p) {
  for (size_t i = 0; i < g_state.live_count; ++i) {
    if (g_state.live[i] == p) return true;
  }
  return false;
}

#else

bool available() { return false; }
void arm(long, bool) {}
void disarm() {}
bool found_libpng() { return false; }
long libpng_calls() { return 0; }
size_t live_count() { return 0; }
bool overflowed() { return false; }
size_t largest_request() { return 0; }
bool is_live(const void*) { return false; }

#endif

}  // namespace malloc_hook

#if BRIMSEL_MALLOC_HOOK

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) noexcept {
  malloc_hook::State& s = malloc_hook::g_state;
  if (s.probing) s.probe_seen = true;
  if (!s.armed) return __libc_malloc(size);
  if (size > s.largest) s.largest = size;
  if (malloc_hook::from_libpng(__builtin_return_address(0)) && s.libpng_calls++ == s.fail_at) {
    return NULL;
  }
  void* p = __libc_malloc(size);
  if (p != NULL && s.track) malloc_hook::add_live(p);
  return p;
}

void* calloc(size_t count, size_t size) noexcept {
  malloc_hook::State& s = malloc_hook::g_state;
  if (!s.armed) return __libc_calloc(count, size);
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) total = SIZE_MAX;
  if (total > s.largest) s.largest = total;
  if (malloc_hook::from_libpng(__builtin_return_address(0)) && s.libpng_calls++ == s.fail_at) {
    return NULL;
  }
  void* p = __libc_calloc(count, size);
  if (p != NULL && s.track) malloc_hook::add_live(p);
  return p;
}

void* realloc(void* old, size_t size) noexcept {
  malloc_hook::State& s = malloc_hook::g_state;
  if (!s.armed) return __libc_realloc(old, size);
  if (size > s.largest) s.largest = size;
  void* p = __libc_realloc(old, size);
  if (s.track && (p != NULL || size == 0)) {
    if (old != NULL) malloc_hook::remove_live(old);
    if (p != NULL) malloc_hook::add_live(p);
  }
  return p;
}

void free(void* p) noexcept {
  malloc_hook::State& s = malloc_hook::g_state;
  if (p != NULL && s.armed && s.track) malloc_hook::remove_live(p);
  __libc_free(p);
}
}

#endif

#endif  // MALLOC_HOOK_IMPLEMENTATION

#endif
