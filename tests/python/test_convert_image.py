"""convert_image through the real module: the checks in order, the integer
formulas on fixed values, and the layouts of what the loaders deliver."""
from __future__ import print_function

import struct
import unittest

import image_checks as checks
import pngfiles
import support
from support import lib

V, T = ValueError, TypeError


def free_if_filled(d):
    if d.get("data") is not None:
        lib.free_image(d)


def raw_image(mode, width, height, data, **keys):
    d = {"data": checks.exact_data(bytes(bytearray(data))), "width": width, "height": height,
         "mode": mode}
    d.update(keys)
    return d


def png_layout(color_type, bit_depth, channels):
    return {"color_type": color_type, "bit_depth": bit_depth, "channels": channels}


def to8(v):
    """round(v / 257), halves up."""
    return (2 * v + 257) // 514


def luma(r, g, b):
    return (19595 * r + 38470 * g + 7471 * b + 32768) >> 16


def ink(c, k):
    return (c * k + 127) // 255


def reference(samples, kind, out_mode):
    """What convert_image must give for 8-bit pixels (lists of samples) of a
    kind: "L", "LA", "RGB", "RGBA" or "CMYK" (inverted)."""
    out = []
    for p in samples:
        if kind in ("L", "LA"):
            rgb, a, grey = [p[0]] * 3, (p[1] if kind == "LA" else 255), p[0]
        elif kind == "CMYK":
            rgb, a = [ink(p[0], p[3]), ink(p[1], p[3]), ink(p[2], p[3])], 255
            grey = luma(*rgb)
        else:
            rgb, a = list(p[:3]), (p[3] if kind == "RGBA" else 255)
            grey = luma(*rgb)
        out.extend({"L": [grey], "RGB": rgb, "RGBA": rgb + [a]}[out_mode])
    return bytes(bytearray(out))


class ConvertChecksTest(unittest.TestCase):
    """Every refusal: its exception and message in the order of the checks,
    both dicts left as they were, nothing printed."""

    def rows(self):
        good = raw_image("RGB", 2, 2, range(12))
        own = {}
        lib.convert_image(good, own, "L")
        self.addCleanup(lib.free_image, own)
        png16 = raw_image("?", 2, 1, range(12), **png_layout(2, 16, 3))
        rows = [
            ("src not a dict", [], {}, "RGB", V, "not a valid image dict"),
            ("out not a dict", good, [], "RGB", V, "out_dict is not a dict"),
            ("out has data 0", good, {"data": 0}, "RGB", V, "out_dict has data"),
            ("out filled", good, own, "RGB", V, "out_dict has data"),
            ("same dict twice", good, good, "RGB", V, "out_dict has data"),
            ("no data", {}, {}, "RGB", V, "not a valid image dict (no data)"),
            ("data None", dict(good, data=None), {}, "RGB", V,
             "not a valid image dict (no data buffer)"),
            ("width missing", checks.without(good, "width"), {}, "RGB", T,
             "an integer is required"),
            ("height str", dict(good, height="2"), {}, "RGB", T, "an integer is required"),
            ("mode missing", checks.without(good, "mode"), {}, "RGB", T,
             "image dict has no mode"),
            ("mode None", dict(good, mode=None), {}, "RGB", T,
             "expected string or Unicode object, NoneType found"),
            ("mode rgb", dict(good, mode="rgb"), {}, "RGB", V, "unsupported pixel mode"),
            ("mode ? without layout keys", dict(good, mode="?"), {}, "RGB", V,
             "unsupported pixel mode"),
            ("palette layout", dict(good, mode="?", **png_layout(3, 8, 1)), {}, "RGB", V,
             "unsupported pixel mode"),
            ("bit depth 4", dict(good, mode="?", **png_layout(0, 4, 1)), {}, "RGB", V,
             "unsupported pixel mode"),
            ("channels not the colour type's", dict(good, mode="?", **png_layout(2, 8, 4)), {},
             "RGB", V, "unsupported pixel mode"),
            ("bit depth missing", dict(good, mode="?", color_type=2, channels=3), {}, "RGB",
             T, "an integer is required"),
            ("colour space 3 (YCbCr)", dict(good, mode="?", color_space=3), {}, "RGB", V,
             "unsupported pixel mode"),
            ("colour space a float", dict(good, mode="?", color_space=None), {}, "RGB", T,
             "an integer is required"),
            ("mode argument CMYK", good, {}, "CMYK", V, "unsupported pixel mode"),
            ("mode argument empty", good, {}, "", V, "unsupported pixel mode"),
            ("mode argument rgb", good, {}, "rgb", V, "unsupported pixel mode"),
            ("width 0", dict(good, width=0), {}, "L", V, "not a valid image dict (bad size)"),
            ("height 2**32", dict(good, height=2 ** 32), {}, "L", V,
             "not a valid image dict (bad size)"),
            ("block short for the mode", dict(good, mode="RGBA"), {}, "L", V,
             "not a valid image dict (data too short for its size)"),
            # 16-bit samples take two bytes each: 12 bytes hold 2 pixels, not 3.
            ("block short for 16 bits", dict(png16, width=3), {}, "L", V,
             "not a valid image dict (data too short for its size)"),
        ]
        null = checks.null_data()
        if null is not None:
            rows.append(("null address", dict(good, data=null), {}, "L", V,
                         "not a valid image dict (no image buffer)"))
        return rows

    def test_checks_in_order(self):
        for name, src, out, mode, kind, message in self.rows():
            watched = [a for a in (src, out) if isinstance(a, dict)]
            before = [support.snapshot(a) for a in watched]
            _, error, text = support.capture_stdout(lib.convert_image, src, out, mode)
            self.assertIs(kind, type(error), msg="%s: %r" % (name, error))
            self.assertEqual(message, str(error), msg=name)
            self.assertEqual("", text, msg=name)
            self.assertEqual(before, [support.snapshot(a) for a in watched], msg=name)

    def test_parser_refusals(self):
        good = raw_image("L", 1, 1, [7])
        for args in [(), (good, {}), (good, {}, 3), (good, {}, None), (good, {}, "L", 1)]:
            self.assertRaises(TypeError, lib.convert_image, *args)


class ConvertFormulaTest(unittest.TestCase):

    def convert(self, src, mode, out=None):
        out = {} if out is None else out
        result, error, text = support.capture_stdout(lib.convert_image, src, out, mode)
        self.assertEqual((None, None, ""), (result, error, text))
        self.addCleanup(free_if_filled, out)
        return out

    def test_fixed_values(self):
        # Values that pin each formula: halves of 257 either side, each
        # primary's weight, no ink and full ink.
        be16 = lambda *v: struct.pack(">%dH" % len(v), *v)
        cases = [
            ("16 to 8 bits rounds halves up",
             raw_image("?", 6, 1, bytearray(be16(0, 128, 129, 385, 386, 65535)),
                       **png_layout(0, 16, 1)), "L", [0, 0, 1, 1, 2, 255]),
            ("to L", raw_image("RGB", 4, 1, [255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255]),
             "L", [76, 150, 29, 255]),
            ("grey to RGB", raw_image("L", 2, 1, [0, 200]), "RGB", [0, 0, 0, 200, 200, 200]),
            ("grey to RGBA", raw_image("L", 1, 1, [9]), "RGBA", [9, 9, 9, 255]),
            ("alpha dropped", raw_image("RGBA", 1, 1, [1, 2, 3, 4]), "RGB", [1, 2, 3]),
            ("grey alpha to RGBA", raw_image("?", 1, 1, [50, 60], **png_layout(4, 8, 2)),
             "RGBA", [50, 50, 50, 60]),
            ("inverted CMYK to RGB",
             raw_image("?", 4, 1, [255, 255, 255, 255, 0, 128, 255, 255, 9, 9, 9, 0,
                                   200, 100, 50, 128], color_space=4), "RGB",
             [255, 255, 255, 0, 128, 255, 0, 0, 0, 100, 50, 25]),
            ("YCCK as libjpeg delivers it", raw_image("?", 1, 1, [200, 100, 50, 128],
                                                      color_space=5), "RGBA",
             [100, 50, 25, 255]),
            ("16-bit RGBA to RGBA",
             raw_image("?", 1, 1, bytearray(be16(0x8080, 0x0181, 0x0182, 0xffff)),
                       **png_layout(6, 16, 4)), "RGBA", [128, 1, 2, 255]),
        ]
        for name, src, mode, expected in cases:
            before = support.snapshot(src)
            out = self.convert(src, mode)
            self.assertEqual(bytes(bytearray(expected)), support.to_bytes(out["data"]), msg=name)
            self.assertEqual(before, support.snapshot(src), msg=name)

    def test_every_layout_to_every_mode(self):
        width, height = 5, 3
        layouts = [
            ("L", "L", {}, 1), ("RGB", "RGB", {}, 3), ("RGBA", "RGBA", {}, 4),
            ("?", "L", png_layout(0, 8, 1), 1), ("?", "LA", png_layout(4, 8, 2), 2),
            ("?", "RGB", png_layout(2, 8, 3), 3), ("?", "RGBA", png_layout(6, 8, 4), 4),
            ("?", "L", dict(color_space=1), 1), ("?", "RGB", dict(color_space=2), 3),
            ("?", "CMYK", dict(color_space=4), 4),
        ]
        for mode, kind, keys, n in layouts:
            for bits in (8, 16) if "color_type" in keys else (8,):
                data = bytearray(checks.pattern(width * height * n * bits // 8, seed=n + bits))
                if bits == 16:
                    keys = dict(keys, bit_depth=16)
                    values = struct.unpack(">%dH" % (len(data) // 2), bytes(data))
                    samples8 = [to8(v) for v in values]
                else:
                    samples8 = list(data)
                pixels = [samples8[i:i + n] for i in range(0, len(samples8), n)]
                src = raw_image(mode, width, height, data, **keys)
                for out_mode, size in (("L", 1), ("RGB", 3), ("RGBA", 4)):
                    name = "%s %d-bit %r -> %s" % (kind, bits, keys, out_mode)
                    out = self.convert(src, out_mode, {"kept": 1})
                    self.assertEqual(reference(pixels, kind, out_mode),
                                     support.to_bytes(out["data"]), msg=name)
                    self.assertEqual(
                        {"kept": 1, "width": width, "height": height, "mode": out_mode,
                         "data_size": width * height * size},
                        dict((k, v) for k, v in out.items() if k != "data"), msg=name)
                    self.assertIs(support.DATA_TYPE, type(out["data"]), msg=name)

    def test_a_freed_dict_takes_a_conversion_and_frees_again(self):
        out = {}
        lib.convert_image(raw_image("L", 2, 1, [1, 2]), out, "RGB")
        lib.free_image(out)
        lib.convert_image(raw_image("L", 2, 1, [3, 4]), out, "L")
        self.assertEqual(b"\x03\x04", support.to_bytes(out["data"]))
        lib.free_image(out)
        self.assertIsNone(out["data"])


class ConvertLoadedImagesTest(unittest.TestCase):
    """What the loaders deliver as "?" converts by the layout their keys give."""

    def test_every_png_type(self):
        with support.TempDir() as tmp:
            for color_type, depths in [(0, (1, 2, 4, 8, 16)), (2, (8, 16)), (3, (1, 8)),
                                       (4, (8, 16)), (6, (8, 16))]:
                for depth in depths:
                    for trns in ((False, True) if color_type in (0, 2, 3) else (False,)):
                        path = tmp.join("t%d_%d_%d.png" % (color_type, depth, trns))
                        opts = ("--trns",) if trns else ()
                        pngfiles.make(path, color_type, depth, *opts)
                        self.check_png(path, color_type, depth, trns)

    def check_png(self, path, color_type, depth, trns):
        d = {}
        lib.load_png(d, path)
        self.addCleanup(lib.free_image, d)
        raw = support.to_bytes(d["data"])
        n, bits = d["channels"], d["bit_depth"]
        if bits == 16:
            samples = [to8(v) for v in struct.unpack(">%dH" % (len(raw) // 2), raw)]
        else:
            samples = list(bytearray(raw))
        pixels = [samples[i:i + n] for i in range(0, len(samples), n)]
        kind = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}[n]
        for out_mode in ("L", "RGB", "RGBA"):
            out = {}
            lib.convert_image(d, out, out_mode)
            self.assertEqual(reference(pixels, kind, out_mode), support.to_bytes(out["data"]),
                             msg="%s -> %s" % (path, out_mode))
            lib.free_image(out)

    def test_cmyk_jpeg_as_loaded(self):
        with support.TempDir() as tmp:
            path = tmp.join("cmyk.jpg")
            support.run_tool("make_jpeg", path, 24, 16, 4)
            d = {}
            support.capture_stdout(lib.load_jpeg, d, path, 0, 0)
            self.addCleanup(lib.free_image, d)
            self.assertEqual("?", d["mode"])
            raw = list(bytearray(support.to_bytes(d["data"])))
            pixels = [raw[i:i + 4] for i in range(0, len(raw), 4)]
            out = {}
            lib.convert_image(d, out, "RGB")
            self.addCleanup(lib.free_image, out)
            self.assertEqual(reference(pixels, "CMYK", "RGB"), support.to_bytes(out["data"]))


class ConvertLockTest(unittest.TestCase):

    def test_the_lock_is_released_for_the_pixels(self):
        width, height = 3000, 2000
        src = raw_image("RGB", width, height, bytearray(width * height * 3))
        outs = []

        def convert():
            out = {}
            lib.convert_image(src, out, "L")
            outs.append(out)

        released = any(support.runs_with_lock_released(convert) for _ in range(3))
        for out in outs:
            lib.free_image(out)
        self.assertTrue(released)


if __name__ == "__main__":
    unittest.main()
