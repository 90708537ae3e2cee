#!/usr/bin/env bash
# The portable build: -DBRIMSEL_SIMD=OFF leaves out every vector kernel, as
# on a processor the build has none for, and the scalar loops alone must give
# the reference's bytes. Builds the native tests, the fixture tools and the
# Python 3 module in a scratch folder, then runs the native tests and the
# resize suite there.
#   scalar_build.sh SOURCE_DIR WORK_DIR PYTHON3
set -euo pipefail
source=$1 work=$2 python=$3
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
cmake -S "$source" -B "$work" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIMSEL_SIMD=OFF \
  -DBRIMSEL_PYTHON27=OFF -DPython3_EXECUTABLE="$python" >"$work.configure.log" 2>&1 ||
  { cat "$work.configure.log"; exit 1; }
grep -F "Stretch kernels: none" "$work.configure.log"
cmake --build "$work" -j"$jobs" --target native_tests _brimsel_imagelib_py3 make_jpeg make_png \
  >"$work.build.log" 2>&1 || { tail -50 "$work.build.log"; exit 1; }
for kernel in sse2 avx2 avx512 neon; do
  if [ -n "$(find "$work/CMakeFiles" -name "stretch_$kernel.cpp.o" -print -quit)" ]; then
    echo "FAIL: stretch_$kernel.cpp was built with BRIMSEL_SIMD=OFF"; exit 1
  fi
done
"$work/tests/native_tests" --gtest_brief=1
cd "$source/tests/python"
BRIMSEL_TESTDATA_DIR="$source/../shared/testdata" PYTHONDONTWRITEBYTECODE=1 \
  "$work/bpython3" -m unittest test_resize_image
