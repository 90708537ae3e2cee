"""The preview road end to end: the script the README's main command runs."""
from __future__ import print_function

import os
import subprocess
import sys
import unittest

import _brimsel_imagelib as lib
import support

PREVIEW = os.path.join(support.SOURCE_DIR, "tools", "preview.py")
MAKE_SCENE = os.environ.get("BRIMSEL_MAKE_SCENE", os.path.join(support.BUILD_DIR, "make_scene"))


def run_preview(*args):
    p = subprocess.Popen([sys.executable, PREVIEW] + list(args),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = p.communicate()[0]
    return p.returncode, out.decode("utf-8", "surrogateescape")


class PreviewRoad(unittest.TestCase):

    def test_jpeg_scene_becomes_a_fitted_png_with_text_chunks(self):
        with support.TempDir() as tmp:
            src, dst = tmp.join("scene.jpg"), tmp.join("scene.png")
            subprocess.check_call([MAKE_SCENE, src, "900", "600"])
            rc, out = run_preview(src, dst, "100")
            self.assertEqual(0, rc, msg=out)
            # 900 x 600 into 100 x 100: the width binds, 600 * 100 / 900
            # rounds to 67. The thumbnail prints nothing of its own.
            self.assertEqual("wrote %s (100x67 RGB preview of scene.jpg)\n" % dst, out)
            d = {}
            lib.load_png(d, dst)
            try:
                self.assertEqual((100, 67, "RGB"), (d["width"], d["height"], d["mode"]))
                self.assertEqual("Preview of scene.jpg", d["info"]["Title"])
                self.assertEqual("900x600", d["info"]["Original size"])
            finally:
                lib.free_image(d)

    def test_every_kind_of_file_gets_an_upright_preview(self):
        # What a load-and-resize road refuses or gets wrong: CMYK, 16-bit
        # and grey+alpha PNGs, a photo stored turned (EXIF 6), a PNG named
        # .jpg. The stored size goes into the text chunk as the file has it.
        with support.TempDir() as tmp:
            support.run_tool("make_thumb_fixtures", tmp.path)
            cases = [
                ("cmyk-adobe.jpg", "64x48 RGB", "64x48"),
                ("orient6-le.jpg", "48x32 RGB", "32x48"),
                ("grey16.png", "48x32 L", "48x32"),
                ("rgb16.png", "48x32 RGB", "48x32"),
                ("greyalpha8.png", "48x32 RGBA", "48x32"),
                ("png-named.jpg", "48x32 RGB", "48x32"),
            ]
            for name, want, stored in cases:
                dst = tmp.join(name + ".preview.png")
                rc, out = run_preview(tmp.join(name), dst, "1000")
                self.assertEqual(0, rc, msg="%s: %s" % (name, out))
                self.assertIn("(%s preview of %s)" % (want, name), out, msg=name)
                d = {}
                lib.load_png(d, dst)
                try:
                    self.assertEqual(stored, d["info"]["Original size"], msg=name)
                finally:
                    lib.free_image(d)

    def test_png_input_and_no_enlargement(self):
        with support.TempDir() as tmp:
            src, mid, dst = tmp.join("s.jpg"), tmp.join("s.png"), tmp.join("t.png")
            subprocess.check_call([MAKE_SCENE, src, "40", "30"])
            self.assertEqual(0, run_preview(src, mid, "1000")[0])
            rc, out = run_preview(mid, dst, "1000")
            self.assertEqual(0, rc, msg=out)
            self.assertIn("(40x30 RGB preview of s.png)", out)

    def test_other_formats_preview_too(self):
        # The preview reads by content whatever the module reads, not only JPEG and PNG.
        with support.TempDir() as tmp:
            for name in ("scene.gif", "scene.bmp", "scene.tif", "scene.webp"):
                src = tmp.join(name)
                subprocess.check_call(["convert", "-size", "90x60", "gradient:red-blue", src])
                rc, out = run_preview(src, tmp.join("p.png"), "30")
                self.assertEqual(0, rc, msg=out)
                self.assertIn("(30x20 RGB preview of %s)" % name, out, msg=name)

    def test_bad_inputs_fail_with_a_message(self):
        with support.TempDir() as tmp:
            junk = tmp.join("junk.bin")
            with open(junk, "wb") as f:
                f.write(b"not an image at all")
            cases = [
                ((tmp.join("missing.jpg"),), "preview: no such file"),
                ((junk,), "RuntimeError: unknown image format: '%s'" % junk),
                ((junk, tmp.join("x.png"), "0"), "the box must be at least 1 pixel"),
            ]
            for args, text in cases:
                rc, out = run_preview(*args)
                self.assertNotEqual(0, rc, msg=repr(args))
                self.assertIn(text, out, msg=repr(args))


if __name__ == "__main__":
    unittest.main()
