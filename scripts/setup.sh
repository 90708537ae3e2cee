#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine, once.
# Extra packages may be named as arguments (the benchmark adds its peers).
set -euo pipefail

packages=(cmake g++ make pkg-config libjpeg62-turbo-dev libpng-dev
          libgtest-dev libgmock-dev libjpeg-turbo-progs pngcheck valgrind binutils
          clang libclang-rt-14-dev "$@")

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
