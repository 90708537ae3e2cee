#!/usr/bin/env bash
# Builds the benchmark and its peers, makes the inputs, runs the native
# benchmark and the module's rows through Python and prints the table.
#
#   scripts/bench.sh [REPETITIONS]
#
# BENCH_CPUS=10-14 runs everything on those processors only (taskset), which
# steadies the figures on a shared machine; give at least five (four threads
# and the one that waits for them). BENCH_BASELINE=FILE adds the ratios of
# an earlier native run (its native.json) to the table.
# Needs root or sudo for the Debian packages of the peers. The build goes to
# build-bench/ (-O3, still without contraction into fused multiply-adds);
# the results to build-bench/native.json, build-bench/python*.json and
# build-bench/table.md.
set -euo pipefail
cd "$(dirname "$0")/.."
reps="${1:-7}"
pin=()
if [ -n "${BENCH_CPUS:-}" ]; then pin=(taskset -c "$BENCH_CPUS"); fi

scripts/setup.sh libvips-dev libopencv-dev libmagickwand-dev libstb-dev plasma-workspace-wallpapers

cmake -S . -B build-bench -DBRIMSEL_BUILD_BENCHMARKS=ON -DBRIMSEL_BUILD_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=Release >build-bench.log 2>&1 || { cat build-bench.log; exit 1; }
cmake --build build-bench -j"$(nproc)" >>build-bench.log 2>&1 || { cat build-bench.log; exit 1; }
rm -f build-bench.log

# A forest photograph from KDE's wallpapers, enlarged to 6000 x 4000.
photo=/usr/share/wallpapers/Path/contents/images/2560x1600.jpg
inputs=build-bench/inputs
mkdir -p "$inputs"
[ -f "$inputs/photo_6000x4000.jpg" ] || build-bench/bench/make_inputs "$photo" "$inputs"

# The thumbnail road's real files: 240 of the corpus packages' JPEGs and PNGs.
scripts/bench_corpus.sh build-bench/corpus 240 >&2

echo "bench: native benchmark ($reps repetitions)" >&2
${pin[@]+"${pin[@]}"} build-bench/bench/brimsel_bench --inputs="$inputs" --scratch=build-bench \
    --repetitions="$reps" --corpus=build-bench/corpus --out=build-bench/native.json \
    >build-bench/native.txt
echo "bench: the module through Python" >&2
# Once per interpreter the build made a module for, one column each.
pythons=()
table_python=
for wrapper in bpython bpython3; do
  [ -x "build-bench/$wrapper" ] || continue
  table_python=${table_python:-build-bench/$wrapper}
  out=build-bench/$([ "$wrapper" = bpython ] && echo python27 || echo python3).json
  ${pin[@]+"${pin[@]}"} "build-bench/$wrapper" bench/bench_module.py measure --inputs "$inputs" \
      --repetitions "$reps" --scratch build-bench --out "$out"
  pythons+=(--python "$out")
done
baseline=()
if [ -n "${BENCH_BASELINE:-}" ]; then baseline=(--baseline "$BENCH_BASELINE"); fi
"$table_python" bench/bench_module.py table --native build-bench/native.json \
    "${pythons[@]}" ${baseline[@]+"${baseline[@]}"} | tee build-bench/table.md
echo "bench: every row of the native run in build-bench/native.txt" >&2

# The PNG writer against libpng, OpenCV and libvips, and the thumbnail road,
# over real files from Debian packages, on one processor (the first of
# BENCH_CPUS, else the last one).
scripts/bench_corpus.sh build-bench/corpus_set 26 --modes L,RGB,RGBA --max-pixels 6000000
scripts/bench_corpus.sh build-bench/corpus_road 2000 --modes L,RGB,RGBA
cpu=${BENCH_CPUS:-$(( $(nproc) - 1 ))}
cpu=${cpu%%[-,]*}
echo "bench: the PNG writer and the thumbnail road on processor $cpu" >&2
taskset -c "$cpu" build-bench/bench/brimsel_save_bench --inputs="$inputs" \
    --set=build-bench/corpus_set --road=build-bench/corpus_road --repetitions="$reps" \
    | tee build-bench/save.md

# GIF and BMP thumbnails against libvips and OpenCV, on the same processor:
# the photograph at 4000 x 3000 as a 24-bit BMP and a 256-colour GIF.
[ -f "$inputs/photo_4000x3000.bmp" ] ||
  convert "$inputs/photo_6000x4000.jpg" -resize '4000x3000!' "BMP3:$inputs/photo_4000x3000.bmp"
[ -f "$inputs/photo_4000x3000_256.gif" ] ||
  convert "$inputs/photo_6000x4000.jpg" -resize '4000x3000!' -colors 256 "$inputs/photo_4000x3000_256.gif"
echo "bench: GIF and BMP thumbnails on processor $cpu" >&2
taskset -c "$cpu" build-bench/bench/brimsel_gif_bmp_bench --bmp="$inputs/photo_4000x3000.bmp" \
    --gif="$inputs/photo_4000x3000_256.gif" --repetitions="$reps" | tee build-bench/gif_bmp.md

# HEIC (without and with a 320-pixel thumbnail, as phones write them), AVIF
# and JPEG XL (lossy and lossless) thumbnails against libvips, on the same
# processor: the photograph at 4000 x 3000, encoded by the formats' tools.
png4k="$inputs/photo_4000x3000.png"
[ -f "$png4k" ] || convert "$inputs/photo_6000x4000.jpg" -resize '4000x3000!' "$png4k"
encode() {  # OUTPUT COMMAND...: made once
  local out=$1
  shift
  [ -f "$out" ] || "$@" >/dev/null 2>&1
}
encode "$inputs/photo_4000x3000.heic" heif-enc -q 80 "$png4k" -o "$inputs/photo_4000x3000.heic"
encode "$inputs/photo_4000x3000_thumb.heic" heif-enc -q 80 -t 320 "$png4k" -o "$inputs/photo_4000x3000_thumb.heic"
encode "$inputs/photo_4000x3000.avif" avifenc -s 6 -j 4 "$png4k" "$inputs/photo_4000x3000.avif"
encode "$inputs/photo_4000x3000.jxl" cjxl -d 1 "$png4k" "$inputs/photo_4000x3000.jxl"
encode "$inputs/photo_4000x3000_lossless.jxl" cjxl -d 0 -e 3 "$png4k" "$inputs/photo_4000x3000_lossless.jxl"
echo "bench: HEIF, AVIF and JPEG XL thumbnails on processor $cpu" >&2
taskset -c "$cpu" build-bench/bench/brimsel_heif_jxl_bench --repetitions="$reps" \
    --file="HEIC=$inputs/photo_4000x3000.heic" \
    --file="HEIC with a 320 thumbnail=$inputs/photo_4000x3000_thumb.heic" \
    --file="AVIF=$inputs/photo_4000x3000.avif" \
    --file="JPEG XL lossy=$inputs/photo_4000x3000.jxl" \
    --file="JPEG XL lossless=$inputs/photo_4000x3000_lossless.jxl" 2>/dev/null | tee build-bench/heif_jxl.md

# WebP and TIFF thumbnails against libvips and OpenCV (each run a process of
# its own, for its peak memory): the photograph at 4000 x 3000 as WebP q80
# and TIFF LZW, then a 12000 x 12000 striped TIFF and a 16383 x 16383 WebP
# (smooth waves and grain, made with libvips' tools; several minutes once).
[ -f "$inputs/photo_4000x3000.webp" ] ||
  { convert "$inputs/photo_6000x4000.jpg" -resize '4000x3000!' -depth 8 "$inputs/p.ppm" &&
    cwebp -quiet -q 80 "$inputs/p.ppm" -o "$inputs/photo_4000x3000.webp" &&
    convert "$inputs/p.ppm" -compress lzw "$inputs/photo_4000x3000_lzw.tif" && rm "$inputs/p.ppm"; }
for side in 12000 16383; do
  [ -f "$inputs/waves_$side.ppm" ] || {
    vips sines "$inputs/s.v" $side $side --hfreq 5 --vfreq 3 && vips gaussnoise "$inputs/n.v" $side $side --sigma 6 &&
    vips add "$inputs/s.v" "$inputs/n.v" "$inputs/sn.v" && vips linear "$inputs/sn.v" "$inputs/g.v" 90 128 --uchar &&
    vips bandjoin "$inputs/g.v $inputs/g.v $inputs/g.v" "$inputs/waves_$side.ppm" &&
    rm "$inputs/s.v" "$inputs/n.v" "$inputs/sn.v" "$inputs/g.v"; }
done
[ -f "$inputs/waves_12000_lzw.tif" ] || vips tiffsave "$inputs/waves_12000.ppm" "$inputs/waves_12000_lzw.tif" --compression lzw
[ -f "$inputs/waves_16383.webp" ] ||
  cwebp -quiet -q 75 -partition_limit 90 -segments 1 "$inputs/waves_16383.ppm" -o "$inputs/waves_16383.webp"
echo "bench: WebP and TIFF thumbnails on processor $cpu" >&2
taskset -c "$cpu" build-bench/bench/brimsel_webp_tiff_bench "$reps" "$inputs/photo_4000x3000.webp" \
    "$inputs/photo_4000x3000_lzw.tif" "$inputs/waves_12000_lzw.tif" "$inputs/waves_16383.webp" |
  tee build-bench/webp_tiff.md

# The 1/8 JPEG decode on 1 to 8 threads (docs/jpeg_threads.md): on BENCH_CPUS
# when given (nine processors or more for the scaling), else on all.
echo "bench: the JPEG decode on several threads" >&2
${pin[@]+"${pin[@]}"} build-bench/bench/brimsel_jpeg_threads_bench --inputs="$inputs" \
    --repetitions="$reps" | tee build-bench/jpeg_threads.md
