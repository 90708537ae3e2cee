"""Damaged files through the road's methods: a JPEG that ends early and a PNG
whose image data is cut or corrupt give the image that is there and a
"warnings" key, and print nothing; rows before the damage equal a clean
decode's, rows after it are filled (PNG: grey 128, or transparent black
with alpha). A clean file has no "warnings". load_jpeg and load_png keep
their own behaviour."""
from __future__ import print_function

import os
import unittest

import _brimsel_imagelib as lib
import hardening_support as h
import pngfiles
import support

CUTS = [0.12, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.97]  # of the file's length


def capture_both(fn, *args):
    """fn's (result, error) with nothing allowed on fd 1 or 2: (result, error, printed)."""
    import tempfile
    support._libc.fflush(None)
    saved = os.dup(2)
    tmp = tempfile.TemporaryFile()
    os.dup2(tmp.fileno(), 2)
    try:
        result, error, out = support.capture_stdout(fn, *args)
    finally:
        support._libc.fflush(None)
        os.dup2(saved, 2)
        os.close(saved)
    tmp.seek(0)
    err = tmp.read()
    tmp.close()
    return result, error, (out.encode("latin-1") if support.PY3 else out) + err


def loaded(path):
    d = {}
    _, error, printed = capture_both(lib.load_image, d, path)
    if error is not None:
        raise error
    return d, printed


def rows_of(d):
    data = support.to_bytes(d["data"])
    row = len(data) // d["height"]
    return [data[y * row:(y + 1) * row] for y in range(d["height"])]


class DamagedPng(unittest.TestCase):

    def check_cuts(self, path, interlaced, alpha):
        with open(path, "rb") as f:
            whole = f.read()
        clean, _ = loaded(path)
        self.assertNotIn("warnings", clean)
        clean_rows = rows_of(clean)
        height = clean["height"]
        fill = (b"\0" if alpha else b"\x80") * len(clean_rows[0])
        idat = whole.find(b"IDAT")
        seen = set()
        for share in CUTS:
            cut = max(idat + 8, int(len(whole) * share))
            name = "%s cut at %d of %d" % (os.path.basename(path), cut, len(whole))
            cut_path = path + ".cut"
            h.write_file(cut_path, whole[:cut])
            d, printed = loaded(cut_path)
            self.assertEqual(b"", printed, msg=name)
            self.assertEqual((clean["width"], height, clean["mode"]),
                             (d["width"], d["height"], d["mode"]), msg=name)
            warnings = d["warnings"]
            self.assertEqual(1, len(warnings), msg="%s: %r" % (name, warnings))
            got = rows_of(d)
            if interlaced:
                self.assertTrue(warnings[0].startswith("PNG: image data ends in pass "), msg=name)
                passes = int(warnings[0].split()[-3])
                if passes > 1:
                    # The first pass (every 8th pixel of every 8th row) is whole.
                    pixel = len(clean_rows[0]) // clean["width"]
                    for y in range(0, height, 8):
                        for x in range(0, clean["width"], 8):
                            self.assertEqual(clean_rows[y][x * pixel:(x + 1) * pixel],
                                             got[y][x * pixel:(x + 1) * pixel], msg=name)
                seen.add(passes)
                continue
            prefix, kept = "PNG: image data ends after row ", None
            self.assertTrue(warnings[0].startswith(prefix), msg=warnings[0])
            kept, of = [int(v) for v in warnings[0][len(prefix):].split(" of ")]
            self.assertEqual(height, of, msg=name)
            self.assertEqual(clean_rows[:kept], got[:kept], msg=name)
            self.assertEqual([fill] * (height - kept), got[kept:], msg=name)
            seen.add(kept)
            # The thumbnail of the same file carries the same warning.
            t = {}
            _, error, printed = capture_both(lib.thumbnail, t, cut_path, 16, 16)
            self.assertIsNone(error, msg=name)
            self.assertEqual((warnings, b""), (t["warnings"], printed), msg=name)
        # The cuts fall at different rows (or passes): the table is not one case ten times.
        self.assertGreater(len(seen), 3 if not interlaced else 2)

    def test_cuts_of_plain_and_interlaced_files(self):
        with support.TempDir() as tmp:
            for name, color_type, options, interlaced, alpha in [
                    ("rgb.png", 2, [], False, False),
                    ("rgba.png", 6, [], False, True),
                    ("grey16.png", 0, [], False, False),
                    ("interlaced.png", 2, ["--interlace"], True, False)]:
                bits = 16 if name.startswith("grey16") else 8
                path = pngfiles.make(tmp.join(name), color_type, bits, "--size", "120x90",
                                     *options)
                self.check_cuts(path, interlaced, alpha)

    def test_corrupt_image_data(self):
        # A byte of the compressed data changed: inflate refuses the stream
        # (or the IDAT's CRC fails); the rows before are kept either way.
        with support.TempDir() as tmp:
            path = pngfiles.make(tmp.join("a.png"), 2, 8, "--size", "120x90")
            with open(path, "rb") as f:
                data = bytearray(f.read())
            clean, _ = loaded(path)
            idat = data.find(b"IDAT")
            at = idat + 4 + (len(data) - idat) // 2
            data[at] ^= 0xFF
            h.write_file(path, bytes(data))
            d, printed = loaded(path)
            self.assertEqual(b"", printed)
            self.assertTrue(d["warnings"][-1].startswith("PNG: "), msg=d["warnings"])
            self.assertTrue(d["warnings"][0] != "PNG: image data ends after row 0 of 90")
            # load_png keeps its own message for the same file.
            with self.assertRaises(RuntimeError) as cm:
                lib.load_png({}, path)
            self.assertEqual("setjmp failed in load_png", str(cm.exception))


class DamagedJpeg(unittest.TestCase):

    def test_cuts_of_baseline_and_progressive_files(self):
        with support.TempDir() as tmp:
            for name, extra in [("baseline", []), ("progressive", ["-progressive"])]:
                whole = h.jpeg_bytes(tmp.path, 96, 64, extra_args=extra)
                path = h.write_file(tmp.join(name + ".jpg"), whole)
                clean, _ = loaded(path)
                self.assertNotIn("warnings", clean)
                clean_rows = rows_of(clean)
                matching = []
                for share in CUTS:
                    cut = int(len(whole) * share)
                    label = "%s cut at %d of %d" % (name, cut, len(whole))
                    cut_path = h.write_file(tmp.join("cut.jpg"), whole[:cut])
                    d, printed = loaded(cut_path)
                    self.assertEqual(b"", printed, msg=label)
                    # libjpeg's distinct warnings, the end of the file first met
                    # (a cut inside a scan also ends its data segment early).
                    self.assertEqual("JPEG: Premature end of JPEG file", d["warnings"][0],
                                     msg=label)
                    self.assertTrue(all(w.startswith("JPEG: ") for w in d["warnings"]),
                                    msg=label)
                    self.assertEqual(len(set(d["warnings"])), len(d["warnings"]), msg=label)
                    self.assertEqual((96, 64), (d["width"], d["height"]), msg=label)
                    got = rows_of(d)
                    # libjpeg fills what is missing: the rows decoded before the
                    # cut are the clean decode's (baseline: the top bands).
                    same = 0
                    while same < 64 and got[same] == clean_rows[same]:
                        same += 1
                    matching.append(same)
                if name == "baseline":
                    self.assertEqual(sorted(matching), matching, msg=matching)
                    self.assertGreater(matching[-1], matching[0], msg=matching)
                    self.assertGreaterEqual(matching[-1], 40, msg=matching)
            # load_jpeg keeps printing its lines (and libjpeg's warning) as before.
            result, error, text = support.capture_stdout(lib.load_jpeg, {}, cut_path, 0, 0)
            self.assertIsNone(error)
            self.assertEqual("96 -- 64\n96 ++ 64\nJPEG loading done\n", text)

    def test_header_failures_name_the_library_reason(self):
        with support.TempDir() as tmp:
            whole = h.jpeg_bytes(tmp.path, 16, 16)
            sof = h.jpeg_sof_offset(whole)
            bogus = bytearray(whole)
            bogus[sof + 2:sof + 4] = b"\x00\x01"  # the SOF's length: 1
            png = bytearray(h.png_bytes(8, 8))
            png[29] ^= 0xFF  # the IHDR's CRC
            for name, data, message in [
                    ("JPEG SOF length 1", bytes(bogus), "JPEG error: Bogus marker length"),
                    ("PNG IHDR CRC", bytes(png), "PNG error: IHDR: CRC error")]:
                path = h.write_file(tmp.join("x"), data)
                for fn, arg in [(lib.thumbnail, path), (lib.load_image, path),
                                (lib.thumbnail_buffer, data), (lib.load_image_buffer, data)]:
                    args = (arg, 4, 4) if fn in (lib.thumbnail, lib.thumbnail_buffer) else (arg,)
                    _, error, printed = capture_both(fn, {}, *args)
                    self.assertEqual((RuntimeError, message, b""),
                                     (type(error), str(error), printed), msg=name)


if __name__ == "__main__":
    unittest.main()
