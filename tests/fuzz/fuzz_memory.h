// The peak memory of one fuzz input against its size: a cost out of
// proportion to the input is a finding.
//
// libFuzzer's -malloc_limit_mb sees single blocks only, and its RSS limit
// the whole process; a few kilobytes that make a decoder hold a gigabyte in
// many blocks pass both. Every target opens a FuzzMemoryScope for each
// input: it notes the peak of the bytes live at once during the input (under
// AddressSanitizer through its allocator hooks, otherwise the process's peak
// resident size, reset at the start of the input) and aborts with a message
// when it passes kFuzzPeakFloorBytes and kFuzzPeakBytesPerInputByte bytes for
// every input byte: the cores' rule that a file of 64 KiB costs at most
// 256 MiB, whatever it claims. Under valgrind (whose resident size is its
// own) nothing is measured.
#ifndef BRIMSEL_FUZZ_MEMORY_H
#define BRIMSEL_FUZZ_MEMORY_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIMSEL_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BRIMSEL_FUZZ_ASAN 1
#endif

#if BRIMSEL_FUZZ_ASAN
// The allocator hooks of the sanitizer runtimes (clang's and gcc's alike);
// gcc ships no header for them.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

const uint64_t kFuzzPeakFloorBytes = uint64_t(64) << 20;
const uint64_t kFuzzPeakBytesPerInputByte = 4096;

namespace fuzz_memory {

#if BRIMSEL_FUZZ_ASAN
inline std::atomic<int64_t>& live() {
  static std::atomic<int64_t> bytes(0);
  return bytes;
}
inline std::atomic<int64_t>& peak() {
  static std::atomic<int64_t> bytes(0);
  return bytes;
}
inline void on_malloc(const volatile void*, size_t size) {
  int64_t now = live().fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t seen = peak().load();
  while (now > seen && !peak().compare_exchange_weak(seen, now)) {
  }
}
inline void on_free(const volatile void* p) {
  live().fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
}
#endif

inline long resident_peak_kib() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == NULL) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, NULL, 10);
  }
  fclose(f);
  return kib;
}

inline bool under_valgrind() {
  const char* preload = getenv("LD_PRELOAD");
  return preload != NULL && strstr(preload, "vgpreload") != NULL;
}

}  // namespace fuzz_memory

class FuzzMemoryScope {
 public:
  FuzzMemoryScope(const char* target, size_t input_size)
      : target_(target), input_size_(input_size), start_(0), measuring_(!fuzz_memory::under_valgrind()) {
    if (!measuring_) return;
#if BRIMSEL_FUZZ_ASAN
    static bool installed = __sanitizer_install_malloc_and_free_hooks(fuzz_memory::on_malloc,
                                                                       fuzz_memory::on_free) != 0;
    measuring_ = installed;
    start_ = fuzz_memory::live().load();
    fuzz_memory::peak().store(start_);
#else
    FILE* clear = fopen("/proc/self/clear_refs", "w");
    if (clear == NULL) {
      measuring_ = false;
      return;
    }
    fputs("5", clear);  // the peak resident size starts again from here
    fclose(clear);
    start_ = static_cast<int64_t>(fuzz_memory::resident_peak_kib()) * 1024;
    measuring_ = start_ >= 0;
#endif
  }

  ~FuzzMemoryScope() {
    if (!measuring_) return;
#if BRIMSEL_FUZZ_ASAN
    const int64_t grown = fuzz_memory::peak().load() - start_;
#else
    const int64_t grown = static_cast<int64_t>(fuzz_memory::resident_peak_kib()) * 1024 - start_;
#endif
    uint64_t bound = static_cast<uint64_t>(input_size_) * kFuzzPeakBytesPerInputByte;
    if (bound < kFuzzPeakFloorBytes) bound = kFuzzPeakFloorBytes;
    if (grown > 0 && static_cast<uint64_t>(grown) > bound) {
      fprintf(stderr, "%s: an input of %zu bytes peaked at %lld bytes, past %llu: out of proportion\n",
              target_, input_size_, static_cast<long long>(grown),
              static_cast<unsigned long long>(bound));
      abort();
    }
  }

 private:
  const char* target_;
  size_t input_size_;
  int64_t start_;
  bool measuring_;
};

#endif
