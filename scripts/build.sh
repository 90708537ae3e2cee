#!/usr/bin/env bash
# Configures and builds into ${BUILD_DIR:-build} with every core.
# Extra CMake arguments pass through (for example -DPYTHON27_ROOT=/opt/py27).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
