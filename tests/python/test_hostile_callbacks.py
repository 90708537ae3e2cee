"""Python code that runs inside the module's own dict and value accesses.

Every lookup, store and conversion the module makes can run Python code: a
colliding key's __eq__, a replaced value's __del__, a width's __int__. Each
hostile object below is crossed with every method and every kind of pixel
memory. Whatever the hostile code does (free the dict, fill it again, empty
or close the memory under "data", raise), the call gives a correct result or
one of the module's exceptions, and every dict involved is whole: unchanged,
or as a successful call (or the hostile code's own call) leaves it.
"""
from __future__ import print_function

import collections
import ctypes
import mmap
import os
import sys
import unittest

import support
from support import lib


class Hostile(Exception):
    """What hostile code raises on purpose."""


MESSAGES = set([
    "not a valid image dict", "not a valid image dict (no data)",
    "not a valid image dict (no data buffer)",
    "not a valid image dict (PyObject_AsReadBuffer failed)",
    "not a valid image dict (no image buffer)",
    "not a valid image dict (data not allocated by this module or already freed)",
    "not a valid image dict (data too short for its size)",
    "not a valid image dict (bad size)",
    "out_dict is not a dict", "out_dict has data", "unknown resize filter",
    "out width is < 1", "out height is < 1", "width is < 1", "height is < 1",
    "unsupported pixel mode", "no png info chunks list",
])
MODES = {"L": 1, "RGB": 3, "RGBA": 4}
WIDTH, HEIGHT = 7, 5


def pattern(n, seed):
    return bytearray((i * 37 + seed * 11) & 255 for i in range(n))


class Scene(object):
    """The dicts, files and memory of one case."""

    def __init__(self, tmp, backing):
        self.tmp = tmp
        self.png = tmp.join("in.png")
        self.jpeg = tmp.join("in.jpg")
        self.out_png = tmp.join("out.png")
        self.backing_kind = backing
        self.armed = False
        self.d = self.source(backing)
        self.out = {"keep": "out"}
        if backing == "ordered":
            # Both dicts OrderedDicts: the module writes them through their own calls.
            self.d = collections.OrderedDict(sorted(self.d.items()))
            self.out = collections.OrderedDict(self.out)

    def source(self, backing):
        size = WIDTH * HEIGHT * 3
        pixels = pattern(size, 1)
        d = {"width": WIDTH, "height": HEIGHT, "mode": "RGB", "keep": "in"}
        if backing in ("owned", "copy", "ordered"):
            lib.resize_image({"width": WIDTH, "height": HEIGHT, "mode": "RGB",
                              "data": support.data_view(pixels)}, d, WIDTH, HEIGHT, 0)
            if backing == "copy":
                # The input is a copy of the dict that was filled.
                self.origin = d
                d = dict(d)
        elif backing == "bytearray":
            self.memory = bytearray(pixels)
            d["data"] = support.derived_buffer(self.memory)
        elif backing == "mmap":
            self.memory = mmap.mmap(-1, size)
            self.memory.write(bytes(pixels))
            d["data"] = support.derived_buffer(self.memory)
        return d

    # What the hostile code can do to the scene.
    def free(self, which="d"):
        try:
            lib.free_image(getattr(self, which))
        except ValueError:
            pass

    def refill(self, which="d"):
        try:
            lib.load_png(getattr(self, which), self.png)
        except ValueError:
            pass

    def shrink(self):
        """Take away the memory under the input's "data". Python 3 refuses to
        resize a bytearray or close an mmap while a memoryview exports it."""
        if self.backing_kind == "bytearray":
            try:
                del self.memory[:]
            except BufferError:
                assert support.PY3
        elif self.backing_kind == "mmap":
            try:
                self.memory.close()
            except BufferError:
                assert support.PY3
        elif self.backing_kind == "copy":
            self.free("origin")
        else:
            self.free()

    def release(self):
        """Python 3: release the input's memoryview (`with d["data"] as v:`)."""
        data = self.d.get("data")
        if isinstance(data, memoryview):
            try:
                data.release()
            except BufferError:
                pass  # exported meanwhile

    def move(self):
        """Make the memory under the input's "data" move elsewhere."""
        if self.backing_kind == "bytearray":
            try:
                self.memory.extend(bytearray(1 << 20))
            except BufferError:
                assert support.PY3
        elif self.backing_kind == "copy":
            self.refill("origin")
        else:
            self.refill()

    def cleanup(self):
        for d in (self.d, self.out, getattr(self, "origin", {})):
            if isinstance(d.get("data"), support.DATA_TYPE):
                try:
                    lib.free_image(d)
                except ValueError:
                    pass
        if self.backing_kind == "mmap":
            try:
                self.memory.close()  # closing twice is harmless
            except BufferError:  # Python 3: still exported; it closes with its last view
                assert support.PY3


class Trigger(object):
    """Runs an action when the scene is armed: once, unless repeat, so that
    nested calls made by the action itself do not recurse."""

    def __init__(self, scene, action, repeat=False):
        self.scene = scene
        self.action = action
        self.repeat = repeat
        self.done = False

    def __call__(self):
        if self.scene.armed and not self.done:
            self.done = not self.repeat
            self.action()


class NthTrigger(object):
    """Runs an action on the n-th call while the scene is armed, once: with a
    colliding key, the n-th comparison, which for n > 1 can fall between two
    of the module's stores into the same dict."""

    def __init__(self, scene, action, n):
        self.scene = scene
        self.action = action
        self.n = n
        self.calls = 0

    def __call__(self):
        if self.scene.armed:
            self.calls += 1
            if self.calls == self.n:
                self.action()


class DelValue(object):
    """A value whose __del__ acts when the module replaces it."""

    def __init__(self, act):
        self.act = act

    def __del__(self):
        try:
            self.act()
        except Exception:
            pass


class CollidingKey(object):
    """A key with the hash of one of the module's keys: every lookup of that
    key compares with it, and the comparison acts (or raises)."""

    def __init__(self, target, act):
        self.target = target
        self.act = act

    def __hash__(self):
        return hash(self.target)

    def __eq__(self, other):
        self.compared = True
        self.act()
        return False

    def __ne__(self, other):
        return True


class IntValue(object):
    """A width or height whose integer conversion acts first."""

    def __init__(self, value, act):
        self.value = value
        self.act = act

    def __int__(self):
        self.act()
        return self.value

    __index__ = __int__


def collide(d, target, act):
    """Plants a key colliding with target where every lookup of target meets
    it first: the dict is refilled in other orders (with padding keys) until a
    lookup of target is seen to compare with the collider."""
    items = list(d.items())
    key = CollidingKey(target, act)
    for attempt in range(64):
        d.clear()
        d[key] = 1
        order = items[attempt % max(1, len(items)):] + items[:attempt % max(1, len(items))]
        for k, v in order:
            d[k] = v
        for pad in range(attempt // 8):
            d["pad%d" % pad] = pad
        key.compared = False
        target in d
        if key.compared:
            return
    raise AssertionError("no layout puts the collider ahead of %r" % target)


def raise_hostile():
    raise Hostile("hostile")


# Actions by name, each given the scene.
ACTIONS = [
    ("free the input", lambda s: Trigger(s, s.free)),
    ("refill the input", lambda s: Trigger(s, s.refill)),
    ("take the input's memory away", lambda s: Trigger(s, s.shrink)),
    ("move the input's memory", lambda s: Trigger(s, s.move)),
    ("free the output", lambda s: Trigger(s, lambda: s.free("out"))),
    ("raise", lambda s: Trigger(s, raise_hostile, repeat=True)),
] + [
    # Later comparisons: between two of the stores of a fill or a free.
    ("free the input on the call number %d" % n, lambda s, n=n: NthTrigger(s, s.free, n))
    for n in (2, 3, 4)
] + [
    ("free the output on the call number %d" % n,
     lambda s, n=n: NthTrigger(s, lambda: s.free("out"), n)) for n in (2, 3, 4)
] + [
    ("refill the input on the call number 3", lambda s: NthTrigger(s, s.refill, 3)),
    ("release the input's memoryview", lambda s: Trigger(s, s.release)),
]

# Where the hostile object goes: (name, plant(scene, act)).
PLACES = [
    ("__del__ of the input's mode", lambda s, a: s.d.__setitem__("mode", DelValue(a))),
    ("__del__ of the input's data_size", lambda s, a: s.d.__setitem__("data_size", DelValue(a))),
    ("__del__ of the output's mode", lambda s, a: s.out.__setitem__("mode", DelValue(a))),
    ("__del__ of the output's width", lambda s, a: s.out.__setitem__("width", DelValue(a))),
    ("input key colliding with data", lambda s, a: collide(s.d, "data", a)),
    ("input key colliding with mode", lambda s, a: collide(s.d, "mode", a)),
    ("input key colliding with width", lambda s, a: collide(s.d, "width", a)),
    ("output key colliding with data", lambda s, a: collide(s.out, "data", a)),
    ("output key colliding with mode", lambda s, a: collide(s.out, "mode", a)),
    ("__int__ of the input's width",
     lambda s, a: s.d.__setitem__("width", IntValue(s.d["width"], a))),
    ("__int__ of the input's height",
     lambda s, a: s.d.__setitem__("height", IntValue(s.d["height"], a))),
]

# Every method, on the scene's dicts: the input is read (resize_image,
# save_png), freed (free_image) or filled (the loaders); resize_image fills
# the output.
METHODS = [
    ("resize_image", lambda s: lib.resize_image(s.d, s.out, 3, 4, 1)),
    ("save_png", lambda s: lib.save_png(s.d, s.out_png, [("tEXt", "k", "v")])),
    ("free_image", lambda s: lib.free_image(s.d)),
    ("load_png", lambda s: lib.load_png(s.d, s.png)),
    ("load_jpeg", lambda s: lib.load_jpeg(s.d, s.jpeg, 0, 0)),
]

# The input's memory: a module block (the dict that was filled, a copy of it,
# or the same in OrderedDicts), or caller memory under a buffer (a
# bytearray, an anonymous mmap).
BACKINGS = ("owned", "copy", "bytearray", "mmap", "ordered")

MODULE_KEYS = ("width", "height", "mode", "data", "data_size", "type", "color_space",
               "color_type", "channels", "bit_depth", "info")


def module_part(d):
    """The module's keys of a dict (hostile keys and values left out)."""
    return dict((k, d[k]) for k in MODULE_KEYS if k in d)


def same_values(a, b):
    """Equal dicts, buffers compared by identity (a freed one refuses ==)."""
    if set(a) != set(b):
        return False
    for k in a:
        if isinstance(a[k], support.DATA_TYPE) or isinstance(b[k], support.DATA_TYPE):
            if a[k] is not b[k]:
                return False
        elif a[k] != b[k]:
            return False
    return True


def whole(d, before):
    """Unchanged, freed, or filled with an image its values describe."""
    now = module_part(d)
    if same_values(now, before):
        return True
    data = now.get("data")
    if data is None and "data" in now:
        return now.get("mode") == "" and now.get("data_size") == 0
    if not isinstance(data, support.DATA_TYPE):
        return False
    try:
        length = len(data)
    except ValueError:
        return False  # a filled dict over a revoked block
    mode = now.get("mode")
    if now.get("data_size") != length or not isinstance(mode, str):
        return False
    if not takes(data):
        return False  # filled, but over a block the module no longer takes
    if mode in MODES:
        return now.get("width") * now.get("height") * MODES[mode] == length
    return mode == "?"


def takes(data):
    """True when the module reads pixels through data (a revoked block's
    data is refused)."""
    out = {}
    try:
        lib.resize_image({"width": 1, "height": 1, "mode": "L", "data": data}, out, 1, 1, 0)
    except ValueError:
        return False
    lib.free_image(out)
    return True


class HostileCallbacks(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir().__enter__()
        # The loaders' files: a PNG written by the module, a JPEG by the fixture tool.
        src = {"width": 4, "height": 3, "mode": "RGB", "data": support.data_view(pattern(36, 2))}
        lib.save_png(src, cls.tmp.join("in.png"), [])
        support.run_tool("make_jpeg", cls.tmp.join("in.jpg"), 6, 4, 3)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def run_case(self, method, place, action, backing):
        name = "%s / %s / %s / %s" % (method[0], place[0], action[0], backing)
        if os.path.exists(self.tmp.join("out.png")):
            os.remove(self.tmp.join("out.png"))
        scene = Scene(self.tmp, backing)
        act = action[1](scene)
        place[1](scene, act)
        before_d, before_out = module_part(scene.d), module_part(scene.out)
        scene.armed = True
        result, error, _ = support.capture_stdout(method[1], scene)
        scene.armed = False
        if error is None:
            self.assertIsNone(result, msg=name)
        elif isinstance(error, ValueError):
            self.assertIn(str(error), MESSAGES, msg=name)
        else:
            self.assertIsInstance(error, (Hostile, TypeError), msg="%s: %r" % (name, error))
        self.assertTrue(whole(scene.d, before_d), msg="%s: input %r" % (name, scene.d))
        self.assertTrue(whole(scene.out, before_out), msg="%s: output %r" % (name, scene.out))
        for d in (scene.d, scene.out):
            self.assertEqual(len(d), len(list(d)), msg=name)  # an OrderedDict's links agree
        if method[0] == "save_png":
            if error is None:
                back = {}
                lib.load_png(back, scene.out_png)  # a complete file
                lib.free_image(back)
            else:
                self.assertFalse(os.path.exists(scene.out_png), msg=name)
        # Disarm, release what the case made, and break the cycles through
        # the dicts (a __del__ in a cycle is never collected by Python 2.7).
        scene.cleanup()
        scene.d.clear()
        scene.out.clear()

    def test_every_hostile_object_with_every_method(self):
        for method in METHODS:
            for place in PLACES:
                for action in ACTIONS:
                    for backing in BACKINGS:
                        if backing == "ordered" and "colliding" in place[0]:
                            # An OrderedDict's own store is not reentrant: a
                            # colliding key whose __eq__ stores into it (2.7)
                            # or raises (3) breaks its links with plain Python
                            # stores alone.
                            continue
                        self.run_case(method, place, action, backing)


class DefaultEncoding(object):
    """Python 2.7: a codec of the test's own installed as the default
    encoding, which acts (once) when the module converts a unicode value."""

    NAME = "brimsel_hostile_codec"
    action = None

    @classmethod
    def install(cls, action):
        import codecs
        cls.action = [action]

        def encode(text, errors="strict"):
            if cls.action:
                cls.action.pop()()
            return codecs.ascii_encode(text, errors)

        def search(name):
            if name == cls.NAME:
                return codecs.CodecInfo(encode, codecs.ascii_decode, name=cls.NAME)
            return None
        if not getattr(cls, "registered", False):
            codecs.register(search)
            cls.registered = True
        assert cls.set_default(cls.NAME) == 0

    @staticmethod
    def set_default(name):
        for symbol in ("PyUnicodeUCS4_SetDefaultEncoding", "PyUnicodeUCS2_SetDefaultEncoding",
                       "PyUnicode_SetDefaultEncoding"):
            function = getattr(ctypes.pythonapi, symbol, None)
            if function is not None:
                function.argtypes = [ctypes.c_char_p]
                return function(name)
        raise AssertionError("no PyUnicode_SetDefaultEncoding")

    @classmethod
    def remove(cls):
        cls.action = None
        cls.set_default("ascii")


class NamedFaults(unittest.TestCase):
    """The cases that once freed twice or read freed memory, with exact outcomes."""

    def setUp(self):
        self.tmp = support.TempDir().__enter__()

    def tearDown(self):
        self.tmp.__exit__(None, None, None)

    def scene(self, backing):
        s = Scene(self.tmp, backing)
        s.armed = True
        return s

    def test_del_of_the_replaced_mode_frees_the_dict_again(self):
        s = self.scene("owned")
        s.d["mode"] = DelValue(Trigger(s, s.free))
        self.assertIsNone(lib.free_image(s.d))
        self.assertEqual((None, "", 0), (s.d["data"], s.d["mode"], s.d["data_size"]))
        with self.assertRaises(ValueError) as cm:
            lib.free_image(s.d)
        self.assertEqual("not a valid image dict (no data buffer)", str(cm.exception))

    def test_a_width_that_pulls_the_memory_away_is_refused(self):
        # Python 3 keeps an mmap or a bytearray from closing or shrinking
        # while "data" exports it: the call then simply succeeds (None).
        cases = [
            ("owned", "free the input", "unsupported pixel mode"),
            ("copy", "take the input's memory away",
             "not a valid image dict (PyObject_AsReadBuffer failed)"),
            ("mmap", "take the input's memory away",
             None if support.PY3 else "not a valid image dict (PyObject_AsReadBuffer failed)"),
            ("bytearray", "take the input's memory away",
             None if support.PY3 else "not a valid image dict (data too short for its size)"),
        ]
        actions = dict(ACTIONS)
        for method in ("resize_image", "save_png"):
            for backing, action, message in cases:
                for key in ("width", "height"):
                    name = "%s %s %s %s" % (method, backing, action, key)
                    s = self.scene(backing)
                    s.d[key] = IntValue(s.d[key], actions[action](s))
                    if message is None:
                        self.assertIsNone(dict(METHODS)[method](s), msg=name)
                        s.cleanup()
                        if os.path.exists(s.out_png):
                            os.remove(s.out_png)
                        continue
                    with self.assertRaises(ValueError, msg=name) as cm:
                        dict(METHODS)[method](s)
                    self.assertEqual(message, str(cm.exception), msg=name)
                    self.assertEqual({"keep": "out"}, s.out, msg=name)
                    self.assertFalse(os.path.exists(s.out_png), msg=name)
                    s.cleanup()

    @unittest.skipIf(support.PY3, "Python 2.7's default encoding")
    def test_a_codec_that_changes_the_chunks_or_the_mode_while_they_are_read(self):
        # The codec runs while save_png converts a unicode member or mode:
        # it empties the list, drops the tuple being read, or replaces the
        # mode; the call still reads only what it holds.
        out = self.tmp.join("out.png")
        u = unicode  # noqa: F821 (2.7 builtin)
        cases = [
            # name, chunks, action(d, chunks), error, chunks written
            ("empty the list", lambda: [("tEXt", u("k"), "v"), ("tEXt", "k2", "v2")],
             lambda d, c: c.__delitem__(slice(None)), IndexError, None),
            ("drop the tuple being read", lambda: [(u("tEXt"), "k", "v")],
             lambda d, c: c.__delitem__(0), None, {"k": "v"}),
            ("drop the tuple, one more after it",
             lambda: [(u("tEXt"), "k", "v"), ("tEXt", "k2", "v2")],
             lambda d, c: c.__delitem__(0), IndexError, None),
            ("replace the mode", lambda: [("tEXt", "k", "v")],
             lambda d, c: d.__setitem__("mode", "L"), None, {"k": "v"}),
        ]
        for name, make, action, error, texts in cases:
            if os.path.exists(out):
                os.remove(out)
            d = {"width": 2, "height": 2, "mode": u("RGB") if name == "replace the mode" else "RGB",
                 "data": support.data_view(pattern(12, 3))}
            chunks = make()
            DefaultEncoding.install(lambda: action(d, chunks))
            try:
                if error is None:
                    self.assertIsNone(lib.save_png(d, out, chunks), msg=name)
                else:
                    with self.assertRaises(error, msg=name):
                        lib.save_png(d, out, chunks)
            finally:
                DefaultEncoding.remove()
            if texts is None:
                self.assertFalse(os.path.exists(out), msg=name)
            else:
                back = {}
                lib.load_png(back, out)
                self.assertEqual((texts, 2, "RGB"), (back["info"], back["width"], back["mode"]),
                                 msg=name)

    def test_a_failed_store_leaves_the_dict_as_it_was(self):
        support.run_tool("make_jpeg", self.tmp.join("in.jpg"), 6, 4, 3)
        src = {"width": 4, "height": 3, "mode": "RGB", "data": support.data_view(pattern(36, 2))}
        lib.save_png(src, self.tmp.join("in.png"), [])
        stored = {"load_png": ("info", "width", "data", "type", "mode"),
                  "load_jpeg": ("width", "data", "color_space", "type", "mode"),
                  "free_image": ("mode", "data", "data_size")}
        for method in ("load_png", "load_jpeg", "free_image"):
            for key in stored[method]:
                for backing in ("owned", "copy") if method == "free_image" else ("owned", "bytearray"):
                    name = "%s %s %s" % (method, key, backing)
                    s = Scene(self.tmp, backing)
                    collide(s.d, key, Trigger(s, raise_hostile, repeat=True))
                    items = list(s.d.items())
                    s.armed = True
                    error = support.capture_stdout(dict(METHODS)[method], s)[1]
                    s.armed = False
                    if (method, key) == ("free_image", "data"):
                        # The data checks' lookup reports a failed comparison
                        # as a missing key.
                        self.assertEqual("not a valid image dict (no data)", str(error), msg=name)
                    else:
                        self.assertIsInstance(error, Hostile, msg=name)
                    self.assertEqual(len(items), len(s.d), msg=name)
                    for k, v in items:
                        self.assertIs(v, s.d[k], msg="%s: %r" % (name, k))
                    # A free_image that failed gave the block back: it is readable.
                    self.assertEqual(WIDTH * HEIGHT * 3, len(support.to_bytes(s.d["data"])), msg=name)
                    s.cleanup()


if __name__ == "__main__":
    unittest.main()
