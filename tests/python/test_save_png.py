"""save_png through the real module: the checks in their order, that no
failure changes the file at the path, what each kind of path is given, the
chunks written, round trips and threads."""
from __future__ import print_function

import os
import resource
import stat
import subprocess
import threading
import unittest

import _brimsel_imagelib as lib
import image_checks as checks
import pngfiles
import support

KEEP = b"an existing file that a refused call must not touch"
PATH = object()  # stands for the scratch file's path in a case's arguments


def image(width, height, mode, pixel_size=None):
    """An image dict over a buffer of exactly height rows of pixels."""
    size = {"L": 1, "RGB": 3, "RGBA": 4}.get(mode, 1) if pixel_size is None else pixel_size
    data = bytearray((i * 37 + 11) & 0xFF for i in range(width * height * size))
    return {"width": width, "height": height, "mode": mode, "data": support.data_view(data)}


class IntGives(object):
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


def with_keys(base, **changes):
    d = dict(base)
    for key, value in changes.items():
        if value is KeyError:
            del d[key]
        else:
            d[key] = value
    return d


def not_an_index(kind):
    """The interpreter's refusal of a non-integer where an integer index is due."""
    return "'%s' object cannot be interpreted as %s" % (
        kind, "an integer" if support.PY3 else "an index")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def pngcheck(path):
    """pngcheck's verdict (True when it finds no error), or None when absent."""
    try:
        p = subprocess.Popen(["pngcheck", "-q", path], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    except OSError:
        return None
    out = p.communicate()[0]
    return p.returncode == 0, out


def failure_cases():
    """save_png's refusals in the order of its checks: (name, arguments with
    PATH for the path, exception class, message or None). encode_png's
    suite takes the same table without the path."""
    good = image(4, 3, "RGB")
    ok = [("tEXt", "k", "v")]
    V, T = ValueError, TypeError
    return [
        ("parser: two arguments", [good, PATH], T, None),
        ("parser: path not a string", [good, 5, ok], T, None),
        # The level is converted and checked first, before the dict.
        ("level -1", [good, PATH, ok, -1], V, "compression level must be 0 to 9"),
        ("level 10", [good, PATH, ok, 10], V, "compression level must be 0 to 9"),
        ("level 2 ** 64", [good, PATH, ok, 2 ** 64], V, "compression level must be 0 to 9"),
        ("level -2 ** 64", [good, PATH, ok, -2 ** 64], V, "compression level must be 0 to 9"),
        ("level 10, not a dict", [[], PATH, ok, 10], V, "compression level must be 0 to 9"),
        ("level a float", [good, PATH, ok, 6.0], T, not_an_index("float")),
        ("level a string", [good, PATH, ok, "6"], T, not_an_index("str")),
        ("level None", [good, PATH, ok, None], T, not_an_index("NoneType")),
        ("not a dict", [[], PATH, ok], V, "not a valid image dict"),
        ("no data", [{"width": 4}, PATH, ok], V, "not a valid image dict (no data)"),
        ("data None", [with_keys(good, data=None), PATH, ok], V,
         "not a valid image dict (no data buffer)"),
        ("data a bytearray", [with_keys(good, data=bytearray(36)), PATH, ok], V,
         "not a valid image dict (no data buffer)"),
        ("data a str", [with_keys(good, data="x" * 36), PATH, ok], V,
         "not a valid image dict (no data buffer)"),
        ("read view refused", [with_keys(good, data=checks.unreadable_data()), PATH, ok], V,
         "not a valid image dict (PyObject_AsReadBuffer failed)"),
    ] + ([] if support.PY3 else [
        ("null pointer", [with_keys(good, data=checks.null_data()), PATH, ok], V,
         "not a valid image dict (no image buffer)"),
    ]) + [
        # The data checks come before the other keys are read.
        ("no data, bad width", [{"width": "x"}, PATH, ok], V,
         "not a valid image dict (no data)"),
        ("width absent", [with_keys(good, width=KeyError), PATH, ok], T,
         "an integer is required"),
        ("width a string", [with_keys(good, width="4"), PATH, ok], T,
         "an integer is required"),
        ("height absent", [with_keys(good, height=KeyError), PATH, ok], T,
         "an integer is required"),
        ("height None", [with_keys(good, height=None), PATH, ok], T,
         "an integer is required"),
        # Python 3 has 2.7's rule and its message for an __int__ that
        # gives no integer.
        ("width's __int__ gives a float", [with_keys(good, width=IntGives(2.0)), PATH, ok], T,
         "__int__ method should return an integer"),
        ("height's __int__ gives a str", [with_keys(good, height=IntGives("2")), PATH, ok], T,
         "__int__ method should return an integer"),
        ("mode absent", [with_keys(good, mode=KeyError), PATH, ok], T, None),
        ("mode an int", [with_keys(good, mode=3), PATH, ok], T,
         "expected string or Unicode object, int found"),
        # All three conversions come before any range check.
        ("width 0 and mode not a string", [with_keys(good, width=0, mode=3), PATH, ok], T,
         "expected string or Unicode object, int found"),
        ("width 0 and height absent", [with_keys(good, width=0, height=KeyError), PATH, ok],
         T, "an integer is required"),
        ("width 0", [with_keys(good, width=0), PATH, ok], V, "width is < 1"),
        ("width -1", [with_keys(good, width=-1), PATH, ok], V, "width is < 1"),
        ("width and height 0", [with_keys(good, width=0, height=0), PATH, ok], V,
         "width is < 1"),
        ("height 0", [with_keys(good, height=0), PATH, ok], V, "height is < 1"),
        ("height -5", [with_keys(good, height=-5), PATH, ok], V, "height is < 1"),
        ("height 0, mode ?", [with_keys(good, height=0, mode="?"), PATH, ok], V,
         "height is < 1"),
        ("mode ?", [with_keys(good, mode="?"), PATH, ok], V, "unsupported pixel mode"),
        ("mode rgb", [with_keys(good, mode="rgb"), PATH, ok], V, "unsupported pixel mode"),
        ("mode empty", [with_keys(good, mode=""), PATH, ok], V, "unsupported pixel mode"),
        ("mode LA", [with_keys(good, mode="LA"), PATH, ok], V, "unsupported pixel mode"),
        ("bad mode, bad list", [with_keys(good, mode="P"), PATH, None], V,
         "unsupported pixel mode"),
        ("chunks None", [good, PATH, None], V, "no png info chunks list"),
        ("chunks a tuple", [good, PATH, (("tEXt", "k", "v"),)], V,
         "no png info chunks list"),
        ("chunks a dict", [good, PATH, {"k": "v"}], V, "no png info chunks list"),
        ("two strings", [good, PATH, [("tEXt", "k")]], V, "invalid text chunk"),
        ("four strings", [good, PATH, [("tEXt", "k", "v", "w")]], V, "invalid text chunk"),
        ("a list of three strings", [good, PATH, [["tEXt", "k", "v"]]], V,
         "invalid text chunk"),
        ("text an int", [good, PATH, [("tEXt", "k", 3)]], V, "invalid text chunk"),
        ("key with a NUL", [good, PATH, [("tEXt", "k\0x", "v")]], V, "invalid text chunk"),
        ("a bare string", [good, PATH, ["tEXt"]], V, "invalid text chunk"),
        ("zTXt", [good, PATH, [("zTXt", "k", "v")]], V, "unrecognized text chunk"),
        ("iTXt", [good, PATH, [("iTXt", "k", "v")]], V, "unrecognized text chunk"),
        ("TEXT", [good, PATH, [("TEXT", "k", "v")]], V, "unrecognized text chunk"),
        ("text", [good, PATH, [("text", "k", "v")]], V, "unrecognized text chunk"),
        ("bad item after good ones", [good, PATH, ok * 3 + [("tEXt", "k")]], V,
         "invalid text chunk"),
        ("wrong type after good ones", [good, PATH, ok * 2 + [("zTXt", "k", "v"), 5]], V,
         "unrecognized text chunk"),
        ("first bad item decides", [good, PATH, [5, ("zTXt", "k", "v")]], V,
         "invalid text chunk"),
        # A block shorter than height rows of width pixels is refused
        # before the file is opened rather than read past its end.
        ("data one byte short", [with_keys(good, data=support.data_view(bytearray(35))), PATH,
                                 ok], V,
         "not a valid image dict (data too short for its size)"),
        ("data for a narrower mode", [with_keys(good, mode="RGBA"), PATH, ok], V,
         "not a valid image dict (data too short for its size)"),
        ("height beyond the data", [with_keys(good, height=4), PATH, []], V,
         "not a valid image dict (data too short for its size)"),
        # resize_image's size check, with its messages.
        ("width 2**63-1", [with_keys(good, width=2 ** 63 - 1), PATH, ok], V,
         "not a valid image dict (bad size)"),
        ("row size overflows", [with_keys(good, width=2 ** 62, mode="RGBA"), PATH, ok], V,
         "not a valid image dict (bad size)"),
        ("size overflows", [with_keys(good, width=2 ** 40, height=2 ** 40), PATH, ok], V,
         "not a valid image dict (bad size)"),
        ("height 2**32", [with_keys(good, height=2 ** 32), PATH, ok], V,
         "not a valid image dict (bad size)"),
        ("size product past 64 bits",
         [with_keys(good, width=2 ** 32 - 1, height=2 ** 32 - 1, mode="RGBA"), PATH, ok], V,
         "not a valid image dict (data too short for its size)"),
    ]


class SavePngChecks(unittest.TestCase):

    def assert_refused(self, args, kind, message, msg):
        """The call fails with kind (and message when given), changes no dict,
        and leaves the file at the path as it was."""
        with support.TempDir() as tmp:
            path = tmp.join("keep.png")
            with open(path, "wb") as f:
                f.write(KEEP)
            args = [path if a is PATH else a for a in args]
            d = args[0]
            before = support.snapshot(d) if isinstance(d, dict) else None
            with self.assertRaises(kind, msg=msg) as cm:
                lib.save_png(*args)
            self.assertIs(kind, type(cm.exception), msg=msg)
            if message is not None:
                self.assertEqual(message, str(cm.exception), msg=msg)
            if before is not None:
                self.assertEqual(before, support.snapshot(d), msg=msg)
            self.assertEqual(KEEP, read(path), msg=msg)
            self.assertEqual(["keep.png"], os.listdir(tmp.path), msg=msg)

    def test_failure_table_in_order(self):
        for name, args, kind, message in failure_cases():
            self.assert_refused(args, kind, message, msg=name)

    def test_missing_directory_creates_nothing(self):
        with support.TempDir() as tmp:
            d = image(2, 2, "L")
            before = support.snapshot(d)
            with self.assertRaises(IOError) as cm:
                lib.save_png(d, tmp.join("no", "such", "out.png"), [])
            self.assertEqual("Could not open file for writing", str(cm.exception))
            self.assertEqual([], os.listdir(tmp.path))
            self.assertEqual(before, support.snapshot(d))

    def test_failures_keep_the_old_file(self):
        # Each failure after the checks: the old file keeps its bytes and no
        # new file is left beside it. The file-size limit makes the writes
        # fail as a full disk would (both interpreters ignore SIGXFSZ, so the
        # write returns an error instead of ending the process).
        cases = [
            # libpng refuses an empty keyword once it writes the header.
            ("empty keyword", image(3, 2, "RGB"), [("tEXt", "ok", "1"), ("tEXt", "", "x")],
             None),
            # libpng's width limit is checked before anything is written.
            ("width over libpng's limit", image(1000001, 1, "L"), [], None),
            ("file size limit", image(64, 64, "RGB"), [], 100),
        ]
        with support.TempDir() as tmp:
            path = tmp.join("old.png")
            for name, d, chunks, size_limit in cases:
                with open(path, "wb") as f:
                    f.write(KEEP)
                before = support.snapshot(d)
                limits = resource.getrlimit(resource.RLIMIT_FSIZE)
                if size_limit is not None:
                    resource.setrlimit(resource.RLIMIT_FSIZE, (size_limit, limits[1]))
                try:
                    with self.assertRaises(RuntimeError, msg=name) as cm:
                        lib.save_png(d, path, chunks)
                finally:
                    resource.setrlimit(resource.RLIMIT_FSIZE, limits)
                self.assertEqual("error writing png", str(cm.exception), msg=name)
                self.assertEqual(before, support.snapshot(d), msg=name)
                self.assertEqual(KEEP, read(path), msg=name)
                self.assertEqual(["old.png"], os.listdir(tmp.path), msg=name)

    def test_unwritable_device_is_an_error(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        # Small enough to sit in the stdio buffer until the file is closed.
        for name, d in (("1x1 L", image(1, 1, "L")), ("300x300 RGB", image(300, 300, "RGB"))):
            with self.assertRaises(RuntimeError, msg=name) as cm:
                lib.save_png(d, "/dev/full", [("tEXt", "k", "v")])
            self.assertEqual("error writing png", str(cm.exception), msg=name)


class SavePngPaths(unittest.TestCase):
    """What each kind of path is given: a regular file is replaced whole by
    a new one, keeping its mode; the rest is written in place."""

    def saved_here(self, path):
        lib.save_png(image(3, 2, "RGB"), path, [("tEXt", "k", "v")])

    def assert_png(self, path, msg):
        self.assertEqual([(b"k", b"v")], pngfiles.texts(path), msg=msg)

    def test_files_keep_their_mode_and_links(self):
        with support.TempDir() as tmp:
            os.mkdir(tmp.join("real"))
            real = tmp.join("real", "f.png")
            cases = [
                # (name, the path saved to, set-up, whether the inode stays)
                ("regular 0640", real, lambda: os.chmod(real, 0o640), False),
                ("regular 0604", real, lambda: os.chmod(real, 0o604), False),
                ("through a symlink", tmp.join("link.png"),
                 lambda: os.symlink(os.path.join("real", "f.png"), tmp.join("link.png")), False),
                ("hard link", tmp.join("other.png"), lambda: os.link(real, tmp.join("other.png")),
                 True),
            ]
            for name, path, set_up, same_inode in cases:
                with open(real, "wb") as f:
                    f.write(KEEP)
                os.chmod(real, 0o640)
                set_up()
                mode = os.stat(real).st_mode
                inode = os.stat(real).st_ino
                self.saved_here(path)
                self.assert_png(real, name)
                self.assertEqual(mode, os.stat(real).st_mode, msg=name)
                self.assertEqual(same_inode, os.stat(real).st_ino == inode, msg=name)
                self.assertEqual(["f.png"], os.listdir(tmp.join("real")), msg=name)
                if path != real:
                    # The link is still a link; the hard link still names the file.
                    self.assertTrue(os.path.islink(path) or os.stat(path).st_nlink == 2, msg=name)
                    os.unlink(path)

    def test_new_file_takes_the_umask(self):
        with support.TempDir() as tmp:
            old = os.umask(0o027)
            try:
                self.saved_here(tmp.join("new.png"))
            finally:
                os.umask(old)
            self.assertEqual(0o640, os.stat(tmp.join("new.png")).st_mode & 0o7777)

    def test_fifo_is_written_in_place(self):
        with support.TempDir() as tmp:
            fifo = tmp.join("pipe")
            os.mkfifo(fifo)
            got = []
            reader = threading.Thread(target=lambda: got.append(read(fifo)))
            reader.start()
            try:
                self.saved_here(fifo)
            finally:
                # A save that never opened the FIFO would leave the reader
                # waiting for a writer: one that opens and closes ends it.
                try:
                    os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    pass  # no reader left: the save's bytes ended it
                reader.join()
            self.assertTrue(got[0].startswith(pngfiles.SIGNATURE))
            self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
            self.assertEqual(["pipe"], os.listdir(tmp.path))

    def test_writable_file_in_read_only_directory_is_written_in_place(self):
        # Root passes every permission check: the save then runs with the
        # effective ids of nobody (the real ones stay root, so they come
        # back; no fork, whose child the leak checker would count).
        with support.TempDir() as tmp:
            locked = tmp.join("locked")
            path = os.path.join(locked, "f.png")
            os.chmod(tmp.path, 0o755)
            os.mkdir(locked)
            with open(path, "wb") as f:
                f.write(KEEP)
            os.chmod(path, 0o666)
            os.chmod(locked, 0o555)
            inode = os.stat(path).st_ino
            as_root = os.geteuid() == 0
            try:
                if as_root:
                    os.setegid(65534)
                    os.seteuid(65534)
                self.saved_here(path)
            finally:
                if as_root:
                    os.seteuid(0)
                    os.setegid(0)
                os.chmod(locked, 0o755)
            self.assert_png(path, "read-only directory")
            self.assertEqual(inode, os.stat(path).st_ino)
            self.assertEqual(["f.png"], os.listdir(locked))


class SavePngOutput(unittest.TestCase):

    def save(self, d, path, chunks):
        before = support.snapshot(d)
        self.assertIsNone(lib.save_png(d, path, chunks))
        self.assertEqual(before, support.snapshot(d))
        verdict = pngcheck(path)
        if verdict is not None:
            self.assertTrue(verdict[0], msg=verdict[1])
        return path

    def load(self, path):
        d = {}
        lib.load_png(d, path)
        self.addCleanup(lib.free_image, d)
        return d

    def kinds(self, path):
        return [kind for kind, _ in pngfiles.chunks(path)]

    def test_text_chunks_in_list_order(self):
        with support.TempDir() as tmp:
            out = tmp.join("out.png")
            cases = [
                ("empty list", [], []),
                ("one item", [("tEXt", "Title", "A title")], [(b"Title", b"A title")]),
                ("two items", [("tEXt", "b", "1"), ("tEXt", "a", "2")],
                 [(b"b", b"1"), (b"a", b"2")]),
                ("an item twice", [("tEXt", "k", "v")] * 2, [(b"k", b"v")] * 2),
                ("empty text", [("tEXt", "k", "")], [(b"k", b"")]),
                ("unicode strings", [(u"tEXt", u"Key", u"text")], [(b"Key", b"text")]),
                # bytes are written as they are, in both (str is bytes in 2.7).
                ("bytes beyond ASCII", [(b"tEXt", b"K\xe9y", b"\xff\x80 raw")],
                 [(b"K\xe9y", b"\xff\x80 raw")]),
            ]
            for name, chunks, written in cases:
                self.save(image(3, 2, "RGB"), out, chunks)
                self.assertEqual(pngfiles.texts(out), written, msg=name)
                texts = [b"tEXt"] * len(chunks)
                self.assertEqual([b"IHDR"] + texts + [b"IDAT", b"IEND"], self.kinds(out), msg=name)

    def test_levels(self):
        # Each level writes the same pixels; 0 stores them (each deflate
        # block a stored one, so the file is larger than the image), 9 is
        # no larger than 1, and no level gives the default's file but 6.
        with support.TempDir() as tmp:
            d = image(61, 23, "RGB")
            d["data"] = support.data_view(bytearray(
                (x * 7 + y * y) & 0xF0 for y in range(23) for x in range(61 * 3)))
            sizes = {}
            files = {}
            for level in (None, 0, 1, 6, 9, True):
                out = tmp.join("level_%s.png" % level)
                args = (d, out, [("tEXt", "k", "v")]) + (() if level is None else (level,))
                before = support.snapshot(d)
                self.assertIsNone(lib.save_png(*args), msg=level)
                self.assertEqual(before, support.snapshot(d), msg=level)
                loaded = self.load(out)
                self.assertEqual(support.to_bytes(d["data"]), support.to_bytes(loaded["data"]),
                                 msg=level)
                self.assertEqual({"k": "v"}, loaded["info"], msg=level)
                files[level] = read(out)
                sizes[level] = len(files[level])
            self.assertGreater(sizes[0], 61 * 3 * 23)
            self.assertLess(sizes[9], sizes[0])
            self.assertLessEqual(sizes[9], sizes[1])
            self.assertEqual(files[None], files[6])
            self.assertEqual(files[True], files[1])
            self.assertNotEqual(files[None], files[1])

    def test_list_subclass_is_accepted(self):
        class Chunks(list):
            pass
        with support.TempDir() as tmp:
            out = self.save(image(2, 2, "L"), tmp.join("o.png"), Chunks([("tEXt", "a", "b")]))
            self.assertEqual([(b"a", b"b")], pngfiles.texts(out))

    def test_headers_for_each_mode(self):
        with support.TempDir() as tmp:
            for mode, color_type in (("L", 0), ("RGB", 2), ("RGBA", 6)):
                for width, height in ((1, 1), (5, 3)):
                    name = "%s %dx%d" % (mode, width, height)
                    out = self.save(image(width, height, mode), tmp.join("o.png"), [])
                    self.assertEqual((width, height, 8, color_type, False),
                                     pngfiles.header(out), msg=name)
                    interlace = bytearray(pngfiles.chunks(out)[0][1])[12]
                    self.assertEqual(0, interlace, msg=name)

    def test_a_longer_block_writes_only_the_image(self):
        with support.TempDir() as tmp:
            d = image(3, 2, "L")
            d["data"] = support.data_view(bytearray(range(6)) + bytearray(b"tail"))
            loaded = self.load(self.save(d, tmp.join("o.png"), []))
            self.assertEqual(bytes(bytearray(range(6))), support.to_bytes(loaded["data"]))

    def test_round_trips(self):
        with support.TempDir() as tmp:
            fixtures = [
                ("L", (0, 8)), ("L from grey 2", (0, 2, "--interlace")),
                ("RGB", (2, 8)), ("RGB from palette", (3, 4)),
                ("RGBA", (6, 8)), ("RGBA from RGB with tRNS", (2, 8, "--trns")),
            ]
            chunks = [("tEXt", "b", "1"), ("tEXt", "a", "2"), ("tEXt", "b", "3")]
            for name, args in fixtures:
                first = self.load(pngfiles.make(tmp.join("in.png"), *args))
                out = self.save(first, tmp.join("out.png"), chunks)
                self.assertEqual([(b"b", b"1"), (b"a", b"2"), (b"b", b"3")], pngfiles.texts(out),
                                 msg=name)
                second = self.load(out)
                for key in ("width", "height", "mode", "color_type", "channels", "bit_depth",
                            "data_size"):
                    self.assertEqual(first[key], second[key], msg="%s %s" % (name, key))
                self.assertEqual(support.to_bytes(first["data"]), support.to_bytes(second["data"]),
                                 msg=name)
                self.assertEqual({"b": "3", "a": "2"}, second["info"], msg=name)
                # Saving what was loaded again gives the same file.
                again = self.save(second, tmp.join("again.png"), chunks)
                self.assertEqual(read(out), read(again), msg=name)

    def test_threads_load_and_save_at_once(self):
        with support.TempDir() as tmp:
            kinds = [(0, 8), (2, 8), (6, 8), (3, 8), (2, 8, "--trns")]
            sources = []
            for i, args in enumerate(kinds):
                path = pngfiles.make(tmp.join("src%d.png" % i), *(args + ("--size", "301x97")))
                reference = {}
                lib.load_png(reference, path)
                sources.append((path, support.to_bytes(reference["data"])))
                lib.free_image(reference)
            errors = []

            def work(n):
                try:
                    for round_ in range(8):
                        path, pixels = sources[(n + round_) % len(sources)]
                        d = {}
                        lib.load_png(d, path)
                        out = tmp.join("t%d-%d.png" % (n, round_))
                        lib.save_png(d, out, [("tEXt", "thread", str(n))])
                        e = {}
                        lib.load_png(e, out)
                        if (support.to_bytes(d["data"]) != pixels or
                                support.to_bytes(e["data"]) != pixels):
                            errors.append("pixels differ in thread %d round %d" % (n, round_))
                        if e["info"] != {"thread": str(n)}:
                            errors.append("texts differ in thread %d" % n)
                        lib.free_image(d)
                        lib.free_image(e)
                except Exception as ex:  # reported below, on the main thread
                    errors.append("thread %d: %r" % (n, ex))

            threads = [threading.Thread(target=work, args=(n,)) for n in range(6)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual([], errors)


if __name__ == "__main__":
    unittest.main()
