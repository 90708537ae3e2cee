"""thumbnail holds no whole decoded image of a plain PNG: a 12000 x 12000 RGB
file (432 MB of pixels) brought to 256 x 256 raises the peak resident size
of a fresh interpreter by less than 64 MiB, in either pass order (a 12000 x
11970 file gives 256 x 255, columns first, whose ring holds the vertical
pass's widest window of input rows)."""
from __future__ import print_function

import os
import struct
import subprocess
import sys
import unittest
import zlib

import hardening_support as h
import support

SIDE = 12000
LIMIT_MIB = 64

# Run in a child interpreter: the peak resident size (VmHWM, which starts
# afresh at exec, unlike ru_maxrss) before and after the call, in KiB.
CHILD = r"""
import sys
import _brimsel_imagelib as lib
def peak():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
before = peak()
out = {}
lib.thumbnail(out, sys.argv[1], 256, 256)
after = peak()
print("%d %d %s %d %d" % (before, after, out["mode"], out["width"], out["height"]))
"""


def write_big_png(path, width, height):
    """A plain RGB PNG written row by row: rows of a few kinds, so it costs
    little to make, with every row different in its first bytes."""
    kinds = [bytearray((x * (k + 3) + k * 40) & 255 for x in range(width * 3)) for k in range(8)]
    comp = zlib.compressobj(1)
    with open(path, "wb") as f:
        f.write(h.PNG_SIGNATURE + h.png_ihdr(width, height, 8, 2))
        chunk = []
        size = 0
        for y in range(height):
            row = kinds[y % 8]
            row[0] = y & 255
            chunk.append(comp.compress(b"\0" + bytes(row)))
            size += len(chunk[-1])
            if size > (1 << 20):
                f.write(h.png_chunk(b"IDAT", b"".join(chunk)))
                chunk, size = [], 0
        chunk.append(comp.flush())
        f.write(h.png_chunk(b"IDAT", b"".join(chunk)))
        f.write(h.png_chunk(b"IEND", b""))


class ThumbnailMemoryTest(unittest.TestCase):

    @unittest.skipUnless(os.path.exists("/proc/self/status"), "needs Linux's VmHWM")
    @unittest.skipIf("vgpreload" in os.environ.get("LD_PRELOAD", ""),
                     "under valgrind the resident size is valgrind's")
    def test_a_huge_plain_png_streams(self):
        for height, size in [(SIDE, (256, 256)), (11970, (256, 255))]:
            with support.TempDir() as tmp:
                path = tmp.join("big.png")
                write_big_png(path, SIDE, height)
                text = subprocess.check_output([sys.executable, "-c", CHILD, path])
                before, after, mode, w, hh = text.decode("ascii").split()
                self.assertEqual(("RGB",) + size, (mode, int(w), int(hh)))
                grown_mib = (int(after) - int(before)) / 1024.0
                print("%d x %d: peak resident growth %.1f MiB" % (SIDE, height, grown_mib),
                      file=sys.stderr)
                self.assertLess(grown_mib, LIMIT_MIB, msg="%d x %d" % (SIDE, height))


if __name__ == "__main__":
    unittest.main()
