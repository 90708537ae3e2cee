"""GIF and BMP through the real module: load_image gives ImageMagick's pixels
(the GIF's first frame on a transparent screen), thumbnail is load_image's
premultiplied resize, the buffer forms read the same, and damaged or hostile
files raise the format's error or "image too large"."""
from __future__ import print_function

import os
import struct
import subprocess
import unittest

import support
import test_load_image as li
from support import lib


def have_magick():
    try:
        with open(os.devnull, "w") as null:
            return subprocess.call(["convert", "-version"], stdout=null, stderr=null) == 0
    except OSError:
        return False


def magick(*args):
    with open(os.devnull, "w") as null:
        subprocess.check_call(["convert"] + list(args), stderr=null)


def magick_pixels(path, mode):
    """ImageMagick's first image of the file, on a transparent screen."""
    out = subprocess.check_output(["convert", path + "[0]", "-background", "none", "-flatten",
                                   "-depth", "8", mode.lower() + ":-"])
    return clear_transparent(out) if mode == "RGBA" else out


def clear_transparent(px):
    """Fully transparent pixels as 0, 0, 0, 0: their colour is nobody's."""
    px = bytearray(px)
    for i in range(0, len(px), 4):
        if px[i + 3] == 0:
            px[i:i + 3] = b"\0\0\0"
    return bytes(px)


def top_down_bmp(w, hh):
    """A 24-bit bitmap stored top row first (a negative height), which
    ImageMagick does not write: (file bytes, its RGB pixels)."""
    stride = (w * 3 + 3) & ~3
    rows, rgb = b"", b""
    for y in range(hh):
        row = b""
        for x in range(w):
            r, g, b = (x * 255 // (w - 1), y * 255 // (hh - 1), (x * y * 7) & 255)
            row += struct.pack("BBB", b, g, r)
            rgb += struct.pack("BBB", r, g, b)
        rows += row + b"\0" * (stride - len(row))
    header = struct.pack("<IiiHHIIiiII", 40, w, -hh, 1, 24, 0, len(rows), 0, 0, 0, 0)
    return b"BM" + struct.pack("<IHHI", 54 + len(rows), 0, 0, 54) + header + rows, rgb


@unittest.skipUnless(have_magick(), "ImageMagick's convert is not installed")
class GifBmpTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir().__enter__()
        t = cls.tmp.join
        magick("-size", "61x43", "gradient:orange-navy", "-swirl", "120", t("src.png"))
        magick(t("src.png"), "-alpha", "set", "-channel", "A", "-fx", "i>j?1:0", "+channel",
               t("cut.png"))
        magick("-size", "61x43", "gradient:green-white", t("other.png"))
        cls.files = [
            # name, convert's arguments, mode
            ("plain.gif", [t("src.png"), "-colors", "256"], "RGB"),
            ("interlaced.gif", [t("src.png"), "-colors", "100", "-interlace", "GIF"], "RGB"),
            ("transparent.gif", [t("cut.png"), "-colors", "64", "-interlace", "GIF"], "RGBA"),
            ("animated.gif", ["-delay", "10", t("src.png"), "-colors", "50", t("other.png"),
                              "-colors", "20"], "RGB"),
            ("small-frame.gif", ["-size", "20x9", "xc:red", "-page", "61x43+13+21"], "RGBA"),
            ("v3.bmp", [t("src.png"), "BMP3:"], "RGB"),
            ("v3-8bit.bmp", [t("src.png"), "-colors", "200", "BMP3:"], "RGB"),
            ("v3-rle8.bmp", [t("src.png"), "-colors", "90", "-compress", "RLE", "BMP3:"], "RGB"),
            ("v5-565.bmp", [t("src.png"), "-define", "bmp:subtype=RGB565", "BMP:"], "RGB"),
            ("v5-alpha.bmp", [t("cut.png"), "BMP:"], "RGBA"),
        ]
        for name, args, _ in cls.files:
            if args[-1].endswith(":"):
                magick(*(args[:-1] + [args[-1] + t(name)]))
            else:
                magick(*(args + [t(name)]))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def test_load_image_gives_imagemagicks_pixels(self):
        for name, _, mode in self.files:
            path = self.tmp.join(name)
            got_mode, w, hh, fmt, px = li.loaded(lib.load_image, path)
            self.assertEqual((mode, name[-3:]), (got_mode, fmt), msg=name)
            want = magick_pixels(path, mode)
            self.assertEqual(len(want), w * hh * len(mode), msg=name)
            self.assertEqual(want, clear_transparent(px) if mode == "RGBA" else px, msg=name)
            # From memory: the same bytes.
            self.assertEqual((got_mode, w, hh, fmt, px),
                             li.loaded(lib.load_image_buffer, li.read(path)), msg=name)

    def test_a_top_down_bitmap(self):
        data, rgb = top_down_bmp(23, 11)
        path = self.tmp.join("top-down.bmp")
        with open(path, "wb") as f:
            f.write(data)
        self.assertEqual(("RGB", 23, 11, "bmp", rgb), li.loaded(lib.load_image, path))
        self.assertEqual(rgb, magick_pixels(path, "RGB"))

    def test_thumbnail_is_the_premultiplied_resize_of_load_image(self):
        for name, _, mode in self.files:
            path = self.tmp.join(name)
            _, w, hh, _, px = li.loaded(lib.load_image, path)
            for box in [(20, 20), (60, 7), (9, 40)]:
                tmode, tw, th, _, tpx = li.loaded(lib.thumbnail, path, box[0], box[1])
                self.assertEqual(mode, tmode, msg=name)
                self.assertEqual(li.premultiplied_resize(mode, w, hh, px, (tw, th)), tpx,
                                 msg="%s in %r" % (name, box))
                self.assertEqual((tmode, tw, th, None, tpx),
                                 li.loaded(lib.thumbnail_buffer, li.read(path), box[0], box[1]),
                                 msg="%s in %r" % (name, box))

    def test_damaged_and_hostile_files(self):
        gif = li.read(self.tmp.join("plain.gif"))
        bmp = li.read(self.tmp.join("v3.bmp"))
        rle = li.read(self.tmp.join("v3-rle8.bmp"))
        # 65535 x 65535 screen around the frame, in a file of a few KiB.
        huge_screen = gif[:6] + struct.pack("<HH", 65535, 65535) + gif[10:]
        # An RLE bitmap whose data stops in its first row.
        rle_offset = struct.unpack("<I", rle[10:14])[0]
        rows = [
            ("GIF cut short", gif[:len(gif) // 2], RuntimeError,
             "GIF error: Failed to read from given file"),
            ("GIF without its table", gif[:13], RuntimeError,
             "GIF error: No screen descriptor detected"),
            ("huge GIF screen", huge_screen, ValueError, "image too large"),
            ("BMP cut short", bmp[:len(bmp) - 100], RuntimeError, "BMP error: pixel data cut short"),
            ("BMP header only", bmp[:30], RuntimeError, "BMP error: info header cut short"),
            ("RLE cut short", rle[:rle_offset + 3], RuntimeError, "BMP error: RLE data cut short"),
            ("BMP of 7 bits", bmp[:28] + b"\x07\x00" + bmp[30:], RuntimeError,
             "BMP error: unsupported bit depth"),
        ]
        for name, data, kind, message in rows:
            path = self.tmp.join("bad")
            with open(path, "wb") as f:
                f.write(data)
            for fn, args in [(lib.load_image, (path,)), (lib.thumbnail, (path, 30, 30)),
                             (lib.load_image_buffer, (data,))]:
                d = {}
                with self.assertRaises(kind, msg=name) as cm:
                    fn(d, *args)
                self.assertEqual(message, str(cm.exception), msg=name)
                self.assertEqual({}, d, msg=name)

    def test_the_format_constants(self):
        self.assertEqual(("gif", "bmp"), (lib.FORMAT_GIF, lib.FORMAT_BMP))


if __name__ == "__main__":
    unittest.main()
