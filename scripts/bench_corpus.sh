#!/usr/bin/env bash
# Installs the Debian packages of the benchmark's real-file corpus and links
# a deterministic selection of their JPEG and PNG files (with --formats
# gif,bmp: their GIF and BMP files) into OUTDIR.
#
#   scripts/bench_corpus.sh OUTDIR COUNT [--modes L,RGB,RGBA] [--max-pixels N] [--formats F,...]
#
# OUTDIR/corpus.tsv lists the files (bench/bench_corpus.py says how they
# are chosen and what the columns are).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh $(python3 -c 'import sys; sys.path.insert(0, "bench"); import bench_corpus; print(" ".join(bench_corpus.PACKAGES + bench_corpus.GIF_BMP_PACKAGES))')
python3 bench/bench_corpus.py "$@"
