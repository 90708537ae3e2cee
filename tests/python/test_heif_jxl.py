"""HEIF/HEIC, AVIF and JPEG XL through the real module: load_image equals the
formats' reference decoders (heif-convert, avifdec, djxl) within a level, and
the source picture exactly where the coding is lossless; the thumbnail is
load_image's premultiplied resize, except where an embedded HEIF thumbnail
covers the box; the buffer forms give the same bytes; damage and huge claims
fail with their messages and print nothing."""
from __future__ import print_function

import os
import subprocess
import sys
import tempfile
import unittest

import hardening_support as h
import support
from support import lib
from test_load_image import loaded, premultiplied_resize, read

PY3 = sys.version_info[0] >= 3


def gradient(width, height, channels):
    """Smooth pixels (which chroma subsampling keeps), alpha varying too."""
    out = bytearray()
    for y in range(height):
        for x in range(width):
            px = [x * 255 // (width - 1), y * 255 // (height - 1),
                  (x + y) * 255 // (width + height - 2), 60 + (x * 3 + y) % 190]
            out += bytearray(px[:channels])
    return bytes(out)


# name, (width, height, PNG colour type), command (IN and OUT stand for the
# paths), reference decoder or None when the picture comes back exactly.
FIXTURES = [
    ("heic-rgb.heic", (40, 30, 2), "heif-enc -q 90 IN -o OUT", "heif-convert"),
    ("heic-rgba.heic", (40, 30, 6), "heif-enc -q 90 IN -o OUT", "heif-convert"),
    ("avif-420.avif", (40, 30, 2), "avifenc -s 10 -y 420 --min 10 --max 10 IN OUT", "avifdec -u nearest"),
    ("avif-rgba.avif", (40, 30, 6), "avifenc -s 10 --min 10 --max 10 IN OUT", "avifdec"),
    ("avif-lossless.avif", (33, 17, 6), "avifenc -l -s 10 IN OUT", None),
    ("jxl-lossy.jxl", (70, 50, 2), "cjxl -d 1 -e 3 IN OUT", "djxl"),
    ("jxl-rgba-lossy.jxl", (70, 50, 6), "cjxl -d 1 -e 3 IN OUT", "djxl"),
    ("jxl-lossless.jxl", (33, 17, 6), "cjxl -d 0 -e 3 IN OUT", None),
    ("heic-thumb.heic", (256, 192, 2), "heif-enc -q 85 -t 64 IN -o OUT", "heif-convert"),
]
CHANNELS = {2: 3, 6: 4}


def run_quiet(command):
    with open(os.devnull, "wb") as null:
        return subprocess.call(command, shell=True, stdout=null, stderr=null)


class Files(object):
    """The fixtures, made once for the suite."""
    tmp = None
    paths = {}
    sources = {}

    @classmethod
    def make(cls):
        if cls.tmp is not None:
            return
        cls.tmp = tempfile.mkdtemp(prefix="brimsel-heifjxl-")
        for name, (w, hh, ct), command, _ in FIXTURES:
            px = gradient(w, hh, CHANNELS[ct])
            src = h.write_file(os.path.join(cls.tmp, name + ".png"), h.png_bytes(w, hh, 8, ct, pixels=px))
            out = os.path.join(cls.tmp, name)
            if run_quiet(command.replace("IN", src).replace("OUT", out)) != 0:
                raise AssertionError("the encoder failed to make " + name)
            cls.paths[name] = out
            cls.sources[name] = (w, hh, px)

    @classmethod
    def reference(cls, name, tool):
        out = cls.paths[name] + ".ref.png"
        if run_quiet("%s %s %s" % (tool, cls.paths[name], out)) != 0:
            raise AssertionError(tool + " failed on " + name)
        d = {}
        lib.load_png(d, out)
        px = support.to_bytes(d["data"])
        lib.free_image(d)
        return px


def largest_difference(a, b):
    if len(a) != len(b):
        return 1000
    return max(abs(x - y) for x, y in zip(bytearray(a), bytearray(b)))


def capture_both(fn, *args):
    """(exception, text on fds 1 and 2) of fn(*args)."""
    sys.stderr.flush()
    saved = os.dup(2)
    tmp = tempfile.TemporaryFile()
    os.dup2(tmp.fileno(), 2)
    try:
        _, error, text = support.capture_stdout(fn, *args)
    finally:
        os.dup2(saved, 2)
        os.close(saved)
    tmp.seek(0)
    err = tmp.read()
    tmp.close()
    return error, text + (err.decode("latin-1") if PY3 else err)


class LoadImageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        Files.make()

    def test_equals_the_reference_decoders(self):
        for name, (w, hh, ct), _, tool in FIXTURES:
            mode, lw, lh, fmt, px = loaded(lib.load_image, Files.paths[name])
            kind = name.split("-")[0]
            self.assertEqual(({3: "RGB", 4: "RGBA"}[CHANNELS[ct]], w, hh, {"heic": "heif"}.get(kind, kind)),
                             (mode, lw, lh, fmt), msg=name)
            if tool is None:
                self.assertEqual(Files.sources[name][2], px, msg=name)
            else:
                self.assertLessEqual(largest_difference(Files.reference(name, tool), px), 1, msg=name)

    def test_the_thumbnail_is_the_premultiplied_resize(self):
        for name, _, _, _ in FIXTURES:
            if name == "heic-thumb.heic":
                continue
            mode, w, hh, _, px = loaded(lib.load_image, Files.paths[name])
            for box in [(20, 20), (7, 31), (69, 1)]:
                tmode, tw, th, _, tpx = loaded(lib.thumbnail, Files.paths[name], box[0], box[1])
                self.assertEqual(mode, tmode)
                self.assertEqual(premultiplied_resize(mode, w, hh, px, (tw, th)), tpx,
                                 msg="%s in %r" % (name, box))

    def test_an_embedded_thumbnail_that_covers_the_box(self):
        # heif-enc -t 64 stores a 64 x 48 thumbnail of the 256 x 192 picture.
        path = Files.paths["heic-thumb.heic"]
        _, tw, th, _, thumb = loaded(lib.thumbnail, path, 64, 64)
        self.assertEqual((64, 48), (tw, th))
        mode, w, hh, _, whole = loaded(lib.load_image, path)
        self.assertNotEqual(premultiplied_resize(mode, w, hh, whole, (64, 48)), thumb)
        # Smaller boxes: the thumbnail resized; larger: the primary resized.
        for box, size in [((32, 32), (32, 24)), ((50, 10), (13, 10))]:
            self.assertEqual(premultiplied_resize("RGB", 64, 48, thumb, size),
                             loaded(lib.thumbnail, path, box[0], box[1])[4], msg=repr(box))
        for box, size in [((65, 65), (65, 49)), ((100, 48), (64, 48)), ((256, 192), (256, 192))]:
            got = loaded(lib.thumbnail, path, box[0], box[1])
            self.assertEqual(size, got[1:3], msg=repr(box))
            want = whole if size == (256, 192) else premultiplied_resize("RGB", 256, 192, whole, size)
            if box == (100, 48):
                continue  # 64 x 48 fits the thumbnail: shown above
            self.assertEqual(want, got[4], msg=repr(box))

    def test_the_buffer_forms_give_the_same_bytes(self):
        for name, _, _, _ in FIXTURES:
            data = read(Files.paths[name])
            self.assertEqual(loaded(lib.load_image, Files.paths[name]),
                             loaded(lib.load_image_buffer, data), msg=name)
            for box in [(16, 16), (64, 64)]:
                self.assertEqual(loaded(lib.thumbnail, Files.paths[name], box[0], box[1]),
                                 loaded(lib.thumbnail_buffer, bytearray(data), box[0], box[1]), msg=name)

    def test_the_format_constants(self):
        self.assertEqual(("heif", "avif", "jxl"), (lib.FORMAT_HEIF, lib.FORMAT_AVIF, lib.FORMAT_JXL))


def put32(data, at, value):
    return data[:at] + bytes(bytearray([(value >> s) & 0xFF for s in (24, 16, 8, 0)])) + data[at + 4:]


class RefusalsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        Files.make()

    def test_damage_and_claims(self):
        heic = read(Files.paths["heic-rgb.heic"])
        avif = read(Files.paths["avif-rgba.avif"])
        jxl = read(Files.paths["jxl-lossy.jxl"])
        huge = heic
        at = huge.find(b"ispe")
        while at >= 0:  # every item's size
            huge = put32(put32(huge, at + 8, 16384), at + 12, 16384)
            at = huge.find(b"ispe", at + 4)
        # A codestream whose size header claims 2^30 x 2^30 (div8 0, then
        # selector 3 and 30 bits for each side, ratio 0, all_default).
        bits = [0] + [1, 1] + [1] * 30 + [0, 0, 0] + [1, 1] + [1] * 30 + [1]
        claim = bytearray([0xFF, 0x0A])
        for i in range(0, len(bits), 8):
            claim.append(sum(b << j for j, b in enumerate(bits[i:i + 8])))
        claim = bytes(claim) + b"\0" * 64
        rows = [
            ("HEIC cut in its meta box", heic[:200], RuntimeError, "HEIF error: Invalid input: No 'meta' box"),
            ("AVIF cut in its image data", avif[:len(avif) - 50], RuntimeError, None),
            ("JPEG XL cut in its frame", jxl[:len(jxl) // 2], RuntimeError, "JPEG XL error: file ends before frame"),
            ("JPEG XL signature only", jxl[:2], RuntimeError, "JPEG XL error: file ends before header"),
            ("HEIC claiming 16384 x 16384", huge, ValueError, "image too large"),
            ("JPEG XL claiming 2^30 x 2^30", claim, ValueError, "image too large"),
        ]
        with support.TempDir() as tmp:
            for name, data, kind, message in rows:
                path = h.write_file(tmp.join("f"), data)
                for how, fn, args in [("load_image", lib.load_image, ({}, path)),
                                      ("load_image_buffer", lib.load_image_buffer, ({}, data)),
                                      ("thumbnail", lib.thumbnail, ({}, path, 32, 32))]:
                    error, printed = capture_both(fn, *args)
                    self.assertEqual((kind, ""), (type(error), printed), msg="%s, %s" % (name, how))
                    if message is None:
                        self.assertTrue(str(error).startswith("HEIF error: "), msg=str(error))
                    else:
                        self.assertEqual(message, str(error), msg="%s, %s" % (name, how))


def tearDownModule():
    if Files.tmp is not None:
        import shutil
        shutil.rmtree(Files.tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
