"""Makes a preview of an image with _brimsel_imagelib: a thumbnail that fits a box, saved as PNG.

usage: preview.py [IMAGE] [OUT.png] [BOX]

IMAGE is a JPEG, PNG, WebP, GIF, TIFF, BMP, HEIF/HEIC, AVIF or JPEG XL file
of any kind (grey, colour, CMYK, 16-bit, with alpha, turned by its
orientation, with an ICC profile); the preview is
upright, in sRGB and never larger than the image. Without IMAGE a synthetic
test scene is rendered and previewed. OUT defaults to
out/<name>-preview.png, BOX to 256 pixels.
Runs under Python 2.7 and Python 3 alike, each with its own build of the module.
"""
from __future__ import print_function

import ctypes
import os
import subprocess
import sys

import _brimsel_imagelib as lib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.environ.get("BRIMSEL_BUILD_DIR", os.path.join(ROOT, "build"))


_libc = ctypes.CDLL(None)


def say(text):
    """Prints a line after whatever the module printed with C stdio.

    The JPEG loader writes its lines through C's stdout; Python 3's
    sys.stdout keeps a buffer of its own, so C's is flushed first to keep
    the lines in the order they were made (2.7 shares C's buffer).
    """
    _libc.fflush(None)
    print(text)
    sys.stdout.flush()


def file_name_bytes(name):
    """A file name as the bytes the file system has for it.

    The texts go into tEXt chunks as these bytes, whatever characters the
    name has; Python 3 would encode a str text as Latin-1, which not every
    name fits.
    """
    if isinstance(name, bytes):
        return name
    return os.fsencode(name)


def out_path(name):
    """A path in the repository's out/ folder, made when missing."""
    out_dir = os.path.join(ROOT, "out")
    if not os.path.isdir(out_dir):
        os.makedirs(out_dir)
    return os.path.join(out_dir, name)


def jpeg_stored_size(path):
    """Width and height from a JPEG's frame header, or None when none is found.

    The preview records the size the file stores, before any orientation.
    """
    with open(path, "rb") as f:
        data = bytearray(f.read(1 << 20))
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xff:
            return None
        marker = data[i + 1]
        if marker == 0xff:
            i += 1
            continue
        length = (data[i + 2] << 8) | data[i + 3]
        if 0xc0 <= marker <= 0xcf and marker not in (0xc4, 0xc8, 0xcc):
            height = (data[i + 5] << 8) | data[i + 6]
            width = (data[i + 7] << 8) | data[i + 8]
            return width, height
        i += 2 + length
    return None


def png_stored_size(path):
    """Width and height from a PNG's header chunk."""
    with open(path, "rb") as f:
        head = bytearray(f.read(24))
    if len(head) < 24:
        return None
    width = (head[16] << 24) | (head[17] << 16) | (head[18] << 8) | head[19]
    height = (head[20] << 24) | (head[21] << 16) | (head[22] << 8) | head[23]
    return width, height


def kind_of(path):
    with open(path, "rb") as f:
        head = f.read(8)
    if head[:3] == b"\xff\xd8\xff":
        return "JPEG"
    if head == b"\x89PNG\r\n\x1a\n":
        return "PNG"
    return None


def main(argv):
    if len(argv) > 4 or (len(argv) > 1 and argv[1] in ("-h", "--help")):
        say(__doc__)
        return 2
    box = int(argv[3]) if len(argv) > 3 else 256
    if box < 1:
        say("preview: the box must be at least 1 pixel")
        return 2
    if len(argv) > 1:
        source = argv[1]
    else:
        source = out_path("sample-scene.jpg")
        subprocess.check_call([os.path.join(BUILD, "make_scene"), source])
        say("rendered the test scene: %s" % source)
    if not os.path.isfile(source):
        say("preview: no such file: %s" % source)
        return 1
    if len(argv) > 2:
        target = argv[2]
    else:
        name = os.path.splitext(os.path.basename(source))[0]
        target = out_path(name + "-preview.png")

    kind = kind_of(source)
    preview = {}
    try:
        # One call does the whole road for any format the module reads (by
        # content): the decoder's own shrink, rows streamed into the
        # resampler, then the small image brought to sRGB and turned upright.
        lib.thumbnail(preview, source, box, box)
        width, height = preview["width"], preview["height"]
        original = {"JPEG": jpeg_stored_size, "PNG": png_stored_size}.get(kind, lambda p: None)(source)
        chunks = [
            ("tEXt", "Title", b"Preview of " + file_name_bytes(os.path.basename(source))),
            ("tEXt", "Source", file_name_bytes(os.path.abspath(source))),
            ("tEXt", "Software", "_brimsel_imagelib %d" % lib.get_version()),
        ]
        if original is not None:
            chunks.insert(2, ("tEXt", "Original size", "%dx%d" % original))
        lib.save_png(preview, target, chunks)
        say("wrote %s (%dx%d %s preview of %s)" % (
            target, width, height, preview["mode"], os.path.basename(source)))
        return 0
    except (IOError, RuntimeError, ValueError, MemoryError) as e:
        say("preview: %s: %s" % (type(e).__name__, e))
        return 1
    finally:
        if preview.get("data") is not None:
            lib.free_image(preview)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
