// The four resampling kernels and the constant table the stretch picks them from.
#ifndef BRIMSEL_FILTERS_H
#define BRIMSEL_FILTERS_H

#include <stdint.h>

// A kernel with the half-width of its window, in units of its argument.
struct Filter {
  float (*function)(float x);
  float support;
};

float nearest_filter(float x);
float antialias_filter(float x);
float bilinear_filter(float x);
float bicubic_filter(float x);

extern const Filter NEAREST;
extern const Filter ANTIALIAS;
extern const Filter BILINEAR;
extern const Filter BICUBIC;

// Indexed by the filter index 0..3; callers check the index against
// kFilterCount (as an unsigned value) first. There is no end marker.
const uint32_t kFilterCount = 4;
extern const Filter* const kFilterTable[kFilterCount];

#endif
