"""Many Python threads mixing every method on their own dicts: each job's
results equal those of the same job run alone, failures included.

The module releases the interpreter lock for its file and pixel work, so the
jobs' native parts overlap; the interpreter is also made to switch threads
as often as it can. In the sanitizer build this runs with ASan and UBSan;
scripts/hardening.sh races runs the native counterpart under helgrind and drd."""
from __future__ import print_function

import hashlib
import os
import struct
import sys
import threading
import unittest

import hardening_support as h
import support
from support import lib

THREADS = 8
JOBS = 64


def fixtures(tmp):
    files = []
    for i, (w, hgt, grey) in enumerate([(640, 480, False), (397, 250, True), (1000, 160, False)]):
        files.append(("jpeg", h.write_file(tmp.join("in%d.jpg" % i),
                                           h.jpeg_bytes(tmp.path, w, hgt, grey=grey))))
    files.append(("png", h.write_file(tmp.join("rgba.png"), h.png_bytes(
        300, 200, 8, 6, before=[("tEXt", "Title\0rgba")], after=[("tEXt", "Note\0after")]))))
    files.append(("png", h.write_file(tmp.join("grey.png"), h.png_bytes(250, 133, 4, 0))))
    files.append(("bad", h.write_file(tmp.join("bad.png"), h.png_bytes(30, 30)[:70])))
    # A profile to convert through and an orientation, for the thumbnails.
    profile = tmp.join("adobe.icc")
    support.run_tool("write_icc_profile", "adobe_rgb", profile)
    with open(profile, "rb") as f:
        app2 = b"ICC_PROFILE\0\x01\x01" + f.read()
    app2 = b"\xff\xe2" + struct.pack(">H", len(app2) + 2) + app2
    tiff = b"MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0"
    app1 = b"\xff\xe1" + struct.pack(">H", len(tiff) + 8) + b"Exif\0\0" + tiff
    jpeg = h.jpeg_bytes(tmp.path, 300, 200)
    files.append(("jpeg", h.write_file(tmp.join("tagged.jpg"), jpeg[:2] + app1 + app2 + jpeg[2:])))
    return files


def run_job(files, tmp, job):
    """Loads, resizes, saves, reloads and frees; returns a digest of every
    result and every exception's kind and message on the way."""
    digest = hashlib.md5()

    def note(*parts):
        digest.update(repr(parts).encode("utf-8", "backslashreplace"))

    def attempt(fn, *args):
        try:
            fn(*args)
            return True
        except Exception as e:
            note(type(e).__name__, str(e))
            return False

    kind, path = files[job % len(files)]
    # The thumbnail road and a conversion of its result, whatever the file.
    t = {}
    if attempt(lib.thumbnail, t, path, 9 + job % 5, 7 + job % 3):
        note(t["width"], t["height"], t["mode"], support.to_bytes(t["data"]))
        c = {}
        if attempt(lib.convert_image, t, c, ["L", "RGB", "RGBA"][job % 3]):
            note(c["mode"], support.to_bytes(c["data"]))
            lib.free_image(c)
        lib.free_image(t)
    d = {}
    if kind == "jpeg":
        ok = attempt(lib.load_jpeg, d, path, job % 3 * 20, job % 3 * 20)
    else:
        ok = attempt(lib.load_png, d, path)
    if not ok:
        note("load failed", sorted(d))
        return digest.hexdigest()
    note(sorted((k, v) for k, v in d.items() if k != "data"), support.to_bytes(d["data"]))
    out = {}
    if attempt(lib.resize_image, d, out, d["width"] // 2 + job % 7, d["height"] // 3 + 1, job % 4):
        note(out["width"], out["height"], out["mode"], support.to_bytes(out["data"]))
        target = tmp.join("job%d.png" % job)
        if attempt(lib.save_png, out, target, [("tEXt", "job", str(job))]):
            back = {}
            if attempt(lib.load_png, back, target):
                note(sorted(back["info"].items()), support.to_bytes(back["data"]))
                lib.free_image(back)
        attempt(lib.save_png, out, target, [("tEXt", "job", str(job)), ("zTXt", "x", "y")])
        lib.free_image(out)
    # Failures on the way must not disturb the other threads either.
    attempt(lib.resize_image, d, d, 5, 5, 1)
    attempt(lib.resize_image, d, {}, 5, 5, 9)
    lib.free_image(d)
    attempt(lib.free_image, d)
    return digest.hexdigest()


class ConcurrencyStress(unittest.TestCase):

    def setUp(self):
        # The JPEG loader prints its progress lines from every thread; they
        # go to /dev/null for the whole test (a capture per call would race).
        sys.stdout.flush()
        support._libc.fflush(None)
        self.saved_stdout = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)

    def tearDown(self):
        support._libc.fflush(None)
        os.dup2(self.saved_stdout, 1)
        os.close(self.saved_stdout)

    def test_threads_mixing_every_method_match_one_thread(self):
        with support.TempDir() as tmp:
            files = fixtures(tmp)
            alone = [run_job(files, tmp, j) for j in range(JOBS)]
            together = [None] * JOBS
            errors = []

            def worker(t):
                try:
                    for j in range(t, JOBS, THREADS):
                        together[j] = run_job(files, tmp, j)
                except Exception as e:  # reported on the main thread
                    errors.append("thread %d: %r" % (t, e))

            # Python 3 switches threads by time, 2.7 by bytecode count.
            if support.PY3:
                interval, set_interval = sys.getswitchinterval(), sys.setswitchinterval
                set_interval(1e-6)
            else:
                interval, set_interval = sys.getcheckinterval(), sys.setcheckinterval
                set_interval(1)
            try:
                threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
            finally:
                set_interval(interval)
            self.assertEqual([], errors)
            for j in range(JOBS):
                self.assertEqual(alone[j], together[j], msg="job %d" % j)


if __name__ == "__main__":
    unittest.main()
