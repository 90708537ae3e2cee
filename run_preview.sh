#!/usr/bin/env bash
# Makes a preview of an image: ./run_preview.sh [image.jpg|image.png] [out.png] [box]
# With no image it renders a synthetic test scene first and previews that.
# Runs on the Python 2.7 module when the build made one, else on Python 3's.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh" >/dev/null
build="$here/${BUILD_DIR:-build}"
python="$build/bpython"
[ -x "$python" ] || python="$build/bpython3"
exec "$python" "$here/tools/preview.py" "$@"
