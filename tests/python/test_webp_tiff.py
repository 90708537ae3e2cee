"""WebP and TIFF through load_image, thumbnail and their buffer forms: the
pixels of the formats' reference decoders (dwebp, tiff2rgba: the same
libraries, so exactly), turned upright by their orientation, the thumbnail
as load_image's premultiplied resize (except where WebP's scaler reduces),
and their failures."""
from __future__ import print_function

import os
import struct
import subprocess
import unittest

import support
from support import lib
import test_load_image as tli
import test_thumbnail as tt

TOOLS = ("cwebp", "dwebp", "webpmux", "img2webp", "tiff2rgba", "tiffset", "convert")


def have_tools():
    with open(os.devnull, "w") as null:
        for t in TOOLS:
            if subprocess.call(["sh", "-c", "command -v " + t], stdout=null, stderr=null) != 0:
                return False
    return True


def run(*cmd):
    with open(os.devnull, "w") as null:
        subprocess.check_call(list(cmd), stdout=null, stderr=null)


def scene(w, hh, channels, seed=0):
    out = bytearray()
    for y in range(hh):
        for x in range(w):
            px = [x * 255 // (w - 1), y * 255 // (hh - 1), 220 if (x // 4 + y // 4 + seed) & 1 else 30]
            if channels == 4:
                px.append((x * 7 + y * 3 + seed * 50) & 255)
            out.extend(px[:channels])
    return bytes(out)


def write_pam(path, w, hh, channels, px):
    tuple_type = {1: "GRAYSCALE", 3: "RGB", 4: "RGB_ALPHA"}[channels]
    with open(path, "wb") as f:
        f.write(("P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n"
                 % (w, hh, channels, tuple_type)).encode("ascii"))
        f.write(px)
    return path


def read_pam(path):
    """(width, height, depth, pixels) of a P7 file as dwebp writes it."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in data[:end].split(b"\n")[1:-2])
    w, hh, depth = int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]), int(fields[b"DEPTH"])
    return w, hh, depth, data[end:end + w * hh * depth]


def dwebp(tmp, path, channels):
    out = tmp.join("ref.pam")
    run("dwebp", "-pam", "-o", out, path)
    w, hh, depth, px = read_pam(out)
    if channels == 3:
        px = b"".join(px[i:i + 3] for i in range(0, len(px), 4))
    return w, hh, px


def tiff2rgb(tmp, path):
    """tiff2rgba's opaque RGB pixels, read back through ImageMagick's raw writer."""
    ref = tmp.join("ref.tif")
    run("tiff2rgba", "-n", "-c", "none", path, ref)
    return subprocess.check_output(["convert", ref, "-depth", "8", "rgb:-"])


def grey_of(rgb):
    return bytes(bytearray(rgb)[0::3])


def exif_orientation(orientation):
    """A little-endian EXIF payload (TIFF header first) with one Orientation."""
    return b"II*\0" + struct.pack("<IH", 8, 1) + struct.pack("<HHIHH", 274, 3, 1, orientation, 0) + \
        struct.pack("<I", 0)


def profile(tmp, name):
    path = tmp.join(name + ".icc")
    support.run_tool("write_icc_profile", name, path)
    return path


def icc_reference(tmp, icc, layout, px):
    """The pixels converted to sRGB by the suites' own Little CMS reference."""
    raw_in, raw_out = tmp.join("in.raw"), tmp.join("out.raw")
    with open(raw_in, "wb") as f:
        f.write(px)
    support.run_tool("icc_reference", icc, layout, raw_in, raw_out)
    return tli.read(raw_out)


def assert_within_one(case, want, got, msg):
    case.assertEqual(len(want), len(got), msg=msg)
    worst = max(abs(a - b) for a, b in zip(bytearray(want), bytearray(got)))
    case.assertLessEqual(worst, 1, msg=msg)


@unittest.skipUnless(have_tools(), "libwebp's tools, libtiff-tools and ImageMagick are needed")
class WebpTest(unittest.TestCase):

    def encode(self, tmp, name, w, hh, channels, options):
        src = write_pam(tmp.join(name + ".pam"), w, hh, channels, scene(w, hh, channels))
        out = tmp.join(name + ".webp")
        run(*(["cwebp"] + options.split() + [src, "-o", out]))
        return out

    def test_load_image_is_dwebps_decode(self):
        with support.TempDir() as tmp:
            for name, channels, options in [("lossy", 3, "-q 80"), ("lossy-alpha", 4, "-q 70"),
                                            ("lossless", 3, "-lossless"),
                                            ("lossless-alpha", 4, "-lossless -exact")]:
                path = self.encode(tmp, name, 53, 31, channels, options)
                w, hh, px = dwebp(tmp, path, channels)
                want = ("RGBA" if channels == 4 else "RGB", w, hh, "webp", px)
                self.assertEqual(want, tli.loaded(lib.load_image, path), msg=name)
                self.assertEqual(want, tli.loaded(lib.load_image_buffer, tli.read(path)), msg=name)
                self.assertEqual("webp", lib.FORMAT_WEBP)

    def test_the_first_frame_of_an_animation(self):
        with support.TempDir() as tmp:
            a = write_pam(tmp.join("a.pam"), 30, 20, 3, scene(30, 20, 3, 1))
            b = write_pam(tmp.join("b.pam"), 30, 20, 3, scene(30, 20, 3, 2))
            anim = tmp.join("anim.webp")
            run("img2webp", "-lossless", a, b, "-o", anim)
            self.assertEqual(("RGB", 30, 20, "webp", scene(30, 20, 3, 1)), tli.loaded(lib.load_image, anim))

    def test_an_adobe_rgb_profile_converts_to_srgb(self):
        with support.TempDir() as tmp:
            plain = self.encode(tmp, "plain", 24, 14, 3, "-lossless")
            path = tmp.join("adobe.webp")
            icc = profile(tmp, "adobe_rgb")
            run("webpmux", "-set", "icc", icc, plain, "-o", path)
            mode, w, hh, _, px = tli.loaded(lib.load_image, path)
            self.assertEqual(("RGB", 24, 14), (mode, w, hh))
            self.assertNotEqual(scene(24, 14, 3), px)
            assert_within_one(self, icc_reference(tmp, icc, "rgb", scene(24, 14, 3)), px, "adobe")

    def test_exif_orientation_turns_it_upright(self):
        with support.TempDir() as tmp:
            plain = self.encode(tmp, "plain", 24, 14, 3, "-lossless")
            _, _, stored = dwebp(tmp, plain, 3)
            for orientation in range(1, 9):
                with open(tmp.join("exif.bin"), "wb") as f:
                    f.write(exif_orientation(orientation))
                path = tmp.join("turned.webp")
                run("webpmux", "-set", "exif", tmp.join("exif.bin"), plain, "-o", path)
                mode, w, hh, fmt, px = tli.loaded(lib.load_image, path)
                self.assertEqual((14, 24) if orientation >= 5 else (24, 14), (w, hh), msg=orientation)
                back, bw, bh = tt.turn(bytearray(px), w, hh, 3, orientation)
                self.assertEqual((24, 14, stored), (bw, bh, bytes(back)), msg=orientation)

    def test_thumbnail_is_the_premultiplied_resize_unless_the_scaler_reduces(self):
        with support.TempDir() as tmp:
            for name, channels in [("rgb", 3), ("rgba", 4)]:
                path = self.encode(tmp, name, 61, 40, channels, "-q 75")
                mode, w, hh, _, px = tli.loaded(lib.load_image, path)
                # Boxes above half the size: no reduction.
                for box in [(40, 40), (61, 21), (35, 39)]:
                    got = tli.loaded(lib.thumbnail, path, box[0], box[1])
                    self.assertEqual(tli.premultiplied_resize(mode, w, hh, px, got[1:3]), got[4],
                                     msg="%s in %r" % (name, box))
                    self.assertEqual(got, tli.loaded(lib.thumbnail_buffer, tli.read(path), box[0], box[1]))
                # A box of a quarter: decoded by libwebp's scaler at 16 x 10,
                # then resized; the size is the thumbnail's all the same.
                got = tli.loaded(lib.thumbnail, path, 15, 15)
                self.assertEqual((mode, 15, 10), got[:3])

    def test_failures(self):
        with support.TempDir() as tmp:
            good = tli.read(self.encode(tmp, "good", 40, 30, 3, "-lossless"))
            cut = good[:len(good) - 30]
            damaged = bytearray(good)
            damaged[len(good) // 2] ^= 0xFF
            # A 16383 x 16383 lossless frame claimed by a few dozen bytes.
            bits = (16382 | (16382 << 14))
            claim = bytearray(good)
            claim[21:25] = struct.pack("<I", bits | (struct.unpack("<I", bytes(claim[21:25]))[0] & 0xF0000000))
            for name, data, kind, message in [
                    ("cut", cut, RuntimeError, "WebP error: truncated file"),
                    ("damaged", bytes(damaged), RuntimeError, "WebP error: bitstream error"),
                    ("canvas out of proportion", bytes(claim), ValueError, "image too large")]:
                path = tmp.join(name + ".webp")
                with open(path, "wb") as f:
                    f.write(data)
                for fn, arg in [(lib.load_image, path), (lib.load_image_buffer, data)]:
                    _, error, text = support.capture_stdout(fn, {}, arg)
                    self.assertEqual((kind, message, ""), (type(error), str(error), text), msg=name)


@unittest.skipUnless(have_tools(), "libwebp's tools, libtiff-tools and ImageMagick are needed")
class TiffTest(unittest.TestCase):

    def make(self, tmp, name, options, channels=3, w=45, hh=29):
        src = write_pam(tmp.join(name + ".pam"), w, hh, channels, scene(w, hh, channels))
        out = tmp.join(name + ".tif")
        run(*(["convert", src] + options.split() + [out]))
        return out

    def test_load_image_is_tiff2rgbas_decode(self):
        with support.TempDir() as tmp:
            for name, options, mode in [
                    ("rgb-none", "-compress none", "RGB"),
                    ("rgb-lzw", "-compress lzw", "RGB"),
                    ("rgb-zip-tiled", "-compress zip -define tiff:tile-geometry=16x16", "RGB"),
                    ("rgb16", "-depth 16 -compress lzw", "RGB"),
                    ("grey", "-colorspace gray -compress lzw", "L"),
                    ("palette", "-type palette -compress lzw", "RGB"),
                    ("bilevel-g4", "-monochrome -compress group4", "L"),
                    ("jpeg", "-compress jpeg -quality 85", "RGB"),
                    ("planes", "-interlace plane -compress lzw", "RGB")]:
                path = self.make(tmp, name, options)
                ref = tiff2rgb(tmp, path)
                want = (mode, 45, 29, "tiff", grey_of(ref) if mode == "L" else ref)
                self.assertEqual(want, tli.loaded(lib.load_image, path), msg=name)
                self.assertEqual(want, tli.loaded(lib.load_image_buffer, tli.read(path)), msg=name)
            self.assertEqual("tiff", lib.FORMAT_TIFF)

    def test_profiles_and_cmyk(self):
        # Adobe RGB and a print CMYK profile through the colour core, within
        # one level of the suites' Little CMS reference; CMYK without a
        # profile within one level of libtiff's own formula (tiff2rgba).
        with support.TempDir() as tmp:
            adobe, cmyk = profile(tmp, "adobe_rgb"), profile(tmp, "cmyk_print")
            # ImageMagick assigns a profile to pixels that have none.
            rgb = self.make(tmp, "rgb", "-profile %s -compress lzw" % adobe)
            got = tli.loaded(lib.load_image, rgb)
            self.assertEqual(("RGB", 45, 29), got[:3])
            assert_within_one(self, icc_reference(tmp, adobe, "rgb", scene(45, 29, 3)), got[4], "adobe")
            plain = self.make(tmp, "cmyk", "-colorspace cmyk -compress lzw")
            inks = subprocess.check_output(["convert", plain, "-depth", "8", "cmyk:-"])
            got = tli.loaded(lib.load_image, plain)
            self.assertEqual(("RGB", 45, 29), got[:3])
            assert_within_one(self, tiff2rgb(tmp, plain), got[4], "cmyk")
            tagged = self.make(tmp, "cmyk-icc", "-colorspace cmyk -profile %s -compress lzw" % cmyk)
            self.assertEqual(inks, subprocess.check_output(["convert", tagged, "-depth", "8", "cmyk:-"]))
            got = tli.loaded(lib.load_image, tagged)
            assert_within_one(self, icc_reference(tmp, cmyk, "cmyk", inks), got[4], "cmyk with a profile")

    def test_alpha_is_straight(self):
        with support.TempDir() as tmp:
            px = scene(33, 21, 4)
            path = self.make(tmp, "rgba", "-compress lzw", 4, 33, 21)
            mode, w, hh, _, got = tli.loaded(lib.load_image, path)
            self.assertEqual(("RGBA", 33, 21), (mode, w, hh))
            # ImageMagick writes unassociated alpha: the samples as given.
            self.assertEqual(px, got)

    def test_every_orientation_by_content(self):
        with support.TempDir() as tmp:
            plain = self.make(tmp, "plain", "-compress lzw", 3, 19, 11)
            stored = tli.loaded(lib.load_image, plain)[4]
            for orientation in range(1, 9):
                path = tmp.join("o%d.tif" % orientation)
                with open(path, "wb") as f:
                    f.write(tli.read(plain))
                run("tiffset", "-s", "274", str(orientation), path)
                mode, w, hh, _, px = tli.loaded(lib.load_image, path)
                self.assertEqual((11, 19) if orientation >= 5 else (19, 11), (w, hh), msg=orientation)
                back, bw, bh = tt.turn(bytearray(px), w, hh, 3, orientation)
                self.assertEqual((19, 11, stored), (bw, bh, bytes(back)), msg=orientation)

    def test_thumbnail_is_the_premultiplied_resize(self):
        with support.TempDir() as tmp:
            for name, options, channels in [("rgb", "-compress lzw", 3), ("rgba", "-compress zip", 4),
                                            ("grey16", "-colorspace gray -depth 16", 3)]:
                path = self.make(tmp, name, options, channels, 50, 37)
                mode, w, hh, _, px = tli.loaded(lib.load_image, path)
                for box in [(20, 20), (49, 5), (7, 31)]:
                    got = tli.loaded(lib.thumbnail, path, box[0], box[1])
                    self.assertEqual(tli.premultiplied_resize(mode, w, hh, px, got[1:3]), got[4],
                                     msg="%s in %r" % (name, box))
                    self.assertEqual(got, tli.loaded(lib.thumbnail_buffer, tli.read(path), box[0], box[1]))

    def test_failures(self):
        with support.TempDir() as tmp:
            good = tli.read(self.make(tmp, "good", "-compress lzw"))
            # A classic TIFF header pointing to a directory past the end.
            no_dir = b"II*\0" + struct.pack("<I", 4096)
            # One grey strip claiming 60000 x 60000 pixels.
            entries = [(256, 4, 1, 60000), (257, 4, 1, 60000), (258, 3, 1, 8), (259, 3, 1, 1),
                       (262, 3, 1, 1), (273, 4, 1, 8), (277, 3, 1, 1), (278, 4, 1, 60000),
                       (279, 4, 1, 16)]
            claim = b"II*\0" + struct.pack("<I", 24) + b"\0" * 16 + struct.pack("<H", len(entries))
            for tag, kind, count, value in entries:
                claim += struct.pack("<HHI", tag, kind, count) + (
                    struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value))
            claim += struct.pack("<I", 0)
            for name, data, kind, prefix in [
                    ("cut", good[:len(good) // 3], RuntimeError, "TIFF error: "),
                    ("no directory", no_dir, RuntimeError, "TIFF error: "),
                    ("page out of proportion", claim, ValueError, "image too large")]:
                path = tmp.join(name + ".tif")
                with open(path, "wb") as f:
                    f.write(data)
                for fn, arg in [(lib.load_image, path), (lib.load_image_buffer, data)]:
                    _, error, text = support.capture_stdout(fn, {}, arg)
                    self.assertEqual((kind, ""), (type(error), text), msg=name)
                    self.assertTrue(str(error).startswith(prefix), msg="%s: %s" % (name, error))


if __name__ == "__main__":
    unittest.main()
