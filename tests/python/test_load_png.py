"""load_png through the real module: the failure table, what each kind of file
yields, text chunks, and the shared conformance files."""
from __future__ import print_function

import glob
import os
import struct
import unittest
import zlib

import _brimsel_imagelib as lib
import pngfiles
import support

NOT_PNG = "File is not a PNG file"
SHORT = "File is not a PNG file (could not read 4 bytes)"
LIBPNG = "setjmp failed in load_png"

# PngSuite's broken files, and where each fails: the three with a wrong byte
# among the first four fail the loader's own signature test, the others in
# libpng.
BROKEN_SUITE = {
    "xc1n0g08": LIBPNG,  # colour type 1
    "xc9n2c08": LIBPNG,  # colour type 9
    "xcrn0g04": LIBPNG,  # CR added in the signature (after byte 4)
    "xcsn0g01": LIBPNG,  # IDAT checksum
    "xd0n2c08": LIBPNG,  # bit depth 0
    "xd3n2c08": LIBPNG,  # bit depth 3
    "xd9n2c08": LIBPNG,  # bit depth 99
    "xdtn0g01": LIBPNG,  # no IDAT
    "xhdn0g08": LIBPNG,  # IHDR checksum
    "xlfn0g04": LIBPNG,  # LF added in the signature (after byte 4)
    "xs1n0g01": NOT_PNG,  # byte 1 0x09 in place of 0x89
    "xs2n0g01": NOT_PNG,  # byte 2 'Q' in place of 'P'
    "xs4n0g01": NOT_PNG,  # byte 4 lower case
    "xs7n0g01": LIBPNG,  # byte 7 a space
}

# Each kind of file: make_png arguments, then color_type, channels, bit_depth, mode.
KINDS = [
    ("grey 1", (0, 1), (0, 1, 8, "L")),
    ("grey 2", (0, 2), (0, 1, 8, "L")),
    ("grey 4", (0, 4), (0, 1, 8, "L")),
    ("grey 1 tRNS", (0, 1, "--trns"), (4, 2, 8, "?")),
    ("grey 4 tRNS", (0, 4, "--trns"), (4, 2, 8, "?")),
    ("grey 8", (0, 8), (0, 1, 8, "L")),
    ("grey 8 tRNS", (0, 8, "--trns"), (4, 2, 8, "?")),
    ("grey 16", (0, 16), (0, 1, 16, "?")),
    ("grey 16 tRNS", (0, 16, "--trns"), (4, 2, 16, "?")),
    ("RGB 8", (2, 8), (2, 3, 8, "RGB")),
    ("RGB 8 tRNS", (2, 8, "--trns"), (6, 4, 8, "RGBA")),
    ("RGB 16", (2, 16), (2, 3, 16, "?")),
    ("RGB 16 tRNS", (2, 16, "--trns"), (6, 4, 16, "?")),
    ("palette 1", (3, 1), (2, 3, 8, "RGB")),
    ("palette 8", (3, 8), (2, 3, 8, "RGB")),
    ("palette 2 tRNS", (3, 2, "--trns"), (6, 4, 8, "RGBA")),
    ("palette 8 tRNS", (3, 8, "--trns"), (6, 4, 8, "RGBA")),
    ("grey+alpha 8", (4, 8), (4, 2, 8, "?")),
    ("grey+alpha 16", (4, 16), (4, 2, 16, "?")),
    ("RGBA 8", (6, 8), (6, 4, 8, "RGBA")),
    ("RGBA 16", (6, 16), (6, 4, 16, "?")),
]

LOADED_KEYS = set(["info", "width", "height", "color_type", "channels", "bit_depth", "data",
                   "data_size", "type", "mode"])


def prefilled():
    """A dict already holding keys of every kind, to show a failure leaves them."""
    return {"width": 3, "mode": "L", "info": {"k": "v"}, "other": [1]}


class LoadPngFailures(unittest.TestCase):

    def assert_fails(self, path, kind, message, msg=None):
        d = prefilled()
        before = support.snapshot(d)
        with self.assertRaises(kind) as cm:
            lib.load_png(d, path)
        self.assertEqual(message, str(cm.exception), msg=msg)
        self.assertIs(kind, type(cm.exception), msg=msg)
        self.assertEqual(before, support.snapshot(d), msg=msg)

    def test_argument_checks_come_before_the_file(self):
        for bad in ([], None, 7, ("a",)):
            with self.assertRaises(ValueError) as cm:
                lib.load_png(bad, "/no/such/file.png")
            self.assertEqual("not a valid image dict", str(cm.exception), msg=repr(bad))
        self.assertRaises(TypeError, lib.load_png, {})
        self.assertRaises(TypeError, lib.load_png, {}, 5)

    def test_failure_table(self):
        with support.TempDir() as tmp:
            good = pngfiles.make(tmp.join("good.png"), 2, 16)
            with open(good, "rb") as f:
                raw = f.read()
            idat = raw.index(b"IDAT")
            idat_length, = struct.unpack(">I", raw[idat - 4:idat])
            huge = (pngfiles.SIGNATURE + pngfiles.ihdr(100000, 100000, 8, 2) +
                    pngfiles.chunk(b"IDAT", zlib.compress(b"\0" * 3000)) +
                    pngfiles.chunk(b"IEND", b""))
            cases = [
                ("missing file", None, IOError, "Could not open file"),
                ("directory", b"", RuntimeError, SHORT),
                ("empty", b"", RuntimeError, SHORT),
                ("1 byte", raw[:1], RuntimeError, SHORT),
                ("2 bytes", raw[:2], RuntimeError, SHORT),
                ("3 bytes", raw[:3], RuntimeError, SHORT),
                ("JPEG bytes", b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01", RuntimeError, NOT_PNG),
                ("bytes 5 to 8 wrong", raw[:4] + b"XXXX" + raw[8:], RuntimeError, LIBPNG),
                ("cut inside IDAT", raw[:idat + 4 + idat_length // 2], RuntimeError, LIBPNG),
                ("huge header over tiny data", huge, RuntimeError, LIBPNG),
            ]
            for name, content, kind, message in cases:
                path = tmp.join(name.replace(" ", "_"))
                if name == "directory":
                    os.mkdir(path)
                elif content is not None:
                    with open(path, "wb") as f:
                        f.write(content)
                self.assert_fails(path, kind, message, msg=name)

    def test_a_real_jpeg_is_not_a_png(self):
        path = support.testdata("jpeg", "testorig.jpg")
        if path is None:
            self.skipTest("no jpeg test data")
        self.assert_fails(path, RuntimeError, NOT_PNG)

    def test_broken_pngsuite_files(self):
        folder = support.testdata("pngsuite")
        if folder is None:
            self.skipTest("no pngsuite")
        found = sorted(os.path.basename(p)[:-4] for p in glob.glob(os.path.join(folder, "x*.png")))
        self.assertEqual(sorted(BROKEN_SUITE), found)
        for name, message in sorted(BROKEN_SUITE.items()):
            self.assert_fails(os.path.join(folder, name + ".png"), RuntimeError, message, msg=name)


class LoadPngResults(unittest.TestCase):

    def load(self, path, msg=None):
        d = {}
        self.assertIsNone(lib.load_png(d, path), msg=msg)
        self.addCleanup(lib.free_image, d)
        return d

    def assert_consistent(self, d, path, msg):
        """The stored values against what the file's own bytes say."""
        width, height = pngfiles.header(path)[:2]
        color_type, channels, depth, mode, size = pngfiles.delivered(path)
        self.assertEqual(LOADED_KEYS, set(d), msg=msg)
        self.assertEqual((width, height, color_type, channels, depth, mode, size, "PNG"),
                         (d["width"], d["height"], d["color_type"], d["channels"],
                          d["bit_depth"], d["mode"], d["data_size"], d["type"]), msg=msg)
        self.assertIs(support.DATA_TYPE, type(d["data"]), msg=msg)
        self.assertEqual(size, len(d["data"]), msg=msg)
        for key in ("width", "height", "color_type", "channels", "bit_depth", "data_size"):
            self.assertIs(int, type(d[key]), msg="%s %s" % (msg, key))

    def test_each_kind_of_file(self):
        with support.TempDir() as tmp:
            for name, args, (color_type, channels, depth, mode) in KINDS:
                for interlace in ((), ("--interlace",)):
                    path = pngfiles.make(tmp.join("kind.png"), *(args + interlace))
                    label = name + " " + " ".join(interlace)
                    d = self.load(path, msg=label)
                    self.assertEqual((19, 11, color_type, channels, depth, mode, "PNG", {}),
                                     (d["width"], d["height"], d["color_type"], d["channels"],
                                      d["bit_depth"], d["mode"], d["type"], d["info"]),
                                     msg=label)
                    self.assertEqual(19 * 11 * channels * depth // 8, d["data_size"], msg=label)
                    self.assertEqual(d["data_size"], len(d["data"]), msg=label)
                    self.assert_consistent(d, path, label)

    def test_interlaced_and_plain_give_the_same_pixels(self):
        with support.TempDir() as tmp:
            for name, args, _ in KINDS:
                plain = self.load(pngfiles.make(tmp.join("p.png"), *args), msg=name)
                laced = self.load(pngfiles.make(tmp.join("i.png"), *(args + ("--interlace",))),
                                  msg=name)
                self.assertEqual(support.to_bytes(plain["data"]), support.to_bytes(laced["data"]),
                                 msg=name)

    def test_text_chunks(self):
        # Keywords and texts as the file holds them, and what "info" gives for
        # them: in 2.7 the same bytes; in Python 3 str, Latin-1 for keywords,
        # tEXt and zTXt, UTF-8 for iTXt with undecodable bytes as surrogates.
        T = pngfiles.as_info_text
        K = lambda key: T(b"tEXt", key)  # noqa: E731
        with support.TempDir() as tmp:
            cases = [
                ("no text", (), {}),
                ("before and after the image data",
                 ("--text", "before", "tEXt", "Title", "A title",
                  "--text", "before", "zTXt", "Comment", "squeezed",
                  "--text", "after", "iTXt", "Author", b"\xc3\xa9crit",
                  "--text", "after", "zTXt", "Late", "after IDAT"),
                 {"Title": "A title", "Comment": "squeezed", "Author": T(b"iTXt", b"\xc3\xa9crit"),
                  "Late": "after IDAT"}),
                ("the later of two equal keywords wins",
                 ("--text", "before", "tEXt", "Key", "first",
                  "--text", "before", "tEXt", "Other", "x",
                  "--text", "after", "zTXt", "Key", "second"),
                 {"Key": "second", "Other": "x"}),
                ("duplicates on one side", ("--text", "before", "tEXt", "K", "1",
                                            "--text", "before", "iTXt", "K", "2"), {"K": "2"}),
                ("an entry without text", ("--text", "after", "tEXt", "Blank", ""),
                 {"Blank": ""}),
                ("Latin-1 keywords and texts",
                 ("--text", "before", "tEXt", b"Gr\xfc\xdfe", b"caf\xe9 \xa9",
                  "--text", "after", "zTXt", b"\xc6sop", b"\xff\xfe\x80"),
                 {K(b"Gr\xfc\xdfe"): T(b"tEXt", b"caf\xe9 \xa9"),
                  K(b"\xc6sop"): T(b"zTXt", b"\xff\xfe\x80")}),
                ("iTXt beyond ASCII, and bytes that are not UTF-8",
                 ("--text", "before", "iTXt", "Euro", b"\xe2\x82\xac \xf0\x9f\x98\x80",
                  "--text", "after", "iTXt", "Raw", b"ok \xff\xc3 \xed\xa0\x80"),
                 {"Euro": T(b"iTXt", b"\xe2\x82\xac \xf0\x9f\x98\x80"),
                  "Raw": T(b"iTXt", b"ok \xff\xc3 \xed\xa0\x80")}),
            ]
            for name, options, info in cases:
                path = pngfiles.make(tmp.join("text.png"), 2, 8, *options)
                d = self.load(path, msg=name)
                self.assertEqual(info, d["info"], msg=name)
                self.assertEqual(pngfiles.info_of(path), d["info"], msg=name)
                for key, text in d["info"].items():
                    self.assertIs(str, type(key), msg=name)
                    self.assertIs(str, type(text), msg=name)

    def test_python3_texts_are_the_characters_png_defines(self):
        if not support.PY3:
            self.skipTest("2.7 gives the bytes themselves")
        with support.TempDir() as tmp:
            path = pngfiles.make(tmp.join("t.png"), 2, 8,
                                 "--text", "before", "tEXt", b"Gr\xfc\xdfe", b"caf\xe9",
                                 "--text", "after", "iTXt", "Euro", b"\xe2\x82\xac",
                                 "--text", "after", "iTXt", "Raw", b"a\xffb")
            info = self.load(path)["info"]
            self.assertEqual({"Gr\u00fc\u00dfe": "caf\u00e9", "Euro": "\u20ac",
                              "Raw": "a\udcffb"}, info)
            # surrogateescape gives the file's bytes back.
            self.assertEqual(b"a\xffb", info["Raw"].encode("utf-8", "surrogateescape"))

    def test_loading_into_a_filled_dict_overwrites_its_keys(self):
        with support.TempDir() as tmp:
            first = pngfiles.make(tmp.join("a.png"), 6, 8)
            second = pngfiles.make(tmp.join("b.png"), 0, 8, "--size", "4x2",
                                   "--text", "before", "tEXt", "k", "v")
            d = self.load(first)
            old = d["data"]
            lib.load_png(d, second)
            self.addCleanup(lib.free_image, {"data": old})
            self.assertEqual((4, 2, "L", 8, {"k": "v"}),
                             (d["width"], d["height"], d["mode"], d["data_size"], d["info"]))
            self.assertEqual(19 * 11 * 4, len(old))

    def test_subclass_of_dict_is_an_image_dict(self):
        class Image(dict):
            pass
        with support.TempDir() as tmp:
            d = Image()
            lib.load_png(d, pngfiles.make(tmp.join("a.png"), 2, 8))
            self.addCleanup(lib.free_image, d)
            self.assertEqual("RGB", d["mode"])

    def test_pngsuite(self):
        folder = support.testdata("pngsuite")
        if folder is None:
            self.skipTest("no pngsuite")
        paths = sorted(glob.glob(os.path.join(folder, "*.png")))
        loaded = 0
        for path in paths:
            name = os.path.basename(path)[:-4]
            if name in BROKEN_SUITE:
                continue
            d = self.load(path, msg=name)
            self.assert_consistent(d, path, name)
            self.assertEqual(pngfiles.info_of(path), d["info"], msg=name)
            loaded += 1
        self.assertEqual(len(paths) - len(BROKEN_SUITE), loaded)
        # Interlaced copies of the basic images give the same pixels.
        for plain in glob.glob(os.path.join(folder, "basn*.png")):
            laced = plain.replace("basn", "basi")
            self.assertEqual(support.to_bytes(self.load(plain)["data"]),
                             support.to_bytes(self.load(laced)["data"]), msg=os.path.basename(plain))

    def test_libpng_test_images(self):
        folder = support.testdata("libpng-testpngs")
        if folder is None:
            self.skipTest("no libpng test images")
        paths = sorted(glob.glob(os.path.join(folder, "*.png")) +
                       glob.glob(os.path.join(folder, "png-3", "*.png")))
        self.assertTrue(paths)
        for path in paths:
            name = os.path.relpath(path, folder)
            d = self.load(path, msg=name)
            self.assert_consistent(d, path, name)
            self.assertEqual(pngfiles.info_of(path), d["info"], msg=name)

    def test_palette_indices_beyond_the_palette_load(self):
        folder = support.testdata("libpng-testpngs", "badpal")
        if folder is None:
            self.skipTest("no libpng test images")
        for path in sorted(glob.glob(os.path.join(folder, "*.png"))):
            name = os.path.basename(path)
            self.assert_consistent(self.load(path, msg=name), path, name)

    # What each of libpng's crasher files gives: the width, height, mode and
    # pixel bytes of the one that loads (libpng only warns about its empty
    # ancillary chunks); the others fail with libpng's error and leave the
    # dict as it was.
    CRASHERS_THAT_LOAD = {"empty_ancillary_chunks.png": (1, 1, "RGB", 3)}
    CRASHERS_THAT_FAIL = [
        "bad_iCCP.png", "badadler.png", "badcrc.png", "huge_IDAT.png", "huge_bKGD_chunk.png",
        "huge_cHRM_chunk.png", "huge_eXIf_chunk.png", "huge_gAMA_chunk.png",
        "huge_hIST_chunk.png", "huge_iCCP_chunk.png", "huge_iTXt_chunk.png",
        "huge_juNK_unsafe_to_copy.png", "huge_juNk_safe_to_copy.png", "huge_pCAL_chunk.png",
        "huge_pHYs_chunk.png", "huge_sCAL_chunk.png", "huge_sPLT_chunk.png",
        "huge_sRGB_chunk.png", "huge_sTER_chunk.png", "huge_tEXt_chunk.png",
        "huge_tIME_chunk.png", "huge_zTXt_chunk.png",
    ]

    def test_crashers_give_their_expected_outcome(self):
        folder = support.testdata("libpng-testpngs", "crashers")
        if folder is None:
            self.skipTest("no libpng test images")
        names = sorted(os.path.basename(p) for p in glob.glob(os.path.join(folder, "*.png")))
        self.assertEqual(sorted(self.CRASHERS_THAT_FAIL + list(self.CRASHERS_THAT_LOAD)), names)
        for name in names:
            d = prefilled()
            before = support.snapshot(d)
            expected = self.CRASHERS_THAT_LOAD.get(name)
            if expected is None:
                with self.assertRaises(RuntimeError, msg=name) as cm:
                    lib.load_png(d, os.path.join(folder, name))
                self.assertEqual(LIBPNG, str(cm.exception), msg=name)
                self.assertEqual(before, support.snapshot(d), msg=name)
            else:
                lib.load_png(d, os.path.join(folder, name))
                self.addCleanup(lib.free_image, d)
                self.assertEqual(expected, (d["width"], d["height"], d["mode"], len(d["data"])),
                                 msg=name)

    def test_text_after_the_image_data(self):
        folder = support.testdata("png-extra")
        if folder is None:
            self.skipTest("no png-extra")
        for path in sorted(glob.glob(os.path.join(folder, "*.png"))):
            name = os.path.basename(path)
            after = []
            seen_idat = False
            for kind, _ in pngfiles.chunks(path):
                seen_idat = seen_idat or kind == b"IDAT"
                if seen_idat and kind in (b"tEXt", b"zTXt", b"iTXt"):
                    after.append(kind)
            self.assertTrue(after, msg=name + " has no text after IDAT")
            d = self.load(path, msg=name)
            self.assert_consistent(d, path, name)
            self.assertEqual(pngfiles.info_of(path), d["info"], msg=name)
        d = self.load(os.path.join(folder, "sbit-rgb.png"))
        self.assertIn("A zTXt chunk after the image data.", d["info"].values())


if __name__ == "__main__":
    unittest.main()
