#!/usr/bin/env bash
# Makes a preview of an image: ./run_preview.sh [image] [out.png] [box]
# With no image it renders a synthetic test scene first and previews that.
# Runs on the Python 2.7 module when the build made one, else on Python 3's.
# Builds only what the preview needs (that module and the scene renderer);
# ./run_tests.sh builds everything.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/${BUILD_DIR:-build}"
say() { echo "preview: $*" >&2; }

"$here/scripts/setup.sh"

# Runs a build step quietly; on failure shows its output's end and where
# the whole of it is.
log="$build/preview-build.log"
quietly() {
  mkdir -p "$build"
  if ! "$@" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    say "the build failed (the whole output is in $log)"
    exit 1
  fi
}

if [ ! -f "$build/CMakeCache.txt" ]; then
  say "configuring the build in $build…"
  quietly cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
# Configuration writes a wrapper for each interpreter it found.
if [ -x "$build/bpython" ]; then
  python="$build/bpython"
  module_target=_brimsel_imagelib
  module_file="$build/_brimsel_imagelib.so"
else
  python="$build/bpython3"
  module_target=_brimsel_imagelib_py3
  module_file=$(ls "$build"/py3/_brimsel_imagelib*.so 2>/dev/null | head -n 1 || true)
fi
if [ -z "$module_file" ] || [ ! -f "$module_file" ]; then
  say "building the module (first run, about a minute)…"
else
  say "bringing the module up to date…"
fi
quietly cmake --build "$build" -j"$(nproc)" --target "$module_target" make_scene
exec "$python" "$here/tools/preview.py" "$@"
