// Whether a test's bound on processor time means anything in this process.
#ifndef BRIMSEL_COST_BOUNDS_H
#define BRIMSEL_COST_BOUNDS_H

#include <stdlib.h>
#include <string.h>

// Sanitizers, valgrind and user-mode emulation (scripts/cross.sh sets
// BRIMSEL_EMULATED for the suites it runs under qemu) slow every instruction
// by 3 to 100 times: bounds on time hold only without them. Bounds on memory
// and on results hold everywhere.
inline bool under_instrumentation() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
  return true;
#endif
#endif
  const char* preload = getenv("LD_PRELOAD");
  return preload != NULL && strstr(preload, "vgpreload") != NULL;
}

inline bool time_bounds_hold() {
  const char* emulated = getenv("BRIMSEL_EMULATED");
  return !under_instrumentation() && (emulated == NULL || emulated[0] == '\0');
}

#endif
