"""A deterministic set of real JPEG and PNG (or GIF and BMP) files from Debian packages.

    python3 bench/bench_corpus.py OUTDIR COUNT [--modes L,RGB,RGBA] [--max-pixels N]
                                  [--formats jpeg,png]

(or scripts/bench_corpus.sh OUTDIR COUNT, which installs the packages first)
fills OUTDIR with COUNT symbolic links, 0000.jpg, 0001.png, ..., to image
files of the packages in PACKAGES, and writes OUTDIR/corpus.tsv with one
line per link: name, package, source path, format ("jpeg" or "png"), width,
height, the mode the module's loaders give it ("L", "RGB", "RGBA" or "?"),
the kind (for example "jpeg-grey" or "png-palette-alpha") and the size in
bytes. The same packages give the same set on every machine: the files are
ordered by the SHA-1 of their contents (copies of one file count once), put
into strata by kind and size class, and taken from the strata in turn, so a
small COUNT is as varied as the packages allow and a large one still holds
every kind. --modes keeps the files that load to those modes (the save
benchmark asks for L,RGB,RGBA); --max-pixels skips larger images (default 40
million). Headers that do not parse are skipped. --formats gif,bmp gathers
GIF and BMP files instead, from the packages of GIF_BMP_PACKAGES (kinds such
as "gif-interlaced" or "bmp-rle8"; the mode is what load_image gives).

From Python: `collect(outdir, count, modes=None, max_pixels=40000000)` returns
the list of entries (dicts with the columns above) after writing the same
links and table. Runs under Python 2.7 and 3.
"""
from __future__ import division, print_function

import hashlib
import optparse
import os
import struct
import subprocess
import sys

# Debian packages and what they bring: photographs and artwork (wallpapers),
# icons in many sizes (RGBA), game textures and sprites (palette, grey),
# documentation figures (screenshots, diagrams, photos, plots).
PACKAGES = [
    'plasma-workspace-wallpapers',
    'ukui-wallpapers',
    'desktop-base',
    'adwaita-icon-theme',
    'neverball-data',
    'pingus-data',
    'opencv-doc',
    'python-matplotlib-data',
]

# Debian packages that ship GIF and BMP files: stylesheet and toolkit images,
# example programs' bitmaps, test images.
GIF_BMP_PACKAGES = [
    'docbook-xsl',
    'wx3.2-examples',
    'perl-tk',
    'libsdl2-tests',
    'libtk8.6',
    'cscope',
    'libxslt1-dev',
]

EXTENSIONS = {'jpeg': ('.jpg', '.jpeg'), 'png': ('.png',), 'gif': ('.gif',), 'bmp': ('.bmp',)}

COLUMNS = ['name', 'package', 'source', 'format', 'width', 'height', 'mode', 'kind', 'bytes']


def jpeg_header(data):
    """(width, height, components) from the first frame header, or None."""
    if data[:2] != b'\xff\xd8':
        return None
    i = 2
    n = len(data)
    while i + 4 <= n:
        if data[i:i + 1] != b'\xff':
            return None
        marker = ord(data[i + 1:i + 2])
        if marker == 0xff:
            i += 1
            continue
        if marker in (0xd8, 0x01) or 0xd0 <= marker <= 0xd7:
            i += 2
            continue
        length = struct.unpack('>H', data[i + 2:i + 4])[0]
        if 0xc0 <= marker <= 0xcf and marker not in (0xc4, 0xc8, 0xcc):
            if i + 10 > n:
                return None
            height, width = struct.unpack('>HH', data[i + 5:i + 9])
            components = ord(data[i + 9:i + 10])
            # 12-bit and lossless files are not the loader's.
            if data[i + 4:i + 5] != b'\x08' or marker in (0xc3, 0xc7, 0xcb, 0xcf):
                return None
            return width, height, components
        i += 2 + length
    return None


def png_header(data):
    """(width, height, bit depth, colour type, has tRNS) or None."""
    if data[:8] != b'\x89PNG\r\n\x1a\n' or data[12:16] != b'IHDR':
        return None
    width, height, depth, ctype, _, _, interlace = struct.unpack('>IIBBBBB', data[16:29])
    trns = False
    i = 8
    while i + 8 <= len(data):
        length = struct.unpack('>I', data[i:i + 4])[0]
        name = data[i + 4:i + 8]
        if name == b'tRNS':
            trns = True
        if name in (b'IDAT', b'IEND'):
            break
        i += 12 + length
    return width, height, depth, ctype, trns


def gif_header(data):
    """(screen width, height, interlaced, transparent, covers) of the first
    frame, or None."""
    if data[:6] not in (b'GIF87a', b'GIF89a') or len(data) < 13:
        return None
    sw, sh, flags = struct.unpack('<HHB', data[6:11])
    i = 13 + (3 << ((flags & 7) + 1) if flags & 0x80 else 0)
    transparent = False
    while i < len(data):
        block = data[i:i + 1]
        if block == b'!':
            if data[i + 1:i + 2] == b'\xf9' and i + 4 <= len(data):
                transparent = bool(ord(data[i + 3:i + 4]) & 1)
            i += 2
            while i < len(data) and ord(data[i:i + 1]) != 0:
                i += 1 + ord(data[i:i + 1])
            i += 1
        elif block == b',' and i + 10 <= len(data):
            left, top, w, h, f = struct.unpack('<HHHHB', data[i + 1:i + 10])
            if sw == 0 or sh == 0:
                sw, sh = left + w, top + h
            covers = left == 0 and top == 0 and w >= sw and h >= sh
            return sw, sh, bool(f & 0x40), transparent, covers
        else:
            return None
    return None


def bmp_header(data):
    """(width, height, bits, compression, alpha mask) or None."""
    if data[:2] != b'BM' or len(data) < 30:
        return None
    size = struct.unpack('<I', data[14:18])[0]
    if size == 12:
        w, h, _, bits = struct.unpack('<HHHH', data[18:26])
        return w, h, bits, 0, False
    if size < 40 or len(data) < 54:
        return None
    w, h, _, bits, compression = struct.unpack('<iiHHI', data[18:34])
    alpha = False
    if compression in (3, 6) and size >= 56 and len(data) >= 70:
        alpha = struct.unpack('<I', data[66:70])[0] != 0
    return w, abs(h), bits, compression, alpha


def describe(data):
    """(format, width, height, mode, kind) as the module's loaders see the
    file, or None."""
    j = jpeg_header(data)
    if j:
        w, h, c = j
        mode, kind = {1: ('L', 'jpeg-grey'), 3: ('RGB', 'jpeg-colour'),
                      4: ('?', 'jpeg-cmyk')}.get(c, ('?', 'jpeg-other'))
        return 'jpeg', w, h, mode, kind
    p = png_header(data)
    if p:
        w, h, depth, ctype, trns = p
        if depth == 16:
            return 'png', w, h, '?', 'png-16bit'
        if ctype == 0:
            return 'png', w, h, ('?' if trns else 'L'), 'png-grey' + ('-trns' if trns else '')
        if ctype == 2:
            return 'png', w, h, ('RGBA' if trns else 'RGB'), 'png-rgb' + ('-trns' if trns else '')
        if ctype == 3:
            return 'png', w, h, ('RGBA' if trns else 'RGB'), 'png-palette' + (
                '-alpha' if trns else '')
        if ctype == 4:
            return 'png', w, h, '?', 'png-grey-alpha'
        if ctype == 6:
            return 'png', w, h, 'RGBA', 'png-rgba'
    g = gif_header(data)
    if g:
        w, h, interlaced, transparent, covers = g
        alpha = transparent or not covers
        kind = 'gif' + ('-interlaced' if interlaced else '') + ('-alpha' if alpha else '')
        return 'gif', w, h, ('RGBA' if alpha else 'RGB'), kind
    b = bmp_header(data)
    if b:
        w, h, bits, compression, alpha = b
        kind = {1: 'bmp-rle8', 2: 'bmp-rle4'}.get(compression, 'bmp-%dbit' % bits)
        return 'bmp', w, h, ('RGBA' if alpha else 'RGB'), kind + ('-alpha' if alpha else '')
    return None


def size_class(w, h):
    pixels = w * h
    for limit, name in ((64 * 64, 'icon'), (512 * 512, 'small'), (2048 * 2048, 'medium')):
        if pixels <= limit:
            return name
    return 'large'


def package_files(package, extensions=('.png', '.jpg', '.jpeg')):
    try:
        out = subprocess.check_output(['dpkg', '-L', package], stderr=open(os.devnull, 'w'))
    except (OSError, subprocess.CalledProcessError):
        return []
    files = []
    for line in out.decode('utf-8', 'replace').splitlines():
        low = line.lower()
        if low.endswith(extensions) and os.path.isfile(line) and not os.path.islink(
                line):
            files.append(line)
    return sorted(files)


def candidates(modes, max_pixels, formats=('jpeg', 'png')):
    seen = set()
    found = []
    extensions = tuple(e for f in formats for e in EXTENSIONS[f])
    packages = PACKAGES if set(formats) & set(('jpeg', 'png')) else []
    if set(formats) & set(('gif', 'bmp')):
        packages = packages + GIF_BMP_PACKAGES
    for package in packages:
        for path in package_files(package, extensions):
            with open(path, 'rb') as f:
                data = f.read()
            digest = hashlib.sha1(data).hexdigest()
            if digest in seen:
                continue
            seen.add(digest)
            d = describe(data)
            if not d:
                continue
            fmt, w, h, mode, kind = d
            if fmt not in formats:
                continue
            if w < 1 or h < 1 or w * h > max_pixels:
                continue
            if modes and mode not in modes:
                continue
            found.append({'package': package, 'source': path, 'format': fmt, 'width': w,
                          'height': h, 'mode': mode, 'kind': kind, 'bytes': len(data),
                          'digest': digest})
    return found


def select(found, count):
    strata = {}
    for e in found:
        strata.setdefault((e['kind'], size_class(e['width'], e['height'])), []).append(e)
    queues = [sorted(strata[k], key=lambda e: e['digest']) for k in sorted(strata)]
    chosen = []
    while len(chosen) < count and any(queues):
        for q in queues:
            if q and len(chosen) < count:
                chosen.append(q.pop(0))
    return chosen


def collect(outdir, count, modes=None, max_pixels=40000000, formats=('jpeg', 'png')):
    chosen = select(candidates(modes, max_pixels, formats), count)
    if not os.path.isdir(outdir):
        os.makedirs(outdir)
    for name in os.listdir(outdir):
        p = os.path.join(outdir, name)
        if os.path.islink(p) or name == 'corpus.tsv':
            os.remove(p)
    lines = ['\t'.join(COLUMNS)]
    for i, e in enumerate(chosen):
        e['name'] = '%04d.%s' % (i, 'jpg' if e['format'] == 'jpeg' else e['format'])
        os.symlink(e['source'], os.path.join(outdir, e['name']))
        lines.append('\t'.join(str(e[c]) for c in COLUMNS))
    with open(os.path.join(outdir, 'corpus.tsv'), 'w') as f:
        f.write('\n'.join(lines) + '\n')
    return chosen


def read_manifest(outdir):
    """The entries of a collected OUTDIR, as collect returned them."""
    with open(os.path.join(outdir, 'corpus.tsv')) as f:
        rows = [line.rstrip('\n').split('\t') for line in f]
    out = []
    for r in rows[1:]:
        e = dict(zip(rows[0], r))
        for k in ('width', 'height', 'bytes'):
            e[k] = int(e[k])
        e['path'] = os.path.join(outdir, e['name'])
        out.append(e)
    return out


def main():
    parser = optparse.OptionParser(usage=__doc__)
    parser.add_option('--modes')
    parser.add_option('--max-pixels', type='int', default=40000000)
    parser.add_option('--formats', default='jpeg,png')
    opts, args = parser.parse_args()
    if len(args) != 2:
        parser.error('say OUTDIR COUNT')
    modes = set(opts.modes.split(',')) if opts.modes else None
    formats = tuple(opts.formats.split(','))
    if not set(formats) <= set(EXTENSIONS):
        parser.error('formats are jpeg, png, gif and bmp')
    chosen = collect(args[0], int(args[1]), modes, opts.max_pixels, formats)
    kinds = {}
    for e in chosen:
        kinds[e['kind']] = kinds.get(e['kind'], 0) + 1
    print('bench_corpus: %d files in %s (%s)' % (
        len(chosen), args[0], ', '.join('%s %d' % kv for kv in sorted(kinds.items()))),
        file=sys.stderr)
    if len(chosen) < int(args[1]):
        print('bench_corpus: only %d files fit' % len(chosen), file=sys.stderr)


if __name__ == '__main__':
    main()
