#!/usr/bin/env bash
# Fails when a file that scripts/format_checked.txt lists differs from what
# clang-format makes of it with the root .clang-format, and prints the
# difference. Only the listed files are checked: a file joins the list once
# it is formatted (clang-format -i FILE), so files that other work is
# changing are not reformatted under it.
#
#   scripts/check_format.sh          check
#   scripts/check_format.sh --fix    format the listed files in place
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=${CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" >/dev/null; then
  echo "check_format: $formatter not found (scripts/setup.sh installs clang-format)" >&2
  exit 1
fi
failed=0
while read -r file; do
  case "$file" in ''|'#'*) continue ;; esac
  if [ ! -f "$file" ]; then
    echo "check_format: $file is listed but does not exist" >&2
    failed=1
  elif [ "${1:-}" = --fix ]; then
    "$formatter" --style=file -i "$file"
  elif ! "$formatter" --style=file "$file" | diff -u --label "$file" --label "$file (clang-format)" "$file" -; then
    failed=1
  fi
done < scripts/format_checked.txt
if [ "$failed" != 0 ]; then
  echo "check_format: formatting drift; run scripts/check_format.sh --fix and look at the change" >&2
fi
exit "$failed"
