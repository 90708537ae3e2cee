// The core clock and the multiply-add peaks the resize rates are set against.
#ifndef BRIMSEL_BENCH_PEAK_H
#define BRIMSEL_BENCH_PEAK_H

// Register-only loop of 8-wide multiplies each followed by a dependent add
// (no FMA), seven independent chains. Runs `iterations` rounds; returns a
// value the caller keeps so the loop is not removed.
double peak_multiply_adds(long iterations);
long peak_multiply_adds_per_iteration();
// The same on 16-wide vectors with eight chains; only where the processor
// has AVX-512F (have_avx512f).
double peak_multiply_adds_512(long iterations);
long peak_multiply_adds_512_per_iteration();
bool have_avx512f();

// Seconds for `count` dependent register-register integer adds (one chain).
// An integer add has a latency of one cycle on every x86-64 core, so
// count / seconds is the clock the core ran at. count is rounded down to a
// multiple of 256.
double int_add_chain_seconds(long count);
// Seconds for `count` dependent 8-wide float adds (one chain): with the
// clock above, gives the float add's latency in cycles (3 on Zen 3, 4 on
// Skylake and Ice Lake), a check on the clock.
double float_add_chain_seconds(long count);

// Multiply-adds per cycle of the model peak: two 8-wide multiply pipes and
// two add pipes, no FMA.
const int kModelMultiplyAddsPerCycle = 16;

#endif
