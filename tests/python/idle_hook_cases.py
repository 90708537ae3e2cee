"""The idle hook's cases, shared by the embedded suite (which sets the global
from native code, as a host does) and the Python suite (through ctypes).

Each case: (name, setup, printed, calls, check). setup runs in a fresh
namespace and defines `hook` (None for a null hook) and `calls`; after one
util_wakeup_idle() stdout must be exactly `printed`, repr(calls) must be
`calls`, no exception may be pending, and the expression `check` must hold.
"""

CASES = [
    ("null hook", "calls = []\nhook = None\n", "", "[]", "True"),
    ("returns a value, which is released",
     "import weakref\n"
     "calls = []\n"
     "refs = []\n"
     "class R(object):\n"
     "    pass\n"
     "def hook(*args):\n"
     "    calls.append(args)\n"
     "    r = R()\n"
     "    refs.append(weakref.ref(r))\n"
     "    return r\n",
     "", "[()]", "refs[0]() is None"),
    ("raises: reported and cleared",
     "calls = []\n"
     "def hook(*args):\n"
     "    calls.append(args)\n"
     "    raise KeyError('x')\n",
     "util_wakeup_idle failed", "[()]", "True"),
]
