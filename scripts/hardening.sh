#!/usr/bin/env bash
# The hardening runs: sanitizer build, fuzzing, leak proof, race check, hostile JPEG timings.
#
#   scripts/hardening.sh asan            ASan+UBSan build in build-asan/, whole ctest suite
#   scripts/hardening.sh fuzz SECONDS    every libFuzzer target for SECONDS each (build-fuzz/)
#   scripts/hardening.sh leaks           valgrind memcheck over every method's paths (build/)
#   scripts/hardening.sh races           helgrind and drd over the native concurrency stress
#   scripts/hardening.sh bombs [REPS]    hostile JPEG files: load time and peak memory, one core
#   scripts/hardening.sh callfuzz SECONDS  the Python call-sequence fuzzer on the sanitizer build
#   scripts/hardening.sh kills           100 saves of 6000x4000 killed at random points (build/)
#   scripts/hardening.sh all [SECONDS]   all seven (fuzzing 60 s per target, call fuzzing 120 s)
#   scripts/hardening.sh ci              what CI runs: asan, fuzz 30 s per target, leaks, races,
#                                        bombs, call fuzzing 120 s, kills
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
fuzz_targets=(jpeg_decode png_decode png_roundtrip resize thumbnail icc_exif gif_decode bmp_decode heif_decode
              jxl_decode webp_decode tiff_decode jpeg_file icc_prepare jpeg_fast)
# No single allocation of a fuzz run may exceed this (MiB). An input is at
# most 64 KiB and the targets cap the images they decode (16 MiB of pixels
# at most), so a larger block is out of all proportion to its input and is
# reported (libFuzzer's malloc limit), even while the process as a whole
# (sanitizer shadow and quarantine included) stays inside its RSS limit. It
# is well below 2 GiB, so that a chunk claiming up to 2^31 - 1 bytes, the
# most PNG allows, would be caught.
fuzz_malloc_limit_mb=256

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
  # Both interpreters side by side (each has rows of its own: 2.7's default
  # encoding, Python 3's released views), each for the whole time.
  local wrapper pids=() failed=0 pid
  for wrapper in bpython bpython3; do
    [ -x "build-asan/$wrapper" ] || continue
    (cd tests/python && LD_PRELOAD=$runtime ASAN_OPTIONS=detect_leaks=0:strict_string_checks=1 \
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       "$root/build-asan/$wrapper" call_fuzz.py --seconds "$seconds" \
       ${BRIMSEL_CALL_FUZZ_SEED:+--seed "$BRIMSEL_CALL_FUZZ_SEED"} 2>&1 | sed "s/^/$wrapper: /") &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  return $failed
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
  local pids=() names=() t timeout
  for t in "${targets[@]}"; do
    if [ ! -x "$bin/fuzz_$t" ]; then echo "hardening: no fuzz target $t (its core is not built yet)"; continue; fi
    mkdir -p "build-fuzz/corpus/$t" "build-fuzz/artifacts/$t" build-fuzz/logs
    # A JPEG input is at most 64 scans over at most 2^20 pixels: well under a
    # second uninstrumented, so one that takes many seconds is a finding (a
    # timeout artifact). libFuzzer's timeout is wall time: 10 s leaves room
    # for the sanitizer's cost with two targets sharing two busy cores.
    timeout=30
    [ "$t" = jpeg_decode ] && timeout=10
    # stdout and stderr of the target are closed (the JPEG loader prints its
    # progress lines, the libraries their warnings); libFuzzer keeps its own.
    "$bin/fuzz_$t" -max_total_time="$seconds" -max_len=65536 -timeout="$timeout" -report_slow_units=1 \
      -rss_limit_mb=6144 -malloc_limit_mb="$fuzz_malloc_limit_mb" \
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
    local runs cov found slowest
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "build-fuzz/logs/$t.log" | awk '{print $2}' | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "build-fuzz/logs/$t.log" | tail -1 | awk '{print $2}')
    slowest=$(grep -o 'stat::slowest_unit_time_sec: *[0-9]*' "build-fuzz/logs/$t.log" | awk '{print $2}' | tail -1)
    # Slow units (-report_slow_units) are kept apart; crashes and timeouts fail the run.
    found=$(find "build-fuzz/artifacts/$t" -type f ! -name 'slow-unit-*' | wc -l)
    printf 'fuzz %-14s %6s s  %10s runs  cov %6s  slowest unit %3s s  crashes %s\n' "$t" "$seconds" \
      "${runs:-?}" "${cov:-?}" "${slowest:-?}" "$found"
    if [ "$found" -gt 0 ]; then
      failed=1
      find "build-fuzz/artifacts/$t" -type f | sed 's/^/    /'
      grep -m3 -E 'ERROR|SUMMARY' "build-fuzz/logs/$t.log" | sed 's/^/    /' || true
    fi
  done
  return $failed
}

# valgrind memcheck: zero definite or indirect leaks and no memory errors.
# Fair scheduling lets a waiting Python thread run while another one works
# with the lock released, as it would on real cores.
# libjpeg-turbo's SIMD decoders make memcheck see uninitialised bytes in
# fully written rows; its plain C paths are checked instead (JSIMD_FORCENONE).
# Python 3 runs with PYTHONMALLOC=malloc: every Python object is then a heap
# block of its own, so an object the module leaks is a definite leak too
# (Python 2.7's small-object allocator hides them; leak_paths.py counts
# references for both).
memcheck() {
  local log=$1
  shift
  JSIMD_FORCENONE=1 PYTHONMALLOC=malloc valgrind --tool=memcheck --fair-sched=yes --leak-check=full \
    --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
    --error-exitcode=99 --num-callers=40 \
    --suppressions="$root/tests/valgrind/python27.supp" \
    --suppressions="$root/tests/valgrind/python3.supp" --log-file="${log%.log}.%p.log" "$@"
}

# One line for a suite over the logs of all its processes (one per process:
# with --trace-children every child writes its own, so none overwrites
# another's): the most any process lost, and the errors of all of them.
leak_line() {
  local f=$1 files
  files=("$logs/$f".*.log)
  local def ind err
  def=$(grep -h 'definitely lost:' "${files[@]}" 2>/dev/null | sed 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/' | tr -d , | sort -n | tail -1)
  ind=$(grep -h 'indirectly lost:' "${files[@]}" 2>/dev/null | sed 's/.*indirectly lost: \([0-9,]*\) bytes.*/\1/' | tr -d , | sort -n | tail -1)
  err=$(grep -h 'ERROR SUMMARY' "${files[@]}" 2>/dev/null | sed 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/' | tr -d , | awk '{s += $1} END {print s + 0}')
  printf 'leaks %-32s definitely lost: %s bytes | indirectly lost: %s bytes | %s errors | %d processes\n' \
    "$f" "${def:-?}" "${ind:-?}" "$err" "${#files[@]}"
}

run_leaks() {
  say "valgrind memcheck over every method's success and failure paths (build)"
  scripts/setup.sh
  scripts/build.sh || return 1
  local b=${BUILD_DIR:-build} logs=${BUILD_DIR:-build}/valgrind failed=0
  mkdir -p "$logs"
  rm -f "$logs"/*.log
  # The stretches and resizes over axes longer than 2^24 samples are pure arithmetic
  # on one large block and take minutes under memcheck; ASan runs them.
  local filter=${BRIMSEL_VALGRIND_NATIVE_FILTER:-*-Stretch.RowLongerThanTwoTo24*:Stretch.WindowsStayInsideTheInputAboveTwoTo24:Path/EveryPath.AxesLongerThanTwoTo24*}
  local pyhome
  pyhome=$(sed -n 's/^PYTHON27_ROOT:[A-Z]*=//p' "$b/CMakeCache.txt")
  # The runs are independent: side by side they take as long as the longest.
  local suites=() pids=() t name wrapper flavour
  memcheck "$logs/native_tests.log" "$b/tests/native_tests" --gtest_filter="$filter" \
    >"$logs/native_tests.out" 2>&1 &
  pids+=($!); suites+=(native_tests)
  if [ -x "$b/tests/embed_tests" ]; then
    PYTHONHOME=$pyhome BRIMSEL_TESTDATA_DIR="$testdata" \
      memcheck "$logs/embed_tests.log" "$b/tests/embed_tests" >"$logs/embed_tests.out" 2>&1 &
    pids+=($!); suites+=(embed_tests)
  fi
  if [ -x "$b/tests/embed_tests_py3" ]; then
    BRIMSEL_TESTDATA_DIR="$testdata" \
      memcheck "$logs/embed_tests_py3.log" "$b/tests/embed_tests_py3" >"$logs/embed_tests_py3.out" 2>&1 &
    pids+=($!); suites+=(embed_tests_py3)
  fi
  # The leak runner and every Python suite, through the real module, once per
  # interpreter the build made a module for (tools that the suites start to
  # make fixtures are not traced).
  for wrapper in bpython bpython3; do
    [ -x "$b/$wrapper" ] || continue
    flavour=py27
    [ "$wrapper" = bpython3 ] && flavour=py3
    BRIMSEL_TESTDATA_DIR="$testdata" memcheck "$logs/$flavour.leak_paths.log" --trace-children=yes \
      --trace-children-skip='*/cjpeg,*/djpeg,*/pngcheck,*/nm,*/make_*,*/write_icc_profile,*/convert' \
      "$b/$wrapper" "$root/tests/valgrind/leak_paths.py" >"$logs/$flavour.leak_paths.out" 2>&1 &
    pids+=($!); suites+=("$flavour.leak_paths")
    # The suites CTest registers for this interpreter.
    for t in $(cd "$b" && ctest -N -L "^$flavour\$" | sed -n "s/.*: $flavour\.\(test_[a-z0-9_]*\)\$/\1/p"); do
      name=$flavour.$t
      (cd "$root/tests/python" && BRIMSEL_TESTDATA_DIR="$testdata" memcheck "$root/$logs/$name.log" \
         --trace-children=yes --trace-children-skip='*/cjpeg,*/djpeg,*/pngcheck,*/nm,*/make_*,*/write_icc_profile,*/icc_reference,*/heif-enc,*/heif-convert,*/avifenc,*/avifdec,*/cjxl,*/djxl,*/convert' \
         "$root/$b/$wrapper" -m unittest "$t" >"$root/$logs/$name.out" 2>&1) &
      pids+=($!); suites+=("$name")
      while [ "$(jobs -rp | wc -l)" -ge $((jobs + 3)) ]; do sleep 1; done
    done
  done
  local i
  local rc f
  for i in "${!pids[@]}"; do
    f=${suites[$i]}
    rc=0
    wait "${pids[$i]}" || rc=$?
    [ "$rc" = 0 ] && continue
    failed=1
    # 99: memcheck found errors or leaks; above 128: killed by a signal
    # (137: SIGKILL, as the out-of-memory killer sends); else the suite's own.
    echo "leaks: $f failed with exit $rc; its output ends:"
    tail -n 5 "$logs/$f.out" | sed 's/^/    /'
    grep -l 'ERROR SUMMARY: [1-9]' "$logs/$f".*.log 2>/dev/null | sed 's/^/    errors in /' || true
  done
  for f in "${suites[@]}"; do leak_line "$f"; done
  return $failed
}

run_races() {
  say "helgrind and drd over the native concurrency stress, the colour threads test and the decode pool (build)"
  scripts/setup.sh
  scripts/build.sh || return 1
  local b=${BUILD_DIR:-build} logs=${BUILD_DIR:-build}/valgrind failed=0 tool
  mkdir -p "$logs"
  for tool in helgrind drd; do
    if ! valgrind --tool=$tool --error-exitcode=98 --log-file="$logs/$tool.log" \
         "$b/tests/native_tests" --gtest_filter='ConcurrencyStress.*:ColorTransform.Threads*:ColorCache.Threads*:DecodePool.*' >"$logs/$tool.out" 2>&1; then
      failed=1; echo "races: $tool reported errors, see $logs/$tool.log"; fi
    printf 'races %-9s %s\n' "$tool" "$(grep -h 'ERROR SUMMARY' "$logs/$tool.log" | tail -1 | sed 's/.*ERROR SUMMARY/ERROR SUMMARY/')"
  done
  return $failed
}

# Hostile JPEG files (tests/tools/make_jpeg_bomb): a few kilobytes claiming
# large multi-scan images. Each is loaded through the module in a process of
# its own, pinned to one core (BRIMSEL_BOMB_CPU, by default the last this
# script may use), REPS times (the fastest run counts); the table gives the load_jpeg time and the process's
# peak RSS. Files of at most 64 KB claiming at most 4096 x 4096 pixels are
# meant to take under a second; a slower one is marked, not failed (timing on
# a shared machine). The run fails when a file loads that should fail or the
# other way round.
bomb_rows=(
  # name                   width height comps scans  make_jpeg_bomb options        expect
  # The kinds of file reported, each far past the limits.
  "grey8k-1000-empty        8192 8192 1 1000 --data empty                           fail"
  "rgb8k-3000-ac            8192 8192 3 3000 --data empty --repeat ac               fail"
  "arith-grey4k-500         4096 4096 1 500 --arith --data real                     fail"
  # Just past one limit: 65 scans, 15 DC passes per component, 1000
  # warnings, a sequential scan more than components.
  "grey4k-65                4096 4096 1 65                                          fail"
  "arith-grey4k-65          4096 4096 1 65 --arith                                  fail"
  "cmyk4k-15dc              4096 4096 4 15 --repeat dc                              fail"
  "arith-cmyk4k-15dc        4096 4096 4 15 --arith --repeat dc                      fail"
  "arith-cmyk4k-64-rst1     4096 4096 4 64 --arith --restart 1                      fail"
  "arith-grey4k-64-rst512   4096 4096 1 64 --arith --restart 512                    fail"
  "seq-arith-rgb4k-4        4096 4096 3 4 --sequential --arith                      fail"
  "seq-arith-rgb4k-42       4096 4096 3 42 --sequential --arith --repeat dc         fail"
  # At the limits: the most a file of at most 4096 x 4096 can cost.
  "grey4k-64                4096 4096 1 64                                          ok"
  "cmyk4k-64-ac             4096 4096 4 64 --repeat ac                              ok"
  "cmyk4k-14dc              4096 4096 4 14 --repeat dc                              ok"
  "cmyk4k-64-dcrefine       4096 4096 4 64 --repeat dcrefine                        ok"
  "arith-grey4k-64          4096 4096 1 64 --arith                                  ok"
  "arith-cmyk4k-64          4096 4096 4 64 --arith                                  ok"
  "arith-cmyk4k-14dc        4096 4096 4 14 --arith --repeat dc                      ok"
  "arith-cmyk4k-64-dcrefine 4096 4096 4 64 --arith --repeat dcrefine                ok"
  "arith-cmyk4k-64-rst65535 4096 4096 4 64 --arith --repeat dcrefine --restart 65535 ok"
  "arith-cmyk4k-64-flat     4096 4096 4 64 --arith --repeat dcrefine --data real    ok"
  "arith-grey4k-12-refine   4096 4096 1 12 --arith --repeat refine                  ok"
  # Arithmetic refinements at the work budget (four sends of every
  # coefficient): three sends load, four fail, and so do more.
  "arith-cmyk4k-13-refine   4096 4096 4 13 --arith --repeat refine                  ok"
  "arith-cmyk4k-17-refine   4096 4096 4 17 --arith --repeat refine                  fail"
  "arith-cmyk4k-45-refine   4096 4096 4 45 --arith --repeat refine                  fail"
  "seq-arith-rgb4k-3        4096 4096 3 3 --sequential --arith                      ok"
  # What a real image of the size costs: one sequential scan.
  "cmyk4k-sequential-flat   4096 4096 4 1 --data real                               ok"
  # Larger claimed sizes: in proportion to their pixels.
  "grey8k-64                8192 8192 1 64                                          ok"
  "arith-cmyk8k-64-dcrefine 8192 8192 4 64 --arith --repeat dcrefine                ok"
  "arith-cmyk8k-13-refine   8192 8192 4 13 --arith --repeat refine                  ok"
  "arith-cmyk8k-45-refine   8192 8192 4 45 --arith --repeat refine                  fail"
)

run_bombs() {
  local reps=${1:-3}
  local cpu=${BRIMSEL_BOMB_CPU:-$(taskset -pc $$ | sed 's/.*: //; s/.*[,-]//')}
  say "hostile JPEG files: load_jpeg time and peak RSS, core $cpu, best of $reps"
  scripts/setup.sh
  scripts/build.sh >/dev/null || return 1
  local b=${BUILD_DIR:-build} failed=0
  local dir=$b/bombs
  mkdir -p "$dir"
  # One load in a fresh interpreter: "ok" or "fail", seconds, peak RSS in MB.
  local probe='
import os, resource, sys, time
import _brimsel_imagelib as lib
path, tw, th = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
null = os.open(os.devnull, os.O_WRONLY)
saved = os.dup(1)
os.dup2(null, 1)
d = {}
start = time.time()
try:
    lib.load_jpeg(d, path, tw, th)
    result = "ok"
except RuntimeError:
    result = "fail"
seconds = time.time() - start
os.dup2(saved, 1)
sys.stdout.write("%s %.3f %.0f\n" % (result, seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0))
'
  printf '%-27s %7s %-16s %5s %-8s %-4s %8s %8s\n' bomb bytes claimed scans target got seconds "peak MB"
  local bomb name w h c n expect bytes target rep out got best mb t mark
  for bomb in "${bomb_rows[@]}"; do
    # shellcheck disable=SC2086
    set -- $bomb
    name=$1 w=$2 h=$3 c=$4 n=$5
    shift 5
    expect=${*: -1}
    set -- "${@:1:$(($# - 1))}"
    "$b/tests/tools/make_jpeg_bomb" "$dir/$name.jpg" "$w" "$h" "$c" "$n" "$@" || { failed=1; continue; }
    bytes=$(stat -c %s "$dir/$name.jpg")
    for target in "0 0" "256 256"; do
      best="" mb="" got=""
      for ((rep = 0; rep < reps; ++rep)); do
        # shellcheck disable=SC2086
        out=$(taskset -c "$cpu" "$b/bpython" -c "$probe" "$dir/$name.jpg" $target 2>/dev/null) || out="crash 0 0"
        set -- $out
        got=$1
        if [ -z "$best" ] || awk "BEGIN{exit !($2 < $best)}"; then best=$2 mb=$3; fi
      done
      mark=""
      if [ "$got" != "$expect" ]; then mark=" <- expected $expect"; failed=1; fi
      if [ "$bytes" -le 65536 ] && [ "$w" -le 4096 ] && [ "$h" -le 4096 ] && awk "BEGIN{exit !($best > 1.0)}"; then
        mark="$mark <- over 1 s"
      fi
      printf '%-27s %7s %-16s %5s %-8s %-4s %8s %8s%s\n' "$name" "$bytes" "${w}x${h}x$c" "$n" \
        "${target/ /x}" "$got" "$best" "$mb" "$mark"
    done
  done
  return $failed
}

# A save killed by SIGKILL at random points leaves the old file or the whole
# new one and no other name: the native test at full size, 100 kills.
run_kills() {
  say "killed saves: 100 kills of a 6000x4000 save"
  scripts/setup.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && cmake --build build -j"$jobs" --target native_tests
  BRIMSEL_KILL_FULL=1 build/tests/native_tests --gtest_filter='SaveKill.*'
}

. scripts/stages.sh

cmd=${1:-}
shift || true
case "$cmd" in
  asan) stage asan run_asan || true ;;
  fuzz) stage fuzz run_fuzz "$@" || true ;;
  leaks) stage leaks run_leaks || true ;;
  races) stage races run_races || true ;;
  bombs) stage bombs run_bombs "$@" || true ;;
  callfuzz) stage callfuzz run_callfuzz "$@" || true ;;
  kills) stage kills run_kills || true ;;
  all | ci)
    # The same seven runs, each whatever became of the one before; CI fuzzes
    # for a shorter time and times each bomb once. (Each stage runs in an
    # `||` list, so a failing stage is recorded rather than ending the run.)
    if [ "$cmd" = ci ]; then seconds=${BRIMSEL_CI_FUZZ_SECONDS:-30}; else seconds=${1:-60}; fi
    stage asan run_asan || true
    stage fuzz run_fuzz "$seconds" || true
    stage leaks run_leaks || true
    stage races run_races || true
    if [ "$cmd" = ci ]; then stage bombs run_bombs 1 || true; else stage bombs run_bombs || true; fi
    stage callfuzz run_callfuzz "${BRIMSEL_CALL_FUZZ_SECONDS:-120}" || true
    stage kills run_kills || true ;;
  *) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
stages_summary hardening
