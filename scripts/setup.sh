#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine, once.
# Extra packages may be named as arguments (the benchmark adds its peers).
set -euo pipefail

# Python 3 from Debian: the headers the module builds against, numpy for the
# suites' array views, setuptools, wheel and pip for `pip install .`.
packages=(cmake g++ make pkg-config libjpeg62-turbo-dev libpng-dev libdeflate-dev zlib1g-dev libspng-dev liblcms2-dev libgif-dev imagemagick
          libheif-dev libjxl-dev libheif-examples libavif-bin libjxl-tools
          libwebp-dev webp libtiff-dev libtiff-tools
          libgtest-dev libgmock-dev libjpeg-turbo-progs pngcheck valgrind binutils
          clang libclang-rt-14-dev clang-format
          python3 python3-dev python3-numpy python3-setuptools python3-wheel python3-pip
          python3-venv "$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
