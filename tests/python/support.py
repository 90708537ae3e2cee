"""Shared helpers for the suites: paths, fixtures, stdout capture, dict snapshots."""
from __future__ import print_function

import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import threading

import _brimsel_imagelib as lib

BUILD_DIR = os.environ.get("BRIMSEL_BUILD_DIR", "")
TOOLS_DIR = os.environ.get("BRIMSEL_TOOLS_DIR", os.path.join(BUILD_DIR, "tests", "tools"))
SOURCE_DIR = os.environ.get("BRIMSEL_SOURCE_DIR", "")
TESTDATA_DIR = os.environ.get(
    "BRIMSEL_TESTDATA_DIR", os.path.join(SOURCE_DIR, "..", "shared", "testdata"))
MODULE_PATH = lib.__file__
PY3 = sys.version_info[0] >= 3

_libc = ctypes.CDLL(None)


def testdata(*parts):
    """Path under the shared conformance files, or None when they are absent."""
    path = os.path.join(TESTDATA_DIR, *parts)
    return path if os.path.exists(path) else None


def tool(name):
    return os.path.join(TOOLS_DIR, name)


def run_tool(name, *args):
    # bytes go to the tool as they are (in Python 3 a str is encoded first).
    subprocess.check_call([tool(name)] + [a if isinstance(a, bytes) else str(a) for a in args])


class TempDir(object):
    """A scratch directory removed when the block ends."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="brimsel-")
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)

    def join(self, *parts):
        return os.path.join(self.path, *parts)


def capture_stdout(fn, *args, **kwargs):
    """Runs fn with file descriptor 1 redirected; returns (result, exception, text).

    C stdio is flushed before and after, so lines printed by the module with
    printf or puts land in the capture in order.
    """
    sys.stdout.flush()
    _libc.fflush(None)
    saved = os.dup(1)
    tmp = tempfile.TemporaryFile()
    os.dup2(tmp.fileno(), 1)
    result, error = None, None
    try:
        try:
            result = fn(*args, **kwargs)
        except Exception as e:  # handed back to the caller to assert on
            error = e
    finally:
        sys.stdout.flush()
        _libc.fflush(None)
        os.dup2(saved, 1)
        os.close(saved)
    tmp.seek(0)
    text = tmp.read()
    tmp.close()
    if PY3:
        text = text.decode("latin-1")  # a str either way, byte for byte
    return result, error, text


# ---------------------------------------------------------------------------
# The "data" object. Python 2.7 only: "data" is a buffer object made over the
# block's owner; the 3.x form goes beside it.
if sys.version_info[0] == 2:
    DATA_TYPE = buffer  # noqa: F821 (2.7 builtin)

    def derived_buffer(obj, *args):
        """buffer(obj, ...): a new buffer over whatever obj's memory belongs to."""
        return buffer(obj, *args)  # noqa: F821

    def data_view(b):
        """A "data" object over caller memory: a copy of the bytes b."""
        return buffer(bytearray(b))  # noqa: F821
else:
    DATA_TYPE = memoryview

    def derived_buffer(obj, *args):
        view = memoryview(obj)
        return view[args[0]:] if args else view

    def data_view(b):
        return memoryview(bytearray(b))


def to_bytes(data):
    """The bytes behind a "data" object (or any view of them)."""
    if isinstance(data, memoryview):
        return data.tobytes()
    return bytes(data) if sys.version_info[0] > 2 else str(data)


def snapshot(d):
    """A comparable copy of an image dict: buffers by identity, length and bytes
    (by identity alone once their memory can no longer be read)."""
    out = {}
    for k, v in d.items():
        if isinstance(v, DATA_TYPE):
            try:
                out[k] = ("buffer", id(v), len(v), to_bytes(v))
            except (TypeError, ValueError):
                out[k] = ("buffer", id(v))
        elif isinstance(v, dict):
            out[k] = ("dict", dict(v))
        else:
            out[k] = v
    return out


# ---------------------------------------------------------------------------
# The C heap in use, from glibc's allocation counters (mallinfo2: bytes of
# the heap arenas in use plus those of mmapped blocks); None where they do
# not count (another allocator, a sanitizer's or valgrind's, or no mallinfo2).

class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def heap_in_use():
    try:
        mallinfo2 = _libc.mallinfo2
    except AttributeError:
        return None
    mallinfo2.restype = _MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def heap_counts():
    """True when heap_in_use sees a 4 MB block come and go."""
    before = heap_in_use()
    if before is None:
        return False
    block = ctypes.create_string_buffer(4 << 20)
    during = heap_in_use()
    del block
    after = heap_in_use()
    return during - before >= 4 << 20 and abs(after - before) < 1 << 20


class thread_switches_off(object):
    """with thread_switches_off(): the interpreter switches threads only
    where a thread lets the lock go (a call releasing it, a wait), not on
    its timer or count."""

    def __enter__(self):
        if hasattr(sys, "setswitchinterval"):
            self.saved, self.restore = sys.getswitchinterval(), sys.setswitchinterval
            sys.setswitchinterval(30)
        else:
            self.saved, self.restore = sys.getcheckinterval(), sys.setcheckinterval
            sys.setcheckinterval(1 << 30)
        return self

    def __exit__(self, *exc):
        self.restore(self.saved)


def runs_with_lock_released(fn, *args):
    """True when another Python thread ran while fn(*args) was running: with
    thread switches off, the waiting thread gets the interpreter lock only
    when the call itself lets it go."""
    state = {"in call": False}
    seen = []
    gate = threading.Lock()
    gate.acquire()

    def other():
        with gate:
            pass
        seen.append(state["in call"])

    t = threading.Thread(target=other)
    with thread_switches_off():
        t.start()
        state["in call"] = True
        gate.release()
        fn(*args)
        state["in call"] = False
    t.join()
    return seen == [True]