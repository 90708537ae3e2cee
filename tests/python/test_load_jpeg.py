"""load_jpeg through the real module: arguments, stored keys, printed lines,
pixels against djpeg, failures, and free_image on what it loaded."""
from __future__ import print_function

import os
import subprocess
import threading
import unittest

import support
from support import lib

DJPEG = "/usr/bin/djpeg"


def load(d, path, tw=0, th=0):
    """load_jpeg with stdout captured: (exception or None, printed text)."""
    _, error, text = support.capture_stdout(lib.load_jpeg, d, path, tw, th)
    return error, text


def free(d):
    return lib.free_image(d)


def parse_pnm(data):
    """(magic, width, height, payload) of a binary PGM/PPM with maxval 255."""
    fields = []
    pos = 0
    at = lambda i: data[i:i + 1]  # noqa: E731 (one byte as bytes, in both)
    while len(fields) < 4:
        while at(pos).isspace():
            pos += 1
        if at(pos) == b"#":
            while at(pos) not in (b"\r", b"\n"):
                pos += 1
            continue
        start = pos
        while not at(pos).isspace():
            pos += 1
        fields.append(data[start:pos])
    pos += 1  # the single whitespace byte before the samples
    magic = fields[0].decode("ascii")
    width, height, maxval = int(fields[1]), int(fields[2]), int(fields[3])
    assert maxval == 255, maxval
    return magic, width, height, data[pos:]


def djpeg(path, scale):
    """djpeg's PNM decode at scale "n/d", or None when djpeg cannot decode it.
    djpeg exits with 2 when libjpeg only warned; the image is complete then."""
    proc = subprocess.Popen([DJPEG, "-scale", scale, "-pnm", path],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, _ = proc.communicate()
    if proc.returncode not in (0, 2) or not out:
        return None
    return parse_pnm(out)


def printed_scale(text):
    """The "n/d" of the scaling line, "1/1" when none was printed."""
    for line in text.splitlines():
        if line.startswith("JPEG scaling "):
            return line.split()[2]
    return "1/1"


def same_items(d, before):
    """True when d holds exactly the objects it held when `before = dict(d)`
    was taken (compares identities, so it never reads a freed block)."""
    return set(d) == set(before) and all(d[k] is before[k] for k in before)


class Fixtures(object):
    """JPEG files written once per class by the make_jpeg tool."""

    recipes = {
        # name: (width, height, components, quality, pattern, progressive)
        "grey": (37, 23, 1, 90, 1, 0),
        "rgb": (41, 19, 3, 90, 1, 0),
        "cmyk": (29, 17, 4, 90, 1, 0),
        "photo": (900, 600, 3, 85, 1, 0),
        "photo_progressive": (640, 480, 3, 80, 1, 1),
        "grey_odd": (333, 201, 1, 75, 2, 0),
    }

    @classmethod
    def make(cls, tmp):
        paths = {}
        for name, recipe in cls.recipes.items():
            path = tmp.join(name + ".jpg")
            support.run_tool("make_jpeg", path, *recipe)
            paths[name] = path
        return paths


class LoadJpegTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir().__enter__()
        cls.paths = Fixtures.make(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def test_argument_errors_are_the_parsers(self):
        # The interpreter's own parser and path conversion: 2.7's words; in
        # Python 3 the kinds (their words change between 3.x releases).
        if support.PY3:
            cases = [
                ((), TypeError, None),
                (({}, "p", 0), TypeError, None),
                (({}, 1, 0, 0), TypeError, None),
                (({}, "p", "a", 0), TypeError, None),
                (({}, "p", 0, None), TypeError, None),
                (({}, "p\0x", 0, 0), ValueError, None),
            ]
        else:
            cases = [
                ((), TypeError, "function takes exactly 4 arguments (0 given)"),
                (({}, "p", 0), TypeError, "function takes exactly 4 arguments (3 given)"),
                (({}, 1, 0, 0), TypeError, "argument 2 must be string, not int"),
                (({}, "p", "a", 0), TypeError, "an integer is required"),
                (({}, "p", 0, None), TypeError, "an integer is required"),
                (({}, "p\0x", 0, 0), TypeError,
                 "argument 2 must be string without null bytes, not str"),
            ]
        for args, kind, message in cases:
            with self.assertRaises(kind) as cm:
                lib.load_jpeg(*args)
            if message is not None:
                self.assertEqual(message, str(cm.exception), msg=repr(args))

    def test_non_dict_is_refused_before_the_file_is_looked_at(self):
        for target in ([], None, "dict", (("width", 1),)):
            with self.assertRaises(ValueError) as cm:
                lib.load_jpeg(target, "/nonexistent", 0, 0)
            self.assertEqual("not a valid image dict", str(cm.exception), msg=repr(target))

    def test_stores_every_key_and_leaves_others_alone(self):
        class Sub(dict):
            pass

        cases = [
            # name, dict type, width, height, data_size, color_space, mode
            ("grey", dict, 37, 23, 37 * 23, 1, "L"),
            ("rgb", dict, 41, 19, 41 * 19 * 3, 2, "RGB"),
            ("cmyk", dict, 29, 17, 29 * 17 * 4, 4, "?"),
            ("rgb", Sub, 41, 19, 41 * 19 * 3, 2, "RGB"),
        ]
        for name, kind, width, height, size, space, mode in cases:
            d = kind(extra="kept", info={"a": "b"})
            error, _ = load(d, self.paths[name])
            self.assertIsNone(error, msg=name)
            self.assertEqual(
                {"width": width, "height": height, "data_size": size, "color_space": space,
                 "type": "JPEG", "mode": mode, "extra": "kept", "info": {"a": "b"}},
                dict((k, v) for k, v in d.items() if k != "data"), msg=name)
            self.assertIs(support.DATA_TYPE, type(d["data"]), msg=name)
            self.assertEqual(size, len(d["data"]), msg=name)
            d["data"][0:1] = b"\x7f"  # read-write over the block
            self.assertEqual(b"\x7f", support.to_bytes(d["data"][0:1]), msg=name)
            self.assertIsNone(free(d), msg=name)

    def test_prints_the_sizes_then_done(self):
        cases = [
            ("photo", 150, 150, "900 -- 600\nJPEG scaling 2/8 (4.00)\n225 ++ 150\n"),
            ("photo", 0, 0, "900 -- 600\n900 ++ 600\n"),
            ("photo", 100, -1, "900 -- 600\n900 ++ 600\n"),
            ("photo", 1000, 1000, "900 -- 600\nJPEG scaling 1/1 (0.60)\n900 ++ 600\n"),
            ("grey_odd", 100, 100, "333 -- 201\nJPEG scaling 4/8 (2.01)\n167 ++ 101\n"),
            ("photo_progressive", 80, 60, "640 -- 480\nJPEG scaling 1/8 (8.00)\n80 ++ 60\n"),
        ]
        for name, tw, th, lines in cases:
            d = {}
            error, text = load(d, self.paths[name], tw, th)
            self.assertIsNone(error, msg=name)
            self.assertEqual(lines + "JPEG loading done\n", text, msg="%s %d %d" % (name, tw, th))
            free(d)

    def test_pixels_equal_djpeg_at_each_scale(self):
        cases = [
            ("grey", 0, 0), ("rgb", 0, 0), ("photo", 0, 0), ("photo", 400, 300),
            ("photo", 200, 150), ("photo", 100, 75), ("photo_progressive", 0, 0),
            ("photo_progressive", 300, 200), ("photo_progressive", 160, 120),
            ("photo_progressive", 50, 50), ("grey_odd", 100, 100), ("grey_odd", 40, 25),
            ("grey_odd", 41, 25),
        ]
        for name, tw, th in cases:
            label = "%s %dx%d" % (name, tw, th)
            d = {}
            error, text = load(d, self.paths[name], tw, th)
            self.assertIsNone(error, msg=label)
            magic, width, height, payload = djpeg(self.paths[name], printed_scale(text))
            self.assertEqual({"L": "P5", "RGB": "P6"}[d["mode"]], magic, msg=label)
            self.assertEqual((width, height), (d["width"], d["height"]), msg=label)
            self.assertEqual(len(payload), d["data_size"], msg=label)
            self.assertTrue(payload == support.to_bytes(d["data"]), msg=label)
            free(d)

    def test_conformance_files_load_or_fail_cleanly(self):
        folder = support.testdata("jpeg")
        if folder is None:
            self.skipTest("shared JPEG test files absent")
        loaded = 0
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            for tw, th in ((0, 0), (64, 64)):
                label = "%s %dx%d" % (name, tw, th)
                d = {"extra": 1}
                before = support.snapshot(d)
                error, text = load(d, path, tw, th)
                if error is not None:
                    self.assertIs(RuntimeError, type(error), msg=label)
                    self.assertEqual("JPEG error", str(error), msg=label)
                    self.assertEqual(before, support.snapshot(d), msg=label)
                    self.assertIsNone(djpeg(path, "1/1"), msg=label + ": djpeg decodes it")
                    continue
                loaded += 1
                self.assertTrue(text.endswith("JPEG loading done\n"), msg=label)
                decoded = djpeg(path, printed_scale(text))
                self.assertIsNotNone(decoded, msg=label + ": djpeg refuses it")
                magic, width, height, payload = decoded
                self.assertEqual((width, height), (d["width"], d["height"]), msg=label)
                if d["mode"] in ("L", "RGB"):
                    self.assertEqual({"L": "P5", "RGB": "P6"}[d["mode"]], magic, msg=label)
                    self.assertTrue(payload == support.to_bytes(d["data"]), msg=label)
                else:
                    # djpeg turns four-component output into RGB; we keep it.
                    self.assertEqual(("?", 4), (d["mode"], d["data_size"] // (width * height)),
                                     msg=label)
                free(d)
        self.assertGreater(loaded, 0)

    def test_failures_raise_and_leave_the_dict_unchanged(self):
        with open(self.paths["rgb"], "rb") as f:
            good = f.read()
        files = {
            "not_jpeg.jpg": b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR",
            "header_cut.jpg": good[:100],
            "empty.jpg": b"",
        }
        for name, content in files.items():
            with open(self.tmp.join(name), "wb") as f:
                f.write(content)
        cases = [
            ("not_jpeg.jpg", RuntimeError, "JPEG error"),
            ("header_cut.jpg", RuntimeError, "JPEG error"),
            ("empty.jpg", RuntimeError, "JPEG error"),
            ("missing.jpg", IOError, "Could not open file"),
        ]
        filled = {}
        self.assertIsNone(load(filled, self.paths["grey"])[0])
        for name, kind, message in cases:
            for d in ({}, {"mode": "x", "width": 3}, filled):
                before = support.snapshot(d)
                error, _ = load(d, self.tmp.join(name), 50, 50)
                self.assertIs(kind, type(error), msg=name)
                self.assertEqual(message, str(error), msg=name)
                self.assertEqual(before, support.snapshot(d), msg=name)
        free(filled)

    def test_free_image_after_a_load(self):
        d = {"extra": [1]}
        self.assertIsNone(load(d, self.paths["rgb"])[0])
        extra = d["extra"]
        self.assertIsNone(free(d))
        self.assertEqual({"width": 41, "height": 19, "data": None, "data_size": 0,
                          "color_space": 2, "type": "JPEG", "mode": "", "extra": [1]}, d)
        self.assertIs(extra, d["extra"])
        before = support.snapshot(d)
        with self.assertRaises(ValueError) as cm:
            free(d)
        self.assertEqual("not a valid image dict (no data buffer)", str(cm.exception))
        self.assertEqual(before, support.snapshot(d))

    def test_a_copied_dict_cannot_free_the_block_twice(self):
        d = {}
        self.assertIsNone(load(d, self.paths["grey"])[0])
        copy = dict(d)
        self.assertIsNone(free(d))
        before = dict(copy)
        with self.assertRaises(ValueError) as cm:
            free(copy)
        # The module refuses the copy's buffer once the block is freed.
        self.assertEqual("not a valid image dict (PyObject_AsReadBuffer failed)",
                         str(cm.exception))
        self.assertTrue(same_items(copy, before))

    def test_loading_over_a_filled_dict_keeps_the_old_block(self):
        d = {}
        self.assertIsNone(load(d, self.paths["grey"])[0])
        first = dict(d)
        first_bytes = support.to_bytes(d["data"])
        self.assertIsNone(load(d, self.paths["rgb"])[0])
        self.assertEqual((41, "RGB"), (d["width"], d["mode"]))
        self.assertTrue(first_bytes == support.to_bytes(first["data"]))  # still live, not released
        self.assertIsNone(free(d))
        self.assertIsNone(free(first))

    def test_threads_decode_the_same_pixels_as_one_thread(self):
        names = ["photo", "photo_progressive", "grey_odd", "rgb", "grey", "cmyk"]
        targets = [(0, 0), (200, 150), (100, 100)]
        jobs = [(n, t) for n in names for t in targets]

        def decode(job):
            d = {}
            lib.load_jpeg(d, self.paths[job[0]], job[1][0], job[1][1])
            result = (d["width"], d["height"], d["mode"], support.to_bytes(d["data"]))
            free(d)
            return result

        alone = {}
        support.capture_stdout(lambda: [alone.__setitem__(j, decode(j)) for j in jobs])

        results = {}
        errors = []
        start = threading.Event()

        def worker(index):
            start.wait()
            try:
                for round_ in range(3):
                    for job in jobs[index::4] + jobs[(index + 1) % 4::4]:
                        results.setdefault(job, []).append(decode(job))
            except Exception as e:  # reported below, outside the thread
                errors.append(e)

        def run_threads():
            threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
            for t in threads:
                t.start()
            start.set()
            for t in threads:
                t.join()

        support.capture_stdout(run_threads)
        self.assertEqual([], errors)
        self.assertEqual(set(jobs), set(results))
        for job, got in results.items():
            for r in got:
                self.assertTrue(r == alone[job], msg=repr(job))


if __name__ == "__main__":
    unittest.main()
