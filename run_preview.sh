#!/usr/bin/env bash
# Makes a preview of an image: ./run_preview.sh [image.jpg|image.png] [out.png] [box]
# With no image it renders a synthetic test scene first and previews that.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh" >/dev/null
exec "$here/${BUILD_DIR:-build}/bpython" "$here/tools/preview.py" "$@"
