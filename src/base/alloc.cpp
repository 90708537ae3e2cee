// Core allocations, counted, with a switch that lets tests fail them on demand.
#include "base/alloc.h"

#include <stdlib.h>

#include <atomic>

namespace {
std::atomic<long> g_allowed(-1);
std::atomic<uint64_t> g_count(0);

bool may_allocate() {
  g_count.fetch_add(1, std::memory_order_relaxed);
  long allowed = g_allowed.load(std::memory_order_relaxed);
  if (allowed < 0) return true;
  // Count down until the switch reaches zero; from then on every call fails.
  while (allowed > 0) {
    if (g_allowed.compare_exchange_weak(allowed, allowed - 1)) return true;
  }
  return allowed < 0;
}
}  // namespace

void* core_malloc(size_t size) { return may_allocate() ? malloc(size ? size : 1) : NULL; }

void* core_calloc(size_t count, size_t size) {
  if (!may_allocate()) return NULL;
  if (count == 0 || size == 0) return calloc(1, 1);
  return calloc(count, size);
}

bool core_alloc_permitted() { return may_allocate(); }

void core_alloc_fail_after(long n) { g_allowed.store(n < 0 ? -1 : n); }

uint64_t core_alloc_count() { return g_count.load(std::memory_order_relaxed); }
