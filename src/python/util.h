// The idle wake-up hook that other native code in the process calls.
#ifndef BRIMSEL_UTIL_H
#define BRIMSEL_UTIL_H

#include <Python.h>

#include "base/export.h"

extern "C" {
// A Python callable, or null. Set by native code outside the module.
BRIMSEL_EXPORT extern PyObject* g_pyidlewakeup;
// Calls g_pyidlewakeup with no arguments; the interpreter lock must be held.
BRIMSEL_EXPORT void util_wakeup_idle(void);
}

#endif
