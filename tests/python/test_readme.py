"""The README's Python examples, run as written: each code block in turn, in
one scratch directory holding the photograph they name, under the
interpreter running the suite."""
from __future__ import print_function

import os
import re
import unittest

import pngfiles
import support

README = os.path.join(support.SOURCE_DIR, "README.md")


def python_blocks():
    with open(README) as f:
        text = f.read()
    return re.findall(r"^```python\n(.*?)^```", text, re.M | re.S)


def has_numpy():
    try:
        import numpy  # noqa: F401
    except ImportError:
        return False
    return True


class ReadmeExamples(unittest.TestCase):

    def run_blocks(self, tmp):
        """Runs every block in tmp; the names of those that ran."""
        ran = []
        here = os.getcwd()
        os.chdir(tmp)
        try:
            for i, block in enumerate(python_blocks()):
                name = "block %d" % (i + 1)
                if "import numpy" in block and not has_numpy():
                    continue  # the README names numpy's interpreters
                code = compile(block, "README.md " + name, "exec")
                _, error, _ = support.capture_stdout(exec_block, code)
                self.assertIsNone(error, msg="%s: %r" % (name, error))
                ran.append(name)
        finally:
            os.chdir(here)
        return ran

    def test_examples_run_and_fit_the_box(self):
        # holiday.jpg in each shape; the thumbnail fits 256 x 256 with the
        # photo's aspect and never enlarges it. 1200 x 2128 is decoded at
        # 1/4 (300 x 532) first.
        cases = [
            ("portrait", (406, 720), (144, 256)),
            ("landscape", (720, 406), (256, 144)),
            ("portrait, shrunk on load", (1200, 2128), (144, 256)),
            ("square", (300, 300), (256, 256)),
            ("smaller than the box", (100, 50), (100, 50)),
        ]
        self.assertTrue(python_blocks(), msg="no Python code blocks in " + README)
        for name, stored, thumb in cases:
            with support.TempDir() as tmp:
                support.run_tool("make_jpeg", tmp.join("holiday.jpg"), stored[0], stored[1], 3)
                ran = self.run_blocks(tmp.path)
                self.assertEqual(["block 1", "block 2"], ran[:2], msg=name)
                # thumbnail's, then the load-and-resize road's
                for out in ("holiday-thumb.png", "holiday-resized.png"):
                    self.assertEqual(thumb, pngfiles.header(tmp.join(out))[:2],
                                     msg="%s: %s" % (name, out))


def exec_block(code):
    exec(code, {"__name__": "__readme__"})


if __name__ == "__main__":
    unittest.main()
