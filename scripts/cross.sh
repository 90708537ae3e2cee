#!/usr/bin/env bash
# Cross-builds the module and its tests for another processor and runs them
# under user-mode emulation on this machine.
#
#   scripts/cross.sh aarch64 [ctest arguments...]
#
# aarch64: 64-bit ARM Linux. Everything comes from Debian packages: the cross
# compiler (g++-aarch64-linux-gnu) and qemu-user on this machine, and the
# target's libraries (every library scripts/setup.sh installs for this
# machine, Python 3.11 and what it starts with, GoogleTest), downloaded as
# arm64 packages and unpacked, not installed, into build-aarch64/sysroot. The downloads are kept in
# build-aarch64/debs, so a second run fetches nothing. It then builds in
# build-aarch64 with cmake/aarch64-linux-gnu.cmake and runs, under
# qemu-aarch64: the native tests (every stretch path the build has forced in
# turn: scalar and NEON), the tests that embed Python 3, and the Python 3
# suites. It leaves build-aarch64/bpython3, which runs the arm64 Python 3.11
# with the aarch64 module on its path under qemu:
#
#   build-aarch64/bpython3 -c 'import _brimsel_imagelib; print(_brimsel_imagelib.__file__)'
#   (cd tests/python && ../../build-aarch64/bpython3 -m unittest -v test_resize_image)
#
# Extra arguments go to ctest (for example -R EveryPath, or -L native).
# BRIMSEL_CROSS_JOBS sets the build's and ctest's parallelism (default: the
# processor count, at most 8).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

target=${1:-}
if [ "$target" != aarch64 ]; then
  sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
shift
cpus=$(nproc)
jobs=${BRIMSEL_CROSS_JOBS:-$(( cpus < 8 ? cpus : 8 ))}
build=$root/build-aarch64
sysroot=$build/sysroot
debs=$build/debs
host=$build/host

say() { printf '== cross: %s\n' "$*"; }

# The arm64 packages of the sysroot. The C and C++ runtimes are the loader's
# and the libraries' own; Python's stdlib extension modules need the
# libraries after libpython3.11.
target_packages=(
  libc6 libgcc-s1 libstdc++6
  zlib1g zlib1g-dev libjpeg62-turbo libjpeg62-turbo-dev libpng16-16 libpng-dev
  liblcms2-2 liblcms2-dev libdeflate0 libdeflate-dev libspng0 libspng-dev
  python3.11-minimal libpython3.11-minimal libpython3.11-stdlib libpython3.11 libpython3.11-dev
  libexpat1 libffi8 libbz2-1.0 liblzma5 libssl3 libuuid1 libcrypt1 libncursesw6 libtinfo6
  libreadline8 libsqlite3-0 libdb5.3
  libgtest-dev libgmock-dev
)

# This machine's part: the build tools (scripts/setup.sh), the cross
# compiler, the emulator.
scripts/setup.sh g++-aarch64-linux-gnu qemu-user

# apt-get download needs the arm64 package lists, which need the
# architecture added once.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  say "adding the arm64 architecture to the package lists"
  dpkg --add-architecture arm64
  apt-get update -qq
fi

# Every library the build's own setup installs for this machine is wanted
# for the target too: its -dev package (a header or .pc file the build
# looks for) and the libraries that one depends on, so that a library added
# to scripts/setup.sh reaches the sysroot without a change here. The C
# library's own headers stay the cross compiler's.
arm64_deps() {
  apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
    --no-enhances "$1:arm64" 2>/dev/null | sed -n 's/^ *|\{0,1\}Depends: \([^<][^:]*\):arm64$/\1/p'
}
dev_packages=$(sed -n '/^packages=(/,/)/p' scripts/setup.sh | tr ' ()"' '\n' |
               grep -E '^(lib[a-z0-9.+-]*|zlib1g)-dev$' | grep -vE '^(libclang|libgtest|libgmock|libc6)' || true)
for dev in $dev_packages; do
  for p in "$dev" $(arm64_deps "$dev"); do
    case "$p" in
      libc6-dev | linux-libc-dev | libc-dev) ;;
      *-dev) target_packages+=("$p" $(arm64_deps "$p" | grep -vE '(-dev|^libc6)$' || true)) ;;
      lib* | zlib1g) target_packages+=("$p") ;;
    esac
  done
done
# A runtime library's own libraries come too, however deep (libheif-dev
# names libx265-dev, whose libx265-199 needs libnuma1): the closure over
# every library package's dependencies.
declare -A wanted=()
queue=()
for p in "${target_packages[@]}"; do
  [ -n "$p" ] && [ -z "${wanted[$p]:-}" ] && { wanted[$p]=1; queue+=("$p"); }
done
while [ ${#queue[@]} -gt 0 ]; do
  p=${queue[0]}
  queue=("${queue[@]:1}")
  case "$p" in *-dev | libc6) continue ;; lib* | zlib1g) ;; *) continue ;; esac
  for d in $(arm64_deps "$p" | grep -vE '(-dev|^libc6)$' || true); do
    case "$d" in lib* | zlib1g) ;; *) continue ;; esac
    [ -n "${wanted[$d]:-}" ] && continue
    wanted[$d]=1
    target_packages+=("$d")
    queue+=("$d")
  done
done
mapfile -t target_packages < <(printf '%s\n' "${target_packages[@]}" | awk 'NF && !seen[$0]++')

# Downloads only what the cache lacks.
mkdir -p "$debs" "$sysroot"
missing=()
for p in "${target_packages[@]}"; do
  compgen -G "$debs/${p}_*_arm64.deb" >/dev/null || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "downloading ${#missing[@]} arm64 packages into $debs"
  args=()
  for p in "${missing[@]}"; do args+=("$p:arm64"); done
  if ! (cd "$debs" && apt-get download -qq "${args[@]}"); then
    # Stale lists name versions the mirror no longer has.
    apt-get update -qq
    (cd "$debs" && apt-get download -qq "${args[@]}")
  fi
fi

# Unpacks each package once (a stamp per file), never through dpkg's
# database: the sysroot is a plain folder.
mkdir -p "$sysroot/.unpacked"
for deb in "$debs"/*.deb; do
  stamp=$sysroot/.unpacked/$(basename "$deb")
  if [ ! -e "$stamp" ]; then
    dpkg-deb -x "$deb" "$sysroot"
    touch "$stamp"
  fi
done
# Debian's arm64 root keeps its loader where every arm64 program names it.
if [ ! -e "$sysroot/lib/ld-linux-aarch64.so.1" ]; then
  echo "cross: the sysroot has no lib/ld-linux-aarch64.so.1 (libc6:arm64 did not unpack)" >&2
  exit 1
fi

# The arm64 Python 3.11 under qemu. argv[0] is this script, so that
# sys.executable (a child interpreter that a test starts) is this script too:
# an arm64 program started straight from an emulated one would not run here.
python=$build/python3.11-aarch64
cat >"$python" <<EOF
#!/bin/sh
# The arm64 Python 3.11 of $sysroot, run by qemu-aarch64.
PYTHONHOME="$sysroot/usr"
export PYTHONHOME
exec qemu-aarch64 -L "$sysroot" -0 "$python" "$sysroot/usr/bin/python3.11" "\$@"
EOF
chmod +x "$python"
"$python" -c 'import sys, platform; assert platform.machine() == "aarch64", platform.machine()'

# The fixture tools that the tests start: built for this machine, since an
# emulated program can start only programs of this machine's own kind. The
# ordinary build (build/, as run_tests.sh leaves it) serves when there is
# one; else build-aarch64/host is made.
tools=(make_scene)
for src in tests/tools/*.cpp; do tools+=("$(basename "$src" .cpp)"); done
if [ -f "$root/build/CMakeCache.txt" ]; then
  host=$root/build
else
  cmake -S . -B "$host" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIMSEL_PYTHON27=OFF >/dev/null
fi
say "fixture tools for this machine (${host#"$root"/})"
cmake --build "$host" -j"$jobs" --target "${tools[@]}" >/dev/null

say "aarch64 build (build-aarch64)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" -DBRIMSEL_SYSROOT="$sysroot" \
  -DBRIMSEL_PYTHON27=OFF -DPython3_EXECUTABLE="$python" \
  -DBRIMSEL_HOST_BUILD_DIR="$host" >/dev/null
cmake --build "$build" -j"$jobs"

say "tests under qemu-aarch64"
cd "$build"
set +e
# Everything but the checks of this machine's own install and configuration
# (pip, the configure messages, the portable build). The check that no core
# object holds a fused multiply-add runs here on the aarch64 objects.
# BRIMSEL_EMULATED tells the suites that bounds on processor time do not hold.
BRIMSEL_EMULATED=1 ctest -j"$jobs" --output-on-failure --timeout 1200 \
  -E '^install\.(pip|configure_messages|scalar_build)$' "$@" 2>&1 | tee "$build/ctest.log"
rc=${PIPESTATUS[0]}
set -e
# The closing line: ctest's counts, with the skipped paths (x86's kernels)
# counted apart.
total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$build/ctest.log" | tail -1)
failed=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed.*/\1/p' "$build/ctest.log" | tail -1)
skipped=$(grep -c '(Skipped)$' "$build/ctest.log" || true)
echo "aarch64: $(( ${total:-0} - ${failed:-0} - skipped )) passed, ${failed:-0} failed, $skipped skipped"
exit "$rc"
