// An interpreter embedded once per test process, with the module built in.
#ifndef BRIMSEL_TEST_PYTHON_ENV_H
#define BRIMSEL_TEST_PYTHON_ENV_H

#include <Python.h>

#include <string>

// Runs Python source in the shared __main__ namespace (the module is already
// imported there as `m`; view(obj[, offset]) makes a data object over obj's
// memory and as_bytes(data) gives its bytes, in either interpreter). Returns
// true when it raised nothing; otherwise the traceback is printed and *error
// (when given) gets "Type: message".
bool run_python(const std::string& code, std::string* error = nullptr);

// The characters of a str object, "<not text>" for anything else.
std::string text_of(PyObject* value);

// Evaluates an expression in the shared namespace and returns str() of it.
std::string eval_python(const std::string& expr);

// Starts a second Python thread and joins it: true when it ran to completion
// within a few seconds. Right after a method returns, this shows that the
// call left the interpreter lock as it found it (held by this thread, and
// handed over when this thread waits).
bool another_thread_runs();

#endif
