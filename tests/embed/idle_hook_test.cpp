// The idle hook's three cases, driven from native code as a host would.
#include <Python.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "python_env.h"
#include "util.h"
#include "stdout_capture.h"

namespace {


struct HookCase {
  const char* name;
  const char* setup;     // defines `hook` in __main__, or None for a null hook
  const char* printed;   // exact stdout
  const char* calls;     // expected value of `calls` afterwards
};

TEST(IdleHook, CallsTheCallableAndSwallowsItsErrors) {
  const HookCase cases[] = {
      {"null hook", "calls = []\nhook = None\n", "", "[]"},
      {"returns a value", "calls = []\nclass R(object): pass\n"
                          "def hook(*a):\n    calls.append(a)\n    return R()\n", "", "[()]"},
      {"raises", "calls = []\ndef hook(*a):\n    calls.append(a)\n    raise KeyError('x')\n",
       "util_wakeup_idle failed", "[()]"},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run_python(c.setup));
    PyObject* hook = PyDict_GetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "hook");
    ASSERT_NE(hook, nullptr);
    g_pyidlewakeup = hook == Py_None ? NULL : hook;
    Py_ssize_t refs_before = hook->ob_refcnt;
    std::string out = capture_stdout([] { util_wakeup_idle(); });
    EXPECT_EQ(c.printed, out);
    EXPECT_EQ(nullptr, PyErr_Occurred());
    EXPECT_EQ(refs_before, hook->ob_refcnt);
    EXPECT_EQ(c.calls, eval_python("calls"));
    g_pyidlewakeup = NULL;
  }
}

// The returned object is released: a weak reference to it dies with the call.
TEST(IdleHook, ReleasesTheReturnedObject) {
  ASSERT_TRUE(run_python("import weakref\nclass R(object): pass\nrefs = []\n"
                         "def hook():\n    r = R()\n    refs.append(weakref.ref(r))\n    return r\n"));
  g_pyidlewakeup = PyDict_GetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "hook");
  util_wakeup_idle();
  g_pyidlewakeup = NULL;
  EXPECT_EQ("True", eval_python("refs[0]() is None"));
}

}  // namespace
