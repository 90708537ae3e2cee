"""Bad input through the real module: every method must fail with its exact
exception and message, leave the dict it was given unchanged, leave files
alone where it fails before opening them, and never crash.

Fixtures are made here: JPEG files by cjpeg from a pattern, PNG files byte by
byte (hardening_support), so that headers can claim any size."""
from __future__ import print_function

import errno
import fcntl
import os
import resource
import subprocess
import sys
import time
import unittest

import hardening_support as h
import image_checks as checks
import support
from support import lib


def quiet(fn, *args):
    """Calls fn with stdout captured (the JPEG loader prints its progress):
    returns (exception or None, printed text)."""
    _, error, text = support.capture_stdout(fn, *args)
    return error, text


snapshot = support.snapshot


class Case(unittest.TestCase):

    def assert_fails(self, fn, args, kind, message, name=None, dicts=None):
        """fn(*args) raises exactly kind(message) and changes none of the
        dicts among args (or `dicts` when given)."""
        name = name or "%s%r" % (fn.__name__, args)
        watched = dicts if dicts is not None else [a for a in args if isinstance(a, dict)]
        before = [snapshot(d) for d in watched]
        error, _ = quiet(fn, *args)
        self.assertIsNotNone(error, msg=name + ": no exception")
        self.assertIs(kind, type(error), msg="%s: %r" % (name, error))
        self.assertEqual(message, str(error), msg=name)
        for d, b in zip(watched, before):
            self.assertEqual(b, snapshot(d), msg=name + ": dict changed")


image = checks.image


def load_jpeg_quiet(d, path, tw=0, th=0):
    return quiet(lib.load_jpeg, d, path, tw, th)[0]


class ParserErrors(Case):
    """Wrong argument types and values for every method, refused by the
    interpreter's parser before the module looks at anything."""

    def test_every_argument_of_every_method(self):
        """The table is image_checks.parser_refusals."""
        with support.TempDir() as tmp:
            path = h.write_file(tmp.join("keep.bin"), b"unchanged")
            d = {"sentinel": 1}
            for fn, args, kind, message in checks.parser_refusals(d, path):
                self.assert_fails(fn, args, checks.pick(kind), checks.pick(message), dicts=[d])
            with open(path, "rb") as f:
                self.assertEqual(b"unchanged", f.read())

    def test_non_dicts_are_refused_first(self):
        class NotADict(object):
            pass
        for bad in [[], None, (), "d", 0, NotADict(), support.derived_buffer(b"abc")]:
            for fn, args in [(lib.load_jpeg, (bad, "/nonexistent", 0, 0)),
                             (lib.load_png, (bad, "/nonexistent")),
                             (lib.free_image, (bad,))]:
                self.assert_fails(fn, args, ValueError, "not a valid image dict")


class JpegBadFiles(Case):
    """Damaged JPEG files: a clean "JPEG error" or a complete image, never
    anything else."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir().__enter__()
        cls.baseline = h.jpeg_bytes(cls.tmp.path, 48, 32)
        cls.progressive = h.jpeg_bytes(cls.tmp.path, 40, 24, extra_args=["-progressive"])
        cls.grey = h.jpeg_bytes(cls.tmp.path, 33, 17, grey=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def load_bytes(self, data, name, tw=0, th=0):
        """Loads data from a file; returns (dict, exception or None). A
        failure must leave the dict unchanged; a success must describe its
        block exactly."""
        path = h.write_file(self.tmp.join("case.jpg"), data)
        d = {"keep": "me"}
        before = support.snapshot(d)
        error = load_jpeg_quiet(d, path, tw, th)
        if error is not None:
            self.assertEqual(before, support.snapshot(d), msg=name)
            return d, error
        components = {"L": 1, "RGB": 3, "?": 4}[d["mode"]]
        self.assertEqual(d["width"] * components * d["height"], d["data_size"], msg=name)
        self.assertEqual(d["data_size"], len(d["data"]), msg=name)
        lib.free_image(d)
        return d, None

    def assert_jpeg_error(self, error, name):
        self.assertIs(RuntimeError, type(error), msg="%s: %r" % (name, error))
        self.assertEqual("JPEG error", str(error), msg=name)

    def test_truncated_at_every_cut_point(self):
        for label, data, size in [("baseline", self.baseline, (48, 32)),
                                  ("progressive", self.progressive, (40, 24)),
                                  ("grey", self.grey, (33, 17))]:
            sos_start = h.jpeg_sos(data)[0]
            for cut in range(len(data)):
                name = "%s cut at %d of %d" % (label, cut, len(data))
                d, error = self.load_bytes(data[:cut], name)
                if cut <= sos_start:
                    # No scan header at all: libjpeg cannot start. (Cut inside
                    # the scan header, libjpeg reads the end marker it makes
                    # up at the end of the data as the header's last bytes.)
                    self.assert_jpeg_error(error, name)
                elif error is not None:
                    self.assert_jpeg_error(error, name)
                else:
                    # libjpeg fills what is missing and warns: a full-size image.
                    self.assertEqual(size, (d.get("width"), d.get("height")), msg=name)

    def test_every_bit_of_the_header_flipped(self):
        header_end = h.jpeg_sos(self.baseline)[1]
        for bit in range(header_end * 8):
            name = "bit %d flipped" % bit
            _, error = self.load_bytes(h.flip_bit(self.baseline, bit), name)
            if error is not None:
                self.assert_jpeg_error(error, name)

    def test_zero_and_out_of_range_dimensions(self):
        for w, hgt in [(0, 32), (48, 0), (0, 0), (65501, 32), (48, 65501), (65535, 65535)]:
            name = "SOF claims %d x %d" % (w, hgt)
            _, error = self.load_bytes(h.jpeg_with_size(self.baseline, w, hgt), name)
            self.assert_jpeg_error(error, name)

    def test_large_claimed_dimensions_decode_what_libjpeg_makes_of_them(self):
        # libjpeg accepts up to 65500 per side and fills the rows the file
        # lacks; with a target the decoder scales down first.
        for w, hgt, target, expect in [(65500, 8, (0, 0), (65500, 8)),
                                       (16, 65500, (0, 0), (16, 65500)),
                                       (4000, 4000, (100, 100), (500, 500))]:
            name = "SOF claims %d x %d, target %r" % (w, hgt, target)
            d, error = self.load_bytes(h.jpeg_with_size(self.baseline, w, hgt), name, *target)
            self.assertIsNone(error, msg=name)
            self.assertEqual(expect, (d["width"], d["height"]), msg=name)

    def test_target_sizes_at_the_limits_of_int(self):
        for target, expect in [((2 ** 31 - 1, 2 ** 31 - 1), (48, 32)),
                               ((-2 ** 31, -2 ** 31), (48, 32)),
                               ((1, 1), (6, 4)),
                               ((1, -1), (48, 32)),
                               ((-1, 1), (48, 32))]:
            d, error = self.load_bytes(self.baseline, repr(target), *target)
            self.assertIsNone(error, msg=repr(target))
            self.assertEqual(expect, (d["width"], d["height"]), msg=repr(target))

    def test_not_jpeg_files(self):
        png = h.png_bytes(4, 4)
        for label, data in [("empty", ""), ("one byte", "\xff"), ("SOI only", "\xff\xd8"),
                            ("SOI EOI", "\xff\xd8\xff\xd9"), ("png", png),
                            ("text", "hello world\n" * 10)]:
            _, error = self.load_bytes(data, label)
            self.assert_jpeg_error(error, label)

    def test_paths_that_are_not_regular_files(self):
        d = {}
        self.assert_fails(lib.load_jpeg, (d, self.tmp.path, 0, 0), RuntimeError, "JPEG error",
                          name="a directory")
        self.assert_fails(lib.load_jpeg, (d, "/dev/null", 0, 0), RuntimeError, "JPEG error")
        self.assert_fails(lib.load_jpeg, (d, self.tmp.join("missing", "x.jpg"), 0, 0), IOError,
                          "Could not open file")
        self.assert_fails(lib.load_jpeg, (d, "", 0, 0), IOError, "Could not open file")


SHORT_PNG = "File is not a PNG file (could not read 4 bytes)"
NOT_PNG = "File is not a PNG file"
LIBPNG = "setjmp failed in load_png"


def max_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024


def write_to_reader(fifo, data, process):
    """Writes data into the FIFO once process has opened it for reading;
    gives up when the process ends without opening it."""
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO or process.poll() is not None:
                return
            time.sleep(0.01)
    try:
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
        os.write(fd, data)
    except OSError:
        pass  # the reader stopped early
    finally:
        os.close(fd)


class PngBadFiles(Case):
    """Damaged PNG files fail with the loader's exact messages, leaving the
    dict unchanged; huge headers fail before any pixel memory is used."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir().__enter__()
        cls.good = h.png_bytes(7, 5, 8, 2, before=[("tEXt", "Title\0before")],
                               after=[("tEXt", "Author\0after")])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def load_bytes(self, data, name):
        path = h.write_file(self.tmp.join("case.png"), data)
        d = {"keep": "me"}
        before = snapshot(d)
        error = quiet(lib.load_png, d, path)[0]
        if error is not None:
            self.assertEqual(before, snapshot(d), msg=name)
        else:
            lib.free_image(d)
        return error

    def assert_error(self, error, message, name):
        self.assertIs(RuntimeError, type(error), msg="%s: %r" % (name, error))
        self.assertEqual(message, str(error), msg=name)

    def chunk_spans(self, data):
        """(kind, start, end) of every chunk, length and CRC included."""
        spans, i = [], 8
        while i < len(data):
            length = h.struct.unpack(">I", data[i:i + 4])[0]
            spans.append((data[i + 4:i + 8], i, i + 12 + length))
            i += 12 + length
        return spans

    def test_the_good_file_loads(self):
        self.assertIsNone(self.load_bytes(self.good, "good"))

    def test_truncated_at_every_cut_point(self):
        # libpng reads every chunk to its CRC, so any cut is an error.
        for cut in range(len(self.good)):
            name = "cut at %d of %d" % (cut, len(self.good))
            self.assert_error(self.load_bytes(self.good[:cut], name),
                              SHORT_PNG if cut < 4 else LIBPNG, name)

    def test_every_bit_flipped(self):
        ancillary = [(s, e) for kind, s, e in self.chunk_spans(self.good) if kind == b"tEXt"]
        for bit in range(len(self.good) * 8):
            byte = bit // 8
            name = "bit %d flipped" % bit
            error = self.load_bytes(h.flip_bit(self.good, bit), name)
            if byte < 4:
                self.assert_error(error, NOT_PNG, name)
            elif any(s <= byte < e for s, e in ancillary) and error is None:
                pass  # a damaged text chunk is dropped with a warning
            else:
                # A CRC catches any one flipped bit of a critical chunk.
                self.assert_error(error, LIBPNG, name)

    def test_headers_libpng_refuses(self):
        cases = [(0, 5, 8, 2), (7, 0, 8, 2), (2 ** 31, 5, 8, 2), (7, 2 ** 32 - 1, 8, 2),
                 (7, 5, 3, 0), (7, 5, 32, 2), (7, 5, 8, 1), (7, 5, 8, 5), (7, 5, 8, 7),
                 (7, 5, 16, 3), (7, 5, 4, 2), (7, 5, 1, 6)]
        for w, hgt, depth, ctype in cases:
            name = "IHDR %d x %d depth %d type %d" % (w, hgt, depth, ctype)
            data = h.png_bytes(7, 5, 8, 2)
            data = data[:8] + h.png_ihdr(w, hgt, depth, ctype) + data[33:]
            self.assert_error(self.load_bytes(data, name), LIBPNG, name)

    def test_huge_headers_over_small_files_touch_no_gigabytes(self):
        # Every claim below needs gigabytes of pixels; the file holds a few
        # hundred bytes of image data, which cannot inflate to that.
        start = max_rss_mb()
        for w, hgt, depth, ctype in [(100000, 100000, 8, 2), (100000, 100000, 16, 6),
                                     (100000, 100000, 1, 0), (1000000, 1000000, 8, 3),
                                     (1000000, 4000, 8, 6), (2 ** 31 - 1, 1, 16, 6)]:
            name = "IHDR %d x %d depth %d type %d" % (w, hgt, depth, ctype)
            idat = h.zlib.compress(b"\0" * 4096)
            data = h.png_bytes(w, hgt, depth, ctype, idat=idat,
                               plte=b"\0\0\0" * 4 if ctype == 3 else None)
            self.assert_error(self.load_bytes(data, name), LIBPNG, name)
        self.assertLess(max_rss_mb() - start, 64)

    def test_chunks_claiming_more_than_the_file_holds_touch_no_gigabytes(self):
        start = max_rss_mb()
        ihdr = h.png_ihdr(1, 1, 8, 0)
        for kind in ["tEXt", "zTXt", "iTXt", "iCCP", "sPLT", "juNK", "IDAT"]:
            name = "%s claiming 2**31-1 bytes" % kind
            data = (h.PNG_SIGNATURE + ihdr + h.struct.pack(">I", 2 ** 31 - 1) + h.as_bytes(kind)
                    + b"x" * 40)
            self.assert_error(self.load_bytes(data, name), LIBPNG, name)
        self.assertLess(max_rss_mb() - start, 64)

    def test_a_claim_from_any_kind_of_input_touches_no_gigabytes(self):
        # The 99-byte file whose iTXt chunk claims 1.9 GB: libpng would
        # allocate and fill the claim as bytes come. Read from a regular
        # file, a FIFO and a pipe (/dev/stdin) by a child interpreter, it is
        # refused with the peak memory of the load under 64 MB; the good file
        # loads the same three ways.
        bomb = (h.PNG_SIGNATURE + h.png_ihdr(1, 1, 8, 0) + h.struct.pack(">I", 1900000000) +
                b"iTXt" + b"key\0\0\0\0\0")
        bomb += b"x" * (99 - len(bomb))
        self.assertEqual(99, len(bomb))
        # The child resets its peak RSS just before the load (clear_refs 5),
        # so that a sanitizer's start-up peak is not counted; without that
        # it takes the peak of its whole life.
        child = "\n".join([
            "import resource, sys",
            "import _brimsel_imagelib as lib",
            "def status_kb(key):",
            "    for line in open('/proc/self/status'):",
            "        if line.startswith(key + ':'):",
            "            return int(line.split()[1])",
            "try:",
            "    with open('/proc/self/clear_refs', 'w') as f:",
            "        f.write('5')",
            "    reset = True",
            "except (IOError, OSError):",
            "    reset = False",
            "start = status_kb('VmRSS')",
            "d = {}",
            "try:",
            "    lib.load_png(d, sys.argv[1])",
            "    outcome = 'loaded %dx%d' % (d['width'], d['height'])",
            "except Exception as e:",
            "    outcome = '%s: %s' % (type(e).__name__, e)",
            "peak = status_kb('VmHWM') if reset else \\",
            "    resource.getrusage(resource.RUSAGE_SELF).ru_maxrss",
            "sys.stdout.write('%s|%d' % (outcome, (peak - start) // 1024))",
        ])
        fifo = self.tmp.join("fifo")
        os.mkfifo(fifo)
        try:
            for data, want in ((bomb, "RuntimeError: " + LIBPNG), (self.good, "loaded 7x5")):
                for how in ("file", "FIFO", "pipe"):
                    name = "%s from a %s" % ("bomb" if data is bomb else "good file", how)
                    path = {"file": self.tmp.join("claim.png"), "FIFO": fifo,
                            "pipe": "/dev/stdin"}[how]
                    if how == "file":
                        h.write_file(path, data)
                    p = subprocess.Popen([sys.executable, "-c", child, path],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
                    if how == "FIFO":
                        write_to_reader(fifo, data, p)
                        out = p.communicate()[0]
                    else:
                        out = p.communicate(data if how == "pipe" else b"")[0]
                    outcome, grown = out.decode("latin-1").rsplit("|", 1)
                    self.assertEqual(want, outcome, msg=name)
                    self.assertLess(int(grown), 64, msg=name)
        finally:
            os.unlink(fifo)

    def test_structure_errors(self):
        ihdr = h.png_ihdr(4, 4, 8, 2)
        idat = h.png_chunk("IDAT", h.zlib.compress(b"\0" * 52))
        iend = h.png_chunk("IEND", "")
        cases = [
            ("signature only", h.PNG_SIGNATURE, LIBPNG),
            ("no IHDR", h.PNG_SIGNATURE + idat + iend, LIBPNG),
            ("no IDAT", h.PNG_SIGNATURE + ihdr + iend, LIBPNG),
            ("IDAT not zlib", h.PNG_SIGNATURE + ihdr + h.png_chunk("IDAT", "notzlib!") + iend,
             LIBPNG),
            ("too little image data", h.PNG_SIGNATURE + ihdr +
             h.png_chunk("IDAT", h.zlib.compress(b"\0" * 10)) + iend, LIBPNG),
            ("palette image without PLTE", h.png_bytes(4, 4, 8, 3), LIBPNG),
            ("chunk length past 2**31", h.PNG_SIGNATURE + ihdr + b"\x80\0\0\0IDAT" + iend,
             LIBPNG),
            ("jpeg", b"\xff\xd8\xff\xe0" + b"\0" * 20, NOT_PNG),
            ("three bytes", h.PNG_SIGNATURE[:3], SHORT_PNG),
        ]
        for name, data, message in cases:
            self.assert_error(self.load_bytes(data, name), message, name)

    def test_paths_that_are_not_regular_files(self):
        self.assert_fails(lib.load_png, ({}, self.tmp.path), RuntimeError, SHORT_PNG,
                          name="a directory")
        self.assert_fails(lib.load_png, ({}, "/dev/null"), RuntimeError, SHORT_PNG)
        self.assert_fails(lib.load_png, ({}, ""), IOError, "Could not open file")


class ResizeBadInput(Case):
    """resize_image's refusals in their order are a shared table
    (image_checks.resize_checks), run by test_resize_image."""

    def check(self, in_dict, out_dict, args, kind, message, name):
        self.assert_fails(lib.resize_image, (in_dict, out_dict) + args, kind, message,
                          name=name, dicts=[d for d in (in_dict, out_dict) if isinstance(d, dict)])

    def test_a_freed_output_dict_is_reused_and_a_filled_one_refused(self):
        good = image("RGBA", 5, 4)
        out = {"extra": "kept"}
        self.assertIsNone(lib.resize_image(good, out, 3, 3, 1))
        self.check(good, out, (3, 3, 1), ValueError, "out_dict has data", "filled output")
        lib.free_image(out)
        self.assertIsNone(lib.resize_image(good, out, 2, 7, 3))
        self.assertEqual((2, 7, 56, "RGBA", "kept"),
                         (out["width"], out["height"], out["data_size"], out["mode"], out["extra"]))
        lib.free_image(out)
        # A freed dict as the input has no buffer any more.
        self.check(out, {}, (3, 3, 1), ValueError, "not a valid image dict (no data buffer)",
                   "freed input")


class SavePngKeywords(Case):
    """Keys are handed to libpng as they are: it refuses some (the call then
    fails after libpng began the file, and the old file stays) and rewrites
    others with a warning."""

    def test_keywords_libpng_refuses_or_rewrites(self):
        d = image("RGB", 2, 2)
        cases = [
            ("", None), (" ", None), ("\x7f", None),
            ("Title", "Title"), ("a" * 79, "a" * 79), ("\xe9t\xe9", "\xe9t\xe9"),
            (" lead", "lead"), ("trail ", "trail"), ("two  spaces", "two spaces"),
            ("tab\there", "tab here"), ("line\nbreak", "line break"), ("a" * 80, "a" * 79),
        ]
        with support.TempDir() as tmp:
            path = tmp.join("out.png")
            for key, written in cases:
                name = "key %r" % key
                h.write_file(path, "old contents")
                before = snapshot(d)
                error = quiet(lib.save_png, d, path, [("tEXt", key, "text")])[0]
                self.assertEqual(before, snapshot(d), msg=name)
                if written is None:
                    self.assertIs(RuntimeError, type(error), msg="%s: %r" % (name, error))
                    self.assertEqual("error writing png", str(error), msg=name)
                    # libpng wrote the signature and the header into a new
                    # file, which went; the old one stands as it was.
                    with open(path, "rb") as f:
                        self.assertEqual(b"old contents", f.read(), msg=name)
                    self.assertEqual(["out.png"], os.listdir(tmp.path), msg=name)
                    continue
                self.assertIsNone(error, msg=name)
                back = {}
                lib.load_png(back, path)
                self.assertEqual({written: "text"}, back["info"], msg=name)
                self.assertEqual(support.to_bytes(d["data"]), support.to_bytes(back["data"]),
                                 msg=name)
                lib.free_image(back)

    def test_texts_the_parser_refuses_leave_the_file_alone(self):
        d = image("L", 3, 1)
        with support.TempDir() as tmp:
            path = h.write_file(tmp.join("keep.png"), "old contents")
            chunks = [("tEXt", "k", "a\0b"), ("tEXt", "k\0", "v"), ("tEXt\0", "k", "v"),
                      ("tEXt", "k", None)]
            if not support.PY3:
                # A 2.7 key is a byte string: unicode goes through the ASCII
                # codec. (Python 3 writes a str key's Latin-1 bytes.)
                chunks.append(("tEXt", u"\xe9", "v"))
            for chunk in chunks:
                self.assert_fails(lib.save_png, (d, path, [("tEXt", "ok", "v"), chunk]), ValueError,
                                  "invalid text chunk", name=repr(chunk))
                with open(path, "rb") as f:
                    self.assertEqual(b"old contents", f.read(), msg=repr(chunk))


if __name__ == "__main__":
    unittest.main()
