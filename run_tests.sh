#!/usr/bin/env bash
# Installs what is missing, builds the module and every test, runs them all.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
scripts/build.sh "$@"
cd "${BUILD_DIR:-build}"
ctest -j"$(nproc)" --output-on-failure --timeout 900
# Which stretch paths the suite ran on this machine, and why any other did not.
tests/tools/stretch_paths
