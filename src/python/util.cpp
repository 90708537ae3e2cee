// The idle wake-up hook: calls the host's registered callable, swallowing its errors.
#include "python/util.h"

#include <stdio.h>

extern "C" {

PyObject* g_pyidlewakeup = NULL;

void util_wakeup_idle(void) {
  PyObject* callable = g_pyidlewakeup;
  if (callable == NULL) return;
  PyObject* result = PyObject_CallFunctionObjArgs(callable, NULL);
  if (result != NULL) {
    Py_DECREF(result);
    return;
  }
  // A failing callable never reaches our caller: report it, then clear it.
  printf("util_wakeup_idle failed");
  PyErr_Clear();
}

}
