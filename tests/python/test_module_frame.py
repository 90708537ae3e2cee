"""The module frame through the real module: registration, get_version, free_image."""
import ctypes
import subprocess
import unittest

import _brimsel_imagelib as lib
import support

# A buffer object over a null pointer, as only C code can make one.
_make_buffer = ctypes.pythonapi.PyBuffer_FromReadWriteMemory
_make_buffer.restype = ctypes.py_object
_make_buffer.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]


class ModuleRegistration(unittest.TestCase):

    def test_six_methods_and_nothing_else(self):
        public = sorted(n for n in dir(lib) if not n.startswith("__"))
        self.assertEqual(
            ["free_image", "get_version", "load_jpeg", "load_png", "resize_image", "save_png"],
            public)

    def test_get_version_ignores_its_arguments(self):
        for args in [(), (1, 2), ("x", None, [])]:
            self.assertEqual(1, lib.get_version(*args), msg=repr(args))
            self.assertIs(int, type(lib.get_version(*args)))

    def test_argument_tuples_are_checked_by_the_parser(self):
        cases = [
            (lib.free_image, ()),
            (lib.free_image, ({}, {})),
            (lib.load_jpeg, ({}, "x", 1)),
            (lib.load_jpeg, ({}, 5, 1, 1)),
            (lib.load_jpeg, ({}, "x", "1", 1)),
            (lib.load_png, ({},)),
            (lib.resize_image, ({}, {}, 1, 1)),
            (lib.resize_image, ({}, {}, 1, 1, 1.5)),
            (lib.save_png, ({}, "x")),
            (lib.save_png, ({}, None, [])),
        ]
        for fn, args in cases:
            with self.assertRaises(TypeError, msg="%s%r" % (fn.__name__, args)):
                fn(*args)


class FreeImageChecks(unittest.TestCase):
    """Data-buffer checks 1 to 4 and the refusal of blocks that are not ours."""

    def assert_refused(self, d, message):
        before = support.snapshot(d) if isinstance(d, dict) else None
        with self.assertRaises(ValueError) as cm:
            lib.free_image(d)
        self.assertEqual(message, str(cm.exception), msg=repr(d))
        if before is not None:
            self.assertEqual(before, support.snapshot(d), msg=repr(d))

    def test_check_messages_in_order(self):
        cases = [
            ([], "not a valid image dict"),
            (None, "not a valid image dict"),
            ("data", "not a valid image dict"),
            ({}, "not a valid image dict (no data)"),
            ({"width": 1}, "not a valid image dict (no data)"),
            ({"data": None, "mode": ""}, "not a valid image dict (no data buffer)"),
            ({"data": "abc"}, "not a valid image dict (no data buffer)"),
            ({"data": bytearray(4)}, "not a valid image dict (no data buffer)"),
            ({"data": memoryview("abcd")}, "not a valid image dict (no data buffer)"),
        ]
        for d, message in cases:
            self.assert_refused(d, message)

    def test_dict_subclass_is_an_image_dict(self):
        class D(dict):
            pass
        self.assert_refused(D(), "not a valid image dict (no data)")

    def test_foreign_buffers_are_never_freed(self):
        # Memory the module did not hand out must not reach free().
        owner = bytearray("x" * 64)
        foreign = [buffer("some bytes"), buffer(owner), buffer(owner, 8, 16)]
        for b in foreign:
            d = {"data": b, "mode": "L", "data_size": len(b), "width": 1}
            self.assert_refused(
                d, "not a valid image dict (data not allocated by this module or already freed)")
        self.assertEqual("x" * 64, str(owner))

    def test_null_buffer_is_nothing_to_free(self):
        null = _make_buffer(None, 0)
        self.assertIs(buffer, type(null))
        d = {"data": null, "mode": "L", "data_size": 0, "extra": 7}
        before = support.snapshot(d)
        self.assertIsNone(lib.free_image(d))
        self.assertEqual(before, support.snapshot(d))


class SymbolTable(unittest.TestCase):
    """Only the native interface meant for other code in the process is exported."""

    EXPECTED = sorted([
        "init_brimsel_imagelib",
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
        # gcc's AddressSanitizer adds an "__odr_asan." twin for each exported
        # global in a -DBRIMSEL_SANITIZE=ON build.
        names = sorted(set(line.split()[-1] for line in out.splitlines() if line.strip())
                       - self.LINKER)
        names = [n for n in names if not n.startswith("__odr_asan.")]
        self.assertEqual(self.EXPECTED, names)

    def test_interface_has_c_linkage(self):
        out = subprocess.check_output(["nm", "-D", "--defined-only", support.MODULE_PATH])
        self.assertNotIn("_Z", out)


class IdleHookThroughTheModule(unittest.TestCase):
    """The exported hook and global, reached as other native code would reach them."""

    def setUp(self):
        self.dll = ctypes.PyDLL(support.MODULE_PATH)
        self.slot = ctypes.c_void_p.in_dll(self.dll, "g_pyidlewakeup")
        self.assertIsNone(self.slot.value)  # starts null

    def tearDown(self):
        self.slot.value = None

    def set_hook(self, fn):
        self.keep = fn  # the host keeps its own reference
        self.slot.value = id(fn)

    def call_hook(self):
        return support.capture_stdout(self.dll.util_wakeup_idle)[2]

    def test_null_hook_prints_nothing(self):
        self.assertEqual("", self.call_hook())

    def test_returning_callable_runs_once_and_prints_nothing(self):
        calls = []
        self.set_hook(lambda: calls.append(1) or "result")
        self.assertEqual("", self.call_hook())
        self.assertEqual([1], calls)

    def test_raising_callable_is_reported_and_cleared(self):
        def hook():
            raise RuntimeError("boom")
        self.set_hook(hook)
        self.assertEqual("util_wakeup_idle failed", self.call_hook())
        # No exception is left pending: the next call into C works normally.
        self.assertEqual(1, lib.get_version())


if __name__ == "__main__":
    unittest.main()
