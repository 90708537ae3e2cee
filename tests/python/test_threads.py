"""set_threads: the 1/8 decode of a JPEG on several threads gives the bytes of one thread."""
from __future__ import print_function

import threading
import unittest

import hardening_support as h
import support
from support import lib


def thumbnail_bytes(path, box):
    out = {}
    _, error, _ = support.capture_stdout(lib.thumbnail, out, path, box, box)
    if error is not None:
        raise error
    try:
        return (out["width"], out["height"], support.to_bytes(out["data"]))
    finally:
        lib.free_image(out)


class SetThreadsTest(unittest.TestCase):

    def tearDown(self):
        lib.set_threads(4)

    def test_refusals(self):
        with self.assertRaises(ValueError) as cm:
            lib.set_threads(-1)
        self.assertEqual("threads must be 0 or more", str(cm.exception))
        for args in [(), (1.5,), ("2",), (1, 2)]:
            self.assertRaises(TypeError, lib.set_threads, *args)

    def test_every_count_gives_the_same_bytes(self):
        # With restart markers (the decode splits at them) and without.
        with support.TempDir() as tmp:
            for extra in [("-restart", "1"), ("-restart", "3B"), ()]:
                path = h.write_file(tmp.join("p.jpg"),
                                    h.jpeg_bytes(tmp.path, 1203, 901, extra_args=extra))
                lib.set_threads(1)
                want = thumbnail_bytes(path, 151)
                self.assertEqual((151, 113), want[:2], msg=repr(extra))
                for n in (2, 3, 4, 8, 0):
                    lib.set_threads(n)
                    self.assertEqual(want, thumbnail_bytes(path, 151), msg="%r, %d" % (extra, n))

    def test_many_python_threads_at_once(self):
        # Each call takes the idle workers only; all finish with the same bytes.
        with support.TempDir() as tmp:
            path = h.write_file(tmp.join("p.jpg"),
                                h.jpeg_bytes(tmp.path, 1600, 1200, extra_args=("-restart", "2")))
            lib.set_threads(1)
            want = thumbnail_bytes(path, 200)
            lib.set_threads(4)
            results = []
            lock = threading.Lock()

            def worker():
                for _ in range(4):
                    got = thumbnail_bytes(path, 200)
                    with lock:
                        results.append(got == want)

            threads = [threading.Thread(target=worker) for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual([True] * 32, results)


if __name__ == "__main__":
    unittest.main()
