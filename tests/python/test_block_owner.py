"""Who owns a pixel block: every copy, view or running call of a dict.

A block handed to a dict belongs to a private owner object; "data" is made
over that owner, and the module keeps no reference to either: the memory
goes with the last Python reference, with or without free_image. free_image
revokes the owner: every method refuses whatever still refers to the block
(a copy of the dict, a buffer or view made from "data"), while Python code
holding one keeps reading the old pixels, which stay allocated until the
last of them lets go; a call running on another thread reads valid pixels
to its end.
"""
from __future__ import print_function

import ctypes
import gc
import os
import sys
import threading
import unittest

import support
from support import lib
from image_checks import pattern

try:
    import numpy
except ImportError:
    numpy = None

CHECK4 = "not a valid image dict (PyObject_AsReadBuffer failed)"
CHECK3 = "not a valid image dict (no data buffer)"


def foreign(width, height, mode, pixels):
    """An input dict over caller memory (not the module's)."""
    return {"width": width, "height": height, "mode": mode,
            "data": support.data_view(pixels)}


def owned(width=6, height=5, mode="RGB", seed=3):
    """A dict filled by the module (resize_image's output) with known pixels."""
    size = {"L": 1, "RGB": 3, "RGBA": 4}[mode]
    d = {"keep": seed}
    lib.resize_image(foreign(width, height, mode, pattern(width * height * size, seed)), d,
                     width, height, 0)
    return d


def plain_reads():
    """Python-level accesses to a "data" object, each giving bytes or a length."""
    return [
        ("index", lambda b: b[0]),
        ("slice", lambda b: b[0:4]),
        ("bytes", support.to_bytes),
        ("len", len),
        ("derived", lambda b: support.to_bytes(support.derived_buffer(b))),
        ("derived at an offset", lambda b: support.to_bytes(support.derived_buffer(b, 2))),
    ]


def module_calls(tmp):
    """Every method that reads "data", on a dict handed in."""
    return [
        ("resize_image", lambda d: lib.resize_image(d, {}, 3, 2, 1)),
        ("save_png", lambda d: lib.save_png(d, tmp.join("out.png"), [("tEXt", "k", "v")])),
        ("free_image", lib.free_image),
    ]


# Each row leaves a stale handle on a freed block: (dict carrying it, the
# check message the methods give for it).
def row_copy(d):
    return dict(d), CHECK4


def row_derived_buffer(d):
    b = support.derived_buffer(d["data"])
    return {"width": d["width"], "height": d["height"], "mode": d["mode"], "data": b}, CHECK4


def row_view(d):
    v = memoryview(d["data"])
    # Python 3: "data" is itself a memoryview, and one made from it is one too.
    return ({"width": d["width"], "height": d["height"], "mode": d["mode"], "data": v},
            CHECK4 if support.PY3 else CHECK3)


ROWS = [("copy then free", row_copy),
        ("buffer() then free", row_derived_buffer),
        ("memoryview then free", row_view)]


class StaleHandles(unittest.TestCase):

    def check_stale(self, name, stale, message, pixels):
        """Every method refuses the stale dict and changes nothing; plain
        reads see the old pixels."""
        with support.TempDir() as tmp:
            for call_name, call in module_calls(tmp):
                before = support.snapshot(stale)
                with self.assertRaises(ValueError, msg="%s: %s" % (name, call_name)) as cm:
                    call(stale)
                self.assertEqual(message, str(cm.exception), msg="%s: %s" % (name, call_name))
                self.assertEqual(before, support.snapshot(stale), msg="%s: %s" % (name, call_name))
                self.assertFalse(os.path.exists(tmp.join("out.png")), msg=name)
        data = stale["data"]
        expected = {"index": pixels[0:1], "slice": pixels[0:4], "bytes": pixels,
                    "len": len(pixels), "derived": pixels, "derived at an offset": pixels[2:]}
        for read_name, read in plain_reads():
            what = "%s: %s" % (name, read_name)
            if isinstance(data, memoryview) and read_name.startswith("derived"):
                continue  # a memoryview is not a buffer's base
            got = read(data)
            if isinstance(got, int) and read_name == "index":
                got = bytes(bytearray([got]))
            elif not isinstance(got, int):
                got = support.to_bytes(got)
            self.assertEqual(expected[read_name], got, msg=what)

    def test_rows(self):
        for name, make in ROWS:
            d = owned()
            pixels = support.to_bytes(d["data"])
            data = d["data"]
            dict_refs = sys.getrefcount(d)
            # The dict's reference and ours: the module keeps none.
            data_refs = sys.getrefcount(data)
            stale, message = make(d)
            del data
            self.assertIsNone(lib.free_image(d), msg=name)
            self.assertEqual({"keep": 3, "width": 6, "height": 5, "mode": "", "data": None,
                              "data_size": 0}, d, msg=name)
            self.check_stale(name, stale, message, pixels)
            # Released: the dict's reference is gone.
            data = stale["data"] if name == "copy then free" else None
            if data is not None:
                del stale
                self.assertEqual(data_refs - 1, sys.getrefcount(data), msg=name)
                del data
            self.assertEqual(dict_refs, sys.getrefcount(d), msg=name)

    def test_memoryview_compares_after_the_free_keep_their_references(self):
        # A refused request makes 2.7's memoryview compare release a
        # reference it never took; the buffer would be freed under the view.
        d = owned()
        data = d["data"]
        view = memoryview(data)
        lib.free_image(d)
        refs = sys.getrefcount(data)
        for _ in range(5):
            self.assertTrue(view == view)
            self.assertTrue(view == support.to_bytes(data))
            self.assertTrue(view != support.to_bytes(data)[1:])
        self.assertEqual(refs, sys.getrefcount(data))
        self.assertEqual(support.to_bytes(data), view.tobytes())

    def test_free_of_a_copy_after_the_original(self):
        d = owned()
        copy = dict(d)
        lib.free_image(d)
        before = support.snapshot(copy)
        with self.assertRaises(ValueError) as cm:
            lib.free_image(copy)
        self.assertEqual(CHECK4, str(cm.exception))
        self.assertEqual(before, support.snapshot(copy))

    def test_raw_views_keep_reading_the_old_pixels_after_the_dict_is_dropped(self):
        d = owned(8, 8, "RGBA")
        pixels = support.to_bytes(d["data"])
        raw = (ctypes.c_char * len(pixels)).from_buffer(d["data"])
        lib.free_image(d)
        del d
        # Other blocks of the same size come and go meanwhile.
        others = [owned(8, 8, "RGBA", seed=s) for s in range(4)]
        for o in others:
            lib.free_image(o)
        self.assertEqual(pixels, raw.raw)
        with self.assertRaises(ValueError) as cm:
            lib.save_png({"data": raw, "width": 8, "height": 8, "mode": "RGBA"}, "/nonexistent/x", [])
        self.assertEqual(CHECK3, str(cm.exception))

    def test_numpy_views_keep_reading_the_old_pixels(self):
        if numpy is None:
            self.skipTest("numpy not installed")
        d = owned(8, 8, "RGB")
        pixels = support.to_bytes(d["data"])
        array = numpy.frombuffer(d["data"], dtype=numpy.uint8)
        lib.free_image(d)
        self.assertEqual(pixels, array.tobytes())


class FreeWhileAnotherThreadResizes(unittest.TestCase):
    """free_image lands while resize_image runs with the lock released."""

    def test_the_running_resize_reads_valid_pixels_to_the_end(self):
        width, height = 2400, 1600
        ramp = bytearray(range(251))  # a prime period, so rows differ
        pixels = (ramp * (width * height * 3 // 251 + 1))[:width * height * 3]
        expected = {}
        lib.resize_image(foreign(width, height, "RGB", pixels), expected, 2300, 1500, 3)
        expected_bytes = support.to_bytes(expected["data"])
        lib.free_image(expected)
        # No thread switch between the gate and the call: the freeing thread,
        # waiting for the interpreter lock when the gate opens, can only get
        # it once resize_image releases it for the pixel work.
        with support.thread_switches_off():
            landed = self.attempts(width, height, pixels, expected_bytes)
        self.assertGreater(landed, 0, "no free landed while the resize ran")

    def attempts(self, width, height, pixels, expected_bytes):
        for attempt in range(4):
            d = {}
            lib.resize_image(foreign(width, height, "RGB", pixels), d, width, height, 0)
            copy = dict(d)
            out = {}
            gate = threading.Lock()
            gate.acquire()
            freed = threading.Event()
            result = {}

            def resize():
                gate.release()
                try:
                    lib.resize_image(d, out, 2300, 1500, 3)
                    result["freed during the call"] = freed.is_set()
                except ValueError as e:
                    result["error"] = str(e)

            def free():
                with gate:
                    pass
                lib.free_image(d)
                freed.set()

            threads = [threading.Thread(target=free), threading.Thread(target=resize)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            if "error" in result:
                # The free came before the resize took its view.
                self.assertEqual(CHECK4, result["error"])
                self.assertEqual({}, out)
                continue
            self.assertEqual(expected_bytes, support.to_bytes(out["data"]), msg=attempt)
            lib.free_image(out)
            if result["freed during the call"]:
                self.assertEqual(None, d["data"])
                with self.assertRaises(ValueError) as cm:
                    lib.save_png(copy, "/nonexistent/never.png", [])
                self.assertEqual(CHECK4, str(cm.exception))
                return attempt + 1
        return 0


MB = 1 << 20


@unittest.skipUnless(support.heap_counts(), "the C heap's counters are not glibc's here")
class MemoryGoesWithItsLastReference(unittest.TestCase):
    """Dicts dropped without free_image, seen in the C heap's own counters:
    each block (3 MB) is there while something refers to it and gone with
    the last reference. The collector is off: no cycle is left to it."""

    def setUp(self):
        gc.disable()
        self.addCleanup(gc.enable)
        self.tmp = support.TempDir().__enter__()
        self.addCleanup(self.tmp.__exit__, None, None, None)
        self.src = foreign(1024, 1024, "RGB", pattern(1024 * 1024 * 3, 5))
        self.png = self.tmp.join("small.png")
        lib.save_png(foreign(4, 4, "L", pattern(16)), self.png, [])

    def image(self):
        d = {}
        lib.resize_image(self.src, d, 1024, 1024, 0)
        return d

    def reload(self, d):
        """A 3 MB block loaded over whatever d holds (a PNG of the image)."""
        path = self.tmp.join("big.png")
        if not os.path.exists(path):
            lib.save_png(self.image(), path, [])
        lib.load_png(d, path)

    def numpy_array(self, data):
        if numpy is None:
            return memoryview(data)
        return numpy.frombuffer(data, dtype=numpy.uint8)

    def test_table(self):
        # (name, make: () -> (dict, holder), drop(dict, holder) -> what is
        # left referring to the block)
        rows = [
            ("drop the dict", lambda: (self.image(), None), lambda d, h: None),
            ("a copy of the dict", lambda: self.hold(dict), lambda d, h: h),
            ("a buffer made from data", lambda: self.hold(lambda d: support.derived_buffer(d["data"])),
             lambda d, h: h),
            ("a memoryview", lambda: self.hold(lambda d: memoryview(d["data"])), lambda d, h: h),
            ("data alone", lambda: self.hold(lambda d: d["data"]), lambda d, h: h),
            ("a numpy array", lambda: self.hold(lambda d: self.numpy_array(d["data"])),
             lambda d, h: h),
            ("the dict cleared", lambda: (self.image(), None), lambda d, h: d.clear()),
            ("data replaced", lambda: (self.image(), None),
             lambda d, h: d.__setitem__("data", None)),
            ("a reload into the filled dict", lambda: (self.image(), None),
             lambda d, h: self.reload(d)),
        ]
        self.reload({})  # the PNG file made once, outside the counts
        for name, make, drop in rows:
            base = support.heap_in_use()
            d, holder = make()
            self.assertGreater(support.heap_in_use() - base, 3 * MB - MB // 4, msg=name)
            left = drop(d, holder)
            del holder
            if name != "a reload into the filled dict":
                del d
            now = support.heap_in_use() - base
            if left is not None:
                self.assertGreater(now, 3 * MB - MB // 4, msg="%s: still referred to" % name)
                del left
                now = support.heap_in_use() - base
            elif name == "a reload into the filled dict":
                # The new block (3 MB) is there, the old one gone.
                self.assertLess(now, 4 * MB, msg=name)
                del d
                now = support.heap_in_use() - base
            self.assertLess(now, MB // 2, msg="%s: the block is still there" % name)

    def hold(self, take):
        d = self.image()
        return d, take(d)

    def test_a_running_call_holds_the_block_of_a_dropped_dict(self):
        base = support.heap_in_use()
        d = self.image()
        out = {}
        t = threading.Thread(target=lib.resize_image, args=(d, out, 1000, 1000, 3))
        t.start()
        del d
        t.join()
        del t
        expected = {}
        lib.resize_image(self.src, expected, 1024, 1024, 0)
        lib.resize_image(expected, {}, 1000, 1000, 3)  # nothing kept
        lib.free_image(expected)
        again = {}
        lib.resize_image(self.image(), again, 1000, 1000, 3)
        self.assertEqual(support.to_bytes(again["data"]), support.to_bytes(out["data"]))
        del again, out, expected
        self.assertLess(support.heap_in_use() - base, MB // 2)


@unittest.skipUnless(support.PY3, "Python 3 only: a memoryview that its holder releases")
class ReleasedDataViews(unittest.TestCase):
    """`with d["data"] as v:` (or d["data"].release()) lets go of the block:
    the methods refuse the dict with the check-4 message, and free_image sets
    the freed state; nothing is left behind."""

    def test_released_data_then_every_method(self):
        ways = [("with", lambda v: v.__exit__(None, None, None) if v.__enter__() is v else None),
                ("release()", lambda v: v.release())]
        counts = support.heap_counts()
        for name, release in ways:
            base = support.heap_in_use()
            d = owned(512, 512, "RGB")
            release(d["data"])
            if counts:
                self.assertLess(support.heap_in_use() - base, MB // 4, msg=name)
            with support.TempDir() as tmp:
                for call_name, call in module_calls(tmp)[:2]:
                    with self.assertRaises(ValueError, msg=name) as cm:
                        call(d)
                    self.assertEqual(CHECK4, str(cm.exception), msg="%s: %s" % (name, call_name))
            self.assertIsNone(lib.free_image(d), msg=name)
            self.assertEqual({"keep": 3, "width": 512, "height": 512, "mode": "", "data": None,
                              "data_size": 0}, d, msg=name)
            with self.assertRaises(ValueError, msg=name) as cm:
                lib.free_image(d)
            self.assertEqual(CHECK3, str(cm.exception), msg=name)

    def test_a_view_made_before_the_release_keeps_the_block(self):
        d = owned()
        pixels = support.to_bytes(d["data"])
        kept = memoryview(d["data"])
        d["data"].release()
        self.assertIsNone(lib.free_image(d))
        self.assertEqual(pixels, kept.tobytes())
        # Not revoked by that free_image: a dict over the kept view still works.
        out = {}
        lib.resize_image(dict(width=6, height=5, mode="RGB", data=kept), out, 6, 5, 0)
        self.assertEqual(pixels, support.to_bytes(out["data"]))

    def test_a_released_view_of_other_memory_is_not_ours(self):
        view = memoryview(bytearray(12))
        view.release()
        d = {"data": view, "mode": "L"}
        with self.assertRaises(ValueError) as cm:
            lib.free_image(d)
        self.assertEqual(CHECK4, str(cm.exception))
        self.assertEqual("L", d["mode"])


class OutputModeIsTheModulesOwn(unittest.TestCase):

    def test_mode_of_the_output_is_a_plain_constant_string(self):
        class Mode(str):
            pass
        for text in ("L", "RGB", "RGBA"):
            size = {"L": 1, "RGB": 3, "RGBA": 4}[text]
            src = foreign(3, 2, Mode(text), pattern(3 * 2 * size))
            out = {}
            lib.resize_image(src, out, 2, 2, 0)
            self.assertIs(str, type(out["mode"]), msg=text)
            self.assertEqual(text, out["mode"])
            self.assertIsNot(src["mode"], out["mode"])
            lib.free_image(out)


if __name__ == "__main__":
    unittest.main()
