# -*- coding: utf-8 -*-
"""Non-ASCII paths in every method that takes one: a unicode path under 2.7
is encoded with the file system's encoding, as 2.7's open() encodes it; a
str path (2.7) or bytes path (3) goes byte for byte; Python 3 takes str,
bytes and os.PathLike, an undecodable byte name through surrogateescape."""
from __future__ import print_function

import os
import subprocess
import sys
import unittest

import _brimsel_imagelib as lib
import support

PY3 = support.PY3
NAMES = [
    ("Latin-1", u"caf\xe9"),
    ("CJK", u"\u5199\u771f"),
    ("emoji", u"\U0001F600"),
]
FS_ENCODING = sys.getfilesystemencoding()


def fs_bytes(name):
    """The name as the file system stores it, or None when its encoding
    cannot hold it (2.7 under the C locale)."""
    try:
        return name.encode(FS_ENCODING)
    except UnicodeEncodeError:
        return None


def image():
    data = bytearray((i * 7) & 0xFF for i in range(6 * 4 * 3))
    return {"width": 6, "height": 4, "mode": "RGB", "data": support.data_view(data)}


def quiet(fn, *args):
    """Calls fn with stdout captured (load_jpeg prints); re-raises its error."""
    result, error, _ = support.capture_stdout(fn, *args)
    if error is not None:
        raise error
    return result


class Paths(unittest.TestCase):

    def fixtures(self, tmp, stem):
        """A JPEG and a PNG at the byte names stem + b".jpg" / b".png" (bytes)."""
        jpeg, png = tmp.join("plain.jpg"), tmp.join("plain.png")
        support.run_tool("make_jpeg", jpeg, 8, 6, 3)
        lib.save_png(image(), png, [])
        root = tmp.path.encode(FS_ENCODING) if PY3 else tmp.path
        named = (os.path.join(root, stem + b".jpg"), os.path.join(root, stem + b".png"))
        os.rename(jpeg.encode(FS_ENCODING) if PY3 else jpeg, named[0])
        os.rename(png.encode(FS_ENCODING) if PY3 else png, named[1])
        return named

    def every_method(self, jpeg, png, out, label):
        """Each method with these path values works as with an ASCII path."""
        d = {}
        quiet(lib.load_jpeg, d, jpeg, 0, 0)
        self.assertEqual((8, 6), (d["width"], d["height"]), msg=label)
        d = {}
        lib.load_png(d, png)
        self.assertEqual((6, 4), (d["width"], d["height"]), msg=label)
        for path in (jpeg, png):
            t = {}
            lib.thumbnail(t, path, 3, 3)
            self.assertEqual(3, t["width"], msg=label)
            w = {}
            lib.load_image(w, path)
            self.assertIn(w["format"], ("jpeg", "png"), msg=label)
        lib.save_png(image(), out, [("tEXt", "k", "v")])

    def test_unicode_names(self):
        for label, name in NAMES:
            stem = fs_bytes(name)
            with support.TempDir() as tmp:
                if stem is None:
                    # 2.7 under an ASCII locale: open() itself cannot encode the
                    # name, and the methods fail as it does.
                    with self.assertRaises(UnicodeEncodeError, msg=label):
                        open(os.path.join(tmp.path, name), "wb")
                    with self.assertRaises(UnicodeEncodeError, msg=label):
                        lib.save_png(image(), os.path.join(tmp.path, name), [])
                    continue
                jpeg, png = self.fixtures(tmp, stem)
                text_dir = tmp.path if PY3 else tmp.path.decode(FS_ENCODING)
                as_text = lambda b: os.path.join(text_dir, os.path.basename(b).decode(FS_ENCODING))
                out_stem = stem + b"-out.png"
                out = os.path.join(text_dir, (name + u"-out.png"))
                self.every_method(as_text(jpeg), as_text(png), out, label + ", text")
                with open(os.path.join(tmp.path.encode(FS_ENCODING) if PY3 else tmp.path,
                                       out_stem), "rb") as f:
                    saved = f.read()
                plain = tmp.join("plain-out.png")
                lib.save_png(image(), plain, [("tEXt", "k", "v")])
                with open(plain, "rb") as f:
                    self.assertEqual(f.read(), saved, msg=label)
                # The encoded form (2.7 str, 3 bytes) goes byte for byte.
                self.every_method(jpeg, png, jpeg[:-4] + b"-bytes.png", label + ", bytes")
                if PY3:
                    import pathlib
                    self.every_method(pathlib.Path(as_text(jpeg)), pathlib.Path(as_text(png)),
                                      pathlib.Path(out), label + ", PathLike")

    def test_undecodable_byte_names(self):
        # A name that is no valid UTF-8: bytes as they are; under 3 also the
        # str that os.fsdecode makes of it (surrogateescape), as open() takes.
        with support.TempDir() as tmp:
            jpeg, png = self.fixtures(tmp, b"\xff\xfe-raw")
            self.every_method(jpeg, png, jpeg[:-4] + b"-out.png", "bytes")
            self.assertIn(b"\xff\xfe-raw-out.png", os.listdir(os.path.dirname(jpeg)))
            if PY3:
                self.every_method(os.fsdecode(jpeg), os.fsdecode(png),
                                  os.fsdecode(jpeg[:-4] + b"-text.png"), "surrogateescape")
                self.assertIn(b"\xff\xfe-raw-text.png", os.listdir(os.path.dirname(jpeg)))

    def test_refusals_keep_the_parsers_messages(self):
        # Not a path: the parser's own refusal, word for word as before
        # (2.7's "s", Python 3's file-system converter).
        if PY3:
            cases = [
                ("an int", 5, TypeError, "expected str, bytes or os.PathLike object, not int"),
                ("None", None, TypeError,
                 "expected str, bytes or os.PathLike object, not NoneType"),
                ("a str with a NUL", "a\0b", ValueError, "embedded null byte"),
                ("bytes with a NUL", b"a\0b", ValueError, "embedded null byte"),
            ]
        else:
            cases = [
                ("an int", 5, TypeError, "argument 2 must be string, not int"),
                ("None", None, TypeError, "argument 2 must be string, not None"),
                ("a str with a NUL", "a\0b", TypeError,
                 "argument 2 must be string without null bytes, not str"),
                ("a unicode with a NUL", u"a\0b", TypeError,
                 "argument 2 must be string without null bytes, not unicode"),
            ]
        for label, value, kind, message in cases:
            for method, args in (("load_png", ({}, value)), ("save_png", (image(), value, [])),
                                 ("thumbnail", ({}, value, 4, 4))):
                with self.assertRaises(kind, msg=label) as cm:
                    getattr(lib, method)(*args)
                self.assertEqual(message, str(cm.exception), msg="%s, %s" % (label, method))

    def test_under_a_utf8_locale(self):
        # The suite's own locale may be ASCII (a bare CI environment): the
        # unicode cases run once more in a child under C.UTF-8.
        if FS_ENCODING.lower().replace("-", "") == "utf8":
            self.skipTest("this run is under a UTF-8 locale already")
        env = dict(os.environ, LC_ALL="C.UTF-8")
        subprocess.check_call([sys.executable, "-m", "unittest", "test_paths.Paths.test_unicode_names"],
                              env=env, cwd=os.path.dirname(os.path.abspath(__file__)))


if __name__ == "__main__":
    unittest.main()
