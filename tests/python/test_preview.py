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
            # 900 x 600 into 100 x 100: the decoder takes 1/4 (ratio 6), the
            # resampler fits the 225 x 150 rows into 100 x 67.
            self.assertEqual(
                "900 -- 600\nJPEG scaling 2/8 (6.00)\n225 ++ 150\nJPEG loading done\n"
                "wrote %s (100x67 RGB preview of scene.jpg)\n" % dst, out)
            d = {}
            lib.load_png(d, dst)
            try:
                self.assertEqual((100, 67, "RGB"), (d["width"], d["height"], d["mode"]))
                self.assertEqual("Preview of scene.jpg", d["info"]["Title"])
                self.assertEqual("decoded at 225x150", d["info"]["Comment"])
                self.assertEqual("900x600", d["info"]["Original size"])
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

    def test_bad_inputs_fail_with_a_message(self):
        with support.TempDir() as tmp:
            junk = tmp.join("junk.bin")
            with open(junk, "wb") as f:
                f.write(b"not an image at all")
            cases = [
                ((tmp.join("missing.jpg"),), "preview: no such file"),
                ((junk,), "is neither a JPEG nor a PNG file"),
                ((junk, tmp.join("x.png"), "0"), "the box must be at least 1 pixel"),
            ]
            for args, text in cases:
                rc, out = run_preview(*args)
                self.assertNotEqual(0, rc, msg=repr(args))
                self.assertIn(text, out, msg=repr(args))


if __name__ == "__main__":
    unittest.main()
