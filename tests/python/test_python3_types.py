"""What only the Python 3 module has: str, bytes and os.PathLike paths, str
text chunks in Latin-1, and "data" as a memoryview over the block's owner,
with memoryview and numpy views across free_image. Skipped under 2.7."""
from __future__ import print_function

import ctypes
import os
import threading
import unittest

import hardening_support as h
import pngfiles
import support
from support import lib

CHECK4 = "not a valid image dict (PyObject_AsReadBuffer failed)"
NOT_OURS = "not a valid image dict (data not allocated by this module or already freed)"
LATIN1 = "text chunk not encodable as Latin-1"
REVOKED = "image data was freed by free_image"


def rgb(width, height, seed=1):
    return {"width": width, "height": height, "mode": "RGB",
            "data": support.data_view(h.pattern_bytes(width * height * 3, seed))}


def resized(src, width, height, flt=1):
    out = {}
    lib.resize_image(src, out, width, height, flt)
    return out


def quiet(fn, *args):
    """fn(*args) with the JPEG loader's lines captured; re-raises its error."""
    _, error, _ = support.capture_stdout(fn, *args)
    if error is not None:
        raise error


@unittest.skipUnless(support.PY3, "Python 3 only")
class Paths(unittest.TestCase):
    """Every method that takes a path takes str (in the file system's
    encoding, as open() does), bytes and os.PathLike."""

    def setUp(self):
        self.tmp = support.TempDir().__enter__()
        self.addCleanup(self.tmp.__exit__)
        self.jpeg = h.write_file(self.tmp.join("a.jpg"), h.jpeg_bytes(self.tmp.path, 12, 8))
        self.png = self.tmp.join("a.png")
        lib.save_png(rgb(5, 4), self.png, [])

    def names(self):
        import pathlib

        class Bytes(object):
            def __init__(self, path):
                self.path = path

            def __fspath__(self):
                return os.fsencode(self.path)
        # A name beyond ASCII, and one whose bytes are no UTF-8 (which a str
        # carries as surrogates, as os.listdir gives it).
        wide = self.tmp.join(u"Bild \u00e4\u20ac")
        raw = os.fsdecode(os.path.join(os.fsencode(self.tmp.path), b"raw \xff\xfe"))
        return [
            ("str", lambda p: p),
            ("bytes", os.fsencode),
            ("pathlib.Path", pathlib.Path),
            ("__fspath__ giving bytes", Bytes),
            ("str beyond ASCII", lambda p: wide + os.path.basename(p)),
            ("str with surrogates", lambda p: raw + os.path.basename(p)),
        ]

    def test_each_kind_of_path_reaches_the_same_file(self):
        for name, make in self.names():
            for src, loader, args in ((self.jpeg, lib.load_jpeg, (0, 0)), (self.png, lib.load_png, ())):
                path = make(src)
                if not os.path.exists(path):
                    os.link(src, path)
                d = {}
                quiet(loader, d, path, *args)
                try:
                    self.assertEqual((12, 8) if loader is lib.load_jpeg else (5, 4),
                                     (d["width"], d["height"]), msg=name)
                finally:
                    lib.free_image(d)
            out = make(self.tmp.join("out.png"))
            lib.save_png(rgb(3, 2), out, [("tEXt", "k", "v")])
            self.assertEqual([(b"k", b"v")], pngfiles.texts(os.fspath(out)), msg=name)
            os.remove(out)

    def test_refused_paths(self):
        class Raises(object):
            def __fspath__(self):
                raise KeyError("from __fspath__")

        class GivesInt(object):
            def __fspath__(self):
                return 7
        cases = [
            ("int", 5, TypeError),
            ("None", None, TypeError),
            ("bytearray", bytearray(self.png, "ascii"), TypeError),
            ("str with NUL", self.png + "\0x", ValueError),
            ("bytes with NUL", os.fsencode(self.png) + b"\0x", ValueError),
            ("__fspath__ raises", Raises(), KeyError),
            ("__fspath__ gives an int", GivesInt(), TypeError),
        ]
        for name, path, kind in cases:
            for call in (lambda: lib.load_png({}, path), lambda: lib.load_jpeg({}, path, 0, 0),
                         lambda: lib.save_png(rgb(1, 1), path, [])):
                with self.assertRaises(kind, msg=name):
                    call()

    def test_a_missing_file_is_an_oserror_as_ioerror_is(self):
        self.assertIs(IOError, OSError)
        with self.assertRaises(OSError) as cm:
            lib.load_png({}, self.tmp.join("missing.png"))
        self.assertIs(OSError, type(cm.exception))
        self.assertEqual("Could not open file", str(cm.exception))


@unittest.skipUnless(support.PY3, "Python 3 only")
class TextChunks(unittest.TestCase):
    """save_png writes a str as Latin-1, bytes as they are; load_png gives the
    texts back as str (tEXt as Latin-1)."""

    def test_written_bytes_and_round_trip(self):
        with support.TempDir() as tmp:
            out = tmp.join("t.png")
            cases = [
                ("ASCII str", [("tEXt", "Title", "A title")], [(b"Title", b"A title")]),
                ("Latin-1 str", [("tEXt", u"Gr\u00fc\u00dfe", u"caf\u00e9 \u00a9\u00ff")],
                 [(b"Gr\xfc\xdfe", b"caf\xe9 \xa9\xff")]),
                ("bytes as given", [(b"tEXt", b"K\xe9y", b"\xe2\x82\xac raw")],
                 [(b"K\xe9y", b"\xe2\x82\xac raw")]),
                ("str and bytes mixed", [("tEXt", b"a", u"\u00e9"), (b"tEXt", u"\u00e9", b"b")],
                 [(b"a", b"\xe9"), (b"\xe9", b"b")]),
            ]
            for name, chunks, written in cases:
                lib.save_png(rgb(2, 2), out, chunks)
                self.assertEqual(written, pngfiles.texts(out), msg=name)
                back = {}
                lib.load_png(back, out)
                lib.free_image(back)
                self.assertEqual(dict((k.decode("latin-1"), v.decode("latin-1")) for k, v in written),
                                 back["info"], msg=name)

    def test_refused_chunks_touch_no_file(self):
        cases = [
            ("text not Latin-1", [("tEXt", "k", u"\u20ac")], LATIN1),
            ("keyword not Latin-1", [("tEXt", u"\u0100", "v")], LATIN1),
            ("type not Latin-1", [(u"t\u20acXt", "k", "v")], LATIN1),
            ("later chunk not Latin-1", [("tEXt", "k", "v"), ("tEXt", "k", u"\udcff")], LATIN1),
            ("NUL in a str", [("tEXt", "k", "a\0b")], "invalid text chunk"),
            ("NUL in bytes", [("tEXt", b"k\0", "v")], "invalid text chunk"),
            ("bytearray", [("tEXt", "k", bytearray(b"v"))], "invalid text chunk"),
            ("zTXt as bytes", [(b"zTXt", "k", "v")], "unrecognized text chunk"),
            ("invalid before not Latin-1", [("tEXt", 5, u"\u20ac")], "invalid text chunk"),
        ]
        with support.TempDir() as tmp:
            out = tmp.join("keep.png")
            for name, chunks, message in cases:
                with open(out, "wb") as f:
                    f.write(b"keep")
                with self.assertRaises(ValueError, msg=name) as cm:
                    lib.save_png(rgb(2, 2), out, chunks)
                self.assertEqual(message, str(cm.exception), msg=name)
                with open(out, "rb") as f:
                    self.assertEqual(b"keep", f.read(), msg=name)


def heap_in_use():
    """Bytes the C allocator has handed out and not had back (every arena,
    mapped blocks included), or None where mallinfo2 is missing."""
    try:
        class MallInfo2(ctypes.Structure):
            _fields_ = [(n, ctypes.c_size_t) for n in (
                "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                "uordblks", "fordblks", "keepcost")]
        fn = ctypes.CDLL(None).mallinfo2
    except (AttributeError, OSError):
        return None
    fn.restype = MallInfo2
    info = fn()
    return info.uordblks + info.hblkhd


@unittest.skipUnless(support.PY3, "Python 3 only")
class DataViews(unittest.TestCase):
    """"data" is a writable one-dimensional memoryview of bytes over the
    block's owner; views keep the memory alive; free_image revokes it."""

    def test_data_is_a_writable_byte_view(self):
        for out in (resized(rgb(8, 6), 4, 3), self.loaded_png()):
            try:
                view = out["data"]
                self.assertIs(memoryview, type(view))
                self.assertEqual(("B", 1, 1, False, True),
                                 (view.format, view.itemsize, view.ndim, view.readonly,
                                  view.c_contiguous))
                self.assertEqual((out["data_size"],), view.shape)
                self.assertIsNotNone(view.obj)
                view[0] = 0x7f
                view[1:3] = b"xy"
                self.assertEqual(b"\x7fxy", bytes(out["data"][0:3]))
            finally:
                lib.free_image(out)

    def loaded_png(self):
        with support.TempDir() as tmp:
            path = tmp.join("p.png")
            lib.save_png(rgb(5, 4), path, [])
            d = {}
            lib.load_png(d, path)
        return d

    def test_numpy_array_over_the_data(self):
        try:
            import numpy
        except ImportError:
            self.skipTest("no numpy (python3-numpy)")
        src = rgb(7, 5)
        d = resized(src, 7, 5, 0)  # a copy of the pixels in a block of ours
        a = numpy.frombuffer(d["data"], numpy.uint8).reshape(d["height"], d["width"], 3)
        self.assertEqual(support.to_bytes(src["data"]), a.tobytes())
        self.assertTrue(a.flags.writeable)
        a[0, 0] = (1, 2, 3)
        self.assertEqual(b"\x01\x02\x03", bytes(d["data"][0:3]))
        copy = dict(d)
        lib.free_image(d)
        self.assertEqual((None, "", 0), (d["data"], d["mode"], d["data_size"]))
        # The array still reads the block, which it keeps alive...
        self.assertEqual((1, 2, 3), tuple(a[0, 0]))
        self.assertEqual(support.to_bytes(src["data"])[3:], a.tobytes()[3:])
        # ...but the module refuses the dict's copies.
        for fn, args in self.every_method(copy):
            with self.assertRaises(ValueError, msg=fn.__name__) as cm:
                fn(*args)
            self.assertEqual(CHECK4, str(cm.exception), msg=fn.__name__)
        # and a dict made over the array's memory is not ours to free: the
        # view is numpy's, not the data object the module made.
        with self.assertRaises(ValueError) as cm:
            lib.free_image({"data": memoryview(a).cast("B")})
        self.assertEqual(NOT_OURS, str(cm.exception))
        del a

    def every_method(self, d):
        with support.TempDir() as tmp:
            path = tmp.join("never.png")
        return [(lib.resize_image, (d, {}, 2, 2, 1)), (lib.save_png, (d, path, [])),
                (lib.free_image, (d,))]

    def test_memoryview_taken_before_free_image(self):
        d = resized(rgb(6, 4), 6, 4, 0)
        pixels = bytes(d["data"])
        view = memoryview(d["data"])
        part = d["data"][3:9]
        copy = dict(d)
        lib.free_image(d)
        # Views of the owner read the live block until they are dropped.
        self.assertEqual(pixels, bytes(view))
        self.assertEqual(pixels[3:9], bytes(part))
        for data in (view, part, copy["data"]):
            for fn, args in self.every_method(dict(copy, data=data)):
                with self.assertRaises(ValueError, msg=fn.__name__) as cm:
                    fn(*args)
                self.assertEqual(CHECK4, str(cm.exception), msg=fn.__name__)

    def test_copies_read_on_and_the_owner_gives_no_new_exports(self):
        d = resized(rgb(6, 4), 3, 2)
        pixels = bytes(d["data"])
        copy = dict(d)
        owner = d["data"].obj
        lib.free_image(d)
        # A copy's memoryview keeps the export it took: it reads the block,
        # which stays while it is held; the module refuses it (above).
        self.assertEqual(pixels, bytes(copy["data"]))
        self.assertEqual(pixels[1:4], bytes(memoryview(copy["data"])[1:4]))
        # The owner itself hands out nothing more.
        with self.assertRaises(ValueError) as cm:
            memoryview(owner)
        self.assertEqual(REVOKED, str(cm.exception))

    def test_memory_goes_with_the_last_view(self):
        before = heap_in_use()
        if before is None:
            self.skipTest("no mallinfo2")
        # 6000 x 1000 RGB: 18 MB, so that the interpreter's own allocations
        # on the way are small beside it.
        big = resized(rgb(10, 10), 6000, 1000, 0)
        size = big["data_size"]
        if heap_in_use() - before < size:
            self.skipTest("the allocator's statistics do not show the block")
        view = memoryview(big["data"])[100:200]
        lib.free_image(big)
        self.assertGreaterEqual(heap_in_use() - before, size)  # still alive
        del view
        self.assertLess(heap_in_use() - before, size // 2)  # gone with the view
        plain = resized(rgb(10, 10), 6000, 1000, 0)
        self.assertGreaterEqual(heap_in_use() - before, size)
        lib.free_image(plain)  # no copy, no view: released there and then
        self.assertLess(heap_in_use() - before, size // 2)

    def test_input_views_the_module_reads(self):
        px = h.pattern_bytes(4 * 3 * 3)
        base = {"width": 4, "height": 3, "mode": "RGB"}
        expected = resized(dict(base, data=memoryview(bytearray(px))), 2, 2)
        try:
            for name, data in [
                ("read-only bytes", memoryview(px)),
                ("two-dimensional", memoryview(bytearray(px)).cast("B", (3, 12))),
            ]:
                out = resized(dict(base, data=data), 2, 2)
                self.assertEqual(bytes(expected["data"]), bytes(out["data"]), msg=name)
                lib.free_image(out)
        finally:
            lib.free_image(expected)
        released = memoryview(bytearray(px))
        released.release()
        strided = memoryview(bytearray(px * 2))[::2]
        for name, data, message in [
            ("released view", released, CHECK4),
            ("not contiguous", strided, CHECK4),
            ("bytearray", bytearray(px), "not a valid image dict (no data buffer)"),
            ("bytes", px, "not a valid image dict (no data buffer)"),
        ]:
            with self.assertRaises(ValueError, msg=name) as cm:
                lib.resize_image(dict(base, data=data), {}, 2, 2, 1)
            self.assertEqual(message, str(cm.exception), msg=name)

    def test_free_on_another_thread_while_resizing(self):
        # The call holds the input's view while the lock is out: the block is
        # revoked meanwhile but goes only when the call lets go.
        src = resized(rgb(10, 10), 3000, 2000, 0)
        expected = resized(src, 1500, 1000, 1)
        want = bytes(expected["data"])
        lib.free_image(expected)
        copy = dict(src)
        out = {}
        started = threading.Event()
        errors = []

        def work():
            started.set()
            try:
                lib.resize_image(copy, out, 1500, 1000, 1)
            except ValueError as e:  # the free came first
                errors.append(str(e))
        t = threading.Thread(target=work)
        t.start()
        started.wait()
        lib.free_image(src)
        t.join()
        if errors:
            self.assertEqual([CHECK4], errors)
            self.assertEqual({}, out)
        else:  # the resize took its view before the free, and read it whole
            self.assertEqual(want, bytes(out["data"]))
            lib.free_image(out)
        self.assertEqual((None, "", 0), (src["data"], src["mode"], src["data_size"]))


if __name__ == "__main__":
    unittest.main()
