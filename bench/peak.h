// Register-only peak of 8-wide multiply-then-add (no FMA).
#ifndef BRIMSEL_BENCH_PEAK_H
#define BRIMSEL_BENCH_PEAK_H

// Runs the loop; returns a value the caller keeps so the loop is not removed.
double peak_multiply_adds(long iterations);
long peak_multiply_adds_per_iteration();

#endif
