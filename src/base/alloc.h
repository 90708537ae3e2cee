// Heap access for the cores: plain malloc/free, with a failure switch for tests.
#ifndef BRIMSEL_ALLOC_H
#define BRIMSEL_ALLOC_H

#include <stddef.h>
#include <stdint.h>

// malloc and calloc that tests can make fail. Blocks come from malloc and are
// released with free, so a block made here can be handed to an image dict.
void* core_malloc(size_t size);
void* core_calloc(size_t count, size_t size);

// Counts as one core allocation without making one, and says whether the
// switch lets it succeed: asked before a library allocates a block of its
// own (a compressor), so that tests can fail that one too.
bool core_alloc_permitted();

// Test switch: the next `n` core allocations succeed, every later one fails,
// until reset with a negative n (the default). Not for production callers.
void core_alloc_fail_after(long n);
// Number of core allocations made since the process started (for tests).
uint64_t core_alloc_count();

// Multiplies without overflow: false when a * b does not fit in size_t.
inline bool checked_mul(size_t a, size_t b, size_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}

#endif
