"""load_jpeg on files of many scans: up to 64 load (one a component when the
file is sequential), and up to 14 DC passes a component, and up to 1000
libjpeg warnings; more fail as a codec error and leave the dict as it was."""
from __future__ import print_function

import unittest

import support
from support import lib

LIMIT = 64


def load(d, path, tw=0, th=0):
    """load_jpeg with stdout captured: (exception or None, printed text as str)."""
    _, error, text = support.capture_stdout(lib.load_jpeg, d, path, tw, th)
    if not isinstance(text, str):
        text = text.decode("latin-1")
    return error, text


class JpegScanLimitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def bomb(self, name, *args):
        path = self.tmp.join(name + ".jpg")
        support.run_tool("make_jpeg_bomb", path, *args)
        return path

    def test_the_limit_loads_and_one_scan_more_fails(self):
        # Valid progressions of exactly the given number of scans.
        for components, coding in ((1, ()), (3, ("--subsampled",)), (4, ("--arith",))):
            at_limit = self.bomb("at_%d" % components, 40, 24, components, LIMIT, "--data", "real",
                                 *coding)
            d = {}
            error, text = load(d, at_limit)
            self.assertIsNone(error, msg=components)
            self.assertEqual("40 -- 24\n40 ++ 24\nJPEG loading done\n", text)
            self.assertEqual((40, 24), (d["width"], d["height"]))
            self.assertEqual(40 * 24 * components, d["data_size"])
            lib.free_image(d)

            over = self.bomb("over_%d" % components, 40, 24, components, LIMIT + 1, "--data",
                             "real", *coding)
            self.assert_fails_leaving_dict(over, "40 -- 24\n")

    def test_hostile_files_fail_before_their_extra_scans(self):
        # Sizes far beyond their data, with scan headers and little else,
        # each scan a pass over every coefficient of the claimed size.
        cases = [
            ("grey_empty", (1024, 768, 1, 1000, "--data", "empty")),
            ("cmyk_dc_repeated", (1024, 768, 4, 200, "--repeat", "dc")),
            ("arithmetic_restarts", (1024, 768, 3, 500, "--arith", "--restart", "1")),
        ]
        for name, args in cases:
            path = self.bomb(name, *args)
            self.assert_fails_leaving_dict(path, "%d -- %d\n" % (args[0], args[1]), name)

    def test_dc_scans_may_carry_each_component_fourteen_times(self):
        # Every scan repeats the first, interleaved DC scan.
        for components in (3, 4):
            at_bound = self.bomb("dc14_%d" % components, 64, 48, components, 14, "--repeat", "dc")
            d = {}
            error, _ = load(d, at_bound)
            self.assertIsNone(error, msg=components)
            lib.free_image(d)
            over = self.bomb("dc15_%d" % components, 64, 48, components, 15, "--repeat", "dc")
            self.assert_fails_leaving_dict(over, "64 -- 48\n", components)

    def test_a_sequential_file_has_one_scan_a_component(self):
        for components, coding in ((3, ()), (4, ("--arith",))):
            per_component = self.bomb("sequential_%d" % components, 48, 32, components,
                                      components, "--sequential", *coding)
            d = {}
            error, text = load(d, per_component)
            self.assertIsNone(error, msg=components)
            self.assertEqual("48 -- 32\n48 ++ 32\nJPEG loading done\n", text)
            lib.free_image(d)
            repeated = self.bomb("sequential_more_%d" % components, 48, 32, components,
                                 components + 1, "--sequential", *coding)
            self.assert_fails_leaving_dict(repeated, "48 -- 32\n", components)

    def test_a_flood_of_warnings_fails_only_a_multi_scan_file(self):
        # Restart markers every MCU, all of them missing: one warning each.
        multi = self.bomb("restarts_multi", 512, 512, 1, 8, "--arith", "--restart", "1")
        self.assert_fails_leaving_dict(multi, "512 -- 512\n")
        single = self.bomb("restarts_single", 512, 512, 1, 1, "--restart", "1")
        d = {}
        error, text = load(d, single)
        self.assertIsNone(error)
        self.assertEqual("512 -- 512\n512 ++ 512\nJPEG loading done\n", text)
        lib.free_image(d)
        # A damaged progressive file with 67 warnings still loads.
        partial = support.testdata("jpeg", "partial_progressive.jpg")
        if partial is not None:
            d = {}
            error, _ = load(d, partial)
            self.assertIsNone(error)
            lib.free_image(d)

    def assert_fails_leaving_dict(self, path, printed, name=None):
        marker = object()
        d = {"width": marker, "mode": "L", "extra": [1]}
        before = dict(d)
        error, text = load(d, path)
        self.assertIsInstance(error, RuntimeError, msg=name or path)
        self.assertEqual("JPEG error", str(error), msg=name or path)
        self.assertEqual(printed, text, msg=name or path)
        self.assertEqual(set(before), set(d), msg=name or path)
        for key in before:
            self.assertIs(before[key], d[key], msg=name or path)


if __name__ == "__main__":
    unittest.main()
