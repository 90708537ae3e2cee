"""The real-file check of the GIF and BMP sources: every GIF and BMP file that
the Debian packages of bench_corpus.GIF_BMP_PACKAGES ship, read with
load_image and compared with ImageMagick's decode of the same file.

    scripts/bench_corpus.sh OUTDIR 100000 --formats gif,bmp
    build/bpython3 bench/real_gif_bmp.py OUTDIR

GIFs are compared with ImageMagick's first frame flattened on a transparent
screen ("-background none -flatten"), fully transparent pixels as 0, 0, 0, 0
(their colour is nobody's); BMPs pixel for pixel. Prints one line per file
that differs or that either side refuses, then one line per kind:
"kind: N files, N same, N differ, N refused by both, N refused by one".
Exits 1 when any file differs or only one side refuses it.
"""
from __future__ import print_function

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_corpus  # noqa: E402

import _brimsel_imagelib as lib  # noqa: E402


def magick(path, mode):
    args = ['convert', path + '[0]', '-background', 'none', '-flatten', '-depth', '8',
            mode.lower() + ':-']
    try:
        with open(os.devnull, 'w') as null:
            return subprocess.check_output(args, stderr=null)
    except subprocess.CalledProcessError:
        return None


def clear(px):
    px = bytearray(px)
    for i in range(0, len(px), 4):
        if px[i + 3] == 0:
            px[i:i + 3] = b'\0\0\0'
    return bytes(px)


def ours(path):
    d = {}
    try:
        lib.load_image(d, path)
    except (RuntimeError, ValueError, MemoryError) as e:
        return None, '%s: %s' % (type(e).__name__, e)
    try:
        data = d['data']
        px = data.tobytes() if hasattr(data, 'tobytes') else bytes(data)
        return (d['mode'], d['width'], d['height'], px), None
    finally:
        lib.free_image(d)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    totals = {}
    bad = 0
    for e in bench_corpus.read_manifest(sys.argv[1]):
        t = totals.setdefault(e['kind'], [0, 0, 0, 0, 0])
        t[0] += 1
        got, error = ours(e['path'])
        mode = got[0] if got else e['mode']
        want = magick(e['path'], mode)
        if got is None and want is None:
            t[3] += 1
            print('%s (%s): refused by both: %s' % (e['name'], e['source'], error))
            continue
        if got is None or want is None:
            t[4] += 1
            bad += 1
            print('%s (%s): %s' % (e['name'], e['source'],
                                   error if got is None else 'ImageMagick refuses it'))
            continue
        px = got[3]
        if mode == 'RGBA':
            px, want = clear(px), clear(want)
        if px == want:
            t[1] += 1
        else:
            t[2] += 1
            bad += 1
            diff = sum(1 for a, b in zip(bytearray(px), bytearray(want)) if a != b)
            print('%s (%s): %s %dx%d differs in %d of %d bytes (lengths %d, %d)' % (
                e['name'], e['source'], mode, got[1], got[2], diff, len(want), len(px),
                len(want)))
    for kind in sorted(totals):
        n, same, differ, both, one = totals[kind]
        print('%s: %d files, %d same, %d differ, %d refused by both, %d refused by one' % (
            kind, n, same, differ, both, one))
    sys.exit(1 if bad else 0)


if __name__ == '__main__':
    main()
