"""resize_image through the real module: checks in order, results, ownership."""
from __future__ import print_function

import threading
import unittest

import image_checks as checks
import support
from support import lib


def image(width, height, mode, pixels):
    """An input dict over exactly the given bytes."""
    return checks.image(mode, width, height, bytes(bytearray(pixels)))


def pattern(n, seed=1):
    return bytearray(checks.pattern(n, seed))


def free_if_filled(d):
    if d.get("data") is not None:
        lib.free_image(d)


class ResizeChecksTest(unittest.TestCase):
    """Every refusal (image_checks.resize_checks): its exception and message,
    in the order of the checks, with both dicts left exactly as they were and
    nothing printed."""

    def test_checks_in_order(self):
        rows, filled = checks.resize_checks()
        for d in filled:
            self.addCleanup(lib.free_image, d)
        for name, in_dict, out_dict, args, kind, message in rows:
            watched = [a for a in (in_dict, out_dict) if isinstance(a, dict)]
            before = [support.snapshot(a) for a in watched]
            _, error, text = support.capture_stdout(lib.resize_image, in_dict, out_dict, *args)
            self.assertIs(checks.pick(kind), type(error), msg="%s: %r" % (name, error))
            self.assertEqual(checks.pick(message), str(error), msg=name)
            self.assertEqual("", text, msg=name)
            self.assertEqual(before, [support.snapshot(a) for a in watched], msg=name)

    def test_output_that_cannot_be_made_is_a_memory_error(self):
        for mode, width, height, size in checks.RESIZE_TOO_LARGE:
            d = checks.image(mode, width, height)
            out = {"keep": 1}
            before = (support.snapshot(d), support.snapshot(out))
            _, error, text = support.capture_stdout(lib.resize_image, d, out, size[0], size[1], 0)
            self.assertIs(MemoryError, type(error), msg=repr(size))
            self.assertEqual("", str(error), msg=repr(size))
            self.assertEqual("MemoryError\n", text, msg=repr(size))
            self.assertEqual(before, (support.snapshot(d), support.snapshot(out)), msg=repr(size))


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
            self.assertIs(support.DATA_TYPE, type(out["data"]))
            self.assertEqual(20 * 15 * bpp, len(out["data"]))
            self.assertEqual(before, support.snapshot(d), msg=mode)
            out["data"][0:2] = b"xy"  # read-write
            self.assertEqual(b"xy", support.to_bytes(out["data"][0:2]))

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
        self.assertEqual(b"\x8b\x8b\x8b", support.to_bytes(out["data"]))

    def test_free_image_of_the_output_leaves_the_input_usable(self):
        px = pattern(6 * 5 * 3)
        d = image(6, 5, "RGB", px)
        out = {}
        lib.resize_image(d, out, 3, 2, 2)
        self.assertEqual(None, lib.free_image(out))
        self.assertEqual((None, "", 0), (out["data"], out["mode"], out["data_size"]))
        self.assertEqual(bytes(px), support.to_bytes(d["data"]))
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
                self.assertEqual(want, list(bytearray(support.to_bytes(out["data"]))), msg=name)
        out = self.resize(image(2, 1, "RGB", [10, 20, 30, 30, 40, 50]), 1, 1, 2)
        self.assertEqual(b"\x14\x1e\x28", support.to_bytes(out["data"]))

    def test_own_size_is_a_copy(self):
        px = pattern(7 * 9 * 4)
        for f in range(4):
            out = self.resize(image(7, 9, "RGBA", px), 7, 9, f)
            self.assertEqual(bytes(px), support.to_bytes(out["data"]), msg="filter %d" % f)

    def test_threads_give_the_bytes_of_one_thread(self):
        jobs = [(image(300 + 7 * i, 200 + 3 * i, ("L", "RGB", "RGBA")[i % 3],
                       pattern((300 + 7 * i) * (200 + 3 * i) * (1, 3, 4)[i % 3], i)),
                 97 + i, 61 + 2 * i, i % 4) for i in range(6)]
        serial = []
        for d, w, h, f in jobs:
            out = self.resize(d, w, h, f)
            serial.append(support.to_bytes(out["data"]))
        results = [None] * len(jobs)

        def work(k):
            d, w, h, f = jobs[k]
            for _ in range(3):
                out = {}
                lib.resize_image(d, out, w, h, f)
                got = support.to_bytes(out["data"])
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
