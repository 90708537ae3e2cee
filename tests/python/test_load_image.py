"""load_image, load_image_buffer and thumbnail_buffer through the real module:
the whole image is what the loaders give brought upright to sRGB 8-bit, the
thumbnail is its premultiplied resize, the buffer forms give the path forms'
bytes from every kind of buffer, streams read like files, and the refusals."""
from __future__ import print_function

import mmap
import os
import sys
import tempfile
import threading
import unittest
import zlib

import hardening_support as h
import image_checks as checks
import pngfiles
import support
from support import lib

PY3 = sys.version_info[0] >= 3
BIG_BOX = (1 << 20, 1 << 20)  # every fixture fits: a thumbnail that keeps the size


def data_of(d):
    return support.to_bytes(d["data"])


def loaded(fn, *args):
    """(mode, width, height, format, pixels) of a dict that fn fills; freed."""
    d = {}
    fn(d, *args)
    try:
        return d["mode"], d["width"], d["height"], d.get("format"), data_of(d)
    finally:
        lib.free_image(d)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def manifest(tmp):
    support.run_tool("make_thumb_fixtures", tmp.path)
    with open(tmp.join("manifest.txt")) as f:
        rows = [line.split() for line in f if line.strip()]
    return [(r[0], r[1], dict(k.split("=", 1) for k in r[2:])) for r in rows if r[1] != "icc"]


def premultiplied_resize(mode, w, hh, px, size):
    """The thumbnail's resize of a whole image: RGBA weighted by alpha,
    resampled with the antialias filter, divided back."""
    px = bytearray(px)
    if mode == "RGBA":
        for i in range(0, len(px), 4):
            a = px[i + 3]
            for c in range(3):
                px[i + c] = (px[i + c] * a + 127) // 255
    small = {}
    lib.resize_image(checks.image(mode, w, hh, bytes(px)), small, size[0], size[1], 1)
    out = bytearray(data_of(small))
    lib.free_image(small)
    if mode == "RGBA":
        for i in range(0, len(out), 4):
            a = out[i + 3]
            for c in range(3):
                out[i + c] = 0 if a == 0 else min(255, (out[i + c] * 255 + a // 2) // a)
    return bytes(out)


class LoadImageTest(unittest.TestCase):
    """Every file of make_thumb_fixtures (each PNG type and depth, interlaced,
    tRNS, gAMA/cHRM/iCCP/sRGB, eXIf; JPEG grey, RGB, CMYK and YCCK with and
    without the Adobe marker and a profile, every EXIF orientation)."""

    def test_equals_the_thumbnail_that_keeps_the_size(self):
        # The same rows, colour and turn as the thumbnail road, without the resample.
        with support.TempDir() as tmp:
            for name, kind, keys in manifest(tmp):
                path = tmp.join(name)
                mode, w, hh, fmt, px = loaded(lib.load_image, path)
                self.assertEqual((keys["mode"], kind), (mode, fmt), msg=name)
                self.assertEqual((mode, w, hh, None, px),
                                 loaded(lib.thumbnail, path, BIG_BOX[0], BIG_BOX[1]), msg=name)

    def test_is_the_loaders_image_where_nothing_is_converted(self):
        # Where no colour chunk, profile or orientation applies: load_png or
        # load_jpeg, then convert_image to the mode (16 bits, grey+alpha,
        # CMYK by the formula).
        with support.TempDir() as tmp:
            checked = 0
            for name, kind, keys in manifest(tmp):
                if keys.get("colour", "none") == "icc" or keys.get("orientation", "1") != "1":
                    continue
                if kind == "png" and any(k in keys for k in ("gamma", "chrm", "profile")):
                    continue
                path = tmp.join(name)
                d = {}
                if kind == "png":
                    lib.load_png(d, path)
                else:
                    support.capture_stdout(lib.load_jpeg, d, path, 0, 0)
                mode, w, hh, _, px = loaded(lib.load_image, path)
                src = d
                if keys.get("layout") == "cmyk":  # no Adobe marker: plain, so inverted first
                    inverted = bytearray(255 - v for v in bytearray(data_of(d)))
                    src = {"data": checks.exact_data(bytes(inverted)), "width": w, "height": hh,
                           "mode": "?", "color_space": 4}
                want = {}
                lib.convert_image(src, want, mode)
                lib.free_image(d)
                self.assertEqual(data_of(want), px, msg=name)
                lib.free_image(want)
                checked += 1
            self.assertGreater(checked, 30)

    def test_orientation_turns_the_stored_pixels(self):
        # Each orientation: load_image is load_jpeg's pixels turned upright.
        import test_thumbnail as tt
        with support.TempDir() as tmp:
            for name, kind, keys in manifest(tmp):
                orientation = int(keys.get("orientation", "1"))
                if kind != "jpeg" or "upright" not in keys:
                    continue
                path = tmp.join(name)
                d = {}
                support.capture_stdout(lib.load_jpeg, d, path, 0, 0)
                sw, sh, stored = d["width"], d["height"], bytearray(data_of(d))
                lib.free_image(d)
                mode, w, hh, _, px = loaded(lib.load_image, path)
                self.assertEqual((sh, sw) if orientation >= 5 else (sw, sh), (w, hh), msg=name)
                # turn() gives the stored pixels of an upright picture; check it
                # maps ours back to what the file stores.
                back, bw, bh = tt.turn(bytearray(px), w, hh, 3, orientation)
                self.assertEqual((sw, sh), (bw, bh), msg=name)
                self.assertEqual(bytes(stored), bytes(back), msg=name)

    def test_the_thumbnail_is_the_premultiplied_resize_of_the_whole_png(self):
        with support.TempDir() as tmp:
            checked = 0
            for name, kind, keys in manifest(tmp):
                if kind != "png" or keys.get("colour", "none") != "none" or "orientation" in keys:
                    continue
                path = tmp.join(name)
                mode, w, hh, _, px = loaded(lib.load_image, path)
                for box in [(20, 20), (47, 5), (7, 31)]:
                    tmode, tw, th, _, tpx = loaded(lib.thumbnail, path, box[0], box[1])
                    self.assertEqual(mode, tmode)
                    self.assertEqual(premultiplied_resize(mode, w, hh, px, (tw, th)), tpx,
                                     msg="%s in %r" % (name, box))
                checked += 1
            self.assertGreater(checked, 15)

    def test_the_keys_and_a_replaced_image(self):
        with support.TempDir() as tmp:
            png = h.write_file(tmp.join("a.png"), h.png_bytes(20, 10, 8, 6))
            jpeg = h.write_file(tmp.join("a.jpg"), h.jpeg_bytes(tmp.path, 32, 16, grey=True))
            d = {"keep": 1}
            lib.load_png(d, png)
            old_view = d["data"]
            old = data_of(d)
            lib.load_image(d, jpeg)
            # The new image's keys only: the old image's ("info", "type", ...)
            # go, the caller's own stay.
            self.assertEqual({"keep": 1, "width": 32, "height": 16, "mode": "L",
                              "data_size": 512, "format": "jpeg"},
                             dict((k, v) for k, v in d.items() if k != "data"))
            self.assertIs(support.DATA_TYPE, type(d["data"]))
            self.assertEqual(old, support.to_bytes(old_view))  # a held view keeps its memory
            lib.load_image(d, png)
            self.assertEqual(("RGBA", 20, 10, 800, "png"),
                             (d["mode"], d["width"], d["height"], d["data_size"], d["format"]))
            lib.free_image(d)
            lib.load_image(d, png)  # freed: filled again
            lib.free_image(d)
            self.assertEqual("png", lib.FORMAT_PNG)
            self.assertEqual("jpeg", lib.FORMAT_JPEG)


class RefusalsTest(unittest.TestCase):

    def test_refusals(self):
        with support.TempDir() as tmp:
            png = h.write_file(tmp.join("a.png"), h.png_bytes(20, 10))
            bad_jpeg = h.write_file(tmp.join("bad.jpg"), b"\xff\xd8\xff\xe0" + b"\0" * 40)
            # Cut inside the header: no image (a cut in the image data gives
            # one, with a warning: test_damaged_files).
            cut_png = h.write_file(tmp.join("cut.png"), h.png_bytes(30, 30)[:40])
            small_jpeg = h.jpeg_bytes(tmp.path, 16, 16)
            # 2^28 pixels and more, held whole: refused whatever the file.
            huge = h.write_file(tmp.join("huge.jpg"), h.jpeg_with_size(small_jpeg, 16385, 16384))
            # 9000 x 9000 RGB (243 MB) from a file of a few hundred bytes.
            claims = h.write_file(tmp.join("claims.jpg"), h.jpeg_with_size(small_jpeg, 9000, 9000))
            text = h.write_file(tmp.join("t"), b"hello\n")
            none = tmp.join("none")
            missing = FileNotFoundError if support.PY3 else IOError
            directory = IsADirectoryError if support.PY3 else IOError
            # (name, dict, path, exception, message, errno; the buffer form's
            # message where it differs: no file name, no file to open)
            rows = [
                ("not a dict", [], png, ValueError, "not a valid image dict", None, None),
                ("missing file", {}, none, missing,
                 "[Errno 2] No such file or directory: %r" % none, 2, None),
                ("a directory", {}, tmp.path, directory,
                 "[Errno 21] Is a directory: %r" % tmp.path, 21, "unknown image format"),
                ("text", {}, text, RuntimeError, "unknown image format: %r" % text, None,
                 "unknown image format"),
                ("broken JPEG", {}, bad_jpeg, RuntimeError,
                 "JPEG error: JPEG datastream contains no image", None, None),
                ("PNG cut in its header", {}, cut_png, RuntimeError, "PNG error: Read Error", None,
                 None),
                ("2^28 pixels", {}, huge, ValueError, "image too large", None, None),
                ("out of proportion", {}, claims, ValueError, "image too large", None, None),
            ]
            for name, d, path, kind, message, errno, buffer_message in rows:
                before = support.snapshot(d) if isinstance(d, dict) else None
                _, error, text = support.capture_stdout(lib.load_image, d, path)
                self.assertEqual((kind, message, ""), (type(error), str(error), text), msg=name)
                if errno is not None:
                    self.assertEqual((errno, os.strerror(errno), path),
                                     (error.errno, error.strerror, error.filename), msg=name)
                if before is not None:
                    self.assertEqual(before, support.snapshot(d), msg=name)
                if name == "not a dict" or name == "missing file":
                    continue
                _, error, _ = support.capture_stdout(lib.load_image_buffer, {}, read(path)
                                                     if os.path.isfile(path) else b"")
                self.assertEqual((RuntimeError if buffer_message else kind,
                                  buffer_message or message), (type(error), str(error)), msg=name)
            for args in [(), ({},), ({}, None), ({}, "x", 1)]:
                self.assertRaises(TypeError, lib.load_image, *args)
            for args in [(), ({},), ({}, b"x", 1), ({}, 5)]:
                self.assertRaises(TypeError, lib.load_image_buffer, *args)
            for args in [(), ({}, b"x", 1), ({}, 5, 1, 1), ({}, b"x", 1.5, 1)]:
                self.assertRaises(TypeError, lib.thumbnail_buffer, *args)
            data = read(png)
            for name, out, w, hh, kind, message in [
                    ("out not a dict", [], 5, 5, ValueError, "out_dict is not a dict"),
                    ("width 0", {}, 0, 5, ValueError, "out width is < 1"),
                    ("height -2", {}, 5, -2, ValueError, "out height is < 1")]:
                try:
                    lib.thumbnail_buffer(out, data, w, hh)
                    self.fail(name)
                except Exception as e:
                    self.assertEqual((kind, message), (type(e), str(e)), msg=name)
            # A dict that holds something under "data" is filled anew.
            out = {"data": 0, "info": {}}
            lib.thumbnail_buffer(out, data, 5, 5)
            self.assertEqual(["data", "data_size", "height", "mode", "width"], sorted(out))


def buffer_kinds(data, tmp):
    """(name, object, closer) for every kind of buffer the methods take."""
    path = h.write_file(tmp.join("mapped"), data)
    f = open(path, "rb")
    m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    kinds = [("bytes", bytes(data), None), ("bytearray", bytearray(data), None),
             ("memoryview", memoryview(bytearray(data)), None),
             ("memoryview slice", memoryview(b"xx" + data)[2:], None),
             ("mmap", m, lambda: (m.close(), f.close()))]
    if not PY3:
        kinds.append(("buffer", buffer(bytearray(data)), None))  # noqa: F821
        kinds.append(("buffer slice", buffer(b"xxx" + data, 3), None))  # noqa: F821
        kinds.append(("memoryview of a buffer", memoryview(buffer(data)), None))  # noqa: F821
    return kinds


class BufferFormsTest(unittest.TestCase):

    def test_the_same_bytes_as_the_path_forms(self):
        with support.TempDir() as tmp:
            for name, kind, keys in manifest(tmp):
                path = tmp.join(name)
                data = read(path)
                want = loaded(lib.load_image, path)
                self.assertEqual(want, loaded(lib.load_image_buffer, data), msg=name)
                for box in [(20, 20), (7, 31)]:
                    self.assertEqual(loaded(lib.thumbnail, path, box[0], box[1]),
                                     loaded(lib.thumbnail_buffer, data, box[0], box[1]),
                                     msg="%s in %r" % (name, box))

    def test_the_same_refusals_as_the_path_forms(self):
        with support.TempDir() as tmp:
            small = h.jpeg_bytes(tmp.path, 16, 16)
            progressive = h.jpeg_bytes(tmp.path, 16, 16, extra_args=("-progressive",))
            files = [
                ("broken JPEG", b"\xff\xd8\xff\xe0" + b"\0" * 40),
                ("PNG cut short", h.png_bytes(30, 30)[:70]),
                # 243 MB of pixels that its kilobyte of data cannot hold.
                ("PNG claiming more than it holds",
                 h.png_bytes(9000, 9000, 8, 2, idat=zlib.compress(b"\0" * 1000))),
                ("JPEG of 2^28 pixels", h.jpeg_with_size(small, 16385, 16384)),
                ("JPEG out of proportion", h.jpeg_with_size(small, 9000, 9000)),
                # Its coefficients (1.5 GB) held until the last scan, from 1 KB.
                ("progressive JPEG out of proportion", h.jpeg_with_size(progressive, 16000, 16000)),
            ]
            for name, data in files:
                path = h.write_file(tmp.join("f"), data)
                for fn, buffer_fn, extra in [(lib.load_image, lib.load_image_buffer, ()),
                                             (lib.thumbnail, lib.thumbnail_buffer, (32, 32))]:
                    label = "%s: %s" % (name, fn.__name__)
                    outcomes = []
                    for call, arg in [(fn, path), (buffer_fn, data)]:
                        got, error, _ = support.capture_stdout(loaded, call, arg, *extra)
                        outcomes.append(got if error is None else (type(error), str(error)))
                    self.assertEqual(outcomes[0], outcomes[1], msg=label)
                    if "proportion" in name or "2^28" in name:
                        if fn is lib.load_image or "progressive" in name:
                            self.assertEqual((ValueError, "image too large"), outcomes[0],
                                             msg=label)

    def test_every_kind_of_buffer(self):
        with support.TempDir() as tmp:
            for fmt, data in [("png", h.png_bytes(40, 30, 8, 6)),
                              ("jpeg", h.jpeg_bytes(tmp.path, 40, 30))]:
                path = h.write_file(tmp.join("a." + fmt), data)
                whole = loaded(lib.load_image, path)
                small = loaded(lib.thumbnail, path, 9, 9)
                for name, obj, closer in buffer_kinds(data, tmp):
                    label = "%s in a %s" % (fmt, name)
                    self.assertEqual(whole, loaded(lib.load_image_buffer, obj), msg=label)
                    self.assertEqual(small, loaded(lib.thumbnail_buffer, obj, 9, 9), msg=label)
                    if closer:
                        closer()

    def test_a_released_memoryview_is_refused(self):
        view = memoryview(bytearray(h.png_bytes(8, 8)))
        view.release() if hasattr(view, "release") else None
        if not hasattr(view, "release"):
            self.skipTest("2.7's memoryview has no release()")
        for fn, args in [(lib.load_image_buffer, ({}, view)),
                         (lib.thumbnail_buffer, ({}, view, 4, 4))]:
            self.assertRaises(ValueError, fn, *args)

    def test_the_bytes_cannot_move_during_the_call(self):
        # Another thread, let in only when the call releases the lock (thread
        # switches are off), resizes the bytearray (in 2.7 also the one
        # behind a buffer object) mid-call: the export refuses the resize
        # (BufferError), or the bytes were copied first and it may resize;
        # either way the call reads the whole file.
        with support.TempDir() as tmp:
            # Long enough a call (some tens of ms) that the other thread is let in during it.
            path = pngfiles.make(tmp.join("big.png"), 2, 8, "--size", "2000x1500")
            data = read(path)
            want = loaded(lib.load_image, path)
            targets = [("bytearray", bytearray(data), None)]
            if not PY3:
                ba = bytearray(data)
                targets.append(("buffer over a bytearray", buffer(ba), ba))  # noqa: F821
            for name, obj, behind in targets:
                arr = behind if behind is not None else obj
                outcomes = []
                for _ in range(10):
                    gate = threading.Lock()
                    gate.acquire()
                    state = {"in call": False}

                    def resize():
                        with gate:
                            pass
                        in_call = state["in call"]
                        try:
                            arr.extend(b"\0" * 4096)
                            del arr[len(data):]
                            outcomes.append(("resized", in_call))
                        except BufferError:
                            outcomes.append(("refused", in_call))

                    t = threading.Thread(target=resize)
                    with support.thread_switches_off():
                        t.start()
                        state["in call"] = True
                        gate.release()
                        got = loaded(lib.load_image_buffer, obj)
                        state["in call"] = False
                    t.join()
                    self.assertEqual(want, got, msg=name)
                    if ("refused", True) in outcomes or ("resized", True) in outcomes:
                        break
                if behind is None:
                    # Refused while the call ran, never resized under it.
                    self.assertIn(("refused", True), outcomes, msg=name)
                    self.assertNotIn(("resized", True), outcomes, msg=name)


class StreamsTest(unittest.TestCase):
    """A FIFO or a pipe holding a JPEG or PNG reads like the file: its first
    bytes go to the format check and then to the decoder, nothing seeks."""

    def feed(self, path_or_fd, data):
        def write():
            if isinstance(path_or_fd, int):
                f = os.fdopen(path_or_fd, "wb")
            else:
                f = open(path_or_fd, "wb")
            try:
                f.write(data)
            except (IOError, OSError):
                pass  # the reader stopped early
            finally:
                f.close()
        t = threading.Thread(target=write)
        t.start()
        return t

    def test_fifos_and_pipes(self):
        with support.TempDir() as tmp:
            support.run_tool("make_thumb_fixtures", tmp.path)
            files = [(name, read(tmp.join(name))) for name in
                     ("upright.png", "grey16-interlaced.png", "iccp-display-p3-rgba.png",
                      "orient6-le.jpg", "cmyk-adobe-profile.jpg")]
            files.append(("progressive jpeg", h.jpeg_bytes(tmp.path, 120, 90,
                                                           extra_args=("-progressive",))))
            for name, data in files:
                path = h.write_file(tmp.join("file"), data)
                calls = [("thumbnail", lib.thumbnail, (16, 16)), ("load_image", lib.load_image, ())]
                for call, fn, extra in calls:
                    want = loaded(fn, path, *extra)
                    fifo = tmp.join("fifo")
                    os.mkfifo(fifo)
                    t = self.feed(fifo, data)
                    got = loaded(fn, fifo, *extra)
                    t.join()
                    os.remove(fifo)
                    self.assertEqual(want, got, msg="%s of a %s through a FIFO" % (call, name))
                    r, w = os.pipe()
                    t = self.feed(w, data)
                    try:
                        got = loaded(fn, "/dev/fd/%d" % r, *extra)
                    finally:
                        t.join()
                        os.close(r)
                    self.assertEqual(want, got, msg="%s of a %s through a pipe" % (call, name))

    def test_a_short_stream(self):
        # Fewer bytes than the format check reads, then the end: refused as the file is.
        with support.TempDir() as tmp:
            fifo = tmp.join("fifo")
            for data, message in [(b"\x89PNG\r\n\x1a\n", "PNG error: Read Error"),
                                  (b"\xff\xd8\xff", "JPEG error: JPEG datastream contains no image"),
                                  (b"", "unknown image format: %r" % fifo)]:
                fifo = tmp.join("fifo")
                os.mkfifo(fifo)
                t = self.feed(fifo, data)
                try:
                    lib.thumbnail({}, fifo, 4, 4)
                    self.fail(repr(data))
                except RuntimeError as e:
                    self.assertEqual(message, str(e), msg=repr(data))
                finally:
                    t.join()
                    os.remove(fifo)


if __name__ == "__main__":
    unittest.main()
