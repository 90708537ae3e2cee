// Test main for the embedding suite: starts the interpreter with the module registered.
#include "python_env.h"

#include <Python.h>
#include <gtest/gtest.h>

#if PY_MAJOR_VERSION >= 3
extern "C" PyObject* PyInit__brimsel_imagelib(void);
#else
extern "C" void init_brimsel_imagelib(void);
#endif

namespace {

PyObject* main_namespace() {
  return PyModule_GetDict(PyImport_AddModule("__main__"));
}

}  // namespace

std::string text_of(PyObject* value) {
#if PY_MAJOR_VERSION >= 3
  const char* chars = PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : NULL;
#else
  const char* chars = PyString_AsString(value);
#endif
  // A failed conversion can leave an exception set, which is cleared so that it does not surface
  // in a later Python call.
  if (chars == NULL) {
    PyErr_Clear();
    return "<not text>";
  }
  return chars;
}

bool run_python(const std::string& code, std::string* error) {
  // One dict serves as globals and locals, so names bound by one call are there for the next, and
  // functions defined here can see them.
  PyObject* result = PyRun_String(code.c_str(), Py_file_input, main_namespace(), main_namespace());
  if (result != NULL) {
    Py_DECREF(result);
    return true;
  }
  if (error != nullptr) {
    PyObject *type, *value, *tb;
    // Fetching clears the pending error so that the calls below can run; normalising makes the
    // value an instance, whose str() is the message.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject* name = PyObject_GetAttrString(type, "__name__");
    PyObject* text = value ? PyObject_Str(value) : NULL;
    *error = (name ? text_of(name) : std::string("?")) + ": " + (text ? text_of(text) : "");
    Py_XDECREF(name);
    Py_XDECREF(text);
    // Hands the three references back, hence no release of them here, and replaces any error the
    // lookups raised, so that PyErr_Print shows the original.
    PyErr_Restore(type, value, tb);
  }
  PyErr_Print();
  return false;
}

std::string eval_python(const std::string& expr) {
  PyObject* result = PyRun_String(expr.c_str(), Py_eval_input, main_namespace(), main_namespace());
  if (result == NULL) {
    PyErr_Print();
    return "<error>";
  }
  PyObject* text = PyObject_Str(result);
  std::string out = text ? text_of(text) : "<error>";
  Py_XDECREF(text);
  Py_DECREF(result);
  return out;
}

bool another_thread_runs() {
  if (!run_python("import threading\n"
                  "_ran = []\n"
                  "_t = threading.Thread(target=lambda: _ran.append(sum(range(1000))))\n"
                  "_t.start()\n"
                  "_t.join(10)\n")) {
    return false;
  }
  // The join gives up the lock while it waits, so the thread can run; 0 + 1 + ... + 999 = 499500
  // shows that it got through its work.
  return eval_python("_ran == [499500] and not _t.is_alive()") == "True";
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (CTest's discovery at build time) needs no interpreter.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
#if PY_MAJOR_VERSION >= 3
  // The table of built-in modules must be extended before Py_Initialize, or the import in the
  // setup code below would not find the module.
  PyImport_AppendInittab("_brimsel_imagelib", PyInit__brimsel_imagelib);
  Py_Initialize();
  // The data object's forms, for the tests' Python code.
  const char* views = "view = lambda o, *a: memoryview(o)[a[0]:] if a else memoryview(o)\n"
                      "as_bytes = bytes\n";
#else
  PyImport_AppendInittab("_brimsel_imagelib", init_brimsel_imagelib);
  Py_Initialize();
  // Python 2 creates the interpreter lock only when threads are initialised; this thread then
  // holds it.
  PyEval_InitThreads();
  const char* views = "view = buffer\nas_bytes = str\n";
#endif
  if (!run_python("import _brimsel_imagelib as m\nimport os, sys\n" + std::string(views) +
                  "TOOLS_DIR = " + std::string("'") + BRIMSEL_TOOLS_DIR + "'\n"
                  "TESTDATA_DIR = '" + BRIMSEL_TESTDATA_DIR + "'\n")) {
    return 2;
  }
  int rc = RUN_ALL_TESTS();
  Py_Finalize();
  return rc;
}
