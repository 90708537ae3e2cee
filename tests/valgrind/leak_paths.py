"""Every method's success and failure paths, a few times each, for the leak runner.

Run by `scripts/hardening.sh leaks` under valgrind memcheck, once with each
interpreter, which proves that no native block is lost (tests/valgrind/
python27.supp and python3.supp explain what of the interpreters' own is
accepted). The script itself checks what memcheck cannot
see: Python objects leaked through a missing reference drop. For each path
it compares, before and after repeated calls, the reference counts of the
objects passed in and of None, and the number of objects the collector
tracks. It prints one line per path and "N passed, N failed" at the end, and
exits non-zero on any difference.
"""
from __future__ import print_function

import gc
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import hardening_support as h  # noqa: E402
import support  # noqa: E402
from support import lib  # noqa: E402

REPEAT = int(os.environ.get("BRIMSEL_LEAK_REPEAT", "3"))
NUMBERS = (int, float) if support.PY3 else (int, long, float)  # noqa: F821 (2.7 only)


class Fixtures(object):
    def __init__(self, tmp):
        self.tmp = tmp
        j = h.jpeg_bytes(tmp.path, 40, 30)
        self.jpeg = h.write_file(tmp.join("a.jpg"), j)
        self.jpeg_grey = h.write_file(tmp.join("g.jpg"), h.jpeg_bytes(tmp.path, 17, 9, grey=True))
        self.jpeg_cut = h.write_file(tmp.join("cut.jpg"), j[:100])
        self.jpeg_tail_cut = h.write_file(tmp.join("tail.jpg"), j[:-200])
        self.png = h.write_file(tmp.join("a.png"), h.png_bytes(
            9, 7, 8, 6, before=[(b"tEXt", b"Title\0t"),
                                (b"zTXt", b"Comment\0\0" + h.zlib.compress(b"z"))],
            after=[(b"tEXt", b"Author\0a"), (b"iTXt", b"Euro\0\0\0\0\0\xe2\x82\xac \xff")]))
        self.png_palette = h.write_file(tmp.join("p.png"), h.png_bytes(
            5, 4, 4, 3, plte=b"\x10\x20\x30" * 16, before=[(b"tRNS", b"\x00\x80")]))
        self.png_grey16 = h.write_file(tmp.join("g16.png"), h.png_bytes(6, 3, 16, 0))
        good = h.png_bytes(8, 8, 8, 2)
        self.png_cut = h.write_file(tmp.join("cut.png"), good[:60])
        self.png_sig = h.write_file(tmp.join("sig.png"), good[:4] + b"XXXX" + good[8:])
        self.png_short = h.write_file(tmp.join("short.png"), good[:3])
        self.png_huge = h.write_file(tmp.join("huge.png"), h.png_bytes(
            100000, 100000, 8, 2, idat=h.zlib.compress(b"\0" * 1000)))
        # thumbnail's colour and orientation paths: EXIF and a profile in two
        # APP2 pieces, CMYK, gAMA on 16-bit grey with alpha, an interlaced iCCP.
        profile_path = tmp.join("adobe.icc")
        support.run_tool("write_icc_profile", "adobe_rgb", profile_path)
        with open(profile_path, "rb") as fp:
            profile = fp.read()
        half = len(profile) // 2
        app2 = b"".join(
            b"\xff\xe2" + h.struct.pack(">H", len(part) + 16) + b"ICC_PROFILE\0" +
            bytes(bytearray([seq, 2])) + part
            for seq, part in ((1, profile[:half]), (2, profile[half:])))
        tiff = b"II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0"
        app1 = b"\xff\xe1" + h.struct.pack(">H", len(tiff) + 8) + b"Exif\0\0" + tiff
        self.jpeg_tagged = h.write_file(tmp.join("tagged.jpg"), j[:2] + app1 + app2 + j[2:])
        self.jpeg_cmyk = tmp.join("cmyk.jpg")
        support.run_tool("make_jpeg", self.jpeg_cmyk, 24, 16, 4)
        self.png_gamma = h.write_file(tmp.join("gamma.png"), h.png_bytes(
            11, 6, 16, 4, before=[(b"gAMA", h.struct.pack(">I", 45455)), (b"eXIf", tiff)]))
        self.png_iccp = h.write_file(tmp.join("iccp.png"), h.png_interlaced_iccp(
            13, 9, b"Adobe\0\0" + h.zlib.compress(profile)))
        self.text = h.write_file(tmp.join("text.jpg"), b"not an image\n")
        self.out = tmp.join("out.png")
        self.missing_dir = tmp.join("no", "such", "dir.png")


def quiet(fn, *args):
    return support.capture_stdout(fn, *args)[1]


def loaded(loader, *args):
    d = {}
    error = quiet(loader, d, *args)
    if error is not None:
        raise error
    return d


def image(mode, w, hgt):
    bpp = {"L": 1, "RGB": 3, "RGBA": 4}[mode]
    return {"data": support.data_view(h.pattern_bytes(w * hgt * bpp)), "width": w, "height": hgt,
            "mode": mode}


def paths(f):
    """(name, call) pairs; each call makes its own dicts and frees what it loads."""
    rgb = image("RGB", 12, 9)

    def load_free(loader, *args):
        def run():
            d = loaded(loader, *args)
            lib.free_image(d)
        return run

    def replace_free(fn, *args):
        # A dict that holds an image is filled anew: the old block goes.
        def run():
            d = loaded(lib.load_jpeg, f.jpeg, 0, 0)
            error = quiet(fn, d, *args)
            if error is not None:
                raise error
            lib.free_image(d)
        return run

    def fails(fn, *args):
        def run():
            error = quiet(fn, *args)
            assert error is not None, "%s%r did not fail" % (fn.__name__, args)
        return run

    def resize(src, w, hgt, flt):
        def run():
            out = {}
            error = quiet(lib.resize_image, src, out, w, hgt, flt)
            if error is not None:
                raise error
            lib.free_image(out)
        return run

    def save(d, path, chunks):
        def run():
            error = quiet(lib.save_png, d, path, chunks)
            if error is not None:
                raise error
        return run

    def chain():
        d = loaded(lib.load_jpeg, f.jpeg, 20, 15)
        t = {}
        lib.resize_image(d, t, 7, 5, 1)
        lib.save_png(t, f.out, [("tEXt", "k", "v")])
        back = loaded(lib.load_png, f.out)
        for x in (d, t, back):
            lib.free_image(x)

    def convert(src, mode):
        def run():
            out = {}
            error = quiet(lib.convert_image, src, out, mode)
            if error is not None:
                raise error
            lib.free_image(out)
        return run

    def convert_loaded(loader, args, mode):
        def run():
            d = loaded(loader, *args)
            convert(d, mode)()
            lib.free_image(d)
        return run

    def free_twice():
        d = loaded(lib.load_png, f.png)
        lib.free_image(d)
        assert quiet(lib.free_image, d) is not None

    return [
        ("get_version", lambda: lib.get_version(1, 2)),
        ("load_jpeg full", load_free(lib.load_jpeg, f.jpeg, 0, 0)),
        ("load_jpeg scaled", load_free(lib.load_jpeg, f.jpeg, 5, 5)),
        ("load_jpeg grey", load_free(lib.load_jpeg, f.jpeg_grey, 0, 0)),
        ("load_jpeg truncated data", load_free(lib.load_jpeg, f.jpeg_tail_cut, 0, 0)),
        ("load_jpeg truncated header", fails(lib.load_jpeg, {}, f.jpeg_cut, 0, 0)),
        ("load_jpeg not a jpeg", fails(lib.load_jpeg, {}, f.png, 0, 0)),
        ("load_jpeg missing file", fails(lib.load_jpeg, {}, f.missing_dir, 0, 0)),
        ("load_jpeg not a dict", fails(lib.load_jpeg, [], f.jpeg, 0, 0)),
        ("load_jpeg parser", fails(lib.load_jpeg, {}, f.jpeg, "x", 0)),
        ("load_png texts", load_free(lib.load_png, f.png)),
        ("load_png palette tRNS", load_free(lib.load_png, f.png_palette)),
        ("load_png grey 16", load_free(lib.load_png, f.png_grey16)),
        ("load_png truncated", fails(lib.load_png, {}, f.png_cut)),
        ("load_png bad signature", fails(lib.load_png, {}, f.png_sig)),
        ("load_png short", fails(lib.load_png, {}, f.png_short)),
        ("load_png not a png", fails(lib.load_png, {}, f.jpeg)),
        ("load_png huge header", fails(lib.load_png, {}, f.png_huge)),
        ("load_png missing file", fails(lib.load_png, {}, f.missing_dir)),
        ("load_png not a dict", fails(lib.load_png, None, f.png)),
        ("resize L nearest", resize(image("L", 10, 10), 3, 17, 0)),
        ("resize RGB antialias", resize(rgb, 5, 4, 1)),
        ("resize RGBA bilinear", resize(image("RGBA", 6, 5), 13, 2, 2)),
        ("resize RGB bicubic", resize(rgb, 30, 30, 3)),
        ("resize output too large", fails(lib.resize_image, rgb, {}, 2 ** 31 - 1, 2 ** 31 - 1, 1)),
        ("resize bad filter", fails(lib.resize_image, rgb, {}, 2, 2, 7)),
        ("resize out has data", fails(lib.resize_image, rgb, rgb, 2, 2, 1)),
        ("resize bad mode", fails(lib.resize_image, dict(rgb, mode="P"), {}, 2, 2, 1)),
        ("resize no mode", fails(lib.resize_image, {"data": rgb["data"], "width": 1, "height": 1},
                                 {}, 2, 2, 1)),
        ("resize short data", fails(lib.resize_image, dict(rgb, height=10), {}, 2, 2, 1)),
        ("save_png chunks", save(rgb, f.out, [("tEXt", "Title", "x"), ("tEXt", "b", "y" * 300)])),
        ("save_png no chunks", save(image("L", 3, 3), f.out, [])),
        ("save_png bad chunk after good", fails(lib.save_png, rgb, f.out,
                                                 [("tEXt", "k", "v"), ("tEXt", "k")])),
        ("save_png zTXt", fails(lib.save_png, rgb, f.out, [("tEXt", "k", "v"), ("zTXt", "k", "v")])),
        ("save_png keyword libpng refuses", fails(lib.save_png, rgb, f.out, [("tEXt", "", "v")])),
        ("save_png width libpng refuses", fails(lib.save_png, image("L", 1000001, 1), f.out, [])),
        ("save_png missing directory", fails(lib.save_png, rgb, f.missing_dir, [("tEXt", "k", "v")])),
        ("save_png not a list", fails(lib.save_png, rgb, f.out, ("x",))),
        ("save_png short data", fails(lib.save_png, dict(rgb, width=13), f.out, [])),
        # A str beyond ASCII is a Latin-1 text in Python 3 only.
        ("save_png bytes and Latin-1 texts", save(rgb, f.out, [(b"tEXt", b"K\xe9y", b"\xff")] + (
            [("tEXt", u"caf\xe9", u"\xe9t\xe9")] if support.PY3 else []))),
        ("save_png text not Latin-1", fails(lib.save_png, rgb, f.out,
                                             [("tEXt", "k", "v"), ("tEXt", "k", u"\u20ac")])),
        ("save_png text with NUL", fails(lib.save_png, rgb, f.out, [("tEXt", "k", b"a\0b")])),
        ("load_png bytes path", load_free(lib.load_png, f.png.encode("utf-8") if support.PY3
                                          else f.png)),
        ("load_jpeg path not a path", fails(lib.load_jpeg, {}, 5, 0, 0)),
        ("save_png path with NUL", fails(lib.save_png, rgb, f.out + "\0x", [])),
        ("free_image twice", free_twice),
        ("free_image foreign buffer", fails(lib.free_image, {"data": support.data_view(b"abc")})),
        ("load, resize, save, load", chain),
        ("thumbnail JPEG, EXIF and a split profile", load_free(lib.thumbnail, f.jpeg_tagged, 9, 9)),
        ("thumbnail JPEG kept size", load_free(lib.thumbnail, f.jpeg, 100, 100)),
        ("thumbnail JPEG grey", load_free(lib.thumbnail, f.jpeg_grey, 5, 5)),
        ("thumbnail JPEG CMYK", load_free(lib.thumbnail, f.jpeg_cmyk, 7, 7)),
        ("thumbnail JPEG truncated data", load_free(lib.thumbnail, f.jpeg_tail_cut, 8, 8)),
        ("thumbnail PNG RGBA", load_free(lib.thumbnail, f.png, 4, 4)),
        ("thumbnail PNG palette tRNS", load_free(lib.thumbnail, f.png_palette, 2, 2)),
        ("thumbnail PNG grey 16", load_free(lib.thumbnail, f.png_grey16, 3, 3)),
        ("thumbnail PNG gAMA grey alpha 16", load_free(lib.thumbnail, f.png_gamma, 5, 5)),
        ("thumbnail PNG interlaced iCCP", load_free(lib.thumbnail, f.png_iccp, 6, 6)),
        ("thumbnail truncated JPEG header", fails(lib.thumbnail, {}, f.jpeg_cut, 5, 5)),
        ("thumbnail truncated PNG", load_free(lib.thumbnail, f.png_cut, 5, 5)),
        ("thumbnail huge PNG header", fails(lib.thumbnail, {}, f.png_huge, 5, 5)),
        ("thumbnail unknown format", fails(lib.thumbnail, {}, f.text, 5, 5)),
        ("thumbnail missing file", fails(lib.thumbnail, {}, f.missing_dir, 5, 5)),
        ("thumbnail replaces an image", replace_free(lib.thumbnail, f.jpeg, 5, 5)),
        ("thumbnail width 0", fails(lib.thumbnail, {}, f.jpeg, 0, 5)),
        ("thumbnail parser", fails(lib.thumbnail, {}, f.jpeg, 5)),
        ("convert_image RGB to L", convert(rgb, "L")),
        ("convert_image L to RGBA", convert(image("L", 4, 3), "RGBA")),
        ("convert_image 16-bit grey to RGB", convert_loaded(lib.load_png, (f.png_grey16,), "RGB")),
        ("convert_image CMYK to RGB", convert_loaded(lib.load_jpeg, (f.jpeg_cmyk, 0, 0), "RGB")),
        ("convert_image bad mode", fails(lib.convert_image, rgb, {}, "P")),
        ("convert_image unknown layout", fails(lib.convert_image, dict(rgb, mode="?"), {}, "L")),
        ("convert_image short data", fails(lib.convert_image, dict(rgb, height=10), {}, "L")),
        ("convert_image out has data", fails(lib.convert_image, rgb, rgb, "L")),
    ] + python3_paths(f, load_free, fails) + owner_paths(f)


def owner_paths(f):
    """A freed block's copies, views and hostile callers (see
    tests/python/test_block_owner.py and test_hostile_callbacks.py)."""
    import threading
    from test_hostile_callbacks import DelValue, IntValue, collide

    def refused(fn, *args):
        assert quiet(fn, *args) is not None, "%s%r did not fail" % (fn.__name__, args)

    def every_method_on(d):
        refused(lib.resize_image, d, {}, 2, 2, 1)
        refused(lib.save_png, d, f.out, [("tEXt", "k", "v")])
        refused(lib.free_image, d)

    def copy_then_free():
        d = loaded(lib.load_png, f.png)
        copy = dict(d)
        lib.free_image(d)
        every_method_on(copy)

    def views_then_free():
        d = loaded(lib.load_png, f.png)
        view = memoryview(d["data"])
        derived = support.derived_buffer(d["data"], 2)
        pixels = support.to_bytes(d["data"])
        lib.free_image(d)
        assert view.tobytes() == pixels and view == view
        assert support.to_bytes(derived) == pixels[2:]
        every_method_on({"data": derived, "width": 1, "height": 1, "mode": "L"})

    def del_frees_again():
        d = loaded(lib.load_png, f.png)

        def again():
            assert quiet(lib.free_image, d) is not None
        d["mode"] = DelValue(again)
        lib.free_image(d)

    def fill_fails_on_a_raising_key():
        d = {"keep": 1}
        armed = []

        def boom():
            if armed:
                raise KeyError("hostile")
        collide(d, "mode", boom)
        armed.append(1)
        refused(lib.load_png, d, f.png)
        d.clear()

    def free_fails_and_gives_the_block_back():
        d = loaded(lib.load_png, f.png)
        armed = []

        def boom():
            if armed:
                raise KeyError("hostile")
        collide(d, "data_size", boom)
        armed.append(1)
        refused(lib.free_image, d)
        del armed[:]
        lib.free_image(d)
        d.clear()

    def width_frees_the_dict():
        d = loaded(lib.load_png, f.png)
        d["width"] = IntValue(d["width"], lambda: lib.free_image(d))
        refused(lib.resize_image, d, {}, 2, 2, 1)
        refused(lib.save_png, d, f.out, [])
        d.clear()

    def free_while_another_thread_resizes():
        d = {}
        lib.resize_image(image("RGB", 300, 200), d, 300, 200, 0)
        out = {}

        def run():
            try:
                lib.resize_image(d, out, 290, 210, 3)
            except ValueError:
                pass
        t = threading.Thread(target=run)
        t.start()
        lib.free_image(d)
        t.join()
        if out.get("data") is not None:
            lib.free_image(out)

    # Without free_image: the block goes with its last reference.
    def dropped():
        loaded(lib.load_png, f.png)

    def dropped_with_holders():
        d = loaded(lib.load_png, f.png)
        held = [dict(d), support.derived_buffer(d["data"]), memoryview(d["data"]), d["data"]]
        try:
            import numpy
            held.append(numpy.frombuffer(d["data"], dtype=numpy.uint8))
        except ImportError:
            pass
        del d
        del held[:]

    def reloaded():
        d = loaded(lib.load_png, f.png)
        quiet(lib.load_jpeg, d, f.jpeg, 0, 0)
        lib.load_png(d, f.png)

    def dropped_while_another_thread_resizes():
        d = {}
        lib.resize_image(image("RGB", 300, 200), d, 300, 200, 0)
        out = {}
        t = threading.Thread(target=lib.resize_image, args=(d, out, 290, 210, 3))
        t.start()
        del d
        t.join()

    def ordered_dict():
        import collections
        d = collections.OrderedDict()
        lib.load_png(d, f.png)
        out = collections.OrderedDict()
        lib.resize_image(d, out, 3, 3, 1)
        lib.free_image(d)

    rows = [
        ("owner: dropped without free_image", dropped),
        ("owner: dropped with copies, views and arrays", dropped_with_holders),
        ("owner: reloaded into the filled dict", reloaded),
        ("owner: dropped while another thread resizes", dropped_while_another_thread_resizes),
        ("owner: an OrderedDict filled, resized, freed and dropped", ordered_dict),
    ]
    if support.PY3:
        def released_view():
            d = loaded(lib.load_png, f.png)
            with d["data"]:
                pass
            refused(lib.resize_image, d, {}, 2, 2, 1)
            lib.free_image(d)

        def released_view_never_freed():
            d = loaded(lib.load_png, f.png)
            d["data"].release()
        rows += [("owner: a released view, then free_image", released_view),
                 ("owner: a released view, never freed", released_view_never_freed)]
    return rows + [
        ("owner: copy then free, every method on the copy", copy_then_free),
        ("owner: views then free", views_then_free),
        ("owner: __del__ of the replaced mode frees again", del_frees_again),
        ("owner: a fill fails on a raising key", fill_fails_on_a_raising_key),
        ("owner: free_image fails and gives the block back", free_fails_and_gives_the_block_back),
        ("owner: width's __int__ frees the dict", width_frees_the_dict),
        ("owner: free_image while another thread resizes", free_while_another_thread_resizes),
    ]


def python3_paths(f, load_free, fails):
    """Paths only Python 3 has: os.PathLike paths."""
    if not support.PY3:
        return []
    import pathlib

    class Odd(object):
        def __fspath__(self):
            raise RuntimeError("no path today")
    return [
        ("load_png PathLike path", load_free(lib.load_png, pathlib.Path(f.png))),
        ("load_jpeg PathLike path", load_free(lib.load_jpeg, pathlib.Path(f.jpeg), 4, 4)),
        ("load_png __fspath__ raises", fails(lib.load_png, {}, Odd())),
    ]


def census(args):
    if not support.PY3:
        sys.exc_clear()  # the last handled exception keeps its frames alive
    gc.collect()
    return tuple([sys.getrefcount(a) for a in args] + [sys.getrefcount(None),
                                                       len(gc.get_objects())])


def same_census(before, after):
    """Equal counts; except that Python 3.11's own references to None go up
    and down with its internal caches (freed on the way, never kept), so
    there a drop in None's count is no fault of ours, and only a rise is."""
    if not support.PY3:
        return before == after
    none = len(before) - 2
    return (before[:none] == after[:none] and before[none + 1:] == after[none + 1:] and
            after[none] <= before[none])


def main():
    passed = failed = 0
    with support.TempDir() as tmp:
        f = Fixtures(tmp)
        for name, run in paths(f):
            watched = list(run.__closure__ or ()) if hasattr(run, "__closure__") else []
            # Small numbers are shared across the interpreter: their counts move
            # with everything else, so only the other arguments are watched.
            watched = [c.cell_contents for c in watched
                       if not isinstance(c.cell_contents, NUMBERS)]
            try:
                # The first calls may fill caches of the interpreter's own;
                # from then on every round must leave the counts as they were.
                run()
                census(watched)
                before = census(watched)
                for _ in range(REPEAT):
                    run()
                after = census(watched)
            except Exception as e:  # reported, then counted as a failure
                print("FAIL %s: %r" % (name, e))
                if not support.PY3:
                    sys.exc_clear()
                failed += 1
                continue
            if not support.PY3 and "another thread" in name:
                # Python 2.7 tears down an ended thread's state after join()
                # has returned, so None's count and the tracked objects lag
                # behind there; the arguments' own counts still must hold.
                before, after = before[:-2], after[:-2]
            if not same_census(before, after):
                print("FAIL %s: reference counts or tracked objects %r -> %r" % (name, before, after))
                failed += 1
            else:
                print("ok   %s" % name)
                passed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
