#!/usr/bin/env bash
# The README's install: `pip install --no-build-isolation .` of the checkout
# into a fresh virtual environment of the given Python 3 (with the system's
# setuptools and wheel, since no package index is reachable), then the
# installed module decodes, resizes and writes an image from outside the tree.
#   pip_install.sh PYTHON3 SOURCE_DIR WORK_DIR MAKE_SCENE
set -euo pipefail
python=$1 source=$2 work=$3 make_scene=$4
# An offline build needs the interpreter's own setuptools and wheel (Debian's
# python3-setuptools and python3-wheel for /usr/bin/python3).
if ! "$python" -c "import setuptools, wheel" 2>/dev/null; then
  echo "pip_install: $python has no setuptools and wheel to build with offline; skipped"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
"$python" -m venv --system-site-packages "$work/venv"
# On two processors (where taskset is there) the build takes two jobs, from
# the affinity, whatever the machine has, and builds in a fresh folder that
# it removes.
pin=() jobs=
if command -v taskset >/dev/null && taskset -c 0,1 true 2>/dev/null; then
  pin=(taskset -c 0,1) jobs=2
fi
"${pin[@]}" "$work/venv/bin/python" -m pip install --no-build-isolation --no-index -v "$source" \
  >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; exit 1; }
line=$(grep -o '_brimsel_imagelib: CMake build in [^ ]* with [0-9]* jobs' "$work/pip.log") || {
  cat "$work/pip.log"; echo "pip_install: no build line"; exit 1; }
echo "$line"
folder=$(echo "$line" | sed 's/.* in \([^ ]*\) with.*/\1/')
if [ -n "$jobs" ] && [ "$line" = "${line% with $jobs jobs}" ]; then
  echo "pip_install: expected $jobs jobs"; exit 1
fi
if [ -e "$folder" ]; then echo "pip_install: $folder left behind"; exit 1; fi
"$make_scene" "$work/scene.jpg" 64 48
cd "$work"
"$work/venv/bin/python" - <<'PY'
import os
import sys

import _brimsel_imagelib as lib

site = os.path.join(sys.prefix, "lib")
assert lib.__file__.startswith(site), lib.__file__
d, t = {}, {}
lib.load_jpeg(d, "scene.jpg", 0, 0)
lib.resize_image(d, t, 16, 12, 1)
lib.save_png(t, "scene.png", [("tEXt", "k", "v")])
lib.free_image(d)
lib.free_image(t)
back = {}
lib.load_png(back, "scene.png")
assert (back["width"], back["height"], back["mode"], back["info"]) == (16, 12, "RGB", {"k": "v"})
lib.free_image(back)
print("installed and working: %s" % lib.__file__)
PY
