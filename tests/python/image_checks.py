"""Shared tables of refusals, each run by one suite, and the "data" makers
they use.

- RESIZE_CHECKS: every check of resize_image in its order (test_resize_image);
- PARSER_REFUSALS: argument tuples the interpreter's parser refuses, for
  every method (test_bad_input);
- FREE_IMAGE_REFUSALS: dicts free_image refuses and leaves as they were
  (test_module_frame).

Rows build their dicts when the table is made (call the function), so that
every run starts from fresh objects. Where the interpreter's own exception or
message differs between Python 2.7 and 3, a row carries both: Py(2.7, 3).
"""
from __future__ import print_function

import ctypes
import mmap
import sys

import hardening_support
import support
from support import lib

PY3 = support.PY3
V, T, O = ValueError, TypeError, OverflowError


# ---------------------------------------------------------------------------
# "data" makers.

pattern = hardening_support.pattern_bytes


def exact_data(data):
    """A "data" object over a heap copy of exactly len(data) bytes (ctypes
    allocates it with malloc), so a sanitizer sees any read past its end."""
    block = ctypes.create_string_buffer(len(data) or 1)
    ctypes.memmove(block, data, len(data))
    if PY3:
        return memoryview(block).cast("B")[:len(data)]
    return buffer(block, 0, len(data))  # noqa: F821 (2.7 builtin)


def unreadable_data():
    """A "data" object of the right type whose read view can no longer be
    taken: over a closed mmap (2.7), or released (3)."""
    if PY3:
        view = memoryview(bytearray(16))
        view.release()
        return view
    m = mmap.mmap(-1, 64)
    b = buffer(m)  # noqa: F821
    m.close()
    return b


def null_data():
    """A zero-length "data" object over a null pointer, as only C code makes
    one: a 2.7 buffer. None under Python 3, which has no such object."""
    if PY3:
        return None
    make = ctypes.pythonapi.PyBuffer_FromReadWriteMemory
    make.restype = ctypes.py_object
    make.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
    return make(None, 0)


def image(mode, width, height, data=None):
    """An input dict over exactly the given bytes (a pattern by default)."""
    size = {"L": 1, "RGB": 3, "RGBA": 4}.get(mode, 3)
    if data is None:
        data = pattern(width * height * size)
    return {"data": exact_data(data), "width": width, "height": height, "mode": mode}


def filled(width=4, height=3, mode="RGB"):
    """A dict filled by the module (resize_image's output)."""
    d = {}
    lib.resize_image(image(mode, width, height), d, width, height, 0)
    return d


def without(d, key):
    d = dict(d)
    del d[key]
    return d


class Py(object):
    """A value that differs between the interpreters: Py(for 2.7, for 3)."""

    def __init__(self, py27, py3):
        self.py27, self.py3 = py27, py3


def pick(value):
    """The row's value under the running interpreter."""
    if isinstance(value, Py):
        return value.py3 if PY3 else value.py27
    return value


# ---------------------------------------------------------------------------
# resize_image: (name, in dict, out dict, (width, height, filter), kind,
# message). Both dicts must be left as they were and nothing printed.

def resize_checks():
    good = image("RGB", 4, 3)
    out_filled = filled(2, 2, "L")
    own = filled()
    other_type = "x" * 36 if not PY3 else b"x" * 36
    rows = [
        ("input not a dict", [], {}, (2, 2, 1), V, "not a valid image dict"),
        ("input and output not dicts", [], [], (10, 10, 0), V, "not a valid image dict"),
        ("input a buffer", support.derived_buffer(b"abc"), {}, (2, 2, 1), V,
         "not a valid image dict"),
        ("out not a dict", good, [], (2, 2, 1), V, "out_dict is not a dict"),
        ("out None", good, None, (2, 2, 1), V, "out_dict is not a dict"),
        ("out not a dict, input empty", {}, [], (10, 10, 0), V, "out_dict is not a dict"),
        ("out has data 0", good, {"data": 0}, (2, 2, 1), V, "out_dict has data"),
        ("out has data 0, filter 9", {}, {"data": 0}, (10, 10, 9), V, "out_dict has data"),
        ("out has data ''", good, {"data": ""}, (2, 2, 1), V, "out_dict has data"),
        ("out filled", good, out_filled, (2, 2, 1), V, "out_dict has data"),
        ("same dict twice", good, good, (2, 2, 1), V, "out_dict has data"),
        ("same filled dict twice", own, own, (2, 2, 0), V, "out_dict has data"),
        ("filter 4", good, {}, (2, 2, 4), V, "unknown resize filter"),
        ("filter 4, input empty", {}, {}, (10, 10, 4), V, "unknown resize filter"),
        ("filter -1", good, {}, (2, 2, -1), V, "unknown resize filter"),
        ("filter -1, out freed", {}, {"data": None}, (10, 10, -1), V, "unknown resize filter"),
        ("filter 2**31-1", good, {}, (2, 2, 2 ** 31 - 1), V, "unknown resize filter"),
        ("filter checked before data", {}, {}, (0, 0, 9), V, "unknown resize filter"),
        ("no data", {}, {}, (2, 2, 1), V, "not a valid image dict (no data)"),
        ("data None", dict(good, data=None), {}, (2, 2, 1), V,
         "not a valid image dict (no data buffer)"),
        ("data None, size 0", {"data": None}, {}, (0, 0, 0), V,
         "not a valid image dict (no data buffer)"),
        ("data a string", dict(good, data=other_type), {}, (2, 2, 1), V,
         "not a valid image dict (no data buffer)"),
        ("data a bytearray", dict(good, data=bytearray(36)), {}, (2, 2, 1), V,
         "not a valid image dict (no data buffer)"),
        ("no read view", dict(good, data=unreadable_data()), {}, (2, 2, 1), V,
         "not a valid image dict (PyObject_AsReadBuffer failed)"),
        ("width missing, out width 0", without(good, "width"), {}, (0, 0, 1), T,
         "an integer is required"),
        ("width str", dict(good, width="4"), {}, (2, 2, 1), T,
         "an integer is required"),
        ("width None", dict(good, width=None), {}, (2, 2, 1), T,
         "an integer is required"),
        ("width 2**70", dict(good, width=2 ** 70), {}, (2, 2, 1), O,
         "Python int too large to convert to C long"),
        ("height missing", without(good, "height"), {}, (0, 0, 0), T,
         "an integer is required"),
        ("height list", dict(good, height=[]), {}, (2, 2, 1), T,
         "an integer is required"),
        ("mode missing", without(good, "mode"), {}, (0, 0, 1), T, "image dict has no mode"),
        ("mode int", dict(good, mode=3), {}, (0, 0, 1), T,
         "expected string or Unicode object, int found"),
        ("mode None", dict(good, mode=None), {}, (2, 2, 1), T,
         "expected string or Unicode object, NoneType found"),
        ("out size 0 x 0", good, {}, (0, 0, 1), V, "out width is < 1"),
        ("out width -5", good, {}, (-5, 2, 1), V, "out width is < 1"),
        ("out height -2", good, {}, (5, -2, 1), V, "out height is < 1"),
        ("mode rgb", dict(good, mode="rgb"), {}, (2, 2, 1), V, "unsupported pixel mode"),
        ("mode ?", dict(good, mode="?"), {}, (2, 2, 1), V, "unsupported pixel mode"),
        ("mode empty", dict(good, mode=""), {}, (2, 2, 1), V, "unsupported pixel mode"),
        ("mode RGBX", dict(good, mode="RGBX"), {}, (2, 2, 1), V, "unsupported pixel mode"),
        ("mode before size", dict(good, mode="", width=0), {}, (5, 5, 0), V,
         "unsupported pixel mode"),
        # The input's own size must describe its block (the block would
        # otherwise be read past its end).
        ("width 0", dict(good, width=0), {}, (2, 2, 1), V, "not a valid image dict (bad size)"),
        ("height -1", dict(good, height=-1), {}, (2, 2, 1), V,
         "not a valid image dict (bad size)"),
        ("width 2**32", dict(good, width=2 ** 32), {}, (2, 2, 1), V,
         "not a valid image dict (bad size)"),
        ("block one byte short", image("RGB", 4, 3, b"x" * 35), {}, (2, 2, 1), V,
         "not a valid image dict (data too short for its size)"),
        ("block one byte short, caller memory",
         dict(good, data=support.data_view(bytearray(35))), {}, (5, 5, 0), V,
         "not a valid image dict (data too short for its size)"),
        ("mode wider than the block", dict(good, mode="RGBA"), {}, (2, 2, 1), V,
         "not a valid image dict (data too short for its size)"),
        ("size product past 64 bits", dict(good, width=2 ** 32 - 1, height=2 ** 32 - 1), {},
         (2, 2, 1), V, "not a valid image dict (data too short for its size)"),
        ("size product past 64 bits, RGBA",
         dict(good, width=2 ** 32 - 1, height=2 ** 32 - 1, mode="RGBA"), {}, (5, 5, 0), V,
         "not a valid image dict (data too short for its size)"),
    ]
    null = null_data()
    if null is not None:
        rows.append(("null address", dict(good, data=null), {}, (2, 2, 1), V,
                     "not a valid image dict (no image buffer)"))
    if not PY3:
        # Exactly the buffer type: a memoryview is not one.
        rows.append(("data a memoryview", dict(good, data=memoryview(b"x" * 36)), {}, (2, 2, 1),
                     V, "not a valid image dict (no data buffer)"))
    return rows, [own, out_filled]


# Outputs whose block cannot be described or allocated: MemoryError, the
# raster core's word printed, both dicts unchanged.
RESIZE_TOO_LARGE = [
    ("L", 2, 2, (65536, 65536)),
    ("L", 2, 2, (2 ** 31 - 1, 2 ** 31 - 1)),
    ("L", 2, 2, (2 ** 31 - 1, 2)),
    ("L", 2, 2, (2, 2 ** 31 - 1)),
]


# ---------------------------------------------------------------------------
# The interpreter's parser: (method, args, kind, message). `d` is the dict
# every row passes, `path` a file that must stay unchanged.

def parser_refusals(d, path):
    args = "function takes exactly %d arguments (%d given)"
    at_least = "function takes at least %d arguments (%d given)"
    at_most = "function takes at most %d arguments (%d given)"
    one = "function takes exactly 1 argument (%d given)"
    not_str = Py("argument 2 must be string, not %s", "expected str, bytes or os.PathLike object, not %s")
    null = (Py(T, V), Py("argument 2 must be string without null bytes, not str", "embedded null byte"))

    def no_int(kind):
        return Py("an integer is required", "'%s' object cannot be interpreted as an integer" % kind)

    def name_of(kind27, kind3):
        return Py(not_str.py27 % kind27, not_str.py3 % kind3)
    float_arg = Py("integer argument expected, got float",
                   "'float' object cannot be interpreted as an integer")
    rows = [
        # load_jpeg "Osii"
        (lib.load_jpeg, (d, path, 1), T, args % (4, 3)),
        (lib.load_jpeg, (d, path, 1, 1, 1), T, args % (4, 5)),
        (lib.load_jpeg, (d, "x", 1), T, args % (4, 3)),
        (lib.load_jpeg, (d, 5, 1, 1), T, name_of("int", "int")),
        (lib.load_jpeg, (d, None, 1, 1), T, name_of("None", "NoneType")),
        (lib.load_jpeg, (d, bytearray(b"x"), 1, 1), T, name_of("bytearray", "bytearray")),
        (lib.load_jpeg, (d, path + "\0x", 1, 1)) + null,
        (lib.load_jpeg, (d, path, "1", 1), T, no_int("str")),
        (lib.load_jpeg, (d, "x", "1", 1), T, no_int("str")),
        (lib.load_jpeg, (d, path, 1, None), T, no_int("NoneType")),
        (lib.load_jpeg, (d, path, 1.5, 1), T, float_arg),
        (lib.load_jpeg, (d, path, 2 ** 31, 1), O, "signed integer is greater than maximum"),
        (lib.load_jpeg, (d, path, 1, -2 ** 31 - 1), O, "signed integer is less than minimum"),
        (lib.load_jpeg, (d, path, 2 ** 64, 1), O, "Python int too large to convert to C long"),
        # load_png "Os"
        (lib.load_png, (d,), T, args % (2, 1)),
        (lib.load_png, (d, path, 0), T, args % (2, 3)),
        (lib.load_png, (d, 7), T, name_of("int", "int")),
        (lib.load_png, (d, path + "\0")) + null,
        # free_image "O"
        (lib.free_image, (), T, one % 0),
        (lib.free_image, (d, d), T, one % 2),
        # resize_image "OOiii"
        (lib.resize_image, (d, {}, 1, 1), T, args % (5, 4)),
        (lib.resize_image, (), T, args % (5, 0)),
        (lib.resize_image, (d, {}, "1", 1, 0), T, no_int("str")),
        (lib.resize_image, (d, {}, "1", 1, 1), T, no_int("str")),
        (lib.resize_image, (d, {}, 1, 1.0, 0), T, float_arg),
        (lib.resize_image, (d, {}, 1, 1, 1.5), T, float_arg),
        (lib.resize_image, (d, {}, 1, 1, 2 ** 31), O, "signed integer is greater than maximum"),
        (lib.resize_image, (d, {}, 1, 1, 2 ** 40), O, "signed integer is greater than maximum"),
        (lib.resize_image, (d, {}, 1, 1, None), T, no_int("NoneType")),
        # save_png "OsO|O"
        (lib.save_png, (d, path), T, at_least % (3, 2)),
        (lib.save_png, (d, "x"), T, at_least % (3, 2)),
        (lib.save_png, (d, path, [], 1, 1), T, at_most % (4, 5)),
        (lib.save_png, (d, None, []), T, name_of("None", "NoneType")),
        (lib.save_png, (d, path + "\0", [])) + null,
    ]
    if not PY3 and sys.getfilesystemencoding().lower().replace("-", "") in ("ascii",
                                                                          "ansi_x3.41968"):
        # A 2.7 unicode path is encoded with the file system's encoding, as
        # open() encodes it: under an ASCII locale that refuses it (the
        # other locales' cases are in test_paths).
        rows.append((lib.load_jpeg, (d, u"\xe9", 1, 1), UnicodeEncodeError,
                     "'ascii' codec can't encode character u'\\xe9' in position 0: "
                     "ordinal not in range(128)"))
    return rows


# ---------------------------------------------------------------------------
# free_image: (name, dict or non-dict, message); the dict must be unchanged.

REGISTRY_REFUSAL = "not a valid image dict (data not allocated by this module or already freed)"


def free_image_refusals():
    backing = bytearray(b"x" * 64)
    own = filled()
    rows = [
        ("a list", [], "not a valid image dict"),
        ("None", None, "not a valid image dict"),
        ("a string", "data", "not a valid image dict"),
        ("empty", {}, "not a valid image dict (no data)"),
        ("no data key", {"width": 1}, "not a valid image dict (no data)"),
        ("freed", {"data": None, "mode": ""}, "not a valid image dict (no data buffer)"),
        ("data a string", {"data": "abc"}, "not a valid image dict (no data buffer)"),
        ("data bytes", {"data": b"abc"}, "not a valid image dict (no data buffer)"),
        ("data a bytearray", {"data": bytearray(4)}, "not a valid image dict (no data buffer)"),
        ("no read view", {"data": unreadable_data()},
         "not a valid image dict (PyObject_AsReadBuffer failed)"),
        # Memory the module did not hand out must never reach free().
        ("caller bytes", {"data": support.derived_buffer(b"some bytes"), "mode": "L"},
         REGISTRY_REFUSAL),
        ("caller bytearray", {"data": support.derived_buffer(backing), "mode": "RGB",
                              "data_size": 64, "width": 1, "height": 1}, REGISTRY_REFUSAL),
        ("part of a caller bytearray", {"data": support.derived_buffer(backing, 8), "width": 1},
         REGISTRY_REFUSAL),
        ("a slice of a module block", {"data": support.derived_buffer(own["data"], 3)},
         REGISTRY_REFUSAL),
        ("a buffer made from a module block", {"data": support.derived_buffer(own["data"])},
         REGISTRY_REFUSAL),
    ]
    if not PY3:
        rows.append(("data a memoryview", {"data": memoryview(b"abcd")},
                     "not a valid image dict (no data buffer)"))
    return rows, backing, own
