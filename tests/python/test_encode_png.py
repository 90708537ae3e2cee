"""encode_png: the bytes save_png writes, made in memory; save_png's checks
and messages but those about the file; the lock released; the memory it
holds beside its output."""
from __future__ import print_function

import os
import subprocess
import sys
import unittest

import _brimsel_imagelib as lib
import support
import test_save_png as saves

PY3 = support.PY3


def noise_image(width, height, mode, seed=1):
    size = {"L": 1, "RGB": 3, "RGBA": 4}[mode]
    state = seed
    data = bytearray(width * height * size)
    for i in range(len(data)):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        # Smooth with some noise: filters and the compressor both have work.
        data[i] = ((i // size) % width + (state >> 27)) & 0xFF
    return {"width": width, "height": height, "mode": mode, "data": support.data_view(data)}


class EncodePng(unittest.TestCase):

    def test_bytes_equal_save_pngs_file(self):
        chunk_lists = [[], [("tEXt", "Title", "Holiday"), ("tEXt", "k", "")]]
        # Sizes: one pixel; small; one past the first memory block (16 KiB
        # of output); many blocks (noise of some 1.4 MB).
        sizes = [(1, 1), (37, 23), (120, 60), (600, 600)]
        with support.TempDir() as tmp:
            path = tmp.join("out.png")
            for mode in ("L", "RGB", "RGBA"):
                for width, height in sizes:
                    d = noise_image(width, height, mode)
                    for level in [None] + list(range(10)):
                        if width * height > 10000 and level not in (None, 0, 1, 9):
                            continue  # the big image at the levels that differ most
                        for chunks in chunk_lists:
                            name = "%s %dx%d level %s, %d chunks" % (mode, width, height, level,
                                                                      len(chunks))
                            extra = [] if level is None else [level]
                            got = lib.encode_png(d, chunks, *extra)
                            lib.save_png(d, path, chunks, *extra)
                            with open(path, "rb") as f:
                                want = f.read()
                            self.assertIs(bytes, type(got), msg=name)
                            self.assertTrue(got == want, msg=name)

    def test_failure_table(self):
        # save_png's table without the path, and encode_png's own parser cases.
        cases = [
            ("parser: one argument", [saves.image(2, 2, "L")], TypeError, None),
            ("parser: four arguments", [saves.image(2, 2, "L"), [], 6, 1], TypeError, None),
        ]
        for name, args, kind, message in saves.failure_cases():
            if name.startswith("parser:"):
                continue
            cases.append((name, [a for a in args if a is not saves.PATH], kind, message))
        for name, args, kind, message in cases:
            d = args[0]
            before = support.snapshot(d) if isinstance(d, dict) else None
            with self.assertRaises(kind, msg=name) as cm:
                lib.encode_png(*args)
            self.assertIs(kind, type(cm.exception), msg=name)
            if message is not None:
                self.assertEqual(message, str(cm.exception), msg=name)
            if before is not None:
                self.assertEqual(before, support.snapshot(d), msg=name)

    def test_libpng_refusals_are_error_writing_png(self):
        # What libpng refuses while it writes: save_png's message.
        cases = [
            ("empty keyword", saves.image(3, 2, "RGB"), [("tEXt", "ok", "1"), ("tEXt", "", "x")]),
            ("width over libpng's limit", saves.image(1000001, 1, "L"), []),
        ]
        for name, d, chunks in cases:
            with self.assertRaises(RuntimeError, msg=name) as cm:
                lib.encode_png(d, chunks)
            self.assertEqual("error writing png", str(cm.exception), msg=name)

    def test_lock_is_released_while_encoding(self):
        d = noise_image(1500, 1000, "RGB")
        self.assertTrue(support.runs_with_lock_released(lib.encode_png, d, [], 9))

    def test_memory_is_the_output_plus_what_a_save_holds(self):
        # Peak memory of one call in a fresh child: save_png to a file, and
        # encode_png; the difference is at most the output and one block.
        script = r'''
from __future__ import print_function
import os, resource, sys
sys.path.insert(0, %r)
import _brimsel_imagelib as lib, support
d = {"width": 2000, "height": 1500, "mode": "RGB",
     "data": support.data_view(bytearray(os.urandom(2000 * 1500 * 3)))}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if sys.argv[1] == "save":
    lib.save_png(d, sys.argv[2], [], 1)
    size = os.path.getsize(sys.argv[2])
else:
    size = len(lib.encode_png(d, [], 1))
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(after - before, size)
''' % os.path.dirname(os.path.abspath(__file__))
        with support.TempDir() as tmp:
            peaks = {}
            for kind in ("save", "encode"):
                out = subprocess.check_output([sys.executable, "-c", script, kind,
                                               tmp.join("out.png")])
                grew_kib, size = [int(v) for v in out.split()]
                peaks[kind] = (grew_kib * 1024, size)
        save_grew, size = peaks["save"]
        encode_grew, encode_size = peaks["encode"]
        self.assertEqual(size, encode_size)
        # Noise: the output is about the raw 9 MB.
        self.assertGreater(size, 8 << 20)
        self.assertLessEqual(encode_grew, save_grew + size + (2 << 20),
                             msg="save grew %d, encode %d, output %d" % (save_grew, encode_grew,
                                                                         size))


if __name__ == "__main__":
    unittest.main()
