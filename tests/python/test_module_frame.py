"""The module frame through the real module: registration, get_version, free_image."""
from __future__ import print_function

import ctypes
import subprocess
import unittest

import idle_hook_cases
import image_checks as checks
import support
from support import lib


class ModuleRegistration(unittest.TestCase):
    """(The parser's refusals of every method's arguments are a shared table,
    image_checks.parser_refusals, run by test_bad_input.)"""

    def test_the_methods_the_filter_names_and_nothing_else(self):
        public = sorted(n for n in dir(lib) if not n.startswith("__"))
        formats = [n for n in public if n.startswith("FORMAT_")]
        self.assertEqual(
            ["ANTIALIAS", "BICUBIC", "BILINEAR", "NEAREST", "convert_image", "encode_png",
             "free_image", "get_version", "load_image", "load_image_buffer", "load_jpeg", "load_png",
             "resize_image", "save_png", "set_threads", "thumbnail", "thumbnail_buffer"],
            [n for n in public if n not in formats])
        self.assertEqual((0, 1, 2, 3), (lib.NEAREST, lib.ANTIALIAS, lib.BILINEAR, lib.BICUBIC))
        # One name per format the road reads, as load_image's "format" gives it.
        for name in formats:
            self.assertEqual(name[len("FORMAT_"):].lower(), getattr(lib, name), msg=name)
        self.assertEqual({"jpeg", "png"}, {lib.FORMAT_JPEG, lib.FORMAT_PNG})

    def test_help_gives_each_method_its_signature_and_exceptions(self):
        import pydoc
        text = pydoc.plain(pydoc.render_doc(lib))
        for name in ("get_version", "load_jpeg", "load_png", "free_image", "resize_image",
                     "save_png", "encode_png", "convert_image", "thumbnail", "load_image",
                     "load_image_buffer", "thumbnail_buffer", "set_threads"):
            doc = getattr(lib, name).__doc__
            self.assertTrue(doc.startswith(name + "("), msg=name)
            self.assertIn(doc.splitlines()[2], text, msg=name)  # the line of what it does
            if name != "get_version":
                self.assertIn("Raises ValueError", doc, msg=name)
        for name in ("NEAREST", "ANTIALIAS", "BILINEAR", "BICUBIC"):
            self.assertIn(name, text)

    def test_get_version_ignores_its_arguments(self):
        for args in [(), (1, 2), ("x", None, [])]:
            self.assertEqual(1, lib.get_version(*args), msg=repr(args))
            self.assertIs(int, type(lib.get_version(*args)))


class DictSubclasses(unittest.TestCase):
    """A dict subclass is read and written through its own [], in and del, so
    it stays what its type keeps; an exact dict goes through the dict calls."""

    def test_an_ordered_dict_through_every_method(self):
        import collections
        with support.TempDir() as tmp:
            png = tmp.join("in.png")
            lib.save_png(checks.image("RGB", 4, 3), png, [("tEXt", "k", "v")])
            d = collections.OrderedDict([("first", 1)])
            lib.load_png(d, png)
            keys = ["first", "info", "width", "height", "color_type", "channels", "bit_depth",
                    "data", "data_size", "type", "mode"]
            self.assertEqual(keys, list(d.keys()))
            self.assertEqual(len(d), len(list(d)))
            out = collections.OrderedDict()
            lib.resize_image(d, out, 2, 2, lib.BICUBIC)
            self.assertEqual(["width", "height", "data", "data_size", "mode"], list(out))
            lib.save_png(out, tmp.join("out.png"), [])
            self.assertIsNone(lib.free_image(out))
            self.assertEqual([("width", 2), ("height", 2), ("data", None), ("data_size", 0),
                              ("mode", "")], list(out.items()))
            self.assertEqual("RGB", d.pop("mode"))  # the key is the mapping's own
            self.assertIsNone(lib.free_image(d))
            self.assertEqual(keys[:-1] + ["mode"], list(d))

    def test_the_subclass_s_own_item_calls_are_used(self):
        class Recording(dict):
            def __init__(self, *args):
                dict.__init__(self, *args)
                self.calls = []

            def __getitem__(self, key):
                self.calls.append(("get", key))
                return dict.__getitem__(self, key)

            def __setitem__(self, key, value):
                self.calls.append(("set", key))
                dict.__setitem__(self, key, value)

        src = Recording(checks.image("L", 3, 2))
        out = Recording()
        lib.resize_image(src, out, 2, 2, lib.NEAREST)
        for key in ("data", "width", "height", "mode"):
            self.assertIn(("get", key), src.calls, msg=key)
        self.assertEqual([("set", k) for k in ("width", "height", "data", "data_size", "mode")],
                         [c for c in out.calls if c[0] == "set"])
        lib.free_image(out)
        self.assertEqual([("set", k) for k in ("mode", "data", "data_size")],
                         [c for c in out.calls if c[0] == "set"][5:])

    def test_a_defaultdict_is_filled_and_freed_and_gains_no_defaults(self):
        import collections
        d = collections.defaultdict(int)
        lib.resize_image(checks.image("RGBA", 3, 3), d, 5, 4, lib.BILINEAR)
        self.assertEqual(set(["width", "height", "data", "data_size", "mode"]), set(d))
        self.assertEqual((5, 4, "RGBA", 80), (d["width"], d["height"], d["mode"], d["data_size"]))
        lib.free_image(d)
        self.assertEqual(("", None, 0), (d["mode"], d["data"], d["data_size"]))


class FreeImageChecks(unittest.TestCase):
    """Data-buffer checks 1 to 4 and the refusal of blocks that are not ours
    (the table is image_checks.free_image_refusals)."""

    def assert_refused(self, d, message, name):
        before = support.snapshot(d) if isinstance(d, dict) else None
        with self.assertRaises(ValueError, msg=name) as cm:
            lib.free_image(d)
        self.assertEqual(message, str(cm.exception), msg=name)
        if before is not None:
            self.assertEqual(before, support.snapshot(d), msg=name)

    def test_refusals(self):
        rows, backing, own = checks.free_image_refusals()
        self.addCleanup(lib.free_image, own)
        for name, d, message in rows:
            self.assert_refused(d, message, name)
        self.assertEqual(b"x" * 64, bytes(backing))
        self.assertEqual(own["data_size"], len(support.to_bytes(own["data"])))  # still ours

    def test_dict_subclass_is_an_image_dict(self):
        class D(dict):
            pass
        self.assert_refused(D(), "not a valid image dict (no data)", "dict subclass")

    @unittest.skipIf(support.PY3, "a buffer over a null pointer is a 2.7 object")
    def test_null_buffer_is_nothing_to_free(self):
        null = checks.null_data()
        self.assertIs(support.DATA_TYPE, type(null))
        api = ctypes.pythonapi
        api.PyObject_AsReadBuffer.argtypes = [
            ctypes.py_object, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_ssize_t)]
        ptr, size = ctypes.c_void_p(1), ctypes.c_ssize_t(1)
        self.assertEqual(0, api.PyObject_AsReadBuffer(null, ctypes.byref(ptr), ctypes.byref(size)))
        self.assertEqual((None, 0), (ptr.value, size.value))  # really a null pointer
        for d in ({"data": null, "mode": "L", "data_size": 0, "extra": 7},
                  {"data": null, "mode": "L", "data_size": 0}):
            before = support.snapshot(d)
            self.assertIsNone(lib.free_image(d))
            self.assertEqual(before, support.snapshot(d))


class SymbolTable(unittest.TestCase):
    """Only the native interface meant for other code in the process is exported."""

    EXPECTED = sorted([
        "PyInit__brimsel_imagelib" if support.PY3 else "init_brimsel_imagelib",
        "ImagingNew", "ImagingNewWithData", "ImagingDelete", "ImagingDeleteNotData",
        "ImagingUpdate", "ImagingUpdateRowPointers",
        "ImagingError_ModeError", "ImagingError_Mismatch", "ImagingError_MemoryError",
        "ImagingError_ValueError",
        "ImagingStretch",
        "util_wakeup_idle", "g_pyidlewakeup",
    ])
    # Symbols the linker itself defines in every shared object.
    LINKER = set(["_init", "_fini", "_edata", "_end", "__bss_start"])

    def test_dynamic_symbols_are_exactly_the_interface(self):
        out = subprocess.check_output(["nm", "-D", "--defined-only", support.MODULE_PATH])
        out = out.decode("ascii") if support.PY3 else out
        # gcc's AddressSanitizer adds an "__odr_asan." twin for each exported
        # global in a -DBRIMSEL_SANITIZE=ON build.
        names = sorted(set(line.split()[-1] for line in out.splitlines() if line.strip())
                       - self.LINKER)
        names = [n for n in names if not n.startswith("__odr_asan.")]
        self.assertEqual(self.EXPECTED, names)

    def test_interface_has_c_linkage(self):
        out = subprocess.check_output(["nm", "-D", "--defined-only", support.MODULE_PATH])
        self.assertNotIn(b"_Z", out)


class IdleHookThroughTheModule(unittest.TestCase):
    """The exported hook and global, reached as other native code would reach
    them, over the shared cases (idle_hook_cases.py)."""

    def setUp(self):
        self.dll = ctypes.PyDLL(support.MODULE_PATH)
        self.slot = ctypes.c_void_p.in_dll(self.dll, "g_pyidlewakeup")
        self.assertIsNone(self.slot.value)  # starts null

    def tearDown(self):
        self.slot.value = None

    def test_cases(self):
        for name, setup, printed, calls, check in idle_hook_cases.CASES:
            ns = {}
            exec(setup, ns)
            hook = ns["hook"]
            self.slot.value = None if hook is None else id(hook)  # ns keeps the reference
            self.assertEqual(printed, support.capture_stdout(self.dll.util_wakeup_idle)[2],
                             msg=name)
            self.slot.value = None
            self.assertEqual(calls, repr(ns["calls"]), msg=name)
            self.assertTrue(eval(check, ns), msg=name)
            # No exception is left pending: the next call into C works normally.
            self.assertEqual(1, lib.get_version(), msg=name)


if __name__ == "__main__":
    unittest.main()
