"""thumbnail through the real module: the checks and failures, the size rule,
the JPEG scale and the bytes of the load-and-resize road it replaces, every
PNG type, orientation by content, CMYK, premultiplied alpha, quiet, the lock."""
from __future__ import print_function

import os
import struct
import sys
import tempfile
import unittest

import hardening_support as h
import image_checks as checks
import pngfiles
import support
from support import lib

V, T = ValueError, TypeError
BPP = {"L": 1, "RGB": 3, "RGBA": 4}


def free_if_filled(d):
    if d.get("data") is not None:
        lib.free_image(d)


def capture_output(fn, *args):
    """Runs fn with file descriptors 1 and 2 redirected; (result, error, text of both)."""
    sys.stdout.flush()
    sys.stderr.flush()
    support._libc.fflush(None)
    saved = [os.dup(1), os.dup(2)]
    tmp = tempfile.TemporaryFile()
    os.dup2(tmp.fileno(), 1)
    os.dup2(tmp.fileno(), 2)
    result, error = None, None
    try:
        try:
            result = fn(*args)
        except Exception as e:  # handed back to the caller to assert on
            error = e
    finally:
        support._libc.fflush(None)
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        os.close(saved[0])
        os.close(saved[1])
    tmp.seek(0)
    text = tmp.read()
    tmp.close()
    return result, error, text


def exif_app1(orientation, big_endian=False):
    """An APP1 EXIF segment with one IFD0 entry: Orientation (SHORT)."""
    if big_endian:
        tiff = b"MM" + struct.pack(">HIH", 42, 8, 1) + struct.pack(">HHIHH", 0x112, 3, 1,
                                                                     orientation, 0)
        tiff += struct.pack(">I", 0)
    else:
        tiff = b"II" + struct.pack("<HIH", 42, 8, 1) + struct.pack("<HHIHH", 0x112, 3, 1,
                                                                     orientation, 0)
        tiff += struct.pack("<I", 0)
    payload = b"Exif\0\0" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload, tiff


def jpeg_segments(data):
    """[(marker, whole segment bytes)] of the header, up to SOS."""
    out, i = [], 2
    while i + 4 <= len(data):
        marker = bytearray(data[i + 1:i + 2])[0]
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        out.append((marker, data[i:i + 2 + length]))
        if marker == 0xda:
            break
        i += 2 + length
    return out


def without_segment(data, marker):
    for m, seg in jpeg_segments(data):
        if m == marker:
            return data.replace(seg, b"", 1)
    raise ValueError("no marker %x" % marker)


def cjpeg(tmp, width, height, pixels, grey=False, quality=100, extra=("-sample", "1x1")):
    header = ("P%d\n%d %d\n255\n" % (5 if grey else 6, width, height)).encode("ascii")
    src = h.write_file(os.path.join(tmp, "src.pnm"), header + bytes(bytearray(pixels)))
    out = os.path.join(tmp, "made.jpg")
    support.subprocess.check_call(["cjpeg", "-quality", str(quality)] + list(extra) +
                                  ["-outfile", out, src])
    with open(out, "rb") as f:
        return f.read()


def picture(width, height, channels):
    """An asymmetric picture: four quadrants of distinct colours and a mark
    off the centre, so every turn and flip shows."""
    colours = [(230, 40, 40), (40, 200, 60), (50, 60, 220), (240, 220, 60)]
    out = bytearray()
    for y in range(height):
        for x in range(width):
            q = (2 if y >= height // 2 else 0) + (1 if x >= width // 2 else 0)
            c = colours[q]
            if width // 6 <= x < width // 3 and height // 8 <= y < height // 3:
                c = (255, 255, 255)
            out.extend(c[:channels] if channels == 3 else [(c[0] + c[1] + c[2]) // 3])
    return out


def turn(pixels, width, height, bpp, orientation):
    """The stored pixels that EXIF orientation turns upright into `pixels`:
    the inverse of the display transform, computed by mapping each stored
    pixel to its upright place. Returns (stored pixels, stored w, h)."""
    swap = orientation >= 5
    sw, sh = (height, width) if swap else (width, height)
    out = bytearray(len(pixels))
    for y in range(sh):
        for x in range(sw):
            # Where the stored (x, y) shows when turned upright.
            X, Y = {1: (x, y), 2: (sw - 1 - x, y), 3: (sw - 1 - x, sh - 1 - y),
                    4: (x, sh - 1 - y), 5: (y, x), 6: (sh - 1 - y, x),
                    7: (sh - 1 - y, sw - 1 - x), 8: (y, sw - 1 - x)}[orientation]
            src = (Y * width + X) * bpp
            dst = (y * sw + x) * bpp
            out[dst:dst + bpp] = pixels[src:src + bpp]
    return out, sw, sh


class ThumbnailChecksTest(unittest.TestCase):
    """Each refusal with its exception and message, the dict left as it was,
    nothing printed on either stream."""

    def test_refusals(self):
        with support.TempDir() as tmp:
            png = h.write_file(tmp.join("a.png"), h.png_bytes(20, 10))
            jpeg = h.write_file(tmp.join("a.jpg"), h.jpeg_bytes(tmp.path, 32, 16))
            own = {}
            lib.thumbnail(own, png, 5, 5)
            self.addCleanup(lib.free_image, own)
            bad_jpeg = h.write_file(tmp.join("bad.jpg"), b"\xff\xd8\xff\xe0" + b"\0" * 40)
            cut_png = h.write_file(tmp.join("cut.png"), h.png_bytes(30, 30)[:40])
            bad_sig = h.write_file(tmp.join("sig.png"), h.png_bytes(30, 30)[:4] + b"xxxx" * 9)
            none = tmp.join("none")
            missing = FileNotFoundError if support.PY3 else IOError
            directory = IsADirectoryError if support.PY3 else IOError
            named = lambda p: "unknown image format: %r" % p
            empty = h.write_file(tmp.join("e"), b"")
            two = h.write_file(tmp.join("two"), b"\xff\xd8")
            text = h.write_file(tmp.join("t.png"), b"hello world\n")
            rows = [
                ("out not a dict", [], png, 5, 5, V, "out_dict is not a dict"),
                ("width 0", {}, png, 0, 5, V, "out width is < 1"),
                ("width before height", {}, png, -1, -1, V, "out width is < 1"),
                ("height -2", {}, png, 5, -2, V, "out height is < 1"),
                ("size checked before the file", {}, none, 5, 0, V, "out height is < 1"),
                ("missing file", {}, none, 5, 5, missing,
                 "[Errno 2] No such file or directory: %r" % none),
                ("a directory", {}, tmp.path, 5, 5, directory,
                 "[Errno 21] Is a directory: %r" % tmp.path),
                ("empty file", {}, empty, 5, 5, RuntimeError, named(empty)),
                ("two bytes of JPEG", {}, two, 5, 5, RuntimeError, named(two)),
                ("text", {}, text, 5, 5, RuntimeError, named(text)),
                ("half a PNG signature", {}, bad_sig, 5, 5, RuntimeError, named(bad_sig)),
                ("broken JPEG", {}, bad_jpeg, 5, 5, RuntimeError,
                 "JPEG error: JPEG datastream contains no image"),
                ("PNG cut in its header", {}, cut_png, 5, 5, RuntimeError,
                 "PNG error: Read Error"),
            ]
            for name, out, path, w, hh, kind, message in rows:
                before = support.snapshot(out) if isinstance(out, dict) else None
                _, error, text = capture_output(lib.thumbnail, out, path, w, hh)
                self.assertIs(kind, type(error), msg="%s: %r" % (name, error))
                self.assertEqual(message, str(error), msg=name)
                self.assertEqual(b"", text, msg=name)
                if before is not None:
                    self.assertEqual(before, support.snapshot(out), msg=name)
            # The loaders keep their own messages on the same broken files.
            for path, load, message in [
                    (bad_jpeg, lambda d, p: lib.load_jpeg(d, p, 0, 0), "JPEG error"),
                    (cut_png, lib.load_png, "setjmp failed in load_png")]:
                _, error, _ = capture_output(load, {}, path)
                self.assertEqual((RuntimeError, message), (type(error), str(error)))
            # A dict that holds an image, or anything under "data", is filled
            # anew: the new image's keys only.
            for name, out in [("out has data 0", {"data": 0, "info": {}}), ("out filled", own)]:
                _, error, _ = capture_output(lib.thumbnail, out, png, 5, 5)
                self.assertIsNone(error, msg=name)
                self.assertEqual(["data", "data_size", "height", "mode", "width"], sorted(out),
                                 msg=name)
            # The JPEG made for the table decodes (so the broken one is the file's fault).
            d = {}
            lib.thumbnail(d, jpeg, 8, 8)
            lib.free_image(d)

    def test_parser_refusals(self):
        for args in [(), ({}, "x", 1), ({}, None, 1, 1), ({}, "x", 1.5, 1), ({}, "x", 1, 1, 1)]:
            self.assertRaises(TypeError, lib.thumbnail, *args)


class SizeRuleTest(unittest.TestCase):

    def test_table(self):
        cases = [
            # image, box, thumbnail
            ((400, 300), (100, 100), (100, 75)),    # landscape: the width binds
            ((300, 400), (100, 100), (75, 100)),    # portrait: the height binds
            ((300, 400), (256, 256), (192, 256)),
            ((40, 30), (100, 100), (40, 30)),       # within the box: kept
            ((40, 30), (40, 30), (40, 30)),
            ((41, 30), (40, 30), (40, 29)),         # 29.27
            ((401, 301), (100, 100), (100, 75)),    # 75.06
            ((400, 302), (100, 100), (100, 76)),    # 75.5 rounds up
            ((1, 500), (10, 10), (1, 10)),          # 1 x N
            ((500, 1), (1, 1), (1, 1)),             # N x 1 in a box of 1
            ((500, 3), (1, 1), (1, 1)),             # the short side stays at least 1
            ((500, 3), (100, 1), (100, 1)),         # the height binds at 1: width 166.7 > box
            ((7, 5), (3, 100), (3, 2)),             # 2.14
        ]
        with support.TempDir() as tmp:
            for (w, hh), box, expected in cases:
                path = h.write_file(tmp.join("s.png"), h.png_bytes(w, hh, 8, 0))
                out = {}
                lib.thumbnail(out, path, *box)
                got = (out["width"], out["height"])
                self.assertEqual(got[0] * got[1], out["data_size"])
                lib.free_image(out)
                self.assertEqual(expected, got, msg="%dx%d in %r" % (w, hh, box))


class ThumbnailJpegTest(unittest.TestCase):
    """The bytes of the road it replaces: load_jpeg at the scale the rule
    picks, resize_image with the antialias filter."""

    def by_hand(self, path, stored, w, hh, decoded):
        # load_jpeg's targets for a reduction by k: the stored size over k.
        k = int(float(stored[0]) / decoded[0] + 0.5)
        d = {}
        support.capture_stdout(lib.load_jpeg, d, path, stored[0] // k, stored[1] // k)
        self.addCleanup(lib.free_image, d)
        self.assertEqual(decoded, (d["width"], d["height"]))
        if decoded == (w, hh):
            return d
        out = {}
        lib.resize_image(d, out, w, hh, 1)
        self.addCleanup(lib.free_image, out)
        return out

    def test_scale_and_bytes(self):
        cases = [
            # stored size, grey, box, output, decoded size (the largest reduction that covers it)
            ((640, 480), False, (100, 100), (100, 75), (160, 120)),
            ((640, 480), False, (80, 80), (80, 60), (80, 60)),     # 1/8 exactly: no resample
            ((640, 480), False, (81, 81), (81, 61), (160, 120)),
            ((640, 480), True, (300, 300), (300, 225), (320, 240)),
            ((645, 483), False, (161, 161), (161, 121), (162, 121)),  # libjpeg rounds up
            ((480, 640), False, (50, 2000), (50, 67), (60, 80)),
            ((200, 100), False, (300, 300), (200, 100), (200, 100)),  # kept: decoded as is
            ((1000, 30), False, (64, 64), (64, 2), (125, 4)),
        ]
        with support.TempDir() as tmp:
            for (w, hh), grey, box, size, decoded in cases:
                path = h.write_file(tmp.join("p.jpg"), h.jpeg_bytes(tmp.path, w, hh, grey=grey))
                out = {}
                _, error, text = capture_output(lib.thumbnail, out, path, box[0], box[1])
                self.assertEqual((None, b""), (error, text))
                self.addCleanup(free_if_filled, out)
                name = "%dx%d in %r" % (w, hh, box)
                self.assertEqual(size, (out["width"], out["height"]), msg=name)
                self.assertEqual("L" if grey else "RGB", out["mode"], msg=name)
                expected = self.by_hand(path, (w, hh), size[0], size[1], decoded)
                self.assertEqual(support.to_bytes(expected["data"]), support.to_bytes(out["data"]),
                                 msg=name)

    def test_cmyk_with_and_without_the_adobe_marker(self):
        with support.TempDir() as tmp:
            path = tmp.join("cmyk.jpg")
            support.run_tool("make_jpeg", path, 96, 64, 4)
            with open(path, "rb") as f:
                adobe = f.read()
            self.assertIn(0xee, [m for m, _ in jpeg_segments(adobe)])
            plain = h.write_file(tmp.join("plain.jpg"), without_segment(adobe, 0xee))
            for name, path, invert in [("Adobe: stored inverted", path, False),
                                       ("no marker: plain", plain, True)]:
                d = {}
                support.capture_stdout(lib.load_jpeg, d, path, 24, 16)
                self.addCleanup(lib.free_image, d)
                samples = bytearray(support.to_bytes(d["data"]))
                if invert:
                    samples = bytearray(255 - v for v in samples)
                # The four samples resampled as channels of their own, then the formula.
                # (decoded at 1/4: 24 x 16, the largest reduction covering 20 x 13)
                as_rgba = checks.image("RGBA", 24, 16, bytes(samples))
                small = {}
                lib.resize_image(as_rgba, small, 20, 13, 1)
                self.addCleanup(lib.free_image, small)
                cmyk = {"data": small["data"], "width": 20, "height": 13, "mode": "?",
                        "color_space": 4}
                expected = {}
                lib.convert_image(cmyk, expected, "RGB")
                self.addCleanup(lib.free_image, expected)
                out = {}
                lib.thumbnail(out, path, 20, 20)
                self.addCleanup(lib.free_image, out)
                self.assertEqual(("RGB", 20, 13), (out["mode"], out["width"], out["height"]))
                self.assertEqual(support.to_bytes(expected["data"]), support.to_bytes(out["data"]),
                                 msg=name)

    def test_orientation_by_content(self):
        width, height = 64, 48
        upright = picture(width, height, 3)
        with support.TempDir() as tmp:
            for big_endian in (False, True):
                for orientation in range(1, 9):
                    stored, sw, sh = turn(upright, width, height, 3, orientation)
                    data = cjpeg(tmp.path, sw, sh, stored)
                    app1, _ = exif_app1(orientation, big_endian)
                    path = h.write_file(tmp.join("o.jpg"), data[:2] + app1 + data[2:])
                    name = "orientation %d %s" % (orientation, "MM" if big_endian else "II")
                    for box, size in [((100, 100), (64, 48)), ((32, 32), (32, 24))]:
                        out = {}
                        lib.thumbnail(out, path, box[0], box[1])
                        got = bytearray(support.to_bytes(out["data"]))
                        self.assertEqual(size, (out["width"], out["height"]), msg=name)
                        lib.free_image(out)
                        ref = {}
                        lib.resize_image(checks.image("RGB", width, height, bytes(upright)),
                                         ref, size[0], size[1], 1)
                        want = bytearray(support.to_bytes(ref["data"]))
                        lib.free_image(ref)
                        worst = max(abs(a - b) for a, b in zip(got, want))
                        self.assertLess(worst, 40, msg="%s %r" % (name, box))
                        mean = sum(abs(a - b) for a, b in zip(got, want)) / float(len(got))
                        self.assertLess(mean, 3, msg="%s %r" % (name, box))

    def test_broken_exif_is_orientation_1(self):
        width, height = 32, 16
        upright = picture(width, height, 3)
        with support.TempDir() as tmp:
            data = cjpeg(tmp.path, width, height, upright)
            plain = {}
            lib.thumbnail(plain, h.write_file(tmp.join("plain.jpg"), data), 100, 100)
            self.addCleanup(lib.free_image, plain)
            app1, _ = exif_app1(6)
            for name, segment in [("orientation 0", exif_app1(0)[0]), ("orientation 9",
                                                                          exif_app1(9)[0]),
                                  ("cut short", app1[:4] + app1[4:-8])]:
                if name == "cut short":
                    segment = b"\xff\xe1" + struct.pack(">H", len(segment) - 2) + segment[4:]
                path = h.write_file(tmp.join("b.jpg"), data[:2] + segment + data[2:])
                out = {}
                _, error, text = capture_output(lib.thumbnail, out, path, 100, 100)
                self.assertEqual((None, b""), (error, text), msg=name)
                self.assertEqual(support.to_bytes(plain["data"]), support.to_bytes(out["data"]),
                                 msg=name)
                lib.free_image(out)


def png_expected(path, box):
    """(mode, size, pixels) of the PNG road by hand: load_png, convert_image
    to the thumbnail's mode, and (when the size changes) resize_image,
    premultiplied for RGBA."""
    d = {}
    lib.load_png(d, path)
    full = {}
    try:
        channels = d["channels"]
        mode = {1: "L", 2: "RGBA", 3: "RGB", 4: "RGBA"}[channels]
        lib.convert_image(d, full, mode)
        w, hh = d["width"], d["height"]
        px = bytearray(support.to_bytes(full["data"]))
    finally:
        lib.free_image(d)
        free_if_filled(full)
    size = fit(w, hh, box)
    if size == (w, hh):
        return mode, size, px
    if mode == "RGBA":
        for i in range(0, len(px), 4):
            a = px[i + 3]
            for c in range(3):
                px[i + c] = (px[i + c] * a + 127) // 255
    small = {}
    lib.resize_image(checks.image(mode, w, hh, bytes(px)), small, size[0], size[1], 1)
    out = bytearray(support.to_bytes(small["data"]))
    lib.free_image(small)
    if mode == "RGBA":
        for i in range(0, len(out), 4):
            a = out[i + 3]
            for c in range(3):
                out[i + c] = 0 if a == 0 else min(255, (out[i + c] * 255 + a // 2) // a)
    return mode, size, out


class ThumbnailPngTest(unittest.TestCase):

    TYPES = [(0, (1, 2, 4, 8, 16)), (2, (8, 16)), (3, (1, 2, 4, 8)), (4, (8, 16)), (6, (8, 16))]

    def expected(self, path, box):
        return png_expected(path, box)

    def test_every_type_and_depth(self):
        with support.TempDir() as tmp:
            for color_type, depths in self.TYPES:
                for depth in depths:
                    for trns in ((False, True) if color_type in (0, 2, 3) else (False,)):
                        for interlace in (False, True):
                            opts = ["--size", "40x27"]
                            opts += ["--trns"] if trns else []
                            opts += ["--interlace"] if interlace else []
                            path = pngfiles.make(tmp.join("t.png"), color_type, depth, *opts)
                            for box in [(100, 100), (13, 13), (40, 5)]:
                                self.check(path, box, "type %d depth %d trns %d interlace %d %r"
                                           % (color_type, depth, trns, interlace, box))

    def check(self, path, box, name):
        mode, size, want = self.expected(path, box)
        out = {}
        _, error, text = capture_output(lib.thumbnail, out, path, box[0], box[1])
        self.assertEqual((None, b""), (error, text), msg=name)
        self.addCleanup(free_if_filled, out)
        self.assertEqual((mode, size), (out["mode"], (out["width"], out["height"])), msg=name)
        self.assertEqual(bytes(want), support.to_bytes(out["data"]), msg=name)

    def test_a_png_named_jpg(self):
        with support.TempDir() as tmp:
            path = h.write_file(tmp.join("photo.jpg"), h.png_bytes(30, 20, 8, 2))
            self.check(path, (15, 15), "PNG named .jpg")

    def test_transparent_edges_do_not_darken(self):
        # Opaque white on the left, fully transparent black on the right: the
        # premultiplied resample keeps the colour white where alpha remains.
        w, hh = 40, 4
        px = bytearray()
        for y in range(hh):
            for x in range(w):
                px.extend([255, 255, 255, 255] if x < w // 2 else [0, 0, 0, 0])
        with support.TempDir() as tmp:
            path = h.write_file(tmp.join("a.png"), h.png_bytes(w, hh, 8, 6, pixels=bytes(px)))
            out = {}
            lib.thumbnail(out, path, 10, 10)
            self.addCleanup(lib.free_image, out)
            got = bytearray(support.to_bytes(out["data"]))
            for i in range(0, len(got), 4):
                if got[i + 3] > 0:
                    self.assertEqual([255, 255, 255], list(got[i:i + 3]), msg=i)
                else:
                    self.assertEqual([0, 0, 0], list(got[i:i + 3]), msg=i)

    def test_orientation_from_exif_exact(self):
        # Lossless, so the kept size must give the upright picture byte for byte.
        width, height = 12, 8
        upright = picture(width, height, 3)
        with support.TempDir() as tmp:
            for big_endian in (False, True):
                for orientation in range(1, 9):
                    stored, sw, sh = turn(upright, width, height, 3, orientation)
                    _, tiff = exif_app1(orientation, big_endian)
                    path = h.write_file(tmp.join("o.png"), h.png_bytes(
                        sw, sh, 8, 2, pixels=bytes(stored), before=[(b"eXIf", tiff)]))
                    out = {}
                    lib.thumbnail(out, path, 50, 50)
                    self.assertEqual((width, height), (out["width"], out["height"]))
                    self.assertEqual(bytes(upright), support.to_bytes(out["data"]),
                                     msg="orientation %d" % orientation)
                    lib.free_image(out)


def app2_icc(profile, pieces=1, order=None):
    """The APP2 ICC_PROFILE segments carrying profile in `pieces` parts, in
    the given order of their sequence numbers (1-based); more when a part
    would not fit one segment."""
    pieces = max(pieces, (len(profile) + 65499) // 65500)
    step = (len(profile) + pieces - 1) // pieces
    parts = [profile[i * step:(i + 1) * step] for i in range(pieces)]
    order = order or list(range(1, pieces + 1))
    out = b""
    for seq in order:
        payload = b"ICC_PROFILE\0" + bytes(bytearray([seq, pieces])) + parts[seq - 1]
        out += b"\xff\xe2" + struct.pack(">H", len(payload) + 2) + payload
    return out


def reference_colour(tmp, profile_path, layout, pixels):
    """pixels through the profile to sRGB by the independent reference tool."""
    raw = h.write_file(os.path.join(tmp, "in.raw"), bytes(pixels))
    out = os.path.join(tmp, "out.raw")
    support.run_tool("icc_reference", profile_path, layout, raw, out)
    with open(out, "rb") as f:
        return bytearray(f.read())


def srgb_encode(linear):
    if linear <= 0.0031308:
        return 12.92 * linear
    return 1.055 * linear ** (1 / 2.4) - 0.055


class ThumbnailColourTest(unittest.TestCase):
    """Colour to sRGB after resampling, within one level of an independent
    conversion of the same small image; what needs nothing changes nothing."""

    def thumb(self, path, box=(24, 24)):
        out = {}
        _, error, text = capture_output(lib.thumbnail, out, path, box[0], box[1])
        self.assertEqual((None, b""), (error, text), msg=path)
        self.addCleanup(free_if_filled, out)
        return out["mode"], bytearray(support.to_bytes(out["data"]))

    def assertWithinOne(self, want, got, name):
        self.assertEqual(len(want), len(got), msg=name)
        worst = max(abs(a - b) for a, b in zip(want, got))
        self.assertLessEqual(worst, 1, msg=name)

    def profile(self, tmp, name):
        path = tmp.join(name + ".icc")
        support.run_tool("write_icc_profile", name, path)
        with open(path, "rb") as f:
            return path, f.read()

    def test_jpeg_profiles(self):
        with support.TempDir() as tmp:
            colour = h.jpeg_bytes(tmp.path, 96, 64)
            grey = h.jpeg_bytes(tmp.path, 96, 64, grey=True)
            cases = [
                ("Adobe RGB", "adobe_rgb", colour, 1, None, "rgb"),
                ("Adobe RGB in 3 pieces out of order", "adobe_rgb", colour, 3, [2, 3, 1], "rgb"),
                ("Display P3", "display_p3", colour, 1, None, "rgb"),
                ("Generic RGB 1.8", "generic_rgb_18", colour, 2, None, "rgb"),
                ("grey dot gain", "grey_dot_gain_20", grey, 1, None, "grey"),
            ]
            for name, profile_name, data, pieces, order, layout in cases:
                profile_path, profile = self.profile(tmp, profile_name)
                bare = h.write_file(tmp.join("bare.jpg"), data)
                tagged = h.write_file(tmp.join("tagged.jpg"),
                                      data[:2] + app2_icc(profile, pieces, order) + data[2:])
                mode, before = self.thumb(bare)
                tagged_mode, got = self.thumb(tagged)
                self.assertEqual(mode, tagged_mode, msg=name)
                want = reference_colour(tmp.path, profile_path, layout, before)
                self.assertWithinOne(want, got, name)
                self.assertNotEqual(before, got, msg=name)

    def test_profiles_that_change_nothing(self):
        with support.TempDir() as tmp:
            data = h.jpeg_bytes(tmp.path, 96, 64)
            _, srgb = self.profile(tmp, "srgb")
            _, adobe = self.profile(tmp, "adobe_rgb")
            _, before = self.thumb(h.write_file(tmp.join("bare.jpg"), data))
            for name, segments in [
                    ("sRGB profile", app2_icc(srgb)),
                    ("refused profile", app2_icc(b"\0" * 300)),
                    ("a piece missing", app2_icc(adobe, 3, [1, 3])),
                    ("grey profile on colour", app2_icc(self.profile(tmp, "grey_dot_gain_20")[1]))]:
                path = h.write_file(tmp.join("t.jpg"), data[:2] + segments + data[2:])
                self.assertEqual(("RGB", before), self.thumb(path), msg=name)

    def test_cmyk_through_its_profile(self):
        with support.TempDir() as tmp:
            profile_path, profile = self.profile(tmp, "cmyk_print")
            path = tmp.join("cmyk.jpg")
            support.run_tool("make_jpeg", path, 96, 64, 4)
            with open(path, "rb") as f:
                data = f.read()
            tagged = h.write_file(tmp.join("tagged.jpg"), data[:2] + app2_icc(profile) + data[2:])
            # The CMYK samples the road converts: decoded at 1/4, resampled.
            d = {}
            support.capture_stdout(lib.load_jpeg, d, path, 24, 16)
            small = {}
            lib.resize_image(checks.image("RGBA", 24, 16, support.to_bytes(d["data"])), small,
                             20, 13, 1)
            samples = bytearray(support.to_bytes(small["data"]))
            lib.free_image(small)
            lib.free_image(d)
            want = reference_colour(tmp.path, profile_path, "cmyk-inverted", samples)
            mode, got = self.thumb(tagged, (20, 20))
            self.assertEqual("RGB", mode)
            self.assertWithinOne(want, got, "CMYK profile")

    def test_png_colour_chunks(self):
        w, hh = 30, 20
        pixels = bytearray(h.pattern_bytes(w * hh * 3, seed=5))
        with support.TempDir() as tmp:
            profile_path, profile = self.profile(tmp, "adobe_rgb")
            iccp = b"Adobe\0\0" + zlib_compress(profile)
            def gamma_ref(file_gamma):
                return bytearray(int(255 * srgb_encode((v / 255.0) ** (1 / file_gamma)) + 0.5)
                                 for v in range(256))

            gamma1, gamma045 = gamma_ref(1.0), gamma_ref(0.45455)
            gama = lambda g: (b"gAMA", struct.pack(">I", g))
            cases = [
                ("iCCP", [(b"iCCP", iccp)], lambda px: reference_colour(
                    tmp.path, profile_path, "rgb", px)),
                ("gAMA 1.0", [gama(100000)], lambda px: bytearray(gamma1[v] for v in px)),
                ("gAMA 0.45455", [gama(45455)], lambda px: bytearray(gamma045[v] for v in px)),
                ("sRGB chunk beside gAMA", [(b"sRGB", b"\0"), gama(100000)], lambda px: px),
            ]
            bare = h.write_file(tmp.join("bare.png"), h.png_bytes(w, hh, 8, 2, pixels=bytes(pixels)))
            for box in [(100, 100), (15, 15)]:
                _, before = self.thumb(bare, box)
                for name, chunks, reference in cases:
                    path = h.write_file(tmp.join("c.png"), h.png_bytes(
                        w, hh, 8, 2, pixels=bytes(pixels), before=chunks))
                    mode, got = self.thumb(path, box)
                    self.assertEqual("RGB", mode, msg=name)
                    self.assertWithinOne(reference(before), got, "%s %r" % (name, box))


def zlib_compress(data):
    import zlib
    return zlib.compress(data)


def fit(w, hh, box):
    """The size rule, as the README states it."""
    if w <= box[0] and hh <= box[1]:
        return w, hh
    if box[0] * hh <= box[1] * w:
        return box[0], max(1, (2 * hh * box[0] + w) // (2 * w))
    return max(1, (2 * w * box[1] + hh) // (2 * hh)), box[1]


def jpeg_small(path, stored, size):
    """The JPEG road's pixels before colour: load_jpeg at the largest
    reduction whose size (rounded up) covers `size`, then resize_image (four
    samples resampled as channels of their own)."""
    k = 1
    for denominator in (8, 4, 2):
        if (-(-stored[0] // denominator) >= size[0] and -(-stored[1] // denominator) >= size[1]):
            k = denominator
            break
    d = {}
    targets = (stored[0] // k, stored[1] // k) if k > 1 else (0, 0)
    support.capture_stdout(lib.load_jpeg, d, path, targets[0], targets[1])
    try:
        raw = support.to_bytes(d["data"])
        if (d["width"], d["height"]) == size:
            return bytearray(raw)
        mode = {1: "L", 3: "RGB", 4: "RGBA"}[len(raw) // (d["width"] * d["height"])]
        small = {}
        lib.resize_image(checks.image(mode, d["width"], d["height"], raw), small, size[0],
                         size[1], 1)
        out = bytearray(support.to_bytes(small["data"]))
        lib.free_image(small)
        return out
    finally:
        lib.free_image(d)


class ThumbnailFixturesTest(unittest.TestCase):
    """Every file of make_thumb_fixtures, read by its manifest: the mode, the
    upright picture by content, and the colour: exact where none is asked
    for or the CMYK formula applies, within one level of the reference
    conversion through the profile otherwise."""

    BOXES = [(100, 100), (24, 24)]

    def test_manifest(self):
        with support.TempDir() as tmp:
            support.run_tool("make_thumb_fixtures", tmp.path)
            with open(tmp.join("manifest.txt")) as f:
                rows = [line.split() for line in f if line.strip()]
            upright = {}
            for row in rows:
                name, kind, keys = row[0], row[1], dict(k.split("=", 1) for k in row[2:])
                if kind == "icc":
                    continue
                for box in self.BOXES:
                    self.check(tmp, name, kind, keys, box, upright)
            self.assertTrue(upright, "no orientation files in the manifest")

    def check(self, tmp, name, kind, keys, box, upright):
        label = "%s in %r" % (name, box)
        path = tmp.join(name)
        out = {}
        _, error, text = capture_output(lib.thumbnail, out, path, box[0], box[1])
        self.assertEqual((None, b""), (error, text), msg=label)
        got = bytearray(support.to_bytes(out["data"]))
        size = (out["width"], out["height"])
        mode = out["mode"]
        lib.free_image(out)
        self.assertEqual(keys["mode"], mode, msg=label)
        w, hh = [int(v) for v in keys["size"].split("x")]
        orientation = int(keys.get("orientation", "1"))
        stored_size = fit(w, hh, box) if orientation < 5 else fit(hh, w, box)[::-1]
        upright_size = stored_size if orientation < 5 else stored_size[::-1]
        self.assertEqual(upright_size, size, msg=label)
        if "upright" in keys and kind == "jpeg":
            # By content against the upright picture at the same size.
            ref = {}
            lib.thumbnail(ref, tmp.join(keys["upright"]), box[0], box[1])
            want = bytearray(support.to_bytes(ref["data"]))
            lib.free_image(ref)
            mean = sum(abs(a - b) for a, b in zip(got, want)) / float(len(got))
            self.assertLess(mean, 4, msg=label)
            upright[name] = mean
            return
        colour = keys.get("colour", "none")
        layout = keys.get("layout")
        if kind == "png":
            before = png_expected(path, box)[2]
        else:
            before = jpeg_small(path, (w, hh), stored_size)
        if colour == "formula" or (layout in ("cmyk", "cmyk-inverted") and colour == "none"):
            if layout == "cmyk":
                before = bytearray(255 - v for v in before)
            cmyk = {"data": checks.exact_data(bytes(before)), "width": size[0],
                    "height": size[1], "mode": "?", "color_space": 4}
            want = {}
            lib.convert_image(cmyk, want, "RGB")
            self.assertEqual(support.to_bytes(want["data"]), bytes(got), msg=label)
            lib.free_image(want)
        elif colour == "icc":
            ref_layout = {"L": "grey", "RGB": "rgb", "RGBA": "rgba"}[mode]
            if layout in ("cmyk", "cmyk-inverted"):
                ref_layout = layout
            want = reference_colour(tmp.path, tmp.join(keys["reference"]), ref_layout, before)
            self.assertEqual(len(want), len(got), msg=label)
            worst = max(abs(a - b) for a, b in zip(want, got))
            self.assertLessEqual(worst, 1, msg=label)
        else:
            self.assertEqual(bytes(before), bytes(got), msg=label)


class ThumbnailOutputTest(unittest.TestCase):

    def test_an_ordinary_image_dict(self):
        with support.TempDir() as tmp:
            path = h.write_file(tmp.join("a.jpg"), h.jpeg_bytes(tmp.path, 120, 80))
            out = {"keep": "me", "data": None}
            self.assertIsNone(lib.thumbnail(out, path, 30, 30))
            self.assertEqual({"keep": "me", "width": 30, "height": 20, "data_size": 1800,
                              "mode": "RGB"},
                             dict((k, v) for k, v in out.items() if k != "data"))
            self.assertIs(support.DATA_TYPE, type(out["data"]))
            small = {}
            lib.resize_image(out, small, 10, 10, 1)
            grey = {}
            lib.convert_image(out, grey, "L")
            lib.save_png(out, tmp.join("t.png"), [])
            back = {}
            lib.load_png(back, tmp.join("t.png"))
            self.assertEqual(support.to_bytes(out["data"]), support.to_bytes(back["data"]))
            for d in (small, grey, back, out):
                lib.free_image(d)
            lib.thumbnail(out, path, 10, 10)  # freed: filled again
            lib.free_image(out)

    def test_the_lock_is_released(self):
        with support.TempDir() as tmp:
            path = pngfiles.make(tmp.join("big.png"), 2, 8, "--size", "2000x1500")
            outs = []

            def thumb():
                out = {}
                lib.thumbnail(out, path, 64, 64)
                outs.append(out)

            released = any(support.runs_with_lock_released(thumb) for _ in range(3))
            for out in outs:
                lib.free_image(out)
            self.assertTrue(released)

    def test_corrupt_but_readable_files_are_quiet(self):
        with support.TempDir() as tmp:
            jpeg = h.jpeg_bytes(tmp.path, 64, 64)
            cut = h.write_file(tmp.join("cut.jpg"), jpeg[:len(jpeg) * 2 // 3])
            png = h.png_bytes(20, 20, 8, 2, before=[(b"tEXt", b"k\0v")])
            at = png.index(b"tEXt") + 6
            bad_crc = h.write_file(tmp.join("crc.png"), png[:at] + b"w" + png[at + 1:])
            for path in (cut, bad_crc):
                out = {}
                _, error, text = capture_output(lib.thumbnail, out, path, 16, 16)
                self.assertEqual((None, b""), (error, text), msg=path)
                lib.free_image(out)
                # The loader makes the same image of it.
                d = {}
                if path.endswith(".jpg"):
                    _, error, _ = capture_output(lib.load_jpeg, d, path, 0, 0)
                else:
                    _, error, _ = capture_output(lib.load_png, d, path)
                self.assertIsNone(error, msg=path)
                lib.free_image(d)


if __name__ == "__main__":
    unittest.main()
