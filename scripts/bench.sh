#!/usr/bin/env bash
# Builds the benchmark and its peers, makes the inputs, runs the native and
# the end-to-end benchmarks and prints the comparison table.
#
#   scripts/bench.sh [REPETITIONS]
#
# BENCH_CPUS=11-14 runs both benchmarks on those processors only (taskset),
# which steadies the figures on a shared machine; give at least four for the
# thread figure.
# Needs root or sudo for the Debian packages of the peers. The build goes to
# build-bench/ (-O3, still without contraction into fused multiply-adds).
set -euo pipefail
cd "$(dirname "$0")/.."
reps="${1:-7}"
pin=()
if [ -n "${BENCH_CPUS:-}" ]; then pin=(taskset -c "$BENCH_CPUS"); fi

scripts/setup.sh libbenchmark-dev libvips-dev libopencv-dev libmagickwand-dev libstb-dev \
                 plasma-workspace-wallpapers

cmake -S . -B build-bench -DBRIMSEL_BUILD_BENCHMARKS=ON -DBRIMSEL_BUILD_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=Release >build-bench.log 2>&1 || { cat build-bench.log; exit 1; }
cmake --build build-bench -j"$(nproc)" >>build-bench.log 2>&1 || { cat build-bench.log; exit 1; }
rm -f build-bench.log

# A forest photograph from KDE's wallpapers, enlarged to 6000 x 4000.
photo=/usr/share/wallpapers/Path/contents/images/2560x1600.jpg
inputs=build-bench/inputs
mkdir -p "$inputs"
[ -f "$inputs/photo_6000x4000.jpg" ] || build-bench/bench/make_inputs "$photo" "$inputs"

echo "bench: native benchmark ($reps repetitions)" >&2
${pin[@]+"${pin[@]}"} build-bench/bench/brimsel_bench --inputs="$inputs" --scratch=build-bench \
    --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
    --benchmark_out=build-bench/native.json --benchmark_out_format=json >/dev/null
echo "bench: module end to end" >&2
${pin[@]+"${pin[@]}"} build-bench/bpython bench/bench_module.py --inputs "$inputs" --native build-bench/native.json \
    --repetitions "$reps" --scratch build-bench
