// Heap use of one call: the benchmark binary takes over malloc and its
// relatives (passing every call on to glibc) and, while a thread traces,
// logs that thread's blocks.
#ifndef BRIMSEL_BENCH_ALLOC_TRACE_H
#define BRIMSEL_BENCH_ALLOC_TRACE_H

#include <stddef.h>

struct AllocTrace {
  size_t peak_extra;    // highest sum of live blocks made during the trace, the kept one excluded
  size_t kept;          // bytes of the kept block (0 when it was not made during the trace)
  size_t blocks;        // allocations made during the trace
  size_t total;         // bytes of all of them
  size_t largest[4];    // the four largest, the kept one excluded, largest first
  bool overflow;        // more allocations than the log holds: the figures are a lower bound
};

// Starts logging the calling thread's allocations and frees.
void alloc_trace_begin();
// Stops, and sums the log up. `kept` is the block the traced call handed
// back (its output), which is live at the end and counted apart; null for none.
AllocTrace alloc_trace_end(const void* kept);

#endif
