"""The road's methods (thumbnail, load_image and their buffer forms): a file
that cannot be opened or read raises what open() raises for it, an unknown
format names the file, and a dict that holds an image is filled anew with
the new image's keys only, its old block going as its owner's last
reference does."""
from __future__ import print_function

import errno
import os
import unittest

import _brimsel_imagelib as lib
import hardening_support as h
import support

PY3 = support.PY3


def open_error(path):
    """What open() raises for path (for reading), or None."""
    try:
        open(path, "rb").read(1)
    except (IOError, OSError) as e:
        return e
    return None


class OpenErrors(unittest.TestCase):

    def test_each_error_as_open_raises_it(self):
        with support.TempDir() as tmp:
            os.chmod(tmp.path, 0o755)
            locked = h.write_file(tmp.join("locked.png"), h.png_bytes(4, 4))
            os.chmod(locked, 0o600)
            text = h.write_file(tmp.join("x.txt"), b"hello\n")
            # (name, path, errno or None for a format error, run as nobody)
            cases = [
                ("missing", tmp.join("none.jpg"), errno.ENOENT, False),
                ("missing directory", tmp.join("no", "x.jpg"), errno.ENOENT, False),
                ("directory", tmp.path, errno.EISDIR, False),
                ("not a directory", os.path.join(text, "x"), errno.ENOTDIR, False),
                ("no permission", locked, errno.EACCES, True),
            ]
            calls = [("thumbnail", lambda d, p: lib.thumbnail(d, p, 4, 4)),
                     ("load_image", lib.load_image)]
            for name, path, code, as_nobody in cases:
                if as_nobody and os.geteuid() != 0:
                    continue
                for method, call in calls:
                    label = "%s, %s" % (name, method)
                    d = {"keep": 1}
                    if as_nobody:
                        os.setegid(65534)
                        os.seteuid(65534)
                    try:
                        want = open_error(path)
                        _, error, printed = support.capture_stdout(call, d, path)
                    finally:
                        if as_nobody:
                            os.seteuid(0)
                            os.setegid(0)
                    self.assertIsNotNone(want, msg=label)
                    self.assertIs(type(want), type(error), msg=label)
                    if PY3:
                        self.assertIs({errno.ENOENT: FileNotFoundError,
                                       errno.EISDIR: IsADirectoryError,
                                       errno.EACCES: PermissionError,
                                       errno.ENOTDIR: NotADirectoryError}[code], type(error),
                                      msg=label)
                    else:
                        self.assertIs(IOError, type(error), msg=label)
                    self.assertEqual((code, os.strerror(code), path),
                                     (error.errno, error.strerror, error.filename), msg=label)
                    self.assertEqual("[Errno %d] %s: %r" % (code, os.strerror(code), path),
                                     str(error), msg=label)
                    self.assertEqual(("", {"keep": 1}), (printed, d), msg=label)

    def test_unknown_format_names_the_file_once(self):
        with support.TempDir() as tmp:
            for name in ("x.txt", "notes"):
                path = h.write_file(tmp.join(name), b"hello, not an image\n")
                for call in (lambda d: lib.thumbnail(d, path, 4, 4),
                             lambda d: lib.load_image(d, path)):
                    with self.assertRaises(RuntimeError) as cm:
                        call({})
                    self.assertEqual("unknown image format: %r" % path, str(cm.exception))
                for call in (lambda d: lib.thumbnail_buffer(d, b"hello", 4, 4),
                             lambda d: lib.load_image_buffer(d, b"hello")):
                    with self.assertRaises(RuntimeError) as cm:
                        call({})
                    self.assertEqual("unknown image format", str(cm.exception))


class ReplacedDicts(unittest.TestCase):

    def test_the_old_image_and_its_keys_go(self):
        heap_counts = support.heap_counts()
        with support.TempDir() as tmp:
            png = h.write_file(tmp.join("big.png"), h.png_bytes(1000, 1000, 8, 6))
            small = h.write_file(tmp.join("small.png"), h.png_bytes(20, 10))
            cut = h.write_file(tmp.join("cut.png"), h.png_bytes(300, 300)[:600])
            with open(small, "rb") as f:
                small_bytes = f.read()
            calls = [
                ("thumbnail", lambda d: lib.thumbnail(d, small, 8, 8)),
                ("thumbnail_buffer", lambda d: lib.thumbnail_buffer(d, small_bytes, 8, 8)),
                ("load_image", lambda d: lib.load_image(d, small)),
            ]
            for method, call in calls:
                scratch = {}
                call(scratch)  # once first: what a first call sets up stays
                lib.free_image(scratch)
                for held in (False, True):
                    label = "%s, old view %s" % (method, "held" if held else "dropped")
                    d = {"keep": 1}
                    lib.load_png(d, png)  # "info", "type", ... and 4 MB of pixels
                    lib.load_image(d, cut)  # "warnings" too
                    self.assertIn("warnings", d, msg=label)
                    view = d["data"] if held else None
                    before = support.heap_in_use()
                    call(d)
                    freed = before - support.heap_in_use()
                    want = {"keep", "width", "height", "data", "data_size", "mode"}
                    if method == "load_image":
                        want.add("format")
                    self.assertEqual(want, set(d), msg=label)
                    # load_png's 4 MB went earlier (load_image replaced it); the
                    # cut file's 360 KB block goes now, unless a view holds it.
                    # (Under the sanitizers the heap is not glibc's: no counts.)
                    if not heap_counts:
                        lib.free_image(d)
                        continue
                    if held:
                        self.assertLess(freed, 100000, msg=label)
                        self.assertEqual(300 * 300 * 3, len(support.to_bytes(view)), msg=label)
                        before = support.heap_in_use()
                        del view
                        freed = before - support.heap_in_use()
                    self.assertGreater(freed, 300 * 300 * 3 - 20000, msg=label)
                    lib.free_image(d)

    def test_resize_and_convert_keep_their_rule(self):
        d = {}
        lib.thumbnail_buffer(d, h.png_bytes(20, 10), 8, 8)
        for call in (lambda: lib.resize_image(d, d, 4, 4, 1),
                     lambda: lib.convert_image(d, d, "L")):
            with self.assertRaises(ValueError) as cm:
                call()
            self.assertEqual("out_dict has data", str(cm.exception))
        lib.free_image(d)


if __name__ == "__main__":
    unittest.main()
