#!/usr/bin/env bash
# Installs what is missing, builds the module and every test, runs them all.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
scripts/build.sh "$@"
cd "${BUILD_DIR:-build}"
ctest -j"$(nproc)" --output-on-failure --timeout 900
