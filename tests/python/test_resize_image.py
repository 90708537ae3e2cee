"""resize_image through the real module: checks in order, results, ownership."""
import ctypes
import mmap
import threading
import unittest

import support
from support import lib


def image(width, height, mode, pixels):
    """An input dict over exactly the given bytes (any buffer object will do)."""
    return {"width": width, "height": height, "mode": mode,
            "data": buffer(bytearray(pixels))}


def pattern(n, seed=1):
    out = bytearray(n)
    x = seed
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0x7fffffff
        out[i] = (x >> 16) & 255
    return out


def null_buffer():
    """A zero-length buffer whose read view has a null address."""
    return buffer((ctypes.c_char * 0).from_address(0))


def closed_buffer():
    """A buffer whose read view cannot be taken: its mmap is closed."""
    mm = mmap.mmap(-1, 16)
    b = buffer(mm)
    mm.close()
    return b


def snap(d):
    """support.snapshot, also for a buffer whose bytes can no longer be read."""
    out = {}
    for k, v in d.items():
        if isinstance(v, buffer):
            try:
                v = ("buffer", id(v), len(v), str(v))
            except TypeError:
                v = ("buffer", id(v))
            out[k] = v
        else:
            out[k] = support.snapshot({k: v})[k]
    return out


def free_if_filled(d):
    if d.get("data") is not None:
        lib.free_image(d)


def good():
    return image(4, 3, "RGB", pattern(36))


def without(d, key):
    d = dict(d)
    del d[key]
    return d


def changed(d, **kw):
    d = dict(d)
    d.update(kw)
    return d


class ResizeChecksTest(unittest.TestCase):
    """Every refusal: its exception and message, in the order of the checks,
    with both dicts left exactly as they were."""

    def cases(self):
        filled = good()
        o = {}
        lib.resize_image(filled, o, 2, 2, 0)
        self.addCleanup(lib.free_image, o)
        V, T = ValueError, TypeError
        return [
            ("input not a dict", ([], [], 10, 10, 0), V, "not a valid image dict"),
            ("out_dict not a dict", ({}, [], 10, 10, 0), V, "out_dict is not a dict"),
            ("out_dict has data 0", ({}, {"data": 0}, 10, 10, 9), V, "out_dict has data"),
            ("same filled dict twice", (o, o, 2, 2, 0), V, "out_dict has data"),
            ("filter 4", ({}, {}, 10, 10, 4), V, "unknown resize filter"),
            ("filter -1", ({}, {"data": None}, 10, 10, -1), V, "unknown resize filter"),
            ("no data", ({}, {}, 10, 10, 0), V, "not a valid image dict (no data)"),
            ("data None", ({"data": None}, {}, 0, 0, 0), V,
             "not a valid image dict (no data buffer)"),
            ("data a string", (changed(good(), data="abc"), {}, 1, 1, 0), V,
             "not a valid image dict (no data buffer)"),
            ("data a bytearray", (changed(good(), data=bytearray(36)), {}, 1, 1, 0), V,
             "not a valid image dict (no data buffer)"),
            ("no read view", (changed(good(), data=closed_buffer()), {}, 1, 1, 0), V,
             "not a valid image dict (PyObject_AsReadBuffer failed)"),
            ("null address", (changed(good(), data=null_buffer()), {}, 1, 1, 0), V,
             "not a valid image dict (no image buffer)"),
            ("no width, out width 0", (without(good(), "width"), {}, 0, 0, 0), T,
             "an integer is required"),
            ("width a string", (changed(good(), width="4"), {}, 1, 1, 0), T,
             "an integer is required"),
            ("width too large for a C long", (changed(good(), width=2 ** 70), {}, 1, 1, 0),
             OverflowError, "Python int too large to convert to C long"),
            ("no height", (without(good(), "height"), {}, 0, 0, 0), T,
             "an integer is required"),
            ("mode not a string", (changed(good(), mode=3), {}, 0, 0, 0), T,
             "expected string or Unicode object, int found"),
            ("mode absent", (without(good(), "mode"), {}, 0, 0, 0), T, None),
            ("out size 0 x 0", (good(), {}, 0, 0, 0), V, "out width is < 1"),
            ("out height -2", (good(), {}, 5, -2, 0), V, "out height is < 1"),
            ("mode ?", (changed(good(), mode="?"), {}, 5, 5, 0), V, "unsupported pixel mode"),
            ("mode rgb", (changed(good(), mode="rgb"), {}, 5, 5, 0), V, "unsupported pixel mode"),
            ("mode empty", (changed(good(), mode=""), {}, 5, 5, 0), V, "unsupported pixel mode"),
            ("mode before size", (changed(good(), mode="", width=0), {}, 5, 5, 0), V,
             "unsupported pixel mode"),
            # The input must describe its block.
            ("width 0", (changed(good(), width=0), {}, 5, 5, 0), V,
             "not a valid image dict (bad size)"),
            ("height -1", (changed(good(), height=-1), {}, 5, 5, 0), V,
             "not a valid image dict (bad size)"),
            ("width past 32 bits", (changed(good(), width=2 ** 32), {}, 5, 5, 0), V,
             "not a valid image dict (bad size)"),
            ("block one byte short", (changed(good(), data=buffer(bytearray(35))), {}, 5, 5, 0),
             V, "not a valid image dict (data too short for its size)"),
            ("block short for RGBA", (changed(good(), mode="RGBA"), {}, 5, 5, 0), V,
             "not a valid image dict (data too short for its size)"),
            ("size product past 64 bits",
             (changed(good(), width=2 ** 32 - 1, height=2 ** 32 - 1, mode="RGBA"), {}, 5, 5, 0),
             V, "not a valid image dict (data too short for its size)"),
        ]

    def test_checks_in_order(self):
        for name, args, kind, message in self.cases():
            before = [snap(a) if isinstance(a, dict) else a for a in args[:2]]
            _, error, text = support.capture_stdout(lib.resize_image, *args)
            self.assertTrue(isinstance(error, kind), msg="%s: %r" % (name, error))
            if message is not None:
                self.assertEqual(message, str(error), msg=name)
            self.assertEqual("", text, msg=name)
            after = [snap(a) if isinstance(a, dict) else a for a in args[:2]]
            self.assertEqual(before, after, msg=name)

    def test_parser_refusals(self):
        for args in [(), ({}, {}, 1, 1), ({}, {}, "1", 1, 1), ({}, {}, 1, 1, 1.5),
                     ({}, {}, 1, 1, 2 ** 40)]:
            self.assertRaises((TypeError, OverflowError), lib.resize_image, *args)

    def test_output_that_cannot_be_made_is_a_memory_error(self):
        d = image(2, 2, "L", [1, 2, 3, 4])
        out = {"keep": 1}
        before = (support.snapshot(d), support.snapshot(out))
        _, error, text = support.capture_stdout(lib.resize_image, d, out, 65536, 65536, 0)
        self.assertTrue(isinstance(error, MemoryError), msg=repr(error))
        self.assertEqual("", str(error))
        self.assertEqual("MemoryError\n", text)
        self.assertEqual(before, (support.snapshot(d), support.snapshot(out)))


class ResizeResultTest(unittest.TestCase):

    def resize(self, d, w, h, f, out=None):
        out = {} if out is None else out
        result, error, text = support.capture_stdout(lib.resize_image, d, out, w, h, f)
        self.assertEqual(None, error)
        self.assertEqual("", text)
        self.assertEqual(None, result)
        self.addCleanup(free_if_filled, out)
        return out

    def test_stored_keys(self):
        for mode, bpp in [("RGB", 3), ("L", 1), ("RGBA", 4)]:
            d = image(40, 30, mode, pattern(40 * 30 * bpp))
            before = support.snapshot(d)
            out = self.resize(d, 20, 15, 1)
            self.assertEqual(set(["width", "height", "data", "data_size", "mode"]), set(out))
            self.assertEqual((20, 15, 20 * 15 * bpp, mode),
                             (out["width"], out["height"], out["data_size"], out["mode"]))
            self.assertEqual(buffer, type(out["data"]))
            self.assertEqual(20 * 15 * bpp, len(out["data"]))
            self.assertEqual(before, support.snapshot(d), msg=mode)
            out["data"][0:2] = "xy"  # read-write
            self.assertEqual("xy", out["data"][0:2])

    def test_freed_out_dict_is_accepted_and_keeps_other_keys(self):
        d = image(4, 1, "L", [0, 100, 200, 255])
        out = self.resize(d, 2, 1, 0, out={"keep": "me", "type": "PNG"})
        lib.free_image(out)
        self.assertEqual({"keep": "me", "type": "PNG", "data": None, "mode": "",
                          "data_size": 0, "width": 2, "height": 1}, out)
        self.resize(d, 1, 3, 0, out=out)
        self.assertEqual("me", out["keep"])
        self.assertEqual("PNG", out["type"])
        self.assertEqual((1, 3, 3, "L"),
                         (out["width"], out["height"], out["data_size"], out["mode"]))
        self.assertEqual("\x8b\x8b\x8b", str(out["data"]))

    def test_free_image_of_the_output_leaves_the_input_usable(self):
        px = pattern(6 * 5 * 3)
        d = image(6, 5, "RGB", px)
        out = {}
        lib.resize_image(d, out, 3, 2, 2)
        self.assertEqual(None, lib.free_image(out))
        self.assertEqual((None, "", 0), (out["data"], out["mode"], out["data_size"]))
        self.assertEqual(str(px), str(d["data"]))
        out2 = self.resize(d, 3, 2, 2)
        self.assertEqual(18, len(out2["data"]))

    def test_worked_examples(self):
        row = [0, 100, 200, 255]
        cases = [
            (row, 2, 0, [50, 228]), (row, 2, 1, [57, 225]), (row, 2, 2, [71, 209]),
            (row, 2, 3, [63, 217]), (row, 1, 0, [139]),
            ([10, 20], 4, 0, [10, 10, 20, 20]), ([10, 20], 4, 1, [10, 12, 18, 20]),
            ([10, 20], 4, 2, [10, 13, 18, 20]), ([10, 20], 4, 3, [10, 12, 18, 20]),
            ([255] * 3 + [0] * 3 + [255] * 3, 5, 1, [255, 177, 0, 177, 255]),
        ]
        for px, n, f, want in cases:
            for horizontal in (True, False):
                name = "%r -> %d, filter %d, %s" % (px, n, f, horizontal)
                if horizontal:
                    out = self.resize(image(len(px), 1, "L", px), n, 1, f)
                else:
                    out = self.resize(image(1, len(px), "L", px), 1, n, f)
                self.assertEqual(want, [ord(c) for c in str(out["data"])], msg=name)
        out = self.resize(image(2, 1, "RGB", [10, 20, 30, 30, 40, 50]), 1, 1, 2)
        self.assertEqual("\x14\x1e\x28", str(out["data"]))

    def test_own_size_is_a_copy(self):
        px = pattern(7 * 9 * 4)
        for f in range(4):
            out = self.resize(image(7, 9, "RGBA", px), 7, 9, f)
            self.assertEqual(str(px), str(out["data"]), msg="filter %d" % f)

    def test_threads_give_the_bytes_of_one_thread(self):
        jobs = [(image(300 + 7 * i, 200 + 3 * i, ("L", "RGB", "RGBA")[i % 3],
                       pattern((300 + 7 * i) * (200 + 3 * i) * (1, 3, 4)[i % 3], i)),
                 97 + i, 61 + 2 * i, i % 4) for i in range(6)]
        serial = []
        for d, w, h, f in jobs:
            out = self.resize(d, w, h, f)
            serial.append(str(out["data"]))
        results = [None] * len(jobs)

        def work(k):
            d, w, h, f = jobs[k]
            for _ in range(3):
                out = {}
                lib.resize_image(d, out, w, h, f)
                got = str(out["data"])
                lib.free_image(out)
                if results[k] is None or results[k] == got:
                    results[k] = got
                else:
                    results[k] = "differs"

        threads = [threading.Thread(target=work, args=(k,)) for k in range(len(jobs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for k in range(len(jobs)):
            self.assertTrue(results[k] == serial[k], msg="job %d" % k)


if __name__ == "__main__":
    unittest.main()
