"""Random call sequences through the module, every outcome checked.

A pool of image dicts (filled by the module, over caller memory, freed,
copies, junk; exact dicts, OrderedDicts and other subclasses), views of their
pixels (buffers made from "data", memoryviews, raw ctypes views; Python 3:
released ones), and hostile objects planted in the dicts (colliding keys,
values whose __del__ or __int__ calls the module; Python 2.7: a default
encoding whose codec acts while save_png reads unicode), driven by a seeded
random sequence of calls. After every step:

- the call returned None or raised one of the exceptions the module gives
  (its fixed messages), a hostile object's own exception, or a conversion's;
- every dict in the pool is whole: as before the step, freed, or filled with
  an image its values describe; an OrderedDict iterates the keys it holds;
- every view of a module block (raw, a buffer made from "data", a
  memoryview) reads the bytes it saw when it was made, after the free too;
- a successful resize or save of a dict with no hostile object in it gives
  the bytes that the same call on a copy of the pixels gives.

    call_fuzz.py [--seconds S] [--steps N] [--seed SEED]

Runs until S seconds or N steps are used up (default 2000 steps); prints the
seed and the step counts; on a failure prints the seed, the step and the
steps that led there, and exits 1. Crashes and memory errors are the
sanitizer's or valgrind's to report (scripts/hardening.sh runs this under
the sanitizer build).
"""
from __future__ import print_function

import argparse
import collections
import ctypes
import gc
import os
import random
import re
import sys
import threading
import time

import support
from support import lib
from test_hostile_callbacks import (MESSAGES, MODES, CollidingKey, DefaultEncoding, DelValue,
                                    Hostile, IntValue, collide, module_part, whole)

LOADER_MESSAGES = set([
    "Could not open file", "JPEG error", "File is not a PNG file (could not read 4 bytes)",
    "File is not a PNG file", "setjmp failed in load_png", "Could not open file for writing",
    "error writing png", "invalid text chunk", "unrecognized text chunk",
    "unknown image format", "image too large",
    # The interpreter's own refusal of a released memoryview given as a file's bytes.
    "operation forbidden on released memoryview object",
])
ALL_MESSAGES = MESSAGES | LOADER_MESSAGES
# The road's methods' messages that carry the file or the library's words:
# open()'s "[Errno 2] No such file or directory: '...'", "unknown image
# format: '...'", "<Format> error: <reason>".
ROAD_MESSAGE = re.compile(r"^(\[Errno \d+\] .*|unknown image format: .*|[A-Za-z ]+ error(: .*)?)$")


def known_message(text):
    return text in ALL_MESSAGES or ROAD_MESSAGE.match(text) is not None


TRACE = bool(os.environ.get("CALL_FUZZ_TRACE"))


class Failure(Exception):
    pass


class Arm(object):
    """Hostile actions run only while a step's call runs; fired counts those
    that ran, so that a step can tell whether its call met one."""
    armed = False
    fired = 0


class Act(object):
    """A hostile action: runs once, while armed, and swallows the module's
    exceptions (a raising action raises Hostile every time)."""

    def __init__(self, arm, fn, raising=False):
        self.arm, self.fn, self.raising, self.done = arm, fn, raising, False

    def __call__(self):
        if not self.arm.armed:
            return
        if self.raising:
            raise Hostile("hostile")
        if self.done or self.fn is None:
            return
        self.done = True
        self.arm.fired += 1
        try:
            self.fn()
        except (ValueError, TypeError, IOError, RuntimeError, BufferError):
            pass


def hostile_in(d):
    for k, v in d.items():
        if not isinstance(k, str) or isinstance(v, (DelValue, IntValue)):
            return True
    return False


class Image(dict):
    """A dict subclass of the caller's own."""


def new_dict(rng, items=()):
    """An exact dict, an OrderedDict or a subclass of the caller's. An
    OrderedDict's own store is not reentrant (a colliding key whose __eq__
    stores into it, or raises, breaks its links with plain Python stores
    alone), so a colliding key never goes into one."""
    if any(isinstance(k, CollidingKey) for k in items):
        return rng.choice([dict, Image])(items)
    return rng.choice([dict, dict, collections.OrderedDict, Image])(items)


def same_mode_again(d):
    """Replaces a unicode mode with an equal str: the unicode object goes
    while the module may be converting it."""
    mode = d.get("mode")
    if isinstance(mode, unicode):  # noqa: F821 (2.7 builtin)
        d["mode"] = str(mode)


def consistent(d):
    """A mapping whose iteration, keys() and len() agree (an OrderedDict that
    the module wrote past its own bookkeeping would not)."""
    keys = list(d)
    return len(keys) == len(d) and set(keys) == set(d.keys()) and all(k in d for k in keys)


class Fuzzer(object):

    def __init__(self, rng, tmp):
        self.rng = rng
        self.tmp = tmp
        self.arm = Arm()
        self.dicts = []
        self.views = []       # (kind, view, bytes when made, module block?)
        self.foreign = {}     # id(data) -> (data, backing) for caller memory
        self.log = []
        self.counts = {}
        self.acts = []
        self.make_files()

    # -- fixtures -----------------------------------------------------------
    def make_files(self):
        self.pngs = []
        for mode, w, h in (("RGB", 5, 4), ("L", 3, 3), ("RGBA", 6, 2)):
            src = {"width": w, "height": h, "mode": mode,
                   "data": support.data_view(self.pixels(w * h * MODES[mode]))}
            path = self.tmp.join("%s.png" % mode)
            lib.save_png(src, path, [("tEXt", "k", mode)])
            self.pngs.append(path)
        self.jpegs = [self.tmp.join("rgb.jpg"), self.tmp.join("grey.jpg")]
        support.run_tool("make_jpeg", self.jpegs[0], 7, 5, 3)
        support.run_tool("make_jpeg", self.jpegs[1], 4, 6, 1)
        self.not_an_image = self.tmp.join("text.jpg")
        with open(self.not_an_image, "wb") as f:
            f.write(b"not an image\n")
        self.broken = self.tmp.join("broken.png")
        with open(self.pngs[0], "rb") as f:
            head = f.read()[:40]
        with open(self.broken, "wb") as f:
            f.write(head)

    def pixels(self, n):
        return bytearray(self.rng.randrange(256) for _ in range(n))

    # -- picking ------------------------------------------------------------
    def pick_dict(self):
        if not self.dicts or self.rng.random() < 0.1:
            d = new_dict(self.rng)
            self.dicts.append(d)
            return d
        return self.rng.choice(self.dicts)

    def trim(self):
        while len(self.dicts) > 14:
            self.dicts.pop(self.rng.randrange(len(self.dicts)))
        while len(self.views) > 10:
            self.views.pop(self.rng.randrange(len(self.views)))

    def is_module_data(self, data):
        entry = self.foreign.get(id(data))
        return isinstance(data, support.DATA_TYPE) and not (entry and entry[0] is data)

    # -- steps --------------------------------------------------------------
    def step_foreign(self):
        mode = self.rng.choice(["L", "RGB", "RGBA", "?", ""])
        w, h = self.rng.randint(1, 9), self.rng.randint(1, 9)
        n = w * h * MODES.get(mode, 3) - self.rng.choice([0, 0, 0, 1, 5])
        backing = self.pixels(max(0, n))
        data = support.derived_buffer(backing)
        self.foreign[id(data)] = (data, backing)
        d = new_dict(self.rng, {"width": w, "height": h, "mode": mode, "data": data,
                                "data_size": len(backing)})
        self.dicts.append(d)
        return None

    def step_load(self):
        d = self.pick_dict()
        if self.rng.random() < 0.5:
            path = self.rng.choice(self.pngs + [self.broken, self.tmp.join("missing.png")])
            return self.call(lambda: lib.load_png(d, path), [d])
        path = self.rng.choice(self.jpegs + [self.broken])
        tw, th = self.rng.choice([(0, 0), (2, 2), (1, 1), (3, 9)])
        return self.call(lambda: lib.load_jpeg(d, path, tw, th), [d])

    def step_resize(self):
        src, dst = self.pick_dict(), self.pick_dict()
        w, h = self.rng.randint(0, 12), self.rng.randint(1, 12)
        f = self.rng.choice([0, 1, 2, 3, 3, -1, 4])
        plain = not hostile_in(src) and isinstance(src.get("data"), support.DATA_TYPE)
        before = self.readable(src.get("data")) if plain else None
        shape = self.shape(src)
        fired = self.arm.fired
        ok = self.call(lambda: lib.resize_image(src, dst, w, h, f), [src, dst])
        # A hostile value in dst (or one collected meanwhile) may refill src
        # before its pixels are read: the output then rightly differs.
        if ok and before is not None and src is not dst and self.arm.fired == fired:
            self.same_as_copy(lambda d, o: lib.resize_image(d, o, w, h, f), shape, before,
                              support.to_bytes(dst["data"]), "resize")
        return ok

    def step_thumbnail(self):
        d = self.pick_dict()
        path = self.rng.choice(self.pngs + self.jpegs + [self.broken, self.not_an_image,
                                                          self.tmp.join("missing.jpg")])
        w, h = self.rng.choice([(1, 1), (3, 3), (2, 7), (64, 64), (0, 4), (4, -1)])
        return self.call(lambda: lib.thumbnail(d, path, w, h), [d])

    def step_load_image(self):
        d = self.pick_dict()
        path = self.rng.choice(self.pngs + self.jpegs + [self.broken, self.not_an_image,
                                                          self.tmp.join("missing.jpg")])
        return self.call(lambda: lib.load_image(d, path), [d])

    def step_from_buffer(self):
        # The bytes of a file in any buffer, or the pixels of a dict (its own
        # "data" given as the file to fill that same dict).
        d = self.pick_dict()
        path = self.rng.choice(self.pngs + self.jpegs + [self.broken, self.not_an_image])
        with open(path, "rb") as f:
            raw = f.read()
        data = self.rng.choice([raw, bytearray(raw), memoryview(bytearray(raw)),
                                d.get("data"), self.pick_dict().get("data")])
        if self.rng.random() < 0.5:
            return self.call(lambda: lib.load_image_buffer(d, data), [d])
        w, h = self.rng.choice([(1, 1), (3, 3), (64, 64), (0, 4)])
        return self.call(lambda: lib.thumbnail_buffer(d, data, w, h), [d])

    def step_convert(self):
        src, dst = self.pick_dict(), self.pick_dict()
        mode = self.rng.choice(["L", "RGB", "RGBA", "RGBA", "?", "rgb"])
        plain = not hostile_in(src) and isinstance(src.get("data"), support.DATA_TYPE) and \
            src.get("mode") in MODES
        before = self.readable(src.get("data")) if plain else None
        shape = self.shape(src)
        fired = self.arm.fired
        ok = self.call(lambda: lib.convert_image(src, dst, mode), [src, dst])
        if ok and before is not None and src is not dst and self.arm.fired == fired:
            self.same_as_copy(lambda d, o: lib.convert_image(d, o, mode), shape, before,
                              support.to_bytes(dst["data"]), "convert")
        return ok

    def step_save(self):
        d = self.pick_dict()
        path = self.tmp.join("out.png")
        if os.path.exists(path):
            os.remove(path)
        chunks = self.rng.choice([[], [("tEXt", "a", "b")], [("zTXt", "a", "b")], [("tEXt", "a")],
                                  "nope"])
        plain = not hostile_in(d) and isinstance(d.get("data"), support.DATA_TYPE)
        before = self.readable(d.get("data")) if plain else None
        shape = self.shape(d)
        fired = self.arm.fired
        ok = self.call(lambda: lib.save_png(d, path, chunks), [d])
        if ok and before is not None and self.arm.fired == fired:
            back = {}
            lib.load_png(back, path)
            got = support.to_bytes(back["data"])
            lib.free_image(back)
            need = shape["width"] * shape["height"] * MODES[shape["mode"]]
            if got != before[:need]:
                raise Failure("save_png wrote other bytes than the dict holds")
        return ok

    def step_free(self):
        d = self.pick_dict()
        if TRACE:
            sys.stderr.write("  free %r\n" % (d,))
        return self.call(lambda: lib.free_image(d), [d])

    def step_copy(self):
        self.dicts.append(new_dict(self.rng, self.pick_dict()))

    def step_release(self):
        """Python 3: release a module block's memoryview that a dict holds
        (`with d["data"] as v:`); the views made from it read on."""
        d = self.pick_dict()
        data = d.get("data")
        if not support.PY3 or not isinstance(data, memoryview) or not self.is_module_data(data):
            return
        try:
            data.release()
        except BufferError:
            return  # exported (a raw view of it is held)
        self.views = [v for v in self.views if v[1] is not data]

    def step_codec(self):
        """Python 2.7: save_png with unicode chunk members and mode while the
        default encoding's codec runs hostile code."""
        if support.PY3:
            return
        d = self.pick_dict()
        u = unicode  # noqa: F821 (2.7 builtin)
        chunks = [(u("tEXt"), u("k%d" % i), u("text")) for i in range(self.rng.randint(1, 4))]
        if isinstance(d.get("mode"), str) and self.rng.random() < 0.5:
            d["mode"] = u(d["mode"])
        victim = self.pick_dict()
        fn = self.rng.choice([
            lambda: chunks.__delitem__(slice(None)),
            lambda: chunks.__delitem__(0),
            lambda: lib.free_image(d),
            lambda: same_mode_again(d),
            lambda: lib.load_png(victim, self.rng.choice(self.pngs)),
        ])
        act = Act(self.arm, fn, raising=self.rng.random() < 0.1)
        self.acts.append(act)
        path = self.tmp.join("out.png")
        if os.path.exists(path):
            os.remove(path)
        DefaultEncoding.install(act)
        try:
            return self.call(lambda: lib.save_png(d, path, chunks), [d])
        finally:
            DefaultEncoding.remove()

    def step_view(self):
        d = self.pick_dict()
        data = d.get("data")
        if not isinstance(data, support.DATA_TYPE) or not self.is_module_data(data):
            # A view of caller memory that hostile code empties would read
            # freed memory inside the interpreter itself (2.7's memoryview
            # keeps the address it was given).
            return
        try:
            seen = support.to_bytes(data)
        except ValueError:
            return
        kind = self.rng.choice(["derived", "memoryview", "raw"])
        if kind == "derived":
            view = support.derived_buffer(data)
        elif kind == "memoryview":
            view = memoryview(data)
        else:
            if not seen:
                return
            try:
                view = (ctypes.c_char * len(seen)).from_buffer(data)
            except TypeError:
                return  # buffers made by buffer() are read-only

        self.views.append((kind, view, seen, True))
        if self.rng.random() < 0.3:
            # A dict carrying the view is refused by every method that reads it.
            self.dicts.append({"data": view, "width": 1, "height": 1, "mode": "L"})

    def step_read(self):
        if not self.views:
            return
        kind, view, seen, module = self.rng.choice(self.views)
        try:
            got = view.raw if kind == "raw" else support.to_bytes(view)
            view == view  # 2.7's memoryview asks its buffer again here
        except ValueError as e:
            if module:
                raise Failure("%s view of a module block: %s" % (kind, e))
            return  # caller memory taken away under the view
        if module and got != seen:
            raise Failure("a %s view of a module block reads other bytes" % kind)

    def step_mutate(self):
        d = self.pick_dict()
        key = self.rng.choice(["mode", "width", "height", "data", "data_size"])
        d[key] = self.rng.choice(["L", "RGB", "RGBA", "", None, 0, -3, 5, 2 ** 40, "x"])

    def step_hostile(self):
        d = self.pick_dict()
        victim = self.pick_dict()
        fn = self.rng.choice([
            lambda: lib.free_image(victim),
            lambda: lib.load_png(victim, self.rng.choice(self.pngs)),
            lambda: lib.resize_image(victim, {}, 2, 2, 1),
            lambda: self.shrink(victim),
        ])
        act = Act(self.arm, fn, raising=self.rng.random() < 0.2)
        self.acts.append(act)
        where = self.rng.choice(["del", "collide", "int"])
        if where == "collide" and isinstance(d, collections.OrderedDict):
            where = "del"  # see new_dict
        if where == "del":
            d[self.rng.choice(["mode", "data_size", "width", "type"])] = DelValue(act)
        elif where == "collide":
            try:
                collide(d, self.rng.choice(["data", "mode", "width", "height", "data_size"]), act)
            except AssertionError:
                pass
        else:
            key = self.rng.choice(["width", "height"])
            d[key] = IntValue(self.rng.randint(1, 9), act)

    def shrink(self, d):
        entry = self.foreign.get(id(d.get("data")))
        if entry and entry[0] is d.get("data"):
            try:
                del entry[1][:]
            except BufferError:
                pass  # Python 3: a view of the bytearray is held

    def step_thread(self):
        """free_image on this thread while another resizes the same dict."""
        src = {}
        w, h = self.rng.randint(200, 500), self.rng.randint(200, 400)
        pixels = self.pixels(64) * (w * h * 3 // 64 + 1)
        lib.resize_image({"width": w, "height": h, "mode": "RGB",
                          "data": support.data_view(pixels[:w * h * 3])}, src, w, h, 0)
        before = support.to_bytes(src["data"])
        shape = self.shape(src)
        out, result = {}, {}

        def run():
            try:
                lib.resize_image(src, out, w - 7, h + 5, 3)
                result["ok"] = True
            except ValueError as e:
                result["error"] = str(e)
        t = threading.Thread(target=run)
        t.start()
        time.sleep(self.rng.choice([0, 0.0005, 0.002, 0.01]))
        lib.free_image(src)
        t.join()
        if "error" in result:
            if result["error"] not in MESSAGES:
                raise Failure("threaded resize: %s" % result["error"])
            return
        self.same_as_copy(lambda d, o: lib.resize_image(d, o, w - 7, h + 5, 3), shape, before,
                          support.to_bytes(out["data"]), "threaded resize")
        lib.free_image(out)

    # -- checks -------------------------------------------------------------
    def readable(self, data):
        try:
            return support.to_bytes(data)
        except (ValueError, TypeError):
            return None

    def shape(self, d):
        return dict((k, d[k]) for k in ("width", "height", "mode") if k in d)

    def same_as_copy(self, call, shape, pixels, got, what):
        """The same call on caller memory holding the pixels the dict held."""
        copy = dict(shape)
        copy["data"] = support.data_view(pixels)
        out = {}
        call(copy, out)
        want = support.to_bytes(out["data"])
        lib.free_image(out)
        if got != want:
            raise Failure("%s gave other bytes than on a copy of the pixels" % what)

    def call(self, fn, involved):
        before = [(d, module_part(d)) for d in self.dicts + involved]
        self.arm.armed = True
        try:
            result, error, _ = support.capture_stdout(fn)
        finally:
            self.arm.armed = False
        if error is None:
            if result is not None:
                raise Failure("returned %r" % (result,))
        elif isinstance(error, (ValueError, IOError, RuntimeError)) and \
                not isinstance(error, (UnicodeError,)):
            if not known_message(str(error)):
                raise Failure("%s with a message of no method: %s" % (type(error).__name__, error))
        elif isinstance(error, IndexError) and str(error) == "list index out of range":
            pass  # hostile code emptied the chunk list being read
        elif not isinstance(error, (Hostile, TypeError, OverflowError)):
            raise Failure("unexpected %s: %s" % (type(error).__name__, error))
        for d, snap in before:
            if not whole(d, snap):
                raise Failure("a dict is not whole: %r" % (d,))
            if not consistent(d):
                raise Failure("a %s is not consistent: %r" % (type(d).__name__, d))
        return error is None

    def run(self, steps, deadline):
        table = [
            (self.step_foreign, 3), (self.step_load, 4), (self.step_resize, 5),
            (self.step_save, 3), (self.step_free, 4), (self.step_copy, 2), (self.step_view, 3),
            (self.step_read, 3), (self.step_mutate, 1), (self.step_hostile, 3),
            (self.step_thread, 0.2), (self.step_release, 1), (self.step_codec, 1),
            (self.step_thumbnail, 2), (self.step_convert, 2), (self.step_load_image, 1),
            (self.step_from_buffer, 1),
        ]
        total = sum(w for _, w in table)
        n = 0
        while n < steps and time.time() < deadline:
            x = self.rng.random() * total
            for fn, weight in table:
                x -= weight
                if x < 0:
                    break
            self.log.append(fn.__name__)
            if TRACE:
                sys.stderr.write("step %d %s\n" % (len(self.log), fn.__name__))
                sys.stderr.flush()
            fn()
            self.counts[fn.__name__] = self.counts.get(fn.__name__, 0) + 1
            self.trim()
            n += 1
        return n

    def finish(self):
        """Frees every module block still in a dict and breaks the cycles that
        the hostile objects made (Python 2.7 never collects a cycle holding a
        __del__)."""
        for act in self.acts:
            act.fn = None
            act.raising = False
        for d in self.dicts:
            for k in list(d.keys()):
                if not isinstance(k, str):
                    del d[k]
            for k, v in list(d.items()):
                if isinstance(v, (DelValue, IntValue)):
                    del d[k]
            try:
                lib.free_image(d)
            except (ValueError, TypeError):
                pass
        del self.dicts[:]
        del self.views[:]
        self.foreign.clear()
        gc.collect()
        del gc.garbage[:]
        gc.collect()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=0)
    parser.add_argument("--steps", type=int, default=0)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2 ** 32)
    steps = args.steps or (10 ** 9 if args.seconds else 2000)
    deadline = time.time() + args.seconds if args.seconds else float("inf")
    rounds = 0
    done = 0
    counts = {}
    with support.TempDir() as tmp:
        # Fresh pools every few hundred steps, so that all kinds of dict keep coming.
        while done < steps and time.time() < deadline:
            round_seed = (seed * 7919 + rounds) % 2 ** 32
            fuzzer = Fuzzer(random.Random(round_seed), tmp)
            try:
                ran = fuzzer.run(min(400, steps - done), deadline)
                done += ran
                fuzzer.finish()
            except Failure as e:
                print("call_fuzz: FAILED, seed %d (round seed %d), step %d: %s"
                      % (seed, round_seed, len(fuzzer.log), e))
                print("call_fuzz: steps: %s" % " ".join(fuzzer.log[-40:]))
                return 1
            if ran:
                rounds += 1
                counts = fuzzer.counts
    print("call_fuzz: seed %d, %d steps in %d rounds, all consistent" % (seed, done, rounds))
    print("call_fuzz: last round: %s" % ", ".join(
        "%s %d" % (k[5:], v) for k, v in sorted(counts.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
