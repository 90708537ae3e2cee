#!/usr/bin/env bash
# What configuration says about the interpreters: with one left out or not
# found it builds for the other and says why; with neither it stops and says
# so. Configures the checkout (nothing is built) in scratch folders.
#   configure_messages.sh SOURCE_DIR WORK_DIR HAVE_PY27 HAVE_PY3
set -uo pipefail
source=$1 work=$2 have27=$3 have3=$4
failed=0
configure() {  # name, expected exit (0 or 1), then cmake arguments
  local name=$1 want=$2
  shift 2
  rm -rf "$work/$name"
  cmake -S "$source" -B "$work/$name" -DBRIMSEL_BUILD_TESTS=OFF "$@" >"$work/$name.log" 2>&1
  local rc=$?
  if { [ "$want" = 0 ] && [ $rc != 0 ]; } || { [ "$want" != 0 ] && [ $rc = 0 ]; }; then
    echo "FAIL $name: cmake exited $rc"; sed 's/^/    /' "$work/$name.log"; failed=1; return 1
  fi
}
expect() {  # name, text that must be in its log
  if ! tr -s ' \n' ' ' <"$work/$1.log" | grep -qF -- "$2"; then
    echo "FAIL $1: no \"$2\" in:"; sed 's/^/    /' "$work/$1.log"; failed=1
  fi
}
refuse() {  # name, text that must not be in its log
  if grep -qF -- "$2" "$work/$1.log"; then echo "FAIL $1: \"$2\" in its log"; failed=1; fi
}
mkdir -p "$work"
if [ "$have3" = 1 ]; then
  configure py3-only 0 -DBRIMSEL_PYTHON27=OFF &&
    expect py3-only "Python 3 module: $work/py3-only/py3/_brimsel_imagelib.cpython-" &&
    refuse py3-only "Python 2.7 module"
fi
if [ "$have27" = 1 ]; then
  configure py27-only 0 -DPython3_EXECUTABLE=/nonexistent/python3 &&
    expect py27-only "Python 2.7 module: $work/py27-only/_brimsel_imagelib.so for" &&
    expect py27-only "Building for Python 2.7 only: no Python 3 interpreter was found" &&
    refuse py27-only "Python 3 module"
fi
configure neither 1 -DBRIMSEL_PYTHON27=OFF -DPython3_EXECUTABLE=/nonexistent/python3 &&
  expect neither "Neither Python 2.7 nor Python 3 with headers was found" &&
  expect neither "Python 2.7: left out (-DBRIMSEL_PYTHON27=OFF)" &&
  expect neither "Python 3: no Python 3 interpreter was found"
rm -rf "$work"
[ $failed = 0 ] && echo "configure messages: as expected"
exit $failed
