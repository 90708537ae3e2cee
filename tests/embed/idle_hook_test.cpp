// The idle hook's cases, driven from native code as a host would.
#include <Python.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "python_env.h"
#include "python/util.h"
#include "stdout_capture.h"

namespace {


// The cases live in tests/python/idle_hook_cases.py, shared with the
// Python suite.
std::string cases_dir() {
  std::string here = __FILE__;
  // Keeps the directory part of the source path, so tests/embed/idle_hook_test.cpp yields
  // tests/embed/../python.
  return here.substr(0, here.rfind('/')) + "/../python";
}

TEST(IdleHook, CallsTheCallableAndSwallowsItsErrors) {
  ASSERT_TRUE(run_python("import sys\nsys.path.insert(0, '" + cases_dir() + "')\n"
                         "import idle_hook_cases\n"));
  int count = std::stoi(eval_python("len(idle_hook_cases.CASES)"));
  // An empty case table would otherwise let the loop pass without checking anything.
  ASSERT_GT(count, 0);
  PyObject* main_dict = PyModule_GetDict(PyImport_AddModule("__main__"));
  for (int i = 0; i < count; ++i) {
    std::string item = "idle_hook_cases.CASES[" + std::to_string(i) + "]";
    SCOPED_TRACE(eval_python(item + "[0]"));
    ASSERT_TRUE(run_python("ns = {}\nexec(" + item + "[1], ns)\nhook = ns['hook']\n"));
    // Borrowed reference: the binding in __main__ keeps the callable alive while the global points
    // at it.
    PyObject* hook = PyDict_GetItemString(main_dict, "hook");
    ASSERT_NE(hook, nullptr);
    // A case whose hook is None runs with the global set to NULL, not to the None object.
    g_pyidlewakeup = hook == Py_None ? NULL : hook;
    Py_ssize_t refs_before = hook->ob_refcnt;
    std::string out = capture_stdout([] { util_wakeup_idle(); });
    EXPECT_EQ(eval_python(item + "[2]"), out);
    EXPECT_EQ(nullptr, PyErr_Occurred());
    // An unchanged count shows the call neither leaked nor dropped a reference to the hook.
    EXPECT_EQ(refs_before, hook->ob_refcnt);
    EXPECT_EQ(eval_python(item + "[3]"), eval_python("repr(ns['calls'])"));
    EXPECT_EQ("True", eval_python("eval(" + item + "[4], ns)"));
    // Cleared before the next case rebinds hook, which may free the object this pointer refers to.
    g_pyidlewakeup = NULL;
  }
  ASSERT_TRUE(run_python("hook = ns = None\n"));
}

}  // namespace
