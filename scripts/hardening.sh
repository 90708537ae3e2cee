#!/usr/bin/env bash
# The hardening runs: sanitizer build, fuzzing, leak proof, race check.
#
#   scripts/hardening.sh asan            ASan+UBSan build in build-asan/, whole ctest suite
#   scripts/hardening.sh fuzz SECONDS    every libFuzzer target for SECONDS each (build-fuzz/)
#   scripts/hardening.sh leaks           valgrind memcheck over every method's paths (build/)
#   scripts/hardening.sh races           helgrind and drd over the native concurrency stress
#   scripts/hardening.sh callfuzz SECONDS  the Python call-sequence fuzzer on the sanitizer build
#   scripts/hardening.sh all [SECONDS]   all five (fuzzing 60 s per target, call fuzzing 120 s)
#   scripts/hardening.sh ci              what CI runs: asan, fuzz 30 s per target, leaks, races,
#                                        call fuzzing 120 s
#
# Fuzz targets may be named after SECONDS to run only those. Crashes found by
# the fuzzers are left in build-fuzz/artifacts/<target>/ and make the run
# fail; minimise one with `build-fuzz/tests/fuzz/fuzz_<target> -minimize_crash=1
# -runs=10000 FILE` and commit it under tests/crashers/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
testdata=${BRIMSEL_TESTDATA_DIR:-$root/../shared/testdata}
fuzz_targets=(jpeg_decode png_decode png_roundtrip resize)

say() { printf '\n== hardening: %s\n' "$*"; }

build_asan() {
  scripts/setup.sh
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIMSEL_SANITIZE=ON >/dev/null &&
    cmake --build build-asan -j"$jobs"
}

run_asan() {
  say "ASan + UBSan build (build-asan) and the whole test suite"
  build_asan && (cd build-asan && ctest -j"$jobs" --output-on-failure --timeout 1200)
}

# tests/python/call_fuzz.py through the instrumented module: random calls,
# dicts, copies, views and hostile objects, every outcome checked. The plain
# interpreter loads the module with the ASan runtime preloaded, as the suites
# do. BRIMSEL_CALL_FUZZ_SEED repeats a run; a failure prints its seed.
run_callfuzz() {
  local seconds=${1:?callfuzz needs a number of seconds}
  say "call-sequence fuzzer on the sanitizer build (build-asan), ${seconds} s"
  build_asan || return 1
  local cxx name runtime
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build-asan/CMakeCache.txt)
  if "$cxx" --version | grep -qi clang; then name=libclang_rt.asan-$(uname -m).so; else name=libasan.so; fi
  runtime=$("$cxx" -print-file-name="$name")
  (cd tests/python && LD_PRELOAD=$runtime ASAN_OPTIONS=detect_leaks=0:strict_string_checks=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$root/build-asan/bpython" call_fuzz.py --seconds "$seconds" \
     ${BRIMSEL_CALL_FUZZ_SEED:+--seed "$BRIMSEL_CALL_FUZZ_SEED"})
}

run_fuzz() {
  local seconds=${1:?fuzz needs a number of seconds per target}
  shift
  local targets=("$@")
  [ ${#targets[@]} -gt 0 ] || targets=("${fuzz_targets[@]}")
  say "libFuzzer targets (build-fuzz), ${seconds} s each: ${targets[*]}"
  scripts/setup.sh
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBRIMSEL_BUILD_FUZZERS=ON -DBRIMSEL_BUILD_TESTS=OFF >/dev/null || return 1
  cmake --build build-fuzz -j"$jobs" || return 1
  local bin=build-fuzz/tests/fuzz
  rm -rf build-fuzz/seeds
  if [ -d "$testdata" ]; then
    "$bin/make_fuzz_seeds" build-fuzz/seeds "$testdata"
  else
    "$bin/make_fuzz_seeds" build-fuzz/seeds
  fi
  local pids=() names=() t
  for t in "${targets[@]}"; do
    if [ ! -x "$bin/fuzz_$t" ]; then echo "hardening: no fuzz target $t (its core is not built yet)"; continue; fi
    mkdir -p "build-fuzz/corpus/$t" "build-fuzz/artifacts/$t" build-fuzz/logs
    # stdout and stderr of the target are closed (the JPEG loader prints its
    # progress lines, the libraries their warnings); libFuzzer keeps its own.
    "$bin/fuzz_$t" -max_total_time="$seconds" -max_len=65536 -timeout=30 -rss_limit_mb=6144 -malloc_limit_mb=4096 \
      -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t/" \
      "build-fuzz/corpus/$t" "build-fuzz/seeds/$t" >"build-fuzz/logs/$t.log" 2>&1 &
    pids+=($!)
    names+=("$t")
    # Keep no more targets running than there are cores.
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  done
  local failed=0 i
  for i in "${!pids[@]}"; do
    t=${names[$i]}
    if ! wait "${pids[$i]}"; then failed=1; fi
    local runs cov found
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "build-fuzz/logs/$t.log" | awk '{print $2}' | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "build-fuzz/logs/$t.log" | tail -1 | awk '{print $2}')
    found=$(find "build-fuzz/artifacts/$t" -type f | wc -l)
    printf 'fuzz %-14s %6s s  %10s runs  cov %6s  crashes %s\n' "$t" "$seconds" "${runs:-?}" "${cov:-?}" "$found"
    if [ "$found" -gt 0 ]; then
      failed=1
      find "build-fuzz/artifacts/$t" -type f | sed 's/^/    /'
      grep -m3 -E 'ERROR|SUMMARY' "build-fuzz/logs/$t.log" | sed 's/^/    /' || true
    fi
  done
  return $failed
}

# valgrind memcheck: zero definite or indirect leaks and no memory errors.
# libjpeg-turbo's SIMD decoders make memcheck see uninitialised bytes in
# fully written rows; its plain C paths are checked instead (JSIMD_FORCENONE).
memcheck() {
  local log=$1
  shift
  JSIMD_FORCENONE=1 valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --error-exitcode=99 --num-callers=40 \
    --suppressions="$root/tests/valgrind/python27.supp" --log-file="$log" "$@"
}

run_leaks() {
  say "valgrind memcheck over every method's success and failure paths (build)"
  scripts/setup.sh
  scripts/build.sh || return 1
  local b=${BUILD_DIR:-build} logs=${BUILD_DIR:-build}/valgrind failed=0
  mkdir -p "$logs"
  # The stretches and resizes over axes longer than 2^24 samples are pure arithmetic
  # on one large block and take minutes under memcheck; ASan runs them.
  local filter=${BRIMSEL_VALGRIND_NATIVE_FILTER:-*-Stretch.RowLongerThanTwoTo24*:Stretch.WindowsStayInsideTheInputAboveTwoTo24:StretchPaths.AxesLongerThanTwoTo24*}
  local pyhome
  pyhome=$(sed -n 's/^PYTHON27_ROOT:[A-Z]*=//p' "$b/CMakeCache.txt")
  # The three runs are independent: side by side they take as long as the longest.
  memcheck "$logs/native_tests.log" "$b/tests/native_tests" --gtest_filter="$filter" \
    >"$logs/native_tests.out" 2>&1 &
  local p1=$!
  PYTHONHOME=$pyhome BRIMSEL_TESTDATA_DIR="$testdata" \
    memcheck "$logs/embed_tests.log" "$b/tests/embed_tests" >"$logs/embed_tests.out" 2>&1 &
  local p2=$!
  BRIMSEL_TESTDATA_DIR="$testdata" memcheck "$logs/leak_paths.log" --trace-children=yes \
    --trace-children-skip='*/cjpeg,*/djpeg,*/pngcheck,*/nm' \
    "$b/bpython" "$root/tests/valgrind/leak_paths.py" >"$logs/leak_paths.out" 2>&1 &
  local p3=$!
  # Every Python suite as well, through the real module (tools that the
  # suites start to make fixtures are not traced).
  local suites=() pids=() t name
  for t in "$root"/tests/python/test_*.py; do
    name=$(basename "$t" .py)
    suites+=("$name")
    (cd "$root/tests/python" && BRIMSEL_TESTDATA_DIR="$testdata" memcheck "$root/$logs/$name.log" \
       --trace-children=yes --trace-children-skip='*/cjpeg,*/djpeg,*/pngcheck,*/nm,*/make_*' \
       "$root/$b/bpython" -m unittest "$name" >"$root/$logs/$name.out" 2>&1) &
    pids+=($!)
    while [ "$(jobs -rp | wc -l)" -ge $((jobs + 3)) ]; do sleep 1; done
  done
  wait $p1 || { failed=1; echo "leaks: native_tests failed, see $logs/native_tests.log and .out"; }
  wait $p2 || { failed=1; echo "leaks: embed_tests failed, see $logs/embed_tests.log and .out"; }
  wait $p3 || { failed=1; echo "leaks: leak_paths.py failed, see $logs/leak_paths.log and .out"; }
  local i
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || { failed=1; echo "leaks: ${suites[$i]} failed, see $logs/${suites[$i]}.log and .out"; }
  done
  local f
  for f in native_tests embed_tests leak_paths "${suites[@]}"; do
    printf 'leaks %-26s %s | %s | %s\n' "$f" \
      "$(grep -h 'definitely lost:' "$logs/$f.log" | tail -1 | sed 's/.*definitely/definitely/')" \
      "$(grep -h 'indirectly lost:' "$logs/$f.log" | tail -1 | sed 's/.*indirectly/indirectly/')" \
      "$(grep -h 'ERROR SUMMARY' "$logs/$f.log" | tail -1 | sed 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1 errors/')"
  done
  return $failed
}

run_races() {
  say "helgrind and drd over the native concurrency stress (build)"
  scripts/setup.sh
  scripts/build.sh || return 1
  local b=${BUILD_DIR:-build} logs=${BUILD_DIR:-build}/valgrind failed=0 tool
  mkdir -p "$logs"
  for tool in helgrind drd; do
    if ! valgrind --tool=$tool --error-exitcode=98 --log-file="$logs/$tool.log" \
         "$b/tests/native_tests" --gtest_filter='ConcurrencyStress.*' >"$logs/$tool.out" 2>&1; then
      failed=1; echo "races: $tool reported errors, see $logs/$tool.log"; fi
    printf 'races %-9s %s\n' "$tool" "$(grep -h 'ERROR SUMMARY' "$logs/$tool.log" | tail -1 | sed 's/.*ERROR SUMMARY/ERROR SUMMARY/')"
  done
  return $failed
}

cmd=${1:-}
shift || true
case "$cmd" in
  asan) run_asan ;;
  fuzz) run_fuzz "$@" ;;
  leaks) run_leaks ;;
  races) run_races ;;
  callfuzz) run_callfuzz "$@" ;;
  all | ci)
    # The same five runs; CI fuzzes for a shorter time by default.
    if [ "$cmd" = ci ]; then seconds=${BRIMSEL_CI_FUZZ_SECONDS:-30}; else seconds=${1:-60}; fi
    rc=0
    run_asan || rc=1
    run_fuzz "$seconds" || rc=1
    run_leaks || rc=1
    run_races || rc=1
    run_callfuzz "${BRIMSEL_CALL_FUZZ_SECONDS:-120}" || rc=1
    exit $rc ;;
  *) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
